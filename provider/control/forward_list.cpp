// The forward list checks, the mode table and the FeatureSet forwarding parameters.
#include "provider/control/forward_list.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/text.h"
#include "provider/control/pbx_command.h"
#include "provider/core/device_directory.h"

namespace qrvn::provider {
namespace {

// The largest address the sized conversion takes, in bytes.
constexpr uint32_t kMaxAddressBytes = 258;
constexpr uint32_t kListHead = offsetof(LINEFORWARDLIST, ForwardList);

// Which calls a forwarding mode is for.
enum class Reach : uint8_t { All, Internal, External };

struct ModeRow {
  DWORD mode;
  uint8_t type;
  Reach reach;
};

// Every forwarding mode the PBX carries out, with its type byte.
constexpr ModeRow kModes[] = {
    {LINEFORWARDMODE_UNCOND, kForwardUnconditional, Reach::All},
    {LINEFORWARDMODE_UNCONDINTERNAL, kForwardUnconditional, Reach::Internal},
    {LINEFORWARDMODE_UNCONDEXTERNAL, kForwardUnconditional, Reach::External},
    {LINEFORWARDMODE_BUSY, kForwardBusy, Reach::All},
    {LINEFORWARDMODE_BUSYINTERNAL, kForwardBusy, Reach::Internal},
    {LINEFORWARDMODE_BUSYEXTERNAL, kForwardBusy, Reach::External},
    {LINEFORWARDMODE_NOANSW, kForwardNoAnswer, Reach::All},
    {LINEFORWARDMODE_NOANSWINTERNAL, kForwardNoAnswer, Reach::Internal},
    {LINEFORWARDMODE_NOANSWEXTERNAL, kForwardNoAnswer, Reach::External},
    {LINEFORWARDMODE_BUSYNA, kForwardBusyNoAnswer, Reach::All},
    {LINEFORWARDMODE_BUSYNAINTERNAL, kForwardBusyNoAnswer, Reach::Internal},
    {LINEFORWARDMODE_BUSYNAEXTERNAL, kForwardBusyNoAnswer, Reach::External},
};

const ModeRow* RowOf(DWORD mode) {
  const auto* row = std::find_if(std::begin(kModes), std::end(kModes),
                                 [mode](const ModeRow& r) { return r.mode == mode; });
  return row != std::end(kModes) ? row : nullptr;
}

// Do-not-disturb takes the modes for all calls (and internal calls where they are told apart),
// and the unknown mode.
bool DndModeAllowed(DWORD mode, bool extended) {
  if (mode == LINEFORWARDMODE_UNKNOWN) return true;
  const ModeRow* row = RowOf(mode);
  return row != nullptr &&
         (row->reach == Reach::All || (extended && row->reach == Reach::Internal));
}

const LINEFORWARD& EntryAt(const LINEFORWARDLIST* list, uint32_t index) {
  return *(&list->ForwardList[0] + index);
}

// The entry's destination bytes, or null when they do not lie within the list.
const uint8_t* DestinationBytes(const LINEFORWARDLIST* list, const LINEFORWARD& entry) {
  const uint64_t end = uint64_t{entry.dwDestAddressOffset} + entry.dwDestAddressSize;
  if (end > list->dwTotalSize) return nullptr;
  return reinterpret_cast<const uint8_t*>(list) + entry.dwDestAddressOffset;
}

// An entry without destination: no size, no offset, or a text that begins with a zero byte.
// A destination outside the list counts as one, which its conversion then refuses.
bool HasDestination(const LINEFORWARDLIST* list, const LINEFORWARD& entry) {
  if (entry.dwDestAddressSize == 0 || entry.dwDestAddressOffset == 0) return false;
  if (entry.dwDestAddressOffset >= list->dwTotalSize) return true;
  return reinterpret_cast<const uint8_t*>(list)[entry.dwDestAddressOffset] != 0;
}

// The modes of the entries of a forwarding with destinations, or false for a mode outside the
// allowed sets: the plain modes in normal mode; any mode alone, or an internal and an external
// one together, where internal and external calls are told apart.
bool ModesAllowed(const LINEFORWARDLIST* list, bool extended, const ModeRow* rows[2]) {
  const uint32_t count = list->dwNumEntries;
  for (uint32_t i = 0; i < count; ++i) {
    rows[i] = RowOf(EntryAt(list, i).dwForwardMode);
    if (rows[i] == nullptr) return false;
  }
  if (!extended) return rows[0]->reach == Reach::All;
  if (count == 1) return true;
  const Reach a = rows[0]->reach;
  const Reach b = rows[1]->reach;
  return (a == Reach::Internal && b == Reach::External) ||
         (a == Reach::External && b == Reach::Internal);
}

// Digits, and the few separators the PBX keeps in a destination.
bool DestinationCharacters(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '(' || c == ')' || c == ',' || c == '-' || c == ';';
  });
}

std::u16string Widened(const std::array<char, 4>& code) {
  const std::string_view text(code.data(), strnlen(code.data(), code.size()));
  std::u16string wide;
  if (!platform::AnsiToUtf16(text, wide)) wide.clear();
  return wide;
}

// An unconditional forwarding to a number longer than the local access code goes out as a
// dialled number (type 5) when it begins with the local access code, or with the trunk group
// access code, or when there is no trunk group access code.
uint8_t ApplyAccessCodes(uint8_t type, const ForwardSettings& settings, uint32_t sizeBytes,
                         std::u16string_view destination) {
  const std::u16string local = Widened(settings.localCode);
  if (local.empty() || sizeBytes <= 2 * local.size()) return type;
  if (destination.starts_with(local)) return kForwardViaAccessCode;
  const std::u16string trunk = Widened(settings.trunkGroupCode);
  if (trunk.empty() || destination.starts_with(trunk)) return kForwardViaAccessCode;
  return type;
}

// The destination parameter of a forwarding of type; false when the text is too long for it.
bool MakeDestination(uint8_t type, std::string_view digits, ForwardDestination& out) {
  if (type == kForwardViaAccessCode) {
    out.bytes[0] = kParamDialled;
    std::memcpy(out.bytes.data() + 1, digits.data(), digits.size());
    out.length = static_cast<uint32_t>(1 + digits.size());
    return true;
  }
  if (digits.size() > kMaxExtensionDestination) return false;
  const DeviceParam extension = ExtensionByNumber(digits);
  std::memcpy(out.bytes.data(), extension.bytes.data(), static_cast<size_t>(extension.length));
  out.length = static_cast<uint32_t>(extension.length);
  return true;
}

}  // namespace

int32_t ForwardPlan::Params(std::span<MessageParam, 4> out) const {
  int32_t count = 0;
  const auto add = [&out, &count](int32_t typeTag, const ForwardLeg& leg) {
    out[static_cast<size_t>(count++)] = {typeTag, &leg.type, 1};
    out[static_cast<size_t>(count++)] = {typeTag + 1, leg.destination.bytes.data(),
                                         leg.destination.length};
  };
  if (internal) add(3, *internal);
  if (external) add(5, *external);
  return count;
}

int32_t SizedAddress(const void* text, uint32_t sizeBytes, std::u16string& wide,
                     std::string& ansi) {
  if (sizeBytes > kMaxAddressBytes) return -1;
  // Copied into a zeroed buffer one unit longer than the largest text, so that it always ends.
  std::array<char16_t, kMaxAddressBytes / 2 + 1> units{};
  if (sizeBytes != 0) std::memcpy(units.data(), text, sizeBytes);
  wide.assign(units.data());
  if (!platform::Utf16ToAnsi(wide, ansi) || ansi.size() > kMaxDestination) return -1;
  return static_cast<int32_t>(ansi.size());
}

LONG CheckForwardCount(const LINEFORWARDLIST* list, bool extended) {
  if (list == nullptr) return 0;
  return list->dwNumEntries > (extended ? 2u : 1u) ? LINEERR_INVALPARAM : 0;
}

LONG PlanForward(const LINEFORWARDLIST* list, const ForwardSettings& settings, ForwardPlan& plan) {
  plan = ForwardPlan{};
  if (list == nullptr || list->dwNumEntries == 0) return 0;
  const uint32_t count = list->dwNumEntries;
  if (CheckForwardCount(list, settings.extended) != 0 ||
      list->dwTotalSize < kListHead + count * sizeof(LINEFORWARD)) {
    return LINEERR_INVALPARAM;
  }
  if (!HasDestination(list, EntryAt(list, 0))) {
    if (count != 1 || !DndModeAllowed(EntryAt(list, 0).dwForwardMode, settings.extended)) {
      return LINEERR_INVALPARAM;
    }
    plan.action = ForwardAction::DoNotDisturb;
    return 0;
  }
  const ModeRow* rows[2] = {};
  if (!ModesAllowed(list, settings.extended, rows)) return LINEERR_INVALPARAM;
  std::u16string wide[2];
  std::string digits[2];
  for (uint32_t i = 0; i < count; ++i) {
    const LINEFORWARD& entry = EntryAt(list, i);
    const uint8_t* bytes = DestinationBytes(list, entry);
    if (bytes == nullptr || SizedAddress(bytes, entry.dwDestAddressSize, wide[i], digits[i]) < 0 ||
        !DestinationCharacters(digits[i])) {
      return LINEERR_INVALADDRESS;
    }
  }
  for (uint32_t i = 0; i < count; ++i) {
    ForwardLeg leg;
    leg.type = rows[i]->type;
    if (leg.type == kForwardUnconditional) {
      leg.type = ApplyAccessCodes(leg.type, settings, EntryAt(list, i).dwDestAddressSize, wide[i]);
    }
    if (!MakeDestination(leg.type, digits[i], leg.destination)) return LINEERR_INVALADDRESS;
    // Normal mode has one forwarding for all calls, sent as the internal one.
    if (rows[i]->reach != Reach::External) plan.internal = leg;
    if (rows[i]->reach != Reach::Internal && settings.extended) plan.external = leg;
  }
  plan.action = ForwardAction::Forward;
  return 0;
}

}  // namespace qrvn::provider

// FeatureStatReportInform: the state of an extension's features as the PBX reports it.
#include "provider/features/feature_status.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/text.h"
#include "provider/calls/call_table.h"
#include "provider/control/feature_commands.h"
#include "provider/control/pbx_command.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/device_directory.h"
#include "provider/core/line_events.h"
#include "provider/core/memory_pool.h"
#include "provider/core/model_lock.h"
#include "provider/core/paced_reports.h"
#include "provider/queries/initial_blocks.h"
#include "provider/session/device_model.h"
#include "provider/session/pbx_session.h"

namespace qrvn::provider {
namespace {

// Feature items the reports carry beyond those the feature commands name.
constexpr uint8_t kItemCompletion = 11;

constexpr uint32_t kCti12 = 0x12000;
constexpr uint32_t kReminderSet = 99999;
constexpr DWORD kAllOriginators = 0xFFFFFFFF;
// The device ID reported for an originator that has no line of the provider.
constexpr DWORD kNoLine = 0xFFFFFFFF;
constexpr uint32_t kEntrySize = sizeof(LINEFORWARD);
// Texts follow the one entry of ordinary forwarding, and the room of two entries where
// internal and external forwarding are kept apart.
constexpr uint32_t kOneEntryTexts = kEntrySize;
constexpr uint32_t kTwoEntryTexts = 2 * kEntrySize;
// A stored text at least this long (in characters) may have been cut to share the area.
constexpr size_t kMaybeCutChars = (kAddressStatusForwardRoom - kTwoEntryTexts) / 4 - 1;

// The report's parameters. Positions 1 to 3 are taken as they come; 4 to 7 only with their own
// tag (empty otherwise).
struct Report {
  std::span<const uint8_t> device;
  uint8_t item = 0;
  std::optional<uint8_t> state;
  std::span<const uint8_t> value;         // tag 4
  std::span<const uint8_t> destination;   // tag 5
  std::span<const uint8_t> value2;        // tag 6
  std::span<const uint8_t> destination2;  // tag 7
  bool On() const { return state.value_or(0) != 0; }
};

std::span<const uint8_t> TaggedAt(const EventView& view, size_t index, uint32_t tag) {
  return index < view.params.size() && view.params[index].tag == tag ? view.Value(index)
                                                                     : std::span<const uint8_t>{};
}

Report ReadReport(const EventView& view, bool separate) {
  Report r;
  r.device = view.Value(0);
  if (const auto item = view.Value(1); !item.empty()) r.item = item[0];
  if (const auto state = view.Value(2); !state.empty()) r.state = state[0];
  r.value = TaggedAt(view, 3, 4);
  r.destination = TaggedAt(view, 4, 5);
  if (separate) {
    r.value2 = TaggedAt(view, 5, 6);
    r.destination2 = TaggedAt(view, 6, 7);
  }
  return r;
}

// ---- Forward list ----

struct ForwardEntry {
  DWORD mode = 0;
  std::u16string destination;  // without its terminator
};

enum class Reach { All, Internal, External };

DWORD ForwardMode(std::span<const uint8_t> type, Reach reach) {
  static constexpr DWORD kModes[3][6] = {
      {0, LINEFORWARDMODE_UNCOND, LINEFORWARDMODE_BUSY, LINEFORWARDMODE_NOANSW,
       LINEFORWARDMODE_BUSYNA, LINEFORWARDMODE_UNCOND},
      {0, LINEFORWARDMODE_UNCONDINTERNAL, LINEFORWARDMODE_BUSYINTERNAL,
       LINEFORWARDMODE_NOANSWINTERNAL, LINEFORWARDMODE_BUSYNAINTERNAL,
       LINEFORWARDMODE_UNCONDINTERNAL},
      {0, LINEFORWARDMODE_UNCONDEXTERNAL, LINEFORWARDMODE_BUSYEXTERNAL,
       LINEFORWARDMODE_NOANSWEXTERNAL, LINEFORWARDMODE_BUSYNAEXTERNAL,
       LINEFORWARDMODE_UNCONDEXTERNAL},
  };
  if (type.empty() || type[0] > 5) return 0;
  return kModes[static_cast<int>(reach)][type[0]];
}

std::string TextUpToNul(std::span<const uint8_t> bytes) {
  const auto* text = reinterpret_cast<const char*>(bytes.data());
  return {text, strnlen(text, bytes.size())};
}

// The text a destination parameter names (empty for none); nullopt for a kind it cannot be.
std::optional<std::u16string> DestinationOf(CVN2448Driver& owner, std::span<const uint8_t> param) {
  std::string ansi;
  if (param.empty()) return std::u16string{};
  switch (param[0]) {
    case kParamExtension:
      if (param.size() > 5) ansi = TextUpToNul(param.subspan(5));
      break;
    case kParamDialled:
      ansi = TextUpToNul(param.subspan(1));
      break;
    case kParamBv:
      if (const PbxDeviceDirectory* directory = DirectoryOf(owner); directory != nullptr) {
        std::array<char, 4> digits{};
        directory->FindIndexDevice(param.data(), static_cast<uint32_t>(param.size()),
                                   digits.data());
        ansi.assign(digits.data(), strnlen(digits.data(), digits.size()));
      }
      break;
    default:
      return std::nullopt;
  }
  std::u16string wide;
  if (!ansi.empty() && !platform::AnsiToUtf16(ansi, wide)) wide.clear();
  return wide;
}

uint8_t* ForwardArea(LINEADDRESSSTATUS& status) {
  return reinterpret_cast<uint8_t*>(&status) + kAddressStatusForwardOffset;
}

// Replaces the forward list area by the entries (at most two), their texts from textStart
// bytes into the area on, each cut (never inside a surrogate pair) so that all fit; the
// address's features gain `on` and lose `off` in the same change.
void StoreForwarding(LINEADDRESSSTATUS& status, std::span<const ForwardEntry> entries,
                     uint32_t textStart, DWORD on, DWORD off) {
  std::array<uint8_t, kAddressStatusForwardRoom> image{};
  uint8_t* area = image.data();
  const uint32_t roomUnits = (kAddressStatusForwardRoom - textStart) / 2;
  std::array<uint32_t, 2> need{};
  for (size_t i = 0; i < entries.size() && i < need.size(); ++i) {
    const auto size = static_cast<uint32_t>(entries[i].destination.size());
    need[i] = size != 0 ? size + 1 : 0;
  }
  std::array<uint32_t, 2> limit = need;
  if (need[0] + need[1] > roomUnits) {
    // Too long for the area: the first text keeps at least half the room.
    limit[0] = std::min(need[0], std::max(roomUnits / 2, roomUnits - std::min(need[1], roomUnits)));
    limit[1] = std::min(need[1], roomUnits - limit[0]);
  }
  uint32_t at = textStart;
  uint32_t count = 0;
  for (size_t i = 0; i < entries.size() && i < need.size(); ++i, ++count) {
    LINEFORWARD entry{};
    entry.dwForwardMode = entries[i].mode;
    std::u16string text = entries[i].destination.substr(0, limit[i] != 0 ? limit[i] - 1 : 0);
    if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) text.pop_back();
    if (!text.empty()) {
      // The area was cleared: the terminator behind the characters is already there.
      const auto bytes = static_cast<uint32_t>((text.size() + 1) * sizeof(char16_t));
      std::copy_n(reinterpret_cast<const uint8_t*>(text.data()), text.size() * sizeof(char16_t),
                  area + at);
      entry.dwDestAddressSize = bytes;
      entry.dwDestAddressOffset = kAddressStatusForwardOffset + at;
      at += bytes;
    }
    std::memcpy(area + i * kEntrySize, &entry, sizeof entry);
  }
  ModelLock changing;
  std::memcpy(ForwardArea(status), image.data(), image.size());
  status.dwForwardNumEntries = count;
  status.dwAddressFeatures = (status.dwAddressFeatures & ~off) | on;
}

// The entries of the forward list area (at most two), their texts as far as they lie inside it.
std::vector<ForwardEntry> ReadForwardList(LINEADDRESSSTATUS& status) {
  const uint8_t* area = ForwardArea(status);
  std::vector<ForwardEntry> entries;
  for (uint32_t i = 0; i < std::min<uint32_t>(status.dwForwardNumEntries, 2); ++i) {
    LINEFORWARD stored{};
    std::memcpy(&stored, area + i * kEntrySize, sizeof stored);
    ForwardEntry entry{stored.dwForwardMode, {}};
    const uint32_t from = stored.dwDestAddressOffset - kAddressStatusForwardOffset;
    if (stored.dwDestAddressOffset >= kAddressStatusForwardOffset &&
        from <= kAddressStatusForwardRoom &&
        stored.dwDestAddressSize <= kAddressStatusForwardRoom - from) {
      std::u16string text(stored.dwDestAddressSize / 2, u'\0');
      std::memcpy(text.data(), area + from, text.size() * sizeof(char16_t));
      entry.destination = text.substr(0, text.find(u'\0'));
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// True when a stored entry is the forwarding named: same mode and destination (a long stored
// text may have been cut to fit the area).
bool SameForwarding(const ForwardEntry& stored, const ForwardEntry& named) {
  if (stored.mode != named.mode) return false;
  if (stored.destination == named.destination) return true;
  return stored.destination.size() >= kMaybeCutChars &&
         named.destination.starts_with(stored.destination);
}

// A forwarding pair (type and destination) as an entry; false for a destination of an
// unknown kind.
bool EntryOf(CVN2448Driver& owner, std::span<const uint8_t> type,
             std::span<const uint8_t> destination, Reach reach, ForwardEntry& entry) {
  std::optional<std::u16string> text = DestinationOf(owner, destination);
  if (!text) return false;
  entry = {ForwardMode(type, reach), std::move(*text)};
  return true;
}

// The internal and external forwardings named by tags 4/5 and 6/7 (a pair without its type is
// not named); false for a destination of an unknown kind.
bool NamedForwardings(CVN2448Driver& owner, std::span<const uint8_t> type,
                      std::span<const uint8_t> destination, std::span<const uint8_t> type2,
                      std::span<const uint8_t> destination2, std::vector<ForwardEntry>& entries) {
  entries.clear();
  ForwardEntry entry;
  if (!type.empty()) {
    if (!EntryOf(owner, type, destination, Reach::Internal, entry)) return false;
    if (entry.mode != 0) entries.push_back(entry);
  }
  if (!type2.empty()) {
    if (!EntryOf(owner, type2, destination2, Reach::External, entry)) return false;
    if (entry.mode != 0) entries.push_back(entry);
  }
  return true;
}

std::span<const uint8_t> ReplyValueOf(const CommandReply& reply, uint32_t tag) {
  for (int32_t i = 0; i < reply.count; ++i) {
    if (reply.params[static_cast<size_t>(i)].tag == tag) return reply.Value(i);
  }
  return {};
}

// Asks the PBX which forwardings the extension has; false when it does not answer usably.
bool QueryForwarding(CVN2448Driver& owner, uint32_t key, std::vector<ForwardEntry>& entries) {
  const DeviceParam device = EncodeKey(owner, key);
  if (!device.Valid()) return false;
  const uint8_t item = kItemForwarding;
  const std::array<MessageParam, 2> params = {device.As(1), MessageParam{2, &item, 1}};
  auto reply = std::make_unique<CommandReply>();
  ExchangeCommand(owner, kFeatureQueryCommand, params, *reply);
  return reply->Accepted() &&
         NamedForwardings(owner, ReplyValueOf(*reply, 4), ReplyValueOf(*reply, 5),
                          ReplyValueOf(*reply, 6), ReplyValueOf(*reply, 7), entries);
}

// What applying a forwarding report did.
enum class Outcome { Changed, Unchanged };

void ClearForwarding(LINEADDRESSSTATUS& status, DWORD features) {
  StoreForwarding(status, {}, kOneEntryTexts, 0, features);
}

// Forwarding where internal and external calls are forwarded apart.
Outcome ApplySeparateForwarding(CVN2448Driver& owner, uint32_t key, LINEADDRESSSTATUS& status,
                                const Report& r) {
  if (r.item == kItemForwardingAll) {
    ClearForwarding(status, LINEADDRFEATURE_FORWARDFWD | LINEADDRFEATURE_FORWARDDND);
    return Outcome::Changed;
  }
  std::vector<ForwardEntry> named;
  // The report's destinations were checked before: they decode.
  NamedForwardings(owner, r.value, r.destination, r.value2, r.destination2, named);
  if (r.On()) {
    // The PBX holds both forwardings; the report names the one that changed. Without an
    // answer the report's own are what is known.
    std::vector<ForwardEntry> entries;
    if (!QueryForwarding(owner, key, entries)) entries = named;
    StoreForwarding(status, entries, kTwoEntryTexts, LINEADDRFEATURE_FORWARDFWD, 0);
    return Outcome::Changed;
  }
  // A report that names no forwarding ends all of them.
  std::vector<ForwardEntry> kept;
  if (!named.empty()) {
    for (ForwardEntry& entry : ReadForwardList(status)) {
      const bool ended = std::any_of(named.begin(), named.end(), [&](const ForwardEntry& n) {
        return SameForwarding(entry, n);
      });
      if (!ended) kept.push_back(std::move(entry));
    }
  }
  StoreForwarding(status, kept, kTwoEntryTexts, 0,
                  kept.empty() ? LINEADDRFEATURE_FORWARDFWD : DWORD{0});
  return Outcome::Changed;
}

Outcome ApplyForwarding(CVN2448Driver& owner, uint32_t key, LINEADDRESSSTATUS& status,
                        const Report& r, bool separate) {
  if (r.item == kItemDoNotDisturb) {
    if (r.On()) {
      // Do-not-disturb shows as one entry without mode or destination.
      const ForwardEntry dnd;
      StoreForwarding(status, std::span<const ForwardEntry>(&dnd, 1), kOneEntryTexts,
                      LINEADDRFEATURE_FORWARDDND, 0);
      return Outcome::Changed;
    }
    if (separate && status.dwForwardNumEntries == 0) return Outcome::Unchanged;
    ClearForwarding(status, LINEADDRFEATURE_FORWARDDND);
    return Outcome::Changed;
  }
  if (separate) return ApplySeparateForwarding(owner, key, status, r);
  if (!r.On()) {
    ClearForwarding(status, LINEADDRFEATURE_FORWARDFWD);
    return Outcome::Changed;
  }
  ForwardEntry entry;
  EntryOf(owner, r.value, r.destination, Reach::All, entry);
  StoreForwarding(status, std::span<const ForwardEntry>(&entry, 1), kOneEntryTexts,
                  LINEADDRFEATURE_FORWARDFWD, 0);
  return Outcome::Changed;
}

// ---- Message waiting ----

// An originator as the list keeps it: the directory number of its device, NUL-padded.
using Number = std::array<char, 4>;

struct Originator {
  Number number{};
  DWORD deviceId = kNoLine;  // the TAPI device ID of its line
};

// The originator a device parameter names; false when it names nothing the list can keep. A
// number outside the model (a voice mail service, say) is kept by its text, without a line.
bool OriginatorOf(CVN2448Driver& owner, std::span<const uint8_t> param, Originator& out) {
  out = {};
  const std::vector<uint32_t> keys = KeysOf(owner, param);
  CallPlace place;
  if (keys.empty() || !PlaceOf(owner, keys[0], place)) {
    if (param.size() <= 5 || param[0] != kParamExtension || param[5] == 0) return false;
    const std::string text = TextUpToNul(param.subspan(5));
    std::copy_n(text.begin(), std::min(text.size(), out.number.size()), out.number.begin());
    return true;
  }
  if (param[0] == kParamBv) {
    const PbxDeviceDirectory* directory = DirectoryOf(owner);
    if (directory == nullptr) return false;
    directory->FindIndexDevice(param.data(), static_cast<uint32_t>(param.size()),
                               out.number.data());
    if (out.number[0] == '\0') return false;
  } else {
    std::memcpy(out.number.data(), place.address->dialNumber, out.number.size());
  }
  out.deviceId = owner.lineDeviceIdBase + place.lineIndex;
  return true;
}

// The originator list block of an address, when it is a live block of its size.
Number* OriginatorBlock(LINEADDRESSSTATUS& status) {
  const uint32_t count = StatusAreaWord(status, kExtMessageWaitingCount);
  if (count == 0 || count >= 0x10000) return nullptr;
  void* block = FindBlock(StatusAreaWord(status, kExtMessageWaitingList));
  return block != nullptr && IsBadBlock(block, count * sizeof(Number)) == 0
             ? static_cast<Number*>(block)
             : nullptr;
}

std::vector<Number> ReadOriginators(LINEADDRESSSTATUS& status) {
  const Number* block = OriginatorBlock(status);
  if (block == nullptr) return {};
  return {block, block + StatusAreaWord(status, kExtMessageWaitingCount)};
}

// Puts an originator list of count entries (block, or none) in place of the address's old one.
// A query copies the list under the model lock: once the words name the new list none can
// reach the old block, which is freed only then.
void SwapOriginatorList(LINEADDRESSSTATUS& status, uint32_t count, void* block) {
  const uint32_t old = StatusAreaWord(status, kExtMessageWaitingList);
  SetStatusAreaWords(status, {{kExtMessageWaitingCount, count},
                              {kExtMessageWaitingList, block != nullptr ? BlockSerial(block) : 0}});
  if (old != 0) {
    if (void* previous = FindBlock(old); previous != nullptr) FreeMemory(previous);
  }
}

// Replaces the address's originator list; false without memory (the old list stays).
bool WriteOriginators(LINEADDRESSSTATUS& status, const std::vector<Number>& list) {
  void* block = nullptr;
  if (!list.empty()) {
    block = AllocMemory(kPoolZeroInit, static_cast<uint32_t>(list.size() * sizeof(Number)));
    if (block == nullptr) return false;
    std::memcpy(block, list.data(), list.size() * sizeof(Number));
  }
  SwapOriginatorList(status, static_cast<uint32_t>(list.size()), block);
  return true;
}

bool Contains(const std::vector<Number>& list, const Number& number) {
  return std::find(list.begin(), list.end(), number) != list.end();
}

void SetMessageWaiting(LineDevice& line, bool on) {
  ModelLock changing;
  if (on) {
    line.devStatus->dwDevStatusFlags |= LINEDEVSTATUSFLAGS_MSGWAIT;
  } else {
    line.devStatus->dwDevStatusFlags &= ~LINEDEVSTATUSFLAGS_MSGWAIT;
  }
}

void PostToLine(CVN2448Driver& owner, LineDevice& line, DWORD msg, DWORD_PTR p1, DWORD_PTR p2,
                DWORD_PTR p3) {
  if (LineOpen(owner, line)) PostLineEvent(&line, nullptr, msg, p1, p2, p3);
}

// The originators of a clearing report of the counted form: a 16-bit count, then per
// originator a length byte and its device parameter (cut where the value ends).
std::vector<std::span<const uint8_t>> CountedOriginators(std::span<const uint8_t> value) {
  std::vector<std::span<const uint8_t>> params;
  if (value.size() < 2) return params;
  const uint32_t count = (uint32_t{value[0]} << 8) | value[1];
  size_t at = 2;
  for (uint32_t i = 0; i < count && at < value.size(); ++i) {
    const size_t claimed = value[at++];
    const size_t length = std::min(claimed, value.size() - at);
    if (length != 0) params.push_back(value.subspan(at, length));
    at += length;
  }
  return params;
}

// False only without memory.
bool ApplyMessageWaiting(CVN2448Driver& owner, LineDevice& line, LINEADDRESSSTATUS& status,
                         const Report& r) {
  const bool singleForm = owner.pbx.ctiVersion == kCti12 && owner.pbx.model != PbxModel::VN9000;
  std::vector<Number> list = ReadOriginators(status);
  if (r.On()) {
    // The indication is on whoever left the message; only an originator the list can name
    // is kept.
    Originator from;
    if (OriginatorOf(owner, r.value, from) && !Contains(list, from.number)) {
      list.push_back(from.number);
      if (!WriteOriginators(status, list)) return false;
    }
    SetMessageWaiting(line, true);
    PostToLine(owner, line, LINE_DEVSPECIFIC, QR_SETMW, from.deviceId, 0);
    return true;
  }
  if (singleForm && r.value.empty()) {
    ReleaseOriginatorList(status);
    SetMessageWaiting(line, false);
    PostToLine(owner, line, LINE_DEVSPECIFIC, QR_CLEARMW, kAllOriginators, 0);
    return true;
  }
  std::vector<std::span<const uint8_t>> named;
  if (singleForm) {
    named.push_back(r.value);
  } else {
    named = CountedOriginators(r.value);
  }
  std::vector<DWORD> removed;
  for (std::span<const uint8_t> param : named) {
    Originator from;
    if (!OriginatorOf(owner, param, from) || !Contains(list, from.number)) continue;
    list.erase(std::find(list.begin(), list.end(), from.number));
    removed.push_back(from.deviceId);
  }
  if (removed.empty()) return true;
  if (!WriteOriginators(status, list)) return false;
  // The indication stays while some originator's message still waits.
  if (list.empty()) SetMessageWaiting(line, false);
  if (list.empty() && removed.size() >= 2) {
    PostToLine(owner, line, LINE_DEVSPECIFIC, QR_CLEARMW, kAllOriginators, 0);
    return true;
  }
  for (DWORD deviceId : removed) PostToLine(owner, line, LINE_DEVSPECIFIC, QR_CLEARMW, deviceId, 0);
  return true;
}

// ---- The other items ----

void ApplyClassOfService(CVN2448Driver& owner, LineDevice& line, LINEADDRESSSTATUS& status,
                         const Report& r) {
  if (r.value.empty()) return;
  SetStatusAreaWords(status, {{kExtClassOfService, r.value[0]}});
  PostToLine(owner, line, LINE_DEVSPECIFIC, QR_SETCOS, r.value[0], 0);
}

void ApplyReminder(CVN2448Driver& owner, LineDevice& line, LINEADDRESSSTATUS& status,
                   const Report& r) {
  if (!r.On()) {
    SetStatusAreaWords(status, {{kExtReminderTime, 0},
                                {kExtReminderTime + 1, 0},
                                {kExtReminderRepeat, 0},
                                {kExtReminderResult, 0}});
    PostToLine(owner, line, LINE_DEVSPECIFIC, QR_CLEARREMINDER, 0, 0);
    return;
  }
  if (r.value.size() < 3) return;
  const uint32_t time = ReminderTimeWord(r.value[0], r.value[1], r.value[2]);
  SetStatusAreaWords(status, {{kExtReminderTime, time},
                              {kExtReminderTime + 1, 0},
                              {kExtReminderRepeat, r.value[2] & 0x0Fu},
                              {kExtReminderResult, kReminderSet}});
  PostToLine(owner, line, LINE_DEVSPECIFIC, QR_SETREMINDER, time, 0);
}

void ApplyCompletion(CVN2448Driver& owner, uint32_t key, LineDevice& line, const Report& r) {
  DWORD& completions = line.devStatus->dwNumCallCompletions;
  if (!r.On()) {
    {
      ModelLock changing;
      if (completions != 0) --completions;
    }
    PostToLine(owner, line, LINE_LINEDEVSTATE, LINEDEVSTATE_NUMCOMPLETIONS, 0, 0);
    return;
  }
  {
    ModelLock changing;
    if (completions == 0) completions = 1;
  }
  const bool open = LineOpen(owner, line);
  for (CallRecord* call : CallsAt(owner, key)) {
    LINECALLINFO* info = InfoOf(call);
    if (info == nullptr || StateOf(call) != LINECALLSTATE_BUSY) continue;
    info->dwCompletionID = 1;
    info->dwReason = LINECALLREASON_CALLCOMPLETION;
    if (open) {
      PostCall(owner, call, LINE_CALLINFO, LINECALLINFOSTATE_COMPLETIONID, 0, 0);
      PostCall(owner, call, LINE_CALLINFO, LINECALLINFOSTATE_REASON, 0, 0);
      PostLineEvent(&line, nullptr, LINE_LINEDEVSTATE, LINEDEVSTATE_NUMCOMPLETIONS, 0, 0);
      break;
    }
  }
}

void ApplyFeature14(CVN2448Driver& owner, LineDevice& line, LINEADDRESSSTATUS& status,
                    const Report& r) {
  const uint32_t wanted = r.state == 1 ? 1 : 0;
  if (StatusAreaWord(status, kExtFeature14) == wanted) return;
  SetStatusAreaWords(status, {{kExtFeature14, wanted}});
  PostToLine(owner, line, LINE_DEVSPECIFIC, QR_DDICLIPDND, 0, 0);
}

bool IsForwardingItem(uint8_t item) {
  return item == kItemForwarding || item == kItemDoNotDisturb || item == kItemForwardingAll;
}

}  // namespace

FeatureReportSettings FeatureReportSettingsOf(CVN2448Driver& owner) {
  FeatureReportSettings settings;
  if (const CtiPbxSession* session = SessionOf(owner); session != nullptr) {
    settings.separateForwarding = session->CountryGroup() == 1;
  }
  return settings;
}

bool FeatureStatReportInform(CVN2448Driver& owner, const EventView& event) {
  return ApplyFeatureStatReport(owner, event, FeatureReportSettingsOf(owner));
}

bool ApplyFeatureStatReport(CVN2448Driver& owner, const EventView& event,
                            const FeatureReportSettings& settings) {
  EventView view = event;
  std::array<ParsedParam, kEventParams> params{};
  const Paced paced = ReadPacedBlock(owner, event, view, params);
  if (settings.separateForwarding && view.params.empty()) return false;
  const Report r = ReadReport(view, settings.separateForwarding);
  const std::vector<uint32_t> keys = KeysOf(owner, r.device);
  if (keys.empty()) return true;
  if (r.item == 0 || r.item > kItemFeature14) return true;
  if (!r.state) return false;
  if (IsForwardingItem(r.item)) {
    // A destination the provider cannot read spoils the whole report.
    std::vector<ForwardEntry> named;
    if (!NamedForwardings(owner, r.value, r.destination, r.value2, r.destination2, named) ||
        !DestinationOf(owner, r.destination)) {
      return false;
    }
  }
  for (uint32_t key : keys) {
    CallPlace place;
    if (!PlaceOf(owner, key, place) || place.line->lineKind != kLineExtension ||
        place.line->devStatus == nullptr || place.address->addressStatus == nullptr) {
      continue;
    }
    LineDevice& line = *place.line;
    LINEADDRESSSTATUS& status = *place.address->addressStatus;
    switch (r.item) {
      case kItemMessageWaiting:
        if (!ApplyMessageWaiting(owner, line, status, r)) return false;
        break;
      case kItemClassOfService:
        ApplyClassOfService(owner, line, status, r);
        break;
      case kItemReminder:
        ApplyReminder(owner, line, status, r);
        break;
      case kItemCompletion:
        ApplyCompletion(owner, key, line, r);
        break;
      case kItemFeature14:
        ApplyFeature14(owner, line, status, r);
        break;
      case kItemForwarding:
      case kItemDoNotDisturb:
      case kItemForwardingAll: {
        AddressRecord& address = *place.address;
        const PacingWords words{address.lastForwardTick, address.forwardDeferredCount,
                                address.forwardAppliedCount};
        if (!TakeTurn(owner, event, paced, words, owner.config.fwdDndDelay)) break;
        if (ApplyForwarding(owner, key, status, r, settings.separateForwarding) ==
            Outcome::Changed) {
          PostToLine(owner, line, LINE_ADDRESSSTATE, address.addressIndex, LINEADDRESSSTATE_FORWARD,
                     0);
          address.lastForwardTick = platform::TickCount();
        }
        break;
      }
      default:
        return true;
    }
  }
  return true;
}

void ReleaseOriginatorList(LINEADDRESSSTATUS& status) {
  SwapOriginatorList(status, 0, nullptr);
}

bool ReplaceOriginatorList(LINEADDRESSSTATUS& status,
                           std::span<const std::array<char, 4>> numbers) {
  if (WriteOriginators(status, std::vector<Number>(numbers.begin(), numbers.end()))) return true;
  ReleaseOriginatorList(status);
  return false;
}

void InstallFeatureStatusHandlers() {
  SetEventHandler(kFeatureStatReportInform, &FeatureStatReportInform);
}

}  // namespace qrvn::provider

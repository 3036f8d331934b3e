// The line and address query entry points: capabilities and status copied from the line's
// prepared blocks into the caller's structures, with their texts in UTF-16, and the small
// version and identifier entry points. The queries take no instance: each builds its answer
// under the model lock, which every change of the blocks holds too, so an answer is the model
// as it stood between two changes.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "platform/text.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/line_lookup.h"
#include "provider/core/memory_pool.h"
#include "provider/core/model_lock.h"
#include "provider/core/provider_log.h"
#include "provider/queries/answer.h"
#include "provider/queries/initial_blocks.h"
#include "provider/queries/pbx_charmap.h"
#include "provider/queries/query_support.h"
#include "provider/session/device_model.h"
#include "tapi/qrvn_device_requests.h"
#include "tapi/tspi.h"

namespace qrvn::provider {
namespace {

// Each answer starts with this many bytes of the prepared block, and variable parts are appended
// after them. The sizes in the trailing comments match the layout constants of initial_blocks.h:
// 252 is kCapsProviderInfoOffset, 88 kDevStatusDevSpecificOffset, 228 kAddressTextOffset and 64
// kAddressStatusForwardOffset. So each prepared block keeps its extra data directly past the fixed
// structure.
constexpr uint32_t kDevCapsFixed = sizeof(LINEDEVCAPS);              // 252
constexpr uint32_t kDevStatusFixed = sizeof(LINEDEVSTATUS);          // 88
constexpr uint32_t kAddressCapsFixed = sizeof(LINEADDRESSCAPS);      // 228
constexpr uint32_t kAddressStatusFixed = sizeof(LINEADDRESSSTATUS);  // 64
// The one device class both DevCaps and AddressCaps report, bounded to 128 by TextPart.
constexpr char kDeviceClasses[] = "tapi/line";

// Copies at most four characters, stopping at the first terminator. A full four-character field
// without a terminator still gives four characters, and an all-terminator field gives an empty
// string.
std::string Text4(const char text[4]) {
  return std::string(text, strnlen(text, 4));
}

// The name a line is shown with.
std::string DisplayedName(const LineDevice& line, uint32_t kind, PbxModel model) {
  // strnlen bounds the read by the array, so a name that fills line.name without a terminator is
  // still read safely to its end.
  std::string stored(line.name, strnlen(line.name, sizeof line.name));
  // Device kinds 2 and 3 are named from address 0's text, zero-padded and cut to its last four
  // characters. For example, "21" becomes "000021", then "0021", giving "EXT0021" for kind 2. An
  // empty address gives "EXT0000" or "VPS0000".
  if (kind == 2 || kind == 3) {
    std::string digits = "0000" + ModelAddressText(*line.addressTable[0]->addressCaps);
    return (kind == 2 ? "EXT" : "VPS") + digits.substr(digits.size() - 4);
  }
  // On a VN9000, device kind 7 drops the first four characters of the stored name and puts "OGM"
  // in front. For example, "PAGE12" gives "OGM12", and a name of four characters or fewer gives
  // just "OGM".
  if (kind == 7 && model == PbxModel::VN9000)
    return "OGM" + (stored.size() > 4 ? stored.substr(4) : "");
  return stored;
}

// Builds the whole answer under the model lock, then either copies it out or, when the caller's
// structure is too small, delivers only the fixed part.
LONG DevCaps(DWORD deviceId, DWORD tspiVersion, DWORD extVersion, LINEDEVCAPS* out) {
  FoundLine found = LineOfDevice(deviceId);
  // A missing line or missing blocks is reported as OPERATIONFAILED here, while AddressCaps
  // reports the same case as INVALADDRESSID.
  if (found.line == nullptr || !LineBlocksPresent(*found.line)) return LINEERR_OPERATIONFAILED;
  LineDevice& line = *found.line;
  CVN2448Driver& instance = *found.instance;
  // The hold is taken before the version checks, so it is in place on every path below, including
  // the early refusals, and lasts until return.
  RequestCountHold hold(line);
  // Only versions above the provider's are refused; any lower version passes.
  if (tspiVersion > kProviderTspiVersion) return LINEERR_INCOMPATIBLEAPIVERSION;
  if (extVersion > ProviderExtVersion(instance)) return LINEERR_INCOMPATIBLEEXTVERSION;
  const LINEDEVCAPS& model = *line.devCaps;
  const uint32_t kind = DeviceKindOf(line.deviceNumber);

  // The lock is held to the end of the function, so building the answer and copying it out both
  // happen between two changes of the blocks.
  ModelLock copying;
  // Later Set calls overwrite fields of this copy. Each Append adds bytes after it and returns the
  // offset where they landed, and that offset is what the offset fields receive.
  Answer answer(&model, kDevCapsFixed);
  AppendText(answer, offsetof(LINEDEVCAPS, dwProviderInfoSize), TextPart("Tervolin QR-VN", 30));
  const std::string rom(instance.pbx.romVersion,
                        strnlen(instance.pbx.romVersion, sizeof instance.pbx.romVersion));
  AppendText(answer, offsetof(LINEDEVCAPS, dwSwitchInfoSize), TextPart(rom, 30));
  AppendText(answer, offsetof(LINEDEVCAPS, dwLineNameSize),
             TextPart(DisplayedName(line, kind, instance.pbx.model), 64));
  AppendText(answer, offsetof(LINEDEVCAPS, dwDeviceClassesSize), TextPart(kDeviceClasses, 128));
  // Device-specific data depends on the device kind. Kind 9 sends 24 bytes: the block's six words,
  // with word 0 replaced by country << 16 | PBX type. For example, country 0x31 with type value 2
  // gives 0x00310002. Kind 7 on a VN9000 sends the block's first word. Any other kind sends
  // nothing.
  uint32_t words[6] = {};
  uint32_t specific = 0;
  if (kind == 9) {
    for (uint32_t w = 0; w < 6; ++w) words[w] = BlockWord(&model, kCapsDevSpecificOffset + 4 * w);
    words[0] =
        ((instance.pbx.country & 0xFFFF) << 16) | (PbxTypeValue(instance.pbx.model) & 0xFFFF);
    specific = 24;
  } else if (kind == 7) {
    if (instance.pbx.model == PbxModel::VN9000) {
      words[0] = BlockWord(&model, kCapsDevSpecificOffset);
      specific = 4;
    } else {
      // On other models, kind 7 sends 16 bytes of the zero-initialised words, because none of them
      // is set.
      specific = 16;
    }
  }
  answer.Set(offsetof(LINEDEVCAPS, dwDevSpecificSize), specific);
  // With nothing to send, the offset is 0 instead of pointing at an empty part.
  answer.Set(offsetof(LINEDEVCAPS, dwDevSpecificOffset),
             specific != 0 ? answer.Append(words, specific) : 0);

  // The head check comes only after the answer is built, so the full needed size is already known
  // when the structure proves too small.
  if (!HeadWritable(out)) return LINEERR_STRUCTURETOOSMALL;
  // A too-small structure still succeeds, as TAPI expects: DeliverPartial is given the needed size
  // and the list of every size/offset pair this answer fills.
  if (answer.Size() > TotalOf(out)) {
    DeliverPartial(
        out, &model, kDevCapsFixed, answer.Size(),
        {offsetof(LINEDEVCAPS, dwProviderInfoSize), offsetof(LINEDEVCAPS, dwProviderInfoOffset),
         offsetof(LINEDEVCAPS, dwSwitchInfoSize), offsetof(LINEDEVCAPS, dwSwitchInfoOffset),
         offsetof(LINEDEVCAPS, dwLineNameSize), offsetof(LINEDEVCAPS, dwLineNameOffset),
         offsetof(LINEDEVCAPS, dwDevSpecificSize), offsetof(LINEDEVCAPS, dwDevSpecificOffset),
         offsetof(LINEDEVCAPS, dwDeviceClassesSize), offsetof(LINEDEVCAPS, dwDeviceClassesOffset)});
    return 0;
  }
  Deliver(out, answer);
  return 0;
}

// Clears INSERVICE for a line that is shown as out of service by line control.
void ApplyLineControl(const LineDevice& line, LINEDEVSTATUS* out) {
  DWORD flags = 0;
  std::memcpy(&flags, reinterpret_cast<uint8_t*>(out) + offsetof(LINEDEVSTATUS, dwDevStatusFlags),
              4);
  if (line.lineControlFlag == 1) flags &= ~LINEDEVSTATUSFLAGS_INSERVICE;
  std::memcpy(reinterpret_cast<uint8_t*>(out) + offsetof(LINEDEVSTATUS, dwDevStatusFlags), &flags,
              4);
}

// Only devStatus is checked here, not all four blocks, because this query reads nothing else.
LONG LineDevStatus(HDRVLINE hdLine, LINEDEVSTATUS* out) {
  LineDevice* found = CheckedLine(hdLine);
  if (found == nullptr || found->devStatus == nullptr) return LINEERR_INVALLINEHANDLE;
  LineDevice& line = *found;
  RequestCountHold hold(line);
  const LINEDEVSTATUS& model = *line.devStatus;
  // Lines of device kind 9 answer their first two model words. The SYSTEM line answers its
  // area up to the last SMDR line, which applications read here when QR_SMDR tells them of it.
  constexpr uint32_t kModelWords = 8;
  // The SYSTEM area runs from the area's start to the end of the SMDR text. The static_assert
  // fails the build if that span would pass the end of the status block.
  constexpr uint32_t kSystemSpecific = tapi::kSmdrTextOffset + tapi::kSmdrTextSize;
  static_assert(kDevStatusDevSpecificOffset + kSystemSpecific <= kDevStatusSize);
  uint32_t specific = 0;
  // Only device kind 9 has device-specific data. The SYSTEM class gets the long area; every other
  // kind-9 line gets 8 bytes.
  if (DeviceKindOf(line.deviceNumber) == 9) {
    specific = ClassOf(line) == LineClass::System ? kSystemSpecific : kModelWords;
  }
  const uint32_t needed = kDevStatusFixed + specific;
  // Nothing here is variable, so the needed size is known before the lock is taken, and the head
  // check can come first.
  if (!HeadWritable(out)) return LINEERR_STRUCTURETOOSMALL;
  const DWORD total = TotalOf(out);
  ModelLock copying;
  if (needed > total) {
    DeliverPartial(
        out, &model, kDevStatusFixed, needed,
        {offsetof(LINEDEVSTATUS, dwDevSpecificSize), offsetof(LINEDEVSTATUS, dwDevSpecificOffset)});
    // The flags lie in the fixed part, so line control is applied only when the caller's structure
    // holds that whole part.
    if (total >= kDevStatusFixed) ApplyLineControl(line, out);
    return 0;
  }
  Answer answer(&model, kDevStatusFixed);
  // These two fields keep the values the caller's structure held on entry, not the model's.
  answer.Set(offsetof(LINEDEVSTATUS, dwNumOpens), out->dwNumOpens);
  answer.Set(offsetof(LINEDEVSTATUS, dwOpenMediaModes), out->dwOpenMediaModes);
  // Both are cleared first, so a line without device-specific data answers size 0 and offset 0,
  // whatever the block holds.
  answer.Set(offsetof(LINEDEVSTATUS, dwDevSpecificSize), 0);
  answer.Set(offsetof(LINEDEVSTATUS, dwDevSpecificOffset), 0);
  if (specific != 0) {
    const auto* area = reinterpret_cast<const uint8_t*>(&model) + kDevStatusDevSpecificOffset;
    answer.Set(offsetof(LINEDEVSTATUS, dwDevSpecificOffset), answer.Append(area, specific));
    answer.Set(offsetof(LINEDEVSTATUS, dwDevSpecificSize), specific);
  }
  Deliver(out, answer);
  // Applied after Deliver, so the cleared bit is the caller's last write and the model keeps its
  // INSERVICE flag.
  ApplyLineControl(line, out);
  return 0;
}

LONG AddressCaps(DWORD deviceId, DWORD addressId, DWORD tspiVersion, DWORD extVersion,
                 LINEADDRESSCAPS* out) {
  FoundLine found = LineOfDevice(deviceId);
  if (found.line == nullptr || !LineBlocksPresent(*found.line)) return LINEERR_INVALADDRESSID;
  LineDevice& line = *found.line;
  RequestCountHold hold(line);
  if (tspiVersion > kProviderTspiVersion) return LINEERR_INCOMPATIBLEAPIVERSION;
  if (extVersion > ProviderExtVersion(*found.instance)) return LINEERR_INCOMPATIBLEEXTVERSION;
  // The address must be below dwNumAddresses, below 4, and have an entry in the table. Any of
  // these failing gives INVALADDRESSID.
  if (addressId >= line.devCaps->dwNumAddresses || addressId >= 4 ||
      line.addressTable[addressId] == nullptr) {
    return LINEERR_INVALADDRESSID;
  }
  const LINEADDRESSCAPS& model = *line.addressTable[addressId]->addressCaps;
  const uint32_t kind = DeviceKindOf(line.deviceNumber);
  // Device kinds 9 to 12 get no address text. Kinds 0 to 3 get 8 device-specific bytes, and only
  // kind 2 gets the call treatment list. For example, kind 5 gets text only.
  const bool noParts = kind >= 9 && kind <= 12;
  const bool withText = !noParts;
  const bool withSpecific = kind <= 3;
  const bool withList = kind == 2;

  ModelLock copying;
  Answer answer(&model, kAddressCapsFixed);
  // The four size/offset pairs are cleared first, so every part that is not appended reads as
  // empty. Each offset field sits 4 bytes after its size field, hence field + 4.
  for (uint32_t field :
       {offsetof(LINEADDRESSCAPS, dwAddressSize), offsetof(LINEADDRESSCAPS, dwDevSpecificSize),
        offsetof(LINEADDRESSCAPS, dwCallTreatmentListSize),
        offsetof(LINEADDRESSCAPS, dwDeviceClassesSize)}) {
    answer.Set(field, 0);
    answer.Set(field + 4, 0);
  }
  if (withText) {
    std::u16string wide;
    // If the conversion fails or passes its limit of 24, the address pair stays zero.
    if (ToUtf16Limited(ModelAddressText(model), 24, wide)) {
      // Even an empty address counts its terminator.
      const auto size = static_cast<uint32_t>(wide.size() * 2);
      answer.Set(offsetof(LINEADDRESSCAPS, dwAddressOffset), answer.Append(wide.data(), size));
      answer.Set(offsetof(LINEADDRESSCAPS, dwAddressSize), size);
    }
  }
  if (withSpecific) {
    // These are the two words of the block's device-specific place (byte 276).
    const uint32_t words[2] = {BlockWord(&model, kAddressCapsDevSpecificOffset),
                               BlockWord(&model, kAddressCapsDevSpecificOffset + 4)};
    answer.Set(offsetof(LINEADDRESSCAPS, dwDevSpecificOffset), answer.Append(words, 8));
    answer.Set(offsetof(LINEADDRESSCAPS, dwDevSpecificSize), 8);
  }
  const uint32_t listOffset = model.dwCallTreatmentListOffset;
  const uint32_t listSize = model.dwCallTreatmentListSize;
  // The list is copied only when it lies inside the block: the offset must be at least 228 and
  // offset plus size at most 680. The subtraction form keeps that sum from overflowing. For
  // example, offset 284 with the full 14 entries (168 bytes) passes, since 168 <= 396.
  if (withList && listSize != 0 && listOffset >= kAddressCapsFixed && listOffset <= 680 &&
      listSize <= 680 - listOffset) {
    const uint32_t at =
        answer.Append(reinterpret_cast<const uint8_t*>(&model) + listOffset, listSize);
    // Each treatment entry is 12 bytes, and its third word holds an offset into the block. That
    // offset is moved by the same distance the list moved. For example, with the list moved from
    // 284 to 300, an entry's 452 becomes 468. Unsigned wrap-around still gives the right value
    // when the list moves to a lower offset.
    const uint32_t entries = std::min<uint32_t>(model.dwNumCallTreatments, listSize / 12);
    for (uint32_t i = 0; i < entries; ++i) {
      const uint32_t field = at + 12 * i + 8;
      answer.Set(field, answer.Get(field) + at - listOffset);
    }
    answer.Set(offsetof(LINEADDRESSCAPS, dwCallTreatmentListOffset), at);
    answer.Set(offsetof(LINEADDRESSCAPS, dwCallTreatmentListSize), listSize);
  }
  // Device classes are appended last, after every other part.
  AppendText(answer, offsetof(LINEADDRESSCAPS, dwDeviceClassesSize), TextPart(kDeviceClasses, 128));

  // This follows the same partial-delivery pattern as DevCaps.
  if (!HeadWritable(out)) return LINEERR_STRUCTURETOOSMALL;
  if (answer.Size() > TotalOf(out)) {
    DeliverPartial(
        out, &model, kAddressCapsFixed, answer.Size(),
        {offsetof(LINEADDRESSCAPS, dwAddressSize), offsetof(LINEADDRESSCAPS, dwAddressOffset),
         offsetof(LINEADDRESSCAPS, dwDevSpecificSize),
         offsetof(LINEADDRESSCAPS, dwDevSpecificOffset),
         offsetof(LINEADDRESSCAPS, dwCallTreatmentListSize),
         offsetof(LINEADDRESSCAPS, dwCallTreatmentListOffset),
         offsetof(LINEADDRESSCAPS, dwDeviceClassesSize),
         offsetof(LINEADDRESSCAPS, dwDeviceClassesOffset)});
    return 0;
  }
  Deliver(out, answer);
  return 0;
}

// Reads the status area of an address.
class StatusArea {
 public:
  // area_ points at the device-specific area, at byte 220 of the block. block_ is kept for offsets
  // counted from the block's start.
  explicit StatusArea(const LINEADDRESSSTATUS& status)
      : block_(reinterpret_cast<const uint8_t*>(&status)),
        area_(block_ + kAddressStatusAreaOffset) {}
  // Word n is at byte 4n of the area. For example, kExtGroupCount (32) is area byte 128, which is
  // block byte 348.
  uint32_t Word(uint32_t n) const { return BlockWord(area_, 4 * n); }
  const uint8_t* Bytes(uint32_t byteInArea) const { return area_ + byteInArea; }
  // Bytes of the block at an offset counted from the block's start, or null when they lie
  // outside it.
  const uint8_t* BlockBytes(uint32_t offset, uint32_t size) const {
    // 856 is the end of the block: area offset 220 plus area size 636. The subtraction form keeps
    // offset + size from overflowing. For example, offset 800 with size 60 gives null, since 60 >
    // 56.
    if (offset > 856 || size > 856 - offset) return nullptr;
    return block_ + offset;
  }

 private:
  const uint8_t* block_;
  const uint8_t* area_;
};

// A text of the status area passed through the PBX-to-ANSI map, terminator kept.
std::vector<uint8_t> PbxText(const uint8_t* text, uint32_t size) {
  // The last byte is forced to 0, and only the bytes before it are mapped. For example, size 5
  // maps four characters and keeps a terminator. Size 0 gives an empty vector.
  std::vector<uint8_t> bytes(text, text + size);
  if (size != 0) {
    bytes[size - 1] = 0;
    PbxToAnsi(reinterpret_cast<char*>(bytes.data()), size - 1);
  }
  return bytes;
}

// Appends the accounting record (140-byte form and its texts); its offset and size.
std::pair<uint32_t, uint32_t> AppendAccounting(Answer& answer, const StatusArea& area) {
  // The form's twelve (size, offset) pairs start at form byte 44, 8 bytes each, so pair 11 ends
  // exactly at byte 140. A pair with size 0, or whose block offset and size fall outside the
  // block, is cleared. Otherwise its text is appended and the pair's offset is pointed at the new
  // place. The returned size covers the form and all its texts.
  const uint32_t at = answer.Append(area.Bytes(kAccountingByte), kAccountingFormSize);
  for (uint32_t i = 0; i < kAccountingTexts; ++i) {
    const uint32_t pair = at + kAccountingPairsByte + 8 * i;
    const uint32_t size = answer.Get(pair);
    const uint8_t* text = size != 0 ? area.BlockBytes(answer.Get(pair + 4), size) : nullptr;
    if (text == nullptr) {
      answer.Set(pair, 0);
      answer.Set(pair + 4, 0);
      continue;
    }
    std::vector<uint8_t> copy(text, text + size);
    answer.Set(pair + 4, answer.Append(copy.data(), size));
  }
  return {at, answer.Size() - at};
}

// A list kept in a pool block named by its serial number, when the block holds size bytes.
const uint8_t* PoolList(uint32_t serial, uint32_t size) {
  // A zero serial or size means no list. A block is used only when IsBadBlock reports 0 for the
  // full size.
  if (serial == 0 || size == 0) return nullptr;
  void* block = FindBlock(serial);
  return block != nullptr && IsBadBlock(block, size) == 0 ? static_cast<const uint8_t*>(block)
                                                          : nullptr;
}

// Builds the extension's reply in three steps: the forward list copied from the block, an 18-word
// header, and the parts the header points to. Those parts are the name, the accounting record, the
// group list and the message-waiting list.
void ExtensionStatus(Answer& answer, const LINEADDRESSSTATUS& model, const StatusArea& area) {
  // The forward list is copied only when the model counts entries and its bytes lie inside the
  // block. Otherwise its size and offset are answered as 0.
  if (model.dwForwardNumEntries != 0) {
    const uint8_t* list = area.BlockBytes(model.dwForwardOffset, model.dwForwardSize);
    const uint32_t size = list != nullptr ? model.dwForwardSize : 0;
    answer.Set(offsetof(LINEADDRESSSTATUS, dwForwardOffset),
               size != 0 ? answer.Append(list, size) : 0);
    answer.Set(offsetof(LINEADDRESSSTATUS, dwForwardSize), size);
  } else {
    answer.Set(offsetof(LINEADDRESSSTATUS, dwForwardSize), 0);
    answer.Set(offsetof(LINEADDRESSSTATUS, dwForwardOffset), 0);
  }
  // Header words 0 to 6 are area words 0 to 6. Word 9 is the attribute and word 17 feature 14.
  // Words 7 and 8 hold the name's size and offset, 10 to 12 the groups, 13 and 14 the
  // message-waiting list, and 15 and 16 the accounting record.
  const uint32_t p = answer.Reserve(72);
  for (uint32_t w = 0; w <= 6; ++w) answer.Set(p + 4 * w, area.Word(w));
  answer.Set(p + 4 * 9, area.Word(kExtAttribute));
  answer.Set(p + 4 * 17, area.Word(kExtFeature14));
  // The name size is capped at 52 bytes, 51 characters plus a terminator. For example, a stored
  // size of 80 sends 52.
  const uint32_t nameSize = std::min(area.Word(kExtNameSize), kExtNameMaxChars + 1);
  if (nameSize != 0) {
    std::vector<uint8_t> name = PbxText(area.Bytes(kExtNameByte), nameSize);
    answer.Set(p + 4 * 8, answer.Append(name.data(), nameSize));
    answer.Set(p + 4 * 7, nameSize);
  }
  auto [recordAt, recordSize] = AppendAccounting(answer, area);
  answer.Set(p + 4 * 15, recordSize);
  answer.Set(p + 4 * 16, recordAt);
  const uint32_t groups = area.Word(kExtGroupCount);
  const uint32_t groupSize = area.Word(kExtGroupSize);
  // The group list is sent only when the count is non-zero and the pool block holds groupSize
  // bytes. Otherwise header words 10 to 12 stay unset.
  if (const uint8_t* list = groups != 0 ? PoolList(area.Word(kExtGroupList), groupSize) : nullptr) {
    answer.Set(p + 4 * 10, groups);
    answer.Set(p + 4 * 12, answer.Append(list, groupSize));
    answer.Set(p + 4 * 11, groupSize);
  }
  const uint32_t waiting = area.Word(kExtMessageWaitingCount);
  // Counts of 0x10000 or more are refused, which keeps 4 * waiting and 8 + 8 * waiting well inside
  // 32 bits.
  const uint8_t* numbers = waiting != 0 && waiting < 0x10000
                               ? PoolList(area.Word(kExtMessageWaitingList), 4 * waiting)
                               : nullptr;
  if (numbers != nullptr) {
    // The list is a size and count, then one (size, offset) pair per originator, then the texts.
    // Each 4-byte number is copied into a 5-byte buffer so it always ends with a terminator. For
    // example, "21" gives size 3 and "1234" gives size 5.
    const uint32_t head = answer.Reserve(8 + 8 * waiting);
    for (uint32_t i = 0; i < waiting; ++i) {
      char text[5] = {};
      std::memcpy(text, numbers + 4 * i, 4);
      const auto size = static_cast<uint32_t>(std::strlen(text) + 1);
      answer.Set(head + 8 + 8 * i + 4, answer.Append(text, size));
      answer.Set(head + 8 + 8 * i, size);
    }
    answer.Set(head, answer.Size() - head);
    answer.Set(head + 4, waiting);
    answer.Set(p + 4 * 13, answer.Size() - head);
    answer.Set(p + 4 * 14, head);
  }
  // The device-specific part runs from the header to the end of the answer, so it covers the
  // header and everything appended after it.
  answer.Set(offsetof(LINEADDRESSSTATUS, dwDevSpecificOffset), p);
  answer.Set(offsetof(LINEADDRESSSTATUS, dwDevSpecificSize), answer.Size() - p);
}

// Unlike the two caps queries, this checks the caller's head before the lock and before building
// the answer.
LONG AddressStatus(HDRVLINE hdLine, DWORD addressId, LINEADDRESSSTATUS* out) {
  LineDevice* found = CheckedLine(hdLine);
  if (found == nullptr || !LineBlocksPresent(*found)) return LINEERR_INVALLINEHANDLE;
  LineDevice& line = *found;
  RequestCountHold hold(line);
  if (addressId >= line.devCaps->dwNumAddresses || addressId >= 4 ||
      line.addressTable[addressId] == nullptr) {
    return LINEERR_INVALADDRESSID;
  }
  if (!HeadWritable(out)) return LINEERR_STRUCTURETOOSMALL;
  const LINEADDRESSSTATUS& model = *line.addressTable[addressId]->addressStatus;
  const StatusArea area(model);
  const uint32_t kind = DeviceKindOf(line.deviceNumber);

  // The pool lists the area names are freed by the handler that replaces them: they are read
  // under the lock too.
  ModelLock copying;
  Answer answer(&model, kAddressStatusFixed);
  auto noForward = [&answer] {
    answer.Set(offsetof(LINEADDRESSSTATUS, dwForwardNumEntries), 0);
    answer.Set(offsetof(LINEADDRESSSTATUS, dwForwardSize), 0);
    answer.Set(offsetof(LINEADDRESSSTATUS, dwForwardOffset), 0);
  };
  answer.Set(offsetof(LINEADDRESSSTATUS, dwDevSpecificSize), 0);
  answer.Set(offsetof(LINEADDRESSSTATUS, dwDevSpecificOffset), 0);
  // Device kinds 0 and 1 use the trunk layout: word 0 is the text size and the text is at byte 32.
  // The size is capped at 636 - 32 = 604 bytes. The text is appended straight after the 8-byte
  // header, so its offset is p + 8. With size 0, that offset word stays unset.
  if (kind == 0 || kind == 1) {
    noForward();
    const uint32_t size = std::min(area.Word(0), kAddressStatusAreaSize - kTrunkTextByte);
    const uint32_t p = answer.Reserve(8);
    answer.Set(p, size);
    if (size != 0) {
      answer.Set(p + 4, p + 8);
      std::vector<uint8_t> text = PbxText(area.Bytes(kTrunkTextByte), size);
      answer.Append(text.data(), size);
    }
    answer.Set(offsetof(LINEADDRESSSTATUS, dwDevSpecificOffset), p);
    answer.Set(offsetof(LINEADDRESSSTATUS, dwDevSpecificSize), answer.Size() - p);
  } else if (kind == 2) {
    ExtensionStatus(answer, model, area);
  } else if (kind == 9) {
    noForward();
    const uint32_t p = answer.Reserve(8);
    auto [recordAt, recordSize] = AppendAccounting(answer, area);
    answer.Set(p, recordSize);
    answer.Set(p + 4, recordAt);
    answer.Set(offsetof(LINEADDRESSSTATUS, dwDevSpecificOffset), p);
    answer.Set(offsetof(LINEADDRESSSTATUS, dwDevSpecificSize), answer.Size() - p);
  } else if (kind == 10) {
    answer.Set(offsetof(LINEADDRESSSTATUS, dwForwardSize), 0);
    answer.Set(offsetof(LINEADDRESSSTATUS, dwForwardOffset), 0);
    const uint32_t p = answer.Reserve(12);
    const uint32_t members = area.Word(0);
    const uint32_t size = area.Word(1);
    if (const uint8_t* list = members != 0 ? PoolList(area.Word(3), size) : nullptr) {
      answer.Set(p, members);
      answer.Set(p + 4, size);
      answer.Set(p + 8, answer.Append(list, size));
    }
    answer.Set(offsetof(LINEADDRESSSTATUS, dwDevSpecificOffset), p);
    answer.Set(offsetof(LINEADDRESSSTATUS, dwDevSpecificSize), answer.Size() - p);
  } else {
    answer.Set(offsetof(LINEADDRESSSTATUS, dwForwardSize), 0);
    answer.Set(offsetof(LINEADDRESSSTATUS, dwForwardOffset), 0);
  }

  // The head was checked before the lock, so only the total size is compared here.
  if (answer.Size() > TotalOf(out)) {
    DeliverPartial(
        out, &model, kAddressStatusFixed, answer.Size(),
        {offsetof(LINEADDRESSSTATUS, dwForwardNumEntries),
         offsetof(LINEADDRESSSTATUS, dwForwardSize), offsetof(LINEADDRESSSTATUS, dwForwardOffset),
         offsetof(LINEADDRESSSTATUS, dwDevSpecificSize),
         offsetof(LINEADDRESSSTATUS, dwDevSpecificOffset)});
    return 0;
  }
  Deliver(out, answer);
  return 0;
}

// Gives the handle as bare hex; the callers put the "x" in front.
std::string HandleText(const void* handle) {
  return LogFormat("%" PRIxPTR, reinterpret_cast<uintptr_t>(handle));
}

}  // namespace
}  // namespace qrvn::provider

using namespace qrvn::provider;

extern "C" {

// Each of these entry points logs its call, then passes the result through LogResult.
LONG TSPI_lineGetDevCaps(DWORD dwDeviceID, DWORD dwTSPIVersion, DWORD dwExtVersion,
                         LPLINEDEVCAPS lpLineDevCaps) {
  WriteProviderLog(LogFormat("TSPI_lineGetDevCaps( dwDeviceID=x%x )", dwDeviceID));
  return LogResult("TSPI_lineGetDevCaps",
                   DevCaps(dwDeviceID, dwTSPIVersion, dwExtVersion, lpLineDevCaps));
}

LONG TSPI_lineGetLineDevStatus(HDRVLINE hdLine, LPLINEDEVSTATUS lpLineDevStatus) {
  WriteProviderLog("TSPI_lineGetLineDevStatus( hdLine=x" + HandleText(hdLine) + " )");
  return LogResult("TSPI_lineGetLineDevStatus", LineDevStatus(hdLine, lpLineDevStatus));
}

LONG TSPI_lineGetAddressCaps(DWORD dwDeviceID, DWORD dwAddressID, DWORD dwTSPIVersion,
                             DWORD dwExtVersion, LPLINEADDRESSCAPS lpAddressCaps) {
  WriteProviderLog(LogFormat("TSPI_lineGetAddressCaps( dwDeviceID=x%x )", dwDeviceID));
  return LogResult("TSPI_lineGetAddressCaps", AddressCaps(dwDeviceID, dwAddressID, dwTSPIVersion,
                                                          dwExtVersion, lpAddressCaps));
}

LONG TSPI_lineGetAddressStatus(HDRVLINE hdLine, DWORD dwAddressID,
                               LPLINEADDRESSSTATUS lpAddressStatus) {
  WriteProviderLog("TSPI_lineGetAddressStatus( hdLine=x" + HandleText(hdLine) + " )");
  return LogResult("TSPI_lineGetAddressStatus",
                   AddressStatus(hdLine, dwAddressID, lpAddressStatus));
}

// dwSize is in bytes, so anything over 32 bytes (16 UTF-16 units) is refused. The text is cut at
// its first terminator and converted to ANSI; failure or an empty result is refused. Only the
// first four characters are compared with each dial number. For example, "21234" looks for "2123".
// dwAddressMode is ignored.
LONG TSPI_lineGetAddressID(HDRVLINE hdLine, LPDWORD lpdwAddressID, DWORD /*dwAddressMode*/,
                           LPCWSTR lpsAddress, DWORD dwSize) {
  if (lpsAddress == nullptr || lpdwAddressID == nullptr) return LINEERR_INVALPOINTER;
  LineDevice* line = CheckedLine(hdLine);
  if (line == nullptr || !LineBlocksPresent(*line)) return LINEERR_INVALLINEHANDLE;
  RequestCountHold hold(*line);
  // Lines whose address mode is anything other than exactly DIALABLEADDR are answered as invalid
  // handles.
  if (line->devCaps->dwAddressModes != LINEADDRESSMODE_DIALABLEADDR) return LINEERR_INVALLINEHANDLE;
  if (dwSize >= 33) return LINEERR_INVALADDRESS;
  std::u16string_view wide(lpsAddress, dwSize / 2);
  wide = wide.substr(0, wide.find(u'\0'));
  std::string ansi;
  if (!qrvn::platform::Utf16ToAnsi(wide, ansi) || ansi.empty()) return LINEERR_INVALADDRESS;
  const std::string key = ansi.substr(0, 4);
  const uint32_t addresses = std::min<uint32_t>(line->devCaps->dwNumAddresses, 4);
  ModelLock reading;  // a changed extension record renames the address
  for (uint32_t i = 0; i < addresses; ++i) {
    const AddressRecord* address = line->addressTable[i];
    if (address != nullptr && Text4(address->dialNumber) == key) {
      *lpdwAddressID = i;
      return 0;
    }
  }
  return LINEERR_INVALADDRESS;
}

LONG TSPI_lineGetNumAddressIDs(HDRVLINE hdLine, LPDWORD lpdwNumAddressIDs) {
  LineDevice* line = CheckedLine(hdLine);
  // Only devCaps is needed, and the count is read without the model lock.
  if (line == nullptr || line->devCaps == nullptr) return LINEERR_INVALLINEHANDLE;
  if (lpdwNumAddressIDs == nullptr) return LINEERR_INVALPOINTER;
  RequestCountHold hold(*line);
  *lpdwNumAddressIDs = line->devCaps->dwNumAddresses;
  return 0;
}

LONG TSPI_lineNegotiateTSPIVersion(DWORD dwDeviceID, DWORD dwLowVersion, DWORD dwHighVersion,
                                   LPDWORD lpdwTSPIVersion) {
  WriteProviderLog(LogFormat(
      "TSPI_lineNegotiateTSPIVersion( dwDeviceID=x%x dwLowVersion=x%x dwHighVersion=x%x )",
      dwDeviceID, dwLowVersion, dwHighVersion));
  // INITIALIZE_NEGOTIATION skips the device check; any other ID must belong to a running instance.
  if (dwDeviceID != INITIALIZE_NEGOTIATION && InstanceOfDevice(dwDeviceID) == nullptr) {
    return LINEERR_OPERATIONFAILED;
  }
  // The offered range must contain the provider's version, and the answer is always that version.
  if (dwLowVersion > kProviderTspiVersion || dwHighVersion < kProviderTspiVersion) {
    return LINEERR_INCOMPATIBLEAPIVERSION;
  }
  if (lpdwTSPIVersion == nullptr) return LINEERR_INVALPOINTER;
  *lpdwTSPIVersion = kProviderTspiVersion;
  return 0;
}

LONG TSPI_lineNegotiateExtVersion(DWORD dwDeviceID, DWORD dwTSPIVersion, DWORD dwLowVersion,
                                  DWORD dwHighVersion, LPDWORD lpdwExtVersion) {
  WriteProviderLog(
      LogFormat("TSPI_lineNegotiateExtVersion( dwDeviceID=x%x dwTSPIVersion=x%x "
                "dwLowVersion=x%x dwHighVersion=x%x  )",
                dwDeviceID, dwTSPIVersion, dwLowVersion, dwHighVersion));
  // A TSPI version below the provider's is refused before the device is looked up.
  if (dwTSPIVersion < kProviderTspiVersion) return LINEERR_INCOMPATIBLEAPIVERSION;
  CVN2448Driver* instance = InstanceOfDevice(dwDeviceID);
  if (instance == nullptr) return LINEERR_OPERATIONFAILED;
  const uint32_t offered = ProviderExtVersion(*instance);
  if (dwHighVersion < dwLowVersion) return LINEERR_INCOMPATIBLEEXTVERSION;
  // A range lying wholly above the offered version is refused. A range wholly below it is accepted
  // and answers its high end. For example, high 0x10000 against a greater offer gives 0x10000. CTI
  // 0x12000 always agrees on 0x10002.
  if (dwHighVersion >= offered && dwLowVersion > offered) return LINEERR_INCOMPATIBLEEXTVERSION;
  const uint32_t agreed =
      instance->pbx.ctiVersion == 0x12000 ? 0x10002 : std::min(dwHighVersion, offered);
  // The pointer is checked only after every version check, so a version refusal wins over a
  // missing pointer.
  if (lpdwExtVersion == nullptr) return LINEERR_INVALPOINTER;
  *lpdwExtVersion = agreed;
  return 0;
}

LONG TSPI_lineSelectExtVersion(HDRVLINE hdLine, DWORD dwExtVersion) {
  WriteProviderLog("TSPI_lineSelectExtVersion( hdLine=x" + HandleText(hdLine) +
                   LogFormat(" dwExtVersion=x%x )", dwExtVersion));
  LineDevice* line = CheckedLine(hdLine);
  if (line == nullptr || line->instance == nullptr) return LINEERR_INVALLINEHANDLE;
  RequestCountHold hold(*line);
  // 0 is accepted whatever the offer. Nothing is stored, so a selection only passes or fails this
  // check.
  if (dwExtVersion != 0 && dwExtVersion > ProviderExtVersion(*line->instance)) {
    return LINEERR_INCOMPATIBLEEXTVERSION;
  }
  return 0;
}

LONG TSPI_lineGetExtensionID(DWORD dwDeviceID, DWORD /*dwTSPIVersion*/,
                             LPLINEEXTENSIONID lpExtensionID) {
  // The ID is cleared before the device lookup, so even an unknown device leaves it zeroed.
  if (lpExtensionID == nullptr) return LINEERR_INVALPOINTER;
  *lpExtensionID = {};
  CVN2448Driver* instance = InstanceOfDevice(dwDeviceID);
  if (instance == nullptr) return LINEERR_OPERATIONFAILED;
  const uint32_t cti = instance->pbx.ctiVersion;
  DWORD value = 0x10003;
  // CTI 0x12000 gives 0x10000. CTI 0x13000, or 0x13130 to 0x13190 in steps of 0x10, gives 0x10002.
  // Every other value gives 0x10003. For example, 0x13150 gives 0x10002, while 0x13155 and 0x131A0
  // give 0x10003.
  if (cti == 0x12000) {
    value = 0x10000;
  } else if (cti == 0x13000 || (cti >= 0x13130 && cti <= 0x13190 && cti % 0x10 == 0)) {
    value = 0x10002;
  }
  *lpExtensionID = {value, value, value, value};
  return 0;
}

// Every device is answered with OPERATIONFAILED; no configuration is ever returned.
LONG TSPI_lineGetDevConfig(DWORD /*dwDeviceID*/, LPVARSTRING /*lpDeviceConfig*/,
                           LPCWSTR /*lpszDeviceClass*/) {
  return LINEERR_OPERATIONFAILED;
}

}  // extern "C"

// The device-specific request codes that read lists and records rather than set features:
// accounting records read back from the queue file, the groups of the queue lines, and the
// members of a group as the PBX reports them.
#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "provider/core/group_download.h"
#include "provider/features/device_request_operation.h"
#include "provider/session/queue_file.h"
#include "tapi/qrvn_accounting.h"

namespace qrvn::provider::devspecific {

// ---- Accounting records read back ----

namespace {

// The pairs (size, offset) of the short form that name texts, and of the whole record.
constexpr std::array<uint32_t, 11> kShortFormPairs = {44, 52,  60,  68,  76, 84,
                                                      92, 100, 108, 116, 132};
constexpr std::array<uint32_t, 12> kFullFormPairs = {44, 52,  60,  68,  76,  84,
                                                     92, 100, 108, 116, 124, 140};
// The short form leaves out record words 21 to 24: its texts begin 8 bytes earlier.
constexpr uint32_t kShortFormTexts = 140;
constexpr uint32_t kAreaHead = 12;  // the room word, and the needed size and 12 when short

// Makes each text pair of the area count from the start of the block: moved by shift when the
// text is there, offset 0 when it is not.
void RebasePairs(uint8_t* area, std::span<const uint32_t> pairs, uint32_t shift) {
  for (const uint32_t pair : pairs) {
    const uint32_t offset = BlockWord(area, pair) != 0 ? BlockWord(area, pair + 4) + shift : 0;
    SetBlockWord(area, pair + 4, offset);
  }
}

}  // namespace

LONG ReadAccounting(Operation& op, bool full) {
  // The output area lies inside the block, after the header, with room for its head at least.
  if (op.block.Bound() < kDsHeaderSize) return LINEERR_OPERATIONFAILED;
  const uint32_t areaOffset = op.Param(kDsVarOffset2);
  if (areaOffset < kDsHeaderSize || uint64_t{areaOffset} + kAreaHead > op.block.Bound()) {
    return LINEERR_OPERATIONFAILED;
  }
  const QueueFile* queue = (*op.queueOf)(op.owner);
  std::vector<uint8_t> slot(kQueueSlotSize);
  if (queue == nullptr || !queue->Read(op.Param(kDsParam1), slot)) return LINEERR_OPERATIONFAILED;
  const uint8_t* record = slot.data() + tapi::kSlotRecordOffset;
  const uint32_t total = BlockWord(record, tapi::kRecordTotalSize);
  if (total < tapi::kRecordFixedSize || total > tapi::kRecordMaxSize)
    return LINEERR_OPERATIONFAILED;
  uint8_t* area = op.block.Bytes() + areaOffset;
  const uint32_t room = BlockWord(area, 0);
  // The room the application names counts only as far as the block reaches.
  if (room < total || total > op.block.Bound() - areaOffset) {
    SetBlockWord(area, 4, total);
    SetBlockWord(area, 8, kAreaHead);
    return 0;
  }
  if (full) {
    std::memcpy(area, record, total);
    RebasePairs(area, kFullFormPairs, areaOffset);
  } else {
    std::memcpy(area, record, 21 * 4);
    std::memset(area + 21 * 4, 0, 2 * 4);
    std::memcpy(area + 23 * 4, record + 25 * 4, 12 * 4);
    std::memcpy(area + kShortFormTexts, record + tapi::kRecordFixedSize,
                total - tapi::kRecordFixedSize);
    RebasePairs(area, kShortFormPairs, areaOffset - (tapi::kRecordFixedSize - kShortFormTexts));
  }
  SetBlockWord(area, 0, room);
  op.block.SetWord(kDsNeededSize, areaOffset + total);
  op.block.SetWord(kDsUsedSize, areaOffset + total);
  return 0;
}

// ---- Queue lines ----

namespace {

// The queue lines by the beginning of their names; a queue selector 1..4 names the line at
// index selector - 1.
constexpr std::array<const char*, 4> kQueuePrefixes = {"QO", "QH", "QIO", "QIH"};

bool NameBegins(const LineDevice& line, const char* prefix) {
  return std::strncmp(line.name, prefix, std::strlen(prefix)) == 0;
}

// The queue line whose name begins with prefix, or null.
LineDevice* QueueLine(CVN2448Driver& owner, const char* prefix) {
  PbxSession* session = owner.parts.session.get();
  if (session == nullptr) return nullptr;
  for (uint32_t i = 0; i < session->LineCount(); ++i) {
    LineDevice* line = session->Line(i);
    if (line != nullptr && line->lineKind == kLineQueue && NameBegins(*line, prefix)) return line;
  }
  return nullptr;
}

bool HasGroup(const LineDevice* line, uint32_t number) {
  if (line == nullptr || line->groups == nullptr) return false;
  for (uint32_t i = 0; i < line->groupCount; ++i) {
    if (line->groups[i].number == number) return true;
  }
  return false;
}

}  // namespace

LONG ListQueueGroups(Operation& op) {
  const uint32_t selector = op.Param(kDsParam1);
  if (selector < 1 || selector > kQueuePrefixes.size()) return LINEERR_OPERATIONFAILED;
  if (!NameBegins(op.line, kQueuePrefixes[selector - 1])) return LINEERR_INVALLINEHANDLE;
  std::span<uint8_t> part;
  if (!op.block.Part(kDsVarSize1, kDsVarOffset1, part)) return LINEERR_OPERATIONFAILED;
  const uint32_t count = op.line.groups != nullptr ? op.line.groupCount : 0;
  op.block.SetWord(kDsParam2, count);
  const uint64_t needed = uint64_t{4} * count;
  if (needed > part.size()) {
    op.block.SetWord(kDsParam3, 0);
    return 0;
  }
  std::fill(part.begin(), part.end(), 0);
  for (uint32_t i = 0; i < count; ++i) SetBlockWord(part.data(), 4 * i, op.line.groups[i].number);
  op.block.SetWord(kDsParam3, 1);
  const uint32_t used = op.block.Word(kDsVarOffset1) + static_cast<uint32_t>(needed);
  op.block.SetWord(kDsNeededSize, used);
  op.block.SetWord(kDsUsedSize, used);
  return 0;
}

LONG FindGroupQueue(Operation& op) {
  const uint32_t number = op.Param(kDsParam1);
  // The outgoing pair (QO, QH) and the incoming pair (QIO, QIH) are searched apart; the
  // second of each pair first.
  std::array<uint32_t, 2> order{};
  if (NameBegins(op.line, "QO") || NameBegins(op.line, "QH")) {
    order = {2, 1};
  } else if (NameBegins(op.line, "QIO") || NameBegins(op.line, "QIH")) {
    order = {3, 4};
  } else {
    return LINEERR_INVALLINEHANDLE;
  }
  for (const uint32_t selector : order) {
    if (HasGroup(QueueLine(op.owner, kQueuePrefixes[selector - 1]), number)) {
      op.block.SetWord(kDsParam2, selector);
      return 0;
    }
  }
  return LINEERR_OPERATIONFAILED;
}

// ---- Group members ----

namespace {

// The member bit number of an extension line: the first device-specific word of its address
// capabilities (0, no bit, for any other line).
uint32_t MemberBit(const LineDevice& line) {
  if (line.lineKind != kLineExtension || line.addressTable == nullptr ||
      line.addressTable[0] == nullptr || line.addressTable[0]->addressCaps == nullptr) {
    return 0;
  }
  return BlockWord(line.addressTable[0]->addressCaps, kAddressCapsDevSpecificOffset);
}

// The extension lines the PBX names as members of the group the request gives, in line order.
LONG GroupMembers(Operation& op, std::vector<LineDevice*>& members) {
  const uint32_t kind = op.Param(kDsParam1);
  if (kind < 1 || kind > kQueuePrefixes.size()) return LINEERR_OPERATIONFAILED;
  if (!NameBegins(op.line, kQueuePrefixes[kind - 1])) return LINEERR_INVALLINEHANDLE;
  const std::array<uint8_t, 8> group = GroupParam(kind, op.Param(kDsParam2) & 0xFFFF);
  const uint8_t selector = 0x20;
  const auto reply =
      Exchange(op.owner, kDeviceDataRequest,
               {MessageParam{1, &selector, 1}, MessageParam{2, group.data(), group.size()}});
  if (!reply->Accepted()) return LINEERR_OPERATIONFAILED;
  const uint32_t cti = op.owner.pbx.ctiVersion;
  const size_t skip = cti == 0x12000 || cti == 0x13000 || cti == 0x13130 ? 6 : 7;
  const std::span<const uint8_t> value = reply->Value(1);
  const std::span<const uint8_t> map =
      value.size() > skip ? value.subspan(skip) : std::span<const uint8_t>{};
  PbxSession* session = op.owner.parts.session.get();
  for (uint32_t i = 0; session != nullptr && i < session->LineCount(); ++i) {
    LineDevice* line = session->Line(i);
    const uint32_t bit = line != nullptr ? MemberBit(*line) : 0;
    if (bit == 0 || (bit - 1) / 8 >= map.size()) continue;
    if ((map[(bit - 1) / 8] & (1u << ((bit - 1) % 8))) != 0) members.push_back(line);
  }
  return 0;
}

}  // namespace

LONG CountGroupMembers(Operation& op) {
  std::vector<LineDevice*> members;
  if (const LONG found = GroupMembers(op, members); found != 0) return found;
  op.block.SetWord(kDsParam3, static_cast<uint32_t>(members.size()));
  return 0;
}

LONG ListGroupMembers(Operation& op) {
  std::span<uint8_t> part;
  if (!op.block.Part(kDsVarSize1, kDsVarOffset1, part)) return LINEERR_OPERATIONFAILED;
  std::vector<LineDevice*> members;
  if (const LONG found = GroupMembers(op, members); found != 0) return found;
  constexpr size_t kHead = 8;
  constexpr size_t kEntry = 20;
  const size_t size = kHead + kEntry * members.size();
  if (size > part.size()) {
    op.block.SetWord(kDsParam3, 0);
    return 0;
  }
  // The part's first word stays the application's.
  std::fill(part.begin() + 4, part.begin() + static_cast<std::ptrdiff_t>(size), 0);
  SetBlockWord(part.data(), 4, static_cast<uint32_t>(members.size()));
  for (size_t i = 0; i < members.size(); ++i) {
    uint8_t* entry = part.data() + kHead + kEntry * i;
    SetBlockWord(entry, 0, op.owner.lineDeviceIdBase + members[i]->lineIndex);
    std::memcpy(entry + 4, members[i]->addressTable[0]->dialNumber, 4);
  }
  op.block.SetWord(kDsParam3, 1);
  const uint32_t used = op.block.Word(kDsVarOffset1) + static_cast<uint32_t>(size);
  op.block.SetWord(kDsNeededSize, used);
  op.block.SetWord(kDsUsedSize, used);
  return 0;
}

}  // namespace qrvn::provider::devspecific

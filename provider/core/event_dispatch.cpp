// The event table, the device gate, the event trace and the guarded call of a handler.
#include "provider/core/event_dispatch.h"

#include "platform/fault_guard.h"

#include <array>
#include <atomic>
#include <cstring>
#include <exception>

#include "provider/core/cvn2448_driver.h"
#include "provider/core/provider_log.h"

namespace qrvn::provider {
namespace {

// Rows are kept in ascending code order, but FindEventSpec scans the whole table, so the order
// does not affect lookup. A nonzero traceTags limits the trace to low tags: ConferencedInform has
// 5, so its trace shows the parameters tagged 1 to 5. Rows marked true must pass PassesDeviceGate
// before they are parsed.
constexpr EventSpec kEventTable[] = {
    {kSMDRInfoInform, "SMDRInfoInform", false, 0},
    {kTimeoutOfProgramMode, "TimeoutOfProgramMode", false, 0},
    {kSuspended, "Suspended", false, 0},
    {kResumed, "Resumed", false, 0},
    {kServiceBeginInform, "ServiceBeginInform ", true, 1},
    {kDialingInform, "DialingInform ", true, 2},
    {kRingBackInform, "RingBackInform ", true, 2},
    {kAcceptInform, "AcceptInform ", true, 3},
    {kOfferringInform, "OfferringInform", true, 0},
    {kConnectInform, "ConnectInform ", true, 3},
    {kClearInform, "ClearInform ", true, 3},
    {kServiceFailedInform, "ServiceFailedInform ", true, 3},
    {kServiceEndedInform, "ServiceEndedInform ", true, 1},
    {kHeldInform, "HeldInform ", true, 3},
    {kRetrievedInform, "RetrievedInform ", true, 2},
    {kTransferredInform, "TransferredInform ", true, 4},
    {kConferencedInform, "ConferencedInform ", true, 5},
    {kConfPartyDroppedInform, "ConfPartyDroppedInform ", true, 6},
    {kDiverted, "Diverted ", false, 3},
    {kFeatureStatReportInform, "FeatureStatReportInform ", true, 3},
    {kReached, "Reached ", true, 3},
    {kQueued, "Queued ", true, 3},
    {kInService, "InService", true, 0},
    {kOutOfService, "OutOfService", true, 0},
    {kAgentLoggedOn, "AgentLoggedOn", true, 0},
    {kAgentLoggedOff, "AgentLoggedOff", true, 0},
    {kFeatureEventInform, "FeatureEventInform ", true, 3},
    {kCallerID, "CallerID ", true, 4},
    {kCallAccountingInfo, "CallAccountingInfo", true, 0},
    {kGroupArrived, "GroupArrived ", true, 2},
    {kOGMPlayEndedInform, "OGMPlayEndedInform ", false, 2},
    {kSysStatEvent, "SysStatEvent", false, 0},
    {kChangeDeviceInfo, "ChangeDeviceInfo ", false, 3},
    {kResultOfTimedReminder, "ResultOfTimedReminder", true, 0},
    {kReportDTMF, "ReportDTMF", true, 0},
    {kRecall, "Recall ", true, 4},
    {kFiveConferenced, "FiveConferenced ", true, 5},
    {kFiveConfDropped, "FiveConfDropped ", true, 5},
};

// Codes outside this range are never dispatched.
constexpr uint8_t kFirstEventCode = 6;
// The table's lowest and highest codes are exactly 6 and 191. A code outside that range is
// rejected without scanning the table.
constexpr uint8_t kLastEventCode = 191;
// Offset of the device kind byte: the first value byte of the first parameter.
constexpr int32_t kGateOffset = 7;

// One slot for every possible code byte, so any uint8_t index is in bounds. The slots start null.
// They are atomic because installing and clearing handlers can happen on another thread than the
// dispatch that loads them.
std::array<std::atomic<EventHandler>, 256> g_handlers{};

// Copies through memcpy so that an unaligned record pointer is never dereferenced as a word; the
// value is in host byte order.
uint32_t ReadWord(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// The fault lines of the event log: what was running, the processor state, and the code
// bytes at the fault. A C++ exception carries no processor state, so its register line reads
// all zero and it has no code line.
void LogHandlerFault(const CVN2448Driver& owner, const platform::FaultContext* fault) {
  WriteEventLog(owner, "***== Try-Except ==***");
  WriteEventLog(owner, LogFormat("PBXType[%s] CTIVersion[%X] ROMVersion[%s] TSPVersion[%s]",
                                 PbxModelName(owner.pbx.model), owner.pbx.ctiVersion,
                                 owner.pbx.romVersion, kTspBuildText));
  uint32_t r[9] = {};
  if (fault != nullptr) {
    // Each saved register is narrowed to 32 bits to fit the fixed eight-digit fields of the line
    // below.
    for (int i = 0; i < 9; ++i) r[i] = static_cast<uint32_t>(fault->registers[i]);
  }
  // Registers in the order ax bx cx dx si di ip sp bp, as the fault context gives them.
  WriteEventLog(owner, LogFormat("eax=%08x ebx=%08x ecx=%08x  edx=%08x esi=%08x edi=%08x "
                                 "eip=%08x esp=%08x ebp=%08x",
                                 r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8]));
  if (fault != nullptr && fault->codeBytes > 0) {
    std::string code;
    // Every code byte is written as two hex digits and a blank, for example "8B 45 FC ".
    for (size_t i = 0; i < fault->codeBytes; ++i) code += LogFormat("%02X ", fault->code[i]);
    WriteEventLog(owner, code);
  }
}

}  // namespace

// Reads the first header word written by SetRecordHeader.
uint32_t RecordTick(const uint8_t* record) {
  return ReadWord(record);
}

// Reads the second header word; DispatchEvent treats only the value 1 as fresh, so any other value
// reads as not fresh.
uint32_t RecordFresh(const uint8_t* record) {
  return ReadWord(record + 4);
}

// Writes the two words in host order, the same layout RecordTick and RecordFresh read back.
void SetRecordHeader(uint8_t* record, uint32_t tick, uint32_t fresh) {
  std::memcpy(record, &tick, sizeof tick);
  std::memcpy(record + 4, &fresh, sizeof fresh);
}

std::span<const EventSpec> EventTable() {
  return kEventTable;
}

const EventSpec* FindEventSpec(uint8_t code) {
  if (code < kFirstEventCode || code > kLastEventCode) return nullptr;
  for (const EventSpec& spec : kEventTable) {
    if (spec.code == code) return &spec;
  }
  return nullptr;
}

// Refuses codes with no table row, so g_handlers only ever holds handlers for codes that
// FindEventSpec can return. Passing null clears the slot.
bool SetEventHandler(uint8_t code, EventHandler handler) {
  if (FindEventSpec(code) == nullptr) return false;
  g_handlers[code] = handler;
  return true;
}

// Needs no range check, because a uint8_t code always falls within the 256 slots.
EventHandler InstalledEventHandler(uint8_t code) {
  return g_handlers[code].load();
}

void ClearEventHandlers() {
  for (auto& handler : g_handlers) handler = nullptr;
}

// The length must exceed 7 so that message[7] exists; a message of exactly 8 bytes is enough. Of
// the DeviceParamKind values, the dialled (3) and feature (32) kinds are refused.
bool PassesDeviceGate(const uint8_t* message, int32_t length) {
  if (length <= kGateOffset) return false;
  switch (message[kGateOffset]) {
    case 1:
    case 2:
    case 10:
    case 11:
    case 12:
    case 14:
    case 33:
    case 34:
    case 35:
      return true;
    default:
      return false;
  }
}

// Relies on the parser's promise that every offset and length lies inside the message, so subspan
// stays in range.
std::span<const uint8_t> EventView::Value(size_t index) const {
  if (index >= params.size()) return {};
  return message.subspan(params[index].offset, params[index].length);
}

// With repeated tags, only the first in message order is returned.
const ParsedParam* EventView::Find(uint8_t tag) const {
  for (const ParsedParam& param : params) {
    if (param.tag == tag) return &param;
  }
  return nullptr;
}

std::span<const uint8_t> EventView::ValueOf(uint8_t tag) const {
  const ParsedParam* param = Find(tag);
  return param != nullptr ? message.subspan(param->offset, param->length)
                          : std::span<const uint8_t>{};
}

// With traceTags 3, a parameter tagged 2 with bytes 01 02 adds "[02:0102] ". The trailing blank in
// most log names separates the name from the first bracket. A row with traceTags 0 shows only its
// name, even when the event has parameters.
std::string EventTraceLine(const EventSpec& spec, std::span<const uint8_t> message,
                           std::span<const ParsedParam> params) {
  std::string line = spec.logName;
  if (spec.traceTags == 0) return line;
  for (const ParsedParam& param : params) {
    if (param.tag > spec.traceTags) continue;
    line += LogFormat("[%02X:", param.tag);
    for (uint8_t byte : message.subspan(param.offset, param.length))
      line += LogFormat("%02X", byte);
    line += "] ";
  }
  return line;
}

DispatchOutcome DispatchEvent(CVN2448Driver& owner, uint8_t* record, int32_t length) {
  // A message shorter than its own header names no event.
  if (record == nullptr || length < kEventRecordHeader + 4) return DispatchOutcome::Dropped;
  const uint8_t* message = record + kEventRecordHeader;
  const int32_t messageLength = length - kEventRecordHeader;
  // Reading message[0] is in bounds because the length check above guarantees at least 4 message
  // bytes.
  const EventSpec* spec = FindEventSpec(message[0]);
  if (spec == nullptr) return DispatchOutcome::Dropped;
  // The gate runs before parsing, so an event it stops costs no parse and writes no trace line.
  if (spec->gated && !PassesDeviceGate(message, messageLength)) return DispatchOutcome::Dropped;
  std::array<ParsedParam, kEventParams> params{};
  const int32_t count =
      ParseMessage(owner.parts.session.get(), params.data(), kEventParams, message, messageLength);
  EventView event;
  event.receiveTick = RecordTick(record);
  // Any word other than 1 leaves the event not fresh.
  event.fresh = RecordFresh(record) == 1;
  event.message = {message, static_cast<size_t>(messageLength)};
  // A negative parse result, as for a negative reply, gives the handler an empty parameter list
  // rather than a negative size.
  event.params = {params.data(), count > 0 ? static_cast<size_t>(count) : 0};
  // The whole record, header included, is handed on so that a handler can requeue the event
  // unchanged.
  event.record = {record, static_cast<size_t>(length)};
  // The trace is written before the handler lookup, so an event with no handler is still logged.
  if (EventLogOn(owner)) WriteEventLog(owner, EventTraceLine(*spec, event.message, event.params));
  EventHandler handler = InstalledEventHandler(spec->code);
  if (handler == nullptr) return DispatchOutcome::NoHandler;
  platform::FaultContext fault;
  bool completed = false;
  bool consumed = false;
  try {
    // RunGuarded returns false when the guard ends the handler early, and fills fault with the
    // processor state. A C++ exception that escapes instead reaches the catch below, which logs
    // without processor state. Both paths report Faulted.
    completed = platform::RunGuarded([&] { consumed = handler(owner, event); }, &fault);
  } catch (...) {
    LogHandlerFault(owner, nullptr);
    return DispatchOutcome::Faulted;
  }
  if (!completed) {
    LogHandlerFault(owner, &fault);
    return DispatchOutcome::Faulted;
  }
  // A handler that returns normally gives Handled when it consumed the event and Refused
  // otherwise.
  return consumed ? DispatchOutcome::Handled : DispatchOutcome::Refused;
}

}  // namespace qrvn::provider

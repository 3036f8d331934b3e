// The table of PBX events: for every event code its log name, whether the device gate
// applies, how much of the event its trace shows, and the handler that takes it.
//
// Handlers live with the subsystem that owns the event: each is a named function declared in
// its subsystem's header and put into the table with SetEventHandler by the subsystem's install
// function, which the module's load hook calls. An event whose handler is not installed is
// traced and dropped.
//
// The rule of the guarded handler. A handler runs inside a fault guard: a processor fault ends
// it with a jump that skips the destructors of its frames. Therefore
// - every lock a handler may take (itself or through the functions it calls) is taken through
//   platform::GuardedLock or platform::SemaphoreLock, which the guard gives back after a fault;
//   never through std::lock_guard, std::unique_lock or a bare lock()/Wait();
// - calls into the telephony service's own code (its line event callback) pause the guard
//   (platform::GuardPause in PostLineEvent): a fault there is not ours to jump over, since the
//   service's locks would stay held;
// - what a handler allocates before a fault is lost, never freed twice: the pool block of a
//   half-made record stays until the instance goes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "provider/core/message_codec.h"

namespace qrvn::provider {

class CVN2448Driver;

// The build text the provider reports in its start and fault lines.
inline constexpr const char* kTspBuildText = "Build 0177 2003.03.13";

// A queued event record: receive tick (4 bytes), fresh flag (4 bytes), then the CTI message.
inline constexpr int32_t kEventRecordHeader = 8;
inline constexpr int32_t kEventRecordMax = kEventRecordHeader + kMaxMessage;
// Reads and writes of the record's two header words.
uint32_t RecordTick(const uint8_t* record);
uint32_t RecordFresh(const uint8_t* record);
void SetRecordHeader(uint8_t* record, uint32_t tick, uint32_t fresh);

// Parameters the dispatcher decodes of an event, at most.
inline constexpr int32_t kEventParams = 32;

// One queued event as its handler sees it: when it arrived, whether it is fresh, the CTI
// message, and its parameters as the dispatcher decoded them once. Every offset of a parameter
// lies inside the message.
struct EventView {
  uint32_t receiveTick = 0;
  bool fresh = false;
  std::span<const uint8_t> message;     // code, kind, sequence number, fragment flag, parameters
  std::span<const ParsedParam> params;  // in message order; empty for a negative reply
  std::span<uint8_t> record;            // the whole queued record, for RequeueEvent

  // The message code.
  uint8_t Code() const { return message.empty() ? 0 : message[0]; }
  // The value bytes of the index-th parameter; empty for an index past the last.
  std::span<const uint8_t> Value(size_t index) const;
  // The first parameter with this tag, or null.
  const ParsedParam* Find(uint8_t tag) const;
  // The value bytes of the first parameter with this tag; empty when there is none.
  std::span<const uint8_t> ValueOf(uint8_t tag) const;
};

// A handler returns true when the event is consumed (also when it is ignored or deferred with
// RequeueEvent) and false when it cannot be decoded or memory runs out.
using EventHandler = bool (*)(CVN2448Driver& owner, const EventView& event);

// The event codes of the table.
enum EventCode : uint8_t {
  kSMDRInfoInform = 6,
  kTimeoutOfProgramMode = 13,
  kSuspended = 14,
  kResumed = 15,
  kServiceBeginInform = 49,
  kDialingInform = 50,
  kRingBackInform = 51,
  kAcceptInform = 52,
  kOfferringInform = 53,
  kConnectInform = 54,
  kClearInform = 55,
  kServiceFailedInform = 56,
  kServiceEndedInform = 57,
  kHeldInform = 58,
  kRetrievedInform = 59,
  kTransferredInform = 60,
  kConferencedInform = 61,
  kConfPartyDroppedInform = 62,
  kDiverted = 63,
  kFeatureStatReportInform = 64,
  kReached = 65,
  kQueued = 66,
  kInService = 67,
  kOutOfService = 68,
  kAgentLoggedOn = 69,
  kAgentLoggedOff = 70,
  kFeatureEventInform = 71,
  kCallerID = 72,
  kCallAccountingInfo = 73,
  kGroupArrived = 75,
  kOGMPlayEndedInform = 120,
  kSysStatEvent = 129,
  kChangeDeviceInfo = 136,
  kResultOfTimedReminder = 177,
  kReportDTMF = 187,
  kRecall = 189,
  kFiveConferenced = 190,
  kFiveConfDropped = 191,
};

// One row of the table. traceTags 0 means the trace shows the name only; otherwise it shows
// every parameter whose tag is at most traceTags.
struct EventSpec {
  uint8_t code;
  const char* logName;  // the log text, trailing blank included where the log has one
  bool gated;
  uint8_t traceTags;
};

// Every row of the table, by code.
std::span<const EventSpec> EventTable();
// The row of a code, or null for a code that is dropped without a log line.
const EventSpec* FindEventSpec(uint8_t code);
// Installs the handler of a code (null removes it); false for a code not in the table.
bool SetEventHandler(uint8_t code, EventHandler handler);
// The installed handler of a code, or null.
EventHandler InstalledEventHandler(uint8_t code);
// Removes every installed handler.
void ClearEventHandlers();

// True when the device the message is about (the first byte of the first parameter's value,
// message offset 7) is of a kind whose events are handled.
bool PassesDeviceGate(const uint8_t* message, int32_t length);
// The event log line announcing a message of this row, from its decoded parameters.
std::string EventTraceLine(const EventSpec& spec, std::span<const uint8_t> message,
                           std::span<const ParsedParam> params);

// What became of one dispatched record.
enum class DispatchOutcome {
  Dropped,    // unknown code, too short, or stopped by the device gate: no log line
  NoHandler,  // traced; no handler installed
  Handled,    // traced and consumed by its handler
  Refused,    // traced; the handler could not decode the event or ran out of memory
  Faulted,    // traced; the handler failed and the fault was logged
};
// Traces one queued record and hands it to its handler, catching a handler's fault.
DispatchOutcome DispatchEvent(CVN2448Driver& owner, uint8_t* record, int32_t length);

}  // namespace qrvn::provider

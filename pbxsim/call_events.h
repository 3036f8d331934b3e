// What the simulated PBX reports for each transition of its call model: the events, their
// order and their parameters, written as the host's event handlers read them. The call model
// decides which transition happens; EventsOf is the only place that turns a transition into
// CTI messages, so that every action, command and generated call reports alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pbxsim/message.h"
#include "pbxsim/model.h"

namespace qrvn::pbxsim {

// Event codes the call model sends.
inline constexpr uint8_t kTimeoutOfProgramMode = 13;
inline constexpr uint8_t kSuspended = 14;
inline constexpr uint8_t kResumed = 15;
inline constexpr uint8_t kServiceBeginInform = 49;
inline constexpr uint8_t kDialingInform = 50;
inline constexpr uint8_t kRingBackInform = 51;
inline constexpr uint8_t kAcceptInform = 52;
inline constexpr uint8_t kOfferringInform = 53;
inline constexpr uint8_t kConnectInform = 54;
inline constexpr uint8_t kClearInform = 55;
inline constexpr uint8_t kServiceFailedInform = 56;
inline constexpr uint8_t kServiceEndedInform = 57;
inline constexpr uint8_t kHeldInform = 58;
inline constexpr uint8_t kRetrievedInform = 59;
inline constexpr uint8_t kTransferredInform = 60;
inline constexpr uint8_t kConferencedInform = 61;
inline constexpr uint8_t kConfPartyDroppedInform = 62;
inline constexpr uint8_t kDiverted = 63;
inline constexpr uint8_t kFeatureStatReportInform = 64;
inline constexpr uint8_t kReached = 65;
inline constexpr uint8_t kQueued = 66;
inline constexpr uint8_t kInService = 67;
inline constexpr uint8_t kOutOfService = 68;
inline constexpr uint8_t kAgentLoggedOn = 69;
inline constexpr uint8_t kAgentLoggedOff = 70;
inline constexpr uint8_t kFeatureEventInform = 71;
inline constexpr uint8_t kCallerId = 72;
inline constexpr uint8_t kSysStatEvent = 129;
inline constexpr uint8_t kChangeDeviceInfo = 136;
inline constexpr uint8_t kResultOfTimedReminder = 177;
inline constexpr uint8_t kReportDtmf = 187;
inline constexpr uint8_t kRecall = 189;
inline constexpr uint8_t kFiveConferenced = 190;
inline constexpr uint8_t kFiveConfDropped = 191;

// Why a call attempt failed (the cause byte of ServiceFailedInform). The host shows 3 as
// busy, 14 as do-not-disturb, 20 as congestion, 29 as a bad address and any other as
// unreachable.
inline constexpr uint8_t kCallCauseBusy = 3;
inline constexpr uint8_t kCallCauseDoNotDisturb = 14;
inline constexpr uint8_t kCallCauseNoTrunk = 20;
inline constexpr uint8_t kCallCauseUnknownNumber = 29;
inline constexpr uint8_t kCallCauseOutOfService = 99;

// Negative reply causes of a call-control command (the second byte of the reply's first
// parameter). The host reads 17, 20, 21 and 29 as "operation unavailable" and any other cause
// as a failure.
inline constexpr uint8_t kCommandCauseBadDevice = 0x02;      // a device or parameter it lacks
inline constexpr uint8_t kCommandCauseWrongState = 0x11;     // a device in the wrong state
inline constexpr uint8_t kCommandCauseUnavailable = 0x15;    // a feature this PBX does not offer
inline constexpr uint8_t kCommandCauseUnknownNumber = 0x1D;  // a number it cannot route
inline constexpr uint8_t kCommandCauseSuspended = 0x14;      // CTI service is suspended

// Feature items of the feature commands and status reports.
inline constexpr uint8_t kFeatureForwarding = 1;
inline constexpr uint8_t kFeatureDoNotDisturb = 2;
inline constexpr uint8_t kFeatureMessageWaiting = 3;
inline constexpr uint8_t kFeatureCompletion = 11;
inline constexpr uint8_t kFeatureClassOfService = 4;
inline constexpr uint8_t kFeatureReminder = 5;
inline constexpr uint8_t kFeatureName = 7;
inline constexpr uint8_t kFeatureAllForwarding = 13;
inline constexpr uint8_t kFeatureItem14 = 14;

// Change kinds of ChangeDeviceInfo: an extension's or a trunk's data, a group's membership.
inline constexpr uint8_t kChangeExtension = 1;
inline constexpr uint8_t kChangeTrunk = 2;
inline constexpr uint8_t kChangeGroup = 7;

// System status of SysStatEvent and the status poll.
inline constexpr uint8_t kStatusNormal = 2;
inline constexpr uint8_t kStatusMessagesLost = 3;

// Caller identification element types of CallerID: the calling number and name.
inline constexpr uint8_t kCallerNumberElement = 2;
inline constexpr uint8_t kCallerNameElement = 3;

// The feature code of a pickup in a feature event.
inline constexpr uint8_t kFeatureEventPickup = 4;

// Device modes of a snapshot reply. 2 to 7 tell the host that the device is still in a call
// with the device of the reply's second parameter.
inline constexpr uint8_t kModeIdle = 0;
inline constexpr uint8_t kModeOffHook = 1;    // dial tone, busy tone, or marked busy
inline constexpr uint8_t kModeCalling = 2;    // waits for the called party to answer
inline constexpr uint8_t kModeAlerted = 3;    // rings
inline constexpr uint8_t kModeConnected = 4;  // talks
inline constexpr uint8_t kModeHolding = 5;    // holds its call with the other device
inline constexpr uint8_t kModeTrunkOut = 6;   // a trunk seized by an outgoing call

// Snapshot state of one device: its mode and, in a call, the other device.
struct DeviceState {
  uint8_t mode = 0;
  Bytes other;
};

// The device parameter of an extension: kind 1, two zero bytes, the device ID (CTI 1.3 and
// later, else zeros), the number and a NUL.
Bytes ExtensionDevice(const Extension& extension, uint32_t cti);
// The device parameter of a trunk: kind 2, its value (CTI 1.3 and later, else zeros), its number.
Bytes TrunkDevice(const Trunk& trunk, uint32_t cti);
// The device parameter of door phone n (from 1).
Bytes DoorPhoneDevice(uint8_t n);
// The device parameter of outgoing paging group n (from 1).
Bytes PagingOutDevice(uint8_t n);
// The device parameter of incoming paging group n (from 1).
Bytes PagingInDevice(uint8_t n);
// A dialled number: kind 3 and the digits.
Bytes DialledNumber(const std::string& digits);
// The group parameter: kind 33, two zero bytes, the PBX group kind (1 QH, 2 QO, 3 QIH,
// 4 QIO), the group number (two bytes), two zero bytes.
Bytes GroupDevice(uint8_t kind, uint16_t number);

// The transitions of the call model that the PBX reports. a, b, c, digits, cause, the flags
// and extra of Change mean what each comment says.
enum class Transition {
  OffHook,              // a goes off-hook and hears dial tone
  CallRings,            // a dialled b (an extension), which is free and rings now
  CallSeizesTrunk,      // a dialled digits (an outside number); trunk b carries the call out
  CallToDoorPhone,      // a dialled door phone b, which answers at once
  CallToPaging,         // a dialled paging port b, which is connected at once
  CallFails,            // a dialled b (a device, or digits when no device) and failed: cause
  IncomingRings,        // the outside caller digits seized trunk a for extension b, which rings
  IncomingFails,        // the same, but b cannot take the call: cause; the trunk is released
  Answered,             // a answered the call of b
  OutsideAnswers,       // the outside party (digits) of trunk b answered the call of a
  OnHook,               // a hangs up with no call (dial tone, busy tone, the other party gone)
  CallerAbandons,       // a hangs up while b rings; release: b is a trunk, door or paging port
  PartyHangsUp,         // a hangs up a connected call with b; release: as above
  DoNotDisturb,         // extension a switches do-not-disturb on (on) or off
  Held,                 // a puts its call with b on hold
  Retrieved,            // a takes its held call with b back
  HolderHangsUp,        // a hangs up while holding its call with b; release: as above
  ForwardedRings,       // a dialled b, forwarded to c, which rings; a trunk c carries the call
                        // out to the number digits
  IncomingForwarded,    // the outside caller digits seized trunk a for extension b, forwarded
                        // to extension c, which rings
  Diverts,              // the call of b ringing at a goes to extension c, which rings now
  PickedUp,             // c picks up the call of b ringing at a and is connected with b
  TrunkPickedUp,        // c takes over trunk b's call that a held; a is released
  FeatureReport,        // a feature status of extension a changed: the items in extra
  Recall,               // the PBX rings a with the call to b that it completes
  Disconnected,         // a's connection with b is cleared; a stays off-hook
  Consulted,            // a holds its call with b and hears dial tone for a consultation
  Swapped,              // a, consulting, holds its call with b and takes its held call with c back
  Transferred,          // a joined its held party b with the party c of its consultation
  BlindTransferred,     // a sent its call with b to c, which rings (a trunk c carries it out to
                        // the number digits)
  Conferenced,          // a joined its held party b and its consulted party c in a conference
  PartyDropped,         // party b left a's three-party conference
  ConferenceFallsBack,  // a left its three-party conference; its two parties talk on
  ConferenceEnds,       // a's three-party conference ended for every party
  Parked,               // a parked its party b for a five-party conference and hears dial tone
  FiveConferenced,      // a joined its parked parties (extra) in a five-party conference
  FiveConfDropped,      // a's five-party conference ended: its count and remaining parties (extra)
  InService,            // device a is in service again
  OutOfService,         // device a is out of service
  Suspended,            // the PBX suspends its CTI service
  Resumed,              // the PBX resumes its CTI service
  ProgramModeEnded,     // the PBX's programming mode ended (the host reads its data again)
  SystemStatus,         // the system status changed to cause (2 normal, 3 messages lost)
  DeviceChanged,        // the data of device a (change kind cause) changed; on: in service.
                        // A group's membership (kind 7): a is the group parameter
  AgentLoggedOn,        // extension a logged on to group b
  AgentLoggedOff,       // extension a logged off group b
  CallerIdentified,     // trunk a's call with b comes from number digits, named text
  ReminderResult,       // extension a's timed reminder fell due: the parameters in extra
  DigitsKeyed,          // the user of extension a keyed digits during its call
};

struct Change {
  Transition transition = Transition::OffHook;
  Bytes a;
  Bytes b;
  std::string digits;
  uint8_t cause = 0;
  bool release = false;
  bool on = false;
  Bytes c;
  std::vector<Param> extra;  // FeatureReport and the five-party conference: the parameters
                             // from tag 2 on
  std::string text;          // CallerIdentified: the caller's name
};

// The events the PBX sends for one transition, in order.
std::vector<Bytes> EventsOf(const Change& change);

// A positive reply to a request: its code and sequence, no parameters.
Bytes PositiveReply(const Bytes& request);
// A negative reply to a request: its code and sequence, cause bytes 9 and cause.
Bytes NegativeReply(const Bytes& request, uint8_t cause);

}  // namespace qrvn::pbxsim

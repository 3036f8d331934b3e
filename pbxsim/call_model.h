// The simulated PBX's calls: every extension, trunk, door phone and paging port of the model
// with its state, the call each one is in, and the transitions that user actions, CTI
// commands and the traffic generator cause. The model only decides transitions; what the
// PBX reports for each comes from EventsOf (call_events.h), handed to the sink in order.
//
// Actions, one per line (the control socket, scenario steps, the traffic generator):
//   offhook DEV          dial DEV NUMBER          answer DEV          hangup DEV
//   incoming TRUNK from NUMBER to EXT             busy DEV / idle DEV
//   hold DEV             retrieve DEV             dnd EXT on|off      msgwait EXT on|off [FROM]
//   consult EXT [NUMBER] swap EXT                 transfer EXT [PARTY]
//   blindtransfer EXT NUMBER                      conference EXT      leave DEV
//   forward EXT always|busy|noanswer NUMBER|off   state [DEV]
//   refuse CODE [CAUSE] [once]                    delay CODE MS       accept CODE
//   pickup EXT [DEV]     outofservice DEV...      inservice DEV...    suspend / resume
//   programmode end      sysstat normal|messagelost                   cos EXT N
//   name EXT|trunkN TEXT groupchange QO|QH|QIO|QIH N                  agent login|logout EXT GROUP
//   accounting on|off|records|smdr                accounting flood N
//   callerid trunkN NUMBER [NAME]                 (incoming also takes name NAME)
//   keys EXT DIGITS      reminder fire EXT
// Devices: an extension by its number ("101"), "trunkN", "doorN", "page-outN", "page-inN";
// the TRUNK of incoming may also be a bare trunk number or "any" (the first free trunk).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pbxsim/accounting.h"
#include "pbxsim/call_events.h"
#include "pbxsim/message.h"
#include "pbxsim/model.h"
#include "pbxsim/scheduler.h"

namespace qrvn::pbxsim {

enum class DeviceKind { Extension, Trunk, DoorPhone, PagingOut, PagingIn };

enum class LineState {
  Idle,
  DialTone,    // off-hook, nothing dialled yet
  Ringback,    // placed a call; the other party is alerted
  Ringing,     // alerted by a call (a trunk: the outside party of its outgoing call is)
  Connected,   // in a call with its peer
  Failed,      // its call attempt failed (busy tone); still off-hook
  Cleared,     // the other party hung up; still off-hook
  Busy,        // marked busy by the busy action: in use, but in no call the PBX reports
  Held,        // holds its call with its peer (which stays connected, hearing the hold)
  Conference,  // leads a conference with its parties (each connected with it)
};

// The state's written name ("dial-tone").
std::string_view StateName(LineState state);

// One device as the model sees it.
struct DeviceView {
  DeviceKind kind = DeviceKind::Extension;
  std::string name;  // as actions write it
  LineState state = LineState::Idle;
  int peer = -1;           // the device at the other end of its call, or -1
  bool dnd = false;        // do-not-disturb (extensions)
  bool usable = true;      // in service (and, for extensions, shown to the host as a line)
  bool outgoing = false;   // a trunk carrying an outgoing call
  bool recalling = false;  // rings as the recall of a call completion (from its peer)
};

// What the PBX does with the next commands of one code (refuse, delay, accept actions).
struct CommandRule {
  bool refuse = false;
  uint8_t cause = 0;     // of the refusal
  bool once = false;     // only the next command is refused
  uint32_t delayMs = 0;  // the answer follows after this many process-clock milliseconds
};

// Forwarding types of the feature commands: unconditional, on busy, on no answer, on busy or
// no answer, unconditional to a number reached through an access code.
inline constexpr uint8_t kForwardAlways = 1;
inline constexpr uint8_t kForwardBusy = 2;
inline constexpr uint8_t kForwardNoAnswer = 3;
inline constexpr uint8_t kForwardBusyNoAnswer = 4;
inline constexpr uint8_t kForwardAlwaysOutside = 5;

// One parsed action.
struct CallAction {
  enum class Verb {
    OffHook,
    Dial,
    Answer,
    HangUp,
    Incoming,
    Busy,
    Idle,
    Dnd,
    State,
    Hold,
    Retrieve,
    Forward,
    MsgWait,
    Refuse,
    Delay,
    Accept,
    Consult,
    Swap,
    Transfer,
    BlindTransfer,
    Conference,
    Leave,
    Pickup,
    OutOfService,
    InService,
    Suspend,
    Resume,
    ProgramModeEnd,
    SysStat,
    Name,
    Cos,
    GroupChange,
    Agent,
    Accounting,
    Flood,
    CallerId,
    Keys,          // the extension's user keys digits during its call
    ReminderFire,  // the extension's timed reminder falls due now
  };
  Verb verb = Verb::State;
  int device = -1;           // the device acted on (incoming: the trunk; -1 with anyTrunk)
  int target = -1;           // incoming: the extension called; msgwait: the originator;
                             // transfer: the consulted party named (-1: none named)
  bool anyTrunk = false;     // incoming: the first free trunk
  std::string number;        // dial, forward, consult, blindtransfer: what is dialled;
                             // incoming: the outside caller
  bool on = false;           // dnd, msgwait
  uint8_t type = 0;          // forward: the forwarding type, 0 for off
  uint8_t code = 0;          // refuse, delay, accept: the command code
  CommandRule rule;          // refuse, delay
  std::vector<int> devices;  // outofservice, inservice: the devices
  std::string text;          // name: the new text; callerid, incoming: the caller's name
  uint32_t count = 0;        // cos: the class; flood: the records; sysstat: the status
  uint8_t groupKind = 0;     // groupchange, agent: the PBX group kind (1 QH, 2 QO, 3 QIH, 4 QIO)
  uint16_t groupNumber = 0;  // and the group's number
  bool records = false;      // accounting: structured records on
  bool smdr = false;         // accounting: SMDR lines on
};

// What an action came to: ok with an optional text (what state reports), or the reason.
struct Outcome {
  bool ok = true;
  std::string text;
};

class CallModel {
 public:
  using Sink = std::function<void(const Bytes&)>;

  // The devices of the model, all idle; device parameters are written for CTI version cti.
  CallModel(const Model& model, uint32_t cti);
  CallModel(const CallModel&) = delete;
  CallModel& operator=(const CallModel&) = delete;

  // Where events go. Called with the model locked, so events of concurrent transitions keep
  // their order; it must only queue them.
  void SetSink(Sink sink);

  // Parses an action line; false with a one-line reason in *error.
  bool Parse(const std::string& line, CallAction& action, std::string* error) const;
  // Carries out a parsed action and sends its events.
  Outcome Apply(const CallAction& action);
  // Parses and carries out an action line.
  Outcome Run(const std::string& line);

  // True when word is an action verb.
  static bool IsVerb(const std::string& word);

  // True for the call-control and feature commands the model carries out.
  static bool Handles(uint8_t code);
  // Carries out such a command: its reply, then the events of the transition it caused. With
  // a sink both go there (in order with every other transition) and the result is empty;
  // without one they are returned.
  std::vector<Bytes> Command(const Message& request);

  // What a device snapshot of this device parameter reports (idle for an unknown device).
  DeviceState Snapshot(const Bytes& device) const;

  // The rule for a command of this code; a once-refusal is used up by taking it.
  CommandRule TakeRule(uint8_t code);
  // Sends messages through the sink, in order with every transition (late answers).
  void Emit(const std::vector<Bytes>& messages);
  // The PBX's timed work: unanswered calls that a forwarding takes, delayed answers. Run by
  // the simulator on the process clock; a test advances it itself.
  Scheduler& Timers() { return timers_; }
  // How long a call rings before a forwarding on no answer takes it (process clock).
  static constexpr uint32_t kNoAnswerMs = 10000;

  // Number of devices: extensions, trunks, door phones, outgoing and incoming paging ports
  // in that order.
  int DeviceCount() const { return static_cast<int>(devices_.size()); }
  // The device at index (0 <= index < DeviceCount()).
  DeviceView View(int index) const;
  // The device of a written name, or -1.
  int Find(std::string_view name) const;
  // The device parameter of a device, as events carry it.
  const Bytes& DeviceParam(int index) const { return devices_[static_cast<size_t>(index)].param; }
  // The device a parameter names, or -1.
  int Locate(const Bytes& param) const;
  // The extension number of an extension, empty for other devices.
  const std::string& NumberOf(int index) const {
    return devices_[static_cast<size_t>(index)].number;
  }
  // The device data as they are now (names, classes of service, trunk texts, in-service
  // flags, group members): the model given, changed by the device actions since.
  Model Data() const;
  // True while the PBX has suspended its CTI service (suspend until resume).
  bool Suspended() const;
  // The system status the poll reports (2 normal, 3 messages lost).
  uint8_t SystemStatus() const;
  // Sets it without a report (the scenario's status step).
  void SetSystemStatus(uint8_t status);
  // Turns the accounting records and the SMDR lines sent after every call on or off (both
  // off unless set: the events of a call are then exactly those of its transitions).
  void SetAccounting(bool records, bool smdr);
  // Where the accounting records take their start date and time (the local clock unless
  // set).
  void SetWallClock(std::function<platform::LocalTime()> clock);

  // The access code that takes a trunk ("0" by default), empty when the PBX has none.
  const std::string& TrunkCode() const { return trunkCodes_.empty() ? empty_ : trunkCodes_[0]; }

 private:
  // One forwarding of an extension: its type (0 none) and where it goes.
  struct Forward {
    uint8_t type = 0;
    Bytes destination;   // as the feature commands and reports carry it
    std::string digits;  // the number it dials
  };

  // A call between two devices that the PBX will account for when it ends.
  struct Leg {
    int from = -1;  // the calling device
    int to = -1;    // the called one
    uint8_t kind = kAccountInternal;
    std::string dialled;
    platform::LocalTime start{};
    uint64_t startMs = 0;  // process clock
    uint64_t answerMs = 0;
    bool answered = false;
    bool transferred = false;
  };

  struct Device {
    DeviceKind kind = DeviceKind::Extension;
    std::string name;
    Bytes param;
    uint16_t id = 0;     // extension: device ID; trunk: number; others: index from 1
    std::string number;  // extension number
    bool inService = true;
    bool configured = true;  // in service as the model gave it
    bool shown = true;       // the host shows it as a line
    LineState state = LineState::Idle;
    int peer = -1;
    bool dnd = false;
    bool outgoing = false;       // trunk: seized by an outgoing call
    std::string outside;         // trunk: the outside party's number
    Forward forward[2];          // extension: for internal calls, for outside calls
    std::vector<Bytes> waiting;  // extension: originators of waiting messages
    int failedTo = -1;           // the extension that was busy when its call failed
    int completion = -1;         // the extension it asked to be called back for
    bool recalling = false;      // rings as the recall of that completion
    uint64_t ringSerial = 0;     // counts the calls that rang it (for the no-answer timer)
    // Multi-party calls. A consulting extension's state and peer are those of its consultation;
    // the party it holds meanwhile stays connected with it.
    int held = -1;             // consulting: the party of the call it holds meanwhile
    std::vector<int> parties;  // Conference: its parties, in the order they joined
    bool fiveParty = false;    // Conference: the five-party kind (formed from parked parties)
    std::vector<int> parked;   // parties waiting for its five-party conference (at most 4)
    std::string callerNumber;  // trunk: what the next incoming call reports as caller ID
    std::string callerName;
    int data = -1;                // index of its record in data_.extensions or data_.trunks
    bool item14 = false;          // extension: feature item 14 on
    uint64_t reminderSerial = 0;  // counts reminder settings (for the reminder timer)
    Bytes treatment;              // the last call treatment the host asked for
  };

  Device& At(int index) { return devices_[static_cast<size_t>(index)]; }
  const Device& At(int index) const { return devices_[static_cast<size_t>(index)]; }
  int ParseDevice(const std::string& word) const;
  void Report(const Change& change);
  void Flush(const std::vector<Bytes>& messages, std::vector<Bytes>* out);

  // The transitions; each returns an error reason or empty, and reports what it did.
  std::string OffHook(int x);
  std::string Dial(int x, const std::string& number);
  void Route(int x, const std::string& number);
  void Reach(int caller, int y, const std::string& dialled, const std::string& outside);
  bool Divert(int caller, int y, const Forward& forward, const std::string& dialled,
              const std::string& outside);
  void Ring(int caller, int y, const std::string& dialled, const std::string& outside);
  void Fail(int x, const Bytes& party, const std::string& digits, uint8_t cause, int to = -1);
  uint8_t Refusal(int y, int caller) const;
  int ExtensionByNumber(const std::string& number) const;
  int FreeTrunk(const std::string& number, std::string* outside) const;
  const Forward& ForwardOf(int y, int caller) const;
  void NoAnswer(int y, uint64_t serial);
  std::string Answer(int y);
  std::string HangUp(int x);
  std::string Incoming(int trunk, bool anyTrunk, const std::string& number, int extension,
                       const std::string& name);
  std::string SetBusy(int x, bool busy);
  std::string SetDnd(int x, bool on);
  std::string Hold(int x);
  std::string Retrieve(int x);
  std::string Consult(int x, const std::string& number);
  void EndActive(int x);
  std::string EndConsultation(int x);
  std::string Swap(int x);
  std::string Transfer(int x, int party);
  std::string BlindTransfer(int x, const std::string& digits, uint8_t* cause);
  std::string Conference(int x);
  std::string JoinConference(int x);
  std::string Leave(int x);
  void PartyLeaves(int leader, int x, bool hangUp);
  void LeaderLeaves(int x, bool hangUp);
  void ReleaseParked(int x);
  int LeaderOf(int x) const;
  std::string MultiParty(int x) const;
  uint8_t MultiPartyCommand(const Message& m, int x, std::string* error);
  std::string Pickup(int z, int y);
  std::string TrunkPickup(int z, int holder, int trunk);
  uint8_t Redirect(int x, const std::string& digits);
  uint8_t SetForwarding(int x, const Message& m);
  uint8_t ForwardingFrom(int x, const Param* type, const Param* destination, Forward& out) const;
  void ReportForwarding(int x);
  std::string ClearForwarding(int x, uint8_t item);
  void SetMessageWaiting(int x, bool on, const Bytes& originator);
  Bytes Originator(int index) const;
  uint8_t Completion(int x, uint8_t item);
  void Completions();
  std::vector<Bytes> FeatureQuery(const Message& m, int x) const;
  std::string StateText(int x) const;
  // The device, system and agent actions and the accounting (device_state.cpp).
  bool ParseDeviceAction(const std::vector<std::string>& w, CallAction& action,
                         std::string* error) const;
  std::string ApplyDeviceAction(const CallAction& action);
  std::string SetInService(int x, bool on);
  std::string ChangeData(const CallAction& action);
  std::string AgentLog(int x, uint8_t kind, uint16_t number, bool on);
  Group* FindGroup(uint8_t kind, uint16_t number);
  std::string GroupPickup(int z);
  uint8_t GroupCommand(const Message& m, int x);
  void CallerIdentification(int trunk, int y);
  void Account(const Change& change);
  void OpenLeg(int from, int to, uint8_t kind, const std::string& dialled, bool answered);
  void AnswerLeg(int x, int y);
  Leg* FindLeg(int x, int y);
  void MoveLeg(int x, int y, int gone, int replacement, bool transferred);
  void CloseLeg(size_t index);
  void CloseLegs(int x);
  void Flood(uint32_t count);
  // The PBX-wide commands and the programmed extension features (features.cpp).
  static bool IsSystemCommand(uint8_t code);
  // The PBX's clock: the wall clock moved by the host's clock setting (called locked).
  platform::LocalTime PbxNow() const;
  std::vector<Bytes> SystemCommand(const Message& m);
  uint8_t ProgramFeature(int x, bool set, uint8_t item, const Param* value);
  std::vector<Param> FeatureValue(int x, uint8_t item) const;
  uint8_t Treatment(int x, const Param* value);
  std::string KeyDigits(int x, const std::string& digits);
  std::string FireReminder(int x);
  void ScheduleReminder(int x);
  void ReminderDue(int x, uint64_t serial);
  void ScheduleReminders();
  std::string SystemStateText() const;

  std::vector<Device> devices_;
  bool splitForwarding_ = false;  // internal and outside calls are forwarded apart
  bool vn9000_ = false;
  uint32_t cti_ = 0;
  std::map<uint8_t, CommandRule> rules_;
  Scheduler timers_;
  std::vector<std::string> trunkCodes_;
  std::string doorCode_, pagingOutCode_, pagingInCode_;
  std::string empty_;
  Model data_;
  bool suspended_ = false;
  uint8_t systemStatus_ = kStatusNormal;
  bool accountingRecords_ = false;
  bool smdrLines_ = false;
  uint32_t callSerial_ = 0;
  std::vector<Leg> legs_;
  std::function<platform::LocalTime()> wallClock_;
  int64_t clockOffsetSeconds_ = 0;      // the PBX clock minus the wall clock
  bool outputsStarted_ = false;         // OutputStart until OutputStop
  bool programMode_ = false;            // ProgramModeStart until ProgramModeEnd
  std::array<uint8_t, 16> settings_{};  // SettingWrite/SettingRead, index 1 first

  mutable std::mutex mutex_;  // guards the states, the sink and pending_
  Sink sink_;
  std::vector<Bytes> pending_;  // events of the transition under way
};

}  // namespace qrvn::pbxsim

// The call model's device, system and agent actions (service state, CTI suspension, device
// data, group membership, caller ID, pickups from a telephone) and the accounting of every
// call it carries: a ledger of the calls between two devices, kept from the transitions the
// model reports, so that every way a call can end is accounted for in one place.
#include <algorithm>
#include <cstdio>

#include "pbxsim/action_words.h"
#include "pbxsim/call_model.h"

namespace qrvn::pbxsim {

namespace {

using words::AllDigits;
using words::Echo;
using words::IsDialString;
using words::Lower;

// Longest name or trunk text the PBX keeps.
constexpr size_t kMaxText = 32;
// Most records one flood sends.
constexpr uint32_t kMaxFlood = 100000;

// The PBX group kind of a queue name: 1 QH, 2 QO, 3 QIH, 4 QIO; 0 for none.
uint8_t GroupKindOf(const std::string& word) {
  std::string q = Lower(word);
  // Case is ignored: "QIH" and "qih" both give 3, and "q1" gives 0.
  return q == "qh" ? 1 : q == "qo" ? 2 : q == "qih" ? 3 : q == "qio" ? 4 : 0;
}

}  // namespace

Model CallModel::Data() const {
  // A copy is returned under the lock, so the caller can read it while other threads change the
  // model.
  std::lock_guard lock(mutex_);
  return data_;
}

bool CallModel::Suspended() const {
  std::lock_guard lock(mutex_);
  return suspended_;
}

uint8_t CallModel::SystemStatus() const {
  std::lock_guard lock(mutex_);
  return systemStatus_;
}

void CallModel::SetSystemStatus(uint8_t status) {
  std::lock_guard lock(mutex_);
  systemStatus_ = status;
}

// Both flags change together under the lock; CloseLeg reads them to emit a record, an SMDR line,
// both or neither.
void CallModel::SetAccounting(bool records, bool smdr) {
  std::lock_guard lock(mutex_);
  accountingRecords_ = records;
  smdrLines_ = smdr;
}

void CallModel::SetWallClock(std::function<platform::LocalTime()> clock) {
  std::lock_guard lock(mutex_);
  wallClock_ = std::move(clock);
}

// Reads the words w, verb first (w must not be empty), into action, filling only the fields that
// verb uses; false with a reason in *error. A verb matching none of the earlier ones is read as
// callerid at the end. On failure action may already be partly filled.
bool CallModel::ParseDeviceAction(const std::vector<std::string>& w, CallAction& action,
                                  std::string* error) const {
  // Returns false, so that every check can end with return fail(...).
  auto fail = [error](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  auto device = [&](size_t at, int& out) {
    // Find gives a negative index for a name that is no device.
    out = Find(w[at]);
    if (out < 0) return fail("no device \"" + Echo(w[at]) + "\"");
    return true;
  };
  auto extension = [&](size_t at, int& out) {
    if (!device(at, out)) return false;
    if (At(out).kind != DeviceKind::Extension) return fail(Echo(w[at]) + " is not an extension");
    return true;
  };
  // A group: its dial number ("610"), or a queue name and the group number ("qh 1").
  auto group = [&](size_t at) {
    // Two words from at: a queue name and a number, for example "qh 1" gives groupKind 1 and
    // groupNumber 1; AllDigits runs before stoul and the 0xFFFF bound keeps the number within
    // uint16_t.
    if (w.size() == at + 2) {
      action.groupKind = GroupKindOf(w[at]);
      if (action.groupKind == 0 || !AllDigits(w[at + 1]) || std::stoul(w[at + 1]) > 0xFFFF) {
        return fail("a group is its number, or QO, QH, QIO or QIH and a number");
      }
      action.groupNumber = static_cast<uint16_t>(std::stoul(w[at + 1]));
      return true;
    }
    if (w.size() != at + 1)
      return fail("a group is its number, or QO, QH, QIO or QIH and a number");
    for (const Group& g : data_.groups) {
      // Groups without a dial number, or whose type has no queue subkind, cannot be chosen by
      // number; the first group that matches wins.
      if (!g.dial.empty() && g.dial == w[at] && QueueSubkindOf(g.type) != 0) {
        action.groupKind = QueueSubkindOf(g.type);
        action.groupNumber = g.number;
        return true;
      }
    }
    return fail("no group has the number " + Echo(w[at]));
  };
  // Verbs are matched without regard to case.
  const std::string verb = Lower(w[0]);
  if (verb == "pickup") {
    if (w.size() != 2 && w.size() != 3) return fail("usage: pickup EXTENSION [DEVICE]");
    action.verb = CallAction::Verb::Pickup;
    // Without a second word the target is left as it was; ApplyDeviceAction takes a negative
    // target as a group pickup.
    return extension(1, action.device) && (w.size() == 2 || device(2, action.target));
  }
  if (verb == "outofservice" || verb == "inservice") {
    if (w.size() < 2) return fail("usage: " + verb + " DEVICE...");
    action.verb =
        verb == "inservice" ? CallAction::Verb::InService : CallAction::Verb::OutOfService;
    // Every word must name a device; the first unknown one ends the parse, and a device named
    // twice is listed twice.
    for (size_t i = 1; i < w.size(); ++i) {
      int d = -1;
      if (!device(i, d)) return false;
      action.devices.push_back(d);
    }
    return true;
  }
  if (verb == "suspend" || verb == "resume") {
    if (w.size() != 1) return fail("usage: " + verb);
    action.verb = verb == "suspend" ? CallAction::Verb::Suspend : CallAction::Verb::Resume;
    return true;
  }
  if (verb == "programmode") {
    if (w.size() != 2 || Lower(w[1]) != "end") return fail("usage: programmode end");
    action.verb = CallAction::Verb::ProgramModeEnd;
    return true;
  }
  if (verb == "sysstat") {
    std::string s = w.size() == 2 ? Lower(w[1]) : "";
    if (s != "normal" && s != "messagelost") return fail("usage: sysstat normal|messagelost");
    action.verb = CallAction::Verb::SysStat;
    // count carries the status byte that ApplyDeviceAction narrows and reports.
    action.count = s == "normal" ? kStatusNormal : kStatusMessagesLost;
    return true;
  }
  if (verb == "name") {
    // Exactly three words, so a name with blanks must arrive as one word.
    if (w.size() != 3) return fail("usage: name EXTENSION|trunkN TEXT (quoted when it has blanks)");
    action.verb = CallAction::Verb::Name;
    if (!device(1, action.device)) return false;
    DeviceKind kind = At(action.device).kind;
    if (kind != DeviceKind::Extension && kind != DeviceKind::Trunk) {
      return fail(Echo(w[1]) + " is neither an extension nor a trunk");
    }
    if (w[2].size() > kMaxText) return fail("a name is at most 32 characters");
    action.text = w[2];
    return true;
  }
  if (verb == "cos") {
    // AllDigits runs before stoul, and the bound of 255 lets ChangeData narrow the class to one
    // byte.
    if (w.size() != 3 || !AllDigits(w[2]) || std::stoul(w[2]) > 255) {
      return fail("usage: cos EXTENSION CLASS (0 to 255)");
    }
    action.verb = CallAction::Verb::Cos;
    action.count = static_cast<uint32_t>(std::stoul(w[2]));
    return extension(1, action.device);
  }
  if (verb == "keys") {
    if (w.size() != 3 || !IsDialString(w[2]) || w[2].size() > 127) {
      return fail("usage: keys EXTENSION DIGITS (0-9, * and #, at most 127)");
    }
    action.verb = CallAction::Verb::Keys;
    action.number = w[2];
    return extension(1, action.device);
  }
  if (verb == "reminder") {
    // The extension is the third word, after "fire".
    if (w.size() != 3 || Lower(w[1]) != "fire") return fail("usage: reminder fire EXTENSION");
    action.verb = CallAction::Verb::ReminderFire;
    return extension(2, action.device);
  }
  if (verb == "groupchange") {
    // With exactly three words, group(1) always takes the queue-name form, so a bare dial number
    // is refused here: "groupchange 610" fails.
    if (w.size() != 3) return fail("usage: groupchange QO|QH|QIO|QIH NUMBER");
    action.verb = CallAction::Verb::GroupChange;
    return group(1);
  }
  if (verb == "agent") {
    std::string how = w.size() >= 2 ? Lower(w[1]) : "";
    // Four words take a group's dial number ("agent login 201 610"), five a queue name and number
    // ("agent login 201 qh 1"); other counts fail in group.
    if ((how != "login" && how != "logout") || w.size() < 4) {
      return fail("usage: agent login|logout EXTENSION GROUP");
    }
    action.verb = CallAction::Verb::Agent;
    action.on = how == "login";
    return extension(2, action.device) && group(3);
  }
  if (verb == "accounting") {
    std::string how = w.size() >= 2 ? Lower(w[1]) : "";
    if (how == "flood") {
      // The count must be 1 to kMaxFlood; 0 is refused.
      if (w.size() != 3 || !AllDigits(w[2]) || std::stoul(w[2]) == 0 ||
          std::stoul(w[2]) > kMaxFlood) {
        return fail("usage: accounting flood COUNT (1 to 100000)");
      }
      action.verb = CallAction::Verb::Flood;
      action.count = static_cast<uint32_t>(std::stoul(w[2]));
      return true;
    }
    if (w.size() != 2 || (how != "on" && how != "off" && how != "records" && how != "smdr")) {
      return fail("usage: accounting on|off|records|smdr, or accounting flood COUNT");
    }
    action.verb = CallAction::Verb::Accounting;
    // on sets both flags, records and smdr one each, off neither.
    action.records = how == "on" || how == "records";
    action.smdr = how == "on" || how == "smdr";
    return true;
  }
  // callerid TRUNK NUMBER [NAME], the trunk written "trunk2", "trunk 2" or "2".
  std::vector<std::string> c = w;
  // "callerid trunk 2 NUMBER" becomes "callerid trunk2 NUMBER", so the later word count is that of
  // the joined form.
  if (c.size() >= 3 && Lower(c[1]) == "trunk" && AllDigits(c[2])) {
    c[1] += c[2];
    c.erase(c.begin() + 2);
  }
  if (c.size() != 3 && c.size() != 4) return fail("usage: callerid trunkN NUMBER [NAME]");
  action.verb = CallAction::Verb::CallerId;
  std::string trunk = Lower(c[1]);
  // A bare number goes through stoul, so "02" and "2" both find "trunk2".
  action.device =
      AllDigits(trunk) ? Find("trunk" + std::to_string(std::stoul(trunk))) : Find(trunk);
  if (action.device < 0 || At(action.device).kind != DeviceKind::Trunk) {
    return fail("no trunk \"" + Echo(c[1]) + "\"");
  }
  if (!IsDialString(c[2])) {
    return fail("\"" + Echo(c[2]) + "\" is not a caller's number (1 to 32 of 0-9, * and #)");
  }
  action.number = c[2];
  if (c.size() == 4) {
    if (c[3].size() > kMaxText) return fail("a caller's name is at most 32 characters");
    action.text = c[3];
  }
  return true;
}

// Carries out an action from ParseDeviceAction; an empty string means done, any other text is the
// reason it was not.
std::string CallModel::ApplyDeviceAction(const CallAction& a) {
  switch (a.verb) {
    case CallAction::Verb::Pickup: {
      if (a.target < 0) return GroupPickup(a.device);
      const Device& t = At(a.target);
      if (t.kind != DeviceKind::Trunk) return Pickup(a.device, a.target);
      // A trunk's call is picked up from the extension that holds it.
      int holder = t.peer >= 0 && At(t.peer).state == LineState::Held ? t.peer : -1;
      if (holder < 0) return t.name + " is held by nobody (it is " + StateText(a.target) + ")";
      return TrunkPickup(a.device, holder, a.target);
    }
    case CallAction::Verb::OutOfService:
    case CallAction::Verb::InService:
      // Each device is set and reported on its own, in the order given.
      for (int d : a.devices) SetInService(d, a.verb == CallAction::Verb::InService);
      return {};
    case CallAction::Verb::Suspend:
      // A second suspension is reported again; the host keeps the lines it marked the first time.
      suspended_ = true;
      Report({Transition::Suspended, {}, {}, {}, 0, false, false, {}, {}});
      return {};
    case CallAction::Verb::Resume:
      suspended_ = false;
      Report({Transition::Resumed, {}, {}, {}, 0, false, false, {}, {}});
      return {};
    case CallAction::Verb::ProgramModeEnd:
      Report({Transition::ProgramModeEnded, {}, {}, {}, 0, false, false, {}, {}});
      return {};
    case CallAction::Verb::SysStat:
      // ParseDeviceAction only puts kStatusNormal or kStatusMessagesLost in count, so narrowing
      // loses nothing.
      systemStatus_ = static_cast<uint8_t>(a.count);
      Report({Transition::SystemStatus, {}, {}, {}, systemStatus_, false, false, {}, {}});
      return {};
    case CallAction::Verb::Name:
    case CallAction::Verb::Cos:
      return ChangeData(a);
    case CallAction::Verb::GroupChange:
      // Only a report goes out; the group's data is left unchanged.
      Report({Transition::DeviceChanged,
              GroupDevice(a.groupKind, a.groupNumber),
              {},
              {},
              kChangeGroup,
              false,
              false,
              {},
              {}});
      return {};
    case CallAction::Verb::Agent:
      return AgentLog(a.device, a.groupKind, a.groupNumber, a.on);
    case CallAction::Verb::Accounting:
      // The same effect as SetAccounting, but without taking mutex_.
      accountingRecords_ = a.records;
      smdrLines_ = a.smdr;
      return {};
    case CallAction::Verb::Flood:
      Flood(a.count);
      return {};
    case CallAction::Verb::Keys:
      return KeyDigits(a.device, a.number);
    case CallAction::Verb::ReminderFire:
      return FireReminder(a.device);
    case CallAction::Verb::CallerId:
      // The caller ID waits on the trunk until CallerIdentification reports and clears it.
      At(a.device).callerNumber = a.number;
      At(a.device).callerName = a.text;
      return {};
    default:
      return "not a device action";
  }
}

// Extensions also update their entry in data_, so Data() shows the change; the report is sent even
// when the state was already the same.
std::string CallModel::SetInService(int x, bool on) {
  // Calls in progress go on; a device out of service takes and places no new ones.
  Device& d = At(x);
  d.inService = on;
  if (d.kind == DeviceKind::Extension && d.data >= 0) {
    data_.extensions[static_cast<size_t>(d.data)].inService = on;
  }
  Report({on ? Transition::InService : Transition::OutOfService,
          d.param,
          {},
          {},
          0,
          false,
          false,
          {},
          {}});
  return {};
}

// ParseDeviceAction admits cos only for extensions, so the trunk branch is reached by name alone
// and sets the trunk's text; d.data is used as an index unchecked.
std::string CallModel::ChangeData(const CallAction& a) {
  Device& d = At(a.device);
  uint8_t kind = kChangeExtension;
  if (d.kind == DeviceKind::Trunk) {
    data_.trunks[static_cast<size_t>(d.data)].text = a.text;
    kind = kChangeTrunk;
  } else if (a.verb == CallAction::Verb::Name) {
    data_.extensions[static_cast<size_t>(d.data)].name = a.text;
  } else {
    data_.extensions[static_cast<size_t>(d.data)].classOfService = static_cast<uint8_t>(a.count);
  }
  Report({Transition::DeviceChanged, d.param, {}, {}, kind, false, d.inService, {}, {}});
  return {};
}

// The first group whose queue subkind and number both match, or nullptr.
Group* CallModel::FindGroup(uint8_t kind, uint16_t number) {
  for (Group& g : data_.groups) {
    if (QueueSubkindOf(g.type) == kind && g.number == number) return &g;
  }
  return nullptr;
}

// Membership is kept by extension number. A missing group, or logging off a group the extension is
// not in, returns a reason and reports nothing.
std::string CallModel::AgentLog(int x, uint8_t kind, uint16_t number, bool on) {
  Group* g = FindGroup(kind, number);
  Device& d = At(x);
  if (g == nullptr) {
    return "no group of kind " + std::to_string(kind) + " number " + std::to_string(number);
  }
  auto it = std::find(g->members.begin(), g->members.end(), d.number);
  if (on) {
    // Logging on to a group it is in already changes nothing, but the PBX reports it again.
    if (it == g->members.end()) g->members.push_back(d.number);
  } else {
    if (it == g->members.end()) return d.name + " is not logged on to that group";
    g->members.erase(it);
  }
  Report({on ? Transition::AgentLoggedOn : Transition::AgentLoggedOff,
          d.param,
          GroupDevice(kind, number),
          {},
          0,
          false,
          false,
          {},
          {}});
  return {};
}

uint8_t CallModel::GroupCommand(const Message& m, int x) {
  // [2: 0 log in / 1 log out] [3: the group parameter].
  const Param* how = m.Find(2);
  const Param* group = m.Find(3);
  // Parameter 2 must be one byte, 0 or 1, and parameter 3 eight bytes with the first byte checked;
  // anything else, or a device that is no extension, is a bad device.
  if (At(x).kind != DeviceKind::Extension || how == nullptr || how->value.size() != 1 ||
      how->value[0] > 1 || group == nullptr || group->value.size() != 8 || group->value[0] != 33) {
    return kCommandCauseBadDevice;
  }
  uint8_t kind = group->value[3];
  auto number = static_cast<uint16_t>(GetU16(&group->value[4]));
  if (FindGroup(kind, number) == nullptr) return kCommandCauseBadDevice;
  // A byte of 0 logs on; a reason from AgentLog becomes the wrong-state cause, an empty one 0.
  return AgentLog(x, kind, number, how->value[0] == 0).empty() ? 0 : kCommandCauseWrongState;
}

// Groups and their members are scanned in order; the first member other than z that rings without
// a recall is picked up, and only groups that z itself belongs to count.
std::string CallModel::GroupPickup(int z) {
  // Any call ringing at another member of a group that the picking extension belongs to.
  const std::string& own = At(z).number;
  for (const Group& g : data_.groups) {
    if (std::find(g.members.begin(), g.members.end(), own) == g.members.end()) continue;
    for (const std::string& member : g.members) {
      int y = ExtensionByNumber(member);
      if (y >= 0 && y != z && At(y).state == LineState::Ringing && !At(y).recalling) {
        return Pickup(z, y);
      }
    }
  }
  return "no call rings in a group of " + At(z).name;
}

void CallModel::CallerIdentification(int trunk, int y) {
  Device& t = At(trunk);
  // Nothing is reported when the trunk has no caller ID.
  if (t.callerNumber.empty() && t.callerName.empty()) return;
  Change c{
      Transition::CallerIdentified, t.param, At(y).param, t.callerNumber, 0, false, false, {}, {}};
  c.text = t.callerName;
  Report(c);
  // Cleared after one report, so a later call on the trunk does not carry it.
  t.callerNumber.clear();
  t.callerName.clear();
}

// The accounting ledger.

CallModel::Leg* CallModel::FindLeg(int x, int y) {
  // Direction is ignored: a leg from x to y also matches y to x.
  for (Leg& l : legs_) {
    if ((l.from == x && l.to == y) || (l.from == y && l.to == x)) return &l;
  }
  return nullptr;
}

void CallModel::OpenLeg(int from, int to, uint8_t kind, const std::string& dialled, bool answered) {
  // A transition that lacks one of the parties opens no leg.
  if (from < 0 || to < 0) return;
  // A call between the same two devices that was never seen to end ends now.
  if (Leg* old = FindLeg(from, to)) CloseLeg(static_cast<size_t>(old - legs_.data()));
  Leg l;
  l.from = from;
  l.to = to;
  l.kind = kind;
  l.dialled = dialled;
  l.start = PbxNow();  // the PBX accounts by its own clock, which ClockSet moves
  // Durations are measured on the real clock, while start gives the record its PBX time.
  l.startMs = platform::CurrentClock().NowMs();
  legs_.push_back(std::move(l));
  if (answered) AnswerLeg(from, to);
}

void CallModel::AnswerLeg(int x, int y) {
  Leg* l = FindLeg(x, y);
  // Only the first answer counts, so the talk time starts there.
  if (l == nullptr || l->answered) return;
  l->answered = true;
  l->answerMs = platform::CurrentClock().NowMs();
}

void CallModel::MoveLeg(int x, int y, int gone, int replacement, bool transferred) {
  // The call between x and y goes on with replacement in the place of gone (a diversion, a
  // pickup, a transfer).
  Leg* l = FindLeg(x, y);
  // A replacement of -1 leaves the leg as it was.
  if (l == nullptr || replacement < 0) return;
  if (l->from == gone) l->from = replacement;
  if (l->to == gone) l->to = replacement;
  l->transferred = l->transferred || transferred;
}

void CallModel::CloseLeg(size_t index) {
  // A copy is taken because the erase invalidates the element; the leg is removed even when
  // accounting is off.
  Leg l = legs_[index];
  legs_.erase(legs_.begin() + static_cast<std::ptrdiff_t>(index));
  if (!accountingRecords_ && !smdrLines_) return;
  uint64_t now = platform::CurrentClock().NowMs();
  AccountingRecord r;
  r.kind = l.kind;
  switch (l.kind) {
    case kAccountOutgoing:
      r.type = kTypeOutgoing;
      break;
    case kAccountIncoming:
      r.type = l.transferred ? kTypeIncomingTransferred
               : l.answered  ? kTypeIncomingAnswered
                             : kTypeIncomingUnanswered;
      break;
    default:
      r.type = l.answered ? kTypeInternalAnswered : kTypeInternalUnanswered;
      break;
  }
  r.first = At(l.from).param;
  r.second = At(l.to).param;
  r.firstName = At(l.from).name;
  r.secondName = At(l.to).name;
  r.start = l.start;
  // Ringing runs to the answer or, unanswered, to now; started at 1000 ms and answered at 6500 ms
  // gives 5 s, the division truncating.
  uint64_t answered = l.answered ? l.answerMs : now;
  r.ringSeconds = static_cast<uint32_t>((answered - l.startMs) / 1000);
  r.talkSeconds = l.answered ? static_cast<uint32_t>((now - l.answerMs) / 1000) : 0;
  r.dialled = l.dialled;
  r.text = CallTypeText(r.type);
  // The serial rises only when something is emitted, since the early return comes before it.
  r.serial = ++callSerial_;
  if (accountingRecords_) pending_.push_back(AccountingEvent(r));
  // With both flags on, the record is queued before the SMDR line.
  if (smdrLines_) pending_.push_back(SmdrEvent(SmdrLine(r)));
}

void CallModel::CloseLegs(int x) {
  // Walked backwards so that each erase shifts only entries already visited.
  for (size_t i = legs_.size(); i-- > 0;) {
    if (legs_[i].from == x || legs_[i].to == x) CloseLeg(i);
  }
}

void CallModel::Account(const Change& c) {
  // Parties are turned into device indices; an empty one becomes -1, which OpenLeg and MoveLeg
  // ignore.
  int a = c.a.empty() ? -1 : Locate(c.a);
  int b = c.b.empty() ? -1 : Locate(c.b);
  int z = c.c.empty() ? -1 : Locate(c.c);
  auto kindTo = [this](int to) {
    // A call to a trunk is accounted outgoing, any other internal.
    return to >= 0 && At(to).kind == DeviceKind::Trunk ? kAccountOutgoing : kAccountInternal;
  };
  switch (c.transition) {
    case Transition::CallRings:
    case Transition::CallSeizesTrunk:
      OpenLeg(a, b, kindTo(b), c.digits, false);
      break;
    case Transition::CallToDoorPhone:
    case Transition::CallToPaging:
      OpenLeg(a, b, kAccountInternal, c.digits, true);
      break;
    case Transition::IncomingRings:
      OpenLeg(a, b, kAccountIncoming, c.digits, false);
      break;
    case Transition::ForwardedRings:
      OpenLeg(a, z, kindTo(z), c.digits, false);
      break;
    case Transition::IncomingForwarded:
      OpenLeg(a, z, kAccountIncoming, c.digits, false);
      break;
    case Transition::Diverts:
      // The leg between b and a goes on with z in a's place.
      MoveLeg(b, a, a, z, false);
      break;
    case Transition::PickedUp:
      MoveLeg(b, a, a, z, false);
      // After the move the leg is between b and z, and the pickup answers it.
      AnswerLeg(b, z);
      break;
    case Transition::TrunkPickedUp:
      MoveLeg(a, b, a, z, true);
      break;
    case Transition::Recall:
      // The PBX places the completed call from the extension that was busy.
      OpenLeg(b, a, kAccountInternal, NumberOf(a), false);
      break;
    case Transition::Answered:
    case Transition::OutsideAnswers:
      AnswerLeg(a, b);
      break;
    case Transition::CallerAbandons:
    case Transition::PartyHangsUp:
    case Transition::HolderHangsUp:
    case Transition::Disconnected:
    case Transition::PartyDropped:
      // CloseLeg takes an index, found from the leg's place in legs_.
      if (Leg* l = FindLeg(a, b)) CloseLeg(static_cast<size_t>(l - legs_.data()));
      break;
    case Transition::OnHook:
    case Transition::ConferenceEnds:
      CloseLegs(a);
      break;
    case Transition::Transferred:
      // The consultation ends; the first call goes on between its other party and the one
      // consulted.
      if (Leg* l = FindLeg(a, z)) CloseLeg(static_cast<size_t>(l - legs_.data()));
      MoveLeg(a, b, a, z, true);
      break;
    case Transition::BlindTransferred:
      MoveLeg(a, b, a, z, true);
      break;
    case Transition::ConferenceFallsBack: {
      // The leader's two parties talk on: one leg ends, the other joins them.
      std::vector<int> parties;
      for (const Leg& l : legs_) {
        if (l.from == a || l.to == a) parties.push_back(l.from == a ? l.to : l.from);
      }
      // Only with exactly two parties: legs A-B and A-C give parties B and C; A-C closes and A-B
      // becomes C-B, marked transferred.
      if (parties.size() == 2) {
        if (Leg* l = FindLeg(a, parties[1])) CloseLeg(static_cast<size_t>(l - legs_.data()));
        MoveLeg(a, parties[0], a, parties[1], true);
      }
      break;
    }
    default:
      break;
  }
}

void CallModel::Flood(uint32_t count) {
  // Internal records between the first two extensions: the host stores them without pacing,
  // so every record is written as fast as the link brings it.
  int first = -1;
  int second = -1;
  // The scan stops once a second extension is found.
  for (int i = 0; i < DeviceCount() && second < 0; ++i) {
    if (At(i).kind != DeviceKind::Extension) continue;
    if (first < 0) {
      first = i;
    } else {
      second = i;
    }
  }
  if (first < 0) return;
  // With a single extension both sides of the record are that extension.
  if (second < 0) second = first;
  AccountingRecord r;
  r.first = At(first).param;
  r.second = At(second).param;
  // Every record of one flood shares this start time and dialled number.
  r.start = PbxNow();
  r.dialled = NumberOf(second);
  for (uint32_t i = 1; i <= count; ++i) {
    char text[16];
    // Texts run FLOOD000001, FLOOD000002 and on; with at most 100000 the text fits the 16 bytes.
    std::snprintf(text, sizeof text, "FLOOD%06u", i);
    r.text = text;
    r.serial = ++callSerial_;
    // Only records are queued, no SMDR lines, and whatever the accounting flags say.
    pending_.push_back(AccountingEvent(r));
  }
}

}  // namespace qrvn::pbxsim

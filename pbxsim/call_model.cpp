#include "pbxsim/call_model.h"

#include <cctype>
#include <sstream>

namespace qrvn::pbxsim {

namespace {

constexpr size_t kMaxDialled = 32;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> Split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

bool IsDialString(const std::string& s) {
  if (s.empty() || s.size() > kMaxDialled) return false;
  for (char c : s) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0 && c != '*' && c != '#') return false;
  }
  return true;
}

bool AllDigits(const std::string& s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

// The access code of a system parameter, empty when the model has none.
std::string CodeOf(const Model& model, uint16_t parameter) {
  auto it = model.systemParameters.find(parameter);
  return it == model.systemParameters.end() ? std::string() : it->second;
}

constexpr const char* kVerbs = "offhook, dial, answer, hangup, incoming, busy, idle, dnd, state";

}  // namespace

std::string_view StateName(LineState state) {
  switch (state) {
    case LineState::Idle:
      return "idle";
    case LineState::DialTone:
      return "dial-tone";
    case LineState::Ringback:
      return "ringback";
    case LineState::Ringing:
      return "ringing";
    case LineState::Connected:
      return "connected";
    case LineState::Failed:
      return "failed";
    case LineState::Cleared:
      return "cleared";
    case LineState::Busy:
      return "busy";
  }
  return "?";
}

CallModel::CallModel(const Model& model, uint32_t cti) {
  for (const Extension& e : model.extensions) {
    if (e.number.empty()) continue;
    Device d;
    d.kind = DeviceKind::Extension;
    d.name = e.number;
    d.param = ExtensionDevice(e, cti);
    d.id = e.device;
    d.number = e.number;
    d.inService = e.inService;
    d.shown = e.type != 4 && e.type != 5;
    devices_.push_back(std::move(d));
  }
  for (const Trunk& t : model.trunks) {
    Device d;
    d.kind = DeviceKind::Trunk;
    d.name = "trunk" + std::to_string(t.number);
    d.param = TrunkDevice(t, cti);
    d.id = t.number;
    devices_.push_back(std::move(d));
  }
  auto numbered = [this](DeviceKind kind, const char* prefix, uint8_t count,
                         Bytes (*param)(uint8_t)) {
    for (uint8_t n = 1; n <= count && n != 0; ++n) {
      Device d;
      d.kind = kind;
      d.name = prefix + std::to_string(n);
      d.param = param(n);
      d.id = n;
      devices_.push_back(std::move(d));
    }
  };
  numbered(DeviceKind::DoorPhone, "door", model.doorPhones, DoorPhoneDevice);
  numbered(DeviceKind::PagingOut, "page-out", model.pagingOut, PagingOutDevice);
  numbered(DeviceKind::PagingIn, "page-in", model.pagingIn, PagingInDevice);
  // Parameters 18 and 19 are the local and the trunk-group access code, 23 the door phone,
  // 24 and 26 the outgoing and incoming paging codes.
  for (uint16_t p : {uint16_t{18}, uint16_t{19}}) {
    std::string code = CodeOf(model, p);
    if (!code.empty()) trunkCodes_.push_back(code);
  }
  doorCode_ = CodeOf(model, 23);
  pagingOutCode_ = CodeOf(model, 24);
  pagingInCode_ = CodeOf(model, 26);
}

void CallModel::SetSink(Sink sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

int CallModel::Find(std::string_view name) const {
  std::string lower = Lower(std::string(name));
  for (size_t i = 0; i < devices_.size(); ++i) {
    if (devices_[i].name == lower) return static_cast<int>(i);
  }
  return -1;
}

int CallModel::Locate(const Bytes& p) const {
  if (p.empty()) return -1;
  auto find = [this](DeviceKind kind, uint32_t id) {
    for (size_t i = 0; i < devices_.size(); ++i) {
      if (devices_[i].kind == kind && devices_[i].id == id) return static_cast<int>(i);
    }
    return -1;
  };
  switch (p[0]) {
    case 1: {
      // By device ID when one is given (the host writes it at bytes 3-4), else by number.
      uint32_t id = p.size() >= 3 ? GetU16(&p[1]) : 0;
      if (id == 0 && p.size() >= 5) id = GetU16(&p[3]);
      if (id != 0) return find(DeviceKind::Extension, id);
      if (p.size() <= 5) return -1;
      std::string number;
      for (size_t i = 5; i < p.size() && p[i] != 0; ++i) number += static_cast<char>(p[i]);
      for (size_t i = 0; i < devices_.size(); ++i) {
        if (devices_[i].kind == DeviceKind::Extension && devices_[i].number == number) {
          return static_cast<int>(i);
        }
      }
      return -1;
    }
    case 2:
      return p.size() >= 5 ? find(DeviceKind::Trunk, GetU16(&p[3])) : -1;
    case 10:
      return p.size() >= 2 ? find(DeviceKind::DoorPhone, p[1]) : -1;
    case 12:
      if (p.size() < 4) return -1;
      if (p[1] == 2) return find(DeviceKind::PagingOut, p[3]);
      if (p[1] == 3) return find(DeviceKind::PagingIn, p[3]);
      return -1;
    default:
      return -1;
  }
}

DeviceView CallModel::View(int index) const {
  std::lock_guard lock(mutex_);
  const Device& d = At(index);
  DeviceView v;
  v.kind = d.kind;
  v.name = d.name;
  v.state = d.state;
  v.peer = d.peer;
  v.dnd = d.dnd;
  v.usable = d.inService && d.shown;
  v.outgoing = d.outgoing;
  return v;
}

DeviceState CallModel::Snapshot(const Bytes& param) const {
  int x = Locate(param);
  if (x < 0) return {};
  std::lock_guard lock(mutex_);
  const Device& d = At(x);
  DeviceState s;
  bool trunkOut = d.kind == DeviceKind::Trunk && d.outgoing;
  switch (d.state) {
    case LineState::Idle:
      s.mode = kModeIdle;
      break;
    case LineState::DialTone:
    case LineState::Failed:
    case LineState::Cleared:
    case LineState::Busy:
      s.mode = kModeOffHook;
      break;
    case LineState::Ringback:
      s.mode = kModeCalling;
      break;
    case LineState::Ringing:
      s.mode = trunkOut ? kModeTrunkOut : kModeAlerted;
      break;
    case LineState::Connected:
      s.mode = trunkOut ? kModeTrunkOut : kModeConnected;
      break;
  }
  if (s.mode >= kModeCalling && d.peer >= 0) s.other = At(d.peer).param;
  return s;
}

int CallModel::ParseDevice(const std::string& word) const {
  return Find(word);
}

bool CallModel::Parse(const std::string& line, CallAction& action, std::string* error) const {
  auto fail = [error](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  std::vector<std::string> w = Split(line);
  if (w.empty()) return fail("empty action");
  std::string verb = Lower(w[0]);
  action = CallAction{};
  auto device = [&](size_t at, int& out) {
    out = ParseDevice(w[at]);
    if (out < 0) return fail("no device \"" + w[at] + "\"");
    return true;
  };
  if (verb == "offhook" || verb == "answer" || verb == "hangup" || verb == "busy" ||
      verb == "idle") {
    if (w.size() != 2) return fail("usage: " + verb + " DEVICE");
    action.verb = verb == "offhook"  ? CallAction::Verb::OffHook
                  : verb == "answer" ? CallAction::Verb::Answer
                  : verb == "hangup" ? CallAction::Verb::HangUp
                  : verb == "busy"   ? CallAction::Verb::Busy
                                     : CallAction::Verb::Idle;
    return device(1, action.device);
  }
  if (verb == "dial") {
    if (w.size() != 3) return fail("usage: dial DEVICE NUMBER");
    if (!device(1, action.device)) return false;
    if (!IsDialString(w[2])) {
      return fail("\"" + w[2] + "\" is not a number to dial (1 to 32 of 0-9, * and #)");
    }
    action.verb = CallAction::Verb::Dial;
    action.number = w[2];
    return true;
  }
  if (verb == "incoming") {
    if (w.size() != 6 || Lower(w[2]) != "from" || Lower(w[4]) != "to") {
      return fail("usage: incoming TRUNK|any from NUMBER to EXTENSION");
    }
    action.verb = CallAction::Verb::Incoming;
    std::string trunk = Lower(w[1]);
    if (trunk == "any") {
      action.anyTrunk = true;
    } else {
      action.device =
          AllDigits(trunk) ? Find("trunk" + std::to_string(std::stoul(trunk))) : ParseDevice(trunk);
      if (action.device < 0 || At(action.device).kind != DeviceKind::Trunk) {
        return fail("no trunk \"" + w[1] + "\"");
      }
    }
    if (!IsDialString(w[3])) {
      return fail("\"" + w[3] + "\" is not a caller's number (1 to 32 of 0-9, * and #)");
    }
    action.number = w[3];
    if (!device(5, action.target)) return false;
    if (At(action.target).kind != DeviceKind::Extension) {
      return fail(w[5] + " is not an extension");
    }
    return true;
  }
  if (verb == "dnd") {
    std::string state = w.size() == 3 ? Lower(w[2]) : "";
    if (state != "on" && state != "off") return fail("usage: dnd EXTENSION on|off");
    action.verb = CallAction::Verb::Dnd;
    action.on = state == "on";
    return device(1, action.device);
  }
  if (verb == "state") {
    if (w.size() > 2) return fail("usage: state [DEVICE]");
    action.verb = CallAction::Verb::State;
    return w.size() == 1 || device(1, action.device);
  }
  return fail("unknown action \"" + w[0] + "\" (" + kVerbs + ")");
}

Outcome CallModel::Run(const std::string& line) {
  CallAction action;
  std::string error;
  if (!Parse(line, action, &error)) return {false, error};
  return Apply(action);
}

Outcome CallModel::Apply(const CallAction& a) {
  std::lock_guard lock(mutex_);
  pending_.clear();
  std::string error;
  switch (a.verb) {
    case CallAction::Verb::OffHook:
      error = OffHook(a.device);
      break;
    case CallAction::Verb::Dial:
      error = Dial(a.device, a.number);
      break;
    case CallAction::Verb::Answer:
      error = Answer(a.device);
      break;
    case CallAction::Verb::HangUp:
      error = HangUp(a.device);
      break;
    case CallAction::Verb::Incoming:
      error = Incoming(a.device, a.anyTrunk, a.number, a.target);
      break;
    case CallAction::Verb::Busy:
    case CallAction::Verb::Idle:
      error = SetBusy(a.device, a.verb == CallAction::Verb::Busy);
      break;
    case CallAction::Verb::Dnd:
      error = SetDnd(a.device, a.on);
      break;
    case CallAction::Verb::State: {
      if (a.device >= 0) return {true, At(a.device).name + " " + StateText(a.device)};
      std::string all;
      for (int i = 0; i < DeviceCount(); ++i) {
        if (At(i).state == LineState::Idle && !At(i).dnd) continue;
        all += (all.empty() ? "" : "; ") + At(i).name + " " + StateText(i);
      }
      return {true, all.empty() ? "all idle" : all};
    }
  }
  std::vector<Bytes> events;
  events.swap(pending_);
  if (!error.empty()) return {false, error};
  Flush(events, nullptr);
  return {};
}

bool CallModel::Handles(uint8_t code) {
  return code == 17 || code == 19 || code == 20 || code == 22;
}

std::vector<Bytes> CallModel::Command(const Message& m) {
  Bytes request = Encode(Message{m.code, m.kind, m.sequence, 0, {}, {}});
  std::lock_guard lock(mutex_);
  pending_.clear();
  const Param* own = m.Find(1);
  int x = own ? Locate(own->value) : -1;
  uint8_t refusal = x < 0 ? kCommandCauseBadDevice : 0;
  if (refusal == 0) {
    std::string error;
    switch (m.code) {
      case 17: {
        // Make call (from an idle device) and dial (on a dial-tone call) are one command: the
        // dialled number follows its kind byte; pauses and other signs are not dialled.
        const Param* dialled = m.Find(2);
        std::string digits;
        if (dialled) {
          for (size_t i = 1; i < dialled->value.size() && digits.size() < kMaxDialled; ++i) {
            char c = static_cast<char>(dialled->value[i]);
            if (std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '*' || c == '#') {
              digits += c;
            }
          }
        }
        if (!digits.empty()) {
          error = Dial(x, digits);
        } else if (At(x).state == LineState::Idle) {
          error = OffHook(x);
        } else if (At(x).state != LineState::DialTone) {
          error = "not at dial tone";
        }
        break;
      }
      case 19:
      case 22: {
        // Answer names the other party second; answer by retrieve names it third.
        const Param* other = m.Find(m.code == 19 ? 2 : 3);
        if (other && At(x).state == LineState::Ringing && Locate(other->value) != At(x).peer) {
          error = "another caller";
        } else {
          error = Answer(x);
        }
        break;
      }
      default:  // 20, drop
        error = HangUp(x);
        break;
    }
    if (!error.empty()) refusal = kCommandCauseWrongState;
  }
  std::vector<Bytes> messages;
  if (refusal != 0) {
    messages.push_back(NegativeReply(request, refusal));
  } else {
    messages.push_back(PositiveReply(request));
    messages.insert(messages.end(), pending_.begin(), pending_.end());
  }
  pending_.clear();
  std::vector<Bytes> out;
  Flush(messages, &out);
  return out;
}

void CallModel::Report(const Change& change) {
  std::vector<Bytes> events = EventsOf(change);
  pending_.insert(pending_.end(), events.begin(), events.end());
}

void CallModel::Flush(const std::vector<Bytes>& messages, std::vector<Bytes>* out) {
  if (sink_) {
    for (const Bytes& m : messages) sink_(m);
  } else if (out) {
    out->insert(out->end(), messages.begin(), messages.end());
  }
}

std::string CallModel::StateText(int x) const {
  const Device& d = At(x);
  std::string text(StateName(d.state));
  if (d.peer >= 0) text += " with " + At(d.peer).name;
  if (d.kind == DeviceKind::Trunk && !d.outside.empty()) {
    text += d.outgoing ? " (outgoing to " : " (incoming from ";
    text += d.outside + ")";
  }
  if (d.dnd) text += ", dnd";
  if (!d.inService) text += ", out of service";
  return text;
}

std::string CallModel::OffHook(int x) {
  Device& d = At(x);
  if (d.kind != DeviceKind::Extension && d.kind != DeviceKind::DoorPhone) {
    return d.name + " cannot go off-hook";
  }
  if (!d.inService) return d.name + " is out of service";
  switch (d.state) {
    case LineState::Idle:
      d.state = LineState::DialTone;
      Report({Transition::OffHook, d.param, {}, {}, 0, false, false});
      return {};
    case LineState::Ringing:
      // Lifting the handset of a ringing phone answers it.
      return Answer(x);
    case LineState::Busy:
      return d.name + " is marked busy (idle " + d.name + " first)";
    default:
      return d.name + " is off-hook already (" + StateText(x) + ")";
  }
}

std::string CallModel::Dial(int x, const std::string& number) {
  Device& d = At(x);
  if (d.kind != DeviceKind::Extension && d.kind != DeviceKind::DoorPhone) {
    return d.name + " cannot dial";
  }
  if (!d.inService) return d.name + " is out of service";
  if (d.state == LineState::Idle) {
    // Dialling on-hook takes the line first.
    std::string error = OffHook(x);
    if (!error.empty()) return error;
  } else if (d.state != LineState::DialTone) {
    return d.name + " cannot dial now: it is " + StateText(x);
  }
  Route(x, number);
  return {};
}

void CallModel::Route(int x, const std::string& number) {
  Device& d = At(x);
  for (int y = 0; y < DeviceCount(); ++y) {
    Device& e = At(y);
    if (e.kind != DeviceKind::Extension || e.number != number) continue;
    uint8_t cause = y == x                       ? kCallCauseBusy
                    : !e.inService               ? kCallCauseOutOfService
                    : e.dnd                      ? kCallCauseDoNotDisturb
                    : e.state != LineState::Idle ? kCallCauseBusy
                                                 : 0;
    if (cause != 0) return Fail(x, e.param, number, cause);
    d.state = LineState::Ringback;
    d.peer = y;
    e.state = LineState::Ringing;
    e.peer = x;
    Report({Transition::CallRings, d.param, e.param, number, 0, false, false});
    return;
  }
  // A one-digit port number behind the door phone or paging code.
  auto port = [&](const std::string& code, DeviceKind kind) -> int {
    if (code.empty() || number.size() != code.size() + 1 ||
        number.compare(0, code.size(), code) != 0) {
      return -2;
    }
    char n = number.back();
    if (n < '1' || n > '9') return -1;
    for (int i = 0; i < DeviceCount(); ++i) {
      if (At(i).kind == kind && At(i).id == static_cast<uint16_t>(n - '0')) return i;
    }
    return -1;
  };
  const std::pair<const std::string*, DeviceKind> ports[] = {
      {&doorCode_, DeviceKind::DoorPhone},
      {&pagingOutCode_, DeviceKind::PagingOut},
      {&pagingInCode_, DeviceKind::PagingIn}};
  for (const auto& [code, kind] : ports) {
    int p = port(*code, kind);
    if (p == -2) continue;
    if (p == -1) return Fail(x, {}, number, kCallCauseUnknownNumber);
    Device& target = At(p);
    if (target.state != LineState::Idle) return Fail(x, target.param, number, kCallCauseBusy);
    d.state = target.state = LineState::Connected;
    d.peer = p;
    target.peer = x;
    Transition t =
        kind == DeviceKind::DoorPhone ? Transition::CallToDoorPhone : Transition::CallToPaging;
    Report({t, d.param, target.param, number, 0, false, false});
    return;
  }
  for (const std::string& code : trunkCodes_) {
    if (number.size() <= code.size() || number.compare(0, code.size(), code) != 0) continue;
    for (int t = 0; t < DeviceCount(); ++t) {
      Device& trunk = At(t);
      if (trunk.kind != DeviceKind::Trunk || trunk.state != LineState::Idle) continue;
      d.state = LineState::Ringback;
      d.peer = t;
      trunk.state = LineState::Ringing;
      trunk.peer = x;
      trunk.outgoing = true;
      trunk.outside = number.substr(code.size());
      Report({Transition::CallSeizesTrunk, d.param, trunk.param, number, 0, false, false});
      return;
    }
    return Fail(x, {}, number, kCallCauseNoTrunk);
  }
  Fail(x, {}, number, kCallCauseUnknownNumber);
}

void CallModel::Fail(int x, const Bytes& party, const std::string& digits, uint8_t cause) {
  Device& d = At(x);
  d.state = LineState::Failed;
  d.peer = -1;
  Report({Transition::CallFails, d.param, party, digits, cause, false, false});
}

std::string CallModel::Answer(int y) {
  Device& d = At(y);
  if (d.state != LineState::Ringing) return d.name + " is not ringing (it is " + StateText(y) + ")";
  Device& caller = At(d.peer);
  d.state = caller.state = LineState::Connected;
  if (d.kind == DeviceKind::Trunk) {
    Report({Transition::OutsideAnswers, caller.param, d.param, d.outside, 0, false, false});
  } else {
    Report({Transition::Answered, d.param, caller.param, {}, 0, false, false});
  }
  return {};
}

std::string CallModel::HangUp(int x) {
  Device& d = At(x);
  auto release = [](Device& r) {
    r.state = LineState::Idle;
    r.peer = -1;
    r.outgoing = false;
    r.outside.clear();
  };
  if (d.kind == DeviceKind::PagingOut || d.kind == DeviceKind::PagingIn) {
    return d.name + " cannot hang up (its caller can)";
  }
  switch (d.state) {
    case LineState::Idle:
      return d.name + " is on-hook already";
    case LineState::Busy:
      return d.name + " is marked busy (idle " + d.name + " ends that)";
    case LineState::Ringing:
      if (d.kind == DeviceKind::Trunk) return d.name + ": the outside party has not answered";
      return d.name + " is ringing (answer it, or hang up its caller)";
    case LineState::DialTone:
    case LineState::Failed:
    case LineState::Cleared:
      release(d);
      Report({Transition::OnHook, d.param, {}, {}, 0, false, false});
      return {};
    case LineState::Ringback:
    case LineState::Connected: {
      Device& other = At(d.peer);
      bool released = other.kind != DeviceKind::Extension;
      Transition t =
          d.state == LineState::Ringback ? Transition::CallerAbandons : Transition::PartyHangsUp;
      // A ringing extension goes back to idle; a connected one stays off-hook.
      if (released || t == Transition::CallerAbandons) {
        release(other);
      } else {
        other.state = LineState::Cleared;
        other.peer = -1;
      }
      release(d);
      Report({t, d.param, other.param, {}, 0, released, false});
      return {};
    }
  }
  return {};
}

std::string CallModel::Incoming(int trunk, bool anyTrunk, const std::string& number,
                                int extension) {
  if (anyTrunk) {
    trunk = -1;
    for (int t = 0; t < DeviceCount() && trunk < 0; ++t) {
      if (At(t).kind == DeviceKind::Trunk && At(t).state == LineState::Idle) trunk = t;
    }
    if (trunk < 0) return "no free trunk";
  }
  Device& t = At(trunk);
  if (t.state != LineState::Idle) return t.name + " is not free (it is " + StateText(trunk) + ")";
  Device& e = At(extension);
  uint8_t cause = !e.inService                 ? kCallCauseOutOfService
                  : e.dnd                      ? kCallCauseDoNotDisturb
                  : e.state != LineState::Idle ? kCallCauseBusy
                                               : 0;
  if (cause != 0) {
    // The trunk is seized and released again: the outside caller hears the failure.
    Report({Transition::IncomingFails, t.param, e.param, number, cause, false, false});
    return {};
  }
  t.state = LineState::Ringback;
  t.peer = extension;
  t.outside = number;
  e.state = LineState::Ringing;
  e.peer = trunk;
  Report({Transition::IncomingRings, t.param, e.param, number, 0, false, false});
  return {};
}

std::string CallModel::SetBusy(int x, bool busy) {
  Device& d = At(x);
  if (busy) {
    if (d.state != LineState::Idle) return d.name + " is not idle (it is " + StateText(x) + ")";
    d.state = LineState::Busy;
  } else {
    if (d.state != LineState::Busy) {
      return d.name + " is not marked busy (it is " + StateText(x) + ")";
    }
    d.state = LineState::Idle;
  }
  return {};
}

std::string CallModel::SetDnd(int x, bool on) {
  Device& d = At(x);
  if (d.kind != DeviceKind::Extension) return d.name + " has no do-not-disturb";
  if (d.dnd == on) return {};
  d.dnd = on;
  Report({Transition::DoNotDisturb, d.param, {}, {}, 0, false, on});
  return {};
}

}  // namespace qrvn::pbxsim

/*
 * The call model of the simulated PBX keeps one Device record for each extension, trunk, door
 * phone and paging port. It parses text actions into CallAction values, and it carries out both
 * those actions and the host's call-control commands as state changes on the devices. Each change
 * calls Report, which turns a Change into events through EventsOf and queues them in pending_.
 * Apply, Command and NoAnswer clear pending_ under mutex_, run the change, let Completions add
 * recalls that fell due, and pass the events to Flush, which sends them to the sink when one is
 * set and otherwise returns them. Devices point at each other by index into devices_ (peer, held,
 * parties, parked, completion), with -1 for none, so every link must be set and cleared on both
 * sides.
 */
#include "pbxsim/call_model.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "pbxsim/action_words.h"

namespace qrvn::pbxsim {

namespace {

using words::AllDigits;
using words::Echo;
using words::IsDialString;
using words::kMaxDialled;
using words::Lower;
using words::Split;

// The access code of a system parameter, empty when the model has none.
std::string CodeOf(const Model& model, uint16_t parameter) {
  // Looks the parameter up in the model's system parameters. A parameter that is absent gives an
  // empty string, and every caller here reads that as no code.
  auto it = model.systemParameters.find(parameter);
  return it == model.systemParameters.end() ? std::string() : it->second;
}

// This is only the verb list shown in the error for an unknown action. Parse and IsVerb decide
// which verbs are actually taken.
constexpr const char* kVerbs =
    "offhook, dial, answer, hangup, incoming, busy, idle, dnd, state, hold, retrieve, forward, "
    "msgwait, refuse, delay, accept, consult, swap, transfer, blindtransfer, conference, leave, "
    "pickup, outofservice, inservice, suspend, resume, programmode, sysstat, name, cos, "
    "groupchange, agent, accounting, callerid, keys, reminder";

// The verbs of the device, system and accounting actions (device_state.cpp).
constexpr const char* kDeviceVerbs[] = {"pickup",   "outofservice", "inservice", "suspend",
                                        "resume",   "programmode",  "sysstat",   "name",
                                        "cos",      "groupchange",  "agent",     "accounting",
                                        "callerid", "keys",         "reminder"};

// The comparison is exact and case-sensitive. Both callers, Parse and IsVerb, lower the verb
// before passing it.
bool IsDeviceVerb(const std::string& verb) {
  for (const char* v : kDeviceVerbs) {
    if (verb == v) return true;
  }
  return false;
}

// A byte parameter.
Bytes OneByte(uint8_t value) {
  return Bytes{value};
}

// The digits of a number parameter: a dialled number (a kind byte, the digits) or the
// extension form of the feature commands (kind 1, four more bytes, the number up to a NUL).
// Only what can be dialled is kept: pauses and other signs are not dialled.
std::string DigitsOf(const Bytes& p) {
  // A first byte of 1 marks the extension form: the number starts at byte 5 and ends at a NUL. Any
  // other first byte is a kind followed by digits up to the end. Example:
  // {1,0,0,0,0,'2','0','1',0,'9'} gives "201", while {3,'9','-','1'} gives "91". At most
  // kMaxDialled digits are kept, and an empty parameter gives no digits.
  bool extension = !p.empty() && p[0] == 1;
  std::string digits;
  for (size_t i = extension ? 5 : 1; i < p.size() && digits.size() < kMaxDialled; ++i) {
    if (extension && p[i] == 0) break;
    char c = static_cast<char>(p[i]);
    if (std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '*' || c == '#') digits += c;
  }
  return digits;
}

// A number in the extension form the feature commands use: kind 1, four zero bytes, digits.
Bytes NumberParam(const std::string& digits) {
  // This is the inverse of DigitsOf's extension form: DigitsOf(NumberParam("201")) is "201" again.
  Bytes p = {1, 0, 0, 0, 0};
  p.insert(p.end(), digits.begin(), digits.end());
  return p;
}

// Country groups whose PBX forwards internal and outside calls apart (VN2448 and VN2448D).
bool SplitsForwarding(const Model& model) {
  // This is true only for model codes 2 and 3 combined with one of the seven listed country
  // values. Every other model keeps one forwarding that applies to internal and outside calls
  // alike (see SetForwarding and ReportForwarding).
  if (model.modelCode != 2 && model.modelCode != 3) return false;
  for (uint32_t c : {5u, 8u, 9u, 10u, 11u, 12u, 20u}) {
    if (model.country == c) return true;
  }
  return false;
}

}  // namespace

// Gives the names that StateText and the state action print. The trailing "?" only covers a value
// outside the enum.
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
    case LineState::Held:
      return "held";
    case LineState::Conference:
      return "conference";
  }
  return "?";
}

// Devices are appended in a fixed order: extensions with a number, then every trunk, then door
// phones, outgoing paging ports and incoming paging ports. A device's index therefore stays stable
// for the model's lifetime, and that index is what peer, held and the other links store. data
// keeps the index into the model's own extension or trunk list, which can differ from the device
// index once an extension without a number is skipped.
CallModel::CallModel(const Model& model, uint32_t cti)
    : splitForwarding_(SplitsForwarding(model)),
      vn9000_(model.modelCode == 16),
      cti_(cti),
      data_(model),
      systemStatus_(model.systemStatus) {
  for (size_t k = 0; k < model.extensions.size(); ++k) {
    const Extension& e = model.extensions[k];
    // An extension without a number is left out entirely, so it cannot be named, dialled or
    // located.
    if (e.number.empty()) continue;
    Device d;
    d.data = static_cast<int>(k);
    d.kind = DeviceKind::Extension;
    d.name = e.number;
    d.param = ExtensionDevice(e, cti);
    d.id = e.device;
    d.number = e.number;
    d.inService = e.inService;
    // configured keeps the service state the model gave. The state listing uses it to show a
    // device whose service an action changed, where inService differs from configured.
    d.configured = e.inService;
    // Extensions of type 4 or 5 still become devices, but View reports them as not usable.
    d.shown = e.type != 4 && e.type != 5;
    devices_.push_back(std::move(d));
  }
  for (size_t k = 0; k < model.trunks.size(); ++k) {
    const Trunk& t = model.trunks[k];
    Device d;
    d.data = static_cast<int>(k);
    d.kind = DeviceKind::Trunk;
    // Trunks are named "trunk" plus their number; trunk 3 becomes "trunk3". The incoming action
    // builds this same name from a bare number.
    d.name = "trunk" + std::to_string(t.number);
    d.param = TrunkDevice(t, cti);
    d.id = t.number;
    devices_.push_back(std::move(d));
  }
  auto numbered = [this](DeviceKind kind, const char* prefix, uint8_t count,
                         Bytes (*param)(uint8_t)) {
    // The n != 0 test stops the loop when n wraps past 255, so a count of 255 yields 255 ports
    // instead of looping forever.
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
    // Only non-empty codes are kept, parameter 18 before 19. FreeTrunk tries them in that order.
    std::string code = CodeOf(model, p);
    if (!code.empty()) trunkCodes_.push_back(code);
  }
  doorCode_ = CodeOf(model, 23);
  pagingOutCode_ = CodeOf(model, 24);
  pagingInCode_ = CodeOf(model, 26);
}

void CallModel::SetSink(Sink sink) {
  // The sink is set under mutex_, so it does not change while a locked call is flushing through
  // it.
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

int CallModel::Find(std::string_view name) const {
  // The word is lowered before an exact comparison with the device names. The result is -1 when no
  // device has that name.
  std::string lower = Lower(std::string(name));
  for (size_t i = 0; i < devices_.size(); ++i) {
    if (devices_[i].name == lower) return static_cast<int>(i);
  }
  return -1;
}

// Maps a CTI device parameter to a device index by its kind byte. Kind 1 is an extension and kind
// 2 a trunk, found by the 16-bit value at bytes 3-4. Kind 10 is a door phone found by byte 1. Kind
// 12 is a paging port: byte 1 selects out (2) or in (3), and byte 3 gives the port number. Any
// other kind, a parameter that is too short, or no match gives -1.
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
      // When both IDs are zero, the number follows at byte 5 up to a NUL or the end. For example,
      // {1,0,0,0,0,'2','0','1'} finds the extension numbered 201.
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
  // The view is a copy taken under the lock, so callers can read it while the model changes.
  // usable is false for a device out of service or one whose type is not shown.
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
  v.recalling = d.recalling;
  return v;
}

DeviceState CallModel::Snapshot(const Bytes& param) const {
  int x = Locate(param);
  if (x < 0) return {};
  std::lock_guard lock(mutex_);
  const Device& d = At(x);
  DeviceState s;
  // Modes follow the line state, and Failed, Cleared and Busy all read as plain off-hook to the
  // host. A trunk seized by an outgoing call reports kModeTrunkOut both while it rings and after
  // the far end answers.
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
    case LineState::Held:
      s.mode = kModeHolding;
      break;
    case LineState::Conference:
      // Leading a conference is talking, with the party that joined first.
      s.mode = kModeConnected;
      // parties.front() is the first party: b of a three-party join, or the first parked party of
      // a five-party one. A device in Conference has at least one party here, because PartyLeaves
      // and LeaderLeaves move the leader out of that state before its list empties.
      s.other = At(d.parties.front()).param;
      break;
  }
  // For modes 2 and up, the peer sets the other device. A conference leader has peer -1, so its
  // other stays the first party. Idle and off-hook modes report no other device.
  if (s.mode >= kModeCalling && d.peer >= 0) s.other = At(d.peer).param;
  return s;
}

int CallModel::ParseDevice(const std::string& word) const {
  // This is the one place where device words are resolved while parsing, so every action accepts
  // exactly the names Find accepts.
  return Find(word);
}

// Splits the line into words, matches the lowered first word against each verb group in turn, and
// fills action. On any mismatch it returns false and puts the reason in *error when error is
// given. action is reset first, so after a failed parse it holds only the fields set before the
// failing check.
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
    if (out < 0) return fail("no device \"" + Echo(w[at]) + "\"");
    return true;
  };
  // These verbs take exactly one device. Idle is the last choice of the chain below and is reached
  // only by "idle".
  if (verb == "offhook" || verb == "answer" || verb == "hangup" || verb == "busy" ||
      verb == "idle" || verb == "hold" || verb == "retrieve" || verb == "swap" ||
      verb == "conference" || verb == "leave") {
    if (w.size() != 2) return fail("usage: " + verb + " DEVICE");
    action.verb = verb == "offhook"      ? CallAction::Verb::OffHook
                  : verb == "answer"     ? CallAction::Verb::Answer
                  : verb == "hangup"     ? CallAction::Verb::HangUp
                  : verb == "busy"       ? CallAction::Verb::Busy
                  : verb == "hold"       ? CallAction::Verb::Hold
                  : verb == "retrieve"   ? CallAction::Verb::Retrieve
                  : verb == "swap"       ? CallAction::Verb::Swap
                  : verb == "conference" ? CallAction::Verb::Conference
                  : verb == "leave"      ? CallAction::Verb::Leave
                                         : CallAction::Verb::Idle;
    return device(1, action.device);
  }
  if (verb == "consult" || verb == "transfer" || verb == "blindtransfer") {
    // consult EXT [NUMBER], transfer EXT [PARTY], blindtransfer EXT NUMBER
    bool blind = verb == "blindtransfer";
    // consult and transfer accept two or three words, while blindtransfer needs exactly three. So
    // "blindtransfer 201" fails, and "consult 201" passes with no number.
    if (w.size() != 3 && (blind || w.size() != 2)) {
      return fail(verb == "consult"    ? "usage: consult EXTENSION [NUMBER]"
                  : verb == "transfer" ? "usage: transfer EXTENSION [PARTY]"
                                       : "usage: blindtransfer EXTENSION NUMBER");
    }
    action.verb = verb == "consult"    ? CallAction::Verb::Consult
                  : verb == "transfer" ? CallAction::Verb::Transfer
                                       : CallAction::Verb::BlindTransfer;
    if (!device(1, action.device)) return false;
    if (w.size() == 2) return true;
    // The third word of transfer names a device, the consulted party. The third word of consult or
    // blindtransfer is a number to dial.
    if (action.verb == CallAction::Verb::Transfer) return device(2, action.target);
    if (!IsDialString(w[2])) {
      return fail("\"" + Echo(w[2]) + "\" is not a number to dial (1 to 32 of 0-9, * and #)");
    }
    action.number = w[2];
    return true;
  }
  // Works like device but also rejects a device that is not an extension. It writes action.device,
  // which msgwait has to work around when it parses its second extension.
  auto extension = [&](size_t at) {
    if (!device(at, action.device)) return false;
    if (At(action.device).kind != DeviceKind::Extension)
      return fail(Echo(w[at]) + " is not an extension");
    return true;
  };
  if (verb == "forward") {
    // forward EXT always|busy|noanswer NUMBER|off, or forward EXT off
    std::string mode = w.size() >= 3 ? Lower(w[2]) : "";
    // off is accepted either as "forward EXT off" or as the fourth word, as in "forward 201 busy
    // off". In both cases action.type stays 0, and Apply reads that as clearing the forwarding.
    bool off = (w.size() == 3 && mode == "off") || (w.size() == 4 && Lower(w[3]) == "off");
    uint8_t type = mode == "always"     ? kForwardAlways
                   : mode == "busy"     ? kForwardBusy
                   : mode == "noanswer" ? kForwardNoAnswer
                                        : 0;
    // Rejects everything except the two off forms and "forward EXT MODE NUMBER" with a known mode.
    // For example, "forward 201 sometimes off" fails because its mode is unknown.
    if (!(off && (w.size() == 3 || type != 0)) && !(w.size() == 4 && type != 0)) {
      return fail("usage: forward EXTENSION always|busy|noanswer NUMBER|off");
    }
    action.verb = CallAction::Verb::Forward;
    if (!extension(1)) return false;
    if (off) return true;
    if (!IsDialString(w[3])) {
      return fail("\"" + Echo(w[3]) + "\" is not a number to dial (1 to 32 of 0-9, * and #)");
    }
    action.type = type;
    action.number = w[3];
    return true;
  }
  if (verb == "msgwait") {
    // The on/off word is read only when the line has three or four words. Any other length leaves
    // state empty, so the usage check fails.
    std::string state = w.size() == 3 || w.size() == 4 ? Lower(w[2]) : "";
    if (state != "on" && state != "off") return fail("usage: msgwait EXTENSION on|off [FROM]");
    action.verb = CallAction::Verb::MsgWait;
    action.on = state == "on";
    if (!extension(1)) return false;
    if (w.size() == 3) return true;  // no originator named: target stays -1
    // extension(3) overwrites action.device. The first extension is therefore saved and restored,
    // and the originator moves to target.
    int self = action.device;
    if (!extension(3)) return false;
    action.target = action.device;
    action.device = self;
    return true;
  }
  if (verb == "refuse" || verb == "delay" || verb == "accept") {
    // CodeByName resolves the command named in the second word. The word-count check runs before
    // an unknown name is reported, so a wrong word count is reported first.
    const std::optional<uint8_t> named = w.size() >= 2 ? CodeByName(w[1]) : std::nullopt;
    const uint8_t code = named.value_or(0);
    bool fits =
        verb == "refuse" ? w.size() >= 2 && w.size() <= 4 : w.size() == (verb == "delay" ? 3u : 2u);
    if (!fits) {
      return fail(verb == "refuse"  ? "usage: refuse CODE [CAUSE] [once]"
                  : verb == "delay" ? "usage: delay CODE MILLISECONDS"
                                    : "usage: accept CODE");
    }
    if (!named) return fail("unknown command \"" + Echo(w[1]) + "\"");
    action.code = code;
    if (verb == "accept") {
      action.verb = CallAction::Verb::Accept;
      return true;
    }
    if (verb == "delay") {
      action.verb = CallAction::Verb::Delay;
      // Allowing at most five digits keeps the delay within 0 to 99999 ms. Code 1 cannot be
      // delayed.
      if (!AllDigits(w[2]) || w[2].size() > 5 || code == 1) {
        return fail(code == 1 ? "the session open is always answered at once"
                              : "\"" + Echo(w[2]) + "\" is not a delay (0 to 99999 ms)");
      }
      action.rule.delayMs = static_cast<uint32_t>(std::stoul(w[2]));
      return true;
    }
    action.verb = CallAction::Verb::Refuse;
    action.rule.refuse = true;
    // A refusal without an explicit cause uses the wrong-state cause.
    action.rule.cause = kCommandCauseWrongState;
    for (size_t i = 2; i < w.size(); ++i) {
      std::string word = Lower(w[i]);
      // once is accepted only as the last word and a number only as the third. So "refuse CODE 5
      // once" and "refuse CODE once" parse, but "refuse CODE once 5" does not.
      if (word == "once" && i + 1 == w.size()) {
        action.rule.once = true;
      } else if (i == 2 && AllDigits(word) && std::stoul(word) <= 255) {
        action.rule.cause = static_cast<uint8_t>(std::stoul(word));
      } else {
        return fail("usage: refuse CODE [CAUSE] [once] (a cause is 0 to 255)");
      }
    }
    return true;
  }
  if (verb == "dial") {
    if (w.size() != 3) return fail("usage: dial DEVICE NUMBER");
    if (!device(1, action.device)) return false;
    if (!IsDialString(w[2])) {
      return fail("\"" + Echo(w[2]) + "\" is not a number to dial (1 to 32 of 0-9, * and #)");
    }
    action.verb = CallAction::Verb::Dial;
    action.number = w[2];
    return true;
  }
  if (verb == "incoming") {
    // The named form has exactly eight words with "name" as the seventh, e.g. "incoming any from
    // 5551234 to 201 name Reception".
    bool named = w.size() == 8 && Lower(w[6]) == "name";
    if ((w.size() != 6 && !named) || Lower(w[2]) != "from" || Lower(w[4]) != "to") {
      return fail("usage: incoming TRUNK|any from NUMBER to EXTENSION [name NAME]");
    }
    if (named) {
      if (w[7].empty() || w[7].size() > 32) return fail("a caller's name is 1 to 32 characters");
      action.text = w[7];
    }
    action.verb = CallAction::Verb::Incoming;
    std::string trunk = Lower(w[1]);
    if (trunk == "any") {
      action.anyTrunk = true;
    } else {
      // A bare number names a trunk by its number, so "3" becomes "trunk3". Any other word is
      // looked up as a device name and must turn out to be a trunk.
      action.device =
          AllDigits(trunk) ? Find("trunk" + std::to_string(std::stoul(trunk))) : ParseDevice(trunk);
      if (action.device < 0 || At(action.device).kind != DeviceKind::Trunk) {
        return fail("no trunk \"" + Echo(w[1]) + "\"");
      }
    }
    if (!IsDialString(w[3])) {
      return fail("\"" + Echo(w[3]) + "\" is not a caller's number (1 to 32 of 0-9, * and #)");
    }
    action.number = w[3];
    if (!device(5, action.target)) return false;
    if (At(action.target).kind != DeviceKind::Extension) {
      return fail(Echo(w[5]) + " is not an extension");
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
    // When no device is named, device keeps its default, and Apply's state branch reads that as a
    // request for every device.
    return w.size() == 1 || device(1, action.device);
  }
  // The device, system and accounting verbs are parsed elsewhere from the same word list.
  if (IsDeviceVerb(verb)) return ParseDeviceAction(w, action, error);
  return fail("unknown action \"" + Echo(w[0]) + "\" (" + kVerbs + ")");
}

Outcome CallModel::Run(const std::string& line) {
  // Parses and applies one action line. A parse failure returns its message without touching the
  // model.
  CallAction action;
  std::string error;
  if (!Parse(line, action, &error)) return {false, error};
  return Apply(action);
}

bool CallModel::IsVerb(const std::string& word) {
  // This check is case-insensitive and accepts the same verb set Parse accepts: its own list plus
  // the device verbs.
  for (const char* v :
       {"offhook", "dial", "answer",   "hangup",        "incoming",   "busy",   "idle",  "dnd",
        "state",   "hold", "retrieve", "forward",       "msgwait",    "refuse", "delay", "accept",
        "consult", "swap", "transfer", "blindtransfer", "conference", "leave"}) {
    if (Lower(word) == v) return true;
  }
  return IsDeviceVerb(Lower(word));
}

CommandRule CallModel::TakeRule(uint8_t code) {
  // Returns a copy of the rule for a command code, or a default rule when none is set. A refusal
  // marked once is used up by this call: the stored rule loses its refusal and is removed if no
  // delay remains. The next command with the same code then gets only the delay.
  std::lock_guard lock(mutex_);
  auto it = rules_.find(code);
  if (it == rules_.end()) return {};
  CommandRule rule = it->second;
  if (rule.refuse && rule.once) {
    // The refusal is used up; a delay given for the code stays.
    it->second.refuse = false;
    it->second.once = false;
    if (it->second.delayMs == 0) rules_.erase(it);
  }
  return rule;
}

void CallModel::Emit(const std::vector<Bytes>& messages) {
  // Sends ready-made messages to the sink under the lock. Without a sink they are dropped, because
  // no output list is given.
  std::lock_guard lock(mutex_);
  Flush(messages, nullptr);
}

Outcome CallModel::Apply(const CallAction& a) {
  // Runs one parsed action under the lock. pending_ is cleared first so that only this action's
  // events are sent. After a successful change, Completions may add recall events. Events are
  // flushed only when no error came back, so a failing action sends nothing even if it reported
  // events before it failed.
  std::lock_guard lock(mutex_);
  pending_.clear();
  std::string error;
  switch (a.verb) {
    case CallAction::Verb::Hold:
      error = Hold(a.device);
      break;
    case CallAction::Verb::Retrieve:
      error = Retrieve(a.device);
      break;
    case CallAction::Verb::Consult:
      error = Consult(a.device, a.number);
      break;
    case CallAction::Verb::Swap:
      error = Swap(a.device);
      break;
    case CallAction::Verb::Transfer:
      error = Transfer(a.device, a.target);
      break;
    case CallAction::Verb::BlindTransfer: {
      uint8_t cause = 0;
      error = BlindTransfer(a.device, a.number, &cause);
      break;
    }
    case CallAction::Verb::Conference:
      error = Conference(a.device);
      break;
    case CallAction::Verb::Leave:
      error = Leave(a.device);
      break;
    case CallAction::Verb::Forward:
      if (a.type == 0) {
        error = ClearForwarding(a.device, kFeatureForwarding);
      } else {
        Device& d = At(a.device);
        Forward f;
        f.type = a.type;
        f.digits = a.number;
        // An extension number is stored in the extension form that the feature reports use; any
        // other number is stored as a dialled number.
        f.destination =
            ExtensionByNumber(a.number) >= 0 ? NumberParam(a.number) : DialledNumber(a.number);
        if (a.number == d.number) {
          error = d.name + " cannot be forwarded to itself";
        } else if (ExtensionByNumber(a.number) < 0 && FreeTrunk(a.number, nullptr) == -2) {
          error = "no extension or trunk code in \"" + a.number + "\"";
        } else {
          // An action sets the same forwarding for internal and outside calls, even on a model
          // that keeps them apart.
          d.forward[0] = d.forward[1] = f;
          ReportForwarding(a.device);
        }
      }
      break;
    case CallAction::Verb::MsgWait:
      // Without an originator a message is from the extension itself, and off clears them all.
      SetMessageWaiting(a.device, a.on,
                        a.target >= 0 ? Originator(a.target)
                        : a.on        ? Originator(a.device)
                                      : Bytes{});
      break;
    case CallAction::Verb::Refuse:
    case CallAction::Verb::Delay: {
      // operator[] creates the rule on first use. A delay and a refusal for the same code are kept
      // side by side, and a rule left with neither is removed.
      CommandRule& rule = rules_[a.code];
      if (a.verb == CallAction::Verb::Delay) {
        rule.delayMs = a.rule.delayMs;
      } else {
        rule.refuse = true;
        rule.cause = a.rule.cause;
        rule.once = a.rule.once;
      }
      if (!rule.refuse && rule.delayMs == 0) rules_.erase(a.code);
      // Rule changes report no events and skip the completion check.
      return {};
    }
    case CallAction::Verb::Accept:
      rules_.erase(a.code);
      return {};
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
      error = Incoming(a.device, a.anyTrunk, a.number, a.target, a.text);
      break;
    case CallAction::Verb::Pickup:
    case CallAction::Verb::OutOfService:
    case CallAction::Verb::InService:
    case CallAction::Verb::Suspend:
    case CallAction::Verb::Resume:
    case CallAction::Verb::ProgramModeEnd:
    case CallAction::Verb::SysStat:
    case CallAction::Verb::Name:
    case CallAction::Verb::Cos:
    case CallAction::Verb::GroupChange:
    case CallAction::Verb::Agent:
    case CallAction::Verb::Accounting:
    case CallAction::Verb::Flood:
    case CallAction::Verb::CallerId:
    case CallAction::Verb::Keys:
    case CallAction::Verb::ReminderFire:
      error = ApplyDeviceAction(a);
      break;
    case CallAction::Verb::Busy:
    case CallAction::Verb::Idle:
      error = SetBusy(a.device, a.verb == CallAction::Verb::Busy);
      break;
    case CallAction::Verb::Dnd:
      error = SetDnd(a.device, a.on);
      break;
    case CallAction::Verb::State: {
      // With one device named, the answer is its name and state text, even when it is idle.
      if (a.device >= 0) return {true, At(a.device).name + " " + StateText(a.device)};
      std::string all;
      for (int i = 0; i < DeviceCount(); ++i) {
        const Device& d = At(i);
        // A device out of service by an action is shown; one the model gave so is not.
        bool marked = d.dnd || d.forward[0].type != 0 || d.forward[1].type != 0 ||
                      !d.waiting.empty() || d.completion >= 0 || d.inService != d.configured;
        // An idle device is listed only when it carries a mark: do-not-disturb, forwarding, a
        // waiting message, a completion request or a changed service state.
        if (d.state == LineState::Idle && !marked) continue;
        all += (all.empty() ? "" : "; ") + At(i).name + " " + StateText(i);
      }
      // Outputs and program mode are the PBX's own; they come after the devices.
      std::string system = SystemStateText();
      // For example, with no device listed and some system text, the answer is "all idle; "
      // followed by that text.
      if (!system.empty()) return {true, (all.empty() ? "all idle" : all) + "; " + system};
      return {true, all.empty() ? "all idle" : all};
    }
  }
  // Completions runs only after a successful change, since a device freed by it may let a waiting
  // callback ring now.
  if (error.empty()) Completions();
  std::vector<Bytes> events;
  events.swap(pending_);
  if (!error.empty()) return {false, error};
  Flush(events, nullptr);
  return {};
}

bool CallModel::Handles(uint8_t code) {
  // These are the call-control codes that Command carries out itself, plus the system commands.
  // Any other code is not taken here.
  for (uint8_t c : {17, 19, 20, 21, 22, 23, 24, 25, 26, 27, 97, 98, 104, 105, 145, 146, 148, 186}) {
    if (code == c) return true;
  }
  return IsSystemCommand(code);
}

std::vector<Bytes> CallModel::Command(const Message& m) {
  // Carries out one host command and returns the reply followed by its events. When a sink is set,
  // everything goes to the sink and the returned list is empty. The request is re-encoded without
  // parameters, so the reply repeats only its code, kind and sequence.
  Bytes request = Encode(Message{m.code, m.kind, m.sequence, 0, {}, {}});
  std::lock_guard lock(mutex_);
  pending_.clear();
  // System commands are answered by SystemCommand alone, with no device lookup and no completion
  // check.
  if (IsSystemCommand(m.code)) {
    std::vector<Bytes> out;
    Flush(SystemCommand(m), &out);
    return out;
  }
  const Param* own = m.Find(1);
  // Every other command names its device in parameter 1. If that parameter is missing or unknown,
  // the command is refused with the bad-device cause and nothing changes.
  int x = own ? Locate(own->value) : -1;
  uint8_t refusal = x < 0 ? kCommandCauseBadDevice : 0;
  if (refusal == 0) {
    std::string error;
    switch (m.code) {
      case 17: {
        // Make call (from an idle device) and dial (on a dial-tone call) are one command.
        const Param* dialled = m.Find(2);
        // Digits in parameter 2 are dialled from any state Dial accepts. With no digits, an idle
        // device just takes the line, and a device already at dial tone succeeds with no change.
        std::string digits = dialled ? DigitsOf(dialled->value) : std::string();
        if (!digits.empty()) {
          error = Dial(x, digits);
        } else if (At(x).state == LineState::Idle) {
          error = OffHook(x);
        } else if (At(x).state != LineState::DialTone) {
          error = "not at dial tone";
        }
        break;
      }
      case 22: {
        // Retrieve, answer by retrieve and the pickup of a held trunk call share the code: the
        // pickup names the holder second, the others their own device again.
        const Param* second = m.Find(2);
        const Param* third = m.Find(3);
        // Without a second parameter, the holder is the commanding device itself.
        int holder = second ? Locate(second->value) : x;
        if (holder != x) {
          error = third ? TrunkPickup(x, holder, Locate(third->value)) : "no trunk";
        } else if (At(x).state == LineState::Held || At(x).held >= 0) {
          // A consulting device keeps its first call in held; a device in the Held state holds
          // that call as its peer.
          int heldParty = At(x).held >= 0 ? At(x).held : At(x).peer;
          // A third parameter, when given, must name the held party.
          error = third && Locate(third->value) != heldParty ? "another party" : Retrieve(x);
        } else if (third && At(x).state == LineState::Ringing && !At(x).recalling &&
                   Locate(third->value) != At(x).peer) {
          error = "another caller";
        } else {
          error = Answer(x);
        }
        break;
      }
      case 19: {
        const Param* other = m.Find(2);
        // This is the same check as in code 22: the caller named in parameter 2 must be the one
        // ringing, except for a recall.
        if (other && At(x).state == LineState::Ringing && !At(x).recalling &&
            Locate(other->value) != At(x).peer) {
          error = "another caller";
        } else {
          error = Answer(x);
        }
        break;
      }
      case 20:
        error = HangUp(x);
        break;
      case 21:
        // With the hold value the call is only held; without it the PBX holds it and gives
        // dial tone for a consultation.
        error = m.Find(2) != nullptr ? Hold(x) : Consult(x, {});
        break;
      case 23:
      case 24:
      case 25:
      case 26:
      case 27:
        // The multi-party codes return their own cause. An error text they set becomes the
        // wrong-state cause below.
        refusal = MultiPartyCommand(m, x, &error);
        break;
      case 148: {
        const Param* ringing = m.Find(2);
        int y = ringing ? Locate(ringing->value) : -1;
        // The ringing device is parameter 2. A missing or unknown one is a bad device, not a wrong
        // state.
        if (y < 0) refusal = kCommandCauseBadDevice;
        if (y >= 0) error = Pickup(x, y);
        break;
      }
      case 146: {
        const Param* to = m.Find(2);
        // Redirect returns a command cause directly. Once a ringing call is found, an empty
        // destination ends as an unknown number.
        refusal = Redirect(x, to ? DigitsOf(to->value) : std::string());
        break;
      }
      case 97:
      case 98: {
        const Param* item = m.Find(2);
        // The feature item must be a single byte; code 97 sets it and 98 clears it. An item of 0,
        // or a device that is not an extension, is refused as a bad device.
        uint8_t feature = item && item->value.size() == 1 ? item->value[0] : 0;
        const Param* value = m.Find(3);
        if (At(x).kind != DeviceKind::Extension || feature == 0) {
          refusal = kCommandCauseBadDevice;
        } else if (feature == kFeatureForwarding && m.code == 97) {
          // Only setting forwarding goes through the tagged parameters. Clearing it is handled by
          // the code-98 branch further down.
          refusal = SetForwarding(x, m);
        } else if (feature == kFeatureDoNotDisturb) {
          error = SetDnd(x, m.code == 97);
        } else if (feature == kFeatureMessageWaiting) {
          // Set names the originator (the message-waiting callback number); clear names one
          // originator, or none for all of them.
          std::string from = value ? DigitsOf(value->value) : std::string();
          int index = ExtensionByNumber(from);
          Bytes originator;
          // A number that belongs to an extension becomes that extension's originator form, with
          // its device ID. Any other number goes in the plain extension form with zero bytes.
          if (!from.empty()) originator = index >= 0 ? Originator(index) : NumberParam(from);
          // Setting a message needs an originator. Clearing without one clears every waiting
          // message.
          if (m.code == 97 && from.empty()) {
            refusal = kCommandCauseBadDevice;
          } else {
            SetMessageWaiting(x, m.code == 97, originator);
          }
        } else if (m.code == 98 &&
                   (feature == kFeatureForwarding || feature == kFeatureAllForwarding)) {
          error = ClearForwarding(x, feature);
        } else {
          // Every other item goes to ProgramFeature, which returns its own cause.
          refusal = ProgramFeature(x, m.code == 97, feature, value);
        }
        break;
      }
      case 104: {
        // The query's reply replaces the usual positive reply. pending_ is cleared so that nothing
        // but the reply is sent.
        std::vector<Bytes> reply = FeatureQuery(m, x);
        pending_.clear();
        std::vector<Bytes> out;
        Flush(reply, &out);
        return out;
      }
      case 105:
        refusal = GroupCommand(m, x);
        break;
      case 186:
        refusal = Treatment(x, m.Find(2));
        break;
      case 145: {
        const Param* item = m.Find(2);
        // A single item byte selects the completion action; anything else is a bad device.
        refusal = item && item->value.size() == 1 ? Completion(x, item->value[0])
                                                  : kCommandCauseBadDevice;
        break;
      }
      default:
        break;
    }
    // A text error from a model step becomes the wrong-state cause, unless a more specific cause
    // was already chosen.
    if (!error.empty() && refusal == 0) refusal = kCommandCauseWrongState;
  }
  std::vector<Bytes> messages;
  // A refusal sends only the negative reply. Any events reported before the step failed are
  // dropped along with pending_.
  if (refusal != 0) {
    messages.push_back(NegativeReply(request, refusal));
  } else {
    // On success, Completions runs first, so its recall events follow the positive reply together
    // with the command's own events.
    Completions();
    messages.push_back(PositiveReply(request));
    messages.insert(messages.end(), pending_.begin(), pending_.end());
  }
  pending_.clear();
  std::vector<Bytes> out;
  Flush(messages, &out);
  return out;
}

void CallModel::Report(const Change& change) {
  // Every model step reports through here. The events wait in pending_ until the caller of the
  // step flushes them.
  std::vector<Bytes> events = EventsOf(change);
  pending_.insert(pending_.end(), events.begin(), events.end());
  // A call that ends here is accounted for right after the events that end it.
  Account(change);
}

void CallModel::Flush(const std::vector<Bytes>& messages, std::vector<Bytes>* out) {
  // With a sink, messages are sent and out is left untouched, so callers then return an empty
  // list. Without a sink, they are appended to out, or dropped when out is null.
  if (sink_) {
    for (const Bytes& m : messages) sink_(m);
  } else if (out) {
    out->insert(out->end(), messages.begin(), messages.end());
  }
}

namespace {

// A device leaves its call (every call of it) and is free again.
void Release(auto& d) {
  // Clears only this device's side of its links. The caller must clear or rewire the peer, held
  // and party devices that point back at it.
  d.state = LineState::Idle;
  d.peer = -1;
  d.outgoing = false;
  d.outside.clear();
  d.recalling = false;
  d.held = -1;
  d.parties.clear();
  d.fiveParty = false;
  d.parked.clear();
}

// A device whose other party left stays off-hook without a call (or, not an extension, is
// released by the PBX).
void Abandon(auto& d) {
  // A device that is not an extension is released fully. An extension keeps its held, parties and
  // parked entries and only loses its peer.
  if (d.kind != DeviceKind::Extension) return Release(d);
  d.state = LineState::Cleared;
  d.peer = -1;
}

bool Has(const std::vector<int>& devices, int x) {
  return std::find(devices.begin(), devices.end(), x) != devices.end();
}

}  // namespace

std::string CallModel::StateText(int x) const {
  // Builds the text the state action shows, in this order: state name and peer, conference
  // parties, held call, parked parties, recall, a trunk's outside number, forwarding, and the
  // feature marks.
  const Device& d = At(x);
  std::string text(StateName(d.state));
  if (d.peer >= 0) text += " with " + At(d.peer).name;
  auto names = [this](const std::vector<int>& devices) {
    std::string list;
    for (int p : devices) list += (list.empty() ? "" : ", ") + At(p).name;
    return list;
  };
  if (d.state == LineState::Conference) {
    text += " with " + names(d.parties) + (d.fiveParty ? " (five-party)" : "");
  }
  if (d.held >= 0) text += ", holding " + At(d.held).name;
  if (!d.parked.empty()) text += ", parked for its conference: " + names(d.parked);
  if (d.recalling) text += " (call completion recall)";
  if (d.kind == DeviceKind::Trunk && !d.outside.empty()) {
    text += d.outgoing ? " (outgoing to " : " (incoming from ";
    text += d.outside + ")";
  }
  // The forwarding type indexes this table directly; a type of 2 prints "busy".
  static constexpr const char* kTypes[] = {"",         "always",        "busy",
                                           "noanswer", "busy/noanswer", "always"};
  const Forward& in = d.forward[0];
  const Forward& out = d.forward[1];
  if (in.type != 0) {
    text += std::string(", forwarded ") + kTypes[in.type] + " to " + in.digits;
    // When both forwardings are the same, one entry is printed with no suffix. Otherwise each
    // entry is marked as internal or outside calls. For example, internal always to 202 and
    // outside busy to 9555 prints two entries with their suffixes.
    if (out.type != in.type || out.digits != in.digits) text += " (internal calls)";
  }
  if (out.type != 0 && (out.type != in.type || out.digits != in.digits)) {
    text +=
        std::string(", forwarded ") + kTypes[out.type] + " to " + out.digits + " (outside calls)";
  }
  if (d.dnd) text += ", dnd";
  if (!d.waiting.empty()) text += ", message waiting";
  if (d.completion >= 0) text += ", completion on " + At(d.completion).name;
  if (!d.inService) text += ", out of service";
  return text;
}

std::string CallModel::OffHook(int x) {
  Device& d = At(x);
  // Only extensions and door phones can take the line, and only while in service.
  if (d.kind != DeviceKind::Extension && d.kind != DeviceKind::DoorPhone) {
    return d.name + " cannot go off-hook";
  }
  if (!d.inService) return d.name + " is out of service";
  switch (d.state) {
    case LineState::Idle:
      d.state = LineState::DialTone;
      Report({Transition::OffHook, d.param, {}, {}, 0, false, false, {}, {}});
      return {};
    case LineState::Ringing:
      // Lifting the handset of a ringing phone answers it.
      return Answer(x);
    case LineState::Held:
      // Lifting the handset while a call is held starts a consultation.
      return Consult(x, {});
    case LineState::Busy:
      return d.name + " is marked busy (idle " + d.name + " first)";
    default:
      return d.name + " is off-hook already (" + StateText(x) + ")";
  }
}

std::string CallModel::Dial(int x, const std::string& number) {
  // From idle the line is taken first, so an idle dial reports the off-hook event and then the
  // routing events. At dial tone it routes directly.
  Device& d = At(x);
  if (d.kind != DeviceKind::Extension && d.kind != DeviceKind::DoorPhone) {
    return d.name + " cannot dial";
  }
  if (!d.inService) return d.name + " is out of service";
  if (d.state == LineState::Idle) {
    // Dialling on-hook takes the line first.
    std::string error = OffHook(x);
    if (!error.empty()) return error;
  } else if (d.state == LineState::Held) {
    // Dialling while a call is held consults the number.
    return Consult(x, number);
  } else if (d.state != LineState::DialTone) {
    return d.name + " cannot dial now: it is " + StateText(x);
  }
  // Route always reports an outcome: a ring, a seized trunk, a port connection or a failure. Dial
  // therefore returns no error once it gets here, even when the call fails; the failure is a
  // CallFails event.
  Route(x, number);
  return {};
}

int CallModel::ExtensionByNumber(const std::string& number) const {
  // Returns the first extension with exactly that number. An empty number never matches.
  for (int y = 0; y < DeviceCount(); ++y) {
    if (At(y).kind == DeviceKind::Extension && !number.empty() && At(y).number == number) {
      return y;
    }
  }
  return -1;
}

int CallModel::FreeTrunk(const std::string& number, std::string* outside) const {
  // Returns the first idle, in-service trunk when the number starts with a trunk access code and
  // has more digits after it. It returns -1 when a code matches but no trunk is free, and -2 when
  // no code matches. Only the first matching code is tried. Example: with code "9", "95551234"
  // gives outside "5551234" and a free trunk, while "9" alone gives -2.
  for (const std::string& code : trunkCodes_) {
    if (number.size() <= code.size() || number.compare(0, code.size(), code) != 0) continue;
    // outside is written even when no trunk turns out to be free.
    if (outside) *outside = number.substr(code.size());
    for (int t = 0; t < DeviceCount(); ++t) {
      if (At(t).kind == DeviceKind::Trunk && At(t).state == LineState::Idle && At(t).inService) {
        return t;
      }
    }
    return -1;
  }
  return -2;
}

void CallModel::Route(int x, const std::string& number) {
  // Tries, in order, an extension number, the door phone and paging port codes, and then the trunk
  // codes. A number that matches none of these fails as unknown.
  Device& d = At(x);
  int y = ExtensionByNumber(number);
  if (y >= 0) return Reach(x, y, number, {});
  // A one-digit port number behind the door phone or paging code.
  auto port = [&](const std::string& code, DeviceKind kind) -> int {
    // A port number is the code followed by exactly one digit from 1 to 9; with code "31", the
    // number "312" picks port 2. The lambda returns -2 when the number does not have that shape,
    // and -1 when the digit or the port does not exist.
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
    // A number in port form whose port does not exist fails as unknown, without trying the
    // remaining codes or the trunks.
    if (p == -1) return Fail(x, {}, number, kCallCauseUnknownNumber);
    Device& target = At(p);
    if (target.state != LineState::Idle) return Fail(x, target.param, number, kCallCauseBusy);
    // Door phones and paging ports are connected at once, with no ringing stage.
    d.state = target.state = LineState::Connected;
    d.peer = p;
    target.peer = x;
    Transition t =
        kind == DeviceKind::DoorPhone ? Transition::CallToDoorPhone : Transition::CallToPaging;
    Report({t, d.param, target.param, number, 0, false, false, {}, {}});
    return;
  }
  std::string outside;
  int t = FreeTrunk(number, &outside);
  if (t == -2) return Fail(x, {}, number, kCallCauseUnknownNumber);
  if (t == -1) return Fail(x, {}, number, kCallCauseNoTrunk);
  Device& trunk = At(t);
  // The caller hears ringback and the trunk rings until the outside party answers. outgoing marks
  // the trunk as seized for an outgoing call, which Snapshot reports as kModeTrunkOut.
  d.state = LineState::Ringback;
  d.peer = t;
  trunk.state = LineState::Ringing;
  trunk.peer = x;
  trunk.outgoing = true;
  trunk.outside = outside;
  Report({Transition::CallSeizesTrunk, d.param, trunk.param, number, 0, false, false, {}, {}});
}

uint8_t CallModel::Refusal(int y, int caller) const {
  // Returns the cause a call to y would fail with, or 0 when y can ring. Calling oneself counts as
  // busy; then out of service, do-not-disturb and any non-idle state are checked in that order. So
  // a device that is out of service with dnd on gives the out-of-service cause.
  const Device& e = At(y);
  return y == caller                  ? kCallCauseBusy
         : !e.inService               ? kCallCauseOutOfService
         : e.dnd                      ? kCallCauseDoNotDisturb
         : e.state != LineState::Idle ? kCallCauseBusy
                                      : 0;
}

const CallModel::Forward& CallModel::ForwardOf(int y, int caller) const {
  // Calls that come in on a trunk follow the forwarding for outside calls.
  return At(y).forward[At(caller).kind == DeviceKind::Trunk ? 1 : 0];
}

void CallModel::Reach(int caller, int y, const std::string& dialled, const std::string& outside) {
  // Forwarding always, or forwarding on busy when y is busy, is tried before the refusal. If
  // Divert does not take the call, the call falls back to failing or ringing at y itself.
  // No-answer forwarding rings y and starts a timer that NoAnswer checks later.
  const Forward& f = ForwardOf(y, caller);
  uint8_t cause = Refusal(y, caller);
  bool busyForward = f.type == kForwardBusy || f.type == kForwardBusyNoAnswer;
  // Self-calls are never diverted. Do-not-disturb and out-of-service give other causes, so busy
  // forwarding does not move calls refused for those reasons.
  bool now = y != caller && (f.type == kForwardAlways || f.type == kForwardAlwaysOutside ||
                             (cause == kCallCauseBusy && busyForward));
  if (now && Divert(caller, y, f, dialled, outside)) return;
  if (cause != 0) {
    if (!outside.empty()) {
      // The trunk is seized and released again: the outside caller hears the failure.
      Report({Transition::IncomingFails,
              At(caller).param,
              At(y).param,
              outside,
              cause,
              false,
              false,
              {},
              {}});
    } else {
      // The busy extension is recorded as the failed target only for a real busy call to another
      // device. A later completion request can then call it back.
      Fail(caller, At(y).param, dialled, cause, cause == kCallCauseBusy && y != caller ? y : -1);
    }
    return;
  }
  Ring(caller, y, dialled, outside);
  if (f.type == kForwardNoAnswer || f.type == kForwardBusyNoAnswer) {
    // ringSerial identifies this ring. The timer compares it later, so an old timer cannot divert
    // a newer ring of the same device.
    uint64_t serial = At(y).ringSerial;
    timers_.After(kNoAnswerMs, [this, y, serial] { NoAnswer(y, serial); });
  }
}

void CallModel::Ring(int caller, int y, const std::string& dialled, const std::string& outside) {
  // Links the caller and y as ringback and ringing and bumps y's ring serial. An incoming trunk
  // call also records the outside number on the trunk and sends caller identification after the
  // ring events.
  Device& c = At(caller);
  Device& e = At(y);
  c.state = LineState::Ringback;
  c.peer = y;
  if (!outside.empty()) c.outside = outside;
  e.state = LineState::Ringing;
  e.peer = caller;
  ++e.ringSerial;
  if (!outside.empty()) {
    Report({Transition::IncomingRings, c.param, e.param, outside, 0, false, false, {}, {}});
    CallerIdentification(caller, y);
  } else {
    Report({Transition::CallRings, c.param, e.param, dialled, 0, false, false, {}, {}});
  }
}

bool CallModel::Divert(int caller, int y, const Forward& f, const std::string& dialled,
                       const std::string& outside) {
  // A forwarded call is not forwarded again, so forwardings can never go round in a circle.
  Device& c = At(caller);
  const Bytes& from = At(y).param;
  int z = ExtensionByNumber(f.digits);
  if (z >= 0) {
    // A forwarding back to the caller, or to y itself, is ignored.
    if (z == caller || z == y) return false;
    // The caller fails with y's parameter as the party and with no completion target, since y is
    // not the busy device.
    if (uint8_t cause = Refusal(z, caller); cause != 0) {
      if (!outside.empty()) {
        Report({Transition::IncomingFails, c.param, from, outside, cause, false, false, {}, {}});
      } else {
        Fail(caller, from, dialled, cause, -1);
      }
      return true;
    }
    Device& e = At(z);
    c.state = LineState::Ringback;
    c.peer = z;
    e.state = LineState::Ringing;
    e.peer = caller;
    ++e.ringSerial;
    if (!outside.empty()) {
      c.outside = outside;
      Report({Transition::IncomingForwarded, c.param, from, outside, 0, false, false, e.param, {}});
      CallerIdentification(caller, z);
    } else {
      Report({Transition::ForwardedRings, c.param, from, dialled, 0, false, false, e.param, {}});
    }
    return true;
  }
  // An outside call is not sent out on a second trunk.
  if (!outside.empty()) return false;
  std::string number;
  int t = FreeTrunk(f.digits, &number);
  // A forwarding destination without a trunk code is ignored. One with a code but no free trunk
  // fails the call with the no-trunk cause.
  if (t == -2) return false;
  if (t == -1) {
    Fail(caller, from, dialled, kCallCauseNoTrunk, -1);
    return true;
  }
  Device& trunk = At(t);
  c.state = LineState::Ringback;
  c.peer = t;
  trunk.state = LineState::Ringing;
  trunk.peer = caller;
  trunk.outgoing = true;
  trunk.outside = number;
  // Here b is y, whose forwarding moved the call, and c is the trunk that carries it out to the
  // forwarded digits.
  Report({Transition::ForwardedRings, c.param, from, f.digits, 0, false, false, trunk.param, {}});
  return true;
}

void CallModel::NoAnswer(int y, uint64_t serial) {
  // Runs on the timer, so it takes the lock and flushes its own events as Apply does. It flushes
  // only to the sink, so without a sink its events are dropped.
  std::lock_guard lock(mutex_);
  pending_.clear();
  Device& e = At(y);
  // The call that started the timer may have been answered, given up or moved meanwhile.
  if (e.state != LineState::Ringing || e.recalling || e.ringSerial != serial || e.peer < 0) return;
  int caller = e.peer;
  const Forward& f = ForwardOf(y, caller);
  if (f.type != kForwardNoAnswer && f.type != kForwardBusyNoAnswer) return;
  int z = ExtensionByNumber(f.digits);
  // Only an extension that can take the call takes it; otherwise it rings on where it is.
  if (z < 0 || z == caller || z == y || Refusal(z, caller) != 0) return;
  Device& c = At(caller);
  Device& to = At(z);
  // The caller stays in ringback and only its peer moves. y is released, and the destination rings
  // with a new serial.
  c.peer = z;
  Release(e);
  to.state = LineState::Ringing;
  to.peer = caller;
  ++to.ringSerial;
  Report({Transition::Diverts, e.param, c.param, {}, 0, false, false, to.param, {}});
  Completions();
  std::vector<Bytes> events;
  events.swap(pending_);
  Flush(events, nullptr);
}

void CallModel::Fail(int x, const Bytes& party, const std::string& digits, uint8_t cause, int to) {
  // The caller stays off-hook in Failed. to is the busy extension a later completion request can
  // target, or -1.
  Device& d = At(x);
  d.state = LineState::Failed;
  d.peer = -1;
  d.failedTo = to;
  Report({Transition::CallFails, d.param, party, digits, cause, false, false, {}, {}});
}

std::string CallModel::Answer(int y) {
  Device& d = At(y);
  // Works for any ringing device, including a trunk whose outside party answers. The peer links
  // set when the ringing started are kept.
  if (d.state != LineState::Ringing) return d.name + " is not ringing (it is " + StateText(y) + ")";
  // A call-completion recall is answered like any call from the extension it was for.
  d.recalling = false;
  Device& caller = At(d.peer);
  d.state = caller.state = LineState::Connected;
  // A ringing trunk is an outgoing call, so its answer is reported from the caller's side with the
  // outside number.
  if (d.kind == DeviceKind::Trunk) {
    Report({Transition::OutsideAnswers, caller.param, d.param, d.outside, 0, false, false, {}, {}});
  } else {
    Report({Transition::Answered, d.param, caller.param, {}, 0, false, false, {}, {}});
  }
  return {};
}

std::string CallModel::HangUp(int x) {
  Device& d = At(x);
  // Paging ports cannot hang up, and a ringing device must be answered first. Otherwise the device
  // leaves its call in an order that keeps every link consistent.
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
    case LineState::Conference:
      LeaderLeaves(x, true);
      return {};
    default:
      break;
  }
  // A conference member, or a party parked with a leader, leaves through PartyLeaves. The party a
  // consulting leader holds is excluded and ends its call through the normal path below.
  if (int leader = LeaderOf(x); leader >= 0 && At(leader).held != x) {
    PartyLeaves(leader, x, true);
    return {};
  }
  // A consulting extension ends its consultation and still holds its first call.
  if (d.held >= 0) return EndConsultation(x);
  // EndActive reports how the call ends and frees or clears the other side. ReleaseParked then
  // frees any parties parked for a five-party conference, and only then is the device itself
  // released.
  EndActive(x);
  ReleaseParked(x);
  Release(d);
  return {};
}

void CallModel::EndActive(int x) {
  // Reports how the device's current call ends and updates the other party. States with no other
  // party report a plain on-hook, and states not listed report nothing.
  Device& d = At(x);
  switch (d.state) {
    case LineState::DialTone:
    case LineState::Failed:
    case LineState::Cleared:
      Report({Transition::OnHook, d.param, {}, {}, 0, false, false, {}, {}});
      return;
    case LineState::Held:
    case LineState::Ringback:
    case LineState::Connected: {
      Device& other = At(d.peer);
      // A trunk, door phone or paging port is released by the PBX, and the event's release flag
      // says so.
      bool released = other.kind != DeviceKind::Extension;
      Transition t = d.state == LineState::Ringback ? Transition::CallerAbandons
                     : d.state == LineState::Held   ? Transition::HolderHangsUp
                                                    : Transition::PartyHangsUp;
      // A ringing extension goes back to idle; a connected (or holding) one stays off-hook;
      // one that consults while it holds this call goes on with its consultation.
      if (other.held == x) {
        other.held = -1;
      } else if (released || t == Transition::CallerAbandons) {
        Release(other);
      } else {
        other.state = LineState::Cleared;
        other.peer = -1;
      }
      Report({t, d.param, other.param, {}, 0, released, false, {}, {}});
      return;
    }
    default:
      return;
  }
}

std::string CallModel::Incoming(int trunk, bool anyTrunk, const std::string& number, int extension,
                                const std::string& name) {
  // With any, the first idle, in-service trunk is taken. A caller name given with the action sets
  // the trunk's caller name and, unless a number is already set, its number as well.
  if (anyTrunk) {
    trunk = -1;
    for (int t = 0; t < DeviceCount() && trunk < 0; ++t) {
      if (At(t).kind == DeviceKind::Trunk && At(t).state == LineState::Idle && At(t).inService) {
        trunk = t;
      }
    }
    if (trunk < 0) return "no free trunk";
  }
  Device& t = At(trunk);
  if (t.state != LineState::Idle) return t.name + " is not free (it is " + StateText(trunk) + ")";
  if (!t.inService) return t.name + " is out of service";
  if (!name.empty()) {
    t.callerName = name;
    if (t.callerNumber.empty()) t.callerNumber = number;
  }
  // Passing the number as outside makes Reach treat this as an incoming trunk call, so failures
  // and forwarding report the incoming transitions.
  Reach(trunk, extension, number, number);
  // A caller ID set for the next call is used up by this one, whether it rang or not.
  t.callerNumber.clear();
  t.callerName.clear();
  return {};
}

std::string CallModel::SetBusy(int x, bool busy) {
  // Marking busy is allowed only from idle, and idling only from busy. Neither change reports an
  // event. While marked, the device refuses calls as busy because it is not idle.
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
  // Setting the state it already has reports nothing.
  if (d.dnd == on) return {};
  d.dnd = on;
  Report({Transition::DoNotDisturb, d.param, {}, {}, 0, false, on, {}, {}});
  return {};
}

std::string CallModel::Hold(int x) {
  // Only a connected extension that is in no consultation or conference can hold. The call stays
  // linked to its peer; only the holder's state changes to Held.
  Device& d = At(x);
  if (d.kind != DeviceKind::Extension) return d.name + " cannot hold a call";
  if (d.state != LineState::Connected) {
    return d.name + " has no call to hold (it is " + StateText(x) + ")";
  }
  if (std::string busy = MultiParty(x); !busy.empty()) return busy;
  d.state = LineState::Held;
  Report({Transition::Held, d.param, At(d.peer).param, {}, 0, false, false, {}, {}});
  return {};
}

std::string CallModel::Retrieve(int x) {
  Device& d = At(x);
  // Taking the held call back ends a consultation first.
  if (d.held >= 0) EndConsultation(x);
  if (d.state != LineState::Held) return d.name + " holds no call (it is " + StateText(x) + ")";
  d.state = LineState::Connected;
  Report({Transition::Retrieved, d.param, At(d.peer).param, {}, 0, false, false, {}, {}});
  return {};
}

std::string CallModel::Pickup(int z, int y) {
  // z takes over the call ringing at y: the ringing extension is released and the caller is linked
  // to z. A call-completion recall cannot be picked up.
  Device& p = At(z);
  Device& r = At(y);
  if (r.state != LineState::Ringing || r.recalling || r.peer < 0 ||
      r.kind != DeviceKind::Extension) {
    return r.name + " has no call to pick up (it is " + StateText(y) + ")";
  }
  int caller = r.peer;
  // The picker must be an in-service extension at idle or dial tone, and must be neither the
  // ringing device nor the caller.
  if (p.kind != DeviceKind::Extension || z == y || z == caller || !p.inService ||
      (p.state != LineState::Idle && p.state != LineState::DialTone)) {
    return p.name + " cannot pick up now (it is " + StateText(z) + ")";
  }
  Device& c = At(caller);
  p.state = c.state = LineState::Connected;
  p.peer = caller;
  c.peer = z;
  Release(r);
  Report({Transition::PickedUp, r.param, c.param, {}, 0, false, false, p.param, {}});
  return {};
}

std::string CallModel::TrunkPickup(int z, int holder, int trunk) {
  // z takes over the trunk call that holder has on hold: the trunk is linked to z and the holder
  // is released. The trunk keeps its own state.
  if (holder < 0 || trunk < 0) return "no such device";
  Device& h = At(holder);
  Device& k = At(trunk);
  Device& p = At(z);
  if (k.kind != DeviceKind::Trunk || h.state != LineState::Held || h.peer != trunk) {
    return h.name + " holds no call of " + k.name;
  }
  if (p.kind != DeviceKind::Extension || !p.inService ||
      (p.state != LineState::Idle && p.state != LineState::DialTone)) {
    return p.name + " cannot pick up now (it is " + StateText(z) + ")";
  }
  p.state = LineState::Connected;
  p.peer = trunk;
  k.peer = z;
  Release(h);
  Report({Transition::TrunkPickedUp, h.param, k.param, {}, 0, false, false, p.param, {}});
  return {};
}

uint8_t CallModel::Redirect(int x, const std::string& digits) {
  // The host names the calling side of the offered call; the ringing side is taken too.
  Device& d = At(x);
  // Returns a command cause rather than an error text. Wrong state means no call is ringing at an
  // extension or the destination cannot take it; unknown number means the digits are no extension.
  // The destination's own forwarding is not applied.
  int y = -1;
  int caller = -1;
  if (d.state == LineState::Ringing && !d.recalling && d.peer >= 0) {
    y = x;
    caller = d.peer;
  } else if (d.state == LineState::Ringback && d.peer >= 0 &&
             At(d.peer).state == LineState::Ringing) {
    y = d.peer;
    caller = x;
  }
  // Only a call ringing at an extension is redirected (not one going out on a trunk).
  if (y < 0 || At(y).kind != DeviceKind::Extension) return kCommandCauseWrongState;
  int z = ExtensionByNumber(digits);
  if (z < 0) return kCommandCauseUnknownNumber;
  if (z == y || Refusal(z, caller) != 0) return kCommandCauseWrongState;
  Device& c = At(caller);
  Device& r = At(y);
  Device& to = At(z);
  // As in NoAnswer, the caller keeps its ringback and only its peer moves.
  c.peer = z;
  Release(r);
  to.state = LineState::Ringing;
  to.peer = caller;
  ++to.ringSerial;
  Report({Transition::Diverts, r.param, c.param, {}, 0, false, false, to.param, {}});
  return 0;
}

uint8_t CallModel::ForwardingFrom(int x, const Param* type, const Param* destination,
                                  Forward& out) const {
  // Checks one type and destination pair of a forwarding command. The type must be one byte within
  // the forward types. The destination must hold digits, must not be the device's own number, and
  // must be an extension or carry a trunk code. The destination is stored as the host sent it, for
  // the feature reports.
  if (type == nullptr || type->value.size() != 1 || type->value[0] < kForwardAlways ||
      type->value[0] > kForwardAlwaysOutside || destination == nullptr) {
    return kCommandCauseBadDevice;
  }
  std::string digits = DigitsOf(destination->value);
  if (digits.empty()) return kCommandCauseBadDevice;
  if (digits == At(x).number) return kCommandCauseWrongState;
  if (ExtensionByNumber(digits) < 0 && FreeTrunk(digits, nullptr) == -2) {
    return kCommandCauseUnknownNumber;
  }
  out.type = type->value[0];
  out.destination = destination->value;
  out.digits = digits;
  return 0;
}

uint8_t CallModel::SetForwarding(int x, const Message& m) {
  // Tags 3 and 4 forward internal calls, 5 and 6 outside calls; a PBX that does not tell them
  // apart applies the one forwarding it is given to both.
  Forward internal;
  Forward outside;
  const Param* internalType = m.Find(3);
  const Param* outsideType = m.Find(5);
  // At least one of the two type tags must be present.
  if (internalType == nullptr && outsideType == nullptr) return kCommandCauseBadDevice;
  if (internalType != nullptr) {
    if (uint8_t cause = ForwardingFrom(x, internalType, m.Find(4), internal)) return cause;
  }
  if (outsideType != nullptr) {
    if (uint8_t cause = ForwardingFrom(x, outsideType, m.Find(6), outside)) return cause;
  }
  // On a PBX that does not split forwarding, a command with only tags 3 and 4 also sets the same
  // forwarding for outside calls. On one that splits, that command clears the outside forwarding.
  if (!splitForwarding_) {
    if (outsideType == nullptr) outside = internal;
    if (internalType == nullptr) internal = outside;
  }
  Device& d = At(x);
  d.forward[0] = internal;
  d.forward[1] = outside;
  ReportForwarding(x);
  return 0;
}

void CallModel::ReportForwarding(int x) {
  const Device& d = At(x);
  const Forward& in = d.forward[0];
  const Forward& out = d.forward[1];
  // Tag 3 of the feature report says whether any forwarding is on.
  bool on = in.type != 0 || out.type != 0;
  std::vector<Param> extra = {{2, OneByte(kFeatureForwarding)}, {3, OneByte(on ? 1 : 0)}};
  // The first forwarding goes in tags 4 and 5; where outside calls are forwarded apart, theirs
  // in tags 6 and 7.
  const Forward& first = in.type != 0 || splitForwarding_ ? in : out;
  if (first.type != 0) {
    extra.push_back({4, OneByte(first.type)});
    extra.push_back({5, first.destination});
  }
  if (splitForwarding_ && out.type != 0) {
    extra.push_back({6, OneByte(out.type)});
    extra.push_back({7, out.destination});
  }
  Report({Transition::FeatureReport, d.param, {}, {}, 0, false, on, {}, std::move(extra)});
}

std::string CallModel::ClearForwarding(int x, uint8_t item) {
  Device& d = At(x);
  // Both forwardings are cleared whatever the item, and a report is sent only when something was
  // set. For example, clearing all forwarding when only dnd is on ends dnd and reports the
  // all-forwarding item as off.
  bool forwarded = d.forward[0].type != 0 || d.forward[1].type != 0;
  // The item that cancels all forwarding also ends do-not-disturb (a forwarding to nowhere).
  bool changed = forwarded || (item == kFeatureAllForwarding && d.dnd);
  d.forward[0] = d.forward[1] = Forward{};
  if (item == kFeatureAllForwarding) d.dnd = false;
  if (changed) {
    Report({Transition::FeatureReport,
            d.param,
            {},
            {},
            0,
            false,
            false,
            {},
            {{2, OneByte(item)}, {3, OneByte(0)}}});
  }
  return {};
}

Bytes CallModel::Originator(int index) const {
  // The originator of a waiting message: kind 1, its device ID in bytes 1 and 2, two zero
  // bytes, its number.
  const Device& d = At(index);
  Bytes p = {1};
  // PutU16 places the device ID, whereas NumberParam leaves those bytes zero; DigitsOf reads the
  // same number from both forms.
  PutU16(p, d.id);
  p.insert(p.end(), {0, 0});
  p.insert(p.end(), d.number.begin(), d.number.end());
  return p;
}

void CallModel::SetMessageWaiting(int x, bool on, const Bytes& originator) {
  // Keeps the list of originators whose messages are waiting. Originators are compared by their
  // digits, so the same number in either parameter form counts once. Setting reports even when the
  // originator was already listed, while clearing reports only when something was removed.
  Device& d = At(x);
  auto same = [&](const Bytes& p) { return DigitsOf(p) == DigitsOf(originator); };
  if (on) {
    if (std::none_of(d.waiting.begin(), d.waiting.end(), same)) d.waiting.push_back(originator);
    Report({Transition::FeatureReport,
            d.param,
            {},
            {},
            0,
            false,
            true,
            {},
            {{2, OneByte(kFeatureMessageWaiting)}, {3, OneByte(1)}, {4, originator}}});
    return;
  }
  std::vector<Bytes> removed;
  if (originator.empty()) {
    removed.swap(d.waiting);
  } else {
    auto it = std::find_if(d.waiting.begin(), d.waiting.end(), same);
    if (it != d.waiting.end()) {
      removed.push_back(*it);
      d.waiting.erase(it);
    }
  }
  if (removed.empty()) return;
  // A CTI 1.2 PBX (other than the VN9000) names the one originator cleared, or none for all;
  // the others list every originator cleared, each with its length.
  Bytes value;
  if (cti_ < 0x13000 && !vn9000_) {
    if (!originator.empty()) value = removed[0];
  } else {
    // For example, two originators of 9 and 7 bytes give a count of 2, then the byte 9 and its
    // bytes, then the byte 7 and its bytes.
    PutU16(value, static_cast<uint32_t>(removed.size()));
    for (const Bytes& p : removed) {
      value.push_back(static_cast<uint8_t>(p.size()));
      value.insert(value.end(), p.begin(), p.end());
    }
  }
  Report({Transition::FeatureReport,
          d.param,
          {},
          {},
          0,
          false,
          false,
          {},
          {{2, OneByte(kFeatureMessageWaiting)}, {3, OneByte(0)}, {4, value}}});
}

uint8_t CallModel::Completion(int x, uint8_t item) {
  // Items 1 and 0 set and cancel call completion. Setting needs the extension to be in Failed
  // after a busy call with a recorded target.
  Device& d = At(x);
  if (d.kind != DeviceKind::Extension) return kCommandCauseBadDevice;
  switch (item) {
    case 1:  // call back when the busy extension is free
      if (d.state != LineState::Failed || d.failedTo < 0) return kCommandCauseWrongState;
      d.completion = d.failedTo;
      Report({Transition::FeatureReport,
              d.param,
              {},
              {},
              0,
              false,
              true,
              {},
              {{2, OneByte(kFeatureCompletion)}, {3, OneByte(1)}}});
      return 0;
    case 0:  // cancel
      if (d.completion < 0) return kCommandCauseWrongState;
      Report({Transition::FeatureReport,
              d.param,
              {},
              {},
              0,
              false,
              false,
              {},
              {{2, OneByte(kFeatureCompletion)}, {3, OneByte(0)}}});
      d.completion = -1;
      return 0;
    case 5:  // an extension feature the host only forwards: taken without a change
      return 0;
    default:  // intrusion is not offered
      return kCommandCauseUnavailable;
  }
}

void CallModel::Completions() {
  // A requester that is free again is called back as soon as its busy extension is free: the
  // completion is used up and the PBX rings the requester with a recall from that extension,
  // which it places on the extension's behalf; answering it connects the two.
  for (int x = 0; x < DeviceCount(); ++x) {
    Device& d = At(x);
    // The requester and its target must both be idle and in service; otherwise the request waits
    // for a later pass. A requester ringing from a recall is no longer idle, so no second recall
    // starts for it.
    if (d.completion < 0 || d.state != LineState::Idle || !d.inService) continue;
    Device& target = At(d.completion);
    if (target.state != LineState::Idle || !target.inService) continue;
    // The target is put in ringback as if it had called, so answering connects the two like an
    // ordinary call.
    target.state = LineState::Ringback;
    target.peer = x;
    d.state = LineState::Ringing;
    d.peer = d.completion;
    d.recalling = true;
    d.completion = -1;
    Report({Transition::Recall, d.param, target.param, {}, 0, false, false, {}, {}});
  }
}

std::vector<Bytes> CallModel::FeatureQuery(const Message& m, int x) const {
  // Builds the reply to a feature query from the device's current state. Parameters 1 and 2 repeat
  // the request's device and item; Command has already checked that parameter 1 is present.
  const Device& d = At(x);
  const Param* itemParam = m.Find(2);
  uint8_t item = itemParam && itemParam->value.size() == 1 ? itemParam->value[0] : 0;
  Message r;
  r.code = m.code;
  r.kind = 2;
  r.sequence = m.sequence;
  r.params = {{1, m.Find(1)->value}, {2, itemParam ? itemParam->value : Bytes{}}};
  // The third parameter says whether the item is set, the fourth (and on) what it is set to.
  if (item == kFeatureForwarding) {
    const Forward& in = d.forward[0];
    const Forward& out = d.forward[1];
    r.params.push_back({3, OneByte(in.type != 0 || out.type != 0 ? 1 : 0)});
    // Uses the same first-forwarding choice as ReportForwarding, but tag 4 is sent even when
    // nothing is forwarded.
    const Forward& first = in.type != 0 || splitForwarding_ ? in : out;
    r.params.push_back({4, OneByte(first.type)});
    if (first.type != 0) r.params.push_back({5, first.destination});
    if (splitForwarding_ && out.type != 0) {
      r.params.push_back({6, OneByte(out.type)});
      r.params.push_back({7, out.destination});
    }
  } else if (item == kFeatureDoNotDisturb) {
    r.params.push_back({3, OneByte(d.dnd ? 1 : 0)});
    r.params.push_back({4, OneByte(0)});
  } else if (d.kind == DeviceKind::Extension) {
    std::vector<Param> value = FeatureValue(x, item);
    r.params.insert(r.params.end(), value.begin(), value.end());
  } else {
    r.params.push_back({3, OneByte(0)});
    r.params.push_back({4, OneByte(0)});
  }
  return {Encode(r)};
}

}  // namespace qrvn::pbxsim

namespace qrvn::pbxsim {

int CallModel::LeaderOf(int x) const {
  // The leader is found through x's peer. That device counts as x's leader when it holds x, when
  // it is in Conference with x among its parties, or when x is parked with it; otherwise the
  // result is -1.
  int leader = At(x).peer;
  if (leader < 0) return -1;
  const Device& l = At(leader);
  bool member = l.state == LineState::Conference && Has(l.parties, x);
  return l.held == x || member || Has(l.parked, x) ? leader : -1;
}

std::string CallModel::MultiParty(int x) const {
  // Returns why x is tied up in a consultation or conference, or an empty string for a plain
  // two-party call. Hold, Consult, BlindTransfer and Conference use this to refuse.
  const Device& d = At(x);
  if (d.state == LineState::Conference) return d.name + " leads a conference";
  if (d.held >= 0) return d.name + " is consulting (it holds " + At(d.held).name + ")";
  if (!d.parked.empty()) return d.name + " has parties parked for its conference";
  // x is the party being consulted: its peer keeps another call on hold while talking to x.
  if (int p = d.peer; p >= 0 && At(p).held >= 0 && At(p).peer == x) {
    return d.name + " is consulted by " + At(p).name;
  }
  int leader = LeaderOf(x);
  if (leader < 0) return {};
  const Device& l = At(leader);
  if (l.held == x) return d.name + " is held by " + l.name;
  if (l.state == LineState::Conference) return d.name + " is in the conference of " + l.name;
  return d.name + " is parked for the conference of " + l.name;
}

std::string CallModel::Consult(int x, const std::string& number) {
  // From Held, the held call moves to held and the device gets dial tone. From Connected, the
  // consultation hold is reported as well. A given number then routes the consultation call like a
  // dial.
  Device& d = At(x);
  if (d.kind != DeviceKind::Extension) return d.name + " cannot consult";
  if (d.state == LineState::Held) {
    // The call is on hold already: only the dial tone is new.
    d.held = d.peer;
    d.peer = -1;
    d.state = LineState::DialTone;
    Report({Transition::OffHook, d.param, {}, {}, 0, false, false, {}, {}});
  } else {
    if (d.state != LineState::Connected) {
      return d.name + " has no call to hold for a consultation (it is " + StateText(x) + ")";
    }
    if (std::string busy = MultiParty(x); !busy.empty()) return busy;
    d.held = d.peer;
    d.peer = -1;
    d.state = LineState::DialTone;
    Report({Transition::Consulted, d.param, At(d.held).param, {}, 0, false, false, {}, {}});
  }
  if (!number.empty()) Route(x, number);
  return {};
}

std::string CallModel::EndConsultation(int x) {
  // Ends the consultation call through EndActive and puts the device back in Held with its first
  // call. The held party is not touched, so the only events are those of the consultation's end.
  Device& d = At(x);
  int held = d.held;
  EndActive(x);
  d.state = LineState::Held;
  d.peer = held;
  d.held = -1;
  return {};
}

std::string CallModel::Swap(int x) {
  // Allowed only once the consultation is answered. The active and held calls trade places and
  // both stay linked, and the state remains Connected.
  Device& d = At(x);
  if (d.held < 0) return d.name + " holds no second call to swap with (it is " + StateText(x) + ")";
  if (d.state != LineState::Connected) {
    return d.name + " cannot swap before its consultation answers (it is " + StateText(x) + ")";
  }
  int active = d.peer;
  int held = d.held;
  d.peer = held;
  d.held = active;
  Report({Transition::Swapped, d.param, At(active).param, {}, 0, false, false, At(held).param, {}});
  return {};
}

std::string CallModel::Transfer(int x, int party) {
  // Joins the held party b with the consultation party c, which may still be ringing, and releases
  // the transferring extension. party, when given, must be the consultation party.
  Device& d = At(x);
  if (d.held < 0) return d.name + " holds no call to transfer (it is " + StateText(x) + ")";
  if (d.state != LineState::Ringback && d.state != LineState::Connected) {
    return d.name + " has no consultation to transfer to (it is " + StateText(x) + ")";
  }
  int c = d.peer;
  int b = d.held;
  if (party >= 0 && party != c) return d.name + " is not consulting " + At(party).name;
  Device& from = At(b);
  Device& to = At(c);
  // At least one of the two joined parties must be an extension.
  if (from.kind != DeviceKind::Extension && to.kind != DeviceKind::Extension) {
    return "the PBX does not join " + from.name + " and " + to.name + " without an extension";
  }
  Report({Transition::Transferred, d.param, from.param, {}, 0, false, false, to.param, {}});
  // The held party takes the transferring extension's place: it hears ringback while the
  // target still rings.
  from.peer = c;
  to.peer = b;
  from.state = to.state == LineState::Ringing ? LineState::Ringback : LineState::Connected;
  Release(d);
  return {};
}

std::string CallModel::BlindTransfer(int x, const std::string& digits, uint8_t* cause) {
  // Sends the extension's connected call to a number without consulting. An extension destination
  // must take the call itself; otherwise a free trunk carries it out. *cause gets the cause for
  // Command's reply: unknown number when the digits have no trunk code, wrong state in every other
  // case.
  Device& d = At(x);
  *cause = kCommandCauseWrongState;
  if (d.kind != DeviceKind::Extension) return d.name + " cannot transfer a call";
  if (d.state != LineState::Connected) {
    return d.name + " has no call to transfer (it is " + StateText(x) + ")";
  }
  if (std::string busy = MultiParty(x); !busy.empty()) return busy;
  int b = d.peer;
  Device& from = At(b);
  int y = ExtensionByNumber(digits);
  if (y >= 0) {
    // A transferred call is not forwarded: the extension itself must take it.
    Device& to = At(y);
    // The destination must differ from both sides and must be idle, in service and without dnd.
    if (y == x || y == b || Refusal(y, b) != 0) {
      return to.name + " cannot take the call (it is " + StateText(y) + (to.dnd ? ", dnd" : "") +
             ")";
    }
    from.peer = y;
    from.state = LineState::Ringback;
    to.state = LineState::Ringing;
    to.peer = b;
    ++to.ringSerial;
    Report({Transition::BlindTransferred, d.param, from.param, {}, 0, false, false, to.param, {}});
    Release(d);
    return {};
  }
  std::string outside;
  int t = FreeTrunk(digits, &outside);
  if (t == -2) {
    *cause = kCommandCauseUnknownNumber;
    return "no extension or trunk code in \"" + digits + "\"";
  }
  // This check comes after the trunk-code check, so an outside call to a number with no trunk code
  // is still refused as unknown number.
  if (from.kind == DeviceKind::Trunk) return "an outside call is not sent out on a second trunk";
  if (t == -1) return "no free trunk";
  Device& trunk = At(t);
  trunk.state = LineState::Ringing;
  trunk.peer = b;
  trunk.outgoing = true;
  trunk.outside = outside;
  from.state = LineState::Ringback;
  from.peer = t;
  Report({Transition::BlindTransferred,
          d.param,
          from.param,
          digits,
          0,
          false,
          false,
          trunk.param,
          {}});
  Release(d);
  return {};
}

std::string CallModel::Conference(int x) {
  // There are three paths. A consulting extension joins its held and consulted parties. An
  // extension at dial tone, failed or cleared with parked parties forms a five-party conference
  // from them. A connected extension parks its party and gets dial tone for the next one.
  Device& d = At(x);
  if (d.kind != DeviceKind::Extension) return d.name + " cannot lead a conference";
  if (d.held >= 0) return JoinConference(x);
  bool noCall = d.state == LineState::DialTone || d.state == LineState::Failed ||
                d.state == LineState::Cleared;
  if (noCall && !d.parked.empty()) {
    // A five-party conference needs at least two parked parties and can have up to four. With
    // three parked, the leader joins three parties.
    if (d.parked.size() < 2) return d.name + " has one party parked: a conference needs two";
    // The conference is formed on a dial tone: a device that has none gets it first.
    if (d.state != LineState::DialTone) {
      Report({Transition::OffHook, d.param, {}, {}, 0, false, false, {}, {}});
    }
    std::vector<Param> parties;
    uint8_t tag = 2;
    // Parties go into tags 2 upward, in the order they were parked.
    for (int p : d.parked) parties.push_back({tag++, At(p).param});
    Report({Transition::FiveConferenced, d.param, {}, {}, 0, false, false, {}, parties});
    d.state = LineState::Conference;
    // The parked list becomes the party list and is left empty.
    d.parties.swap(d.parked);
    d.fiveParty = true;
    return {};
  }
  // Parking needs a plain connected call in which x leads nothing and belongs to no one else's
  // conference.
  if (d.state != LineState::Connected || LeaderOf(x) >= 0) {
    std::string busy = MultiParty(x);
    return !busy.empty()
               ? busy
               : d.name + " has no call to add to a conference (it is " + StateText(x) + ")";
  }
  int p = d.peer;
  if (std::string busy = MultiParty(p); !busy.empty()) return busy;
  if (At(p).state != LineState::Connected) return At(p).name + " is " + StateText(p);
  // At most four parties can be parked.
  if (d.parked.size() == 4) return d.name + " has four parties parked already (conference now)";
  // The party waits, still connected to the PBX; the extension gets dial tone for the next.
  d.parked.push_back(p);
  d.peer = -1;
  d.state = LineState::DialTone;
  Report({Transition::Parked, d.param, At(p).param, {}, 0, false, false, {}, {}});
  return {};
}

std::string CallModel::JoinConference(int x) {
  // Needs an answered consultation, with b the held party and c the consulted one. Both stay
  // linked to x through their peer.
  Device& d = At(x);
  if (d.held < 0 || d.state != LineState::Connected) {
    return d.name + " has no answered consultation to join with a held call (it is " +
           StateText(x) + ")";
  }
  int b = d.held;
  int c = d.peer;
  Report({Transition::Conferenced, d.param, At(b).param, {}, 0, false, false, At(c).param, {}});
  d.state = LineState::Conference;
  d.parties = {b, c};
  d.peer = -1;
  d.held = -1;
  d.fiveParty = false;
  return {};
}

std::string CallModel::Leave(int x) {
  // A leader leaves its conference and stays off-hook. A member, or a party parked with a leader
  // in Conference, is removed. A party parked for a conference not yet formed cannot leave this
  // way.
  Device& d = At(x);
  if (d.state == LineState::Conference) {
    LeaderLeaves(x, false);
    return {};
  }
  int leader = LeaderOf(x);
  if (leader < 0 || At(leader).state != LineState::Conference) {
    return d.name + " is in no conference (it is " + StateText(x) + ")";
  }
  PartyLeaves(leader, x, false);
  return {};
}

void CallModel::PartyLeaves(int leader, int x, bool hangUp) {
  Device& l = At(leader);
  Device& p = At(x);
  // A party that hangs up, or one that is not an extension, is released; an extension that is
  // removed stays off-hook without a call.
  bool release = hangUp || p.kind != DeviceKind::Extension;
  auto gone = [&] {
    if (release) {
      Release(p);
    } else {
      Abandon(p);
    }
  };
  if (Has(l.parked, x)) {
    // A parked party has no connection to clear: its service ends.
    l.parked.erase(std::find(l.parked.begin(), l.parked.end(), x));
    Report({Transition::OnHook, p.param, {}, {}, 0, false, false, {}, {}});
    gone();
    return;
  }
  l.parties.erase(std::find(l.parties.begin(), l.parties.end(), x));
  // In a three-party conference the leader reports the drop, and the remaining party becomes its
  // two-party peer.
  if (!l.fiveParty) {
    Report({Transition::PartyDropped, l.param, p.param, {}, 0, false, false, {}, {}});
    if (release) Report({Transition::OnHook, p.param, {}, {}, 0, false, false, {}, {}});
    gone();
    // The two who stay talk on as a two-party call.
    l.state = LineState::Connected;
    // front() is the single party still left.
    l.peer = l.parties.front();
    l.parties.clear();
    return;
  }
  // A party of the five-party conference is cleared from its own side; the conference goes on
  // while it has a party.
  Report({release ? Transition::PartyHangsUp : Transition::Disconnected,
          p.param,
          l.param,
          {},
          0,
          false,
          false,
          {},
          {}});
  gone();
  // When the last party of a five-party conference leaves, the leader reports the conference
  // dropped with a count of 0 and stays off-hook without a call.
  if (l.parties.empty()) {
    Report({Transition::FiveConfDropped, l.param, {}, {}, 0, false, false, {}, {{2, OneByte(0)}}});
    Abandon(l);
    l.fiveParty = false;
  }
}

void CallModel::LeaderLeaves(int x, bool hangUp) {
  // The leader's end is reported first. In a three-party conference with at least one extension,
  // the two parties are linked to each other and talk on; otherwise every party is left without a
  // call. Hanging up reports on-hook and releases the leader, while leaving keeps it off-hook in
  // Cleared.
  Device& d = At(x);
  std::vector<int> parties;
  parties.swap(d.parties);
  std::vector<int> ended;  // parties left without a call
  if (d.fiveParty) {
    // Tag 2 carries the count and tags 3 upward the parties, so two parties give a count of 2 with
    // the parties in tags 3 and 4.
    std::vector<Param> extra = {{2, OneByte(static_cast<uint8_t>(parties.size()))}};
    uint8_t tag = 3;
    for (int p : parties) extra.push_back({tag++, At(p).param});
    Report({Transition::FiveConfDropped, d.param, {}, {}, 0, false, false, {}, extra});
    ended = parties;
  } else if (At(parties[0]).kind != DeviceKind::Extension &&
             At(parties[1]).kind != DeviceKind::Extension) {
    // Two outside parties are not joined without an extension: the conference ends.
    Report({Transition::ConferenceEnds, d.param, {}, {}, 0, false, false, {}, {}});
    ended = parties;
  } else {
    Report({Transition::ConferenceFallsBack, d.param, {}, {}, 0, false, false, {}, {}});
    At(parties[0]).peer = parties[1];
    At(parties[1]).peer = parties[0];
  }
  if (hangUp) {
    Report({Transition::OnHook, d.param, {}, {}, 0, false, false, {}, {}});
    Release(d);
  } else {
    Release(d);
    d.state = LineState::Cleared;
  }
  // Parties that are not extensions get an on-hook report and are released; extensions stay
  // off-hook in Cleared.
  for (int p : ended) {
    Device& party = At(p);
    if (party.kind != DeviceKind::Extension) {
      Report({Transition::OnHook, party.param, {}, {}, 0, false, false, {}, {}});
    }
    Abandon(party);
  }
}

void CallModel::ReleaseParked(int x) {
  // Each party parked for a conference gets an on-hook report and is left without a call: an
  // extension stays off-hook, and any other device is released.
  std::vector<int> parked;
  parked.swap(At(x).parked);
  for (int p : parked) {
    Device& party = At(p);
    Report({Transition::OnHook, party.param, {}, {}, 0, false, false, {}, {}});
    Abandon(party);
  }
}

uint8_t CallModel::MultiPartyCommand(const Message& m, int x, std::string* error) {
  // The parties the host names must be those the PBX sees in the device's calls.
  auto names = [&](uint8_t tag, int expected) {
    const Param* p = m.Find(tag);
    // A party that is left out is accepted; only a party named wrongly leads to a refusal.
    return p == nullptr || Locate(p->value) == expected;
  };
  const Device& d = At(x);
  switch (m.code) {
    case 23:  // transfer [2: the held party]
      if (!names(2, d.held)) return kCommandCauseWrongState;
      *error = Transfer(x, -1);
      return 0;
    case 24: {  // blind transfer [2: the destination]
      const Param* to = m.Find(2);
      std::string digits = to ? DigitsOf(to->value) : std::string();
      if (digits.empty()) return kCommandCauseBadDevice;
      uint8_t cause = 0;
      *error = BlindTransfer(x, digits, &cause);
      // Only blind transfer turns its own cause into the reply, so an unknown number is refused as
      // such.
      return error->empty() ? 0 : cause;
    }
    case 25:  // swap hold [2: the held party]
      if (!names(2, d.held)) return kCommandCauseWrongState;
      *error = Swap(x);
      return 0;
    case 26:  // conference [2: the consulted party] [3: the held party]
      if (!names(2, d.peer) || !names(3, d.held)) return kCommandCauseWrongState;
      *error = JoinConference(x);
      return 0;
    case 27: {  // remove party [1: the conference's device] [2: the party]
      const Param* second = m.Find(2);
      int p = second ? Locate(second->value) : -1;
      if (p < 0) return kCommandCauseBadDevice;
      if (p == x) {
        // The device names itself: a conference being set up is given up (the consultation
        // ends, the held call returns), a conference it leads is left.
        if (d.held >= 0) {
          *error = Retrieve(x);
        } else {
          *error = Leave(x);
        }
        return 0;
      }
      // Removing another party needs a conference that x leads with that party among its members.
      // Parked parties cannot be removed this way.
      if (d.state != LineState::Conference || !Has(d.parties, p)) return kCommandCauseWrongState;
      PartyLeaves(x, p, false);
      return 0;
    }
    default:
      return 0;
  }
}

}  // namespace qrvn::pbxsim

/*
 * Answers one PBX request at a time from a fixed device model, building each reply as encoded
 * bytes. Handle decodes the request, applies refused codes and the call model's per-command rules
 * (refuse, delay), then hands off to Respond. Respond sends session, version, device-data, group,
 * snapshot and poll requests to their own builders, and call-control codes to the call model.
 * DeviceData and GroupMembers read the call model's current copy of the data rather than model_,
 * since device actions change that copy. The session flags, the poll silence and the pinned
 * snapshot states are shared with scenario threads under mutex_.
 */
#include "pbxsim/pbx.h"

#include <algorithm>

#include "pbxsim/accounting.h"
#include "platform/clock.h"

namespace qrvn::pbxsim {

namespace {

Bytes TextBytes(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// Record layout: device word, in-service byte, number and name each as a length byte and its
// characters, then type, class of service, three reminder bytes (zero when no reminder is set),
// the attribute word and a closing zero. The length bytes are single bytes, so each text field is
// limited to 255 characters.
Bytes ExtensionRecord(const Extension& e) {
  Bytes r;
  PutU16(r, e.device);
  r.push_back(e.inService ? 1 : 0);
  r.push_back(static_cast<uint8_t>(e.number.size()));
  r.insert(r.end(), e.number.begin(), e.number.end());
  r.push_back(static_cast<uint8_t>(e.name.size()));
  r.insert(r.end(), e.name.begin(), e.name.end());
  r.push_back(e.type);
  r.push_back(e.classOfService);
  r.push_back(e.reminder ? 1 : 0);
  r.push_back(e.reminder ? Bcd(e.reminderHour) : 0);
  r.push_back(e.reminder ? Bcd(e.reminderMinute) : 0);
  r.push_back(e.reminder ? e.reminderFlags : 0);
  PutU16(r, e.attribute);
  r.push_back(0);
  return r;
}

// Record layout: trunk number word, attribute byte, length-prefixed text, type byte, value word,
// then three zero bytes.
Bytes TrunkRecord(const Trunk& t) {
  Bytes r;
  PutU16(r, t.number);
  r.push_back(t.attribute);
  r.push_back(static_cast<uint8_t>(t.text.size()));
  r.insert(r.end(), t.text.begin(), t.text.end());
  r.push_back(t.type);
  PutU16(r, t.value);
  r.insert(r.end(), {0, 0, 0});
  return r;
}

// DISA, BV and further feature numbers: index, length, digits, then a byte b and b + 2
// bytes more (b is 0 here).
Bytes IndexedRecord(const IndexedNumber& n) {
  Bytes r = {n.index, static_cast<uint8_t>(n.number.size())};
  r.insert(r.end(), n.number.begin(), n.number.end());
  r.insert(r.end(), {0, 0, 0});
  return r;
}

// Record layout: type byte, number word, length-prefixed dial digits, attribute byte, then the two
// value words.
Bytes GroupRecord(const Group& g) {
  Bytes r = {g.type};
  PutU16(r, g.number);
  r.push_back(static_cast<uint8_t>(g.dial.size()));
  r.insert(r.end(), g.dial.begin(), g.dial.end());
  r.push_back(g.attribute);
  PutU16(r, g.value1);
  PutU16(r, g.value2);
  return r;
}

// One device-data record with its paging key. The continuation search in DeviceData compares keys,
// so records must be listed in ascending key order.
struct Record {
  uint32_t key;
  Bytes bytes;
};

// Codes the PBX acknowledges with a plain positive reply when the call model does not handle them
// itself. Like the call model's codes, they are refused while the CTI service is suspended.
constexpr uint8_t kCallControl[] = {4,  5,  7,  8,  11, 12,  17,  19,  20,  21,  22,  23,  24,
                                    25, 26, 27, 97, 98, 104, 105, 133, 134, 145, 146, 148, 186};

}  // namespace

Pbx::Pbx(Model model)
    : model_(std::move(model)), cti_(CtiWord(model_.ctiVersion)), calls_(model_, cti_) {}

void Pbx::SetSystemStatus(uint8_t status) {
  calls_.SetSystemStatus(status);
}

bool Pbx::EventsWanted() {
  std::lock_guard lock(mutex_);
  return eventsWanted_;
}

void Pbx::SetPollSilent(bool silent) {
  std::lock_guard lock(mutex_);
  pollSilent_ = silent;
}

void Pbx::SetDeviceState(const Bytes& device, DeviceState state) {
  std::lock_guard lock(mutex_);
  states_[device] = std::move(state);
}

Bytes Pbx::ExtensionParam(const std::string& number) const {
  for (const Extension& e : model_.extensions) {
    // An empty number never matches, even if some extension has an empty number.
    if (e.number == number && !number.empty()) return ExtensionDevice(e, cti_);
  }
  return {};
}

Bytes Pbx::TrunkParam(uint16_t number) const {
  for (const Trunk& t : model_.trunks) {
    if (t.number == number) return TrunkDevice(t, cti_);
  }
  return {};
}

Answer Pbx::Positive(const Message& m, std::vector<Param> params) {
  Message r;
  r.code = m.code;
  r.kind = 2;
  r.sequence = m.sequence;
  r.params = std::move(params);
  Answer a;
  a.replies.push_back(Encode(r));
  return a;
}

Answer Pbx::Negative(const Message& m, uint8_t cause) {
  Answer a;
  // The negative reply is built by encoding an empty message of kind 1 with the request's code and
  // sequence, then passing it to NegativeReply with the cause.
  a.replies.push_back(NegativeReply(Encode(Message{m.code, 1, m.sequence, 0, {}, {}}), cause));
  return a;
}

Answer Pbx::Handle(const Bytes& request) {
  Answer silent;
  silent.silent = true;
  auto decoded = Decode(request);
  if (!decoded || decoded->kind != 1) return silent;  // only requests are answered
  const Message& m = *decoded;
  // Refused codes are checked before the command rules, so a refused code never uses up a rule.
  if (model_.refusedCodes.count(m.code)) return Negative(m, kCauseRefused);
  CommandRule rule = calls_.TakeRule(m.code);
  if (rule.delayMs > 0) {
    // The command is carried out when its answer is due, so that what happens meanwhile is
    // seen by it; the answer goes the way of the events.
    calls_.Timers().After(rule.delayMs, [this, m, rule] {
      calls_.Emit(rule.refuse ? Negative(m, rule.cause).replies : Respond(m).replies);
    });
    Answer a;
    a.delayedMs = rule.delayMs;
    return a;
  }
  if (rule.refuse) return Negative(m, rule.cause);
  return Respond(m);
}

Answer Pbx::Respond(const Message& m) {
  Answer silent;
  silent.silent = true;
  // Session open, closing and close request all clear the event registration; only event
  // registration (33) sets it.
  if (m.code == 1 || m.code == 2 || m.code == 33 || m.code == 131) {
    std::lock_guard lock(mutex_);
    eventsWanted_ = m.code == 33;
  }
  switch (m.code) {
    case 1:
      return SessionOpen(m);
    case 2:  // closing
      if (!model_.answerClosing) return silent;
      return Positive(m);
    case 33:   // event registration
    case 131:  // close request
      return Positive(m);
    case 38:
      return Snapshot(m);
    case 106:
      return GroupMembers(m);
    case 129:
      return Poll(m);
    case 143:
      return DeviceData(m);
    case 185:
      return Version(m);
    case 188:
      return SystemParameter(m);
    default:
      break;
  }
  bool callControl =
      CallModel::Handles(m.code) ||
      std::find(std::begin(kCallControl), std::end(kCallControl), m.code) != std::end(kCallControl);
  // A PBX that has suspended its CTI service refuses every command until it resumes; the
  // session, its data and the status poll are still answered.
  if (callControl && calls_.Suspended()) return Negative(m, kCommandCauseSuspended);
  // Codes handled by the call model take precedence over the fixed acknowledgement table.
  if (CallModel::Handles(m.code)) {
    Answer a;
    a.replies = calls_.Command(m);
    return a;
  }
  if (std::find(std::begin(kCallControl), std::end(kCallControl), m.code) !=
      std::end(kCallControl)) {
    return Positive(m);
  }
  return Negative(m, kCauseUnknownRequest);
}

Answer Pbx::SessionOpen(const Message& m) {
  Answer a;
  a.sessionOpen = true;
  // sessionOpen is set on every path, including the silent and negative ones, so the caller sees
  // the session as opened either way.
  if (model_.session == SessionAnswer::Silent) {
    a.silent = true;
    return a;
  }
  if (model_.session == SessionAnswer::Negative) {
    Answer n = Negative(m, kCauseRefused);
    n.sessionOpen = true;
    return n;
  }
  const Param* proposal = m.Find(1);
  // Binary framing counts as proposed only when parameter 1 is present and its first byte is 1. A
  // missing or empty parameter means text framing.
  bool binaryProposed = proposal && !proposal->value.empty() && proposal->value[0] == 1;
  if (binaryProposed && !model_.acceptBinary) {
    Answer n = Negative(m, kCauseTextOnly);
    n.sessionOpen = true;
    return n;
  }
  Answer p = Positive(m);
  p.sessionOpen = true;
  p.switchToBinary = binaryProposed;
  return p;
}

Answer Pbx::Version(const Message& m) {
  Answer silent;
  silent.silent = true;
  const Param* proposed = m.Find(2);
  std::string text = proposed ? std::string(proposed->value.begin(), proposed->value.end()) : "";
  switch (model_.negotiation) {
    case Negotiation::Silent:
      return silent;
    case Negotiation::Negative:
      return Negative(m, kCauseRefused);
    case Negotiation::Refuse:
      // In Refuse mode the host's proposed version text (parameter 2, empty when absent) must
      // equal the model's CTI version exactly.
      if (text != model_.ctiVersion) return Negative(m, kCauseRefused);
      break;
    case Negotiation::Answer:
      break;
  }
  std::vector<Param> params;
  params.push_back({1, {model_.modelCode}});
  params.push_back({2, {1}});
  params.push_back({3, TextBytes(model_.ctiVersion)});
  params.push_back({4, TextBytes(model_.romVersion)});
  params.push_back({5, TextBytes(std::to_string(model_.country))});
  for (const Capacity& c : Capacities(model_)) {
    Bytes v;
    // Each capacity is sent as a word when its size is 2, and otherwise as its value truncated to
    // one byte.
    if (c.size == 2) {
      PutU16(v, c.value);
    } else {
      v.push_back(static_cast<uint8_t>(c.value));
    }
    params.push_back({c.tag, v});
  }
  return Positive(m, std::move(params));
}

Answer Pbx::DeviceData(const Message& m) {
  const Param* cls = m.Find(1);
  if (!cls || cls->value.size() != 1) return Negative(m, kCauseBadParameter);
  uint8_t deviceClass = cls->value[0];
  // The device data as they are now: the device actions change names, classes and texts.
  const Model data = calls_.Data();
  // The host reads one device again after a change: its number instead of FF FF.
  const Param* which = m.Find(2);
  // A single-device read is only possible for extensions (1) and trunks (2). It needs a two-byte
  // parameter 2 other than FFFF and no paging key, so an FFFF number or any key gives the whole
  // class.
  bool one = (deviceClass == 1 || deviceClass == 2) && which && which->value.size() == 2 &&
             GetU16(which->value.data()) != 0xFFFF && m.Find(3) == nullptr;
  uint32_t wanted = one ? GetU16(which->value.data()) : 0;
  std::vector<Record> records;
  size_t countSize = 2;
  switch (deviceClass) {
    case 1:
      for (const Extension& e : data.extensions) {
        if (!one || e.device == wanted) records.push_back({e.device, ExtensionRecord(e)});
      }
      break;
    case 2:
      for (const Trunk& t : data.trunks) {
        if (!one || t.number == wanted) records.push_back({t.number, TrunkRecord(t)});
      }
      break;
    case 4:
    case 8:
    case 28: {
      // The DISA, BV and feature-number classes carry a one-byte record count. Their keys are the
      // record indexes.
      countSize = 1;
      const auto& list = deviceClass == 4   ? data.disa
                         : deviceClass == 8 ? data.bv
                                            : data.featureNumbers;
      for (const IndexedNumber& n : list) records.push_back({n.index, IndexedRecord(n)});
      break;
    }
    case 7:
      // The group class exists only from CTI word 0x13000 on. Below that the host is told there is
      // no data.
      if (cti_ < 0x13000) return Negative(m, kCauseNoData);
      for (const Group& g : data.groups) {
        // A group's key is its type in the high half and its number in the low half, so paging
        // runs through the groups by type, then by number.
        records.push_back({(static_cast<uint32_t>(g.type) << 16) | g.number, GroupRecord(g)});
      }
      break;
    case 32: {
      const Param* gp = m.Find(2);
      const Group* g = gp ? FindGroup(data, gp->value) : nullptr;
      if (!g) return Negative(m, kCauseNoData);
      // The member map: the group named again, then a bit per extension device number (bit 0
      // of the first map byte is device 1) in m units of 8 bytes, m in the byte before the
      // map; CTI versions after 1.313 put a reserved byte between the two.
      Bytes map = {QueueSubkindOf(g->type)};
      PutU16(map, g->number);
      map.push_back(g->type);
      map.push_back(0);
      Bytes bits;
      for (const Extension& e : data.extensions) {
        if (e.device == 0 ||
            std::find(g->members.begin(), g->members.end(), e.number) == g->members.end()) {
          continue;
        }
        const size_t bit = e.device - 1u;
        // The map grows in whole 8-byte units. For example, device 70 gives bit 69, and an 8-byte
        // map grows to (69/64+1)*8 = 16 bytes before bits[8] gets bit 5.
        if (bits.size() <= bit / 8) bits.resize((bit / 64 + 1) * 8, 0);
        bits[bit / 8] = static_cast<uint8_t>(bits[bit / 8] | (1u << (bit % 8)));
      }
      map.push_back(static_cast<uint8_t>(bits.size() / 8));
      if (cti_ > 0x13130) map.push_back(0);
      map.insert(map.end(), bits.begin(), bits.end());
      // The member map is answered in full, without the paging below.
      return Positive(m, {{1, {32}}, {2, map}});
    }
    default:
      return Negative(m, kCauseBadParameter);
  }
  // A single-device read that matched nothing is a no-data answer. An empty class is answered with
  // a count of zero.
  if (one && records.empty()) return Negative(m, kCauseNoData);
  size_t first = 0;
  size_t last = records.size();
  const Param* key = m.Find(3);
  if (key) {
    if (key->value.size() != 4) return Negative(m, kCauseBadParameter);
    // The 4-byte key takes its top two bytes from value[0] and value[1] and its low half from
    // GetU16 on the last two bytes. Indexed classes keep only the low half.
    uint32_t after = (static_cast<uint32_t>(key->value[0]) << 24) |
                     (static_cast<uint32_t>(key->value[1]) << 16) | GetU16(&key->value[2]);
    if (deviceClass == 4 || deviceClass == 8 || deviceClass == 28) after &= 0xFFFF;
    // A key of zero starts the class; any other key continues after the record it names.
    if (after != 0) {
      while (first < records.size() && records[first].key <= after) ++first;
    }
    // With a key, at most pageRecords records are sent from the first record after it. Without
    // one, every record goes in a single reply.
    last = std::min(records.size(), first + model_.pageRecords);
  }
  size_t count = last - first;
  if (countSize == 1) {
    // A one-byte count caps the reply at 255 records. The records beyond that are dropped from
    // this reply.
    count = std::min<size_t>(count, 255);
    last = first + count;
  }
  Message r;
  r.code = m.code;
  r.kind = 2;
  r.sequence = m.sequence;
  r.params.push_back({1, {deviceClass}});
  Bytes countBytes;
  if (countSize == 2) {
    PutU16(countBytes, static_cast<uint32_t>(count));
  } else {
    countBytes.push_back(static_cast<uint8_t>(count));
  }
  r.params.push_back({2, countBytes});
  for (size_t i = first; i < last; ++i) {
    r.trailer.insert(r.trailer.end(), records[i].bytes.begin(), records[i].bytes.end());
  }
  Answer a;
  a.replies.push_back(Encode(r));
  return a;
}

Answer Pbx::SystemParameter(const Message& m) {
  const Param* number = m.Find(3);
  if (!number || number->value.size() != 2) return Negative(m, kCauseBadParameter);
  uint16_t n = static_cast<uint16_t>(GetU16(number->value.data()));
  // The reply value always starts with the two-byte parameter number as requested. The code fields
  // are added only for a configured, non-empty parameter.
  Bytes value = number->value;
  auto it = model_.systemParameters.find(n);
  if (it != model_.systemParameters.end() && !it->second.empty()) {
    // Parameter number, a reserved byte, the code's length, then the code in four bytes.
    value.push_back(0);
    value.push_back(static_cast<uint8_t>(it->second.size()));
    Bytes code(4, 0);
    // The code is left-aligned in its four bytes, padded with zeros.
    std::copy(it->second.begin(), it->second.end(), code.begin());
    value.insert(value.end(), code.begin(), code.end());
  }
  return Positive(m, {{1, {1}}, {2, {1}}, {3, value}});
}

const Group* Pbx::FindGroup(const Model& data, const Bytes& p) {
  // The group parameter is 8 bytes starting with 33, with the queue subkind at byte 3 and the
  // group number at bytes 4 and 5. This is the same layout ParseValue builds for "queue".
  if (p.size() != 8 || p[0] != 33) return nullptr;
  uint16_t number = static_cast<uint16_t>(GetU16(&p[4]));
  for (const Group& g : data.groups) {
    if (QueueSubkindOf(g.type) == p[3] && g.number == number) return &g;
  }
  return nullptr;
}

Answer Pbx::GroupMembers(const Message& m) {
  const Param* gp = m.Find(1);
  if (!gp || gp->value.size() != 8) return Negative(m, kCauseBadParameter);
  const Model data = calls_.Data();
  const Group* g = FindGroup(data, gp->value);
  if (!g) return Negative(m, kCauseNoData);
  if (g->refuseMembers) return Negative(m, kCauseNoData);
  Bytes list;
  // The member list is a count word followed by each member's device parameter, length-prefixed. A
  // member number that names no extension gets a zero-length entry.
  PutU16(list, static_cast<uint32_t>(g->members.size()));
  for (const std::string& number : g->members) {
    Bytes p = ExtensionParam(number);
    list.push_back(static_cast<uint8_t>(p.size()));
    list.insert(list.end(), p.begin(), p.end());
  }
  return Positive(m, {{1, gp->value}, {3, list}});
}

Answer Pbx::Snapshot(const Message& m) {
  const Param* device = m.Find(1);
  if (!device || device->value.empty()) return Negative(m, kCauseBadParameter);
  DeviceState state;
  bool pinned = false;
  {
    std::lock_guard lock(mutex_);
    auto it = states_.find(device->value);
    if (it != states_.end()) {
      state = it->second;
      pinned = true;
    }
  }
  if (!pinned) state = calls_.Snapshot(device->value);
  std::vector<Param> params = {{1, {state.mode}}};
  // Parameter 2 is sent only when the state names another device.
  if (!state.other.empty()) params.push_back({2, state.other});
  return Positive(m, std::move(params));
}

Answer Pbx::Poll(const Message& m) {
  {
    std::lock_guard lock(mutex_);
    if (pollSilent_) {
      Answer a;
      a.silent = true;
      return a;
    }
  }
  uint8_t status = calls_.SystemStatus();
  // The same status byte is reported in both parameters.
  return Positive(m, {{1, {status}}, {2, {status}}});
}

}  // namespace qrvn::pbxsim

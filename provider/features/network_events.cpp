// Queued, Reached and CallerID: a party parked in a PBX queue, an outgoing call through a CO
// line that reached the network, and the network's identification of a call's parties.
#include "provider/features/network_events.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "provider/calls/call_identity.h"
#include "provider/calls/call_table.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/provider_log.h"
#include "provider/features/diversion_events.h"

namespace qrvn::provider {
namespace {

// The PBX state after it lost messages: the PBX's view of a device cannot be asked for then.
constexpr uint32_t kPbxMessagesLost = 5;
// The snapshot mode of a CO line that belongs to the call that reached the network.
constexpr uint8_t kModeLineReached = 6;
// The tag of Reached's dialled number.
constexpr uint32_t kDialledTag = 3;

// The forms of CallerID's identification (its first byte).
constexpr uint8_t kIdentityOfCoLine = 2;
constexpr uint8_t kIdentityCalling = 3;
constexpr uint8_t kIdentityCalled = 4;
// The element types of an identification.
constexpr uint8_t kCallingNumber = 2;
constexpr uint8_t kCallingName = 3;
constexpr uint8_t kCallingBoth = 4;  // number, a 0 byte, name
constexpr uint8_t kCalledNumber = 6;
constexpr uint8_t kCalledNumberAlt = 129;
constexpr uint8_t kCalledName = 7;
constexpr uint8_t kCalledBoth = 8;
// Room for one text of an identification.
constexpr size_t kNetworkTextRoom = 128;

// The record checks every handler here makes before it acts on a call.
bool Sound(const CallRecord* call) {
  return ValidCall(call) && InfoOf(call) != nullptr;
}

// Writes text into a 256-character field of a call record, cut to fit.
void CopyField(char (&field)[256], std::string_view text) {
  const size_t n = std::min<size_t>(text.size(), sizeof field - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// ---- Queued ----

// The leaving device's calls with the staying device: they end.
bool ClearLeavingCalls(CVN2448Driver& owner, std::span<const uint32_t> leaving, uint32_t staying) {
  for (uint32_t key : leaving) {
    const CallWalk walk = WalkOf(owner, key);
    if (walk.place.list == nullptr) return false;
    for (CallRecord* call : walk.calls) {
      if (!walk.Still(call)) continue;
      if (!Sound(call)) return false;
      if (!StateIn(StateOf(call), {LINECALLSTATE_CONNECTED, LINECALLSTATE_ONHOLD})) continue;
      if (!LinkMatches(LinkOf(call), leaving[0], std::span<const uint32_t>(&staying, 1))) continue;
      CallCleared(owner, call, LINECALLSTATE_IDLE, 0);
    }
  }
  return true;
}

// ---- Reached ----

// The dialled number of the optional third parameter (after its kind byte), or empty.
std::string DialledOf(const EventView& event) {
  if (event.params.size() < 3 || event.params[2].tag != kDialledTag) return {};
  const std::span<const uint8_t> value = event.Value(2);
  if (value.size() < 2) return {};
  const auto* digits = reinterpret_cast<const char*>(value.data()) + 1;
  return {digits, strnlen(digits, value.size() - 1)};
}

// What became of a CO line whose call belongs to another link.
enum class Takeover { Failed, Ended, Done };

// The CO line still carries a call of another link: when the PBX says the line belongs to the
// reached call, the old calls end and the line gets a new call on the outgoing call's link.
Takeover TakeOverLine(CVN2448Driver& owner, const EventView& event, uint32_t key, CallRecord* stale,
                      CallRecord* out, CallRecord*& line) {
  if (owner.parts.session != nullptr &&
      owner.parts.session->PbxSystemStatus() == kPbxMessagesLost) {
    DeferEvent(owner, event);
    return Takeover::Ended;
  }
  WriteEventLog(owner, LogFormat("CheckModeBySnapShot[%x]", StateOf(stale)));
  Snapshot snapshot;
  if (DeviceSnapshot(owner, event.Value(1), snapshot) != 1 || snapshot.Mode() != kModeLineReached) {
    return Takeover::Ended;
  }
  if (CallRecord* partner = FindPartnerCall(stale); partner != nullptr) ClearLink(partner);
  const CallWalk walk = WalkOf(owner, key);
  CallCleared(owner, stale, LINECALLSTATE_IDLE, 0);
  for (CallRecord* call : walk.calls) {
    if (call == stale || !walk.Still(call)) continue;
    if (StateIn(StateOf(call), {LINECALLSTATE_IDLE, LINECALLSTATE_DISCONNECTED})) continue;
    // The outgoing call's link stays with it: released later, an old call that still carried
    // the link would empty the slot of the outgoing call.
    if (LinkOf(call) != nullptr && LinkOf(call) == LinkOf(out)) ClearLink(call);
    CallCleared(owner, call, LINECALLSTATE_IDLE, 0);
  }
  line = NewCall(owner, key, LINECALLSTATE_OFFERING);
  if (line == nullptr) return Takeover::Failed;
  // Clearing the old calls may have taken the outgoing call's link with them.
  CallLink* link = LinkOf(out);
  if (link == nullptr) {
    link = CreateCallLink(owner, out, line, {}, 0);
  } else {
    RejoinLink(link, out, KeyOf(out), line, key);
    if (!SetLink(line, link)) link = nullptr;
  }
  if (link == nullptr) {
    // Never announced: it goes without a word to the telephony service.
    FreeCallInfoData(owner, line, false);
    line = nullptr;
    return Takeover::Failed;
  }
  AnnounceCall(owner, line);
  return Takeover::Done;
}

// A call reached by the network is connected (it is reported only when its state changes).
void Connect(CVN2448Driver& owner, CallRecord* call) {
  call->bRecall = 0;
  if (StateOf(call) != LINECALLSTATE_CONNECTED) ReportState(owner, call, LINECALLSTATE_CONNECTED);
}

// ---- CallerID ----

// The four texts of a network identification.
struct NetworkIdentity {
  std::string callingNumber;
  std::string callingName;
  std::string calledNumber;
  std::string calledName;
  bool Empty() const {
    return callingNumber.empty() && callingName.empty() && calledNumber.empty() &&
           calledName.empty();
  }
};

// The characters of an element up to its first 0 byte, cut to the room of a text; control
// characters become blanks, as in every identification text.
std::string TextOf(std::span<const uint8_t> bytes) {
  const auto end = std::find(bytes.begin(), bytes.end(), uint8_t{0});
  const auto n = std::min<size_t>(static_cast<size_t>(end - bytes.begin()), kNetworkTextRoom - 1);
  std::string text(reinterpret_cast<const char*>(bytes.data()), n);
  std::replace_if(
      text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 32; }, ' ');
  return text;
}

// A number and a name in one element, split at the first 0 byte.
void SplitPair(std::span<const uint8_t> content, std::string& number, std::string& name) {
  const auto zero = std::find(content.begin(), content.end(), uint8_t{0});
  const auto at = static_cast<size_t>(zero - content.begin());
  number = TextOf(content.first(at));
  name = at < content.size() ? TextOf(content.subspan(at + 1)) : std::string();
}

// One element: its length byte (which counts the type byte), its type and its characters.
struct Element {
  uint8_t type = 0;
  std::span<const uint8_t> content;
};

// The element at pos, moving pos past it; false at the end or for a cut element.
bool NextElement(std::span<const uint8_t> bytes, size_t& pos, Element& element) {
  if (pos >= bytes.size()) return false;
  const size_t length = bytes[pos];
  if (length == 0 || length > bytes.size() - pos - 1) return false;
  element.type = bytes[pos + 1];
  element.content = bytes.subspan(pos + 2, length - 1);
  pos += 1 + length;
  return true;
}

// A part with its own length byte at pos, moving pos past it; false when it is cut.
bool CountedPart(std::span<const uint8_t> bytes, size_t& pos, std::span<const uint8_t>& part) {
  if (pos >= bytes.size()) return false;
  const size_t length = bytes[pos];
  if (length > bytes.size() - pos - 1) return false;
  part = bytes.subspan(pos + 1, length);
  pos += 1 + length;
  return true;
}

// Reads the texts of an element list; types it does not know are skipped.
void ReadElements(std::span<const uint8_t> list, NetworkIdentity& id) {
  size_t pos = 0;
  Element element;
  while (NextElement(list, pos, element)) {
    switch (element.type) {
      case kCallingNumber:
        id.callingNumber = TextOf(element.content);
        break;
      case kCallingName:
        id.callingName = TextOf(element.content);
        break;
      case kCallingBoth:
        SplitPair(element.content, id.callingNumber, id.callingName);
        break;
      case kCalledNumber:
      case kCalledNumberAlt:
        id.calledNumber = TextOf(element.content);
        break;
      case kCalledName:
        id.calledName = TextOf(element.content);
        break;
      case kCalledBoth:
        SplitPair(element.content, id.calledNumber, id.calledName);
        break;
      default:
        break;
    }
  }
}

// Decodes CallerID's identification; device receives the CO line form's device parameter.
// False when there is nothing to take: an unknown form, a cut part, or no text at all.
bool ReadIdentification(std::span<const uint8_t> param, NetworkIdentity& id,
                        std::span<const uint8_t>& device) {
  if (param.empty()) return false;
  size_t pos = 1;
  std::span<const uint8_t> list;
  if (param[0] == kIdentityOfCoLine) {
    if (!CountedPart(param, pos, device) || !CountedPart(param, pos, list)) return false;
    ReadElements(list, id);
    // The network's own identification may follow, wrapped in one element.
    if (Element wrapped; NextElement(param, pos, wrapped) && wrapped.type == kCallingBoth) {
      ReadElements(wrapped.content, id);
    }
  } else if (param[0] == kIdentityCalling || param[0] == kIdentityCalled) {
    if (!CountedPart(param, pos, list) || list.empty()) return false;
    ReadElements(list, id);
  } else {
    return false;
  }
  return !id.Empty();
}

// Writes a network text into an identification text. A number follows the "=" rule (behind
// the "=" of a CO-line identification); any other text is replaced whole, since written over
// its beginning a shorter text would keep the old one's tail.
void WriteNetworkText(LINECALLINFO* info, IdPart part, const std::string& value, bool number) {
  char* text = IdTextOf(info, part);
  if (text == nullptr || value.empty()) return;
  if (!number || text[0] != 'C') text[0] = '\0';
  AddOutsideNumber(text, kIdTextSize, value);
}

// Gives a call the network's identification; when its line is open, a given calling number
// (and, with reportCalled, a given called number) is reported and marked reported.
void GiveIdentity(CVN2448Driver& owner, CallRecord* call, const NetworkIdentity& id,
                  bool reportCalled) {
  LINECALLINFO* info = InfoOf(call);
  if (info == nullptr) return;
  WriteNetworkText(info, IdPart::Caller, id.callingNumber, true);
  WriteNetworkText(info, IdPart::CallerName, id.callingName, false);
  WriteNetworkText(info, IdPart::Called, id.calledNumber, true);
  WriteNetworkText(info, IdPart::CalledName, id.calledName, false);
  const LineDevice* line = LineAt(owner, KeyOf(call) >> 16);
  if (line == nullptr || !LineOpen(owner, *line)) return;
  if (!id.callingNumber.empty()) {
    call->bCallerIdReported = 1;
    PostCall(owner, call, LINE_CALLINFO, LINECALLINFOSTATE_CALLERID, 0, 0);
  }
  if (reportCalled && !id.calledNumber.empty()) {
    call->bCalledIdReported = 1;
    PostCall(owner, call, LINE_CALLINFO, LINECALLINFOSTATE_CALLEDID, 0, 0);
  }
}

// The party on the target call's own side: a trunk shows itself with the caller's number
// behind its "=", any other device takes the caller's number as it is.
void SetLocalParty(CVN2448Driver& owner, CallRecord* call, const CallPlace& place,
                   const NetworkIdentity& id) {
  if (!id.callingNumber.empty()) {
    if (DeviceKind(owner, place.lineIndex) >= 2) {
      CopyField(call->szLocalNumber, id.callingNumber);
    } else {
      CopyField(call->szLocalNumber,
                "CO" + std::string(DialNumberOf(*place.address)) + "=" + id.callingNumber);
    }
  }
  if (!id.callingName.empty()) CopyField(call->szLocalName, id.callingName);
}

// Passes the identification on to the calls the target call is linked with: the slots the CO
// line form names, or else every call a device list's link offered.
void PassOn(CVN2448Driver& owner, CallRecord* target, const NetworkIdentity& id,
            std::span<const uint8_t> device) {
  CallLink* link = LinkOf(target);
  if (link == nullptr) return;
  if (!device.empty()) {
    for (uint32_t key : KeysOf(owner, device)) {
      CallRecord* slot = nullptr;
      if (key == link->dwKeyA) {
        slot = link->pCallA;
      } else if (key == link->dwKeyB) {
        slot = link->pCallB;
      } else {
        return;  // a device the call is not linked with: the rest is not for this call
      }
      if (slot != target && Sound(slot) && LinkOf(slot) == link) {
        GiveIdentity(owner, slot, id, true);
      }
    }
    return;
  }
  if (link->dwListForm != kListDevices) return;
  const uint8_t* list = ConnectionListOf(link);
  if (list == nullptr) return;
  const std::vector<uint32_t> members =
      ListKeys(owner, std::span<const uint8_t>(list, size_t{list[0]} * 8 + 3));
  for (uint32_t member : members) {
    for (CallRecord* call : CallsAt(owner, member)) {
      if (call != target && LinkOf(call) == link) GiveIdentity(owner, call, id, false);
    }
  }
}

}  // namespace

bool Queued(CVN2448Driver& owner, const EventView& event) {
  if (event.Value(0).empty() || event.Value(1).empty()) return false;
  const std::vector<uint32_t> leaving = KeysOf(owner, event.Value(0));
  const std::vector<uint32_t> staying = KeysOf(owner, event.Value(1));
  if (!leaving.empty() && !staying.empty() && !ClearLeavingCalls(owner, leaving, staying[0])) {
    return false;
  }
  // The parties that stay wait in the PBX as held consultations, with nobody linked to them.
  for (uint32_t key : staying) {
    for (CallRecord* call : CallsAt(owner, key)) {
      if (!Sound(call)) return false;
      if (StateOf(call) != LINECALLSTATE_CONNECTED) continue;
      ClearLink(call);
      call->dwCallMark = kMarkHeldConsultation;
      PostCall(owner, call, LINE_CALLINFO, LINECALLINFOSTATE_RELATEDCALLID, 0, 0);
    }
  }
  return true;
}

bool Reached(CVN2448Driver& owner, const EventView& event) {
  if (event.Value(0).empty() || event.Value(1).empty()) return false;
  const std::vector<uint32_t> calling = KeysOf(owner, event.Value(0));
  const std::vector<uint32_t> lines = KeysOf(owner, event.Value(1));
  // The outgoing call: ringing out (or already connected) on its link.
  CallRecord* out = nullptr;
  uint32_t outKey = 0;
  for (uint32_t key : calling) {
    for (CallRecord* call : CallsAt(owner, key)) {
      if (!Sound(call)) return false;
      if (out == nullptr &&
          StateIn(StateOf(call), {LINECALLSTATE_RINGBACK, LINECALLSTATE_CONNECTED}) &&
          LinkOf(call) != nullptr) {
        out = call;
        outKey = key;
      }
    }
  }
  if (out == nullptr) return true;
  // The CO line's call on the same link.
  CallRecord* line = nullptr;
  for (uint32_t key : lines) {
    CallRecord* stale = nullptr;
    for (CallRecord* call : CallsAt(owner, key)) {
      if (!Sound(call)) return false;
      if (StateOf(call) == LINECALLSTATE_IDLE) continue;
      const CallLink* link = LinkOf(call);
      if (link != nullptr && link == LinkOf(out) &&
          (link->dwKeyA == outKey || link->dwKeyB == outKey)) {
        if (line == nullptr) line = call;
      } else if (stale == nullptr) {
        stale = call;
      }
    }
    if (stale == nullptr) continue;
    const Takeover result = TakeOverLine(owner, event, key, stale, out, line);
    if (result == Takeover::Failed) return false;
    if (result == Takeover::Ended) return true;
  }
  Connect(owner, out);
  if (line == nullptr) return true;
  if (StateOf(line) == LINECALLSTATE_ONHOLD) CountCallAs(owner, line, CallCount::Active);
  Connect(owner, line);
  if (CallPlace place; PlaceOf(owner, KeyOf(line), place)) {
    CopyField(line->szLocalNumber,
              "CO" + std::string(DialNumberOf(*place.address)) + "=" + DialledOf(event));
  }
  ExchangeConnectedIds(owner, out, line);
  return true;
}

bool CallerID(CVN2448Driver& owner, const EventView& event) {
  if (event.Value(0).empty() || event.Value(1).empty()) return false;
  NetworkIdentity id;
  std::span<const uint8_t> device;
  if (!ReadIdentification(event.Value(1), id, device)) return true;
  const std::vector<uint32_t> keys = KeysOf(owner, event.Value(0));
  // A call made by a request is reported at dial tone first: the identification waits for it.
  for (uint32_t key : keys) {
    for (CallRecord* call : CallsAt(owner, key)) {
      if (!Sound(call)) return false;
      if (StateOf(call) == LINECALLSTATE_DIALTONE && call->bMadeByRequest == 1) {
        DeferEvent(owner, event);
        return true;
      }
    }
  }
  for (uint32_t key : keys) {
    CallPlace place;
    if (!PlaceOf(owner, key, place)) continue;
    for (CallRecord* call : CallsAt(owner, key)) {
      if (!StateIn(StateOf(call), {LINECALLSTATE_RINGBACK, LINECALLSTATE_DIALING,
                                   LINECALLSTATE_CONNECTED, LINECALLSTATE_PROCEEDING})) {
        continue;
      }
      SetLocalParty(owner, call, place, id);
      GiveIdentity(owner, call, id, true);
      PassOn(owner, call, id, device);
      return true;
    }
  }
  return true;
}

void InstallNetworkEventHandlers() {
  SetEventHandler(kQueued, &Queued);
  SetEventHandler(kReached, &Reached);
  SetEventHandler(kCallerID, &CallerID);
}

}  // namespace qrvn::provider

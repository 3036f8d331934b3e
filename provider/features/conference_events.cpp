// ConferencedInform, ConfPartyDroppedInform, FiveConferenced and FiveConfDropped.
#include "provider/features/conference_events.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "provider/calls/call_identity.h"
#include "provider/calls/call_status.h"
#include "provider/calls/call_table.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/device_directory.h"
#include "provider/core/provider_log.h"
#include "provider/queries/initial_blocks.h"
#include "provider/session/device_model.h"

namespace qrvn::provider {
namespace {

// The most legs a conference of the PBX has (its five-party conference).
constexpr size_t kMaxLegs = 5;

// The other slot of the link a call sits in: its call and key; found is false when the call
// is in neither slot.
struct OtherSlot {
  CallRecord* call = nullptr;
  uint32_t key = 0;
  bool found = false;
};
OtherSlot OtherSlotOf(const CallLink* link, const CallRecord* call) {
  if (link == nullptr) return {};
  if (link->pCallA == call) return {link->pCallB, link->dwKeyB, true};
  if (link->pCallB == call) return {link->pCallA, link->dwKeyA, true};
  return {};
}

// True when the call is a valid record still in the list of its own address.
bool StillListed(CVN2448Driver& owner, const CallRecord* call) {
  CallPlace place;
  return ValidCall(call) && PlaceOf(owner, KeyOf(call), place) && InList(call, place.list);
}

// Ends the conference DevSpecific block of a party call and tells the application.
void ClearConferenceBlock(CVN2448Driver& owner, CallRecord* call) {
  LINECALLINFO* info = InfoOf(call);
  if (info == nullptr) return;
  SetBlockWord(info, kCallDevSpecificOffset, 0);
  PostCall(owner, call, LINE_CALLINFO, LINECALLINFOSTATE_DEVSPECIFIC, kQrConferenced,
           kQrRemoveParty);
}

void SetLinkType(CallRecord* call, uint32_t type) {
  if (CallLink* link = LinkOf(call); link != nullptr) link->dwLinkType = type;
}

// The conference calls of an address (connected calls that came from a conference, and calls
// pending one) end: their records go and they are cleared to idle.
void ClearConferenceCalls(CVN2448Driver& owner, uint32_t key) {
  for (CallRecord* call : CallsAt(owner, key)) {
    const uint32_t state = StateOf(call);
    const LINECALLINFO* info = InfoOf(call);
    if (info == nullptr ||
        !(state == LINECALLSTATE_ONHOLDPENDCONF ||
          (state == LINECALLSTATE_CONNECTED && info->dwOrigin == LINECALLORIGIN_CONFERENCE))) {
      continue;
    }
    ClearLink(call);
    CallCleared(owner, call, LINECALLSTATE_IDLE, 0);
  }
}

// The conferenced calls of an address, in list order; false when a record fails its checks.
bool ConferencedCalls(CVN2448Driver& owner, uint32_t key, std::vector<CallRecord*>& legs) {
  legs.clear();
  for (CallRecord* call : CallsAt(owner, key)) {
    if (!ValidCall(call)) return false;
    if (StateOf(call) == LINECALLSTATE_CONFERENCED) legs.push_back(call);
  }
  return true;
}

// ---- ConferencedInform ----

// The two legs of the conferencing extension and the parties' calls.
struct Legs {
  CallRecord* l1 = nullptr;  // connected leg, to the first party
  CallRecord* p1 = nullptr;
  CallRecord* l2 = nullptr;  // held leg, to the second party
  CallRecord* p2 = nullptr;
};

enum class LegSearch { Found, Missing, Deferred, Bad };

LegSearch FindLegs(CVN2448Driver& owner, const EventView& event, uint32_t d,
                   std::span<const uint32_t> first, std::span<const uint32_t> second, Legs& legs) {
  for (CallRecord* call : CallsAt(owner, d)) {
    if (!ValidCall(call)) return LegSearch::Bad;
    const uint32_t state = StateOf(call);
    const CallLink* link = LinkOf(call);
    if (legs.p1 == nullptr && state == LINECALLSTATE_CONNECTED && LinkMatches(link, d, first)) {
      legs.l1 = call;
      legs.p1 = FindPartnerCall(call);
    } else if (legs.p2 == nullptr && state == LINECALLSTATE_ONHOLD &&
               LinkMatches(link, d, second)) {
      // The request that asked for the conference has not had its reply yet.
      if (call->bCommandPending.load() == 1) {
        DeferEvent(owner, event);
        return LegSearch::Deferred;
      }
      legs.l2 = call;
      legs.p2 = FindPartnerCall(call);
    }
    if (legs.p1 != nullptr && legs.p2 != nullptr) return LegSearch::Found;
  }
  return LegSearch::Missing;
}

void FillRecord(ConferenceRecord& record, CallRecord* party1, CallRecord* party2, CallRecord* leg1,
                CallRecord* leg2) {
  record.pPartyCall1 = party1;
  record.dwPartyKey1 = KeyOf(party1);
  record.pPartyCall2 = party2;
  record.pLegCall1 = leg1;
  record.dwLegKey1 = KeyOf(leg1);
  record.pLegCall2 = leg2;
  record.dwLegKey2 = KeyOf(leg2);
}

// The conference call of d for a conference being formed: the last call pending a conference
// (earlier ones end), or a new one. Null when memory is short.
CallRecord* ConferenceCallFor(CVN2448Driver& owner, uint32_t d) {
  std::vector<CallRecord*> pending;
  for (CallRecord* call : CallsAt(owner, d)) {
    if (StateOf(call) == LINECALLSTATE_ONHOLDPENDCONF) pending.push_back(call);
  }
  for (size_t i = 0; i + 1 < pending.size(); ++i) {
    CallCleared(owner, pending[i], LINECALLSTATE_IDLE, 0);
  }
  if (!pending.empty()) {
    CallRecord* x = pending.back();
    // The conference call of a transfer completed as a conference is reported now.
    if (x->bMadeByRequest == 1) {
      ReportState(owner, x, LINECALLSTATE_ONHOLDPENDCONF);
      x->bMadeByRequest = 0;
    }
    return x;
  }
  CallRecord* x = NewCall(owner, d, LINECALLSTATE_ONHOLDPENDCONF, 0, true);
  if (x == nullptr) return nullptr;
  if (AttachConference(x) == nullptr) {
    FreeCallInfoData(owner, x, true);
    return nullptr;
  }
  AnnounceCall(owner, x);
  PostCall(owner, x, LINE_CALLSTATE, LINECALLSTATE_ONHOLDPENDCONF, 0,
           LINEMEDIAMODE_INTERACTIVEVOICE);
  return x;
}

bool FormConference(CVN2448Driver& owner, uint32_t d, const Legs& legs) {
  CallRecord* x = ConferenceCallFor(owner, d);
  if (x == nullptr) return false;
  // A conference call made by a request may not carry its record yet.
  ConferenceRecord* record = ConferenceOf(x);
  if (record == nullptr) record = AttachConference(x);
  if (record != nullptr) FillRecord(*record, legs.p1, legs.p2, legs.l1, legs.l2);
  SetLinkType(legs.l1, kLinkConferenceLeg);
  SetLinkType(legs.l2, kLinkConferenceLeg);
  MakeConferenced(owner, legs.l2);
  MakeConferenced(owner, legs.l1);
  x->bRecall = 0;
  CountCallAs(owner, x, CallCount::Active);
  ReportState(owner, x, LINECALLSTATE_CONNECTED);
  PostCall(owner, x, LINE_CALLINFO, LINECALLINFOSTATE_RELATEDCALLID, 0, 0);
  // Each party learns who joined: the device on the other leg.
  const OtherSlot first = OtherSlotOf(LinkOf(legs.l1), legs.l1);
  const OtherSlot second = OtherSlotOf(LinkOf(legs.l2), legs.l2);
  if (WriteConferenceBlock(owner, legs.p1, second.key)) {
    PostCall(owner, legs.p1, LINE_CALLINFO, LINECALLINFOSTATE_DEVSPECIFIC, kQrConferenced,
             kQrAddParty);
  }
  if (WriteConferenceBlock(owner, legs.p2, first.key)) {
    PostCall(owner, legs.p2, LINE_CALLINFO, LINECALLINFOSTATE_DEVSPECIFIC, kQrConferenced,
             kQrAddParty);
  }
  return true;
}

// The PBX formed the conference without the legs the event names: the extension's connected
// call to the first party becomes one leg, a new leg joins the second party's call, and a new
// conference call holds them.
bool FallbackConference(CVN2448Driver& owner, const EventView& event, uint32_t d, uint32_t a,
                        uint32_t b) {
  const std::span<const uint8_t> aParam = event.Value(1);
  const std::span<const uint8_t> bParam = event.Value(2);
  if ((aParam[0] == kParamTrunk && bParam[0] == kParamTrunk) || DeviceKind(owner, a >> 16) == 3 ||
      DeviceKind(owner, b >> 16) == 3) {
    return true;
  }
  CallRecord* ld = nullptr;
  CallRecord* pa = nullptr;
  for (CallRecord* call : CallsAt(owner, d)) {
    const CallLink* link = LinkOf(call);
    if (StateOf(call) != LINECALLSTATE_CONNECTED || link == nullptr) continue;
    if (link->dwKeyA == a || link->dwKeyB == a) {
      ld = call;
      CallRecord* inSlot = link->dwKeyA == a ? link->pCallA : link->pCallB;
      pa = inSlot != call && LinkOf(inSlot) == link ? inSlot : nullptr;
      break;
    }
  }
  if (ld == nullptr) return false;
  ReportState(owner, ld, LINECALLSTATE_CONFERENCED);
  CallRecord* ld2 = NewCall(owner, d, LINECALLSTATE_CONFERENCED);
  if (ld2 == nullptr) return false;
  CallRecord* pb = nullptr;
  for (CallRecord* call : CallsAt(owner, b)) {
    if (StateIn(StateOf(call), {LINECALLSTATE_DIALTONE, LINECALLSTATE_BUSY})) {
      pb = call;
      pb->pCallStatus->dwCallState = LINECALLSTATE_CONNECTED;
      pb->bRecall = 0;
      break;
    }
  }
  if (pb == nullptr) {
    pb = NewCall(owner, b, LINECALLSTATE_CONNECTED);
    if (pb == nullptr) return false;
    AnnounceCall(owner, pb);
  }
  // The extension's side of the new leg is the extension itself.
  CompleteCalledId(owner, ld2, d >> 16, {});
  CallLink* link = CreateCallLink(owner, ld2, pb, {}, 0);
  if (link == nullptr) return false;
  SetLinkType(ld, kLinkConferenceLeg);
  link->dwLinkType = kLinkConferenceLeg;
  RefreshCallStatus(owner, ld2);
  AnnounceCall(owner, ld2);
  PostCall(owner, ld2, LINE_CALLINFO, LINECALLINFOSTATE_REASON, 0, 0);
  PostCall(owner, ld2, LINE_CALLSTATE, LINECALLSTATE_CONFERENCED, 0,
           LINEMEDIAMODE_INTERACTIVEVOICE);
  PostCall(owner, ld2, LINE_CALLINFO, LINECALLINFOSTATE_RELATEDCALLID, 0, 0);
  ExchangeConnectedIds(owner, ld2, pb);
  RefreshCallStatus(owner, pb);
  PostCall(owner, pb, LINE_CALLINFO, LINECALLINFOSTATE_RELATEDCALLID, 0, 0);
  PostCall(owner, pb, LINE_CALLSTATE, LINECALLSTATE_CONNECTED, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
  // Counted as active from the start: it is connected at once.
  CallRecord* x = NewCall(owner, d, LINECALLSTATE_ONHOLDPENDCONF);
  if (x == nullptr) return false;
  ConferenceRecord* record = AttachConference(x);
  if (record == nullptr) {
    FreeCallInfoData(owner, x, true);
    return false;
  }
  FillRecord(*record, pa, pb, ld, ld2);
  x->pCallStatus->dwCallState = LINECALLSTATE_CONNECTED;
  x->bRecall = 0;
  RefreshCallStatus(owner, x);
  AnnounceCall(owner, x);
  PostCall(owner, x, LINE_CALLSTATE, LINECALLSTATE_CONNECTED, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
  PostCall(owner, x, LINE_CALLINFO, LINECALLINFOSTATE_RELATEDCALLID, 0, 0);
  return true;
}

// ---- ConfPartyDroppedInform ----

// The extension left its conference of two parties: its two legs end and the parties stay
// joined to each other by one of the legs' links (a trunk's link when the second party is one).
void TwoPartyFallback(CVN2448Driver& owner, CallRecord* f1, CallRecord* f2) {
  CallLink* link1 = LinkOf(f1);
  CallLink* link2 = LinkOf(f2);
  const OtherSlot s1 = OtherSlotOf(link1, f1);
  const OtherSlot s2 = OtherSlotOf(link2, f2);
  if (!s1.found || !s2.found || link1 == link2) return;
  const uint32_t kind2 = DeviceKind(owner, s2.key >> 16);
  const bool keepSecond = kind2 == 0 || kind2 == 1;
  CallRecord* x = keepSecond ? f2 : f1;
  CallRecord* y = keepSecond ? f1 : f2;
  CallLink* kept = keepSecond ? link2 : link1;
  CallLink* dropped = keepSecond ? link1 : link2;
  for (CallRecord* leg : {f1, f2}) {
    if (CallRecord* partner = FindPartnerCall(leg); partner != nullptr) {
      ClearConferenceBlock(owner, partner);
    }
  }
  CallRecord* p = FindPartnerCall(x);
  CallRecord* q = FindPartnerCall(y);
  const bool xInA = kept->pCallA == x;
  kept->dwLinkType = kLinkOrdinary;
  // Q takes the kept link before the legs let go of theirs, so that it never lacks a carrier;
  // without P and Q the kept link goes with X.
  if (q != nullptr && !SetLink(q, kept)) q = nullptr;
  if (xInA) {
    kept->pCallA = q;
    kept->dwKeyA = KeyOf(q);
  } else {
    kept->pCallB = q;
    kept->dwKeyB = KeyOf(q);
  }
  ClearLink(x);
  ReleaseConnectionList(dropped);
  ClearLink(y);
  // The legs are unlinked before they go, so that releasing them leaves the parties' link.
  CallCleared(owner, x, LINECALLSTATE_IDLE, 0);
  CallCleared(owner, y, LINECALLSTATE_IDLE, 0);
  if (q != nullptr) {
    if (p != nullptr) ExchangeConnectedIds(owner, p, q);
    PostCall(owner, q, LINE_CALLINFO, LINECALLINFOSTATE_RELATEDCALLID, 0, 0);
  }
}

// Every leg of d ends with its party's call, then the conference call.
void ConferenceEnd(CVN2448Driver& owner, uint32_t d, const std::vector<CallRecord*>& legs) {
  for (size_t i = 0; i < legs.size() && i < kMaxLegs; ++i) {
    CallRecord* leg = legs[i];
    const CallLink* link = LinkOf(leg);
    const OtherSlot other = OtherSlotOf(link, leg);
    const bool ownSlot = other.found && (link->pCallA == leg ? link->dwKeyA : link->dwKeyB) == d;
    CallRecord* party = ownSlot && other.call != leg ? other.call : nullptr;
    CallCleared(owner, leg, LINECALLSTATE_IDLE, 0);
    if (party != nullptr && StillListed(owner, party)) {
      ClearConferenceBlock(owner, party);
      CallCleared(owner, party, LINECALLSTATE_IDLE, 0);
    }
  }
  ClearConferenceCalls(owner, d);
}

// One party left a conference that d controls. Returns the dropped party's own call, if any.
CallRecord* DropParty(CVN2448Driver& owner, uint32_t d, const std::vector<CallRecord*>& legs,
                      std::span<const uint32_t> dropped) {
  CallRecord* droppedLeg = nullptr;
  for (CallRecord* leg : legs) {
    if (LinkMatches(LinkOf(leg), d, dropped)) {
      droppedLeg = leg;
      break;
    }
  }
  CallRecord* y = nullptr;
  if (droppedLeg != nullptr) {
    y = FindPartnerCall(droppedLeg);
    SetLinkType(droppedLeg, kLinkOrdinary);
    CallCleared(owner, droppedLeg, LINECALLSTATE_DISCONNECTED, 0);
  }
  std::vector<CallRecord*> reconnected;
  for (CallRecord* leg : legs) {
    if (leg == droppedLeg || !ValidCall(leg)) continue;
    leg->pCallStatus->dwCallState = LINECALLSTATE_CONNECTED;
    leg->bRecall = 0;
    reconnected.push_back(leg);
    if (LinkOf(leg) == nullptr) {
      const CallTableState* state = CallStateOf(owner);
      WriteEventLog(owner,
                    LogFormat("RELATEDCALLID-0003[%d]", state != nullptr ? state->progress : 0));
      continue;
    }
    SetLinkType(leg, kLinkOrdinary);
    if (CallRecord* partner = FindPartnerCall(leg); partner != nullptr) {
      ClearConferenceBlock(owner, partner);
    }
  }
  ClearConferenceCalls(owner, d);
  for (CallRecord* leg : reconnected) ReportState(owner, leg, LINECALLSTATE_CONNECTED);
  if (droppedLeg != nullptr) CallCleared(owner, droppedLeg, LINECALLSTATE_IDLE, 0);
  return y;
}

// The dropped party's own call: its block ends, and it is cleared (disconnected when the drop
// was asked for through it).
void EndDroppedPartyCall(CVN2448Driver& owner, CallRecord* y) {
  if (y == nullptr || !ValidCall(y)) return;
  ClearConferenceBlock(owner, y);
  CallCleared(owner, y, y->bDropRequested == 1 ? LINECALLSTATE_DISCONNECTED : LINECALLSTATE_IDLE,
              0);
}

bool SameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// d controls a conference of two or more legs.
void DropFromControlled(CVN2448Driver& owner, const EventView& event, uint32_t d,
                        const std::vector<CallRecord*>& legs) {
  const std::span<const ParsedParam> params = event.params;
  if (params.size() < 2 || params[1].tag != 2) {
    TwoPartyFallback(owner, legs[0], legs[1]);
    ClearConferenceCalls(owner, d);
    return;
  }
  const std::span<const uint8_t> second = event.Value(1);
  if (second.empty() || second[0] != 1) return;
  const bool hasParty = params.size() > 2 && params[2].tag == 3;
  const size_t next = hasParty ? 3 : 2;
  if (params.size() > next && params[next].tag == 4) {
    ConferenceEnd(owner, d, legs);
    return;
  }
  const std::span<const uint8_t> party = hasParty ? event.Value(2) : second;
  if (SameBytes(party, event.Value(0))) {
    // The conferencing extension itself left.
    TwoPartyFallback(owner, legs[0], legs[1]);
    ClearConferenceCalls(owner, d);
    return;
  }
  const std::vector<uint32_t> dropped = KeysOf(owner, party);
  EndDroppedPartyCall(owner, DropParty(owner, d, legs, dropped));
}

// ---- FiveConfDropped ----

// The first key of a tagged device parameter, or 0.
uint32_t FirstKeyOf(CVN2448Driver& owner, const EventView& event, uint8_t tag) {
  const std::vector<uint32_t> keys = KeysOf(owner, event.ValueOf(tag));
  return keys.empty() ? 0 : keys[0];
}

}  // namespace

bool WriteConferenceBlock(CVN2448Driver& owner, CallRecord* call, uint32_t key) {
  LINECALLINFO* info = InfoOf(call);
  CallPlace place;
  if (info == nullptr || !PlaceOf(owner, key, place)) return false;
  uint32_t words[kConferenceBlockWords] = {};
  words[0] = 1;
  words[1] = owner.lineDeviceIdBase + place.lineIndex;
  switch (DeviceKind(owner, place.lineIndex)) {
    case 0:
    case 1:
      words[2] = 2;
      break;
    case 2:
    case 4:
    case 5:
      words[2] = 1;
      break;
    case 3:
      words[2] = 3;
      break;
    default:
      break;
  }
  words[3] = 1;
  std::memcpy(&words[10], place.address->dialNumber, sizeof words[10]);
  std::memcpy(reinterpret_cast<uint8_t*>(info) + kCallDevSpecificOffset, words, sizeof words);
  return true;
}

bool ConferencedInform(CVN2448Driver& owner, const EventView& event) {
  const std::vector<uint32_t> extensions = KeysOf(owner, event.Value(0));
  const std::vector<uint32_t> first = KeysOf(owner, event.Value(1));
  const std::vector<uint32_t> second = KeysOf(owner, event.Value(2));
  if (extensions.empty() || first.empty() || second.empty()) return false;
  bool formed = false;
  for (uint32_t d : extensions) {
    Legs legs;
    switch (FindLegs(owner, event, d, first, second, legs)) {
      case LegSearch::Bad:
        return false;
      case LegSearch::Deferred:
        return true;
      case LegSearch::Missing:
        continue;
      case LegSearch::Found:
        break;
    }
    if (!FormConference(owner, d, legs)) return false;
    formed = true;
  }
  if (formed) return true;
  return FallbackConference(owner, event, extensions[0], first[0], second[0]);
}

bool ConfPartyDroppedInform(CVN2448Driver& owner, const EventView& event) {
  const std::vector<uint32_t> extensions = KeysOf(owner, event.Value(0));
  for (uint32_t d : extensions) {
    std::vector<CallRecord*> legs;
    if (!ConferencedCalls(owner, d, legs)) return false;
    if (legs.size() >= 2) {
      DropFromControlled(owner, event, d, legs);
    } else if (legs.size() == 1) {
      // d was left with one leg: it talks to that party alone again.
      CallRecord* leg = legs[0];
      leg->bRecall = 0;
      SetLinkType(leg, kLinkOrdinary);
      ReportState(owner, leg, LINECALLSTATE_CONNECTED);
      if (CallRecord* partner = FindPartnerCall(leg); partner != nullptr) {
        ClearConferenceBlock(owner, partner);
      }
      ClearConferenceCalls(owner, d);
    }
  }
  return true;
}

bool FiveConferenced(CVN2448Driver& owner, const EventView& event) {
  if (event.Find(1) == nullptr) return true;
  const uint32_t extension = FirstKeyOf(owner, event, 1);
  std::vector<uint32_t> parties;
  for (uint8_t tag = 2; tag <= 5; ++tag) {
    if (event.Find(tag) == nullptr) continue;
    const uint32_t key = FirstKeyOf(owner, event, tag);
    if (key == 0) return false;
    parties.push_back(key);
  }
  if (parties.empty()) return true;
  if (extension == 0) return false;
  CallRecord* conference = nullptr;
  for (CallRecord* call : CallsAt(owner, extension)) {
    if (StateOf(call) == LINECALLSTATE_DIALTONE) {
      conference = call;
      break;
    }
  }
  if (conference == nullptr) return false;
  // Every party's call first: a party without one leaves the table as it was.
  std::vector<CallRecord*> partyCalls;
  for (uint32_t party : parties) {
    CallRecord* found = nullptr;
    for (CallRecord* call : CallsAt(owner, party)) {
      if (StateOf(call) == LINECALLSTATE_CONNECTED && LinkOf(call) == nullptr &&
          call->dwCallMark == kMarkHeldConsultation &&
          std::find(partyCalls.begin(), partyCalls.end(), call) == partyCalls.end()) {
        found = call;
        break;
      }
    }
    if (found == nullptr) return false;
    partyCalls.push_back(found);
  }
  for (CallRecord* partyCall : partyCalls) {
    partyCall->dwCallMark = kMarkNone;
    CallRecord* leg = NewCall(owner, extension, LINECALLSTATE_CONFERENCED);
    if (leg == nullptr) return false;
    CompleteCalledId(owner, leg, extension >> 16, {});
    CallLink* link = CreateCallLink(owner, leg, partyCall, {}, 0);
    if (link == nullptr) {
      FreeCallInfoData(owner, leg, true);
      return false;
    }
    RefreshCallStatus(owner, leg);
    ExchangeConnectedIds(owner, leg, partyCall);
    link->dwLinkType = kLinkConferenceLeg;
    AnnounceCall(owner, leg);
    PostCall(owner, leg, LINE_CALLSTATE, LINECALLSTATE_CONFERENCED, 0,
             LINEMEDIAMODE_INTERACTIVEVOICE);
    PostCall(owner, partyCall, LINE_CALLINFO, LINECALLINFOSTATE_RELATEDCALLID, 0, 0);
  }
  conference->bRecall = 0;
  conference->bKeepOnClear = 1;
  ReportState(owner, conference, LINECALLSTATE_CONNECTED);
  return true;
}

bool FiveConfDropped(CVN2448Driver& owner, const EventView& event) {
  const uint32_t extension = FirstKeyOf(owner, event, 1);
  if (extension == 0) return true;
  std::vector<uint32_t> dropped;
  for (uint8_t tag = 3; tag <= 6; ++tag) {
    if (const uint32_t key = FirstKeyOf(owner, event, tag); key != 0) dropped.push_back(key);
  }
  CallRecord* conference = nullptr;
  std::vector<CallRecord*> legs;
  for (CallRecord* call : CallsAt(owner, extension)) {
    const uint32_t state = StateOf(call);
    if (state == LINECALLSTATE_CONNECTED && conference == nullptr) conference = call;
    if (state == LINECALLSTATE_CONFERENCED && legs.size() < kMaxLegs) legs.push_back(call);
  }
  if (conference == nullptr && legs.size() < dropped.size()) return false;
  const size_t conferenced = legs.size();
  std::vector<bool> ended(legs.size(), false);
  for (size_t i = 0; i < dropped.size(); ++i) {
    const uint32_t party = dropped[i];
    const uint32_t own[] = {extension};
    for (CallRecord* call : CallsAt(owner, party)) {
      if (StateOf(call) != LINECALLSTATE_CONNECTED || !LinkMatches(LinkOf(call), party, own)) {
        continue;
      }
      // The leg joined to this party's call; by position only when none is.
      const auto joined = std::find(legs.begin(), legs.end(), FindPartnerCall(call));
      size_t at = joined != legs.end() ? static_cast<size_t>(joined - legs.begin()) : i;
      if (at < legs.size() && !ended[at]) {
        ended[at] = true;
        CallCleared(owner, legs[at], LINECALLSTATE_IDLE, 0);
      }
      CallCleared(owner, call, LINECALLSTATE_DISCONNECTED, 0);
    }
  }
  // The conference is over when every leg went; otherwise its call is disconnected.
  if (conference != nullptr) {
    CallCleared(owner, conference,
                conferenced == dropped.size() ? LINECALLSTATE_IDLE : LINECALLSTATE_DISCONNECTED, 0);
  }
  return true;
}

void InstallConferenceEventHandlers() {
  SetEventHandler(kConferencedInform, &ConferencedInform);
  SetEventHandler(kConfPartyDroppedInform, &ConfPartyDroppedInform);
  SetEventHandler(kFiveConferenced, &FiveConferenced);
  SetEventHandler(kFiveConfDropped, &FiveConfDropped);
}

}  // namespace qrvn::provider

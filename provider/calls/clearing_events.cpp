// Ringing, answer and clearing of calls, failed and ended services, recalls and calls that
// reach a group; and the installation of every call event handler.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "provider/calls/call_events.h"
#include "provider/calls/call_identity.h"
#include "provider/calls/call_status.h"
#include "provider/calls/call_table.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/device_directory.h"
#include "provider/core/line_events.h"
#include "provider/core/provider_log.h"
#include "provider/queries/initial_blocks.h"
#include "provider/session/device_model.h"

namespace qrvn::provider {
namespace {

// The CTI version from which the PBX is taken to name one call per connection: ConnectInform then
// stops its caller search at the first caller that has a link, and ClearInform hands a cleared
// device list (kind 14) to ClearDistribution.
constexpr uint32_t kCti13 = 0x13000;
constexpr DWORD kRingingDevSpecific = 10001;  // LINE_CALLDEVSPECIFIC of a ringing call
// StopGathering waits steps times 10 ms, so ClearInform gives a running digit gathering up to 10 s
// (1000 steps) and ServiceEndedInform up to 10.01 s (1001 steps) before the call is cleared.
constexpr uint32_t kClearGatherSteps = 1000;
constexpr uint32_t kEndGatherSteps = 1001;

// The kind byte of a device parameter. An empty parameter gives 0, so callers can compare kinds
// without checking the size first.
uint8_t KindOf(std::span<const uint8_t> param) {
  return param.empty() ? 0 : param[0];
}

// A queue parameter whose fourth byte is 0; a parameter shorter than 4 bytes is never one.
// ClearInform uses this both to swap its roles and to send both sides idle.
bool OutsideParty(std::span<const uint8_t> param) {
  return param.size() >= 4 && param[0] == kParamQueue && param[3] == 0;
}

// Linear search of a key list.
bool Contains(std::span<const uint32_t> keys, uint32_t key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The members of the device list a link carries, as keys.
std::vector<uint32_t> MembersOf(CVN2448Driver& owner, const CallLink* link) {
  // Counted lists (form 2) give no members here; CountedCalls reads those. A device list is
  // list[0] * 8 + 3 bytes long: a first byte of 2 gives 19 bytes for ListKeys.
  const uint8_t* list =
      link != nullptr && link->dwListForm != kListCounted ? ConnectionListOf(link) : nullptr;
  if (list == nullptr) return {};
  return ListKeys(owner, std::span<const uint8_t>(list, size_t{list[0]} * 8 + 3));
}

// True when the call's link joins it to one of keys: the key on the link's other side, or a
// member of the device list the link distributed to.
bool JoinsTo(CVN2448Driver& owner, const CallRecord* call, std::span<const uint32_t> keys) {
  // Slot A matches only while its record is this call or still carries the same link, so a slot
  // left pointing at a freed or relinked record does not join. Slot B is skipped while its key is
  // 0. For a devices-form link, any member of its device list also joins.
  const CallLink* link = LinkOf(call);
  if (link == nullptr) return false;
  auto carries = [link](const CallRecord* side) { return LinkOf(side) == link; };
  if (Contains(keys, link->dwKeyA) && (link->pCallA == call || carries(link->pCallA))) {
    return true;
  }
  if (link->dwKeyB != 0 && Contains(keys, link->dwKeyB) &&
      (link->pCallB == call || carries(link->pCallB))) {
    return true;
  }
  if (link->dwListForm == kListDevices) {
    for (uint32_t member : MembersOf(owner, link)) {
      if (Contains(keys, member)) return true;
    }
  }
  return false;
}

// The other call of the call's link (either slot), when it still carries the link.
CallRecord* OtherSide(const CallRecord* call) {
  // Slot B is taken when the call sits in slot A, otherwise slot A. The result is null when that
  // slot holds the call itself, or when its record no longer carries this link.
  const CallLink* link = LinkOf(call);
  if (link == nullptr) return nullptr;
  CallRecord* other = link->pCallA == call ? link->pCallB : link->pCallA;
  return other != call && LinkOf(other) == link ? other : nullptr;
}

// A call of the address in LINECALLSTATE_ONHOLDPENDCONF with a link goes idle.
void ClearPendingConference(CVN2448Driver& owner, uint32_t key) {
  // A conference record in the link place is tested through ConferenceOf, because LinkOf never
  // returns one. A pending-conference call with neither a link nor a conference record stays as it
  // is.
  for (CallRecord* call : CallsAt(owner, key)) {
    if (StateOf(call) == LINECALLSTATE_ONHOLDPENDCONF &&
        (LinkOf(call) != nullptr || ConferenceOf(call) != nullptr)) {
      CallCleared(owner, call, LINECALLSTATE_IDLE, 0);
    }
  }
}

// The clearing of one call by ClearInform: counts, state, trace, the device-specific word
// reset, and LINE_CALLSTATE after the pending command's LINE_REPLY.
void ClearTo(CVN2448Driver& owner, CallRecord* call, uint32_t target) {
  // Counts drop to none only when the call leaves hold or pending conference, or when it goes
  // idle. A connected call cleared to DISCONNECTED stays counted until a later clearing.
  // dwPreviousState keeps the state the call had before.
  if (!ValidCall(call)) return;
  LINECALLSTATUS& status = *call->pCallStatus;
  const uint32_t old = status.dwCallState;
  if (old == LINECALLSTATE_ONHOLD || old == LINECALLSTATE_ONHOLDPENDCONF ||
      target == LINECALLSTATE_IDLE) {
    CountCallAs(owner, call, CallCount::None);
  }
  call->dwPreviousState = old;
  status.dwCallState = target;
  const uint32_t key = KeyOf(call);
  WriteEventLog(owner,
                LogFormat("CallCleared INDEX[%d] STATE[%X]", static_cast<int>(key >> 16), target));
  LINECALLINFO* info = InfoOf(call);
  // Lines of DeviceKind 10 keep their device-specific word. On other lines a nonzero word is reset
  // and LINE_CALLINFO is posted before the state change.
  if (info != nullptr && DeviceKind(owner, key >> 16) != 10 &&
      BlockWord(info, kCallDevSpecificOffset) != 0) {
    SetBlockWord(info, kCallDevSpecificOffset, 0);
    WaitForCommand(call);
    PostCall(owner, call, LINE_CALLINFO, LINECALLINFOSTATE_DEVSPECIFIC, 0, 0);
  }
  // The status is refreshed after the new state is set. The wait puts LINE_CALLSTATE after the
  // LINE_REPLY of any request still pending on the call. The mode parameter is 1 for DISCONNECTED
  // and 0 for every other target.
  RefreshCallStatus(owner, call);
  WaitForCommand(call);
  PostCall(owner, call, LINE_CALLSTATE, target, target == LINECALLSTATE_DISCONNECTED ? 1 : 0,
           LINEMEDIAMODE_INTERACTIVEVOICE);
}

// ClearInform whose other party is a feature number: the device's failed or finished
// attempts end.
bool ClearAttempts(CVN2448Driver& owner, std::span<const uint8_t> device) {
  // Only the first key of the device is walked. A record that fails its checks ends the walk with
  // false, and the calls already cleared stay cleared.
  const std::vector<uint32_t> keys = KeysOf(owner, device);
  if (keys.empty()) return false;
  const CallWalk walk = WalkOf(owner, keys[0]);
  for (CallRecord* call : walk.calls) {
    if (!walk.Still(call)) continue;
    if (!ValidCall(call)) return false;
    const uint32_t state = StateOf(call);
    // Failed attempts (DISCONNECTED, BUSY) go idle at once. A PROCEEDING or RINGBACK call without
    // a link has no partner to go by, so the PBX is asked: a snapshot mode of 0 sends the call
    // idle, and a failed snapshot ends the handler with false.
    if (state == LINECALLSTATE_DISCONNECTED || state == LINECALLSTATE_BUSY) {
      CallCleared(owner, call, LINECALLSTATE_IDLE, 0);
    } else if ((state == LINECALLSTATE_PROCEEDING || state == LINECALLSTATE_RINGBACK) &&
               LinkOf(call) == nullptr) {
      WriteEventLog(owner, LogFormat("CheckModeBySnapShot[%x]", state));
      Snapshot snapshot;
      if (DeviceSnapshot(owner, device, snapshot) != 1) return false;
      if (snapshot.Mode() == 0) CallCleared(owner, call, LINECALLSTATE_IDLE, 0);
    }
  }
  return true;
}

// ClearInform whose other party is a group (kinds 17, 18): the group ringing ends.
bool ClearGroupRinging(CVN2448Driver& owner, std::span<const uint8_t> device) {
  // A call on the first key's address whose link has the group ringback bit gets all of its group
  // ringing bits cleared, not only that one. Busy calls of the address then go idle.
  const std::vector<uint32_t> keys = KeysOf(owner, device);
  if (keys.empty()) return false;
  const CallWalk walk = WalkOf(owner, keys[0]);
  for (CallRecord* call : walk.calls) {
    if (!walk.Still(call)) continue;
    if (CallLink* link = LinkOf(call);
        link != nullptr && (link->wGroupRinging & kGroupRingback) != 0) {
      link->wGroupRinging = 0;
    }
    if (StateOf(call) == LINECALLSTATE_BUSY) CallCleared(owner, call, LINECALLSTATE_IDLE, 0);
  }
  return true;
}

// The end of a distribution that rang several devices.
void ClearDistribution(CVN2448Driver& owner, const EventView& event) {
  // Value 2 names the calling device, and k0 is its first address. When value 3 names a party, the
  // event is acted on only if some ringback, connected or disconnected call of k0 has a link whose
  // party identity equals that party's; otherwise it is ignored.
  const std::vector<uint32_t> callingKeys = KeysOf(owner, event.ValueOf(2));
  if (callingKeys.empty()) return;
  const uint32_t k0 = callingKeys[0];
  if (const std::span<const uint8_t> party = event.ValueOf(3); !party.empty()) {
    uint8_t identity[kPartyIdentitySize];
    MakePartyIdentity(owner, party, identity);
    bool known = false;
    for (CallRecord* call : CallsAt(owner, k0)) {
      const CallLink* link = LinkOf(call);
      known = known || (StateIn(StateOf(call), {LINECALLSTATE_RINGBACK, LINECALLSTATE_CONNECTED,
                                                LINECALLSTATE_DISCONNECTED}) &&
                        link != nullptr &&
                        std::memcmp(link->partyIdentity, identity, kPartyIdentitySize) == 0);
    }
    if (!known) return;
  }
  CallRecord* caller = nullptr;
  CallLink* link = nullptr;
  CallLink* listToRelease = nullptr;
  bool clearCaller = false;
  const CallWalk walk = WalkOf(owner, k0);
  for (CallRecord* call : walk.calls) {
    if (!walk.Still(call)) continue;
    // A record that fails its checks ends the handler before anything is cleared.
    if (!ValidCall(call) || InfoOf(call) == nullptr) return;
    CallLink* candidate = LinkOf(call);
    if (candidate == nullptr || MembersOf(owner, candidate).empty()) continue;
    const uint32_t state = StateOf(call);
    const uint32_t form = candidate->dwListForm;
    // The first linked call with a non-empty device list decides. If it is still setting up
    // (dialing, ringback, proceeding, disconnected) and has a devices-form link or a party
    // identity starting with 1, the caller goes idle unless a member answered. If it is connected
    // or conferenced, its list is released, and it goes idle only when it is marked multi-party or
    // is a connected devices-form leg.
    if (StateIn(state, {LINECALLSTATE_DIALING, LINECALLSTATE_RINGBACK, LINECALLSTATE_PROCEEDING,
                        LINECALLSTATE_DISCONNECTED}) &&
        (form == kListDevices || candidate->partyIdentity[0] == 1)) {
      caller = call;
      link = candidate;
      clearCaller = true;
      break;
    }
    const bool connectedLeg = state == LINECALLSTATE_CONNECTED && form == kListDevices;
    if (StateIn(state, {LINECALLSTATE_CONNECTED, LINECALLSTATE_CONFERENCED}) &&
        (form == kListNone || call->dwCallMark == kMarkMultiParty || connectedLeg)) {
      caller = call;
      link = candidate;
      listToRelease = candidate;
      clearCaller = call->dwCallMark == kMarkMultiParty || connectedLeg;
      break;
    }
  }
  if (caller == nullptr) return;
  // Each member's offering calls whose link starts at k0 are checked. A call whose slot B holds
  // another key did not get the call: it is unlinked, refreshed and sent idle. The member in slot
  // B answered, so the caller is kept and that call's link loses its list instead.
  for (uint32_t member : MembersOf(owner, link)) {
    for (CallRecord* offered : CallsAt(owner, member)) {
      CallLink* offeredLink = LinkOf(offered);
      if (StateOf(offered) != LINECALLSTATE_OFFERING || offeredLink == nullptr ||
          offeredLink->dwKeyA != k0) {
        continue;
      }
      if (offeredLink->dwKeyB != member) {
        ClearLink(offered);
        RefreshCallStatus(owner, offered);
        CallCleared(owner, offered, LINECALLSTATE_IDLE, 0);
      } else {
        // This member took the call: it and the caller stay.
        clearCaller = false;
        listToRelease = offeredLink;
      }
    }
  }
  // Members are handled first, so an answer found among them can still cancel the caller's
  // clearing.
  if (clearCaller) CallCleared(owner, caller, LINECALLSTATE_IDLE, 0);
  if (listToRelease != nullptr) ReleaseConnectionList(listToRelease);
}

// A connection with a paging group: the paging caller and every paged device connect.
bool ConnectPaging(CVN2448Driver& owner, const EventView& event, std::span<const uint8_t> device) {
  // The search is all or nothing. When any address lacks a linked ringback call, the whole event
  // is deferred before any state changes.
  const std::vector<uint32_t> keys = KeysOf(owner, device);
  if (keys.empty()) return false;
  std::vector<CallRecord*> callers;
  for (uint32_t key : keys) {
    CallRecord* found = nullptr;
    for (CallRecord* call : CallsAt(owner, key)) {
      if (found == nullptr && StateOf(call) == LINECALLSTATE_RINGBACK && LinkOf(call) != nullptr) {
        found = call;
      }
    }
    if (found == nullptr) {
      DeferEvent(owner, event);
      return true;
    }
    callers.push_back(found);
  }
  // Each caller connects before its link is checked. A link that is not counted form with a valid
  // list stops the handler with the PAGING-0001 trace, and callers already connected stay
  // connected. Only OFFERING paged calls connect, each exchanging connected ids with its caller.
  for (CallRecord* caller : callers) {
    caller->bRecall = 0;
    ReportState(owner, caller, LINECALLSTATE_CONNECTED);
    const CallLink* link = LinkOf(caller);
    if (link == nullptr || link->dwListForm != kListCounted || ConnectionListOf(link) == nullptr) {
      const CallTableState* state = CallStateOf(owner);
      WriteEventLog(owner, LogFormat("PAGING-0001[%d]", state != nullptr ? state->progress : 0));
      return false;
    }
    for (CallRecord* paged : CountedCalls(owner, link)) {
      if (StateOf(paged) != LINECALLSTATE_OFFERING) continue;
      paged->bRecall = 0;
      ReportState(owner, paged, LINECALLSTATE_CONNECTED);
      ExchangeConnectedIds(owner, caller, paged);
    }
  }
  return true;
}

// A connection with an outside party that the PBX reports without a call before it.
bool ConnectOutside(CVN2448Driver& owner, std::span<const uint8_t> outside,
                    std::span<const uint8_t> device) {
  // Nothing is made when the outside address already has a connected call whose link starts at the
  // device's first key.
  const std::vector<uint32_t> outsideKeys = KeysOf(owner, outside);
  const std::vector<uint32_t> deviceKeys = KeysOf(owner, device);
  if (outsideKeys.empty() || deviceKeys.empty()) return false;
  for (CallRecord* call : CallsAt(owner, outsideKeys[0])) {
    const CallLink* link = LinkOf(call);
    if (StateOf(call) == LINECALLSTATE_CONNECTED && link != nullptr &&
        link->dwKeyA == deviceKeys[0]) {
      return false;
    }
  }
  // The first ringback call of the device lends its caller id text and caller id flags to the new
  // near call.
  CallRecord* ringback = nullptr;
  for (CallRecord* call : CallsAt(owner, deviceKeys[0])) {
    if (ringback == nullptr && StateOf(call) == LINECALLSTATE_RINGBACK) ringback = call;
  }
  // The near call is released if the far one cannot be made, so a memory shortage leaves no half
  // pair. Both calls get reason DIRECT, LINE_NEWCALL and LINE_CALLSTATE before they are linked.
  CallRecord* near = NewCall(owner, deviceKeys[0], LINECALLSTATE_CONNECTED);
  if (near == nullptr) return false;
  CallRecord* far = NewCall(owner, outsideKeys[0], LINECALLSTATE_CONNECTED);
  if (far == nullptr) {
    FreeCallInfoData(owner, near, true);
    return false;
  }
  for (CallRecord* call : {near, far}) {
    InfoOf(call)->dwReason = LINECALLREASON_DIRECT;
    AnnounceCall(owner, call);
    PostCall(owner, call, LINE_CALLSTATE, LINECALLSTATE_CONNECTED, 0,
             LINEMEDIAMODE_INTERACTIVEVOICE);
  }
  if (ringback != nullptr) {
    CopyIdText(ringback, near, IdPart::Caller);
    CopyIdText(ringback, near, IdPart::CallerName);
    InfoOf(near)->dwCallerIDFlags = InfoOf(ringback)->dwCallerIDFlags;
  }
  if (CreateCallLink(owner, near, far, {}, 0) == nullptr) return false;
  PostCall(owner, near, LINE_CALLINFO, LINECALLINFOSTATE_RELATEDCALLID, 0, 0);
  // The far call's origin follows the device's line: external when that line is a trunk, internal
  // otherwise.
  InfoOf(far)->dwOrigin = OriginFromLine(owner, deviceKeys[0] >> 16);
  ExchangeConnectedIds(owner, near, far);
  return true;
}

}  // namespace

// Maps the PBX cause byte to a LINEDISCONNECTMODE; any other byte, 0 included, gives UNREACHABLE.
// For example, 3 and 33 both give BUSY, which ServiceFailedInform reports as LINECALLSTATE_BUSY
// rather than DISCONNECTED.
uint32_t ClearCauseOf(uint8_t cause) {
  switch (cause) {
    case 3:
    case 33:
      return LINEDISCONNECTMODE_BUSY;
    case 5:
      return LINEDISCONNECTMODE_CANCELLED;
    case 14:
      return LINEDISCONNECTMODE_DONOTDISTURB;
    case 15:
      return LINEDISCONNECTMODE_INCOMPATIBLE;
    case 20:
      return LINEDISCONNECTMODE_CONGESTION;
    case 29:
      return LINEDISCONNECTMODE_BADADDRESS;
    default:
      return LINEDISCONNECTMODE_UNREACHABLE;
  }
}

// Value 1 names the ringing devices and value 2 the caller p. While p has a dial-tone call whose
// request still awaits its reply, the event is deferred.
bool OfferringInform(CVN2448Driver& owner, const EventView& event) {
  const std::vector<uint32_t> ringing = KeysOf(owner, event.ValueOf(1));
  const std::vector<uint32_t> callingKeys = KeysOf(owner, event.ValueOf(2));
  if (ringing.empty() || callingKeys.empty()) return false;
  const uint32_t p = callingKeys[0];
  for (CallRecord* call : CallsAt(owner, p)) {
    if (StateOf(call) == LINECALLSTATE_DIALTONE && call->bCommandPending.load() == 1) {
      DeferEvent(owner, event);
      return true;
    }
  }
  bool matched = false;
  // Every offering call on a ringing address that is linked to p in either slot gets
  // LINEDEVSTATE_RINGING on its line and the ringing LINE_CALLDEVSPECIFIC, but only while the line
  // is open. With no match at all the event is deferred; the result is true either way.
  for (uint32_t key : ringing) {
    for (CallRecord* call : CallsAt(owner, key)) {
      const CallLink* link = LinkOf(call);
      if (StateOf(call) != LINECALLSTATE_OFFERING || link == nullptr ||
          (link->dwKeyA != p && link->dwKeyB != p)) {
        continue;
      }
      matched = true;
      LineDevice* line = LineAt(owner, key >> 16);
      if (line != nullptr && LineOpen(owner, *line)) {
        PostLineEvent(line, nullptr, LINE_LINEDEVSTATE, LINEDEVSTATE_RINGING, 0, 0);
        PostCall(owner, call, LINE_CALLDEVSPECIFIC, kRingingDevSpecific, 0, 0);
      }
    }
  }
  if (!matched) DeferEvent(owner, event);
  return true;
}

bool ConnectInform(CVN2448Driver& owner, const EventView& event) {
  // Value 0 is the answering device and value 1 the other one. Connections between two trunks are
  // ignored. With value 4 equal to 1, only a queue on the answering side is acted on, through
  // ConnectOutside. A paging group on the other side goes to ConnectPaging.
  const std::span<const uint8_t> answering = event.Value(0);
  const std::span<const uint8_t> other = event.Value(1);
  if (answering.empty() || other.empty()) return false;
  if (KindOf(answering) == kParamTrunk && KindOf(other) == kParamTrunk) return true;
  if (const std::span<const uint8_t> flag = event.ValueOf(4); !flag.empty() && flag[0] == 1) {
    return KindOf(answering) == kParamQueue ? ConnectOutside(owner, answering, other) : true;
  }
  if (KindOf(other) == kParamPaging) return ConnectPaging(owner, event, answering);
  const std::vector<uint32_t> bKeys = KeysOf(owner, other);
  const std::vector<uint32_t> aKeys = KeysOf(owner, answering);
  if (bKeys.empty() || aKeys.empty()) return false;
  // From kCti13 on, the caller search stops once a caller with a link is found. Before that
  // version the search keeps walking, and a later marked call can replace the caller.
  const bool firstWithLink = owner.pbx.ctiVersion >= kCti13;
  // The calling side.
  CallRecord* caller = nullptr;
  CallRecord* unlinkedCaller = nullptr;
  bool byLink = false;
  bool byMark = false;
  bool unpark = false;
  CallRecord* dialToneToClear = nullptr;
  // The caller is searched for over the other device's addresses. A call with a request awaiting
  // its reply defers the whole event. An unmarked setup-state call joined to the answering side is
  // a caller by link, and the first such call wins. A marked call is a caller by mark, and the
  // last one wins. A held consultation also clears one offering call of its address joined to the
  // answering side, and marks the answer as an unpark.
  for (uint32_t key : bKeys) {
    // Newer PBXs name one call: the first found with a link is it.
    if (caller != nullptr && firstWithLink && LinkOf(caller) != nullptr) break;
    const CallWalk walk = WalkOf(owner, key);
    for (CallRecord* call : walk.calls) {
      if (!walk.Still(call)) continue;
      if (!ValidCall(call)) return false;
      if (call->bCommandPending.load() == 1) {
        DeferEvent(owner, event);
        return true;
      }
      if (caller != nullptr && firstWithLink && LinkOf(caller) != nullptr) break;
      const uint32_t state = StateOf(call);
      const uint32_t mark = call->dwCallMark;
      // A caller answered before its ringback was reported is still in its dialling states.
      if (mark == kMarkNone &&
          StateIn(state, {LINECALLSTATE_RINGBACK, LINECALLSTATE_OFFERING, LINECALLSTATE_DIALING,
                          LINECALLSTATE_PROCEEDING}) &&
          JoinsTo(owner, call, aKeys)) {
        if (caller == nullptr) {
          caller = call;
          byLink = true;
        }
        continue;
      }
      if (mark == kMarkHeldConsultation) {
        for (CallRecord* offered : CallsAt(owner, key)) {
          if (offered != call && StateOf(offered) == LINECALLSTATE_OFFERING &&
              JoinsTo(owner, offered, aKeys)) {
            CallCleared(owner, offered, LINECALLSTATE_IDLE, 0);
            break;
          }
        }
        caller = call;
        byMark = unpark = true;
        continue;
      }
      if (mark != kMarkNone) {
        caller = call;
        byMark = true;
        continue;
      }
      // A connected call ends this address's walk, except on DeviceKind 11. The last dial-tone
      // call is remembered, to be cleared once a linked caller connects. The first unlinked setup
      // call is kept for an answer that was never offered.
      if (state == LINECALLSTATE_CONNECTED && DeviceKind(owner, key >> 16) != 11) break;
      if (state == LINECALLSTATE_DIALTONE) dialToneToClear = call;
      if (unlinkedCaller == nullptr && LinkOf(call) == nullptr &&
          StateIn(state,
                  {LINECALLSTATE_DIALING, LINECALLSTATE_PROCEEDING, LINECALLSTATE_RINGBACK})) {
        unlinkedCaller = call;
      }
    }
  }
  // A caller found by link connects only when its partner is connected, ringback, offering or dial
  // tone. Without a partner, it connects only when its link is a devices-form distribution.
  if (caller != nullptr && byLink) {
    CallRecord* partner = OtherSide(caller);
    const CallLink* link = LinkOf(caller);
    const bool partnerOk =
        partner != nullptr
            ? StateIn(StateOf(partner), {LINECALLSTATE_CONNECTED, LINECALLSTATE_RINGBACK,
                                         LINECALLSTATE_OFFERING, LINECALLSTATE_DIALTONE})
            : link != nullptr && link->dwListForm == kListDevices;
    if (partnerOk) {
      caller->dwCallMark = kMarkNone;
      if (StateOf(caller) != LINECALLSTATE_CONNECTED) {
        ReportState(owner, caller, LINECALLSTATE_CONNECTED);
      }
      if (dialToneToClear != nullptr) CallCleared(owner, dialToneToClear, LINECALLSTATE_IDLE, 0);
    }
  }
  // The answering side.
  CallRecord* answered = nullptr;
  bool completedList = false;
  // On the answering side, the answered call is the first offering or ringback call whose link has
  // a key of the other device in either slot; held and dial-tone calls also qualify when the
  // caller came by mark. For a devices-form link the distribution ends here: slot B becomes this
  // call, and the party ids of both sides are refreshed.
  for (uint32_t key : aKeys) {
    const CallWalk walk = WalkOf(owner, key);
    for (CallRecord* call : walk.calls) {
      if (!walk.Still(call)) continue;
      if (!ValidCall(call)) return false;
      const uint32_t state = StateOf(call);
      const bool candidate =
          state == LINECALLSTATE_OFFERING || state == LINECALLSTATE_RINGBACK ||
          (byMark && (state == LINECALLSTATE_ONHOLD || state == LINECALLSTATE_DIALTONE));
      CallLink* link = LinkOf(call);
      if (!candidate || link == nullptr ||
          (!Contains(bKeys, link->dwKeyA) && !Contains(bKeys, link->dwKeyB))) {
        continue;
      }
      answered = call;
      if (link->dwListForm == kListDevices) {
        // The distribution ends at this device.
        link->pCallB = call;
        link->dwKeyB = key;
        RefreshPartyId(owner, call, key >> 16, key & 0xFFFF, PartySide::Called, false, 0);
        if (LinkOf(link->pCallA) == link) {
          const uint32_t aKey = KeyOf(link->pCallA);
          RefreshPartyId(owner, link->pCallA, aKey >> 16, aKey & 0xFFFF, PartySide::Caller, false,
                         0);
        }
        completedList = true;
      }
      break;
    }
    if (answered != nullptr) break;
  }
  // When no answered call is found and the answering device also appears on the calling side, the
  // event counts as handled. Otherwise the offer is made now from the caller, or from the unlinked
  // caller, through RunAcceptFor. The answered call is then slot B of that caller's link. Without
  // either caller only the RELATEDCALLID-0001 trace is written.
  if (answered == nullptr) {
    for (uint32_t key : aKeys) {
      if (Contains(bKeys, key)) return true;
    }
    // Answered where it was never offered: the offer is made now.
    CallRecord* from = caller != nullptr ? caller : unlinkedCaller;
    if (from == nullptr) {
      const CallTableState* state = CallStateOf(owner);
      WriteEventLog(owner,
                    LogFormat("RELATEDCALLID-0001[%d]", state != nullptr ? state->progress : 0));
      return true;
    }
    CallLink* shared = LinkOf(from);
    if (!RunAcceptFor(owner, event, aKeys[0], from, shared)) return false;
    CallLink* link = LinkOf(from);
    answered = link != nullptr && LinkOf(link->pCallB) == link ? link->pCallB : nullptr;
    if (answered == nullptr) return false;
    if (caller == nullptr) {
      caller = from;
      caller->dwCallMark = kMarkNone;
      ReportState(owner, caller, LINECALLSTATE_CONNECTED);
    }
  }
  // The answered call's link is preferred. A caller by mark that does not carry the chosen link
  // gets a new link with the answered call. A held caller moves to active counts before it reports
  // CONNECTED.
  CallLink* link = LinkOf(answered) != nullptr ? LinkOf(answered) : LinkOf(caller);
  if (byMark && caller != nullptr) {
    if (link == nullptr || LinkOf(caller) != link) {
      link = CreateCallLink(owner, caller, answered, {}, 0);
      if (link == nullptr) return false;
    }
    if (StateOf(caller) == LINECALLSTATE_ONHOLD) CountCallAs(owner, caller, CallCount::Active);
    caller->dwCallMark = kMarkNone;
    if (StateOf(caller) != LINECALLSTATE_CONNECTED) {
      caller->bRecall = 0;
      ReportState(owner, caller, LINECALLSTATE_CONNECTED);
    }
  }
  if (StateOf(answered) == LINECALLSTATE_ONHOLD) CountCallAs(owner, answered, CallCount::Active);
  // The answered call's state is written directly and its status refreshed. RELATEDCALLID (for a
  // completed distribution) and REASON (for an unpark) are posted before LINE_CALLSTATE.
  answered->pCallStatus->dwCallState = LINECALLSTATE_CONNECTED;
  answered->bRecall = 0;
  answered->dwCallMark = kMarkNone;
  if (link != nullptr) SetLink(answered, link);
  RefreshCallStatus(owner, answered);
  if (completedList) {
    PostCall(owner, answered, LINE_CALLINFO, LINECALLINFOSTATE_RELATEDCALLID, 0, 0);
  }
  if (unpark) {
    InfoOf(answered)->dwReason = LINECALLREASON_UNPARK;
    PostCall(owner, answered, LINE_CALLINFO, LINECALLINFOSTATE_REASON, 0, 0);
  }
  PostCall(owner, answered, LINE_CALLSTATE, LINECALLSTATE_CONNECTED, 0,
           LINEMEDIAMODE_INTERACTIVEVOICE);
  if (caller != nullptr) ExchangeConnectedIds(owner, caller, answered);
  // The answer ends dial tone at the answering address: its first dial-tone call goes idle.
  const uint32_t answeredKey = KeyOf(answered);
  for (CallRecord* call : CallsAt(owner, answeredKey)) {
    if (StateOf(call) == LINECALLSTATE_DIALTONE) {
      CallCleared(owner, call, LINECALLSTATE_IDLE, 0);
      break;
    }
  }
  return true;
}

// The cleared calls reach their states in place and keep their links: one that went idle on a
// line no application has open waits for its device's next service event (or the line's
// close), which releases it and tells its partner then.
bool ClearInform(CVN2448Driver& owner, const EventView& event) {
  // Value 0 is the cleared device and value 1 the other party. A feature number ends attempts,
  // kind 19 is ignored, and kinds 17 and 18 end group ringing. A cleared device list on kCti13 or
  // later is handled as the end of a distribution.
  const std::span<const uint8_t> cleared = event.Value(0);
  const std::span<const uint8_t> other = event.Value(1);
  if (cleared.empty() || other.empty()) return false;
  switch (other[0]) {
    case kParamFeature:
      return ClearAttempts(owner, cleared);
    case 19:
      return true;
    case 17:
    case 18:
      return ClearGroupRinging(owner, cleared);
    default:
      break;
  }
  const bool listEvent = other[0] == 14;
  const bool outside = OutsideParty(other);
  const bool paging = other[0] == kParamPaging;
  if (cleared[0] == 14 && owner.pbx.ctiVersion >= kCti13) {
    ClearDistribution(owner, event);
    return true;
  }
  const std::vector<uint32_t> otherKeys = KeysOf(owner, other);
  const std::vector<uint32_t> clearedKeys = KeysOf(owner, cleared);
  // When swapped, the other party's first address is walked as k. This happens for a cleared
  // device list, an outside queue, or a paging group naming one address. By default k's calls go
  // idle, and the other side goes DISCONNECTED when it names exactly one address, idle otherwise.
  // For example, one extension clearing from another sends k's call idle and the other's to
  // DISCONNECTED. Swapping reverses the two targets. Outside parties, a trunk line for k, and door
  // phones force idle.
  const bool swapped = cleared[0] == 14 || outside || (paging && otherKeys.size() == 1);
  const std::vector<uint32_t>& kList = swapped ? otherKeys : clearedKeys;
  const std::vector<uint32_t>& oKeys = swapped ? clearedKeys : otherKeys;
  if (kList.empty()) return false;
  const uint32_t k = kList[0];
  uint32_t kTarget = LINECALLSTATE_IDLE;
  uint32_t oTarget = oKeys.size() == 1 ? LINECALLSTATE_DISCONNECTED : LINECALLSTATE_IDLE;
  if (swapped) {
    kTarget = LINECALLSTATE_DISCONNECTED;
    oTarget = LINECALLSTATE_IDLE;
  }
  if (outside) kTarget = oTarget = LINECALLSTATE_IDLE;
  const LineDevice* kLine = LineAt(owner, k >> 16);
  if (kLine != nullptr && kLine->lineKind == kLineTrunk) kTarget = LINECALLSTATE_IDLE;
  if (kLine != nullptr && kLine->lineKind == kLineDoorPhone) {
    kTarget = oTarget = LINECALLSTATE_IDLE;
  }
  // The cleared device's calls.
  CallRecord* taken = nullptr;
  uint32_t takenTarget = kTarget;
  const CallWalk walk = WalkOf(owner, k);
  // Calls in other states, such as idle, dial tone or on hold, are left alone. A call marked
  // bSkipNextClear swallows this whole clearing (unless swapped), and its mark is spent.
  for (CallRecord* call : walk.calls) {
    if (!walk.Still(call)) continue;
    if (!ValidCall(call)) return false;
    const uint32_t state = StateOf(call);
    if (!StateIn(state, {LINECALLSTATE_DIALING, LINECALLSTATE_PROCEEDING, LINECALLSTATE_BUSY,
                         LINECALLSTATE_DISCONNECTED, LINECALLSTATE_RINGBACK, LINECALLSTATE_OFFERING,
                         LINECALLSTATE_CONNECTED, LINECALLSTATE_CONFERENCED,
                         LINECALLSTATE_ONHOLDPENDCONF})) {
      continue;
    }
    if (call->bSkipNextClear == 1 && !swapped &&
        StateIn(state, {LINECALLSTATE_OFFERING, LINECALLSTATE_RINGBACK, LINECALLSTATE_CONNECTED})) {
      call->bSkipNextClear = 0;
      return true;
    }
    // The first call joined to the other party is cleared later by ClearTo, not here. On a queue
    // line, the event's tag 2 (two bytes, high first) must equal the low 16 bits of the partner's
    // device-specific word, or the event ends. A missing tag gives 0xFFFFFFFF, which no masked
    // word equals.
    if (taken == nullptr && JoinsTo(owner, call, oKeys)) {
      if (kLine != nullptr && kLine->lineKind == kLineQueue) {
        // A queue names the call it hands on by the word the partner carries.
        const std::span<const uint8_t> tag = event.ValueOf(2);
        const LINECALLINFO* partnerInfo = InfoOf(OtherSide(call));
        const uint32_t word = tag.size() >= 2 ? (uint32_t{tag[0]} << 8) | tag[1] : 0xFFFFFFFF;
        if (partnerInfo == nullptr ||
            (BlockWord(partnerInfo, kCallDevSpecificOffset) & 0xFFFF) != word) {
          return true;
        }
      }
      taken = call;
      continue;
    }
    // An offering multi-party call can stand in as the taken call, and it always goes idle.
    if (taken == nullptr && state == LINECALLSTATE_OFFERING &&
        call->dwCallMark == kMarkMultiParty) {
      taken = call;
      takenTarget = LINECALLSTATE_IDLE;
      continue;
    }
    // A busy call reports DISCONNECTED with its stored clear cause, loses its counts and goes idle
    // in one go, and then the pending-conference calls of the address end too. Every other call
    // first stops its digit gathering, then goes idle.
    if (state == LINECALLSTATE_BUSY) {
      WaitForCommand(call);
      ReportState(owner, call, LINECALLSTATE_DISCONNECTED, call->dwClearCause);
      CountCallAs(owner, call, CallCount::None);
      ReportState(owner, call, LINECALLSTATE_IDLE, 0);
      ClearPendingConference(owner, k);
      continue;
    }
    StopGathering(call, kClearGatherSteps);
    CallCleared(owner, call, LINECALLSTATE_IDLE, 0);
  }
  // When a ringing group is cleared with the same device list as the link's (compared over the
  // shorter length), the clearing is deferred. If kSwallowClear is set, it is dropped once instead
  // and the bit is spent. The calls are not cleared either way.
  CallLink* link = LinkOf(taken);
  if (taken != nullptr && listEvent && link != nullptr && link->dwListForm == kListDevices &&
      (link->wGroupRinging & kGroupRingback) != 0) {
    const uint8_t* list = ConnectionListOf(link);
    const size_t listSize = list != nullptr ? size_t{list[0]} * 8 + 3 : 0;
    const size_t compared = std::min(other.size(), listSize);
    if (list != nullptr && std::memcmp(list, other.data(), compared) == 0) {
      if ((link->wGroupRinging & kSwallowClear) == 0) {
        DeferEvent(owner, event);
      } else {
        link->wGroupRinging = static_cast<uint16_t>(link->wGroupRinging & ~kSwallowClear);
      }
      return true;
    }
  }
  // The other party's calls on the link, found before the cleared call goes idle: the
  // telephony service may close that call at once, on its own thread, and the link goes with
  // it (the partner would no longer be found by it).
  std::vector<CallRecord*> linked;
  if (link != nullptr) {
    for (uint32_t key : oKeys) {
      for (CallRecord* call : CallsAt(owner, key)) {
        if (call != taken && LinkOf(call) == link) linked.push_back(call);
      }
    }
  }
  if (taken != nullptr) {
    if (link != nullptr && link->dwListForm == kListCounted) {
      // A paging call ends for everyone.
      takenTarget = oTarget = LINECALLSTATE_IDLE;
    }
    // Read before ClearTo, which can let the link go. For a list event on a link whose list form
    // is none, only the taken call clears and forgets its link; the other party's calls stay.
    const bool plainList = listEvent && link != nullptr && link->dwListForm == kListNone;
    ClearTo(owner, taken, takenTarget);
    ClearPendingConference(owner, k);
    if (plainList) {
      ClearLink(taken);
      return true;
    }
  }
  // The other party's calls on the same connection.
  for (uint32_t key : oKeys) {
    const CallWalk others = WalkOf(owner, key);
    for (CallRecord* call : others.calls) {
      if (!others.Still(call) || call == taken) continue;
      if (!ValidCall(call)) return false;
      const uint32_t state = StateOf(call);
      const bool joined = std::find(linked.begin(), linked.end(), call) != linked.end();
      const bool outsideCall =
          outside &&
          StateIn(state, {LINECALLSTATE_DIALTONE, LINECALLSTATE_DIALING, LINECALLSTATE_PROCEEDING,
                          LINECALLSTATE_RINGBACK, LINECALLSTATE_IDLE, LINECALLSTATE_DISCONNECTED});
      if (!joined && !outsideCall) continue;
      // A partner that an earlier clearing left idle has ended: it never goes back to
      // DISCONNECTED (it stays linked until its release or TSPI_lineCloseCall).
      if (state == LINECALLSTATE_IDLE && oTarget != LINECALLSTATE_IDLE) continue;
      if (call->bKeepOnClear == 1) continue;
      if (call->dwCallMark == kMarkHeldConsultation) break;
      if (state == LINECALLSTATE_ONHOLD) {
        CountCallAs(owner, call, CallCount::Active);
        ReportState(owner, call, LINECALLSTATE_DISCONNECTED, 1);
      }
      call->bSkipNextClear = 0;
      if (StateOf(call) != oTarget || oTarget == LINECALLSTATE_IDLE) ClearTo(owner, call, oTarget);
      if (listEvent) ClearLink(call);
    }
  }
  return true;
}

// Idle, offering and held calls stay, and so do connected calls other than held consultations. The
// rest stop their gathering and go idle. A failed record check ends the handler before the
// releases.
bool ServiceEndedInform(CVN2448Driver& owner, const EventView& event) {
  const std::vector<uint32_t> keys = KeysOf(owner, event.Value(0));
  if (keys.empty()) return false;
  const CallWalk walk = WalkOf(owner, keys[0]);
  for (CallRecord* call : walk.calls) {
    if (!walk.Still(call)) continue;
    if (!ValidCall(call)) return false;
    const uint32_t state = StateOf(call);
    if (StateIn(state, {LINECALLSTATE_IDLE, LINECALLSTATE_OFFERING, LINECALLSTATE_ONHOLD}) ||
        (state == LINECALLSTATE_CONNECTED && call->dwCallMark != kMarkHeldConsultation)) {
      continue;
    }
    StopGathering(call, kEndGatherSteps);
    CallCleared(owner, call, LINECALLSTATE_IDLE, 0);
  }
  // The device is on-hook: its idle calls that no application can close go now, and their
  // partners learn that the related call is gone.
  for (CallRecord* call : CallsAt(owner, keys[0])) ReleaseIfUnreportable(owner, call);
  return true;
}

bool ServiceFailedInform(CVN2448Driver& owner, const EventView& event) {
  const std::vector<uint32_t> keys = KeysOf(owner, event.Value(0));
  if (keys.empty()) return false;
  // The cause is value 2 when the second parameter carries tag 2, otherwise value 1. An empty
  // cause reads as 0 and maps to UNREACHABLE.
  const bool tagged = event.params.size() >= 2 && event.params[1].tag == 2;
  const std::span<const uint8_t> causeParam = tagged ? event.Value(2) : event.Value(1);
  const uint32_t clearCause = ClearCauseOf(causeParam.empty() ? 0 : causeParam[0]);
  const CallWalk walk = WalkOf(owner, keys[0]);
  for (CallRecord* call : walk.calls) {
    if (!walk.Still(call)) continue;
    if (!ValidCall(call)) return false;
    const uint32_t state = StateOf(call);
    // Idle calls are released when their line is not reportable. Only calls still setting up
    // receive the failure.
    if (state == LINECALLSTATE_IDLE) {
      ReleaseIfUnreportable(owner, call);
      continue;
    }
    if (!StateIn(state, {LINECALLSTATE_DIALTONE, LINECALLSTATE_DIALING, LINECALLSTATE_PROCEEDING,
                         LINECALLSTATE_RINGBACK})) {
      continue;
    }
    // A dial-tone call with a request awaiting its reply defers the event. Otherwise it passes
    // through DIALING, the DIRECT reason and PROCEEDING before it fails.
    if (state == LINECALLSTATE_DIALTONE) {
      if (call->bCommandPending.load() == 1) {
        DeferEvent(owner, event);
        return true;
      }
      InfoOf(call)->dwReason = LINECALLREASON_DIRECT;
      ReportState(owner, call, LINECALLSTATE_DIALING);
      PostCall(owner, call, LINE_CALLINFO, LINECALLINFOSTATE_REASON, 0, 0);
      ReportState(owner, call, LINECALLSTATE_PROCEEDING);
    }
    call->dwClearCause = clearCause;
    LINECALLSTATUS& status = *call->pCallStatus;
    // The clear cause is kept on the call, and ClearInform later reports a busy call as
    // DISCONNECTED with it. BUSY is posted with mode 1. Other causes post DISCONNECTED with the
    // cause as mode; for example, cause 20 gives CONGESTION. The mode word is written after
    // RefreshCallStatus.
    if (clearCause == LINEDISCONNECTMODE_BUSY) {
      status.dwCallState = LINECALLSTATE_BUSY;
      RefreshCallStatus(owner, call);
      status.dwCallStateMode = 1;
      PostCall(owner, call, LINE_CALLSTATE, LINECALLSTATE_BUSY, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
    } else {
      status.dwCallState = LINECALLSTATE_DISCONNECTED;
      RefreshCallStatus(owner, call);
      status.dwCallStateMode = clearCause;
      PostCall(owner, call, LINE_CALLSTATE, LINECALLSTATE_DISCONNECTED, clearCause,
               LINEMEDIAMODE_INTERACTIVEVOICE);
    }
  }
  return true;
}

bool Recall(CVN2448Driver& owner, const EventView& event) {
  const ParsedParam* device = event.Find(1);
  const ParsedParam* party = event.Find(3);
  // A Recall missing its device (tag 1) or party (tag 3), or naming unknown devices, is taken as
  // handled without change.
  if (device == nullptr || party == nullptr) return true;
  const std::vector<uint32_t> deviceKeys = KeysOf(owner, event.ValueOf(1));
  const std::vector<uint32_t> partyKeys = KeysOf(owner, event.ValueOf(3));
  if (deviceKeys.empty() || partyKeys.empty()) return true;
  // When the returning device already has a live call linked to the party in either slot, no new
  // offer is made. Connected calls of conference origin are not counted.
  for (CallRecord* call : CallsAt(owner, deviceKeys[0])) {
    const uint32_t state = StateOf(call);
    const CallLink* link = LinkOf(call);
    const LINECALLINFO* info = InfoOf(call);
    if (link == nullptr || info == nullptr ||
        !StateIn(state,
                 {LINECALLSTATE_OFFERING, LINECALLSTATE_RINGBACK, LINECALLSTATE_PROCEEDING,
                  LINECALLSTATE_ONHOLD, LINECALLSTATE_CONFERENCED, LINECALLSTATE_CONNECTED}) ||
        (state == LINECALLSTATE_CONNECTED && info->dwOrigin == LINECALLORIGIN_CONFERENCE)) {
      continue;
    }
    if (link->dwKeyA == partyKeys[0] || link->dwKeyB == partyKeys[0]) return true;
  }
  // The rebuilt message keeps the first 4 bytes of the Recall, with its type byte changed to
  // kAcceptInform.
  if (event.message.size() < 4) return true;
  const std::span<const uint8_t> recallValue = event.ValueOf(2);
  const uint32_t recall = recallValue.empty() ? 0 : recallValue[0];
  // The offer as an AcceptInform: the returning device, then the other party as tag 2.
  std::vector<uint8_t> message(event.message.begin(), event.message.begin() + 4);
  message[0] = kAcceptInform;
  // Each parameter is copied together with the 3 bytes before its value, and the first of those
  // bytes gets the new tag. For example, a value at offset 10 with length 5 copies bytes 7 to 14,
  // and the tag lands length + 3 = 8 bytes before the new end, on the copy of byte 7.
  const auto append = [&](const ParsedParam& param, uint8_t tag) {
    const size_t header = param.offset >= 3 ? param.offset - 3 : 0;
    const size_t end = size_t{param.offset} + param.length;
    message.insert(message.end(), event.message.begin() + static_cast<ptrdiff_t>(header),
                   event.message.begin() + static_cast<ptrdiff_t>(end));
    message[message.size() - param.length - 3] = tag;
  };
  append(*device, 1);
  append(*party, 2);
  std::vector<ParsedParam> params;
  EventView view;
  // A deferral of the offer puts the Recall itself back.
  MakeView(owner, message, params, event.record, view);
  // The recall byte (tag 2, or 0 when absent) goes to RunAccept with the view.
  return RunAccept(owner, view, recall);
}

// The caller is the first connected, ringback or proceeding call with a link on the first address
// of value 1. A dial-tone call with a request awaiting its reply defers the event. The caller's
// partners are slot B when that record carries the link, otherwise the offering calls of a
// devices-form list that still carry it.
bool GroupArrived(CVN2448Driver& owner, const EventView& event) {
  const std::vector<uint32_t> keys = KeysOf(owner, event.ValueOf(1));
  const std::span<const uint8_t> group = event.ValueOf(2);
  if (keys.empty()) return false;
  CallRecord* caller = nullptr;
  std::vector<CallRecord*> partners;
  const CallWalk walk = WalkOf(owner, keys[0]);
  for (CallRecord* call : walk.calls) {
    if (!walk.Still(call)) continue;
    const uint32_t state = StateOf(call);
    if (state == LINECALLSTATE_DIALTONE && call->bCommandPending.load() == 1) {
      DeferEvent(owner, event);
      return true;
    }
    CallLink* link = LinkOf(call);
    if (caller != nullptr || link == nullptr ||
        !StateIn(state,
                 {LINECALLSTATE_CONNECTED, LINECALLSTATE_RINGBACK, LINECALLSTATE_PROCEEDING})) {
      continue;
    }
    caller = call;
    if (LinkOf(link->pCallB) == link && link->pCallB != call) {
      partners.push_back(link->pCallB);
    } else if (link->dwListForm == kListDevices) {
      for (uint32_t member : MembersOf(owner, link)) {
        for (CallRecord* offered : CallsAt(owner, member)) {
          if (StateOf(offered) == LINECALLSTATE_OFFERING && LinkOf(offered) == link &&
              link->dwKeyA == keys[0]) {
            partners.push_back(offered);
          }
        }
      }
    }
  }
  // Once the caller's called id has been reported, the group number is not set again. The
  // directory fills at most 4 characters, and strnlen bounds the read when all 4 are used without
  // a terminator.
  if (caller == nullptr || caller->bCalledIdReported == 1) return true;
  const PbxDeviceDirectory* directory = DirectoryOf(owner);
  char digits[4] = {};
  if (directory == nullptr || directory->FindSpecialDevice(
                                  group.data(), static_cast<uint32_t>(group.size()), digits) != 1) {
    return true;
  }
  const std::string number(digits, strnlen(digits, sizeof digits));
  if (number.empty()) return true;
  // Only partners on queue lines take the group number as their local number, which is zero-filled
  // first.
  for (CallRecord* partner : partners) {
    const LineDevice* line = LineAt(owner, KeyOf(partner) >> 16);
    if (line != nullptr && line->lineKind == kLineQueue) {
      std::memset(partner->szLocalNumber, 0, sizeof partner->szLocalNumber);
      std::memcpy(partner->szLocalNumber, number.data(), number.size());
    }
  }
  // The caller goes first. Then each call gets the number as its called id, its flags move from
  // UNKNOWN to ADDRESS, and LINE_CALLINFO is posted.
  partners.insert(partners.begin(), caller);
  for (CallRecord* call : partners) {
    LINECALLINFO* info = InfoOf(call);
    if (info == nullptr) continue;
    info->dwCalledIDFlags &= ~LINECALLPARTYID_UNKNOWN;
    info->dwCalledIDFlags |= LINECALLPARTYID_ADDRESS;
    SetIdText(info, IdPart::Called, number);
    PostCall(owner, call, LINE_CALLINFO, LINECALLINFOSTATE_CALLEDID, 0, 0);
  }
  return true;
}

// Registers each of the eleven call event handlers under its message type.
void InstallCallEventHandlers() {
  SetEventHandler(kServiceBeginInform, &ServiceBeginInform);
  SetEventHandler(kDialingInform, &DialingInform);
  SetEventHandler(kRingBackInform, &RingBackInform);
  SetEventHandler(kAcceptInform, &AcceptInform);
  SetEventHandler(kOfferringInform, &OfferringInform);
  SetEventHandler(kConnectInform, &ConnectInform);
  SetEventHandler(kClearInform, &ClearInform);
  SetEventHandler(kServiceFailedInform, &ServiceFailedInform);
  SetEventHandler(kServiceEndedInform, &ServiceEndedInform);
  SetEventHandler(kRecall, &Recall);
  SetEventHandler(kGroupArrived, &GroupArrived);
}

}  // namespace qrvn::provider

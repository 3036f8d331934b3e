// The progress of a call from the calling device's side until it is offered: dial tone,
// dialling, ringback and the offer at the called devices.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "provider/calls/call_events.h"
#include "provider/calls/call_identity.h"
#include "provider/calls/call_status.h"
#include "provider/calls/call_table.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/device_directory.h"
#include "provider/core/memory_pool.h"
#include "provider/core/provider_log.h"
#include "provider/session/device_model.h"

namespace qrvn::provider {
namespace {

// Tracks a call from the calling device's side, from service begin up to the offer at the called
// devices. ServiceBeginInform makes or keeps a dial-tone call for each calling device key.
// DialingInform moves that call to dialling, or to ringback when the dialled party is offered at
// once. RingBackInform marks ringback, and AcceptInform creates the offered calls and ties each
// one to the calling call through a CallLink. Most handlers find calls by walking a device key's
// call list, skip calls the walk no longer holds, and return false on an invalid call. When the
// expected call is not there yet, the event is deferred with DeferEvent instead of being acted on.
constexpr uint32_t kMessagesLost = 5;  // PbxSystemStatus after the PBX lost messages
// Step count handed to StopGathering on a dial-tone call once the PBX reports dialling on it.
constexpr uint32_t kGatherStopSteps = 1000;

// An empty parameter yields 0, so it matches no nonzero kind constant.
uint8_t KindOf(std::span<const uint8_t> param) {
  return param.empty() ? 0 : param[0];
}

// A kind-33 party with the given fourth byte.
bool QueueParty(std::span<const uint8_t> param, uint8_t low, uint8_t high) {
  // The size check keeps param[3] in range. QueueParty(x, 0, 0) selects the outside-party paths,
  // and (1, 4) selects the group path in RunAccept.
  return param.size() >= 4 && param[0] == kParamQueue && param[3] >= low && param[3] <= high;
}

uint32_t SystemStatus(CVN2448Driver& owner) {
  // Reads 0 when no session is attached, so the message-loss deferral is then never taken.
  return owner.parts.session != nullptr ? owner.parts.session->PbxSystemStatus() : 0;
}

void SetProgress(CVN2448Driver& owner, uint16_t value) {
  // Does nothing when the driver has no call table state.
  if (CallTableState* state = CallStateOf(owner); state != nullptr) state->progress = value;
}

uint16_t Progress(CVN2448Driver& owner) {
  // Yields 0 without call table state. JoinOffer logs this value when it cannot make a link, which
  // shows how far AcceptAt got.
  const CallTableState* state = CallStateOf(owner);
  return state != nullptr ? state->progress : 0;
}

// Offers a new call at key: created, announced, its state reported. Null without memory.
CallRecord* OfferAt(CVN2448Driver& owner, uint32_t key, uint32_t reason, uint32_t callingLine) {
  // NewCall creates the record already in the offering state. A reason of 0 keeps whatever reason
  // NewCall set. The origin comes from the calling line index, and the call is announced before
  // its status is refreshed and the offering state is posted.
  CallRecord* call = NewCall(owner, key, LINECALLSTATE_OFFERING);
  if (call == nullptr) return nullptr;
  LINECALLINFO* info = InfoOf(call);
  if (reason != 0) info->dwReason = reason;
  info->dwOrigin = OriginFromLine(owner, callingLine);
  AnnounceCall(owner, call);
  RefreshCallStatus(owner, call);
  PostCall(owner, call, LINE_CALLSTATE, LINECALLSTATE_OFFERING, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
  return call;
}

// Gives back an offered call that could not be joined to its caller.
void WithdrawOffer(CVN2448Driver& owner, CallRecord* call) {
  // Callers use this when no link could be made for a fresh offer, so no offered call is left
  // without a link to its caller.
  CallCleared(owner, call, LINECALLSTATE_IDLE, 0);
}

// Joins a further offered call to a link made for an earlier one.
void ShareLink(CallLink* link, CallRecord* call, uint32_t key) {
  // The link records the call as its B side only when SetLink attaches it. A failed attach leaves
  // the link's earlier B call in place.
  if (SetLink(call, link)) {
    link->pCallB = call;
    link->dwKeyB = key;
  }
}

// Replaces a link's list with a copy of list, linked to it; false without memory.
bool GiveList(CallLink* link, std::span<const uint8_t> list, uint32_t form) {
  // The old list is released before the allocation, so after a failed allocation or link the link
  // carries no list at all. A copy that LinkBlocks refuses is freed here rather than left behind.
  ReleaseConnectionList(link);
  auto* copy =
      static_cast<uint8_t*>(AllocMemory(kPoolZeroInit, static_cast<uint32_t>(list.size())));
  if (copy == nullptr) return false;
  std::memcpy(copy, list.data(), list.size());
  if (!LinkBlocks(link, copy, kLinkListSlot)) {
    FreeMemory(copy);
    return false;
  }
  link->pConnectionList = copy;
  link->dwListForm = form;
  return true;
}

// The members of a list a link carries (form 0 or 1), as keys.
std::vector<uint32_t> MembersOf(CVN2448Driver& owner, const CallLink* link) {
  // Counted lists, as built by DialPaging, hold call serials rather than device entries, so they
  // yield no members.
  const uint8_t* list =
      link != nullptr && link->dwListForm != kListCounted ? ConnectionListOf(link) : nullptr;
  if (list == nullptr) return {};
  // The first byte is the entry count, with 8 bytes per entry plus 3 more bytes. For example, a
  // count of 2 gives a span of 2 * 8 + 3 = 19 bytes.
  return ListKeys(owner, std::span<const uint8_t>(list, size_t{list[0]} * 8 + 3));
}

// The calls on the members of a link's list that carry that link, except skip.
std::vector<CallRecord*> CallsOnMembers(CVN2448Driver& owner, const CallLink* link,
                                        const CallRecord* skip) {
  std::vector<CallRecord*> found;
  for (uint32_t member : MembersOf(owner, link)) {
    for (CallRecord* call : CallsAt(owner, member)) {
      // A call can sit on more than one member key, so duplicates are filtered out by a linear
      // search.
      if (call != skip && LinkOf(call) == link &&
          std::find(found.begin(), found.end(), call) == found.end()) {
        found.push_back(call);
      }
    }
  }
  return found;
}

// An earlier call of a device that went off-hook again and is no longer in that call.
void ClearLeftover(CVN2448Driver& owner, CallRecord* call, uint32_t key) {
  // For a device-list link, the other offers are cleared only if this key is one of the link's two
  // named sides. For any other call, its partner is cleared. In either case the leftover call
  // itself is cleared last.
  CallLink* link = LinkOf(call);
  if (link != nullptr && link->dwListForm == kListDevices) {
    if (link->dwKeyA == key || link->dwKeyB == key) {
      // Collected first: clearing one may release the link the others carry.
      for (CallRecord* member : CallsOnMembers(owner, link, call)) {
        CallCleared(owner, member, LINECALLSTATE_IDLE, 0);
      }
    }
  } else if (CallRecord* partner = FindPartnerCall(call); partner != nullptr) {
    CallCleared(owner, partner, LINECALLSTATE_IDLE, 0);
  }
  CallCleared(owner, call, LINECALLSTATE_IDLE, 0);
}

// A party that leaves a conference of three: the conference handling takes it from here.
void CheckConferenceDrop(CVN2448Driver& owner, std::span<const uint32_t> keys,
                         std::span<const uint8_t> device) {
  // Counts conferenced calls on these keys whose link names the key as its A or B side.
  uint32_t count = 0;
  for (uint32_t key : keys) {
    for (CallRecord* call : CallsAt(owner, key)) {
      const CallLink* link = LinkOf(call);
      if (StateOf(call) == LINECALLSTATE_CONFERENCED && link != nullptr &&
          (link->dwKeyA == key || link->dwKeyB == key)) {
        ++count;
      }
    }
  }
  const EventHandler handler = InstalledEventHandler(kConfPartyDroppedInform);
  // The drop message is built only for exactly two such calls, and only when a handler is
  // installed. Device values over 1000 bytes are not forwarded.
  if (count != 2 || handler == nullptr || device.size() > 1000) return;
  std::vector<uint8_t> message = {kConfPartyDroppedInform, kKindRequest, 0xFF, 0};
  // Each value is appended as tag, two-byte length with the high byte first, then the bytes. For
  // example, a 2-byte device gives 1, 0, 2 followed by its two bytes.
  auto add = [&message](uint8_t tag, std::span<const uint8_t> value) {
    message.push_back(tag);
    message.push_back(static_cast<uint8_t>(value.size() >> 8));
    message.push_back(static_cast<uint8_t>(value.size()));
    message.insert(message.end(), value.begin(), value.end());
  };
  const uint8_t one = 1;
  add(1, device);
  // Tag 2 carries the single byte 1, and tags 1 and 3 both carry the leaving device.
  add(2, std::span<const uint8_t>(&one, 1));
  add(3, device);
  std::vector<ParsedParam> params;
  EventView view;
  // The message is parsed into a view like a received event and handed straight to the handler, so
  // the handler runs before this service begin goes on.
  MakeView(owner, message, params, {}, view);
  handler(owner, view);
}

// Inputs of one dialling report shared by the per-kind helpers. partyKeys holds the dialled
// party's keys and is left empty for synthetic dialling.
struct DialingContext {
  CVN2448Driver& owner;
  const EventView& event;
  bool synthetic;
  std::span<const uint8_t> dialled;
  std::vector<uint32_t> partyKeys;
};

// The dialled party is a paging group: the group is offered the call unless it is busy.
bool DialPaging(DialingContext& c, CallRecord* d, uint32_t key, uint32_t& state) {
  // Returns false only on failure. state receives DIALING when any group member has a connected
  // call, and RINGBACK after each member has been offered and the list is attached.
  CVN2448Driver& owner = c.owner;
  LINECALLINFO* info = InfoOf(d);
  const std::span<const uint8_t> p = c.dialled;
  uint32_t subKind = 0;
  if (p.size() >= 3 && p[1] == 1) {
    // subKind comes from bytes 1 and 2 of the dialled party and is passed to CreateCallLink and
    // RefreshPartyId. When byte 1 is 1, byte 2 values 1, 2 and 3 map to 2, 3 and 1. Otherwise byte
    // 1 values 2 and 3 map to 4 and 5, and anything else gives 0. For example, {kind, 1, 3} gives
    // 1.
    subKind = p[2] == 1 ? 2 : p[2] == 2 ? 3 : p[2] == 3 ? 1 : 0;
  } else if (p.size() >= 2) {
    subKind = p[1] == 2 ? 4 : p[1] == 3 ? 5 : 0;
  }
  const std::vector<uint32_t> groupKeys = KeysOf(owner, p);
  if (groupKeys.empty()) return false;
  bool busy = false;
  for (uint32_t member : groupKeys) {
    for (CallRecord* call : CallsAt(owner, member)) {
      // One connected call at any member marks the whole group as busy.
      busy = busy || StateOf(call) == LINECALLSTATE_CONNECTED;
    }
  }
  info->dwOrigin = LINECALLORIGIN_OUTBOUND;
  info->dwReason = LINECALLREASON_DIRECT;
  if (busy) {
    state = LINECALLSTATE_DIALING;
    return true;
  }
  // The calling call reports dialling and then proceeding before any member is offered.
  ReportState(owner, d, LINECALLSTATE_DIALING);
  ReportState(owner, d, LINECALLSTATE_PROCEEDING);
  PostCall(owner, d, LINE_CALLINFO, LINECALLINFOSTATE_ORIGIN, 0, 0);
  PostCall(owner, d, LINE_CALLINFO, LINECALLINFOSTATE_REASON, 0, 0);
  CallLink* link = nullptr;
  CallRecord* first = nullptr;
  std::vector<std::pair<CallRecord*, uint32_t>> offered;
  // The first offer creates the link with the calling call. Later offers join it with SetLink,
  // copy the called text from the first offer, and refresh their caller identity.
  for (uint32_t member : groupKeys) {
    CallRecord* n = OfferAt(owner, member, 0, key >> 16);
    if (n == nullptr) return false;
    if (link == nullptr) {
      link = CreateCallLink(owner, d, n, {}, subKind);
      if (link == nullptr) {
        WithdrawOffer(owner, n);
        return false;
      }
      first = n;
    } else {
      SetLink(n, link);
      CopyIdText(first, n, IdPart::Called);
      CopyIdText(first, n, IdPart::CalledName);
      RefreshPartyId(owner, n, key >> 16, key & 0xFFFF, PartySide::Caller, false, subKind);
    }
    offered.emplace_back(n, member);
  }
  // The link names every offered call: a count, then (call, key) pairs.
  std::vector<uint8_t> counted(4 + 8 * offered.size());
  // For example, two offers give 4 + 16 = 20 bytes: the count, then each offered call's block
  // serial and its member key, four bytes each in host order.
  const auto count = static_cast<uint32_t>(offered.size());
  std::memcpy(counted.data(), &count, 4);
  for (size_t i = 0; i < offered.size(); ++i) {
    const uint32_t serial = BlockSerial(offered[i].first);
    std::memcpy(counted.data() + 4 + 8 * i, &serial, 4);
    std::memcpy(counted.data() + 8 + 8 * i, &offered[i].second, 4);
  }
  // The counted form makes MembersOf ignore this list, so member-based clearing never walks it.
  if (link == nullptr || !GiveList(link, counted, kListCounted)) return false;
  // The calling call becomes the link's A side only after the list is in place.
  link->pCallA = d;
  link->dwKeyA = key;
  state = LINECALLSTATE_RINGBACK;
  return true;
}

// The dialled party is a door phone, DISA port, RM or BV device: it is offered the call now.
bool DialSpecial(DialingContext& c, CallRecord* d, uint32_t key, uint32_t& state) {
  const std::vector<uint32_t> keys = KeysOf(c.owner, c.dialled);
  if (keys.empty()) return false;
  // Only the first key of the dialled party is offered. Its link carries no device list and type
  // 0.
  CallRecord* n = OfferAt(c.owner, keys[0], 0, key >> 16);
  if (n == nullptr) return false;
  if (CreateCallLink(c.owner, d, n, {}, 0) == nullptr) {
    WithdrawOffer(c.owner, n);
    return false;
  }
  ReportState(c.owner, d, LINECALLSTATE_DIALING);
  ReportState(c.owner, d, LINECALLSTATE_PROCEEDING);
  state = LINECALLSTATE_RINGBACK;
  return true;
}

// A call attempt of an outside party that the PBX refused at once.
bool DialFailedService(CVN2448Driver& owner, const EventView& event,
                       std::span<const uint8_t> calling, std::span<const uint8_t> dialled) {
  // For each calling key, a call is run through dialling, proceeding and busy and then cleared,
  // which reports the refused attempt. Returns false when either party has no keys.
  const std::vector<uint32_t> keys = KeysOf(owner, calling);
  if (keys.empty() || KeysOf(owner, dialled).empty()) return false;
  for (uint32_t key : keys) {
    const CallWalk walk = WalkOf(owner, key);
    CallRecord* d = nullptr;
    for (CallRecord* call : walk.calls) {
      if (!walk.Still(call)) continue;
      if (!ValidCall(call)) return false;
      const uint32_t state = StateOf(call);
      // The first dial-tone call is reused. Any other non-idle call prompts a snapshot of the
      // calling device, unless the PBX has lost messages, in which case the whole event is
      // deferred.
      if (state == LINECALLSTATE_DIALTONE) {
        if (d == nullptr) d = call;
      } else if (state != LINECALLSTATE_IDLE) {
        if (SystemStatus(owner) == kMessagesLost) {
          DeferEvent(owner, event);
          return true;
        }
        WriteEventLog(owner, LogFormat("CheckModeBySnapShot[%x]", state));
        Snapshot snapshot;
        DeviceSnapshot(owner, calling, snapshot);
      }
    }
    // Without a dial-tone call, one is created and announced so the refused attempt can be
    // reported on it.
    if (d == nullptr) {
      d = NewCall(owner, key, LINECALLSTATE_DIALTONE);
      if (d == nullptr) return false;
      AnnounceCall(owner, d);
      PostCall(owner, d, LINE_CALLSTATE, LINECALLSTATE_DIALTONE, LINEDIALTONEMODE_NORMAL,
               LINEMEDIAMODE_INTERACTIVEVOICE);
    }
    ReportState(owner, d, LINECALLSTATE_DIALING);
    ReportState(owner, d, LINECALLSTATE_PROCEEDING);
    ReportState(owner, d, LINECALLSTATE_BUSY);
    CallCleared(owner, d, LINECALLSTATE_IDLE, 0);
    // If the record is still valid after clearing, its previous state records offering for a trunk
    // line and idle otherwise.
    if (ValidCall(d)) {
      d->dwPreviousState =
          walk.place.line->lineKind == kLineTrunk ? LINECALLSTATE_OFFERING : LINECALLSTATE_IDLE;
    }
  }
  return true;
}

// One alert report as the accept helpers read it: alerted is parameter 0 and calling is parameter
// 1. When hasIdentity is set, identity has been built from connection by MakePartyIdentity.
struct AcceptContext {
  CVN2448Driver& owner;
  const EventView& event;
  std::span<const uint8_t> alerted;
  std::span<const uint8_t> calling;
  std::span<const uint8_t> connection;  // the tag-3 parameter, or empty
  bool hasIdentity = false;
  uint8_t identity[kPartyIdentitySize] = {};
  // Any nonzero value marks the offer as a reminder recall, and a value of 3 also keeps a
  // transferring caller's old partner.
  uint32_t recall = 0;
};

bool SameIdentity(const CallLink* link, const AcceptContext& a) {
  // Compares all kPartyIdentitySize bytes byte by byte.
  return std::memcmp(link->partyIdentity, a.identity, kPartyIdentitySize) == 0;
}

void TakeIdentity(CallLink* link, const AcceptContext& a) {
  // Stores the event's identity in the link so later reports on the same connection can be matched
  // with SameIdentity.
  std::memcpy(link->partyIdentity, a.identity, kPartyIdentitySize);
}

// The device index a connection identity of 0xFF carries (its bytes 1 and 2).
uint32_t IndexOfConnection(const AcceptContext& a) {
  // Bytes 1 and 2 are read high byte first. For example, {0xFF, 0x01, 0x02} gives 0x0102 = 258,
  // and a parameter shorter than 3 bytes gives 0.
  return a.connection.size() >= 3 ? (static_cast<uint32_t>(a.connection[1]) << 8) | a.connection[2]
                                  : 0;
}

// A link for offered call n: shared with earlier offers, or made now.
CallLink* JoinOffer(AcceptContext& a, CallRecord* caller, CallRecord* n, uint32_t nKey,
                    CallLink* shared, std::span<const uint8_t> deviceList) {
  // A shared link is reused only if its block still checks as readable and it has not been
  // released. Otherwise a new link is made carrying deviceList, and the event's identity is stored
  // in it.
  if (shared != nullptr && IsBadBlock(shared, sizeof(CallLink)) == 0 &&
      shared->dwLinkType != kLinkReleased) {
    ShareLink(shared, n, nKey);
    return shared;
  }
  CallLink* link = CreateCallLink(a.owner, caller, n, deviceList, 0);
  if (link == nullptr) {
    WriteEventLog(a.owner, LogFormat("RELATEDCALLID-0005[%d]", Progress(a.owner)));
    return nullptr;
  }
  TakeIdentity(link, a);
  return link;
}

// Clears every call on the devices of a link's list that carries the link, and the link.
void DropDistribution(CVN2448Driver& owner, CallRecord* caller, CallLink* link) {
  // The caller itself is skipped, so only the offers are cleared. The caller drops the link, its
  // list and the link itself only if it still carries that link after those clears.
  for (CallRecord* call : CallsOnMembers(owner, link, caller)) {
    CallCleared(owner, call, LINECALLSTATE_IDLE, 0);
  }
  if (LinkOf(caller) == link) {
    ClearLink(caller);
    ReleaseConnectionList(link);
    ReleaseLink(link);
  }
}

// Q: the caller was connected to a queue, DISA or BV line, which now hands the call on.
bool AcceptFromQueue(AcceptContext& a, uint32_t key, CallRecord* caller, CallRecord* queueCall) {
  // The new offer is marked as a redirect from the caller's line. The queue call is cleared only
  // after the offer is linked, so a failure leaves the queue call in place.
  const uint32_t callerLine = KeyOf(caller) >> 16;
  CallRecord* n = OfferAt(a.owner, key, LINECALLREASON_REDIRECT, callerLine);
  if (n == nullptr) return false;
  PostCall(a.owner, n, LINE_CALLINFO, LINECALLINFOSTATE_REASON, 0, 0);
  if (JoinOffer(a, caller, n, key, nullptr, {}) == nullptr) {
    WithdrawOffer(a.owner, n);
    return false;
  }
  CallCleared(a.owner, queueCall, LINECALLSTATE_IDLE, 0);
  PostCall(a.owner, caller, LINE_CALLINFO, LINECALLINFOSTATE_RELATEDCALLID, 0, 0);
  return true;
}

// The offer at one device; position is the device's place in a device list (-1 for a plain
// offer), shared the link an earlier member made. made receives the link of the offer.
bool AcceptAt(AcceptContext& a, uint32_t key, int position, CallLink* shared,
              std::span<const uint8_t> deviceList, CallLink** made,
              CallRecord* knownCaller = nullptr) {
  CVN2448Driver& owner = a.owner;
  // A feature calling party is accepted without any action.
  if (KindOf(a.calling) == kParamFeature) return true;
  const std::vector<uint32_t> callingKeys = KeysOf(owner, a.calling);
  if (callingKeys.empty()) return false;
  // Only the first calling key is used to find the calling call.
  const uint32_t p = callingKeys[0];
  // The markers 1 to 7 show which step was reached when JoinOffer logs a failed link.
  SetProgress(owner, 1);
  // A repeat of an offer already made.
  const CallWalk here = WalkOf(owner, key);
  for (CallRecord* call : here.calls) {
    if (!here.Still(call)) continue;
    if (!ValidCall(call)) return false;
    if (StateOf(call) != LINECALLSTATE_OFFERING) continue;
    CallLink* link = LinkOf(call);
    if (link == nullptr) continue;
    // The offer already links to this caller, so nothing new is made. A link with a device list
    // adopts this call as its B side.
    if (link->dwKeyA == p) {
      if (link->dwListForm != kListNone) {
        link->pCallB = call;
        link->dwKeyB = key;
      }
      return true;
    }
    const uint8_t* list = ConnectionListOf(link);
    // A group-ringback offer whose link list starts with the same bytes as this device list, up to
    // 16, counts as already made. The first such repeat only clears kSwallowConnect, and later
    // repeats defer the event.
    const size_t compared = std::min<size_t>(16, deviceList.size());
    if (position >= 0 && list != nullptr && compared != 0 &&
        IsBadBlock(list, static_cast<uint32_t>(compared)) == 0 &&
        std::memcmp(list, deviceList.data(), compared) == 0 &&
        (link->wGroupRinging & kGroupRingback) != 0) {
      if ((link->wGroupRinging & kSwallowConnect) != 0) {
        link->wGroupRinging = static_cast<uint16_t>(link->wGroupRinging & ~kSwallowConnect);
      } else {
        DeferEvent(owner, a.event);
      }
      return true;
    }
  }
  SetProgress(owner, 2);
  // The calling call.
  CallRecord* caller = ValidCall(knownCaller) ? knownCaller : nullptr;
  bool transferred = false;
  CallRecord* oldPartner = nullptr;
  const CallWalk there = caller != nullptr ? CallWalk{} : WalkOf(owner, p);
  for (CallRecord* call : there.calls) {
    if (!there.Still(call)) continue;
    if (!ValidCall(call)) return false;
    const uint32_t state = StateOf(call);
    // A caller that is dialling, in ringback or proceeding is taken as it is. A busy call, or one
    // cleared for do-not-disturb, is taken after being reported proceeding again.
    if (StateIn(state, {LINECALLSTATE_DIALING, LINECALLSTATE_RINGBACK, LINECALLSTATE_PROCEEDING})) {
      caller = call;
      break;
    }
    if (state == LINECALLSTATE_BUSY || (state == LINECALLSTATE_DISCONNECTED &&
                                        call->dwClearCause == LINEDISCONNECTMODE_DONOTDISTURB)) {
      caller = call;
      ReportState(owner, caller, LINECALLSTATE_PROCEEDING);
      break;
    }
    // Only connected calls go on. Each branch below decides whether this call is a caller being
    // transferred and whether its present partner must go.
    if (state != LINECALLSTATE_CONNECTED) continue;
    CallRecord* partner = FindPartnerCall(call);
    if (partner != nullptr) {
      const uint32_t kind = DeviceKind(owner, KeyOf(partner) >> 16);
      // A partner of device kind 7, 10 or 13 hands the whole offer to AcceptFromQueue.
      if (kind == 7 || kind == 10 || kind == 13) return AcceptFromQueue(a, key, call, partner);
    }
    CallLink* link = LinkOf(call);
    if (partner == nullptr && link != nullptr && ConnectionListOf(link) != nullptr &&
        !SameIdentity(link, a)) {
      // The distribution this call made went elsewhere: its offers end.
      DropDistribution(owner, call, link);
      // The caller is marked multi-party, and the new offer carries the transfer reason.
      call->dwCallMark = kMarkMultiParty;
      caller = call;
      transferred = true;
      break;
    }
    // On a trunk line, a connected caller whose partner has device kind 0 or 1 is treated as
    // transferred, and that partner is cleared later unless recall is 3.
    if (there.place.line != nullptr && there.place.line->lineKind == kLineTrunk &&
        partner != nullptr) {
      const uint32_t kind = DeviceKind(owner, KeyOf(partner) >> 16);
      if (kind == 0 || kind == 1) {
        caller = call;
        transferred = true;
        oldPartner = partner;
        break;
      }
    }
    // Any call already carrying a mark is also treated as transferred.
    if (call->dwCallMark != kMarkNone) {
      caller = call;
      transferred = true;
      oldPartner = partner;
      break;
    }
  }
  SetProgress(owner, 3);
  const bool doorPhone = KindOf(a.alerted) == kParamDoorPhone;
  // Without a caller, offers other than door-phone offers wait for the dialling report.
  if (caller == nullptr) {
    if (!doorPhone) {
      DeferEvent(owner, a.event);
      return true;
    }
    // A door phone rings before the PBX reports the dialling: the dialling is made up here.
    std::array<uint8_t, kMaxMessage> built{};
    const MessageParam param{1, a.calling.data(), static_cast<uint32_t>(a.calling.size())};
    // The built dialling message carries only the calling party, as parameter 1. It runs as
    // synthetic, so RunDialing skips the dialled-party handling and hands back the dial-tone call
    // it used.
    const int32_t length = BuildMessage(owner.parts.session.get(), kDialingInform, built.data(),
                                        kMaxMessage, &param, 1);
    if (length < 0) return false;
    std::vector<ParsedParam> params;
    EventView view;
    MakeView(owner, std::span<const uint8_t>(built.data(), static_cast<size_t>(length)), params, {},
             view);
    if (!RunDialing(owner, view, true, &caller) || caller == nullptr) return false;
    ReportState(owner, caller, LINECALLSTATE_RINGBACK);
  }
  SetProgress(owner, 4);
  // The old partner is cleared before the new offer is created.
  if (transferred && oldPartner != nullptr && a.recall != 3) {
    CallCleared(owner, oldPartner, LINECALLSTATE_IDLE, 0);
  }
  // The offered call.
  CallRecord* n = NewCall(owner, key, LINECALLSTATE_OFFERING);
  if (n == nullptr) return false;
  LINECALLINFO* info = InfoOf(n);
  AnnounceCall(owner, n);
  if (transferred) info->dwReason = LINECALLREASON_TRANSFER;
  // A recall overrides the transfer reason, so when both apply the reason is reminder.
  if (a.recall != 0) {
    info->dwReason = LINECALLREASON_REMINDER;
    n->bRecall = 1;
  }
  RefreshCallStatus(owner, n);
  PostCall(owner, n, LINE_CALLSTATE, LINECALLSTATE_OFFERING, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
  if (transferred) PostCall(owner, n, LINE_CALLINFO, LINECALLINFOSTATE_REASON, 0, 0);
  SetProgress(owner, 5);
  // The offer is posted before it is linked, and a failed link withdraws it again.
  CallLink* link = JoinOffer(a, caller, n, key, shared, deviceList);
  if (link == nullptr) {
    WithdrawOffer(owner, n);
    return false;
  }
  // Only a newly made link takes the single-device list. A shared link keeps the list its first
  // member gave it.
  if (link != shared && a.hasIdentity && a.identity[0] == 0xFF) {
    // Any party may answer: the link waits for it with the one device the event names.
    if (!GiveList(link, OneDeviceList(IndexOfConnection(a)), kListDevices)) return false;
    link->pCallB = nullptr;
    link->dwKeyB = 0;
  }
  if (made != nullptr) *made = link;
  SetProgress(owner, 6);
  // For device-list offers, position 0 also completes the caller's called id and copies it to the
  // offer. Each list member copies the caller's id text and gets its own called id.
  if (position >= 0) {
    if (position == 0) {
      CompleteCalledId(owner, caller, KeyOf(caller) >> 16, a.connection);
      CopyIdText(caller, n, IdPart::Called);
    }
    CopyIdText(caller, n, IdPart::Caller);
    CompleteCalledId(owner, n, key >> 16, a.connection);
  }
  // The related-call notice is posted on the caller for plain offers and for the first list member
  // only.
  if (position <= 0) PostCall(owner, caller, LINE_CALLINFO, LINECALLINFOSTATE_RELATEDCALLID, 0, 0);
  // Door-phone callers reach ringback here unless they are already in it. Offers on a shared link
  // skip this step.
  if (doorPhone && shared == nullptr && StateOf(caller) != LINECALLSTATE_RINGBACK) {
    ReportState(owner, caller, LINECALLSTATE_RINGBACK);
  }
  // The origin is set from the calling line after the offer has been posted and linked.
  info->dwOrigin = OriginFromLine(owner, p >> 16);
  SetProgress(owner, 7);
  return true;
}

// G: a call that reached a group or an outside destination.
bool AcceptAtGroup(AcceptContext& a) {
  // The caller must be in an active state. When the event has an identity, a call whose link
  // carries a different identity is passed over. A caller with a partner is marked multi-party and
  // the partner is cleared before the alerted keys are offered.
  CVN2448Driver& owner = a.owner;
  const std::vector<uint32_t> alertedKeys = KeysOf(owner, a.alerted);
  const std::vector<uint32_t> callingKeys = KeysOf(owner, a.calling);
  if (alertedKeys.empty() || callingKeys.empty()) return false;
  CallRecord* caller = nullptr;
  const CallWalk there = WalkOf(owner, callingKeys[0]);
  for (CallRecord* call : there.calls) {
    if (!there.Still(call)) continue;
    if (!ValidCall(call)) return false;
    if (!StateIn(StateOf(call),
                 {LINECALLSTATE_PROCEEDING, LINECALLSTATE_RINGBACK, LINECALLSTATE_CONNECTED,
                  LINECALLSTATE_CONFERENCED, LINECALLSTATE_ONHOLDPENDCONF})) {
      continue;
    }
    const CallLink* link = LinkOf(call);
    if (link == nullptr || !a.hasIdentity || SameIdentity(link, a)) {
      caller = call;
      break;
    }
  }
  if (caller == nullptr) {
    // No matching caller yet, so the event waits.
    DeferEvent(owner, a.event);
    return true;
  }
  if (CallRecord* former = FindPartnerCall(caller); former != nullptr) {
    caller->dwCallMark = kMarkMultiParty;
    CallCleared(owner, former, LINECALLSTATE_IDLE, 0);
  }
  CallLink* link = nullptr;
  for (uint32_t key : alertedKeys) {
    CallRecord* n = OfferAt(owner, key, 0, callingKeys[0] >> 16);
    if (n == nullptr) return false;
    // The first JoinOffer makes the link, and later ones share it through ShareLink. Each later
    // offer becomes the B side in turn.
    link = JoinOffer(a, caller, n, key, link, {});
    if (link == nullptr) {
      WithdrawOffer(owner, n);
      return false;
    }
  }
  PostCall(owner, caller, LINE_CALLINFO, LINECALLINFOSTATE_RELATEDCALLID, 0, 0);
  return true;
}

// X: an outside party calls in through the TR device; its side is made here.
bool AcceptFromOutside(AcceptContext& a) {
  CVN2448Driver& owner = a.owner;
  const std::vector<uint32_t> callingKeys = KeysOf(owner, a.calling);
  const std::vector<uint32_t> alertedKeys = KeysOf(owner, a.alerted);
  if (callingKeys.empty() || alertedKeys.empty()) return false;
  // The outside side is keyed by the first calling key.
  const uint32_t from = callingKeys[0];
  // A repeated offer makes nothing twice.
  for (uint32_t key : alertedKeys) {
    for (CallRecord* call : CallsAt(owner, key)) {
      const CallLink* link = LinkOf(call);
      if (StateOf(call) == LINECALLSTATE_OFFERING && link != nullptr && link->dwKeyA == from) {
        return true;
      }
    }
  }
  // The outside party gets a fresh call with the reminder reason. It runs through dial tone,
  // dialling and proceeding before the offers are made.
  CallRecord* caller = NewCall(owner, from, LINECALLSTATE_DIALTONE);
  if (caller == nullptr) return false;
  InfoOf(caller)->dwReason = LINECALLREASON_REMINDER;
  AnnounceCall(owner, caller);
  PostCall(owner, caller, LINE_CALLSTATE, LINECALLSTATE_DIALTONE, LINEDIALTONEMODE_NORMAL,
           LINEMEDIAMODE_INTERACTIVEVOICE);
  PostCall(owner, caller, LINE_CALLINFO, LINECALLINFOSTATE_REASON, 0, 0);
  ReportState(owner, caller, LINECALLSTATE_DIALING);
  ReportState(owner, caller, LINECALLSTATE_PROCEEDING);
  CallLink* link = nullptr;
  for (uint32_t key : alertedKeys) {
    CallRecord* n = NewCall(owner, key, LINECALLSTATE_OFFERING);
    if (n == nullptr) return false;
    InfoOf(n)->dwOrigin = OriginFromLine(owner, from >> 16);
    AnnounceCall(owner, n);
    const LineDevice* line = LineAt(owner, key >> 16);
    // Only offers on an open line get and post the reminder reason.
    if (line != nullptr && LineOpen(owner, *line)) {
      InfoOf(n)->dwReason = LINECALLREASON_REMINDER;
      PostCall(owner, n, LINE_CALLINFO, LINECALLINFOSTATE_REASON, 0, 0);
    }
    RefreshCallStatus(owner, n);
    PostCall(owner, n, LINE_CALLSTATE, LINECALLSTATE_OFFERING, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
    link = JoinOffer(a, caller, n, key, link, {});
    if (link == nullptr) {
      WithdrawOffer(owner, n);
      return false;
    }
  }
  PostCall(owner, caller, LINE_CALLINFO, LINECALLINFOSTATE_RELATEDCALLID, 0, 0);
  // Ringback is reported only after each offer has been linked.
  ReportState(owner, caller, LINECALLSTATE_RINGBACK);
  return true;
}

// L, R and D: a distribution to a device list by a caller that already has a link.
enum class Redistribution { NewPartner, SameDestination, Diverted };

// Offers the call to members for a caller that already has a link. NewPartner clears the caller's
// current partner after the offers. SameDestination skips members already offered on oldLink and
// shares oldLink with the rest. Diverted gives the offers a new link, marks them with the first
// dialled number as redirecting id, and clears the old link's offers at the end.
bool Redistribute(AcceptContext& a, Redistribution how, CallRecord* caller, CallLink* oldLink,
                  std::span<const uint32_t> members) {
  CVN2448Driver& owner = a.owner;
  const uint32_t callerKey = KeyOf(caller);
  CallRecord* oldPartner = how == Redistribution::NewPartner ? FindPartnerCall(caller) : nullptr;
  const std::vector<CallRecord*> oldOffers = how == Redistribution::Diverted
                                                 ? CallsOnMembers(owner, oldLink, caller)
                                                 : std::vector<CallRecord*>{};
  // The called text is copied into a string first, reading at most kIdTextSize bytes because it
  // need not be terminated.
  const char* dialled = IdTextOf(InfoOf(caller), IdPart::Called);
  const std::string originalTarget =
      dialled != nullptr ? std::string(dialled, strnlen(dialled, kIdTextSize)) : std::string();
  CallLink* link = how == Redistribution::SameDestination ? oldLink : nullptr;
  bool redirectionSet = false;
  for (uint32_t member : members) {
    if (how == Redistribution::SameDestination) {
      bool offered = false;
      for (CallRecord* call : CallsAt(owner, member)) {
        // A repeated list adds only newcomers, because members holding an offer on oldLink are
        // skipped.
        offered = offered || (StateOf(call) == LINECALLSTATE_OFFERING && LinkOf(call) == oldLink);
      }
      if (offered) continue;
    }
    CallRecord* n = OfferAt(owner, member, LINECALLREASON_REDIRECT, callerKey >> 16);
    if (n == nullptr) return false;
    if (how == Redistribution::SameDestination) {
      ShareLink(link, n, member);
    } else {
      link = JoinOffer(a, caller, n, member, link, a.alerted);
      if (link == nullptr) {
        WithdrawOffer(owner, n);
        return false;
      }
    }
    // Each new offer gets the caller's identity and reports caller id and reason.
    RefreshPartyId(owner, n, callerKey >> 16, callerKey & 0xFFFF, PartySide::Caller, false, 0);
    n->bCallerIdReported = 1;
    PostCall(owner, n, LINE_CALLINFO, LINECALLINFOSTATE_CALLERID, 0, 0);
    PostCall(owner, n, LINE_CALLINFO, LINECALLINFOSTATE_REASON, 0, 0);
    if (how == Redistribution::Diverted && !originalTarget.empty()) {
      // The offer came through the destination the caller dialled first.
      LINECALLINFO* info = InfoOf(n);
      SetIdText(info, IdPart::Redirecting, originalTarget);
      info->dwRedirectingIDFlags = LINECALLPARTYID_ADDRESS;
      PostCall(owner, n, LINE_CALLINFO, LINECALLINFOSTATE_REDIRECTINGID, 0, 0);
      // The caller's redirection id comes from the first member whose place resolves, and it is
      // posted once.
      if (!redirectionSet) {
        CallPlace place;
        if (PlaceOf(owner, member, place)) {
          LINECALLINFO* callerInfo = InfoOf(caller);
          SetIdText(callerInfo, IdPart::Redirection, DialNumberOf(*place.address));
          callerInfo->dwRedirectionIDFlags = LINECALLPARTYID_ADDRESS;
          PostCall(owner, caller, LINE_CALLINFO, LINECALLINFOSTATE_REDIRECTIONID, 0, 0);
          redirectionSet = true;
        }
      }
    }
  }
  // The old partner and the old offers are cleared only after the new offers exist.
  if (how == Redistribution::NewPartner) {
    RefreshPartyId(owner, caller, callerKey >> 16, callerKey & 0xFFFF, PartySide::Caller, false, 0);
    if (oldPartner != nullptr) CallCleared(owner, oldPartner, LINECALLSTATE_IDLE, 0);
  }
  for (CallRecord* old : oldOffers) CallCleared(owner, old, LINECALLSTATE_IDLE, 0);
  PostCall(owner, caller, LINE_CALLINFO, LINECALLINFOSTATE_RELATEDCALLID, 0, 0);
  return true;
}

// A distribution to the devices of a list.
bool AcceptAtList(AcceptContext& a) {
  CVN2448Driver& owner = a.owner;
  // An empty member list offers nothing and returns true when no linked-caller path applies.
  const std::vector<uint32_t> members = ListKeys(owner, a.alerted);
  const std::vector<uint32_t> callingKeys = KeysOf(owner, a.calling);
  if (callingKeys.empty()) return false;
  const uint32_t p = callingKeys[0];
  const CallWalk there = WalkOf(owner, p);
  for (CallRecord* call : there.calls) {
    if (!there.Still(call)) continue;
    if (!StateIn(StateOf(call), {LINECALLSTATE_DIALING, LINECALLSTATE_RINGBACK,
                                 LINECALLSTATE_CONNECTED, LINECALLSTATE_PROCEEDING})) {
      continue;
    }
    CallLink* link = LinkOf(call);
    if (link == nullptr) continue;
    // A linked caller whose partner sits on another line moves to the new list as NewPartner.
    if (CallRecord* partner = FindPartnerCall(call);
        partner != nullptr && KeyOf(partner) >> 16 != p >> 16) {
      return Redistribute(a, Redistribution::NewPartner, call, link, members);
    }
    // With an identity, a list-carrying link that matches it, or one whose first identity byte is
    // 0xFF, goes to the same destination, and a link with 0xFF takes the identity first. Any other
    // identity counts as a diversion.
    if (ConnectionListOf(link) != nullptr && a.hasIdentity) {
      if (SameIdentity(link, a) || link->partyIdentity[0] == 0xFF) {
        if (link->partyIdentity[0] == 0xFF) {
          TakeIdentity(link, a);
          link->bIdentityTaken = 0xFF;
        }
        return Redistribute(a, Redistribution::SameDestination, call, link, members);
      }
      return Redistribute(a, Redistribution::Diverted, call, link, members);
    }
  }
  // Otherwise each member gets its own AcceptAt in order. The first member's link is shared by the
  // rest, and position counts 0, 1, 2 and so on for the called-id rules.
  CallLink* shared = nullptr;
  int position = 0;
  for (uint32_t member : members) {
    CallLink* made = nullptr;
    if (!AcceptAt(a, member, position++, shared, a.alerted, &made)) return false;
    if (shared == nullptr) shared = made;
  }
  return true;
}

}  // namespace

namespace {

// ServiceBeginInform for device (the event's first parameter, or the calling device of a
// dialling report that found no dial-tone call).
bool BeginService(CVN2448Driver& owner, const EventView& event, std::span<const uint8_t> device,
                  CallRecord** created) {
  const std::vector<uint32_t> keys = KeysOf(owner, device);
  // A device with no keys ends quietly with true.
  if (keys.empty()) return true;
  // This check runs first, while the device's conferenced calls still exist.
  CheckConferenceDrop(owner, keys, device);
  std::vector<bool> inCall(keys.size(), false);
  for (size_t i = 0; i < keys.size(); ++i) {
    const CallWalk walk = WalkOf(owner, keys[i]);
    for (CallRecord* call : walk.calls) {
      if (!walk.Still(call)) continue;
      if (!ValidCall(call)) return false;
      const uint32_t state = StateOf(call);
      if (state == LINECALLSTATE_DIALTONE) {
        // An existing dial-tone call means no new one is made for this key.
        inCall[i] = true;
        continue;
      }
      if (!StateIn(state, {LINECALLSTATE_DIALING, LINECALLSTATE_RINGBACK, LINECALLSTATE_CONNECTED,
                           LINECALLSTATE_PROCEEDING})) {
        continue;
      }
      // A call of the device from before: is the device still in it?
      if (SystemStatus(owner) == kMessagesLost) {
        DeferEvent(owner, event);
        return true;
      }
      WriteEventLog(owner, LogFormat("CheckModeBySnapShot[%x]", state));
      Snapshot snapshot;
      // Any snapshot result other than 1 ends the event without further changes.
      if (DeviceSnapshot(owner, device, snapshot) != 1) return true;
      uint32_t other = 0;
      const uint8_t mode = snapshot.Mode();
      // Snapshot modes 2 to 7, with the partner resolving to this key, keep the call. Otherwise
      // the call is a leftover and is cleared.
      if (mode >= 2 && mode <= 7 && SnapshotPartner(owner, snapshot, other) && other == keys[i]) {
        inCall[i] = true;
        continue;
      }
      ClearLeftover(owner, call, keys[i]);
    }
  }
  // A second walk, after the clears above, releases calls that can no longer be reported.
  for (uint32_t key : keys) {
    const CallWalk walk = WalkOf(owner, key);
    for (CallRecord* call : walk.calls) {
      if (!walk.Still(call)) continue;
      if (!ValidCall(call)) return false;
      ReleaseIfUnreportable(owner, call);
    }
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    // A key already in a call is skipped. When created is given, only one dial-tone call is made,
    // because *created is set by the first one.
    if (inCall[i] || (created != nullptr && *created != nullptr)) continue;
    CallRecord* call = NewCall(owner, keys[i], LINECALLSTATE_DIALTONE);
    if (call == nullptr) return false;
    if (created != nullptr) *created = call;
    AnnounceCall(owner, call);
    PostCall(owner, call, LINE_CALLSTATE, LINECALLSTATE_DIALTONE, LINEDIALTONEMODE_NORMAL,
             LINEMEDIAMODE_INTERACTIVEVOICE);
  }
  return true;
}

}  // namespace

bool RunServiceBegin(CVN2448Driver& owner, const EventView& event, CallRecord** created) {
  // The device is the event's first parameter.
  return BeginService(owner, event, event.Value(0), created);
}

bool ServiceBeginInform(CVN2448Driver& owner, const EventView& event) {
  return RunServiceBegin(owner, event, nullptr);
}

bool RunDialing(CVN2448Driver& owner, const EventView& event, bool synthetic,
                CallRecord** calling) {
  // Parameter 1 is the calling device and parameter 2 the dialled party. Without parameter 2 a
  // real report is ignored, and an outside calling party goes to DialFailedService.
  const std::span<const uint8_t> device = event.ValueOf(1);
  const ParsedParam* dialledParam = event.Find(2);
  const std::span<const uint8_t> dialled = event.ValueOf(2);
  if (device.empty()) return false;
  if (dialledParam == nullptr && !synthetic) return true;
  if (QueueParty(device, 0, 0)) return DialFailedService(owner, event, device, dialled);
  // Digits dialled behind a trunk seizure follow the dialled party as tag 3.
  std::string extra;
  if (device[0] == kParamTrunk && !synthetic) {
    // The tag-3 parameter must directly follow the dialled one. Its first byte is dropped and the
    // rest kept as digits, so a 4-byte value gives 3 digits.
    for (size_t i = 0; i + 1 < event.params.size(); ++i) {
      if (&event.params[i] != dialledParam || event.params[i + 1].tag != 3) continue;
      const std::span<const uint8_t> more = event.Value(i + 1);
      if (more.size() > 1) extra.assign(more.begin() + 1, more.end());
    }
  }
  const std::vector<uint32_t> callingKeys = KeysOf(owner, device);
  if (callingKeys.empty()) return false;
  DialingContext context{owner, event, synthetic, dialled,
                         synthetic ? std::vector<uint32_t>{} : KeysOf(owner, dialled)};
  const uint8_t partyKind = synthetic ? 0 : KindOf(dialled);
  CallRecord* ringback = nullptr;
  for (uint32_t key : callingKeys) {
    const CallWalk walk = WalkOf(owner, key);
    CallRecord* d = nullptr;
    bool progressing = false;
    for (CallRecord* call : walk.calls) {
      if (!walk.Still(call)) continue;
      if (!ValidCall(call)) return false;
      const uint32_t state = StateOf(call);
      if (state == LINECALLSTATE_DIALTONE) {
        // A second dial-tone call on the same key is cleared, and the first is kept.
        if (d == nullptr) {
          d = call;
        } else {
          CallCleared(owner, call, LINECALLSTATE_IDLE, 0);
        }
      } else if (state == LINECALLSTATE_DIALING || state == LINECALLSTATE_PROCEEDING) {
        progressing = true;
      }
    }
    // With no dial-tone call but one already dialling or proceeding, the report is a repeat and
    // ends the whole event.
    if (d == nullptr && progressing) return true;  // a repeat
    if (d != nullptr) {
      if (d->bCommandPending.load() == 1) {
        // A request on the dial-tone call is still completing: after its LINE_REPLY.
        DeferEvent(owner, event);
        return true;
      }
      // Digit gathering on the dial-tone call stops once the PBX reports dialling.
      StopGathering(d, kGatherStopSteps);
    } else {
      // With no call at all, service begin is run for the device first. If it made no call, the
      // event waits.
      CallRecord* created = nullptr;
      if (!BeginService(owner, event, device, &created)) return false;
      if (created == nullptr) {
        DeferEvent(owner, event);
        return true;
      }
      d = created;
    }
    LINECALLINFO* info = InfoOf(d);
    if (info == nullptr) return false;
    // DialPaging and DialSpecial may change state to RINGBACK. It is written into the call status
    // before being posted.
    uint32_t state = LINECALLSTATE_DIALING;
    if (synthetic) {
      info->dwOrigin = LINECALLORIGIN_OUTBOUND;
      info->dwReason = LINECALLREASON_DIRECT;
    } else if (partyKind == kParamPaging) {
      if (!DialPaging(context, d, key, state)) return false;
    } else if (partyKind == kParamDoorPhone || partyKind == kParamDisa || partyKind == kParamRm ||
               partyKind == kParamBv) {
      if (!DialSpecial(context, d, key, state)) return false;
    } else {
      info->dwOrigin = LINECALLORIGIN_OUTBOUND;
      info->dwReason = LINECALLREASON_DIRECT;
      // On device kind 4, the calling call also takes the first calling key's identity as its
      // called side.
      if (DeviceKind(owner, key >> 16) == 4) {
        RefreshPartyId(owner, d, callingKeys[0] >> 16, callingKeys[0] & 0xFFFF, PartySide::Called,
                       false, 0);
      }
    }
    if (!ValidCall(d)) return false;
    d->pCallStatus->dwCallState = state;
    if (synthetic && calling != nullptr) *calling = d;
    if (!extra.empty()) {
      // The digits go behind the trunk's own identification, which is written first.
      RefreshPartyId(owner, d, key >> 16, key & 0xFFFF, PartySide::Caller, false, 0);
      AddOutsideNumber(IdTextOf(info, IdPart::Caller), kIdTextSize, extra);
    }
    RefreshCallStatus(owner, d);
    PostCall(owner, d, LINE_CALLSTATE, state, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
    // A dialling call then reports proceeding and its identities. A ringback call gets its
    // related-call notice after the loop, and only the last such call does.
    if (state == LINECALLSTATE_DIALING) {
      ReportState(owner, d, LINECALLSTATE_PROCEEDING);
      RefreshPartyId(owner, d, key >> 16, key & 0xFFFF, PartySide::Caller, false, 0);
      if (!synthetic && partyKind == kParamExtension && !context.partyKeys.empty()) {
        const uint32_t party = context.partyKeys[0];
        RefreshPartyId(owner, d, party >> 16, party & 0xFFFF, PartySide::Called, false, 0);
      }
      PostCall(owner, d, LINE_CALLINFO, LINECALLINFOSTATE_ORIGIN, 0, 0);
      PostCall(owner, d, LINE_CALLINFO, LINECALLINFOSTATE_REASON, 0, 0);
    } else if (state == LINECALLSTATE_RINGBACK) {
      ringback = d;
    }
  }
  if (ringback != nullptr) {
    PostCall(owner, ringback, LINE_CALLINFO, LINECALLINFOSTATE_RELATEDCALLID, 0, 0);
  }
  return true;
}

bool DialingInform(CVN2448Driver& owner, const EventView& event) {
  return RunDialing(owner, event, false, nullptr);
}

bool RingBackInform(CVN2448Driver& owner, const EventView& event) {
  // Keys come from parameter 0, and parameter 1 is the called party.
  const std::vector<uint32_t> keys = KeysOf(owner, event.Value(0));
  if (keys.empty()) return false;
  const std::span<const uint8_t> called = event.Value(1);
  for (uint32_t key : keys) {
    const CallWalk walk = WalkOf(owner, key);
    CallRecord* candidate = nullptr;
    for (CallRecord* call : walk.calls) {
      if (!walk.Still(call)) continue;
      if (!ValidCall(call)) return false;
      const uint32_t state = StateOf(call);
      // A call already in ringback makes the whole event a repeat.
      if (state == LINECALLSTATE_RINGBACK) return true;
      if (state == LINECALLSTATE_DIALING || state == LINECALLSTATE_PROCEEDING) candidate = call;
    }
    // With no dialling or proceeding call yet, the event waits. Otherwise the last such call found
    // is used.
    if (candidate == nullptr) {
      DeferEvent(owner, event);
      return true;
    }
    ReportState(owner, candidate, LINECALLSTATE_RINGBACK);
    // For called kinds 17 and 18, the link's group flags are set to group ringback only, which
    // AcceptAt checks to recognise repeated list offers.
    if (KindOf(called) == 17 || KindOf(called) == 18) {
      CallLink* link = LinkOf(candidate);
      if (link == nullptr) return false;
      link->wGroupRinging = kGroupRingback;
    }
  }
  return true;
}

bool RunAccept(CVN2448Driver& owner, const EventView& event, uint32_t recall) {
  // Parameter 3 is optional. When it is present, it yields the identity used to match links.
  AcceptContext a{owner, event, event.Value(0), event.Value(1), event.ValueOf(3)};
  a.recall = recall;
  if (a.alerted.empty() || a.calling.empty()) return false;
  if (!a.connection.empty()) {
    a.hasIdentity = true;
    MakePartyIdentity(owner, a.connection, a.identity);
  }
  const uint8_t alertedKind = KindOf(a.alerted);
  // Dispatch by party kind: DISA, BV and queue values 1 to 4 go to AcceptAtGroup, an outside
  // caller to AcceptFromOutside, and kind 14 to AcceptAtList. Anything else becomes a plain offer
  // at each alerted key.
  if (alertedKind == kParamDisa || alertedKind == kParamBv || QueueParty(a.alerted, 1, 4)) {
    return AcceptAtGroup(a);
  }
  if (QueueParty(a.calling, 0, 0)) return AcceptFromOutside(a);
  if (alertedKind == 14) return AcceptAtList(a);
  const std::vector<uint32_t> keys = KeysOf(owner, a.alerted);
  if (keys.empty()) return false;
  for (uint32_t key : keys) {
    // A failure at one key stops the remaining keys.
    if (!AcceptAt(a, key, -1, nullptr, {}, nullptr)) return false;
  }
  return true;
}

bool AcceptInform(CVN2448Driver& owner, const EventView& event) {
  return RunAccept(owner, event, 0);
}

bool RunAcceptFor(CVN2448Driver& owner, const EventView& event, uint32_t key, CallRecord* caller,
                  CallLink* shared) {
  // recall stays 0. The offer is made as list position 0 with the given caller and shared link, so
  // the caller's called id is completed as well.
  AcceptContext a{owner, event, event.Value(0), event.Value(1), event.ValueOf(3)};
  if (!a.connection.empty()) {
    a.hasIdentity = true;
    MakePartyIdentity(owner, a.connection, a.identity);
  }
  return AcceptAt(a, key, 0, shared, {}, nullptr, caller);
}

}  // namespace qrvn::provider

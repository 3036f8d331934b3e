// FeatureEventInform, OGMPlayEndedInform and ResultOfTimedReminder.
#include "provider/features/feature_moves.h"

#include <algorithm>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "provider/calls/call_identity.h"
#include "provider/calls/call_table.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/line_events.h"
#include "provider/core/notice_analyzer.h"
#include "provider/core/provider_log.h"
#include "provider/queries/initial_blocks.h"
#include "provider/session/device_model.h"
#include "tapi/qrvn_device_requests.h"

namespace qrvn::provider {
namespace {

// Feature codes with a handling of their own; the others move calls.
constexpr uint8_t kFeatureSameCall = 2;
constexpr uint8_t kFeaturePickup = 4;
constexpr uint8_t kFeatureTakeOver = 5;
constexpr uint8_t kFeatureRingback = 10;
constexpr uint8_t kFeatureKeepCalls = 12;
constexpr uint8_t kFeatureKeepOwnCalls = 13;
constexpr uint8_t kFeatureOverflow = 17;
constexpr uint8_t kFeatureKeepOffered = 20;
constexpr uint8_t kFeatureNoDefer = 21;

constexpr uint8_t kGroupParam = 0x21;
// The group parameter's kind byte and 16-bit number.
constexpr size_t kGroupKindByte = 3;
constexpr size_t kGroupNumberByte = 4;

// Words of the extension's status area that a reminder's outcome fills.
constexpr uint32_t kExtReminderDoneClock = 4;
constexpr uint32_t kExtReminderDoneYear = 5;
constexpr uint8_t kReminderAnswered = 1;
constexpr uint32_t kReminderNoResult = 0xFFFFFFFF;

constexpr uint8_t kMessageNumberKind = 3;

bool Contains(std::span<const uint32_t> keys, uint32_t key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool CodeIn(uint8_t code, std::initializer_list<uint8_t> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

uint32_t LineOfKey(uint32_t key) {
  return key >> 16;
}

uint32_t AddressOfKey(uint32_t key) {
  return key & 0xFFFF;
}

// A BCD byte whose high nibble counts only through the bits of mask.
uint32_t Bcd(uint8_t b, uint8_t highMask) {
  return ((b >> 4) & highMask) * 10u + (b & 0x0Fu);
}

void PostDevSpecific(CVN2448Driver& owner, LineDevice* line, DWORD code, DWORD_PTR value1,
                     DWORD_PTR value2) {
  if (line != nullptr && LineOpen(owner, *line)) {
    PostLineEvent(line, nullptr, LINE_DEVSPECIFIC, code, value1, value2);
  }
}

// ---- Ringback and overflow ----

// True when a dialled call's link is ready for the ringback: it waits for a distribution (a
// connection list and no second call yet) or the called side is offered on this very link.
bool ReadyForRingback(const CallLink* link) {
  if (link->pCallB == nullptr) return ConnectionListOf(link) != nullptr;
  return StateOf(link->pCallB) == LINECALLSTATE_OFFERING && LinkOf(link->pCallB) == link;
}

// The dialled call of an address that may now ring back; last receives the address's last
// dial-tone call.
CallRecord* RingbackCall(CVN2448Driver& owner, uint32_t key, CallRecord*& last) {
  for (CallRecord* call : CallsAt(owner, key)) {
    const uint32_t state = StateOf(call);
    if (state == LINECALLSTATE_DIALTONE) last = call;
    if (!StateIn(state, {LINECALLSTATE_DIALING, LINECALLSTATE_PROCEEDING})) continue;
    const CallLink* link = LinkOf(call);
    if (link == nullptr) {
      if (const LINECALLINFO* info = InfoOf(call); info != nullptr && info->dwRelatedCallID != 0) {
        const CallTableState* table = CallStateOf(owner);
        WriteEventLog(owner,
                      LogFormat("RELATEDCALLID-0004[%d]", table != nullptr ? table->progress : 0));
      }
      continue;
    }
    if (ReadyForRingback(link)) return call;
  }
  return nullptr;
}

// A dialled call rings back once its far party is offered; until then the report waits (at
// most 15000 ms), and the extension's dial-tone call knows that it does.
void Ringback(CVN2448Driver& owner, const EventView& event, std::span<const uint32_t> keys) {
  bool deferred = false;
  for (uint32_t key : keys) {
    CallRecord* dialTone = nullptr;
    CallRecord* call = RingbackCall(owner, key, dialTone);
    if (call == nullptr) {
      bool waiting = false;
      if (!deferred) {
        deferred = true;
        if (IsSynthetic(event)) {
          DeferEvent(owner, event);
        } else {
          // The queue drops it with its QueDataDelete line once it is 15000 ms old.
          waiting = RequeueEvent(owner, event.record.data(),
                                 static_cast<int32_t>(event.record.size())) == 1;
        }
      }
      if (dialTone != nullptr && ValidCall(dialTone)) dialTone->bRingbackPending = waiting ? 1 : 0;
      continue;
    }
    call->bRingbackPending = 0;
    ReportState(owner, call, LINECALLSTATE_RINGBACK);
  }
}

// A group's calls overflowed: the SYSTEM line learns the group's PBX kind and its number (the
// two bytes as they come, read little-endian). False without a group parameter.
bool Overflow(CVN2448Driver& owner, std::span<const uint8_t> group) {
  if (group.size() < kGroupNumberByte + 2 || group[0] != kGroupParam) return false;
  const uint32_t number = group[kGroupNumberByte] | (uint32_t{group[kGroupNumberByte + 1]} << 8);
  PostDevSpecific(owner, LineAt(owner, 0), QR_OVFIRNA, group[kGroupKindByte], number);
  return true;
}

// ---- Finding the call ----

// The call the feature concerns, with the lookup its code asks for (deferring where it may).
FoundCall FindConcerned(CVN2448Driver& owner, const EventView& event, uint8_t code,
                        std::span<const uint32_t> a, std::span<const uint32_t> b) {
  switch (code) {
    case kFeatureSameCall:
      return DeviceKind(owner, LineOfKey(b[0])) >= 2 ? FindConnectedOrDefer(owner, b, event, code)
                                                     : FindRingbackOrDefer(owner, b, event, code);
    case 3:
    case kFeaturePickup:
    case kFeatureTakeOver:
    case 6:
    case 11:
    case kFeatureKeepCalls:
    case 22: {
      FoundCall found = FindConnectedOrDefer(owner, b, event, code);
      if (found.call == nullptr && code == kFeaturePickup) ConnectDialTone(owner, a);
      return found;
    }
    case kFeatureKeepOwnCalls: {
      // The first look must not put the report back: the second one does that.
      FoundCall found = FindRingbackOrDefer(owner, a, event, kFeatureNoDefer);
      return found.call != nullptr ? found : FindConnectedOrDefer(owner, a, event, code);
    }
    case kFeatureKeepOffered:
      return FindActiveOrDefer(owner, a, event);
    case kFeatureNoDefer: {
      FoundCall found = FindRingbackOrDefer(owner, b, event, code);
      return found.call != nullptr ? found : FindConnectedOrDefer(owner, b, event, code);
    }
    default:
      return FindRingbackOrDefer(owner, b, event, code);
  }
}

// ---- Calls that stay where they are ----

void SkipNextClearAt(CVN2448Driver& owner, std::span<const uint32_t> keys,
                     std::initializer_list<uint32_t> states) {
  for (uint32_t key : keys) {
    for (CallRecord* call : CallsAt(owner, key)) {
      if (StateIn(StateOf(call), states)) call->bSkipNextClear = 1;
    }
  }
}

// Code 12: the partners in A of B's calls keep their calls through the next clearing report.
void KeepPartners(CVN2448Driver& owner, std::span<const uint32_t> a, std::span<const uint32_t> b) {
  for (uint32_t key : b) {
    CallRecord* own = nullptr;
    CallLink* link = nullptr;
    for (CallRecord* call : CallsAt(owner, key)) {
      if (!StateIn(StateOf(call), {LINECALLSTATE_RINGBACK, LINECALLSTATE_CONNECTED})) continue;
      if (link = LinkOf(call); link != nullptr) {
        own = call;
        break;
      }
    }
    if (own == nullptr) continue;
    uint32_t other = 0;
    if (OtherSlotKey(link, own, key, other) && Contains(a, other)) {
      CallRecord* partner = link->dwKeyA == other ? link->pCallA : link->pCallB;
      if (ValidCall(partner)) partner->bSkipNextClear = 1;
      continue;
    }
    if (link->dwListForm != kListDevices) continue;
    const uint8_t* list = ConnectionListOf(link);
    if (list == nullptr) continue;
    const std::vector<uint32_t> named =
        ListKeys(owner, std::span<const uint8_t>(list, size_t{list[0]} * 8 + 3));
    if (named.size() != 1 || !Contains(a, named[0])) continue;
    for (CallRecord* call : CallsAt(owner, named[0])) {
      if (LinkOf(call) == link) call->bSkipNextClear = 1;
    }
  }
}

// ---- Moving the call ----

// What one move works with: the event's link, the device of B it moves from and the code.
struct Move {
  CVN2448Driver& owner;
  CallLink* link;
  uint32_t b;
  uint8_t code;
};

// True when the link's first slot is the one that holds b.
bool BInFirstSlot(const CallLink* link, uint32_t b) {
  return link->dwKeyA == b || (link->dwKeyB != b && link->pCallA == nullptr);
}

// Shows both calls of the link who is calling and who is called, where they do not know yet.
void RefreshBothWays(CVN2448Driver& owner, const CallLink* link,
                     std::initializer_list<CallRecord*> calls) {
  for (CallRecord* call : calls) {
    if (!ValidCall(call)) continue;
    if (link->dwKeyA != 0) {
      RefreshPartyId(owner, call, LineOfKey(link->dwKeyA), AddressOfKey(link->dwKeyA),
                     PartySide::Caller, false, 0);
    }
    if (link->dwKeyB != 0) {
      RefreshPartyId(owner, call, LineOfKey(link->dwKeyB), AddressOfKey(link->dwKeyB),
                     PartySide::Called, false, 0);
    }
  }
}

// The dial-tone call of a pickup: the extension's own one learns why it is there, or a new
// one is made and announced. Null without memory; created tells which.
CallRecord* PickupDialTone(CVN2448Driver& owner, uint32_t a, CallRecord* dialTone, bool& created) {
  created = dialTone == nullptr;
  if (created) {
    dialTone = NewCall(owner, a, LINECALLSTATE_DIALTONE);
    if (dialTone == nullptr) return nullptr;
    InfoOf(dialTone)->dwReason = LINECALLREASON_PICKUP;
    AnnounceCall(owner, dialTone);
    ReportState(owner, dialTone, LINECALLSTATE_DIALTONE);
  } else {
    WaitForCommand(dialTone);
    InfoOf(dialTone)->dwReason = LINECALLREASON_PICKUP;
  }
  PostCall(owner, dialTone, LINE_CALLINFO, LINECALLINFOSTATE_REASON, 0, 0);
  return dialTone;
}

// Without a call ready for it at a: a's calls that cannot take part are cleared, unless a
// already talks with b. The new offered call, the kept call (kept true) or null without memory.
CallRecord* OfferInstead(const Move& m, uint32_t a, bool& kept) {
  kept = false;
  const uint32_t only[] = {m.b};
  for (CallRecord* call : CallsAt(m.owner, a)) {
    const uint32_t state = StateOf(call);
    if (StateIn(state, {LINECALLSTATE_ONHOLD, LINECALLSTATE_IDLE, LINECALLSTATE_OFFERING,
                        LINECALLSTATE_DISCONNECTED})) {
      continue;
    }
    if (state == LINECALLSTATE_CONNECTED && LinkMatches(LinkOf(call), a, only)) {
      kept = true;
      continue;
    }
    // Out of the link first, so that a release never takes the link from the calls it joins.
    if (LinkOf(call) == m.link) ClearLink(call);
    CallCleared(m.owner, call, LINECALLSTATE_IDLE, 0);
  }
  if (kept) return nullptr;
  CallRecord* offered = NewCall(m.owner, a, LINECALLSTATE_OFFERING);
  if (offered == nullptr) return nullptr;
  AnnounceCall(m.owner, offered);
  ReportState(m.owner, offered, LINECALLSTATE_OFFERING);
  return offered;
}

// The pickup's identification: the picking call shows the outside party behind the "=" of the
// call it took over, and both calls show each other as connected.
void PickupIds(const Move& m, CallRecord* p, CallRecord* from, bool fromFirst) {
  LINECALLINFO* pInfo = InfoOf(p);
  LINECALLINFO* fromInfo = InfoOf(from);
  if (pInfo != nullptr && fromInfo != nullptr) {
    const IdPart part = fromFirst ? IdPart::Caller : IdPart::Called;
    const std::string_view number = OutsideNumberOf(IdTextOf(fromInfo, part), kIdTextSize);
    if (!number.empty()) AddOutsideNumber(IdTextOf(pInfo, part), kIdTextSize, number);
    if (fromFirst) {
      p->bCallerIdReported = 1;
      PostCall(m.owner, p, LINE_CALLINFO, LINECALLINFOSTATE_CALLERID, 0, 0);
    }
  }
  ExchangeConnectedIds(m.owner, m.link->pCallA, m.link->pCallB);
}

// Moves the event's call from b to the extension a. False without memory.
bool MoveTo(const Move& m, uint32_t a) {
  CallLink* link = m.link;
  const bool oneOfFive = CodeIn(m.code, {1, 3, 6, 11, kFeatureNoDefer});
  CallRecord* dialTone = nullptr;
  CallRecord* removeLater = nullptr;
  bool created = false;
  if (oneOfFive || m.code == kFeaturePickup) {
    for (CallRecord* call : CallsAt(m.owner, a)) {
      if (StateOf(call) == LINECALLSTATE_DIALTONE) {
        dialTone = call;
        break;
      }
    }
    if (m.code == kFeaturePickup) {
      dialTone = PickupDialTone(m.owner, a, dialTone, created);
      if (dialTone == nullptr) return false;
    } else if (CodeIn(m.code, {1, 11, kFeatureNoDefer})) {
      removeLater = dialTone;
    }
  }
  bool offeredHere = false;
  if (oneOfFive) {
    for (CallRecord* call : CallsAt(m.owner, a)) {
      offeredHere = offeredHere || StateOf(call) == LINECALLSTATE_OFFERING;
    }
  }
  CallRecord* p = nullptr;
  bool fromDialTone = false;
  for (CallRecord* call : CallsAt(m.owner, a)) {
    const uint32_t state = StateOf(call);
    if (state == LINECALLSTATE_OFFERING && LinkOf(call) == link) {
      p = call;
      if (removeLater != nullptr) CallCleared(m.owner, removeLater, LINECALLSTATE_IDLE, 0);
      break;
    }
    if (state == LINECALLSTATE_DIALTONE && !(oneOfFive && offeredHere)) {
      p = call;
      fromDialTone = true;
      break;
    }
  }
  if (p == nullptr) {
    bool kept = false;
    p = OfferInstead(m, a, kept);
    if (kept) return true;
    if (p == nullptr) {
      if (created && ValidCall(dialTone)) CallCleared(m.owner, dialTone, LINECALLSTATE_IDLE, 0);
      return false;
    }
  }
  const bool bFirst = BInFirstSlot(link, m.b);
  CallRecord* from = bFirst ? link->pCallA : link->pCallB;
  CallRecord* holder = bFirst ? link->pCallB : link->pCallA;
  // P carries the link before the holder lets go of it: the link lives while a call carries it.
  if (LinkOf(p) != link && !SetLink(p, link)) return false;
  if (fromDialTone) {
    if (p->bMadeByRequest == 1) PostCall(m.owner, p, LINE_CALLSTATE, LINECALLSTATE_DIALTONE, 0, 0);
    ReportState(m.owner, p,
                m.code == kFeaturePickup ? LINECALLSTATE_CONNECTED : LINECALLSTATE_OFFERING);
    if (m.code == kFeatureSameCall) {
      for (CallRecord* call : CountedCalls(m.owner, link)) {
        if (call != p && LinkOf(call) == link) ClearLink(call);
      }
    }
  }
  if (holder != p && ValidCall(holder) && LinkOf(holder) == link) {
    ClearLink(holder);
    if (m.code == kFeatureTakeOver && InfoOf(holder) != nullptr) {
      InfoOf(holder)->dwReason = LINECALLREASON_PICKUP;
      PostCall(m.owner, holder, LINE_CALLINFO, LINECALLINFOSTATE_REASON, 0, 0);
    }
  }
  if (bFirst) {
    link->pCallB = p;
    link->dwKeyB = a;
  } else {
    link->pCallA = p;
    link->dwKeyA = a;
  }
  if (m.code != kFeaturePickup && m.code != kFeatureTakeOver && ValidCall(from)) {
    from->dwCallMark = kMarkMultiParty;
  }
  RefreshBothWays(m.owner, link, {p, from});
  if (m.code == kFeaturePickup && ValidCall(from)) PickupIds(m, p, from, bFirst);
  ReleaseConnectionList(link);
  PostCall(m.owner, p, LINE_CALLINFO, LINECALLINFOSTATE_RELATEDCALLID, 0, 0);
  if (link->pCallA != p && ValidCall(link->pCallA)) {
    PostCall(m.owner, link->pCallA, LINE_CALLINFO, LINECALLINFOSTATE_RELATEDCALLID, 0, 0);
  }
  return true;
}

bool PagingLine(CVN2448Driver& owner, uint32_t key) {
  const LineDevice* line = LineAt(owner, LineOfKey(key));
  return line != nullptr && line->lineKind == kLinePaging;
}

}  // namespace

// ---- Reminders ----

uint32_t PackedClockValue(std::span<const uint8_t> block) {
  if (block.size() != 8) return 0;
  const uint32_t seconds = Bcd(block[0], 0x7) & 0x7F;
  const uint32_t month = ((block[4] & 0x0Fu) + ((block[4] & 0x10u) != 0 ? 10u : 0u)) % 16u;
  const uint32_t day = Bcd(block[5], 0x3) & 0x1F;
  uint32_t hour = Bcd(block[2], 0x3);
  if ((block[2] & 0x40u) != 0) {
    if (hour != 12) hour += 12;
  } else if (hour == 12) {
    hour = 0;
  }
  const uint32_t minute = Bcd(block[3], 0x7) & 0x3F;
  return tapi::PackClockValue(month, day, hour & 0x1F, minute, seconds);
}

uint32_t ClockBlockYear(std::span<const uint8_t> block) {
  if (block.size() != 8) return 0;
  return (Bcd(block[6], 0xF) * 100 + Bcd(block[7], 0xF)) & 0xFFF;
}

bool FeatureEventInform(CVN2448Driver& owner, const EventView& event) {
  const std::span<const uint8_t> listA = event.ValueOf(1);
  const std::span<const uint8_t> listB = event.ValueOf(2);
  const std::span<const uint8_t> feature = event.ValueOf(3);
  if (listA.empty() || listB.empty() || feature.empty()) return true;
  const uint8_t code = feature[0];
  if (code == 7 || code == 8 || code == 9) return true;
  if (code == kFeatureOverflow) return Overflow(owner, listB);
  const std::vector<uint32_t> b = KeysOf(owner, listB);
  if (code == kFeatureRingback) {
    if (b.empty()) return false;
    Ringback(owner, event, b);
    return true;
  }
  const std::vector<uint32_t> a = KeysOf(owner, listA);
  if (a.empty() || b.empty()) return false;
  const FoundCall found = FindConcerned(owner, event, code, a, b);
  if (found.call == nullptr) return true;
  if (found.link == nullptr) {
    // A stale related call is forgotten; a conference record stays with its call.
    if (ConferenceOf(found.call) == nullptr) ClearLink(found.call);
    if (code == kFeatureTakeOver) ConnectDialTone(owner, a);
    return true;
  }
  switch (code) {
    case kFeatureKeepCalls:
      KeepPartners(owner, a, b);
      return true;
    case kFeatureKeepOwnCalls:
      SkipNextClearAt(owner, a, {LINECALLSTATE_RINGBACK, LINECALLSTATE_CONNECTED});
      return true;
    case kFeatureKeepOffered:
      SkipNextClearAt(owner, a,
                      {LINECALLSTATE_RINGBACK, LINECALLSTATE_OFFERING, LINECALLSTATE_CONNECTED});
      return true;
    default:
      break;
  }
  for (uint32_t key : b) {
    const Move move{owner, found.link, key, code};
    for (uint32_t to : a) {
      if (!MoveTo(move, to)) return false;
    }
    if (PagingLine(owner, key)) break;
  }
  return true;
}

bool OGMPlayEndedInform(CVN2448Driver& owner, const EventView& event) {
  const std::span<const uint8_t> device = event.ValueOf(2);
  const std::vector<uint32_t> keys = KeysOf(owner, device);
  if (keys.empty()) return false;
  const std::span<const uint8_t> message = event.ValueOf(1);
  const DWORD number =
      message.size() >= 3 && message[1] == kMessageNumberKind ? DWORD{message[2]} : DWORD{0};
  PostDevSpecific(owner, LineAt(owner, 0), QR_OGMPLAYEND, number, 0);
  PostDevSpecific(owner, LineAt(owner, LineOfKey(keys[0])), QR_OGMPLAYEND, number, 0);
  return true;
}

bool ResultOfTimedReminder(CVN2448Driver& owner, const EventView& event) {
  const std::span<const uint8_t> clock = event.Value(2);
  const std::span<const uint8_t> result = event.Value(3);
  // A reminder without its time or its result is not reported at all.
  if (clock.size() != 8 || result.empty()) return false;
  const std::span<const uint8_t> value = event.ValueOf(5);
  uint32_t outcome = kReminderNoResult;
  if (result[0] == kReminderAnswered) {
    outcome = 0;
  } else if (!value.empty() && value[0] != 0) {
    outcome = value[0];
  }
  const uint32_t packed = PackedClockValue(clock);
  const uint32_t year = ClockBlockYear(clock);
  for (uint32_t key : KeysOf(owner, event.Value(0))) {
    CallPlace place;
    if (!PlaceOf(owner, key, place) || place.line->lineKind != kLineExtension ||
        place.address->addressStatus == nullptr) {
      continue;
    }
    SetStatusAreaWords(*place.address->addressStatus, {{kExtReminderDoneClock, packed},
                                                       {kExtReminderDoneYear, year},
                                                       {kExtReminderResult, outcome}});
    PostDevSpecific(owner, place.line, QR_EXECREMINDER, packed, year);
  }
  return true;
}

void InstallFeatureMoveHandlers() {
  SetEventHandler(kFeatureEventInform, &FeatureEventInform);
  SetEventHandler(kOGMPlayEndedInform, &OGMPlayEndedInform);
  SetEventHandler(kResultOfTimedReminder, &ResultOfTimedReminder);
}

}  // namespace qrvn::provider

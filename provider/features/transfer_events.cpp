// TransferredInform: the call table after a transfer.
#include "provider/features/transfer_events.h"

#include <array>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "provider/calls/call_events.h"
#include "provider/calls/call_handle.h"
#include "provider/calls/call_identity.h"
#include "provider/calls/call_table.h"
#include "provider/calls/redirection_ids.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/device_directory.h"
#include "provider/core/message_codec.h"

namespace qrvn::provider {
namespace {

// Target kinds of a transfer to a group or a feature: the PBX reports no call of the target's
// own, and the consultation call is simply the transferring device's active call.
constexpr uint8_t kGroupKindA = 17;
constexpr uint8_t kGroupKindB = 18;

bool GroupTarget(uint8_t kind) {
  return kind == kGroupKindA || kind == kGroupKindB || kind == kParamFeature;
}

// The states a consultation call may be in when the transfer completes.
bool ConsultationState(uint32_t state) {
  return StateIn(state, {LINECALLSTATE_CONNECTED, LINECALLSTATE_DIALING, LINECALLSTATE_RINGBACK,
                         LINECALLSTATE_PROCEEDING});
}

// What a transfer found on one transferring device's address.
struct Transfer {
  uint32_t t = 0;
  CallRecord* held = nullptr;          // the transferring device's held call
  CallRecord* partner = nullptr;       // P: the held party's call, when it is monitored
  CallRecord* consultation = nullptr;  // C
  CallRecord* target = nullptr;        // Q: the target's call, when it is monitored
  bool targetNewlyLinked = false;      // Q was joined to C by an offer made here
  bool originChanged = false;
};

enum class Found { Yes, No, Deferred, Failed };

// The number a target parameter names: a special device's or a feature's number, or the number
// of an extension named by its number; empty when it names none.
std::string TargetNumber(CVN2448Driver& owner, std::span<const uint8_t> g) {
  if (g.empty()) return {};
  const uint8_t sub = g.size() >= 4 ? g[3] : 0;
  const PbxDeviceDirectory* directory = DirectoryOf(owner);
  std::array<char, 4> digits{};
  const auto length = static_cast<uint32_t>(g.size());
  if (g[0] == kParamQueue && (sub == 1 || sub == 3)) {
    if (directory == nullptr ||
        directory->FindSpecialDevice(g.data(), length, digits.data()) != 1) {
      return {};
    }
  } else if (g[0] == kParamFeature && (sub == 7 || sub == 11)) {
    if (directory == nullptr) return {};
    directory->FindFeatureNumber(g.data(), length, digits.data());
  } else if (g[0] == kParamExtension && g.size() > 5) {
    const char* number = reinterpret_cast<const char*>(g.data()) + 5;
    return {number, strnlen(number, g.size() - 5)};
  } else {
    return {};
  }
  return {digits.data(), strnlen(digits.data(), digits.size())};
}

// Writes the target's number as call's RedirectionID (its name emptied) when the number is
// known and differs from the one there, reported when the call's line is open.
void SetRedirectionNumber(CVN2448Driver& owner, CallRecord* call, const std::string& number) {
  const char* current = IdTextOf(InfoOf(call), IdPart::Redirection);
  if (number.empty() || current == nullptr || number == current) return;
  SetRedirectNumber(owner, call, RedirectParty::Redirection, number, true);
}

// Step 1: the held call of t whose link joins t to the held party, preferring one whose party's
// call is monitored. Deferred while the complete-transfer request on it waits for its reply.
Found FindHeld(CVN2448Driver& owner, const EventView& event, std::span<const uint32_t> heldParty,
               Transfer& x) {
  for (CallRecord* call : CallsAt(owner, x.t)) {
    if (!ValidCall(call)) return Found::Failed;
    if (StateOf(call) != LINECALLSTATE_ONHOLD || !LinkMatches(LinkOf(call), x.t, heldParty)) {
      continue;
    }
    if (call->bCommandPending.load() == 1) {
      // The reply of TSPI_lineCompleteTransfer goes to the telephony service first.
      DeferEvent(owner, event);
      return Found::Deferred;
    }
    CallRecord* partner = FindPartnerCall(call);
    if (x.held == nullptr || partner != nullptr) {
      x.held = call;
      x.partner = partner;
    }
    if (partner != nullptr) break;
  }
  return x.held != nullptr ? Found::Yes : Found::No;
}

// The link of an active call names a far party that takes the transfer as it is.
bool FarPartyTakesIt(const CallLink& link) {
  const uint8_t* identity = link.partyIdentity;
  return (link.dwListForm == kListDevices && (identity[3] == 2 || identity[3] == 4)) ||
         identity[0] == kParamExtension;
}

// Offers the call to the target as the PBX would have reported it (AcceptInform: the target,
// then the transferring device), handled at once as an event the provider made.
void OfferToTarget(CVN2448Driver& owner, const EventView& event) {
  const std::span<const uint8_t> target = event.Value(2);
  const std::span<const uint8_t> transferring = event.Value(0);
  const MessageParam params[] = {
      {1, target.data(), static_cast<uint32_t>(target.size())},
      {2, transferring.data(), static_cast<uint32_t>(transferring.size())}};
  std::vector<uint8_t> built(kMaxMessage);
  const int32_t length =
      BuildMessage(owner.parts.session.get(), kAcceptInform, built.data(), kMaxMessage, params, 2);
  if (length < 0) return;
  built.resize(static_cast<size_t>(length));
  std::vector<ParsedParam> parsed;
  EventView view;
  MakeView(owner, built, parsed, {}, view);
  view.receiveTick = event.receiveTick;
  view.fresh = event.fresh;
  (void)AcceptInform(owner, view);
}

// Step 2: the consultation call C on t's address and, when monitored, the target's call Q.
Found FindConsultation(CVN2448Driver& owner, const EventView& event,
                       std::span<const uint32_t> targets, Transfer& x) {
  const std::span<const uint8_t> g = event.Value(2);
  const uint8_t kind = g.empty() ? 0 : g[0];
  const CallWalk walk = WalkOf(owner, x.t);
  for (CallRecord* call : walk.calls) {
    if (!walk.Still(call)) continue;
    if (!ValidCall(call)) return Found::Failed;
    if (!ConsultationState(StateOf(call))) continue;
    const CallLink* link = LinkOf(call);
    if (GroupTarget(kind) || (link != nullptr && FarPartyTakesIt(*link))) {
      x.consultation = call;
      return Found::Yes;
    }
    if (LinkMatches(link, x.t, targets)) {
      x.consultation = call;
      x.target = FindPartnerCall(call);
      return Found::Yes;
    }
    OfferToTarget(owner, event);
    if (walk.Still(call) && LinkMatches(LinkOf(call), x.t, targets)) {
      x.consultation = call;
      x.target = FindPartnerCall(call);
      x.targetNewlyLinked = x.target != nullptr;
      return Found::Yes;
    }
  }
  return Found::No;
}

// Empties the held party's slot (call and key) of the held call's link.
void EmptyHeldPartySlot(CallLink* link, const CallRecord* held) {
  if (link == nullptr) return;
  if (link->pCallA == held) {
    link->pCallB = nullptr;
    link->dwKeyB = 0;
  } else {
    link->pCallA = nullptr;
    link->dwKeyA = 0;
  }
}

// The key of the held party in the held call's link (the slot that is not the held call).
uint32_t HeldPartyKey(const CallLink* link, const CallRecord* held) {
  if (link == nullptr) return 0;
  return link->pCallA == held ? link->dwKeyB : link->dwKeyA;
}

// Step 4: the target's call is monitored.
void UpdateTarget(CVN2448Driver& owner, Transfer& x) {
  LINECALLINFO* q = InfoOf(x.target);
  const LINECALLINFO* held = InfoOf(x.held);
  if (q == nullptr || held == nullptr) return;
  q->dwReason = LINECALLREASON_TRANSFER;
  if (x.targetNewlyLinked) PostCall(owner, x.target, LINE_CALLINFO, LINECALLINFOSTATE_REASON, 0, 0);
  CrossRedirectionIds(owner, x.consultation, x.target);
  if (x.partner != nullptr) SetRedirectionFromDevice(owner, x.partner, x.t);
  if (held->dwTrunk != q->dwTrunk) {
    q->dwTrunk = held->dwTrunk;
    PostCall(owner, x.target, LINE_CALLINFO, LINECALLINFOSTATE_TRUNK, 0, 0);
  }
}

// Step 5: no target call was found: the calls that C's consultation offered at the target's
// devices learn the transfer.
void UpdateOffers(CVN2448Driver& owner, const EventView& event, Transfer& x) {
  const CallLink* link = LinkOf(x.consultation);
  const uint8_t* list =
      link != nullptr && link->dwListForm == kListDevices ? ConnectionListOf(link) : nullptr;
  if (list == nullptr) return;
  const std::vector<uint32_t> devices =
      ListKeys(owner, std::span<const uint8_t>(list, size_t{list[0]} * 8 + 3));
  const std::string number = TargetNumber(owner, event.Value(2));
  const LINECALLINFO* held = InfoOf(x.held);
  if (held == nullptr) return;
  for (uint32_t device : devices) {
    for (CallRecord* offered : CallsAt(owner, device)) {
      LINECALLINFO* info = InfoOf(offered);
      if (info == nullptr || StateOf(offered) != LINECALLSTATE_OFFERING ||
          LinkOf(offered) != link) {
        continue;
      }
      CrossRedirectionIds(owner, x.consultation, offered);
      SetRedirectionNumber(owner, x.consultation, number);
      bool originChanged = false;
      if (held->dwOrigin != LINECALLORIGIN_OUTBOUND) {
        info->dwOrigin = held->dwOrigin;
        originChanged = true;
        x.originChanged = true;
      }
      info->dwReason = LINECALLREASON_TRANSFER;
      if (x.partner != nullptr) SetRedirectionFromDevice(owner, x.partner, x.t);
      if (held->dwTrunk != info->dwTrunk) {
        info->dwTrunk = held->dwTrunk;
        PostCall(owner, offered, LINE_CALLINFO, LINECALLINFOSTATE_TRUNK, 0, 0);
      }
      PostCall(owner, offered, LINE_CALLINFO, LINECALLINFOSTATE_REASON, 0, 0);
      if (originChanged) PostCall(owner, offered, LINE_CALLINFO, LINECALLINFOSTATE_ORIGIN, 0, 0);
    }
  }
}

// Step 6: the held party's call takes the consultation call's place in its link. Returns that
// link while a call still carries it.
CallLink* Relink(Transfer& x) {
  CallLink* heldLink = LinkOf(x.held);
  const uint32_t heldParty = HeldPartyKey(heldLink, x.held);
  EmptyHeldPartySlot(heldLink, x.held);
  CallLink* link = LinkOf(x.consultation);
  if (x.partner != nullptr) {
    x.partner->dwCallMark = kMarkMultiParty;
    // The new carrier first: the link must never be left without one.
    if (link == nullptr || !SetLink(x.partner, link)) ClearLink(x.partner);
  }
  if (link != nullptr) {
    // Without a monitored held party the link keeps the party's device alone.
    CallRecord* taker = LinkOf(x.partner) == link ? x.partner : nullptr;
    const uint32_t takerKey = taker != nullptr ? KeyOf(taker) : heldParty;
    if (link->pCallA == x.consultation) {
      link->pCallA = taker;
      link->dwKeyA = takerKey;
    } else {
      link->pCallB = taker;
      link->dwKeyB = takerKey;
    }
  }
  ClearLink(x.consultation);
  const bool carried = link != nullptr && (LinkOf(x.partner) == link || LinkOf(x.target) == link);
  return carried ? link : nullptr;
}

// Steps 3 to 9 for one transferring device whose held call was found.
void CompleteTransfer(CVN2448Driver& owner, const EventView& event, Transfer& x) {
  if (x.consultation == nullptr) {
    // Transferred without a consultation call: the held party's call leaves the held call.
    EmptyHeldPartySlot(LinkOf(x.held), x.held);
    if (x.partner != nullptr) {
      ClearLink(x.partner);
      x.partner->dwCallMark = kMarkMultiParty;
    }
    CallCleared(owner, x.held, LINECALLSTATE_IDLE, 0);
    return;
  }
  if (x.target != nullptr) {
    UpdateTarget(owner, x);
  } else {
    UpdateOffers(owner, event, x);
  }
  CallLink* link = Relink(x);
  const std::span<const uint8_t> g = event.Value(2);
  const uint8_t kind = g.empty() ? 0 : g[0];
  if (!GroupTarget(kind)) {
    if (x.partner != nullptr) {
      PostCall(owner, x.partner, LINE_CALLINFO, LINECALLINFOSTATE_RELATEDCALLID, 0, 0);
    }
    if (x.target != nullptr) {
      PostCall(owner, x.target, LINE_CALLINFO, LINECALLINFOSTATE_RELATEDCALLID, 0, 0);
      PostCall(owner, x.target, LINE_CALLINFO, LINECALLINFOSTATE_REASON, 0, 0);
      if (x.originChanged) {
        PostCall(owner, x.target, LINE_CALLINFO, LINECALLINFOSTATE_ORIGIN, 0, 0);
      }
    }
  } else {
    // The group's clearing and connection reports of the old consultation are the PBX's
    // bookkeeping of the transfer: the next one of each is swallowed.
    if ((kind == kGroupKindA || kind == kGroupKindB) && link != nullptr) {
      link->wGroupRinging =
          static_cast<uint16_t>(link->wGroupRinging | kSwallowClear | kSwallowConnect);
    }
    if (x.partner != nullptr) {
      PostCall(owner, x.partner, LINE_CALLINFO, LINECALLINFOSTATE_RELATEDCALLID, 0, 0);
    }
  }
  if (x.target != nullptr) {
    CrossRedirectionIds(owner, x.held, x.target);
    if (x.partner != nullptr && StateOf(x.target) == LINECALLSTATE_CONNECTED) {
      ExchangeConnectedIds(owner, x.partner, x.target);
    }
  } else {
    SetRedirectionNumber(owner, x.held, TargetNumber(owner, g));
  }
  CallCleared(owner, x.held, LINECALLSTATE_IDLE, 0);
  CallCleared(owner, x.consultation, LINECALLSTATE_IDLE, 0);
}

}  // namespace

bool TransferredInform(CVN2448Driver& owner, const EventView& event) {
  const std::vector<uint32_t> transferring = KeysOf(owner, event.Value(0));
  if (transferring.empty()) return true;
  const std::vector<uint32_t> heldParty = KeysOf(owner, event.Value(1));
  const std::vector<uint32_t> targets = KeysOf(owner, event.Value(2));
  for (uint32_t t : transferring) {
    Transfer x;
    x.t = t;
    const Found held = FindHeld(owner, event, heldParty, x);
    if (held == Found::Failed) return false;
    if (held == Found::Deferred) return true;
    if (held == Found::No) continue;
    // The offer made on the way may release calls: the two found are taken again by handle.
    const HDRVCALL heldHandle = CallHandleOf(x.held);
    const HDRVCALL partnerHandle = CallHandleOf(x.partner);
    if (FindConsultation(owner, event, targets, x) == Found::Failed) return false;
    x.held = CallOfHandle(heldHandle);
    x.partner = x.partner != nullptr ? CallOfHandle(partnerHandle) : nullptr;
    if (!ValidCall(x.held)) continue;
    CompleteTransfer(owner, event, x);
  }
  return true;
}

void InstallTransferEventHandlers() {
  SetEventHandler(kTransferredInform, &TransferredInform);
}

}  // namespace qrvn::provider

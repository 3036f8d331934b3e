// Diverted: a call offered at one device moves to another destination.
#include "provider/features/diversion_events.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "provider/calls/call_identity.h"
#include "provider/calls/call_status.h"
#include "provider/calls/call_table.h"
#include "provider/calls/redirection_ids.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/device_directory.h"

namespace qrvn::provider {
namespace {

// The sub-kind (fourth byte) of a feature destination whose offers the PBX reports later.
constexpr uint8_t kFeatureWaitsForLink = 13;

bool Contains(std::span<const uint32_t> keys, uint32_t key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

uint8_t SubKindOf(std::span<const uint8_t> param) {
  return param.size() >= 4 ? param[3] : 0;
}

// A feature number destination whose offers are followed through the caller's device list.
bool FeatureDestination(std::span<const uint8_t> param) {
  const uint8_t sub = SubKindOf(param);
  return !param.empty() && param[0] == kParamFeature &&
         (sub == 4 || sub == 7 || sub == 11 || sub == kFeatureWaitsForLink);
}

// Text up to the first NUL.
std::string TextOf(const char* text, size_t room) {
  return {text, strnlen(text, room)};
}

// The number the destination parameter names, for the redirection identifications (empty when
// the parameter carries none). False when the directory does not know a number it names.
bool DestinationText(CVN2448Driver& owner, std::span<const uint8_t> param, std::string& text) {
  text.clear();
  if (param.empty()) return true;
  const uint8_t sub = SubKindOf(param);
  const PbxDeviceDirectory* directory = DirectoryOf(owner);
  char digits[4] = {};
  const auto length = static_cast<uint32_t>(param.size());
  if (param[0] == kParamQueue && (sub == 1 || sub == 3)) {
    if (directory == nullptr || directory->FindSpecialDevice(param.data(), length, digits) == 0) {
      return false;
    }
    text = TextOf(digits, sizeof digits);
  } else if (param[0] == kParamFeature && (sub == 4 || sub == 7 || sub == 11)) {
    if (directory == nullptr) return false;
    directory->FindFeatureNumber(param.data(), length, digits);
    text = TextOf(digits, sizeof digits);
    if (text.empty()) return false;
  } else if (param[0] == kParamExtension && param.size() > 5) {
    text = TextOf(reinterpret_cast<const char*>(param.data()) + 5, param.size() - 5);
  } else if (param[0] == kParamDialled && param.size() > 1) {
    text = TextOf(reinterpret_cast<const char*>(param.data()) + 1, param.size() - 1);
  }
  return true;
}

// True when every call record of the listed addresses passes the pool checks.
bool RecordsSound(CVN2448Driver& owner, std::span<const uint32_t> keys) {
  for (uint32_t key : keys) {
    for (CallRecord* call : CallsAt(owner, key)) {
      if (!ValidCall(call) || InfoOf(call) == nullptr) return false;
    }
  }
  return true;
}

// True when the link joins one of keys.
bool HoldsKey(const CallLink* link, std::span<const uint32_t> keys) {
  return link != nullptr && (Contains(keys, link->dwKeyA) || Contains(keys, link->dwKeyB));
}

// The first offered call on the listed addresses whose link joins one of calling; at receives
// its key.
CallRecord* OfferedFrom(CVN2448Driver& owner, std::span<const uint32_t> keys,
                        std::span<const uint32_t> calling, uint32_t* at = nullptr) {
  for (uint32_t key : keys) {
    for (CallRecord* call : CallsAt(owner, key)) {
      if (StateOf(call) == LINECALLSTATE_OFFERING && HoldsKey(LinkOf(call), calling)) {
        if (at != nullptr) *at = key;
        return call;
      }
    }
  }
  return nullptr;
}

// The calling device's call on a link: the side on one of calling that still carries it.
CallRecord* CallerOn(CallLink* link, std::span<const uint32_t> calling) {
  if (link == nullptr) return nullptr;
  if (Contains(calling, link->dwKeyA) && LinkOf(link->pCallA) == link) return link->pCallA;
  if (Contains(calling, link->dwKeyB) && LinkOf(link->pCallB) == link) return link->pCallB;
  return nullptr;
}

// The call of the destination that waits for a call to be put through to it: the dial-tone
// call of a pickup (the request's own, or the extension's after it dialled the pickup code).
CallRecord* WaitingCall(CVN2448Driver& owner, uint32_t key) {
  for (CallRecord* call : CallsAt(owner, key)) {
    if (StateOf(call) == LINECALLSTATE_DIALTONE && LinkOf(call) == nullptr) return call;
  }
  return nullptr;
}

// True when a destination's call still waits for the reply of its request's command.
bool CommandPendingAt(CVN2448Driver& owner, std::span<const uint32_t> keys) {
  for (uint32_t key : keys) {
    for (CallRecord* call : CallsAt(owner, key)) {
      if (StateOf(call) == LINECALLSTATE_DIALTONE && call->bCommandPending.load() == 1) {
        return true;
      }
    }
  }
  return false;
}

// Takes a call out of its link (its slot and the link itself) before it is cleared, so that
// releasing it never takes the link from the calls that keep it.
void Detach(CallRecord* call) {
  if (CallLink* link = LinkOf(call); link != nullptr) {
    if (link->pCallA == call) {
      link->pCallA = nullptr;
      link->dwKeyA = 0;
    } else if (link->pCallB == call) {
      link->pCallB = nullptr;
      link->dwKeyB = 0;
    }
  }
  ClearLink(call);
}

// The call was offered at n already (the PBX offered it there before it reported the
// diversion): it is marked redirected and the diverting device's offer ends.
void AlreadyOffered(CVN2448Driver& owner, CallRecord* offered, CallRecord* diverting,
                    std::span<const uint32_t> from) {
  if (diverting != nullptr) {
    CrossRedirectionIds(owner, diverting, offered);
  } else if (!from.empty()) {
    // No call at the diverting device to take its party from: the device itself names it.
    SetRedirectingFromDevice(owner, offered, from[0]);
  }
  if (!from.empty()) SetRedirectionFromDevice(owner, offered, from[0]);
  InfoOf(offered)->dwReason = LINECALLREASON_REDIRECT;
  PostCall(owner, offered, LINE_CALLINFO, LINECALLINFOSTATE_REASON, 0, 0);
  if (diverting != nullptr) {
    Detach(diverting);
    CallCleared(owner, diverting, LINECALLSTATE_IDLE, 0);
  }
}

// The diverting call's link moves to a call at n: a new offered call, or the call of n that
// waits for it (a pickup). False without memory.
bool OfferAt(CVN2448Driver& owner, uint32_t n, CallRecord* diverting, CallRecord* caller,
             const std::string& destination) {
  CallLink* link = LinkOf(diverting);
  if (link == nullptr) return true;
  CallRecord* waiting = WaitingCall(owner, n);
  CallRecord* target = waiting != nullptr ? waiting : NewCall(owner, n, LINECALLSTATE_OFFERING);
  if (target == nullptr) return false;
  const uint32_t callerKey = KeyOf(caller);
  RejoinLink(link, caller, callerKey, target, n);
  // The new carrier first: the link must never be left without one.
  if (!SetLink(target, link)) {
    // Never announced: it goes without a word to the telephony service.
    if (waiting == nullptr) FreeCallInfoData(owner, target, false);
    return false;
  }
  SetLink(caller, link);
  ClearLink(diverting);
  LINECALLINFO* info = InfoOf(target);
  const LINECALLINFO* from = InfoOf(diverting);
  info->dwOrigin = OriginFromLine(owner, callerKey >> 16);
  info->dwReason = waiting != nullptr ? LINECALLREASON_PICKUP : LINECALLREASON_REDIRECT;
  PostCall(owner, caller, LINE_CALLINFO, LINECALLINFOSTATE_RELATEDCALLID, 0, 0);
  if (waiting == nullptr) AnnounceCall(owner, target);
  // The diverting offer knew the caller in full (an outside caller's number behind the trunk).
  if (from != nullptr && IdTextOf(info, IdPart::Caller) != nullptr &&
      IdTextOf(info, IdPart::Caller)[0] == '\0') {
    CopyIdText(diverting, target, IdPart::Caller);
    CopyIdText(diverting, target, IdPart::CallerName);
    info->dwCallerIDFlags = from->dwCallerIDFlags;
  }
  RefreshPartyId(owner, target, callerKey >> 16, callerKey & 0xFFFF, PartySide::Caller, false, 0);
  RefreshPartyId(owner, target, n >> 16, n & 0xFFFF, PartySide::Called, false, 0);
  CrossRedirectionIds(owner, diverting, target);
  SetRedirectNumber(owner, target, RedirectParty::Redirection, destination, waiting != nullptr);
  CallCleared(owner, diverting, LINECALLSTATE_IDLE, 0);
  if (waiting != nullptr) PostCall(owner, target, LINE_CALLINFO, LINECALLINFOSTATE_REASON, 0, 0);
  ReportState(owner, target, LINECALLSTATE_OFFERING);
  return true;
}

// A destination that is not monitored. Calls a feature number offered through the caller's
// device list learn where the call went; otherwise the caller's call learns the number and the
// diverting device's offer ends.
bool DivertedAway(CVN2448Driver& owner, const EventView& event, std::span<const uint8_t> dest,
                  std::span<const uint32_t> from, std::span<const uint32_t> calling,
                  const std::string& destination) {
  const bool feature = FeatureDestination(dest);
  std::vector<CallRecord*> callers;
  for (uint32_t c : calling) {
    for (CallRecord* call : CallsAt(owner, c)) {
      if (!StateIn(StateOf(call), {LINECALLSTATE_RINGBACK, LINECALLSTATE_PROCEEDING})) continue;
      if (LinkOf(call) == nullptr) {
        // The PBX reports the group's offers later: wait for the caller's link.
        if (feature && SubKindOf(dest) == kFeatureWaitsForLink) {
          DeferEvent(owner, event);
          return true;
        }
        continue;
      }
      callers.push_back(call);
    }
  }
  if (!feature) {
    uint32_t at = 0;
    CallRecord* diverting = OfferedFrom(owner, from, calling, &at);
    if (diverting == nullptr) return true;
    CallRecord* caller = CallerOn(LinkOf(diverting), calling);
    if (caller != nullptr) {
      SetRedirectNumber(owner, caller, RedirectParty::Redirection, destination, true);
    }
    Detach(diverting);
    CallCleared(owner, diverting, LINECALLSTATE_IDLE, 0);
    return true;
  }
  if (destination.empty()) return true;
  for (CallRecord* caller : callers) {
    const CallLink* link = LinkOf(caller);
    const uint8_t* list =
        link != nullptr && link->dwListForm == kListDevices ? ConnectionListOf(link) : nullptr;
    if (list == nullptr) continue;
    const std::vector<uint32_t> members =
        ListKeys(owner, std::span<const uint8_t>(list, size_t{list[0]} * 8 + 3));
    for (uint32_t member : members) {
      for (CallRecord* offered : CallsAt(owner, member)) {
        if (StateOf(offered) != LINECALLSTATE_OFFERING || LinkOf(offered) == nullptr) continue;
        if (IdTextOf(InfoOf(offered), IdPart::Redirecting) == nullptr ||
            IdTextOf(InfoOf(caller), IdPart::Redirection) == nullptr) {
          return true;
        }
        SetRedirectNumber(owner, offered, RedirectParty::Redirecting, destination, true);
        SetRedirectNumber(owner, caller, RedirectParty::Redirection, destination, true);
      }
    }
  }
  return true;
}

}  // namespace

void RejoinLink(CallLink* link, CallRecord* a, uint32_t keyA, CallRecord* b, uint32_t keyB) {
  ReleaseConnectionList(link);
  link->dwLinkType = kLinkOrdinary;
  link->pCallA = a;
  link->dwKeyA = keyA;
  link->pCallB = b;
  link->dwKeyB = keyB;
  link->wGroupRinging = 0;
  std::memset(link->partyIdentity, 0, kPartyIdentitySize);
  link->bIdentityTaken = 0;
}

bool Diverted(CVN2448Driver& owner, const EventView& event) {
  const std::span<const uint8_t> dest = event.Value(2);
  if (event.Value(0).empty() || event.Value(1).empty() || dest.empty()) return false;
  const std::vector<uint32_t> from = KeysOf(owner, event.Value(0));
  const std::vector<uint32_t> calling = KeysOf(owner, event.Value(1));
  const std::vector<uint32_t> to = KeysOf(owner, dest);
  std::string destination;
  if (!DestinationText(owner, dest, destination)) return false;
  if (!RecordsSound(owner, from) || !RecordsSound(owner, calling) || !RecordsSound(owner, to)) {
    return false;
  }
  if (to.empty()) return DivertedAway(owner, event, dest, from, calling, destination);
  // A pickup's call is reported only after the reply to its command.
  if (CommandPendingAt(owner, to)) {
    DeferEvent(owner, event);
    return true;
  }
  for (uint32_t n : to) {
    CallRecord* diverting = OfferedFrom(owner, from, calling);
    if (CallRecord* offered = OfferedFrom(owner, std::span<const uint32_t>(&n, 1), calling);
        offered != nullptr && offered != diverting) {
      AlreadyOffered(owner, offered, diverting, from);
      continue;
    }
    if (diverting == nullptr) continue;
    CallRecord* caller = CallerOn(LinkOf(diverting), calling);
    if (caller == nullptr) continue;
    if (!OfferAt(owner, n, diverting, caller, destination)) return false;
  }
  return true;
}

void InstallDiversionEventHandlers() {
  SetEventHandler(kDiverted, &Diverted);
}

}  // namespace qrvn::provider

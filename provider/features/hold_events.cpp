// HeldInform, RetrievedInform and TSPI_lineSwapHold.
#include "provider/features/hold_events.h"

#include <cstdint>
#include <span>
#include <vector>

#include "provider/calls/call_handle.h"
#include "provider/calls/call_table.h"
#include "provider/control/call_release.h"
#include "provider/control/pbx_command.h"
#include "provider/control/request.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/notice_analyzer.h"
#include "tapi/tspi.h"

namespace qrvn::provider {
namespace {

constexpr uint32_t kSwapHoldCommand = 25;

// The calls another call of the device is still busy with while a held call is taken back.
bool BusyWhileRetrieving(uint32_t state) {
  return StateIn(state, {LINECALLSTATE_CONNECTED, LINECALLSTATE_DIALING, LINECALLSTATE_RINGBACK,
                         LINECALLSTATE_PROCEEDING, LINECALLSTATE_CONFERENCED});
}

// A retrieve that came before the PBX reported the device's other call held goes back on the
// queue: true when it was put back. Once it is 15000 ms old it is handled all the same, after
// the QueDataDelete mark (RequeueEvent writes it then).
bool PutBackEarly(CVN2448Driver& owner, const EventView& event) {
  if (IsSynthetic(event)) {
    WriteEventLogRaw(owner, kQueDataDelete);
    return false;
  }
  return RequeueEvent(owner, event.record.data(), static_cast<int32_t>(event.record.size())) == 1;
}

// What the first pass found on one address.
enum class HeldSearch { None, Found, PutBack };

// First pass: the first held call of the address linked to one of partners; put back when the
// device is still busy with another call.
HeldSearch FindHeld(CVN2448Driver& owner, const EventView& event, uint32_t key,
                    std::span<const uint32_t> partners, CallRecord*& found) {
  const std::vector<CallRecord*> calls = CallsAt(owner, key);
  for (CallRecord* call : calls) {
    if (StateOf(call) != LINECALLSTATE_ONHOLD || !LinkMatches(LinkOf(call), key, partners)) {
      continue;
    }
    for (CallRecord* other : calls) {
      if (BusyWhileRetrieving(StateOf(other))) {
        if (PutBackEarly(owner, event)) return HeldSearch::PutBack;
        break;  // too old to wait longer: the busy call is ignored
      }
    }
    found = call;
    return HeldSearch::Found;
  }
  return HeldSearch::None;
}

// Second pass: an offered call whose caller holds it (dwCallMark 3) is the call taken back.
CallRecord* FindOfferedFromHolder(CVN2448Driver& owner, uint32_t key) {
  for (CallRecord* call : CallsAt(owner, key)) {
    if (StateOf(call) != LINECALLSTATE_OFFERING) continue;
    const CallLink* link = LinkOf(call);
    if (link == nullptr) continue;
    CallRecord* other = nullptr;
    if (link->pCallA == call) {
      other = link->pCallB;
    } else if (link->pCallB == call) {
      other = link->pCallA;
    }
    if (other != nullptr && ValidCall(other) && other->dwCallMark == kMarkHeldConsultation) {
      other->dwCallMark = kMarkNone;
      return call;
    }
  }
  return nullptr;
}

// A consultation call that was started while the retrieved call was held ends with it.
void ClearConsultation(CVN2448Driver& owner, uint32_t key) {
  for (CallRecord* call : CallsAt(owner, key)) {
    if (StateOf(call) == LINECALLSTATE_DIALTONE) {
      CallCleared(owner, call, LINECALLSTATE_IDLE, 0);
      return;
    }
  }
}

// The swap-hold command: the active call's device and the held party.
LONG SwapHoldCommand(AdmittedRequest& request, DRV_REQUESTID requestId, HDRVCALL hdHeldCall) {
  CallRecord* active = request.call;
  // Checked admitted: no handler releases a record meanwhile.
  CallRecord* held = CallOfHandle(hdHeldCall);
  if (held == nullptr || CallRelease().lineOfCall(held) != request.line) {
    return LINEERR_INVALCALLHANDLE;
  }
  if (StateOf(active) != LINECALLSTATE_CONNECTED || StateOf(held) != LINECALLSTATE_ONHOLD) {
    return LINEERR_INVALCALLSTATE;
  }
  const CallLink* link = LinkOf(held);
  if (link == nullptr || FindPartnerCall(held) == nullptr) return LINEERR_INVALCALLHANDLE;
  const uint32_t own = KeyOf(active);
  uint32_t heldParty = 0;
  if (!OtherSlotKey(link, held, own, heldParty)) return LINEERR_INVALCALLHANDLE;
  CVN2448Driver& owner = *request.instance;
  const DeviceParam device = EncodeKey(owner, own);
  const DeviceParam party = EncodeKey(owner, heldParty);
  // A held party that cannot be named would go out as an empty parameter.
  if (!device.Valid() || !party.Valid()) return LINEERR_INVALCALLHANDLE;
  if (!CommandAccepted(owner, kSwapHoldCommand, {device.As(1), party.As(2)})) {
    return LINEERR_OPERATIONFAILED;
  }
  // The states stay: the PBX reports the swap with HeldInform and RetrievedInform.
  return static_cast<LONG>(requestId);
}

}  // namespace

bool HeldInform(CVN2448Driver& owner, const EventView& event) {
  const std::vector<uint32_t> holders = KeysOf(owner, event.Value(0));
  const std::vector<uint32_t> partners = KeysOf(owner, event.Value(1));
  for (uint32_t key : holders) {
    for (CallRecord* call : CallsAt(owner, key)) {
      if (!ValidCall(call)) return false;
      const uint32_t state = call->pCallStatus->dwCallState;
      if (state != LINECALLSTATE_CONNECTED && state != LINECALLSTATE_CONFERENCED) continue;
      CallLink* link = LinkOf(call);
      if (!LinkMatches(link, key, partners)) continue;
      CountCallAs(owner, call, CallCount::OnHold);
      link->dwLinkType = kLinkOrdinary;
      ReportState(owner, call, LINECALLSTATE_ONHOLD);
      break;
    }
  }
  return true;
}

bool RetrievedInform(CVN2448Driver& owner, const EventView& event) {
  const std::vector<uint32_t> takers = KeysOf(owner, event.Value(0));
  if (takers.empty()) return true;
  const std::vector<uint32_t> partners = KeysOf(owner, event.Value(1));
  for (uint32_t key : takers) {
    CallRecord* call = nullptr;
    const HeldSearch search = FindHeld(owner, event, key, partners, call);
    if (search == HeldSearch::PutBack) return true;
    if (search == HeldSearch::None) call = FindOfferedFromHolder(owner, key);
    if (call == nullptr) continue;
    call->bRecall = 0;
    // An offered call was never counted as held.
    if (search == HeldSearch::Found) CountCallAs(owner, call, CallCount::Active);
    ReportState(owner, call, LINECALLSTATE_CONNECTED);
    ClearConsultation(owner, key);
  }
  return true;
}

void InstallHoldEventHandlers() {
  SetEventHandler(kHeldInform, &HeldInform);
  SetEventHandler(kRetrievedInform, &RetrievedInform);
}

}  // namespace qrvn::provider

using namespace qrvn::provider;

extern "C" {

LONG TSPI_lineSwapHold(DRV_REQUESTID dwRequestID, HDRVCALL hdActiveCall, HDRVCALL hdHeldCall) {
  RequestSpec spec;
  spec.name = "TSPI_lineSwapHold";
  // The entry line names the active call, which the request is admitted with.
  spec.handleName = "hdActiveCall";
  spec.target = RequestTarget::Call(hdActiveCall);
  spec.requestId = dwRequestID;
  spec.command = [hdHeldCall](AdmittedRequest& request, DRV_REQUESTID id) {
    return SwapHoldCommand(request, id, hdHeldCall);
  };
  return RunRequest(spec);
}

}  // extern "C"

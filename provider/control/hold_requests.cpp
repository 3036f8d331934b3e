// Putting a call on hold and taking it back (TSPI_lineHold, TSPI_lineUnhold). A two-party call
// is held and retrieved at the PBX, whose HeldInform and RetrievedInform events then move the
// call; a conference call waiting for a party to be added is held and taken back in the call
// table alone, since the PBX has no call of its own for it.
#include <utility>

#include "provider/calls/call_table.h"
#include "provider/control/pbx_command.h"
#include "provider/control/request.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/device_directory.h"
#include "provider/core/line_events.h"
#include "provider/core/memory_pool.h"
#include "provider/core/request_failure.h"
#include "tapi/tspi.h"

namespace qrvn::provider {
namespace {

constexpr uint32_t kHoldCommand = 21;
constexpr uint32_t kRetrieveCommand = 22;
// The value of the hold command's second parameter.
constexpr uint8_t kHoldValue = 0x01;
// A conference call takes no further hold once this many parties are conferenced.
constexpr size_t kMaxConferencedForHold = 2;

// The conferenced calls on the first address of the call's line, or false when that address
// is not there.
bool CountConferenced(CVN2448Driver& owner, const LineDevice& line, size_t& count) {
  CallPlace place;
  if (!PlaceOf(owner, MakeLineAddressKey(line.lineIndex), place)) return false;
  count = 0;
  for (CallRecord* call : CallsOf(place.list)) {
    if (StateOf(call) == LINECALLSTATE_CONFERENCED) ++count;
  }
  return true;
}

// The conference call itself is held locally, pending the addition of a party.
LONG HoldPendingConference(AdmittedRequest& request, DRV_REQUESTID requestId) {
  CVN2448Driver& owner = *request.instance;
  size_t conferenced = 0;
  if (!CountConferenced(owner, *request.line, conferenced)) return LINEERR_INVALCALLHANDLE;
  if (conferenced >= kMaxConferencedForHold) return LINEERR_RESOURCEUNAVAIL;
  // The call stays in the call counts it is in.
  ReportState(owner, request.call, LINECALLSTATE_ONHOLDPENDCONF);
  return ReplyWithoutCall(request, requestId);
}

LONG HoldCommand(AdmittedRequest& request, DRV_REQUESTID requestId) {
  CallRecord* call = request.call;
  if (!CallBlocksValid(call)) return LINEERR_INVALCALLHANDLE;
  const uint32_t state = call->pCallStatus->dwCallState;
  if (state == LINECALLSTATE_CONNECTED && InfoOf(call)->dwOrigin == LINECALLORIGIN_CONFERENCE) {
    return HoldPendingConference(request, requestId);
  }
  if (state != LINECALLSTATE_CONNECTED && state != LINECALLSTATE_CONFERENCED) {
    return LINEERR_INVALCALLSTATE;
  }
  const CallLink* link = LinkOf(call);
  if (link == nullptr) return LINEERR_INVALCALLHANDLE;
  if (FindPartnerCall(call) == nullptr) {
    NoteRequestFailure("the call's other party is not known");
    return LINEERR_OPERATIONFAILED;
  }
  uint32_t own = 0;
  if (link->pCallA == call) {
    own = link->dwKeyA;
  } else if (link->pCallB == call) {
    own = link->dwKeyB;
  } else {
    return LINEERR_INVALCALLHANDLE;
  }
  if (own == 0) own = KeyOf(call);
  const DeviceParam device = EncodeKey(*request.instance, own);
  if (!device.Valid()) return LINEERR_INVALCALLHANDLE;
  if (!CommandAccepted(*request.instance, kHoldCommand, {device.As(1), {2, &kHoldValue, 1}})) {
    return LINEERR_OPERATIONFAILED;
  }
  return ReplyWithoutCall(request, requestId);
}

// A call held locally pending a conference goes back to the conference when a party is still
// conferenced on the address, and ends otherwise. An ended call leaves the call counts, as every
// call that goes idle does; one that goes back stays counted as it was.
LONG UnholdPendingConference(AdmittedRequest& request, DRV_REQUESTID requestId) {
  CVN2448Driver& owner = *request.instance;
  size_t conferenced = 0;
  if (!CountConferenced(owner, *request.line, conferenced)) return LINEERR_INVALCALLHANDLE;
  if (conferenced == 0) CountCallAs(owner, request.call, CallCount::None);
  ReportState(owner, request.call, conferenced > 0 ? LINECALLSTATE_CONNECTED : LINECALLSTATE_IDLE);
  return ReplyWithoutCall(request, requestId);
}

LONG UnholdCommand(AdmittedRequest& request, DRV_REQUESTID requestId) {
  CallRecord* call = request.call;
  const uint32_t own = KeyOf(call);
  if (IsBadBlock(call, sizeof(CallRecord)) != 0 || !CallBlocksValid(call)) {
    return LINEERR_INVALCALLHANDLE;
  }
  const uint32_t state = call->pCallStatus->dwCallState;
  if (state == LINECALLSTATE_ONHOLDPENDCONF) return UnholdPendingConference(request, requestId);
  if (state != LINECALLSTATE_ONHOLD) return LINEERR_INVALCALLSTATE;
  const CallLink* link = LinkOf(call);
  if (link == nullptr || FindPartnerCall(call) == nullptr) return LINEERR_INVALCALLHANDLE;
  uint32_t other = 0;
  if (!OtherSlotKey(link, call, own, other)) return LINEERR_INVALCALLHANDLE;
  const DeviceParam ownDevice = EncodeKey(*request.instance, own);
  const DeviceParam otherDevice = EncodeKey(*request.instance, other);
  if (!ownDevice.Valid() || !otherDevice.Valid()) return LINEERR_INVALCALLHANDLE;
  if (!CommandAccepted(*request.instance, kRetrieveCommand,
                       {ownDevice.As(1), ownDevice.As(2), otherDevice.As(3)})) {
    return LINEERR_OPERATIONFAILED;
  }
  return ReplyWithoutCall(request, requestId);
}

RequestSpec CallSpec(const char* name, DRV_REQUESTID requestId, HDRVCALL hdCall,
                     RequestCommand command) {
  RequestSpec spec;
  spec.name = name;
  spec.target = RequestTarget::Call(hdCall);
  spec.requestId = requestId;
  spec.command = std::move(command);
  return spec;
}

}  // namespace
}  // namespace qrvn::provider

using namespace qrvn::provider;

extern "C" {

LONG TSPI_lineHold(DRV_REQUESTID dwRequestID, HDRVCALL hdCall) {
  return RunRequest(CallSpec("TSPI_lineHold", dwRequestID, hdCall, &HoldCommand));
}

LONG TSPI_lineUnhold(DRV_REQUESTID dwRequestID, HDRVCALL hdCall) {
  return RunRequest(CallSpec("TSPI_lineUnhold", dwRequestID, hdCall, &UnholdCommand));
}

}  // extern "C"

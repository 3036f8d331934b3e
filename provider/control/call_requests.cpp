// TSPI_lineMakeCall, TSPI_lineDial, TSPI_lineAnswer and TSPI_lineDrop. Each runs as a request
// (front end, worker, admission, command); the PBX's events then move the call.
#include "provider/control/call_requests.h"

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "provider/calls/call_identity.h"
#include "provider/calls/call_table.h"
#include "provider/control/conference_requests.h"
#include "provider/control/dial_string.h"
#include "provider/control/made_call.h"
#include "provider/control/pbx_command.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/device_directory.h"
#include "provider/core/line_events.h"
#include "provider/core/process.h"
#include "provider/core/request_failure.h"

namespace qrvn::provider {
namespace {

// Room for the addresses of a line.
constexpr uint32_t kMaxAddresses = 4;

std::vector<uint8_t> CopyOf(std::span<const uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}
std::vector<uint8_t> CopyOf(const DeviceParam& param) {
  return {param.bytes.begin(), param.bytes.begin() + std::max(param.length, 0)};
}

// The address of the line that make call uses: the first one without an active call. 0 with
// key set, or LINEERR_OPERATIONFAILED when none is free or the line has more active calls than
// it may.
LONG FreeAddressOf(CVN2448Driver& owner, const LineDevice& line, uint32_t& key) {
  // At most kMaxAddresses addresses are scanned, even if the device capabilities declare more.
  const uint32_t addresses = std::min(line.devCaps->dwNumAddresses, kMaxAddresses);
  uint32_t busy = 0;
  bool found = false;
  for (uint32_t a = 0; a < addresses; ++a) {
    const uint32_t candidate = MakeLineAddressKey(line.lineIndex, a);
    const std::vector<CallRecord*> calls = CallsAt(owner, candidate);
    // State 0 and the idle, on-hold and disconnected states count as free. Any other state makes
    // the address busy.
    const bool active = std::any_of(calls.begin(), calls.end(), [](const CallRecord* call) {
      const uint32_t state = StateOf(call);
      return state != 0 && !StateIn(state, {LINECALLSTATE_IDLE, LINECALLSTATE_ONHOLD,
                                            LINECALLSTATE_DISCONNECTED});
    });
    // Every busy address is counted, but only the lowest free one is kept. With address 0
    // connected and addresses 1 and 2 idle, busy is 1 and key names address 1.
    if (active) {
      ++busy;
    } else if (!found) {
      found = true;
      key = candidate;
    }
  }
  // The request fails when no address is free or busy exceeds the limit. With dwMaxNumActiveCalls
  // 1 and two busy addresses it fails even if a third is free.
  if (busy > line.devCaps->dwMaxNumActiveCalls || !found) {
    NoteRequestFailure(LineNumberText(line) +
                       " has a call in progress: no address of it is free for another call");
    return LINEERR_OPERATIONFAILED;
  }
  return 0;
}

LONG MakeCallStep(AdmittedRequest& request, DRV_REQUESTID requestId, HTAPICALL htCall,
                  LPHDRVCALL lphdCall, const DialString& digits, const CompletionRelease& release) {
  if (Process().providerUnloading.load() != 0) {
    NoteRequestFailure("the provider is being unloaded");
    return LINEERR_OPERATIONFAILED;
  }
  CVN2448Driver& owner = *request.instance;
  const LineDevice& line = *request.line;
  // Only extension lines can place calls. A line without capabilities is treated as an invalid
  // handle.
  if (line.devCaps == nullptr || line.lineKind != kLineExtension) return LINEERR_INVALLINEHANDLE;
  uint32_t key = 0;
  if (LONG free = FreeAddressOf(owner, line, key); free != 0) return free;
  // The record exists before the PBX is asked. Every failure after this point must undo it, as the
  // key check below does.
  CallRecord* call = CreateMadeCall(owner, key, htCall);
  if (call == nullptr) return LINEERR_NOMEM;
  call->bMadeByRequest = 1;
  const DeviceParam own = EncodeKey(owner, key);
  if (!own.Valid()) {
    UndoMadeCall(owner, call);
    return LINEERR_INVALCALLHANDLE;
  }
  MadeCallCommand command;
  command.kind = MadeCallKind::MakeCall;
  command.code = kMakeCallCommand;
  const DialledNumberParam number = DialledNumber(digits);
  // Both parameters are copied into owned vectors, so the command no longer depends on own, number
  // or this stack frame.
  command.params = {CopyOf(own), CopyOf(std::span(number.bytes.data(), number.length))};
  // release is shared with the completion. TSPI_lineMakeCall sets it once the worker has returned.
  return StartMadeCallCompletion(request, requestId, call, std::move(command), release, lphdCall);
}

LONG DialStep(AdmittedRequest& request, DRV_REQUESTID requestId, const DialString& digits) {
  CallRecord* call = request.call;
  if (!CallBlocksValid(call)) return LINEERR_INVALCALLHANDLE;
  // Dialling is accepted only while the call is at dial tone. It uses the same PBX command as make
  // call, sent with the call's own key.
  if (StateOf(call) != LINECALLSTATE_DIALTONE) return LINEERR_INVALCALLSTATE;
  CVN2448Driver& owner = *request.instance;
  const DeviceParam own = EncodeKey(owner, KeyOf(call));
  if (!own.Valid()) return LINEERR_INVALCALLHANDLE;
  const DialledNumberParam number = DialledNumber(digits);
  const MessageParam params[] = {own.As(1), number.As(2)};
  auto reply = std::make_unique<CommandReply>();
  ExchangeCommand(owner, kMakeCallCommand, params, *reply);
  // A command that never went out is a plain failure. A refusal is mapped from the PBX's cause,
  // and an accepted one is answered without a call.
  if (reply->outcome == CommandReply::Outcome::NotSent) return LINEERR_OPERATIONFAILED;
  if (reply->outcome == CommandReply::Outcome::Refused) return DialRefusalError(reply->cause);
  return ReplyWithoutCall(request, requestId);
}

// The other party of an offered call: its device key and, when it is a call of ours, its
// record.
struct OtherParty {
  // 0 means no key has been found.
  uint32_t key = 0;
  CallRecord* call = nullptr;
};

LONG OtherPartyOf(CallRecord* call, uint32_t ownKey, OtherParty& other) {
  const CallLink* link = LinkOf(call);
  if (link == nullptr) return LINEERR_INVALCALLHANDLE;
  if (link->dwListForm != kListNone) {
    // The call was offered to a list of devices: the filled slot names the caller.
    if (link->pCallA != nullptr || link->dwKeyA != 0) {
      if (link->pCallB != nullptr || link->dwKeyB != 0) return LINEERR_INVALCALLHANDLE;
      other.key = link->dwKeyA;
    } else {
      other.key = link->dwKeyB;
    }
    return 0;
  }
  // A direct offer needs the partner's record. The other party's key comes from whichever link
  // slot is not this call's own.
  CallRecord* partner = FindPartnerCall(call);
  if (partner == nullptr) return LINEERR_INVALCALLHANDLE;
  other.call = partner;
  return OtherSlotKey(link, call, ownKey, other.key) ? 0 : LINEERR_INVALCALLHANDLE;
}

LONG AnswerStep(AdmittedRequest& request, DRV_REQUESTID requestId, DWORD userUserInfoSize) {
  CallRecord* call = request.call;
  if (!CallBlocksValid(call)) return LINEERR_INVALCALLHANDLE;
  if (StateOf(call) != LINECALLSTATE_OFFERING) return LINEERR_INVALCALLSTATE;
  // Any nonzero user-user info size is refused, because none can be sent with the answer.
  if (userUserInfoSize != 0) return LINEERR_USERUSERINFOTOOBIG;
  const uint32_t ownKey = KeyOf(call);
  OtherParty other;
  if (LONG found = OtherPartyOf(call, ownKey, other); found != 0) return found;
  CVN2448Driver& owner = *request.instance;
  const DeviceParam own = EncodeKey(owner, ownKey);
  const DeviceParam party = EncodeKey(owner, other.key);
  if (!own.Valid() || !party.Valid()) return LINEERR_INVALCALLHANDLE;
  // A recall whose other party holds it as a consultation is taken back from hold.
  const bool retrieve = call->bRecall == 1 && other.call != nullptr &&
                        other.call->dwCallMark == kMarkHeldConsultation;
  const bool accepted =
      retrieve ? CommandAccepted(owner, kRetrieveCommand, {own.As(1), own.As(2), party.As(3)})
               : CommandAccepted(owner, kAnswerCommand, {own.As(1), party.As(2)});
  // The worker completes an accepted answer with the call.
  return accepted ? static_cast<LONG>(requestId) : LINEERR_OPERATIONFAILED;
}

LONG DropStep(AdmittedRequest& request, DRV_REQUESTID requestId) {
  CallRecord* call = request.call;
  if (KeyOf(call) == 0 || !CallBlocksValid(call)) return LINEERR_INVALCALLHANDLE;
  const LINECALLSTATUS& status = *call->pCallStatus;
  const uint32_t state = status.dwCallState;
  // Conference legs are not dropped here; they go through conference removal instead.
  if (StateIn(state, {LINECALLSTATE_CONFERENCED, LINECALLSTATE_ONHOLDPENDCONF})) {
    return DropConferenceCall(request, requestId);
  }
  // Idle, offering and on-hold calls cannot be dropped by this request.
  if (StateIn(state, {LINECALLSTATE_IDLE, LINECALLSTATE_OFFERING, LINECALLSTATE_ONHOLD})) {
    return LINEERR_INVALCALLSTATE;
  }
  // A call the PBX already cleared abnormally may be refused a drop: it is gone all the same.
  const bool clearedAbnormally =
      state == LINECALLSTATE_DISCONNECTED && status.dwCallStateMode != LINEDISCONNECTMODE_NORMAL;
  CVN2448Driver& owner = *request.instance;
  const DeviceParam own = EncodeKey(owner, KeyOf(call));
  if (!own.Valid()) return LINEERR_INVALCALLHANDLE;
  // The pending mark is set before the exchange and cleared again on every path that does not
  // return the request id.
  call->bCommandPending = 1;
  const MessageParam params[] = {own.As(1)};
  auto reply = std::make_unique<CommandReply>();
  ExchangeCommand(owner, kDropCommand, params, *reply);
  if (reply->Accepted()) return static_cast<LONG>(requestId);
  call->bCommandPending = 0;
  // A refused drop of a call that disconnected abnormally still completes as if accepted.
  if (reply->outcome == CommandReply::Outcome::Refused && clearedAbnormally) {
    return static_cast<LONG>(requestId);
  }
  return LINEERR_OPERATIONFAILED;
}

// Every call request names its target by the call handle. Prechecks and commands are added by the
// caller.
RequestSpec CallRequest(const char* name, DRV_REQUESTID requestId, HDRVCALL hdCall) {
  RequestSpec spec;
  spec.name = name;
  spec.target = RequestTarget::Call(hdCall);
  spec.requestId = requestId;
  return spec;
}

}  // namespace

LONG DropConferenceCall(AdmittedRequest& request, DRV_REQUESTID requestId) {
  // The drop's worker completes the request with the call.
  return RemoveFromConferenceStep(request, requestId, false);
}

}  // namespace qrvn::provider

using namespace qrvn::provider;

extern "C" {

LONG TSPI_lineMakeCall(DRV_REQUESTID dwRequestID, HDRVLINE hdLine, HTAPICALL htCall,
                       LPHDRVCALL lphdCall, LPCWSTR lpszDestAddress, DWORD /*dwCountryCode*/,
                       const LINECALLPARAMS* /*lpCallParams*/) {
  DialString digits;
  const CompletionRelease release = std::make_shared<qrvn::platform::ManualResetEvent>();
  RequestSpec spec;
  spec.name = "TSPI_lineMakeCall";
  spec.target = RequestTarget::Line(hdLine);
  spec.requestId = dwRequestID;
  spec.precheck = [&digits, lpszDestAddress, lphdCall]() -> LONG {
    // An unparseable or empty destination is refused here, unlike in TSPI_lineDial, which passes
    // an empty number on.
    if (NormalizeDialString(lpszDestAddress, digits) != 0 || digits.length == 0) {
      return LINEERR_INVALADDRESS;
    }
    // The call's handle has nowhere to go.
    return lphdCall == nullptr ? LINEERR_INVALPOINTER : 0;
  };
  // The lambdas hold digits and release by reference, so they stay usable only while RunRequest
  // runs inside this function.
  spec.command = [&digits, &release, htCall, lphdCall](AdmittedRequest& request, DRV_REQUESTID id) {
    return MakeCallStep(request, id, htCall, lphdCall, digits, release);
  };
  // The event is set after the worker step, whatever that step returned.
  spec.afterWorker = [&release] { release->Set(); };
  return RunRequest(spec);
}

LONG TSPI_lineDial(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, LPCWSTR lpszDestAddress,
                   DWORD /*dwCountryCode*/) {
  DialString digits;
  RequestSpec spec = CallRequest("TSPI_lineDial", dwRequestID, hdCall);
  // An empty number is dialled as it is.
  spec.precheck = [&digits, lpszDestAddress] {
    // The normalizer's own code is returned unchanged, so 0 admits the request and anything else
    // refuses it.
    return NormalizeDialString(lpszDestAddress, digits);
  };
  spec.command = [&digits](AdmittedRequest& request, DRV_REQUESTID id) {
    return DialStep(request, id, digits);
  };
  return RunRequest(spec);
}

LONG TSPI_lineAnswer(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, LPCSTR /*lpsUserUserInfo*/,
                     DWORD dwSize) {
  RequestSpec spec = CallRequest("TSPI_lineAnswer", dwRequestID, hdCall);
  spec.command = [dwSize](AdmittedRequest& request, DRV_REQUESTID id) {
    return AnswerStep(request, id, dwSize);
  };
  return RunRequest(spec);
}

LONG TSPI_lineDrop(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, LPCSTR lpsUserUserInfo,
                   DWORD dwSize) {
  RequestSpec spec = CallRequest("TSPI_lineDrop", dwRequestID, hdCall);
  spec.precheck = [lpsUserUserInfo, dwSize]() -> LONG {
    // Only a non-null buffer with a nonzero size is refused. A null buffer, or a size of 0,
    // passes.
    return lpsUserUserInfo != nullptr && dwSize != 0 ? LINEERR_USERUSERINFOTOOBIG : 0;
  };
  spec.command = [](AdmittedRequest& request, DRV_REQUESTID id) { return DropStep(request, id); };
  return RunRequest(spec);
}

}  // extern "C"

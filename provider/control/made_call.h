// The calls that a request creates itself, make call, pickup and set-up conference: the call is
// created on the requesting address in LINECALLSTATE_DIALTONE, hidden behind bCommandPending, and
// its PBX command is sent by a completion thread of its own once the request's front end has
// returned. The PBX's answer completes the request: LINE_REPLY 0 and LINE_CALLSTATE DIALTONE, or
// the call undone (the telephony service never hears of it) and the error as the LINE_REPLY result.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/sync.h"
#include "provider/calls/call_record.h"
#include "provider/control/request.h"
#include "tapi/tspi.h"

namespace qrvn::provider {

class CVN2448Driver;

// The release event between a request's front end and its completion thread: the front end
// sets it once its worker has ended, and only then does the thread send its command.
using CompletionRelease = std::shared_ptr<platform::ManualResetEvent>;

// Which request created the call: they differ in how the PBX's answer is reported.
enum class MadeCallKind {
  MakeCall,  // a refusal's cause chooses the error; the dial tone is reported in normal mode
  Pickup,    // every failure is LINEERR_OPERATIONFAILED
  // Set-up conference: every failure is LINEERR_OPERATIONFAILED; the conference call is
  // reported in LINECALLSTATE_ONHOLDPENDCONF before the consultation call's dial tone.
  SetupConference,
};

// The command a created call waits for, with copies of its parameters (tags 1, 2, ... in order).
struct MadeCallCommand {
  MadeCallKind kind = MadeCallKind::MakeCall;
  uint32_t code = 0;
  std::vector<std::vector<uint8_t>> params;
  // A second call the request created with the first (the conference call of a set-up
  // conference): it waits for the same answer and is reported or undone with it.
  CallRecord* companion = nullptr;
};

// The error of a refused make-call or dial command by the PBX's cause: causes 17, 20, 21 and 29
// give LINEERR_OPERATIONUNAVAIL, any other LINEERR_OPERATIONFAILED.
LONG DialRefusalError(uint8_t cause);

// Creates the call of a request on the address of key in LINECALLSTATE_DIALTONE, with TAPI's
// htCall and bCommandPending 1; null when memory is short (nothing left behind). Runs admitted.
CallRecord* CreateMadeCall(CVN2448Driver& owner, uint32_t key, HTAPICALL htCall);
// Takes a created call out of its address, lowers the counts its creation raised and frees it
// with its blocks. Runs admitted.
void UndoMadeCall(CVN2448Driver& owner, CallRecord* call);

// Starts the completion thread of a created call and waits until it is ready, with
// OutstandingAsyncCount and ActiveRequestCount raised for its life; then stores the call's
// handle in *lphdCall, gives the instance back and returns requestId. Without a thread the call
// (and its companion) is undone and the result is LINEERR_NOMEM. Runs admitted, as the request's
// command.
LONG StartMadeCallCompletion(AdmittedRequest& request, DRV_REQUESTID requestId, CallRecord* call,
                             MadeCallCommand command, const CompletionRelease& release,
                             LPHDRVCALL lphdCall);

}  // namespace qrvn::provider

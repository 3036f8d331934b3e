// Creating, completing and undoing the calls that make call and pickup create.
#include "provider/control/made_call.h"

#include <utility>

#include "platform/thread.h"
#include "provider/calls/call_handle.h"
#include "provider/calls/call_table.h"
#include "provider/control/pbx_command.h"
#include "provider/core/admission.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/provider_log.h"
#include "provider/core/request_failure.h"

namespace qrvn::provider {
namespace {

// The PBX's causes that mean the number cannot be reached from here.
constexpr uint8_t kUnavailableCauses[] = {17, 20, 21, 29};

// One completion thread's copy of everything it needs.
struct CompletionJob {
  CVN2448Driver* owner = nullptr;
  DRV_REQUESTID requestId = 0;
  CallRecord* call = nullptr;
  HDRVCALL handle = nullptr;  // to tell afterwards whether the call is still this record
  HDRVCALL companionHandle = nullptr;
  MadeCallCommand command;
  CompletionRelease release;
  platform::ManualResetEvent ready;
};

// Takes the instance as an event does. The answer changes the call table, and a record is
// changed or freed only by the instance's holder: a request or event on the created call may
// run meanwhile, since the worker gave the instance back before the command went out.
InstanceHold TakeInstance(CVN2448Driver& owner) {
  const AdmissionChecks checks{[&owner](CVN2448Driver*& instance) {
                                 instance = &owner;
                                 return LONG{0};
                               },
                               nullptr};
  InstanceHold hold;
  // Only a GlobalSemaphore wait that timed out ends an admission without a busy-wait limit.
  while (Admit(checks, AdmissionWait{}, hold) != 0) {
  }
  return hold;
}

// The call when its handle still names it, else null: a line close may have released it.
CallRecord* StillOwn(CallRecord* call, HDRVCALL handle) {
  return call != nullptr && CallOfHandle(handle) == call ? call : nullptr;
}

// The result of the command by its reply, and the LINE_REPLY line that goes with it.
LONG ResultOf(MadeCallKind kind, const CommandReply& reply, const char*& code) {
  if (reply.Accepted()) {
    code = "0";
    return 0;
  }
  if (kind == MadeCallKind::MakeCall && reply.outcome == CommandReply::Outcome::Refused) {
    const LONG error = DialRefusalError(reply.cause);
    code = error == LINEERR_OPERATIONUNAVAIL ? "LINEERR_OPERATIONUNAVAIL" : nullptr;
    return error;
  }
  code = "LINEERR_OPERATIONFAILED";
  return LINEERR_OPERATIONFAILED;
}

void Complete(CVN2448Driver& owner, DRV_REQUESTID requestId, LONG result, const char* code) {
  ReportRequestFailure(requestId, result);
  if (owner.completion != nullptr) owner.completion(requestId, result);
  if (code != nullptr) {
    WriteProviderLog(LogFormat("LINE_REPLY, RequestID=x%x, Code=%s", requestId, code));
  } else {
    // A make call that the PBX refused for another cause.
    WriteProviderLog(LogFormat(
        "<<<Message>>> LINE_REPLY, RequestID=x%x, Code=LINEERR_OPERATIONFAILED", requestId));
  }
}

void RunCompletion(const std::shared_ptr<CompletionJob>& job) {
  CVN2448Driver& owner = *job->owner;
  const CompletionCounts counts(owner);
  std::vector<MessageParam> params;
  int32_t tag = 1;
  for (const std::vector<uint8_t>& value : job->command.params) {
    params.push_back({tag++, value.data(), static_cast<uint32_t>(value.size())});
  }
  job->ready.Set();
  job->release->Wait();

  {
    // Taken so that no event is being dispatched meanwhile. From here on no event is
    // dispatched until the answer has been reported: the PBX's first events of the new call
    // must find it reported.
    InstanceHold sending = TakeInstance(owner);
    owner.admission.eventDispatchHold.fetch_add(1);
  }
  auto reply = std::make_unique<CommandReply>();
  const EventOrder::Watch watch = owner.eventOrder.Begin(reply->message.data());
  ExchangeCommand(owner, job->command.code, params, *reply);
  const uint64_t firstEvent = owner.eventOrder.End(watch);
  const char* code = nullptr;
  const LONG result = ResultOf(job->command.kind, *reply, code);

  InstanceHold hold = TakeInstance(owner);
  CallRecord* call = StillOwn(job->call, job->handle);
  CallRecord* companion = StillOwn(job->command.companion, job->companionHandle);
  // What the PBX sent before its reply concerns the device's earlier calls.
  for (CallRecord* made : {call, companion}) {
    if (made != nullptr) made->firstEventArrival = firstEvent;
  }
  if (result != 0) {
    owner.admission.eventDispatchHold.fetch_sub(1);
    if (call != nullptr) UndoMadeCall(owner, call);
    if (companion != nullptr) UndoMadeCall(owner, companion);
    Complete(owner, job->requestId, result, code);
    return;
  }
  const bool pickup = job->command.kind == MadeCallKind::Pickup;
  if (pickup && call != nullptr) call->bCommandPending = 0;
  Complete(owner, job->requestId, 0, code);
  owner.admission.eventDispatchHold.fetch_sub(1);
  if (companion != nullptr) {
    ReportState(owner, companion, LINECALLSTATE_ONHOLDPENDCONF);
    companion->bCommandPending = 0;
  }
  if (call != nullptr) {
    const bool normal = job->command.kind == MadeCallKind::MakeCall;
    ReportState(owner, call, LINECALLSTATE_DIALTONE, normal ? LINEDIALTONEMODE_NORMAL : 0);
    call->bCommandPending = 0;
  }
}

}  // namespace

LONG DialRefusalError(uint8_t cause) {
  for (const uint8_t unavailable : kUnavailableCauses) {
    if (cause == unavailable) return LINEERR_OPERATIONUNAVAIL;
  }
  return LINEERR_OPERATIONFAILED;
}

CallRecord* CreateMadeCall(CVN2448Driver& owner, uint32_t key, HTAPICALL htCall) {
  CallRecord* call = NewCall(owner, key, LINECALLSTATE_DIALTONE);
  if (call == nullptr) return nullptr;
  call->htCall = htCall;
  call->bCommandPending = 1;
  return call;
}

void UndoMadeCall(CVN2448Driver& owner, CallRecord* call) {
  CallPlace place;
  const bool placed = PlaceOf(owner, KeyOf(call), place);
  CountCallAs(owner, call, CallCount::None);
  // No handle check reads the record while it goes.
  CallTableLock lock;
  if (placed) RemoveCall(*place.address, call);
  call->pCallList = nullptr;
  FreeCallRecord(call);
}

LONG StartMadeCallCompletion(AdmittedRequest& request, DRV_REQUESTID requestId, CallRecord* call,
                             MadeCallCommand command, const CompletionRelease& release,
                             LPHDRVCALL lphdCall) {
  CVN2448Driver& owner = *request.instance;
  auto job = std::make_shared<CompletionJob>();
  job->owner = &owner;
  job->requestId = requestId;
  job->call = call;
  job->handle = CallHandleOf(call);
  job->companionHandle = CallHandleOf(command.companion);
  job->command = std::move(command);
  job->release = release;
  // Until the command has been answered, no event of the PBX is about the calls.
  for (CallRecord* made : {call, job->command.companion}) {
    if (made != nullptr) made->firstEventArrival = kCommandUnanswered;
  }
  if (!platform::StartDetachedThread([job] { RunCompletion(job); })) {
    UndoMadeCall(owner, call);
    if (job->command.companion != nullptr) UndoMadeCall(owner, job->command.companion);
    return LINEERR_NOMEM;
  }
  job->ready.Wait();
  *lphdCall = job->handle;
  request.hold.Release();
  return static_cast<LONG>(requestId);
}

}  // namespace qrvn::provider

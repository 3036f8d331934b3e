// EnterRequest and the request skeleton every TSPI request runs through.
#include "provider/control/request.h"

#include <cinttypes>

#include "platform/clock.h"
#include "platform/thread.h"
#include "provider/calls/call_handle.h"
#include "provider/control/call_release.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/line_events.h"
#include "provider/core/line_lookup.h"
#include "provider/core/memory_pool.h"
#include "provider/core/process.h"
#include "provider/core/provider_log.h"
#include "provider/core/request_failure.h"

namespace qrvn::provider {

// Order matters: the precheck runs before admission, the command runs admitted with the semaphore
// taken, and the counts are lowered before any reply is posted. An asynchronous command signals
// success by returning its request id while still holding the instance.
LONG RunAdmitted(const RequestSpec& spec) {
  ClearRequestFailure();
  if (spec.precheck) {
    if (LONG checked = spec.precheck(); checked != 0) return checked;
  }
  AdmittedRequest request;
  LONG result = EnterRequest(spec.target, spec.rules, request);
  if (result != 0) {
    // For an asynchronous request a refused entrance is also reported as the request's failure.
    if (spec.asynchronous) ReportRequestFailure(spec.requestId, result);
    return result;
  }
  // Waits without a time limit.
  request.hold.TakeSemaphore(platform::kInfinite);
  result = spec.command(request, spec.requestId);
  // The command clears request.call when it released the record.
  CallRecord* const call = request.call;
  LeaveRequest(request);
  // Any result other than the request id (a synchronous result or an asynchronous error) ends here
  // with the instance given back.
  if (!spec.asynchronous || result != static_cast<LONG>(spec.requestId)) {
    request.hold.Release();
    if (spec.asynchronous) ReportRequestFailure(spec.requestId, result);
    return result;
  }
  // When the command has already given the hold back, as a made call's completion does, nothing is
  // posted here. A failed post turns the result into LINEERR_NOMEM.
  if (request.hold.Held() &&
      PostReply(*request.instance, std::move(request.hold), spec.requestId, 0, call) != 0) {
    request.hold.Release();
    return LINEERR_NOMEM;
  }
  return result;
}

LONG ReplyWithoutCall(AdmittedRequest& request, DRV_REQUESTID requestId) {
  if (PostReply(*request.instance, std::move(request.hold), requestId, 0, nullptr) != 0) {
    return LINEERR_NOMEM;
  }
  return static_cast<LONG>(requestId);
}

LONG RunningInstanceOf(const LineDevice& line, bool slotInUse, CVN2448Driver*& instance) {
  // A slot index out of range counts as no slot. The line's instance must still be the slot's
  // instance, the slot must be in use when the rules require it, and the instance must have its
  // provider semaphore.
  const ProviderSlot* slot =
      line.providerSlot < kProviderSlots ? &Process().providerTable[line.providerSlot] : nullptr;
  if (slot == nullptr || line.instance == nullptr || slot->instance.load() != line.instance ||
      (slotInUse && slot->inUse.load() == 0) ||
      line.instance->admission.providerSemaphore == nullptr) {
    NoteRequestFailure("the provider does not run on the line's link (stopped or starting again)");
    return LINEERR_OPERATIONFAILED;
  }
  instance = line.instance;
  return 0;
}

LONG EnterRequest(RequestTarget target, RequestRules rules, AdmittedRequest& request) {
  LineDevice* line = nullptr;
  CallRecord* call = nullptr;
  const AdmissionChecks checks{
      [&](CVN2448Driver*& instance) -> LONG {
        // Both are cleared first so that a failing check leaves neither set.
        line = nullptr;
        call = nullptr;
        if (target.onCall) {
          // A stale handle is refused from the pool's table, never followed.
          CallRecord* candidate = CallOfHandle(target.hdCall);
          if (candidate == nullptr) return LINEERR_INVALCALLHANDLE;
          line = CallRelease().lineOfCall(candidate);
          if (line == nullptr) return LINEERR_INVALCALLHANDLE;
          call = candidate;
        } else {
          line = CheckedLine(target.hdLine);
          if (line == nullptr || !LineBlocksPresent(*line)) return LINEERR_INVALLINEHANDLE;
        }
        return RunningInstanceOf(*line, rules.slotInUse, instance);
      },
      [&]() -> LONG {
        if (rules.lineOpen && !line->instance->lineFlags.IsOpen(line->lineIndex)) {
          NoteRequestFailure("the line is not open");
          return LINEERR_OPERATIONFAILED;
        }
        // Raised only after every check passed; LeaveRequest lowers exactly these, so each
        // successful EnterRequest must be paired with one LeaveRequest.
        RequestCount(*line).fetch_add(1);
        if (call != nullptr) call->dwRequestsInProgress.fetch_add(1);
        return 0;
      }};
  LONG result = Admit(checks, AdmissionWait{}, request.hold);
  if (result != 0) return result;
  request.instance = line->instance;
  request.line = line;
  request.call = call;
  return 0;
}

void LeaveRequest(AdmittedRequest& request) {
  if (request.call != nullptr) request.call->dwRequestsInProgress.fetch_sub(1);
  if (request.line != nullptr) RequestCount(*request.line).fetch_sub(1);
  // Clearing the fields makes a second LeaveRequest do nothing.
  request.call = nullptr;
  request.line = nullptr;
}

LONG OnWorkerThread(const std::function<LONG()>& body) {
  // Starts as LINEERR_NOMEM so that a thread that cannot be started reports it.
  LONG result = LINEERR_NOMEM;
  platform::Thread thread;
  if (!thread.Start([&result, &body] { result = body(); })) return LINEERR_NOMEM;
  thread.Join();
  return result;
}

LONG RunRequest(const RequestSpec& spec) {
  const bool onCall = spec.target.onCall;
  const auto handle = onCall ? reinterpret_cast<uintptr_t>(spec.target.hdCall)
                             : reinterpret_cast<uintptr_t>(spec.target.hdLine);
  const char* handleName =
      spec.handleName != nullptr ? spec.handleName : (onCall ? "hdCall" : "hdLine");
  // The handle is logged in hex under the name the spec chooses, hdCall or hdLine by default.
  WriteProviderLog(LogFormat("%s( %s=x%" PRIxPTR " )", spec.name, handleName, handle));
  const LONG result = OnWorkerThread([&spec] { return RunAdmitted(spec); });
  // Runs only after the worker has joined, so it sees the request fully admitted and left.
  if (spec.afterWorker) spec.afterWorker();
  if (result == LINEERR_NOMEM) {
    WriteProviderLog(LogFormat("%s = LINEERR_NOMEM", spec.name));
  } else {
    WriteProviderLog(LogFormat("%s = x%x", spec.name, static_cast<uint32_t>(result)));
  }
  return result;
}

// Admits a second call on the same instance as the request, keeping its dwRequestsInProgress
// raised for this object's life.
SecondCall::SecondCall(const AdmittedRequest& request, HDRVCALL handle) {
  CallRecord* call = CallOfHandle(handle);
  const LineDevice* line = call != nullptr ? CallRelease().lineOfCall(call) : nullptr;
  if (line == nullptr) {
    result_ = LINEERR_INVALCALLHANDLE;
  } else if (line->instance != request.instance) {
    NoteRequestFailure("the calls are on links of different PBXs");
    result_ = LINEERR_OPERATIONFAILED;
  } else {
    call_ = call;
    call_->dwRequestsInProgress.fetch_add(1);
  }
}

SecondCall::~SecondCall() {
  // Lowered only when the constructor raised it.
  if (call_ != nullptr) call_->dwRequestsInProgress.fetch_sub(1);
}

// Raises both counts for a completion thread's whole life; the destructor lowers them in reverse
// order.
CompletionCounts::CompletionCounts(CVN2448Driver& owner) : owner_(owner) {
  Process().outstandingAsyncCount.fetch_add(1);
  owner_.admission.activeRequestCount.fetch_add(1);
}

CompletionCounts::~CompletionCounts() {
  owner_.admission.activeRequestCount.fetch_sub(1);
  Process().outstandingAsyncCount.fetch_sub(1);
}

}  // namespace qrvn::provider

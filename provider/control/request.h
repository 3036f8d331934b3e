// The one way every TSPI request on a line or call runs. The exported function (the front
// end) writes its entry line, runs a worker thread and waits for it, and writes its result
// line; the worker is admitted to the instance (EnterRequest), takes the ProviderSemaphore and
// runs the request's command; an accepted command's completion reaches the telephony service
// through PostReply, which gives the instance back after it. A new request is its command
// function and a front end that calls RunRequest.
#pragma once

#include <cstdint>
#include <functional>

#include "provider/calls/call_record.h"
#include "provider/core/admission.h"
#include "provider/core/instance_parts.h"
#include "tapi/tspi.h"

namespace qrvn::provider {

// What a request is about: a line, or a call (whose line is found from it).
struct RequestTarget {
  // A request on the line hdLine.
  static RequestTarget Line(HDRVLINE hdLine) { return {hdLine, nullptr, false}; }
  // A request on the call hdCall.
  static RequestTarget Call(HDRVCALL hdCall) { return {nullptr, hdCall, true}; }

  HDRVLINE hdLine = nullptr;
  HDRVCALL hdCall = nullptr;
  bool onCall = false;
};

// What EnterRequest requires besides valid handles.
struct RequestRules {
  bool slotInUse = true;  // the line's provider slot must be in use
  bool lineOpen = true;   // the line must be open (its LineOpenFlags entry set)
};

// An admitted request: the instance it holds, its line and its call.
struct AdmittedRequest {
  InstanceHold hold;  // the command may hand it on to PostReply
  CVN2448Driver* instance = nullptr;
  LineDevice* line = nullptr;
  CallRecord* call = nullptr;  // null for a request on a line
};

// The instance a line belongs to, when that instance still runs in the line's provider slot
// (and, with slotInUse, the slot is marked in use) and admits requests: 0 with instance set,
// or LINEERR_OPERATIONFAILED. Runs under the GlobalSemaphore, as a check of admission.
[[nodiscard]] LONG RunningInstanceOf(const LineDevice& line, bool slotInUse,
                                     CVN2448Driver*& instance);

// Admits a request to the instance of its line or call: 0 with request filled, its line's
// requestCount (and its call's dwRequestsInProgress) raised and ProviderBusy set; or
// LINEERR_INVALLINEHANDLE / LINEERR_INVALCALLHANDLE for a handle that is not a live record
// (never followed), LINEERR_OPERATIONFAILED for an instance that is gone, a line that is not
// open, or a GlobalSemaphore wait of 50000 ms that timed out.
[[nodiscard]] LONG EnterRequest(RequestTarget target, RequestRules rules, AdmittedRequest& request);
// Lowers what EnterRequest raised (the call's count only while request.call is set).
void LeaveRequest(AdmittedRequest& request);

// A request's command: runs admitted, with the ProviderSemaphore held. It returns requestId
// when the PBX accepted the command, or a LINEERR_ code. An accepted command that did not
// start PostReply itself has its completion (result 0) posted by the worker.
using RequestCommand = std::function<LONG(AdmittedRequest& request, DRV_REQUESTID requestId)>;

struct RequestSpec {
  const char* name = "";  // the TSPI function's name, as its log lines give it
  // The handle's name in the entry line when the function calls it otherwise than hdCall or
  // hdLine (hdConfCall, hdActiveCall). Optional.
  const char* handleName = nullptr;
  RequestTarget target;
  RequestRules rules;
  // An asynchronous request answers requestId and completes through PostReply; a synchronous
  // one (line close, call release) answers its command's result directly.
  bool asynchronous = true;
  DRV_REQUESTID requestId = 0;
  // Checks of the arguments that need no admission (a dial string); 0 or the error. Optional.
  std::function<LONG()> precheck;
  RequestCommand command;
  // Run by the front end once its worker has ended, before the result line: releases a
  // completion thread that must not send its command before the request has returned.
  // Optional.
  std::function<void()> afterWorker;
};

// Completes an accepted request whose outcome concerns no call, from its command: PostReply
// (requestId, 0, no call) takes over the instance and gives it back before the completion.
// requestId, or LINEERR_NOMEM (the instance still held) when the reply could not be started.
LONG ReplyWithoutCall(AdmittedRequest& request, DRV_REQUESTID requestId);

// Runs one request: writes "<name>( hdCall=x%x )" (hdLine, or the spec's handle name), runs
// RunAdmitted on a worker thread and waits for it, runs afterWorker, and writes "<name> = x%x" with
// the result, or
// "<name> = LINEERR_NOMEM". Returns the result.
LONG RunRequest(const RequestSpec& spec);
// The worker's part of a request, on the calling thread: the argument checks, admission, the
// ProviderSemaphore, the command, and the completion or the release of the instance.
LONG RunAdmitted(const RequestSpec& spec);

// Runs body on a worker thread of its own and waits for it; LINEERR_NOMEM without a thread.
LONG OnWorkerThread(const std::function<LONG()>& body);

// The second call of a request on two calls (complete transfer, add to conference): decoded
// from its handle once the request is admitted (no handler releases a record meanwhile),
// checked to belong to the admitted instance, and counted as a call with a request in progress
// while the command runs.
class SecondCall {
 public:
  SecondCall(const AdmittedRequest& request, HDRVCALL handle);
  ~SecondCall();
  SecondCall(const SecondCall&) = delete;
  SecondCall& operator=(const SecondCall&) = delete;
  // 0 with Call() set; LINEERR_INVALCALLHANDLE for a handle that is no live call;
  // LINEERR_OPERATIONFAILED for a call of another instance.
  LONG Result() const { return result_; }
  CallRecord* Call() const { return call_; }

 private:
  CallRecord* call_ = nullptr;
  LONG result_ = 0;
};

// OutstandingAsyncCount and the instance's ActiveRequestCount for the life of a completion that
// runs after its request returned: the library and the instance stay until it is over.
class CompletionCounts {
 public:
  explicit CompletionCounts(CVN2448Driver& owner);
  ~CompletionCounts();
  CompletionCounts(const CompletionCounts&) = delete;
  CompletionCounts& operator=(const CompletionCounts&) = delete;

 private:
  CVN2448Driver& owner_;
};

}  // namespace qrvn::provider

// Line events and asynchronous completions, with their trace lines.
#include "provider/core/line_events.h"

#include <cinttypes>
#include <new>
#include <span>

#include "platform/clock.h"
#include "platform/fault_guard.h"
#include "platform/thread.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/memory_pool.h"
#include "provider/core/model_lock.h"
#include "provider/core/process.h"
#include "provider/core/provider_log.h"

namespace qrvn::provider {
namespace {

// The TAPI values the trace names, by family (their names come from tapi/tapi_names.h); the
// trace shows any other value in hexadecimal.
constexpr DWORD kTracedMessages[] = {LINE_ADDRESSSTATE, LINE_CALLINFO,     LINE_CALLSTATE,
                                     LINE_DEVSPECIFIC,  LINE_GATHERDIGITS, LINE_LINEDEVSTATE,
                                     LINE_REPLY,        LINE_NEWCALL};

constexpr DWORD kTracedAddressStates[] = {LINEADDRESSSTATE_FORWARD, LINEADDRESSSTATE_CAPSCHANGE};

constexpr DWORD kTracedCallInfoStates[] = {
    LINECALLINFOSTATE_DEVSPECIFIC, LINECALLINFOSTATE_CALLID,        LINECALLINFOSTATE_RELATEDCALLID,
    LINECALLINFOSTATE_ORIGIN,      LINECALLINFOSTATE_REASON,        LINECALLINFOSTATE_COMPLETIONID,
    LINECALLINFOSTATE_TRUNK,       LINECALLINFOSTATE_CALLERID,      LINECALLINFOSTATE_CALLEDID,
    LINECALLINFOSTATE_CONNECTEDID, LINECALLINFOSTATE_REDIRECTIONID, LINECALLINFOSTATE_REDIRECTINGID,
    LINECALLINFOSTATE_CALLDATA};

constexpr DWORD kTracedCallStates[] = {
    LINECALLSTATE_IDLE,         LINECALLSTATE_OFFERING,    LINECALLSTATE_ACCEPTED,
    LINECALLSTATE_DIALTONE,     LINECALLSTATE_DIALING,     LINECALLSTATE_RINGBACK,
    LINECALLSTATE_BUSY,         LINECALLSTATE_CONNECTED,   LINECALLSTATE_PROCEEDING,
    LINECALLSTATE_ONHOLD,       LINECALLSTATE_CONFERENCED, LINECALLSTATE_ONHOLDPENDCONF,
    LINECALLSTATE_DISCONNECTED, LINECALLSTATE_UNKNOWN};

constexpr DWORD kTracedGatherTerms[] = {LINEGATHERTERM_BUFFERFULL, LINEGATHERTERM_TERMDIGIT,
                                        LINEGATHERTERM_FIRSTTIMEOUT, LINEGATHERTERM_INTERTIMEOUT,
                                        LINEGATHERTERM_CANCEL};

constexpr DWORD kTracedLineDevStates[] = {
    LINEDEVSTATE_RINGING,      LINEDEVSTATE_CONNECTED,      LINEDEVSTATE_DISCONNECTED,
    LINEDEVSTATE_MSGWAITON,    LINEDEVSTATE_MSGWAITOFF,     LINEDEVSTATE_INSERVICE,
    LINEDEVSTATE_OUTOFSERVICE, LINEDEVSTATE_NUMCOMPLETIONS, LINEDEVSTATE_REINIT,
    LINEDEVSTATE_CAPSCHANGE,   LINEDEVSTATE_CONFIGCHANGE,   LINEDEVSTATE_COMPLCANCEL};

std::string Hex(DWORD_PTR value) {
  return LogFormat("%" PRIxPTR, static_cast<uintptr_t>(value));
}

// The name of a device-specific value (its family names every value the trace names), or the
// value in hexadecimal.
std::string CodeNameOrHex(tapi::TapiFamily family, DWORD_PTR value) {
  const std::string_view name = value <= 0xFFFFFFFFu
                                    ? tapi::TapiConstantName(family, static_cast<DWORD>(value))
                                    : std::string_view();
  return name.empty() ? Hex(value) : std::string(name);
}

// The TAPI name of a value the trace names, or the value in hexadecimal.
std::string NameOrHex(tapi::TapiFamily family, std::span<const DWORD> named, DWORD_PTR value) {
  const std::string_view name = TracedTapiName(family, named, value);
  return name.empty() ? Hex(value) : std::string(name);
}

// Whether a line that is under line control or out of service lets this event through. A
// REINIT passes too: it is how the telephony service learns to start the provider again, also
// when the SYSTEM line was already out of service (a resume after programming mode).
bool PassesWhileOutOfService(DWORD msg, DWORD_PTR param1) {
  return msg == LINE_LINEDEVSTATE &&
         (param1 == LINEDEVSTATE_OUTOFSERVICE || param1 == LINEDEVSTATE_REINIT);
}

// True when applications see the line in service: the PBX has it in service and line control
// does not withhold it. Events are posted also by threads that do not hold the instance, so
// the flags are read under the model lock.
bool ShownInService(const LineDevice& line) {
  ModelLock reading;
  return line.lineControlFlag == 0 && line.devStatus != nullptr &&
         (line.devStatus->dwDevStatusFlags & LINEDEVSTATUSFLAGS_INSERVICE) != 0;
}

// Calls the line's callback with the handles given and writes the trace line.
void Deliver(LineDevice* line, HTAPICALL htCall, const void* callTrace, DWORD msg, DWORD_PTR param1,
             DWORD_PTR param2, DWORD_PTR param3) {
  if (line == nullptr) return;
  LINEEVENT eventProc = line->eventProc;
  if (eventProc == nullptr) return;
  if (!ShownInService(*line) && !PassesWhileOutOfService(msg, param1)) {
    return;
  }
  {
    // The telephony service's own code: a fault in it is not ours to jump over (its locks
    // would stay held).
    platform::GuardPause foreignCode;
    eventProc(line->htLine, htCall, msg, param1, param2, param3);
  }
  if (ProviderLogOn()) WriteProviderLog(LineEventTrace(line, callTrace, msg, param1, param2));
}

// One asynchronous completion on its way; a pool block freed by the job itself.
struct ReplyJob {
  DRV_REQUESTID requestId;
  LONG result;
  CallHead* call;
  CVN2448Driver* instance;
  InstanceHold hold;
};

void RunReplyJob(ReplyJob* job) {
  CVN2448Driver& instance = *job->instance;
  // A request that concerns no call frees the instance before TAPI hears the result.
  if (job->call == nullptr) job->hold.Release();
  // Lets the request worker return the request ID before the completion arrives.
  platform::SleepMs(1);
  if (instance.completion != nullptr) instance.completion(job->requestId, job->result);
  WriteProviderLog(LogFormat("LINE_REPLY, RequestID=x%x, Code=x%x", job->requestId,
                             static_cast<uint32_t>(job->result)));
  if (job->call != nullptr) {
    job->call->bCommandPending = 0;
    job->hold.Release();
  }
  PoolDelete(job);
  // The last touch of the instance: its shutdown waits for this count before it takes the
  // ProviderSemaphore away and frees the instance.
  instance.admission.activeRequestCount.fetch_sub(1);
  // The last touch of the process state: library unload waits for this count.
  Process().outstandingAsyncCount.fetch_sub(1);
}

}  // namespace

const char* DevSpecificName(DWORD code) {
  // The names are literals of the name table: their text ends with a zero.
  const std::string_view name = tapi::TapiConstantName(tapi::TapiFamily::DevSpecific, code);
  return name.empty() ? nullptr : name.data();
}

std::string_view TracedTapiName(tapi::TapiFamily family, std::span<const DWORD> named,
                                DWORD_PTR value) {
  for (const DWORD candidate : named) {
    if (candidate == value) return tapi::TapiConstantName(family, candidate);
  }
  return {};
}

std::string LineMessageText(DWORD msg) {
  return NameOrHex(tapi::TapiFamily::LineMessage, kTracedMessages, msg);
}

std::string LineParam1Text(DWORD msg, DWORD_PTR param1) {
  switch (msg) {
    case LINE_CALLINFO:
      return NameOrHex(tapi::TapiFamily::CallInfoState, kTracedCallInfoStates, param1);
    case LINE_CALLSTATE:
      return NameOrHex(tapi::TapiFamily::CallState, kTracedCallStates, param1);
    case LINE_DEVSPECIFIC:
      return CodeNameOrHex(tapi::TapiFamily::DevSpecific, param1);
    case LINE_GATHERDIGITS:
      return NameOrHex(tapi::TapiFamily::GatherTerm, kTracedGatherTerms, param1);
    case LINE_LINEDEVSTATE:
      return NameOrHex(tapi::TapiFamily::DevState, kTracedLineDevStates, param1);
    default:
      return {};
  }
}

std::string LineParam2Text(DWORD msg, DWORD_PTR param1, DWORD_PTR param2) {
  if (msg == LINE_ADDRESSSTATE) {
    return NameOrHex(tapi::TapiFamily::AddressState, kTracedAddressStates, param2);
  }
  if (msg == LINE_DEVSPECIFIC && param1 == QR_CONFERENCED) {
    return CodeNameOrHex(tapi::TapiFamily::ConferencedChange, param2);
  }
  return {};
}

std::string LineEventTrace(const void* line, const void* call, DWORD msg, DWORD_PTR param1,
                           DWORD_PTR param2) {
  return LogFormat("<<<Message>>> Line=x%" PRIxPTR ", Call=x%" PRIxPTR
                   ", Msg=%s, Param1=%s, Param2=%s",
                   reinterpret_cast<uintptr_t>(line), reinterpret_cast<uintptr_t>(call),
                   LineMessageText(msg).c_str(), LineParam1Text(msg, param1).c_str(),
                   LineParam2Text(msg, param1, param2).c_str());
}

void PostLineEvent(LineDevice* line, CallHead* call, DWORD msg, DWORD_PTR param1, DWORD_PTR param2,
                   DWORD_PTR param3) {
  Deliver(line, call != nullptr ? call->htCall : nullptr, call, msg, param1, param2, param3);
}

void PostLineEventByIndex(CVN2448Driver& owner, uint32_t lineIndex, HTAPICALL htCall, DWORD msg,
                          DWORD_PTR param1, DWORD_PTR param2, DWORD_PTR param3) {
  if (owner.parts.session == nullptr) return;
  Deliver(owner.parts.session->Line(lineIndex), htCall, nullptr, msg, param1, param2, param3);
}

LONG PostReply(CVN2448Driver& instance, InstanceHold&& hold, DRV_REQUESTID requestId, LONG result,
               CallHead* call) {
  auto* job = PoolNew<ReplyJob>(requestId, result, call, &instance);
  if (job == nullptr) return LINEERR_NOMEM;
  // Counted as outstanding until the job is over, so that unloading the library does not
  // free the pool and the instance under a running job.
  Process().outstandingAsyncCount.fetch_add(1);
  // The job holds the instance and reads it after the completion: the instance outlives it.
  instance.admission.activeRequestCount.fetch_add(1);
  job->hold = std::move(hold);
  if (!platform::StartDetachedThread([job] { RunReplyJob(job); })) {
    instance.admission.activeRequestCount.fetch_sub(1);
    Process().outstandingAsyncCount.fetch_sub(1);
    // The caller keeps the instance and reports the failure itself.
    hold = std::move(job->hold);
    PoolDelete(job);
    return LINEERR_NOMEM;
  }
  return 0;
}

}  // namespace qrvn::provider

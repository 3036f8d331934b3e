// The call settings that reach the call or the PBX: call data, call treatment and digit
// gathering. Call data and treatment run as requests on a worker thread; gathering is admitted
// in the caller's thread and answers at once, its end following as LINE_GATHERDIGITS.
#include <cinttypes>

#include "provider/calls/call_handle.h"
#include "provider/calls/call_record.h"
#include "provider/control/request.h"
#include "provider/core/memory_pool.h"
#include "provider/core/provider_log.h"
#include "provider/features/call_data.h"
#include "provider/features/call_treatment.h"
#include "provider/features/digit_gathering.h"
#include "tapi/tspi.h"

namespace qrvn::provider {
namespace {

RequestSpec CallDataSpec(DRV_REQUESTID requestId, HDRVCALL hdCall, const void* data,
                         uint32_t size) {
  RequestSpec spec;
  spec.name = "TSPI_lineSetCallData";
  spec.target = RequestTarget::Call(hdCall);
  spec.requestId = requestId;
  spec.precheck = [data, size]() -> LONG {
    return data == nullptr && size != 0 ? LINEERR_INVALPARAM : 0;
  };
  spec.command = [data, size](AdmittedRequest& request, DRV_REQUESTID id) {
    return SetCallDataStep(request, id, data, size);
  };
  return spec;
}

RequestSpec CallTreatmentSpec(DRV_REQUESTID requestId, HDRVCALL hdCall, DWORD treatment) {
  RequestSpec spec;
  spec.name = "TSPI_lineSetCallTreatment";
  spec.target = RequestTarget::Call(hdCall);
  spec.requestId = requestId;
  spec.command = [treatment](AdmittedRequest& request, DRV_REQUESTID id) {
    return CallTreatmentStep(request, id, treatment);
  };
  return spec;
}

// Gathering answers in the caller's thread: admitted like a request, answered directly.
RequestSpec GatherSpec(HDRVCALL hdCall, const GatherRequest& gather) {
  RequestSpec spec;
  spec.name = "TSPI_lineGatherDigits";
  spec.target = RequestTarget::Call(hdCall);
  spec.asynchronous = false;
  spec.precheck = [hdCall]() -> LONG {
    return CallOfHandle(hdCall) == nullptr ? LINEERR_INVALCALLHANDLE : 0;
  };
  spec.command = [gather](AdmittedRequest& request, DRV_REQUESTID) {
    return GatherStep(request, gather);
  };
  return spec;
}

// The result line of TSPI_lineGatherDigits.
void LogGatherResult(LONG result) {
  if (result == LINEERR_INVALCALLHANDLE) {
    WriteProviderLog("TSPI_lineGatherDigits = LINEERR_INVALCALLHANDLE");
  } else if (result == LINEERR_NOMEM) {
    WriteProviderLog("TSPI_lineGatherDigits = LINEERR_NOMEM");
  } else {
    WriteProviderLog(LogFormat("TSPI_lineGatherDigits = x%x", static_cast<uint32_t>(result)));
  }
}

}  // namespace
}  // namespace qrvn::provider

using namespace qrvn::provider;

extern "C" {

LONG TSPI_lineSetCallData(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, LPVOID lpCallData,
                          DWORD dwSize) {
  return RunRequest(CallDataSpec(dwRequestID, hdCall, lpCallData, dwSize));
}

LONG TSPI_lineSetCallTreatment(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, DWORD dwTreatment) {
  return RunRequest(CallTreatmentSpec(dwRequestID, hdCall, dwTreatment));
}

LONG TSPI_lineGatherDigits(HDRVCALL hdCall, DWORD dwEndToEndID, DWORD dwDigitModes,
                           LPWSTR lpsDigits, DWORD dwNumDigits, LPCWSTR /*lpszTerminationDigits*/,
                           DWORD dwFirstDigitTimeout, DWORD /*dwInterDigitTimeout*/) {
  WriteProviderLog(LogFormat("TSPI_lineGatherDigits( hdCall=x%" PRIxPTR " )",
                             reinterpret_cast<uintptr_t>(hdCall)));
  const GatherRequest gather{dwEndToEndID, dwDigitModes, lpsDigits, dwNumDigits,
                             dwFirstDigitTimeout};
  const LONG result = RunAdmitted(GatherSpec(hdCall, gather));
  LogGatherResult(result);
  return result;
}

}  // extern "C"

// TSPI_lineOpen, TSPI_lineClose and TSPI_lineCloseCall: binding a line to the telephony
// service's handle and callback, unbinding it with all its call records, and releasing one
// call record. They take the instance like every request and answer directly, without
// LINE_REPLY.
#include "provider/control/line_control.h"

#include <algorithm>
#include <memory>

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "provider/control/call_release.h"
#include "provider/control/request.h"
#include "provider/core/admission.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/line_lookup.h"
#include "provider/core/memory_pool.h"
#include "provider/core/process.h"
#include "provider/core/provider_log.h"
#include "provider/session/device_model.h"
#include "tapi/tspi.h"

namespace qrvn::provider {
namespace {

constexpr uint32_t kCloseWaitStepMs = 50;

LONG OpenStep(LineDevice& target, HTAPILINE htLine, LPHDRVLINE lphdLine, LINEEVENT eventProc) {
  // Open takes the instance like every request, but a line can be opened again while open, and
  // its slot need not be marked in use yet.
  const AdmissionChecks checks{
      [&target](CVN2448Driver*& instance) { return RunningInstanceOf(target, false, instance); },
      [&target]() -> LONG {
        RequestCount(target).fetch_add(1);
        return 0;
      }};
  auto hold = std::make_shared<InstanceHold>();
  if (LONG admitted = Admit(checks, AdmissionWait{}, *hold); admitted != 0) return admitted;
  LineDevice* line = &target;
  CVN2448Driver* instance = line->instance;
  hold->TakeSemaphore(platform::kInfinite);
  line->htLine = htLine;
  line->eventProc = eventProc;
  instance->lineFlags.Set(line->lineIndex, 1);
  *lphdLine = reinterpret_cast<HDRVLINE>(line);
  Process().outstandingAsyncCount.fetch_add(1);
  // The hold goes to a release thread that gives the instance back just after the open has
  // returned.
  auto running = std::make_shared<platform::ManualResetEvent>();
  bool started = platform::StartDetachedThread([running, line, hold] {
    running->Set();
    platform::SleepMs(1);
    RequestCount(*line).fetch_sub(1);
    Process().outstandingAsyncCount.fetch_sub(1);
    hold->Release();
  });
  if (!started) {
    Process().outstandingAsyncCount.fetch_sub(1);
    hold->Release();
    RequestCount(*line).fetch_sub(1);
    return LINEERR_NOMEM;
  }
  running->Wait();
  return 0;
}

LONG CloseStep(LineDevice& line) {
  if (!LineBlocksPresent(line)) return LINEERR_OPERATIONFAILED;
  // From here on no event of this line reaches the telephony service.
  line.instance->lineFlags.Set(line.lineIndex, 0);
  line.eventProc = nullptr;
  const CallReleaseOps ops = CallRelease();
  const uint32_t addresses = std::min<uint32_t>(line.devCaps->dwNumAddresses, 4);
  for (uint32_t i = 0; i < addresses; ++i) {
    AddressRecord* address = line.addressTable[i];
    if (address == nullptr || address->callList == nullptr) continue;
    for (CallRecord* call = ops.firstCall(*address); call != nullptr;) {
      if (IsBadBlock(call, sizeof(CallRecord)) != 0) break;
      CallRecord* next = ops.nextCall(call);
      ops.releaseAtClose(*address, call);
      call = next;
    }
  }
  // Requests still counted on the line finish before the line is given back closed.
  while (RequestCount(line).load() > 1) platform::SleepMs(kCloseWaitStepMs);
  return 0;
}

// Line close and call release run as synchronous requests: admitted like every request,
// answered directly without LINE_REPLY.
RequestSpec CloseSpec(HDRVLINE hdLine) {
  RequestSpec spec;
  spec.name = "TSPI_lineClose";
  spec.target = RequestTarget::Line(hdLine);
  spec.rules = {.slotInUse = true, .lineOpen = false};
  spec.asynchronous = false;
  spec.command = [](AdmittedRequest& request, DRV_REQUESTID) { return CloseStep(*request.line); };
  return spec;
}

RequestSpec CloseCallSpec(HDRVCALL hdCall) {
  RequestSpec spec;
  spec.name = "TSPI_lineCloseCall";
  spec.target = RequestTarget::Call(hdCall);
  spec.rules = {.slotInUse = true, .lineOpen = true};
  spec.asynchronous = false;
  spec.command = [](AdmittedRequest& request, DRV_REQUESTID) {
    LONG result = CallRelease().releaseCall(request.call);
    // The record is gone: its count of requests is not lowered.
    request.call = nullptr;
    return result;
  };
  return spec;
}

}  // namespace

void InstallControlParts() {
  PartFactories().closeLine = TSPI_lineClose;
}

}  // namespace qrvn::provider

using namespace qrvn::provider;

extern "C" {

LONG TSPI_lineOpen(DWORD dwDeviceID, HTAPILINE htLine, LPHDRVLINE lphdLine, DWORD dwTSPIVersion,
                   LINEEVENT lpfnEventProc) {
  WriteProviderLog(
      LogFormat("TSPI_lineOpen( dwDeviceID=x%x dwTSPIVersion=x%x )", dwDeviceID, dwTSPIVersion));
  if (lpfnEventProc == nullptr || lphdLine == nullptr) return LINEERR_INVALPOINTER;
  if (dwDeviceID == 0xFFFFFFFF) return LINEERR_BADDEVICEID;
  FoundLine found = LineOfDevice(dwDeviceID);
  if (found.line == nullptr) return LINEERR_BADDEVICEID;
  return OpenStep(*found.line, htLine, lphdLine, lpfnEventProc);
}

LONG TSPI_lineClose(HDRVLINE hdLine) {
  const RequestSpec spec = CloseSpec(hdLine);
  return OnWorkerThread([&spec] { return RunAdmitted(spec); });
}

LONG TSPI_lineCloseCall(HDRVCALL hdCall) {
  return RunRequest(CloseCallSpec(hdCall));
}

}  // extern "C"

// The gather step, the gathering timer and the ReportDTMF handler.
#include "provider/features/digit_gathering.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "provider/calls/call_handle.h"
#include "provider/calls/call_table.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/line_events.h"
#include "provider/core/memory_pool.h"

namespace qrvn::provider {
namespace {

// The PBX's digits are kept in a terminated text of this many bytes.
constexpr size_t kDigitRoom = 128;

// What the timer of one gathering works with. The call is used only while its handle still
// names it: a record released meanwhile, or one made later in its memory, is not ours.
struct GatherTimer {
  CVN2448Driver* instance;
  CallRecord* call;
  HDRVCALL handle;
  DWORD firstDigitTimeout;
  DWORD endToEndId;
};

// The instance's count of threads it must outlive, lowered when the timer ends: the timer's
// last touch of the instance.
class ActiveRequest {
 public:
  explicit ActiveRequest(AdmissionState& admission) : admission_(admission) {}
  ~ActiveRequest() { admission_.activeRequestCount.fetch_sub(1); }
  ActiveRequest(const ActiveRequest&) = delete;
  ActiveRequest& operator=(const ActiveRequest&) = delete;

 private:
  AdmissionState& admission_;
};

// True while the timer's call is the live record it started on.
bool SameCall(const GatherTimer& timer) {
  return CallOfHandle(timer.handle) == timer.call;
}

// Forgets what the application gave for the gathering; its end state stays.
void ClearGathering(CallRecord* call) {
  call->lpsGatherBuffer = nullptr;
  call->dwGatherBufferSize = 0;
  call->dwGatherEndToEndID = 0;
  call->dwGatherTickCount = 0;
}

// Waits in 10 ms steps until the gathering is no longer active, and ends it with the first-digit
// time-out once more than that time has passed. The end state, or 0 when the call went.
uint32_t WaitForEnd(const GatherTimer& timer) {
  platform::ManualResetEvent pause;  // private: every wait on it lasts one step
  uint32_t elapsed = 0;
  for (;;) {
    uint32_t state = 0;
    {
      // Under the lock that frees records: the record checked is still the one read.
      CallTableLock lock;
      if (!SameCall(timer)) return 0;
      state = timer.call->dwGatherState.load();
    }
    if (state != kGatherActive) return state;
    pause.Wait(kGatherStepMs);
    elapsed += kGatherStepMs;
    if (elapsed > timer.firstDigitTimeout) {
      // Records are freed only under this lock: the record checked is the one changed.
      CallTableLock lock;
      if (!SameCall(timer)) return 0;
      uint32_t expected = kGatherActive;
      timer.call->dwGatherState.compare_exchange_strong(expected, kGatherTimedOut);
    }
  }
}

// A call event asked the gathering to stop and waits for it with the instance taken: the end is
// reported at once, without admission.
void ReportStop(const GatherTimer& timer) {
  CallRecord* call = timer.call;
  call->lpsGatherBuffer = nullptr;
  call->dwGatherBufferSize = 0;
  PostCall(*timer.instance, call, LINE_GATHERDIGITS, LINEGATHERTERM_CANCEL, timer.endToEndId, 0);
  call->dwGatherState = kGatherStopped;
}

// Reports the end of a gathering admitted like a request; nothing when the call or its line is
// gone or the line was closed.
void ReportEnd(const GatherTimer& timer) {
  AdmittedRequest request;
  if (EnterRequest(RequestTarget::Call(timer.handle), {}, request) != 0) {
    return;
  }
  // Admitted, no record is freed; but the handle may name a record made after ours went.
  if (SameCall(timer)) {
    CallRecord* call = request.call;
    const DWORD_PTR endToEnd = call->dwGatherEndToEndID;
    switch (call->dwGatherState.load()) {
      case kGatherDigits:
        PostLineEvent(request.line, call, LINE_GATHERDIGITS, call->dwGatherTermination, endToEnd,
                      call->dwGatherTickCount);
        break;
      case kGatherCancelled:
        PostLineEvent(request.line, call, LINE_GATHERDIGITS, LINEGATHERTERM_CANCEL, endToEnd, 0);
        break;
      case kGatherTimedOut:
        PostLineEvent(request.line, call, LINE_GATHERDIGITS, LINEGATHERTERM_FIRSTTIMEOUT, endToEnd,
                      0);
        break;
      default:
        break;
    }
    ClearGathering(call);
  }
  LeaveRequest(request);
}

void RunGatherTimer(GatherTimer* context) {
  const GatherTimer timer = *context;
  PoolDelete(context);
  const ActiveRequest active(timer.instance->admission);
  const uint32_t state = WaitForEnd(timer);
  if (state == 0) return;
  if (state == kGatherStopAsked) {
    ReportStop(timer);
  } else {
    ReportEnd(timer);
  }
}

// Starts the timer of the call's gathering; false when no memory or thread could be had.
bool StartTimer(CVN2448Driver& owner, CallRecord* call, const GatherRequest& gather) {
  auto* timer = PoolNew<GatherTimer>(&owner, call, CallHandleOf(call), gather.firstDigitTimeout,
                                     gather.endToEndId);
  if (timer == nullptr) return false;
  // Counted for the timer's whole life, so that the instance waits for it before it goes.
  owner.admission.activeRequestCount.fetch_add(1);
  if (!platform::StartDetachedThread([timer] { RunGatherTimer(timer); })) {
    owner.admission.activeRequestCount.fetch_sub(1);
    PoolDelete(timer);
    return false;
  }
  return true;
}

// The first call of an address at dial tone; false when a call of the address is not whole.
bool DialToneCall(CVN2448Driver& owner, uint32_t key, CallRecord*& found) {
  found = nullptr;
  for (CallRecord* call : CallsAt(owner, key)) {
    if (!ValidCall(call)) return false;
    if (call->pCallStatus->dwCallState == LINECALLSTATE_DIALTONE) {
      found = call;
      return true;
    }
  }
  return true;
}

// Writes the digits into the application's buffer, never more than it has room for, and hands
// the end to the timer.
void DeliverDigits(CallRecord* call, std::string_view digits, uint32_t count) {
  const uint32_t room = call->dwGatherBufferSize;
  call->dwGatherTermination = count > room ? LINEGATHERTERM_BUFFERFULL : LINEGATHERTERM_TERMDIGIT;
  std::u16string wide;
  if (!platform::AnsiToUtf16(digits, wide)) wide.clear();
  const size_t units = std::min<size_t>(wide.size(), room);
  if (units < room) wide.resize(units + 1, u'\0');  // terminated when there is room for it
  std::memcpy(call->lpsGatherBuffer, wide.data(), std::min<size_t>(wide.size(), room) * 2);
  call->dwGatherTickCount = platform::TickCount();
  // The state goes last: it publishes the fields above. A first-digit time-out that came first
  // keeps its end.
  uint32_t expected = kGatherActive;
  call->dwGatherState.compare_exchange_strong(expected, kGatherDigits);
}

}  // namespace

LONG GatherStep(AdmittedRequest& request, const GatherRequest& gather) {
  // Pulse, DTMF or both.
  if (gather.digitModes < LINEDIGITMODE_PULSE ||
      gather.digitModes > (LINEDIGITMODE_PULSE | LINEDIGITMODE_DTMF)) {
    return LINEERR_INVALDIGITMODE;
  }
  CallRecord* call = request.call;
  if (InfoOf(call) == nullptr || request.line == nullptr || request.line->devCaps == nullptr) {
    return LINEERR_INVALCALLHANDLE;
  }
  const LINEDEVCAPS& caps = *request.line->devCaps;
  if (gather.firstDigitTimeout < caps.dwGatherDigitsMinTimeout ||
      gather.firstDigitTimeout > caps.dwGatherDigitsMaxTimeout) {
    return LINEERR_INVALPARAM;
  }
  if (gather.digits == nullptr) {
    // Only a running gathering can be cancelled; an ended one keeps its end.
    uint32_t expected = kGatherActive;
    call->dwGatherState.compare_exchange_strong(expected, kGatherCancelled);
    return 0;
  }
  // Any room of at least one digit is a gathering; ReportDTMF never writes past it.
  if (gather.numDigits == 0) return LINEERR_INVALPARAM;
  if (!ValidCall(call)) return LINEERR_INVALCALLHANDLE;
  if (call->pCallStatus->dwCallState != LINECALLSTATE_DIALTONE) return LINEERR_INVALCALLSTATE;
  if (call->dwGatherState.load() != 0) return 1;
  call->lpsGatherBuffer = reinterpret_cast<char*>(gather.digits);
  call->dwGatherBufferSize = gather.numDigits;
  call->dwGatherEndToEndID = gather.endToEndId;
  call->dwGatherTermination = 0;
  call->dwGatherTickCount = 0;
  call->dwGatherState = kGatherActive;
  if (!StartTimer(*request.instance, call, gather)) {
    // Without a timer nobody would ever end the gathering: the call may gather again.
    ClearGathering(call);
    call->dwGatherState = 0;
    return LINEERR_NOMEM;
  }
  return 0;
}

bool ReportDTMF(CVN2448Driver& owner, const EventView& event) {
  const std::span<const uint8_t> device = event.Value(0);
  const std::span<const uint8_t> keyed = event.Value(1);
  if (device.empty() || keyed.empty()) return false;
  // The value's first byte is not a digit; at most kDigitRoom - 1 digits are kept.
  const auto count = static_cast<uint32_t>(keyed.size() - 1);
  const std::string_view digits(reinterpret_cast<const char*>(keyed.data()) + 1,
                                std::min<size_t>(count, kDigitRoom - 1));
  for (const uint32_t key : KeysOf(owner, device)) {
    CallRecord* call = nullptr;
    if (!DialToneCall(owner, key, call)) return false;
    if (call == nullptr) continue;
    // A dial-tone call that is not gathering ends the event, whatever other devices it names.
    if (call->dwGatherState.load() != kGatherActive || call->lpsGatherBuffer == nullptr) {
      return true;
    }
    DeliverDigits(call, digits, count);
  }
  return true;
}

}  // namespace qrvn::provider

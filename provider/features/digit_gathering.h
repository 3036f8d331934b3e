// Digit gathering (TSPI_lineGatherDigits): an application asks for the digits an extension user
// keys at dial tone; the PBX delivers them in one ReportDTMF event, and a timer thread per
// gathering reports the end (digits, cancel, first-digit time-out or stop) as LINE_GATHERDIGITS.
//
// The call's dwGatherState is the only hand-over between the gather request, the ReportDTMF
// handler, the call events that stop a gathering and the timer: 0 none, 1 active, then one end
// state (2 digits, 3 cancelled, 4 first-digit time-out, 5 stop asked, 6 stopped), which stays so
// that the call gathers only once.
#pragma once

#include <cstdint>

#include "provider/control/request.h"
#include "provider/core/event_dispatch.h"
#include "tapi/tspi.h"

namespace qrvn::provider {

class CVN2448Driver;

// dwGatherState values of the ends a gathering reports itself.
inline constexpr uint32_t kGatherDigits = 2;
inline constexpr uint32_t kGatherCancelled = 3;
inline constexpr uint32_t kGatherTimedOut = 4;
// The timer's step.
inline constexpr uint32_t kGatherStepMs = 10;

// What the application asked for.
struct GatherRequest {
  DWORD endToEndId = 0;
  DWORD digitModes = 0;
  LPWSTR digits = nullptr;  // null cancels the call's gathering
  DWORD numDigits = 0;      // room in digits, in UTF-16 units
  DWORD firstDigitTimeout = 0;
};

// Starts (or with null digits cancels) the gathering of the admitted call (the
// ProviderSemaphore held): 0 when started or cancelled, 1 when the call has gathered or gathers
// already, or LINEERR_INVALDIGITMODE, LINEERR_INVALPARAM (time-out outside the line's range, no
// room for a digit), LINEERR_INVALCALLHANDLE, LINEERR_INVALCALLSTATE (not at dial tone),
// LINEERR_NOMEM (no timer).
LONG GatherStep(AdmittedRequest& request, const GatherRequest& gather);

// 187: the digits an extension user keyed; they end the gathering of the device's dial-tone call.
bool ReportDTMF(CVN2448Driver& owner, const EventView& event);

}  // namespace qrvn::provider

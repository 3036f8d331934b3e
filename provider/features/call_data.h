// Application data attached to a call (TSPI_lineSetCallData): stored in the call's
// LINECALLINFO, reported with LINE_CALLINFO, and completed at once without a PBX exchange.
#pragma once

#include <cstdint>

#include "provider/control/request.h"
#include "tapi/tspi.h"

namespace qrvn::provider {

// The most call data a call keeps.
inline constexpr uint32_t kMaxCallData = 128;

// Stores size bytes of data as the admitted call's data, posts LINE_CALLINFO
// (LINECALLINFOSTATE_CALLDATA) and completes the request with 0 from this thread, giving the
// instance back; returns requestId. LINEERR_INVALCALLHANDLE for a call whose LINECALLINFO is
// not whole, LINEERR_INVALPARAM for more than kMaxCallData bytes (nothing changes then).
LONG SetCallDataStep(AdmittedRequest& request, DRV_REQUESTID requestId, const void* data,
                     uint32_t size);

}  // namespace qrvn::provider

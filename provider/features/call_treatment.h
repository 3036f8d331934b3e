// Call treatments (TSPI_lineSetCallTreatment): the tones, messages and music the PBX plays to a
// party, and the CallTreatment command that asks for them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "provider/control/request.h"
#include "provider/core/pbx_identity.h"
#include "tapi/tspi.h"

namespace qrvn::provider {

// The PBX command that plays a treatment: tag 1 the device, tag 2 the treatment value.
inline constexpr uint8_t kCallTreatmentCommand = 186;

// The 3-byte value the PBX knows a treatment by (5, class, selector), or nothing for a treatment
// the model does not offer.
std::optional<std::array<uint8_t, 3>> TreatmentValue(DWORD treatment, PbxModel model);

// Asks the PBX to play the treatment on the admitted call (the ProviderSemaphore held): on a
// dial-tone call to the call's own device (confirmation tones only), on a held call to the
// party holding it. Stores the treatment in the call's LINECALLINFO and returns requestId when
// the PBX accepted it; LINEERR_INVALPARAM for a treatment the model does not offer,
// LINEERR_INVALCALLSTATE for a call in another state, LINEERR_INVALCALLHANDLE for a call, link
// or device that is not whole, LINEERR_OPERATIONFAILED when the PBX refused or did not answer.
LONG CallTreatmentStep(AdmittedRequest& request, DRV_REQUESTID requestId, DWORD treatment);

}  // namespace qrvn::provider

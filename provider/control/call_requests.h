// The basic call-control requests (TSPI_lineMakeCall, TSPI_lineDial, TSPI_lineAnswer,
// TSPI_lineDrop) and what the other call-control requests share with them.
#pragma once

#include <cstdint>

#include "provider/control/request.h"
#include "tapi/tspi.h"

namespace qrvn::provider {

// PBX command codes of the basic call-control requests.
inline constexpr uint32_t kMakeCallCommand = 17;  // make call and dial
inline constexpr uint32_t kAnswerCommand = 19;
inline constexpr uint32_t kDropCommand = 20;
inline constexpr uint32_t kRetrieveCommand = 22;  // answer by retrieve, held trunk call pickup

// The drop of a CONFERENCED or ONHOLDPENDCONF call, as the removal of its party from the
// conference: requestId or a LINEERR_ code. Runs admitted, as TSPI_lineDrop's command.
LONG DropConferenceCall(AdmittedRequest& request, DRV_REQUESTID requestId);

}  // namespace qrvn::provider

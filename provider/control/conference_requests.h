// The conference requests: TSPI_lineSetupConference (a conference call and a consultation call
// on the address of a connected call, sent for by a completion thread once the request
// returned), TSPI_lineAddToConference (the consulted party joins) and
// TSPI_lineRemoveFromConference (a party leaves), whose step also drops conference calls for
// TSPI_lineDrop. The requests only send commands; the PBX's conference events move the calls.
#pragma once

#include <cstdint>

#include "provider/control/request.h"
#include "tapi/tspi.h"

namespace qrvn::provider {

// PBX command code of a party's removal from a conference.
inline constexpr uint32_t kRemovePartyCommand = 27;

// The removal of the party of request.call from its conference (command 27, its devices by the
// call's state): requestId when the PBX accepted it, or a LINEERR_ code. With reply the
// LINE_REPLY is started here; without, the caller completes the request. Runs admitted.
LONG RemoveFromConferenceStep(AdmittedRequest& request, DRV_REQUESTID requestId, bool reply);

}  // namespace qrvn::provider

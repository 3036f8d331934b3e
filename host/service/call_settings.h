// The call settings of the telephony service: setCallData, setCallTreatment, gatherDigits and
// cancelGather.
//
// A gathering hands the provider a buffer that the provider fills when the PBX reports the
// keyed digits and then announces with LINE_GATHERDIGITS. The service owns that buffer until
// the gathering has ended (the event, the call gone idle, or its provider gone), applies the
// client's maximum and end digits to what was keyed, and then answers the gatherDigits request
// and adds the digits to the LINE_GATHERDIGITS notification.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tapi/tspi.h"

namespace qrvn::service {

class TelephonyService;

// What a gathering collected, once the client's limits are applied.
struct GatherOutcome {
  std::string digits;      // the digits before the end digit, at most the maximum
  std::string terminator;  // the end digit that ended it, or empty
  DWORD termination = 0;   // LINEGATHERTERM_
};

// Applies the client's maximum (1 and up) and end digits to the digits keyed (the one block the
// PBX reported) and to the provider's termination: an end digit among the first max digits
// ends with TERMDIGIT, max digits without one with BUFFERFULL; otherwise the provider's
// termination stands (its block was all the user keyed).
GatherOutcome ApplyGatherLimits(std::string_view keyed, uint32_t max, std::string_view endDigits,
                                DWORD providerTermination);

// Adds the call setting methods to the service's API, and the watcher that ends gatherings.
void AddCallSettingMethods(TelephonyService& service);

}  // namespace qrvn::service

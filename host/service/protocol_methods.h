// The methods that describe the API itself: `version` and `rpc.discover`.
#pragma once

namespace qrvn::service {

class TelephonyService;

// Adds version and rpc.discover to the service's API.
void AddProtocolMethods(TelephonyService& service);

}  // namespace qrvn::service

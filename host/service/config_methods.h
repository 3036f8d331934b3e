// The configuration method of the telephony service: providerDialogData hands a configuration
// block to a running provider's TSPI_providerGenericDialogData inside the service's process,
// the way TAPI carries a provider's configuration dialog data across (docs/api.md).
#pragma once

namespace qrvn::service {

class TelephonyService;

// Adds providerDialogData to the service's API.
void AddConfigMethods(TelephonyService& service);

}  // namespace qrvn::service

// The event handlers of the features that act on calls tracked by the call table (digit
// gathering now; hold, transfer and conference as they come).
#pragma once

namespace qrvn::provider {

// Installs the feature event handlers in the event table (after the call handlers, whose table
// they share).
void InstallFeatureEventHandlers();

}  // namespace qrvn::provider

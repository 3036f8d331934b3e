/*
 * Fills the shared event table with the feature handlers: ReportDTMF directly, and every other
 * feature group through its own install call.
 */
#include "provider/features/feature_events.h"

#include "provider/core/event_dispatch.h"
#include "provider/features/conference_events.h"
#include "provider/features/digit_gathering.h"
#include "provider/features/diversion_events.h"
#include "provider/features/feature_moves.h"
#include "provider/features/feature_status.h"
#include "provider/features/hold_events.h"
#include "provider/features/network_events.h"
#include "provider/features/transfer_events.h"

namespace qrvn::provider {

void InstallFeatureEventHandlers() {
  // digit_gathering.h offers no install function, so the ReportDTMF entry is set here by hand.
  SetEventHandler(kReportDTMF, &ReportDTMF);
  InstallHoldEventHandlers();
  InstallDiversionEventHandlers();
  InstallNetworkEventHandlers();
  InstallTransferEventHandlers();
  InstallFeatureStatusHandlers();
  InstallConferenceEventHandlers();
  InstallFeatureMoveHandlers();
}

}  // namespace qrvn::provider

// Library load and unload of the provider module, in place of process attach and detach.
// This is the provider's composition root: load installs every subsystem's parts and event
// handlers, then creates the process-wide state; unload waits for outstanding completions,
// ends what is still running and empties the memory pool.
#include "provider/calls/call_table.h"
#include "provider/control/line_control.h"
#include "provider/core/instance_parts.h"
#include "provider/core/process.h"
#include "provider/features/feature_events.h"
#include "provider/session/pbx_session.h"
#include "provider/session/state_events.h"

namespace {

__attribute__((constructor)) void OnModuleLoad() {
  qrvn::provider::InstallCoreParts();
  qrvn::provider::InstallSessionParts();
  qrvn::provider::InstallControlParts();
  qrvn::provider::InstallCallParts();
  qrvn::provider::InstallFeatureEventHandlers();
  qrvn::provider::InstallStateEventHandlers();
  qrvn::provider::ProcessAttach();
}

__attribute__((destructor)) void OnModuleUnload() {
  qrvn::provider::ProcessDetach();
}

}  // namespace

// The call-status refresh: after every change of a call's state, dwCallFeatures (what an
// application may ask for now) and dwCallStateMode (the detail of the state) of its
// LINECALLSTATUS follow from the state, the kind of its line and why it was cleared.
#pragma once

#include <cstdint>

#include "provider/calls/call_record.h"

namespace qrvn::provider {

class CVN2448Driver;

// dwCallFeatures of a call in state on a line of this DeviceKind.
uint32_t CallFeaturesFor(uint32_t deviceKind, uint32_t state);
// dwCallStateMode of a call in state on a line of this DeviceKind, cleared with clearCause.
uint32_t CallStateModeFor(uint32_t deviceKind, uint32_t state, uint32_t clearCause);
// Refreshes both fields of the call's LINECALLSTATUS; nothing with CTI version 0x12000, for a
// call without a valid status block, or in state 0.
void RefreshCallStatus(CVN2448Driver& owner, CallRecord* call);

}  // namespace qrvn::provider

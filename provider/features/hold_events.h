// Hold and retrieve as the PBX reports them: HeldInform puts the monitored call of each named
// device on hold, RetrievedInform takes a held call back (or connects an offered call whose
// caller was holding it), both keeping the device model's call counts right. TSPI_lineSwapHold
// (defined with them) only asks the PBX to swap an active call with a held one; these two
// events then move both calls.
#pragma once

#include "provider/core/event_dispatch.h"

namespace qrvn::provider {

class CVN2448Driver;

// 58: the devices of the first parameter put their call with the devices of the second on
// hold. False when a call record on the way fails its checks.
bool HeldInform(CVN2448Driver& owner, const EventView& event);
// 59: the devices of the first parameter took back their call with the devices of the second.
// Put back on the queue while another call of the device is still busy, for at most 15000 ms.
bool RetrievedInform(CVN2448Driver& owner, const EventView& event);

// Puts both handlers into the event table.
void InstallHoldEventHandlers();

}  // namespace qrvn::provider

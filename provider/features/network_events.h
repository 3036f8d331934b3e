// What the PBX reports about a call's parties without a request behind it: a party parked in
// a PBX queue while a multi-party feature is set up (Queued), an outgoing call through a CO line
// that reached the network (Reached), and the caller's or called party's number and name as
// the network delivers them (CallerID).
#pragma once

#include "provider/core/event_dispatch.h"

namespace qrvn::provider {

class CVN2448Driver;

// 66: the devices of the first parameter leave their call with the devices of the second,
// which wait in the PBX (their connected calls are marked as held consultations). False for a
// cut event or a call record that fails its checks.
bool Queued(CVN2448Driver& owner, const EventView& event);
// 65: the outgoing call of the first parameter's extension, through the CO line of the
// second, reached the network: both calls are connected and the CO line's call learns the
// dialled number of the third. False for a cut event, a bad record or no memory.
bool Reached(CVN2448Driver& owner, const EventView& event);
// 72: the network's calling and called numbers and names for the call of the first
// parameter's devices, passed on to the calls it is linked with. Deferred while a call made
// by a request still waits at dial tone; false for a cut event or a bad record.
bool CallerID(CVN2448Driver& owner, const EventView& event);

// Puts the three handlers into the event table.
void InstallNetworkEventHandlers();

}  // namespace qrvn::provider

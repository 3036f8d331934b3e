// Transfer as the PBX reports it: TransferredInform names the transferring extension, the party
// it held and the target. The transferring extension's held call and its consultation call go
// idle, the held party's call joins the target's call in the consultation call's link, and the
// parties learn who transferred them and where (redirection identifications, reasons, trunk).
#pragma once

#include "provider/core/event_dispatch.h"

namespace qrvn::provider {

class CVN2448Driver;

// 60: the devices of the first parameter transferred the party of the second parameter (held by
// them) to the target of the third. Put back on the queue while the complete-transfer request
// that caused it still waits for its reply (for at most 15000 ms). False when a call record on
// the way fails its checks.
bool TransferredInform(CVN2448Driver& owner, const EventView& event);

// Puts the handler into the event table.
void InstallTransferEventHandlers();

}  // namespace qrvn::provider

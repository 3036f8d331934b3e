// Diverted: the PBX moved a call that was offered at one device to another destination (a
// redirect, a pickup by another extension, forwarding on no answer). The call at the diverting
// device ends; at a monitored destination the call is offered there (or, when the destination
// is already in a call of its own waiting for it, that call takes it), and the parties'
// redirection identifications say where the call went and who sent it.
#pragma once

#include <cstdint>

#include "provider/core/event_dispatch.h"

namespace qrvn::provider {

class CVN2448Driver;
struct CallLink;
struct CallRecord;

// Gives a link that moves to a new pair of calls a fresh start: a (key keyA) calling, b (key
// keyB) the other side, everything else cleared (its connection list freed). The calls that
// carry it are left as they are.
void RejoinLink(CallLink* link, CallRecord* a, uint32_t keyA, CallRecord* b, uint32_t keyB);

// 63: the call offered at the devices of the first parameter, from the devices of the second,
// goes to the destination of the third. False when a call record on the way fails its checks,
// memory runs out, or the destination names a number the directory does not have.
bool Diverted(CVN2448Driver& owner, const EventView& event);

// Puts the handler into the event table.
void InstallDiversionEventHandlers();

}  // namespace qrvn::provider

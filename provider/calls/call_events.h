// The call-progress events of the PBX: an extension takes a line and dials (ServiceBeginInform,
// DialingInform, RingBackInform), a call is offered (AcceptInform, Recall, GroupArrived),
// rings (OfferringInform), is answered (ConnectInform) and ends (ClearInform,
// ServiceFailedInform, ServiceEndedInform). The handlers create the calls the telephony
// service is told about, move them through their states, join the two sides of each call and
// release the records of calls that cannot be reported any more.
#pragma once

#include <cstdint>

#include "provider/calls/call_record.h"
#include "provider/core/event_dispatch.h"

namespace qrvn::provider {

class CVN2448Driver;

// 49: a device started a service (dial tone).
bool ServiceBeginInform(CVN2448Driver& owner, const EventView& event);
// 50: a device dialled; the PBX routes the call.
bool DialingInform(CVN2448Driver& owner, const EventView& event);
// 51: the caller hears ringback.
bool RingBackInform(CVN2448Driver& owner, const EventView& event);
// 52: a call is offered at a device (or at the devices of a list).
bool AcceptInform(CVN2448Driver& owner, const EventView& event);
// 53: an offered call rings.
bool OfferringInform(CVN2448Driver& owner, const EventView& event);
// 54: a call was answered.
bool ConnectInform(CVN2448Driver& owner, const EventView& event);
// 55: a party of a connection hung up.
bool ClearInform(CVN2448Driver& owner, const EventView& event);
// 56: a call attempt failed.
bool ServiceFailedInform(CVN2448Driver& owner, const EventView& event);
// 57: a device went on-hook.
bool ServiceEndedInform(CVN2448Driver& owner, const EventView& event);
// 189: a call returns to a device.
bool Recall(CVN2448Driver& owner, const EventView& event);
// 75: a call reached a group.
bool GroupArrived(CVN2448Driver& owner, const EventView& event);

// ServiceBeginInform that hands back the dial-tone call it creates: when created is non-null
// and holds null, the first call made is stored there.
bool RunServiceBegin(CVN2448Driver& owner, const EventView& event, CallRecord** created);
// DialingInform; synthetic is set for a message the provider built, and then the calling call
// is handed back through calling.
bool RunDialing(CVN2448Driver& owner, const EventView& event, bool synthetic, CallRecord** calling);
// AcceptInform with the recall value of a Recall event (0 for a plain offer).
bool RunAccept(CVN2448Driver& owner, const EventView& event, uint32_t recall);

// The offer at key that a connection reports without an earlier offer: the event's first
// parameter is the answering device, its second the calling party; caller is the calling call
// and shared the link the offered call joins (null: a new link).
bool RunAcceptFor(CVN2448Driver& owner, const EventView& event, uint32_t key, CallRecord* caller,
                  CallLink* shared);

// The LINEDISCONNECTMODE_ a ServiceFailedInform cause code gives a call.
uint32_t ClearCauseOf(uint8_t cause);

// Puts every handler of this file into the event table.
void InstallCallEventHandlers();

}  // namespace qrvn::provider

// Conferences as the PBX reports them. ConferencedInform joins the connected and the held call
// of the conferencing extension into a conference (with a conference call that carries the
// ConferenceRecord), ConfPartyDroppedInform takes a party out again or ends the conference,
// FiveConferenced and FiveConfDropped build and reduce the PBX's five-party conference. Each
// party's own call is told who joined through the conference DevSpecific block.
#pragma once

#include <cstdint>

#include "provider/core/event_dispatch.h"

namespace qrvn::provider {

class CVN2448Driver;
struct CallRecord;

// The conference DevSpecific block at the start of a party call's DevSpecific part.
inline constexpr uint32_t kConferenceBlockWords = 22;
// LINE_CALLINFO (LINECALLINFOSTATE_DEVSPECIFIC) carries this as dwParam2 and the change as
// dwParam3.
inline constexpr uint32_t kQrConferenced = 28;
inline constexpr uint32_t kQrAddParty = 1;
inline constexpr uint32_t kQrRemoveParty = 2;

// Writes the block that describes the device of key into the call's DevSpecific part; false
// when the call or the key is bad.
bool WriteConferenceBlock(CVN2448Driver& owner, CallRecord* call, uint32_t key);

// 61: the extension of the first parameter conferenced its connected call with the party of
// the second and its held call with the party of the third. Deferred while the held call's
// request waits for its reply.
bool ConferencedInform(CVN2448Driver& owner, const EventView& event);
// 62: a party left the conference of the first parameter's extension, or the conference ended.
bool ConfPartyDroppedInform(CVN2448Driver& owner, const EventView& event);
// 190: the extension of tag 1 conferenced the parties of tags 2 to 5.
bool FiveConferenced(CVN2448Driver& owner, const EventView& event);
// 191: the parties of tags 3 to 6 left the five-party conference of tag 1's extension.
bool FiveConfDropped(CVN2448Driver& owner, const EventView& event);

// Puts the four handlers into the event table.
void InstallConferenceEventHandlers();

}  // namespace qrvn::provider

// The redirection identifications of calls that the PBX moved to another party (diverted,
// transferred or joined in a conference): who a call was redirected to (RedirectionID) and who
// redirected it (RedirectingID), written by the rules every such handler shares and reported
// with LINE_CALLINFO when they change.
#pragma once

#include <cstdint>
#include <string_view>

#include "provider/calls/call_record.h"

namespace qrvn::provider {

class CVN2448Driver;

// Which redirection identification of a call is written.
enum class RedirectParty {
  Redirection,  // the party the call was redirected to
  Redirecting,  // the party that redirected it
};

// Writes a number and a name into a redirection identification of call; a part is written only
// when the block has it and the new text differs, an empty number is never written. True when
// something changed; nothing is reported.
bool WriteRedirectParty(CallRecord* call, RedirectParty party, std::string_view number,
                        std::string_view name);
// Writes a number as the party's identification with an empty name, and posts LINE_CALLINFO
// for the changed part when post is set and the call's line is open. True when it changed.
bool SetRedirectNumber(CVN2448Driver& owner, CallRecord* call, RedirectParty party,
                       std::string_view number, bool post);
// x's RedirectionID becomes y's local party and y's RedirectingID x's local party; each change
// is reported with LINE_CALLINFO.
void CrossRedirectionIds(CVN2448Driver& owner, CallRecord* x, CallRecord* y);
// x's RedirectionID becomes the number and name of the extension of key d (nothing for a device
// that is no extension); reported when it changed.
void SetRedirectionFromDevice(CVN2448Driver& owner, CallRecord* x, uint32_t d);
// The same for x's RedirectingID.
void SetRedirectingFromDevice(CVN2448Driver& owner, CallRecord* x, uint32_t d);

}  // namespace qrvn::provider

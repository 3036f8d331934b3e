// Redirection identifications of calls.
#include "provider/calls/redirection_ids.h"

#include <cstring>
#include <string>

#include "provider/calls/call_identity.h"
#include "provider/calls/call_table.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/instance_parts.h"

namespace qrvn::provider {
namespace {

// Bundles everything that differs between the two parties: the two text parts, a pointer to the
// matching flags member of LINECALLINFO, and the LINECALLINFOSTATE_ bit posted when the party
// changes. This lets one write path serve both parties.
struct PartOf {
  IdPart number;
  IdPart name;
  DWORD LINECALLINFO::*flags;
  DWORD changed;  // the LINECALLINFOSTATE_ of a change
};

// Any party other than Redirection gets the Redirecting set, so with the two enum values each
// party maps to exactly one set.
PartOf Fields(RedirectParty party) {
  if (party == RedirectParty::Redirection) {
    return {IdPart::Redirection, IdPart::RedirectionName, &LINECALLINFO::dwRedirectionIDFlags,
            LINECALLINFOSTATE_REDIRECTIONID};
  }
  return {IdPart::Redirecting, IdPart::RedirectingName, &LINECALLINFO::dwRedirectingIDFlags,
          LINECALLINFOSTATE_REDIRECTINGID};
}

std::string_view Text(const char* text, size_t room) {
  // The length is capped at room, so a text that fills its buffer without a terminator is read as
  // room characters. A null pointer reads as empty.
  return text != nullptr ? std::string_view(text, strnlen(text, room)) : std::string_view{};
}

// Writes the extension of key d as x's party and reports a change.
void SetFromDevice(CVN2448Driver& owner, CallRecord* x, uint32_t d, RedirectParty party) {
  CallPlace place;
  // A key that resolves to no place, or to a line that is not an extension, leaves x untouched and
  // posts nothing.
  if (!PlaceOf(owner, d, place) || place.line->lineKind != kLineExtension) return;
  const std::string number(DialNumberOf(*place.address));
  const std::string name(ExtensionNameOf(*place.address));
  // The post goes out only when a part really changed, so repeating the same device raises no
  // event.
  if (WriteRedirectParty(x, party, number, name)) {
    PostCall(owner, x, LINE_CALLINFO, Fields(party).changed, 0, 0);
  }
}

}  // namespace

bool WriteRedirectParty(CallRecord* call, RedirectParty party, std::string_view number,
                        std::string_view name) {
  LINECALLINFO* info = InfoOf(call);
  // Without an info block there is nothing to compare against, so nothing is written and no change
  // is reported.
  if (info == nullptr) return false;
  const PartOf part = Fields(party);
  // This is a reference into the block through the member pointer, so the flag edits below land
  // directly in the call's LINECALLINFO.
  DWORD& flags = info->*part.flags;
  bool changed = false;
  // A null text pointer means the block has no such part. That part is skipped instead of written.
  const char* numberText = IdTextOf(info, part.number);
  // A number nobody knows is no identification: an empty one never replaces a known one.
  if (numberText != nullptr && !number.empty() && Text(numberText, kIdTextSize) != number) {
    SetIdText(info, part.number, number);
    // Other bits are kept. For example, flags of only UNKNOWN become only ADDRESS once a number is
    // written.
    flags = (flags & ~LINECALLPARTYID_UNKNOWN) | LINECALLPARTYID_ADDRESS;
    changed = true;
  }
  const char* nameText = IdTextOf(info, part.name);
  // Unlike the number, an empty name does replace a known one. It clears NAME and UNKNOWN but
  // leaves ADDRESS as it was.
  if (nameText != nullptr && Text(nameText, kIdTextSize) != name) {
    SetIdText(info, part.name, name);
    if (!name.empty()) {
      flags |= LINECALLPARTYID_NAME;
    } else {
      flags &= ~(LINECALLPARTYID_UNKNOWN | LINECALLPARTYID_NAME);
    }
    changed = true;
  }
  return changed;
}

bool SetRedirectNumber(CVN2448Driver& owner, CallRecord* call, RedirectParty party,
                       std::string_view number, bool post) {
  // Passing an empty name means an existing name is wiped whenever the block has a name part, even
  // if the number is unchanged.
  const bool changed = WriteRedirectParty(call, party, number, {});
  // With post false nothing is posted, even on a change; only the result tells the caller.
  if (changed && post) PostCall(owner, call, LINE_CALLINFO, Fields(party).changed, 0, 0);
  return changed;
}

void CrossRedirectionIds(CVN2448Driver& owner, CallRecord* x, CallRecord* y) {
  // Both calls need an info block. Otherwise neither is written, so the two identifications never
  // end up half crossed.
  if (InfoOf(x) == nullptr || InfoOf(y) == nullptr) return;
  // Copies first: one call's texts may change before the other's are read.
  const std::string xNumber(Text(x->szLocalNumber, sizeof x->szLocalNumber));
  const std::string xName(Text(x->szLocalName, sizeof x->szLocalName));
  const std::string yNumber(Text(y->szLocalNumber, sizeof y->szLocalNumber));
  const std::string yName(Text(y->szLocalName, sizeof y->szLocalName));
  // x is told of y's local party as the party it went to; y below is told of x's as the party that
  // sent it.
  if (WriteRedirectParty(x, RedirectParty::Redirection, yNumber, yName)) {
    PostCall(owner, x, LINE_CALLINFO, LINECALLINFOSTATE_REDIRECTIONID, 0, 0);
  }
  if (WriteRedirectParty(y, RedirectParty::Redirecting, xNumber, xName)) {
    PostCall(owner, y, LINE_CALLINFO, LINECALLINFOSTATE_REDIRECTINGID, 0, 0);
  }
}

void SetRedirectionFromDevice(CVN2448Driver& owner, CallRecord* x, uint32_t d) {
  SetFromDevice(owner, x, d, RedirectParty::Redirection);
}

void SetRedirectingFromDevice(CVN2448Driver& owner, CallRecord* x, uint32_t d) {
  SetFromDevice(owner, x, d, RedirectParty::Redirecting);
}

}  // namespace qrvn::provider

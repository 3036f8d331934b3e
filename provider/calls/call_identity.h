// The party identification of calls: the caller, called and connected numbers and names in a
// call's LINECALLINFO, as the device model names the parties ("CO0012" for a trunk, the
// extension's number and name, ...), and the outside number that follows an "=".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "provider/calls/call_record.h"

namespace qrvn::provider {

class CVN2448Driver;
struct AddressRecord;

// The identification texts of a LINECALLINFO.
enum class IdPart {
  Caller,
  CallerName,
  Called,
  CalledName,
  Connected,
  ConnectedName,
  Redirection,
  RedirectionName,
  Redirecting,
  RedirectingName,
};
// The text of a part (NUL-terminated, kIdTextSize bytes of room), or null when the block has
// no such part.
char* IdTextOf(LINECALLINFO* info, IdPart part);
// Writes text (cut to the part's room) into a part; false when the block has no such part.
bool SetIdText(LINECALLINFO* info, IdPart part, std::string_view text);
// The extension name kept in an extension address's status area, in the ANSI code page like
// every text of a call (empty when there is none).
std::string ExtensionNameOf(const AddressRecord& address);
// The address's 4-character directory number, without its padding.
std::string_view DialNumberOf(const AddressRecord& address);
// The number the PBX dials a line by (its first address's), for what people read ("101");
// "the line" when it has none.
std::string LineNumberText(const LineDevice& line);

// Which identification a refresh fills.
enum class PartySide : uint32_t {
  Called = 0,
  Caller = 1,
};
// Fills the caller or called identification of call from the device of line lineIndex
// (address addressIndex) when it is still empty, and reports the change when that side was
// reported before. force allows a later LINECALLINFOSTATE_TRUNK report; subKind names the
// paging destination of a paging line (1 to 5).
void RefreshPartyId(CVN2448Driver& owner, CallRecord* call, uint32_t lineIndex,
                    uint32_t addressIndex, PartySide side, bool force, uint32_t subKind);
// Adds an outside party's number to an identification text: behind the "=" of a trunk
// identification ("CO0012=0312345"), otherwise over the text's beginning. Control characters
// become blanks; the text stays within size bytes.
void AddOutsideNumber(char* text, uint32_t size, std::string_view number);
// The outside number behind the first "=" of a text, or empty.
std::string_view OutsideNumberOf(const char* text, uint32_t size);
// Shows each of two connected calls the other's number and name as connected identification,
// reporting what changed.
void ExchangeConnectedIds(CVN2448Driver& owner, CallRecord* x, CallRecord* y);
// Completes a call's called identification from its own line (an extension's number and name
// as local party) and from a feature number parameter; reports nothing.
void CompleteCalledId(CVN2448Driver& owner, CallRecord* call, uint32_t lineIndex,
                      std::span<const uint8_t> featureParam);
// Copies one identification text of from over the same text of to.
void CopyIdText(CallRecord* from, CallRecord* to, IdPart part);

}  // namespace qrvn::provider

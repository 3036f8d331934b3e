// Party identification of calls.
#include "provider/calls/call_identity.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "provider/calls/call_table.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/device_directory.h"
#include "provider/queries/initial_blocks.h"
#include "provider/queries/pbx_charmap.h"
#include "provider/session/device_model.h"

namespace qrvn::provider {
namespace {

// Pairs the size member and the offset member of one identification part, so that one routine can
// reach any part of a LINECALLINFO through pointers to members.
struct PartFields {
  DWORD LINECALLINFO::*size;
  DWORD LINECALLINFO::*offset;
};

// The size and offset members of each IdPart. The return after the switch is reached only by a
// value outside the enum, and it then gives the caller fields.
PartFields FieldsOf(IdPart part) {
  switch (part) {
    case IdPart::Caller:
      return {&LINECALLINFO::dwCallerIDSize, &LINECALLINFO::dwCallerIDOffset};
    case IdPart::CallerName:
      return {&LINECALLINFO::dwCallerIDNameSize, &LINECALLINFO::dwCallerIDNameOffset};
    case IdPart::Called:
      return {&LINECALLINFO::dwCalledIDSize, &LINECALLINFO::dwCalledIDOffset};
    case IdPart::CalledName:
      return {&LINECALLINFO::dwCalledIDNameSize, &LINECALLINFO::dwCalledIDNameOffset};
    case IdPart::Connected:
      return {&LINECALLINFO::dwConnectedIDSize, &LINECALLINFO::dwConnectedIDOffset};
    case IdPart::ConnectedName:
      return {&LINECALLINFO::dwConnectedIDNameSize, &LINECALLINFO::dwConnectedIDNameOffset};
    case IdPart::Redirection:
      return {&LINECALLINFO::dwRedirectionIDSize, &LINECALLINFO::dwRedirectionIDOffset};
    case IdPart::RedirectionName:
      return {&LINECALLINFO::dwRedirectionIDNameSize, &LINECALLINFO::dwRedirectionIDNameOffset};
    case IdPart::Redirecting:
      return {&LINECALLINFO::dwRedirectingIDSize, &LINECALLINFO::dwRedirectingIDOffset};
    case IdPart::RedirectingName:
      return {&LINECALLINFO::dwRedirectingIDNameSize, &LINECALLINFO::dwRedirectingIDNameOffset};
  }
  return {&LINECALLINFO::dwCallerIDSize, &LINECALLINFO::dwCallerIDOffset};
}

// The room of a part (its size field), 0 when the block has no such part.
uint32_t RoomOf(const LINECALLINFO* info, IdPart part) {
  const PartFields fields = FieldsOf(part);
  const uint32_t size = info->*fields.size;
  const uint32_t offset = info->*fields.offset;
  // The block is ours, but its size fields are never trusted beyond the block.
  if (size == 0 || offset < sizeof(LINECALLINFO) || offset > kCallInfoSize ||
      size > kCallInfoSize - offset) {
    // The bound check runs only after offset > kCallInfoSize has been ruled out, so kCallInfoSize
    // - offset cannot wrap. Example: offset 3200 with size 256 leaves 72 bytes, which is less than
    // 256, so the part counts as absent. An offset inside the fixed part is refused in the same
    // way.
    return 0;
  }
  return size;
}

// The length stops at the first NUL or at room, whichever comes first, so a text with no
// terminator is never read past its room.
std::string_view TextView(const char* text, uint32_t room) {
  return {text, strnlen(text, room)};
}

// How many extension lines the model has.
uint32_t ExtensionLines(CVN2448Driver& owner) {
  // Without a session there are no lines to count, so the result is 0.
  if (owner.parts.session == nullptr) return 0;
  uint32_t count = 0;
  for (uint32_t i = 0; i < owner.parts.session->LineCount(); ++i) {
    const LineDevice* line = owner.parts.session->Line(i);
    if (line != nullptr && line->lineKind == kLineExtension) ++count;
  }
  return count;
}

// The decimal value of up to four digits.
uint32_t DecimalOf(std::string_view digits) {
  // Reading stops at the first non-digit or after four characters. "0012" gives 12, "12A4" gives
  // 12, and an empty or non-numeric text gives 0.
  uint32_t value = 0;
  for (char c : digits.substr(0, 4)) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value;
}

// The local party is the caller on an outbound call and the called party on any other origin.
bool CopiesToLocal(const LINECALLINFO& info, PartySide side) {
  const bool outbound = info.dwOrigin == LINECALLORIGIN_OUTBOUND;
  return outbound ? side == PartySide::Caller : side == PartySide::Called;
}

// At most 255 characters are copied, and a terminator is always written.
void CopyLocal(char (&local)[256], std::string_view text) {
  const size_t n = std::min<size_t>(text.size(), sizeof local - 1);
  std::memcpy(local, text.data(), n);
  local[n] = '\0';
}

// Sets one call's connected identification; true when it changed. Sets trunkChanged when the
// number names another trunk.
bool SetConnected(LINECALLINFO& info, std::string_view number, std::string_view name,
                  bool& trunkChanged) {
  char* id = IdTextOf(&info, IdPart::Connected);
  char* idName = IdTextOf(&info, IdPart::ConnectedName);
  // Both texts are needed; a block without either part is left untouched and counts as unchanged.
  if (id == nullptr || idName == nullptr) return false;
  bool changed = false;
  if (TextView(id, kIdTextSize) != number) {
    SetIdText(&info, IdPart::Connected, number);
    // A written number makes the identification known, so UNKNOWN gives way to ADDRESS.
    info.dwConnectedIDFlags &= ~LINECALLPARTYID_UNKNOWN;
    info.dwConnectedIDFlags |= LINECALLPARTYID_ADDRESS;
    changed = true;
    // A trunk identification names its trunk in the digits after "CO". "CO0012=0312345" gives
    // DecimalOf("0012=...") = 12, because reading stops after four digits.
    if (number.size() >= 2 && number[0] == 'C') {
      const uint32_t trunk = DecimalOf(number.substr(2));
      if (trunk != info.dwTrunk) {
        info.dwTrunk = trunk;
        trunkChanged = true;
      }
    }
  }
  if (TextView(idName, kIdTextSize) != name) {
    SetIdText(&info, IdPart::ConnectedName, name);
    if (!name.empty()) {
      info.dwConnectedIDFlags |= LINECALLPARTYID_NAME;
    } else {
      info.dwConnectedIDFlags &= ~LINECALLPARTYID_NAME;
    }
    // Clearing the name can leave no flag at all, and then the identification reverts to UNKNOWN.
    if (info.dwConnectedIDFlags == 0) info.dwConnectedIDFlags = LINECALLPARTYID_UNKNOWN;
    changed = true;
  }
  return changed;
}

}  // namespace

// The pointer points into the block itself at the part's offset. RoomOf has already checked that
// the whole part lies inside kCallInfoSize.
char* IdTextOf(LINECALLINFO* info, IdPart part) {
  if (info == nullptr) return nullptr;
  const uint32_t room = RoomOf(info, part);
  if (room == 0) return nullptr;
  return reinterpret_cast<char*>(info) + (info->*FieldsOf(part).offset);
}

bool SetIdText(LINECALLINFO* info, IdPart part, std::string_view text) {
  char* target = IdTextOf(info, part);
  if (target == nullptr) return false;
  const uint32_t room = RoomOf(info, part);
  // One byte of room is kept for the terminator. The rest of the part is zeroed so that a longer
  // earlier text leaves no tail. Example: with room 256 and a text of 300 characters, 255 are
  // copied and bytes 255 and on are zero. memmove lets the text overlap the target.
  const size_t n = std::min<size_t>(text.size(), room - 1);
  std::memmove(target, text.data(), n);
  std::memset(target + n, 0, room - n);
  return true;
}

std::string ExtensionNameOf(const AddressRecord& address) {
  const LINEADDRESSSTATUS* status = address.addressStatus;
  // dwTotalSize must cover the area offset, the name's place, its maximum length and one
  // terminator byte, or the name is not read.
  if (status == nullptr ||
      status->dwTotalSize < kAddressStatusAreaOffset + kExtNameByte + kExtNameMaxChars + 1) {
    return {};
  }
  const char* stored =
      reinterpret_cast<const char*>(status) + kAddressStatusAreaOffset + kExtNameByte;
  // The model keeps the name as the PBX sent it, in the PBX's own character set.
  std::string name(stored, strnlen(stored, kExtNameMaxChars));
  PbxToAnsi(name.data(), name.size());
  return name;
}

std::string_view DialNumberOf(const AddressRecord& address) {
  // dialNumber may fill its array with no terminator, so the length is bounded by the array.
  return {address.dialNumber, strnlen(address.dialNumber, sizeof address.dialNumber)};
}

std::string LineNumberText(const LineDevice& line) {
  // Only the first address is consulted.
  const std::string_view number = line.addressTable != nullptr && line.addressTable[0] != nullptr
                                      ? DialNumberOf(*line.addressTable[0])
                                      : std::string_view();
  return number.empty() ? std::string("the line") : std::string(number);
}

void RefreshPartyId(CVN2448Driver& owner, CallRecord* call, uint32_t lineIndex,
                    uint32_t addressIndex, PartySide side, bool force, uint32_t subKind) {
  LINECALLINFO* info = InfoOf(call);
  if (info == nullptr) return;
  const bool caller = side == PartySide::Caller;
  const IdPart idPart = caller ? IdPart::Caller : IdPart::Called;
  const IdPart namePart = caller ? IdPart::CallerName : IdPart::CalledName;
  char* idText = IdTextOf(info, idPart);
  // An identification, once written, is not replaced here.
  if (idText == nullptr || idText[0] != '\0') return;
  // A TRUNK report is allowed when forced, or when this refresh gives a side its first
  // identification (see the UNKNOWN case below).
  bool trunkAllowed = force;
  LineDevice* line = LineAt(owner, lineIndex);
  // Only address indices 0 to 3 are read from the table.
  if (line == nullptr || line->addressTable == nullptr || addressIndex >= 4) return;
  const AddressRecord* address = line->addressTable[addressIndex];
  if (address == nullptr) return;
  const std::string dial(DialNumberOf(*address));
  std::string number;
  std::string name;
  bool trunkChange = false;
  switch (line->lineKind) {
    case kLineExtension:
      number = dial;
      name = ExtensionNameOf(*address);
      break;
    case kLineTrunk:
      number = "CO" + dial;
      // The key holds the line index in its upper 16 bits. The trunk number is set only when the
      // trunk line differs from the line the call is keyed to. Example: dial "0012" gives number
      // "CO0012" and dwTrunk 12.
      if (lineIndex != KeyOf(call) >> 16) {
        info->dwTrunk = DecimalOf(dial);
        trunkChange = true;
      }
      break;
    case kLineDoorPhone:
      number = "DR" + dial;
      break;
    case kLineDisa:
      // DISA numbers get their "DI" prefix only when the model has at least one extension line.
      number = ExtensionLines(owner) == 0 ? dial : "DI" + dial;
      break;
    case kLinePaging:
      // Kinds 1 to 3 use fixed numbers and 4 and 5 add the dial number. Any other kind leaves the
      // call as it is.
      switch (subKind) {
        case 1:
          number = "PA0000";
          break;
        case 2:
          number = "PE0000";
          break;
        case 3:
          number = "PG0000";
          break;
        case 4:
          number = "PE" + dial;
          break;
        case 5:
          number = "PG" + dial;
          break;
        default:
          return;
      }
      break;
    default:
      return;
  }
  DWORD& flags = caller ? info->dwCallerIDFlags : info->dwCalledIDFlags;
  bool changed = false;
  if (number != TextView(idText, kIdTextSize)) {
    // The first number written replaces UNKNOWN and also allows the trunk report.
    if (flags == LINECALLPARTYID_UNKNOWN) {
      flags = 0;
      trunkAllowed = true;
    }
    flags |= LINECALLPARTYID_ADDRESS;
    SetIdText(info, idPart, number);
    // The local number is filled once, and only from the side CopiesToLocal names.
    if (call->szLocalNumber[0] == '\0' && CopiesToLocal(*info, side)) {
      CopyLocal(call->szLocalNumber, number);
    }
    changed = true;
  }
  const char* nameText = IdTextOf(info, namePart);
  // An empty name never clears a stored one.
  if (!name.empty() && nameText != nullptr && name != TextView(nameText, kIdTextSize)) {
    flags &= ~LINECALLPARTYID_UNKNOWN;
    flags |= LINECALLPARTYID_NAME;
    SetIdText(info, namePart, name);
    if (call->szLocalName[0] == '\0' && CopiesToLocal(*info, side)) {
      CopyLocal(call->szLocalName, name);
    }
    changed = true;
  }
  const uint32_t reported = caller ? call->bCallerIdReported : call->bCalledIdReported;
  // A change is reported only for a side that was already reported once.
  if (changed && reported == 1) {
    PostCall(owner, call, LINE_CALLINFO,
             caller ? LINECALLINFOSTATE_CALLERID : LINECALLINFOSTATE_CALLEDID, 0, 0);
  }
  // A TRUNK report also needs an open line and a call that is no longer offering.
  if (trunkAllowed && trunkChange && LineOpen(owner, *line) &&
      StateOf(call) != LINECALLSTATE_OFFERING) {
    PostCall(owner, call, LINE_CALLINFO, LINECALLINFOSTATE_TRUNK, 0, 0);
  }
}

void AddOutsideNumber(char* text, uint32_t size, std::string_view number) {
  // Below two bytes there is no room for even one character and its terminator.
  if (text == nullptr || size < 2) return;
  std::string digits(number);
  for (char& c : digits) {
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  }
  // Forcing the last byte to NUL bounds the text before its length is measured.
  text[size - 1] = '\0';
  const size_t length = strnlen(text, size - 1);
  if (text[0] == 'C') {
    char* equals = static_cast<char*>(std::memchr(text, '=', length));
    if (equals == nullptr) {
      // A full trunk text has no room for "=", so nothing is added.
      if (length + 1 >= size) return;
      text[length] = '=';
      text[length + 1] = '\0';
      equals = text + length;
    }
    // Everything after the "=" is replaced. Example: "CO0012" with size 256 and number "0312345"
    // has no "=", so "=" goes at index 6, at is 7, and the result is "CO0012=0312345".
    const size_t at = static_cast<size_t>(equals - text) + 1;
    const size_t n = std::min(digits.size(), size - 1 - at);
    std::memcpy(text + at, digits.data(), n);
    text[at + n] = '\0';
    return;
  }
  const size_t n = std::min<size_t>(digits.size(), size - 1);
  std::memcpy(text, digits.data(), n);
  // The terminator is written only when the digits are at least as long as the old text, so a
  // longer old text keeps its tail. Example: "12345" with "99" gives "99345".
  if (n >= length) text[n] = '\0';
}

std::string_view OutsideNumberOf(const char* text, uint32_t size) {
  if (text == nullptr) return {};
  // "CO0012=0312345" gives "0312345". A text without "=" gives an empty view.
  const std::string_view whole(text, strnlen(text, size));
  const size_t equals = whole.find('=');
  return equals == std::string_view::npos ? std::string_view{} : whole.substr(equals + 1);
}

void ExchangeConnectedIds(CVN2448Driver& owner, CallRecord* x, CallRecord* y) {
  LINECALLINFO* xi = InfoOf(x);
  LINECALLINFO* yi = InfoOf(y);
  if (xi == nullptr || yi == nullptr || IdTextOf(xi, IdPart::Connected) == nullptr ||
      IdTextOf(yi, IdPart::Connected) == nullptr) {
    return;
  }
  // Copies first: x's texts change before y's are read.
  const std::string xNumber(TextView(x->szLocalNumber, sizeof x->szLocalNumber));
  const std::string xName(TextView(x->szLocalName, sizeof x->szLocalName));
  const std::string yNumber(TextView(y->szLocalNumber, sizeof y->szLocalNumber));
  const std::string yName(TextView(y->szLocalName, sizeof y->szLocalName));
  bool yTrunk = false;
  bool xTrunk = false;
  // Each call receives the other's local number and name, which were copied above.
  const bool yChanged = SetConnected(*yi, xNumber, xName, yTrunk);
  const bool xChanged = SetConnected(*xi, yNumber, yName, xTrunk);
  // Reports go out for x first and then for y, connected identification before trunk.
  if (xChanged) PostCall(owner, x, LINE_CALLINFO, LINECALLINFOSTATE_CONNECTEDID, 0, 0);
  if (xTrunk) PostCall(owner, x, LINE_CALLINFO, LINECALLINFOSTATE_TRUNK, 0, 0);
  if (yChanged) PostCall(owner, y, LINE_CALLINFO, LINECALLINFOSTATE_CONNECTEDID, 0, 0);
  if (yTrunk) PostCall(owner, y, LINE_CALLINFO, LINECALLINFOSTATE_TRUNK, 0, 0);
}

void CompleteCalledId(CVN2448Driver& owner, CallRecord* call, uint32_t lineIndex,
                      std::span<const uint8_t> featureParam) {
  LINECALLINFO* info = InfoOf(call);
  char* called = IdTextOf(info, IdPart::Called);
  // A null info reaches here as a null text, so both null cases end here.
  if (called == nullptr) return;
  LineDevice* line = LineAt(owner, lineIndex);
  // The local number and name are filled from an extension's first address even when the called
  // identification is already set; a filled value is never overwritten.
  if (line != nullptr && line->lineKind == kLineExtension && line->addressTable != nullptr &&
      line->addressTable[0] != nullptr) {
    const AddressRecord& address = *line->addressTable[0];
    if (call->szLocalNumber[0] == '\0') CopyLocal(call->szLocalNumber, DialNumberOf(address));
    if (call->szLocalName[0] == '\0') CopyLocal(call->szLocalName, ExtensionNameOf(address));
  }
  // A feature number is looked up only while the called identification is still empty.
  if (called[0] != '\0' || featureParam.empty()) return;
  const PbxDeviceDirectory* directory = DirectoryOf(owner);
  if (directory == nullptr) return;
  char digits[4] = {};
  directory->FindFeatureNumber(featureParam.data(), static_cast<uint32_t>(featureParam.size()),
                               digits);
  // digits has four bytes, so a four-digit result with no terminator is still bounded.
  const std::string_view found(digits, strnlen(digits, sizeof digits));
  if (found.empty()) return;
  info->dwCalledIDFlags &= ~LINECALLPARTYID_UNKNOWN;
  info->dwCalledIDFlags |= LINECALLPARTYID_ADDRESS;
  SetIdText(info, IdPart::Called, found);
}

void CopyIdText(CallRecord* from, CallRecord* to, IdPart part) {
  // Nothing is copied when from has no such part; SetIdText does nothing when to has none.
  const char* source = IdTextOf(InfoOf(from), part);
  if (source == nullptr) return;
  SetIdText(InfoOf(to), part, std::string_view(source, strnlen(source, kIdTextSize)));
}

}  // namespace qrvn::provider

// Names of TAPI constants: message names, error names and flag words decoded to
// "INSERVICE|OPEN", for the host's decoding and the provider's trace lines; and the names of
// the provider's device-specific codes ("QR_SETCOS"), shared by its trace and the host. One table
// per constant family, built from the constants of tapi/tapi.h so that a name can never drift from
// its value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tapi/qrvn_device_requests.h"
#include "tapi/tapi.h"

namespace qrvn::tapi {

// The constant families the host decodes. Flag families hold bits that combine; value
// families hold one value at a time.
enum class TapiFamily {
  LineMessage,
  LineError,
  AddrCapFlags,
  AddressMode,
  AddressSharing,
  AddressState,
  AddrFeature,
  AnswerMode,
  BearerMode,
  BusyMode,
  CallComplCond,
  CallComplMode,
  CallFeature,
  CallFeature2,
  CallInfoState,
  CallOrigin,
  CallPartyId,
  CallReason,
  CallState,
  CallTreatment,
  ConnectedMode,
  DevCapFlags,
  DevState,
  DevStatusFlags,
  DialToneMode,
  DigitMode,
  DisconnectMode,
  LineFeature,
  ForwardMode,
  GatherTerm,
  MediaMode,
  OfferingMode,
  ParkMode,
  RemoveFromConf,
  RoamMode,
  SpecialInfo,
  ToneMode,
  TransferMode,
  DevSpecific,        // the provider's LINE_DEVSPECIFIC codes, tapi/qrvn_device_requests.h
  ConferencedChange,  // the second parameter of QR_CONFERENCED
  StringFormat
};

// A TAPI constant and its full name.
struct TapiName {
  DWORD value;
  std::string_view name;
};

// The full name of one value ("LINECALLSTATE_CONNECTED", "LINE_CALLSTATE"); empty when the
// family has no constant of that value.
std::string_view TapiConstantName(TapiFamily family, DWORD value);
// The full name prefix of a family's constants ("LINEDEVSTATE_"); empty for messages and
// errors, whose names are shown whole.
std::string_view TapiFamilyPrefix(TapiFamily family);
// The value of a family's constant named in full or without the prefix, in any case
// ("LINEFORWARDMODE_BUSY", "busy"); nullopt for a name the family does not have.
std::optional<DWORD> TapiConstantValue(TapiFamily family, std::string_view name);
// True when the family's constants are bits of a flag word.
bool TapiIsFlagFamily(TapiFamily family);
// The name of one value without the family prefix ("CONNECTED"; "LINE_CALLSTATE",
// "LINEERR_BADDEVICEID"); an unknown value as hex ("0x000001F4").
std::string TapiValueName(TapiFamily family, DWORD value);
// The names of the bits set in a flag word, in bit order, without the family prefix; the bits
// without a name come last as one hex value. Empty for 0.
std::vector<std::string> TapiFlagList(TapiFamily family, DWORD value);
// A flag word as "IDLE|OFFERING|0x00010000"; "0" when no bit is set.
std::string TapiFlagNames(TapiFamily family, DWORD value);
// Decodes a value by its family's kind: flag words as TapiFlagNames, values as TapiValueName.
std::string TapiDecode(TapiFamily family, DWORD value);
// A 32-bit value as "0x%08X".
std::string TapiHex(DWORD value);

}  // namespace qrvn::tapi

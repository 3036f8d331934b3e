// The names of TAPI constants: values and flag words decoded for people, and the full names
// of single constants.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tapi/tapi_names.h"

namespace qrvn::tapi {
namespace {

// One table row: a family, a raw value and the exact string expected. The decode test and the
// full-name test both use it, and in the full-name test an empty string means the value has no
// name.
struct NameCase {
  TapiFamily family;
  DWORD value;
  const char* expected;
};

// The cases show two output shapes. For families of single values such as LineMessage, LineError
// and StringFormat, a known value gives its name and an unknown one gives 0x plus eight hex
// digits, e.g. 77 becomes "0x0000004D". For flag families, the set bits give short names without
// their prefix, joined by '|'. A zero word gives "0".
TEST(TapiNames, DecodesValuesAndFlagWords) {
  // Each expected string is compared exactly, so a case fails on a wrong name, a missing name, a
  // different order or a different hex format. For example, 0x00030001 must give the known IDLE
  // name first and then all leftover bits as one hex tail, "0x00030000", not one tail per bit.
  const NameCase cases[] = {
      {TapiFamily::LineMessage, LINE_CALLSTATE, "LINE_CALLSTATE"},
      {TapiFamily::LineMessage, LINE_NEWCALL, "LINE_NEWCALL"},
      {TapiFamily::LineMessage, LINE_CALLDEVSPECIFIC, "LINE_CALLDEVSPECIFIC"},
      {TapiFamily::LineMessage, 77, "0x0000004D"},
      {TapiFamily::LineError, static_cast<DWORD>(LINEERR_BADDEVICEID), "LINEERR_BADDEVICEID"},
      {TapiFamily::LineError, static_cast<DWORD>(LINEERR_STRUCTURETOOSMALL),
       "LINEERR_STRUCTURETOOSMALL"},
      {TapiFamily::CallState, LINECALLSTATE_IDLE, "IDLE"},
      {TapiFamily::CallState, 0x103, "IDLE|OFFERING|CONNECTED"},
      {TapiFamily::CallState, 0x5D7B,
       "IDLE|OFFERING|DIALTONE|DIALING|RINGBACK|BUSY|CONNECTED|ONHOLD|CONFERENCED|"
       "ONHOLDPENDCONF|DISCONNECTED"},
      {TapiFamily::CallState, 0, "0"},
      // Unknown bits are kept, together, in hex after the known names.
      {TapiFamily::CallState, 0x00030001, "IDLE|0x00030000"},
      {TapiFamily::DevState, 0x406C0, "INSERVICE|OUTOFSERVICE|OPEN|CLOSE|REINIT"},
      {TapiFamily::DevState, 0x14606C0,
       "INSERVICE|OUTOFSERVICE|OPEN|CLOSE|DEVSPECIFIC|REINIT|TRANSLATECHANGE|REMOVED"},
      {TapiFamily::AddressState, 0x142, "DEVSPECIFIC|FORWARD|CAPSCHANGE"},
      {TapiFamily::DevStatusFlags, 5, "CONNECTED|INSERVICE"},
      {TapiFamily::DevStatusFlags, 0x80000004, "INSERVICE|0x80000000"},
      {TapiFamily::DevCapFlags, LINEDEVCAPFLAGS_CLOSEDROP, "CLOSEDROP"},
      {TapiFamily::BearerMode, LINEBEARERMODE_VOICE, "VOICE"},
      {TapiFamily::MediaMode, 0xC, "INTERACTIVEVOICE|AUTOMATEDVOICE"},
      {TapiFamily::CallFeature, 0x800200D4, "ANSWER|COMPLETECALL|DIAL|DROP|REDIRECT|SETCALLDATA"},
      {TapiFamily::AddrFeature, 0xE7, "FORWARD|MAKECALL|PICKUP|SETUPCONF|UNCOMPLETECALL|UNPARK"},
      {TapiFamily::LineFeature, 0x4C, "FORWARD|MAKECALL|SETDEVSTATUS"},
      {TapiFamily::AddrCapFlags, 0x820, "DIALED|COMPLETIONID"},
      {TapiFamily::AddrCapFlags, 0x605BE2,
       "PICKUPGROUPID|DIALED|ORIGOFFHOOK|DESTOFFHOOK|FWDCONSULT|SETUPCONFNULL|COMPLETIONID|"
       "TRANSFERHELD|CONFERENCEHELD|CONFDROP|PICKUPCALLWAIT"},
      {TapiFamily::DisconnectMode, 0xC06A0,
       "BUSY|BADADDRESS|CONGESTION|INCOMPATIBLE|DONOTDISTURB|CANCELLED"},
      {TapiFamily::CallInfoState, 0xFFF80,
       "RELATEDCALLID|ORIGIN|REASON|COMPLETIONID|NUMOWNERINCR|NUMOWNERDECR|NUMMONITORS|TRUNK|"
       "CALLERID|CALLEDID|CONNECTEDID|REDIRECTIONID|REDIRECTINGID"},
      {TapiFamily::ForwardMode, 0x1111, "UNCOND|BUSY|NOANSW|BUSYNA"},
      {TapiFamily::RemoveFromConf, 3, "ANY"},
      {TapiFamily::StringFormat, STRINGFORMAT_UNICODE, "UNICODE"},
      {TapiFamily::StringFormat, 9, "0x00000009"},
  };
  // The failure message prints the family as a number and the value through TapiHex, because
  // inside the loop nothing else tells which row failed.
  for (const NameCase& c : cases) {
    EXPECT_EQ(TapiDecode(c.family, c.value), c.expected)
        << "family " << static_cast<int>(c.family) << " value " << TapiHex(c.value);
  }
  // DevState's short names such as "INSERVICE" are shown without the prefix this call returns.
  EXPECT_EQ(TapiFamilyPrefix(TapiFamily::DevState), "LINEDEVSTATE_");
  // A zero word gives an empty list, not a "0" entry, unlike the "0" that TapiDecode returns for a
  // zero CallState word.
  EXPECT_EQ(TapiFlagList(TapiFamily::DevStatusFlags, 0), std::vector<std::string>{});
}

// The full names the provider's trace lines print, and no name for a value without one.
TEST(TapiNames, GivesFullConstantNames) {
  // TapiConstantName only returns a full, prefixed name when the value is exactly one constant of
  // the family. Unknown values and multi-bit words such as 0x103 give an empty string, never the
  // hex text that TapiDecode falls back to.
  const NameCase cases[] = {
      {TapiFamily::LineMessage, LINE_NEWCALL, "LINE_NEWCALL"},
      {TapiFamily::LineMessage, 77, ""},
      {TapiFamily::LineError, static_cast<DWORD>(LINEERR_NOMEM), "LINEERR_NOMEM"},
      {TapiFamily::LineError, 0, ""},
      {TapiFamily::CallState, LINECALLSTATE_ONHOLDPENDTRANSFER, "LINECALLSTATE_ONHOLDPENDTRANSFER"},
      {TapiFamily::CallState, 0x103, ""},  // a flag word is not one constant
      {TapiFamily::CallInfoState, LINECALLINFOSTATE_CALLDATA, "LINECALLINFOSTATE_CALLDATA"},
      {TapiFamily::DevState, LINEDEVSTATE_COMPLCANCEL, "LINEDEVSTATE_COMPLCANCEL"},
      {TapiFamily::AddressState, LINEADDRESSSTATE_CAPSCHANGE, "LINEADDRESSSTATE_CAPSCHANGE"},
      {TapiFamily::GatherTerm, LINEGATHERTERM_CANCEL, "LINEGATHERTERM_CANCEL"},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(TapiConstantName(c.family, c.value), c.expected)
        << "family " << static_cast<int>(c.family) << " value " << TapiHex(c.value);
  }
}

// Names that people and clients type, full or short and in any case, back to their values.
TEST(TapiNames, FindsValuesByName) {
  // The expected value is nullopt when the lookup must find nothing.
  struct ValueCase {
    TapiFamily family;
    const char* name;
    std::optional<DWORD> expected;
  };
  // A name may be written in full or as the part after the family prefix, in any case:
  // "busyInternal" and "uncond" both match. The bare prefix, an empty string and a word that ends
  // no constant's name ("always") must all give nullopt.
  const ValueCase cases[] = {
      {TapiFamily::ForwardMode, "LINEFORWARDMODE_BUSYNA", LINEFORWARDMODE_BUSYNA},
      {TapiFamily::ForwardMode, "busyInternal", LINEFORWARDMODE_BUSYINTERNAL},
      {TapiFamily::ForwardMode, "uncond", LINEFORWARDMODE_UNCOND},
      {TapiFamily::ForwardMode, "LINEFORWARDMODE_", std::nullopt},
      {TapiFamily::ForwardMode, "", std::nullopt},
      {TapiFamily::ForwardMode, "always", std::nullopt},
      {TapiFamily::CallState, "busy", LINECALLSTATE_BUSY},
      {TapiFamily::LineError, "LINEERR_NOMEM", static_cast<DWORD>(LINEERR_NOMEM)},
  };
  // Comparing optionals checks both that something was found and which value it was, so a wrong
  // match and a missing match both fail here.
  for (const ValueCase& c : cases) {
    EXPECT_EQ(TapiConstantValue(c.family, c.name), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qrvn::tapi

// The event decoder, the reading of provider answers and the kind of a line by its name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/lib/event_decoder.h"
#include "host/lib/line_queries.h"
#include "host/lib/tapi_answer.h"
#include "tapi/qrvn_device_requests.h"

namespace qrvn::host {
namespace {

// One message with its three parameters and the exact text EventLine must make of its decoding;
// the loops supply the device ID and the line's name.
struct EventCase {
  DWORD message;
  DWORD_PTR p1, p2, p3;
  const char* expected;
};

// Each parameter is read by the message it belongs to: for LINE_CALLSTATE param1 is the state,
// param2 the mode and param3 the media, while for LINE_ADDRESSSTATE the address comes in param1
// and the states in param2. A zero mode or media is left out of the text, as the IDLE and
// DISCONNECTED cases show, and bit sets such as LINE_CALLINFO's are joined with "|".
TEST(EventDecoder, NamesEachMessagesParameters) {
  const EventCase cases[] = {
      {LINE_CALLSTATE, LINECALLSTATE_OFFERING, LINEOFFERINGMODE_ACTIVE,
       LINEMEDIAMODE_INTERACTIVEVOICE,
       "LINE_CALLSTATE line=4 name=EXT0101 state=OFFERING mode=ACTIVE media=INTERACTIVEVOICE"},
      // The mode's family follows the state it qualifies.
      {LINE_CALLSTATE, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_BUSY, 0,
       "LINE_CALLSTATE line=4 name=EXT0101 state=DISCONNECTED mode=BUSY"},
      {LINE_CALLSTATE, LINECALLSTATE_BUSY, LINEBUSYMODE_TRUNK, 0,
       "LINE_CALLSTATE line=4 name=EXT0101 state=BUSY mode=TRUNK"},
      {LINE_CALLSTATE, LINECALLSTATE_IDLE, 0, 0, "LINE_CALLSTATE line=4 name=EXT0101 state=IDLE"},
      {LINE_LINEDEVSTATE, LINEDEVSTATE_INSERVICE, 0, 0,
       "LINE_LINEDEVSTATE line=4 name=EXT0101 states=INSERVICE"},
      {LINE_LINEDEVSTATE, LINEDEVSTATE_RINGING, 1, 3,
       "LINE_LINEDEVSTATE line=4 name=EXT0101 states=RINGING ringMode=1 ringCount=3"},
      {LINE_LINEDEVSTATE, LINEDEVSTATE_REINIT, 0, 0,
       "LINE_LINEDEVSTATE line=4 name=EXT0101 states=REINIT note=\"provider asks for "
       "re-initialisation\""},
      {LINE_ADDRESSSTATE, 0, LINEADDRESSSTATE_FORWARD, 0,
       "LINE_ADDRESSSTATE line=4 name=EXT0101 address=0 states=FORWARD"},
      {LINE_CALLINFO, LINECALLINFOSTATE_CALLERID | LINECALLINFOSTATE_CALLDATA, 0, 0,
       "LINE_CALLINFO line=4 name=EXT0101 changed=CALLERID|CALLDATA"},
      {LINE_MONITORDIGITS, '7', LINEDIGITMODE_DTMF, 0,
       "LINE_MONITORDIGITS line=4 name=EXT0101 digit=7 mode=DTMF"},
      {LINE_REPLY, 12, static_cast<DWORD>(LINEERR_INVALCALLSTATE), 0,
       "LINE_REPLY line=4 name=EXT0101 request=12 result=LINEERR_INVALCALLSTATE"},
      {LINE_REPLY, 13, 0, 0, "LINE_REPLY line=4 name=EXT0101 request=13 result=OK"},
      {LINE_DEVSPECIFIC, tapi::QR_SETCOS, 3, 0,
       "LINE_DEVSPECIFIC line=4 name=EXT0101 code=QR_SETCOS class=3"},
      {LINE_CLOSE, 0, 0, 0, "LINE_CLOSE line=4 name=EXT0101"},
  };
  // Every case decodes on device 4 named EXT0101, so each expected text starts "line=4
  // name=EXT0101".
  for (const EventCase& c : cases) {
    HostEvent event;
    event.deviceId = 4;
    event.message = c.message;
    event.param1 = c.p1;
    event.param2 = c.p2;
    event.param3 = c.p3;
    EXPECT_EQ(EventLine(DecodeEvent(event, "EXT0101")), c.expected);
  }

  // With no device ID and an empty name, the text has no line= or name= fields, and the three
  // parameters are printed raw in hex.
  HostEvent create;  // no line: LINE_CREATE comes through the provider's create callback
  create.message = LINE_CREATE;
  EXPECT_EQ(EventLine(DecodeEvent(create, "")), "LINE_CREATE param1=0x0 param2=0x0 param3=0x0");

  // The host's call handle travels in event.call and is printed as call=, while the provider's
  // handle is param1 and is printed as hdCall=. A name holding quotes is quoted, with each inner
  // quote escaped by a backslash.
  HostEvent newCall;
  newCall.deviceId = 1;
  newCall.message = LINE_NEWCALL;
  newCall.call = reinterpret_cast<HTAPICALL>(uintptr_t{0xABC0});
  newCall.param1 = 0xCA11;
  EXPECT_EQ(EventLine(DecodeEvent(newCall, "My \"line\"")),
            "LINE_NEWCALL line=1 name=\"My \\\"line\\\"\" call=0xABC0 hdCall=0xCA11");
}

// The call events as a provider posts them through a call's life: each state with the mode
// its family gives, and the changed fields of the call information.
TEST(EventDecoder, NamesCallStatesModesAndChangedFields) {
  // These follow one call's life from DIALTONE to ONHOLD, and then the cases where the mode word
  // does not fit its state.
  const EventCase cases[] = {
      {LINE_CALLSTATE, LINECALLSTATE_DIALTONE, LINEDIALTONEMODE_NORMAL,
       LINEMEDIAMODE_INTERACTIVEVOICE,
       "LINE_CALLSTATE line=4 name=EXT0101 state=DIALTONE mode=NORMAL media=INTERACTIVEVOICE"},
      {LINE_CALLSTATE, LINECALLSTATE_DIALING, 0, LINEMEDIAMODE_INTERACTIVEVOICE,
       "LINE_CALLSTATE line=4 name=EXT0101 state=DIALING media=INTERACTIVEVOICE"},
      {LINE_CALLSTATE, LINECALLSTATE_PROCEEDING, 0, 0,
       "LINE_CALLSTATE line=4 name=EXT0101 state=PROCEEDING"},
      {LINE_CALLSTATE, LINECALLSTATE_RINGBACK, 0, 0,
       "LINE_CALLSTATE line=4 name=EXT0101 state=RINGBACK"},
      {LINE_CALLSTATE, LINECALLSTATE_CONNECTED, LINECONNECTEDMODE_ACTIVE, 0,
       "LINE_CALLSTATE line=4 name=EXT0101 state=CONNECTED mode=ACTIVE"},
      {LINE_CALLSTATE, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_NORMAL, 0,
       "LINE_CALLSTATE line=4 name=EXT0101 state=DISCONNECTED mode=NORMAL"},
      {LINE_CALLSTATE, LINECALLSTATE_SPECIALINFO, LINESPECIALINFO_NOCIRCUIT, 0,
       "LINE_CALLSTATE line=4 name=EXT0101 state=SPECIALINFO mode=NOCIRCUIT"},
      {LINE_CALLSTATE, LINECALLSTATE_ONHOLD, 0, 0,
       "LINE_CALLSTATE line=4 name=EXT0101 state=ONHOLD"},
      // A state that takes no mode: a mode word sent anyway is shown as it came.
      {LINE_CALLSTATE, LINECALLSTATE_RINGBACK, 0x40, 0,
       "LINE_CALLSTATE line=4 name=EXT0101 state=RINGBACK mode=0x00000040"},
      // A mode without a name keeps its bits.
      {LINE_CALLSTATE, LINECALLSTATE_DIALTONE, 0x80000000, 0,
       "LINE_CALLSTATE line=4 name=EXT0101 state=DIALTONE mode=0x80000000"},
      {LINE_CALLINFO, LINECALLINFOSTATE_ORIGIN, 0, 0,
       "LINE_CALLINFO line=4 name=EXT0101 changed=ORIGIN"},
      {LINE_CALLINFO, LINECALLINFOSTATE_REASON, 0, 0,
       "LINE_CALLINFO line=4 name=EXT0101 changed=REASON"},
      {LINE_CALLINFO, LINECALLINFOSTATE_RELATEDCALLID | LINECALLINFOSTATE_CONNECTEDID, 0, 0,
       "LINE_CALLINFO line=4 name=EXT0101 changed=RELATEDCALLID|CONNECTEDID"},
      {LINE_NEWCALL, 0xCA11, 0, 0, "LINE_NEWCALL line=4 name=EXT0101 hdCall=0xCA11"},
  };
  // The same fixed device 4 and name EXT0101 as in the first table.
  for (const EventCase& c : cases) {
    HostEvent event;
    event.deviceId = 4;
    event.message = c.message;
    event.param1 = c.p1;
    event.param2 = c.p2;
    event.param3 = c.p3;
    EXPECT_EQ(EventLine(DecodeEvent(event, "EXT0101")), c.expected);
  }
}

// 13 December, 09:41:07 as the PBX packs it: date word (seconds, month, day) above the time
// word (hour, minute).
constexpr DWORD kPacked = ((7u << 9 | 12u << 5 | 13u) << 16) | (9u << 11 | 41u << 5);

// Each device-specific code by name, with its parameters named and decoded; the lines its
// parameters point at named too.
TEST(EventDecoder, NamesDeviceSpecificCodesAndTheirParameters) {
  // param1 always carries the code, and p2 and p3 are the code's own parameters.
  struct CodeCase {
    DWORD code;
    DWORD p2, p3;
    std::string expected;  // after "LINE_DEVSPECIFIC line=0 name=SYSTEM "
  };
  // An accounting event carries no year: the record's start is the latest 13 December 09:41:07.
  const std::string timestamp =
      " timestamp=" + std::to_string(RecentYear(kPacked, platform::LocalNow())) + "-12-13T09:41:07";
  // Packed words decode by the layout of kPacked. QR_SETREMINDER's 7<<11 | 30<<5 is hour 7 and
  // minute 30, so "07:30". QR_CLOCK takes its year from p3, and QR_EXECREMINDER's p3 of 0x1000 |
  // 2026 still prints 2026, so the bits above the year are not part of it.
  const CodeCase cases[] = {
      {tapi::QR_SMDR, 0, 0, "code=QR_SMDR"},
      {tapi::QR_NORMAL, 0, 0, "code=QR_NORMAL"},
      {tapi::QR_MESSAGELOST, 0, 0, "code=QR_MESSAGELOST"},
      {tapi::QR_OGMPLAYEND, 3, 0, "code=QR_OGMPLAYEND ogm=3"},
      {tapi::QR_SETREMINDER, 7u << 11 | 30u << 5, 0, "code=QR_SETREMINDER time=07:30"},
      {tapi::QR_CLOCK, kPacked, 2026, "code=QR_CLOCK dateTime=2026-12-13T09:41:07"},
      {tapi::QR_EXECREMINDER, kPacked, 0x1000 | 2026,
       "code=QR_EXECREMINDER dateTime=2026-12-13T09:41:07"},
      {tapi::QR_SETNAME, 0, 0, "code=QR_SETNAME"},
      {tapi::QR_SETMW, 2, 0, "code=QR_SETMW originator=2 originatorName=CO0001"},
      {tapi::QR_SETMW, 9, 0, "code=QR_SETMW originator=9"},
      {tapi::QR_CLEARMW, 1, 0, "code=QR_CLEARMW originator=1 originatorName=EXT0101"},
      {tapi::QR_CLEARMW, 0xFFFFFFFF, 0, "code=QR_CLEARMW originator=all"},
      {tapi::QR_UCDLOGIN, 2, 610, "code=QR_UCDLOGIN kind=2 group=610"},
      {tapi::QR_UCDLOGOUT, 1, 7, "code=QR_UCDLOGOUT kind=1 group=7"},
      {tapi::QR_GROUPKINDCHG, 4, 3, "code=QR_GROUPKINDCHG kind=4 group=3"},
      {tapi::QR_GROUPMEMBERCHG, 3, 12, "code=QR_GROUPMEMBERCHG kind=3 group=12"},
      {tapi::QR_AINFOCREATE, 500, kPacked,
       "code=QR_AINFOCREATE sequence=500 dateTime=12-13T09:41:07" + timestamp},
      {tapi::QR_AINFODELETE, 0, kPacked,
       "code=QR_AINFODELETE sequence=0 dateTime=12-13T09:41:07" + timestamp},
      // A word that names no real moment (an empty slot's) has no timestamp.
      {tapi::QR_AINFODELETE, 3, 0, "code=QR_AINFODELETE sequence=3 dateTime=00-00T00:00:00"},
      {tapi::QR_DDICLIPDND, 0, 0, "code=QR_DDICLIPDND"},
      // The group number arrives with its bytes swapped: group 1 as 256.
      {tapi::QR_OVFIRNA, 1, 256, "code=QR_OVFIRNA kind=1 group=1"},
      {tapi::QR_CONFERENCED, tapi::QR_ADDPARTY, 0, "code=QR_CONFERENCED change=QR_ADDPARTY"},
      {tapi::QR_CONFERENCED, tapi::QR_REMOVEPARTY, 0, "code=QR_CONFERENCED change=QR_REMOVEPARTY"},
      {tapi::QR_CONFERENCED, 7, 0, "code=QR_CONFERENCED change=0x00000007"},
      // Codes without a name keep their parameters as they came.
      {9, 0x34, 0x56, "code=0x00000009 param2=0x34 param3=0x56"},
      {0xFFFFFFFF, 1, 2, "code=0xFFFFFFFF param2=0x1 param3=0x2"},
  };
  // Names are indexed by device ID. The lookup answers "" past the end, so originator 9 gets no
  // originatorName, and 0xFFFFFFFF is printed as "all" rather than looked up.
  const std::vector<std::string> names = {"SYSTEM", "EXT0101", "CO0001"};
  const LineNameLookup nameOf = [&](uint32_t id) {
    return id < names.size() ? names[id] : std::string();
  };
  // Each code is posted on device 0, the SYSTEM line, with the lookup given as the third argument.
  for (const CodeCase& c : cases) {
    HostEvent event;
    event.deviceId = 0;
    event.message = LINE_DEVSPECIFIC;
    event.param1 = c.code;
    event.param2 = c.p2;
    event.param3 = c.p3;
    EXPECT_EQ(EventLine(DecodeEvent(event, "SYSTEM", nameOf)),
              std::string("LINE_DEVSPECIFIC line=0 name=SYSTEM ") + c.expected);
  }
  // Without a lookup the originator is its device ID alone.
  HostEvent setMw;
  // The same QR_SETMW as the table's originator=2 case, but decoded without a LineNameLookup.
  setMw.deviceId = 1;
  setMw.message = LINE_DEVSPECIFIC;
  setMw.param1 = tapi::QR_SETMW;
  setMw.param2 = 2;
  EXPECT_EQ(EventLine(DecodeEvent(setMw, "EXT0101")),
            "LINE_DEVSPECIFIC line=1 name=EXT0101 code=QR_SETMW originator=2");
}

// The SMDR line the SYSTEM line's status holds, 168 bytes into its device-specific area; an
// area that does not reach it, or lies outside the answer, holds none.
TEST(EventDecoder, ReadsTheSmdrLineFromTheSystemLinesStatus) {
  // The answer is a LINEDEVSTATUS followed by 248 bytes, with total, needed and used all set to
  // the buffer's size. The text is always written 168 bytes past the fixed part, at most 80 bytes
  // of it, whatever size and offset the area claims. So only the claimed bounds decide whether the
  // line is found.
  auto status = [](DWORD specificSize, DWORD specificOffset, std::string_view text) {
    std::vector<uint8_t> buffer(sizeof(LINEDEVSTATUS) + 248, 0);
    LINEDEVSTATUS fixed{};
    fixed.dwTotalSize = fixed.dwNeededSize = fixed.dwUsedSize = static_cast<DWORD>(buffer.size());
    fixed.dwDevSpecificSize = specificSize;
    fixed.dwDevSpecificOffset = specificOffset;
    std::memcpy(buffer.data(), &fixed, sizeof fixed);
    std::memcpy(buffer.data() + sizeof(LINEDEVSTATUS) + 168, text.data(),
                std::min<size_t>(text.size(), 80));
    return buffer;
  };
  // An area starting right after the fixed part, where the provider lays it out.
  constexpr DWORD kAt = sizeof(LINEDEVSTATUS);
  // 80 bytes of the line padded with blanks, as the PBX sends it.
  const std::string line = "12/13 09:41 0101 CO0001 0301234567 00:02:05";
  // The blanks are trimmed from the result, since the expected value is the bare line.
  const std::string padded = line + std::string(80 - line.size(), ' ');
  EXPECT_EQ(SmdrLineFromStatus(status(248, kAt, padded)), line);
  // The 0xE9 byte comes back as the two-byte UTF-8 sequence, and the trailing blank is dropped
  // like the padding.
  EXPECT_EQ(SmdrLineFromStatus(status(248, kAt, "Caf\xE9 ")), "Caf\xC3\xA9") << "ANSI to UTF-8";
  // A size of 8 covers only the notify flag and system status, so the area never reaches byte 168.
  EXPECT_EQ(SmdrLineFromStatus(status(8, kAt, padded)), std::nullopt) << "the usual 8 bytes";
  // Offset kAt + 4 with size 248 ends 4 bytes beyond the buffer.
  EXPECT_EQ(SmdrLineFromStatus(status(248, kAt + 4, padded)), std::nullopt) << "past the answer";
  // 0xFFFFFFF0 + 248 overflows 32 bits, so a sum that wraps must not pass as being in range.
  EXPECT_EQ(SmdrLineFromStatus(status(248, 0xFFFFFFF0u, padded)), std::nullopt) << "wraps";
  // An area of only zero bytes where the line would be counts as no line.
  EXPECT_EQ(SmdrLineFromStatus(status(248, kAt, "")), std::nullopt) << "no line yet";
  // An empty answer has no header at all.
  EXPECT_EQ(SmdrLineFromStatus({}), std::nullopt);
}

// kPacked is 0x0F8D4D20. Its high word 0x0F8D holds seconds 7 from bit 9, month 12 in bits 5 to 8
// and day 13 in bits 0 to 4, and its low word 0x4D20 holds hour 9 from bit 11 and minute 41 from
// bit 5. Without a year the text starts at the month, and with one the year is put in front.
TEST(EventDecoder, PacksDateAndTimeAsThePbxDoes) {
  EXPECT_EQ(PackedDateTime(kPacked), "12-13T09:41:07");
  EXPECT_EQ(PackedDateTime(kPacked, 1999), "1999-12-13T09:41:07");
  EXPECT_EQ(PackedDateTime(0), "00-00T00:00:00") << "an empty slot's word";
}

// The year an accounting event's date and time get: the latest year in which that moment is at
// most a day after now.
TEST(EventDecoder, AnAccountingEventsYearIsTheLatestThatFits) {
  // A packed moment with no year, the local time it is read at, and the year RecentYear must give
  // it.
  struct Case {
    const char* name;
    DWORD packed;
    platform::LocalTime now;
    DWORD year;
  };
  // The last two LocalTime fields stay zero in every case.
  auto at = [](int year, int month, int day, int hour, int minute, int second) {
    return platform::LocalTime{year, month, day, hour, minute, second, 0, 0};
  };
  using tapi::PackClockValue;
  // The limit is exactly one day ahead. 12-14 10:00:00 against now 12-13 10:00:00 still counts as
  // this year, 2026, while one second later it falls back to 2025. For 29 February only leap years
  // fit, so 2100 is skipped and 2096 is chosen.
  const Case cases[] = {
      {"earlier today", PackClockValue(12, 13, 9, 41, 7), at(2026, 12, 13, 10, 0, 0), 2026},
      {"this very second", PackClockValue(12, 13, 9, 41, 7), at(2026, 12, 13, 9, 41, 7), 2026},
      {"New Year's Eve, read on New Year's Day", PackClockValue(12, 31, 23, 59, 59),
       at(2027, 1, 1, 0, 0, 30), 2026},
      {"the PBX's clock hours ahead, past midnight of the year's end",
       PackClockValue(1, 1, 0, 10, 0), at(2026, 12, 31, 23, 50, 0), 2027},
      {"the PBX's clock a day ahead", PackClockValue(12, 14, 10, 0, 0), at(2026, 12, 13, 10, 0, 0),
       2026},
      {"more than a day ahead: last year's", PackClockValue(12, 14, 10, 0, 1),
       at(2026, 12, 13, 10, 0, 0), 2025},
      {"29 February: the last leap year", PackClockValue(2, 29, 12, 0, 0), at(2026, 3, 1, 0, 0, 0),
       2024},
      {"29 February of this year", PackClockValue(2, 29, 12, 0, 0), at(2028, 3, 1, 0, 0, 0), 2028},
      {"29 February across 2100, which is no leap year", PackClockValue(2, 29, 12, 0, 0),
       at(2101, 1, 1, 0, 0, 0), 2096},
  };
  // The case name is streamed into the failure message, so a failing case reports which one it
  // was.
  for (const Case& c : cases) {
    EXPECT_EQ(RecentYear(c.packed, c.now), c.year) << c.name;
  }
}

// The header gives total 64, needed 48 and used 40, and Part and Text take the size first and the
// offset second. Part(4, 36) ends at 40, exactly the used size, and is accepted. Part(8, 36) ends
// at 44, past it, and is refused.
TEST(TapiAnswer, RefusesPartsOutsideTheAnswer) {
  std::vector<uint8_t> buffer(64, 0);
  const DWORD header[3] = {64, 48, 40};  // total, needed, used
  std::memcpy(buffer.data(), header, sizeof header);
  const char16_t text[] = u"Zo\u00EB \u260E \U0001D11E";
  std::memcpy(buffer.data() + 12, text, sizeof text);  // 18 bytes, below dwUsedSize

  // UsedSize reports dwUsedSize as given, not the buffer's 64 bytes.
  TapiAnswer answer(buffer);
  EXPECT_EQ(answer.UsedSize(), 40u);
  EXPECT_TRUE(answer.Part(4, 36).has_value());
  EXPECT_FALSE(answer.Part(8, 36).has_value()) << "past dwUsedSize";
  EXPECT_FALSE(answer.Part(0x20, 0xFFFFFFF0).has_value()) << "offset + size wraps around";
  EXPECT_TRUE(answer.Part(0, 0xFFFFFFF0).has_value()) << "an empty part is never read";
  EXPECT_FALSE(answer.Text(16, 40, STRINGFORMAT_UNICODE).has_value());
  // The 18 bytes are nine UTF-16 units including the terminator; the terminator is not part of the
  // result. The surrogate pair becomes one four-byte UTF-8 sequence.
  EXPECT_EQ(answer.Text(sizeof text, 12, STRINGFORMAT_UNICODE),
            "Zo\xC3\xAB \xE2\x98\x8E \xF0\x9D\x84\x9E");

  // Eight bytes are shorter than the 12-byte header. UsedSize is 0, and Fixed hands back a zeroed
  // structure even though every byte given is 0xFF.
  std::vector<uint8_t> tooShort(8, 0xFF);  // not even a header: nothing is used
  EXPECT_EQ(TapiAnswer(tooShort).UsedSize(), 0u);
  EXPECT_EQ(TapiAnswer(tooShort).Fixed<LINEDEVSTATUS>().dwDevStatusFlags, 0u);
}

// Code points are covered from one to four UTF-8 bytes, the last coming from a surrogate pair.
TEST(TapiAnswer, ConvertsUtf16ToUtf8) {
  EXPECT_EQ(Utf16ToUtf8(u"EXT0101"), "EXT0101");
  EXPECT_EQ(Utf16ToUtf8(u"\u00D6\u03A9\u0416"), "\xC3\x96\xCE\xA9\xD0\x96");
  EXPECT_EQ(Utf16ToUtf8(u"\U0001F4DE"), "\xF0\x9F\x93\x9E");
  // 0xD800 followed by 'b' is a high surrogate without its low half, and the later 0xDC00 is a low
  // surrogate alone. Each becomes U+FFFD, the EF BF BD bytes.
  const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
  EXPECT_EQ(Utf16ToUtf8(lone),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD")
      << "unpaired surrogates";
}

// Valid input converts from one to four bytes per code point. Any malformed sequence makes the
// whole result nullopt, not a partial text.
TEST(TapiAnswer, ConvertsUtf8ToUtf16AndRefusesWhatIsNotUtf8) {
  EXPECT_EQ(Utf8ToUtf16("102"), u"102");
  EXPECT_EQ(Utf8ToUtf16("\xC3\x96\xCE\xA9\xD0\x96"), u"\u00D6\u03A9\u0416");
  EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x93\x9E"), u"\U0001F4DE");
  // In order: an overlong NUL, an overlong three-byte form, the encoded surrogate D800, a value
  // above U+10FFFF, a lone continuation byte, a lead byte cut off at the end, and a lead byte
  // followed by a non-continuation byte.
  for (const char* bad : {"\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80",
                          "a\xC3", "\xC3\x28"}) {
    EXPECT_EQ(Utf8ToUtf16(bad), std::nullopt) << "overlong, surrogate, too big or cut short";
  }
}

// The kind comes from the name's letters before the digits. OGM and DISA both give "DISA", and a
// name that matches no known prefix, or an empty one, gives "-".
TEST(LineKind, ComesFromTheLineName) {
  const std::pair<const char*, const char*> cases[] = {
      {"SYSTEM", "system"},          {"QIO0001", "queue"}, {"TR0001", "TR"},
      {"DOOR0002", "door"},          {"OGM0003", "DISA"},  {"DISA0001", "DISA"},
      {"OUTPAGE0001", "paging-out"}, {"CO0012", "trunk"},  {"EXT2345", "extension"},
      {"VPS0001", "voice-port"},     {"Lobby", "-"},       {"", "-"},
  };
  // The name is streamed into the failure message, so a failing case reports which name it was.
  for (const auto& [name, kind] : cases) EXPECT_EQ(LineKindFromName(name), kind) << name;
}

}  // namespace
}  // namespace qrvn::host

// The event decoder, the reading of provider answers and the kind of a line by its name.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/lib/event_decoder.h"
#include "host/lib/line_queries.h"
#include "host/lib/tapi_answer.h"

namespace qrvn::host {
namespace {

struct EventCase {
  DWORD message;
  DWORD_PTR p1, p2, p3;
  const char* expected;
};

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
      {LINE_DEVSPECIFIC, 0x12, 0x34, 0x56,
       "LINE_DEVSPECIFIC line=4 name=EXT0101 param1=0x12 param2=0x34 param3=0x56"},
      {LINE_CLOSE, 0, 0, 0, "LINE_CLOSE line=4 name=EXT0101"},
  };
  for (const EventCase& c : cases) {
    HostEvent event;
    event.deviceId = 4;
    event.message = c.message;
    event.param1 = c.p1;
    event.param2 = c.p2;
    event.param3 = c.p3;
    EXPECT_EQ(EventLine(DecodeEvent(event, "EXT0101")), c.expected);
  }

  HostEvent create;  // no line: LINE_CREATE comes through the provider's create callback
  create.message = LINE_CREATE;
  EXPECT_EQ(EventLine(DecodeEvent(create, "")), "LINE_CREATE param1=0x0 param2=0x0 param3=0x0");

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

TEST(TapiAnswer, RefusesPartsOutsideTheAnswer) {
  std::vector<uint8_t> buffer(64, 0);
  const DWORD header[3] = {64, 48, 40};  // total, needed, used
  std::memcpy(buffer.data(), header, sizeof header);
  const char16_t text[] = u"Zo\u00EB \u260E \U0001D11E";
  std::memcpy(buffer.data() + 12, text, sizeof text);  // 18 bytes, below dwUsedSize

  TapiAnswer answer(buffer);
  EXPECT_EQ(answer.UsedSize(), 40u);
  EXPECT_TRUE(answer.Part(4, 36).has_value());
  EXPECT_FALSE(answer.Part(8, 36).has_value()) << "past dwUsedSize";
  EXPECT_FALSE(answer.Part(0x20, 0xFFFFFFF0).has_value()) << "offset + size wraps around";
  EXPECT_TRUE(answer.Part(0, 0xFFFFFFF0).has_value()) << "an empty part is never read";
  EXPECT_FALSE(answer.Text(16, 40, STRINGFORMAT_UNICODE).has_value());
  EXPECT_EQ(answer.Text(sizeof text, 12, STRINGFORMAT_UNICODE),
            "Zo\xC3\xAB \xE2\x98\x8E \xF0\x9D\x84\x9E");

  std::vector<uint8_t> tooShort(8, 0xFF);  // not even a header: nothing is used
  EXPECT_EQ(TapiAnswer(tooShort).UsedSize(), 0u);
  EXPECT_EQ(TapiAnswer(tooShort).Fixed<LINEDEVSTATUS>().dwDevStatusFlags, 0u);
}

TEST(TapiAnswer, ConvertsUtf16ToUtf8) {
  EXPECT_EQ(Utf16ToUtf8(u"EXT0101"), "EXT0101");
  EXPECT_EQ(Utf16ToUtf8(u"\u00D6\u03A9\u0416"), "\xC3\x96\xCE\xA9\xD0\x96");
  EXPECT_EQ(Utf16ToUtf8(u"\U0001F4DE"), "\xF0\x9F\x93\x9E");
  const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
  EXPECT_EQ(Utf16ToUtf8(lone),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD")
      << "unpaired surrogates";
}

TEST(TapiAnswer, ConvertsUtf8ToUtf16AndRefusesWhatIsNotUtf8) {
  EXPECT_EQ(Utf8ToUtf16("102"), u"102");
  EXPECT_EQ(Utf8ToUtf16("\xC3\x96\xCE\xA9\xD0\x96"), u"\u00D6\u03A9\u0416");
  EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x93\x9E"), u"\U0001F4DE");
  for (const char* bad : {"\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80",
                          "a\xC3", "\xC3\x28"}) {
    EXPECT_EQ(Utf8ToUtf16(bad), std::nullopt) << "overlong, surrogate, too big or cut short";
  }
}

TEST(LineKind, ComesFromTheLineName) {
  const std::pair<const char*, const char*> cases[] = {
      {"SYSTEM", "system"},          {"QIO0001", "queue"}, {"TR0001", "TR"},
      {"DOOR0002", "door"},          {"OGM0003", "DISA"},  {"DISA0001", "DISA"},
      {"OUTPAGE0001", "paging-out"}, {"CO0012", "trunk"},  {"EXT2345", "extension"},
      {"VPS0001", "voice-port"},     {"Lobby", "-"},       {"", "-"},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(LineKindFromName(name), kind) << name;
}

}  // namespace
}  // namespace qrvn::host

// The call queries through their exported functions, against calls that the PBX's events put
// into the call table: the shown identifications and their flags, the layout of a whole
// answer, call data and the repacked device-specific part, partial answers, refused handles
// (the request always ended), the address ID and application value, and the provider log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "call_fixture.h"
#include "caller_structure.h"
#include "provider/calls/call_handle.h"
#include "provider/calls/call_identity.h"
#include "provider/core/line_events.h"
#include "provider/core/line_lookup.h"
#include "provider/core/memory_pool.h"
#include "provider/core/provider_log.h"
#include "provider/queries/initial_blocks.h"
#include "provider_test_support.h"
#include "tapi/tspi.h"

namespace qrvn::provider {
namespace {

using namespace testing;
using Caller = CallerStructure;

constexpr uint32_t kUnknown = LINECALLPARTYID_UNKNOWN;
constexpr uint32_t kAddress = LINECALLPARTYID_ADDRESS;
constexpr uint32_t kName = LINECALLPARTYID_NAME;

HDRVCALL H(CallRecord* call) {
  return CallHandleOf(call);
}

class CallQueriesTest : public CallFixture {
 protected:
  void SetUp() override {
    CallFixture::SetUp();
    OpenAll();
  }

  // The call the 101 -> 102 offer leaves at 102 (caller 101, named Reception).
  CallRecord* OfferedAt102() {
    Offer101To102();
    return Only(kExt102);
  }
  // A trunk seizure whose caller dialled digits (none: the trunk's bare identification).
  CallRecord* TrunkCall(const std::string& digits) {
    Dispatch(kServiceBeginInform, {{1, TrunkParam(1)}});
    Params params = {{1, TrunkParam(1)}, {2, DialledParam("0")}};
    if (!digits.empty()) {
      std::vector<uint8_t> extra{0x00};
      extra.insert(extra.end(), digits.begin(), digits.end());
      params.push_back({3, extra});
    }
    Dispatch(kDialingInform, params);
    return Only(kTrunk1);
  }

  LONG Info(CallRecord* call, Caller& c) {
    return TSPI_lineGetCallInfo(H(call), c.As<LINECALLINFO>());
  }
  // A whole answer of GetCallInfo.
  LINECALLINFO InfoAnswer(CallRecord* call, Caller& c) {
    EXPECT_EQ(Info(call, c), 0);
    EXPECT_EQ(c.As<LINECALLINFO>()->dwNeededSize, c.As<LINECALLINFO>()->dwUsedSize);
    EXPECT_TRUE(c.GuardIntact());
    return *c.As<LINECALLINFO>();
  }
  // The caller identification as shown: number text and flags.
  std::pair<std::u16string, DWORD> ShownCaller(CallRecord* call) {
    Caller c(2048);
    const LINECALLINFO a = InfoAnswer(call, c);
    return {c.Wide(a.dwCallerIDOffset, a.dwCallerIDSize), a.dwCallerIDFlags};
  }

  // Nothing of an admitted request is left behind.
  void ExpectRequestEnded(CallRecord* call) {
    EXPECT_EQ(Owner().admission.providerBusy.load(), 0u);
    for (uint32_t i = 0; i < Owner().NumberOfLines(); ++i) EXPECT_EQ(L(i).requestCount, 0u) << i;
    if (ValidCall(call)) {
      EXPECT_EQ(call->dwRequestsInProgress.load(), 0u);
    }
  }

  static uint8_t* InfoBytes(CallRecord* call) { return reinterpret_cast<uint8_t*>(InfoOf(call)); }
  // Puts one conference party (its three words and number text) into a call's model block.
  static void SetConferenceParty(CallRecord* call, uint32_t deviceId, uint32_t deviceClass,
                                 const char* number) {
    uint8_t* part = InfoBytes(call) + kCallDevSpecificOffset;
    SetBlockWord(part, 0, 1);
    SetBlockWord(part, 4, deviceId);
    SetBlockWord(part, 8, deviceClass);
    SetBlockWord(part, 12, 1);
    std::memcpy(part + 40, number, std::strlen(number) + 1);
  }
  // Names an extension as the PBX stores names: in its own character set.
  void NameExtension(uint32_t line, std::initializer_list<uint8_t> pbxBytes) {
    auto* area = reinterpret_cast<uint8_t*>(L(line).addressTable[0]->addressStatus) +
                 kAddressStatusAreaOffset;
    std::memset(area + kExtNameByte, 0, kExtNameMaxChars + 1);
    std::copy(pbxBytes.begin(), pbxBytes.end(), area + kExtNameByte);
    SetBlockWord(area, 4 * kExtNameSize, static_cast<uint32_t>(pbxBytes.size() + 1));
  }
  static void SetCallData(CallRecord* call, const std::string& data) {
    LINECALLINFO* info = InfoOf(call);
    std::memcpy(InfoBytes(call) + info->dwCallDataOffset, data.data(), data.size());
    info->dwCallDataSize = static_cast<DWORD>(data.size());
  }
};

TEST_F(CallQueriesTest, CallsFromEventsShowTheirCallers) {
  // An outside caller on a CO line shows only the number behind the "=".
  CallRecord* outside = TrunkCall("0123456789");
  ASSERT_NE(outside, nullptr);
  ASSERT_EQ(IdText(outside, IdPart::Caller), "CO0001=0123456789");
  EXPECT_EQ(ShownCaller(outside), std::make_pair(std::u16string(u"0123456789"), DWORD{kAddress}));
  // An extension caller with a name: number and name.
  CallRecord* offered = OfferedAt102();
  ASSERT_NE(offered, nullptr);
  Caller c(2048);
  const LINECALLINFO a = InfoAnswer(offered, c);
  EXPECT_EQ(c.Wide(a.dwCallerIDOffset, a.dwCallerIDSize), u"101");
  EXPECT_EQ(c.Wide(a.dwCallerIDNameOffset, a.dwCallerIDNameSize), u"Reception");
  EXPECT_EQ(a.dwCallerIDFlags, kAddress | kName);
  ExpectRequestEnded(offered);
}

// Names come from the device model in the PBX's character set and are shown through its map,
// the same in every identification and in the address status: PBX byte 0x80 is O with
// diaeresis (not what the ANSI code page makes of 0x80), 0xEF o with diaeresis.
TEST_F(CallQueriesTest, ModelNamesAreShownThroughThePbxCharacterMap) {
  NameExtension(kExt101, {'J', 0xEF, 'r', 'g'});
  NameExtension(kExt103, {0x5A, 0x80, 0x65});
  Dispatch(kServiceBeginInform, {{1, ExtParam(1)}});
  Dispatch(kDialingInform, {{1, ExtParam(1)}, {2, ExtParam(3)}});
  Dispatch(kAcceptInform, {{1, ExtParam(3)}, {2, ExtParam(1)}});
  CallRecord* caller = Only(kExt101);
  CallRecord* called = Only(kExt103);
  ASSERT_NE(caller, nullptr);
  ASSERT_NE(called, nullptr);
  {
    Caller c(2048);
    const LINECALLINFO a = InfoAnswer(caller, c);
    EXPECT_EQ(c.Wide(a.dwCalledIDNameOffset, a.dwCalledIDNameSize), u"Z\u00D6e");
    EXPECT_EQ(c.Wide(a.dwCallerIDNameOffset, a.dwCallerIDNameSize), u"J\u00F6rg");
    Caller d(2048);
    const LINECALLINFO b = InfoAnswer(called, d);
    EXPECT_EQ(d.Wide(b.dwCallerIDNameOffset, b.dwCallerIDNameSize), u"J\u00F6rg");
    EXPECT_EQ(b.dwCallerIDFlags, kAddress | kName);
  }
  Dispatch(kConnectInform, {{1, ExtParam(3)}, {2, ExtParam(1)}});
  ASSERT_EQ(StateOf(caller), LINECALLSTATE_CONNECTED);
  const std::pair<CallRecord*, std::u16string> connected[] = {{caller, u"Z\u00D6e"},
                                                              {called, u"J\u00F6rg"}};
  for (const auto& [call, name] : connected) {
    Caller c(2048);
    const LINECALLINFO a = InfoAnswer(call, c);
    EXPECT_EQ(c.Wide(a.dwConnectedIDNameOffset, a.dwConnectedIDNameSize), name);
    EXPECT_EQ(a.dwConnectedIDFlags, kAddress | kName);
  }
  // The address status shows the same name, in the ANSI code page (0xD6 is O with diaeresis).
  Caller status(1024);
  ASSERT_EQ(TSPI_lineGetAddressStatus(reinterpret_cast<HDRVLINE>(&L(kExt103)), 0,
                                      status.As<LINEADDRESSSTATUS>()),
            0);
  const uint32_t header = status.As<LINEADDRESSSTATUS>()->dwDevSpecificOffset;
  EXPECT_EQ(status.Ansi(status.Word(header + 4 * 8)),
            "Z\xD6"
            "e");
  ExpectRequestEnded(caller);
}

TEST_F(CallQueriesTest, TrunkWithoutOutsideNumberShowsNoCaller) {
  CallRecord* call = TrunkCall("");
  ASSERT_NE(call, nullptr);
  ASSERT_EQ(IdText(call, IdPart::Caller), "CO0001");
  // The model says ADDRESS (it holds "CO0001"), the answer has no number to show.
  EXPECT_EQ(InfoOf(call)->dwCallerIDFlags, kAddress);
  EXPECT_EQ(ShownCaller(call), std::make_pair(std::u16string(), DWORD{kUnknown}));
}

TEST_F(CallQueriesTest, ShownNumbersAndFlagsFollowTheModelTexts) {
  CallRecord* call = OfferedAt102();
  ASSERT_NE(call, nullptr);
  struct Row {
    const char* number;
    const char* name;
    std::u16string shown;
    DWORD flags;
  };
  const Row rows[] = {
      {"CO0012=0123456789", "", u"0123456789", kAddress},
      {"CO0012", "", u"", kUnknown},
      {"CO0012=", "", u"", kUnknown},   // nothing follows the "="
      {"CO12=345", "", u"", kUnknown},  // the "=" is not the seventh character
      {"CO0012=7", "Bank", u"7", kAddress | kName},
      {"101", "Reception", u"101", kAddress | kName},
      {"", "Reception", u"", kUnknown | kName},
      {"", "", u"", kUnknown},
      {"9", "", u"9", kAddress},
  };
  for (const Row& row : rows) {
    SetIdText(InfoOf(call), IdPart::Caller, row.number);
    SetIdText(InfoOf(call), IdPart::CallerName, row.name);
    EXPECT_EQ(ShownCaller(call), std::make_pair(row.shown, row.flags)) << row.number;
  }
}

TEST_F(CallQueriesTest, WholeAnswerLaysOutEveryPartInOrder) {
  CallRecord* call = OfferedAt102();
  ASSERT_NE(call, nullptr);
  LINECALLINFO* model = InfoOf(call);
  const char* texts[10] = {"101",   "Reception", "CO0001=0312", "",    "102",
                           "Sales", "",          "X",           "103", ""};
  for (int i = 0; i < 10; ++i) SetIdText(model, static_cast<IdPart>(i), texts[i]);
  SetCallData(call, "0123456789");
  SetConferenceParty(call, 77, 2, "205");
  const DWORD modelKey = model->dwLineDeviceID;

  Caller c(1000);
  const LINECALLINFO a = InfoAnswer(call, c);
  EXPECT_EQ(a.dwTotalSize, 1000u);
  EXPECT_EQ(a.dwLineDeviceID, kBase + kExt102);
  EXPECT_EQ(model->dwLineDeviceID, modelKey);  // the model keeps its key
  EXPECT_EQ(a.dwReason, LINECALLREASON_DIRECT);
  // (offset, size) of each part: texts with terminator, each at the next multiple of 4.
  const std::vector<std::pair<DWORD, DWORD>> parts = {
      {a.dwCallerIDOffset, a.dwCallerIDSize},
      {a.dwCallerIDNameOffset, a.dwCallerIDNameSize},
      {a.dwCalledIDOffset, a.dwCalledIDSize},
      {a.dwCalledIDNameOffset, a.dwCalledIDNameSize},
      {a.dwConnectedIDOffset, a.dwConnectedIDSize},
      {a.dwConnectedIDNameOffset, a.dwConnectedIDNameSize},
      {a.dwRedirectionIDOffset, a.dwRedirectionIDSize},
      {a.dwRedirectionIDNameOffset, a.dwRedirectionIDNameSize},
      {a.dwRedirectingIDOffset, a.dwRedirectingIDSize},
      {a.dwRedirectingIDNameOffset, a.dwRedirectingIDNameSize},
      {a.dwCallDataOffset, a.dwCallDataSize},
      {a.dwDevSpecificOffset, a.dwDevSpecificSize},
  };
  const std::vector<std::pair<DWORD, DWORD>> expected = {
      {324, 8}, {332, 20}, {352, 10}, {0, 0}, {364, 8},  {372, 12},
      {0, 0},   {384, 4},  {388, 8},  {0, 0}, {396, 10}, {408, 44},
  };
  EXPECT_EQ(parts, expected);
  EXPECT_EQ(a.dwUsedSize, 452u);
  EXPECT_EQ(c.Wide(a.dwCalledIDOffset, a.dwCalledIDSize), u"0312");
  EXPECT_EQ(c.Wide(a.dwRedirectionIDNameOffset, a.dwRedirectionIDNameSize), u"X");
  EXPECT_EQ(std::memcmp(c.Bytes(a.dwCallDataOffset), "0123456789", 10), 0);
  const std::vector<DWORD> flags = {a.dwCallerIDFlags, a.dwCalledIDFlags, a.dwConnectedIDFlags,
                                    a.dwRedirectionIDFlags, a.dwRedirectingIDFlags};
  EXPECT_EQ(flags, (std::vector<DWORD>{kAddress | kName, kAddress, kAddress | kName,
                                       kUnknown | kName, kAddress}));
  // The conference party: head, one entry, its number text.
  const uint32_t d = a.dwDevSpecificOffset;
  std::vector<uint32_t> words;
  for (uint32_t w = 0; w < 10; ++w) words.push_back(c.Word(d + 4 * w));
  EXPECT_EQ(words, (std::vector<uint32_t>{QR_CONFERENCED, QR_ADDPARTY, 1, 24, d + 20, 77, 2, 1, 4,
                                          d + 40}));
  EXPECT_EQ(c.Ansi(d + 40), "205");
}

TEST_F(CallQueriesTest, CallDataAndDeviceSpecificParts) {
  CallRecord* call = OfferedAt102();
  ASSERT_NE(call, nullptr);
  Caller c(2048);
  // A new call: the model's full capacity means no call data, no party means no block.
  ASSERT_EQ(InfoOf(call)->dwCallDataSize, kCallDataSize);
  LINECALLINFO a = InfoAnswer(call, c);
  EXPECT_EQ(a.dwCallDataSize, 0u);
  EXPECT_EQ(a.dwCallDataOffset, 0u);
  EXPECT_EQ(a.dwDevSpecificSize, 0u);
  EXPECT_EQ(a.dwDevSpecificOffset, 0u);
  SetCallData(call, "");
  EXPECT_EQ(InfoAnswer(call, c).dwCallDataSize, 0u);
  SetCallData(call, "abc");
  a = InfoAnswer(call, c);
  EXPECT_EQ(a.dwCallDataSize, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.Bytes(a.dwCallDataOffset)), 3), "abc");
  // A party count the block cannot hold is no conference block.
  SetBlockWord(InfoBytes(call) + kCallDevSpecificOffset, 0, 1000);
  EXPECT_EQ(InfoAnswer(call, c).dwDevSpecificSize, 0u);

  // A call on a queue line answers the word it was made with.
  CallRecord* queued = NewCall(Owner(), KeyOfLine(kQueueQo), LINECALLSTATE_OFFERING, 0x00020005);
  ASSERT_NE(queued, nullptr);
  a = InfoAnswer(queued, c);
  EXPECT_EQ(a.dwDevSpecificSize, 4u);
  EXPECT_EQ(c.Word(a.dwDevSpecificOffset), 0x00020005u);
  EXPECT_EQ(a.dwLineDeviceID, kBase + kQueueQo);
}

TEST_F(CallQueriesTest, SmallStructuresGetPartialAnswers) {
  CallRecord* call = OfferedAt102();
  ASSERT_NE(call, nullptr);
  SetConferenceParty(call, 77, 2, "205");
  Caller whole(2048);
  const DWORD needed = InfoAnswer(call, whole).dwNeededSize;
  ASSERT_GT(needed, 324u);

  // Room for the fixed part: every fixed field as in the whole answer, no parts.
  for (uint32_t total : {324u, needed - 1}) {
    Caller c(total);
    ASSERT_EQ(Info(call, c), 0);
    const LINECALLINFO& a = *c.As<LINECALLINFO>();
    EXPECT_EQ(a.dwTotalSize, total);
    EXPECT_EQ(a.dwNeededSize, needed);
    EXPECT_EQ(a.dwUsedSize, 324u);
    EXPECT_EQ(a.dwLineDeviceID, kBase + kExt102);
    EXPECT_EQ(a.dwCallerIDFlags, kAddress | kName);
    EXPECT_EQ(a.dwCallStates, whole.As<LINECALLINFO>()->dwCallStates);
    for (DWORD field : {a.dwCallerIDSize, a.dwCallerIDOffset, a.dwCallerIDNameSize,
                        a.dwCalledIDOffset, a.dwRedirectingIDNameOffset, a.dwDevSpecificSize,
                        a.dwDevSpecificOffset, a.dwCallDataSize, a.dwCallDataOffset}) {
      EXPECT_EQ(field, 0u);
    }
    EXPECT_TRUE(c.GuardIntact());
  }
  // Room for the head only: the needed size and nothing else.
  for (uint32_t total : {12u, 323u}) {
    Caller c(total);
    ASSERT_EQ(Info(call, c), 0);
    EXPECT_EQ(c.Word(4), needed);
    EXPECT_EQ(c.Word(8), 12u);
    EXPECT_EQ(c.Word(12), 0xCDCDCDCDu);
    EXPECT_TRUE(c.GuardIntact());
  }
  // The needed size that a whole answer names is enough for the whole answer.
  Caller exact(needed);
  EXPECT_EQ(InfoAnswer(call, exact).dwUsedSize, needed);
  // No room for the head.
  Caller tiny(8);
  EXPECT_EQ(Info(call, tiny), LINEERR_STRUCTURETOOSMALL);
  EXPECT_TRUE(tiny.GuardIntact());
  EXPECT_EQ(TSPI_lineGetCallInfo(H(call), nullptr), LINEERR_STRUCTURETOOSMALL);
  ExpectRequestEnded(call);
}

TEST_F(CallQueriesTest, CallStatusCopiesTheModelWithTheCallersPrivilege) {
  CallRecord* call = OfferedAt102();
  ASSERT_NE(call, nullptr);
  const LINECALLSTATUS& model = *call->pCallStatus;
  ASSERT_EQ(model.dwCallState, LINECALLSTATE_OFFERING);
  {
    Caller c(40);
    ASSERT_EQ(TSPI_lineGetCallStatus(H(call), c.As<LINECALLSTATUS>()), 0);
    EXPECT_EQ(c.Word(4), 56u);
    EXPECT_EQ(c.Word(8), 12u);
    EXPECT_EQ(c.Word(12), 0xCDCDCDCDu);
    EXPECT_TRUE(c.GuardIntact());
  }
  for (uint32_t total : {56u, 200u}) {
    Caller c(total);
    c.As<LINECALLSTATUS>()->dwCallPrivilege = LINECALLPRIVILEGE_OWNER;
    ASSERT_EQ(TSPI_lineGetCallStatus(H(call), c.As<LINECALLSTATUS>()), 0);
    const LINECALLSTATUS& s = *c.As<LINECALLSTATUS>();
    EXPECT_EQ(s.dwTotalSize, total);
    EXPECT_EQ(s.dwNeededSize, 56u);
    EXPECT_EQ(s.dwUsedSize, 56u);
    EXPECT_EQ(s.dwCallState, LINECALLSTATE_OFFERING);
    EXPECT_EQ(s.dwCallFeatures, model.dwCallFeatures);
    EXPECT_EQ(s.dwCallPrivilege, LINECALLPRIVILEGE_OWNER);
    EXPECT_EQ(s.dwDevSpecificSize, 0u);
    EXPECT_EQ(s.dwDevSpecificOffset, 0u);
    EXPECT_EQ(c.Word(56), 0xCDCDCDCDu);
    EXPECT_TRUE(c.GuardIntact());
  }
  Caller tiny(11);
  EXPECT_EQ(TSPI_lineGetCallStatus(H(call), tiny.As<LINECALLSTATUS>()), LINEERR_STRUCTURETOOSMALL);
  EXPECT_EQ(TSPI_lineGetCallStatus(H(call), nullptr), LINEERR_STRUCTURETOOSMALL);
  ExpectRequestEnded(call);
}

TEST_F(CallQueriesTest, StaleForeignAndBrokenCallsAreRefused) {
  CallRecord* call = OfferedAt102();
  CallRecord* other = Only(kExt101);
  ASSERT_NE(call, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(TSPI_lineCloseCall(H(call)), 0);
  ASSERT_NE(IsBadBlock(call, sizeof(CallRecord)), 0);
  int dummy = 0;
  const HDRVCALL refused[] = {
      H(call),                                                            // released
      reinterpret_cast<HDRVCALL>(reinterpret_cast<uint8_t*>(other) + 8),  // inside a record
      reinterpret_cast<HDRVCALL>(InfoOf(other)),                          // another pool block
      reinterpret_cast<HDRVCALL>(&dummy),                                 // not a pool block
      nullptr,
  };
  for (HDRVCALL handle : refused) {
    Caller c(2048);
    DWORD address = 7;
    EXPECT_EQ(TSPI_lineGetCallInfo(handle, c.As<LINECALLINFO>()), LINEERR_INVALCALLHANDLE);
    EXPECT_EQ(TSPI_lineGetCallStatus(handle, c.As<LINECALLSTATUS>()), LINEERR_INVALCALLHANDLE);
    EXPECT_EQ(TSPI_lineGetCallAddressID(handle, &address), LINEERR_INVALCALLHANDLE);
    EXPECT_EQ(TSPI_lineSetAppSpecific(handle, 5), LINEERR_INVALCALLHANDLE);
    EXPECT_EQ(c.Word(4), 0xCDCDCDCDu);
    EXPECT_EQ(address, 7u);
  }
  ExpectRequestEnded(other);

  // A record whose blocks are gone is admitted but refused, and the request still ends.
  ASSERT_EQ(FreeMemory(other->pCallInfo), nullptr);
  Caller c(2048);
  EXPECT_EQ(TSPI_lineGetCallInfo(H(other), c.As<LINECALLINFO>()), LINEERR_INVALCALLHANDLE);
  EXPECT_EQ(TSPI_lineSetAppSpecific(H(other), 5), LINEERR_INVALCALLHANDLE);
  ExpectRequestEnded(other);
  ASSERT_EQ(FreeMemory(other->pCallStatus), nullptr);
  EXPECT_EQ(TSPI_lineGetCallStatus(H(other), c.As<LINECALLSTATUS>()), LINEERR_INVALCALLHANDLE);
  ExpectRequestEnded(other);
}

TEST_F(CallQueriesTest, RequestsOnAClosedLineFail) {
  CallRecord* call = OfferedAt102();
  ASSERT_NE(call, nullptr);
  Owner().lineFlags.Set(kExt102, 0);
  Caller c(2048);
  EXPECT_EQ(TSPI_lineGetCallInfo(H(call), c.As<LINECALLINFO>()), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(TSPI_lineSetAppSpecific(H(call), 5), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(InfoOf(call)->dwAppSpecific, 0u);
  ExpectRequestEnded(call);
}

TEST_F(CallQueriesTest, AddressIdAppSpecificAndCallParams) {
  CallRecord* call = OfferedAt102();
  ASSERT_NE(call, nullptr);
  DWORD address = 7;
  EXPECT_EQ(TSPI_lineGetCallAddressID(H(call), &address), 0);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(TSPI_lineGetCallAddressID(H(call), nullptr), LINEERR_INVALPOINTER);

  const size_t posted = events_.size();
  EXPECT_EQ(TSPI_lineSetAppSpecific(H(call), 0xA5A5), 0);
  EXPECT_EQ(events_.size(), posted);  // the application knows what it set
  Caller c(2048);
  EXPECT_EQ(InfoAnswer(call, c).dwAppSpecific, 0xA5A5u);

  EXPECT_EQ(TSPI_lineSetCallParams(1, H(call), LINEBEARERMODE_VOICE, 0, 0, nullptr),
            LINEERR_OPERATIONFAILED);
  ExpectRequestEnded(call);
}

TEST_F(CallQueriesTest, EntryAndResultLinesInTheProviderLog) {
  CallRecord* call = OfferedAt102();
  ASSERT_NE(call, nullptr);
  Caller c(2048);
  TSPI_lineGetCallInfo(H(call), c.As<LINECALLINFO>());
  TSPI_lineGetCallStatus(H(call), c.As<LINECALLSTATUS>());
  TSPI_lineGetCallInfo(nullptr, c.As<LINECALLINFO>());
  DWORD address = 0;
  TSPI_lineGetCallAddressID(H(call), &address);
  TSPI_lineSetAppSpecific(H(call), 1);
  const std::string handle = LogFormat("x%" PRIxPTR, reinterpret_cast<uintptr_t>(H(call)));
  const std::string log = ProviderLogText();
  for (const std::string& line :
       {"TSPI_lineGetCallInfo( hdCall=" + handle + " )", std::string("TSPI_lineGetCallInfo = x0"),
        "TSPI_lineGetCallStatus( hdCall=" + handle + " )",
        std::string("TSPI_lineGetCallStatus = x0"),
        std::string("TSPI_lineGetCallInfo( hdCall=x0 )"),
        std::string("TSPI_lineGetCallInfo = x80000018")}) {
    EXPECT_NE(log.find(line + "\r\n"), std::string::npos) << line;
  }
  // The address ID and the application value are not traced.
  EXPECT_EQ(log.find("TSPI_lineGetCallAddressID"), std::string::npos);
  EXPECT_EQ(log.find("TSPI_lineSetAppSpecific"), std::string::npos);
}

}  // namespace
}  // namespace qrvn::provider

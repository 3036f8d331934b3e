// Make call, dial, answer and drop through their exported functions against the scripted PBX:
// the dial-string filter, the command each request sends, its result and LINE_REPLY, the made
// call's hand-shake with the front end, the refusals, and that nothing stays counted after a
// refusal, a failed exchange or a refused command.
#include <gtest/gtest.h>

#include <cinttypes>
#include <string>
#include <thread>
#include <vector>

#include "call_request_fixture.h"
#include "provider/control/dial_string.h"
#include "provider/control/request.h"
#include "provider/core/memory_pool.h"
#include "provider/core/provider_log.h"

namespace qrvn::provider {
namespace {

using namespace testing;

// ---- Dial strings ----

TEST(DialStringTest, FilterKeepsDigitsTurnsCommasIntoPausesDropsModifiersAndRefusesTheRest) {
  struct Case {
    const char16_t* address;
    LONG result;
    std::string digits;
  } cases[] = {
      {u"12,34", 0, "12P34"},
      {u"T123", 0, "123"},
      {u"0123456789ABCDabcd#*", 0, "0123456789ABCDabcd#*"},
      {u" p1w2!3$4;5?6@7P8T9W0^t|\r\n", 0, "1234567890"},
      {u"", 0, ""},
      {u"TW", 0, ""},
      {u"12 34-5", LINEERR_INVALADDRESS, ""},  // the hyphen
      {u"E", LINEERR_INVALADDRESS, ""},
      {u"1+2", LINEERR_INVALADDRESS, ""},
      {u"1}", LINEERR_INVALADDRESS, ""},       // above 124
      {u"1~", LINEERR_INVALADDRESS, ""},       // above 124
      {u"1\u00e9", LINEERR_INVALADDRESS, ""},  // high bit set in the code page
      {u"1\u6f22", LINEERR_INVALADDRESS, ""},  // not in the code page at all
      {nullptr, LINEERR_INVALADDRESS, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(
        c.address != nullptr
            ? std::string(c.address, c.address + std::char_traits<char16_t>::length(c.address))
            : "null");
    DialString out;
    EXPECT_EQ(NormalizeDialString(c.address, out), c.result);
    if (c.result == 0) {
      EXPECT_EQ(std::string(out.text.data(), static_cast<size_t>(out.length)), c.digits);
      EXPECT_EQ(out.text[static_cast<size_t>(out.length)], '\0');
    }
  }
}

TEST(DialStringTest, AtMost128CharactersAreTaken) {
  DialString out;
  const std::u16string longest(128, u'5');
  EXPECT_EQ(NormalizeDialString(longest.c_str(), out), 0);
  EXPECT_EQ(out.length, 128);
  const std::u16string tooLong(129, u'5');
  EXPECT_EQ(NormalizeDialString(tooLong.c_str(), out), LINEERR_INVALADDRESS);
  // Length counts before filtering: 129 characters that filter down to one are still refused.
  std::u16string padded(128, u' ');
  padded += u'1';
  EXPECT_EQ(NormalizeDialString(padded.c_str(), out), LINEERR_INVALADDRESS);
}

// ---- Make call ----

class CallControlTest : public CallRequestFixture {
 protected:
  LONG MakeCall(uint32_t line, const char16_t* number, HDRVCALL* handle,
                DRV_REQUESTID id = kRequestId) {
    return TSPI_lineMakeCall(id, LineHandle(line), reinterpret_cast<HTAPICALL>(uintptr_t{0x7700}),
                             handle, number, 0, nullptr);
  }
};

TEST_F(CallControlTest, MadeCallIsSentAfterTheFrontEndReturnedAndReportedAfterItsReply) {
  HDRVCALL handle = nullptr;
  ASSERT_EQ(MakeCall(kExt101, u"12,34", &handle), kAccepted);
  ASSERT_TRUE(Settled());
  CallRecord* call = CallOfHandle(handle);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call, Only(kExt101));
  EXPECT_EQ(call->htCall, reinterpret_cast<HTAPICALL>(uintptr_t{0x7700}));
  EXPECT_EQ(call->bMadeByRequest, 1u);
  EXPECT_EQ(StateOf(call), LINECALLSTATE_DIALTONE);

  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0], Command(17, {{1, kDevice101}, {2, DialledParam("12P34")}}));
  ASSERT_EQ(exchanges_.size(), 1u);
  // The worker had given the instance back, and events waited while the command was out.
  EXPECT_EQ(exchanges_[0].providerBusy, 0u);
  EXPECT_EQ(exchanges_[0].requestCounts, 0u);
  EXPECT_EQ(exchanges_[0].eventDispatchHold, 1u);
  EXPECT_EQ(exchanges_[0].activeRequests, 1u);

  // The application learns the call from the reply, then hears of its dial tone; never of a
  // new call.
  EXPECT_EQ(Messages({LINE_REPLY, LINE_CALLSTATE, LINE_NEWCALL}),
            (std::vector<DWORD>{LINE_REPLY, LINE_CALLSTATE}));
  ASSERT_EQ(Completions().size(), 1u);
  EXPECT_EQ(Completions()[0].p1, kRequestId);
  EXPECT_EQ(Completions()[0].p2, 0u);
  const PostedEvent state = Posted(kExt101, LINE_CALLSTATE).at(0);
  EXPECT_EQ(state.call, call->htCall);
  EXPECT_EQ(state.p1, DWORD_PTR{LINECALLSTATE_DIALTONE});
  EXPECT_EQ(state.p2, DWORD_PTR{LINEDIALTONEMODE_NORMAL});
  EXPECT_EQ(state.p3, DWORD_PTR{LINEMEDIAMODE_INTERACTIVEVOICE});
  EXPECT_TRUE(NothingLeft());
  EXPECT_TRUE(Logged(LogFormat("TSPI_lineMakeCall( hdLine=x%" PRIxPTR " )",
                               reinterpret_cast<uintptr_t>(LineHandle(kExt101)))));
  EXPECT_TRUE(Logged("TSPI_lineMakeCall = x2a"));
  EXPECT_TRUE(Logged("LINE_REPLY, RequestID=x2a, Code=0"));

  // The made call is a call like any other: it can be dialled further.
  ClearRecords();
  EXPECT_EQ(TSPI_lineDial(0x2B, handle, u"5", 0), 0x2B);
  EXPECT_EQ(Sent().at(0), Command(17, {{1, kDevice101}, {2, DialledParam("5")}}));
}

// The PBX's messages that reach the provider during a make-call exchange: those it sent before
// its reply (they were on their way when the command went out) and those it sent after it that
// came in before the exchange returned.
struct AroundTheReply {
  std::vector<Bytes> before;
  std::vector<Bytes> after;
};
AroundTheReply* g_aroundTheReply = nullptr;

int32_t DataCommWithEvents(uint32_t link, const uint8_t* request, int32_t length, uint8_t* reply,
                           int32_t replySize) {
  NoticeAnalyzer& analyzer = *g_requestOwner->parts.analyzer;
  const bool makeCall = request[0] == 17 && g_aroundTheReply != nullptr;
  auto receive = [&](const std::vector<Bytes>& messages) {
    for (const Bytes& m : messages) analyzer.OnReceive(m.data(), static_cast<int32_t>(m.size()));
  };
  if (makeCall) receive(g_aroundTheReply->before);
  const int32_t answered = RecordingDataComm(link, request, length, reply, replySize);
  if (makeCall) receive(g_aroundTheReply->after);
  return answered;
}

// An application drops a call and makes the next one at once. The PBX's report that the caller
// went on-hook was sent before the make-call command was taken, whether it was still waiting in
// the queue when the command went out or still on its way; the new call's first reports may
// come in before its reply was taken. Every report before the reply ends the call before, and
// those after it move the new call without announcing another.
TEST_F(CallControlTest, MadeCallTakesTheEventsAfterItsReplyAndNotThoseBefore) {
  const Bytes onHook = CtiEvent(kServiceEndedInform, {{1, ExtParam(1)}});
  const std::vector<Bytes> firstReports = {
      CtiEvent(kServiceBeginInform, {{1, ExtParam(1)}}),
      CtiEvent(kDialingInform, {{1, ExtParam(1)}, {2, ExtParam(2)}})};
  struct Case {
    const char* name;
    bool queued;  // the on-hook report waits in the queue, else it is on its way
  } cases[] = {{"on-hook report queued", true}, {"on-hook report on its way", false}};
  Owner().link.dataComm = &DataCommWithEvents;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Offer101To102();
    CallRecord* before = Only(kExt101);
    ASSERT_NE(before, nullptr);
    Dispatch(kClearInform, {{1, ExtParam(2)}, {2, ExtParam(1)}});
    ASSERT_EQ(StateOf(before), LINECALLSTATE_DISCONNECTED);
    AroundTheReply around{c.queued ? std::vector<Bytes>{} : std::vector<Bytes>{onHook},
                          firstReports};
    if (c.queued) Arrive(kServiceEndedInform, {{1, ExtParam(1)}});
    g_aroundTheReply = &around;
    HDRVCALL handle = nullptr;
    ASSERT_EQ(MakeCall(kExt101, u"102", &handle), kAccepted);
    ASSERT_TRUE(Settled());
    g_aroundTheReply = nullptr;
    CallRecord* made = CallOfHandle(handle);
    ASSERT_NE(made, nullptr);
    ClearRecords();

    Arrive(kRingBackInform, {{1, ExtParam(1)}, {2, ExtParam(2)}});
    Arrive(kAcceptInform, {{1, ExtParam(2)}, {2, ExtParam(1)}});
    EXPECT_EQ(RunDeferred(), 5u);
    EXPECT_EQ(StateOf(before), LINECALLSTATE_IDLE);
    EXPECT_EQ(StateOf(made), LINECALLSTATE_RINGBACK);
    EXPECT_EQ(StatesPosted(kExt101),
              (std::vector<DWORD>{LINECALLSTATE_IDLE, LINECALLSTATE_DIALING,
                                  LINECALLSTATE_PROCEEDING, LINECALLSTATE_RINGBACK}));
    EXPECT_EQ(Posted(kExt101, LINE_CALLSTATE).at(0).call, before->htCall);
    EXPECT_TRUE(Posted(kExt101, LINE_NEWCALL).empty());
    EXPECT_EQ(Posted(kExt102, LINE_NEWCALL).size(), 1u);
    EXPECT_EQ(analyzer_->Queue().Count(), 0u);
    EXPECT_TRUE(NothingLeft());
    // Both lines start again without calls.
    for (uint32_t line : {kExt101, kExt102}) {
      EXPECT_EQ(TSPI_lineClose(LineHandle(line)), 0);
      OpenLine(line);
      L(line).eventProc = &LockedCallEvent;
    }
    ClearRecords();
  }
}

TEST_F(CallControlTest, RefusedMadeCallCompletesWithTheCauseErrorAndIsUndone) {
  struct Case {
    PbxAnswer answer;
    LONG result;
    const char* line;
  } cases[] = {
      {PbxAnswer::Refuse(17), LINEERR_OPERATIONUNAVAIL,
       "LINE_REPLY, RequestID=x2a, Code=LINEERR_OPERATIONUNAVAIL"},
      {PbxAnswer::Refuse(20), LINEERR_OPERATIONUNAVAIL,
       "LINE_REPLY, RequestID=x2a, Code=LINEERR_OPERATIONUNAVAIL"},
      {PbxAnswer::Refuse(21), LINEERR_OPERATIONUNAVAIL,
       "LINE_REPLY, RequestID=x2a, Code=LINEERR_OPERATIONUNAVAIL"},
      {PbxAnswer::Refuse(29), LINEERR_OPERATIONUNAVAIL,
       "LINE_REPLY, RequestID=x2a, Code=LINEERR_OPERATIONUNAVAIL"},
      {PbxAnswer::Refuse(18), LINEERR_OPERATIONFAILED,
       "<<<Message>>> LINE_REPLY, RequestID=x2a, Code=LINEERR_OPERATIONFAILED"},
      {PbxAnswer::Refuse(0), LINEERR_OPERATIONFAILED,
       "<<<Message>>> LINE_REPLY, RequestID=x2a, Code=LINEERR_OPERATIONFAILED"},
      {PbxAnswer::Fail(), LINEERR_OPERATIONFAILED,
       "LINE_REPLY, RequestID=x2a, Code=LINEERR_OPERATIONFAILED"},
  };
  const uint32_t poolBefore = ProcessPool().Count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ClearRecords();
    pbx_.script = {c.answer};
    HDRVCALL handle = nullptr;
    ASSERT_EQ(MakeCall(kExt101, u"0312345", &handle), kAccepted);
    ASSERT_TRUE(Settled());
    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_EQ(static_cast<LONG>(Completions()[0].p2), c.result);
    EXPECT_TRUE(Logged(c.line));
    // The application never hears of the call, and its handle is refused from now on.
    EXPECT_TRUE(Calls(kExt101).empty());
    EXPECT_TRUE(Posted(kExt101, LINE_CALLSTATE).empty());
    EXPECT_EQ(CallOfHandle(handle), nullptr);
    EXPECT_EQ(TSPI_lineDrop(0x30, handle, nullptr, 0), LINEERR_INVALCALLHANDLE);
    EXPECT_EQ(TSPI_lineDial(0x31, handle, u"1", 0), LINEERR_INVALCALLHANDLE);
    EXPECT_EQ(ProcessPool().Count(), poolBefore);
    EXPECT_TRUE(NothingLeft());
    EXPECT_EQ(L(kExt101).devStatus->dwNumActiveCalls, 0u);
  }
  // The line makes its next call as usual.
  ClearRecords();
  HDRVCALL handle = nullptr;
  EXPECT_EQ(MakeCall(kExt101, u"102", &handle), kAccepted);
  ASSERT_TRUE(Settled());
  EXPECT_EQ(Completions().at(0).p2, 0u);
  EXPECT_NE(CallOfHandle(handle), nullptr);
}

TEST_F(CallControlTest, MakeCallRefusalsSendNothingAndLeaveNothingBehind) {
  alignas(16) uint8_t notALine[64] = {};
  HDRVCALL handle = nullptr;
  struct Case {
    const char* name;
    uint32_t line;
    HDRVLINE hdLine;
    const char16_t* number;
    LONG result;
  } cases[] = {
      {"empty number", kExt101, nullptr, u"", LINEERR_INVALADDRESS},
      {"number that filters to nothing", kExt101, nullptr, u"TW", LINEERR_INVALADDRESS},
      {"refused character", kExt101, nullptr, u"12 34-5", LINEERR_INVALADDRESS},
      {"trunk line", kTrunk1, nullptr, u"102", LINEERR_INVALLINEHANDLE},
      {"no line", 0, reinterpret_cast<HDRVLINE>(notALine), u"102", LINEERR_INVALLINEHANDLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HDRVLINE hdLine = c.hdLine != nullptr ? c.hdLine : LineHandle(c.line);
    EXPECT_EQ(TSPI_lineMakeCall(kRequestId, hdLine, nullptr, &handle, c.number, 0, nullptr),
              c.result);
    EXPECT_TRUE(NothingLeft());
  }
  EXPECT_EQ(MakeCall(kExt101, u"102", nullptr), LINEERR_INVALPOINTER);

  Owner().lineFlags.Set(kExt102, 0);
  EXPECT_EQ(MakeCall(kExt102, u"101", &handle), LINEERR_OPERATIONFAILED);
  Owner().lineFlags.Set(kExt102, 1);

  Process().providerUnloading = 1;
  EXPECT_EQ(MakeCall(kExt101, u"102", &handle), LINEERR_OPERATIONFAILED);
  Process().providerUnloading = 0;

  // An address with a call in progress has no room for another.
  Connect101To102();
  EXPECT_EQ(MakeCall(kExt101, u"103", &handle), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(Calls(kExt101).size(), 1u);
  EXPECT_TRUE(pbx_.commands.empty());
  EXPECT_TRUE(Completions().empty());
  EXPECT_TRUE(NothingLeft());
  EXPECT_TRUE(Logged("TSPI_lineMakeCall = x80000048"));

  // A held call leaves the address free.
  Only(kExt101)->pCallStatus->dwCallState = LINECALLSTATE_ONHOLD;
  EXPECT_EQ(MakeCall(kExt101, u"103", &handle), kAccepted);
  ASSERT_TRUE(Settled());
  EXPECT_EQ(Calls(kExt101).size(), 2u);
  EXPECT_EQ(TSPI_lineClose(LineHandle(kExt101)), 0);
}

// ---- Dial ----

TEST_F(CallControlTest, DialSendsTheNumberOnADialToneCallAndMapsTheRefusalCause) {
  CallRecord* call = DialTone(1, kExt101);
  ASSERT_NE(call, nullptr);
  ASSERT_EQ(TSPI_lineDial(kRequestId, H(call), u"", 0), kAccepted);
  EXPECT_EQ(Sent().at(0), Command(17, {{1, kDevice101}, {2, DialledParam("")}}));
  ASSERT_TRUE(Settled());
  EXPECT_EQ(Completions().at(0).p2, 0u);
  EXPECT_TRUE(NothingLeft());

  struct Case {
    PbxAnswer answer;
    LONG result;
  } cases[] = {
      {PbxAnswer::Refuse(17), LINEERR_OPERATIONUNAVAIL},
      {PbxAnswer::Refuse(20), LINEERR_OPERATIONUNAVAIL},
      {PbxAnswer::Refuse(21), LINEERR_OPERATIONUNAVAIL},
      {PbxAnswer::Refuse(29), LINEERR_OPERATIONUNAVAIL},
      {PbxAnswer::Refuse(22), LINEERR_OPERATIONFAILED},
      {PbxAnswer::Fail(), LINEERR_OPERATIONFAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.cause);
    ClearRecords();
    pbx_.script = {c.answer};
    EXPECT_EQ(TSPI_lineDial(kRequestId, H(call), u"0,3", 0), c.result);
    EXPECT_EQ(Sent().at(0), Command(17, {{1, kDevice101}, {2, DialledParam("0P3")}}));
    EXPECT_TRUE(Completions().empty());
    EXPECT_TRUE(NothingLeft());
  }

  ClearRecords();
  EXPECT_EQ(TSPI_lineDial(kRequestId, H(call), u"12-3", 0), LINEERR_INVALADDRESS);
  call->pCallStatus->dwCallState = LINECALLSTATE_DIALING;
  EXPECT_EQ(TSPI_lineDial(kRequestId, H(call), u"1", 0), LINEERR_INVALCALLSTATE);
  EXPECT_TRUE(pbx_.commands.empty());
  EXPECT_TRUE(NothingLeft());
}

// ---- Answer ----

TEST_F(CallControlTest, AnswerSendsBothPartiesOrTakesARecallBackFromHold) {
  Offer101To102();
  CallRecord* caller = Only(kExt101);
  CallRecord* called = Only(kExt102);
  ASSERT_EQ(StateOf(called), LINECALLSTATE_OFFERING);

  EXPECT_EQ(TSPI_lineAnswer(kRequestId, H(called), "x", 1), LINEERR_USERUSERINFOTOOBIG);
  EXPECT_EQ(TSPI_lineAnswer(kRequestId, H(caller), nullptr, 0), LINEERR_INVALCALLSTATE);
  EXPECT_TRUE(pbx_.commands.empty());
  pbx_.script = {PbxAnswer::Refuse(21)};
  EXPECT_EQ(TSPI_lineAnswer(kRequestId, H(called), nullptr, 0), LINEERR_OPERATIONFAILED);
  EXPECT_TRUE(NothingLeft());

  ClearRecords();
  ASSERT_EQ(TSPI_lineAnswer(kRequestId, H(called), nullptr, 0), kAccepted);
  EXPECT_EQ(Sent().at(0), Command(19, {{1, kDevice102}, {2, kDevice101}}));
  ASSERT_TRUE(Settled());
  EXPECT_EQ(Completions().at(0).p2, 0u);
  // Answering changes no state: the PBX reports the connection.
  EXPECT_EQ(StateOf(called), LINECALLSTATE_OFFERING);
  EXPECT_TRUE(NothingLeft());

  // A recall (the call came back to the party that held it for a consultation).
  ClearRecords();
  called->bRecall = 1;
  caller->dwCallMark = kMarkHeldConsultation;
  ASSERT_EQ(TSPI_lineAnswer(kRequestId, H(called), nullptr, 0), kAccepted);
  EXPECT_EQ(Sent().at(0), Command(22, {{1, kDevice102}, {2, kDevice102}, {3, kDevice101}}));
  ASSERT_TRUE(Settled());
  // Without the mark it is answered as usual.
  ClearRecords();
  caller->dwCallMark = kMarkNone;
  ASSERT_EQ(TSPI_lineAnswer(kRequestId, H(called), nullptr, 0), kAccepted);
  EXPECT_EQ(Sent().at(0)[0], 19);
}

// ---- Drop ----

TEST_F(CallControlTest, DropSendsTheOwnDeviceForEveryStateThatCanBeDropped) {
  Connect101To102();
  CallRecord* call = Only(kExt101);
  struct Case {
    uint32_t state;
    uint32_t mode;
    LONG accepted;  // the result when the PBX accepts
    LONG refused;   // the result when the PBX refuses
  } cases[] = {
      {LINECALLSTATE_CONNECTED, 0, kAccepted, LINEERR_OPERATIONFAILED},
      {LINECALLSTATE_DIALTONE, 0, kAccepted, LINEERR_OPERATIONFAILED},
      {LINECALLSTATE_RINGBACK, 0, kAccepted, LINEERR_OPERATIONFAILED},
      {LINECALLSTATE_BUSY, 1, kAccepted, LINEERR_OPERATIONFAILED},
      {LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_NORMAL, kAccepted, LINEERR_OPERATIONFAILED},
      // A call the PBX cleared abnormally is dropped even when the PBX refuses.
      {LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_BUSY, kAccepted, kAccepted},
      {LINECALLSTATE_IDLE, 0, LINEERR_INVALCALLSTATE, LINEERR_INVALCALLSTATE},
      {LINECALLSTATE_OFFERING, 0, LINEERR_INVALCALLSTATE, LINEERR_INVALCALLSTATE},
      {LINECALLSTATE_ONHOLD, 0, LINEERR_INVALCALLSTATE, LINEERR_INVALCALLSTATE},
  };
  for (const Case& c : cases) {
    for (const bool accept : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "state " << std::hex << c.state << " mode " << c.mode
                                        << (accept ? " accepted" : " refused"));
      ClearRecords();
      call->pCallStatus->dwCallState = c.state;
      call->pCallStatus->dwCallStateMode = c.mode;
      pbx_.script = {accept ? PbxAnswer::Accept() : PbxAnswer::Refuse(21)};
      const LONG expected = accept ? c.accepted : c.refused;
      EXPECT_EQ(TSPI_lineDrop(kRequestId, H(call), nullptr, 0), expected);
      if (c.accepted == LINEERR_INVALCALLSTATE) {
        EXPECT_TRUE(pbx_.commands.empty());
      } else {
        EXPECT_EQ(Sent().at(0), Command(20, {{1, kDevice101}}));
      }
      ASSERT_TRUE(Settled());
      EXPECT_EQ(Completions().size(), expected == kAccepted ? 1u : 0u);
      EXPECT_TRUE(NothingLeft());
    }
  }
  pbx_.script = {PbxAnswer::Fail()};
  call->pCallStatus->dwCallState = LINECALLSTATE_DISCONNECTED;
  call->pCallStatus->dwCallStateMode = LINEDISCONNECTMODE_BUSY;
  EXPECT_EQ(TSPI_lineDrop(kRequestId, H(call), nullptr, 0), LINEERR_OPERATIONFAILED);
  EXPECT_TRUE(NothingLeft());
  EXPECT_EQ(TSPI_lineDrop(kRequestId, H(call), "uu", 2), LINEERR_USERUSERINFOTOOBIG);
  EXPECT_TRUE(Logged(
      LogFormat("TSPI_lineDrop( hdCall=x%" PRIxPTR " )", reinterpret_cast<uintptr_t>(H(call)))));
}

TEST_F(CallControlTest, DroppedCallIsFreeOfItsCommandWhenTheClearingEventComes) {
  Connect101To102();
  CallRecord* call = Only(kExt101);
  ASSERT_EQ(TSPI_lineDrop(kRequestId, H(call), nullptr, 0), kAccepted);
  ASSERT_TRUE(Settled());
  // The clearing event that follows finds the call free of its command.
  EXPECT_EQ(call->bCommandPending.load(), 0u);
  Dispatch(kClearInform, {{1, ExtParam(1)}, {2, ExtParam(2)}});
  EXPECT_EQ(StatesPosted(kExt101).back(), DWORD_PTR{LINECALLSTATE_IDLE});
  EXPECT_TRUE(NothingLeft());
}

// ---- Admission ----

TEST_F(CallControlTest, CallRequestsRefuseHandlesThatAreNoLiveCallOfAnOpenLine) {
  Offer101To102();
  CallRecord* called = Only(kExt102);
  alignas(16) uint8_t notACall[64] = {};
  auto* freed = PoolNew<CallRecord>();
  ASSERT_NE(freed, nullptr);
  const HDRVCALL stale = H(freed);
  PoolDelete(freed);
  struct Target {
    const char* name;
    HDRVCALL handle;
    LONG result;
  } targets[] = {
      {"freed record", stale, LINEERR_INVALCALLHANDLE},
      {"no pool block", reinterpret_cast<HDRVCALL>(notACall), LINEERR_INVALCALLHANDLE},
      {"line handle", reinterpret_cast<HDRVCALL>(LineHandle(kExt102)), LINEERR_INVALCALLHANDLE},
      {"null", nullptr, LINEERR_INVALCALLHANDLE},
  };
  for (const Target& t : targets) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(TSPI_lineDial(kRequestId, t.handle, u"1", 0), t.result);
    EXPECT_EQ(TSPI_lineAnswer(kRequestId, t.handle, nullptr, 0), t.result);
    EXPECT_EQ(TSPI_lineDrop(kRequestId, t.handle, nullptr, 0), t.result);
  }
  Owner().lineFlags.Set(kExt102, 0);
  EXPECT_EQ(TSPI_lineAnswer(kRequestId, H(called), nullptr, 0), LINEERR_OPERATIONFAILED);
  Owner().lineFlags.Set(kExt102, 1);
  EXPECT_TRUE(pbx_.commands.empty());
  EXPECT_TRUE(NothingLeft());

  // A call the PBX has cleared is refused by its handle.
  Dispatch(kClearInform, {{1, ExtParam(1)}, {2, ExtParam(2)}});
  Dispatch(kClearInform, {{1, ExtParam(2)}, {2, ExtParam(1)}});
  const HDRVCALL handle = H(called);
  ASSERT_EQ(TSPI_lineCloseCall(handle), 0);
  EXPECT_EQ(TSPI_lineDrop(kRequestId, handle, nullptr, 0), LINEERR_INVALCALLHANDLE);
  EXPECT_TRUE(NothingLeft());
  // And the line closes without waiting for anything.
  EXPECT_EQ(TSPI_lineClose(LineHandle(kExt102)), 0);
}

// ---- Concurrency ----

TEST_F(CallControlTest, MakeCallsOnTwoLinesAtOnceBothComplete) {
  for (int round = 0; round < 10; ++round) {
    HDRVCALL first = nullptr;
    HDRVCALL second = nullptr;
    LONG results[2] = {};
    std::thread a([&] { results[0] = MakeCall(kExt101, u"103", &first, 0x51); });
    std::thread b([&] { results[1] = MakeCall(kExt102, u"103", &second, 0x52); });
    a.join();
    b.join();
    EXPECT_EQ(results[0], 0x51);
    EXPECT_EQ(results[1], 0x52);
    ASSERT_TRUE(Settled());
    ASSERT_NE(CallOfHandle(first), nullptr);
    ASSERT_NE(CallOfHandle(second), nullptr);
    EXPECT_EQ(Completions().size(), 2u);
    EXPECT_TRUE(NothingLeft());
    // Dropped and cleared again for the next round.
    EXPECT_EQ(TSPI_lineDrop(0x53, first, nullptr, 0), 0x53);
    EXPECT_EQ(TSPI_lineDrop(0x54, second, nullptr, 0), 0x54);
    ASSERT_TRUE(Settled());
    ASSERT_EQ(TSPI_lineCloseCall(first), 0);
    ASSERT_EQ(TSPI_lineCloseCall(second), 0);
    EXPECT_TRUE(Calls(kExt101).empty());
    EXPECT_TRUE(Calls(kExt102).empty());
    ClearRecords();
  }
}

TEST_F(CallControlTest, DropRacingTheClearingEventThatFreesItsCall) {
  RaceWithTheClearingEvent(
      [](HDRVCALL call) { return TSPI_lineDrop(kRequestId, call, nullptr, 0); },
      {LINEERR_INVALCALLHANDLE});
}

}  // namespace
}  // namespace qrvn::provider

// Forwarding, call completion and line status requests through their exported functions against
// a scripted PBX: the feature commands the PBX receives, the results and LINE_REPLY, the
// notifications and their order, the refusals, and the instance left free after each.
#include "provider/control/line_feature_requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cinttypes>
#include <string>
#include <vector>

#include "feature_request_fixture.h"
#include "forward_list_builder.h"
#include "platform/clock.h"
#include "provider/calls/call_handle.h"
#include "provider/control/feature_commands.h"
#include "provider/core/memory_pool.h"

namespace qrvn::provider {
namespace {

using namespace testing;

// All bits set. The status argument is only ever this value or zero, and the "status 1" case shows
// that any other value is refused with LINEERR_INVALPARAM.
constexpr DWORD kSet = 0xFFFFFFFF;

// Extension 101's forwarding, call completion and line status requests.
class LineFeatureRequestsTest : public FeatureRequestFixture {
 protected:
  static constexpr DRV_REQUESTID kRequestId = 0x2A;
  // An accepted asynchronous request returns its own request ID, so this is the success result.
  // The log prints it as "x2a".
  static constexpr LONG kAccepted = static_cast<LONG>(kRequestId);

  // True when nothing holds the instance and no request is counted on a line or call.
  bool InstanceFree() {
    // Wait(0) takes the semaphore only if no one holds it. A free instance therefore has no busy
    // count and a semaphore that can be taken at once.
    bool free =
        Owner().admission.providerBusy.load() == 0 && Owner().admission.providerSemaphore->Wait(0);
    // The probe took the semaphore, so it gives it back. Otherwise the next request would find the
    // instance held.
    if (free) Owner().admission.providerSemaphore->Release();
    // Every line of the call model must be back to zero outstanding requests, not just extension
    // 101.
    for (uint32_t i = 0; i < kCallModelLines; ++i) free = free && L(i).requestCount == 0;
    return free;
  }
  // The completions and line device states posted since the last Reset, in order:
  // LINE_REPLY as its result, LINE_LINEDEVSTATE as its state.
  std::vector<std::pair<DWORD, DWORD_PTR>> Replies() {
    // LINE_REPLY carries the request ID in p1 and the result in p2, so p2 is kept, and 0 means
    // success. LINE_CALLINFO and other messages are left out.
    std::vector<std::pair<DWORD, DWORD_PTR>> found;
    for (const PostedEvent& e : events_) {
      if (e.msg == LINE_REPLY) found.emplace_back(LINE_REPLY, e.p2);
      if (e.msg == LINE_LINEDEVSTATE) found.emplace_back(LINE_LINEDEVSTATE, e.p1);
    }
    return found;
  }

  HDRVLINE Line101() { return provider_->Handle(kExt101); }
  LINEDEVSTATUS& Status101() { return *L(kExt101).devStatus; }

  // TSPI_lineForward on extension 101 with the given forwarding settings.
  LONG Forward(const LINEFORWARDLIST* list, const ForwardSettings& settings, DWORD addressId = 0,
               const LINECALLPARAMS* callParams = nullptr) {
    const ForwardArgs args{kRequestId, Line101(), 0, addressId, list, callParams};
    // The settings reach the request through the callback given to ForwardSpec, so each case can
    // pick normal or extended mode without touching the instance's configuration.
    LONG result = RunRequest(ForwardSpec(args, [settings](CVN2448Driver&) { return settings; }));
    // The request finishes on another thread. Waiting for idle keeps Sent and Replies from being
    // read before it ends.
    EXPECT_TRUE(WaitIdle());
    return result;
  }

  // A call of 101 to 102 that found 102 busy.
  CallRecord* BusyCall() {
    // Extension 1 goes off hook and dials extension 2. The failure inform with parameter 3 then
    // leaves the call BUSY, which the check below confirms.
    Dispatch(kServiceBeginInform, {{1, ExtParam(1)}});
    Dispatch(kDialingInform, {{1, ExtParam(1)}, {2, ExtParam(2)}});
    Dispatch(kServiceFailedInform, {{1, ExtParam(1)}, {3, {3}}});
    // The single call on extension 101. Completion is tried only on that busy call.
    CallRecord* call = Only(kExt101);
    EXPECT_EQ(StateOf(call), LINECALLSTATE_BUSY);
    return call;
  }
  LONG Complete(CallRecord* call, DWORD mode, LPDWORD id) {
    LONG result = TSPI_lineCompleteCall(kRequestId, CallHandleOf(call), id, mode, 0);
    EXPECT_TRUE(WaitIdle());
    return result;
  }
  LONG SetStatus(DWORD toChange, DWORD status) {
    LONG result = TSPI_lineSetLineDevStatus(kRequestId, Line101(), toChange, status);
    EXPECT_TRUE(WaitIdle());
    return result;
  }
};

// An accepted request that posts one LINE_REPLY with result 0 and no line device state.
const std::vector<std::pair<DWORD, DWORD_PTR>> kReplyOk = {{LINE_REPLY, 0}};

// ---- Forwarding ----

TEST_F(LineFeatureRequestsTest, CancelAllInNormalModeClearsOnlyWhatThePbxReportsSet) {
  // The two answers differ only in parameter 3. The code treats 1 as "the item is set" and 0 as
  // "not set".
  const PbxAnswer set = PbxAnswer::Accept({{1, kDevice101}, {2, {1}}, {3, {1}}});
  const PbxAnswer unset = PbxAnswer::Accept({{1, kDevice101}, {2, {1}}, {3, {0}}});
  const Bytes query1 = Feature(kFeatureQueryCommand, kItemForwarding);
  const Bytes query2 = Feature(kFeatureQueryCommand, kItemDoNotDisturb);
  const Bytes clear1 = Feature(kFeatureClearCommand, kItemForwarding);
  const Bytes clear2 = Feature(kFeatureClearCommand, kItemDoNotDisturb);
  struct Case {
    const char* name;
    std::vector<PbxAnswer> script;
    LONG result;
    std::vector<Bytes> sent;
  } cases[] = {
      {"nothing set", {unset, unset}, kAccepted, {query1, query2}},
      {"forwarding set", {set, PbxAnswer::Accept(), unset}, kAccepted, {query1, clear1, query2}},
      {"both set",
       {set, PbxAnswer::Accept(), set, PbxAnswer::Accept()},
       kAccepted,
       {query1, clear1, query2, clear2}},
      {"a refused clear is not examined",
       {set, PbxAnswer::Refuse(), set, PbxAnswer::Refuse()},
       kAccepted,
       {query1, clear1, query2, clear2}},
      {"reply without state",
       {PbxAnswer::Accept(), PbxAnswer::Accept()},
       kAccepted,
       {query1, query2}},
      {"refused query", {PbxAnswer::Refuse()}, LINEERR_OPERATIONFAILED, {query1}},
      {"failed query", {unset, PbxAnswer::Fail()}, LINEERR_OPERATIONFAILED, {query1, query2}},
      {"failed clear", {set, PbxAnswer::Fail()}, LINEERR_OPERATIONFAILED, {query1, clear1}},
  };
  // With no list, the request queries forwarding and then do not disturb, and clears each one only
  // when its query answers "set". For example, "forwarding set" consumes set, Accept and unset,
  // sending query1, clear1 and query2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // The PBX gives one scripted answer per command, in order. A short script, as in "refused
    // query", ends the sequence after that command.
    pbx_.script.assign(c.script.begin(), c.script.end());
    // Without a PBX session the instance forwards in normal mode.
    EXPECT_EQ(TSPI_lineForward(kRequestId, Line101(), 0, 0, nullptr, 0, nullptr, nullptr, nullptr),
              c.result);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Sent(), c.sent);
    // Only an accepted cancel posts a reply. A failed one leaves nothing posted.
    EXPECT_EQ(Replies(), c.result == kAccepted ? kReplyOk : decltype(kReplyOk){});
    EXPECT_TRUE(InstanceFree());
  }
}

// In extended mode a cancel, with either no list or an empty one, is a single clear of the
// all-forwardings item. Nothing is queried first.
TEST_F(LineFeatureRequestsTest, CancelAllInExtendedModeSendsOnlyItem13) {
  ForwardListBuffer empty(std::vector<ForwardEntry>{});
  struct Case {
    const char* name;
    const LINEFORWARDLIST* list;
    PbxAnswer answer;
    LONG result;
  } cases[] = {
      {"no list, accepted", nullptr, PbxAnswer::Accept(), kAccepted},
      {"empty list, refused reply not examined", empty.List(), PbxAnswer::Refuse(), kAccepted},
      {"failed send", nullptr, PbxAnswer::Fail(), LINEERR_OPERATIONFAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    pbx_.script = {c.answer};
    // A refused clear still ends as accepted because its answer is not examined. Only a failed
    // send gives LINEERR_OPERATIONFAILED.
    EXPECT_EQ(Forward(c.list, SettingsOf(true)), c.result);
    EXPECT_EQ(Sent(), std::vector<Bytes>{Feature(kFeatureClearCommand, kItemForwardingAll)});
    EXPECT_EQ(Replies(), c.result == kAccepted ? kReplyOk : decltype(kReplyOk){});
    EXPECT_TRUE(InstanceFree());
  }
}

// Each list becomes exactly one feature set command. In extended mode, parameters 3/4 hold the
// internal forwarding and 5/6 the external one. A plain mode fills both pairs, and list order
// doesn't matter: in "extended external and internal" the internal entry 2001 lands in 3/4
// although it is listed second.
TEST_F(LineFeatureRequestsTest, ForwardingSendsOneFeatureSetWithTheListsForwardings) {
  const Bytes dest2001 = ExtensionDestination("2001");
  const Bytes dest2002 = ExtensionDestination("2002");
  struct Case {
    const char* name;
    ForwardSettings settings;
    std::vector<ForwardEntry> entries;
    Bytes command;
  } cases[] = {
      {"normal busy",
       SettingsOf(false),
       {{LINEFORWARDMODE_BUSY, "2001"}},
       Feature(kFeatureSetCommand, kItemForwarding, {{3, {2}}, {4, dest2001}})},
      {"extended plain no answer",
       SettingsOf(true),
       {{LINEFORWARDMODE_NOANSW, "2001"}},
       Feature(kFeatureSetCommand, kItemForwarding,
               {{3, {3}}, {4, dest2001}, {5, {3}}, {6, dest2001}})},
      {"extended external and internal",
       SettingsOf(true),
       {{LINEFORWARDMODE_BUSYEXTERNAL, "2002"}, {LINEFORWARDMODE_BUSYINTERNAL, "2001"}},
       Feature(kFeatureSetCommand, kItemForwarding,
               {{3, {2}}, {4, dest2001}, {5, {2}}, {6, dest2002}})},
      {"extended external alone",
       SettingsOf(true),
       {{LINEFORWARDMODE_UNCONDEXTERNAL, "2002"}},
       Feature(kFeatureSetCommand, kItemForwarding, {{5, {1}}, {6, dest2002}})},
      {"unconditional through the local access code",
       SettingsOf(false, "9", "0"),
       {{LINEFORWARDMODE_UNCOND, "9123456789"}},
       Feature(kFeatureSetCommand, kItemForwarding,
               {{3, {5}}, {4, DialledDestination("9123456789")}})},
      {"parentheses and hyphen kept",
       SettingsOf(false),
       {{LINEFORWARDMODE_BUSYNA, "(20)-1"}},
       Feature(kFeatureSetCommand, kItemForwarding,
               {{3, {4}}, {4, ExtensionDestination("(20)-1")}})},
      {"do not disturb",
       SettingsOf(false),
       {{LINEFORWARDMODE_UNCOND, std::nullopt}},
       Feature(kFeatureSetCommand, kItemDoNotDisturb)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    ForwardListBuffer list(c.entries);
    EXPECT_EQ(Forward(list.List(), c.settings), kAccepted);
    EXPECT_EQ(Sent(), std::vector<Bytes>{c.command});
    EXPECT_EQ(Replies(), kReplyOk);
    EXPECT_TRUE(InstanceFree());
  }
  // The provider log records both the call, with the line handle in hex, and its return value.
  const std::string log = ProviderLogText();
  const std::string entry =
      LogFormat("TSPI_lineForward( hdLine=x%" PRIxPTR " )", reinterpret_cast<uintptr_t>(Line101()));
  EXPECT_NE(log.find(entry), std::string::npos);
  EXPECT_NE(log.find("TSPI_lineForward = x2a"), std::string::npos);
}

// Every refusal here returns its error from the call itself and posts no reply. The first four are
// rejected before any command reaches the PBX; the last two after one command.
TEST_F(LineFeatureRequestsTest, RefusedForwardingsLeaveNothingBehind) {
  ForwardListBuffer two({{LINEFORWARDMODE_BUSY, "2001"}, {LINEFORWARDMODE_NOANSW, "2002"}});
  ForwardListBuffer plus({{LINEFORWARDMODE_BUSY, "+2001"}});
  ForwardListBuffer good({{LINEFORWARDMODE_BUSY, "2001"}});
  LINECALLPARAMS callParams{};
  callParams.dwTotalSize = sizeof callParams;
  struct Case {
    const char* name;
    const LINEFORWARDLIST* list;
    DWORD addressId;
    const LINECALLPARAMS* callParams;
    std::vector<PbxAnswer> script;
    LONG result;
    size_t sent;
  } cases[] = {
      {"two entries in normal mode", two.List(), 0, nullptr, {}, LINEERR_INVALPARAM, 0},
      {"address beyond the line's", good.List(), 1, nullptr, {}, LINEERR_INVALADDRESSID, 0},
      {"call parameters", good.List(), 0, &callParams, {}, LINEERR_OPERATIONFAILED, 0},
      {"plus sign", plus.List(), 0, nullptr, {}, LINEERR_INVALADDRESS, 0},
      {"refused", good.List(), 0, nullptr, {PbxAnswer::Refuse(21)}, LINEERR_OPERATIONFAILED, 1},
      {"not sent", good.List(), 0, nullptr, {PbxAnswer::Fail()}, LINEERR_OPERATIONFAILED, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    pbx_.script.assign(c.script.begin(), c.script.end());
    EXPECT_EQ(TSPI_lineForward(kRequestId, Line101(), 0, c.addressId, c.list, 0, nullptr, nullptr,
                               c.callParams),
              c.result);
    // After each refusal, a plain one-entry forward must still be accepted. This shows that
    // nothing stays held or counted on the line.
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(pbx_.commands.size(), c.sent);
    EXPECT_TRUE(Replies().empty());
    EXPECT_TRUE(InstanceFree());
    // The next request on the line goes through.
    EXPECT_EQ(
        TSPI_lineForward(kRequestId, Line101(), 0, 0, good.List(), 0, nullptr, nullptr, nullptr),
        kAccepted);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Replies(), kReplyOk);
    EXPECT_TRUE(InstanceFree());
  }
  {
    SCOPED_TRACE("closed line");
    Reset();
    // Clearing the line's flags closes it. The request then fails before anything is sent.
    Owner().lineFlags.Set(kExt101, 0);
    EXPECT_EQ(Forward(good.List(), SettingsOf(false)), LINEERR_OPERATIONFAILED);
    EXPECT_TRUE(pbx_.commands.empty());
    EXPECT_TRUE(InstanceFree());
  }
}

// ---- Call completion ----

TEST_F(LineFeatureRequestsTest, CallbackCompletionMarksTheCallAndCompletesWithoutNotifications) {
  CallRecord* call = BusyCall();
  ASSERT_NE(call, nullptr);
  // Reset drops the traffic of setting up the busy call, so only the completion's own traffic is
  // checked.
  Reset();
  DWORD completionId = 0;
  EXPECT_EQ(Complete(call, LINECALLCOMPLMODE_CALLBACK, &completionId), kAccepted);
  EXPECT_EQ(Sent(), std::vector<Bytes>{Feature(kFeatureCommandCommand, kCompletionCallback)});
  // The completion ID is written both to the caller's variable and to the call info, and the
  // reason becomes call completion. Even so, no LINE_CALLINFO is posted for a callback.
  EXPECT_EQ(completionId, 1u);
  EXPECT_EQ(InfoOf(call)->dwCompletionID, 1u);
  EXPECT_EQ(InfoOf(call)->dwReason, LINECALLREASON_CALLCOMPLETION);
  EXPECT_TRUE(Posted(kExt101, LINE_CALLINFO).empty());
  // The PBX's feature status reports count callbacks.
  EXPECT_EQ(Status101().dwNumCallCompletions, 0u);
  EXPECT_EQ(Replies(), kReplyOk);
  EXPECT_TRUE(InstanceFree());
  // The call's own request counter must drop back to zero as well as the instance's.
  EXPECT_EQ(call->dwRequestsInProgress.load(), 0u);
}

TEST_F(LineFeatureRequestsTest, IntrusionReportsItsCompletionAndLeavesOutstandingOnesCounted) {
  CallRecord* call = BusyCall();
  ASSERT_NE(call, nullptr);
  // Runs with no outstanding completions and with two. Either way the count ends where it started.
  for (const DWORD outstanding : {0u, 2u}) {
    SCOPED_TRACE(outstanding);
    Reset();
    Status101().dwNumCallCompletions = outstanding;
    DWORD completionId = 0;
    EXPECT_EQ(Complete(call, LINECALLCOMPLMODE_INTRUDE, &completionId), kAccepted);
    EXPECT_EQ(Sent(), std::vector<Bytes>{Feature(kFeatureCommandCommand, kCompletionIntrude)});
    EXPECT_EQ(completionId, 1u);
    // Every posted message is kept here, not just replies. For LINE_REPLY, p1 is the request ID,
    // so the reply shows up as kRequestId.
    std::vector<std::pair<DWORD, DWORD_PTR>> seen;
    for (const PostedEvent& e : events_) seen.emplace_back(e.msg, e.p1);
    // An intrusion first reports its completion ID, then the reason, then the ID again, and next
    // two NUMCOMPLETIONS notes. The reply comes last.
    const std::vector<std::pair<DWORD, DWORD_PTR>> expected = {
        {LINE_CALLINFO, LINECALLINFOSTATE_COMPLETIONID},
        {LINE_CALLINFO, LINECALLINFOSTATE_REASON},
        {LINE_CALLINFO, LINECALLINFOSTATE_COMPLETIONID},
        {LINE_LINEDEVSTATE, LINEDEVSTATE_NUMCOMPLETIONS},
        {LINE_LINEDEVSTATE, LINEDEVSTATE_NUMCOMPLETIONS},
        {LINE_REPLY, kRequestId},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(Status101().dwNumCallCompletions, outstanding);
    EXPECT_TRUE(InstanceFree());
  }
}

TEST_F(LineFeatureRequestsTest, RefusedCompletionsLeaveNothingBehind) {
  CallRecord* busy = BusyCall();
  // A call that has just started on 102 is at dial tone, not busy, so completing it is refused for
  // its state.
  Dispatch(kServiceBeginInform, {{1, ExtParam(2)}});
  CallRecord* dialTone = Only(kExt102);
  ASSERT_NE(busy, nullptr);
  ASSERT_NE(dialTone, nullptr);
  // Taking a call block from the pool and freeing it at once yields a handle that no live call
  // has.
  auto* gone = PoolNew<CallRecord>();
  ASSERT_NE(gone, nullptr);
  const HDRVCALL stale = CallHandleOf(gone);
  PoolDelete(gone);
  DWORD completionId = 0;
  struct Case {
    const char* name;
    HDRVCALL call;
    DWORD mode;
    LPDWORD id;
    std::vector<PbxAnswer> script;
    LONG result;
    size_t sent;
  } cases[] = {
      {"no completion ID pointer",
       CallHandleOf(busy),
       LINECALLCOMPLMODE_CALLBACK,
       nullptr,
       {},
       LINEERR_INVALPOINTER,
       0},
      {"camp-on",
       CallHandleOf(busy),
       LINECALLCOMPLMODE_CAMPON,
       &completionId,
       {},
       LINEERR_INVALCALLCOMPLMODE,
       0},
      {"message",
       CallHandleOf(busy),
       LINECALLCOMPLMODE_MESSAGE,
       &completionId,
       {},
       LINEERR_INVALCALLCOMPLMODE,
       0},
      {"call not busy",
       CallHandleOf(dialTone),
       LINECALLCOMPLMODE_CALLBACK,
       &completionId,
       {},
       LINEERR_INVALCALLSTATE,
       0},
      {"stale handle",
       stale,
       LINECALLCOMPLMODE_CALLBACK,
       &completionId,
       {},
       LINEERR_INVALCALLHANDLE,
       0},
      {"refused",
       CallHandleOf(busy),
       LINECALLCOMPLMODE_INTRUDE,
       &completionId,
       {PbxAnswer::Refuse()},
       LINEERR_OPERATIONFAILED,
       1},
      {"not sent",
       CallHandleOf(busy),
       LINECALLCOMPLMODE_CALLBACK,
       &completionId,
       {PbxAnswer::Fail()},
       LINEERR_OPERATIONFAILED,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    pbx_.script.assign(c.script.begin(), c.script.end());
    EXPECT_EQ(TSPI_lineCompleteCall(kRequestId, c.call, c.id, c.mode, 0), c.result);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(pbx_.commands.size(), c.sent);
    EXPECT_TRUE(events_.empty());
    // No refusal may leave a completion ID on the busy call or a request counted on either call.
    EXPECT_EQ(InfoOf(busy)->dwCompletionID, 0u);
    EXPECT_TRUE(InstanceFree());
    EXPECT_EQ(busy->dwRequestsInProgress.load(), 0u);
    EXPECT_EQ(dialTone->dwRequestsInProgress.load(), 0u);
  }
  // Once all the refusals are done, the same busy call still accepts a callback completion.
  Reset();
  EXPECT_EQ(Complete(busy, LINECALLCOMPLMODE_CALLBACK, &completionId), kAccepted);
  EXPECT_EQ(Replies(), kReplyOk);
}

TEST_F(LineFeatureRequestsTest, UncompleteNeedsAnOutstandingCompletion) {
  // With no outstanding completion on the line, the cancel is refused before anything is sent.
  EXPECT_EQ(TSPI_lineUncompleteCall(kRequestId, Line101(), 1), LINEERR_INVALCOMPLETIONID);
  EXPECT_TRUE(pbx_.commands.empty());
  EXPECT_TRUE(InstanceFree());

  Status101().dwNumCallCompletions = 1;
  pbx_.script = {PbxAnswer::Refuse()};
  // With one completion counted, a refused cancel fails synchronously and leaves the instance
  // free.
  EXPECT_EQ(TSPI_lineUncompleteCall(kRequestId, Line101(), 1), LINEERR_OPERATIONFAILED);
  EXPECT_TRUE(InstanceFree());
  // Reset drops the refused cancel's traffic, so Sent below shows only the accepted one.
  Reset();

  EXPECT_EQ(TSPI_lineUncompleteCall(kRequestId, Line101(), 1), kAccepted);
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(Sent(), std::vector<Bytes>{Feature(kFeatureCommandCommand, kCompletionCancel)});
  EXPECT_EQ(Replies(), kReplyOk);
  // The PBX's report of the cancelled completion lowers the count.
  EXPECT_EQ(Status101().dwNumCallCompletions, 1u);
  EXPECT_TRUE(InstanceFree());
}

// ---- Line status ----

TEST_F(LineFeatureRequestsTest, LineStatusChangesReportWhatChangedAfterTheReply) {
  // The message waiting parameter built from the callback number configured below; the cases fix
  // its exact bytes.
  const Bytes callbackText = {1, 0, 0, 0, 0, '1', '2', '3', '4'};
  constexpr DWORD kConnected = LINEDEVSTATUSFLAGS_CONNECTED;
  constexpr DWORD kMsgWait = LINEDEVSTATUSFLAGS_MSGWAIT;
  constexpr DWORD kInService = LINEDEVSTATUSFLAGS_INSERVICE;
  struct Case {
    const char* name;
    DWORD flagsBefore;
    uint16_t controlBefore;
    DWORD toChange;
    DWORD status;
    std::vector<PbxAnswer> script;
    LONG result;
    std::vector<Bytes> sent;
    std::vector<DWORD> notes;
    DWORD flagsAfter;
    uint16_t controlAfter;
  } cases[] = {
      {"connect",
       kInService,
       0,
       kConnected,
       kSet,
       {},
       kAccepted,
       {},
       {LINEDEVSTATE_CONNECTED},
       kInService | kConnected,
       0},
      {"connect again",
       kInService | kConnected,
       0,
       kConnected,
       kSet,
       {},
       kAccepted,
       {},
       {},
       kInService | kConnected,
       0},
      {"disconnect",
       kInService | kConnected,
       0,
       kConnected,
       0,
       {},
       kAccepted,
       {},
       {LINEDEVSTATE_DISCONNECTED},
       kInService,
       0},
      {"message waiting on",
       kInService,
       0,
       kMsgWait,
       kSet,
       {},
       kAccepted,
       {Feature(kFeatureSetCommand, kItemMessageWaiting, {{3, callbackText}})},
       {LINEDEVSTATE_MSGWAITON},
       kInService,
       0},
      {"message waiting off",
       kInService | kMsgWait,
       0,
       kMsgWait,
       0,
       {},
       kAccepted,
       {Feature(kFeatureClearCommand, kItemMessageWaiting, {{3, callbackText}})},
       {LINEDEVSTATE_MSGWAITOFF},
       kInService | kMsgWait,
       0},
      {"message waiting already off",
       kInService,
       0,
       kMsgWait,
       0,
       {},
       kAccepted,
       {},
       {},
       kInService,
       0},
      {"in service already", kInService, 0, kInService, kSet, {}, kAccepted, {}, {}, kInService, 0},
      {"out of service",
       kInService,
       0,
       kInService,
       0,
       {},
       kAccepted,
       {},
       {LINEDEVSTATE_OUTOFSERVICE},
       kInService,
       1},
      {"back in service",
       kInService,
       1,
       kInService,
       kSet,
       {},
       kAccepted,
       {},
       {LINEDEVSTATE_INSERVICE},
       kInService,
       0},
      {"line control of a line the PBX has out of service",
       0,
       0,
       kInService,
       0,
       {},
       kAccepted,
       {},
       {},
       0,
       1},
      {"all three in order",
       kInService,
       1,
       kConnected | kMsgWait | kInService,
       kSet,
       {},
       kAccepted,
       {Feature(kFeatureSetCommand, kItemMessageWaiting, {{3, callbackText}})},
       {LINEDEVSTATE_CONNECTED, LINEDEVSTATE_MSGWAITON, LINEDEVSTATE_INSERVICE},
       kInService | kConnected,
       0},
      {"refused message waiting changes nothing",
       kInService,
       1,
       kConnected | kMsgWait | kInService,
       kSet,
       {PbxAnswer::Refuse()},
       LINEERR_OPERATIONFAILED,
       {Feature(kFeatureSetCommand, kItemMessageWaiting, {{3, callbackText}})},
       {},
       kInService,
       1},
      {"status 1", kInService, 0, kConnected, 1, {}, LINEERR_INVALPARAM, {}, {}, kInService, 0},
      {"locked",
       kInService,
       0,
       kConnected | LINEDEVSTATUSFLAGS_LOCKED,
       kSet,
       {},
       LINEERR_INVALPARAM,
       {},
       {},
       kInService,
       0},
  };
  // Set once for all cases. The message waiting cases need a non-empty callback number.
  Owner().config.msgWaitCallback = {'1', '2', '3', '4', 0, 0, 0, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Status101().dwDevStatusFlags = c.flagsBefore;
    L(kExt101).lineControlFlag = c.controlBefore;
    pbx_.script.assign(c.script.begin(), c.script.end());
    // The refused case shows that changes are applied only after the PBX accepts. Connected stays
    // unset and lineControlFlag stays 1, even though connected comes first in the order.
    EXPECT_EQ(SetStatus(c.toChange, c.status), c.result);
    EXPECT_EQ(Sent(), c.sent);
    std::vector<std::pair<DWORD, DWORD_PTR>> expected;
    if (c.result == kAccepted) expected.emplace_back(LINE_REPLY, 0);
    for (DWORD note : c.notes) expected.emplace_back(LINE_LINEDEVSTATE, note);
    EXPECT_EQ(Replies(), expected);
    EXPECT_EQ(Status101().dwDevStatusFlags, c.flagsAfter);
    EXPECT_EQ(L(kExt101).lineControlFlag, c.controlAfter);
    EXPECT_TRUE(InstanceFree());
  }
  // Puts the line back in service so that the last case's value doesn't outlive the test.
  L(kExt101).lineControlFlag = 0;
}

TEST_F(LineFeatureRequestsTest, MessageWaitingNeedsACallbackNumber) {
  // With no callback number, message waiting fails before sending. The connected change asked for
  // in the same call is not applied either.
  Owner().config.msgWaitCallback = {};
  EXPECT_EQ(SetStatus(LINEDEVSTATUSFLAGS_MSGWAIT | LINEDEVSTATUSFLAGS_CONNECTED, kSet),
            LINEERR_OPERATIONFAILED);
  EXPECT_TRUE(pbx_.commands.empty());
  EXPECT_EQ(Status101().dwDevStatusFlags & LINEDEVSTATUSFLAGS_CONNECTED, 0u);
  EXPECT_TRUE(Replies().empty());
  EXPECT_TRUE(InstanceFree());
}

TEST_F(LineFeatureRequestsTest, LineStatusRepliesAfterItsPauseWithoutHoldingTheInstance) {
  // The manual clock becomes the process clock for this test only. Time moves just when Advance is
  // called.
  platform::ManualClock clock(1'000'000);
  platform::ScopedClock scoped(clock);
  ASSERT_EQ(TSPI_lineSetLineDevStatus(kRequestId, Line101(), LINEDEVSTATUSFLAGS_CONNECTED, kSet),
            kAccepted);
  // The completion waits on the process clock; the instance is already free for others.
  ASSERT_TRUE(Eventually([&clock] { return clock.Waiters() == 1; }));
  EXPECT_TRUE(InstanceFree());
  // During the pause the instance is free for other requests, while the request is still counted
  // as active.
  EXPECT_EQ(Owner().admission.activeRequestCount.load(), 1u);
  // One millisecond short of the delay, nothing has been posted yet. The last millisecond releases
  // the reply.
  clock.Advance(kLineStatusReplyDelayMs - 1);
  EXPECT_TRUE(Replies().empty());
  clock.Advance(1);
  ASSERT_TRUE(WaitIdle());
  const std::vector<std::pair<DWORD, DWORD_PTR>> expected = {
      {LINE_REPLY, 0}, {LINE_LINEDEVSTATE, LINEDEVSTATE_CONNECTED}};
  EXPECT_EQ(Replies(), expected);
  EXPECT_NE(ProviderLogText().find("LINE_REPLY, RequestID=x2a, Code=0"), std::string::npos);
}

}  // namespace
}  // namespace qrvn::provider

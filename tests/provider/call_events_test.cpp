// The call-progress events through the real dispatch path: an extension call from off-hook to
// idle, outside numbers, failures, repeats, deferral and its end, recalls, groups, device-list
// clearing, lines that close mid-call, and events that are short, cut or name no line.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "call_fixture.h"
#include "platform/clock.h"
#include "provider/calls/call_handle.h"
#include "provider/calls/call_identity.h"
#include "provider/calls/call_status.h"
#include "provider/core/memory_pool.h"

namespace qrvn::provider {
namespace {

using testing::CallFixture;
using testing::DeviceList;
using testing::DialledParam;
using testing::DoorParam;
using testing::ExtParam;
using testing::KeyOfLine;
using testing::KindParam;
using testing::Params;
using testing::TrunkParam;
using namespace testing;

// What the fake PBX answers to a device snapshot.
struct SnapshotPbx {
  // The bytes of the most recent request, overwritten on every exchange, so a test can compare
  // only the last request sent.
  std::vector<uint8_t> lastRequest;
  std::vector<uint8_t> reply;  // empty: the exchange fails
};
// Global because the link's dataComm is a plain function pointer with no context argument; SetUp
// points it at the fixture's pbx_ and TearDown nulls it, and SnapshotDataComm dereferences it
// unchecked.
SnapshotPbx* g_snapshotPbx = nullptr;

// Answers a snapshot exchange. It records the request, returns -1 when no reply is set, and
// otherwise copies the reply into the caller's buffer and returns the count of bytes copied. The
// leading uint32_t argument is ignored.
int32_t SnapshotDataComm(uint32_t, const uint8_t* request, int32_t length, uint8_t* reply,
                         int32_t replySize) {
  g_snapshotPbx->lastRequest.assign(request, request + length);
  if (g_snapshotPbx->reply.empty()) return -1;
  // The comparison is done in size_t, so a reply longer than the buffer is cut to fit: a 20-byte
  // reply into a 16-byte buffer copies 16 bytes and returns 16.
  const auto n = static_cast<int32_t>(std::min<size_t>(g_snapshotPbx->reply.size(), replySize));
  std::memcpy(reply, g_snapshotPbx->reply.data(), static_cast<size_t>(n));
  return n;
}

// A snapshot reply: the device's mode, and the other device of its call.
std::vector<uint8_t> SnapshotReply(uint8_t mode, const std::vector<uint8_t>& other) {
  // Uses code 0x26, the same code the snapshot request carries. Tag 1 holds the mode and tag 2 the
  // other device. The tests use mode 0, which one of them calls idle, and mode 3 for a call the
  // PBX still has.
  return CtiEvent(0x26, {{1, {mode}}, {2, other}});
}

// Runs each event through the real dispatch path, with snapshot exchanges routed to pbx_ and short
// helpers for closing calls and reading line and call state.
class CallEventsTest : public CallFixture {
 protected:
  // The base SetUp runs first so that Owner() and its link exist before their dataComm is
  // replaced. pbx_ starts with an empty reply, so every snapshot exchange fails unless a test
  // fills the reply.
  void SetUp() override {
    CallFixture::SetUp();
    g_snapshotPbx = &pbx_;
    Owner().link.dataComm = &SnapshotDataComm;
  }
  // The base teardown runs while g_snapshotPbx still points at pbx_, so an exchange made during
  // teardown still finds it.
  void TearDown() override {
    CallFixture::TearDown();
    g_snapshotPbx = nullptr;
  }
  // Closes through the TSPI entry point using the record's driver handle. The result is 0 when the
  // record is released, and LINEERR_INVALCALLHANDLE when the record is already gone, as the first
  // test shows.
  LONG CloseCall(CallRecord* call) { return TSPI_lineCloseCall(CallHandleOf(call)); }
  // Counts the calls the line's device status reports as active. After a line is closed this still
  // counts calls the PBX keeps.
  DWORD Active(uint32_t line) { return L(line).devStatus->dwNumActiveCalls; }
  LINECALLINFO* Info(uint32_t line) { return InfoOf(Only(line)); }

  // Holds the reply used by SnapshotDataComm, and the last request it received.
  SnapshotPbx pbx_;
};

// Walks one internal call from 101 to 102 through every stage and checks the messages posted on
// each line at each step, the call states, the party IDs, the partner link, the active counts and
// the pool blocks freed at the end.
TEST_F(CallEventsTest, ExtensionCallFromOffHookToIdle) {
  OpenAll();
  // The off-hook report alone creates 101's dial-tone call and announces it with LINE_NEWCALL.
  EXPECT_EQ(Dispatch(kServiceBeginInform, {{1, ExtParam(1)}}), DispatchOutcome::Handled);
  CallRecord* caller = Only(kExt101);
  ASSERT_NE(caller, nullptr);
  EXPECT_EQ(StateOf(caller), LINECALLSTATE_DIALTONE);
  auto newCalls = Posted(kExt101, LINE_NEWCALL);
  ASSERT_EQ(newCalls.size(), 1u);
  // LINE_NEWCALL passes the driver's call handle in p1 and, in p2, the address where the telephony
  // service stores its own handle; the next check shows that this address was written.
  EXPECT_EQ(newCalls[0].p1, reinterpret_cast<DWORD_PTR>(CallHandleOf(caller)));
  EXPECT_EQ(newCalls[0].p2, reinterpret_cast<DWORD_PTR>(&caller->htCall));
  EXPECT_NE(caller->htCall, nullptr);  // written by the telephony service
  auto states = Posted(kExt101, LINE_CALLSTATE);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].p2, DWORD_PTR{LINEDIALTONEMODE_NORMAL});
  EXPECT_EQ(states[0].p3, DWORD_PTR{LINEMEDIAMODE_INTERACTIVEVOICE});
  EXPECT_EQ(states[0].call, caller->htCall);
  EXPECT_EQ(Active(kExt101), 1u);
  // The exact feature mask of a new dial-tone extension call. Any change to the features set at
  // creation shows up here.
  EXPECT_EQ(caller->pCallStatus->dwCallFeatures, 0xA00001C0u);

  // A second off-hook report announces nothing new.
  Dispatch(kServiceBeginInform, {{1, ExtParam(1)}});
  // The repeated off-hook report finds the existing dial-tone call and reuses it.
  EXPECT_EQ(Calls(kExt101).size(), 1u);
  EXPECT_EQ(Posted(kExt101, LINE_NEWCALL).size(), 1u);

  // Dialling an extension posts DIALING and then PROCEEDING straight after DIALTONE. It also fills
  // in the caller's origin, reason and the caller and called IDs.
  Dispatch(kDialingInform, {{1, ExtParam(1)}, {2, ExtParam(2)}});
  EXPECT_EQ(StatesPosted(kExt101),
            (std::vector<DWORD>{LINECALLSTATE_DIALTONE, LINECALLSTATE_DIALING,
                                LINECALLSTATE_PROCEEDING}));
  EXPECT_EQ(InfoOf(caller)->dwOrigin, LINECALLORIGIN_OUTBOUND);
  EXPECT_EQ(InfoOf(caller)->dwReason, LINECALLREASON_DIRECT);
  EXPECT_EQ(IdText(caller, IdPart::Caller), "101");
  EXPECT_EQ(IdText(caller, IdPart::CallerName), "Reception");
  EXPECT_EQ(IdText(caller, IdPart::Called), "102");
  EXPECT_EQ(Posted(kExt101, LINE_CALLINFO).size(), 2u);  // origin, reason

  Dispatch(kRingBackInform, {{1, ExtParam(1)}, {2, ExtParam(2)}});
  EXPECT_EQ(StateOf(caller), LINECALLSTATE_RINGBACK);
  // In the accept, tag 1 is the device that is offered the call (102) and tag 2 is the caller. The
  // accept creates 102's offering call, with an internal origin, and pairs it with 101's call.
  Dispatch(kAcceptInform, {{1, ExtParam(2)}, {2, ExtParam(1)}});
  CallRecord* called = Only(kExt102);
  ASSERT_NE(called, nullptr);
  EXPECT_EQ(StateOf(called), LINECALLSTATE_OFFERING);
  EXPECT_EQ(InfoOf(called)->dwReason, LINECALLREASON_DIRECT);
  EXPECT_EQ(InfoOf(called)->dwOrigin, LINECALLORIGIN_INTERNAL);
  EXPECT_EQ(IdText(called, IdPart::Caller), "101");
  EXPECT_EQ(IdText(called, IdPart::CallerName), "Reception");
  EXPECT_EQ(IdText(called, IdPart::Called), "102");
  EXPECT_EQ(FindPartnerCall(caller), called);
  EXPECT_EQ(FindPartnerCall(called), caller);
  // Both records carry the same non-zero related call ID, and FindBlock maps that ID back to the
  // link the caller holds.
  EXPECT_NE(InfoOf(caller)->dwRelatedCallID, 0u);
  EXPECT_EQ(InfoOf(caller)->dwRelatedCallID, InfoOf(called)->dwRelatedCallID);
  EXPECT_EQ(FindBlock(InfoOf(caller)->dwRelatedCallID), LinkOf(caller));
  EXPECT_EQ(Posted(kExt102, LINE_NEWCALL).size(), 1u);
  EXPECT_EQ(StatesPosted(kExt102), std::vector<DWORD>{LINECALLSTATE_OFFERING});

  // Changes no call state. It rings 102's line with LINEDEVSTATE_RINGING and posts one
  // device-specific message on the called call.
  Dispatch(kOfferringInform, {{1, ExtParam(2)}, {2, ExtParam(1)}});
  auto ringing = Posted(kExt102, LINE_LINEDEVSTATE);
  ASSERT_EQ(ringing.size(), 1u);
  EXPECT_EQ(ringing[0].p1, DWORD_PTR{LINEDEVSTATE_RINGING});
  auto devSpecific = Posted(kExt102, LINE_CALLDEVSPECIFIC);
  ASSERT_EQ(devSpecific.size(), 1u);
  EXPECT_EQ(devSpecific[0].p1, DWORD_PTR{10001});
  EXPECT_EQ(devSpecific[0].call, called->htCall);

  // After the connect, each side's connected ID and name are the other party's, with both the
  // address and name flags set.
  Dispatch(kConnectInform, {{1, ExtParam(2)}, {2, ExtParam(1)}});
  EXPECT_EQ(StateOf(caller), LINECALLSTATE_CONNECTED);
  EXPECT_EQ(StateOf(called), LINECALLSTATE_CONNECTED);
  EXPECT_EQ(IdText(caller, IdPart::Connected), "102");
  EXPECT_EQ(IdText(caller, IdPart::ConnectedName), "Sales");
  EXPECT_EQ(IdText(called, IdPart::Connected), "101");
  EXPECT_EQ(IdText(called, IdPart::ConnectedName), "Reception");
  EXPECT_EQ(InfoOf(called)->dwConnectedIDFlags, LINECALLPARTYID_ADDRESS | LINECALLPARTYID_NAME);
  EXPECT_EQ(called->pCallStatus->dwCallFeatures, 0x870008AAu);

  // The side that cleared (tag 1, 102) goes straight to IDLE, and the other side goes to
  // DISCONNECTED. The two LINE_CALLSTATE messages differ in p2: 1 for 101 and 0 for 102.
  Dispatch(kClearInform, {{1, ExtParam(2)}, {2, ExtParam(1)}});
  EXPECT_EQ(StateOf(called), LINECALLSTATE_IDLE);
  EXPECT_EQ(StateOf(caller), LINECALLSTATE_DISCONNECTED);
  EXPECT_EQ(Posted(kExt101, LINE_CALLSTATE).back().p2, DWORD_PTR{1});
  EXPECT_EQ(Posted(kExt102, LINE_CALLSTATE).back().p2, DWORD_PTR{0});
  // A call stops counting as active once it is idle. 102 drops to 0 right after the clearing,
  // while 101 drops only when its own service ends.
  EXPECT_EQ(Active(kExt102), 0u);
  Dispatch(kServiceEndedInform, {{1, ExtParam(1)}});
  EXPECT_EQ(StateOf(caller), LINECALLSTATE_IDLE);
  // The earlier state is kept, so the caller's record still shows that it passed through
  // DISCONNECTED.
  EXPECT_EQ(caller->dwPreviousState, LINECALLSTATE_DISCONNECTED);
  EXPECT_EQ(Active(kExt101), 0u);

  // The telephony service closes both calls; the records and their link go.
  const uint32_t blocks = ProcessPool().Count();
  // Each close frees that record. Once both are closed, the link between them goes too, and the
  // pool count drops by the seven blocks noted below.
  EXPECT_EQ(CloseCall(caller), 0);
  EXPECT_EQ(CloseCall(called), 0);
  EXPECT_TRUE(Calls(kExt101).empty());
  EXPECT_TRUE(Calls(kExt102).empty());
  EXPECT_EQ(ProcessPool().Count(), blocks - 7);  // two records, four blocks, one link
  // The record is already freed, so its handle is rejected.
  EXPECT_EQ(CloseCall(caller), LINEERR_INVALCALLHANDLE);
}

// No line is opened here, so the calls are kept only internally and nothing may be posted. The
// pool count taken first must return exactly to this value once both services end.
TEST_F(CallEventsTest, CallsOnClosedLinesAreFreedOnceTheyCannotBeReported) {
  const uint32_t blocks = ProcessPool().Count();
  Offer101To102();
  Dispatch(kConnectInform, {{1, ExtParam(2)}, {2, ExtParam(1)}});
  EXPECT_EQ(State(kExt101), LINECALLSTATE_CONNECTED);
  EXPECT_EQ(State(kExt102), LINECALLSTATE_CONNECTED);
  Dispatch(kClearInform, {{1, ExtParam(2)}, {2, ExtParam(1)}});
  // The clearing frees nothing: 102's idle call waits for the end of 102's service.
  CallRecord* idle = Only(kExt102);
  ASSERT_NE(idle, nullptr);
  EXPECT_EQ(StateOf(idle), LINECALLSTATE_IDLE);
  EXPECT_EQ(State(kExt101), LINECALLSTATE_DISCONNECTED);
  // After the clearing, 101's disconnected call is still paired with 102's idle call.
  EXPECT_EQ(FindPartnerCall(Only(kExt101)), idle);
  // 101's line is not open, so ending 101's service frees its call at once. The idle partner then
  // loses its related call ID.
  Dispatch(kServiceEndedInform, {{1, ExtParam(1)}});
  EXPECT_TRUE(Calls(kExt101).empty());
  EXPECT_EQ(InfoOf(idle)->dwRelatedCallID, 0u);
  Dispatch(kServiceEndedInform, {{1, ExtParam(2)}});
  EXPECT_TRUE(Calls(kExt102).empty());
  // Both records, their blocks and the link are all back in the pool.
  EXPECT_EQ(ProcessPool().Count(), blocks);
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(Active(kExt101), 0u);
  EXPECT_EQ(Active(kExt102), 0u);
}

// 101 (open) talks with a party whose line no application has open, and the party hangs up.
// Its idle call keeps its place and its link until the party's next service event or its
// line's close releases it; only then is 101 told that its related call is gone.
TEST_F(CallEventsTest, IdleCallOfAClosedLineIsReleasedByItsDevicesNextEventOrLineClose) {
  // The two kinds of remote party: an extension and an outside trunk.
  const struct {
    const char* name;
    uint32_t line;
    std::vector<uint8_t> device;
  } parties[] = {
      {"extension 102", kExt102, ExtParam(2)},
      {"trunk CO0001", kTrunk1, TrunkParam(1)},
  };
  // The four ways the idle call can be released. Only the line-close way uses the line argument;
  // the others report an event for the device.
  const struct {
    const char* name;
    std::function<void(uint32_t, const std::vector<uint8_t>&)> release;
  } releases[] = {
      {"service ended",
       [this](uint32_t, const auto& device) {
         Dispatch(kServiceEndedInform, {{1, device}});
       }},
      {"service failed",
       [this](uint32_t, const auto& device) {
         // A service failure with cause 29 given as tag 3.
         Dispatch(kServiceFailedInform, {{1, device}, {3, {29}}});
       }},
      {"service begun",
       [this](uint32_t, const auto& device) {
         Dispatch(kServiceBeginInform, {{1, device}});
       }},
      {"line closed",
       [this](uint32_t line, const auto&) {
         EXPECT_EQ(TSPI_lineClose(reinterpret_cast<HDRVLINE>(&L(line))), 0);
       }},
  };
  // Taken once before both loops. Each of the eight rounds must return the pool to this count, so
  // a block left over by any combination shows up in that round.
  const uint32_t blocks = ProcessPool().Count();
  for (const auto& party : parties) {
    for (const auto& release : releases) {
      SCOPED_TRACE(std::string(party.name) + ", " + release.name);
      OpenLine(kExt101);
      if (party.line == kExt102) {
        Offer101To102();
        Dispatch(kConnectInform, {{1, ExtParam(2)}, {2, ExtParam(1)}});
      } else {
        // On the trunk path, the trunk is seized and dials 101, 101 accepts as tag 1, and the two
        // connect. Both calls end up connected, like the extension path.
        Dispatch(kServiceBeginInform, {{1, TrunkParam(1)}});
        Dispatch(kDialingInform,
                 {{1, TrunkParam(1)}, {2, ExtParam(1)}, {3, DialledParam("0612345")}});
        Dispatch(kAcceptInform, {{1, ExtParam(1)}, {2, TrunkParam(1)}});
        Dispatch(kConnectInform, {{1, ExtParam(1)}, {2, TrunkParam(1)}});
      }
      CallRecord* open = Only(kExt101);
      CallRecord* idle = Only(party.line);
      ASSERT_EQ(StateOf(open), LINECALLSTATE_CONNECTED);
      ASSERT_EQ(StateOf(idle), LINECALLSTATE_CONNECTED);
      // Cleared so that the counts below include only what the clearing and the release post.
      events_.clear();

      // The party clears. Its call goes idle but stays listed on its closed line, and 101 gets a
      // single DISCONNECTED. No LINE_CALLINFO is posted yet, because the link to the idle call
      // still stands.
      Dispatch(kClearInform, {{1, party.device}, {2, ExtParam(1)}});
      EXPECT_EQ(StateOf(idle), LINECALLSTATE_IDLE);
      EXPECT_EQ(Only(party.line), idle);
      EXPECT_EQ(StateOf(open), LINECALLSTATE_DISCONNECTED);
      auto states = Posted(kExt101, LINE_CALLSTATE);
      ASSERT_EQ(states.size(), 1u);
      EXPECT_EQ(states[0].p1, DWORD_PTR{LINECALLSTATE_DISCONNECTED});
      EXPECT_EQ(states[0].p2, DWORD_PTR{1});
      EXPECT_TRUE(Posted(kExt101, LINE_CALLINFO).empty());
      EXPECT_EQ(FindPartnerCall(open), idle);

      // After the release, no idle call is left on the party's line. 101 gets exactly one
      // RELATEDCALLID change, its ID becomes 0 and its link becomes null, while its state stays
      // DISCONNECTED.
      release.release(party.line, party.device);
      for (CallRecord* call : Calls(party.line)) EXPECT_NE(StateOf(call), LINECALLSTATE_IDLE);
      auto infos = Posted(kExt101, LINE_CALLINFO);
      ASSERT_EQ(infos.size(), 1u);
      EXPECT_EQ(infos[0].p1, DWORD_PTR{LINECALLINFOSTATE_RELATEDCALLID});
      EXPECT_EQ(infos[0].call, open->htCall);
      EXPECT_EQ(InfoOf(open)->dwRelatedCallID, 0u);
      EXPECT_EQ(LinkOf(open), nullptr);
      EXPECT_EQ(StateOf(open), LINECALLSTATE_DISCONNECTED);

      // Both sides end; nothing of the call is left behind.
      Dispatch(kServiceEndedInform, {{1, party.device}});
      Dispatch(kServiceEndedInform, {{1, ExtParam(1)}});
      // Both services have ended, so closing 101's call is the last step. After it, the pool must
      // be back at the count taken before the loops.
      EXPECT_EQ(CloseCall(open), 0);
      EXPECT_TRUE(Calls(kExt101).empty());
      EXPECT_TRUE(Calls(party.line).empty());
      EXPECT_EQ(ProcessPool().Count(), blocks);
    }
  }
}

// Each side's clearing reported in turn: the side that ended first stays idle, whether its line
// is open (its call waits for TSPI_lineCloseCall) or not (it waits for its release).
TEST_F(CallEventsTest, CallClearedFirstStaysIdleWhenTheOtherSidesClearingFollows) {
  // The same pair of clearings is run once with 102's line open and once with it closed.
  for (const bool open102 : {true, false}) {
    SCOPED_TRACE(open102 ? "102 open" : "102 not open");
    OpenLine(kExt101);
    if (open102) OpenLine(kExt102);
    Offer101To102();
    Dispatch(kConnectInform, {{1, ExtParam(2)}, {2, ExtParam(1)}});
    CallRecord* caller = Only(kExt101);
    CallRecord* called = Only(kExt102);
    events_.clear();
    // 102 clears first, then 101. The second clearing moves 101 from DISCONNECTED to IDLE, and
    // 102's call, already idle, stays idle.
    Dispatch(kClearInform, {{1, ExtParam(2)}, {2, ExtParam(1)}});
    Dispatch(kClearInform, {{1, ExtParam(1)}, {2, ExtParam(2)}});
    EXPECT_EQ(StateOf(called), LINECALLSTATE_IDLE);
    EXPECT_EQ(StateOf(caller), LINECALLSTATE_IDLE);
    // 102's idle state is posted only when its line is open. With the line closed, the state
    // changes but no message is posted.
    EXPECT_EQ(StatesPosted(kExt101),
              (std::vector<DWORD>{LINECALLSTATE_DISCONNECTED, LINECALLSTATE_IDLE}));
    EXPECT_EQ(StatesPosted(kExt102),
              open102 ? std::vector<DWORD>{LINECALLSTATE_IDLE} : std::vector<DWORD>{});
    // Closing 101's call does not free 102's idle call. That call still needs its own close, or
    // its service end when the line is not open.
    EXPECT_EQ(CloseCall(caller), 0);
    if (open102) {
      EXPECT_EQ(CloseCall(called), 0);
    } else {
      Dispatch(kServiceEndedInform, {{1, ExtParam(2)}});
    }
    EXPECT_TRUE(Calls(kExt101).empty());
    EXPECT_TRUE(Calls(kExt102).empty());
    // Resets the flags kept for 102's line, so the not-open round does not see the line opened in
    // the first round.
    Owner().lineFlags.Set(kExt102, 0);
  }
}

// The telephony service closes a call once it hears LINE_CALLSTATE IDLE, on a thread of its
// own: the close may come while the clearing event is still being handled. This callback
// closes at once, the earliest it can come.
std::map<HTAPICALL, HDRVCALL> g_closeOnIdle;

// Records every message like the normal callback. On LINE_NEWCALL it remembers the pairing of the
// service handle with the driver handle. On an IDLE state it closes that call at once, from inside
// the posting, so the provider is re-entered while the clearing that posted IDLE is still being
// handled.
void CloseOnIdle(HTAPILINE line, HTAPICALL call, DWORD msg, DWORD_PTR p1, DWORD_PTR p2,
                 DWORD_PTR p3) {
  RecordCallEvent(line, call, msg, p1, p2, p3);
  // A null p2 gives no handle address to read, so the call is not tracked and is never closed by
  // this callback.
  if (msg == LINE_NEWCALL && p2 != 0) {
    g_closeOnIdle[*reinterpret_cast<HTAPICALL*>(p2)] = reinterpret_cast<HDRVCALL>(p1);
  }
  if (msg == LINE_CALLSTATE && p1 == LINECALLSTATE_IDLE) {
    if (auto it = g_closeOnIdle.find(call); it != g_closeOnIdle.end()) {
      const HDRVCALL hdCall = it->second;
      // The entry is erased before the close, so another IDLE for the same handle during or after
      // the close finds nothing and does not close the call twice.
      g_closeOnIdle.erase(it);
      TSPI_lineCloseCall(hdCall);
    }
  }
}

TEST_F(CallEventsTest, OutgoingTrunkCallEndsWhenItsExtensionsCallIsClosedDuringTheClearing) {
  OpenAll();
  g_closeOnIdle.clear();
  // Every line posts through CloseOnIdle, so any call that goes idle is closed immediately.
  for (uint32_t i = 0; i < Owner().NumberOfLines(); ++i) L(i).eventProc = &CloseOnIdle;
  Dispatch(kServiceBeginInform, {{1, ExtParam(1)}});
  Dispatch(kDialingInform, {{1, ExtParam(1)}, {2, DialledParam("02101582")}});
  Dispatch(kRingBackInform, {{1, ExtParam(1)}, {2, TrunkParam(1)}});
  Dispatch(kAcceptInform, {{1, TrunkParam(1)}, {2, ExtParam(1)}});
  // The trunk reports the number it reached, and both calls are connected before the hang-up.
  Dispatch(kReached, {{1, ExtParam(1)}, {2, TrunkParam(1)}, {3, DialledParam("2101582")}});
  ASSERT_EQ(State(kExt101), LINECALLSTATE_CONNECTED);
  ASSERT_EQ(State(kTrunk1), LINECALLSTATE_CONNECTED);
  // 101 hangs up: the extension's call goes idle first, and is closed before the trunk's
  // call is looked at.
  EXPECT_EQ(Dispatch(kClearInform, {{1, ExtParam(1)}, {2, TrunkParam(1)}}),
            DispatchOutcome::Handled);
  // The two service ends release whatever the clearing left on the extension and the trunk.
  Dispatch(kServiceEndedInform, {{1, ExtParam(1)}});
  Dispatch(kServiceEndedInform, {{1, TrunkParam(1)}});
  EXPECT_TRUE(Calls(kExt101).empty());
  EXPECT_TRUE(Calls(kTrunk1).empty());
  // The trunk's call still reached IDLE, even though the extension's record was closed in the
  // middle of the clearing.
  EXPECT_EQ(StatesPosted(kTrunk1).back(), LINECALLSTATE_IDLE);
}

// Dialling an outside number goes straight to PROCEEDING. RINGBACK comes only from an explicit
// ringback report, and repeated reports post nothing.
TEST_F(CallEventsTest, OutsideNumberProceedsAtOnceAndRingsBackOnlyWhenTold) {
  OpenAll();
  Dispatch(kServiceBeginInform, {{1, ExtParam(1)}});
  Dispatch(kDialingInform, {{1, ExtParam(1)}, {2, DialledParam("0312345")}});
  EXPECT_EQ(State(kExt101), LINECALLSTATE_PROCEEDING);
  Dispatch(kRingBackInform, {{1, ExtParam(1)}, {2, DialledParam("0312345")}});
  EXPECT_EQ(State(kExt101), LINECALLSTATE_RINGBACK);
  // The message count before the repeats; any message posted by a repeat would raise it.
  const size_t posted = events_.size();
  // A repeated ringback changes nothing.
  Dispatch(kRingBackInform, {{1, ExtParam(1)}, {2, DialledParam("0312345")}});
  EXPECT_EQ(events_.size(), posted);
  // So does a repeated dialling report.
  Dispatch(kDialingInform, {{1, ExtParam(1)}, {2, DialledParam("0312345")}});
  EXPECT_EQ(events_.size(), posted);
}

// Seizing a trunk sets the caller ID to the trunk's name, an equals sign and the dialled digits.
// Of the tag-3 bytes, the digits 0, 3 and 1 appear, and the expected text ends with a space.
TEST_F(CallEventsTest, TrunkSeizureAddsTheDialledDigitsBehindTheEqualsSign) {
  OpenAll();
  Dispatch(kServiceBeginInform, {{1, TrunkParam(1)}});
  Dispatch(kDialingInform,
           {{1, TrunkParam(1)}, {2, DialledParam("0")}, {3, {0x00, '0', '3', '1', 0x07}}});
  CallRecord* call = Only(kTrunk1);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(IdText(call, IdPart::Caller), "CO0001=031 ");
  EXPECT_EQ(StateOf(call), LINECALLSTATE_PROCEEDING);
  EXPECT_EQ(call->pCallStatus->dwCallFeatures, 0u);  // trunks offer no call control
}

// Dialling creates the dial-tone call itself when no off-hook report came, and posts all three
// states with a single LINE_NEWCALL. Dialling alone gives 102 no call.
TEST_F(CallEventsTest, DiallingWithoutAnOffHookReportMakesTheDialToneCallFirst) {
  OpenAll();
  // Parameters by tag: the dialled party may come first.
  Dispatch(kDialingInform, {{2, ExtParam(2)}, {1, ExtParam(1)}});
  EXPECT_TRUE(Calls(kExt102).empty());
  EXPECT_EQ(StatesPosted(kExt101),
            (std::vector<DWORD>{LINECALLSTATE_DIALTONE, LINECALLSTATE_DIALING,
                                LINECALLSTATE_PROCEEDING}));
  EXPECT_EQ(Posted(kExt101, LINE_NEWCALL).size(), 1u);
}

// Both dial-tone calls are made directly on 101. The dialling goes on the first one, and the
// second is idled rather than left behind.
TEST_F(CallEventsTest, SecondDialToneCallIsClearedByTheDialling) {
  OpenAll();
  CallRecord* first = NewCall(Owner(), KeyOfLine(kExt101), LINECALLSTATE_DIALTONE);
  CallRecord* second = NewCall(Owner(), KeyOfLine(kExt101), LINECALLSTATE_DIALTONE);
  Dispatch(kDialingInform, {{1, ExtParam(1)}, {2, ExtParam(3)}});
  EXPECT_EQ(StateOf(first), LINECALLSTATE_PROCEEDING);
  EXPECT_EQ(StateOf(second), LINECALLSTATE_IDLE);
}

// The clock is fixed at 1,000,000 ms and the arrival time is passed explicitly, so the deferral
// only ends when a test advances the clock.
TEST_F(CallEventsTest, DiallingWaitsForTheCompletionOfARequestOnTheDialToneCall) {
  // Deferral ends 15000 ms after arrival: time stands still here, however slow the machine.
  platform::ManualClock clock(1'000'000);
  platform::ScopedClock use(clock);
  OpenAll();
  Dispatch(kServiceBeginInform, {{1, ExtParam(1)}});
  CallRecord* call = Only(kExt101);
  // Marks a request as outstanding on the dial-tone call. Dialling on this call must then wait.
  call->bCommandPending = 1;
  EXPECT_EQ(Dispatch(kDialingInform, {{1, ExtParam(1)}, {2, ExtParam(2)}}, platform::TickCount()),
            DispatchOutcome::Handled);
  EXPECT_EQ(StateOf(call), LINECALLSTATE_DIALTONE);
  // The dialling is queued instead of applied, and the call stays at DIALTONE.
  EXPECT_EQ(analyzer_->Queue().Count(), 1u);
  call->bCommandPending = 0;  // the LINE_REPLY went out
  // With the request complete, the single queued event is handled on this pass and leaves the
  // queue.
  EXPECT_EQ(RunDeferred(), 1u);
  EXPECT_EQ(StateOf(call), LINECALLSTATE_PROCEEDING);
  EXPECT_EQ(analyzer_->Queue().Count(), 0u);
}

// An accept whose caller has no call is queued. The event arrives at 1,000,000 ms, is kept at
// 1,014,999 and is dropped at 1,015,000, with a log marker written when it is dropped.
TEST_F(CallEventsTest, OfferWithoutItsCallerIsRetriedUntil15000MsThenDropped) {
  platform::ManualClock clock(1'000'000);
  platform::ScopedClock use(clock);
  OpenAll();
  Dispatch(kAcceptInform, {{1, ExtParam(2)}, {2, ExtParam(1)}}, platform::TickCount());
  EXPECT_EQ(analyzer_->Queue().Count(), 1u);
  clock.Advance(14999);
  EXPECT_EQ(RunDeferred(), 1u);
  EXPECT_EQ(analyzer_->Queue().Count(), 1u);  // still waiting for its caller
  // One ms before the limit nothing is deleted yet, so the marker must be absent.
  EXPECT_EQ(testing::EventLogText().find("###-- QueDataDelete --###"), std::string::npos);
  clock.Advance(1);
  EXPECT_EQ(RunDeferred(), 1u);
  EXPECT_EQ(analyzer_->Queue().Count(), 0u);
  // The dropped event creates no call for 102.
  EXPECT_NE(testing::EventLogText().find("\r\n###-- QueDataDelete --###\r\n"), std::string::npos);
  EXPECT_TRUE(Calls(kExt102).empty());
}

// Once the caller's dial-tone call exists and has dialled, the next pass handles the queued
// accept. 102 is offered the call and paired with 101.
TEST_F(CallEventsTest, DeferredOfferIsHandledOnceItsCallerAppears) {
  // Deferral ends 15000 ms after arrival: time stands still here, however slow the machine.
  platform::ManualClock clock(1'000'000);
  platform::ScopedClock use(clock);
  OpenAll();
  Dispatch(kAcceptInform, {{1, ExtParam(2)}, {2, ExtParam(1)}}, platform::TickCount());
  EXPECT_EQ(analyzer_->Queue().Count(), 1u);
  Dispatch(kServiceBeginInform, {{1, ExtParam(1)}});
  Dispatch(kDialingInform, {{1, ExtParam(1)}, {2, ExtParam(2)}});
  EXPECT_EQ(RunDeferred(), 1u);
  EXPECT_EQ(State(kExt102), LINECALLSTATE_OFFERING);
  EXPECT_EQ(FindPartnerCall(Only(kExt102)), Only(kExt101));
}

// A second accept for a call that is already offered adds no call and posts nothing.
TEST_F(CallEventsTest, RepeatedOfferChangesNothing) {
  OpenAll();
  Offer101To102();
  const size_t posted = events_.size();
  Dispatch(kAcceptInform, {{1, ExtParam(2)}, {2, ExtParam(1)}});
  EXPECT_EQ(Calls(kExt102).size(), 1u);
  EXPECT_EQ(events_.size(), posted);
}

// Each failure cause maps to a call state and a disconnect mode. Causes 3 and 33 give BUSY with
// mode 0, and every other cause in the table gives DISCONNECTED with its own mode.
TEST_F(CallEventsTest, ServiceFailureCausesGiveTheirDisconnectModes) {
  OpenAll();
  const struct {
    uint8_t cause;
    DWORD state;
    DWORD mode;
  } cases[] = {
      {3, LINECALLSTATE_BUSY, 0},
      {33, LINECALLSTATE_BUSY, 0},
      {5, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_CANCELLED},
      {14, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_DONOTDISTURB},
      {15, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_INCOMPATIBLE},
      {20, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_CONGESTION},
      {29, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_BADADDRESS},
      {99, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNREACHABLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.cause));
    // Each round starts a fresh call dialling 9, so Only finds exactly one call.
    Dispatch(kServiceBeginInform, {{1, ExtParam(1)}});
    Dispatch(kDialingInform, {{1, ExtParam(1)}, {2, DialledParam("9")}});
    // Cleared so that only the messages posted by the failure are checked.
    events_.clear();
    // The cause is the second parameter, or the third behind a tag-2 parameter.
    const Params params = c.cause % 2 == 1 ? Params{{1, ExtParam(1)}, {3, {c.cause}}}
                                           : Params{{1, ExtParam(1)}, {2, {0x55}}, {3, {c.cause}}};
    Dispatch(kServiceFailedInform, params);
    CallRecord* call = Only(kExt101);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(StateOf(call), c.state);
    auto states = Posted(kExt101, LINE_CALLSTATE);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].p1, DWORD_PTR{c.state});
    EXPECT_EQ(states[0].p2, DWORD_PTR{c.mode});
    EXPECT_EQ(call->dwClearCause, ClearCauseOf(c.cause));
    // For BUSY the stored call-state mode is 1, even though the posted p2 was 0. For a
    // disconnection, both hold the disconnect mode.
    EXPECT_EQ(call->pCallStatus->dwCallStateMode, c.state == LINECALLSTATE_BUSY ? 1u : c.mode);
    // The service end, the close and the empty checks leave 101 with no call, so the next round
    // begins clean.
    Dispatch(kServiceEndedInform, {{1, ExtParam(1)}});
    EXPECT_EQ(StateOf(call), LINECALLSTATE_IDLE);
    EXPECT_EQ(CloseCall(call), 0);
    EXPECT_TRUE(Calls(kExt101).empty());
    EXPECT_EQ(Active(kExt101), 0u);
  }
}

// A failure on a call that never dialled still posts DIALING and PROCEEDING before DISCONNECTED.
TEST_F(CallEventsTest, ServiceFailureOfADialToneCallReportsDiallingFirst) {
  OpenAll();
  Dispatch(kServiceBeginInform, {{1, ExtParam(1)}});
  events_.clear();
  Dispatch(kServiceFailedInform, {{1, ExtParam(1)}, {3, {29}}});
  EXPECT_EQ(StatesPosted(kExt101),
            (std::vector<DWORD>{LINECALLSTATE_DIALING, LINECALLSTATE_PROCEEDING,
                                LINECALLSTATE_DISCONNECTED}));
}

// Ending 102's service idles only its dial-tone call. The offered call and the held call keep
// their states.
TEST_F(CallEventsTest, ServiceEndLeavesHeldAndOfferedCallsAlone) {
  OpenAll();
  Offer101To102();
  CallRecord* offered = Only(kExt102);
  CallRecord* held = NewCall(Owner(), KeyOfLine(kExt102), LINECALLSTATE_ONHOLD);
  CallRecord* dialTone = NewCall(Owner(), KeyOfLine(kExt102), LINECALLSTATE_DIALTONE);
  Dispatch(kServiceEndedInform, {{1, ExtParam(2)}});
  EXPECT_EQ(StateOf(offered), LINECALLSTATE_OFFERING);
  EXPECT_EQ(StateOf(held), LINECALLSTATE_ONHOLD);
  EXPECT_EQ(StateOf(dialTone), LINECALLSTATE_IDLE);
}

// A connect where both tags name the same trunk is accepted as handled, but creates no call and
// posts nothing.
TEST_F(CallEventsTest, TwoTrunkConnectionChangesNothing) {
  OpenAll();
  EXPECT_EQ(Dispatch(kConnectInform, {{1, TrunkParam(1)}, {2, TrunkParam(1)}}),
            DispatchOutcome::Handled);
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(Calls(kTrunk1).empty());
}

// A connect without an earlier accept creates 103's call on the spot, announced once and paired
// with 101's call.
TEST_F(CallEventsTest, AnswerWithoutAnOfferMakesTheOfferedCallOnTheFly) {
  OpenAll();
  Dispatch(kServiceBeginInform, {{1, ExtParam(1)}});
  Dispatch(kDialingInform, {{1, ExtParam(1)}, {2, ExtParam(3)}});
  Dispatch(kConnectInform, {{1, ExtParam(3)}, {2, ExtParam(1)}});
  EXPECT_EQ(State(kExt101), LINECALLSTATE_CONNECTED);
  EXPECT_EQ(State(kExt103), LINECALLSTATE_CONNECTED);
  EXPECT_EQ(FindPartnerCall(Only(kExt101)), Only(kExt103));
  EXPECT_EQ(Posted(kExt103, LINE_NEWCALL).size(), 1u);
}

// When 102 answers the offer, the dial-tone call it already had goes idle.
TEST_F(CallEventsTest, AnsweringExtensionLosesItsDialTone) {
  OpenAll();
  Dispatch(kServiceBeginInform, {{1, ExtParam(2)}});
  CallRecord* dialTone = Only(kExt102);
  Offer101To102();
  Dispatch(kConnectInform, {{1, ExtParam(2)}, {2, ExtParam(1)}});
  EXPECT_EQ(StateOf(dialTone), LINECALLSTATE_IDLE);
  EXPECT_EQ(State(kExt101), LINECALLSTATE_CONNECTED);
}

// An off-hook report while 101 still has a connected call makes the provider ask the PBX for a
// snapshot. With the idle mode in the reply, the old call and its partner go idle, and a new
// dial-tone call is appended second on 101.
TEST_F(CallEventsTest, OffHookClearsAnOldCallThePbxNoLongerHas) {
  OpenAll();
  Offer101To102();
  Dispatch(kConnectInform, {{1, ExtParam(2)}, {2, ExtParam(1)}});
  CallRecord* old = Only(kExt101);
  CallRecord* partner = Only(kExt102);
  pbx_.reply = SnapshotReply(0, ExtParam(2));  // the device is idle
  Dispatch(kServiceBeginInform, {{1, ExtParam(1)}});
  // The snapshot request: code 0x26, the device as tag 1.
  const std::vector<uint8_t> expected = {0x26, 1, 0xFF, 0, 1, 0, 5, 1, 0, 1, 0, 0};
  EXPECT_EQ(pbx_.lastRequest, expected);
  EXPECT_EQ(StateOf(old), LINECALLSTATE_IDLE);
  EXPECT_EQ(StateOf(partner), LINECALLSTATE_IDLE);
  ASSERT_EQ(Calls(kExt101).size(), 2u);
  EXPECT_EQ(StateOf(Calls(kExt101)[1]), LINECALLSTATE_DIALTONE);
  // The snapshot check also leaves its line in the event log.
  EXPECT_NE(testing::EventLogText().find("CheckModeBySnapShot[100]"), std::string::npos);
}

// With mode 3 in the reply, the connected pair is kept. When the exchange fails, nothing is
// cleared and no new call is made.
TEST_F(CallEventsTest, OffHookKeepsACallThePbxStillHas) {
  OpenAll();
  Offer101To102();
  Dispatch(kConnectInform, {{1, ExtParam(2)}, {2, ExtParam(1)}});
  pbx_.reply = SnapshotReply(3, ExtParam(1));
  Dispatch(kServiceBeginInform, {{1, ExtParam(1)}});
  EXPECT_EQ(State(kExt101), LINECALLSTATE_CONNECTED);
  EXPECT_EQ(State(kExt102), LINECALLSTATE_CONNECTED);
  // Without a snapshot nothing is decided and nothing is made.
  pbx_.reply.clear();
  Dispatch(kServiceBeginInform, {{1, ExtParam(1)}});
  EXPECT_EQ(Calls(kExt101).size(), 1u);
}

// A recall of 101 concerning 102 offers 101 a call with the reminder reason and bRecall set. A
// repeated recall adds no call and posts nothing.
TEST_F(CallEventsTest, RecallIsOfferedAsAReminderOnce) {
  OpenAll();
  Dispatch(kServiceBeginInform, {{1, ExtParam(2)}});
  Dispatch(kDialingInform, {{1, ExtParam(2)}, {2, DialledParam("9")}});
  Dispatch(kRecall, {{1, ExtParam(1)}, {2, {1}}, {3, ExtParam(2)}});
  CallRecord* recall = Only(kExt101);
  ASSERT_NE(recall, nullptr);
  EXPECT_EQ(StateOf(recall), LINECALLSTATE_OFFERING);
  EXPECT_EQ(InfoOf(recall)->dwReason, LINECALLREASON_REMINDER);
  EXPECT_EQ(recall->bRecall, 1u);
  const size_t posted = events_.size();
  Dispatch(kRecall, {{1, ExtParam(1)}, {2, {1}}, {3, ExtParam(2)}});
  EXPECT_EQ(Calls(kExt101).size(), 1u);
  EXPECT_EQ(events_.size(), posted);
}

// The recall arrives with no call to recall, so it is queued. The raw record in the queue still
// carries the recall code right after its header.
TEST_F(CallEventsTest, DeferredRecallComesBackAsARecall) {
  // Deferral ends 15000 ms after arrival: time stands still here, however slow the machine.
  platform::ManualClock clock(1'000'000);
  platform::ScopedClock use(clock);
  OpenAll();
  Dispatch(kRecall, {{1, ExtParam(1)}, {2, {1}}, {3, ExtParam(2)}}, platform::TickCount());
  ASSERT_EQ(analyzer_->Queue().Count(), 1u);
  uint8_t buffer[kDequeueBuffer] = {};
  ASSERT_GT(analyzer_->Queue().Dequeue(buffer, sizeof buffer), 0);
  EXPECT_EQ(buffer[kEventRecordHeader], kRecall);
}

// The group in tag 2 becomes the called ID "600" on both calls, and 102 is told with a CALLEDID
// change.
TEST_F(CallEventsTest, GroupArrivalNamesTheGroupOnceAsCalledParty) {
  OpenAll();
  Offer101To102();
  const std::vector<uint8_t> group = {33, 0, 0, 3, 0, 7, 0, 0};
  Dispatch(kGroupArrived, {{1, ExtParam(1)}, {2, group}});
  EXPECT_EQ(IdText(Only(kExt101), IdPart::Called), "600");
  EXPECT_EQ(IdText(Only(kExt102), IdPart::Called), "600");
  EXPECT_EQ(Posted(kExt102, LINE_CALLINFO).back().p1, DWORD_PTR{LINECALLINFOSTATE_CALLEDID});
  // Once the called party was reported, the group is not shown again.
  Only(kExt101)->bCalledIdReported = 1;
  SetIdText(InfoOf(Only(kExt101)), IdPart::Called, "102");
  const size_t posted = events_.size();
  Dispatch(kGroupArrived, {{1, ExtParam(1)}, {2, group}});
  EXPECT_EQ(IdText(Only(kExt101), IdPart::Called), "102");
  EXPECT_EQ(events_.size(), posted);
}

// An accept naming a device list offers the call to each member. All the member calls share the
// caller's link, which records the list form.
TEST_F(CallEventsTest, DistributionToAListEndsAtTheMemberThatHoldsTheCall) {
  OpenAll();
  Dispatch(kServiceBeginInform, {{1, ExtParam(1)}});
  Dispatch(kDialingInform, {{1, ExtParam(1)}, {2, DialledParam("600")}});
  Dispatch(kAcceptInform, {{1, DeviceList({2, 3})}, {2, ExtParam(1)}});
  CallRecord* caller = Only(kExt101);
  CallRecord* first = Only(kExt102);
  CallRecord* second = Only(kExt103);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  CallLink* link = LinkOf(caller);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->dwListForm, kListDevices);
  EXPECT_EQ(LinkOf(first), link);
  EXPECT_EQ(LinkOf(second), link);
  Dispatch(kRingBackInform, {{1, ExtParam(1)}, {2, DialledParam("600")}});
  // A clearing of the distribution whose identity matches nothing changes nothing.
  Dispatch(kClearInform, {{1, DeviceList({2, 3})}, {2, ExtParam(1)}, {3, KindParam(32)}});
  EXPECT_EQ(StateOf(first), LINECALLSTATE_OFFERING);
  // A plain clearing of the list idles only the first member. The second member keeps offering and
  // the caller keeps ringing back, while the link drops its list form and its connection list.
  Dispatch(kClearInform, {{1, DeviceList({2, 3})}, {2, ExtParam(1)}});
  EXPECT_EQ(StateOf(first), LINECALLSTATE_IDLE);
  EXPECT_EQ(StateOf(second), LINECALLSTATE_OFFERING);
  EXPECT_EQ(StateOf(caller), LINECALLSTATE_RINGBACK);
  EXPECT_EQ(link->dwListForm, kListNone);
  EXPECT_EQ(link->pConnectionList, nullptr);
}

// A door phone's accept arrives before any dialling. The door line is offered the call, and 101
// rings back, paired with it.
TEST_F(CallEventsTest, DoorPhoneRingsBeforeItsDiallingIsReported) {
  OpenAll();
  Dispatch(kAcceptInform, {{1, DoorParam(1)}, {2, ExtParam(1)}});
  EXPECT_EQ(State(kDoor1), LINECALLSTATE_OFFERING);
  EXPECT_EQ(State(kExt101), LINECALLSTATE_RINGBACK);
  EXPECT_EQ(FindPartnerCall(Only(kDoor1)), Only(kExt101));
}

// Closing 101's line mid-call frees its calls and posts nothing. The PBX still counts the call as
// active, and 102 loses its related call ID.
TEST_F(CallEventsTest, LineClosedMidCallReleasesItsCallsSilently) {
  OpenAll();
  Offer101To102();
  Dispatch(kConnectInform, {{1, ExtParam(2)}, {2, ExtParam(1)}});
  CallRecord* partner = Only(kExt102);
  events_.clear();
  EXPECT_EQ(TSPI_lineClose(reinterpret_cast<HDRVLINE>(&L(kExt101))), 0);
  EXPECT_TRUE(Calls(kExt101).empty());
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(Active(kExt101), 1u);  // the PBX still has the call; only the line closed
  EXPECT_EQ(InfoOf(partner)->dwRelatedCallID, 0u);
  // The PBX goes on reporting the call: the closed side has nothing to do, the open one ends.
  Dispatch(kClearInform, {{1, ExtParam(1)}, {2, ExtParam(2)}});
  Dispatch(kClearInform, {{1, ExtParam(2)}, {2, ExtParam(1)}});
  EXPECT_EQ(StateOf(partner), LINECALLSTATE_IDLE);
  EXPECT_TRUE(Calls(kExt101).empty());
}

// Device 77 has no line. Each code is sent with it in every tag position, both alone and next to
// 101, and afterwards every remaining call record must still be valid.
TEST_F(CallEventsTest, EventsForDevicesWithoutALineChangeNothing) {
  OpenAll();
  const std::vector<uint8_t> unknown = ExtParam(77);
  for (uint8_t code : {kServiceBeginInform, kDialingInform, kRingBackInform, kAcceptInform,
                       kOfferringInform, kConnectInform, kClearInform, kServiceFailedInform,
                       kServiceEndedInform, kRecall, kGroupArrived}) {
    SCOPED_TRACE(static_cast<int>(code));
    Dispatch(code, {{1, unknown}, {2, unknown}, {3, unknown}});
    Dispatch(code, {{1, ExtParam(1)}, {2, unknown}, {3, unknown}});
    Dispatch(code, {{1, unknown}, {2, ExtParam(1)}});
  }
  for (uint32_t line = 0; line < Owner().NumberOfLines(); ++line) {
    for (CallRecord* call : Calls(line)) EXPECT_TRUE(ValidCall(call));
  }
}

// Starting from a well-formed three-party connect, each code is sent as every cut of the message
// from 4 bytes up, with an overlong parameter, with odd parameter shapes and twice in full.
// Afterwards every call must be valid and must have its info.
TEST_F(CallEventsTest, ShortCutAndRepeatedEventsAreSurvived) {
  OpenAll();
  Offer101To102();
  const uint8_t codes[] = {
      kServiceBeginInform, kDialingInform, kRingBackInform, kAcceptInform,
      kOfferringInform,    kConnectInform, kClearInform,    kServiceFailedInform,
      kServiceEndedInform, kRecall,        kGroupArrived};
  const std::vector<uint8_t> full =
      CtiEvent(kConnectInform, {{1, ExtParam(2)}, {2, ExtParam(1)}, {3, ExtParam(3)}});
  for (uint8_t code : codes) {
    std::vector<uint8_t> message = full;
    // The first byte is the event code, so the same parameters are sent under each code.
    message[0] = code;
    // Every cut of the message, and a parameter whose length runs past the end.
    for (size_t length = 4; length <= message.size(); ++length) {
      DispatchRaw(std::vector<uint8_t>(message.begin(), message.begin() + length));
    }
    std::vector<uint8_t> overlong = message;
    overlong[6] = 0x40;
    DispatchRaw(overlong);
    DispatchRaw(CtiEvent(code, {{1, {1}}, {2, {}}, {3, {14}}}));
    DispatchRaw(CtiEvent(code, {{1, {14, 0}}, {2, {2}}}));
    DispatchRaw(message);
    DispatchRaw(message);
  }
  // Anything queued by these messages is handled too, so deferred events are also checked.
  RunDeferred();
  for (uint32_t line = 0; line < Owner().NumberOfLines(); ++line) {
    for (CallRecord* call : Calls(line)) {
      EXPECT_TRUE(ValidCall(call));
      EXPECT_NE(InfoOf(call), nullptr);
    }
  }
}

// A connect and a clearing arrive for calls that do not exist. The offer, ringback and accept then
// arrive before their caller and are queued. After the off-hook and dialling, one pass leaves 101
// ringing back and 102 offered, paired together.
TEST_F(CallEventsTest, EventsOutOfOrderLeaveAConsistentTable) {
  // Deferral ends 15000 ms after arrival: time stands still here, however slow the machine.
  platform::ManualClock clock(1'000'000);
  platform::ScopedClock use(clock);
  OpenAll();
  Dispatch(kConnectInform, {{1, ExtParam(2)}, {2, ExtParam(1)}});
  Dispatch(kClearInform, {{1, ExtParam(2)}, {2, ExtParam(1)}});
  Dispatch(kOfferringInform, {{1, ExtParam(2)}, {2, ExtParam(1)}}, platform::TickCount());
  Dispatch(kRingBackInform, {{1, ExtParam(1)}, {2, ExtParam(2)}}, platform::TickCount());
  Dispatch(kAcceptInform, {{1, ExtParam(2)}, {2, ExtParam(1)}}, platform::TickCount());
  Dispatch(kServiceBeginInform, {{1, ExtParam(1)}});
  Dispatch(kDialingInform, {{1, ExtParam(1)}, {2, ExtParam(2)}});
  RunDeferred();
  EXPECT_EQ(State(kExt101), LINECALLSTATE_RINGBACK);
  EXPECT_EQ(State(kExt102), LINECALLSTATE_OFFERING);
  EXPECT_EQ(FindPartnerCall(Only(kExt102)), Only(kExt101));
}

// Starting from an empty table, the install step must register a handler for each of these eleven
// codes and none for the held report.
TEST_F(CallEventsTest, HandlersAreInstalledForTheirCodes) {
  ClearEventHandlers();
  InstallCallEventHandlers();
  for (uint8_t code : {kServiceBeginInform, kDialingInform, kRingBackInform, kAcceptInform,
                       kOfferringInform, kConnectInform, kClearInform, kServiceFailedInform,
                       kServiceEndedInform, kRecall, kGroupArrived}) {
    EXPECT_NE(InstalledEventHandler(code), nullptr) << static_cast<int>(code);
  }
  EXPECT_EQ(InstalledEventHandler(kHeldInform), nullptr);
}

}  // namespace
}  // namespace qrvn::provider

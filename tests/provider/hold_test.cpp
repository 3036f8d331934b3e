// Hold, retrieve and swap hold: the commands the PBX receives for TSPI_lineHold,
// TSPI_lineUnhold and TSPI_lineSwapHold and their completions, the refusals (and that nothing
// stays counted after one), the local hold of a conference call pending a party, and the
// HeldInform and RetrievedInform events that move the calls and their call counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "call_request_fixture.h"
#include "platform/clock.h"
#include "provider/features/hold_events.h"

namespace qrvn::provider {
namespace {

using namespace testing;

class HoldTest : public CallRequestFixture {
 protected:
  // Two calls in state joined by one link: a on aLine (the calling side), b on bLine.
  std::pair<CallRecord*, CallRecord*> Pair(uint32_t aLine, uint32_t bLine,
                                           uint32_t state = LINECALLSTATE_CONNECTED) {
    CallRecord* a = NewCall(Owner(), KeyOfLine(aLine), state);
    CallRecord* b = NewCall(Owner(), KeyOfLine(bLine), state);
    EXPECT_NE(CreateCallLink(Owner(), a, b, {}, 0), nullptr);
    return {a, b};
  }
  DWORD LineActive(uint32_t line) { return L(line).devStatus->dwNumActiveCalls; }
  DWORD LineHeld(uint32_t line) { return L(line).devStatus->dwNumOnHoldCalls; }
  DWORD AddressActive(uint32_t line) {
    return L(line).addressTable[0]->addressStatus->dwNumActiveCalls;
  }
  DWORD AddressHeld(uint32_t line) {
    return L(line).addressTable[0]->addressStatus->dwNumOnHoldCalls;
  }
  // The (request ID, result) of every completion so far.
  std::vector<std::pair<DWORD_PTR, LONG>> Replies() {
    std::vector<std::pair<DWORD_PTR, LONG>> replies;
    for (const PostedEvent& e : Completions()) replies.emplace_back(e.p1, static_cast<LONG>(e.p2));
    return replies;
  }
};

// ---- Requests ----

TEST_F(HoldTest, HoldSendsTheOwnDeviceOfEitherSideAndCompletesWithoutChangingTheCall) {
  // Both sides are CONNECTED and joined by one link, so each can be held by its own handle.
  auto [caller, called] = Pair(kExt101, kExt102);
  // A conference member is held at the PBX like a two-party call.
  auto [member, memberParty] = Pair(kExt103, kTrunk1, LINECALLSTATE_CONFERENCED);
  // device refers to one of the fixture's device constants, so every case's expected bytes stay
  // valid for the whole loop.
  struct Case {
    CallRecord* call;
    DRV_REQUESTID id;
    const Bytes& device;
    uint32_t state;
  } cases[] = {{caller, 0x2A, kDevice101, LINECALLSTATE_CONNECTED},
               {called, 0x2B, kDevice102, LINECALLSTATE_CONNECTED},
               {member, 0x2C, kDevice103, LINECALLSTATE_CONFERENCED}};
  // ClearRecords at the top of each pass limits Sent(), exchanges_ and the completions to this one
  // request.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ClearRecords();
    // The asynchronous TAPI convention: returning the request ID itself means the request was
    // accepted and a completion will follow.
    ASSERT_EQ(TSPI_lineHold(c.id, H(c.call)), static_cast<LONG>(c.id));
    // Exactly one command goes out, whose parameter 1 is the device of the call's own line (101
    // for the caller, 102 for the called side, 103 for the member) and whose parameter 2 is the
    // same fixed byte in every case.
    EXPECT_EQ(Sent(), std::vector<Bytes>{Command(21, {{1, c.device}, {2, {0x01}}})});
    ASSERT_EQ(exchanges_.size(), 1u);
    EXPECT_EQ(exchanges_[0].providerBusy, 1u);
    // Asserted, not expected, so the completion checks below never run while work is still left
    // over.
    ASSERT_TRUE(NothingLeft());
    // The completion reports 0 although the call has not moved: success only means the PBX took
    // the command.
    EXPECT_EQ(Replies(), (std::vector<std::pair<DWORD_PTR, LONG>>{{c.id, 0}}));
    // The PBX's HeldInform moves the call, not the request.
    EXPECT_EQ(StateOf(c.call), c.state);
    EXPECT_TRUE(Posted(kExt101, LINE_CALLSTATE).empty());
  }
  // The handle is logged as lowercase hex with an x prefix, the same form the return line and
  // LINE_REPLY line use (x2a is request 0x2A, x2b is 0x2B).
  EXPECT_TRUE(Logged(
      LogFormat("TSPI_lineHold( hdCall=x%" PRIxPTR " )", reinterpret_cast<uintptr_t>(H(caller)))));
  EXPECT_TRUE(Logged("TSPI_lineHold = x2a"));
  EXPECT_TRUE(Logged("LINE_REPLY, RequestID=x2b, Code=x0"));
}

TEST_F(HoldTest, UnholdSendsTheOwnDeviceTwiceAndTheHeldParty) {
  auto [caller, called] = Pair(kExt101, kExt102);
  // HeldInform naming 102 as parameter 1 and 101 as parameter 2 puts 102's call on hold, which is
  // the state lineUnhold requires.
  Dispatch(kHeldInform, {{1, ExtParam(2)}, {2, ExtParam(1)}});
  ASSERT_EQ(StateOf(called), LINECALLSTATE_ONHOLD);
  ClearRecords();
  ASSERT_EQ(TSPI_lineUnhold(kRequestId, H(called)), static_cast<LONG>(kRequestId));
  // The retrieve command names the held call's own device in both parameters 1 and 2, and its
  // partner's device, 101, in parameter 3.
  EXPECT_EQ(Sent(),
            std::vector<Bytes>{Command(22, {{1, kDevice102}, {2, kDevice102}, {3, kDevice101}})});
  ASSERT_TRUE(NothingLeft());
  EXPECT_EQ(Replies(), (std::vector<std::pair<DWORD_PTR, LONG>>{{kRequestId, 0}}));
  // As with hold, a successful completion leaves the call ONHOLD until a RetrievedInform arrives.
  EXPECT_EQ(StateOf(called), LINECALLSTATE_ONHOLD);
  EXPECT_TRUE(Logged("TSPI_lineUnhold = x2a"));
}

TEST_F(HoldTest, RefusedRequestsLeaveNothingCountedAndTheNextRequestWorks) {
  auto [caller, called] = Pair(kExt101, kExt102);
  // held is created ONHOLD directly, without a HeldInform; it is also the call the final
  // successful unhold uses.
  auto [held, holder] = Pair(kExt103, kTrunk1, LINECALLSTATE_ONHOLD);
  CallRecord* offered = NewCall(Owner(), KeyOfLine(kExt103), LINECALLSTATE_OFFERING);
  CallRecord* gone = NewCall(Owner(), KeyOfLine(kExt103), LINECALLSTATE_CONNECTED);
  // The handle is taken before FreeCallInfoData releases the record, so stale names a call the
  // provider no longer has.
  const HDRVCALL stale = H(gone);
  FreeCallInfoData(Owner(), gone, true);
  // A connected call and a held call whose partner has gone (the link is left half).
  auto [lonely, lost] = Pair(kExt103, kTrunk1);
  auto [lonelyHeld, lostHeld] = Pair(kExt103, kTrunk1, LINECALLSTATE_ONHOLD);
  // With pCallB cleared the link points one way only: hold then fails with OPERATIONFAILED, while
  // unhold reports INVALCALLHANDLE, as the table expects.
  LinkOf(lonely)->pCallB = nullptr;
  LinkOf(lonelyHeld)->pCallB = nullptr;

  using Request = LONG (*)(DRV_REQUESTID, HDRVCALL);
  const Request hold = TSPI_lineHold;
  const Request unhold = TSPI_lineUnhold;
  struct Case {
    const char* name;
    Request request;
    HDRVCALL call;
    // The PBX answers are consumed in order; an empty script goes with commands of 0, because
    // those requests are refused before any exchange.
    std::vector<PbxAnswer> script;
    LONG expected;
    size_t commands;
  } cases[] = {
      {"hold offered", hold, H(offered), {}, LINEERR_INVALCALLSTATE, 0},
      {"hold held", hold, H(held), {}, LINEERR_INVALCALLSTATE, 0},
      {"unhold connected", unhold, H(caller), {}, LINEERR_INVALCALLSTATE, 0},
      {"unhold offered", unhold, H(offered), {}, LINEERR_INVALCALLSTATE, 0},
      {"hold without partner", hold, H(lonely), {}, LINEERR_OPERATIONFAILED, 0},
      {"unhold without partner", unhold, H(lonelyHeld), {}, LINEERR_INVALCALLHANDLE, 0},
      {"hold released call", hold, stale, {}, LINEERR_INVALCALLHANDLE, 0},
      {"unhold released call", unhold, stale, {}, LINEERR_INVALCALLHANDLE, 0},
      {"hold refused by the PBX",
       hold,
       H(caller),
       {PbxAnswer::Refuse()},
       LINEERR_OPERATIONFAILED,
       1},
      {"hold lost on the link", hold, H(caller), {PbxAnswer::Fail()}, LINEERR_OPERATIONFAILED, 1},
      {"unhold refused by the PBX",
       unhold,
       H(held),
       {PbxAnswer::Refuse()},
       LINEERR_OPERATIONFAILED,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearRecords();
    // The script is replaced for each case, so an answer a locally refused case never consumed
    // cannot reach the next case.
    pbx_.script.assign(c.script.begin(), c.script.end());
    EXPECT_EQ(c.request(kRequestId, c.call), c.expected);
    EXPECT_EQ(Sent().size(), c.commands);
    // Whether the refusal came from the provider or from the PBX, no pending count may stay
    // behind.
    EXPECT_TRUE(NothingLeft());
  }
  // A closed line admits no request at all.
  ClearRecords();
  pbx_.script.clear();
  // A line flag of 0 closes 101, so even a valid connected call is refused before anything is sent
  // or completed.
  Owner().lineFlags.Set(kExt101, 0);
  EXPECT_EQ(TSPI_lineHold(kRequestId, H(caller)), LINEERR_OPERATIONFAILED);
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(NothingLeft());
  EXPECT_TRUE(Replies().empty());
  // Reopening 101 restores the state the two final requests need.
  Owner().lineFlags.Set(kExt101, 1);

  // With an empty script the PBX accepts both, showing that none of the refusals above left
  // anything blocking a later request.
  EXPECT_EQ(TSPI_lineHold(kRequestId, H(caller)), static_cast<LONG>(kRequestId));
  EXPECT_EQ(TSPI_lineUnhold(kRequestId + 1, H(held)), static_cast<LONG>(kRequestId + 1));
  ASSERT_TRUE(NothingLeft());
  // Completions without a call give the instance back first: the two may arrive either way.
  std::vector<std::pair<DWORD_PTR, LONG>> replies = Replies();
  // Sorting by request ID makes the check independent of which completion was posted first.
  std::sort(replies.begin(), replies.end());
  EXPECT_EQ(replies,
            (std::vector<std::pair<DWORD_PTR, LONG>>{{kRequestId, 0}, {kRequestId + 1, 0}}));
  // The PBX's events move the calls, not the requests.
  EXPECT_EQ(StateOf(caller), LINECALLSTATE_CONNECTED);
  EXPECT_EQ(StateOf(held), LINECALLSTATE_ONHOLD);
}

// A conference call (the call that is the conference itself) on 101 with the conferenced
// parties given.
class ConferenceHoldTest : public HoldTest {
 protected:
  // The conference call gets origin LINECALLORIGIN_CONFERENCE; its conferenced parties are
  // separate CONFERENCED calls on 101 with no links, kept in members_ so a test can release one
  // later.
  CallRecord* Conference(size_t conferenced) {
    CallRecord* conference = NewCall(Owner(), KeyOfLine(kExt101), LINECALLSTATE_CONNECTED);
    InfoOf(conference)->dwOrigin = LINECALLORIGIN_CONFERENCE;
    for (size_t i = 0; i < conferenced; ++i) {
      members_.push_back(NewCall(Owner(), KeyOfLine(kExt101), LINECALLSTATE_CONFERENCED));
    }
    return conference;
  }
  std::vector<CallRecord*> members_;
};

TEST_F(ConferenceHoldTest, HeldPendingAPartyAndTakenBackWithoutThePbx) {
  CallRecord* conference = Conference(1);
  const DWORD active = LineActive(kExt101);
  // With one conferenced party the hold is done locally: Sent() is checked empty at the end of the
  // test.
  ASSERT_EQ(TSPI_lineHold(kRequestId, H(conference)), static_cast<LONG>(kRequestId));
  ASSERT_TRUE(NothingLeft());
  EXPECT_EQ(StateOf(conference), LINECALLSTATE_ONHOLDPENDCONF);
  auto states = Posted(kExt101, LINE_CALLSTATE);
  ASSERT_EQ(states.size(), 1u);
  // The single state event carries ONHOLDPENDCONF, a zero second parameter and the
  // interactive-voice media mode.
  EXPECT_EQ(states[0].p1, DWORD_PTR{LINECALLSTATE_ONHOLDPENDCONF});
  EXPECT_EQ(states[0].p2, 0u);
  EXPECT_EQ(states[0].p3, DWORD_PTR{LINEMEDIAMODE_INTERACTIVEVOICE});
  // The call-state event is posted before the LINE_REPLY completion.
  EXPECT_EQ(Messages({LINE_CALLSTATE, LINE_REPLY}),
            (std::vector<DWORD>{LINE_CALLSTATE, LINE_REPLY}));
  EXPECT_EQ(LineActive(kExt101), active);  // the call counts stay

  // A conferenced party is still there: back to the conference.
  ASSERT_EQ(TSPI_lineUnhold(kRequestId + 1, H(conference)), static_cast<LONG>(kRequestId + 1));
  ASSERT_TRUE(NothingLeft());
  EXPECT_EQ(StateOf(conference), LINECALLSTATE_CONNECTED);
  EXPECT_EQ(Posted(kExt101, LINE_CALLSTATE).back().p1, DWORD_PTR{LINECALLSTATE_CONNECTED});
  EXPECT_EQ(LineActive(kExt101), active);

  // The last party left while the conference was held: taking it back ends it.
  ASSERT_EQ(TSPI_lineHold(kRequestId + 2, H(conference)), static_cast<LONG>(kRequestId + 2));
  ASSERT_TRUE(NothingLeft());
  // Releasing the only conferenced party drops 101's active count by one while the conference
  // stays held.
  FreeCallInfoData(Owner(), members_[0], true);
  ASSERT_EQ(LineActive(kExt101), active - 1);
  // With no conferenced party left, unhold takes the conference to IDLE instead of CONNECTED.
  ASSERT_EQ(TSPI_lineUnhold(kRequestId + 3, H(conference)), static_cast<LONG>(kRequestId + 3));
  ASSERT_TRUE(NothingLeft());
  EXPECT_EQ(StateOf(conference), LINECALLSTATE_IDLE);
  EXPECT_EQ(Posted(kExt101, LINE_CALLSTATE).back().p1, DWORD_PTR{LINECALLSTATE_IDLE});
  // The ended call is counted no more.
  EXPECT_EQ(LineActive(kExt101), active - 2);
  // The address counter reaches the same value, so the line count and the address count stay in
  // step.
  EXPECT_EQ(AddressActive(kExt101), active - 2);

  // None of the four requests reached the PBX, and each of the four completions reports 0.
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Replies().size(), 4u);
  for (const auto& [id, result] : Replies()) EXPECT_EQ(result, 0) << id;
}

TEST_F(ConferenceHoldTest, TwoConferencedPartiesLeaveNoRoomToHold) {
  CallRecord* conference = Conference(2);
  // A second conferenced party makes the local hold impossible: the refusal is synchronous, and
  // nothing is sent, completed or posted.
  EXPECT_EQ(TSPI_lineHold(kRequestId, H(conference)), LINEERR_RESOURCEUNAVAIL);
  EXPECT_EQ(StateOf(conference), LINECALLSTATE_CONNECTED);
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(NothingLeft());
  EXPECT_TRUE(Replies().empty());
  EXPECT_TRUE(Posted(kExt101, LINE_CALLSTATE).empty());
}

// ---- Swap hold ----

// 101 holds its call with 102 and talks to 103.
class SwapHoldTest : public HoldTest {
 protected:
  // Order matters: the HeldInform is dispatched before the 101–103 pair exists, so it can only
  // match the 101–102 call.
  void SetUp() override {
    HoldTest::SetUp();
    std::tie(held_, heldParty_) = Pair(kExt101, kExt102);
    Dispatch(kHeldInform, {{1, ExtParam(1)}, {2, ExtParam(2)}});
    std::tie(active_, activeParty_) = Pair(kExt101, kExt103);
    // An ASSERT in SetUp stops the test before its body if the first call was not held.
    ASSERT_EQ(StateOf(held_), LINECALLSTATE_ONHOLD);
  }
  CallRecord* held_ = nullptr;
  CallRecord* heldParty_ = nullptr;
  CallRecord* active_ = nullptr;
  CallRecord* activeParty_ = nullptr;
};

TEST_F(SwapHoldTest, SwapAsksThePbxAndTheEventsMoveBothCalls) {
  ClearRecords();
  // The active call is passed first and the held call second.
  ASSERT_EQ(TSPI_lineSwapHold(kRequestId, H(active_), H(held_)), static_cast<LONG>(kRequestId));
  // The swap command carries 101, the line both calls share, and 102, the held call's partner.
  EXPECT_EQ(Sent(), std::vector<Bytes>{Command(25, {{1, kDevice101}, {2, kDevice102}})});
  ASSERT_TRUE(NothingLeft());
  EXPECT_EQ(Replies(), (std::vector<std::pair<DWORD_PTR, LONG>>{{kRequestId, 0}}));
  EXPECT_EQ(StateOf(active_), LINECALLSTATE_CONNECTED);
  EXPECT_EQ(StateOf(held_), LINECALLSTATE_ONHOLD);
  // As with hold, neither call moves until the PBX's events arrive.
  EXPECT_TRUE(Posted(kExt101, LINE_CALLSTATE).empty());
  EXPECT_TRUE(Logged(LogFormat("TSPI_lineSwapHold( hdActiveCall=x%" PRIxPTR " )",
                               reinterpret_cast<uintptr_t>(H(active_)))));
  EXPECT_TRUE(Logged("TSPI_lineSwapHold = x2a"));
  // The PBX reports the retrieve first: it waits until the other call is held.
  platform::ManualClock clock(1'000'000);
  platform::ScopedClock use(clock);
  // The retrieve of 101–102 arrives while 101–103 is still connected, so it is queued with its
  // arrival tick instead of applied, leaving one queue entry.
  Dispatch(kRetrievedInform, {{1, ExtParam(1)}, {2, ExtParam(2)}}, platform::TickCount());
  EXPECT_EQ(StateOf(held_), LINECALLSTATE_ONHOLD);
  EXPECT_EQ(analyzer_->Queue().Count(), 1u);
  // Once 101–103 is held, one run of the deferred queue applies the waiting retrieve.
  Dispatch(kHeldInform, {{1, ExtParam(1)}, {2, ExtParam(3)}});
  EXPECT_EQ(RunDeferred(), 1u);
  EXPECT_EQ(StateOf(held_), LINECALLSTATE_CONNECTED);
  EXPECT_EQ(StateOf(active_), LINECALLSTATE_ONHOLD);
  // After the swap 101 still counts one active and one held call; only which call holds which
  // count has changed.
  EXPECT_EQ(LineActive(kExt101), 1u);
  EXPECT_EQ(LineHeld(kExt101), 1u);
  // No QueDataDelete line means the entry was applied because the other call was held, not because
  // its wait ran out (compare the 15000 ms test).
  EXPECT_EQ(EventLogText().find("QueDataDelete"), std::string::npos);
}

TEST_F(SwapHoldTest, SwapRefusals) {
  auto [other, otherParty] = Pair(kExt102, kExt103);
  Dispatch(kHeldInform, {{1, ExtParam(2)}, {2, ExtParam(3)}});
  ASSERT_EQ(StateOf(other), LINECALLSTATE_ONHOLD);
  struct Case {
    const char* name;
    HDRVCALL active;
    HDRVCALL held;
    std::vector<PbxAnswer> script;
    LONG expected;
    size_t commands;
  } cases[] = {
      {"handles swapped", H(held_), H(active_), {}, LINEERR_INVALCALLSTATE, 0},
      {"held call of another line", H(active_), H(other), {}, LINEERR_INVALCALLHANDLE, 0},
      {"no held call", H(active_), nullptr, {}, LINEERR_INVALCALLHANDLE, 0},
      {"no active call", nullptr, H(held_), {}, LINEERR_INVALCALLHANDLE, 0},
      {"refused by the PBX",
       H(active_),
       H(held_),
       {PbxAnswer::Refuse()},
       LINEERR_OPERATIONFAILED,
       1},
      {"lost on the link", H(active_), H(held_), {PbxAnswer::Fail()}, LINEERR_OPERATIONFAILED, 1},
  };
  // Every case is refused: the first four without any exchange, the last two after their one
  // command.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearRecords();
    pbx_.script.assign(c.script.begin(), c.script.end());
    EXPECT_EQ(TSPI_lineSwapHold(kRequestId, c.active, c.held), c.expected);
    EXPECT_EQ(Sent().size(), c.commands);
    EXPECT_TRUE(NothingLeft());
  }
  // No case produced a completion, and both calls keep their states.
  EXPECT_TRUE(Replies().empty());
  EXPECT_EQ(StateOf(active_), LINECALLSTATE_CONNECTED);
  EXPECT_EQ(StateOf(held_), LINECALLSTATE_ONHOLD);
}

// ---- Events ----

TEST_F(HoldTest, HeldAndRetrievedMoveATwoPartyCallAndItsCounts) {
  // The offer followed by ConnectInform brings both sides to CONNECTED through the event path,
  // unlike Pair.
  Offer101To102();
  Dispatch(kConnectInform, {{1, ExtParam(2)}, {2, ExtParam(1)}});
  CallRecord* caller = Only(kExt101);
  CallRecord* called = Only(kExt102);
  ASSERT_EQ(StateOf(caller), LINECALLSTATE_CONNECTED);
  ASSERT_EQ(StateOf(called), LINECALLSTATE_CONNECTED);
  ASSERT_EQ(LineActive(kExt101), 1u);
  Owner().lineFlags.Set(kExt102, 0);  // 102 closes: its call is tracked, not reported

  // Parameter 1 is 101 and parameter 2 is 102, so only 101's side is held; 102's call stays
  // connected.
  EXPECT_EQ(Dispatch(kHeldInform, {{1, ExtParam(1)}, {2, ExtParam(2)}}), DispatchOutcome::Handled);
  EXPECT_EQ(StateOf(caller), LINECALLSTATE_ONHOLD);
  EXPECT_EQ(StateOf(called), LINECALLSTATE_CONNECTED);
  // Holding leaves the link's type as it was.
  EXPECT_EQ(LinkOf(caller)->dwLinkType, kLinkOrdinary);
  // The call status structure is updated along with the call's own state.
  EXPECT_EQ(caller->pCallStatus->dwCallState, LINECALLSTATE_ONHOLD);
  // The order is line active, line held, address active, address held: one count moves from active
  // to held at both levels.
  EXPECT_EQ((std::vector<DWORD>{LineActive(kExt101), LineHeld(kExt101), AddressActive(kExt101),
                                AddressHeld(kExt101)}),
            (std::vector<DWORD>{0, 1, 0, 1}));
  auto posted = Posted(kExt101, LINE_CALLSTATE);
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted.back().p1, DWORD_PTR{LINECALLSTATE_ONHOLD});
  EXPECT_EQ(posted.back().p2, 0u);
  EXPECT_EQ(posted.back().p3, DWORD_PTR{LINEMEDIAMODE_INTERACTIVEVOICE});
  // The event is posted for the TAPI handle of the held call.
  EXPECT_EQ(posted.back().call, caller->htCall);

  // The same on the closed line: counted, not posted.
  Dispatch(kHeldInform, {{1, ExtParam(2)}, {2, ExtParam(1)}});
  EXPECT_EQ(StateOf(called), LINECALLSTATE_ONHOLD);
  EXPECT_EQ(LineHeld(kExt102), 1u);
  EXPECT_EQ(LineActive(kExt102), 0u);
  // events_ is measured here so the retrieve below can be shown to post nothing for the closed
  // line.
  const size_t eventsBefore = events_.size();
  Dispatch(kRetrievedInform, {{1, ExtParam(2)}, {2, ExtParam(1)}});
  EXPECT_EQ(StateOf(called), LINECALLSTATE_CONNECTED);
  EXPECT_EQ(LineHeld(kExt102), 0u);
  EXPECT_EQ(LineActive(kExt102), 1u);
  EXPECT_EQ(events_.size(), eventsBefore);

  // The retrieve on the open line reverses the counts to 1, 0, 1, 0 and posts CONNECTED.
  EXPECT_EQ(Dispatch(kRetrievedInform, {{1, ExtParam(1)}, {2, ExtParam(2)}}),
            DispatchOutcome::Handled);
  EXPECT_EQ(StateOf(caller), LINECALLSTATE_CONNECTED);
  EXPECT_EQ((std::vector<DWORD>{LineActive(kExt101), LineHeld(kExt101), AddressActive(kExt101),
                                AddressHeld(kExt101)}),
            (std::vector<DWORD>{1, 0, 1, 0}));
  EXPECT_EQ(StatesPosted(kExt101).back(), DWORD_PTR{LINECALLSTATE_CONNECTED});
}

TEST_F(HoldTest, HeldTakesOnlyTheFirstMatchingConnectedCall) {
  auto [first, firstParty] = Pair(kExt101, kExt102);
  auto [second, secondParty] = Pair(kExt101, kExt103);
  // A third call on 101, also linked to 102 but OFFERING, which a HeldInform must never take.
  auto [offered, offerer] = Pair(kExt101, kExt102, LINECALLSTATE_OFFERING);
  // A partner none of the calls is linked to changes nothing.
  EXPECT_EQ(Dispatch(kHeldInform, {{1, ExtParam(1)}, {2, TrunkParam(1)}}),
            DispatchOutcome::Handled);
  EXPECT_EQ(LineHeld(kExt101), 0u);

  // Both connected calls are linked to a listed partner: the first in the list goes.
  EXPECT_EQ(Dispatch(kHeldInform, {{1, ExtParam(1)}, {2, DeviceList({2, 3})}}),
            DispatchOutcome::Handled);
  EXPECT_EQ(StateOf(first), LINECALLSTATE_ONHOLD);
  EXPECT_EQ(StateOf(second), LINECALLSTATE_CONNECTED);
  // Held calls and offers are not connected calls.
  EXPECT_EQ(Dispatch(kHeldInform, {{1, ExtParam(1)}, {2, ExtParam(2)}}), DispatchOutcome::Handled);
  EXPECT_EQ(StateOf(second), LINECALLSTATE_CONNECTED);
  EXPECT_EQ(StateOf(offered), LINECALLSTATE_OFFERING);
  // Only the DeviceList event held a call.
  EXPECT_EQ(LineHeld(kExt101), 1u);

  // Events for devices without a line, or without a partner, change nothing.
  EXPECT_EQ(Dispatch(kHeldInform, {{1, ExtParam(9)}, {2, ExtParam(3)}}), DispatchOutcome::Handled);
  EXPECT_EQ(Dispatch(kRetrievedInform, {{1, ExtParam(1)}}), DispatchOutcome::Handled);
  EXPECT_EQ(Dispatch(kRetrievedInform, {{1, ExtParam(9)}, {2, ExtParam(2)}}),
            DispatchOutcome::Handled);
  EXPECT_EQ(StateOf(first), LINECALLSTATE_ONHOLD);
  EXPECT_EQ(StateOf(second), LINECALLSTATE_CONNECTED);
}

TEST_F(HoldTest, EarlyRetrieveWaitsAtMost15000MsForTheOtherCall) {
  platform::ManualClock clock(1'000'000);
  platform::ScopedClock use(clock);
  auto [held, heldParty] = Pair(kExt101, kExt102);
  Dispatch(kHeldInform, {{1, ExtParam(1)}, {2, ExtParam(2)}});
  auto [busy, busyParty] = Pair(kExt101, kExt103);
  // The early retrieve is queued with the current tick, 1,000,000, because 101–103 is still
  // connected.
  Dispatch(kRetrievedInform, {{1, ExtParam(1)}, {2, ExtParam(2)}}, platform::TickCount());
  EXPECT_EQ(analyzer_->Queue().Count(), 1u);
  // 14,999 ms after arrival the entry runs but stays queued: the wait is still below 15,000.
  clock.Advance(14999);
  EXPECT_EQ(RunDeferred(), 1u);
  EXPECT_EQ(analyzer_->Queue().Count(), 1u);
  EXPECT_EQ(StateOf(held), LINECALLSTATE_ONHOLD);
  EXPECT_EQ(EventLogText().find("QueDataDelete"), std::string::npos);
  // The wait reaches 15,000 ms, so the entry is applied without the other call being held and then
  // removed; 101 ends with two active calls and none held.
  clock.Advance(1);
  EXPECT_EQ(RunDeferred(), 1u);
  EXPECT_EQ(analyzer_->Queue().Count(), 0u);
  EXPECT_EQ(StateOf(held), LINECALLSTATE_CONNECTED);
  EXPECT_EQ(StateOf(busy), LINECALLSTATE_CONNECTED);
  EXPECT_EQ(LineActive(kExt101), 2u);
  EXPECT_EQ(LineHeld(kExt101), 0u);
  // The entry that ran out is reported in the event log by a QueDataDelete banner on its own line.
  EXPECT_NE(EventLogText().find("\r\n###-- QueDataDelete --###\r\n"), std::string::npos);
}

TEST_F(HoldTest, RetrieveEndsTheConsultationDialTone) {
  auto [held, heldParty] = Pair(kExt101, kExt102);
  Dispatch(kHeldInform, {{1, ExtParam(1)}, {2, ExtParam(2)}});
  // A DIALTONE call on 101 stands for the consultation call begun while the first call was held.
  CallRecord* consultation = NewCall(Owner(), KeyOfLine(kExt101), LINECALLSTATE_DIALTONE);
  Dispatch(kRetrievedInform, {{1, ExtParam(1)}, {2, ExtParam(2)}});
  EXPECT_EQ(StateOf(held), LINECALLSTATE_CONNECTED);
  // The retrieve ends the dial-tone call: it goes IDLE, IDLE is posted, and it is no longer
  // counted, leaving one active call.
  EXPECT_EQ(StateOf(consultation), LINECALLSTATE_IDLE);
  EXPECT_EQ(StatesPosted(kExt101).back(), DWORD_PTR{LINECALLSTATE_IDLE});
  EXPECT_EQ(LineActive(kExt101), 1u);
}

TEST_F(HoldTest, RetrieveConnectsAnOfferWhoseCallerHoldsIt) {
  auto [holder, offered] = Pair(kExt101, kExt102, LINECALLSTATE_OFFERING);
  // The holder's mark together with bRecall on the offer is what lets a retrieve connect the
  // offer.
  holder->dwCallMark = kMarkHeldConsultation;
  offered->bRecall = 1;
  const DWORD active = LineActive(kExt102);
  // The retrieve names 102, the offer's own device, as parameter 1 and the caller 101 as parameter
  // 2.
  Dispatch(kRetrievedInform, {{1, ExtParam(2)}, {2, ExtParam(1)}});
  EXPECT_EQ(StateOf(offered), LINECALLSTATE_CONNECTED);
  // Connecting the offer clears both bRecall and the holder's mark.
  EXPECT_EQ(offered->bRecall, 0u);
  EXPECT_EQ(holder->dwCallMark, kMarkNone);
  // Connecting the offer leaves 102's active count as it was and puts nothing on hold.
  EXPECT_EQ(LineActive(kExt102), active);
  EXPECT_EQ(LineHeld(kExt102), 0u);
  EXPECT_EQ(StatesPosted(kExt102).back(), DWORD_PTR{LINECALLSTATE_CONNECTED});

  // Without the mark an offer is left alone.
  auto [caller, other] = Pair(kExt103, kExt102, LINECALLSTATE_OFFERING);
  Dispatch(kRetrievedInform, {{1, ExtParam(2)}, {2, ExtParam(3)}});
  EXPECT_EQ(StateOf(other), LINECALLSTATE_OFFERING);
}

TEST_F(HoldTest, HandlersAreInstalledWithTheFeatureHandlers) {
  // Clearing first proves that InstallFeatureEventHandlers itself installs both handlers.
  ClearEventHandlers();
  InstallFeatureEventHandlers();
  EXPECT_EQ(InstalledEventHandler(kHeldInform), &HeldInform);
  EXPECT_EQ(InstalledEventHandler(kRetrievedInform), &RetrievedInform);
}

}  // namespace
}  // namespace qrvn::provider

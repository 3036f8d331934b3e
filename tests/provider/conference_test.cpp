// Conferences: the commands TSPI_lineSetupConference, TSPI_lineAddToConference,
// TSPI_lineRemoveFromConference and the conference drop send and their refusals, and the call
// table the PBX's conference events leave behind: every call's state, the parties' connected
// identities and conference blocks, and no record left once the calls are closed.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "call_request_fixture.h"
#include "provider/control/call_release.h"
#include "provider/core/memory_pool.h"
#include "provider/features/conference_events.h"

namespace qrvn::provider {
namespace {

using namespace testing;

// TAPI's handles for the new conference and consultation calls; they must differ, because the
// first posted LINE_CALLSTATE is matched against kTapiConf to tell which new call was reported.
const HTAPICALL kTapiConf = reinterpret_cast<HTAPICALL>(uintptr_t{0x7001});
const HTAPICALL kTapiConsult = reinterpret_cast<HTAPICALL>(uintptr_t{0x7002});

// Word i of a call's conference DevSpecific block.
uint32_t BlockWordOf(CallRecord* call, uint32_t i) {
  // Reads word i at kCallDevSpecificOffset + 4 * i of the call's info; for example, i = 10 reads
  // the four bytes at kCallDevSpecificOffset + 40, which hold the joined party's number text.
  return BlockWord(InfoOf(call), kCallDevSpecificOffset + 4 * i);
}

// Builds calls by dispatching PBX events in the order the PBX reports them, then calls the TSPI
// functions on the resulting records. Completions, sent commands and the log are read back through
// the base fixture.
class ConferenceTest : public CallRequestFixture {
 protected:
  // A call a -> b reported by the PBX up to its connection; a's call.
  CallRecord* Talk(uint16_t a, uint16_t b) {
    // The service begin gives a its dial-tone call, so Dial has a call to move into dialing.
    Dispatch(kServiceBeginInform, {{1, ExtParam(a)}});
    return Dial(a, b);
  }
  // a's dial-tone call dials b, which answers; a's call.
  CallRecord* Dial(uint16_t a, uint16_t b) {
    // The accept and connect events name the called party b first and the caller a second, the
    // reverse of the dialing event.
    Dispatch(kDialingInform, {{1, ExtParam(a)}, {2, ExtParam(b)}});
    Dispatch(kAcceptInform, {{1, ExtParam(b)}, {2, ExtParam(a)}});
    Dispatch(kConnectInform, {{1, ExtParam(b)}, {2, ExtParam(a)}});
    // a may hold several connected calls, such as a held first call and a consultation. The
    // partner's line key picks the call that reached b, and null is returned when none did.
    for (CallRecord* call : Calls(a)) {
      if (StateOf(call) == LINECALLSTATE_CONNECTED && FindPartnerCall(call) != nullptr &&
          KeyOf(FindPartnerCall(call)) == KeyOfLine(b)) {
        return call;
      }
    }
    return nullptr;
  }
  // The connected call of a line (its first), or null.
  CallRecord* Connected(uint32_t line) {
    // Returns the first connected call in Calls order, so a line with two connected calls gives
    // the earlier one.
    for (CallRecord* call : Calls(line)) {
      if (StateOf(call) == LINECALLSTATE_CONNECTED) return call;
    }
    return nullptr;
  }
  // Sets up a conference on 101's call: the conference call and the consultation call.
  std::pair<CallRecord*, CallRecord*> SetUp101(CallRecord* call) {
    // Both handles start null, so CallOfHandle yields null if the request leaves either unset.
    HDRVCALL conf = nullptr;
    HDRVCALL consult = nullptr;
    // The request is asynchronous: success is the request ID coming back, and the outcome arrives
    // later as a completion.
    EXPECT_EQ(TSPI_lineSetupConference(kRequestId, H(call), LineHandle(kExt101), kTapiConf, &conf,
                                       kTapiConsult, &consult, 3, nullptr),
              static_cast<LONG>(kRequestId));
    // Everything queued by the request must have run before the new calls are looked up through
    // their handles.
    EXPECT_TRUE(NothingLeft());
    return {CallOfHandle(conf), CallOfHandle(consult)};
  }
  // 101 talks to 102 and has set up a conference whose consultation reached 103: the held
  // first call, the conference call and the consultation call.
  struct SetUpConference {
    CallRecord* first;
    CallRecord* conference;
    CallRecord* consult;
  };
  // The order matters: the set-up must come before the PBX holds 101's first call, and the
  // consultation must dial 103 only after that.
  SetUpConference ConsultFor101() {
    CallRecord* first = Talk(1, 2);
    auto [conference, consult] = SetUp101(first);
    // The PBX's hold of 102 is what moves the first call to on hold; the set-up itself leaves it
    // connected.
    Dispatch(kHeldInform, {{1, ExtParam(1)}, {2, ExtParam(2)}});
    // Dial must return the consultation call that the set-up created, so dialing reuses that
    // dial-tone call instead of making a new one.
    EXPECT_EQ(Dial(1, 3), consult);
    return {first, conference, consult};
  }
  // count is a member pointer into the line's LINEDEVSTATUS, for example
  // &LINEDEVSTATUS::dwNumActiveCalls.
  DWORD Counted(uint32_t line, DWORD LINEDEVSTATUS::*count) { return L(line).devStatus->*count; }

  // The (request ID, result) of every completion so far.
  std::vector<std::pair<DWORD_PTR, LONG>> Replies() {
    std::vector<std::pair<DWORD_PTR, LONG>> replies;
    // p1 carries the request ID and p2 the result; the cast back to LONG keeps the negative
    // LINEERR codes comparable.
    for (const PostedEvent& e : Completions()) replies.emplace_back(e.p1, static_cast<LONG>(e.p2));
    return replies;
  }
};

// ---- Requests ----

TEST_F(ConferenceTest, SetupSendsTheConsultationAndReportsBothCallsAfterTheReply) {
  CallRecord* first = Talk(1, 2);
  // 102's side of the call, which the conference record must name as its leg.
  CallRecord* party = Connected(kExt102);
  // Clears the records left by building the call, so Sent, Messages and the log hold only the
  // set-up's effects.
  ClearRecords();
  HDRVCALL conf = nullptr;
  HDRVCALL consult = nullptr;
  ASSERT_EQ(TSPI_lineSetupConference(kRequestId, H(first), LineHandle(kExt101), kTapiConf, &conf,
                                     kTapiConsult, &consult, 3, nullptr),
            static_cast<LONG>(kRequestId));
  ASSERT_TRUE(NothingLeft());
  // Exactly one command goes out for the set-up, and it names only 101's device.
  EXPECT_EQ(Sent(), std::vector<Bytes>{Command(21, {{1, kDevice101}})});
  // The command went out after the request returned, with the events held back.
  ASSERT_EQ(exchanges_.size(), 1u);
  EXPECT_EQ(exchanges_[0].eventDispatchHold, 1u);
  EXPECT_EQ(exchanges_[0].providerBusy, 0u);
  // Success is reported as result 0 under the caller's request ID.
  EXPECT_EQ(Replies(), (std::vector<std::pair<DWORD_PTR, LONG>>{{kRequestId, 0}}));

  CallRecord* conference = CallOfHandle(conf);
  CallRecord* consultation = CallOfHandle(consult);
  // 101 now holds three calls in this order: the first call, then the consultation, then the
  // conference call.
  EXPECT_EQ(Calls(kExt101), (std::vector<CallRecord*>{first, consultation, conference}));
  // The reply is posted before either new call's state, so TAPI learns the request succeeded
  // before it sees the calls.
  EXPECT_EQ(Messages({LINE_REPLY, LINE_CALLSTATE}),
            (std::vector<DWORD>{LINE_REPLY, LINE_CALLSTATE, LINE_CALLSTATE}));
  // Only the two new calls are reported: the conference call as pending and the consultation with
  // dial tone.
  EXPECT_EQ(StatesPosted(kExt101),
            (std::vector<DWORD>{LINECALLSTATE_ONHOLDPENDCONF, LINECALLSTATE_DIALTONE}));
  EXPECT_EQ(Posted(kExt101, LINE_CALLSTATE)[0].call, kTapiConf);
  EXPECT_EQ(StateOf(first), LINECALLSTATE_CONNECTED);  // the PBX's HeldInform holds it
  // The conference call points at the first call's TAPI handle; the add later relies on this link
  // to find the held party.
  EXPECT_EQ(conference->htPartnerCall, first->htCall);
  EXPECT_EQ(InfoOf(conference)->dwOrigin, DWORD{LINECALLORIGIN_CONFERENCE});
  // The conference call carries no call link; its ties are kept in the ConferenceRecord checked
  // below.
  EXPECT_EQ(LinkOf(conference), nullptr);
  const ConferenceRecord* record = ConferenceOf(conference);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->dwLinkType, kLinkConference);
  EXPECT_EQ(record->pConfCall, conference);
  EXPECT_EQ(record->pPartyCall1, consultation);
  EXPECT_EQ(record->dwPartyKey1, KeyOfLine(kExt101));
  EXPECT_EQ(record->pLegCall1, party);
  EXPECT_EQ(record->dwLegKey1, KeyOfLine(kExt102));
  // One pending call (the conference) and two active ones (the first call and the consultation):
  // the conference call is not counted as active.
  EXPECT_EQ(Counted(kExt101, &LINEDEVSTATUS::dwNumOnHoldPendCalls), 1u);
  EXPECT_EQ(Counted(kExt101, &LINEDEVSTATUS::dwNumActiveCalls), 2u);
  // The handle is logged in hex with an x prefix, the same format used for the returned request
  // ID.
  EXPECT_TRUE(Logged(LogFormat("TSPI_lineSetupConference( hdCall=x%" PRIxPTR " )",
                               reinterpret_cast<uintptr_t>(H(first)))));
  EXPECT_TRUE(Logged("TSPI_lineSetupConference = x2a"));
  EXPECT_TRUE(Logged("LINE_REPLY, RequestID=x2a, Code=0"));
}

TEST_F(ConferenceTest, RefusedSetupLeavesNothingBehind) {
  CallRecord* first = Talk(1, 2);
  // Number of pool blocks before the attempts; after each refusal the count must be back to this,
  // so no record made for the request may leak.
  const uint32_t blocks = ProcessPool().Count();
  // A refusal by the PBX and a failed exchange must both end the same way.
  for (const PbxAnswer& answer : {PbxAnswer::Refuse(), PbxAnswer::Fail()}) {
    ClearRecords();
    // The PBX gives this answer to the next command.
    pbx_.script = {answer};
    HDRVCALL conf = nullptr;
    HDRVCALL consult = nullptr;
    // A null line handle is accepted here; the line is taken from the call.
    ASSERT_EQ(TSPI_lineSetupConference(kRequestId, H(first), nullptr, kTapiConf, &conf,
                                       kTapiConsult, &consult, 3, nullptr),
              static_cast<LONG>(kRequestId));
    ASSERT_TRUE(NothingLeft());
    // Unlike the add and remove requests, the set-up reports the PBX's failure asynchronously, as
    // a completion with LINEERR_OPERATIONFAILED.
    EXPECT_EQ(Replies(),
              (std::vector<std::pair<DWORD_PTR, LONG>>{{kRequestId, LINEERR_OPERATIONFAILED}}));
    // The handles stay null and no call is reported, so TAPI never sees the calls that were tried.
    EXPECT_EQ(CallOfHandle(conf), nullptr);
    EXPECT_EQ(CallOfHandle(consult), nullptr);
    EXPECT_EQ(Calls(kExt101), std::vector<CallRecord*>{first});
    EXPECT_TRUE(StatesPosted(kExt101).empty());
    EXPECT_EQ(Counted(kExt101, &LINEDEVSTATUS::dwNumOnHoldPendCalls), 0u);
    EXPECT_EQ(Counted(kExt101, &LINEDEVSTATUS::dwNumActiveCalls), 1u);
    EXPECT_EQ(ProcessPool().Count(), blocks);
  }
  EXPECT_TRUE(Logged("LINE_REPLY, RequestID=x2a, Code=LINEERR_OPERATIONFAILED"));
}

TEST_F(ConferenceTest, SetupRefusals) {
  CallRecord* first = Talk(1, 2);
  CallRecord* party = Connected(kExt102);
  // A call in the offering state on 103, used to show that only a suitable call state may start a
  // conference.
  CallRecord* offered = NewCall(Owner(), KeyOfLine(kExt103), LINECALLSTATE_OFFERING);
  CallRecord* gone = NewCall(Owner(), KeyOfLine(kExt103), LINECALLSTATE_CONNECTED);
  // The handle is kept after its call is freed, so it names no live call.
  const HDRVCALL stale = H(gone);
  FreeCallInfoData(Owner(), gone, true);
  // 103 talks to a trunk and has two conferenced calls, then a pending conference call.
  CallRecord* full = NewCall(Owner(), KeyOfLine(kExt103), LINECALLSTATE_CONNECTED);
  CallRecord* trunk = NewCall(Owner(), KeyOfLine(kTrunk1), LINECALLSTATE_CONNECTED);
  // Links 103's call to a trunk call, giving full a partner for the last two cases.
  ASSERT_NE(CreateCallLink(Owner(), full, trunk, {}, 0), nullptr);
  struct Case {
    const char* name;
    HDRVCALL call;
    HDRVLINE line;
    DWORD parties;
    std::function<void()> before;
    LONG expected;
  } cases[] = {
      {"four parties", H(first), nullptr, 4, {}, LINEERR_OPERATIONFAILED},
      {"line of another call", H(first), LineHandle(kExt102), 3, {}, LINEERR_INVALLINEHANDLE},
      {"offered call", H(offered), nullptr, 3, {}, LINEERR_INVALCALLSTATE},
      {"released call", stale, nullptr, 3, {}, LINEERR_INVALCALLHANDLE},
      {"connected call without a partner", H(party), nullptr, 3,
       [&] { LinkOf(party)->pCallA = nullptr; }, LINEERR_INVALCALLHANDLE},
      {"two conferenced calls", H(full), nullptr, 3,
       [&] {
         NewCall(Owner(), KeyOfLine(kExt103), LINECALLSTATE_CONFERENCED);
         NewCall(Owner(), KeyOfLine(kExt103), LINECALLSTATE_CONFERENCED);
       },
       LINEERR_CONFERENCEFULL},
      {"a conference pending", H(full), nullptr, 3,
       [&] { NewCall(Owner(), KeyOfLine(kExt103), LINECALLSTATE_ONHOLDPENDCONF, 0, true); },
       LINEERR_INVALCALLSTATE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The before action runs before ClearRecords, so any records it makes are not counted.
    if (c.before) c.before();
    ClearRecords();
    const size_t calls = ModelCalls(Owner()).size();
    HDRVCALL conf = nullptr;
    HDRVCALL consult = nullptr;
    // Every refusal here is synchronous: the error itself is returned, instead of the request ID.
    EXPECT_EQ(TSPI_lineSetupConference(kRequestId, c.call, c.line, kTapiConf, &conf, kTapiConsult,
                                       &consult, c.parties, nullptr),
              c.expected);
    // A refused request sends no command, posts no completion and adds or removes no call.
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(NothingLeft());
    EXPECT_TRUE(Replies().empty());
    EXPECT_EQ(ModelCalls(Owner()).size(), calls);
  }
}

TEST_F(ConferenceTest, AddSendsTheConsultedAndTheHeldParty) {
  // The set-up conference, with the consultation connected and with it swapped to hold; an
  // ordinary held call used as the conference.
  const SetUpConference s = ConsultFor101();
  // Parameter 2 is the connected party (103, the consultation) and parameter 3 is the held one
  // (102).
  const Bytes expected = Command(26, {{1, kDevice101}, {2, kDevice103}, {3, kDevice102}});
  ClearRecords();
  ASSERT_EQ(TSPI_lineAddToConference(kRequestId, H(s.conference), H(s.consult)),
            static_cast<LONG>(kRequestId));
  ASSERT_TRUE(NothingLeft());
  EXPECT_EQ(Sent(), std::vector<Bytes>{expected});
  EXPECT_EQ(Replies(), (std::vector<std::pair<DWORD_PTR, LONG>>{{kRequestId, 0}}));
  EXPECT_TRUE(Logged(LogFormat("TSPI_lineAddToConference( hdConfCall=x%" PRIxPTR " )",
                               reinterpret_cast<uintptr_t>(H(s.conference)))));
  EXPECT_TRUE(Logged("TSPI_lineAddToConference = x2a"));

  // Swapped: 101 talks to 102 again and holds 103.
  Dispatch(kHeldInform, {{1, ExtParam(1)}, {2, ExtParam(3)}});
  Dispatch(kRetrievedInform, {{1, ExtParam(1)}, {2, ExtParam(2)}});
  ASSERT_EQ(StateOf(s.consult), LINECALLSTATE_ONHOLD);
  ASSERT_EQ(StateOf(s.first), LINECALLSTATE_CONNECTED);
  ClearRecords();
  ASSERT_EQ(TSPI_lineAddToConference(kRequestId, H(s.conference), H(s.consult)),
            static_cast<LONG>(kRequestId));
  // After the swap the roles of the two parties change places, so the command follows the calls'
  // current states rather than which handle was passed as the consultation.
  EXPECT_EQ(Sent(),
            std::vector<Bytes>{Command(26, {{1, kDevice101}, {2, kDevice102}, {3, kDevice103}})});

  // The held consultation is the conference, the connected first call brings its party.
  ClearRecords();
  // A held consultation is accepted as the conference; the connected first call is the one that
  // brings its party, and the command is the same as after the swap.
  ASSERT_EQ(TSPI_lineAddToConference(kRequestId, H(s.consult), H(s.first)),
            static_cast<LONG>(kRequestId));
  ASSERT_TRUE(NothingLeft());
  EXPECT_EQ(Sent(),
            std::vector<Bytes>{Command(26, {{1, kDevice101}, {2, kDevice102}, {3, kDevice103}})});
}

TEST_F(ConferenceTest, AddRefusals) {
  // other is a connected call on 103, not on 101, the line of the set-up conference.
  const SetUpConference s = ConsultFor101();
  CallRecord* other = NewCall(Owner(), KeyOfLine(kExt103), LINECALLSTATE_CONNECTED);
  CallRecord* gone = NewCall(Owner(), KeyOfLine(kExt101), LINECALLSTATE_CONNECTED);
  const HDRVCALL stale = H(gone);
  FreeCallInfoData(Owner(), gone, true);
  struct Case {
    const char* name;
    HDRVCALL conference;
    HDRVCALL consult;
    std::vector<PbxAnswer> script;
    LONG expected;
    size_t commands;
  } cases[] = {
      {"released consultation", H(s.conference), stale, {}, LINEERR_INVALCALLHANDLE, 0},
      {"released conference", stale, H(s.consult), {}, LINEERR_INVALCALLHANDLE, 0},
      {"consultation of another address",
       H(s.conference),
       H(other),
       {},
       LINEERR_INVALCALLHANDLE,
       0},
      {"connected call as the conference", H(s.consult), H(s.first), {}, LINEERR_INVALCALLSTATE, 0},
      {"refused by the PBX",
       H(s.conference),
       H(s.consult),
       {PbxAnswer::Refuse()},
       LINEERR_OPERATIONFAILED,
       1},
      {"lost on the link",
       H(s.conference),
       H(s.consult),
       {PbxAnswer::Fail()},
       LINEERR_OPERATIONFAILED,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearRecords();
    // Cases with an empty script are refused before any command is sent.
    pbx_.script.assign(c.script.begin(), c.script.end());
    EXPECT_EQ(TSPI_lineAddToConference(kRequestId, c.conference, c.consult), c.expected);
    EXPECT_EQ(Sent().size(), c.commands);
    EXPECT_TRUE(NothingLeft());
    EXPECT_TRUE(Replies().empty());
  }
  // The held first call went away: the set-up conference has nobody to add.
  ClearRecords();
  // Without its partner handle the set-up conference has no held call to add, and the add is
  // refused before sending.
  s.conference->htPartnerCall = nullptr;
  EXPECT_EQ(TSPI_lineAddToConference(kRequestId, H(s.conference), H(s.consult)),
            LINEERR_INVALCALLSTATE);
  EXPECT_TRUE(Sent().empty());
}

// A conference of 101 with 102 and 103, formed by the PBX after the set-up and the add.
class FormedConferenceTest : public ConferenceTest {
 protected:
  // Runs the base set-up first, then forms the conference. The PBX's conferenced event names 101,
  // then 103, then 102, after which the first call is a conferenced leg and the conference call is
  // connected.
  void SetUp() override {
    ConferenceTest::SetUp();
    s_ = ConsultFor101();
    Dispatch(kConferencedInform, {{1, ExtParam(1)}, {2, ExtParam(3)}, {3, ExtParam(2)}});
    party2_ = Connected(kExt102);
    party3_ = Connected(kExt103);
    ASSERT_EQ(StateOf(s_.conference), LINECALLSTATE_CONNECTED);
    ASSERT_EQ(StateOf(s_.first), LINECALLSTATE_CONFERENCED);
  }
  SetUpConference s_{};
  CallRecord* party2_ = nullptr;
  CallRecord* party3_ = nullptr;
};

// The leg on 101 and the party's own call both name 101 and the party in the command; which party
// follows from the call passed.
TEST_F(FormedConferenceTest, RemoveNamesTheLegAndThePartyByTheCallsState) {
  struct Case {
    const char* name;
    CallRecord* call;
    Bytes command;
  } cases[] = {
      {"conferenced leg", s_.first, Command(27, {{1, kDevice101}, {2, kDevice102}})},
      {"party's own call", party3_, Command(27, {{1, kDevice101}, {2, kDevice103}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearRecords();
    ASSERT_EQ(TSPI_lineRemoveFromConference(kRequestId, H(c.call)), static_cast<LONG>(kRequestId));
    ASSERT_TRUE(NothingLeft());
    EXPECT_EQ(Sent(), std::vector<Bytes>{c.command});
    EXPECT_EQ(Replies(), (std::vector<std::pair<DWORD_PTR, LONG>>{{kRequestId, 0}}));
  }
  // A leg's removal marks the party's call as the one whose drop was asked for.
  EXPECT_EQ(party2_->bDropRequested, 1u);
  EXPECT_EQ(party3_->bDropRequested, 0u);
  EXPECT_TRUE(Logged("TSPI_lineRemoveFromConference = x2a"));

  // TSPI_lineDrop on a conferenced leg removes its party; the drop's worker completes it.
  ClearRecords();
  // party3_'s earlier removal changed no call state, so dropping the consultation leg (which
  // reaches 103) still sends the remove for 103. The drop is completed under its own request ID,
  // kRequestId + 1.
  ASSERT_EQ(TSPI_lineDrop(kRequestId + 1, H(s_.consult), nullptr, 0),
            static_cast<LONG>(kRequestId + 1));
  ASSERT_TRUE(NothingLeft());
  EXPECT_EQ(Sent(), std::vector<Bytes>{Command(27, {{1, kDevice101}, {2, kDevice103}})});
  EXPECT_EQ(Replies(), (std::vector<std::pair<DWORD_PTR, LONG>>{{kRequestId + 1, 0}}));
}

TEST_F(FormedConferenceTest, RemoveRefusals) {
  // A call already idle cannot be removed.
  CallRecord* idle = NewCall(Owner(), KeyOfLine(kExt101), LINECALLSTATE_IDLE);
  // A two-party call: its partner is not conferenced.
  CallRecord* talk = NewCall(Owner(), KeyOfLine(kExt103), LINECALLSTATE_CONNECTED);
  ASSERT_NE(CreateCallLink(Owner(), talk,
                           NewCall(Owner(), KeyOfLine(kTrunk1), LINECALLSTATE_CONNECTED), {}, 0),
            nullptr);
  struct Case {
    const char* name;
    CallRecord* call;
    std::function<void()> before;
    std::vector<PbxAnswer> script;
    LONG expected;
    size_t commands;
  } cases[] = {
      {"idle call", idle, {}, {}, LINEERR_INVALCALLSTATE, 0},
      {"two-party call", talk, {}, {}, LINEERR_OPERATIONFAILED, 0},
      {"refused by the PBX", s_.first, {}, {PbxAnswer::Refuse()}, LINEERR_OPERATIONFAILED, 1},
      {"leg whose party is not connected",
       s_.first,
       [&] { party2_->pCallStatus->dwCallState = LINECALLSTATE_ONHOLD; },
       {},
       LINEERR_OPERATIONFAILED,
       0},
  };
  // Each refusal is synchronous, with no completion; commands counts what reached the PBX before
  // it refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    ClearRecords();
    pbx_.script.assign(c.script.begin(), c.script.end());
    EXPECT_EQ(TSPI_lineRemoveFromConference(kRequestId, H(c.call)), c.expected);
    EXPECT_EQ(Sent().size(), c.commands);
    EXPECT_TRUE(NothingLeft());
    EXPECT_TRUE(Replies().empty());
  }
  // A pending conference call removes the extension itself.
  CallRecord* pending = NewCall(Owner(), KeyOfLine(kExt103), LINECALLSTATE_ONHOLDPENDCONF, 0, true);
  ClearRecords();
  ASSERT_EQ(TSPI_lineRemoveFromConference(kRequestId, H(pending)), static_cast<LONG>(kRequestId));
  ASSERT_TRUE(NothingLeft());
  EXPECT_EQ(Sent(), std::vector<Bytes>{Command(27, {{1, kDevice103}, {2, kDevice103}})});
}

// ---- Outcomes ----

// What a call looked like when a scenario ended.
struct CallView {
  // The line the call was found on, one of the four lines Views walks.
  uint32_t line;
  DWORD state;
  std::string connectedId;
  uint32_t block;      // word 0 of the conference block
  uint32_t blockLine;  // word 1: the line device ID of the described device
  bool operator==(const CallView&) const = default;
};
// Lets gtest print a CallView in failure messages, with the state in hex.
void PrintTo(const CallView& v, std::ostream* os) {
  *os << "{line " << v.line << ", state 0x" << std::hex << v.state << std::dec << ", \""
      << v.connectedId << "\", block " << v.block << "/" << v.blockLine << "}";
}

class ConferenceOutcomeTest : public ConferenceTest {
 protected:
  // Walks the lines in a fixed order and each line's calls in Calls order, so the expected tables
  // must follow the same order.
  std::vector<CallView> Views() {
    std::vector<CallView> views;
    for (uint32_t line : {kExt101, kExt102, kExt103, kTrunk1}) {
      for (CallRecord* call : Calls(line)) {
        // Word 1 is kept only when word 0 is nonzero, so a cleared block compares equal to zero
        // whatever its other words hold.
        views.push_back({line, StateOf(call), IdText(call, IdPart::Connected), BlockWordOf(call, 0),
                         BlockWordOf(call, 0) != 0 ? BlockWordOf(call, 1) : 0});
      }
    }
    return views;
  }
  // Releases every call as TSPI_lineCloseCall does.
  void CloseCalls() {
    // releaseCall must return 0 for every call.
    for (CallRecord* call : ModelCalls(Owner())) EXPECT_EQ(CallRelease().releaseCall(call), 0);
  }
  // The three-party conference of 101 with 102 and 103 after the set-up and the add.
  SetUpConference ThreeParty() {
    const SetUpConference s = ConsultFor101();
    // The add must have finished before the PBX reports the conference formed.
    EXPECT_EQ(TSPI_lineAddToConference(kRequestId, H(s.conference), H(s.consult)),
              static_cast<LONG>(kRequestId));
    EXPECT_TRUE(NothingLeft());
    // The PBX names 101, then 103, then 102.
    Dispatch(kConferencedInform, {{1, ExtParam(1)}, {2, ExtParam(3)}, {3, ExtParam(2)}});
    return s;
  }
  // The five-party conference of 101 with 102, 103 and trunk 1, their calls parked first.
  void FiveParty() {
    Dispatch(kServiceBeginInform, {{1, ExtParam(1)}});
    for (uint32_t line : {kExt102, kExt103, kTrunk1}) {
      // Marks each party's parked call as a held consultation before the PBX reports the
      // five-party conference.
      NewCall(Owner(), KeyOfLine(line), LINECALLSTATE_CONNECTED)->dwCallMark =
          kMarkHeldConsultation;
    }
    // Five-party events name the parties in order: 102, 103 and trunk 1 as parameters 2 to 4.
    Dispatch(kFiveConferenced,
             {{1, ExtParam(1)}, {2, ExtParam(2)}, {3, ExtParam(3)}, {4, TrunkParam(1)}});
  }
  // The line device ID; it is compared with word 1 of a block, which names the joined party's
  // line.
  uint32_t LineId(uint32_t line) { return kBase + line; }
};

// Each scenario starts from nothing, ends in the table described, and once every call is
// closed the pool holds exactly the blocks it held before.
TEST_F(ConferenceOutcomeTest, ThreePartyFiveParty) {
  constexpr DWORD kConnected = LINECALLSTATE_CONNECTED;
  constexpr DWORD kConferenced = LINECALLSTATE_CONFERENCED;
  constexpr DWORD kIdle = LINECALLSTATE_IDLE;
  constexpr DWORD kDisconnected = LINECALLSTATE_DISCONNECTED;
  struct Scenario {
    const char* name;
    std::function<void()> run;
    std::vector<CallView> expected;
  };
  // Each scenario's table lists calls line by line, in the order Views walks them.
  const std::vector<Scenario> scenarios = {
      {"three-party by set-up and add",
       [&] { ThreeParty(); },
       {{kExt101, kConferenced, "102", 0, 0},
        {kExt101, kConferenced, "103", 0, 0},
        {kExt101, kConnected, "", 0, 0},
        {kExt102, kConnected, "101", 1, LineId(kExt103)},
        {kExt103, kConnected, "101", 1, LineId(kExt102)}}},
      {"three-party by a transfer completed as a conference",
       [&] {
         CallRecord* first = Talk(1, 2);
         Dispatch(kHeldInform, {{1, ExtParam(1)}, {2, ExtParam(2)}});
         Dispatch(kServiceBeginInform, {{1, ExtParam(1)}});
         CallRecord* consult = Dial(1, 3);
         HDRVCALL conf = nullptr;
         ClearRecords();
         // A transfer completed as a conference sends the same command as the add.
         ASSERT_EQ(TSPI_lineCompleteTransfer(kRequestId, H(first), H(consult), kTapiConf, &conf,
                                             LINETRANSFERMODE_CONFERENCE),
                   static_cast<LONG>(kRequestId));
         ASSERT_TRUE(NothingLeft());
         EXPECT_EQ(Sent(), std::vector<Bytes>{
                               Command(26, {{1, kDevice101}, {2, kDevice103}, {3, kDevice102}})});
         Dispatch(kConferencedInform, {{1, ExtParam(1)}, {2, ExtParam(3)}, {3, ExtParam(2)}});
         CallRecord* conference = CallOfHandle(conf);
         // Reported pending first, then connected; no longer awaiting its first report.
         EXPECT_EQ(StatesPosted(kExt101).front(), DWORD{LINECALLSTATE_ONHOLDPENDCONF});
         // The completed transfer's conference call has bMadeByRequest cleared and has a
         // ConferenceRecord, like the set-up one.
         EXPECT_EQ(conference->bMadeByRequest, 0u);
         EXPECT_NE(ConferenceOf(conference), nullptr);
       },
       {{kExt101, kConferenced, "102", 0, 0},
        {kExt101, kConferenced, "103", 0, 0},
        {kExt101, kConnected, "", 0, 0},
        {kExt102, kConnected, "101", 1, LineId(kExt103)},
        {kExt103, kConnected, "101", 1, LineId(kExt102)}}},
      {"the fallback: formed without a held leg",
       [&] {
         Talk(1, 2);
         // No held leg exists, so the calls are made from the event: three new calls on 101 and
         // one on 103, and no party gets a block.
         Dispatch(kConferencedInform, {{1, ExtParam(1)}, {2, ExtParam(2)}, {3, ExtParam(3)}});
         // Every new call is announced.
         EXPECT_EQ(Posted(kExt101, LINE_NEWCALL).size(), 3u);
         EXPECT_EQ(Posted(kExt103, LINE_NEWCALL).size(), 1u);
       },
       {{kExt101, kConferenced, "102", 0, 0},
        {kExt101, kConferenced, "103", 0, 0},
        {kExt101, kConnected, "", 0, 0},
        {kExt102, kConnected, "101", 0, 0},
        {kExt103, kConnected, "101", 0, 0}}},
      {"two trunks conferenced change nothing",
       [&] {
         Talk(1, 2);
         // With trunks only, nothing is added to or changed in the table.
         Dispatch(kConferencedInform, {{1, ExtParam(1)}, {2, TrunkParam(1)}, {3, TrunkParam(1)}});
       },
       {{kExt101, kConnected, "102", 0, 0}, {kExt102, kConnected, "101", 0, 0}}},
      {"the second party leaves",
       [&] {
         ThreeParty();
         // With 102 gone, 101's leg to 103 and 103's call remain connected, the other calls go
         // idle, and 103's block is cleared.
         Dispatch(kConfPartyDroppedInform, {{1, ExtParam(1)}, {2, {1}}, {3, ExtParam(2)}});
       },
       {{kExt101, kIdle, "102", 0, 0},
        {kExt101, kConnected, "103", 0, 0},
        {kExt101, kIdle, "", 0, 0},
        {kExt102, kIdle, "101", 0, 0},
        {kExt103, kConnected, "101", 0, 0}}},
      {"the first party leaves after its drop was asked for",
       [&] {
         const SetUpConference s = ThreeParty();
         // Removing the leg to 103 marks 103's call. When that party then leaves, 103's call ends
         // disconnected, while an unrequested departure ends idle.
         ASSERT_EQ(TSPI_lineRemoveFromConference(kRequestId, H(s.consult)),
                   static_cast<LONG>(kRequestId));
         ASSERT_TRUE(NothingLeft());
         Dispatch(kConfPartyDroppedInform, {{1, ExtParam(1)}, {2, {1}}, {3, ExtParam(3)}});
       },
       {{kExt101, kConnected, "102", 0, 0},
        {kExt101, kIdle, "103", 0, 0},
        {kExt101, kIdle, "", 0, 0},
        {kExt102, kConnected, "101", 0, 0},
        {kExt103, kDisconnected, "101", 0, 0}}},
      {"the conference ends",
       [&] {
         ThreeParty();
         // Naming both parties ends the conference, and every call goes idle.
         Dispatch(kConfPartyDroppedInform,
                  {{1, ExtParam(1)}, {2, {1}}, {3, ExtParam(2)}, {4, {1}}});
       },
       {{kExt101, kIdle, "102", 0, 0},
        {kExt101, kIdle, "103", 0, 0},
        {kExt101, kIdle, "", 0, 0},
        {kExt102, kIdle, "101", 0, 0},
        {kExt103, kIdle, "101", 0, 0}}},
      {"the conferencing extension leaves: the parties talk on",
       [&] {
         ThreeParty();
         // Off-hook again: the multi-party check hands the conference to the parties.
         Dispatch(kServiceBeginInform, {{1, ExtParam(1)}});
         // After the hand-over, 102's call and 103's call are each other's partners, and each
         // shows the other as its connected ID.
         EXPECT_EQ(FindPartnerCall(Connected(kExt102)), Connected(kExt103));
       },
       {{kExt101, kIdle, "102", 0, 0},
        {kExt101, kIdle, "103", 0, 0},
        {kExt101, kIdle, "", 0, 0},
        {kExt101, LINECALLSTATE_DIALTONE, "", 0, 0},
        {kExt102, kConnected, "103", 0, 0},
        {kExt103, kConnected, "102", 0, 0}}},
      {"five-party formed",
       [&] {
         FiveParty();
         // 101 holds more than one call, and its first call is kept when it clears.
         EXPECT_EQ(Only(kExt101), nullptr);
         EXPECT_EQ(Calls(kExt101)[0]->bKeepOnClear, 1u);
       },
       {{kExt101, kConnected, "", 0, 0},
        {kExt101, kConferenced, "102", 0, 0},
        {kExt101, kConferenced, "103", 0, 0},
        {kExt101, kConferenced, "CO0001", 0, 0},
        {kExt102, kConnected, "101", 0, 0},
        {kExt103, kConnected, "101", 0, 0},
        {kTrunk1, kConnected, "101", 0, 0}}},
      {"five-party reduced by one, then ended",
       [&] {
         FiveParty();
         // The parties leave out of order: 103 first, its own leg goes.
         Dispatch(kFiveConfDropped, {{1, ExtParam(1)}, {3, ExtParam(3)}});
         EXPECT_EQ(StateOf(Calls(kExt101)[2]), kIdle);
         EXPECT_EQ(StateOf(Calls(kExt101)[0]), kDisconnected);
         // The remaining parties leave: 101's legs go idle and every other call ends disconnected.
         Dispatch(kFiveConfDropped, {{1, ExtParam(1)}, {3, ExtParam(2)}, {4, TrunkParam(1)}});
       },
       {{kExt101, kDisconnected, "", 0, 0},
        {kExt101, kIdle, "102", 0, 0},
        {kExt101, kIdle, "103", 0, 0},
        {kExt101, kIdle, "CO0001", 0, 0},
        {kExt102, kDisconnected, "101", 0, 0},
        {kExt103, kDisconnected, "101", 0, 0},
        {kTrunk1, kDisconnected, "101", 0, 0}}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    // Blocks held before the scenario; after CloseCalls the pool must be back to this count.
    const uint32_t blocks = ProcessPool().Count();
    s.run();
    EXPECT_EQ(Views(), s.expected);
    // No count below zero, none left raised once every call is gone.
    CloseCalls();
    EXPECT_EQ(ProcessPool().Count(), blocks);
    for (uint32_t line : {kExt101, kExt102, kExt103, kTrunk1}) {
      EXPECT_EQ(Counted(line, &LINEDEVSTATUS::dwNumActiveCalls), 0u) << line;
      EXPECT_EQ(Counted(line, &LINEDEVSTATUS::dwNumOnHoldCalls), 0u) << line;
      EXPECT_EQ(Counted(line, &LINEDEVSTATUS::dwNumOnHoldPendCalls), 0u) << line;
    }
    // Clears the records, so the next scenario's checks and its posted messages start empty.
    ClearRecords();
  }
}

// Calls on lines nobody watches are released the moment they go idle, in the middle of the
// handlers: whatever ends the conference, nothing is freed twice or left behind.
TEST_F(ConferenceOutcomeTest, EndingsOnClosedLinesLeaveNothing) {
  // Five endings for the dropped event, dispatched with the parameters shown.
  const Params endings[] = {
      {{1, ExtParam(1)}, {2, {1}}, {3, ExtParam(2)}},
      {{1, ExtParam(1)}, {2, {1}}, {3, ExtParam(3)}},
      {{1, ExtParam(1)}, {2, {1}}, {3, ExtParam(2)}, {4, {1}}},
      {{1, ExtParam(1)}, {2, {1}}, {3, ExtParam(1)}},
      {{1, ExtParam(1)}},
  };
  // Each set of lines is closed before every ending, 15 runs in all.
  const std::vector<uint32_t> closings[] = {{kExt102, kExt103}, {kExt101}, {kExt101, kExt102}};
  for (const std::vector<uint32_t>& closed : closings) {
    for (const Params& ending : endings) {
      SCOPED_TRACE(::testing::Message()
                   << "closed " << closed[0] << ", ending with " << ending.size() << " parameters");
      const uint32_t blocks = ProcessPool().Count();
      ThreeParty();
      // Clearing a line's flags stops it being watched, so its calls are released mid-handler as
      // they go idle.
      for (uint32_t line : closed) Owner().lineFlags.Set(line, 0);
      EXPECT_EQ(Dispatch(kConfPartyDroppedInform, ending), DispatchOutcome::Handled);
      // Whatever the handler released, every call still listed must be valid and none may still be
      // conferenced.
      for (CallRecord* call : ModelCalls(Owner())) {
        EXPECT_TRUE(ValidCall(call));
        EXPECT_NE(StateOf(call), DWORD{LINECALLSTATE_CONFERENCED});
      }
      // The closed lines are reopened before the remaining calls are closed, so each of those
      // calls is released by CloseCalls.
      for (uint32_t line : closed) OpenLine(line);
      CloseCalls();
      EXPECT_EQ(ProcessPool().Count(), blocks);
      ClearRecords();
    }
  }
}

TEST_F(FormedConferenceTest, PartiesAreToldWhoJoined) {
  // 102 is told that 103 joined, and the other way round; the conference call is connected.
  EXPECT_EQ(BlockWordOf(party2_, 0), 1u);
  EXPECT_EQ(BlockWordOf(party2_, 1), kBase + kExt103);
  EXPECT_EQ(BlockWordOf(party2_, 2), 1u);  // an extension
  EXPECT_EQ(BlockWordOf(party2_, 3), 1u);
  // Word 10 holds four bytes of number text; the fifth, zero byte terminates the text for
  // EXPECT_STREQ.
  char number[5] = {};
  const uint32_t word = BlockWordOf(party2_, 10);
  std::memcpy(number, &word, 4);
  EXPECT_STREQ(number, "103");
  EXPECT_EQ(BlockWordOf(party3_, 1), kBase + kExt102);
  auto infos = Posted(kExt102, LINE_CALLINFO);
  ASSERT_FALSE(infos.empty());
  // The party is told through LINE_CALLINFO with the DEVSPECIFIC flag, and kQrConferenced and
  // kQrAddParty go in the second and third parameters.
  EXPECT_EQ(infos.back().p1, DWORD_PTR{LINECALLINFOSTATE_DEVSPECIFIC});
  EXPECT_EQ(infos.back().p2, DWORD_PTR{kQrConferenced});
  EXPECT_EQ(infos.back().p3, DWORD_PTR{kQrAddParty});
  // Both legs and the conference call on 101, the pending count given back.
  EXPECT_EQ(StateOf(s_.consult), LINECALLSTATE_CONFERENCED);
  EXPECT_EQ(LinkOf(s_.consult)->dwLinkType, kLinkConferenceLeg);
  EXPECT_EQ(Counted(kExt101, &LINEDEVSTATUS::dwNumOnHoldPendCalls), 0u);
  EXPECT_EQ(Counted(kExt101, &LINEDEVSTATUS::dwNumOnHoldCalls), 0u);
  // The two legs and the conference call are active; the pending count given at set-up is
  // returned.
  EXPECT_EQ(Counted(kExt101, &LINEDEVSTATUS::dwNumActiveCalls), 3u);
  // The record names the conference as it now is.
  const ConferenceRecord* record = ConferenceOf(s_.conference);
  ASSERT_NE(record, nullptr);
  // Leg 1 is the consultation to 103 and party 1 is 103's call; leg 2 and party 2 are 102's.
  EXPECT_EQ(record->pLegCall1, s_.consult);
  EXPECT_EQ(record->pLegCall2, s_.first);
  EXPECT_EQ(record->pPartyCall1, party3_);
  EXPECT_EQ(record->pPartyCall2, party2_);
  // Leaving clears the block.
  Dispatch(kConfPartyDroppedInform, {{1, ExtParam(1)}, {2, {1}}, {3, ExtParam(2)}});
  EXPECT_EQ(BlockWordOf(party3_, 0), 0u);
  // 103 is told that a party was removed.
  EXPECT_EQ(Posted(kExt103, LINE_CALLINFO).back().p3, DWORD_PTR{kQrRemoveParty});
}

TEST_F(ConferenceTest, ConferenceWaitsForTheReplyOfItsRequest) {
  // A manual clock makes TickCount deterministic, so the event's timestamp is fixed.
  platform::ManualClock clock(1'000'000);
  platform::ScopedClock use(clock);
  const SetUpConference s = ConsultFor101();
  // While the first call awaits its command's reply, the conferenced event cannot be applied.
  s.first->bCommandPending = 1;  // the request's reply is not delivered yet
  Dispatch(kConferencedInform, {{1, ExtParam(1)}, {2, ExtParam(3)}, {3, ExtParam(2)}},
           platform::TickCount());
  // The event is queued once and the first call stays on hold.
  EXPECT_EQ(StateOf(s.first), LINECALLSTATE_ONHOLD);
  EXPECT_EQ(analyzer_->Queue().Count(), 1u);
  s.first->bCommandPending = 0;
  // Once the pending flag clears, the single deferred event runs and forms the conference.
  EXPECT_EQ(RunDeferred(), 1u);
  EXPECT_EQ(StateOf(s.first), LINECALLSTATE_CONFERENCED);
  EXPECT_EQ(StateOf(s.conference), LINECALLSTATE_CONNECTED);
}

TEST_F(ConferenceTest, HandlersAreInstalledWithTheFeatureHandlers) {
  // Starting from no handlers shows that the feature install alone puts each conference handler
  // under its event code.
  ClearEventHandlers();
  InstallFeatureEventHandlers();
  EXPECT_EQ(InstalledEventHandler(kConferencedInform), &ConferencedInform);
  EXPECT_EQ(InstalledEventHandler(kConfPartyDroppedInform), &ConfPartyDroppedInform);
  EXPECT_EQ(InstalledEventHandler(kFiveConferenced), &FiveConferenced);
  EXPECT_EQ(InstalledEventHandler(kFiveConfDropped), &FiveConfDropped);
}

}  // namespace
}  // namespace qrvn::provider

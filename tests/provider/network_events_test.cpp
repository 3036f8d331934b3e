// Queued, Reached and CallerID through the real dispatch path: a party parked while its
// partner leaves, an outgoing trunk call answered by the network (also on a CO line that still
// carries an older call), and the network's identification of calling and called parties in
// each of its forms, passed on to linked calls; with cut, unknown and early events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "provider/core/memory_pool.h"
#include "provider/core/provider_log.h"
#include "scripted_pbx.h"

namespace qrvn::provider {
namespace {

using namespace testing;

// An identification element: its length (counting the type byte), its type, its characters.
Bytes Element(uint8_t type, const Bytes& content) {
  Bytes e{static_cast<uint8_t>(content.size() + 1), type};
  e.insert(e.end(), content.begin(), content.end());
  return e;
}
Bytes Element(uint8_t type, const std::string& text) {
  return Element(type, Bytes(text.begin(), text.end()));
}
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
// The identification of form 3 or 4: the form, the element list with its length.
Bytes Identification(uint8_t form, const Bytes& elements) {
  Bytes id{form, static_cast<uint8_t>(elements.size())};
  id.insert(id.end(), elements.begin(), elements.end());
  return id;
}
// The CO line form: a device parameter and an element list, each with its length, and what
// follows them.
Bytes CoLineIdentification(const Bytes& device, const Bytes& elements, const Bytes& after = {}) {
  Bytes id{2, static_cast<uint8_t>(device.size())};
  id.insert(id.end(), device.begin(), device.end());
  id.push_back(static_cast<uint8_t>(elements.size()));
  id.insert(id.end(), elements.begin(), elements.end());
  id.insert(id.end(), after.begin(), after.end());
  return id;
}

class NetworkEventsTest : public ScriptedPbxFixture {
 protected:
  std::vector<DWORD> InfoPosted(uint32_t line) {
    std::vector<DWORD> states;
    for (const PostedEvent& e : Posted(line, LINE_CALLINFO)) states.push_back(e.p1);
    return states;
  }
  // 101 and 102 in a call (101 called 102, who answered).
  void Connect101And102() {
    Offer101To102();
    Dispatch(kConnectInform, {{1, ExtParam(2)}, {2, ExtParam(1)}});
  }
  // An outside caller on CO0001 rings 101: the trunk's call rings back, 101's is offered.
  void IncomingOnTrunkTo101() {
    Dispatch(kServiceBeginInform, {{1, TrunkParam(1)}});
    Dispatch(kDialingInform, {{1, TrunkParam(1)}, {2, ExtParam(1)}});
    Dispatch(kRingBackInform, {{1, TrunkParam(1)}, {2, ExtParam(1)}});
    Dispatch(kAcceptInform, {{1, ExtParam(1)}, {2, TrunkParam(1)}});
    Dispatch(kOfferringInform, {{1, ExtParam(1)}, {2, TrunkParam(1)}});
  }
  // 101 dials an outside number: CO0001 is seized and offered the call.
  void OutgoingFrom101OnTrunk(const std::string& digits) {
    Dispatch(kServiceBeginInform, {{1, ExtParam(1)}});
    Dispatch(kDialingInform, {{1, ExtParam(1)}, {2, DialledParam(digits)}});
    Dispatch(kRingBackInform, {{1, ExtParam(1)}, {2, TrunkParam(1)}});
    Dispatch(kAcceptInform, {{1, TrunkParam(1)}, {2, ExtParam(1)}});
  }
  DispatchOutcome Reach(const std::string& digits) {
    return Dispatch(kReached, {{1, ExtParam(1)}, {2, TrunkParam(1)}, {3, DialledParam(digits)}});
  }
  DispatchOutcome CallerId(const Bytes& devices, const Bytes& identification, uint32_t tick = 0) {
    return Dispatch(kCallerID, {{1, devices}, {2, identification}}, tick);
  }
};

// ---- Queued ----

TEST_F(NetworkEventsTest, QueuedEndsTheLeavingCallAndParksThePartyThatStays) {
  const struct {
    const char* name;
    bool held;         // the leaving extension had put the call on hold first
    uint16_t leaving;  // the device that leaves
    bool matches;      // the leaving device is the one the parked party was linked with
  } cases[] = {
      {"connected pair", false, 1, true},
      {"held pair", true, 1, true},
      {"another device leaves", false, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Connect101And102();
    CallRecord* leaving = Only(kExt101);
    CallRecord* staying = Only(kExt102);
    ASSERT_NE(leaving, nullptr);
    ASSERT_EQ(StateOf(staying), LINECALLSTATE_CONNECTED);
    if (c.held) Dispatch(kHeldInform, {{1, ExtParam(1)}, {2, ExtParam(2)}});
    const uint32_t leavingState = StateOf(leaving);
    events_.clear();

    EXPECT_EQ(Dispatch(kQueued, {{1, ExtParam(c.leaving)}, {2, ExtParam(2)}}),
              DispatchOutcome::Handled);

    if (c.matches) {
      EXPECT_EQ(StateOf(leaving), LINECALLSTATE_IDLE);
      EXPECT_EQ(StatesPosted(kExt101), std::vector<DWORD>{LINECALLSTATE_IDLE});
    } else {
      EXPECT_EQ(StateOf(leaving), leavingState);
      EXPECT_TRUE(StatesPosted(kExt101).empty());
    }
    // The parked party stays connected to the PBX, unlinked and marked, whoever left.
    EXPECT_EQ(StateOf(staying), LINECALLSTATE_CONNECTED);
    EXPECT_EQ(LinkOf(staying), nullptr);
    EXPECT_EQ(InfoOf(staying)->dwRelatedCallID, 0u);
    EXPECT_EQ(staying->dwCallMark, kMarkHeldConsultation);
    EXPECT_EQ(InfoPosted(kExt102), std::vector<DWORD>{LINECALLINFOSTATE_RELATEDCALLID});
    EXPECT_TRUE(StatesPosted(kExt102).empty());
  }
}

TEST_F(NetworkEventsTest, ParkLeavesThePartyMarkedAndTheParkingExtensionAtDialTone) {
  // The simulator's park: Queued, then dial tone for the extension that parked.
  Connect101And102();
  CallRecord* staying = Only(kExt102);
  Dispatch(kQueued, {{1, ExtParam(1)}, {2, ExtParam(2)}});
  Dispatch(kServiceBeginInform, {{1, ExtParam(1)}});
  ASSERT_EQ(Calls(kExt101).size(), 2u);
  EXPECT_EQ(StateOf(Calls(kExt101)[1]), LINECALLSTATE_DIALTONE);
  EXPECT_EQ(staying->dwCallMark, kMarkHeldConsultation);
}

TEST_F(NetworkEventsTest, QueuedThatCannotBeTakenChangesNothing) {
  Connect101And102();
  CallRecord* leaving = Only(kExt101);
  CallRecord* staying = Only(kExt102);
  events_.clear();
  // Unknown devices are nothing to do; a cut event cannot be read.
  EXPECT_EQ(Dispatch(kQueued, {{1, ExtParam(9)}, {2, ExtParam(9)}}), DispatchOutcome::Handled);
  EXPECT_EQ(Dispatch(kQueued, {{1, ExtParam(1)}}), DispatchOutcome::Refused);
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(staying->dwCallMark, kMarkNone);

  // A record that fails the pool checks abandons the event before the leaving call ends.
  ASSERT_EQ(FreeMemory(leaving->pCallStatus), nullptr);
  EXPECT_EQ(Dispatch(kQueued, {{1, ExtParam(1)}, {2, ExtParam(2)}}), DispatchOutcome::Refused);
  EXPECT_EQ(staying->dwCallMark, kMarkNone);
  EXPECT_NE(LinkOf(staying), nullptr);
}

// ---- Reached ----

TEST_F(NetworkEventsTest, ReachedConnectsTheCallAndItsCoLine) {
  const struct {
    const char* name;
    Params params;
    std::string local;  // the CO line's own party
  } cases[] = {
      {"with the dialled number",
       {{1, ExtParam(1)}, {2, TrunkParam(1)}, {3, DialledParam("0312345")}},
       "CO0001=0312345"},
      {"without it", {{1, ExtParam(1)}, {2, TrunkParam(1)}}, "CO0001="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    OutgoingFrom101OnTrunk("0312345");
    CallRecord* out = Only(kExt101);
    CallRecord* line = Only(kTrunk1);
    ASSERT_EQ(StateOf(out), LINECALLSTATE_RINGBACK);
    ASSERT_NE(line, nullptr);
    ASSERT_EQ(FindPartnerCall(out), line);
    events_.clear();

    EXPECT_EQ(Dispatch(kReached, c.params), DispatchOutcome::Handled);

    EXPECT_EQ(StateOf(out), LINECALLSTATE_CONNECTED);
    EXPECT_EQ(StateOf(line), LINECALLSTATE_CONNECTED);
    EXPECT_EQ(StatesPosted(kExt101), std::vector<DWORD>{LINECALLSTATE_CONNECTED});
    EXPECT_EQ(StatesPosted(kTrunk1), std::vector<DWORD>{LINECALLSTATE_CONNECTED});
    EXPECT_EQ(std::string(line->szLocalNumber), c.local);
    // The extension sees the CO line with the outside number as its connected party.
    EXPECT_EQ(IdText(out, IdPart::Connected), c.local);
    EXPECT_EQ(FindPartnerCall(out), line);
    EXPECT_TRUE(pbx_.commands.empty());  // nothing to ask the PBX
  }
}

TEST_F(NetworkEventsTest, ReachedTakesAHeldCoLineCallBackIntoTheActiveCounts) {
  OutgoingFrom101OnTrunk("0312345");
  CallRecord* line = Only(kTrunk1);
  CountCallAs(Owner(), line, CallCount::OnHold);
  ReportState(Owner(), line, LINECALLSTATE_ONHOLD);
  const DWORD active = L(kTrunk1).devStatus->dwNumActiveCalls;
  const DWORD held = L(kTrunk1).devStatus->dwNumOnHoldCalls;
  ASSERT_EQ(held, 1u);

  EXPECT_EQ(Reach("0312345"), DispatchOutcome::Handled);

  EXPECT_EQ(StateOf(line), LINECALLSTATE_CONNECTED);
  EXPECT_EQ(L(kTrunk1).devStatus->dwNumOnHoldCalls, held - 1);
  EXPECT_EQ(L(kTrunk1).devStatus->dwNumActiveCalls, active + 1);

  // Reached again (the call is connected already): nothing is reported twice.
  events_.clear();
  EXPECT_EQ(Reach("0312345"), DispatchOutcome::Handled);
  EXPECT_TRUE(StatesPosted(kExt101).empty());
  EXPECT_TRUE(StatesPosted(kTrunk1).empty());
  EXPECT_EQ(L(kTrunk1).devStatus->dwNumActiveCalls, active + 1);
}

TEST_F(NetworkEventsTest, CoLineStillInAnOlderCallIsTakenOverOnlyWhenThePbxSaysSo) {
  const struct {
    const char* name;
    PbxAnswer answer;
    bool takenOver;
  } cases[] = {
      {"the line belongs to the reached call", PbxAnswer::Accept({{1, {6}}}), true},
      {"the line is in another call", PbxAnswer::Accept({{1, {3}}}), false},
      {"no answer", PbxAnswer::Fail(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // An incoming call on CO0001 to 103 that the PBX never cleared.
    Dispatch(kServiceBeginInform, {{1, TrunkParam(1)}});
    Dispatch(kDialingInform, {{1, TrunkParam(1)}, {2, ExtParam(3)}});
    Dispatch(kAcceptInform, {{1, ExtParam(3)}, {2, TrunkParam(1)}});
    CallRecord* stale = Only(kTrunk1);
    CallRecord* staleParty = Only(kExt103);
    ASSERT_NE(stale, nullptr);
    ASSERT_EQ(FindPartnerCall(staleParty), stale);
    // 101 dials out through the same CO line, which is offered its call beside the old one.
    OutgoingFrom101OnTrunk("0312345");
    CallRecord* out = Only(kExt101);
    ASSERT_EQ(StateOf(out), LINECALLSTATE_RINGBACK);
    const std::vector<CallRecord*> before = Calls(kTrunk1);
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(FindPartnerCall(out), before[1]);
    const uint32_t staleState = StateOf(stale);
    pbx_.script = {c.answer};
    pbx_.commands.clear();
    events_.clear();

    EXPECT_EQ(Reach("0312345"), DispatchOutcome::Handled);

    ASSERT_EQ(pbx_.commands.size(), 1u);
    EXPECT_EQ(WithoutSequence(pbx_.commands[0]), Command(0x26, {{1, TrunkParam(1)}}));
    EXPECT_NE(EventLogText().find(LogFormat("CheckModeBySnapShot[%x]", staleState)),
              std::string::npos);
    if (!c.takenOver) {
      EXPECT_EQ(StateOf(out), LINECALLSTATE_RINGBACK);
      EXPECT_EQ(StateOf(stale), staleState);
      EXPECT_TRUE(events_.empty());
      continue;
    }
    // Both calls the line had end; a new one carries the reached call.
    EXPECT_EQ(StateOf(stale), LINECALLSTATE_IDLE);
    EXPECT_EQ(StateOf(before[1]), LINECALLSTATE_IDLE);
    EXPECT_EQ(LinkOf(staleParty), nullptr);
    ASSERT_EQ(Calls(kTrunk1).size(), 3u);
    CallRecord* line = Calls(kTrunk1)[2];
    EXPECT_EQ(Posted(kTrunk1, LINE_NEWCALL).size(), 1u);
    EXPECT_EQ(StatesPosted(kTrunk1), (std::vector<DWORD>{LINECALLSTATE_IDLE, LINECALLSTATE_IDLE,
                                                         LINECALLSTATE_CONNECTED}));
    EXPECT_EQ(StateOf(line), LINECALLSTATE_CONNECTED);
    EXPECT_EQ(StateOf(out), LINECALLSTATE_CONNECTED);
    const CallLink* link = LinkOf(line);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(LinkOf(out), link);
    EXPECT_EQ(link->pCallA, out);
    EXPECT_EQ(link->dwKeyA, KeyOfLine(kExt101));
    EXPECT_EQ(link->pCallB, line);
    EXPECT_EQ(link->dwKeyB, KeyOfLine(kTrunk1));
    EXPECT_EQ(std::string(line->szLocalNumber), "CO0001=0312345");
    // The old calls let go of the reached call's link: releasing them leaves it whole.
    EXPECT_EQ(LinkOf(before[1]), nullptr);
    CallPlace place;
    ASSERT_TRUE(PlaceOf(Owner(), KeyOfLine(kTrunk1), place));
    CallRelease().releaseAtClose(*place.address, before[1]);
    EXPECT_EQ(LinkOf(out), link);
    EXPECT_EQ(link->pCallA, out);
    EXPECT_EQ(FindPartnerCall(out), line);
  }
}

TEST_F(NetworkEventsTest, ReachedThatCannotBeTakenChangesNothing) {
  OutgoingFrom101OnTrunk("0312345");
  CallRecord* out = Only(kExt101);
  events_.clear();
  // No outgoing call at the named extension, an unknown device, a cut event.
  EXPECT_EQ(Dispatch(kReached, {{1, ExtParam(2)}, {2, TrunkParam(1)}}), DispatchOutcome::Handled);
  EXPECT_EQ(Dispatch(kReached, {{1, ExtParam(9)}, {2, TrunkParam(9)}}), DispatchOutcome::Handled);
  EXPECT_EQ(Dispatch(kReached, {{1, ExtParam(1)}}), DispatchOutcome::Refused);
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(StateOf(out), LINECALLSTATE_RINGBACK);

  ASSERT_EQ(FreeMemory(Only(kTrunk1)->pCallStatus), nullptr);
  EXPECT_EQ(Reach("0312345"), DispatchOutcome::Refused);
  EXPECT_EQ(StateOf(out), LINECALLSTATE_RINGBACK);
}

// ---- CallerID ----

TEST_F(NetworkEventsTest, CallerIdFormsAndElementsGiveTheTrunkCallItsParties) {
  const struct {
    const char* name;
    Bytes identification;
    std::string caller, callerName, called, calledName;
  } cases[] = {
      {"number and name",
       Identification(3, Concat({Element(2, "0301234567"), Element(3, "Smith")})),
       "CO0001=0301234567", "Smith", "101", "Reception"},
      {"both in one element, split at the first 0 byte",
       Identification(3, Element(4, std::string("0301234567\0Smith\0x", 18))), "CO0001=0301234567",
       "Smith", "101", "Reception"},
      {"called party, both element forms",
       Identification(4, Concat({Element(129, "4711"), Element(7, "Desk")})), "CO0001", "", "4711",
       "Desk"},
      {"called party in one element", Identification(4, Element(8, std::string("4712\0Front", 10))),
       "CO0001", "", "4712", "Front"},
      {"unknown element types are skipped",
       Identification(3, Concat({Element(9, "zz"), Element(2, "0301234567")})), "CO0001=0301234567",
       "", "101", "Reception"},
      {"control characters become blanks",
       Identification(3, Element(2,
                                 "030\x07"
                                 "1")),
       "CO0001=030 1", "", "101", "Reception"},
      {"CO line form without a device",
       CoLineIdentification({}, Concat({Element(2, "0301234567"), Element(3, "Smith")})),
       "CO0001=0301234567", "Smith", "101", "Reception"},
      {"CO line form with the network's list wrapped behind an empty one",
       CoLineIdentification({}, {}, Element(4, Concat({Element(2, "0309"), Element(3, "Jo")}))),
       "CO0001=0309", "Jo", "101", "Reception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    IncomingOnTrunkTo101();
    CallRecord* trunk = Only(kTrunk1);
    ASSERT_NE(trunk, nullptr);
    ASSERT_EQ(IdText(trunk, IdPart::Caller), "CO0001");
    events_.clear();

    EXPECT_EQ(CallerId(TrunkParam(1), c.identification), DispatchOutcome::Handled);

    EXPECT_EQ(IdText(trunk, IdPart::Caller), c.caller);
    EXPECT_EQ(IdText(trunk, IdPart::CallerName), c.callerName);
    EXPECT_EQ(IdText(trunk, IdPart::Called), c.called);
    EXPECT_EQ(IdText(trunk, IdPart::CalledName), c.calledName);
    std::vector<DWORD> reports;
    if (c.caller != "CO0001") reports.push_back(LINECALLINFOSTATE_CALLERID);
    if (c.called != "101") reports.push_back(LINECALLINFOSTATE_CALLEDID);
    EXPECT_EQ(InfoPosted(kTrunk1), reports);
    EXPECT_EQ(trunk->bCallerIdReported, c.caller != "CO0001" ? 1u : 0u);
    // A trunk shows itself with the caller's number behind its "=".
    if (c.caller != "CO0001") {
      EXPECT_EQ(std::string(trunk->szLocalNumber), c.caller);
    }
    if (!c.callerName.empty()) {
      EXPECT_EQ(std::string(trunk->szLocalName), c.callerName);
    }
    // Without a device in the identification, an ordinary link passes nothing on.
    EXPECT_TRUE(InfoPosted(kExt101).empty());
  }
}

TEST_F(NetworkEventsTest, CallerIdNamedByTheCoLineFormReachesTheLinkedCall) {
  IncomingOnTrunkTo101();
  CallRecord* trunk = Only(kTrunk1);
  CallRecord* offered = Only(kExt101);
  ASSERT_EQ(FindPartnerCall(trunk), offered);
  ASSERT_EQ(IdText(offered, IdPart::Caller), "CO0001");
  events_.clear();

  EXPECT_EQ(CallerId(TrunkParam(1), CoLineIdentification(ExtParam(1), Element(2, "0301234567"))),
            DispatchOutcome::Handled);

  EXPECT_EQ(IdText(trunk, IdPart::Caller), "CO0001=0301234567");
  EXPECT_EQ(IdText(offered, IdPart::Caller), "CO0001=0301234567");
  EXPECT_EQ(offered->bCallerIdReported, 1u);
  EXPECT_EQ(InfoPosted(kExt101), std::vector<DWORD>{LINECALLINFOSTATE_CALLERID});

  // A device the call is not linked with ends the passing on.
  events_.clear();
  EXPECT_EQ(CallerId(TrunkParam(1), CoLineIdentification(ExtParam(3), Element(2, "0309"))),
            DispatchOutcome::Handled);
  EXPECT_EQ(IdText(trunk, IdPart::Caller), "CO0001=0309");
  EXPECT_TRUE(InfoPosted(kExt101).empty());
}

TEST_F(NetworkEventsTest, CallerIdOfAnExtensionCallReachesEveryOfferOfItsDeviceList) {
  Dispatch(kServiceBeginInform, {{1, ExtParam(1)}});
  Dispatch(kDialingInform, {{1, ExtParam(1)}, {2, DeviceList({2, 3})}});
  Dispatch(kAcceptInform, {{1, DeviceList({2, 3})}, {2, ExtParam(1)}});
  CallRecord* caller = Only(kExt101);
  CallRecord* at102 = Only(kExt102);
  CallRecord* at103 = Only(kExt103);
  ASSERT_NE(at102, nullptr);
  ASSERT_NE(at103, nullptr);
  ASSERT_EQ(LinkOf(caller)->dwListForm, kListDevices);
  events_.clear();

  EXPECT_EQ(CallerId(ExtParam(1), Identification(3, Concat({Element(2, "55"), Element(3, "Jo")}))),
            DispatchOutcome::Handled);

  // An extension takes the number as its own party as it is; a shorter number replaces the
  // extension's own whole.
  EXPECT_EQ(std::string(caller->szLocalNumber), "55");
  EXPECT_EQ(std::string(caller->szLocalName), "Jo");
  EXPECT_EQ(IdText(caller, IdPart::Caller), "55");
  for (CallRecord* offered : {at102, at103}) {
    EXPECT_EQ(IdText(offered, IdPart::Caller), "55");
    EXPECT_EQ(IdText(offered, IdPart::CallerName), "Jo");
    EXPECT_EQ(offered->bCallerIdReported, 1u);
  }
  EXPECT_EQ(InfoPosted(kExt102), std::vector<DWORD>{LINECALLINFOSTATE_CALLERID});
  EXPECT_EQ(InfoPosted(kExt103), std::vector<DWORD>{LINECALLINFOSTATE_CALLERID});
}

TEST_F(NetworkEventsTest, CallerIdThatNamesNothingUsableChangesNothing) {
  const Bytes good = Element(2, "0301234567");
  const struct {
    const char* name;
    Params params;
    DispatchOutcome outcome;
  } cases[] = {
      {"unknown form", {{1, ExtParam(1)}, {2, Identification(5, good)}}, DispatchOutcome::Handled},
      {"empty list", {{1, ExtParam(1)}, {2, Identification(3, {})}}, DispatchOutcome::Handled},
      {"only unknown elements",
       {{1, ExtParam(1)}, {2, Identification(3, Element(9, "x"))}},
       DispatchOutcome::Handled},
      {"list longer than the parameter",
       {{1, ExtParam(1)}, {2, Bytes{3, 40, 11, 2, '0', '3'}}},
       DispatchOutcome::Handled},
      {"CO line form cut in its device",
       {{1, ExtParam(1)}, {2, Bytes{2, 9, 1, 0}}},
       DispatchOutcome::Handled},
      {"element longer than its list",
       {{1, ExtParam(1)}, {2, Bytes{3, 3, 20, 2, '0'}}},
       DispatchOutcome::Handled},
      {"unknown device",
       {{1, ExtParam(9)}, {2, Identification(3, good)}},
       DispatchOutcome::Handled},
      {"no call in a state to take it",
       {{1, ExtParam(2)}, {2, Identification(3, good)}},
       DispatchOutcome::Handled},
      {"identification missing", {{1, ExtParam(1)}}, DispatchOutcome::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Offer101To102();  // 102's only call is offered: no target there
    CallRecord* caller = Only(kExt101);
    const std::string callerId = IdText(caller, IdPart::Caller);
    events_.clear();

    EXPECT_EQ(Dispatch(kCallerID, c.params), c.outcome);

    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(IdText(caller, IdPart::Caller), callerId);
    EXPECT_EQ(IdText(Only(kExt102), IdPart::Caller), callerId);
  }
}

TEST_F(NetworkEventsTest, CallerIdWaitsForACallMadeByARequestToLeaveDialTone) {
  // Deferral ends 15000 ms after arrival: time stands still here, however slow the machine.
  platform::ManualClock clock(1'000'000);
  platform::ScopedClock use(clock);
  Dispatch(kServiceBeginInform, {{1, ExtParam(1)}});
  CallRecord* call = Only(kExt101);
  call->bMadeByRequest = 1;
  events_.clear();

  const Bytes id = Identification(4, Element(6, "4711"));
  EXPECT_EQ(CallerId(ExtParam(1), id, platform::TickCount()), DispatchOutcome::Handled);
  EXPECT_EQ(analyzer_->Queue().Count(), 1u);
  EXPECT_EQ(IdText(call, IdPart::Called), "");

  // The PBX routes the call; the waiting identification then finds it.
  Dispatch(kDialingInform, {{1, ExtParam(1)}, {2, DialledParam("4711")}});
  ASSERT_NE(StateOf(call), LINECALLSTATE_DIALTONE);
  events_.clear();
  EXPECT_EQ(RunDeferred(), 1u);
  EXPECT_EQ(analyzer_->Queue().Count(), 0u);
  EXPECT_EQ(IdText(call, IdPart::Called), "4711");
  EXPECT_EQ(call->bCalledIdReported, 1u);
  EXPECT_EQ(InfoPosted(kExt101), std::vector<DWORD>{LINECALLINFOSTATE_CALLEDID});

  // Past 15000 ms an event that still cannot be placed is dropped.
  Dispatch(kServiceBeginInform, {{1, ExtParam(3)}});
  Only(kExt103)->bMadeByRequest = 1;
  EXPECT_EQ(CallerId(ExtParam(3), id, platform::TickCount() - 15000), DispatchOutcome::Handled);
  EXPECT_EQ(analyzer_->Queue().Count(), 0u);
  EXPECT_NE(EventLogText().find("QueDataDelete"), std::string::npos);
}

}  // namespace
}  // namespace qrvn::provider

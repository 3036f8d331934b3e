// FeatureEventInform through the real dispatch path: which call each feature code looks for,
// the pickup of a held outside call by another extension (with and without a dial-tone call
// there), the codes that only keep calls through the next clearing, the ringback retried until
// the far party is offered and dropped after 15000 ms (by a manual clock), the overflow report,
// bit-map device lists and reports that are short or name nothing known. Also the end of an
// outgoing message and the outcome of a timed reminder with its clock block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "call_fixture.h"
#include "platform/clock.h"
#include "provider/core/line_events.h"
#include "provider/features/feature_moves.h"
#include "provider/queries/initial_blocks.h"

namespace qrvn::provider {
namespace {

using namespace testing;

constexpr uint8_t kPickup = 4;

class FeatureMovesTest : public CallFixture {
 protected:
  void SetUp() override {
    CallFixture::SetUp();
    OpenAll();
  }

  // A report that has just come in (one that waits is put back, not dropped).
  DispatchOutcome Feature(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
                          uint8_t code) {
    return Dispatch(kFeatureEventInform, {{1, a}, {2, b}, {3, {code}}}, platform::TickCount());
  }
  // Two calls joined by one link: a on aLine (the calling side), b on bLine.
  std::pair<CallRecord*, CallRecord*> Pair(uint32_t aLine, uint32_t aState, uint32_t bLine,
                                           uint32_t bState) {
    CallRecord* a = NewCall(Owner(), KeyOfLine(aLine), aState);
    CallRecord* b = NewCall(Owner(), KeyOfLine(bLine), bState);
    EXPECT_NE(CreateCallLink(Owner(), a, b, {}, 0), nullptr);
    return {a, b};
  }
  // The LINE_DEVSPECIFIC notices of a line as (code, value 1, value 2).
  std::vector<std::vector<DWORD_PTR>> Notices(uint32_t line) {
    std::vector<std::vector<DWORD_PTR>> out;
    for (const PostedEvent& e : Posted(line, LINE_DEVSPECIFIC)) out.push_back({e.p1, e.p2, e.p3});
    return out;
  }
  size_t Queued() { return analyzer_->Queue().Count(); }
  uint32_t StatusWord(uint32_t line, uint32_t word) {
    const auto* area = reinterpret_cast<const uint8_t*>(L(line).addressTable[0]->addressStatus) +
                       kAddressStatusAreaOffset;
    return BlockWord(area, 4 * word);
  }
  size_t InfoCount(uint32_t line, DWORD what) {
    size_t n = 0;
    for (const PostedEvent& e : Posted(line, LINE_CALLINFO)) n += e.p1 == what ? 1 : 0;
    return n;
  }

  // An outside caller (trunk CO0001, number 0612345) talks with 101, which holds the call.
  std::pair<CallRecord*, CallRecord*> OutsideCallHeldAt101() {
    Dispatch(kServiceBeginInform, {{1, TrunkParam(1)}});
    Dispatch(kDialingInform, {{1, TrunkParam(1)}, {2, ExtParam(1)}, {3, DialledParam("0612345")}});
    Dispatch(kRingBackInform, {{1, TrunkParam(1)}, {2, ExtParam(1)}});
    Dispatch(kAcceptInform, {{1, ExtParam(1)}, {2, TrunkParam(1)}});
    Dispatch(kOfferringInform, {{1, ExtParam(1)}, {2, TrunkParam(1)}});
    Dispatch(kConnectInform, {{1, ExtParam(1)}, {2, TrunkParam(1)}});
    Dispatch(kHeldInform, {{1, ExtParam(1)}, {2, TrunkParam(1)}});
    EXPECT_EQ(State(kExt101), LINECALLSTATE_ONHOLD);
    EXPECT_EQ(State(kTrunk1), LINECALLSTATE_CONNECTED);
    return {Only(kExt101), Only(kTrunk1)};
  }
  // What the PBX reports when 103 picks the held call up: the holder takes it back for a
  // moment, the pickup moves it to 103, and the holder's part is cleared and ended.
  void PickedUpAt103() {
    Dispatch(kRetrievedInform, {{1, ExtParam(1)}, {2, TrunkParam(1)}});
    EXPECT_EQ(Feature(ExtParam(3), TrunkParam(1), kPickup), DispatchOutcome::Handled);
    Dispatch(kClearInform, {{1, ExtParam(1)}, {2, TrunkParam(1)}});
    Dispatch(kServiceEndedInform, {{1, ExtParam(1)}});
  }
  // 103 talks with the outside caller, and 101 has nothing left of the call.
  void ExpectOutsideCallerAt103(CallRecord* trunk) {
    CallRecord* picked = Only(kExt103);
    ASSERT_NE(picked, nullptr);
    EXPECT_EQ(StateOf(picked), LINECALLSTATE_CONNECTED);
    EXPECT_EQ(InfoOf(picked)->dwReason, DWORD{LINECALLREASON_PICKUP});
    EXPECT_EQ(FindPartnerCall(trunk), picked);
    EXPECT_EQ(FindPartnerCall(picked), trunk);
    EXPECT_NE(IdText(picked, IdPart::Caller).find("0612345"), std::string::npos);
    EXPECT_EQ(picked->bCallerIdReported, 1u);
    EXPECT_EQ(IdText(trunk, IdPart::Connected), "103");
    for (CallRecord* call : Calls(kExt101)) EXPECT_EQ(StateOf(call), LINECALLSTATE_IDLE);
    EXPECT_EQ(Queued(), 0u);
  }
};

TEST_F(FeatureMovesTest, HeldOutsideCallPickedUpWhereNoDialToneCallWaits) {
  auto [held, trunk] = OutsideCallHeldAt101();
  events_.clear();
  PickedUpAt103();
  ExpectOutsideCallerAt103(trunk);
  // A new call is made at 103 for the pickup: announced, dial tone, then connected.
  EXPECT_EQ(Posted(kExt103, LINE_NEWCALL).size(), 1u);
  EXPECT_EQ(StatesPosted(kExt103),
            (std::vector<DWORD>{LINECALLSTATE_DIALTONE, LINECALLSTATE_CONNECTED}));
  EXPECT_EQ(InfoCount(kExt103, LINECALLINFOSTATE_REASON), 1u);
  EXPECT_EQ(InfoCount(kExt103, LINECALLINFOSTATE_CALLERID), 1u);
  EXPECT_GE(InfoCount(kExt103, LINECALLINFOSTATE_RELATEDCALLID), 1u);
  ReleaseModelCalls(Owner());
}

TEST_F(FeatureMovesTest, HeldOutsideCallPickedUpIntoTheExtensionsOwnDialToneCall) {
  auto [held, trunk] = OutsideCallHeldAt101();
  // The call the pickup request made at 103 (or the handset lifted there).
  CallRecord* own = NewCall(Owner(), KeyOfLine(kExt103), LINECALLSTATE_DIALTONE);
  own->bMadeByRequest = 1;
  events_.clear();
  PickedUpAt103();
  EXPECT_EQ(Only(kExt103), own);
  ExpectOutsideCallerAt103(trunk);
  EXPECT_TRUE(Posted(kExt103, LINE_NEWCALL).empty());
  // A call made by a request is told its dial tone once more before it connects.
  EXPECT_EQ(StatesPosted(kExt103),
            (std::vector<DWORD>{LINECALLSTATE_DIALTONE, LINECALLSTATE_CONNECTED}));
  ReleaseModelCalls(Owner());
}

// Which call a code looks for: 101 (calling) and 102 joined in the given states; 103 uses the
// feature and 101 is the party concerned. Moved: 103 took 102's place on the link; otherwise
// the report waits in the queue (or is dropped) and nothing changed.
TEST_F(FeatureMovesTest, EachCodeLooksForItsCallAndWaitsWithoutIt) {
  struct Case {
    const char* name;
    uint8_t code;
    uint32_t state101;
    bool moved;
    size_t queued;
  };
  const Case cases[] = {
      {"7 is ignored", 7, LINECALLSTATE_RINGBACK, false, 0},
      {"9 is ignored", 9, LINECALLSTATE_RINGBACK, false, 0},
      {"1 takes a ringback call", 1, LINECALLSTATE_RINGBACK, true, 0},
      {"1 waits for a ringback call", 1, LINECALLSTATE_CONNECTED, false, 1},
      {"3 takes a connected call", 3, LINECALLSTATE_CONNECTED, true, 0},
      {"3 takes a ringback call too", 3, LINECALLSTATE_RINGBACK, true, 0},
      {"22 waits for a connected call", 22, LINECALLSTATE_RINGBACK, false, 1},
      {"21 takes a ringback call", 21, LINECALLSTATE_RINGBACK, true, 0},
      {"21 then a connected call", 21, LINECALLSTATE_CONNECTED, true, 0},
      {"20 looks at the party that used it", 20, LINECALLSTATE_RINGBACK, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [calling, called] = Pair(kExt101, c.state101, kExt102, LINECALLSTATE_OFFERING);
    CallLink* link = LinkOf(calling);
    EXPECT_EQ(Feature(ExtParam(3), ExtParam(1), c.code), DispatchOutcome::Handled);
    EXPECT_EQ(Queued(), c.queued);
    CallRecord* at103 = Calls(kExt103).empty() ? nullptr : Calls(kExt103)[0];
    if (c.moved) {
      ASSERT_NE(at103, nullptr);
      EXPECT_EQ(StateOf(at103), LINECALLSTATE_OFFERING);
      EXPECT_EQ(link->pCallB, at103);
      EXPECT_EQ(link->dwKeyB, KeyOfLine(kExt103));
      EXPECT_EQ(LinkOf(called), nullptr);
      EXPECT_EQ(calling->dwCallMark, kMarkMultiParty);
      EXPECT_EQ(FindPartnerCall(calling), at103);
    } else {
      EXPECT_EQ(at103, nullptr);
      EXPECT_EQ(FindPartnerCall(calling), called);
    }
    analyzer_->Queue().Clear();
    ReleaseModelCalls(Owner());
  }
}

TEST_F(FeatureMovesTest, AnOfferedCallOnTheLinkIsTakenAndADialToneCallGoes) {
  auto [calling, called] = Pair(kExt101, LINECALLSTATE_RINGBACK, kExt102, LINECALLSTATE_OFFERING);
  CallRecord* dialTone = NewCall(Owner(), KeyOfLine(kExt103), LINECALLSTATE_DIALTONE);
  CallRecord* offered = NewCall(Owner(), KeyOfLine(kExt103), LINECALLSTATE_OFFERING);
  ASSERT_TRUE(SetLink(offered, LinkOf(calling)));
  EXPECT_EQ(Feature(ExtParam(3), ExtParam(1), 1), DispatchOutcome::Handled);
  EXPECT_EQ(FindPartnerCall(calling), offered);
  EXPECT_EQ(StateOf(dialTone), LINECALLSTATE_IDLE);
  EXPECT_EQ(LinkOf(called), nullptr);
  ReleaseModelCalls(Owner());
}

TEST_F(FeatureMovesTest, KeepCodesMarkCallsForTheNextClearingOnly) {
  {
    SCOPED_TRACE("13: every ringback and connected call of the user");
    auto [ringback, offered] =
        Pair(kExt101, LINECALLSTATE_RINGBACK, kExt102, LINECALLSTATE_OFFERING);
    CallRecord* held = NewCall(Owner(), KeyOfLine(kExt101), LINECALLSTATE_ONHOLD);
    EXPECT_EQ(Feature(ExtParam(1), ExtParam(2), 13), DispatchOutcome::Handled);
    EXPECT_EQ(ringback->bSkipNextClear, 1u);
    EXPECT_EQ(held->bSkipNextClear, 0u);
    EXPECT_EQ(offered->bSkipNextClear, 0u);
    ReleaseModelCalls(Owner());
  }
  {
    SCOPED_TRACE("20: offered calls too");
    auto [ringback, offered] =
        Pair(kExt102, LINECALLSTATE_RINGBACK, kExt101, LINECALLSTATE_OFFERING);
    EXPECT_EQ(Feature(ExtParam(1), ExtParam(2), 20), DispatchOutcome::Handled);
    EXPECT_EQ(offered->bSkipNextClear, 1u);
    EXPECT_EQ(ringback->bSkipNextClear, 0u);
    ReleaseModelCalls(Owner());
  }
  {
    SCOPED_TRACE("12: the partner in A of B's call, nobody else");
    auto [a, b] = Pair(kExt101, LINECALLSTATE_CONNECTED, kExt102, LINECALLSTATE_CONNECTED);
    EXPECT_EQ(Feature(ExtParam(1), ExtParam(2), 12), DispatchOutcome::Handled);
    EXPECT_EQ(a->bSkipNextClear, 1u);
    EXPECT_EQ(b->bSkipNextClear, 0u);
    a->bSkipNextClear = 0;
    EXPECT_EQ(Feature(ExtParam(3), ExtParam(2), 12), DispatchOutcome::Handled);
    EXPECT_EQ(a->bSkipNextClear, 0u);
    EXPECT_EQ(FindPartnerCall(a), b);
    ReleaseModelCalls(Owner());
  }
}

TEST_F(FeatureMovesTest, BitMapListsNameExtensionsAndSkipUnknownOnes) {
  // B as a bit map naming 101 and an extension without a line (9): 101's call is the one.
  auto [calling, called] = Pair(kExt101, LINECALLSTATE_RINGBACK, kExt102, LINECALLSTATE_OFFERING);
  EXPECT_EQ(Feature(ExtParam(3), DeviceList({1, 9}), 1), DispatchOutcome::Handled);
  EXPECT_EQ(LinkOf(calling)->dwKeyB, KeyOfLine(kExt103));
  ReleaseModelCalls(Owner());
  // A bit map that names only extensions without a line names nothing.
  EXPECT_EQ(Feature(DeviceList({9, 12}), ExtParam(1), 1), DispatchOutcome::Refused);
  EXPECT_TRUE(ModelCalls(Owner()).empty());
}

class FeatureRingbackTest : public FeatureMovesTest {
 protected:
  void SetUp() override {
    FeatureMovesTest::SetUp();
    platform::SetCurrentClock(&clock_);
  }
  void TearDown() override {
    platform::SetCurrentClock(nullptr);
    FeatureMovesTest::TearDown();
  }
  // 101 dialled 102 and has a second call in dial tone; the offer at 102 is not there yet.
  CallRecord* DialledFrom101() {
    dialTone_ = NewCall(Owner(), KeyOfLine(kExt101), LINECALLSTATE_DIALTONE);
    CallRecord* dialled = NewCall(Owner(), KeyOfLine(kExt101), LINECALLSTATE_DIALING);
    link_ = CreateCallLink(Owner(), dialled, nullptr, {}, 0);
    EXPECT_NE(link_, nullptr);
    return dialled;
  }
  DispatchOutcome RingbackReport() { return Feature(ExtParam(2), ExtParam(1), 10); }
  platform::ManualClock clock_{1'000'000};
  CallRecord* dialTone_ = nullptr;
  CallLink* link_ = nullptr;
};

TEST_F(FeatureRingbackTest, WaitsForTheOfferThenRingsBack) {
  CallRecord* dialled = DialledFrom101();
  EXPECT_EQ(RingbackReport(), DispatchOutcome::Handled);
  EXPECT_EQ(Queued(), 1u);
  EXPECT_EQ(dialTone_->bRingbackPending, 1u);
  clock_.Advance(14'999);
  EXPECT_EQ(RunDeferred(), 1u);
  EXPECT_EQ(Queued(), 1u);
  EXPECT_EQ(StateOf(dialled), LINECALLSTATE_DIALING);
  // 102 is offered the call on its link: the next retry applies the report.
  CallRecord* offered = NewCall(Owner(), KeyOfLine(kExt102), LINECALLSTATE_OFFERING);
  ASSERT_TRUE(SetLink(offered, link_));
  link_->pCallB = offered;
  link_->dwKeyB = KeyOfLine(kExt102);
  EXPECT_EQ(RunDeferred(), 1u);
  EXPECT_EQ(Queued(), 0u);
  EXPECT_EQ(StateOf(dialled), LINECALLSTATE_RINGBACK);
  EXPECT_EQ(dialled->bRingbackPending, 0u);
  EXPECT_EQ(StatesPosted(kExt101), std::vector<DWORD>{LINECALLSTATE_RINGBACK});
  ReleaseModelCalls(Owner());
}

TEST_F(FeatureRingbackTest, DroppedAfter15000MsWithoutTheOffer) {
  CallRecord* dialled = DialledFrom101();
  EXPECT_EQ(RingbackReport(), DispatchOutcome::Handled);
  clock_.Advance(15'000);
  EXPECT_EQ(RunDeferred(), 1u);
  EXPECT_EQ(Queued(), 0u);
  EXPECT_EQ(dialTone_->bRingbackPending, 0u);
  EXPECT_EQ(StateOf(dialled), LINECALLSTATE_DIALING);
  EXPECT_TRUE(StatesPosted(kExt101).empty());
  ReleaseModelCalls(Owner());
}

TEST_F(FeatureRingbackTest, ADistributionWithItsListRingsBackAtOnce) {
  CallRecord* dialled = NewCall(Owner(), KeyOfLine(kExt101), LINECALLSTATE_PROCEEDING);
  ASSERT_NE(CreateCallLink(Owner(), dialled, nullptr, DeviceList({2, 3}), 0), nullptr);
  EXPECT_EQ(RingbackReport(), DispatchOutcome::Handled);
  EXPECT_EQ(Queued(), 0u);
  EXPECT_EQ(StateOf(dialled), LINECALLSTATE_RINGBACK);
  ReleaseModelCalls(Owner());
}

TEST_F(FeatureMovesTest, OverflowTellsTheSystemLineTheGroup) {
  const std::vector<uint8_t> group1 = {0x21, 0, 0, 2, 0x00, 0x01, 0, 0};
  EXPECT_EQ(Feature(ExtParam(1), group1, 17), DispatchOutcome::Handled);
  EXPECT_EQ(Notices(kSystem), (std::vector<std::vector<DWORD_PTR>>{{QR_OVFIRNA, 2, 256}}));
  EXPECT_TRUE(Notices(kExt101).empty());
  Owner().lineFlags.Set(kSystem, 0);
  EXPECT_EQ(Feature(ExtParam(1), group1, 17), DispatchOutcome::Handled);
  EXPECT_EQ(Notices(kSystem).size(), 1u);
}

TEST_F(FeatureMovesTest, ShortCutAndUnknownReports) {
  struct Case {
    const char* name;
    std::vector<uint8_t> message;
    DispatchOutcome outcome;
  };
  const Case cases[] = {
      {"no feature code", CtiEvent(71, {{1, ExtParam(3)}, {2, ExtParam(1)}}),
       DispatchOutcome::Handled},
      {"empty feature code", CtiEvent(71, {{1, ExtParam(3)}, {2, ExtParam(1)}, {3, {}}}),
       DispatchOutcome::Handled},
      {"no list A", CtiEvent(71, {{2, ExtParam(1)}, {3, {1}}}), DispatchOutcome::Handled},
      {"A names nothing", CtiEvent(71, {{1, ExtParam(40)}, {2, ExtParam(1)}, {3, {1}}}),
       DispatchOutcome::Refused},
      {"B names nothing", CtiEvent(71, {{1, ExtParam(3)}, {2, ExtParam(40)}, {3, {1}}}),
       DispatchOutcome::Refused},
      {"ringback to nobody", CtiEvent(71, {{1, ExtParam(3)}, {2, {0x01}}, {3, {10}}}),
       DispatchOutcome::Refused},
      {"overflow without a group", CtiEvent(71, {{1, ExtParam(1)}, {2, ExtParam(1)}, {3, {17}}}),
       DispatchOutcome::Refused},
      {"overflow group cut short",
       CtiEvent(71, {{1, ExtParam(1)}, {2, {0x21, 0, 0, 2}}, {3, {17}}}), DispatchOutcome::Refused},
      {"OGM end without a device", CtiEvent(120, {{1, {0, 3, 2}}}), DispatchOutcome::Refused},
      {"OGM end, unknown device", CtiEvent(120, {{1, {0, 3, 2}}, {2, ExtParam(40)}}),
       DispatchOutcome::Refused},
      {"reminder clock cut",
       CtiEvent(177, {{1, ExtParam(1)}, {2, {0}}, {3, {0, 0, 0x12}}, {4, {1}}}),
       DispatchOutcome::Refused},
      {"reminder without result",
       CtiEvent(177, {{1, ExtParam(1)}, {2, {0}}, {3, std::vector<uint8_t>(8, 0)}}),
       DispatchOutcome::Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DispatchRaw(c.message), c.outcome);
  }
  EXPECT_EQ(Queued(), 0u);
  EXPECT_TRUE(ModelCalls(Owner()).empty());
  EXPECT_TRUE(Notices(kSystem).empty());
  EXPECT_TRUE(Notices(kExt101).empty());
}

TEST_F(FeatureMovesTest, MessageEndReachesTheSystemAndTheDevicesLine) {
  EXPECT_EQ(Dispatch(kOGMPlayEndedInform, {{1, {0, 3, 2}}, {2, ExtParam(2)}}),
            DispatchOutcome::Handled);
  const std::vector<std::vector<DWORD_PTR>> two = {{QR_OGMPLAYEND, 2, 0}};
  EXPECT_EQ(Notices(kSystem), two);
  EXPECT_EQ(Notices(kExt102), two);
  // Another kind of message has no number; a closed SYSTEM line hears nothing.
  events_.clear();
  Owner().lineFlags.Set(kSystem, 0);
  EXPECT_EQ(Dispatch(kOGMPlayEndedInform, {{1, {0, 1, 2}}, {2, ExtParam(2)}}),
            DispatchOutcome::Handled);
  EXPECT_TRUE(Notices(kSystem).empty());
  EXPECT_EQ(Notices(kExt102), (std::vector<std::vector<DWORD_PTR>>{{QR_OGMPLAYEND, 0, 0}}));
}

TEST_F(FeatureMovesTest, ReminderOutcomeIsStoredAndReported) {
  // 13:05:09 on 9 March 2004.
  const std::vector<uint8_t> clock = {0x09, 0x02, 0x41, 0x05, 0x03, 0x09, 0x20, 0x04};
  const uint32_t packed = ((9u << 9 | 3u << 5 | 9u) << 16) | (13u << 11 | 5u << 5);
  struct Case {
    const char* name;
    Params tail;
    uint32_t result;
  };
  const Case cases[] = {
      {"answered", {{4, {1}}, {5, {7}}}, 0},
      {"not answered, with a value", {{4, {2}}, {5, {7}}}, 7},
      {"not answered, value 0", {{4, {2}}, {5, {0}}}, 0xFFFFFFFF},
      {"not answered, no value", {{4, {2}}}, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    Params params = {{1, DeviceList({1, 3})}, {2, {0}}, {3, clock}};
    params.insert(params.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(Dispatch(kResultOfTimedReminder, params), DispatchOutcome::Handled);
    for (uint32_t line : {kExt101, kExt103}) {
      EXPECT_EQ(StatusWord(line, 4), packed);
      EXPECT_EQ(StatusWord(line, 5), 2004u);
      EXPECT_EQ(StatusWord(line, kExtReminderResult), c.result);
      EXPECT_EQ(Notices(line),
                (std::vector<std::vector<DWORD_PTR>>{{QR_EXECREMINDER, packed, 2004}}));
    }
    EXPECT_TRUE(Notices(kExt102).empty());
  }
}

TEST(PbxClockBlock, HoursOnTheTwelveHourClockAndTheYear) {
  struct Case {
    uint8_t hour;
    uint32_t expected;
  };
  for (const Case& c :
       {Case{0x12, 0}, Case{0x52, 12}, Case{0x41, 13}, Case{0x11, 11}, Case{0x51, 23}}) {
    const std::vector<uint8_t> block = {0, 0, c.hour, 0x59, 0x12, 0x31, 0x19, 0x99};
    SCOPED_TRACE(int{c.hour});
    EXPECT_EQ(PackedClockValue(block) & 0xFFFF, c.expected << 11 | 59u << 5);
    EXPECT_EQ(PackedClockValue(block) >> 16, 12u << 5 | 31u);
    EXPECT_EQ(ClockBlockYear(block), 1999u);
  }
  EXPECT_EQ(PackedClockValue(std::vector<uint8_t>(7, 0)), 0u);
}

}  // namespace
}  // namespace qrvn::provider

// Diverted through the real dispatch path: a ringing call moved to a monitored extension, the
// pickup as the PBX reports it (the diversion to the picking extension, then its answer), a
// call the PBX offered at the destination before it reported the diversion, destinations that
// are not monitored, and events that cannot be taken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "call_fixture.h"
#include "platform/clock.h"
#include "provider/calls/redirection_ids.h"
#include "provider/control/made_call.h"
#include "provider/core/memory_pool.h"

namespace qrvn::provider {
namespace {

using namespace testing;

class DiversionTest : public CallFixture {
 protected:
  // The LINE_CALLINFO states posted for a line, in order.
  std::vector<DWORD> InfoPosted(uint32_t line) {
    std::vector<DWORD> states;
    for (const PostedEvent& e : Posted(line, LINE_CALLINFO)) states.push_back(e.p1);
    return states;
  }
  bool InfoPostedFor(uint32_t line, DWORD state) {
    for (DWORD s : InfoPosted(line)) {
      if (s == state) return true;
    }
    return false;
  }
  // 63 Diverted [1: from] [2: calling] [3: destination].
  DispatchOutcome Divert(const std::vector<uint8_t>& from, const std::vector<uint8_t>& calling,
                         const std::vector<uint8_t>& destination, uint32_t tick = 0) {
    return Dispatch(kDiverted, {{1, from}, {2, calling}, {3, destination}}, tick);
  }
};

TEST_F(DiversionTest, RingingCallMovesToAMonitoredExtensionAndIsAnsweredThere) {
  OpenAll();
  Offer101To102();
  CallRecord* caller = Only(kExt101);
  CallRecord* diverting = Only(kExt102);
  ASSERT_NE(caller, nullptr);
  ASSERT_NE(diverting, nullptr);
  events_.clear();

  EXPECT_EQ(Divert(ExtParam(2), ExtParam(1), ExtByNumber("103")), DispatchOutcome::Handled);

  EXPECT_EQ(StateOf(diverting), LINECALLSTATE_IDLE);
  EXPECT_EQ(LinkOf(diverting), nullptr);
  CallRecord* offered = Only(kExt103);
  ASSERT_NE(offered, nullptr);
  EXPECT_EQ(StateOf(offered), LINECALLSTATE_OFFERING);
  EXPECT_EQ(Posted(kExt103, LINE_NEWCALL).size(), 1u);
  EXPECT_EQ(StatesPosted(kExt103), std::vector<DWORD>{LINECALLSTATE_OFFERING});
  EXPECT_EQ(StatesPosted(kExt102), std::vector<DWORD>{LINECALLSTATE_IDLE});
  const LINECALLINFO* info = InfoOf(offered);
  EXPECT_EQ(info->dwReason, LINECALLREASON_REDIRECT);
  EXPECT_EQ(info->dwOrigin, LINECALLORIGIN_INTERNAL);
  // The link now joins the caller and the new offer, and the caller is told.
  const CallLink* link = LinkOf(offered);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(LinkOf(caller), link);
  EXPECT_EQ(link->pCallA, caller);
  EXPECT_EQ(link->dwKeyA, KeyOfLine(kExt101));
  EXPECT_EQ(link->pCallB, offered);
  EXPECT_EQ(link->dwKeyB, KeyOfLine(kExt103));
  EXPECT_EQ(FindPartnerCall(offered), caller);
  EXPECT_TRUE(InfoPostedFor(kExt101, LINECALLINFOSTATE_RELATEDCALLID));
  // Who calls, who is called, who sent the call and where it went.
  EXPECT_EQ(IdText(offered, IdPart::Caller), "101");
  EXPECT_EQ(IdText(offered, IdPart::CallerName), "Reception");
  EXPECT_EQ(IdText(offered, IdPart::Called), "103");
  EXPECT_EQ(IdText(offered, IdPart::Redirecting), "102");
  EXPECT_EQ(IdText(offered, IdPart::RedirectingName), "Sales");
  EXPECT_EQ(IdText(offered, IdPart::Redirection), "103");
  EXPECT_EQ(info->dwRedirectionIDFlags & LINECALLPARTYID_UNKNOWN, 0u);
  EXPECT_NE(info->dwRedirectionIDFlags & LINECALLPARTYID_ADDRESS, 0u);
  EXPECT_EQ(info->dwRedirectingIDFlags,
            static_cast<DWORD>(LINECALLPARTYID_ADDRESS | LINECALLPARTYID_NAME));
  EXPECT_EQ(IdText(diverting, IdPart::Redirection), "103");
  EXPECT_TRUE(InfoPostedFor(kExt102, LINECALLINFOSTATE_REDIRECTIONID));

  // The PBX rings 103 and 103 answers: the call is 101 with 103.
  Dispatch(kOfferringInform, {{1, ExtParam(3)}, {2, ExtParam(1)}});
  Dispatch(kConnectInform, {{1, ExtParam(3)}, {2, ExtParam(1)}});
  EXPECT_EQ(StateOf(offered), LINECALLSTATE_CONNECTED);
  EXPECT_EQ(StateOf(caller), LINECALLSTATE_CONNECTED);
  EXPECT_EQ(IdText(caller, IdPart::Connected), "103");
  EXPECT_EQ(StateOf(diverting), LINECALLSTATE_IDLE);
}

TEST_F(DiversionTest, ClosedDivertingLineReleasesItsCallButKeepsTheCallersLink) {
  OpenLine(kExt101);
  OpenLine(kExt103);
  Offer101To102();
  CallRecord* caller = Only(kExt101);
  ASSERT_EQ(Calls(kExt102).size(), 1u);

  EXPECT_EQ(Divert(ExtParam(2), ExtParam(1), ExtByNumber("103")), DispatchOutcome::Handled);

  EXPECT_TRUE(Calls(kExt102).empty());
  CallRecord* offered = Only(kExt103);
  ASSERT_NE(offered, nullptr);
  EXPECT_EQ(FindPartnerCall(offered), caller);
  EXPECT_EQ(FindPartnerCall(caller), offered);
}

TEST_F(DiversionTest, PickupEndsWithThePickupCallConnectedAndNoOtherCallAtThePicker) {
  // Deferral ends 15000 ms after arrival: time stands still here, however slow the machine.
  platform::ManualClock clock(1'000'000);
  platform::ScopedClock use(clock);
  OpenAll();
  Offer101To102();
  CallRecord* caller = Only(kExt101);
  CallRecord* ringing = Only(kExt102);
  // TSPI_linePickup at 103 made its call; the PBX's answer to the command is still on its way.
  const auto htPickup = reinterpret_cast<HTAPICALL>(uintptr_t{0x7777});
  CallRecord* pickup = CreateMadeCall(Owner(), KeyOfLine(kExt103), htPickup);
  ASSERT_NE(pickup, nullptr);
  events_.clear();

  EXPECT_EQ(Divert(ExtParam(2), ExtParam(1), ExtParam(3), platform::TickCount()),
            DispatchOutcome::Handled);
  EXPECT_EQ(analyzer_->Queue().Count(), 1u);
  EXPECT_EQ(StateOf(ringing), LINECALLSTATE_OFFERING);
  EXPECT_EQ(Calls(kExt103).size(), 1u);

  // The LINE_REPLY went out and the call was reported at dial tone.
  pickup->bCommandPending = 0;
  ReportState(Owner(), pickup, LINECALLSTATE_DIALTONE);
  EXPECT_EQ(RunDeferred(), 1u);
  EXPECT_EQ(analyzer_->Queue().Count(), 0u);
  Dispatch(kConnectInform, {{1, ExtParam(3)}, {2, ExtParam(1)}});

  ASSERT_EQ(Calls(kExt103).size(), 1u);
  EXPECT_EQ(Only(kExt103), pickup);
  EXPECT_EQ(pickup->htCall, htPickup);
  EXPECT_EQ(StateOf(pickup), LINECALLSTATE_CONNECTED);
  EXPECT_EQ(InfoOf(pickup)->dwReason, LINECALLREASON_PICKUP);
  EXPECT_TRUE(Posted(kExt103, LINE_NEWCALL).empty());
  EXPECT_EQ(StatesPosted(kExt103),
            (std::vector<DWORD>{LINECALLSTATE_DIALTONE, LINECALLSTATE_OFFERING,
                                LINECALLSTATE_CONNECTED}));
  EXPECT_EQ(StateOf(caller), LINECALLSTATE_CONNECTED);
  EXPECT_EQ(FindPartnerCall(pickup), caller);
  EXPECT_EQ(IdText(pickup, IdPart::Caller), "101");
  EXPECT_EQ(IdText(pickup, IdPart::Connected), "101");
  EXPECT_EQ(IdText(caller, IdPart::Connected), "103");
  EXPECT_EQ(IdText(pickup, IdPart::Redirecting), "102");
  EXPECT_EQ(StateOf(ringing), LINECALLSTATE_IDLE);
}

TEST_F(DiversionTest, CallOfferedAtTheDestinationBeforeTheDiversionIsMarkedRedirected) {
  OpenAll();
  Offer101To102();
  CallRecord* caller = Only(kExt101);
  CallRecord* diverting = Only(kExt102);
  // No answer at 102: the PBX offers the call at 103 first, then reports the diversion.
  Dispatch(kAcceptInform, {{1, ExtParam(3)}, {2, ExtParam(1)}});
  CallRecord* offered = Only(kExt103);
  ASSERT_NE(offered, nullptr);
  ASSERT_EQ(FindPartnerCall(offered), caller);
  const uint32_t callerState = StateOf(caller);
  events_.clear();

  EXPECT_EQ(Divert(ExtParam(2), ExtParam(1), ExtParam(3)), DispatchOutcome::Handled);

  EXPECT_EQ(Calls(kExt103).size(), 1u);
  EXPECT_TRUE(Posted(kExt103, LINE_NEWCALL).empty());
  EXPECT_EQ(InfoOf(offered)->dwReason, LINECALLREASON_REDIRECT);
  EXPECT_TRUE(InfoPostedFor(kExt103, LINECALLINFOSTATE_REASON));
  EXPECT_EQ(IdText(offered, IdPart::Redirecting), "102");
  EXPECT_EQ(IdText(diverting, IdPart::Redirection), "103");
  EXPECT_EQ(StateOf(diverting), LINECALLSTATE_IDLE);
  EXPECT_EQ(FindPartnerCall(offered), caller);
  EXPECT_EQ(StateOf(caller), callerState);  // untouched by the diversion
  EXPECT_TRUE(StatesPosted(kExt101).empty());
}

TEST_F(DiversionTest, ForwardedCallThatNeverRangAtTheDivertingExtensionNamesItAsRedirecting) {
  OpenAll();
  Dispatch(kServiceBeginInform, {{1, ExtParam(1)}});
  Dispatch(kDialingInform, {{1, ExtParam(1)}, {2, ExtParam(2)}});
  Dispatch(kAcceptInform, {{1, ExtParam(3)}, {2, ExtParam(1)}});
  CallRecord* offered = Only(kExt103);
  ASSERT_NE(offered, nullptr);

  EXPECT_EQ(Divert(ExtParam(2), ExtParam(1), ExtParam(3)), DispatchOutcome::Handled);

  EXPECT_TRUE(Calls(kExt102).empty());
  EXPECT_EQ(InfoOf(offered)->dwReason, LINECALLREASON_REDIRECT);
  EXPECT_EQ(IdText(offered, IdPart::Redirecting), "102");
  EXPECT_EQ(IdText(offered, IdPart::RedirectingName), "Sales");
}

TEST_F(DiversionTest, DestinationNotMonitoredEndsTheOfferAndTellsTheCallerWhereItWent) {
  const struct {
    const char* name;
    std::vector<uint8_t> destination;
    std::string number;
  } cases[] = {
      {"an extension of another system", ExtByNumber("109"), "109"},
      {"an outside number", DialledParam("0312345"), "0312345"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    OpenAll();
    Offer101To102();
    CallRecord* caller = Only(kExt101);
    CallRecord* diverting = Only(kExt102);
    events_.clear();

    EXPECT_EQ(Divert(ExtParam(2), ExtParam(1), c.destination), DispatchOutcome::Handled);

    EXPECT_EQ(StateOf(diverting), LINECALLSTATE_IDLE);
    EXPECT_EQ(IdText(caller, IdPart::Redirection), c.number);
    EXPECT_TRUE(InfoPostedFor(kExt101, LINECALLINFOSTATE_REDIRECTIONID));
    EXPECT_NE(StateOf(caller), LINECALLSTATE_IDLE);
    EXPECT_NE(LinkOf(caller), nullptr);  // the caller's call goes on to the destination
    EXPECT_TRUE(Calls(kExt103).empty());
  }
}

TEST_F(DiversionTest, FeatureDestinationNamesItselfToEveryOfferOfTheCallersDistribution) {
  // Deferral ends 15000 ms after arrival: time stands still here, however slow the machine.
  platform::ManualClock clock(1'000'000);
  platform::ScopedClock use(clock);
  OpenAll();
  ASSERT_EQ(directory_->PutFeature(1, 7, 5, "75", 2), 1);
  const std::vector<uint8_t> waitsForOffers = {kParamFeature, 0, 0, 13, 0, 5};
  const std::vector<uint8_t> feature = {kParamFeature, 0, 0, 7, 0, 5};
  Dispatch(kServiceBeginInform, {{1, ExtParam(1)}});
  Dispatch(kDialingInform, {{1, ExtParam(1)}, {2, DeviceList({2, 3})}});
  CallRecord* caller = Only(kExt101);
  ASSERT_EQ(LinkOf(caller), nullptr);

  // The caller's offers are not there yet: the event waits for them.
  EXPECT_EQ(Divert(ExtParam(1), ExtParam(1), waitsForOffers, platform::TickCount()),
            DispatchOutcome::Handled);
  EXPECT_EQ(analyzer_->Queue().Count(), 1u);

  Dispatch(kAcceptInform, {{1, DeviceList({2, 3})}, {2, ExtParam(1)}});
  CallRecord* at102 = Only(kExt102);
  CallRecord* at103 = Only(kExt103);
  ASSERT_NE(at102, nullptr);
  ASSERT_NE(at103, nullptr);
  ASSERT_NE(LinkOf(caller), nullptr);
  EXPECT_EQ(RunDeferred(), 1u);
  EXPECT_EQ(analyzer_->Queue().Count(), 0u);

  EXPECT_EQ(Divert(ExtParam(1), ExtParam(1), feature), DispatchOutcome::Handled);
  EXPECT_EQ(IdText(caller, IdPart::Redirection), "75");
  EXPECT_EQ(IdText(at102, IdPart::Redirecting), "75");
  EXPECT_EQ(IdText(at103, IdPart::Redirecting), "75");
  EXPECT_NE(InfoOf(at103)->dwRedirectingIDFlags & LINECALLPARTYID_ADDRESS, 0u);
  EXPECT_TRUE(InfoPostedFor(kExt103, LINECALLINFOSTATE_REDIRECTINGID));
  EXPECT_TRUE(InfoPostedFor(kExt101, LINECALLINFOSTATE_REDIRECTIONID));
  EXPECT_EQ(StateOf(at102), LINECALLSTATE_OFFERING);
}

TEST_F(DiversionTest, EventsThatCannotBeTakenChangeNothing) {
  OpenAll();
  Offer101To102();
  CallRecord* diverting = Only(kExt102);
  // A diversion from a device with no offer, and one whose destination is a feature number the
  // directory does not know.
  EXPECT_EQ(Divert(ExtParam(3), ExtParam(1), ExtByNumber("109")), DispatchOutcome::Handled);
  EXPECT_EQ(Divert(ExtParam(2), ExtParam(1), {kParamFeature, 0, 0, 7, 0x7F, 0x7F}),
            DispatchOutcome::Refused);
  EXPECT_EQ(Dispatch(kDiverted, {{1, ExtParam(2)}, {2, ExtParam(1)}}), DispatchOutcome::Refused);
  EXPECT_EQ(StateOf(diverting), LINECALLSTATE_OFFERING);

  // A record that fails the pool checks abandons the event before anything moves.
  CallRecord* caller = Only(kExt101);
  ASSERT_EQ(FreeMemory(caller->pCallStatus), nullptr);
  EXPECT_EQ(Divert(ExtParam(2), ExtParam(1), ExtParam(3)), DispatchOutcome::Refused);
  EXPECT_EQ(StateOf(diverting), LINECALLSTATE_OFFERING);
  EXPECT_TRUE(Calls(kExt103).empty());
}

// The identification rules every redirection handler shares.
TEST_F(DiversionTest, RedirectionIdentificationsFollowTheWritingRules) {
  OpenAll();
  Offer101To102();
  CallRecord* call = Only(kExt102);
  LINECALLINFO* info = InfoOf(call);
  ASSERT_EQ(info->dwRedirectionIDFlags, static_cast<DWORD>(LINECALLPARTYID_UNKNOWN));
  events_.clear();

  // A device that is no extension names nobody.
  SetRedirectionFromDevice(Owner(), call, KeyOfLine(kTrunk1));
  EXPECT_EQ(IdText(call, IdPart::Redirection), "");
  EXPECT_EQ(info->dwRedirectionIDFlags, static_cast<DWORD>(LINECALLPARTYID_UNKNOWN));

  SetRedirectionFromDevice(Owner(), call, KeyOfLine(kExt101));
  EXPECT_EQ(IdText(call, IdPart::Redirection), "101");
  EXPECT_EQ(IdText(call, IdPart::RedirectionName), "Reception");
  EXPECT_EQ(info->dwRedirectionIDFlags,
            static_cast<DWORD>(LINECALLPARTYID_ADDRESS | LINECALLPARTYID_NAME));
  EXPECT_EQ(InfoPosted(kExt102), std::vector<DWORD>{LINECALLINFOSTATE_REDIRECTIONID});

  // The same party again changes and reports nothing; an extension without a name empties it.
  SetRedirectionFromDevice(Owner(), call, KeyOfLine(kExt101));
  EXPECT_EQ(InfoPosted(kExt102).size(), 1u);
  SetRedirectingFromDevice(Owner(), call, KeyOfLine(kExt103));
  SetRedirectingFromDevice(Owner(), call, KeyOfLine(kExt101));
  SetRedirectingFromDevice(Owner(), call, KeyOfLine(kExt103));
  EXPECT_EQ(IdText(call, IdPart::Redirecting), "103");
  EXPECT_EQ(IdText(call, IdPart::RedirectingName), "");
  EXPECT_EQ(info->dwRedirectingIDFlags, static_cast<DWORD>(LINECALLPARTYID_ADDRESS));
  EXPECT_EQ(InfoPosted(kExt102),
            (std::vector<DWORD>{LINECALLINFOSTATE_REDIRECTIONID, LINECALLINFOSTATE_REDIRECTINGID,
                                LINECALLINFOSTATE_REDIRECTINGID, LINECALLINFOSTATE_REDIRECTINGID}));
}

}  // namespace
}  // namespace qrvn::provider

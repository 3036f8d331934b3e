// Pickup of a ringing extension's call and of a call held on a trunk, redirect of an offered
// call, and the park functions, through their exported functions against the scripted PBX:
// the commands sent, the picked-up call's hand-shake and completion, and the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "call_request_fixture.h"
#include "provider/core/memory_pool.h"

namespace qrvn::provider {
namespace {

using namespace testing;

// The TAPI-side handle handed to each pickup; the picked-up call must carry it in htCall.
const HTAPICALL kTapiCall = reinterpret_cast<HTAPICALL>(uintptr_t{0x7800});

class PickupRedirectTest : public CallRequestFixture {
 protected:
  // Passes destination before group, as TSPI_linePickup takes them, and always uses kRequestId and
  // kTapiCall, so replies and logs can be checked against those two values.
  LONG Pickup(uint32_t line, DWORD address, const char16_t* destination, const char16_t* group,
              HDRVCALL* handle) {
    return TSPI_linePickup(kRequestId, LineHandle(line), address, kTapiCall, handle, destination,
                           group);
  }
  // A call that 101 holds while its other side, trunk CO0001, stays connected.
  CallRecord* HoldTrunkCallAt101() {
    CallRecord* held = NewCall(Owner(), KeyOfLine(kExt101), LINECALLSTATE_ONHOLD);
    CallRecord* trunk = NewCall(Owner(), KeyOfLine(kTrunk1), LINECALLSTATE_CONNECTED);
    // The link from the connected trunk call to the held call is what a pickup by trunk group
    // follows to reach 101's held call; a null link would fail every later group pickup.
    EXPECT_NE(CreateCallLink(Owner(), trunk, held, {}, 0), nullptr);
    return held;
  }
};

// Command 148 carries the picking number (103) as parameter 1 and the ringing number (102) as
// parameter 2; the single exchange is recorded with event dispatch held and with no busy flag or
// request count raised.
TEST_F(PickupRedirectTest, RingingCallIsPickedUpByNumberAndReportedAfterTheReply) {
  Offer101To102();
  ClearRecords();
  HDRVCALL handle = nullptr;
  ASSERT_EQ(Pickup(kExt103, 0, u"102", nullptr, &handle), kAccepted);
  ASSERT_TRUE(Settled());
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0], Command(148, {{1, kNumber103}, {2, kNumber102}}));
  ASSERT_EQ(exchanges_.size(), 1u);
  EXPECT_EQ(exchanges_[0].providerBusy, 0u);
  EXPECT_EQ(exchanges_[0].requestCounts, 0u);
  EXPECT_EQ(exchanges_[0].eventDispatchHold, 1u);

  CallRecord* call = CallOfHandle(handle);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call, Only(kExt103));
  EXPECT_EQ(call->htCall, kTapiCall);
  // Of these three kinds only the reply and then the call state appear, in that order; no
  // LINE_NEWCALL is posted for the picked-up call.
  EXPECT_EQ(Messages({LINE_REPLY, LINE_CALLSTATE, LINE_NEWCALL}),
            (std::vector<DWORD>{LINE_REPLY, LINE_CALLSTATE}));
  EXPECT_EQ(Completions().at(0).p2, 0u);
  const PostedEvent state = Posted(kExt103, LINE_CALLSTATE).at(0);
  // The new call at 103 is first reported in the dial-tone state with no mode bits.
  EXPECT_EQ(state.p1, DWORD_PTR{LINECALLSTATE_DIALTONE});
  EXPECT_EQ(state.p2, 0u);
  EXPECT_TRUE(NothingLeft());
  // The accepted return value is logged in hex with an x prefix and equals the request id that the
  // reply line names.
  EXPECT_TRUE(Logged("TSPI_linePickup = x2a"));
  EXPECT_TRUE(Logged("LINE_REPLY, RequestID=x2a, Code=0"));
}

// Both a PBX refusal with a cause and a failed exchange must end as LINEERR_OPERATIONFAILED and
// release every record made for the call, so the pool count returns to its starting value.
TEST_F(PickupRedirectTest, RefusedPickupCompletesWithOperationFailedAndIsUndone) {
  Offer101To102();
  const uint32_t poolBefore = ProcessPool().Count();
  for (const PbxAnswer& answer : {PbxAnswer::Refuse(21), PbxAnswer::Fail()}) {
    ClearRecords();
    pbx_.script = {answer};
    HDRVCALL handle = nullptr;
    ASSERT_EQ(Pickup(kExt103, 0, u"102", nullptr, &handle), kAccepted);
    ASSERT_TRUE(Settled());
    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_EQ(static_cast<LONG>(Completions()[0].p2), LINEERR_OPERATIONFAILED);
    EXPECT_TRUE(Logged("LINE_REPLY, RequestID=x2a, Code=LINEERR_OPERATIONFAILED"));
    EXPECT_TRUE(Calls(kExt103).empty());
    EXPECT_TRUE(Posted(kExt103, LINE_CALLSTATE).empty());
    // The handle that was filled in no longer names a call, so dropping it is refused.
    EXPECT_EQ(TSPI_lineDrop(0x30, handle, nullptr, 0), LINEERR_INVALCALLHANDLE);
    EXPECT_EQ(ProcessPool().Count(), poolBefore);
    EXPECT_TRUE(NothingLeft());
  }
  // With the script emptied again, a pickup from the same line succeeds, which shows that the
  // undone attempts left no state that blocks it.
  HDRVCALL handle = nullptr;
  EXPECT_EQ(Pickup(kExt103, 0, u"102", nullptr, &handle), kAccepted);
  ASSERT_TRUE(Settled());
  EXPECT_NE(CallOfHandle(handle), nullptr);
}

// All of these refusals are returned at once rather than through a completion, and none creates a
// call at 103.
TEST_F(PickupRedirectTest, PickupRefusalsCreateNothingAndLeaveNothingBehind) {
  Offer101To102();
  HDRVCALL handle = nullptr;
  struct Case {
    const char* name;
    uint32_t line;
    DWORD address;
    const char16_t* destination;
    const char16_t* group;
    LONG result;
  } cases[] = {
      {"five digits", kExt103, 0, u"10234", nullptr, LINEERR_INVALADDRESS},
      {"empty number", kExt103, 0, u"", nullptr, LINEERR_INVALADDRESS},
      {"refused character", kExt103, 0, u"1-2", nullptr, LINEERR_INVALADDRESS},
      {"no such extension", kExt103, 0, u"999", nullptr, LINEERR_INVALADDRESS},
      {"neither number nor group", kExt103, 0, nullptr, nullptr, LINEERR_INVALGROUPID},
      {"second address", kExt103, 1, u"102", nullptr, LINEERR_INVALADDRESSID},
      {"trunk picks up", kTrunk1, 0, u"102", nullptr, LINEERR_INVALLINEHANDLE},
      {"no such trunk group", kExt103, 0, nullptr, u"CO0002", LINEERR_INVALGROUPID},
      {"trunk without a held call", kExt103, 0, nullptr, u"CO", LINEERR_INVALGROUPID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same handle variable is reused by every case, because a refused pickup creates no call.
    EXPECT_EQ(Pickup(c.line, c.address, c.destination, c.group, &handle), c.result);
    EXPECT_TRUE(Calls(kExt103).empty());
    EXPECT_TRUE(NothingLeft());
  }
  // A null handle pointer is checked before the number is looked up.
  EXPECT_EQ(Pickup(kExt103, 0, u"102", nullptr, nullptr), LINEERR_INVALPOINTER);
  // A lineFlags value of 0 for the line makes the request fail as if the line were not open; it is
  // set back to 1 before the next check.
  Owner().lineFlags.Set(kExt103, 0);
  EXPECT_EQ(Pickup(kExt103, 0, u"102", nullptr, &handle), LINEERR_OPERATIONFAILED);
  Owner().lineFlags.Set(kExt103, 1);
  // While the provider is unloading, every request is refused, so the flag must be cleared before
  // the next case.
  Process().providerUnloading = 1;
  EXPECT_EQ(Pickup(kExt103, 0, u"102", nullptr, &handle), LINEERR_OPERATIONFAILED);
  Process().providerUnloading = 0;
  // The picking address is busy with a call of its own.
  CallRecord* own = NewCall(Owner(), KeyOfLine(kExt103), LINECALLSTATE_CONNECTED);
  // An address with a call of its own cannot pick up, and its existing call is left as it was.
  EXPECT_EQ(Pickup(kExt103, 0, u"102", nullptr, &handle), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(Calls(kExt103), std::vector<CallRecord*>{own});
  // None of the refusals in this test sent anything to the PBX or posted a completion.
  EXPECT_TRUE(pbx_.commands.empty());
  EXPECT_TRUE(Completions().empty());
  EXPECT_TRUE(NothingLeft());
  // Closing the line must still succeed while 103 holds the call created above.
  EXPECT_EQ(TSPI_lineClose(LineHandle(kExt103)), 0);
}

TEST_F(PickupRedirectTest, HeldTrunkCallIsPickedUpByTheTrunkGroupName) {
  CallRecord* held = HoldTrunkCallAt101();
  // The full trunk name, the bare prefix, and an empty group all select the only trunk with a held
  // call, trunk 1.
  for (const char16_t* group : {u"CO0001", u"CO", u""}) {
    // The trace label narrows each UTF-16 unit to a char, which is enough for these ASCII names.
    SCOPED_TRACE(std::string(group, group + std::char_traits<char16_t>::length(group)));
    ClearRecords();
    HDRVCALL handle = nullptr;
    ASSERT_EQ(Pickup(kExt103, 0, nullptr, group, &handle), kAccepted);
    ASSERT_TRUE(Settled());  // the completion thread sends the command
    // Command 22 names the picker (103), the device holding the call (101), and the trunk that
    // carries it.
    EXPECT_EQ(Sent().at(0), Command(22, {{1, kNumber103}, {2, kDevice101}, {3, TrunkParam(1)}}));
    EXPECT_EQ(Completions().at(0).p2, 0u);
    ASSERT_NE(CallOfHandle(handle), nullptr);
    // The picked-up call is closed so that 103 is free again; otherwise the next iteration would
    // be refused as busy.
    ASSERT_EQ(TSPI_lineCloseCall(handle), 0);
    EXPECT_TRUE(NothingLeft());
  }
  // Only a call on hold at the other side is picked up.
  held->pCallStatus->dwCallState = LINECALLSTATE_CONNECTED;
  HDRVCALL handle = nullptr;
  EXPECT_EQ(Pickup(kExt103, 0, nullptr, u"CO0001", &handle), LINEERR_INVALGROUPID);
  EXPECT_TRUE(NothingLeft());
}

// Command 146 names the calling device (101) and the new number. A redirect finishes its exchange
// inside the call and returns the outcome directly.
TEST_F(PickupRedirectTest, RedirectSendsTheCallerAndTheNewNumber) {
  Offer101To102();
  CallRecord* caller = Only(kExt101);
  CallRecord* called = Only(kExt102);
  ASSERT_EQ(TSPI_lineRedirect(kRequestId, H(called), u"2001", 0), kAccepted);
  EXPECT_EQ(Sent().at(0), Command(146, {{1, kDevice101}, {2, DialledParam("2001")}}));
  ASSERT_TRUE(Settled());
  EXPECT_EQ(Completions().at(0).p2, 0u);
  EXPECT_TRUE(NothingLeft());

  struct Case {
    const char* name;
    CallRecord* call;
    const char16_t* number;
    PbxAnswer answer;
    LONG result;
  } cases[] = {
      {"five digits", called, u"20011", PbxAnswer::Accept(), LINEERR_INVALADDRESS},
      {"empty number", called, u"", PbxAnswer::Accept(), LINEERR_INVALADDRESS},
      {"refused character", called, u"2-1", PbxAnswer::Accept(), LINEERR_INVALADDRESS},
      {"call not offered", caller, u"2001", PbxAnswer::Accept(), LINEERR_INVALCALLSTATE},
      {"PBX refuses", called, u"2001", PbxAnswer::Refuse(21), LINEERR_OPERATIONFAILED},
      {"exchange fails", called, u"2001", PbxAnswer::Fail(), LINEERR_OPERATIONFAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearRecords();
    pbx_.script = {c.answer};
    // Each failure is the direct return value, and no completion is posted for any of them.
    EXPECT_EQ(TSPI_lineRedirect(kRequestId, H(c.call), c.number, 0), c.result);
    EXPECT_TRUE(Completions().empty());
    EXPECT_TRUE(NothingLeft());
  }
  // A failed redirect logs its negative return value in hex with an x prefix.
  EXPECT_TRUE(Logged("TSPI_lineRedirect = x80000048"));
}

// Park and unpark are refused without checking their arguments, with no PBX command and no log
// line of either spelling.
TEST_F(PickupRedirectTest, ParkAndUnparkAreRefusedAtOnceWithoutALogLine) {
  Offer101To102();
  HDRVCALL handle = nullptr;
  EXPECT_EQ(TSPI_linePark(kRequestId, H(Only(kExt102)), LINEPARKMODE_DIRECTED, u"201", nullptr),
            LINEERR_OPERATIONFAILED);
  EXPECT_EQ(TSPI_linePark(kRequestId, nullptr, 0, nullptr, nullptr), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(TSPI_lineUnpark(kRequestId, LineHandle(kExt103), 0, kTapiCall, &handle, u"201"),
            LINEERR_OPERATIONFAILED);
  EXPECT_EQ(ProviderLogText().find("park"), std::string::npos);
  EXPECT_EQ(ProviderLogText().find("Park"), std::string::npos);
  EXPECT_TRUE(pbx_.commands.empty());
}

}  // namespace
}  // namespace qrvn::provider

// The start-up restore of the PBX's calls: the records a device snapshot makes for each mode,
// both sides joined as the offer joins them; devices that have a call already; the scan of all
// extensions and trunks, which waits for their lines and stays off without its instance value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "provider/calls/call_restore.h"
#include "scripted_pbx.h"

namespace qrvn::provider {
namespace {

using namespace testing;

// What the fake PBX's devices do: by line, the mode and the other device's parameter.
struct DeviceAnswer {
  uint8_t mode = 0;
  std::vector<uint8_t> other;
};

struct RestorePbx {
  CVN2448Driver* owner = nullptr;
  std::map<uint32_t, DeviceAnswer> devices;  // by line index; the others are idle
  std::vector<uint32_t> asked;               // line indexes, in order
};
RestorePbx* g_restorePbx = nullptr;

// Answers device snapshots from the table; every other request fails.
int32_t RestoreDataComm(uint32_t, const uint8_t* request, int32_t length, uint8_t* reply,
                        int32_t replySize) {
  if (length < 7 || request[0] != 0x26) return -1;
  const std::span<const uint8_t> device(request + 7, static_cast<size_t>(length - 7));
  const std::vector<uint32_t> keys = KeysOf(*g_restorePbx->owner, device);
  if (keys.empty()) return -1;
  const uint32_t line = keys[0] >> 16;
  g_restorePbx->asked.push_back(line);
  const DeviceAnswer answer = g_restorePbx->devices[line];
  Params params = {{1, {answer.mode}}};
  if (!answer.other.empty()) params.push_back({2, answer.other});
  std::vector<uint8_t> message = CtiEvent(0x26, params);
  message[1] = kKindPositiveReply;
  const auto n = static_cast<int32_t>(std::min<size_t>(message.size(), replySize));
  std::memcpy(reply, message.data(), static_cast<size_t>(n));
  return n;
}

class RestoreFixture : public ScriptedPbxFixture {
 protected:
  void SetUp() override {
    ScriptedPbxFixture::SetUp();
    pbx_.owner = &Owner();
    g_restorePbx = &pbx_;
    Owner().link.dataComm = &RestoreDataComm;
    Owner().config.restoreCallsAtStart = 1;
  }
  void TearDown() override {
    ScriptedPbxFixture::TearDown();
    g_restorePbx = nullptr;
  }
  // The two devices are in a call with each other in these modes.
  void InCall(uint32_t a, uint8_t aMode, uint32_t b, uint8_t bMode) {
    pbx_.devices[a] = {aMode, ParamOf(b)};
    pbx_.devices[b] = {bMode, ParamOf(a)};
  }
  static std::vector<uint8_t> ParamOf(uint32_t line) {
    return line == kTrunk1 ? TrunkParam(1) : ExtParam(static_cast<uint16_t>(line));
  }
  // The event messages posted for a line, in order.
  std::vector<DWORD> Messages(uint32_t line) {
    std::vector<DWORD> messages;
    for (const PostedEvent& e : events_) {
      if (e.line == L(line).htLine) messages.push_back(e.msg);
    }
    return messages;
  }
  CallTable& Table() { return *Owner().parts.calls; }
  // Runs the scan as the event thread does, as far as it is due.
  void Scan() {
    for (int i = 0; i < 100 && Table().StartUpWorkDue(); ++i) Table().StartUpStep();
  }

  RestorePbx pbx_;
};

// One call the PBX reports, from 101's snapshot and its partner's.
struct ModeCase {
  const char* name;
  uint8_t mode101;
  uint32_t partner;
  uint8_t partnerMode;
  DWORD state101;
  DWORD partnerState;
  bool placedBy101;  // 101's call is the link's calling side
};

// Named in failure messages.
void PrintTo(const ModeCase& c, std::ostream* os) {
  *os << c.name;
}

class RestoreModes : public RestoreFixture, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(RestoreModes, MakeBothSidesJoinedAndAnnounced) {
  const ModeCase& c = GetParam();
  InCall(kExt101, c.mode101, c.partner, c.partnerMode);
  RestoreCallsOf(Owner(), KeyOfLine(kExt101));

  CallRecord* own = Only(kExt101);
  CallRecord* other = Only(c.partner);
  ASSERT_NE(own, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(StateOf(own), c.state101);
  EXPECT_EQ(StateOf(other), c.partnerState);
  EXPECT_EQ(FindPartnerCall(own), other);
  EXPECT_EQ(FindPartnerCall(other), own);
  CallRecord* calling = c.placedBy101 ? own : other;
  CallRecord* called = c.placedBy101 ? other : own;
  EXPECT_EQ(LinkOf(own)->pCallA, calling);
  EXPECT_EQ(InfoOf(calling)->dwOrigin, LINECALLORIGIN_OUTBOUND);
  const DWORD origin =
      KeyOf(calling) == KeyOfLine(kTrunk1) ? LINECALLORIGIN_EXTERNAL : LINECALLORIGIN_INTERNAL;
  EXPECT_EQ(InfoOf(called)->dwOrigin, origin);
  EXPECT_EQ(InfoOf(called)->dwReason, LINECALLREASON_DIRECT);
  // The called side shows who calls, as the offer's link shows it.
  EXPECT_FALSE(IdText(called, IdPart::Caller).empty());
  EXPECT_EQ(IdText(called, IdPart::Caller), IdText(calling, IdPart::Caller));
  // Reported as a new call is: LINE_NEWCALL, then its state.
  for (uint32_t line : {uint32_t{kExt101}, c.partner}) {
    SCOPED_TRACE(line);
    const std::vector<DWORD> messages = Messages(line);
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0], DWORD{LINE_NEWCALL});
    EXPECT_EQ(StatesPosted(line), std::vector<DWORD>{StateOf(Only(line))});
    EXPECT_NE(Only(line)->htCall, nullptr);
  }
  // Counted by state: a held call among the held calls.
  for (uint32_t line : {uint32_t{kExt101}, c.partner}) {
    const bool held = StateOf(Only(line)) == LINECALLSTATE_ONHOLD;
    EXPECT_EQ(L(line).devStatus->dwNumOnHoldCalls, held ? 1u : 0u) << line;
    EXPECT_EQ(L(line).devStatus->dwNumActiveCalls, held ? 0u : 1u) << line;
  }
  // Both were asked once: the partner's call came with 101's.
  EXPECT_EQ(pbx_.asked, (std::vector<uint32_t>{kExt101, c.partner}));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RestoreModes,
    ::testing::Values(
        ModeCase{"Alerting", 2, kExt102, 3, LINECALLSTATE_RINGBACK, LINECALLSTATE_OFFERING, true},
        ModeCase{"Alerted", 3, kExt102, 2, LINECALLSTATE_OFFERING, LINECALLSTATE_RINGBACK, false},
        ModeCase{"Connected", 4, kExt102, 4, LINECALLSTATE_CONNECTED, LINECALLSTATE_CONNECTED,
                 true},
        ModeCase{"Holding", 5, kExt102, 4, LINECALLSTATE_ONHOLD, LINECALLSTATE_CONNECTED, true},
        ModeCase{"HeldByThePartner", 4, kExt102, 5, LINECALLSTATE_CONNECTED, LINECALLSTATE_ONHOLD,
                 true},
        ModeCase{"UnknownMode", 7, kExt102, 7, LINECALLSTATE_CONNECTED, LINECALLSTATE_CONNECTED,
                 true},
        ModeCase{"IncomingRinging", 3, kTrunk1, 2, LINECALLSTATE_OFFERING, LINECALLSTATE_RINGBACK,
                 false},
        ModeCase{"IncomingConnected", 4, kTrunk1, 4, LINECALLSTATE_CONNECTED,
                 LINECALLSTATE_CONNECTED, false},
        ModeCase{"OutgoingRinging", 2, kTrunk1, 6, LINECALLSTATE_RINGBACK, LINECALLSTATE_OFFERING,
                 true},
        ModeCase{"OutgoingConnected", 4, kTrunk1, 6, LINECALLSTATE_CONNECTED,
                 LINECALLSTATE_CONNECTED, true}),
    [](const ::testing::TestParamInfo<ModeCase>& mode) { return std::string(mode.param.name); });

TEST_F(RestoreFixture, DevicesNotInACallOrWithAnUnknownPartyStandAlone) {
  struct Case {
    uint8_t mode;
    std::vector<uint8_t> other;
    DWORD state;   // 0: no call
    DWORD origin;  // of the call made
  };
  const Case cases[] = {
      {0, {}, 0, 0},
      {1, {}, 0, 0},
      {8, ExtParam(2), 0, 0},
      {4, ExtParam(99), LINECALLSTATE_CONNECTED, LINECALLORIGIN_OUTBOUND},
      {3, TrunkParam(9), LINECALLSTATE_OFFERING, LINECALLORIGIN_EXTERNAL},
      {3, ExtParam(99), LINECALLSTATE_OFFERING, LINECALLORIGIN_INTERNAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << int{c.mode});
    pbx_.devices[kExt101] = {c.mode, c.other};
    RestoreCallsOf(Owner(), KeyOfLine(kExt101));
    if (c.state == 0) {
      EXPECT_TRUE(Calls(kExt101).empty());
      continue;
    }
    CallRecord* call = Only(kExt101);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(StateOf(call), c.state);
    EXPECT_EQ(InfoOf(call)->dwOrigin, c.origin);
    EXPECT_EQ(LinkOf(call), nullptr);
    EXPECT_EQ(IdText(call, c.state == LINECALLSTATE_OFFERING ? IdPart::Called : IdPart::Caller),
              "101");
    FreeCallInfoData(Owner(), call);
  }
}

TEST_F(RestoreFixture, ADeviceWithACallIsNotAskedAndAPartnerWithOneIsNotJoined) {
  InCall(kExt101, 4, kExt102, 4);
  // 101 went off-hook since the start: its events follow it.
  Dispatch(kServiceBeginInform, {{1, ExtParam(1)}});
  RestoreCallsOf(Owner(), KeyOfLine(kExt101));
  EXPECT_TRUE(pbx_.asked.empty());
  EXPECT_EQ(State(kExt101), DWORD{LINECALLSTATE_DIALTONE});
  EXPECT_TRUE(Calls(kExt102).empty());

  // 102 is asked; its partner 101 has a call already, so 102's call stands alone.
  RestoreCallsOf(Owner(), KeyOfLine(kExt102));
  EXPECT_EQ(pbx_.asked, std::vector<uint32_t>{kExt102});
  EXPECT_EQ(State(kExt102), DWORD{LINECALLSTATE_CONNECTED});
  EXPECT_EQ(LinkOf(Only(kExt102)), nullptr);
  EXPECT_EQ(Calls(kExt101).size(), 1u);
}

TEST_F(RestoreFixture, APartnerInAnotherCallIsNotJoined) {
  pbx_.devices[kExt101] = {4, ExtParam(2)};
  pbx_.devices[kExt102] = {4, ExtParam(3)};
  RestoreCallsOf(Owner(), KeyOfLine(kExt101));
  EXPECT_EQ(State(kExt101), DWORD{LINECALLSTATE_CONNECTED});
  EXPECT_EQ(LinkOf(Only(kExt101)), nullptr);
  EXPECT_TRUE(Calls(kExt102).empty());
}

TEST_F(RestoreFixture, TheScanAsksEachExtensionAndTrunkOnce) {
  InCall(kExt101, 4, kExt102, 4);
  InCall(kExt103, 4, kTrunk1, 4);
  Scan();
  EXPECT_FALSE(Table().StartUpWorkDue());
  std::vector<uint32_t> asked = pbx_.asked;
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<uint32_t>{kExt101, kExt102, kExt103, kTrunk1}));
  for (uint32_t line : {kExt101, kExt102, kExt103, kTrunk1}) {
    EXPECT_EQ(State(line), DWORD{LINECALLSTATE_CONNECTED}) << line;
  }
  EXPECT_EQ(FindPartnerCall(Only(kExt103)), Only(kTrunk1));
  EXPECT_EQ(LinkOf(Only(kExt103))->pCallA, Only(kTrunk1));
}

TEST_F(RestoreFixture, TheScanBeginsWhenTheLastLineOpens) {
  platform::ManualClock clock(1'000'000);
  platform::ScopedClock use(clock);
  Owner().lineFlags.Set(kTrunk1, 0);
  EXPECT_FALSE(Table().StartUpWorkDue());
  clock.Advance(kRestoreOpenWaitMs - 1);
  EXPECT_FALSE(Table().StartUpWorkDue());
  OpenLine(kTrunk1);
  EXPECT_TRUE(Table().StartUpWorkDue());
}

TEST_F(RestoreFixture, AClosedLineIsWaitedForAtMostTheWait) {
  platform::ManualClock clock(1'000'000);
  platform::ScopedClock use(clock);
  InCall(kExt101, 4, kExt102, 4);
  Owner().lineFlags.Set(kExt102, 0);
  EXPECT_FALSE(Table().StartUpWorkDue());
  clock.Advance(kRestoreOpenWaitMs);
  Scan();
  EXPECT_EQ(State(kExt101), DWORD{LINECALLSTATE_CONNECTED});
  EXPECT_EQ(Posted(kExt101, LINE_NEWCALL).size(), 1u);
  // 102's line is closed: its call is there for the events to follow, told to nobody.
  EXPECT_EQ(State(kExt102), DWORD{LINECALLSTATE_CONNECTED});
  EXPECT_EQ(FindPartnerCall(Only(kExt101)), Only(kExt102));
}

TEST_F(RestoreFixture, WithoutTheInstanceValueNothingIsAsked) {
  InCall(kExt101, 4, kExt102, 4);
  Owner().config.restoreCallsAtStart = 0;
  Scan();
  EXPECT_TRUE(pbx_.asked.empty());
  EXPECT_TRUE(Calls(kExt101).empty());
}

}  // namespace
}  // namespace qrvn::provider

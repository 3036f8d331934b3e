// The call table: call records and their blocks, lists, counts, clearing and release, links
// and partners, party identification, the call-status refresh, device lists and snapshots,
// and the release of calls by TSPI_lineClose and TSPI_lineCloseCall.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "call_fixture.h"
#include "platform/clock.h"
#include "provider/calls/call_handle.h"
#include "provider/calls/call_identity.h"
#include "provider/calls/call_status.h"
#include "provider/core/memory_pool.h"
#include "provider/queries/initial_blocks.h"

namespace qrvn::provider {
namespace {

using namespace testing;

class CallTableTest : public CallFixture {
 protected:
  // Creates a call through NewCall for the fixture's owner, using the line's key and the given
  // state. The tests then find the record in the list of the line's first address, which List and
  // Calls read.
  CallRecord* Make(uint32_t line, uint32_t state) {
    return NewCall(Owner(), KeyOfLine(line), state);
  }
  // Only addressTable[0] is read, so every test expects a line's calls to sit in the list of its
  // first address.
  CallList* List(uint32_t line) { return ListOf(L(line).addressTable[0]); }
  LONG CloseCall(CallRecord* call) { return TSPI_lineCloseCall(CallHandleOf(call)); }
  // Reads the device-level active count. AddressActive reads the first address's count, so a test
  // can check that both counters move together.
  DWORD Active(uint32_t line) { return L(line).devStatus->dwNumActiveCalls; }
  DWORD AddressActive(uint32_t line) {
    return L(line).addressTable[0]->addressStatus->dwNumActiveCalls;
  }
};

// Each range is checked at both ends, e.g. 4096 and 8191 give kind 0 and 8192 gives kind 1.
// Numbers outside every listed range (1, 32, 4095, 28672) give 9. 0x1A3000 is expected to give 2,
// the same kind as 12288, which is 0x3000, its low sixteen bits.
TEST(DeviceKindTest, DeviceNumbersGiveTheirKinds) {
  const struct {
    uint32_t number;
    uint32_t kind;
  } cases[] = {{4096, 0},  {8191, 0},  {8192, 1},  {12287, 1},   {12288, 2}, {16383, 2},
               {24576, 3}, {28671, 3}, {16384, 4}, {20480, 5},   {256, 6},   {511, 6},
               {512, 7},   {767, 7},   {768, 8},   {1023, 8},    {2, 10},    {5, 10},
               {6, 9},     {16, 11},   {17, 12},   {48, 13},     {63, 13},   {1, 9},
               {32, 9},    {4095, 9},  {28672, 9}, {0x1A3000, 2}};
  for (const auto& c : cases) EXPECT_EQ(DeviceKindOf(c.number), c.kind) << c.number;
}

// Only kinds 2, 4 and 5 get features, and for them the mask depends only on the state. ACCEPTED
// and UNKNOWN give 0 on every kind. Every other listed kind gives 0 whatever the state.
TEST(CallStatusTest, FeaturesFollowTheStateOnExtensionLinesOnly) {
  const struct {
    uint32_t state;
    uint32_t features;
  } cases[] = {
      {LINECALLSTATE_IDLE, 0x80000000},
      {LINECALLSTATE_OFFERING, 0x80020004},
      {LINECALLSTATE_DIALTONE, 0xA00001C0},
      {LINECALLSTATE_DIALING, 0x80000080},
      {LINECALLSTATE_PROCEEDING, 0x80000080},
      {LINECALLSTATE_CONFERENCED, 0x80000080},
      {LINECALLSTATE_ONHOLDPENDCONF, 0x80000080},
      {LINECALLSTATE_DISCONNECTED, 0x80000080},
      {LINECALLSTATE_RINGBACK, 0x800400A0},
      {LINECALLSTATE_BUSY, 0x80000090},
      {LINECALLSTATE_CONNECTED, 0x870008AA},
      {LINECALLSTATE_ONHOLD, 0xAC000000},
      {LINECALLSTATE_ACCEPTED, 0},
      {LINECALLSTATE_UNKNOWN, 0},
  };
  for (const auto& c : cases) {
    for (uint32_t kind : {2u, 4u, 5u}) EXPECT_EQ(CallFeaturesFor(kind, c.state), c.features);
    for (uint32_t kind : {0u, 1u, 3u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u}) {
      EXPECT_EQ(CallFeaturesFor(kind, c.state), 0u) << kind;
    }
  }
}

// For kinds 0 and 1, offering and connected give 1, and busy gives TRUNK where kind 2 gives
// STATION. A disconnect with cause 0 is NORMAL, and a given cause passes through, except
// UNREACHABLE and CONGESTION, which give 0. Kind 6 is the reverse case: offering and connected
// give 0, busy and disconnected give 1 even when a cause is given. Kinds 9 and 13 give 0.
TEST(CallStatusTest, StateModesFollowTheKindTheStateAndTheCause) {
  const struct {
    uint32_t kind;
    uint32_t state;
    uint32_t cause;
    uint32_t mode;
  } cases[] = {
      {0, LINECALLSTATE_OFFERING, 0, 1},
      {1, LINECALLSTATE_CONNECTED, 0, 1},
      {0, LINECALLSTATE_BUSY, 0, LINEBUSYMODE_TRUNK},
      {0, LINECALLSTATE_DISCONNECTED, 0, LINEDISCONNECTMODE_NORMAL},
      {0, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_BUSY, LINEDISCONNECTMODE_BUSY},
      {1, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_BADADDRESS, LINEDISCONNECTMODE_BADADDRESS},
      {0, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNREACHABLE, 0},
      {2, LINECALLSTATE_OFFERING, 0, 1},
      {2, LINECALLSTATE_BUSY, 0, LINEBUSYMODE_STATION},
      {12, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_CONGESTION, 0},
      {2, LINECALLSTATE_IDLE, 0, 0},
      {2, LINECALLSTATE_DIALTONE, 0, 0},
      {6, LINECALLSTATE_OFFERING, 0, 0},
      {6, LINECALLSTATE_CONNECTED, 0, 0},
      {6, LINECALLSTATE_BUSY, 0, 1},
      {6, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_BUSY, 1},
      {8, LINECALLSTATE_OFFERING, 0, 0},
      {8, LINECALLSTATE_CONNECTED, 0, 1},
      {8, LINECALLSTATE_BUSY, 0, LINEBUSYMODE_UNKNOWN},
      {8, LINECALLSTATE_DISCONNECTED, 0, 1},
      {9, LINECALLSTATE_CONNECTED, 0, 0},
      {13, LINECALLSTATE_BUSY, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CallStateModeFor(c.kind, c.state, c.cause), c.mode)
        << c.kind << " " << c.state << " " << c.cause;
  }
}

// ClearCauseOf maps a one-byte cause. Two causes (3 and 33) share BUSY, and any value not listed,
// such as 0, 32 or 255, falls back to UNREACHABLE.
TEST(CallStatusTest, ServiceFailureCausesMapToDisconnectModes) {
  const struct {
    uint8_t cause;
    uint32_t mode;
  } cases[] = {{3, LINEDISCONNECTMODE_BUSY},          {33, LINEDISCONNECTMODE_BUSY},
               {5, LINEDISCONNECTMODE_CANCELLED},     {14, LINEDISCONNECTMODE_DONOTDISTURB},
               {15, LINEDISCONNECTMODE_INCOMPATIBLE}, {20, LINEDISCONNECTMODE_CONGESTION},
               {29, LINEDISCONNECTMODE_BADADDRESS},   {0, LINEDISCONNECTMODE_UNREACHABLE},
               {32, LINEDISCONNECTMODE_UNREACHABLE},  {255, LINEDISCONNECTMODE_UNREACHABLE}};
  for (const auto& c : cases) EXPECT_EQ(ClearCauseOf(c.cause), c.mode) << int{c.cause};
}

// NewCall already runs the refresh, so a connected extension call has its features and mode 1
// before any explicit call. A trunk takes its disconnect mode from dwClearCause but gets no
// features.
TEST_F(CallTableTest, RefreshFillsFeaturesAndModeUnlessTheVersionIs12) {
  CallRecord* call = Make(kExt101, LINECALLSTATE_CONNECTED);
  EXPECT_EQ(call->pCallStatus->dwCallFeatures, 0x870008AAu);
  EXPECT_EQ(call->pCallStatus->dwCallStateMode, 1u);
  CallRecord* trunk = Make(kTrunk1, LINECALLSTATE_DISCONNECTED);
  trunk->dwClearCause = LINEDISCONNECTMODE_BUSY;
  RefreshCallStatus(Owner(), trunk);
  EXPECT_EQ(trunk->pCallStatus->dwCallStateMode, LINEDISCONNECTMODE_BUSY);
  EXPECT_EQ(trunk->pCallStatus->dwCallFeatures, 0u);
  trunk->dwClearCause = LINEDISCONNECTMODE_UNREACHABLE;
  RefreshCallStatus(Owner(), trunk);
  EXPECT_EQ(trunk->pCallStatus->dwCallStateMode, 0u);
  // With ctiVersion 0x12000 the refresh leaves both fields as they were, even though the state is
  // now IDLE. With 0x13200 they are recomputed for IDLE: features 0x80000000 and mode 0.
  Owner().pbx.ctiVersion = 0x12000;
  call->pCallStatus->dwCallState = LINECALLSTATE_IDLE;
  RefreshCallStatus(Owner(), call);
  EXPECT_EQ(call->pCallStatus->dwCallFeatures, 0x870008AAu);
  EXPECT_EQ(call->pCallStatus->dwCallStateMode, 1u);
  Owner().pbx.ctiVersion = 0x13200;
  RefreshCallStatus(Owner(), call);
  EXPECT_EQ(call->pCallStatus->dwCallFeatures, 0x80000000u);
  EXPECT_EQ(call->pCallStatus->dwCallStateMode, 0u);
}

// An offering call on an extension gets complete info and status blocks, links to both, and is
// counted as active on the device and on its address.
TEST_F(CallTableTest, NewCallsCarryTheirInitialBlocks) {
  CallRecord* call = Make(kExt102, LINECALLSTATE_OFFERING);
  ASSERT_TRUE(ValidCall(call));
  LINECALLINFO* info = InfoOf(call);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->dwTotalSize, kCallInfoSize);
  EXPECT_EQ(info->dwNeededSize, kCallInfoSize);
  EXPECT_EQ(info->dwUsedSize, kCallInfoSize);
  EXPECT_EQ(info->dwLineDeviceID, KeyOfLine(kExt102));
  EXPECT_EQ(info->dwBearerMode, LINEBEARERMODE_VOICE);
  EXPECT_EQ(info->dwRate, 19200u);
  EXPECT_EQ(info->dwMediaMode, LINEMEDIAMODE_INTERACTIVEVOICE);
  EXPECT_EQ(info->dwCallStates, L(kExt102).addressTable[0]->addressCaps->dwCallStates);
  EXPECT_EQ(info->dwMonitorDigitModes, LINEDIGITMODE_DTMF);
  EXPECT_EQ(info->dwReason, LINECALLREASON_DIRECT);  // offered
  EXPECT_EQ(info->dwTrunk, 0xFFFFFFFFu);
  for (DWORD flags : {info->dwCallerIDFlags, info->dwCalledIDFlags, info->dwConnectedIDFlags,
                      info->dwRedirectionIDFlags, info->dwRedirectingIDFlags}) {
    EXPECT_EQ(flags, LINECALLPARTYID_UNKNOWN);
  }
  // Each variable part follows the previous one with no gap. The ten identification parts are 256
  // bytes each from offset 324 (324+256=580, and so on up to 2628+256=2884). The 128-byte
  // device-specific part sits at 2884, and the call data starts at 2884+128=3012.
  const std::pair<DWORD, DWORD> parts[] = {
      {info->dwCallerIDSize, info->dwCallerIDOffset},
      {info->dwCallerIDNameSize, info->dwCallerIDNameOffset},
      {info->dwCalledIDSize, info->dwCalledIDOffset},
      {info->dwCalledIDNameSize, info->dwCalledIDNameOffset},
      {info->dwConnectedIDSize, info->dwConnectedIDOffset},
      {info->dwConnectedIDNameSize, info->dwConnectedIDNameOffset},
      {info->dwRedirectionIDSize, info->dwRedirectionIDOffset},
      {info->dwRedirectionIDNameSize, info->dwRedirectionIDNameOffset},
      {info->dwRedirectingIDSize, info->dwRedirectingIDOffset},
      {info->dwRedirectingIDNameSize, info->dwRedirectingIDNameOffset},
      {info->dwDevSpecificSize, info->dwDevSpecificOffset},
      {info->dwCallDataSize, info->dwCallDataOffset},
  };
  const std::pair<DWORD, DWORD> expected[] = {{256, 324},  {256, 580},  {256, 836},  {256, 1092},
                                              {256, 1348}, {256, 1604}, {256, 1860}, {256, 2116},
                                              {256, 2372}, {256, 2628}, {128, 2884}, {260, 3012}};
  for (size_t i = 0; i < std::size(parts); ++i) EXPECT_EQ(parts[i], expected[i]) << i;
  EXPECT_EQ(call->pCallStatus->dwTotalSize, kCallStatusSize);
  EXPECT_TRUE(IsLinked(call, call->pCallInfo, kCallInfoSlot));
  EXPECT_TRUE(IsLinked(call, call->pCallStatus, kCallStatusSlot));
  EXPECT_EQ(Active(kExt102), 1u);
  EXPECT_EQ(AddressActive(kExt102), 1u);

  // A door phone call carries the creator's word; a pending conference call its own values.
  CallRecord* door = NewCall(Owner(), KeyOfLine(kQueueQo), LINECALLSTATE_OFFERING, 0x1234);
  EXPECT_EQ(BlockWord(InfoOf(door), kCallDevSpecificOffset), 0x1234u);
  // With the fifth argument true the call is made as a pending conference. It is counted in
  // dwNumOnHoldPendCalls instead of dwNumActiveCalls, so the line's active count stays 0.
  CallRecord* pending = NewCall(Owner(), KeyOfLine(kExt101), LINECALLSTATE_ONHOLDPENDCONF, 0, true);
  EXPECT_EQ(InfoOf(pending)->dwOrigin, LINECALLORIGIN_CONFERENCE);
  EXPECT_EQ(InfoOf(pending)->dwCallStates, 0x1101u);
  EXPECT_EQ(L(kExt101).devStatus->dwNumOnHoldPendCalls, 1u);
  EXPECT_EQ(Active(kExt101), 0u);
}

// Each append takes the next value of dwSequenceCounter. dwHeadSequence and dwTailSequence follow
// the sequence of the current first and last record.
TEST_F(CallTableTest, ListsKeepTheirSequenceNumbersThroughAppendAndRemove) {
  CallRecord* a = Make(kExt101, LINECALLSTATE_CONNECTED);
  CallRecord* b = Make(kExt101, LINECALLSTATE_CONNECTED);
  CallRecord* c = Make(kExt101, LINECALLSTATE_CONNECTED);
  CallList* list = List(kExt101);
  EXPECT_EQ(list->dwCount, 3u);
  EXPECT_EQ(list->dwHeadSequence, 1u);
  EXPECT_EQ(list->dwTailSequence, 3u);
  EXPECT_EQ(list->dwSequenceCounter, 3u);
  EXPECT_EQ(Calls(kExt101), (std::vector<CallRecord*>{a, b, c}));
  AddressRecord& address = *L(kExt101).addressTable[0];
  // Not in another address's list: nothing happens.
  EXPECT_FALSE(RemoveCall(*L(kExt102).addressTable[0], a));
  EXPECT_TRUE(RemoveCall(address, b));
  EXPECT_EQ(Calls(kExt101), (std::vector<CallRecord*>{a, c}));
  // With a and b gone, c is the head, so the head sequence moves to c's 3 and c loses its back
  // pointer.
  EXPECT_TRUE(RemoveCall(address, a));
  EXPECT_EQ(list->dwHeadSequence, 3u);
  EXPECT_EQ(c->pPrev, nullptr);
  // A record already taken out is not found again, so a second removal reports false.
  EXPECT_FALSE(RemoveCall(address, a));
  // The counter never goes back, so a re-appended record gets 4 rather than its old 1. Removing it
  // brings the tail sequence back to c's 3.
  AppendCall(address, a);
  EXPECT_EQ(a->dwSequence, 4u);
  EXPECT_EQ(list->dwTailSequence, 4u);
  EXPECT_TRUE(RemoveCall(address, a));
  EXPECT_EQ(list->dwTailSequence, 3u);
  EXPECT_TRUE(RemoveCall(address, c));
  // An empty list resets head, tail and their sequences to 0 but keeps the counter at 4.
  EXPECT_EQ(list->pHead, nullptr);
  EXPECT_EQ(list->pTail, nullptr);
  EXPECT_EQ(list->dwCount, 0u);
  EXPECT_EQ(list->dwHeadSequence, 0u);
  EXPECT_EQ(list->dwTailSequence, 0u);
  EXPECT_EQ(list->dwSequenceCounter, 4u);
  // All three records are out of the list by now, so the test frees them directly instead of
  // through a release path.
  for (CallRecord* call : {a, b, c}) FreeCallRecord(call);
}

// CallCleared returns 1 when it handled the call. On an open line the record stays listed in its
// new state, remembers the previous state, leaves the active count and posts one LINE_CALLSTATE
// whose p2 carries the mode.
TEST_F(CallTableTest, ClearedCallStaysOnAnOpenLineAndGoesOnAClosedOne) {
  OpenLine(kExt101);
  CallRecord* open = Make(kExt101, LINECALLSTATE_CONNECTED);
  EXPECT_EQ(CallCleared(Owner(), open, LINECALLSTATE_IDLE, 0), 1);
  EXPECT_EQ(Calls(kExt101), std::vector<CallRecord*>{open});
  EXPECT_EQ(StateOf(open), LINECALLSTATE_IDLE);
  EXPECT_EQ(open->dwPreviousState, LINECALLSTATE_CONNECTED);
  EXPECT_EQ(Active(kExt101), 0u);
  auto states = Posted(kExt101, LINE_CALLSTATE);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].p2, 0u);
  // Another final state is reported with mode 1 when none is given.
  CallRecord* other = Make(kExt101, LINECALLSTATE_CONNECTED);
  CallCleared(Owner(), other, LINECALLSTATE_DISCONNECTED, 0);
  EXPECT_EQ(Posted(kExt101, LINE_CALLSTATE).back().p2, 1u);
  // The log gives the state in hex: 4000 is LINECALLSTATE_DISCONNECTED.
  EXPECT_NE(testing::EventLogText().find("CallCleared INDEX[1] STATE[4000]"), std::string::npos);

  // On a line that is not open, the cleared call is released at once. It leaves the list, and the
  // pool returns to its count from before Make, so the record and its blocks all went back.
  const uint32_t blocks = ProcessPool().Count();
  CallRecord* closed = Make(kExt102, LINECALLSTATE_CONNECTED);
  EXPECT_EQ(List(kExt102)->dwCount, 1u);
  EXPECT_EQ(CallCleared(Owner(), closed, LINECALLSTATE_IDLE, 0), 1);
  EXPECT_TRUE(Calls(kExt102).empty());
  EXPECT_EQ(List(kExt102)->dwCount, 0u);
  EXPECT_EQ(ProcessPool().Count(), blocks);
  EXPECT_EQ(Active(kExt102), 0u);
  // A record that was already released, and a null record, both give 0 instead of being touched.
  EXPECT_EQ(CallCleared(Owner(), closed, LINECALLSTATE_IDLE, 0), 0);
  EXPECT_EQ(CallCleared(Owner(), nullptr, LINECALLSTATE_IDLE, 0), 0);
}

// countedAs records which counter a call is in. A move first takes the call out of its old counter
// and then adds it to the new one, so a connected call moved to OnHold leaves the active count.
TEST_F(CallTableTest, CountsNeverFallBelowZeroNorTwice) {
  CallRecord* call = Make(kExt101, LINECALLSTATE_CONNECTED);
  EXPECT_EQ(Active(kExt101), 1u);
  CountCallAs(Owner(), call, CallCount::OnHold);
  EXPECT_EQ(Active(kExt101), 0u);
  EXPECT_EQ(L(kExt101).devStatus->dwNumOnHoldCalls, 1u);
  // The second move to None finds countedAs already None and changes nothing, so the hold count
  // drops only once.
  CountCallAs(Owner(), call, CallCount::None);
  CountCallAs(Owner(), call, CallCount::None);
  EXPECT_EQ(L(kExt101).devStatus->dwNumOnHoldCalls, 0u);
  // The counter is forced to 0 while the call claims to be counted as active. Taking it out must
  // stop at 0 instead of wrapping around.
  L(kExt101).devStatus->dwNumActiveCalls = 0;
  call->countedAs = CallCount::Active;
  CountCallAs(Owner(), call, CallCount::None);
  EXPECT_EQ(Active(kExt101), 0u);
}

// CreateCallLink joins two calls and writes the link's block serial as dwRelatedCallID into both
// infos. LinkMatches needs a link, the first key on one side and the other side among the listed
// keys. A null link or an empty key list never matches.
TEST_F(CallTableTest, ReleaseWithPartnerUnlinkingTellsThePartner) {
  OpenLine(kExt102);
  CallRecord* a = Make(kExt101, LINECALLSTATE_CONNECTED);
  CallRecord* b = Make(kExt102, LINECALLSTATE_CONNECTED);
  CallLink* link = CreateCallLink(Owner(), a, b, {}, 0);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->pCallA, a);
  EXPECT_EQ(link->pCallB, b);
  EXPECT_EQ(InfoOf(a)->dwRelatedCallID, BlockSerial(link));
  EXPECT_EQ(InfoOf(b)->dwRelatedCallID, BlockSerial(link));
  const uint32_t keys[] = {KeyOfLine(kExt102)};
  EXPECT_TRUE(LinkMatches(link, KeyOfLine(kExt101), keys));
  EXPECT_FALSE(LinkMatches(link, KeyOfLine(kExt103), keys));
  EXPECT_FALSE(LinkMatches(nullptr, KeyOfLine(kExt101), keys));
  EXPECT_FALSE(LinkMatches(link, KeyOfLine(kExt101), {}));
  events_.clear();
  // Releasing with unlinking frees the record and the link, so both serials read 0. It clears the
  // partner's related ID and posts a RELATEDCALLID LINE_CALLINFO on the partner's line, which is
  // open here.
  FreeCallInfoData(Owner(), a, true);
  EXPECT_EQ(BlockSerial(a), 0u);
  EXPECT_EQ(BlockSerial(link), 0u);
  EXPECT_EQ(InfoOf(b)->dwRelatedCallID, 0u);
  auto infos = Posted(kExt102, LINE_CALLINFO);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].p1, DWORD_PTR{LINECALLINFOSTATE_RELATEDCALLID});
  EXPECT_EQ(infos[0].call, b->htCall);
  // An idle partner is not told.
  CallRecord* c = Make(kExt101, LINECALLSTATE_CONNECTED);
  CreateCallLink(Owner(), c, b, {}, 0);
  // The partner is now idle, so the release still clears its related ID but posts nothing.
  b->pCallStatus->dwCallState = LINECALLSTATE_IDLE;
  events_.clear();
  FreeCallInfoData(Owner(), c, true);
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(InfoOf(b)->dwRelatedCallID, 0u);
}

// A link can carry more than two calls, and it is freed only when the last of them goes. Back at
// the starting pool count, both links and all four calls have been returned.
TEST_F(CallTableTest, LinksGoWithTheirLastCall) {
  OpenAll();
  const uint32_t blocks = ProcessPool().Count();
  // A distribution: the caller and three offered calls share one link and its list.
  CallRecord* caller = Make(kExt101, LINECALLSTATE_RINGBACK);
  CallRecord* first = Make(kExt102, LINECALLSTATE_OFFERING);
  // The device list {2, 3} is attached to the link as its connection list. SetLink adds a third
  // carrier, which dwCarriers counts.
  CallLink* link = CreateCallLink(Owner(), caller, first, DeviceList({2, 3}), 0);
  ASSERT_NE(link, nullptr);
  EXPECT_NE(ConnectionListOf(link), nullptr);
  CallRecord* second = Make(kExt103, LINECALLSTATE_OFFERING);
  EXPECT_TRUE(SetLink(second, link));
  EXPECT_EQ(link->dwCarriers, 3u);
  // The caller moves on to a new link: the offered calls still hold the old one.
  CallRecord* other = Make(kTrunk1, LINECALLSTATE_OFFERING);
  // Relinking the caller moves only the caller. The first link keeps the two offered calls, and
  // its carrier count still holds them.
  CallLink* moved = CreateCallLink(Owner(), caller, other, {}, 0);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(LinkOf(caller), moved);
  EXPECT_EQ(LinkOf(first), link);
  for (CallRecord* call : {first, second, caller, other}) {
    EXPECT_EQ(TSPI_lineCloseCall(CallHandleOf(call)), 0);
  }
  EXPECT_EQ(BlockSerial(link), 0u);
  EXPECT_EQ(BlockSerial(moved), 0u);
  EXPECT_EQ(ProcessPool().Count(), blocks);
}

// FindPartnerCall must not trust a link whose other side was freed without unlinking. After the
// record's memory is reused by a call that never joined the link, neither side finds a partner.
TEST_F(CallTableTest, StalePartnerIsNotFound) {
  CallRecord* a = Make(kExt101, LINECALLSTATE_CONNECTED);
  CallRecord* b = Make(kExt102, LINECALLSTATE_CONNECTED);
  CreateCallLink(Owner(), a, b, {}, 0);
  EXPECT_EQ(FindPartnerCall(a), b);
  // b goes without unlinking; its block is reused by a call that never had the link.
  RemoveCall(*L(kExt102).addressTable[0], b);
  FreeCallRecord(b);
  CallRecord* reused = Make(kExt102, LINECALLSTATE_CONNECTED);
  EXPECT_EQ(FindPartnerCall(a), nullptr);
  EXPECT_EQ(FindPartnerCall(reused), nullptr);
}

// A record whose status block is gone cannot be released normally. FreeCallInfoData logs it under
// 006, takes it out of the list and still frees the record and the info block that remained.
TEST_F(CallTableTest, BrokenRecordIsTakenOutOfItsListAndLogged) {
  CallRecord* a = Make(kExt101, LINECALLSTATE_CONNECTED);
  CallRecord* broken = Make(kExt101, LINECALLSTATE_CONNECTED);
  CallRecord* c = Make(kExt101, LINECALLSTATE_CONNECTED);
  LINECALLINFO* info = broken->pCallInfo;
  FreeMemory(broken->pCallStatus);
  broken->pCallStatus = nullptr;
  FreeCallInfoData(Owner(), broken, true);
  EXPECT_NE(testing::EventLogText().find("FreeCallInfoData 006"), std::string::npos);
  EXPECT_EQ(Calls(kExt101), (std::vector<CallRecord*>{a, c}));
  EXPECT_EQ(List(kExt101)->dwCount, 2u);
  // The record and its remaining block are not kept.
  EXPECT_EQ(BlockSerial(broken), 0u);
  EXPECT_EQ(BlockSerial(info), 0u);
  // A null record and a record that was already freed each get their own log code, 011 and 010,
  // and leave the list as it was.
  FreeCallInfoData(Owner(), nullptr, true);
  EXPECT_NE(testing::EventLogText().find("FreeCallInfoData 011"), std::string::npos);
  FreeCallInfoData(Owner(), broken, true);
  EXPECT_NE(testing::EventLogText().find("FreeCallInfoData 010"), std::string::npos);
  EXPECT_EQ(Calls(kExt101), (std::vector<CallRecord*>{a, c}));
}

// For the caller side of an outbound call on an extension, the refresh writes number and name,
// sets both flags and copies them into szLocalNumber and szLocalName, because that side is the
// call's own line.
TEST_F(CallTableTest, PartyIdentificationNamesEachKindOfLine) {
  CallRecord* call = Make(kExt101, LINECALLSTATE_DIALING);
  InfoOf(call)->dwOrigin = LINECALLORIGIN_OUTBOUND;
  RefreshPartyId(Owner(), call, kExt101, 0, PartySide::Caller, false, 0);
  EXPECT_EQ(IdText(call, IdPart::Caller), "101");
  EXPECT_EQ(IdText(call, IdPart::CallerName), "Reception");
  EXPECT_EQ(InfoOf(call)->dwCallerIDFlags, LINECALLPARTYID_ADDRESS | LINECALLPARTYID_NAME);
  EXPECT_STREQ(call->szLocalNumber, "101");
  EXPECT_STREQ(call->szLocalName, "Reception");
  // A trunk is "CO" and its four digits, and names the call's trunk.
  RefreshPartyId(Owner(), call, kTrunk1, 0, PartySide::Called, false, 0);
  EXPECT_EQ(IdText(call, IdPart::Called), "CO0001");
  EXPECT_EQ(InfoOf(call)->dwTrunk, 1u);
  EXPECT_STREQ(call->szLocalNumber, "101");  // the called side is not the outbound call's own
  // An identification once written stays.
  RefreshPartyId(Owner(), call, kExt102, 0, PartySide::Called, false, 0);
  EXPECT_EQ(IdText(call, IdPart::Called), "CO0001");
  const struct {
    uint32_t line;
    uint32_t subKind;
    const char* text;
  } cases[] = {{kDoor1, 0, "DR0001"},  {kDisa1, 0, "DI801"},   {kPage1, 1, "PA0000"},
               {kPage1, 2, "PE0000"},  {kPage1, 3, "PG0000"},  {kPage1, 4, "PE0001"},
               {kPage1, 5, "PG0001"},  {kPage1, 9, "<empty>"}, {kQueueQo, 0, "<empty>"},
               {kSystem, 0, "<empty>"}};
  for (const auto& c : cases) {
    CallRecord* other = Make(kExt103, LINECALLSTATE_OFFERING);
    RefreshPartyId(Owner(), other, c.line, 0, PartySide::Caller, false, c.subKind);
    const std::string text = IdText(other, IdPart::Caller);
    EXPECT_EQ(text.empty() ? "<empty>" : text, c.text) << c.line << " " << c.subKind;
  }
}

// The call's caller ID was already reported and the last flag is true, so a change is told on the
// call's own line. The test expects two LINE_CALLINFO messages, CALLERID first and TRUNK second,
// because the new party is a trunk.
TEST_F(CallTableTest, ReportedIdentificationChangesAreTold) {
  OpenLine(kExt102);
  OpenLine(kTrunk1);
  CallRecord* call = Make(kExt102, LINECALLSTATE_CONNECTED);
  call->bCallerIdReported = 1;
  RefreshPartyId(Owner(), call, kTrunk1, 0, PartySide::Caller, true, 0);
  auto infos = Posted(kExt102, LINE_CALLINFO);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].p1, DWORD_PTR{LINECALLINFOSTATE_CALLERID});
  EXPECT_EQ(infos[1].p1, DWORD_PTR{LINECALLINFOSTATE_TRUNK});
}

// AddOutsideNumber appends "=" and the number to a "CO" text, replacing any earlier "=..." part,
// and turns the control byte into a space. Size counts the terminator: with 10, "CO0012=03" (9
// chars) is all that fits. "CO001234" at size 9 has no room for "=" and a digit, so it stays as it
// is. A text without "CO" is overwritten from its start, so "10199" with "55" becomes "55199".
TEST(OutsideNumberTest, TheEqualsRule) {
  const struct {
    const char* text;
    const char* number;
    uint32_t size;
    const char* result;
  } cases[] = {
      {"CO0012", "0312345", 256, "CO0012=0312345"},
      {"CO0012=999", "0312345", 256, "CO0012=0312345"},
      {"CO0012",
       "03\x01"
       "5",
       256, "CO0012=03 5"},
      {"CO0012", "0312345", 10, "CO0012=03"},
      {"CO001234", "5", 9, "CO001234"},
      {"101", "0312345", 256, "0312345"},
      {"10199", "55", 256, "55199"},
      {"", "0312345", 256, "0312345"},
  };
  for (const auto& c : cases) {
    char text[256] = {};
    std::strncpy(text, c.text, sizeof text - 1);
    AddOutsideNumber(text, c.size, c.number);
    EXPECT_STREQ(text, c.result) << c.text << " + " << c.number;
  }
  // OutsideNumberOf returns what follows "=", and an empty string when there is none.
  EXPECT_EQ(OutsideNumberOf("CO0012=0312345", 256), "0312345");
  EXPECT_EQ(OutsideNumberOf("CO0012", 256), "");
}

// ListKeys turns a device list into line keys: index 1 names kExt101, index 3 names kExt103. An
// index with no line, such as 9 or 14, is skipped. A list cut to 4 bytes still yields the entries
// it fully holds.
TEST_F(CallTableTest, DeviceListsNameTheirExtensions) {
  EXPECT_EQ(ListKeys(Owner(), DeviceList({1, 3})),
            (std::vector<uint32_t>{KeyOfLine(kExt101), KeyOfLine(kExt103)}));
  // Indexes without a line, and a list cut short, name what they can.
  EXPECT_EQ(ListKeys(Owner(), DeviceList({9, 2})), std::vector<uint32_t>{KeyOfLine(kExt102)});
  std::vector<uint8_t> cut = DeviceList({2});
  cut.resize(4);
  EXPECT_EQ(ListKeys(Owner(), cut), std::vector<uint32_t>{KeyOfLine(kExt102)});
  EXPECT_TRUE(ListKeys(Owner(), std::vector<uint8_t>{14, 0, 0}).empty());
  // OneDeviceList builds a one-entry list. For index 1 it is 11 bytes, and for index 9 it is 19
  // (2*8+3) with a first byte of 2.
  EXPECT_EQ(OneDeviceList(1), (std::vector<uint8_t>{1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  std::vector<uint8_t> ninth = OneDeviceList(9);
  EXPECT_EQ(ninth.size(), 2u * 8 + 3);
  EXPECT_EQ(ninth[0], 2);
  EXPECT_EQ(ninth[4], 1);
  EXPECT_EQ(KeysOf(Owner(), DeviceList({2})), std::vector<uint32_t>{KeyOfLine(kExt102)});
}

// MakePartyIdentity fills at least six bytes, and the first byte chooses the form. Extension
// parameters become 1 followed by the line's number. Kind 32 zeroes bytes 1 and 2 and keeps the
// rest. Kind 33 copies the first six bytes and zero-fills what a short input lacks. Kind 0xFF
// keeps only its first byte.
TEST_F(CallTableTest, PartyIdentityOfEachKind) {
  uint8_t id[kPartyIdentitySize];
  MakePartyIdentity(Owner(), ExtParam(2), id);
  EXPECT_EQ(std::vector<uint8_t>(id, id + 6), (std::vector<uint8_t>{1, 0, 0, 0, 0, kExt102}));
  MakePartyIdentity(Owner(), std::vector<uint8_t>{32, 9, 9, 4, 0x12, 0x34}, id);
  EXPECT_EQ(std::vector<uint8_t>(id, id + 6), (std::vector<uint8_t>{32, 0, 0, 4, 0x12, 0x34}));
  MakePartyIdentity(Owner(), std::vector<uint8_t>{33, 1, 2, 3, 4, 5, 6, 7}, id);
  EXPECT_EQ(std::vector<uint8_t>(id, id + 6), (std::vector<uint8_t>{33, 1, 2, 3, 4, 5}));
  MakePartyIdentity(Owner(), std::vector<uint8_t>{33, 1}, id);  // cut: what is there
  EXPECT_EQ(std::vector<uint8_t>(id, id + 6), (std::vector<uint8_t>{33, 1, 0, 0, 0, 0}));
  MakePartyIdentity(Owner(), std::vector<uint8_t>{0xFF, 1, 2}, id);
  EXPECT_EQ(std::vector<uint8_t>(id, id + 6), (std::vector<uint8_t>{0xFF, 0, 0, 0, 0, 0}));
}

std::vector<uint8_t> g_snapshotReply;
int32_t g_snapshotResult = 0;
int32_t FixedDataComm(uint32_t, const uint8_t*, int32_t, uint8_t* reply, int32_t size) {
  std::memcpy(reply, g_snapshotReply.data(), std::min<size_t>(g_snapshotReply.size(), size));
  return g_snapshotResult;
}

// DeviceSnapshot gives 0 when no data exchange is set. With one, it gives 1 only when the exchange
// returns a positive length and byte 1 of the reply marks a positive reply. The mode comes from
// parameter 1, and the partner key from the extension in parameter 2.
TEST_F(CallTableTest, SnapshotIsUsableOnlyWithAPositiveReply) {
  Snapshot snapshot;
  EXPECT_EQ(DeviceSnapshot(Owner(), ExtParam(1), snapshot), 0);  // no data exchange at all
  Owner().link.dataComm = &FixedDataComm;
  g_snapshotReply = CtiEvent(0x26, {{1, {4}}, {2, ExtParam(2)}});
  g_snapshotReply[1] = kKindPositiveReply;
  g_snapshotResult = static_cast<int32_t>(g_snapshotReply.size());
  EXPECT_EQ(DeviceSnapshot(Owner(), ExtParam(1), snapshot), 1);
  EXPECT_EQ(snapshot.Mode(), 4);
  uint32_t key = 0;
  EXPECT_TRUE(SnapshotPartner(Owner(), snapshot, key));
  EXPECT_EQ(key, KeyOfLine(kExt102));
  g_snapshotReply[1] = kKindNegativeReply;
  EXPECT_EQ(DeviceSnapshot(Owner(), ExtParam(1), snapshot), 0);
  g_snapshotReply[1] = kKindPositiveReply;
  // A failing exchange gives 0 and also resets the snapshot, so its mode reads 0 rather than the 4
  // from before.
  g_snapshotResult = -3;
  EXPECT_EQ(DeviceSnapshot(Owner(), ExtParam(1), snapshot), 0);
  EXPECT_EQ(snapshot.Mode(), 0);
  Owner().link.dataComm = nullptr;
}

// TSPI_lineClose releases every call on the line, counted on hold or not. It posts no message and
// leaves the device counts as they stood.
TEST_F(CallTableTest, LineCloseReleasesEveryCallSilentlyAndKeepsTheCounts) {
  OpenAll();
  CallRecord* connected = Make(kExt101, LINECALLSTATE_CONNECTED);
  CallRecord* held = Make(kExt101, LINECALLSTATE_ONHOLD);
  CountCallAs(Owner(), held, CallCount::OnHold);
  CallRecord* partner = Make(kExt102, LINECALLSTATE_CONNECTED);
  CreateCallLink(Owner(), connected, partner, {}, 0);
  events_.clear();
  const uint32_t blocks = ProcessPool().Count();
  EXPECT_EQ(TSPI_lineClose(reinterpret_cast<HDRVLINE>(&L(kExt101))), 0);
  EXPECT_TRUE(Calls(kExt101).empty());
  EXPECT_EQ(ProcessPool().Count(), blocks - 7);  // two records, four blocks, one link
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(Active(kExt101), 1u);
  EXPECT_EQ(L(kExt101).devStatus->dwNumOnHoldCalls, 1u);
  // The partner on the other line loses its related ID but keeps its state, and it gets no
  // message.
  EXPECT_EQ(InfoOf(partner)->dwRelatedCallID, 0u);
  EXPECT_EQ(StateOf(partner), LINECALLSTATE_CONNECTED);
}

// CallCleared already took the idle call out of the counts. Closing that call must not lower them
// again, while closing the connected call lowers both the device and the address count.
TEST_F(CallTableTest, CloseCallLowersTheCountsOfALiveCallOnly) {
  OpenAll();
  CallRecord* idle = Make(kExt101, LINECALLSTATE_CONNECTED);
  CallRecord* connected = Make(kExt101, LINECALLSTATE_CONNECTED);
  CallCleared(Owner(), idle, LINECALLSTATE_IDLE, 0);
  EXPECT_EQ(Active(kExt101), 1u);
  EXPECT_EQ(TSPI_lineCloseCall(CallHandleOf(idle)), 0);
  EXPECT_EQ(Active(kExt101), 1u);
  const HDRVCALL connectedHandle = CallHandleOf(connected);
  EXPECT_EQ(TSPI_lineCloseCall(connectedHandle), 0);
  EXPECT_EQ(Active(kExt101), 0u);
  EXPECT_EQ(AddressActive(kExt101), 0u);
  // A handle that was already closed is refused, not released twice.
  EXPECT_EQ(TSPI_lineCloseCall(connectedHandle), LINEERR_INVALCALLHANDLE);
}

// A handle names one record's lifetime, not only its memory. Once the pool gives the same memory
// to a new record, the new handle differs and the old one resolves to nothing.
TEST_F(CallTableTest, HandleOfAReleasedCallNeverNamesTheCallThatReusesItsMemory) {
  OpenAll();
  CallRecord* first = Make(kExt101, LINECALLSTATE_IDLE);
  const HDRVCALL firstHandle = CallHandleOf(first);
  ASSERT_EQ(CallOfHandle(firstHandle), first);
  ASSERT_EQ(TSPI_lineCloseCall(firstHandle), 0);
  // The next record of the same size takes the freed memory over.
  CallRecord* second = Make(kExt101, LINECALLSTATE_IDLE);
  ASSERT_EQ(second, first) << "the pool did not reuse the record's memory";
  EXPECT_NE(CallHandleOf(second), firstHandle);
  EXPECT_EQ(CallOfHandle(firstHandle), nullptr);
  EXPECT_EQ(TSPI_lineCloseCall(firstHandle), LINEERR_INVALCALLHANDLE);
  EXPECT_TRUE(ValidCall(second));
  EXPECT_EQ(TSPI_lineCloseCall(CallHandleOf(second)), 0);
}

// TSPI_lineCloseCall frees the link and clears the partner's related ID and link without posting
// LINE_CALLINFO, even though the partner is not idle.
TEST_F(CallTableTest, CloseCallUnlinksThePartnerWithoutTellingIt) {
  OpenAll();
  CallRecord* a = Make(kExt101, LINECALLSTATE_IDLE);
  CallRecord* b = Make(kExt102, LINECALLSTATE_DISCONNECTED);
  CallLink* link = CreateCallLink(Owner(), a, b, {}, 0);
  events_.clear();
  EXPECT_EQ(TSPI_lineCloseCall(CallHandleOf(a)), 0);
  EXPECT_EQ(BlockSerial(link), 0u);
  EXPECT_EQ(InfoOf(b)->dwRelatedCallID, 0u);
  EXPECT_EQ(LinkOf(b), nullptr);
  EXPECT_TRUE(Posted(kExt102, LINE_CALLINFO).empty());
}

// Only a live call record is accepted. Info and status blocks, a line record, a call list and an
// arbitrary address are all refused, and the real call is left valid.
TEST_F(CallTableTest, CloseCallRefusesHandlesThatAreNotCalls) {
  OpenAll();
  CallRecord* call = Make(kExt101, LINECALLSTATE_IDLE);
  // Pool blocks of another kind, a line record and an address that was never a block.
  for (const void* handle :
       {static_cast<const void*>(call->pCallInfo), static_cast<const void*>(call->pCallStatus),
        static_cast<const void*>(&L(kExt101)), static_cast<const void*>(List(kExt101)),
        reinterpret_cast<const void*>(uintptr_t{0x1000})}) {
    EXPECT_EQ(TSPI_lineCloseCall(reinterpret_cast<HDRVCALL>(const_cast<void*>(handle))),
              LINEERR_INVALCALLHANDLE);
  }
  EXPECT_TRUE(ValidCall(call));
  // A call whose line is closed is refused by admission.
  Owner().lineFlags.Set(kExt101, 0);
  const HDRVCALL handle = CallHandleOf(call);
  EXPECT_EQ(TSPI_lineCloseCall(handle), LINEERR_OPERATIONFAILED);
  // A record of a released model names no line any more.
  Owner().lineFlags.Set(kExt101, 1);
  // Once the session is released, the same handle is refused as invalid.
  provider_->Session().Release();
  EXPECT_EQ(TSPI_lineCloseCall(handle), LINEERR_INVALCALLHANDLE);
}

// Closing asks a running digit gatherer to stop, by setting kGatherStopAsked, and releases the
// call only after it answers. If it never asked, the thread below would spin forever and the join
// would hang.
TEST_F(CallTableTest, CloseCallStopsDigitGatheringFirst) {
  OpenAll();
  CallRecord* call = Make(kExt101, LINECALLSTATE_CONNECTED);
  call->dwGatherState = kGatherActive;
  std::atomic<bool> stopped{false};
  std::thread gatherer([&] {
    while (call->dwGatherState.load() != kGatherStopAsked) std::this_thread::yield();
    stopped = true;
    call->dwGatherState = kGatherStopped;
  });
  EXPECT_EQ(TSPI_lineCloseCall(CallHandleOf(call)), 0);
  gatherer.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_TRUE(Calls(kExt101).empty());
}

// The clock stays at 1,000,000 and the record is stamped with that tick, so no lookup here reaches
// its deadline. MakeView parses the record after its header.
TEST_F(CallTableTest, FindOrDeferLookups) {
  // Deferral ends 15000 ms after arrival: time stands still here, however slow the machine.
  platform::ManualClock clock(1'000'000);
  platform::ScopedClock use(clock);
  OpenAll();
  CallRecord* a = Make(kExt101, LINECALLSTATE_RINGBACK);
  CallRecord* b = Make(kExt102, LINECALLSTATE_OFFERING);
  CreateCallLink(Owner(), a, b, {}, 0);
  std::vector<uint8_t> record =
      QueuedRecord(CtiEvent(kFeatureEventInform, {{1, ExtParam(1)}}), platform::TickCount());
  std::vector<ParsedParam> params;
  EventView view;
  MakeView(Owner(), std::span<const uint8_t>(record).subspan(kEventRecordHeader), params, record,
           view);
  const uint32_t both[] = {KeyOfLine(kExt101), KeyOfLine(kExt102)};
  // The ringback lookup finds a, and the active lookup finds b, which is offering.
  EXPECT_EQ(FindRingbackOrDefer(Owner(), both, view, 0).call, a);
  EXPECT_EQ(FindActiveOrDefer(Owner(), both, view).call, b);
  const uint32_t none[] = {KeyOfLine(kExt103)};
  // With no matching call, sub-kind 21 returns nothing and queues nothing, while sub-kind 0 queues
  // the event for later.
  EXPECT_EQ(FindRingbackOrDefer(Owner(), none, view, 21).call, nullptr);
  EXPECT_EQ(analyzer_->Queue().Count(), 0u);  // sub-kind 21 is dropped
  EXPECT_EQ(FindRingbackOrDefer(Owner(), none, view, 0).call, nullptr);
  EXPECT_EQ(analyzer_->Queue().Count(), 1u);
  // After both calls are connected, the connected lookup with sub-kind 1 still returns a.
  EXPECT_EQ(FindConnectedOrDefer(Owner(), both, view, 3).call, a);  // ringback for sub-kind 3
  a->pCallStatus->dwCallState = LINECALLSTATE_CONNECTED;
  b->pCallStatus->dwCallState = LINECALLSTATE_CONNECTED;
  EXPECT_EQ(FindConnectedOrDefer(Owner(), both, view, 1).call, a);
  CallRecord* dialTone = Make(kExt103, LINECALLSTATE_DIALTONE);
  // ConnectDialTone moves the dial-tone call on the listed line to CONNECTED and posts that state
  // on its line.
  ConnectDialTone(Owner(), none);
  EXPECT_EQ(StateOf(dialTone), LINECALLSTATE_CONNECTED);
  EXPECT_EQ(Posted(kExt103, LINE_CALLSTATE).back().p1, DWORD_PTR{LINECALLSTATE_CONNECTED});
}

}  // namespace
}  // namespace qrvn::provider

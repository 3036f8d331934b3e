// Device, system and agent state events on the call model: what each line's blocks hold and
// what each open line was told afterwards.
#include "provider/session/state_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "call_fixture.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/group_download.h"
#include "provider/core/line_events.h"
#include "provider/core/memory_pool.h"
#include "provider/queries/initial_blocks.h"

namespace qrvn::testing {
namespace {

using provider::DispatchOutcome;
using provider::MemberEntry;

// The group-kind byte GroupParam places at offset 3 when a test means the QO queue line.
constexpr uint8_t kQoKindByte = 2;  // the PBX's group kind of the QO queue line
// The kind the model stores in member entries, and reports in QR_UCDLOGIN/QR_UCDLOGOUT, for a
// group received with kind byte 2.
constexpr uint32_t kQoStoredKind = 1;

// A group parameter: kind 33, the group kind at byte 3, the number big-endian at 4 and 5.
std::vector<uint8_t> GroupParam(uint8_t kind, uint16_t number) {
  // For example, GroupParam(2, 610) gives {kParamQueue, 0, 0, 2, 0x02, 0x62, 0, 0}, because 610 is
  // 0x0262.
  return {provider::kParamQueue,        0, 0, kind, static_cast<uint8_t>(number >> 8),
          static_cast<uint8_t>(number), 0, 0};
}

// Compares only the three fields the tests set.
bool Entry(const MemberEntry& a, const MemberEntry& b) {
  return a.groupKind == b.groupKind && a.groupNumber == b.groupNumber && a.deviceId == b.deviceId;
}

// Each test starts with state event handlers installed and every call-model line in service. No
// line is open until the test opens it.
class StateEventsTest : public CallFixture {
 protected:
  void SetUp() override {
    CallFixture::SetUp();
    provider::InstallStateEventHandlers();
    for (uint32_t i = 0; i < kCallModelLines; ++i) SetInService(i, true);
  }

  // Changes only the INSERVICE bit and leaves the other device status flags as they are.
  void SetInService(uint32_t line, bool on) {
    DWORD& flags = L(line).devStatus->dwDevStatusFlags;
    flags = on ? (flags | LINEDEVSTATUSFLAGS_INSERVICE)
               : (flags & ~static_cast<DWORD>(LINEDEVSTATUSFLAGS_INSERVICE));
  }
  bool InServiceFlag(uint32_t line) {
    return (L(line).devStatus->dwDevStatusFlags & LINEDEVSTATUSFLAGS_INSERVICE) != 0;
  }
  // The device states posted to a line, in order.
  std::vector<DWORD> DevStates(uint32_t line) {
    std::vector<DWORD> states;
    // Collects p1, the LINEDEVSTATE value, of each LINE_LINEDEVSTATE posted to the line, in
    // posting order.
    for (const PostedEvent& e : Posted(line, LINE_LINEDEVSTATE)) states.push_back(e.p1);
    return states;
  }
  // The device-specific messages posted to a line as (code, param2, param3).
  std::vector<std::vector<DWORD_PTR>> DevSpecifics(uint32_t line) {
    std::vector<std::vector<DWORD_PTR>> found;
    for (const PostedEvent& e : Posted(line, LINE_DEVSPECIFIC)) found.push_back({e.p1, e.p2, e.p3});
    return found;
  }
  uint8_t* Area(uint32_t line) {
    // The list words live in a status area at kAddressStatusAreaOffset inside the first address's
    // status block. Word n is at byte 4*n.
    return reinterpret_cast<uint8_t*>(L(line).addressTable[0]->addressStatus) +
           provider::kAddressStatusAreaOffset;
  }
  // A list of a status area through its count, size and reference words; checks they agree.
  std::vector<MemberEntry> List(uint32_t line, uint32_t countWord, uint32_t sizeWord,
                                uint32_t serialWord) {
    // Reads a list through three words. For example, count 2 requires size 2*sizeof(MemberEntry),
    // and a non-zero serial that FindBlock resolves to a live block.
    const uint32_t count = provider::BlockWord(Area(line), 4 * countWord);
    const uint32_t size = provider::BlockWord(Area(line), 4 * sizeWord);
    const uint32_t serial = provider::BlockWord(Area(line), 4 * serialWord);
    EXPECT_EQ(size, count * sizeof(MemberEntry));
    if (count == 0) {
      // An empty list must also clear its reference, so a removed list leaves no dangling serial.
      EXPECT_EQ(serial, 0u);
      return {};
    }
    const void* block = provider::FindBlock(serial);
    EXPECT_NE(block, nullptr);
    if (block == nullptr) return {};
    std::vector<MemberEntry> list(count);
    std::memcpy(list.data(), block, size);
    return list;
  }
  std::vector<MemberEntry> AgentGroups(uint32_t line) {
    return List(line, provider::kExtGroupCount, provider::kExtGroupSize, provider::kExtGroupList);
  }
  std::vector<MemberEntry> QueueMembers() {
    return List(kQueueQo, provider::kMemberListCountWord, provider::kMemberListSizeWord,
                provider::kMemberListBlockWord);
  }
  // Dispatches an agent log-on with parameter 1 naming the agent's extension and parameter 2 its
  // group.
  DispatchOutcome Login(uint16_t agentId, uint16_t group, uint8_t kind = kQoKindByte) {
    return Dispatch(provider::kAgentLoggedOn,
                    {{1, ExtParam(agentId)}, {2, GroupParam(kind, group)}});
  }
  DispatchOutcome Logout(uint16_t agentId, uint16_t group, uint8_t kind = kQoKindByte) {
    return Dispatch(provider::kAgentLoggedOff,
                    {{1, ExtParam(agentId)}, {2, GroupParam(kind, group)}});
  }
  // Device ids are kBase plus the line index; queue member entries store them.
  uint32_t DeviceId(uint32_t line) { return kBase + line; }
  uint32_t SystemStatusWord() {
    // The status word of the system line, one word past the device-specific offset of its dev
    // status block.
    return provider::BlockWord(L(kSystem).devStatus, provider::kDevStatusDevSpecificOffset + 4);
  }
};

// ---- In and out of service ----

struct ServiceCase {
  const char* name;
  uint8_t code;
  std::vector<uint8_t> param;
  bool wasInService;
  // Non-zero holds the line out by configuration. The model still follows the PBX, but no state is
  // posted.
  uint16_t lineControl;
  bool open;
  bool inServiceAfter;
  // Posted only when the line is open, its flag actually changes and lineControl is 0.
  std::vector<DWORD> posted;  // on 102
};

TEST_F(StateEventsTest, InAndOutOfServiceOfOneLine) {
  const std::vector<ServiceCase> cases = {
      {"out, open",
       provider::kOutOfService,
       ExtParam(2),
       true,
       0,
       true,
       false,
       {LINEDEVSTATE_OUTOFSERVICE}},
      {"out, already out", provider::kOutOfService, ExtParam(2), false, 0, true, false, {}},
      {"out, held out by configuration",
       provider::kOutOfService,
       ExtParam(2),
       true,
       1,
       true,
       false,
       {}},
      {"out, closed", provider::kOutOfService, ExtParam(2), true, 0, false, false, {}},
      {"out, by number",
       provider::kOutOfService,
       ExtByNumber("102"),
       true,
       0,
       true,
       false,
       {LINEDEVSTATE_OUTOFSERVICE}},
      {"in, open",
       provider::kInService,
       ExtParam(2),
       false,
       0,
       true,
       true,
       {LINEDEVSTATE_INSERVICE}},
      {"in, already in", provider::kInService, ExtParam(2), true, 0, true, true, {}},
      {"in, closed", provider::kInService, ExtParam(2), false, 0, false, true, {}},
      // The model follows the PBX; a line held out by configuration shows nothing but
      // out-of-service to applications.
      {"in, held out by configuration",
       provider::kInService,
       ExtParam(2),
       false,
       1,
       true,
       true,
       {}},
  };
  for (const ServiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    // Each case resets the line, because a previous case may have opened it or set lineControl.
    // Clearing eventProc and the line flag closes it.
    L(kExt102).lineControlFlag = c.lineControl;
    L(kExt102).eventProc = nullptr;
    Owner().lineFlags.Set(kExt102, 0);
    if (c.open) OpenLine(kExt102);
    SetInService(kExt102, c.wasInService);
    EXPECT_EQ(Dispatch(c.code, {{1, c.param}}), DispatchOutcome::Handled);
    EXPECT_EQ(InServiceFlag(kExt102), c.inServiceAfter);
    EXPECT_EQ(DevStates(kExt102), c.posted);
    // Events name one line, so the neighbour 101 must stay in service.
    EXPECT_TRUE(InServiceFlag(kExt101));
  }
}

TEST_F(StateEventsTest, DeviceListChangesEveryListedLine) {
  OpenAll();
  // DeviceList({1, 3}) names extensions 101 and 103, so 102 is untouched.
  EXPECT_EQ(Dispatch(provider::kOutOfService, {{1, DeviceList({1, 3})}}), DispatchOutcome::Handled);
  EXPECT_FALSE(InServiceFlag(kExt101));
  EXPECT_TRUE(InServiceFlag(kExt102));
  EXPECT_FALSE(InServiceFlag(kExt103));
  EXPECT_EQ(DevStates(kExt101), std::vector<DWORD>{LINEDEVSTATE_OUTOFSERVICE});
  EXPECT_EQ(DevStates(kExt103), std::vector<DWORD>{LINEDEVSTATE_OUTOFSERVICE});
  // The trunk is already in service, so kInService posts nothing. Only the following kOutOfService
  // appears on it.
  EXPECT_EQ(Dispatch(provider::kInService, {{1, TrunkParam(1)}}), DispatchOutcome::Handled);
  EXPECT_EQ(Dispatch(provider::kOutOfService, {{1, TrunkParam(1)}}), DispatchOutcome::Handled);
  EXPECT_EQ(DevStates(kTrunk1), std::vector<DWORD>{LINEDEVSTATE_OUTOFSERVICE});
}

TEST_F(StateEventsTest, ServiceEventNamingNoDeviceIsRefusedAndChangesNothing) {
  OpenAll();
  // These are an unknown extension, an extension parameter cut to its tag, an absent trunk, and an
  // empty device list. Each must be refused with no flag change and no event.
  const std::vector<std::vector<uint8_t>> params = {
      ExtParam(99), {provider::kParamExtension, 0}, TrunkParam(7), DeviceList({})};
  for (uint8_t code : {provider::kInService, provider::kOutOfService}) {
    for (const std::vector<uint8_t>& param : params) {
      EXPECT_EQ(Dispatch(code, {{1, param}}), DispatchOutcome::Refused);
    }
  }
  for (uint32_t i = 0; i < kCallModelLines; ++i) EXPECT_TRUE(InServiceFlag(i)) << i;
  EXPECT_TRUE(events_.empty());
}

// ---- Suspension and programming mode ----

TEST_F(StateEventsTest, SuspendAndResumeRestoreExactlyTheLinesThatWereInService) {
  OpenAll();
  SetInService(kExt102, false);    // out before the suspension
  // 103 is still in service but held out by configuration, so it is marked on suspension yet
  // neither posted to nor brought back.
  L(kExt103).lineControlFlag = 1;  // held out by configuration
  EXPECT_EQ(Dispatch(provider::kSuspended, {}), DispatchOutcome::Handled);
  EXPECT_TRUE(InServiceFlag(kSystem));
  // Suspension takes every line but the system line out of service. Index 0 is skipped because it
  // is the system line.
  for (uint32_t i = 1; i < kCallModelLines; ++i) EXPECT_FALSE(InServiceFlag(i)) << i;
  // The mark records lines that were in service when suspended: 101 and 103, but not 102, which
  // was already out.
  EXPECT_EQ(L(kExt101).suspendedMark, 1);
  EXPECT_EQ(L(kExt102).suspendedMark, 0);
  EXPECT_EQ(L(kExt103).suspendedMark, 1);
  EXPECT_EQ(DevStates(kExt101), std::vector<DWORD>{LINEDEVSTATE_OUTOFSERVICE});
  EXPECT_TRUE(DevStates(kExt102).empty());
  EXPECT_TRUE(DevStates(kExt103).empty());
  EXPECT_EQ(DevStates(kSystem), std::vector<DWORD>{LINEDEVSTATE_CONFIGCHANGE});

  // A second suspension keeps the marks of the first.
  events_.clear();
  EXPECT_EQ(Dispatch(provider::kSuspended, {}), DispatchOutcome::Handled);
  // The lines are out by now, yet the marks survive. Recomputing them would clear every mark and
  // lose what to restore.
  EXPECT_EQ(L(kExt101).suspendedMark, 1);
  EXPECT_EQ(L(kTrunk1).suspendedMark, 1);
  EXPECT_TRUE(DevStates(kExt101).empty());

  events_.clear();
  // Resume asks for reinitialisation and posts OUTOFSERVICE, REINIT and INSERVICE, in that order,
  // on the system line. It returns only marked lines with lineControl 0 to service.
  EXPECT_EQ(Dispatch(provider::kResumed, {}), DispatchOutcome::Handled);
  EXPECT_EQ(Owner().link.reinitPending.load(), 1u);
  EXPECT_EQ(DevStates(kSystem), (std::vector<DWORD>{LINEDEVSTATE_OUTOFSERVICE, LINEDEVSTATE_REINIT,
                                                    LINEDEVSTATE_INSERVICE}));
  EXPECT_TRUE(InServiceFlag(kSystem));
  EXPECT_TRUE(InServiceFlag(kExt101));
  EXPECT_FALSE(InServiceFlag(kExt102));
  EXPECT_FALSE(InServiceFlag(kExt103));
  EXPECT_TRUE(InServiceFlag(kTrunk1));
  EXPECT_EQ(DevStates(kExt101), std::vector<DWORD>{LINEDEVSTATE_INSERVICE});
  EXPECT_TRUE(DevStates(kExt102).empty());
  EXPECT_TRUE(DevStates(kExt103).empty());
  // Every mark is cleared after resume, so a later suspension starts from the lines' current
  // state.
  for (uint32_t i = 1; i < kCallModelLines; ++i) EXPECT_EQ(L(i).suspendedMark, 0) << i;
  // The event log must show the REINIT notice for the system index.
  EXPECT_NE(EventLogText().find("LINEDEVSTATE_REINIT-0002[CNA_SYSTEMINDEX]"), std::string::npos);
}

// With only 101 open, the other lines' flags still follow the suspension and resume, but every
// posted event goes to 101.
TEST_F(StateEventsTest, ClosedLinesChangeQuietly) {
  OpenLine(kExt101);
  EXPECT_EQ(Dispatch(provider::kSuspended, {}), DispatchOutcome::Handled);
  EXPECT_FALSE(InServiceFlag(kExt102));
  EXPECT_EQ(Dispatch(provider::kResumed, {}), DispatchOutcome::Handled);
  EXPECT_TRUE(InServiceFlag(kExt102));
  EXPECT_TRUE(InServiceFlag(kSystem));
  EXPECT_EQ(Owner().link.reinitPending.load(), 1u);
  EXPECT_EQ(DevStates(kExt101),
            (std::vector<DWORD>{LINEDEVSTATE_OUTOFSERVICE, LINEDEVSTATE_INSERVICE}));
  for (const PostedEvent& e : events_) EXPECT_EQ(e.line, L(kExt101).htLine);
}

TEST_F(StateEventsTest, TimeoutOfProgramModeReportsReinitialisationOnTheSystemLine) {
  OpenAll();
  // A program-mode timeout takes only the system line out. It sets reinitPending, and the system
  // line gets exactly OUTOFSERVICE then REINIT.
  EXPECT_EQ(Dispatch(provider::kTimeoutOfProgramMode, {}), DispatchOutcome::Handled);
  EXPECT_FALSE(InServiceFlag(kSystem));
  EXPECT_TRUE(InServiceFlag(kExt101));
  EXPECT_EQ(Owner().link.reinitPending.load(), 1u);
  EXPECT_EQ(DevStates(kSystem),
            (std::vector<DWORD>{LINEDEVSTATE_OUTOFSERVICE, LINEDEVSTATE_REINIT}));
  EXPECT_EQ(events_.size(), 2u);
  EXPECT_NE(EventLogText().find("LINEDEVSTATE_REINIT-0003[CNA_SYSTEMINDEX]"), std::string::npos);
}

TEST_F(StateEventsTest, ResumeAfterProgrammingModeStillAsksForReinitialisation) {
  OpenAll();
  EXPECT_EQ(Dispatch(provider::kTimeoutOfProgramMode, {}), DispatchOutcome::Handled);
  ASSERT_FALSE(InServiceFlag(kSystem));
  events_.clear();
  // The SYSTEM line is out of service already; its REINIT notice must still get through.
  EXPECT_EQ(Dispatch(provider::kResumed, {}), DispatchOutcome::Handled);
  const std::vector<DWORD> states = DevStates(kSystem);
  EXPECT_NE(std::find(states.begin(), states.end(), LINEDEVSTATE_REINIT), states.end());
}

TEST_F(StateEventsTest, TimeoutOfProgramModeWithSystemClosedOnlySetsReinitPending) {
  OpenLine(kExt101);
  // With the system line closed, nothing is posted and no REINIT log entry is written, but
  // reinitPending is still set.
  EXPECT_EQ(Dispatch(provider::kTimeoutOfProgramMode, {}), DispatchOutcome::Handled);
  EXPECT_EQ(Owner().link.reinitPending.load(), 1u);
  EXPECT_FALSE(InServiceFlag(kSystem));
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(EventLogText().find("LINEDEVSTATE_REINIT-0003"), std::string::npos);
}

// ---- System status ----

TEST_F(StateEventsTest, SystemStatus) {
  // The status word is preset to 7 as a marker. An unrecognised or empty parameter leaves it at 7
  // and posts nothing, though the event still counts as handled.
  struct Case {
    std::vector<uint8_t> param;
    bool open;
    uint32_t word;  // the status word afterwards (7: untouched)
    std::vector<std::vector<DWORD_PTR>> posted;
  };
  const std::vector<Case> cases = {
      {{3}, true, 5, {{provider::QR_MESSAGELOST, 0, 0}}},
      {{2, 9}, true, 2, {{provider::QR_NORMAL, 0, 0}}},
      {{3}, false, 5, {}},
      {{4}, true, 7, {}},
      {{0}, true, 7, {}},
      {{}, true, 7, {}},
  };
  for (const Case& c : cases) {
    // Empty parameters trace as -1.
    SCOPED_TRACE(c.param.empty() ? -1 : int{c.param[0]});
    events_.clear();
    L(kSystem).eventProc = nullptr;
    Owner().lineFlags.Set(kSystem, 0);
    if (c.open) OpenLine(kSystem);
    provider::SetBlockWord(L(kSystem).devStatus, provider::kDevStatusDevSpecificOffset + 4, 7);
    EXPECT_EQ(Dispatch(provider::kSysStatEvent, {{1, c.param}}), DispatchOutcome::Handled);
    EXPECT_EQ(SystemStatusWord(), c.word);
    EXPECT_EQ(DevSpecifics(kSystem), c.posted);
    EXPECT_EQ(events_.size(), c.posted.size());
  }
}

// ---- Agents ----

TEST_F(StateEventsTest, AgentListsStayOrderedByGroupNumber) {
  OpenAll();
  // Agent 1 logs on to 610, 600 and 620 in that order, and its list must come out sorted as 600,
  // 610, 620. Its entries carry device id 0.
  for (auto [agent, group] : std::vector<std::pair<uint16_t, uint16_t>>{
           {1, 610}, {1, 600}, {1, 620}, {2, 610}, {2, 605}}) {
    EXPECT_EQ(Login(agent, group), DispatchOutcome::Handled);
  }
  const std::vector<MemberEntry> agent101 = AgentGroups(kExt101);
  const std::vector<MemberEntry> expected101 = {
      {kQoStoredKind, 600, 0}, {kQoStoredKind, 610, 0}, {kQoStoredKind, 620, 0}};
  ASSERT_EQ(agent101.size(), expected101.size());
  for (size_t i = 0; i < expected101.size(); ++i) EXPECT_TRUE(Entry(agent101[i], expected101[i]));
  const std::vector<MemberEntry> members = QueueMembers();
  // The queue list is sorted by group number; within group 610, 101 comes before 102.
  const std::vector<MemberEntry> expected = {{kQoStoredKind, 600, DeviceId(kExt101)},
                                             {kQoStoredKind, 605, DeviceId(kExt102)},
                                             {kQoStoredKind, 610, DeviceId(kExt101)},
                                             {kQoStoredKind, 610, DeviceId(kExt102)},
                                             {kQoStoredKind, 620, DeviceId(kExt101)}};
  ASSERT_EQ(members.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(Entry(members[i], expected[i])) << i;
  EXPECT_EQ(AgentGroups(kExt102).size(), 2u);
  EXPECT_TRUE(AgentGroups(kExt103).empty());
}

TEST_F(StateEventsTest, LoggingOnTwiceKeepsOneEntryAndReportsBothTimes) {
  OpenAll();
  EXPECT_EQ(Login(1, 610), DispatchOutcome::Handled);
  // Kept to show that logging on again to the same group does not reallocate the list block.
  const uint32_t serial = provider::BlockWord(Area(kExt101), 4 * provider::kExtGroupList);
  EXPECT_EQ(Login(1, 610), DispatchOutcome::Handled);
  EXPECT_EQ(AgentGroups(kExt101).size(), 1u);
  EXPECT_EQ(QueueMembers().size(), 1u);
  // Unchanged lists keep their storage.
  EXPECT_EQ(provider::BlockWord(Area(kExt101), 4 * provider::kExtGroupList), serial);
  // Both log-ons are reported on the agent's line and on the QO queue line, even though the second
  // changed nothing.
  const std::vector<std::vector<DWORD_PTR>> login(2, {provider::QR_UCDLOGIN, kQoStoredKind, 610});
  EXPECT_EQ(DevSpecifics(kExt101), login);
  EXPECT_EQ(DevSpecifics(kQueueQo), login);
}

TEST_F(StateEventsTest, LoggingOffRemovesTheEntriesAndFreesEmptyLists) {
  OpenAll();
  Login(1, 600);
  Login(1, 610);
  Login(2, 610);
  events_.clear();
  EXPECT_EQ(Logout(1, 610), DispatchOutcome::Handled);
  const std::vector<MemberEntry> agent = AgentGroups(kExt101);
  ASSERT_EQ(agent.size(), 1u);
  EXPECT_EQ(agent[0].groupNumber, 600u);
  std::vector<MemberEntry> members = QueueMembers();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_TRUE(Entry(members[0], {kQoStoredKind, 600, DeviceId(kExt101)}));
  EXPECT_TRUE(Entry(members[1], {kQoStoredKind, 610, DeviceId(kExt102)}));
  const std::vector<std::vector<DWORD_PTR>> logout = {{provider::QR_UCDLOGOUT, kQoStoredKind, 610}};
  EXPECT_EQ(DevSpecifics(kExt101), logout);
  EXPECT_EQ(DevSpecifics(kQueueQo), logout);

  // The block referenced before 101's last entry goes, which must be freed once its list becomes
  // empty.
  const uint32_t oldBlock = provider::BlockWord(Area(kExt101), 4 * provider::kExtGroupList);
  EXPECT_EQ(Logout(1, 600), DispatchOutcome::Handled);
  EXPECT_TRUE(AgentGroups(kExt101).empty());  // count, size and reference all 0
  EXPECT_EQ(provider::FindBlock(oldBlock), nullptr);
  EXPECT_EQ(Logout(2, 610), DispatchOutcome::Handled);
  EXPECT_TRUE(QueueMembers().empty());

  // Logging off a group the agent is not in changes nothing and is still reported.
  events_.clear();
  // Agent 3 is in no group, yet its log-off of 610 is still posted on 103.
  EXPECT_EQ(Logout(3, 610), DispatchOutcome::Handled);
  EXPECT_EQ(DevSpecifics(kExt103),
            (std::vector<std::vector<DWORD_PTR>>{{provider::QR_UCDLOGOUT, kQoStoredKind, 610}}));
}

TEST_F(StateEventsTest, AgentEventsNamingNoListEndQuietly) {
  OpenAll();
  Login(1, 610);
  events_.clear();
  const std::vector<std::vector<uint8_t>> agents = {ExtParam(99), TrunkParam(1)};
  // Each of these group parameters must lead nowhere. The cut one is five bytes long, so the
  // number's low byte at offset 5 is missing.
  const std::vector<std::vector<uint8_t>> groups = {
      GroupParam(1, 610),                   // QH: a queue line the model does not have
      GroupParam(9, 610),                   // no such group kind
      {provider::kParamQueue, 0, 0, 2, 2},  // cut before the number's second byte
      ExtParam(2)};
  for (uint8_t code : {provider::kAgentLoggedOn, provider::kAgentLoggedOff}) {
    for (const std::vector<uint8_t>& agent : agents) {
      EXPECT_EQ(Dispatch(code, {{1, agent}, {2, GroupParam(kQoKindByte, 610)}}),
                DispatchOutcome::Handled);
    }
    for (const std::vector<uint8_t>& group : groups) {
      EXPECT_EQ(Dispatch(code, {{1, ExtParam(1)}, {2, group}}), DispatchOutcome::Handled);
    }
    // Without a group parameter the event is still handled, and nothing changes.
    EXPECT_EQ(Dispatch(code, {{1, ExtParam(1)}}), DispatchOutcome::Handled);
  }
  // None of these events posted anything or altered 101's single entry or the queue list.
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(AgentGroups(kExt101).size(), 1u);
  EXPECT_EQ(QueueMembers().size(), 1u);
  EXPECT_TRUE(AgentGroups(kExt102).empty());
}

TEST_F(StateEventsTest, DamagedListReferenceIsRebuiltNotFollowed) {
  OpenAll();
  // A count with a reference to no live block.
  provider::SetBlockWord(Area(kExt101), 4 * provider::kExtGroupCount, 40);
  provider::SetBlockWord(Area(kExt101), 4 * provider::kExtGroupSize, 480);
  provider::SetBlockWord(Area(kExt101), 4 * provider::kExtGroupList, 0x7FFFFFF0);
  // The log-on starts a fresh one-entry list instead of copying 40 entries through the dead
  // reference.
  EXPECT_EQ(Login(1, 610), DispatchOutcome::Handled);
  const std::vector<MemberEntry> agent = AgentGroups(kExt101);
  ASSERT_EQ(agent.size(), 1u);
  EXPECT_TRUE(Entry(agent[0], {kQoStoredKind, 610, 0}));
}

}  // namespace
}  // namespace qrvn::testing

// InService, OutOfService, Suspended, Resumed, TimeoutOfProgramMode, SysStatEvent,
// AgentLoggedOn and AgentLoggedOff.
#include "provider/session/state_events.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "provider/calls/call_table.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/group_download.h"
#include "provider/core/line_events.h"
#include "provider/core/memory_pool.h"
#include "provider/core/provider_log.h"
#include "provider/queries/initial_blocks.h"
#include "provider/session/pbx_session.h"
#include "tapi/tspi.h"

namespace qrvn::provider {
namespace {

constexpr uint32_t kSystemLine = 0;
// System status words of the SYSTEM line (and the PBX's status bytes that set them).
constexpr uint8_t kStatusByteNormal = 2;
constexpr uint8_t kStatusByteMessagesLost = 3;
constexpr uint32_t kSystemStatusNormal = 2;
constexpr uint32_t kSystemStatusMessagesLost = 5;
// A group parameter: the group kind at value byte 3, the group number (big-endian) at 4 and 5.
constexpr size_t kGroupParamSize = 6;
// No list of a status area is longer than this; a count above it is a damaged area.
constexpr uint32_t kListEntriesLimit = 0x10000;

bool HasInService(const LineDevice& line) {
  return (line.devStatus->dwDevStatusFlags & LINEDEVSTATUSFLAGS_INSERVICE) != 0;
}

void SetInService(LineDevice& line, bool on) {
  if (on) {
    line.devStatus->dwDevStatusFlags |= LINEDEVSTATUSFLAGS_INSERVICE;
  } else {
    line.devStatus->dwDevStatusFlags &= ~static_cast<DWORD>(LINEDEVSTATUSFLAGS_INSERVICE);
  }
}

// A line of the model with its status block, or null.
LineDevice* ModelLine(CVN2448Driver& owner, uint32_t index) {
  LineDevice* line = LineAt(owner, index);
  return line != nullptr && line->devStatus != nullptr ? line : nullptr;
}

uint32_t ModelLineCount(const CVN2448Driver& owner) {
  return owner.parts.session != nullptr ? owner.parts.session->LineCount() : 0;
}

// Reports a device state to the line when it is open.
void PostDevState(CVN2448Driver& owner, LineDevice& line, DWORD state) {
  if (LineOpen(owner, line)) PostLineEvent(&line, nullptr, LINE_LINEDEVSTATE, state, 0, 0);
}

// Reports a device-specific message to the line when it is open.
void PostDevSpecific(CVN2448Driver& owner, LineDevice& line, DWORD code, DWORD_PTR param2,
                     DWORD_PTR param3) {
  if (LineOpen(owner, line)) PostLineEvent(&line, nullptr, LINE_DEVSPECIFIC, code, param2, param3);
}

// The SYSTEM line going out of service for a reinitialisation. The bit is cleared after the
// reports: a line out of service lets only LINEDEVSTATE_OUTOFSERVICE through, and the
// application must still hear of the reinitialisation.
void ReportSystemReinit(CVN2448Driver& owner, const char* traceLine) {
  LineDevice* system = ModelLine(owner, kSystemLine);
  if (system == nullptr) return;
  if (LineOpen(owner, *system)) {
    PostDevState(owner, *system, LINEDEVSTATE_OUTOFSERVICE);
    WriteEventLog(owner, traceLine);
    PostDevState(owner, *system, LINEDEVSTATE_REINIT);
  }
  SetInService(*system, false);
}

// ---- Agent and member lists ----

// Where a list of 12-byte entries is referenced in an address's status area (word indexes).
struct ListWords {
  uint32_t count;
  uint32_t size;
  uint32_t serial;  // the pool serial number of the list's block
};
// The groups an agent is logged on to, on the agent's extension.
constexpr ListWords kAgentGroups{kExtGroupCount, kExtGroupSize, kExtGroupList};
// The agents logged on to the groups of a queue line, on the queue line.
constexpr ListWords kQueueMembers{kMemberListCountWord, kMemberListSizeWord, kMemberListBlockWord};

uint8_t* StatusArea(LINEADDRESSSTATUS* status) {
  return reinterpret_cast<uint8_t*>(status) + kAddressStatusAreaOffset;
}

// The entries of a list; a damaged reference reads as an empty list, which is then rebuilt.
std::vector<MemberEntry> ReadList(LINEADDRESSSTATUS* status, ListWords words) {
  const uint8_t* area = StatusArea(status);
  const uint32_t count = BlockWord(area, 4 * words.count);
  const uint32_t serial = BlockWord(area, 4 * words.serial);
  if (count == 0 || serial == 0 || count >= kListEntriesLimit) return {};
  const void* block = FindBlock(serial);
  const auto bytes = static_cast<uint32_t>(count * sizeof(MemberEntry));
  if (block == nullptr || IsBadBlock(block, bytes) != 0) return {};
  std::vector<MemberEntry> list(count);
  std::memcpy(list.data(), block, bytes);
  return list;
}

// A list's new storage, made before anything of the model changes so that running out of
// memory leaves the model as it was; freed unless it was put in place.
class NewList {
 public:
  explicit NewList(const std::vector<MemberEntry>& entries)
      : count_(static_cast<uint32_t>(entries.size())) {
    if (count_ == 0) return;
    block_ = AllocMemory(kPoolZeroInit, Bytes());
    if (block_ != nullptr) std::memcpy(block_, entries.data(), Bytes());
  }
  ~NewList() {
    if (block_ != nullptr) FreeMemory(block_);
  }
  NewList(const NewList&) = delete;
  NewList& operator=(const NewList&) = delete;

  // False when the list has entries but no memory was had for them.
  bool Ready() const { return count_ == 0 || block_ != nullptr; }

  // Puts the list in place of the old one, whose block is freed; an empty list leaves count,
  // size and reference 0.
  void Replace(LINEADDRESSSTATUS* status, ListWords words) {
    uint8_t* area = StatusArea(status);
    const uint32_t old = BlockWord(area, 4 * words.serial);
    // Readers take the count first and check the block against the size: a zero count while
    // the reference changes keeps them from pairing the old size with the new block.
    SetBlockWord(area, 4 * words.count, 0);
    SetBlockWord(area, 4 * words.serial, block_ != nullptr ? BlockSerial(block_) : 0);
    SetBlockWord(area, 4 * words.size, Bytes());
    SetBlockWord(area, 4 * words.count, count_);
    block_ = nullptr;
    if (old != 0) {
      if (void* previous = FindBlock(old); previous != nullptr) FreeMemory(previous);
    }
  }

 private:
  uint32_t Bytes() const { return count_ * static_cast<uint32_t>(sizeof(MemberEntry)); }

  uint32_t count_;
  void* block_ = nullptr;
};

// Puts an entry in its place: before the first entry of no lower kind and a higher number.
void InsertEntry(std::vector<MemberEntry>& list, const MemberEntry& entry) {
  size_t at = 0;
  while (at < list.size() &&
         !(list[at].groupKind >= entry.groupKind && list[at].groupNumber > entry.groupNumber)) {
    ++at;
  }
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), entry);
}

// The PBX's group kinds 1..4 are kept as 2, 1, 4, 3 (the order of the queue lines); other
// values as they come.
uint32_t StoredGroupKind(uint8_t kind) {
  switch (kind) {
    case 1:
      return 2;
    case 2:
      return 1;
    case 3:
      return 4;
    case 4:
      return 3;
    default:
      return kind;
  }
}

// The agent, the group and the lines an agent event is about.
struct AgentEvent {
  LineDevice* agent = nullptr;
  LineDevice* group = nullptr;
  LINEADDRESSSTATUS* agentStatus = nullptr;
  LINEADDRESSSTATUS* groupStatus = nullptr;  // null when the group keeps no member list
  uint32_t kind = 0;                         // stored group kind
  uint32_t number = 0;
  uint32_t agentDeviceId = 0;  // the TAPI device ID of the agent's line
};

// Decodes an agent event; false when a parameter is cut short or names no device of the model
// that keeps such lists.
bool DecodeAgentEvent(CVN2448Driver& owner, const EventView& event, AgentEvent& out) {
  const std::span<const uint8_t> groupParam = event.Value(1);
  if (groupParam.size() < kGroupParamSize) return false;
  const std::vector<uint32_t> agents = KeysOf(owner, event.Value(0));
  const std::vector<uint32_t> groups = KeysOf(owner, groupParam);
  if (agents.empty() || groups.empty()) return false;
  CallPlace agent;
  CallPlace group;
  if (!PlaceOf(owner, agents[0], agent) || !PlaceOf(owner, groups[0], group)) return false;
  // Only an extension's status area has the group list words. A group whose queue line the
  // model lacks decodes to the empty table entry, which is no queue line.
  if (agent.line->lineKind != kLineExtension || agent.address->addressStatus == nullptr ||
      group.line->lineKind != kLineQueue || group.address->addressStatus == nullptr) {
    return false;
  }
  const uint8_t kind = groupParam[3];
  out.agent = agent.line;
  out.group = group.line;
  out.agentStatus = agent.address->addressStatus;
  // Kinds 1..4 name the four queue lines, the ones with member lists (0 names TR).
  if (kind >= 1 && kind <= 4) {
    out.groupStatus = group.address->addressStatus;
  }
  out.kind = StoredGroupKind(kind);
  out.number = (uint32_t{groupParam[4]} << 8) | groupParam[5];
  out.agentDeviceId = owner.lineDeviceIdBase + agent.lineIndex;
  return true;
}

// Reports a log-on or log-off to the agent's line and to the group's line.
void PostAgentChange(CVN2448Driver& owner, const AgentEvent& change, DWORD code) {
  PostDevSpecific(owner, *change.agent, code, change.kind, change.number);
  if (change.group != change.agent) {
    PostDevSpecific(owner, *change.group, code, change.kind, change.number);
  }
}

}  // namespace

bool InService(CVN2448Driver& owner, const EventView& event) {
  const std::vector<uint32_t> keys = KeysOf(owner, event.Value(0));
  if (keys.empty()) return false;
  for (uint32_t key : keys) {
    LineDevice* line = ModelLine(owner, key >> 16);
    if (line == nullptr || HasInService(*line)) continue;
    SetInService(*line, true);
    PostDevState(owner, *line, LINEDEVSTATE_INSERVICE);
  }
  return true;
}

bool OutOfService(CVN2448Driver& owner, const EventView& event) {
  const std::vector<uint32_t> keys = KeysOf(owner, event.Value(0));
  if (keys.empty()) return false;
  for (uint32_t key : keys) {
    LineDevice* line = ModelLine(owner, key >> 16);
    if (line == nullptr || !HasInService(*line)) continue;
    SetInService(*line, false);
    // A line held out by configuration is already shown out of service.
    if (line->lineControlFlag == 0) PostDevState(owner, *line, LINEDEVSTATE_OUTOFSERVICE);
  }
  return true;
}

bool Suspended(CVN2448Driver& owner, const EventView& /*event*/) {
  const uint32_t count = ModelLineCount(owner);
  for (uint32_t index = kSystemLine + 1; index < count; ++index) {
    LineDevice* line = ModelLine(owner, index);
    if (line == nullptr) continue;
    if (HasInService(*line)) {
      line->suspendedMark = 1;
      SetInService(*line, false);
      if (line->lineControlFlag == 0) PostDevState(owner, *line, LINEDEVSTATE_OUTOFSERVICE);
    } else if (line->suspendedMark != 1) {
      line->suspendedMark = 0;  // a mark of an earlier suspension stays
    }
  }
  if (LineDevice* system = ModelLine(owner, kSystemLine); system != nullptr) {
    PostDevState(owner, *system, LINEDEVSTATE_CONFIGCHANGE);
  }
  return true;
}

bool Resumed(CVN2448Driver& owner, const EventView& /*event*/) {
  ReportSystemReinit(owner, "LINEDEVSTATE_REINIT-0002[CNA_SYSTEMINDEX]");
  owner.link.reinitPending = 1;
  if (LineDevice* system = ModelLine(owner, kSystemLine); system != nullptr) {
    SetInService(*system, true);
    PostDevState(owner, *system, LINEDEVSTATE_INSERVICE);
  }
  const uint32_t count = ModelLineCount(owner);
  for (uint32_t index = kSystemLine + 1; index < count; ++index) {
    LineDevice* line = ModelLine(owner, index);
    if (line == nullptr) continue;
    if (line->suspendedMark == 1 && line->lineControlFlag == 0) {
      SetInService(*line, true);
      PostDevState(owner, *line, LINEDEVSTATE_INSERVICE);
    }
    line->suspendedMark = 0;
  }
  return true;
}

bool TimeoutOfProgramMode(CVN2448Driver& owner, const EventView& /*event*/) {
  ReportSystemReinit(owner, "LINEDEVSTATE_REINIT-0003[CNA_SYSTEMINDEX]");
  owner.link.reinitPending = 1;
  return true;
}

bool SysStatEvent(CVN2448Driver& owner, const EventView& event) {
  const std::span<const uint8_t> value = event.Value(0);
  if (value.empty()) return true;
  uint32_t status = 0;
  DWORD code = 0;
  if (value[0] == kStatusByteMessagesLost) {
    status = kSystemStatusMessagesLost;
    code = QR_MESSAGELOST;
  } else if (value[0] == kStatusByteNormal) {
    status = kSystemStatusNormal;
    code = QR_NORMAL;
  } else {
    return true;
  }
  // The session's copy is the one that stops PBX requests while messages are lost.
  if (CtiPbxSession* session = SessionOf(owner); session != nullptr) {
    session->SetPbxSystemStatus(status);
  }
  LineDevice* system = ModelLine(owner, kSystemLine);
  if (system == nullptr) return true;
  SetBlockWord(system->devStatus, kDevStatusDevSpecificOffset + 4, status);
  PostDevSpecific(owner, *system, code, 0, 0);
  return true;
}

bool AgentLoggedOn(CVN2448Driver& owner, const EventView& event) {
  AgentEvent change;
  if (!DecodeAgentEvent(owner, event, change)) return true;
  std::vector<MemberEntry> groups = ReadList(change.agentStatus, kAgentGroups);
  bool groupsChanged = true;
  for (const MemberEntry& entry : groups) {
    if (entry.groupKind == change.kind && entry.groupNumber == change.number) {
      groupsChanged = false;
      break;
    }
  }
  if (groupsChanged) InsertEntry(groups, {change.kind, change.number, 0});
  std::vector<MemberEntry> members;
  bool membersChanged = change.groupStatus != nullptr;
  if (membersChanged) {
    members = ReadList(change.groupStatus, kQueueMembers);
    const MemberEntry added{change.kind, change.number, change.agentDeviceId};
    for (const MemberEntry& entry : members) {
      if (entry.groupKind == added.groupKind && entry.groupNumber == added.groupNumber &&
          entry.deviceId == added.deviceId) {
        membersChanged = false;
        break;
      }
    }
    if (membersChanged) InsertEntry(members, added);
  }
  NewList newGroups(groupsChanged ? groups : std::vector<MemberEntry>{});
  NewList newMembers(membersChanged ? members : std::vector<MemberEntry>{});
  if (!newGroups.Ready() || !newMembers.Ready()) return false;
  if (groupsChanged) newGroups.Replace(change.agentStatus, kAgentGroups);
  if (membersChanged) newMembers.Replace(change.groupStatus, kQueueMembers);
  PostAgentChange(owner, change, QR_UCDLOGIN);
  return true;
}

bool AgentLoggedOff(CVN2448Driver& owner, const EventView& event) {
  AgentEvent change;
  if (!DecodeAgentEvent(owner, event, change)) return true;
  std::vector<MemberEntry> groups = ReadList(change.agentStatus, kAgentGroups);
  const bool groupsChanged =
      std::erase_if(groups, [&change](const MemberEntry& entry) {
        return entry.groupKind == change.kind && entry.groupNumber == change.number;
      }) != 0;
  std::vector<MemberEntry> members;
  bool membersChanged = false;
  if (change.groupStatus != nullptr) {
    members = ReadList(change.groupStatus, kQueueMembers);
    membersChanged =
        std::erase_if(members, [&change](const MemberEntry& entry) {
          return entry.groupNumber == change.number && entry.deviceId == change.agentDeviceId;
        }) != 0;
  }
  NewList newGroups(groupsChanged ? groups : std::vector<MemberEntry>{});
  NewList newMembers(membersChanged ? members : std::vector<MemberEntry>{});
  if (!newGroups.Ready() || !newMembers.Ready()) return false;
  if (groupsChanged) newGroups.Replace(change.agentStatus, kAgentGroups);
  if (membersChanged) newMembers.Replace(change.groupStatus, kQueueMembers);
  PostAgentChange(owner, change, QR_UCDLOGOUT);
  return true;
}

void InstallStateEventHandlers() {
  SetEventHandler(kInService, &InService);
  SetEventHandler(kOutOfService, &OutOfService);
  SetEventHandler(kSuspended, &Suspended);
  SetEventHandler(kResumed, &Resumed);
  SetEventHandler(kTimeoutOfProgramMode, &TimeoutOfProgramMode);
  SetEventHandler(kSysStatEvent, &SysStatEvent);
  SetEventHandler(kAgentLoggedOn, &AgentLoggedOn);
  SetEventHandler(kAgentLoggedOff, &AgentLoggedOff);
}

}  // namespace qrvn::provider

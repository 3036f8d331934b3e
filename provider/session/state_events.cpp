// InService, OutOfService, Suspended, Resumed, TimeoutOfProgramMode, SysStatEvent,
// ChangeDeviceInfo, AgentLoggedOn and AgentLoggedOff.
#include "provider/session/state_events.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "provider/calls/call_table.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/group_download.h"
#include "provider/core/line_events.h"
#include "provider/core/memory_pool.h"
#include "provider/core/model_lock.h"
#include "provider/core/provider_log.h"
#include "provider/queries/initial_blocks.h"
#include "provider/session/accounting_events.h"
#include "provider/session/device_model.h"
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

bool HasInService(const LineDevice& line) {
  return (line.devStatus->dwDevStatusFlags & LINEDEVSTATUSFLAGS_INSERVICE) != 0;
}

void SetInService(LineDevice& line, bool on) {
  ModelLock changing;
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

// The groups an agent is logged on to, on the agent's extension.
constexpr EntryListWords kAgentGroups{kExtGroupCount, kExtGroupSize, kExtGroupList};

uint8_t* StatusArea(LINEADDRESSSTATUS* status) {
  return reinterpret_cast<uint8_t*>(status) + kAddressStatusAreaOffset;
}

// Puts an entry in its place: before the first entry of no lower kind and a higher number.
void InsertEntry(std::vector<MemberEntry>& list, const MemberEntry& entry) {
  size_t at = 0;
  while (at < list.size() &&
         !(list[at].groupKind >= entry.groupKind && list[at].groupNumber > entry.groupNumber)) {
    ++at;
  }
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), entry);
}

}  // namespace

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

namespace {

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

// ---- Changed device data ----

// Change kinds of ChangeDeviceInfo.
constexpr uint8_t kChangeExtension = 1;
constexpr uint8_t kChangeTrunk = 2;
constexpr uint8_t kChangeGroupMembers = 7;
constexpr uint8_t kInServiceTag = 3;
// The trunk text's room in the trunk status area, its terminator included.
constexpr uint32_t kTrunkTextRoom = kAddressStatusAreaSize - kTrunkTextByte;

// What a re-read record changed, to be reported once the model holds it.
struct DeviceChanges {
  DWORD devState = 0;  // LINEDEVSTATE_INSERVICE or _OUTOFSERVICE, or 0
  bool capsChanged = false;
  bool numberChanged = false;
  bool nameChanged = false;
  bool cosChanged = false;
  uint32_t classOfService = 0;
};

std::string_view StoredText(const uint8_t* area, uint32_t sizeWord, uint32_t textByte) {
  const uint32_t size = BlockWord(area, 4 * sizeWord);
  if (size == 0) return {};
  return {reinterpret_cast<const char*>(area + textByte), size - 1};
}

// Stores a text terminated at textByte (cut to room - 1 characters) with its size plus 1 in
// sizeWord (0 for an empty text); true when it differs from the stored one. The caller holds
// the model lock.
bool StoreText(uint8_t* area, uint32_t sizeWord, uint32_t textByte, uint32_t room,
               std::string_view text) {
  text = text.substr(0, room - 1);
  // The stored size is checked against the room: a damaged word must not read past the area.
  const uint32_t storedSize = BlockWord(area, 4 * sizeWord);
  if (storedSize <= room && StoredText(area, sizeWord, textByte) == text) return false;
  std::memset(area + textByte, 0, room);
  std::memcpy(area + textByte, text.data(), text.size());
  SetBlockWord(area, 4 * sizeWord, text.empty() ? 0 : static_cast<uint32_t>(text.size() + 1));
  return true;
}

// Takes an extension record into the line's address.
void ApplyExtensionRecord(AddressRecord& address, const ExtensionFields& record,
                          DeviceChanges& changes) {
  ModelLock changing;
  const std::string_view number = std::string_view(record.number).substr(0, 4);
  if (std::string_view(address.dialNumber, strnlen(address.dialNumber, 4)) != number) {
    std::memset(address.dialNumber, 0, sizeof address.dialNumber);
    std::memcpy(address.dialNumber, number.data(), number.size());
    SetModelAddressText(*address.addressCaps, number);
    changes.capsChanged = changes.numberChanged = true;
  }
  uint8_t* area = StatusArea(address.addressStatus);
  changes.nameChanged =
      StoreText(area, kExtNameSize, kExtNameByte, kExtNameMaxChars + 1, record.name);
  if (BlockWord(address.addressCaps, kAddressCapsDevSpecificOffset + 4) != record.type) {
    SetBlockWord(address.addressCaps, kAddressCapsDevSpecificOffset + 4, record.type);
    changes.capsChanged = true;
  }
  if (BlockWord(area, 4 * kExtClassOfService) != record.classOfService) {
    SetBlockWord(area, 4 * kExtClassOfService, record.classOfService);
    changes.cosChanged = true;
    changes.classOfService = record.classOfService;
  }
}

// Takes a trunk record into the line's address.
void ApplyTrunkRecord(AddressRecord& address, const TrunkFields& record, DeviceChanges& changes) {
  ModelLock changing;
  uint8_t* area = StatusArea(address.addressStatus);
  changes.nameChanged = StoreText(area, 0, kTrunkTextByte, kTrunkTextRoom, record.text);
  if (BlockWord(address.addressCaps, kAddressCapsDevSpecificOffset + 4) != record.type) {
    SetBlockWord(address.addressCaps, kAddressCapsDevSpecificOffset + 4, record.type);
    changes.capsChanged = true;
  }
}

// Reports what changed, in the order applications expect: service state, capabilities, then
// the device-specific messages.
void PostDeviceChanges(CVN2448Driver& owner, LineDevice& line, const DeviceChanges& changes) {
  if (changes.devState != 0) PostDevState(owner, line, changes.devState);
  if (changes.capsChanged) {
    if (LineOpen(owner, line)) {
      PostLineEvent(&line, nullptr, LINE_ADDRESSSTATE, 0, LINEADDRESSSTATE_CAPSCHANGE, 0);
    }
    if (changes.numberChanged) PostDevState(owner, line, LINEDEVSTATE_CAPSCHANGE);
  }
  if (changes.nameChanged) PostDevSpecific(owner, line, QR_SETNAME, 0, 0);
  if (changes.cosChanged) PostDevSpecific(owner, line, QR_SETCOS, changes.classOfService, 0);
}

// True for a line whose address status has the extension layout.
bool ExtensionLayout(const LineDevice& line) {
  const LineClass c = ClassOf(line);
  return c == LineClass::Extension || c == LineClass::VoicePort;
}

// The number the PBX keys the device's record by: the trunk's number, or the extension's
// device ID (the line's own device number is the model's, not the PBX's).
uint16_t RecordNumber(const LineDevice& line, uint8_t kind) {
  if (kind == kChangeTrunk) return static_cast<uint16_t>(ReadTrunk(line).number);
  return ExtensionDeviceId(line);
}

// Reads every extension record again and takes each one the directory knows into its line.
bool RefreshAllExtensions(CVN2448Driver& owner) {
  const PbxDeviceDirectory* directory = DirectoryOf(owner);
  if (directory == nullptr) return false;
  return ReadAllDeviceRecords(owner, kChangeExtension, [&](const uint8_t* r, uint32_t) {
    const uint32_t key = directory->FindExtensionById(static_cast<uint16_t>((r[0] << 8) | r[1]));
    CallPlace place;
    if (key == 0 || !PlaceOf(owner, key, place) || !ExtensionLayout(*place.line) ||
        place.address->addressStatus == nullptr || place.address->addressCaps == nullptr) {
      return;
    }
    DeviceChanges changes;
    ApplyExtensionRecord(*place.address, ReadExtension(r), changes);
    PostDeviceChanges(owner, *place.line, changes);
  });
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
  {
    ModelLock changing;
    SetBlockWord(system->devStatus, kDevStatusDevSpecificOffset + 4, status);
  }
  PostDevSpecific(owner, *system, code, 0, 0);
  return true;
}

bool ChangeDeviceInfo(CVN2448Driver& owner, const EventView& event) {
  const std::span<const uint8_t> kindValue = event.Value(0);
  if (kindValue.empty()) return true;
  const uint8_t kind = kindValue[0];
  if (kind == 0 || (kind > kChangeTrunk && kind != kChangeGroupMembers)) return true;
  const std::span<const uint8_t> device = event.Value(1);
  LineDevice* system = ModelLine(owner, kSystemLine);
  // While the PBX reports lost messages its data are not asked for.
  const bool readable =
      system == nullptr ||
      BlockWord(system->devStatus, kDevStatusDevSpecificOffset + 4) != kSystemStatusMessagesLost;
  if (kind == kChangeExtension && device.size() >= 2 && device[0] == 0xFF && device[1] == 0xFF) {
    return RefreshAllExtensions(owner);
  }
  const std::vector<uint32_t> keys = KeysOf(owner, device);
  CallPlace place;
  if (keys.empty() || !PlaceOf(owner, keys[0], place) || place.line->devStatus == nullptr ||
      place.address->addressStatus == nullptr || place.address->addressCaps == nullptr) {
    return true;
  }
  LineDevice& line = *place.line;
  if (kind == kChangeGroupMembers) {
    if (device.size() < kGroupParamSize || device[3] < 1 || device[3] > 4) return true;
    const uint32_t number = (uint32_t{device[4]} << 8) | device[5];
    bool known = false;
    for (uint32_t g = 0; g < line.groupCount && line.groups != nullptr; ++g) {
      known = known || line.groups[g].number == number;
    }
    PostDevSpecific(owner, line, known ? QR_GROUPMEMBERCHG : QR_GROUPKINDCHG,
                    StoredGroupKind(device[3]), number);
    return true;
  }
  DeviceChanges changes;
  const std::span<const uint8_t> flag =
      event.params.size() > 2 && event.params[2].tag == kInServiceTag ? event.Value(2)
                                                                      : std::span<const uint8_t>{};
  if (!flag.empty()) {
    if (flag[0] == 1 && !HasInService(line)) {
      SetInService(line, true);
      changes.devState = LINEDEVSTATE_INSERVICE;
    } else if (flag[0] != 1 && HasInService(line)) {
      SetInService(line, false);
      if (line.lineControlFlag == 0) changes.devState = LINEDEVSTATE_OUTOFSERVICE;
    }
  }
  // A record of another class than the line's would be written into the wrong layout.
  const bool matches =
      kind == kChangeTrunk ? ClassOf(line) == LineClass::Trunk : ExtensionLayout(line);
  if (readable && matches) {
    const uint16_t number = RecordNumber(line, kind);
    bool found = false;
    const bool read = ReadDeviceRecord(owner, kind, number, [&](const uint8_t* r, uint32_t) {
      if (found || ((r[0] << 8) | r[1]) != number) return;
      found = true;
      if (kind == kChangeTrunk) {
        ApplyTrunkRecord(*place.address, ReadTrunkRecord(r), changes);
      } else {
        ApplyExtensionRecord(*place.address, ReadExtension(r), changes);
      }
    });
    // The service change made before stays in the model but is not reported.
    if (!read) return false;
  }
  PostDeviceChanges(owner, line, changes);
  return true;
}

bool AgentLoggedOn(CVN2448Driver& owner, const EventView& event) {
  AgentEvent change;
  if (!DecodeAgentEvent(owner, event, change)) return true;
  std::vector<MemberEntry> groups = ReadEntryList(change.agentStatus, kAgentGroups);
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
    members = ReadEntryList(change.groupStatus, kQueueMemberWords);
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
  NewEntryList newGroups(groupsChanged ? groups : std::vector<MemberEntry>{});
  NewEntryList newMembers(membersChanged ? members : std::vector<MemberEntry>{});
  if (!newGroups.Ready() || !newMembers.Ready()) return false;
  if (groupsChanged) newGroups.PutIn(change.agentStatus, kAgentGroups);
  if (membersChanged) newMembers.PutIn(change.groupStatus, kQueueMemberWords);
  PostAgentChange(owner, change, QR_UCDLOGIN);
  return true;
}

bool AgentLoggedOff(CVN2448Driver& owner, const EventView& event) {
  AgentEvent change;
  if (!DecodeAgentEvent(owner, event, change)) return true;
  std::vector<MemberEntry> groups = ReadEntryList(change.agentStatus, kAgentGroups);
  const bool groupsChanged =
      std::erase_if(groups, [&change](const MemberEntry& entry) {
        return entry.groupKind == change.kind && entry.groupNumber == change.number;
      }) != 0;
  std::vector<MemberEntry> members;
  bool membersChanged = false;
  if (change.groupStatus != nullptr) {
    members = ReadEntryList(change.groupStatus, kQueueMemberWords);
    membersChanged =
        std::erase_if(members, [&change](const MemberEntry& entry) {
          return entry.groupNumber == change.number && entry.deviceId == change.agentDeviceId;
        }) != 0;
  }
  NewEntryList newGroups(groupsChanged ? groups : std::vector<MemberEntry>{});
  NewEntryList newMembers(membersChanged ? members : std::vector<MemberEntry>{});
  if (!newGroups.Ready() || !newMembers.Ready()) return false;
  if (groupsChanged) newGroups.PutIn(change.agentStatus, kAgentGroups);
  if (membersChanged) newMembers.PutIn(change.groupStatus, kQueueMemberWords);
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
  SetEventHandler(kChangeDeviceInfo, &ChangeDeviceInfo);
  SetEventHandler(kAgentLoggedOn, &AgentLoggedOn);
  SetEventHandler(kAgentLoggedOff, &AgentLoggedOff);
  InstallAccountingHandlers();
}

}  // namespace qrvn::provider

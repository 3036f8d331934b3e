// The call table of an instance: the call lists of all addresses, reached through the line
// and address tables of the device model, and the operations every event handler and request
// uses on them: create, append, remove, clear and release a call, link the two sides of a
// call, find a call's partner, name the parties of a call, ask the PBX what a device does,
// and defer an event whose call is not there yet.
//
// Nothing here follows a pointer the pool has not vouched for: a record is used only after
// IsBadBlock, and its blocks and its link only after IsLinked against their owner.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "platform/fault_guard.h"
#include "provider/calls/call_record.h"
#include "provider/calls/call_restore.h"
#include "provider/core/event_dispatch.h"
#include "provider/core/instance_parts.h"
#include "tapi/tspi.h"

namespace qrvn::provider {

class CVN2448Driver;

// The per-instance part of the call table: the progress number the call events write into
// their RELATEDCALLID and PAGING trace lines, and the start-up restore of the PBX's calls.
class CallTableState final : public CallTable {
 public:
  explicit CallTableState(CVN2448Driver& owner) : owner_(owner) {}
  bool StartUpWorkDue() override;
  void StartUpStep() override;

  uint16_t progress = 0;
  CallRestore restore;

 private:
  CVN2448Driver& owner_;
};

// Makes the call table part of an instance (its factory).
std::unique_ptr<CallTable> MakeCallTable(CVN2448Driver& owner);
// Installs the call table, its release operations and the call event handlers.
void InstallCallParts();
// The call table part of an instance, or null.
CallTableState* CallStateOf(CVN2448Driver& owner);

// ---- Lines, addresses and lists ----

// One address of the model with its line and call list.
struct CallPlace {
  uint32_t key = 0;
  uint32_t lineIndex = 0;
  LineDevice* line = nullptr;
  AddressRecord* address = nullptr;
  CallList* list = nullptr;
};
// The line of an index, or null.
LineDevice* LineAt(CVN2448Driver& owner, uint32_t lineIndex);
// The place a LineAddressKey names; false when the model has no such address.
bool PlaceOf(CVN2448Driver& owner, uint32_t key, CallPlace& place);
// The call list of an address, or null.
CallList* ListOf(AddressRecord* address);
// True when the line's events are posted (its LineOpenFlags entry is 1).
bool LineOpen(CVN2448Driver& owner, const LineDevice& line);
// True when the line is open, not under line control and in service.
bool LineReportable(CVN2448Driver& owner, const LineDevice& line);
// The DeviceKind 0..13 of a line (9 for a line that does not exist).
uint32_t DeviceKind(CVN2448Driver& owner, uint32_t lineIndex);
// The dwOrigin of an offered call whose caller is on this line: external from a trunk,
// internal otherwise.
uint32_t OriginFromLine(CVN2448Driver& owner, uint32_t callingLineIndex);
// True when state is one of states.
inline bool StateIn(uint32_t state, std::initializer_list<uint32_t> states) {
  for (uint32_t s : states) {
    if (s == state) return true;
  }
  return false;
}

// ---- Checks ----

// True when call is a live call record whose LINECALLSTATUS is live and linked to it.
bool ValidCall(const CallRecord* call);
// The call's LINECALLINFO when it is live and linked to the call, else null.
LINECALLINFO* InfoOf(const CallRecord* call);
// True when both of the call's blocks (LINECALLINFO and LINECALLSTATUS) pass their checks.
bool CallBlocksValid(const CallRecord* call);
// The call state, or 0 for a record that fails its checks.
uint32_t StateOf(const CallRecord* call);
// The call's LineAddressKey (0 without a valid LINECALLINFO).
uint32_t KeyOf(const CallRecord* call);
// The call's CallLink when it is live, linked to the call's LINECALLINFO and not released.
CallLink* LinkOf(const CallRecord* call);
// Makes link the call's link (dwRelatedCallID and the pool link); false when either is bad.
bool SetLink(CallRecord* call, CallLink* link);
// Forgets the call's link (dwRelatedCallID 0); a conference record in its place is freed.
void ClearLink(CallRecord* call);
// The conference record in the call's link place when it is live and linked to the call's
// LINECALLINFO, else null. LinkOf never returns one.
ConferenceRecord* ConferenceOf(const CallRecord* call);
// Hangs a new, zeroed conference record of the call in its link place (what was there goes);
// null when memory is short or the call is bad.
ConferenceRecord* AttachConference(CallRecord* call);
// True when call is a live record of list.
bool InList(const CallRecord* call, const CallList* list);
// The records of a list from its head, as they are now; the walk ends at a record the pool
// does not vouch for or that names another list.
std::vector<CallRecord*> CallsOf(const CallList* list);
// True when the event being dispatched may concern the call (always outside a dispatch): a
// call a request made belongs to the events that came after its command's reply.
bool SeenByEvent(const CVN2448Driver& owner, const CallRecord* call);
// The records of the address a key names (empty when there is none) that the event being
// dispatched may concern (SeenByEvent); outside a dispatch, all of them.
std::vector<CallRecord*> CallsAt(CVN2448Driver& owner, uint32_t key);
// The records of a key's address as they were when the walk began, as CallsAt gives them;
// Still tells whether one is still in its list when the walker gets to it (a handler may have
// freed it meanwhile).
struct CallWalk {
  CallPlace place;
  std::vector<CallRecord*> calls;
  bool Still(const CallRecord* call) const { return InList(call, place.list); }
};
// The walk of a key's address (empty when the key names no address).
CallWalk WalkOf(CVN2448Driver& owner, uint32_t key);
// The LINE_CALLSTATE, LINE_CALLINFO, ... of a call, when its line is open.
void PostCall(CVN2448Driver& owner, CallRecord* call, DWORD msg, DWORD_PTR param1, DWORD_PTR param2,
              DWORD_PTR param3);
// LINE_NEWCALL for a call the provider found itself, when its line is open.
void AnnounceCall(CVN2448Driver& owner, CallRecord* call);
// Sets the call state, refreshes the call status and posts LINE_CALLSTATE (state, mode,
// LINEMEDIAMODE_INTERACTIVEVOICE) when the line is open.
void ReportState(CVN2448Driver& owner, CallRecord* call, uint32_t state, uint32_t mode = 0);
// Waits, at most 10000 times 1 ms, until a request on the call has had its LINE_REPLY.
void WaitForCommand(const CallRecord* call);
// Asks a running digit gathering to stop and waits up to steps times 10 ms for it.
void StopGathering(CallRecord* call, uint32_t steps);

// ---- Call counts ----

// Moves the call from the device model's counts it is counted in to those of to (line and
// the line's first address); a count never falls below 0.
void CountCallAs(CVN2448Driver& owner, CallRecord* call, CallCount to);
// The counts a call in this state belongs to (held, pending conference, or active).
CallCount CountOfState(uint32_t state);

// ---- Create, append, remove, clear, release ----

// The GlobalSemaphore for the release of call records: request admission validates call
// handles under it, so no record is freed while a handle check reads it. Taken in steps of
// 50 ms for at most 10 s (then the release goes on without it); a fault in an event handler
// gives it back.
class CallTableLock {
 public:
  CallTableLock();
  ~CallTableLock() { Release(); }
  CallTableLock(const CallTableLock&) = delete;
  CallTableLock& operator=(const CallTableLock&) = delete;
  // Gives the semaphore back early (before telling the telephony service anything).
  void Release();

 private:
  bool taken_ = false;
  platform::FaultRelease release_;
};
// Frees a record, its LINECALLSTATUS and LINECALLINFO when they are its own, and nothing else
// (not its link); the caller has taken it out of its list.
void FreeCallRecord(CallRecord* call);

// A new LINECALLINFO block with its initial values, or null when memory is short.
LINECALLINFO* CreateCallInfo(CVN2448Driver& owner, uint32_t lineIndex, uint32_t addressIndex,
                             uint32_t key, uint32_t devSpecificWord);
// A new LINECALLSTATUS block in the given state, or null when memory is short.
LINECALLSTATUS* CreateCallStatus(uint32_t initialState);
// A new call record owning both blocks and counted in the device model, not yet in a list;
// null when memory is short or a block is bad (the blocks stay the caller's then).
CallRecord* CreateCallRecord(CVN2448Driver& owner, uint32_t lineIndex, LINECALLINFO* info,
                             LINECALLSTATUS* status, bool conferencePending);
// Appends a record at the tail of the address's list.
void AppendCall(AddressRecord& address, CallRecord* call);
// Takes a record out of the address's list when it is there; false when it is not.
bool RemoveCall(AddressRecord& address, CallRecord* call);
// Creates a call in state at the address a key names, appends it and refreshes its status;
// null (and nothing left behind) when memory is short or the key names no address.
CallRecord* NewCall(CVN2448Driver& owner, uint32_t key, uint32_t state, uint32_t devSpecific = 0,
                    bool conferencePending = false);
// Gives a call a new (mostly final) state: lowers its counts, reports the state when the line
// is reportable, and releases the call at once when it is not. 1 done, 0 for a bad record.
int CallCleared(CVN2448Driver& owner, CallRecord* call, uint32_t state, uint32_t mode = 0);
// Releases a call record with its blocks and takes it out of its list; with unlinkPartner,
// the call's link goes too and the partner is told with LINECALLINFOSTATE_RELATEDCALLID.
void FreeCallInfoData(CVN2448Driver& owner, CallRecord* call, bool unlinkPartner = true);
// Makes a held or connected call a conference member (LINECALLSTATE_CONFERENCED).
void MakeConferenced(CVN2448Driver& owner, CallRecord* call);
// Releases a call that went idle on a line that is not reportable; true when released.
bool ReleaseIfUnreportable(CVN2448Driver& owner, CallRecord* call);

// ---- Links ----

// Joins call a (the calling side) and call b (or, with a device list, the devices of the
// list) with a new CallLink and fills their party identification; null when memory is short.
CallLink* CreateCallLink(CVN2448Driver& owner, CallRecord* a, CallRecord* b,
                         std::span<const uint8_t> deviceList, uint32_t subKind);
// The other call of a two-party link, or null.
CallRecord* FindPartnerCall(const CallRecord* call);
// The key of the other slot of a link whose slot holding call carries the key own; false when
// the call is in no slot of the link with that key.
bool OtherSlotKey(const CallLink* link, const CallRecord* call, uint32_t own, uint32_t& other);
// True when the link joins key d to one of keys (in either direction).
bool LinkMatches(const CallLink* link, uint32_t d, std::span<const uint32_t> keys);
// The ConnectionList of a link when it is live, linked to the link and whole for its form.
const uint8_t* ConnectionListOf(const CallLink* link);
// Frees the link's ConnectionList (when it is valid) and clears dwListForm.
void ReleaseConnectionList(CallLink* link);
// Fills a link with 0xFF and frees it.
void ReleaseLink(CallLink* link);
// The calls named by a counted list (form 2): live records of the lists their keys name.
std::vector<CallRecord*> CountedCalls(CVN2448Driver& owner, const CallLink* link);

// ---- Device parameters ----

// The keys a device parameter names (a device list of kind 14 through its bit map); empty
// when it names no known device.
std::vector<uint32_t> KeysOf(CVN2448Driver& owner, std::span<const uint8_t> param);
// The keys of the devices marked in a device list (ConnectionList form), in index order.
std::vector<uint32_t> ListKeys(CVN2448Driver& owner, std::span<const uint8_t> list);
// A one-device list (ConnectionList form) for a device index (counted from 1).
std::vector<uint8_t> OneDeviceList(uint32_t deviceIndex);
// The PartyIdentity of a device parameter.
void MakePartyIdentity(CVN2448Driver& owner, std::span<const uint8_t> param,
                       uint8_t identity[kPartyIdentitySize]);

// ---- The PBX's view of a device ----

inline constexpr uint32_t kSnapshotReplySize = 512;
// The reply of a device snapshot.
struct Snapshot {
  uint8_t reply[kSnapshotReplySize] = {};
  int32_t length = 0;
  uint8_t Mode() const { return reply[7]; }
};
// Asks the PBX what the device of param does: 1 when a usable reply is in snapshot.
int DeviceSnapshot(CVN2448Driver& owner, std::span<const uint8_t> param, Snapshot& snapshot);
// The device parameter the snapshot names as the other device of its call (tag 2), or empty;
// a view into the snapshot.
std::span<const uint8_t> SnapshotParty(CVN2448Driver& owner, const Snapshot& snapshot);
// The first key of the device the snapshot names as the other device of its call (tag 2),
// or false.
bool SnapshotPartner(CVN2448Driver& owner, const Snapshot& snapshot, uint32_t& key);

// ---- Deferral ----

// Puts an event back for a later retry, or drops it with the QueDataDelete mark after 15000 ms
// (and at once for a message the provider built itself, which has no place in the queue).
void DeferEvent(CVN2448Driver& owner, const EventView& event);
// True for an event view the provider built itself.
bool IsSynthetic(const EventView& event);
// Parses a message the provider built into view (params holds the decoded parameters); the
// record that a deferral puts back is record (empty: the event is synthetic).
void MakeView(CVN2448Driver& owner, std::span<const uint8_t> message,
              std::vector<ParsedParam>& params, std::span<uint8_t> record, EventView& view);

// ---- Find-or-defer lookups of the feature events ----

// The found call of a lookup, with its link.
struct FoundCall {
  CallRecord* call = nullptr;
  CallLink* link = nullptr;
};
// (a) the last ringback call with a valid link on the listed addresses; defers (or for
// sub-kind 21 drops) the event when there is none.
FoundCall FindRingbackOrDefer(CVN2448Driver& owner, std::span<const uint32_t> keys,
                              const EventView& event, uint32_t subKind);
// (b) the last ringback, offering or connected call with a valid link; defers otherwise.
FoundCall FindActiveOrDefer(CVN2448Driver& owner, std::span<const uint32_t> keys,
                            const EventView& event);
// (c) per address the first connected call (with a partner unless the sub-kind takes it as it
// is), or a ringback call for some sub-kinds; defers when nothing is found.
FoundCall FindConnectedOrDefer(CVN2448Driver& owner, std::span<const uint32_t> keys,
                               const EventView& event, uint32_t subKind);
// (d) moves the first dial-tone call of each listed address to LINECALLSTATE_CONNECTED.
void ConnectDialTone(CVN2448Driver& owner, std::span<const uint32_t> keys);

}  // namespace qrvn::provider

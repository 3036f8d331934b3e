// The call table: records, lists, links, call counts, release, device snapshots and deferral.
#include "provider/calls/call_table.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/fault_guard.h"
#include "provider/calls/call_events.h"
#include "provider/calls/call_handle.h"
#include "provider/calls/call_identity.h"
#include "provider/calls/call_status.h"
#include "provider/control/call_release.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/device_directory.h"
#include "provider/core/line_events.h"
#include "provider/core/memory_pool.h"
#include "provider/core/model_lock.h"
#include "provider/core/notice_analyzer.h"
#include "provider/core/process.h"
#include "provider/queries/initial_blocks.h"
#include "provider/session/device_model.h"

namespace qrvn::provider {

// The call list is read in place from the address record's callList block. The info and status
// blocks are allocated at fixed sizes, so each fixed part must fit before the data placed after
// it.
static_assert(sizeof(CallList) <= kCallListSize, "the call list lives in the address block");
static_assert(sizeof(LINECALLINFO) <= kCallerIdOffset, "variable parts follow the fixed part");
static_assert(sizeof(LINECALLSTATUS) <= kCallStatusSize);

namespace {

// A walk never takes more records than this from one list: a damaged list ends, never loops.
constexpr size_t kMaxCallsPerAddress = 4096;
// FreeCallInfoData's wait for the GlobalSemaphore: steps of 50 ms, for at most 10 s.
constexpr uint32_t kGlobalStepMs = 50;
constexpr uint32_t kGlobalSteps = 200;
// A pointer field of a record whose block was freed (filled with 0xFF).
const void* const kFreedPointer = reinterpret_cast<const void*>(~uintptr_t{0});

// A record is live only when the pool's block check passes for its whole size. Every accessor
// below starts from this check, so a freed or foreign pointer gives null or false instead of being
// read.
bool LiveRecord(const CallRecord* call) {
  return call != nullptr && IsBadBlock(call, sizeof(CallRecord)) == 0;
}

// The line a call belongs to, from its LINECALLINFO key or else from the line it was made on
// when that is still one of the instance's lines.
LineDevice* LineOfCallIn(CVN2448Driver& owner, const CallRecord* call) {
  if (!LiveRecord(call)) return nullptr;
  if (const LINECALLINFO* info = InfoOf(call); info != nullptr) {
    return LineAt(owner, info->dwLineDeviceID >> 16);
  }
  LineDevice* first = LineAt(owner, 0);
  if (first == nullptr || call->pLine == nullptr) return nullptr;
  const auto at = reinterpret_cast<uintptr_t>(call->pLine);
  const auto base = reinterpret_cast<uintptr_t>(first);
  if (at < base || (at - base) % sizeof(LineDevice) != 0) return nullptr;
  return LineAt(owner, static_cast<uint32_t>((at - base) / sizeof(LineDevice)));
}

// The list the call's key names, when the call is in it.
CallList* OwnListOf(CVN2448Driver& owner, const CallRecord* call) {
  // The address index is the key's low 16 bits, or 0 without info, and at most 4 addresses are
  // kept per line. Returning null when pCallList differs makes the caller's Unlink skip a record
  // that is not in this list.
  if (!LiveRecord(call)) return nullptr;
  LineDevice* line = LineOfCallIn(owner, call);
  if (line == nullptr || line->addressTable == nullptr) return nullptr;
  const LINECALLINFO* info = InfoOf(call);
  const uint32_t addressIndex = info != nullptr ? (info->dwLineDeviceID & 0xFFFF) : 0;
  if (addressIndex >= 4) return nullptr;
  CallList* list = ListOf(line->addressTable[addressIndex]);
  return list != nullptr && call->pCallList == list ? list : nullptr;
}

// Takes a record out of a list it is found in; false when it is not there.
bool Unlink(CallList* list, CallRecord* call) {
  if (list == nullptr) return false;
  // Membership is checked by walking the list rather than trusting the record's own pCallList. A
  // record that claims a list it cannot be reached in is never spliced.
  const std::vector<CallRecord*> calls = CallsOf(list);
  if (std::find(calls.begin(), calls.end(), call) == calls.end()) return false;
  // A neighbour is only followed when it is itself a live record of the same list; otherwise this
  // side is treated as the list's end. A damaged chain is therefore cut here rather than written
  // through.
  CallRecord* prev = InList(call->pPrev, list) ? call->pPrev : nullptr;
  CallRecord* next = InList(call->pNext, list) ? call->pNext : nullptr;
  if (prev == nullptr) {
    list->pHead = next;
    list->dwHeadSequence = next != nullptr ? next->dwSequence : 0;
  } else {
    prev->pNext = next;
  }
  if (next == nullptr) {
    list->pTail = prev;
    list->dwTailSequence = prev != nullptr ? prev->dwSequence : 0;
  } else {
    next->pPrev = prev;
  }
  // The count never drops below zero. An emptied list resets both sequence marks and the count, so
  // the next AppendCall starts from a clean head.
  if (list->dwCount > 0) --list->dwCount;
  if (list->pHead == nullptr) {
    list->dwHeadSequence = 0;
    list->dwTailSequence = 0;
    list->dwCount = 0;
  }
  call->pPrev = nullptr;
  call->pNext = nullptr;
  return true;
}

// The count field of a line's or an address's status block (both name them alike).
template <typename Status>
DWORD* CountField(Status* status, CallCount count) {
  // Only the three counted kinds have a field. CallCount::None gives null, which Lower and Raise
  // ignore, so a move to or from None changes only one count.
  switch (count) {
    case CallCount::Active:
      return &status->dwNumActiveCalls;
    case CallCount::OnHold:
      return &status->dwNumOnHoldCalls;
    case CallCount::OnHoldPendConf:
      return &status->dwNumOnHoldPendCalls;
    case CallCount::None:
      break;
  }
  return nullptr;
}

// Lowering a count that is already 0 leaves it at 0 rather than wrapping.
void Lower(DWORD* count) {
  if (count != nullptr && *count > 0) --*count;
}
void Raise(DWORD* count) {
  if (count != nullptr) ++*count;
}

// The first word of a block that the pool says has at least 4 bytes.
uint32_t FirstWord(const uint8_t* block) {
  // memcpy reads the word without any alignment demand, in host byte order.
  uint32_t word = 0;
  std::memcpy(&word, block, sizeof word);
  return word;
}

// One call lets go of a link; the link goes with its last carrier, so that no link outlives
// every call that could reach it.
void LetGo(CallLink* link) {
  // Example: a link shared by two calls has dwCarriers 2. The first LetGo leaves 1; the second
  // reaches 0 and releases the link with its connection list.
  if (link->dwCarriers > 0) --link->dwCarriers;
  if (link->dwCarriers == 0) ReleaseLink(link);
}

// Every key is scanned in order, and every seen call at each key, with each match overwriting the
// last. The result is therefore the last match found. Calls without a usable CallLink never match.
template <typename Pick>
FoundCall LastMatching(CVN2448Driver& owner, std::span<const uint32_t> keys, Pick pick) {
  FoundCall found;
  for (uint32_t key : keys) {
    for (CallRecord* call : CallsAt(owner, key)) {
      CallLink* link = LinkOf(call);
      if (link != nullptr && pick(StateOf(call))) found = {call, link};
    }
  }
  return found;
}

}  // namespace

// ---- The instance part ----

std::unique_ptr<CallTable> MakeCallTable(CVN2448Driver& owner) {
  // InstallCallParts sets this as the factory. CallStateOf later gets the type back by
  // dynamic_cast, which gives null for any other part type.
  return std::make_unique<CallTableState>(owner);
}

// Both start-up hooks pass the instance's own CallRestore state to the restore functions, so the
// scan's progress lives in the call table.
bool CallTableState::StartUpWorkDue() {
  return RestoreDue(owner_, restore);
}

void CallTableState::StartUpStep() {
  RestoreNext(owner_, restore);
}

// Sets the call-table factory first, then installs the release and event-handler parts.
void InstallCallParts() {
  PartFactories().makeCallTable = MakeCallTable;
  InstallCallRelease();
  InstallCallEventHandlers();
}

CallTableState* CallStateOf(CVN2448Driver& owner) {
  return dynamic_cast<CallTableState*>(owner.parts.calls.get());
}

// ---- Lines, addresses and lists ----

LineDevice* LineAt(CVN2448Driver& owner, uint32_t lineIndex) {
  // A missing session part, or an index at or past LineCount, gives null. Callers can therefore
  // pass any key's high half unchecked.
  if (owner.parts.session == nullptr || lineIndex >= owner.parts.session->LineCount()) {
    return nullptr;
  }
  return owner.parts.session->Line(lineIndex);
}

bool PlaceOf(CVN2448Driver& owner, uint32_t key, CallPlace& place) {
  LineDevice* line = LineAt(owner, key >> 16);
  const uint32_t addressIndex = key & 0xFFFF;
  if (line == nullptr || line->addressTable == nullptr || line->devCaps == nullptr ||
      addressIndex >= std::min<uint32_t>(line->devCaps->dwNumAddresses, 4)) {
    return false;
  }
  AddressRecord* address = line->addressTable[addressIndex];
  CallList* list = ListOf(address);
  if (list == nullptr) return false;
  place = {key, key >> 16, line, address, list};
  return true;
}

CallList* ListOf(AddressRecord* address) {
  return address != nullptr && address->callList != nullptr
             ? reinterpret_cast<CallList*>(address->callList)
             : nullptr;
}

bool LineOpen(CVN2448Driver& owner, const LineDevice& line) {
  // Open means only that the instance's lineFlags mark this line index; service state is not
  // checked here.
  return owner.lineFlags.IsOpen(line.lineIndex);
}

bool LineReportable(CVN2448Driver& owner, const LineDevice& line) {
  // When this is false, CallCleared and ReleaseIfUnreportable free the call outright instead of
  // reporting it.
  return LineOpen(owner, line) && line.lineControlFlag == 0 && line.devStatus != nullptr &&
         (line.devStatus->dwDevStatusFlags & LINEDEVSTATUSFLAGS_INSERVICE) != 0;
}

uint32_t DeviceKind(CVN2448Driver& owner, uint32_t lineIndex) {
  const LineDevice* line = LineAt(owner, lineIndex);
  // Without a line the kind is 9, which the status functions map to no features and mode 0.
  return line != nullptr ? DeviceKindOf(line->deviceNumber) : 9;
}

uint32_t OriginFromLine(CVN2448Driver& owner, uint32_t callingLineIndex) {
  const uint32_t kind = DeviceKind(owner, callingLineIndex);
  // Only kinds 0 and 1 give an external origin. Every other kind, including 9 for a missing line,
  // counts as internal.
  return kind == 0 || kind == 1 ? LINECALLORIGIN_EXTERNAL : LINECALLORIGIN_INTERNAL;
}

// ---- Checks ----

bool ValidCall(const CallRecord* call) {
  // The status block must be sound for kCallStatusSize and registered to this record at
  // kCallStatusSlot. A status block now held by another record is therefore rejected.
  return LiveRecord(call) && call->pCallStatus != nullptr &&
         IsBadBlock(call->pCallStatus, kCallStatusSize) == 0 &&
         IsLinked(call, call->pCallStatus, kCallStatusSlot);
}

bool CallBlocksValid(const CallRecord* call) {
  // ValidCall alone does not look at the LINECALLINFO; this adds that check.
  return InfoOf(call) != nullptr && ValidCall(call);
}

LINECALLINFO* InfoOf(const CallRecord* call) {
  // These are the same three checks as for the status block, at kCallInfoSize and kCallInfoSlot.
  // The key, link and identity helpers all rely on this.
  if (!LiveRecord(call) || call->pCallInfo == nullptr ||
      IsBadBlock(call->pCallInfo, kCallInfoSize) != 0 ||
      !IsLinked(call, call->pCallInfo, kCallInfoSlot)) {
    return nullptr;
  }
  return call->pCallInfo;
}

uint32_t StateOf(const CallRecord* call) {
  // An invalid call reads as state 0, which none of the LINECALLSTATE_ comparisons in the lookups
  // accept.
  return ValidCall(call) ? call->pCallStatus->dwCallState : 0;
}

uint32_t KeyOf(const CallRecord* call) {
  // The key is the info's dwLineDeviceID, line high and address low; without info it is 0.
  const LINECALLINFO* info = InfoOf(call);
  return info != nullptr ? info->dwLineDeviceID : 0;
}

CallLink* LinkOf(const CallRecord* call) {
  const LINECALLINFO* info = InfoOf(call);
  if (info == nullptr) return nullptr;
  CallLink* link = call->pLink;
  // The link must be sound, registered to the info block at kInfoLinkSlot, and be neither released
  // nor a conference record. Conference records sit in the same pLink but are reached only through
  // ConferenceOf.
  if (link == nullptr || IsBadBlock(link, sizeof(CallLink)) != 0 ||
      !IsLinked(info, link, kInfoLinkSlot) || link->dwLinkType == kLinkReleased ||
      link->dwLinkType == kLinkConference) {
    return nullptr;
  }
  return link;
}

ConferenceRecord* ConferenceOf(const CallRecord* call) {
  const LINECALLINFO* info = InfoOf(call);
  if (info == nullptr || call->pLink == nullptr) return nullptr;
  // pLink holds either a CallLink or a ConferenceRecord, told apart by dwLinkType. The same
  // pointer is reinterpreted here and checked.
  auto* record = reinterpret_cast<ConferenceRecord*>(call->pLink);
  if (IsBadBlock(record, sizeof(ConferenceRecord)) != 0 || !IsLinked(info, record, kInfoLinkSlot) ||
      record->dwLinkType != kLinkConference) {
    return nullptr;
  }
  return record;
}

ConferenceRecord* AttachConference(CallRecord* call) {
  LINECALLINFO* info = InfoOf(call);
  if (info == nullptr) return nullptr;
  // The record is allocated before the old link is cleared, so a failed allocation leaves the
  // call's link as it was. A LinkBlocks failure after ClearLink leaves the call with no link.
  auto* record = PoolNew<ConferenceRecord>();
  if (record == nullptr) return nullptr;
  ClearLink(call);
  if (!LinkBlocks(info, record, kInfoLinkSlot)) {
    PoolDelete(record);
    return nullptr;
  }
  record->dwLinkType = kLinkConference;
  record->pConfCall = call;
  call->pLink = reinterpret_cast<CallLink*>(record);
  // dwRelatedCallID carries the pool serial of whatever pLink holds, here the conference record.
  info->dwRelatedCallID = BlockSerial(record);
  return record;
}

bool SetLink(CallRecord* call, CallLink* link) {
  LINECALLINFO* info = InfoOf(call);
  if (info == nullptr || link == nullptr || IsBadBlock(link, sizeof(CallLink)) != 0 ||
      link->dwLinkType == kLinkReleased) {
    return false;
  }
  // The old link and any conference record are read before pLink is overwritten, since both are
  // found through it. Setting the same link again returns true without adding a carrier.
  CallLink* old = LinkOf(call);
  if (old == link) return true;
  ConferenceRecord* conference = ConferenceOf(call);
  if (!LinkBlocks(info, link, kInfoLinkSlot)) return false;
  call->pLink = link;
  info->dwRelatedCallID = BlockSerial(link);
  // The new link gains its carrier before the old one loses its own. LetGo frees the old link if
  // this call was its last carrier.
  ++link->dwCarriers;
  if (old != nullptr) LetGo(old);
  if (conference != nullptr) PoolDelete(conference);
  return true;
}

void ClearLink(CallRecord* call) {
  // Example: a call sharing a link with one partner drops dwCarriers from 2 to 1. The link
  // survives for the partner, and this call's dwRelatedCallID becomes 0.
  if (!LiveRecord(call)) return;
  CallLink* old = LinkOf(call);
  ConferenceRecord* conference = ConferenceOf(call);
  call->pLink = nullptr;
  if (LINECALLINFO* info = InfoOf(call); info != nullptr) info->dwRelatedCallID = 0;
  if (old != nullptr) LetGo(old);
  // The conference call is the only holder of its record.
  if (conference != nullptr) PoolDelete(conference);
}

// Membership is judged by the record's own back pointer. CallsOf uses this to stop at a record
// that belongs elsewhere.
bool InList(const CallRecord* call, const CallList* list) {
  return list != nullptr && LiveRecord(call) && call->pCallList == list;
}

std::vector<CallRecord*> CallsOf(const CallList* list) {
  std::vector<CallRecord*> calls;
  if (list == nullptr) return calls;
  // The walk stops at the first record not in this list, at one already taken (a loop), or at
  // kMaxCallsPerAddress. A damaged list therefore gives the calls found before the damage.
  for (CallRecord* call = list->pHead; call != nullptr && calls.size() < kMaxCallsPerAddress;
       call = call->pNext) {
    if (!InList(call, list) || std::find(calls.begin(), calls.end(), call) != calls.end()) break;
    calls.push_back(call);
  }
  return calls;
}

bool SeenByEvent(const CVN2448Driver& owner, const CallRecord* call) {
  // A Dispatching() value of 0 means no event is being dispatched, so every call is seen.
  // Otherwise a call is seen only when its firstEventArrival is at or before the event's arrival;
  // a call with firstEventArrival 10 is hidden from an event with arrival 9.
  const uint64_t arrival = owner.eventOrder.Dispatching();
  return arrival == 0 || arrival >= call->firstEventArrival;
}

namespace {

// The calls of a list that the event being dispatched may concern.
std::vector<CallRecord*> CallsSeen(const CVN2448Driver& owner, const CallList* list) {
  // Filtering happens after the walk, so hidden calls still count toward the walk's length limit
  // and loop check.
  std::vector<CallRecord*> calls = CallsOf(list);
  std::erase_if(calls, [&owner](const CallRecord* call) { return !SeenByEvent(owner, call); });
  return calls;
}

}  // namespace

// When the key names no place, walk.place stays default and walk.calls stays empty.
CallWalk WalkOf(CVN2448Driver& owner, uint32_t key) {
  CallWalk walk;
  if (PlaceOf(owner, key, walk.place)) walk.calls = CallsSeen(owner, walk.place.list);
  return walk;
}

std::vector<CallRecord*> CallsAt(CVN2448Driver& owner, uint32_t key) {
  CallPlace place;
  return PlaceOf(owner, key, place) ? CallsSeen(owner, place.list) : std::vector<CallRecord*>{};
}

void PostCall(CVN2448Driver& owner, CallRecord* call, DWORD msg, DWORD_PTR param1, DWORD_PTR param2,
              DWORD_PTR param3) {
  // A message for a call whose line is unknown or closed is dropped here silently. Every poster
  // below can call this whatever the line's state.
  LineDevice* line = LineOfCallIn(owner, call);
  if (line == nullptr || !LineOpen(owner, *line)) return;
  PostLineEvent(line, call, msg, param1, param2, param3);
}

void AnnounceCall(CVN2448Driver& owner, CallRecord* call) {
  // LINE_NEWCALL carries the provider's handle for the call and the address of htCall, where the
  // telephony side stores its own handle.
  PostCall(owner, call, LINE_NEWCALL, reinterpret_cast<DWORD_PTR>(CallHandleOf(call)),
           reinterpret_cast<DWORD_PTR>(&call->htCall), 0);
}

void ReportState(CVN2448Driver& owner, CallRecord* call, uint32_t state, uint32_t mode) {
  // The state is stored and the status refreshed before posting, so a query made on receipt sees
  // the new values. The posted mode is the mode argument, not the refreshed dwCallStateMode.
  if (!ValidCall(call)) return;
  call->pCallStatus->dwCallState = state;
  RefreshCallStatus(owner, call);
  PostCall(owner, call, LINE_CALLSTATE, state, mode, LINEMEDIAMODE_INTERACTIVEVOICE);
}

void WaitForCommand(const CallRecord* call) {
  // Polls every 1 ms while bCommandPending is 1, for at most 10000 polls (about 10 s). It stops
  // early if the record stops being live.
  for (int i = 0; i < 10000 && LiveRecord(call) && call->bCommandPending.load() == 1; ++i) {
    platform::SleepMs(1);
  }
}

void StopGathering(CallRecord* call, uint32_t steps) {
  if (!LiveRecord(call)) return;
  // One exchange: a time-out or digits ending the gathering in between keep their end state.
  uint32_t active = kGatherActive;
  // Only a gathering still at kGatherActive is asked to stop; any other state returns at once.
  // Example: steps 50 waits at most 50 × 10 ms = 500 ms for kGatherStopped, then returns either
  // way.
  if (!call->dwGatherState.compare_exchange_strong(active, kGatherStopAsked)) return;
  for (uint32_t i = 0; i < steps && call->dwGatherState.load() != kGatherStopped; ++i) {
    platform::SleepMs(10);
  }
}

// ---- Call counts ----

CallCount CountOfState(uint32_t state) {
  // Every state other than the two hold states counts as active, dialing and offering included.
  if (state == LINECALLSTATE_ONHOLD) return CallCount::OnHold;
  if (state == LINECALLSTATE_ONHOLDPENDCONF) return CallCount::OnHoldPendConf;
  return CallCount::Active;
}

void CountCallAs(CVN2448Driver& owner, CallRecord* call, CallCount to) {
  // An unchanged classification returns early, so asking twice for the same target never counts a
  // call twice.
  if (!LiveRecord(call) || call->countedAs == to) return;
  LineDevice* line = LineOfCallIn(owner, call);
  if (line != nullptr) {
    // Only address 0's status counts calls, whatever the call's own address index. Moving Active
    // to OnHold lowers dwNumActiveCalls and raises dwNumOnHoldCalls, on the line and on address 0
    // alike.
    LINEADDRESSSTATUS* address = line->addressTable != nullptr && line->addressTable[0] != nullptr
                                     ? line->addressTable[0]->addressStatus
                                     : nullptr;
    // The line's and the address's counts change together for a query.
    ModelLock counting;
    if (line->devStatus != nullptr) {
      Lower(CountField(line->devStatus, call->countedAs));
      Raise(CountField(line->devStatus, to));
    }
    if (address != nullptr) {
      Lower(CountField(address, call->countedAs));
      Raise(CountField(address, to));
    }
  }
  // countedAs is updated even when no line is found, so it always records the last requested
  // class.
  call->countedAs = to;
}

// ---- Create, append, remove, clear, release ----

CallTableLock::CallTableLock() {
  // Without an attached process no semaphore is taken and Release does nothing. The wait is split
  // into kGlobalSteps tries of kGlobalStepMs each. If all of them time out, taken_ stays false and
  // the lock goes on without the semaphore.
  if (!ProcessAttached()) return;
  for (uint32_t step = 0; step < kGlobalSteps; ++step) {
    if (Process().globalSemaphore.Wait(kGlobalStepMs)) {
      taken_ = true;
      // Release disarms this callback before giving the semaphore back itself, so the semaphore is
      // released once.
      release_.Arm([](void*) { Process().globalSemaphore.Release(); }, nullptr);
      return;
    }
  }
}

void CallTableLock::Release() {
  // A second Release, or one on a lock that was never taken, returns at once.
  if (!taken_) return;
  taken_ = false;
  release_.Disarm();
  Process().globalSemaphore.Release();
}

void FreeCallRecord(CallRecord* call) {
  // The link goes first, while InfoOf can still confirm it. Each block is then freed only when it
  // is sound and registered to this record, so a block now owned by another record stays. All
  // pointers are nulled before the record returns to the pool.
  if (!LiveRecord(call)) return;
  ClearLink(call);
  if (call->pCallStatus != nullptr && IsBadBlock(call->pCallStatus, kCallStatusSize) == 0 &&
      IsLinked(call, call->pCallStatus, kCallStatusSlot)) {
    FreeMemory(call->pCallStatus);
  }
  call->pCallStatus = nullptr;
  if (call->pCallInfo != nullptr && IsBadBlock(call->pCallInfo, kCallInfoSize) == 0 &&
      IsLinked(call, call->pCallInfo, kCallInfoSlot)) {
    FreeMemory(call->pCallInfo);
  }
  call->pCallInfo = nullptr;
  call->pCallList = nullptr;
  call->pLink = nullptr;
  PoolDelete(call);
}

LINECALLINFO* CreateCallInfo(CVN2448Driver& owner, uint32_t lineIndex, uint32_t addressIndex,
                             uint32_t key, uint32_t devSpecificWord) {
  // The block is zero-filled, so every field not set below starts at 0.
  auto* info = static_cast<LINECALLINFO*>(AllocMemory(kPoolZeroInit, kCallInfoSize));
  if (info == nullptr) return nullptr;
  info->dwTotalSize = info->dwNeededSize = info->dwUsedSize = kCallInfoSize;
  // The whole line/address pair goes into dwLineDeviceID, which is where KeyOf and LineOfCallIn
  // read it back from.
  info->dwLineDeviceID = key;
  info->dwAddressID = addressIndex;
  info->dwBearerMode = LINEBEARERMODE_VOICE;
  info->dwRate = 19200;
  info->dwMediaMode = LINEMEDIAMODE_INTERACTIVEVOICE;
  LineDevice* line = LineAt(owner, lineIndex);
  // dwCallStates copies the address caps when they exist; otherwise it stays 0.
  if (line != nullptr && line->addressTable != nullptr && addressIndex < 4 &&
      line->addressTable[addressIndex] != nullptr &&
      line->addressTable[addressIndex]->addressCaps != nullptr) {
    info->dwCallStates = line->addressTable[addressIndex]->addressCaps->dwCallStates;
  }
  info->dwMonitorDigitModes = LINEDIGITMODE_DTMF;
  info->dwReason = LINECALLREASON_UNKNOWN;
  info->dwTrunk = 0xFFFFFFFF;
  info->dwCallerIDFlags = info->dwCalledIDFlags = info->dwConnectedIDFlags =
      info->dwRedirectionIDFlags = info->dwRedirectingIDFlags = LINECALLPARTYID_UNKNOWN;
  const struct {
    DWORD LINECALLINFO::*size;
    DWORD LINECALLINFO::*offset;
    uint32_t at;
  } parts[] = {
      {&LINECALLINFO::dwCallerIDSize, &LINECALLINFO::dwCallerIDOffset, kCallerIdOffset},
      {&LINECALLINFO::dwCallerIDNameSize, &LINECALLINFO::dwCallerIDNameOffset, kCallerIdNameOffset},
      {&LINECALLINFO::dwCalledIDSize, &LINECALLINFO::dwCalledIDOffset, kCalledIdOffset},
      {&LINECALLINFO::dwCalledIDNameSize, &LINECALLINFO::dwCalledIDNameOffset, kCalledIdNameOffset},
      {&LINECALLINFO::dwConnectedIDSize, &LINECALLINFO::dwConnectedIDOffset, kConnectedIdOffset},
      {&LINECALLINFO::dwConnectedIDNameSize, &LINECALLINFO::dwConnectedIDNameOffset,
       kConnectedIdNameOffset},
      {&LINECALLINFO::dwRedirectionIDSize, &LINECALLINFO::dwRedirectionIDOffset,
       kRedirectionIdOffset},
      {&LINECALLINFO::dwRedirectionIDNameSize, &LINECALLINFO::dwRedirectionIDNameOffset,
       kRedirectionIdNameOffset},
      {&LINECALLINFO::dwRedirectingIDSize, &LINECALLINFO::dwRedirectingIDOffset,
       kRedirectingIdOffset},
      {&LINECALLINFO::dwRedirectingIDNameSize, &LINECALLINFO::dwRedirectingIDNameOffset,
       kRedirectingIdNameOffset},
  };
  // Each of the ten party-id texts gets kIdTextSize bytes at its own fixed offset. Later writers
  // fill the texts in place and never resize the block.
  for (const auto& part : parts) {
    info->*part.size = kIdTextSize;
    info->*part.offset = part.at;
  }
  info->dwDevSpecificSize = kCallDevSpecificSize;
  info->dwDevSpecificOffset = kCallDevSpecificOffset;
  info->dwCallDataSize = kCallDataSize;
  info->dwCallDataOffset = kCallDataOffset;
  // Only lines of kind 10 get devSpecificWord in their device-specific area; the others keep zeros
  // there.
  if (DeviceKind(owner, lineIndex) == 10)
    SetBlockWord(info, kCallDevSpecificOffset, devSpecificWord);
  return info;
}

LINECALLSTATUS* CreateCallStatus(uint32_t initialState) {
  auto* status = static_cast<LINECALLSTATUS*>(AllocMemory(kPoolZeroInit, kCallStatusSize));
  if (status == nullptr) return nullptr;
  status->dwTotalSize = status->dwNeededSize = status->dwUsedSize = kCallStatusSize;
  status->dwCallState = initialState;
  return status;
}

CallRecord* CreateCallRecord(CVN2448Driver& owner, uint32_t lineIndex, LINECALLINFO* info,
                             LINECALLSTATUS* status, bool conferencePending) {
  // Neither block is freed on failure here; NewCall does that, so the caller owns the blocks until
  // the record holds both.
  if (info == nullptr || status == nullptr) return nullptr;
  auto* call = PoolNew<CallRecord>();
  if (call == nullptr) return nullptr;
  // Both blocks are registered to the record at their slots, which is exactly what ValidCall and
  // InfoOf check later.
  if (!LinkBlocks(call, info, kCallInfoSlot) || !LinkBlocks(call, status, kCallStatusSlot)) {
    PoolDelete(call);
    return nullptr;
  }
  call->pCallInfo = info;
  call->pCallStatus = status;
  call->pLine = LineAt(owner, lineIndex);
  // The initial state sets reason and origin. An offering call is direct; a call created on hold
  // pending conference gets conference origin and a narrowed dwCallStates.
  if (status->dwCallState == LINECALLSTATE_OFFERING) info->dwReason = LINECALLREASON_DIRECT;
  if (status->dwCallState == LINECALLSTATE_ONHOLDPENDCONF) {
    info->dwOrigin = LINECALLORIGIN_CONFERENCE;
    info->dwCallStates =
        LINECALLSTATE_IDLE | LINECALLSTATE_CONNECTED | LINECALLSTATE_ONHOLDPENDCONF;
    info->dwReason = LINECALLREASON_DIRECT;
  }
  // The first count comes from conferencePending alone; the initial state is not consulted.
  CountCallAs(owner, call, conferencePending ? CallCount::OnHoldPendConf : CallCount::Active);
  return call;
}

void AppendCall(AddressRecord& address, CallRecord* call) {
  CallList* list = ListOf(&address);
  if (list == nullptr || !LiveRecord(call)) return;
  // A tail the pool does not vouch for ends the list where its walk ends.
  if (list->pTail != nullptr && !InList(list->pTail, list)) {
    // Example: if the tail fails InList and the walk reaches two records, the second becomes the
    // tail, its pNext is cut and dwCount becomes 2.
    const std::vector<CallRecord*> calls = CallsOf(list);
    list->pTail = calls.empty() ? nullptr : calls.back();
    if (list->pTail == nullptr) list->pHead = nullptr;
    if (list->pTail != nullptr) list->pTail->pNext = nullptr;
    list->dwCount = static_cast<uint32_t>(calls.size());
  }
  // Sequences come from a per-list counter that only grows. The head and tail marks mirror the
  // sequences of the end records.
  call->dwSequence = ++list->dwSequenceCounter;
  call->pCallList = list;
  call->pPrev = list->pTail;
  call->pNext = nullptr;
  if (list->pTail != nullptr) {
    list->pTail->pNext = call;
  } else {
    list->pHead = call;
    list->dwHeadSequence = call->dwSequence;
  }
  list->pTail = call;
  list->dwTailSequence = call->dwSequence;
  ++list->dwCount;
}

bool RemoveCall(AddressRecord& address, CallRecord* call) {
  CallList* list = ListOf(&address);
  // Membership is checked twice: by the back pointer here, and by reachability inside Unlink.
  if (!InList(call, list)) return false;
  return Unlink(list, call);
}

CallRecord* NewCall(CVN2448Driver& owner, uint32_t key, uint32_t state, uint32_t devSpecific,
                    bool conferencePending) {
  CallPlace place;
  // The address index passed to CreateCallInfo is the key's low half, which PlaceOf has already
  // bounded.
  if (!PlaceOf(owner, key, place)) return nullptr;
  LINECALLINFO* info = CreateCallInfo(owner, place.lineIndex, key & 0xFFFF, key, devSpecific);
  if (info == nullptr) return nullptr;
  LINECALLSTATUS* status = CreateCallStatus(state);
  // Each failure frees the blocks made so far, so a failed NewCall leaves nothing allocated and
  // nothing appended.
  if (status == nullptr) {
    FreeMemory(info);
    return nullptr;
  }
  CallRecord* call = CreateCallRecord(owner, place.lineIndex, info, status, conferencePending);
  if (call == nullptr) {
    FreeMemory(status);
    FreeMemory(info);
    return nullptr;
  }
  // The record joins the tail of its address list before its status is refreshed. No LINE_NEWCALL
  // is posted here; that is AnnounceCall's job.
  AppendCall(*place.address, call);
  RefreshCallStatus(owner, call);
  return call;
}

int CallCleared(CVN2448Driver& owner, CallRecord* call, uint32_t state, uint32_t mode) {
  // Only an invalid call gives 0; both paths below return 1.
  if (!ValidCall(call)) return 0;
  // The call leaves every count before its state changes, and dwPreviousState keeps the state it
  // had.
  CountCallAs(owner, call, CallCount::None);
  LINECALLSTATUS& status = *call->pCallStatus;
  call->dwPreviousState = status.dwCallState;
  status.dwCallState = state;
  RefreshCallStatus(owner, call);
  LineDevice* line = LineOfCallIn(owner, call);
  WriteEventLog(owner, LogFormat("CallCleared INDEX[%d] STATE[%X]",
                                 line != nullptr ? static_cast<int>(line->lineIndex) : -1, state));
  if (line != nullptr && LineReportable(owner, *line)) {
    // Idle is reported with mode 0. Any other state uses the given mode, or 1 when that mode is 0.
    const uint32_t reported = state == LINECALLSTATE_IDLE ? 0 : (mode != 0 ? mode : 1);
    // A pending command gets up to about 10 s to finish. The status is refreshed again after that
    // wait, before the message goes out.
    WaitForCommand(call);
    RefreshCallStatus(owner, call);
    PostCall(owner, call, LINE_CALLSTATE, state, reported, LINEMEDIAMODE_INTERACTIVEVOICE);
    return 1;
  }
  // Nobody can be told about the call any more.
  FreeCallInfoData(owner, call, true);
  return 1;
}

void FreeCallInfoData(CVN2448Driver& owner, CallRecord* call, bool unlinkPartner) {
  // The list is looked up under the lock, before any check, so both paths can unlink from it.
  CallTableLock global;
  CallList* list = OwnListOf(owner, call);
  const char* failure = nullptr;
  // The checks run in a fixed order, and the first one that fails picks the logged code. Each code
  // names which of the record, its link, its status block or its info block failed.
  if (call == nullptr) {
    failure = "FreeCallInfoData 011";
  } else if (!LiveRecord(call)) {
    failure = "FreeCallInfoData 010";
  } else {
    const LINECALLINFO* info = call->pCallInfo;
    const LINECALLSTATUS* status = call->pCallStatus;
    const bool infoLive = info != nullptr && IsBadBlock(info, kCallInfoSize) == 0;
    // With unlinkPartner set, a sound link that is not registered to this call's info block fails
    // as 001.
    if (unlinkPartner && call->pLink != nullptr && IsBadBlock(call->pLink, sizeof(CallLink)) == 0 &&
        !(infoLive && IsLinked(info, call->pLink, kInfoLinkSlot))) {
      failure = "FreeCallInfoData 001";
    } else if (status == nullptr || status == kFreedPointer) {
      failure = "FreeCallInfoData 006";
    } else if (IsBadBlock(status, kCallStatusSize) != 0) {
      failure = "FreeCallInfoData 005";
    } else if (!IsLinked(call, status, kCallStatusSlot)) {
      failure = "FreeCallInfoData 004";
    } else if (info == nullptr || info == kFreedPointer) {
      failure = "FreeCallInfoData 009";
    } else if (!infoLive) {
      failure = "FreeCallInfoData 008";
    } else if (!IsLinked(call, info, kCallInfoSlot)) {
      failure = "FreeCallInfoData 007";
    }
  }
  // After a logged failure a live record is still unlinked, uncounted and freed. A record that is
  // not live is only logged.
  if (failure != nullptr) {
    WriteEventLog(owner, failure);
    if (!LiveRecord(call)) return;
    // The list stays walkable, and the record and the blocks that are its own still go: a
    // call that cannot be reported any more is never kept. A link it does not own is left.
    Unlink(list, call);
    CountCallAs(owner, call, CallCount::None);
    FreeCallRecord(call);
    return;
  }
  CountCallAs(owner, call, CallCount::None);
  CallRecord* partnerToTell = nullptr;
  // The partner is found before ClearLink, since FindPartnerCall goes through this call's link.
  // The link is released with its connection list and the partner loses its link too. Only a
  // partner that is not idle is told, and only after the lock is given back.
  if (unlinkPartner) {
    if (CallLink* link = LinkOf(call); link != nullptr) {
      ReleaseConnectionList(link);
      CallRecord* partner = FindPartnerCall(call);
      ClearLink(call);
      ReleaseLink(link);
      if (partner != nullptr) {
        ClearLink(partner);
        if (StateOf(partner) != LINECALLSTATE_IDLE) partnerToTell = partner;
      }
    }
  }
  // A link is found here only when unlinkPartner is false. The call's slot is then cleared, so
  // FindPartnerCall from the other end finds no live partner.
  if (CallLink* link = LinkOf(call); link != nullptr) {
    // A link that stays (kept for the partner) no longer names this call.
    if (link->pCallB != call) {
      link->pCallA = nullptr;
      link->dwKeyA = 0;
    } else {
      link->pCallB = nullptr;
      link->dwKeyB = 0;
    }
  }
  Unlink(list, call);
  FreeCallRecord(call);
  global.Release();
  // Told after the GlobalSemaphore is given back: the telephony service may call back.
  if (partnerToTell != nullptr && ValidCall(partnerToTell)) {
    PostCall(owner, partnerToTell, LINE_CALLINFO, LINECALLINFOSTATE_RELATEDCALLID, 0, 0);
  }
}

void MakeConferenced(CVN2448Driver& owner, CallRecord* call) {
  // A held call is counted as active again before it enters the conference; calls in other states
  // keep their count.
  if (!ValidCall(call)) return;
  if (call->pCallStatus->dwCallState == LINECALLSTATE_ONHOLD) {
    CountCallAs(owner, call, CallCount::Active);
  }
  ReportState(owner, call, LINECALLSTATE_CONFERENCED, 0);
}

bool ReleaseIfUnreportable(CVN2448Driver& owner, CallRecord* call) {
  // Only an idle call is released, and only when its line is unknown or not reportable. It is
  // freed with its partner unlinked.
  if (StateOf(call) != LINECALLSTATE_IDLE) return false;
  const LineDevice* line = LineOfCallIn(owner, call);
  if (line != nullptr && LineReportable(owner, *line)) return false;
  FreeCallInfoData(owner, call, true);
  return true;
}

// ---- Links ----

CallLink* CreateCallLink(CVN2448Driver& owner, CallRecord* a, CallRecord* b,
                         std::span<const uint8_t> deviceList, uint32_t subKind) {
  // Call a must be valid and have info. b may be null or lack info, in which case the link names
  // only one end.
  LINECALLINFO* aInfo = InfoOf(a);
  if (!ValidCall(a) || aInfo == nullptr) return nullptr;
  auto* link = PoolNew<CallLink>();
  if (link == nullptr) return nullptr;
  link->pCallA = a;
  link->dwKeyA = aInfo->dwLineDeviceID;
  // SetLink gives the link its first carrier. On failure no call carries the link, so it is
  // released directly.
  if (!SetLink(a, link)) {
    ReleaseLink(link);
    return nullptr;
  }
  // a's outside number and local name are copied out before any identity refresh, so later writes
  // to a's texts cannot change what b receives.
  const std::string outside(OutsideNumberOf(IdTextOf(aInfo, IdPart::Caller), kIdTextSize));
  const std::string localName(a->szLocalName, strnlen(a->szLocalName, 128));
  if (deviceList.empty()) {
    link->pCallB = b;
    link->dwKeyB = KeyOf(b);
  } else {
    link->dwListForm = kListDevices;
    // The device list's first byte counts 8-byte groups after a 3-byte head: a first byte of 2
    // gives 2 × 8 + 3 = 19 bytes. This is the same size ConnectionListOf checks for this form.
    const uint32_t size = uint32_t{deviceList[0]} * 8 + 3;
    auto* list = static_cast<uint8_t*>(AllocMemory(kPoolZeroInit, size));
    if (list == nullptr || !LinkBlocks(link, list, kLinkListSlot)) {
      if (list != nullptr) FreeMemory(list);
      ClearLink(a);
      ReleaseLink(link);
      return nullptr;
    }
    // A list parameter shorter than its own count says is copied as far as it goes.
    std::memcpy(list, deviceList.data(), std::min<size_t>(size, deviceList.size()));
    link->pConnectionList = list;
  }
  // With b set, the link has two carriers and names both ends.
  if (b != nullptr) SetLink(b, link);
  const uint32_t aLine = aInfo->dwLineDeviceID >> 16;
  const uint32_t aAddress = aInfo->dwLineDeviceID & 0xFFFF;
  const uint32_t bKey = KeyOf(b);
  LINECALLINFO* bInfo = InfoOf(b);
  if (bInfo != nullptr)
    RefreshPartyId(owner, b, aLine, aAddress, PartySide::Caller, false, subKind);
  RefreshPartyId(owner, a, aLine, aAddress, PartySide::Caller, false, subKind);
  if (bInfo == nullptr) return link;
  // b takes a's outside number, but is sent LINECALLINFOSTATE_CALLERID only when a's caller id was
  // already reported.
  if (!outside.empty()) {
    AddOutsideNumber(IdTextOf(bInfo, IdPart::Caller), kIdTextSize, outside);
    if (a->bCallerIdReported == 1) {
      b->bCallerIdReported = 1;
      PostCall(owner, b, LINE_CALLINFO, LINECALLINFOSTATE_CALLERID, 0, 0);
    }
  }
  if (!localName.empty()) {
    SetIdText(bInfo, IdPart::CallerName, localName);
    bInfo->dwCallerIDFlags |= LINECALLPARTYID_NAME;
  }
  const uint32_t aKind = DeviceKind(owner, aLine);
  const bool trunkCaller = aKind == 0 || aKind == 1;
  // Called-party data flows from a to b only for a trunk caller whose called id is set and
  // reported. Otherwise, with no device list, both ends' called ids are refreshed from b's key.
  // With a device list, only a trunk caller's b is refreshed.
  if (trunkCaller && aInfo->dwCalledIDSize != 0 && a->bCalledIdReported == 1) {
    b->bCalledIdReported = 1;
    RefreshPartyId(owner, b, bKey >> 16, bKey & 0xFFFF, PartySide::Called, false, subKind);
    CopyIdText(a, b, IdPart::Called);
    CopyIdText(a, b, IdPart::CalledName);
  } else if (deviceList.empty()) {
    RefreshPartyId(owner, b, bKey >> 16, bKey & 0xFFFF, PartySide::Called, false, subKind);
    RefreshPartyId(owner, a, bKey >> 16, bKey & 0xFFFF, PartySide::Called, true, subKind);
  } else if (trunkCaller) {
    RefreshPartyId(owner, b, bKey >> 16, bKey & 0xFFFF, PartySide::Called, false, subKind);
  }
  return link;
}

bool OtherSlotKey(const CallLink* link, const CallRecord* call, uint32_t own, uint32_t& other) {
  if (link == nullptr) return false;
  // A slot matches only when both the record pointer and the key agree, so a record now used under
  // another key is not taken for the old end.
  if (link->pCallA == call && link->dwKeyA == own) {
    other = link->dwKeyB;
  } else if (link->pCallB == call && link->dwKeyB == own) {
    other = link->dwKeyA;
  } else {
    return false;
  }
  return true;
}

CallRecord* FindPartnerCall(const CallRecord* call) {
  CallLink* link = LinkOf(call);
  // Both ends must be live records, so a link with an emptied slot has no partner.
  if (link == nullptr || !LiveRecord(link->pCallA) || !LiveRecord(link->pCallB)) return nullptr;
  CallRecord* candidate = nullptr;
  if (link->pCallA == call) {
    candidate = link->pCallB;
  } else if (link->pCallB == call) {
    candidate = link->pCallA;
  } else {
    return nullptr;
  }
  // A record whose block now holds another call no longer carries this link.
  return LinkOf(candidate) == link ? candidate : nullptr;
}

bool LinkMatches(const CallLink* link, uint32_t d, std::span<const uint32_t> keys) {
  if (link == nullptr) return false;
  for (uint32_t x : keys) {
    // The order of the ends does not matter: key d may pair with any of keys as A/B or as B/A.
    if ((link->dwKeyA == x && link->dwKeyB == d) || (link->dwKeyA == d && link->dwKeyB == x)) {
      return true;
    }
  }
  return false;
}

const uint8_t* ConnectionListOf(const CallLink* link) {
  if (link == nullptr || link->pConnectionList == nullptr) return nullptr;
  const uint8_t* list = link->pConnectionList;
  uint32_t size = 0;
  // The counted form is a 4-byte count, then 8 bytes per entry; count 3 gives 3 × 8 + 4 = 28
  // bytes. The guard keeps count × 8 + 4 within 32 bits.
  if (link->dwListForm == kListCounted) {
    if (IsBadBlock(list, 4) != 0) return nullptr;
    const uint32_t count = FirstWord(list);
    if (count > (UINT32_MAX - 4) / 8) return nullptr;
    size = count * 8 + 4;
  } else {
    // The head byte is checked on its own first, so reading it stays in bounds. A first byte n
    // then gives n × 8 + 3 bytes.
    if (IsBadBlock(list, 1) != 0) return nullptr;
    size = uint32_t{list[0]} * 8 + 3;
  }
  // The full size must be sound and the block registered to the link, so a list freed or reused
  // elsewhere is not returned.
  if (IsBadBlock(list, size) != 0 || !IsLinked(link, list, kLinkListSlot)) return nullptr;
  return list;
}

void ReleaseConnectionList(CallLink* link) {
  if (link == nullptr || IsBadBlock(link, sizeof(CallLink)) != 0) return;
  if (const uint8_t* list = ConnectionListOf(link); list != nullptr) {
    // The list is freed only when ConnectionListOf accepts it; either way the link forgets the
    // list and its form.
    FreeMemory(const_cast<uint8_t*>(list));
  }
  link->pConnectionList = nullptr;
  link->dwListForm = kListNone;
}

void ReleaseLink(CallLink* link) {
  // A link that is unsound or already marked kLinkReleased is left alone.
  if (link == nullptr || IsBadBlock(link, sizeof(CallLink)) != 0 ||
      link->dwLinkType == kLinkReleased) {
    return;
  }
  // The link owns its list (a conference record's place holds something else).
  if (link->dwLinkType != kLinkConference) ReleaseConnectionList(link);
  std::memset(static_cast<void*>(link), 0xFF, sizeof(CallLink));
  FreeMemory(link);
}

std::vector<CallRecord*> CountedCalls(CVN2448Driver& owner, const CallLink* link) {
  std::vector<CallRecord*> calls;
  if (link == nullptr || link->dwListForm != kListCounted) return calls;
  const uint8_t* list = ConnectionListOf(link);
  if (list == nullptr) return calls;
  const uint32_t count = FirstWord(list);
  // Entry i starts at byte 4 + 8i and holds a pool serial word, then a key word; entry 1 reads
  // bytes 12 and 16. An entry is skipped when FindBlock gives no record, the key names no place,
  // or the record is no longer in that key's list.
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t serial = FirstWord(list + 4 + 8 * i);
    const uint32_t key = FirstWord(list + 8 + 8 * i);
    auto* call = static_cast<CallRecord*>(FindBlock(serial));
    CallPlace place;
    if (call != nullptr && PlaceOf(owner, key, place) && InList(call, place.list)) {
      calls.push_back(call);
    }
  }
  return calls;
}

// ---- Device parameters ----

std::vector<uint32_t> KeysOf(CVN2448Driver& owner, std::span<const uint8_t> param) {
  std::vector<uint32_t> keys;
  if (param.empty()) return keys;
  // A first byte of 14 selects the bit-list form, which ListKeys decodes instead of the directory.
  if (param[0] == 14) return ListKeys(owner, param);
  const PbxDeviceDirectory* directory = DirectoryOf(owner);
  if (directory == nullptr || owner.parts.session == nullptr) return keys;
  // Room for one key per line, as every decoding has.
  keys.resize(std::max<uint32_t>(owner.parts.session->LineCount(), 1));
  // DecodeDevice writes at most keys.size() keys and returns how many; zero or a negative count
  // leaves none. Keys that name no place are then dropped.
  const int32_t count = directory->DecodeDevice(param.data(), static_cast<uint32_t>(param.size()),
                                                keys.data(), static_cast<uint32_t>(keys.size()));
  keys.resize(count > 0 ? static_cast<size_t>(count) : 0);
  std::erase_if(keys, [&owner](uint32_t key) {
    CallPlace place;
    return !PlaceOf(owner, key, place);
  });
  return keys;
}

std::vector<uint32_t> ListKeys(CVN2448Driver& owner, std::span<const uint8_t> list) {
  std::vector<uint32_t> keys;
  const PbxDeviceDirectory* directory = DirectoryOf(owner);
  if (list.size() < 4 || directory == nullptr) return keys;
  // The bits start after a 3-byte head. The first byte bounds how many bytes are read, clipped to
  // the parameter's length. Bit b of byte 3 + n stands for extension id 8n + b + 1, so bit 1 of
  // byte 4 is id 10.
  const size_t end = std::min<size_t>(list.size(), size_t{list[0]} * 8 + 3);
  for (size_t byte = 3; byte < end; ++byte) {
    for (uint32_t bit = 0; bit < 8; ++bit) {
      if ((list[byte] & (1u << bit)) == 0) continue;
      const uint32_t index = static_cast<uint32_t>((byte - 3) * 8 + bit + 1);
      if (index > 0xFFFF) continue;
      const uint32_t key = directory->FindExtensionById(static_cast<uint16_t>(index));
      CallPlace place;
      // An id with no extension (key 0), or whose key names no place, is skipped.
      if (key != 0 && PlaceOf(owner, key, place)) keys.push_back(key);
    }
  }
  return keys;
}

std::vector<uint8_t> OneDeviceList(uint32_t deviceIndex) {
  // The list has n bytes of bits, enough to cover deviceIndex, capped at 255. Example: index 10
  // gives n = 2 and a 19-byte list with list[0] = 2 and bit 1 of byte 4 set. ListKeys reads that
  // back as id 10.
  const uint32_t n = std::min<uint32_t>((deviceIndex + 7) / 8, 255);
  std::vector<uint8_t> list(size_t{n} * 8 + 3, 0);
  list[0] = static_cast<uint8_t>(n);
  if (deviceIndex >= 1 && (deviceIndex - 1) / 8 < size_t{n} * 8) {
    list[3 + (deviceIndex - 1) / 8] |= static_cast<uint8_t>(1u << ((deviceIndex - 1) % 8));
  }
  return list;
}

void MakePartyIdentity(CVN2448Driver& owner, std::span<const uint8_t> param,
                       uint8_t identity[kPartyIdentitySize]) {
  // An empty parameter gives all zeros. An unknown first byte leaves only byte 0 set.
  std::memset(identity, 0, kPartyIdentitySize);
  if (param.empty()) return;
  // at reads 0 past the parameter's end, so a short parameter fills the rest with zeros.
  auto at = [&param](size_t i) -> uint8_t { return i < param.size() ? param[i] : 0; };
  identity[0] = param[0];
  switch (param[0]) {
    case 1:
    case 2:
    case 10: {
      const std::vector<uint32_t> keys = KeysOf(owner, param);
      if (!keys.empty()) {
        // For forms 1, 2 and 10, bytes 4 and 5 take the first key's top two bytes, which hold its
        // line index. Key 0x00050000 gives 0 and 5.
        identity[4] = static_cast<uint8_t>(keys[0] >> 24);
        identity[5] = static_cast<uint8_t>(keys[0] >> 16);
      }
      break;
    }
    case 32:
      identity[3] = at(3);
      identity[4] = at(4);
      identity[5] = at(5);
      break;
    case 33:
      for (size_t i = 1; i < kPartyIdentitySize; ++i) identity[i] = at(i);
      break;
    default:
      break;
  }
}

// ---- The PBX's view of a device ----

int DeviceSnapshot(CVN2448Driver& owner, std::span<const uint8_t> param, Snapshot& snapshot) {
  snapshot = Snapshot{};
  // The request is a 7-byte head followed by the parameter. No dataComm, or a parameter longer
  // than kMaxMessage - 7, gives 0 with an empty snapshot.
  if (owner.link.dataComm == nullptr || param.size() > static_cast<size_t>(kMaxMessage) - 7) {
    return 0;
  }
  std::vector<uint8_t> request(param.size() + 7);
  request[0] = 0x26;
  request[1] = kKindRequest;
  request[2] = 0xFF;
  request[3] = 0;
  request[4] = 1;
  // Bytes 5 and 6 carry the parameter length, high byte first. A 5-byte parameter makes a 12-byte
  // request with 0 and 5 there.
  request[5] = static_cast<uint8_t>(param.size() >> 8);
  request[6] = static_cast<uint8_t>(param.size());
  std::memcpy(request.data() + 7, param.data(), param.size());
  const int32_t length =
      owner.link.dataComm(owner.link.handle, request.data(), static_cast<int32_t>(request.size()),
                          snapshot.reply, static_cast<int32_t>(kSnapshotReplySize));
  // With no reply, byte 7 of the reply is zeroed and 0 is returned.
  if (length <= 0) {
    snapshot.reply[7] = 0;
    return 0;
  }
  // The stored length is capped at kSnapshotReplySize. A reply whose byte 1 is kKindNegativeReply
  // keeps its bytes but returns 0.
  snapshot.length = std::min<int32_t>(length, kSnapshotReplySize);
  return snapshot.reply[1] == kKindNegativeReply ? 0 : 1;
}

std::span<const uint8_t> SnapshotParty(CVN2448Driver& owner, const Snapshot& snapshot) {
  // Only the first parameter tagged 2 is returned. It is a view into the snapshot's own reply,
  // valid only while the snapshot lives.
  ParsedParam params[kEventParams] = {};
  const int32_t count = ParseMessage(owner.parts.session.get(), params, kEventParams,
                                     snapshot.reply, snapshot.length);
  for (int32_t i = 0; i < count; ++i) {
    if (params[i].tag == 2) return {snapshot.reply + params[i].offset, params[i].length};
  }
  return {};
}

bool SnapshotPartner(CVN2448Driver& owner, const Snapshot& snapshot, uint32_t& key) {
  // The first decoded key that names a place is taken as the partner.
  const std::vector<uint32_t> keys = KeysOf(owner, SnapshotParty(owner, snapshot));
  if (keys.empty()) return false;
  key = keys[0];
  return true;
}

// ---- Deferral ----

bool IsSynthetic(const EventView& event) {
  // Events the provider builds itself have no queue record, and that alone marks them as
  // synthetic.
  return event.record.empty();
}

// A synthetic event is logged and dropped instead of requeued. RequeueEvent's result is not used.
void DeferEvent(CVN2448Driver& owner, const EventView& event) {
  if (IsSynthetic(event)) {
    // Built by the provider from another event: it has no place in the queue.
    WriteEventLogRaw(owner, kQueDataDelete);
    return;
  }
  (void)RequeueEvent(owner, event.record.data(), static_cast<int32_t>(event.record.size()));
}

void MakeView(CVN2448Driver& owner, std::span<const uint8_t> message,
              std::vector<ParsedParam>& params, std::span<uint8_t> record, EventView& view) {
  // params is the storage the view points into, so, like message and record, it must outlive the
  // view.
  params.assign(kEventParams, ParsedParam{});
  const int32_t count = ParseMessage(owner.parts.session.get(), params.data(), kEventParams,
                                     message.data(), static_cast<int32_t>(message.size()));
  params.resize(count > 0 ? static_cast<size_t>(count) : 0);
  view = EventView{};
  view.message = message;
  view.params = params;
  view.record = record;
  // The receive tick is read only from a record of at least 4 bytes; a synthetic event's tick is
  // 0.
  view.receiveTick = record.size() >= 4 ? RecordTick(record.data()) : 0;
}

// ---- Find-or-defer lookups ----

FoundCall FindRingbackOrDefer(CVN2448Driver& owner, std::span<const uint32_t> keys,
                              const EventView& event, uint32_t subKind) {
  // Only a ringback call that has a link qualifies. subKind 21 never defers.
  FoundCall found =
      LastMatching(owner, keys, [](uint32_t state) { return state == LINECALLSTATE_RINGBACK; });
  if (found.call == nullptr && subKind != 21) DeferEvent(owner, event);
  return found;
}

FoundCall FindActiveOrDefer(CVN2448Driver& owner, std::span<const uint32_t> keys,
                            const EventView& event) {
  // A ringback, offering or connected call qualifies. The last such call across the keys is
  // returned; if there is none, the event is deferred.
  FoundCall found = LastMatching(owner, keys, [](uint32_t state) {
    return state == LINECALLSTATE_RINGBACK || state == LINECALLSTATE_OFFERING ||
           state == LINECALLSTATE_CONNECTED;
  });
  if (found.call == nullptr) DeferEvent(owner, event);
  return found;
}

FoundCall FindConnectedOrDefer(CVN2448Driver& owner, std::span<const uint32_t> keys,
                               const EventView& event, uint32_t subKind) {
  // asItIs subKinds accept any connected call with info; the others need a link with a partner
  // that FindPartnerCall still finds. ringbackToo subKinds fall back to the first ringback call at
  // a key that has no qualifying connected call. Keys are tried in order, and finding nothing
  // defers the event and returns an empty result.
  const bool asItIs =
      subKind == 2 || subKind == 3 || subKind == 6 || subKind == 11 || subKind == 21;
  const bool ringbackToo =
      subKind == 3 || subKind == 5 || subKind == 6 || subKind == 11 || subKind == 12;
  for (uint32_t key : keys) {
    FoundCall found;
    for (CallRecord* call : CallsAt(owner, key)) {
      const uint32_t state = StateOf(call);
      if (state == LINECALLSTATE_CONNECTED && InfoOf(call) != nullptr) {
        CallLink* link = LinkOf(call);
        if (asItIs || (link != nullptr && FindPartnerCall(call) != nullptr)) {
          return {call, link};
        }
      } else if (state == LINECALLSTATE_RINGBACK && ringbackToo && found.call == nullptr) {
        found = {call, LinkOf(call)};
      }
    }
    if (found.call != nullptr) return found;
  }
  DeferEvent(owner, event);
  return {};
}

void ConnectDialTone(CVN2448Driver& owner, std::span<const uint32_t> keys) {
  for (uint32_t key : keys) {
    for (CallRecord* call : CallsAt(owner, key)) {
      if (StateOf(call) != LINECALLSTATE_DIALTONE) continue;
      // Only the first dial-tone call at each key is switched to connected. It is posted with mode
      // 0 and media mode 0.
      call->pCallStatus->dwCallState = LINECALLSTATE_CONNECTED;
      RefreshCallStatus(owner, call);
      PostCall(owner, call, LINE_CALLSTATE, LINECALLSTATE_CONNECTED, 0, 0);
      break;
    }
  }
}

}  // namespace qrvn::provider

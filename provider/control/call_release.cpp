// The release of call records by TSPI_lineClose and TSPI_lineCloseCall, and the call-handle
// check of request admission.
#include "provider/control/call_release.h"

#include "provider/calls/call_table.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/line_lookup.h"
#include "provider/core/memory_pool.h"
#include "provider/session/device_model.h"

namespace qrvn::provider {
namespace {

// Digit gathering is asked to stop and waited for at most this many times 10 ms.
constexpr uint32_t kGatherStopSteps = 1001;

LineDevice* NoLine(CallRecord*) {
  return nullptr;
}
CallRecord* NoFirst(AddressRecord&) {
  return nullptr;
}
CallRecord* NoNext(CallRecord*) {
  return nullptr;
}
void NoRelease(AddressRecord&, CallRecord*) {}
LONG NotACall(CallRecord*) {
  return LINEERR_INVALCALLHANDLE;
}

constinit CallReleaseOps g_ops{NoLine, NoFirst, NoNext, NoRelease, NotACall};

// The address of a call's list on its line, or null. Only pool-checked records and the line
// table of a running instance are read; the record's own pointers are compared, never followed.
AddressRecord* AddressOfCall(CallRecord* call, LineDevice*& line) {
  line = nullptr;
  if (IsBadBlock(call, sizeof(CallRecord)) != 0) return nullptr;
  LineDevice* candidate = CheckedLine(reinterpret_cast<HDRVLINE>(call->pLine));
  if (candidate == nullptr || !LineBlocksPresent(*candidate)) return nullptr;
  const LINECALLINFO* info = InfoOf(call);
  if (info != nullptr && info->dwLineDeviceID >> 16 != candidate->lineIndex) return nullptr;
  const uint32_t addressIndex = info != nullptr ? info->dwLineDeviceID & 0xFFFF : 0;
  if (addressIndex >= 4) return nullptr;
  AddressRecord* address = candidate->addressTable[addressIndex];
  if (address == nullptr || ListOf(address) == nullptr || ListOf(address) != call->pCallList) {
    return nullptr;
  }
  line = candidate;
  return address;
}

LineDevice* TableLineOf(CallRecord* call) {
  LineDevice* line = nullptr;
  return AddressOfCall(call, line) != nullptr ? line : nullptr;
}

CallRecord* TableFirst(AddressRecord& address) {
  const CallList* list = ListOf(&address);
  return list != nullptr ? list->pHead : nullptr;
}

CallRecord* TableNext(CallRecord* call) {
  return IsBadBlock(call, sizeof(CallRecord)) == 0 ? call->pNext : nullptr;
}

// Unbinds the call from its link without telling the partner; the link goes. Returns the
// partner that lost the link with it, or null.
CallRecord* DropLinkSilently(CallRecord* call, bool keepConferenceList) {
  CallLink* link = LinkOf(call);
  if (link == nullptr || (link->pCallA != call && link->pCallB != call)) {
    ClearLink(call);
    return nullptr;
  }
  if (!(keepConferenceList && link->dwLinkType == kLinkConference)) ReleaseConnectionList(link);
  link->pConnectionList = nullptr;
  link->dwListForm = kListNone;
  CallRecord* partner = FindPartnerCall(call);
  // The partner keeps its call, without a link.
  if (partner != nullptr && (link->pCallB == call || link->dwLinkType != kLinkConference)) {
    ClearLink(partner);
  } else {
    partner = nullptr;
  }
  ClearLink(call);
  ReleaseLink(link);
  return partner;
}

void TableReleaseAtClose(AddressRecord& address, CallRecord* call) {
  LineDevice* line = nullptr;
  const bool idle = AddressOfCall(call, line) != nullptr && line->instance != nullptr &&
                    StateOf(call) == LINECALLSTATE_IDLE;
  CallTableLock lock;
  if (!RemoveCall(address, call)) return;
  // The call counts stay as they are: the PBX still has the call, the line is only closed.
  CallRecord* partner = DropLinkSilently(call, false);
  FreeCallRecord(call);
  lock.Release();
  // An idle call is released here in place of its device's next service event, which would
  // have told the partner that its related call is gone; a call still in progress at the PBX
  // goes silently.
  if (idle && partner != nullptr && ValidCall(partner) && StateOf(partner) != LINECALLSTATE_IDLE) {
    PostCall(*line->instance, partner, LINE_CALLINFO, LINECALLINFOSTATE_RELATEDCALLID, 0, 0);
  }
}

LONG TableReleaseCall(CallRecord* call) {
  LineDevice* line = nullptr;
  AddressRecord* address = AddressOfCall(call, line);
  if (address == nullptr || line->instance == nullptr) return LINEERR_INVALCALLHANDLE;
  CVN2448Driver& owner = *line->instance;
  StopGathering(call, kGatherStopSteps);
  CallTableLock lock;
  if (!RemoveCall(*address, call)) return LINEERR_INVALCALLHANDLE;
  if (ValidCall(call)) CountCallAs(owner, call, CallCount::None);
  DropLinkSilently(call, true);
  FreeCallRecord(call);
  return 0;
}

}  // namespace

CallReleaseOps EmptyCallRelease() {
  return {NoLine, NoFirst, NoNext, NoRelease, NotACall};
}

CallReleaseOps CallTableRelease() {
  return {TableLineOf, TableFirst, TableNext, TableReleaseAtClose, TableReleaseCall};
}

CallReleaseOps& CallRelease() {
  return g_ops;
}

void InstallCallRelease() {
  g_ops = CallTableRelease();
}

}  // namespace qrvn::provider

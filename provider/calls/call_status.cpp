// The call-status refresh.
#include "provider/calls/call_status.h"

#include "provider/calls/call_table.h"
#include "provider/core/cvn2448_driver.h"

namespace qrvn::provider {
namespace {

// With this CTI version RefreshCallStatus returns before writing anything, so both status fields
// keep their last values.
constexpr uint32_t kCti12 = 0x12000;

// dwCallStateMode of a disconnected call by the cause it was cleared with.
uint32_t ByCause(uint32_t clearCause) {
  // A clear cause of 0 counts as a normal disconnect. LINEDISCONNECTMODE_BUSY and
  // LINEDISCONNECTMODE_BADADDRESS pass through unchanged, and any other cause gives mode 0.
  switch (clearCause) {
    case 0:
      return LINEDISCONNECTMODE_NORMAL;
    case LINEDISCONNECTMODE_BUSY:
      return LINEDISCONNECTMODE_BUSY;
    case LINEDISCONNECTMODE_BADADDRESS:
      return LINEDISCONNECTMODE_BADADDRESS;
    default:
      return 0;
  }
}

}  // namespace

// For kinds 2, 4 and 5 each listed state maps to one fixed mask. A state not listed, or any other
// kind, gives 0 features.
uint32_t CallFeaturesFor(uint32_t deviceKind, uint32_t state) {
  // Only extension lines offer call control.
  if (deviceKind != 2 && deviceKind != 4 && deviceKind != 5) return 0;
  switch (state) {
    case LINECALLSTATE_IDLE:
      return 0x80000000;
    case LINECALLSTATE_OFFERING:
      return 0x80020004;
    case LINECALLSTATE_DIALTONE:
      return 0xA00001C0;
    case LINECALLSTATE_DIALING:
    case LINECALLSTATE_PROCEEDING:
    case LINECALLSTATE_CONFERENCED:
    case LINECALLSTATE_ONHOLDPENDCONF:
    case LINECALLSTATE_DISCONNECTED:
      return 0x80000080;
    case LINECALLSTATE_RINGBACK:
      return 0x800400A0;
    case LINECALLSTATE_BUSY:
      return 0x80000090;
    case LINECALLSTATE_CONNECTED:
      return 0x870008AA;
    case LINECALLSTATE_ONHOLD:
      return 0xAC000000;
    default:
      return 0;
  }
}

uint32_t CallStateModeFor(uint32_t deviceKind, uint32_t state, uint32_t clearCause) {
  // Busy is reported as LINEBUSYMODE_TRUNK for kinds 0 and 1, LINEBUSYMODE_STATION for the station
  // kinds and LINEBUSYMODE_UNKNOWN for kind 8. Kind 6 only ever gives 1 or 0, and kind 9 falls to
  // the default and gives 0.
  switch (deviceKind) {
    case 0:
    case 1:
      if (state == LINECALLSTATE_OFFERING || state == LINECALLSTATE_CONNECTED) return 1;
      if (state == LINECALLSTATE_BUSY) return LINEBUSYMODE_TRUNK;
      if (state == LINECALLSTATE_DISCONNECTED) return ByCause(clearCause);
      return 0;
    case 2:
    case 3:
    case 4:
    case 5:
    case 7:
    case 10:
    case 11:
    case 12:
      if (state == LINECALLSTATE_OFFERING || state == LINECALLSTATE_CONNECTED) return 1;
      if (state == LINECALLSTATE_BUSY) return LINEBUSYMODE_STATION;
      if (state == LINECALLSTATE_DISCONNECTED) return ByCause(clearCause);
      return 0;
    case 6:
      return state == LINECALLSTATE_BUSY || state == LINECALLSTATE_DISCONNECTED ? 1 : 0;
    case 8:
      if (state == LINECALLSTATE_CONNECTED || state == LINECALLSTATE_DISCONNECTED) return 1;
      if (state == LINECALLSTATE_BUSY) return LINEBUSYMODE_UNKNOWN;
      return 0;
    default:
      return 0;
  }
}

void RefreshCallStatus(CVN2448Driver& owner, CallRecord* call) {
  if (owner.pbx.ctiVersion == kCti12 || !ValidCall(call)) return;
  LINECALLSTATUS& status = *call->pCallStatus;
  // A status in state 0 keeps its features and mode exactly as they are.
  if (status.dwCallState == 0) return;
  // A call whose LINECALLINFO is gone has no known line: it offers nothing.
  const uint32_t kind = InfoOf(call) != nullptr ? DeviceKind(owner, KeyOf(call) >> 16) : 9;
  // Kind 9 matches no case in either function, so such a call ends with 0 features and mode 0.
  status.dwCallFeatures = CallFeaturesFor(kind, status.dwCallState);
  // The clear cause only matters in the disconnected state. For example, a busy clear on kind 2
  // gives LINEDISCONNECTMODE_BUSY.
  status.dwCallStateMode = CallStateModeFor(kind, status.dwCallState, call->dwClearCause);
}

}  // namespace qrvn::provider

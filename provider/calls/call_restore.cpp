// Restoring the PBX's calls at start-up from device snapshots.
#include "provider/calls/call_restore.h"

#include <span>

#include "platform/clock.h"
#include "provider/calls/call_identity.h"
#include "provider/calls/call_table.h"
#include "provider/control/pbx_command.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/device_directory.h"
#include "provider/core/provider_log.h"

namespace qrvn::provider {
namespace {

// One device in a call, as its snapshot shows it.
struct Leg {
  uint32_t key = 0;
  uint8_t mode = 0;
  bool trunk = false;         // a trunk line
  bool partnerKnown = false;  // the other device of its call is one of the instance's lines
  uint32_t partner = 0;       // that device's key
  uint8_t partyKind = 0;      // the kind byte of the other device's parameter (0: none given)
};

// The lines whose devices are asked: extensions and trunks.
bool Scanned(const LineDevice* line) {
  return line != nullptr && (line->lineKind == kLineExtension || line->lineKind == kLineTrunk);
}

uint32_t LineCount(CVN2448Driver& owner) {
  return owner.parts.session != nullptr ? owner.parts.session->LineCount() : 0;
}

bool ScannedLinesOpen(CVN2448Driver& owner) {
  for (uint32_t i = 0; i < LineCount(owner); ++i) {
    if (Scanned(LineAt(owner, i)) && !owner.lineFlags.IsOpen(i)) return false;
  }
  return true;
}

// Asks the PBX what the device at key does; true when it is in a call (leg filled).
bool Look(CVN2448Driver& owner, uint32_t key, Leg& leg) {
  const DeviceParam device = EncodeKey(owner, key);
  if (!device.Valid()) return false;
  Snapshot snapshot;
  const std::span<const uint8_t> param(device.bytes.data(), static_cast<size_t>(device.length));
  if (DeviceSnapshot(owner, param, snapshot) != 1 || !InCallMode(snapshot.Mode())) return false;
  leg.key = key;
  leg.mode = snapshot.Mode();
  const LineDevice* line = LineAt(owner, key >> 16);
  leg.trunk = line != nullptr && line->lineKind == kLineTrunk;
  const std::span<const uint8_t> party = SnapshotParty(owner, snapshot);
  leg.partyKind = party.empty() ? 0 : party[0];
  leg.partnerKnown = SnapshotPartner(owner, snapshot, leg.partner) && leg.partner != key;
  return true;
}

// True when a placed the call it has with b. The modes tell while the call alerts and for a
// trunk carrying an outgoing call; a trunk in a connected or held call that did not go out
// brought the call in; otherwise nothing tells, and the device asked first is taken.
bool Placed(const Leg& a, const Leg& b) {
  if (a.mode == kModeCalling || b.mode == kModeAlerted || b.mode == kModeTrunkOut) return true;
  if (b.mode == kModeCalling || a.mode == kModeAlerted || a.mode == kModeTrunkOut) return false;
  if (a.trunk != b.trunk) return a.trunk;
  return true;
}

// A new call in state with the origin and reason the events of a dialled call leave it,
// counted by its state, announced and reported as a new call is. Null when memory is short.
CallRecord* Restore(CVN2448Driver& owner, uint32_t key, uint32_t state, uint32_t origin) {
  CallRecord* call = NewCall(owner, key, state);
  if (call == nullptr) return nullptr;
  LINECALLINFO* info = InfoOf(call);
  info->dwOrigin = origin;
  info->dwReason = LINECALLREASON_DIRECT;
  CountCallAs(owner, call, CountOfState(state));
  AnnounceCall(owner, call);
  ReportState(owner, call, state);
  return call;
}

// A call whose other device is not one of the instance's lines, or not in this call with it.
void RestoreAlone(CVN2448Driver& owner, const Leg& leg) {
  Leg far;
  far.trunk = leg.partyKind == kParamTrunk;
  const bool placed = Placed(leg, far);
  const uint32_t origin = placed      ? LINECALLORIGIN_OUTBOUND
                          : far.trunk ? LINECALLORIGIN_EXTERNAL
                                      : LINECALLORIGIN_INTERNAL;
  CallRecord* call = Restore(owner, leg.key, RestoredState(leg.mode, 0), origin);
  if (call == nullptr) return;
  RefreshPartyId(owner, call, leg.key >> 16, leg.key & 0xFFFF,
                 placed ? PartySide::Caller : PartySide::Called, false, 0);
}

// Both sides of a call between two of the instance's lines, a the calling side, joined by a
// CallLink after both were announced, as the offer joins them. Without memory for the second
// side or the link, what was made stands alone.
void RestorePair(CVN2448Driver& owner, const Leg& a, const Leg& b) {
  CallRecord* calling =
      Restore(owner, a.key, RestoredState(a.mode, b.mode), LINECALLORIGIN_OUTBOUND);
  if (calling == nullptr) return;
  CallRecord* called =
      Restore(owner, b.key, RestoredState(b.mode, a.mode), OriginFromLine(owner, a.key >> 16));
  if (called == nullptr || CreateCallLink(owner, calling, called, {}, 0) == nullptr) return;
  PostCall(owner, calling, LINE_CALLINFO, LINECALLINFOSTATE_RELATEDCALLID, 0, 0);
}

}  // namespace

uint32_t RestoredState(uint8_t mode, uint8_t partnerMode) {
  switch (mode) {
    case kModeCalling:
      return LINECALLSTATE_RINGBACK;
    case kModeAlerted:
      return LINECALLSTATE_OFFERING;
    case kModeTalking:
      return LINECALLSTATE_CONNECTED;
    case kModeHolding:
      return LINECALLSTATE_ONHOLD;
    case kModeTrunkOut:
      // Offered to the trunk until the outside party answers, as the offer leaves it.
      return partnerMode == kModeCalling ? LINECALLSTATE_OFFERING : LINECALLSTATE_CONNECTED;
    default:
      // A mode of no known meaning: the device is in a call, the state the clearing of any
      // call handles.
      return LINECALLSTATE_CONNECTED;
  }
}

bool RestoreDue(CVN2448Driver& owner, CallRestore& restore) {
  if (restore.done) return false;
  if (owner.config.restoreCallsAtStart == 0 || restore.nextLine >= LineCount(owner)) {
    restore.done = true;
    return false;
  }
  if (restore.begun) return true;
  const uint32_t now = platform::TickCount();
  if (!restore.waiting) {
    restore.waiting = true;
    restore.since = now;
  }
  return ScannedLinesOpen(owner) || platform::TicksSince(restore.since, now) >= kRestoreOpenWaitMs;
}

void RestoreNext(CVN2448Driver& owner, CallRestore& restore) {
  if (!restore.begun) WriteEventLog(owner, "RestoreCallsAtStart Start");
  restore.begun = true;
  const uint32_t count = LineCount(owner);
  while (restore.nextLine < count) {
    const uint32_t index = restore.nextLine++;
    if (!Scanned(LineAt(owner, index))) continue;
    RestoreCallsOf(owner, index << 16);
    break;
  }
  if (restore.nextLine >= count) {
    restore.done = true;
    WriteEventLog(owner, "RestoreCallsAtStart End");
  }
}

void RestoreCallsOf(CVN2448Driver& owner, uint32_t key) {
  // A call an event (or a request) made since the start is followed by its events already.
  if (!CallsAt(owner, key).empty()) return;
  Leg leg;
  if (!Look(owner, key, leg)) return;
  WriteEventLog(owner, LogFormat("RestoreCall INDEX[%u] MODE[%u]", key >> 16, unsigned{leg.mode}));
  Leg partner;
  const bool paired = leg.partnerKnown && CallsAt(owner, leg.partner).empty() &&
                      Look(owner, leg.partner, partner) && partner.partnerKnown &&
                      partner.partner == key;
  if (!paired) {
    RestoreAlone(owner, leg);
  } else if (Placed(leg, partner)) {
    RestorePair(owner, leg, partner);
  } else {
    RestorePair(owner, partner, leg);
  }
}

}  // namespace qrvn::provider

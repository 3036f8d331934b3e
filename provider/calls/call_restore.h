// The calls a PBX already has when the provider starts: with the instance value
// RestoreCallsAtStart set, the event thread asks each extension and trunk for its device
// snapshot once the lines are open, one device at a time between events, and creates the
// calls the PBX reports as the event handlers would have created them, announced as new calls.
#pragma once

#include <cstdint>

namespace qrvn::provider {

class CVN2448Driver;

// Snapshot modes of a device in a call, as the PBX reports them. 2 to 7 mean "in a call";
// 7 has no known meaning.
inline constexpr uint8_t kModeCalling = 2;   // placed the call; the other party is alerted
inline constexpr uint8_t kModeAlerted = 3;   // alerted by the call
inline constexpr uint8_t kModeTalking = 4;   // connected
inline constexpr uint8_t kModeHolding = 5;   // holds its call with the other device
inline constexpr uint8_t kModeTrunkOut = 6;  // a trunk carrying an outgoing call
inline constexpr uint8_t kModeLastInCall = 7;

// How long the scan waits for the extension and trunk lines to be opened before it goes on
// without them (calls on a closed line are made but not reported, as an event's would be).
inline constexpr uint32_t kRestoreOpenWaitMs = 15000;

// Where the start-up scan of an instance stands.
struct CallRestore {
  bool done = false;
  bool begun = false;     // the first device was asked: the lines are not waited for again
  bool waiting = false;   // the wait for the lines to be opened has started, at since
  uint32_t since = 0;     // tick count
  uint32_t nextLine = 0;  // the line the next step looks at first
};

// True when the device is in a call by its snapshot mode.
constexpr bool InCallMode(uint8_t mode) {
  return mode >= kModeCalling && mode <= kModeLastInCall;
}
// The call state a device in a call is restored in, from its mode and (0 when unknown) the
// mode of the other device of its call.
uint32_t RestoredState(uint8_t mode, uint8_t partnerMode);
// True when the scan has a device to ask now: RestoreCallsAtStart is set, a device is left,
// and every extension and trunk line is open or the wait for them is over.
bool RestoreDue(CVN2448Driver& owner, CallRestore& restore);
// Asks the next extension or trunk line's device and restores its calls (and its partner's);
// the caller holds the instance.
void RestoreNext(CVN2448Driver& owner, CallRestore& restore);
// Restores the call of the device at key when it has none in the table: its snapshot, and
// that of the other device of its call when that is monitored and has no call either, so that
// both sides are made and joined at once. The caller holds the instance.
void RestoreCallsOf(CVN2448Driver& owner, uint32_t key);

}  // namespace qrvn::provider

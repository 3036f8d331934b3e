// Byte layout of the link monitor area, shared by the driver that writes it and the
// programs that read it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/shared_memory.h"

namespace qrvn::linkdriver::monitor {

// The names the area and its mutex take, with the machine's root added (AreaNameOf).
inline constexpr const char* kAreaName = "TervolinWLTPBXMONITOR";
inline constexpr const char* kMutexName = "WLTBPXMNBeenStartedMutex";

// The area of the machine under root: the drivers and monitors of one root never see the
// ports of another's.
inline std::string AreaNameOf(const std::string& root) {
  return platform::RootScopedName(kAreaName, root);
}
// The mutex that guards the creation of that area.
inline std::string MutexNameOf(const std::string& root) {
  return platform::RootScopedName(kMutexName, root);
}
inline constexpr size_t kAreaSize = 512;
// The part the creating process clears.
inline constexpr size_t kClearedBytes = 240;
inline constexpr uint32_t kFirstPort = 1;
inline constexpr uint32_t kLastPort = 16;

// 16-bit entries per COM port p (1..16), at base + 2p.
inline constexpr size_t kPortOpenBase = 70;
inline constexpr size_t kModemLinesBase = 102;
inline constexpr size_t kDsrBase = 134;
inline constexpr size_t kReceiveBase = 166;
inline constexpr size_t kSendBase = 198;
// 32-bit counters the provider supplies.
inline constexpr size_t kAllocCountOffset = 232;
inline constexpr size_t kQueCountOffset = 236;

// Offset of the 16-bit entry of port p in the column that starts at base.
constexpr size_t PortEntry(size_t base, uint32_t port) {
  return base + 2 * port;
}

// The processes that wrote the entries, so that readers can tell entries of a driver that
// ended without closing its port (the area outlives every process). They live in bytes the
// entries above leave unused, in front of the first port entry (the creator clears them):
// 32-bit process IDs, 0 for none; per port p at 4 + 4p, and for the two counters at 0.
inline constexpr size_t kCountersOwnerOffset = 0;
inline constexpr size_t kPortOwnerBase = 4;

// Offset of the 32-bit owner process ID of port p.
constexpr size_t PortOwnerEntry(uint32_t port) {
  return kPortOwnerBase + 4 * port;
}
static_assert(PortOwnerEntry(kLastPort) + 4 <= PortEntry(kPortOpenBase, kFirstPort),
              "the owners must stay clear of the port entries");

// One COM port's entries as a reader finds them.
struct PortView {
  bool open = false;
  bool modemLines = false;  // DTR
  bool dsr = false;
  bool receive = false;
  bool send = false;
  uint32_t owner = 0;  // the process that wrote them, 0 for none known
};

// The whole area as a reader finds it (whether an owner still runs is the reader's to ask).
struct AreaView {
  std::array<PortView, kLastPort + 1> ports{};  // by port number; [0] unused
  uint32_t allocCount = 0;
  uint32_t queCount = 0;
  uint32_t countersOwner = 0;
};

// Reads the kAreaSize bytes of the area.
inline AreaView ReadArea(const uint8_t* area) {
  auto read16 = [area](size_t offset) {
    uint16_t v;
    std::memcpy(&v, area + offset, sizeof v);
    return v != 0;
  };
  auto read32 = [area](size_t offset) {
    uint32_t v;
    std::memcpy(&v, area + offset, sizeof v);
    return v;
  };
  AreaView view;
  for (uint32_t port = kFirstPort; port <= kLastPort; ++port) {
    PortView& p = view.ports[port];
    p.open = read16(PortEntry(kPortOpenBase, port));
    p.modemLines = read16(PortEntry(kModemLinesBase, port));
    p.dsr = read16(PortEntry(kDsrBase, port));
    p.receive = read16(PortEntry(kReceiveBase, port));
    p.send = read16(PortEntry(kSendBase, port));
    p.owner = read32(PortOwnerEntry(port));
  }
  view.allocCount = read32(kAllocCountOffset);
  view.queCount = read32(kQueCountOffset);
  view.countersOwner = read32(kCountersOwnerOffset);
  return view;
}

// The link's frame counters live beside the area, in a shared area of their own: the
// area's layout is fixed for the programs that read it and reserves no bytes for additions.
// Per COM port p (1..16) a record of four 64-bit counters at kFrameRecordBytes * (p - 1),
// in the order of FrameCount. They only grow, for as long as the counters' area exists
// (like the monitor area, it outlives the drivers that write it).
inline constexpr const char* kFrameCountersName = "QrvnLinkFrameCounters";

// The frame counters' area of the machine under root.
inline std::string FrameCountersNameOf(const std::string& root) {
  return platform::RootScopedName(kFrameCountersName, root);
}

// What the link counts about the frames of its messages (acknowledgements and block
// characters are not counted).
enum class FrameCount : size_t {
  Sent,      // written to the port, resent ones included
  Resent,    // written again because the PBX did not acknowledge the previous write
  Refused,   // answered with a negative acknowledgement
  TimedOut,  // no acknowledgement within NACKTIMEOUT
};
inline constexpr size_t kFrameCountKinds = 4;
inline constexpr size_t kFrameRecordBytes = kFrameCountKinds * sizeof(uint64_t);
inline constexpr size_t kFrameCountersSize = kFrameRecordBytes * kLastPort;

// Offset of one counter of port p (1..16).
constexpr size_t FrameCounterEntry(uint32_t port, FrameCount what) {
  return kFrameRecordBytes * (port - kFirstPort) + sizeof(uint64_t) * static_cast<size_t>(what);
}

// One COM port's counters as a reader finds them.
struct FrameCounts {
  uint64_t sent = 0;
  uint64_t resent = 0;
  uint64_t refused = 0;
  uint64_t timedOut = 0;
};

// Reads the counters of port (1..16) from the kFrameCountersSize bytes of the counters' area.
inline FrameCounts ReadFrameCounts(const uint8_t* area, uint32_t port) {
  if (port < kFirstPort || port > kLastPort) return {};
  auto read = [area, port](FrameCount what) {
    // An atomic load, as the driver adds while we read; it only reads, so a read-only
    // mapping serves. The area is page-aligned and every counter sits at a multiple of 8.
    const uint8_t* entry = area + FrameCounterEntry(port, what);
    auto* counter = const_cast<uint64_t*>(reinterpret_cast<const uint64_t*>(entry));
    return std::atomic_ref<uint64_t>(*counter).load(std::memory_order_relaxed);
  };
  return {read(FrameCount::Sent), read(FrameCount::Resent), read(FrameCount::Refused),
          read(FrameCount::TimedOut)};
}

}  // namespace qrvn::linkdriver::monitor

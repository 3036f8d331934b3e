// The monitor area as the driver writes it: per COM port the open flag, modem lines, DSR,
// receive and send activity, and the provider's two counters; and beside it the link's frame
// counters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "linkdriver/monitor_layout.h"
#include "platform/shared_memory.h"

namespace qrvn::linkdriver {

class MonitorArea {
 public:
  // Opens the named area, creating and clearing it under the named mutex when this process
  // is the first; nullptr when it cannot be had (monitoring is then off).
  static std::unique_ptr<MonitorArea> Open(const std::string& areaName,
                                           const std::string& mutexName);

  // Port entries; ports outside 1..16 are ignored. An open port records this process as its
  // owner, a closed one no owner.
  void SetPortOpen(uint32_t port, bool on);
  // A port could not be opened: its entry shows it closed, unless a running process (another
  // link of this one included) shows it open: that one holds the port, and its entry stays.
  void PortOpenFailed(uint32_t port);
  void SetModemLines(uint32_t port, bool on) { Store16(kModemLines, port, on); }
  void SetDsr(uint32_t port, bool on) { Store16(kDsr, port, on); }
  void SetReceive(uint32_t port, bool on) { Store16(kReceive, port, on); }
  void SetSend(uint32_t port, bool on) { Store16(kSend, port, on); }
  // The provider's memory-pool block count (this process becomes the counters' owner).
  void SetAllocCount(uint32_t count);
  // The provider's event queue length (this process becomes the counters' owner).
  void SetQueCount(uint32_t count);

 private:
  enum Column { kPortOpen, kModemLines, kDsr, kReceive, kSend };
  explicit MonitorArea(std::unique_ptr<platform::SharedArea> area);
  void Store16(Column column, uint32_t port, bool on);
  void Store32(size_t offset, uint32_t value);
  uint32_t Load32(size_t offset);

  std::unique_ptr<platform::SharedArea> area_;
  const uint32_t self_;  // this process's ID, as recorded for the entries it owns
};

// The link frame counters beside the monitor area (layout in monitor_layout.h).
class FrameCounters {
 public:
  // Opens the named counters' area, creating it zeroed when it is missing; nullptr when it
  // cannot be had (the counters are then not kept).
  static std::unique_ptr<FrameCounters> Open(const std::string& name);

  // Adds one to a counter of port (1..16; others are ignored).
  void Add(uint32_t port, monitor::FrameCount what);

 private:
  explicit FrameCounters(std::unique_ptr<platform::SharedArea> area) : area_(std::move(area)) {}
  std::unique_ptr<platform::SharedArea> area_;
};

// Helpers that do nothing when the area is missing.
inline void MonitorSet(MonitorArea* area, void (MonitorArea::*setter)(uint32_t, bool),
                       uint32_t port, bool on) {
  if (area != nullptr) (area->*setter)(port, on);
}

}  // namespace qrvn::linkdriver

#include "linkdriver/monitor.h"

#include <atomic>
#include <cstring>

#include "linkdriver/monitor_layout.h"
#include "platform/process.h"

namespace qrvn::linkdriver {
namespace {

// Waiting longer than this for another process's set-up means it died holding the mutex.
constexpr uint32_t kMutexWaitMs = 2000;

}  // namespace

std::unique_ptr<MonitorArea> MonitorArea::Open(const std::string& areaName,
                                               const std::string& mutexName) {
  auto mutex = platform::NamedMutex::Open(mutexName);
  bool locked = mutex && mutex->Lock(kMutexWaitMs);
  bool created = false;
  auto area = platform::SharedArea::Open(areaName, monitor::kAreaSize, true, false, &created);
  if (area && created) std::memset(area->Data(), 0, monitor::kClearedBytes);
  if (locked) mutex->Unlock();
  if (!area || area->Size() < monitor::kAreaSize) return nullptr;
  return std::unique_ptr<MonitorArea>(new MonitorArea(std::move(area)));
}

MonitorArea::MonitorArea(std::unique_ptr<platform::SharedArea> area)
    : area_(std::move(area)), self_(platform::CurrentProcessId()) {}

void MonitorArea::SetPortOpen(uint32_t port, bool on) {
  if (port < monitor::kFirstPort || port > monitor::kLastPort) return;
  const size_t owner = monitor::PortOwnerEntry(port);
  if (on) {
    // The owner first: a reader never sees an open port of a process that is gone.
    Store32(owner, self_);
    Store16(kPortOpen, port, true);
    return;
  }
  Store16(kPortOpen, port, false);
  Store32(owner, 0);
}

void MonitorArea::PortOpenFailed(uint32_t port) {
  if (port < monitor::kFirstPort || port > monitor::kLastPort) return;
  auto* open =
      reinterpret_cast<uint16_t*>(area_->Data() + monitor::PortEntry(monitor::kPortOpenBase, port));
  const bool shownOpen = std::atomic_ref<uint16_t>(*open).load(std::memory_order_acquire) != 0;
  if (shownOpen && platform::ProcessExists(Load32(monitor::PortOwnerEntry(port)))) return;
  SetPortOpen(port, false);
}

void MonitorArea::SetAllocCount(uint32_t count) {
  Store32(monitor::kCountersOwnerOffset, self_);
  Store32(monitor::kAllocCountOffset, count);
}

void MonitorArea::SetQueCount(uint32_t count) {
  Store32(monitor::kCountersOwnerOffset, self_);
  Store32(monitor::kQueCountOffset, count);
}

void MonitorArea::Store16(Column column, uint32_t port, bool on) {
  if (port < monitor::kFirstPort || port > monitor::kLastPort) return;
  static constexpr size_t kBases[] = {monitor::kPortOpenBase, monitor::kModemLinesBase,
                                      monitor::kDsrBase, monitor::kReceiveBase, monitor::kSendBase};
  auto* entry =
      reinterpret_cast<uint16_t*>(area_->Data() + monitor::PortEntry(kBases[column], port));
  std::atomic_ref<uint16_t>(*entry).store(on ? 1 : 0, std::memory_order_release);
}

void MonitorArea::Store32(size_t offset, uint32_t value) {
  auto* entry = reinterpret_cast<uint32_t*>(area_->Data() + offset);
  std::atomic_ref<uint32_t>(*entry).store(value, std::memory_order_release);
}

uint32_t MonitorArea::Load32(size_t offset) {
  auto* entry = reinterpret_cast<uint32_t*>(area_->Data() + offset);
  return std::atomic_ref<uint32_t>(*entry).load(std::memory_order_acquire);
}

std::unique_ptr<FrameCounters> FrameCounters::Open(const std::string& name) {
  // A new area is zero-filled, so no creator needs to clear it and no mutex guards it.
  auto area = platform::SharedArea::Open(name, monitor::kFrameCountersSize, true, false);
  if (!area || area->Size() < monitor::kFrameCountersSize) return nullptr;
  return std::unique_ptr<FrameCounters>(new FrameCounters(std::move(area)));
}

// Counters that two processes share must be lock-free, which makes them address-free.
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free);

void FrameCounters::Add(uint32_t port, monitor::FrameCount what) {
  if (port < monitor::kFirstPort || port > monitor::kLastPort) return;
  auto* counter =
      reinterpret_cast<uint64_t*>(area_->Data() + monitor::FrameCounterEntry(port, what));
  // Atomic: two processes may take turns on one COM port while a reader looks.
  std::atomic_ref<uint64_t>(*counter).fetch_add(1, std::memory_order_relaxed);
}

}  // namespace qrvn::linkdriver

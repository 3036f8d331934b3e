#include "pbxsim/scheduler.h"

#include <algorithm>

#include "platform/clock.h"

namespace qrvn::pbxsim {

namespace {
constexpr uint64_t kIdleWaitMs = 60000;
}  // namespace

void Scheduler::At(uint64_t dueMs, std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    items_.emplace(std::make_pair(dueMs, order_++), std::move(work));
  }
  cv_.notify_all();
}

void Scheduler::After(uint32_t ms, std::function<void()> work) {
  At(platform::CurrentClock().NowMs() + ms, std::move(work));
}

uint64_t Scheduler::Advance(uint64_t nowMs) {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return kNever;
      auto first = items_.begin();
      if (first->first.first > nowMs) return first->first.first;
      work = std::move(first->second);
      items_.erase(first);
    }
    work();
  }
}

size_t Scheduler::Pending() {
  std::lock_guard lock(mutex_);
  return items_.size();
}

void Scheduler::Run() {
  platform::Clock& clock = platform::CurrentClock();
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // With nothing due the wait is renewed now and then: a deadline of "never" would overflow
    // the clock's conversion to real time.
    uint64_t idle = clock.NowMs() + kIdleWaitMs;
    uint64_t next = items_.empty() ? idle : std::min(idle, items_.begin()->first.first);
    uint64_t seen = order_;
    // Wakes at the next due time, or when an item is added (it may be due earlier).
    clock.WaitUntil(lock, cv_, next, [&] { return stopping_ || order_ != seen; });
    if (stopping_) break;
    lock.unlock();
    Advance(clock.NowMs());
    lock.lock();
  }
  items_.clear();
}

void Scheduler::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
}

}  // namespace qrvn::pbxsim

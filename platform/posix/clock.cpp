/*
 * Supplies the process-wide clock behind TickCount and SleepMs. By default that is a RealClock
 * read from the steady clock and scaled by a factor taken once from QRVN_TIME_SCALE;
 * SetCurrentClock can install any other Clock instead. RealClock counts milliseconds from its
 * construction, offset by 1000, and converts scaled waits back into real nanoseconds. ManualClock
 * moves only when Advance is called, and its sleepers and WaitUntil callers sit in a waiter list
 * under its mutex so that Advance can wake each of them. LocalNow and IsoLocalTime split
 * wall-clock time into local calendar parts.
 */
#include "platform/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "platform/never_destroyed.h"

namespace qrvn::platform {
namespace {

// The steady clock never goes backward, so differences of two readings are never negative.
int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Null means no clock is installed. The pointer is not owned here: a clock must outlive its
// installation. The release store and acquire load let a thread that loads the pointer see the
// clock fully built.
std::atomic<Clock*> installedClock{nullptr};

// Built on first use with the factor from TimeScale.
RealClock& ProcessRealClock() {
  // Module unload hooks and threads still wait on it while the process exits.
  static NeverDestroyed<RealClock> clock(TimeScale());
  return clock.Get();
}

}  // namespace

// Read once per process. For example, "2" makes clock time run twice as fast: 500 real ms read as
// 1000 clock ms. A missing variable, text with no leading number (end == text), infinity, NaN,
// zero or a negative value all give 1.0.
double TimeScale() {
  static const double scale = [] {
    const char* text = std::getenv("QRVN_TIME_SCALE");
    if (text == nullptr) return 1.0;
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (end == text || !std::isfinite(value) || value <= 0) return 1.0;
    return value;
  }();
  return scale;
}

// An installed clock wins; otherwise the process RealClock answers.
Clock& CurrentClock() {
  Clock* clock = installedClock.load(std::memory_order_acquire);
  return clock != nullptr ? *clock : ProcessRealClock();
}

void SetCurrentClock(Clock* clock) {
  installedClock.store(clock, std::memory_order_release);
}

// Truncated to 32 bits, so the count wraps after 2^32 clock milliseconds.
uint32_t TickCount() {
  return static_cast<uint32_t>(CurrentClock().NowMs());
}

void SleepMs(uint32_t ms) {
  CurrentClock().SleepMs(ms);
}

// A non-positive scale becomes 1.0, as in TimeScale, so the divisions in SleepMs and WaitUntil
// never divide by zero.
RealClock::RealClock(double scale) : scale_(scale > 0 ? scale : 1.0), startNs_(SteadyNs()) {}

uint64_t RealClock::NowMs() {
  // Starts above zero so that a tick count of 0 never means "not set" by accident, and the
  // 32-bit tick count starts at a small number as it does after a machine boots.
  const double elapsedMs = static_cast<double>(SteadyNs() - startNs_) / 1e6 * scale_;
  // For example, 2.5 real ms at scale 2 give 5.0, which returns 1005; the cast drops any fraction.
  return 1000 + static_cast<uint64_t>(elapsedMs);
}

// Clock milliseconds become real time by dividing by the scale: 100 ms at scale 4 sleeps 25 real
// ms.
void RealClock::SleepMs(uint32_t ms) {
  std::this_thread::sleep_for(
      std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(ms) * 1e6 / scale_)));
}

bool RealClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          uint64_t deadlineMs, const std::function<bool()>& ready) {
  // ready is tested before the deadline, so a condition that is already true returns true even
  // after the deadline. The caller must hold lock, which ready runs under.
  while (!ready()) {
    const uint64_t now = NowMs();
    if (now >= deadlineMs) return false;
    // For example, deadline 2000, now 1900 and scale 2 give 100 clock ms, that is 50,000,000 real
    // ns. The added nanosecond keeps the wait from ending just short of the deadline.
    const double realNs = static_cast<double>(deadlineMs - now) * 1e6 / scale_;
    cv.wait_for(lock, std::chrono::nanoseconds(static_cast<int64_t>(realNs) + 1));
  }
  return true;
}

uint64_t ManualClock::NowMs() {
  return nowMs_.load();
}

// SleepMs(0) returns at once. The entry with a null mutex is skipped by Advance's loop, because
// Advance notifies sleepCv_ directly.
void ManualClock::SleepMs(uint32_t ms) {
  std::unique_lock lock(mutex_);
  const uint64_t deadline = nowMs_.load() + ms;
  waiters_.push_back({nullptr, &sleepCv_});
  sleepCv_.wait(lock, [&] { return nowMs_ >= deadline; });
  // Every sleeper's entry looks the same, so erasing any one of them keeps the count of waiters
  // right.
  waiters_.erase(std::find_if(waiters_.begin(), waiters_.end(),
                              [&](const Waiter& w) { return w.cv == &sleepCv_ && !w.mutex; }));
}

bool ManualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            uint64_t deadlineMs, const std::function<bool()>& ready) {
  // The waiter is registered while its own lock is released, and Advance takes the waiter's
  // lock before notifying: so no advance between the deadline check and the wait is lost, and
  // the two locks are never taken in opposite orders.
  lock.unlock();
  {
    std::lock_guard guard(mutex_);
    waiters_.push_back({lock.mutex(), &cv});
  }
  lock.lock();
  bool result = true;
  // The wait has no timeout, because only Advance moves the time and Advance notifies cv through
  // the registration.
  while (!ready()) {
    if (NowMs() >= deadlineMs) {
      result = false;
      break;
    }
    cv.wait(lock);
  }
  lock.unlock();
  {
    std::lock_guard guard(mutex_);
    // Matched on both the cv and the mutex, so another waiter's entry on the same cv is left
    // alone.
    auto it = std::find_if(waiters_.begin(), waiters_.end(),
                           [&](const Waiter& w) { return w.cv == &cv && w.mutex == lock.mutex(); });
    if (it != waiters_.end()) waiters_.erase(it);
  }
  // The caller gets the lock back held, as it was on entry.
  lock.lock();
  return result;
}

void ManualClock::Advance(uint64_t ms) {
  // Raised before mutex_ is taken. A sleeper tests its predicate while holding mutex_, so it
  // either sees the new time or is already waiting when notify_all runs.
  nowMs_ += ms;
  std::lock_guard guard(mutex_);
  sleepCv_.notify_all();
  for (const Waiter& waiter : waiters_) {
    if (waiter.mutex == nullptr) continue;
    std::lock_guard waiterGuard(*waiter.mutex);
    waiter.cv->notify_all();
  }
}

// Counts both sleepers and WaitUntil callers, so it can be polled until a thread is blocked before
// Advance is called.
int ManualClock::Waiters() {
  std::lock_guard guard(mutex_);
  return static_cast<int>(waiters_.size());
}

// The year becomes a full year and the month becomes 1-based; nanoseconds become milliseconds, so
// 123,456,789 ns gives 123. The weekday keeps tm_wday, where 0 is Sunday.
LocalTime LocalNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm parts{};
  localtime_r(&now.tv_sec, &parts);
  return LocalTime{parts.tm_year + 1900,
                   parts.tm_mon + 1,
                   parts.tm_mday,
                   parts.tm_hour,
                   parts.tm_min,
                   parts.tm_sec,
                   static_cast<int>(now.tv_nsec / 1000000),
                   parts.tm_wday};
}

std::string IsoLocalTime(std::chrono::system_clock::time_point moment) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(moment.time_since_epoch()).count();
  const time_t seconds = static_cast<time_t>(ms / 1000);
  tm parts{};
  localtime_r(&seconds, &parts);
  const int offset = static_cast<int>(parts.tm_gmtoff / 60);  // minutes east of UTC
  // For example, a tm_gmtoff of 19800 s gives an offset of 330 minutes, written "+05:30". The
  // modulo keeps the hour field to two digits.
  const int zone = (offset < 0 ? -offset : offset) % (24 * 60);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d",
                parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                parts.tm_sec, static_cast<int>(ms % 1000), offset < 0 ? '-' : '+', zone / 60,
                zone % 60);
  return text;
}

}  // namespace qrvn::platform

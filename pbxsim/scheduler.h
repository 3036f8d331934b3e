// Timed work of the simulated PBX: a call that rings unanswered until a forwarding takes it,
// a command whose answer is held back. Items run in the order of their due times (ties in the
// order they were scheduled). Time is the process clock, so QRVN_TIME_SCALE speeds it up; a
// test calls Advance with the times it wants instead of running the loop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace qrvn::pbxsim {

class Scheduler {
 public:
  static constexpr uint64_t kNever = UINT64_MAX;

  // Runs work once the process clock reaches dueMs.
  void At(uint64_t dueMs, std::function<void()> work);
  // Runs work ms process-clock milliseconds from now.
  void After(uint32_t ms, std::function<void()> work);
  // Runs every item due up to nowMs, in due order, without holding the scheduler's lock (an
  // item may schedule more). Returns the due time of the next item, or kNever.
  uint64_t Advance(uint64_t nowMs);
  // Number of items waiting.
  size_t Pending();
  // Runs items as they fall due on the process clock until Stop.
  void Run();
  // Makes Run end (callable from any thread); items still waiting are dropped.
  void Stop();

 private:
  std::mutex mutex_;  // guards everything below
  std::condition_variable cv_;
  std::multimap<std::pair<uint64_t, uint64_t>, std::function<void()>> items_;
  uint64_t order_ = 0;
  bool stopping_ = false;
};

}  // namespace qrvn::pbxsim

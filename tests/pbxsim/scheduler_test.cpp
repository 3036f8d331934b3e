// The simulated PBX's timed work: items run in the order of their due times, a running loop
// wakes for an item added while it waits, and stopping drops what is left.
#include "pbxsim/scheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/thread.h"

namespace qrvn::pbxsim {
namespace {

// Guards a wait for the loop's thread against a hang only; never reached when the code works.
constexpr auto kSafety = std::chrono::seconds(10);

TEST(Scheduler, AdvanceRunsDueItemsInOrder) {
  Scheduler timers;
  std::vector<int> ran;
  timers.At(300, [&] { ran.push_back(3); });
  timers.At(100, [&] { ran.push_back(1); });
  timers.At(100, [&] { ran.push_back(2); });  // same time: in the order scheduled
  // An item may schedule another, which runs in the same advance when it is due.
  timers.At(200, [&] { timers.At(250, [&] { ran.push_back(25); }); });
  EXPECT_EQ(timers.Advance(99), 100u);
  EXPECT_EQ(ran, std::vector<int>{});
  EXPECT_EQ(timers.Advance(260), 300u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 25}));
  EXPECT_EQ(timers.Advance(300), Scheduler::kNever);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 25, 3}));
}

TEST(Scheduler, RunFollowsTheProcessClock) {
  platform::ManualClock clock(1000);
  platform::ScopedClock scoped(clock);
  Scheduler timers;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> ran;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mutex);
      ran.push_back(n);
      cv.notify_all();
    };
  };
  auto waitFor = [&](size_t count) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, kSafety, [&] { return ran.size() >= count; });
  };
  platform::Thread runner;
  ASSERT_TRUE(runner.Start([&] { timers.Run(); }));
  timers.After(500, record(2));
  timers.After(100, record(1));  // earlier than what the loop waits for
  clock.Advance(100);
  ASSERT_TRUE(waitFor(1));
  clock.Advance(400);
  ASSERT_TRUE(waitFor(2));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  }
  timers.After(100, record(3));
  timers.Stop();
  runner.Join();
  EXPECT_EQ(timers.Pending(), 0u);
  timers.After(0, record(4));  // a stopped scheduler takes nothing more
  EXPECT_EQ(timers.Advance(clock.NowMs()), Scheduler::kNever);
  EXPECT_EQ(ran.size(), 2u);
}

}  // namespace
}  // namespace qrvn::pbxsim

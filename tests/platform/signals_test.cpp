// Stop signals arrive as a call on the watch's thread, once, and the old handling returns.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "platform/signals.h"
#include "platform/sync.h"

namespace qrvn::platform {
namespace {

std::atomic<int> oldHandlerCalls{0};
extern "C" void CountingHandler(int) {
  ++oldHandlerCalls;
}

TEST(StopSignalWatch, DeliversTheFirstSignalAndRestoresTheOldHandler) {
  std::signal(SIGTERM, CountingHandler);
  ManualResetEvent called(false);
  std::atomic<int> seen{0};
  {
    StopSignalWatch watch([&](int signal) {
      seen = signal;
      called.Set();
    });
    ASSERT_TRUE(watch.Active());
    StopSignalWatch second([](int) {});
    EXPECT_FALSE(second.Active()) << "one watch owns the signals at a time";

    std::raise(SIGTERM);
    ASSERT_TRUE(called.Wait(5000));
    EXPECT_EQ(seen.load(), SIGTERM);
    EXPECT_EQ(oldHandlerCalls.load(), 0) << "the watch took the first signal";
    std::raise(SIGTERM);  // after the first, the previous handling is back
    EXPECT_EQ(oldHandlerCalls.load(), 1);
  }
  std::raise(SIGTERM);
  EXPECT_EQ(oldHandlerCalls.load(), 2);
  std::signal(SIGTERM, SIG_DFL);
}

TEST(StopSignalWatch, EndsQuietlyWithoutASignal) {
  bool called = false;
  {
    StopSignalWatch watch([&](int) { called = true; });
    EXPECT_TRUE(watch.Active());
  }
  EXPECT_FALSE(called);
  StopSignalWatch again([](int) {});
  EXPECT_TRUE(again.Active()) << "a finished watch hands the signals back";
}

// A program that holds its stop signals from its first moment (as `qrvn serve` does) hears of
// one that came before its watch existed, instead of being ended by it; what the program was
// started with blocked stays blocked. Run in a child, whose signal state the test may change.
TEST(StopSignalWatch, SignalsHeldFromTheStartReachTheFirstWatch) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigprocmask(SIG_SETMASK, &blocked, nullptr);  // as a caller may start a program
    signal(SIGTERM, SIG_DFL);
    HoldStopSignals();
    raise(SIGTERM);  // while the program still loads: without the hold, it would end here
    ManualResetEvent heard(false);
    std::atomic<int> seen{0};
    {
      StopSignalWatch watch([&](int number) {
        seen = number;
        heard.Set();
      });
      if (!heard.Wait(5000) || seen.load() != SIGTERM) _exit(2);
    }
    sigset_t now;
    sigprocmask(SIG_SETMASK, nullptr, &now);
    if (sigismember(&now, SIGINT) != 1 || sigismember(&now, SIGTERM) != 0) _exit(3);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qrvn::platform

// Failure reasons reach the sink the test program exports (its CMake exports the symbol the
// way the telephony host does). Without a sink they go to standard error; the link driver's
// tests, whose binary exports none, see that path.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/failure_reason.h"

namespace {

std::mutex sinkMutex;
std::vector<std::string> sunk;

std::vector<std::string> TakeSunk() {
  std::lock_guard lock(sinkMutex);
  return std::exchange(sunk, {});
}

}  // namespace

// The program's reason sink, found by name as a module would find it.
extern "C" __attribute__((visibility("default"))) void QrvnFailureReasonSink(const char* text) {
  std::lock_guard lock(sinkMutex);
  sunk.emplace_back(text);
}

namespace qrvn::platform {
namespace {

TEST(FailureReason, ReachesTheProgramsSinkAsOneLine) {
  TakeSunk();
  const std::pair<std::string_view, std::string> cases[] = {
      {"COM5 (/dev/does-not-exist): no such device", "COM5 (/dev/does-not-exist): no such device"},
      {"", ""},
      // A reason is one line: a line end or NUL inside it would split it or cut it short.
      {"first\nsecond\r\n", "first second  "},
      {std::string_view("a\0b", 3), "a b"},
  };
  for (const auto& [text, line] : cases) {
    ReportFailureReason(text);
    EXPECT_EQ(TakeSunk(), std::vector<std::string>{line}) << text;
  }
}

TEST(FailureReason, ReasonsFromOtherThreadsArriveWhole) {
  TakeSunk();
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([i] { ReportFailureReason("reason " + std::to_string(i)); });
  }
  for (std::thread& t : threads) t.join();
  std::vector<std::string> got = TakeSunk();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"reason 0", "reason 1", "reason 2", "reason 3"}));
}

}  // namespace
}  // namespace qrvn::platform

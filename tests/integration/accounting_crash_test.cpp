// The accounting queue file survives a provider killed in the middle of its writes: the
// simulated PBX sends accounting records as fast as the link takes them, the telephony service
// (and the provider in it) is killed with SIGKILL, again and again, and `qrvn accounting` never
// shows a record that is half written or that the PBX did not send.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/command_run.h"
#include "tests/integration/service_fixture.h"

namespace {

using json = nlohmann::json;

constexpr int kRounds = 8;
constexpr int kFloodRecords = 5000;

class AccountingCrashEndToEnd : public qrvn::testing::ServiceEndToEnd {
 protected:
  // The sequence number of the last record `qrvn accounting` shows, or -1 without records.
  static int64_t LastSequence() {
    const qrvn::cli::Outcome run = qrvn::cli::Qrvn({"accounting", "--json"});
    std::istringstream lines(run.out);
    int64_t last = -1;
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) last = json::parse(line)["sequence"].get<int64_t>();
    }
    return last;
  }

  // Waits until a record newer than `after` is stored, for at most a minute: the simulator
  // queues the whole flood before the link carries the first record, which takes seconds
  // where the build is slow (a sanitizer's), so the flood is timed from its first record.
  static void WaitForRecordAfter(int64_t after) {
    for (int i = 0; i < 6000 && LastSequence() <= after; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The flood number of a record ("FLOOD000042" its description), or -1.
  static int FloodNumber(const json& record) {
    const auto text = record.find("description");
    const std::string value =
        text != record.end() && text->is_string() ? text->get<std::string>() : std::string();
    return value.rfind("FLOOD", 0) == 0 ? std::atoi(value.c_str() + 5) : -1;
  }
};

TEST_F(AccountingCrashEndToEnd, KilledWhileRecordsPourInNeverLeavesAHalfRecord) {
  std::mt19937 random(12345);
  size_t storedBefore = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t serve = StartServeProcess();
    ASSERT_GT(serve, 0);
    const int64_t before = LastSequence();
    Act("accounting flood " + std::to_string(kFloodRecords));
    WaitForRecordAfter(before);
    // Killed at another moment of the flood each time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 200));
    KillServeProcess(serve);

    const qrvn::cli::Outcome run = qrvn::cli::Qrvn({"accounting", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream lines(run.out);
    int64_t lastSequence = -1;
    size_t stored = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      const json record = json::parse(line);
      const int64_t sequence = record["sequence"].get<int64_t>();
      EXPECT_GT(sequence, lastSequence) << line;
      lastSequence = sequence;
      // Every record shown is one the PBX sent, whole.
      const int flood = FloodNumber(record);
      EXPECT_GE(flood, 1) << line;
      EXPECT_LE(flood, kFloodRecords) << line;
      ++stored;
    }
    // A record once stored is not lost by a later kill; only the slot being overwritten when
    // the kill came may be empty.
    EXPECT_GE(stored + 1, storedBefore);
    storedBefore = stored;
  }
  EXPECT_GT(storedBefore, 0u) << "no record was stored in any round";
}

}  // namespace

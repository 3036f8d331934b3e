// What the sustained-traffic benchmarks share: the VN9000 model's traffic at the rate whose
// events fill a 19200-baud link, the simulator run in a process of its own and driven over two
// pipes, and this process's CPU time and resident memory.
//
// The simulator's process takes "idle" (wait until everything queued is sent), "start RATE",
// "stop", "dump" (the simulator's log to standard error) and "quit", one a line; it answers
// "ready" once it serves COM3, "idle", and after the stop its tally ("tally EVENTS LEGS
// EXTENSION-LEGS TRUNK-LEGS RESENT GIVEN-UP BYTES") and its traffic line ("traffic ...").
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "bench/integration/paced_line.h"
#include "pbxsim/model.h"
#include "pbxsim/traffic.h"

namespace qrvn::bench {

inline constexpr uint32_t kBaud = 19200;
inline constexpr double kLinkBytesPerSecond = kBaud / 10.0;
inline constexpr uint64_t kSeed = 7;

// The generator's options at callsPerMinute: ring and talk times shorter than its defaults, so
// that at the filling rate most calls still find free extensions.
pbxsim::TrafficOptions Traffic(double callsPerMinute);
// Loads the VN9000 model (QRVN_VN9000_MODEL); false with the reason on standard error.
bool LoadVn9000(pbxsim::Model& model);
// The rate (calls a minute) whose framed events fill the link; *bytesPerCall the framed event
// bytes of one call.
double FillingRate(const pbxsim::Model& model, double* bytesPerCall);

// Runs the simulator until told to quit (see above); its exit status.
int SimulatorProcess(FILE* commands, FILE* reports);

// CPU seconds of this process so far (user and system).
double CpuSeconds();
// Resident memory of this process in bytes.
long ResidentBytes();
// Reads one line without its line end; false at the end.
bool ReadLine(FILE* from, std::string& line);

// Waits up to timeoutMs for done(), checking every 100 ms.
template <typename Done>
bool WaitFor(uint32_t timeoutMs, Done done) {
  const SteadyClock::time_point end = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (SteadyClock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace qrvn::bench

// What the sustained-traffic benchmarks share: the VN9000 model's traffic at the rate whose
// events fill 95% of a 19200-baud link, the simulator run in a process of its own and driven
// over two pipes, and this process's CPU time and resident memory.
//
// The traffic is the same in every run: the generator draws its calls from a fixed seed
// (--seed N to change it) on its own time line, and the rate comes from the model alone, not
// from the machine. The link is not paced: its stop-and-wait framing could not carry 95% of
// the line's rate as events at 19200 baud, so the bytes go through the pseudo-terminal as fast
// as the host acknowledges them, and the figure reported is the load offered to the link.
//
// The simulator's process takes "idle" (wait until everything queued is sent), "start RATE
// SEED", "stop", "dump" (the simulator's log to standard error) and "quit", one a line; it
// answers "ready" once it serves COM3, "idle", and after the stop its tally ("tally EVENTS
// LEGS EXTENSION-LEGS TRUNK-LEGS RESENT GIVEN-UP BYTES") and its traffic line ("traffic ...").
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/integration/paced_line.h"
#include "pbxsim/model.h"
#include "pbxsim/traffic.h"

namespace qrvn::service {
class TelephonyService;
}

namespace qrvn::bench {

inline constexpr uint32_t kBaud = 19200;
inline constexpr double kLinkBytesPerSecond = kBaud / 10.0;
// The share of the link's bytes the traffic's events are to fill.
inline constexpr double kLinkFill = 0.95;
inline constexpr uint64_t kDefaultSeed = 7;

// The generator's seed: --seed N of the command line, else kDefaultSeed.
uint64_t SeedOption(int argc, char** argv);
// The generator's options at callsPerMinute: ring and talk times shorter than its defaults, so
// that at the filling rate most calls still find free extensions.
pbxsim::TrafficOptions Traffic(double callsPerMinute, uint64_t seed);
// Loads the VN9000 model (QRVN_VN9000_MODEL); false with the reason on standard error.
bool LoadVn9000(pbxsim::Model& model);
// The rate (calls a minute) whose framed events fill kLinkFill of the link, the accounting
// reports after every call included as the running simulator sends them; *bytesPerCall the
// framed event bytes of one call.
double FillingRate(const pbxsim::Model& model, double* bytesPerCall);

// Runs the simulator until told to quit (see above); its exit status.
int SimulatorProcess(FILE* commands, FILE* reports);

// CPU seconds of this process so far (user and system).
double CpuSeconds();
// Resident memory of this process in bytes.
long ResidentBytes();
// The most resident memory this process has had, in bytes.
long PeakResidentBytes();
// Reads one line without its line end; false at the end.
bool ReadLine(FILE* from, std::string& line);
// Writes one line and flushes it.
void Send(FILE* to, const std::string& line);
// Forks a child that runs body on two pipe ends and exits with its status; the parent's ends
// in *to and *from. -1 when no pipe or child could be had.
pid_t Fork(int (*body)(FILE*, FILE*), FILE** to, FILE** from);

// The pipes of the service's process to the simulator's process and to the clients' process.
struct TrafficPipes {
  FILE* toSimulator;
  FILE* fromSimulator;
  FILE* toClients;
  FILE* fromClients;
};

// The log of a run's service (and of anything else of the run that logs), kept to be waited on.
class ServiceLog {
 public:
  // Takes one line (any thread).
  void operator()(const std::string& text);
  // Waits up to timeout for text to appear; false when it did not.
  bool WaitFor(const std::string& text, std::chrono::seconds timeout);
  // The log so far.
  std::string Text();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
};

// The set-up of a traffic run in the service's process: once the simulator serves COM3,
// installs the provider against it, starts service (which logs into log) and waits until the
// provider is up; then hands the clients' process the line connect gives (where the service
// listens, "connect ...") and waits until its clients are ready. False with the reason on
// standard error.
bool StartTrafficService(const TrafficPipes& pipes, service::TelephonyService& service,
                         ServiceLog& log, const std::function<std::string()>& connect);

// What one reading client of a traffic run counted.
struct ClientCount {
  std::atomic<uint64_t> events{0};
  std::atomic<uint64_t> newCalls{0};
  std::atomic<uint64_t> idle{0};
  std::atomic<uint64_t> dropped{0};
};

// Waits (up to 30 s) until every client saw legs calls appear and go idle, and 2 s more for
// anything stray; then the clients' line for the service's process: "counts" with the fewest
// and the most events a client read, the fewest new and idle calls, and the drops of all.
std::string CountsReport(const std::vector<ClientCount>& counts, uint64_t legs);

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

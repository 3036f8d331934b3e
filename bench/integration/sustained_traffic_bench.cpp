// Sustained traffic: the VN9000 model with 300 extensions (pbxsim/models/vn9000-cti1320.json),
// its traffic generator at the rate whose events fill 95% of a 19200-baud link, through the
// real link driver and the real provider started by the telephony host with every line open,
// for --seconds (default 90, at least 60, so that "after the first minute" exists), from the
// generator's seed --seed (default 7). The host
// deallocates every call that goes idle, as the telephony service does (TelephonyHost closes
// it with TSPI_lineCloseCall).
//
// The simulator runs in a process of its own (this program forked before any thread started),
// so that the CPU time and the resident memory of this process are the host side's alone:
// the host, the provider and the link driver. The processes talk over two pipes: "idle" (wait
// until everything queued is sent), "start RATE SEED", "stop", "dump" (the simulator's log to
// standard error) and "quit" one way; "ready", "idle" and, after the stop, the simulator's
// tally the other.
//
// The rate comes from the bytes per call: the same model and generator, accounting reports
// included, run first without a link on a manual clock, every event framed as the link frames
// it, and the rate is scaled until the framed events of a simulated hour come to 95% of the
// link's 1920 bytes a second. Ring and talk times are shorter than the generator's defaults, so
// that at that rate most calls still find free extensions. The link itself is not paced (see
// traffic_pbx.h): what is reported is the load offered to it.
//
// Checks: every call leg the simulator's events open is a call the host was told of
// (LINE_NEWCALL) and saw go idle, and no frame was given up (none lost: exit status 1 on a
// failure); the provider's memory-pool block count, as the link driver's monitor area shows it,
// is back to its value before the traffic once every call has closed (exit status 1 on a
// failure; SKIP when another process, such as a service running beside the benchmark, writes
// the area's counters); CPU of this process below 5% of one core over the traffic; resident
// memory at the end within 1 MiB of that after the first minute (these two are reported, never
// failed).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/integration/hosted_pbx.h"
#include "bench/integration/paced_line.h"
#include "bench/integration/traffic_pbx.h"
#include "linkdriver/monitor_layout.h"
#include "pbxsim/call_events.h"
#include "pbxsim/call_model.h"
#include "pbxsim/traffic.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/shared_memory.h"

namespace {

using qrvn::bench::CpuSeconds;
using qrvn::bench::FillingRate;
using qrvn::bench::kBaud;
using qrvn::bench::kLinkBytesPerSecond;
using qrvn::bench::LoadVn9000;
using qrvn::bench::ReadLine;
using qrvn::bench::ResidentBytes;
using qrvn::bench::SimulatorProcess;
using qrvn::bench::SteadyClock;
using qrvn::bench::WaitFor;
namespace pbxsim = qrvn::pbxsim;

constexpr int kDefaultSeconds = 90;
constexpr int kFirstMinute = 60;
constexpr double kCpuLimit = 0.05;
constexpr long kRssSlackBytes = 1024 * 1024;

// The provider's memory-pool block count as the link driver's monitor area shows it; false
// when the area is missing or another process wrote the counters last.
bool PoolBlocks(uint32_t& count) {
  namespace layout = qrvn::linkdriver::monitor;
  auto area = qrvn::platform::SharedArea::Open(layout::AreaNameOf(qrvn::platform::RootFolder()),
                                               layout::kAreaSize, false, true);
  if (!area) return false;
  uint32_t owner = 0;
  std::memcpy(&owner, area->Data() + layout::kCountersOwnerOffset, sizeof owner);
  std::memcpy(&count, area->Data() + layout::kAllocCountOffset, sizeof count);
  return owner == qrvn::platform::CurrentProcessId();
}

struct HostCount {
  std::atomic<uint64_t> newCalls{0};
  std::atomic<uint64_t> idle{0};
};

int ParseSeconds(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0)
      return std::max(kFirstMinute, std::atoi(argv[i + 1]));
  }
  return kDefaultSeconds;
}

int HostProcess(int seconds, uint64_t seed, FILE* commands, FILE* reports) {
  std::string line;
  if (!ReadLine(reports, line) || line != "ready") {
    std::fprintf(stderr, "simulator: %s\n", line.c_str());
    return 1;
  }
  pbxsim::Model model;
  if (!LoadVn9000(model)) return 1;
  double bytesPerCall = 0;
  const double rate = FillingRate(model, &bytesPerCall);

  HostCount host;
  qrvn::bench::HostedProvider provider(
      [&host](const qrvn::host::HostEvent& event) {
        if (event.message == LINE_NEWCALL) ++host.newCalls;
        if (event.message == LINE_CALLSTATE && event.param1 == LINECALLSTATE_IDLE) ++host.idle;
      },
      [&] {
        std::fprintf(commands, "idle\n");
        std::fflush(commands);
        std::string answer;
        ReadLine(reports, answer);
      });
  if (!provider.Ok()) {
    std::fprintf(stderr, "provider: %s\n", provider.Error().c_str());
    std::fprintf(commands, "dump\n");
    std::fflush(commands);
    return 1;
  }
  uint32_t poolStart = 0;
  const bool poolKnown = PoolBlocks(poolStart);
  std::printf(
      "VN9000, 300 extensions, %u lines open; %.0f framed event bytes a call: %.1f calls "
      "a minute fill %.0f%% of %u baud; seed %llu; %d s\n",
      provider.Lines(), bytesPerCall, rate, qrvn::bench::kLinkFill * 100, kBaud,
      static_cast<unsigned long long>(seed), seconds);
  std::fflush(stdout);

  const double cpuStart = CpuSeconds();
  const SteadyClock::time_point start = SteadyClock::now();
  std::fprintf(commands, "start %.3f %llu\n", rate, static_cast<unsigned long long>(seed));
  std::fflush(commands);
  std::this_thread::sleep_until(start + std::chrono::seconds(kFirstMinute));
  const long rssMinute = ResidentBytes();
  std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
  const long rssEnd = ResidentBytes();
  const double trafficSeconds = qrvn::bench::MsSince(start) / 1000.0;
  const double cpu = (CpuSeconds() - cpuStart) / trafficSeconds;

  std::fprintf(commands, "stop\n");
  std::fflush(commands);
  std::string tallyLine;
  std::string trafficLine;
  unsigned long long events = 0, legs = 0, extensionLegs = 0, trunkLegs = 0, wireBytes = 0;
  unsigned resends = 0, givenUp = 0;
  if (!ReadLine(reports, tallyLine) || !ReadLine(reports, trafficLine) ||
      std::sscanf(tallyLine.c_str(), "tally %llu %llu %llu %llu %u %u %llu", &events, &legs,
                  &extensionLegs, &trunkLegs, &resends, &givenUp, &wireBytes) != 7) {
    std::fprintf(stderr, "the simulator did not report its tally\n");
    return 1;
  }
  // Every call the simulator opened has ended with the stop; the host must see them all go.
  WaitFor(30000, [&] { return host.idle.load() >= legs && host.newCalls.load() >= legs; });
  WaitFor(3000, [&] { return false; });  // the last closes, and anything stray
  uint32_t poolEnd = 0;
  bool poolBack = false;
  bool poolStillKnown = poolKnown;
  if (poolKnown) {
    poolBack = WaitFor(10000, [&] {
      poolStillKnown = PoolBlocks(poolEnd);
      return poolStillKnown && poolEnd == poolStart;
    });
  }
  provider.Shutdown();

  std::printf("simulator: %s\n", trafficLine.c_str() + std::strlen("traffic "));
  std::printf(
      "link (not paced): %llu bytes to the host in %.0f s = %.0f%% of %u baud; %llu events; "
      "%u frames resent, %u given up\n",
      wireBytes, trafficSeconds, 100.0 * wireBytes / trafficSeconds / kLinkBytesPerSecond, kBaud,
      events, resends, givenUp);
  std::printf(
      "calls: simulator opened %llu (%llu on extensions, %llu on trunks); host told of "
      "%llu, saw %llu go idle\n",
      legs, extensionLegs, trunkLegs, static_cast<unsigned long long>(host.newCalls.load()),
      static_cast<unsigned long long>(host.idle.load()));
  std::printf("host process CPU: %.2f%% of one core\n", cpu * 100);
  std::printf("resident memory: %.2f MiB after the first minute, %.2f MiB at the end (%+.0f KiB)\n",
              rssMinute / 1048576.0, rssEnd / 1048576.0, (rssEnd - rssMinute) / 1024.0);
  // Another process that runs the link driver (a service beside the benchmark) writes the
  // same monitor area: its counts say nothing of this provider's pool.
  const bool poolChecked = poolKnown && poolStillKnown;
  if (poolChecked) {
    std::printf("provider pool blocks: %u before the traffic, %u after every call closed\n",
                poolStart, poolEnd);
  } else {
    std::printf(
        "provider pool blocks: unknown (the monitor area is missing or another process wrote "
        "its counters)\n");
  }

  const bool noneLost = givenUp == 0 && host.newCalls.load() == legs && host.idle.load() == legs;
  std::printf("%s: no event lost\n", noneLost ? "PASS" : "FAIL");
  std::printf("%s: pool back to its start-up count\n",
              !poolChecked ? "SKIP" : (poolBack ? "PASS" : "FAIL"));
  std::printf("%s: CPU below %.0f%% of one core\n", cpu < kCpuLimit ? "PASS" : "FAIL",
              kCpuLimit * 100);
  std::printf("%s: resident memory within 1 MiB of the first minute's\n",
              std::labs(rssEnd - rssMinute) <= kRssSlackBytes ? "PASS" : "FAIL");
  return noneLost && (poolBack || !poolChecked) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = ParseSeconds(argc, argv);
  const uint64_t seed = qrvn::bench::SeedOption(argc, argv);
  qrvn::bench::UseRealTime();
  qrvn::bench::ScratchRoot root;
  if (!root.Ok()) {
    std::fprintf(stderr, "no scratch folder for QRVN_ROOT\n");
    return 1;
  }
  int toSimulator[2];
  int toHost[2];
  if (pipe(toSimulator) != 0 || pipe(toHost) != 0) return 1;
  std::fflush(nullptr);
  // Forked before any thread exists; both sides share the scratch root (the registry of COM3).
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(toSimulator[1]);
    close(toHost[0]);
    FILE* commands = fdopen(toSimulator[0], "r");
    FILE* reports = fdopen(toHost[1], "w");
    const int status = SimulatorProcess(commands, reports);
    std::fflush(nullptr);
    _exit(status);
  }
  close(toSimulator[0]);
  close(toHost[1]);
  FILE* commands = fdopen(toSimulator[1], "w");
  FILE* reports = fdopen(toHost[0], "r");
  const int status = HostProcess(seconds, seed, commands, reports);
  std::fprintf(commands, "quit\n");
  std::fclose(commands);
  int childStatus = 0;
  waitpid(child, &childStatus, 0);
  std::fclose(reports);
  return status;
}

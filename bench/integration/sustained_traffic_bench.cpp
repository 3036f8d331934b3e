// Sustained traffic: the VN9000 model with 300 extensions (pbxsim/models/vn9000-cti1320.json),
// its traffic generator at the rate whose events fill a 19200-baud link, through the real link
// driver and the real provider started by the telephony host with every line open, for
// --seconds (default 90, at least 60, so that "after the first minute" exists). The host
// deallocates every call that goes idle, as the telephony service does (TelephonyHost closes
// it with TSPI_lineCloseCall).
//
// The simulator runs in a process of its own (this program forked before any thread started),
// so that the CPU time and the resident memory of this process are the host side's alone:
// the host, the provider and the link driver. The processes talk over two pipes: "idle" (wait
// until everything queued is sent), "start RATE", "stop", "dump" (the simulator's log to
// standard error) and "quit" one way; "ready", "idle" and, after the stop, the simulator's
// tally the other.
//
// The rate comes from the bytes per call: the same model and generator run first without a
// link on a manual clock, every event framed as the link frames it, and the rate is scaled
// until the framed events of a simulated hour come to the link's 1920 bytes a second. Ring and
// talk times are shorter than the generator's defaults, so that at that rate most calls still
// find free extensions. The link itself is not paced (its stop-and-wait framing could not carry
// a full line's worth of events at 19200 baud; the load is what counts here).
//
// Checks: every call leg the simulator's events open is a call the host was told of
// (LINE_NEWCALL) and saw go idle, and no frame was given up (none lost: exit status 1 on a
// failure); the provider's memory-pool block count, as the link driver's monitor area shows it,
// is back to its value before the traffic once every call has closed (exit status 1 on a
// failure); CPU of this process below 5% of one core over the traffic; resident memory at the
// end within 1 MiB of that after the first minute (these two are reported, never failed).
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
#include "linkdriver/monitor_layout.h"
#include "pbxsim/call_events.h"
#include "pbxsim/call_model.h"
#include "pbxsim/traffic.h"
#include "platform/process.h"
#include "platform/shared_memory.h"

namespace {

using qrvn::bench::SteadyClock;
namespace pbxsim = qrvn::pbxsim;

constexpr uint32_t kBaud = 19200;
constexpr double kLinkBytesPerSecond = kBaud / 10.0;
constexpr uint64_t kSeed = 7;
constexpr int kDefaultSeconds = 90;
constexpr int kFirstMinute = 60;
constexpr double kCpuLimit = 0.05;
constexpr long kRssSlackBytes = 1024 * 1024;

pbxsim::TrafficOptions Traffic(double callsPerMinute) {
  pbxsim::TrafficOptions options;
  options.callsPerMinute = callsPerMinute;
  options.seed = kSeed;
  options.ringMinMs = 1000;
  options.ringMaxMs = 4000;
  options.talkMinMs = 2000;
  options.talkMaxMs = 10000;
  return options;
}

bool LoadVn9000(pbxsim::Model& model) {
  std::string error;
  if (pbxsim::LoadModel(QRVN_VN9000_MODEL, model, &error)) return true;
  std::fprintf(stderr, "%s\n", error.c_str());
  return false;
}

// Framed event bytes a second at this rate: the model and the generator alone, an hour on a
// manual clock, each event framed as the link frames it.
double EventBytesPerSecond(const pbxsim::Model& model, double callsPerMinute, double* perCall) {
  pbxsim::CallModel calls(model, pbxsim::CtiWord(model.ctiVersion));
  uint64_t bytes = 0;
  calls.SetSink([&bytes](const pbxsim::Bytes& message) {
    bytes += pbxsim::EncodeFrame(pbxsim::Framing::Binary, '0', {message}).size();
  });
  pbxsim::TrafficGenerator generator(calls, Traffic(callsPerMinute));
  constexpr uint64_t kHourMs = 3600 * 1000;
  for (uint64_t now = 0; now <= kHourMs; now += 100) generator.Advance(now);
  const pbxsim::TrafficStats stats = generator.Stats();
  *perCall = stats.attempts > 0 ? static_cast<double>(bytes) / stats.attempts : 0.0;
  return static_cast<double>(bytes) / (kHourMs / 1000.0);
}

// The rate (calls a minute) whose events fill the link.
double FillingRate(const pbxsim::Model& model, double* bytesPerCall) {
  double rate = 60;
  for (int round = 0; round < 4; ++round) {
    const double bytesPerSecond = EventBytesPerSecond(model, rate, bytesPerCall);
    if (bytesPerSecond <= 0) break;
    rate *= kLinkBytesPerSecond / bytesPerSecond;
  }
  return rate;
}

// ---- The simulator's process ----

// The simulator's side of the count: event messages on the wire and the call legs they open
// per device (a device's first event opens one; ClearInform or ServiceEndedInform about it
// closes it).
struct Tally {
  uint64_t bytesOut = 0;  // everything the simulator wrote: frames and acknowledgements
  uint64_t events = 0;
  uint64_t legs = 0;
  uint64_t extensionLegs = 0;
  uint64_t trunkLegs = 0;
  std::vector<bool> inLeg;
};

void Count(const pbxsim::CallModel& calls, Tally& tally, const pbxsim::Message& message) {
  const pbxsim::Param* first = message.Find(1);
  if (first == nullptr) first = message.At(0);
  ++tally.events;
  if (first == nullptr) return;
  const int device = calls.Locate(first->value);
  if (device < 0) return;
  if (message.code == pbxsim::kClearInform || message.code == pbxsim::kServiceEndedInform) {
    tally.inLeg[static_cast<size_t>(device)] = false;
    return;
  }
  if (message.code == pbxsim::kFeatureStatReportInform ||
      tally.inLeg[static_cast<size_t>(device)]) {
    return;
  }
  tally.inLeg[static_cast<size_t>(device)] = true;
  ++tally.legs;
  if (first->value[0] == 1) ++tally.extensionLegs;
  if (first->value[0] == 2) ++tally.trunkLegs;
}

// Runs the simulator until told to quit; its exit status.
int SimulatorProcess(FILE* commands, FILE* reports) {
  pbxsim::Model model;
  if (!LoadVn9000(model)) return 1;
  std::mutex mutex;
  Tally tally;
  pbxsim::CallModel* calls = nullptr;
  qrvn::bench::WireEvents wire([&](const pbxsim::Message& message, SteadyClock::time_point) {
    if (calls != nullptr) Count(*calls, tally, message);
  });
  qrvn::bench::PacedPbx pbx(std::move(model), qrvn::pbxsim::LinkOptions{},
                            [&](const uint8_t* data, size_t size, SteadyClock::time_point at) {
                              std::lock_guard lock(mutex);
                              tally.bytesOut += size;
                              wire.Feed(data, size, at);
                            });
  if (!pbx.Ok()) {
    std::fprintf(reports, "error %s\n", pbx.Error().c_str());
    return 1;
  }
  {
    std::lock_guard lock(mutex);
    calls = &pbx.Simulator().GetPbx().Calls();
    tally.inLeg.assign(static_cast<size_t>(calls->DeviceCount()), false);
  }
  std::fprintf(reports, "ready\n");
  std::fflush(reports);
  char line[128];
  pbxsim::Link::Counters before;  // the link's counters when the traffic started
  while (std::fgets(line, sizeof line, commands) != nullptr) {
    double rate = 0;
    if (std::strncmp(line, "idle", 4) == 0) {
      pbx.Simulator().GetLink().WaitIdle(10000);
      std::fprintf(reports, "idle\n");
      std::fflush(reports);
    } else if (std::sscanf(line, "start %lf", &rate) == 1) {
      {
        std::lock_guard lock(mutex);
        tally.bytesOut = tally.events = tally.legs = tally.extensionLegs = tally.trunkLegs = 0;
      }
      before = pbx.Simulator().GetLink().GetCounters();
      pbx.Simulator().StartTraffic(Traffic(rate));
    } else if (std::strncmp(line, "stop", 4) == 0) {
      pbx.Simulator().StopTraffic();
      pbx.Simulator().GetLink().WaitIdle(30000);
      const pbxsim::Link::Counters link = pbx.Simulator().GetLink().GetCounters();
      const std::string traffic = pbx.Simulator().Control("traffic").text;
      std::lock_guard lock(mutex);
      std::fprintf(reports, "tally %llu %llu %llu %llu %u %u %llu\n",
                   static_cast<unsigned long long>(tally.events),
                   static_cast<unsigned long long>(tally.legs),
                   static_cast<unsigned long long>(tally.extensionLegs),
                   static_cast<unsigned long long>(tally.trunkLegs), link.resends - before.resends,
                   link.givenUp - before.givenUp, static_cast<unsigned long long>(tally.bytesOut));
      std::fprintf(reports, "traffic %s\n", traffic.c_str());
      std::fflush(reports);
    } else if (std::strncmp(line, "dump", 4) == 0) {
      pbx.DumpLog();
    } else if (std::strncmp(line, "quit", 4) == 0) {
      break;
    }
  }
  return 0;
}

// ---- The host's process ----

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long ResidentBytes() {
  long pages = 0;
  long resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

// The provider's memory-pool block count as the link driver's monitor area shows it; false
// when the area is missing or another process wrote the counters last.
bool PoolBlocks(uint32_t& count) {
  namespace layout = qrvn::linkdriver::monitor;
  auto area = qrvn::platform::SharedArea::Open(layout::kAreaName, layout::kAreaSize, false, true);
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

bool ReadLine(FILE* from, std::string& line) {
  char buffer[512];
  if (std::fgets(buffer, sizeof buffer, from) == nullptr) return false;
  line = buffer;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return true;
}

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

int HostProcess(int seconds, FILE* commands, FILE* reports) {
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
      "a minute fill %u baud; %d s\n",
      provider.Lines(), bytesPerCall, rate, kBaud, seconds);
  std::fflush(stdout);

  const double cpuStart = CpuSeconds();
  const SteadyClock::time_point start = SteadyClock::now();
  std::fprintf(commands, "start %.3f\n", rate);
  std::fflush(commands);
  std::this_thread::sleep_until(start + std::chrono::seconds(kFirstMinute));
  const long rssMinute = ResidentBytes();
  std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
  const long rssEnd = ResidentBytes();
  const double cpu = (CpuSeconds() - cpuStart) / (qrvn::bench::MsSince(start) / 1000.0);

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
  const double trafficSeconds = qrvn::bench::MsSince(start) / 1000.0;
  // Every call the simulator opened has ended with the stop; the host must see them all go.
  WaitFor(30000, [&] { return host.idle.load() >= legs && host.newCalls.load() >= legs; });
  WaitFor(3000, [&] { return false; });  // the last closes, and anything stray
  uint32_t poolEnd = 0;
  bool poolBack = false;
  if (poolKnown) {
    poolBack = WaitFor(10000, [&] { return PoolBlocks(poolEnd) && poolEnd == poolStart; });
  }
  provider.Shutdown();

  std::printf("simulator: %s\n", trafficLine.c_str() + std::strlen("traffic "));
  std::printf(
      "link: %llu bytes to the host in %.0f s = %.0f%% of %u baud; %llu events; "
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
  if (poolKnown) {
    std::printf("provider pool blocks: %u before the traffic, %u after every call closed\n",
                poolStart, poolEnd);
  } else {
    std::printf(
        "provider pool blocks: unknown (the monitor area is missing or not this "
        "process's)\n");
  }

  const bool noneLost = givenUp == 0 && host.newCalls.load() == legs && host.idle.load() == legs;
  std::printf("%s: no event lost\n", noneLost ? "PASS" : "FAIL");
  std::printf("%s: pool back to its start-up count\n", poolBack ? "PASS" : "FAIL");
  std::printf("%s: CPU below %.0f%% of one core\n", cpu < kCpuLimit ? "PASS" : "FAIL",
              kCpuLimit * 100);
  std::printf("%s: resident memory within 1 MiB of the first minute's\n",
              std::labs(rssEnd - rssMinute) <= kRssSlackBytes ? "PASS" : "FAIL");
  return noneLost && poolBack ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = ParseSeconds(argc, argv);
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
  const int status = HostProcess(seconds, commands, reports);
  std::fprintf(commands, "quit\n");
  std::fclose(commands);
  int childStatus = 0;
  waitpid(child, &childStatus, 0);
  std::fclose(reports);
  return status;
}

/*
 * Shared helpers of the sustained-traffic benchmarks. SimulatorProcess loads the model and runs a
 * PacedPbx whose written bytes are counted and decoded by WireEvents into Count, which keeps a
 * mutex-guarded Tally of events and per-device legs; commands arrive one line at a time over a
 * pipe. FillingRate replays the call model offline on a manual clock to find the rate that fills
 * the link. Fork runs such a process as a child on two pipes. StartTrafficService performs the
 * handshake in order: simulator ready, provider installed, service started, provider up in the
 * log, then clients ready; CountsReport polls the clients' counters.
 */
#include "bench/integration/traffic_pbx.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "bench/integration/hosted_pbx.h"
#include "host/service/telephony_service.h"
#include "pbxsim/call_events.h"
#include "pbxsim/call_model.h"

namespace qrvn::bench {
namespace {

// The simulator's side of the count: event messages on the wire and the call legs they open
// per device. A leg opens with the event that starts a service at a device or offers it a
// call (the events on which the provider announces a new call) and closes with ClearInform or
// ServiceEndedInform about it. Other reports about a device open nothing: the accounting record
// of a call comes after its clearing.
struct Tally {
  // Added in the writer callback under the mutex, and zeroed at each "start".
  uint64_t bytesOut = 0;  // everything the simulator wrote: frames and acknowledgements
  uint64_t events = 0;
  uint64_t legs = 0;
  uint64_t extensionLegs = 0;
  uint64_t trunkLegs = 0;
  // Indexed by the device index that Locate returns; sized once after the PBX starts and never
  // cleared by "start", so a leg open across a stop stays open.
  std::vector<bool> inLeg;
};

// Every message counts as an event, even one with no parameter or no known device. A
// ServiceBeginInform for a device followed by an AcceptInform for the same device opens one leg,
// not two, because the second finds inLeg already set.
void Count(const pbxsim::CallModel& calls, Tally& tally, const pbxsim::Message& message) {
  const pbxsim::Param* first = message.Find(1);
  if (first == nullptr) first = message.At(0);
  ++tally.events;
  if (first == nullptr) return;
  // A negative index means the value names no device of the model, so the message opens and closes
  // nothing.
  const int device = calls.Locate(first->value);
  if (device < 0) return;
  if (message.code == pbxsim::kClearInform || message.code == pbxsim::kServiceEndedInform) {
    tally.inLeg[static_cast<size_t>(device)] = false;
    return;
  }
  const bool opens = message.code == pbxsim::kServiceBeginInform ||
                     message.code == pbxsim::kAcceptInform || message.code == pbxsim::kRecall;
  if (!opens || tally.inLeg[static_cast<size_t>(device)]) return;
  tally.inLeg[static_cast<size_t>(device)] = true;
  ++tally.legs;
  // A first byte of 1 counts as an extension leg and 2 as a trunk leg; any other value counts only
  // in legs.
  if (first->value[0] == 1) ++tally.extensionLegs;
  if (first->value[0] == 2) ++tally.trunkLegs;
}

}  // namespace

uint64_t SeedOption(int argc, char** argv) {
  // i + 1 < argc guarantees a value follows the flag, and the first --seed wins; strtoull gives 0
  // for text that is not a number.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seed") == 0) return std::strtoull(argv[i + 1], nullptr, 10);
  }
  return kDefaultSeed;
}

pbxsim::TrafficOptions Traffic(double callsPerMinute, uint64_t seed) {
  pbxsim::TrafficOptions options;
  options.callsPerMinute = callsPerMinute;
  options.seed = seed;
  // Ring lasts 1 to 4 s and talk 2 to 10 s.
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

namespace {

// Framed event bytes a second at this rate: the model and the generator alone, an hour on a
// manual clock, each event framed as the link frames it.
double EventBytesPerSecond(const pbxsim::Model& model, double callsPerMinute, double* perCall) {
  // A fresh call model for each call, so every round starts with no calls standing.
  pbxsim::CallModel calls(model, pbxsim::CtiWord(model.ctiVersion));
  // The running simulator sends an accounting record and an SMDR line after every call: about
  // two fifths of the link's bytes.
  calls.SetAccounting(true, true);
  uint64_t bytes = 0;
  calls.SetSink([&bytes](const pbxsim::Bytes& message) {
    // Each message is framed on its own, so the size includes one frame's overhead per message.
    bytes += pbxsim::EncodeFrame(pbxsim::Framing::Binary, '0', {message}).size();
  });
  pbxsim::TrafficGenerator generator(calls, Traffic(callsPerMinute, kDefaultSeed));
  constexpr uint64_t kHourMs = 3600 * 1000;
  // The clock advances in 100 ms steps, 36001 calls in all; no real time passes.
  for (uint64_t now = 0; now <= kHourMs; now += 100) generator.Advance(now);
  const pbxsim::TrafficStats stats = generator.Stats();
  *perCall = stats.attempts > 0 ? static_cast<double>(bytes) / stats.attempts : 0.0;
  return static_cast<double>(bytes) / (kHourMs / 1000.0);
}

}  // namespace

// The rate (calls a minute) whose events fill kLinkFill of the link.
double FillingRate(const pbxsim::Model& model, double* bytesPerCall) {
  // Starts at 60 calls a minute and scales by target over measured four times. If 60 gives 912
  // B/s, the target 0.95 × 1920 = 1824 makes the next rate 120; further rounds absorb any
  // difference between the generator's calls at different rates.
  double rate = 60;
  for (int round = 0; round < 4; ++round) {
    const double bytesPerSecond = EventBytesPerSecond(model, rate, bytesPerCall);
    // With no bytes the rate is left as it is.
    if (bytesPerSecond <= 0) break;
    rate *= kLinkFill * kLinkBytesPerSecond / bytesPerSecond;
  }
  return rate;
}

// Runs the simulator until told to quit; its exit status.
int SimulatorProcess(FILE* commands, FILE* reports) {
  pbxsim::Model model;
  if (!LoadVn9000(model)) return 1;
  std::mutex mutex;
  Tally tally;
  pbxsim::CallModel* calls = nullptr;
  // Runs inside Feed, which the writer callback calls with the mutex held; messages seen before
  // calls is set are not counted.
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
    // Set under the mutex so the writer callback sees either null or a sized inLeg.
    calls = &pbx.Simulator().GetPbx().Calls();
    tally.inLeg.assign(static_cast<size_t>(calls->DeviceCount()), false);
  }
  // "ready" is sent only once the tally can count.
  std::fprintf(reports, "ready\n");
  std::fflush(reports);
  char line[128];
  // If "stop" comes before any "start", the differences are taken against default-constructed
  // counters.
  pbxsim::Link::Counters before;  // the link's counters when the traffic started
  while (std::fgets(line, sizeof line, commands) != nullptr) {
    double rate = 0;
    unsigned long long seed = 0;
    // Only the first four characters are compared, so any line starting with a command word
    // matches.
    if (std::strncmp(line, "idle", 4) == 0) {
      // The answer is sent after the wait whatever its outcome.
      pbx.Simulator().GetLink().WaitIdle(10000);
      std::fprintf(reports, "idle\n");
      std::fflush(reports);
    } else if (std::sscanf(line, "start %lf %llu", &rate, &seed) == 2) {
      {
        std::lock_guard lock(mutex);
        // Only the counters are zeroed; inLeg keeps the legs already open.
        tally.bytesOut = tally.events = tally.legs = tally.extensionLegs = tally.trunkLegs = 0;
      }
      // Taken before the traffic starts so resends and give-ups are this run's alone.
      before = pbx.Simulator().GetLink().GetCounters();
      pbx.Simulator().StartTraffic(Traffic(rate, seed));
    } else if (std::strncmp(line, "stop", 4) == 0) {
      pbx.Simulator().StopTraffic();
      // Waiting for the link to go idle lets queued events be written and counted before the tally
      // is read.
      pbx.Simulator().GetLink().WaitIdle(30000);
      const pbxsim::Link::Counters link = pbx.Simulator().GetLink().GetCounters();
      const std::string traffic = pbx.Simulator().Control("traffic").text;
      // Held while printing so the writer cannot change the tally partway through the line.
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
      // "quit" and the end of the command pipe both end the process with status 0.
      break;
    }
  }
  return 0;
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Microseconds are converted to seconds.
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long ResidentBytes() {
  long pages = 0;
  long resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    // The second field of statm is resident pages; a failed read or a missing file gives 0.
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

long PeakResidentBytes() {
  long kib = 0;
  if (FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      // VmHWM is in kB; if no such line is found the result is 0.
      if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    }
    std::fclose(status);
  }
  return kib * 1024;
}

bool ReadLine(FILE* from, std::string& line) {
  char buffer[512];
  // A line longer than 511 characters comes back in pieces over several calls.
  if (std::fgets(buffer, sizeof buffer, from) == nullptr) return false;
  line = buffer;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return true;
}

void Send(FILE* to, const std::string& line) {
  std::fprintf(to, "%s\n", line.c_str());
  std::fflush(to);
}

pid_t Fork(int (*body)(FILE*, FILE*), FILE** to, FILE** from) {
  int down[2];
  int up[2];
  if (pipe(down) != 0 || pipe(up) != 0) return -1;
  // All stdio buffers are flushed before fork so buffered output is not written twice, once by
  // each process.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    close(down[1]);
    close(up[0]);
    // The child closes the parent's ends; body reads from down and writes to up.
    const int status = body(fdopen(down[0], "r"), fdopen(up[1], "w"));
    std::fflush(nullptr);
    // _exit skips the exit handlers and static destructors of the copied parent state.
    _exit(status);
  }
  // The parent closes the child's ends so it sees end of file once the child exits.
  close(down[0]);
  close(up[1]);
  *to = fdopen(down[1], "w");
  *from = fdopen(up[0], "r");
  return child;
}

void ServiceLog::operator()(const std::string& text) {
  std::lock_guard guard(mutex_);
  // Each call appends one line and wakes every waiter.
  text_ += text + "\n";
  changed_.notify_all();
}

bool ServiceLog::WaitFor(const std::string& text, std::chrono::seconds timeout) {
  std::unique_lock lock(mutex_);
  // The whole log is searched, so text that is already there returns at once.
  return changed_.wait_for(lock, timeout, [&] { return text_.find(text) != std::string::npos; });
}

std::string ServiceLog::Text() {
  std::lock_guard guard(mutex_);
  return text_;
}

bool StartTrafficService(const TrafficPipes& pipes, service::TelephonyService& service,
                         ServiceLog& log, const std::function<std::string()>& connect) {
  std::string line;
  // The first line must be exactly "ready"; on end of file the reason printed is empty.
  if (!ReadLine(pipes.fromSimulator, line) || line != "ready") {
    std::fprintf(stderr, "simulator: %s\n", line.c_str());
    return false;
  }
  std::string error;
  const bool installed = InstallProvider(
      [&] {
        Send(pipes.toSimulator, "idle");
        std::string answer;
        ReadLine(pipes.fromSimulator, answer);
      },
      &error);
  if (!installed) {
    std::fprintf(stderr, "provider: %s\n", error.c_str());
    return false;
  }
  if (!service.Start(&error)) {
    std::fprintf(stderr, "the service does not start: %s\n", error.c_str());
    return false;
  }
  // The marker ") up:" has 90 s to appear; on timeout the simulator is asked to dump its own log
  // as well.
  if (!log.WaitFor(") up:", std::chrono::seconds(90))) {
    std::fprintf(stderr, "the provider did not come up:\n%s", log.Text().c_str());
    Send(pipes.toSimulator, "dump");
    return false;
  }
  // connect() is called only after the provider is up.
  Send(pipes.toClients, connect());
  if (!ReadLine(pipes.fromClients, line) || line != "ready") {
    std::fprintf(stderr, "clients: %s\n", line.c_str());
    return false;
  }
  return true;
}

std::string CountsReport(const std::vector<ClientCount>& counts, uint64_t legs) {
  // The report follows whether or not every client reached legs new and idle calls within 30 s.
  WaitFor(30000, [&] {
    return std::all_of(counts.begin(), counts.end(),
                       [&](const ClientCount& c) { return c.newCalls >= legs && c.idle >= legs; });
  });
  // The predicate is always false, so this is a fixed 2 s pause.
  WaitFor(2000, [] { return false; });  // anything stray after the last idle
  // With no clients, the minimums stay at UINT64_MAX and maxEvents stays at 0.
  uint64_t minEvents = UINT64_MAX, maxEvents = 0, minNew = UINT64_MAX, minIdle = UINT64_MAX,
           dropped = 0;
  for (const ClientCount& c : counts) {
    minEvents = std::min<uint64_t>(minEvents, c.events);
    maxEvents = std::max<uint64_t>(maxEvents, c.events);
    minNew = std::min<uint64_t>(minNew, c.newCalls);
    minIdle = std::min<uint64_t>(minIdle, c.idle);
    dropped += c.dropped;
  }
  char report[160];
  std::snprintf(report, sizeof report, "counts %llu %llu %llu %llu %llu",
                static_cast<unsigned long long>(minEvents),
                static_cast<unsigned long long>(maxEvents), static_cast<unsigned long long>(minNew),
                static_cast<unsigned long long>(minIdle), static_cast<unsigned long long>(dropped));
  return report;
}

}  // namespace qrvn::bench

// Event to callback latency: the time from the last byte of a call event's frame written into
// the pseudo-terminal by the PBX simulator to the LINE_CALLSTATE it causes arriving in the
// telephony host's event callback, through the real link driver (qrvnsdrv) and the real
// provider module (qrvntapi.tsp). Each call is an extension going off-hook (ServiceBeginInform:
// dial tone) and on-hook again (ServiceEndedInform: idle), one event at a time, so every
// sample is one frame and one call state. The baseline, measured in the same run, is the
// round trip of a frame-sized message through a bare pseudo-terminal and an echo on its slave
// side. The link is not paced: the wire time is not what is measured.
//
// Target: p99 below 1 ms above the echo's p99. A call state that never arrives is a lost event
// and fails the run (exit status 1); a latency above the target is reported as FAIL only.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/integration/hosted_pbx.h"
#include "bench/integration/paced_line.h"
#include "pbxsim/call_events.h"
#include "platform/pty.h"

namespace {

using qrvn::bench::Spread;
using qrvn::bench::SpreadOf;
using qrvn::bench::SteadyClock;

constexpr int kDefaultCalls = 300;
constexpr double kTargetMs = 1.0;
constexpr size_t kEchoBytes = 24;  // about an event frame
constexpr auto kEventTimeout = std::chrono::seconds(5);

double Ms(SteadyClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Round trips of a frame-sized message through a bare pseudo-terminal with an echo on its
// slave side; empty when the terminal cannot be had.
std::vector<double> EchoRoundTrips(int count) {
  std::string error;
  auto master = qrvn::platform::PseudoTerminal::Create(&error);
  if (!master) return {};
  auto slave = qrvn::platform::PseudoTerminal::OpenTerminal(master->SlavePath(), &error);
  if (!slave) return {};
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    uint8_t buffer[256];
    while (!stop) {
      slave->WaitReadable(50);
      for (int32_t n; (n = slave->Read(buffer, sizeof buffer)) > 0;) {
        slave->Write(buffer, static_cast<size_t>(n));
      }
    }
  });
  std::vector<double> samples;
  uint8_t message[kEchoBytes];
  std::memset(message, 0x41, sizeof message);
  for (int i = 0; i < count; ++i) {
    const SteadyClock::time_point start = SteadyClock::now();
    master->Write(message, sizeof message);
    size_t back = 0;
    uint8_t buffer[256];
    while (back < sizeof message) {
      if (!master->WaitReadable(1000)) break;
      const int32_t n = master->Read(buffer, sizeof buffer);
      if (n < 0) break;
      back += static_cast<size_t>(n);
    }
    if (back < sizeof message) break;
    samples.push_back(Ms(SteadyClock::now() - start));
  }
  stop = true;
  slave->WakeUp();
  echo.join();
  return samples;
}

// One probe at a time: the event code whose frame is awaited and the call state it causes.
// Either may be noted first: the simulator's thread notes its frame only after the write
// returned, and the host may have taken the event and called back by then.
struct Probe {
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false;
  uint8_t code = 0;
  DWORD state = 0;
  bool written = false;
  SteadyClock::time_point writtenAt;
  bool arrived = false;
  SteadyClock::time_point arrivedAt;
  int arrivedFirst = 0;  // call states that came before their frame was noted
};

int ParseCalls(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--calls") == 0) return std::max(1, std::atoi(argv[i + 1]));
  }
  return kDefaultCalls;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = ParseCalls(argc, argv);
  qrvn::bench::UseRealTime();
  qrvn::bench::ScratchRoot root;
  if (!root.Ok()) {
    std::fprintf(stderr, "no scratch folder for QRVN_ROOT\n");
    return 1;
  }

  const Spread echo = SpreadOf(EchoRoundTrips(2 * calls));
  if (echo.median <= 0) {
    std::fprintf(stderr, "the echo baseline could not run\n");
    return 1;
  }

  Probe probe;
  std::mutex wireMutex;  // the link's two threads write
  qrvn::bench::WireEvents wire(
      [&](const qrvn::pbxsim::Message& message, SteadyClock::time_point at) {
        std::lock_guard lock(probe.mutex);
        if (probe.armed && !probe.written && message.code == probe.code) {
          probe.written = true;
          probe.writtenAt = at;
          probe.changed.notify_all();
        }
      });
  qrvn::bench::PacedPbx pbx(qrvn::pbxsim::DefaultModel(), qrvn::pbxsim::LinkOptions{},
                            [&](const uint8_t* data, size_t size, SteadyClock::time_point at) {
                              std::lock_guard lock(wireMutex);
                              wire.Feed(data, size, at);
                            });
  if (!pbx.Ok()) {
    std::fprintf(stderr, "simulator: %s\n", pbx.Error().c_str());
    return 1;
  }
  qrvn::bench::HostedProvider provider(
      [&](const qrvn::host::HostEvent& event) {
        const SteadyClock::time_point now = SteadyClock::now();
        if (event.message != LINE_CALLSTATE) return;
        std::lock_guard lock(probe.mutex);
        if (probe.armed && !probe.arrived && event.param1 == probe.state) {
          probe.arrived = true;
          probe.arrivedAt = now;
          if (!probe.written) ++probe.arrivedFirst;
          probe.changed.notify_all();
        }
      },
      [&] { pbx.Simulator().GetLink().WaitIdle(10000); });
  if (!provider.Ok()) {
    std::fprintf(stderr, "provider: %s\n", provider.Error().c_str());
    pbx.DumpLog();
    return 1;
  }

  // One action and the call state its single event causes; the latency in ms, or a negative
  // value when the state never came.
  auto measure = [&](const std::string& action, uint8_t code, DWORD state) {
    {
      std::lock_guard lock(probe.mutex);
      probe.armed = true;
      probe.code = code;
      probe.state = state;
      probe.written = false;
      probe.arrived = false;
    }
    if (!pbx.Simulator().Control(action).ok) return -1.0;
    std::unique_lock lock(probe.mutex);
    const bool arrived =
        probe.changed.wait_for(lock, kEventTimeout, [&] { return probe.arrived && probe.written; });
    probe.armed = false;
    // The write's time is taken just after it returned: a callback that came before it counts
    // as no time at all.
    return arrived ? std::max(0.0, Ms(probe.arrivedAt - probe.writtenAt)) : -1.0;
  };

  std::vector<double> latencies;
  int lost = 0;
  for (int i = 0; i < calls; ++i) {
    // The default PBX's extensions 101..116 in turn, so that every line takes calls.
    const std::string extension = std::to_string(101 + i % 16);
    for (const auto& [action, code, state] :
         {std::tuple{"offhook ", qrvn::pbxsim::kServiceBeginInform, DWORD{LINECALLSTATE_DIALTONE}},
          std::tuple{"hangup ", qrvn::pbxsim::kServiceEndedInform, DWORD{LINECALLSTATE_IDLE}}}) {
      const double ms = measure(action + extension, code, state);
      if (ms < 0) {
        ++lost;
        std::fprintf(stderr, "%s%s: no LINE_CALLSTATE within %lld s\n", action, extension.c_str(),
                     static_cast<long long>(kEventTimeout.count()));
      } else {
        latencies.push_back(ms);
      }
    }
    if (lost > 3) break;
  }
  provider.Shutdown();

  const Spread event = SpreadOf(latencies);
  std::printf("pty echo round trip (%d): median %.3f ms, p99 %.3f ms, max %.3f ms\n", 2 * calls,
              echo.median, echo.p99, echo.max);
  std::printf("event to LINE_CALLSTATE (%zu, %d calls): median %.3f ms, p99 %.3f ms, max %.3f ms\n",
              latencies.size(), calls, event.median, event.p99, event.max);
  std::printf("ratio event / echo: median %.2f, p99 %.2f\n", event.median / echo.median,
              echo.p99 > 0 ? event.p99 / echo.p99 : 0.0);
  {
    std::lock_guard lock(probe.mutex);
    std::printf("call states in the host before the simulator noted their frame: %d\n",
                probe.arrivedFirst);
  }
  const double above = event.p99 - echo.p99;
  if (lost > 0) {
    std::printf("FAIL: %d call states never arrived\n", lost);
  } else {
    std::printf("PASS: every call state arrived\n");
  }
  std::printf("%s: p99 %.3f ms above the echo's p99 (target below %.1f ms)\n",
              above < kTargetMs ? "PASS" : "FAIL", above, kTargetMs);
  if (lost > 0) pbx.DumpLog();
  return lost > 0 ? 1 : 0;
}

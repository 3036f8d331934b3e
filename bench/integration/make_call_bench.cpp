// Request round trip: TSPI_lineMakeCall to its LINE_REPLY, through the real provider module
// (qrvntapi.tsp) run by the telephony host, the real link driver (qrvnsdrv) and the PBX
// simulator over a pseudo-terminal. Each sample is one call made from an extension of the
// default PBX to the next one, timed from the call of TSPI_lineMakeCall until the host has
// the completion; the call is then hung up at the PBX and its IDLE awaited before the next.
// The baseline, measured in the same run before the provider starts, is the link's bare
// frame-and-acknowledge time: one short request and its reply through the link driver's
// DataComm. The link is not paced: the wire time is not what is measured.
//
// The simulated PBX reports an accounting record after every call, and the provider stores it
// in the accounting queue file with two flushes to the disk while it holds the instance: a
// request made just after a call ended waits for them (a few milliseconds on a disk). The
// request's own path is measured with the PBX's accounting off; a shorter second round with it
// on shows what a request right after a call's end costs.
//
// A request that is refused or never completes fails the run (exit status 1); the figures
// are reported, never failed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bench/integration/hosted_pbx.h"
#include "bench/integration/link_client.h"
#include "bench/integration/paced_line.h"
#include "host/lib/line_queries.h"

namespace {

using qrvn::bench::MsSince;
using qrvn::bench::Spread;
using qrvn::bench::SpreadOf;
using qrvn::bench::SteadyClock;

constexpr int kDefaultCalls = 200;
constexpr uint32_t kReplyTimeoutMs = 5000;
constexpr auto kIdleTimeout = std::chrono::seconds(5);

int ParseCalls(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--calls") == 0) return std::max(1, std::atoi(argv[i + 1]));
  }
  return kDefaultCalls;
}

// The bare link: a session open, then count version requests, each one frame out and one
// reply back through DataComm; their times in ms (empty when the link failed).
std::vector<double> LinkRoundTrips(int count) {
  qrvn::bench::LinkClient link(QRVN_LINKDRIVER_MODULE, 0);
  qrvn::bench::Bytes reply;
  if (!link.Ok() || !link.Exchange(qrvn::bench::BuildRequest(1), reply)) {
    std::fprintf(stderr, "link driver: %s\n", link.Error().c_str());
    return {};
  }
  const qrvn::bench::Bytes version =
      qrvn::bench::BuildRequest(185, {{1, {1}}, {2, {'1', '.', '3', '2', '0'}}});
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    const SteadyClock::time_point start = SteadyClock::now();
    if (!link.Exchange(version, reply)) {
      std::fprintf(stderr, "link driver: %s\n", link.Error().c_str());
      return {};
    }
    samples.push_back(MsSince(start));
  }
  return samples;
}

// The IDLE of one call, awaited on the host's dispatch thread.
struct IdleWatch {
  std::mutex mutex;
  std::condition_variable changed;
  HTAPICALL call = nullptr;
  bool idle = false;
};

}  // namespace

int main(int argc, char** argv) {
  const int calls = ParseCalls(argc, argv);
  qrvn::bench::UseRealTime();
  qrvn::bench::ScratchRoot root;
  if (!root.Ok()) {
    std::fprintf(stderr, "no scratch folder for QRVN_ROOT\n");
    return 1;
  }
  qrvn::bench::PacedPbx pbx(qrvn::pbxsim::DefaultModel(), qrvn::pbxsim::LinkOptions{});
  if (!pbx.Ok()) {
    std::fprintf(stderr, "simulator: %s\n", pbx.Error().c_str());
    return 1;
  }
  const Spread link = SpreadOf(LinkRoundTrips(calls));
  if (link.median <= 0) {
    pbx.DumpLog();
    return 1;
  }
  pbx.Simulator().GetLink().WaitIdle(10000);

  IdleWatch watch;
  qrvn::bench::HostedProvider provider(
      [&](const qrvn::host::HostEvent& event) {
        if (event.message != LINE_CALLSTATE || event.param1 != LINECALLSTATE_IDLE) return;
        std::lock_guard lock(watch.mutex);
        if (event.call != nullptr && event.call == watch.call) {
          watch.idle = true;
          watch.changed.notify_all();
        }
      },
      [&] { pbx.Simulator().GetLink().WaitIdle(10000); });
  if (!provider.Ok()) {
    std::fprintf(stderr, "provider: %s\n", provider.Error().c_str());
    pbx.DumpLog();
    return 1;
  }
  qrvn::host::TelephonyHost& host = provider.Host();

  // The extensions' device IDs by number: EXT0101 is extension 101.
  std::vector<std::pair<uint32_t, std::string>> extensions;
  for (uint32_t id = 0; id < provider.Lines(); ++id) {
    const std::string name = qrvn::host::LineName(host, id);
    if (name.rfind("EXT0", 0) == 0) extensions.emplace_back(id, name.substr(4));
  }
  if (extensions.size() < 2) {
    std::fprintf(stderr, "the PBX shows fewer than two extensions\n");
    return 1;
  }

  // Makes count calls, each hung up and awaited idle before the next; their request times in
  // *samples. False (with the reason on standard error) when a request or hang-up failed.
  auto makeCalls = [&](int count, std::vector<double>* samples) {
    for (int i = 0; i < count; ++i) {
      const uint32_t deviceId = extensions[static_cast<size_t>(i) % extensions.size()].first;
      const std::string& number = extensions[static_cast<size_t>(i) % extensions.size()].second;
      const std::string& called =
          extensions[(static_cast<size_t>(i) + 1) % extensions.size()].second;
      const std::u16string to(called.begin(), called.end());
      const qrvn::host::TspiTable* tspi = host.ProviderOf(deviceId);
      const DRV_REQUESTID id = host.NewRequest();
      HTAPICALL made = nullptr;
      {
        std::lock_guard lock(watch.mutex);
        watch.idle = false;
      }
      const SteadyClock::time_point start = SteadyClock::now();
      const LONG accepted = host.RequestCall(
          deviceId, id,
          [&](HTAPICALL htCall, HDRVCALL* hdCall) {
            return tspi->TSPI_lineMakeCall(id, host.DriverLine(deviceId), htCall, hdCall,
                                           to.c_str(), 0, nullptr);
          },
          &made);
      LONG result = accepted;
      if (accepted == static_cast<LONG>(id) && !host.WaitForReply(id, kReplyTimeoutMs, result)) {
        result = LINEERR_OPERATIONFAILED;
      }
      const double ms = MsSince(start);
      if (result != 0) {
        std::fprintf(stderr, "call %d from %s to %s: result 0x%08X\n", i, number.c_str(),
                     called.c_str(), static_cast<unsigned>(result));
        return false;
      }
      samples->push_back(ms);
      {
        std::lock_guard lock(watch.mutex);
        watch.call = made;
      }
      if (!pbx.Simulator().Control("hangup " + number).ok) {
        std::fprintf(stderr, "hangup %s refused by the simulator\n", number.c_str());
        return false;
      }
      std::unique_lock lock(watch.mutex);
      if (!watch.changed.wait_for(lock, kIdleTimeout, [&] { return watch.idle; })) {
        std::fprintf(stderr, "call %d from %s never went idle\n", i, number.c_str());
        return false;
      }
    }
    return true;
  };
  std::vector<double> samples;
  std::vector<double> afterAccounting;
  bool ok = pbx.Simulator().Control("accounting off").ok && makeCalls(calls, &samples);
  if (ok) {
    // Lets the last call's reports go by before the accounting comes back on.
    pbx.Simulator().GetLink().WaitIdle(10000);
    ok = pbx.Simulator().Control("accounting on").ok &&
         makeCalls(std::max(1, calls / 4), &afterAccounting);
  }
  provider.Shutdown();

  const Spread request = SpreadOf(samples);
  const Spread accounted = SpreadOf(afterAccounting);
  std::printf("link frame and acknowledge (%d): median %.3f ms, p99 %.3f ms, max %.3f ms\n", calls,
              link.median, link.p99, link.max);
  std::printf("TSPI_lineMakeCall to LINE_REPLY (%zu): median %.3f ms, p99 %.3f ms, max %.3f ms\n",
              samples.size(), request.median, request.p99, request.max);
  std::printf(
      "the same, each just after a call's accounting record (%zu): median %.3f ms, p99 %.3f ms, "
      "max %.3f ms\n",
      afterAccounting.size(), accounted.median, accounted.p99, accounted.max);
  const auto slow =
      std::count_if(samples.begin(), samples.end(), [](double ms) { return ms > 1.0; });
  std::printf("requests over 1 ms: %lld of %zu\n", static_cast<long long>(slow), samples.size());
  std::printf("ratio request / link: median %.2f, p99 %.2f\n", request.median / link.median,
              link.p99 > 0 ? request.p99 / link.p99 : 0.0);
  if (!ok) {
    std::printf("FAIL: a request was refused or did not complete\n");
    pbx.DumpLog();
    return 1;
  }
  std::printf("PASS: every request completed; the figures are reported, never failed\n");
  return 0;
}

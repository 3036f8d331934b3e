// What the telephony service counts for GET /metrics: events taken in and notifications sent
// per provider, requests per method and result with their latency, clients, overflow notices
// and failed logins; and what the link driver shows of each provider's link. The places that
// count touch only relaxed atomics found without a lock, so that the PBX's event intake never
// waits for a scrape. RenderMetrics writes any set of metric families in the Prometheus text
// exposition format 0.0.4.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tapi/tspi.h"

namespace qrvn::service {

// One value of a metric family with its labels (name, value).
struct MetricSample {
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};

// One histogram of a family: the observations per bucket (not cumulative; one more than the
// family has bounds, the last for those above every bound) and their sum.
struct HistogramSample {
  std::vector<std::pair<std::string, std::string>> labels;
  std::vector<uint64_t> counts;
  double sum = 0;
};

enum class MetricType { Counter, Gauge, Histogram };

// A metric family. A counter's name is given without "_total", which the renderer adds.
struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::Gauge;
  std::vector<MetricSample> samples;        // counters and gauges
  std::vector<double> bounds;               // a histogram's upper bounds, ascending
  std::vector<HistogramSample> histograms;  // a histogram's series
};

// The families in the Prometheus text exposition format 0.0.4.
std::string RenderMetrics(const std::vector<MetricFamily>& families);

// The upper bounds of the request latency histogram, in seconds: a PBX round trip takes from
// a few milliseconds to the link's time-outs.
inline constexpr std::array<double, 13> kLatencyBounds = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

class ServiceMetrics {
 public:
  // The providers and methods beyond these are not counted (a small PBX has a few providers,
  // the API fewer methods).
  static constexpr size_t kMaxProviders = 32;
  static constexpr size_t kMaxMethods = 160;
  // No method slot: its requests are not counted.
  static constexpr size_t kNoMethod = static_cast<size_t>(-1);

  ServiceMetrics() = default;
  ServiceMetrics(const ServiceMetrics&) = delete;
  ServiceMetrics& operator=(const ServiceMetrics&) = delete;

  // A line event came from provider providerId (0: none known, not counted).
  void EventReceived(uint32_t providerId);
  // count clients were sent a notification about provider providerId.
  void NotificationsPosted(uint32_t providerId, uint64_t count);

  // The slot of a method's requests; called as methods are added, before requests run.
  size_t AddMethod(std::string_view name);
  // A request of method slot was answered after took: code 0 for a result, else the JSON-RPC
  // error code and the TAPI error (0 for none).
  void RequestAnswered(size_t method, int code, LONG lineerr,
                       std::chrono::steady_clock::duration took);

  // A client of a transport connected or left.
  void ClientConnected(bool websocket) { Clients(websocket).fetch_add(1, kRelaxed); }
  void ClientLeft(bool websocket) { Clients(websocket).fetch_sub(1, kRelaxed); }
  // The counter of overflow notices, which every client adds to.
  std::atomic<uint64_t>& OverflowNotices() { return overflowNotices_; }

  // What the service knows only when asked, for Collect.
  struct Snapshot {
    struct Provider {
      uint32_t id = 0;
      bool up = false;
      // Its COM port as the link driver's monitor area shows it (port 0: not shown there).
      uint32_t comPort = 0;
      bool portOpen = false;
      bool dtr = false;
      bool dsr = false;
      // The link's frame counters of that port, when a link driver created them.
      bool frameCounts = false;
      uint64_t framesSent = 0;
      uint64_t framesResent = 0;
      uint64_t framesRefused = 0;
      uint64_t framesTimedOut = 0;
    };
    std::vector<Provider> providers;
    // The provider's two counters of the monitor area, when a link driver created it.
    bool monitorArea = false;
    uint32_t poolBlocks = 0;
    uint32_t eventQueue = 0;
    uint64_t callsActive = 0;
    uint64_t loginsRefused = 0;
    uint64_t loginsLimited = 0;
  };
  // The families of the counters kept here, with what snapshot adds.
  std::vector<MetricFamily> Collect(const Snapshot& snapshot);

  // The name a request's result has in the metrics: "ok", the TAPI error's name, or the
  // JSON-RPC error's.
  static std::string ResultName(int code, LONG lineerr);

 private:
  static constexpr auto kRelaxed = std::memory_order_relaxed;
  struct ProviderCounters {
    std::atomic<uint32_t> id{0};  // 0: free
    std::atomic<uint64_t> events{0};
    std::atomic<uint64_t> notifications{0};
  };
  static constexpr size_t kMaxResults = 12;
  static constexpr int64_t kNoResult = std::numeric_limits<int64_t>::min();
  struct ResultCount {
    std::atomic<int64_t> key{kNoResult};  // code << 32 | lineerr
    std::atomic<uint64_t> count{0};
  };
  struct MethodCounters {
    std::string name;  // written before the slot is published
    std::array<ResultCount, kMaxResults> results;
    std::atomic<uint64_t> otherResults{0};  // results beyond the table
    std::array<std::atomic<uint64_t>, kLatencyBounds.size() + 1> buckets{};
    std::atomic<uint64_t> sumNs{0};
  };
  // The counters of a provider, claimed on its first use without a lock; null when every
  // slot is taken.
  ProviderCounters* Provider(uint32_t id);
  std::atomic<int64_t>& Clients(bool websocket) { return websocket ? webClients_ : localClients_; }

  std::array<ProviderCounters, kMaxProviders> providers_;
  std::array<MethodCounters, kMaxMethods> methods_;
  std::atomic<size_t> methodCount_{0};
  std::atomic<int64_t> localClients_{0};
  std::atomic<int64_t> webClients_{0};
  std::atomic<uint64_t> overflowNotices_{0};
};

}  // namespace qrvn::service

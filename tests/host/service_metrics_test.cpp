// The service's metrics: the text format as written, the counters behind it (the lock-free
// provider slots, results per method, latency buckets, answers that come later), and who may
// read them. The service's own /metrics, read by the reference parser, is in
// network_listener_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "host/service/json_rpc.h"
#include "host/service/network_listener.h"
#include "host/service/service_metrics.h"

namespace qrvn::service {
namespace {

using namespace std::chrono_literals;

TEST(MetricsRenderTest, WritesTheTextFormat) {
  struct Case {
    const char* what;
    MetricFamily family;
    std::string text;
  };
  // Bounds 0.001, 0.5 and 10 give four buckets with the last one open above 10, so counts {2, 0,
  // 3, 1} render as 2, 2+0=2, 2+0+3=5 and 5+1=6, with _count equal to that +Inf total of 6.
  MetricFamily histogram{"h_seconds", "Latency.", MetricType::Histogram, {}, {0.001, 0.5, 10}, {}};
  // Per bucket 2, 0, 3 and 1 above the last bound: written as running totals.
  histogram.histograms.push_back({{{"method", "drop"}}, {2, 0, 3, 1}, 4.25});
  // The counter case shows that both the HELP and the TYPE lines carry the _total name. The gauge
  // case shows 1e21 rendered as "1e+21" and 0.1 kept as "0.1".
  const std::vector<Case> cases = {
      {"a counter gets _total, its labels in order",
       {"qrvn_events", "Events.", MetricType::Counter, {{{{"provider", "7"}, {"b", "x"}}, 3}}},
       "# HELP qrvn_events_total Events.\n# TYPE qrvn_events_total counter\n"
       "qrvn_events_total{provider=\"7\",b=\"x\"} 3\n"},
      {"a gauge without labels, a fraction as the shortest text",
       {"g", "G.", MetricType::Gauge, {{{}, 0.1}, {{}, 1e21}}},
       "# HELP g G.\n# TYPE g gauge\ng 0.1\ng 1e+21\n"},
      {"label values escape backslash, quote and line end; help text backslash and line end",
       {"g", "a \\ b\nc \"q\"", MetricType::Gauge, {{{{"m", "a\\b\"c\nd"}}, 1}}},
       "# HELP g a \\\\ b\\nc \"q\"\n# TYPE g gauge\ng{m=\"a\\\\b\\\"c\\nd\"} 1\n"},
      {"histogram buckets are cumulative and end in +Inf; _count is the last bucket", histogram,
       "# HELP h_seconds Latency.\n# TYPE h_seconds histogram\n"
       "h_seconds_bucket{method=\"drop\",le=\"0.001\"} 2\n"
       "h_seconds_bucket{method=\"drop\",le=\"0.5\"} 2\n"
       "h_seconds_bucket{method=\"drop\",le=\"10\"} 5\n"
       "h_seconds_bucket{method=\"drop\",le=\"+Inf\"} 6\n"
       "h_seconds_sum{method=\"drop\"} 4.25\n"
       "h_seconds_count{method=\"drop\"} 6\n"},
  };
  for (const Case& c : cases) {
    // Each family is rendered on its own, so the expected text is exactly that family's block,
    // with nothing from the other cases.
    EXPECT_EQ(RenderMetrics({c.family}), c.text) << c.what;
  }
}

// The value of the sample of family name whose labels are those given; -1 when none is.
double Value(const std::vector<MetricFamily>& families, const std::string& name,
             const std::vector<std::pair<std::string, std::string>>& labels) {
  // Labels are compared as a whole ordered vector, so a sample with the same pairs in another
  // order does not match. Returning -1 keeps "no sample" apart from a sample whose value is 0,
  // which the provider-9 checks rely on.
  for (const MetricFamily& family : families) {
    if (family.name != name) continue;
    for (const MetricSample& sample : family.samples) {
      if (sample.labels == labels) return sample.value;
    }
  }
  return -1;
}

// Matches on the first label's value only, so it assumes the method label comes first. The pointer
// refers into families and is valid only while that vector lives.
const HistogramSample* Histogram(const std::vector<MetricFamily>& families,
                                 const std::string& method) {
  for (const MetricFamily& family : families) {
    if (family.name != "qrvn_request_duration_seconds") continue;
    for (const HistogramSample& h : family.histograms) {
      if (h.labels.front().second == method) return &h;
    }
  }
  return nullptr;
}

// Four threads each record 2000 events, spread over providers 1 to 8 by 1 + i % 8. Each provider
// therefore gets 2000 / 8 = 250 per thread, and 4 × 250 = 1000 in all, which is the kThreads *
// kRounds / 8 the loop below expects.
TEST(ServiceMetricsTest, ProvidersClaimSlotsConcurrentlyAndCountEveryEvent) {
  ServiceMetrics metrics;
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) metrics.EventReceived(1 + i % 8);
    });
  }
  for (std::thread& thread : threads) thread.join();
  metrics.EventReceived(0);  // no provider: not counted
  metrics.NotificationsPosted(3, 5);
  // The snapshot lists provider 3 as up and provider 9 as down. Provider 9 never got an event, yet
  // it still gets samples, with zero events and up = 0.
  const auto families = metrics.Collect({{{3, true}, {9, false}}});
  for (uint32_t id = 1; id <= 8; ++id) {
    EXPECT_EQ(Value(families, "qrvn_provider_events", {{"provider", std::to_string(id)}}),
              kThreads * kRounds / 8)
        << "provider " << id << ": one slot each, every event in it";
  }
  EXPECT_EQ(Value(families, "qrvn_provider_notifications", {{"provider", "3"}}), 5);
  EXPECT_EQ(Value(families, "qrvn_provider_events", {{"provider", "9"}}), 0)
      << "a provider listed before its first event";
  EXPECT_EQ(Value(families, "qrvn_provider_up", {{"provider", "9"}}), 0);
  EXPECT_EQ(Value(families, "qrvn_provider_up", {{"provider", "3"}}), 1);
}

// RequestAnswered takes the method's slot, the JSON-RPC code, the TAPI error and the time to the
// answer.
TEST(ServiceMetricsTest, RequestsCountByResultAndLatencyBucket) {
  ServiceMetrics metrics;
  const size_t drop = metrics.AddMethod("drop");
  EXPECT_EQ(metrics.AddMethod("drop"), drop) << "a method added again keeps its slot";
  metrics.RequestAnswered(drop, 0, 0, 1500us);
  metrics.RequestAnswered(drop, 0, 0, 20ms);
  // A TAPI error with a LINEERR value is counted under that error's name rather than a generic
  // result.
  metrics.RequestAnswered(drop, kTapiError, LINEERR_INVALCALLHANDLE, 30s);
  // More results than a method keeps apart: the rest count as "other".
  for (int code = 1; code <= 20; ++code) metrics.RequestAnswered(drop, -code, 0, 1ms);
  metrics.RequestAnswered(ServiceMetrics::kNoMethod, 0, 0, 1ms);  // not counted, no harm

  const auto families = metrics.Collect({});
  EXPECT_EQ(Value(families, "qrvn_requests", {{"method", "drop"}, {"result", "ok"}}), 2);
  EXPECT_EQ(
      Value(families, "qrvn_requests", {{"method", "drop"}, {"result", "LINEERR_INVALCALLHANDLE"}}),
      1);
  EXPECT_EQ(Value(families, "qrvn_requests", {{"method", "drop"}, {"result", "other"}}), 10);
  const HistogramSample* h = Histogram(families, "drop");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->counts.size(), kLatencyBounds.size() + 1);
  // This bucket holds the 20 one-millisecond requests from the loop; the kNoMethod request adds
  // nothing to it.
  EXPECT_EQ(h->counts[0], 20u) << "1 ms is in the 1 ms bucket";
  EXPECT_EQ(h->counts[1], 1u) << "1.5 ms in the 2.5 ms one";
  EXPECT_EQ(h->counts[4], 1u) << "20 ms in the 25 ms one";
  EXPECT_EQ(h->counts.back(), 1u) << "30 s above every bound";
  // The sum is 30 s + 1.5 ms + 20 ms from the three timed requests (0.0215 = 0.0015 + 0.020), plus
  // 20 × 1 ms = 0.020 from the loop.
  EXPECT_NEAR(h->sum, 30.0 + 0.0215 + 0.020, 1e-9);
}

// The link driver's frame counters, per provider and COM port, as counters of their own; a
// provider whose link has no counters (no driver made them, or no port known) has no sample.
TEST(ServiceMetricsTest, LinkFrameCountersArePerProviderAndPort) {
  ServiceMetrics metrics;
  ServiceMetrics::Snapshot snapshot;
  // Provider 4 has frameCounts false and provider 5 has comPort 0, so only provider 3 should yield
  // link samples.
  snapshot.providers = {
      {.id = 3,
       .up = true,
       .comPort = 2,
       .frameCounts = true,
       .framesSent = 7,
       .framesResent = 3,
       .framesRefused = 2,
       .framesTimedOut = 1},
      {.id = 4, .up = true, .comPort = 5, .frameCounts = false, .framesSent = 9},
      {.id = 5, .up = false, .comPort = 0, .frameCounts = true, .framesSent = 9},
  };
  const auto families = metrics.Collect(snapshot);
  const std::vector<std::pair<std::string, double>> expected = {
      {"qrvn_link_frames_sent", 7},
      {"qrvn_link_frames_resent", 3},
      {"qrvn_link_frames_refused", 2},
      {"qrvn_link_frames_timed_out", 1},
  };
  for (const auto& [name, value] : expected) {
    // The port label is "COM" followed by comPort, so comPort 2 appears as "COM2".
    EXPECT_EQ(Value(families, name, {{"provider", "3"}, {"port", "COM2"}}), value) << name;
    for (const MetricFamily& family : families) {
      if (family.name != name) continue;
      EXPECT_EQ(family.type, MetricType::Counter) << name;
      EXPECT_EQ(family.samples.size(), 1u) << name << ": providers 4 and 5 have no counters";
    }
  }
  // Rendering adds the _total suffix, as for every counter family.
  const std::string text = RenderMetrics(families);
  EXPECT_NE(text.find("# TYPE qrvn_link_frames_timed_out_total counter\n"
                      "qrvn_link_frames_timed_out_total{provider=\"3\",port=\"COM2\"} 1\n"),
            std::string::npos)
      << text;
}

// A kTapiError whose LINEERR is 0 falls back to the generic "tapi_error". A code with no name is
// written as its decimal number.
TEST(ServiceMetricsTest, ResultNamesTellTapiAndJsonRpcErrorsApart) {
  const std::vector<std::tuple<int, LONG, std::string>> cases = {
      {0, 0, "ok"},
      {kTapiError, LINEERR_OPERATIONFAILED, "LINEERR_OPERATIONFAILED"},
      {kTapiError, 0, "tapi_error"},
      {kInvalidParams, 0, "invalid_params"},
      {kForbidden, 0, "forbidden"},
      {kInternalError, 0, "internal_error"},
      {-1234, 0, "-1234"},
  };
  for (const auto& [code, lineerr, name] : cases) {
    EXPECT_EQ(ServiceMetrics::ResultName(code, lineerr), name) << code;
  }
}

// Records every answer line sent to it, and gives the dispatcher the principal whose role decides
// whether a method may run.
class Peer : public RpcPeer {
 public:
  explicit Peer(Principal who) : who_(std::move(who)) {}
  void SendAnswer(std::string line) override { answers.push_back(std::move(line)); }
  const Principal& Who() const override { return who_; }
  std::vector<std::string> answers;

 private:
  Principal who_;
};

// A request answered later is timed to its answer, not to the method's return; one refused
// for its role is counted as such.
TEST(ServiceMetricsTest, DispatcherTimesLaterAnswersToTheProvidersCompletion) {
  ServiceMetrics metrics;
  PendingReplies pending;
  RpcDispatcher dispatcher(&metrics);
  // The handler passes request 7 to PendingReplies, and its issuing lambda returns 0. The reply
  // then waits for Complete, which is why Handle returns an empty line instead of an answer.
  dispatcher.Add("drop", [&](RpcCall& call) {
    return pending.Run(
        call, 7, [](DRV_REQUESTID) { return 0; }, nullptr);
  });
  dispatcher.Add("providers", [](RpcCall&) { return RpcOutcome::Result(Json::array()); });
  auto admin = std::make_shared<Peer>(Principal{"root", Role::Admin, std::nullopt});
  EXPECT_EQ(
      dispatcher.Handle(R"({"jsonrpc":"2.0","id":1,"method":"drop","params":{"call":1}})", admin),
      "");
  EXPECT_EQ(Histogram(metrics.Collect({}), "drop"), nullptr) << "nothing counted before";
  // The 60 ms pause comes before the completion, so a histogram timed to the answer must hold at
  // least 0.060 s. One timed to the handler's return would not.
  std::this_thread::sleep_for(60ms);
  ASSERT_TRUE(pending.Complete(7, 0));
  ASSERT_EQ(admin->answers.size(), 1u);

  // A Monitor principal is refused drop, which is counted as "forbidden", but is allowed
  // providers, which is counted as "ok".
  auto viewer = std::make_shared<Peer>(Principal{"val", Role::Monitor, std::nullopt});
  dispatcher.Handle(R"({"jsonrpc":"2.0","id":2,"method":"drop","params":{"call":1}})", viewer);
  dispatcher.Handle(R"({"jsonrpc":"2.0","id":3,"method":"providers"})", viewer);

  const auto families = metrics.Collect({});
  const HistogramSample* drop = Histogram(families, "drop");
  ASSERT_NE(drop, nullptr);
  EXPECT_GE(drop->sum, 0.060) << "the wait for the completion is in it";
  EXPECT_EQ(Value(families, "qrvn_requests", {{"method", "drop"}, {"result", "ok"}}), 1);
  EXPECT_EQ(Value(families, "qrvn_requests", {{"method", "drop"}, {"result", "forbidden"}}), 1);
  EXPECT_EQ(Value(families, "qrvn_requests", {{"method", "providers"}, {"result", "ok"}}), 1);
}

TEST(MetricsAccessTest, LoopbackOpenOrToken) {
  struct Case {
    const char* address;
    MetricsAccess access;
    bool token;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", MetricsAccess::Loopback, false, true},
      {"127.8.9.10", MetricsAccess::Loopback, false, true},
      {"::1", MetricsAccess::Loopback, false, true},
      {"::ffff:127.0.0.1", MetricsAccess::Loopback, false, true},
      {"192.168.1.20", MetricsAccess::Loopback, true, false},
      {"::ffff:192.168.1.20", MetricsAccess::Loopback, false, false},
      {"fe80::1", MetricsAccess::Loopback, false, false},
      {"not an address", MetricsAccess::Loopback, false, false},
      {"192.168.1.20", MetricsAccess::Open, false, true},
      {"192.168.1.20", MetricsAccess::Token, false, false},
      {"192.168.1.20", MetricsAccess::Token, true, true},
      {"127.0.0.1", MetricsAccess::Token, false, true},
  };
  for (const Case& c : cases) {
    bool asked = false;
    // The token check is passed as a callback so it runs only when needed. The asked flag records
    // whether the check ran, so the test can assert it never runs under any setting but Token.
    const bool allowed = MayReadMetrics(c.access, c.address, [&] {
      asked = true;
      return c.token;
    });
    EXPECT_EQ(allowed, c.allowed) << c.address << " with setting " << static_cast<int>(c.access)
                                  << (c.token ? " and a token" : "");
    if (c.access != MetricsAccess::Token) {
      EXPECT_FALSE(asked) << "a token matters only then";
    }
  }
}

}  // namespace
}  // namespace qrvn::service

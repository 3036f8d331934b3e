/*
 * Turns the counters ServiceMetrics keeps, plus a Snapshot of what the service knows only when
 * asked, into metric families and then into Prometheus text. The counting paths (EventReceived,
 * NotificationsPosted, RequestAnswered) find their slots without a lock. Provider slots and
 * per-method result slots are claimed by compare-exchange on an ID or key that starts at a free
 * value. Method slots are published by a release store of methodCount_ after the name is written.
 * Collect reads those slots with acquire loads and builds the families in a fixed order.
 * RenderMetrics writes each family's HELP and TYPE lines, adds "_total" to counters and expands
 * each histogram into cumulative buckets, a sum and a count.
 */
#include "host/service/service_metrics.h"

#include <charconv>
#include <cmath>

#include "host/service/json_forms.h"
#include "host/service/json_rpc.h"

namespace qrvn::service {
namespace {

using Labels = std::vector<std::pair<std::string, std::string>>;

// A number as the format writes it: the shortest text that reads back the same.
std::string Number(double value) {
  // The format spells infinities and not-a-number this way, whatever to_chars would write for
  // them.
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (std::isnan(value)) return "NaN";
  char text[32];
  // to_chars without a format gives the shortest text that reads back to the same double, for
  // example 0.0025 gives "0.0025" and 10 gives "10"; 32 bytes hold the longest such text of a
  // double.
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// Backslash and line end escaped, and the double quote too in a label value.
std::string Escaped(std::string_view text, bool quote) {
  // With quote false (HELP text) a double quote stays as it is; with quote true, a"b then a line
  // end becomes a\"b\n.
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

// NAME{a="1",b="2"} VALUE, the extra label last (a histogram's le).
void Line(std::string& out, std::string_view name, const Labels& labels, double value,
          const std::pair<std::string, std::string>* extra = nullptr) {
  out += name;
  // Braces appear only when there is at least one label, so a sample without labels renders as
  // "qrvn_calls_active 3".
  if (!labels.empty() || extra != nullptr) {
    out += '{';
    bool first = true;
    auto add = [&](const std::pair<std::string, std::string>& label) {
      // exchange hands back the old flag and clears it, so only the first label goes without a
      // leading comma.
      if (!std::exchange(first, false)) out += ',';
      out += label.first + "=\"" + Escaped(label.second, true) + '"';
    };
    for (const auto& label : labels) add(label);
    // The extra label comes after the sample's own, giving for example
    // name_bucket{method="lines",le="0.005"} 3.
    if (extra != nullptr) add(*extra);
    out += '}';
  }
  out += ' ' + Number(value) + '\n';
}

const char* TypeName(MetricType type) {
  switch (type) {
    case MetricType::Counter:
      return "counter";
    case MetricType::Gauge:
      return "gauge";
    case MetricType::Histogram:
      return "histogram";
  }
  // Reached only when type holds a value none of the cases name.
  return "untyped";
}

MetricFamily Family(std::string name, std::string help, MetricType type) {
  MetricFamily family;
  family.name = std::move(name);
  family.help = std::move(help);
  family.type = type;
  return family;
}

}  // namespace

// Counters get "_total" on their HELP, TYPE and sample lines alike, so the name is computed once
// per family.
std::string RenderMetrics(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const MetricFamily& family : families) {
    const std::string name =
        family.type == MetricType::Counter ? family.name + "_total" : family.name;
    out += "# HELP " + name + ' ' + Escaped(family.help, false) + '\n';
    out += "# TYPE " + name + ' ' + TypeName(family.type) + '\n';
    // Counters and gauges fill samples and histograms fill histograms, so each family writes only
    // the lines of its kind.
    for (const MetricSample& sample : family.samples) Line(out, name, sample.labels, sample.value);
    for (const HistogramSample& histogram : family.histograms) {
      // Buckets are cumulative: each counts every observation up to its bound.
      uint64_t below = 0;
      // i runs one past the last bound to produce the +Inf bucket, and counts shorter than
      // bounds.size()+1 count as 0 there. With bounds {0.001, 0.0025} and counts {2, 0, 1}, this
      // writes le 0.001 → 2, le 0.0025 → 2, le +Inf → 3.
      for (size_t i = 0; i <= family.bounds.size(); ++i) {
        below += i < histogram.counts.size() ? histogram.counts[i] : 0;
        const std::pair<std::string, std::string> le = {
            "le", Number(i < family.bounds.size() ? family.bounds[i] : INFINITY)};
        Line(out, name + "_bucket", histogram.labels, static_cast<double>(below), &le);
      }
      Line(out, name + "_sum", histogram.labels, histogram.sum);
      // The count equals the +Inf bucket, which is every observation summed; in the example above
      // it is 3.
      Line(out, name + "_count", histogram.labels, static_cast<double>(below));
    }
  }
  return out;
}

// Scans the slots in order: the first free slot is claimed for id, and a slot already holding id
// is returned. Nothing in this file resets a slot's id, so a slot stays with its provider once
// claimed.
ServiceMetrics::ProviderCounters* ServiceMetrics::Provider(uint32_t id) {
  // 0 marks a free slot, so it cannot also name a provider.
  if (id == 0) return nullptr;
  for (ProviderCounters& slot : providers_) {
    // A failed claim leaves in seen the provider that took the slot meanwhile.
    uint32_t seen = slot.id.load(std::memory_order_acquire);
    // On failure compare_exchange_strong writes the winner's id into seen, so the next check still
    // finds the slot when another thread claimed it for this same provider.
    if (seen == 0 && slot.id.compare_exchange_strong(seen, id, std::memory_order_acq_rel)) {
      return &slot;
    }
    if (seen == id) return &slot;
  }
  // All kMaxProviders slots are held by other providers, so this one is not counted.
  return nullptr;
}

void ServiceMetrics::EventReceived(uint32_t providerId) {
  if (ProviderCounters* counters = Provider(providerId)) counters->events.fetch_add(1, kRelaxed);
}

void ServiceMetrics::NotificationsPosted(uint32_t providerId, uint64_t count) {
  // Skipping a zero count means a broadcast nobody received neither adds to the counter nor claims
  // a slot.
  if (count == 0) return;
  if (ProviderCounters* counters = Provider(providerId)) {
    counters->notifications.fetch_add(count, kRelaxed);
  }
}

size_t ServiceMetrics::AddMethod(std::string_view name) {
  // A method's name is written before the release store of the count, so a reader that acquires
  // methodCount_ sees the name of every slot below it.
  const size_t count = methodCount_.load(std::memory_order_acquire);
  for (size_t i = 0; i < count; ++i) {
    if (methods_[i].name == name) return i;  // a method replaced keeps its counters
  }
  // The 161st distinct name gets kNoMethod, which RequestAnswered ignores because it is never
  // below methodCount_.
  if (count == kMaxMethods) return kNoMethod;
  methods_[count].name = std::string(name);
  methodCount_.store(count + 1, std::memory_order_release);
  return count;
}

void ServiceMetrics::RequestAnswered(size_t method, int code, LONG lineerr,
                                     std::chrono::steady_clock::duration took) {
  // Both kNoMethod and a slot not yet published fail this check, so such requests go uncounted.
  if (method >= methodCount_.load(std::memory_order_acquire)) return;
  MethodCounters& counters = methods_[method];
  // The code fills the high 32 bits and lineerr the low 32 bits, taken as unsigned so that a
  // negative lineerr does not sign-extend over the code. Code 0 with lineerr 0 gives key 0;
  // lineerr -5 fills the low half with 0xFFFFFFFB.
  const int64_t key = (static_cast<int64_t>(code) << 32) | static_cast<uint32_t>(lineerr);
  bool counted = false;
  // The first free slot met is claimed for key. If the claim fails, seen holds the winner's key,
  // and the request is still counted there when the winner stored the same key.
  for (ResultCount& result : counters.results) {
    int64_t seen = result.key.load(std::memory_order_acquire);
    if ((seen == kNoResult &&
         result.key.compare_exchange_strong(seen, key, std::memory_order_acq_rel)) ||
        seen == key) {
      result.count.fetch_add(1, kRelaxed);
      counted = true;
      break;
    }
  }
  // From the thirteenth distinct result of a method on, answers are counted only here, shown as
  // result="other".
  if (!counted) counters.otherResults.fetch_add(1, kRelaxed);
  const double seconds = std::chrono::duration<double>(took).count();
  size_t bucket = 0;
  while (bucket < kLatencyBounds.size() && seconds > kLatencyBounds[bucket]) ++bucket;
  counters.buckets[bucket].fetch_add(1, kRelaxed);
  // The sum is kept in integer nanoseconds so it can be added atomically; Collect divides it back
  // into seconds.
  counters.sumNs.fetch_add(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()),
      kRelaxed);
}

// A nonzero TAPI error names the result even when a JSON-RPC code is also present; codes not
// listed become their decimal text.
std::string ServiceMetrics::ResultName(int code, LONG lineerr) {
  if (code == 0) return "ok";
  if (lineerr != 0) return LineErrorName(lineerr);
  switch (code) {
    case kParseError:
      return "parse_error";
    case kInvalidRequest:
      return "invalid_request";
    case kMethodNotFound:
      return "method_not_found";
    case kInvalidParams:
      return "invalid_params";
    case kInternalError:
      return "internal_error";
    case kTapiError:
      return "tapi_error";
    case kForbidden:
      return "forbidden";
    default:
      return std::to_string(code);
  }
}

std::vector<MetricFamily> ServiceMetrics::Collect(const Snapshot& snapshot) {
  std::vector<MetricFamily> families;
  // Builds the label set {provider="ID"} for one provider.
  auto provider = [](uint32_t id) { return Labels{{"provider", std::to_string(id)}}; };
  // A provider's link: its ID and COM port.
  auto link = [&provider](const Snapshot::Provider& p) {
    Labels labels = provider(p.id);
    labels.emplace_back("port", "COM" + std::to_string(p.comPort));
    return labels;
  };

  MetricFamily up =
      Family("qrvn_provider_up", "Whether the provider is up (1) or not (0).", MetricType::Gauge);
  MetricFamily events =
      Family("qrvn_provider_events", "Line events the service took in from the provider.",
             MetricType::Counter);
  MetricFamily notices = Family("qrvn_provider_notifications",
                                "Notifications about the provider's lines and state sent to "
                                "clients, one per client.",
                                MetricType::Counter);
  for (const Snapshot::Provider& p : snapshot.providers) {
    up.samples.push_back({provider(p.id), p.up ? 1.0 : 0.0});
    // Only the slot claim matters here, so the returned pointer is dropped; a provider beyond the
    // 32 slots gets no events or notifications sample.
    Provider(p.id);  // listed with 0 before its first event
  }
  // Every claimed slot is listed, including those of providers that are no longer in the snapshot.
  for (const ProviderCounters& slot : providers_) {
    const uint32_t id = slot.id.load(std::memory_order_acquire);
    if (id == 0) continue;
    events.samples.push_back({provider(id), static_cast<double>(slot.events.load(kRelaxed))});
    notices.samples.push_back(
        {provider(id), static_cast<double>(slot.notifications.load(kRelaxed))});
  }
  families.push_back(std::move(up));
  families.push_back(std::move(events));
  families.push_back(std::move(notices));

  MetricFamily portOpen = Family("qrvn_link_port_open",
                                 "Whether the provider's COM port is open, as the link "
                                 "driver's monitor area shows it.",
                                 MetricType::Gauge);
  MetricFamily dtr =
      Family("qrvn_link_dtr", "The DTR line of the provider's COM port.", MetricType::Gauge);
  MetricFamily dsr =
      Family("qrvn_link_dsr", "The DSR line of the provider's COM port.", MetricType::Gauge);
  for (const Snapshot::Provider& p : snapshot.providers) {
    // Port 0 means the monitor area does not show this provider's port, so it gets no link
    // samples.
    if (p.comPort == 0) continue;
    const Labels labels = link(p);
    portOpen.samples.push_back({labels, p.portOpen ? 1.0 : 0.0});
    dtr.samples.push_back({labels, p.dtr ? 1.0 : 0.0});
    dsr.samples.push_back({labels, p.dsr ? 1.0 : 0.0});
  }
  families.push_back(std::move(portOpen));
  families.push_back(std::move(dtr));
  families.push_back(std::move(dsr));

  // The link driver's counts of the frames of messages, per COM port.
  struct FrameFamily {
    const char* name;
    const char* help;
    // A pointer to member lets one loop build the four frame families from the same Snapshot
    // entries.
    uint64_t Snapshot::Provider::*count;
  };
  static constexpr FrameFamily kFrameFamilies[] = {
      {"qrvn_link_frames_sent",
       "Frames the link driver wrote to the provider's COM port, resent ones included.",
       &Snapshot::Provider::framesSent},
      {"qrvn_link_frames_resent",
       "Frames the link driver wrote again because the PBX did not acknowledge them.",
       &Snapshot::Provider::framesResent},
      {"qrvn_link_frames_refused", "Frames the PBX answered with a negative acknowledgement.",
       &Snapshot::Provider::framesRefused},
      {"qrvn_link_frames_timed_out", "Frames whose acknowledgement did not come in time.",
       &Snapshot::Provider::framesTimedOut},
  };
  for (const FrameFamily& kind : kFrameFamilies) {
    MetricFamily frames = Family(kind.name, kind.help, MetricType::Counter);
    for (const Snapshot::Provider& p : snapshot.providers) {
      // frameCounts false means no frame counters exist, so the port gets no sample rather than
      // zeros.
      if (p.comPort == 0 || !p.frameCounts) continue;
      frames.samples.push_back({link(p), static_cast<double>(p.*kind.count)});
    }
    families.push_back(std::move(frames));
  }
  // Without a monitor area these two families are left out entirely rather than reported as 0.
  if (snapshot.monitorArea) {
    MetricFamily pool =
        Family("qrvn_link_pool_blocks",
               "The provider's memory-pool block count in the monitor area.", MetricType::Gauge);
    pool.samples.push_back({{}, static_cast<double>(snapshot.poolBlocks)});
    MetricFamily queue =
        Family("qrvn_link_event_queue_length",
               "The provider's event queue length in the monitor area.", MetricType::Gauge);
    queue.samples.push_back({{}, static_cast<double>(snapshot.eventQueue)});
    families.push_back(std::move(pool));
    families.push_back(std::move(queue));
  }

  MetricFamily calls =
      Family("qrvn_calls_active", "Calls the service follows now.", MetricType::Gauge);
  calls.samples.push_back({{}, static_cast<double>(snapshot.callsActive)});
  families.push_back(std::move(calls));

  MetricFamily requests =
      Family("qrvn_requests", "Requests answered, by method and result.", MetricType::Counter);
  MetricFamily latency = Family("qrvn_request_duration_seconds",
                                "Time from a request to its answer, the provider's completion "
                                "included.",
                                MetricType::Histogram);
  latency.bounds.assign(kLatencyBounds.begin(), kLatencyBounds.end());
  const size_t methodCount = methodCount_.load(std::memory_order_acquire);
  for (size_t i = 0; i < methodCount; ++i) {
    const MethodCounters& m = methods_[i];
    // Labels {method=NAME}, no counts yet and a sum of 0.
    HistogramSample histogram{{{"method", m.name}}, {}, 0};
    for (const auto& bucket : m.buckets) histogram.counts.push_back(bucket.load(kRelaxed));
    uint64_t total = 0;
    for (const uint64_t count : histogram.counts) total += count;
    // The continue also skips this method's qrvn_requests samples. Every answer adds to a bucket,
    // so a method with counted results has a nonzero total.
    if (total == 0) continue;  // a method never asked for says nothing
    histogram.sum = static_cast<double>(m.sumNs.load(kRelaxed)) / 1e9;
    latency.histograms.push_back(std::move(histogram));
    for (const ResultCount& result : m.results) {
      const int64_t key = result.key.load(std::memory_order_acquire);
      if (key == kNoResult) continue;
      const std::string name =
          ResultName(static_cast<int>(key >> 32), static_cast<LONG>(static_cast<uint32_t>(key)));
      requests.samples.push_back({{{"method", m.name}, {"result", name}},
                                  static_cast<double>(result.count.load(kRelaxed))});
    }
    if (const uint64_t other = m.otherResults.load(kRelaxed); other > 0) {
      requests.samples.push_back(
          {{{"method", m.name}, {"result", "other"}}, static_cast<double>(other)});
    }
  }
  families.push_back(std::move(requests));
  families.push_back(std::move(latency));

  MetricFamily clients =
      Family("qrvn_clients", "Clients connected, by transport.", MetricType::Gauge);
  // Each gauge is the number of connects minus leaves, which is why the counters are signed.
  clients.samples.push_back(
      {{{"transport", "local"}}, static_cast<double>(localClients_.load(kRelaxed))});
  clients.samples.push_back(
      {{{"transport", "websocket"}}, static_cast<double>(webClients_.load(kRelaxed))});
  families.push_back(std::move(clients));

  MetricFamily overflow = Family("qrvn_overflow_notices",
                                 "Overflow notices sent to clients that read too slowly and "
                                 "lost events.",
                                 MetricType::Counter);
  overflow.samples.push_back({{}, static_cast<double>(overflowNotices_.load(kRelaxed))});
  families.push_back(std::move(overflow));

  MetricFamily logins =
      Family("qrvn_logins_failed", "Failed logins on the network, by reason.", MetricType::Counter);
  logins.samples.push_back({{{"reason", "refused"}}, static_cast<double>(snapshot.loginsRefused)});
  logins.samples.push_back({{{"reason", "limited"}}, static_cast<double>(snapshot.loginsLimited)});
  families.push_back(std::move(logins));
  return families;
}

}  // namespace qrvn::service

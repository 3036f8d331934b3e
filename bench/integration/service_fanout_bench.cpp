// Fan-out of the telephony service: one event from the provider's callback to every subscribed
// client, with 1, 10 and 100 clients on the service's socket. The time is taken from the call
// of the provider's callback (the fake provider's event post, which calls it at once) to the
// read of the last client, and stated against one client's. The clients run in this process
// (a reader thread each), as programs on the machine would share its cores.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/integration/paced_line.h"
#include "host/lib/provider_list.h"
#include "host/service/service_client.h"
#include "host/service/telephony_service.h"
#include "platform/module.h"
#include "tapi/tspi.h"

namespace {

using qrvn::bench::SteadyClock;
namespace service = qrvn::service;

constexpr int kWarmUp = 20;
constexpr int kRounds = 300;
constexpr int kClientCounts[] = {1, 10, 100};
constexpr uint32_t kReadSliceMs = 200;

using PostRaw = void (*)(DWORD, HTAPICALL, DWORD, DWORD_PTR, DWORD_PTR, DWORD_PTR);

// Rounds of one event each; the clients' reader threads mark each read.
class FanOut {
 public:
  explicit FanOut(size_t clients) : clients_(clients) {}

  // Runs a client until stop: reads notifications and marks each event of the round.
  void Read(service::ServiceClient& client) {
    service::Notification notice;
    while (!stopping_) {
      if (client.NextNotification(notice, kReadSliceMs) !=
          service::ServiceClient::Wait::Notification) {
        continue;
      }
      if (notice.method != "event") continue;
      std::lock_guard guard(mutex_);
      if (notice.params["raw"]["params"][0] == round_ && ++read_ == clients_) {
        last_ = SteadyClock::now();
        done_.notify_all();
      }
    }
  }
  // Posts one event and waits until every client has read it; the time in microseconds.
  double Round(PostRaw post, int round) {
    {
      std::lock_guard guard(mutex_);
      round_ = round;
      read_ = 0;
    }
    const SteadyClock::time_point start = SteadyClock::now();
    post(1, nullptr, LINE_DEVSPECIFIC, static_cast<DWORD_PTR>(round), 0, 0);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return read_ == clients_; });
    return std::chrono::duration<double, std::micro>(last_ - start).count();
  }
  void Stop() { stopping_ = true; }

 private:
  const size_t clients_;
  std::mutex mutex_;
  std::condition_variable done_;
  int round_ = -1;
  size_t read_ = 0;
  SteadyClock::time_point last_;
  std::atomic<bool> stopping_{false};
};

struct Figures {
  double median = 0;
  double p90 = 0;
};

// The fan-out to this many clients, or nullopt when they could not connect.
std::optional<Figures> Measure(const std::string& socket, PostRaw post, size_t count) {
  std::vector<std::unique_ptr<service::ServiceClient>> clients;
  for (size_t i = 0; i < count; ++i) {
    std::string error;
    clients.push_back(service::ServiceClient::Connect(socket, &error));
    service::ServiceError failed;
    if (!clients.back() ||
        !clients.back()->Call("subscribe", {{"lines", {1}}, {"raw", true}}, &failed)) {
      std::fprintf(stderr, "client %zu: %s%s\n", i, error.c_str(), failed.message.c_str());
      return std::nullopt;
    }
  }
  FanOut fanOut(count);
  std::vector<std::thread> readers;
  readers.reserve(clients.size());
  for (auto& client : clients) readers.emplace_back([&fanOut, &client] { fanOut.Read(*client); });
  std::vector<double> times;
  for (int round = 0; round < kWarmUp + kRounds; ++round) {
    const double us = fanOut.Round(post, round);
    if (round >= kWarmUp) times.push_back(us);
  }
  fanOut.Stop();
  for (std::thread& reader : readers) reader.join();
  std::sort(times.begin(), times.end());
  return Figures{times[times.size() / 2], times[times.size() * 9 / 10]};
}

}  // namespace

int main() {
  qrvn::bench::UseRealTime();
  qrvn::bench::ScratchRoot root;
  if (!root.Ok()) return 1;
  std::string error;
  auto fake = qrvn::platform::Module::Load(QRVN_FAKE_PROVIDER, &error);
  const PostRaw post = fake ? fake->Function<PostRaw>("FakeProvider_PostRaw") : nullptr;
  uint32_t providerId = 0;
  if (post == nullptr ||
      qrvn::host::AddProvider(QRVN_FAKE_PROVIDER, providerId) != qrvn::platform::RegResult::Ok) {
    std::fprintf(stderr, "the fake provider cannot be used: %s\n", error.c_str());
    return 1;
  }

  std::mutex logMutex;
  std::condition_variable logChanged;
  bool up = false;
  service::TelephonyService telephony({}, [&](const std::string& line) {
    std::lock_guard guard(logMutex);
    if (line.find(") up:") != std::string::npos) up = true;
    logChanged.notify_all();
  });
  if (!telephony.Start(&error)) {
    std::fprintf(stderr, "the service does not start: %s\n", error.c_str());
    return 1;
  }
  {
    std::unique_lock lock(logMutex);
    if (!logChanged.wait_for(lock, std::chrono::seconds(30), [&] { return up; })) {
      std::fprintf(stderr, "the provider did not come up\n");
      return 1;
    }
  }

  std::printf(
      "one LINE_DEVSPECIFIC event, provider callback to the last client's read, %d rounds\n",
      kRounds);
  double baseline = 0;
  bool ok = true;
  for (int count : kClientCounts) {
    const std::optional<Figures> figures =
        Measure(telephony.SocketPath(), post, static_cast<size_t>(count));
    if (!figures) {
      ok = false;
      break;
    }
    if (count == 1) baseline = figures->median;
    std::printf(
        "%3d client%s: median %8.1f us, p90 %8.1f us = %6.2f x one client's (%.1f us a "
        "client)\n",
        count, count == 1 ? " " : "s", figures->median, figures->p90, figures->median / baseline,
        figures->median / count);
  }
  telephony.Stop();
  return ok ? 0 : 1;
}

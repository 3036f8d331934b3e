// The telephony service under sustained traffic: the VN9000 model's traffic generator at the
// rate whose events fill 95% of a 19200-baud link (traffic_pbx.h), through the real link driver
// and provider run by the service (qrvn serve's TelephonyService), with 100 clients subscribed
// to every line, for --seconds (default 60), from the generator's seed --seed (default 7).
//
// Three processes, forked before any thread starts, so that the CPU time and the resident
// memory of this one are the service's alone (with the provider and the link driver it
// loads): the simulator (SimulatorProcess), the clients, and the service. The clients'
// process takes "connect PATH" (answers "ready" once every client has subscribed), "expect
// LEGS" (waits until every client has seen LEGS calls appear and go idle, at most 30 s) and
// "quit"; it answers "counts MIN-EVENTS MAX-EVENTS MIN-NEWCALLS MIN-IDLE DROPPED".
//
// Checks: every client read every event (all read the same number, no overflow notice, each
// saw every call leg the simulator opened appear and go idle: exit status 1 otherwise);
// service CPU below 5% of one core over the traffic; resident memory at the end within 1 MiB
// of that after a third of the run (these two are reported, never failed).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/integration/hosted_pbx.h"
#include "bench/integration/paced_line.h"
#include "bench/integration/traffic_pbx.h"
#include "host/service/service_client.h"
#include "host/service/telephony_service.h"

namespace {

using qrvn::bench::ClientCount;
using qrvn::bench::CountsReport;
using qrvn::bench::CpuSeconds;
using qrvn::bench::FillingRate;
using qrvn::bench::Fork;
using qrvn::bench::kBaud;
using qrvn::bench::ReadLine;
using qrvn::bench::ResidentBytes;
using qrvn::bench::Send;
using qrvn::bench::ServiceLog;
using qrvn::bench::SimulatorProcess;
using qrvn::bench::SteadyClock;
using qrvn::bench::TrafficPipes;
using qrvn::bench::WaitFor;
namespace service = qrvn::service;

constexpr int kClients = 100;
constexpr int kDefaultSeconds = 60;
constexpr double kCpuLimit = 0.05;
constexpr long kRssSlackBytes = 1024 * 1024;
constexpr uint32_t kReadSliceMs = 200;

// ---- The clients' process ----

int ClientsProcess(FILE* commands, FILE* reports) {
  std::string line;
  if (!ReadLine(commands, line) || !line.starts_with("connect ")) return 1;
  const std::string path = line.substr(std::strlen("connect "));
  std::vector<std::unique_ptr<service::ServiceClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    std::string error;
    service::ServiceError failed;
    clients.push_back(service::ServiceClient::Connect(path, &error));
    if (!clients.back() || !clients.back()->Call("subscribe", service::Json::object(), &failed)) {
      Send(reports, "error client " + std::to_string(i) + ": " + error + failed.message);
      return 1;
    }
  }
  std::vector<ClientCount> counts(kClients);
  std::atomic<bool> stopping{false};
  std::vector<std::thread> readers;
  readers.reserve(kClients);
  for (int i = 0; i < kClients; ++i) {
    readers.emplace_back([&, i] {
      ClientCount& count = counts[static_cast<size_t>(i)];
      service::Notification notice;
      while (!stopping) {
        if (clients[static_cast<size_t>(i)]->NextNotification(notice, kReadSliceMs) !=
            service::ServiceClient::Wait::Notification) {
          continue;
        }
        if (notice.method == "overflow") count.dropped += notice.params.value("dropped", 0u);
        if (notice.method != "event") continue;
        ++count.events;
        const std::string message = notice.params.value("message", std::string());
        if (message == "LINE_NEWCALL") ++count.newCalls;
        if (message == "LINE_CALLSTATE" &&
            notice.params.value("state", service::Json()) == "IDLE") {
          ++count.idle;
        }
      }
    });
  }
  Send(reports, "ready");
  unsigned long long legs = 0;
  if (ReadLine(commands, line) && std::sscanf(line.c_str(), "expect %llu", &legs) == 1) {
    Send(reports, CountsReport(counts, legs));
  }
  ReadLine(commands, line);  // quit, or the end
  stopping = true;
  for (std::thread& reader : readers) reader.join();
  return 0;
}

// ---- The service's process ----

int ServiceProcess(int seconds, uint64_t seed, const TrafficPipes& p) {
  qrvn::pbxsim::Model model;
  if (!qrvn::bench::LoadVn9000(model)) return 1;
  double bytesPerCall = 0;
  const double rate = FillingRate(model, &bytesPerCall);
  ServiceLog log;
  service::TelephonyService telephony({}, std::ref(log));
  if (!qrvn::bench::StartTrafficService(p, telephony, log,
                                        [&] { return "connect " + telephony.SocketPath(); })) {
    return 1;
  }
  std::printf(
      "VN9000, 300 extensions, %zu clients subscribed to every line; %.1f calls a minute "
      "fill %.0f%% of %u baud; seed %llu; %d s\n",
      telephony.ClientCount(), rate, qrvn::bench::kLinkFill * 100, kBaud,
      static_cast<unsigned long long>(seed), seconds);
  std::fflush(stdout);

  const double cpuStart = CpuSeconds();
  const SteadyClock::time_point start = SteadyClock::now();
  Send(p.toSimulator, "start " + std::to_string(rate) + " " + std::to_string(seed));
  std::this_thread::sleep_until(start + std::chrono::seconds(seconds / 3));
  const long rssThird = ResidentBytes();
  std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
  const long rssEnd = ResidentBytes();
  const double trafficSeconds = qrvn::bench::MsSince(start) / 1000.0;
  const double cpu = (CpuSeconds() - cpuStart) / trafficSeconds;

  Send(p.toSimulator, "stop");
  std::string line;
  std::string tallyLine;
  std::string trafficLine;
  unsigned long long events = 0, legs = 0, extensionLegs = 0, trunkLegs = 0, wireBytes = 0;
  unsigned resends = 0, givenUp = 0;
  if (!ReadLine(p.fromSimulator, tallyLine) || !ReadLine(p.fromSimulator, trafficLine) ||
      std::sscanf(tallyLine.c_str(), "tally %llu %llu %llu %llu %u %u %llu", &events, &legs,
                  &extensionLegs, &trunkLegs, &resends, &givenUp, &wireBytes) != 7) {
    std::fprintf(stderr, "the simulator did not report its tally\n");
    return 1;
  }
  Send(p.toClients, "expect " + std::to_string(legs));
  unsigned long long minEvents = 0, maxEvents = 0, minNew = 0, minIdle = 0, dropped = 0;
  if (!ReadLine(p.fromClients, line) ||
      std::sscanf(line.c_str(), "counts %llu %llu %llu %llu %llu", &minEvents, &maxEvents, &minNew,
                  &minIdle, &dropped) != 5) {
    std::fprintf(stderr, "the clients did not report their counts: %s\n", line.c_str());
    return 1;
  }
  telephony.Stop();

  std::printf("simulator: %s\n", trafficLine.c_str() + std::strlen("traffic "));
  std::printf(
      "link (not paced): %llu bytes to the host in %.0f s = %.0f%% of %u baud; %llu events; "
      "%u frames resent, %u given up\n",
      wireBytes, trafficSeconds,
      100.0 * wireBytes / trafficSeconds / qrvn::bench::kLinkBytesPerSecond, kBaud, events, resends,
      givenUp);
  std::printf(
      "clients: each read %llu to %llu events; call legs opened %llu, every client saw "
      "at least %llu appear and %llu go idle; %llu events dropped\n",
      minEvents, maxEvents, legs, minNew, minIdle, dropped);
  std::printf("service process CPU: %.2f%% of one core\n", cpu * 100);
  std::printf("resident memory: %.2f MiB after %d s, %.2f MiB at the end (%+.0f KiB)\n",
              rssThird / 1048576.0, seconds / 3, rssEnd / 1048576.0, (rssEnd - rssThird) / 1024.0);
  const bool noneLost =
      givenUp == 0 && dropped == 0 && minEvents == maxEvents && minNew == legs && minIdle == legs;
  std::printf("%s: no event lost for the reading clients\n", noneLost ? "PASS" : "FAIL");
  std::printf("%s: service CPU below %.0f%% of one core\n", cpu < kCpuLimit ? "PASS" : "FAIL",
              kCpuLimit * 100);
  std::printf("%s: resident memory within 1 MiB of that after a third of the run\n",
              std::labs(rssEnd - rssThird) <= kRssSlackBytes ? "PASS" : "FAIL");
  return noneLost ? 0 : 1;
}

int ParseSeconds(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) return std::max(3, std::atoi(argv[i + 1]));
  }
  return kDefaultSeconds;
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
  // Both children are forked before any thread exists; all share the scratch root.
  TrafficPipes pipes{};
  const pid_t simulator = Fork(SimulatorProcess, &pipes.toSimulator, &pipes.fromSimulator);
  const pid_t clients = Fork(ClientsProcess, &pipes.toClients, &pipes.fromClients);
  if (simulator < 0 || clients < 0) return 1;
  const int status = ServiceProcess(seconds, seed, pipes);
  Send(pipes.toSimulator, "quit");
  Send(pipes.toClients, "quit");
  std::fclose(pipes.toSimulator);
  std::fclose(pipes.toClients);
  int childStatus = 0;
  waitpid(simulator, &childStatus, 0);
  waitpid(clients, &childStatus, 0);
  std::fclose(pipes.fromSimulator);
  std::fclose(pipes.fromClients);
  return status;
}

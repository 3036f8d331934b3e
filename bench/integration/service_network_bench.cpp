// The telephony service's two transports under the same load: the VN9000 model's traffic at the
// rate whose events fill 95% of a 19200-baud link (traffic_pbx.h), through the real link driver
// and provider run by the service, with --clients N (default 1000) subscribed to every line for
// --seconds T (default 60), once over the local socket and once over WebSocket with TLS; then
// --round-trips R (default 200) makeCall requests from one of those clients, each timed from
// its write to its answer, the call dropped before the next.
//
// Each transport has its own run: a fresh $QRVN_ROOT, and three processes forked before any
// thread starts (the simulator, the clients, the service), so that the service's CPU time and
// peak resident memory are its own. The clients run on one Asio thread, asynchronously (not a
// thread each), over a local stream socket or a TLS WebSocket (Beast); they log in once over
// HTTPS and share the token. The certificate is made for the run by the openssl program.
//
// The clients' process takes "connect unix PATH" or "connect wss PORT USER PASSWORD" (answers
// "ready" once every client has subscribed), "expect LEGS" (as service_traffic_bench: answers
// "counts MIN-EVENTS MAX-EVENTS MIN-NEWCALLS MIN-IDLE DROPPED"), "roundtrips R" (answers
// "rtt P50-MS P99-MS FAILED") and "quit".
//
// Checks: every client read every event on both transports (exit status 1 otherwise); the
// WebSocket's service CPU within 1.5x the local socket's, and its makeCall p99 within 1 ms of
// the local socket's (reported, never failed).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/integration/hosted_pbx.h"
#include "bench/integration/paced_line.h"
#include "bench/integration/traffic_pbx.h"
#include "host/service/passwords.h"
#include "host/service/telephony_service.h"
#include "host/service/user_authority.h"
#include "host/service/users_file.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using local = net::local::stream_protocol;
using qrvn::bench::ClientCount;
using qrvn::bench::CountsReport;
using qrvn::bench::CpuSeconds;
using qrvn::bench::FillingRate;
using qrvn::bench::Fork;
using qrvn::bench::kBaud;
using qrvn::bench::ReadLine;
using qrvn::bench::Send;
using qrvn::bench::ServiceLog;
using qrvn::bench::SimulatorProcess;
using qrvn::bench::SteadyClock;
using qrvn::bench::TrafficPipes;
using qrvn::bench::WaitFor;
namespace service = qrvn::service;

constexpr int kDefaultClients = 1000;
constexpr int kDefaultSeconds = 60;
constexpr int kDefaultRoundTrips = 200;
constexpr double kCpuRatioGoal = 1.5;
constexpr double kP99GoalMs = 1.0;
constexpr size_t kConnectsAtOnce = 32;  // handshakes in flight while the clients connect
constexpr auto kConnectTime = std::chrono::seconds(180);   // for every client to subscribe
constexpr auto kRoundTripsTime = std::chrono::seconds(2);  // a round trip and its drop, at most
constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-password";
// Calls go from extension 2001 + 2k to 2002 + 2k (lines EXT2001, ...: the VN9000 model's first
// block), k taking turns so that a pair is long idle again when its turn comes back.
constexpr int kCallPairs = 20;

struct Settings {
  int clients = kDefaultClients;
  int seconds = kDefaultSeconds;
  int roundTrips = kDefaultRoundTrips;
  uint64_t seed = qrvn::bench::kDefaultSeed;
  bool webSocket = false;  // the transport of this run
  std::string certFolder;  // cert.pem and key.pem
};
// Set before the processes are forked; each reads its copy.
Settings settings;

// ---- The clients' process ----

// One client of either transport: connects, subscribes, reads and counts every notification,
// and sends one request at a time, handing its answer to a callback.
class Client : public std::enable_shared_from_this<Client> {
 public:
  using OnAnswer = std::function<void(std::string_view answer)>;
  explicit Client(ClientCount& count) : count_(count) {}
  virtual ~Client() = default;
  // Connects and subscribes; done(true) once subscribed.
  void Start(std::function<void(bool)> done) {
    Open([self = shared_from_this(), done](bool ok) {
      if (!ok) return done(false);
      self->ReadNext();
      self->Request(R"({"jsonrpc":"2.0","id":0,"method":"subscribe","params":{}})",
                    [done](std::string_view answer) {
                      done(answer.find("\"result\"") != std::string_view::npos);
                    });
    });
  }
  // Sends one request (none other outstanding); onAnswer gets its answer.
  void Request(std::string text, OnAnswer onAnswer) {
    onAnswer_ = std::move(onAnswer);
    Write(std::move(text));
  }

 protected:
  virtual void Open(std::function<void(bool)> done) = 0;
  virtual void Write(std::string text) = 0;
  virtual void ReadNext() = 0;

  // One message read: an answer goes to the request's callback, a notification is counted.
  void OnMessage(std::string_view message) {
    if (message.starts_with(R"({"jsonrpc":"2.0","id":)")) {
      if (OnAnswer answer = std::exchange(onAnswer_, nullptr)) answer(message);
      return;
    }
    if (message.find(R"("method":"event")") != std::string_view::npos) {
      ++count_.events;
      if (message.find(R"("message":"LINE_NEWCALL")") != std::string_view::npos) ++count_.newCalls;
      if (message.find(R"("message":"LINE_CALLSTATE")") != std::string_view::npos &&
          message.find(R"("state":"IDLE")") != std::string_view::npos) {
        ++count_.idle;
      }
    } else if (message.find(R"("method":"overflow")") != std::string_view::npos) {
      const service::Json notice = service::Json::parse(message, nullptr, false);
      if (notice.is_object()) {
        count_.dropped += notice.value("params", service::Json::object()).value("dropped", 1u);
      }
    }
  }

 private:
  ClientCount& count_;
  OnAnswer onAnswer_;
};

// A client of the local socket: one JSON-RPC message a line.
class UnixClient final : public Client {
 public:
  UnixClient(net::io_context& ioc, std::string path, ClientCount& count)
      : Client(count), socket_(ioc), path_(std::move(path)) {}

 private:
  void Open(std::function<void(bool)> done) override {
    socket_.async_connect(local::endpoint(path_), [done](beast::error_code ec) { done(!ec); });
  }
  void Write(std::string text) override {
    out_ = std::move(text) + "\n";
    net::async_write(socket_, net::buffer(out_), [](beast::error_code, size_t) {});
  }
  void ReadNext() override {
    net::async_read_until(socket_, net::dynamic_buffer(in_), '\n',
                          [self = Self()](beast::error_code ec, size_t length) {
                            if (ec) return;
                            self->OnMessage(std::string_view(self->in_).substr(0, length - 1));
                            self->in_.erase(0, length);
                            self->ReadNext();
                          });
  }
  std::shared_ptr<UnixClient> Self() {
    return std::static_pointer_cast<UnixClient>(shared_from_this());
  }
  local::socket socket_;
  std::string path_;
  std::string in_;
  std::string out_;
};

// A client of the network: a WebSocket over TLS, one message a text frame.
class WssClient final : public Client {
 public:
  WssClient(net::io_context& ioc, ssl::context& tls, uint16_t port, std::string token,
            ClientCount& count)
      : Client(count), ws_(ioc, tls), port_(port), token_(std::move(token)) {}

 private:
  // TCP, then TLS, then the WebSocket's upgrade with the token.
  void Open(std::function<void(bool)> done) override {
    beast::get_lowest_layer(ws_).async_connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), port_),
        [self = Self(), done](beast::error_code ec) {
          if (ec) return done(false);
          self->ws_.next_layer().async_handshake(
              ssl::stream_base::client,
              [self, done](beast::error_code tlsError) { self->Upgrade(tlsError, done); });
        });
  }
  void Upgrade(beast::error_code tlsError, const std::function<void(bool)>& done) {
    if (tlsError) return done(false);
    ws_.set_option(
        websocket::stream_base::decorator([token = token_](websocket::request_type& request) {
          request.set(http::field::authorization, "Bearer " + token);
        }));
    ws_.async_handshake("127.0.0.1", "/api/ws", [self = Self(), done](beast::error_code ec) {
      if (!ec) self->ws_.text(true);
      done(!ec);
    });
  }
  void Write(std::string text) override {
    out_ = std::move(text);
    ws_.async_write(net::buffer(out_), [](beast::error_code, size_t) {});
  }
  void ReadNext() override {
    ws_.async_read(in_, [self = Self()](beast::error_code ec, size_t) {
      if (ec) return;
      const auto data = self->in_.cdata();
      self->OnMessage(std::string_view(static_cast<const char*>(data.data()), data.size()));
      self->in_.consume(self->in_.size());
      self->ReadNext();
    });
  }
  std::shared_ptr<WssClient> Self() {
    return std::static_pointer_cast<WssClient>(shared_from_this());
  }
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
  uint16_t port_;
  std::string token_;
  beast::flat_buffer in_;
  std::string out_;
};

// Logs in over HTTPS: the session token, or empty with the reason in *error.
std::string LogIn(net::io_context& ioc, ssl::context& tls, uint16_t port, const std::string& user,
                  const std::string& password, std::string* error) {
  beast::ssl_stream<beast::tcp_stream> stream(ioc, tls);
  beast::error_code ec;
  beast::get_lowest_layer(stream).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                                          ec);
  if (!ec) stream.handshake(ssl::stream_base::client, ec);
  http::request<http::string_body> request(http::verb::post, "/api/login", 11);
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, "application/json");
  request.body() = service::Json{{"user", user}, {"password", password}}.dump();
  request.prepare_payload();
  if (!ec) http::write(stream, request, ec);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  if (!ec) http::read(stream, buffer, response, ec);
  if (ec) {
    *error = "login: " + ec.message();
    return {};
  }
  const service::Json body = service::Json::parse(response.body(), nullptr, false);
  if (response.result() != http::status::ok || !body.is_object() || !body["token"].is_string()) {
    *error = "login refused: " + response.body();
    return {};
  }
  return body["token"].get<std::string>();
}

// makeCall round trips from one client, one after another, each call dropped before the next:
// the times in milliseconds, and the requests that failed.
class RoundTrips {
 public:
  RoundTrips(net::io_context& ioc, std::shared_ptr<Client> client, int count)
      : timer_(ioc), client_(std::move(client)), count_(count) {}
  // Ready when the last is done.
  std::future<void> Finished() { return done_.get_future(); }
  // Starts the first (on the clients' thread).
  void Start() { Next(); }
  std::vector<double> times;
  int failed = 0;

 private:
  void Next() {
    if (sent_ == count_) return done_.set_value();
    const int pair = sent_ % kCallPairs;
    char request[200];
    std::snprintf(
        request, sizeof request,
        R"({"jsonrpc":"2.0","id":%d,"method":"makeCall","params":{"line":"EXT%d","to":"%d"}})",
        sent_ + 1, 2001 + 2 * pair, 2002 + 2 * pair);
    ++sent_;
    const SteadyClock::time_point start = SteadyClock::now();
    client_->Request(request, [this, start](std::string_view answer) {
      const double ms = qrvn::bench::MsSince(start);
      const service::Json json = service::Json::parse(answer, nullptr, false);
      if (!json.is_object() || !json.contains("result")) {
        if (++failed <= 3)
          std::fprintf(stderr, "makeCall: %.*s\n", int(answer.size()), answer.data());
        return Pause();
      }
      times.push_back(ms);
      const std::string drop = service::Json{{"jsonrpc", "2.0"},
                                             {"id", "drop"},
                                             {"method", "drop"},
                                             {"params", {{"call", json["result"]["call"]}}}}
                                   .dump();
      client_->Request(drop, [this](std::string_view dropped) {
        if (dropped.find("\"error\"") != std::string_view::npos) {
          std::fprintf(stderr, "drop: %.*s\n", int(dropped.size()), dropped.data());
        }
        Pause();
      });
    });
  }
  // The PBX settles the dropped call before the next request.
  void Pause() {
    timer_.expires_after(std::chrono::milliseconds(20));
    timer_.async_wait([this](beast::error_code) { Next(); });
  }
  net::steady_timer timer_;
  std::shared_ptr<Client> client_;
  const int count_;
  int sent_ = 0;
  std::promise<void> done_;
};

double Percentile(std::vector<double> samples, double share) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<size_t>(samples.size() * share))];
}

int ClientsProcess(FILE* commands, FILE* reports) {
  std::string line;
  if (!ReadLine(commands, line) || !line.starts_with("connect ")) return 1;
  net::io_context ioc(1);
  ssl::context tls(ssl::context::tls_client);
  tls.set_verify_mode(ssl::verify_none);  // the run's own certificate, on loopback
  const size_t count = static_cast<size_t>(settings.clients);
  std::vector<ClientCount> counts(count);
  std::vector<std::shared_ptr<Client>> clients;
  char path[4096] = {};
  unsigned port = 0;
  char user[64] = {};
  char password[64] = {};
  if (std::sscanf(line.c_str(), "connect unix %4095s", path) == 1) {
    for (size_t i = 0; i < count; ++i) {
      clients.push_back(std::make_shared<UnixClient>(ioc, path, counts[i]));
    }
  } else if (std::sscanf(line.c_str(), "connect wss %u %63s %63s", &port, user, password) == 3) {
    std::string error;
    const std::string token = LogIn(ioc, tls, static_cast<uint16_t>(port), user, password, &error);
    if (token.empty()) {
      Send(reports, "error " + error);
      return 1;
    }
    for (size_t i = 0; i < count; ++i) {
      clients.push_back(
          std::make_shared<WssClient>(ioc, tls, static_cast<uint16_t>(port), token, counts[i]));
    }
  } else {
    Send(reports, "error " + line);
    return 1;
  }
  // Connects kConnectsAtOnce at a time, each one done starting the next.
  size_t started = 0;
  size_t subscribed = 0;
  size_t refused = 0;
  std::function<void()> startNext = [&] {
    if (started == count) return;
    clients[started++]->Start([&](bool ok) {
      ++(ok ? subscribed : refused);
      startNext();
    });
  };
  for (size_t i = 0; i < kConnectsAtOnce; ++i) startNext();
  const SteadyClock::time_point deadline = SteadyClock::now() + kConnectTime;
  while (subscribed + refused < count && SteadyClock::now() < deadline) {
    ioc.run_one_for(std::chrono::milliseconds(100));
  }
  if (subscribed < count) {
    Send(reports, "error " + std::to_string(count - subscribed) + " clients did not subscribe");
    return 1;
  }
  auto work = net::make_work_guard(ioc);
  ioc.restart();
  std::thread io([&] { ioc.run(); });
  Send(reports, "ready");

  while (ReadLine(commands, line) && line != "quit") {
    unsigned long long legs = 0;
    int trips = 0;
    if (std::sscanf(line.c_str(), "expect %llu", &legs) == 1) {
      Send(reports, CountsReport(counts, legs));
    } else if (std::sscanf(line.c_str(), "roundtrips %d", &trips) == 1) {
      RoundTrips roundTrips(ioc, clients.front(), trips);
      std::future<void> done = roundTrips.Finished();
      net::post(ioc, [&] { roundTrips.Start(); });
      if (done.wait_for(kRoundTripsTime * trips) != std::future_status::ready) {
        Send(reports, "error the round trips did not end");
        work.reset();
        ioc.stop();
        io.join();
        return 1;
      }
      char report[160];
      std::snprintf(report, sizeof report, "rtt %.4f %.4f %d", Percentile(roundTrips.times, 0.5),
                    Percentile(roundTrips.times, 0.99), roundTrips.failed);
      Send(reports, report);
    }
  }
  work.reset();
  ioc.stop();
  io.join();
  return 0;
}

// ---- The service's process ----

TrafficPipes pipes{};

// The figures of one transport's run, as the service's process reports them to the first one.
struct Figures {
  unsigned long long minEvents = 0, maxEvents = 0, legs = 0, minNew = 0, minIdle = 0, dropped = 0,
                     givenUp = 0;
  double cpu = 0;    // share of one core over the traffic
  long peakRss = 0;  // bytes
  double p50 = 0, p99 = 0;
  int failedCalls = 0;
  bool NoneLost() const {
    return givenUp == 0 && dropped == 0 && minEvents == maxEvents && minNew == legs &&
           minIdle == legs;
  }
};

// The users file of the run: one admin with the password the clients log in with.
bool WriteBenchUser(std::string* error) {
  service::UserEntry user;
  user.name = kUser;
  user.role = service::Role::Admin;
  user.stamp = service::RandomHex(8);
  std::optional<std::string> hash =
      service::HashPassword(kPassword, service::PasswordCost::Fastest());
  if (!hash) {
    *error = "no memory for the password's hash";
    return false;
  }
  user.hash = *hash;
  return service::WriteUsersFile(service::UsersFilePath(), {user}, error);
}

int ServiceProcess(FILE* /*commands*/, FILE* reports) {
  const TrafficPipes& p = pipes;
  qrvn::pbxsim::Model model;
  if (!qrvn::bench::LoadVn9000(model)) return 1;
  double bytesPerCall = 0;
  const double rate = FillingRate(model, &bytesPerCall);
  std::string error;
  if (!WriteBenchUser(&error)) {
    std::fprintf(stderr, "set-up: %s\n", error.c_str());
    return 1;
  }
  ServiceLog log;
  service::AuthorityOptions authorityOptions;
  authorityOptions.dummyCost = service::PasswordCost::Fastest();  // its memory is no client's
  service::UserAuthority authority(authorityOptions, std::ref(log));
  service::ServiceOptions options;
  if (settings.webSocket) {
    options.network.listen = {"127.0.0.1:0"};
    options.network.tlsCert = settings.certFolder + "/cert.pem";
    options.network.tlsKey = settings.certFolder + "/key.pem";
    options.network.maxConnections = static_cast<uint32_t>(settings.clients) + 16;
    options.authority = &authority;
  }
  service::TelephonyService telephony(options, std::ref(log));
  if (!qrvn::bench::StartTrafficService(p, telephony, log, [&] {
        return settings.webSocket
                   ? "connect wss " + std::to_string(telephony.NetworkPorts().at(0)) + " " + kUser +
                         " " + kPassword
                   : "connect unix " + telephony.SocketPath();
      })) {
    return 1;
  }
  std::printf(
      "%s: %zu clients subscribed to every line; %.1f calls a minute fill %.0f%% of %u "
      "baud; seed %llu; %d s\n",
      settings.webSocket ? "WebSocket+TLS" : "local socket", telephony.ClientCount(), rate,
      qrvn::bench::kLinkFill * 100, kBaud, static_cast<unsigned long long>(settings.seed),
      settings.seconds);
  std::fflush(stdout);

  Figures f;
  const double cpuStart = CpuSeconds();
  const SteadyClock::time_point start = SteadyClock::now();
  Send(p.toSimulator, "start " + std::to_string(rate) + " " + std::to_string(settings.seed));
  std::this_thread::sleep_until(start + std::chrono::seconds(settings.seconds));
  f.cpu = (CpuSeconds() - cpuStart) / (qrvn::bench::MsSince(start) / 1000.0);

  Send(p.toSimulator, "stop");
  std::string line;
  std::string tallyLine;
  std::string trafficLine;
  unsigned long long events = 0, extensionLegs = 0, trunkLegs = 0, wireBytes = 0;
  unsigned resends = 0, givenUp = 0;
  if (!ReadLine(p.fromSimulator, tallyLine) || !ReadLine(p.fromSimulator, trafficLine) ||
      std::sscanf(tallyLine.c_str(), "tally %llu %llu %llu %llu %u %u %llu", &events, &f.legs,
                  &extensionLegs, &trunkLegs, &resends, &givenUp, &wireBytes) != 7) {
    std::fprintf(stderr, "the simulator did not report its tally\n");
    return 1;
  }
  f.givenUp = givenUp;
  Send(p.toClients, "expect " + std::to_string(f.legs));
  if (!ReadLine(p.fromClients, line) ||
      std::sscanf(line.c_str(), "counts %llu %llu %llu %llu %llu", &f.minEvents, &f.maxEvents,
                  &f.minNew, &f.minIdle, &f.dropped) != 5) {
    std::fprintf(stderr, "the clients did not report their counts: %s\n", line.c_str());
    return 1;
  }
  Send(p.toClients, "roundtrips " + std::to_string(settings.roundTrips));
  if (!ReadLine(p.fromClients, line) ||
      std::sscanf(line.c_str(), "rtt %lf %lf %d", &f.p50, &f.p99, &f.failedCalls) != 3) {
    std::fprintf(stderr, "the clients did not report their round trips: %s\n", line.c_str());
    return 1;
  }
  f.peakRss = qrvn::bench::PeakResidentBytes();
  telephony.Stop();
  std::printf(
      "  %llu events, %llu call legs; each client read %llu to %llu events, saw at least %llu "
      "legs appear and %llu go idle; %llu dropped; %u frames given up\n",
      events, f.legs, f.minEvents, f.maxEvents, f.minNew, f.minIdle, f.dropped, givenUp);
  std::printf("  service CPU %.2f%% of one core; peak resident memory %.1f MiB\n", f.cpu * 100,
              f.peakRss / 1048576.0);
  std::printf("  makeCall to its answer: p50 %.3f ms, p99 %.3f ms (%d of %d failed)\n", f.p50,
              f.p99, f.failedCalls, settings.roundTrips);
  std::fflush(stdout);
  char report[400];
  std::snprintf(report, sizeof report, "figures %llu %llu %llu %llu %llu %llu %llu %f %ld %f %f %d",
                f.minEvents, f.maxEvents, f.legs, f.minNew, f.minIdle, f.dropped, f.givenUp, f.cpu,
                f.peakRss, f.p50, f.p99, f.failedCalls);
  Send(reports, report);
  return 0;
}

// One transport's run in a fresh root; nullopt when it failed.
std::optional<Figures> RunTransport(bool webSocket) {
  settings.webSocket = webSocket;
  qrvn::bench::ScratchRoot root;
  if (!root.Ok()) return std::nullopt;
  // All three are forked from this thread-free process.
  const pid_t simulator = Fork(SimulatorProcess, &pipes.toSimulator, &pipes.fromSimulator);
  const pid_t clients = Fork(ClientsProcess, &pipes.toClients, &pipes.fromClients);
  FILE* toService = nullptr;
  FILE* fromService = nullptr;
  const pid_t server = Fork(ServiceProcess, &toService, &fromService);
  if (simulator < 0 || clients < 0 || server < 0) return std::nullopt;
  std::string line;
  Figures f;
  const bool reported =
      ReadLine(fromService, line) &&
      std::sscanf(line.c_str(), "figures %llu %llu %llu %llu %llu %llu %llu %lf %ld %lf %lf %d",
                  &f.minEvents, &f.maxEvents, &f.legs, &f.minNew, &f.minIdle, &f.dropped,
                  &f.givenUp, &f.cpu, &f.peakRss, &f.p50, &f.p99, &f.failedCalls) == 12;
  int status = 0;
  waitpid(server, &status, 0);
  Send(pipes.toSimulator, "quit");
  Send(pipes.toClients, "quit");
  for (FILE* file : {pipes.toSimulator, pipes.toClients, pipes.fromSimulator, pipes.fromClients,
                     toService, fromService}) {
    std::fclose(file);
  }
  waitpid(simulator, &status, 0);
  waitpid(clients, &status, 0);
  if (!reported) return std::nullopt;
  return f;
}

int IntOption(int argc, char** argv, const char* name, int fallback, int least) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::max(least, std::atoi(argv[i + 1]));
  }
  return fallback;
}

// Lets this process and its children open a descriptor per client (the soft limit up to the
// hard one).
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// A self-signed certificate and its key in folder, by the openssl program.
bool MakeCertificate(const std::string& folder) {
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=localhost -keyout '" +
      folder + "/key.pem' -out '" + folder + "/cert.pem' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  settings.clients = IntOption(argc, argv, "--clients", kDefaultClients, 1);
  settings.seconds = IntOption(argc, argv, "--seconds", kDefaultSeconds, 3);
  settings.roundTrips = IntOption(argc, argv, "--round-trips", kDefaultRoundTrips, 1);
  settings.seed = qrvn::bench::SeedOption(argc, argv);
  qrvn::bench::UseRealTime();
  RaiseDescriptorLimit();
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < static_cast<rlim_t>(settings.clients) + 200) {
    std::fprintf(stderr, "%d clients need more descriptors than the limit of %llu\n",
                 settings.clients, static_cast<unsigned long long>(limit.rlim_cur));
    return 1;
  }
  std::string folder = (std::filesystem::temp_directory_path() / "qrvn-bench-tls-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr || !MakeCertificate(folder)) {
    std::fprintf(stderr, "no certificate could be made (is the openssl program installed?)\n");
    return 1;
  }
  settings.certFolder = folder;
  const std::optional<Figures> viaSocket = RunTransport(false);
  const std::optional<Figures> viaWss = viaSocket ? RunTransport(true) : std::nullopt;
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  if (!viaSocket || !viaWss) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }
  const double ratio = viaWss->cpu / viaSocket->cpu;
  const double p99Difference = viaWss->p99 - viaSocket->p99;
  std::printf("service CPU: WebSocket+TLS %.2f%%, local socket %.2f%% of one core = %.2f x\n",
              viaWss->cpu * 100, viaSocket->cpu * 100, ratio);
  std::printf("peak resident memory: WebSocket+TLS %.1f MiB, local socket %.1f MiB (%+.1f MiB)\n",
              viaWss->peakRss / 1048576.0, viaSocket->peakRss / 1048576.0,
              (viaWss->peakRss - viaSocket->peakRss) / 1048576.0);
  std::printf(
      "makeCall round trip: WebSocket+TLS p50 %.3f p99 %.3f ms, local socket p50 %.3f "
      "p99 %.3f ms; p99 %+.3f ms\n",
      viaWss->p50, viaWss->p99, viaSocket->p50, viaSocket->p99, p99Difference);
  const bool noneLost = viaSocket->NoneLost() && viaWss->NoneLost();
  std::printf("%s: no event lost for the reading clients of either transport\n",
              noneLost ? "PASS" : "FAIL");
  const bool cpuMet = ratio <= kCpuRatioGoal;
  std::printf("%s: WebSocket+TLS within %.1f x the service CPU of the local socket\n",
              cpuMet ? "PASS" : "FAIL", kCpuRatioGoal);
  const bool callsMade = viaSocket->failedCalls == 0 && viaWss->failedCalls == 0;
  const bool latencyMet = callsMade && p99Difference <= kP99GoalMs;
  std::printf("%s: WebSocket+TLS makeCall p99 within %.0f ms of the local socket's%s\n",
              latencyMet ? "PASS" : "FAIL", kP99GoalMs, callsMade ? "" : " (some calls failed)");
  // A goal missed is a failed run, as in the other benchmarks.
  return noneLost && cpuMet && latencyMet ? 0 : 1;
}

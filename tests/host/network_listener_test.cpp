// The telephony service on the network, against the fake provider, with Beast's own client
// side as the peer: logins and tokens, the WebSocket as a second transport of the same
// clients (events, batches), TLS and its reload, the health of the providers, and the limits
// that close a connection (header time, frame size and kind, revoked tokens, connections).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/lib/provider_list.h"
#include "host/service/authority.h"
#include "host/service/telephony_service.h"
#include "linkdriver/monitor.h"
#include "linkdriver/monitor_layout.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/local_socket.h"
#include "platform/process.h"
#include "tests/host/fake_provider_control.h"
#include "tests/support/descriptor_limit.h"
#include "tests/support/temp_root.h"

namespace qrvn::service {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using json = nlohmann::json;

constexpr auto kNetGuard = std::chrono::seconds(20);

// Fixed users for the tests: ann/secret is an operator; "crowded" is limited; anything else
// is refused. Tokens can be revoked behind a connection's back.
class TestAuthority final : public Authority {
 public:
  LoginResult Login(std::string_view user, std::string_view password,
                    std::string_view address) override {
    std::lock_guard guard(mutex_);
    lastAddress_ = std::string(address);
    LoginResult result;
    if (user == "crowded") {
      result.outcome = LoginResult::Outcome::Limited;
      result.retryInS = 42;
    } else if (user == "ann" && password == "secret") {
      result.outcome = LoginResult::Outcome::Ok;
      result.token = "tok" + std::to_string(++issued_);
      result.principal = {"ann", Role::Operator, std::nullopt};
      result.expires = "2030-01-01T00:00:00Z";
      tokens_[result.token] = result.principal;
    }
    return result;
  }
  std::optional<Principal> Authenticate(std::string_view token) override {
    std::lock_guard guard(mutex_);
    auto it = tokens_.find(std::string(token));
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
  }
  bool IsValid(std::string_view token) override {
    std::lock_guard guard(mutex_);
    return tokens_.contains(std::string(token));
  }
  bool Logout(std::string_view token) override {
    std::lock_guard guard(mutex_);
    return tokens_.erase(std::string(token)) > 0;
  }
  std::string LastAddress() {
    std::lock_guard guard(mutex_);
    return lastAddress_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Principal> tokens_;
  int issued_ = 0;
  std::string lastAddress_;
};

// Runs the asynchronous operation that start begins to its end (bounded): its error.
template <typename Start>
beast::error_code Await(net::io_context& ioc, Start start) {
  std::optional<beast::error_code> result;
  start([&](beast::error_code ec, auto&&...) { result = ec; });
  ioc.restart();
  ioc.run_for(kNetGuard);
  return result.value_or(net::error::timed_out);
}

// One HTTP exchange on an open stream (plain or TLS); the response, or nullopt with *error.
template <typename Stream>
std::optional<http::response<http::string_body>> Exchange(net::io_context& ioc, Stream& stream,
                                                          http::request<http::string_body> request,
                                                          beast::error_code* error = nullptr) {
  request.set(http::field::host, "localhost");
  request.prepare_payload();
  beast::error_code ec = Await(ioc, [&](auto done) { http::async_write(stream, request, done); });
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  if (!ec) ec = Await(ioc, [&](auto done) { http::async_read(stream, buffer, response, done); });
  if (error) *error = ec;
  if (ec) return std::nullopt;
  return response;
}

http::request<http::string_body> Request(http::verb verb, const std::string& target,
                                         const std::string& body = "") {
  http::request<http::string_body> request(verb, target, 11);
  request.body() = body;
  return request;
}

// A plain HTTP client of the service's port.
class HttpPeer {
 public:
  explicit HttpPeer(uint16_t port) : stream_(ioc_) {
    EXPECT_FALSE(Await(ioc_, [&](auto done) {
      stream_.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), done);
    }));
  }
  std::optional<http::response<http::string_body>> Send(http::request<http::string_body> r,
                                                        beast::error_code* error = nullptr) {
    return Exchange(ioc_, stream_, std::move(r), error);
  }
  // Sends bytes as they are, and reads until the service closes: true when it did.
  bool SendRawUntilClosed(const std::string& bytes) {
    EXPECT_FALSE(
        Await(ioc_, [&](auto done) { net::async_write(stream_, net::buffer(bytes), done); }));
    char byte = 0;
    for (;;) {
      beast::error_code ec =
          Await(ioc_, [&](auto done) { stream_.async_read_some(net::buffer(&byte, 1), done); });
      if (ec) return ec == net::error::eof || ec == net::error::connection_reset;
    }
  }

 private:
  net::io_context ioc_;
  beast::tcp_stream stream_;
};

// A WebSocket client of the service, over TLS (trusting any certificate) with an ssl_stream.
template <typename Stream>
class WsPeerOf {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  // Connects to /api/ws (target may add a query) with the headers given; the HTTP status of
  // the upgrade's answer (101 when it upgraded).
  http::status Connect(uint16_t port, const std::string& target = "/api/ws",
                       const std::vector<std::pair<http::field, std::string>>& headers = {}) {
    if (Await(ioc_, [&](auto done) {
          beast::get_lowest_layer(ws_).async_connect(
              tcp::endpoint(net::ip::make_address("127.0.0.1"), port), done);
        })) {
      return http::status::unknown;
    }
    if constexpr (kTls) {
      if (Await(ioc_, [&](auto done) {
            ws_.next_layer().async_handshake(ssl::stream_base::client, done);
          })) {
        return http::status::unknown;
      }
    }
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& r) {
      for (const auto& [field, value] : headers) r.set(field, value);
    }));
    websocket::response_type response;
    Await(ioc_, [&](auto done) { ws_.async_handshake(response, "localhost", target, done); });
    return response.result();
  }
  // Sends one frame.
  void Send(const std::string& text, bool binary = false) {
    const beast::error_code ec = SendFrame(text, binary);
    EXPECT_FALSE(ec) << ec.message();
  }
  // Sends one frame: how the write ended.
  beast::error_code SendFrame(const std::string& text, bool binary) {
    ws_.binary(binary);
    ws_.auto_fragment(false);
    return Await(ioc_, [&](auto done) { ws_.async_write(net::buffer(text), done); });
  }
  // Sends a text message in frames of piece bytes, pausing between them, the last frame ending
  // the message only when end; stops early when the service sends something (its close) or
  // a write fails.
  void SendFragments(const std::string& text, size_t piece, bool end,
                     std::chrono::milliseconds pause = {}) {
    ws_.binary(false);
    for (size_t at = 0; at < text.size(); at += piece) {
      const std::string part = text.substr(at, piece);
      const bool last = end && at + piece >= text.size();
      if (Await(ioc_, [&](auto done) { ws_.async_write_some(last, net::buffer(part), done); })) {
        return;
      }
      beast::error_code ec;
      if (beast::get_lowest_layer(ws_).socket().available(ec) > 0 || ec) return;
      std::this_thread::sleep_for(pause);
    }
  }
  // The next frame's JSON; null when the service closed the connection (see CloseCode).
  json Read() {
    beast::flat_buffer buffer;
    if (Await(ioc_, [&](auto done) { ws_.async_read(buffer, done); })) return nullptr;
    return json::parse(beast::buffers_to_string(buffer.data()));
  }
  // The next message with this method (others before it are skipped); null on the end.
  json Next(const std::string& method) {
    for (;;) {
      json message = Read();
      if (message.is_null() || message.value("method", "") == method) return message;
    }
  }
  // Calls a method: its answer (notifications on the way are skipped).
  json Call(const std::string& method, const json& params = json::object()) {
    Send(
        json{{"jsonrpc", "2.0"}, {"id", ++lastId_}, {"method", method}, {"params", params}}.dump());
    for (;;) {
      json message = Read();
      if (message.is_null() || message.value("id", json()) == lastId_) return message;
    }
  }
  // The code of the close frame the service sent.
  int CloseCode() const { return ws_.reason().code; }

 private:
  static websocket::stream<Stream> MakeStream(net::io_context& ioc, ssl::context& context) {
    if constexpr (kTls) {
      return websocket::stream<Stream>(ioc, context);
    } else {
      return websocket::stream<Stream>(ioc);
    }
  }

  net::io_context ioc_;
  ssl::context context_{ssl::context::tls_client};  // verifies nothing
  websocket::stream<Stream> ws_ = MakeStream(ioc_, context_);
  int lastId_ = 0;
};
using WsPeer = WsPeerOf<beast::tcp_stream>;
using TlsWsPeer = WsPeerOf<beast::ssl_stream<beast::tcp_stream>>;

// The service's log, with a wait for a text to appear.
class NetLog {
 public:
  void operator()(const std::string& line) {
    {
      std::lock_guard guard(mutex_);
      text_ += line + "\n";
    }
    changed_.notify_all();
  }
  bool WaitFor(const std::string& needle) { return WaitForCount(needle, 1); }
  // Waits until needle appears count times.
  bool WaitForCount(const std::string& needle, size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kNetGuard, [&] { return CountLocked(needle) >= count; });
  }
  // How often needle appears now.
  size_t Count(const std::string& needle) {
    std::lock_guard guard(mutex_);
    return CountLocked(needle);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;

  size_t CountLocked(const std::string& needle) const {
    size_t count = 0;
    for (size_t at = text_.find(needle); at != std::string::npos;
         at = text_.find(needle, at + needle.size())) {
      ++count;
    }
    return count;
  }
};

class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.FailInits(0);
    uint32_t id = 0;
    ASSERT_EQ(host::AddProvider(QRVN_FAKE_PROVIDER, id), platform::RegResult::Ok);
  }
  // Starts a service on a port of loopback and waits until its provider is up.
  std::unique_ptr<TelephonyService> Start(NetworkOptions network = {}) {
    if (network.listen.empty()) network.listen = {"127.0.0.1:0"};
    ServiceOptions options;
    options.network = std::move(network);
    options.authority = &authority_;
    auto service = std::make_unique<TelephonyService>(options, std::ref(log_));
    std::string error;
    EXPECT_TRUE(service->Start(&error)) << error;
    EXPECT_TRUE(log_.WaitFor("(" + std::string(QRVN_FAKE_PROVIDER) + ") up"));
    if (!service->NetworkPorts().empty()) port_ = service->NetworkPorts()[0];
    return service;
  }
  // A token of ann's.
  std::string LogIn() {
    auto request = Request(http::verb::post, "/api/login", R"({"user":"ann","password":"secret"})");
    request.keep_alive(false);
    auto response = HttpPeer(port_).Send(std::move(request));
    if (!response || response->result() != http::status::ok) return {};
    return json::parse(response->body())["token"];
  }
  std::vector<std::pair<http::field, std::string>> Bearer(const std::string& token) {
    return {{http::field::authorization, "Bearer " + token}};
  }

  testing::TempRoot root_;
  host_testing::FakeProviderControl fake_;
  NetLog log_;
  TestAuthority authority_;
  uint16_t port_ = 0;
};

// Connects sockets made by OpenIdle to port on loopback, without waiting for it.
void ConnectIdle(const std::vector<int>& fds, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (const int fd : fds) {
    // Under way (EINPROGRESS) or done; one the service never sees shows as never closed.
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
}

// TCP sockets, connected to port on loopback unless connect is false; their descriptors
// (fewer when the system gives no more).
std::vector<int> OpenIdle(uint16_t port, size_t count, bool connect = true) {
  std::vector<int> fds;
  fds.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  if (connect) ConnectIdle(fds, port);
  return fds;
}

// Waits until the service has closed each of fds (what it wrote first is read and dropped);
// true when it closed them all.
bool WaitUntilClosedByService(const std::vector<int>& fds) {
  std::vector<pollfd> open;
  open.reserve(fds.size());
  for (const int fd : fds) open.push_back({fd, POLLIN, 0});
  const auto deadline = std::chrono::steady_clock::now() + 3 * kNetGuard;
  while (!open.empty() && std::chrono::steady_clock::now() < deadline) {
    if (::poll(open.data(), open.size(), 100) <= 0) continue;
    std::erase_if(open, [](const pollfd& p) {
      if (p.revents == 0) return false;
      char buffer[1024];
      for (;;) {
        const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
        if (n > 0) continue;
        return n == 0 || (errno != EAGAIN && errno != EINTR);
      }
    });
  }
  return open.empty();
}

void CloseAll(const std::vector<int>& fds) {
  for (const int fd : fds) ::close(fd);
}

// The descriptors this process has open.
size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

TEST(NetworkOptionsTest, RefusesWhatWouldExposeTheServiceOrNamesNoAddress) {
  struct Case {
    std::vector<std::string> listen;
    bool tls;
    bool insecure;
    std::string error;  // a part of the refusal; empty: accepted
  };
  const Case cases[] = {
      {{"127.0.0.1:8080", "[::1]:8443"}, false, false, ""},
      {{"0.0.0.0:8443"}, true, false, ""},
      {{"0.0.0.0:8080"}, false, true, ""},
      {{"127.0.0.1:8080", "0.0.0.0:8080"}, false, false, "without TLS"},
      {{"192.168.1.5:80"}, false, false, "--insecure"},
      {{"::1:8443"}, false, false, "[ADDRESS]:PORT"},
      {{"localhost:8080"}, false, false, "names are not looked up"},
      {{"127.0.0.1:65536"}, false, false, "port"},
      {{"127.0.0.1"}, false, false, "ADDRESS:PORT"},
  };
  for (const Case& c : cases) {
    NetworkOptions options;
    options.listen = c.listen;
    options.insecure = c.insecure;
    if (c.tls) options.tlsCert = options.tlsKey = "x.pem";
    const std::string error = CheckNetworkOptions(options);
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.listen.back();
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.listen.back() << ": " << error;
    }
  }
  NetworkOptions halfTls;
  halfTls.tlsCert = "cert.pem";
  EXPECT_NE(CheckNetworkOptions(halfTls).find("--tls-key"), std::string::npos);
}

TEST_F(NetworkTest, ServiceWithoutAuthorityRefusesTheNetwork) {
  ServiceOptions options;
  options.network.listen = {"127.0.0.1:0"};
  TelephonyService service(options, std::ref(log_));
  std::string error;
  EXPECT_FALSE(service.Start(&error));
  EXPECT_NE(error.find("log in"), std::string::npos) << error;
}

TEST_F(NetworkTest, LoginAnswersOkRefusedLimitedAndMalformed) {
  auto service = Start();
  struct Case {
    std::string body;
    http::status status;
  };
  const Case cases[] = {
      {R"({"user":"ann","password":"secret"})", http::status::ok},
      {R"({"user":"ann","password":"wrong"})", http::status::unauthorized},
      {R"({"user":"crowded","password":"secret"})", http::status::too_many_requests},
      {R"({"user":"ann"})", http::status::bad_request},
      {"not json", http::status::bad_request},
  };
  for (const Case& c : cases) {
    auto response = HttpPeer(port_).Send(Request(http::verb::post, "/api/login", c.body));
    ASSERT_TRUE(response) << c.body;
    EXPECT_EQ(response->result(), c.status) << c.body;
    EXPECT_EQ((*response)[http::field::content_type], "application/json");
    const json body = json::parse(response->body());
    if (c.status == http::status::ok) {
      EXPECT_EQ(body["role"], "operator");
      EXPECT_EQ(body["expires"], "2030-01-01T00:00:00Z");
      EXPECT_NE((*response)[http::field::set_cookie].find("qrvn_token=" +
                                                          body["token"].get<std::string>()),
                std::string::npos);
    } else {
      EXPECT_TRUE(body["error"].is_string()) << body;
    }
    if (c.status == http::status::too_many_requests) {
      EXPECT_EQ((*response)[http::field::retry_after], "42");
    }
  }
  EXPECT_EQ(authority_.LastAddress(), "127.0.0.1");

  // A GET of the login, and a path the service does not serve.
  HttpPeer peer(port_);
  EXPECT_EQ(peer.Send(Request(http::verb::get, "/api/login"))->result(),
            http::status::method_not_allowed);
  auto missing = peer.Send(Request(http::verb::get, "/nothing"));
  EXPECT_EQ(missing->result(), http::status::not_found);
  EXPECT_TRUE(json::parse(missing->body())["error"].is_string());
}

TEST_F(NetworkTest, UpgradeTakesTheTokenFromHeaderCookieOrQueryAndRefusesOthers) {
  auto service = Start();
  const std::string token = LogIn();
  ASSERT_FALSE(token.empty());
  struct Case {
    std::string target;
    std::vector<std::pair<http::field, std::string>> headers;
    http::status status;
  };
  const Case cases[] = {
      {"/api/ws", {}, http::status::unauthorized},
      {"/api/ws", Bearer("forged"), http::status::unauthorized},
      {"/api/ws?token=forged", {}, http::status::unauthorized},
      {"/api/ws", Bearer(token), http::status::switching_protocols},
      {"/api/ws",
       {{http::field::cookie, "other=1; qrvn_token=" + token}},
       http::status::switching_protocols},
      {"/api/ws?token=" + token, {}, http::status::switching_protocols},
  };
  for (const Case& c : cases) {
    WsPeer peer;
    EXPECT_EQ(peer.Connect(port_, c.target, c.headers), c.status) << c.target;
    if (c.status == http::status::switching_protocols) {
      EXPECT_EQ(peer.Call("version")["result"]["api"].is_null(), false) << c.target;
    }
  }

  // Logged out: the token opens nothing any more.
  auto out = HttpPeer(port_).Send([&] {
    auto r = Request(http::verb::post, "/api/logout");
    r.set(http::field::authorization, "Bearer " + token);
    return r;
  }());
  EXPECT_EQ(out->result(), http::status::ok);
  WsPeer late;
  EXPECT_EQ(late.Connect(port_, "/api/ws", Bearer(token)), http::status::unauthorized);
}

TEST_F(NetworkTest, WebSocketClientGetsWhatALocalClientGets) {
  auto service = Start();
  WsPeer remote;
  ASSERT_EQ(remote.Connect(port_, "/api/ws", Bearer(LogIn())), http::status::switching_protocols);
  std::string error;
  auto local = platform::LocalStream::Connect(service->SocketPath(), &error);
  ASSERT_NE(local, nullptr) << error;
  const std::string subscribe =
      R"({"jsonrpc":"2.0","id":1,"method":"subscribe","params":{"lines":["EXT0101"],"raw":true}})";
  ASSERT_TRUE(local->Write(subscribe + "\n"));
  std::string line;
  ASSERT_EQ(local->ReadLine(line, 20000, 1 << 20), platform::LocalStream::ReadResult::Line);
  remote.Send(subscribe);
  EXPECT_EQ(remote.Read(), json::parse(line)) << "the same answer";

  fake_.PostRaw(2, nullptr, LINE_DEVSPECIFIC, 7, 0, 0);  // a line neither asked for
  fake_.PostRaw(1, nullptr, LINE_DEVSPECIFIC, 44, 0, 0);
  ASSERT_EQ(local->ReadLine(line, 20000, 1 << 20), platform::LocalStream::ReadResult::Line);
  const json event = remote.Read();
  EXPECT_EQ(event, json::parse(line));
  EXPECT_EQ(event["method"], "event");
  EXPECT_EQ(event["params"]["raw"]["params"][0], 44);

  // A batch: one frame in, one array out, errors in their places.
  remote.Send(R"([{"jsonrpc":"2.0","id":"a","method":"lines"},)"
              R"({"jsonrpc":"2.0","id":"b","method":"nothing"},)"
              R"({"jsonrpc":"2.0","method":"lines"}])");
  const json batch = remote.Read();
  ASSERT_TRUE(batch.is_array()) << batch;
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0]["id"], "a");
  EXPECT_EQ(batch[0]["result"].size(), 3u);
  EXPECT_EQ(batch[1]["error"]["code"], kMethodNotFound);
  remote.Send("{not json");
  EXPECT_EQ(remote.Read()["error"]["code"], kParseError);
  EXPECT_EQ(service->ClientCount(), 2u);
}

TEST_F(NetworkTest, FramesTheServiceDoesNotTakeCloseTheConnection) {
  auto service = Start();
  const std::string token = LogIn();
  struct Case {
    std::string frame;
    bool binary;
    size_t piece;  // sent in text frames of this many bytes; 0: one frame
    int code;
    std::string log;  // what the service's log says of it
  };
  const Case cases[] = {
      // Too big in one frame, and in small frames of a message that never ends.
      {std::string(kMaxMessageBytes + 1, ' '), false, 0, 1009, "larger than"},
      {std::string(2 * kMaxMessageBytes, ' '), false, 64, 1009, "larger than"},
      {R"({"jsonrpc":"2.0","id":1,"method":"lines"})", true, 0, 1003, "a binary frame"},
      // Invalid UTF-8 in one frame, and split between two.
      {"\"\xC3\x28\"", false, 0, 1007, "breaks the protocol"},
      {"\"\xC3\x28\"", false, 2, 1007, "breaks the protocol"},
  };
  for (const Case& c : cases) {
    const size_t logged = c.log.empty() ? 0 : log_.Count(c.log);
    WsPeer peer;
    ASSERT_EQ(peer.Connect(port_, "/api/ws", Bearer(token)), http::status::switching_protocols);
    if (c.piece == 0) {
      const beast::error_code sent = peer.SendFrame(c.frame, c.binary);
      if (c.code != 1009) {
        EXPECT_FALSE(sent) << sent.message();
      }
    } else {
      peer.SendFragments(c.frame, c.piece, c.code != 1009);
    }
    EXPECT_TRUE(peer.Read().is_null());
    // A message too big is refused while the client still writes it: Beast (1.74) closes the
    // socket right after its close frame without reading on, and the reset that follows may
    // fail the client's write before it has read the close frame (then it knows no code).
    if (c.code != 1009 || peer.CloseCode() != 0) {
      EXPECT_EQ(peer.CloseCode(), c.code) << c.frame.substr(0, 20) << " in " << c.piece;
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(log_.WaitForCount(c.log, logged + 1)) << c.log;
    }
  }
  // The largest message allowed passes (as one that does not parse), in one frame or many.
  WsPeer peer;
  ASSERT_EQ(peer.Connect(port_, "/api/ws", Bearer(token)), http::status::switching_protocols);
  peer.Send(std::string(kMaxMessageBytes, ' '));
  EXPECT_EQ(peer.Read()["error"]["code"], kParseError);
  peer.SendFragments(std::string(kMaxMessageBytes, ' '), 1000, true);
  EXPECT_EQ(peer.Read()["error"]["code"], kParseError);
  const std::string lines = R"({"jsonrpc":"2.0","id":7,"method":"lines"})";
  peer.SendFragments(lines, 5, true);
  EXPECT_EQ(peer.Read()["result"].size(), 3u);
}

// A message trickled in fragments, each soon after the one before so that the idle rule never
// fires, is ended by the time limit of a message.
TEST_F(NetworkTest, MessageTrickledInFragmentsIsClosedAtTheTimeLimit) {
  NetworkOptions options;
  options.handshakeTimeoutMs = 400;
  options.pingIntervalMs = 100;  // idle after 200 ms, a ping after 100
  auto service = Start(options);
  WsPeer peer;
  ASSERT_EQ(peer.Connect(port_, "/api/ws", Bearer(LogIn())), http::status::switching_protocols);
  // 1000 fragments 30 ms apart would take 30 s.
  peer.SendFragments(std::string(1000, ' '), 1, false, std::chrono::milliseconds(30));
  EXPECT_TRUE(peer.Read().is_null());
  EXPECT_EQ(peer.CloseCode(), 1008);
  EXPECT_TRUE(log_.WaitFor("a message not complete within 400 ms: closed with 1008"));
}

TEST_F(NetworkTest, RevokedTokenEndsItsConnection) {
  NetworkOptions options;
  options.pingIntervalMs = 100;
  auto service = Start(options);
  const std::string token = LogIn();
  WsPeer peer;
  ASSERT_EQ(peer.Connect(port_, "/api/ws", Bearer(token)), http::status::switching_protocols);
  EXPECT_EQ(peer.Call("subscribe")["result"]["subscriptions"].size(), 1u);
  for (int i = 0; i < 5; ++i) {  // token checks pass while it is valid
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(peer.Call("lines").is_null());
  }
  ASSERT_TRUE(authority_.Logout(token));
  EXPECT_TRUE(peer.Next("never").is_null());
  EXPECT_EQ(peer.CloseCode(), 1008);
  for (int i = 0; i < 200 && service->ClientCount() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(service->ClientCount(), 0u);
}

TEST_F(NetworkTest, HeaderThatNeverEndsAndConnectionsBeyondTheLimitAreClosed) {
  NetworkOptions options;
  // Short for the header that never ends, long enough for a real handshake on a slow machine
  // (the sanitizers).
  options.handshakeTimeoutMs = 1000;
  options.maxConnections = 1;
  auto service = Start(options);
  const auto start = std::chrono::steady_clock::now();
  {
    HttpPeer slow(port_);
    EXPECT_TRUE(slow.SendRawUntilClosed("GET /healthz HTTP/1.1\r\nHost: x\r\n"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  EXPECT_TRUE(log_.WaitFor("no complete request within 1000 ms: closed"));
  const std::string token = LogIn();
  // Takes the one connection there is, once the closed ones above have let go of it.
  std::optional<WsPeer> held;
  for (int i = 0; i < 250; ++i) {
    held.emplace();
    if (held->Connect(port_, "/api/ws", Bearer(token)) == http::status::switching_protocols) break;
    held.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(held);
  auto refused = HttpPeer(port_).Send(Request(http::verb::get, "/healthz"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result(), http::status::service_unavailable);
  EXPECT_NE(refused->body().find("too many connections"), std::string::npos);
  EXPECT_TRUE(log_.WaitFor("refused: 1 connections are open, the limit (answered 503)"));
}

TEST_F(NetworkTest, HealthSaysUpThenDownWithTheReasonAndTheRetry) {
  platform::ManualClock clock(1000);
  platform::ScopedClock useClock(clock);
  auto service = Start();
  auto health = HttpPeer(port_).Send(Request(http::verb::get, "/healthz"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->result(), http::status::ok);
  json body = json::parse(health->body());
  EXPECT_EQ(body["status"], "up");
  EXPECT_EQ(body["providers"][0]["state"], "up");

  fake_.FailInits(1);
  fake_.PostRaw(1, nullptr, LINE_LINEDEVSTATE, LINEDEVSTATE_REINIT, 0, 0);
  ASSERT_TRUE(log_.WaitFor("next start in 1000 ms"));
  health = HttpPeer(port_).Send(Request(http::verb::get, "/healthz"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->result(), http::status::service_unavailable);
  body = json::parse(health->body());
  EXPECT_EQ(body["status"], "down");
  EXPECT_EQ(body["providers"][0]["state"], "down");
  EXPECT_NE(body["providers"][0]["reason"].get<std::string>().find("REINIT"), std::string::npos);
  EXPECT_EQ(body["providers"][0]["retryInS"], 1);
}

// GET /metrics as the reference parser of the format reads it: {family: {type, samples}}.
json ScrapeMetrics(uint16_t port) {
#ifndef QRVN_METRICS_PARSER
  (void)port;
  ADD_FAILURE() << "no Python 3 to run the reference parser with";
  return nullptr;
#else
  auto response = HttpPeer(port).Send(Request(http::verb::get, "/metrics"));
  if (!response || response->result() != http::status::ok) {
    ADD_FAILURE() << "GET /metrics: " << (response ? response->body() : "no answer");
    return nullptr;
  }
  EXPECT_EQ((*response)[http::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("qrvn-metrics-" + std::to_string(::getpid()));
  std::FILE* out = std::fopen(file.c_str(), "w");
  std::fputs(response->body().c_str(), out);
  std::fclose(out);
  const std::string command =
      std::string(QRVN_PYTHON) + " " + QRVN_METRICS_PARSER + " " + file.string() + " 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string parsed;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) parsed.append(buffer, n);
  const int status = ::pclose(pipe);
  std::filesystem::remove(file);
  EXPECT_EQ(status, 0) << parsed << "\nof\n" << response->body();
  return json::parse(parsed, nullptr, false);
#endif
}

// The value of the sample named name with these labels in family; -1 when there is none.
double MetricValue(const json& families, const std::string& family, const std::string& name,
                   const json& labels) {
  if (!families.is_object() || !families.contains(family)) return -1;
  for (const json& sample : families[family]["samples"]) {
    if (sample[0] == name && sample[1] == labels) return sample[2].get<double>();
  }
  return -1;
}

// The console's files come from the program's table, by exact path only: what is not in the
// table (another spelling, a way out of the folder) is 404 whatever the file system holds.
TEST_F(NetworkTest, ConsoleFilesAreServedByExactPathWithTheirTypes) {
  auto service = Start();
  const struct {
    http::verb verb;
    const char* target;
    http::status status;
    const char* type;  // the Content-Type's start, for 200
  } cases[] = {
      {http::verb::get, "/", http::status::ok, "text/html"},
      {http::verb::get, "/index.html", http::status::ok, "text/html"},
      {http::verb::get, "/app.js?v=2", http::status::ok, "text/javascript"},
      {http::verb::get, "/console.css", http::status::ok, "text/css"},
      {http::verb::get, "/favicon.svg", http::status::ok, "image/svg+xml"},
      {http::verb::get, "/../index.html", http::status::not_found, nullptr},
      {http::verb::get, "/%2e%2e/%2e%2e/etc/passwd", http::status::not_found, nullptr},
      {http::verb::get, "/host/console/app.js", http::status::not_found, nullptr},
      {http::verb::get, "//index.html", http::status::not_found, nullptr},
      {http::verb::get, "/index.html/", http::status::not_found, nullptr},
      {http::verb::get, "/APP.JS", http::status::not_found, nullptr},
      {http::verb::post, "/", http::status::method_not_allowed, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto response = HttpPeer(port_).Send(Request(c.verb, c.target));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result(), c.status);
    if (c.status != http::status::ok) continue;
    EXPECT_EQ(std::string((*response)[http::field::content_type]).rfind(c.type, 0), 0u)
        << (*response)[http::field::content_type];
    EXPECT_EQ((*response)[http::field::cache_control], "no-cache");
    EXPECT_EQ((*response)["X-Content-Type-Options"], "nosniff");
    EXPECT_FALSE(response->body().empty());
  }
  auto root = HttpPeer(port_).Send(Request(http::verb::get, "/"));
  auto index = HttpPeer(port_).Send(Request(http::verb::get, "/index.html"));
  ASSERT_TRUE(root && index);
  EXPECT_EQ(root->body(), index->body());
  EXPECT_NE(root->body().find("<script type=\"module\" src=\"app.js\">"), std::string::npos);
}

TEST_F(NetworkTest, MetricsCountACallsEventsAndARequestsLatency) {
  auto service = Start();
  const std::string provider = std::to_string(service->ProviderStates()[0]["id"].get<uint32_t>());
  WsPeer remote;
  ASSERT_EQ(remote.Connect(port_, "/api/ws", Bearer(LogIn())), http::status::switching_protocols);
  ASSERT_TRUE(remote.Call("subscribe")["result"].is_object());
  const json before = ScrapeMetrics(port_);
  ASSERT_TRUE(before.is_object());
  EXPECT_EQ(before["qrvn_provider_up"]["type"], "gauge");
  EXPECT_EQ(MetricValue(before, "qrvn_provider_up", "qrvn_provider_up", {{"provider", provider}}),
            1);
  EXPECT_EQ(MetricValue(before, "qrvn_clients", "qrvn_clients", {{"transport", "websocket"}}), 1);

  // A call comes in: two events, each sent to the one client subscribed.
  const auto hdCall = reinterpret_cast<HDRVCALL>(uintptr_t{1});
  fake_.SetCall(hdCall, LINECALLSTATE_OFFERING, LINECALLORIGIN_INTERNAL, u"201", u"101");
  const HTAPICALL call = fake_.Post(1, nullptr, LINE_NEWCALL, 1);
  fake_.PostRaw(1, call, LINE_CALLSTATE, LINECALLSTATE_OFFERING, LINEOFFERINGMODE_ACTIVE, 0);
  EXPECT_EQ(remote.Next("event")["params"]["message"], "LINE_NEWCALL");
  EXPECT_EQ(remote.Next("event")["params"]["message"], "LINE_CALLSTATE");

  // A request the provider completes a while later.
  const DRV_REQUESTID last = fake_.LastRequest();
  remote.Send(R"({"jsonrpc":"2.0","id":"m","method":"makeCall",)"
              R"("params":{"line":"EXT0101","to":"102"}})");
  const auto deadline = std::chrono::steady_clock::now() + kNetGuard;
  while (fake_.LastRequest() == last && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(fake_.LastText(), "makeCall 1 102");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  fake_.Complete(fake_.LastRequest(), 0);
  for (json answer = remote.Read(); answer.value("id", json()) != "m"; answer = remote.Read()) {
    ASSERT_FALSE(answer.is_null());
  }
  // A frame the link driver of this root resent on the provider's port (COM1 by default).
  auto frames = linkdriver::FrameCounters::Open(
      linkdriver::monitor::FrameCountersNameOf(platform::RootFolder()));
  ASSERT_NE(frames, nullptr);
  frames->Add(1, linkdriver::monitor::FrameCount::Resent);

  const json after = ScrapeMetrics(port_);
  ASSERT_TRUE(after.is_object());
  const json of = {{"provider", provider}};
  EXPECT_EQ(MetricValue(after, "qrvn_provider_events", "qrvn_provider_events_total", of) -
                MetricValue(before, "qrvn_provider_events", "qrvn_provider_events_total", of),
            2);
  EXPECT_EQ(
      MetricValue(after, "qrvn_provider_notifications", "qrvn_provider_notifications_total", of) -
          MetricValue(before, "qrvn_provider_notifications", "qrvn_provider_notifications_total",
                      of),
      2);
  EXPECT_EQ(MetricValue(after, "qrvn_calls_active", "qrvn_calls_active", json::object()), 2)
      << "the call that came in and the one made";
  EXPECT_EQ(after["qrvn_requests"]["type"], "counter");
  EXPECT_EQ(MetricValue(after, "qrvn_requests", "qrvn_requests_total",
                        {{"method", "makeCall"}, {"result", "ok"}}),
            1);
  EXPECT_EQ(after["qrvn_link_frames_resent"]["type"], "counter");
  EXPECT_EQ(MetricValue(after, "qrvn_link_frames_resent", "qrvn_link_frames_resent_total",
                        {{"provider", provider}, {"port", "COM1"}}),
            1);
  EXPECT_EQ(after["qrvn_request_duration_seconds"]["type"], "histogram");
  const json makeCall = {{"method", "makeCall"}};
  EXPECT_EQ(MetricValue(after, "qrvn_request_duration_seconds",
                        "qrvn_request_duration_seconds_count", makeCall),
            1);
  EXPECT_GE(MetricValue(after, "qrvn_request_duration_seconds", "qrvn_request_duration_seconds_sum",
                        makeCall),
            0.030)
      << "timed to the provider's completion";
  EXPECT_EQ(
      MetricValue(after, "qrvn_request_duration_seconds", "qrvn_request_duration_seconds_bucket",
                  {{"method", "makeCall"}, {"le", "0.025"}}),
      0);

  auto post = HttpPeer(port_).Send(Request(http::verb::post, "/metrics"));
  ASSERT_TRUE(post);
  EXPECT_EQ(post->result(), http::status::method_not_allowed);
}

// A self-signed certificate and its key in folder, for the common name cn.
bool MakeCertificate(const std::filesystem::path& folder, const std::string& cn) {
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=" +
      cn + " -keyout " + (folder / (cn + ".key")).string() + " -out " +
      (folder / (cn + ".pem")).string() + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// An HTTPS client that trusts one certificate alone.
class TlsPeer {
 public:
  TlsPeer(uint16_t port, const std::filesystem::path& trusted) {
    context_.set_verify_mode(ssl::verify_peer);
    context_.load_verify_file(trusted.string());
    stream_.emplace(ioc_, context_);
    ok_ = !Await(ioc_, [&](auto done) {
      beast::get_lowest_layer(*stream_).async_connect(
          tcp::endpoint(net::ip::make_address("127.0.0.1"), port), done);
    });
    ok_ = ok_ && !Await(ioc_, [&](auto done) {
            stream_->async_handshake(ssl::stream_base::client, done);
          });
  }
  // True when the TLS handshake succeeded with the trusted certificate.
  bool Ok() const { return ok_; }
  std::optional<http::response<http::string_body>> Send(http::request<http::string_body> r) {
    return Exchange(ioc_, *stream_, std::move(r));
  }

 private:
  net::io_context ioc_;
  ssl::context context_{ssl::context::tls_client};
  std::optional<beast::ssl_stream<beast::tcp_stream>> stream_;
  bool ok_ = false;
};

TEST_F(NetworkTest, TlsServesRequestsAndTakesANewCertificateForNewConnections) {
  const std::filesystem::path folder = root_.Path();
  ASSERT_TRUE(MakeCertificate(folder, "first"));
  ASSERT_TRUE(MakeCertificate(folder, "second"));
  const std::filesystem::path live = folder / "live";
  std::filesystem::create_directory(live);
  std::filesystem::copy_file(folder / "first.pem", live / "cert.pem");
  std::filesystem::copy_file(folder / "first.key", live / "key.pem");
  NetworkOptions options;
  options.tlsCert = (live / "cert.pem").string();
  options.tlsKey = (live / "key.pem").string();
  auto service = Start(options);

  EXPECT_TRUE(HttpPeer(port_).SendRawUntilClosed("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"))
      << "plain HTTP to the TLS port is closed";
  TlsPeer before(port_, folder / "first.pem");
  ASSERT_TRUE(before.Ok());
  auto health = before.Send(Request(http::verb::get, "/healthz"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->result(), http::status::ok);
  auto login =
      before.Send(Request(http::verb::post, "/api/login", R"({"user":"ann","password":"secret"})"));
  ASSERT_TRUE(login);
  EXPECT_NE((*login)[http::field::set_cookie].find("; Secure"), std::string::npos);

  // The certificate is replaced on disk and loaded again, as SIGHUP does.
  std::filesystem::copy_file(folder / "second.pem", live / "cert.pem",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(folder / "second.key", live / "key.pem",
                             std::filesystem::copy_options::overwrite_existing);
  std::string error;
  ASSERT_TRUE(service->ReloadCertificate(&error)) << error;
  EXPECT_TRUE(TlsPeer(port_, folder / "second.pem").Ok());
  EXPECT_FALSE(TlsPeer(port_, folder / "first.pem").Ok());
  health = before.Send(Request(http::verb::get, "/healthz"));
  ASSERT_TRUE(health) << "an open connection keeps its certificate";
  EXPECT_EQ(health->result(), http::status::ok);

  // A key that does not load leaves the certificate in use.
  std::filesystem::remove(live / "key.pem");
  EXPECT_FALSE(service->ReloadCertificate(&error));
  EXPECT_NE(error.find("key.pem"), std::string::npos) << error;
  EXPECT_TRUE(TlsPeer(port_, folder / "second.pem").Ok());
}

TEST_F(NetworkTest, TlsHandshakesThatNeverEndOrAreNotTlsAreClosed) {
  ASSERT_TRUE(MakeCertificate(root_.Path(), "local"));
  NetworkOptions options;
  options.tlsCert = (std::filesystem::path(root_.Path()) / "local.pem").string();
  options.tlsKey = (std::filesystem::path(root_.Path()) / "local.key").string();
  options.handshakeTimeoutMs = 300;
  auto service = Start(options);
  struct Case {
    std::string bytes;
    std::string log;
  };
  // The record header of a ClientHello of 512 bytes, and the start of the hello.
  const std::string halfHello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  const Case cases[] = {
      {"", "no TLS handshake within 300 ms: closed"},
      {halfHello, "no TLS handshake within 300 ms: closed"},
      {"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", "no TLS handshake ("},
  };
  for (const Case& c : cases) {
    const size_t logged = log_.Count(c.log);
    EXPECT_TRUE(HttpPeer(port_).SendRawUntilClosed(c.bytes)) << c.log;
    EXPECT_TRUE(log_.WaitForCount(c.log, logged + 1)) << c.log;
  }
}

// Out of descriptors, the acceptor says so once, waits, and takes the connections that waited
// once descriptors are free again.
TEST_F(NetworkTest, AcceptorOutOfDescriptorsSaysSoOnceAndGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers test memory through a pipe of their own before they trust a pointer: with
  // every descriptor of the process used up, they take the listener's threads' shared
  // pointers for bad ones. The dev and thread-sanitised builds run this test.
  GTEST_SKIP() << "the address sanitizer's checks need descriptors this test uses up";
#endif
  NetworkOptions options;
  options.handshakeTimeoutMs = 1000;
  auto service = Start(options);
  const std::vector<int> waiting = OpenIdle(port_, 3, false);
  ASSERT_EQ(waiting.size(), 3u);
  testing::DescriptorsUsedUp usedUp;
  ASSERT_TRUE(usedUp.Active());
  ConnectIdle(waiting, port_);
  const bool said = log_.WaitFor("cannot accept connections on");
  std::this_thread::sleep_for(std::chrono::milliseconds(350));  // a few attempts more
  usedUp.Restore();
  EXPECT_TRUE(said);
  EXPECT_TRUE(log_.WaitFor("accepting connections on 127.0.0.1:0 again"));
  EXPECT_EQ(log_.Count("cannot accept connections on"), 1u);
  auto health = HttpPeer(port_).Send(Request(http::verb::get, "/healthz"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->result(), http::status::ok);
  EXPECT_TRUE(WaitUntilClosedByService(waiting)) << "taken, then timed out";
  CloseAll(waiting);
}

// Connections opened by the thousand and left idle, on the plain and the TLS port: those beyond
// the limit are refused at once, the others closed at the header or handshake time limit, and
// a client already connected is answered and gets its events all along.
class NetworkFloodTest : public NetworkTest, public ::testing::WithParamInterface<bool> {
 protected:
  // As many as the test can open (it holds both ends) up to this.
  static constexpr size_t kFlood = 10000;

  template <typename Peer>
  void ServeThroughAFlood(const std::string& token, const std::string& timedOut,
                          const std::string& refused) {
    Peer client;
    ASSERT_EQ(client.Connect(port_, "/api/ws", Bearer(token)), http::status::switching_protocols);
    ASSERT_TRUE(
        client.Call("subscribe", {{"lines", {"EXT0101"}}, {"raw", true}})["result"].is_object());
    const size_t before = OpenDescriptors();
    const uint64_t allowed = platform::RaiseOpenFileLimit();
    const size_t room = allowed > before + 1000 ? allowed - before - 1000 : 0;
    const size_t count = std::min(kFlood, room);
    if (count < 1000) GTEST_SKIP() << "only " << allowed << " descriptors allowed";

    const auto start = std::chrono::steady_clock::now();
    const std::vector<int> flood = OpenIdle(port_, count);
    ASSERT_EQ(flood.size(), count);
    const auto opened = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Call("lines")["result"].size(), 3u);
    fake_.PostRaw(1, nullptr, LINE_DEVSPECIFIC, 44, 0, 0);
    EXPECT_EQ(client.Next("event")["params"]["raw"]["params"][0], 44);
    const auto served = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitUntilClosedByService(flood));
    const auto closed = std::chrono::steady_clock::now();
    CloseAll(flood);
    EXPECT_TRUE(log_.WaitFor(timedOut));
    EXPECT_TRUE(log_.WaitFor(refused));

    // The service lets go of every descriptor the flood cost it.
    const auto deadline = std::chrono::steady_clock::now() + kNetGuard;
    while (OpenDescriptors() > before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(OpenDescriptors(), before);
    EXPECT_EQ(client.Call("lines")["result"].size(), 3u);
    auto ms = [](auto duration) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    };
    std::cout << count << " idle connections opened in " << ms(opened - start)
              << " ms; a request and an event meanwhile took " << ms(served - opened)
              << " ms; all closed by the service after " << ms(closed - start) << " ms\n";
  }
};

TEST_P(NetworkFloodTest, IdleConnectionsAreRefusedOrTimedOutWhileAClientIsServed) {
  NetworkOptions options;
  options.maxConnections = 8;
  options.handshakeTimeoutMs = 500;
  if (!GetParam()) {
    auto service = Start(options);
    ServeThroughAFlood<WsPeer>(LogIn(), "no complete request within 500 ms: closed",
                               "(answered 503)");
    return;
  }
  ASSERT_TRUE(MakeCertificate(root_.Path(), "local"));
  options.tlsCert = (std::filesystem::path(root_.Path()) / "local.pem").string();
  options.tlsKey = (std::filesystem::path(root_.Path()) / "local.key").string();
  auto service = Start(options);
  TlsPeer login(port_, std::filesystem::path(root_.Path()) / "local.pem");
  ASSERT_TRUE(login.Ok());
  auto answer =
      login.Send(Request(http::verb::post, "/api/login", R"({"user":"ann","password":"secret"})"));
  ASSERT_TRUE(answer);
  ServeThroughAFlood<TlsWsPeer>(json::parse(answer->body())["token"],
                                "no TLS handshake within 500 ms: closed",
                                "(closed before the TLS handshake)");
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, NetworkFloodTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "Tls" : "Plain";
                         });

TEST_F(NetworkTest, WebSocketOverTlsSendsABurstInOrderBetweenPingsAndClosesCleanly) {
  const std::filesystem::path folder = root_.Path();
  ASSERT_TRUE(MakeCertificate(folder, "ws"));
  NetworkOptions options;
  options.tlsCert = (folder / "ws.pem").string();
  options.tlsKey = (folder / "ws.key").string();
  auto service = Start(options);
  TlsPeer login(port_, folder / "ws.pem");
  ASSERT_TRUE(login.Ok());
  auto loggedIn =
      login.Send(Request(http::verb::post, "/api/login", R"({"user":"ann","password":"secret"})"));
  ASSERT_TRUE(loggedIn);
  const std::string token = json::parse(loggedIn->body())["token"];

  net::io_context ioc;
  ssl::context context(ssl::context::tls_client);
  context.load_verify_file((folder / "ws.pem").string());
  context.set_verify_mode(ssl::verify_peer);
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, context);
  ASSERT_FALSE(Await(ioc, [&](auto done) {
    beast::get_lowest_layer(ws).async_connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), done);
  }));
  ASSERT_FALSE(Await(
      ioc, [&](auto done) { ws.next_layer().async_handshake(ssl::stream_base::client, done); }));
  ws.set_option(websocket::stream_base::decorator(
      [&](websocket::request_type& r) { r.set(http::field::authorization, "Bearer " + token); }));
  ASSERT_FALSE(Await(ioc, [&](auto done) { ws.async_handshake("localhost", "/api/ws", done); }));
  int pongs = 0;
  ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) ++pongs;
  });
  auto send = [&](const std::string& text) {
    EXPECT_FALSE(Await(ioc, [&](auto done) { ws.async_write(net::buffer(text), done); }));
  };
  auto read = [&]() -> json {
    beast::flat_buffer buffer;
    if (Await(ioc, [&](auto done) { ws.async_read(buffer, done); })) return nullptr;
    return json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
  };
  send(
      R"({"jsonrpc":"2.0","id":1,"method":"subscribe","params":{"lines":["EXT0101"],"raw":true}})");
  ASSERT_TRUE(read().contains("result"));

  // A burst the service sends in batches, a ping in the middle of it: every event arrives, each
  // its own message, in order, and the pong comes among them.
  constexpr int kEvents = 600;
  for (int i = 0; i < kEvents; ++i) {
    fake_.PostRaw(1, nullptr, LINE_DEVSPECIFIC, static_cast<DWORD_PTR>(i), 0, 0);
    if (i == kEvents / 2) {
      EXPECT_FALSE(Await(ioc, [&](auto done) { ws.async_ping({}, done); }));
    }
  }
  for (int i = 0; i < kEvents; ++i) {
    const json event = read();
    ASSERT_EQ(event.value("method", ""), "event") << event;
    ASSERT_EQ(event["params"]["raw"]["params"][0], i) << "event " << i << " in its place";
  }
  EXPECT_EQ(pongs, 1);
  send(R"({"jsonrpc":"2.0","id":2,"method":"lines"})");
  EXPECT_EQ(read()["id"], 2) << "an answer after the burst";

  // The close handshake and the TLS shutdown after it complete without error.
  EXPECT_FALSE(Await(ioc, [&](auto done) { ws.async_close(websocket::close_code::normal, done); }));
  for (int i = 0; i < 200 && service->ClientCount() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(service->ClientCount(), 0u);
}

}  // namespace
}  // namespace qrvn::service

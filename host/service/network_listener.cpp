#include "host/service/network_listener.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/service/authority.h"
#include "host/service/console_files.h"
#include "host/service/http_requests.h"
#include "host/service/json_forms.h"
#include "platform/registry.h"
#include "platform/thread.h"

namespace qrvn::service {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using StringRequest = http::request<http::string_body>;
using StringResponse = http::response<http::string_body>;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

constexpr const char* kServerName = "qrvn";
constexpr std::string_view kWebSocketPath = "/api/ws";
constexpr int kIoThreads = 2;
// Out of descriptors, a connection waits in the queue: the acceptor tries again this often.
constexpr std::chrono::milliseconds kAcceptPause{100};

std::string_view View(beast::string_view text) {
  return {text.data(), text.size()};
}

std::chrono::milliseconds Ms(uint32_t ms) {
  return std::chrono::milliseconds(ms);
}

// A JSON answer to an HTTP request.
StringResponse JsonResponse(http::status status, const Json& body, const StringRequest& request) {
  StringResponse response(status, request.version());
  response.set(http::field::server, kServerName);
  response.set(http::field::content_type, "application/json");
  response.set(http::field::cache_control, "no-store");
  response.keep_alive(request.keep_alive());
  response.body() = DumpLine(body);
  response.prepare_payload();
  return response;
}

StringResponse ErrorResponse(http::status status, std::string_view message,
                             const StringRequest& request) {
  return JsonResponse(status, Json{{"error", message}}, request);
}

// The session token a request carries (RequestToken). Empty when it carries none.
std::string TokenOf(const StringRequest& request) {
  return RequestToken(View(request[http::field::authorization]), View(request[http::field::cookie]),
                      View(request.target()));
}

bool IsLoopback(const net::ip::address& address) {
  return address.is_loopback() ||
         (address.is_v6() && address.to_v6().is_v4_mapped() &&
          net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).is_loopback());
}

std::string AddressText(const ListenAddress& address) {
  return address.host.find(':') != std::string::npos
             ? "[" + address.host + "]:" + std::to_string(address.port)
             : address.host + ":" + std::to_string(address.port);
}

// Ends one slot of the listener's connection count when the connection ends.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::atomic<size_t>& count) : count_(&count) { ++*count_; }
  ~ConnectionSlot() {
    if (count_) --*count_;
  }
  ConnectionSlot(ConnectionSlot&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;

 private:
  std::atomic<size_t>* count_;
};

}  // namespace

std::optional<ListenAddress> ParseListenAddress(std::string_view text, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = "\"" + std::string(text) + "\": " + why;
    return std::nullopt;
  };
  ListenAddress address;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return fail("an IPv6 address is written [ADDRESS]:PORT");
    }
    address.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("give ADDRESS:PORT");
    address.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    if (address.host.find(':') != std::string::npos) {
      return fail("an IPv6 address is written [ADDRESS]:PORT");
    }
  }
  beast::error_code ec;
  const net::ip::address ip = net::ip::make_address(address.host, ec);
  if (ec) return fail("no IP address (names are not looked up)");
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos ||
      std::stoul(std::string(port)) > 65535) {
    return fail("the port is a number from 0 to 65535");
  }
  address.host = ip.to_string();
  address.port = static_cast<uint16_t>(std::stoul(std::string(port)));
  return address;
}

std::string CheckNetworkOptions(const NetworkOptions& options) {
  if (options.tlsCert.empty() != options.tlsKey.empty()) {
    return "TLS needs both a certificate (--tls-cert) and its private key (--tls-key)";
  }
  const bool tls = !options.tlsCert.empty();
  for (const std::string& text : options.listen) {
    std::string error;
    const std::optional<ListenAddress> address = ParseListenAddress(text, &error);
    if (!address) return "cannot listen on " + error;
    if (tls || options.insecure) continue;
    beast::error_code ec;
    if (!IsLoopback(net::ip::make_address(address->host, ec))) {
      return "refusing to listen on " + text +
             " without TLS: passwords and session tokens would cross the network in clear "
             "text. Give --tls-cert and --tls-key, listen on a loopback address, or accept "
             "the risk with --insecure";
    }
  }
  return {};
}

bool MayReadMetrics(MetricsAccess access, std::string_view address,
                    const std::function<bool()>& validToken) {
  if (access == MetricsAccess::Open) return true;
  beast::error_code ec;
  const net::ip::address ip = net::ip::make_address(address, ec);
  if (!ec && IsLoopback(ip)) return true;
  return access == MetricsAccess::Token && validToken && validToken();
}

bool ReadNetworkSettings(NetworkOptions& options, std::string* error) {
  platform::RegistryKey key;
  const platform::RegResult opened =
      platform::RegistryKey::Open(kNetworkSettingsKey, platform::RegAccess::Read, key);
  if (opened == platform::RegResult::NotFound) return true;  // no settings: no listener
  if (opened != platform::RegResult::Ok) {
    if (error) *error = "cannot read the network settings: " + platform::RegistryLastError();
    return false;
  }
  std::string text;
  if (options.listen.empty() && key.QueryString("Listen", text) == platform::RegResult::Ok) {
    // Addresses separated by spaces or commas.
    size_t at = 0;
    while ((at = text.find_first_not_of(" ,\t", at)) != std::string::npos) {
      const size_t end = text.find_first_of(" ,\t", at);
      options.listen.push_back(text.substr(at, end - at));
      at = end;
    }
  }
  if (options.tlsCert.empty()) key.QueryString("TlsCertificate", options.tlsCert);
  if (options.tlsKey.empty()) key.QueryString("TlsKey", options.tlsKey);
  uint32_t value = 0;
  if (!options.insecure && key.QueryDword("Insecure", value) == platform::RegResult::Ok) {
    options.insecure = value != 0;
  }
  if (key.QueryDword("MaxConnections", value) == platform::RegResult::Ok) {
    if (value == 0) {
      if (error) *error = "MaxConnections of " + std::string(kNetworkSettingsKey) + " is 0";
      return false;
    }
    options.maxConnections = value;
  }
  if (key.QueryDword("PingIntervalS", value) == platform::RegResult::Ok) {
    if (value == 0 || value > 3600) {
      if (error)
        *error = "PingIntervalS of " + std::string(kNetworkSettingsKey) +
                 " is a number of seconds from 1 to 3600";
      return false;
    }
    options.pingIntervalMs = value * 1000;
  }
  if (key.QueryDword("TokenIdleMinutes", value) == platform::RegResult::Ok) {
    if (value == 0 || value > 24 * 60) {
      if (error)
        *error = "TokenIdleMinutes of " + std::string(kNetworkSettingsKey) +
                 " is a number of minutes from 1 to 1440";
      return false;
    }
    options.tokenIdleMinutes = value;
  }
  if (key.QueryString("Metrics", text) == platform::RegResult::Ok) {
    if (text == "loopback") {
      options.metricsAccess = MetricsAccess::Loopback;
    } else if (text == "open") {
      options.metricsAccess = MetricsAccess::Open;
    } else if (text == "token") {
      options.metricsAccess = MetricsAccess::Token;
    } else {
      if (error)
        *error = "Metrics of " + std::string(kNetworkSettingsKey) +
                 " is loopback, open or token, not \"" + text + "\"";
      return false;
    }
  }
  return true;
}

class NetworkListener::Impl {
 public:
  Impl(NetworkOptions options, Authority& authority, NetworkHooks hooks)
      : options_(std::move(options)), authority_(authority), hooks_(std::move(hooks)) {}

  bool Start(std::string* error);
  void Stop(uint32_t graceMs);
  bool Reload(std::string* error);
  std::vector<uint16_t> Ports() const { return ports_; }
  size_t ConnectionCount() const { return connections_; }

  const NetworkOptions& Options() const { return options_; }
  Authority& Auth() { return authority_; }
  const NetworkHooks& Hooks() const { return hooks_; }
  bool Stopping() const { return stopping_; }
  // Runs turn on a network thread soon (any thread; never waits). The turns asked for while
  // none has run yet take one post, so the service's thread wakes a network thread once for
  // an event whatever the number of clients it goes to.
  void Schedule(std::function<void()> turn);

 private:
  struct Acceptor {
    tcp::acceptor socket;
    net::steady_timer retry;  // on the acceptor's strand
    std::string name;
    bool failing = false;  // said once until a connection is accepted again
  };
  void Accept(Acceptor& acceptor);
  void AcceptLater(Acceptor& acceptor, const beast::error_code& ec);
  void Admit(tcp::socket socket);
  void WatchHangup();
  std::shared_ptr<ssl::context> CurrentTls() {
    std::lock_guard guard(tlsMutex_);
    return tls_;
  }

  const NetworkOptions options_;
  Authority& authority_;
  const NetworkHooks hooks_;
  std::atomic<size_t> connections_{0};
  std::atomic<uint64_t> refusedRun_{0};  // connections refused since the limit was reached
  std::string refusal_;                  // the 503 of a connection beyond the limit, serialized
  std::atomic<bool> stopping_{false};
  std::mutex tlsMutex_;
  std::shared_ptr<ssl::context> tls_;  // null: plain HTTP
  std::vector<uint16_t> ports_;
  // Declared after what its handlers use: its destruction destroys the handlers left.
  net::io_context ioc_{kIoThreads};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::vector<std::unique_ptr<Acceptor>> acceptors_;
  std::optional<net::signal_set> hangup_;
  std::vector<platform::Thread> threads_;
  bool running_ = false;
  std::mutex turnsMutex_;  // the two below
  std::vector<std::function<void()>> turns_;
  bool turnsPosted_ = false;
};

void NetworkListener::Impl::Schedule(std::function<void()> turn) {
  {
    std::lock_guard guard(turnsMutex_);
    turns_.push_back(std::move(turn));
    if (std::exchange(turnsPosted_, true)) return;
  }
  net::post(ioc_, [this] {
    std::vector<std::function<void()>> turns;
    {
      std::lock_guard guard(turnsMutex_);
      turns.swap(turns_);
      turnsPosted_ = false;
    }
    for (const auto& next : turns) next();
  });
}

namespace {

// The stream under a WebSocket: it gathers what the WebSocket writes, so that a batch of
// messages (each still its own frame, made by the WebSocket) goes out in one write of the
// stream below: one TLS record and one system call for the batch rather than for each
// message. Writes never wait: while held they wait for Flush, and the WebSocket's own frames
// (pongs, pings, the close) written when not held go out at once. So the WebSocket's
// synchronous write only gathers, and a batch costs no asynchronous operation per message.
// Reads pass through. Its owner must outlive it (SetOwner); everything runs on the
// connection's strand.
template <class Next>
class GatheringStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  explicit GatheringStream(Next&& next) : next_(std::move(next)) {}

  // The executor of the stream below.
  executor_type get_executor() noexcept { return next_.get_executor(); }
  // The stream below.
  Next& next_layer() noexcept { return next_; }
  // Kept alive while a write below runs (its handlers would otherwise outlive the stream).
  void SetOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }
  // Writes gather until Flush; bytes is about what they will be (the room is made at once).
  void Hold(size_t bytes) {
    held_ = true;
    gathered_.reserve(gathered_.size() + bytes);
  }
  // Ends the hold and writes what was gathered; done(error) once it is all written below, or
  // the stream below has failed.
  void Flush(std::function<void(beast::error_code)> done) {
    held_ = false;
    flushed_.push_back(std::move(done));
    Send();
  }

  // Reads from the stream below.
  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  // Reads from the stream below, waiting (the WebSocket's synchronous read; never used).
  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    return next_.read_some(buffers, ec);
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    return next_.read_some(buffers);
  }

  // Gathers buffers: all of them, or nothing once the stream below has failed (ec says why).
  template <class Buffers>
  size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    ec = failed_;
    if (failed_) return 0;
    const size_t size = net::buffer_size(buffers);
    gathered_.commit(net::buffer_copy(gathered_.prepare(size), buffers));
    Send();
    return size;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    const size_t size = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return size;
  }

  // Gathers buffers as write_some does; the handler runs in a turn of its own.
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return net::async_initiate<Handler, void(beast::error_code, size_t)>(
        [this](auto&& done, const Buffers& data) {
          beast::error_code ec;
          const size_t size = write_some(data, ec);
          net::post(get_executor(),
                    beast::bind_front_handler(std::forward<decltype(done)>(done), ec, size));
        },
        handler, buffers);
  }

 private:
  // Writes what was gathered unless a write runs (its end sends what came meanwhile).
  void Send() {
    if (sending_ || held_) return;
    std::shared_ptr<void> owner = owner_.lock();
    if (failed_ || gathered_.size() == 0 || !owner) return Done();
    sending_ = true;
    std::swap(gathered_, writing_);
    net::async_write(next_, writing_.data(),
                     [this, owner = std::move(owner)](beast::error_code ec, size_t) {
                       sending_ = false;
                       // Given back: a thousand mostly idle clients would each keep one.
                       writing_.clear();
                       writing_.shrink_to_fit();
                       if (ec) failed_ = ec;
                       Send();
                     });
  }

  // Everything is out (or never will be): the flushes waiting hear so, each in a turn of its own.
  void Done() {
    for (auto& done : std::exchange(flushed_, {})) {
      net::post(get_executor(), [done = std::move(done), ec = failed_] { done(ec); });
    }
  }

  Next next_;
  std::weak_ptr<void> owner_;
  beast::flat_buffer gathered_;  // written while a write below runs, or while held
  beast::flat_buffer writing_;   // being written below
  bool held_ = false;
  bool sending_ = false;
  beast::error_code failed_;  // the stream below failed: nothing more is written
  std::vector<std::function<void(beast::error_code)>> flushed_;
};

// Ends a WebSocket's connection once what was gathered is out (the WebSocket sends its close
// frame, then tears the connection down at once).
template <class Next, class Handler>
void async_teardown(beast::role_type role, GatheringStream<Next>& stream, Handler&& handler) {
  auto held = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
  stream.Flush([&stream, role, held](beast::error_code) {
    using beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::move(*held));
  });
}

// One WebSocket client of the service: frames in are requests for the dispatcher, the
// client's queue goes out one message per frame, each batch taken from the queue in one write
// (GatheringStream). Everything of the stream runs on its strand.
template <class Stream>
class WebSocketSession final : public ClientState {
 public:
  WebSocketSession(NetworkListener::Impl& listener, Stream&& stream, uint64_t number, Principal who,
                   std::string token, std::shared_ptr<ssl::context> tls, ConnectionSlot slot)
      : ClientState(number, listener.Options().limits, std::move(who)),
        listener_(listener),
        tls_(std::move(tls)),
        ws_(std::move(stream)),
        timer_(ws_.get_executor()),
        messageTimer_(ws_.get_executor()),
        token_(std::move(token)),
        slot_(std::move(slot)) {}

  // Completes the upgrade that request asked for (on the strand).
  void Accept(const StringRequest& request) {
    const NetworkOptions& options = listener_.Options();
    beast::get_lowest_layer(ws_).expires_never();  // the WebSocket's own time limits follow
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = Ms(options.handshakeTimeoutMs);
    timeout.idle_timeout = 2 * Ms(options.pingIntervalMs);  // a ping after half of it
    timeout.keep_alive_pings = true;
    ws_.set_option(timeout);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(http::field::server, kServerName);
    }));
    ws_.read_message_max(kMaxMessageBytes);
    ws_.text(true);
    ws_.next_layer().SetOwner(weak_from_this());
    ws_.async_accept(request, [self = Self()](beast::error_code ec) {
      if (ec) return self->Finish();
      if (!self->listener_.Hooks().attach(self)) {
        return self->CloseWith({websocket::close_code::going_away, "the service is stopping"});
      }
      self->attached_ = true;
      self->Log("connected as " + (self->Who().user.empty() ? "?" : self->Who().user));
      self->CheckTokenLater();
      self->Read();
    });
  }

  void Close() override {
    MarkClosed();
    net::post(ws_.get_executor(), [self = Self()] {
      self->CloseWith({websocket::close_code::going_away, "the service is stopping"});
    });
  }

 private:
  std::shared_ptr<WebSocketSession> Self() {
    return std::static_pointer_cast<WebSocketSession>(shared_from_this());
  }
  void Log(const std::string& text) {
    listener_.Hooks().log("network client " + std::to_string(Number()) + ": " + text);
  }

  void Wake() override {
    // Posted from a network thread, the drain costs no wake-up of its own.
    listener_.Schedule(
        [self = Self()] { net::post(self->ws_.get_executor(), [self] { self->Drain(); }); });
  }

  // Reads a part of a message at a time: Beast's idle rule counts each part as traffic, so a
  // message trickled in small fragments would never time out; the message's own limit does.
  void Read() {
    reading_ = true;
    ws_.async_read_some(in_, 0,
                        [self = Self()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    reading_ = false;
    if (ec) {
      if (ec == websocket::error::message_too_big) {
        Log("message larger than " + std::to_string(kMaxMessageBytes) + " bytes: closed with 1009");
      } else if (ec == beast::error::timeout) {
        Log("no answer to a ping: closed");
      } else if (ec.category() == websocket::make_error_code(websocket::error::closed).category() &&
                 ec != websocket::error::closed) {
        Log("a frame that breaks the protocol (" + ec.message() + "): closed");
      }
      return Finish();
    }
    if (!ws_.got_text()) {
      in_.consume(in_.size());
      Log("a binary frame: closed with 1003");
      return CloseWith({websocket::close_code::unknown_data,
                        "binary frames are not taken: send JSON-RPC messages as text"});
    }
    if (!ws_.is_message_done()) {
      if (!messageBegun_) TimeMessage();
      if (!closing_) Read();
      return;
    }
    messageBegun_ = false;
    messageTimer_.cancel();
    const std::string message = beast::buffers_to_string(in_.data());
    in_.consume(in_.size());
    if (!message.empty()) {
      std::string answer = listener_.Hooks().handle(message, Self());
      if (!answer.empty()) SendAnswer(std::move(answer));
    }
    if (closing_) return;
    // A client that sends requests without reading the answers is read again once they are out.
    if (RoomForRequests()) {
      Read();
    } else {
      readPaused_ = true;
    }
  }

  // Sends what the client's queue holds, a batch at a time, until it is empty.
  void Drain() {
    if (writing_ || closing_) return;
    // What is left of the messages taken goes first; the queue is asked once they are out.
    if (out_.empty()) {
      switch (TakeQueued(out_)) {
        case Taken::None:
          return;
        case Taken::Ended:
          if (!Closed()) return Finish();  // drained after the client's end
          return;                          // Close posted the close handshake already
        case Taken::Some:
          break;
      }
    }
    writing_ = true;
    WriteBatch();
  }

  // Frames the next batch of the messages taken into the gathering stream (the synchronous
  // write only gathers, see GatheringStream) and writes it in one go. A batch holds at most
  // kBatchBytes (one message at least): the framed copy is the client's own, while the
  // messages waiting are shared by every client, so a thousand slow readers each keep little.
  void WriteBatch() {
    constexpr size_t kFrameHeaderBytes = 10;
    constexpr size_t kBatchBytes = 32 * 1024;
    size_t count = 0;
    size_t bytes = 0;
    for (const Outgoing& message : out_) {
      const size_t framed = message.line->size() + kFrameHeaderBytes;
      if (count > 0 && bytes + framed > kBatchBytes) break;
      bytes += framed;
      ++count;
    }
    ws_.next_layer().Hold(bytes);
    size_t answers = 0;
    beast::error_code ec;
    for (; count > 0; --count) {
      const Outgoing& message = out_.front();
      // Closing (the client's close is being answered): nothing may follow the close frame.
      if (!ws_.is_open()) ec = net::error::operation_aborted;
      if (!ec) ws_.write(net::buffer(*message.line), ec);
      if (ec) break;
      if (!message.event) ++answers;
      out_.pop_front();
    }
    if (ec) {
      out_.clear();
      writing_ = false;
      return Finish();
    }
    ws_.next_layer().Flush(
        [self = Self(), answers](beast::error_code error) { self->OnFlushed(error, answers); });
  }

  // The batch is out: its answers' room is free, and the next batch may go.
  void OnFlushed(beast::error_code ec, size_t answers) {
    writing_ = false;
    if (ec) return Finish();
    AnswersSent(answers);
    if (pendingClose_) {
      closing_ = false;  // CloseWith took the close while the write ran
      const websocket::close_reason reason = *std::exchange(pendingClose_, std::nullopt);
      return CloseWith(reason);
    }
    if (readPaused_ && RoomForRequests()) {
      readPaused_ = false;
      Read();
    }
    Drain();
  }

  // Ends the connection with a close frame carrying code and reason (on the strand).
  void CloseWith(const websocket::close_reason& reason) {
    if (std::exchange(closing_, true)) return;
    timer_.cancel();
    messageTimer_.cancel();
    if (writing_) {
      pendingClose_ = reason;
      return;
    }
    ws_.async_close(reason, [self = Self()](beast::error_code) {
      if (!self->reading_) self->Finish();  // a pending read ends the session itself
    });
  }

  // A message begun must end within the time an HTTP request has.
  void TimeMessage() {
    messageBegun_ = true;
    messageTimer_.expires_after(Ms(listener_.Options().handshakeTimeoutMs));
    messageTimer_.async_wait([self = Self()](beast::error_code ec) {
      if (ec || !self->messageBegun_ || self->closing_ || self->finished_) return;
      const std::string limit = std::to_string(self->listener_.Options().handshakeTimeoutMs);
      self->Log("a message not complete within " + limit + " ms: closed with 1008");
      self->CloseWith({websocket::close_code::policy_error,
                       "a message must be complete within " + limit + " ms of its start"});
    });
  }

  // Checks now and then that the token still stands for the client.
  void CheckTokenLater() {
    timer_.expires_after(Ms(listener_.Options().pingIntervalMs));
    timer_.async_wait([self = Self()](beast::error_code ec) {
      if (ec || self->closing_ || self->finished_) return;
      if (!self->listener_.Auth().IsValid(self->token_)) {
        self->Log("token no longer valid: closed");
        return self->CloseWith({websocket::close_code::policy_error,
                                "the session token is no longer valid: log in again"});
      }
      self->CheckTokenLater();
    });
  }

  // The connection is over: the client leaves the service (once).
  void Finish() {
    if (std::exchange(finished_, true)) return;
    timer_.cancel();
    messageTimer_.cancel();
    EndRequests();
    MarkClosed();
    if (attached_) {
      Log("disconnected");
      listener_.Hooks().detach(*this);
    }
  }

  NetworkListener::Impl& listener_;
  std::shared_ptr<ssl::context> tls_;  // before ws_: the stream uses it
  websocket::stream<GatheringStream<Stream>> ws_;
  net::steady_timer timer_;
  net::steady_timer messageTimer_;  // the time limit of a message begun
  const std::string token_;
  ConnectionSlot slot_;
  beast::flat_buffer in_;
  std::deque<Outgoing> out_;  // taken from the queue, not yet written
  bool reading_ = false;
  bool readPaused_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool finished_ = false;
  bool attached_ = false;
  bool messageBegun_ = false;  // a part of a message has come, not its end
  std::optional<websocket::close_reason> pendingClose_;
};

// One HTTP connection: requests answered in turn until it upgrades to a WebSocket, closes,
// or lets a time limit pass.
template <class Stream>
class HttpConnection : public std::enable_shared_from_this<HttpConnection<Stream>> {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  HttpConnection(NetworkListener::Impl& listener, Stream&& stream, std::string address,
                 std::shared_ptr<ssl::context> tls, ConnectionSlot slot)
      : listener_(listener),
        tls_(std::move(tls)),
        stream_(std::move(stream)),
        address_(std::move(address)),
        slot_(std::move(slot)) {}

  void Run() {
    Expire();
    if constexpr (kTls) {
      stream_.async_handshake(
          ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
            if (ec == beast::error::timeout) {
              return self->Log("no TLS handshake within " + self->LimitText() + ": closed");
            }
            // Not TLS (plain HTTP, say): OpenSSL has nothing to answer it with.
            if (ec) return self->Log("no TLS handshake (" + ec.message() + "): closed");
            self->ReadRequest();
          });
    } else {
      ReadRequest();
    }
  }

 private:
  void Expire() {
    beast::get_lowest_layer(stream_).expires_after(Ms(listener_.Options().handshakeTimeoutMs));
  }
  std::string LimitText() const {
    return std::to_string(listener_.Options().handshakeTimeoutMs) + " ms";
  }
  void Log(const std::string& text) {
    listener_.Hooks().log("network connection from " + address_ + ": " + text);
  }

  void ReadRequest() {
    parser_.emplace();
    parser_->body_limit(kMaxMessageBytes);
    Expire();
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->ReadFailed(ec);
                       ++self->requests_;
                       self->OnRequest(self->parser_->release());
                     });
  }

  // Says why a request did not come, unless the client ended the connection or let a kept
  // connection idle out between requests; then closes.
  void ReadFailed(const beast::error_code& ec) {
    const bool between = requests_ > 0 && !parser_->got_some();
    if (ec == beast::error::timeout && !between) {
      Log("no complete request within " + LimitText() + ": closed");
    } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
               ec != http::error::end_of_stream) {
      Log("bad request (" + ec.message() + "): closed");
    }
    Shutdown();
  }

  void OnRequest(StringRequest request) {
    const std::string_view path = PathOf(View(request.target()));
    if (path == kWebSocketPath && websocket::is_upgrade(request)) return Upgrade(request);
    Respond(Route(request, path));
  }

  StringResponse Route(const StringRequest& request, std::string_view path) {
    if (path == "/healthz") {
      if (request.method() != http::verb::get) return NotAllowed(request, "GET");
      std::string providers;
      const bool up = listener_.Hooks().health(providers);
      Json body = {{"status", up ? "up" : "down"},
                   {"providers", Json::parse(providers, nullptr, false)}};
      return JsonResponse(up ? http::status::ok : http::status::service_unavailable, body, request);
    }
    if (path == "/metrics") {
      if (request.method() != http::verb::get) return NotAllowed(request, "GET");
      return Metrics(request);
    }
    if (path == "/api/login") {
      if (request.method() != http::verb::post) return NotAllowed(request, "POST");
      return Login(request);
    }
    if (path == "/api/logout") {
      if (request.method() != http::verb::post) return NotAllowed(request, "POST");
      const std::string token = TokenOf(request);
      if (token.empty() || !listener_.Auth().Logout(token)) {
        return ErrorResponse(http::status::unauthorized, "no valid session token", request);
      }
      StringResponse response = JsonResponse(http::status::ok, Json{{"loggedOut", true}}, request);
      response.set(http::field::set_cookie, std::string(kTokenCookie) + "=; Path=/; Max-Age=0");
      return response;
    }
    if (path == kWebSocketPath) {
      return ErrorResponse(http::status::bad_request, "this is a WebSocket endpoint", request);
    }
    if (const ConsoleFile* file = FindConsoleFile(path)) {
      if (request.method() != http::verb::get) return NotAllowed(request, "GET");
      return ConsoleResponse(*file, request);
    }
    return ErrorResponse(http::status::not_found, "no such resource: " + std::string(path),
                         request);
  }

  // The metrics for those the service's setting lets read them.
  StringResponse Metrics(const StringRequest& request) {
    const MetricsAccess access = listener_.Options().metricsAccess;
    const bool allowed = MayReadMetrics(access, address_, [&] {
      const std::string token = TokenOf(request);
      return !token.empty() && listener_.Auth().Authenticate(token).has_value();
    });
    if (!allowed && access == MetricsAccess::Token) {
      StringResponse response = ErrorResponse(http::status::unauthorized,
                                              "the metrics need a valid session token", request);
      response.set(http::field::www_authenticate, "Bearer");
      return response;
    }
    if (!allowed) {
      return ErrorResponse(http::status::forbidden,
                           "the metrics are served to loopback addresses only", request);
    }
    StringResponse response(http::status::ok, request.version());
    response.set(http::field::server, kServerName);
    response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    response.keep_alive(request.keep_alive());
    response.body() = listener_.Hooks().metrics ? listener_.Hooks().metrics() : std::string();
    response.prepare_payload();
    return response;
  }

  // A file of the operator console. Checked again at every load (no-cache), so that a desk
  // takes a new version at its next reload; it only ever talks to its own origin.
  static StringResponse ConsoleResponse(const ConsoleFile& file, const StringRequest& request) {
    StringResponse response(http::status::ok, request.version());
    response.set(http::field::server, kServerName);
    response.set(http::field::content_type,
                 beast::string_view(file.contentType.data(), file.contentType.size()));
    response.set(http::field::cache_control, "no-cache");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Content-Security-Policy",
                 "default-src 'self'; connect-src 'self'; frame-ancestors 'none'");
    response.keep_alive(request.keep_alive());
    response.body() = std::string(file.body);
    response.prepare_payload();
    return response;
  }

  static StringResponse NotAllowed(const StringRequest& request, const char* allowed) {
    StringResponse response =
        ErrorResponse(http::status::method_not_allowed, std::string("use ") + allowed, request);
    response.set(http::field::allow, allowed);
    return response;
  }

  StringResponse Login(const StringRequest& request) {
    const std::optional<LoginBody> body = ParseLoginBody(request.body());
    if (!body) {
      return ErrorResponse(http::status::bad_request,
                           "the body is a JSON object {\"user\", \"password\"}", request);
    }
    const LoginResult result = listener_.Auth().Login(body->user, body->password, address_);
    switch (result.outcome) {
      case LoginResult::Outcome::Ok: {
        StringResponse response = JsonResponse(http::status::ok,
                                               Json{{"token", result.token},
                                                    {"role", RoleName(result.principal.role)},
                                                    {"expires", result.expires}},
                                               request);
        // For a browser's WebSocket, which cannot set a header.
        response.set(http::field::set_cookie, std::string(kTokenCookie) + "=" + result.token +
                                                  "; Path=/api; HttpOnly; SameSite=Strict" +
                                                  (kTls ? "; Secure" : ""));
        return response;
      }
      case LoginResult::Outcome::Limited: {
        StringResponse response =
            ErrorResponse(http::status::too_many_requests,
                          "too many failed logins from this address; try again later", request);
        response.set(http::field::retry_after, std::to_string(result.retryInS));
        return response;
      }
      case LoginResult::Outcome::Refused:
        break;
    }
    return ErrorResponse(http::status::unauthorized, "wrong user or password", request);
  }

  void Upgrade(const StringRequest& request) {
    const std::string token = TokenOf(request);
    std::optional<Principal> who;
    if (!token.empty()) who = listener_.Auth().Authenticate(token);
    if (!who) {
      StringResponse response =
          ErrorResponse(http::status::unauthorized,
                        token.empty() ? "log in first (POST /api/login) and give the token"
                                      : "the token is not valid (expired, logged out or unknown)",
                        request);
      response.set(http::field::www_authenticate, "Bearer");
      response.keep_alive(false);
      return Respond(std::move(response));
    }
    beast::get_lowest_layer(stream_).expires_never();
    auto session = std::make_shared<WebSocketSession<Stream>>(
        listener_, std::move(stream_), listener_.Hooks().nextNumber(), std::move(*who), token,
        std::move(tls_), std::move(slot_));
    session->Accept(request);
  }

  void Respond(StringResponse response) {
    response_ = std::move(response);
    Expire();
    http::async_write(stream_, response_,
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        if (ec || !self->response_.keep_alive() || self->listener_.Stopping()) {
                          return self->Shutdown();
                        }
                        self->ReadRequest();
                      });
  }

  void Shutdown() {
    if constexpr (kTls) {
      Expire();
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    } else {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
  }

  NetworkListener::Impl& listener_;
  std::shared_ptr<ssl::context> tls_;  // before stream_: the stream uses it
  Stream stream_;
  std::string address_;
  ConnectionSlot slot_;
  uint64_t requests_ = 0;  // read so far
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  StringResponse response_;
};

// A TLS context of the certificate and key files; nullptr with a one-line reason in *error.
std::shared_ptr<ssl::context> LoadTls(const std::string& cert, const std::string& key,
                                      std::string* error) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  beast::error_code ec;
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                           ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                       ec);
  if (!ec) context->use_certificate_chain_file(cert, ec);
  if (ec) {
    if (error) *error = "cannot use the certificate " + cert + ": " + ec.message();
    return nullptr;
  }
  context->use_private_key_file(key, ssl::context::pem, ec);
  if (ec) {
    if (error) *error = "cannot use the private key " + key + ": " + ec.message();
    return nullptr;
  }
  return context;
}

}  // namespace

bool NetworkListener::Impl::Start(std::string* error) {
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    acceptors_.clear();
    ports_.clear();
    return false;
  };
  if (std::string why = CheckNetworkOptions(options_); !why.empty()) return fail(why);
  if (!options_.tlsCert.empty()) {
    std::string why;
    tls_ = LoadTls(options_.tlsCert, options_.tlsKey, &why);
    if (!tls_) return fail(why);
  }
  StringRequest none;
  none.keep_alive(false);
  std::ostringstream refusal;
  refusal << ErrorResponse(http::status::service_unavailable,
                           "too many connections; try again later", none);
  refusal_ = refusal.str();
  for (const std::string& text : options_.listen) {
    const std::optional<ListenAddress> address = ParseListenAddress(text, nullptr);
    beast::error_code ec;
    const tcp::endpoint endpoint(net::ip::make_address(address->host, ec), address->port);
    const auto strand = net::make_strand(ioc_);
    auto acceptor = std::make_unique<Acceptor>(
        Acceptor{tcp::acceptor(strand), net::steady_timer(strand), AddressText(*address)});
    tcp::acceptor& socket = acceptor->socket;
    if (!socket.open(endpoint.protocol(), ec) &&
        !socket.set_option(net::socket_base::reuse_address(true), ec) &&
        (endpoint.protocol() != tcp::v6() || !socket.set_option(net::ip::v6_only(true), ec)) &&
        !socket.bind(endpoint, ec) &&
        !socket.listen(net::socket_base::max_listen_connections, ec)) {
      ports_.push_back(socket.local_endpoint(ec).port());
      acceptors_.push_back(std::move(acceptor));
      continue;
    }
    return fail("cannot listen on " + text + ": " + ec.message());
  }
  work_.emplace(ioc_.get_executor());
  for (auto& acceptor : acceptors_) Accept(*acceptor);
  if (options_.reloadOnHangup) WatchHangup();
  for (int i = 0; i < kIoThreads; ++i) {
    platform::Thread thread;
    if (!thread.Start([this] { ioc_.run(); })) {
      running_ = true;
      Stop(0);
      return fail("no thread can be had for the network");
    }
    threads_.push_back(std::move(thread));
  }
  running_ = true;
  for (size_t i = 0; i < acceptors_.size(); ++i) {
    hooks_.log("listening on " + acceptors_[i]->name + " (port " + std::to_string(ports_[i]) +
               (tls_ ? ", TLS" : ", no TLS") + ")");
  }
  return true;
}

void NetworkListener::Impl::Accept(Acceptor& acceptor) {
  acceptor.socket.async_accept(
      net::make_strand(ioc_), [this, &acceptor](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || stopping_) return;
        if (ec) return AcceptLater(acceptor, ec);
        if (std::exchange(acceptor.failing, false)) {
          hooks_.log("accepting connections on " + acceptor.name + " again");
        }
        Admit(std::move(socket));
        Accept(acceptor);
      });
}

// Out of descriptors (or memory), the connection stays queued and an accept at once would fail
// again at once, for ever: the acceptor pauses, and says so once.
void NetworkListener::Impl::AcceptLater(Acceptor& acceptor, const beast::error_code& ec) {
  if (!std::exchange(acceptor.failing, true)) {
    hooks_.log("cannot accept connections on " + acceptor.name + ": " + ec.message() +
               "; trying again every " + std::to_string(kAcceptPause.count()) + " ms");
  }
  acceptor.retry.expires_after(kAcceptPause);
  acceptor.retry.async_wait([this, &acceptor](beast::error_code waited) {
    if (waited || stopping_) return;
    Accept(acceptor);
  });
}

void NetworkListener::Impl::Admit(tcp::socket socket) {
  beast::error_code ec;
  const std::string address = socket.remote_endpoint(ec).address().to_string();
  ConnectionSlot slot(connections_);
  std::shared_ptr<ssl::context> tls = CurrentTls();
  if (connections_ > options_.maxConnections) {
    // Once per run of refusals, so that a flood of connections does not flood the log.
    if (refusedRun_.fetch_add(1) == 0) {
      hooks_.log("network connection from " + address + " refused: " +
                 std::to_string(options_.maxConnections) + " connections are open, the limit" +
                 (tls ? " (closed before the TLS handshake)" : " (answered 503)"));
    }
    // Told so at once, without a request read, a timer or a strand. A TLS handshake is the
    // dearest thing a connection costs: one that would end in a 503 is not worth it.
    if (!tls) {
      socket.non_blocking(true, ec);
      socket.write_some(net::buffer(refusal_), ec);  // a new socket's buffer takes it whole
      socket.shutdown(tcp::socket::shutdown_send, ec);
    }
    return;
  }
  // Writes are whole answers or batches (GatheringStream): none waits for an acknowledgement
  // of the one before.
  socket.set_option(tcp::no_delay(true), ec);
  if (const uint64_t refused = refusedRun_.exchange(0); refused > 0) {
    hooks_.log("taking network connections again; " + std::to_string(refused) +
               " refused at the limit");
  }
  if (tls) {
    std::make_shared<HttpConnection<TlsStream>>(*this, TlsStream(std::move(socket), *tls), address,
                                                tls, std::move(slot))
        ->Run();
  } else {
    std::make_shared<HttpConnection<PlainStream>>(*this, PlainStream(std::move(socket)), address,
                                                  nullptr, std::move(slot))
        ->Run();
  }
}

void NetworkListener::Impl::WatchHangup() {
  if (!hangup_) hangup_.emplace(ioc_, SIGHUP);
  hangup_->async_wait([this](beast::error_code ec, int) {
    if (ec) return;
    std::string why;
    if (Reload(&why)) {
      hooks_.log("SIGHUP: certificate and key loaded again; new connections use them");
    } else {
      hooks_.log("SIGHUP: " + why + "; keeping the certificate in use");
    }
    WatchHangup();
  });
}

bool NetworkListener::Impl::Reload(std::string* error) {
  if (options_.tlsCert.empty()) {
    if (error) *error = "no TLS certificate to load again";
    return false;
  }
  std::shared_ptr<ssl::context> fresh = LoadTls(options_.tlsCert, options_.tlsKey, error);
  if (!fresh) return false;
  std::lock_guard guard(tlsMutex_);
  tls_ = std::move(fresh);
  return true;
}

void NetworkListener::Impl::Stop(uint32_t graceMs) {
  if (!running_) return;
  running_ = false;
  stopping_ = true;
  for (auto& acceptor : acceptors_) {
    net::post(acceptor->socket.get_executor(), [&acceptor] {
      beast::error_code ignored;
      acceptor->socket.close(ignored);
      acceptor->retry.cancel();
    });
  }
  if (hangup_) {
    net::post(ioc_, [this] {
      beast::error_code ignored;
      hangup_->cancel(ignored);
    });
  }
  work_.reset();
  // Connections end on their own (the service closed its clients); an idle HTTP one may wait
  // for its time limit: it is cut when the grace ends.
  const auto deadline = std::chrono::steady_clock::now() + Ms(graceMs);
  while (connections_ > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ioc_.stop();
  for (platform::Thread& thread : threads_) thread.Join();
  threads_.clear();
}

NetworkListener::NetworkListener(NetworkOptions options, Authority& authority, NetworkHooks hooks)
    : impl_(std::make_unique<Impl>(std::move(options), authority, std::move(hooks))) {}

NetworkListener::~NetworkListener() {
  Stop();
}

bool NetworkListener::Start(std::string* error) {
  return impl_->Start(error);
}

void NetworkListener::Stop(uint32_t graceMs) {
  impl_->Stop(graceMs);
}

bool NetworkListener::ReloadCertificate(std::string* error) {
  return impl_->Reload(error);
}

std::vector<uint16_t> NetworkListener::Ports() const {
  return impl_->Ports();
}

size_t NetworkListener::ConnectionCount() const {
  return impl_->ConnectionCount();
}

}  // namespace qrvn::service

// The telephony service on the network: HTTP/1.1 and WebSocket on the same ports, with TLS
// when a certificate is given. A WebSocket client on /api/ws is one more client of the
// service (a ClientState, like a client of the local socket): each text frame is one message
// or batch for the service's one dispatcher, each answer and notification one text frame.
// Logins, logouts and the health of the providers are plain HTTP requests.
//
// Threads: two io_context threads serve every connection; nothing the service queues for a
// network client waits for the network (the queue is drained with asynchronous writes).
// Boost.Beast, Asio and OpenSSL stay inside network_listener.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/service/client_state.h"

namespace qrvn::service {

class Authority;

// Where the service listens: "0.0.0.0:8443", "127.0.0.1:8080", "[::1]:8443".
struct ListenAddress {
  std::string host;  // without brackets
  uint16_t port = 0;
};

// Parses an address as --listen takes it; nullopt with a one-line reason in *error.
std::optional<ListenAddress> ParseListenAddress(std::string_view text, std::string* error);

// Who may read GET /metrics: clients on a loopback address (the default); anyone; or clients
// on a loopback address and others with a valid session token of any role.
enum class MetricsAccess { Loopback, Open, Token };

// Whether a client at address (as the connection reports it) may read the metrics;
// validToken is asked only when a token would let it.
bool MayReadMetrics(MetricsAccess access, std::string_view address,
                    const std::function<bool()>& validToken);

struct NetworkOptions {
  std::vector<std::string> listen;  // addresses as ParseListenAddress takes them; none: off
  std::string tlsCert;              // PEM certificate chain; empty with tlsKey: no TLS
  std::string tlsKey;               // PEM private key
  bool insecure = false;            // allows an address other than loopback without TLS
  uint32_t maxConnections = 256;    // beyond: answered 503 and closed
  // The longest an HTTP request, a TLS handshake, a WebSocket handshake, or a WebSocket
  // message from its first fragment to its last may take.
  uint32_t handshakeTimeoutMs = 10000;
  // A WebSocket without traffic is pinged this often and closed when a second interval passes
  // without an answer; its token is checked as often.
  uint32_t pingIntervalMs = 30000;
  ClientState::Limits limits;      // per WebSocket client
  uint32_t tokenIdleMinutes = 30;  // a login token unused this long expires
  // SIGHUP loads the certificate and key again (for the program's own service, not a test's).
  bool reloadOnHangup = false;
  MetricsAccess metricsAccess = MetricsAccess::Loopback;
};

// Takes the network settings of the registry (key kNetworkSettingsKey: Listen, TlsCertificate,
// TlsKey, Insecure, MaxConnections, PingIntervalS, TokenIdleMinutes, Metrics) into options, for
// those the command line left unset. False with a one-line reason in *error when a value is
// unusable.
bool ReadNetworkSettings(NetworkOptions& options, std::string* error);

// The registry key of the service's network settings.
inline constexpr const char* kNetworkSettingsKey = "SOFTWARE\\Qrvn\\Service";

// Refuses options that would expose the service: an address other than loopback without TLS
// (unless insecure), TLS with a certificate and no key. Empty when they are fine, else why.
std::string CheckNetworkOptions(const NetworkOptions& options);

// What the listener asks of the service.
struct NetworkHooks {
  // A number for a new client, for the log.
  std::function<uint64_t()> nextNumber;
  // A WebSocket client joins the service's clients; false when the service takes none now.
  std::function<bool(const std::shared_ptr<ClientState>& client)> attach;
  // A client has gone (its connection is over).
  std::function<void(ClientState& client)> detach;
  // One message (a request or a batch) from a client: the answer now, or empty.
  std::function<std::string(std::string_view message, const std::shared_ptr<RpcPeer>& peer)> handle;
  // The providers' health: whether any is up, and the JSON of each one's state.
  std::function<bool(std::string& json)> health;
  // The service's metrics in the Prometheus text format.
  std::function<std::string()> metrics;
  // A log line.
  std::function<void(const std::string& text)> log;
};

class NetworkListener {
 public:
  // authority answers logins and tokens; it must outlive the listener.
  NetworkListener(NetworkOptions options, Authority& authority, NetworkHooks hooks);
  // Stops if running.
  ~NetworkListener();
  NetworkListener(const NetworkListener&) = delete;
  NetworkListener& operator=(const NetworkListener&) = delete;

  // Loads the certificate, binds every address and starts the threads. False with a
  // one-line reason in *error (nothing is left listening then).
  bool Start(std::string* error);
  // Takes no more connections and ends those that are not clients of the service (a client is
  // ended by the service with Close). Waits up to graceMs for the connections to end, then
  // cuts what is left and joins the threads. Safe to call again.
  void Stop(uint32_t graceMs = 2000);
  // Loads the certificate and key again; new connections take them, open ones keep theirs.
  // False with a one-line reason in *error, the old ones staying in use.
  bool ReloadCertificate(std::string* error);
  // The ports bound, in the order of the addresses (a port 0 asks the system for one).
  std::vector<uint16_t> Ports() const;
  // Open connections, HTTP and WebSocket.
  size_t ConnectionCount() const;

  // The listener itself (network_listener.cpp).
  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qrvn::service

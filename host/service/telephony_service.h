// The telephony service (`qrvn serve`): the telephony host running all the time. It keeps the
// installed providers running (ProviderSupervisor), opens every line, keeps a live view of
// lines and calls, and serves clients on a local socket with JSON-RPC 2.0, one message per
// line (docs/api.md), and on the network when told to (NetworkListener: HTTP and WebSocket,
// with users that log in). One service runs per $QRVN_ROOT.
//
// Threads: the host's dispatch thread takes in events and hands them to every subscribed
// client's queue without waiting for any client; one thread accepts clients; each client has
// a reader thread; one writer thread (ClientWriter) sends to every client; two network threads
// serve every network client; the supervisor starts and stops providers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/lib/telephony_host.h"
#include "host/service/call_ids.h"
#include "host/service/call_view.h"
#include "host/service/client_session.h"
#include "host/service/client_writer.h"
#include "host/service/json_rpc.h"
#include "host/service/line_report.h"
#include "host/service/network_listener.h"
#include "host/service/provider_supervisor.h"
#include "host/service/service_metrics.h"
#include "platform/files.h"
#include "platform/local_socket.h"
#include "platform/thread.h"

namespace qrvn::service {

struct ServiceOptions {
  std::string socketPath;        // empty: DefaultSocketPath()
  ClientSession::Limits limits;  // per client
  uint32_t stopGraceMs = 1500;   // how long Stop waits for a provider that is starting
  NetworkOptions network;        // listen addresses, TLS and limits; no address: local only
  // Logins and tokens of network clients; it must outlive the service. Null: the service
  // refuses to listen on the network.
  Authority* authority = nullptr;
  // Who the clients of the local socket are: the machine's own user with every right, unless
  // a test makes them another.
  Principal localClients;
};

// $QRVN_ROOT/run/qrvn.sock.
std::string DefaultSocketPath();

class TelephonyService {
 public:
  // log receives the service's log lines (without line ends), from any thread.
  TelephonyService(ServiceOptions options, std::function<void(const std::string&)> log);
  // Stops the service if it runs; waits for a provider that is still starting.
  ~TelephonyService();
  TelephonyService(const TelephonyService&) = delete;
  TelephonyService& operator=(const TelephonyService&) = delete;

  // Takes the root's single-instance lock, listens on the socket and starts the providers
  // (in the background: a PBX start-up takes seconds). False with a one-line reason in *error.
  bool Start(std::string* error);
  // Stops taking clients and removes the socket, closes every line, shuts the providers down
  // and ends every client's connection. False when a provider was still starting after
  // stopGraceMs: the clients are closed but the host stays as it is, and a program that must
  // end now ends without destroying the service. Safe to call again.
  bool Stop();

  // Adds a method to the API; it runs on the calling client's reader thread.
  void AddMethod(std::string name, RpcDispatcher::Method method);
  // For a call-control method: calls request(id) (the provider's asynchronous TSPI function)
  // with a fresh request ID; answers at once with a TAPI error when it fails, else when its
  // LINE_REPLY arrives (through onReply for result 0).
  RpcOutcome CallProvider(RpcCall& call, const std::function<LONG(DRV_REQUESTID)>& request,
                          PendingReplies::OnReply onReply);
  // What follows the service's intake besides its clients: onEvent sees each event before it
  // goes out and may add fields to its notification; onLinesGone hears of the device IDs
  // [first, first + count) whose provider went down (after it was shut down).
  struct EventWatcher {
    std::function<void(const host::HostEvent& event, Json& params)> onEvent;
    std::function<void(uint32_t first, uint32_t count)> onLinesGone;
  };
  // Adds a watcher; only before Start (the list is read without a lock afterwards).
  void AddEventWatcher(EventWatcher watcher) { watchers_.push_back(std::move(watcher)); }
  // The telephony host (valid between Start and Stop).
  host::TelephonyHost& Host() { return *host_; }
  // The live view of calls (valid between Start and Stop).
  CallView& Calls() { return *calls_; }
  // The name of line deviceId as its provider gives it ("EXT0101"), or empty.
  std::string LineNameOf(uint32_t deviceId) const;
  // The permanent ID of the provider that serves (or served, while it is down) line deviceId;
  // 0 for no line.
  uint32_t ProviderOfLine(uint32_t deviceId) const;
  // Every provider as the `providers` method lists it.
  Json ProviderStates() const { return supervisor_->Describe(); }
  // The names of the methods the service serves.
  std::vector<std::string> MethodNames() const { return dispatcher_.Names(); }
  // The device ID a parameter of who names (a device ID or a line name), or an error; a line
  // who may not use is answered as one that does not exist, so that nothing of it shows.
  std::optional<uint32_t> ResolveLine(const Json& value, const Principal& who,
                                      RpcError& error) const;
  // The call with this ID when it is on a line who may use; nullopt otherwise, as for a call
  // that does not exist.
  std::optional<CallView::Target> FindCall(uint64_t id, const Principal& who) const;

  // The socket the service listens on.
  const std::string& SocketPath() const { return options_.socketPath; }
  // Connected clients, local and network.
  size_t ClientCount() const;
  // The network ports listened on, in the order of the addresses (none without the network).
  std::vector<uint16_t> NetworkPorts() const;
  // Loads the TLS certificate and key again for new network connections (what SIGHUP does);
  // false with a one-line reason in *error, the old ones staying in use.
  bool ReloadCertificate(std::string* error);
  // Answers owed for provider requests that have not completed.
  size_t OwedAnswers() const { return pending_.Size(); }
  // What GET /metrics shows: the service's counters, the providers' state, the link driver's
  // monitor area and the calls, in the Prometheus text format.
  std::string MetricsText();

 private:
  struct LineInfo {
    uint32_t providerId = 0;
    std::string name;
    std::string number;  // its first address: an extension's number, a trunk's
    bool up = false;
  };
  void AddMethods();
  void AcceptLoop();
  // Starts the network listener; false with a one-line reason in *error.
  bool StartNetwork(std::string* error);
  // The health of the providers for GET /healthz: true when any is up.
  bool Health(std::string& json) const;
  void OnHostEvent(const host::HostEvent& event);
  void OnProviderStarted(const host::ProviderStatus& status);
  void OnProviderChange(const ProviderSupervisor::Change& change);
  // Sends a notification to every client whose subscription lets it through; raw, when given,
  // is the provider's message that clients who asked for it get in "raw". With sendNow false it
  // waits for SendHeld. providerId is the provider it is about, for the metrics (0: none).
  void Broadcast(const std::string& method, const Json& params, const EventRoute& route,
                 uint32_t providerId, const host::HostEvent* raw = nullptr, bool sendNow = true);
  // Sends the notifications Broadcast held back (on the dispatch thread, after a burst).
  void SendHeld();
  std::optional<std::set<uint32_t>> ResolveLines(const Json& params, const Principal& who,
                                                 RpcError& error) const;
  // The subscription params of subscribe as a filter, or an error.
  std::optional<EventFilter> FilterOf(const Json& params, const Principal& who,
                                      RpcError& error) const;
  // True when who may see line deviceId (kNoDevice: a notice of no line, which all see).
  bool Sees(const Principal& who, uint32_t deviceId) const;
  // A client's subscriptions as subscribe answers them, lines by name.
  Json SubscriptionJson(const ClientState& client) const;
  void Log(const std::string& text) { log_(text); }

  ServiceOptions options_;
  std::function<void(const std::string&)> log_;
  ServiceMetrics metrics_;  // before the dispatcher and the clients, which count in it
  std::unique_ptr<platform::ExclusiveFile> lock_;
  std::unique_ptr<platform::LocalListener> listener_;
  std::unique_ptr<host::TelephonyHost> host_;
  std::unique_ptr<IdSource> ids_;  // before calls_: the view takes its IDs from it
  std::unique_ptr<CallView> calls_;
  std::unique_ptr<ProviderSupervisor> supervisor_;
  RpcDispatcher dispatcher_{&metrics_};
  std::vector<EventWatcher> watchers_;
  PendingReplies pending_;
  platform::Thread acceptThread_;
  ClientWriter writer_;  // before sessions_: the sessions refer to it
  ThreadCount sessionThreads_;
  mutable std::mutex sessionsMutex_;  // sessions_, nextSession_, accepting_
  std::map<uint64_t, std::shared_ptr<ClientState>> sessions_;  // local and network clients
  uint64_t nextSession_ = 1;
  bool accepting_ = false;
  mutable std::mutex linesMutex_;             // lines_
  std::vector<LineInfo> lines_;               // by device ID
  LineStateView lineStates_;                  // what `lines` shows beyond the summary
  std::unique_ptr<NetworkListener> network_;  // after sessions_: its clients are in it
  bool running_ = false;
};

}  // namespace qrvn::service

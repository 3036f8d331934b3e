/*
 * Runs the telephony service. It takes a lock file and an ID store in the run folder, listens on a
 * local socket (and, with an authority, on the network), starts the providers through a
 * supervisor, and serves JSON-RPC requests from every client session through one dispatcher. Host
 * events come in through OnHostEvent, which completes waiting provider requests, updates the call
 * view and line states, and broadcasts notifications to the sessions whose subscriptions and line
 * rights match. Provider starts and stops fill in or mark down lines_ and broadcast provider-up or
 * provider-down. linesMutex_ guards lines_; sessionsMutex_ guards sessions_, accepting_ and
 * nextSession_. Stop closes the local socket first, then the providers, the clients, the network
 * and the writer, and releases the lock last.
 */
#include "host/service/telephony_service.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <utility>

#include "host/lib/event_decoder.h"
#include "host/lib/line_queries.h"
#include "host/lib/provider_list.h"
#include "host/service/authority.h"
#include "host/service/call_methods.h"
#include "host/service/config_methods.h"
#include "host/service/event_json.h"
#include "host/service/group_methods.h"
#include "host/service/json_forms.h"
#include "host/service/line_report.h"
#include "host/service/pbx_feature_methods.h"
#include "host/service/protocol_methods.h"
#include "host/service/provider_instance.h"
#include "linkdriver/config.h"
#include "linkdriver/monitor_layout.h"
#include "platform/process.h"
#include "platform/shared_memory.h"

namespace qrvn::service {
namespace {

constexpr uint32_t kSocketMode = 0660;  // the owner and the group; nobody else
constexpr uint32_t kLockMode = 0600;    // the owner alone

// "r/run/qrvn.sock" gives "r/run"; a path without a slash gives ".".
std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string Lower(std::string text) {
  // Goes through unsigned char so that bytes above 127 are not passed to tolower as negative
  // values; only single bytes are lowered.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string DefaultSocketPath() {
  return platform::RootFolder() + "/run/qrvn.sock";
}

TelephonyService::TelephonyService(ServiceOptions options,
                                   std::function<void(const std::string&)> log)
    : options_(std::move(options)), log_(std::move(log)) {
  // An empty socket path falls back to the default under the root folder. Every method is
  // registered here, before Start, so the dispatcher knows all of them before any client can
  // connect.
  if (options_.socketPath.empty()) options_.socketPath = DefaultSocketPath();
  AddMethods();
  AddCallControlMethods(*this);
  AddConfigMethods(*this);
  AddDevSpecificMethods(*this);
  AddGroupMethods(*this);
  AddProtocolMethods(*this);
}

TelephonyService::~TelephonyService() {
  // A provider's start holds the host: wait for it, however long, before anything goes.
  if (!Stop()) {
    supervisor_->Stop(platform::kInfinite);
    Stop();
  }
}

bool TelephonyService::Start(std::string* error) {
  // Undoes what can exist before the host and its threads are made: the writer, the lock and the
  // listener. Failures after that go through Stop instead.
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    writer_.Stop();
    lock_.reset();
    listener_.reset();
    return false;
  };
  std::string runError;
  const std::string runFolder = platform::RunFolder(&runError);
  if (runFolder.empty()) return fail(runError);
  const std::string lockPath = runFolder + "/qrvn.lock";
  // A failed open is reported as another running service, together with the process ID that
  // service wrote into the file, when it can be read.
  lock_ = platform::ExclusiveFile::Open(lockPath, platform::FileDisposition::OpenAlways, kLockMode);
  if (!lock_) {
    std::string owner;
    std::ifstream file(lockPath);
    std::getline(file, owner);
    return fail("another qrvn serve runs on " + platform::RootFolder() +
                (owner.empty() ? std::string() : " (process " + owner + ")") + "; its lock is " +
                lockPath);
  }
  const std::string pid = std::to_string(platform::CurrentProcessId()) + "\n";
  // Truncating first leaves the file holding exactly this process's ID line, whatever the last run
  // wrote.
  lock_->Truncate(0);
  lock_->WriteAt(0, pid.data(), pid.size());

  // Call and connection IDs go on from the last run's, whatever happened to it.
  std::string idError;
  ids_ = IdSource::Open(runFolder + "/qrvn.ids", &idError);
  if (!ids_) return fail(idError);

  // The socket's folder must exist before Listen can create the socket in it.
  if (!platform::CreateFolders(Folder(options_.socketPath))) {
    return fail("cannot create " + Folder(options_.socketPath));
  }
  std::string listenError;
  // A socket left by a service that crashed is replaced; a live one is refused.
  listener_ = platform::LocalListener::Listen(options_.socketPath, &listenError, kSocketMode);
  if (!listener_) return fail(listenError);
  // The writer runs before AcceptLoop can hand it to a session.
  if (std::string writerError; !writer_.Start(&writerError)) return fail(writerError);

  std::vector<host::ProviderEntry> entries;
  if (host::ReadProviderList(entries) != platform::RegResult::Ok) {
    return fail("cannot read the provider list: " + platform::RegistryLastError());
  }
  // An empty provider list is not a failure: clients can still connect and manage providers.
  if (entries.empty()) Log("no providers installed (qrvn provider add FILE); serving anyway");

  // The events of one PBX report (a new call, its state, its information) go to each client in
  // one write: on a quiet machine the writer would otherwise wake for each of them, and a
  // write to each of 100 clients per event is most of the service's work under traffic.
  host_ = std::make_unique<host::TelephonyHost>(
      [this](const host::HostEvent& event) { OnHostEvent(event); }, [this] { SendHeld(); });
  // The call view and the supervisor are built on *host_ (and *ids_), so they come after both.
  calls_ = std::make_unique<CallView>(*host_, *ids_);
  supervisor_ = std::make_unique<ProviderSupervisor>(
      *host_, [this](const host::ProviderStatus& status) { OnProviderStarted(status); },
      [this](const ProviderSupervisor::Change& change) { OnProviderChange(change); });
  {
    std::lock_guard guard(sessionsMutex_);
    // Set before the accept thread starts, so AcceptLoop does not return at its first check.
    accepting_ = true;
  }
  if (!acceptThread_.Start([this] { AcceptLoop(); }) || !supervisor_->Start(entries)) {
    // running_ is set before Stop, or Stop would return at once and leave whichever of the accept
    // thread and the supervisor did start.
    running_ = true;
    Stop();
    if (error) *error = "no thread can be had";
    return false;
  }
  running_ = true;
  Log("listening on " + options_.socketPath);
  // A network failure stops the whole service, local socket included, even though that socket is
  // already listening.
  if (std::string networkError; !StartNetwork(&networkError)) {
    Stop();
    if (error) *error = networkError;
    return false;
  }
  return true;
}

bool TelephonyService::StartNetwork(std::string* error) {
  // No listen addresses means no network side, which is not an error.
  if (options_.network.listen.empty()) return true;
  if (options_.authority == nullptr) {
    if (error) {
      *error =
          "cannot listen on the network: network clients must log in, and this service "
          "has no users to check them against";
    }
    return false;
  }
  NetworkHooks hooks;
  // Network clients share the local counter, so session numbers stay unique across both transports
  // as keys of sessions_.
  hooks.nextNumber = [this] {
    std::lock_guard guard(sessionsMutex_);
    return nextSession_++;
  };
  hooks.attach = [this](const std::shared_ptr<ClientState>& client) {
    std::lock_guard guard(sessionsMutex_);
    // Once Stop has cleared accepting_, no network client joins sessions_.
    if (!accepting_) return false;
    sessions_[client->Number()] = client;
    client->CountOverflowsIn(&metrics_.OverflowNotices());
    metrics_.ClientConnected(true);
    return true;
  };
  hooks.detach = [this](ClientState& client) {
    // Undoes what attach and the requests did: the client's waiting provider requests, its count
    // and its sessions_ entry, as the local leave handler in AcceptLoop does.
    pending_.DropPeer(&client);
    metrics_.ClientLeft(true);
    std::lock_guard guard(sessionsMutex_);
    sessions_.erase(client.Number());
  };
  hooks.handle = [this](std::string_view message, const std::shared_ptr<RpcPeer>& peer) {
    return dispatcher_.Handle(message, peer);
  };
  hooks.health = [this](std::string& json) { return Health(json); };
  hooks.metrics = [this] { return MetricsText(); };
  hooks.log = [this](const std::string& text) { Log(text); };
  network_ =
      std::make_unique<NetworkListener>(options_.network, *options_.authority, std::move(hooks));
  if (!network_->Start(error)) {
    network_.reset();
    return false;
  }
  return true;
}

bool TelephonyService::Health(std::string& json) const {
  const Json providers = ProviderStates();
  json = providers.dump();
  // Healthy when at least one provider is up; with no providers at all the answer is false. json
  // holds the provider states either way.
  return std::any_of(providers.begin(), providers.end(),
                     [](const Json& p) { return p.value("state", "") == "up"; });
}

std::string TelephonyService::MetricsText() {
  namespace monitor = linkdriver::monitor;
  ServiceMetrics::Snapshot snapshot;
  // The link driver's monitor area, when a driver of this root created it: read as
  // qrvn-monitor reads it, entries of processes that have ended showing nothing.
  std::unique_ptr<platform::SharedArea> area = platform::SharedArea::Open(
      monitor::AreaNameOf(platform::RootFolder()), monitor::kAreaSize, false, true);
  monitor::AreaView view;
  if (area) view = monitor::ReadArea(area->Data());
  // The frame counters beside it count on whoever held the port: they are shown whatever
  // became of the process that wrote them.
  std::unique_ptr<platform::SharedArea> frames =
      platform::SharedArea::Open(monitor::FrameCountersNameOf(platform::RootFolder()),
                                 monitor::kFrameCountersSize, false, true);
  // Owner 0 counts as live; any other owner must be a process that still exists. If the counters'
  // owner has exited, pool and queue are left out.
  auto live = [](uint32_t owner) { return owner == 0 || platform::ProcessExists(owner); };
  if (area && live(view.countersOwner)) {
    snapshot.monitorArea = true;
    snapshot.poolBlocks = view.allocCount;
    snapshot.eventQueue = view.queCount;
  }
  for (const Json& provider : ProviderStates()) {
    ServiceMetrics::Snapshot::Provider item;
    item.id = provider.value("id", 0u);
    item.up = provider.value("state", "") == "up";
    // The COM port is looked up only when one of the two areas exists, since only they use it.
    if (area || frames) item.comPort = linkdriver::ReadLinkConfig(item.id).comPort;
    if (area) {
      const monitor::PortView& port = view.ports[item.comPort];
      // A port counts as open only while its owner runs, and DTR and DSR are reported only on an
      // open port.
      item.portOpen = port.open && live(port.owner);
      item.dtr = item.portOpen && port.modemLines;
      item.dsr = item.portOpen && port.dsr;
    }
    if (frames) {
      const monitor::FrameCounts counts = monitor::ReadFrameCounts(frames->Data(), item.comPort);
      item.frameCounts = true;
      item.framesSent = counts.sent;
      item.framesResent = counts.resent;
      item.framesRefused = counts.refused;
      item.framesTimedOut = counts.timedOut;
    }
    snapshot.providers.push_back(item);
  }
  // calls_ is null until Start has made it, so a scrape before then reports 0 calls.
  snapshot.callsActive = calls_ ? calls_->Size() : 0;
  // Without an authority nobody logs in over the network, so both login counts stay 0.
  if (options_.authority != nullptr) {
    const FailedLogins failed = options_.authority->FailedLoginCounts();
    snapshot.loginsRefused = failed.refused;
    snapshot.loginsLimited = failed.limited;
  }
  return RenderMetrics(metrics_.Collect(snapshot));
}

std::vector<uint16_t> TelephonyService::NetworkPorts() const {
  return network_ ? network_->Ports() : std::vector<uint16_t>{};
}

bool TelephonyService::ReloadCertificate(std::string* error) {
  if (!network_) {
    if (error) *error = "the service does not listen on the network";
    return false;
  }
  return network_->ReloadCertificate(error);
}

bool TelephonyService::Stop() {
  // Before Start, or after a Stop that finished, there is nothing to undo; the destructor relies
  // on this.
  if (!running_) return true;
  if (listener_) {
    {
      std::lock_guard guard(sessionsMutex_);
      accepting_ = false;
    }
    // WakeUp makes the blocked Accept return, so the loop sees accepting_ false and ends before
    // the join.
    listener_->WakeUp();
    acceptThread_.Join();
    listener_.reset();  // removes the socket file
  }

  std::vector<std::shared_ptr<ClientState>> sessions;
  // The sessions are copied under the lock and closed outside it; the leave handlers given in
  // AcceptLoop and StartNetwork take the same lock.
  auto closeClients = [&] {
    {
      std::lock_guard guard(sessionsMutex_);
      for (auto& [number, session] : sessions_) sessions.push_back(session);
    }
    for (auto& session : sessions) session->Close();
    sessions.clear();
  };
  // Past the grace period the clients are closed anyway, and running_ stays true so a later Stop
  // (the destructor's) finishes the rest.
  if (!supervisor_->Stop(options_.stopGraceMs)) {
    closeClients();
    return false;
  }
  host_->Shutdown();  // lines closed, providers shut down; their last events still go out
  // Clients are closed only after the host shut down, so they still receive the providers' last
  // events.
  closeClients();
  // Every session thread has ended before the network and the writer they use go away.
  sessionThreads_.WaitForNone();
  if (network_) {
    // Its clients were closed above; what is left of them is cut, then let go of here, while
    // the network's io_context still exists.
    network_->Stop();
    {
      std::lock_guard guard(sessionsMutex_);
      sessions_.clear();
    }
    network_.reset();
  }
  // The writer stops only after every session is gone, since sessions send through it.
  writer_.Stop();
  running_ = false;
  // The lock goes last, so another serve cannot start while this one still holds the socket or
  // providers.
  lock_.reset();
  return true;
}

void TelephonyService::AcceptLoop() {
  bool failing = false;  // said once until a connection is taken again
  for (;;) {
    std::string why;
    // A null stream with an empty why is a wake-up (as from Stop); a non-empty why is a failure to
    // accept.
    std::unique_ptr<platform::LocalStream> stream = listener_->Accept(platform::kInfinite, &why);
    // A failure is logged only once per run of failures; the recovery is logged by the next line.
    if (!stream && !why.empty() && !std::exchange(failing, true)) {
      Log("local socket: " + why + "; trying again until it can take connections");
    }
    if (stream && std::exchange(failing, false)) Log("local socket: taking connections again");
    std::shared_ptr<ClientSession> session;
    {
      std::lock_guard guard(sessionsMutex_);
      // Checked under the lock before a session is made, so after Stop clears accepting_ a stream
      // taken just now is dropped instead.
      if (!accepting_) return;
      if (!stream) continue;
      session = std::make_shared<ClientSession>(std::move(stream), nextSession_++, options_.limits,
                                                writer_, options_.localClients);
      sessions_[session->Number()] = session;
    }
    session->CountOverflowsIn(&metrics_.OverflowNotices());
    metrics_.ClientConnected(false);
    // Each request line goes to the shared dispatcher, and an empty answer is not sent.
    const bool started = session->Start(
        [this](ClientSession& s, std::string_view line) {
          std::string answer = dispatcher_.Handle(line, s.shared_from_this());
          if (!answer.empty()) s.SendAnswer(std::move(answer));
        },
        [this](ClientSession& s) {
          pending_.DropPeer(&s);
          metrics_.ClientLeft(false);
          std::lock_guard guard(sessionsMutex_);
          sessions_.erase(s.Number());
        },
        sessionThreads_);
    // Without a thread the leave handler never runs, so its count and sessions_ entry are undone
    // here.
    if (!started) {
      Log("no thread for client " + std::to_string(session->Number()) + ": closed");
      metrics_.ClientLeft(false);
      std::lock_guard guard(sessionsMutex_);
      sessions_.erase(session->Number());
    }
  }
}

size_t TelephonyService::ClientCount() const {
  std::lock_guard guard(sessionsMutex_);
  return sessions_.size();
}

void TelephonyService::AddMethod(std::string name, RpcDispatcher::Method method) {
  dispatcher_.Add(std::move(name), std::move(method));
}

// Registers a new request ID with pending_ and runs the request. On an error no completion will
// come, so the request is abandoned with the host, and the provider's stated failure, if any, is
// attached to the error.
RpcOutcome TelephonyService::CallProvider(RpcCall& call,
                                          const std::function<LONG(DRV_REQUESTID)>& request,
                                          PendingReplies::OnReply onReply) {
  const DRV_REQUESTID id = host_->NewEventRequest();
  RpcOutcome outcome = pending_.Run(call, id, request, std::move(onReply));
  if (!outcome.IsError()) return outcome;
  // No completion will come; the provider may have said why it refused.
  std::optional<host::RequestFailure> failure = host_->AbandonRequest(id);
  if (!failure) return outcome;
  RpcError error = outcome.ErrorValue();
  error.failure = std::move(failure);
  return RpcOutcome::Error(std::move(error));
}

uint32_t TelephonyService::ProviderOfLine(uint32_t deviceId) const {
  std::lock_guard guard(linesMutex_);
  // A device ID beyond lines_ gives 0, meaning no provider.
  return deviceId < lines_.size() ? lines_[deviceId].providerId : 0;
}

std::string TelephonyService::LineNameOf(uint32_t deviceId) const {
  std::lock_guard guard(linesMutex_);
  return deviceId < lines_.size() ? lines_[deviceId].name : std::string();
}

void TelephonyService::Broadcast(const std::string& method, const Json& params,
                                 const EventRoute& route, uint32_t providerId,
                                 const host::HostEvent* raw, bool sendNow) {
  // The plain text is built once and shared by every session that receives it.
  const auto plain = std::make_shared<const std::string>(NotificationLine(method, params));
  std::shared_ptr<const std::string> withRaw;  // made for the first client that wants it
  // Looked up before the sessions' lock: the lines' lock is never taken inside it.
  const std::string lineName =
      route.deviceId == host::HostEvent::kNoDevice ? std::string() : LineNameOf(route.deviceId);
  // Counts the sessions the notification went to, for the provider's notifications metric.
  uint64_t sent = 0;
  std::lock_guard guard(sessionsMutex_);
  for (auto& [number, session] : sessions_) {
    // A user kept to some lines hears nothing of the others, whatever it subscribed to.
    if (route.deviceId != host::HostEvent::kNoDevice && !MayUseLine(session->Who(), lineName)) {
      continue;
    }
    bool wantsRaw = false;
    // Wants also reports whether this session asked for raw events.
    if (!session->Wants(route, &wantsRaw)) continue;
    ++sent;
    if (raw == nullptr || !wantsRaw) {
      session->SendEvent(plain, sendNow);
      continue;
    }
    // The version with the raw event is built at most once per broadcast, and only when some
    // receiver wants it.
    if (!withRaw) {
      Json full = params;
      full["raw"] = RawEventJson(*raw);
      withRaw = std::make_shared<const std::string>(NotificationLine(method, full));
    }
    session->SendEvent(withRaw, sendNow);
  }
  // providerId 0 (no line known) is not counted.
  metrics_.NotificationsPosted(providerId, sent);
}

void TelephonyService::SendHeld() {
  std::lock_guard guard(sessionsMutex_);
  // Sends what each session holds from events broadcast with sendNow false, as OnHostEvent's are.
  for (auto& [number, session] : sessions_) session->SendHeld();
}

void TelephonyService::OnHostEvent(const host::HostEvent& event) {
  // The answer of a provider request goes to the client that made it.
  if (event.message == LINE_REPLY &&
      pending_.Complete(static_cast<DRV_REQUESTID>(event.param1),
                        static_cast<LONG>(static_cast<DWORD>(event.param2)), event.failure)) {
    return;
  }
  std::string name;
  std::string number;
  uint32_t lineProvider = 0;  // for the metrics
  {
    // Copied under the lock; an unknown device leaves name and number empty and the provider 0, so
    // no event is counted.
    std::lock_guard guard(linesMutex_);
    if (event.deviceId < lines_.size()) {
      name = lines_[event.deviceId].name;
      number = lines_[event.deviceId].number;
      lineProvider = lines_[event.deviceId].providerId;
    }
  }
  metrics_.EventReceived(lineProvider);
  // The call as it stands at this event: a client needs no second request for it.
  const Json call = calls_->Apply(event, name);
  // Only a REINIT for a device whose provider runs leads to a restart request.
  if (event.message == LINE_LINEDEVSTATE && (event.param1 & LINEDEVSTATE_REINIT) != 0) {
    if (const uint32_t providerId = host_->ProviderIdOf(event.deviceId); providerId != 0) {
      supervisor_->RequestRestart(providerId, "LINEDEVSTATE_REINIT on line " +
                                                  std::to_string(event.deviceId) + " " + name +
                                                  ": the provider asks to be started again");
    }
  }
  // Forwarding, do-not-disturb, message waiting, name and class of service shown by `lines`.
  if (event.deviceId != host::HostEvent::kNoDevice &&
      ChangesLineState(event.message, event.param1)) {
    lineStates_.Refresh(*host_, event.deviceId, host::LineKindFromName(name));
  }
  const host::DecodedEvent decoded =
      host::DecodeEvent(event, name, [this](uint32_t id) { return LineNameOf(id); });
  Json params = EventNotificationJson(event, decoded, call);
  // Watchers see each event and its notification before any client is sent it.
  for (const EventWatcher& watcher : watchers_) {
    if (watcher.onEvent) watcher.onEvent(event, params);
  }
  // Sent when the host has no further event waiting (SendHeld).
  Broadcast("event", params, {event.deviceId, EventTypeOf(event), number}, lineProvider, &event,
            false);
}

void TelephonyService::OnProviderStarted(const host::ProviderStatus& status) {
  std::vector<std::string> names;
  std::vector<std::string> numbers;
  for (uint32_t i = 0; i < status.numLines; ++i) {
    const uint32_t id = status.lineBase + i;
    names.push_back(host::LineName(*host_, id));
    numbers.push_back(host::LineAddress(*host_, id).value_or(""));
  }
  {
    std::lock_guard guard(linesMutex_);
    if (lines_.size() < status.lineBase + status.numLines) {
      lines_.resize(status.lineBase + status.numLines);
    }
    // A provider that came back with another line count has new device IDs: the old ones
    // name no line any more.
    for (LineInfo& line : lines_) {
      if (line.providerId == status.entry.permanentId) line = LineInfo{};
    }
    for (uint32_t i = 0; i < status.numLines; ++i) {
      lines_[status.lineBase + i] = {status.entry.permanentId, names[i], numbers[i], true};
    }
  }
  for (uint32_t i = 0; i < status.numLines; ++i) {
    const uint32_t id = status.lineBase + i;
    // A line that cannot be opened is logged but stays listed as up.
    if (LONG r = host_->OpenLine(id); r != 0) {
      Log("line " + std::to_string(id) + " " + names[i] + " cannot be opened: " + LineErrorName(r));
    }
  }
}

void TelephonyService::OnProviderChange(const ProviderSupervisor::Change& change) {
  const host::ProviderEntry& entry = change.status.entry;
  const std::string who =
      "provider " + std::to_string(entry.permanentId) + " (" + entry.fileName + ")";
  Json params = {{"provider", entry.permanentId}, {"file", entry.fileName}};
  if (change.up) {
    Log(who + " up: lines " + std::to_string(change.status.lineBase) + " to " +
        std::to_string(change.status.lineBase + change.status.numLines) + " (exclusive)");
    params["lineBase"] = change.status.lineBase;
    params["lines"] = change.status.numLines;
    Broadcast("provider-up", params, {host::HostEvent::kNoDevice, "provider", ""},
              entry.permanentId);
    return;
  }
  // A provider going down drops its calls, watcher state and line states for the old range. Its
  // lines_ entries stay but are marked down, so `lines` lists them as not running.
  calls_->ForgetLines(change.lineBase, change.numLines);
  for (const EventWatcher& watcher : watchers_) {
    if (watcher.onLinesGone) watcher.onLinesGone(change.lineBase, change.numLines);
  }
  lineStates_.Forget(change.lineBase, change.numLines);
  {
    std::lock_guard guard(linesMutex_);
    // Stops at the end of lines_ in case the range reaches past it.
    for (uint32_t i = 0; i < change.numLines && change.lineBase + i < lines_.size(); ++i) {
      lines_[change.lineBase + i].up = false;
    }
  }
  const std::string logHint = ProviderLogHint(entry.permanentId);
  Log(who + " down: " + change.reason + "; next start in " + std::to_string(change.retryInMs) +
      " ms; " + logHint);
  params["reason"] = change.reason;
  params["log"] = logHint;
  Json reasons = Json::array();
  for (const std::string& r : change.status.reasons) reasons.push_back(r);
  params["reasons"] = reasons;
  // result is given only when the provider's start returned a TAPI error.
  if (change.status.result != 0) params["result"] = LineErrorName(change.status.result);
  params["retryInMs"] = change.retryInMs;
  Broadcast("provider-down", params, {host::HostEvent::kNoDevice, "provider", ""},
            entry.permanentId);
}

// A number must name a line that still has a provider and that the user may use. A string matches
// a line name without regard to case, and the first match decides: a line the user may not use
// gives the same error as an unknown name.
std::optional<uint32_t> TelephonyService::ResolveLine(const Json& value, const Principal& who,
                                                      RpcError& error) const {
  std::lock_guard guard(linesMutex_);
  // Negative or fractional numbers are not unsigned, so they fall to the string check below and
  // get InvalidParams.
  if (value.is_number_unsigned()) {
    const auto id = value.get<uint64_t>();
    if (id < lines_.size() && lines_[id].providerId != 0 && MayUseLine(who, lines_[id].name)) {
      return static_cast<uint32_t>(id);
    }
    error = TapiError(LINEERR_BADDEVICEID, "no line " + value.dump());
    return std::nullopt;
  }
  if (!value.is_string()) {
    error = InvalidParams("a line is a device ID or a line name");
    return std::nullopt;
  }
  const std::string wanted = Lower(value.get<std::string>());
  for (uint32_t id = 0; id < lines_.size(); ++id) {
    if (!lines_[id].name.empty() && Lower(lines_[id].name) == wanted) {
      if (!MayUseLine(who, lines_[id].name)) break;
      return id;
    }
  }
  error = TapiError(LINEERR_BADDEVICEID, "no line \"" + value.get<std::string>() + "\"");
  return std::nullopt;
}

std::optional<CallView::Target> TelephonyService::FindCall(uint64_t id,
                                                           const Principal& who) const {
  std::optional<CallView::Target> call = calls_->TargetOf(id);
  // A call on a line the user may not see is answered as if it did not exist.
  if (!call || !Sees(who, call->deviceId)) return std::nullopt;
  return call;
}

bool TelephonyService::Sees(const Principal& who, uint32_t deviceId) const {
  // A user without a line list sees every line, and events that belong to no device are seen by
  // all.
  return !who.lines || deviceId == host::HostEvent::kNoDevice ||
         MayUseLine(who, LineNameOf(deviceId));
}

std::optional<std::set<uint32_t>> TelephonyService::ResolveLines(const Json& params,
                                                                 const Principal& who,
                                                                 RpcError& error) const {
  std::set<uint32_t> ids;
  const auto lines = params.find("lines");
  // An empty array also gives an empty set, so callers check params themselves, as FilterOf and
  // unsubscribe do, to tell it from "every line".
  if (lines == params.end() || lines->is_null()) return ids;  // every line: told apart below
  if (!lines->is_array()) {
    error = InvalidParams("lines is a list of device IDs or line names");
    return std::nullopt;
  }
  for (const Json& line : *lines) {
    std::optional<uint32_t> id = ResolveLine(line, who, error);
    if (!id) return std::nullopt;
    ids.insert(*id);
  }
  return ids;
}

std::optional<EventFilter> TelephonyService::FilterOf(const Json& params, const Principal& who,
                                                      RpcError& error) const {
  EventFilter filter;
  std::optional<std::set<uint32_t>> lines = ResolveLines(params, who, error);
  if (!lines) return std::nullopt;
  if (params.contains("lines") && !params["lines"].is_null()) filter.lines = std::move(*lines);
  // A list of texts (numbers are taken as their digits), or absent or null for no filter.
  auto texts = [&](const char* key, std::optional<std::set<std::string>>& out) {
    const auto list = params.find(key);
    if (list == params.end() || list->is_null()) return true;
    if (!list->is_array()) return false;
    out.emplace();
    for (const Json& item : *list) {
      if (item.is_string()) {
        out->insert(item.get<std::string>());
      } else if (item.is_number_unsigned()) {
        out->insert(std::to_string(item.get<uint64_t>()));
      } else {
        return false;
      }
    }
    return true;
  };
  if (!texts("types", filter.types)) {
    error = InvalidParams("types is a list of event types");
    return std::nullopt;
  }
  for (const std::string& type : filter.types.value_or(std::set<std::string>{})) {
    if (!IsEventType(type)) {
      error = InvalidParams("no event type \"" + type +
                            "\" (call, line, feature, accounting, provider)");
      return std::nullopt;
    }
  }
  if (!texts("extensions", filter.extensions)) {
    error = InvalidParams("extensions is a list of extension numbers");
    return std::nullopt;
  }
  return filter;
}

Json TelephonyService::SubscriptionJson(const ClientState& client) const {
  bool raw = false;
  const std::vector<EventFilter> filters = client.Subscriptions(&raw);
  // An unset filter part shows as "all", and a set as a list, with lines shown by name.
  auto all = [](const auto& set, auto item) {
    if (!set) return Json("all");
    Json list = Json::array();
    for (const auto& value : *set) list.push_back(item(value));
    return list;
  };
  auto same = [](const std::string& text) { return text; };
  Json list = Json::array();
  for (const EventFilter& f : filters) {
    list.push_back({{"lines", all(f.lines, [this](uint32_t id) { return LineNameOf(id); })},
                    {"types", all(f.types, same)},
                    {"extensions", all(f.extensions, same)}});
  }
  return Json{{"subscriptions", list}, {"raw", raw}};
}

void TelephonyService::AddMethods() {
  AddMethod("providers", [this](RpcCall&) { return RpcOutcome::Result(supervisor_->Describe()); });

  AddMethod("lines", [this](RpcCall& call) {
    std::vector<LineInfo> lines;
    {
      std::lock_guard guard(linesMutex_);
      // Copied under the lock and worked on outside it, since summarizing a line queries the host.
      lines = lines_;
    }
    Json list = Json::array();
    for (uint32_t id = 0; id < lines.size(); ++id) {
      if (lines[id].providerId == 0) continue;  // no line any more
      if (!MayUseLine(call.Who(), lines[id].name)) continue;
      if (lines[id].up) {
        const host::LineSummary summary = host::SummarizeLine(*host_, id);
        Json row = LineSummaryJson(summary);
        AddLineStateJson(lineStates_.Get(*host_, id, summary.kind), row);
        list.push_back(std::move(row));
      } else {
        host::LineSummary down;
        down.deviceId = id;
        down.name = lines[id].name;
        down.kind = host::LineKindFromName(down.name);
        down.inService = false;
        down.error = "its provider is not running";
        Json row = LineSummaryJson(down);
        AddLineStateJson(LineState{}, row);
        list.push_back(std::move(row));
      }
    }
    return RpcOutcome::Result(list);
  });

  AddMethod("line", [this](RpcCall& call) {
    RpcError error;
    if (!call.params.contains("line")) return RpcOutcome::Error(InvalidParams("give a line"));
    const bool withText = call.params.value("text", Json(false)) == Json(true);
    // A "text" that is present must be a boolean; absent means false.
    if (call.params.contains("text") && !call.params["text"].is_boolean()) {
      return RpcOutcome::Error(InvalidParams("text is true or false"));
    }
    std::optional<uint32_t> id = ResolveLine(call.params["line"], call.Who(), error);
    if (!id) return RpcOutcome::Error(error);
    // A line can still be in lines_ while its provider is not running, so this is checked apart
    // from ResolveLine.
    if (host_->ProviderIdOf(*id) == 0) {
      return RpcOutcome::Error(
          ProviderNotRunning(*this, *id, "the line's provider is not running"));
    }
    const LineReport report = BuildLineReport(*host_, *id, LineNameOf(*id));
    Json result = LineReportJson(report);
    if (withText) {
      // The report for people as `qrvn show` prints it, so that no client renders it again.
      std::ostringstream text;
      PrintLineReport(report, text);
      result["text"] = text.str();
    }
    return RpcOutcome::Result(std::move(result));
  });

  AddMethod("calls", [this](RpcCall& call) {
    RpcError error;
    std::optional<uint32_t> line;
    if (call.params.contains("line") && !call.params["line"].is_null()) {
      line = ResolveLine(call.params["line"], call.Who(), error);
      if (!line) return RpcOutcome::Error(error);
    }
    Json calls = calls_->Calls(line);
    // For a user kept to some lines, calls on the others are dropped by their line name.
    if (call.Who().lines) {
      Json seen = Json::array();
      for (Json& entry : calls) {
        if (MayUseLine(call.Who(), entry.value("line", std::string()))) {
          seen.push_back(std::move(entry));
        }
      }
      calls = std::move(seen);
    }
    return RpcOutcome::Result(std::move(calls));
  });

  AddMethod("call", [this](RpcCall& call) {
    RpcError error;
    const auto id = call.params.find("call");
    if (id == call.params.end() || !id->is_number_unsigned()) {
      return RpcOutcome::Error(InvalidParams("call is a call ID (a number from calls)"));
    }
    std::optional<Json> found = FindCall(id->get<uint64_t>(), call.Who())
                                    ? calls_->Call(id->get<uint64_t>())
                                    : std::nullopt;
    if (!found) {
      return RpcOutcome::Error(TapiError(LINEERR_INVALCALLHANDLE, "no call " + id->dump()));
    }
    return RpcOutcome::Result(*found);
  });

  auto subscription = [this](RpcCall& call, bool subscribe) {
    RpcError error;
    // Subscriptions exist only for client sessions, local or network.
    auto session = std::dynamic_pointer_cast<ClientState>(call.peer);
    if (!session) return RpcOutcome::Error({kInternalError, "not a client session", 0});
    if (subscribe) {
      std::optional<EventFilter> filter = FilterOf(call.params, call.Who(), error);
      if (!filter) return RpcOutcome::Error(error);
      const auto raw = call.params.find("raw");
      if (raw != call.params.end() && !raw->is_boolean()) {
        return RpcOutcome::Error(InvalidParams("raw is true or false"));
      }
      session->Subscribe(
          *filter, raw != call.params.end() ? std::optional<bool>(raw->get<bool>()) : std::nullopt);
      return RpcOutcome::Result(SubscriptionJson(*session));
    }
    std::optional<std::set<uint32_t>> ids = ResolveLines(call.params, call.Who(), error);
    if (!ids) return RpcOutcome::Error(error);
    // An absent or null lines means unsubscribing from everything; every is the set of lines that
    // currently have a provider.
    const bool all = !call.params.contains("lines") || call.params["lines"].is_null();
    std::set<uint32_t> every;
    {
      std::lock_guard guard(linesMutex_);
      for (uint32_t id = 0; id < lines_.size(); ++id) {
        if (lines_[id].providerId != 0) every.insert(id);
      }
    }
    session->Unsubscribe(all ? std::nullopt : ids, every);
    return RpcOutcome::Result(SubscriptionJson(*session));
  };
  AddMethod("subscribe", [subscription](RpcCall& call) { return subscription(call, true); });
  AddMethod("unsubscribe", [subscription](RpcCall& call) { return subscription(call, false); });
}

}  // namespace qrvn::service

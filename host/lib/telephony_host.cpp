/*
 * Runs telephony service provider modules in-process and acts as the only application of their
 * lines. It loads each installed provider, negotiates versions, numbers all lines in one table of
 * device IDs, opens and closes lines, and keeps the host's call handles. Provider callbacks arrive
 * through static thunks, which find the host through runningHost and turn each message into a
 * HostEvent queued under mutex_. One dispatcher thread delivers these events to onEvent_ with the
 * lock released. An asynchronous request is registered by NewRequest before the provider sees it,
 * and is resolved by OnCompletion, which wakes WaitForReply and queues a LINE_REPLY.
 */
#include "host/lib/telephony_host.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <utility>

#include "host/lib/event_decoder.h"
#include "host/lib/line_queries.h"
#include "platform/clock.h"
#include "tapi/qrvn_device_requests.h"

namespace qrvn::host {
namespace {

// The running host: provider callbacks carry no context of their own.
std::atomic<TelephonyHost*> runningHost{nullptr};

// The host knows the TAPI 2.0/2.1 structure layouts, so it offers versions up to 2.1.
constexpr DWORD kLowVersion = TAPI_VERSION1_4;
constexpr DWORD kHighVersion = TAPI_VERSION2_1;

// Passed to TSPI_providerEnumDevices as the phone callback; phone messages are dropped.
void IgnorePhoneEvent(HTAPIPHONE, DWORD, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

// Example: Hex(-1) gives "0xFFFFFFFF"; 16 bytes hold the 10 characters and the terminator.
std::string Hex(LONG value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

}  // namespace

// One record per provider started, kept after it stops so a restart reuses its module and
// numbering; its lines are lines_[lineBase, lineBase + numLines).
struct TelephonyHost::Provider {
  ProviderEntry entry;
  std::unique_ptr<platform::Module> module;
  TspiTable tspi;
  DWORD version = 0;
  uint32_t lineBase = 0;
  uint32_t numLines = 0;
  bool running = false;  // between a successful TSPI_providerInit and its shutdown
};

// Its address is handed to the provider as the HTAPILINE, and its index in lines_ equals deviceId.
struct TelephonyHost::Line {
  uint32_t deviceId = 0;
  Provider* provider = nullptr;
  DWORD version = 0;
  HDRVLINE hdLine = nullptr;
  bool open = false;
  bool retired = false;  // its provider came back with another line count: no line any more
};

// hdCall stays null until the provider writes it through the pointer that RequestCalls hands out,
// or arrives with LINE_NEWCALL.
struct TelephonyHost::Call {
  Line* line = nullptr;
  HDRVCALL hdCall = nullptr;
};

TelephonyHost::TelephonyHost(EventHandler onEvent, DrainedHandler onDrained)
    : onEvent_(std::move(onEvent)), onDrained_(std::move(onDrained)) {
  TelephonyHost* expected = nullptr;
  // A second host in one process would receive the first one's callbacks: refuse to run it.
  if (runningHost.compare_exchange_strong(expected, this)) {
    // Only the host that claimed runningHost starts the thread that delivers its events.
    dispatcher_.Start([this] { DispatchLoop(); });
  } else {
    // A refused host never starts its dispatcher, and StartProviderModule refuses it too because
    // runningHost is not this host.
    stopping_ = true;
  }
}

// Shutdown runs before the slot is released, so callbacks made during it still reach this host.
TelephonyHost::~TelephonyHost() {
  Shutdown();
  TelephonyHost* self = this;
  // Clears the slot only when this host holds it, so destroying a refused host leaves the running
  // one in place.
  runningHost.compare_exchange_strong(self, nullptr);
}

std::vector<ProviderStatus> TelephonyHost::Start() {
  std::vector<ProviderStatus> statuses;
  std::vector<ProviderEntry> entries;
  // A list that cannot be read gives a single status with only result and error set; otherwise
  // there is one status per entry, in list order.
  if (ReadProviderList(entries) != platform::RegResult::Ok) {
    ProviderStatus status;
    status.result = LINEERR_OPERATIONFAILED;
    status.error = "cannot read the provider list: " + platform::RegistryLastError();
    statuses.push_back(status);
    return statuses;
  }
  for (const ProviderEntry& entry : entries) statuses.push_back(StartProvider(entry));
  return statuses;
}

ProviderStatus TelephonyHost::StartProvider(const ProviderEntry& entry) {
  {
    std::lock_guard guard(reasonsMutex_);
    // collecting_ is on only around StartProviderModule, so reasons sent through
    // QrvnFailureReasonSink during that time land in this provider's status.
    reasons_.clear();
    collecting_ = true;
  }
  ProviderStatus status = StartProviderModule(entry);
  std::lock_guard guard(reasonsMutex_);
  collecting_ = false;
  status.reasons = std::exchange(reasons_, {});
  return status;
}

// Returns true when a start is collecting, so QrvnFailureReasonSink does not also print the text.
bool TelephonyHost::CollectReason(const char* text) {
  std::lock_guard guard(reasonsMutex_);
  if (collecting_) {
    reasons_.emplace_back(text);
    return true;
  }
  // Kept as well for TakeLooseReasons, the newest few only.
  if (loose_.size() == kMaxLooseReasons) loose_.erase(loose_.begin());
  loose_.emplace_back(text);
  return false;
}

std::vector<std::string> TelephonyHost::TakeLooseReasons() {
  std::lock_guard guard(reasonsMutex_);
  return std::exchange(loose_, {});
}

ProviderStatus TelephonyHost::StartProviderModule(const ProviderEntry& entry) {
  ProviderStatus status;
  status.entry = entry;
  auto fail = [&](LONG result, std::string error) {
    status.result = result;
    status.error = std::move(error);
    return status;
  };
  if (runningHost.load() != this) {
    return fail(LINEERR_OPERATIONFAILED, "another telephony host runs in this process");
  }

  // A provider that was stopped starts again in the module it has.
  Provider* stopped = nullptr;
  {
    std::lock_guard guard(mutex_);
    for (auto& p : providers_) {
      // A running record with the same ID ends the start; a stopped one is reused with its module
      // and its TSPI table.
      if (p->entry.permanentId != entry.permanentId) continue;
      if (p->running) return fail(LINEERR_OPERATIONFAILED, "the provider runs already");
      stopped = p.get();
    }
  }
  // fresh owns a new record until the end; any failure return destroys it, which also drops the
  // module loaded into it.
  auto fresh = std::make_unique<Provider>();
  Provider* provider = stopped != nullptr ? stopped : fresh.get();
  if (stopped == nullptr) {
    provider->entry = entry;
    std::string loadError;
    provider->module = platform::Module::Load(entry.fileName, &loadError);
    if (!provider->module) return fail(LINEERR_OPERATIONFAILED, "cannot load: " + loadError);
// Binds each function listed in QRVN_TSPI_FUNCTIONS by name; a function the module lacks stays
// null.
#define QRVN_HOST_BIND(name) provider->tspi.name = provider->module->Function<PFN_##name>(#name);
    QRVN_TSPI_FUNCTIONS(QRVN_HOST_BIND)
#undef QRVN_HOST_BIND
  }
  const TspiTable& tspi = provider->tspi;
  // Only these four are required; the other entries stay optional and are checked where they are
  // called.
  if (!tspi.TSPI_lineNegotiateTSPIVersion || !tspi.TSPI_providerEnumDevices ||
      !tspi.TSPI_providerInit || !tspi.TSPI_providerShutdown) {
    return fail(LINEERR_OPERATIONFAILED, "not a telephony service provider (entry points missing)");
  }

  DWORD version = 0;
  // Provider-wide negotiation within 1.4 to 2.1; the agreed version then caps each line's
  // negotiation.
  LONG r = tspi.TSPI_lineNegotiateTSPIVersion(INITIALIZE_NEGOTIATION, kLowVersion, kHighVersion,
                                              &version);
  if (r != 0) return fail(r, "TSPI_lineNegotiateTSPIVersion failed: " + Hex(r));
  provider->version = version;

  DWORD numLines = 0;
  DWORD numPhones = 0;
  // The record's address serves as the HPROVIDER; messages sent through LineCreateThunk are queued
  // with no line or call.
  r = tspi.TSPI_providerEnumDevices(entry.permanentId, &numLines, &numPhones,
                                    reinterpret_cast<HPROVIDER>(provider), &LineCreateThunk,
                                    &IgnorePhoneEvent);
  if (r != 0) return fail(r, "TSPI_providerEnumDevices failed: " + Hex(r));

  // Device IDs are never given to another line: a provider that comes back with the same line
  // count gets its own again, otherwise new ones after every other line.
  const bool sameLines = stopped != nullptr && stopped->numLines == numLines;
  uint32_t lineBase = 0;
  {
    std::lock_guard guard(mutex_);
    // New lines start at the end of the table, since each device ID is its index in lines_.
    lineBase = sameLines ? stopped->lineBase : static_cast<uint32_t>(lines_.size());
  }
  DWORD options = 0;
  // Line device IDs start at lineBase and phone IDs at 0; the options the provider returns are not
  // kept.
  r = tspi.TSPI_providerInit(version, entry.permanentId, lineBase, 0, numLines, numPhones,
                             &CompletionThunk, &options);
  if (r != 0) return fail(r, "TSPI_providerInit failed: " + Hex(r));

  std::vector<DWORD> versions(numLines, 0);
  for (DWORD i = 0; i < numLines; ++i) {
    DWORD lineVersion = 0;
    // A line whose negotiation fails keeps version 0, which LineVersion then reports.
    if (tspi.TSPI_lineNegotiateTSPIVersion(lineBase + i, kLowVersion, version, &lineVersion) == 0) {
      versions[i] = lineVersion;
    }
  }
  status.lineBase = lineBase;
  status.numLines = numLines;
  status.tspiVersion = version;
  std::lock_guard guard(mutex_);
  if (stopped != nullptr && !sameLines) {
    // The old numbers stay in the table but are retired, so Serving refuses them and no other line
    // takes them.
    for (uint32_t i = 0; i < stopped->numLines; ++i) lines_[stopped->lineBase + i]->retired = true;
  }
  for (DWORD i = 0; i < numLines; ++i) {
    if (!sameLines) {
      auto line = std::make_unique<Line>();
      line->deviceId = lineBase + i;
      line->provider = provider;
      lines_.push_back(std::move(line));
    }
    // With the same count, the existing records are reused and only their versions are refreshed.
    lines_[lineBase + i]->version = versions[i];
  }
  provider->lineBase = lineBase;
  provider->numLines = numLines;
  provider->running = true;
  if (fresh) providers_.push_back(std::move(fresh));
  return status;
}

// Returns false when no running provider has this ID. Open lines are closed with mutex_ released,
// since CloseLine takes it. running turns false only after TSPI_providerShutdown returns. The line
// records stay, so their device IDs remain reserved while Serving refuses them.
bool TelephonyHost::StopProvider(uint32_t permanentId) {
  Provider* provider = nullptr;
  std::vector<uint32_t> openLines;
  {
    std::lock_guard guard(mutex_);
    for (auto& p : providers_) {
      if (p->entry.permanentId == permanentId && p->running) provider = p.get();
    }
    if (provider == nullptr) return false;
    for (uint32_t i = 0; i < provider->numLines; ++i) {
      if (lines_[provider->lineBase + i]->open) openLines.push_back(provider->lineBase + i);
    }
  }
  for (uint32_t deviceId : openLines) CloseLine(deviceId);
  provider->tspi.TSPI_providerShutdown(provider->version, permanentId);
  std::lock_guard guard(mutex_);
  provider->running = false;
  return true;
}

void TelephonyHost::Shutdown() {
  std::vector<uint32_t> openLines;
  {
    std::lock_guard guard(mutex_);
    for (const auto& line : lines_) {
      if (line->open) openLines.push_back(line->deviceId);
    }
  }
  for (uint32_t deviceId : openLines) CloseLine(deviceId);

  std::vector<Provider*> providers;
  {
    std::lock_guard guard(mutex_);
    for (auto& provider : providers_) providers.push_back(provider.get());
  }
  // Providers are shut down in reverse start order, after every open line is closed.
  for (auto it = providers.rbegin(); it != providers.rend(); ++it) {
    bool running = false;
    {
      std::lock_guard guard(mutex_);
      // The exchange clears running before the call, so a provider already stopped is not shut
      // down again.
      running = std::exchange((*it)->running, false);
    }
    if (running) (*it)->tspi.TSPI_providerShutdown((*it)->version, (*it)->entry.permanentId);
  }

  // Deliver what the providers said on their way out, then stop the dispatcher; only then may
  // the modules go, since the event handler may still be inside one.
  {
    std::lock_guard guard(mutex_);
    // stopping_ alone does not end DispatchLoop, which returns only once the queue is empty, so
    // events queued by the shutdowns are still delivered.
    stopping_ = true;
  }
  cv_.notify_all();
  dispatcher_.Join();
  std::lock_guard guard(mutex_);
  // Calls and lines go before the providers, whose records own the modules.
  calls_.clear();
  lines_.clear();
  providers_.clear();
}

uint32_t TelephonyHost::LineCount() const {
  std::lock_guard guard(mutex_);
  return static_cast<uint32_t>(lines_.size());
}

// Callers hold mutex_.
TelephonyHost::Line* TelephonyHost::FindLine(uint32_t deviceId) const {
  return deviceId < lines_.size() ? lines_[deviceId].get() : nullptr;
}

// A retired line, a line whose provider stopped, and an unknown ID all read as not served.
TelephonyHost::Provider* TelephonyHost::Serving(const Line* line) {
  if (line == nullptr || line->retired || !line->provider->running) return nullptr;
  return line->provider;
}

const TspiTable* TelephonyHost::ProviderOf(uint32_t deviceId) const {
  std::lock_guard guard(mutex_);
  Provider* provider = Serving(FindLine(deviceId));
  return provider != nullptr ? &provider->tspi : nullptr;
}

DWORD TelephonyHost::LineVersion(uint32_t deviceId) const {
  std::lock_guard guard(mutex_);
  Line* line = FindLine(deviceId);
  return Serving(line) != nullptr ? line->version : 0;
}

uint32_t TelephonyHost::ProviderIdOf(uint32_t deviceId) const {
  std::lock_guard guard(mutex_);
  Provider* provider = Serving(FindLine(deviceId));
  return provider != nullptr ? provider->entry.permanentId : 0;
}

LONG TelephonyHost::OpenLine(uint32_t deviceId) {
  Line* line = nullptr;
  {
    std::lock_guard guard(mutex_);
    line = FindLine(deviceId);
    // Unknown, retired and stopped lines all give LINEERR_BADDEVICEID.
    if (Serving(line) == nullptr) return LINEERR_BADDEVICEID;
    if (line->open) return LINEERR_ALLOCATED;
  }
  const TspiTable& tspi = line->provider->tspi;
  if (!tspi.TSPI_lineOpen) return LINEERR_OPERATIONUNAVAIL;
  HDRVLINE hdLine = nullptr;
  // The provider may post events from inside TSPI_lineOpen: the host's lock is not held here.
  LONG r = tspi.TSPI_lineOpen(deviceId, reinterpret_cast<HTAPILINE>(line), &hdLine, line->version,
                              &LineEventThunk);
  // The line is marked open only when the provider accepted the open.
  if (r == 0) {
    std::lock_guard guard(mutex_);
    line->hdLine = hdLine;
    line->open = true;
  }
  return r;
}

// Does not ask Serving, so a retired line, or a line whose provider stopped, can still be closed.
LONG TelephonyHost::CloseLine(uint32_t deviceId) {
  Line* line = nullptr;
  HDRVLINE hdLine = nullptr;
  {
    std::lock_guard guard(mutex_);
    line = FindLine(deviceId);
    if (line == nullptr) return LINEERR_BADDEVICEID;
    if (!line->open) return LINEERR_INVALLINEHANDLE;
    hdLine = line->hdLine;
  }
  const TspiTable& tspi = line->provider->tspi;
  // A provider without TSPI_lineClose counts as having closed the line.
  LONG r = tspi.TSPI_lineClose != nullptr ? tspi.TSPI_lineClose(hdLine) : 0;
  std::lock_guard guard(mutex_);
  line->open = false;
  line->hdLine = nullptr;
  // The host's state is cleared whatever the provider returned, and the line's calls are dropped
  // without TSPI_lineCloseCall.
  std::erase_if(calls_, [&](const auto& item) { return item.second->line == line; });
  return r;
}

HDRVLINE TelephonyHost::DriverLine(uint32_t deviceId) const {
  std::lock_guard guard(mutex_);
  Line* line = FindLine(deviceId);
  return line != nullptr && line->open ? line->hdLine : nullptr;
}

// Grows the buffer until the structure fits, writing dwTotalSize at offset 0 and reading
// dwNeededSize at offset 4. Example: an initial size of 0 gives 12 bytes, and a provider that asks
// for 200 gets a zeroed 200-byte buffer on the next attempt. It gives up after 4 attempts.
LONG TelephonyHost::QueryStructure(const std::function<LONG(void*)>& query,
                                   std::vector<uint8_t>& buffer, size_t initialSize) {
  size_t size = std::max<size_t>(initialSize, 3 * sizeof(DWORD));
  for (int attempt = 0; attempt < 4; ++attempt) {
    buffer.assign(size, 0);
    const DWORD total = static_cast<DWORD>(size);
    std::memcpy(buffer.data(), &total, sizeof total);
    LONG r = query(buffer.data());
    // A provider error ends the loop with that code, leaving the buffer as the provider wrote it.
    if (r != 0) return r;
    DWORD needed = 0;
    std::memcpy(&needed, buffer.data() + sizeof(DWORD), sizeof needed);
    if (needed <= total) return 0;
    size = needed;
  }
  return LINEERR_STRUCTURETOOSMALL;  // the provider keeps asking for more
}

DRV_REQUESTID TelephonyHost::NewRequest() {
  std::lock_guard guard(mutex_);
  DRV_REQUESTID id = nextRequest_++;
  // Example: once 0x7FFFFFFF is handed out, the next request gets 1.
  if (nextRequest_ > 0x7FFFFFFF) nextRequest_ = 1;  // request IDs stay positive results
  // The entry must exist before the provider sees the ID, or OnCompletion would drop the
  // completion as not the host's.
  pending_[id] = Pending{};
  return id;
}

// Nobody waits on an event-only request: OnCompletion removes its entry and only queues the
// LINE_REPLY.
DRV_REQUESTID TelephonyHost::NewEventRequest() {
  const DRV_REQUESTID id = NewRequest();
  std::lock_guard guard(mutex_);
  pending_[id].eventOnly = true;
  return id;
}

// Removing the entry makes a later completion be ignored; any failure stored for the request is
// handed back.
std::optional<RequestFailure> TelephonyHost::AbandonRequest(DRV_REQUESTID id) {
  std::lock_guard guard(mutex_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  std::optional<RequestFailure> failure = std::move(it->second.failure);
  pending_.erase(it);
  return failure;
}

void TelephonyHost::OnRequestFailure(DRV_REQUESTID id, RequestFailure failure) {
  std::lock_guard guard(mutex_);
  // A request the host does not wait for (or no longer) has nobody to tell.
  if (auto it = pending_.find(id); it != pending_.end()) it->second.failure = std::move(failure);
}

LONG TelephonyHost::RequestCalls(uint32_t deviceId, DRV_REQUESTID id, std::span<HTAPICALL> calls,
                                 const NewCallsRequest& request) {
  // Every handle is written before the provider lets the command go to the PBX, so that the
  // completion and every event of the new calls come after them.
  std::vector<NewCall> handles;
  {
    std::lock_guard guard(mutex_);
    Line* line = FindLine(deviceId);
    if (line == nullptr || Serving(line) == nullptr) return LINEERR_BADDEVICEID;
    for (size_t i = 0; i < calls.size(); ++i) {
      // Handles are allocated under the lock before request runs, each paired with a pointer to
      // its Call's hdCall for the provider to fill. The Call records are held on the heap, so
      // those pointers survive changes to the map.
      calls[i] = AddCall(line, nullptr);
      handles.push_back({calls[i], &calls_[calls[i]]->hdCall});
    }
    // Recorded so that a failing completion removes these calls as well.
    if (auto it = pending_.find(id); it != pending_.end()) {
      it->second.newCalls.assign(calls.begin(), calls.end());
    }
  }
  const LONG result = request(handles);
  // A request under way returns its own ID; any other result means refused, so the calls are
  // dropped and the caller's handles set to null.
  if (result != static_cast<LONG>(id)) {
    std::lock_guard guard(mutex_);
    for (HTAPICALL call : calls) calls_.erase(call);
    if (auto it = pending_.find(id); it != pending_.end()) it->second.newCalls.clear();
    std::fill(calls.begin(), calls.end(), nullptr);
  }
  return result;
}

LONG TelephonyHost::RequestCall(uint32_t deviceId, DRV_REQUESTID id,
                                const std::function<LONG(HTAPICALL, HDRVCALL*)>& request,
                                HTAPICALL* call) {
  HTAPICALL made = nullptr;
  const LONG result =
      RequestCalls(deviceId, id, std::span(&made, 1), [&](std::span<const NewCall> calls) {
        if (call != nullptr) *call = calls[0].htCall;
        return request(calls[0].htCall, calls[0].hdCall);
      });
  // Once the request is under way its completion may already be read on the dispatch thread:
  // the handle written before it stays. Only a refused request forgot the call again.
  if (call != nullptr && result != static_cast<LONG>(id)) *call = nullptr;
  return result;
}

HDRVCALL TelephonyHost::DriverCall(HTAPICALL call) const {
  std::lock_guard guard(mutex_);
  auto it = calls_.find(call);
  return it != calls_.end() ? it->second->hdCall : nullptr;
}

bool TelephonyHost::WaitForReply(DRV_REQUESTID id, uint32_t timeoutMs, LONG& result) {
  std::unique_lock lock(mutex_);
  auto ready = [&] {
    auto it = pending_.find(id);
    return it == pending_.end() || it->second.done;
  };
  platform::Clock& clock = platform::CurrentClock();
  // Returns false on timeout, and the entry stays to be completed or abandoned later.
  if (!clock.WaitUntil(lock, cv_, clock.NowMs() + timeoutMs, ready)) return false;
  auto it = pending_.find(id);
  // The entry vanished while waiting: the request was abandoned, or it was event-only.
  if (it == pending_.end()) return false;
  result = it->second.result;
  // The waiter consumes the entry; the LINE_REPLY event is queued regardless.
  pending_.erase(it);
  return true;
}

void TelephonyHost::LineEventThunk(HTAPILINE htLine, HTAPICALL htCall, DWORD msg, DWORD_PTR p1,
                                   DWORD_PTR p2, DWORD_PTR p3) {
  // Static callbacks reach the host only through runningHost; with no host running, the message is
  // dropped.
  if (TelephonyHost* host = runningHost.load()) {
    host->OnLineEvent(reinterpret_cast<Line*>(htLine), htCall, msg, p1, p2, p3);
  }
}

void TelephonyHost::LineCreateThunk(HTAPILINE, HTAPICALL, DWORD msg, DWORD_PTR p1, DWORD_PTR p2,
                                    DWORD_PTR p3) {
  // Messages through this callback name no line, so the event carries neither a device ID nor a
  // call.
  if (TelephonyHost* host = runningHost.load()) {
    HostEvent event;
    event.message = msg;
    event.param1 = p1;
    event.param2 = p2;
    event.param3 = p3;
    host->Enqueue(event);
  }
}

void TelephonyHost::CompletionThunk(DRV_REQUESTID id, LONG result) {
  if (TelephonyHost* host = runningHost.load()) host->OnCompletion(id, result);
}

void TelephonyHost::OnLineEvent(Line* line, HTAPICALL htCall, DWORD msg, DWORD_PTR p1, DWORD_PTR p2,
                                DWORD_PTR p3) {
  HostEvent event;
  event.message = msg;
  event.param1 = p1;
  event.param2 = p2;
  event.param3 = p3;
  {
    std::lock_guard guard(mutex_);
    // The line handle is the host's own record: never follow one that is not in the table.
    auto known =
        std::find_if(lines_.begin(), lines_.end(), [&](const auto& l) { return l.get() == line; });
    if (known == lines_.end()) return;
    event.deviceId = line->deviceId;
    if (msg == LINE_NEWCALL) {
      // dwParam1 is the provider's call handle, dwParam2 where the host writes its own.
      const HTAPICALL call = AddCall(line, reinterpret_cast<HDRVCALL>(p1));
      // A zero dwParam2 means the provider wants no handle back.
      if (p2 != 0) *reinterpret_cast<HTAPICALL*>(p2) = call;
      event.call = call;
      event.hdCall = reinterpret_cast<HDRVCALL>(p1);
    } else if (htCall != nullptr) {
      auto it = calls_.find(htCall);
      if (it != calls_.end()) {
        event.call = htCall;
        event.hdCall = it->second->hdCall;
      }
    }
  }
  if (msg == LINE_DEVSPECIFIC && p1 == tapi::QR_SMDR) {
    // Read now, on the provider's thread: by the time the event is delivered the provider may
    // have put the next SMDR line in its place.
    std::vector<uint8_t> status;
    // Queried after mutex_ is released; if the query fails, the event goes out without smdrLine.
    if (QueryLineDevStatus(*this, event.deviceId, status) == 0) {
      event.smdrLine = SmdrLineFromStatus(status);
    }
  }
  Enqueue(std::move(event));
}

void TelephonyHost::OnCompletion(DRV_REQUESTID id, LONG result) {
  HostEvent event;
  {
    std::lock_guard guard(mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;  // not ours, or already abandoned
    // A call-making request that failed: the provider has undone its calls.
    if (result != 0) {
      for (HTAPICALL call : it->second.newCalls) calls_.erase(call);
      event.failure = std::move(it->second.failure);
    }
    // Success keeps the calls; the failure and the call list are cleared either way.
    it->second.failure.reset();
    it->second.newCalls.clear();
    // Event-only requests have no waiter, so their entry goes now; other entries stay in pending_
    // for WaitForReply.
    if (it->second.eventOnly) {
      pending_.erase(it);
    } else {
      it->second.done = true;
      it->second.result = result;
    }
  }
  // Wakes WaitForReply before the reply event is queued.
  cv_.notify_all();
  event.message = LINE_REPLY;
  event.param1 = id;
  // The result keeps its bits as a DWORD: -1 becomes 0xFFFFFFFF.
  event.param2 = static_cast<DWORD_PTR>(static_cast<DWORD>(result));
  Enqueue(event);
}

void TelephonyHost::Enqueue(HostEvent event) {
  event.time = std::chrono::system_clock::now();  // the moment it happened, not its delivery
  {
    std::lock_guard guard(mutex_);
    queue_.push_back(std::move(event));
  }
  cv_.notify_all();
}

// The only consumer of queue_. Each event is delivered with mutex_ released, so the handler and
// ForgetCall may call back into the host.
void TelephonyHost::DispatchLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything delivered
    HostEvent event = queue_.front();
    queue_.pop_front();
    lock.unlock();
    if (onEvent_) onEvent_(event);
    // The host is the application of its lines: a call that went idle is deallocated.
    if (event.message == LINE_CALLSTATE && event.param1 == LINECALLSTATE_IDLE &&
        event.call != nullptr) {
      // Runs after the handler, so the handler still sees the call's handle.
      ForgetCall(event.call);
    }
    lock.lock();
    // onDrained_ runs each time the queue is found empty after a delivery, also without the lock.
    if (queue_.empty() && onDrained_) {
      lock.unlock();
      onDrained_();
      lock.lock();
    }
  }
}

// The call is removed under the lock and TSPI_lineCloseCall is made after it is released; an
// unknown call is ignored.
void TelephonyHost::ForgetCall(HTAPICALL call) {
  HDRVCALL hdCall = nullptr;
  PFN_TSPI_lineCloseCall closeCall = nullptr;
  {
    std::lock_guard guard(mutex_);
    auto it = calls_.find(call);
    if (it == calls_.end()) return;
    hdCall = it->second->hdCall;
    closeCall = it->second->line->provider->tspi.TSPI_lineCloseCall;
    calls_.erase(it);
  }
  if (closeCall != nullptr) closeCall(hdCall);
}

HTAPICALL TelephonyHost::AddCall(Line* line, HDRVCALL hdCall) {
  // Each call's handle is the next value of a counter cast to a pointer. The caller holds mutex_.
  const auto handle = reinterpret_cast<HTAPICALL>(++lastCall_);
  auto call = std::make_unique<Call>();
  call->line = line;
  call->hdCall = hdCall;
  calls_[handle] = std::move(call);
  return handle;
}

}  // namespace qrvn::host

void QrvnRequestFailureSink(uint32_t requestId, int32_t result, int32_t cause, const char* text) {
  qrvn::host::TelephonyHost* host = qrvn::host::runningHost.load();
  // Ignored when no host runs or when the result is 0 or more; a negative cause is stored as -1
  // and a null text as empty.
  if (host == nullptr || result >= 0) return;
  host->OnRequestFailure(requestId, {cause < 0 ? -1 : cause, text != nullptr ? text : ""});
}

void QrvnFailureReasonSink(const char* text) {
  if (text == nullptr) return;
  qrvn::host::TelephonyHost* host = qrvn::host::runningHost.load();
  // A reason taken for a provider's start ends here; otherwise it has also been kept as a loose
  // reason, and it is written out now.
  if (host != nullptr && host->CollectReason(text)) return;
  // Said outside a provider's start-up: nobody will show it later, so it goes out now.
  std::string line = std::string(text) + "\n";
  // Written as one line and flushed at once.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

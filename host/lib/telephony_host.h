// The telephony host: loads telephony service providers the way the Windows telephony service
// does, gives them device IDs and handles, receives their events and completions, and shuts
// them down. One host runs in a process at a time (provider callbacks carry no context, so the
// running host is process-wide, as the telephony service is).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/lib/provider_list.h"
#include "host/lib/request_failure.h"
#include "platform/module.h"
#include "platform/thread.h"
#include "tapi/tspi.h"

// The failure reason sink the qrvn program exports (platform/failure_reason.h): modules that
// fail say why through it, and the host shows the reasons beside the failing provider.
extern "C" __attribute__((visibility("default"))) void QrvnFailureReasonSink(const char* text);
// The request failure sink the qrvn program exports (platform/failure_reason.h): a provider
// says through it why a request failed, before the error itself arrives.
extern "C" __attribute__((visibility("default"))) void QrvnRequestFailureSink(uint32_t requestId,
                                                                              int32_t result,
                                                                              int32_t cause,
                                                                              const char* text);

namespace qrvn::host {

// The entry points of a loaded provider; a missing one is null.
struct TspiTable {
#define QRVN_HOST_TSPI_MEMBER(name) PFN_##name name = nullptr;
  QRVN_TSPI_FUNCTIONS(QRVN_HOST_TSPI_MEMBER)
#undef QRVN_HOST_TSPI_MEMBER
};

// One provider the host tried to start, and how that went.
struct ProviderStatus {
  ProviderEntry entry;
  LONG result = 0;        // 0, or the failing entry point's LINEERR_ code
  std::string error;      // what failed, for people ("TSPI_providerInit failed: ...")
  uint32_t lineBase = 0;  // first device ID
  uint32_t numLines = 0;  // lines it serves (0 when it failed)
  DWORD tspiVersion = 0;  // negotiated TSPI version
  // Why it failed, as the provider and its link driver said it: one reason a line.
  std::vector<std::string> reasons;
};

// An event as the host delivers it: device and host call identify line and call.
struct HostEvent {
  static constexpr uint32_t kNoDevice = 0xFFFFFFFFu;
  uint32_t deviceId = kNoDevice;
  HTAPICALL call = nullptr;   // the host's call handle, or null
  HDRVCALL hdCall = nullptr;  // the provider's call handle, or null
  DWORD message = 0;
  DWORD_PTR param1 = 0;
  DWORD_PTR param2 = 0;
  DWORD_PTR param3 = 0;
  // The SMDR line a QR_SMDR of the SYSTEM line announces, read from the line's status at the
  // provider's callback (trailing blanks removed, UTF-8): the provider keeps only its last line
  // there and may put the next one in as soon as the callback returns. Absent for any other
  // event, or when the status held no line.
  std::optional<std::string> smdrLine;
  // Why the request of a LINE_REPLY with an error failed, when its provider said so.
  std::optional<RequestFailure> failure;
  // When the provider posted it (the host's callback), by the wall clock.
  std::chrono::system_clock::time_point time{};
};

class TelephonyHost {
 public:
  using EventHandler = std::function<void(const HostEvent&)>;
  using DrainedHandler = std::function<void()>;

  // onEvent runs on the host's own dispatch thread, one event at a time, in arrival order;
  // it may call back into the host. onDrained runs on that thread after an event whenever no
  // other is waiting: once after a burst of events that came while one was being handled.
  explicit TelephonyHost(EventHandler onEvent = {}, DrainedHandler onDrained = {});
  ~TelephonyHost();
  TelephonyHost(const TelephonyHost&) = delete;
  TelephonyHost& operator=(const TelephonyHost&) = delete;

  // Starts every provider of the registry list in order, with consecutive device ID bases. A
  // provider that fails is reported and skipped; the others still start.
  std::vector<ProviderStatus> Start();
  // Loads and initialises one provider module after those already running. A provider that
  // StopProvider stopped starts again in the same module; it keeps its device IDs when its
  // line count is unchanged, and otherwise gets new ones after the others (the old ones then
  // name no line any more).
  ProviderStatus StartProvider(const ProviderEntry& entry);
  // Closes the open lines of a running provider and shuts it down (its module stays loaded,
  // for events still on their way and for StartProvider); false when it is not running.
  bool StopProvider(uint32_t permanentId);
  // Closes open lines, shuts every provider down and unloads it; safe to call again.
  void Shutdown();

  // Number of line devices of all running providers.
  uint32_t LineCount() const;
  // The entry points of the provider serving deviceId, or null.
  const TspiTable* ProviderOf(uint32_t deviceId) const;
  // The TSPI version negotiated for deviceId (0 when no provider serves it).
  DWORD LineVersion(uint32_t deviceId) const;
  // The permanent provider ID of the running provider serving deviceId, or 0.
  uint32_t ProviderIdOf(uint32_t deviceId) const;

  // Opens a line with the host's line handle and event callback.
  LONG OpenLine(uint32_t deviceId);
  // Closes an open line.
  LONG CloseLine(uint32_t deviceId);
  // The provider's handle of an open line, or null.
  HDRVLINE DriverLine(uint32_t deviceId) const;

  // Calls a query that fills a TAPI structure, growing the buffer to the dwNeededSize the
  // provider asks for; query(buffer) gets a zeroed buffer with dwTotalSize set.
  LONG QueryStructure(const std::function<LONG(void*)>& query, std::vector<uint8_t>& buffer,
                      size_t initialSize = 1024);

  // The failure reasons said outside a provider's start since the last call (the newest
  // kMaxLooseReasons, oldest first); they went to standard error as well.
  std::vector<std::string> TakeLooseReasons();
  static constexpr size_t kMaxLooseReasons = 16;

  // A fresh request ID for an asynchronous request.
  DRV_REQUESTID NewRequest();
  // A fresh request ID whose completion nobody waits for: it arrives only as a LINE_REPLY
  // event (param1 the ID, param2 the result), and the host keeps nothing of it afterwards.
  DRV_REQUESTID NewEventRequest();
  // Forgets a request that will never complete (its TSPI function failed at once); why it
  // failed, when its provider said so.
  std::optional<RequestFailure> AbandonRequest(DRV_REQUESTID id);
  // Waits up to timeoutMs for the completion of request id; false on time-out.
  bool WaitForReply(DRV_REQUESTID id, uint32_t timeoutMs, LONG& result);

  // One call that a request makes: the host's handle the provider is given, and where the
  // provider writes its own.
  struct NewCall {
    HTAPICALL htCall = nullptr;
    HDRVCALL* hdCall = nullptr;
  };
  using NewCallsRequest = std::function<LONG(std::span<const NewCall>)>;
  // Runs request id, which makes calls.size() new calls on deviceId (one for
  // TSPI_lineMakeCall, TSPI_linePickup, TSPI_lineSetupTransfer and TSPI_lineCompleteTransfer as
  // a conference; two, the conference call and then the consultation call, for
  // TSPI_lineSetupConference). calls receives the host's handles before the request runs; the
  // host knows the calls from then on, and forgets all of them again (calls then holds nulls)
  // when the request fails at once or its completion carries an error (the provider has undone
  // them then). LINEERR_BADDEVICEID when no provider serves deviceId.
  LONG RequestCalls(uint32_t deviceId, DRV_REQUESTID id, std::span<HTAPICALL> calls,
                    const NewCallsRequest& request);
  // RequestCalls for a request that makes one call: request receives the host's handle of the
  // new call and where the provider writes its own; *call receives the host's handle.
  LONG RequestCall(uint32_t deviceId, DRV_REQUESTID id,
                   const std::function<LONG(HTAPICALL, HDRVCALL*)>& request, HTAPICALL* call);
  // The provider's handle of a call the host knows, or null.
  HDRVCALL DriverCall(HTAPICALL call) const;

 private:
  struct Provider;
  struct Line;
  struct Call;
  struct Pending {
    bool done = false;
    LONG result = 0;
    bool eventOnly = false;           // NewEventRequest: forgotten at its completion
    std::vector<HTAPICALL> newCalls;  // RequestCalls: the calls that a failed completion undoes
    std::optional<RequestFailure> failure;  // what the provider said before the error
  };

  static void LineEventThunk(HTAPILINE htLine, HTAPICALL htCall, DWORD msg, DWORD_PTR p1,
                             DWORD_PTR p2, DWORD_PTR p3);
  static void LineCreateThunk(HTAPILINE htLine, HTAPICALL htCall, DWORD msg, DWORD_PTR p1,
                              DWORD_PTR p2, DWORD_PTR p3);
  static void CompletionThunk(DRV_REQUESTID id, LONG result);

  void OnLineEvent(Line* line, HTAPICALL htCall, DWORD msg, DWORD_PTR p1, DWORD_PTR p2,
                   DWORD_PTR p3);
  void OnCompletion(DRV_REQUESTID id, LONG result);
  void Enqueue(HostEvent event);
  void DispatchLoop();
  void ForgetCall(HTAPICALL call);
  // Takes in a new call of line (mutex_ held); its handle is one no earlier call had, so that
  // an event the provider posts for a call the host has let go never lands on a newer call.
  HTAPICALL AddCall(Line* line, HDRVCALL hdCall);
  Line* FindLine(uint32_t deviceId) const;
  // The running provider that serves a line, or null (mutex_ held).
  static Provider* Serving(const Line* line);
  friend void ::QrvnFailureReasonSink(const char* text);
  friend void ::QrvnRequestFailureSink(uint32_t requestId, int32_t result, int32_t cause,
                                       const char* text);
  // Keeps why a pending request failed until its error is taken.
  void OnRequestFailure(DRV_REQUESTID id, RequestFailure failure);
  // StartProvider without the collection of failure reasons around it.
  ProviderStatus StartProviderModule(const ProviderEntry& entry);
  // Keeps a failure reason for the provider being started; false when none is (the reason is
  // then kept for TakeLooseReasons).
  bool CollectReason(const char* text);

  EventHandler onEvent_;
  DrainedHandler onDrained_;
  mutable std::mutex mutex_;  // providers_, lines_, calls_, pending_, queue_
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Provider>> providers_;
  std::vector<std::unique_ptr<Line>> lines_;          // index = device ID
  std::map<HTAPICALL, std::unique_ptr<Call>> calls_;  // by the handle the provider was given
  uintptr_t lastCall_ = 0;
  std::map<DRV_REQUESTID, Pending> pending_;
  DRV_REQUESTID nextRequest_ = 1;
  std::deque<HostEvent> queue_;
  bool stopping_ = false;
  std::mutex reasonsMutex_;  // collecting_, reasons_, loose_ (the sink runs on any thread)
  bool collecting_ = false;
  std::vector<std::string> reasons_;
  std::vector<std::string> loose_;
  platform::Thread dispatcher_;
};

}  // namespace qrvn::host

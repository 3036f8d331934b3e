// The request skeleton every TSPI request runs through: its log lines, admission on the line or
// the call, the state the command runs in, and how the instance is given back with and without
// a completion.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "line_model_fixture.h"
#include "platform/clock.h"
#include "provider/calls/call_handle.h"
#include "provider/control/call_release.h"
#include "provider/control/request.h"
#include "provider/core/line_lookup.h"
#include "provider/core/provider_log.h"
#include "provider_test_support.h"
#include "tests/support/temp_root.h"

namespace qrvn::provider {
namespace {

using testing::ExtensionRecord;
using testing::Hex;
using testing::LineSpec;

// What the telephony service heard, and the instance's state when it heard it.
struct Completion {
  // The request id the completion callback was given, checked against kRequestId.
  DRV_REQUESTID id;
  LONG result;
  // The instance's providerBusy at the moment the completion ran. It is 0 when the instance was
  // given back before completing and 1 when it was given back after.
  uint32_t busy;
  // The test call's bCommandPending at completion time, or 0 once g_call is cleared.
  uint32_t commandPending;
};
// Guards g_completions, because completions are pushed by reply jobs while the test thread polls
// the vector in WaitForCompletions.
std::mutex g_mutex;
std::vector<Completion> g_completions;
// Set in SetUp so that OnCompletion, which receives only an id and a result, can read the instance
// and call state.
CVN2448Driver* g_instance = nullptr;
CallRecord* g_call = nullptr;

// Installed as the instance's completion callback. It records a snapshot of the instance state
// under the lock. g_instance must be set before any request can complete.
void OnCompletion(DRV_REQUESTID id, LONG result) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_completions.push_back({id, result, g_instance->admission.providerBusy.load(),
                           g_call != nullptr ? g_call->bCommandPending.load() : 0u});
}

// The call table of the test: one call on line 1.
LineDevice* g_callLine = nullptr;
LineDevice* LineOfTestCall(CallRecord* call) {
  return call == g_call ? g_callLine : nullptr;
}

// What a command saw of the instance while it ran.
struct Seen {
  bool ran = false;
  uint32_t busy = 0;
  // True when Wait(0) failed, meaning the admitted request held the provider semaphore while its
  // command ran.
  bool semaphoreHeld = false;
  // The target line's requestCount during the command. Admission raises it to 1 for the one
  // running request.
  uint32_t requestCount = 0;
  uint32_t callRequests = 0;
};

class RequestTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kBase = 40;
  // Accepting commands answer with this id, so RunRequest returns it, and the log shows it in hex
  // as x2a.
  static constexpr DRV_REQUESTID kRequestId = 0x2A;

  void SetUp() override {
    ASSERT_TRUE(ProcessAttach());
    // Turns the provider log on so ProviderLogLines has text to search; TearDown turns it off with
    // {0, 0}.
    SetProviderLogSettings({1, 4000000});
    // g_completions is global and outlives each test, so it is emptied before any request runs.
    g_completions.clear();
    InitialBlockValues values;
    values.romVersion = "V1";
    std::vector<LineSpec> lines = {
        {kLineSystem, 1, "SYSTEM", "", "", {}},
        {kLineExtension, 12288, "EXT0001", "21", "21", ExtensionRecord(0x1000, 1, "21", "", 0)},
        {kLineExtension, 12289, "EXT0002", "22", "22", ExtensionRecord(0x1001, 1, "22", "", 0)},
    };
    provider_ = std::make_unique<testing::TestProvider>(lines, values, kBase);
    Instance().completion = &OnCompletion;
    g_instance = &Instance();
    Instance().lineFlags.Set(1, 1);
    // The call comes from the pool because call-handle validation refuses freed records and memory
    // that is no pool block.
    call_ = PoolNew<CallRecord>();
    ASSERT_NE(call_, nullptr);
    g_call = call_;
    g_callLine = &provider_->Line(1);
    CallRelease().lineOfCall = &LineOfTestCall;
  }
  void TearDown() override {
    // Waits out any reply job first, so none is still running when the call record and provider
    // are torn down below.
    WaitForCompletions(0);
    CallRelease() = EmptyCallRelease();
    PoolDelete(call_);
    g_call = nullptr;
    g_callLine = nullptr;
    provider_.reset();
    ProcessDetach();
    SetProviderLogSettings({0, 0});
  }
  CVN2448Driver& Instance() { return provider_->Instance(); }
  HDRVLINE LineHandle(uint32_t i) { return provider_->Handle(i); }
  HDRVCALL CallHandle() { return CallHandleOf(call_); }

  // A request whose command records what it saw and answers `answer`.
  RequestSpec Spec(RequestTarget target, LONG answer) {
    RequestSpec spec;
    spec.name = "TSPI_lineTest";
    spec.target = target;
    spec.requestId = kRequestId;
    // The command snapshots the instance while admitted, then returns `answer`. A non-negative
    // answer makes the request asynchronous; a negative one is a refusal.
    spec.command = [this, answer](AdmittedRequest& request, DRV_REQUESTID) {
      seen_.ran = true;
      seen_.busy = request.instance->admission.providerBusy.load();
      // Wait(0) succeeding means the semaphore was free, so it is released at once to leave the
      // count as it was.
      seen_.semaphoreHeld = !request.instance->admission.providerSemaphore->Wait(0);
      if (!seen_.semaphoreHeld) request.instance->admission.providerSemaphore->Release();
      seen_.requestCount = request.line->requestCount;
      seen_.callRequests = request.call != nullptr ? request.call->dwRequestsInProgress.load() : 0u;
      // Lets the call tests check that the completion saw the flag set and that giving the
      // instance back cleared it.
      if (request.call != nullptr) request.call->bCommandPending = 1;
      return answer;
    };
    return spec;
  }
  // Waits until the reply jobs are over (they count themselves outstanding to their end).
  bool WaitForCompletions(size_t count) {
    // Polls every millisecond for up to 20000 rounds, about 20 s. It needs the count reached and
    // outstandingAsyncCount at 0, since a reply job stays counted after pushing its completion.
    for (int i = 0; i < 20000; ++i) {
      {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_completions.size() >= count && Process().outstandingAsyncCount.load() == 0) {
          return true;
        }
      }
      platform::SleepMs(1);
    }
    return false;
  }
  // True when the instance is free: not busy, its semaphore available, no request counted.
  bool InstanceFree() {
    // The same Wait(0)/Release probe as in Spec, taken from outside any request.
    bool free = Instance().admission.providerBusy.load() == 0 &&
                Instance().admission.providerSemaphore->Wait(0);
    if (free) Instance().admission.providerSemaphore->Release();
    for (uint32_t i = 0; i < 3; ++i) free = free && provider_->Line(i).requestCount == 0;
    return free && call_->dwRequestsInProgress.load() == 0;
  }
  std::vector<std::string> ProviderLogLines() {
    std::vector<std::string> lines;
    const std::string log = testing::ProviderLogText();
    // Cuts the log into the text after each "] " up to its "\r\n". For example, "...]
    // TSPI_lineTest = x2a\r\n" yields "TSPI_lineTest = x2a".
    for (size_t at = log.find("] "); at != std::string::npos; at = log.find("] ", at)) {
      size_t end = log.find("\r\n", at);
      lines.push_back(log.substr(at + 2, end - at - 2));
      at = end;
    }
    return lines;
  }

  // Declared before provider_, so it is constructed earlier and destroyed later than the provider.
  testing::TempRoot root_;
  std::unique_ptr<testing::TestProvider> provider_;
  CallRecord* call_ = nullptr;
  Seen seen_;
};

TEST_F(RequestTest, AcceptedLineRequestRunsAdmittedAndCompletesAfterGivingTheInstanceBack) {
  EXPECT_EQ(RunRequest(Spec(RequestTarget::Line(LineHandle(1)), kRequestId)),
            static_cast<LONG>(kRequestId));
  EXPECT_TRUE(seen_.ran);
  EXPECT_EQ(seen_.busy, 1u);
  EXPECT_TRUE(seen_.semaphoreHeld);
  EXPECT_EQ(seen_.requestCount, 1u);
  ASSERT_TRUE(WaitForCompletions(1));
  ASSERT_EQ(g_completions.size(), 1u);
  EXPECT_EQ(g_completions[0].id, kRequestId);
  EXPECT_EQ(g_completions[0].result, 0);
  EXPECT_EQ(g_completions[0].busy, 0u) << "a request on no call frees the instance first";
  EXPECT_TRUE(InstanceFree());
  const std::vector<std::string> log = ProviderLogLines();
  const std::string entry = "TSPI_lineTest( hdLine=x" + Hex(LineHandle(1)) + " )";
  auto at = std::find(log.begin(), log.end(), entry);
  ASSERT_NE(at, log.end());
  // Searching from `at` requires the return line and the reply to follow the entry line in the
  // log.
  EXPECT_NE(std::find(at, log.end(), "TSPI_lineTest = x2a"), log.end());
  EXPECT_NE(std::find(at, log.end(), "LINE_REPLY, RequestID=x2a, Code=x0"), log.end());
}

TEST_F(RequestTest, AcceptedCallRequestCompletesBeforeGivingTheInstanceBack) {
  EXPECT_EQ(RunRequest(Spec(RequestTarget::Call(CallHandle()), kRequestId)),
            static_cast<LONG>(kRequestId));
  EXPECT_EQ(seen_.callRequests, 1u);
  ASSERT_TRUE(WaitForCompletions(1));
  // On a call target, the reply is sent while providerBusy is still 1, and the instance is
  // released afterwards.
  EXPECT_EQ(g_completions[0].busy, 1u) << "the instance is held until the call's reply is out";
  EXPECT_EQ(g_completions[0].commandPending, 1u);
  EXPECT_EQ(call_->bCommandPending.load(), 0u);
  EXPECT_TRUE(InstanceFree());
}

TEST_F(RequestTest, RefusedCommandGivesTheInstanceBackWithoutACompletion) {
  // A negative answer is passed straight back and no completion is queued; the log still records
  // the return as hex.
  EXPECT_EQ(RunRequest(Spec(RequestTarget::Call(CallHandle()), LINEERR_OPERATIONUNAVAIL)),
            LINEERR_OPERATIONUNAVAIL);
  EXPECT_TRUE(seen_.ran);
  EXPECT_TRUE(InstanceFree());
  EXPECT_TRUE(WaitForCompletions(0));
  EXPECT_TRUE(g_completions.empty());
  const std::vector<std::string> log = ProviderLogLines();
  EXPECT_NE(
      std::find(log.begin(), log.end(),
                LogFormat("TSPI_lineTest = x%x", static_cast<uint32_t>(LINEERR_OPERATIONUNAVAIL))),
      log.end());
}

TEST_F(RequestTest, AdmissionRefusesWithoutRunningTheCommand) {
  // Zeroed aligned memory, passed as a handle that points at no record and no pool block.
  alignas(16) uint8_t notARecord[64] = {};
  auto* stale = PoolNew<CallRecord>();
  ASSERT_NE(stale, nullptr);
  const HDRVCALL staleHandle = CallHandleOf(stale);
  // The handle still names a former pool block, which validation must reject as a freed record.
  PoolDelete(stale);  // its address is a freed block now
  struct Case {
    const char* name;
    RequestTarget target;
    bool precheckFails;
    LONG expected;
  } cases[] = {
      {"closed line", RequestTarget::Line(LineHandle(2)), false, LINEERR_OPERATIONFAILED},
      {"line handle that is no line", RequestTarget::Line(reinterpret_cast<HDRVLINE>(notARecord)),
       false, LINEERR_INVALLINEHANDLE},
      {"null call handle", RequestTarget::Call(nullptr), false, LINEERR_INVALCALLHANDLE},
      {"freed call record", RequestTarget::Call(staleHandle), false, LINEERR_INVALCALLHANDLE},
      {"memory that is no pool block", RequestTarget::Call(reinterpret_cast<HDRVCALL>(notARecord)),
       false, LINEERR_INVALCALLHANDLE},
      {"argument check", RequestTarget::Line(LineHandle(1)), true, LINEERR_INVALADDRESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen_ = Seen{};
    RequestSpec spec = Spec(c.target, kRequestId);
    // A failing precheck stops the request before the command, and its error is returned
    // unchanged.
    if (c.precheckFails) spec.precheck = [] { return LINEERR_INVALADDRESS; };
    EXPECT_EQ(RunRequest(spec), c.expected);
    EXPECT_FALSE(seen_.ran);
    EXPECT_TRUE(InstanceFree());
  }
  EXPECT_TRUE(g_completions.empty());
}

TEST_F(RequestTest, RequestsOnOneInstanceRunOneAtATime) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  RequestSpec spec = Spec(RequestTarget::Line(LineHandle(1)), LINEERR_OPERATIONFAILED);
  spec.command = [&](AdmittedRequest&, DRV_REQUESTID) {
    int now = inside.fetch_add(1) + 1;
    int seen = most.load();
    // Raises `most` to the current overlap. compare_exchange_weak reloads `seen` on failure, and
    // the loop ends once `most` is at least `now`.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Widens the window in which a second request could overlap if admission let it in.
    platform::SleepMs(2);
    inside.fetch_sub(1);
    return LINEERR_OPERATIONFAILED;
  };
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&spec] {
      for (int round = 0; round < 5; ++round) EXPECT_EQ(RunRequest(spec), LINEERR_OPERATIONFAILED);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_TRUE(InstanceFree());
}

}  // namespace
}  // namespace qrvn::provider

// The cost of one call through the real call-progress handlers, in-process: the nine events
// of an internal call between the last two extensions of the model, from ServiceBeginInform to
// the two ServiceEndedInform, each dispatched as NoticeAnalyzeThread dispatches it (the
// TSPI_lineCloseCall of both idle calls follows outside the measured time: each runs on a
// request thread of its own). Measured with 16 and with 600 extensions, and with 600
// extensions while 500 calls (250 connected internal calls) stand on other lines. The handlers
// find lines through the device directory and calls through the call list of one address, so
// the cost of a call must not grow with either: the closing lines give the ratios 600/16 and
// 500/0 against the threshold below (a speed target: reported, never failed).
//
// The call model is the one of the provider's call tests (tests/provider/line_model_fixture.h
// and call_fixture.h), with as many extensions as the run asks for. Logging is off.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "call_fixture.h"
#include "provider/control/call_release.h"
#include "provider/core/memory_pool.h"
#include "tapi/tspi.h"

namespace {

using namespace qrvn::provider;
using qrvn::testing::CtiEvent;
using qrvn::testing::ExtensionRecord;
using qrvn::testing::ExtParam;
using qrvn::testing::KeyOfLine;
using qrvn::testing::LineSpec;
using qrvn::testing::Params;
using qrvn::testing::QueuedRecord;
using qrvn::testing::TestProvider;

// A ratio below this counts as "the cost does not grow".
constexpr double kRatioLimit = 1.5;

// What the line callback saw during one measured call: the provider's handles of the calls it
// announced (to close them as the telephony service does) and the idle reports.
struct Seen {
  std::array<HDRVCALL, 4> newCalls{};
  size_t newCallCount = 0;
  size_t idleCount = 0;
  size_t events = 0;
  uintptr_t nextTapiCall = 0x5000;
};
Seen g_seen;
size_t g_snapshots = 0;  // device snapshots the handlers asked the PBX for

void OnLineEvent(HTAPILINE, HTAPICALL, DWORD msg, DWORD_PTR p1, DWORD_PTR p2, DWORD_PTR) {
  ++g_seen.events;
  if (msg == LINE_NEWCALL) {
    if (p2 != 0)
      *reinterpret_cast<HTAPICALL*>(p2) = reinterpret_cast<HTAPICALL>(g_seen.nextTapiCall++);
    if (g_seen.newCallCount < g_seen.newCalls.size()) {
      g_seen.newCalls[g_seen.newCallCount] = reinterpret_cast<HDRVCALL>(p1);
    }
    ++g_seen.newCallCount;
  } else if (msg == LINE_CALLSTATE && p1 == LINECALLSTATE_IDLE) {
    ++g_seen.idleCount;
  }
}

// The PBX answers no device snapshot: the internal call never needs one, and a handler that
// asks is counted.
int32_t NoSnapshot(uint32_t, const uint8_t*, int32_t, uint8_t*, int32_t) {
  ++g_snapshots;
  return -1;
}

// A running instance with a system line and `extensions` extension lines (device IDs 1..n,
// numbers 1000 on), its device directory, call table and call event handlers; every line open.
class CallModel {
 public:
  explicit CallModel(uint16_t extensions) : extensions_(extensions) {
    InitialBlockValues values;
    values.romVersion = "V1";
    values.ctiVersion = 0x13200;
    std::vector<LineSpec> lines = {{kLineSystem, 1, "SYSTEM", "", "", {}}};
    for (uint16_t id = 1; id <= extensions; ++id) {
      char name[16];
      std::snprintf(name, sizeof name, "EXT%04u", static_cast<unsigned>(id));
      const std::string number = std::to_string(999 + id);
      lines.push_back({kLineExtension, static_cast<uint16_t>(12287 + id), name, number, number,
                       ExtensionRecord(id, 1, number, name, 0)});
    }
    provider_ = std::make_unique<TestProvider>(lines, values, 0);
    CVN2448Driver& owner = provider_->Instance();
    auto directory = std::make_unique<PbxDeviceDirectory>(&owner.pbx.ctiVersion);
    DirectorySizes sizes;
    sizes.extensions = extensions;
    sizes.features = 4;
    sizes.specials = 4;
    ok_ = directory->Allocate(sizes);
    for (uint16_t id = 1; ok_ && id <= extensions; ++id) {
      const std::string number = std::to_string(999 + id);
      directory->PutExtension(id - 1u, id, number.c_str(), KeyOfLine(id));
    }
    directory->SortExtensions();
    owner.parts.directory = std::move(directory);
    owner.parts.analyzer = std::make_unique<EventAnalyzer>(owner);
    owner.parts.calls = MakeCallTable(owner);
    owner.link.dataComm = &NoSnapshot;
    for (uint32_t i = 0; i < owner.NumberOfLines(); ++i) {
      LineDevice& line = provider_->Line(i);
      line.eventProc = &OnLineEvent;
      line.htLine = reinterpret_cast<HTAPILINE>(uintptr_t{0x100} + i);
      owner.lineFlags.Set(i, 1);
    }
  }

  bool Ok() const { return ok_; }
  CVN2448Driver& Owner() { return provider_->Instance(); }

  // Dispatches one event as NoticeAnalyzeThread does.
  DispatchOutcome Dispatch(uint8_t code, const Params& params) {
    std::vector<uint8_t> record = QueuedRecord(CtiEvent(code, params), 0);
    return DispatchEvent(Owner(), record.data(), static_cast<int32_t>(record.size()));
  }

  // The events of an internal call from caller to called up to the connection.
  void Connect(uint16_t caller, uint16_t called) {
    Dispatch(kServiceBeginInform, {{1, ExtParam(caller)}});
    Dispatch(kDialingInform, {{1, ExtParam(caller)}, {2, ExtParam(called)}});
    Dispatch(kRingBackInform, {{1, ExtParam(caller)}, {2, ExtParam(called)}});
    Dispatch(kAcceptInform, {{1, ExtParam(called)}, {2, ExtParam(caller)}});
    Dispatch(kOfferringInform, {{1, ExtParam(called)}, {2, ExtParam(caller)}});
    Dispatch(kConnectInform, {{1, ExtParam(called)}, {2, ExtParam(caller)}});
  }

  // The events of one whole internal call between the last two extensions, from off-hook to
  // both parties on-hook; false when it did not end as a call does (two calls announced, both
  // idle).
  bool OneCall() {
    const auto caller = static_cast<uint16_t>(extensions_ - 1);
    const auto called = extensions_;
    g_seen.newCallCount = 0;
    g_seen.idleCount = 0;
    Connect(caller, called);
    Dispatch(kClearInform, {{1, ExtParam(caller)}, {2, ExtParam(called)}});
    Dispatch(kServiceEndedInform, {{1, ExtParam(caller)}});
    Dispatch(kServiceEndedInform, {{1, ExtParam(called)}});
    return g_seen.newCallCount == 2 && g_seen.idleCount == 2;
  }

  // Closes the calls of the last OneCall as the telephony service does once they are idle;
  // false when a close failed.
  static bool CloseCalls() {
    bool closed = true;
    for (size_t i = 0; i < g_seen.newCallCount && i < g_seen.newCalls.size(); ++i) {
      closed = TSPI_lineCloseCall(g_seen.newCalls[i]) == 0 && closed;
    }
    return closed;
  }

 private:
  uint16_t extensions_;
  bool ok_ = false;
  std::unique_ptr<TestProvider> provider_;
};

// Runs whole calls with `extensions` extension lines and `otherCalls` calls standing on other
// lines (connected internal calls, two records each).
void RunCalls(benchmark::State& state, uint16_t extensions, uint16_t otherCalls) {
  {
    CallModel model(extensions);
    if (!model.Ok()) {
      state.SkipWithError("the device directory could not be allocated");
    } else {
      g_seen.newCallCount = 0;
      for (uint16_t i = 0; i + 1 < otherCalls; i += 2) {
        model.Connect(static_cast<uint16_t>(i + 1), static_cast<uint16_t>(i + 2));
      }
      if (g_seen.newCallCount != otherCalls) state.SkipWithError("the other calls were not made");
      const uint32_t blocks = ProcessPool().Count();
      g_snapshots = 0;
      int64_t calls = 0;
      std::chrono::steady_clock::duration closeTime{};
      while (state.KeepRunning()) {
        const bool ended = model.OneCall();
        // The closes run each on a request thread of their own: not the handlers' cost.
        state.PauseTiming();
        const auto closeStart = std::chrono::steady_clock::now();
        const bool closed = CallModel::CloseCalls();
        closeTime += std::chrono::steady_clock::now() - closeStart;
        state.ResumeTiming();
        if (!ended || !closed) {
          state.SkipWithError("the call did not end as a call does");
          break;
        }
        ++calls;
      }
      state.SetItemsProcessed(calls);
      if (ProcessPool().Count() != blocks) state.SkipWithError("the calls left pool blocks behind");
      state.counters["snapshots"] = static_cast<double>(g_snapshots);
      // What the two closes took, apart (real time per call, in microseconds).
      state.counters["close_us"] =
          calls > 0 ? std::chrono::duration<double, std::micro>(closeTime).count() / calls : 0.0;
    }
  }
}

void BM_Call16Lines(benchmark::State& state) {
  RunCalls(state, 16, 0);
}
void BM_Call600Lines(benchmark::State& state) {
  RunCalls(state, 600, 0);
}
void BM_Call600Lines500Calls(benchmark::State& state) {
  RunCalls(state, 600, 500);
}

BENCHMARK(BM_Call16Lines)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_Call600Lines)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_Call600Lines500Calls)->UseRealTime()->MinTime(0.5);

// Keeps the nanoseconds per call (real time) of every run for the closing lines.
class CostReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.error_occurred) continue;
      costs[run.run_name.function_name] =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> costs;  // ns per call
};

}  // namespace

int main(int argc, char** argv) {
  qrvn::testing::TempRoot root;
  SetProviderLogSettings({0, 0});
  // Once for the whole run: the provider's detach waits about a second for its threads.
  if (!ProcessAttach()) {
    std::printf("FAIL: ProcessAttach failed\n");
    return 1;
  }
  InstallCallRelease();
  InstallCallEventHandlers();
  benchmark::Initialize(&argc, argv);
  CostReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  ClearEventHandlers();
  CallRelease() = EmptyCallRelease();
  ProcessDetach();
  const double small = reporter.costs["BM_Call16Lines"];
  const double large = reporter.costs["BM_Call600Lines"];
  const double busy = reporter.costs["BM_Call600Lines500Calls"];
  if (small <= 0 || large <= 0 || busy <= 0) {
    std::printf("FAIL: a run did not complete\n");
    return 1;
  }
  std::printf(
      "one call (9 events): 16 lines %.2f us, 600 lines %.2f us, "
      "600 lines with 500 other calls %.2f us\n",
      small / 1000, large / 1000, busy / 1000);
  const double lines = large / small;
  const double calls = busy / large;
  std::printf("ratio 600 lines / 16 lines: %.2f\n", lines);
  std::printf("ratio 500 other calls / none: %.2f\n", calls);
  // A cost that grows is reported, not failed: it is a speed target, not a correctness one.
  const bool pass = lines < kRatioLimit && calls < kRatioLimit;
  std::printf("%s: both ratios below %.1f\n", pass ? "PASS" : "FAIL", kRatioLimit);
  return 0;
}

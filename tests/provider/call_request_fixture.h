// The call fixture for call-control requests: the scripted PBX in place of the link, a record
// of what the provider's state was at each exchange, completions recorded among the posted
// events (under one lock, since completion threads post too), and the checks that a request
// left nothing behind.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "provider/calls/call_handle.h"
#include "provider/control/request.h"
#include "provider/core/line_lookup.h"
#include "provider/core/process.h"
#include "scripted_pbx.h"

namespace qrvn::testing {

// The provider's state when a command reached the PBX.
struct ExchangeState {
  uint32_t eventDispatchHold = 0;
  uint32_t activeRequests = 0;
  uint32_t providerBusy = 0;
  uint32_t requestCounts = 0;  // of every line together
};

inline std::mutex g_requestEventsMutex;
inline std::vector<ExchangeState>* g_exchangeStates = nullptr;
inline provider::CVN2448Driver* g_requestOwner = nullptr;

inline int32_t RecordingDataComm(uint32_t link, const uint8_t* request, int32_t length,
                                 uint8_t* reply, int32_t replySize) {
  std::lock_guard<std::mutex> lock(g_requestEventsMutex);
  provider::CVN2448Driver& owner = *g_requestOwner;
  ExchangeState state;
  state.eventDispatchHold = owner.admission.eventDispatchHold.load();
  state.activeRequests = owner.admission.activeRequestCount.load();
  state.providerBusy = owner.admission.providerBusy.load();
  for (uint32_t i = 0; i < owner.NumberOfLines(); ++i) {
    state.requestCounts += provider::RequestCount(*owner.parts.session->Line(i)).load();
  }
  g_exchangeStates->push_back(state);
  return ScriptedDataComm(link, request, length, reply, replySize);
}

inline void LockedCallEvent(HTAPILINE line, HTAPICALL call, DWORD msg, DWORD_PTR p1, DWORD_PTR p2,
                            DWORD_PTR p3) {
  std::lock_guard<std::mutex> lock(g_requestEventsMutex);
  RecordCallEvent(line, call, msg, p1, p2, p3);
}

// Completions join the posted events as LINE_REPLY (p1 the request ID, p2 the result).
inline void LockedCompletion(DRV_REQUESTID id, LONG result) {
  std::lock_guard<std::mutex> lock(g_requestEventsMutex);
  KeepCallEvent({nullptr, nullptr, LINE_REPLY, id, static_cast<DWORD_PTR>(result), 0});
}

class CallRequestFixture : public ScriptedPbxFixture {
 protected:
  static constexpr DRV_REQUESTID kRequestId = 0x2A;
  // What a request the provider takes on answers: its request ID.
  static constexpr LONG kAccepted = static_cast<LONG>(kRequestId);

  void SetUp() override {
    ScriptedPbxFixture::SetUp();
    g_requestOwner = &Owner();
    g_exchangeStates = &exchanges_;
    Owner().link.dataComm = &RecordingDataComm;
    Owner().completion = &LockedCompletion;
    for (uint32_t i = 0; i < Owner().NumberOfLines(); ++i) L(i).eventProc = &LockedCallEvent;
  }
  void TearDown() override {
    EXPECT_TRUE(Settled());
    g_exchangeStates = nullptr;
    g_requestOwner = nullptr;
    ScriptedPbxFixture::TearDown();
  }

  static HDRVCALL H(const provider::CallRecord* call) { return provider::CallHandleOf(call); }
  HDRVLINE LineHandle(uint32_t line) { return provider_->Handle(line); }

  // Waits until every completion thread and reply job is over; a watchdog, not a measure of
  // time.
  static bool Settled() {
    for (int i = 0; i < 5000000; ++i) {
      if (provider::Process().outstandingAsyncCount.load() == 0) return true;
      std::this_thread::yield();
    }
    return false;
  }

  // True when nothing of a request is left: the instance free, no request counted on a line
  // or call, no command pending, no completion outstanding, events dispatched again.
  ::testing::AssertionResult NothingLeft() {
    if (!Settled()) return ::testing::AssertionFailure() << "a completion is still outstanding";
    auto& admission = Owner().admission;
    if (admission.providerBusy.load() != 0) return ::testing::AssertionFailure() << "busy";
    if (!admission.providerSemaphore->Wait(0)) {
      return ::testing::AssertionFailure() << "ProviderSemaphore held";
    }
    admission.providerSemaphore->Release();
    if (admission.eventDispatchHold.load() != 0 || admission.activeRequestCount.load() != 0) {
      return ::testing::AssertionFailure() << "event dispatch held or request active";
    }
    for (uint32_t i = 0; i < Owner().NumberOfLines(); ++i) {
      if (provider::RequestCount(L(i)).load() != 0)
        return ::testing::AssertionFailure() << "requestCount " << i;
      for (const provider::CallRecord* call : Calls(i)) {
        if (call->dwRequestsInProgress.load() != 0 || call->bCommandPending.load() != 0) {
          return ::testing::AssertionFailure() << "a call of line " << i << " still counted";
        }
      }
    }
    return ::testing::AssertionSuccess();
  }

  // The completions delivered so far, in order.
  std::vector<PostedEvent> Completions() {
    std::lock_guard<std::mutex> lock(g_requestEventsMutex);
    std::vector<PostedEvent> found;
    for (const PostedEvent& e : events_) {
      if (e.msg == LINE_REPLY) found.push_back(e);
    }
    return found;
  }
  // The posted messages of one kind or another, in order, LINE_REPLY for completions.
  std::vector<DWORD> Messages(std::initializer_list<DWORD> of) {
    std::lock_guard<std::mutex> lock(g_requestEventsMutex);
    std::vector<DWORD> found;
    for (const PostedEvent& e : events_) {
      if (std::find(of.begin(), of.end(), e.msg) != of.end()) found.push_back(e.msg);
    }
    return found;
  }
  void ClearRecords() {
    std::lock_guard<std::mutex> lock(g_requestEventsMutex);
    events_.clear();
    exchanges_.clear();
    pbx_.commands.clear();
  }

  // The provider log's lines without their time stamps.
  static std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    const std::string log = ProviderLogText();
    for (size_t at = log.find("] "); at != std::string::npos; at = log.find("] ", at)) {
      const size_t end = log.find("\r\n", at);
      lines.push_back(log.substr(at + 2, end - at - 2));
      at = end;
    }
    return lines;
  }
  static bool Logged(const std::string& line) {
    const std::vector<std::string> lines = LogLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // An extension's dial-tone call, as the PBX reports an off-hook.
  provider::CallRecord* DialTone(uint16_t deviceId, uint32_t line) {
    Dispatch(provider::kServiceBeginInform, {{1, ExtParam(deviceId)}});
    return Only(line);
  }
  // Both calls of a connected 101 -> 102 call.
  void Connect101To102() {
    Offer101To102();
    Dispatch(provider::kConnectInform, {{1, ExtParam(2)}, {2, ExtParam(1)}});
  }

  // Runs request on 101's connected call against the clearing events and the on-hook report
  // that frees it (its line is not reportable, so the idle call goes with 101's service), 20
  // times: the request either wins or is refused with one of refusals, and nothing is left
  // behind either way.
  void RaceWithTheClearingEvent(const std::function<LONG(HDRVCALL)>& request,
                                std::initializer_list<LONG> refusals) {
    for (int round = 0; round < 20; ++round) {
      Connect101To102();
      provider::CallRecord* call = Only(kExt101);
      ASSERT_NE(call, nullptr);
      const HDRVCALL handle = H(call);
      L(kExt101).lineControlFlag = 1;
      std::atomic<bool> go{false};
      LONG result = 0;
      std::thread racing([&] {
        while (!go.load()) std::this_thread::yield();
        result = request(handle);
      });
      go = true;
      {
        // The event thread's way: the instance taken for the dispatch.
        provider::AdmittedRequest taken;
        const LONG entered =
            provider::EnterRequest(provider::RequestTarget::Line(LineHandle(kSystem)), {}, taken);
        EXPECT_EQ(entered, 0);
        if (entered == 0) {
          Dispatch(provider::kClearInform, {{1, ExtParam(2)}, {2, ExtParam(1)}});
          Dispatch(provider::kClearInform, {{1, ExtParam(1)}, {2, ExtParam(2)}});
          Dispatch(provider::kServiceEndedInform, {{1, ExtParam(1)}});
          provider::LeaveRequest(taken);
        }
      }
      racing.join();
      EXPECT_TRUE(result == static_cast<LONG>(kRequestId) ||
                  std::find(refusals.begin(), refusals.end(), result) != refusals.end())
          << result;
      ASSERT_TRUE(Settled());
      EXPECT_TRUE(Calls(kExt101).empty());
      EXPECT_EQ(provider::CallOfHandle(handle), nullptr);
      L(kExt101).lineControlFlag = 0;
      for (provider::CallRecord* other : Calls(kExt102)) {
        ASSERT_EQ(TSPI_lineCloseCall(H(other)), 0);
      }
      EXPECT_TRUE(NothingLeft());
      ClearRecords();
    }
  }

  std::vector<ExchangeState> exchanges_;
};

}  // namespace qrvn::testing

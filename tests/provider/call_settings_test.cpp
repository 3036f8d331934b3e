// Call data, call treatment and digit gathering through their exported functions, on calls made
// by real PBX events: what is stored and reported and in which order, the CallTreatment command
// the PBX receives, and the gathering timer driven step by step by a test clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "call_fixture.h"
#include "platform/clock.h"
#include "provider/calls/call_handle.h"
#include "provider/core/memory_pool.h"
#include "provider/features/call_treatment.h"
#include "provider/features/digit_gathering.h"

namespace qrvn::provider {
namespace {

using namespace testing;
using Bytes = std::vector<uint8_t>;

// The PBX of the tests: it records every command and accepts, refuses or ignores it.
struct CommandPbx {
  enum class Answer { Accept, Refuse, Fail };
  Answer answer = Answer::Accept;
  std::vector<Bytes> commands;
};
CommandPbx* g_commandPbx = nullptr;

int32_t PbxDataComm(uint32_t, const uint8_t* request, int32_t length, uint8_t* reply, int32_t) {
  g_commandPbx->commands.emplace_back(request, request + length);
  if (g_commandPbx->answer == CommandPbx::Answer::Fail) return -1;
  const uint8_t kind =
      g_commandPbx->answer == CommandPbx::Answer::Accept ? kKindPositiveReply : kKindNegativeReply;
  const uint8_t answer[] = {request[0], kind, request[2], 0};
  std::memcpy(reply, answer, sizeof answer);
  return sizeof answer;
}

// The parameters of a command by tag.
std::map<uint8_t, Bytes> ParamsOf(const Bytes& message) {
  std::map<uint8_t, Bytes> params;
  for (size_t p = 4; p + 3 <= message.size();) {
    const size_t length = (size_t{message[p + 1]} << 8) | message[p + 2];
    params[message[p]] = Bytes(message.begin() + static_cast<long>(p + 3),
                               message.begin() + static_cast<long>(p + 3 + length));
    p += 3 + length;
  }
  return params;
}

// Completions join the posted events, so that their order with line events shows.
void RecordCompletion(DRV_REQUESTID id, LONG result) {
  KeepCallEvent({nullptr, nullptr, LINE_REPLY, id, static_cast<DWORD_PTR>(result), 0});
}

class CallSettingsTest : public CallFixture {
 protected:
  static constexpr DRV_REQUESTID kRequestId = 0x2A;

  void SetUp() override {
    CallFixture::SetUp();
    g_commandPbx = &pbx_;
    lines_ = std::make_unique<ModelDirectoryLines>(Owner());
    directory_->SetLines(lines_.get());
    Owner().link.dataComm = &PbxDataComm;
    Owner().completion = &RecordCompletion;
    OpenAll();
  }
  void TearDown() override {
    ASSERT_TRUE(Eventually([] { return Process().outstandingAsyncCount.load() == 0; }));
    directory_->SetLines(nullptr);
    CallFixture::TearDown();
    g_commandPbx = nullptr;
  }

  // Dispatches an event with the instance taken, as the event thread does, so that gathering
  // threads report only between events.
  void DispatchTaken(uint8_t code, const Params& params) {
    AdmittedRequest taken;
    ASSERT_EQ(EnterRequest(RequestTarget::Line(provider_->Handle(kSystem)), {}, taken), 0);
    Dispatch(code, params);
    LeaveRequest(taken);
  }
  // An extension's dial-tone call.
  CallRecord* DialTone(uint16_t deviceId, uint32_t line) {
    DispatchTaken(kServiceBeginInform, {{1, ExtParam(deviceId)}});
    return Only(line);
  }
  static HDRVCALL H(CallRecord* call) { return CallHandleOf(call); }
  // The messages posted since the test began, in order (LINE_REPLY: a completion).
  std::vector<DWORD> Messages(std::initializer_list<DWORD> of) {
    std::vector<DWORD> found;
    for (const PostedEvent& e : events_) {
      for (DWORD msg : of) {
        if (e.msg == msg) found.push_back(msg);
      }
    }
    return found;
  }
  std::vector<PostedEvent> Completions() {
    std::vector<PostedEvent> found;
    for (const PostedEvent& e : events_) {
      if (e.msg == LINE_REPLY) found.push_back(e);
    }
    return found;
  }
  static Bytes CallData(CallRecord* call) {
    const LINECALLINFO* info = InfoOf(call);
    const auto* data = reinterpret_cast<const uint8_t*>(info) + info->dwCallDataOffset;
    return Bytes(data, data + info->dwCallDataSize);
  }

  CommandPbx pbx_;
  std::unique_ptr<ModelDirectoryLines> lines_;
};

// ---- Call data ----

TEST_F(CallSettingsTest, CallDataOfAtMost128BytesIsStoredAndReportedBeforeTheCompletion) {
  CallRecord* call = DialTone(1, kExt101);
  ASSERT_NE(call, nullptr);
  Bytes data(129);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);

  EXPECT_EQ(TSPI_lineSetCallData(kRequestId, H(call), data.data(), 129), LINEERR_INVALPARAM);
  EXPECT_TRUE(Completions().empty());
  EXPECT_EQ(InfoOf(call)->dwCallDataSize, kCallDataSize);  // untouched: still no call data

  events_.clear();
  ASSERT_EQ(TSPI_lineSetCallData(kRequestId, H(call), data.data(), 128),
            static_cast<LONG>(kRequestId));
  EXPECT_EQ(CallData(call), Bytes(data.begin(), data.begin() + 128));
  // The application hears of the new data before the request completes.
  EXPECT_EQ(Messages({LINE_CALLINFO, LINE_REPLY}), (std::vector<DWORD>{LINE_CALLINFO, LINE_REPLY}));
  EXPECT_EQ(Posted(kExt101, LINE_CALLINFO)[0].p1, LINECALLINFOSTATE_CALLDATA);
  ASSERT_EQ(Completions().size(), 1u);
  EXPECT_EQ(Completions()[0].p1, kRequestId);
  EXPECT_EQ(Completions()[0].p2, 0u);
  EXPECT_EQ(Owner().admission.providerBusy.load(), 0u);
  EXPECT_EQ(call->dwRequestsInProgress.load(), 0u);
  EXPECT_EQ(L(kExt101).requestCount, 0u);
  EXPECT_NE(ProviderLogText().find("LINE_REPLY, RequestID=x2a, Code=0"), std::string::npos);
}

TEST_F(CallSettingsTest, CallDataSetAfterEmptyCallDataIsStoredLikeAnyOther) {
  CallRecord* call = DialTone(1, kExt101);
  const Bytes first = {1, 2, 3, 4, 5};
  const Bytes later = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  ASSERT_EQ(TSPI_lineSetCallData(1, H(call), const_cast<uint8_t*>(first.data()), 5), 1);
  ASSERT_EQ(TSPI_lineSetCallData(2, H(call), nullptr, 0), 2);
  EXPECT_EQ(InfoOf(call)->dwCallDataSize, 0u);
  const auto* area = reinterpret_cast<const uint8_t*>(InfoOf(call)) + kCallDataOffset;
  EXPECT_EQ(Bytes(area, area + 5), Bytes(5, 0));  // the old data is gone
  ASSERT_EQ(TSPI_lineSetCallData(3, H(call), const_cast<uint8_t*>(later.data()), 10), 3);
  EXPECT_EQ(CallData(call), later);
  EXPECT_EQ(Posted(kExt101, LINE_CALLINFO).size(), 3u);
  EXPECT_EQ(Completions().size(), 3u);
}

TEST_F(CallSettingsTest, CallDataNeedsItsBufferAndALiveCall) {
  CallRecord* call = DialTone(1, kExt101);
  EXPECT_EQ(TSPI_lineSetCallData(kRequestId, H(call), nullptr, 4), LINEERR_INVALPARAM);
  ASSERT_EQ(TSPI_lineCloseCall(H(call)), 0);
  uint8_t byte = 7;
  EXPECT_EQ(TSPI_lineSetCallData(kRequestId, H(call), &byte, 1), LINEERR_INVALCALLHANDLE);
  EXPECT_TRUE(Completions().empty());
  EXPECT_EQ(Owner().admission.providerBusy.load(), 0u);
}

// ---- Call treatment ----

TEST_F(CallSettingsTest, TreatmentTableAndItsModelConditions) {
  struct Case {
    DWORD treatment;
    Bytes value;  // empty: refused on every model
  };
  const Case cases[] = {
      {LINECALLTREATMENT_SILENCE, {5, 0, 0}},
      {LINECALLTREATMENT_BUSY, {5, 1, 0x21}},
      {0x200, {5, 1, 'A'}},
      {0x203, {5, 1, 'D'}},
      {0x211, {5, 3, 1}},
      {0x214, {5, 3, 4}},
      {0x231, {5, 2, 1}},
      {0x234, {5, 2, 4}},
      {0x241, {5, 1, 1}},
      {0x244, {5, 1, 4}},
      {0x251, {5, 1, 0x11}},
      {0x252, {5, 1, 0x12}},
      {0x261, {5, 1, '1'}},
      {0x271, {5, 1, 'Q'}},
      {LINECALLTREATMENT_RINGBACK, {}},
      {LINECALLTREATMENT_MUSIC, {}},
      {0x204, {}},
      {0x210, {}},
      {0x235, {}},
      {0x21A, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.treatment);
    for (uint32_t type = 1; type <= 6; ++type) {
      const auto value = TreatmentValue(c.treatment, PbxModelOf(type));
      EXPECT_EQ(value.has_value(), !c.value.empty());
      if (value) {
        EXPECT_EQ(Bytes(value->begin(), value->end()), c.value);
      }
    }
  }
  // The further messages: 0x215..0x218 on the VN9000 and VN1224, 0x219 on the VN1224 only.
  for (uint32_t type = 1; type <= 6; ++type) {
    SCOPED_TRACE(type);
    const PbxModel model = PbxModelOf(type);
    const bool vn9000OrVn1224 = model == PbxModel::VN9000 || model == PbxModel::VN1224;
    EXPECT_EQ(TreatmentValue(0x215, model).has_value(), vn9000OrVn1224);
    EXPECT_EQ(TreatmentValue(0x218, model).has_value(), vn9000OrVn1224);
    EXPECT_EQ(TreatmentValue(0x219, model).has_value(), model == PbxModel::VN1224);
  }
  EXPECT_EQ(*TreatmentValue(0x218, PbxModel::VN9000), (std::array<uint8_t, 3>{5, 3, 8}));
  EXPECT_EQ(*TreatmentValue(0x219, PbxModel::VN1224), (std::array<uint8_t, 3>{5, 3, 9}));
}

TEST_F(CallSettingsTest, ConfirmationToneAtDialToneGoesToTheCallsOwnDevice) {
  CallRecord* call = DialTone(1, kExt101);
  ASSERT_EQ(TSPI_lineSetCallTreatment(kRequestId, H(call), 0x202), static_cast<LONG>(kRequestId));
  ASSERT_EQ(pbx_.commands.size(), 1u);
  EXPECT_EQ(pbx_.commands[0][0], kCallTreatmentCommand);
  EXPECT_EQ(pbx_.commands[0][1], kKindRequest);
  auto params = ParamsOf(pbx_.commands[0]);
  EXPECT_EQ(params[1], kDevice101);
  EXPECT_EQ(params[2], (Bytes{5, 1, 0x43}));
  EXPECT_EQ(InfoOf(call)->dwCallTreatment, 0x202u);
  ASSERT_TRUE(Eventually([] { return Process().outstandingAsyncCount.load() == 0; }));
  ASSERT_EQ(Completions().size(), 1u);
  EXPECT_EQ(Completions()[0].p1, kRequestId);
  EXPECT_EQ(Completions()[0].p2, 0u);
  EXPECT_EQ(Owner().admission.providerBusy.load(), 0u);
  const std::string log = ProviderLogText();
  EXPECT_NE(log.find(LogFormat("TSPI_lineSetCallTreatment( hdCall=x%" PRIxPTR " )",
                               reinterpret_cast<uintptr_t>(H(call)))),
            std::string::npos);
  EXPECT_NE(log.find("TSPI_lineSetCallTreatment = x2a"), std::string::npos);
}

TEST_F(CallSettingsTest, MusicOnAHeldCallGoesToTheHeldParty) {
  Offer101To102();
  Dispatch(kConnectInform, {{1, ExtParam(2)}, {2, ExtParam(1)}});
  CallRecord* call = Only(kExt101);
  ASSERT_EQ(StateOf(call), LINECALLSTATE_CONNECTED);
  call->pCallStatus->dwCallState = LINECALLSTATE_ONHOLD;  // 101 holds 102
  ASSERT_EQ(TSPI_lineSetCallTreatment(kRequestId, H(call), 0x232), static_cast<LONG>(kRequestId));
  ASSERT_EQ(pbx_.commands.size(), 1u);
  auto params = ParamsOf(pbx_.commands[0]);
  EXPECT_EQ(params[1], kDevice102);
  EXPECT_EQ(params[2], (Bytes{5, 2, 2}));

  // Without its link the held call has nobody to play to.
  CallRecord* held = Only(kExt102);
  held->pCallStatus->dwCallState = LINECALLSTATE_ONHOLD;
  ClearLink(held);
  EXPECT_EQ(TSPI_lineSetCallTreatment(kRequestId, H(held), 0x232), LINEERR_INVALCALLHANDLE);
  EXPECT_EQ(pbx_.commands.size(), 1u);
}

TEST_F(CallSettingsTest, TreatmentsRefusedBeforeThePbxIsAsked) {
  CallRecord* dialTone = DialTone(3, kExt103);
  Offer101To102();
  CallRecord* offered = Only(kExt102);
  struct Case {
    CallRecord* call;
    DWORD treatment;
    LONG result;
  };
  const Case cases[] = {
      {dialTone, 0x211, LINEERR_INVALCALLSTATE},  // OGM01: only confirmations at dial tone
      {dialTone, LINECALLTREATMENT_BUSY, LINEERR_INVALCALLSTATE},
      {offered, 0x200, LINEERR_INVALCALLSTATE},  // neither dial tone nor held
      {dialTone, 0x219, LINEERR_INVALPARAM},     // not offered by this model (VN2448)
      {dialTone, 0x215, LINEERR_INVALPARAM},
      {dialTone, 0x2, LINEERR_INVALPARAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.treatment);
    EXPECT_EQ(TSPI_lineSetCallTreatment(kRequestId, H(c.call), c.treatment), c.result);
  }
  EXPECT_TRUE(pbx_.commands.empty());
  EXPECT_TRUE(Completions().empty());
  EXPECT_EQ(InfoOf(dialTone)->dwCallTreatment, 0u);
  EXPECT_EQ(Owner().admission.providerBusy.load(), 0u);
}

TEST_F(CallSettingsTest, TreatmentThePbxRefusesOrNeverAnswersFails) {
  CallRecord* call = DialTone(1, kExt101);
  for (CommandPbx::Answer answer : {CommandPbx::Answer::Refuse, CommandPbx::Answer::Fail}) {
    pbx_.answer = answer;
    EXPECT_EQ(TSPI_lineSetCallTreatment(kRequestId, H(call), 0x200), LINEERR_OPERATIONFAILED);
  }
  EXPECT_EQ(pbx_.commands.size(), 2u);
  EXPECT_EQ(InfoOf(call)->dwCallTreatment, 0u);
  EXPECT_TRUE(Completions().empty());
  EXPECT_EQ(Owner().admission.providerBusy.load(), 0u);
  EXPECT_EQ(call->dwRequestsInProgress.load(), 0u);
}

TEST_F(CallSettingsTest, GetIdOfACallAnswersItsLinesDeviceId) {
  CallRecord* call = DialTone(2, kExt102);
  uint32_t answer[7] = {28};
  auto* id = reinterpret_cast<VARSTRING*>(answer);
  ASSERT_EQ(TSPI_lineGetID(nullptr, 0, H(call), LINECALLSELECT_CALL, id, u"tapi/LINE", nullptr), 0);
  EXPECT_EQ(answer[6], kBase + kExt102);
  EXPECT_EQ(Owner().admission.providerBusy.load(), 0u);
  EXPECT_EQ(call->dwRequestsInProgress.load(), 0u);
  ASSERT_EQ(TSPI_lineCloseCall(H(call)), 0);
  EXPECT_EQ(TSPI_lineGetID(nullptr, 0, H(call), LINECALLSELECT_CALL, id, u"tapi/line", nullptr),
            LINEERR_INVALCALLHANDLE);
}

// ---- Digit gathering ----

// A clock that moves only when the test advances it, and counts the timed waits that began, so
// that a test can step a waiting thread one wait at a time.
class StepClock final : public platform::Clock {
 public:
  uint64_t NowMs() override { return now_.load(); }
  void SleepMs(uint32_t ms) override {
    std::mutex mutex;
    std::condition_variable cv;
    std::unique_lock lock(mutex);
    WaitUntil(lock, cv, NowMs() + ms, [] { return false; });
  }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 uint64_t deadlineMs, const std::function<bool()>& ready) override {
    lock.unlock();
    {
      std::lock_guard guard(mutex_);
      waiters_.push_back({lock.mutex(), &cv});
      ++begun_;
    }
    lock.lock();
    bool result = true;
    while (!ready()) {
      if (free_.load()) now_ = std::max<uint64_t>(now_.load(), deadlineMs);
      if (now_.load() >= deadlineMs) {
        result = false;
        break;
      }
      cv.wait(lock);
    }
    lock.unlock();
    {
      std::lock_guard guard(mutex_);
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (it->cv == &cv) {
          waiters_.erase(it);
          break;
        }
      }
    }
    lock.lock();
    return result;
  }
  // Moves time forward and wakes every waiter.
  void Advance(uint64_t ms) {
    now_ += ms;
    std::lock_guard guard(mutex_);
    for (const Waiter& waiter : waiters_) {
      std::lock_guard waiterGuard(*waiter.mutex);
      waiter.cv->notify_all();
    }
  }
  // The number of timed waits that began.
  uint64_t Begun() {
    std::lock_guard guard(mutex_);
    return begun_;
  }
  // From now on every wait ends at once at its deadline (a test ending with threads waiting).
  void RunFree() {
    free_ = true;
    Advance(0);
  }

 private:
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
  };
  std::atomic<uint64_t> now_{5000};
  std::atomic<bool> free_{false};
  std::mutex mutex_;
  std::vector<Waiter> waiters_;
  uint64_t begun_ = 0;
};

class GatherTest : public CallSettingsTest {
 protected:
  void SetUp() override {
    CallSettingsTest::SetUp();
    platform::SetCurrentClock(&clock_);
  }
  void TearDown() override {
    clock_.RunFree();
    // The instance goes only after every gathering thread has ended.
    CallSettingsTest::TearDown();
    platform::SetCurrentClock(nullptr);
  }
  LONG Gather(CallRecord* call, char16_t* digits, DWORD numDigits, DWORD firstDigitTimeout,
              DWORD endToEndId = 0x77, DWORD modes = LINEDIGITMODE_DTMF) {
    return TSPI_lineGatherDigits(H(call), endToEndId, modes, digits, numDigits, nullptr,
                                 firstDigitTimeout, 0);
  }
  LONG Cancel(CallRecord* call) { return Gather(call, nullptr, 0, 0); }
  // Starts a gathering and waits until its timer waits for its first step: from then on it moves
  // only when the test advances the clock, never while the test makes requests of its own.
  void Start(CallRecord* call, char16_t* digits, DWORD numDigits, DWORD endToEndId = 0x77) {
    const uint64_t begun = clock_.Begun();
    ASSERT_EQ(Gather(call, digits, numDigits, 180000, endToEndId), 0);
    ASSERT_TRUE(TimerWaits(begun + 1));
  }
  uint32_t Timers() { return Owner().admission.activeRequestCount.load(); }
  // True once count timed waits have begun; false when the gathering threads ended first.
  bool TimerWaits(uint64_t count) {
    Eventually([&] { return clock_.Begun() >= count || Timers() == 0; });
    return clock_.Begun() >= count;
  }
  // Lets the gathering threads step until every one has ended.
  void StepUntilEnded() {
    for (int i = 0; i < 100000 && Timers() != 0; ++i) {
      clock_.Advance(kGatherStepMs);
      std::this_thread::yield();
    }
    ASSERT_EQ(Timers(), 0u);
  }
  // Runs what stops the call's gathering and waits for it (an event or request that clears or
  // dials on the call) on a thread of its own. Time moves one step once the stop was asked for,
  // and no further until the timer has stopped: the wait never runs out on a busy machine.
  void StopStepping(CallRecord* call, const std::function<void()>& stops) {
    std::atomic<bool> done{false};
    std::thread stopping([&] {
      stops();
      done = true;
    });
    EXPECT_TRUE(Eventually([&] { return call->dwGatherState.load() == kGatherStopAsked; }));
    clock_.Advance(kGatherStepMs);
    // The record may go as soon as the timer has stopped: its count is watched, not the call.
    EXPECT_TRUE(Eventually([&] { return Timers() == 0; }));
    for (int i = 0; i < 100000 && !done.load(); ++i) {
      clock_.Advance(kGatherStepMs);
      std::this_thread::yield();
    }
    stopping.join();
  }
  std::vector<PostedEvent> Reports(uint32_t line) { return Posted(line, LINE_GATHERDIGITS); }
  void Keyed(const std::vector<uint8_t>& device, const std::string& digits) {
    Bytes value{0x00};
    value.insert(value.end(), digits.begin(), digits.end());
    DispatchTaken(kReportDTMF, {{1, device}, {2, value}});
  }

  StepClock clock_;
};

TEST_F(GatherTest, FirstDigitTimeOutEndsTheGatheringAfterElevenSteps) {
  CallRecord* call = DialTone(1, kExt101);
  std::u16string digits(200, u'#');
  const uint64_t begun = clock_.Begun();
  ASSERT_EQ(Gather(call, digits.data(), 200, 100), 0);
  EXPECT_EQ(Timers(), 1u);
  for (uint64_t step = 1; step <= 10; ++step) {
    ASSERT_TRUE(TimerWaits(begun + step));
    clock_.Advance(kGatherStepMs);
  }
  // Ten steps are 100 ms, not more: the timer waits once more.
  ASSERT_TRUE(TimerWaits(begun + 11));
  EXPECT_TRUE(Reports(kExt101).empty());
  clock_.Advance(kGatherStepMs);
  ASSERT_TRUE(Eventually([&] { return Timers() == 0; }));
  ASSERT_EQ(Reports(kExt101).size(), 1u);
  const PostedEvent report = Reports(kExt101)[0];
  EXPECT_EQ(report.call, call->htCall);
  EXPECT_EQ(report.p1, LINEGATHERTERM_FIRSTTIMEOUT);
  EXPECT_EQ(report.p2, 0x77u);
  EXPECT_EQ(report.p3, 0u);
  EXPECT_EQ(call->dwGatherState.load(), kGatherTimedOut);
  EXPECT_EQ(call->lpsGatherBuffer, nullptr);
  EXPECT_EQ(digits, std::u16string(200, u'#'));
  EXPECT_EQ(Owner().admission.providerBusy.load(), 0u);
  EXPECT_EQ(call->dwRequestsInProgress.load(), 0u);

  // The call has gathered: a second request answers 1 and starts nothing.
  EXPECT_EQ(Gather(call, digits.data(), 200, 100), 1);
  EXPECT_EQ(Timers(), 0u);
  const std::string log = ProviderLogText();
  EXPECT_NE(log.find(LogFormat("TSPI_lineGatherDigits( hdCall=x%" PRIxPTR " )",
                               reinterpret_cast<uintptr_t>(H(call)))),
            std::string::npos);
  EXPECT_NE(log.find("TSPI_lineGatherDigits = x1"), std::string::npos);
}

TEST_F(GatherTest, KeyedDigitsEndTheGatheringInTheApplicationsBuffer) {
  CallRecord* call = DialTone(1, kExt101);
  std::u16string digits(200, u'#');
  Start(call, digits.data(), 200, 0x55);
  Keyed(ExtParam(1), "1234");
  StepUntilEnded();
  ASSERT_EQ(Reports(kExt101).size(), 1u);
  const PostedEvent report = Reports(kExt101)[0];
  EXPECT_EQ(report.p1, LINEGATHERTERM_TERMDIGIT);
  EXPECT_EQ(report.p2, 0x55u);
  EXPECT_EQ(report.p3, 5000u);  // the tick count when the digits came
  EXPECT_EQ(digits.substr(0, 6), std::u16string(u"1234\0#", 6));
  EXPECT_EQ(call->dwGatherState.load(), kGatherDigits);
}

TEST_F(GatherTest, DigitsNeverPassTheRoomTheApplicationGave) {
  struct Case {
    DWORD numDigits;
    DWORD termination;
    std::u16string buffer;  // after the digits came, 8 units
  };
  const Case cases[] = {
      {1, LINEGATHERTERM_BUFFERFULL, std::u16string(u"1#######")},
      {4, LINEGATHERTERM_TERMDIGIT, std::u16string(u"1234####")},
      {6, LINEGATHERTERM_TERMDIGIT, std::u16string(u"1234\0###", 8)},
  };
  const uint16_t devices[] = {1, 2, 3};
  const uint32_t lines[] = {kExt101, kExt102, kExt103};
  std::u16string buffers[3];
  for (int i = 0; i < 3; ++i) {
    CallRecord* call = DialTone(devices[i], lines[i]);
    buffers[i] = std::u16string(8, u'#');
    Start(call, buffers[i].data(), cases[i].numDigits);
    Keyed(ExtParam(devices[i]), "1234");
  }
  StepUntilEnded();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].numDigits);
    ASSERT_EQ(Reports(lines[i]).size(), 1u);
    EXPECT_EQ(Reports(lines[i])[0].p1, cases[i].termination);
    EXPECT_EQ(buffers[i], cases[i].buffer);
  }
}

TEST_F(GatherTest, RequestsRefusedBeforeAnyGatheringStarts) {
  CallRecord* call = DialTone(3, kExt103);
  Offer101To102();
  CallRecord* offered = Only(kExt102);
  char16_t buffer[8] = {};
  struct Case {
    CallRecord* call;
    DWORD numDigits;
    DWORD timeout;
    DWORD modes;
    LONG result;
  };
  const Case cases[] = {
      {call, 0, 100, LINEDIGITMODE_DTMF, LINEERR_INVALPARAM},  // no room for a digit
      {call, 4, 180001, LINEDIGITMODE_DTMF, LINEERR_INVALPARAM},
      {call, 4, 100, 0, LINEERR_INVALDIGITMODE},
      {call, 4, 100, LINEDIGITMODE_DTMFEND, LINEERR_INVALDIGITMODE},
      {offered, 4, 100, LINEDIGITMODE_DTMF, LINEERR_INVALCALLSTATE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.numDigits * 1000 + c.modes);
    EXPECT_EQ(Gather(c.call, buffer, c.numDigits, c.timeout, 1, c.modes), c.result);
  }
  EXPECT_EQ(Timers(), 0u);
  EXPECT_EQ(call->dwGatherState.load(), 0u);
  // A handle that is no call record is refused before admission.
  uint8_t foreign[sizeof(CallRecord)] = {};
  EXPECT_EQ(TSPI_lineGatherDigits(reinterpret_cast<HDRVCALL>(foreign), 0, LINEDIGITMODE_DTMF,
                                  buffer, 4, nullptr, 100, 0),
            LINEERR_INVALCALLHANDLE);
  EXPECT_NE(ProviderLogText().find("TSPI_lineGatherDigits = LINEERR_INVALCALLHANDLE"),
            std::string::npos);
  // Both modes together are a gathering: it is the one request that starts a timer.
  EXPECT_EQ(Gather(call, buffer, 4, 100, 1, LINEDIGITMODE_PULSE | LINEDIGITMODE_DTMF), 0);
  EXPECT_EQ(Timers(), 1u);
  EXPECT_EQ(Cancel(call), 0);
  StepUntilEnded();
}

TEST_F(GatherTest, CancelReportsTheEndAndDigitsForANonGatheringCallEndTheEvent) {
  CallRecord* idle101 = DialTone(1, kExt101);
  CallRecord* call = DialTone(2, kExt102);
  std::u16string digits(8, u'#');
  Start(call, digits.data(), 8, 0x99);
  // 101's dial-tone call gathers nothing: the event ends there and 102 gets no digits.
  Keyed(DeviceList({1, 2}), "55");
  EXPECT_EQ(call->dwGatherState.load(), kGatherActive);
  EXPECT_EQ(idle101->dwGatherState.load(), 0u);
  ASSERT_EQ(Cancel(call), 0);
  StepUntilEnded();
  ASSERT_EQ(Reports(kExt102).size(), 1u);
  EXPECT_EQ(Reports(kExt102)[0].p1, LINEGATHERTERM_CANCEL);
  EXPECT_EQ(Reports(kExt102)[0].p2, 0x99u);
  EXPECT_EQ(Reports(kExt102)[0].p3, 0u);
  EXPECT_EQ(digits, std::u16string(8, u'#'));
  // Digits after the end are not written into a buffer the application has back.
  Keyed(ExtParam(2), "12");
  EXPECT_EQ(digits, std::u16string(8, u'#'));
  EXPECT_EQ(Cancel(call), 0);  // nothing left to cancel
  EXPECT_EQ(call->dwGatherState.load(), kGatherCancelled);
}

TEST_F(GatherTest, DiallingStopsTheGatheringWhileTheEventWaits) {
  CallRecord* call = DialTone(1, kExt101);
  std::u16string digits(8, u'#');
  Start(call, digits.data(), 8, 0x31);
  StopStepping(call, [&] { DispatchTaken(kDialingInform, {{1, ExtParam(1)}, {2, ExtParam(2)}}); });
  ASSERT_TRUE(Eventually([&] { return Timers() == 0; }));
  EXPECT_EQ(call->dwGatherState.load(), kGatherStopped);
  ASSERT_EQ(Reports(kExt101).size(), 1u);
  EXPECT_EQ(Reports(kExt101)[0].p1, LINEGATHERTERM_CANCEL);
  EXPECT_EQ(Reports(kExt101)[0].p2, 0x31u);
  EXPECT_NE(StateOf(call), LINECALLSTATE_DIALTONE);  // the dialling went on
}

TEST_F(GatherTest, TheKeyedBlockEndsTheGatheringWhateverTheInterDigitTimeOut) {
  // The PBX reports the keyed digits as one block, and the block ends the gathering: it needs
  // no termination digit, and there is no inter-digit time-out to wait for.
  CallRecord* call = DialTone(1, kExt101);
  std::u16string digits(8, u'#');
  const uint64_t begun = clock_.Begun();
  ASSERT_EQ(
      TSPI_lineGatherDigits(H(call), 0x66, LINEDIGITMODE_DTMF, digits.data(), 8, u"#", 180000, 50),
      0);
  ASSERT_TRUE(TimerWaits(begun + 1));
  Keyed(ExtParam(1), "12");
  StepUntilEnded();
  // Well past the inter-digit time-out, nothing more comes.
  for (int i = 0; i < 20; ++i) clock_.Advance(kGatherStepMs);
  ASSERT_EQ(Reports(kExt101).size(), 1u);
  EXPECT_EQ(Reports(kExt101)[0].p1, LINEGATHERTERM_TERMDIGIT);
  EXPECT_EQ(Reports(kExt101)[0].p2, 0x66u);
  EXPECT_EQ(digits, std::u16string(u"12\0#####", 8));
}

TEST_F(GatherTest, ASecondGatheringLeavesTheRunningOneToEndOnceIntoItsOwnBuffer) {
  CallRecord* call = DialTone(1, kExt101);
  std::u16string first(8, u'#');
  std::u16string second(8, u'#');
  Start(call, first.data(), 8, 0x11);
  // A call gathers once at a time: the second request changes nothing and starts no timer.
  EXPECT_EQ(Gather(call, second.data(), 8, 100, 0x22), 1);
  EXPECT_EQ(Timers(), 1u);
  Keyed(ExtParam(1), "12");
  StepUntilEnded();
  EXPECT_EQ(Cancel(call), 0);  // ended: nothing left to cancel, nothing more reported
  Keyed(ExtParam(1), "34");
  ASSERT_EQ(Reports(kExt101).size(), 1u);
  EXPECT_EQ(Reports(kExt101)[0].p1, LINEGATHERTERM_TERMDIGIT);
  EXPECT_EQ(Reports(kExt101)[0].p2, 0x11u);
  EXPECT_EQ(first, std::u16string(u"12\0#####", 8));
  EXPECT_EQ(second, std::u16string(8, u'#'));
  EXPECT_EQ(call->dwGatherState.load(), kGatherDigits);
}

TEST_F(GatherTest, ClearingACallThatGathersReportsItsEndOnceBeforeTheCallGoes) {
  struct Case {
    const char* what;
    std::function<void(CallRecord*)> clear;
  };
  const Case cases[] = {
      {"the user hangs up",
       [this](CallRecord*) {
         DispatchTaken(kServiceEndedInform, {{1, ExtParam(1)}});
       }},
      {"the application closes the call",
       [](CallRecord* call) { EXPECT_EQ(TSPI_lineCloseCall(H(call)), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    events_.clear();
    CallRecord* call = DialTone(1, kExt101);
    ASSERT_NE(call, nullptr);
    const HDRVCALL handle = H(call);
    std::u16string digits(8, u'#');
    Start(call, digits.data(), 8, 0x41);
    StopStepping(call, [&] { c.clear(call); });
    ASSERT_TRUE(Eventually([&] { return Timers() == 0; }));
    ASSERT_EQ(Reports(kExt101).size(), 1u);
    EXPECT_EQ(Reports(kExt101)[0].p1, LINEGATHERTERM_CANCEL);
    EXPECT_EQ(Reports(kExt101)[0].p2, 0x41u);
    EXPECT_EQ(Reports(kExt101)[0].p3, 0u);
    EXPECT_EQ(digits, std::u16string(8, u'#'));
    // The application hears the gathering end before its call goes idle.
    const auto gathered = std::find_if(events_.begin(), events_.end(), [](const PostedEvent& e) {
      return e.msg == LINE_GATHERDIGITS;
    });
    const auto idle = std::find_if(events_.begin(), events_.end(), [](const PostedEvent& e) {
      return e.msg == LINE_CALLSTATE && e.p1 == LINECALLSTATE_IDLE;
    });
    EXPECT_LT(gathered, idle);
    // Digits keyed after the end go nowhere.
    Keyed(ExtParam(1), "12");
    EXPECT_EQ(digits, std::u16string(8, u'#'));
    if (CallOfHandle(handle) != nullptr) {
      EXPECT_EQ(call->dwGatherState.load(), kGatherStopped);
      ASSERT_EQ(TSPI_lineCloseCall(handle), 0);
    }
    EXPECT_EQ(Reports(kExt101).size(), 1u);
  }
}

TEST_F(GatherTest, TheTimerEndsSilentlyWhenItsCallIsReleasedAtLineClose) {
  CallRecord* call = DialTone(1, kExt101);
  std::u16string digits(8, u'#');
  Start(call, digits.data(), 8);
  ASSERT_EQ(TSPI_lineClose(reinterpret_cast<HDRVLINE>(&L(kExt101))), 0);
  ASSERT_NE(IsBadBlock(call, sizeof(CallRecord)), 0);
  // A new dial-tone call elsewhere may take the freed block; the timer must not take it for its
  // own.
  CallRecord* other = DialTone(2, kExt102);
  std::u16string otherDigits(8, u'#');
  Start(other, otherDigits.data(), 8);
  ASSERT_EQ(Cancel(other), 0);
  StepUntilEnded();
  EXPECT_TRUE(Reports(kExt101).empty());
  EXPECT_EQ(Reports(kExt102).size(), 1u);
  EXPECT_EQ(digits, std::u16string(8, u'#'));
}

}  // namespace
}  // namespace qrvn::provider

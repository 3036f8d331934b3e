// Event posting and asynchronous completions: the filtering of PostLineEvent, its trace
// texts, and the order in which a reply job reports and releases the instance.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "provider/core/cvn2448_driver.h"
#include "provider/core/line_events.h"

#include "provider/calls/call_record.h"
#include "provider/core/process.h"
#include "provider_test_support.h"
#include "tests/support/temp_root.h"

namespace qrvn::provider {
namespace {

using testing::Hex;

// Keeps every argument the line callback received, in delivery order.
struct Delivered {
  HTAPILINE line;
  HTAPICALL call;
  DWORD msg;
  DWORD_PTR p1, p2, p3;
};
std::vector<Delivered> g_delivered;

void OnLineEvent(HTAPILINE line, HTAPICALL call, DWORD msg, DWORD_PTR p1, DWORD_PTR p2,
                 DWORD_PTR p3) {
  g_delivered.push_back({line, call, msg, p1, p2, p3});
}

// Returns the last complete log line after the header at kLogFirstLine, cut after the first "] "
// so the timestamp is dropped. For a log ending "\r\n[stamp] X\r\n" it gives "X"; a log that is
// shorter than the header or has no line end after it gives an empty string.
std::string ProviderLogTail() {
  std::string log = testing::ProviderLogText();
  if (log.size() < kLogFirstLine) return {};
  size_t end = log.rfind("\r\n");
  if (end == std::string::npos || end < kLogFirstLine) return {};
  size_t start = log.rfind("\r\n", end - 1);
  // When no earlier line end lies past the header, the line starts at kLogFirstLine; otherwise it
  // starts after the CR LF pair.
  start = (start == std::string::npos || start < kLogFirstLine) ? kLogFirstLine : start + 2;
  std::string line = log.substr(start, end - start);
  size_t stamp = line.find("] ");
  // A line without "] " is returned whole.
  return stamp == std::string::npos ? line : line.substr(stamp + 2);
}

class LineEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ProcessAttach());
    SetProviderLogSettings({1, 4000000});
    g_delivered.clear();
    // The fixture's line is a standalone LineDevice: in service, with a status block, a TAPI
    // handle and a callback, which is what PostLineEvent treats as an open line.
    status_.dwTotalSize = sizeof status_;
    status_.dwDevStatusFlags = LINEDEVSTATUSFLAGS_INSERVICE;
    line_.devStatus = &status_;
    line_.htLine = reinterpret_cast<HTAPILINE>(uintptr_t{0x4711});
    line_.eventProc = &OnLineEvent;
    call_.htCall = reinterpret_cast<HTAPICALL>(uintptr_t{0x815});
  }
  void TearDown() override {
    ProcessDetach();
    SetProviderLogSettings({0, 0});
  }

  testing::TempRoot root_;
  LINEDEVSTATUS status_{};
  LineDevice line_;
  CallRecord call_;
};

// One message and the Msg, Param1 and Param2 texts of its trace.
struct TraceCase {
  DWORD msg;
  DWORD_PTR p1, p2;
  const char* texts;
};

TEST_F(LineEventsTest, TraceNamesMessagesAndParameters) {
  // As the cases show, known flag or code values print by name and others print as bare hex
  // (0x2000 as "2000", 0x1ff as "1ff", 77 as "4d"). Several messages leave Param1 or Param2 empty,
  // and a device-specific Param2 is named only for some Param1 codes.
  const std::vector<TraceCase> cases = {
      {LINE_CALLSTATE, 0x100, 0x4, "Msg=LINE_CALLSTATE, Param1=LINECALLSTATE_CONNECTED, Param2="},
      {LINE_CALLSTATE, 0x2000, 0, "Msg=LINE_CALLSTATE, Param1=2000, Param2="},
      {LINE_CALLSTATE, 0x8000, 0, "Msg=LINE_CALLSTATE, Param1=LINECALLSTATE_UNKNOWN, Param2="},
      {LINE_DEVSPECIFIC, 28, 2,
       "Msg=LINE_DEVSPECIFIC, Param1=QR_CONFERENCED, Param2=QR_REMOVEPARTY"},
      {LINE_DEVSPECIFIC, 28, 7, "Msg=LINE_DEVSPECIFIC, Param1=QR_CONFERENCED, Param2=7"},
      {LINE_DEVSPECIFIC, 13, 2, "Msg=LINE_DEVSPECIFIC, Param1=QR_SETNAME, Param2="},
      {LINE_DEVSPECIFIC, 9, 0, "Msg=LINE_DEVSPECIFIC, Param1=9, Param2="},
      {LINE_ADDRESSSTATE, 3, 0x40,
       "Msg=LINE_ADDRESSSTATE, Param1=, Param2=LINEADDRESSSTATE_FORWARD"},
      {LINE_ADDRESSSTATE, 0, 0x1ff, "Msg=LINE_ADDRESSSTATE, Param1=, Param2=1ff"},
      {LINE_CALLINFO, 0x40000000, 1,
       "Msg=LINE_CALLINFO, Param1=LINECALLINFOSTATE_CALLDATA, Param2="},
      {LINE_GATHERDIGITS, 0x10, 0, "Msg=LINE_GATHERDIGITS, Param1=LINEGATHERTERM_CANCEL, Param2="},
      {LINE_LINEDEVSTATE, 0x40000, 0, "Msg=LINE_LINEDEVSTATE, Param1=LINEDEVSTATE_REINIT, Param2="},
      {LINE_LINEDEVSTATE, 0x800000, 0,
       "Msg=LINE_LINEDEVSTATE, Param1=LINEDEVSTATE_COMPLCANCEL, Param2="},
      {LINE_REPLY, 5, 6, "Msg=LINE_REPLY, Param1=, Param2="},
      {500, 1, 2, "Msg=LINE_NEWCALL, Param1=, Param2="},
      {77, 0xABC, 1, "Msg=4d, Param1=, Param2="},
  };
  for (const TraceCase& c : cases) {
    SCOPED_TRACE(c.texts);
    EXPECT_EQ(
        LineEventTrace(reinterpret_cast<void*>(uintptr_t{0xbeef0}), nullptr, c.msg, c.p1, c.p2),
        std::string("<<<Message>>> Line=xbeef0, Call=x0, ") + c.texts);
  }
  // DevSpecificName gives nullptr for an unnamed code, and the trace then prints the number.
  EXPECT_STREQ(DevSpecificName(QR_OVFIRNA), "QR_OVFIRNA");
  EXPECT_EQ(DevSpecificName(9), nullptr);
}

TEST_F(LineEventsTest, PostsToAnOpenLineWithTheCallHandle) {
  // Param3 reaches the callback unchanged even though the trace leaves it out.
  PostLineEvent(&line_, &call_, LINE_CALLSTATE, 0x100, 0, 7);
  ASSERT_EQ(g_delivered.size(), 1u);
  EXPECT_EQ(g_delivered[0].line, line_.htLine);
  EXPECT_EQ(g_delivered[0].call, call_.htCall);
  EXPECT_EQ(g_delivered[0].msg, LINE_CALLSTATE);
  EXPECT_EQ(g_delivered[0].p3, 7u);
  // The trace shows the LineDevice and CallRecord addresses, not the TAPI handles the callback
  // received.
  EXPECT_EQ(ProviderLogTail(), "<<<Message>>> Line=x" + Hex(&line_) + ", Call=x" + Hex(&call_) +
                                   ", Msg=LINE_CALLSTATE, Param1=LINECALLSTATE_CONNECTED, Param2=");
  PostLineEvent(&line_, nullptr, LINE_NEWCALL, 1, 2, 3);
  ASSERT_EQ(g_delivered.size(), 2u);
  EXPECT_EQ(g_delivered[1].call, nullptr);
  EXPECT_EQ(ProviderLogTail(),
            "<<<Message>>> Line=x" + Hex(&line_) + ", Call=x0, Msg=LINE_NEWCALL, Param1=, Param2=");
}

// A line state and whether a call state event and an out-of-service event get through.
struct FilterCase {
  // open means the line has a callback; the two flags say which kinds of event the case expects to
  // pass.
  const char* what;
  bool open;
  uint16_t lineControlFlag;
  DWORD statusFlags;
  bool callStatePasses;
  bool outOfServicePasses;
};

TEST_F(LineEventsTest, FiltersByLineState) {
  const std::vector<FilterCase> cases = {
      {"open and in service", true, 0, LINEDEVSTATUSFLAGS_INSERVICE, true, true},
      {"not open", false, 0, LINEDEVSTATUSFLAGS_INSERVICE, false, false},
      {"under line control", true, 1, LINEDEVSTATUSFLAGS_INSERVICE, false, true},
      {"not in service", true, 0, LINEDEVSTATUSFLAGS_CONNECTED, false, true},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.what);
    line_.eventProc = c.open ? &OnLineEvent : nullptr;
    line_.lineControlFlag = c.lineControlFlag;
    status_.dwDevStatusFlags = c.statusFlags;
    g_delivered.clear();
    std::string before = testing::ProviderLogText();
    PostLineEvent(&line_, &call_, LINE_CALLSTATE, 0x1, 0, 0);
    EXPECT_EQ(g_delivered.size(), c.callStatePasses ? 1u : 0u);
    // A filtered event writes no trace, so the log text stays as it was.
    EXPECT_EQ(testing::ProviderLogText() != before, c.callStatePasses);
    g_delivered.clear();
    before = testing::ProviderLogText();
    // Only LINEDEVSTATE_OUTOFSERVICE and LINEDEVSTATE_REINIT pass a closed-off line.
    PostLineEvent(&line_, nullptr, LINE_LINEDEVSTATE, LINEDEVSTATE_CONNECTED, 0, 0);
    // LINEDEVSTATE_CONNECTED follows the same rule as the call state event.
    EXPECT_EQ(g_delivered.size(), c.callStatePasses ? 1u : 0u);
    g_delivered.clear();
    // REINIT passes under line control and out of service, but not on a line without a callback.
    PostLineEvent(&line_, nullptr, LINE_LINEDEVSTATE, LINEDEVSTATE_REINIT, 0, 0);
    EXPECT_EQ(g_delivered.size(), c.outOfServicePasses ? 1u : 0u);
    g_delivered.clear();
    PostLineEvent(&line_, nullptr, LINE_LINEDEVSTATE, LINEDEVSTATE_OUTOFSERVICE, 0, 0);
    EXPECT_EQ(g_delivered.size(), c.outOfServicePasses ? 1u : 0u);
    if (c.outOfServicePasses) {
      EXPECT_EQ(ProviderLogTail(), "<<<Message>>> Line=x" + Hex(&line_) +
                                       ", Call=x0, Msg=LINE_LINEDEVSTATE, "
                                       "Param1=LINEDEVSTATE_OUTOFSERVICE, Param2=");
    } else {
      EXPECT_EQ(testing::ProviderLogText(), before);
    }
  }
  line_.devStatus = nullptr;  // no status block: not known to be in service
  line_.lineControlFlag = 0;
  line_.eventProc = &OnLineEvent;
  g_delivered.clear();
  PostLineEvent(&line_, nullptr, LINE_CALLSTATE, 0x1, 0, 0);
  // A null line is ignored without a callback.
  PostLineEvent(nullptr, nullptr, LINE_CALLSTATE, 0x1, 0, 0);
  EXPECT_TRUE(g_delivered.empty());
}

// What the completion callback saw when it was called.
struct ReplyCompletion {
  // A snapshot taken inside the completion callback, showing what the job had released before it
  // reported.
  DRV_REQUESTID id;
  LONG result;
  uint32_t busy;
  uint32_t commandPending;
  bool semaphoreFree;
};
// The callback runs on the job's thread while WaitForJob reads the list, so both sides take this
// mutex.
std::mutex g_completionMutex;
std::vector<ReplyCompletion> g_replyCompletions;
CVN2448Driver* g_replyInstance = nullptr;
CallRecord* g_replyCall = nullptr;

void OnReplyCompletion(DRV_REQUESTID id, LONG result) {
  // Probes the semaphore without blocking and gives a successful take straight back.
  bool free = g_replyInstance->admission.providerSemaphore->Wait(0);
  if (free) g_replyInstance->admission.providerSemaphore->Release();
  std::lock_guard<std::mutex> lock(g_completionMutex);
  // commandPending is read only when a test has set g_replyCall.
  g_replyCompletions.push_back({id, result, g_replyInstance->admission.providerBusy.load(),
                                g_replyCall != nullptr ? g_replyCall->bCommandPending.load() : 0u,
                                free});
}

class PostReplyTest : public LineEventsTest {
 protected:
  void SetUp() override {
    LineEventsTest::SetUp();
    instance_ = std::make_unique<CVN2448Driver>(0);
    // The instance gets its own semaphore and completion callback, which the job will call.
    instance_->admission.providerSemaphore = std::make_unique<platform::BinarySemaphore>(true);
    instance_->completion = &OnReplyCompletion;
    g_replyInstance = instance_.get();
    g_replyCompletions.clear();
    // The pool count before any job, so ExpectJobGone can see the job's block returned.
    baseBlocks_ = ProcessPool().Count();
  }
  void TearDown() override {
    instance_.reset();
    g_replyCall = nullptr;
    LineEventsTest::TearDown();
  }
  // The state a request worker leaves: the instance admitted and its semaphore taken.
  InstanceHold Admit() {
    // testing::AdmitWorker leaves the instance busy with its semaphore taken, and the hold is
    // passed on to PostReply.
    InstanceHold hold;
    EXPECT_TRUE(testing::AdmitWorker(instance_.get(), hold));
    return hold;
  }
  // The job is over: its block is back and the instance is free.
  void ExpectJobGone() {
    EXPECT_EQ(ProcessPool().Count(), baseBlocks_);
    EXPECT_EQ(instance_->admission.providerBusy.load(), 0u);
  }
  bool WaitForJob() {
    // Polls every 1 ms for up to 20 s and returns false on timeout, so a job that never finishes
    // fails the test instead of hanging it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(g_completionMutex);
        // The job counts itself outstanding until its very end.
        if (!g_replyCompletions.empty() && Process().outstandingAsyncCount.load() == 0) {
          return true;
        }
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::unique_ptr<CVN2448Driver> instance_;
  uint32_t baseBlocks_ = 0;
};

TEST_F(PostReplyTest, RequestWithoutCallReleasesBeforeReporting) {
  // Without a call, the completion already sees busy 0 and a free semaphore: the instance is
  // released before the report.
  ASSERT_EQ(PostReply(*instance_, Admit(), 0x2a, 0, nullptr), 0);
  ASSERT_TRUE(WaitForJob());
  ExpectJobGone();
  ASSERT_EQ(g_replyCompletions.size(), 1u);
  EXPECT_EQ(g_replyCompletions[0].id, 0x2au);
  EXPECT_EQ(g_replyCompletions[0].result, 0);
  EXPECT_EQ(g_replyCompletions[0].busy, 0u);
  EXPECT_TRUE(g_replyCompletions[0].semaphoreFree);
  EXPECT_TRUE(instance_->admission.providerSemaphore->Wait(0));
  EXPECT_EQ(ProviderLogTail(), "LINE_REPLY, RequestID=x2a, Code=x0");
}

TEST_F(PostReplyTest, RequestOnCallReportsThenClearsPendingThenReleases) {
  // With a call, the completion sees the instance still held and the command still pending; only
  // afterwards are pending cleared and the instance released.
  g_replyCall = &call_;
  call_.bCommandPending = 1;
  ASSERT_EQ(PostReply(*instance_, Admit(), 7, LINEERR_OPERATIONFAILED, &call_), 0);
  ASSERT_TRUE(WaitForJob());
  ExpectJobGone();
  ASSERT_EQ(g_replyCompletions.size(), 1u);
  EXPECT_EQ(g_replyCompletions[0].result, LINEERR_OPERATIONFAILED);
  EXPECT_EQ(g_replyCompletions[0].busy, 1u);
  EXPECT_EQ(g_replyCompletions[0].commandPending, 1u);
  EXPECT_FALSE(g_replyCompletions[0].semaphoreFree);
  EXPECT_EQ(call_.bCommandPending.load(), 0u);
  EXPECT_TRUE(instance_->admission.providerSemaphore->Wait(0));
  // The result code is logged in hex as a DWORD.
  EXPECT_EQ(ProviderLogTail(), "LINE_REPLY, RequestID=x7, Code=x80000048");
}

TEST_F(PostReplyTest, JobLeavesAnInstanceNobodyHoldsAlone) {
  // A completion after the instance was released already must not free the semaphore of
  // somebody else.
  ASSERT_EQ(PostReply(*instance_, InstanceHold{}, 1, 0, &call_), 0);
  ASSERT_TRUE(WaitForJob());
  // Exactly one take succeeds, so the semaphore is not released a second time.
  EXPECT_TRUE(instance_->admission.providerSemaphore->Wait(0));
  EXPECT_FALSE(instance_->admission.providerSemaphore->Wait(0));
}

}  // namespace
}  // namespace qrvn::provider

// Why a request failed reaches the program through its request failure sink before the error
// itself: the PBX's refusal cause for a refused command, the provider's own reason otherwise.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "call_request_fixture.h"
#include "tapi/qrvn_device_requests.h"

namespace {

// What the sink heard, in the order of the completions (the fixture's lock).
struct SunkFailure {
  uint32_t requestId;
  int32_t result;
  int32_t cause;
  std::string text;
  size_t completionsBefore;  // completions already delivered when it arrived
};

std::vector<SunkFailure> g_sunk;
const std::vector<qrvn::testing::PostedEvent>* g_events = nullptr;

}  // namespace

// The program's request failure sink, found by name as the provider finds the host's.
extern "C" __attribute__((visibility("default"))) void QrvnRequestFailureSink(uint32_t requestId,
                                                                              int32_t result,
                                                                              int32_t cause,
                                                                              const char* text) {
  std::lock_guard lock(qrvn::testing::g_requestEventsMutex);
  size_t completions = 0;
  if (g_events != nullptr) {
    for (const auto& e : *g_events) completions += e.msg == LINE_REPLY ? 1 : 0;
  }
  g_sunk.push_back({requestId, result, cause, text, completions});
}

namespace qrvn::provider {
namespace {

using namespace testing;

class RequestFailureTest : public CallRequestFixture {
 protected:
  void SetUp() override {
    CallRequestFixture::SetUp();
    std::lock_guard lock(g_requestEventsMutex);
    g_sunk.clear();
    g_events = &events_;
  }
  void TearDown() override {
    {
      std::lock_guard lock(g_requestEventsMutex);
      g_events = nullptr;
    }
    CallRequestFixture::TearDown();
  }
  std::vector<SunkFailure> Sunk() {
    std::lock_guard lock(g_requestEventsMutex);
    return g_sunk;
  }
  void ClearAll() {
    ClearRecords();
    std::lock_guard lock(g_requestEventsMutex);
    g_sunk.clear();
  }
  // Asks the SYSTEM line for the PBX's status reports, the PBX speaking CTI 1.2 (held to it by
  // the instance's USEEXTVERSION or not).
  LONG StatusReportsAtCti12(bool heldBySetting) {
    Owner().permanentProviderId = 26;
    Owner().pbx.ctiVersion = 0x12000;
    Owner().pbx.ctiHeldByUseExtVersion = heldBySetting;
    std::array<uint32_t, tapi::kDsHeaderSize / 4> block{};
    block[tapi::kDsTotalSize / 4] = tapi::kDsHeaderSize;
    block[tapi::kDsRequestCode / 4] = tapi::kDsStatusNotifyOn;
    block[tapi::kDsParam1 / 4] = 60;
    return TSPI_lineDevSpecific(kRequestId, LineHandle(kSystem), 0, nullptr, block.data(),
                                tapi::kDsHeaderSize);
  }
  LONG MakeCall(uint32_t line, HDRVCALL* handle) {
    return TSPI_lineMakeCall(kRequestId, LineHandle(line),
                             reinterpret_cast<HTAPICALL>(uintptr_t{0x7700}), handle, u"0312345", 0,
                             nullptr);
  }
};

TEST_F(RequestFailureTest, RefusedMakeCallTellsTheCauseBeforeItsCompletion) {
  struct Case {
    PbxAnswer answer;
    LONG result;
    int32_t cause;
    const char* text;
  } cases[] = {
      {PbxAnswer::Refuse(0x1D), LINEERR_OPERATIONUNAVAIL, 0x1D, "the PBX cannot route the number"},
      {PbxAnswer::Refuse(0x11), LINEERR_OPERATIONUNAVAIL, 0x11,
       "a device is not in a state that allows it"},
      {PbxAnswer::Refuse(0x02), LINEERR_OPERATIONFAILED, 0x02,
       "the PBX has no such device or parameter"},
      {PbxAnswer::Refuse(0x63), LINEERR_OPERATIONFAILED, 0x63,
       "a cause the provider does not know"},
      // The link driver's error, not the PBX's.
      {PbxAnswer::Fail(), LINEERR_OPERATIONFAILED, -1, "the link to the PBX is not connected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ClearAll();
    pbx_.script = {c.answer};
    HDRVCALL handle = nullptr;
    ASSERT_EQ(MakeCall(kExt101, &handle), kAccepted);
    ASSERT_TRUE(Settled());
    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_EQ(static_cast<LONG>(Completions()[0].p2), c.result);
    const std::vector<SunkFailure> sunk = Sunk();
    ASSERT_EQ(sunk.size(), 1u);
    EXPECT_EQ(sunk[0].requestId, kRequestId);
    EXPECT_EQ(sunk[0].result, c.result);
    EXPECT_EQ(sunk[0].cause, c.cause);
    EXPECT_EQ(sunk[0].text, c.text);
    // The program holds the cause when the completion arrives.
    EXPECT_EQ(sunk[0].completionsBefore, 0u);
  }
  // An accepted call tells nothing.
  ClearAll();
  HDRVCALL handle = nullptr;
  ASSERT_EQ(MakeCall(kExt101, &handle), kAccepted);
  ASSERT_TRUE(Settled());
  EXPECT_TRUE(Sunk().empty());
}

TEST_F(RequestFailureTest, RefusedDropAndTransferTellTheCauseWithTheirError) {
  Connect101To102();
  CallRecord* call = Only(kExt101);
  ClearAll();
  pbx_.script = {PbxAnswer::Refuse(0x11)};
  EXPECT_EQ(TSPI_lineDrop(0x31, H(call), nullptr, 0), LINEERR_OPERATIONFAILED);
  std::vector<SunkFailure> sunk = Sunk();
  ASSERT_EQ(sunk.size(), 1u);
  EXPECT_EQ(sunk[0].requestId, 0x31u);
  EXPECT_EQ(sunk[0].result, LINEERR_OPERATIONFAILED);
  EXPECT_EQ(sunk[0].cause, 0x11);

  // The consultation of a setup transfer is refused in its completion thread.
  ClearAll();
  pbx_.script = {PbxAnswer::Refuse(0x14)};
  HDRVCALL consultation = nullptr;
  ASSERT_EQ(TSPI_lineSetupTransfer(0x32, H(call), reinterpret_cast<HTAPICALL>(uintptr_t{0x7900}),
                                   &consultation, nullptr),
            0x32);
  ASSERT_TRUE(NothingLeft());
  ASSERT_EQ(Completions().size(), 1u);
  EXPECT_EQ(static_cast<LONG>(Completions()[0].p2), LINEERR_OPERATIONFAILED);
  sunk = Sunk();
  ASSERT_EQ(sunk.size(), 1u);
  EXPECT_EQ(sunk[0].requestId, 0x32u);
  EXPECT_EQ(sunk[0].cause, 0x14);
  EXPECT_EQ(sunk[0].text, "the PBX has suspended its CTI service or is congested");
  EXPECT_EQ(sunk[0].completionsBefore, 0u);

  // A blind transfer the PBX refuses.
  ClearAll();
  pbx_.script = {PbxAnswer::Refuse(0x1D)};
  EXPECT_EQ(TSPI_lineBlindTransfer(0x33, H(call), u"4444", 0), LINEERR_OPERATIONFAILED);
  sunk = Sunk();
  ASSERT_EQ(sunk.size(), 1u);
  EXPECT_EQ(sunk[0].requestId, 0x33u);
  EXPECT_EQ(sunk[0].cause, 0x1D);
}

TEST_F(RequestFailureTest, FailuresWithoutAPbxRefusalTellTheProvidersReason) {
  HDRVCALL handle = nullptr;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> undo;
    const char* text;
  } cases[] = {
      {"line not open", [this] { Owner().lineFlags.Set(kExt101, 0); },
       [this] { Owner().lineFlags.Set(kExt101, 1); }, "the line is not open"},
      {"link failed", [this] { Owner().link.reinitPending = 1; },
       [this] { Owner().link.reinitPending = 0; },
       "the link to the PBX failed; the provider waits to be started again"},
      {"address busy", [this] { Connect101To102(); }, [] {},
       "101 has a call in progress: no address of it is free for another call"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearAll();
    c.arrange();
    const LONG result = MakeCall(kExt101, &handle);
    ASSERT_TRUE(Settled());
    c.undo();
    // The failure is the request's answer or its completion's, whichever came.
    const std::vector<PostedEvent> completions = Completions();
    const LONG error = completions.empty() ? result : static_cast<LONG>(completions[0].p2);
    EXPECT_EQ(error, LINEERR_OPERATIONFAILED);
    const std::vector<SunkFailure> sunk = Sunk();
    ASSERT_EQ(sunk.size(), 1u);
    EXPECT_EQ(sunk[0].result, LINEERR_OPERATIONFAILED);
    EXPECT_EQ(sunk[0].cause, -1);
    EXPECT_EQ(sunk[0].text, c.text);
  }
  // An error that explains itself has nothing to add.
  ClearAll();
  EXPECT_EQ(TSPI_lineDrop(0x34, H(Only(kExt101)), "x", 1), LINEERR_USERUSERINFOTOOBIG);
  EXPECT_TRUE(Sunk().empty());
}

// Requests the provider refuses after a check of its own say what it found, naming the line
// and the setting that is missing.
TEST_F(RequestFailureTest, RefusalsAfterTheProvidersOwnChecksNameWhatItFound) {
  struct Case {
    const char* name;
    std::function<LONG()> request;
    LONG result;
    const char* text;
  } cases[] = {
      {"nothing to uncomplete",
       [this] { return TSPI_lineUncompleteCall(kRequestId, LineHandle(kExt101), 1); },
       LINEERR_INVALCOMPLETIONID, "no call completion pending on 101"},
      {"message waiting without its callback number",
       [this] {
         Owner().config.msgWaitCallback = {};
         Owner().permanentProviderId = 26;  // the command that sets it names the provider
         return TSPI_lineSetLineDevStatus(kRequestId, LineHandle(kExt101),
                                          LINEDEVSTATUSFLAGS_MSGWAIT, 0xFFFFFFFFu);
       },
       LINEERR_OPERATIONFAILED,
       "MSGWAITCALLBACK is not set: a message lamp needs the number the PBX calls back for the "
       "message (qrvn provider config 26 --set MSGWAITCALLBACK=NUMBER)"},
      {"status reports of a CTI 1.2 PBX", [this] { return StatusReportsAtCti12(false); },
       LINEERR_OPERATIONFAILED, "the PBX's CTI version has no system status reports"},
      {"status reports of a later PBX held to CTI 1.2 by USEEXTVERSION",
       [this] { return StatusReportsAtCti12(true); }, LINEERR_OPERATIONFAILED,
       "USEEXTVERSION 0x10000 holds the PBX to CTI 1.2, which has no system status reports (qrvn "
       "provider config 26 --set USEEXTVERSION=0x10002, then start the provider again)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearAll();
    EXPECT_EQ(c.request(), c.result);
    const std::vector<SunkFailure> sunk = Sunk();
    ASSERT_EQ(sunk.size(), 1u);
    EXPECT_EQ(sunk[0].requestId, kRequestId);
    EXPECT_EQ(sunk[0].result, c.result);
    EXPECT_EQ(sunk[0].cause, -1);
    EXPECT_EQ(sunk[0].text, c.text);
  }
}

}  // namespace
}  // namespace qrvn::provider

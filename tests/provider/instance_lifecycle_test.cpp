// Provider instances through the TSPI provider functions, with a scripted PBX session and
// the test link driver: start-up, the changed line count, link binding, Close and Shutdown,
// the link driver's callbacks and SendRequest.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/message_box.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "provider/core/admission.h"
#include "provider/core/call_head.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/direct_use.h"
#include "provider/core/line_events.h"
#include "provider/core/process.h"
#include "provider_test_support.h"
#include "tapi/tspi.h"
#include "tests/support/temp_root.h"

namespace qrvn::provider {
namespace {

// What the scripted session and analyzer do, and what they saw.
struct Script {
  // The defaults describe a start-up that succeeds with four PBX lines; a test changes fields
  // before Init to steer it down a failure path.
  StartUpResult startUp = StartUpResult::Ready;
  uint32_t pbxLines = 4;
  bool registerEvents = true;
  bool analyzerStarts = true;
  // PbxSystemStatus returns this value; the SendRequest test sets it to 5 to make requests
  // refused.
  uint32_t systemStatus = 2;
  // Each scripted method appends its name, so the start-up and shutdown sequences can be compared
  // in order.
  std::vector<std::string> calls;
  std::vector<std::vector<uint8_t>> received;
  std::vector<std::string> dialogAnswers;
};
// The scripted parts read from and record into this global; SetUp resets it before each test.
Script g_script;

class ScriptedSession final : public PbxSession {
 public:
  explicit ScriptedSession(CVN2448Driver& owner)
      : PbxSession(&owner.pbx.ctiVersion), owner_(owner) {}
  // StartUp sizes both the session's lines and the owner's lineFlags to pbxLines and marks the
  // lines counted, whatever it returns, so a LineCountChanged result still carries the new count.
  StartUpResult StartUp(uint32_t, uint32_t) override {
    g_script.calls.push_back("StartUp");
    lines_.assign(g_script.pbxLines, LineDevice{});
    owner_.lineFlags.Resize(g_script.pbxLines);
    counted_ = true;
    return g_script.startUp;
  }
  bool RegisterEvents() override {
    g_script.calls.push_back("RegisterEvents");
    return g_script.registerEvents;
  }
  bool CloseSession() override {
    g_script.calls.push_back("CloseSession");
    return true;
  }
  void ReleaseDevices() override { g_script.calls.push_back("ReleaseDevices"); }
  bool LinesCounted() const override { return counted_; }
  uint32_t LineCount() const override { return static_cast<uint32_t>(lines_.size()); }
  // An index past the end gives nullptr, which the LineDevOpen2(0, 99) check depends on.
  LineDevice* Line(uint32_t index) override {
    return index < lines_.size() ? &lines_[index] : nullptr;
  }
  uint32_t PbxSystemStatus() const override { return g_script.systemStatus; }

 private:
  CVN2448Driver& owner_;
  std::vector<LineDevice> lines_;
  bool counted_ = false;
};

class ScriptedAnalyzer final : public NoticeAnalyzer {
 public:
  bool Start(ASYNC_COMPLETION) override {
    g_script.calls.push_back("Start");
    return g_script.analyzerStarts;
  }
  void StopAnalyzer() override { g_script.calls.push_back("StopAnalyzer"); }
  void StopKeepAlive() override { g_script.calls.push_back("StopKeepAlive"); }
  void ClearRunFlags() override {}
  // Each message is copied whole; returning 1 is what the driver's receive call sees for an
  // accepted message.
  int32_t OnReceive(const uint8_t* message, int32_t length) override {
    g_script.received.emplace_back(message, message + length);
    return 1;
  }
};

class ScriptedExchange final : public ConfigExchange {
 public:
  // Only the size is recorded, which is how the routing test tells an instance answer ("instance
  // 12") apart.
  LONG Answer(LPVOID, DWORD size) override {
    g_script.dialogAnswers.push_back("instance " + std::to_string(size));
    return 0;
  }
};

// Starts from the placeholder parts and replaces the session, analyzer, config exchange and
// registry dialog handler.
InstancePartFactories ScriptedParts() {
  InstancePartFactories parts = PlaceholderParts();
  parts.makeSession = [](CVN2448Driver& owner) -> std::unique_ptr<PbxSession> {
    return std::make_unique<ScriptedSession>(owner);
  };
  parts.makeAnalyzer = [](CVN2448Driver&) -> std::unique_ptr<NoticeAnalyzer> {
    return std::make_unique<ScriptedAnalyzer>();
  };
  parts.makeConfigExchange = [](CVN2448Driver&) -> std::unique_ptr<ConfigExchange> {
    return std::make_unique<ScriptedExchange>();
  };
  // The registry route records the provider ID, so ID 0x55 appears as "registry 85".
  parts.registryDialogData = [](DWORD id, LPVOID, DWORD) -> LONG {
    g_script.dialogAnswers.push_back("registry " + std::to_string(id));
    return 0;
  };
  return parts;
}

struct LineEventSeen {
  HTAPILINE line;
  DWORD msg;
  DWORD_PTR param1;
};
std::vector<LineEventSeen> g_lineEvents;
// Only the line, the message and the first parameter are kept.
void OnLifecycleLineEvent(HTAPILINE line, HTAPICALL, DWORD msg, DWORD_PTR p1, DWORD_PTR,
                          DWORD_PTR) {
  g_lineEvents.push_back({line, msg, p1});
}

class LifecycleTest : public ::testing::Test {
 protected:
  // Each test starts from a fresh script and event list, an attached process using the scripted
  // parts, message boxes captured into boxes_ and answered Ok, and DEBUG set to 1 for kId.
  void SetUp() override {
    g_script = Script{};
    g_lineEvents.clear();
    ASSERT_TRUE(ProcessAttach());
    PartFactories() = ScriptedParts();
    oldBox_ = platform::SetMessageBoxHandler([this](const platform::MessageBoxRequest& request) {
      boxes_.push_back(request.caption + "|" + request.text);
      return platform::MessageBoxResult::Ok;
    });
    Configure(kId, "DEBUG", 1);
  }
  // Undoes SetUp: the process detaches, then the placeholder parts and the previous message box
  // handler come back.
  void TearDown() override {
    ProcessDetach();
    PartFactories() = PlaceholderParts();
    platform::SetMessageBoxHandler(oldBox_);
  }
  // Creates the instance key if needed and writes one DWORD; an ASSERT failure here returns only
  // from this helper.
  static void Configure(uint32_t id, const char* name, uint32_t value) {
    platform::RegistryKey key;
    ASSERT_EQ(platform::RegistryKey::Create(ProviderKeyName(id), key), platform::RegResult::Ok);
    ASSERT_EQ(key.SetDword(name, value), platform::RegResult::Ok);
  }
  // Writes the script the test link driver reads for its next answers, for example "datacomm
  // -4\n".
  void Driver(const std::string& script) { std::ofstream(root_.File("testlink.script")) << script; }
  // Reads the driver's call log, one line per call; a missing file gives an empty list.
  std::vector<std::string> DriverCalls() {
    std::vector<std::string> calls;
    std::ifstream in(root_.File("testlink.calls"));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }
  LONG Init(uint32_t id, DWORD lines) {
    // options is seeded with 99 so a successful Init can be shown to have written 0.
    DWORD options = 99;
    LONG result = TSPI_providerInit(0x20001, id, 100, 0, lines, 0, nullptr, &options);
    if (result == 0) {
      EXPECT_EQ(options, 0u);
    }
    return result;
  }
  // Binds a test-control function of the test link driver the provider loaded.
  template <typename F>
  F Control(const char* name) {
    // The driver module is loaded once and kept in testLink_; a missing module or function gives
    // nullptr.
    if (testLink_ == nullptr) testLink_ = platform::Module::Load("QRVNSDRV.DLL", nullptr);
    return testLink_ != nullptr ? testLink_->Function<F>(name) : nullptr;
  }

  static constexpr uint32_t kId = 0x1A;
  testing::TempRoot root_;
  platform::MessageBoxHandler oldBox_;
  std::vector<std::string> boxes_;
  std::unique_ptr<platform::Module> testLink_;
};

TEST_F(LifecycleTest, InitStartsAndShutdownClosesStepByStep) {
  ASSERT_EQ(Init(kId, 4), 0);
  EXPECT_EQ(g_script.calls, (std::vector<std::string>{"StartUp", "RegisterEvents", "Start"}));
  // The driver saw a version query, then a connect for provider ID 26 (0x1A) in slot 0.
  EXPECT_EQ(DriverCalls(), (std::vector<std::string>{"Version", "Connect id=26 slot=0"}));
  CVN2448Driver* instance = SlotInstance(0);
  ASSERT_NE(instance, nullptr);
  EXPECT_STREQ(instance->link.version, "TestLink 1.0");
  // Pool changes reach the driver's monitor count while it is bound.
  auto allocCount = Control<uint32_t (*)()>("TestLinkAllocCount");
  void* block = AllocMemory(kPoolZeroInit, 8);
  EXPECT_EQ(allocCount(), 2u);
  FreeMemory(block);
  EXPECT_EQ(allocCount(), 1u);
  // Init passed line device base 100 with four lines, so devices 100 to 103 belong to slot 0 and
  // 104 gives -1.
  EXPECT_EQ(FindSlotByLineDevice(103), 0);
  EXPECT_EQ(FindSlotByLineDevice(104), -1);

  g_script.calls.clear();
  EXPECT_EQ(TSPI_providerShutdown(0x20001, kId), 0);
  // StopKeepAlive and StopAnalyzer each appear twice: once around CloseSession and again after
  // ReleaseDevices.
  EXPECT_EQ(g_script.calls,
            (std::vector<std::string>{"StopKeepAlive", "CloseSession", "StopAnalyzer",
                                      "ReleaseDevices", "StopKeepAlive", "StopAnalyzer"}));
  EXPECT_EQ(DriverCalls().back(), "DisConnect handle=7");
  EXPECT_EQ(SlotInstance(0), nullptr);
  // After shutdown the slot's provider ID is back to kUnusedProviderId and the pool is empty.
  EXPECT_EQ(Process().providerTable[0].permanentProviderId.load(), kUnusedProviderId);
  EXPECT_EQ(ProcessPool().Count(), 0u);

  std::string log = testing::ProviderLogText();
  size_t at = 0;
  // Each step is searched from where the previous one was found, so the log must hold them in this
  // order; steps not listed may appear between them.
  for (const char* step : {"TSPI_providerShutdown() Start", "TSPI_providerShutdown() 001",
                           "TSPI_providerShutdown() 004",   "TSPI_providerShutdown() 005",
                           "CVN2448Driver::Close() Start",  "CVN2448Driver::Close() 001",
                           "CVN2448Driver::Close() 002",    "CVN2448Driver::Close() 003",
                           "CVN2448Driver::Close() 004",    "CVN2448Driver::Close() 005",
                           "CVN2448Driver::Close() 006",    "CVN2448Driver::Close() 007",
                           "CVN2448Driver::Close() 010",    "CVN2448Driver::Close() 011",
                           "CVN2448Driver::Close() End",    "TSPI_providerShutdown() 006",
                           "TSPI_providerShutdown() 007",   "TSPI_providerShutdown() 008",
                           "TSPI_providerShutdown() 009",   "TSPI_providerShutdown() End"}) {
    // The "] " before the step and the CRLF after it make it match a whole log line only.
    size_t found = log.find(std::string("] ") + step + "\r\n", at);
    ASSERT_NE(found, std::string::npos) << step << "\n" << log;
    at = found;
  }
}

// A completion that stays inside the host until the test lets it go.
struct HeldCompletion {
  // entered tells the test that the completion has started; letGo tells the completion to return.
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool letGo = false;
};
HeldCompletion g_held;
// Installed as the host's completion procedure: it keeps the posting thread inside the completion
// until the test sets letGo.
void HoldCompletion(DRV_REQUESTID, LONG) {
  std::unique_lock lock(g_held.mutex);
  g_held.entered = true;
  g_held.changed.notify_all();
  g_held.changed.wait(lock, [] { return g_held.letGo; });
}

TEST_F(LifecycleTest, ShutdownWaitsForWhatStillHoldsTheInstance) {
  // The PBX went away while the instance was admitted to a request, and the host shuts the
  // provider down: the instance and its ProviderSemaphore must outlive the holder.
  struct Case {
    const char* name;
    bool onCompletionThread;  // else the request's own thread, in its PBX exchange
  };
  const Case cases[] = {
      {"a request on a call whose completion is with the host", true},
      {"a request in its PBX exchange", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // g_held is shared by both cases, so it is reset under its mutex each time.
      std::lock_guard lock(g_held.mutex);
      g_held.entered = false;
      g_held.letGo = false;
    }
    // Log searches below start from this offset, so they see only this case's lines.
    const size_t logFrom = testing::ProviderLogText().size();
    DWORD options = 0;
    ASSERT_EQ(TSPI_providerInit(0x20001, kId, 100, 0, 4, 0, &HoldCompletion, &options), 0);
    CVN2448Driver* instance = SlotInstance(0);
    ASSERT_NE(instance, nullptr);
    InstanceHold hold;
    // hold now carries this test's admission to the instance.
    ASSERT_TRUE(testing::AdmitWorker(instance, hold));
    CallHead call;
    call.bCommandPending = 1;
    if (c.onCompletionThread) {
      // PostReply takes over the hold and blocks in HoldCompletion; waiting for entered ensures
      // the completion is inside before shutdown begins.
      ASSERT_EQ(PostReply(*instance, std::move(hold), 0x51, 0, &call), 0);
      std::unique_lock lock(g_held.mutex);
      g_held.changed.wait(lock, [] { return g_held.entered; });
    }

    std::atomic<bool> shutDown{false};
    std::thread host([&] {
      EXPECT_EQ(TSPI_providerShutdown(0x20001, kId), 0);
      shutDown = true;
    });
    // The shutdown either waits for the holder or (the fault) has freed the instance.
    const bool reached = testing::Eventually([&] {
      return shutDown.load() ||
             testing::ProviderLogText().find(" waits for the ", logFrom) != std::string::npos;
    });
    // Read before the holder lets go: if shutdown had already finished by then, it did not wait
    // for the holder.
    const bool freedUnderTheHolder = shutDown.load();
    if (c.onCompletionThread) {
      {
        std::lock_guard lock(g_held.mutex);
        g_held.letGo = true;
      }
      g_held.changed.notify_all();
    } else {
      // In this case the test itself is the holder and gives the admission back here.
      hold.Release();
    }
    host.join();
    ASSERT_TRUE(reached);
    ASSERT_FALSE(freedUnderTheHolder) << "the instance was freed under its holder";

    EXPECT_EQ(SlotInstance(0), nullptr);
    EXPECT_EQ(ProcessPool().Count(), 0u);
    if (c.onCompletionThread) {
      // The completion cleared the call's pending flag, and its LINE_REPLY appears in the log
      // before shutdown step 006.
      EXPECT_EQ(call.bCommandPending.load(), 0u);
      const std::string log = testing::ProviderLogText();
      const size_t reply = log.find("LINE_REPLY, RequestID=x51, Code=x0", logFrom);
      ASSERT_NE(reply, std::string::npos) << log;
      EXPECT_LT(reply, log.find("TSPI_providerShutdown() 006", logFrom)) << log;
    }
  }
}

TEST_F(LifecycleTest, ChangedLineCountIsStoredAndReportedNextTime) {
  // The PBX reports 40 lines while Init claims 236.
  g_script.startUp = StartUpResult::LineCountChanged;
  g_script.pbxLines = 40;
  EXPECT_EQ(Init(kId, 236), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(g_script.calls,
            (std::vector<std::string>{"StartUp", "StopKeepAlive", "CloseSession", "StopAnalyzer",
                                      "ReleaseDevices", "StopKeepAlive", "StopAnalyzer"}));
  // The user is shown one message box asking for a reboot.
  EXPECT_EQ(boxes_,
            (std::vector<std::string>{"Tervolin QR-VN TSP Message|SystemChange.\nPlease Reboot."}));
  EXPECT_EQ(SlotInstance(0), nullptr);
  DWORD lines = 0;
  DWORD phones = 9;
  // Without a running instance, EnumDevices reports the stored 40 lines and sets phones to 0.
  EXPECT_EQ(TSPI_providerEnumDevices(kId, &lines, &phones, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(lines, 40u);
  EXPECT_EQ(phones, 0u);
  g_script.startUp = StartUpResult::Ready;
  // Init with the stored count now succeeds.
  EXPECT_EQ(Init(kId, 40), 0);
}

// Every way start-up fails answers LINEERR_OPERATIONFAILED; the person running the program
// learns which one from the line beside it.
TEST_F(LifecycleTest, EachStartFailureSaysWhy) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    uint32_t id;
    DWORD lines;
    const char* reason;
  } cases[] = {
      {"no instance key", [] {}, 0x2B, 4,
       "no instance key HKLM\\SOFTWARE\\Tervolin\\VN2448\\PBX0000002b: run qrvn provider add or "
       "configure it"},
      {"no such link", [] { Configure(kId, "COMTYPE", 3); }, kId, 4,
       "HKLM\\SOFTWARE\\Tervolin\\VN2448\\PBX0000001a: COMTYPE 3 with COMPORTNO 1 names no link"},
      {"session start-up", [] { g_script.startUp = StartUpResult::Failed; }, kId, 4,
       "the PBX session could not be started"},
      {"event registration", [] { g_script.registerEvents = false; }, kId, 4,
       "the PBX refused the event registration"},
      {"line count",
       [] {
         g_script.startUp = StartUpResult::LineCountChanged;
         g_script.pbxLines = 40;
       },
       kId, 236,
       "the PBX has 40 line devices, not the 236 the telephony service was told: recorded in "
       "LINEENUMDEV"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case resets the script and COMTYPE to 1, so it differs from the others only by its
    // arrange step.
    g_script = Script{};
    Configure(kId, "COMTYPE", 1);
    c.arrange();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Init(c.id, c.lines), LINEERR_OPERATIONFAILED);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(c.reason), std::string::npos) << said;
    // Each failure writes exactly one line to stderr.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  }
}

// INITMSGWAIT 0 suppresses the reboot box, but Init still fails.
TEST_F(LifecycleTest, ChangedLineCountWithoutMessageBoxWhenInitMsgWaitIsZero) {
  Configure(kId, "INITMSGWAIT", 0);
  g_script.startUp = StartUpResult::LineCountChanged;
  EXPECT_EQ(Init(kId, 236), LINEERR_OPERATIONFAILED);
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(LifecycleTest, FailuresAfterConnectCloseTheSessionAndUnbind) {
  struct Case {
    const char* name;
    StartUpResult startUp;
    bool registerEvents;
    bool analyzerStarts;
  } cases[] = {
      {"start-up fails", StartUpResult::Failed, true, true},
      {"event registration fails", StartUpResult::Ready, false, true},
      {"threads do not start", StartUpResult::Ready, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the call log lets each case see only its own driver calls.
    std::remove(root_.File("testlink.calls").c_str());
    g_script.startUp = c.startUp;
    g_script.registerEvents = c.registerEvents;
    g_script.analyzerStarts = c.analyzerStarts;
    EXPECT_EQ(Init(kId, 4), LINEERR_OPERATIONFAILED);
    // Each failure after connect sends the same code 2, length 4 DataComm that SendClosingMessage
    // sends, then disconnects.
    EXPECT_EQ(DriverCalls(), (std::vector<std::string>{"Version", "Connect id=26 slot=0",
                                                       "DataComm handle=7 code=2 length=4",
                                                       "DisConnect handle=7"}));
    EXPECT_EQ(SlotInstance(0), nullptr);
    // Init reserved the slot itself: it goes back to provider ID 0, not in use.
    EXPECT_EQ(Process().providerTable[0].permanentProviderId.load(), 0u);
    EXPECT_EQ(Process().providerTable[0].inUse.load(), 0u);
    EXPECT_EQ(ProcessPool().Count(), 0u);
  }
}

TEST_F(LifecycleTest, ClosingMessageGoesBySendDataForTheVn9000Models) {
  Configure(kId, "PBXTYPE", 2);
  ASSERT_EQ(Init(kId, 4), 0);
  CVN2448Driver* instance = SlotInstance(0);
  // The model is forced after Init, so SendClosingMessage takes its SendData path.
  instance->pbx.model = PbxModel::VN9000;
  instance->SendClosingMessage();
  EXPECT_EQ(DriverCalls().back(), "SendData handle=7 code=2 length=4");
  instance->link.reinitPending = 1;
  instance->SendClosingMessage();
  EXPECT_EQ(DriverCalls().back(), "SendData handle=7 code=2 length=4");
  // With reinitPending set the second call sends nothing: the last entry is still the first
  // SendData, and the log holds three entries (version, connect, one send).
  EXPECT_EQ(DriverCalls().size(), 3u);
}

TEST_F(LifecycleTest, EnumDevicesAfterEnumReservedTheSlotKeepsItForInit) {
  DWORD lines = 0;
  DWORD phones = 0;
  // Before any Init, EnumDevices reports 236 lines and reserves slot 0 for kId.
  ASSERT_EQ(TSPI_providerEnumDevices(kId, &lines, &phones, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(lines, 236u);
  g_script.startUp = StartUpResult::Failed;
  EXPECT_EQ(Init(kId, 4), LINEERR_OPERATIONFAILED);
  // Reserved by EnumDevices: it stays reserved for the provider.
  EXPECT_EQ(Process().providerTable[0].permanentProviderId.load(), kId);
  EXPECT_EQ(Process().providerTable[0].inUse.load(), 1u);
  g_script.startUp = StartUpResult::Ready;
  // The slot EnumDevices reserved lets the next Init succeed.
  ASSERT_EQ(Init(kId, 4), 0);
  // While the instance runs, EnumDevices reports the PBX's own count.
  ASSERT_EQ(TSPI_providerEnumDevices(kId, &lines, &phones, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(lines, 4u);
}

TEST_F(LifecycleTest, SecondInitOfARunningProviderIsRefusedAndChangesNothing) {
  ASSERT_EQ(Init(kId, 4), 0);
  CVN2448Driver* running = SlotInstance(0);
  // A second Init for the same ID is refused and leaves the running instance and its link in
  // place.
  EXPECT_EQ(Init(kId, 4), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(SlotInstance(0), running);
  EXPECT_EQ(running->link.dataComm != nullptr, true);
}

TEST_F(LifecycleTest, LinkFailureReinitialisesOpenLinesAndRefusesCommands) {
  ASSERT_EQ(Init(kId, 4), 0);
  // From here on, line events from slot 0 reach OnLifecycleLineEvent.
  PBXInitialize(0, 0, &OnLifecycleLineEvent);
  EXPECT_EQ(LineDevOpen2(0, 1), 1);
  EXPECT_EQ(LineDevOpen2(0, 3), 1);
  EXPECT_EQ(LineDevOpen2(0, 99), 1);  // no such line: nothing happens
  CVN2448Driver* instance = SlotInstance(0);
  LineDevice* line1 = instance->parts.session->Line(1);

  auto status = Control<int32_t (*)(int32_t)>("TestLinkStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status(-3), 1);
  ASSERT_EQ(g_lineEvents.size(), 2u);
  EXPECT_EQ(g_lineEvents[0].line, reinterpret_cast<HTAPILINE>(line1));
  EXPECT_EQ(g_lineEvents[0].msg, LINE_LINEDEVSTATE);
  EXPECT_EQ(g_lineEvents[0].param1, LINEDEVSTATE_REINIT);
  std::string log = testing::EventLogText();
  EXPECT_NE(log.find("] LINEDEVSTATE_REINIT-0004[1] error_code[-3]\r\n"), std::string::npos);
  EXPECT_NE(log.find("] LINEDEVSTATE_REINIT-0004[3] error_code[-3]\r\n"), std::string::npos);
  EXPECT_EQ(log.find("LINEDEVSTATE_REINIT-0004[0]"), std::string::npos);
  // reinitPending stays set, and while it is set SendRequest lets only the closing message
  // through.
  EXPECT_EQ(instance->link.reinitPending.load(), 1u);

  size_t callsBefore = DriverCalls().size();
  uint8_t closing[4] = {2, 1, 0, 0};
  uint8_t other[4] = {5, 1, 0, 0};
  uint8_t reply[kMaxMessage];
  // The closing message, first byte 2, returns 0 and any other message is refused; neither reaches
  // the driver.
  EXPECT_EQ(SendRequest(*instance, instance->link.handle, closing, 4, reply, kMaxMessage), 0);
  EXPECT_EQ(SendRequest(*instance, instance->link.handle, other, 4, reply, kMaxMessage),
            LINEERR_OPERATIONFAILED);
  EXPECT_EQ(DriverCalls().size(), callsBefore);
}

TEST_F(LifecycleTest, LineDevCloseStopsEvents) {
  ASSERT_EQ(Init(kId, 4), 0);
  PBXInitialize(0, 0, &OnLifecycleLineEvent);
  LineDevOpen(0);
  LineDevClose2(0, 2);
  EXPECT_EQ(SlotInstance(0)->lineFlags.Snapshot(), (std::vector<uint32_t>{1, 1, 0, 1}));
  LineDevClose(0);
  EXPECT_EQ(SlotInstance(0)->lineFlags.Snapshot(), (std::vector<uint32_t>{0, 0, 0, 0}));
  Control<int32_t (*)(int32_t)>("TestLinkStatus")(-1);
  EXPECT_TRUE(g_lineEvents.empty());
}

TEST_F(LifecycleTest, SendRequestPassesDataCommThroughUnlessMessagesWereLost) {
  ASSERT_EQ(Init(kId, 4), 0);
  CVN2448Driver* instance = SlotInstance(0);
  uint8_t request[4] = {0x21, 1, 0, 0};
  uint8_t reply[kMaxMessage] = {};
  // A DataComm that passes through returns the reply length, 4, with the driver's reply in the
  // buffer.
  EXPECT_EQ(SendRequest(*instance, instance->link.handle, request, 4, reply, kMaxMessage), 4);
  EXPECT_EQ(reply[0], 0x21);
  EXPECT_EQ(reply[1], 2);
  // The driver is scripted to fail the next DataComm with -4, which SendRequest returns unchanged.
  Driver("datacomm -4\n");
  EXPECT_EQ(SendRequest(*instance, instance->link.handle, request, 4, reply, kMaxMessage), -4);
  // System status 5 makes SendRequest refuse before the driver is called.
  g_script.systemStatus = 5;
  size_t callsBefore = DriverCalls().size();
  EXPECT_EQ(SendRequest(*instance, instance->link.handle, request, 4, reply, kMaxMessage),
            LINEERR_OPERATIONFAILED);
  EXPECT_EQ(DriverCalls().size(), callsBefore);
}

TEST_F(LifecycleTest, ReceiveCallbackQueuesMessagesUpTo2048Bytes) {
  ASSERT_EQ(Init(kId, 4), 0);
  auto receive = Control<int32_t (*)(const uint8_t*, int32_t)>("TestLinkReceive");
  std::vector<uint8_t> event(2048, 0x44);
  // A 2048-byte message is accepted and queued; the 2049-byte one and the 3-byte one both return
  // 0, and only the first reaches the analyzer.
  EXPECT_EQ(receive(event.data(), 2048), 1);
  std::vector<uint8_t> longer(2049, 0x44);
  EXPECT_EQ(receive(longer.data(), 2049), 0);
  EXPECT_EQ(receive(event.data(), 3), 0);
  ASSERT_EQ(g_script.received.size(), 1u);
  EXPECT_EQ(g_script.received[0], event);
  EXPECT_EQ(ReceiveCallback(5, event.data(), 8), 0);  // a slot without an instance
  EXPECT_EQ(StatusCallback(5, -1, 0), 0);
}

TEST_F(LifecycleTest, PbxCloseEndsTheInstanceButKeepsTheSlot) {
  ASSERT_EQ(Init(kId, 4), 0);
  // PBXClose ends the instance and disconnects the link but keeps the slot reserved for kId;
  // repeated closes and slot 77 still return 1.
  EXPECT_EQ(PBXClose(0), 1);
  EXPECT_EQ(SlotInstance(0), nullptr);
  EXPECT_EQ(Process().providerTable[0].permanentProviderId.load(), kId);
  EXPECT_EQ(Process().providerTable[0].inUse.load(), 1u);
  EXPECT_EQ(DriverCalls().back(), "DisConnect handle=7");
  EXPECT_EQ(PBXClose(0), 1);
  EXPECT_EQ(PBXClose(77), 1);
}

TEST_F(LifecycleTest, GenericDialogDataRouting) {
  int params = 0;
  // Neither call needs a running instance: the first records nothing, and the second goes to the
  // registry handler, which records "registry 85".
  EXPECT_EQ(TSPI_providerGenericDialogData(kId, 1, &params, 4), 0);
  EXPECT_EQ(TSPI_providerGenericDialogData(0x55, 3, &params, 4), 0);
  DWORD lines = 0;
  DWORD phones = 0;
  TSPI_providerEnumDevices(kId, &lines, &phones, nullptr, nullptr, nullptr);
  // Once EnumDevices has reserved the slot but no instance runs, the same request is refused;
  // after Init it reaches the instance and records "instance 12".
  EXPECT_EQ(TSPI_providerGenericDialogData(kId, 3, &params, 4), LINEERR_OPERATIONFAILED);
  ASSERT_EQ(Init(kId, 4), 0);
  EXPECT_EQ(TSPI_providerGenericDialogData(kId, 3, &params, 12), 0);
  EXPECT_EQ(g_script.dialogAnswers, (std::vector<std::string>{"registry 85", "instance 12"}));
}

TEST_F(LifecycleTest, UnloadEndsAnInstanceThatWasNeverShutDown) {
  ASSERT_EQ(Init(kId, 4), 0);
  // Detaching without a shutdown still disconnects the link; attaching again restores the state
  // TearDown expects.
  ProcessDetach();
  EXPECT_EQ(DriverCalls().back(), "DisConnect handle=7");
  ASSERT_TRUE(ProcessAttach());
}

}  // namespace
}  // namespace qrvn::provider

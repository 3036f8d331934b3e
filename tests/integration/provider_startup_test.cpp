// The provider module as the telephony service loads it, with the real link driver, against
// the PBX simulator over a pseudo-terminal: TSPI_providerEnumDevices and TSPI_providerInit
// start a whole instance (session, device model, groups, queue file, event registration),
// the PBX's line count is announced, and a changed count ends in LINEENUMDEV and a failed Init
// that the next Init makes good.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "pbxsim/simulator.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "tapi/tspi.h"
#include "tests/integration/simulated_pbx.h"
#include "tests/support/temp_root.h"

// Its own namespace: the test files are compiled in batches, where other files have
// constants and helpers of the same names.
namespace provider_startup_test {
namespace {

namespace fs = std::filesystem;
using qrvn::platform::Module;
using qrvn::platform::RegistryKey;

// Paired with kKey, whose last eight hex digits are this ID. The tests write the provider's
// settings there and read LINEENUMDEV back from there.
constexpr DWORD kProviderId = 0x1a;
constexpr DWORD kTspiVersion = 0x20001;
const char* const kKey = "SOFTWARE\\Tervolin\\VN2448\\PBX0000001a";

// A completion callback that ignores every result. Init requires one.
void Completion(DRV_REQUESTID, LONG) {}

// The provider module this test binary was built with.
std::string ProviderModulePath() {
  return QRVN_PROVIDER_MODULE;
}

std::string ModelFile(const char* name) {
  return (fs::path(__FILE__).parent_path().parent_path().parent_path() / "pbxsim" / "models" / name)
      .string();
}

class ProviderStartUp : public ::testing::Test {
 protected:
  // model_ keeps a copy before the model is moved into the simulator, so ExpectedLines(model_) can
  // be computed later.
  void Start(qrvn::pbxsim::Model model, qrvn::pbxsim::LinkOptions options = {}) {
    std::string error, path;
    model_ = model;
    sim_ = qrvn::pbxsim::Simulator::OnPseudoTerminal(
        std::move(model), options,
        [this](const std::string& line) {
          std::lock_guard lock(logMutex_);
          log_ += line + "\n";
        },
        &path, &error);
    ASSERT_NE(sim_, nullptr) << error;
    ASSERT_TRUE(qrvn::pbxsim::RegisterComPort("COM3", path, &error)) << error;
    RegistryKey key;
    ASSERT_EQ(RegistryKey::Create(kKey, key), qrvn::platform::RegResult::Ok);
    key.SetDword("COMPORTNO", 3);
    key.SetDword("COMSPEED", 19200);
    key.SetDword("INITMSGWAIT", 0);
    ASSERT_TRUE(sim_->Start());
    module_ = Module::Load(ProviderModulePath(), &error);
    ASSERT_NE(module_, nullptr) << error;
    enumDevices_ = module_->Function<PFN_TSPI_providerEnumDevices>("TSPI_providerEnumDevices");
    init_ = module_->Function<PFN_TSPI_providerInit>("TSPI_providerInit");
    shutdown_ = module_->Function<PFN_TSPI_providerShutdown>("TSPI_providerShutdown");
    ASSERT_TRUE(enumDevices_ && init_ && shutdown_);
  }
  void TearDown() override {
    // Shutdown only follows an Init that succeeded. A failed Init has already cleared running_.
    if (running_) shutdown_(kTspiVersion, kProviderId);
    module_.reset();
    if (sim_) sim_->Stop();
    std::lock_guard lock(logMutex_);
    if (HasFailure()) std::fprintf(stderr, "simulator log:\n%s", log_.c_str());
  }
  // EXPECT_EQ rather than ASSERT_EQ, because an ASSERT cannot be used in a function that returns a
  // value. The line count is returned even if the call failed. Phones are read but ignored.
  DWORD EnumLines() {
    DWORD lines = 0, phones = 0;
    EXPECT_EQ(enumDevices_(kProviderId, &lines, &phones, nullptr, nullptr, nullptr), 0);
    return lines;
  }
  LONG Init(DWORD lines) {
    DWORD options = 0;
    LONG result = init_(kTspiVersion, kProviderId, 0, 0, lines, 0, Completion, &options);
    // running_ tracks only the latest Init, so a successful Init after a failed one re-arms the
    // shutdown in TearDown.
    running_ = result == 0;
    return result;
  }
  uint32_t StoredLineCount() {
    RegistryKey key;
    uint32_t count = 0;
    if (RegistryKey::Open(kKey, qrvn::platform::RegAccess::Read, key) ==
        qrvn::platform::RegResult::Ok) {
      key.QueryDword("LINEENUMDEV", count);
    }
    return count;
  }
  // Starts with the PBX's line count already known, as after an earlier start.
  void StartKnown(const qrvn::pbxsim::Model& model) {
    Start(model);
    if (HasFatalFailure()) return;
    RegistryKey key;
    ASSERT_EQ(RegistryKey::Create(kKey, key), qrvn::platform::RegResult::Ok);
    key.SetDword("LINEENUMDEV", qrvn::testing::ExpectedLines(model));
    ASSERT_EQ(EnumLines(), qrvn::testing::ExpectedLines(model));
    ASSERT_EQ(Init(qrvn::testing::ExpectedLines(model)), 0);
    EXPECT_EQ(EnumLines(), qrvn::testing::ExpectedLines(model));
  }

  qrvn::testing::TempRoot root_;
  qrvn::pbxsim::Model model_;
  std::unique_ptr<qrvn::pbxsim::Simulator> sim_;
  std::unique_ptr<Module> module_;
  PFN_TSPI_providerEnumDevices enumDevices_ = nullptr;
  PFN_TSPI_providerInit init_ = nullptr;
  PFN_TSPI_providerShutdown shutdown_ = nullptr;
  bool running_ = false;
  std::mutex logMutex_;
  std::string log_;
};

TEST_F(ProviderStartUp, ChangedLineCountIsRecordedAndTheNextInitStarts) {
  Start(qrvn::pbxsim::DefaultModel());
  const uint32_t expected = qrvn::testing::ExpectedLines(model_);
  // Nothing known yet: the default count is announced, the PBX has another.
  DWORD announced = EnumLines();
  // The rest of the test depends on the default count differing from the simulator's. Without that
  // difference the first Init would not fail.
  ASSERT_NE(announced, expected);
  EXPECT_EQ(Init(announced), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(StoredLineCount(), expected);
  EXPECT_EQ(sim_->GetLink().RequestCount(33), 0u) << "no event registration in that run";

  ASSERT_EQ(EnumLines(), expected);
  ASSERT_EQ(Init(expected), 0);
  EXPECT_EQ(EnumLines(), expected);
  EXPECT_EQ(sim_->GetLink().RequestCount(33), 6u);
  EXPECT_EQ(sim_->GetLink().RequestCount(185), 2u) << "one version request per start";
  EXPECT_TRUE(fs::exists(qrvn::platform::SystemFolder() + "/qrvnsmdr.que"));
  // 20 + 500 × 4104 = 2,052,020 bytes.
  EXPECT_EQ(fs::file_size(qrvn::platform::SystemFolder() + "/qrvnsmdr.que"), 20u + 500u * 4104u);
  EXPECT_EQ(shutdown_(kTspiVersion, kProviderId), 0);
  // Cleared so that TearDown does not shut the provider down a second time.
  running_ = false;
}

TEST_F(ProviderStartUp, EveryModelStartsWithItsLineCount) {
  const char* files[] = {"vn2448-cti12.json", "vn2448d-group0.json", "vn1224.json",
                         "vn9000-cti1320.json"};
  for (const char* file : files) {
    SCOPED_TRACE(file);
    {
      // Cleared per model, so a failure prints only the lines of the model being started.
      std::lock_guard lock(logMutex_);
      log_.clear();
    }
    qrvn::pbxsim::Model model;
    std::string error;
    ASSERT_TRUE(qrvn::pbxsim::LoadModel(ModelFile(file), model, &error)) << error;
    StartKnown(model);
    if (HasFatalFailure()) return;
    if (model.name == "VN2448D") {
      // All extensions, 96 unregistered, all trunks, 12 unregistered, four queues.
      EXPECT_EQ(sim_->GetLink().RequestCount(33), 1u + 96u + 1u + 12u + 4u);
    }
    if (model.name == "VN2448") {
      // 1 + 2 + 1 + 1 + 4 + 8 + 64 = 81 lines, of which 72 are registered.
      EXPECT_EQ(qrvn::testing::ExpectedLines(model), 1u + 2u + 1u + 1u + 4u + 8u + 64u);
      // CTI 1.2: one registration per extension and trunk line.
      EXPECT_EQ(sim_->GetLink().RequestCount(33), 64u + 8u);
    }
    EXPECT_EQ(shutdown_(kTspiVersion, kProviderId), 0);
    running_ = false;
    // Releasing the module and the simulator lets the next model's StartKnown load both afresh on
    // the same COM3 and key.
    module_.reset();
    sim_->Stop();
    sim_.reset();
  }
}

TEST_F(ProviderStartUp, AnUnsupportedModelFailsAndLeavesTheNextInitWorking) {
  qrvn::pbxsim::Model model = qrvn::pbxsim::DefaultModel();
  model.modelCode = 5;
  Start(model);
  EXPECT_EQ(Init(EnumLines()), LINEERR_OPERATIONFAILED);
  // Nothing is stored, so the next Init sees no changed count from this run.
  EXPECT_EQ(StoredLineCount(), 0u);
  EXPECT_EQ(sim_->GetLink().RequestCount(143), 0u) << "no download after the refusal";
}

TEST_F(ProviderStartUp, VersionNegotiationWithThePbx) {
  struct Case {
    const char* version;
    bool starts;
    uint32_t versionRequests;
  };
  for (const Case& c : {Case{"1.317", true, 2}, Case{"1.3", true, 2}, Case{"1.400", false, 1},
                        Case{"1.312", false, 2}}) {
    SCOPED_TRACE(c.version);
    qrvn::pbxsim::Model model = qrvn::pbxsim::DefaultModel();
    model.ctiVersion = c.version;
    if (c.starts) {
      StartKnown(model);
    } else {
      Start(model);
      // The model's version is refused, so no start completes and running_ stays false.
      EXPECT_EQ(Init(EnumLines()), LINEERR_OPERATIONFAILED);
    }
    if (HasFatalFailure()) return;
    EXPECT_EQ(sim_->GetLink().RequestCount(185), c.versionRequests);
    if (running_) {
      EXPECT_EQ(shutdown_(kTspiVersion, kProviderId), 0);
    }
    running_ = false;
    module_.reset();
    sim_->Stop();
    sim_.reset();
  }
}

TEST_F(ProviderStartUp, APbxThatStopsAnsweringFailsStartUpAndTheNextInitWorks) {
  Start(qrvn::pbxsim::DefaultModel());
  RegistryKey key;
  ASSERT_EQ(RegistryKey::Create(kKey, key), qrvn::platform::RegResult::Ok);
  key.SetDword("TIMEOUT", 2000);
  const uint32_t expected = qrvn::testing::ExpectedLines(model_);
  // Storing the right count up front rules out a count mismatch, leaving the silenced answer as
  // the only cause of the failure.
  key.SetDword("LINEENUMDEV", expected);
  sim_->GetLink().SilenceCode(106, true);  // the member lists never come
  EXPECT_EQ(Init(expected), LINEERR_OPERATIONFAILED);
  EXPECT_GE(sim_->GetLink().RequestCount(106), 1u);
  EXPECT_EQ(sim_->GetLink().RequestCount(33), 0u);
  sim_->GetLink().SilenceCode(106, false);
  // The same loaded module starts once the answers come back, with no reload in between.
  EXPECT_EQ(Init(expected), 0);
  EXPECT_EQ(EnumLines(), expected);
}

}  // namespace
}  // namespace provider_startup_test

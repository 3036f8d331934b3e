// Installing the provider module against the PBX simulator, with the real link driver: the
// model code and capacities of every model end in PBXTYPE and LINEENUMDEV, and a PBX that is
// off, silent, refuses both versions, names an unknown version or model code, or a port that
// does not exist, ends as installation says, with the port closed afterwards. `qrvn provider
// add` installs with detection, and `qrvn provider config` changes the settings of a provider
// that is not running and withholds lines of one that runs in the telephony service.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "pbxsim/model.h"
#include "pbxsim/simulator.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "tapi/tspi.h"
#include "tests/host/command_run.h"
#include "tests/integration/service_fixture.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using qrvn::pbxsim::Model;
using qrvn::pbxsim::Negotiation;
using qrvn::platform::RegistryKey;
using qrvn::platform::RegResult;

// The provider ID handed to install_. kKey ends in the same ID written as eight hex digits.
// Configure writes the settings there before install_ runs, and Stored reads the results back from
// there, so the two must stay in step.
constexpr DWORD kProviderId = 0x1b;
const char* const kKey = "SOFTWARE\\Tervolin\\VN2448\\PBX0000001b";
constexpr uint32_t kMissing = 0xFFFFFFFF;

// Climbs three levels from this source file to the tree root, then goes down into pbxsim/models.
// For example, tests/integration/install_test.cpp becomes <root>/pbxsim/models/<name>.
std::string ModelFile(const char* name) {
  return (fs::path(__FILE__).parent_path().parent_path().parent_path() / "pbxsim" / "models" / name)
      .string();
}

// What installation should find: 4 lines plus the extensions, trunks, door phones, DISA and
// paging the version reply names.
// The number of this process's descriptors open on a file.
int OpenDescriptors(const std::string& path) {
  int count = 0;
  std::error_code ec;
  // The error_code overloads keep this from throwing. Without /proc/self/fd the count is simply 0,
  // and a link that cannot be read yields an empty path, which never equals the port path.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link;
    if (fs::read_symlink(entry.path(), link) == path) ++count;
  }
  return count;
}

// Each loop case runs Prepare, then install_, then the checks, then Finish. Finish discards the
// simulator and the module so that the next Prepare starts from a fresh port, registry key and
// request count.
class Install : public ::testing::Test {
 protected:
  // Puts a simulator for model on a pseudo-terminal as COM3 (started unless off) and loads
  // the module.
  void Prepare(Model model, bool started = true) {
    std::string error;
    // log_ is filled from the callback under logMutex_. TearDown and Finish take the same mutex
    // before they print or clear log_.
    sim_ = qrvn::pbxsim::Simulator::OnPseudoTerminal(
        std::move(model), {},
        [this](const std::string& line) {
          std::lock_guard lock(logMutex_);
          log_ += line + "\n";
        },
        &port_, &error);
    ASSERT_NE(sim_, nullptr) << error;
    // OnPseudoTerminal has written the pseudo-terminal path into port_. Registering it as COM3
    // pairs with the COMPORTNO of 3 that Configure stores.
    ASSERT_TRUE(qrvn::pbxsim::RegisterComPort("COM3", port_, &error)) << error;
    Configure(3);
    // With started false the port exists but the simulator never runs, which is the "PBX off"
    // case.
    if (started) {
      ASSERT_TRUE(sim_->Start());
    }
    // The module is loaded again on every Prepare because Finish releases it. This also leaves
    // install_ pointing into a module that is currently loaded.
    module_ = qrvn::platform::Module::Load(QRVN_PROVIDER_MODULE, &error);
    ASSERT_NE(module_, nullptr) << error;
    install_ = module_->Function<PFN_TSPI_providerInstall>("TSPI_providerInstall");
    ASSERT_NE(install_, nullptr);
  }
  static void Configure(uint32_t port) {
    // Deleting the key first means no PBXTYPE or LINEENUMDEV written by an earlier loop case can
    // survive. Such a leftover would satisfy the Stored checks of the next case.
    qrvn::platform::DeleteRegistryKey(kKey);
    RegistryKey key;
    ASSERT_EQ(RegistryKey::Create(kKey, key), RegResult::Ok);
    key.SetDword("COMPORTNO", port);
    key.SetDword("COMSPEED", 19200);
    // A PBX that does not answer is given up quickly.
    key.SetDword("TIMEOUT", 2000);
    key.SetDword("TIMEOUTRETRY", 1);
    key.SetDword("NACKRETRY", 1);
  }
  // sim_ may already be null here when Finish ran last, hence the check. The log is printed only
  // for a failed test.
  void TearDown() override {
    module_.reset();
    if (sim_) sim_->Stop();
    std::lock_guard lock(logMutex_);
    if (HasFailure()) std::fprintf(stderr, "simulator log:\n%s", log_.c_str());
  }
  // Clearing log_ per case means a failure prints only the lines of the case that failed.
  void Finish() {
    module_.reset();
    if (sim_) sim_->Stop();
    sim_.reset();
    std::lock_guard lock(logMutex_);
    log_.clear();
  }
  // Returns kMissing both when the key cannot be opened and when the value was not written.
  static uint32_t Stored(const char* name) {
    RegistryKey key;
    uint32_t value = kMissing;
    if (RegistryKey::Open(kKey, qrvn::platform::RegAccess::Read, key) == RegResult::Ok) {
      key.QueryDword(name, value);
    }
    return value;
  }

  qrvn::testing::TempRoot root_;
  std::unique_ptr<qrvn::pbxsim::Simulator> sim_;
  std::unique_ptr<qrvn::platform::Module> module_;
  // Resolved from module_ in Prepare. It is only usable while module_ stays loaded.
  PFN_TSPI_providerInstall install_ = nullptr;
  // The pseudo-terminal path. It is registered as COM3 and is also the file whose open descriptors
  // are counted.
  std::string port_;
  std::mutex logMutex_;
  std::string log_;
};

TEST_F(Install, EveryModelIsDetectedWithItsLineCount) {
  struct Case {
    const char* file;  // null: the built-in default
    uint32_t pbxType;
    // Every extension record becomes a line. Otherwise detection, which sees only the
    // capacities, counts the lines that excluded or empty records would have given too.
    bool exact;
  };
  const Case cases[] = {{nullptr, 3, true},
                        {"vn2448-cti12.json", 1, true},
                        {"vn2448d-group0.json", 2, false},
                        {"vn1224.json", 6, false},
                        {"vn9000-cti1320.json", 4, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file != nullptr ? c.file : "default");
    Model model = qrvn::pbxsim::DefaultModel();
    std::string error;
    if (c.file != nullptr) {
      ASSERT_TRUE(qrvn::pbxsim::LoadModel(ModelFile(c.file), model, &error)) << error;
    }
    // Computed here rather than after Prepare. Prepare takes the model by value, so this copy
    // stays valid.
    const uint32_t lines = qrvn::testing::ExpectedLines(model);
    Prepare(model);
    // An ASSERT failing inside Prepare only returns from Prepare, so the test has to stop itself
    // here.
    if (HasFatalFailure()) return;
    // Counting before install_ separates the simulator's own descriptors from any that install_
    // leaves open on the port.
    const int held = OpenDescriptors(port_);  // the simulator's own
    EXPECT_EQ(install_(nullptr, kProviderId), 0);
    EXPECT_EQ(Stored("PBXTYPE"), c.pbxType);
    if (c.exact) {
      EXPECT_EQ(Stored("LINEENUMDEV"), lines);
    } else {
      EXPECT_GT(Stored("LINEENUMDEV"), lines);
    }
    EXPECT_EQ(Stored("FWDDNDDELEY"), 1000u);
    // The counts belong to this case's simulator, which Finish discards, so each case starts from
    // zero.
    EXPECT_EQ(sim_->GetLink().RequestCount(1), 1u);
    EXPECT_EQ(sim_->GetLink().RequestCount(2), 1u) << "the session was closed";
    EXPECT_EQ(OpenDescriptors(port_), held) << "the port was closed again";
    Finish();
  }
}

TEST_F(Install, APbxThatOnlySpeaksTheOlderVersionIsDetected) {
  Model model;
  std::string error;
  ASSERT_TRUE(qrvn::pbxsim::LoadModel(ModelFile("vn2448-cti12.json"), model, &error)) << error;
  model.negotiation = Negotiation::Refuse;
  Prepare(model);
  if (HasFatalFailure()) return;
  EXPECT_EQ(install_(nullptr, kProviderId), 0);
  EXPECT_EQ(sim_->GetLink().RequestCount(185), 2u);
  EXPECT_EQ(Stored("PBXTYPE"), 1u);
  EXPECT_EQ(Stored("LINEENUMDEV"), qrvn::testing::ExpectedLines(model));
}

TEST_F(Install, FailuresEndAsInstallationSaysWithThePortClosed) {
  struct Case {
    const char* what;
    bool started;
    void (*change)(Model&);
    LONG result;
    uint32_t pbxType;  // PBXTYPE afterwards: the dialog's 1 unless detection wrote another
    bool lineCount;    // LINEENUMDEV written
  };
  // Only the cases whose result is LINEERR_OPERATIONFAILED fail install. Every other case returns
  // 0 even though detection did not finish.
  const Case cases[] = {
      {"PBX off", false, [](Model&) {}, 0, 1, false},
      {"silent session", true, [](Model& m) { m.session = qrvn::pbxsim::SessionAnswer::Silent; }, 0,
       1, false},
      {"refused session", true, [](Model& m) { m.session = qrvn::pbxsim::SessionAnswer::Negative; },
       0, 1, false},
      {"both versions refused", true, [](Model& m) { m.negotiation = Negotiation::Negative; },
       LINEERR_OPERATIONFAILED, 1, false},
      {"unknown version text", true, [](Model& m) { m.ctiVersion = "2.0"; },
       LINEERR_OPERATIONFAILED, 1, false},
      // Without a version answer the type is taken as 1, which is what the dialog stored.
      {"silent version", true, [](Model& m) { m.negotiation = Negotiation::Silent; }, 0, 1, false},
      {"unknown model code", true, [](Model& m) { m.modelCode = 9; }, 0, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Model model = qrvn::pbxsim::DefaultModel();
    // Each case starts from the default model and changes just the one answer it tests.
    c.change(model);
    Prepare(model, c.started);
    if (HasFatalFailure()) return;
    const int held = OpenDescriptors(port_);  // the simulator's own
    EXPECT_EQ(install_(nullptr, kProviderId), c.result);
    EXPECT_EQ(Stored("PBXTYPE"), c.pbxType);
    // Only the unknown model code gets as far as writing a line count. PBXTYPE still stays at the
    // dialog's 1.
    EXPECT_EQ(Stored("LINEENUMDEV") != kMissing, c.lineCount);
    EXPECT_EQ(OpenDescriptors(port_), held) << "the port was closed again";
    Finish();
  }
}

TEST_F(Install, APortThatDoesNotExistInstallsWithoutDetection) {
  Prepare(qrvn::pbxsim::DefaultModel());
  if (HasFatalFailure()) return;
  std::string error;
  // COM4 names a file in the temporary root that is never created.
  ASSERT_TRUE(qrvn::pbxsim::RegisterComPort("COM4", root_.File("no-such-tty"), &error)) << error;
  // Rewrites the key so that COMPORTNO is 4 while the simulator still listens on COM3.
  Configure(4);
  EXPECT_EQ(install_(nullptr, kProviderId), 0);
  EXPECT_EQ(Stored("COMPORTNO"), 4u);
  EXPECT_EQ(Stored("LINEENUMDEV"), kMissing);
  // The simulator on COM3 saw no request, so install did not reach it by any other port.
  EXPECT_EQ(sim_->GetLink().RequestCount(1), 0u);
}

// The provider installed with `qrvn provider add` against the simulator on COM1.
class ProviderCommands : public qrvn::testing::ServiceEndToEnd {
 protected:
  // The fixture leaves the provider uninstalled, so the first test can install it with `provider
  // add`.
  bool InstallsProvider() const override { return false; }
  static uint32_t Value(const char* name) {
    RegistryKey key;
    uint32_t value = kMissing;
    if (RegistryKey::Open("SOFTWARE\\Tervolin\\VN2448\\PBX00000001",
                          qrvn::platform::RegAccess::Read, key) == RegResult::Ok) {
      key.QueryDword(name, value);
    }
    return value;
  }
};

TEST_F(ProviderCommands, AddRefusesWhatIsNoProviderAndInstallsWithDetection) {
  using qrvn::cli::Qrvn;
  // A file that exists but holds plain text, so loading it as a module must fail.
  std::FILE* text = std::fopen(root_.File("notes.tsp").c_str(), "w");
  ASSERT_NE(text, nullptr);
  std::fputs("not a module\n", text);
  std::fclose(text);
  const struct {
    std::string file;
    const char* says;
  } refused[] = {{root_.File("missing.tsp"), "no such file"},
                 {root_.File("notes.tsp"), "not a loadable module"},
                 {QRVN_LINKDRIVER_MODULE, "not a telephony service provider"}};
  for (const auto& r : refused) {
    const qrvn::cli::Outcome out = Qrvn({"provider", "add", r.file});
    EXPECT_EQ(out.status, 1) << r.file;
    EXPECT_NE(out.err.find(r.says), std::string::npos) << out.err;
  }
  // None of the three refused adds left a provider behind.
  EXPECT_EQ(Qrvn({"provider", "list"}).out, "No providers installed.\n");

  const qrvn::cli::Outcome added = Qrvn({"provider", "add", QRVN_PROVIDER_MODULE});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, std::string("Provider 1 added: ") + QRVN_PROVIDER_MODULE + "\n");
  EXPECT_EQ(Value("PBXTYPE"), 3u) << "the default simulator is a VN1632";
  EXPECT_EQ(Value("LINEENUMDEV"), qrvn::testing::ExpectedLines(qrvn::pbxsim::DefaultModel()));
  EXPECT_EQ(Value("FWDDNDDELEY"), 1000u);
  EXPECT_EQ(Value("RestoreCallsAtStart"), 1u) << "a new instance takes up the PBX's calls";

  // Adding the same module a second time is refused, and the error names the ID it already has.
  const qrvn::cli::Outcome again = Qrvn({"provider", "add", QRVN_PROVIDER_MODULE});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already installed as provider 1"), std::string::npos) << again.err;

  // The service's first start of the provider finds the line count it was told.
  StartService();
  qrvn::testing::Client client(service_->SocketPath());
  WaitUntilUp(client);
  // serviceLog_ is read under the fixture's logMutex_.
  std::lock_guard lock(logMutex_);
  EXPECT_EQ(serviceLog_.find("LINEENUMDEV"), std::string::npos) << serviceLog_;
}

TEST_F(ProviderCommands, ConfigChangesAStoppedProvidersRegistry) {
  using qrvn::cli::Qrvn;
  uint32_t id = 0;
  // Installed directly, without the command, and without starting the service, so the provider is
  // not running.
  ASSERT_EQ(qrvn::host::AddProvider(QRVN_PROVIDER_MODULE, id), RegResult::Ok);
  const qrvn::cli::Outcome out =
      Qrvn({"provider", "config", "1", "--set", "COMSPEED=19200", "--set", "debug=1", "--set",
            "COMPORTNO=40", "--set", "MSGWAITCALLBACK=101"});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_NE(out.out.find("not running"), std::string::npos) << out.out;
  EXPECT_EQ(Value("COMSPEED"), 19200u);
  EXPECT_EQ(Value("DEBUG"), 1u);
  EXPECT_EQ(Value("COMPORTNO"), 1u) << "stored within its limits, not as given";
  EXPECT_EQ(Value("PBXTYPE"), 1u);

  // Each refusal covers a different check: an unknown ID, an unknown setting name, a value that is
  // not a number, and withholding while the provider is stopped.
  const struct {
    std::vector<std::string> args;
    const char* says;
  } refused[] = {
      {{"provider", "config", "7"}, "no provider has ID 7"},
      {{"provider", "config", "1", "--set", "SPEED=1"}, "NAME=VALUE"},
      {{"provider", "config", "1", "--set", "COMSPEED=fast"}, "COMSPEED cannot be fast"},
      {{"provider", "config", "1", "--withhold", "EXT0105"}, "only while the provider runs"},
  };
  for (const auto& r : refused) {
    const qrvn::cli::Outcome o = Qrvn(r.args);
    EXPECT_EQ(o.status, 1) << r.args.back();
    EXPECT_NE(o.err.find(r.says), std::string::npos) << o.err;
  }
  // COMSPEED still holds the 19200 set above after all four refusals.
  EXPECT_EQ(Value("COMSPEED"), 19200u) << "a refused command changes nothing";
}

TEST_F(ProviderCommands, ConfigWithholdsALineOfTheProviderInTheService) {
  using qrvn::cli::Qrvn;
  RegisterProvider(1);
  StartService();
  qrvn::testing::Client client(service_->SocketPath());
  WaitUntilUp(client);

  qrvn::cli::Outcome out = Qrvn({"provider", "config", "1", "--withhold", "EXT0105"});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_NE(out.out.find("running in the telephony service"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("withheld from applications: 105"), std::string::npos) << out.out;
  // Withholding shows up in the service as an out-of-service state event for that line.
  EXPECT_FALSE(client
                   .Take("event", {{"message", "LINE_LINEDEVSTATE"},
                                   {"line", "EXT0105"},
                                   {"states", {"OUTOFSERVICE"}}})
                   .is_null());
  RegistryKey key;
  std::vector<uint8_t> flags;
  ASSERT_EQ(RegistryKey::Open("SOFTWARE\\Tervolin\\VN2448\\PBX00000001",
                              qrvn::platform::RegAccess::Read, key),
            RegResult::Ok);
  ASSERT_EQ(key.QueryBinary("LINECTRLFLAG", flags), RegResult::Ok);
  bool withheld = false;
  // LINECTRLFLAG is read as 8-byte records. The first three bytes are the extension number as text
  // and byte 4 is the flag. For example, a record at offset 8 for 105 has "105" in bytes 8 to 10
  // and 1 in byte 12. The bound i + 8 <= size skips a partial trailing record.
  for (size_t i = 0; i + 8 <= flags.size(); i += 8) {
    if (std::string(flags.begin() + i, flags.begin() + i + 3) == "105")
      withheld = flags[i + 4] == 1;
  }
  EXPECT_TRUE(withheld);

  out = Qrvn({"provider", "config", "1", "--release", "EXT0105"});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_FALSE(
      client
          .Take("event",
                {{"message", "LINE_LINEDEVSTATE"}, {"line", "EXT0105"}, {"states", {"INSERVICE"}}})
          .is_null());
  // 999 is not an extension line, so the withhold is refused.
  out = Qrvn({"provider", "config", "1", "--withhold", "EXT0999"});
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(out.err.find("no extension line EXT0999"), std::string::npos) << out.err;
}

}  // namespace

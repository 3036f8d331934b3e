// Installation: the values written first, the dialog, what the version reply's model code and
// capacities become, the link driver failures that install without detection (with the test
// link driver), and the message box when the detected type differs from the configured one.
// The installation flow against the simulated PBX is in tests/integration/install_test.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/message_box.h"
#include "platform/registry.h"
#include "provider/core/instance_config.h"
#include "provider/core/process.h"
#include "provider/ui/provider_install.h"
#include "tapi/tspi.h"
#include "tests/support/temp_root.h"

namespace qrvn::provider {
namespace {

using platform::MessageBoxResult;
using platform::RegistryKey;
using platform::RegResult;

constexpr DWORD kInstallId = 0x33;

uint32_t Stored(const char* name, uint32_t missing = 0xFFFFFFFF) {
  RegistryKey key;
  uint32_t value = missing;
  if (RegistryKey::Open(ProviderKeyName(kInstallId), platform::RegAccess::Read, key) ==
      RegResult::Ok) {
    key.QueryDword(name, value);
  }
  return value;
}

void Configure(const char* name, uint32_t value) {
  RegistryKey key;
  ASSERT_EQ(RegistryKey::Create(ProviderKeyName(kInstallId), key), RegResult::Ok);
  key.SetDword(name, value);
}

// A dialog that stores a PBX type and counts how often it was shown.
class TypeDialog final : public ConfigDialog {
 public:
  uint32_t pbxType = 0;  // nonzero: choose this type
  DialogEnd end = DialogEnd::Ok;
  int runs = 0;
  DialogEnd Run(HWND, uint8_t* block, uint32_t) override {
    ++runs;
    if (pbxType != 0) std::memcpy(block + 8, &pbxType, 4);
    return end;
  }
};

// The detection a test stands in for the PBX.
Detection g_detection;
int g_detections = 0;
Detection FakeDetect(DWORD) {
  ++g_detections;
  return g_detection;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ProcessAttach());
    g_detections = 0;
    oldBox_ = platform::SetMessageBoxHandler([this](const platform::MessageBoxRequest& request) {
      boxes_.push_back(request.caption + "|" + request.text);
      MessageBoxResult answer = answers_.empty() ? MessageBoxResult::No : answers_.front();
      if (!answers_.empty()) answers_.erase(answers_.begin());
      return answer;
    });
  }
  void TearDown() override {
    platform::SetMessageBoxHandler(oldBox_);
    ProcessDetach();
  }
  void Driver(const std::string& script) { std::ofstream(root_.File("testlink.script")) << script; }
  std::string DriverCalls() {
    std::ifstream in(root_.File("testlink.calls"));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  testing::TempRoot root_;
  platform::MessageBoxHandler oldBox_;
  std::vector<std::string> boxes_;
  std::vector<MessageBoxResult> answers_;
};

TEST(InstallDetection, ModelCodesAndCapacities) {
  const std::pair<uint32_t, uint32_t> types[] = {{1, 3},  {2, 1}, {3, 2}, {4, 6},
                                                 {16, 4}, {0, 1}, {5, 1}, {255, 1}};
  for (auto [code, type] : types) EXPECT_EQ(PbxTypeOfModelCode(code), type) << code;

  // 24 extensions, 8 trunks, door phones 1, DISA 2, paging 0 and 0; a short tag 6 elsewhere
  // counts nothing.
  const uint8_t reply[] = {0xB9, 2, 0, 0,  1, 0, 1, 2,  6, 0, 2, 0x00, 0x18, 7, 0, 2, 0, 8, 9,
                           0,    1, 1, 10, 0, 1, 2, 11, 0, 1, 0, 24,   0,    1, 0, 6, 0, 1, 5};
  uint32_t version = 0x10100;
  const CodecSession codec(&version);
  ParsedParam params[32];
  const int32_t count = ParseMessage(&codec, params, 32, reply, sizeof reply);
  ASSERT_EQ(count, 8);
  // SYSTEM, four queue lines, TR, RM, two BV lines, the door phone, two DISA ports, 8 trunks and
  // 24 extensions; a CTI 1.2 PBX has no queue, TR, RM or BV lines.
  EXPECT_EQ(DetectedLineCount(1, false, reply, params, count), 44u);
  EXPECT_EQ(DetectedLineCount(1, true, reply, params, count), 36u);
}

TEST_F(InstallTest, WritesTheDefaultsAndInstallsWithoutDetectionWhenTheLinkFails) {
  struct Case {
    const char* what;
    const char* setting;  // a configured value, or null
    uint32_t value;
    const char* script;
    const char* calls;  // what the driver saw
  };
  const Case cases[] = {
      {"port None", "COMPORTNO", 0, "", ""},
      {"no network driver", "COMTYPE", 2, "", ""},
      {"connect fails", nullptr, 0, "connect -1\n", "Connect id=51 slot=0\n"},
      {"PBX silent", nullptr, 0, "datacomm -1\n",
       "Connect id=51 slot=0\nDataComm handle=7 code=1 length=4\nDisConnect handle=7\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::DeleteRegistryKey(ProviderKeyName(kInstallId));
    std::remove(root_.File("testlink.calls").c_str());
    if (c.setting != nullptr) Configure(c.setting, c.value);
    Driver(c.script);
    EXPECT_EQ(TSPI_providerInstall(nullptr, kInstallId), 0);
    EXPECT_EQ(DriverCalls(), c.calls);
    EXPECT_EQ(Stored("FWDDNDDELEY"), 1000u);
    EXPECT_EQ(Stored("INCOMINGACCOUNT"), 1u);
    EXPECT_EQ(Stored("DISAADDRESS"), 0u);
    EXPECT_EQ(Stored("DEBUG"), 0u);
    EXPECT_EQ(Stored("RestoreCallsAtStart"), 1u) << "a new instance restores calls";
    EXPECT_EQ(Stored("COMSPEED"), 9600u) << "the dialog's values were written";
    EXPECT_EQ(Stored("LINEENUMDEV"), 0xFFFFFFFFu);
  }
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(InstallTest, AReplyWithoutAVersionTextFailsInstallationAndClosesTheLink) {
  Driver("");  // every request gets a positive reply without parameters
  EXPECT_EQ(TUISPI_providerInstall(nullptr, nullptr, kInstallId), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(DriverCalls(),
            "Connect id=51 slot=0\nDataComm handle=7 code=1 length=4\n"
            "DataComm handle=7 code=185 length=14\nDisConnect handle=7\n");
  EXPECT_EQ(Stored("LINEENUMDEV"), 0xFFFFFFFFu);
}

TEST_F(InstallTest, ADifferentTypeAsksWhichOneToKeep) {
  const std::string box =
      "Provider Install|PBXTYPE different to configsettingtype.\nDo you  use machinetype(YES) or "
      "use configsettingtype(NO)\n or change(CANCEL)?";
  struct Case {
    const char* what;
    Detection::Outcome outcome;
    uint32_t detected;
    std::vector<MessageBoxResult> answers;
    uint32_t stored;
    int dialogs;
  };
  const Case cases[] = {
      {"no version answer, keep the machine's",
       Detection::Outcome::NoAnswer,
       1,
       {MessageBoxResult::Yes},
       1,
       1},
      {"no version answer, keep the configured",
       Detection::Outcome::NoAnswer,
       1,
       {MessageBoxResult::No},
       2,
       1},
      {"change: the dialog again",
       Detection::Outcome::NoAnswer,
       1,
       {MessageBoxResult::Cancel, MessageBoxResult::No},
       2,
       2},
      // The type the PBX reported is kept, not one derived from the configured value.
      {"detected type not stored", Detection::Outcome::Detected, 3, {MessageBoxResult::Yes}, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    boxes_.clear();
    answers_ = c.answers;
    g_detection = {c.outcome, c.detected, 0};
    TypeDialog dialog;
    dialog.pbxType = 2;
    EXPECT_EQ(RunProviderInstall(nullptr, kInstallId, dialog, FakeDetect), 0);
    EXPECT_EQ(Stored("PBXTYPE"), c.stored);
    EXPECT_EQ(dialog.runs, c.dialogs);
    ASSERT_EQ(boxes_.size(), c.answers.size());
    EXPECT_EQ(boxes_[0], box);
  }
}

TEST_F(InstallTest, TheFlowEndsByTheDetectionsOutcome) {
  struct Case {
    Detection::Outcome outcome;
    DialogEnd dialogEnd;
    LONG result;
    int detections;
  };
  const Case cases[] = {
      {Detection::Outcome::Detected, DialogEnd::Ok, 0, 1},
      {Detection::Outcome::NotRun, DialogEnd::Ok, 0, 1},
      {Detection::Outcome::Refused, DialogEnd::Ok, LINEERR_OPERATIONFAILED, 1},
      {Detection::Outcome::Detected, DialogEnd::Cancel, 0, 1},
      {Detection::Outcome::Detected, DialogEnd::Failed, LINEERR_OPERATIONFAILED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.outcome) * 10 + static_cast<int>(c.dialogEnd));
    g_detections = 0;
    Configure("PBXTYPE", 2);
    g_detection = {c.outcome, 2, 30};
    TypeDialog dialog;
    dialog.end = c.dialogEnd;
    EXPECT_EQ(RunProviderInstall(nullptr, kInstallId, dialog, FakeDetect), c.result);
    EXPECT_EQ(g_detections, c.detections);
  }
  EXPECT_TRUE(boxes_.empty()) << "the type agreed or was never asked";
}

}  // namespace
}  // namespace qrvn::provider

// The configuration dialog's controls without a window: what the block shows as, the list
// lines with their ON and OFF buttons, the Ethernet checks that keep the dialog open, what OK
// writes back, and the headless answer without a display. Offsets are numbers here so that a
// wrong layout shows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "provider/ui/config_form.h"
#include "provider/ui/config_window.h"
#include "provider_test_support.h"

namespace qrvn::provider {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::Get32;
using testing::Put32;

void Put16(Bytes& b, size_t at, uint16_t v) {
  std::memcpy(b.data() + at, &v, 2);
}
uint16_t Get16(const Bytes& b, size_t at) {
  uint16_t v = 0;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}
std::string TextAt(const Bytes& b, size_t at, size_t size) {
  return std::string(reinterpret_cast<const char*>(b.data() + at),
                     strnlen(reinterpret_cast<const char*>(b.data() + at), size));
}

// A read answer with the plain values and one entry per (extension, control, out of service).
struct Line {
  const char* dial;
  uint16_t control;
  uint32_t outOfService;
};
Bytes AnswerBlock(uint32_t comType, uint32_t port, uint32_t speed, std::vector<Line> lines = {}) {
  Bytes b(148 + 22 * lines.size(), 0);
  Put32(b, 0, 1);
  Put32(b, 8, 2);  // PBXTYPE
  Put32(b, 12, comType);
  Put32(b, 16, port);
  Put32(b, 20, speed);
  std::memcpy(b.data() + 24, "10.0.0.7", 8);
  std::memcpy(b.data() + 54, "4000", 4);
  std::memcpy(b.data() + 64, "Serial 1.05", 11);
  Put32(b, 94, 1);        // INITMSGWAIT
  Put32(b, 98, 0x10000);  // USEEXTVERSION
  Put32(b, 102, static_cast<uint32_t>(lines.size()));
  std::memcpy(b.data() + 106, "1234", 4);
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t at = 148 + 22 * i;
    Put32(b, at, static_cast<uint32_t>(i));
    std::memcpy(b.data() + at + 4, lines[i].dial, std::strlen(lines[i].dial));
    Put16(b, at + 14, lines[i].control);
    Put32(b, at + 18, lines[i].outOfService);
  }
  return b;
}

TEST(ConfigDialogForm, ShowsTheBlockAsTheControlsDo) {
  struct Case {
    uint32_t comType, port, speed;
    bool serial;
    int portItem, speedItem;
  } cases[] = {
      {1, 3, 19200, true, 2, 4},
      {1, 16, 1200, true, 15, 0},
      {1, 0, 9600, true, kPortNoneItem, 3},   // no port: "None"
      {1, 1, 38400, true, 0, 3},              // a speed the list lacks: 9600
      {2, 1, 4800, false, 0, 2},              // Ethernet
      {1, 17, 2400, true, kPortNoneItem, 1},  // a port the list lacks is not shown as a port
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.comType << " " << c.port << " " << c.speed);
    Bytes block = AnswerBlock(c.comType, c.port, c.speed);
    const ConfigForm form = LoadConfigForm(block.data(), static_cast<uint32_t>(block.size()), true);
    EXPECT_EQ(form.serial, c.serial);
    EXPECT_EQ(form.portItem, c.portItem);
    EXPECT_EQ(form.speedItem, c.speedItem);
  }
  Bytes block = AnswerBlock(1, 1, 9600);
  ConfigForm form = LoadConfigForm(block.data(), static_cast<uint32_t>(block.size()), false);
  EXPECT_EQ(form.pbxTypeItem, 1);
  EXPECT_TRUE(form.extVersion10);
  EXPECT_TRUE(form.rebootMsg);
  EXPECT_FALSE(form.logging);  // DEBUG 0 (or missing)
  EXPECT_FALSE(form.validate);
  EXPECT_EQ(form.ipAddress, "10.0.0.7");
  EXPECT_EQ(form.ipPort, "4000");
  EXPECT_EQ(form.msgWait, "1234");
  EXPECT_EQ(form.linkVersion, "Serial 1.05");
  EXPECT_EQ(form.entries, 0U);  // a provider that is not running: an empty list
}

TEST(ConfigDialogForm, ShowsOnlyTheEntriesTheBlockHolds) {
  Bytes block = AnswerBlock(1, 1, 9600, {{"101", 0, 0}, {"102", 0, 0}});
  Put32(block, 102, 5);  // the count says more than the block holds
  EXPECT_EQ(LoadConfigForm(block.data(), static_cast<uint32_t>(block.size()), true).entries, 2U);
  Bytes shortBlock(100, 0xFF);
  EXPECT_EQ(LoadConfigForm(shortBlock.data(), 100, true).entries, 0U);
}

TEST(ConfigDialogForm, ListLinesAndTheTapiButtons) {
  Bytes block = AnswerBlock(
      1, 1, 9600, {{"105", 0, 0}, {"1234", 1, 0}, {"7", 0, 1}, {"300", 3, 0}, {"301", 2, 0}});
  EXPECT_EQ(ConfigListLine(block.data(), 0), "105   ON    ON    ON ");
  EXPECT_EQ(ConfigListLine(block.data(), 1), "1234  OFF   ON    OFF");
  EXPECT_EQ(ConfigListLine(block.data(), 2), "7     ON    OFF   OFF");

  // "OFF" withholds a line given to applications; pressed again it changes nothing.
  EXPECT_TRUE(SetConfigLineTapi(block.data(), 0, false));
  EXPECT_EQ(Get16(block, 148 + 14), 1);
  EXPECT_EQ(ConfigListLine(block.data(), 0), "105   OFF   ON    OFF");
  EXPECT_FALSE(SetConfigLineTapi(block.data(), 0, false));
  // "ON" clears only the withheld bit.
  EXPECT_TRUE(SetConfigLineTapi(block.data(), 3, true));
  EXPECT_EQ(Get16(block, 148 + 3 * 22 + 14), 2);
  EXPECT_FALSE(SetConfigLineTapi(block.data(), 2, true));
  // "OFF" sets the flag only from 0: other bits leave it as it is.
  EXPECT_FALSE(SetConfigLineTapi(block.data(), 4, false));
  EXPECT_EQ(Get16(block, 148 + 4 * 22 + 14), 2);
  // Nothing but the control flags changed.
  Bytes expected = AnswerBlock(
      1, 1, 9600, {{"105", 1, 0}, {"1234", 1, 0}, {"7", 0, 1}, {"300", 2, 0}, {"301", 2, 0}});
  EXPECT_EQ(block, expected);
}

TEST(ConfigDialogForm, EthernetSettingsAreCheckedBeforeOk) {
  struct Case {
    bool serial;
    const char* address;
    const char* port;
    bool accepted;
  } cases[] = {
      {false, "192.168.1.20", "5000", true},
      {false, "0.0.0.0", "65535", true},
      {false, "192.168.1.300", "5000", false},
      {false, "192.168.1", "5000", false},
      {false, "pbx.example", "5000", false},
      {false, "", "5000", false},
      {false, "192.168.1.20", "", false},
      {false, "192.168.1.20", "0", false},
      {false, "192.168.1.20", "65536", false},
      {false, "192.168.1.20", "50a", false},
      {false, "192.168.1.20", "999999999", false},
      {true, "", "", true},  // serial: the hidden Ethernet edits are not looked at
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.address << ":" << c.port);
    ConfigForm form;
    form.serial = c.serial;
    form.ipAddress = c.address;
    form.ipPort = c.port;
    EXPECT_EQ(ConfigFormProblem(form).empty(), c.accepted) << ConfigFormProblem(form);
  }
}

TEST(ConfigDialogForm, OkWritesTheControlsIntoTheBlock) {
  struct Case {
    int portItem, speedItem;
    uint32_t port, speed;
  } cases[] = {
      {0, 0, 1, 1200},   {2, 1, 3, 2400},
      {15, 2, 16, 4800}, {kPortNoneItem, 4, 0, 19200},  // "None" stores 0
      {-1, 3, 0, 9600},  // nothing selected in the port list reads as "None"
      {1, -1, 2, 9600},  // nothing selected in the baud-rate list: 9600
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.portItem << " " << c.speedItem);
    Bytes block = AnswerBlock(1, 5, 1200, {{"101", 0, 0}});
    const Bytes before = block;
    ConfigForm form = LoadConfigForm(block.data(), static_cast<uint32_t>(block.size()), false);
    form.portItem = c.portItem;
    form.speedItem = c.speedItem;
    StoreConfigForm(form, block.data());
    EXPECT_EQ(Get32(block, 16), c.port);
    EXPECT_EQ(Get32(block, 20), c.speed);
    // Everything else the dialog did not change goes back as it came.
    Put32(block, 16, 5);
    Put32(block, 20, 1200);
    EXPECT_EQ(block, before);
  }

  Bytes block = AnswerBlock(1, 1, 9600);
  ConfigForm form = LoadConfigForm(block.data(), static_cast<uint32_t>(block.size()), false);
  form.serial = false;
  form.pbxTypeItem = 0;
  form.extVersion10 = false;
  form.rebootMsg = false;
  form.logging = true;
  form.ipAddress = std::string(29, '9');
  form.ipPort = "123456789";
  form.msgWait = "99";
  StoreConfigForm(form, block.data());
  EXPECT_EQ(Get32(block, 8), 1U);
  EXPECT_EQ(Get32(block, 12), 2U);
  EXPECT_EQ(Get32(block, 94), 0U);
  EXPECT_EQ(Get32(block, 98), 0x10002U);
  EXPECT_EQ(Get32(block, 136), 1U);
  EXPECT_EQ(TextAt(block, 24, 30), std::string(29, '9'));
  EXPECT_EQ(block[53], 0);
  EXPECT_EQ(TextAt(block, 54, 10), "123456789");
  EXPECT_EQ(TextAt(block, 106, 8), "99");
  EXPECT_EQ(block[108], 0);  // the old text's rest is cleared
}

TEST(ConfigDialogWindow, WithoutADisplayTheValuesStayAndTheAnswerIsOk) {
  const char* old = std::getenv("DISPLAY");
  const std::string saved = old != nullptr ? old : "";
  unsetenv("DISPLAY");
  Bytes block = AnswerBlock(2, 1, 9600, {{"101", 0, 0}});
  const Bytes before = block;
  WindowConfigDialog dialog;
  EXPECT_EQ(dialog.Run(nullptr, block.data(), static_cast<uint32_t>(block.size())), DialogEnd::Ok);
  EXPECT_EQ(block, before);
  if (old != nullptr) setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
}  // namespace qrvn::provider

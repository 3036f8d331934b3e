// The line settings through their exported functions: the device ID of a line in its VARSTRING,
// the device class check, the icon of every kind of line, media detection by line kind, and
// status messages that change the capabilities later queries report.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "caller_structure.h"
#include "line_model_fixture.h"
#include "provider/core/line_lookup.h"
#include "provider/core/provider_log.h"
#include "provider/queries/line_icons.h"
#include "provider_test_support.h"
#include "tapi/tspi.h"
#include "tests/support/temp_root.h"

namespace qrvn::provider {
namespace {

using testing::ExtensionRecord;
using testing::LineSpec;
using testing::TrunkRecord;
using Caller = testing::CallerStructure;

std::vector<LineSpec> Lines() {
  return {
      {kLineSystem, 1, "SYSTEM", "", "", {}},
      {kLineQueue, 2, "QO0001", "", "", {}},
      {kLineQueue, 3, "QH0001", "", "", {}},
      {kLineQueue, 4, "QIO0001", "", "", {}},
      {kLineQueue, 16, "TR0001", "", "", {}},
      {kLineQueue, 5, "QIH0001", "", "", {}},
      {kLineRm, 32, "RM0001", "", "", {}},
      {kLineBv, 48, "BV0001", "", "", {}},
      {kLineDoorPhone, 256, "DOOR0001", "0001", "", {}},
      {kLineDisa, 512, "DISA0001", "0001", "", {}},
      {kLinePaging, 768, "OUTPAGE0001", "0001", "", {}},
      {kLineTrunk, 4096, "CO0001", "0001", "1", TrunkRecord(1, "", 0)},
      {kLineExtension, 12288, "EXT0001", "21", "21", ExtensionRecord(0x1000, 1, "21", "", 0)},
      {kLineExtension, 24576, "EXT0002", "301", "301", ExtensionRecord(0x1001, 1, "301", "", 6)},
  };
}

class LineSettingsTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kBase = 10;
  // The lines of the model, by index.
  enum Line : uint32_t {
    kSys,
    kQo,
    kQh,
    kQio,
    kTr,
    kQih,
    kRm,
    kBv,
    kDoor,
    kDisa,
    kPage,
    kCo,
    kExt,
    kVps,
  };

  // ProcessAttach must succeed before anything else. The log is switched on so that the
  // status-message test can find its calls in the log text, and the provider is built from the
  // fourteen specs.
  void SetUp() override {
    ASSERT_TRUE(ProcessAttach());
    SetProviderLogSettings({1, 4000000});
    InitialBlockValues values;
    values.ctiVersion = 0x13000;
    values.romVersion = "V2.10";
    provider_ = std::make_unique<testing::TestProvider>(Lines(), values, kBase);
  }
  // Teardown runs in reverse order: the provider goes before ProcessDetach, and logging is
  // switched off last so the next test starts without it.
  void TearDown() override {
    provider_.reset();
    ProcessDetach();
    SetProviderLogSettings({0, 0});
  }
  LineDevice& L(uint32_t i) { return provider_->Line(i); }
  HDRVLINE H(uint32_t i) { return provider_->Handle(i); }
  // Only the line handle, the select value, the output buffer seen as a VARSTRING and the class
  // vary; the address ID, call handle and last argument are always 0 or null.
  LONG GetId(HDRVLINE line, DWORD select, Caller& out, LPCWSTR deviceClass) {
    return TSPI_lineGetID(line, 0, nullptr, select, out.As<VARSTRING>(), deviceClass, nullptr);
  }

  testing::TempRoot root_;
  std::unique_ptr<testing::TestProvider> provider_;
};

// The class is matched without regard to case. A longer class, an empty class or a null class is
// refused, and select 0x10 is refused as a bad call handle.
TEST_F(LineSettingsTest, GetIdAnswersTheLinesDeviceIdForTheLineClassInAnyCase) {
  struct Case {
    const char16_t* deviceClass;
    DWORD select;
    LONG result;
  };
  const Case cases[] = {
      {u"TAPI/Line", LINECALLSELECT_LINE, 0},
      {u"tapi/line", LINECALLSELECT_ADDRESS, 0},
      {u"wave/in", LINECALLSELECT_LINE, LINEERR_INVALDEVICECLASS},
      {u"tapi/line/x", LINECALLSELECT_LINE, LINEERR_INVALDEVICECLASS},
      {u"", LINECALLSELECT_LINE, LINEERR_INVALDEVICECLASS},
      {nullptr, LINECALLSELECT_LINE, LINEERR_INVALDEVICECLASS},
      {u"tapi/line", 0x10, LINEERR_INVALCALLHANDLE},
  };
  for (const Case& c : cases) {
    // The case is traced by the class's length, with 99 standing for a null class.
    SCOPED_TRACE(c.deviceClass != nullptr ? std::u16string(c.deviceClass).size() : 99);
    Caller answer(40);
    // The fifth line of a provider whose line device IDs start at 10.
    ASSERT_EQ(GetId(H(4), c.select, answer, c.deviceClass), c.result);
    if (c.result != 0) {
      // Word 4 (dwNeededSize) still holds the buffer's fill, so a refused request writes not even
      // the needed size.
      EXPECT_EQ(answer.Word(4), 0xCDCDCDCDu);  // nothing written
      continue;
    }
    // A VARSTRING header is six DWORDs (24 bytes), and the ID behind it takes 4 more, giving 28
    // needed and used. The ID 14 is kBase 10 plus index 4.
    EXPECT_EQ(answer.Word(4), 28u);  // dwNeededSize
    EXPECT_EQ(answer.Word(8), 28u);  // dwUsedSize
    EXPECT_EQ(answer.Word(12), STRINGFORMAT_BINARY);
    EXPECT_EQ(answer.Word(16), 4u);   // dwStringSize
    EXPECT_EQ(answer.Word(20), 24u);  // dwStringOffset
    EXPECT_EQ(answer.Word(24), 14u);  // the device ID
    EXPECT_TRUE(answer.GuardIntact());
  }
  // Answering comes from the model alone and adds nothing to the line's request count.
  EXPECT_EQ(L(4).requestCount, 0u);
}

// A 24-byte buffer cannot hold the 28 needed bytes. Only the first three words (total, needed 28,
// used 12) are filled, and the format word keeps its fill. With no buffer at all, the call fails
// as too small.
TEST_F(LineSettingsTest, GetIdIntoASmallStructureAnswersTheNeededSizeOnly) {
  Caller small(24);
  ASSERT_EQ(GetId(H(kExt), LINECALLSELECT_LINE, small, u"tapi/line"), 0);
  EXPECT_EQ(small.Word(4), 28u);
  EXPECT_EQ(small.Word(8), 12u);
  EXPECT_EQ(small.Word(12), 0xCDCDCDCDu);
  EXPECT_TRUE(small.GuardIntact());
  EXPECT_EQ(
      TSPI_lineGetID(H(kExt), 0, nullptr, LINECALLSELECT_LINE, nullptr, u"tapi/line", nullptr),
      LINEERR_STRUCTURETOOSMALL);
}

// A handle counts only if it is the address of a line record in the model's table. A zeroed buffer
// of the right size, null, and a pointer 4 bytes into a real record are all refused.
TEST_F(LineSettingsTest, GetIdRefusesAHandleThatIsNoLineOfTheModel) {
  Caller answer(28);
  std::vector<uint8_t> foreign(sizeof(LineDevice), 0);
  EXPECT_EQ(
      GetId(reinterpret_cast<HDRVLINE>(foreign.data()), LINECALLSELECT_LINE, answer, u"tapi/line"),
      LINEERR_INVALLINEHANDLE);
  EXPECT_EQ(GetId(nullptr, LINECALLSELECT_ADDRESS, answer, u"tapi/line"), LINEERR_INVALLINEHANDLE);
  // A handle into the middle of the line table names no record.
  auto* inside = reinterpret_cast<HDRVLINE>(reinterpret_cast<uint8_t*>(&L(kExt)) + 4);
  EXPECT_EQ(GetId(inside, LINECALLSELECT_LINE, answer, u"tapi/line"), LINEERR_INVALLINEHANDLE);
}

// Four lines (QIO0001, QIH0001, RM0001 and BV0001) have no icon; every other kind maps to a fixed
// resource ID.
TEST_F(LineSettingsTest, EveryKindOfLineGetsItsIconOrNone) {
  struct Case {
    uint32_t line;
    uint16_t icon;  // 0: RESOURCEUNAVAIL
  };
  const Case cases[] = {
      {kSys, 115}, {kQo, 116},   {kQh, 117},   {kQio, 0},    {kTr, 118}, {kQih, 0},   {kRm, 0},
      {kBv, 0},    {kDoor, 111}, {kDisa, 112}, {kPage, 113}, {kCo, 109}, {kExt, 107}, {kVps, 119},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(L(c.line).name);
    HICON icon = nullptr;
    // The mixed-case class shows that the icon lookup also ignores case.
    const LONG result = TSPI_lineGetIcon(kBase + c.line, u"Tapi/Line", &icon);
    if (c.icon == 0) {
      EXPECT_EQ(result, LINEERR_RESOURCEUNAVAIL);
      EXPECT_EQ(icon, nullptr);
      continue;
    }
    ASSERT_EQ(result, 0);
    // The returned handle is the address of the IconResource that FindIcon gives for that ID, not
    // a copy.
    const auto* resource = reinterpret_cast<const IconResource*>(icon);
    ASSERT_EQ(resource, FindIcon(c.icon));
    EXPECT_EQ(resource->id, c.icon);
    EXPECT_EQ(L(c.line).requestCount, 0u);
  }
}

// The device class is refused first, then a null output pointer; device IDs both above and below
// the provider's range fail as an operation error.
TEST_F(LineSettingsTest, GetIconRefusesOtherClassesNoOutputAndUnknownDevices) {
  HICON icon = nullptr;
  EXPECT_EQ(TSPI_lineGetIcon(kBase + kExt, u"wave/in", &icon), LINEERR_INVALDEVICECLASS);
  EXPECT_EQ(TSPI_lineGetIcon(kBase + kExt, u"tapi/line", nullptr), LINEERR_INVALPOINTER);
  EXPECT_EQ(TSPI_lineGetIcon(kBase + 100, u"tapi/line", &icon), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(TSPI_lineGetIcon(kBase - 1, u"tapi/line", &icon), LINEERR_OPERATIONFAILED);
}

// IDs 100 to 129 are scanned, and absent ones are skipped. Each present icon must be XPM data
// whose header matches its stored size, with one character per pixel and exactly 1 + colours +
// height lines.
TEST_F(LineSettingsTest, EveryIconIsAWholeImage) {
  for (uint16_t id = 100; id < 130; ++id) {
    const IconResource* icon = FindIcon(id);
    if (icon == nullptr) continue;
    SCOPED_TRACE(id);
    int width = 0;
    int height = 0;
    int colours = 0;
    int chars = 0;
    ASSERT_EQ(std::sscanf(icon->xpm[0], "%d %d %d %d", &width, &height, &colours, &chars), 4);
    EXPECT_EQ(width, icon->width);
    EXPECT_EQ(height, icon->height);
    ASSERT_EQ(chars, 1);
    ASSERT_EQ(icon->xpmLines, static_cast<uint32_t>(1 + colours + height));
    std::string palette;
    // With one character per pixel, the first character of each colour line is that colour's key.
    for (int c = 1; c <= colours; ++c) palette += icon->xpm[c][0];
    for (int row = 0; row < height; ++row) {
      const std::string pixels = icon->xpm[1 + colours + row];
      ASSERT_EQ(pixels.size(), static_cast<size_t>(width));
      // Each pixel row may use only the palette's keys.
      EXPECT_EQ(pixels.find_first_not_of(palette), std::string::npos);
    }
  }
  // ID 120 falls in the scanned range but has no icon.
  EXPECT_EQ(FindIcon(120), nullptr);
}

// A line accepts only its own media mode, and zero is always accepted. The extension refuses
// automated voice even when it is combined with its own mode.
TEST_F(LineSettingsTest, DefaultMediaDetectionAcceptsOnlyTheLinesMediaModes) {
  struct Case {
    uint32_t line;
    DWORD modes;
    LONG result;
  };
  const Case cases[] = {
      {kExt, LINEMEDIAMODE_INTERACTIVEVOICE, 0},
      {kExt, LINEMEDIAMODE_AUTOMATEDVOICE, LINEERR_INVALMEDIAMODE},
      {kExt, LINEMEDIAMODE_INTERACTIVEVOICE | LINEMEDIAMODE_AUTOMATEDVOICE, LINEERR_INVALMEDIAMODE},
      {kExt, 0, 0},
      {kVps, LINEMEDIAMODE_AUTOMATEDVOICE, 0},
      {kVps, LINEMEDIAMODE_INTERACTIVEVOICE, LINEERR_INVALMEDIAMODE},
  };
  for (const Case& c : cases) {
    // The case is traced as one number: the line index times 100 plus the modes.
    SCOPED_TRACE(c.line * 100 + c.modes);
    EXPECT_EQ(TSPI_lineSetDefaultMediaDetection(H(c.line), c.modes), c.result);
  }
  // A refused handle must leave the stored media modes untouched.
  const DWORD before = L(kExt).devCaps->dwMediaModes;
  EXPECT_EQ(TSPI_lineSetDefaultMediaDetection(nullptr, 4), LINEERR_INVALLINEHANDLE);
  EXPECT_EQ(L(kExt).devCaps->dwMediaModes, before);  // nothing stored
}

// The masks replace what the capabilities report: 0x40 comes back as dwLineStates and 0x4 as
// dwAddressStates, not combined with the defaults.
TEST_F(LineSettingsTest, StatusMessagesReplaceWhatTheCapabilitiesReport) {
  ASSERT_EQ(TSPI_lineSetStatusMessages(H(kExt), 0x40, 0x4), 0);
  Caller caps(2048);
  ASSERT_EQ(TSPI_lineGetDevCaps(kBase + kExt, 0x20001, 0, caps.As<LINEDEVCAPS>()), 0);
  EXPECT_EQ(caps.As<LINEDEVCAPS>()->dwLineStates, 0x40u);
  Caller address(2048);
  ASSERT_EQ(TSPI_lineGetAddressCaps(kBase + kExt, 0, 0x20001, 0, address.As<LINEADDRESSCAPS>()), 0);
  EXPECT_EQ(address.As<LINEADDRESSCAPS>()->dwAddressStates, 0x4u);
  // Other lines keep theirs.
  EXPECT_EQ(L(kCo).devCaps->dwLineStates, 0x4606C0u);

  EXPECT_EQ(TSPI_lineSetStatusMessages(nullptr, 0x40, 0), LINEERR_INVALLINEHANDLE);
  // The log records the handle in hex behind "x", success as "x0", and a failure by its error
  // name.
  const std::string log = testing::ProviderLogText();
  const std::string handle = LogFormat("%" PRIxPTR, reinterpret_cast<uintptr_t>(H(kExt)));
  EXPECT_NE(log.find("TSPI_lineSetStatusMessages( hdLine=x" + handle + " )"), std::string::npos);
  EXPECT_NE(log.find("TSPI_lineSetStatusMessages = x0"), std::string::npos);
  EXPECT_NE(log.find("TSPI_lineSetStatusMessages = LINEERR_INVALLINEHANDLE"), std::string::npos);
}

}  // namespace
}  // namespace qrvn::provider

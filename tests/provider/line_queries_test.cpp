// The line and address queries through their exported functions, against a model whose
// blocks hold the initial values of every kind of line: the answers field by field, partial
// answers, texts and device-specific parts, version negotiation and address lookup.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "caller_structure.h"
#include "line_model_fixture.h"
#include "provider/core/provider_log.h"
#include "provider/queries/initial_blocks.h"
#include "provider/queries/pbx_charmap.h"
#include "provider_test_support.h"
#include "tapi/tspi.h"
#include "tests/support/temp_root.h"

namespace qrvn::provider {
namespace {

using testing::ExtensionRecord;
using testing::LineSpec;
using testing::TrunkRecord;

// Four bytes passed into the ANNA extension's record; the extension status test reads them back as
// the word 19 * 2048 + 30 * 32 with a repeat word of 0.
const uint8_t kReminder[4] = {1, 0x07, 0x30, 0x10};  // 7:30 pm, once

// The thirteen lines of the model, in the order of the fixture's Line enum. A line's position here
// is the index that L, H and the device ID kBase + index use, so inserting or reordering an entry
// shifts every index. The second field is the line's device number, which dwPermanentLineID
// carries. EXT0002 has extension type 6 and is the line the enum calls kVps.
std::vector<LineSpec> StandardLines() {
  return {
      {kLineSystem, 1, "SYSTEM", "", "", {}},
      {kLineQueue, 2, "QO0001", "", "", {}},
      {kLineQueue, 16, "TR0001", "", "", {}},
      {kLineRm, 32, "RM0001", "", "", {}},
      {kLineBv, 48, "BV0001", "", "", {}},
      {kLineDoorPhone, 256, "DOOR0001", "0001", "71", {}},
      {kLineDisa, 512, "DISA0001", "0001", "", {}},
      {kLinePaging, 768, "INPAGE0001", "0001", "", {}},
      {kLineTrunk, 4096, "CO0001", "0001", "1", TrunkRecord(1, "", 0, 0x0102)},
      {kLineTrunk, 8193, "CO0002", "0002", "2", TrunkRecord(2, "CITY1", 2)},
      {kLineExtension, 12288, "EXT0001", "21", "21",
       ExtensionRecord(0x1000, 1, "21", "ANNA", 0, 3, kReminder, 0x55)},
      {kLineExtension, 24576, "EXT0002", "301", "301", ExtensionRecord(0x1001, 0, "301", "", 6)},
      {kLineExtension, 12289, "EXT0003", "101", "101", ExtensionRecord(0x1002, 1, "101", "", 0)},
  };
}

// cti selects the CTI version and pbxType the model. The five counts match the extra lines in
// StandardLines: one door phone, one DISA line, one paging line, two trunks and three extensions.
// The SYSTEM line reads them back as its device-specific words 1, 1, 1, 2, 3.
InitialBlockValues Values(uint32_t cti = 0x13000, uint32_t pbxType = 1) {
  InitialBlockValues v;
  v.model = PbxModelOf(pbxType);
  v.ctiVersion = cti;
  v.romVersion = "V2.10";
  v.doorPhones = 1;
  v.disa = 1;
  v.paging = 1;
  v.trunks = 2;
  v.extensions = 3;
  return v;
}

using Caller = testing::CallerStructure;

class LineQueriesTest : public ::testing::Test {
 protected:
  // Device ID of line index 0. Every exported query takes kBase + index, so kBase - 1 and kBase +
  // kCount (23) are the first IDs outside the model.
  static constexpr uint32_t kBase = 10;
  // The lines of the model, by index.
  enum Line : uint32_t {
    kSys,
    kQo,
    kTr,
    kRm,
    kBv,
    kDoor,
    kDisa,
    kInPage,
    kCo,
    kCo2,
    kExt,
    kVps,
    kExt101,
    // Number of lines, 13, which is also the first index with no line.
    kCount
  };

  // The process must attach before any provider is built. Logging is switched on so the log test
  // can find its entry and result lines.
  void SetUp() override {
    ASSERT_TRUE(ProcessAttach());
    SetProviderLogSettings({1, 4000000});
  }
  // The provider is destroyed before ProcessDetach, the reverse of SetUp, and logging is switched
  // off last.
  void TearDown() override {
    provider_.reset();
    ProcessDetach();
    SetProviderLogSettings({0, 0});
  }
  // Builds a new provider. Tests call it again partway through to switch the CTI version, the
  // model, the country or the ROM text.
  void Make(const InitialBlockValues& values = Values(), uint32_t country = 0,
            std::vector<LineSpec> lines = StandardLines()) {
    // The old provider is released before the new one is constructed, so two models never exist
    // side by side.
    provider_.reset();
    provider_ = std::make_unique<testing::TestProvider>(lines, values, kBase, country);
  }
  LineDevice& L(uint32_t i) { return provider_->Line(i); }
  HDRVLINE H(uint32_t i) { return provider_->Handle(i); }
  // Asks for TSPI version 0x20001 with no extension version, the pair the version tests show to be
  // accepted.
  LONG DevCaps(uint32_t i, Caller& c) {
    return TSPI_lineGetDevCaps(kBase + i, 0x20001, 0, c.As<LINEDEVCAPS>());
  }
  LONG AddressCaps(uint32_t i, Caller& c) {
    // Address ID 0 is the only one a line has; GetNumAddressIDs answers 1.
    return TSPI_lineGetAddressCaps(kBase + i, 0, 0x20001, 0, c.As<LINEADDRESSCAPS>());
  }
  LONG AddressStatus(uint32_t i, Caller& c) {
    return TSPI_lineGetAddressStatus(H(i), 0, c.As<LINEADDRESSSTATUS>());
  }
  // The provider's own address status for address 0. Tests write into it to shape what the query
  // answers.
  LINEADDRESSSTATUS& ModelStatus(uint32_t i) { return *L(i).addressTable[0]->addressStatus; }
  // Start of the model's area inside that status. Values set through this pointer come back in the
  // answer's device-specific part.
  uint8_t* ModelArea(uint32_t i) {
    return reinterpret_cast<uint8_t*>(&ModelStatus(i)) + kAddressStatusAreaOffset;
  }

  // Declared before provider_, so it is destroyed after it.
  testing::TempRoot root_;
  std::unique_ptr<testing::TestProvider> provider_;
};

// The values of every kind of line, as the four queries answer them.
struct KindRow {
  // Index of the line being checked. The next ten fields are read from LINEDEVCAPS, statusFlags
  // and statusFeatures from LINEDEVSTATUS, and the last group from LINEADDRESSCAPS, except
  // addressFeatures, which comes from LINEADDRESSSTATUS. The field order must match the columns of
  // the rows.
  uint32_t line;
  DWORD addressModes, mediaModes, maxRate, lineStates, maxActive, answerMode, monitorDigits,
      gatherMax, lineFeatures, settable;
  DWORD statusFlags, statusFeatures;
  DWORD addressStates, callStates, dialTone, busy, callFeatures, addressMaxActive, addressFeatures;
};

TEST_F(LineQueriesTest, EveryKindAnswersItsInitialValues) {
  Make();
  // All bits set; several kinds answer this as a call count or a feature set.
  constexpr DWORD kAll = 0xFFFFFFFF;
  // One row per line except kExt101. Each row lists its values in KindRow's field order, so a
  // value's column decides which field it checks.
  const KindRow rows[] = {
      {kSys, 0, 4, 19200, 0x14606C0, 0, 1, 0, 0, 0, 7, 4, 1, 0, 0, 1, 1, 0, 0, 0},
      {kQo, 2, 4, 19200, 0x4606C0, kAll, 1, 0, 0, 1, 5, 4, 0, 0x102, 0x103, 1, 0, 0x80000000, 0, 0},
      {kTr, 2, 4, 19200, 0x4606C0, kAll, 1, 0,          0,    1,
       5,   4, 0, 0x102, 0x139,    1,    0, 0x80000000, kAll, 0},
      {kRm, 2, 4, 19200, 0x406C0, 1, 1, 0, 0, 0, 5, 4, 0, 0x102, 0x103, 1, 0, 0x80000000, 1, 0},
      {kBv, 2, 4, 19200, 0x406C0, 1, 1, 0, 0, 0, 5, 4, 0, 0x102, 0x103, 1, 0, 0x80000000, 1, 0},
      {kDoor, 2, 4, 19200, 0x4406C0, 1, 1, 0, 0, 0, 7, 4, 0, 0, 0x4161, 1, 1, 0x80000000, kAll, 0},
      {kDisa, 2, 8, 19200, 0x4400C0, 1, 1, 0,          0,    0,
       7,     4, 0, 0x40,  0x4163,   1, 1, 0x80000000, kAll, 0},
      {kInPage, 2, 4, 19200, 0x4406C0, 1, 1, 0,          0,    0,
       7,       4, 0, 0,     0x4140,   1, 1, 0x80000000, kAll, 0},
      {kCo, 1, 4, 19200, 0x4606C0, 1, 1, 0, 0, 0, 5, 5, 1, 4, 0x4943, 0, 2, 0x80000000, kAll, 0},
      {kCo2, 1, 4, 56000, 0x4606C0, 1, 1, 0, 0, 0, 5, 5, 1, 4, 0x4943, 0, 2, 0x80000000, kAll, 0},
      {kExt, 2, 4,   19200, 0x4616F0, 1, 4, 3,          180000, 0x4C,
       7,    4, 0xD, 0x142, 0x5D7B,   1, 1, 0x8F0789FE, kAll,   0xE7},
      {kVps, 2, 8, 19200, 0x4406C0, 1, 4, 0, 0, 0x48, 7, 0, 8, 0, 0x4172, 1, 1, 0x800200D4, 1, 0},
  };
  // Each line gets fresh buffers of 2048 bytes, which hold every variable part, as the needed ==
  // used check shows.
  for (const KindRow& r : rows) {
    SCOPED_TRACE(L(r.line).name);
    Caller caps(2048);
    ASSERT_EQ(DevCaps(r.line, caps), 0);
    const LINEDEVCAPS& d = *caps.As<LINEDEVCAPS>();
    EXPECT_EQ(d.dwStringFormat, STRINGFORMAT_UNICODE);
    EXPECT_EQ(d.dwNumAddresses, 1u);
    EXPECT_EQ(d.dwBearerModes, LINEBEARERMODE_VOICE);
    EXPECT_EQ(d.dwRingModes, 1u);
    // 0x1A goes in the high half and the line's device number in the low half. For EXT0001, 12288
    // is 0x3000, which gives 0x1A3000.
    EXPECT_EQ(d.dwPermanentLineID, (0x1Au << 16) | L(r.line).deviceNumber);
    EXPECT_EQ(d.dwAddressModes, r.addressModes);
    EXPECT_EQ(d.dwMediaModes, r.mediaModes);
    EXPECT_EQ(d.dwMaxRate, r.maxRate);
    EXPECT_EQ(d.dwLineStates, r.lineStates);
    EXPECT_EQ(d.dwMaxNumActiveCalls, r.maxActive);
    EXPECT_EQ(d.dwAnswerMode, r.answerMode);
    EXPECT_EQ(d.dwMonitorDigitModes, r.monitorDigits);
    EXPECT_EQ(d.dwGatherDigitsMinTimeout, 0u);
    EXPECT_EQ(d.dwGatherDigitsMaxTimeout, r.gatherMax);
    EXPECT_EQ(d.dwLineFeatures, r.lineFeatures);
    EXPECT_EQ(d.dwSettableDevStatus, r.settable);
    EXPECT_EQ(caps.Wide(d.dwDeviceClassesOffset, d.dwDeviceClassesSize), u"tapi/line");
    // "tapi/line" is 9 UTF-16 units plus a terminator, which makes 20 bytes.
    EXPECT_EQ(d.dwDeviceClassesSize, 20u);
    // Equal sizes mean the 2048 bytes held every variable part.
    EXPECT_EQ(d.dwNeededSize, d.dwUsedSize);
    // Nothing was written past the caller's dwTotalSize.
    EXPECT_TRUE(caps.GuardIntact());

    Caller status(1024);
    ASSERT_EQ(TSPI_lineGetLineDevStatus(H(r.line), status.As<LINEDEVSTATUS>()), 0);
    EXPECT_EQ(status.As<LINEDEVSTATUS>()->dwDevStatusFlags, r.statusFlags);
    EXPECT_EQ(status.As<LINEDEVSTATUS>()->dwLineFeatures, r.statusFeatures);

    Caller address(2048);
    ASSERT_EQ(AddressCaps(r.line, address), 0);
    const LINEADDRESSCAPS& a = *address.As<LINEADDRESSCAPS>();
    EXPECT_EQ(a.dwAddressSharing, LINEADDRESSSHARING_PRIVATE);
    EXPECT_EQ(a.dwAddressStates, r.addressStates);
    EXPECT_EQ(a.dwCallStates, r.callStates);
    EXPECT_EQ(a.dwDialToneModes, r.dialTone);
    EXPECT_EQ(a.dwBusyModes, r.busy);
    EXPECT_EQ(a.dwCallFeatures, r.callFeatures);
    EXPECT_EQ(a.dwMaxNumActiveCalls, r.addressMaxActive);
    // The address reports the line's index, not its device ID kBase + index.
    EXPECT_EQ(a.dwLineDeviceID, r.line);
    EXPECT_EQ(address.Wide(a.dwDeviceClassesOffset, a.dwDeviceClassesSize), u"tapi/line");

    Caller addressStatus(2048);
    ASSERT_EQ(AddressStatus(r.line, addressStatus), 0);
    EXPECT_EQ(addressStatus.As<LINEADDRESSSTATUS>()->dwNumInUse, 1u);
    EXPECT_EQ(addressStatus.As<LINEADDRESSSTATUS>()->dwAddressFeatures, r.addressFeatures);
    // None of the four queries raised the line's request count; they answer from the model alone.
    EXPECT_EQ(L(r.line).requestCount, 0u);
  }
}

TEST_F(LineQueriesTest, AddressCapsFollowTheCommonAndPerKindRules) {
  Make();
  Caller sys(2048), ext(2048), co(2048);
  ASSERT_EQ(AddressCaps(kSys, sys), 0);
  ASSERT_EQ(AddressCaps(kExt, ext), 0);
  ASSERT_EQ(AddressCaps(kCo, co), 0);
  const LINEADDRESSCAPS& s = *sys.As<LINEADDRESSCAPS>();
  EXPECT_EQ(s.dwCallInfoStates, 0u);
  EXPECT_EQ(s.dwCallerIDFlags, 0x40u);
  EXPECT_EQ(s.dwDisconnectModes, 0u);
  EXPECT_EQ(s.dwMaxNumTransConf, 0u);
  EXPECT_EQ(s.dwAddressSize, 0u);  // no address text, no device-specific part on kind 9
  EXPECT_EQ(s.dwDevSpecificSize, 0u);
  // 228 bytes of fixed fields plus the 20-byte device-class list, the only variable part SYSTEM
  // answers.
  EXPECT_EQ(s.dwNeededSize, 228u + 20u);
  const LINEADDRESSCAPS& e = *ext.As<LINEADDRESSCAPS>();
  EXPECT_EQ(e.dwCallInfoStates, 0xFFF80u);
  EXPECT_EQ(e.dwCallerIDFlags, 0xCu);
  EXPECT_EQ(e.dwConnectedIDFlags, 0x40u);
  EXPECT_EQ(e.dwDisconnectModes, LINEDISCONNECTMODE_NORMAL);
  EXPECT_EQ(e.dwAddrCapFlags, 0x605BE2u);
  EXPECT_EQ(e.dwForwardModes, 0x1111u);
  EXPECT_EQ(e.dwMaxForwardEntries, 1u);
  EXPECT_EQ(e.dwCallCompletionModes, 6u);
  EXPECT_EQ(e.dwMaxNumOnHoldCalls, 0xFFFFFFFFu);
  EXPECT_EQ(e.dwMaxNumTransConf, 1u);
  EXPECT_EQ(ext.Wide(e.dwAddressOffset, e.dwAddressSize), u"21");
  // The address text follows the 228 fixed bytes directly.
  EXPECT_EQ(e.dwAddressOffset, 228u);
  EXPECT_EQ(e.dwDevSpecificSize, 8u);
  EXPECT_EQ(ext.Word(e.dwDevSpecificOffset), 0x1000u);  // the PBX's device number
  EXPECT_EQ(ext.Word(e.dwDevSpecificOffset + 4), 0u);   // ordinary extension type
  const LINEADDRESSCAPS& c = *co.As<LINEADDRESSCAPS>();
  EXPECT_EQ(co.Wide(c.dwAddressOffset, c.dwAddressSize), u"1");
  EXPECT_EQ(co.Word(c.dwDevSpecificOffset), 1u);  // trunk number and type
  EXPECT_EQ(co.Word(c.dwDevSpecificOffset + 4), 0u);
  EXPECT_EQ(c.dwCallTreatmentListSize, 0u);

  // A CTI 1.2 PBX in country group 1.
  InitialBlockValues v = Values(0x12000);
  v.countryGroup = 1;
  Make(v);
  Caller old(2048);
  ASSERT_EQ(AddressCaps(kExt, old), 0);
  const LINEADDRESSCAPS& o = *old.As<LINEADDRESSCAPS>();
  EXPECT_EQ(o.dwCallStates, 9u);
  EXPECT_EQ(o.dwBusyModes, 0u);
  EXPECT_EQ(o.dwCallFeatures, 0u);
  EXPECT_EQ(o.dwTransferModes, 0u);
  EXPECT_EQ(o.dwDisconnectModes, 0xC06A0u);
  EXPECT_EQ(o.dwForwardModes, 0x17777u);
  EXPECT_EQ(o.dwMaxSpecificEntries, 2u);
  EXPECT_EQ(o.dwNumCallTreatments, 14u);
  Caller oldStatus(2048);
  ASSERT_EQ(AddressStatus(kExt, oldStatus), 0);
  EXPECT_EQ(oldStatus.As<LINEADDRESSSTATUS>()->dwAddressFeatures, 1u);
}

TEST_F(LineQueriesTest, ExtensionsCarryTheCallTreatmentListWithMovedNameOffsets) {
  Make();
  Caller ext(2048);
  ASSERT_EQ(AddressCaps(kExt, ext), 0);
  const LINEADDRESSCAPS& e = *ext.As<LINEADDRESSCAPS>();
  EXPECT_EQ(e.dwNumCallTreatments, 14u);
  // 14 entries of 12 bytes (168) plus the names, each rounded up to 4 bytes: 8 + 8 + 4 * 12 + 4 *
  // 8 + 4 * 8 = 128, which makes 296 in all.
  EXPECT_EQ(e.dwCallTreatmentListSize, 296u);
  // Address text "21" (6 bytes, padded to 8) at 228, device-specific 8 bytes at 236, list at 244.
  EXPECT_EQ(e.dwCallTreatmentListOffset, 244u);
  const DWORD ids[14] = {1,     3,     0x200, 0x201, 0x202, 0x203, 0x211,
                         0x212, 0x213, 0x214, 0x231, 0x232, 0x233, 0x234};
  const char* names[14] = {"SILENCE",  "BUSY",  "CONFIRM1", "CONFIRM2", "CONFIRM3",
                           "CONFIRM4", "OGM01", "OGM02",    "OGM03",    "OGM04",
                           "BGM01",    "BGM02", "BGM03",    "BGM04"};
  // Names start after the 168 bytes of entries, at 412.
  uint32_t expectedName = 244 + 168;
  for (uint32_t i = 0; i < 14; ++i) {
    // Each entry is three words: the treatment ID, the name's size with its terminator, and the
    // name's offset counted from the start of the caller's structure.
    const uint32_t entry = e.dwCallTreatmentListOffset + 12 * i;
    EXPECT_EQ(ext.Word(entry), ids[i]);
    EXPECT_EQ(ext.Word(entry + 4), std::strlen(names[i]) + 1);
    EXPECT_EQ(ext.Word(entry + 8), expectedName);
    EXPECT_EQ(ext.Ansi(ext.Word(entry + 8)), names[i]);
    // Next name offset: the length plus terminator rounded up to 4. SILENCE takes (7 + 4) & ~3 = 8
    // and CONFIRM1 takes (8 + 4) & ~3 = 12.
    expectedName += (std::strlen(names[i]) + 4) & ~size_t{3};
  }
  // The device classes follow the list, so the total is 228 + 8 + 8 + 296 + 20 = 560.
  EXPECT_EQ(e.dwDeviceClassesOffset, 244u + 296u);
  EXPECT_EQ(e.dwUsedSize, 244u + 296u + 20u);

  Caller vps(2048);
  ASSERT_EQ(AddressCaps(kVps, vps), 0);
  const LINEADDRESSCAPS& v = *vps.As<LINEADDRESSCAPS>();
  EXPECT_EQ(v.dwNumCallTreatments, 14u);
  // The port reports the treatment count but carries no list.
  EXPECT_EQ(v.dwCallTreatmentListSize, 0u);
  EXPECT_EQ(v.dwCallTreatmentListOffset, 0u);
  EXPECT_EQ(vps.Word(v.dwDevSpecificOffset + 4), 6u);  // voice-processing port
}

TEST_F(LineQueriesTest, DevCapsTextsNamesAndDeviceSpecificParts) {
  // Country 0x2C reaches the SYSTEM line's first device-specific word.
  Make(Values(), 0x2C);
  Caller sys(2048);
  ASSERT_EQ(DevCaps(kSys, sys), 0);
  const LINEDEVCAPS& s = *sys.As<LINEDEVCAPS>();
  // Provider info starts right after the 252 fixed bytes of LINEDEVCAPS.
  EXPECT_EQ(s.dwProviderInfoOffset, 252u);
  EXPECT_EQ(sys.Wide(s.dwProviderInfoOffset, s.dwProviderInfoSize), u"Tervolin QR-VN");
  EXPECT_EQ(sys.Wide(s.dwSwitchInfoOffset, s.dwSwitchInfoSize), u"V2.10");
  EXPECT_EQ(sys.Wide(s.dwLineNameOffset, s.dwLineNameSize), u"SYSTEM");
  ASSERT_EQ(s.dwDevSpecificSize, 24u);
  // Model type 1 is in the low half and the country in the high half.
  EXPECT_EQ(sys.Word(s.dwDevSpecificOffset), 1u | (0x2Cu << 16));  // VN2448 in country 0x2C
  // The counts from Values(): door phones, DISA, paging, trunks and extensions.
  const uint32_t counts[5] = {1, 1, 1, 2, 3};
  for (uint32_t w = 0; w < 5; ++w)
    EXPECT_EQ(sys.Word(s.dwDevSpecificOffset + 4 + 4 * w), counts[w]);
  // The device-specific part ends the answer, so the device classes lie before it.
  EXPECT_EQ(s.dwUsedSize, s.dwDevSpecificOffset + 24);

  // An extension with dial number 21 is shown as EXT0021, not by its running number.
  Caller ext(2048);
  // The name takes the dial number, padded to four digits.
  ASSERT_EQ(DevCaps(kExt, ext), 0);
  EXPECT_EQ(
      ext.Wide(ext.As<LINEDEVCAPS>()->dwLineNameOffset, ext.As<LINEDEVCAPS>()->dwLineNameSize),
      u"EXT0021");
  // Extensions carry no device-specific part in LINEDEVCAPS.
  EXPECT_EQ(ext.As<LINEDEVCAPS>()->dwDevSpecificSize, 0u);
  // The voice-processing port is likewise named by its dial number 301.
  Caller vps(2048);
  ASSERT_EQ(DevCaps(kVps, vps), 0);
  EXPECT_EQ(
      vps.Wide(vps.As<LINEDEVCAPS>()->dwLineNameOffset, vps.As<LINEDEVCAPS>()->dwLineNameSize),
      u"VPS0301");

  Caller disa(2048);
  ASSERT_EQ(DevCaps(kDisa, disa), 0);
  EXPECT_EQ(
      disa.Wide(disa.As<LINEDEVCAPS>()->dwLineNameOffset, disa.As<LINEDEVCAPS>()->dwLineNameSize),
      u"DISA0001");
  // On model type 1 DISA answers four zero words.
  ASSERT_EQ(disa.As<LINEDEVCAPS>()->dwDevSpecificSize, 16u);
  for (uint32_t w = 0; w < 4; ++w)
    EXPECT_EQ(disa.Word(disa.As<LINEDEVCAPS>()->dwDevSpecificOffset + 4 * w), 0u);

  // Model type 4 renames the DISA line and shrinks its device-specific part to one word.
  Make(Values(0x13000, 4));  // VN9000
  Caller ogm(2048);
  ASSERT_EQ(DevCaps(kDisa, ogm), 0);
  EXPECT_EQ(
      ogm.Wide(ogm.As<LINEDEVCAPS>()->dwLineNameOffset, ogm.As<LINEDEVCAPS>()->dwLineNameSize),
      u"OGM0001");
  EXPECT_EQ(ogm.As<LINEDEVCAPS>()->dwDevSpecificSize, 4u);

  // A ROM version of 30 characters does not fit: the line name follows the provider info.
  InitialBlockValues longRom = Values();
  // Text of this length is dropped entirely rather than cut: both the switch info size and its
  // offset answer 0.
  longRom.romVersion = std::string(30, 'R');
  Make(longRom);
  Caller rom(2048);
  ASSERT_EQ(DevCaps(kRm, rom), 0);
  const LINEDEVCAPS& r = *rom.As<LINEDEVCAPS>();
  EXPECT_EQ(r.dwSwitchInfoSize, 0u);
  EXPECT_EQ(r.dwSwitchInfoOffset, 0u);
  EXPECT_EQ(r.dwLineNameOffset, 252u + 32u);  // 15 units of provider info = 30 bytes, padded
  EXPECT_EQ(rom.Wide(r.dwLineNameOffset, r.dwLineNameSize), u"RM0001");
}

TEST_F(LineQueriesTest, SmallStructuresGetPartialAnswers) {
  Make();
  // 12 bytes: only the needed size, nothing past the head.
  {
    // 12 bytes hold only dwTotalSize, dwNeededSize and dwUsedSize.
    Caller c(12);
    ASSERT_EQ(DevCaps(kSys, c), 0);
    EXPECT_GT(c.As<LINEDEVCAPS>()->dwNeededSize, 252u);
    EXPECT_EQ(c.As<LINEDEVCAPS>()->dwUsedSize, 12u);
    EXPECT_TRUE(c.GuardIntact());
    Caller a(12);
    ASSERT_EQ(AddressCaps(kExt, a), 0);
    // The same 560 bytes the full extension answer uses.
    EXPECT_EQ(a.As<LINEADDRESSCAPS>()->dwNeededSize, 228u + 8u + 8u + 296u + 20u);
    EXPECT_EQ(a.As<LINEADDRESSCAPS>()->dwUsedSize, 12u);
    EXPECT_TRUE(a.GuardIntact());
    Caller st(12);
    ASSERT_EQ(TSPI_lineGetLineDevStatus(H(kSys), st.As<LINEDEVSTATUS>()), 0);
    // The 88 fixed bytes of LINEDEVSTATUS plus the 248-byte system area.
    EXPECT_EQ(st.As<LINEDEVSTATUS>()->dwNeededSize, 88u + 248u);
    EXPECT_EQ(st.As<LINEDEVSTATUS>()->dwUsedSize, 12u);
    EXPECT_TRUE(st.GuardIntact());
    Caller as(12);
    ASSERT_EQ(AddressStatus(kCo, as), 0);
    // The 64 fixed bytes plus the trunk's 8-byte device-specific part.
    EXPECT_EQ(as.As<LINEADDRESSSTATUS>()->dwNeededSize, 72u);
    EXPECT_EQ(as.As<LINEADDRESSSTATUS>()->dwUsedSize, 12u);
    EXPECT_TRUE(as.GuardIntact());
  }
  // The fixed size: every fixed field, variable parts all zero.
  {
    // Exactly the fixed size of LINEDEVCAPS. The fixed fields are filled, and every size and
    // offset of a variable part stays 0.
    Caller c(252);
    ASSERT_EQ(DevCaps(kExt, c), 0);
    const LINEDEVCAPS& d = *c.As<LINEDEVCAPS>();
    EXPECT_EQ(d.dwTotalSize, 252u);
    EXPECT_EQ(d.dwUsedSize, 252u);
    EXPECT_GT(d.dwNeededSize, 252u);
    EXPECT_EQ(d.dwLineStates, 0x4616F0u);
    EXPECT_EQ(d.dwPermanentLineID, (0x1Au << 16) | 12288u);
    for (DWORD field :
         {d.dwProviderInfoSize, d.dwProviderInfoOffset, d.dwSwitchInfoSize, d.dwSwitchInfoOffset,
          d.dwLineNameSize, d.dwLineNameOffset, d.dwDevSpecificSize, d.dwDevSpecificOffset,
          d.dwDeviceClassesSize, d.dwDeviceClassesOffset}) {
      EXPECT_EQ(field, 0u);
    }
    EXPECT_TRUE(c.GuardIntact());
    // 228 is the fixed size of LINEADDRESSCAPS. dwNumCallTreatments is a fixed field, so it still
    // answers 14.
    Caller a(228);
    ASSERT_EQ(AddressCaps(kExt, a), 0);
    const LINEADDRESSCAPS& ac = *a.As<LINEADDRESSCAPS>();
    EXPECT_EQ(ac.dwUsedSize, 228u);
    EXPECT_EQ(ac.dwCallStates, 0x5D7Bu);
    EXPECT_EQ(ac.dwNumCallTreatments, 14u);
    for (DWORD field :
         {ac.dwAddressSize, ac.dwAddressOffset, ac.dwDevSpecificSize, ac.dwDevSpecificOffset,
          ac.dwCallTreatmentListSize, ac.dwCallTreatmentListOffset, ac.dwDeviceClassesSize,
          ac.dwDeviceClassesOffset}) {
      EXPECT_EQ(field, 0u);
    }
    EXPECT_TRUE(a.GuardIntact());
    Caller st(88);
    st.As<LINEDEVSTATUS>()->dwNumOpens = 7;
    ASSERT_EQ(TSPI_lineGetLineDevStatus(H(kSys), st.As<LINEDEVSTATUS>()), 0);
    EXPECT_EQ(st.As<LINEDEVSTATUS>()->dwUsedSize, 88u);
    EXPECT_EQ(st.As<LINEDEVSTATUS>()->dwNeededSize, 88u + 248u);
    EXPECT_EQ(st.As<LINEDEVSTATUS>()->dwDevSpecificSize, 0u);
    EXPECT_EQ(st.As<LINEDEVSTATUS>()->dwDevStatusFlags, LINEDEVSTATUSFLAGS_INSERVICE);
    EXPECT_TRUE(st.GuardIntact());
    // 64 bytes hold only the fixed fields of LINEADDRESSSTATUS, with no forward list or
    // device-specific part.
    Caller as(64);
    ASSERT_EQ(AddressStatus(kExt, as), 0);
    const LINEADDRESSSTATUS& s = *as.As<LINEADDRESSSTATUS>();
    EXPECT_EQ(s.dwUsedSize, 64u);
    EXPECT_EQ(s.dwAddressFeatures, 0xE7u);
    EXPECT_EQ(s.dwForwardSize, 0u);
    EXPECT_EQ(s.dwDevSpecificOffset, 0u);
    EXPECT_TRUE(as.GuardIntact());
  }
  // Structures that cannot take their head.
  Caller tiny(8);
  // 8 bytes cannot hold the three size words, so the query refuses and writes nothing. A null
  // structure gets the same error from each of the four queries.
  EXPECT_EQ(DevCaps(kSys, tiny), LINEERR_STRUCTURETOOSMALL);
  EXPECT_TRUE(tiny.GuardIntact());
  EXPECT_EQ(TSPI_lineGetDevCaps(kBase, 0x20001, 0, nullptr), LINEERR_STRUCTURETOOSMALL);
  EXPECT_EQ(TSPI_lineGetAddressCaps(kBase, 0, 0x20001, 0, nullptr), LINEERR_STRUCTURETOOSMALL);
  EXPECT_EQ(TSPI_lineGetLineDevStatus(H(0), nullptr), LINEERR_STRUCTURETOOSMALL);
  EXPECT_EQ(TSPI_lineGetAddressStatus(H(0), 0, nullptr), LINEERR_STRUCTURETOOSMALL);
  // The refusals never reached the request count.
  EXPECT_EQ(L(0).requestCount, 0u);
}

TEST_F(LineQueriesTest, LineDevStatusShowsLineControlAndTheSystemWords) {
  Make();
  // The last SMDR line, 168 bytes into the area, is answered with the system words.
  const char smdr[] = "12/13 09:41 0101 CO0001 0301234567 00:02:05";
  // devStatus is the model's LINEDEVSTATUS, so its area starts at byte 88 and this line at 88 +
  // 168.
  std::memcpy(reinterpret_cast<uint8_t*>(L(kSys).devStatus) + 88 + 168, smdr, sizeof smdr - 1);
  // Exactly the needed size, 336 bytes.
  Caller sys(88 + 248);
  sys.As<LINEDEVSTATUS>()->dwNumOpens = 3;
  sys.As<LINEDEVSTATUS>()->dwOpenMediaModes = 4;
  ASSERT_EQ(TSPI_lineGetLineDevStatus(H(kSys), sys.As<LINEDEVSTATUS>()), 0);
  const LINEDEVSTATUS& s = *sys.As<LINEDEVSTATUS>();
  EXPECT_EQ(s.dwTotalSize, 88u + 248u);
  EXPECT_EQ(s.dwUsedSize, 88u + 248u);
  EXPECT_EQ(s.dwNumOpens, 3u);  // the caller's own values stay
  EXPECT_EQ(s.dwOpenMediaModes, 4u);
  EXPECT_EQ(s.dwDevSpecificOffset, 88u);
  EXPECT_EQ(s.dwDevSpecificSize, 248u);
  EXPECT_EQ(sys.Word(88), 0u);  // notification flag off on CTI 1.3
  EXPECT_EQ(sys.Word(92), 2u);  // system status normal
  EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(&s) + 88 + 168, smdr, sizeof smdr - 1), 0);
  EXPECT_TRUE(sys.GuardIntact());

  struct Case {
    uint16_t flag;
    DWORD expected;
  };
  // Only line-control flag 1 clears the in-service flag (4); flags 0 and 3 keep it.
  for (Case c : {Case{0, 4u}, Case{1, 0u}, Case{3, 4u}}) {
    SCOPED_TRACE(c.flag);
    L(kExt).lineControlFlag = c.flag;
    // With 88 bytes there is no room for a device-specific part, so none is answered.
    Caller ext(88);
    ASSERT_EQ(TSPI_lineGetLineDevStatus(H(kExt), ext.As<LINEDEVSTATUS>()), 0);
    EXPECT_EQ(ext.As<LINEDEVSTATUS>()->dwDevStatusFlags, c.expected);
    EXPECT_EQ(ext.As<LINEDEVSTATUS>()->dwUsedSize, 88u);
    EXPECT_EQ(ext.As<LINEDEVSTATUS>()->dwDevSpecificSize, 0u);
  }

  // On CTI 0x12000 the notification word reads 1 and the system status word reads 0.
  Make(Values(0x12000));
  Caller old(88 + 248);
  ASSERT_EQ(TSPI_lineGetLineDevStatus(H(kSys), old.As<LINEDEVSTATUS>()), 0);
  EXPECT_EQ(old.Word(88), 1u);
  EXPECT_EQ(old.Word(92), 0u);
}

// The RM line, of device kind 9 like SYSTEM, answers only its two model words; the SMDR line
// belongs to the SYSTEM line alone.
TEST_F(LineQueriesTest, RmLineStatusAnswersItsTwoModelWords) {
  Make();
  // Words 88 and 92 are the two answered model words. Word 96 is set only to show it is never
  // copied.
  SetBlockWord(L(kRm).devStatus, 88, 0x11);
  SetBlockWord(L(kRm).devStatus, 92, 0x22);
  SetBlockWord(L(kRm).devStatus, 96, 0x33);  // past the answered part
  struct Case {
    uint32_t total;
    DWORD used, specificSize, specificOffset;
  };
  // A large buffer and one of exactly 96 bytes get both words. 88 bytes get the fixed part only,
  // with size and offset 0, while dwNeededSize stays 96.
  for (Case c : {Case{1024, 96, 8, 88}, Case{96, 96, 8, 88}, Case{88, 88, 0, 0}}) {
    SCOPED_TRACE(c.total);
    Caller rm(c.total);
    ASSERT_EQ(TSPI_lineGetLineDevStatus(H(kRm), rm.As<LINEDEVSTATUS>()), 0);
    const LINEDEVSTATUS& s = *rm.As<LINEDEVSTATUS>();
    EXPECT_EQ(s.dwNeededSize, 96u);
    EXPECT_EQ(s.dwUsedSize, c.used);
    EXPECT_EQ(s.dwDevSpecificSize, c.specificSize);
    EXPECT_EQ(s.dwDevSpecificOffset, c.specificOffset);
    EXPECT_EQ(s.dwDevStatusFlags, LINEDEVSTATUSFLAGS_INSERVICE);
    if (c.specificSize != 0) {
      EXPECT_EQ(rm.Word(88), 0x11u);
      EXPECT_EQ(rm.Word(92), 0x22u);
    }
    // The Caller fills its buffer with 0xCD, so an untouched word reads 0xCDCDCDCD.
    EXPECT_EQ(rm.Word(96), 0xCDCDCDCDu) << "nothing written past byte 96";
    EXPECT_TRUE(rm.GuardIntact());
  }
  EXPECT_EQ(L(kRm).requestCount, 0u);
}

TEST_F(LineQueriesTest, TrunkStatusCarriesItsConvertedText) {
  Make();
  // CO0001 has an empty text. It answers two zero words, 8 bytes after the 64 fixed ones, so used
  // is 72.
  Caller none(256);
  ASSERT_EQ(AddressStatus(kCo, none), 0);
  const LINEADDRESSSTATUS& n = *none.As<LINEADDRESSSTATUS>();
  EXPECT_EQ(n.dwDevSpecificOffset, 64u);
  EXPECT_EQ(n.dwDevSpecificSize, 8u);
  EXPECT_EQ(none.Word(64), 0u);
  EXPECT_EQ(none.Word(68), 0u);
  EXPECT_EQ(n.dwForwardSize, 0u);
  EXPECT_EQ(n.dwUsedSize, 72u);

  Caller text(256);
  ASSERT_EQ(AddressStatus(kCo2, text), 0);
  const LINEADDRESSSTATUS& t = *text.As<LINEADDRESSSTATUS>();
  EXPECT_EQ(t.dwDevSpecificSize, 16u);
  // Word 64 is the text size with terminator (6 for "CITY1") and word 68 its offset, 72. The 6
  // bytes padded to 8 give a part of 16 and a needed size of 80.
  EXPECT_EQ(text.Word(64), 6u);
  EXPECT_EQ(text.Word(68), 72u);
  EXPECT_EQ(text.Ansi(72), "CITY1");
  EXPECT_EQ(t.dwNeededSize, 80u);

  // PBX bytes: 0x80 is O with diaeresis (0xD6 in CP1252), 0x8B (Gamma) has no ANSI form,
  // control bytes show as blanks; the model itself is not changed.
  uint8_t* area = ModelArea(kCo2);
  const uint8_t pbx[] = {'A', 0x80, 0x8B, 0x07, 'Z', 0};
  std::memcpy(area + kTrunkTextByte, pbx, sizeof pbx);
  Caller mapped(256);
  ASSERT_EQ(AddressStatus(kCo2, mapped), 0);
  EXPECT_EQ(mapped.Ansi(72), std::string("A\xD6  Z"));
  EXPECT_EQ(area[kTrunkTextByte + 1], 0x80);
}

TEST_F(LineQueriesTest, ExtensionStatusLaysOutItsDeviceSpecificParts) {
  Make();
  // Without name, records, groups or waiting messages: a 72-byte header and 140 zero bytes.
  Caller plain(1024);
  ASSERT_EQ(AddressStatus(kExt101, plain), 0);
  const LINEADDRESSSTATUS& p = *plain.As<LINEADDRESSSTATUS>();
  EXPECT_EQ(p.dwForwardSize, 0u);
  EXPECT_EQ(p.dwDevSpecificOffset, 64u);
  EXPECT_EQ(p.dwDevSpecificSize, 72u + 140u);
  // The name words (7, 8) and the group and message-waiting words (11 to 14) are zero. Word 15 is
  // the size of the 140-byte record and word 16 its offset, 64 + 72 = 136.
  for (uint32_t w : {7u, 8u, 11u, 12u, 13u, 14u}) EXPECT_EQ(plain.Word(64 + 4 * w), 0u) << w;
  EXPECT_EQ(plain.Word(64 + 4 * 15), 140u);
  EXPECT_EQ(plain.Word(64 + 4 * 16), 64u + 72u);
  // 64 + 72 + 140 = 276.
  EXPECT_EQ(p.dwUsedSize, 64u + 72u + 140u);

  // The ANNA extension: class of service 3, reminder 7:30 pm, name; add a forward entry, an
  // accounting record with two texts, a group list and two waiting messages.
  LINEADDRESSSTATUS& model = ModelStatus(kExt);
  uint8_t* area = ModelArea(kExt);
  // A 20-byte forward entry in the model. It is answered at 64 and pushes the device-specific
  // header to 84.
  model.dwForwardNumEntries = 1;
  model.dwForwardSize = 20;
  SetBlockWord(&model, 64, 0xF0F0);
  // The accounting record's first word, read back as the first word of the copied record.
  SetBlockWord(area, kAccountingByte, 490);
  // Its texts lie from byte 284 of the area on; their offsets count from the block's start.
  SetBlockWord(area, kAccountingByte + kAccountingPairsByte, 4);  // "201"
  // Pair 0 gets size 4 with its text at area + 284. Pair 11, 88 bytes further on, gets "HELLO" at
  // area + 288.
  SetBlockWord(area, kAccountingByte + kAccountingPairsByte + 4, 220 + 284);
  std::memcpy(area + 284, "201", 4);
  SetBlockWord(area, kAccountingByte + kAccountingPairsByte + 8 * 11, 6);  // "HELLO"
  SetBlockWord(area, kAccountingByte + kAccountingPairsByte + 8 * 11 + 4, 220 + 288);
  std::memcpy(area + 288, "HELLO", 6);
  // A zero-filled 24-byte block. The model stores its serial, not its address, and the query
  // copies the whole block.
  auto* groups = static_cast<uint32_t*>(AllocMemory(kPoolZeroInit, 24));
  groups[0] = 7;
  groups[5] = 9;
  // The count, size and serial go into the extension's group words.
  SetBlockWord(area, 4 * kExtGroupCount, 2);
  SetBlockWord(area, 4 * kExtGroupSize, 24);
  SetBlockWord(area, 4 * kExtGroupList, BlockSerial(groups));
  auto* waiting = static_cast<char*>(AllocMemory(kPoolZeroInit, 8));
  // Two texts back to back in one 8-byte block: "2101" fills four bytes and "33" ends with zeros.
  std::memcpy(waiting, "2101", 4);
  std::memcpy(waiting + 4, "33\0\0", 4);
  SetBlockWord(area, 4 * kExtMessageWaitingCount, 2);
  SetBlockWord(area, 4 * kExtMessageWaitingList, BlockSerial(waiting));

  Caller full(1024);
  ASSERT_EQ(AddressStatus(kExt, full), 0);
  const LINEADDRESSSTATUS& f = *full.As<LINEADDRESSSTATUS>();
  EXPECT_EQ(f.dwForwardNumEntries, 1u);
  EXPECT_EQ(f.dwForwardOffset, 64u);
  EXPECT_EQ(f.dwForwardSize, 20u);
  EXPECT_EQ(full.Word(64), 0xF0F0u);
  // 64 fixed bytes plus 20 forward bytes.
  const uint32_t h = 84;
  EXPECT_EQ(f.dwDevSpecificOffset, h);
  EXPECT_EQ(full.Word(h), 3u);                        // class of service
  EXPECT_EQ(full.Word(h + 4), 19u * 2048 + 30 * 32);  // 7:30 pm
  EXPECT_EQ(full.Word(h + 12), 0u);                   // once
  EXPECT_EQ(full.Word(h + 4 * 7), 5u);                // "ANNA" and its terminator
  // The name follows the 72-byte header and takes 5 bytes padded to 8, so the record starts at
  // 164.
  EXPECT_EQ(full.Word(h + 4 * 8), h + 72);
  EXPECT_EQ(full.Ansi(h + 72), "ANNA");
  const uint32_t record = h + 72 + 8;
  EXPECT_EQ(full.Word(h + 4 * 16), record);
  // 140 record bytes plus its texts: "201" takes 4 bytes and "HELLO" takes 6, padded to 8.
  EXPECT_EQ(full.Word(h + 4 * 15), 140u + 4u + 8u);
  EXPECT_EQ(full.Word(record), 490u);
  // Offsets in the answer count from the caller's structure, so the texts lie at record + 140 and
  // record + 144.
  EXPECT_EQ(full.Word(record + kAccountingPairsByte + 4), record + 140);
  EXPECT_EQ(full.Ansi(record + 140), "201");
  EXPECT_EQ(full.Word(record + kAccountingPairsByte + 8 * 11 + 4), record + 144);
  EXPECT_EQ(full.Ansi(record + 144), "HELLO");
  EXPECT_EQ(full.Word(record + kAccountingPairsByte + 8 * 2 + 4), 0u);  // absent texts
  // The group list follows the record's 152 bytes, at 316, copied unchanged.
  const uint32_t group = record + 152;
  EXPECT_EQ(full.Word(h + 4 * 10), 2u);
  EXPECT_EQ(full.Word(h + 4 * 11), 24u);
  EXPECT_EQ(full.Word(h + 4 * 12), group);
  EXPECT_EQ(full.Word(group), 7u);
  EXPECT_EQ(full.Word(group + 20), 9u);
  const uint32_t mw = group + 24;
  EXPECT_EQ(full.Word(h + 4 * 14), mw);
  // An 8-byte head with the list size and count, two 8-byte size/offset pairs, then "2101" (5
  // bytes padded to 8) and "33" (3 bytes padded to 4): 36 bytes.
  EXPECT_EQ(full.Word(h + 4 * 13), 8u + 16u + 8u + 4u);
  EXPECT_EQ(full.Word(mw), 36u);
  EXPECT_EQ(full.Word(mw + 4), 2u);
  EXPECT_EQ(full.Word(mw + 8), 5u);
  EXPECT_EQ(full.Ansi(full.Word(mw + 12)), "2101");
  EXPECT_EQ(full.Word(mw + 16), 3u);
  EXPECT_EQ(full.Ansi(full.Word(mw + 20)), "33");
  // 340 + 36 = 376.
  EXPECT_EQ(f.dwUsedSize, mw + 36);
  // 64 fixed bytes plus the 72-byte header give 136, then name 8, forward 20, record 152, waiting
  // messages 36 and groups 24.
  EXPECT_EQ(f.dwNeededSize, 136u + 8u + 20u + 152u + 36u + 24u);
  EXPECT_EQ(f.dwDevSpecificSize, f.dwUsedSize - h);

  // A list whose block is gone is left out, never followed.
  FreeMemory(waiting);
  Caller stale(1024);
  ASSERT_EQ(AddressStatus(kExt, stale), 0);
  EXPECT_EQ(stale.Word(h + 4 * 13), 0u);
  EXPECT_EQ(stale.Word(h + 4 * 14), 0u);
  // The test allocated this block, so it frees it.
  FreeMemory(groups);
}

TEST_F(LineQueriesTest, QueueSystemAndOtherLinesStatus) {
  Make();
  Caller queue(256);
  ASSERT_EQ(AddressStatus(kQo, queue), 0);
  // A queue with no members answers three zero words.
  EXPECT_EQ(queue.As<LINEADDRESSSTATUS>()->dwDevSpecificSize, 12u);
  for (uint32_t b = 64; b < 76; b += 4) EXPECT_EQ(queue.Word(b), 0u);
  auto* members = static_cast<uint32_t*>(AllocMemory(kPoolZeroInit, 24));
  members[2] = kBase + kExt;
  // Word 0 is the count, word 4 the size and word 12 the serial of the member block.
  SetBlockWord(ModelArea(kQo), 0, 2);
  SetBlockWord(ModelArea(kQo), 4, 24);
  SetBlockWord(ModelArea(kQo), 12, BlockSerial(members));
  Caller listed(256);
  ASSERT_EQ(AddressStatus(kQo, listed), 0);
  EXPECT_EQ(listed.Word(64), 2u);
  EXPECT_EQ(listed.Word(68), 24u);
  // The answer puts the count, the size and offset 76 (64 + 12) at 64, 68 and 72, then copies the
  // 24-byte block there. Member 2 lands at 76 + 8 and used ends at 100.
  EXPECT_EQ(listed.Word(72), 76u);
  EXPECT_EQ(listed.Word(76 + 8), kBase + kExt);
  EXPECT_EQ(listed.As<LINEADDRESSSTATUS>()->dwUsedSize, 100u);
  FreeMemory(members);

  Caller sys(512);
  ASSERT_EQ(AddressStatus(kSys, sys), 0);
  // SYSTEM answers a 140-byte part at offset 72, so used is 72 + 140 = 212.
  EXPECT_EQ(sys.Word(64), 140u);
  EXPECT_EQ(sys.Word(68), 72u);
  EXPECT_EQ(sys.As<LINEADDRESSSTATUS>()->dwUsedSize, 212u);

  Caller door(256);
  ASSERT_EQ(AddressStatus(kDoor, door), 0);
  // The door phone answers fixed fields only.
  EXPECT_EQ(door.As<LINEADDRESSSTATUS>()->dwUsedSize, 64u);
  EXPECT_EQ(door.As<LINEADDRESSSTATUS>()->dwDevSpecificSize, 0u);

  Caller bad(256);
  // Address ID 1 does not exist. Both queries refuse it without touching the buffer.
  EXPECT_EQ(TSPI_lineGetAddressStatus(H(kDoor), 1, bad.As<LINEADDRESSSTATUS>()),
            LINEERR_INVALADDRESSID);
  EXPECT_EQ(TSPI_lineGetAddressCaps(kBase + kDoor, 1, 0x20001, 0, bad.As<LINEADDRESSCAPS>()),
            LINEERR_INVALADDRESSID);
  EXPECT_TRUE(bad.GuardIntact());
  EXPECT_EQ(L(kDoor).requestCount, 0u);
}

TEST_F(LineQueriesTest, BadDevicesHandlesAndVersionsAreRefused) {
  Make();
  Caller c(2048);
  // IDs outside kBase to kBase + kCount - 1 fail here as an operation, while the same ID in
  // GetAddressCaps fails as an address ID.
  EXPECT_EQ(TSPI_lineGetDevCaps(kBase - 1, 0x20001, 0, c.As<LINEDEVCAPS>()),
            LINEERR_OPERATIONFAILED);
  EXPECT_EQ(TSPI_lineGetDevCaps(kBase + kCount, 0x20001, 0, c.As<LINEDEVCAPS>()),
            LINEERR_OPERATIONFAILED);
  // Only TSPI 0x20001 is accepted. On CTI 0x13000, extension version 0x10003 is refused and
  // 0x10002 accepted.
  EXPECT_EQ(TSPI_lineGetDevCaps(kBase, 0x20002, 0, c.As<LINEDEVCAPS>()),
            LINEERR_INCOMPATIBLEAPIVERSION);
  EXPECT_EQ(TSPI_lineGetDevCaps(kBase, 0x20001, 0x10003, c.As<LINEDEVCAPS>()),
            LINEERR_INCOMPATIBLEEXTVERSION);
  EXPECT_EQ(TSPI_lineGetDevCaps(kBase, 0x20001, 0x10002, c.As<LINEDEVCAPS>()), 0);
  EXPECT_EQ(TSPI_lineGetAddressCaps(kBase + kCount, 0, 0x20001, 0, c.As<LINEADDRESSCAPS>()),
            LINEERR_INVALADDRESSID);
  EXPECT_EQ(TSPI_lineGetAddressCaps(kBase, 0, 0x30000, 0, c.As<LINEADDRESSCAPS>()),
            LINEERR_INCOMPATIBLEAPIVERSION);
  EXPECT_EQ(L(0).requestCount, 0u);

  // Handles that are not a line record of the live model: inside a record, before the table,
  // any number, and every record once the model is released.
  auto* inside = reinterpret_cast<HDRVLINE>(reinterpret_cast<uint8_t*>(&L(kExt)) + 4);
  auto* nowhere = reinterpret_cast<HDRVLINE>(uintptr_t{0x1234});
  // Each of these handles is refused by all four handle-taking calls.
  for (HDRVLINE bad : {inside, nowhere, static_cast<HDRVLINE>(nullptr)}) {
    EXPECT_EQ(TSPI_lineGetLineDevStatus(bad, c.As<LINEDEVSTATUS>()), LINEERR_INVALLINEHANDLE);
    EXPECT_EQ(TSPI_lineGetAddressStatus(bad, 0, c.As<LINEADDRESSSTATUS>()),
              LINEERR_INVALLINEHANDLE);
    EXPECT_EQ(TSPI_lineSelectExtVersion(bad, 0), LINEERR_INVALLINEHANDLE);
    DWORD n = 0;
    EXPECT_EQ(TSPI_lineGetNumAddressIDs(bad, &n), LINEERR_INVALLINEHANDLE);
  }
  HDRVLINE stale = H(kExt);
  // After release, even a handle that was valid is refused.
  provider_->Session().Release();
  EXPECT_EQ(TSPI_lineGetLineDevStatus(stale, c.As<LINEDEVSTATUS>()), LINEERR_INVALLINEHANDLE);
  EXPECT_EQ(TSPI_lineGetAddressStatus(stale, 0, c.As<LINEADDRESSSTATUS>()),
            LINEERR_INVALLINEHANDLE);
  DWORD id = 0;
  EXPECT_EQ(TSPI_lineGetAddressID(stale, &id, 1, u"21", 6), LINEERR_INVALLINEHANDLE);
}

TEST_F(LineQueriesTest, GetAddressIdMatchesDialNumbers) {
  Make();
  struct Case {
    uint32_t line;
    const char16_t* text;
    DWORD size;
    LONG expected;
  };
  // Sizes are in bytes and include the terminator: "101" is 4 units, 8 bytes.
  const Case cases[] = {
      {kExt101, u"101", 8, 0},
      {kExt101, u"1012", 10, LINEERR_INVALADDRESS},  // key "1012" is no dial number
      {kExt, u"21", 6, 0},
      {kExt, u"2", 4, LINEERR_INVALADDRESS},
      {kExt, u"21", 34, LINEERR_INVALADDRESS},  // 33 bytes or more
      {kExt, u"", 2, LINEERR_INVALADDRESS},
      {kCo, u"0001", 10, LINEERR_INVALLINEHANDLE},  // trunks are not dialable addresses
      {kExt, u"\u4E00", 4, LINEERR_INVALADDRESS},   // no ANSI form
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // 77 marks an untouched output. Only a match writes the address ID, 0.
    DWORD id = 77;
    EXPECT_EQ(TSPI_lineGetAddressID(H(c.line), &id, 1, c.text, c.size), c.expected);
    EXPECT_EQ(id, c.expected == 0 ? 0u : 77u);
  }
  DWORD id = 0;
  EXPECT_EQ(TSPI_lineGetAddressID(H(kExt), &id, 1, nullptr, 4), LINEERR_INVALPOINTER);
  EXPECT_EQ(TSPI_lineGetAddressID(H(kExt), nullptr, 1, u"21", 6), LINEERR_INVALPOINTER);
  DWORD count = 0;
  EXPECT_EQ(TSPI_lineGetNumAddressIDs(H(kExt), &count), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(L(kExt).requestCount, 0u);
}

TEST_F(LineQueriesTest, VersionNegotiation) {
  Make();
  DWORD v = 0;
  // Negotiation before any device picks 0x20001 from a range that contains it.
  EXPECT_EQ(TSPI_lineNegotiateTSPIVersion(INITIALIZE_NEGOTIATION, 0x10000, 0x30000, &v), 0);
  EXPECT_EQ(v, 0x20001u);
  EXPECT_EQ(TSPI_lineNegotiateTSPIVersion(kBase + 1, 0x20001, 0x20001, &v), 0);
  EXPECT_EQ(TSPI_lineNegotiateTSPIVersion(kBase + kCount, 0x20001, 0x20001, &v),
            LINEERR_OPERATIONFAILED);
  // A range entirely above 0x20001, or one that ends at 0x20000, is refused.
  EXPECT_EQ(TSPI_lineNegotiateTSPIVersion(kBase, 0x20002, 0x30000, &v),
            LINEERR_INCOMPATIBLEAPIVERSION);
  EXPECT_EQ(TSPI_lineNegotiateTSPIVersion(kBase, 0x10000, 0x20000, &v),
            LINEERR_INCOMPATIBLEAPIVERSION);

  struct Ext {
    uint32_t cti;
    DWORD tspi, low, high;
    LONG result;
    DWORD agreed;
  };
  // The highest extension version is 0x10002 on CTI 0x13000 and 0x10003 on 0x13200. A low bound
  // above it, or above the high bound, is refused, as is TSPI 0x20000.
  const Ext cases[] = {
      {0x13000, 0x20001, 0x10000, 0x10001, 0, 0x10001},
      {0x13000, 0x20001, 0x10000, 0x10005, 0, 0x10002},
      {0x13000, 0x20001, 0x10003, 0x10005, LINEERR_INCOMPATIBLEEXTVERSION, 0},
      {0x13000, 0x20001, 0x10002, 0x10001, LINEERR_INCOMPATIBLEEXTVERSION, 0},
      {0x13000, 0x20000, 0x10000, 0x10001, LINEERR_INCOMPATIBLEAPIVERSION, 0},
      {0x13200, 0x20001, 0x10000, 0x10005, 0, 0x10003},
      {0x12000, 0x20001, 0x10000, 0x10001, 0, 0x10002},
      {0x12000, 0x20001, 0x10000, 0x10000, 0, 0x10002},
  };
  for (const Ext& c : cases) {
    SCOPED_TRACE(c.low);
    // A fresh provider per case, since the CTI version decides the extension versions.
    Make(Values(c.cti));
    DWORD agreed = 0;
    EXPECT_EQ(TSPI_lineNegotiateExtVersion(kBase, c.tspi, c.low, c.high, &agreed), c.result);
    EXPECT_EQ(agreed, c.agreed);
  }
  EXPECT_EQ(TSPI_lineNegotiateExtVersion(kBase + kCount, 0x20001, 0x10000, 0x10001, &v),
            LINEERR_OPERATIONFAILED);
  // On the default CTI 0x13000, 0 and 0x10002 are accepted and 0x10003 is refused.
  EXPECT_EQ(TSPI_lineSelectExtVersion(H(kExt), 0), 0);
  EXPECT_EQ(TSPI_lineSelectExtVersion(H(kExt), 0x10002), 0);
  EXPECT_EQ(TSPI_lineSelectExtVersion(H(kExt), 0x10003), LINEERR_INCOMPATIBLEEXTVERSION);

  // CTI versions from 0x13000 to 0x13190 share extension ID 0x10002. 0x12000 answers 0x10000 and
  // 0x13200 answers 0x10003.
  const std::pair<uint32_t, DWORD> ids[] = {{0x12000, 0x10000},
                                            {0x13000, 0x10002},
                                            {0x13150, 0x10002},
                                            {0x13190, 0x10002},
                                            {0x13200, 0x10003}};
  for (auto [cti, expected] : ids) {
    Make(Values(cti));
    // Preset to 9 so each word the call writes shows.
    LINEEXTENSIONID id{9, 9, 9, 9};
    EXPECT_EQ(TSPI_lineGetExtensionID(kBase, 0x20001, &id), 0);
    EXPECT_EQ(id.dwExtensionID0, expected);
    EXPECT_EQ(id.dwExtensionID3, expected);
  }
  LINEEXTENSIONID none{9, 9, 9, 9};
  EXPECT_EQ(TSPI_lineGetExtensionID(kBase + kCount, 0x20001, &none), LINEERR_OPERATIONFAILED);
  // A failed lookup still zeroes the ID.
  EXPECT_EQ(none.dwExtensionID0, 0u);
  EXPECT_EQ(TSPI_lineGetDevConfig(kBase, nullptr, nullptr), LINEERR_OPERATIONFAILED);
}

TEST_F(LineQueriesTest, EntryAndResultLinesInTheProviderLog) {
  Make();
  Caller c(2048);
  // Device IDs are logged in hex after an x: 11 as xb and 10 as xa.
  TSPI_lineGetDevCaps(kBase + 1, 0x20001, 0, c.As<LINEDEVCAPS>());
  TSPI_lineGetDevCaps(0x55, 0x20001, 0, c.As<LINEDEVCAPS>());
  TSPI_lineGetAddressCaps(kBase, 0, 0x20001, 0, nullptr);
  DWORD v = 0;
  TSPI_lineNegotiateExtVersion(kBase, 0x20001, 0x10000, 0x10001, &v);
  TSPI_lineSelectExtVersion(nullptr, 0x10002);
  const std::string log = testing::ProviderLogText();
  for (const char* line :
       {"TSPI_lineGetDevCaps( dwDeviceID=xb )", "TSPI_lineGetDevCaps = 0",
        "TSPI_lineGetDevCaps( dwDeviceID=x55 )", "TSPI_lineGetDevCaps = LINEERR_OPERATIONFAILED",
        "TSPI_lineGetAddressCaps( dwDeviceID=xa )",
        "TSPI_lineGetAddressCaps = LINEERR_STRUCTURETOOSMALL",
        "TSPI_lineNegotiateExtVersion( dwDeviceID=xa dwTSPIVersion=x20001 dwLowVersion=x10000 "
        "dwHighVersion=x10001  )",
        "TSPI_lineSelectExtVersion( hdLine=x0 dwExtVersion=x10002 )"}) {
    // Each expected line must end with CR LF.
    EXPECT_NE(log.find(std::string(line) + "\r\n"), std::string::npos) << line;
  }
  // Extension negotiation logs its entry line but no result line.
  EXPECT_EQ(log.find("TSPI_lineNegotiateExtVersion = "), std::string::npos);
}

TEST(PbxCharacterMapTest, ConvertsBothWays) {
  testing::TempRoot root;
  // Seven bytes plus a terminator. PbxToAnsi converts them in place, byte for byte: 0x01 and 0xA1
  // come out as blanks and 0x7F is kept.
  char text[] = {'a', '\x01', '\x80', '\xD0', '\xF5', '\xA1', '\x7F', 0};
  PbxToAnsi(text, 7);
  EXPECT_EQ(std::string(text), std::string("a \xD6\xC5\xFC \x7F"));
  char back[] = {'\xD6', '\xC5', '\xFC', '\xE9', '\x1F', 'b', 0};  // e-acute has no PBX byte
  AnsiToPbx(back, 6);
  // The control byte 0x1F and e-acute each become a blank; 'b' passes through unchanged.
  EXPECT_EQ(std::string(back), std::string("\x80\xD0\xF5  b"));
  EXPECT_EQ(PbxByteToUnicode(0x8B), u'\u0393');
  // 0 for a PBX byte with no Unicode form.
  EXPECT_EQ(PbxByteToUnicode(0xE8), 0);
}

}  // namespace
}  // namespace qrvn::provider

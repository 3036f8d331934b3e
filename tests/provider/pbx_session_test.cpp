// The PBX session of an instance against a scripted PBX behind the instance's DataComm: version
// negotiation, model and country, the line device model with its order, names, numbers and
// directory entries, the group download, line control flags, the queue file, event
// registration, close, and release on every failure path.
#include "provider/session/pbx_session.h"

#include "provider/queries/initial_blocks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "caller_structure.h"
#include "fake_pbx.h"
#include "platform/files.h"
#include "platform/message_box.h"
#include "platform/registry.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/group_download.h"
#include "provider/core/process.h"
#include "provider/session/queue_file.h"
#include "tapi/tspi.h"
#include "tests/support/temp_root.h"

namespace qrvn::provider {
namespace {

using qrvn::testing::Bytes;
using qrvn::testing::FakePbx;

// The link callbacks below are plain functions with no context argument, so they reach the
// fixture's fake through this pointer. SetUp points it at the member pbx_, so tests that assign a
// fresh FakePbx to pbx_ keep the callbacks working.
FakePbx* g_pbx = nullptr;

// Request-and-reply exchange. The handle argument is ignored, and the fake's Answer decides both
// the reply bytes and the returned value, so scripted failures and cut replies come from the
// FakePbx flags.
int32_t FakeDataComm(uint32_t, const uint8_t* request, int32_t length, uint8_t* reply,
                     int32_t size) {
  return g_pbx->Answer(request, length, reply, size);
}
// One-way send: the bytes are only appended to the fake's request log and 0 is returned, so these
// requests can be inspected through Requests().
int32_t FakeSendData(uint32_t, const uint8_t* request, int32_t length) {
  g_pbx->requests.emplace_back(request, request + length);
  return 0;
}

// Registry key whose last part ends in the hex of the permanent provider ID 0x1a that SetUp
// assigns and StartUp passes. The registry tests write their values here so that start-up reads
// them.
const char* const kProviderKey = "SOFTWARE\\Tervolin\\VN2448\\PBX0000001a";
constexpr uint32_t kSessionBase = 100;

using Caller = qrvn::testing::CallerStructure;

// Provider slot 0 answers for device IDs kSessionBase.. with an instance's lines while this lives,
// so that the TSPI entry points find them.
class PublishedLines {
 public:
  // Writes base, count and instance into the slot-0 entry that the destructor clears; every test
  // passes the session's built line count.
  PublishedLines(CVN2448Driver* instance, uint32_t count) {
    ProviderSlot& slot = Process().providerTable[0];
    slot.lineBase = kSessionBase;
    slot.lineCount = count;
    slot.instance = instance;
  }
  // Clears the slot so that no TSPI call after the test can reach the instance that TearDown
  // destroys.
  ~PublishedLines() {
    ProviderSlot& slot = Process().providerTable[0];
    slot.instance = nullptr;
    slot.lineCount = 0;
    slot.lineBase = 0;
  }
  // Copying is deleted because each copy's destructor would clear the shared slot while another
  // object might still publish it.
  PublishedLines(const PublishedLines&) = delete;
  PublishedLines& operator=(const PublishedLines&) = delete;
};

// A VN1632 with CTI 1.320 and a bit of everything.
FakePbx DefaultPbx() {
  // The tests rely on this layout. The extension with an empty number and the one whose fourth
  // field is 4 build no line, so EXT0001..EXT0004 are devices 1, 2, 5 and 6. The record with
  // fourth field 6 gets device word 24576 instead of continuing the 12288 run.
  FakePbx pbx;
  pbx.extensions = {{1, "101", "Reception"}, {2, "102", "Sales"},     {3, "", "unused"},
                    {4, "104", "hidden", 4}, {5, "21", "Twenty-one"}, {6, "105", "Voice", 6}};
  // Trunk 2 carries 0x0102 as its third field, which EncodeDevice echoes for CO0002. The trunks
  // build CO0001, CO0002 and CO0012 with device words 4096, 8193 and 4107.
  pbx.trunks = {{1}, {2, 2, 0x0102}, {12}};
  pbx.disa = {{1, "801"}};
  pbx.features = {{1, "70"}};
  // The door phone and paging address texts expected in BuildsEveryLineInItsFixedOrder start with
  // these values: "55" for the doors (551, 552), "34" for incoming paging (3401) and "33" for
  // outgoing paging (3301, 3302).
  pbx.parameters = {{18, "0"}, {19, "8"}, {26, "34"}, {24, "33"}, {23, "55"}};
  pbx.SetCounts(2, 2, 1);
  pbx.capacity[19] = {4, 1};
  pbx.capacity[21] = {10, 2};
  // Member records as the fake sends them. ext101 and ext102 carry devices 1 and 2 with their
  // numbers. ext21 and unknown carry device 0 and only a number, and no extension has "99", so
  // group lists drop unknown.
  const Bytes ext101 = {1, 0, 0, 0, 1, '1', '0', '1', 0};
  const Bytes ext102 = {1, 0, 0, 0, 2, '1', '0', '2', 0};
  const Bytes ext21 = {1, 0, 0, 0, 0, '2', '1', 0};
  const Bytes unknown = {1, 0, 0, 0, 0, '9', '9', 0};
  // As the tests trace it, type 23 groups feed the QO line, types 21 and 26 feed the QH line, and
  // type 35 feeds the QIH line. QH group 26/2 has no dial number and no members.
  pbx.groups = {{26, 5, "610", {ext101}}, {21, 1, "611", {ext102, unknown}}, {26, 2, "", {}},
                {23, 3, "600", {ext21}},  {23, 1, "601", {ext101, ext102}},  {35, 1, "7", {ext21}}};
  return pbx;
}

// Each test gets a fresh instance with the real PBX directory and CTI session parts and
// placeholders for the rest, wired to the fake through its link callbacks.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ProcessAttach());
    // The factories are swapped only around Create and restored at once, so the instance keeps its
    // parts while later creations see the saved table.
    InstancePartFactories saved = PartFactories();
    PartFactories() = PlaceholderParts();
    PartFactories().makeDirectory = MakePbxDeviceDirectory;
    PartFactories().makeSession = MakeCtiPbxSession;
    instance_ = CVN2448Driver::Create(0);
    PartFactories() = saved;
    ASSERT_NE(instance_, nullptr);
    // The default config points the queue file at the system folder; tests change the path and
    // slot count here before later start-ups.
    instance_->config = InstanceConfig{};
    instance_->config.accInfoFilePath = platform::SystemFolder();
    instance_->permanentProviderId = 0x1a;
    instance_->lineDeviceIdBase = kSessionBase;
    instance_->link.dataComm = FakeDataComm;
    instance_->link.sendData = FakeSendData;
    instance_->link.handle = 7;
    pbx_ = DefaultPbx();
    g_pbx = &pbx_;
    // Pool count before any start-up. After a failed start-up or ReleaseDevices the count must
    // fall back to this value, which is how the tests check that every block was released.
    baseline_ = ProcessPool().Count();
    // Message boxes are recorded as "caption: text" and answered Ok instead of being shown, so a
    // test can compare them.
    previousBox_ = platform::SetMessageBoxHandler([this](const platform::MessageBoxRequest& r) {
      boxes_.push_back(r.caption + ": " + r.text);
      return platform::MessageBoxResult::Ok;
    });
  }
  void TearDown() override {
    // g_pbx is cleared only after Destroy, so any request the instance makes while being destroyed
    // still reaches the fake.
    platform::SetMessageBoxHandler(previousBox_);
    CVN2448Driver::Destroy(instance_);
    g_pbx = nullptr;
  }
  // The announced count is what the instance expected. StartUp reports Ready when the built lines
  // match it and LineCountChanged otherwise, so StartUp() with 0 sees LineCountChanged whenever
  // lines are built.
  StartUpResult StartUp(uint32_t announcedLines = 0) {
    instance_->lineFlags.Resize(announcedLines);
    return instance_->parts.session->StartUp(0x1a, 0);
  }
  CtiPbxSession& Session() { return *SessionOf(*instance_); }
  PbxDeviceDirectory& Directory() { return *DirectoryOf(*instance_); }
  // At most 4 characters are read because a four-digit number such as "0012" may fill dialNumber
  // without a terminator. "?" marks a line with no address record.
  std::string Dial(uint32_t line) {
    AddressRecord* a = Session().Address(line);
    return a == nullptr ? "?" : std::string(a->dialNumber, strnlen(a->dialNumber, 4));
  }
  // The address text of a line's LINEADDRESSCAPS (ASCII of its UTF-16).
  std::string AddressText(uint32_t line) {
    return ModelAddressText(*Session().Address(line)->addressCaps);
  }
  // The requests with this code, each as its bytes.
  std::vector<Bytes> Requests(uint8_t code) {
    std::vector<Bytes> out;
    for (const Bytes& r : pbx_.requests) {
      if (r[0] == code) out.push_back(r);
    }
    return out;
  }
  // ASSERT_EQ inside a void helper returns only from the helper, so a failed key creation marks
  // the test failed without stopping it.
  void SetRegistry(const char* name, uint32_t value) {
    platform::RegistryKey key;
    ASSERT_EQ(platform::RegistryKey::Create(kProviderKey, key), platform::RegResult::Ok);
    key.SetDword(name, value);
  }

  // Temporary root that supplies File() paths, used for the missing queue folder.
  qrvn::testing::TempRoot root_;
  CVN2448Driver* instance_ = nullptr;
  FakePbx pbx_;
  uint32_t baseline_ = 0;
  std::vector<std::string> boxes_;
  platform::MessageBoxHandler previousBox_;
};

// The line order is SYSTEM, the queue lines, TR, RM, BV, the door phones, DISA, incoming then
// outgoing paging, the trunks, then the extensions. The queue, TR, RM and BV lines carry no dial
// number or address text.
TEST_F(SessionTest, BuildsEveryLineInItsFixedOrder) {
  ASSERT_EQ(StartUp(22), StartUpResult::Ready);
  // Each version digit becomes one hex digit, with the fraction padded to four places: "1.320"
  // gives 0x13200 and "1.3" gives 0x13000.
  EXPECT_EQ(instance_->pbx.ctiVersion, 0x13200u);
  EXPECT_EQ(Session().ProviderExtVersion(), 0x10003u);
  EXPECT_EQ(instance_->pbx.model, PbxModel::VN1632);
  EXPECT_STREQ(instance_->pbx.romVersion, "VN1632 V4.11");
  struct Expected {
    const char* name;
    uint32_t kind;
    uint16_t device;
    const char* dial;
    const char* address;
  };
  const std::vector<Expected> lines = {
      {"SYSTEM", 0, 1, "", ""},
      {"QO0001", 33, 2, "", ""},
      {"QH0001", 33, 3, "", ""},
      {"QIO0001", 33, 4, "", ""},
      {"QIH0001", 33, 5, "", ""},
      {"TR0001", 33, 16, "", ""},
      {"RM0001", 34, 32, "", ""},
      {"BV0001", 35, 48, "", ""},
      {"BV0002", 35, 49, "", ""},
      {"DOOR0001", 10, 256, "0001", "551"},
      {"DOOR0002", 10, 257, "0002", "552"},
      {"DISA0001", 11, 512, "801", "801"},
      {"INPAGE0001", 12, 768, "0001", "3401"},
      {"OUTPAGE0001", 12, 769, "0001", "3301"},
      {"OUTPAGE0002", 12, 770, "0002", "3302"},
      {"CO0001", 2, 4096, "0001", "1"},
      {"CO0002", 2, 8193, "0002", "2"},
      {"CO0012", 2, 4107, "0012", "12"},
      {"EXT0001", 1, 12288, "101", "101"},
      {"EXT0002", 1, 12289, "102", "102"},
      {"EXT0003", 1, 12290, "21", "21"},
      {"EXT0004", 1, 24576, "105", "105"},
  };
  ASSERT_EQ(Session().LineCount(), lines.size());
  for (uint32_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i].name);
    LineDevice* line = Session().Line(i);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line->name, lines[i].name);
    EXPECT_EQ(line->lineKind, lines[i].kind);
    EXPECT_EQ(line->lineIndex, i);
    // For example, EXT0001 with device word 12288 (0x3000) gives 0x1a0000 + 0x3000 = 0x1a3000; the
    // provider ID sits in the high 16 bits.
    EXPECT_EQ(line->permanentLineId, (0x1au << 16) + lines[i].device);
    EXPECT_EQ(Dial(i), lines[i].dial);
    EXPECT_EQ(AddressText(i), lines[i].address);
    EXPECT_EQ(line->instance, instance_);
    ASSERT_NE(line->devCaps, nullptr);
    // Every line's structures have the same fixed sizes whatever its names and numbers, and each
    // line has exactly one address.
    EXPECT_EQ(line->devCaps->dwTotalSize, 456u);
    EXPECT_EQ(line->devCaps->dwNumAddresses, 1u);
    EXPECT_EQ(line->devCaps->dwLineNameOffset, 372u);
    EXPECT_EQ(line->devStatus->dwTotalSize, 688u);
    EXPECT_EQ(line->devStatus->dwDevSpecificOffset, 88u);
    EXPECT_EQ(Session().Address(i)->addressCaps->dwTotalSize, 680u);
    EXPECT_EQ(Session().Address(i)->addressCaps->dwLineDeviceID, i);
    EXPECT_EQ(Session().Address(i)->addressStatus->dwTotalSize, 856u);
    EXPECT_EQ(Session().Address(i)->line, line);
  }
  // Location words: door phone k=1 is unit 2, card 1; extension 3 (k=2) unit 1, card 2.
  EXPECT_EQ(Session().Line(10)->location, (2u << 16) | 1u);
  EXPECT_EQ(Session().Line(20)->location, (1u << 16) | 2u);
  // StartUp(22) resized lineFlags to 22, and it ends with one entry per built line.
  EXPECT_EQ(instance_->lineFlags.Snapshot().size(), lines.size());
}

// Applications add the device ID base to LINEADDRESSCAPS.dwLineDeviceID themselves, so the
// answer for device base + i carries the line index i.
TEST_F(SessionTest, AddressCapsCarryTheLineIndexNotTheDeviceId) {
  ASSERT_EQ(StartUp(22), StartUpResult::Ready);
  const uint32_t count = Session().LineCount();
  ASSERT_EQ(count, 22u);
  // Publishing the 22 lines lets the TSPI entry point resolve kSessionBase + i to line i.
  PublishedLines published(instance_, count);
  for (uint32_t i = 0; i < count; ++i) {
    SCOPED_TRACE(Session().Line(i)->name);
    Caller caps(2048);
    // The arguments are device ID, address 0, version 0x20001 and extension version 0. A result of
    // 0 is success, and the 2048-byte buffer is larger than the 680-byte structure.
    EXPECT_EQ(TSPI_lineGetAddressCaps(kSessionBase + i, 0, 0x20001, 0, caps.As<LINEADDRESSCAPS>()),
              0);
    EXPECT_EQ(caps.As<LINEADDRESSCAPS>()->dwLineDeviceID, i);
  }
}

// A VN1224 shows BV line k+1 with the number the PBX gave BV device k+1; when its BV numbers
// do not decode, BV devices 1 and 2 take the number 725.
TEST_F(SessionTest, Vn1224BvLinesShowTheirNumbers) {
  // When the fake refuses the BV number data, BV0001 and BV0002 show 725 and BV0003 shows an empty
  // text.
  struct Case {
    bool refused;
    std::vector<std::u16string> shown;  // BV0001..BV0003
  };
  const Case cases[] = {
      {false, {u"731", u"732", u"733"}},
      {true, {u"725", u"725", u""}},
  };
  constexpr uint32_t kFirstBv = 7;  // after SYSTEM, four queue lines, TR and RM
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    pbx_ = DefaultPbx();
    // Model code 4 with capacity[27] of 3 gives three BV lines, one more than the default two, so
    // 23 lines are announced.
    pbx_.modelCode = 4;
    pbx_.capacity[27] = {3, 1};
    pbx_.bv = {{1, "731"}, {2, "732"}, {3, "733"}};
    pbx_.refuseBvNumbers = c.refused;
    // The same instance is started again for the second case, and each StartUp rebuilds the lines
    // from the fresh pbx_.
    ASSERT_EQ(StartUp(23), StartUpResult::Ready);
    PublishedLines published(instance_, Session().LineCount());
    for (uint32_t k = 0; k < 3; ++k) {
      SCOPED_TRACE(Session().Line(kFirstBv + k)->name);
      Caller caps(1024);
      ASSERT_EQ(TSPI_lineGetAddressCaps(kSessionBase + kFirstBv + k, 0, 0x20001, 0,
                                        caps.As<LINEADDRESSCAPS>()),
                0);
      const LINEADDRESSCAPS& a = *caps.As<LINEADDRESSCAPS>();
      // The text with its terminator, padded to 4 bytes; then "tapi/line".
      const uint32_t size = 2 * static_cast<uint32_t>(c.shown[k].size() + 1);
      const uint32_t classes = 228 + ((size + 3) & ~3u);
      EXPECT_EQ(a.dwAddressOffset, 228u);
      EXPECT_EQ(a.dwAddressSize, size);
      EXPECT_EQ(caps.Wide(a.dwAddressOffset, a.dwAddressSize), c.shown[k]);
      EXPECT_EQ(a.dwDevSpecificSize, 0u);
      EXPECT_EQ(a.dwDeviceClassesOffset, classes);
      EXPECT_EQ(a.dwNeededSize, classes + 20);
      EXPECT_EQ(a.dwUsedSize, classes + 20);
    }
  }
}

// Word 9 of an extension's address status header is its record's attribute, whatever its
// device ID; the device ID still names the extension in what the provider sends the PBX.
TEST_F(SessionTest, ExtensionStatusShowsTheRecordsAttribute) {
  // Device 1 gets field 0x0102 but keeps number "101". Device 8, "108", has no such field and
  // becomes the 23rd line at index 22. capacity[6] is raised to the new record count of 7.
  pbx_.extensions[0].attribute = 0x0102;  // device 1, "101"
  pbx_.extensions.push_back({8, "108", "Eight"});
  pbx_.capacity[6] = {static_cast<uint32_t>(pbx_.extensions.size()), 2};
  ASSERT_EQ(StartUp(23), StartUpResult::Ready);
  PublishedLines published(instance_, Session().LineCount());
  struct Case {
    uint32_t line;
    uint8_t device;
    std::string number;
    DWORD attribute;
  };
  for (const Case& c : {Case{18, 1, "101", 0x102}, Case{22, 8, "108", 0}}) {
    SCOPED_TRACE(c.number);
    ASSERT_EQ(Dial(c.line), c.number);
    Caller status(1024);
    ASSERT_EQ(TSPI_lineGetAddressStatus(reinterpret_cast<HDRVLINE>(Session().Line(c.line)), 0,
                                        status.As<LINEADDRESSSTATUS>()),
              0);
    const uint32_t header = status.As<LINEADDRESSSTATUS>()->dwDevSpecificOffset;
    // Word 9 after the device-specific header offset is 0x102 for "101" and 0 for "108".
    EXPECT_EQ(status.Word(header + 4 * 9), c.attribute);
    // Eight bytes: the extension parameter code, three zeros, the device ID and the number's
    // digits, with no terminator. The attribute does not appear.
    Bytes expected = {kParamExtension, 0, 0, 0, c.device};
    expected.insert(expected.end(), c.number.begin(), c.number.end());
    uint8_t out[16] = {};
    ASSERT_EQ(Directory().EncodeDevice(MakeLineAddressKey(c.line), out, sizeof out), 8);
    EXPECT_EQ(Bytes(out, out + 8), expected);
  }
}

TEST_F(SessionTest, TheDirectoryNamesTheBuiltLines) {
  ASSERT_EQ(StartUp(22), StartUpResult::Ready);
  PbxDeviceDirectory& dir = Directory();
  uint32_t key = 0;
  const Bytes byId = {1, 0, 5, 0, 0};
  EXPECT_EQ(dir.DecodeDevice(byId.data(), 5, &key, 1), 1);
  EXPECT_EQ(key >> 16, 20u);
  const Bytes trunk = {2, 0, 0, 0, 12};
  EXPECT_EQ(dir.DecodeDevice(trunk.data(), 5, &key, 1), 1);
  EXPECT_EQ(key >> 16, 17u);
  const Bytes qih = {33, 0, 0, 3, 0, 1, 0, 0};
  EXPECT_EQ(dir.DecodeDevice(qih.data(), 8, &key, 1), 1);
  EXPECT_EQ(key >> 16, 4u);
  uint8_t out[16];
  ASSERT_EQ(dir.EncodeDevice(MakeLineAddressKey(18), out, sizeof out), 8);
  EXPECT_EQ(Bytes(out, out + 8), (Bytes{1, 0, 0, 0, 1, '1', '0', '1'}));
  // CO0002 encodes in five bytes carrying its 0x0102 field and trunk number 2. TR encodes in
  // eight, while QO cannot be encoded and gives kEncodeBad.
  ASSERT_EQ(dir.EncodeDevice(MakeLineAddressKey(16), out, sizeof out), 5);
  EXPECT_EQ(Bytes(out, out + 5), (Bytes{2, 0x01, 0x02, 0, 2}));
  ASSERT_EQ(dir.EncodeDevice(MakeLineAddressKey(5), out, sizeof out), 8) << "TR";
  EXPECT_EQ(dir.EncodeDevice(MakeLineAddressKey(1), out, sizeof out), kEncodeBad) << "QO";
  // Feature numbers: the QH group 5 as type 7, the QIH group as type 11, the list as type 9.
  char digits[5] = {};
  const Bytes qh5 = {33, 0, 0, 1, 0, 5, 0, 0};
  dir.FindFeatureNumber(qh5.data(), 8, digits);
  EXPECT_STREQ(digits, "610");
  const Bytes qih1 = {33, 0, 0, 3, 0, 1, 0, 0};
  std::memset(digits, 0, sizeof digits);
  dir.FindFeatureNumber(qih1.data(), 8, digits);
  EXPECT_STREQ(digits, "7");
  // The answer "70" is the feature entry {1, "70"} from DefaultPbx.
  const Bytes further = {32, 0, 0, 9, 0, 1};
  std::memset(digits, 0, sizeof digits);
  dir.FindFeatureNumber(further.data(), 6, digits);
  EXPECT_STREQ(digits, "70");
  // The QH record of type 21 is a special number of type 1.
  const Bytes special = {33, 0, 0, 1, 0, 1, 0, 0};
  std::memset(digits, 0, sizeof digits);
  // Returns 1 for the special type and copies the dial number of QH group 21/1.
  EXPECT_EQ(dir.FindSpecialDevice(special.data(), 8, digits), 1);
  EXPECT_STREQ(digits, "611");
}

TEST_F(SessionTest, GroupTablesAndMemberLists) {
  ASSERT_EQ(StartUp(22), StartUpResult::Ready);
  LineDevice* qh = Session().Line(2);
  // DefaultPbx lists 26/5 before 21/1 and 26/2, yet the table comes out ordered by type and then
  // by number.
  ASSERT_EQ(qh->groupCount, 3u);
  EXPECT_EQ(qh->groups[0].type, 21);
  EXPECT_EQ(qh->groups[0].number, 1);
  EXPECT_EQ(qh->groups[1].type, 26);
  EXPECT_EQ(qh->groups[1].number, 2);
  EXPECT_EQ(qh->groups[2].number, 5);
  EXPECT_STREQ(qh->groups[2].dial, "610");
  ASSERT_NE(qh->groups[0].memberMap, nullptr);
  EXPECT_EQ(qh->groups[0].memberMapLength, 8u);
  EXPECT_EQ(Session().Line(3)->groupCount, 0u) << "QIO has no groups";

  // QO: groups 1 and 3 asked in that order; group 1's members first.
  const auto members = [this](uint32_t line) {
    return provider::ReadEntryList(Session().Address(line)->addressStatus,
                                   provider::kQueueMemberWords);
  };
  const std::vector<MemberEntry> qo = members(1);
  ASSERT_EQ(qo.size(), 3u);
  EXPECT_EQ(qo[0].groupNumber, 1u);
  EXPECT_EQ(qo[0].deviceId, 100u + 18);
  EXPECT_EQ(qo[1].deviceId, 100u + 19);
  EXPECT_EQ(qo[2].groupNumber, 3u);
  EXPECT_EQ(qo[2].deviceId, 100u + 20);
  EXPECT_EQ(qo[2].groupKind, 1u);
  // QH: the unknown member of group 1 is left out.
  const std::vector<MemberEntry> qhList = members(2);
  ASSERT_EQ(qhList.size(), 2u);
  EXPECT_EQ(qhList[0].groupNumber, 1u);
  EXPECT_EQ(qhList[0].groupKind, 2u);
  EXPECT_EQ(qhList[1].groupNumber, 5u);
  // QIH gets one entry: ext21 from the type-35 group.
  EXPECT_EQ(members(4).size(), 1u);

  // ReleaseDevices frees the group tables and member maps along with the lines.
  Session().ReleaseDevices();
  EXPECT_EQ(ProcessPool().Count(), baseline_) << "every group block released";
}

TEST_F(SessionTest, RefusedMembersEmptyTheQoListButFailAnotherLine) {
  // groups[3] is QO group 23/3 and groups[0] is QH group 26/5. A refused member list empties the
  // QO list without failing, but on QH it fails start-up and every allocation is returned.
  pbx_.groups[3].refuseMembers = true;  // QO group 3
  ASSERT_EQ(StartUp(22), StartUpResult::Ready);
  EXPECT_TRUE(
      provider::ReadEntryList(Session().Address(1)->addressStatus, provider::kQueueMemberWords)
          .empty());
  Session().ReleaseDevices();

  pbx_ = DefaultPbx();
  pbx_.groups[0].refuseMembers = true;  // QH group 5
  EXPECT_EQ(StartUp(22), StartUpResult::Failed);
  EXPECT_EQ(ProcessPool().Count(), baseline_);
}

TEST_F(SessionTest, CutMemberMapRepliesLeaveTheGroupsWithoutMaps) {
  pbx_.shortMapReplies = true;
  // Removing every type-23 group leaves QO without groups, so the cut map replies hit only the QH
  // and QIH groups, which then keep null maps. StartUp() announces 0, hence LineCountChanged.
  std::erase_if(pbx_.groups, [](const qrvn::testing::FakeGroup& g) { return g.type == 23; });
  ASSERT_EQ(StartUp(), StartUpResult::LineCountChanged);
  LineDevice* qh = Session().Line(2);
  ASSERT_EQ(qh->groupCount, 3u);
  for (uint32_t g = 0; g < qh->groupCount; ++g) EXPECT_EQ(qh->groups[g].memberMap, nullptr);
  Session().ReleaseDevices();
  // The same cut reply for a QO group fails start-up.
  pbx_ = DefaultPbx();
  pbx_.shortMapReplies = true;
  EXPECT_EQ(StartUp(), StartUpResult::Failed);
  EXPECT_EQ(ProcessPool().Count(), baseline_);
}

TEST_F(SessionTest, AGroupNumberOfFiveDigitsFailsStartUp) {
  // groups[2] is QH group 26/2. A five-digit dial number fails the whole start-up and leaves no
  // lines.
  pbx_.groups[2].dial = "12345";
  EXPECT_EQ(StartUp(22), StartUpResult::Failed);
  EXPECT_EQ(Session().LineCount(), 0u);
  EXPECT_EQ(ProcessPool().Count(), baseline_);
}

TEST_F(SessionTest, VersionNegotiation) {
  struct Case {
    std::vector<std::string> answers;
    bool ok;
    uint32_t cti;
    std::vector<std::string> proposals;
  };
  // Each case gives the fake's answers in order and the proposals the session must send. Trace of
  // the fifth case: 1.320 gets 1.3, so 1.3 is proposed; that gets 1.31, so 1.2 is proposed; 9.9
  // then ends at 0x12000. An answer of "!" is followed by the next lower proposal.
  const std::vector<Case> cases = {
      {{"1.320"}, true, 0x13200, {"1.320"}},
      {{"1.317"}, true, 0x13170, {"1.320", "1.317"}},
      {{"1.313"}, true, 0x13130, {"1.320", "1.313"}},
      {{"1.3", "1.3"}, true, 0x13000, {"1.320", "1.3"}},
      {{"1.3", "1.31", "9.9"}, true, 0x12000, {"1.320", "1.3", "1.2"}},
      {{"1.2", "1.2"}, true, 0x12000, {"1.320", "1.2"}},
      {{"1.400"}, false, 0, {"1.320"}},
      {{"2.000"}, false, 0, {"1.320"}},
      {{"1.312"}, false, 0, {"1.320", "1.312"}},
      {{"!", "1.3"}, true, 0x13000, {"1.320", "1.3"}},
      {{"!", "!", "1.5"}, true, 0x12000, {"1.320", "1.3", "1.2"}},
      {{"!", "!", "!"}, false, 0, {"1.320", "1.3", "1.2"}},
      {{"1.317", "!"}, false, 0, {"1.320", "1.317"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers[0] + " " + std::to_string(c.answers.size()));
    pbx_.requests.clear();
    pbx_.versions = c.answers;
    // Reset before each case so that a version left by the previous case cannot satisfy the check.
    instance_->pbx.ctiVersion = 0x10100;
    EXPECT_EQ(Session().NegotiateVersion(), c.ok);
    if (c.ok) {
      EXPECT_EQ(instance_->pbx.ctiVersion, c.cti);
    }
    std::vector<std::string> proposals;
    // In a code-185 request, the proposal text runs from byte 11 to the end.
    for (const Bytes& r : Requests(185)) proposals.emplace_back(r.begin() + 11, r.end());
    EXPECT_EQ(proposals, c.proposals);
  }
}

TEST_F(SessionTest, TheSettlingReplyStaysDecoded) {
  // The 1.317 answer is followed by a second request whose reply is not examined: the model
  // code of the first reply is the one that counts.
  pbx_.versions = {"1.317"};
  ASSERT_EQ(StartUp(22), StartUpResult::Ready);
  EXPECT_EQ(instance_->pbx.ctiVersion, 0x13170u);
  // 1.317 gives provider extension version 0x10002, while 1.320 gave 0x10003.
  EXPECT_EQ(Session().ProviderExtVersion(), 0x10002u);
  EXPECT_EQ(instance_->pbx.model, PbxModel::VN1632);
}

TEST_F(SessionTest, UseExtVersionRunsAsCti12) {
  // The configured extension version holds the session at CTI 1.2 although the fake offers 1.320;
  // capacities 19 and 21 are removed as well.
  instance_->config.useExtVersion = 0x10000;
  pbx_.capacity.erase(19);
  pbx_.capacity.erase(21);
  ASSERT_EQ(StartUp(), StartUpResult::LineCountChanged);
  EXPECT_EQ(instance_->pbx.ctiVersion, 0x12000u);
  EXPECT_TRUE(instance_->pbx.ctiHeldByUseExtVersion) << "the PBX offered a later version";
  EXPECT_EQ(Session().ProviderExtVersion(), 0x10002u);
  // No queue, TR, RM or BV lines: SYSTEM, then the door phones.
  EXPECT_STREQ(Session().Line(1)->name, "DOOR0001");
  EXPECT_EQ(pbx_.Count(188), 0u) << "CTI 1.2 access codes come from the registry";
}

TEST_F(SessionTest, AnUnsupportedModelShowsItsBox) {
  // Model code 5 is refused. The box shows the ROM text, and no member map request (code 143) is
  // sent.
  pbx_.modelCode = 5;
  EXPECT_EQ(StartUp(), StartUpResult::Failed);
  EXPECT_EQ(boxes_,
            (std::vector<std::string>{"Tervolin QR-VN TSP: VN1632 V4.11\nis Not Supported"}));
  EXPECT_EQ(pbx_.Count(143), 0u);
}

TEST_F(SessionTest, TheLineCountDecidesBetweenReadyAndChanged) {
  EXPECT_EQ(StartUp(22), StartUpResult::Ready);
  EXPECT_TRUE(Session().LinesCounted());
  // The second start-up builds the same 22 lines, and the instance reports 22, not the announced
  // 30.
  EXPECT_EQ(StartUp(30), StartUpResult::LineCountChanged);
  EXPECT_EQ(instance_->NumberOfLines(), 22u);
}

TEST_F(SessionTest, EveryFailedExchangeLeavesNothingBehind) {
  ASSERT_EQ(StartUp(22), StartUpResult::Ready);
  // The request count of one full successful start-up sets how many runs follow, each failing a
  // different exchange index.
  const int exchanges = static_cast<int>(pbx_.requests.size());
  Session().ReleaseDevices();
  ASSERT_EQ(ProcessPool().Count(), baseline_);
  for (int k = 0; k < exchanges; ++k) {
    SCOPED_TRACE(k);
    pbx_ = DefaultPbx();
    // A fresh fake has an empty log, so index k names the same request as in the successful run.
    pbx_.failExchange = k;
    StartUpResult result = StartUp(22);
    if (result == StartUpResult::Failed) {
      EXPECT_EQ(Session().LineCount(), 0u);
      EXPECT_EQ(ProcessPool().Count(), baseline_);
    } else {
      // Only the version proposals and the member maps of lines other than QO may fail.
      uint8_t code = pbx_.requests[static_cast<size_t>(k)][0];
      EXPECT_TRUE(code == 185 || code == 143) << int(code);
      Session().ReleaseDevices();
      EXPECT_EQ(ProcessPool().Count(), baseline_);
    }
  }
}

TEST_F(SessionTest, CutRepliesAreReadOnlyAsFarAsTheyGo) {
  // A PBX whose replies claim more than they carry: every prefix length of every reply.
  ASSERT_EQ(StartUp(22), StartUpResult::Ready);
  Session().ReleaseDevices();
  for (uint32_t pages : {1u, 2u, 50u}) {
    pbx_ = DefaultPbx();
    // Each pages value reruns start-up with that pageRecords setting and an extension with a
    // five-digit number and a 300-character name. Start-up must not fail and must release
    // everything.
    pbx_.pageRecords = pages;
    pbx_.extensions.push_back({7, "12345", std::string(300, 'n')});  // long name, long number
    StartUpResult result = StartUp(0);
    EXPECT_NE(result, StartUpResult::Failed) << pages;
    Session().ReleaseDevices();
    EXPECT_EQ(ProcessPool().Count(), baseline_);
  }
}

TEST_F(SessionTest, Vn2448ShowsSixtyFourExtensions) {
  // A blank fake with model code 2 and CTI 1.2 offers 128 extensions, but only 64 become lines.
  pbx_ = FakePbx();
  pbx_.modelCode = 2;
  pbx_.versions = {"1.2"};
  pbx_.rom = "VN2448 V2.10";
  for (uint16_t d = 1; d <= 128; ++d) pbx_.extensions.push_back({d, std::to_string(100 + d), "x"});
  pbx_.trunks = {{1}, {2}};
  pbx_.SetCounts(0, 0, 0);
  pbx_.capacity.erase(11);  // the outgoing paging count stays at its default of 4
  ASSERT_EQ(StartUp(), StartUpResult::LineCountChanged);
  EXPECT_EQ(instance_->pbx.ctiVersion, 0x12000u);
  // SYSTEM, four outgoing paging lines (the default count), two trunks, 64 extensions.
  EXPECT_EQ(Session().LineCount(), 1u + 4u + 2u + 64u);
  EXPECT_STREQ(Session().Line(Session().LineCount() - 1)->name, "EXT0064");
  // CTI 1.2 registers each extension and trunk line by itself.
  ASSERT_EQ(Session().RegisterEvents(), 1);
  std::vector<Bytes> registrations = Requests(33);
  // 66 = 2 trunks + 64 extensions. registrations[0] is trunk 1 and registrations[2] is extension
  // "101", so the trunks come first.
  ASSERT_EQ(registrations.size(), 66u);
  EXPECT_EQ(registrations[0],
            (Bytes{33, 1, 0, 0, 1, 0, 5, 2, 0, 0, 0, 1, 2, 0,    4,    0x40, 0, 0x40,
                   0,  3, 0, 2, 1, 4, 4, 0, 8, 2, 3, 0, 4, 0xFF, 0xFF, 1,    0}))
      << "trunk 1 with its fourth parameter";
  EXPECT_EQ(registrations[2], (Bytes{33,  1, 0, 0, 1,    0, 8,    1,    0, 0, 0, 0, '1', '0',
                                     '1', 2, 0, 4, 0x41, 2, 0x40, 0x17, 3, 0, 2, 0, 0x0E}));
  // CTI 1.2 closing: CloseRequest, then the closing message.
  pbx_.requests.clear();
  // CloseSession returns 1 and sends exactly two requests: codes 131, then 2.
  EXPECT_EQ(Session().CloseSession(), 1);
  ASSERT_EQ(pbx_.requests.size(), 2u);
  EXPECT_EQ(pbx_.requests[0][0], 131);
  EXPECT_EQ(pbx_.requests[1][0], 2);
}

TEST_F(SessionTest, Vn2448dLeavesOutItsExcludedDevices) {
  pbx_ = FakePbx();
  pbx_.modelCode = 3;
  pbx_.versions = {"1.3", "1.3"};
  pbx_.country = "13";  // country group 0
  for (uint16_t d = 95; d <= 100; ++d) pbx_.extensions.push_back({d, std::to_string(100 + d), ""});
  for (uint16_t t = 11; t <= 25; ++t) pbx_.trunks.push_back({t});
  pbx_.SetCounts(0, 1, 1);
  ASSERT_EQ(StartUp(), StartUpResult::LineCountChanged);
  // Group 0 excludes 96 extensions starting at device 97 and, for this model, 12 trunks.
  EXPECT_EQ(Session().CountryGroup(), 0u);
  EXPECT_EQ(Session().ExcludedExtensions().first, 97u);
  EXPECT_EQ(Session().ExcludedExtensions().count, 96u);
  std::vector<std::string> trunks, extensions;
  for (uint32_t i = 0; i < Session().LineCount(); ++i) {
    if (Session().Line(i)->lineKind == kLineTrunk) trunks.push_back(Dial(i));
    if (Session().Line(i)->lineKind == kLineExtension) extensions.push_back(Dial(i));
  }
  // Of trunks 11..25, trunks 13..24 are excluded. Of extensions 95..100, only 95 and 96 (numbers
  // 195 and 196) stay as lines.
  EXPECT_EQ(trunks, (std::vector<std::string>{"0011", "0012", "0025"}));
  EXPECT_EQ(extensions, (std::vector<std::string>{"195", "196"}));
  pbx_.requests.clear();
  ASSERT_EQ(Session().RegisterEvents(), 1);
  std::vector<Bytes> registrations = Requests(33);
  // There are six requests beside one per excluded extension (96) and one per excluded trunk (12).
  // registrations[1] carries 97, the first excluded extension, and registrations[98] carries trunk
  // 13.
  ASSERT_EQ(registrations.size(), 1u + 96u + 1u + 12u + 4u);
  EXPECT_EQ(Bytes(registrations[1].begin() + 7, registrations[1].begin() + 13),
            (Bytes{1, 0, 97, 0, 0, 0}));
  EXPECT_EQ(Bytes(registrations[98].begin() + 7, registrations[98].begin() + 12),
            (Bytes{2, 0, 0, 0, 13}));
}

TEST_F(SessionTest, CountryGroups) {
  struct Case {
    uint8_t modelCode;
    const char* country;
    uint32_t group;
    uint16_t extCount, extFirst;
  };
  // For model code 3, countries 1 and 7 give group 2 (120 excluded from 121), 5 and 20 give group
  // 1 (80 from 81), and 13, 21 and "x" give group 0 (96 from 97). Model 2 still reports group 1
  // for "5" but excludes nothing; model 1 reports group 0.
  const std::vector<Case> cases = {
      {3, "1", 2, 120, 121}, {3, "7", 2, 120, 121}, {3, "5", 1, 80, 81},
      {3, "20", 1, 80, 81},  {3, "13", 0, 96, 97},  {3, "21", 0, 96, 97},
      {3, "x", 0, 96, 97},   {2, "5", 1, 0, 0},     {1, "5", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.country) + " model " + std::to_string(c.modelCode));
    pbx_ = DefaultPbx();
    pbx_.modelCode = c.modelCode;
    pbx_.country = c.country;
    ASSERT_NE(StartUp(), StartUpResult::Failed);
    EXPECT_EQ(Session().CountryGroup(), c.group);
    EXPECT_EQ(Session().ExcludedExtensions().count, c.extCount);
    EXPECT_EQ(Session().ExcludedExtensions().first, c.extFirst);
    // Only model code 3 excludes trunks, and always 12 of them.
    EXPECT_EQ(Session().ExcludedTrunks().count, c.modelCode == 3 ? 12u : 0u);
  }
}

TEST_F(SessionTest, EventRegistrationOfNewerPbxs) {
  struct Case {
    uint8_t modelCode;
    std::string version;
    const char* country;
    uint8_t options0, options1;
    size_t requests;
  };
  // Each case sends six requests, plus one BV registration for model code 4, or one per excluded
  // extension (80) and trunk (12) for model 3 in country 5. Only the last two bytes of the first
  // request differ between cases.
  const std::vector<Case> cases = {
      {1, "1.320", "1", 0x06, 0x1E, 6},
      {1, "1.317", "1", 0x02, 0x1E, 6},
      {4, "1.320", "1", 0x06, 0x9E, 7},  // VN1224: and the BV devices
      {3, "1.320", "5", 0x06, 0x5E, 6 + 80 + 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " model " + std::to_string(c.modelCode));
    pbx_ = DefaultPbx();
    pbx_.modelCode = c.modelCode;
    pbx_.versions = {c.version};
    pbx_.country = c.country;
    ASSERT_NE(StartUp(), StartUpResult::Failed);
    pbx_.requests.clear();
    ASSERT_EQ(Session().RegisterEvents(), 1);
    std::vector<Bytes> r = Requests(33);
    ASSERT_EQ(r.size(), c.requests);
    EXPECT_EQ(r[0],
              (Bytes{33, 1, 0, 0,    1,    0,    6,    1, 0xFF, 0xFF, 0,          0,         0,
                     2,  0, 4, 0x7F, 0x1F, 0xFF, 0xF7, 3, 0,    2,    c.options0, c.options1}));
    if (c.modelCode == 4) {
      EXPECT_EQ(Bytes(r.back().begin() + 7, r.back().begin() + 9), (Bytes{0x23, 0xFF}));
    }
  }
  // A failed trunk registration fails the step.
  pbx_ = DefaultPbx();
  ASSERT_NE(StartUp(), StartUpResult::Failed);
  // The fake's log already holds the start-up requests, so size()+1 fails the second exchange
  // RegisterEvents makes, and the call then reports 0.
  pbx_.failExchange = static_cast<int>(pbx_.requests.size()) + 1;
  EXPECT_EQ(Session().RegisterEvents(), 0);
}

TEST_F(SessionTest, LineControlFlagsFromTheRegistry) {
  platform::RegistryKey key;
  ASSERT_EQ(platform::RegistryKey::Create(kProviderKey, key), platform::RegResult::Ok);
  key.SetDword("LINECTRLFLAGNO", 2);
  // Two 8-byte records, each a zero-padded number followed by a flag word: "102" with 1 and "101"
  // with 0. LINECTRLFLAGNO gives the record count.
  const uint8_t entries[16] = {'1', '0', '2', 0, 1, 0, 0, 0, '1', '0', '1', 0, 0, 0, 0, 0};
  key.SetBinary("LINECTRLFLAG", entries);
  ASSERT_EQ(StartUp(22), StartUpResult::Ready);
  for (uint32_t i = 0; i < Session().LineCount(); ++i) {
    // Only the line dialing "102" gets flag 1; "101" and numbers not listed get 0.
    EXPECT_EQ(Session().Line(i)->lineControlFlag, Dial(i) == "102" ? 1 : 0) << Dial(i);
  }
  Session().ReleaseDevices();
  key.SetDword("LINECTRLFLAGVER", 0x10001);
  EXPECT_EQ(StartUp(22), StartUpResult::Failed);
  EXPECT_EQ(ProcessPool().Count(), baseline_);
}

TEST_F(SessionTest, TheQueueFileKeepsItsSequenceAcrossStarts) {
  ASSERT_EQ(StartUp(22), StartUpResult::Ready);
  std::string path = platform::SystemFolder() + "/qrvnsmdr.que";
  // A 20-byte header plus 500 slots of 4104 bytes, 2,052,020 bytes in all, under the default
  // config.
  ASSERT_EQ(std::filesystem::file_size(path), 20u + 500u * 4104u);
  EXPECT_EQ(Session().Queue()->NextSequence(), 0u);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // Overwrites the little-endian word at header offset 4 with 7. The next start-up reopens the
    // file and reads 7 as both the next and the first sequence.
    f.seekp(4);
    const char seven[4] = {7, 0, 0, 0};
    f.write(seven, 4);
  }
  ASSERT_EQ(StartUp(22), StartUpResult::Ready);
  EXPECT_EQ(Session().Queue()->NextSequence(), 7u);
  EXPECT_EQ(Session().Queue()->FirstSequence(), 7u);
  // Another slot count rebuilds an empty file.
  instance_->config.accInfoMaxSize = 600;
  ASSERT_EQ(StartUp(22), StartUpResult::Ready);
  EXPECT_EQ(std::filesystem::file_size(path), 20u + 600u * 4104u);
  EXPECT_EQ(Session().Queue()->NextSequence(), 0u);
  // A folder that does not exist fails start-up.
  instance_->config.accInfoFilePath = root_.File("missing/folder");
  EXPECT_EQ(StartUp(22), StartUpResult::Failed);
  EXPECT_EQ(ProcessPool().Count(), baseline_);
}

}  // namespace
}  // namespace qrvn::provider

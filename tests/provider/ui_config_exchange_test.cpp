// The configuration exchange through TSPI_providerGenericDialogData: the registry answers of a
// provider that is not running (defaults, reading rules, the write), the answers of a running
// instance (its extension lines, line control flags with their events, MSGWAITCALLBACK), blocks
// that are refused untouched, and TUISPI_providerConfig's three commands around the dialog.
// Offsets are written out as numbers here so that a wrong layout shows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "line_model_fixture.h"
#include "platform/registry.h"
#include "provider/core/instance_parts.h"
#include "provider/core/process.h"
#include "provider/ui/provider_config.h"
#include "provider_test_support.h"
#include "tapi/tspi.h"
#include "tests/support/temp_root.h"

namespace qrvn::provider {
namespace {

using platform::RegistryKey;
using platform::RegResult;
using testing::ExtensionRecord;
using testing::Get32;
using testing::LineSpec;
using testing::Put32;
using testing::TrunkRecord;

constexpr DWORD kId = 0x1A;
constexpr DWORD kStoppedId = 0x2B;
const char* const kKey = "SOFTWARE\\Tervolin\\VN2448\\PBX0000001a";
const char* const kStoppedKey = "SOFTWARE\\Tervolin\\VN2448\\PBX0000002b";

using Bytes = std::vector<uint8_t>;

void PutText(Bytes& b, size_t at, const std::string& text) {
  std::memcpy(b.data() + at, text.data(), text.size());
}

// A block as the dialog side sends it: command, provider ID, entry count.
Bytes DialogBlock(uint32_t command, uint32_t id, uint32_t entries, size_t size = 0) {
  // Size 0 means the default size: the 148-byte fixed part plus 22 bytes for each entry, so 3
  // entries give 214 bytes. The command goes at offset 0, the ID at 4 and the entry count at 102.
  // The rest stays zero, so text placed later is terminated by the fill.
  Bytes b(size != 0 ? size : 148 + 22 * entries, 0);
  Put32(b, 0, command);
  Put32(b, 4, id);
  Put32(b, 102, entries);
  return b;
}

// Passes type 3 and the block's real size. A different type is answered with 0 and the block is
// not read, as the bad-block test shows with type 1.
LONG Exchange(DWORD id, Bytes& block) {
  return TSPI_providerGenericDialogData(id, 3, block.data(), static_cast<DWORD>(block.size()));
}

// The registry answer's block for plain values, everything else zero.
Bytes PlainBlock(uint32_t command, uint32_t id, uint32_t pbx, uint32_t com, uint32_t port,
                 uint32_t speed, const std::string& ip, const std::string& ipPort,
                 uint32_t initWait, uint32_t ext, uint32_t debug) {
  // Fixed-part layout used throughout: PBX type 8, link type 12, port 16, speed 20, address text
  // 24 (30 bytes), port text 54 (10 bytes), init wait 94, extension version 98 and debug 136. The
  // link version text starts at 64 and the call-back number at 106 (8 bytes).
  Bytes b = DialogBlock(command, id, 0);
  Put32(b, 8, pbx);
  Put32(b, 12, com);
  Put32(b, 16, port);
  Put32(b, 20, speed);
  PutText(b, 24, ip);
  PutText(b, 54, ipPort);
  Put32(b, 94, initWait);
  Put32(b, 98, ext);
  Put32(b, 136, debug);
  return b;
}

// An empty list also means the key could not be opened, so the tests use it both for "no values"
// and "key never created".
std::vector<std::string> ValueNames(const char* key) {
  RegistryKey k;
  std::vector<std::string> names;
  if (RegistryKey::Open(key, platform::RegAccess::Read, k) == RegResult::Ok) k.ValueNames(names);
  return names;
}

struct ConfigPosted {
  HTAPILINE line;
  DWORD msg;
  DWORD_PTR param1;
};
// Filled by OnEvent in posting order and cleared in SetUp, so each test sees only its own events.
std::vector<ConfigPosted> g_configPosted;
void OnEvent(HTAPILINE line, HTAPICALL, DWORD msg, DWORD_PTR p1, DWORD_PTR, DWORD_PTR) {
  g_configPosted.push_back({line, msg, p1});
}

class ConfigExchangeTest : public ::testing::Test {
 protected:
  // The current part factories are saved before the placeholder parts replace them. TearDown
  // destroys the provider before restoring them and detaching, so the instance goes away while the
  // process state it was built in still exists.
  void SetUp() override {
    ASSERT_TRUE(ProcessAttach());
    saved_ = PartFactories();
    PartFactories() = PlaceholderParts();
    g_configPosted.clear();
  }
  void TearDown() override {
    provider_.reset();
    PartFactories() = saved_;
    ProcessDetach();
  }

  // A running instance 0x1A: SYSTEM, three extensions (the third out of service), a trunk.
  void StartProvider() {
    InitialBlockValues values;
    std::vector<LineSpec> lines = {
        {kLineSystem, 1, "SYSTEM", "", "", {}},
        {kLineExtension, 1, "EXT0001", "101", "101", ExtensionRecord(1, 1, "101", "", 0)},
        {kLineTrunk, 1, "CO001", "", "", TrunkRecord(1, "", 0)},
        {kLineExtension, 2, "EXT0002", "102", "102", ExtensionRecord(2, 1, "102", "", 0)},
        {kLineExtension, 3, "EXT0003", "1003", "1003", ExtensionRecord(3, 0, "1003", "", 0)},
    };
    provider_ = std::make_unique<testing::TestProvider>(lines, values, 0);
    Instance().permanentProviderId = kId;
    std::snprintf(Instance().link.version, sizeof Instance().link.version, "LinkDrv 2.01");
    for (uint32_t i : {1u, 3u}) L(i).devStatus->dwDevStatusFlags |= LINEDEVSTATUSFLAGS_INSERVICE;
    L(4).devStatus->dwDevStatusFlags &= ~LINEDEVSTATUSFLAGS_INSERVICE;
    // The instance's own call-back number, "55". A running instance answers with it instead of the
    // registry's stored number.
    std::memcpy(Instance().config.msgWaitCallback.data(), "55", 2);
  }
  CVN2448Driver& Instance() { return provider_->Instance(); }
  LineDevice& L(uint32_t i) { return provider_->Line(i); }
  void OpenLine(uint32_t i) {
    L(i).eventProc = &OnEvent;
    L(i).htLine = reinterpret_cast<HTAPILINE>(uintptr_t{0x100} + i);
    Instance().lineFlags.Set(i, 1);
  }
  // Reads the running instance's block (command 0, then 1).
  Bytes ReadRunning() {
    // Command 0 answers with the number of extension lines at offset 102. That count sizes the
    // command 1 block so every entry fits.
    Bytes query = DialogBlock(0, kId, 0);
    EXPECT_EQ(Exchange(kId, query), 0);
    Bytes block = DialogBlock(1, kId, Get32(query, 102));
    EXPECT_EQ(Exchange(kId, block), 0);
    return block;
  }

  testing::TempRoot root_;
  InstancePartFactories saved_{};
  std::unique_ptr<testing::TestProvider> provider_;
};

TEST_F(ConfigExchangeTest, StoppedProviderAnswersDefaultsWithoutAKey) {
  // A query claiming 7 entries in a bare 148-byte block: a stopped provider answers with count 0
  // and leaves every other byte as sent.
  Bytes query = DialogBlock(0, kStoppedId, 7, 148);
  EXPECT_EQ(Exchange(kStoppedId, query), 0);
  EXPECT_EQ(query, DialogBlock(0, kStoppedId, 0));

  Bytes block = DialogBlock(1, kStoppedId, 0);
  EXPECT_EQ(Exchange(kStoppedId, block), 0);
  // Defaults without a key: PBX type 1, link type 1, port 1, 9600, empty texts and extension
  // version 0x10002.
  EXPECT_EQ(block, PlainBlock(1, kStoppedId, 1, 1, 1, 9600, "", "", 0, 0x10002, 0));
  EXPECT_TRUE(ValueNames(kStoppedKey).empty()) << "reading creates nothing";
}

TEST_F(ConfigExchangeTest, StoppedProviderReadsTheRegistryWithItsRules) {
  struct Case {
    const char* name;
    uint32_t stored;
    size_t offset;
    uint32_t shown;
  };
  // Out-of-range values read back as defaults: PBX type 0 or 3 gives 1, and link type 0 or 3 gives
  // 1. Port 17 gives 1 while 0 to 16 stand, and speed 300 gives 9600. Any nonzero init wait reads
  // as 1. Extension version 0x10001 shows as 0x10000 while 0x10003 stands.
  const Case cases[] = {
      {"PBXTYPE", 0, 8, 1},
      {"PBXTYPE", 2, 8, 2},
      {"PBXTYPE", 3, 8, 1},
      {"COMTYPE", 2, 12, 2},
      {"COMTYPE", 0, 12, 1},
      {"COMTYPE", 3, 12, 1},
      {"COMPORTNO", 0, 16, 0},
      {"COMPORTNO", 16, 16, 16},
      {"COMPORTNO", 17, 16, 1},
      {"COMSPEED", 19200, 20, 19200},
      {"COMSPEED", 1200, 20, 1200},
      {"COMSPEED", 300, 20, 9600},
      {"INITMSGWAIT", 7, 94, 1},
      {"INITMSGWAIT", 0, 94, 0},
      {"USEEXTVERSION", 0x10001, 98, 0x10000},
      {"USEEXTVERSION", 0x10003, 98, 0x10003},
      {"DEBUG", 3, 136, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + std::to_string(c.stored));
    // The key is rebuilt for each case, so only the one value exists and every other field falls
    // back to its default.
    platform::DeleteRegistryKey(kStoppedKey);
    RegistryKey key;
    ASSERT_EQ(RegistryKey::Create(kStoppedKey, key), RegResult::Ok);
    key.SetDword(c.name, c.stored);
    Bytes block = DialogBlock(1, kStoppedId, 0);
    ASSERT_EQ(Exchange(kStoppedId, block), 0);
    EXPECT_EQ(Get32(block, c.offset), c.shown);
  }
  RegistryKey key;
  ASSERT_EQ(RegistryKey::Create(kStoppedKey, key), RegResult::Ok);
  // Over-long texts are cut to fit their fields with a terminator. The 40-character address
  // becomes 29 characters in 30 bytes, and the 12-digit port becomes 9 digits in 10.
  key.SetString("IPADDRESS", std::string(40, 'a'));
  key.SetString("IPPORTNO", "123456789012");
  // Six bytes are stored, but only the first four are shown and the rest of the 8-byte field stays
  // zero.
  const uint8_t callBack[] = {'1', '2', '3', '4', '5', '6'};
  key.SetBinary("MSGWAITCALLBACK", callBack);
  Bytes block = DialogBlock(1, kStoppedId, 0);
  ASSERT_EQ(Exchange(kStoppedId, block), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&block[24]), 30), std::string(29, 'a') + '\0');
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&block[54]), 10), std::string("123456789") + '\0');
  // The stored call-back number is shown, so that writing the block back keeps it.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&block[106]), 8), std::string("1234\0\0\0\0", 8));
}

TEST_F(ConfigExchangeTest, StoppedProviderWritesEveryValueInOrderClamped) {
  // Values are clamped on writing too. PBX type 7 gives 1, port 40 gives 1, speed 12345 gives 9600
  // (hex 2580), init wait 9 gives 1 and 0x10001 gives 0x10000, while debug 4 stands. Only the
  // first four call-back bytes are stored.
  Bytes block = PlainBlock(2, kStoppedId, 7, 2, 40, 12345, "10.0.0.9", "5000", 9, 0x10001, 4);
  std::memcpy(&block[106], "4321ABCD", 8);
  EXPECT_EQ(Exchange(kStoppedId, block), 0);
  // The expected list fixes the order in which the ten values are written.
  EXPECT_EQ(
      ValueNames(kStoppedKey),
      (std::vector<std::string>{"PBXTYPE", "COMTYPE", "INITMSGWAIT", "USEEXTVERSION", "COMPORTNO",
                                "COMSPEED", "IPADDRESS", "MSGWAITCALLBACK", "IPPORTNO", "DEBUG"}));
  std::string text;
  ASSERT_EQ(platform::ExportRegistryKey(kStoppedKey, text), RegResult::Ok);
  for (const char* line : {"\"PBXTYPE\"=dword:00000001", "\"COMTYPE\"=dword:00000002",
                           "\"INITMSGWAIT\"=dword:00000001", "\"USEEXTVERSION\"=dword:00010000",
                           "\"COMPORTNO\"=dword:00000001", "\"COMSPEED\"=dword:00002580",
                           "\"IPADDRESS\"=\"10.0.0.9\"", "\"MSGWAITCALLBACK\"=hex:34,33,32,31",
                           "\"IPPORTNO\"=\"5000\"", "\"DEBUG\"=dword:00000004"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // A text field that fills its whole room carries no terminator: only the field is read.
  Bytes full = PlainBlock(2, kStoppedId, 1, 2, 1, 9600, std::string(30, 'x'), "", 0, 0x10002, 0);
  std::memcpy(&full[54], "0123456789", 10);
  EXPECT_EQ(Exchange(kStoppedId, full), 0);
  RegistryKey key;
  ASSERT_EQ(RegistryKey::Open(kStoppedKey, platform::RegAccess::Read, key), RegResult::Ok);
  std::string ip, port;
  key.QueryString("IPADDRESS", ip);
  key.QueryString("IPPORTNO", port);
  EXPECT_EQ(ip, std::string(29, 'x'));
  EXPECT_EQ(port, "012345678");
}

// Blocks that cannot be answered are refused, and an unknown command is answered with
// success by a provider that is not running (a running one refuses it); neither touches the
// block or the registry.
TEST_F(ConfigExchangeTest, BadBlocksAndUnknownCommandsChangeNothing) {
  StartProvider();
  struct Case {
    const char* what;
    Bytes block;
    size_t size;  // the size the caller claims
    LONG stopped;
  };
  // The cases: a size one byte short of the fixed part; command 7; a count of 2 with room for only
  // one entry; and a count whose product with 22 does not fit in 32 bits.
  std::vector<Case> cases = {
      {"shorter than the fixed part", DialogBlock(1, 0, 0, 147), 147, LINEERR_OPERATIONFAILED},
      {"unknown command", DialogBlock(7, 0, 0), 148, 0},
      {"entries beyond the block", DialogBlock(1, 0, 2, 148 + 22), 148 + 22,
       LINEERR_OPERATIONFAILED},
      {"a count that wraps the size", DialogBlock(2, 0, 0xC0000000u, 148), 148,
       LINEERR_OPERATIONFAILED},
  };
  // Every case runs against both IDs. The running instance refuses all of them, the unknown
  // command included.
  for (DWORD id : {kStoppedId, kId}) {
    for (Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (id == kId ? " (running)" : " (stopped)"));
      Put32(c.block, 4, id);
      // The copy is 64 bytes longer than the claimed size and filled with 0xEE. Any write, inside
      // the block or past the claimed size, shows up in the comparison.
      Bytes guarded = c.block;
      guarded.resize(c.block.size() + 64, 0xEE);  // bytes the provider must not touch
      const Bytes before = guarded;
      EXPECT_EQ(TSPI_providerGenericDialogData(id, 3, guarded.data(), static_cast<DWORD>(c.size)),
                id == kId ? LINEERR_OPERATIONFAILED : c.stopped);
      EXPECT_EQ(guarded, before);
    }
    EXPECT_EQ(TSPI_providerGenericDialogData(id, 3, nullptr, 148), LINEERR_OPERATIONFAILED);
  }
  Bytes block = DialogBlock(1, kId, 0);
  const Bytes before = block;
  EXPECT_EQ(TSPI_providerGenericDialogData(kId, 1, block.data(), 148), 0) << "not a provider";
  EXPECT_EQ(block, before);
  // No case may create either registry key.
  EXPECT_TRUE(ValueNames(kKey).empty());
  EXPECT_TRUE(ValueNames(kStoppedKey).empty());
}

TEST_F(ConfigExchangeTest, RunningProviderShowsItsExtensionLines) {
  StartProvider();
  RegistryKey key;
  // The stored speed 19200 shows up in the running answer, but the stored call-back number does
  // not.
  ASSERT_EQ(RegistryKey::Create(kKey, key), RegResult::Ok);
  key.SetDword("COMSPEED", 19200);
  const uint8_t stored[] = {'9', '9', '9', '9'};
  key.SetBinary("MSGWAITCALLBACK", stored);
  L(3).lineControlFlag = 1;

  Bytes query = DialogBlock(0, kId, 0);
  ASSERT_EQ(Exchange(kId, query), 0);
  // The count is 3 because only extension lines become entries; the SYSTEM and trunk lines are
  // left out.
  Bytes expected = DialogBlock(0, kId, 3, 148);
  PutText(expected, 64, "LinkDrv 2.01");
  EXPECT_EQ(query, expected);

  Bytes block = DialogBlock(1, kId, 3);
  ASSERT_EQ(Exchange(kId, block), 0);
  expected = PlainBlock(1, kId, 1, 1, 1, 19200, "", "", 0, 0x10002, 0);
  expected.resize(148 + 3 * 22, 0);
  Put32(expected, 102, 3);
  PutText(expected, 64, "LinkDrv 2.01");
  PutText(expected, 106, "55");  // the instance's number, not the registry's
  const struct {
    uint32_t line;
    const char* dial;
    uint16_t control;
    uint32_t outOfService;
  } entries[] = {{1, "101", 0, 0}, {3, "102", 1, 0}, {4, "1003", 0, 1}};
  for (size_t i = 0; i < 3; ++i) {
    const size_t at = 148 + 22 * i;
    Put32(expected, at, entries[i].line);
    PutText(expected, at + 4, entries[i].dial);
    std::memcpy(&expected[at + 14], &entries[i].control, 2);
    Put32(expected, at + 18, entries[i].outOfService);
  }
  EXPECT_EQ(block, expected);

  // A dialog that asked for fewer entries gets only those.
  Bytes small = DialogBlock(1, kId, 1);
  ASSERT_EQ(Exchange(kId, small), 0);
  EXPECT_EQ(Get32(small, 102), 1u);
  EXPECT_EQ(Get32(small, 148), 1u);
}

TEST_F(ConfigExchangeTest, WithholdingAndGivingBackLinesTellsOpenLines) {
  StartProvider();
  OpenLine(1);
  OpenLine(3);
  OpenLine(4);
  L(3).lineControlFlag = 1;
  Bytes block = ReadRunning();
  // Withhold 101 (open, in service) and 1003 (open, out of service); give 102 back.
  const uint16_t on = 1, off = 0;
  std::memcpy(&block[148 + 14], &on, 2);
  std::memcpy(&block[148 + 22 + 14], &off, 2);
  std::memcpy(&block[148 + 44 + 14], &on, 2);
  std::memcpy(&block[106], "7777", 4);
  Put32(block, 0, 2);
  EXPECT_EQ(Exchange(kId, block), 0);

  EXPECT_EQ(L(1).lineControlFlag, 1);
  EXPECT_EQ(L(3).lineControlFlag, 0);
  EXPECT_EQ(L(4).lineControlFlag, 1);
  ASSERT_EQ(g_configPosted.size(), 2u);
  EXPECT_EQ(g_configPosted[0].line, reinterpret_cast<HTAPILINE>(uintptr_t{0x101}));
  EXPECT_EQ(g_configPosted[0].msg, DWORD{LINE_LINEDEVSTATE});
  EXPECT_EQ(g_configPosted[0].param1, DWORD_PTR{LINEDEVSTATE_OUTOFSERVICE});
  EXPECT_EQ(g_configPosted[1].line, reinterpret_cast<HTAPILINE>(uintptr_t{0x103}));
  EXPECT_EQ(g_configPosted[1].param1, DWORD_PTR{LINEDEVSTATE_INSERVICE});

  RegistryKey key;
  ASSERT_EQ(RegistryKey::Open(kKey, platform::RegAccess::Read, key), RegResult::Ok);
  std::vector<uint8_t> flags, callBack;
  uint32_t count = 0, version = 0;
  ASSERT_EQ(key.QueryBinary("LINECTRLFLAG", flags), RegResult::Ok);
  key.QueryDword("LINECTRLFLAGNO", count);
  key.QueryDword("LINECTRLFLAGVER", version);
  key.QueryBinary("MSGWAITCALLBACK", callBack);
  // Each extension takes 8 bytes: its dial text padded or cut to 4 bytes, then the flag as 4
  // little-endian bytes. Three extensions give 24 bytes and a count of 3.
  const Bytes expectedFlags = {'1', '0', '1', 0, 1,   0,   0,   0,   '1', '0', '2', 0,
                               0,   0,   0,   0, '1', '0', '0', '3', 1,   0,   0,   0};
  EXPECT_EQ(flags, expectedFlags);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(version, 0x10000u);
  EXPECT_EQ(callBack, (Bytes{'7', '7', '7', '7'}));
  // The running instance takes the new call-back number as well, with the rest of its 8 bytes
  // zero.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Instance().config.msgWaitCallback.data()), 8),
            std::string("7777\0\0\0\0", 8));

  // Writing the same flags again changes nothing and tells nobody.
  g_configPosted.clear();
  block = ReadRunning();
  Put32(block, 0, 2);
  EXPECT_EQ(Exchange(kId, block), 0);
  EXPECT_TRUE(g_configPosted.empty());
  // A closed line is withheld silently.
  L(3).eventProc = nullptr;
  Instance().lineFlags.Set(3, 0);
  block = ReadRunning();
  std::memcpy(&block[148 + 22 + 14], &on, 2);
  Put32(block, 0, 2);
  EXPECT_EQ(Exchange(kId, block), 0);
  EXPECT_EQ(L(3).lineControlFlag, 1);
  EXPECT_TRUE(g_configPosted.empty());
}

TEST_F(ConfigExchangeTest, RunningProviderRefusesEntriesThatNameNoExtensionLine) {
  StartProvider();
  OpenLine(1);
  const Bytes good = ReadRunning();
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
  };
  const Case cases[] = {
      {"the trunk line", 148, 2},
      {"a line beyond the model", 148 + 22, 99},
      {"another number than the line's", 148 + 4, 0x39393939},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes block = good;
    Put32(block, 0, 2);
    const uint16_t on = 1;
    std::memcpy(&block[148 + 14], &on, 2);
    Put32(block, c.at, c.value);
    EXPECT_EQ(Exchange(kId, block), LINEERR_OPERATIONFAILED);
  }
  // Four entries in a correctly sized block are still refused, because the instance has only three
  // extension lines.
  Bytes tooMany = DialogBlock(2, kId, 4);
  EXPECT_EQ(Exchange(kId, tooMany), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(L(1).lineControlFlag, 0);
  EXPECT_TRUE(g_configPosted.empty());
  EXPECT_TRUE(ValueNames(kKey).empty()) << "nothing written";
}

// A dialog of the test: records what it was shown, may change it, ends as told.
class ScriptedDialog final : public ConfigDialog {
 public:
  DialogEnd end = DialogEnd::Ok;
  std::vector<Bytes> shown;
  uint32_t speed = 0;  // nonzero: set COMSPEED
  // Records a copy of what the dialog was shown, optionally writes the speed at offset 20, and
  // then ends as told.
  DialogEnd Run(HWND, uint8_t* block, uint32_t size) override {
    shown.emplace_back(block, block + size);
    if (speed != 0) std::memcpy(block + 20, &speed, 4);
    return end;
  }
};

struct CallbackLog {
  std::vector<Bytes> blocks;
  // Scripted answers by call index. The provider still handles each block before its own answer is
  // replaced.
  std::vector<LONG> results;  // answers to give, in order; then the provider's own
};
CallbackLog* g_callbacks = nullptr;
LONG RecordingCallback(DWORD_PTR id, DWORD type, LPVOID params, DWORD size) {
  auto* bytes = static_cast<uint8_t*>(params);
  g_callbacks->blocks.emplace_back(bytes, bytes + size);
  // The zero-based index of this call, used to pick a scripted answer.
  const size_t n = g_callbacks->blocks.size() - 1;
  LONG answer = TSPI_providerGenericDialogData(id, type, params, size);
  return n < g_callbacks->results.size() ? g_callbacks->results[n] : answer;
}

TEST_F(ConfigExchangeTest, ProviderConfigRunsTheThreeCommandsAroundTheDialog) {
  StartProvider();
  struct Case {
    DialogEnd end;
    LONG result;
    size_t commands;
  };
  // OK runs the query, the read and the write. Cancel and failure stop after the read, and only
  // failure changes the result.
  const Case cases[] = {{DialogEnd::Ok, 0, 3},
                        {DialogEnd::Cancel, 0, 2},
                        {DialogEnd::Failed, LINEERR_OPERATIONFAILED, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.end));
    CallbackLog log;
    g_callbacks = &log;
    ScriptedDialog dialog;
    dialog.end = c.end;
    dialog.speed = 4800;
    EXPECT_EQ(RunProviderConfig(&RecordingCallback, nullptr, kId, dialog), c.result);
    ASSERT_EQ(log.blocks.size(), c.commands);
    // Blocks are recorded before the provider answers, so these show what was sent. The read is
    // sized from the query's count of 3.
    EXPECT_EQ(log.blocks[0], DialogBlock(0, kId, 0));
    EXPECT_EQ(log.blocks[1], DialogBlock(1, kId, 3));
    ASSERT_EQ(dialog.shown.size(), 1u);
    EXPECT_EQ(Get32(dialog.shown[0], 102), 3u);
    EXPECT_EQ(Get32(dialog.shown[0], 148 + 22), 3u) << "the second extension line";
    if (c.commands == 3) {
      EXPECT_EQ(Get32(log.blocks[2], 0), 2u);
      EXPECT_EQ(Get32(log.blocks[2], 20), 4800u);
    }
  }
  RegistryKey key;
  uint32_t speed = 0;
  ASSERT_EQ(RegistryKey::Open(kKey, platform::RegAccess::Read, key), RegResult::Ok);
  key.QueryDword("COMSPEED", speed);
  // Cancel and failure also changed the speed in the dialog, so 4800 here can only have come from
  // the OK case.
  EXPECT_EQ(speed, 4800u) << "only the confirmed dialog wrote";
  // The log goes out of scope, so the global pointer is cleared.
  g_callbacks = nullptr;
}

TEST_F(ConfigExchangeTest, ProviderConfigFailsWhenTheExchangeFails) {
  ScriptedDialog dialog;
  // Without a callback nothing can be exchanged, so it fails and the dialog is never shown.
  EXPECT_EQ(RunProviderConfig(nullptr, nullptr, kStoppedId, dialog), LINEERR_OPERATIONFAILED);
  // A failing query stops after one block, and a failing read after two. The dialog is never shown
  // in either case.
  for (size_t failing : {0u, 1u}) {
    CallbackLog log;
    log.results.assign(failing + 1, 0);
    log.results[failing] = LINEERR_OPERATIONFAILED;
    g_callbacks = &log;
    EXPECT_EQ(RunProviderConfig(&RecordingCallback, nullptr, kStoppedId, dialog),
              LINEERR_OPERATIONFAILED);
    EXPECT_EQ(log.blocks.size(), failing + 1);
  }
  EXPECT_TRUE(dialog.shown.empty());
  // The headless dialog of the exported entry point confirms the values as they are.
  CallbackLog log;
  g_callbacks = &log;
  // The stopped provider gets all three commands, and the write creates every one of the ten
  // values.
  EXPECT_EQ(TUISPI_providerConfig(&RecordingCallback, nullptr, kStoppedId), 0);
  ASSERT_EQ(log.blocks.size(), 3u);
  EXPECT_EQ(ValueNames(kStoppedKey).size(), 10u);
  g_callbacks = nullptr;
}

}  // namespace
}  // namespace qrvn::provider

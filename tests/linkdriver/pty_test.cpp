// The real module qrvnsdrv.so, loaded as the provider loads it, over pseudo-terminal pairs
// with a scripted PBX on the master side.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "callbacks.h"
#include "linkdriver/monitor_layout.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/shared_memory.h"
#include "pty_peer.h"
#include "tests/support/temp_root.h"

namespace qrvn::testing {
namespace {

using ReceiveFn = int32_t (*)(uint32_t, const uint8_t*, int32_t);
using StatusFn = int32_t (*)(uint32_t, int32_t, int32_t);

// Each pointer is bound from the module by name with dlsym and stays nullptr when the module does
// not export it; if dlopen fails the handle and every pointer stay null, and SetUp then stops the
// test with dlerror's text.
struct Module {
  void* handle = nullptr;
  int32_t (*connect)(uint32_t*, uint32_t, uint32_t, ReceiveFn, StatusFn) = nullptr;
  int32_t (*disconnect)(uint32_t) = nullptr;
  int32_t (*sendData)(uint32_t, const uint8_t*, int32_t) = nullptr;
  int32_t (*dataComm)(uint32_t, const uint8_t*, int32_t, uint8_t*, int32_t) = nullptr;
  int32_t (*version)(char*) = nullptr;
  void (*setAllocCount)(uint32_t) = nullptr;
  void (*setQueCount)(uint32_t) = nullptr;
  // The root the module was loaded under: its monitor area is that root's, and goes with it.
  std::unique_ptr<TempRoot> root;

  // The module of the build, loaded once per process (after the time scale is set).
  static Module& Get() {
    // The lambda runs only on the first call to Get, so every test in the process shares one
    // loaded module. The TempRoot is made before dlopen, so the module is loaded while that root
    // is in force.
    static Module m = [] {
      Module loaded;
      loaded.root = std::make_unique<TempRoot>();
      loaded.handle = dlopen(QRVN_LINKDRIVER_MODULE, RTLD_NOW | RTLD_LOCAL);
      // A failed load returns early with all seven pointers still null.
      if (loaded.handle == nullptr) return loaded;
      // decltype(fn) is a reference to the field, so removing the reference gives the exact
      // function pointer type to cast dlsym's void* into; a symbol that is not found is stored as
      // nullptr.
      auto bind = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(loaded.handle, name));
      };
      bind(loaded.connect, "Connect");
      bind(loaded.disconnect, "DisConnect");
      bind(loaded.sendData, "SendData");
      bind(loaded.dataComm, "DataComm");
      bind(loaded.version, "Version");
      bind(loaded.setAllocCount, "SetAllocCount");
      bind(loaded.setQueCount, "SetQueCount");
      return loaded;
    }();
    return m;
  }
};

// Reads the whole file as bytes; when the file cannot be opened the result is empty, so the log
// checks fail on find instead of crashing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls the condition up to 5000 times with a 1 ms sleep between tries, then checks once more, so
// it waits about five seconds at least before giving up; it returns true as soon as one check
// succeeds.
template <typename F>
bool Eventually(F condition) {
  for (int i = 0; i < 5000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

class PtyTest : public ::testing::Test {
 protected:
  // Provider number passed to Connect; the registry key paths below end in 0000002c to match it.
  static constexpr uint32_t kProvider = 0x2c;

  // The callback log is shared by all tests, so it is cleared first to keep events and statuses
  // from an earlier test out of this one.
  void SetUp() override {
    CallbackLog::Get().Reset();
    ASSERT_NE(m_.handle, nullptr) << dlerror();
    ASSERT_TRUE(pbx_.Ok());
  }
  // Tests that disconnect on their own clear connected_, so the handle is never disconnected
  // twice.
  void TearDown() override {
    if (connected_) m_.disconnect(handle_);
  }

  // Points COMn at the pty and writes the link's configuration.
  void Configure(uint32_t com, uint32_t debug = 0) {
    // The Ports key maps the name COMn to the pty's slave path; the provider's key then selects
    // that port, sets DEBUG, and sets both timeouts to 60000.
    platform::RegistryKey ports;
    ASSERT_EQ(platform::RegistryKey::Create("SOFTWARE\\Qrvn\\Ports", ports),
              platform::RegResult::Ok);
    ports.SetString("COM" + std::to_string(com), pbx_.SlavePath());
    platform::RegistryKey key;
    ASSERT_EQ(platform::RegistryKey::Create("SOFTWARE\\Tervolin\\VN2448\\PBX0000002c", key),
              platform::RegResult::Ok);
    key.SetDword("COMPORTNO", com);
    key.SetDword("DEBUG", debug);
    key.SetDword("NACKTIMEOUT", 60000);
    key.SetDword("TIMEOUT", 60000);
  }

  void Connect() {
    // Connects as slot 2; the receive and status callbacks record into CallbackLog, and the event
    // test later expects slot 2 back.
    ASSERT_EQ(m_.connect(&handle_, kProvider, 2, CallbackLog::OnReceive, CallbackLog::OnStatus), 0);
    connected_ = true;
  }

  // DataComm writes at most 2048 bytes into reply and returns their count or a negative code;
  // reply is cut to the count only on success and otherwise stays 2048 zero bytes.
  int32_t Exchange(const Bytes& request, Bytes* reply) {
    reply->assign(2048, 0);
    int32_t n = m_.dataComm(handle_, request.data(), static_cast<int32_t>(request.size()),
                            reply->data(), 2048);
    if (n >= 0) reply->resize(static_cast<size_t>(n));
    return n;
  }

  // Declared before root_, so on the first test the module is loaded under Module's own root
  // before this fixture's TempRoot exists; the two roots therefore differ.
  Module& m_ = Module::Get();
  TempRoot root_;
  PtyPbx pbx_;
  // Placeholder that a successful connect overwrites.
  uint32_t handle_ = 99;
  bool connected_ = false;
};

// Besides the seven functions, WriteVersion must not be exported. Version writes its text into the
// 32-byte buffer and returns 1.
TEST_F(PtyTest, ModuleExportsTheSevenFunctions) {
  EXPECT_NE(m_.connect, nullptr);
  EXPECT_NE(m_.disconnect, nullptr);
  EXPECT_NE(m_.sendData, nullptr);
  EXPECT_NE(m_.dataComm, nullptr);
  EXPECT_NE(m_.setAllocCount, nullptr);
  EXPECT_NE(m_.setQueCount, nullptr);
  ASSERT_NE(m_.version, nullptr);
  char text[32] = {};
  EXPECT_EQ(m_.version(text), 1);
  EXPECT_STREQ(text, "Build 0040 2003.01.20");
  EXPECT_EQ(dlsym(m_.handle, "WriteVersion"), nullptr);
}

// DEBUG is 1 here so the module writes the day's log file that is read at the end of the test.
TEST_F(PtyTest, SessionOpenThenBinaryExchangesAndEventsOnTheWire) {
  Configure(9, 1);
  Connect();
  Bytes reply;
  ASSERT_EQ(Exchange({1, 1, 0, 0}, &reply), 4);
  EXPECT_EQ(reply, (Bytes{1, 2, 1, 0}));
  ASSERT_TRUE(pbx_.Peer().WaitItems(2));  // the proposal and the acknowledgement of the answer
  Bytes proposal = TextFrame('0', {{1, 1, 1, 0, 1, 0, 1, 1}});
  Bytes expected = proposal;
  expected.push_back('+');
  EXPECT_EQ(AsText(pbx_.Peer().Raw()), AsText(expected));

  PbxPeer::Script script;
  script.replyPayload = {0x05, 0x00, 0x02, 0x0A, 0x0A};
  pbx_.Peer().SetScript(script);
  Bytes request{0x21, 1, 0, 0, 0x07, 0x00, 0x01, 0x0A};
  ASSERT_EQ(Exchange(request, &reply), 9);
  EXPECT_EQ(reply, (Bytes{0x21, 2, 2, 0, 0x05, 0x00, 0x02, 0x0A, 0x0A}));
  // On the wire byte 2 of the request is replaced by 2, and the reply carries the same value; the
  // next exchange uses 3.
  Bytes sent = request;
  sent[2] = 2;
  Bytes binary = BinaryFrame('0', {sent});
  ASSERT_TRUE(pbx_.Peer().WaitItems(4));
  Bytes raw = pbx_.Peer().Raw();
  // Skips the bytes of the session opening so only the second exchange's frame and the two bytes
  // after it are compared.
  Bytes tail(raw.begin() + static_cast<long>(expected.size()), raw.end());
  Bytes wanted = binary;
  wanted.insert(wanted.end(), {0x0A, 0x06});
  EXPECT_EQ(tail, wanted);

  // Nine bytes with one 0x0A: the escaped length is 10, so its low byte is doubled too.
  pbx_.Peer().SetScript({});
  Bytes nine{0x22, 1, 0, 0, 0x07, 0x00, 0x02, 0x0A, 0x01};
  ASSERT_EQ(Exchange(nine, &reply), 4);
  ASSERT_TRUE(pbx_.Peer().WaitItems(6));
  raw = pbx_.Peer().Raw();
  // Searched anywhere in the raw stream, since its position depends on everything sent before it.
  Bytes header{0x0A, 0x01, 0x01, 0x0A, 0x02, 0x00, 0x0A, 0x0A, 0x22, 0x01, 0x03};
  auto at = std::search(raw.begin(), raw.end(), header.begin(), header.end());
  EXPECT_NE(at, raw.end());
  nine[2] = 3;
  // Item 4 is the peer's decoded message, with the escaping undone, so it equals the request with
  // byte 2 set to 3.
  EXPECT_EQ(pbx_.Peer().Items().at(4).messages.at(0), nine);

  Bytes event{0x50, 1, 0, 0, 0x0A};
  pbx_.Peer().SendFrame({event}, true);
  ASSERT_TRUE(CallbackLog::Get().WaitEvents(1));
  EXPECT_EQ(CallbackLog::Get().Events().at(0), event);
  // The event arrives through OnReceive, tagged with the slot given to Connect.
  EXPECT_EQ(CallbackLog::Get().Slots().at(0), 2u);

  // Disconnects before reading the log. The file name carries the day of the month as two digits,
  // so day 7 gives qrvnsdrv07.log.
  m_.disconnect(handle_);
  connected_ = false;
  std::string log =
      ReadFile(platform::SystemFolder() + "/qrvnsdrv" + (platform::LocalNow().day < 10 ? "0" : "") +
               std::to_string(platform::LocalNow().day) + ".log");
  EXPECT_NE(log.find("] SENDDATA(TXT):" + AsText(proposal) + "\r\n"), std::string::npos);
  EXPECT_NE(log.find("] SENDDATA(BIN):^[0^:000921010200070001^0A^]"), std::string::npos) << log;
  EXPECT_NE(log.find("] RECVDATA(BIN):^+\r\n"), std::string::npos);
}

TEST_F(PtyTest, RefusedFramesBlockTheLinkUntilThePbxResetsIt) {
  Configure(10);
  Connect();
  PbxPeer::Script script;
  // The peer refuses four frames and sends no reply, so SendData returns -22 and the fifth item
  // the peer records is a Block.
  script.nacks = 4;
  script.reply = false;
  pbx_.Peer().SetScript(script);
  Bytes message{0x30, 1, 0, 0};
  EXPECT_EQ(m_.sendData(handle_, message.data(), 4), -22);
  ASSERT_TRUE(pbx_.Peer().WaitItems(5));
  EXPECT_EQ(pbx_.Peer().Items().at(4).kind, PeerItem::Block);
  Bytes reply(64);
  // While the link is blocked DataComm returns -2 even for an oversized 2049-byte request, so the
  // blocked check comes before the length check.
  EXPECT_EQ(m_.dataComm(handle_, message.data(), 4, reply.data(), 64), -2);
  EXPECT_EQ(m_.dataComm(handle_, message.data(), 2049, reply.data(), 64), -2);
  pbx_.Peer().SendReset();
  pbx_.Peer().SetScript({});
  // The reset reaches the driver asynchronously, so the exchange is retried until it succeeds;
  // only then does the oversized request get its own code, -10.
  ASSERT_TRUE(
      Eventually([&] { return m_.dataComm(handle_, message.data(), 4, reply.data(), 64) == 4; }));
  EXPECT_EQ(m_.dataComm(handle_, message.data(), 2049, reply.data(), 64), -10);
}

TEST_F(PtyTest, MonitorAreaShowsTheConnectedPort) {
  Configure(13);
  Connect();
  // The area of the root the driver was loaded under, not of the root the test set since.
  auto area = platform::SharedArea::Open(linkdriver::monitor::AreaNameOf(m_.root->Path()), 512,
                                         false, true);
  ASSERT_NE(area, nullptr);
  // Entries are read with memcpy, because an offset such as 96 need not be aligned for a direct
  // uint16_t read.
  auto entry16 = [&](size_t offset) {
    uint16_t v;
    std::memcpy(&v, area->Data() + offset, 2);
    return v;
  };
  auto entry32 = [&](size_t offset) {
    uint32_t v;
    std::memcpy(&v, area->Data() + offset, 4);
    return v;
  };
  // Each base plus two bytes per port number: 70 + 2 * 13 = 96 is COM13's open entry, and it
  // returns to 0 after disconnect.
  EXPECT_EQ(entry16(70 + 2 * 13), 1);
  EXPECT_EQ(entry16(102 + 2 * 13), 1);
  EXPECT_EQ(entry16(134 + 2 * 13), 1);  // a pty counts as DSR on
  m_.setAllocCount(4321);
  m_.setQueCount(12);
  // The 32-bit counters at 232 and 236 take what SetAllocCount and SetQueCount pass in.
  EXPECT_EQ(entry32(232), 4321u);
  EXPECT_EQ(entry32(236), 12u);
  m_.disconnect(handle_);
  connected_ = false;
  EXPECT_EQ(entry16(70 + 2 * 13), 0);
}

TEST_F(PtyTest, ClosedPtyIsReportedAndSendsFailCleanly) {
  Configure(11);
  Connect();
  // Closing the master side makes the driver report a status through the callback; any of the
  // three codes is accepted.
  pbx_.Close();
  ASSERT_TRUE(CallbackLog::Get().WaitAnyStatus());
  auto statuses = CallbackLog::Get().Statuses();
  for (int32_t code : statuses) {
    EXPECT_TRUE(code == -5 || code == -6 || code == -14) << code;
  }
  Bytes message{0x30, 1, 0, 0};
  Bytes reply(16);
  // A send may not fail at once after the close, so it is retried until it returns -1; after that
  // DataComm fails the same way and Disconnect still returns 0.
  ASSERT_TRUE(Eventually([&] { return m_.sendData(handle_, message.data(), 4) == -1; }));
  EXPECT_EQ(m_.dataComm(handle_, message.data(), 4, reply.data(), 16), -1);
  EXPECT_EQ(m_.disconnect(handle_), 0);
  connected_ = false;
}

TEST_F(PtyTest, ConnectRefusals) {
  uint32_t h = 0;
  // Slot 16 is refused with -2 even before any port is configured.
  EXPECT_EQ(m_.connect(&h, kProvider, 16, CallbackLog::OnReceive, CallbackLog::OnStatus), -2);
  // A COM port whose device does not exist.
  platform::RegistryKey ports;
  ASSERT_EQ(platform::RegistryKey::Create("SOFTWARE\\Qrvn\\Ports", ports), platform::RegResult::Ok);
  ports.SetString("COM12", root_.File("no-such-device"));
  platform::RegistryKey key;
  ASSERT_EQ(platform::RegistryKey::Create("SOFTWARE\\Tervolin\\VN2448\\PBX0000002c", key),
            platform::RegResult::Ok);
  key.SetDword("COMPORTNO", 12);
  EXPECT_EQ(m_.connect(&h, kProvider, 1, CallbackLog::OnReceive, CallbackLog::OnStatus), -1);
  // Same provider twice.
  Configure(14);
  Connect();
  // A second connect for a provider already connected returns -3, and disconnecting the unknown
  // handle 7 still returns 0.
  EXPECT_EQ(m_.connect(&h, kProvider, 1, CallbackLog::OnReceive, CallbackLog::OnStatus), -3);
  EXPECT_EQ(m_.disconnect(7), 0);
}

// The module says why a port cannot be had, as one line on standard error: this test
// program exports no reason sink, as a program that never asked for the reasons.
TEST_F(PtyTest, RefusedPortsSayWhyOnStandardError) {
  const std::string missing = root_.File("does-not-exist");
  const std::string plain = root_.File("plain-file");
  std::ofstream(plain) << "not a port\n";
  platform::RegistryKey ports;
  ASSERT_EQ(platform::RegistryKey::Create("SOFTWARE\\Qrvn\\Ports", ports), platform::RegResult::Ok);
  ports.SetString("COM5", missing);
  ports.SetString("COM6", plain);
  // COM7 names the pseudo-terminal too, registered by a simulator that was killed.
  ports.SetString("COM7", pbx_.SlavePath());
  std::filesystem::create_directories(root_.File("run"));
  // The lock file names the slave path, but no process holds it, so the module treats COM7 as a
  // stale registration.
  std::ofstream(root_.File("run/COM7.lock")) << pbx_.SlavePath() << "\n";
  // COM14 is the pseudo-terminal, already held by a link of this provider.
  Configure(14);
  Connect();
  const std::pair<uint32_t, std::string> cases[] = {
      {5, "COM5 (" + missing + "): no such device\n"},
      {6, "COM6 (" + plain + "): not a serial device\n"},
      {7, "COM7 (" + pbx_.SlavePath() +
              "): not opened: COM7 is a stale registration (the program that made it has "
              "ended: nobody holds " +
              root_.File("run/COM7.lock") +
              "), and the device may now be somebody else's terminal\n"},
      {14, "COM14 (" + pbx_.SlavePath() + "): held by another program\n"},
  };
  // A second provider, so the COM14 case finds the port held by the link of provider 0x2c.
  const uint32_t other = 0x2d;
  for (const auto& [com, line] : cases) {
    platform::RegistryKey key;
    ASSERT_EQ(platform::RegistryKey::Create("SOFTWARE\\Tervolin\\VN2448\\PBX0000002d", key),
              platform::RegResult::Ok);
    // The same key is rewritten on each pass, so each connect tries only that case's port.
    key.SetDword("COMPORTNO", com);
    uint32_t h = 0;
    ::testing::internal::CaptureStderr();
    const int32_t connected =
        m_.connect(&h, other, 1, CallbackLog::OnReceive, CallbackLog::OnStatus);
    // Only the output written during this one connect is captured, so each case must print exactly
    // one line.
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(connected, -1);
    EXPECT_EQ(said, line);
  }
}

}  // namespace
}  // namespace qrvn::testing

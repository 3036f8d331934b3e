// The link protocol end to end over the in-memory port: a scripted PBX on the other end,
// the driver's own table and threads, the registry for configuration, the trace file and
// the monitor area as written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "callbacks.h"
#include "linkdriver/config.h"
#include "linkdriver/driver.h"
#include "linkdriver/memory_port.h"
#include "linkdriver/monitor_layout.h"
#include "linkdriver/trace_log.h"
#include "pbx_peer.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/shared_memory.h"
#include "tests/support/temp_root.h"

namespace qrvn::linkdriver {
namespace {

using testing::Bytes;
using testing::CallbackLog;
using testing::PbxPeer;

// kProvider is the provider number used for the registry key. kSlot is the slot passed to Connect,
// which the callbacks report back.
constexpr uint32_t kProvider = 0x1a;
constexpr uint32_t kSlot = 3;

// Polls a condition in real time, bounded (for state the driver reaches on its own thread).
template <typename F>
bool Eventually(F condition) {
  // Tries up to 5000 times, a millisecond apart, about five seconds in all. One last check
  // follows, so a condition met during the final sleep still counts.
  for (int i = 0; i < 5000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

// Reads a whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CallbackLog::Get().Reset();
    // The process id and a counter shared by all tests make each area name distinct, so one test
    // does not open the shared areas of another test or run.
    static std::atomic<int> counter{0};
    areaName_ = "qrvn-linktest-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    // The two ends are wired before any connection: the peer's bytes go into the memory line
    // toward the driver, and the driver's writes come back to the peer.
    peer_ = std::make_unique<PbxPeer>([this](const Bytes& b) { line_->PeerSend(b); });
    line_->SetOnWrite([this](std::span<const uint8_t> b) { peer_->OnBytes(b); });
    // Generous acknowledgement and reply time-outs: tests that want them short say so.
    Configure({{"NACKTIMEOUT", 60000}, {"TIMEOUT", 60000}});
  }

  void TearDown() override {
    // The driver is released first, so it has let go of the areas before they are removed by name.
    driver_.reset();
    platform::SharedArea::Remove(areaName_);
    platform::NamedMutex::Remove(areaName_ + "-mutex");
    platform::SharedArea::Remove(areaName_ + "-frames");
  }

  // Writes each value as a DWORD under the provider's key; values not named keep what they had.
  // Tests call this before Connect so the driver picks the values up.
  void Configure(const std::map<std::string, uint32_t>& values) {
    platform::RegistryKey key;
    ASSERT_EQ(platform::RegistryKey::Create(ProviderKeyPath(kProvider), key),
              platform::RegResult::Ok);
    for (const auto& [name, value] : values) key.SetDword(name, value);
  }

  DriverOptions Options() {
    DriverOptions options;
    options.monitorName = areaName_;
    options.monitorMutexName = areaName_ + "-mutex";
    options.frameCountersName = areaName_ + "-frames";
    // Records the COM number and names the device after it, as the reason texts expect. When a
    // test sets openFailure_, it fails with that failure and the detail text; otherwise it hands
    // out the memory line's port.
    options.openPort = [this](uint32_t com, PortOpening* opening) -> std::unique_ptr<LinkPort> {
      openedCom_ = com;
      opening->device = "/dev/ttyMEM" + std::to_string(com);
      if (openFailure_ != PortFailure::None) {
        opening->failure = openFailure_;
        opening->detail = "Permission denied";
        return nullptr;
      }
      return line_->OpenPort();
    };
    // This may run on one of the driver's threads, so appends take the mutex that Reasons also
    // takes.
    options.reportFailure = [this](std::string_view text) {
      std::lock_guard lock(reasonsMutex_);
      reasons_.emplace_back(text);
    };
    return options;
  }

  int32_t ConnectLink() {
    // The driver is made once and kept, so later connects in one test reuse it and its table.
    if (!driver_) driver_ = std::make_unique<Driver>(Options());
    return driver_->Connect(&handle_, kProvider, kSlot, CallbackLog::OnReceive,
                            CallbackLog::OnStatus);
  }

  void Connected() {
    ASSERT_EQ(ConnectLink(), 0);
    // Discards the start-up bytes, so later wire checks see only what follows.
    line_->TakeWritten();
  }

  // Waits until the driver wrote at least count bytes and takes everything written.
  Bytes Wire(size_t count) {
    // A timeout fails the test, not this call, and whatever was written is taken anyway.
    EXPECT_TRUE(line_->WaitWritten(count, 60000));
    return line_->TakeWritten();
  }

  int32_t Exchange(const Bytes& request, Bytes* reply, int32_t replySize = 2048) {
    // The reply buffer is replySize bytes, and a negative size gives an empty one. On success it
    // is shrunk to the count; for a negative code it keeps its size.
    reply->assign(static_cast<size_t>(std::max(replySize, 0)), 0);
    int32_t n = driver_->DataComm(handle_, request.data(), static_cast<int32_t>(request.size()),
                                  reply->data(), replySize);
    if (n >= 0) reply->resize(static_cast<size_t>(n));
    return n;
  }

  // Opens the session: the proposal, the PBX's short answer, the switch to binary.
  void OpenSession() {
    // Sends the proposal and gets the PBX's answer. It then waits for two peer items and for the
    // driver to write again, and discards the wire, so later checks start on a clean line in
    // binary framing.
    Bytes reply;
    ASSERT_EQ(Exchange({1, 1, 0, 0}, &reply), 4);
    ASSERT_TRUE(Eventually([&] { return peer_->Items().size() >= 2; }));
    line_->WaitWritten(1, 60000);
    line_->TakeWritten();
  }

  platform::SharedArea* Monitor() {
    // The monitor area is opened on first use, at 512 bytes, and kept for the rest of the test.
    if (!monitor_) monitor_ = platform::SharedArea::Open(areaName_, 512, false, true);
    return monitor_.get();
  }
  uint16_t Entry16(size_t offset) {
    // memcpy reads the entry without assuming alignment.
    uint16_t v;
    std::memcpy(&v, Monitor()->Data() + offset, 2);
    return v;
  }
  uint32_t Entry32(size_t offset) {
    uint32_t v;
    std::memcpy(&v, Monitor()->Data() + offset, 4);
    return v;
  }

  // The frame counters of a COM port, as a reader of the counters' area finds them.
  monitor::FrameCounts Frames(uint32_t port) {
    // frames_ must be opened first, and only the frame-counter test opens it.
    return monitor::ReadFrameCounts(frames_->Data(), port);
  }

  testing::TempRoot root_;
  // The SetUp lambdas read this member through this, so they follow when a test replaces the line.
  std::shared_ptr<MemoryLine> line_ = MemoryLine::Create();
  std::unique_ptr<PbxPeer> peer_;
  std::unique_ptr<Driver> driver_;
  std::unique_ptr<platform::SharedArea> monitor_;
  std::unique_ptr<platform::SharedArea> frames_;
  std::string areaName_;
  // Starts at 99, so a successful Connect is seen to overwrite it (0 for the first link).
  uint32_t handle_ = 99;
  // What the driver said about why the link cannot come up, and takes it.
  std::vector<std::string> Reasons() {
    std::lock_guard lock(reasonsMutex_);
    return std::exchange(reasons_, {});
  }

  uint32_t openedCom_ = 0;
  // None lets the port opener succeed.
  PortFailure openFailure_ = PortFailure::None;
  std::mutex reasonsMutex_;
  std::vector<std::string> reasons_;
};

// A ten-byte request whose byte 2 is left 0 for the driver to fill with its message number.
const Bytes kRequest{0x10, 1, 0, 0, 5, 0, 3, '1', '0', '1'};

// Builds the message the peer should see, with the driver's number placed in byte 2.
Bytes WithSeq(Bytes m, uint8_t seq) {
  m[2] = seq;
  return m;
}

TEST_F(LinkTest, TextExchangeSendsExactFrameAndPairsTheReply) {
  Connected();
  peer_->SetScript({.replyPayload = {7, 0, 1, 0x42}});
  Bytes reply;
  // The whole 8-byte reply from the peer's script comes back to the caller.
  ASSERT_EQ(Exchange(kRequest, &reply), 8);
  EXPECT_EQ(reply, (Bytes{0x10, 2, 1, 0, 7, 0, 1, 0x42}));
  // The first frame carries sequence '0' and message number 1.
  Bytes frame = testing::TextFrame('0', {WithSeq(kRequest, 1)});
  Bytes expected = frame;
  expected.push_back('+');  // the driver's acknowledgement of the reply frame
  EXPECT_EQ(testing::AsText(Wire(expected.size())), testing::AsText(expected));
  // The next request alternates the sequence character and counts the message number.
  ASSERT_EQ(Exchange(kRequest, &reply), 8);
  EXPECT_EQ(testing::AsText(Wire(frame.size())).substr(0, frame.size()),
            testing::AsText(testing::TextFrame('1', {WithSeq(kRequest, 2)})));
  EXPECT_EQ(kRequest[2], 0);
}

TEST_F(LinkTest, StrayAcknowledgementDoesNotShiftTheSendSequence) {
  Connected();
  Bytes reply;
  // The default script answers with a 4-byte reply.
  ASSERT_EQ(Exchange(kRequest, &reply), 4);
  // A duplicate "+" (the PBX answering a frame twice), then an event so that it is known
  // to have been read before the next request.
  peer_->SendRaw({'+'});
  peer_->SendFrame({{0x40, 1, 0, 0}}, false);
  ASSERT_TRUE(CallbackLog::Get().WaitEvents(1));
  // The second frame must still carry '1', because the stray '+' was not counted against it.
  ASSERT_EQ(Exchange(kRequest, &reply), 4);
  std::vector<char> sequences;
  for (const auto& item : peer_->Items()) {
    if (item.kind == testing::PeerItem::Frame) sequences.push_back(item.seq);
  }
  EXPECT_EQ(sequences, (std::vector<char>{'0', '1'}));
}

TEST_F(LinkTest, MessageSequenceNumberWrapsAfter127) {
  Connected();
  // With no replies scripted, each SendData returns the length. The peer holds all 128 frames once
  // the loop ends.
  peer_->SetScript({.reply = false});
  Bytes last;
  for (int i = 0; i < 128; ++i) {
    ASSERT_EQ(driver_->SendData(handle_, kRequest.data(), 10), 10);
  }
  auto items = peer_->Items();
  ASSERT_EQ(items.size(), 128u);
  // Message numbers run 1 to 127 and then start again at 1, skipping 0. Frame 128 (index 127) is
  // at an odd index, so its sequence character is '1'.
  EXPECT_EQ(items[0].messages.at(0)[2], 1);
  EXPECT_EQ(items[126].messages.at(0)[2], 127);
  EXPECT_EQ(items[127].messages.at(0)[2], 1);
  EXPECT_EQ(items[127].seq, '1');
}

TEST_F(LinkTest, SessionOpenProposesBinaryAndSwitchesWhenAccepted) {
  Connected();
  Bytes reply;
  // The session-open request {1,1,0,0} goes out as a proposal frame.
  ASSERT_EQ(Exchange({1, 1, 0, 0}, &reply), 4);
  // The proposal carries message number 1 and ends in 1; the repeat after a refusal ends in 0.
  Bytes proposal = testing::TextFrame('0', {{1, 1, 1, 0, 1, 0, 1, 1}});
  Bytes expected = proposal;
  expected.push_back('+');
  EXPECT_EQ(testing::AsText(Wire(expected.size())), testing::AsText(expected));

  // Binary from now on, with 0x0A doubled in body and length.
  Bytes request{0x20, 1, 0, 0, 1, 0, 4, 0x0A, 0x0A, 0x30, 0x0A};
  ASSERT_EQ(Exchange(request, &reply), 4);
  // Only the start of the wire is compared, since the driver's acknowledgement of the reply may
  // follow it.
  Bytes wire = Wire(1);
  // Message number 2, because the proposal was number 1.
  Bytes binaryFrame = testing::BinaryFrame('0', {WithSeq(request, 2)});
  ASSERT_GE(wire.size(), binaryFrame.size());
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + static_cast<long>(binaryFrame.size())), binaryFrame);
  auto items = peer_->Items();
  EXPECT_TRUE(items.back().binary);
}

TEST_F(LinkTest, RefusedProposalIsRepeatedWithoutBinaryAfterLineReset) {
  Connected();
  // Connect resets the line once by dropping DTR.
  EXPECT_EQ(line_->DtrDrops(), 1);
  peer_->SetScript({.acceptBinary = false});
  Bytes reply;
  ASSERT_EQ(Exchange({1, 1, 0, 0}, &reply), 4);
  // The refusal causes a second line reset before the proposal is repeated.
  EXPECT_EQ(line_->DtrDrops(), 2);
  std::vector<Bytes> proposals;
  for (const auto& item : peer_->Items()) {
    if (item.kind == testing::PeerItem::Frame) proposals.push_back(item.messages.at(0));
  }
  ASSERT_EQ(proposals.size(), 2u);
  EXPECT_EQ(proposals[0], (Bytes{1, 1, 1, 0, 1, 0, 1, 1}));
  EXPECT_EQ(proposals[1], (Bytes{1, 1, 1, 0, 1, 0, 1, 0}));
  // Still text.
  peer_->SetScript({});
  ASSERT_EQ(Exchange(kRequest, &reply), 4);
  EXPECT_FALSE(peer_->Items().back().binary);
}

TEST_F(LinkTest, NegativeAcknowledgementsRepeatTheSameFrameThenBlock) {
  Connected();
  // Two refusals and then an acceptance: the same frame is written three times, with one sequence
  // and one message.
  peer_->SetScript({.nacks = 2});
  Bytes reply;
  ASSERT_EQ(Exchange(kRequest, &reply), 4);
  auto items = peer_->Items();
  ASSERT_GE(items.size(), 3u);
  EXPECT_EQ(items[0].seq, items[2].seq);
  EXPECT_EQ(items[0].messages, items[2].messages);

  // Three frames and the driver's acknowledgement of the reply, which may follow the return.
  ASSERT_TRUE(peer_->WaitItems(4));
  // Four refusals reach the default NACKRETRY of 4, so the frame is written four times and then
  // the block character.
  peer_->SetScript({.nacks = 4});
  line_->TakeWritten();
  EXPECT_EQ(Exchange(kRequest, &reply), result::kRefused);
  // The sequence stays '1' and the message number stays 2, because the driver repeats the same
  // frame.
  Bytes frame = testing::TextFrame('1', {WithSeq(kRequest, 2)});
  Bytes expected;
  for (int i = 0; i < 4; ++i) expected.insert(expected.end(), frame.begin(), frame.end());
  expected.push_back('!');
  EXPECT_EQ(testing::AsText(Wire(expected.size())), testing::AsText(expected));
  EXPECT_TRUE(driver_->Blocked(handle_));

  // Blocked: refused at once, nothing written.
  size_t frames = peer_->Frames();
  EXPECT_EQ(Exchange(kRequest, &reply), result::kBlockedOrLineDown);
  EXPECT_EQ(driver_->SendData(handle_, kRequest.data(), 10), result::kBlockedOrLineDown);
  EXPECT_EQ(peer_->Frames(), frames);

  // Bytes other than the reset are ignored while blocked; "?" unblocks and resets sequences.
  peer_->SendRaw({'+', '[', 'x'});
  // Unblocking happens on the driver's reader thread, hence the poll below.
  peer_->SendReset();
  ASSERT_TRUE(Eventually([&] { return !driver_->Blocked(handle_); }));
  peer_->SetScript({});
  ASSERT_EQ(Exchange(kRequest, &reply), 4);
  auto items2 = peer_->Items();
  auto lastFrame = std::find_if(items2.rbegin(), items2.rend(), [](const testing::PeerItem& i) {
    return i.kind == testing::PeerItem::Frame;
  });
  ASSERT_NE(lastFrame, items2.rend());
  EXPECT_EQ(lastFrame->seq, '0');
}

TEST_F(LinkTest, MissingAcknowledgementsGiveUpAfterTimeoutRetry) {
  // 100 ms per wait and three tries keep the test short.
  Configure({{"NACKTIMEOUT", 100}, {"TIMEOUTRETRY", 3}});
  Connected();
  peer_->SetScript({.silent = 1000});
  Bytes reply;
  // After three unanswered frames the driver blocks the link, so the peer's last item is the
  // block.
  EXPECT_EQ(Exchange(kRequest, &reply), result::kNoAcknowledgement);
  EXPECT_EQ(peer_->Frames(), 3u);
  EXPECT_TRUE(driver_->Blocked(handle_));
  EXPECT_EQ(peer_->Items().back().kind, testing::PeerItem::Block);
}

TEST_F(LinkTest, FirstTimeoutOfSessionOpenResetsTheLine) {
  Configure({{"NACKTIMEOUT", 100}, {"TIMEOUT", 60000}});
  Connected();
  // The first two frames go unanswered and the third is acknowledged.
  peer_->SetScript({.silent = 2});
  Bytes reply;
  ASSERT_EQ(Exchange({1, 1, 0, 0}, &reply), 4);
  // One reset at start-up, one at the first time-out only.
  EXPECT_EQ(line_->DtrDrops(), 2);
  // Two time-outs and one answer make three frames.
  EXPECT_EQ(peer_->Frames(), 3u);
}

// Lines of text where the acknowledgement of the session open should be (a modem answering
// the line reset): each burst resets the lines and the same proposal goes out again. They
// count neither as time-outs nor as refusals, so one try of each still opens the session.
TEST_F(LinkTest, LinesOfTextDuringSessionOpenResetTheLineWithoutUsingItsTries) {
  // With one try each, any counted refusal or time-out would end the open. The third proposal goes
  // out only if the bursts are not counted.
  Configure({{"NACKRETRY", 1}, {"TIMEOUTRETRY", 1}, {"NACKTIMEOUT", 60000}, {"TIMEOUT", 60000}});
  Connected();
  const int resetsBefore = line_->DtrDrops();
  // The first two proposals are answered with a burst of text at once, the third as usual.
  struct Proposals {
    std::mutex mutex;
    std::vector<uint32_t> sentAt;  // process clock
  };
  auto proposals = std::make_shared<Proposals>();
  peer_->SetScript({.silent = 2});
  // Passes each write to the peer. When a write added a frame, it stamps the time and answers the
  // first two frames with a burst of CR LF OK CR LF.
  line_->SetOnWrite([this, proposals](std::span<const uint8_t> b) {
    const size_t before = peer_->Frames();
    peer_->OnBytes(b);
    if (peer_->Frames() == before) return;
    std::lock_guard lock(proposals->mutex);
    proposals->sentAt.push_back(platform::TickCount());
    if (proposals->sentAt.size() <= 2) line_->PeerSend(Bytes{'\r', '\n', 'O', 'K', '\r', '\n'});
  });
  Bytes reply;
  EXPECT_EQ(Exchange({1, 1, 0, 0}, &reply), 4);
  // There is one line reset per burst.
  EXPECT_EQ(line_->DtrDrops() - resetsBefore, 2);
  EXPECT_FALSE(driver_->Blocked(handle_));
  std::vector<testing::PeerItem> frames;
  for (const auto& item : peer_->Items()) {
    EXPECT_NE(item.kind, testing::PeerItem::Block);
    if (item.kind == testing::PeerItem::Frame) frames.push_back(item);
  }
  ASSERT_EQ(frames.size(), 3u);
  for (const auto& frame : frames) {
    EXPECT_EQ(frame.seq, '0');
    EXPECT_EQ(frame.messages, std::vector<Bytes>{Bytes({1, 1, 1, 0, 1, 0, 1, 1})});
  }
  std::lock_guard lock(proposals->mutex);
  ASSERT_EQ(proposals->sentAt.size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    // Lines down for 3000 ms, up for 1000 ms, then the proposal again.
    EXPECT_GE(platform::TicksSince(proposals->sentAt[i - 1], proposals->sentAt[i]), 4000u) << i;
  }
}

TEST_F(LinkTest, PbxBlockEndsTheExchangeAndIsReported) {
  Connected();
  // The peer answers with the block character, which ends the exchange.
  peer_->SetScript({.block = true});
  Bytes reply;
  EXPECT_EQ(Exchange(kRequest, &reply), result::kPeerBlocked);
  // -7 is the status reported, together with the slot, for the PBX's block.
  EXPECT_TRUE(CallbackLog::Get().WaitStatus(-7));
  EXPECT_EQ(CallbackLog::Get().Slots().at(0), kSlot);
  // After the block, sends are refused at once.
  EXPECT_EQ(driver_->SendData(handle_, kRequest.data(), 10), result::kBlockedOrLineDown);
}

TEST_F(LinkTest, ReplyFailures) {
  Configure({{"NACKTIMEOUT", 60000}, {"TIMEOUT", 1000}});
  Connected();
  Bytes reply;
  // A 20-byte payload cannot fit the 10-byte buffers below.
  peer_->SetScript({.replyPayload = Bytes(20, 0x11)});
  // Too large for the caller's buffer: -24, and nothing written past it.
  Bytes guarded(64, 0xEE);
  EXPECT_EQ(driver_->DataComm(handle_, kRequest.data(), 10, guarded.data(), 10),
            result::kReplyTooLong);
  // Bytes 10 onward still hold 0xEE, so nothing was written past the size given.
  for (size_t i = 10; i < guarded.size(); ++i) ASSERT_EQ(guarded[i], 0xEE) << i;
  // A null buffer of size 0 gets the same result code.
  EXPECT_EQ(driver_->DataComm(handle_, kRequest.data(), 10, nullptr, 0), result::kReplyTooLong);
  // No reply at all within TIMEOUT.
  peer_->SetScript({.reply = false});
  // TIMEOUT is 1000 ms here, so the wait ends quickly.
  EXPECT_EQ(Exchange(kRequest, &reply), result::kNoReply);
  // Lengths.
  Bytes big(2049, 1);
  // 2049 is one past the 2048-byte limit; 2048 itself is accepted below.
  EXPECT_EQ(driver_->DataComm(handle_, big.data(), 2049, reply.data(), 0), result::kBadLength);
  EXPECT_EQ(driver_->SendData(handle_, big.data(), -1), result::kBadLength);
  EXPECT_EQ(driver_->SendData(handle_, big.data(), 2048), 2048);
  // Handles.
  EXPECT_EQ(driver_->SendData(handle_ + 1, kRequest.data(), 10), result::kNotConnected);
  EXPECT_EQ(driver_->DataComm(77, kRequest.data(), 10, reply.data(), 0), result::kNotConnected);
}

TEST_F(LinkTest, FragmentedReplyIsJoined) {
  Connected();
  // Three fragments with one payload byte each come back as one 7-byte reply.
  peer_->SetScript({.replyFragments = 3, .replyPayload = {0xAB}});
  Bytes reply;
  ASSERT_EQ(Exchange(kRequest, &reply), 7);
  // Only the payloads are joined: three 0xAB follow the four-byte head.
  EXPECT_EQ(reply, (Bytes{0x10, 2, 1, 1, 0xAB, 0xAB, 0xAB}));
}

TEST_F(LinkTest, EventsAreDeliveredOnceAndBadFramesAnsweredNegatively) {
  Connected();
  Bytes e1{0x40, 1, 0, 0, 1, 0, 1, 9};
  Bytes e2{0x41, 1, 0, 0};
  Bytes replyLike{0x42, 2, 5, 0};  // not for an outstanding request: ignored
  // One frame of three messages: two events and a reply-like message that no request is waiting
  // for.
  peer_->SendFrame({e1, e2, replyLike}, false);
  ASSERT_TRUE(CallbackLog::Get().WaitEvents(2));
  // The driver writes one "+" for the whole frame.
  EXPECT_EQ(testing::AsText(Wire(1)), "+");
  // The same sequence character again is a repetition: acknowledged, not delivered.
  peer_->SendRaw(testing::TextFrame('0', {e1}));
  // The repeated frame is answered like a new one, but its event is not delivered again.
  EXPECT_EQ(testing::AsText(Wire(1)), "+");
  // A wrong check is answered with "-".
  Bytes bad = testing::TextFrame('1', {e1});
  bad.back() = bad.back() == '0' ? '1' : '0';
  peer_->SendRaw(bad);
  EXPECT_EQ(testing::AsText(Wire(1)), "-");
  // A '1' frame after the bad one is new, so e2 is delivered a second time.
  peer_->SendRaw(testing::TextFrame('1', {e2}));
  EXPECT_EQ(testing::AsText(Wire(1)), "+");
  ASSERT_TRUE(CallbackLog::Get().WaitEvents(3));
  auto events = CallbackLog::Get().Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], e1);
  EXPECT_EQ(events[1], e2);
  EXPECT_EQ(events[2], e2);
  EXPECT_EQ(CallbackLog::Get().Slots().at(0), kSlot);
}

TEST_F(LinkTest, FragmentedEventIsJoinedWithItsCount) {
  Connected();
  Bytes first{0x30, 1, 0, 1, 1, 0, 1, 0x07};
  // Pads the first fragment to 19 bytes, so its count lands in bytes 19 and 20.
  first.resize(19, 0);
  first.push_back(0x00);
  first.push_back(0x02);  // the count, at 1 + 18
  Bytes second{0x30, 1, 0, 1, 1, 0, 2, 0x00, 0x03, 0xA1, 0xA2, 0xA3};
  Bytes last{0x30, 1, 0, 0, 1, 0, 2, 0x00, 0x01, 0xB1};
  peer_->SendFrame({first}, false);
  peer_->SendFrame({second, last}, false);
  ASSERT_TRUE(CallbackLog::Get().WaitEvents(1));
  Bytes expected = first;
  // The joined event's count is 2 + 3 + 1 = 6, and the data of the later fragments is appended
  // after the first fragment.
  expected[20] = 0x06;
  expected.insert(expected.end(), {0xA1, 0xA2, 0xA3, 0xB1});
  EXPECT_EQ(CallbackLog::Get().Events().at(0), expected);
}

TEST_F(LinkTest, RefusedEventsAreReported) {
  Connected();
  // The log is reset with 0 for this test; the status codes that follow show the events being
  // refused.
  CallbackLog::Get().Reset(0);
  peer_->SendFrame({{0x40, 1, 0, 0}}, false);
  // -19 is reported for a single-message event.
  EXPECT_TRUE(CallbackLog::Get().WaitStatus(-19));
  // Two fragments arrive in one frame, and the joined event's refusal gives -18.
  peer_->SendFrame({{0x40, 1, 0, 1, 1, 0, 0}, {0x40, 1, 0, 0, 1, 0, 2, 0, 1, 5}}, false);
  EXPECT_TRUE(CallbackLog::Get().WaitStatus(-18));
}

TEST_F(LinkTest, GarbageAndOverlongFramesNeverStopTheLink) {
  Connected();
  // 40000 bytes with no control character and no frame start.
  Bytes noise(40000, 'x');
  peer_->SendRaw(noise);
  Bytes endless{'['};
  endless.resize(20000, '0');  // a frame start that never ends, longer than the buffer
  peer_->SendRaw(endless);
  // A frame header announcing FFFF hex digits that never follow.
  std::string lying = "[0:FFFF00]";
  peer_->SendRaw(Bytes(lying.begin(), lying.end()));
  // A stray frame end and check with no open frame before them.
  peer_->SendRaw({']', '0', '0'});
  Bytes event{0x40, 1, 0, 0};
  peer_->SendFrame({event}, false);
  ASSERT_TRUE(CallbackLog::Get().WaitEvents(1));
  EXPECT_EQ(CallbackLog::Get().Events().back(), event);
  Bytes reply;
  // The link still answers a request after all of this.
  EXPECT_EQ(Exchange(kRequest, &reply), 4);
}

TEST_F(LinkTest, BinaryGarbageAndFragmentFloodNeverStopTheLink) {
  Connected();
  OpenSession();
  Bytes noise;
  // 37 shares no factor with 7, so (i * 37) % 7 is 0 exactly when i is a multiple of 7. Every
  // seventh byte is an escape, and the rest are the low byte of i.
  for (int i = 0; i < 30000; ++i)
    noise.push_back(static_cast<uint8_t>((i * 37) % 7 == 0 ? 0x0A : i));
  peer_->SendRaw(noise);
  Bytes endless{0x0A, 0x01, 0x00, 0x0A, 0x02};
  endless.resize(20000, 0x41);  // a frame that never ends, longer than the buffer
  peer_->SendRaw(endless);
  // An event in fragments far beyond any sensible size is dropped, not collected for ever.
  Bytes fragment(2000, 0x33);
  // Bytes 0, 1 and 3 are set, and byte 3 = 1 marks the piece as not the last.
  fragment[0] = 0x30;
  fragment[1] = 1;
  fragment[3] = 1;
  // 600 pieces of 2000 bytes and then a last one, about 1.2 MB for one event, which is dropped
  // rather than delivered.
  for (int i = 0; i < 600; ++i) peer_->SendFrame({fragment}, true);
  fragment[3] = 0;
  peer_->SendFrame({fragment}, true);
  // The event carries an escape byte, so doubling is exercised on receipt.
  Bytes event{0x40, 1, 0, 0, 0x0A};
  peer_->SendFrame({event}, true);
  ASSERT_TRUE(CallbackLog::Get().WaitEvents(1));
  // Exactly one event arrives, so the flood produced none.
  EXPECT_EQ(CallbackLog::Get().Events().size(), 1u);
  EXPECT_EQ(CallbackLog::Get().Events().back(), event);
  Bytes reply;
  EXPECT_EQ(Exchange(kRequest, &reply), 4);
}

TEST_F(LinkTest, DsrLossIsReportedAndSendsFail) {
  Connected();
  // After connect, COM1's DSR entry reads 1.
  EXPECT_EQ(Entry16(monitor::PortEntry(monitor::kDsrBase, 1)), 1);
  line_->SetDsr(false);
  // -16 reports the DSR loss, and the monitor entry follows it to 0.
  ASSERT_TRUE(CallbackLog::Get().WaitStatus(-16));
  EXPECT_EQ(Entry16(monitor::PortEntry(monitor::kDsrBase, 1)), 0);
  EXPECT_EQ(driver_->SendData(handle_, kRequest.data(), 10), result::kBlockedOrLineDown);
  line_->SetDsr(true);
  ASSERT_TRUE(Eventually([&] { return Entry16(monitor::PortEntry(monitor::kDsrBase, 1)) == 1; }));
  peer_->SetScript({.reply = false});
  // With DSR back, the link sends again without a new Connect.
  EXPECT_EQ(driver_->SendData(handle_, kRequest.data(), 10), 10);
}

TEST_F(LinkTest, LineErrorsAreReportedWithTheirCodes) {
  struct Case {
    uint32_t errors;
    int32_t code;
  };
  // Each error bit has its own code, and several bits together give -750.
  for (Case c : {Case{kLineOther, -700}, Case{kLineFraming, -710}, Case{kLineParity, -740},
                 Case{kLineFraming | kLineParity | kLineOverrun, -750}}) {
    SCOPED_TRACE(c.code);
    CallbackLog::Get().Reset();
    // Connected reuses the driver, and the DisConnect at the end of each case frees the handle for
    // the next.
    Connected();
    line_->RaiseLineErrors(c.errors);
    EXPECT_TRUE(CallbackLog::Get().WaitStatus(c.code));
    // The link goes on, and a new watch sees the next modem change.
    peer_->SetScript({.reply = false});
    EXPECT_EQ(driver_->SendData(handle_, kRequest.data(), 10), 10);
    line_->SetDsr(false);
    EXPECT_TRUE(CallbackLog::Get().WaitStatus(-16));
    line_->SetDsr(true);
    driver_->DisConnect(handle_);
  }
  CallbackLog::Get().Reset();
  // With DEBUG on, an overrun alone reaches the trace file as CE_OVERRUN, and no status is
  // reported.
  Configure({{"DEBUG", 1}, {"NACKTIMEOUT", 60000}});
  Connected();
  line_->RaiseLineErrors(kLineOverrun);
  ASSERT_TRUE(Eventually([&] {
    return ReadFile(TraceFilePath(platform::LocalNow().day)).find("<<< CE_OVERRUN >>>") !=
           std::string::npos;
  }));
  EXPECT_TRUE(CallbackLog::Get().Statuses().empty());
}

TEST_F(LinkTest, VanishedPortIsReportedAndEverythingFailsCleanly) {
  Connected();
  line_->Disappear();
  ASSERT_TRUE(Eventually([&] {
    auto s = CallbackLog::Get().Statuses();
    // Either -5 or -6 counts as the report of the vanished port.
    return std::find(s.begin(), s.end(), -5) != s.end() ||
           std::find(s.begin(), s.end(), -6) != s.end();
  }));
  // Polled, because the driver drops the link on its own thread.
  ASSERT_TRUE(Eventually(
      [&] { return driver_->SendData(handle_, kRequest.data(), 10) == result::kNotConnected; }));
  Bytes reply(16);
  EXPECT_EQ(driver_->DataComm(handle_, kRequest.data(), 10, reply.data(), 16),
            result::kNotConnected);
  // COM1's port-open entry is cleared.
  EXPECT_EQ(Entry16(monitor::PortEntry(monitor::kPortOpenBase, 1)), 0);
  // Disconnecting a link the driver has already dropped still returns 0.
  EXPECT_EQ(driver_->DisConnect(handle_), 0);
}

TEST_F(LinkTest, StalledWriteFailsTheSend) {
  Connected();
  // While stalled, writes never complete.
  line_->StallWrites(true);
  EXPECT_EQ(driver_->SendData(handle_, kRequest.data(), 10), result::kBlockedOrLineDown);
  // At least two purges have happened by the time the send fails.
  EXPECT_GE(line_->Purges(), 2);
  line_->StallWrites(false);
}

TEST_F(LinkTest, DisconnectDuringAnExchangeReturnsAndFreesTheLink) {
  Connected();
  peer_->SetScript({.reply = false});
  int32_t outcome = 0;
  std::thread caller([&] {
    Bytes reply(64);
    // Blocks waiting for a reply the peer is scripted never to send.
    outcome = driver_->DataComm(handle_, kRequest.data(), 10, reply.data(), 64);
  });
  // A frame on the wire shows the caller is inside the exchange.
  ASSERT_TRUE(Eventually([&] { return peer_->Frames() >= 1; }));
  // DisConnect returns 0 and wakes the waiting caller, which gets kNotConnected.
  EXPECT_EQ(driver_->DisConnect(handle_), 0);
  caller.join();
  EXPECT_EQ(outcome, result::kNotConnected);
  EXPECT_EQ(driver_->SendData(handle_, kRequest.data(), 10), result::kNotConnected);
  EXPECT_EQ(driver_->DisConnect(handle_), 0);
  // The index and the provider are free again.
  ASSERT_EQ(ConnectLink(), 0);
}

TEST_F(LinkTest, ConnectResults) {
  driver_ = std::make_unique<Driver>(Options());
  uint32_t h = 0;
  // Slot 16 is refused with -2 before any port is opened, as openedCom_ still being 0 shows.
  EXPECT_EQ(driver_->Connect(&h, kProvider, 16, CallbackLog::OnReceive, CallbackLog::OnStatus), -2);
  EXPECT_EQ(openedCom_, 0u);
  ASSERT_EQ(ConnectLink(), 0);
  // The first link gets handle 0.
  EXPECT_EQ(handle_, 0u);
  // While the first link stands, a second Connect for the same provider gets -3.
  EXPECT_EQ(driver_->Connect(&h, kProvider, 4, CallbackLog::OnReceive, CallbackLog::OnStatus), -3);
  // Unknown handles disconnect with 0.
  EXPECT_EQ(driver_->DisConnect(5), 0);
  EXPECT_EQ(driver_->DisConnect(1000), 0);
}

TEST_F(LinkTest, ConnectFailsWithoutDsrOrPort) {
  // With DSR off, Connect fails with -1 and leaves the port-open entry at 0.
  line_->SetDsr(false);
  EXPECT_EQ(ConnectLink(), -1);
  EXPECT_EQ(Entry16(monitor::PortEntry(monitor::kPortOpenBase, 1)), 0);
  openFailure_ = PortFailure::NoSuchDevice;
  EXPECT_EQ(ConnectLink(), -1);
  // The failed attempts left the index free.
  openFailure_ = PortFailure::None;
  line_->SetDsr(true);
  ASSERT_EQ(ConnectLink(), 0);
  EXPECT_EQ(handle_, 0u);
}

TEST_F(LinkTest, StartUpDrainsWhatWasWaiting) {
  // A frame waiting on the line before Connect is drained at start-up. The first event delivered
  // is therefore 0x41, which is sent afterwards.
  peer_->SendRaw(testing::TextFrame('0', {{0x40, 1, 0, 0}}));
  Connected();
  peer_->SendFrame({{0x41, 1, 0, 0}}, false);
  ASSERT_TRUE(CallbackLog::Get().WaitEvents(1));
  EXPECT_EQ(CallbackLog::Get().Events().at(0)[0], 0x41);
}

// A PBX that never acknowledges ends the session open after a bounded number of tries (the
// configured TIMEOUTRETRY when lower); other requests keep TIMEOUTRETRY. Only the session
// open, which is the provider's start-up, says why it failed.
TEST_F(LinkTest, SilentPbxEndsTheSessionOpenAfterItsTries) {
  const Bytes open{1, 1, 0, 0};
  struct Case {
    uint32_t timeoutRetry;
    Bytes request;
    size_t frames;
    int lineResets;
    std::vector<std::string> reasons;
  };
  // With TIMEOUTRETRY 16 the open stops at kOpenTries proposals, and with 2 it stops at two. The
  // ordinary request uses all six tries, resets no line and reports no reason.
  const Case cases[] = {
      {16, open, kOpenTries, 1, {"COM1 (/dev/ttyMEM1): the PBX does not answer"}},
      {2, open, 2, 1, {"COM1 (/dev/ttyMEM1): the PBX does not answer"}},
      {6, kRequest, 6, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeoutRetry);
    // NACKTIMEOUT 2000 makes each unanswered try wait two seconds.
    Configure({{"NACKTIMEOUT", 2000}, {"TIMEOUTRETRY", c.timeoutRetry}});
    Connected();
    peer_->SetScript({.silent = 1000});
    const size_t framesBefore = peer_->Frames();
    const int resetsBefore = line_->DtrDrops();
    Bytes reply;
    EXPECT_EQ(Exchange(c.request, &reply), result::kNoAcknowledgement);
    EXPECT_EQ(peer_->Frames() - framesBefore, c.frames);
    EXPECT_EQ(line_->DtrDrops() - resetsBefore, c.lineResets);
    EXPECT_EQ(Reasons(), c.reasons);
    // Frees the handle so the next case can connect again on the same driver.
    driver_->DisConnect(handle_);
  }
}

// Peers that never fall quiet: the start-up drain ends at its limit and Connect goes on; the
// session open then ends after its tries (lines of text after a limit of their own), and the
// reason tells what the other side did.
TEST_F(LinkTest, PeersThatNeverFallQuietCannotHoldTheStartUp) {
  Bytes noise(4096);
  // A fixed-seed linear congruential generator gives the same noise on each run, and bits 16 to 23
  // of each state make one byte.
  uint32_t x = 12345;
  for (uint8_t& b : noise) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
    if (b == '\n') b = 'n';  // line ends are the case of their own below
  }
  const std::string kLines = "the other side answers in lines of text, not in the link protocol";
  const std::string kNoise = "the other side sends data that is not the link protocol";
  struct Case {
    const char* name;
    std::string first;  // sent once before the endless pattern
    Bytes pattern;
    std::string reason;
    size_t proposals;  // sent before the open ends, when that number is fixed (else 0)
  };
  const Case cases[] = {
      {"endless CR LF", "", {'\r', '\n'}, kLines, kOpenTextAnswers},
      {"one huge unterminated frame", "[0:FFFF", {'0'}, kNoise, kOpenTries},
      {"random bytes", "", noise, kNoise, 0},
  };
  Configure({{"NACKTIMEOUT", 2000}, {"TIMEOUT", 30000}, {"TIMEOUTRETRY", 16}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_->SetScript({.silent = 1000});
    peer_->SendRaw(Bytes(c.first.begin(), c.first.end()));
    // From here the line keeps repeating the pattern toward the driver, until the empty pattern at
    // the end of the case stops it.
    line_->Babble(c.pattern);
    const size_t framesBefore = peer_->Frames();
    // Connect still succeeds, although the start-up drain never finds the line quiet.
    ASSERT_EQ(ConnectLink(), 0);
    Bytes reply;
    // Any failure code will do. The number of proposals is checked only where it is fixed.
    EXPECT_LT(Exchange({1, 1, 0, 0}, &reply), 0);
    if (c.proposals != 0) {
      EXPECT_EQ(peer_->Frames() - framesBefore, c.proposals);
    }
    // Each case gives exactly one reason line, naming COM1 and its device.
    EXPECT_EQ(Reasons(), std::vector<std::string>{"COM1 (/dev/ttyMEM1): " + c.reason});
    driver_->DisConnect(handle_);
    line_->Babble({});
  }
}

// Every way the start-up can fail says why, once, naming the port and its device; failures
// of requests after the start-up say nothing (the provider reports those).
TEST_F(LinkTest, FailedStartUpSaysWhyInOneLine) {
  struct Case {
    const char* name;
    PortFailure openFailure;
    std::function<void(MemoryLine&)> line;
    PbxPeer::Script script;  // for the session open, when the port came up
    std::string reason;
  };
  // Leaves the line as it was created.
  auto asIs = [](MemoryLine&) {};
  const Case cases[] = {
      {"missing device", PortFailure::NoSuchDevice, asIs, {}, "no such device"},
      {"port held elsewhere", PortFailure::HeldElsewhere, asIs, {}, "held by another program"},
      {"regular file", PortFailure::NotSerial, asIs, {}, "not a serial device"},
      {"other refusal", PortFailure::CannotOpen, asIs, {}, "cannot be opened (Permission denied)"},
      {"no DSR",
       PortFailure::None,
       [](MemoryLine& l) { l.SetDsr(false); },
       {},
       "DSR is off: the PBX is switched off or not connected"},
      {"port refuses its set-up",
       PortFailure::None,
       [](MemoryLine& l) { l.Disappear(); },
       {},
       "cannot be set to 9600 baud, 8 data bits, no parity"},
      {"PBX blocks", PortFailure::None, asIs, {.block = true}, "the PBX blocks the link"},
      {"PBX refuses", PortFailure::None, asIs, {.nacks = 100}, "the PBX refuses every frame"},
      {"PBX does not reply",
       PortFailure::None,
       asIs,
       {.reply = false},
       "the PBX acknowledges the session open but does not reply"},
  };
  Configure({{"NACKTIMEOUT", 2000}, {"TIMEOUT", 2000}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh line per case, so a vanished or DSR-less line does not carry over. The peer's sends
    // reach the new line through the member.
    line_ = MemoryLine::Create();
    // The driver's writes must reach the peer again on the new line.
    line_->SetOnWrite([this](std::span<const uint8_t> b) { peer_->OnBytes(b); });
    c.line(*line_);
    openFailure_ = c.openFailure;
    peer_->SetScript(c.script);
    // Failures at opening or setting up the port make Connect fail; the others show only in the
    // session open.
    if (ConnectLink() == 0) {
      Bytes reply;
      EXPECT_LT(Exchange({1, 1, 0, 0}, &reply), 0);
      // Once up, a failing request is no start-up failure.
      EXPECT_LT(Exchange(kRequest, &reply), 0);
      driver_->DisConnect(handle_);
    }
    // Exactly one reason each time, so the failing ordinary request added none.
    EXPECT_EQ(Reasons(), std::vector<std::string>{"COM1 (/dev/ttyMEM1): " + c.reason});
  }
}

TEST_F(LinkTest, FailureReasonGoesToTheTraceLogWithDebug) {
  // COMPORTNO 5 puts COM5 and /dev/ttyMEM5 in the reason.
  Configure({{"DEBUG", 1}, {"COMPORTNO", 5}});
  openFailure_ = PortFailure::NoSuchDevice;
  EXPECT_EQ(ConnectLink(), -1);
  EXPECT_EQ(Reasons(), std::vector<std::string>{"COM5 (/dev/ttyMEM5): no such device"});
  std::string log = ReadFile(TraceFilePath(platform::LocalNow().day));
  // The reason appears in the trace as a SENDDATA(TXT) line between asterisks, ending in CR LF.
  EXPECT_NE(log.find("] SENDDATA(TXT):**** COM5 (/dev/ttyMEM5): no such device ****\r\n"),
            std::string::npos)
      << log;
}

// Line noise ending in 0x0A right before a binary frame: the frame still arrives the first
// time, and is acknowledged once.
TEST_F(LinkTest, LineNoiseRightBeforeABinaryFrameLosesNothing) {
  Connected();
  OpenSession();
  const Bytes event{0x40, 1, 0, 0};
  // The 0x0A of the noise sits right before the frame's own 0x0A.
  peer_->SendRaw({0x0D, 0x0A});
  peer_->SendFrame({event}, true);
  ASSERT_TRUE(CallbackLog::Get().WaitEvents(1));
  EXPECT_EQ(CallbackLog::Get().Events(), std::vector<Bytes>{event});
  // Exactly one binary acknowledgement is written.
  EXPECT_EQ(Wire(2), (Bytes{0x0A, 0x06}));
}

TEST_F(LinkTest, MonitorEntriesFollowThePort) {
  // COMPORTNO 3 makes the driver open COM3, so the port entries below are those of COM3.
  Configure({{"COMPORTNO", 3}, {"NACKTIMEOUT", 60000}});
  Connected();
  EXPECT_EQ(openedCom_, 3u);
  EXPECT_EQ(Entry16(76), 1);  // COM3 open at 70 + 2 * 3
  // The modem-line and DSR entries are kept per port number, here COM3, while COM1's open entry
  // stays 0.
  EXPECT_EQ(Entry16(monitor::PortEntry(monitor::kModemLinesBase, 3)), 1);
  EXPECT_EQ(Entry16(monitor::PortEntry(monitor::kDsrBase, 3)), 1);
  EXPECT_EQ(Entry16(monitor::PortEntry(monitor::kPortOpenBase, 1)), 0);
  peer_->SendFrame({{0x40, 1, 0, 0}}, false);
  ASSERT_TRUE(CallbackLog::Get().WaitEvents(1));
  // The receive entry drops back to 0 once the event is handled. It is polled because that happens
  // on the driver's thread.
  ASSERT_TRUE(
      Eventually([&] { return Entry16(monitor::PortEntry(monitor::kReceiveBase, 3)) == 0; }));
  EXPECT_EQ(Entry16(monitor::PortEntry(monitor::kSendBase, 3)), 0);
  // The two counts land as 32-bit values at offsets 232 and 236.
  driver_->SetAllocCount(1234);
  driver_->SetQueCount(7);
  EXPECT_EQ(Entry32(232), 1234u);
  EXPECT_EQ(Entry32(236), 7u);
  driver_->DisConnect(handle_);
  // Disconnect clears COM3's open entry.
  EXPECT_EQ(Entry16(76), 0);
}

// Each write of a message's frame counts as sent, and as resent when the PBX did not
// acknowledge the write before; each refusal and each missing acknowledgement counts once.
TEST_F(LinkTest, FrameCountersCountWritesResendsRefusalsAndTimeOuts) {
  // An unanswered frame waits the whole NACKTIMEOUT: long enough that an acknowledgement on
  // its way is never taken for a time-out.
  Configure({{"COMPORTNO", 3}, {"NACKTIMEOUT", 60000}, {"TIMEOUTRETRY", 3}, {"NACKRETRY", 3}});
  Connected();
  // Opened only after Connect, because the driver creates the area.
  frames_ =
      platform::SharedArea::Open(areaName_ + "-frames", monitor::kFrameCountersSize, false, true);
  ASSERT_NE(frames_, nullptr) << "the driver made the counters' area";
  struct Case {
    const char* what;
    PbxPeer::Script script;
    Bytes request;
    int32_t result;
    monitor::FrameCounts added;  // sent, resent, refused, timed out
  };
  // Refused once gives two writes, the second a resend, and one refusal. Refused and unanswered
  // gives three writes, two of them resends, and one of each failure. With NACKRETRY 3, three
  // refusals give three writes, two resends and three refusals.
  const Case cases[] = {
      {"acknowledged at once", {}, kRequest, 4, {1, 0, 0, 0}},
      {"refused once", {.nacks = 1}, kRequest, 4, {2, 1, 1, 0}},
      {"unanswered once", {.silent = 1}, kRequest, 4, {2, 1, 0, 1}},
      {"refused and unanswered", {.nacks = 1, .silent = 1}, kRequest, 4, {3, 2, 1, 1}},
      {"binary framing refused: the second proposal is a frame of its own",
       {.acceptBinary = false},
       {1, 1, 0, 0},
       4,
       {2, 0, 0, 0}},
      // The block character that follows is no frame of a message.
      {"refused until the driver gives up", {.nacks = 3}, kRequest, result::kRefused, {3, 2, 3, 0}},
  };
  for (const Case& c : cases) {
    // The counts add up over the cases, so each case checks only its own increase.
    const monitor::FrameCounts before = Frames(3);
    peer_->SetScript(c.script);
    Bytes reply;
    ASSERT_EQ(Exchange(c.request, &reply), c.result) << c.what;
    const monitor::FrameCounts after = Frames(3);
    EXPECT_EQ(after.sent - before.sent, c.added.sent) << c.what;
    EXPECT_EQ(after.resent - before.resent, c.added.resent) << c.what;
    EXPECT_EQ(after.refused - before.refused, c.added.refused) << c.what;
    EXPECT_EQ(after.timedOut - before.timedOut, c.added.timedOut) << c.what;
  }
  // COM1, which is not in use, counts nothing.
  const monitor::FrameCounts other = Frames(1);
  EXPECT_EQ(other.sent + other.resent + other.refused + other.timedOut, 0u)
      << "counted on COM3 alone";
}

TEST_F(LinkTest, TraceLogRecordsBothDirections) {
  Configure({{"DEBUG", 1}, {"NACKTIMEOUT", 60000}});
  Connected();
  peer_->SetScript({.reply = false});
  // A one-byte message sent in text framing before the session open.
  ASSERT_EQ(driver_->SendData(handle_, Bytes{0x41}.data(), 1), 1);
  peer_->SetScript({});
  // The session open switches the framing to binary.
  OpenSession();
  peer_->SetScript({.reply = false});
  // A message of one escape byte, so its binary frame shows the doubling.
  ASSERT_EQ(driver_->SendData(handle_, Bytes{0x0A}.data(), 1), 1);
  driver_->DisConnect(handle_);

  std::string log = ReadFile(TraceFilePath(platform::LocalNow().day));
  ASSERT_GE(log.size(), 10u);
  // The first eight characters give the file size in decimal.
  EXPECT_EQ(std::stoul(log.substr(0, 8)), log.size());
  EXPECT_EQ(log.substr(8, 2), "\r\n");
  std::vector<std::string> lines;
  std::stringstream in(log.substr(10));
  // getline splits at LF, so each line still ends in the CR that is checked and removed.
  for (std::string l; std::getline(in, l);) {
    ASSERT_FALSE(l.empty());
    ASSERT_EQ(l.back(), '\r');
    l.pop_back();
    // "[MM/DD hh:mm:ss:mmm] "
    ASSERT_GE(l.size(), 21u);
    // Only the punctuation of the stamp is checked, because its digits vary.
    EXPECT_EQ(l[0], '[');
    EXPECT_EQ(l[3], '/');
    EXPECT_EQ(l[9], ':');
    EXPECT_EQ(l[15], ':');
    EXPECT_EQ(l.substr(19, 2), "] ");
    lines.push_back(l.substr(21));
  }
  ASSERT_GE(lines.size(), 6u);
  // First comes the '0' frame carrying 0x41, then the PBX's '+'.
  EXPECT_EQ(lines[0], "SENDDATA(TXT):[0:000241]50");
  EXPECT_EQ(lines[1], "RECVDATA(TXT):+");
  // The proposal is the second frame, so its sequence character is '1'.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "SENDDATA(TXT):" +
                          testing::AsText(testing::TextFrame('1', {{1, 1, 1, 0, 1, 0, 1, 1}}))),
            lines.end());
  // After the switch: binary rendering of the frame carrying 0x0A, and its acknowledgement.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "SENDDATA(BIN):^[1^:0002^0A^]02"), lines.end());
  // The last line is the PBX's binary acknowledgement.
  EXPECT_EQ(lines.back(), "RECVDATA(BIN):^+");
}

TEST_F(LinkTest, NoTraceFileWithoutDebug) {
  Connected();
  Bytes reply;
  ASSERT_EQ(Exchange(kRequest, &reply), 4);
  driver_->DisConnect(handle_);
  // Without DEBUG, not even the file is created.
  EXPECT_FALSE(std::ifstream(TraceFilePath(platform::LocalNow().day)).good());
}

TEST(TraceLogTest, NewFileGetsHeaderAndLinesWrapAtTheLimit) {
  testing::TempRoot root;
  TraceShared shared;
  // A 200-byte limit forces a wrap after four lines.
  shared.limitBytes = 200;
  std::string path = TraceFilePath(platform::LocalNow().day);
  ASSERT_TRUE(WriteTraceLine(shared, "SENDDATA(TXT):first"));
  std::string log = ReadFile(path);
  std::string firstLine = log.substr(10);
  // One line makes the file 52 bytes: 10 of header and 42 of line.
  EXPECT_EQ(log.substr(0, 10), "000000" + std::to_string(log.size()) + "\r\n");
  EXPECT_EQ(firstLine.substr(firstLine.size() - 23), "] SENDDATA(TXT):first\r\n");
  // Lines of 42 bytes: 10 + 4 * 42 = 178 fits, the fifth would pass 200 and wraps.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(WriteTraceLine(shared, "SENDDATA(TXT):first"));
  // Three more lines of 21 + 19 + 2 = 42 bytes each bring the end to 10 + 4 * 42 = 178.
  EXPECT_EQ(ReadFile(path).substr(0, 8), "00000178");
  ASSERT_TRUE(WriteTraceLine(shared, "SENDDATA(TXT):fifth"));
  log = ReadFile(path);
  // After the wrap, the fifth line sits at offset 10. The header gives 10 + 42 = 52, the end of
  // the newest line, not the file size.
  EXPECT_EQ(log.substr(0, 10), "00000052\r\n");
  EXPECT_EQ(log.substr(10 + 21, 22), "SENDDATA(TXT):fifth\r\n[");
  EXPECT_EQ(log.size(), 178u);  // older lines beyond stay until overwritten
}

TEST(TraceLogTest, LineCrossingOneMillionBytesWrapsToOffsetTen) {
  testing::TempRoot root;
  TraceShared shared;
  shared.limitBytes = 1000000;
  std::string path = TraceFilePath(platform::LocalNow().day);
  {
    // A header claiming 999990 bytes, in a file of exactly that size.
    std::string filler = "00999990\r\n";
    filler.resize(999990, '.');
    platform::CreateFolders(platform::SystemFolder());
    std::ofstream(path, std::ios::binary) << filler;
  }
  // The line is 21 + 15 + 2 = 38 bytes and would end at 1000028, past the limit. It therefore goes
  // to offset 10, and the header reads 10 + 38 = 48.
  ASSERT_TRUE(WriteTraceLine(shared, "RECVDATA(TXT):x"));
  std::string log = ReadFile(path);
  EXPECT_EQ(log.size(), 999990u);
  EXPECT_EQ(log.substr(0, 10), "00000048\r\n");
  // The old filler follows right after the new line.
  EXPECT_EQ(log.substr(31, 18), "RECVDATA(TXT):x\r\n.");
}

TEST(TraceLogTest, TextStopsAtNulAndDamagedHeaderIsNotTrusted) {
  testing::TempRoot root;
  TraceShared shared;
  shared.limitBytes = 1000000;
  std::string path = TraceFilePath(platform::LocalNow().day);
  platform::CreateFolders(platform::SystemFolder());
  // The header holds a non-digit, so the new line is written at offset 10 over the old text.
  std::ofstream(path, std::ios::binary) << "0000000X\r\nold";
  // false makes this a received line, written as RECVDATA.
  TraceText(shared, false, Bytes{'a', 'b', 0, 'c'});
  std::string log = ReadFile(path);
  // 10 + 21 + 16 + 2 = 49, because only "ab" is written and the NUL ends the text.
  EXPECT_EQ(log.substr(0, 8), "00000049");
  EXPECT_EQ(log.substr(31), "RECVDATA(TXT):ab\r\n");
}

struct ClampCase {
  LinkConfig in;
  LinkConfig out;
};

TEST(ConfigTest, ValuesAreClampedToTheirRanges) {
  LinkConfig in;
  in.comPort = 0;
  // 14400 falls to 9600, while 19200 below is kept.
  in.baud = 14400;
  in.nackTimeoutMs = 70000;
  in.nackRetry = 99;
  in.timeoutRetry = 51;
  in.logFileSize = 0;
  // Timeouts, retries and log size are clamped to the nearest end of their range. The COM port
  // instead goes to 1, even when it is above 16.
  LinkConfig out = ClampConfig(in);
  EXPECT_EQ(out.comPort, 1u);
  EXPECT_EQ(out.baud, 9600u);
  EXPECT_EQ(out.nackTimeoutMs, 60000u);
  EXPECT_EQ(out.nackRetry, 50u);
  EXPECT_EQ(out.timeoutRetry, 50u);
  EXPECT_EQ(out.logFileSize, 1u);
  in.comPort = 17;
  in.baud = 19200;
  in.nackTimeoutMs = 99;
  in.logFileSize = 31;
  out = ClampConfig(in);
  EXPECT_EQ(out.comPort, 1u);
  EXPECT_EQ(out.baud, 19200u);
  EXPECT_EQ(out.nackTimeoutMs, 100u);
  EXPECT_EQ(out.logFileSize, 30u);
}

TEST(ConfigTest, RegistryValuesAndDefaults) {
  testing::TempRoot root;
  // With no key, each value comes back as its default.
  LinkConfig defaults = ReadLinkConfig(0x1b);
  EXPECT_EQ(defaults.comPort, 1u);
  EXPECT_EQ(defaults.baud, 9600u);
  EXPECT_EQ(defaults.timeoutMs, 30000u);
  EXPECT_EQ(defaults.nackTimeoutMs, 2000u);
  EXPECT_EQ(defaults.nackRetry, 4u);
  EXPECT_EQ(defaults.timeoutRetry, 16u);
  EXPECT_EQ(defaults.logFileSize, 4u);
  // The key path ends in the provider number as eight hex digits.
  EXPECT_EQ(ProviderKeyPath(0x1b), "SOFTWARE\\Tervolin\\VN2448\\PBX0000001b");
  platform::RegistryKey key;
  ASSERT_EQ(platform::RegistryKey::Create(ProviderKeyPath(0x1b), key), platform::RegResult::Ok);
  key.SetDword("COMPORTNO", 5);
  key.SetDword("COMSPEED", 4800);
  key.SetDword("DEBUG", 1);
  // A TIMEOUT of 5 is kept as read, unlike NACKTIMEOUT and NACKRETRY, which are clamped.
  key.SetDword("TIMEOUT", 5);
  key.SetDword("NACKTIMEOUT", 70000);
  key.SetDword("NACKRETRY", 99);
  key.SetString("TIMEOUTRETRY", "7");  // wrong type: default kept
  LinkConfig c = ReadLinkConfig(0x1b);
  EXPECT_EQ(c.comPort, 5u);
  EXPECT_EQ(c.baud, 4800u);
  EXPECT_EQ(c.debug, 1u);
  EXPECT_EQ(c.timeoutMs, 5u);
  EXPECT_EQ(c.nackTimeoutMs, 60000u);
  EXPECT_EQ(c.nackRetry, 50u);
  EXPECT_EQ(c.timeoutRetry, 16u);
}

TEST(VersionTest, WritesTheBuildTextWithItsTerminator) {
  char text[30];
  std::memset(text, 'Z', sizeof text);
  // The 21-character text and its NUL fill 22 bytes, so byte 22 keeps its 'Z'.
  EXPECT_EQ(WriteVersion(text), 1);
  EXPECT_STREQ(text, "Build 0040 2003.01.20");
  EXPECT_EQ(text[22], 'Z');
  // Without a buffer, nothing is written and the result is 0.
  EXPECT_EQ(WriteVersion(nullptr), 0);
}

}  // namespace
}  // namespace qrvn::linkdriver

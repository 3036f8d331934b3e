// The PBX end of the link, driven by a raw peer on the pseudo-terminal's slave side that
// writes and expects exact frames (built here by hand, not by the code under test).
#include "pbxsim/link.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "pbxsim/simulator.h"
#include "platform/clock.h"
#include "platform/serial.h"
#include "tests/pbxsim/sim_test_support.h"
#include "tests/support/temp_root.h"

namespace qrvn::pbxsim {
namespace {

using testing_calls::B;

// Two upper-case digits per byte, so the text is twice as long as the message; the count in a text
// frame relies on this.
std::string HexDigits(const Bytes& b) {
  std::string out;
  char buf[3];
  for (uint8_t c : b) {
    std::snprintf(buf, sizeof buf, "%02X", c);
    out += buf;
  }
  return out;
}

// A text frame: "[", sequence, ":", 4-digit count of hex characters, the hex, "]", check.
Bytes TextFrame(char seq, const Bytes& message) {
  char len[5];
  // The count is of hex characters, message.size() * 2, written as four upper-case hex digits: a
  // one-byte message gives 0002.
  std::snprintf(len, sizeof len, "%04X", static_cast<unsigned>(message.size() * 2));
  std::string body = std::string(1, seq) + ":" + len + HexDigits(message) + "]";
  // The check is the XOR of every character after the opening bracket, up to and including the
  // closing one, written as two hex digits.
  unsigned x = 0;
  for (unsigned char c : body) x ^= c;
  char check[3];
  std::snprintf(check, sizeof check, "%02X", x);
  return B("[" + body + check);
}

// A binary frame: 0A 01, sequence byte, 0A 02, escaped length, escaped data, 0A 03, check.
Bytes BinaryFrame(int seq, const Bytes& message) {
  Bytes data;
  // Every 0x0A in the data is doubled, so a message {0x0A} becomes the two data bytes 0A 0A.
  for (uint8_t c : message) {
    data.push_back(c);
    if (c == 0x0A) data.push_back(0x0A);
  }
  Bytes out = {0x0A, 0x01, static_cast<uint8_t>(seq), 0x0A, 0x02};
  // The length is the escaped data size, high byte first, and a length byte equal to 0x0A is
  // doubled as well: ten escaped bytes give 00 0A 0A.
  for (uint8_t c : {static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())}) {
    out.push_back(c);
    if (c == 0x0A) out.push_back(0x0A);
  }
  out.insert(out.end(), data.begin(), data.end());
  out.push_back(0x0A);
  out.push_back(0x03);
  // The check covers everything from the sequence byte through the 0A 03 end marker, leaving out
  // only the 0A 01 start.
  uint8_t check = 0;
  for (size_t i = 2; i < out.size(); ++i) check ^= out[i];
  out.push_back(check);
  return out;
}

// The message body comes from Encode; only the framing around it is built by hand in this file.
Bytes Req(uint8_t code, uint8_t seq, std::vector<Param> params = {}) {
  Message m;
  m.code = code;
  m.sequence = seq;
  m.params = std::move(params);
  return Encode(m);
}

// The host side, reading and writing raw bytes on the slave.
class Peer {
 public:
  explicit Peer(const std::string& path) {
    std::string error;
    line_ = PtyLine::OpenTerminal(path, &error);
    // A failed open is recorded together with the error text.
    EXPECT_NE(line_, nullptr) << error;
  }
  // On a short write the ASSERT ends only this Send; the calling test goes on.
  void Send(const Bytes& b) { ASSERT_EQ(line_->Write(b.data(), b.size()), int32_t(b.size())); }
  void Send(const std::string& s) { Send(B(s)); }
  // Exactly n bytes (gives up after a generous real-time limit).
  Bytes Read(size_t n) {
    Bytes out;
    // At most 200 rounds of WaitReadable(50). On time-out fewer than n bytes come back, and the
    // caller's comparison fails instead of hanging. Bytes beyond n stay in buffer_ for the next
    // read, which matters when an acknowledgement and a frame arrive together.
    for (int spins = 0; out.size() < n && spins < 200; ++spins) {
      Fill();
      size_t take = std::min(n - out.size(), buffer_.size());
      out.insert(out.end(), buffer_.begin(), buffer_.begin() + static_cast<long>(take));
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(take));
      if (out.size() < n) line_->WaitReadable(50);
    }
    return out;
  }
  // One whole frame of the given framing.
  Bytes ReadFrame(bool binary) {
    Bytes out;
    for (int spins = 0; spins < 200; ++spins) {
      Fill();
      // Bytes are taken one at a time, so whatever follows the frame stays in buffer_ for later
      // reads.
      while (!buffer_.empty()) {
        out.push_back(buffer_.front());
        buffer_.erase(buffer_.begin());
        if (Complete(out, binary)) return out;
      }
      line_->WaitReadable(50);
    }
    // The partial bytes are returned so that the caller's comparison also shows what arrived.
    ADD_FAILURE() << "no complete frame, got " << Hex(out);
    return out;
  }

 private:
  static bool Complete(const Bytes& f, bool binary) {
    if (!binary) {
      // The last closing bracket marks the end, and the frame is whole once the two check
      // characters follow it. close stays 0 until a bracket is seen, because index 0 holds the
      // opening one.
      size_t close = 0;
      for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] == ']') close = i;
      }
      return close != 0 && f.size() == close + 3;
    }
    // Walk escapes: the frame ends two... one byte after an unpaired 0A 03.
    for (size_t i = 2; i + 1 < f.size(); ++i) {
      if (f[i] != 0x0A) continue;
      if (f[i + 1] == 0x0A) {
        ++i;
        continue;
      }
      if (f[i + 1] == 0x03) return f.size() == i + 3;
    }
    return false;
  }
  void Fill() {
    uint8_t buf[512];
    // Drains everything readable now; a Read of zero or less ends the drain.
    for (;;) {
      int32_t n = line_->Read(buf, sizeof buf);
      if (n <= 0) return;
      buffer_.insert(buffer_.end(), buf, buf + n);
    }
  }
  std::unique_ptr<PtyLine> line_;
  Bytes buffer_;
};

// Joins reply fragments the way the host does: the first whole, the rest from offset 9.
Bytes Join(const std::vector<Bytes>& fragments) {
  // at throws on an empty list. The first fragment is kept whole, so the joined message keeps its
  // bytes 0 to 8.
  Bytes out = fragments.at(0);
  for (size_t i = 1; i < fragments.size(); ++i) {
    out.insert(out.end(), fragments[i].begin() + 9, fragments[i].end());
  }
  return out;
}

// The single message of a binary frame.
Bytes BinaryMessage(const Bytes& frame) {
  Bytes raw;
  // Index 5 is the first length byte, after 0A 01, the sequence byte and 0A 02. This needs a
  // sequence byte other than 0x0A, which holds for 0 and 1.
  size_t i = 5;
  // next returns one byte and steps over its doubled partner.
  auto next = [&]() {
    uint8_t c = frame[i++];
    if (c == 0x0A) ++i;
    return c;
  };
  size_t len = (static_cast<size_t>(next()) << 8) | next();
  // len counts escaped bytes, so the loop compares the frame index with start + len instead of
  // counting raw bytes: the data 0A 0A 05 with length 3 gives the raw bytes 0A 05.
  size_t start = i;
  while (i < start + len) raw.push_back(next());
  return raw;
}

class LinkTest : public ::testing::Test {
 protected:
  void Start(Model model = DefaultModel(), LinkOptions options = {}) {
    std::string error;
    auto pty = PtyLine::Create(&error);
    ASSERT_NE(pty, nullptr) << error;
    std::string path = pty->SlavePath();
    // expected_ is built from the model before the model is moved into the simulator. It is a
    // second PBX that computes the replies the simulator must send.
    expected_ = std::make_unique<Pbx>(model);
    sim_ = std::make_unique<Simulator>(std::move(pty), std::move(model), options,
                                       [this](const std::string& line) {
                                         // Both the log callback and TearDown touch log_, so both
                                         // take the mutex.
                                         std::lock_guard lock(logMutex_);
                                         log_ += line + "\n";
                                       });
    ASSERT_TRUE(sim_->Start());
    // The peer opens the slave side only after the simulator has started.
    peer_ = std::make_unique<Peer>(path);
  }
  void TearDown() override {
    // The simulator is stopped before the log is read, and the log is printed only when the test
    // failed.
    if (sim_) sim_->Stop();
    if (HasFailure()) {
      std::lock_guard lock(logMutex_);
      std::fprintf(stderr, "simulator log:\n%s", log_.c_str());
    }
  }
  // The session open in text framing, proposing binary (1) or not (0).
  void OpenSession(uint8_t binary) {
    // The open goes in text framing with sequence 0, and its last byte is the binary proposal. The
    // link acknowledges with + before it sends the reply.
    peer_->Send(TextFrame('0', {0x01, 0x01, 0x01, 0x00, 0x01, 0x00, 0x01, binary}));
    EXPECT_EQ(peer_->Read(1), B("+"));
    EXPECT_EQ(peer_->ReadFrame(false), TextFrame('0', {0x01, 0x02, 0x01, 0x00}));
    peer_->Send("+");
    // Waiting until idle makes sure the + has been handled, and any change of framing made, before
    // the test sends the next frame.
    ASSERT_TRUE(sim_->GetLink().WaitIdle(5000));
  }
  // expected_ sees only the requests passed here, in that order, so each request is answered once
  // to keep it in step with the simulator.
  Bytes Answer(const Bytes& request) { return expected_->Handle(request).replies.at(0); }

  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<Pbx> expected_;
  std::unique_ptr<Peer> peer_;
  std::mutex logMutex_;
  std::string log_;
};

TEST_F(LinkTest, SessionOpenSwitchesToBinaryAndSequencesAlternate) {
  Start();
  OpenSession(1);
  EXPECT_EQ(sim_->GetLink().SendFraming(), Framing::Binary);
  // Both ends start the binary session at sequence 0.
  Bytes version = Req(185, 2, {{1, {1}}, {2, B("1.320")}});
  peer_->Send(BinaryFrame(0, version));
  EXPECT_EQ(peer_->Read(2), (Bytes{0x0A, 0x06}));
  EXPECT_EQ(peer_->ReadFrame(true), BinaryFrame(0, Answer(version)));
  peer_->Send(Bytes{0x0A, 0x06});
  Bytes trunks = Req(143, 3, {{1, {2}}, {2, {0xFF, 0xFF}}});
  // The second request uses frame sequence 1, and its reply goes out with 1 as well.
  peer_->Send(BinaryFrame(1, trunks));
  EXPECT_EQ(peer_->Read(2), (Bytes{0x0A, 0x06}));
  Bytes reply = peer_->ReadFrame(true);
  EXPECT_EQ(reply, BinaryFrame(1, Answer(trunks)));
  EXPECT_EQ(BinaryMessage(reply)[2], 3) << "the reply carries the request's sequence number";
  peer_->Send(Bytes{0x0A, 0x10});  // the alternative acknowledgement
  Bytes poll = Req(129, 4);
  // Back to frame sequence 0. The poll is answered only if the alternative acknowledgement was
  // taken as one.
  peer_->Send(BinaryFrame(0, poll));
  EXPECT_EQ(peer_->Read(2), (Bytes{0x0A, 0x06}));
  EXPECT_EQ(peer_->ReadFrame(true), BinaryFrame(0, Answer(poll)));
}

TEST_F(LinkTest, SessionOpenOnABinaryLinkIsAnsweredInBinary) {
  Start();
  OpenSession(1);
  Bytes open = Req(1, 5);
  // A second open, now inside a binary frame, is answered in binary with the request's message
  // sequence 5 at index 2.
  peer_->Send(BinaryFrame(0, open));
  EXPECT_EQ(peer_->Read(2), (Bytes{0x0A, 0x06}));
  EXPECT_EQ(peer_->ReadFrame(true), BinaryFrame(0, {0x01, 0x02, 0x05, 0x00}));
  peer_->Send(Bytes{0x0A, 0x06});
  // The open leaves both sequences at 0.
  Bytes poll = Req(129, 6);
  peer_->Send(BinaryFrame(0, poll));
  EXPECT_EQ(peer_->Read(2), (Bytes{0x0A, 0x06}));
  EXPECT_EQ(peer_->ReadFrame(true), BinaryFrame(0, Answer(poll)));
}

TEST_F(LinkTest, NewSessionDropsTheReplyTheLastHostLeftUnacknowledged) {
  // Resends so slow that the old reply would hold the new session up for the whole test.
  LinkOptions options;
  options.ackTimeoutMs = 60000;
  Start(DefaultModel(), options);
  OpenSession(1);
  // The reply to this close is read but never acknowledged.
  Bytes close = Req(2, 2);
  peer_->Send(BinaryFrame(0, close));
  EXPECT_EQ(peer_->Read(2), (Bytes{0x0A, 0x06}));
  EXPECT_EQ(peer_->ReadFrame(true), BinaryFrame(0, Answer(close)));
  // The host goes without acknowledging the reply; the next one starts in text framing.
  peer_->Send(TextFrame('0', {0x01, 0x01, 0x01, 0x00, 0x01, 0x00, 0x01, 0x01}));
  EXPECT_EQ(peer_->Read(1), B("+"));
  // The text reply arrives at once, so the unacknowledged binary reply is not sent ahead of it.
  EXPECT_EQ(peer_->ReadFrame(false), TextFrame('0', {0x01, 0x02, 0x01, 0x00}));
  peer_->Send("+");
  EXPECT_TRUE(sim_->GetLink().WaitIdle(5000));
  // The new session accepted binary, so the link sends in binary again.
  EXPECT_EQ(sim_->GetLink().SendFraming(), Framing::Binary);
}

TEST_F(LinkTest, RefusedBinaryProposalKeepsTextFraming) {
  Model m = DefaultModel();
  // With acceptBinary false, the reply to a binary proposal differs from the accepting reply that
  // OpenSession expects; the host acknowledges it and proposes again.
  m.acceptBinary = false;
  Start(m);
  peer_->Send(TextFrame('0', {0x01, 0x01, 0x01, 0x00, 0x01, 0x00, 0x01, 0x01}));
  EXPECT_EQ(peer_->Read(1), B("+"));
  EXPECT_EQ(peer_->ReadFrame(false),
            TextFrame('0', {0x01, 0x03, 0x01, 0x00, 0x01, 0x00, 0x02, 0x09, 0x12}));
  peer_->Send("+");
  OpenSession(0);  // the host proposes again without binary framing
  EXPECT_EQ(sim_->GetLink().SendFraming(), Framing::Text);
  // The first text frame after the open uses sequence 0.
  Bytes version = Req(185, 2, {{1, {1}}, {2, B("1.3")}});
  peer_->Send(TextFrame('0', version));
  EXPECT_EQ(peer_->Read(1), B("+"));
  EXPECT_EQ(peer_->ReadFrame(false), TextFrame('0', Answer(version)));
}

TEST_F(LinkTest, BadCheckIsRefusedAndTheResentFrameDelivered) {
  Start();
  OpenSession(0);
  Bytes poll = Req(129, 2);
  Bytes bad = TextFrame('0', poll);
  // Flipping the last check character between 0 and 1 always changes the check while keeping it a
  // hex digit.
  bad.back() = bad.back() == '0' ? '1' : '0';
  peer_->Send(bad);
  EXPECT_EQ(peer_->Read(1), B("-"));
  peer_->Send(TextFrame('0', poll));
  EXPECT_EQ(peer_->Read(1), B("+"));
  EXPECT_EQ(peer_->ReadFrame(false), TextFrame('0', Answer(poll)));
  // One delivery shows that the refused frame was dropped, not passed on to the PBX.
  EXPECT_EQ(sim_->GetLink().RequestCount(129), 1u);
}

TEST_F(LinkTest, RepeatedFrameIsAcknowledgedButNotDelivered) {
  Start();
  OpenSession(0);
  Bytes poll = Req(129, 2);
  peer_->Send(TextFrame('0', poll));
  EXPECT_EQ(peer_->Read(1), B("+"));
  EXPECT_EQ(peer_->ReadFrame(false), TextFrame('0', Answer(poll)));
  peer_->Send("+");
  peer_->Send(TextFrame('0', poll));  // the same sequence again: a repetition
  EXPECT_EQ(peer_->Read(1), B("+"));
  Bytes close = Req(131, 3);
  peer_->Send(TextFrame('1', close));
  EXPECT_EQ(peer_->Read(1), B("+"));
  // The next frame is the answer to the new request, sent with the other sequence.
  EXPECT_EQ(peer_->ReadFrame(false), TextFrame('1', Answer(close)));
  // Count 1 and repeats 1: the repetition was acknowledged and counted, but not handed to the PBX.
  EXPECT_EQ(sim_->GetLink().RequestCount(129), 1u);
  EXPECT_EQ(sim_->GetLink().GetCounters().repeats, 1u);
}

TEST_F(LinkTest, RefusedOrUnacknowledgedReplyIsSentAgainWithTheSameSequence) {
  LinkOptions o;
  // A 30 ms time-out makes the resend that follows the missing acknowledgement come quickly.
  o.ackTimeoutMs = 30;
  Start(DefaultModel(), o);
  OpenSession(0);
  Bytes poll = Req(129, 2);
  peer_->Send(TextFrame('0', poll));
  EXPECT_EQ(peer_->Read(1), B("+"));
  Bytes first = peer_->ReadFrame(false);
  peer_->Send("-");
  // After a - the same frame, sequence included, comes again.
  EXPECT_EQ(peer_->ReadFrame(false), first);
  // No acknowledgement at all: sent again after the time-out.
  EXPECT_EQ(peer_->ReadFrame(false), first);
  peer_->Send("+");
  Bytes close = Req(131, 3);
  // The next request uses the other frame sequence, 1, and its reply uses 1 too.
  peer_->Send(TextFrame('1', close));
  EXPECT_EQ(peer_->Read(1), B("+"));
  EXPECT_EQ(peer_->ReadFrame(false), TextFrame('1', Answer(close)));
}

TEST_F(LinkTest, HostBlockIsAnsweredWithAReset) {
  Start();
  OpenSession(1);
  peer_->Send(Bytes{0x0A, 0x04});
  EXPECT_EQ(peer_->Read(2), (Bytes{0x0A, 0x05}));
  // After the reset both ends are at sequence 0 again.
  Bytes poll = Req(129, 9);
  peer_->Send(BinaryFrame(0, poll));
  EXPECT_EQ(peer_->Read(2), (Bytes{0x0A, 0x06}));
  EXPECT_EQ(peer_->ReadFrame(true), BinaryFrame(0, Answer(poll)));
}

TEST_F(LinkTest, FragmentedReplyJoinsToTheWholeReply) {
  LinkOptions o;
  // Replies longer than 64 bytes are split, and each fragment's message must stay within 64 bytes.
  o.fragmentSize = 64;
  Start(DefaultModel(), o);
  OpenSession(1);
  Bytes request = Req(143, 2, {{1, {1}}, {2, {0xFF, 0xFF}}});
  peer_->Send(BinaryFrame(0, request));
  EXPECT_EQ(peer_->Read(2), (Bytes{0x0A, 0x06}));
  std::vector<Bytes> fragments;
  int seq = 0;
  // At most 100 fragments. Frame sequences alternate from 0, each fragment is acknowledged before
  // the next, and a message whose byte 3 is 0 is the last.
  for (int i = 0; i < 100; ++i) {
    Bytes frame = peer_->ReadFrame(true);
    ASSERT_EQ(frame[2], seq) << "fragment " << i;
    seq ^= 1;
    Bytes m = BinaryMessage(frame);
    EXPECT_LE(m.size(), 64u);
    // Every fragment repeats the request's code 143 and its message sequence 2.
    EXPECT_EQ(m[0], 143);
    EXPECT_EQ(m[2], 2);
    fragments.push_back(m);
    peer_->Send(Bytes{0x0A, 0x06});
    if (m[3] == 0) break;
  }
  // More than two fragments, so the joining of the middle ones is covered as well.
  ASSERT_GT(fragments.size(), 2u);
  Bytes joined = Join(fragments);
  Bytes whole = Answer(request);
  joined[3] = 0;  // the joined copy keeps the first fragment's flag
  EXPECT_EQ(joined, whole);
}

TEST_F(LinkTest, ScenarioEventsAreSentAsRequestsWithSequenceZero) {
  Start();
  OpenSession(1);
  Scenario s;
  std::string error;
  // Scenario events go out as binary frames without any request. The frame sequences still
  // alternate 0 then 1, while the message sequence at index 2 is 0 in both.
  ASSERT_TRUE(Scenario::Parse("event ServiceBeginInform ext 101\nevent SysStatEvent byte 3\n", "s",
                              sim_->GetPbx(), s, &error))
      << error;
  ASSERT_TRUE(sim_->StartScenario(std::move(s)));
  EXPECT_EQ(peer_->ReadFrame(true),
            BinaryFrame(0, {49, 1, 0, 0, 1, 0, 9, 1, 0, 0, 0, 1, '1', '0', '1', 0}));
  peer_->Send(Bytes{0x0A, 0x06});
  EXPECT_EQ(peer_->ReadFrame(true), BinaryFrame(1, {129, 1, 0, 0, 1, 0, 1, 3}));
  peer_->Send(Bytes{0x0A, 0x06});
}

TEST_F(LinkTest, FaultsOnDemand) {
  Start();
  Link& link = sim_->GetLink();
  // A modem-like answer to the first session open.
  link.AnswerOpenWithNoise({'\r', '\n'}, 1);
  peer_->Send(TextFrame('0', {0x01, 0x01, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00}));
  EXPECT_EQ(peer_->Read(2), B("\r\n"));
  // A count of 0 shows that the first open, answered with noise, was not delivered; the next open
  // is handled normally.
  EXPECT_EQ(link.RequestCount(1), 0u);
  OpenSession(0);

  Bytes poll = Req(129, 2);
  // Each failure mode is armed for one frame and tried in turn on the same poll: refused with -,
  // swallowed, blocked with !, then accepted with a corrupted reply.
  link.NakNextFrames(1);
  peer_->Send(TextFrame('0', poll));
  EXPECT_EQ(peer_->Read(1), B("-"));
  link.IgnoreNextFrames(1);
  peer_->Send(TextFrame('0', poll));  // swallowed: no acknowledgement
  link.BlockNextFrames(1);
  peer_->Send(TextFrame('0', poll));
  EXPECT_EQ(peer_->Read(1), B("!"));
  link.CorruptNextSends(1);
  peer_->Send(TextFrame('0', poll));
  EXPECT_EQ(peer_->Read(1), B("+"));
  Bytes corrupt = peer_->ReadFrame(false);
  EXPECT_NE(corrupt, TextFrame('0', Answer(poll)));
  // A - asks for the reply again, and the resend is not corrupted.
  peer_->Send("-");
  EXPECT_EQ(peer_->ReadFrame(false), TextFrame('0', Answer(poll)));
  peer_->Send("+");
  EXPECT_EQ(link.RequestCount(129), 1u) << "only the acknowledged frame was delivered";

  // A PBX that no longer answers the poll still acknowledges it.
  sim_->GetPbx().SetPollSilent(true);
  // With the poll silenced, frame sequence 1 is acknowledged but gets no reply, so the next reply
  // still goes out with sequence 1.
  peer_->Send(TextFrame('1', Req(129, 3)));
  EXPECT_EQ(peer_->Read(1), B("+"));
  // Line noise from the host is dropped; the link goes on.
  peer_->Send("\r\nATZ\r\n");
  Bytes close = Req(131, 4);
  // Frame sequence 0 follows the acknowledged 1; the ATZ noise before it does not disturb the
  // alternation.
  peer_->Send(TextFrame('0', close));
  EXPECT_EQ(peer_->Read(1), B("+"));
  EXPECT_EQ(peer_->ReadFrame(false), TextFrame('1', Answer(close)));
  // The noise sent by the host is counted on the way in.
  EXPECT_GE(link.GetCounters().noiseIn, 1u);
}

TEST(PbxSimPort, RegisterWritesTheComPortOfThePlatform) {
  testing::TempRoot root;
  std::string error;
  // Lower-case com4 is accepted, and number 4 maps to the given path. A name with no number,
  // another prefix or the number 0 is refused.
  ASSERT_TRUE(RegisterComPort("com4", "/dev/pts/77", &error)) << error;
  EXPECT_EQ(platform::SerialDevicePath(4), "/dev/pts/77");
  EXPECT_FALSE(RegisterComPort("COM", "/dev/x", &error));
  EXPECT_FALSE(RegisterComPort("LPT1", "/dev/x", &error));
  EXPECT_FALSE(RegisterComPort("COM0", "/dev/x", &error));
}

TEST(PbxSimCommand, HelpAndRefusedModel) {
  testing::TempRoot root;
  std::string out = root.File("out.txt");
  std::string bin = QRVN_PBXSIM_BIN;
  // The binary is run through the shell with its output redirected to a file; --help must exit
  // with status 0 and list the --register option.
  ASSERT_EQ(std::system((bin + " --help > " + out + " 2>&1").c_str()), 0);
  std::ifstream help(out);
  std::stringstream text;
  text << help.rdbuf();
  EXPECT_NE(text.str().find("--register COMn"), std::string::npos);

  std::string model = root.File("bad.json");
  // A five-digit number breaks the model rule, so --check must exit non-zero and name both the
  // file and the field path.
  std::ofstream(model) << R"({"extensions": [{"device": 1, "number": "12345"}]})";
  int rc = std::system((bin + " --check --model " + model + " > " + out + " 2>&1").c_str());
  EXPECT_NE(rc, 0);
  std::ifstream refused(out);
  std::stringstream why;
  why << refused.rdbuf();
  EXPECT_NE(why.str().find(model + ": extensions[0].number: must be 1 to 4 digits"),
            std::string::npos)
      << why.str();
}

}  // namespace
}  // namespace qrvn::pbxsim

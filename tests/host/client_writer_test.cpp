// The one writer of the telephony service's clients, with sessions on real local sockets: a
// full socket that takes a large answer in pieces, a client that does not read beside one
// that does, a client that goes while bytes wait for it, Close with bytes unsent, the end of
// the requests draining what is queued, and the writer stopping with clients connected.
#include "host/service/client_writer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/service/client_session.h"
#include "platform/clock.h"
#include "platform/local_socket.h"
#include "tests/support/temp_root.h"

namespace qrvn::service {
namespace {

using json = nlohmann::json;
using platform::LocalStream;
using Read = LocalStream::ReadResult;

// Generous bound on a wait that only a failing test reaches.
constexpr uint32_t kWriterGuardMs = 20000;
constexpr size_t kLongestLine = 4 << 20;

// Much more than a local socket's buffers hold, so that the writer meets a full socket.
constexpr size_t kLargeAnswer = 1 << 20;

// An answer line of about size bytes whose text tells its number.
std::string AnswerLine(int id, size_t size) {
  json answer = {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::string(size, 'a' + id % 26)}};
  return answer.dump();
}

std::shared_ptr<const std::string> Event(int n) {
  return std::make_shared<const std::string>(
      json{{"jsonrpc", "2.0"}, {"method", "event"}, {"params", {{"n", n}}}}.dump());
}

// Sessions on one listener, served by one writer; each session's client end is kept here.
class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    listener_ = platform::LocalListener::Listen(root_.File("w.sock"), &error);
    ASSERT_TRUE(listener_) << error;
    ASSERT_TRUE(writer_.Start(&error)) << error;
  }
  void TearDown() override {
    for (auto& session : sessions_) session->Close();
    threads_.WaitForNone();
    writer_.Stop();
  }

  struct Connected {
    std::shared_ptr<ClientSession> session;
    std::unique_ptr<LocalStream> client;
  };
  // A started session; each request is counted and answered with a large answer that names
  // it.
  Connected Connect(ClientSession::Limits limits = {}) {
    std::string error;
    Connected c;
    c.client = LocalStream::Connect(listener_->Path(), &error);
    EXPECT_TRUE(c.client) << error;
    auto server = listener_->Accept(kWriterGuardMs);
    EXPECT_TRUE(server);
    c.session =
        std::make_shared<ClientSession>(std::move(server), sessions_.size() + 1, limits, writer_);
    EXPECT_TRUE(c.session->Start(
        [this](ClientSession& s, std::string_view line) {
          ++requests_;
          s.SendAnswer(AnswerLine(std::stoi(std::string(line)), kLargeAnswer));
        },
        [this](ClientSession&) { ++ended_; }, threads_));
    sessions_.push_back(c.session);
    return c;
  }
  static std::string ReadText(LocalStream& client) {
    std::string line;
    if (client.ReadLine(line, kWriterGuardMs, kLongestLine) != Read::Line) return {};
    return line;
  }
  static json ReadMessage(LocalStream& client) {
    const std::string line = ReadText(client);
    return line.empty() ? json(nullptr) : json::parse(line);
  }
  // Reads to the end of the stream; true when it ended (rather than timing out).
  static bool ReadsToTheEnd(LocalStream& client, size_t* bytes = nullptr) {
    std::string line;
    for (;;) {
      const Read r = client.ReadLine(line, kWriterGuardMs, kLongestLine);
      if (r != Read::Line) return r == Read::Closed;
      if (bytes) *bytes += line.size() + 1;
    }
  }
  // Waits (bounded) for a state that no message announces.
  template <typename Pred>
  static bool Eventually(Pred pred) {
    for (int i = 0; i < 2000 && !pred(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }

  testing::TempRoot root_;
  std::unique_ptr<platform::LocalListener> listener_;
  ClientWriter writer_;
  ThreadCount threads_;
  std::vector<std::shared_ptr<ClientSession>> sessions_;
  std::atomic<int> ended_{0};
  std::atomic<int> requests_{0};
};

TEST_F(WriterTest, LargeAnswersToASlowReaderArriveWholeAndInOrder) {
  Connected slow = Connect();
  Connected fast = Connect();
  // Answers far larger than the socket takes at once, with events between them: the writer
  // leaves each write where the socket stopped it and goes on from there.
  for (int id = 1; id <= 3; ++id) {
    slow.session->SendAnswer(AnswerLine(id, kLargeAnswer + id));
    slow.session->SendEvent(Event(id));
  }
  // Meanwhile the other client is served while the slow one's socket is full.
  for (int n = 1; n <= 50; ++n) fast.session->SendEvent(Event(n));
  for (int n = 1; n <= 50; ++n) {
    const json event = ReadMessage(*fast.client);
    ASSERT_TRUE(event.is_object()) << "event " << n;
    EXPECT_EQ(event["params"]["n"], n);
  }
  for (int id = 1; id <= 3; ++id) {
    EXPECT_TRUE(ReadText(*slow.client) == AnswerLine(id, kLargeAnswer + id)) << "answer " << id;
    EXPECT_EQ(ReadMessage(*slow.client)["params"]["n"], id);
  }
  EXPECT_EQ(slow.session->DroppedEvents(), 0u);
}

TEST_F(WriterTest, RequestsWaitWhileTooManyAnswersAreUnsent) {
  ClientSession::Limits limits;
  limits.maxAnswers = 2;
  Connected c = Connect(limits);
  constexpr int kRequests = 6;
  std::string requests;
  for (int id = 1; id <= kRequests; ++id) requests += std::to_string(id) + "\n";
  ASSERT_TRUE(c.client->Write(requests));
  // The client reads nothing: two answers are unsent, and the session takes no third request.
  ASSERT_TRUE(Eventually([&] { return requests_ >= 2; }));
  EXPECT_EQ(requests_.load(), 2);
  // As the client reads, the rest are taken and answered, whole and in order.
  for (int id = 1; id <= kRequests; ++id) {
    EXPECT_TRUE(ReadText(*c.client) == AnswerLine(id, kLargeAnswer)) << "answer " << id;
  }
  EXPECT_EQ(requests_.load(), kRequests);
}

TEST_F(WriterTest, ANonReadingClientGetsItsNoticeAndDelaysNoOther) {
  ClientSession::Limits limits;
  limits.maxEvents = 8;
  Connected sleeper = Connect(limits);
  Connected readers[] = {Connect(limits), Connect(limits)};
  // Large events, so that the sleeper's socket fills after a few; every reader reads each
  // round before the next, and so never overflows.
  constexpr int kRounds = 20;
  constexpr int kPerRound = 8;
  constexpr size_t kEventBytes = 4 * 1024;
  auto big = [&](int n) {
    return std::make_shared<const std::string>(
        json{{"jsonrpc", "2.0"},
             {"method", "event"},
             {"params", {{"n", n}, {"pad", std::string(kEventBytes, 'p')}}}}
            .dump());
  };
  for (int round = 0; round < kRounds; ++round) {
    for (int n = round * kPerRound; n < (round + 1) * kPerRound; ++n) {
      const auto event = big(n);
      sleeper.session->SendEvent(event);
      for (auto& r : readers) r.session->SendEvent(event);
    }
    for (auto& r : readers) {
      for (int n = round * kPerRound; n < (round + 1) * kPerRound; ++n) {
        const json event = ReadMessage(*r.client);
        ASSERT_TRUE(event.is_object()) << "event " << n;
        ASSERT_EQ(event["params"]["n"], n);
      }
    }
  }
  for (auto& r : readers) EXPECT_EQ(r.session->DroppedEvents(), 0u);

  // The sleeper now reads: the events its socket held, one notice for the gap, then the
  // newest events its queue kept.
  constexpr int kTotal = kRounds * kPerRound;
  int received = 0;
  int last = -1;
  int afterNotice = 0;
  int64_t dropped = -1;
  while (last != kTotal - 1) {
    const json message = ReadMessage(*sleeper.client);
    ASSERT_TRUE(message.is_object());
    if (message["method"] == "overflow") {
      EXPECT_EQ(dropped, -1) << "one notice for one gap";
      dropped = message["params"]["dropped"];
      continue;
    }
    const int n = message["params"]["n"];
    EXPECT_GT(n, last);
    last = n;
    ++received;
    if (dropped >= 0) ++afterNotice;
  }
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(received + dropped, kTotal);
  EXPECT_EQ(static_cast<uint64_t>(dropped), sleeper.session->DroppedEvents());
  EXPECT_EQ(afterNotice, static_cast<int>(limits.maxEvents));
}

TEST_F(WriterTest, ConnectionEnds) {
  // How a connection ends while the writer holds bytes for it: the session lets go of its
  // client, and the writer serves the others on.
  enum class How { ClientGoes, Close, OverlongRequest };
  for (How how : {How::ClientGoes, How::Close, How::OverlongRequest}) {
    SCOPED_TRACE(static_cast<int>(how));
    const int endedBefore = ended_;
    Connected c = Connect();
    std::weak_ptr<ClientSession> watched = c.session;
    c.session->SendAnswer(AnswerLine(1, kLargeAnswer));
    switch (how) {
      case How::ClientGoes:
        c.client.reset();
        break;
      case How::Close: {
        // Close ends the connection at once: what was not written is dropped.
        c.session->SendAnswer(AnswerLine(2, 10));
        c.session->Close();
        size_t bytes = 0;
        EXPECT_TRUE(ReadsToTheEnd(*c.client, &bytes));
        EXPECT_LT(bytes, kLargeAnswer);
        break;
      }
      case How::OverlongRequest: {
        // The session ends its requests, then drains what is queued before the end.
        ASSERT_TRUE(c.client->Write(std::string(kMaxMessageBytes + 1, ' ') + "\n", kWriterGuardMs));
        EXPECT_TRUE(ReadText(*c.client) == AnswerLine(1, kLargeAnswer));
        EXPECT_EQ(ReadMessage(*c.client)["error"]["code"], kInvalidRequest);
        EXPECT_TRUE(ReadsToTheEnd(*c.client));
        break;
      }
    }
    sessions_.erase(std::find(sessions_.begin(), sessions_.end(), c.session));
    c.session.reset();
    EXPECT_TRUE(Eventually([&] { return ended_ == endedBefore + 1 && watched.expired(); }))
        << "the reader ended and nothing holds the session";
  }
  // The writer still serves a new client.
  Connected next = Connect();
  next.session->SendEvent(Event(7));
  EXPECT_EQ(ReadMessage(*next.client)["params"]["n"], 7);
}

TEST_F(WriterTest, StopEndsTheConnectionsItServes) {
  Connected idle = Connect();
  Connected full = Connect();
  full.session->SendAnswer(AnswerLine(1, kLargeAnswer));
  idle.session->SendEvent(Event(1));
  EXPECT_EQ(ReadMessage(*idle.client)["params"]["n"], 1);
  // The writer holds the full one's bytes: stopping drops them and ends its connection.
  writer_.Stop();
  size_t bytes = 0;
  EXPECT_TRUE(ReadsToTheEnd(*full.client, &bytes));
  EXPECT_LT(bytes, kLargeAnswer);
  // Messages queued after the stop go nowhere and wait for nothing.
  idle.session->SendEvent(Event(2));
  full.session->SendAnswer(AnswerLine(2, 10));
}

}  // namespace
}  // namespace qrvn::service

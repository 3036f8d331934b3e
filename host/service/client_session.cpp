#include "host/service/client_session.h"

#include <algorithm>
#include <utility>

#include "platform/thread.h"

namespace qrvn::service {
namespace {

constexpr size_t kKeptBufferBytes = 64 * 1024;

}  // namespace

void ThreadCount::Enter() {
  std::lock_guard guard(mutex_);
  ++running_;
}

void ThreadCount::Leave() {
  // Notified under the lock: the owner may destroy the count as soon as it sees zero.
  std::lock_guard guard(mutex_);
  --running_;
  cv_.notify_all();
}

void ThreadCount::WaitForNone() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return running_ == 0; });
}

ClientSession::ClientSession(std::unique_ptr<platform::LocalStream> stream, uint64_t number,
                             Limits limits, ClientWriter& writer, Principal who)
    : ClientState(number, limits, std::move(who)), stream_(std::move(stream)), writer_(writer) {}

ClientSession::~ClientSession() = default;

std::shared_ptr<ClientSession> ClientSession::Self() {
  return std::static_pointer_cast<ClientSession>(shared_from_this());
}

bool ClientSession::Start(LineHandler onLine, EndHandler onEnd, ThreadCount& threads) {
  std::shared_ptr<ClientSession> self = Self();
  threads.Enter();
  const bool reader = platform::StartDetachedThread(
      [self, onLine = std::move(onLine), onEnd = std::move(onEnd), &threads]() mutable {
        self->ReadLoop(onLine);
        onEnd(*self);
        self.reset();  // the session may end here: before the count says so
        threads.Leave();
      });
  if (!reader) {
    threads.Leave();
    Close();
    return false;
  }
  return true;
}

void ClientSession::ReadLoop(const LineHandler& onLine) {
  std::string line;
  while (WaitForRoom()) {
    // One byte more than allowed tells an overlong line from one of the largest size.
    auto r = stream_->ReadLine(line, platform::kInfinite, kMaxMessageBytes + 1);
    if (r != platform::LocalStream::ReadResult::Line) break;
    if (line.size() > kMaxMessageBytes) {
      // The rest of the line cannot be told from the next request: answer, then end.
      SendAnswer(ErrorLine(nullptr, {kInvalidRequest,
                                     "message longer than " + std::to_string(kMaxMessageBytes) +
                                         " bytes; closing the connection",
                                     0}));
      break;
    }
    if (line.empty()) continue;
    onLine(*this, line);
  }
  // The client has gone, or stopped sending: what is queued still goes out, then the end.
  EndRequests();
}

void ClientSession::Wake() {
  writer_.Schedule(Self());
}

ClientSession::Flushed ClientSession::Flush() {
  // Two batches at most per turn, so that a busy client cannot keep the others waiting.
  for (int batch = 0;; ++batch) {
    if (outDone_ == out_.size()) {
      AnswersSent(std::exchange(outAnswers_, 0));
      out_.clear();
      outDone_ = 0;
      if (batch == 2 && HasQueued()) return Flushed::More;
      const Taken taken = TakeQueued(taken_);
      if (taken == Taken::Ended) break;
      for (const Outgoing& message : taken_) {
        out_ += *message.line;
        out_ += '\n';
        if (!message.event) ++outAnswers_;
      }
      taken_.clear();
      if (taken == Taken::None) {
        // A burst for a slow client leaves a large buffer: give it back.
        if (out_.capacity() > kKeptBufferBytes) std::string().swap(out_);
        return Flushed::Idle;
      }
    } else if (Closed()) {
      break;  // Close ends the connection at once, unsent bytes or not
    }
    const std::optional<size_t> written =
        stream_->WriteSome(std::string_view(out_).substr(outDone_));
    if (!written) break;  // the client has gone
    outDone_ += *written;
    if (outDone_ < out_.size()) return Flushed::Full;
  }
  return End();
}

ClientSession::Flushed ClientSession::End() {
  MarkClosed();
  stream_->Shutdown();  // the reader, if still waiting for a line, ends too
  std::string().swap(out_);
  outDone_ = outAnswers_ = 0;
  return Flushed::Ended;
}

void ClientSession::Close() {
  MarkClosed();
  stream_->Shutdown();
  // The writer lets go of the session in its next turn.
  writer_.Schedule(Self());
}

}  // namespace qrvn::service

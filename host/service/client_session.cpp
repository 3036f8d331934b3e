#include "host/service/client_session.h"

#include <algorithm>
#include <utility>

#include "host/lib/telephony_host.h"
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
    : stream_(std::move(stream)),
      number_(number),
      limits_(limits),
      writer_(writer),
      who_(std::move(who)) {}

ClientSession::~ClientSession() = default;

bool ClientSession::Start(LineHandler onLine, EndHandler onEnd, ThreadCount& threads) {
  std::shared_ptr<ClientSession> self = shared_from_this();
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
  for (;;) {
    {
      // A client that sends requests without reading the answers waits here, alone.
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return closed_ || unsentAnswers_ < limits_.maxAnswers; });
      if (closed_ || drainThenEnd_) return;
    }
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
  bool schedule = false;
  {
    std::lock_guard guard(mutex_);
    drainThenEnd_ = true;
    filters_.clear();
    ScheduleLocked(schedule);
  }
  if (schedule) writer_.Schedule(shared_from_this());
}

void ClientSession::ScheduleLocked(bool& schedule) {
  schedule = !closed_ && !std::exchange(scheduled_, true);
}

ClientSession::Flushed ClientSession::Flush() {
  // Two batches at most per turn, so that a busy client cannot keep the others waiting.
  for (int batch = 0;; ++batch) {
    if (outDone_ == out_.size()) {
      bool answersWritten = false;
      {
        std::lock_guard guard(mutex_);
        if (closed_) break;
        if (outAnswers_ > 0) {
          unsentAnswers_ -= std::exchange(outAnswers_, 0);
          answersWritten = true;
        }
        out_.clear();
        outDone_ = 0;
        if (batch == 2 && (!queue_.empty() || droppedSinceNotice_ > 0)) return Flushed::More;
        if (droppedSinceNotice_ > 0) {
          // The notice stands where the lost events stood: before those that are left.
          out_ += NotificationLine("overflow",
                                   Json{{"dropped", std::exchange(droppedSinceNotice_, 0)}});
          out_ += '\n';
        }
        for (const Outgoing& message : queue_) {
          out_ += *message.line;
          out_ += '\n';
          if (!message.event) ++outAnswers_;
        }
        queue_.clear();
        queuedEvents_ = 0;
        if (out_.empty()) {
          if (drainThenEnd_) break;  // drained, and the end was asked for
          scheduled_ = false;
        }
      }
      if (answersWritten) cv_.notify_all();  // a reader waiting for room in the answers
      if (out_.empty()) {
        // A burst for a slow client leaves a large buffer: give it back.
        if (out_.capacity() > kKeptBufferBytes) std::string().swap(out_);
        return Flushed::Idle;
      }
    } else {
      std::lock_guard guard(mutex_);
      if (closed_) break;  // Close ends the connection at once, unsent bytes or not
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
  {
    std::lock_guard guard(mutex_);
    closed_ = true;
    queue_.clear();
    queuedEvents_ = unsentAnswers_ = 0;
  }
  cv_.notify_all();
  stream_->Shutdown();  // the reader, if still waiting for a line, ends too
  std::string().swap(out_);
  outDone_ = outAnswers_ = 0;
  return Flushed::Ended;
}

void ClientSession::Close() {
  {
    std::lock_guard guard(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
  stream_->Shutdown();
  // The writer lets go of the session in its next turn.
  writer_.Schedule(shared_from_this());
}

void ClientSession::SendAnswer(std::string line) {
  bool schedule = false;
  {
    std::lock_guard guard(mutex_);
    if (closed_) return;
    queue_.push_back({std::make_shared<const std::string>(std::move(line)), false});
    ++unsentAnswers_;
    ScheduleLocked(schedule);
  }
  if (schedule) writer_.Schedule(shared_from_this());
}

void ClientSession::SendEvent(const std::shared_ptr<const std::string>& line, bool sendNow) {
  bool schedule = false;
  {
    std::lock_guard guard(mutex_);
    if (closed_ || drainThenEnd_) return;
    if (queuedEvents_ >= limits_.maxEvents) {
      auto oldest =
          std::find_if(queue_.begin(), queue_.end(), [](const Outgoing& o) { return o.event; });
      if (oldest != queue_.end()) {
        queue_.erase(oldest);
        --queuedEvents_;
        ++droppedSinceNotice_;
        ++droppedTotal_;
      }
    }
    queue_.push_back({line, true});
    ++queuedEvents_;
    // A long burst is not held until its end: the queue's limit would drop its first events.
    if (sendNow || queuedEvents_ * 4 >= limits_.maxEvents) {
      ScheduleLocked(schedule);
    } else {
      held_ = true;
    }
  }
  if (schedule) writer_.Schedule(shared_from_this());
}

void ClientSession::SendHeld() {
  bool schedule = false;
  {
    std::lock_guard guard(mutex_);
    if (std::exchange(held_, false)) ScheduleLocked(schedule);
  }
  if (schedule) writer_.Schedule(shared_from_this());
}

uint64_t ClientSession::DroppedEvents() const {
  std::lock_guard guard(mutex_);
  return droppedTotal_;
}

bool Passes(const EventFilter& filter, const EventRoute& route) {
  if (filter.types && !filter.types->contains(std::string(route.type))) return false;
  if (route.deviceId == host::HostEvent::kNoDevice) return true;  // a notice of no line
  if (filter.lines && !filter.lines->contains(route.deviceId)) return false;
  return !filter.extensions || filter.extensions->contains(std::string(route.number));
}

void ClientSession::Subscribe(const EventFilter& filter, std::optional<bool> raw) {
  std::lock_guard guard(mutex_);
  if (raw) raw_ = *raw;
  for (EventFilter& held : filters_) {
    if (held.types != filter.types || held.extensions != filter.extensions) continue;
    if (!filter.lines) {
      held.lines.reset();
    } else if (held.lines) {
      held.lines->insert(filter.lines->begin(), filter.lines->end());
    }
    return;
  }
  filters_.push_back(filter);
}

void ClientSession::Unsubscribe(const std::optional<std::set<uint32_t>>& lines,
                                const std::set<uint32_t>& allLines) {
  std::lock_guard guard(mutex_);
  if (!lines) {
    filters_.clear();
    return;
  }
  for (EventFilter& held : filters_) {
    // Some lines out of all of them: what is left is every other line.
    if (!held.lines) held.lines = allLines;
    for (uint32_t id : *lines) held.lines->erase(id);
  }
  std::erase_if(filters_, [](const EventFilter& f) { return f.lines && f.lines->empty(); });
}

std::vector<EventFilter> ClientSession::Subscriptions(bool* raw) const {
  std::lock_guard guard(mutex_);
  if (raw) *raw = raw_;
  return filters_;
}

bool ClientSession::Wants(const EventRoute& route, bool* raw) const {
  std::lock_guard guard(mutex_);
  if (raw) *raw = raw_;
  return std::any_of(filters_.begin(), filters_.end(),
                     [&](const EventFilter& f) { return Passes(f, route); });
}

bool ClientSession::Subscribed() const {
  std::lock_guard guard(mutex_);
  return !filters_.empty();
}

}  // namespace qrvn::service

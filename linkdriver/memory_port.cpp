/*
 * Implements the in-memory line. MemoryPort is the driver's end and MemoryLine's own methods are
 * the peer's end; both work on the same queues and flags under the line's one mutex. Every change
 * that a waiter might be waiting for notifies the shared condition variable, and each wait
 * re-checks its predicate under the lock. Once gone_ is set, reads, writes and waits of the
 * driver's end fail. While stall_ is set, writes are held back.
 */
#include "linkdriver/memory_port.h"

#include <algorithm>

#include "platform/clock.h"

namespace qrvn::linkdriver {
namespace {

// Turns a relative time-out into an absolute process-clock time; kInfinite becomes UINT64_MAX, the
// latest possible deadline.
uint64_t Deadline(uint32_t timeoutMs) {
  if (timeoutMs == platform::kInfinite) return UINT64_MAX;
  return platform::CurrentClock().NowMs() + timeoutMs;
}

}  // namespace

class MemoryPort final : public LinkPort {
 public:
  explicit MemoryPort(std::shared_ptr<MemoryLine> line) : line_(std::move(line)) {}

  // Accepts only the five listed rates, and fails once the line has disappeared.
  bool Configure(uint32_t baud) override {
    std::lock_guard lock(line_->mutex_);
    return !line_->gone_ &&
           (baud == 1200 || baud == 2400 || baud == 4800 || baud == 9600 || baud == 19200);
  }

  // Queued peer bytes come first, then babble fills the rest of the buffer, resuming where the
  // last read stopped and wrapping; with a 3-byte pattern and babbleAt_ at 2, four babble bytes
  // are indices 2, 0, 1, 2. While babble is set, every read fills the whole buffer.
  int32_t Read(uint8_t* buffer, size_t size) override {
    std::lock_guard lock(line_->mutex_);
    if (line_->gone_) return -1;
    size_t n = std::min(size, line_->toDriver_.size());
    std::copy_n(line_->toDriver_.begin(), n, buffer);
    line_->toDriver_.erase(line_->toDriver_.begin(), line_->toDriver_.begin() + n);
    const std::vector<uint8_t>& babble = line_->babble_;
    for (; n < size && !babble.empty(); ++n) {
      buffer[n] = babble[line_->babbleAt_];
      line_->babbleAt_ = (line_->babbleAt_ + 1) % babble.size();
    }
    return static_cast<int32_t>(n);
  }

  PortWait WaitReadable(uint32_t timeoutMs) override { return Wait(timeoutMs, false, nullptr); }

  // Raising wakeUps_ ends any Wait that took its snapshot earlier; that Wait returns WokenUp
  // unless data or an event is also ready.
  void WakeUp() override {
    {
      std::lock_guard lock(line_->mutex_);
      ++line_->wakeUps_;
    }
    line_->cv_.notify_all();
  }

  // onWrite is copied under the lock but called after it is released, so a scripted peer may call
  // PeerSend from it without locking the non-recursive mutex twice. A stalled write that times out
  // returns 0 and stores nothing.
  int32_t Write(const uint8_t* data, size_t size, uint32_t timeoutMs) override {
    std::function<void(std::span<const uint8_t>)> onWrite;
    {
      std::unique_lock lock(line_->mutex_);
      if (line_->gone_) return -1;
      if (line_->stall_) {
        platform::CurrentClock().WaitUntil(lock, line_->cv_, Deadline(timeoutMs),
                                           [&] { return !line_->stall_ || line_->gone_; });
        if (line_->gone_) return -1;
        if (line_->stall_) return 0;
      }
      line_->fromDriver_.insert(line_->fromDriver_.end(), data, data + size);
      onWrite = line_->onWrite_;
    }
    line_->cv_.notify_all();
    if (onWrite) onWrite(std::span<const uint8_t>(data, size));
    return static_cast<int32_t>(size);
  }

  // Clears only bytes queued for the driver; the babble pattern and the bytes the driver wrote
  // stay.
  bool Purge() override {
    std::lock_guard lock(line_->mutex_);
    ++line_->purges_;
    line_->toDriver_.clear();
    return !line_->gone_;
  }

  bool Dsr() override {
    std::lock_guard lock(line_->mutex_);
    return line_->dsr_;
  }

  // Every call with false counts as a drop, even when DTR was already off.
  bool SetDtr(bool on) override {
    std::lock_guard lock(line_->mutex_);
    if (!on) ++line_->dtrDrops_;
    line_->dtr_ = on;
    return !line_->gone_;
  }

  bool SetRts(bool on) override {
    std::lock_guard lock(line_->mutex_);
    line_->rts_ = on;
    return !line_->gone_;
  }

  PortWait WaitModemEvent(uint32_t timeoutMs, ModemEvent* event) override {
    return Wait(timeoutMs, true, event);
  }

 private:
  // The wake-up snapshot is taken under the lock, so only WakeUp calls made after it end this
  // wait. gone_ is checked before readiness and wins over ready data. A modem wait reports and
  // clears the pending DSR change and line errors. A read wait returns Ready without consuming
  // anything.
  PortWait Wait(uint32_t timeoutMs, bool modem, ModemEvent* event) {
    std::unique_lock lock(line_->mutex_);
    uint64_t wakeUps = line_->wakeUps_;
    auto ready = [&] {
      if (line_->gone_ || line_->wakeUps_ != wakeUps) return true;
      if (modem) return line_->dsrChanged_ || line_->lineErrors_ != 0;
      return !line_->toDriver_.empty() || !line_->babble_.empty();
    };
    bool done = platform::CurrentClock().WaitUntil(lock, line_->cv_, Deadline(timeoutMs), ready);
    if (line_->gone_) return PortWait::Failed;
    if (!done) return PortWait::TimedOut;
    if (modem && (line_->dsrChanged_ || line_->lineErrors_ != 0)) {
      event->dsrChanged = line_->dsrChanged_;
      event->lineErrors = line_->lineErrors_;
      line_->dsrChanged_ = false;
      line_->lineErrors_ = 0;
      return PortWait::Ready;
    }
    if (!modem && (!line_->toDriver_.empty() || !line_->babble_.empty())) return PortWait::Ready;
    return PortWait::WokenUp;
  }

  std::shared_ptr<MemoryLine> line_;
};

std::shared_ptr<MemoryLine> MemoryLine::Create() {
  return std::make_shared<MemoryLine>();
}

std::unique_ptr<LinkPort> MemoryLine::OpenPort() {
  return std::make_unique<MemoryPort>(shared_from_this());
}

void MemoryLine::PeerSend(std::span<const uint8_t> bytes) {
  {
    std::lock_guard lock(mutex_);
    toDriver_.insert(toDriver_.end(), bytes.begin(), bytes.end());
  }
  cv_.notify_all();
}

// The swap empties fromDriver_, so each written byte is handed out once.
std::vector<uint8_t> MemoryLine::TakeWritten() {
  std::lock_guard lock(mutex_);
  std::vector<uint8_t> out;
  out.swap(fromDriver_);
  return out;
}

// Counts only bytes not yet taken, so a TakeWritten in between starts the count again.
bool MemoryLine::WaitWritten(size_t count, uint32_t timeoutMs) {
  std::unique_lock lock(mutex_);
  return platform::CurrentClock().WaitUntil(lock, cv_, Deadline(timeoutMs),
                                            [&] { return fromDriver_.size() >= count; });
}

void MemoryLine::SetOnWrite(std::function<void(std::span<const uint8_t>)> onWrite) {
  std::lock_guard lock(mutex_);
  onWrite_ = std::move(onWrite);
}

void MemoryLine::Babble(std::vector<uint8_t> pattern) {
  {
    std::lock_guard lock(mutex_);
    babble_ = std::move(pattern);
    babbleAt_ = 0;
  }
  cv_.notify_all();
}

// dsrChanged_ is overwritten rather than accumulated, so setting the current value again leaves no
// change pending.
void MemoryLine::SetDsr(bool on) {
  {
    std::lock_guard lock(mutex_);
    dsrChanged_ = dsr_ != on;
    dsr_ = on;
  }
  cv_.notify_all();
}

// Error bits accumulate by OR until a modem wait reads and clears them.
void MemoryLine::RaiseLineErrors(uint32_t errors) {
  {
    std::lock_guard lock(mutex_);
    lineErrors_ |= errors;
  }
  cv_.notify_all();
}

void MemoryLine::StallWrites(bool stall) {
  {
    std::lock_guard lock(mutex_);
    stall_ = stall;
  }
  cv_.notify_all();
}

// Nothing clears gone_ again, so the line stays unusable from here on.
void MemoryLine::Disappear() {
  {
    std::lock_guard lock(mutex_);
    gone_ = true;
  }
  cv_.notify_all();
}

bool MemoryLine::Dtr() {
  std::lock_guard lock(mutex_);
  return dtr_;
}

bool MemoryLine::Rts() {
  std::lock_guard lock(mutex_);
  return rts_;
}

int MemoryLine::DtrDrops() {
  std::lock_guard lock(mutex_);
  return dtrDrops_;
}

int MemoryLine::Purges() {
  std::lock_guard lock(mutex_);
  return purges_;
}

}  // namespace qrvn::linkdriver

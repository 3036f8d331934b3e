// What the paced start-up measurements share: real time, a fresh machine folder, and the PBX
// simulator on a pseudo-terminal registered as COM3 whose line counts the bytes on the wire
// and notes when the first and the last of them passed.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pbxsim/simulator.h"

namespace qrvn::bench {

using SteadyClock = std::chrono::steady_clock;

// Milliseconds from start to now on the steady clock.
inline double MsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// The time bytes take on a line of this speed: ten bits a byte (start, eight data, stop).
inline double WireMs(uint64_t bytes, uint32_t baud) {
  return static_cast<double>(bytes) * 10.0 * 1000.0 / baud;
}

// Median, 99th percentile and maximum of a set of samples.
struct Spread {
  double median = 0;
  double p99 = 0;
  double max = 0;
};
inline Spread SpreadOf(std::vector<double> samples) {
  Spread s;
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  s.median = samples[samples.size() / 2];
  s.p99 = samples[(samples.size() * 99 + 99) / 100 - 1];
  s.max = samples.back();
  return s;
}

// Paced bytes keep their real timing, so every other wait must run at real speed too; this
// must run before the first use of the process clock.
inline void UseRealTime() {
  setenv("QRVN_TIME_SCALE", "1", 1);
}

// A fresh, empty $QRVN_ROOT for the run, removed at the end.
class ScratchRoot {
 public:
  ScratchRoot();
  ~ScratchRoot();
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;

  // False when no folder could be made.
  bool Ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

// Bytes both ways and the times the first and the last of them passed.
struct WireCount {
  uint64_t bytes = 0;
  SteadyClock::time_point first;
  SteadyClock::time_point last;

  // Milliseconds from the first byte to the last; 0 before any byte.
  double SpanMs() const {
    return bytes == 0 ? 0.0 : std::chrono::duration<double, std::milli>(last - first).count();
  }
};

// Told of every write the simulator made, with the time its last byte was in the line: the
// link writes each frame and each control sequence in one write.
using WriteObserver =
    std::function<void(const uint8_t* data, size_t size, SteadyClock::time_point)>;

// A simulator line that counts what it reads and writes, and shows its writes to an observer.
class CountingLine final : public pbxsim::ByteLine {
 public:
  explicit CountingLine(std::unique_ptr<pbxsim::ByteLine> inner, WriteObserver onWrite = {})
      : inner_(std::move(inner)), onWrite_(std::move(onWrite)) {}

  int32_t Read(uint8_t* buffer, size_t size) override { return Count(inner_->Read(buffer, size)); }
  bool WaitReadable(uint32_t timeoutMs) override { return inner_->WaitReadable(timeoutMs); }
  int32_t Write(const uint8_t* data, size_t size) override {
    const int32_t n = inner_->Write(data, size);
    const SteadyClock::time_point written = SteadyClock::now();
    Count(n);
    if (n > 0 && onWrite_) onWrite_(data, static_cast<size_t>(n), written);
    return n;
  }
  void WakeUp() override { inner_->WakeUp(); }

  // What has passed since the start or the last Restart.
  WireCount Count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // Counts from zero again.
  void Restart() {
    std::lock_guard lock(mutex_);
    count_ = {};
  }

 private:
  int32_t Count(int32_t n) {
    if (n <= 0) return n;
    std::lock_guard lock(mutex_);
    SteadyClock::time_point now = SteadyClock::now();
    if (count_.bytes == 0) count_.first = now;
    count_.last = now;
    count_.bytes += static_cast<uint64_t>(n);
    return n;
  }

  std::unique_ptr<pbxsim::ByteLine> inner_;
  WriteObserver onWrite_;
  mutable std::mutex mutex_;
  WireCount count_;
};

// The simulator on a new pseudo-terminal registered as COM3, its log kept for a failure
// report, its line counting (and its writes shown to onWrite, on the link's threads).
class PacedPbx {
 public:
  // Builds and starts the simulator; Ok() tells whether it runs.
  PacedPbx(pbxsim::Model model, pbxsim::LinkOptions options, WriteObserver onWrite = {});
  ~PacedPbx();
  PacedPbx(const PacedPbx&) = delete;
  PacedPbx& operator=(const PacedPbx&) = delete;

  // True when the simulator runs; otherwise Error() says why.
  bool Ok() const { return simulator_ != nullptr; }
  const std::string& Error() const { return error_; }
  // What has passed on the wire since the start or the last RestartWire.
  WireCount Wire() const { return line_->Count(); }
  // Counts the wire from zero again.
  void RestartWire() { line_->Restart(); }
  // The simulator itself.
  pbxsim::Simulator& Simulator() { return *simulator_; }
  // Writes the simulator's log to standard error (after a failure).
  void DumpLog();

 private:
  std::string error_;
  CountingLine* line_ = nullptr;  // owned by the simulator
  std::unique_ptr<pbxsim::Simulator> simulator_;
  std::mutex logMutex_;
  std::string log_;
};

}  // namespace qrvn::bench

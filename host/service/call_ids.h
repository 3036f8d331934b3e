// The identifiers the service gives calls and connections: numbers that a call log may keep,
// never given twice on one root, also across restarts of the service. Each start of the service
// takes the next run number from a file in run/; an ID is that run number times 10^9 plus a
// counter, so that it stays below 2^53 (exact in every JSON reader) and shows its run.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace qrvn::service {

class IdSource {
 public:
  // IDs that follow one another in a run: run * kPerRun + 1, + 2, ...
  static constexpr uint64_t kPerRun = 1000000000;
  // The last run number that keeps every ID below 2^53.
  static constexpr uint64_t kLastRun = ((uint64_t{1} << 53) - 1) / kPerRun - 1;

  // Takes the next run number from the file at path (creating it with run 1) and writes it
  // back before any ID is handed out. Null, with a one-line reason in *error, when the file
  // cannot be read or written, holds no run number, or every run number is used.
  static std::unique_ptr<IdSource> Open(const std::string& path, std::string* error);
  // IDs of a fixed run that is stored nowhere (for views that no restart follows).
  explicit IdSource(uint64_t run) : run_(run) {}
  IdSource(const IdSource&) = delete;
  IdSource& operator=(const IdSource&) = delete;

  // A new ID, never handed out before; 0 only when the file can no longer be written after a
  // run's IDs ran out.
  uint64_t Next();
  // The run this source hands out IDs of.
  uint64_t Run() const;

 private:
  // Reads the last run from the file, advances it and writes it back; 0 with *error on failure.
  static uint64_t TakeRun(const std::string& path, std::string* error);

  std::string path_;  // empty: the run is not stored
  mutable std::mutex mutex_;
  uint64_t run_;
  uint64_t next_ = 1;
};

}  // namespace qrvn::service

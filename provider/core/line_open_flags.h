// LineOpenFlags of an instance: one flag per line device, 1 while the line's events are
// posted. The telephony service's threads set them, the link driver's threads and the event
// threads read them; they have a lock of their own.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/fault_guard.h"

namespace qrvn::provider {

class LineOpenFlags {
 public:
  // Sets the number of lines; new lines start closed.
  void Resize(uint32_t count);
  // The number of lines.
  uint32_t Count() const;
  // Sets one line's flag; ignored for a line that does not exist.
  void Set(uint32_t lineIndex, uint32_t value);
  // True when the line exists and its flag is set.
  bool IsOpen(uint32_t lineIndex) const;
  // A copy of every flag.
  std::vector<uint32_t> Snapshot() const;
  // Runs change on the flags under the lock (a guarded lock: a fault inside gives it back).
  template <typename Change>
  void Update(Change&& change) {
    platform::GuardedLock<std::mutex> lock(mutex_);
    change(flags_);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<uint32_t> flags_;
};

}  // namespace qrvn::provider

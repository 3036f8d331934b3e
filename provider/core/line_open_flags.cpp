// LineOpenFlags under their own lock. The lock is a guarded one: an event handler that faults
// while holding it gives it back.
#include "provider/core/line_open_flags.h"

namespace qrvn::provider {

using Lock = platform::GuardedLock<std::mutex>;

void LineOpenFlags::Resize(uint32_t count) {
  Update([count](std::vector<uint32_t>& flags) { flags.resize(count, 0); });
}

uint32_t LineOpenFlags::Count() const {
  Lock lock(mutex_);
  return static_cast<uint32_t>(flags_.size());
}

void LineOpenFlags::Set(uint32_t lineIndex, uint32_t value) {
  Update([lineIndex, value](std::vector<uint32_t>& flags) {
    if (lineIndex < flags.size()) flags[lineIndex] = value;
  });
}

bool LineOpenFlags::IsOpen(uint32_t lineIndex) const {
  Lock lock(mutex_);
  return lineIndex < flags_.size() && flags_[lineIndex] != 0;
}

std::vector<uint32_t> LineOpenFlags::Snapshot() const {
  Lock lock(mutex_);
  return flags_;
}

}  // namespace qrvn::provider

// Runs a test out of file descriptors: while a DescriptorsUsedUp lives, the process's soft
// RLIMIT_NOFILE is its lowest free descriptor, so no new one can be had; it gives the old
// limit back when it goes (or at Restore).
#pragma once

#include <sys/resource.h>
#include <unistd.h>

namespace qrvn::testing {

class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    if (::getrlimit(RLIMIT_NOFILE, &original_) != 0) return;
    const int lowestFree = ::dup(0);
    if (lowestFree < 0) return;
    ::close(lowestFree);
    rlimit full = original_;
    full.rlim_cur = static_cast<rlim_t>(lowestFree);
    active_ = ::setrlimit(RLIMIT_NOFILE, &full) == 0;
  }
  ~DescriptorsUsedUp() { Restore(); }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

  // True while descriptors are used up.
  bool Active() const { return active_; }
  // Gives the old limit back.
  void Restore() {
    if (active_) ::setrlimit(RLIMIT_NOFILE, &original_);
    active_ = false;
  }

 private:
  rlimit original_{};
  bool active_ = false;
};

}  // namespace qrvn::testing

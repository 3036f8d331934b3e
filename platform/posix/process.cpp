// Processes on POSIX: getpid, signal 0 to ask whether one exists, and RLIMIT_NOFILE.
#include "platform/process.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>

namespace qrvn::platform {

uint32_t CurrentProcessId() {
  return static_cast<uint32_t>(::getpid());
}

bool ProcessExists(uint32_t processId) {
  // 0 and values beyond pid_t would name process groups or nothing at all.
  if (processId == 0 || processId > static_cast<uint32_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(processId), 0) == 0) return true;
  // A process of another user exists too; we only may not signal it.
  return errno == EPERM;
}

uint64_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  rlim_t most = limit.rlim_max;
  if (most == RLIM_INFINITY) {
    // An unlimited hard limit still stops at the kernel's ceiling for one process.
    uint64_t ceiling = 0;
    if (!(std::ifstream("/proc/sys/fs/nr_open") >> ceiling) || ceiling == 0) {
      return limit.rlim_cur;
    }
    most = static_cast<rlim_t>(ceiling);
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < most) {
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = most;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = before;
  }
  return limit.rlim_cur;
}

}  // namespace qrvn::platform

// Processes on POSIX: getpid, and signal 0 to ask whether one exists.
#include "platform/process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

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

}  // namespace qrvn::platform

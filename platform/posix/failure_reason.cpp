// Failure reasons on POSIX: the sink is looked up among the symbols the program exports.
#include "platform/failure_reason.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace qrvn::platform {
namespace {

// One line: line ends and NULs inside the text would split it or cut it short.
std::string OneLine(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r' || c == '\0') c = ' ';
  }
  return line;
}

// Writes the whole line with its line end in one call, so that lines written by several
// threads or processes never interleave.
void WriteStandardError(std::string line) {
  line += '\n';
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    left -= static_cast<size_t>(written);
  }
}

}  // namespace

void ReportFailureReason(std::string_view text) {
  std::string line = OneLine(text);
  // Looked up on every call: reasons are rare, and nothing is kept that could outlive the
  // module this copy of the library sits in.
  auto sink = reinterpret_cast<FailureReasonSink>(dlsym(RTLD_DEFAULT, kFailureReasonSinkName));
  if (sink != nullptr) {
    sink(line.c_str());
  } else {
    WriteStandardError(std::move(line));
  }
}

void ReportRequestFailure(uint32_t requestId, int32_t result, int32_t cause,
                          std::string_view text) {
  auto sink = reinterpret_cast<RequestFailureSink>(dlsym(RTLD_DEFAULT, kRequestFailureSinkName));
  if (sink != nullptr) sink(requestId, result, cause, OneLine(text).c_str());
}

}  // namespace qrvn::platform

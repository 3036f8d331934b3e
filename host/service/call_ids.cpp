#include "host/service/call_ids.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/files.h"

namespace qrvn::service {
namespace {

// The run number is kept as a fixed-width decimal, rewritten in place, so that a crash in the
// middle of a write never leaves a shorter number behind.
constexpr size_t kWidth = 20;

}  // namespace

uint64_t IdSource::TakeRun(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return uint64_t{0};
  };
  auto file = platform::ExclusiveFile::Open(path, platform::FileDisposition::OpenAlways, 0600);
  if (!file) return fail("cannot open " + path);
  char text[kWidth + 1] = {};
  const int64_t got = file->ReadAt(0, text, kWidth);
  if (got < 0) return fail("cannot read " + path);
  uint64_t last = 0;
  if (got > 0) {
    // A file that holds something else is not guessed at: the IDs it protects could repeat.
    char* end = nullptr;
    last = std::strtoull(text, &end, 10);
    if (end == text) return fail(path + " holds no run number; remove it only with the call logs");
  }
  if (last >= kLastRun) return fail("every run number is used (" + path + ")");
  const uint64_t run = last + 1;
  std::snprintf(text, sizeof text, "%*llu", static_cast<int>(kWidth - 1),
                static_cast<unsigned long long>(run));
  text[kWidth - 1] = '\n';
  if (!file->WriteAt(0, text, kWidth) || !file->Flush()) return fail("cannot write " + path);
  return run;
}

std::unique_ptr<IdSource> IdSource::Open(const std::string& path, std::string* error) {
  const uint64_t run = TakeRun(path, error);
  if (run == 0) return nullptr;
  auto source = std::make_unique<IdSource>(run);
  source->path_ = path;
  return source;
}

uint64_t IdSource::Next() {
  std::lock_guard guard(mutex_);
  if (next_ == kPerRun) {
    // A run's IDs are used up: another run number, as a restart would take.
    if (path_.empty()) return 0;
    const uint64_t run = TakeRun(path_, nullptr);
    if (run == 0) return 0;
    run_ = run;
    next_ = 1;
  }
  return run_ * kPerRun + next_++;
}

uint64_t IdSource::Run() const {
  std::lock_guard guard(mutex_);
  return run_;
}

}  // namespace qrvn::service

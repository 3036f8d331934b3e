/*
 * Implements the run's scratch folder and the paced PBX simulator. ScratchRoot makes a temporary
 * folder, exports it as QRVN_ROOT, and on destruction removes the shared-memory objects named from
 * that path, then the folder. PacedPbx wraps a new pseudo-terminal in a CountingLine, gives it to
 * a simulator whose log lines it keeps under a mutex, registers the terminal as COM3 and starts
 * the simulator, leaving error_ set at the first step that fails.
 */
#include "bench/integration/paced_line.h"

#include <filesystem>
#include <system_error>

#include "linkdriver/monitor_layout.h"
#include "pbxsim/line.h"
#include "platform/shared_memory.h"

namespace qrvn::bench {

ScratchRoot::ScratchRoot() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qrvn-bench-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place; on failure path_ stays empty, so Ok() is false and the
  // destructor does nothing.
  if (mkdtemp(pattern.data()) == nullptr) return;
  path_ = pattern;
  setenv("QRVN_ROOT", path_.c_str(), 1);
}

ScratchRoot::~ScratchRoot() {
  if (path_.empty()) return;
  // The link driver's monitor area and frame counters of this root live in the system's
  // shared memory.
  platform::SharedArea::Remove(linkdriver::monitor::AreaNameOf(path_));
  platform::NamedMutex::Remove(linkdriver::monitor::MutexNameOf(path_));
  platform::SharedArea::Remove(linkdriver::monitor::FrameCountersNameOf(path_));
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

PacedPbx::PacedPbx(pbxsim::Model model, pbxsim::LinkOptions options, WriteObserver onWrite) {
  std::unique_ptr<pbxsim::PtyLine> pty = pbxsim::PtyLine::Create(&error_);
  if (!pty) return;
  std::string path = pty->SlavePath();
  auto line = std::make_unique<CountingLine>(std::move(pty), std::move(onWrite));
  // The raw pointer is taken before the line moves into the simulator, which owns it from then on.
  line_ = line.get();
  pbxsim::LogSink keep = [this](const std::string& text) {
    std::lock_guard lock(logMutex_);
    log_ += text;
    log_ += '\n';
  };
  auto simulator =
      std::make_unique<pbxsim::Simulator>(std::move(line), std::move(model), options, keep);
  // If this fails, simulator_ stays null and the unstarted simulator is destroyed on return.
  if (!pbxsim::RegisterComPort("COM3", path, &error_)) return;
  if (!simulator->Start()) {
    error_ = "the simulator's link threads did not start";
    return;
  }
  simulator_ = std::move(simulator);
}

PacedPbx::~PacedPbx() {
  if (simulator_) simulator_->Stop();
}

void PacedPbx::DumpLog() {
  std::lock_guard lock(logMutex_);
  std::fprintf(stderr, "simulator log:\n%s", log_.c_str());
}

}  // namespace qrvn::bench

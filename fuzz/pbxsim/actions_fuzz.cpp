// Feeds arbitrary text to the call model as control-socket lines, one action per line, and
// checks after each that every call still joins two devices that name each other. The timed
// work an action leaves (a call ringing towards a forwarding on no answer) falls due at once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pbxsim/call_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qrvn::pbxsim;
  static const Model model = DefaultModel();
  CallModel calls(model, CtiWord(model.ctiVersion));
  size_t events = 0;
  calls.SetSink([&events](const Bytes&) { ++events; });
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    calls.Run(text.substr(start, end - start));
    calls.Timers().Advance(Scheduler::kNever - 1);
    for (int i = 0; i < calls.DeviceCount(); ++i) {
      DeviceView v = calls.View(i);
      if (v.peer >= 0 && calls.View(v.peer).peer != i) std::abort();
      if ((v.state == LineState::Idle || v.state == LineState::Busy) && v.peer >= 0) std::abort();
      if (v.recalling && (v.state != LineState::Ringing || v.peer >= 0)) std::abort();
      if (v.state == LineState::Held &&
          (v.peer < 0 || calls.View(v.peer).state == LineState::Idle)) {
        std::abort();
      }
    }
    start = end + 1;
  }
  return 0;
}

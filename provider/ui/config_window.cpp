// Choosing between the window and the headless answer for the configuration dialog.
#include "provider/ui/config_window.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/module.h"

namespace qrvn::provider {
namespace {

// The "Validate" check box keeps its state between dialogs of one process and starts unset
// when the module is loaded: the one piece of dialog state that outlives a dialog.
std::atomic<int32_t>& ValidateState() {
  static std::atomic<int32_t> state{0};
  return state;
}

}  // namespace

DialogEnd WindowConfigDialog::Run(HWND owner, uint8_t* block, uint32_t size) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return HeadlessConfigDialog().Run(owner, block, size);
  std::string error;
  // The window module is built to stay loaded once loaded (the toolkit keeps its display
  // connection), so unloading here only drops a reference.
  std::unique_ptr<platform::Module> module = platform::Module::Load(kConfigWindowModule, &error);
  auto run = module ? module->Function<ConfigWindowFn>(kConfigWindowEntry) : nullptr;
  if (run == nullptr) return HeadlessConfigDialog().Run(owner, block, size);
  int32_t validate = ValidateState().load();
  const int32_t end = run(block, size, &validate);
  ValidateState().store(validate);
  switch (end) {
    case static_cast<int32_t>(DialogEnd::Ok):
      return DialogEnd::Ok;
    case static_cast<int32_t>(DialogEnd::Cancel):
      return DialogEnd::Cancel;
    case kConfigWindowNoDisplay:
      // A DISPLAY that cannot be opened is no display: answered as without one.
      return HeadlessConfigDialog().Run(owner, block, size);
    default:
      return DialogEnd::Failed;
  }
}

}  // namespace qrvn::provider

// The configuration dialog with a window: the provider keeps the toolkit out of its own
// module and loads the window module (qrvncdlg.so, beside it) only when a display is there.
#pragma once

#include <cstdint>

#include "provider/ui/provider_config.h"

namespace qrvn::provider {

// The window module's Windows-style name and its one entry point.
inline constexpr const char* kConfigWindowModule = "QRVNCDLG.DLL";
inline constexpr const char* kConfigWindowEntry = "QrvnConfigWindowRun";
// What the entry point answers besides the DialogEnd values: no display could be opened.
inline constexpr int32_t kConfigWindowNoDisplay = 0;
// Shows the dialog over the block; *validate is the process-wide "Validate" state, read
// and written back. Returns a DialogEnd value or kConfigWindowNoDisplay.
using ConfigWindowFn = int32_t (*)(uint8_t* block, uint32_t size, int32_t* validate);

// The dialog shown in a window when DISPLAY names one and the window module loads; headless
// (values unchanged, OK) otherwise.
class WindowConfigDialog final : public ConfigDialog {
 public:
  DialogEnd Run(HWND owner, uint8_t* block, uint32_t size) override;
};

}  // namespace qrvn::provider

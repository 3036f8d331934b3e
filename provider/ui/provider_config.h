// Configuring a provider from the control panel's process: the three exchange commands over
// TAPI's callback around the configuration dialog (resource 102).
#pragma once

#include <cstdint>

#include "tapi/tspi.h"

namespace qrvn::provider {

// How the configuration dialog ended.
enum class DialogEnd : int32_t { Ok = 1, Cancel = 2, Failed = -1 };

// The configuration dialog as the exchange sees it: it edits the block it is shown in place.
class ConfigDialog {
 public:
  virtual ~ConfigDialog() = default;
  // Shows the dialog over a block of size bytes (fixed part and entries).
  virtual DialogEnd Run(HWND owner, uint8_t* block, uint32_t size) = 0;
};

// The dialog without a display: the values stay as they are and the answer is OK.
class HeadlessConfigDialog final : public ConfigDialog {
 public:
  DialogEnd Run(HWND, uint8_t*, uint32_t) override { return DialogEnd::Ok; }
};

// Reads the provider's configuration through callback, shows dialog and writes it back on OK:
// 0, or LINEERR_OPERATIONFAILED (no callback, a refused exchange, no memory, a failed dialog).
LONG RunProviderConfig(TUISPIDLLCALLBACK callback, HWND owner, DWORD permanentProviderId,
                       ConfigDialog& dialog);

}  // namespace qrvn::provider

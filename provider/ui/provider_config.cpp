// TUISPI_providerConfig and TUISPI_providerRemove: the control panel's side of the
// configuration exchange.
#include "provider/ui/provider_config.h"

#include "provider/core/memory_pool.h"
#include "provider/ui/config_layout.h"
#include "provider/ui/config_window.h"

namespace qrvn::provider {

// Three callback exchanges in order: a size query, a read into a block sized from its answer, and
// a write after OK.
LONG RunProviderConfig(TUISPIDLLCALLBACK callback, HWND owner, DWORD permanentProviderId,
                       ConfigDialog& dialog) {
  if (callback == nullptr) return LINEERR_OPERATIONFAILED;
  uint32_t entries = 0;
  {
    // The query block is only the fixed part; the provider answers with its entry count in it.
    PoolBuffer query(config::kFixedSize);
    if (query.data() == nullptr) return LINEERR_OPERATIONFAILED;
    config::PutWord(query.data(), config::kCommand, config::kSizeQuery);
    config::PutWord(query.data(), config::kProviderId, permanentProviderId);
    if (callback(permanentProviderId, config::kObjectProvider, query.data(), query.size()) != 0) {
      return LINEERR_OPERATIONFAILED;
    }
    entries = config::Word(query.data(), config::kEntryCount);
  }
  // Computed in 64 bits so that a large count cannot wrap; a block of more than 32 bits' size
  // fails.
  const uint64_t size = config::BlockSize(entries);
  if (size > UINT32_MAX) return LINEERR_OPERATIONFAILED;
  PoolBuffer block(static_cast<uint32_t>(size));
  if (block.data() == nullptr) return LINEERR_OPERATIONFAILED;
  config::PutWord(block.data(), config::kCommand, config::kRead);
  config::PutWord(block.data(), config::kProviderId, permanentProviderId);
  // Tells the read how many entries the block has room for.
  config::PutWord(block.data(), config::kEntryCount, entries);
  if (callback(permanentProviderId, config::kObjectProvider, block.data(), block.size()) != 0) {
    return LINEERR_OPERATIONFAILED;
  }
  // The dialog edits the block in place; any end other than OK or Cancel fails without a write.
  switch (dialog.Run(owner, block.data(), block.size())) {
    case DialogEnd::Ok:
      // Only the command word changes; the rest of the write is the block as the dialog left it.
      config::PutWord(block.data(), config::kCommand, config::kWrite);
      // The provider's answer is not examined: the dialog has nothing left to show.
      callback(permanentProviderId, config::kObjectProvider, block.data(), block.size());
      return 0;
    case DialogEnd::Cancel:
      return 0;
    default:
      return LINEERR_OPERATIONFAILED;
  }
}

}  // namespace qrvn::provider

extern "C" {

LONG TUISPI_providerConfig(TUISPIDLLCALLBACK lpfnUIDLLCallback, HWND hwndOwner,
                           DWORD dwPermanentProviderID) {
  // A window when a display is there; without one the dialog is answered as message boxes are.
  qrvn::provider::WindowConfigDialog dialog;
  return qrvn::provider::RunProviderConfig(lpfnUIDLLCallback, hwndOwner, dwPermanentProviderID,
                                           dialog);
}

// The callback is not used: removal goes straight to TSPI_providerRemove.
LONG TUISPI_providerRemove(TUISPIDLLCALLBACK /*lpfnUIDLLCallback*/, HWND hwndOwner,
                           DWORD dwPermanentProviderID) {
  return TSPI_providerRemove(hwndOwner, dwPermanentProviderID);
}

}  // extern "C"

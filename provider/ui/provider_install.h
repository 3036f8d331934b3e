// Installing a provider instance: default values, the configuration dialog, and one talk
// with the PBX through the link driver to learn its model and how many lines it offers.
#pragma once

#include <cstdint>

#include "provider/core/message_codec.h"
#include "provider/ui/provider_config.h"
#include "tapi/tspi.h"

namespace qrvn::provider {

// What talking to the PBX at installation found.
struct Detection {
  enum class Outcome {
    NotRun,    // no driver, no connection, no session or no closing: installed without detection
    Refused,   // the PBX refused both version proposals or named an unknown version
    NoAnswer,  // the version exchange failed: the type is taken as 1, nothing written
    Detected,  // PBXTYPE and LINEENUMDEV written
  };
  Outcome outcome = Outcome::NotRun;
  uint32_t pbxType = 1;
  uint32_t lineCount = 0;
};

// The PBXTYPE of a model code of the version reply (1 for a code that names no model).
uint32_t PbxTypeOfModelCode(uint32_t code);
// The line count the start-up will find for a PBX of pbxType whose version reply (a CTI 1.2 or
// 1.3 answer) gives these capacities.
uint32_t DetectedLineCount(uint32_t pbxType, bool cti12, const uint8_t* reply,
                           const ParsedParam* params, int32_t count);
// Loads the link driver as a start does, talks to the PBX and closes the port again.
Detection DetectPbx(DWORD permanentProviderId);
// A way of detecting the PBX (DetectPbx, or a test's stand-in).
using DetectFn = Detection (*)(DWORD permanentProviderId);
// The whole installation flow with the given dialog: 0 or LINEERR_OPERATIONFAILED.
LONG RunProviderInstall(HWND owner, DWORD permanentProviderId, ConfigDialog& dialog,
                        DetectFn detect = DetectPbx);

}  // namespace qrvn::provider

// The PBX feature methods of the telephony service, each one request code of the provider's
// TSPI_lineDevSpecific: readPbxClock, setPbxClock, setPbxOutputs, setExtensionName,
// setClassOfService, readClassOfService, setReminder, clearReminder, setMessageWaiting,
// groupLogIn, groupLogOut and readAccountingRecord. Each takes typed parameters, builds the
// DevSpecificRequest block (BuildDevSpecificBlock), and answers with typed results read from
// the block after the LINE_REPLY. Bad parameters are refused before anything reaches the provider.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tapi/qrvn_devspecific.h"

namespace qrvn::service {

class TelephonyService;

// The arguments of one device-specific request.
struct DevSpecificArgs {
  tapi::DevSpecificRequestCode code = tapi::kDsStartOutput;
  uint32_t param1 = 0;
  uint32_t param2 = 0;
  uint32_t param3 = 0;
  std::string_view var1;  // the first variable part (bytes), placed after the header
  std::string_view var2;  // the second variable part, after the first
};

// The DevSpecificRequest block for args: the 44-byte header, then the variable parts at
// 4-byte boundaries; dwTotalSize is the whole block.
std::vector<uint8_t> BuildDevSpecificBlock(const DevSpecificArgs& args);

// Adds the PBX feature methods to the service's API.
void AddDevSpecificMethods(TelephonyService& service);

}  // namespace qrvn::service

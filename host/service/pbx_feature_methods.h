// The PBX feature methods of the telephony service, each one request code of the provider's
// TSPI_lineDevSpecific: the PBX's clock, outputs, settings and status notification, an
// extension's name, class of service, reminder, message waiting and feature item 14, the line
// identity and the accounting record read back (the group methods are in group_methods.h).
// Each takes typed parameters, builds the DevSpecificRequest block (BuildDevSpecificBlock),
// and answers with typed results read from the block after the LINE_REPLY. Bad parameters are
// refused before anything reaches the provider.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "host/service/call_methods.h"
#include "host/service/json_rpc.h"
#include "tapi/qrvn_device_requests.h"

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

// The little-endian word at offset of a block.
uint32_t BlockWord(const std::vector<uint8_t>& block, DWORD offset);

// The line a request of who acts on (params["line"], or defaultLine when it names none), whose
// provider offers device-specific requests; nullopt with the error otherwise.
std::optional<LineTarget> DevSpecificLine(TelephonyService& service, const Principal& who,
                                          const Json& params, const char* defaultLine,
                                          RpcError& error);

// Turns the block the provider wrote into the outcome once the LINE_REPLY arrives.
using DevSpecificAnswer = std::function<RpcOutcome(const std::vector<uint8_t>& block)>;
// Runs the request on the line's address 0 and answers with answer(block), or with the empty
// result when there is no answer function.
RpcOutcome RunDevSpecific(TelephonyService& service, RpcCall& call, const LineTarget& line,
                          const DevSpecificArgs& args, DevSpecificAnswer answer = nullptr);

// Adds the PBX feature methods to the service's API.
void AddDevSpecificMethods(TelephonyService& service);

}  // namespace qrvn::service

// Why a provider failed a request, as it told the host (platform/failure_reason.h).
#pragma once

#include <cstdint>
#include <string>

namespace qrvn::host {

// Why the provider failed a request, as it said it.
struct RequestFailure {
  int32_t pbxCause = -1;  // the cause the PBX refused the request's command with, or -1
  std::string text;       // the cause's meaning, or the provider's reason without a refusal
};

}  // namespace qrvn::host

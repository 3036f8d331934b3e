// What the service tells people about a provider instance from its registry key: the PBX
// model it is configured for, and where its logs are and how to turn them on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/service/json_rpc.h"

namespace qrvn::service {

// The instance's registry key, as `qrvn reg` names it
// ("HKEY_LOCAL_MACHINE\SOFTWARE\Tervolin\VN2448\PBX0000001a").
std::string ProviderKeyPath(uint32_t permanentId);
// {"pbxType": n, "pbxModel": "VN1632"}: the type the running provider identified at the PBX
// when given, else the instance's PBXTYPE, which installation writes with the model the PBX
// reported (the configuration dialog offers only types 1 and 2 and may have written one of
// those over it); both null when neither is known, the model null for a type without a name.
Json ProviderModelJson(uint32_t permanentId, std::optional<uint32_t> identified);
// Where the provider's logs are and whether they are written: one sentence for an error or a
// notification about a provider that is down.
std::string ProviderLogHint(uint32_t permanentId);

}  // namespace qrvn::service

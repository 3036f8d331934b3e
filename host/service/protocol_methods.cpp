/*
 * Registers the two self-describing methods. version lists each provider the service knows with
 * its id, file and state, then its PBX type and model. For the type it prefers what a running
 * provider reports in its SYSTEM line's capabilities and otherwise falls back to the instance's
 * registry setting. rpc.discover returns the method catalog with the API schema attached under
 * "schema".
 */
#include "host/service/protocol_methods.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "host/lib/line_queries.h"
#include "host/lib/tapi_answer.h"
#include "host/service/method_catalog.h"
#include "host/service/provider_instance.h"
#include "host/service/telephony_service.h"
#include "qrvn/version.h"

namespace qrvn::service {
namespace {

// The PBX type a running provider identified: the low word of the first device-specific word
// of its SYSTEM line's capabilities. nullopt when the provider is not up or does not say.
std::optional<uint32_t> IdentifiedPbxType(TelephonyService& service, const Json& provider) {
  // Only a provider whose state is "up" is queried; any other state leaves the type to the
  // registry fallback in ProviderModelJson.
  if (provider.value("state", "") != "up") return std::nullopt;
  const auto base = provider.value("lineBase", uint32_t{0});
  const auto count = provider.value("lines", uint32_t{0});
  for (uint32_t device = base; device < base + count; ++device) {
    // Lines are found by name within the provider's own device range. The first SYSTEM line
    // decides, and a failed query ends the search rather than trying another line.
    if (service.LineNameOf(device) != "SYSTEM") continue;
    std::vector<uint8_t> buffer;
    if (host::QueryDevCaps(service.Host(), device, buffer) != 0) return std::nullopt;
    const host::TapiAnswer answer(buffer);
    const auto caps = answer.Fixed<LINEDEVCAPS>();
    const auto words = answer.Words(caps.dwDevSpecificSize, caps.dwDevSpecificOffset);
    // A zero low word counts as not saying: a first word of 0x00030000 gives nullopt, while
    // 0x00010002 gives type 2.
    if (!words || words->empty() || ((*words)[0] & 0xFFFF) == 0) return std::nullopt;
    return (*words)[0] & 0xFFFF;
  }
  return std::nullopt;
}

}  // namespace

void AddProtocolMethods(TelephonyService& service) {
  service.AddMethod("version", [&service](RpcCall&) {
    Json providers = Json::array();
    for (const Json& provider : service.ProviderStates()) {
      const auto id = provider["id"].get<uint32_t>();
      Json row = {{"id", id}, {"file", provider["file"]}, {"state", provider["state"]}};
      const Json model = ProviderModelJson(id, IdentifiedPbxType(service, provider));
      // The model fields are appended after id, file and state rather than replacing them.
      for (const auto& [name, value] : model.items()) row[name] = value;
      providers.push_back(std::move(row));
    }
    return RpcOutcome::Result(
        Json{{"api", kApiVersion}, {"qrvn", kVersion}, {"providers", std::move(providers)}});
  });
  service.AddMethod("rpc.discover", [](RpcCall&) {
    Json result = DescribeMethods();
    result["schema"] = ApiSchema();
    return RpcOutcome::Result(std::move(result));
  });
}

}  // namespace qrvn::service

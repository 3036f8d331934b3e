#include "host/service/protocol_methods.h"

#include "host/service/method_catalog.h"
#include "host/service/provider_instance.h"
#include "host/service/telephony_service.h"
#include "qrvn/version.h"

namespace qrvn::service {

void AddProtocolMethods(TelephonyService& service) {
  service.AddMethod("version", [&service](RpcCall&) {
    Json providers = Json::array();
    for (const Json& provider : service.ProviderStates()) {
      const auto id = provider["id"].get<uint32_t>();
      Json row = {{"id", id}, {"file", provider["file"]}, {"state", provider["state"]}};
      const Json model = ProviderModelJson(id);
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

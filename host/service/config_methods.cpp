// providerDialogData: a configuration block exchanged with a running provider.
#include "host/service/config_methods.h"

#include <cstdint>
#include <vector>

#include "host/service/telephony_service.h"

namespace qrvn::service {
namespace {

// The largest block taken: the fixed part and far more lines than a PBX offers.
constexpr size_t kMaxBlock = 1 << 20;

// The TSPI functions of the running provider with this permanent ID, found through one of its
// lines; null when none of its lines is up in the service.
const host::TspiTable* RunningProvider(host::TelephonyHost& host, uint32_t providerId) {
  for (uint32_t id = 0; id < host.LineCount(); ++id) {
    if (host.ProviderIdOf(id) == providerId) return host.ProviderOf(id);
  }
  return nullptr;
}

}  // namespace

void AddConfigMethods(TelephonyService& service) {
  service.AddMethod("providerDialogData", [&service](RpcCall& call) {
    RpcError error;
    const Json& provider = call.params.value("provider", Json());
    const Json& type = call.params.value("objectType", Json());
    const Json& block = call.params.value("block", Json());
    if (!provider.is_number_unsigned() || !type.is_number_unsigned() || !block.is_array() ||
        block.size() > kMaxBlock) {
      return RpcOutcome::Error(InvalidParams(
          "provider is a permanent provider ID, objectType a number, block an array of bytes"));
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(block.size());
    for (const Json& b : block) {
      if (!b.is_number_unsigned() || b.get<uint64_t>() > 255) {
        return RpcOutcome::Error(InvalidParams("block holds bytes (0 to 255)"));
      }
      bytes.push_back(b.get<uint8_t>());
    }
    const host::TspiTable* tspi = RunningProvider(service.Host(), provider.get<uint32_t>());
    if (tspi == nullptr || tspi->TSPI_providerGenericDialogData == nullptr) {
      // The caller answers from the provider's module in its own process instead.
      return RpcOutcome::Result(Json{{"running", false}});
    }
    const LONG result = tspi->TSPI_providerGenericDialogData(
        provider.get<uint32_t>(), type.get<uint32_t>(), bytes.empty() ? nullptr : bytes.data(),
        static_cast<DWORD>(bytes.size()));
    return RpcOutcome::Result(Json{{"running", true}, {"result", result}, {"block", bytes}});
  });
}

}  // namespace qrvn::service

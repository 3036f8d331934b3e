/*
 * Reads a provider instance's registry key to report the PBX model and where its logs are. The key
 * is named from the permanent ID as eight lowercase hex digits after a fixed base.
 * ProviderModelJson prefers an identified type over the stored PBXTYPE value and maps types 1 to 6
 * to model names. ProviderLogHint names the three daily log files and, unless DEBUG is nonzero,
 * adds how to turn logging on.
 */
#include "host/service/provider_instance.h"

#include <cstdio>
#include <optional>

#include "platform/files.h"
#include "platform/registry.h"

namespace qrvn::service {
namespace {

constexpr const char* kInstanceKeyBase = "SOFTWARE\\Tervolin\\VN2448\\PBX";

std::string InstanceKey(uint32_t permanentId) {
  char name[16];
  // %08x pads to eight lowercase digits, so ID 26 gives the suffix 0000001a; 16 bytes hold any
  // 32-bit value plus the terminator.
  std::snprintf(name, sizeof name, "%08x", permanentId);
  return kInstanceKeyBase + std::string(name);
}

// A DWORD of the instance's key; nullopt when the key or the value is missing.
std::optional<uint32_t> InstanceDword(uint32_t permanentId, const char* name) {
  platform::RegistryKey key;
  uint32_t value = 0;
  // A key that cannot be opened and a value that cannot be read both give nullopt, so callers
  // cannot tell them apart.
  if (platform::RegistryKey::Open(InstanceKey(permanentId), platform::RegAccess::Read, key) !=
          platform::RegResult::Ok ||
      key.QueryDword(name, value) != platform::RegResult::Ok) {
    return std::nullopt;
  }
  return value;
}

// The model names of the PBX types.
const char* ModelName(uint32_t type) {
  static constexpr const char* kModels[] = {"VN2448", "VN2448D", "VN1632",
                                            "VN9000", "VN9000D", "VN1224"};
  // Type 0 and types above 6 have no name and give null; type 3 maps to the third entry.
  return type >= 1 && type <= 6 ? kModels[type - 1] : nullptr;
}

}  // namespace

std::string ProviderKeyPath(uint32_t permanentId) {
  return "HKEY_LOCAL_MACHINE\\" + InstanceKey(permanentId);
}

Json ProviderModelJson(uint32_t permanentId, std::optional<uint32_t> identified) {
  const std::optional<uint32_t> type =
      identified ? identified : InstanceDword(permanentId, "PBXTYPE");
  // A type known from either source but without a name still reports its number, with pbxModel
  // null.
  const char* model = type ? ModelName(*type) : nullptr;
  return Json{{"pbxType", type ? Json(*type) : Json()},
              {"pbxModel", model != nullptr ? Json(model) : Json()}};
}

std::string ProviderLogHint(uint32_t permanentId) {
  const std::string folder = platform::SystemFolder();
  const std::string logs = "its logs are " + folder + "/QrvntapiDD.log, " + folder +
                           "/QrvntspDD.log and " + folder +
                           "/qrvnsdrvDD.log (DD the day of the month)";
  const std::optional<uint32_t> debug = InstanceDword(permanentId, "DEBUG");
  // A missing DEBUG value is treated like zero, so the hint then includes the instructions for
  // turning logging on.
  if (debug && *debug != 0) return logs;
  // The provider reads DEBUG when it starts.
  return logs + ", written only while DEBUG is on: `qrvn provider config " +
         std::to_string(permanentId) + " --set DEBUG=1` (in " + ProviderKeyPath(permanentId) +
         "), then start the provider again";
}

}  // namespace qrvn::service

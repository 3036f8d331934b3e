/*
 * Keeps the installed-provider list in the registry as a count plus numbered ID/file pairs, and
 * checks modules before they join it. ReadProviderList is the only reader. AddProvider and
 * RemoveProvider read the whole list, change it in memory and rewrite every pair through
 * WriteList, so the stored pairs end up numbered from 0 without gaps. LoadProviderModule and
 * FindInstalledModule write nothing: one checks a candidate module, the other looks for one
 * already listed.
 */
#include "host/lib/provider_list.h"

#include <algorithm>
#include <filesystem>

#include "tapi/tspi.h"

namespace qrvn::host {
namespace {

using platform::RegAccess;
using platform::RegistryKey;
using platform::RegResult;

// For index 3 these give "ProviderID3" and "ProviderFilename3", so a pair is found only by its
// position in the list.
std::string IdName(size_t index) {
  return "ProviderID" + std::to_string(index);
}
std::string FileName(size_t index) {
  return "ProviderFilename" + std::to_string(index);
}

// Writes the whole list back: the pairs 0..n-1, then removes stale pairs past the end.
RegResult WriteList(RegistryKey& key, const std::vector<ProviderEntry>& providers,
                    size_t oldCount) {
  for (size_t i = 0; i < providers.size(); ++i) {
    // A failed write returns at once, before NumProviders changes, so the stored count still
    // describes the old list.
    if (RegResult r = key.SetDword(IdName(i), providers[i].permanentId); r != RegResult::Ok) {
      return r;
    }
    if (RegResult r = key.SetString(FileName(i), providers[i].fileName); r != RegResult::Ok) {
      return r;
    }
  }
  for (size_t i = providers.size(); i < oldCount; ++i) {
    // Failures to delete are ignored, because NumProviders, written last, decides how many pairs
    // are read.
    key.DeleteValue(IdName(i));
    key.DeleteValue(FileName(i));
  }
  return key.SetDword("NumProviders", static_cast<uint32_t>(providers.size()));
}

}  // namespace

RegResult ReadProviderList(std::vector<ProviderEntry>& providers) {
  providers.clear();
  RegistryKey key;
  RegResult r = RegistryKey::Open(kProvidersKey, RegAccess::Read, key);
  // A missing key and a missing count both read as an empty list, not as an error.
  if (r == RegResult::NotFound) return RegResult::Ok;
  if (r != RegResult::Ok) return r;
  uint32_t count = 0;
  r = key.QueryDword("NumProviders", count);
  if (r == RegResult::NotFound) return RegResult::Ok;
  if (r != RegResult::Ok) return r;
  // Entries keep their order, but after a skip the later positions shift, and the next WriteList
  // stores them renumbered.
  for (uint32_t i = 0; i < count; ++i) {
    ProviderEntry entry;
    if (key.QueryDword(IdName(i), entry.permanentId) != RegResult::Ok ||
        key.QueryString(FileName(i), entry.fileName) != RegResult::Ok) {
      continue;  // a damaged pair is skipped, as the service skips a provider it cannot name
    }
    providers.push_back(entry);
  }
  return RegResult::Ok;
}

RegResult AddProvider(const std::string& fileName, uint32_t& permanentId) {
  std::vector<ProviderEntry> providers;
  if (RegResult r = ReadProviderList(providers); r != RegResult::Ok) return r;
  RegistryKey key;
  if (RegResult r = RegistryKey::Create(kProvidersKey, key); r != RegResult::Ok) return r;
  uint32_t next = 1;
  key.QueryDword("NextProviderID", next);
  // Never hand out an ID that is still in use, whatever NextProviderID says.
  for (const ProviderEntry& p : providers) next = std::max(next, p.permanentId + 1);
  permanentId = next;
  providers.push_back({next, fileName});
  if (RegResult r = key.SetDword("NextProviderID", next + 1); r != RegResult::Ok) return r;
  // Passing the new size as oldCount deletes no pairs; the appended entry takes the next index.
  return WriteList(key, providers, providers.size());
}

RegResult RemoveProvider(uint32_t permanentId) {
  std::vector<ProviderEntry> providers;
  if (RegResult r = ReadProviderList(providers); r != RegResult::Ok) return r;
  const size_t oldCount = providers.size();
  std::erase_if(providers, [&](const ProviderEntry& p) { return p.permanentId == permanentId; });
  // Every entry with this ID is removed; when none matched, nothing is written.
  if (providers.size() == oldCount) return RegResult::NotFound;
  RegistryKey key;
  if (RegResult r = RegistryKey::Open(kProvidersKey, RegAccess::Write, key); r != RegResult::Ok) {
    return r;
  }
  // Example: with pairs 0..2, removing the entry at 1 moves pair 2 to index 1, deletes the values
  // of index 2 and sets NumProviders to 2.
  return WriteList(key, providers, oldCount);
}

std::unique_ptr<platform::Module> LoadProviderModule(const std::string& fileName,
                                                     std::string& error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A bare name is looked up the way modules are; a path must name a file.
  if (fileName.find('/') != std::string::npos && !fs::is_regular_file(fileName, ec)) {
    error = fileName + ": no such file";
    return nullptr;
  }
  std::string loadError;
  std::unique_ptr<platform::Module> module = platform::Module::Load(fileName, &loadError);
  if (module == nullptr) {
    error = fileName + ": not a loadable module (" + loadError + ")";
    return nullptr;
  }
  // These are the four entry points StartProviderModule also refuses to run without.
  for (const char* name : {"TSPI_lineNegotiateTSPIVersion", "TSPI_providerEnumDevices",
                           "TSPI_providerInit", "TSPI_providerShutdown"}) {
    if (module->Symbol(name) == nullptr) {
      error = fileName + ": not a telephony service provider (no " + name + ")";
      return nullptr;
    }
  }
  return module;
}

std::optional<ProviderEntry> FindInstalledModule(const std::string& fileName) {
  std::vector<ProviderEntry> providers;
  if (ReadProviderList(providers) != RegResult::Ok) return std::nullopt;
  for (const ProviderEntry& p : providers) {
    std::error_code ec;
    // equivalent compares the files themselves; if either path is missing, the error goes to ec
    // and the two count as different.
    if (p.fileName == fileName || std::filesystem::equivalent(p.fileName, fileName, ec)) return p;
  }
  return std::nullopt;
}

}  // namespace qrvn::host

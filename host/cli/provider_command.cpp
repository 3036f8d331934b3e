// `qrvn provider`: the list of installed telephony providers, kept in the registry the way the
// Windows telephony service keeps it.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <string_view>

#include "host/cli/answer_fields.h"
#include "host/cli/cli.h"
#include "host/cli/host_session.h"
#include "host/lib/provider_list.h"
#include "host/service/service_client.h"
#include "provider/ui/config_layout.h"
#include "tapi/tspi.h"

namespace qrvn::cli {
namespace {

using platform::RegResult;

namespace config = provider::config;

constexpr std::string_view kUsage =
    "Usage:\n"
    "  qrvn provider add FILE      install a provider module (e.g. qrvntapi.tsp)\n"
    "  qrvn provider remove ID     remove the provider with permanent provider ID\n"
    "  qrvn provider list [--json] list the installed providers in start order\n"
    "  qrvn provider config ID [--set NAME=VALUE]... [--withhold EXTnnnn]... [--release "
    "EXTnnnn]...\n"
    "                              change a provider's settings\n"
    "\n"
    "add checks that FILE is a provider module not yet installed, writes the provider's entry\n"
    "(ProviderIDn, ProviderFilenamen) with the next permanent provider ID and runs the\n"
    "provider's own installation: it writes the instance's default values and, for qrvntapi.tsp,\n"
    "asks the PBX on the configured port for its model and number of lines; qrvntapi.tsp's\n"
    "defaults turn on RestoreCallsAtStart, with which a start takes up the PBX's calls.\n"
    "\n"
    "config exchanges the settings with the provider: inside the telephony service when it\n"
    "runs there, otherwise with the module loaded here. NAME is PBXTYPE, COMTYPE, COMPORTNO,\n"
    "COMSPEED, IPADDRESS, IPPORTNO, INITMSGWAIT, USEEXTVERSION, MSGWAITCALLBACK or DEBUG; the\n"
    "provider applies its own limits. --withhold and --release take an extension line away\n"
    "from applications or give it back (a running provider only; at once).\n";

// Needs exactly two positionals, the verb and FILE, and runs in a fixed order: load the module,
// refuse one already installed, write the registry entry to get an ID, then run the provider's
// installation.
int Add(const HostArgs& args, CommandIo& io) {
  if (args.positional.size() != 2 || args.positional[1].empty()) {
    io.err << "qrvn provider add: give one provider module file\n" << kUsage;
    return 1;
  }
  const std::string& file = args.positional[1];
  std::string error;
  // Loading comes first, so a file that is not a provider module never gets a registry entry.
  std::unique_ptr<platform::Module> module = host::LoadProviderModule(file, error);
  if (module == nullptr) {
    io.err << "qrvn provider add: " << error << "\n";
    return 1;
  }
  if (std::optional<host::ProviderEntry> installed = host::FindInstalledModule(file)) {
    io.err << "qrvn provider add: " << file << " is already installed as provider "
           << installed->permanentId << " (qrvn provider list)\n";
    return 1;
  }
  uint32_t id = 0;
  // AddProvider picks the next permanent provider ID and writes it into id.
  if (host::AddProvider(file, id) != RegResult::Ok) {
    io.err << "qrvn provider add: " << platform::RegistryLastError() << "\n";
    return 1;
  }
  // The provider's own installation runs in this process, with the module's own dialog
  // data entry point as the callback, as the control panel does it.
  auto install = module->Function<PFN_TUISPI_providerInstall>("TUISPI_providerInstall");
  auto dialogData =
      module->Function<PFN_TSPI_providerGenericDialogData>("TSPI_providerGenericDialogData");
  // A module that exports no TUISPI_providerInstall keeps its registry entry with no installation
  // step.
  if (install != nullptr) {
    const LONG result = install(dialogData, nullptr, id);
    if (result != 0) {
      // On a failed installation the provider's own removal runs when it is exported, and the
      // registry entry is taken back, so a failed add leaves no provider listed.
      if (auto remove = module->Function<PFN_TUISPI_providerRemove>("TUISPI_providerRemove")) {
        remove(dialogData, nullptr, id);
      }
      host::RemoveProvider(id);
      char code[16];
      // The provider's result is shown as eight upper-case hex digits.
      std::snprintf(code, sizeof code, "0x%08X", static_cast<uint32_t>(result));
      io.err << "qrvn provider add: the provider's installation failed (" << code
             << "): not installed\n";
      return 1;
    }
  }
  io.out << "Provider " << id << " added: " << file << "\n";
  return 0;
}

// One `qrvn provider config` run: the edits to make and where the provider answers.
struct ConfigRun {
  // The --set edits as upper-case NAME and VALUE text; Config checks both before the exchange
  // starts.
  std::vector<std::pair<std::string, std::string>> sets;
  // True for --withhold, false for --release; the extension text is kept as typed and compared
  // through NumberKey.
  std::vector<std::pair<std::string, bool>> lines;  // extension, withhold
  // Forward sets this to null the first time the service answers without a running dialog, so
  // every later exchange of the run goes to the local module.
  service::ServiceClient* service = nullptr;        // null: the module loaded here
  // The loaded module's TSPI_providerGenericDialogData, used whenever service is null.
  PFN_TSPI_providerGenericDialogData local = nullptr;
  // Set once the service has answered an exchange itself; it picks the "running in the telephony
  // service" wording of the report.
  bool inService = false;
  // Filled by ApplyEdits; when not empty, Config reports it and fails the run whatever the
  // provider returned.
  std::string error;
  // Left empty when no write command passed through the callback, which Config reports as a
  // cancelled dialog.
  std::vector<uint8_t> written;  // the block of the write command, as sent
};

// The run of this thread's config command: TAPI's callback carries no context of its own.
thread_local ConfigRun* t_configRun = nullptr;

// Where a setting of --set lives in the configuration block.
struct Field {
  // Byte offset of the setting inside the configuration block.
  uint32_t offset;
  uint32_t textSize;  // 0: a number; else the characters it keeps, plus one
};
// The settings --set names.
const std::map<std::string, Field, std::less<>>& ConfigFields() {
  // Built once on first use; std::less<> lets find take a string or a C string without building a
  // key.
  static const std::map<std::string, Field, std::less<>> fields = {
      {"PBXTYPE", {config::kPbxType, 0}},
      {"COMTYPE", {config::kComType, 0}},
      {"COMPORTNO", {config::kComPortNo, 0}},
      {"COMSPEED", {config::kComSpeed, 0}},
      {"IPADDRESS", {config::kIpAddress, config::kIpAddressSize}},
      {"IPPORTNO", {config::kIpPortNo, config::kIpPortNoSize}},
      {"INITMSGWAIT", {config::kInitMsgWait, 0}},
      {"USEEXTVERSION", {config::kUseExtVersion, 0}},
      {"MSGWAITCALLBACK", {config::kMsgWaitCallback, config::kMsgWaitStored + 1}},
      {"DEBUG", {config::kDebug, 0}},
  };
  return fields;
}

// A 32-bit number in decimal or, after 0x, hexadecimal.
std::optional<uint32_t> ParseNumber(const std::string& text) {
  // Ten characters bound both forms, ten decimal digits or 0x plus eight hex digits, so longer
  // text is rejected before any arithmetic.
  if (text.empty() || text.size() > 10) return std::nullopt;
  // "0x" alone is not taken as hex; it stays decimal text and its x is rejected below.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  uint64_t value = 0;
  for (char c : digits) {
    const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                  : hex && std::isxdigit(static_cast<unsigned char>(c))
                      ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                      : -1;
    if (d < 0) return std::nullopt;
    // uint64_t holds ten decimal digits without wrapping, so the range check below sees the true
    // value; "0x1A" gives 1*16+10 = 26 and "42" gives 42.
    value = value * (hex ? 16 : 10) + static_cast<uint64_t>(d);
  }
  // "4294967296" has ten digits but exceeds 32 bits and is rejected here.
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// The digits of a directory number without leading zeros ("EXT0105" and "105" give "105").
std::string NumberKey(std::string_view text) {
  // The prefix is stripped only when something follows it, so "EXT" alone is kept as it is.
  if (text.size() > 3 && (text.substr(0, 3) == "EXT" || text.substr(0, 3) == "ext")) {
    text.remove_prefix(3);
  }
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  return std::string(text);
}

// Makes the edits in the block the provider is about to store; false (with run.error) when an
// extension is not among its lines.
bool ApplyEdits(ConfigRun& run, uint8_t* block, uint32_t size) {
  // Config has already checked every name against ConfigFields and every number with ParseNumber,
  // so the find and the dereference below rely on that check.
  for (const auto& [name, value] : run.sets) {
    const Field& field = ConfigFields().find(name)->second;
    if (field.textSize != 0) {
      config::PutText(block, field.offset, field.textSize, value);
    } else {
      config::PutWord(block, field.offset, *ParseNumber(value));
    }
  }
  // The entry count comes from the block itself, not from the size the callback was given.
  const uint32_t count = config::Word(block, config::kEntryCount);
  for (const auto& [extension, withhold] : run.lines) {
    bool found = false;
    // The loop stops at count or at the first entry that would end beyond size, so a block shorter
    // than its count claims is never read past its end.
    for (uint32_t i = 0; i < count && config::BlockSize(i + 1) <= size; ++i) {
      uint8_t* entry = block + config::EntryOffset(i);
      // Compared without EXT prefix and leading zeros, so "EXT0105" matches "105"; every matching
      // entry is changed, not only the first.
      if (NumberKey(config::Text(entry, config::kEntryDial, config::kEntryDialSize)) !=
          NumberKey(extension)) {
        continue;
      }
      const uint16_t flag = config::Half(entry, config::kEntryControl);
      // Bit 0 of the control half-word marks the line withheld: withhold sets it, release clears
      // it, and the other bits are kept.
      config::PutHalf(entry, config::kEntryControl,
                      static_cast<uint16_t>(withhold ? flag | 1 : flag & ~1u));
      found = true;
    }
    // The first unmatched extension ends the edits; ConfigCallback then fails the write before
    // Forward, so the partly edited block never reaches the provider.
    if (!found) {
      // A block with no line entries is taken to mean the provider is not running, which gets its
      // own message.
      run.error = count == 0 ? "lines are withheld and given back only while the provider runs "
                               "(start qrvn serve)"
                             : "the provider has no extension line " + extension;
      return false;
    }
  }
  return true;
}

// The provider's dialog data entry point, inside the service or in this process.
LONG Forward(ConfigRun& run, DWORD_PTR id, DWORD type, uint8_t* block, DWORD size) {
  // With a service client, the block is first offered to the provider inside the service.
  if (run.service != nullptr) {
    service::Json params = {{"provider", static_cast<uint32_t>(id)},
                            {"objectType", type},
                            {"block", std::vector<uint8_t>(block, block + size)}};
    service::ServiceError error;
    std::optional<service::Json> answer = run.service->Call("providerDialogData", params, &error);
    // The service's block and result are used only when it reports the dialog running there; a
    // failed call or a not-running answer falls through to the local module.
    if (answer && answer->value(field::kDialogRunning, false)) {
      const auto returned = (*answer)[field::kDialogBlock].get<std::vector<uint8_t>>();
      // The answer is copied back into the caller's buffer in place, so it must have exactly the
      // caller's size.
      if (returned.size() != size) return LINEERR_OPERATIONFAILED;
      std::memcpy(block, returned.data(), size);
      run.inService = true;
      return (*answer)[field::kDialogResult].get<LONG>();
    }
    // Not running in the service: the module here answers from the registry from now on.
    run.service = nullptr;
  }
  // Also reached after the fallback above, so the same call is retried on the module loaded here.
  return run.local(id, type, block, size);
}

// The callback TUISPI_providerConfig exchanges the block through.
LONG ConfigCallback(DWORD_PTR id, DWORD type, LPVOID params, DWORD size) {
  // Without a run set by Config on this thread, or without a block, the exchange fails.
  ConfigRun* run = t_configRun;
  if (run == nullptr || params == nullptr) return LINEERR_OPERATIONFAILED;
  auto* block = static_cast<uint8_t*>(params);
  // A write is recognised by the command word of a block at least kFixedSize long; shorter blocks
  // and reads pass through unchanged.
  const bool write =
      size >= config::kFixedSize && config::Word(block, config::kCommand) == config::kWrite;
  if (write) {
    if (!ApplyEdits(*run, block, size)) return LINEERR_OPERATIONFAILED;
    // Recorded after the edits and before forwarding, so it is the block as sent whatever the
    // provider answers.
    run->written.assign(block, block + size);
  }
  return Forward(*run, id, type, block, size);
}

// Prints the settings a block holds and the lines it withholds.
void PrintConfig(const std::vector<uint8_t>& block, std::ostream& out) {
  // The same ten names as ConfigFields, printed in this fixed order.
  for (const char* name : {"PBXTYPE", "COMTYPE", "COMPORTNO", "COMSPEED", "IPADDRESS", "IPPORTNO",
                           "INITMSGWAIT", "USEEXTVERSION", "MSGWAITCALLBACK", "DEBUG"}) {
    const Field& field = ConfigFields().find(name)->second;
    out << "  " << name << "=";
    if (field.textSize != 0) {
      // textSize counts one for the terminator, so one less character is read.
      out << config::Text(block.data(), field.offset, field.textSize - 1);
    } else {
      out << config::Word(block.data(), field.offset);
    }
    out << "\n";
  }
  const uint32_t count = config::Word(block.data(), config::kEntryCount);
  std::string withheld;
  // Bounded like ApplyEdits: stops at count or at the first entry that would end beyond the block.
  for (uint32_t i = 0; i < count && config::BlockSize(i + 1) <= block.size(); ++i) {
    const uint8_t* entry = block.data() + config::EntryOffset(i);
    if ((config::Half(entry, config::kEntryControl) & 1) != 0) {
      withheld += " " + config::Text(entry, config::kEntryDial, config::kEntryDialSize);
    }
  }
  // The withheld line is printed only for a block that has line entries.
  if (count != 0)
    out << "  withheld from applications:" << (withheld.empty() ? " none" : withheld) << "\n";
}

// `qrvn provider config ID ...`.
int Config(const HostArgs& args, CommandIo& io) {
  // Needs exactly two positionals, the verb and the ID.
  const std::string text = args.positional.size() == 2 ? args.positional[1] : "";
  // At most nine digits, at most 999999999, so the stoul result always fits the 32-bit cast below.
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    io.err << "qrvn provider config: give one permanent provider ID (qrvn provider list)\n";
    return 1;
  }
  const auto id = static_cast<uint32_t>(std::stoul(text));
  ConfigRun run;
  // Options are handled in the order given; RunProviderCommand declares only --set, --withhold and
  // --release as taking values, and anything other than --set is treated as a line edit.
  for (const auto& [option, value] : args.options) {
    if (option == "--set") {
      const size_t eq = value.find('=');
      // Without an equals sign substr takes the whole text; the npos check below then rejects it.
      std::string name = value.substr(0, eq);
      // Upper-cased so that NAME matches in any case.
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      auto field = ConfigFields().find(name);
      if (eq == std::string::npos || field == ConfigFields().end()) {
        io.err << "qrvn provider config: --set takes NAME=VALUE with a NAME of qrvn provider "
                  "--help, not "
               << value << "\n";
        return 1;
      }
      const std::string v = value.substr(eq + 1);
      // A text value must leave room for the terminator, so its length must stay below textSize; a
      // number must be accepted by ParseNumber.
      if (field->second.textSize != 0 ? v.size() >= field->second.textSize : !ParseNumber(v)) {
        io.err << "qrvn provider config: " << name << " cannot be " << v << "\n";
        return 1;
      }
      run.sets.emplace_back(name, v);
    } else {
      run.lines.emplace_back(value, option == "--withhold");
    }
  }
  std::vector<host::ProviderEntry> providers;
  // The provider is looked up by permanent ID in the registry list.
  if (host::ReadProviderList(providers) != RegResult::Ok) {
    io.err << "qrvn provider config: " << platform::RegistryLastError() << "\n";
    return 1;
  }
  auto entry = std::find_if(providers.begin(), providers.end(),
                            [id](const host::ProviderEntry& p) { return p.permanentId == id; });
  if (entry == providers.end()) {
    io.err << "qrvn provider config: no provider has ID " << id << "\n";
    return 1;
  }
  std::string error;
  // The module is loaded here in every case: TUISPI_providerConfig runs in this process, and its
  // local entry point answers whenever the service does not.
  std::unique_ptr<platform::Module> module = host::LoadProviderModule(entry->fileName, error);
  if (module == nullptr) {
    io.err << "qrvn provider config: " << error << "\n";
    return 1;
  }
  auto configure = module->Function<PFN_TUISPI_providerConfig>("TUISPI_providerConfig");
  run.local =
      module->Function<PFN_TSPI_providerGenericDialogData>("TSPI_providerGenericDialogData");
  if (configure == nullptr || run.local == nullptr) {
    io.err << "qrvn provider config: " << entry->fileName << " has no configuration\n";
    return 1;
  }
  // A null client leaves service null, so every exchange goes to the local module.
  std::unique_ptr<service::ServiceClient> client = ConnectService(args.socket);
  run.service = client.get();
  // Changes given on the command line are made without a window: the provider shows its
  // dialog only where it finds a display.
  if (!run.sets.empty() || !run.lines.empty()) unsetenv("DISPLAY");
  return WithService("provider config", io.err, [&] {
    // Set only around the call, for the callback to find; cleared afterwards so no later callback
    // on this thread sees a run that has gone out of scope.
    t_configRun = &run;
    const LONG result = configure(&ConfigCallback, nullptr, id);
    t_configRun = nullptr;
    // An edit error is checked before the provider's result, since ApplyEdits makes the callback
    // fail and the provider's result then reflects that.
    if (!run.error.empty()) {
      io.err << "qrvn provider config: " << run.error << ": nothing changed\n";
      return 1;
    }
    if (result != 0) {
      io.err << "qrvn provider config: the provider refused the exchange\n";
      return 1;
    }
    // No write passed through the callback, so nothing was stored.
    if (run.written.empty()) {
      io.out << "Provider " << id << ": the dialog was cancelled, nothing changed.\n";
      return 0;
    }
    io.out << "Provider " << id << " configured ("
           << (run.inService ? "running in the telephony service" : "not running") << "):\n";
    PrintConfig(run.written, io.out);
    return 0;
  });
}

int Remove(const HostArgs& args, CommandIo& io) {
  const std::string text = args.positional.size() == 2 ? args.positional[1] : "";
  // The same ID check as Config: one to nine digits only.
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    io.err << "qrvn provider remove: give one permanent provider ID (qrvn provider list)\n";
    return 1;
  }
  const auto id = static_cast<uint32_t>(std::stoul(text));
  // NotFound gets its own message; any other failure shows the registry layer's last error.
  const RegResult r = host::RemoveProvider(id);
  if (r == RegResult::NotFound) {
    io.err << "qrvn provider remove: no provider has ID " << id << "\n";
    return 1;
  }
  if (r != RegResult::Ok) {
    io.err << "qrvn provider remove: " << platform::RegistryLastError() << "\n";
    return 1;
  }
  io.out << "Provider " << id << " removed.\n";
  return 0;
}

// Lists the providers in the order ReadProviderList returns them.
int List(const HostArgs& args, CommandIo& io) {
  std::vector<host::ProviderEntry> providers;
  if (host::ReadProviderList(providers) != RegResult::Ok) {
    io.err << "qrvn provider list: " << platform::RegistryLastError() << "\n";
    return 1;
  }
  if (args.json) {
    // ordered_json keeps id before file in each object.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const host::ProviderEntry& p : providers) {
      list.push_back({{"id", p.permanentId}, {"file", p.fileName}});
    }
    io.out << list.dump(2) << "\n";
    return 0;
  }
  if (providers.empty()) {
    io.out << "No providers installed.\n";
    return 0;
  }
  io.out << "ID    FILE\n";
  for (const host::ProviderEntry& p : providers) {
    std::string id = std::to_string(p.permanentId);
    // Pads the ID to six columns with at least one space: "12" gets four spaces, a seven-digit ID
    // gets one.
    io.out << id << std::string(id.size() < 6 ? 6 - id.size() : 1, ' ') << p.fileName << "\n";
  }
  return 0;
}

}  // namespace

int RunProviderCommand(std::span<const std::string> args, CommandIo& io) {
  const HostArgs parsed = ParseHostArgs(args, {.values = {"--set", "--withhold", "--release"}});
  if (parsed.help) {
    io.out << kUsage;
    return 0;
  }
  if (!parsed.error.empty()) {
    io.err << "qrvn provider: " << parsed.error << "\n" << kUsage;
    return 1;
  }
  // The verb is the first positional; each verb checks its remaining words itself.
  const std::string verb = parsed.positional.empty() ? "" : parsed.positional.front();
  if (verb == "add") return Add(parsed, io);
  if (verb == "remove") return Remove(parsed, io);
  if (verb == "config") return Config(parsed, io);
  // list takes no further words; extra words or an unknown or missing verb print the usage and
  // exit with 1.
  if (verb == "list" && parsed.positional.size() == 1) return List(parsed, io);
  io.err << kUsage;
  return 1;
}

}  // namespace qrvn::cli

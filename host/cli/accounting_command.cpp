// `qrvn accounting`: the call-accounting records of a provider read back from its queue file,
// while the provider may be writing it. The file is found as the provider finds it (its
// ACCINFOFILEPATH and ACCINFOMAXSIZE values) and read without the provider's lock; a slot
// being written reads as empty and is shown once the provider has finished it.
#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "host/cli/cli.h"
#include "host/cli/host_session.h"
#include "host/cli/service_action.h"
#include "host/lib/provider_list.h"
#include "host/lib/stop_request.h"
#include "host/service/accounting_json.h"
#include "host/service/json_forms.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "tapi/qrvn_accounting.h"

namespace qrvn::cli {
namespace {

constexpr std::string_view kUsage =
    "Usage: qrvn accounting [--follow] [--json] [--since SEQ] [--provider ID]\n"
    "       qrvn accounting get SEQ [--json] [--line LINE] [--socket PATH]\n"
    "\n"
    "Prints the call-accounting records the provider keeps in its queue file (qrvnsmdr.que in\n"
    "the folder of its ACCINFOFILEPATH value, $QRVN_ROOT/system by default), oldest first: the\n"
    "sequence number, when the call began by the PBX's clock (YYYY-MM-DDThh:mm:ss; the packed\n"
    "word in hex when it names no real moment), call kind and type, the calling and the\n"
    "called party, talk and ring time, the number dialled, the description and the texts the\n"
    "PBX gives no meaning (by its tag). --json prints one JSON object per\n"
    "record and line. --since SEQ starts at that sequence number. --follow goes on printing\n"
    "records as the provider stores them until Ctrl+C. --provider ID (the permanent provider\n"
    "ID, decimal or 0x-hex) chooses the provider when several are installed; the first is\n"
    "taken otherwise.\n"
    "\n"
    "get SEQ asks the provider for the record with that sequence number through the telephony\n"
    "service (qrvn serve) and prints it as above: a table row, or its JSON object with --json.\n"
    "--line names the provider's SYSTEM line when the service has several providers (default\n"
    "SYSTEM, the first). It fails (status 1) when the record was overwritten or never written.\n"
    "Exit status: 0 done, 1 no provider or no queue file, 2 bad arguments, 3 the file is\n"
    "damaged (of the wrong size for ACCINFOMAXSIZE, or its header cannot be read).\n";

constexpr int kExitNoFile = 1;
constexpr int kExitUsage = 2;
constexpr int kExitDamaged = 3;
// How often --follow looks for new records.
constexpr uint32_t kFollowPollMs = 250;

struct Options {
  bool follow = false;
  bool json = false;
  bool help = false;
  std::optional<uint32_t> since;
  std::optional<uint32_t> provider;
  std::string bad;  // the argument that could not be taken
};

std::optional<uint32_t> Number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (*end != '\0' || text[0] == '-' || value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(value);
}

Options Parse(std::span<const std::string> args) {
  const HostArgs parsed =
      ParseHostArgs(args, {.values = {"--since", "--provider"}, .flags = {"-f,--follow"}});
  Options o{.follow = !parsed.flags.empty(), .json = parsed.json, .help = parsed.help};
  o.bad = parsed.error;
  if (o.bad.empty() && !parsed.positional.empty()) {
    o.bad = "unexpected argument \"" + parsed.positional[0] + "\"";
  }
  for (const auto& [option, text] : parsed.options) {
    const std::optional<uint32_t> value = Number(text);
    if (!value && o.bad.empty()) o.bad = option + " takes a number, not \"" + text + "\"";
    (option == "--since" ? o.since : o.provider) = value;
  }
  return o;
}

// Where the queue file is and how many slots it has.
struct Location {
  std::string path;
  uint32_t slots = tapi::kDefaultQueueSlots;
};

// The queue file of the chosen provider, from its registry values; false with a message.
bool Locate(const Options& o, Location& where, std::string& problem) {
  std::vector<host::ProviderEntry> providers;
  if (host::ReadProviderList(providers) != platform::RegResult::Ok) {
    problem = "the provider list cannot be read from the registry";
    return false;
  }
  uint32_t id = 0;
  if (o.provider) {
    const bool installed = std::any_of(providers.begin(), providers.end(),
                                       [&](const auto& p) { return p.permanentId == *o.provider; });
    if (!installed) {
      problem = "no provider with ID " + std::to_string(*o.provider) + " is installed";
      return false;
    }
    id = *o.provider;
  } else if (!providers.empty()) {
    id = providers.front().permanentId;
  } else {
    problem = "no telephony provider is installed";
    return false;
  }
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", id);
  std::string folder = platform::SystemFolder();
  uint32_t setting = tapi::kDefaultQueueSlots;
  platform::RegistryKey key;
  if (platform::RegistryKey::Open(std::string(tapi::kQrvnProviderKeyBase) + hex,
                                  platform::RegAccess::Read, key) == platform::RegResult::Ok) {
    // The provider reads the folder into a 256-byte buffer with its terminator.
    if (key.QueryString(tapi::kAccountingFolderValue, folder) == platform::RegResult::Ok &&
        folder.size() > 255) {
      folder.resize(255);
    }
    if (key.QueryDword(tapi::kAccountingSlotsValue, setting) != platform::RegResult::Ok) {
      setting = tapi::kDefaultQueueSlots;
    }
  }
  where.path = tapi::QueueFilePath(folder);
  where.slots = tapi::QueueSlotsFromSetting(setting);
  return true;
}

// The open queue file, checked: its size fits the slot count and its header reads.
class Queue {
 public:
  // Opens and checks the file; on failure the exit status and a message.
  int Open(const Location& where, std::string& problem) {
    where_ = where;
    file_ = platform::ReadOnlyFile::Open(where.path);
    if (file_ == nullptr) {
      problem = where.path + ": no queue file (the provider creates it when it starts)";
      return kExitNoFile;
    }
    const int64_t size = file_->Size();
    if (size != static_cast<int64_t>(tapi::QueueFileSize(where.slots))) {
      problem = where.path + ": damaged queue file: " + std::to_string(size) + " bytes, not the " +
                std::to_string(tapi::QueueFileSize(where.slots)) + " of " +
                std::to_string(where.slots) + " slots (ACCINFOMAXSIZE)";
      return kExitDamaged;
    }
    std::array<uint8_t, tapi::kQueueHeaderSize> header{};
    if (file_->ReadAt(0, header.data(), header.size()) != static_cast<int64_t>(header.size())) {
      problem = where.path + ": damaged queue file: its header cannot be read";
      return kExitDamaged;
    }
    next_ = tapi::LoadWord(header, tapi::kQueueNextSequenceOffset);
    return 0;
  }
  uint32_t Next() const { return next_; }
  uint32_t Slots() const { return where_.slots; }
  // The record in a slot when it decodes and lies in its own slot.
  std::optional<tapi::DecodedSlot> Slot(uint32_t slot, std::optional<uint32_t> sequence) {
    std::vector<uint8_t> bytes(tapi::kQueueSlotSize);
    const tapi::ReadAtFunction read = [this](uint64_t at, void* out, size_t size) {
      return file_->ReadAt(at, out, size);
    };
    tapi::DecodedSlot decoded;
    if (!tapi::ReadSlotStable(read, slot, bytes) ||
        tapi::DecodeSlot(bytes, sequence, decoded) != tapi::SlotState::Valid ||
        tapi::SlotOfSequence(decoded.sequence, where_.slots) != slot) {
      return std::nullopt;
    }
    return decoded;
  }

 private:
  Location where_;
  std::unique_ptr<platform::ReadOnlyFile> file_;
  uint32_t next_ = 0;
};

void PrintHeading(std::ostream& out) {
  out << service::AccountingTableHeading();
}

void Print(std::ostream& out, bool json, const tapi::DecodedSlot& slot) {
  const service::Json record = service::AccountingRecordJson(slot);
  out << (json ? service::DumpLine(record) + "\n" : service::AccountingTableRow(record))
      << std::flush;
}

// The request of `qrvn accounting get SEQ`.
ServiceRequest GetRequest(HostArgs& parsed) {
  const std::vector<std::string>& p = parsed.positional;
  std::optional<uint32_t> sequence = p.size() == 2 ? Number(p[1]) : std::nullopt;
  if (!sequence) return {.error = "get takes one sequence number"};
  ServiceRequest r{.method = "readAccountingRecord", .params = {{"sequence", *sequence}}};
  AddLineOption(parsed, r.params, &r.error);
  return r;
}

// `qrvn accounting get SEQ`: --json is taken here rather than by the action command, so that
// the record prints as one line as the file reader prints it (with the service's connectionId).
int RunGet(std::span<const std::string> args, CommandIo& io) {
  std::vector<std::string> rest;
  bool json = false;
  for (const std::string& arg : args) {
    const bool jsonFlag = arg == "--json" || arg == "-j";
    json = json || jsonFlag;
    if (!jsonFlag) rest.push_back(arg);
  }
  return RunActionCommand("accounting", kUsage, {.values = {"--line"}}, GetRequest, rest, io,
                          [json](const service::Json& record, std::ostream& out) {
                            if (json) {
                              out << service::DumpLine(record) << "\n";
                            } else {
                              out << service::AccountingTableHeading()
                                  << service::AccountingTableRow(record);
                            }
                          });
}

// True when a comes at or after b in the sequence (wrap-around taken into account).
bool AtOrAfter(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a - b) >= 0;
}

// Prints every record in the file from since on, oldest first; the sequence after the last.
uint32_t PrintAll(Queue& queue, const Options& o, std::ostream& out) {
  std::vector<tapi::DecodedSlot> records;
  for (uint32_t slot = 0; slot < queue.Slots(); ++slot) {
    std::optional<tapi::DecodedSlot> found = queue.Slot(slot, std::nullopt);
    if (found && (!o.since || AtOrAfter(found->sequence, *o.since))) records.push_back(*found);
  }
  // Oldest first: by distance from the oldest number the ring can still hold.
  const uint32_t oldest = queue.Next() - queue.Slots();
  std::sort(records.begin(), records.end(), [&](const auto& a, const auto& b) {
    return a.sequence - oldest < b.sequence - oldest;
  });
  for (const tapi::DecodedSlot& record : records) Print(out, o.json, record);
  if (!records.empty()) return records.back().sequence + 1;
  return o.since && AtOrAfter(*o.since, queue.Next()) ? *o.since : queue.Next();
}

// Prints the records stored since want; the sequence after the last one looked at.
uint32_t PrintNew(Queue& queue, uint32_t want, bool json, std::ostream& out) {
  // Records older than the ring holds are gone.
  if (queue.Next() - want > queue.Slots() && AtOrAfter(queue.Next(), want)) {
    want = queue.Next() - queue.Slots();
  }
  for (; AtOrAfter(queue.Next(), want + 1); ++want) {
    std::optional<tapi::DecodedSlot> found =
        queue.Slot(tapi::SlotOfSequence(want, queue.Slots()), want);
    if (found) Print(out, json, *found);
  }
  return want;
}

}  // namespace

int RunAccountingCommand(std::span<const std::string> args, CommandIo& io) {
  if (!args.empty() && args[0] == "get") return RunGet(args, io);
  const Options o = Parse(args);
  if (o.help) {
    io.out << kUsage;
    return 0;
  }
  if (!o.bad.empty()) {
    io.err << "qrvn accounting: " << o.bad << "\n" << ActionUsage("accounting", kUsage, "");
    return kExitUsage;
  }
  Location where;
  std::string problem;
  if (!Locate(o, where, problem)) {
    io.err << "qrvn accounting: " << problem << "\n";
    return kExitNoFile;
  }
  Queue queue;
  if (const int status = queue.Open(where, problem); status != 0) {
    io.err << "qrvn accounting: " << problem << "\n";
    return status;
  }
  if (!o.json) PrintHeading(io.out);
  uint32_t want = PrintAll(queue, o, io.out);
  if (!o.follow) return 0;

  host::StopRequest ownStop;
  host::StopRequest& stop = io.stop != nullptr ? *io.stop : ownStop;
  host::StopOnSignals signals(stop);
  // One more look after the stop request, so that everything stored before it is shown.
  for (bool stopping = false; !stopping;) {
    stopping = stop.Wait(kFollowPollMs);
    // Opened afresh each time: the provider may have rebuilt the file meanwhile.
    if (const int status = queue.Open(where, problem); status != 0) {
      io.err << "qrvn accounting: " << problem << "\n";
      return status;
    }
    want = PrintNew(queue, want, o.json, io.out);
  }
  return 0;
}

}  // namespace qrvn::cli

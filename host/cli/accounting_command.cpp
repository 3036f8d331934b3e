// `qrvn accounting`: the call-accounting records of a provider read back from its queue file,
// while the provider may be writing it. The file is found as the provider finds it (its
// ACCINFOFILEPATH and ACCINFOMAXSIZE values) and read without the provider's lock; a slot
// being written reads as empty and is shown once the provider has finished it.
#include <nlohmann/json.hpp>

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
#include "host/lib/provider_list.h"
#include "host/lib/stop_request.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "tapi/qrvn_accounting.h"

namespace qrvn::cli {
namespace {

constexpr std::string_view kUsage =
    "Usage: qrvn accounting [--follow] [--json] [--since SEQ] [--provider ID]\n"
    "\n"
    "Prints the call-accounting records the provider keeps in its queue file (qrvnsmdr.que in\n"
    "the folder of its ACCINFOFILEPATH value, $QRVN_ROOT/system by default), oldest first: the\n"
    "sequence number, the date and time (MM-DD hh:mm, and the PBX's further date field in\n"
    "parentheses), call kind and type, both parties, both durations and the further texts by\n"
    "their PBX tag. --json prints one JSON object per record and line. --since SEQ starts at\n"
    "that sequence number. --follow goes on printing records as the provider stores them\n"
    "until Ctrl+C. --provider ID (the permanent provider ID, decimal or 0x-hex) chooses the\n"
    "provider when several are installed; the first is taken otherwise.\n"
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
  Options o;
  for (size_t i = 0; i < args.size() && o.bad.empty(); ++i) {
    const std::string& a = args[i];
    if (a == "--follow" || a == "-f") {
      o.follow = true;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else if ((a == "--since" || a == "--provider") && i + 1 < args.size()) {
      const std::optional<uint32_t> value = Number(args[++i]);
      if (!value) o.bad = a + " " + args[i];
      (a == "--since" ? o.since : o.provider) = value;
    } else {
      o.bad = a;
    }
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

std::string Duration(uint32_t seconds) {
  char text[24];
  std::snprintf(text, sizeof text, "%u:%02u:%02u", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return text;
}

std::string OrDash(const std::string& text) {
  return text.empty() ? "-" : text;
}

std::string Optional(uint32_t value) {
  return value == 0xFFFFFFFF ? "-" : std::to_string(value);
}

nlohmann::json Json(const tapi::DecodedSlot& slot) {
  const tapi::AccountingRecord& r = slot.record;
  const tapi::DateTimeParts t = tapi::SplitDateTime(r.dateTime);
  auto optional = [](uint32_t v) { return v == 0xFFFFFFFF ? nlohmann::json() : nlohmann::json(v); };
  nlohmann::json texts = nlohmann::json::object();
  for (size_t i = 2; i < tapi::kRecordTexts.size(); ++i) {
    if (!r.texts[i].empty()) texts[std::to_string(tapi::kRecordTexts[i].tag)] = r.texts[i];
  }
  return {{"sequence", slot.sequence},
          {"dateTime", r.dateTime},
          {"month", t.month},
          {"day", t.day},
          {"hour", t.hour},
          {"minute", t.minute},
          {"dateHigh", t.high},
          {"kind", r.callKind},
          {"type", optional(r.callType)},
          {"value", optional(r.byteValue)},
          {"decimal", r.decimal},
          {"duration1", r.duration1},
          {"duration2", r.duration2},
          {"tag17", r.tag17},
          {"party1", r.texts[0]},
          {"party2", r.texts[1]},
          {"texts", texts}};
}

void PrintHeading(std::ostream& out) {
  out << "SEQ         DATE/TIME          KIND TYPE PARTY1           PARTY2           DURATION1 "
         "DURATION2 TEXTS\n";
}

void Print(std::ostream& out, bool json, const tapi::DecodedSlot& slot) {
  if (json) {
    out << Json(slot).dump() << "\n" << std::flush;
    return;
  }
  const tapi::AccountingRecord& r = slot.record;
  std::string texts;
  for (size_t i = 2; i < tapi::kRecordTexts.size(); ++i) {
    if (r.texts[i].empty()) continue;
    texts += (texts.empty() ? "" : " ") + std::to_string(tapi::kRecordTexts[i].tag) + "=\"" +
             r.texts[i] + "\"";
  }
  char row[160];
  std::snprintf(row, sizeof row, "%-11u %-18s %-4u %-4s %-16s %-16s %-9s %-9s ", slot.sequence,
                tapi::FormatDateTime(r.dateTime).c_str(), r.callKind, Optional(r.callType).c_str(),
                OrDash(r.texts[0]).c_str(), OrDash(r.texts[1]).c_str(),
                Duration(r.duration1).c_str(), Duration(r.duration2).c_str());
  out << row << OrDash(texts) << "\n" << std::flush;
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
  const Options o = Parse(args);
  if (o.help) {
    io.out << kUsage;
    return 0;
  }
  if (!o.bad.empty()) {
    io.err << "qrvn accounting: cannot take " << o.bad << "\n" << kUsage;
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

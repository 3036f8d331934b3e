// `qrvn accounting` on queue files written here the way the provider writes them: the records in
// sequence order across the ring's wrap, --since, --json, --provider, slots that do not decode,
// files that are missing or damaged, and --follow printing records as they are stored.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/cli/cli.h"
#include "host/lib/provider_list.h"
#include "host/lib/stop_request.h"
#include "platform/registry.h"
#include "tapi/qrvn_accounting.h"
#include "tapi/qrvn_device_requests.h"
#include "tests/host/command_run.h"
#include "tests/support/temp_root.h"

namespace qrvn::cli {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kSlots = 500;

class AccountingCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { id_ = AddProvider(root_.File("acc"), kSlots); }

  // Installs a provider whose queue file lives in folder with this many slots.
  uint32_t AddProvider(const std::string& folder, uint32_t slots) {
    uint32_t id = 0;
    EXPECT_EQ(host::AddProvider("qrvntapi.tsp", id), platform::RegResult::Ok);
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", id);
    platform::RegistryKey key;
    EXPECT_EQ(platform::RegistryKey::Create(std::string(tapi::kQrvnProviderKeyBase) + hex, key),
              platform::RegResult::Ok);
    key.SetString("ACCINFOFILEPATH", folder + "/");
    key.SetDword("ACCINFOMAXSIZE", slots);
    std::filesystem::create_directories(folder);
    return id;
  }
  std::string Path(const std::string& folder = "") {
    return tapi::QueueFilePath(folder.empty() ? root_.File("acc") : folder);
  }
  // A new empty file for the slots.
  void Create(uint32_t slots = kSlots, const std::string& folder = "") {
    std::ofstream out(Path(folder), std::ios::binary | std::ios::trunc);
    const Bytes zeros(tapi::QueueFileSize(slots), 0);
    out.write(reinterpret_cast<const char*>(zeros.data()),
              static_cast<std::streamsize>(zeros.size()));
  }
  static tapi::AccountingRecord Record(const std::string& mark) {
    tapi::AccountingRecord r;
    r.callKind = 1;
    r.callType = 5;
    r.dateTime = tapi::PackClockValue(10, 31, 13, 5, 3);
    r.decimal = 2026;
    r.duration1 = 3723;
    r.texts[0] = "101";
    r.texts[1] = "12";
    r.texts[4] = mark;
    return r;
  }
  // Stores a record as the provider does: the slot, then the header's next sequence.
  void Store(uint32_t sequence, const std::string& mark, uint32_t slots = kSlots,
             const std::string& folder = "") {
    Bytes slot = tapi::EncodeSlot(sequence, tapi::EncodeRecord(Record(mark)));
    Patch(tapi::SlotOffset(tapi::SlotOfSequence(sequence, slots)), slot, folder);
    Bytes next(4);
    tapi::StoreWord(next, 0, sequence + 1);
    Patch(tapi::kQueueNextSequenceOffset, next, folder);
  }
  void Patch(uint64_t offset, const Bytes& bytes, const std::string& folder = "") {
    std::fstream file(Path(folder), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  // The sequence numbers of the --json lines.
  static std::vector<uint32_t> Sequences(const std::string& out) {
    std::vector<uint32_t> sequences;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      sequences.push_back(nlohmann::json::parse(line).at("sequence").get<uint32_t>());
    }
    return sequences;
  }

  testing::TempRoot root_;
  uint32_t id_ = 0;
};

TEST_F(AccountingCommandTest, PrintsTheRecordsOldestFirstAcrossTheWrap) {
  Create();
  for (uint32_t s = 0; s < 503; ++s) Store(s, "m" + std::to_string(s));
  const Outcome all = Qrvn({"accounting", "--json"});
  ASSERT_EQ(all.status, 0) << all.err;
  std::vector<uint32_t> expected;
  for (uint32_t s = 3; s < 503; ++s) expected.push_back(s);
  EXPECT_EQ(Sequences(all.out), expected);

  const Outcome since = Qrvn({"accounting", "--json", "--since", "501"});
  EXPECT_EQ(Sequences(since.out), (std::vector<uint32_t>{501, 502}));
  const nlohmann::json first = nlohmann::json::parse(since.out.substr(0, since.out.find('\n')));
  EXPECT_EQ(first.at("calling"), "101");
  EXPECT_EQ(first.at("called"), "12");
  EXPECT_EQ(first.at("callType"), 5);
  EXPECT_EQ(first.at("value"), nullptr);
  EXPECT_EQ(first.at("start"), "2026-10-31T13:05:03");
  EXPECT_EQ(first.at("talkSeconds"), 3723);
  EXPECT_EQ(first.at("dialled"), "m501");

  const Outcome table = Qrvn({"accounting", "--since", "502"});
  ASSERT_EQ(table.status, 0);
  EXPECT_NE(table.out.find("SEQ"), std::string::npos);
  const std::string row = table.out.substr(table.out.find("\n502 ") + 1);
  for (const char* part :
       {"2026-10-31T13:05:03", " 101 ", " 12 ", "1:02:03", "0:00:00", "dialled=\"m502\""}) {
    EXPECT_NE(row.find(part), std::string::npos) << part << " in " << row;
  }
  EXPECT_EQ(table.out.find("m501"), std::string::npos);
}

// The start of a call as the PBX sends it (tag 8, a PBX clock block: seconds, day of the week,
// 12-hour clock with 0x40 for p.m., minute, month, day, century, year, in BCD), converted as the
// provider stores it, shown by `qrvn accounting` as an ISO 8601 time by the PBX's clock.
TEST_F(AccountingCommandTest, ShowsEachRecordsStartAsATimestamp) {
  struct Case {
    const char* name;
    std::array<uint8_t, 8> clock;
    const char* timestamp;  // null: the record names no real moment
  };
  const Case cases[] = {
      {"late evening", {0x24, 0, 0x51, 0x12, 0x12, 0x13, 0x20, 0x26}, "2026-12-13T23:12:24"},
      {"morning, last second of a minute",
       {0x59, 2, 0x09, 0x05, 0x03, 0x09, 0x20, 0x04},
       "2004-03-09T09:05:59"},
      {"noon", {0x00, 4, 0x52, 0x00, 0x10, 0x01, 0x20, 0x26}, "2026-10-01T12:00:00"},
      {"midnight", {0x30, 5, 0x12, 0x01, 0x01, 0x01, 0x20, 0x27}, "2027-01-01T00:01:30"},
      {"one in the afternoon",
       {0x09, 2, 0x41, 0x05, 0x03, 0x09, 0x20, 0x04},
       "2004-03-09T13:05:09"},
      {"a leap day", {0x01, 2, 0x08, 0x00, 0x02, 0x29, 0x20, 0x28}, "2028-02-29T08:00:01"},
      {"the century left out",
       {0x05, 1, 0x10, 0x30, 0x06, 0x15, 0x00, 0x99},
       "1999-06-15T10:30:05"},
      {"29 February of a common year", {0x01, 0, 0x08, 0x00, 0x02, 0x29, 0x20, 0x27}, nullptr},
      {"month 13", {0x01, 0, 0x08, 0x00, 0x13, 0x01, 0x20, 0x26}, nullptr},
      {"60 seconds", {0x60, 0, 0x08, 0x00, 0x01, 0x01, 0x20, 0x26}, nullptr},
  };
  Create();
  uint32_t sequence = 0;
  for (const Case& c : cases) {
    tapi::AccountingRecord r = Record(c.name);
    r.dateTime = tapi::DateTimeFromBcd(c.clock);
    r.decimal = tapi::DecimalFromBcd(c.clock);
    Patch(tapi::SlotOffset(sequence), tapi::EncodeSlot(sequence, tapi::EncodeRecord(r)));
    ++sequence;
  }
  Bytes next(4);
  tapi::StoreWord(next, 0, sequence);
  Patch(tapi::kQueueNextSequenceOffset, next);

  const Outcome json = Qrvn({"accounting", "--json"});
  const Outcome table = Qrvn({"accounting"});
  ASSERT_EQ(json.status, 0) << json.err;
  ASSERT_EQ(table.status, 0) << table.err;
  std::istringstream jsonLines(json.out);
  std::istringstream rows(table.out);
  std::string row;
  std::getline(rows, row);  // the heading
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line;
    ASSERT_TRUE(std::getline(jsonLines, line));
    ASSERT_TRUE(std::getline(rows, row));
    const nlohmann::json record = nlohmann::json::parse(line);
    if (c.timestamp == nullptr) {
      EXPECT_TRUE(record.at("start").is_null()) << line;
      // The table shows the word as it is.
      EXPECT_NE(row.find(" 0x"), std::string::npos) << row;
    } else {
      EXPECT_EQ(record.at("start"), c.timestamp);
      EXPECT_NE(row.find(std::string(" ") + c.timestamp + " "), std::string::npos) << row;
    }
  }
}

TEST_F(AccountingCommandTest, SlotsThatDoNotDecodeAreSkipped) {
  Create();
  for (uint32_t s = 0; s < 4; ++s) Store(s, "m" + std::to_string(s));
  // 1: a store that did not finish (date-and-time word 0); 2: a text without its terminator.
  Patch(tapi::SlotOffset(1) + tapi::kSlotDateTimeOffset, Bytes(4, 0));
  Patch(tapi::SlotOffset(2) + tapi::kSlotRecordOffset + 148 + 3, Bytes{'x'});
  // A record in a slot that is not its own.
  Bytes stray = tapi::EncodeSlot(7, tapi::EncodeRecord(Record("stray")));
  Patch(tapi::SlotOffset(9), stray);
  const Outcome out = Qrvn({"accounting", "--json"});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(Sequences(out.out), (std::vector<uint32_t>{0, 3}));
}

TEST_F(AccountingCommandTest, MissingOrDamagedFilesAreRefused) {
  const Outcome missing = Qrvn({"accounting"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no queue file"), std::string::npos) << missing.err;

  Create(600);  // the provider is set for 500 slots
  const Outcome wrong = Qrvn({"accounting"});
  EXPECT_EQ(wrong.status, 3);
  EXPECT_NE(wrong.err.find("damaged queue file"), std::string::npos) << wrong.err;
  EXPECT_TRUE(wrong.out.empty());
  std::filesystem::resize_file(Path(), 10);
  EXPECT_EQ(Qrvn({"accounting"}).status, 3);

  EXPECT_EQ(Qrvn({"accounting", "--since"}).status, 2);
  EXPECT_EQ(Qrvn({"accounting", "--since", "x"}).status, 2);
  EXPECT_EQ(Qrvn({"accounting", "--provider", "4711"}).status, 1);
}

TEST_F(AccountingCommandTest, ProviderChoosesTheQueueFile) {
  const std::string other = root_.File("other");
  const uint32_t second = AddProvider(other, 700);
  Create();
  Store(0, "first provider");
  Create(700, other);
  Store(5, "second provider", 700, other);
  const Outcome chosen = Qrvn({"accounting", "--json", "--provider", std::to_string(second)});
  ASSERT_EQ(chosen.status, 0) << chosen.err;
  EXPECT_NE(chosen.out.find("second provider"), std::string::npos);
  const Outcome first = Qrvn({"accounting", "--json"});
  EXPECT_NE(first.out.find("first provider"), std::string::npos);
}

TEST_F(AccountingCommandTest, FollowPrintsRecordsAsTheyAreStored) {
  Create();
  Store(0, "before");
  WatchedOutput outBuf;
  WatchedOutput errBuf;
  std::istringstream in;
  std::ostream out(&outBuf);
  std::ostream err(&errBuf);
  host::StopRequest stop;
  CommandIo io{in, out, err, &stop};
  int status = -1;
  const std::vector<std::string> args = {"accounting", "--follow", "--json"};
  std::thread follow([&] { status = RunCli(args, io); });
  ASSERT_TRUE(outBuf.WaitFor("\"sequence\":0"));
  Store(1, "after");
  ASSERT_TRUE(outBuf.WaitFor("\"sequence\":1"));
  // A record stored just before the stop request is still shown.
  Store(2, "last");
  stop.Request();
  follow.join();
  EXPECT_EQ(status, 0) << errBuf.Text();
  EXPECT_EQ(Sequences(outBuf.Text()), (std::vector<uint32_t>{0, 1, 2}));
}

}  // namespace
}  // namespace qrvn::cli

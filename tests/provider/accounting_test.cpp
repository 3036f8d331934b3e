// Call accounting: the conversions of the PBX's tags, SMDRInfoInform on the SYSTEM line,
// CallAccountingInfo through the real dispatch path into the queue file and the line's status
// area, the ring of slots with its announcements, pacing per address by a manual clock, a
// queue file that goes wrong while the provider runs, and stores cut after each of their
// writes (a killed process) or with their unflushed writes partly on the disk (a power cut).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "provider/core/line_events.h"
#include "provider/core/paced_reports.h"
#include "provider/queries/initial_blocks.h"
#include "provider/session/accounting_events.h"
#include "provider/session/queue_file.h"
#include "scripted_pbx.h"
#include "tapi/qrvn_accounting.h"
#include "tapi/qrvn_device_requests.h"

namespace qrvn::provider {
namespace {

using namespace testing;
using Bytes = std::vector<uint8_t>;

// ---- The tag conversions ----

// Tag 8 is a PBX clock block: seconds, day of the week, 12-hour clock, minute, month, day,
// century, year.
TEST(AccountingConversionTest, DateAndTimeFromBcd) {
  struct Parts {
    uint32_t second, month, day, hour, minute;
  };
  struct Case {
    const char* name;
    std::array<uint8_t, 8> bcd;
    Parts parts;
    uint32_t decimal;
  };
  const Case cases[] = {
      {"morning", {0x03, 0, 0x09, 0x30, 0x07, 0x14, 0x12, 0x34}, {3, 7, 14, 9, 30}, 1234},
      {"afternoon", {0x03, 0, 0x41, 0x05, 0x10, 0x31, 0, 0}, {3, 10, 31, 13, 5}, 0},
      {"12 noon", {0x99, 0, 0x52, 0x59, 0x12, 0x01, 0x99, 0x99}, {19, 12, 1, 12, 59}, 1999},
      {"12 midnight", {0x00, 0, 0x12, 0x00, 0x01, 0x09, 0x40, 0x95}, {0, 1, 9, 0, 0}, 4095},
      {"high bits beyond the kept ones",
       {0xF1, 0, 0x41, 0x81, 0x11, 0xF1, 0xF1, 0x01},
       {71, 11, 31, 13, 1},
       7101 & 0xFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t word = tapi::DateTimeFromBcd(c.bcd);
    const tapi::ClockFields p = tapi::UnpackClockValue(word);
    EXPECT_EQ(p.second, c.parts.second);
    EXPECT_EQ(p.month, c.parts.month);
    EXPECT_EQ(p.day, c.parts.day);
    EXPECT_EQ(p.hour, c.parts.hour);
    EXPECT_EQ(p.minute, c.parts.minute);
    EXPECT_EQ(word & 0x1F, 0u);
    EXPECT_EQ(tapi::DecimalFromBcd(c.bcd), c.decimal);
  }
  EXPECT_EQ(tapi::IsoDateTime(tapi::DateTimeFromBcd(cases[0].bcd), 1234), "1234-07-14T09:30:03");
}

TEST(AccountingConversionTest, DurationsFromBcd) {
  struct Case {
    std::array<uint8_t, 4> bcd;
    uint32_t seconds;
  };
  const Case cases[] = {
      {{0x00, 0, 0x00, 0x00}, 0},
      {{0x59, 0, 0x00, 0x01}, 119},
      {{0x07, 0xFF, 0x23, 0x59}, 23 * 3600 + 59 * 60 + 7},
      {{0xF9, 0, 0xF9, 0xF9}, 79 + 60 * 79 + 3600 * 39},  // only the kept high bits count
  };
  for (const Case& c : cases) EXPECT_EQ(tapi::DurationFromBcd(c.bcd), c.seconds);
}

// ---- The handlers on the call model ----

// The queue file the test handler stores into.
QueueFile* g_queue = nullptr;
bool TestCallAccounting(CVN2448Driver& owner, const EventView& event) {
  return ApplyCallAccounting(owner, event, g_queue);
}

// An extension party with its device ID and its number.
Bytes Ext(uint16_t id, const std::string& number) {
  Bytes p = ExtParam(id);
  p.insert(p.end(), number.begin(), number.end());
  return p;
}
// A text parameter: the text's bytes as they are.
Bytes TextParam(const std::string& text) {
  return {text.begin(), text.end()};
}
// A fresh folder in memory (/dev/shm) when the machine has one: every store flushes the file
// twice, which a disk makes slow for tests of hundreds of records.
class MemoryFolder {
 public:
  MemoryFolder() {
    std::string pattern = "/dev/shm/qrvn-accounting-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~MemoryFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  MemoryFolder(const MemoryFolder&) = delete;
  MemoryFolder& operator=(const MemoryFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

const Bytes kWhen = {0x03, 0, 0x41, 0x05, 0x10, 0x31, 0x12, 0x34};  // 10-31 13:05

class AccountingTest : public CallFixture {
 protected:
  void SetUp() override {
    CallFixture::SetUp();
    OpenAll();
    folder_ = shm_.Path().empty() ? root_.File("acc") : shm_.Path();
    std::filesystem::create_directories(folder_);
    queue_ = std::make_unique<QueueFile>(folder_, 500, 0);
    ASSERT_TRUE(queue_->OpenAtStartUp());
    g_queue = queue_.get();
    InstallAccountingHandlers();
    SetEventHandler(kCallAccountingInfo, &TestCallAccounting);
    Owner().config.accInfoDelay = 0;
  }
  void TearDown() override {
    g_queue = nullptr;
    CallFixture::TearDown();
  }

  // 73 between two parties, with a text of tag 11 to tell records apart.
  DispatchOutcome Record(const Bytes& party1, const Bytes& party2, const std::string& mark,
                         const Params& more = {}) {
    Params params = {{1, party1}, {2, party2}, {8, kWhen}, {11, TextParam(mark)}};
    params.insert(params.end(), more.begin(), more.end());
    return Dispatch(kCallAccountingInfo, params);
  }
  // The record of a sequence number read back through the queue file, or nullopt.
  std::optional<tapi::DecodedSlot> ReadBack(uint32_t sequence) {
    Bytes slot(kQueueSlotSize);
    if (!queue_->Read(sequence, slot)) return std::nullopt;
    tapi::DecodedSlot decoded;
    EXPECT_EQ(tapi::DecodeSlot(slot, sequence, decoded), tapi::SlotState::Valid);
    return decoded;
  }
  // The marks (tag 11 texts) of the records in sequence order from first on.
  std::vector<std::string> Marks(uint32_t first = 0) {
    std::vector<std::string> marks;
    for (uint32_t s = first; s != queue_->NextSequence(); ++s) {
      const auto record = ReadBack(s);
      marks.push_back(record ? record->record.texts[tapi::RecordTextIndex(11)] : "<none>");
    }
    return marks;
  }
  uint8_t* Area(uint32_t line) {
    return reinterpret_cast<uint8_t*>(L(line).addressTable[0]->addressStatus) +
           kAddressStatusAreaOffset;
  }
  uint32_t FormWord(uint32_t line, uint32_t byte) {
    return BlockWord(Area(line), kAccountingByte + byte);
  }
  std::string BlockText(uint32_t line, uint32_t offset) {
    return reinterpret_cast<const char*>(L(line).addressTable[0]->addressStatus) + offset;
  }

  MemoryFolder shm_;
  std::string folder_;
  std::unique_ptr<QueueFile> queue_;
};

TEST_F(AccountingTest, SmdrLinesAreShownOnTheSystemLineOneByOne) {
  std::string lines(164, ' ');
  lines.replace(0, 5, "FIRST");
  lines.replace(82, 6, "SECOND");
  EXPECT_EQ(Dispatch(kSMDRInfoInform, {{1, TextParam(lines)}}), DispatchOutcome::Handled);
  EXPECT_EQ(DevSpecifics(kSystem), (std::vector<DevSpecific>{{QR_SMDR, 0, 0}, {QR_SMDR, 0, 0}}));
  const auto* area = reinterpret_cast<const char*>(L(kSystem).devStatus) +
                     kDevStatusDevSpecificOffset + kSmdrAreaByte;
  EXPECT_EQ(std::string(area, 80), lines.substr(82, 80));

  // Shorter than a line: ignored. A trailing partial line is not delivered.
  events_.clear();
  EXPECT_EQ(Dispatch(kSMDRInfoInform, {{1, TextParam(std::string(79, 'x'))}}),
            DispatchOutcome::Handled);
  EXPECT_EQ(Dispatch(kSMDRInfoInform, {{1, TextParam(std::string(161, 'y'))}}),
            DispatchOutcome::Handled);
  EXPECT_EQ(DevSpecifics(kSystem).size(), 1u);
  EXPECT_EQ(std::string(area, 80), std::string(80, 'y'));

  // With SYSTEM closed the first line is kept and nothing is posted.
  events_.clear();
  Owner().lineFlags.Set(kSystem, 0);
  Dispatch(kSMDRInfoInform, {{1, TextParam(std::string(80, 'a') + "  " + std::string(80, 'b'))}});
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(std::string(area, 80), std::string(80, 'a'));
}

TEST_F(AccountingTest, RecordFieldsAndPartiesAreStoredAsConverted) {
  struct Case {
    const char* name;
    Bytes party;
    std::string text;
  };
  const Case parties[] = {
      {"extension number", Ext(1, "101"), "101"},
      {"trunk in decimal", TrunkParam(12), "12"},
      {"trunk 65535", TrunkParam(0xFFFF), "65535"},
      {"dialled number", DialledParam("0301234"), ""},
      {"extension without number", ExtParam(2), ""},
      {"cut trunk", {kParamTrunk, 0, 0, 1}, ""},
  };
  for (const Case& c : parties) {
    SCOPED_TRACE(c.name);
    const uint32_t sequence = queue_->NextSequence();
    ASSERT_EQ(Dispatch(kCallAccountingInfo, {{1, Ext(3, "103")}, {2, c.party}, {8, kWhen}}),
              DispatchOutcome::Handled);
    const auto stored = ReadBack(sequence);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->record.texts[1], c.text);
  }

  const uint32_t sequence = queue_->NextSequence();
  Dispatch(kCallAccountingInfo, {{1, Ext(1, "101")},
                                 {2, Ext(2, "102")},
                                 {5, {3}},
                                 {7, {9}},
                                 {8, kWhen},
                                 {9, {0x30, 0, 0x01, 0x02}},
                                 {10, {0x05, 0, 0, 0}},
                                 {17, {0x01, 0x02, 0x03, 0x04}},
                                 {3, TextParam("three")},
                                 {19, TextParam("nineteen")},
                                 {16, TextParam(std::string("six\0teen", 8))},
                                 {20, TextParam("ignored")}});
  const auto stored = ReadBack(sequence);
  ASSERT_TRUE(stored);
  const tapi::AccountingRecord& r = stored->record;
  EXPECT_EQ(r.callKind, 2u);  // 3 is stored as 2
  EXPECT_EQ(r.callType, 0xFFFFFFFFu);
  EXPECT_EQ(r.byteValue, 9u);
  EXPECT_EQ(r.dateTime, tapi::DateTimeFromBcd(std::span<const uint8_t, 8>(kWhen.data(), 8)));
  EXPECT_EQ(r.decimal, 1234u);
  EXPECT_EQ(r.duration1, 3600u + 2 * 60 + 30);
  EXPECT_EQ(r.duration2, 5u);
  EXPECT_EQ(r.tag17, 0x01020304u);
  EXPECT_EQ(r.texts[tapi::RecordTextIndex(3)], "three");
  EXPECT_EQ(r.texts[tapi::RecordTextIndex(19)], "nineteen");
  EXPECT_EQ(r.texts[tapi::RecordTextIndex(16)], "six");

  // The layout: texts in the order 1, 2, 3, 4, 11, ... from byte 148, padded to 4 bytes.
  Bytes slot(kQueueSlotSize);
  ASSERT_TRUE(queue_->Read(sequence, slot));
  const std::span<const uint8_t> record = std::span<const uint8_t>(slot).subspan(20);
  EXPECT_EQ(tapi::LoadWord(slot, 4), r.dateTime);
  EXPECT_EQ(tapi::LoadWord(record, 44), 4u);  // "101"
  EXPECT_EQ(tapi::LoadWord(record, 48), 148u);
  EXPECT_EQ(tapi::LoadWord(record, 56), 152u);  // "102"
  EXPECT_EQ(tapi::LoadWord(record, 140), 6u);   // "three" (tag 3)
  EXPECT_EQ(tapi::LoadWord(record, 144), 156u);
  EXPECT_EQ(tapi::LoadWord(record, 92), 9u);  // "nineteen" after "three"
  EXPECT_EQ(tapi::LoadWord(record, 96), 164u);
  EXPECT_EQ(tapi::LoadWord(record, 116), 4u);  // "six" last
  EXPECT_EQ(tapi::LoadWord(record, 120), 176u);
  EXPECT_EQ(tapi::LoadWord(record, 4), 180u);
  EXPECT_EQ(tapi::LoadWord(record, 8), 180u);

  // No parameters at all: not decodable.
  EXPECT_FALSE(ApplyCallAccounting(Owner(), EventView{}, queue_.get()));
}

TEST_F(AccountingTest, RecordWithATrunkIsShownOnTheOtherPartysLine) {
  ASSERT_EQ(Record(TrunkParam(1), Ext(1, "101"), "in", {{3, TextParam("T3")}}),
            DispatchOutcome::Handled);
  // Stored and announced on SYSTEM, shown on 101.
  const uint32_t when = tapi::DateTimeFromBcd(std::span<const uint8_t, 8>(kWhen.data(), 8));
  EXPECT_EQ(DevSpecifics(kSystem), (std::vector<DevSpecific>{{QR_AINFOCREATE, 0, when}}));
  EXPECT_EQ(DevSpecifics(kExt101), (std::vector<DevSpecific>{{QR_SMDR, 0, 0}}));
  for (uint32_t word = 0; word < 3; ++word) EXPECT_EQ(FormWord(kExt101, 4 * word), 490u);
  EXPECT_EQ(FormWord(kExt101, 24), when);
  // Texts from byte 284 of the area, offsets from the start of the status block; the tag-3
  // pair takes the place of the record's reserved pair.
  EXPECT_EQ(FormWord(kExt101, 44), 2u);  // "1"
  EXPECT_EQ(FormWord(kExt101, 48), 220u + 284u);
  EXPECT_EQ(BlockText(kExt101, 220 + 284), "1");
  EXPECT_EQ(FormWord(kExt101, 52), 4u);  // "101"
  EXPECT_EQ(BlockText(kExt101, FormWord(kExt101, 56)), "101");
  EXPECT_EQ(FormWord(kExt101, 132), 3u);  // "T3"
  EXPECT_EQ(BlockText(kExt101, FormWord(kExt101, 136)), "T3");
  EXPECT_EQ(BlockText(kExt101, FormWord(kExt101, 64)), "in");

  // The trunk second: the party before it. Two trunks: the SYSTEM line.
  Record(Ext(2, "102"), TrunkParam(1), "out");
  EXPECT_EQ(DevSpecifics(kExt102), (std::vector<DevSpecific>{{QR_SMDR, 0, 0}}));
  Record(TrunkParam(1), TrunkParam(2), "tandem");
  EXPECT_EQ(DevSpecifics(kSystem).back(), (DevSpecific{QR_SMDR, 0, 0}));
  EXPECT_EQ(BlockText(kSystem, FormWord(kSystem, 64)), "tandem");
  // No trunk, or the other party unknown: stored only.
  events_.clear();
  Record(Ext(1, "101"), Ext(2, "102"), "internal");
  Record(TrunkParam(1), Ext(9, "109"), "unknown");
  EXPECT_EQ(DevSpecifics(kExt101), std::vector<DevSpecific>{});
  EXPECT_EQ(Marks(), (std::vector<std::string>{"in", "out", "tandem", "internal", "unknown"}));
  EXPECT_EQ(DevSpecifics(kSystem).size(), 2u);
}

TEST_F(AccountingTest, TextsBeyondTheStatusAreaAreLeftOutAndNothingIsWrittenPastIt) {
  const Bytes after(L(kExt101).addressTable[0]->callList,
                    L(kExt101).addressTable[0]->callList + kCallListSize);
  Record(TrunkParam(1), Ext(1, "101"), std::string(300, 'a'),
         {{12, TextParam(std::string(100, 'b'))}});
  EXPECT_EQ(BlockText(kExt101, FormWord(kExt101, 64)), std::string(300, 'a'));
  EXPECT_EQ(FormWord(kExt101, 68), 0u);  // the second text does not fit
  EXPECT_EQ(FormWord(kExt101, 72), 0u);
  EXPECT_EQ(Bytes(L(kExt101).addressTable[0]->callList,
                  L(kExt101).addressTable[0]->callList + kCallListSize),
            after);
  // The whole record is in the file.
  const auto stored = ReadBack(0);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->record.texts[tapi::RecordTextIndex(12)], std::string(100, 'b'));
}

TEST_F(AccountingTest, IncomingCallsAreDroppedWhenIncomingAccountIsOff) {
  Owner().config.incomingAccount = 0;
  for (uint8_t type : {4, 5, 6}) Record(TrunkParam(1), Ext(1, "101"), "in", {{6, {type}}});
  EXPECT_EQ(queue_->NextSequence(), 0u);
  EXPECT_TRUE(events_.empty());
  Record(TrunkParam(1), Ext(1, "101"), "out", {{6, {3}}});
  Owner().config.incomingAccount = 1;
  Record(TrunkParam(1), Ext(1, "101"), "in", {{6, {5}}});
  EXPECT_EQ(Marks(), (std::vector<std::string>{"out", "in"}));
}

TEST_F(AccountingTest, TheRingWrapsAndAnnouncesDeletionsOfThisRunOnly) {
  for (int i = 0; i < 500; ++i) Record(Ext(1, "101"), Ext(2, "102"), std::to_string(i));
  const uint32_t when = tapi::DateTimeFromBcd(std::span<const uint8_t, 8>(kWhen.data(), 8));
  events_.clear();
  Record(Ext(1, "101"), Ext(2, "102"), "500");
  EXPECT_EQ(DevSpecifics(kSystem),
            (std::vector<DevSpecific>{{QR_AINFODELETE, 0, when}, {QR_AINFOCREATE, 500, when}}));
  EXPECT_FALSE(ReadBack(0));  // overwritten by 500
  EXPECT_EQ(ReadBack(500)->record.texts[tapi::RecordTextIndex(11)], "500");
  EXPECT_EQ(ReadBack(3)->record.texts[tapi::RecordTextIndex(11)], "3");

  // The next run goes on numbering, and deletes records of the last run silently.
  queue_ = std::make_unique<QueueFile>(folder_, 500, 0);
  g_queue = queue_.get();
  ASSERT_TRUE(queue_->OpenAtStartUp());
  EXPECT_EQ(queue_->NextSequence(), 501u);
  events_.clear();
  Record(Ext(1, "101"), Ext(2, "102"), "501");
  EXPECT_EQ(DevSpecifics(kSystem), (std::vector<DevSpecific>{{QR_AINFOCREATE, 501, when}}));
  EXPECT_FALSE(ReadBack(1));
  EXPECT_EQ(ReadBack(501)->record.texts[tapi::RecordTextIndex(11)], "501");
}

TEST_F(AccountingTest, SequenceNumbersWrapToZero) {
  {
    std::fstream file(queue_->Path(), std::ios::in | std::ios::out | std::ios::binary);
    const uint32_t last = 0xFFFFFFFF;
    file.seekp(4);
    file.write(reinterpret_cast<const char*>(&last), 4);
  }
  queue_ = std::make_unique<QueueFile>(folder_, 500, 0);
  g_queue = queue_.get();
  ASSERT_TRUE(queue_->OpenAtStartUp());
  Record(Ext(1, "101"), Ext(2, "102"), "last");
  Record(Ext(1, "101"), Ext(2, "102"), "first");
  EXPECT_EQ(queue_->NextSequence(), 1u);
  EXPECT_EQ(ReadBack(0xFFFFFFFF)->record.texts[tapi::RecordTextIndex(11)], "last");
  EXPECT_EQ(ReadBack(0)->record.texts[tapi::RecordTextIndex(11)], "first");
}

TEST_F(AccountingTest, ANewSlotCountRebuildsTheFileEmpty) {
  Record(Ext(1, "101"), Ext(2, "102"), "kept?");
  QueueFile bigger(folder_, 600, 0);
  ASSERT_TRUE(bigger.OpenAtStartUp());
  EXPECT_EQ(std::filesystem::file_size(bigger.Path()), 20u + 600u * 4104u);
  EXPECT_EQ(bigger.NextSequence(), 0u);
  Bytes slot(kQueueSlotSize);
  EXPECT_FALSE(bigger.Read(0, slot));
  // A buffer too small is refused.
  Bytes small(kQueueSlotSize - 1);
  EXPECT_FALSE(queue_->Read(0, small));
}

TEST_F(AccountingTest, AQueueFileGoneWrongAtRunTimeIsRepairedOrReportedOnce) {
  Record(Ext(1, "101"), Ext(2, "102"), "0");
  Record(Ext(1, "101"), Ext(2, "102"), "1");
  const uint64_t size = queue_->ExpectedSize();
  // Truncated, grown, deleted: rebuilt to its size, numbering going on.
  std::filesystem::resize_file(queue_->Path(), 1000);
  Record(Ext(1, "101"), Ext(2, "102"), "2");
  std::filesystem::resize_file(queue_->Path(), size + 4104);
  Record(Ext(1, "101"), Ext(2, "102"), "3");
  std::filesystem::remove(queue_->Path());
  Record(Ext(1, "101"), Ext(2, "102"), "4");
  EXPECT_EQ(std::filesystem::file_size(queue_->Path()), size);
  EXPECT_EQ(Marks(), (std::vector<std::string>{"<none>", "<none>", "<none>", "<none>", "4"}));

  // A file that cannot be opened for writing: the record is lost, the rest goes on, and the
  // failure is reported once for the series.
  std::filesystem::remove(queue_->Path());
  std::filesystem::create_directory(queue_->Path());
  const StoreResult first = queue_->Store(tapi::EncodeRecord({}));
  const StoreResult second = queue_->Store(tapi::EncodeRecord({}));
  EXPECT_FALSE(first.stored);
  EXPECT_TRUE(first.firstFailure);
  EXPECT_FALSE(second.firstFailure);
  events_.clear();
  EXPECT_EQ(Record(TrunkParam(1), Ext(1, "101"), "lost"), DispatchOutcome::Handled);
  EXPECT_EQ(DevSpecifics(kExt101), (std::vector<DevSpecific>{{QR_SMDR, 0, 0}}));
  EXPECT_EQ(DevSpecifics(kSystem), std::vector<DevSpecific>{});
  std::filesystem::remove(queue_->Path());
  const StoreResult back = queue_->Store(tapi::EncodeRecord({}));
  EXPECT_TRUE(back.stored);
  EXPECT_EQ(back.sequence, 5u);
  // A record of the wrong size is refused without touching the file.
  EXPECT_FALSE(queue_->Store(Bytes(100)).stored);
  EXPECT_FALSE(queue_->Store(Bytes(tapi::kRecordMaxSize + 4)).stored);
  EXPECT_EQ(std::filesystem::file_size(queue_->Path()), size);
}

// ---- Pacing ----

class AccountingPacingTest : public AccountingTest {
 protected:
  void SetUp() override {
    AccountingTest::SetUp();
    platform::SetCurrentClock(&clock_);
    Owner().config.accInfoDelay = 1000;
  }
  void TearDown() override {
    platform::SetCurrentClock(nullptr);
    AccountingTest::TearDown();
  }
  size_t Shown(uint32_t line) { return DevSpecifics(line).size(); }
  platform::ManualClock clock_{5'000'000};
};

TEST_F(AccountingPacingTest, ASecondRecordWithinTheDelayWaitsItsTurn) {
  Record(TrunkParam(1), Ext(1, "101"), "first");
  clock_.Advance(200);
  Record(TrunkParam(1), Ext(1, "101"), "second");
  EXPECT_EQ(Shown(kExt101), 1u);
  EXPECT_EQ(analyzer_->Queue().Count(), 1u);
  clock_.Advance(799);
  RunDeferred();
  EXPECT_EQ(Shown(kExt101), 1u);
  clock_.Advance(1);
  RunDeferred();
  EXPECT_EQ(Shown(kExt101), 2u);
  EXPECT_EQ(analyzer_->Queue().Count(), 0u);
  EXPECT_EQ(Marks(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(BlockText(kExt101, FormWord(kExt101, 64)), "second");
  // Another address is not held up.
  Record(TrunkParam(1), Ext(2, "102"), "other");
  EXPECT_EQ(Shown(kExt102), 1u);
}

TEST_F(AccountingPacingTest, ABurstIsDeliveredInArrivalOrderOnePerDelay) {
  for (int i = 0; i < 5; ++i) {
    Record(TrunkParam(1), Ext(1, "101"), "r" + std::to_string(i));
    clock_.Advance(20);
  }
  EXPECT_EQ(Shown(kExt101), 1u);
  for (int step = 0; step < 50; ++step) {
    clock_.Advance(100);
    RunDeferred();
  }
  EXPECT_EQ(Shown(kExt101), 5u);
  EXPECT_EQ(Marks(), (std::vector<std::string>{"r0", "r1", "r2", "r3", "r4"}));
  const AddressRecord& address = *L(kExt101).addressTable[0];
  EXPECT_EQ(address.deferredCount, address.deliveredCount);
  // A record too long to wait is delivered at once.
  Record(TrunkParam(1), Ext(1, "101"), std::string(kPacedBlockSize, 'x'));
  EXPECT_EQ(Shown(kExt101), 6u);
}

// ---- Stores cut short ----

// A file where slot 0 holds record A (sequence 0) and the header says 500: the next store
// overwrites slot 0 with sequence 500.
class CutStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tapi::AccountingRecord a;
    a.dateTime = 0x1234'5678;
    a.texts[0] = "101";
    a.texts[4] = std::string(3000, 'A');
    recordA_ = tapi::EncodeRecord(a);
    tapi::AccountingRecord b;
    b.dateTime = 0x2345'6789;
    b.texts[1] = "102";
    b.texts[6] = std::string(2000, 'B');
    recordB_ = tapi::EncodeRecord(b);

    before_.assign(tapi::QueueFileSize(500), 0);
    const Bytes slot = tapi::EncodeSlot(0, recordA_);
    std::copy(slot.begin(), slot.end(), before_.begin() + 20);
    tapi::StoreWord(before_, 4, 500);
    WriteFile(before_);
    QueueFile queue(Folder(), 500, 0);
    ASSERT_TRUE(queue.OpenAtStartUp());
    queue.ObserveWrites([this](const QueueWrite& w) { writes_.push_back(w); });
    ASSERT_TRUE(queue.Store(recordB_).stored);
    // Only the header and slot 0 are written; the replays work on them alone.
    before_.resize(kImageSize);
    after_.resize(kImageSize);
    std::ifstream in(queue.Path(), std::ios::binary);
    in.read(reinterpret_cast<char*>(after_.data()), static_cast<std::streamsize>(after_.size()));
    ASSERT_EQ(in.gcount(), static_cast<std::streamsize>(after_.size()));
  }
  std::string Folder() const { return shm_.Path().empty() ? root_.Path() : shm_.Path(); }
  void WriteFile(const Bytes& bytes) {
    std::ofstream out(tapi::QueueFilePath(Folder()), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  // What a reader makes of slot 0 of an image: nothing, A whole or B whole; anything else fails.
  void ExpectNoHalfRecord(const Bytes& image, const std::string& what) {
    const std::span<const uint8_t> slot(image.data() + 20, kQueueSlotSize);
    tapi::DecodedSlot decoded;
    const tapi::SlotState state = tapi::DecodeSlot(slot, std::nullopt, decoded);
    if (state != tapi::SlotState::Valid) return;
    const Bytes record(slot.begin() + 20, slot.begin() + 20 + decoded.totalSize);
    const bool isA = decoded.sequence == 0 && record == recordA_;
    const bool isB = decoded.sequence == 500 && record == recordB_;
    EXPECT_TRUE(isA || isB) << what;
  }

  static constexpr size_t kImageSize = 20 + kQueueSlotSize;
  TempRoot root_;
  MemoryFolder shm_;
  Bytes recordA_;
  Bytes recordB_;
  Bytes before_;
  Bytes after_;
  std::vector<QueueWrite> writes_;
};

TEST_F(CutStoreTest, AStoreKilledAtAnyByteLeavesNoHalfRecord) {
  // The store's writes are replayed on the old file and cut after each of their bytes, as a
  // fatal signal may cut a write.
  Bytes image = before_;
  for (size_t w = 0; w < writes_.size(); ++w) {
    const QueueWrite& write = writes_[w];
    for (size_t cut = 0; cut <= write.bytes.size(); ++cut) {
      Bytes partial = image;
      std::copy_n(write.bytes.begin(), cut,
                  partial.begin() + static_cast<std::ptrdiff_t>(write.offset));
      ExpectNoHalfRecord(partial, "write " + std::to_string(w) + " cut at " + std::to_string(cut));
    }
    std::copy(write.bytes.begin(), write.bytes.end(),
              image.begin() + static_cast<std::ptrdiff_t>(write.offset));
  }
  EXPECT_EQ(image, after_);
  ExpectNoHalfRecord(image, "whole");
  tapi::DecodedSlot decoded;
  EXPECT_EQ(
      tapi::DecodeSlot(std::span<const uint8_t>(after_.data() + 20, kQueueSlotSize), 500u, decoded),
      tapi::SlotState::Valid);
}

TEST_F(CutStoreTest, APowerCutLeavesNoHalfRecordWhateverPartOfTheUnflushedWritesArrived) {
  // Between two flushes the disk may have any of the written sectors (512 bytes) and not the
  // others; everything before the last flush is there.
  std::vector<std::vector<QueueWrite>> epochs(1);
  for (const QueueWrite& write : writes_) {
    if (write.flush) {
      epochs.emplace_back();
      continue;
    }
    for (uint64_t at = write.offset; at < write.offset + write.bytes.size();) {
      const uint64_t end =
          std::min<uint64_t>((at / 512 + 1) * 512, write.offset + write.bytes.size());
      epochs.back().push_back(
          {at,
           Bytes(write.bytes.begin() + static_cast<std::ptrdiff_t>(at - write.offset),
                 write.bytes.begin() + static_cast<std::ptrdiff_t>(end - write.offset)),
           false});
      at = end;
    }
  }
  auto apply = [](Bytes& image, const QueueWrite& piece) {
    std::copy(piece.bytes.begin(), piece.bytes.end(),
              image.begin() + static_cast<std::ptrdiff_t>(piece.offset));
  };
  Bytes image = before_;
  for (size_t e = 0; e < epochs.size(); ++e) {
    const auto& pieces = epochs[e];
    ASSERT_LT(pieces.size(), 16u);
    for (uint32_t subset = 0; subset < (1u << pieces.size()); ++subset) {
      Bytes partial = image;
      for (size_t p = 0; p < pieces.size(); ++p) {
        if ((subset >> p & 1) != 0) apply(partial, pieces[p]);
      }
      ExpectNoHalfRecord(partial,
                         "epoch " + std::to_string(e) + " sectors " + std::to_string(subset));
    }
    for (const QueueWrite& piece : pieces) apply(image, piece);
  }
  EXPECT_EQ(image, after_);
}

TEST_F(CutStoreTest, AReaderNeverTakesASlotThatChangedWhileItRead) {
  // The slot changes between the reader's two looks at its first bytes: it reads again.
  Bytes image = before_;
  int reads = 0;
  const tapi::ReadAtFunction read = [&](uint64_t offset, void* out, size_t size) {
    if (++reads == 2) image = after_;  // the store ran while the slot was being read
    std::memcpy(out, image.data() + offset, size);
    return static_cast<int64_t>(size);
  };
  Bytes slot(kQueueSlotSize);
  ASSERT_TRUE(tapi::ReadSlotStable(read, 0, slot));
  EXPECT_EQ(reads, 4);
  tapi::DecodedSlot decoded;
  EXPECT_EQ(tapi::DecodeSlot(slot, 500u, decoded), tapi::SlotState::Valid);
}

}  // namespace
}  // namespace qrvn::provider

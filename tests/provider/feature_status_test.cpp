// FeatureStatReportInform through the real dispatch path: message waiting in both report forms,
// call completion, class of service, reminder and item 14, forwarding and do-not-disturb in
// both forwarding modes with the forward list area they leave, the pacing of forwarding
// reports by a manual clock, and reports that are short, cut or name nothing known.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "caller_structure.h"
#include "platform/clock.h"
#include "provider/control/pbx_command.h"
#include "provider/core/line_events.h"
#include "provider/core/memory_pool.h"
#include "provider/features/feature_status.h"
#include "provider/queries/initial_blocks.h"
#include "scripted_pbx.h"

namespace qrvn::provider {
namespace {

using namespace testing;

// Item codes carried in parameter 2 of a feature status report; item 13 ends forwarding and
// do-not-disturb together, as the separate forwarding test shows.
constexpr uint8_t kForward = 1;
constexpr uint8_t kDnd = 2;
constexpr uint8_t kMessageWaiting = 3;
constexpr uint8_t kCompletion = 11;
constexpr uint8_t kForwardAll = 13;

// The handler as an instance whose PBX forwards internal and external calls apart runs it.
bool SeparateForwardingHandler(CVN2448Driver& owner, const EventView& event) {
  // Passing true in FeatureReportSettings is what turns on separate forwarding: the handler then
  // asks the PBX for the forwarding with command 104 and stores internal and external entries
  // apart.
  return ApplyFeatureStatReport(owner, event, FeatureReportSettings{true});
}

// A forward list entry as the area holds it, with its text.
struct StoredEntry {
  // Mode, size and offset are copied straight from the LINEFORWARD entry; size counts bytes,
  // offset counts from the start of the address status block, and text holds size / 2 UTF-16 units
  // with the terminator kept.
  DWORD mode = 0;
  DWORD size = 0;
  DWORD offset = 0;
  std::u16string text;
};

// Drives reports through the real dispatch and reads back what they leave: the address status
// block of address 0, its forward list area and the words of its extension area.
class FeatureStatusTest : public ScriptedPbxFixture {
 protected:
  // 64 [1: device] [2: item] [3: state] and further parameters.
  DispatchOutcome Report(const std::vector<uint8_t>& device, uint8_t item, uint8_t state,
                         const Params& more = {}) {
    // Tags 1 to 3 come first and any further pairs follow in the order given, so a test can put a
    // value under tag 4 and beyond.
    Params params = {{1, device}, {2, {item}}, {3, {state}}};
    params.insert(params.end(), more.begin(), more.end());
    return Dispatch(kFeatureStatReportInform, params);
  }
  void UseSeparateForwarding() {
    // The replaced handler stays for the rest of the test unless InstallFeatureEventHandlers puts
    // the ordinary ones back.
    SetEventHandler(kFeatureStatReportInform, &SeparateForwardingHandler);
  }

  // Counts every LINE_ADDRESSSTATE posted for the line, so each forwarding or do-not-disturb
  // change that tells the application adds one.
  size_t ForwardNotices(uint32_t line) { return Posted(line, LINE_ADDRESSSTATE).size(); }

  LINEADDRESSSTATUS& Status(uint32_t line) { return *L(line).addressTable[0]->addressStatus; }
  AddressRecord& Address(uint32_t line) { return *L(line).addressTable[0]; }
  uint32_t Word(uint32_t line, uint32_t word) {
    // Word n of the extension area lies 4 * n bytes past kAddressStatusAreaOffset; for example
    // word 3 is read at that offset plus 12.
    return BlockWord(reinterpret_cast<uint8_t*>(&Status(line)) + kAddressStatusAreaOffset,
                     4 * word);
  }
  bool MessageWaiting(uint32_t line) {
    return (L(line).devStatus->dwDevStatusFlags & LINEDEVSTATUSFLAGS_MSGWAIT) != 0;
  }
  // The originator numbers kept for a line.
  std::vector<std::string> Originators(uint32_t line) {
    std::vector<std::string> numbers;
    // The count and the list are both words of the extension area; the list word names a pool
    // block that FindBlock resolves, or nothing.
    const uint32_t count = Word(line, kExtMessageWaitingCount);
    const auto* list = static_cast<const char*>(FindBlock(Word(line, kExtMessageWaitingList)));
    // An empty count or a list word that names no block gives an empty result instead of a read
    // through a null pointer.
    if (count == 0 || list == nullptr) return numbers;
    for (uint32_t i = 0; i < count; ++i)
      numbers.emplace_back(list + 4 * i, strnlen(list + 4 * i, 4));
    return numbers;
  }

  // The i-th entry of the forward list area, its text read through its offset and size.
  StoredEntry Entry(uint32_t line, uint32_t i) {
    const auto* block = reinterpret_cast<const uint8_t*>(&Status(line));
    LINEFORWARD entry{};
    // Entry i lies i * sizeof(LINEFORWARD) past the start of the area; memcpy reads it whatever
    // the alignment of the block.
    std::memcpy(&entry, block + kAddressStatusForwardOffset + i * sizeof entry, sizeof entry);
    StoredEntry stored{entry.dwForwardMode, entry.dwDestAddressSize, entry.dwDestAddressOffset, {}};
    if (entry.dwDestAddressSize != 0) {
      // The size counts bytes of UTF-16 text, so 8 bytes give 4 units; the terminator stays in the
      // text, which is why tests compare with strings such as u"103\0".
      stored.text.resize(entry.dwDestAddressSize / 2);
      std::memcpy(stored.text.data(), block + entry.dwDestAddressOffset, entry.dwDestAddressSize);
    }
    // Every entry the handler writes must leave the caller address and the country code at zero.
    EXPECT_EQ(entry.dwCallerAddressSize, 0u);
    EXPECT_EQ(entry.dwCallerAddressOffset, 0u);
    EXPECT_EQ(entry.dwDestCountryCode, 0u);
    return stored;
  }
  bool Features(uint32_t line, DWORD bits) {
    // True only when every bit asked for is set, so two bits can be checked in one call.
    return (Status(line).dwAddressFeatures & bits) == bits;
  }

  // The PBX's answer to FeatureQuery of the forwarding: set, with the pairs given.
  void AnswerForwarding(const Params& pairs) {
    // State 1 means forwarding is set; tags 4 and 5 then give the internal type and destination,
    // and tags 6 and 7 the external ones, as the entries' order in the tests shows.
    Params params = {{3, {1}}};
    params.insert(params.end(), pairs.begin(), pairs.end());
    // The answer waits in the script until the next command the PBX receives, which is the
    // FeatureQuery the separate forwarding handler sends.
    pbx_.script.push_back(PbxAnswer::Accept(params));
  }

  // Every waiting report, taken out of the queue in order.
  std::vector<std::vector<uint8_t>> TakeWaiting() {
    std::vector<std::vector<uint8_t>> records;
    // Drains the analyzer's queue in order; a non-positive length ends the loop, so a failing
    // dequeue cannot spin forever.
    while (analyzer_->Queue().Count() != 0) {
      std::vector<uint8_t> buffer(kDequeueBuffer);
      const int32_t length = analyzer_->Queue().Dequeue(buffer.data(), kDequeueBuffer);
      if (length <= 0) break;
      // The buffer of kDequeueBuffer bytes is cut to the record's own length, header included.
      buffer.resize(static_cast<size_t>(length));
      records.push_back(std::move(buffer));
    }
    return records;
  }
  void DispatchRecord(std::vector<uint8_t> record) {
    // The record goes to DispatchEvent as it came off the queue, so the paced record's own header
    // and trailer are what the dispatch sees.
    DispatchEvent(Owner(), record.data(), static_cast<int32_t>(record.size()));
  }

  // A counted originator list of the clearing form.
  static std::vector<uint8_t> Counted(const std::vector<std::vector<uint8_t>>& originators) {
    // The clearing form starts with a 0 byte and the count, then each originator prefixed by its
    // length: one 3-byte originator gives 0, 1, 3 and its 3 bytes.
    std::vector<uint8_t> value = {0, static_cast<uint8_t>(originators.size())};
    for (const auto& o : originators) {
      value.push_back(static_cast<uint8_t>(o.size()));
      value.insert(value.end(), o.begin(), o.end());
    }
    return value;
  }

  // The DevSpecific events name an originator by its line id, kBase plus the line's index.
  static constexpr DWORD Id(uint32_t line) { return kBase + line; }
};

// ---- Message waiting ----

TEST_F(FeatureStatusTest, MessageWaitingKeepsOneEntryPerOriginatorAndClearsThemTogether) {
  // The pool count is taken first so the end of the test can show the clearing freed every block
  // the setting reports took.
  const uint32_t poolBefore = ProcessPool().Count();
  for (uint16_t from : {2, 3, 2, 1}) {
    EXPECT_EQ(Report(ExtParam(1), kMessageWaiting, 1, {{4, ExtParam(from)}}),
              DispatchOutcome::Handled);
  }
  EXPECT_TRUE(MessageWaiting(kExt101));
  // A repeated originator is reported again but kept once.
  EXPECT_EQ(DevSpecifics(kExt101), (std::vector<DevSpecific>{{QR_SETMW, Id(kExt102), 0},
                                                             {QR_SETMW, Id(kExt103), 0},
                                                             {QR_SETMW, Id(kExt102), 0},
                                                             {QR_SETMW, Id(kExt101), 0}}));
  // The list keeps the first-seen order and holds the repeated 102 once.
  EXPECT_EQ(Originators(kExt101), (std::vector<std::string>{"102", "103", "101"}));
  // Cleared so that only the clearing report's events are checked below.
  events_.clear();

  // Three cleared at once, none left: one notice for all.
  Report(ExtParam(1), kMessageWaiting, 0,
         {{4, Counted({ExtParam(3), ExtParam(1), ExtByNumber("102")})}});
  // ExtByNumber("102") names the same originator as ExtParam(2); with all three gone a single
  // QR_CLEARMW with 0xFFFFFFFF replaces three named ones.
  EXPECT_EQ(DevSpecifics(kExt101), (std::vector<DevSpecific>{{QR_CLEARMW, 0xFFFFFFFF, 0}}));
  EXPECT_FALSE(MessageWaiting(kExt101));
  EXPECT_EQ(Word(kExt101, kExtMessageWaitingCount), 0u);
  EXPECT_EQ(Word(kExt101, kExtMessageWaitingList), 0u);
  // The clearing gave back every block the list had taken.
  EXPECT_EQ(ProcessPool().Count(), poolBefore);
}

TEST_F(FeatureStatusTest, ClearingOneOfTwoOriginatorsNamesItAndKeepsTheIndication) {
  Report(ExtParam(1), kMessageWaiting, 1, {{4, ExtParam(2)}});
  Report(ExtParam(1), kMessageWaiting, 1, {{4, ExtParam(3)}});
  events_.clear();

  // An originator that left no message, and one the directory does not know, change nothing.
  Report(ExtParam(1), kMessageWaiting, 0, {{4, Counted({ExtParam(1), ExtParam(9)})}});
  // Clearing 101, who left no message, and extension 9, which names no line, posts nothing and
  // keeps both originators.
  EXPECT_TRUE(DevSpecifics(kExt101).empty());

  Report(ExtParam(1), kMessageWaiting, 0, {{4, Counted({ExtParam(3)})}});
  // With 102 still waiting, the cleared originator is named and the indication stays on.
  EXPECT_EQ(DevSpecifics(kExt101), (std::vector<DevSpecific>{{QR_CLEARMW, Id(kExt103), 0}}));
  EXPECT_TRUE(MessageWaiting(kExt101));
  EXPECT_EQ(Originators(kExt101), std::vector<std::string>{"102"});

  // The last one alone is named, and the indication goes with it.
  events_.clear();
  Report(ExtParam(1), kMessageWaiting, 0, {{4, Counted({ExtParam(2)})}});
  EXPECT_EQ(DevSpecifics(kExt101), (std::vector<DevSpecific>{{QR_CLEARMW, Id(kExt102), 0}}));
  EXPECT_FALSE(MessageWaiting(kExt101));
  EXPECT_TRUE(Originators(kExt101).empty());
}

TEST_F(FeatureStatusTest, MessageFromOutsideTheModelSetsTheIndicationWithoutALine) {
  // A voice mail service, say, known to the PBX by its number only.
  Report(ExtParam(1), kMessageWaiting, 1, {{4, ExtByNumber("555")}});
  // An originator that cannot be named still turns the indication on.
  Report(ExtParam(2), kMessageWaiting, 1, {{4, ExtParam(9)}});
  EXPECT_TRUE(MessageWaiting(kExt101));
  EXPECT_TRUE(MessageWaiting(kExt102));
  EXPECT_EQ(Originators(kExt101), std::vector<std::string>{"555"});
  EXPECT_TRUE(Originators(kExt102).empty());
  // An originator without a line is reported with 0xFFFFFFFF, both for a number the model lacks
  // and for an extension it cannot name.
  EXPECT_EQ(DevSpecifics(kExt101), (std::vector<DevSpecific>{{QR_SETMW, 0xFFFFFFFF, 0}}));
  EXPECT_EQ(DevSpecifics(kExt102), (std::vector<DevSpecific>{{QR_SETMW, 0xFFFFFFFF, 0}}));

  // Clearing by the same number removes the kept "555" and, as it was the only one, the
  // indication.
  Report(ExtParam(1), kMessageWaiting, 0, {{4, Counted({ExtByNumber("555")})}});
  EXPECT_FALSE(MessageWaiting(kExt101));
  EXPECT_TRUE(Originators(kExt101).empty());
}

TEST_F(FeatureStatusTest, OlderPbxNamesOneOriginatorOrClearsAllWithAnEmptyValue) {
  // This CTI version puts the instance in the older reporting form, where a clearing report names
  // one originator directly.
  Owner().pbx.ctiVersion = 0x12000;
  Report(ExtParam(1), kMessageWaiting, 1, {{4, ExtParam(2)}});
  Report(ExtParam(1), kMessageWaiting, 1, {{4, ExtParam(3)}});
  events_.clear();

  Report(ExtParam(1), kMessageWaiting, 0, {{4, ExtParam(2)}});
  EXPECT_EQ(DevSpecifics(kExt101), (std::vector<DevSpecific>{{QR_CLEARMW, Id(kExt102), 0}}));
  // 103's message still waits.
  EXPECT_TRUE(MessageWaiting(kExt101));
  EXPECT_EQ(Originators(kExt101), std::vector<std::string>{"103"});

  events_.clear();
  // An empty value under tag 4 clears every originator at once and posts one QR_CLEARMW with
  // 0xFFFFFFFF.
  Report(ExtParam(1), kMessageWaiting, 0, {{4, {}}});
  EXPECT_EQ(DevSpecifics(kExt101), (std::vector<DevSpecific>{{QR_CLEARMW, 0xFFFFFFFF, 0}}));
  EXPECT_FALSE(MessageWaiting(kExt101));
  EXPECT_TRUE(Originators(kExt101).empty());

  // The VN9000 reports clearing in the counted form whatever its CTI version.
  Owner().pbx.model = PbxModel::VN9000;
  // Setting the model after the version shows that the VN9000 overrides the older form.
  Report(ExtParam(1), kMessageWaiting, 1, {{4, ExtParam(2)}});
  events_.clear();
  Report(ExtParam(1), kMessageWaiting, 0, {{4, Counted({ExtParam(2)})}});
  EXPECT_EQ(DevSpecifics(kExt101), (std::vector<DevSpecific>{{QR_CLEARMW, Id(kExt102), 0}}));
}

// A query on another thread copies the originator list while reports add originators and
// clear them: each answer is the list as one report left it. Copying it unlocked read blocks
// that the clearing report had just freed (the pool fills them with 0xFF) and raced with every
// change of the status blocks, which the thread sanitizer reports.
TEST_F(FeatureStatusTest, QueriesWhileReportsReplaceTheOriginatorListSeeWholeLists) {
  // TSPI calls take the line record's address as the line handle.
  const auto line = reinterpret_cast<HDRVLINE>(&L(kExt101));
  std::atomic<bool> done{false};
  std::vector<std::string> wrong;
  std::thread query([&] {
    while (!done.load()) {
      // Each round uses a fresh caller structure of 2048 bytes, as an application would.
      testing::CallerStructure status(2048);
      if (TSPI_lineGetAddressStatus(line, 0, status.As<LINEADDRESSSTATUS>()) != 0) {
        wrong.push_back("address status refused");
        return;
      }
      testing::CallerStructure devStatus(1024);
      // Read only to race with the reports' change of the indication flag; its result is not
      // checked.
      TSPI_lineGetLineDevStatus(line, devStatus.As<LINEDEVSTATUS>());
      // The words of the device-specific part are found through its offset in the copied
      // structure.
      const uint32_t header = status.As<LINEADDRESSSTATUS>()->dwDevSpecificOffset;
      const uint32_t size = status.Word(header + 4 * 13);
      // Word 13 of the device-specific part is 0 when no list was copied, which happens after each
      // clearing.
      if (size == 0) continue;
      const uint32_t list = status.Word(header + 4 * 14);
      // The list's count is its second word; set, set and clear leave at most two originators, so
      // more means a torn copy.
      const uint32_t count = status.Word(list + 4);
      if (count > 2) wrong.push_back("count " + std::to_string(count));
      for (uint32_t i = 0; i < count && i < 2; ++i) {
        // Entries are 8 bytes each from list + 8, and the second word of each is the offset of its
        // number text.
        const std::string number = status.Ansi(status.Word(list + 8 + 8 * i + 4));
        if (number != "102" && number != "103") wrong.push_back(number);
      }
    }
  });
  // Each round sets 102 and 103 and then clears both, so the list is created and freed 500 times
  // under the query.
  for (int round = 0; round < 500; ++round) {
    Report(ExtParam(1), kMessageWaiting, 1, {{4, ExtParam(2)}});
    Report(ExtParam(1), kMessageWaiting, 1, {{4, ExtParam(3)}});
    Report(ExtParam(1), kMessageWaiting, 0, {{4, Counted({ExtParam(2), ExtParam(3)})}});
  }
  done = true;
  query.join();
  // wrong is written only by the query thread and read after join, so reading it here needs no
  // lock.
  EXPECT_EQ(wrong, std::vector<std::string>{});
}

// ---- Call completion and the feature words ----

TEST_F(FeatureStatusTest, CallCompletionMarksTheBusyCallAndCountsOnce) {
  // Without a busy call the count becomes 1 and the application hears nothing.
  Report(ExtParam(1), kCompletion, 1);
  // With no busy call the report changes only the count, and no event is posted.
  EXPECT_EQ(L(kExt101).devStatus->dwNumCallCompletions, 1u);
  EXPECT_TRUE(events_.empty());

  // Two calls on the line; only the busy one may be marked.
  CallRecord* dialling = NewCall(Owner(), KeyOfLine(kExt101), LINECALLSTATE_DIALTONE);
  CallRecord* busy = NewCall(Owner(), KeyOfLine(kExt101), LINECALLSTATE_BUSY);
  ASSERT_NE(busy, nullptr);
  ASSERT_NE(dialling, nullptr);
  events_.clear();
  Report(ExtParam(1), kCompletion, 1);
  // The second setting report leaves the count at 1: the count is not increased per report.
  EXPECT_EQ(L(kExt101).devStatus->dwNumCallCompletions, 1u);
  EXPECT_EQ(InfoOf(busy)->dwCompletionID, 1u);
  EXPECT_EQ(InfoOf(busy)->dwReason, static_cast<DWORD>(LINECALLREASON_CALLCOMPLETION));
  EXPECT_EQ(InfoOf(dialling)->dwCompletionID, 0u);
  // Order matters: the completion id, then the reason on the call, then the line's count change.
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_EQ(events_[0].msg, LINE_CALLINFO);
  EXPECT_EQ(events_[0].p1, LINECALLINFOSTATE_COMPLETIONID);
  EXPECT_EQ(events_[1].p1, LINECALLINFOSTATE_REASON);
  EXPECT_EQ(events_[2].msg, LINE_LINEDEVSTATE);
  EXPECT_EQ(events_[2].p1, LINEDEVSTATE_NUMCOMPLETIONS);

  events_.clear();
  Report(ExtParam(1), kCompletion, 0);
  Report(ExtParam(1), kCompletion, 0);
  EXPECT_EQ(L(kExt101).devStatus->dwNumCallCompletions, 0u);
  // The second clearing report finds the count already 0 and still posts a LINEDEVSTATE, so two
  // are posted.
  EXPECT_EQ(Posted(kExt101, LINE_LINEDEVSTATE).size(), 2u);
}

TEST_F(FeatureStatusTest, FeatureWordsFollowTheReportsAndAnUnchangedItem14PostsNothing) {
  // Item 4 is the class of service; its value 5 is kept in the extension area and posted as
  // QR_SETCOS.
  Report(ExtParam(1), 4, 1, {{4, {5}}});
  EXPECT_EQ(Word(kExt101, kExtClassOfService), 5u);
  // 7:30 p.m., daily.
  Report(ExtParam(1), 5, 1, {{4, {0x07, 0x30, 0x11}}});
  // Hour 19 in bits 11 and up and minute 30 in bits 5 to 10: 19 * 2048 + 30 * 32 = 39872.
  const uint32_t time = (19u << 11) | (30u << 5);
  EXPECT_EQ(Word(kExt101, kExtReminderTime), time);
  EXPECT_EQ(Word(kExt101, kExtReminderRepeat), 1u);
  // A setting report stores 99999 in the result word; a clearing one sets it back to 0.
  EXPECT_EQ(Word(kExt101, kExtReminderResult), 99999u);
  Report(ExtParam(1), 14, 1);
  Report(ExtParam(1), 14, 1);
  // Four item-14 reports post two QR_DDICLIPDND events: a report that leaves the word as it was
  // posts nothing.
  EXPECT_EQ(Word(kExt101, kExtFeature14), 1u);
  Report(ExtParam(1), 14, 2);
  Report(ExtParam(1), 14, 0);
  EXPECT_EQ(Word(kExt101, kExtFeature14), 0u);
  // State 0 of item 5 clears the time and the result and posts QR_CLEARREMINDER.
  Report(ExtParam(1), 5, 0);
  EXPECT_EQ(Word(kExt101, kExtReminderTime), 0u);
  EXPECT_EQ(Word(kExt101, kExtReminderResult), 0u);
  EXPECT_EQ(DevSpecifics(kExt101), (std::vector<DevSpecific>{{QR_SETCOS, 5, 0},
                                                             {QR_SETREMINDER, time, 0},
                                                             {QR_DDICLIPDND, 0, 0},
                                                             {QR_DDICLIPDND, 0, 0},
                                                             {QR_CLEARREMINDER, 0, 0}}));
}

// ---- Forwarding ----

TEST_F(FeatureStatusTest, ForwardTypesMapToModesInBothForwardingModes) {
  // A forward type of the report and the mode each forwarding mode should store for it.
  struct Row {
    uint8_t type;
    DWORD ordinary;
    DWORD internal;
    DWORD external;
  };
  // Types 1 and 5 both map to unconditional forwarding; 0 and 6 map to no mode.
  const Row rows[] = {
      {1, LINEFORWARDMODE_UNCOND, LINEFORWARDMODE_UNCONDINTERNAL, LINEFORWARDMODE_UNCONDEXTERNAL},
      {2, LINEFORWARDMODE_BUSY, LINEFORWARDMODE_BUSYINTERNAL, LINEFORWARDMODE_BUSYEXTERNAL},
      {3, LINEFORWARDMODE_NOANSW, LINEFORWARDMODE_NOANSWINTERNAL, LINEFORWARDMODE_NOANSWEXTERNAL},
      {4, LINEFORWARDMODE_BUSYNA, LINEFORWARDMODE_BUSYNAINTERNAL, LINEFORWARDMODE_BUSYNAEXTERNAL},
      {5, LINEFORWARDMODE_UNCOND, LINEFORWARDMODE_UNCONDINTERNAL, LINEFORWARDMODE_UNCONDEXTERNAL},
      {0, 0, 0, 0},
      {6, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    // Each row first puts the ordinary handlers back, since the previous row replaced them.
    InstallFeatureEventHandlers();
    Report(ExtParam(1), kForward, 1, {{4, {row.type}}, {5, ExtByNumber("103")}});
    // Ordinary mode keeps one entry even for types 0 and 6, with mode 0.
    EXPECT_EQ(Status(kExt101).dwForwardNumEntries, 1u);
    EXPECT_EQ(Entry(kExt101, 0).mode, row.ordinary);

    UseSeparateForwarding();
    AnswerForwarding(
        {{4, {row.type}}, {5, ExtByNumber("103")}, {6, {row.type}}, {7, DialledParam("0301")}});
    Report(ExtParam(2), kForward, 1, {{4, {row.type}}, {5, ExtByNumber("103")}});
    // Separate mode stores both entries for a known type and none for 0 or 6; slots 0 and 1 then
    // read back mode 0.
    const uint32_t entries = row.internal != 0 ? 2 : 0;
    EXPECT_EQ(Status(kExt102).dwForwardNumEntries, entries);
    EXPECT_EQ(Entry(kExt102, 0).mode, row.internal);
    EXPECT_EQ(Entry(kExt102, 1).mode, row.external);
  }
  // The separate forwarding was asked of the PBX: FeatureQuery of the forwarding of 102.
  const DeviceParam device = EncodeKey(Owner(), KeyOfLine(kExt102));
  // The first command sent is the first row's query: command 104 with 102's device and item 1.
  ASSERT_TRUE(device.Valid());
  ASSERT_FALSE(pbx_.commands.empty());
  EXPECT_EQ(
      WithoutSequence(pbx_.commands[0]),
      Command(104, {{1, {device.bytes.begin(), device.bytes.begin() + device.length}}, {2, {1}}}));
}

TEST_F(FeatureStatusTest, ForwardListAreaHoldsTheEntryAndItsUtf16Destination) {
  Report(ExtParam(1), kForward, 1, {{4, {2}}, {5, ExtByNumber("103")}});
  EXPECT_TRUE(Features(kExt101, LINEADDRFEATURE_FORWARDFWD));
  StoredEntry e = Entry(kExt101, 0);
  EXPECT_EQ(e.mode, static_cast<DWORD>(LINEFORWARDMODE_BUSY));
  // A single LINEFORWARD entry takes 24 bytes, so the text starts right after the entry table.
  EXPECT_EQ(e.offset, kAddressStatusForwardOffset + 24);
  // "103" and its terminator are 4 UTF-16 units, 8 bytes.
  EXPECT_EQ(e.size, 8u);
  EXPECT_EQ(e.text, std::u16string(u"103\0", 4));
  EXPECT_EQ(ForwardNotices(kExt101), 1u);
  EXPECT_EQ(Posted(kExt101, LINE_ADDRESSSTATE)[0].p2, LINEADDRESSSTATE_FORWARD);

  // A new report replaces the entry: 7 digits and the terminator make 16 bytes.
  Report(ExtParam(1), kForward, 1, {{4, {5}}, {5, DialledParam("0612345")}});
  e = Entry(kExt101, 0);
  EXPECT_EQ(e.size, 16u);
  EXPECT_EQ(e.text, std::u16string(u"0612345\0", 8));

  // A destination of a kind forwarding cannot have: nothing changes.
  EXPECT_EQ(Report(ExtParam(1), kForward, 1, {{4, {1}}, {5, TrunkParam(1)}}),
            DispatchOutcome::Refused);
  // The refused report leaves the stored text as it was.
  EXPECT_EQ(Entry(kExt101, 0).text, std::u16string(u"0612345\0", 8));

  Report(ExtParam(1), kForward, 0);
  EXPECT_FALSE(Features(kExt101, LINEADDRFEATURE_FORWARDFWD));
  EXPECT_EQ(Status(kExt101).dwForwardNumEntries, 0u);
  EXPECT_EQ(Entry(kExt101, 0).mode, 0u);
  // Two settings and the clearing post a notice each; the refused report posted none.
  EXPECT_EQ(ForwardNotices(kExt101), 3u);
}

TEST_F(FeatureStatusTest, LongDestinationsAreCutInsideTheArea) {
  // What lies behind the area must stay as it was.
  Report(ExtParam(1), 4, 1, {{4, {7}}});
  // Bytes between the end of the forward list area and the extension area are set to 0xAB, so any
  // write past the area shows.
  auto* block = reinterpret_cast<uint8_t*>(&Status(kExt101));
  const uint32_t end = kAddressStatusForwardOffset + kAddressStatusForwardRoom;
  std::memset(block + end, 0xAB, kAddressStatusAreaOffset - end);
  // 200 digits, far more than the area can hold.
  const std::string digits(200, '7');

  Report(ExtParam(1), kForward, 1, {{4, {5}}, {5, DialledParam(digits)}});
  StoredEntry e = Entry(kExt101, 0);
  EXPECT_EQ(e.size, 130u);  // 64 characters and the terminator fill the area
  // With the text at +24 as for any single entry, the room is 24 + 130 = 154 bytes.
  EXPECT_EQ(e.offset + e.size, end);
  EXPECT_EQ(e.text.back(), u'\0');
  EXPECT_EQ(e.text.substr(0, 64), std::u16string(64, u'7'));

  UseSeparateForwarding();
  AnswerForwarding({{4, {1}}, {5, DialledParam(digits)}, {6, {1}}, {7, DialledParam("0301")}});
  Report(ExtParam(1), kForward, 1, {{4, {1}}, {5, DialledParam(digits)}});
  const StoredEntry internal = Entry(kExt101, 0);
  const StoredEntry external = Entry(kExt101, 1);
  // Two entries take 48 bytes, so the internal text starts there.
  EXPECT_EQ(internal.offset, kAddressStatusForwardOffset + 48);
  EXPECT_EQ(external.text, std::u16string(u"0301\0", 5));
  // The external text follows the internal one directly; the internal text is cut so both fit.
  EXPECT_EQ(external.offset, internal.offset + internal.size);
  EXPECT_LE(external.offset + external.size, end);
  EXPECT_EQ(internal.text.back(), u'\0');

  // Both destinations too long: each is cut and still ends in a terminator.
  AnswerForwarding({{4, {1}}, {5, DialledParam(digits)}, {6, {1}}, {7, DialledParam(digits)}});
  Report(ExtParam(1), kForward, 1, {{4, {1}}, {5, DialledParam(digits)}});
  EXPECT_EQ(Entry(kExt101, 0).text.back(), u'\0');
  EXPECT_EQ(Entry(kExt101, 1).text.back(), u'\0');
  EXPECT_LE(Entry(kExt101, 1).offset + Entry(kExt101, 1).size, end);

  for (uint32_t i = end; i < kAddressStatusAreaOffset; ++i) EXPECT_EQ(block[i], 0xAB) << i;
  // The class of service word set before the forwarding reports is still 7.
  EXPECT_EQ(Word(kExt101, kExtClassOfService), 7u);
}

TEST_F(FeatureStatusTest, SeparateForwardingEndsTheNamedEntriesOnly) {
  UseSeparateForwarding();
  AnswerForwarding({{4, {2}}, {5, ExtByNumber("103")}, {6, {1}}, {7, DialledParam("0301")}});
  Report(ExtParam(1), kForward, 1, {{4, {2}}, {5, ExtByNumber("103")}});
  // The PBX's answer gave an internal and an external entry.
  ASSERT_EQ(Status(kExt101).dwForwardNumEntries, 2u);

  // Internal forwarding on busy to 103 ends; the external one stays, its text moved up.
  Report(ExtParam(1), kForward, 0, {{4, {2}}, {5, ExtByNumber("103")}});
  EXPECT_EQ(Status(kExt101).dwForwardNumEntries, 1u);
  StoredEntry left = Entry(kExt101, 0);
  EXPECT_EQ(left.mode, static_cast<DWORD>(LINEFORWARDMODE_UNCONDEXTERNAL));
  EXPECT_EQ(left.text, std::u16string(u"0301\0", 5));
  // The remaining text starts at +48, where the ended entry's text began.
  EXPECT_EQ(left.offset, kAddressStatusForwardOffset + 48);
  EXPECT_TRUE(Features(kExt101, LINEADDRFEATURE_FORWARDFWD));

  // A report for another destination ends nothing.
  Report(ExtParam(1), kForward, 0, {{4, {}}, {5, {}}, {6, {1}}, {7, DialledParam("0302")}});
  EXPECT_EQ(Status(kExt101).dwForwardNumEntries, 1u);
  Report(ExtParam(1), kForward, 0, {{4, {}}, {5, {}}, {6, {1}}, {7, DialledParam("0301")}});
  EXPECT_EQ(Status(kExt101).dwForwardNumEntries, 0u);
  EXPECT_FALSE(Features(kExt101, LINEADDRFEATURE_FORWARDFWD));

  // Without the PBX's answer, the report's own forwarding is what is known.
  pbx_.script.push_back(PbxAnswer::Refuse());
  Report(ExtParam(1), kForward, 1, {{4, {3}}, {5, ExtByNumber("102")}});
  EXPECT_EQ(Status(kExt101).dwForwardNumEntries, 1u);
  EXPECT_EQ(Entry(kExt101, 0).mode, static_cast<DWORD>(LINEFORWARDMODE_NOANSWINTERNAL));

  // Do-not-disturb on; item 13 ends forwarding and do-not-disturb together.
  Report(ExtParam(1), kDnd, 1);
  EXPECT_TRUE(Features(kExt101, LINEADDRFEATURE_FORWARDFWD | LINEADDRFEATURE_FORWARDDND));
  Report(ExtParam(1), kForwardAll, 0);
  EXPECT_EQ(
      Status(kExt101).dwAddressFeatures & (LINEADDRFEATURE_FORWARDFWD | LINEADDRFEATURE_FORWARDDND),
      0u);
  EXPECT_EQ(Status(kExt101).dwForwardNumEntries, 0u);
  // Do-not-disturb off with nothing forwarded changes nothing and tells nothing.
  const size_t notices = ForwardNotices(kExt101);
  Report(ExtParam(1), kDnd, 0);
  EXPECT_EQ(ForwardNotices(kExt101), notices);
}

TEST_F(FeatureStatusTest, DoNotDisturbShowsAsOneEmptyEntry) {
  Report(ExtParam(2), kDnd, 1);
  EXPECT_TRUE(Features(kExt102, LINEADDRFEATURE_FORWARDDND));
  // Do-not-disturb takes one entry of mode 0 with no destination.
  EXPECT_EQ(Status(kExt102).dwForwardNumEntries, 1u);
  EXPECT_EQ(Entry(kExt102, 0).mode, 0u);
  EXPECT_EQ(Entry(kExt102, 0).size, 0u);
  Report(ExtParam(2), kDnd, 0);
  EXPECT_FALSE(Features(kExt102, LINEADDRFEATURE_FORWARDDND));
  EXPECT_EQ(Status(kExt102).dwForwardNumEntries, 0u);
  // One notice when it is set and one when it is cleared.
  EXPECT_EQ(ForwardNotices(kExt102), 2u);
}

// ---- Pacing ----

// Time moves only when a test moves it; the instance itself starts and ends in real time.
class FeatureStatusPacingTest : public FeatureStatusTest {
 protected:
  void SetUp() override {
    FeatureStatusTest::SetUp();
    // Installed after the base SetUp, so the instance starts in real time; TearDown removes it
    // before the base ends the instance.
    platform::SetCurrentClock(&clock_);
  }
  void TearDown() override {
    platform::SetCurrentClock(nullptr);
    FeatureStatusTest::TearDown();
  }
  // Time starts at 1,000,000 and moves only through Advance.
  platform::ManualClock clock_{1'000'000};
};

TEST_F(FeatureStatusPacingTest, ReportsComingFasterThanTheDelayAreAppliedInArrivalOrder) {
  // A forwarding change applies at once only when 1000 has passed since the last one applied.
  Owner().config.fwdDndDelay = 1000;
  Report(ExtParam(1), kForward, 1, {{4, {1}}, {5, ExtByNumber("102")}});
  EXPECT_EQ(ForwardNotices(kExt101), 1u);
  clock_.Advance(200);
  // The second report comes 200 after the first and the third 300 after it; both wait in the queue
  // and post nothing.
  Report(ExtParam(1), kForward, 1, {{4, {2}}, {5, ExtByNumber("103")}});
  clock_.Advance(100);
  Report(ExtParam(1), kForward, 0);
  EXPECT_EQ(ForwardNotices(kExt101), 1u);
  EXPECT_EQ(analyzer_->Queue().Count(), 2u);

  // Both come round early and wait again, in their order.
  clock_.Advance(300);
  // At 600 both are run again, still too early, and go back to the queue in order.
  EXPECT_EQ(RunDeferred(), 2u);
  EXPECT_EQ(ForwardNotices(kExt101), 1u);

  // The second report's turn comes 1000 ms after the first, even when the third is taken
  // first.
  clock_.Advance(400);
  // At 1000 the second report is due; both records are taken out to dispatch them by hand.
  std::vector<std::vector<uint8_t>> waiting = TakeWaiting();
  ASSERT_EQ(waiting.size(), 2u);
  // Waiting reports are requeued as records of the paced size.
  EXPECT_EQ(waiting[0].size(), kPacedBlockSize);
  // The third report is dispatched first and still waits, since only the second is due.
  DispatchRecord(waiting[1]);
  EXPECT_EQ(ForwardNotices(kExt101), 1u);
  DispatchRecord(waiting[0]);
  EXPECT_EQ(ForwardNotices(kExt101), 2u);
  // The second report applied: busy forwarding to 103.
  EXPECT_EQ(Entry(kExt101, 0).mode, static_cast<DWORD>(LINEFORWARDMODE_BUSY));
  EXPECT_EQ(Entry(kExt101, 0).text, std::u16string(u"103\0", 4));

  // The third is due 1000 after the second was applied: nothing at 999, applied at 1000.
  clock_.Advance(999);
  RunDeferred();
  EXPECT_EQ(ForwardNotices(kExt101), 2u);
  clock_.Advance(1);
  RunDeferred();
  EXPECT_EQ(ForwardNotices(kExt101), 3u);
  EXPECT_FALSE(Features(kExt101, LINEADDRFEATURE_FORWARDFWD));
  EXPECT_EQ(analyzer_->Queue().Count(), 0u);
  // Once nothing waits, every deferral of the address has been applied.
  EXPECT_EQ(Address(kExt101).forwardDeferredCount, Address(kExt101).forwardAppliedCount);

  // Another address is not held up by this one.
  Report(ExtParam(2), kDnd, 1);
  // Address 102 has applied nothing, so its report applies at once.
  EXPECT_EQ(ForwardNotices(kExt102), 1u);
}

TEST_F(FeatureStatusPacingTest, WaitingLongerThanTheRetryLimitLosesNoReport) {
  // With 10000 between changes, the three later reports are due 10000, 20000 and 30000 after the
  // first.
  Owner().config.fwdDndDelay = 10000;
  for (uint8_t type : {1, 2, 3, 4}) {
    Report(ExtParam(1), kForward, 1, {{4, {type}}, {5, ExtByNumber("103")}});
    clock_.Advance(100);
  }
  EXPECT_EQ(ForwardNotices(kExt101), 1u);
  // Forty steps of 1000 run the waiting reports many times each before their turn.
  for (int step = 0; step < 40; ++step) {
    clock_.Advance(1000);
    RunDeferred();
  }
  EXPECT_EQ(ForwardNotices(kExt101), 4u);
  // Reports apply in arrival order, so type 4, the last one, is what stays.
  EXPECT_EQ(Entry(kExt101, 0).mode, static_cast<DWORD>(LINEFORWARDMODE_BUSYNA));
  EXPECT_EQ(analyzer_->Queue().Count(), 0u);
}

TEST_F(FeatureStatusPacingTest, ReportTooLongToWaitIsAppliedAtOnce) {
  Owner().config.fwdDndDelay = 1000;
  Report(ExtParam(1), kDnd, 1);
  clock_.Advance(10);
  // 600 digits are too long for a paced record, so the report applies at once despite the delay.
  Report(ExtParam(1), kForward, 1, {{4, {5}}, {5, DialledParam(std::string(600, '5'))}});
  EXPECT_EQ(ForwardNotices(kExt101), 2u);
  EXPECT_EQ(analyzer_->Queue().Count(), 0u);
  // The stored destination is cut to 64 digits and the terminator, 130 bytes.
  EXPECT_EQ(Entry(kExt101, 0).size, 130u);
}

// ---- Reports that cannot be taken as they are ----

TEST_F(FeatureStatusTest, ShortCutAndUnknownReportsChangeNothing) {
  struct Case {
    const char* name;
    std::vector<uint8_t> message;
    DispatchOutcome outcome;
  };
  const std::vector<uint8_t> ext = ExtParam(1);
  // A report with only a device is handled and changes nothing; a missing or empty state is
  // refused.
  const Case cases[] = {
      {"device only", CtiEvent(64, {{1, ext}}), DispatchOutcome::Handled},
      {"no state", CtiEvent(64, {{1, ext}, {2, {kForward}}}), DispatchOutcome::Refused},
      {"empty state", CtiEvent(64, {{1, ext}, {2, {kDnd}}, {3, {}}}), DispatchOutcome::Refused},
      {"unknown device", CtiEvent(64, {{1, ExtParam(9)}, {2, {kDnd}}, {3, {1}}}),
       DispatchOutcome::Handled},
      {"trunk", CtiEvent(64, {{1, TrunkParam(1)}, {2, {kDnd}}, {3, {1}}}),
       DispatchOutcome::Handled},
      {"item 0", CtiEvent(64, {{1, ext}, {2, {0}}, {3, {1}}}), DispatchOutcome::Handled},
      {"item 6", CtiEvent(64, {{1, ext}, {2, {6}}, {3, {1}}}), DispatchOutcome::Handled},
      {"item 15", CtiEvent(64, {{1, ext}, {2, {15}}, {3, {1}}}), DispatchOutcome::Handled},
      {"class of service without value", CtiEvent(64, {{1, ext}, {2, {4}}, {3, {1}}}),
       DispatchOutcome::Handled},
      {"value under another tag", CtiEvent(64, {{1, ext}, {2, {4}}, {3, {1}}, {9, {3}}}),
       DispatchOutcome::Handled},
      {"reminder block cut", CtiEvent(64, {{1, ext}, {2, {5}}, {3, {1}}, {4, {0x07, 0x30}}}),
       DispatchOutcome::Handled},
      {"count beyond the value",
       CtiEvent(64, {{1, ext}, {2, {3}}, {3, {0}}, {4, {0x01, 0x2C, 0xFF, 1, 0}}}),
       DispatchOutcome::Handled},
      {"destination of unknown kind",
       CtiEvent(64, {{1, ext}, {2, {kForward}}, {3, {1}}, {4, {1}}, {5, {0x07, '1'}}}),
       DispatchOutcome::Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must give its own outcome, and none may change the words checked at the end.
    EXPECT_EQ(DispatchRaw(c.message), c.outcome);
  }
  // A message cut inside its last parameter: its length claims more than there is.
  std::vector<uint8_t> cut = CtiEvent(64, {{1, ext}, {2, {kForward}}, {3, {1}}, {4, {1}}});
  // Tag 5 claims a length beyond the end of the message; only the two digits that are there
  // follow.
  cut.insert(cut.end(), {5, 0x01, 0x00, kParamDialled, '4', '5'});
  EXPECT_EQ(DispatchRaw(cut), DispatchOutcome::Handled);
  // The digits present are kept as the destination.
  EXPECT_EQ(Entry(kExt101, 0).text, std::u16string(u"45\0", 3));
  events_.clear();

  // A requeued record of the paced size whose trailer names no length is an ordinary report.
  std::vector<uint8_t> record(kPacedBlockSize, 0);
  const std::vector<uint8_t> dnd = CtiEvent(64, {{1, ext}, {2, {kDnd}}, {3, {1}}});
  // A record of the paced size with the DND report after its header; the trailer at
  // kPacedRecordMax holds 0xFFFFFFFF.
  SetRecordHeader(record.data(), 0, 0);
  std::memcpy(record.data() + kEventRecordHeader, dnd.data(), dnd.size());
  const uint32_t bad = 0xFFFFFFFF;
  std::memcpy(record.data() + kPacedRecordMax, &bad, sizeof bad);
  DispatchRecord(record);
  // The record was applied as an ordinary report: do-not-disturb is on.
  EXPECT_TRUE(Features(kExt101, LINEADDRFEATURE_FORWARDDND));

  // None of the cases above set the class of service, the reminder or the message waiting
  // indication.
  EXPECT_EQ(Word(kExt101, kExtClassOfService), 0u);
  EXPECT_EQ(Word(kExt101, kExtReminderTime), 0u);
  EXPECT_FALSE(MessageWaiting(kExt101));
}

}  // namespace
}  // namespace qrvn::provider

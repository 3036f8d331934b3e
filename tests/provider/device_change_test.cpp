// Changed device data: the PBX says a device's data changed, the provider reads the record
// again, takes what differs into the line's blocks and tells the open line what changed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "line_model_fixture.h"
#include "provider/core/event_dispatch.h"
#include "provider/core/group_download.h"
#include "provider/core/line_events.h"
#include "provider/core/memory_pool.h"
#include "provider/queries/initial_blocks.h"
#include "provider/session/state_events.h"
#include "scripted_pbx.h"

namespace qrvn::testing {
namespace {

using provider::DispatchOutcome;

// Command code of the record read the provider sends after a change event. The kinds below are the
// first parameter of both the change event and that read.
constexpr uint8_t kDeviceDataRequest = 143;
constexpr uint8_t kKindExtension = 1;
constexpr uint8_t kKindTrunk = 2;
constexpr uint8_t kKindGroup = 7;

// One event as the line saw it: message and its three parameters.
struct Seen {
  DWORD msg;
  DWORD_PTR p1, p2, p3;
  // Defaulted equality compares all four fields, so whole vectors of Seen can be compared in order
  // with EXPECT_EQ.
  bool operator==(const Seen&) const = default;
};

// A reply to DeviceDataRequest: the class, the record count, then the records.
PbxAnswer Records(uint8_t deviceClass, const std::vector<Bytes>& records) {
  // Records are joined back to back in the order given, so the provider must split them by their
  // own contents.
  Bytes all;
  for (const Bytes& r : records) all.insert(all.end(), r.begin(), r.end());
  // The record count travels big-endian in two bytes; two records give {0x00, 0x02}. The cast
  // keeps only the low 16 bits of a larger count.
  const auto count = static_cast<uint16_t>(records.size());
  // Parameter 1 holds the device class and parameter 2 the count; the joined records follow as the
  // answer's trailing bytes.
  return PbxAnswer::Accept({{1, {deviceClass}}, {2, {uint8_t(count >> 8), uint8_t(count)}}}, all);
}

class DeviceChangeTest : public ScriptedPbxFixture {
 protected:
  // Each test starts from a fresh scripted PBX with the state-event handlers installed and every
  // call-model line in service. Tests that expect an out-of-service report therefore always start
  // from a set flag.
  void SetUp() override {
    ScriptedPbxFixture::SetUp();
    // Empties the script and whatever the base SetUp left in pbx_, so Sent() shows only this
    // test's commands.
    pbx_ = {};
    // Without these handlers the kChangeDeviceInfo events dispatched below would not reach the
    // device-change code.
    provider::InstallStateEventHandlers();
    for (uint32_t i = 0; i < kCallModelLines; ++i) {
      L(i).devStatus->dwDevStatusFlags |= LINEDEVSTATUSFLAGS_INSERVICE;
    }
  }

  // Builds the event: kind in parameter 1 and the device bytes in parameter 2. Parameter 3 is
  // added as one byte only when inService is 0 or more. The default -1 leaves it out, so the event
  // says nothing about service.
  DispatchOutcome Change(uint8_t kind, const Bytes& device, int inService = -1) {
    Params params{{1, {kind}}, {2, device}};
    if (inService >= 0) params.push_back({3, {static_cast<uint8_t>(inService)}});
    return Dispatch(provider::kChangeDeviceInfo, params);
  }
  // Everything the line was told, in order.
  std::vector<Seen> Told(uint32_t line) {
    std::vector<Seen> seen;
    for (const PostedEvent& e : *g_callEvents) {
      if (e.line == L(line).htLine) seen.push_back({e.msg, e.p1, e.p2, e.p3});
    }
    return seen;
  }
  // Points at the words the model keeps for the line, such as the extension name and class of
  // service. They sit kAddressStatusAreaOffset bytes into the first address's status block.
  uint8_t* Area(uint32_t line) {
    return reinterpret_cast<uint8_t*>(L(line).addressTable[0]->addressStatus) +
           provider::kAddressStatusAreaOffset;
  }
  // Word numbers count 4-byte words, so word 3 is read at byte 12 of the area.
  uint32_t Word(uint32_t line, uint32_t word) { return provider::BlockWord(Area(line), 4 * word); }
  // The size word counts the terminating NUL, so a size of 10 yields 9 characters. A size of 0
  // means no text and yields an empty string rather than reading the area.
  std::string Text(uint32_t line, uint32_t sizeWord, uint32_t textByte) {
    const uint32_t size = Word(line, sizeWord);
    return size == 0 ? ""
                     : std::string(reinterpret_cast<const char*>(Area(line) + textByte), size - 1);
  }
  std::string Name(uint32_t line) {
    return Text(line, provider::kExtNameSize, provider::kExtNameByte);
  }
  // The record's type lands 4 bytes past the address caps' device-specific offset.
  uint32_t CapsType(uint32_t line) {
    return provider::BlockWord(L(line).addressTable[0]->addressCaps,
                               provider::kAddressCapsDevSpecificOffset + 4);
  }
  // strnlen stops at the first NUL or after 4 bytes, so a four-digit number filling the field
  // without a terminator still reads correctly.
  std::string DialNumber(uint32_t line) {
    const char* d = L(line).addressTable[0]->dialNumber;
    return {d, strnlen(d, 4)};
  }
  bool InService(uint32_t line) {
    return (L(line).devStatus->dwDevStatusFlags & LINEDEVSTATUSFLAGS_INSERVICE) != 0;
  }
  // The read the provider is expected to send: the kind, then the device number big-endian, so
  // number 1 gives {0x00, 0x01}.
  static Bytes ReadCommand(uint8_t kind, uint16_t number) {
    return Command(kDeviceDataRequest, {{1, {kind}}, {2, {uint8_t(number >> 8), uint8_t(number)}}});
  }
};

// The name report carries no values. A test checks the new name only through the model area.
const Seen kSetName{LINE_DEVSPECIFIC, provider::QR_SETNAME, 0, 0};
// A changed number brings this address-caps report followed by kDevCaps. A changed type brings
// only this one, as the cases below show.
const Seen kAddressCaps{LINE_ADDRESSSTATE, 0, LINEADDRESSSTATE_CAPSCHANGE, 0};
const Seen kDevCaps{LINE_LINEDEVSTATE, LINEDEVSTATE_CAPSCHANGE, 0, 0};
const Seen kOutOfService{LINE_LINEDEVSTATE, LINEDEVSTATE_OUTOFSERVICE, 0, 0};
// The new class of service travels in the report's second parameter; SetCos(7) is
// {LINE_DEVSPECIFIC, QR_SETCOS, 7, 0}.
Seen SetCos(DWORD cos) {
  return {LINE_DEVSPECIFIC, provider::QR_SETCOS, cos, 0};
}

// Extension 101 (device 1) holds number "101", name "Reception", type 0, class of service 0.
struct ExtensionCase {
  const char* name;
  Bytes record;
  int inService;  // the event's third parameter, -1 for none
  // Reports the line must receive, in order. Empty means the record matched the model, or only
  // service came back.
  std::vector<Seen> told;
  std::string number, extName;
  // The type the caps word must hold and the class of service in the area afterwards.
  uint32_t type, cos;
  bool inServiceAfter;
};

TEST_F(DeviceChangeTest, AnExtensionRecordReadAgainIsTakenInAndWhatChangedIsReported) {
  // Sixty characters is more than the name area keeps; the case expects only the first 51 to
  // survive.
  const std::string longName(60, 'N');
  const ExtensionCase cases[] = {
      {"nothing changed",
       ExtensionRecord(1, 1, "101", "Reception", 0),
       -1,
       {},
       "101",
       "Reception",
       0,
       0,
       true},
      {"name and class of service",
       ExtensionRecord(1, 1, "101", "Front desk", 0, 7),
       -1,
       {kSetName, SetCos(7)},
       "101",
       "Front desk",
       0,
       7,
       true},
      {"name removed", ExtensionRecord(1, 1, "101", "", 0), -1, {kSetName}, "101", "", 0, 0, true},
      {"a name longer than the area keeps its first 51 characters",
       ExtensionRecord(1, 1, "101", longName, 0),
       -1,
       {kSetName},
       "101",
       longName.substr(0, 51),
       0,
       0,
       true},
      {"number",
       ExtensionRecord(1, 1, "105", "Reception", 0),
       -1,
       {kAddressCaps, kDevCaps},
       "105",
       "Reception",
       0,
       0,
       true},
      {"type",
       ExtensionRecord(1, 1, "101", "Reception", 6),
       -1,
       {kAddressCaps},
       "101",
       "Reception",
       6,
       0,
       true},
      // A line out of service hears of nothing but that; its model changes all the same.
      {"out of service",
       ExtensionRecord(1, 1, "105", "Desk", 0, 2),
       0,
       {kOutOfService},
       "105",
       "Desk",
       0,
       2,
       false},
      {"in service again changes nothing else",
       ExtensionRecord(1, 1, "101", "Reception", 0),
       1,
       {},
       "101",
       "Reception",
       0,
       0,
       true},
  };
  // Each case tears down and rebuilds the fixture, so every record is compared against the
  // original 101 / Reception / 0 / 0 model and never against an earlier case's result.
  for (const ExtensionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // TearDown must come first, because the test's own SetUp has already run once and its state
    // has to be released before building it again.
    TearDown();
    SetUp();
    pbx_.script.push_back(Records(kKindExtension, {c.record}));
    EXPECT_EQ(Change(kKindExtension, ExtParam(1), c.inService), DispatchOutcome::Handled);
    // Exactly one read is sent, for extension 1, whatever the case changes.
    EXPECT_EQ(Sent(), std::vector<Bytes>{ReadCommand(kKindExtension, 1)});
    EXPECT_EQ(Told(kExt101), c.told);
    EXPECT_EQ(DialNumber(kExt101), c.number);
    // The number must change in both places the model keeps it: the dial-number field and the text
    // in the address caps.
    EXPECT_EQ(provider::ModelAddressText(*L(kExt101).addressTable[0]->addressCaps), c.number);
    EXPECT_EQ(Name(kExt101), c.extName);
    EXPECT_EQ(CapsType(kExt101), c.type);
    EXPECT_EQ(Word(kExt101, provider::kExtClassOfService), c.cos);
    EXPECT_EQ(InService(kExt101), c.inServiceAfter);
    // The same record again changes nothing more.
    g_callEvents->clear();
    pbx_.script.push_back(Records(kKindExtension, {c.record}));
    // No service parameter this time, so the out-of-service case stays out of service. An
    // identical record must then produce no report at all.
    EXPECT_EQ(Change(kKindExtension, ExtParam(1)), DispatchOutcome::Handled);
    EXPECT_TRUE(Told(kExt101).empty());
  }
}

TEST_F(DeviceChangeTest, ATrunkTextIsTakenInAndAClosedLineHearsNothing) {
  // Trunk 1's record carries the text "Main line" and type 1.
  pbx_.script.push_back(Records(kKindTrunk, {TrunkRecord(1, "Main line", 1)}));
  EXPECT_EQ(Change(kKindTrunk, TrunkParam(1)), DispatchOutcome::Handled);
  EXPECT_EQ(Sent(), std::vector<Bytes>{ReadCommand(kKindTrunk, 1)});
  // A trunk's text size is word 0 of its area and its characters begin at kTrunkTextByte.
  EXPECT_EQ(Text(kTrunk1, 0, provider::kTrunkTextByte), "Main line");
  // A changed trunk text is reported with the same QR_SETNAME report an extension name uses.
  EXPECT_EQ(Told(kTrunk1), (std::vector<Seen>{kSetName}));

  // The model changes whether or not the line is open.
  Owner().lineFlags.Set(kTrunk1, 0);
  g_callEvents->clear();
  pbx_.script.push_back(Records(kKindTrunk, {TrunkRecord(1, "Spare", 2)}));
  EXPECT_EQ(Change(kKindTrunk, TrunkParam(1)), DispatchOutcome::Handled);
  EXPECT_EQ(Text(kTrunk1, 0, provider::kTrunkTextByte), "Spare");
  // The new type 2 lands in the same caps word that CapsType reads for extensions.
  EXPECT_EQ(CapsType(kTrunk1), 2u);
  EXPECT_TRUE(g_callEvents->empty());
}

// Every case is still answered Handled, yet none sends a read or posts a report. Kinds 0, 3 and 8
// ask for no read. So do an empty device, extension 9 (which the model lacks), and a device whose
// form does not match the event's kind.
TEST_F(DeviceChangeTest, EventsThatAskForNoReadSendNothing) {
  struct Case {
    const char* name;
    uint8_t kind;
    Bytes device;
  };
  const Case cases[] = {
      {"kind 0", 0, ExtParam(1)},
      {"kind 3", 3, ExtParam(1)},
      {"kind 8", 8, ExtParam(1)},
      {"no device", kKindExtension, {}},
      {"an unknown extension", kKindExtension, ExtParam(9)},
      {"a trunk named in an extension change", kKindExtension, TrunkParam(1)},
      {"an extension named in a trunk change", kKindTrunk, ExtParam(1)},
  };
  // The fixture is not rebuilt between cases, because none of them may change anything.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Change(c.kind, c.device), DispatchOutcome::Handled);
  }
  // Checked once after all cases, so a single stray read from any case fails the test.
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(g_callEvents->empty());
}

TEST_F(DeviceChangeTest, WhileMessagesAreLostOnlyTheServiceStateChanges) {
  // After this system status event, a service change must neither be read nor reported beyond the
  // service state itself.
  Dispatch(provider::kSysStatEvent, {{1, {3}}});
  g_callEvents->clear();
  // Service byte 0 still clears the in-service flag, even though no read is sent.
  EXPECT_EQ(Change(kKindExtension, ExtParam(1), 0), DispatchOutcome::Handled);
  EXPECT_TRUE(Sent().empty());
  EXPECT_FALSE(InService(kExt101));
  EXPECT_EQ(Told(kExt101), (std::vector<Seen>{kOutOfService}));
}

TEST_F(DeviceChangeTest, AFailedReadKeepsTheServiceChangeUnreported) {
  // Two failing answers: no answer at all, and a refusal with code 17.
  for (const PbxAnswer& answer : {PbxAnswer::Fail(), PbxAnswer::Refuse(17)}) {
    // The previous pass left the line out of service, so the flag is set again before each pass.
    L(kExt101).devStatus->dwDevStatusFlags |= LINEDEVSTATUSFLAGS_INSERVICE;
    g_callEvents->clear();
    pbx_.script.push_back(answer);
    // The dispatch is Refused when the read fails. The in-service flag is cleared anyway, yet no
    // event is posted and the name stays as it was.
    EXPECT_EQ(Change(kKindExtension, ExtParam(1), 0), DispatchOutcome::Refused);
    EXPECT_FALSE(InService(kExt101));
    EXPECT_TRUE(g_callEvents->empty());
    EXPECT_EQ(Name(kExt101), "Reception");
  }
  // A reply without the device's record changes nothing.
  g_callEvents->clear();
  // The answer holds only device 2's record, with a different name and class of service.
  pbx_.script.push_back(Records(kKindExtension, {ExtensionRecord(2, 1, "102", "Other", 0, 9)}));
  EXPECT_EQ(Change(kKindExtension, ExtParam(1)), DispatchOutcome::Handled);
  EXPECT_EQ(Name(kExt101), "Reception");
  // Extension 102 keeps "Sales": a record for another device is not taken from a single-device
  // read.
  EXPECT_EQ(Name(kExt102), "Sales");
  EXPECT_TRUE(g_callEvents->empty());
}

TEST_F(DeviceChangeTest, AllExtensionsAreReadAgainPageByPage) {
  // The first page holds devices 1 and 2. Device 101 gets a new name, while device 102 keeps
  // "Sales" and gains class of service 4.
  pbx_.script.push_back(Records(kKindExtension, {ExtensionRecord(1, 1, "101", "One", 0),
                                                 ExtensionRecord(2, 1, "102", "Sales", 0, 4)}));
  // A device the model does not know is passed over.
  pbx_.script.push_back(Records(kKindExtension, {ExtensionRecord(3, 1, "103", "Three", 0),
                                                 ExtensionRecord(9, 1, "109", "Nine", 0)}));
  // An empty page ends the paging.
  pbx_.script.push_back(Records(kKindExtension, {}));
  // Device bytes FF FF ask for all extensions instead of one.
  EXPECT_EQ(Change(kKindExtension, {0xFF, 0xFF}), DispatchOutcome::Handled);
  // Parameter 3 tells the PBX where to continue. page(0, 0) starts the read, page(0, 2) follows
  // the page that ended with device 2, and page(0, 9) follows the page ending with device 9. The
  // cursor is thus the last device in the previous page, even one the model does not know.
  auto page = [](uint8_t a, uint8_t b) {
    return Command(kDeviceDataRequest,
                   {{1, {kKindExtension}}, {2, {0xFF, 0xFF}}, {3, {0, 0, a, b}}});
  };
  EXPECT_EQ(Sent(), (std::vector<Bytes>{page(0, 0), page(0, 2), page(0, 9)}));
  EXPECT_EQ(Name(kExt101), "One");
  EXPECT_EQ(Name(kExt102), "Sales");
  EXPECT_EQ(Word(kExt102, provider::kExtClassOfService), 4u);
  EXPECT_EQ(Name(kExt103), "Three");
  // Only what differs is reported: 101 gets a name report, and 102 gets only the class-of-service
  // report because its name was already "Sales".
  EXPECT_EQ(Told(kExt101), (std::vector<Seen>{kSetName}));
  EXPECT_EQ(Told(kExt102), (std::vector<Seen>{SetCos(4)}));
  EXPECT_EQ(Told(kExt103), (std::vector<Seen>{kSetName}));

  // A failed page gives up.
  pbx_.script.push_back(PbxAnswer::Fail());
  // A failed first page makes the whole read Refused.
  EXPECT_EQ(Change(kKindExtension, {0xFF, 0xFF}), DispatchOutcome::Refused);
}

TEST_F(DeviceChangeTest, AGroupMembershipChangeNamesAKnownOrUnknownGroup) {
  // The QO line (the PBX's group kind 2, stored as 1) knows group 610.
  auto* table = static_cast<provider::GroupEntry*>(
      provider::AllocMemory(provider::kPoolZeroInit, sizeof(provider::GroupEntry)));
  ASSERT_NE(table, nullptr);
  table[0].type = 2;
  table[0].number = 610;
  L(kQueueQo).groups = table;
  L(kQueueQo).groupCount = 1;
  // An 8-byte queue parameter: kParamQueue, two zero bytes, the kind, the number big-endian, then
  // two zero bytes. For 610 the number bytes are 0x02, 0x62.
  auto group = [](uint8_t kind, uint16_t number) {
    return Bytes{provider::kParamQueue, 0, 0, kind, uint8_t(number >> 8), uint8_t(number), 0, 0};
  };
  // Kind 2 and group 610 match the line's entry, giving QR_GROUPMEMBERCHG with (1, 610).
  EXPECT_EQ(Change(kKindGroup, group(2, 610)), DispatchOutcome::Handled);
  // Group 611 is not in the table, giving QR_GROUPKINDCHG with (1, 611) instead.
  EXPECT_EQ(Change(kKindGroup, group(2, 611)), DispatchOutcome::Handled);
  // Kind 5 reaches the QO line with no report at all.
  EXPECT_EQ(Change(kKindGroup, group(5, 610)), DispatchOutcome::Handled);
  EXPECT_EQ(Told(kQueueQo),
            (std::vector<Seen>{{LINE_DEVSPECIFIC, provider::QR_GROUPMEMBERCHG, 1, 610},
                               {LINE_DEVSPECIFIC, provider::QR_GROUPKINDCHG, 1, 611}}));
  // Group changes never send a read to the PBX.
  EXPECT_TRUE(Sent().empty());
  // The line stops pointing at the table before the table is freed.
  L(kQueueQo).groups = nullptr;
  L(kQueueQo).groupCount = 0;
  provider::FreeMemory(table);
}

}  // namespace
}  // namespace qrvn::testing

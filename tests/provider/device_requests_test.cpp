// TSPI_lineDevSpecific against a scripted PBX: for each request code the block given, the
// commands the PBX receives, its answer, the result, the block written back, the feature words
// and the LINE_DEVSPECIFIC reports; the refusals, which send nothing; and a PBX that refuses
// or fails, which leaves the feature words as they were.
#include "provider/features/device_requests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "feature_request_fixture.h"
#include "platform/registry.h"
#include "provider/control/feature_commands.h"
#include "provider/core/group_download.h"
#include "provider/core/instance_config.h"
#include "provider/core/line_events.h"
#include "provider/queries/initial_blocks.h"
#include "provider/session/device_model.h"
#include "provider/session/pbx_session.h"
#include "provider/session/queue_file.h"

namespace qrvn::provider {
namespace {

using namespace testing;
using tapi::PackClockValue;

constexpr LONG kFailed = LINEERR_OPERATIONFAILED;

// A DevSpecificRequest: the header, then the first and second variable parts.
struct DsRequest {
  uint32_t code = 0;
  uint32_t p1 = 0, p2 = 0, p3 = 0;
  std::string var1;
  std::string var2;
};

// Lays out the header, then var1, then var2, back to back. An empty part gets size 0 and offset 0.
// With var1 "Bo" and var2 "102", var2 starts at kDsHeaderSize + 2. Words are copied in host byte
// order.
Bytes MakeBlock(const DsRequest& r) {
  const auto size1 = static_cast<uint32_t>(r.var1.size());
  const auto size2 = static_cast<uint32_t>(r.var2.size());
  Bytes block(kDsHeaderSize + size1 + size2, 0);
  const auto put = [&block](uint32_t offset, uint32_t value) {
    std::memcpy(block.data() + offset, &value, 4);
  };
  put(kDsTotalSize, static_cast<uint32_t>(block.size()));
  put(kDsRequestCode, r.code);
  put(kDsParam1, r.p1);
  put(kDsParam2, r.p2);
  put(kDsParam3, r.p3);
  put(kDsVarSize1, size1);
  put(kDsVarOffset1, size1 != 0 ? kDsHeaderSize : 0);
  put(kDsVarSize2, size2);
  put(kDsVarOffset2, size2 != 0 ? kDsHeaderSize + size1 : 0);
  std::memcpy(block.data() + kDsHeaderSize, r.var1.data(), size1);
  std::memcpy(block.data() + kDsHeaderSize + size1, r.var2.data(), size2);
  return block;
}

// memcpy reads the word whatever the alignment of the offset.
uint32_t WordAt(const Bytes& block, uint32_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, block.data() + offset, 4);
  return value;
}

// These two commands bracket the commands that change PBX settings in the cases below.
const Bytes kProgramStart = Command(kProgramModeStartCommand, {});
const Bytes kProgramEnd = Command(kProgramModeEndCommand, {});

class DevSpecificTest : public FeatureRequestFixture {
 protected:
  static constexpr DRV_REQUESTID kRequestId = 0x3B;
  // An accepted request returns its request ID. Its result arrives separately as a LINE_REPLY,
  // which Replies() collects.
  static constexpr LONG kAccepted = static_cast<LONG>(kRequestId);

  // Runs the request on a line with the block given (its size passed as dwSize unless told).
  LONG Run(uint32_t line, Bytes& block, std::optional<DWORD> size = std::nullopt,
           DWORD addressId = 0) {
    const LONG result =
        TSPI_lineDevSpecific(kRequestId, provider_->Handle(line), addressId, nullptr, block.data(),
                             size.value_or(static_cast<DWORD>(block.size())));
    EXPECT_TRUE(WaitIdle());
    return result;
  }

  // The LINE_DEVSPECIFIC reports posted, as (code, value1, value2).
  std::vector<std::vector<DWORD_PTR>> Reports() {
    std::vector<std::vector<DWORD_PTR>> found;
    for (const PostedEvent& e : events_) {
      if (e.msg == LINE_DEVSPECIFIC) found.push_back({e.p1, e.p2, e.p3});
    }
    return found;
  }
  // The LINE_REPLY results posted.
  std::vector<DWORD_PTR> Replies() {
    std::vector<DWORD_PTR> found;
    for (const PostedEvent& e : events_) {
      if (e.msg == LINE_REPLY) found.push_back(e.p2);
    }
    return found;
  }

  uint8_t* Area101() {
    return reinterpret_cast<uint8_t*>(L(kExt101).addressTable[0]->addressStatus) +
           kAddressStatusAreaOffset;
  }
  uint32_t FeatureWord(uint32_t word) { return BlockWord(Area101(), 4 * word); }
  void SetFeatureWord(uint32_t word, uint32_t value) { SetBlockWord(Area101(), 4 * word, value); }
  // The first word of the SYSTEM line's device-specific status holds the flags, such as
  // kOutputStartedBit and kSystemStatusNotifyBit.
  uint32_t SystemFlags() {
    const LINEDEVSTATUS* status = L(kSystem).devStatus;
    return BlockWord(reinterpret_cast<const uint8_t*>(status) + status->dwDevSpecificOffset, 0);
  }
};

// ---- The packed clock value ----

TEST(ClockValue, UnpackGivesBackEveryFieldThatWasPacked) {
  // Each field at its widest and at zero, so that a shift or mask that is off shows as a
  // neighbour's bits.
  const tapi::ClockFields cases[] = {{3, 9, 13, 5, 9},
                                     {15, 31, 31, 63, 127},
                                     {0, 0, 0, 0, 0},
                                     {15, 0, 31, 0, 127},
                                     {0, 31, 0, 63, 0}};
  // Each field is packed, unpacked and compared as a whole, so a field that comes back holding
  // part of a neighbour fails.
  for (const tapi::ClockFields& c : cases) {
    const tapi::ClockFields back =
        tapi::UnpackClockValue(PackClockValue(c.month, c.day, c.hour, c.minute, c.second));
    EXPECT_EQ(std::vector<DWORD>({back.month, back.day, back.hour, back.minute, back.second}),
              std::vector<DWORD>({c.month, c.day, c.hour, c.minute, c.second}));
  }
}

// ---- Every request code that succeeds ----

struct CodeCase {
  const char* name;
  uint32_t line;
  DsRequest request;
  std::vector<PbxAnswer> script;
  std::vector<Bytes> sent;
  std::vector<uint32_t> params;  // dwParam1..3 written back (empty: not compared)
  std::vector<std::vector<DWORD_PTR>> reports;
};

TEST_F(DevSpecificTest, EachCodeSendsItsCommandsAndWritesItsResults) {
  const uint32_t clock = PackClockValue(3, 9, 13, 5, 9);
  const Bytes setClock =
      Command(kClockSetCommand, {{1, {0x09, 0x02, 0x41, 0x05, 0x03, 0x09, 0x20, 0x04}}});
  const Bytes groupOf2 = {0x21, 0, 0, 1, 0, 7, 0, 0};  // kind 2 is sent as the PBX's 1
  // Read setting 2 with p2 0xABCDEF00 and answer bytes 11 22 33 puts the second byte into p2's low
  // byte: 0xABCDEF22. Class of service p1 0x108 is sent as the single byte 8. Group log-in p2
  // 0x10007 sends group 7. Line identity sends nothing and writes the line's index, kBase and
  // kCallModelLines. A name is sent as exactly ten bytes: longer text is cut, shorter text is
  // NUL-padded, and a character without a code becomes a blank.
  const CodeCase cases[] = {
      {"start output", kSystem, {kDsStartOutput}, {}, {Command(kOutputStartCommand, {})}, {}, {}},
      {"set clock, 13:05:09 on 9 March 2004",
       kSystem,
       {kDsSetClock, clock, 2004},
       {},
       {kProgramStart, setClock, kProgramEnd},
       {clock, 2004, 0},
       {{QR_CLOCK, clock, 2004}}},
      {"set clock on 29 February of a leap year",
       kSystem,
       {kDsSetClock, PackClockValue(2, 29, 0, 0, 0), 2004},
       {},
       {kProgramStart,
        Command(kClockSetCommand, {{1, {0x00, 0x00, 0x12, 0x00, 0x02, 0x29, 0x20, 0x04}}}),
        kProgramEnd},
       {},
       {{QR_CLOCK, PackClockValue(2, 29, 0, 0, 0), 2004}}},
      {"read clock of 1989",
       kSystem,
       {kDsReadClock},
       {PbxAnswer::Accept({{1, {0x59, 0x00, 0x52, 0x30, 0x12, 0x31, 0x19, 0x89}}})},
       {Command(kClockReadCommand, {})},
       {PackClockValue(12, 31, 12, 30, 59), 1989, 0},
       {{QR_CLOCK, PackClockValue(12, 31, 12, 30, 59), 1989}}},
      {"read clock of 2005: the century byte is not used",
       kSystem,
       {kDsReadClock},
       {PbxAnswer::Accept({{1, {0x00, 0x00, 0x12, 0x00, 0x01, 0x01, 0x19, 0x05}}})},
       {Command(kClockReadCommand, {})},
       {PackClockValue(1, 1, 0, 0, 0), 2005, 0},
       {{QR_CLOCK, PackClockValue(1, 1, 0, 0, 0), 2005}}},
      {"set class of service 8",
       kExt101,
       {kDsSetClassOfService, 0x108},
       {},
       {kProgramStart, Feature(kFeatureSetCommand, 4, {{3, {8}}}), kProgramEnd},
       {},
       {}},
      {"read class of service",
       kExt101,
       {kDsReadClassOfService},
       {PbxAnswer::Accept({{1, kDevice101}, {2, {4}}, {3, {1}}, {4, {5}}})},
       {Feature(kFeatureQueryCommand, 4)},
       {5, 0, 0},
       {}},
      {"set reminder 00:30 daily",
       kExt101,
       {kDsSetReminder, PackClockValue(0, 0, 0, 30, 0), 0, 1},
       {},
       {Feature(kFeatureSetCommand, 5, {{3, {0x12, 0x30, 0x01}}})},
       {},
       {}},
      {"set reminder 12:45 once, with a date",
       kExt101,
       {kDsSetReminder, PackClockValue(2, 28, 12, 45, 0), 2005, 0},
       {},
       {Feature(kFeatureSetCommand, 5, {{3, {0x12, 0x45, 0x10}}})},
       {},
       {}},
      {"read reminder 19:15 daily",
       kExt101,
       {kDsReadReminder, 7, 7, 7},
       {PbxAnswer::Accept({{1, kDevice101}, {2, {5}}, {3, {1}}, {4, {0x07, 0x15, 0x11}}})},
       {Feature(kFeatureQueryCommand, 5)},
       {19u << 11 | 15u << 5, 0, 1},
       {{QR_SETREMINDER, 19u << 11 | 15u << 5, 0}}},
      {"read reminder: none set, none known",
       kExt101,
       {kDsReadReminder, 7, 7, 7},
       {PbxAnswer::Accept({{1, kDevice101}, {2, {5}}, {3, {0}}})},
       {Feature(kFeatureQueryCommand, 5)},
       {0, 0, 0},
       {}},
      {"write setting",
       kSystem,
       {kDsWriteSetting, 0x203, 0x1FF},
       {},
       {kProgramStart, Command(kSettingWriteCommand, {{1, {3}}, {2, {0xFF}}}), kProgramEnd},
       {},
       {}},
      {"read setting 2",
       kSystem,
       {kDsReadSetting, 2, 0xABCDEF00},
       {PbxAnswer::Accept({{1, {0x11, 0x22, 0x33}}})},
       {Command(kSettingReadCommand, {})},
       {2, 0xABCDEF22, 0},
       {}},
      {"set name: ten characters sent, padded with zeros",
       kExt101,
       {kDsSetName, 0, 0, 0, std::string("Reception\x01 desk", 15)},
       {},
       {kProgramStart,
        Feature(kFeatureSetCommand, 7, {{3, {'R', 'e', 'c', 'e', 'p', 't', 'i', 'o', 'n', ' '}}}),
        kProgramEnd},
       {},
       {}},
      {"set name: a character the PBX has no code for is sent as a blank",
       kExt101,
       {kDsSetName, 0, 0, 0, "Caf\x81"},
       {},
       {kProgramStart,
        Feature(kFeatureSetCommand, 7, {{3, {'C', 'a', 'f', ' ', 0, 0, 0, 0, 0, 0}}}), kProgramEnd},
       {},
       {}},
      {"set short name",
       kExt101,
       {kDsSetName, 0, 0, 0, "Bo"},
       {},
       {kProgramStart, Feature(kFeatureSetCommand, 7, {{3, {'B', 'o', 0, 0, 0, 0, 0, 0, 0, 0}}}),
        kProgramEnd},
       {},
       {}},
      {"set an empty name: ten zeros sent",
       kExt101,
       {kDsSetName, 0, 0, 0, ""},
       {},
       {kProgramStart, Feature(kFeatureSetCommand, 7, {{3, std::vector<uint8_t>(10, 0)}}),
        kProgramEnd},
       {},
       {}},
      {"set message waiting on 102",
       kExt101,
       {kDsSetMessageWaiting, 0, 0, 0, "", std::string("102\0", 4)},
       {},
       {Command(kFeatureSetCommand,
                {{1, {1, 0, 0, 0, 0, '1', '0', '2'}}, {2, {3}}, {3, kDevice101}})},
       {},
       {}},
      {"clear message waiting left by 103",
       kExt101,
       {kDsClearMessageWaiting, 0, 0, 0, "", "10399"},
       {},
       {Feature(kFeatureClearCommand, 3, {{3, {1, 0, 0, 0, 0, '1', '0', '3', '9'}}})},
       {},
       {}},
      {"clear every message waiting",
       kExt101,
       {kDsClearMessageWaiting},
       {},
       {Feature(kFeatureClearCommand, 3, {{3, {0xFF, 0xFF}}})},
       {},
       {}},
      {"clear reminder",
       kExt101,
       {kDsClearReminder},
       {},
       {Feature(kFeatureClearCommand, 5)},
       {},
       {}},
      {"log in to group 7 of kind 2",
       kExt101,
       {kDsGroupLogIn, 2, 0x10007},
       {},
       {Command(kGroupLogInOutCommand, {{1, kDevice101}, {2, {0}}, {3, groupOf2}})},
       {},
       {}},
      {"log out of group 1 of kind 3",
       kExt101,
       {kDsGroupLogOut, 3, 1},
       {},
       {Command(kGroupLogInOutCommand,
                {{1, kDevice101}, {2, {1}}, {3, {0x21, 0, 0, 4, 0, 1, 0, 0}}})},
       {},
       {}},
      {"line identity: the line's index and the base it counts from",
       kExt102,
       {kDsLineIdentity},
       {},
       {},
       {kExt102, kBase, kCallModelLines},
       {}},
      {"set feature 14", kExt101, {kDsSetFeature14}, {}, {Feature(kFeatureSetCommand, 14)}, {}, {}},
      {"clear feature 14",
       kExt101,
       {kDsClearFeature14},
       {},
       {Feature(kFeatureClearCommand, 14)},
       {},
       {}},
      {"feature command 5",
       kExt101,
       {kDsFeatureCommand5},
       {},
       {Feature(kFeatureCommandCommand, 5)},
       {},
       {}},
  };
  // The reminder word is zeroed before every case. So "19:15 daily" is reported as a change, while
  // "none set" matches the stored zero and reports nothing.
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    SetFeatureWord(kExtReminderTime, 0);
    pbx_.script.assign(c.script.begin(), c.script.end());
    Bytes block = MakeBlock(c.request);
    EXPECT_EQ(Run(c.line, block), kAccepted);
    EXPECT_EQ(Sent(), c.sent);
    // Every successful code posts exactly one LINE_REPLY of 0, even line identity, which sends
    // nothing.
    EXPECT_EQ(Replies(), std::vector<DWORD_PTR>{0});
    EXPECT_EQ(Reports(), c.reports);
    // Cases that leave params empty do not check the words written back.
    if (!c.params.empty()) {
      EXPECT_EQ((std::vector<uint32_t>{WordAt(block, kDsParam1), WordAt(block, kDsParam2),
                                       WordAt(block, kDsParam3)}),
                c.params);
    }
  }
}

// ---- Refusals: nothing is sent ----

TEST_F(DevSpecificTest, RefusedRequestsSendNothingAndChangeNothing) {
  struct Refusal {
    const char* name;
    uint32_t line;
    DsRequest request;
    LONG result;
  } cases[] = {
      {"code 12", kSystem, {12}, kFailed},
      {"code 17", kExt101, {17}, kFailed},
      {"code 19", kExt101, {19}, kFailed},
      {"code 32", kSystem, {32}, kFailed},
      {"code 0xFFFFFFFF", kSystem, {0xFFFFFFFF}, kFailed},
      {"extension code on the SYSTEM line",
       kSystem,
       {kDsSetClassOfService, 3},
       LINEERR_INVALLINEHANDLE},
      {"SYSTEM code on an extension", kExt101, {kDsReadClock}, LINEERR_INVALLINEHANDLE},
      {"extension code on a trunk", kTrunk1, {kDsClearReminder}, LINEERR_INVALLINEHANDLE},
      {"month 13", kSystem, {kDsSetClock, PackClockValue(13, 1, 10, 0, 0), 2004}, kFailed},
      {"29 February 2005", kSystem, {kDsSetClock, PackClockValue(2, 29, 10, 0, 0), 2005}, kFailed},
      {"24:00", kSystem, {kDsSetClock, PackClockValue(1, 1, 24, 0, 0), 2004}, kFailed},
      {"60 seconds", kSystem, {kDsSetClock, PackClockValue(1, 1, 10, 0, 60), 2004}, kFailed},
      {"minute 60", kSystem, {kDsSetClock, PackClockValue(1, 1, 10, 60, 0), 2004}, kFailed},
      {"day 0", kSystem, {kDsSetClock, PackClockValue(1, 0, 10, 0, 0), 2004}, kFailed},
      {"year 1973", kSystem, {kDsSetClock, PackClockValue(1, 1, 10, 0, 0), 1973}, kFailed},
      {"year 0xFFFFFFFF",
       kSystem,
       {kDsSetClock, PackClockValue(1, 1, 10, 0, 0), 0xFFFFFFFF},
       kFailed},
      {"class of service 0", kExt101, {kDsSetClassOfService, 0}, kFailed},
      {"class of service 9", kExt101, {kDsSetClassOfService, 9}, kFailed},
      {"class of service 97", kExt101, {kDsSetClassOfService, 97}, kFailed},
      {"reminder at 25:00",
       kExt101,
       {kDsSetReminder, PackClockValue(0, 0, 25, 0, 0), 0, 0},
       kFailed},
      {"reminder repeat 2",
       kExt101,
       {kDsSetReminder, PackClockValue(0, 0, 7, 0, 0), 0, 2},
       kFailed},
      {"reminder on 31 April",
       kExt101,
       {kDsSetReminder, PackClockValue(4, 31, 7, 0, 0), 2005, 0},
       kFailed},
      {"group kind 0", kExt101, {kDsGroupLogIn, 0, 1}, kFailed},
      {"group kind 5", kExt101, {kDsGroupLogIn, 5, 1}, kFailed},
      {"group 33 of kind 2", kExt101, {kDsGroupLogIn, 2, 33}, kFailed},
      {"group 2 of kind 1", kExt101, {kDsGroupLogOut, 1, 2}, kFailed},
      {"group 0", kExt101, {kDsGroupLogOut, 2, 0}, kFailed},
  };
  // A refusal must leave the block byte-for-byte unchanged, send no command and post no
  // LINE_REPLY. A code meant for another kind of line gives LINEERR_INVALLINEHANDLE, while a bad
  // value gives LINEERR_OPERATIONFAILED.
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Bytes block = MakeBlock(c.request);
    const Bytes before = block;
    EXPECT_EQ(Run(c.line, block), c.result);
    EXPECT_TRUE(pbx_.commands.empty());
    EXPECT_TRUE(Replies().empty());
    EXPECT_EQ(block, before);
  }
}

TEST_F(DevSpecificTest, BlocksThatAreTooSmallOrPointOutsideAreRefused) {
  Bytes block = MakeBlock({kDsReadClassOfService});
  // A null block is refused even with a plausible size.
  EXPECT_EQ(TSPI_lineDevSpecific(kRequestId, provider_->Handle(kExt101), 0, nullptr, nullptr, 44),
            kFailed);
  EXPECT_EQ(Run(kExt101, block, 0), kFailed);
  // Size 27 is one below the 28-byte minimum and gives LINEERR_STRUCTURETOOSMALL. A total-size
  // word of 27 inside the block gives the same result, even when the buffer is larger.
  EXPECT_EQ(Run(kExt101, block, 27), LINEERR_STRUCTURETOOSMALL);
  SetBlockWord(block.data(), kDsTotalSize, 27);
  EXPECT_EQ(Run(kExt101, block), LINEERR_STRUCTURETOOSMALL);

  // Variable parts: past the block, over the header, wrapping round, or in a block that has no
  // room for their descriptors.
  struct Bad {
    const char* name;
    DsRequest request;
    uint32_t field;  // the field changed
    uint32_t value;
  } cases[] = {
      {"name past the end", {kDsSetName, 0, 0, 0, "Bo"}, kDsVarSize1, 3},
      {"name over the header", {kDsSetName, 0, 0, 0, "Bo"}, kDsVarOffset1, 40},
      {"name at offset 0", {kDsSetName, 0, 0, 0, "Bo"}, kDsVarOffset1, 0},
      {"name wrapping round", {kDsSetName, 0, 0, 0, "Bo"}, kDsVarSize1, 0xFFFFFFFF},
      {"number past the end", {kDsSetMessageWaiting, 0, 0, 0, "", "102"}, kDsVarOffset2, 45},
      {"number past the given total",
       {kDsClearMessageWaiting, 0, 0, 0, "", "102"},
       kDsTotalSize,
       46},
  };
  // Each case changes one header word of an otherwise valid block. The name's size of 3 over its 2
  // bytes runs past the end, offset 40 lies inside the header, and 0xFFFFFFFF wraps the sum. The
  // last case gives a total-size word smaller than the number's end.
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Bytes bad = MakeBlock(c.request);
    SetBlockWord(bad.data(), c.field, c.value);
    EXPECT_EQ(Run(kExt101, bad), kFailed);
    EXPECT_TRUE(pbx_.commands.empty());
  }
  // A name whose block is larger than the size passed is bounded by the size passed.
  Reset();
  Bytes name = MakeBlock({kDsSetName, 0, 0, 0, "Bo"});
  EXPECT_EQ(Run(kExt101, name, 45), kFailed);
  EXPECT_TRUE(pbx_.commands.empty());
}

TEST_F(DevSpecificTest, ABlockOf28BytesServesTheCodesWithoutVariableParts) {
  Bytes block = MakeBlock({kDsLineIdentity});
  // The block is cut to kDsMinSize and its total word set to match, leaving no room for any
  // variable part.
  block.resize(kDsMinSize);
  SetBlockWord(block.data(), kDsTotalSize, kDsMinSize);
  EXPECT_EQ(Run(kExt101, block), kAccepted);
  EXPECT_EQ(WordAt(block, kDsParam2), kBase);

  Reset();
  // With no number part, clear message waiting clears them all; the FF FF parameter is sent.
  SetBlockWord(block.data(), kDsRequestCode, kDsClearMessageWaiting);
  EXPECT_EQ(Run(kExt101, block), kAccepted);
  EXPECT_EQ(Sent(), std::vector<Bytes>{Feature(kFeatureClearCommand, 3, {{3, {0xFF, 0xFF}}})});

  // The codes with a variable part or an output area find none in it.
  for (const uint32_t code : {kDsSetName, kDsSetMessageWaiting}) {
    Reset();
    SetBlockWord(block.data(), kDsRequestCode, code);
    EXPECT_EQ(Run(kExt101, block), kFailed);
    EXPECT_TRUE(pbx_.commands.empty());
  }
  // The accounting reads need an output area and find none.
  for (const uint32_t code : {kDsReadAccountingShort, kDsReadAccountingFull}) {
    SetBlockWord(block.data(), kDsRequestCode, code);
    EXPECT_EQ(Run(kSystem, block), kFailed);
  }
  // The queue list codes also need an output area, even with a valid selector of 1 on the QO line.
  for (const uint32_t code : {kDsListQueueGroups, kDsListGroupMembers}) {
    SetBlockWord(block.data(), kDsRequestCode, code);
    SetBlockWord(block.data(), kDsParam1, 1);
    EXPECT_EQ(Run(kQueueQo, block), kFailed);
  }
}

TEST_F(DevSpecificTest, AnAddressTheLineDoesNotHaveIsRefused) {
  Bytes block = MakeBlock({kDsClearReminder});
  // Addresses 1 and 4 are refused on the extension line, while address 0 is accepted throughout
  // this file.
  EXPECT_EQ(Run(kExt101, block, std::nullopt, 1), LINEERR_INVALLINEHANDLE);
  SetBlockWord(block.data(), kDsRequestCode, kDsLineIdentity);
  EXPECT_EQ(Run(kExt101, block, std::nullopt, 4), LINEERR_INVALLINEHANDLE);
  EXPECT_TRUE(pbx_.commands.empty());
}

// ---- The feature words and the output flag ----

TEST_F(DevSpecificTest, OutputCommandsKeepTheFlagAndRepeatNothing) {
  Bytes start = MakeBlock({kDsStartOutput});
  EXPECT_EQ(Run(kSystem, start), kAccepted);
  EXPECT_EQ(SystemFlags() & kOutputStartedBit, kOutputStartedBit);
  Reset();
  // A second start while the flag is set sends no command yet still replies 0.
  EXPECT_EQ(Run(kSystem, start), kAccepted);
  EXPECT_TRUE(pbx_.commands.empty());
  EXPECT_EQ(Replies(), std::vector<DWORD_PTR>{0});

  Reset();
  Bytes stop = MakeBlock({kDsStopOutput});
  pbx_.script = {PbxAnswer::Refuse()};
  // A refused stop fails and leaves the flag set. The next stop, with the default answer, clears
  // it.
  EXPECT_EQ(Run(kSystem, stop), kFailed);
  EXPECT_EQ(SystemFlags() & kOutputStartedBit, kOutputStartedBit);
  Reset();
  EXPECT_EQ(Run(kSystem, stop), kAccepted);
  EXPECT_EQ(Sent(), std::vector<Bytes>{Command(kOutputStopCommand, {})});
  EXPECT_EQ(SystemFlags() & kOutputStartedBit, 0u);
}

TEST_F(DevSpecificTest, OutputsOfACti12PbxAreRegisteredPerTrunk) {
  Owner().pbx.ctiVersion = 0x12000;
  // Trunk 1 in the CTI 1.2 device form, {2, 0, 0, 0, n}, as the directory encodes it.
  const Bytes trunk = {0x02, 0x00, 0x00, 0x00, 0x01};
  const Bytes mask = {0x40, 0x00, 0x40, 0x00};
  Bytes start = MakeBlock({kDsStartOutput});
  EXPECT_EQ(Run(kSystem, start), kAccepted);
  // Start registers the trunk's events with {0x01, 0x04} in parameter 3. Stop sends {0x00, 0x04}
  // and leaves out parameter 4.
  EXPECT_EQ(Sent(),
            (std::vector<Bytes>{Command(kEventRegistration,
                                        {{1, trunk},
                                         {2, mask},
                                         {3, {0x01, 0x04}},
                                         {4, {0x02, 0x03, 0x00, 0x04, 0xFF, 0xFF, 0x01, 0x00}}})}));
  Reset();
  Bytes stop = MakeBlock({kDsStopOutput});
  EXPECT_EQ(Run(kSystem, stop), kAccepted);
  EXPECT_EQ(Sent(), (std::vector<Bytes>{
                        Command(kEventRegistration, {{1, trunk}, {2, mask}, {3, {0x00, 0x04}}})}));
  // A refused registration fails the request and leaves the flag clear.
  Reset();
  // A refused registration fails the request and leaves the output flag clear.
  pbx_.script = {PbxAnswer::Refuse()};
  EXPECT_EQ(Run(kSystem, start), kFailed);
  EXPECT_EQ(SystemFlags() & kOutputStartedBit, 0u);
  // A VN9000 takes the ordinary commands.
  Reset();
  // The VN9000 model takes the ordinary start command even with ctiVersion 0x12000.
  Owner().pbx.model = PbxModel::VN9000;
  EXPECT_EQ(Run(kSystem, start), kAccepted);
  EXPECT_EQ(Sent(), std::vector<Bytes>{Command(kOutputStartCommand, {})});
}

TEST_F(DevSpecificTest, AVn9000TakesTheWiderRanges) {
  Owner().pbx.model = PbxModel::VN9000;
  // On a VN9000, class of service 96 is accepted and 97 refused. Group 128 of kind 1 is accepted
  // and 129 refused; elsewhere the refusals stop at 9 and 33.
  Bytes cos = MakeBlock({kDsSetClassOfService, 96});
  EXPECT_EQ(Run(kExt101, cos), kAccepted);
  Reset();
  Bytes tooHigh = MakeBlock({kDsSetClassOfService, 97});
  EXPECT_EQ(Run(kExt101, tooHigh), kFailed);
  Reset();
  Bytes group = MakeBlock({kDsGroupLogIn, 1, 128});
  EXPECT_EQ(Run(kExt101, group), kAccepted);
  Reset();
  Bytes beyond = MakeBlock({kDsGroupLogIn, 1, 129});
  EXPECT_EQ(Run(kExt101, beyond), kFailed);
}

TEST_F(DevSpecificTest, TheFeatureWordsFollowThePbxAnswers) {
  Bytes cos = MakeBlock({kDsReadClassOfService});
  pbx_.script = {PbxAnswer::Accept({{1, kDevice101}, {2, {4}}, {3, {1}}, {4, {6}}})};
  // The class of service the answer gives in parameter 4 is stored in the feature word.
  EXPECT_EQ(Run(kExt101, cos), kAccepted);
  EXPECT_EQ(FeatureWord(kExtClassOfService), 6u);

  Reset();
  Bytes set = MakeBlock({kDsSetReminder, PackClockValue(0, 0, 13, 20, 0), 0, 1});
  EXPECT_EQ(Run(kExt101, set), kAccepted);
  // 13:20 is stored as 13 << 11 | 20 << 5, with repeat 1.
  EXPECT_EQ(FeatureWord(kExtReminderTime), 13u << 11 | 20u << 5);
  EXPECT_EQ(FeatureWord(kExtReminderRepeat), 1u);
  EXPECT_EQ(FeatureWord(kExtReminderResult), 99999u);

  // Reading back the same reminder reports nothing; one that is gone is reported cleared.
  Reset();
  Bytes read = MakeBlock({kDsReadReminder});
  pbx_.script = {PbxAnswer::Accept({{1, kDevice101}, {2, {5}}, {3, {1}}, {4, {0x01, 0x20, 0x11}}})};
  // An answer that matches the stored reminder reports nothing.
  EXPECT_EQ(Run(kExt101, read), kAccepted);
  EXPECT_TRUE(Reports().empty());
  Reset();
  pbx_.script = {PbxAnswer::Accept({{1, kDevice101}, {2, {5}}, {3, {0}}})};
  // State 0 means the reminder is gone. It is reported as cleared, and feature words 1, 2, 3 and 6
  // are zeroed.
  EXPECT_EQ(Run(kExt101, read), kAccepted);
  EXPECT_EQ(Reports(), (std::vector<std::vector<DWORD_PTR>>{{QR_CLEARREMINDER, 0, 0}}));
  for (const uint32_t word : {1u, 2u, 3u, 6u}) EXPECT_EQ(FeatureWord(word), 0u) << word;
}

TEST_F(DevSpecificTest, APbxThatRefusesOrFailsLeavesTheWordsAndClosesProgramMode) {
  SetFeatureWord(kExtClassOfService, 3);
  SetFeatureWord(kExtReminderTime, 7u << 11);
  const std::vector<uint32_t> before = {3, 7u << 11, 0, 0};
  // A refusal, no answer, or an answer without the feature's state and value.
  const std::pair<PbxAnswer, std::vector<uint32_t>> failures[] = {
      {PbxAnswer::Refuse(), {kDsReadClassOfService, kDsReadReminder, kDsSetReminder}},
      {PbxAnswer::Fail(), {kDsReadClassOfService, kDsReadReminder, kDsSetReminder}},
      {PbxAnswer::Accept({{1, kDevice101}}), {kDsReadClassOfService, kDsReadReminder}},
  };
  for (const auto& [answer, codes] : failures) {
    for (const uint32_t code : codes) {
      SCOPED_TRACE(code);
      Reset();
      pbx_.script = {answer};
      // p1 is a 9:00 time; the set-reminder code uses it, and the read codes ignore it.
      Bytes block = MakeBlock({code, PackClockValue(0, 0, 9, 0, 0)});
      EXPECT_EQ(Run(kExt101, block), kFailed);
      // The feature words keep the values set at the top, whatever the failure.
      EXPECT_EQ(
          (std::vector<uint32_t>{FeatureWord(0), FeatureWord(1), FeatureWord(3), FeatureWord(6)}),
          before);
      EXPECT_TRUE(Reports().empty());
      EXPECT_TRUE(Replies().empty());
    }
  }
  // A refusal inside programming mode still ends it; a refused start sends nothing more.
  Reset();
  // The programming-mode start is accepted and the clock set refused. The end is still sent as the
  // third command, and nothing is reported.
  pbx_.script = {PbxAnswer::Accept(), PbxAnswer::Refuse()};
  Bytes clock = MakeBlock({kDsSetClock, PackClockValue(1, 1, 0, 0, 0), 2010});
  EXPECT_EQ(Run(kSystem, clock), kFailed);
  ASSERT_EQ(pbx_.commands.size(), 3u);
  EXPECT_EQ(Sent()[2], kProgramEnd);
  EXPECT_TRUE(Reports().empty());
  Reset();
  // When programming mode itself is refused, only the start command goes out.
  pbx_.script = {PbxAnswer::Refuse()};
  Bytes cos = MakeBlock({kDsSetClassOfService, 2});
  EXPECT_EQ(Run(kExt101, cos), kFailed);
  EXPECT_EQ(Sent(), std::vector<Bytes>{kProgramStart});
  // A refused end of programming mode fails the request.
  Reset();
  // The start and the setting are accepted, but a refused end still fails the request.
  pbx_.script = {PbxAnswer::Accept(), PbxAnswer::Accept(), PbxAnswer::Refuse()};
  EXPECT_EQ(Run(kExt101, cos), kFailed);
}

TEST_F(DevSpecificTest, ASettingThePbxDidNotAnswerIsRefused) {
  // Three setting bytes are answered. Index 0 and index 4 fall outside them, so the request fails
  // and p2 keeps 0x55.
  for (const uint32_t index : {0u, 4u}) {
    Reset();
    pbx_.script = {PbxAnswer::Accept({{1, {0x11, 0x22, 0x33}}})};
    Bytes block = MakeBlock({kDsReadSetting, index, 0x55});
    EXPECT_EQ(Run(kSystem, block), kFailed);
    EXPECT_EQ(WordAt(block, kDsParam2), 0x55u);
  }
}

TEST_F(DevSpecificTest, AClockReplyOfAnotherSizeFails) {
  // The clock reply has 7 bytes instead of 8, so the request fails and p1 keeps 5.
  pbx_.script = {PbxAnswer::Accept({{1, {0x00, 0x00, 0x12, 0x00, 0x01, 0x01, 0x20}}})};
  Bytes block = MakeBlock({kDsReadClock, 5, 6});
  EXPECT_EQ(Run(kSystem, block), kFailed);
  EXPECT_EQ(WordAt(block, kDsParam1), 5u);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(DevSpecificTest, MessageWaitingReadBackKeepsTheOriginatorList) {
  const Bytes from102 = {1, 0, 2, 0, 0, '1', '0', '2'};
  const Bytes from103 = {1, 0, 3, 0, 0, '1', '0', '3'};
  // The list is two count bytes and then each originator prefixed by its length. Here the count is
  // 2, followed by 8-byte device parameters for 102 and 103.
  Bytes list = {0, 2, static_cast<uint8_t>(from102.size())};
  list.insert(list.end(), from102.begin(), from102.end());
  list.push_back(static_cast<uint8_t>(from103.size()));
  list.insert(list.end(), from103.begin(), from103.end());
  const auto answer = [](uint8_t state, const Bytes& value) {
    return PbxAnswer::Accept({{1, kDevice101}, {2, {3}}, {3, {state}}, {4, value}});
  };
  Bytes block = MakeBlock({kDsReadMessageWaiting});
  pbx_.script = {answer(1, list)};
  EXPECT_EQ(Run(kExt101, block), kAccepted);
  EXPECT_EQ(Sent(), std::vector<Bytes>{Feature(kFeatureQueryCommand, 3)});
  // Each originator is reported as kBase plus its line index; the count word becomes 2.
  EXPECT_EQ(Reports(), (std::vector<std::vector<DWORD_PTR>>{{QR_SETMW, kBase + kExt102, 0},
                                                            {QR_SETMW, kBase + kExt103, 0}}));
  EXPECT_EQ(FeatureWord(kExtMessageWaitingCount), 2u);
  EXPECT_NE(FeatureWord(kExtMessageWaitingList), 0u);

  // The same count again reports nothing; a list that claims more than it holds, or a refusal,
  // keeps what is stored.
  for (const PbxAnswer& same : {answer(1, list), answer(1, {0, 3, 1, 1}), PbxAnswer::Refuse()}) {
    Reset();
    pbx_.script = {same};
    Run(kExt101, block);
    EXPECT_TRUE(Reports().empty());
    EXPECT_EQ(FeatureWord(kExtMessageWaitingCount), 2u);
  }
  // No message any more: every originator is reported gone, once.
  Reset();
  // The first empty answer reports QR_CLEARMW with 0xFFFFFFFF. The second finds the count already
  // 0 and reports nothing, and the list word is 0 too.
  pbx_.script = {answer(0, {}), answer(0, {})};
  EXPECT_EQ(Run(kExt101, block), kAccepted);
  EXPECT_EQ(Run(kExt101, block), kAccepted);
  EXPECT_EQ(Reports(), (std::vector<std::vector<DWORD_PTR>>{{QR_CLEARMW, 0xFFFFFFFF, 0}}));
  EXPECT_EQ(FeatureWord(kExtMessageWaitingCount), 0u);
  EXPECT_EQ(FeatureWord(kExtMessageWaitingList), 0u);
}

TEST_F(DevSpecificTest, StatusNotificationSetsThePollPeriodAndKeepsIt) {
  // Reads KEEPALIVETIME from the provider's registry key, or 0 if the key or value is missing.
  const auto stored = [this] {
    platform::RegistryKey key;
    uint32_t value = 0;
    if (platform::RegistryKey::Open(ProviderKeyName(Owner().permanentProviderId),
                                    platform::RegAccess::Read, key) != platform::RegResult::Ok ||
        key.QueryDword("KEEPALIVETIME", value) != platform::RegResult::Ok) {
      return uint32_t{0};
    }
    return value;
  };
  // 9 and 3601 are refused and leave the notify bit clear; 60 is accepted.
  for (const uint32_t period : {9u, 3601u}) {
    Bytes block = MakeBlock({kDsStatusNotifyOn, period});
    EXPECT_EQ(Run(kSystem, block), kFailed) << period;
  }
  EXPECT_EQ(SystemFlags() & kSystemStatusNotifyBit, 0u);
  Bytes on = MakeBlock({kDsStatusNotifyOn, 60});
  EXPECT_EQ(Run(kSystem, on), kAccepted);
  EXPECT_TRUE(pbx_.commands.empty());
  EXPECT_EQ(SystemFlags() & kSystemStatusNotifyBit, kSystemStatusNotifyBit);
  // The period is both held in the configuration and written to the registry. Turning notification
  // off sets 10 in both.
  EXPECT_EQ(Owner().config.keepAliveTime, 60u);
  EXPECT_EQ(stored(), 60u);

  Bytes off = MakeBlock({kDsStatusNotifyOff});
  EXPECT_EQ(Run(kSystem, off), kAccepted);
  EXPECT_EQ(SystemFlags() & kSystemStatusNotifyBit, 0u);
  EXPECT_EQ(Owner().config.keepAliveTime, 10u);
  EXPECT_EQ(stored(), 10u);

  // A CTI 1.2 PBX has no status poll.
  Owner().pbx.ctiVersion = 0x12000;
  // With ctiVersion 0x12000 both codes fail, and the period stays 10.
  EXPECT_EQ(Run(kSystem, on), kFailed);
  EXPECT_EQ(Run(kSystem, off), kFailed);
  EXPECT_EQ(Owner().config.keepAliveTime, 10u);
}

// ---- Queue lines ----

class QueueGroupsTest : public DevSpecificTest {
 protected:
  void SetUp() override {
    DevSpecificTest::SetUp();
    // Two groups on the QO line, 610 and 7. Their other fields stay zero from the
    // value-initialized array.
    groups_[0].number = 610;
    groups_[1].number = 7;
    L(kQueueQo).groups = groups_.data();
    L(kQueueQo).groupCount = static_cast<uint32_t>(groups_.size());
  }
  void TearDown() override {
    // The line stops pointing at groups_ before the fixture, which owns the array, is torn down.
    L(kQueueQo).groups = nullptr;
    L(kQueueQo).groupCount = 0;
    DevSpecificTest::TearDown();
  }
  std::array<GroupEntry, 2> groups_{};
};

TEST_F(QueueGroupsTest, AQueueListsItsGroupsWhenThePartHasRoom) {
  // The 12-byte part has room for three words. Groups 610 and 7 are written; p2 holds the count 2
  // and p3 holds 1 for listed.
  Bytes block = MakeBlock({kDsListQueueGroups, 1, 0, 0, std::string(12, 'x')});
  EXPECT_EQ(Run(kQueueQo, block), kAccepted);
  EXPECT_TRUE(pbx_.commands.empty());
  EXPECT_EQ(WordAt(block, kDsParam2), 2u);
  EXPECT_EQ(WordAt(block, kDsParam3), 1u);
  EXPECT_EQ(WordAt(block, kDsHeaderSize), 610u);
  EXPECT_EQ(WordAt(block, kDsHeaderSize + 4), 7u);
  // The third word is written as 0 rather than left as 'x', yet the needed and used sizes count
  // only the two numbers: kDsHeaderSize + 8.
  EXPECT_EQ(WordAt(block, kDsHeaderSize + 8), 0u);
  EXPECT_EQ(WordAt(block, kDsNeededSize), kDsHeaderSize + 8);
  EXPECT_EQ(WordAt(block, kDsUsedSize), kDsHeaderSize + 8);

  // Too little room: the count, and nothing written into the part.
  Reset();
  // Seven bytes cannot hold two words. Only the count is written, p3's preset 5 becomes 0, the
  // part keeps its 'x' bytes and the used size is 0.
  Bytes small = MakeBlock({kDsListQueueGroups, 1, 0, 5, std::string(7, 'x')});
  EXPECT_EQ(Run(kQueueQo, small), kAccepted);
  EXPECT_EQ(WordAt(small, kDsParam2), 2u);
  EXPECT_EQ(WordAt(small, kDsParam3), 0u);
  EXPECT_EQ(std::string(small.begin() + kDsHeaderSize, small.end()), std::string(7, 'x'));
  EXPECT_EQ(WordAt(small, kDsUsedSize), 0u);
}

TEST_F(QueueGroupsTest, TheQueueOfAGroupIsFoundAmongItsPair) {
  Bytes block = MakeBlock({kDsFindGroupQueue, 610});
  EXPECT_EQ(Run(kQueueQo, block), kAccepted);
  // Group 610 belongs to the QO line, so p2 gets selector 1; group 611 fails.
  EXPECT_EQ(WordAt(block, kDsParam2), 1u);
  Reset();
  Bytes unknown = MakeBlock({kDsFindGroupQueue, 611});
  EXPECT_EQ(Run(kQueueQo, unknown), kFailed);
}

TEST_F(QueueGroupsTest, QueueRequestsRefuseOtherLinesAndSelectors) {
  struct Refusal {
    const char* name;
    uint32_t line;
    DsRequest request;
    LONG result;
  } cases[] = {
      {"the QH selector on the QO line",
       kQueueQo,
       {kDsListQueueGroups, 2},
       LINEERR_INVALLINEHANDLE},
      {"selector 0", kQueueQo, {kDsListQueueGroups, 0}, kFailed},
      {"selector 5", kQueueQo, {kDsListQueueGroups, 5}, kFailed},
      {"list on an extension", kExt101, {kDsListQueueGroups, 1}, LINEERR_INVALLINEHANDLE},
      {"find on the SYSTEM line", kSystem, {kDsFindGroupQueue, 610}, LINEERR_INVALLINEHANDLE},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Bytes block = MakeBlock(c.request);
    const Bytes before = block;
    EXPECT_EQ(Run(c.line, block), c.result);
    EXPECT_EQ(block, before);
  }
  // A part that reaches past the block.
  Bytes outside = MakeBlock({kDsListQueueGroups, 1, 0, 0, std::string(8, 'x')});
  // The part claims 9 bytes when only 8 exist in the block.
  SetBlockWord(outside.data(), kDsVarSize1, 9);
  EXPECT_EQ(Run(kQueueQo, outside), kFailed);
}

TEST_F(QueueGroupsTest, GroupMembersComeFromThePbxMemberMap) {
  // Member bits 1, 2 and 3 for extensions 101, 102 and 103.
  for (const uint32_t line : {kExt101, kExt102, kExt103}) {
    // Each member's bit number is the line index written into its caps word. The map byte
    // 0b0000'0101 has its first and third bits set, selecting 101 and 103, and the count is 2.
    SetBlockWord(L(line).addressTable[0]->addressCaps, kAddressCapsDevSpecificOffset, line);
  }
  // Device data of the group: the member map begins 7 bytes into the second parameter.
  const PbxAnswer members =
      PbxAnswer::Accept({{1, {0x20}}, {2, {0x21, 0, 0, 2, 0, 7, 0, 0b0000'0101}}});
  // Both p2 0x10162 and p2 0x162 produce this same request: the number bytes are 0x01, 0x62 and
  // the upper half is dropped. Selector 1 becomes 2 in byte 3.
  const Bytes request =
      Command(kDeviceDataRequest, {{1, {0x20}}, {2, {0x21, 0, 0, 2, 1, 0x62, 0, 0}}});

  pbx_.script = {members};
  Bytes count = MakeBlock({kDsCountGroupMembers, 1, 0x10162});
  EXPECT_EQ(Run(kQueueQo, count), kAccepted);
  EXPECT_EQ(Sent(), std::vector<Bytes>{request});
  EXPECT_EQ(WordAt(count, kDsParam3), 2u);

  Reset();
  pbx_.script = {members};
  Bytes list = MakeBlock({kDsListGroupMembers, 1, 0x162, 0, std::string(48, 'x')});
  // The first word of the part tells the provider it has 48 bytes of room.
  SetBlockWord(list.data() + kDsHeaderSize, 0, 48);
  EXPECT_EQ(Run(kQueueQo, list), kAccepted);
  EXPECT_EQ(WordAt(list, kDsParam3), 1u);
  EXPECT_EQ(WordAt(list, kDsHeaderSize), 48u);
  // Word 1 of the part holds the count 2. Each member takes 20 bytes: a line ID, then its number.
  // 101 starts at +8 and 103 at +28, so 8 + 2 × 20 fills the 48 bytes exactly.
  EXPECT_EQ(WordAt(list, kDsHeaderSize + 4), 2u);
  EXPECT_EQ(WordAt(list, kDsHeaderSize + 8), kBase + kExt101);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(list.data() + kDsHeaderSize + 12), 3), "101");
  EXPECT_EQ(WordAt(list, kDsHeaderSize + 28), kBase + kExt103);
  EXPECT_EQ(WordAt(list, kDsUsedSize), kDsHeaderSize + 48);

  // No room: nothing written; a refusal fails the request.
  Reset();
  pbx_.script = {members};
  // One byte less than the 48 needed writes nothing into the part, yet the request is still
  // accepted, with p3 0.
  Bytes small = MakeBlock({kDsListGroupMembers, 1, 0x162, 0, std::string(47, 'x')});
  const Bytes before = small;
  EXPECT_EQ(Run(kQueueQo, small), kAccepted);
  EXPECT_EQ(WordAt(small, kDsParam3), 0u);
  EXPECT_TRUE(
      std::equal(small.begin() + kDsHeaderSize, small.end(), before.begin() + kDsHeaderSize));
  Reset();
  pbx_.script = {PbxAnswer::Refuse()};
  EXPECT_EQ(Run(kQueueQo, count), kFailed);
  // A map shorter than the bits asked for counts only what it holds.
  Reset();
  // The map ends before any member byte, so the count is 0 rather than a failure.
  pbx_.script = {PbxAnswer::Accept({{1, {0x20}}, {2, {0x21, 0, 0}}})};
  EXPECT_EQ(Run(kQueueQo, count), kAccepted);
  EXPECT_EQ(WordAt(count, kDsParam3), 0u);
}

// ---- Accounting records read back ----

class AccountingReadBackTest : public DevSpecificTest {
 protected:
  void SetUp() override {
    DevSpecificTest::SetUp();
    const std::string folder = root_.File("acc");
    std::filesystem::create_directories(folder);
    // One record is stored in a fresh queue file in the temporary folder, and its sequence number
    // is kept for the reads.
    queue_ = std::make_unique<QueueFile>(folder, 20, 0);
    ASSERT_TRUE(queue_->OpenAtStartUp());
    tapi::AccountingRecord record;
    record.dateTime = 0x12345678;
    record.duration1 = 42;
    record.texts[tapi::RecordTextIndex(1)] = "101";
    record.texts[tapi::RecordTextIndex(3)] = "0123456789";
    record.texts[tapi::RecordTextIndex(18)] = "eighteen";
    record_ = tapi::EncodeRecord(record);
    const StoreResult stored = queue_->Store(record_);
    ASSERT_TRUE(stored.stored);
    sequence_ = stored.sequence;
  }

  // Runs the block's request on the SYSTEM line with the test's queue file.
  LONG Read(Bytes& block) {
    const DevSpecificArgs args{kRequestId, provider_->Handle(kSystem), 0, block.data(),
                               static_cast<DWORD>(block.size())};
    const QueueFile* queue = queue_.get();
    const LONG result =
        RunRequest(DevSpecificSpec(args, [queue](CVN2448Driver&) { return queue; }));
    EXPECT_TRUE(WaitIdle());
    return result;
  }
  // A block whose output area (at byte 48) offers room bytes.
  static Bytes AreaBlock(uint32_t code, uint32_t sequence, uint32_t room, uint32_t size) {
    Bytes block = MakeBlock({code, sequence});
    block.resize(size, 0xEE);
    SetBlockWord(block.data(), kDsTotalSize, size);
    SetBlockWord(block.data(), kDsVarOffset2, kArea);
    SetBlockWord(block.data() + kArea, 0, room);
    return block;
  }
  // The text a pair of the area names, read from the block at the offset the pair gives.
  static std::string TextAt(const Bytes& block, uint32_t pair) {
    const uint32_t size = WordAt(block, kArea + pair);
    const uint32_t offset = WordAt(block, kArea + pair + 4);
    if (size == 0 || offset + size > block.size()) return "<none>";
    return std::string(reinterpret_cast<const char*>(block.data() + offset));
  }

  static constexpr uint32_t kArea = 48;
  std::unique_ptr<QueueFile> queue_;
  Bytes record_;
  uint32_t sequence_ = 0;
};

TEST_F(AccountingReadBackTest, TheFullFormIsTheRecordWithItsTextsCountedFromTheBlock) {
  const auto total = static_cast<uint32_t>(record_.size());
  // Eight spare bytes follow the area, so 0xEE at kArea + total shows the copy stopped at the
  // record's end.
  Bytes block = AreaBlock(kDsReadAccountingFull, sequence_, total, kArea + total + 8);
  EXPECT_EQ(Read(block), kAccepted);
  EXPECT_TRUE(pbx_.commands.empty());
  EXPECT_EQ(WordAt(block, kDsNeededSize), kArea + total);
  EXPECT_EQ(WordAt(block, kDsUsedSize), kArea + total);
  EXPECT_EQ(WordAt(block, kArea), total);  // the room word stays the application's
  EXPECT_EQ(WordAt(block, kArea + tapi::kRecordDateTime), 0x12345678u);
  // In the full form the text pairs for tags 1, 3 and 18 sit at 44, 140 and 84. The pair at 52 has
  // no text, and its offset is 0.
  EXPECT_EQ(TextAt(block, 44), "101");
  EXPECT_EQ(TextAt(block, 140), "0123456789");
  EXPECT_EQ(TextAt(block, 84), "eighteen");
  EXPECT_EQ(WordAt(block, kArea + 52 + 4), 0u);  // an absent text has offset 0
  EXPECT_EQ(block[kArea + total], 0xEE);
}

TEST_F(AccountingReadBackTest, TheShortFormLeavesOutTwoPairsAndMovesTheTexts) {
  const auto total = static_cast<uint32_t>(record_.size());
  // The short form needs the same total, so a block with no spare byte suffices.
  Bytes block = AreaBlock(kDsReadAccountingShort, sequence_, total, kArea + total);
  EXPECT_EQ(Read(block), kAccepted);
  EXPECT_EQ(WordAt(block, kDsUsedSize), kArea + total);
  EXPECT_EQ(WordAt(block, kArea + tapi::kRecordDuration1), 42u);
  EXPECT_EQ(TextAt(block, 44), "101");
  // Record words 25..36 sit two words earlier: the tag-3 pair is at 132.
  EXPECT_EQ(TextAt(block, 132), "0123456789");
  EXPECT_EQ(WordAt(block, kArea + 84), 0u);  // tag 18 has no pair any more
  EXPECT_EQ(WordAt(block, kArea + 88), 0u);
}

// Too little room is either named by the application (100) or real: the block is one byte short.
// Either way the room word is kept, word 1 gets the size needed, and word 2 reads 12. Nothing past
// those three words is written, and the used size is 0.
TEST_F(AccountingReadBackTest, TooLittleRoomReportsTheSizeNeeded) {
  const auto total = static_cast<uint32_t>(record_.size());
  // The room the application names, and the room its block really has.
  for (const auto& [room, size] : {std::pair<uint32_t, uint32_t>{100, kArea + total},
                                   std::pair<uint32_t, uint32_t>{total, kArea + total - 1}}) {
    for (const uint32_t code : {kDsReadAccountingShort, kDsReadAccountingFull}) {
      SCOPED_TRACE(code);
      Reset();
      Bytes block = AreaBlock(code, sequence_, room, size);
      EXPECT_EQ(Read(block), kAccepted);
      EXPECT_EQ(WordAt(block, kArea), room);
      EXPECT_EQ(WordAt(block, kArea + 4), total);
      EXPECT_EQ(WordAt(block, kArea + 8), 12u);
      EXPECT_EQ(WordAt(block, kDsUsedSize), 0u);
      EXPECT_EQ(block[kArea + 12], 0xEE);
    }
  }
}

TEST_F(AccountingReadBackTest, AMissingRecordOrAnAreaOutsideTheBlockFails) {
  const auto total = static_cast<uint32_t>(record_.size());
  // No record has sequence + 1, so the read fails.
  Bytes missing = AreaBlock(kDsReadAccountingFull, sequence_ + 1, total, kArea + total);
  EXPECT_EQ(Read(missing), kFailed);
  // The block ends 11 bytes into the area, so the area lies partly outside it.
  Bytes outside = AreaBlock(kDsReadAccountingFull, sequence_, total, kArea + 11);
  EXPECT_EQ(Read(outside), kFailed);
  Bytes overHeader = AreaBlock(kDsReadAccountingShort, sequence_, total, kArea + total);
  // An area offset of 40 lies inside the header.
  SetBlockWord(overHeader.data(), kDsVarOffset2, 40);
  EXPECT_EQ(Read(overHeader), kFailed);
  // Without a queue file.
  const DevSpecificArgs args{kRequestId, provider_->Handle(kSystem), 0, missing.data(),
                             static_cast<DWORD>(missing.size())};
  // The queue getter returns no queue file, so the request fails.
  EXPECT_EQ(RunRequest(DevSpecificSpec(args, [](CVN2448Driver&) { return nullptr; })), kFailed);
  // On an extension.
  Bytes block = AreaBlock(kDsReadAccountingFull, sequence_, total, kArea + total);
  // Accounting reads belong to the SYSTEM line; on an extension they give LINEERR_INVALLINEHANDLE.
  EXPECT_EQ(Run(kExt101, block), LINEERR_INVALLINEHANDLE);
}

}  // namespace
}  // namespace qrvn::provider

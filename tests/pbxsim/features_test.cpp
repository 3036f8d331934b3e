// The features the host programs and reads back: outputs, program mode, the clock, settings,
// class of service, timed reminders (and their firing), names, the item-14 feature, call
// treatments and keyed digits.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pbxsim/pbx.h"
#include "platform/clock.h"
#include "tests/pbxsim/call_reading.h"
#include "tests/pbxsim/command_reply.h"

namespace qrvn::pbxsim {
namespace {

using testing_calls::Events;
using testing_calls::Exchange;
using testing_calls::kRingsFrom101To102;
using testing_calls::Reply;
using testing_calls::RunFlows;

// 9 March 2004, a Tuesday, 13:05:09.
platform::LocalTime March9() {
  // Fields not assigned below stay zero from the value-initialisation.
  platform::LocalTime t{};
  t.year = 2004;
  t.month = 3;
  t.day = 9;
  t.hour = 13;
  t.minute = 5;
  t.second = 9;
  t.dayOfWeek = 2;
  return t;
}

// Each flow lists commands, each paired with the exact events it must produce, and ends with the
// state every extension must be left in.
TEST(Features, CommandsAnswerFromTheState) {
  // Class of service takes 5 but refuses 0 and 9 with cause 2, and the query after the refusals
  // still reads 5, so a refused set keeps the old value. The second item-14 set is answered but
  // not reported because it changes nothing. A call treatment is refused with cause 17 before the
  // dial, and with cause 2 for another first byte or a block one byte short.
  RunFlows({
      {"outputs and program mode are shown until they end",
       {{"OutputStart:", {"OutputStart positive"}},
        {"ProgramModeStart:", {"ProgramModeStart positive"}},
        {"OutputStop:", {"OutputStop positive"}},
        {"OutputStart:", {"OutputStart positive"}}},
       "all idle; outputs started, program mode"},
      {"class of service: set, reported, read back; out of range refused",
       {{"FeatureSet: ext 102, byte 4, byte 5",
         {"FeatureSet positive", "FeatureStatReportInform 1=ext 102 2=4 3=1 4=5"}},
        {"FeatureQuery: ext 102, byte 4", {"FeatureQuery positive 1=ext 102 2=4 3=1 4=5"}},
        {"FeatureSet: ext 102, byte 4, byte 0", {"FeatureSet negative cause 2"}},
        {"FeatureSet: ext 102, byte 4, byte 9", {"FeatureSet negative cause 2"}},
        {"FeatureClear: ext 102, byte 4, byte 5", {"FeatureClear negative cause 2"}},
        {"FeatureQuery: ext 102, byte 4", {"FeatureQuery positive 1=ext 102 2=4 3=1 4=5"}}},
       "all idle"},
      {"name: the padded field names the extension in later device data",
       {{"FeatureSet: ext 103, byte 7, hex 4C 6F 62 62 79 00 00 00 00 00",
         {"FeatureSet positive", "ChangeDeviceInfo 1=1 2=ext 103 3=1"}},
        {"FeatureSet: ext 103, byte 7, text \"Eleven char\"", {"FeatureSet negative cause 2"}}},
       "all idle"},
      {"the item-14 feature is reported when it changes only",
       {{"FeatureSet: ext 104, byte 14",
         {"FeatureSet positive", "FeatureStatReportInform 1=ext 104 2=14 3=1"}},
        {"FeatureSet: ext 104, byte 14", {"FeatureSet positive"}},
        {"FeatureQuery: ext 104, byte 14", {"FeatureQuery positive 1=ext 104 2=14 3=1 4=0"}},
        {"FeatureClear: ext 104, byte 14",
         {"FeatureClear positive", "FeatureStatReportInform 1=ext 104 2=14 3=0"}},
        // Feature command 5 is taken; intrusion (2) is not offered.
        {"FeatureCommand: ext 104, byte 5", {"FeatureCommand positive"}},
        {"FeatureCommand: ext 104, byte 2", {"FeatureCommand negative cause 21"}}},
       "all idle"},
      {"a call treatment needs a call and a treatment value",
       {{"CallTreatment: ext 101, hex 05 02 01", {"CallTreatment negative cause 17"}},
        {"dial 101 102", kRingsFrom101To102},
        {"CallTreatment: ext 101, hex 05 02 01", {"CallTreatment positive"}},
        {"CallTreatment: ext 101, hex 04 02 01", {"CallTreatment negative cause 2"}},
        {"CallTreatment: ext 101, hex 05 02", {"CallTreatment negative cause 2"}}},
       "101 ringback with 102; 102 ringing with 101"},
      {"keyed digits go to the host while the extension is in a call",
       {{"keys 101 12#", {"error: 101 is in no call (it is idle)"}},
        {"keys 101 12a", {"error: usage: keys EXTENSION DIGITS (0-9, * and #, at most 127)"}},
        {"offhook 101", {"ServiceBeginInform 1=ext 101"}},
        {"keys 101 12#", {"ReportDTMF 1=ext 101 2=dialled 12#"}},
        {"keys trunk1 1", {"error: trunk1 is not an extension"}}},
       "101 dial-tone"},
      {"a reminder fires only when set",
       {{"reminder fire 105", {"error: 105 has no timed reminder"}},
        {"reminder 105", {"error: usage: reminder fire EXTENSION"}}},
       "all idle"},
  });
}

TEST(Features, NameAndClassReachTheDeviceData) {
  Exchange x;
  x.Do("FeatureSet: ext 103, byte 7, hex 4C 6F 62 62 79 00 00 00 00 00");
  x.Do("FeatureSet: ext 103, byte 4, byte 3");
  // The name and class of service are checked in the model read back from the calls, not in a
  // reply; the ten-byte name field is kept without its zero padding.
  const Model data = x.pbx.Calls().Data();
  const Extension* e = nullptr;
  // A linear search by number; e stays null if 103 is missing, and the ASSERT then stops the test
  // before the dereferences.
  for (const Extension& ext : data.extensions) {
    if (ext.number == "103") e = &ext;
  }
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->name, "Lobby");
  EXPECT_EQ(e->classOfService, 3);
}

TEST(Features, ClockSetAndReadInBcd) {
  Exchange x;
  // The read must turn the fixed 13:05:09 of March9 into BCD: hour 13 is 1 p.m., 0x01 plus 0x40,
  // giving 0x41.
  x.pbx.Calls().SetWallClock(March9);
  // Seconds, day of the week, 12-hour clock with 0x40 for p.m., minute, month, day, year.
  EXPECT_EQ(Reply(x, 8, {}).Find(1)->value, (Bytes{0x09, 2, 0x41, 0x05, 0x03, 0x09, 0x20, 0x04}));
  struct Case {
    const char* what;
    Bytes block;
    int kind;     // of the reply: 2 accepted, 3 refused
    Bytes after;  // what ClockRead answers next (the day of the week worked out by the PBX)
  };
  // The March9 reading, expected after any refused set because a refused block must leave the
  // clock alone.
  const Bytes unchanged = {0x09, 2, 0x41, 0x05, 0x03, 0x09, 0x20, 0x04};
  // In the leap-year case 0x51 is 11 p.m. (0x11 plus 0x40), and the day of the week comes back as
  // sent. In the midnight case 0x12 without 0x40 is 12 a.m., and the 0 sent as the day of the week
  // comes back as 5, worked out by the PBX for 1 January 2027.
  for (const Case& c : std::vector<Case>{
           {"29 February of a leap year, just before midnight",
            {0x50, 0, 0x51, 0x59, 0x02, 0x29, 0x20, 0x04},
            2,
            {0x50, 0, 0x51, 0x59, 0x02, 0x29, 0x20, 0x04}},
           {"midnight is 12 a.m., noon 12 p.m.",
            {0x00, 0, 0x12, 0x00, 0x01, 0x01, 0x20, 0x27},
            2,
            {0x00, 5, 0x12, 0x00, 0x01, 0x01, 0x20, 0x27}},
           {"29 February of a common year", {0, 0, 0x01, 0, 0x02, 0x29, 0x20, 0x03}, 3, {}},
           {"month 13", {0, 0, 0x01, 0, 0x13, 0x01, 0x20, 0x04}, 3, {}},
           {"60 seconds", {0x60, 0, 0x01, 0, 0x01, 0x01, 0x20, 0x04}, 3, {}},
           {"hour 13 on the 12-hour clock", {0, 0, 0x13, 0, 0x01, 0x01, 0x20, 0x04}, 3, {}},
           {"not BCD", {0, 0, 0x01, 0x5A, 0x01, 0x01, 0x20, 0x04}, 3, {}},
           {"seven bytes", {0, 0, 0x01, 0, 0x01, 0x01, 0x20}, 3, {}}}) {
    SCOPED_TRACE(c.what);
    // A fresh exchange per case, so an accepted set in one case cannot change what a later refused
    // case reads back.
    Exchange fresh;
    fresh.pbx.Calls().SetWallClock(March9);
    // Request 7 sets the clock from the block in parameter 1, and request 8 reads it back in its
    // parameter 1.
    EXPECT_EQ(Reply(fresh, 7, {{1, c.block}}).kind, c.kind);
    EXPECT_EQ(Reply(fresh, 8, {}).Find(1)->value, c.kind == 2 ? c.after : unchanged);
  }
}

TEST(Features, SettingsAreKeptPerIndex) {
  Exchange x;
  // Indices 1 to 16 are accepted and 0 and 17 refused. Index n lands at byte n-1 of the 16-byte
  // read-back, so index 3 gives byte 2 and index 16 gives byte 15.
  EXPECT_EQ(Reply(x, 133, {{1, {3}}, {2, {0x41}}}).kind, 2);
  EXPECT_EQ(Reply(x, 133, {{1, {16}}, {2, {7}}}).kind, 2);
  EXPECT_EQ(Reply(x, 133, {{1, {0}}, {2, {7}}}).kind, 3);
  EXPECT_EQ(Reply(x, 133, {{1, {17}}, {2, {7}}}).kind, 3);
  // Every index not set reads back as zero, and the refused writes of 7 must not show up anywhere.
  Bytes expected(16, 0);
  expected[2] = 0x41;
  expected[15] = 7;
  EXPECT_EQ(Reply(x, 134, {}).Find(1)->value, expected);
}

TEST(Features, MessageWaitingQueryListsTheOriginators) {
  Exchange x;
  x.Do("msgwait 102 on 101");
  // The query asks extension 102 for item 3. After msgwait the reply carries 1 in parameter 3 and
  // the originator list in parameter 4.
  Message r = Reply(x, 104, {{1, x.pbx.ExtensionParam("102")}, {2, {3}}});
  Bytes from = {1, 0, 1, 0, 0, '1', '0', '1'};
  // The list is the two bytes 0 and 1, then the one-byte length of the entry (8 here), then the
  // entry itself.
  Bytes list = {0, 1, static_cast<uint8_t>(from.size())};
  list.insert(list.end(), from.begin(), from.end());
  EXPECT_EQ(r.Find(3)->value, Bytes{1});
  EXPECT_EQ(r.Find(4)->value, list);
  x.Do("msgwait 102 off");
  // After msgwait off the same query answers 0, and the list is reduced to two zero bytes.
  r = Reply(x, 104, {{1, x.pbx.ExtensionParam("102")}, {2, {3}}});
  EXPECT_EQ(r.Find(3)->value, Bytes{0});
  EXPECT_EQ(r.Find(4)->value, (Bytes{0, 0}));
}

class Reminders : public ::testing::Test {
 protected:
  // The wall clock starts at 07:29:00 and moves with the manual process clock, on which the
  // PBX's timers run.
  Reminders() : scoped_(clock_) {
    // Worked example: the manual clock starts at 1000 ms, so the offset is zero and the time reads
    // 07:29:00. After 60000 ms more it reads 07:30:00. The date stays March9 and the hour wraps at
    // 24.
    x_.pbx.Calls().SetWallClock([this] {
      uint64_t seconds = 7 * 3600 + 29 * 60 + (clock_.NowMs() - 1000) / 1000;
      platform::LocalTime t = March9();
      t.hour = static_cast<int>(seconds / 3600 % 24);
      t.minute = static_cast<int>(seconds / 60 % 60);
      t.second = static_cast<int>(seconds % 60);
      return t;
    });
  }
  Events Advance(uint64_t ms) {
    // The output is cleared first, so only the events caused by this step are returned.
    x_.out.clear();
    clock_.Advance(ms);
    // The PBX timers are moved to the manual clock's new time only after the clock itself has
    // moved, so timers and the wall clock agree.
    x_.pbx.Calls().Timers().Advance(clock_.NowMs());
    return x_.out;
  }
  // The names of the events, without their parameters.
  static std::vector<std::string> Names(const Events& events) {
    std::vector<std::string> names;
    // Keeps the text up to the first space; an event with no space has npos from find, and substr
    // then keeps it whole.
    for (const std::string& e : events) names.push_back(e.substr(0, e.find(' ')));
    return names;
  }
  // The declaration order sets the construction order: clock_ must exist before scoped_ is built
  // from it, and x_ comes last, after the scoped clock is in place.
  platform::ManualClock clock_{1000};
  platform::ScopedClock scoped_;
  Exchange x_;
};

TEST_F(Reminders, SetQueryClearAndRefusals) {
  Message set =
      Reply(x_, 97, {{1, x_.pbx.ExtensionParam("102")}, {2, {5}}, {3, {0x07, 0x30, 0x11}}});
  EXPECT_EQ(set.kind, 2);
  Message q = Reply(x_, 104, {{1, x_.pbx.ExtensionParam("102")}, {2, {5}}});
  EXPECT_EQ(q.Find(3)->value, Bytes{1});
  EXPECT_EQ(q.Find(4)->value, (Bytes{0x07, 0x30, 0x11}));
  // Refused: hour 0x13 and 0x00, minute 0x60, third byte 0x21 or 0x02, and a block of only two
  // bytes. Each must get kind 3.
  for (const Bytes& bad : std::vector<Bytes>{{0x13, 0x30, 0x01},
                                             {0x00, 0x30, 0x01},
                                             {0x07, 0x60, 0x01},
                                             {0x07, 0x30, 0x21},
                                             {0x07, 0x30, 0x02},
                                             {0x07, 0x30}}) {
    EXPECT_EQ(Reply(x_, 97, {{1, x_.pbx.ExtensionParam("102")}, {2, {5}}, {3, bad}}).kind, 3);
  }
  // Request 98 clears item 5, and the query then answers 0.
  EXPECT_EQ(Reply(x_, 98, {{1, x_.pbx.ExtensionParam("102")}, {2, {5}}}).kind, 2);
  q = Reply(x_, 104, {{1, x_.pbx.ExtensionParam("102")}, {2, {5}}});
  EXPECT_EQ(q.Find(3)->value, Bytes{0});
  // A cleared reminder does not fire.
  EXPECT_EQ(Advance(24U * 3600 * 1000), Events{});
}

TEST_F(Reminders, FireAtTheirTimeOnThePbxClock) {
  x_.Do("FeatureSet: ext 102, byte 5, hex 07 30 01");  // 7:30 a.m., daily
  x_.Do("FeatureSet: ext 103, byte 5, hex 07 31 00");  // 7:31 a.m., once
  // Starting at 07:29:00, the 59999 ms step ends at 07:29:59 and nothing is due. The next 1 ms
  // reaches 07:30:00, and only 102's daily reminder fires.
  EXPECT_EQ(Advance(59999), Events{});
  Events due = Advance(1);
  ASSERT_EQ(due.size(), 1u);
  // rfind from position 0 returning 0 is a prefix test on the event text.
  EXPECT_EQ(due[0].rfind("ResultOfTimedReminder 1=ext 102 ", 0), 0u) << due[0];
  EXPECT_EQ(due[0].substr(due[0].size() - 4), " 4=1");  // it rang the free extension
  // The one set once is used up when it fires; the PBX reports it gone.
  EXPECT_EQ(Names(Advance(60000)),
            (std::vector<std::string>{"ResultOfTimedReminder", "FeatureStatReportInform"}));
  // The once reminder fired at 07:31:00 and is gone, so the console refuses to fire it.
  EXPECT_EQ(x_.Do("reminder fire 103"), Events{"error: 103 has no timed reminder"});
  // The daily one is still set and can be fired at once; a busy extension is not rung.
  x_.Do("offhook 102");
  // Firing by command ignores the time; with 102 off hook the result ends in 4=2 5=2 instead of
  // 4=1.
  Events fired = x_.Do("reminder fire 102");
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].substr(fired[0].size() - 8), " 4=2 5=2") << fired[0];
}

TEST_F(Reminders, SettingTheClockMovesThem) {
  x_.Do("FeatureSet: ext 102, byte 5, hex 08 00 00");  // 8:00 a.m., 31 minutes away
  // The clock set to 7:59:59 a.m.: the reminder is one second away.
  EXPECT_EQ(Reply(x_, 7, {{1, {0x59, 2, 0x07, 0x59, 0x03, 0x09, 0x20, 0x04}}}).kind, 2);
  EXPECT_EQ(Advance(999), Events{});
  EXPECT_EQ(Names(Advance(1)),
            (std::vector<std::string>{"ResultOfTimedReminder", "FeatureStatReportInform"}));
  // The timer started before the clock moved does not fire a second time.
  EXPECT_EQ(Advance(31U * 60 * 1000), Events{});
}

}  // namespace
}  // namespace qrvn::pbxsim

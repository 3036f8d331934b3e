// What a forward list turns into before anything is sent: the entry counts and mode sets of
// both forwarding modes, the type byte of each mode, the access-code rule, the destination
// parameters and their limits, and lists whose parts lie outside their own size.
#include "provider/control/forward_list.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "forward_list_builder.h"

namespace qrvn::provider {
namespace {

using testing::DialledDestination;
using testing::ExtensionDestination;
using testing::ForwardEntry;
using testing::ForwardListBuffer;
using testing::SettingsOf;
using Bytes = std::vector<uint8_t>;

// Keeps a leg's type byte and only the used part of its destination bytes, so legs can be compared
// by value and expected legs can be written with the builder helpers.
struct Leg {
  uint8_t type;
  Bytes destination;
};

// Turns an absent leg into nullopt, so that a plan without that leg matches a case that expects
// `none`. It copies exactly `destination.length` bytes, so anything in the array after them is
// left out of the comparison.
std::optional<Leg> LegOf(const std::optional<ForwardLeg>& leg) {
  if (!leg) return std::nullopt;
  const auto* bytes = leg->destination.bytes.data();
  return Leg{leg->type, Bytes(bytes, bytes + leg->destination.length)};
}

// Lets EXPECT_EQ compare `std::optional<Leg>` values. Two legs are equal only when both the type
// and every destination byte match.
bool operator==(const Leg& a, const Leg& b) {
  return a.type == b.type && a.destination == b.destination;
}

// GoogleTest calls this to print a Leg when a check fails. It prints only the type and the byte
// count, not the bytes themselves.
void PrintTo(const Leg& leg, std::ostream* out) {
  *out << "type " << int{leg.type} << ", " << leg.destination.size() << " bytes";
}

// Readable names for the `extended` flag that is passed to SettingsOf and CheckForwardCount.
constexpr bool kNormal = false;
constexpr bool kExtended = true;

// Each case gives the settings, the entries, the expected return value and, for a result of 0, the
// expected action and legs. Error cases leave the action and legs defaulted, because they are
// never compared. The table shows the normal type bytes: unconditional 1, busy 2, no answer 3,
// busy or no answer 4, and 5 for a dialled destination.
TEST(ForwardListTest, ListsArePlannedOrRefusedByMode) {
  const std::optional<Leg> none;
  struct Case {
    const char* name;
    ForwardSettings settings;
    std::vector<ForwardEntry> entries;
    LONG result;
    ForwardAction action;
    std::optional<Leg> internal;
    std::optional<Leg> external;
  } cases[] = {
      {"no entries", SettingsOf(kNormal), {}, 0, ForwardAction::CancelAll, none, none},
      {"normal busy",
       SettingsOf(kNormal),
       {{LINEFORWARDMODE_BUSY, "2001"}},
       0,
       ForwardAction::Forward,
       Leg{2, ExtensionDestination("2001")},
       none},
      {"normal unconditional",
       SettingsOf(kNormal),
       {{LINEFORWARDMODE_UNCOND, "2001"}},
       0,
       ForwardAction::Forward,
       Leg{1, ExtensionDestination("2001")},
       none},
      {"normal no answer",
       SettingsOf(kNormal),
       {{LINEFORWARDMODE_NOANSW, "2001"}},
       0,
       ForwardAction::Forward,
       Leg{3, ExtensionDestination("2001")},
       none},
      {"normal busy or no answer",
       SettingsOf(kNormal),
       {{LINEFORWARDMODE_BUSYNA, "2001"}},
       0,
       ForwardAction::Forward,
       Leg{4, ExtensionDestination("2001")},
       none},
      {"extended plain mode forwards both",
       SettingsOf(kExtended),
       {{LINEFORWARDMODE_NOANSW, "2001"}},
       0,
       ForwardAction::Forward,
       Leg{3, ExtensionDestination("2001")},
       Leg{3, ExtensionDestination("2001")}},
      {"extended internal alone",
       SettingsOf(kExtended),
       {{LINEFORWARDMODE_BUSYNAINTERNAL, "2001"}},
       0,
       ForwardAction::Forward,
       Leg{4, ExtensionDestination("2001")},
       none},
      {"extended external alone",
       SettingsOf(kExtended),
       {{LINEFORWARDMODE_UNCONDEXTERNAL, "2002"}},
       0,
       ForwardAction::Forward,
       none,
       Leg{1, ExtensionDestination("2002")}},
      {"extended external then internal",
       SettingsOf(kExtended),
       {{LINEFORWARDMODE_BUSYEXTERNAL, "2002"}, {LINEFORWARDMODE_BUSYINTERNAL, "2001"}},
       0,
       ForwardAction::Forward,
       Leg{2, ExtensionDestination("2001")},
       Leg{2, ExtensionDestination("2002")}},
      {"extended internal then external of other types",
       SettingsOf(kExtended),
       {{LINEFORWARDMODE_NOANSWINTERNAL, "21"}, {LINEFORWARDMODE_UNCONDEXTERNAL, "22"}},
       0,
       ForwardAction::Forward,
       Leg{3, ExtensionDestination("21")},
       Leg{1, ExtensionDestination("22")}},
      // Entry counts and mode sets.
      {"normal two entries",
       SettingsOf(kNormal),
       {{LINEFORWARDMODE_BUSY, "2001"}, {LINEFORWARDMODE_NOANSW, "2002"}},
       LINEERR_INVALPARAM},
      {"extended three entries",
       SettingsOf(kExtended),
       {{LINEFORWARDMODE_BUSYINTERNAL, "1"},
        {LINEFORWARDMODE_BUSYEXTERNAL, "2"},
        {LINEFORWARDMODE_BUSYEXTERNAL, "3"}},
       LINEERR_INVALPARAM},
      {"extended two internal",
       SettingsOf(kExtended),
       {{LINEFORWARDMODE_BUSYINTERNAL, "2001"}, {LINEFORWARDMODE_NOANSWINTERNAL, "2002"}},
       LINEERR_INVALPARAM},
      {"extended two external",
       SettingsOf(kExtended),
       {{LINEFORWARDMODE_BUSYEXTERNAL, "2001"}, {LINEFORWARDMODE_NOANSWEXTERNAL, "2002"}},
       LINEERR_INVALPARAM},
      {"extended plain with internal",
       SettingsOf(kExtended),
       {{LINEFORWARDMODE_BUSY, "2001"}, {LINEFORWARDMODE_NOANSWINTERNAL, "2002"}},
       LINEERR_INVALPARAM},
      {"normal internal mode",
       SettingsOf(kNormal),
       {{LINEFORWARDMODE_BUSYINTERNAL, "2001"}},
       LINEERR_INVALPARAM},
      {"specific mode",
       SettingsOf(kExtended),
       {{LINEFORWARDMODE_BUSYSPECIFIC, "2001"}},
       LINEERR_INVALPARAM},
      {"unknown mode with a destination",
       SettingsOf(kNormal),
       {{LINEFORWARDMODE_UNKNOWN, "2001"}},
       LINEERR_INVALPARAM},
      // Do-not-disturb: one entry without a destination.
      {"normal dnd",
       SettingsOf(kNormal),
       {{LINEFORWARDMODE_UNCOND, std::nullopt}},
       0,
       ForwardAction::DoNotDisturb,
       none,
       none},
      {"normal dnd unknown mode",
       SettingsOf(kNormal),
       {{LINEFORWARDMODE_UNKNOWN, std::nullopt}},
       0,
       ForwardAction::DoNotDisturb,
       none,
       none},
      {"dnd with an empty text",
       SettingsOf(kNormal),
       {{LINEFORWARDMODE_BUSYNA, ""}},
       0,
       ForwardAction::DoNotDisturb,
       none,
       none},
      {"normal dnd internal mode",
       SettingsOf(kNormal),
       {{LINEFORWARDMODE_NOANSWINTERNAL, std::nullopt}},
       LINEERR_INVALPARAM},
      {"extended dnd internal mode",
       SettingsOf(kExtended),
       {{LINEFORWARDMODE_NOANSWINTERNAL, std::nullopt}},
       0,
       ForwardAction::DoNotDisturb,
       none,
       none},
      {"extended dnd external mode",
       SettingsOf(kExtended),
       {{LINEFORWARDMODE_BUSYEXTERNAL, std::nullopt}},
       LINEERR_INVALPARAM},
      {"dnd with a second entry",
       SettingsOf(kExtended),
       {{LINEFORWARDMODE_BUSYINTERNAL, std::nullopt}, {LINEFORWARDMODE_BUSYEXTERNAL, "2002"}},
       LINEERR_INVALPARAM},
      // Destination characters and lengths.
      {"blank", SettingsOf(kNormal), {{LINEFORWARDMODE_BUSY, "20 01"}}, LINEERR_INVALADDRESS},
      {"plus sign", SettingsOf(kNormal), {{LINEFORWARDMODE_BUSY, "+2001"}}, LINEERR_INVALADDRESS},
      {"bad second destination",
       SettingsOf(kExtended),
       {{LINEFORWARDMODE_BUSYINTERNAL, "2001"}, {LINEFORWARDMODE_BUSYEXTERNAL, "20#1"}},
       LINEERR_INVALADDRESS},
      {"separators kept",
       SettingsOf(kNormal),
       {{LINEFORWARDMODE_BUSY, "(2)-0,;"}},
       0,
       ForwardAction::Forward,
       Leg{2, ExtensionDestination("(2)-0,;")},
       none},
      {"eight characters",
       SettingsOf(kNormal),
       {{LINEFORWARDMODE_BUSY, "12345678"}},
       0,
       ForwardAction::Forward,
       Leg{2, ExtensionDestination("12345678")},
       none},
      {"nine characters",
       SettingsOf(kNormal),
       {{LINEFORWARDMODE_BUSY, "123456789"}},
       LINEERR_INVALADDRESS},
      // The access-code rule: local code 9, trunk group code 0.
      {"unconditional to the local code",
       SettingsOf(kNormal, "9", "0"),
       {{LINEFORWARDMODE_UNCOND, "9123456789"}},
       0,
       ForwardAction::Forward,
       Leg{5, DialledDestination("9123456789")},
       none},
      {"busy to the local code keeps its type and limit",
       SettingsOf(kNormal, "9", "0"),
       {{LINEFORWARDMODE_BUSY, "9123456789"}},
       LINEERR_INVALADDRESS},
      {"busy to the local code within the limit",
       SettingsOf(kNormal, "9", "0"),
       {{LINEFORWARDMODE_BUSY, "91234567"}},
       0,
       ForwardAction::Forward,
       Leg{2, ExtensionDestination("91234567")},
       none},
      {"unconditional to the trunk group code",
       SettingsOf(kNormal, "9", "0"),
       {{LINEFORWARDMODE_UNCOND, "0123"}},
       0,
       ForwardAction::Forward,
       Leg{5, DialledDestination("0123")},
       none},
      {"unconditional to an extension",
       SettingsOf(kNormal, "9", "0"),
       {{LINEFORWARDMODE_UNCOND, "123"}},
       0,
       ForwardAction::Forward,
       Leg{1, ExtensionDestination("123")},
       none},
      {"no trunk group code",
       SettingsOf(kNormal, "9", ""),
       {{LINEFORWARDMODE_UNCOND, "123"}},
       0,
       ForwardAction::Forward,
       Leg{5, DialledDestination("123")},
       none},
      {"no local code",
       SettingsOf(kNormal, "", "0"),
       {{LINEFORWARDMODE_UNCOND, "0123"}},
       0,
       ForwardAction::Forward,
       Leg{1, ExtensionDestination("0123")},
       none},
      {"destination no longer than the local code",
       SettingsOf(kNormal, "91", ""),
       {{LINEFORWARDMODE_UNCOND, "9"}},
       0,
       ForwardAction::Forward,
       Leg{1, ExtensionDestination("9")},
       none},
      {"extended entries each by their own destination",
       SettingsOf(kExtended, "9", "0"),
       {{LINEFORWARDMODE_UNCONDINTERNAL, "2001"}, {LINEFORWARDMODE_UNCONDEXTERNAL, "90123456789"}},
       0,
       ForwardAction::Forward,
       Leg{1, ExtensionDestination("2001")},
       Leg{5, DialledDestination("90123456789")}},
      {"128 characters dialled",
       SettingsOf(kNormal, "9", ""),
       {{LINEFORWARDMODE_UNCOND, "9" + std::string(127, '5')}},
       0,
       ForwardAction::Forward,
       Leg{5, DialledDestination("9" + std::string(127, '5'))},
       none},
      {"129 characters",
       SettingsOf(kNormal, "9", ""),
       {{LINEFORWARDMODE_UNCOND, "9" + std::string(128, '5')}},
       LINEERR_INVALADDRESS},
  };
  // Each case builds its own buffer and plan, so no case can see another's state.
  for (const Case& c : cases) {
    // Names the case in any failure message, because all cases share one test body.
    SCOPED_TRACE(c.name);
    ForwardListBuffer list(c.entries);
    ForwardPlan plan;
    // ASSERT rather than EXPECT: when the result is wrong, the plan's contents mean nothing, so
    // the test stops here.
    ASSERT_EQ(PlanForward(list.List(), c.settings, plan), c.result);
    // Only successful plans are inspected. After a refusal the action and legs are not checked.
    if (c.result != 0) continue;
    EXPECT_EQ(plan.action, c.action);
    // In extended mode, a plain mode such as no answer fills both legs with the same type and
    // destination. For example, the case `extended plain mode forwards both` expects two legs `{3,
    // 2001}`.
    EXPECT_EQ(LegOf(plan.internal), c.internal);
    EXPECT_EQ(LegOf(plan.external), c.external);
  }
}

// A null list is accepted and plans a cancel of all forwarding. The count check also takes null
// and returns 0.
TEST(ForwardListTest, NoListCancelsAndCountsAreCheckedByMode) {
  ForwardPlan plan;
  EXPECT_EQ(PlanForward(nullptr, SettingsOf(kNormal), plan), 0);
  EXPECT_EQ(plan.action, ForwardAction::CancelAll);
  EXPECT_EQ(CheckForwardCount(nullptr, kNormal), 0);
  // An internal and an external entry together: CheckForwardCount refuses the pair in normal mode
  // and accepts it in extended mode, so the count limit depends only on the flag.
  ForwardListBuffer two({{LINEFORWARDMODE_BUSYINTERNAL, "1"}, {LINEFORWARDMODE_BUSYEXTERNAL, "2"}});
  EXPECT_EQ(CheckForwardCount(two.List(), kNormal), LINEERR_INVALPARAM);
  EXPECT_EQ(CheckForwardCount(two.List(), kExtended), 0);
}

// Each block damages one size or offset field of a list that is otherwise valid. The expected
// error shows which check catches it before the out-of-range bytes are read.
TEST(ForwardListTest, PartsOutsideTheListAreNeverRead) {
  {
    SCOPED_TRACE("entries beyond dwTotalSize");
    ForwardListBuffer list({{LINEFORWARDMODE_BUSY, "2001"}});
    // Shrinks the declared total size to 20 bytes. The entry array now lies past the end the list
    // declares, so the list is refused with LINEERR_INVALPARAM.
    list.List()->dwTotalSize = 20;
    ForwardPlan plan;
    EXPECT_EQ(PlanForward(list.List(), SettingsOf(kNormal), plan), LINEERR_INVALPARAM);
  }
  {
    SCOPED_TRACE("destination beyond dwTotalSize");
    ForwardListBuffer list({{LINEFORWARDMODE_BUSY, "2001"}});
    // Moves the destination to start 4 bytes before the declared end. The four-character text plus
    // its terminator needs 10 bytes, so it would run past the end and is refused as an address
    // error.
    list.Entry(0).dwDestAddressOffset = list.List()->dwTotalSize - 4;
    ForwardPlan plan;
    EXPECT_EQ(PlanForward(list.List(), SettingsOf(kNormal), plan), LINEERR_INVALADDRESS);
    // An offset near the top of the 32-bit range must also be refused, not followed. The same plan
    // object is reused for this second call.
    list.Entry(0).dwDestAddressOffset = 0xFFFFFFF0;
    EXPECT_EQ(PlanForward(list.List(), SettingsOf(kNormal), plan), LINEERR_INVALADDRESS);
  }
  {
    SCOPED_TRACE("size above 258 bytes");
    // With local code "1", an unconditional destination that starts with that digit is treated as
    // dialled. The 140 characters plus terminator still fit in the buffer.
    ForwardListBuffer list({{LINEFORWARDMODE_UNCOND, std::string(140, '1')}});
    // Declaring 260 bytes, which is above the 258 bytes that hold 129 UTF-16 units, is refused
    // from the size alone.
    list.Entry(0).dwDestAddressSize = 260;
    ForwardPlan plan;
    EXPECT_EQ(PlanForward(list.List(), SettingsOf(kNormal, "1"), plan), LINEERR_INVALADDRESS);
  }
}

// Both extended legs are busy ones, so the plan holds two forwardings.
TEST(ForwardListTest, ParamsCarryTheTagsOfThePlannedForwardings) {
  ForwardListBuffer list(
      {{LINEFORWARDMODE_BUSYEXTERNAL, "2002"}, {LINEFORWARDMODE_BUSYINTERNAL, "2001"}});
  ForwardPlan plan;
  ASSERT_EQ(PlanForward(list.List(), SettingsOf(kExtended), plan), 0);
  // Params fills the array and returns how many entries it used: four here, and none for
  // do-not-disturb.
  std::array<MessageParam, 4> params{};
  ASSERT_EQ(plan.Params(params), 4);
  // The parameters come in tag order 3, 4, 5, 6.
  const int32_t tags[] = {3, 4, 5, 6};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(params[i].tag, tags[i]);
  // The first parameter's value is a type byte: 2, the busy type.
  EXPECT_EQ(*static_cast<const uint8_t*>(params[0].value), 2);
  // The fourth parameter's length is 9. That is the size of ExtensionDestination with four digits:
  // kind byte, four zero bytes, four digits.
  EXPECT_EQ(params[3].length, 9u);

  // Reuses the plan from the two-leg case. A zero count afterwards shows that a new PlanForward
  // leaves no parameters behind from the earlier plan.
  ForwardListBuffer dnd({{LINEFORWARDMODE_UNCOND, std::nullopt}});
  ASSERT_EQ(PlanForward(dnd.List(), SettingsOf(kNormal), plan), 0);
  EXPECT_EQ(plan.Params(params), 0);
}

// SizedAddress takes a byte size, fills both the UTF-16 and the narrow string, and returns the
// character count, or -1 on refusal.
TEST(ForwardListTest, SizedAddressEndsAtTheFirstNulAndRefusesLongTexts) {
  // The NUL sits at index 2 of five units, so the text ends there even though sizeof covers 10
  // bytes.
  const char16_t text[] = {u'1', u'2', 0, u'3', u'4'};
  std::u16string wide;
  std::string ansi;
  EXPECT_EQ(SizedAddress(text, sizeof text, wide, ansi), 2);
  EXPECT_EQ(ansi, "12");
  const std::u16string long129(129, u'1');
  // 258 bytes of 129 unterminated '1's gives 129 characters, one over the limit, so -1.
  EXPECT_EQ(SizedAddress(long129.data(), 258, wide, ansi), -1);
  // Cutting the size to 256 bytes leaves 128 characters, which are accepted.
  EXPECT_EQ(SizedAddress(long129.data(), 256, wide, ansi), 128);
  // An odd byte count of 259 is refused as well.
  EXPECT_EQ(SizedAddress(long129.data(), 259, wide, ansi), -1);
  const std::u16string noAnsi = u"\u4e00";
  // A character outside ASCII, here U+4E00, makes the whole text refused.
  EXPECT_EQ(SizedAddress(noAnsi.data(), 2, wide, ansi), -1);
}

}  // namespace
}  // namespace qrvn::provider

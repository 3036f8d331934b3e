// The accounting the simulated PBX sends after every call: the CallAccountingInfo record read
// back tag by tag the way the host converts it (BCD date and time into its date and time
// words, BCD durations into seconds, parties into texts), the SMDR line, the kinds and types
// of the calls of the call model, the switches and the flood.
#include "pbxsim/accounting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pbxsim/call_model.h"
#include "platform/clock.h"
#include "tests/pbxsim/call_reading.h"

namespace qrvn::pbxsim {
namespace {

// BCD with only `bits` bits of the high nibble kept, as the host reads each byte.
int Bcd(uint8_t b, int bits) {
  return (b & 0x0F) + 10 * ((b >> 4) & ((1 << bits) - 1));
}

// The host's date-and-time word of tag 8: date in the high 16 bits, time in the low.
uint32_t DateTimeWord(const Bytes& b) {
  int month = b[4] & 0x10 ? b[4] - 6 : b[4];
  uint32_t date = (static_cast<uint32_t>(Bcd(b[0], 3)) << 9) |
                  (static_cast<uint32_t>(month & 0xF) << 5) | static_cast<uint32_t>(Bcd(b[5], 2));
  int hour = Bcd(b[2], 2);
  bool afternoon = (b[2] & 0x40) != 0;
  if (afternoon && hour != 12) hour += 12;
  if (!afternoon && hour == 12) hour = 0;
  uint32_t time = (static_cast<uint32_t>(hour) << 11) | (static_cast<uint32_t>(Bcd(b[3], 3)) << 5);
  return (date << 16) | time;
}

uint32_t Seconds(const Bytes& b) {
  return static_cast<uint32_t>(Bcd(b[0], 3) + 60 * Bcd(b[3], 3) + 3600 * Bcd(b[2], 2));
}

// A party as the host shows it: an extension's text from byte 5, a trunk's number.
std::string Party(const Bytes& p) {
  if (p.size() >= 5 && p[0] == 2) return std::to_string(GetU16(&p[3]));
  if (p.size() > 5 && p[0] == 1) {
    std::string text(p.begin() + 5, p.end());
    return text.substr(0, text.find('\0'));
  }
  return "";
}

struct Decoded {
  int kind = -1, type = -1;
  std::string first, second, dialled, text;
  uint32_t dateTime = 0, year = 0, talk = 0, ring = 0, serial = 0;
};

Decoded DecodeRecord(const Bytes& event) {
  Decoded d;
  auto m = Decode(event);
  EXPECT_TRUE(m && m->code == 73 && m->kind == 1);
  if (!m) return d;
  auto text = [&](uint8_t tag) {
    const Param* p = m->Find(tag);
    return p ? std::string(p->value.begin(), p->value.end()) : std::string();
  };
  const Param* kind = m->Find(5);
  const Param* type = m->Find(6);
  const Param* clock = m->Find(8);
  const Param* talk = m->Find(9);
  const Param* ring = m->Find(10);
  const Param* serial = m->Find(17);
  EXPECT_TRUE(kind && type && clock && talk && ring && serial && m->Find(1) && m->Find(2));
  if (!(kind && type && clock && talk && ring && serial && m->Find(1) && m->Find(2))) return d;
  EXPECT_EQ(kind->value.size(), 1u);
  EXPECT_EQ(clock->value.size(), 8u);
  EXPECT_EQ(talk->value.size(), 4u);
  EXPECT_EQ(serial->value.size(), 4u);
  d.kind = kind->value[0];
  d.type = type->value[0];
  d.first = Party(m->Find(1)->value);
  d.second = Party(m->Find(2)->value);
  d.dateTime = DateTimeWord(clock->value);
  d.year = static_cast<uint32_t>(Bcd(clock->value[6], 3) * 100 + Bcd(clock->value[7], 4)) & 0xFFF;
  d.talk = Seconds(talk->value);
  d.ring = Seconds(ring->value);
  d.serial = GetU16(&serial->value[0]) << 16 | GetU16(&serial->value[2]);
  d.dialled = text(11);
  d.text = text(12);
  return d;
}

// A call model whose messages are kept whole, on a manual process clock and a fixed
// wall clock (2026-12-13 16:05:09).
struct Ledger {
  Ledger() : scoped(clock) {
    calls.SetSink([this](const Bytes& b) { sent.push_back(b); });
    calls.SetWallClock([] { return platform::LocalTime{2026, 12, 13, 16, 5, 9, 0, 0}; });
  }
  void Do(const std::string& action) {
    Outcome o = calls.Run(action);
    EXPECT_TRUE(o.ok) << action << ": " << o.text;
  }
  std::vector<Bytes> Coded(uint8_t code) const {
    std::vector<Bytes> out;
    for (const Bytes& b : sent) {
      if (!b.empty() && b[0] == code) out.push_back(b);
    }
    return out;
  }
  // "kind/type first>second dialled text" of every accounting record sent.
  std::vector<std::string> Records() const {
    std::vector<std::string> out;
    for (const Bytes& b : Coded(kCallAccountingInfo)) {
      Decoded d = DecodeRecord(b);
      out.push_back(std::to_string(d.kind) + "/" + std::to_string(d.type) + " " + d.first + ">" +
                    d.second + " " + d.dialled + " " + d.text);
    }
    return out;
  }
  platform::ManualClock clock{1000};
  platform::ScopedClock scoped;
  Model model = DefaultModel();
  CallModel calls{model, CtiWord(model.ctiVersion)};
  std::vector<Bytes> sent;
};

TEST(Accounting, RecordOfAnIncomingCallDecodesToItsFields) {
  Ledger l;
  l.Do("accounting on");
  l.Do("incoming trunk3 from 0612345 to 105");
  l.clock.Advance(4000);
  l.Do("answer 105");
  l.clock.Advance(65999);
  l.sent.clear();
  l.Do("hangup trunk3");
  // The call's own events first, then its record and its SMDR line.
  ASSERT_EQ(l.sent.size(), 4u);
  EXPECT_EQ(testing_calls::ReadEvent(l.sent[1], l.model, 0x13200), "ServiceEndedInform 1=trunk 3");
  EXPECT_EQ(l.sent[2][0], kCallAccountingInfo);
  EXPECT_EQ(l.sent[3][0], kSmdrInfoInform);

  Decoded d = DecodeRecord(l.sent[2]);
  EXPECT_EQ(d.kind, kAccountIncoming);
  EXPECT_EQ(d.type, kTypeIncomingAnswered);
  EXPECT_EQ(d.first, "3");
  EXPECT_EQ(d.second, "105");
  // The date word carries the seconds above month and day, as the PBX clock value does.
  EXPECT_EQ(d.dateTime, ((9u << 9 | 12u << 5 | 13u) << 16) | (16u << 11 | 5u << 5));
  EXPECT_EQ(d.year, 2026u);
  EXPECT_EQ(d.ring, 4u);
  EXPECT_EQ(d.talk, 65u);
  EXPECT_EQ(d.dialled, "0612345");
  EXPECT_EQ(d.text, "incoming");
  EXPECT_EQ(d.serial, 1u);

  auto smdr = Decode(l.sent[3]);
  ASSERT_TRUE(smdr && smdr->Find(1));
  const Bytes& line = smdr->Find(1)->value;
  ASSERT_EQ(line.size(), kSmdrLineSize + 2) << "one 80-byte line, CR LF";
  EXPECT_EQ(line[80], '\r');
  EXPECT_EQ(line[81], '\n');
  std::string text(line.begin(), line.begin() + 80);
  EXPECT_EQ(text.find_first_not_of(" !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                   "abcdefghijklmnopqrstuvwxyz"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.rfind("2026/12/13 16:05:09 trunk3  105     00:00:04 00:01:05 0612345", 0), 0u)
      << text;
}

TEST(Accounting, ClockAndDurationsReadBackAsTheHostConvertsThem) {
  struct Case {
    int hour, minute;
    uint32_t expectedHour;
  };
  for (const Case& c :
       {Case{0, 15, 0}, Case{9, 7, 9}, Case{12, 30, 12}, Case{13, 0, 13}, Case{23, 59, 23}}) {
    Bytes b = ClockBlock({2031, 2, 28, c.hour, c.minute, 45, 0, 5});
    EXPECT_EQ(b[1], 5) << "the day of the week, not BCD";
    uint32_t word = DateTimeWord(b);
    EXPECT_EQ(word & 0xFFFF, c.expectedHour << 11 | static_cast<uint32_t>(c.minute) << 5)
        << c.hour << ":" << c.minute;
    EXPECT_EQ(word >> 16, (45u << 9) | (2u << 5) | 28u);
  }
  // October to December are BCD months 0x10 to 0x12.
  EXPECT_EQ(DateTimeWord(ClockBlock({2026, 10, 1, 8, 0, 59, 0, 4})) >> 16,
            (59u << 9) | (10u << 5) | 1u);
  for (uint32_t s : {0u, 59u, 60u, 3599u, 3600u, 39 * 3600u + 59 * 60 + 59}) {
    EXPECT_EQ(Seconds(AccountingDuration(s)), s);
  }
  // Longer than the record can say: the most it can say.
  EXPECT_EQ(Seconds(AccountingDuration(50 * 3600)), 39 * 3600u + 59 * 60 + 59);
}

TEST(Accounting, EveryKindOfCallIsAccountedWhenItEnds) {
  struct Case {
    const char* name;
    std::vector<const char*> actions;
    std::vector<std::string> records;
  };
  const Case cases[] = {
      {"internal, answered",
       {"dial 101 102", "answer 102", "hangup 101", "hangup 102"},
       {"1/1 101>102 102 internal"}},
      {"internal, the caller gives up",
       {"dial 101 102", "hangup 101"},
       {"1/2 101>102 102 internal, not answered"}},
      {"outgoing on a trunk",
       {"dial 101 0123", "answer trunk1", "hangup 101"},
       {"2/3 101>1 0123 outgoing"}},
      {"incoming, not answered",
       {"incoming trunk2 from 0612 to 105", "hangup trunk2"},
       {"3/5 2>105 0612 incoming, not answered"}},
      {"incoming, transferred after a consultation",
       {"incoming trunk2 from 0612 to 105", "answer 105", "consult 105 106", "answer 106",
        "transfer 105", "hangup trunk2", "hangup 106"},
       {"1/1 105>106 106 internal", "3/6 2>106 0612 incoming, transferred"}},
      {"incoming, blind transfer",
       {"incoming trunk2 from 0612 to 105", "answer 105", "blindtransfer 105 107", "answer 107",
        "hangup 107"},
       {"3/6 2>107 0612 incoming, transferred"}},
      {"picked up at another extension",
       {"dial 101 102", "pickup 103 102", "hangup 103", "hangup 101"},
       {"1/1 101>103 102 internal"}},
      {"forwarded",
       {"forward 102 always 103", "dial 101 102", "answer 103", "hangup 103", "hangup 101"},
       {"1/1 101>103 102 internal"}},
      {"a held call whose holder hangs up",
       {"dial 101 102", "answer 102", "hold 101", "hangup 101", "hangup 102"},
       {"1/1 101>102 102 internal"}},
      {"a three-party conference: the leader leaves, its parties talk on",
       {"dial 101 102", "answer 102", "consult 101 103", "answer 103", "conference 101",
        "hangup 101", "hangup 102", "hangup 103"},
       {"1/1 101>103 103 internal", "1/1 103>102 102 internal"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger l;
    l.Do("accounting records");
    for (const char* a : c.actions) l.Do(a);
    EXPECT_EQ(l.Records(), c.records);
    EXPECT_TRUE(l.Coded(kSmdrInfoInform).empty()) << "only the records were asked for";
  }
}

TEST(Accounting, SwitchesAndTheFlood) {
  Ledger l;
  auto call = [&l] {
    l.sent.clear();
    l.Do("dial 101 102");
    l.Do("hangup 101");
  };
  call();
  EXPECT_TRUE(l.Coded(kCallAccountingInfo).empty()) << "off unless turned on";
  EXPECT_TRUE(l.Coded(kSmdrInfoInform).empty());
  l.Do("accounting smdr");
  call();
  EXPECT_TRUE(l.Coded(kCallAccountingInfo).empty());
  EXPECT_EQ(l.Coded(kSmdrInfoInform).size(), 1u);
  l.Do("accounting on");
  call();
  EXPECT_EQ(l.Coded(kCallAccountingInfo).size(), 1u);
  EXPECT_EQ(l.Coded(kSmdrInfoInform).size(), 1u);
  l.Do("accounting off");
  call();
  EXPECT_TRUE(l.Coded(kCallAccountingInfo).empty());
  EXPECT_TRUE(l.Coded(kSmdrInfoInform).empty());

  // The flood: numbered records back to back, whatever the switches say, each an internal
  // call (which the host stores without pacing) with its own call number.
  l.sent.clear();
  l.Do("accounting flood 3");
  EXPECT_EQ(l.Records(),
            (std::vector<std::string>{"1/1 101>102 102 FLOOD000001", "1/1 101>102 102 FLOOD000002",
                                      "1/1 101>102 102 FLOOD000003"}));
  std::vector<Bytes> records = l.Coded(kCallAccountingInfo);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(DecodeRecord(records[2]).serial, DecodeRecord(records[0]).serial + 2);
  EXPECT_EQ(l.sent.size(), 3u);
}

}  // namespace
}  // namespace qrvn::pbxsim

// Scenario files: device parameters written by name, and refusals with line numbers.
#include "pbxsim/scenario.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace qrvn::pbxsim {
namespace {

TEST(Scenario, DeviceParametersByName) {
  Pbx cti13(DefaultModel());
  // Two models are built because the same parameter text can give different bytes on each: the
  // expected bytes in each case below belong to the model named first in that case.
  Pbx cti12(DefaultModel("VN2448"));
  struct Case {
    const Pbx* pbx;
    const char* text;
    Bytes bytes;
  };
  // Every case is parsed against its own model, and the whole byte vector is compared, so the
  // length is checked as well as each byte. The "empty" case expects zero bytes.
  const Case cases[] = {
      {&cti13, "ext 101", {0x01, 0x00, 0x00, 0x00, 0x01, '1', '0', '1', 0x00}},
      {&cti12, "ext 101", {0x01, 0x00, 0x00, 0x00, 0x00, '1', '0', '1', 0x00}},
      {&cti12, "trunk 8", {0x02, 0x00, 0x00, 0x00, 0x08}},
      {&cti13, "trunk 3", {0x02, 0x00, 0x00, 0x00, 0x03}},
      {&cti13, "door 1", {0x0A, 0x01}},
      {&cti13, "disa 1", {0x0B, 0x01}},
      {&cti13, "page-out 2", {0x0C, 0x02, 0x01, 0x02}},
      {&cti13, "page-in 1", {0x0C, 0x03, 0x02, 0x01}},
      {&cti13, "pages all", {0x0C, 0x01, 0x03}},
      {&cti13, "queue QO 5", {0x21, 0x00, 0x00, 0x02, 0x00, 0x05, 0x00, 0x00}},
      {&cti13, "tr", {0x21, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}},
      {&cti13, "rm", {0x22, 0x01}},
      {&cti13, "bv 2", {0x23, 0x02}},
      {&cti13, "feature 7 1", {0x20, 0x00, 0x00, 0x07, 0x00, 0x01}},
      {&cti13, "dialled 0123", {0x03, '0', '1', '2', '3'}},
      {&cti13, "byte 9", {0x09}},
      {&cti13, "word 300", {0x01, 0x2C}},
      {&cti13, "hex 0A 0b ff", {0x0A, 0x0B, 0xFF}},
      {&cti13, "text \"a b\"", {'a', ' ', 'b'}},
      {&cti13, "empty", {}},
  };
  for (const Case& c : cases) {
    // The value and error are declared again for each case, so one case's output cannot carry over
    // into the next.
    Bytes value;
    std::string error;
    EXPECT_TRUE(ParseValue(c.text, *c.pbx, value, &error)) << c.text << ": " << error;
    EXPECT_EQ(value, c.bytes) << c.text;
  }
  Bytes value;
  std::string error;
  // ParseValue takes no file name, so its error is the bare message. Scenario::Parse adds the
  // "file:line:" prefix to this same text, as the bad-line cases show.
  EXPECT_FALSE(ParseValue("ext 999", cti13, value, &error));
  EXPECT_EQ(error, "no extension has the number 999");
  // These refusals check only the false result, not their error texts.
  EXPECT_FALSE(ParseValue("trunk 99", cti13, value, &error));
  EXPECT_FALSE(ParseValue("queue QX 1", cti13, value, &error));
  EXPECT_FALSE(ParseValue("hex 0", cti13, value, &error));
  EXPECT_FALSE(ParseValue("colour red", cti13, value, &error));
}

TEST(Scenario, StepsAndEvents) {
  Pbx pbx(DefaultModel());
  Scenario s;
  std::string error;
  // The comment line gives no step, so the nine lines give eight steps: after, wait, two events,
  // snapshot, fault, status and log. Index 2 is the ServiceBeginInform event and index 4 is the
  // snapshot.
  ASSERT_TRUE(
      Scenario::Parse("# a call from 101 out on trunk 3\n"
                      "after EventRegistration 6\n"
                      "wait 100\n"
                      "event ServiceBeginInform ext 101\n"
                      "event ConnectInform ext 101, trunk 3, tag7: text \"a,b\"\n"
                      "snapshot ext 101 mode 4 other trunk 3\n"
                      "fault nak 2\n"
                      "status messages-lost\n"
                      "log done\n",
                      "s.txt", pbx, s, &error))
      << error;
  ASSERT_EQ(s.Steps().size(), 8u);
  EXPECT_EQ(s.Steps()[0].kind, Step::Kind::After);
  // "EventRegistration" is turned into its request code, and the trailing 6 becomes the step's
  // count.
  EXPECT_EQ(s.Steps()[0].code, 33);
  EXPECT_EQ(s.Steps()[0].count, 6u);
  EXPECT_EQ(s.Steps()[2].message, (Bytes{49, 1, 0, 0, 1, 0, 9, 1, 0, 0, 0, 1, '1', '0', '1', 0}));
  // The event step holds a whole encoded message, so decoding it again is how its parameters are
  // checked.
  auto connect = Decode(s.Steps()[3].message);
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->code, 54);
  // Parameters are split at commas, but not inside quotes. That gives three parameters, and the
  // "a,b" text keeps its comma as the third value under tag 7.
  ASSERT_EQ(connect->params.size(), 3u);
  EXPECT_EQ(connect->params[1].tag, 2);
  // The trunk's bytes come from the model itself rather than being written out, so this check
  // holds whatever the model encodes for trunk 3.
  EXPECT_EQ(connect->params[1].value, pbx.TrunkParam(3));
  EXPECT_EQ(connect->params[2].tag, 7);
  EXPECT_EQ(connect->params[2].value, (Bytes{'a', ',', 'b'}));
  EXPECT_EQ(s.Steps()[4].state.mode, 4);
  EXPECT_EQ(s.Steps()[4].state.other, pbx.TrunkParam(3));
}

TEST(Scenario, JsonStepsMeanTheSameAsTextLines) {
  Pbx pbx(DefaultModel());
  Scenario text, json;
  std::string error;
  ASSERT_TRUE(
      Scenario::Parse("after EventRegistration 6\nwait 300\n"
                      "event ConnectInform ext 101, trunk 3\n"
                      "snapshot ext 101 mode 4 other trunk 3\nfault nak 2\n"
                      "forward 105 busy 106\nrefuse MakeCall 21 once\n",
                      "s.txt", pbx, text, &error))
      << error;
  ASSERT_TRUE(Scenario::Parse(R"([{"after": "EventRegistration", "count": 6}, {"wait": 300},
      {"event": "ConnectInform", "params": ["ext 101", "trunk 3"]},
      {"snapshot": "ext 101", "mode": 4, "other": "trunk 3"}, {"fault": "nak 2"},
      {"forward": "105 busy 106"}, {"refuse": "MakeCall 21 once"}])",
                              "s.json", pbx, json, &error))
      << error;
  // Each JSON object is meant to become exactly the step its text line gives. The loop compares
  // every field the step kinds use.
  ASSERT_EQ(json.Steps().size(), text.Steps().size());
  for (size_t i = 0; i < text.Steps().size(); ++i) {
    const Step& a = text.Steps()[i];
    const Step& b = json.Steps()[i];
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.ms, b.ms);
    EXPECT_EQ(a.count, b.count);
    EXPECT_EQ(a.message, b.message);
    EXPECT_EQ(a.state.other, b.state.other);
    EXPECT_EQ(a.number, b.number);
    EXPECT_EQ(a.text, b.text);
  }
  Scenario bad;
  EXPECT_FALSE(Scenario::Parse(R"([{"wait": 1}, {"jump": 2}])", "s.json", pbx, bad, &error));
  EXPECT_EQ(error, "s.json:2: no step verb (wait, at, after, event, snapshot, ...)");
  EXPECT_FALSE(Scenario::Parse(R"([{"event": "ServiceBeginInform", "params": ["ext 9"]}])",
                               "s.json", pbx, bad, &error));
  EXPECT_EQ(error, "s.json:1: no extension has the number 9");
}

TEST(Scenario, BadLinesNameFileAndLine) {
  Pbx pbx(DefaultModel());
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"wait\n", "s.txt:1: wait needs milliseconds"},
      {"\n# c\nevent NoSuchEvent\n", "s.txt:3: unknown event \"NoSuchEvent\""},
      {"event ServiceBeginInform ext 999\n", "s.txt:1: no extension has the number 999"},
      {"after Nothing\n", "s.txt:1: unknown request \"Nothing\""},
      {"fault melt\n", "s.txt:1: unknown fault \"melt\""},
      {"snapshot ext 101\n", "s.txt:1: snapshot needs a device, \"mode\" and a number"},
      {"dance\n", "s.txt:1: unknown step \"dance\""},
      {"log ok\ndial 101\n", "s.txt:2: usage: dial DEVICE NUMBER"},
      {"answer 999\n", "s.txt:1: no device \"999\""},
  };
  for (const Case& c : cases) {
    // A fresh Scenario is made for each case, so steps from one text never mix with the next.
    Scenario s;
    std::string error;
    EXPECT_FALSE(Scenario::Parse(c.text, "s.txt", pbx, s, &error)) << c.text;
    EXPECT_EQ(error, c.error);
  }
}

// A line that takes nothing in and lets everything out: enough for a link that is not started.
class NullLine : public ByteLine {
 public:
  int32_t Read(uint8_t*, size_t) override { return 0; }
  bool WaitReadable(uint32_t) override { return false; }
  // Every write reports all its bytes as taken, so a writer never sees a short write; the bytes
  // themselves are dropped.
  int32_t Write(const uint8_t*, size_t size) override { return static_cast<int32_t>(size); }
  void WakeUp() override {}
};

TEST(Scenario, ActionStepsDriveTheCallModel) {
  Pbx pbx(DefaultModel());
  std::vector<uint8_t> codes;
  // The sink keeps only the first byte of each event the call model emits. The test then compares
  // that sequence of codes.
  pbx.Calls().SetSink([&](const Bytes& e) { codes.push_back(e.at(0)); });
  Scenario text, json;
  std::string error;
  ASSERT_TRUE(Scenario::Parse("dial 101 102\nanswer 102\nhangup 103\nstate 101\n", "s.txt", pbx,
                              text, &error))
      << error;
  ASSERT_TRUE(Scenario::Parse(R"([{"dial": "101 102"}, {"answer": "102"}, {"hangup": "103"},
      {"state": "101"}])",
                              "s.json", pbx, json, &error))
      << error;
  ASSERT_EQ(json.Steps().size(), text.Steps().size());
  for (size_t i = 0; i < text.Steps().size(); ++i) {
    EXPECT_EQ(text.Steps()[i].kind, Step::Kind::Action);
    EXPECT_EQ(json.Steps()[i].text, text.Steps()[i].text);
  }

  std::vector<std::string> log;
  LogSink sink = [&](const std::string& line) { log.push_back(line); };
  NullLine line;
  // The link is built over NullLine and never started, so whatever the run sends through it goes
  // nowhere.
  Link link(line, pbx, {}, sink);
  std::atomic<bool> stop{false};
  // The run happens on this thread with stop never set, and the checks that follow rely on every
  // step having run by the time it returns.
  text.Run(link, pbx, stop, sink);
  // The list is compared whole, so both the number of events and their order across all four steps
  // are checked.
  EXPECT_EQ(codes, (std::vector<uint8_t>{49, 50, 51, 52, 53, 54}));
  // Whether the state allows an action is seen when it runs; the outcome goes to the log.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_NE(log[2].find("scenario line 3: hangup 103: error: 103 is on-hook already"),
            std::string::npos)
      << log[2];
  EXPECT_NE(log[3].find("scenario line 4: state 101: ok: 101 connected with 102"),
            std::string::npos)
      << log[3];
}

TEST(Scenario, DeviceAndAccountingActionsAreStepsToo) {
  Pbx pbx(DefaultModel());
  std::vector<uint8_t> codes;
  pbx.Calls().SetSink([&](const Bytes& e) { codes.push_back(e.at(0)); });
  Scenario text, json;
  std::string error;
  // The seven text lines and the seven JSON objects are meant to match step for step. As above,
  // only the stored action text is compared.
  ASSERT_TRUE(
      Scenario::Parse("agent login 103 610\noutofservice 105\nname 101 \"Front desk\"\n"
                      "accounting flood 2\ncallerid trunk 2 0301 \"A B\"\noffhook 104\n"
                      "keys 104 12#\n",
                      "s.txt", pbx, text, &error))
      << error;
  ASSERT_TRUE(Scenario::Parse(R"([{"agent": "login 103 610"}, {"outofservice": "105"},
      {"name": "101 \"Front desk\""}, {"accounting": "flood 2"},
      {"callerid": "trunk 2 0301 \"A B\""}, {"offhook": "104"}, {"keys": "104 12#"}])",
                              "s.json", pbx, json, &error))
      << error;
  ASSERT_EQ(json.Steps().size(), text.Steps().size());
  for (size_t i = 0; i < text.Steps().size(); ++i) {
    EXPECT_EQ(text.Steps()[i].kind, Step::Kind::Action);
    EXPECT_EQ(json.Steps()[i].text, text.Steps()[i].text);
  }
  std::vector<std::string> log;
  LogSink sink = [&](const std::string& line) { log.push_back(line); };
  NullLine line;
  Link link(line, pbx, {}, sink);
  std::atomic<bool> stop{false};
  text.Run(link, pbx, stop, sink);
  // These are the codes of the events emitted while the seven device and accounting steps run,
  // compared in order.
  EXPECT_EQ(codes, (std::vector<uint8_t>{69, 68, 136, 73, 73, 49, 187}));

  // An unknown group number is refused while parsing, with file and line, unlike the on-hook
  // hangup, which is only judged when it runs.
  EXPECT_FALSE(Scenario::Parse("agent login 103 699\n", "bad.txt", pbx, text, &error));
  EXPECT_EQ(error, "bad.txt:1: no group has the number 699");
}

}  // namespace
}  // namespace qrvn::pbxsim

// The call model: for each kind of call, the exact events the PBX reports, read back the way
// the host decodes device parameters (kind byte, then the device's number); the refusals of
// actions in the wrong state; CTI commands driving the same transitions; snapshots that
// follow the state.
#include "pbxsim/call_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pbxsim/pbx.h"
#include "tests/pbxsim/call_reading.h"

namespace qrvn::pbxsim {
namespace {

using testing_calls::Command;
using testing_calls::Events;
using testing_calls::Harness;
using testing_calls::ReadDevice;
using testing_calls::ReadEvent;

struct ActionStep {
  const char* action;
  Events events;
};

struct ActionFlow {
  const char* name;
  std::vector<ActionStep> steps;
};

TEST(CallModel, EventsOfEachKindOfCall) {
  const ActionFlow flows[] = {
      {"internal call, the called party hangs up first",
       {{"offhook 101", {"ServiceBeginInform 1=ext 101"}},
        {"dial 101 102",
         {"DialingInform 1=ext 101 2=ext 102", "RingBackInform 1=ext 101 2=ext 102",
          "AcceptInform 1=ext 102 2=ext 101", "OfferringInform 1=ext 102 2=ext 101"}},
        {"answer 102", {"ConnectInform 1=ext 102 2=ext 101"}},
        {"hangup 102", {"ClearInform 1=ext 102 2=ext 101", "ServiceEndedInform 1=ext 102"}},
        {"hangup 101", {"ServiceEndedInform 1=ext 101"}}}},
      {"dialling on-hook takes the line first; lifting a ringing handset answers",
       {{"dial 103 104",
         {"ServiceBeginInform 1=ext 103", "DialingInform 1=ext 103 2=ext 104",
          "RingBackInform 1=ext 103 2=ext 104", "AcceptInform 1=ext 104 2=ext 103",
          "OfferringInform 1=ext 104 2=ext 103"}},
        {"offhook 104", {"ConnectInform 1=ext 104 2=ext 103"}},
        {"hangup 103", {"ClearInform 1=ext 103 2=ext 104", "ServiceEndedInform 1=ext 103"}},
        {"hangup 104", {"ServiceEndedInform 1=ext 104"}}}},
      {"the caller gives up while the other party rings",
       {{"dial 101 102",
         {"ServiceBeginInform 1=ext 101", "DialingInform 1=ext 101 2=ext 102",
          "RingBackInform 1=ext 101 2=ext 102", "AcceptInform 1=ext 102 2=ext 101",
          "OfferringInform 1=ext 102 2=ext 101"}},
        {"hangup 101", {"ClearInform 1=ext 102 2=ext 101", "ServiceEndedInform 1=ext 101"}}}},
      {"incoming trunk call, answered; the outside party hangs up",
       {{"incoming trunk3 from 0612345 to 105",
         {"ServiceBeginInform 1=trunk 3", "DialingInform 1=trunk 3 2=ext 105 3=dialled 0612345",
          "RingBackInform 1=trunk 3 2=ext 105", "AcceptInform 1=ext 105 2=trunk 3",
          "OfferringInform 1=ext 105 2=trunk 3"}},
        {"answer 105", {"ConnectInform 1=ext 105 2=trunk 3"}},
        {"hangup trunk3", {"ClearInform 1=trunk 3 2=ext 105", "ServiceEndedInform 1=trunk 3"}},
        {"hangup 105", {"ServiceEndedInform 1=ext 105"}}}},
      {"incoming call the extension ends; the trunk is released with it",
       {{"incoming 2 from 0612345 to 105",
         {"ServiceBeginInform 1=trunk 2", "DialingInform 1=trunk 2 2=ext 105 3=dialled 0612345",
          "RingBackInform 1=trunk 2 2=ext 105", "AcceptInform 1=ext 105 2=trunk 2",
          "OfferringInform 1=ext 105 2=trunk 2"}},
        {"answer 105", {"ConnectInform 1=ext 105 2=trunk 2"}},
        {"hangup 105",
         {"ClearInform 1=ext 105 2=trunk 2", "ServiceEndedInform 1=ext 105",
          "ServiceEndedInform 1=trunk 2"}}}},
      {"incoming call to a busy extension",
       {{"busy 106", {}},
        {"incoming any from 0612345 to 106",
         {"ServiceBeginInform 1=trunk 1", "DialingInform 1=trunk 1 2=ext 106 3=dialled 0612345",
          "ServiceFailedInform 1=trunk 1 2=ext 106 3=3", "ServiceEndedInform 1=trunk 1"}},
        {"idle 106", {}}}},
      {"busy destination",
       {{"offhook 102", {"ServiceBeginInform 1=ext 102"}},
        {"dial 101 102",
         {"ServiceBeginInform 1=ext 101", "DialingInform 1=ext 101 2=ext 102",
          "ServiceFailedInform 1=ext 101 2=ext 102 3=3"}},
        {"hangup 101", {"ServiceEndedInform 1=ext 101"}},
        {"hangup 102", {"ServiceEndedInform 1=ext 102"}}}},
      {"do-not-disturb destination",
       {{"dnd 102 on", {"FeatureStatReportInform 1=ext 102 2=2 3=1"}},
        {"dial 101 102",
         {"ServiceBeginInform 1=ext 101", "DialingInform 1=ext 101 2=ext 102",
          "ServiceFailedInform 1=ext 101 2=ext 102 3=14"}},
        {"hangup 101", {"ServiceEndedInform 1=ext 101"}},
        {"dnd 102 off", {"FeatureStatReportInform 1=ext 102 2=2 3=0"}}}},
      {"unknown number",
       {{"dial 101 999",
         {"ServiceBeginInform 1=ext 101", "DialingInform 1=ext 101 2=dialled 999",
          "ServiceFailedInform 1=ext 101 2=dialled 999 3=29"}},
        {"hangup 101", {"ServiceEndedInform 1=ext 101"}}}},
      {"outgoing call through the first free trunk, reached, the extension hangs up",
       {{"busy trunk1", {}},
        {"dial 101 0612345",
         {"ServiceBeginInform 1=ext 101", "DialingInform 1=ext 101 2=dialled 0612345",
          "RingBackInform 1=ext 101 2=trunk 2", "AcceptInform 1=trunk 2 2=ext 101"}},
        {"answer trunk2", {"Reached 1=ext 101 2=trunk 2 3=dialled 612345"}},
        {"hangup 101",
         {"ClearInform 1=ext 101 2=trunk 2", "ServiceEndedInform 1=ext 101",
          "ServiceEndedInform 1=trunk 2"}},
        {"idle trunk1", {}}}},
      {"the caller gives up before the outside party answers",
       {{"dial 101 0612345",
         {"ServiceBeginInform 1=ext 101", "DialingInform 1=ext 101 2=dialled 0612345",
          "RingBackInform 1=ext 101 2=trunk 1", "AcceptInform 1=trunk 1 2=ext 101"}},
        {"hangup 101",
         {"ClearInform 1=trunk 1 2=ext 101", "ServiceEndedInform 1=ext 101",
          "ServiceEndedInform 1=trunk 1"}}}},
      {"door phone: answers at once",
       {{"dial 101 552",
         {"ServiceBeginInform 1=ext 101", "DialingInform 1=ext 101 2=door 2",
          "ConnectInform 1=door 2 2=ext 101"}},
        {"hangup 101",
         {"ClearInform 1=ext 101 2=door 2", "ServiceEndedInform 1=ext 101",
          "ServiceEndedInform 1=door 2"}}}},
      {"paging, then a second pager finds it busy",
       {{"dial 101 331",
         {"ServiceBeginInform 1=ext 101", "DialingInform 1=ext 101 2=page-out 1",
          "ConnectInform 1=ext 101 2=page-out 1"}},
        {"dial 102 331",
         {"ServiceBeginInform 1=ext 102", "DialingInform 1=ext 102 2=page-out 1",
          "ServiceFailedInform 1=ext 102 2=page-out 1 3=3"}},
        {"hangup 101",
         {"ClearInform 1=ext 101 2=page-out 1", "ServiceEndedInform 1=ext 101",
          "ServiceEndedInform 1=page-out 1"}},
        {"hangup 102", {"ServiceEndedInform 1=ext 102"}}}},
  };
  for (const ActionFlow& flow : flows) {
    SCOPED_TRACE(flow.name);
    Harness h;
    for (const ActionStep& step : flow.steps) {
      EXPECT_EQ(h.Do(step.action), step.events) << step.action;
    }
    // Every flow leaves every device as it found it.
    EXPECT_EQ(h.calls.Run("state").text, "all idle") << flow.name;
  }
}

TEST(CallModel, NoFreeTrunkIsCongestion) {
  Model model = DefaultModel();
  model.trunks.resize(1);
  Harness h(model);
  h.Do("incoming any from 0612345 to 104");
  EXPECT_EQ(h.Do("dial 101 0612345"),
            (Events{"ServiceBeginInform 1=ext 101", "DialingInform 1=ext 101 2=dialled 0612345",
                    "ServiceFailedInform 1=ext 101 2=dialled 0612345 3=20"}));
  EXPECT_EQ(h.Do("incoming any from 0612345 to 105"), Events{"error: no free trunk"});
}

TEST(CallModel, ActionsRefusedWithTheirReason) {
  Harness h;
  h.Do("dial 101 102");  // 101 ringback, 102 ringing
  h.Do("busy 103");
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty action"},
      {"ring 101",
       "unknown action \"ring\" (offhook, dial, answer, hangup, incoming, busy, idle, "
       "dnd, state, hold, retrieve, forward, msgwait, refuse, delay, accept, consult, swap, "
       "transfer, blindtransfer, conference, leave, pickup, outofservice, inservice, suspend, "
       "resume, programmode, sysstat, name, cos, groupchange, agent, accounting, callerid, keys, "
       "reminder)"},
      {"answer 999", "no device \"999\""},
      {"answer", "usage: answer DEVICE"},
      {"dial 104 12a", "\"12a\" is not a number to dial (1 to 32 of 0-9, * and #)"},
      {"incoming trunk9 from 1 to 101", "no trunk \"trunk9\""},
      {"incoming 1 to 101", "usage: incoming TRUNK|any from NUMBER to EXTENSION [name NAME]"},
      {"incoming 1 from 1 to trunk2", "trunk2 is not an extension"},
      {"dnd 101 maybe", "usage: dnd EXTENSION on|off"},
      {"dnd trunk1 on", "trunk1 has no do-not-disturb"},
      {"answer 101", "101 is not ringing (it is ringback with 102)"},
      {"hangup 102", "102 is ringing (answer it, or hang up its caller)"},
      {"offhook 101", "101 is off-hook already (ringback with 102)"},
      {"dial 101 104", "101 cannot dial now: it is ringback with 102"},
      {"hangup 104", "104 is on-hook already"},
      {"offhook 103", "103 is marked busy (idle 103 first)"},
      {"hangup 103", "103 is marked busy (idle 103 ends that)"},
      {"busy 101", "101 is not idle (it is ringback with 102)"},
      {"idle 104", "104 is not marked busy (it is idle)"},
      {"offhook trunk1", "trunk1 cannot go off-hook"},
      {"dial trunk1 101", "trunk1 cannot dial"},
      {"answer trunk1", "trunk1 is not ringing (it is idle)"},
      {"hangup page-out1", "page-out1 cannot hang up (its caller can)"},
      {"incoming trunk1 from 1 to 101", ""},  // accepted: 101 is busy, so the call fails
  };
  for (const auto& [action, reason] : cases) {
    Outcome o = h.calls.Run(action);
    if (*reason == '\0') {
      EXPECT_TRUE(o.ok) << action << ": " << o.text;
    } else {
      EXPECT_FALSE(o.ok) << action;
      EXPECT_EQ(o.text, reason) << action;
    }
  }
  EXPECT_EQ(h.calls.Run("state").text, "101 ringback with 102; 102 ringing with 101; 103 busy");
}

// An error repeats at most the first 40 bytes of a bad word, whatever the line's length, and
// never half a character.
TEST(CallModel, RefusalsRepeatOnlyTheStartOfLongInput) {
  Harness h;
  const std::string huge = "x" + std::string(1 << 16, '9');
  const std::string start = "x" + std::string(39, '9') + "...";
  // A two-byte character where the cut falls: it is left out whole.
  const std::string accented = std::string(39, 'a') + "\xC3\xA9" + std::string(100, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {huge, "unknown action \"" + start + "\" ("},
      {"answer " + huge, "no device \"" + start + "\""},
      {"answer " + accented, "no device \"" + std::string(39, 'a') + "...\""},
      {"dial 101 " + huge, "\"" + start + "\" is not a number to dial"},
      {"forward 101 always " + huge, "\"" + start + "\" is not a number to dial"},
      {"refuse " + huge, "unknown command \"" + start + "\""},
      {"delay 48 " + huge, "\"" + start + "\" is not a delay"},
      {"incoming " + huge + " from 1 to 101", "no trunk \"" + start + "\""},
      {"incoming any from " + huge + " to 101", "\"" + start + "\" is not a caller's number"},
      {"incoming any from 1 to trunk1", "trunk1 is not an extension"},
      {"hold " + huge, "no device \"" + start + "\""},
      {"cos " + huge + " 3", "no device \"" + start + "\""},
      {"name " + huge + " Anna", "no device \"" + start + "\""},
      {"callerid " + huge + " 1", "no trunk \"" + start + "\""},
      {"callerid trunk1 " + huge, "\"" + start + "\" is not a caller's number"},
  };
  for (const auto& [action, reason] : cases) {
    const Outcome o = h.calls.Run(action);
    EXPECT_FALSE(o.ok) << reason;
    EXPECT_EQ(o.text.rfind(reason, 0), 0u) << o.text.substr(0, 200);
    EXPECT_LT(o.text.size(), 400u) << reason;
  }
}

// A device snapshot request as the host builds it: 26 01 FF 00, tag 1, length, the device.
Bytes SnapshotRequest(const Bytes& device) {
  Bytes r = {0x26, 0x01, 0xFF, 0x00, 0x01};
  PutU16(r, static_cast<uint32_t>(device.size()));
  r.insert(r.end(), device.begin(), device.end());
  return r;
}

TEST(CallModel, SnapshotAnswersFromTheState) {
  for (const char* preset : {"VN1632", "VN2448"}) {  // CTI 1.320 (device IDs) and 1.2 (none)
    SCOPED_TRACE(preset);
    Model model = DefaultModel(preset);
    Pbx pbx(model);
    uint32_t cti = pbx.Cti();
    auto snapshot = [&](const char* device) {
      Answer a = pbx.Handle(SnapshotRequest(pbx.Calls().DeviceParam(pbx.Calls().Find(device))));
      EXPECT_EQ(a.replies.size(), 1u);
      auto m = Decode(a.replies.at(0));
      if (!m || m->kind != 2 || m->params.empty()) return std::string("bad reply");
      // The mode is byte 7 of the reply: the first byte of the first parameter.
      std::string out = std::to_string(a.replies[0][7]);
      if (const Param* other = m->Find(2)) out += " " + ReadDevice(other->value, model, cti);
      return out;
    };
    auto run = [&](const char* action) { EXPECT_TRUE(pbx.Calls().Run(action).ok) << action; };
    EXPECT_EQ(snapshot("101"), "0");
    run("offhook 101");
    EXPECT_EQ(snapshot("101"), "1");
    run("dial 101 102");
    EXPECT_EQ(snapshot("101"), "2 ext 102");
    EXPECT_EQ(snapshot("102"), "3 ext 101");
    run("answer 102");
    EXPECT_EQ(snapshot("101"), "4 ext 102");
    EXPECT_EQ(snapshot("102"), "4 ext 101");
    run("hangup 102");
    EXPECT_EQ(snapshot("101"), "1");
    EXPECT_EQ(snapshot("102"), "0");
    run("hangup 101");
    run("dial 103 0612345");
    EXPECT_EQ(snapshot("trunk1"), "6 ext 103");
    run("answer trunk1");
    EXPECT_EQ(snapshot("trunk1"), "6 ext 103");
    EXPECT_EQ(snapshot("103"), "4 trunk 1");
    run("incoming any from 0612345 to 104");
    EXPECT_EQ(snapshot("trunk2"), "2 ext 104");
    EXPECT_EQ(snapshot("104"), "3 trunk 2");
    run("answer 104");
    EXPECT_EQ(snapshot("trunk2"), "4 ext 104");
    EXPECT_EQ(snapshot("104"), "4 trunk 2");
    run("busy 105");
    EXPECT_EQ(snapshot("105"), "1");
    // A pinned answer (a scenario's snapshot step) still wins over the state.
    pbx.SetDeviceState(pbx.Calls().DeviceParam(pbx.Calls().Find("104")), {7, {}});
    EXPECT_EQ(snapshot("104"), "7");
  }
}

TEST(CallModel, CommandsAnswerThenReportTheTransition) {
  Model model = DefaultModel();
  Pbx pbx(model);
  const CallModel& calls = pbx.Calls();
  Bytes ext101 = calls.DeviceParam(calls.Find("101"));
  Bytes ext102 = calls.DeviceParam(calls.Find("102"));
  auto send = [&](const Bytes& request) {
    Events out;
    for (const Bytes& b : pbx.Handle(request).replies) {
      out.push_back(ReadEvent(b, model, pbx.Cti()));
    }
    return out;
  };
  Bytes dial102 = {3, '1', '0', '2'};
  EXPECT_EQ(send(Command(17, 5, {{1, ext101}, {2, dial102}})),
            (Events{"MakeCall positive", "ServiceBeginInform 1=ext 101",
                    "DialingInform 1=ext 101 2=ext 102", "RingBackInform 1=ext 101 2=ext 102",
                    "AcceptInform 1=ext 102 2=ext 101", "OfferringInform 1=ext 102 2=ext 101"}));
  // The reply carries the command's sequence number.
  EXPECT_EQ(pbx.Handle(Command(19, 6, {{1, ext101}, {2, ext102}})).replies.at(0),
            NegativeReply(Command(19, 6, {}), kCommandCauseWrongState));
  EXPECT_EQ(send(Command(19, 7, {{1, ext102}, {2, ext101}})),
            (Events{"Answer positive", "ConnectInform 1=ext 102 2=ext 101"}));
  EXPECT_EQ(
      send(Command(20, 8, {{1, ext101}})),
      (Events{"Drop positive", "ClearInform 1=ext 101 2=ext 102", "ServiceEndedInform 1=ext 101"}));
  EXPECT_EQ(send(Command(20, 9, {{1, ext102}})),
            (Events{"Drop positive", "ServiceEndedInform 1=ext 102"}));
  // Refusals: a device the PBX does not have, a drop of an idle device, a make call from a
  // ringing one.
  EXPECT_EQ(send(Command(17, 10, {{1, {1, 0, 0, 0, 0, '9', '9', 0}}, {2, dial102}})),
            Events{"MakeCall negative cause 2"});
  EXPECT_EQ(send(Command(20, 11, {{1, ext101}})), Events{"Drop negative cause 17"});
  // A make call with an empty number takes the line; a dial on it then dials; the dialled
  // string keeps only what can be dialled.
  EXPECT_EQ(send(Command(17, 12, {{1, ext101}, {2, {3}}})),
            (Events{"MakeCall positive", "ServiceBeginInform 1=ext 101"}));
  EXPECT_EQ(send(Command(17, 13, {{1, ext101}, {2, {3, '9', 'P', '9', '9'}}})),
            (Events{"MakeCall positive", "DialingInform 1=ext 101 2=dialled 999",
                    "ServiceFailedInform 1=ext 101 2=dialled 999 3=29"}));
  EXPECT_EQ(
      send(Command(17, 14, {{1, ext102}, {2, {3, '1', '0', '1'}}})),
      (Events{"MakeCall positive", "ServiceBeginInform 1=ext 102",
              "DialingInform 1=ext 102 2=ext 101", "ServiceFailedInform 1=ext 102 2=ext 101 3=3"}));
}

TEST(CallModel, CommandWithASinkSendsItsReplyThereFirst) {
  // With a sink (the link), the reply goes the same way as the events, so that no other
  // transition's events can come between the reply and its own.
  Harness h;
  std::vector<std::string> order;
  h.calls.SetSink([&](const Bytes& e) { order.push_back(ReadEvent(e, h.model, h.Cti())); });
  Message make;
  make.code = 17;
  make.kind = 1;
  make.sequence = 3;
  make.params = {{1, h.calls.DeviceParam(h.calls.Find("101"))}, {2, {3, '1', '0', '2'}}};
  EXPECT_TRUE(h.calls.Command(make).empty());  // with a sink, everything went there
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(order[0], "MakeCall positive");
  EXPECT_EQ(order[5], "OfferringInform 1=ext 102 2=ext 101");
}

}  // namespace
}  // namespace qrvn::pbxsim

// What the simulated PBX reports about devices, the system and agents besides calls: service
// state (and the refusals that follow from it), CTI suspension, changed device data (and the
// data answered afterwards), group membership, caller ID on incoming calls and pickups done
// from a telephone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pbxsim/pbx.h"
#include "tests/pbxsim/call_reading.h"
#include "tests/pbxsim/command_reply.h"

namespace qrvn::pbxsim {
namespace {

using testing_calls::Events;
using testing_calls::Exchange;
using testing_calls::kRingsFrom101To102;
using testing_calls::Reply;
using testing_calls::RunFlows;
using testing_calls::SendCommand;

TEST(DeviceState, ActionsReportTheirEvents) {
  RunFlows({
      {"a device out of service refuses calls until it is back",
       {{"outofservice 105 trunk1", {"OutOfService 1=ext 105", "OutOfService 1=trunk 1"}},
        {"dial 101 105",
         {"ServiceBeginInform 1=ext 101", "DialingInform 1=ext 101 2=ext 105",
          "ServiceFailedInform 1=ext 101 2=ext 105 3=99"}},
        {"hangup 101", {"ServiceEndedInform 1=ext 101"}},
        {"offhook 105", {"error: 105 is out of service"}},
        {"incoming trunk1 from 0612 to 106", {"error: trunk1 is out of service"}},
        // The first free trunk in service takes an outside call.
        {"incoming any from 0612 to 106",
         {"ServiceBeginInform 1=trunk 2", "DialingInform 1=trunk 2 2=ext 106 3=dialled 0612",
          "RingBackInform 1=trunk 2 2=ext 106", "AcceptInform 1=ext 106 2=trunk 2",
          "OfferringInform 1=ext 106 2=trunk 2"}},
        {"hangup trunk2", {"ClearInform 1=ext 106 2=trunk 2", "ServiceEndedInform 1=trunk 2"}},
        {"inservice 105 trunk1", {"InService 1=ext 105", "InService 1=trunk 1"}},
        {"dial 101 105",
         {"ServiceBeginInform 1=ext 101", "DialingInform 1=ext 101 2=ext 105",
          "RingBackInform 1=ext 101 2=ext 105", "AcceptInform 1=ext 105 2=ext 101",
          "OfferringInform 1=ext 105 2=ext 101"}}},
       "101 ringback with 105; 105 ringing with 101"},
      {"system events",
       {{"suspend", {"Suspended"}},
        {"suspend", {"Suspended"}},
        {"resume", {"Resumed"}},
        {"programmode end", {"TimeoutOfProgramMode"}},
        {"sysstat messagelost", {"SysStatEvent 1=3"}},
        {"sysstat normal", {"SysStatEvent 1=2"}}},
       "all idle"},
      {"changed device data, with the in-service flag",
       {{"name 101 \"Front desk\"", {"ChangeDeviceInfo 1=1 2=ext 101 3=1"}},
        {"outofservice 102", {"OutOfService 1=ext 102"}},
        {"cos 102 7", {"ChangeDeviceInfo 1=1 2=ext 102 3=0"}},
        {"name trunk3 Carrier", {"ChangeDeviceInfo 1=2 2=trunk 3 3=1"}},
        {"groupchange qo 1", {"ChangeDeviceInfo 1=7 2=queue QO 1"}},
        {"groupchange qih 9", {"ChangeDeviceInfo 1=7 2=queue QIH 9"}}},
       "102 idle, out of service"},
      {"agents log on and off; a second login is reported again",
       {{"agent login 106 610", {"AgentLoggedOn 1=ext 106 2=queue QH 1"}},
        {"agent login 106 610", {"AgentLoggedOn 1=ext 106 2=queue QH 1"}},
        {"agent login 106 qo 1", {"AgentLoggedOn 1=ext 106 2=queue QO 1"}},
        {"agent logout 106 610", {"AgentLoggedOff 1=ext 106 2=queue QH 1"}},
        {"agent logout 106 610", {"error: 106 is not logged on to that group"}},
        {"agent login 106 699", {"error: no group has the number 699"}},
        {"agent login trunk1 610", {"error: trunk1 is not an extension"}}},
       "all idle"},
      {"pickup of a call ringing at a named extension",
       {{"dial 101 102", kRingsFrom101To102},
        {"pickup 105 102",
         {"Diverted 1=ext 102 2=ext 101 3=ext 105", "ConnectInform 1=ext 105 2=ext 101"}}},
       "101 connected with 105; 105 connected with 101"},
      {"pickup of any call ringing in the picker's group (610: 103 and 104)",
       {{"pickup 104", {"error: no call rings in a group of 104"}},
        {"dial 101 103",
         {"ServiceBeginInform 1=ext 101", "DialingInform 1=ext 101 2=ext 103",
          "RingBackInform 1=ext 101 2=ext 103", "AcceptInform 1=ext 103 2=ext 101",
          "OfferringInform 1=ext 103 2=ext 101"}},
        {"pickup 105", {"error: no call rings in a group of 105"}},
        {"pickup 104",
         {"Diverted 1=ext 103 2=ext 101 3=ext 104", "ConnectInform 1=ext 104 2=ext 101"}}},
       "101 connected with 104; 104 connected with 101"},
      {"pickup of a held trunk call from another telephone",
       {{"incoming trunk3 from 0612 to 105",
         {"ServiceBeginInform 1=trunk 3", "DialingInform 1=trunk 3 2=ext 105 3=dialled 0612",
          "RingBackInform 1=trunk 3 2=ext 105", "AcceptInform 1=ext 105 2=trunk 3",
          "OfferringInform 1=ext 105 2=trunk 3"}},
        {"answer 105", {"ConnectInform 1=ext 105 2=trunk 3"}},
        {"pickup 106 trunk3",
         {"error: trunk3 is held by nobody (it is connected with 105 (incoming from 0612))"}},
        {"hold 105", {"HeldInform 1=ext 105 2=trunk 3"}},
        {"pickup 106 trunk3",
         {"RetrievedInform 1=ext 105 2=trunk 3", "FeatureEventInform 1=ext 106 2=trunk 3 3=4",
          "ClearInform 1=ext 105 2=trunk 3", "ServiceEndedInform 1=ext 105"}}},
       "106 connected with trunk3; trunk3 connected with 106 (incoming from 0612)"},
  });
}

TEST(DeviceState, BadActionsAreRefusedWithTheirUsage) {
  Exchange x;
  for (const char* bad :
       {"outofservice", "outofservice 999", "programmode start", "sysstat odd", "name 101",
        "name door1 Gate", "cos 101 256", "groupchange qx 1", "agent login 101", "accounting maybe",
        "accounting flood 0", "callerid trunk99 0301", "callerid trunk2 03-01", "pickup trunk1 101",
        "name 101 \"a name that is longer than thirty-two\""}) {
    Events e = x.Do(bad);
    ASSERT_EQ(e.size(), 1u) << bad;
    EXPECT_EQ(e[0].rfind("error: ", 0), 0u) << bad << ": " << e[0];
  }
}

TEST(DeviceState, SuspendedPbxRefusesCommandsButAnswersTheSession) {
  Exchange x;
  x.Do("suspend");
  EXPECT_EQ(x.Do("MakeCall: ext 101, dialled 102"), Events{"MakeCall negative cause 20"});
  EXPECT_EQ(x.Do("FeatureSet: ext 101, byte 2"), Events{"FeatureSet negative cause 20"});
  EXPECT_EQ(x.Do("ProgramModeEnd: ext 101"), Events{"ProgramModeEnd negative cause 20"});
  EXPECT_EQ(x.Do("DeviceSnapshot: ext 101"), Events{"DeviceSnapshot positive 1=0"});
  EXPECT_EQ(x.Do("SystemStatusPoll:"), Events{"SystemStatusPoll positive 1=2 2=2"});
  // The telephones still work; only the host's commands wait for the resumption.
  EXPECT_EQ(x.Do("offhook 101"), Events{"ServiceBeginInform 1=ext 101"});
  x.Do("resume");
  EXPECT_EQ(x.Do("MakeCall: ext 101, dialled 102"),
            (Events{"MakeCall positive", "DialingInform 1=ext 101 2=ext 102",
                    "RingBackInform 1=ext 101 2=ext 102", "AcceptInform 1=ext 102 2=ext 101",
                    "OfferringInform 1=ext 102 2=ext 101"}));
}

TEST(DeviceState, SystemStatusActionIsWhatThePollReports) {
  Exchange x;
  x.Do("sysstat messagelost");
  EXPECT_EQ(x.Do("SystemStatusPoll:"), Events{"SystemStatusPoll positive 1=3 2=3"});
  x.Do("sysstat normal");
  EXPECT_EQ(x.Do("SystemStatusPoll:"), Events{"SystemStatusPoll positive 1=2 2=2"});
}

// One extension record of a device data reply, from byte 13, as the host walks it.
struct ExtensionData {
  uint16_t device = 0;
  int inService = -1;
  std::string number, name;
  int type = -1, cos = -1;
};

std::vector<ExtensionData> ExtensionRecords(const Bytes& reply) {
  std::vector<ExtensionData> out;
  size_t p = 13;
  while (p + 4 <= reply.size()) {
    ExtensionData e;
    e.device = static_cast<uint16_t>(GetU16(&reply[p]));
    e.inService = reply[p + 2];
    size_t l1 = reply[p + 3];
    e.number.assign(reply.begin() + static_cast<long>(p + 4),
                    reply.begin() + static_cast<long>(p + 4 + l1));
    size_t l2 = reply[p + 4 + l1];
    size_t name = p + 5 + l1;
    e.name.assign(reply.begin() + static_cast<long>(name),
                  reply.begin() + static_cast<long>(name + l2));
    e.type = reply[name + l2];
    e.cos = reply[name + l2 + 1];
    p = name + l2 + 2 + 1 + 3 + 2 + 1;
    out.push_back(e);
  }
  EXPECT_EQ(p, reply.size()) << "records must end with the reply";
  return out;
}

// The trunk texts of a trunk data reply, from byte 13.
std::vector<std::string> TrunkTexts(const Bytes& reply) {
  std::vector<std::string> out;
  size_t p = 13;
  while (p + 4 <= reply.size()) {
    size_t l1 = reply[p + 3];
    out.emplace_back(reply.begin() + static_cast<long>(p + 4),
                     reply.begin() + static_cast<long>(p + 4 + l1));
    p += 4 + l1 + 1 + 2 + 3;
  }
  EXPECT_EQ(p, reply.size());
  return out;
}

// The PBX's one reply, whole, to a device data request with these parameters.
Bytes DataReply(Exchange& x, std::vector<Param> params) {
  std::vector<Bytes> sent = SendCommand(x, 143, std::move(params), 9);
  EXPECT_EQ(sent.size(), 1u);
  return sent.empty() ? Bytes{} : sent[0];
}

TEST(DeviceState, DeviceDataAfterAChangeAreTheNewOnes) {
  Exchange x;
  Pbx& pbx = x.pbx;
  ASSERT_TRUE(pbx.Calls().Run("name 103 \"Sales desk\"").ok);
  ASSERT_TRUE(pbx.Calls().Run("cos 103 9").ok);
  ASSERT_TRUE(pbx.Calls().Run("outofservice 103").ok);
  ASSERT_TRUE(pbx.Calls().Run("name trunk2 Backup").ok);

  // The host reads the changed device alone: class and device number, no key.
  Bytes one = DataReply(x, {{1, {1}}, {2, {0, 3}}});
  auto m = Decode(one);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->kind, 2);
  EXPECT_EQ(m->Find(2)->value, (Bytes{0, 1}));
  std::vector<ExtensionData> records = ExtensionRecords(one);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].device, 3);
  EXPECT_EQ(records[0].number, "103");
  EXPECT_EQ(records[0].name, "Sales desk");
  EXPECT_EQ(records[0].cos, 9);
  EXPECT_EQ(records[0].inService, 0);

  // The paged start-up download answers the same data.
  std::vector<ExtensionData> all = ExtensionRecords(DataReply(x, {{1, {1}}, {2, {0xFF, 0xFF}}}));
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[2].name, "Sales desk");
  EXPECT_EQ(all[2].cos, 9);
  EXPECT_EQ(all[3].name, DefaultModel().extensions[3].name) << "others unchanged";
  std::vector<ExtensionData> page =
      ExtensionRecords(DataReply(x, {{1, {1}}, {2, {0xFF, 0xFF}}, {3, {0, 0, 0, 0}}}));
  ASSERT_GE(page.size(), 3u);
  EXPECT_EQ(page[2].name, "Sales desk");

  std::vector<std::string> texts = TrunkTexts(DataReply(x, {{1, {2}}, {2, {0, 2}}}));
  EXPECT_EQ(texts, std::vector<std::string>{"Backup"});

  // A device it does not have.
  auto none = Decode(DataReply(x, {{1, {1}}, {2, {0x7F, 0x00}}}));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->kind, 3);
}

// The member numbers of a group as the member request lists them.
std::vector<std::string> Members(Exchange& x, const std::string& group) {
  Bytes param;
  std::string error;
  EXPECT_TRUE(ParseValue(group, x.pbx, param, &error)) << error;
  const Message m = Reply(x, 106, {{1, param}}, 4);
  std::vector<std::string> numbers;
  const Param* list = m.Find(3);
  if (list == nullptr) return {"refused"};
  size_t p = 2;
  while (p < list->value.size()) {
    size_t len = list->value[p];
    // Each entry is an extension parameter: number from byte 5, ending in a NUL.
    numbers.emplace_back(list->value.begin() + static_cast<long>(p + 6),
                         list->value.begin() + static_cast<long>(p + len));
    p += 1 + len;
  }
  EXPECT_EQ(GetU16(list->value.data()), numbers.size());
  return numbers;
}

TEST(DeviceState, AgentMembershipIsKeptAndAnswered) {
  Exchange x;
  using Numbers = std::vector<std::string>;
  EXPECT_EQ(Members(x, "queue QH 1"), (Numbers{"103", "104"}));
  x.Do("agent login 106 610");
  x.Do("agent login 106 610");
  EXPECT_EQ(Members(x, "queue QH 1"), (Numbers{"103", "104", "106"}));
  x.Do("agent logout 103 610");
  EXPECT_EQ(Members(x, "queue QH 1"), (Numbers{"104", "106"}));

  // The member map has the members' bits too: devices 4 and 6 (104, 106), from byte 7 on.
  Bytes group;
  ASSERT_TRUE(ParseValue("queue QH 1", x.pbx, group, nullptr));
  const Message map = Reply(x, 143, {{1, {32}}, {2, group}}, 4);
  ASSERT_TRUE(map.Find(2));
  EXPECT_EQ(map.Find(2)->value.at(7), 0x28);

  // The host's own log-in command: answered, then reported as the PBX reports any login.
  EXPECT_EQ(x.Do("GroupLogInOut: ext 107, byte 0, queue QH 1"),
            (Events{"GroupLogInOut positive", "AgentLoggedOn 1=ext 107 2=queue QH 1"}));
  EXPECT_EQ(x.Do("GroupLogInOut: ext 107, byte 1, queue QH 1"),
            (Events{"GroupLogInOut positive", "AgentLoggedOff 1=ext 107 2=queue QH 1"}));
  EXPECT_EQ(x.Do("GroupLogInOut: ext 107, byte 1, queue QH 1"),
            Events{"GroupLogInOut negative cause 17"});
  EXPECT_EQ(x.Do("GroupLogInOut: ext 107, byte 0, queue QH 7"),
            Events{"GroupLogInOut negative cause 2"});
  EXPECT_EQ(Members(x, "queue QH 1"), (Numbers{"104", "106"}));
}

// The caller ID of a CallerID event: the party it is for, the number and the name, read as
// the host reads the CO-line form (kind 2, the party with its length, the elements with
// their total length, each element with its length counting the type byte).
std::string ReadCallerId(const Bytes& event, const Model& model) {
  auto m = Decode(event);
  if (!m || m->code != 72) return "not a CallerID";
  const Param* id = m->Find(2);
  if (id == nullptr || id->value.size() < 3 || id->value[0] != 2) return "bad form";
  const Bytes& v = id->value;
  size_t partyLen = v[1];
  if (2 + partyLen + 1 > v.size()) return "bad party length";
  Bytes party(v.begin() + 2, v.begin() + static_cast<long>(2 + partyLen));
  size_t at = 2 + partyLen;
  size_t end = at + 1 + v[at];
  if (end != v.size()) return "bad element list length";
  std::string out = testing_calls::ReadDevice(m->Find(1)->value, model, 0x13200) + " for " +
                    testing_calls::ReadDevice(party, model, 0x13200);
  for (size_t p = at + 1; p < end;) {
    size_t len = v[p];
    if (len == 0 || p + 1 + len > end) return "bad element";
    std::string text(v.begin() + static_cast<long>(p + 2),
                     v.begin() + static_cast<long>(p + 1 + len));
    out += (v[p + 1] == 2 ? " number " : v[p + 1] == 3 ? " name " : " other ") + text;
    p += 1 + len;
  }
  return out;
}

TEST(DeviceState, CallerIdComesWithTheNextIncomingCallOnly) {
  Model model = DefaultModel();
  Pbx pbx(model);
  std::vector<Bytes> sent;
  pbx.Calls().SetSink([&](const Bytes& b) { sent.push_back(b); });
  auto run = [&](const std::string& action) {
    sent.clear();
    Outcome o = pbx.Calls().Run(action);
    EXPECT_TRUE(o.ok) << action << ": " << o.text;
    return sent;
  };
  run("callerid trunk 2 \"0301234567\" \"Smith & Co\"");
  std::vector<Bytes> events = run("incoming trunk2 from 0612 to 105");
  // The identification follows the offer, so that the host finds the trunk's call and the
  // offered one joined.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(testing_calls::ReadEvent(events[4], model, 0x13200),
            "OfferringInform 1=ext 105 2=trunk 2");
  EXPECT_EQ(ReadCallerId(events[5], model),
            "trunk 2 for ext 105 number 0301234567 name Smith & Co");
  run("hangup trunk2");
  EXPECT_EQ(run("incoming trunk2 from 0612 to 105").size(), 5u) << "used up by the first call";
  run("hangup trunk2");

  // incoming ... name NAME gives the caller's number with the name.
  events = run("incoming any from 0612 to 106 name Jones");
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(ReadCallerId(events[5], model), "trunk 1 for ext 106 number 0612 name Jones");
  run("hangup trunk1");

  // A forwarded call is identified to the extension that rings.
  run("forward 107 always 108");
  run("callerid 3 0409");
  events = run("incoming trunk3 from 0612 to 107");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(ReadCallerId(events.back(), model), "trunk 3 for ext 108 number 0409");

  // A call the extension cannot take uses the caller ID up as well.
  run("hangup trunk3");
  run("callerid 3 0409");
  run("busy 110");
  EXPECT_EQ(run("incoming trunk3 from 0612 to 110").size(), 4u);
  run("idle 110");
  EXPECT_EQ(run("incoming trunk3 from 0612 to 110").size(), 5u);
}

}  // namespace
}  // namespace qrvn::pbxsim

// What the PBX reports besides calls, end to end: the simulated PBX takes a device out of
// service, logs an agent in, ends calls with their accounting records, brings a caller's name
// from the network and diverts a forwarded call; a client of the telephony service sees each,
// and `qrvn accounting` reads the records back from the provider's queue file. Then the PBX
// features a client asks for through the service: the PBX clock, an extension's name, a timed
// reminder, an agent's group log-in.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/host/command_run.h"
#include "tests/integration/service_fixture.h"

namespace {

using json = nlohmann::json;

class StateReportsEndToEnd : public qrvn::testing::CallEndToEnd {
 protected:
  // The service's view of one line.
  json Line(const std::string& name) {
    for (const json& line : Result("lines", json::object())) {
      if (line["name"] == name) return line;
    }
    ADD_FAILURE() << "no line " << name;
    return json();
  }
  // Waits for one event of a line with the given fields.
  json Event(const std::string& line, json match) {
    match["line"] = line;
    const json event = client_->Take("event", match);
    EXPECT_FALSE(event.is_null()) << "no event " << match;
    return event.is_null() ? json() : event["params"];
  }
  // The records `qrvn accounting --json` shows, one object per line.
  static std::vector<json> AccountingRecords(std::vector<std::string> more = {}) {
    std::vector<std::string> args{"accounting", "--json"};
    args.insert(args.end(), more.begin(), more.end());
    const qrvn::cli::Outcome run = qrvn::cli::Qrvn(args);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<json> records;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) records.push_back(json::parse(line));
    }
    return records;
  }
};

TEST_F(StateReportsEndToEnd, ADeviceGoesOutOfServiceAndComesBack) {
  Ready();
  Act("outofservice 105");
  Event("EXT0105", {{"message", "LINE_LINEDEVSTATE"}, {"states", {"OUTOFSERVICE"}}});
  EXPECT_EQ(Line("EXT0105")["inService"], false);
  Act("inservice 105");
  Event("EXT0105", {{"message", "LINE_LINEDEVSTATE"}, {"states", {"INSERVICE"}}});
  EXPECT_EQ(Line("EXT0105")["inService"], true);
}

TEST_F(StateReportsEndToEnd, AnAgentLogsInAndOutOfAGroup) {
  Ready();
  Act("agent login 103 610");
  const json in = Event("EXT0103", {{"message", "LINE_DEVSPECIFIC"}, {"code", "QR_UCDLOGIN"}});
  Act("agent logout 103 610");
  const json out = Event("EXT0103", {{"message", "LINE_DEVSPECIFIC"}, {"code", "QR_UCDLOGOUT"}});
  EXPECT_EQ(in["group"], out["group"]);
  EXPECT_EQ(in["kind"], out["kind"]);
}

TEST_F(StateReportsEndToEnd, ANameChangedAtThePbxReachesTheLine) {
  Ready();
  Act("name 102 Sales");
  Event("EXT0102", {{"message", "LINE_DEVSPECIFIC"}, {"code", "QR_SETNAME"}});
  EXPECT_EQ(Line("EXT0102")["pbxName"], "Sales");
  Act("cos 102 5");
  Event("EXT0102", {{"message", "LINE_DEVSPECIFIC"}, {"code", "QR_SETCOS"}});
  EXPECT_EQ(Line("EXT0102")["classOfService"], 5);
}

TEST_F(StateReportsEndToEnd, CallsAreAccountedAndReadBack) {
  Ready();
  // An internal call, answered and ended.
  AnsweredCallFrom101To102();
  const json smdr = Event("SYSTEM", {{"message", "LINE_DEVSPECIFIC"}, {"code", "QR_SMDR"}});
  EXPECT_FALSE(smdr.value("smdr", "").empty()) << smdr;
  const json first = Event("SYSTEM", {{"message", "LINE_DEVSPECIFIC"}, {"code", "QR_AINFOCREATE"}});

  // An incoming call: its record is also shown on the extension's line.
  Act("incoming trunk1 from 0301234567 to 102");
  WaitForState({{"line", "EXT0102"}}, "OFFERING");
  Act("answer 102");
  WaitForState({{"line", "EXT0102"}}, "CONNECTED");
  Act("hangup trunk1");
  const json second =
      Event("SYSTEM", {{"message", "LINE_DEVSPECIFIC"}, {"code", "QR_AINFOCREATE"}});
  Event("EXT0102", {{"message", "LINE_DEVSPECIFIC"}, {"code", "QR_SMDR"}});
  Act("hangup 102");

  const std::vector<json> records = AccountingRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["sequence"], first["sequence"]);
  EXPECT_EQ(records[1]["sequence"], second["sequence"]);
  EXPECT_EQ(records[0]["calling"], "101");
  EXPECT_EQ(records[0]["called"], "102");
  // The incoming call names the trunk by its number.
  EXPECT_EQ(records[1]["calling"], "1");
  EXPECT_EQ(records[1]["called"], "102");
  EXPECT_EQ(records[1]["trunk"], "1");
  EXPECT_EQ(records[1]["dialled"], "0301234567") << "the outside caller's number";
  // --since starts at a sequence number.
  const std::vector<json> since =
      AccountingRecords({"--since", std::to_string(second["sequence"].get<uint32_t>())});
  ASSERT_EQ(since.size(), 1u);
  EXPECT_EQ(since[0]["sequence"], records[1]["sequence"]);
}

// Calls that end together: the SMDR line of each reaches the client once and in the order the
// PBX sent them, though the SYSTEM line keeps only the last; and each record's start reads the
// same in its QR_AINFOCREATE event, in the record read back and in its SMDR line.
TEST_F(StateReportsEndToEnd, CallsEndingTogetherGiveEachSmdrLineOnceInOrder) {
  Ready();
  const std::vector<std::pair<std::string, std::string>> internal = {
      {"106", "102"}, {"107", "103"}, {"108", "104"}};
  for (const auto& [from, to] : internal) {
    Act("dial " + from + " " + to);
    WaitForState({{"line", "EXT0" + to}}, "OFFERING");
    Act("answer " + to);
    WaitForState({{"line", "EXT0" + from}}, "CONNECTED");
  }
  Act("incoming trunk8 from 0612345 to 105");
  WaitForState({{"line", "EXT0105"}}, "OFFERING");
  Act("answer 105");
  WaitForState({{"line", "EXT0105"}}, "CONNECTED");
  // Everybody hangs up at once: one batch the PBX carries out back to back.
  std::vector<std::string> answers;
  std::string error;
  ASSERT_TRUE(qrvn::pbxsim::SendActions(
      control_, {"hangup 106", "hangup 107", "hangup 108", "hangup trunk8"}, answers, &error))
      << error;
  // Then one more call, whose line must come next: a line delivered twice would come before it.
  Act("dial 109 110");
  WaitForState({{"line", "EXT0110"}}, "OFFERING");
  Act("answer 110");
  WaitForState({{"line", "EXT0109"}}, "CONNECTED");
  Act("hangup 109");

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"106", "102"}, {"107", "103"}, {"108", "104"}, {"trunk8", "105"}, {"109", "110"}};
  std::multiset<std::string> smdrStarts;
  for (const auto& [first, second] : expected) {
    const json smdr = Event("SYSTEM", {{"message", "LINE_DEVSPECIFIC"}, {"code", "QR_SMDR"}});
    // "2026/12/13 16:05:09 106     102     00:00:04 00:01:05 ...".
    std::istringstream words(smdr.value("smdr", ""));
    std::string date, time, from, to;
    words >> date >> time >> from >> to;
    EXPECT_EQ(from + " " + to, first + " " + second) << smdr;
    std::replace(date.begin(), date.end(), '/', '-');
    smdrStarts.insert(date + "T" + time);
  }

  std::multiset<std::string> eventStarts;
  for (size_t i = 0; i < expected.size(); ++i) {
    const json created =
        Event("SYSTEM", {{"message", "LINE_DEVSPECIFIC"}, {"code", "QR_AINFOCREATE"}});
    eventStarts.insert(created.value("timestamp", ""));
    if (i != 0) continue;
    const json record = Result("readAccountingRecord", {{"sequence", created["sequence"]}});
    EXPECT_EQ(record["start"], created["timestamp"]) << record;
  }
  EXPECT_EQ(eventStarts, smdrStarts);
}

TEST_F(StateReportsEndToEnd, TheCallersNameFromTheNetworkIsShownInTheCall) {
  Ready();
  Act("callerid trunk2 0301234567 Smith");
  Act("incoming trunk2 from 0301234567 to 104");
  WaitForState({{"line", "EXT0104"}}, "OFFERING");
  // The change names the fields that changed and carries their new values.
  const json info =
      Event("EXT0104", {{"message", "LINE_CALLINFO"}, {"changed", {"caller", "callerName"}}});
  EXPECT_EQ(info["callerName"], "Smith") << info;
  EXPECT_EQ(info["caller"], "0301234567") << info;
  const json call = CallOn("EXT0104");
  EXPECT_EQ(call["callerName"], "Smith") << call;
  EXPECT_EQ(call["caller"], "0301234567") << call;
  Act("hangup trunk2");
  WaitForState({{"line", "EXT0104"}}, "IDLE");
}

TEST_F(StateReportsEndToEnd, ACallDivertedByForwardingSetAtTheTelephone) {
  Ready();
  Act("forward 102 always 103");
  Event("EXT0102", {{"message", "LINE_ADDRESSSTATE"}, {"states", {"FORWARD"}}});
  const json forwarded = Line("EXT0102");
  EXPECT_EQ(forwarded["forwarding"], true) << forwarded;
  ASSERT_EQ(forwarded["forward"].size(), 1u) << forwarded;
  EXPECT_EQ(forwarded["forward"][0]["to"], "103") << forwarded;

  Act("dial 101 102");
  WaitForState({{"line", "EXT0103"}}, "OFFERING");
  // The diversion reaches the call in a call-information change that may follow its state.
  json at103 = CallOn("EXT0103");
  for (int i = 0; i < 500 && at103["reason"] != "REDIRECT"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    at103 = CallOn("EXT0103");
  }
  EXPECT_EQ(at103["caller"], "101") << at103;
  EXPECT_EQ(at103["reason"], "REDIRECT") << at103;
  Act("hangup 101");
  WaitForState({{"line", "EXT0103"}}, "IDLE");
  Act("forward 102 off");
  // The PBX may report the forwarding more than once (its setting, then each mode): the line
  // shows it off once the report of the end has come.
  bool off = false;
  for (int report = 0; report < 4 && !off; ++report) {
    if (Event("EXT0102", {{"message", "LINE_ADDRESSSTATE"}, {"states", {"FORWARD"}}}).is_null()) {
      break;
    }
    off = Line("EXT0102")["forwarding"] == false;
  }
  EXPECT_TRUE(off) << Line("EXT0102");
}

TEST_F(StateReportsEndToEnd, ARingingCallPickedUpAtAnotherTelephone) {
  Ready();
  Act("dial 101 102");
  const json ringing = WaitForState({{"line", "EXT0102"}}, "OFFERING");
  Act("pickup 103 102");
  WaitForState({{"callId", ringing["callId"]}}, "IDLE");
  WaitForState({{"line", "EXT0103"}}, "CONNECTED");
  EXPECT_EQ(CallOn("EXT0103")["connected"], "101");
  Act("hangup 103");
  WaitForState({{"line", "EXT0103"}}, "IDLE");
}

// ---- PBX features asked for through the service ----

TEST_F(StateReportsEndToEnd, ThePbxClockIsSetAndReadBack) {
  Ready();
  Result("setPbxClock", {{"time", "2004-03-09 13:05:09"}});
  const json clock = Result("readPbxClock", json::object());
  EXPECT_EQ(clock["year"], 2004) << clock;
  EXPECT_EQ(clock["month"], 3) << clock;
  EXPECT_EQ(clock["day"], 9) << clock;
  EXPECT_EQ(clock["hour"], 13) << clock;
  // The PBX's clock runs on meanwhile.
  EXPECT_GE(clock["minute"].get<int>(), 5) << clock;
  EXPECT_LE(clock["minute"].get<int>(), 6) << clock;
}

TEST_F(StateReportsEndToEnd, ANameGivenThroughTheServiceIsShownOnTheLine) {
  Ready();
  Result("setExtensionName", {{"line", "EXT0102"}, {"name", "Reception"}});
  Event("EXT0102", {{"message", "LINE_DEVSPECIFIC"}, {"code", "QR_SETNAME"}});
  EXPECT_EQ(Line("EXT0102")["pbxName"], "Reception");
}

TEST_F(StateReportsEndToEnd, ATimedReminderIsSetAndFires) {
  Ready();
  Result("setReminder", {{"line", "EXT0101"}, {"time", "07:30"}, {"repeat", "once"}});
  const json reminder = Result("readReminder", {{"line", "EXT0101"}});
  EXPECT_EQ(reminder["set"], true) << reminder;
  EXPECT_EQ(reminder["time"], "07:30") << reminder;
  Act("reminder fire 101");
  Event("EXT0101", {{"message", "LINE_DEVSPECIFIC"}, {"code", "QR_EXECREMINDER"}});
}

TEST_F(StateReportsEndToEnd, AnAgentIsLoggedOutAndInThroughTheService) {
  Ready();
  Act("agent login 103 610");
  const json in = Event("EXT0103", {{"message", "LINE_DEVSPECIFIC"}, {"code", "QR_UCDLOGIN"}});
  ASSERT_FALSE(in.is_null());
  const json group = {{"line", "EXT0103"}, {"group", in["group"]}, {"kind", in["kind"]}};
  Result("groupLogOut", group);
  Event("EXT0103", {{"message", "LINE_DEVSPECIFIC"}, {"code", "QR_UCDLOGOUT"}});
  Result("groupLogIn", group);
  Event("EXT0103", {{"message", "LINE_DEVSPECIFIC"}, {"code", "QR_UCDLOGIN"}});
}

// The numbers of a groupMembers answer.
std::vector<std::string> MemberNumbers(const json& answer) {
  std::vector<std::string> numbers;
  for (const json& member : answer["members"]) numbers.push_back(member["number"]);
  return numbers;
}

TEST_F(StateReportsEndToEnd, GroupsAreListedWithTheirMembersAndAnAgentJoinsOne) {
  Ready();
  // The simulated PBX's QH queue has the groups 610 (number 1: 103, 104) and 611 (2: 105).
  EXPECT_EQ(Result("queueGroups", {{"queue", "QH"}})["groups"], json({1, 2}));
  const json group = {{"queue", "QH"}, {"group", 1}};
  EXPECT_EQ(MemberNumbers(Result("groupMembers", group)), (std::vector<std::string>{"103", "104"}));
  EXPECT_EQ(Result("countGroupMembers", group)["count"], 2);
  EXPECT_EQ(Result("findGroupQueue", {{"group", 2}})["queue"], "QH");

  Result("groupLogIn", {{"line", "EXT0105"}, {"queue", "QH"}, {"group", 1}});
  Event("EXT0105", {{"message", "LINE_DEVSPECIFIC"}, {"code", "QR_UCDLOGIN"}});
  EXPECT_EQ(MemberNumbers(Result("groupMembers", group)),
            (std::vector<std::string>{"103", "104", "105"}));
  qrvn::cli::Outcome run = qrvn::cli::Qrvn({"group", "list", "QH"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("QH     1      103 104 105"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("QH     2      105"), std::string::npos) << run.out;

  run = qrvn::cli::Qrvn({"agent", "logout", "105", "--group", "QH:1"});
  EXPECT_EQ(run.status, 0) << run.err;
  Event("EXT0105", {{"message", "LINE_DEVSPECIFIC"}, {"code", "QR_UCDLOGOUT"}});
  EXPECT_EQ(Result("countGroupMembers", group)["count"], 2);
}

TEST_F(StateReportsEndToEnd, AMessageLeftForAnExtensionIsReadBackAndCleared) {
  Ready();
  Result("setMessageWaiting", {{"line", "EXT0101"}, {"on", true}, {"from", "102"}});
  EXPECT_EQ(Result("readMessageWaiting", {{"line", "EXT0101"}})["from"], json({"102"}));
  EXPECT_EQ(Line("EXT0101")["msgWaitFrom"], json({"102"}));
  const qrvn::cli::Outcome run = qrvn::cli::Qrvn({"ext", "101", "msgwait"});
  EXPECT_EQ(run.out, "102\n") << run.err;
  Result("setMessageWaiting", {{"line", "EXT0101"}, {"on", false}});
  EXPECT_EQ(Result("readMessageWaiting", {{"line", "EXT0101"}})["from"], json::array());
}

TEST_F(StateReportsEndToEnd, SettingsFeatureItemAndLineIdentityThroughTheService) {
  Ready();
  Result("writeSetting", {{"index", 3}, {"value", 42}});
  EXPECT_EQ(Result("readSetting", {{"index", 3}})["value"], 42);
  Result("setStatusNotify", {{"on", true}, {"period", 60}});
  Result("setStatusNotify", {{"on", false}});

  Result("setFeature14", {{"line", "EXT0102"}, {"on", true}});
  Event("EXT0102", {{"message", "LINE_DEVSPECIFIC"}, {"code", "QR_DDICLIPDND"}});
  Result("sendFeatureCommand", {{"line", "EXT0102"}});

  const json line = Line("EXT0102");
  const json identity = Result("lineIdentity", {{"line", "EXT0102"}});
  EXPECT_EQ(identity["deviceId"], line["deviceId"]) << identity;
  EXPECT_EQ(identity["lines"], Result("lines", json::object()).size()) << identity;
}

}  // namespace

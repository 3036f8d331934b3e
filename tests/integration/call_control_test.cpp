// Call control end to end: a client of the telephony service makes, answers, holds, picks up,
// redirects and drops calls, forwards lines and sets their features, and the PBX simulator
// carries each request out; the outcome is seen in the events and in the service's calls.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "host/cli/cli.h"
#include "pbxsim/control.h"
#include "tests/host/command_run.h"
#include "tests/integration/service_fixture.h"

namespace {

using json = nlohmann::json;
using qrvn::testing::Client;

using CallControlEndToEnd = qrvn::testing::CallEndToEnd;

TEST_F(CallControlEndToEnd, MakeAnswerHoldUnholdDrop) {
  Ready();
  const json made = Result("makeCall", {{"line", "EXT0101"}, {"to", "102"}});
  ASSERT_TRUE(made.contains("call")) << made;
  const json& id = made["call"];
  WaitForState({{"callId", id}}, "DIALTONE");
  WaitForState({{"callId", id}}, "RINGBACK");
  const json ringing = WaitForState({{"line", "EXT0102"}}, "OFFERING");
  EXPECT_EQ(CallOn("EXT0101")["state"], "RINGBACK");

  // The called extension answers through the service too.
  Result("answer", {{"call", ringing["callId"]}});
  WaitForState({{"callId", id}}, "CONNECTED");
  Result("hold", {{"call", id}});
  WaitForState({{"callId", id}}, "ONHOLD");
  EXPECT_EQ(CallOn("EXT0101")["state"], "ONHOLD");
  Result("unhold", {{"call", id}});
  WaitForState({{"callId", id}}, "CONNECTED");
  Result("drop", {{"call", id}});
  WaitForState({{"callId", id}}, "IDLE");
  EXPECT_TRUE(CallOn("EXT0101").is_null());
  Act("hangup 102");
}

TEST_F(CallControlEndToEnd, RefusalsComeBackWithTheirTapiErrors) {
  Client& client = Ready();
  // The provider refuses at once: an empty number, a call that does not exist.
  EXPECT_EQ(client.Call("makeCall", {{"line", "EXT0101"}, {"to", ""}})["error"]["data"]["lineerr"],
            "LINEERR_INVALADDRESS");
  EXPECT_EQ(client.Call("drop", {{"call", 999}})["error"]["data"]["lineerr"],
            "LINEERR_INVALCALLHANDLE");
  EXPECT_EQ(client.Call("makeCall", {{"line", "EXT0101"}})["error"]["code"], -32602);

  // A call in the wrong state: answering a call that is not ringing.
  const json id = Result("makeCall", {{"line", "EXT0101"}, {"to", "102"}})["call"];
  WaitForState({{"callId", id}}, "RINGBACK");
  EXPECT_EQ(client.Call("answer", {{"call", id}})["error"]["data"]["lineerr"],
            "LINEERR_INVALCALLSTATE");
  // Nothing was left behind: the next request on the same call works.
  Result("drop", {{"call", id}});
  WaitForState({{"callId", id}}, "IDLE");
}

TEST_F(CallControlEndToEnd, RefusedRequestsCarryThePbxCauseAndItsMeaning) {
  Client& client = Ready();
  const json forwardToItself = {{"line", "EXT0101"},
                                {"forward", {{{"mode", "uncond"}, {"to", "101"}}}}};
  const json makeCall = {{"line", "EXT0101"}, {"to", "102"}};
  struct Case {
    const char* name;
    const char* arrange;  // a simulator action, or null
    const char* undo;
    const char* method;
    json params;
    const char* message;  // refused at once, or in the completion
    const char* lineerr;
    int cause;
    const char* text;
  } cases[] = {
      {"make call, cause set by hand", "refuse MakeCall 2", "accept MakeCall", "makeCall", makeCall,
       "the request failed", "LINEERR_OPERATIONFAILED", 2,
       "the PBX has no such device or parameter"},
      {"make call to a number the PBX cannot route", "refuse MakeCall 29", "accept MakeCall",
       "makeCall", makeCall, "the request failed", "LINEERR_OPERATIONUNAVAIL", 29,
       "the PBX cannot route the number"},
      {"forward a line to itself", nullptr, nullptr, "forward", forwardToItself,
       "the provider refused the request", "LINEERR_OPERATIONFAILED", 17,
       "a device is not in a state that allows it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.arrange != nullptr) Act(c.arrange);
    json answer = client.Call(c.method, c.params);
    if (c.undo != nullptr) Act(c.undo);
    ASSERT_TRUE(answer.contains("error")) << answer;
    // The code and message keep their shape; data adds the PBX's cause.
    EXPECT_EQ(answer["error"]["code"], -32000);
    EXPECT_EQ(answer["error"]["message"], c.message);
    EXPECT_EQ(answer["error"]["data"],
              (json{{"lineerr", c.lineerr}, {"pbxCause", c.cause}, {"pbxCauseText", c.text}}));
  }

  // A ringing call sent on to a number the PBX does not know.
  const json id = Result("makeCall", makeCall)["call"];
  WaitForState({{"callId", id}}, "RINGBACK");
  const json ringing = WaitForState({{"line", "EXT0102"}}, "OFFERING");
  json redirected = client.Call("redirect", {{"call", ringing["callId"]}, {"to", "999"}});
  EXPECT_EQ(redirected["error"]["data"],
            (json{{"lineerr", "LINEERR_OPERATIONFAILED"},
                  {"pbxCause", 29},
                  {"pbxCauseText", "the PBX cannot route the number"}}))
      << redirected;

  // A drop the PBX refuses, through the command line: the cause follows the message.
  Act("refuse Drop 17 once");
  const qrvn::cli::Outcome refused = qrvn::cli::Qrvn({"call", "drop", id.dump()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("LINEERR_OPERATIONFAILED: the provider refused the request (PBX "
                             "cause 17: a device is not in a state that allows it)"),
            std::string::npos)
      << refused.err;

  // Refused without asking the PBX: the line's only address is busy with that call.
  json again = client.Call("makeCall", {{"line", "EXT0101"}, {"to", "103"}});
  EXPECT_EQ(
      again["error"]["data"],
      (json{{"lineerr", "LINEERR_OPERATIONFAILED"},
            {"reason", "101 has a call in progress: no address of it is free for another call"}}))
      << again;
  Result("drop", {{"call", id}});
  WaitForState({{"callId", id}}, "IDLE");
}

TEST_F(CallControlEndToEnd, CommandLineMakesAndDropsACall) {
  Ready();
  const qrvn::cli::Outcome made = qrvn::cli::Qrvn({"call", "make", "EXT0101", "102"});
  ASSERT_EQ(made.status, 0) << made.err;
  const json id = json::parse(made.out);
  WaitForState({{"callId", id}}, "RINGBACK");
  const qrvn::cli::Outcome listed = qrvn::cli::Qrvn({"calls", "EXT0101"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("RINGBACK"), std::string::npos) << listed.out;
  const qrvn::cli::Outcome dropped = qrvn::cli::Qrvn({"call", "drop", id.dump()});
  ASSERT_EQ(dropped.status, 0) << dropped.err;
  WaitForState({{"callId", id}}, "IDLE");
}

TEST_F(CallControlEndToEnd, RingingCallRedirectedThenPickedUpFromAnotherExtension) {
  Ready();
  Act("dial 101 102");
  const json caller = WaitForState({{"line", "EXT0101"}}, "RINGBACK");
  const json ringing = WaitForState({{"line", "EXT0102"}}, "OFFERING");

  // Redirected: the call rings at 103 instead.
  Result("redirect", {{"call", ringing["callId"]}, {"to", "103"}});
  const json moved = WaitForState({{"line", "EXT0103"}}, "OFFERING");
  WaitForState({{"callId", ringing["callId"]}}, "IDLE");
  EXPECT_EQ(CallOn("EXT0103")["caller"], "101");

  // Picked up at 102 from 103: 102 talks with 101, 103 stops ringing.
  const json picked = Result("pickup", {{"line", "EXT0102"}, {"from", "103"}});
  ASSERT_TRUE(picked.contains("call")) << picked;
  WaitForState({{"callId", moved["callId"]}}, "IDLE");
  WaitForState({{"callId", picked["call"]}}, "CONNECTED");
  WaitForState({{"callId", caller["callId"]}}, "CONNECTED");
  EXPECT_TRUE(CallOn("EXT0103").is_null());
  EXPECT_EQ(CallOn("EXT0102")["state"], "CONNECTED");

  Result("drop", {{"call", picked["call"]}});
  WaitForState({{"callId", picked["call"]}}, "IDLE");
  Act("hangup 101");
}

TEST_F(CallControlEndToEnd, ForwardingOnBusyDoNotDisturbAndMessageWaiting) {
  Client& client = Ready();
  // Forwarding on busy: a call to 102 while it is busy rings at 103.
  Result("forward", {{"line", "EXT0102"}, {"forward", {{{"mode", "busy"}, {"to", "103"}}}}});
  EXPECT_NE(PbxState("102").find("forwarded busy to 103"), std::string::npos) << PbxState("102");
  Act("busy 102");
  Act("dial 101 102");
  const json caller = WaitForState({{"line", "EXT0101"}}, "RINGBACK");
  WaitForState({{"line", "EXT0103"}}, "OFFERING");
  EXPECT_EQ(CallOn("EXT0103")["state"], "OFFERING");
  Act("hangup 101");
  WaitForState({{"line", "EXT0103"}}, "IDLE");
  WaitForState({{"callId", caller["callId"]}}, "IDLE");
  Act("idle 102");
  Result("forward", {{"line", "EXT0102"}, {"forward", nullptr}});
  EXPECT_EQ(PbxState("102").find("forwarded"), std::string::npos) << PbxState("102");

  // Do-not-disturb: a forwarding entry without a destination; the caller is refused.
  Result("forward", {{"line", "EXT0102"}, {"forward", {{{"mode", "uncond"}}}}});
  EXPECT_NE(PbxState("102").find("dnd"), std::string::npos) << PbxState("102");
  Act("dial 101 102");
  WaitForState({{"line", "EXT0101"}, {"mode", "DONOTDISTURB"}}, "DISCONNECTED");
  Act("hangup 101");
  Result("forward", {{"line", "EXT0102"}, {"forward", nullptr}});
  EXPECT_EQ(PbxState("102").find("dnd"), std::string::npos) << PbxState("102");

  // Message waiting, on and off: the line reports it after the request's reply.
  Result("setLineStatus", {{"line", "EXT0102"}, {"flags", {"msgwait"}}, {"on", true}});
  EXPECT_FALSE(
      client.Take("event", {{"line", "EXT0102"}, {"message", "LINE_LINEDEVSTATE"}}).is_null());
  EXPECT_NE(PbxState("102").find("message"), std::string::npos) << PbxState("102");
  // The PBX's feature report (which may come before the reply's notice) set the line's waiting
  // message, so clearing it reaches the PBX.
  EXPECT_FALSE(
      client.Take("event", {{"line", "EXT0102"}, {"message", "LINE_DEVSPECIFIC"}}).is_null());
  Result("setLineStatus", {{"line", "EXT0102"}, {"flags", {"msgwait"}}, {"on", false}});
  EXPECT_EQ(PbxState("102").find("message"), std::string::npos) << PbxState("102");
}

TEST_F(CallControlEndToEnd, MessageWaitingNamesTheCallBackNumberOnlyWhenItIsMissing) {
  Ready();
  // The provider as installed without the number.
  const qrvn::cli::Outcome cleared =
      qrvn::cli::Qrvn({"provider", "config", "1", "--set", "MSGWAITCALLBACK="});
  ASSERT_EQ(cleared.status, 0) << cleared.err;
  const qrvn::cli::Outcome missing = qrvn::cli::Qrvn({"line", "msgwait", "EXT0102", "on"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(
      missing.err.find("LINEERR_OPERATIONFAILED: the provider refused the request (MSGWAITCALLBACK "
                       "is not set: a message lamp needs the number the PBX calls back for "
                       "the message (qrvn provider config 1 --set MSGWAITCALLBACK=NUMBER))"),
      std::string::npos)
      << missing.err;
  EXPECT_EQ(PbxState("102").find("message"), std::string::npos) << PbxState("102");

  // Set as the reason says; the running provider takes it at once. A refusal of the PBX then
  // does not blame the setting.
  const qrvn::cli::Outcome set =
      qrvn::cli::Qrvn({"provider", "config", "1", "--set", "MSGWAITCALLBACK=101"});
  ASSERT_EQ(set.status, 0) << set.err;
  Act("refuse FeatureSet 4 once");
  const qrvn::cli::Outcome refused = qrvn::cli::Qrvn({"line", "msgwait", "EXT0102", "on"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("PBX cause 4"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("MSGWAITCALLBACK"), std::string::npos) << refused.err;
  const qrvn::cli::Outcome lit = qrvn::cli::Qrvn({"line", "msgwait", "EXT0102", "on"});
  EXPECT_EQ(lit.status, 0) << lit.err;
  EXPECT_NE(PbxState("102").find("message"), std::string::npos) << PbxState("102");
}

TEST_F(CallControlEndToEnd, CallCompletionCallsTheRequesterBack) {
  Client& client = Ready();
  Act("busy 102");
  const json id = Result("makeCall", {{"line", "EXT0101"}, {"to", "102"}})["call"];
  WaitForState({{"callId", id}}, "BUSY");
  // Only a busy call takes completion, and only the modes the PBX offers.
  EXPECT_EQ(
      client.Call("completeCall", {{"call", id}, {"mode", "campon"}})["error"]["data"]["lineerr"],
      "LINEERR_INVALCALLCOMPLMODE");
  EXPECT_EQ(client.Call("uncompleteCall", {{"line", "EXT0101"}})["error"]["data"]["lineerr"],
            "LINEERR_INVALCOMPLETIONID");
  const json completion = Result("completeCall", {{"call", id}, {"mode", "callback"}});
  EXPECT_EQ(completion["completionId"], 1);
  EXPECT_NE(PbxState("101").find("completion on 102"), std::string::npos) << PbxState("101");
  EXPECT_EQ(Result("call", {{"call", id}})["reason"], "CALLCOMPLETION");
  // The PBX reports the completion it keeps; then it can be cancelled and asked for again.
  EXPECT_FALSE(
      client.Take("event", {{"line", "EXT0101"}, {"message", "LINE_LINEDEVSTATE"}}).is_null());
  Result("uncompleteCall", {{"line", "EXT0101"}});
  EXPECT_EQ(PbxState("101").find("completion"), std::string::npos) << PbxState("101");
  Result("completeCall", {{"call", id}, {"mode", "callback"}});
  Result("drop", {{"call", id}});
  WaitForState({{"callId", id}}, "IDLE");

  // 102 is free: the PBX rings 101 with a recall from 102, which 101 answers.
  Act("idle 102");
  const json recall = WaitForState({{"line", "EXT0101"}}, "OFFERING");
  const json from = WaitForState({{"line", "EXT0102"}}, "RINGBACK");
  EXPECT_EQ(Result("call", {{"call", recall["callId"]}})["reason"], "REMINDER");
  Result("answer", {{"call", recall["callId"]}});
  WaitForState({{"callId", recall["callId"]}}, "CONNECTED");
  WaitForState({{"callId", from["callId"]}}, "CONNECTED");
  Result("drop", {{"call", recall["callId"]}});
  WaitForState({{"callId", recall["callId"]}}, "IDLE");
  Act("hangup 102");
}

// An application makes a call and drops it, over and over, each request sent as soon as the
// answer to the one before has come: the PBX's clearing of each call crosses the next make-call
// command on the link. Every drop reaches the call just made, and nothing is left over at the
// end, neither at the service nor at the PBX.
class FastMakeAndDrop : public qrvn::testing::CallEndToEnd {
 protected:
  qrvn::pbxsim::Model PbxModel() const override { return qrvn::pbxsim::DefaultModel("VN9000"); }
};

TEST_F(FastMakeAndDrop, EveryDropReachesTheCallJustMadeAndNothingIsLeftOver) {
  Client& client = Ready();
  constexpr int kMakeAndDropRounds = 200;
  json last;
  for (int round = 0; round < kMakeAndDropRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    json made = client.Call("makeCall", {{"line", "EXT2090"}, {"to", "2190"}});
    if (made.contains("error") && !last.is_null()) {
      // The address is still busy with the call before until the PBX's clearing of it is in.
      ASSERT_EQ(made["error"]["data"]["lineerr"], "LINEERR_OPERATIONFAILED") << made;
      ASSERT_FALSE(client.WaitFor("event", {{"callId", last}, {"state", "IDLE"}}).is_null());
      made = client.Call("makeCall", {{"line", "EXT2090"}, {"to", "2190"}});
    }
    ASSERT_TRUE(made.contains("result")) << made;
    last = made["result"]["call"];
    const json dropped = client.Call("drop", {{"call", last}});
    ASSERT_TRUE(dropped.contains("result")) << dropped;
  }
  ASSERT_FALSE(client.WaitFor("event", {{"callId", last}, {"state", "IDLE"}}).is_null());
  EXPECT_EQ(Result("calls", json::object()), json::array());
  EXPECT_EQ(PbxState("2090"), "ok 2090 idle");
  EXPECT_EQ(PbxState("2190"), "ok 2190 idle");
}

}  // namespace

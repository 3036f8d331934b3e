// Multi-party calls end to end: a client of the telephony service swaps, transfers and
// conferences calls that the PBX simulator carries; every monitored party's calls end in the
// right state with the right identities.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "tests/integration/service_fixture.h"

namespace {

using json = nlohmann::json;

class MultiPartyEndToEnd : public qrvn::testing::CallEndToEnd {
 protected:
  // 101 calls 102, which answers; the two calls.
  std::pair<json, json> Connected101To102() {
    const json call = Result("makeCall", {{"line", "EXT0101"}, {"to", "102"}})["call"];
    const json ringing = WaitForState({{"line", "EXT0102"}}, "OFFERING");
    Act("answer 102");
    WaitForState({{"callId", call}}, "CONNECTED");
    WaitForState({{"callId", ringing["callId"]}}, "CONNECTED");
    return {call, ringing["callId"]};
  }
  // 101 holds call and consults 103, which answers; 101's consultation call and 103's call.
  std::pair<json, json> Consult103(const json& call) {
    const json consult = Result("setupTransfer", {{"call", call}, {"to", "103"}})["consult"];
    WaitForState({{"callId", call}}, "ONHOLD");
    const json ringing = WaitForState({{"line", "EXT0103"}}, "OFFERING");
    Act("answer 103");
    WaitForState({{"callId", consult}}, "CONNECTED");
    WaitForState({{"callId", ringing["callId"]}}, "CONNECTED");
    return {consult, ringing["callId"]};
  }
  json Info(const json& call) { return Result("call", {{"call", call}}); }
};

TEST_F(MultiPartyEndToEnd, SwapHoldThenConsultationTransfer) {
  Ready();
  const auto [call, at102] = Connected101To102();
  // Both legs of the call share its connection; the consultation is a connection of its own.
  const json connection = Info(at102)["connectionId"];
  ASSERT_TRUE(connection.is_number_unsigned()) << Info(at102);
  EXPECT_EQ(Info(call)["connectionId"], connection);
  const auto [consult, at103] = Consult103(call);
  EXPECT_EQ(Info(at103)["caller"], "101");
  const json consultation = Info(at103)["connectionId"];
  EXPECT_EQ(Info(consult)["connectionId"], consultation);
  EXPECT_NE(consultation, connection);

  // Swap: 103 waits, 102 talks again; and back.
  Result("swapHold", {{"call", consult}, {"held", call}});
  WaitForState({{"callId", consult}}, "ONHOLD");
  WaitForState({{"callId", call}}, "CONNECTED");
  Result("swapHold", {{"call", call}, {"held", consult}});
  WaitForState({{"callId", call}}, "ONHOLD");
  WaitForState({{"callId", consult}}, "CONNECTED");

  // Completing the transfer frees 101 and joins 102 with 103.
  Result("completeTransfer", {{"call", call}, {"consult", consult}, {"mode", "transfer"}});
  WaitForState({{"callId", call}}, "IDLE");
  WaitForState({{"callId", consult}}, "IDLE");
  EXPECT_NE(PbxState("102").find("102 connected with 103"), std::string::npos) << PbxState("102");
  const json moved = Info(at102);
  const json target = Info(at103);
  EXPECT_EQ(moved["state"], "CONNECTED") << moved;
  EXPECT_EQ(moved["connected"], "103") << moved;
  EXPECT_EQ(moved["info"]["redirectionId"]["number"], "101") << moved;
  EXPECT_EQ(target["reason"], "TRANSFER") << target;
  EXPECT_EQ(target["connected"], "102") << target;
  // The transferred party keeps its connection, and 103 joins it.
  EXPECT_EQ(moved["connectionId"], connection) << moved;
  EXPECT_EQ(target["connectionId"], connection) << target;
  EXPECT_EQ(moved["related"], json::array({at103})) << moved;
  EXPECT_TRUE(Result("calls", {{"line", "EXT0101"}}).empty());

  Act("hangup 102");
  WaitForState({{"callId", at102}}, "IDLE");
  Act("hangup 103");
  WaitForState({{"callId", at103}}, "IDLE");
}

TEST_F(MultiPartyEndToEnd, BlindTransferRingsTheDestination) {
  Ready();
  const auto [call, at102] = Connected101To102();
  Result("blindTransfer", {{"call", call}, {"to", "103"}});
  WaitForState({{"callId", call}}, "IDLE");
  const json offered = WaitForState({{"line", "EXT0103"}}, "OFFERING");
  EXPECT_EQ(Info(offered["callId"])["reason"], "TRANSFER");
  Act("answer 103");
  WaitForState({{"callId", offered["callId"]}}, "CONNECTED");
  EXPECT_NE(PbxState("103").find("103 connected with 102"), std::string::npos) << PbxState("103");
  EXPECT_EQ(Info(at102)["state"], "CONNECTED");
  Act("hangup 103");
  WaitForState({{"callId", offered["callId"]}}, "IDLE");
  Act("hangup 102");
  WaitForState({{"callId", at102}}, "IDLE");
}

TEST_F(MultiPartyEndToEnd, ThreePartyConferenceThatAPartyLeaves) {
  Ready();
  const auto [call, at102] = Connected101To102();
  const json setup = Result("setupConference", {{"call", call}});
  const json conference = setup["conference"];
  const json consult = setup["consult"];
  WaitForState({{"callId", conference}}, "ONHOLDPENDCONF");
  WaitForState({{"callId", consult}}, "DIALTONE");
  WaitForState({{"callId", call}}, "ONHOLD");
  Result("dial", {{"call", consult}, {"digits", "103"}});
  const json at103 = WaitForState({{"line", "EXT0103"}}, "OFFERING")["callId"];
  Act("answer 103");
  WaitForState({{"callId", consult}}, "CONNECTED");

  Result("addToConference", {{"conference", conference}, {"consult", consult}});
  WaitForState({{"callId", conference}}, "CONNECTED");
  WaitForState({{"callId", call}}, "CONFERENCED");
  WaitForState({{"callId", consult}}, "CONFERENCED");
  const json whole = Info(conference);
  EXPECT_EQ(whole["parties"].size(), 2u) << whole;
  EXPECT_EQ(Info(call)["conference"], conference);
  EXPECT_EQ(Info(at102)["state"], "CONNECTED");
  EXPECT_EQ(Info(at103)["state"], "CONNECTED");

  // 103 hangs up: 101 talks on with 102, the conference call is gone.
  Act("hangup 103");
  WaitForState({{"callId", consult}}, "IDLE");
  WaitForState({{"callId", conference}}, "IDLE");
  WaitForState({{"callId", call}}, "CONNECTED");
  EXPECT_NE(PbxState("101").find("101 connected with 102"), std::string::npos) << PbxState("101");
  EXPECT_EQ(Info(call)["conference"], nullptr);

  Result("drop", {{"call", call}});
  WaitForState({{"callId", call}}, "IDLE");
  Act("hangup 102");
}

TEST_F(MultiPartyEndToEnd, FivePartyConferenceOfParkedParties) {
  Ready();
  const auto [call, at102] = Connected101To102();
  // 101 parks 102, then calls 103 and parks it too; at dial tone it joins them.
  Act("conference 101");
  WaitForState({{"callId", call}}, "IDLE");
  json toward103;
  do {  // the call to 102 went through dial tone too
    toward103 = WaitForState({{"line", "EXT0101"}}, "DIALTONE")["callId"];
  } while (toward103 == call);
  Act("dial 101 103");
  const json at103 = WaitForState({{"line", "EXT0103"}}, "OFFERING")["callId"];
  Act("answer 103");
  WaitForState({{"callId", at103}}, "CONNECTED");
  Act("conference 101");
  Act("conference 101");
  WaitForState({{"line", "EXT0101"}}, "CONFERENCED");
  WaitForState({{"line", "EXT0101"}}, "CONFERENCED");
  // The conference call is 101's new dial-tone call, connected after the legs (the call that
  // called 103 was connected before).
  json leader;
  do {
    leader = WaitForState({{"line", "EXT0101"}}, "CONNECTED")["callId"];
  } while (leader == toward103 || leader == call);
  EXPECT_EQ(Info(leader)["parties"].size(), 2u) << Info(leader);
  EXPECT_EQ(Info(at102)["state"], "CONNECTED");
  EXPECT_EQ(Info(at103)["state"], "CONNECTED");

  // The leader leaves: the conference ends for everyone.
  Act("hangup 101");
  WaitForState({{"callId", leader}}, "IDLE");
  EXPECT_TRUE(Result("calls", {{"line", "EXT0101"}}).empty())
      << Result("calls", {{"line", "EXT0101"}});
  Act("hangup 102");
  Act("hangup 103");
}

}  // namespace

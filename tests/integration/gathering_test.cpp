// Call settings end to end: a client of the telephony service gathers the digits a user keys
// on the simulated PBX, plays a treatment to a held party and attaches data to a call.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tests/integration/service_fixture.h"

namespace {

using json = nlohmann::json;
using qrvn::testing::Client;

class GatheringEndToEnd : public qrvn::testing::CallEndToEnd {
 protected:
  // Takes 101 off-hook: its call at dial tone.
  json DialToneCall() {
    Act("offhook 101");
    return WaitForState({{"name", "EXT0101"}}, "DIALTONE")["callId"];
  }
  // Gathers on call with params from a client of its own while 101 keys digits: the keys are
  // sent again until the gathering has them (those before it started go nowhere).
  json GatherWhileKeying(const json& call, json params, const std::string& digits) {
    params["call"] = call;
    params["firstTimeout"] = 180000;
    Client gatherer(service_->SocketPath());
    std::atomic<bool> done{false};
    json answer;
    std::thread gathering([&] {
      answer = gatherer.Call("gatherDigits", params);
      done = true;
    });
    for (int i = 0; i < 400 && !done; ++i) {
      Act("keys 101 " + digits);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    gathering.join();
    return answer;
  }
};

TEST_F(GatheringEndToEnd, DigitsEndAtTheEndDigitOrAtTheMaximum) {
  Ready();
  const json first = DialToneCall();
  const json ended = GatherWhileKeying(first, {{"max", 4}, {"end", "#"}}, "12#");
  EXPECT_EQ(ended["result"]["digits"], "12") << ended;
  EXPECT_EQ(ended["result"]["terminator"], "#");
  EXPECT_EQ(ended["result"]["termination"], "TERMDIGIT");
  EXPECT_EQ(client_->Take("event", {{"message", "LINE_GATHERDIGITS"}})["params"]["digits"], "12");
  Act("hangup 101");
  WaitForState({{"callId", first}}, "IDLE");

  // A call gathers once: the maximum is tried on a new one.
  const json second = DialToneCall();
  const json full = GatherWhileKeying(second, {{"max", 4}, {"end", "#"}}, "123456#");
  EXPECT_EQ(full["result"]["digits"], "1234") << full;
  EXPECT_EQ(full["result"]["termination"], "BUFFERFULL");
  Act("hangup 101");
}

TEST_F(GatheringEndToEnd, TreatmentOnAHeldPartyAndCallDataInTheCallsInformation) {
  Ready();
  const json id = Result("makeCall", {{"line", "EXT0101"}, {"to", "102"}})["call"];
  const json ringing = WaitForState({{"name", "EXT0102"}}, "OFFERING");
  Result("answer", {{"call", ringing["callId"]}});
  WaitForState({{"callId", id}}, "CONNECTED");

  // The PBX plays treatments to a held party, not into a conversation.
  EXPECT_EQ(client_->Call("setCallTreatment",
                          {{"call", id}, {"treatment", "bgm01"}})["error"]["data"]["lineerr"],
            "LINEERR_INVALCALLSTATE");
  Result("hold", {{"call", id}});
  WaitForState({{"callId", id}}, "ONHOLD");
  EXPECT_EQ(Result("setCallTreatment", {{"call", id}, {"treatment", "bgm01"}})["treatment"], 0x231);
  EXPECT_EQ(Result("call", {{"call", id}})["info"]["dwCallTreatment"], 0x231);

  Result("setCallData", {{"call", id}, {"data", "order 42"}});
  EXPECT_EQ(Result("call", {{"call", id}})["info"]["callDataSize"], 8);
}

}  // namespace

// Calls in progress survive a restart of the telephony service: with RestoreCallsAtStart set,
// a service killed with SIGKILL and started again shows the calls the PBX still has, both
// sides of an internal call joined, and follows their answer and hang-up to idle.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "tests/integration/service_fixture.h"

namespace {

using json = nlohmann::json;
using qrvn::testing::Client;
using qrvn::testing::kGuardMs;

class RestoreEndToEnd : public qrvn::testing::CallEndToEnd {
 protected:
  void SetUp() override {
    CallEndToEnd::SetUp();
    qrvn::platform::RegistryKey key;
    ASSERT_EQ(qrvn::platform::RegistryKey::Create("SOFTWARE\\Tervolin\\VN2448\\PBX00000001", key),
              qrvn::platform::RegResult::Ok);
    key.SetDword("RestoreCallsAtStart", 1);
  }
  void TearDown() override {
    if (serve_ > 0) KillServeProcess(serve_);
    CallEndToEnd::TearDown();
  }
  // Starts `qrvn serve` and a client subscribed to every line. True when the client
  // subscribed before the provider was up, so that it hears every call the start announces.
  bool Serve() {
    serve_ = StartServeProcess();
    EXPECT_GT(serve_, 0);
    client_ = std::make_unique<Client>(root_.File("run/qrvn.sock"));
    EXPECT_EQ(client_->Call("subscribe")["result"]["subscriptions"][0]["lines"], "all");
    if (client_->Call("providers")["result"][0]["state"] == "up") return false;
    EXPECT_FALSE(client_->WaitFor("provider-up").is_null());
    return true;
  }
  // The service's calls by line name (one call per line here).
  std::map<std::string, json> CallsByLine() {
    std::map<std::string, json> calls;
    for (const json& call : Result("calls", json::object())) calls[call["line"]] = call;
    return calls;
  }

  pid_t serve_ = -1;
};

TEST_F(RestoreEndToEnd, CallsInProgressSurviveAKilledService) {
  Serve();
  Act("dial 101 102");
  WaitForState({{"line", "EXT0102"}}, "OFFERING");
  Act("answer 102");
  WaitForState({{"line", "EXT0101"}}, "CONNECTED");
  Act("incoming trunk1 from 0612345 to 103");
  WaitForState({{"line", "EXT0103"}}, "OFFERING");
  Act("answer 103");
  WaitForState({{"line", "EXT0103"}}, "CONNECTED");
  // A call made through the service, still ringing at 106.
  Result("makeCall", {{"line", "EXT0105"}, {"to", "106"}});
  WaitForState({{"line", "EXT0106"}}, "OFFERING");

  KillServeProcess(serve_);
  client_.reset();
  const bool subscribedBeforeStart = Serve();
  const std::map<std::string, std::string> expected = {
      {"EXT0101", "CONNECTED"}, {"EXT0102", "CONNECTED"}, {"EXT0103", "CONNECTED"},
      {"CO0001", "CONNECTED"},  {"EXT0105", "RINGBACK"},  {"EXT0106", "OFFERING"}};
  // The restored calls are announced as new calls are, once the lines are open: a client
  // that came later (a slow machine) finds them in calls.
  if (subscribedBeforeStart) {
    for (const auto& [line, state] : expected) WaitForState({{"line", line}}, state);
  }
  // Each restored call is announced with LINE_NEWCALL, then its state.
  std::map<std::string, json> calls = CallsByLine();
  const auto restored = [&] {
    return std::all_of(expected.begin(), expected.end(),
                       [&](const auto& e) { return calls[e.first]["state"] == e.second; });
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
  while (!restored() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    calls = CallsByLine();
  }
  ASSERT_EQ(calls.size(), expected.size()) << Result("calls", json::object());
  for (const auto& [line, state] : expected) EXPECT_EQ(calls[line]["state"], state) << line;
  // Both sides of each call are joined, the calling side's parties shown on the other.
  EXPECT_EQ(calls["EXT0101"]["related"], json::array({calls["EXT0102"]["callId"]}));
  EXPECT_EQ(calls["EXT0103"]["related"], json::array({calls["CO0001"]["callId"]}));
  EXPECT_EQ(calls["EXT0106"]["related"], json::array({calls["EXT0105"]["callId"]}));
  EXPECT_EQ(calls["EXT0101"]["connectionId"], calls["EXT0102"]["connectionId"]);
  EXPECT_TRUE(calls["EXT0101"]["connectionId"].is_number());
  EXPECT_EQ(calls["EXT0106"]["caller"], "105");
  EXPECT_EQ(calls["EXT0103"]["origin"], "EXTERNAL");

  // The PBX's later reports move them on as they would have before the restart.
  Act("answer 106");
  WaitForState({{"line", "EXT0105"}}, "CONNECTED");
  WaitForState({{"line", "EXT0106"}}, "CONNECTED");
  for (const char* device : {"101", "102", "103", "105", "106"}) {
    Act(std::string("hangup ") + device);
  }
  for (const auto& [line, state] : expected) WaitForState({{"line", line}}, "IDLE");
}

}  // namespace

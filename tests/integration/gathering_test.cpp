// Call settings end to end: a client of the telephony service gathers the digits a user keys
// on the simulated PBX, and sees each gathering end once, whether by the digits, the first-digit
// time-out (in the process's sped-up time), a cancel or the user hanging up; it plays a
// treatment to a held party and attaches data to a call, which `call`, `calls` and
// `qrvn calls` then show.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

#include "platform/local_socket.h"
#include "tests/host/command_run.h"
#include "tests/integration/service_fixture.h"

namespace {

using json = nlohmann::json;
using qrvn::testing::Client;

// A gathering asked for on a connection of its own. The service takes a connection's requests
// in order, so the answer to the `calls` sent right after `gatherDigits` means the provider has
// taken the gathering (or refused it): what the test does then reaches a running gathering.
class Gatherer {
 public:
  Gatherer(const std::string& socket, const json& params) {
    std::string error;
    stream_ = qrvn::platform::LocalStream::Connect(socket, &error);
    EXPECT_NE(stream_, nullptr) << error;
    if (!stream_) return;
    const json gather = {
        {"jsonrpc", "2.0"}, {"id", 1}, {"method", "gatherDigits"}, {"params", params}};
    const json calls = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "calls"}};
    stream_->Write(gather.dump() + "\n" + calls.dump() + "\n");
    EXPECT_FALSE(AnswerTo(2).is_null()) << "the service did not take the gathering";
  }
  // The answer to gatherDigits, once the gathering has ended (null after the guard).
  json Answer() { return answer_.is_null() ? AnswerTo(1) : answer_; }

 private:
  json AnswerTo(int id) {
    std::string line;
    while (stream_ && stream_->ReadLine(line, qrvn::testing::kGuardMs, 1 << 20) ==
                          qrvn::platform::LocalStream::ReadResult::Line) {
      json message = json::parse(line, nullptr, false);
      if (!message.is_object()) continue;
      if (message.value("id", json()) == 1) answer_ = message;
      if (message.value("id", json()) == id) return message;
    }
    return nullptr;
  }

  std::unique_ptr<qrvn::platform::LocalStream> stream_;
  json answer_;
};

class GatheringEndToEnd : public qrvn::testing::CallEndToEnd {
 protected:
  // Takes 101 off-hook: its call at dial tone.
  json DialToneCall() {
    Act("offhook 101");
    return WaitForState({{"line", "EXT0101"}}, "DIALTONE")["callId"];
  }
  // Gathers on call with params while 101 keys digits once the gathering runs.
  json GatherWhileKeying(const json& call, json params, const std::string& digits) {
    params["call"] = call;
    params["firstTimeout"] = 180000;
    Gatherer gatherer(service_->SocketPath(), params);
    Act("keys 101 " + digits);
    return gatherer.Answer();
  }
};

// The LINE_GATHERDIGITS notifications of a call that a subscribed client receives until the
// call goes idle, in order.
json GatherReportsUntilIdle(Client& watcher, const json& call) {
  json reports = json::array();
  for (json message = watcher.Read(); !message.is_null(); message = watcher.Read()) {
    const json& params = message["params"];
    if (message.value("method", "") != "event" || params.value("callId", json()) != call) continue;
    if (params.value("message", "") == "LINE_GATHERDIGITS") reports.push_back(params);
    if (params.value("state", json()) == "IDLE") break;
  }
  return reports;
}

TEST_F(GatheringEndToEnd, EachWayAGatheringEndsAnswersItAndReportsItOnce) {
  Ready();
  Client watcher(service_->SocketPath());
  ASSERT_EQ(watcher.Call("subscribe")["result"]["subscriptions"][0]["lines"], "all");
  struct Case {
    const char* what;
    json params;
    std::function<void(const json& call)> meanwhile;
    const char* digits;
    const char* keyed;
    const char* termination;
    bool hangsUp;  // the call ends with the gathering
  };
  const Case cases[] = {
      // 2000 ms of the process's time: a tenth of a second at the tests' speed-up.
      {"nothing keyed", {{"firstTimeout", 2000}}, nullptr, "", "", "FIRSTTIMEOUT", false},
      // The PBX reports the keyed digits as one block, which ends the gathering: an inter-digit
      // time-out has nothing to add.
      {"some digits keyed, then nothing",
       {{"max", 8}, {"end", "#"}, {"interTimeout", 1000}},
       [this](const json&) { Act("keys 101 12"); },
       "12",
       "12",
       "TERMDIGIT",
       false},
      {"cancelled",
       {{"max", 8}},
       [this](const json& call) {
         EXPECT_EQ(Result("cancelGather", {{"call", call}}), json::object());
       },
       "",
       "",
       "CANCEL",
       false},
      {"the user hangs up",
       {{"max", 8}},
       [this](const json&) { Act("hangup 101"); },
       "",
       "",
       "CANCEL",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json call = DialToneCall();
    json params = c.params;
    params["call"] = call;
    if (!params.contains("firstTimeout")) params["firstTimeout"] = 180000;  // never reached
    Gatherer gatherer(service_->SocketPath(), params);
    if (c.meanwhile) c.meanwhile(call);
    const json answer = gatherer.Answer();
    EXPECT_EQ(answer["result"]["digits"], c.digits) << answer;
    EXPECT_EQ(answer["result"]["keyed"], c.keyed);
    EXPECT_EQ(answer["result"]["terminator"], "");
    EXPECT_EQ(answer["result"]["termination"], c.termination);
    if (!c.hangsUp) Act("hangup 101");
    const json reports = GatherReportsUntilIdle(watcher, call);
    ASSERT_EQ(reports.size(), 1u) << reports;
    EXPECT_EQ(reports[0]["digits"], c.digits);
    EXPECT_EQ(reports[0]["termination"], c.termination);
    WaitForState({{"callId", call}}, "IDLE");
  }
}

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
  const json ringing = WaitForState({{"line", "EXT0102"}}, "OFFERING");
  Result("answer", {{"call", ringing["callId"]}});
  WaitForState({{"callId", id}}, "CONNECTED");

  // The PBX plays treatments to a held party, not into a conversation.
  EXPECT_EQ(client_->Call("setCallTreatment",
                          {{"call", id}, {"treatment", "bgm01"}})["error"]["data"]["lineerr"],
            "LINEERR_INVALCALLSTATE");
  Result("hold", {{"call", id}});
  WaitForState({{"callId", id}}, "ONHOLD");
  EXPECT_EQ(Result("setCallTreatment", {{"call", id}, {"treatment", "bgm01"}})["treatment"], 0x231);
  EXPECT_EQ(Result("call", {{"call", id}})["info"]["callTreatment"], 0x231);

  // What `qrvn call data` attached is shown as text; bytes that are not text, in hex.
  const qrvn::cli::Outcome attached = qrvn::cli::Qrvn({"call", "data", id.dump(), "order 42"});
  EXPECT_EQ(attached.status, 0) << attached.err;
  const json info = Result("call", {{"call", id}})["info"];
  EXPECT_EQ(info["callDataSize"], 8);
  EXPECT_EQ(info["callData"], json({{"text", "order 42"}}));
  const json listed = Result("calls", {{"line", "EXT0101"}});
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["callData"], json({{"text", "order 42"}}));
  const qrvn::cli::Outcome shown = qrvn::cli::Qrvn({"calls"});
  EXPECT_NE(shown.out.find("Call " + id.dump() + " data: order 42\n"), std::string::npos)
      << shown.out;

  Result("setCallData", {{"call", id}, {"data", {0, 255, 10}}});
  EXPECT_EQ(Result("call", {{"call", id}})["info"]["callData"], json({{"hex", "00ff0a"}}));
  EXPECT_NE(qrvn::cli::Qrvn({"calls"}).out.find("Call " + id.dump() + " data (hex): 00ff0a\n"),
            std::string::npos);
  // The other end of the connection carries no data of its own.
  EXPECT_EQ(Result("call", {{"call", ringing["callId"]}})["info"]["callData"], nullptr);
}

}  // namespace

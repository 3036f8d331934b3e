// The telephony service in-process against the fake provider: clients on its local socket,
// the JSON-RPC methods and errors, events and their bounded queues, provider recovery on the
// manual clock, the single instance per root, and `qrvn serve` ending on SIGTERM.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "host/cli/cli.h"
#include "host/lib/provider_list.h"
#include "host/lib/stop_request.h"
#include "host/service/accounting_json.h"
#include "host/service/event_json.h"
#include "host/service/json_forms.h"
#include "host/service/provider_instance.h"
#include "host/service/telephony_service.h"
#include "linkdriver/monitor.h"
#include "linkdriver/monitor_layout.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/local_socket.h"
#include "platform/registry.h"
#include "platform/shared_memory.h"
#include "qrvn/version.h"
#include "tapi/qrvn_accounting.h"
#include "tapi/qrvn_device_requests.h"
#include "tests/host/command_run.h"
#include "tests/host/fake_provider_control.h"
#include "tests/support/temp_root.h"

namespace qrvn::service {
namespace {

using host_testing::FakeProviderControl;
using json = nlohmann::json;
using platform::LocalStream;

// Generous bound on a wait that only a failing test reaches.
constexpr uint32_t kGuardMs = 20000;

// A client of the service: requests and their answers, with the notifications that arrive
// in between kept in order.
class Client {
 public:
  explicit Client(const std::string& path) {
    std::string error;
    stream_ = LocalStream::Connect(path, &error);
    EXPECT_NE(stream_, nullptr) << error;
  }
  // Sends a line as it is.
  void SendLine(const std::string& line) { ASSERT_TRUE(stream_->Write(line + "\n")); }
  // The next message; a null json when the connection ended.
  json Read() {
    std::string line;
    if (stream_->ReadLine(line, kGuardMs, 1 << 20) != LocalStream::ReadResult::Line) return nullptr;
    return json::parse(line);
  }
  // The answer to the next message with this id; notifications on the way are kept.
  json AnswerTo(int id) {
    for (;;) {
      json message = Read();
      if (message.is_null() || message.value("id", json()) == id) return message;
      notifications_.push_back(message);
    }
  }
  // Sends a request without waiting for its answer; returns its id.
  int Send(const std::string& method, const json& params) {
    const int id = ++lastId_;
    SendLine(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump());
    return id;
  }
  // Calls a method and returns its whole answer.
  json Call(const std::string& method, const json& params = json::object()) {
    return AnswerTo(Send(method, params));
  }
  // The next notification with this method (others before it are dropped); null on the end.
  json Next(const std::string& method) {
    for (;;) {
      json message;
      if (!notifications_.empty()) {
        message = notifications_.front();
        notifications_.pop_front();
      } else {
        message = Read();
      }
      if (message.is_null() || message.value("method", "") == method) return message;
    }
  }
  // The notifications kept while waiting for answers, taken out in order.
  std::vector<json> TakeKept() {
    std::vector<json> kept(notifications_.begin(), notifications_.end());
    notifications_.clear();
    return kept;
  }
  // True when the service ended the connection (after what it still had to say).
  bool Ended() {
    std::string line;
    for (;;) {
      const auto r = stream_->ReadLine(line, kGuardMs, 1 << 20);
      if (r != LocalStream::ReadResult::Line) return r == LocalStream::ReadResult::Closed;
    }
  }

 private:
  std::unique_ptr<LocalStream> stream_;
  std::deque<json> notifications_;
  int lastId_ = 0;
};

// The service's log, with a wait for a text to appear.
class Log {
 public:
  void operator()(const std::string& line) {
    {
      std::lock_guard guard(mutex_);
      text_ += line + "\n";
    }
    changed_.notify_all();
  }
  // Waits until the text appears `times` times.
  bool WaitFor(const std::string& needle, int times = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kGuardMs), [&] {
      int found = 0;
      for (size_t at = text_.find(needle); at != std::string::npos && found < times;
           at = text_.find(needle, at + needle.size())) {
        ++found;
      }
      return found >= times;
    });
  }
  std::string Text() {
    std::lock_guard guard(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.FailInits(0);
    uint32_t id = 0;
    ASSERT_EQ(host::AddProvider(QRVN_FAKE_PROVIDER, id), platform::RegResult::Ok);
  }
  void TearDown() override {
    for (uintptr_t h = 1; h <= 12; ++h) {
      fake_.SetCall(reinterpret_cast<HDRVCALL>(h), 0, 0, u"", u"");
    }
  }
  // Starts a service and waits until its providers are up.
  std::unique_ptr<TelephonyService> StartService(const ServiceOptions& options = {},
                                                 int providers = 1) {
    auto service = std::make_unique<TelephonyService>(options, std::ref(log_));
    std::string error;
    EXPECT_TRUE(service->Start(&error)) << error;
    EXPECT_TRUE(log_.WaitFor("(" + std::string(QRVN_FAKE_PROVIDER) + ") up", providers))
        << log_.Text();
    return service;
  }
  // Sends a request that the provider accepts and answers its reply with result: the
  // service's answer. An answer before the provider saw text is an error of the service's or
  // the provider's (no reply is owed then); such requests are better sent with Client::Call.
  json Completed(Client& client, const std::string& method, const json& params,
                 const std::string& text, LONG result = 0) {
    const DRV_REQUESTID before = fake_.LastRequest();
    const int id = client.Send(method, params);
    if (!Eventually([&] { return fake_.LastRequest() != before && fake_.LastText() == text; })) {
      return client.AnswerTo(id);
    }
    fake_.Complete(fake_.LastRequest(), result);
    return client.AnswerTo(id);
  }
  // Runs `qrvn ARGS` whose request the provider accepts (as text) and completes with 0.
  cli::Outcome CompletedCommand(const std::vector<std::string>& args, const std::string& text) {
    cli::Outcome outcome{-1, "", ""};
    const DRV_REQUESTID before = fake_.LastRequest();
    std::thread command([&] { outcome = cli::Qrvn(args); });
    EXPECT_TRUE(Eventually([&] {
      return fake_.LastRequest() != before && fake_.LastText() == text;
    })) << fake_.LastText();
    fake_.Complete(fake_.LastRequest(), 0);
    command.join();
    EXPECT_EQ(outcome.err, "");
    return outcome;
  }
  // A call that the provider reports on a line in a state (to a client subscribed to it):
  // the host's handle and the service's ID.
  struct ReportedCall {
    HTAPICALL call;
    json id;
  };
  ReportedCall ReportCall(Client& client, DWORD line, uintptr_t handle, DWORD state,
                          DWORD origin = LINECALLORIGIN_INTERNAL, DWORD related = 0,
                          const char16_t* connected = u"") {
    const auto hdCall = reinterpret_cast<HDRVCALL>(handle);
    fake_.SetCall(hdCall, state, origin, u"101", u"102");
    fake_.SetRelation(hdCall, related, connected);
    const HTAPICALL call = fake_.Post(line, nullptr, LINE_NEWCALL, handle);
    fake_.PostRaw(line, call, LINE_CALLSTATE, state, 0, 0);
    const json id = client.Next("event")["params"]["callId"];
    EXPECT_EQ(client.Next("event")["params"]["callId"], id);  // its state
    return {call, id};
  }
  // Waits (bounded) until pred holds; for states that no message announces.
  template <typename Pred>
  static bool Eventually(Pred pred) {
    for (int i = 0; i < 2000 && !pred(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
  }

  testing::TempRoot root_;
  FakeProviderControl fake_;
  Log log_;
};

TEST_F(ServiceTest, ClientListsLinesAndFollowsACall) {
  auto service = StartService();
  Client client(service->SocketPath());

  const json lines = client.Call("lines")["result"];
  ASSERT_EQ(lines.size(), 3u) << lines;
  EXPECT_EQ(lines[1]["deviceId"], 1);
  EXPECT_EQ(lines[1]["name"], "EXT0101");
  EXPECT_EQ(lines[1]["address"], "101");
  EXPECT_EQ(lines[1]["kind"], "extension");
  EXPECT_EQ(lines[1]["inService"], true);
  EXPECT_EQ(client.Call("providers")["result"][0]["state"], "up");
  const json line = client.Call("line", {{"line", "ext0101"}})["result"];
  EXPECT_EQ(line["deviceId"], 1);
  EXPECT_EQ(line["devCaps"]["lineName"], "EXT0101");
  EXPECT_EQ(line["addresses"][0]["status"]["numInUse"], 1);
  EXPECT_EQ(client.Call("subscribe", {{"lines", {"EXT0101"}}})["result"]["subscriptions"],
            json({{{"lines", {"EXT0101"}}, {"types", "all"}, {"extensions", "all"}}}));

  // An incoming call on the extension, and an event on a line the client did not ask for.
  const auto hdCall = reinterpret_cast<HDRVCALL>(uintptr_t{1});
  fake_.SetCall(hdCall, LINECALLSTATE_OFFERING, LINECALLORIGIN_INTERNAL, u"201", u"101");
  HTAPICALL call = fake_.Post(1, nullptr, LINE_NEWCALL, 1);
  ASSERT_NE(call, nullptr);
  fake_.PostRaw(2, nullptr, LINE_LINEDEVSTATE, LINEDEVSTATE_OUTOFSERVICE, 0, 0);
  fake_.PostRaw(1, call, LINE_CALLSTATE, LINECALLSTATE_OFFERING, LINEOFFERINGMODE_ACTIVE, 0);

  const json newCall = client.Next("event")["params"];
  EXPECT_EQ(newCall["message"], "LINE_NEWCALL");
  EXPECT_EQ(newCall["line"], "EXT0101");
  const json offering = client.Next("event")["params"];
  EXPECT_EQ(offering["message"], "LINE_CALLSTATE") << "line 2's event is not sent";
  EXPECT_EQ(offering["state"], "OFFERING");
  EXPECT_EQ(offering["mode"], "ACTIVE");
  EXPECT_EQ(offering["callId"], newCall["callId"]);

  const json calls = client.Call("calls")["result"];
  ASSERT_EQ(calls.size(), 1u) << calls;
  EXPECT_EQ(calls[0]["callId"], newCall["callId"]);
  EXPECT_EQ(calls[0]["line"], "EXT0101");
  EXPECT_EQ(calls[0]["state"], "OFFERING");
  EXPECT_EQ(calls[0]["mode"], "ACTIVE");
  EXPECT_EQ(calls[0]["origin"], "INTERNAL");
  EXPECT_EQ(calls[0]["reason"], "DIRECT");
  EXPECT_EQ(calls[0]["caller"], "201");
  EXPECT_EQ(calls[0]["called"], "101");
  EXPECT_FALSE(calls[0]["started"].get<std::string>().empty());
  const json one = client.Call("call", {{"call", newCall["callId"]}})["result"];
  EXPECT_EQ(one["info"]["callerId"]["number"], "201");
  EXPECT_EQ(one["status"]["callState"], "OFFERING");

  // Answers are read again on every event of the call.
  fake_.SetCall(hdCall, LINECALLSTATE_CONNECTED, LINECALLORIGIN_INTERNAL, u"201", u"101");
  fake_.PostRaw(1, call, LINE_CALLINFO, LINECALLINFOSTATE_CONNECTEDID, 0, 0);
  client.Next("event");
  EXPECT_EQ(client.Call("call", {{"call", newCall["callId"]}})["result"]["status"]["callState"],
            "CONNECTED");

  // Idle: out of the view, and deallocated with TSPI_lineCloseCall as `qrvn monitor` does.
  const int closedBefore = fake_.ClosedCalls();
  fake_.PostRaw(1, call, LINE_CALLSTATE, LINECALLSTATE_IDLE, 0, 0);
  EXPECT_EQ(client.Next("event")["params"]["state"], "IDLE");
  EXPECT_EQ(client.Call("calls")["result"], json::array());
  EXPECT_TRUE(Eventually([&] { return fake_.ClosedCalls() == closedBefore + 1; }));
  const json gone = client.Call("call", {{"call", newCall["callId"]}});
  EXPECT_EQ(gone["error"]["code"], -32000);
  EXPECT_EQ(gone["error"]["data"]["lineerr"], "LINEERR_INVALCALLHANDLE");

  const int shutdowns = fake_.Shutdowns();
  EXPECT_TRUE(service->Stop());
  EXPECT_TRUE(client.Ended());
  EXPECT_EQ(fake_.Shutdowns(), shutdowns + 1);
  EXPECT_FALSE(fake_.IsOpen(0) || fake_.IsOpen(1) || fake_.IsOpen(2));
  EXPECT_FALSE(std::filesystem::exists(service->SocketPath())) << "socket removed";
}

// A call's events carry the call as it stood at each one: IDs, line by name, the state and the
// one before, the parties, the time with its zone; a LINE_CALLINFO names the fields it changed.
// The provider's message and handles only for a client that asks for them.
TEST_F(ServiceTest, CallEventsCarryTheCallAsItStoodAndRawOnlyOnRequest) {
  auto service = StartService();
  Client plain(service->SocketPath());
  Client raw(service->SocketPath());
  ASSERT_EQ(plain.Call("subscribe")["result"]["raw"], false);
  ASSERT_EQ(raw.Call("subscribe", {{"raw", true}})["result"]["raw"], true);
  const auto hdCall = reinterpret_cast<HDRVCALL>(uintptr_t{3});
  const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");
  // Each step: what the provider then answers of the call, the message it posts, and what the
  // event says.
  struct Step {
    DWORD state;
    const char16_t* caller;
    DWORD msg;
    DWORD param1;
    DWORD param2;
    json seenState;
    json previous;
    const char* caller8;
  };
  const Step steps[] = {
      {LINECALLSTATE_OFFERING, u"0612345678", LINE_NEWCALL, 3, 0, nullptr, nullptr, "0612345678"},
      {LINECALLSTATE_OFFERING, u"0612345678", LINE_CALLSTATE, LINECALLSTATE_OFFERING,
       LINEOFFERINGMODE_ACTIVE, "OFFERING", nullptr, "0612345678"},
      {LINECALLSTATE_CONNECTED, u"0612345678", LINE_CALLSTATE, LINECALLSTATE_CONNECTED,
       LINECONNECTEDMODE_ACTIVE, "CONNECTED", "OFFERING", "0612345678"},
      {LINECALLSTATE_CONNECTED, u"0699", LINE_CALLINFO,
       LINECALLINFOSTATE_CALLERID | LINECALLINFOSTATE_REASON, 0, "CONNECTED", "OFFERING", "0699"},
      {LINECALLSTATE_IDLE, u"0699", LINE_CALLSTATE, LINECALLSTATE_IDLE, 0, "IDLE", "CONNECTED",
       "0699"},
  };
  HTAPICALL call = nullptr;
  json callId;
  for (const Step& step : steps) {
    const std::string message = step.msg == LINE_NEWCALL    ? "LINE_NEWCALL"
                                : step.msg == LINE_CALLINFO ? "LINE_CALLINFO"
                                                            : "LINE_CALLSTATE";
    SCOPED_TRACE(message + " " + step.seenState.dump());
    fake_.SetCall(hdCall, step.state, LINECALLORIGIN_EXTERNAL, step.caller, u"101");
    if (step.msg == LINE_NEWCALL) {
      call = fake_.Post(1, nullptr, LINE_NEWCALL, 3);
    } else {
      fake_.PostRaw(1, call, step.msg, step.param1, step.param2, 0);
    }
    const json e = plain.Next("event")["params"];
    const json r = raw.Next("event")["params"];
    EXPECT_EQ(e["message"], message) << e;
    EXPECT_EQ(e["type"], "call");
    EXPECT_EQ(e["line"], "EXT0101");
    EXPECT_EQ(e["state"], step.seenState) << e;
    EXPECT_EQ(e["previousState"], step.previous) << e;
    EXPECT_EQ(e["caller"], step.caller8) << e;
    EXPECT_EQ(e["called"], "101");
    EXPECT_EQ(e["origin"], "EXTERNAL");
    EXPECT_TRUE(std::regex_match(e.value("time", ""), iso)) << e;
    if (step.msg == LINE_CALLINFO) {
      EXPECT_EQ(e["changed"], json({"reason", "caller", "callerName"})) << e;
    }
    if (callId.is_null()) callId = e["callId"];
    EXPECT_EQ(e["callId"], callId) << "one call";
    EXPECT_FALSE(e.contains("raw") || e.contains("call") || e.contains("hdCall") ||
                 e.contains("params"))
        << "no handles nor raw parameters unless asked: " << e;
    // The client that asked gets the same event with the message as it came.
    json without = r;
    without.erase("raw");
    EXPECT_EQ(without, e);
    EXPECT_EQ(r["raw"]["deviceId"], 1);
    EXPECT_EQ(r["raw"]["htCall"], cli::Hex(call)) << r;
    EXPECT_EQ(r["raw"]["params"][0], step.param1) << r;
  }
  // The fields a change names, with flags this system never posts as "other".
  EXPECT_EQ(ChangedCallFields(LINECALLINFOSTATE_CALLERID | LINECALLINFOSTATE_REASON),
            Json::array({"reason", "caller", "callerName"}));
  EXPECT_EQ(ChangedCallFields(LINECALLINFOSTATE_RELATEDCALLID | LINECALLINFOSTATE_NUMMONITORS),
            Json::array({"connectionId", "other"}));
}

// Subscriptions filter by line, by event type and by extension number; filters of one
// subscription combine, several subscriptions add up.
TEST_F(ServiceTest, SubscriptionsLetThroughWhatTheirFiltersName) {
  auto service = StartService();
  struct Case {
    const char* what;
    std::vector<json> subscribe;        // one subscribe call each
    std::vector<std::string> expected;  // "MESSAGE LINE" of the events that pass, in order
  };
  const std::vector<std::string> every = {"LINE_NEWCALL EXT0101",     "LINE_CALLSTATE EXT0101",
                                          "LINE_LINEDEVSTATE CO0001", "LINE_DEVSPECIFIC EXT0101",
                                          "LINE_DEVSPECIFIC SYSTEM",  "LINE_DEVSPECIFIC SYSTEM"};
  const Case cases[] = {
      {"nothing named", {json::object()}, every},
      {"a line", {{{"lines", {"CO0001"}}}}, {"LINE_LINEDEVSTATE CO0001"}},
      {"a type", {{{"types", {"call"}}}}, {"LINE_NEWCALL EXT0101", "LINE_CALLSTATE EXT0101"}},
      {"two types",
       {{{"types", {"accounting", "line"}}}},
       {"LINE_LINEDEVSTATE CO0001", "LINE_DEVSPECIFIC SYSTEM"}},
      {"an extension",
       {{{"extensions", {"101"}}}},
       {"LINE_NEWCALL EXT0101", "LINE_CALLSTATE EXT0101", "LINE_DEVSPECIFIC EXT0101"}},
      {"an extension by number",
       {{{"extensions", {101}}}},
       {"LINE_NEWCALL EXT0101", "LINE_CALLSTATE EXT0101", "LINE_DEVSPECIFIC EXT0101"}},
      {"line and type together",
       {{{"lines", {"EXT0101"}}, {"types", {"feature"}}}},
       {"LINE_DEVSPECIFIC EXT0101"}},
      {"filters that exclude each other", {{{"lines", {"CO0001"}}, {"extensions", {"101"}}}}, {}},
      {"two subscriptions add up",
       {{{"types", {"feature"}}}, {{"lines", {"CO0001"}}}},
       {"LINE_LINEDEVSTATE CO0001", "LINE_DEVSPECIFIC EXT0101", "LINE_DEVSPECIFIC SYSTEM"}},
  };
  std::vector<std::unique_ptr<Client>> clients;
  for (const Case& c : cases) {
    clients.push_back(std::make_unique<Client>(service->SocketPath()));
    for (const json& params : c.subscribe) {
      const json answer = clients.back()->Call("subscribe", params);
      ASSERT_TRUE(answer.contains("result")) << c.what << ": " << answer;
    }
  }
  Client watcher(service->SocketPath());
  watcher.Call("subscribe");

  const auto hdCall = reinterpret_cast<HDRVCALL>(uintptr_t{4});
  fake_.SetCall(hdCall, LINECALLSTATE_OFFERING, LINECALLORIGIN_INTERNAL, u"102", u"101");
  const HTAPICALL call = fake_.Post(1, nullptr, LINE_NEWCALL, 4);
  fake_.PostRaw(1, call, LINE_CALLSTATE, LINECALLSTATE_OFFERING, LINEOFFERINGMODE_ACTIVE, 0);
  fake_.PostRaw(2, nullptr, LINE_LINEDEVSTATE, LINEDEVSTATE_OUTOFSERVICE, 0, 0);
  fake_.PostRaw(1, nullptr, LINE_DEVSPECIFIC, tapi::QR_SETCOS, 3, 0);
  fake_.PostRaw(0, nullptr, LINE_DEVSPECIFIC, tapi::QR_AINFOCREATE, 17, 0);
  // The last event (a feature of SYSTEM): once the watcher has it, every client has its share.
  fake_.PostRaw(0, nullptr, LINE_DEVSPECIFIC, tapi::QR_NORMAL, 0, 0);
  for (json e = watcher.Next("event"); !e.is_null() && e["params"]["code"] != "QR_NORMAL";
       e = watcher.Next("event")) {
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    Client& client = *clients[i];
    client.Call("providers");  // answered after every event already queued for it
    std::vector<std::string> got;
    for (const json& e : client.TakeKept()) {
      // The first start's provider-up may come after the log line StartService waits for.
      if (e["method"] != "event") continue;
      got.push_back(e["params"]["message"].get<std::string>() + " " +
                    e["params"]["line"].get<std::string>());
    }
    EXPECT_EQ(got, cases[i].expected);
  }

  // Bad filters are refused and nothing is subscribed.
  Client bad(service->SocketPath());
  for (const json& params : {json{{"types", {"calls"}}}, json{{"types", "call"}},
                             json{{"extensions", {true}}}, json{{"raw", 1}}}) {
    EXPECT_EQ(bad.Call("subscribe", params)["error"]["code"], -32602) << params;
  }
  EXPECT_EQ(bad.Call("unsubscribe")["result"]["subscriptions"], json::array());
  // Lines out of a subscription of every line: the others stay.
  EXPECT_EQ(bad.Call("subscribe", {{"types", {"line"}}})["result"]["subscriptions"][0]["lines"],
            "all");
  EXPECT_EQ(bad.Call("unsubscribe", {{"lines", {"EXT0101"}}})["result"]["subscriptions"],
            json({{{"lines", {"SYSTEM", "CO0001"}}, {"types", {"line"}}, {"extensions", "all"}}}));
}

TEST_F(ServiceTest, BadRequestsGetErrorsAndTheConnectionStays) {
  auto service = StartService();
  Client client(service->SocketPath());
  struct Case {
    std::string line;
    int code;
    json id;
  };
  const Case cases[] = {
      {"{\"jsonrpc\":\"2.0\",\"id\":1,", -32700, nullptr},
      {"not json at all", -32700, nullptr},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"lines\",\"x\":\"\xff\"}", -32700, nullptr},
      {"42", -32600, nullptr},
      {R"({"jsonrpc":"1.0","id":2,"method":"lines"})", -32600, 2},
      {R"({"jsonrpc":"2.0","id":3,"method":7})", -32600, 3},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"lines"})", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":"x","method":"teleport"})", -32601, "x"},
      {R"({"jsonrpc":"2.0","id":4,"method":"line","params":[1]})", -32602, 4},
      {R"({"jsonrpc":"2.0","id":5,"method":"line","params":{"line":true}})", -32602, 5},
      {R"({"jsonrpc":"2.0","id":6,"method":"line","params":{}})", -32602, 6},
      {R"({"jsonrpc":"2.0","id":6,"method":"line","params":{"line":1,"text":"yes"}})", -32602, 6},
      {R"({"jsonrpc":"2.0","id":7,"method":"drop","params":{"call":1,"cal":1}})", -32602, 7},
      {R"({"jsonrpc":"2.0","id":8,"method":"call","params":{"call":"one"}})", -32602, 8},
      {R"({"jsonrpc":"2.0","id":9,"method":"subscribe","params":{"lines":"all"}})", -32602, 9},
      {R"({"jsonrpc":"2.0","id":10,"method":"line","params":{"line":"NOPE"}})", -32000, 10},
      {R"({"jsonrpc":"2.0","id":11,"method":"subscribe","params":{"lines":[99]}})", -32000, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    client.SendLine(c.line);
    const json answer = client.Read();
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["jsonrpc"], "2.0");
    EXPECT_EQ(answer["error"]["code"], c.code) << answer;
    EXPECT_EQ(answer["id"], c.id);
  }
  const json noLine = client.Call("line", {{"line", "NOPE"}});
  EXPECT_EQ(noLine["error"]["data"]["lineerr"], "LINEERR_BADDEVICEID");

  // Notifications get no answer, even when they fail; the next answer is the next request's.
  client.SendLine(R"({"jsonrpc":"2.0","method":"teleport"})");
  client.SendLine(R"({"jsonrpc":"2.0","method":"lines"})");
  EXPECT_EQ(client.Call("providers")["result"].size(), 1u);

  // A line of exactly the largest size is read as a message; one byte more ends the session.
  std::string largest = R"({"jsonrpc":"2.0","id":12,"method":"lines","x":")";
  largest += std::string(kMaxMessageBytes - largest.size() - 2, 'a') + "\"}";
  ASSERT_EQ(largest.size(), kMaxMessageBytes);
  client.SendLine(largest);
  EXPECT_TRUE(client.Read()["result"].is_array()) << "answered, not refused as too long";
  client.SendLine(std::string(kMaxMessageBytes + 1, ' '));
  const json tooLong = client.Read();
  EXPECT_EQ(tooLong["error"]["code"], -32600);
  EXPECT_TRUE(client.Ended());
  EXPECT_TRUE(Eventually([&] { return service->ClientCount() == 0; }));
}

TEST_F(ServiceTest, NonReadingClientLosesOldestEventsAndDelaysNobody) {
  ServiceOptions options;
  options.limits.maxEvents = 64;
  auto service = StartService(options);
  Client sleeper(service->SocketPath());
  Client reader(service->SocketPath());
  ASSERT_EQ(sleeper.Call("subscribe", {{"raw", true}})["result"]["subscriptions"][0]["lines"],
            "all");
  ASSERT_EQ(
      reader.Call("subscribe", {{"lines", json::array({0u})}, {"raw", true}})["result"],
      json({{"subscriptions", {{{"lines", {"SYSTEM"}}, {"types", "all"}, {"extensions", "all"}}}},
            {"raw", true}}));

  // Far more than the socket buffers hold, while the sleeper reads nothing; the reader keeps
  // up, in rounds no larger than its queue.
  constexpr int kEvents = 6400;
  for (int round = 0; round < kEvents; round += 64) {
    for (int i = round; i < round + 64; ++i) fake_.PostRaw(0, nullptr, LINE_DEVSPECIFIC, i, 0, 0);
    for (int i = round; i < round + 64; ++i) {
      const json event = reader.Next("event");
      ASSERT_FALSE(event.is_null()) << "event " << i << " never came";
      ASSERT_TRUE(event.contains("params") && event["params"].contains("raw")) << event.dump();
      ASSERT_EQ(event["params"]["raw"]["params"][0], i) << "every event, in order, for the reader";
    }
  }

  // Now the sleeper reads: what its socket held, the notice, then the newest events.
  int received = 0;
  int dropped = -1;
  int last = -1;
  int afterNotice = 0;
  while (last != kEvents - 1) {
    const json message = sleeper.Read();
    ASSERT_TRUE(message.is_object() && message.contains("params")) << message.dump();
    if (message.value("method", "") == "overflow") {
      EXPECT_EQ(dropped, -1) << "one notice for one gap";
      dropped = message["params"].value("dropped", -1);
      continue;
    }
    const json& params = message["params"];
    if (params.value("message", "") != "LINE_DEVSPECIFIC") continue;  // not one of ours
    ASSERT_TRUE(params.contains("raw")) << message.dump();
    const int value = params["raw"]["params"][0];
    EXPECT_GT(value, last);
    last = value;
    ++received;
    if (dropped >= 0) ++afterNotice;
  }
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(received + dropped, kEvents);
  EXPECT_EQ(afterNotice, 64) << "the queue kept its newest events";
  EXPECT_NE(service->MetricsText().find("\nqrvn_overflow_notices_total 1\n"), std::string::npos)
      << service->MetricsText();
}

// The link's entries in the metrics are those of the monitor area of the service's root, as
// a link driver writes it and qrvn-monitor reads it.
TEST_F(ServiceTest, MetricsShowTheLinkDriversMonitorArea) {
  auto service = StartService();
  EXPECT_EQ(service->MetricsText().find("qrvn_link_port_open{"), std::string::npos)
      << "no area: no link entries";
  const std::string root = platform::RootFolder();
  const std::string name = linkdriver::monitor::AreaNameOf(root);
  const std::string mutex = linkdriver::monitor::MutexNameOf(root);
  {
    auto area = linkdriver::MonitorArea::Open(name, mutex);
    ASSERT_NE(area, nullptr);
    area->SetPortOpen(1, true);  // the port a provider without settings uses
    area->SetDsr(1, true);
    area->SetQueCount(3);
    const std::string labels =
        "{provider=\"" + service->ProviderStates()[0]["id"].dump() + "\",port=\"COM1\"}";
    const std::string text = service->MetricsText();
    EXPECT_NE(text.find("qrvn_link_port_open" + labels + " 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("qrvn_link_dsr" + labels + " 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("qrvn_link_dtr" + labels + " 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nqrvn_link_event_queue_length 3\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("qrvn_link_frames_sent_total{"), std::string::npos)
        << "no frame counters: no samples";

    // The frame counters beside the area, as the driver adds to them.
    auto frames = linkdriver::FrameCounters::Open(linkdriver::monitor::FrameCountersNameOf(root));
    ASSERT_NE(frames, nullptr);
    for (int i = 0; i < 3; ++i) frames->Add(1, linkdriver::monitor::FrameCount::Sent);
    frames->Add(1, linkdriver::monitor::FrameCount::Refused);
    frames->Add(2, linkdriver::monitor::FrameCount::TimedOut);  // another port's
    const std::string counted = service->MetricsText();
    EXPECT_NE(counted.find("qrvn_link_frames_sent_total" + labels + " 3\n"), std::string::npos)
        << counted;
    EXPECT_NE(counted.find("qrvn_link_frames_refused_total" + labels + " 1\n"), std::string::npos)
        << counted;
    EXPECT_NE(counted.find("qrvn_link_frames_timed_out_total" + labels + " 0\n"), std::string::npos)
        << counted;
  }
  platform::SharedArea::Remove(linkdriver::monitor::FrameCountersNameOf(root));
  platform::SharedArea::Remove(name);
  platform::NamedMutex::Remove(mutex);
}

TEST_F(ServiceTest, StopEndsEveryClientWhateverItHasUnread) {
  auto service = StartService();
  Client sleeper(service->SocketPath());
  Client reader(service->SocketPath());
  Client quiet(service->SocketPath());
  ASSERT_EQ(sleeper.Call("subscribe")["result"]["subscriptions"][0]["lines"], "all");
  ASSERT_EQ(reader.Call("subscribe")["result"]["subscriptions"][0]["lines"], "all");
  ASSERT_EQ(quiet.Call("providers")["result"].size(), 1u);
  // Enough events to fill the sleeper's socket; the reader takes every one.
  constexpr int kEvents = 2000;
  for (int i = 0; i < kEvents; ++i) fake_.PostRaw(0, nullptr, LINE_DEVSPECIFIC, i, 0, 0);
  for (int i = 0; i < kEvents; ++i) {
    const json event = reader.Next("event");
    ASSERT_FALSE(event.is_null()) << "event " << i << " never came";
  }
  EXPECT_TRUE(service->Stop());
  EXPECT_EQ(service->ClientCount(), 0u);
  EXPECT_TRUE(sleeper.Ended());
  EXPECT_TRUE(reader.Ended());
  EXPECT_TRUE(quiet.Ended());
}

TEST_F(ServiceTest, ProviderAskingForReinitIsStartedAgainWithGrowingPauses) {
  uint32_t second = 0;
  ASSERT_EQ(host::AddProvider(QRVN_FAKE_PROVIDER, second), platform::RegResult::Ok);
  platform::ManualClock clock(1000);
  platform::ScopedClock useClock(clock);
  auto service = StartService({}, 2);
  Client client(service->SocketPath());
  ASSERT_EQ(client.Call("subscribe", {{"raw", true}})["result"]["subscriptions"][0]["lines"],
            "all");
  const json providers = client.Call("providers")["result"];
  ASSERT_EQ(providers.size(), 2u);
  const uint32_t first = providers[0]["id"];
  const int initsBefore = fake_.Inits();

  // The first provider's link is lost; its next two starts fail.
  fake_.FailInits(2);
  fake_.PostRaw(1, nullptr, LINE_LINEDEVSTATE, LINEDEVSTATE_REINIT, 0, 0);
  fake_.PostRaw(0, nullptr, LINE_LINEDEVSTATE, LINEDEVSTATE_REINIT, 0, 0);
  json down = client.Next("provider-down")["params"];
  EXPECT_EQ(down["provider"], first);
  EXPECT_NE(down["reason"].get<std::string>().find("LINEDEVSTATE_REINIT"), std::string::npos);
  EXPECT_EQ(down["retryInMs"], 1000);
  EXPECT_TRUE(Eventually([&] { return !fake_.IsOpen(0) && !fake_.IsOpen(1); }));
  EXPECT_TRUE(fake_.IsOpen(3) && fake_.IsOpen(4)) << "the other provider runs on";
  fake_.PostRaw(4, nullptr, LINE_DEVSPECIFIC, 44, 0, 0);
  json event;
  do {
    event = client.Next("event");  // the REINIT events may still be on their way
  } while (!event.is_null() && event["params"]["raw"]["deviceId"] != 4);
  EXPECT_EQ(event["params"]["raw"]["params"][0], 44);

  for (uint32_t pause : {1000u, 2000u}) {
    clock.Advance(pause);
    down = client.Next("provider-down")["params"];
    EXPECT_EQ(down["result"], "LINEERR_OPERATIONFAILED");
    EXPECT_NE(down["reason"].get<std::string>().find("TSPI_providerInit failed"),
              std::string::npos);
    EXPECT_EQ(down["retryInMs"], pause * 2) << "the pause doubles";
  }
  clock.Advance(3999);
  EXPECT_EQ(client.Call("providers")["result"][0]["state"], "down") << "not before the pause";
  clock.Advance(1);
  const json up = client.Next("provider-up")["params"];
  EXPECT_EQ(up["provider"], first);
  EXPECT_EQ(up["lineBase"], 0) << "same line count: same device IDs";
  EXPECT_EQ(up["lines"], 3);
  EXPECT_EQ(fake_.Inits(), initsBefore + 3);
  EXPECT_TRUE(fake_.IsOpen(0) && fake_.IsOpen(1) && fake_.IsOpen(2));
  EXPECT_EQ(client.Call("lines")["result"][1]["inService"], true);

  // Up again: the next loss pauses 1 s again.
  fake_.PostRaw(2, nullptr, LINE_LINEDEVSTATE, LINEDEVSTATE_REINIT, 0, 0);
  EXPECT_EQ(client.Next("provider-down")["params"]["retryInMs"], 1000);
  EXPECT_EQ(client.Call("lines")["result"][1]["inService"], false);
  clock.Advance(1000);
  EXPECT_EQ(client.Next("provider-up")["params"]["provider"], first);
  EXPECT_TRUE(service->Stop());
}

TEST_F(ServiceTest, ProviderRequestsAreAnsweredWhenTheirReplyArrives) {
  auto service = StartService();
  // A call-control method as later ones are written: the TSPI function and the answer.
  service->AddMethod("drop", [&](RpcCall& call) {
    const auto hdCall = reinterpret_cast<HDRVCALL>(call.params.value("call", uintptr_t{0}));
    const host::TspiTable* tspi = service->Host().ProviderOf(1);
    return service->CallProvider(
        call, [&](DRV_REQUESTID id) { return tspi->TSPI_lineDrop(id, hdCall, nullptr, 0); },
        [](LONG) {
          return RpcOutcome::Result(json::object({{"dropped", true}}));
        });
  });
  const auto hdCall = reinterpret_cast<HDRVCALL>(uintptr_t{2});
  fake_.SetCall(hdCall, LINECALLSTATE_CONNECTED, 0, u"", u"");
  Client client(service->SocketPath());

  // Refused at once by the provider: answered at once, nothing owed.
  const json refused = client.Call("drop", {{"call", 7}});
  EXPECT_EQ(refused["error"]["data"]["lineerr"], "LINEERR_INVALCALLHANDLE");
  EXPECT_EQ(service->OwedAnswers(), 0u);

  // Accepted: the answer waits for LINE_REPLY, in either outcome.
  for (LONG result : {LONG{0}, LINEERR_OPERATIONFAILED}) {
    client.SendLine(R"({"jsonrpc":"2.0","id":50,"method":"drop","params":{"call":2}})");
    EXPECT_TRUE(Eventually([&] { return service->OwedAnswers() == 1; }));
    client.SendLine(R"({"jsonrpc":"2.0","id":51,"method":"providers"})");
    EXPECT_EQ(client.Read()["id"], 51) << "nothing for 50 before its reply";
    fake_.Complete(fake_.LastRequest(), result);
    const json answer = client.Read();
    EXPECT_EQ(answer["id"], 50);
    if (result == 0) {
      EXPECT_EQ(answer["result"]["dropped"], true);
    } else {
      EXPECT_EQ(answer["error"]["data"]["lineerr"], "LINEERR_OPERATIONFAILED");
    }
  }

  // A client that leaves before the reply leaves nothing behind.
  {
    Client leaving(service->SocketPath());
    leaving.SendLine(R"({"jsonrpc":"2.0","id":60,"method":"drop","params":{"call":2}})");
    EXPECT_TRUE(Eventually([&] { return service->OwedAnswers() == 1; }));
  }
  EXPECT_TRUE(
      Eventually([&] { return service->OwedAnswers() == 0 && service->ClientCount() == 1; }));
  fake_.Complete(fake_.LastRequest(), 0);  // a reply nobody waits for any more
  EXPECT_EQ(client.Call("providers")["result"].size(), 1u);
}

// The call-control methods reach the provider with what the client asked for, and a call
// that a request makes is the service's from its reply on, or never when the reply fails.
TEST_F(ServiceTest, CallControlMethodsReachTheProviderAndAdoptTheCallsTheyMake) {
  auto service = StartService();
  Client client(service->SocketPath());
  ASSERT_EQ(client.Call("subscribe")["result"]["subscriptions"][0]["lines"], "all");
  auto completed = [&](const std::string& method, const json& params, const std::string& text,
                       LONG result) { return Completed(client, method, params, text, result); };

  json made = completed("makeCall", {{"line", "EXT0101"}, {"to", "102"}}, "makeCall 1 102", 0);
  ASSERT_TRUE(made["result"].contains("call")) << made;
  const json callId = made["result"]["call"];
  ASSERT_EQ(client.Call("calls")["result"].size(), 1u);
  EXPECT_EQ(client.Call("calls")["result"][0]["callId"], callId);
  const HTAPICALL htCall = fake_.LastMadeCall();
  fake_.PostRaw(1, htCall, LINE_CALLSTATE, LINECALLSTATE_DIALTONE, LINEDIALTONEMODE_NORMAL, 0);
  EXPECT_EQ(client.Next("event")["params"]["callId"], callId) << "its events name it";

  // The PBX refuses the next one: an error answer, and the call never appears.
  json refused = completed("makeCall", {{"line", 1}, {"to", "0612"}}, "makeCall 1 0612",
                           LINEERR_OPERATIONUNAVAIL);
  EXPECT_EQ(refused["error"]["data"]["lineerr"], "LINEERR_OPERATIONUNAVAIL");
  fake_.PostRaw(1, fake_.LastMadeCall(), LINE_CALLSTATE, LINECALLSTATE_DIALTONE, 0, 0);
  EXPECT_FALSE(client.Next("event")["params"].contains("callId")) << "the host forgot it";
  EXPECT_EQ(client.Call("calls")["result"].size(), 1u);

  // Refused by the provider at once: nothing owed.
  EXPECT_EQ(client.Call("makeCall", {{"line", "EXT0101"}, {"to", ""}})["error"]["data"]["lineerr"],
            "LINEERR_INVALADDRESS");
  EXPECT_EQ(service->OwedAnswers(), 0u);

  // Forwarding lists as the provider reads them back.
  struct ForwardCase {
    json forward;
    const char* seen;
  };
  const ForwardCase forwards[] = {
      {json::array(
           {{{"mode", "busy"}, {"to", "105"}}, {{"mode", "NOANSWinternal"}, {"to", "106"}}}),
       "forward all 0x10=105 0x200=106"},
      {json::array({{{"mode", "LINEFORWARDMODE_UNCOND"}}}), "forward all 0x1="},
      {nullptr, "forward all cancel"},
      {json::array(), "forward all cancel"},
  };
  for (const ForwardCase& c : forwards) {
    const json answer = completed("forward", {{"line", 2}, {"forward", c.forward}}, c.seen, 0);
    EXPECT_EQ(answer.value("result", json()), json::object()) << c.forward << " " << answer;
  }

  // Wrong parameters never reach the provider.
  const json bad[] = {
      {{"method", "forward"}, {"params", {{"line", 2}, {"forward", {{{"mode", "sometimes"}}}}}}},
      {{"method", "forward"}, {"params", {{"line", 2}, {"forward", {{{"to", "105"}}}}}}},
      {{"method", "forward"}, {"params", {{"line", 2}, {"forward", "105"}}}},
      {{"method", "setLineStatus"}, {"params", {{"line", 2}, {"flags", {"lamp"}}, {"on", true}}}},
      {{"method", "setLineStatus"}, {"params", {{"line", 2}, {"flags", {"msgwait"}}, {"on", 1}}}},
      {{"method", "pickup"}, {"params", {{"line", 2}, {"from", "101"}, {"group", "CO"}}}},
      {{"method", "drop"}, {"params", {{"call", "one"}}}},
      {{"method", "completeCall"}, {"params", {{"call", callId}, {"mode", "later"}}}},
      // Control characters in what the PBX dials: the provider would dial "1" for "1\u00002".
      {{"method", "makeCall"},
       {"params",
        {{"line", 1},
         {"to", std::string("1\0"
                            "2",
                            3)}}}},
      {{"method", "makeCall"}, {"params", {{"line", 1}, {"to", "102\r"}}}},
      {{"method", "makeCall"}, {"params", {{"line", 1}, {"to", "10\x1B[2"}}}},
      {{"method", "makeCall"},
       {"params",
        {{"line", 1},
         {"to",
          "1\xC2\x85"
          "02"}}}},  // C1 NEL
      {{"method", "dial"}, {"params", {{"call", callId}, {"digits", "12\x7F"}}}},
      {{"method", "redirect"}, {"params", {{"call", callId}, {"to", "\t105"}}}},
      {{"method", "pickup"},
       {"params",
        {{"line", 2},
         {"from", std::string("10\0"
                              "1",
                              4)}}}},
      {{"method", "forward"},
       {"params", {{"line", 2}, {"forward", {{{"mode", "busy"}, {"to", "10\n5"}}}}}}},
  };
  const std::string seenBefore = fake_.LastText();
  for (const json& request : bad) {
    EXPECT_EQ(client.Call(request["method"], request["params"])["error"]["code"], -32602)
        << request;
  }
  EXPECT_EQ(fake_.LastText(), seenBefore);
  EXPECT_EQ(client.Call("drop", {{"call", 999}})["error"]["data"]["lineerr"],
            "LINEERR_INVALCALLHANDLE");
  EXPECT_EQ(client.Call("hold", {{"call", callId}})["error"]["data"]["lineerr"],
            "LINEERR_OPERATIONUNAVAIL")
      << "a provider without the function";
}

// A made call may go idle just before its request's reply or just after it: the answer names it
// either way, and once its idle state has been delivered the service lists it no more.
TEST_F(ServiceTest, AMadeCallThatGoesIdleAroundItsReplyIsNotListedAfterIt) {
  auto service = StartService();
  Client client(service->SocketPath());
  ASSERT_EQ(client.Call("subscribe")["result"]["subscriptions"][0]["lines"], "all");
  for (const bool idleFirst : {true, false}) {
    SCOPED_TRACE(idleFirst ? "idle before the reply" : "idle after the reply");
    const DRV_REQUESTID before = fake_.LastRequest();
    const int id = client.Send("makeCall", {{"line", "EXT0101"}, {"to", "102"}});
    ASSERT_TRUE(Eventually(
        [&] { return fake_.LastRequest() != before && fake_.LastText() == "makeCall 1 102"; }));
    const HTAPICALL made = fake_.LastMadeCall();
    if (idleFirst) fake_.PostRaw(1, made, LINE_CALLSTATE, LINECALLSTATE_IDLE, 0, 0);
    fake_.Complete(fake_.LastRequest(), 0);
    if (!idleFirst) fake_.PostRaw(1, made, LINE_CALLSTATE, LINECALLSTATE_IDLE, 0, 0);
    const json answer = client.AnswerTo(id);
    ASSERT_TRUE(answer["result"].contains("call")) << answer;
    EXPECT_EQ(client.Next("event")["params"]["state"], "IDLE");
    EXPECT_EQ(client.Call("calls")["result"], json::array());
  }
}

// `qrvn call` and `qrvn line` turn their command lines into the service's methods.
TEST_F(ServiceTest, CallAndLineCommandsUseTheService) {
  auto service = StartService();
  // A command whose request the test completes as the provider would.
  auto completed = [&](const std::vector<std::string>& args, const std::string& text) {
    return CompletedCommand(args, text);
  };
  const cli::Outcome made = completed({"call", "make", "101", "103"}, "makeCall 1 103");
  EXPECT_EQ(made.status, 0);
  Client client(service->SocketPath());
  const json calls = client.Call("calls")["result"];
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(made.out, calls[0]["callId"].dump() + "\n") << "the new call's ID, for scripts";
  EXPECT_EQ(completed({"line", "forward", "CO0001", "--busy=105", "--noanswer-internal", "106"},
                      "forward all 0x10=105 0x200=106")
                .status,
            0);
  EXPECT_EQ(completed({"line", "dnd", "CO0001", "on"}, "forward all 0x1=").status, 0);
  EXPECT_EQ(completed({"line", "forward", "CO0001", "off"}, "forward all cancel").status, 0);

  struct Refused {
    std::vector<std::string> args;
    const char* says;
  };
  const Refused refused[] = {
      {{"call", "teleport", "1"}, "unknown action \"teleport\""},
      {{"call", "drop"}, "drop takes CALL"},
      {{"call", "drop", "x1"}, "\"x1\" is not a call ID"},
      {{"call", "pickup", "EXT0101"}, "pickup takes --from EXT or --group TRUNK"},
      {{"call", "drop", "1", "--from", "102"}, "--from belongs to pickup"},
      {{"line", "dnd", "EXT0101", "maybe"}, "dnd takes LINE on|off"},
      {{"line", "forward", "EXT0101"}, "forward takes LINE and"},
      {{"line", "msgwait", "EXT0101", "on", "--busy", "1"}, "--busy belongs to forward"},
      {{"call", "drop", "99"}, "LINEERR_INVALCALLHANDLE"},
  };
  for (const Refused& r : refused) {
    const cli::Outcome outcome = cli::Qrvn(r.args);
    EXPECT_EQ(outcome.status, 1) << r.args[1];
    EXPECT_NE(outcome.err.find(r.says), std::string::npos) << outcome.err;
  }
}

// The multi-party methods hand the provider the calls and numbers the client named, answer
// with the IDs of the calls a request makes, and leave no trace of calls whose request failed.
TEST_F(ServiceTest, MultiPartyMethodsReachTheProviderAndAdoptTheCallsTheyMake) {
  uint32_t second = 0;
  ASSERT_EQ(host::AddProvider(QRVN_FAKE_PROVIDER, second), platform::RegResult::Ok);
  auto service = StartService({}, 2);
  Client client(service->SocketPath());
  ASSERT_EQ(client.Call("subscribe")["result"]["subscriptions"][0]["lines"], "all");
  const json active = ReportCall(client, 1, 1, LINECALLSTATE_CONNECTED).id;
  const json held = ReportCall(client, 1, 2, LINECALLSTATE_ONHOLD).id;

  struct Case {
    const char* method;
    json params;
    const char* seen;  // what the provider received
  };
  const Case accepted[] = {
      {"swapHold", {{"call", active}, {"held", held}}, "swapHold 1 2"},
      {"blindTransfer", {{"call", active}, {"to", "105"}}, "blindTransfer 1 105"},
      {"completeTransfer", {{"call", held}, {"consult", active}}, "completeTransfer 2 1 transfer"},
      {"completeTransfer",
       {{"call", held}, {"consult", active}, {"mode", "LINETRANSFERMODE_TRANSFER"}},
       "completeTransfer 2 1 transfer"},
      {"addToConference", {{"conference", held}, {"consult", active}}, "addToConference 2 1"},
      {"removeFromConference", {{"call", active}}, "removeFromConference 1"},
  };
  for (const Case& c : accepted) {
    const json answer = Completed(client, c.method, c.params, c.seen);
    EXPECT_EQ(answer.value("result", json()), json::object()) << c.method << " " << answer;
  }
  EXPECT_EQ(Completed(client, "swapHold", {{"call", active}, {"held", held}}, "swapHold 1 2",
                      LINEERR_OPERATIONFAILED)["error"]["data"]["lineerr"],
            "LINEERR_OPERATIONFAILED")
      << "the LINE_REPLY's error";

  // Requests that make calls answer with their IDs; the calls' events carry them.
  const size_t before = client.Call("calls")["result"].size();
  auto eventOf = [&](HTAPICALL call) {
    fake_.PostRaw(1, call, LINE_CALLSTATE, LINECALLSTATE_DIALTONE, 0, 0);
    return client.Next("event")["params"];
  };
  json answer =
      Completed(client, "setupTransfer", {{"call", active}, {"to", "103"}}, "setupTransfer 1 103");
  ASSERT_TRUE(answer["result"].contains("consult")) << answer;
  EXPECT_EQ(eventOf(fake_.MadeCall(0))["callId"], answer["result"]["consult"]);
  answer = Completed(client, "setupTransfer", {{"call", active}}, "setupTransfer 1");
  EXPECT_TRUE(answer["result"]["consult"].is_number()) << "no number: the call waits at dial tone";
  answer = Completed(client, "setupConference", {{"call", active}}, "setupConference 1 line 1");
  const json conference = answer["result"]["conference"];
  const json consult = answer["result"]["consult"];
  ASSERT_TRUE(conference.is_number() && consult.is_number()) << answer;
  EXPECT_LT(conference, consult) << "the conference call first, as the provider reports them";
  EXPECT_EQ(eventOf(fake_.MadeCall(0))["callId"], conference);
  EXPECT_EQ(eventOf(fake_.MadeCall(1))["callId"], consult);
  answer = Completed(client, "completeTransfer",
                     {{"call", held}, {"consult", active}, {"mode", "conference"}},
                     "completeTransfer 2 1 conference");
  EXPECT_EQ(eventOf(fake_.MadeCall(0))["callId"], answer["result"]["conference"]);
  EXPECT_EQ(client.Call("calls")["result"].size(), before + 5);

  // The PBX refuses a set-up: an error answer, and neither new call ever appears.
  answer = Completed(client, "setupConference", {{"call", active}}, "setupConference 1 line 1",
                     LINEERR_OPERATIONFAILED);
  EXPECT_EQ(answer["error"]["data"]["lineerr"], "LINEERR_OPERATIONFAILED");
  EXPECT_FALSE(eventOf(fake_.MadeCall(0)).contains("callId")) << "the host forgot the calls";
  EXPECT_FALSE(eventOf(fake_.MadeCall(1)).contains("callId"));
  EXPECT_EQ(client.Call("calls")["result"].size(), before + 5);

  // Refused at once by the provider (it no longer knows the call): nothing owed, nothing new.
  const json gone = ReportCall(client, 1, 3, LINECALLSTATE_CONNECTED).id;
  fake_.SetCall(reinterpret_cast<HDRVCALL>(uintptr_t{3}), 0, 0, u"", u"");
  EXPECT_EQ(client.Call("setupConference", {{"call", gone}})["error"]["data"]["lineerr"],
            "LINEERR_INVALCALLHANDLE");
  EXPECT_EQ(service->OwedAnswers(), 0u);
  EXPECT_EQ(client.Call("calls")["result"].size(), before + 6);

  // Wrong parameters, and calls that cannot go to one provider together, never reach it.
  const json other = ReportCall(client, 4, 4, LINECALLSTATE_ONHOLD).id;
  const std::string seenBefore = fake_.LastText();
  struct Bad {
    const char* method;
    json params;
    const char* error;  // the lineerr, or null for invalid params
  };
  const Bad bad[] = {
      {"swapHold", {{"call", active}}, nullptr},
      {"swapHold", {{"call", active}, {"held", active}}, nullptr},
      {"swapHold", {{"call", active}, {"held", "2"}}, nullptr},
      {"completeTransfer", {{"call", held}, {"consult", active}, {"mode", "later"}}, nullptr},
      {"completeTransfer", {{"call", held}, {"consult", active}, {"mode", 2}}, nullptr},
      {"blindTransfer", {{"call", active}}, nullptr},
      {"setupTransfer", {{"call", active}, {"to", 103}}, nullptr},
      {"setupConference", {{"call", active}, {"line", 1}}, nullptr},
      {"addToConference", {{"conference", held}}, nullptr},
      {"removeFromConference", {{"call", -1}}, nullptr},
      {"swapHold", {{"call", active}, {"held", 999}}, "LINEERR_INVALCALLHANDLE"},
      {"swapHold", {{"call", active}, {"held", other}}, "LINEERR_INVALCALLHANDLE"},
      {"addToConference", {{"conference", other}, {"consult", active}}, "LINEERR_INVALCALLHANDLE"},
  };
  for (const Bad& b : bad) {
    const json refused = client.Call(b.method, b.params);
    if (b.error == nullptr) {
      EXPECT_EQ(refused["error"]["code"], -32602) << b.method << " " << b.params;
    } else {
      EXPECT_EQ(refused["error"]["data"]["lineerr"], b.error) << b.method << " " << b.params;
    }
  }
  EXPECT_EQ(fake_.LastText(), seenBefore);
  EXPECT_EQ(service->OwedAnswers(), 0u);
}

// `calls` relates the calls: both ends of one connection, and a conference with its parties
// (on the conferencing line, the conferenced calls belong to the conference call).
TEST_F(ServiceTest, CallsShowConferencesWithTheirPartiesAndRelations) {
  auto service = StartService();
  Client client(service->SocketPath());
  ASSERT_EQ(client.Call("subscribe")["result"]["subscriptions"][0]["lines"], "all");
  const ReportedCall conference =
      ReportCall(client, 1, 9, LINECALLSTATE_CONNECTED, LINECALLORIGIN_CONFERENCE, 500);
  const json first =
      ReportCall(client, 1, 5, LINECALLSTATE_CONFERENCED, LINECALLORIGIN_INTERNAL, 501, u"102").id;
  const json second =
      ReportCall(client, 1, 6, LINECALLSTATE_CONFERENCED, LINECALLORIGIN_OUTBOUND, 502, u"0612345")
          .id;
  // The first party's own call, on another line: the other end of the first leg.
  const json party =
      ReportCall(client, 2, 7, LINECALLSTATE_CONNECTED, LINECALLORIGIN_INTERNAL, 501, u"101").id;
  // A call on the line that is no part of the conference.
  const json alone =
      ReportCall(client, 1, 10, LINECALLSTATE_ONHOLD, LINECALLORIGIN_INTERNAL, 503, u"104").id;

  auto byId = [&](const json& calls, const json& id) {
    for (const json& call : calls) {
      if (call["callId"] == id) return call;
    }
    return json();
  };
  json calls = client.Call("calls")["result"];
  const json x = byId(calls, conference.id);
  EXPECT_EQ(x["parties"], json::array({first, second}));
  EXPECT_EQ(x["conference"], nullptr);
  EXPECT_EQ(x["related"], json::array());
  EXPECT_FALSE(x["connectionId"].is_null()) << "a link of its own is a connection of its own";
  EXPECT_NE(x["connectionId"], byId(calls, first)["connectionId"]);
  EXPECT_EQ(byId(calls, first)["connectionId"], byId(calls, party)["connectionId"]);
  EXPECT_EQ(byId(calls, first)["conference"], conference.id);
  EXPECT_EQ(byId(calls, first)["related"], json::array({party}));
  EXPECT_EQ(byId(calls, second)["conference"], conference.id);
  EXPECT_EQ(byId(calls, party)["related"], json::array({first}));
  EXPECT_EQ(byId(calls, party)["conference"], nullptr) << "a party's own call is no leg";
  EXPECT_EQ(byId(calls, alone)["conference"], nullptr);
  EXPECT_EQ(client.Call("call", {{"call", first}})["result"]["conference"], conference.id);
  // One line's list still relates the calls to those of other lines.
  EXPECT_EQ(byId(client.Call("calls", {{"line", 2}})["result"], party)["related"],
            json::array({first}));

  const cli::Outcome shown = cli::Qrvn({"calls"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("RELATED"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("conference of " + first.dump() + "," + second.dump()),
            std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find("in conference " + conference.id.dump() + "; with " + party.dump()),
            std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find("Conference " + conference.id.dump() + " on EXT0101 (CONNECTED): " +
                           first.dump() + " to 102, " + second.dump() + " to 0612345\n"),
            std::string::npos)
      << shown.out;

  // A conference the PBX formed around a call of the line, without a conference call of the
  // provider's making: the line's connected call without a connection of its own leads it.
  fake_.PostRaw(1, conference.call, LINE_CALLSTATE, LINECALLSTATE_IDLE, 0, 0);
  client.Next("event");
  EXPECT_EQ(byId(client.Call("calls")["result"], first)["conference"], nullptr)
      << "no conference call: the legs belong to none";
  const json five =
      ReportCall(client, 1, 11, LINECALLSTATE_CONNECTED, LINECALLORIGIN_OUTBOUND, 0).id;
  calls = client.Call("calls")["result"];
  EXPECT_EQ(byId(calls, five)["parties"], json::array({first, second}));
  EXPECT_EQ(byId(calls, second)["conference"], five);
}

// `qrvn call swap|transfer|conference` turn their command lines into the multi-party methods.
TEST_F(ServiceTest, MultiPartyCommandsUseTheService) {
  auto service = StartService();
  Client client(service->SocketPath());
  ASSERT_EQ(client.Call("subscribe")["result"]["subscriptions"][0]["lines"], "all");
  const std::string a = ReportCall(client, 1, 1, LINECALLSTATE_CONNECTED).id.dump();
  const std::string b = ReportCall(client, 1, 2, LINECALLSTATE_ONHOLD).id.dump();

  struct Command {
    std::vector<std::string> args;
    const char* seen;  // what the provider received
    size_t ids;        // call IDs printed
  };
  const Command commands[] = {
      {{"call", "swap", a, b}, "swapHold 1 2", 0},
      {{"call", "transfer", a, "--to", "103"}, "setupTransfer 1 103", 1},
      {{"call", "transfer", a}, "setupTransfer 1", 1},
      {{"call", "transfer", b, "--complete", a}, "completeTransfer 2 1 transfer", 0},
      {{"call", "transfer", b, "--conference", "--complete", a},
       "completeTransfer 2 1 conference",
       1},
      {{"call", "transfer", a, "--blind", "105"}, "blindTransfer 1 105", 0},
      {{"call", "conference", a}, "setupConference 1 line 1", 2},
      {{"call", "conference", b, "--add", a}, "addToConference 2 1", 0},
      {{"call", "conference", "--remove", a}, "removeFromConference 1", 0},
  };
  for (const Command& c : commands) {
    SCOPED_TRACE(c.seen);
    const cli::Outcome outcome = CompletedCommand(c.args, c.seen);
    EXPECT_EQ(outcome.status, 0);
    // The new calls' IDs, on one line: each one a call of the service's.
    std::istringstream words(outcome.out);
    std::vector<uint64_t> ids;
    for (uint64_t id = 0; words >> id;) ids.push_back(id);
    EXPECT_EQ(ids.size(), c.ids) << outcome.out;
    for (uint64_t id : ids) {
      EXPECT_TRUE(client.Call("call", {{"call", id}}).contains("result")) << id;
    }
  }

  struct Refused {
    std::vector<std::string> args;
    const char* says;
  };
  const Refused refused[] = {
      {{"call", "swap", a}, "swap takes ACTIVE HELD"},
      {{"call", "swap", a, "x"}, "\"x\" is not a call ID"},
      {{"call", "swap", a, a}, "call and held name the same call"},
      {{"call", "transfer", a, "--to", "1", "--blind", "2"}, "transfer takes CALL and --to"},
      {{"call", "transfer", "--blind", "2"}, "transfer takes CALL and --to"},
      {{"call", "transfer", a, "--conference"}, "--conference belongs to transfer --complete"},
      {{"call", "transfer", a, "--complete", "y"}, "\"y\" is not a call ID"},
      {{"call", "conference"}, "conference takes CALL, CONF --add CONSULT, or --remove CALL"},
      {{"call", "conference", a, "--remove", b}, "conference takes CALL"},
      {{"call", "conference", a, "--add", a, "--remove", b}, "conference takes CALL"},
      {{"call", "conference", a, "--add", "z"}, "\"z\" is not a call ID"},
      {{"call", "swap", a, b, "--add", a}, "--add belongs to conference"},
      {{"call", "hold", a, "--conference"}, "--conference belongs to transfer"},
      {{"call", "conference", a, "--from", "102"}, "--from belongs to pickup"},
      {{"call", "transfer", "77", "--blind", "105"}, "LINEERR_INVALCALLHANDLE"},
  };
  for (const Refused& r : refused) {
    const cli::Outcome outcome = cli::Qrvn(r.args);
    EXPECT_EQ(outcome.status, 1) << r.says;
    EXPECT_NE(outcome.err.find(r.says), std::string::npos) << outcome.err;
  }
  const cli::Outcome help = cli::Qrvn({"call", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("conference CONF --add CONSULT"), std::string::npos) << help.out;
}

TEST_F(ServiceTest, OneServicePerRootAndAStaleSocketIsReplaced) {
  // What a crashed service leaves: a socket file nobody listens on.
  const std::string path = root_.File("run/qrvn.sock");
  std::filesystem::create_directories(root_.File("run"));
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);

  auto service = StartService();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  Client client(path);
  EXPECT_EQ(client.Call("providers")["result"].size(), 1u);

  ServiceOptions elsewhere;
  elsewhere.socketPath = root_.File("other.sock");
  TelephonyService second(elsewhere, [](const std::string&) {});
  std::string error;
  EXPECT_FALSE(second.Start(&error));
  EXPECT_NE(error.find("another qrvn serve runs on " + root_.Path()), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(elsewhere.socketPath));
  EXPECT_EQ(client.Call("providers")["result"].size(), 1u) << "the first one is untouched";
}

// Mode bits of a path; 0 when it is missing.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Whoever can write in run/ can put a socket of their own where clients look for the service
// and receive their next request: the service keeps run/ to its user (0750) and its lock to
// itself (0600) whatever umask it was started with, and refuses a run/ that others may write
// in or that another user owns, before it listens or locks anything there.
TEST_F(ServiceTest, RunFolderIsTheServicesOwnWhateverTheUmask) {
  const std::string run = root_.File("run");
  {
    const mode_t before = umask(0);
    auto service = StartService();
    umask(before);
    EXPECT_EQ(ModeOf(run), 0750u);
    EXPECT_EQ(ModeOf(run + "/qrvn.lock"), 0600u);
    EXPECT_EQ(ModeOf(run + "/qrvn.sock"), 0660u);
  }
  struct Refused {
    const char* name;
    mode_t mode;
    uid_t owner;  // 0: the test's own user
    std::string says;
  };
  const Refused cases[] = {
      {"writable by all", 0777, 0, run + ": refused: its mode 0777 lets other users write in it"},
      {"writable by the group", 0770, 0,
       run + ": refused: its mode 0770 lets other users write in it"},
      {"another user's", 0750, 65534, run + ": refused: it belongs to user 65534"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != 0 && geteuid() != 0) continue;  // only root can give a folder away
    std::filesystem::remove_all(run);
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    ASSERT_EQ(chmod(run.c_str(), c.mode), 0);
    if (c.owner != 0) {
      ASSERT_EQ(chown(run.c_str(), c.owner, c.owner), 0);
    }
    TelephonyService service({}, std::ref(log_));
    std::string error;
    EXPECT_FALSE(service.Start(&error));
    EXPECT_EQ(error.rfind(c.says, 0), 0u) << error;
    EXPECT_TRUE(std::filesystem::is_empty(run)) << "nothing locked or listened on there";
    EXPECT_EQ(ModeOf(run), c.mode);
  }
}

// Output written by the service's threads.
class WatchedBuffer : public std::stringbuf {
 public:
  bool WaitFor(const std::string& needle) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kGuardMs),
                             [&] { return text_.find(needle) != std::string::npos; });
  }
  std::string Text() {
    std::lock_guard guard(mutex_);
    return text_;
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    {
      std::lock_guard guard(mutex_);
      text_.append(s, static_cast<size_t>(n));
    }
    changed_.notify_all();
    return n;
  }
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      const char ch = traits_type::to_char_type(c);
      xsputn(&ch, 1);
    }
    return c;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
};

TEST_F(ServiceTest, ServeEndsCleanlyOnSigtermDuringACall) {
  std::istringstream in;
  std::ostringstream out;
  WatchedBuffer errBuffer;
  std::ostream err(&errBuffer);
  cli::CommandIo io{in, out, err};
  const std::string socket = root_.File("serve.sock");
  int status = -1;
  const std::vector<std::string> args = {"serve", "--socket", socket};
  std::thread serve([&] { status = cli::RunCli(args, io); });
  ASSERT_TRUE(errBuffer.WaitFor(") up: lines 0 to 3")) << errBuffer.Text();

  Client client(socket);
  ASSERT_EQ(client.Call("subscribe")["result"]["subscriptions"][0]["lines"], "all");
  HTAPICALL call = fake_.Post(1, nullptr, LINE_NEWCALL, 3);
  fake_.PostRaw(1, call, LINE_CALLSTATE, LINECALLSTATE_CONNECTED, 0, 0);
  EXPECT_EQ(client.Next("event")["params"]["message"], "LINE_NEWCALL");
  EXPECT_EQ(client.Call("calls")["result"].size(), 1u);

  const int shutdowns = fake_.Shutdowns();
  std::raise(SIGTERM);  // only a flag; the command's own thread stops the service
  serve.join();
  EXPECT_EQ(status, 0) << errBuffer.Text();
  EXPECT_NE(errBuffer.Text().find("stopped: lines closed, providers shut down, socket removed"),
            std::string::npos);
  EXPECT_EQ(fake_.Shutdowns(), shutdowns + 1);
  EXPECT_FALSE(fake_.IsOpen(1));
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_TRUE(client.Ended());
}

// The DevSpecificRequest block as the fake provider shows it: the eleven header words
// little-endian, then the variable bytes padded with zeros to 4-byte boundaries, in hex.
std::string BlockHex(DWORD device, const std::vector<uint32_t>& header, std::string var = "") {
  std::string hex = "devSpecific " + std::to_string(device) + " 0 ";
  char byte[3];
  for (uint32_t word : header) {
    for (int i = 0; i < 4; ++i) {
      std::snprintf(byte, sizeof byte, "%02x", (word >> (8 * i)) & 0xFF);
      hex += byte;
    }
  }
  var.resize((var.size() + 3) / 4 * 4, '\0');
  for (const char c : var) {
    std::snprintf(byte, sizeof byte, "%02x", static_cast<uint8_t>(c));
    hex += byte;
  }
  return hex;
}

TEST_F(ServiceTest, PbxFeatureMethodsSendTheirRequestBlocks) {
  auto service = StartService();
  Client client(service->SocketPath());
  struct Case {
    const char* method;
    json params;
    std::string block;
  };
  // Header: total, needed, used, code, param 1..3, var size 1, offset 1, var size 2, offset 2.
  // 13:05:09 on 9 March 2004 packs to date word 9 | 3 << 5 | 9 << 9, time 13 << 11 | 5 << 5.
  const Case cases[] = {
      {"setPbxClock",
       {{"time", "2004-03-09 13:05:09"}},
       BlockHex(0, {44, 0, 0, 2, 0x126968A0, 2004, 0, 0, 0, 0, 0})},
      {"setPbxClock",
       {{"line", "SYSTEM"}, {"time", "2004-02-29T23:59"}},
       BlockHex(0, {44, 0, 0, 2, 0x005DBF60, 2004, 0, 0, 0, 0, 0})},
      {"setPbxOutputs", {{"on", true}}, BlockHex(0, {44, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"setPbxOutputs", {{"on", false}}, BlockHex(0, {44, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0})},
      {"setExtensionName",
       {{"line", "EXT0101"}, {"name", "Reception"}},
       BlockHex(1, {56, 0, 0, 13, 0, 0, 0, 9, 44, 0, 0}, "Reception")},
      {"setClassOfService",
       {{"line", 1}, {"cos", 3}},
       BlockHex(1, {44, 0, 0, 4, 3, 0, 0, 0, 0, 0, 0})},
      {"setReminder",
       {{"line", 1}, {"time", "07:30"}, {"repeat", "daily"}},
       BlockHex(1, {44, 0, 0, 6, 7 << 11 | 30 << 5, 0, 1, 0, 0, 0, 0})},
      {"setReminder",
       {{"line", 1}, {"time", "00:05"}},
       BlockHex(1, {44, 0, 0, 6, 5 << 5, 0, 0, 0, 0, 0, 0})},
      {"clearReminder", {{"line", 1}}, BlockHex(1, {44, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0})},
      {"setMessageWaiting",
       {{"line", 1}, {"on", false}, {"from", "1020"}},
       BlockHex(1, {48, 0, 0, 15, 0, 0, 0, 0, 0, 4, 44}, "1020")},
      {"setMessageWaiting",
       {{"line", 1}, {"on", false}},
       BlockHex(1, {44, 0, 0, 15, 0, 0, 0, 0, 0, 0, 0})},
      {"groupLogIn", {{"line", 1}, {"group", 1}}, BlockHex(1, {44, 0, 0, 20, 2, 1, 0, 0, 0, 0, 0})},
      {"groupLogOut",
       {{"line", 1}, {"group", 32}, {"kind", 4}},
       BlockHex(1, {44, 0, 0, 21, 4, 32, 0, 0, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    const json answer = Completed(client, c.method, c.params, c.block);
    EXPECT_EQ(answer.value("result", json()), json::object())
        << c.method << " " << c.params << " " << answer << "\nsent " << fake_.LastText();
  }
  // The PBX's refusal arrives with the LINE_REPLY.
  EXPECT_EQ(Completed(client, "setClassOfService", {{"line", 1}, {"cos", 9}},
                      BlockHex(1, {44, 0, 0, 4, 9, 0, 0, 0, 0, 0, 0}),
                      LINEERR_OPERATIONFAILED)["error"]["data"]["lineerr"],
            "LINEERR_OPERATIONFAILED");
}

TEST_F(ServiceTest, PbxFeatureReadsAnswerWithTypedResults) {
  auto service = StartService();
  Client client(service->SocketPath());
  fake_.SetDevSpecificResults(0x126968A0, 2004, 0);
  json answer = Completed(client, "readPbxClock", json::object(),
                          BlockHex(0, {44, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(answer["result"], json({{"time", "2004-03-09 13:05:09"},
                                    {"year", 2004},
                                    {"month", 3},
                                    {"day", 9},
                                    {"hour", 13},
                                    {"minute", 5},
                                    {"second", 9}}))
      << answer;

  fake_.SetDevSpecificResults(96, 0, 0);
  answer = Completed(client, "readClassOfService", {{"line", "EXT0101"}},
                     BlockHex(1, {44, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(answer["result"], json({{"cos", 96}})) << answer;

  const std::string reminder = BlockHex(1, {44, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0});
  fake_.SetDevSpecificResults(19 << 11 | 45 << 5, 0, 1);
  EXPECT_EQ(Completed(client, "readReminder", {{"line", 1}}, reminder)["result"],
            json({{"set", true}, {"time", "19:45"}, {"repeat", "daily"}}));
  fake_.SetDevSpecificResults(0, 0, 0);
  EXPECT_EQ(Completed(client, "readReminder", {{"line", 1}}, reminder)["result"],
            json({{"set", false}}));
}

TEST_F(ServiceTest, PbxFeatureMethodsRefuseBadArgumentsWithoutAskingTheProvider) {
  auto service = StartService();
  Client client(service->SocketPath());
  struct Bad {
    const char* method;
    json params;
  };
  const Bad bad[] = {
      {"setPbxClock", {{"time", "2003-02-29 10:00"}}},  // not a leap year
      {"setPbxClock", {{"time", "2004-13-01 10:00"}}},
      {"setPbxClock", {{"time", "2004-03-09 24:00"}}},
      {"setPbxClock", {{"time", "2004-03-09 10:00:60"}}},
      {"setPbxClock", {{"time", "1973-12-31 10:00"}}},
      {"setPbxClock", {{"time", "2004-03-09 10:00 "}}},
      {"setPbxClock", json::object()},
      {"setPbxOutputs", {{"on", "yes"}}},
      {"setExtensionName", {{"line", 1}, {"name", "Reception 12"}}},  // 12 characters
      {"setExtensionName", {{"line", 1}, {"name", "Caf\xC3\xA9"}}},
      {"setExtensionName", {{"line", 1}, {"name", ""}}},
      {"setExtensionName", {{"name", "Reception"}}},  // no line
      {"setClassOfService", {{"line", 1}, {"cos", 0}}},
      {"setClassOfService", {{"line", 1}, {"cos", 97}}},
      {"setClassOfService", {{"line", 1}, {"cos", -1}}},
      {"setReminder", {{"line", 1}, {"time", "7:30x"}}},
      {"setReminder", {{"line", 1}, {"time", "24:00"}}},
      {"setReminder", {{"line", 1}, {"time", "07:30"}, {"repeat", "weekly"}}},
      {"setMessageWaiting", {{"line", 1}, {"on", true}}},  // who leaves the message
      {"setMessageWaiting", {{"line", 1}, {"on", true}, {"from", "12345"}}},
      {"setMessageWaiting", {{"line", 1}, {"on", false}, {"from", "1a"}}},
      {"groupLogIn", {{"line", 1}, {"group", 0}}},
      {"groupLogIn", {{"line", 1}, {"group", 129}}},
      {"groupLogIn", {{"line", 1}, {"group", 1}, {"kind", 5}}},
      {"setClassOfService", {{"line", 1}, {"cos", 3}, {"colour", "red"}}},
  };
  const DRV_REQUESTID before = fake_.LastRequest();
  for (const Bad& b : bad) {
    const json answer = client.Call(b.method, b.params);
    EXPECT_EQ(answer["error"]["code"], -32602) << b.method << " " << b.params << " " << answer;
  }
  EXPECT_EQ(client.Call("setClassOfService",
                        {{"line", "EXT9999"}, {"cos", 3}})["error"]["data"]["lineerr"],
            "LINEERR_BADDEVICEID");
  // A PBX without queues has no queue lines: the default line is not there.
  EXPECT_EQ(client.Call("queueGroups", {{"queue", "QH"}})["error"]["data"]["lineerr"],
            "LINEERR_BADDEVICEID");
  EXPECT_EQ(fake_.LastRequest(), before) << "nothing reached the provider: " << fake_.LastText();
  EXPECT_EQ(service->OwedAnswers(), 0u);
}

TEST_F(ServiceTest, PbxExtAndAgentCommandsUseTheFeatureMethods) {
  auto service = StartService();
  struct Case {
    std::vector<std::string> args;
    std::string block;
    const char* out;
    uint32_t read = 0;  // what a read request finds in dwParam1 (dwParam2: the year 2004)
  };
  const Case cases[] = {
      {{"pbx", "clock", "set", "2004-03-09", "13:05:09"},
       BlockHex(0, {44, 0, 0, 2, 0x126968A0, 2004, 0, 0, 0, 0, 0}),
       ""},
      {{"pbx", "outputs", "stop", "--line", "SYSTEM"},
       BlockHex(0, {44, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}),
       ""},
      {{"ext", "101", "name", "Reception"},
       BlockHex(1, {56, 0, 0, 13, 0, 0, 0, 9, 44, 0, 0}, "Reception"),
       ""},
      {{"ext", "EXT0101", "cos", "3"}, BlockHex(1, {44, 0, 0, 4, 3, 0, 0, 0, 0, 0, 0}), ""},
      {{"ext", "101", "reminder", "07:30", "daily"},
       BlockHex(1, {44, 0, 0, 6, 7 << 11 | 30 << 5, 0, 1, 0, 0, 0, 0}),
       ""},
      {{"ext", "101", "reminder", "off"}, BlockHex(1, {44, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0}), ""},
      {{"agent", "login", "101", "--group", "1"},
       BlockHex(1, {44, 0, 0, 20, 2, 1, 0, 0, 0, 0, 0}),
       ""},
      {{"pbx", "clock"},
       BlockHex(0, {44, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}),
       "2004-03-09 13:05:09\n",
       0x126968A0},
      {{"ext", "101", "cos"}, BlockHex(1, {44, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}), "4\n", 4},
      // The setting byte is the low byte of dwParam2 (2004 here).
      {{"pbx", "setting", "5"}, BlockHex(0, {44, 0, 0, 9, 5, 0, 0, 0, 0, 0, 0}), "212\n"},
      {{"pbx", "setting", "5", "200"}, BlockHex(0, {44, 0, 0, 8, 5, 200, 0, 0, 0, 0, 0}), ""},
      {{"pbx", "status-notify", "on", "60"}, BlockHex(0, {44, 0, 0, 10, 60, 0, 0, 0, 0, 0, 0}), ""},
      {{"ext", "101", "feature14", "on"}, BlockHex(1, {44, 0, 0, 28, 0, 0, 0, 0, 0, 0, 0}), ""},
      {{"ext", "101", "feature-command"}, BlockHex(1, {44, 0, 0, 30, 0, 0, 0, 0, 0, 0, 0}), ""},
      {{"ext", "101", "msgwait"}, BlockHex(1, {44, 0, 0, 18, 0, 0, 0, 0, 0, 0, 0}), "none\n"},
      {{"agent", "login", "101", "--group", "QIO:1"},
       BlockHex(1, {44, 0, 0, 20, 3, 1, 0, 0, 0, 0, 0}),
       ""},
      {{"line", "identity", "101"},
       BlockHex(1, {44, 0, 0, 27, 0, 0, 0, 0, 0, 0, 0}),
       "device 1, provider's lines 2004 on, 0 of them\n",
       1},
  };
  for (const Case& c : cases) {
    fake_.SetDevSpecificResults(c.read, 2004, 0);
    const cli::Outcome outcome = CompletedCommand(c.args, c.block);
    EXPECT_EQ(outcome.status, 0) << c.args[0] << " " << c.args[1] << " " << outcome.err;
    EXPECT_EQ(outcome.out, c.out) << c.args[0] << " " << c.args[1];
  }
  fake_.SetDevSpecificResults(0, 0, 0);
  const cli::Outcome read = CompletedCommand({"ext", "101", "reminder", "--json"},
                                             BlockHex(1, {44, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(json::parse(read.out), json({{"set", false}})) << read.out;
  fake_.SetDevSpecificResults(1, 2, 3);
  EXPECT_EQ(CompletedCommand({"group", "find", "1", "--line", "CO0001"},
                             BlockHex(2, {44, 0, 0, 24, 1, 0, 0, 0, 0, 0, 0}))
                .out,
            "QH\n");
  EXPECT_EQ(CompletedCommand({"group", "count", "QO", "7", "--line", "CO0001"},
                             BlockHex(2, {44, 0, 0, 25, 1, 7, 0, 0, 0, 0, 0}))
                .out,
            "3\n");

  // Bad input is refused with the reason and nothing reaches the provider: by the command
  // line itself, or by the service's checks of the values.
  const std::vector<std::vector<std::string>> bad = {
      {"pbx", "clock", "set", "2004-13-01", "10:00"},
      {"pbx", "clock", "set"},
      {"pbx", "outputs", "on"},
      {"pbx", "reboot"},
      {"ext", "101", "name", "A name that is too long"},
      {"ext", "101", "cos", "0"},
      {"ext", "101", "cos", "three"},
      {"ext", "101", "cos", ""},
      {"ext", "12345", "cos", "3"},
      {"ext", "101", "reminder", "25:00", "daily"},
      {"ext", "101", "reminder", "07:30", "weekly"},
      {"ext", "101", "msgwait", "on"},
      {"ext", "101", "name", "X", "--from", "102"},
      {"agent", "login", "101"},
      {"agent", "login", "101", "--group", "x"},
      {"agent", "login", "101", "--group", "1", "--kind", "5"},
      {"agent", "join", "101", "--group", "1"},
      {"agent", "login", "101", "--group", "QH:"},
      {"agent", "login", "101", "--group", "QX:1"},
      {"pbx", "setting", "x"},
      {"pbx", "setting", "1", "256"},
      {"pbx", "status-notify", "on"},
      {"ext", "101", "feature14", "maybe"},
      {"ext", "101", "msgwait", "--from", "102"},
      {"group", "members", "QX", "1"},
      {"group", "list", "QZ"},
      {"group", "find"},
      {"line", "identity"},
  };
  const DRV_REQUESTID before = fake_.LastRequest();
  for (const auto& args : bad) {
    const cli::Outcome outcome = cli::Qrvn(args);
    EXPECT_EQ(outcome.status, 1) << args[0] << " " << args[2];
    EXPECT_NE(outcome.err.find("qrvn " + args[0]), std::string::npos) << outcome.err;
  }
  EXPECT_EQ(fake_.LastRequest(), before) << fake_.LastText();
}

// The room a list request gives the provider: size bytes, the size in the first word.
std::string ListRoom(uint32_t size) {
  std::string room(size, '\0');
  std::memcpy(room.data(), &size, sizeof size);
  return room;
}

// Little-endian words and bytes of a list the provider writes.
void PutWord(std::vector<uint8_t>& out, uint32_t word) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(word >> (8 * i)));
}

TEST_F(ServiceTest, AMessageIsSetByTheExtensionLeavingItAndClearedByTheOneItIsFor) {
  // The trunk line stands in for a second extension, 102, for this test.
  fake_.SetLine(2, u"EXT0102", u"102", LINEDEVSTATUSFLAGS_INSERVICE);
  struct Restore {
    FakeProviderControl& fake;
    ~Restore() { fake.SetLine(2, u"CO0001", u"1", LINEDEVSTATUSFLAGS_CONNECTED); }
  } restore{fake_};
  auto service = StartService();
  Client client(service->SocketPath());
  // 101's lamp for a message from 102: a request of 102's line naming 101.
  EXPECT_EQ(
      Completed(client, "setMessageWaiting", {{"line", "EXT0101"}, {"on", true}, {"from", "102"}},
                BlockHex(2, {48, 0, 0, 14, 0, 0, 0, 0, 0, 3, 44}, "101"))["result"],
      json::object());
  // Cleared by 101 naming 102.
  EXPECT_EQ(Completed(client, "setMessageWaiting", {{"line", 1}, {"on", false}, {"from", "102"}},
                      BlockHex(1, {48, 0, 0, 15, 0, 0, 0, 0, 0, 3, 44}, "102"))["result"],
            json::object());
  EXPECT_EQ(CompletedCommand({"ext", "101", "msgwait", "on", "--from", "102"},
                             BlockHex(2, {48, 0, 0, 14, 0, 0, 0, 0, 0, 3, 44}, "101"))
                .status,
            0);
  // A number no extension line has, or a line without an extension number, is refused.
  const DRV_REQUESTID before = fake_.LastRequest();
  EXPECT_EQ(client.Call("setMessageWaiting",
                        {{"line", 1}, {"on", true}, {"from", "103"}})["error"]["code"],
            -32602);
  EXPECT_EQ(client.Call("setMessageWaiting",
                        {{"line", 0}, {"on", true}, {"from", "102"}})["error"]["code"],
            -32602);
  EXPECT_EQ(fake_.LastRequest(), before) << fake_.LastText();
}

TEST_F(ServiceTest, SettingsStatusFeatureItemAndIdentityMethodsAnswerTypedResults) {
  auto service = StartService();
  Client client(service->SocketPath());
  struct Case {
    const char* method;
    json params;
    std::string block;
    std::vector<uint32_t> results;  // what the provider writes into dwParam1..3
    json answer;
  };
  const Case cases[] = {
      // The setting byte is the low byte of dwParam2; the rest is left as it was.
      {"readSetting",
       {{"index", 5}},
       BlockHex(0, {44, 0, 0, 9, 5, 0, 0, 0, 0, 0, 0}),
       {5, 0x1277, 0},
       {{"index", 5}, {"value", 0x77}}},
      {"writeSetting",
       {{"index", 16}, {"value", 200}},
       BlockHex(0, {44, 0, 0, 8, 16, 200, 0, 0, 0, 0, 0}),
       {},
       json::object()},
      {"setStatusNotify",
       {{"on", true}, {"period", 60}},
       BlockHex(0, {44, 0, 0, 10, 60, 0, 0, 0, 0, 0, 0}),
       {},
       json::object()},
      {"setStatusNotify",
       {{"on", false}},
       BlockHex(0, {44, 0, 0, 11, 0, 0, 0, 0, 0, 0, 0}),
       {},
       json::object()},
      {"setFeature14",
       {{"line", 1}, {"on", true}},
       BlockHex(1, {44, 0, 0, 28, 0, 0, 0, 0, 0, 0, 0}),
       {},
       json::object()},
      {"setFeature14",
       {{"line", 1}, {"on", false}},
       BlockHex(1, {44, 0, 0, 29, 0, 0, 0, 0, 0, 0, 0}),
       {},
       json::object()},
      {"sendFeatureCommand",
       {{"line", "EXT0101"}},
       BlockHex(1, {44, 0, 0, 30, 0, 0, 0, 0, 0, 0, 0}),
       {},
       json::object()},
      {"lineIdentity",
       {{"line", 2}},
       BlockHex(2, {44, 0, 0, 27, 0, 0, 0, 0, 0, 0, 0}),
       {2, 0, 3},
       {{"deviceId", 2}, {"deviceIdBase", 0}, {"lines", 3}}},
      // The originators are read from the address status afterwards: the fake keeps none.
      {"readMessageWaiting",
       {{"line", 1}},
       BlockHex(1, {44, 0, 0, 18, 0, 0, 0, 0, 0, 0, 0}),
       {},
       {{"from", json::array()}}},
      // A queue selector is the group kind of the log-in: QO 1, QH 2, QIO 3, QIH 4.
      {"groupLogIn",
       {{"line", 1}, {"queue", "QIO"}, {"group", 1}},
       BlockHex(1, {44, 0, 0, 20, 3, 1, 0, 0, 0, 0, 0}),
       {},
       json::object()},
      {"findGroupQueue",
       {{"line", 2}, {"group", 1}},
       BlockHex(2, {44, 0, 0, 24, 1, 0, 0, 0, 0, 0, 0}),
       {1, 2, 0},
       {{"group", 1}, {"queue", "QH"}}},
      {"countGroupMembers",
       {{"line", 2}, {"queue", "QO"}, {"group", 1}},
       BlockHex(2, {44, 0, 0, 25, 1, 1, 0, 0, 0, 0, 0}),
       {1, 1, 3},
       {{"count", 3}}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> results = c.results;
    results.resize(3, 0);
    fake_.SetDevSpecificResults(results[0], results[1], results[2]);
    const json answer = Completed(client, c.method, c.params, c.block);
    EXPECT_EQ(answer.value("result", json()), c.answer)
        << c.method << " " << c.params << " " << answer << "\nsent " << fake_.LastText();
  }
}

TEST_F(ServiceTest, GroupListsAreReadFromTheVariablePartTheProviderFills) {
  auto service = StartService();
  Client client(service->SocketPath());
  // A queue's groups: one word per group number.
  std::vector<uint8_t> groups;
  PutWord(groups, 1);
  PutWord(groups, 32);
  fake_.SetDevSpecificList(groups);
  fake_.SetDevSpecificResults(2, 2, 1);
  const std::string groupsBlock =
      BlockHex(2, {44 + 1024, 0, 0, 23, 2, 0, 0, 1024, 44, 0, 0}, ListRoom(1024));
  EXPECT_EQ(Completed(client, "queueGroups", {{"line", 2}, {"queue", "QH"}}, groupsBlock)["result"],
            json({{"queue", "QH"}, {"groups", {1, 32}}}));
  // A list that did not fit (dwParam3 0) is no answer, never a short list.
  fake_.SetDevSpecificResults(2, 2, 0);
  EXPECT_EQ(Completed(client, "queueGroups", {{"line", 2}, {"queue", "QH"}},
                      groupsBlock)["error"]["code"],
            -32603);

  // A group's members: a head (the room, the count), then 20 bytes each: the line's device ID
  // and its dial number.
  std::vector<uint8_t> members;
  PutWord(members, 0);
  PutWord(members, 2);
  for (const auto& [device, number] : {std::pair{1u, "101"}, std::pair{2u, "1"}}) {
    PutWord(members, device);
    for (int i = 0; i < 16; ++i) {
      members.push_back(i < static_cast<int>(std::strlen(number)) ? number[i] : 0);
    }
  }
  fake_.SetDevSpecificList(members);
  fake_.SetDevSpecificResults(4, 1, 1);
  const uint32_t room = 8 + 20 * 1024;
  const json answer =
      Completed(client, "groupMembers", {{"line", 2}, {"queue", "QIH"}, {"group", 1}},
                BlockHex(2, {44 + room, 0, 0, 26, 4, 1, 0, room, 44, 0, 0}, ListRoom(room)));
  EXPECT_EQ(answer["result"], json({{"queue", "QIH"},
                                    {"group", 1},
                                    {"members",
                                     {{{"deviceId", 1}, {"line", "EXT0101"}, {"number", "101"}},
                                      {{"deviceId", 2}, {"line", "CO0001"}, {"number", "1"}}}}}))
      << answer;
}

// An accounting record with a field of every kind: an outgoing call (its trunk is the called
// party), the number dialled and the description, further texts among them those of tags 18
// and 19 (which only the full-form read keeps).
tapi::AccountingRecord SampleAccountingRecord() {
  tapi::AccountingRecord r;
  r.callKind = 2;
  r.callType = 3;
  r.byteValue = 5;
  r.dateTime = tapi::PackClockValue(3, 9, 13, 5, 7);
  r.decimal = 2004;
  r.duration1 = 75;
  r.duration2 = 3725;
  r.tag17 = 0x01020304;
  r.texts[0] = "101";
  r.texts[1] = "12";
  r.texts[static_cast<size_t>(tapi::RecordTextIndex(11))] = "0301234567";
  r.texts[static_cast<size_t>(tapi::RecordTextIndex(12))] = "outgoing";
  r.texts[static_cast<size_t>(tapi::RecordTextIndex(3))] = "A";
  r.texts[static_cast<size_t>(tapi::RecordTextIndex(18))] = "eighteen";
  r.texts[static_cast<size_t>(tapi::RecordTextIndex(19))] = "nineteen";
  r.texts[static_cast<size_t>(tapi::RecordTextIndex(16))] = "last";
  return r;
}

// The block readAccountingRecord sends for sequence: code 31 (the full form), the output area
// as the second variable part with the room for the largest record in its first word.
std::string AccountingReadBlock(uint32_t sequence) {
  std::string area(tapi::kRecordMaxSize, '\0');
  const uint32_t room = tapi::kRecordMaxSize;
  std::memcpy(area.data(), &room, sizeof room);
  return BlockHex(0, {44 + room, 0, 0, 31, sequence, 0, 0, 0, 0, room, 44}, area);
}

TEST_F(ServiceTest, AnAccountingRecordIsReadBackBySequenceNumber) {
  auto service = StartService();
  Client client(service->SocketPath());
  const std::vector<uint8_t> bytes = tapi::EncodeRecord(SampleAccountingRecord());
  fake_.SetAccountingRecord(4000000000u, bytes);

  const json answer = Completed(client, "readAccountingRecord", {{"sequence", 4000000000u}},
                                AccountingReadBlock(4000000000u));
  EXPECT_EQ(
      answer["result"],
      json({{"sequence", 4000000000u},
            {"start", "2004-03-09T13:05:07"},
            {"dateTime", tapi::PackClockValue(3, 9, 13, 5, 7)},
            {"year", 2004},
            {"callNumber", 0x01020304},
            {"callKind", 2},
            {"callType", 3},
            {"value", 5},
            {"calling", "101"},
            {"called", "12"},
            {"trunk", "12"},
            {"talkSeconds", 75},
            {"ringSeconds", 3725},
            {"dialled", "0301234567"},
            {"description", "outgoing"},
            {"otherTexts", {{"3", "A"}, {"18", "eighteen"}, {"19", "nineteen"}, {"16", "last"}}},
            // The service saw no connection end.
            {"connectionId", nullptr}}))
      << answer;

  // `qrvn accounting get` prints the record as the queue file reader prints it, with the
  // connection the service added.
  tapi::DecodedSlot decoded;
  ASSERT_EQ(tapi::DecodeSlot(tapi::EncodeSlot(4000000000u, bytes), std::nullopt, decoded),
            tapi::SlotState::Valid);
  const Json reader = AccountingRecordJson(decoded);
  Json served = reader;
  served["connectionId"] = nullptr;
  const cli::Outcome line = CompletedCommand({"accounting", "get", "4000000000", "--json"},
                                             AccountingReadBlock(4000000000u));
  EXPECT_EQ(line.status, 0);
  EXPECT_EQ(line.out, DumpLine(served) + "\n");
  const cli::Outcome table = CompletedCommand(
      {"accounting", "get", "4000000000", "--line", "SYSTEM"}, AccountingReadBlock(4000000000u));
  EXPECT_EQ(table.status, 0);
  EXPECT_EQ(table.out, AccountingTableHeading() + AccountingTableRow(reader));
  EXPECT_NE(table.out.find("0301234567"), std::string::npos) << table.out;
  EXPECT_NE(
      table.out.find("dialled=\"0301234567\" description=\"outgoing\" 3=\"A\" 18=\"eighteen\" "
                     "19=\"nineteen\" 16=\"last\""),
      std::string::npos)
      << table.out;
}

TEST_F(ServiceTest, AccountingReadsThatCannotBeAnsweredAreRefused) {
  auto service = StartService();
  Client client(service->SocketPath());
  std::vector<uint8_t> bytes = tapi::EncodeRecord(SampleAccountingRecord());
  fake_.SetAccountingRecord(7, bytes);
  EXPECT_EQ(Completed(client, "readAccountingRecord", {{"sequence", 7}}, AccountingReadBlock(7))
                .value("result", json())
                .value("dialled", ""),
            "0301234567");

  // Not a sequence number: refused before the provider is asked.
  const json bad[] = {json::object(),
                      {{"sequence", -1}},
                      {{"sequence", "7"}},
                      {{"sequence", 1.5}},
                      {{"sequence", 1ull << 32}}};
  const DRV_REQUESTID before = fake_.LastRequest();
  for (const json& params : bad) {
    EXPECT_EQ(client.Call("readAccountingRecord", params)["error"]["code"], -32602) << params;
  }
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"accounting", "get"},
                                             {"accounting", "get", "x"},
                                             {"accounting", "get", "-1"},
                                             {"accounting", "get", "7", "8"}}) {
    const cli::Outcome outcome = cli::Qrvn(args);
    EXPECT_EQ(outcome.status, 1) << args.size();
    EXPECT_NE(outcome.err.find("get takes one sequence number"), std::string::npos) << outcome.err;
  }
  EXPECT_EQ(fake_.LastRequest(), before) << fake_.LastText();

  // A record the provider does not have (overwritten or never written): its error.
  EXPECT_EQ(client.Call("readAccountingRecord", {{"sequence", 8}})["error"]["data"]["lineerr"],
            "LINEERR_OPERATIONFAILED");
  const cli::Outcome missing = cli::Qrvn({"accounting", "get", "8"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("LINEERR_OPERATIONFAILED"), std::string::npos) << missing.err;
  EXPECT_EQ(missing.out, "");

  // A record that does not decode (a text without its terminator) is not passed on as one.
  const uint32_t party1 = tapi::LoadWord(bytes, tapi::kRecordTexts[0].pair + 4);
  bytes[party1 + 3] = 'x';
  fake_.SetAccountingRecord(7, bytes);
  const json damaged =
      Completed(client, "readAccountingRecord", {{"sequence", 7}}, AccountingReadBlock(7));
  EXPECT_EQ(damaged["error"]["code"], -32603) << damaged;
  EXPECT_EQ(service->OwedAnswers(), 0u);
}

// Call data and treatments reach the provider as the client named them. A gathering is
// answered when the provider reports its end, with the client's maximum and end digits applied
// to what was keyed, and its LINE_GATHERDIGITS notification carries the same digits.
TEST_F(ServiceTest, CallSettingsReachTheProviderAndGatheringsAnswerWithTheirDigits) {
  auto service = StartService();
  Client client(service->SocketPath());
  ASSERT_EQ(client.Call("subscribe")["result"]["subscriptions"][0]["lines"], "all");
  const ReportedCall call = ReportCall(client, 1, 1, LINECALLSTATE_DIALTONE);

  struct Sent {
    const char* method;
    json params;
    const char* seen;
  };
  const Sent sent[] = {
      {"setCallData", {{"call", call.id}, {"data", "hi"}}, "callData 1 6869"},
      {"setCallData", {{"call", call.id}, {"data", {0, 255}}}, "callData 1 00ff"},
      {"setCallTreatment", {{"call", call.id}, {"treatment", "0x232"}}, "treatment 1 0x232"},
      {"setCallTreatment", {{"call", call.id}, {"treatment", 561}}, "treatment 1 0x231"},
      {"setCallTreatment", {{"call", call.id}, {"treatment", "Busy"}}, "treatment 1 0x3"},
  };
  for (const Sent& s : sent) {
    const json answer = Completed(client, s.method, s.params, s.seen);
    EXPECT_TRUE(answer.contains("result")) << s.params << answer;
  }

  // Ends the running gathering as the provider does once the PBX reported the digits.
  auto endGather = [&](const char* keyed, DWORD termination) {
    for (int i = 0; i < 2000; ++i) {
      if (fake_.EndGather(1, call.call, keyed, termination)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  struct Gather {
    json params;
    const char* keyed;
    DWORD providerTermination;
    const char* digits;
    const char* terminator;
    const char* termination;
  };
  const Gather gathers[] = {
      {{{"max", 4}, {"end", "#"}}, "12#", LINEGATHERTERM_TERMDIGIT, "12", "#", "TERMDIGIT"},
      {{{"max", 4}, {"end", "#"}}, "123456#", LINEGATHERTERM_TERMDIGIT, "1234", "", "BUFFERFULL"},
      {{{"max", 4}, {"end", "*#"}}, "1*2#", LINEGATHERTERM_TERMDIGIT, "1", "*", "TERMDIGIT"},
      {{{"end", "#"}}, "", LINEGATHERTERM_FIRSTTIMEOUT, "", "", "FIRSTTIMEOUT"},
      {{{"max", 4}, {"end", "#"}}, "12", LINEGATHERTERM_TERMDIGIT, "12", "", "TERMDIGIT"},
  };
  for (const Gather& g : gathers) {
    json params = g.params;
    params["call"] = call.id;
    const int id = client.Send("gatherDigits", params);
    ASSERT_TRUE(endGather(g.keyed, g.providerTermination)) << params;
    const json answer = client.AnswerTo(id);
    EXPECT_EQ(answer["result"]["digits"], g.digits) << params << answer;
    EXPECT_EQ(answer["result"]["terminator"], g.terminator) << params;
    EXPECT_EQ(answer["result"]["termination"], g.termination) << params;
    json event;
    do {
      event = client.Next("event");
    } while (!event.is_null() && event["params"]["message"] != "LINE_GATHERDIGITS");
    EXPECT_EQ(event["params"]["digits"], g.digits) << "the notification carries them too";
  }
  EXPECT_NE(fake_.LastText().find("room 128 end # first 10000"), std::string::npos)
      << "the provider has room for every digit the PBX reports; " << fake_.LastText();

  // Refused before the provider is asked.
  const json bad[] = {
      {{"method", "gatherDigits"}, {"params", {{"call", call.id}, {"max", 0}}}},
      {{"method", "gatherDigits"}, {"params", {{"call", call.id}, {"max", 128}}}},
      {{"method", "gatherDigits"}, {"params", {{"call", call.id}, {"end", "#x"}}}},
      {{"method", "gatherDigits"}, {"params", {{"call", call.id}, {"firstTimeout", "1"}}}},
      {{"method", "setCallData"}, {"params", {{"call", call.id}, {"data", std::string(129, 'x')}}}},
      {{"method", "setCallData"}, {"params", {{"call", call.id}, {"data", {256}}}}},
      {{"method", "setCallTreatment"}, {"params", {{"call", call.id}, {"treatment", "jazz"}}}},
  };
  for (const json& request : bad) {
    EXPECT_EQ(client.Call(request["method"], request["params"])["error"]["code"], -32602)
        << request;
  }

  // A cancelled gathering answers with its cancel; a second one meanwhile is refused.
  const int cancelled = client.Send("gatherDigits", {{"call", call.id}});
  ASSERT_TRUE(Eventually([&] { return fake_.LastText().starts_with("gather 1 room"); }));
  EXPECT_EQ(client.Call("gatherDigits", {{"call", call.id}})["error"]["code"], -32000);
  EXPECT_EQ(client.Call("cancelGather", {{"call", call.id}})["result"], json::object());
  EXPECT_EQ(fake_.LastText(), "gather cancel 1");
  ASSERT_TRUE(endGather("", LINEGATHERTERM_CANCEL));
  EXPECT_EQ(client.AnswerTo(cancelled)["result"]["termination"], "CANCEL");

  // The commands: the digits and why the gathering ended.
  cli::Outcome gathered{-1, "", ""};
  std::thread command([&] {
    gathered = cli::Qrvn({"call", "gather", call.id.dump(), "--max", "4", "--end", "#"});
  });
  EXPECT_TRUE(endGather("7#", LINEGATHERTERM_TERMDIGIT));
  command.join();
  EXPECT_EQ(gathered.out, "digits: 7\nended: TERMDIGIT (#)\n") << gathered.err;
  EXPECT_EQ(
      CompletedCommand({"call", "treatment", call.id.dump(), "silence"}, "treatment 1 0x1").status,
      0);
  EXPECT_EQ(CompletedCommand({"call", "data", call.id.dump(), "hi"}, "callData 1 6869").status, 0);

  // A call that goes idle ends its gathering with an error answer.
  const int idle = client.Send("gatherDigits", {{"call", call.id}});
  ASSERT_TRUE(Eventually([&] { return fake_.LastText().starts_with("gather 1 room"); }));
  fake_.PostRaw(1, call.call, LINE_CALLSTATE, LINECALLSTATE_IDLE, 0, 0);
  EXPECT_EQ(client.AnswerTo(idle)["error"]["data"]["lineerr"], "LINEERR_INVALCALLHANDLE");
}

// A batch is answered by one array once every answer is in; a notification in it gets no
// entry, an entry that is no request gets an error of its own, and a batch that is empty, too
// large or of notifications only is answered as a whole (or not at all).
TEST_F(ServiceTest, BatchesAreAnsweredByOneArray) {
  auto service = StartService();
  Client client(service->SocketPath());
  std::string tooMany = "[";
  for (size_t i = 0; i <= kMaxBatchRequests; ++i) {
    tooMany += std::string(i > 0 ? "," : "") + R"({"jsonrpc":"2.0","id":1,"method":"lines"})";
  }
  tooMany += "]";
  struct Case {
    std::string line;
    json answer;  // {id: code or "result"} for an array; an error code for a single answer
  };
  const Case cases[] = {
      {R"([{"jsonrpc":"2.0","id":1,"method":"lines"},
          {"jsonrpc":"2.0","method":"lines"},
          {"jsonrpc":"2.0","method":"teleport"},
          {"jsonrpc":"2.0","method":"line","params":{"line":true}},
          {"jsonrpc":"2.0","id":"two","method":"teleport"},
          {"jsonrpc":"2.0","id":3,"method":"line","params":{"line":true}},
          {"jsonrpc":"2.0","id":4,"method":"providers"}])",
       {{"1", "result"}, {"two", -32601}, {"3", -32602}, {"4", "result"}}},
      // Anything that is not a request, and an invalid request without id, is answered with id
      // null.
      {R"([1, [], {"jsonrpc":"1.0","method":"lines"}, {"jsonrpc":"2.0","id":5,"method":"calls"}])",
       {{"null", {-32600, -32600, -32600}}, {"5", "result"}}},
      {"[]", -32600},
      {tooMany, -32600},
      {"[1", -32700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 200));
    std::string line = c.line;
    std::erase(line, '\n');
    client.SendLine(line);
    const json answer = client.Read();
    if (c.answer.is_number()) {
      ASSERT_TRUE(answer.is_object()) << answer;
      EXPECT_EQ(answer["error"]["code"], c.answer) << answer;
      EXPECT_EQ(answer["id"], nullptr);
      continue;
    }
    ASSERT_TRUE(answer.is_array()) << answer;
    json byId = json::object();
    for (const json& entry : answer) {
      EXPECT_EQ(entry["jsonrpc"], "2.0");
      const std::string id =
          entry["id"].is_string() ? entry["id"].get<std::string>() : entry["id"].dump();
      const json seen = entry.contains("result") ? json("result") : entry["error"]["code"];
      if (id == "null") {
        byId[id].push_back(seen);
      } else {
        EXPECT_FALSE(byId.contains(id)) << "one entry per request";
        byId[id] = seen;
      }
    }
    EXPECT_EQ(byId, c.answer);
  }
  const std::string largest = tooMany.substr(0, tooMany.rfind(",{")) + "]";
  client.SendLine(largest);
  EXPECT_EQ(client.Read().size(), kMaxBatchRequests) << "the largest batch is carried out";

  // A batch of notifications has no answer: the next line is the next request's.
  client.SendLine(R"([{"jsonrpc":"2.0","method":"lines"},{"jsonrpc":"2.0","method":"calls"}])");
  const int next = client.Send("providers", json::object());
  const json answer = client.Read();
  ASSERT_TRUE(answer.is_object()) << answer;
  EXPECT_EQ(answer["id"], next);
}

// A batch with a request that the PBX completes is answered when the provider's reply arrives,
// with that request's outcome in its entry; answers to later requests go out meanwhile.
TEST_F(ServiceTest, BatchWithAProviderRequestIsAnsweredAfterItsReply) {
  auto service = StartService();
  Client client(service->SocketPath());
  ASSERT_EQ(client.Call("subscribe")["result"]["subscriptions"][0]["lines"], "all");
  const ReportedCall a = ReportCall(client, 1, 1, LINECALLSTATE_CONNECTED);
  const ReportedCall b = ReportCall(client, 1, 2, LINECALLSTATE_CONNECTED);
  for (LONG result : {LONG{0}, LINEERR_OPERATIONFAILED}) {
    SCOPED_TRACE(result);
    const DRV_REQUESTID before = fake_.LastRequest();
    // The notification's request comes first, so the provider's last request is the transfer's.
    const json batch = {{{"jsonrpc", "2.0"}, {"method", "drop"}, {"params", {{"call", b.id}}}},
                        {{"jsonrpc", "2.0"},
                         {"id", 1},
                         {"method", "blindTransfer"},
                         {"params", {{"call", a.id}, {"to", "105"}}}},
                        {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "providers"}}};
    client.SendLine(batch.dump());
    ASSERT_TRUE(Eventually([&] {
      return fake_.LastRequest() != before && fake_.LastText().starts_with("blindTransfer");
    })) << fake_.LastText();
    const int next = client.Send("lines", json::object());
    const json lines = client.Read();
    ASSERT_TRUE(lines.is_object()) << "nothing of the batch before the transfer's reply";
    EXPECT_EQ(lines["id"], next);
    fake_.Complete(fake_.LastRequest(), result);
    json answer;
    do {
      answer = client.Read();  // events of the calls may come first
    } while (answer.is_object() && answer.contains("method"));
    ASSERT_TRUE(answer.is_array()) << answer;
    ASSERT_EQ(answer.size(), 2u) << answer;
    const json transfer = answer[0]["id"] == 1 ? answer[0] : answer[1];
    const json providers = answer[0]["id"] == 2 ? answer[0] : answer[1];
    EXPECT_EQ(providers["result"].size(), 1u);
    if (result == 0) {
      EXPECT_EQ(transfer["result"], json::object());
    } else {
      EXPECT_EQ(transfer["error"]["data"]["lineerr"], "LINEERR_OPERATIONFAILED");
    }
  }
}

// The version names the API, this build and each provider's PBX model: the one its PBX says
// while it runs (the configuration dialog may have written another PBXTYPE over the installed
// one), else the one installed.
TEST_F(ServiceTest, VersionNamesTheApiTheBuildAndEachProvidersModel) {
  auto service = StartService();
  Client client(service->SocketPath());
  const uint32_t id = client.Call("providers")["result"][0]["id"];
  struct Case {
    std::optional<uint32_t> pbxType;  // PBXTYPE in the instance's key
    json model;                       // when the provider is down
  };
  const Case cases[] = {{std::nullopt, nullptr}, {3, "VN1632"}, {6, "VN1224"}, {9, nullptr}};
  auto setPbxType = [&](uint32_t type) {
    platform::RegistryKey key;
    ASSERT_EQ(platform::RegistryKey::Create(ProviderKeyPath(id).substr(19), key),
              platform::RegResult::Ok);
    ASSERT_EQ(key.SetDword("PBXTYPE", type), platform::RegResult::Ok);
  };
  auto provider = [&] {
    const json version = client.Call("version")["result"];
    EXPECT_EQ(version["api"], 1);
    EXPECT_EQ(version["qrvn"], kVersion);
    EXPECT_EQ(version["providers"].size(), 1u) << version;
    EXPECT_EQ(version["providers"][0]["id"], id);
    return version["providers"][0];
  };
  for (const Case& c : cases) {
    if (c.pbxType) setPbxType(*c.pbxType);
    // The test provider's SYSTEM line says type 1.
    const json up = provider();
    EXPECT_EQ(up["state"], "up");
    EXPECT_EQ(up["pbxType"], 1) << up;
    EXPECT_EQ(up["pbxModel"], "VN2448") << up;
  }

  // Down, the installed type is all there is.
  ASSERT_EQ(client.Call("subscribe", {{"types", {"provider"}}})["error"], nullptr);
  fake_.FailInits(1000);
  fake_.PostRaw(0, nullptr, LINE_LINEDEVSTATE, LINEDEVSTATE_REINIT, 0, 0);
  ASSERT_FALSE(client.Next("provider-down").is_null());
  for (const Case& c : cases) {
    if (!c.pbxType) continue;
    setPbxType(*c.pbxType);
    const json down = provider();
    EXPECT_EQ(down["state"], "down");
    EXPECT_EQ(down["pbxType"], *c.pbxType) << down;
    EXPECT_EQ(down["pbxModel"], c.model) << down;
  }
  fake_.FailInits(0);
}

// Whether value satisfies schema, for the keywords the API's schema uses (type, minimum,
// required, properties, additionalProperties); why not in *why.
bool Satisfies(const json& schema, const json& value, std::string* why) {
  auto typeIs = [&value](const std::string& type) {
    return (type == "integer" && value.is_number_integer()) ||
           (type == "string" && value.is_string()) || (type == "boolean" && value.is_boolean()) ||
           (type == "array" && value.is_array()) || (type == "object" && value.is_object()) ||
           (type == "null" && value.is_null());
  };
  if (schema.contains("type")) {
    const json types = schema["type"].is_array() ? schema["type"] : json::array({schema["type"]});
    if (std::none_of(types.begin(), types.end(), [&](const json& t) { return typeIs(t); })) {
      *why = value.dump() + " is not " + schema["type"].dump();
      return false;
    }
  }
  if (schema.contains("minimum") && value.is_number() && value < schema["minimum"]) {
    *why = value.dump() + " is below " + schema["minimum"].dump();
    return false;
  }
  if (!value.is_object()) return true;
  for (const json& name : schema.value("required", json::array())) {
    if (!value.contains(name.get<std::string>())) {
      *why = "no " + name.get<std::string>();
      return false;
    }
  }
  const json properties = schema.value("properties", json::object());
  for (const auto& [name, field] : value.items()) {
    if (properties.contains(name)) {
      if (!Satisfies(properties[name], field, why)) {
        *why = name + ": " + *why;
        return false;
      }
    } else if (schema.value("additionalProperties", true) == false) {
      *why = "unknown " + name;
      return false;
    }
  }
  return true;
}

// rpc.discover lists exactly the methods the service serves, and the service holds them to
// it: for every method, a parameter left out when required or given a type it does not list
// is refused with -32602 naming it (and by the schema too), and an unknown name is refused
// where the method says so. Nothing of it reaches the provider.
TEST_F(ServiceTest, DiscoverDescribesWhatTheServiceAcceptsMethodByMethod) {
  auto service = StartService();
  Client client(service->SocketPath());
  const json discover = client.Call("rpc.discover")["result"];
  EXPECT_EQ(discover["api"], 1);
  const json& schema = discover["schema"]["$defs"];
  std::vector<std::string> described;
  for (const json& method : discover["methods"]) described.push_back(method["name"]);
  std::vector<std::string> served = service->MethodNames();
  std::sort(described.begin(), described.end());
  EXPECT_EQ(described, served);

  // A value of each JSON type, and one that a parameter does not take.
  const json samples = {{"integer", 1},
                        {"string", "x"},
                        {"boolean", true},
                        {"array", json::array()},
                        {"object", json::object()},
                        {"null", nullptr}};
  auto sampleOf = [&](const json& type) { return samples[type.is_array() ? type[0] : type]; };
  auto wrongFor = [&](const json& type) {
    for (const auto& [name, value] : samples.items()) {
      const bool listed =
          type.is_array() ? std::find(type.begin(), type.end(), name) != type.end() : type == name;
      if (!listed) return value;
    }
    return json();
  };
  const DRV_REQUESTID before = fake_.LastRequest();
  int checked = 0;
  for (const json& method : discover["methods"]) {
    const std::string name = method["name"];
    SCOPED_TRACE(name);
    const json& paramsSchema = schema[name + ".params"];
    ASSERT_TRUE(paramsSchema.is_object());
    ASSERT_TRUE(schema[name + ".result"].is_object());
    EXPECT_FALSE(method["summary"].get<std::string>().empty());
    json required = json::object();
    for (const json& p : method["params"]) {
      if (p["required"] == true) required[p["name"].get<std::string>()] = sampleOf(p["type"]);
    }
    std::string why;
    EXPECT_TRUE(Satisfies(paramsSchema, required, &why)) << why;
    for (const json& p : method["params"]) {
      const std::string param = p["name"];
      json bad = required;
      bad[param] = wrongFor(p["type"]);
      json missing = required;
      missing.erase(param);
      for (const json& params : p["required"] == true ? json{bad, missing} : json{bad}) {
        SCOPED_TRACE(params.dump());
        const json error = client.Call(name, params)["error"];
        EXPECT_EQ(error["code"], -32602) << error;
        EXPECT_NE(error.value("message", "").find(param), std::string::npos) << error;
        EXPECT_FALSE(Satisfies(paramsSchema, params, &why)) << "the schema refuses it too";
        ++checked;
      }
    }
    if (method["unknownParams"] == "refused") {
      json unknown = required;
      unknown["zzUnknown"] = 1;
      const json error = client.Call(name, unknown)["error"];
      EXPECT_EQ(error["code"], -32602) << error;
      EXPECT_NE(error.value("message", "").find("zzUnknown"), std::string::npos) << error;
      EXPECT_FALSE(Satisfies(paramsSchema, unknown, &why));
    } else {
      EXPECT_EQ(method["unknownParams"], "ignored");
    }
  }
  EXPECT_GT(checked, 50);
  EXPECT_EQ(fake_.LastRequest(), before) << fake_.LastText();
}

// Methods that only read, or subscribe, ignore parameters they do not know (a newer client's),
// and real requests and answers satisfy the schema rpc.discover gives.
TEST_F(ServiceTest, RealExchangesSatisfyTheSchemaAndReadsIgnoreUnknownParams) {
  auto service = StartService();
  Client client(service->SocketPath());
  const json schema = client.Call("rpc.discover")["result"]["schema"]["$defs"];
  ASSERT_EQ(client.Call("subscribe")["result"]["subscriptions"][0]["lines"], "all");
  const ReportedCall reported = ReportCall(client, 1, 1, LINECALLSTATE_CONNECTED);
  struct Case {
    std::string method;
    json params;
  };
  const Case reads[] = {
      {"version", {{"verbose", true}}},
      {"rpc.discover", {{"lang", "en"}}},
      {"providers", json::object()},
      {"lines", {{"kind", "extension"}}},
      {"line", {{"line", "EXT0101"}, {"text", true}, {"fields", {"devCaps"}}}},
      {"calls", {{"line", 1}, {"since", 0}}},
      {"call", {{"call", reported.id}, {"raw", true}}},
      {"subscribe", {{"lines", {"EXT0101"}}, {"events", {"call"}}}},
      {"unsubscribe", {{"lines", {1}}, {"events", {"call"}}}},
  };
  std::string why;
  for (const Case& c : reads) {
    SCOPED_TRACE(c.method);
    const json answer = client.Call(c.method, c.params);
    ASSERT_TRUE(answer.contains("result")) << answer;
    json known = json::object();
    for (const auto& [name, value] : c.params.items()) {
      if (schema[c.method + ".params"]["properties"].contains(name)) known[name] = value;
    }
    EXPECT_TRUE(Satisfies(schema[c.method + ".params"], known, &why)) << why;
    EXPECT_TRUE(Satisfies(schema[c.method + ".result"], answer["result"], &why)) << why;
  }
  // Requests the PBX completes, and one a provider answers with what it wrote back.
  const Case completed[] = {
      {"makeCall", {{"line", "EXT0101"}, {"to", "102"}}},
      {"setCallTreatment", {{"call", reported.id}, {"treatment", 1}}},
      {"setupConference", {{"call", reported.id}}},
      {"drop", {{"call", reported.id}}},
  };
  for (const Case& c : completed) {
    SCOPED_TRACE(c.method);
    EXPECT_TRUE(Satisfies(schema[c.method + ".params"], c.params, &why)) << why;
    const DRV_REQUESTID before = fake_.LastRequest();
    const int id = client.Send(c.method, c.params);
    ASSERT_TRUE(Eventually([&] { return fake_.LastRequest() != before; }));
    fake_.Complete(fake_.LastRequest(), 0);
    const json answer = client.AnswerTo(id);
    ASSERT_TRUE(answer.contains("result")) << answer;
    EXPECT_TRUE(Satisfies(schema[c.method + ".result"], answer["result"], &why)) << why;
  }
}

// A provider that is down is named with why, and with where its logs are and how to turn
// them on, in the error of a request on its lines, in `providers` and in provider-down.
TEST_F(ServiceTest, RefusalsForAProviderThatIsDownSayWhereItsLogIs) {
  platform::ManualClock clock(1000);
  platform::ScopedClock useClock(clock);
  auto service = StartService();
  Client client(service->SocketPath());
  ASSERT_EQ(client.Call("subscribe")["result"]["subscriptions"][0]["lines"], "all");
  const uint32_t id = client.Call("providers")["result"][0]["id"];
  // Down until the manual clock reaches its next start.
  fake_.PostRaw(0, nullptr, LINE_LINEDEVSTATE, LINEDEVSTATE_REINIT, 0, 0);
  const json down = client.Next("provider-down")["params"];
  ASSERT_TRUE(Eventually([&] { return !fake_.IsOpen(1); }));

  const std::string logs = platform::SystemFolder() + "/QrvntapiDD.log";
  const std::string turnOn = "qrvn provider config " + std::to_string(id) + " --set DEBUG=1";
  const json line = client.Call("line", {{"line", "EXT0101"}})["error"];
  const json call = client.Call("makeCall", {{"line", "EXT0101"}, {"to", "102"}})["error"];
  const json providers = client.Call("providers")["result"][0];
  const std::string texts[] = {down.value("log", ""), providers.value("log", ""),
                               line["data"].value("reason", ""), call["data"].value("reason", "")};
  for (const std::string& text : texts) {
    EXPECT_NE(text.find(logs), std::string::npos) << text;
    EXPECT_NE(text.find(turnOn), std::string::npos) << text;
  }
  EXPECT_EQ(call["data"]["lineerr"], "LINEERR_NODEVICE");
  EXPECT_NE(call["data"]["reason"].get<std::string>().find("LINEDEVSTATE_REINIT"),
            std::string::npos)
      << "why it is down";

  // With DEBUG on the hint only says where the logs are.
  platform::RegistryKey key;
  ASSERT_EQ(platform::RegistryKey::Create(ProviderKeyPath(id).substr(19), key),
            platform::RegResult::Ok);
  ASSERT_EQ(key.SetDword("DEBUG", 1), platform::RegResult::Ok);
  const std::string reason =
      client.Call("line", {{"line", "EXT0101"}})["error"]["data"].value("reason", "");
  EXPECT_NE(reason.find(logs), std::string::npos) << reason;
  EXPECT_EQ(reason.find("DEBUG"), std::string::npos) << reason;
}

// A user kept to some lines sees and controls those alone: every other line and its calls are
// answered as ones that do not exist, and none of their events reach it.
TEST_F(ServiceTest, AUserKeptToLinesNeitherSeesNorControlsTheOthers) {
  ServiceOptions options;
  options.localClients = {"ann", Role::Operator, std::set<std::string>{"EXT0101"}};
  auto service = StartService(options);
  Client client(service->SocketPath());

  const json lines = client.Call("lines")["result"];
  ASSERT_EQ(lines.size(), 1u) << lines;
  EXPECT_EQ(lines[0]["name"], "EXT0101");
  EXPECT_EQ(client.Call("line", {{"line", "ext0101"}})["result"]["deviceId"], 1);

  const DRV_REQUESTID before = fake_.LastRequest();
  struct Case {
    std::string method;
    json params;
    std::string message;  // as for a line that does not exist
  } cases[] = {
      {"line", {{"line", "CO0001"}}, "no line \"CO0001\""},
      {"line", {{"line", 2}}, "no line 2"},
      {"line", {{"line", "CO9999"}}, "no line \"CO9999\""},
      {"makeCall", {{"line", "co0001"}, {"to", "102"}}, "no line \"co0001\""},
      {"forward", {{"line", 0}, {"forward", nullptr}}, "no line 0"},
      {"readPbxClock", json::object(), "no line \"SYSTEM\""},
      {"calls", {{"line", "CO0001"}}, "no line \"CO0001\""},
      {"subscribe", {{"lines", {"EXT0101", "CO0001"}}}, "no line \"CO0001\""},
  };
  for (const Case& c : cases) {
    const json error = client.Call(c.method, c.params)["error"];
    EXPECT_EQ(error, json({{"code", -32000},
                           {"message", c.message},
                           {"data", {{"lineerr", "LINEERR_BADDEVICEID"}}}}))
        << c.method << " " << c.params;
  }
  EXPECT_EQ(fake_.LastRequest(), before) << "nothing reached the provider";

  // A call on the trunk, then one on the extension: only the extension's events come.
  ASSERT_EQ(client.Call("subscribe")["result"]["subscriptions"][0]["lines"], "all");
  for (uintptr_t handle : {2, 1}) {
    const auto hdCall = reinterpret_cast<HDRVCALL>(handle);
    fake_.SetCall(hdCall, LINECALLSTATE_OFFERING, LINECALLORIGIN_INTERNAL, u"201", u"101");
    const DWORD line = handle == 1 ? 1 : 2;
    const HTAPICALL call = fake_.Post(line, nullptr, LINE_NEWCALL, handle);
    fake_.PostRaw(line, call, LINE_CALLSTATE, LINECALLSTATE_OFFERING, 0, 0);
  }
  const json first = client.Next("event")["params"];
  EXPECT_EQ(first["line"], "EXT0101");
  EXPECT_EQ(first["message"], "LINE_NEWCALL");
  const json calls = client.Call("calls")["result"];
  ASSERT_EQ(calls.size(), 1u) << calls;
  EXPECT_EQ(calls[0]["callId"], first["callId"]);

  json otherId;
  ASSERT_TRUE(Eventually([&] {
    for (const json& call : service->Calls().Calls(std::nullopt)) {
      if (call["line"] == "CO0001") otherId = call["callId"];
    }
    return !otherId.is_null();
  }));
  for (const char* method : {"call", "drop", "answer"}) {
    const json error = client.Call(method, {{"call", otherId}})["error"];
    EXPECT_EQ(error["message"], "no call " + otherId.dump()) << method;
    EXPECT_EQ(error["data"]["lineerr"], "LINEERR_INVALCALLHANDLE") << method;
  }
  EXPECT_EQ(fake_.LastRequest(), before);
  for (const json& event : client.TakeKept()) EXPECT_EQ(event["params"]["line"], "EXT0101");
}

}  // namespace
}  // namespace qrvn::service

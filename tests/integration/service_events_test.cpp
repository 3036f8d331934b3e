// What a client of the telephony service reads of calls the PBX simulator carries: each event
// of a call carries the call as it stood then (its IDs, line, state and the state before,
// parties, a time with its zone), both legs of one connection share a connection ID, and call
// IDs go on across a restart of the service.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/integration/service_fixture.h"

namespace {

using json = nlohmann::json;

class EventStreamEndToEnd : public qrvn::testing::CallEndToEnd {
 protected:
  // The LINE_CALLSTATE events of the line's calls until one of them goes idle.
  std::vector<json> StatesUntilIdle(const std::string& line) {
    std::vector<json> states;
    for (;;) {
      const json event = client_->WaitFor("event", {{"line", line}, {"message", "LINE_CALLSTATE"}});
      if (event.is_null()) {
        ADD_FAILURE() << "no IDLE on " << line;
        return states;
      }
      states.push_back(event["params"]);
      if (event["params"]["state"] == "IDLE") return states;
    }
  }
  // The events of the two lines, the second's first: the client keeps what comes meanwhile.
  std::pair<std::vector<json>, std::vector<json>> BothUntilIdle(const std::string& first,
                                                                const std::string& second) {
    // WaitFor drops what it passes; Take keeps it. Take the second line's first.
    std::vector<json> seconds;
    for (;;) {
      const json event = client_->Take("event", {{"line", second}, {"message", "LINE_CALLSTATE"}});
      if (event.is_null()) break;
      seconds.push_back(event["params"]);
      if (event["params"]["state"] == "IDLE") break;
    }
    return {StatesUntilIdle(first), seconds};
  }
};

// One call's states in order, the parties each names, and the time it happened.
TEST_F(EventStreamEndToEnd, EachCallStateCarriesItsPartiesAndTime) {
  Ready();
  // Paces the actions on a connection of its own, so that the client's events all stay.
  qrvn::testing::Client pacer(service_->SocketPath());
  WaitUntilUp(pacer);
  auto until = [&](const char* line, const char* state) {
    ASSERT_FALSE(
        pacer.WaitFor("event", {{"line", line}, {"message", "LINE_CALLSTATE"}, {"state", state}})
            .is_null())
        << line << " " << state;
  };
  const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");
  struct Leg {
    const char* line;
    std::vector<std::string> states;  // the states that must come, in this order
    const char* caller;
    const char* called;
    const char* connected;  // at CONNECTED; null: not reported on this side
  };
  struct Case {
    const char* what;
    std::function<void()> run;
    Leg first;
    Leg second;
  };
  const Case cases[] = {
      {"a call made through the service, answered at 102",
       [&] {
         Result("makeCall", {{"line", "EXT0101"}, {"to", "102"}});
         until("EXT0102", "OFFERING");
         Act("answer 102");
         until("EXT0101", "CONNECTED");
         Act("hangup 101");
         Act("hangup 102");
       },
       {"EXT0101", {"DIALTONE", "RINGBACK", "CONNECTED", "IDLE"}, "101", "102", "102"},
       {"EXT0102", {"OFFERING", "CONNECTED", "IDLE"}, "101", "102", "101"}},
      {"an outside call to 103 on trunk 1, answered",
       [&] {
         Act("incoming trunk1 from 0301234567 to 103");
         until("EXT0103", "OFFERING");
         Act("answer 103");
         until("EXT0103", "CONNECTED");
         Act("hangup trunk1");
         Act("hangup 103");
       },
       {"EXT0103", {"OFFERING", "CONNECTED", "IDLE"}, "0301234567", "103", nullptr},
       {"CO0001", {"RINGBACK", "CONNECTED", "IDLE"}, "0301234567", "103", "103"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.run();
    const auto [firsts, seconds] = BothUntilIdle(c.first.line, c.second.line);
    json connections = json::array();
    for (const auto& [leg, events] : {std::pair{&c.first, firsts}, std::pair{&c.second, seconds}}) {
      SCOPED_TRACE(leg->line);
      ASSERT_FALSE(events.empty());
      json previous;  // null: before the call's first state
      size_t next = 0;
      for (const json& e : events) {
        EXPECT_EQ(e["type"], "call") << e;
        EXPECT_EQ(e["callId"], events[0]["callId"]) << "one call";
        EXPECT_TRUE(std::regex_match(e.value("time", ""), iso)) << e;
        EXPECT_EQ(e["previousState"], previous) << e;
        EXPECT_FALSE(e.contains("raw")) << "only on request";
        previous = e["state"];
        if (next < leg->states.size() && e["state"] == leg->states[next]) ++next;
        if (e["state"] == "CONNECTED") {
          if (leg->connected != nullptr) {
            EXPECT_EQ(e["connected"], leg->connected) << e;
          }
          connections.push_back(e["connectionId"]);
        }
        if (e["state"] != "DIALTONE") {  // the parties are known once dialled, to the end
          EXPECT_EQ(e["caller"], leg->caller) << e;
          EXPECT_EQ(e["called"], leg->called) << e;
        }
      }
      EXPECT_EQ(next, leg->states.size()) << "the states in order: " << json(events);
    }
    // Both legs of the connection: one connection ID, of neither call's.
    ASSERT_EQ(connections.size(), 2u) << connections;
    EXPECT_TRUE(connections[0].is_number_unsigned()) << connections;
    EXPECT_EQ(connections[0], connections[1]);
    EXPECT_NE(connections[0], firsts[0]["callId"]);
  }
}

// A call log keyed on call IDs never sees one twice: IDs go on after the service restarts.
TEST_F(EventStreamEndToEnd, CallIdsAreNotGivenAgainAfterARestart) {
  Ready();
  std::set<uint64_t> seen;
  auto callIds = [&] {
    Act("dial 101 102");
    const json caller = WaitForState({{"line", "EXT0101"}}, "RINGBACK");
    const json called = WaitForState({{"line", "EXT0102"}}, "OFFERING");
    Act("hangup 101");
    WaitForState({{"callId", called["callId"]}}, "IDLE");
    for (const json& id : {caller["callId"], called["callId"], caller["connectionId"]}) {
      if (id.is_null()) continue;
      ASSERT_TRUE(id.is_number_unsigned()) << id;
      EXPECT_LT(id.get<uint64_t>(), uint64_t{1} << 53) << "exact in every JSON reader";
      EXPECT_TRUE(seen.insert(id.get<uint64_t>()).second) << id << " given twice";
    }
  };
  callIds();
  client_.reset();
  service_->Stop();
  service_.reset();
  Ready();
  callIds();
  EXPECT_GE(seen.size(), 4u);
}

}  // namespace

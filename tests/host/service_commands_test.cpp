// The `qrvn` commands as clients of the telephony service, in-process against the fake
// provider: lines, show and monitor print the same with the service as without it (and do not
// start providers of their own when it runs), calls lists the service's calls and says so when
// there is no service.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/cli/cli.h"
#include "host/lib/provider_list.h"
#include "host/service/telephony_service.h"
#include "platform/clock.h"
#include "tests/host/command_run.h"
#include "tests/host/fake_provider_control.h"
#include "tests/support/temp_root.h"

namespace qrvn::cli {
namespace {

using host_testing::FakeProviderControl;
using nlohmann::json;

// Lines of text without those that start with prefix.
std::string Without(const std::string& text, const std::string& prefix) {
  std::istringstream lines(text);
  std::string line;
  std::string kept;
  while (std::getline(lines, line)) {
    if (!line.starts_with(prefix)) kept += line + "\n";
  }
  return kept;
}

class ServiceCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uint32_t id = 0;
    ASSERT_EQ(host::AddProvider(QRVN_FAKE_PROVIDER, id), platform::RegResult::Ok);
  }
  void TearDown() override {
    if (service_) service_->Stop();
    fake_.SetCall(reinterpret_cast<HDRVCALL>(uintptr_t{1}), 0, 0, u"", u"");
  }
  // Starts the service on the root's default socket and waits until its provider is up.
  void StartService() {
    service_ = std::make_unique<service::TelephonyService>(
        service::ServiceOptions{}, [this](const std::string& line) { log_ << line << "\n"; });
    std::string error;
    ASSERT_TRUE(service_->Start(&error)) << error;
    ASSERT_TRUE(logBuffer_.WaitFor(") up: lines")) << logBuffer_.Text();
  }

  testing::TempRoot root_;
  FakeProviderControl fake_;
  WatchedOutput logBuffer_;
  std::ostream log_{&logBuffer_};
  std::unique_ptr<service::TelephonyService> service_;
};

TEST_F(ServiceCommandsTest, LinesAndShowPrintTheSameWithAndWithoutTheService) {
  const std::vector<std::vector<std::string>> commands = {
      {"lines"},           {"lines", "--json"},
      {"show", "ext0101"}, {"show", "--device", "0", "--json"},
      {"show", "EXT9999"}, {"show", "--device", "3", "--json"}};
  std::vector<Outcome> alone;
  alone.reserve(commands.size());
  for (const auto& command : commands) alone.push_back(Qrvn(command));
  ASSERT_EQ(alone[0].status, 0) << alone[0].err;

  StartService();
  const int inits = fake_.Inits();
  for (size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(commands[i][0] + (commands[i].size() > 1 ? " " + commands[i][1] : ""));
    const Outcome served = Qrvn(commands[i]);
    EXPECT_EQ(served.status, alone[i].status) << served.err;
    // Only a command that starts the providers itself says so, and suggests the service.
    EXPECT_NE(alone[i].err.find("no telephony service runs; starting the providers here"),
              std::string::npos);
    EXPECT_EQ(served.err,
              Without(Without(alone[i].err, "qrvn " + commands[i][0] + ": no telephony"),
                      "  (qrvn serve keeps"));
    if (commands[i] == std::vector<std::string>{"lines", "--json"}) {
      // The service says more about its providers (state, starts); the lines are the same.
      const json a = json::parse(alone[i].out);
      const json s = json::parse(served.out);
      EXPECT_EQ(s["lines"], a["lines"]);
      EXPECT_EQ(s["providers"][0]["started"], true);
      EXPECT_EQ(s["providers"][0]["state"], "up");
    } else {
      EXPECT_EQ(served.out, alone[i].out);
    }
  }
  EXPECT_EQ(fake_.Inits(), inits) << "the commands asked the service and started nothing";

  // A provider that is down is reported, its lines listed out of service, status 1.
  fake_.FailInits(100);
  fake_.PostRaw(0, nullptr, LINE_LINEDEVSTATE, LINEDEVSTATE_REINIT, 0, 0);
  ASSERT_TRUE(logBuffer_.WaitFor(") down:")) << logBuffer_.Text();
  const Outcome down = Qrvn({"lines"});
  fake_.FailInits(0);
  EXPECT_EQ(down.status, 1);
  EXPECT_NE(down.err.find("is down in the telephony service: LINEDEVSTATE_REINIT"),
            std::string::npos)
      << down.err;
  // Out of service, and nothing of its state is known.
  EXPECT_NE(down.out.find("extension  no          ?        ?    ?         -         -\n"),
            std::string::npos)
      << down.out;
  const Outcome noDevice = Qrvn({"show", "EXT0101"});
  EXPECT_EQ(noDevice.status, 1);
  EXPECT_NE(noDevice.err.find("LINEERR_NODEVICE"), std::string::npos) << noDevice.err;
}

TEST_F(ServiceCommandsTest, CallsListsTheServicesCallsAndNeedsTheService) {
  const std::string other = root_.Path() + "/elsewhere.sock";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"calls"}, {"calls", "--json", "--socket", other}}) {
    const Outcome none = Qrvn(args);
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    const std::string path = args.size() > 2 ? other : root_.Path() + "/run/qrvn.sock";
    EXPECT_EQ(none.err,
              "qrvn calls: no telephony service at " + path + " (start it with qrvn serve)\n");
  }

  StartService();
  EXPECT_EQ(
      Qrvn({"calls"}).out,
      "ID  CONNECTION  LINE  STATE  MODE  ORIGIN  REASON  CALLER  CALLED  CONNECTED  RELATED  "
      "STARTED\n");
  const auto hdCall = reinterpret_cast<HDRVCALL>(uintptr_t{1});
  fake_.SetCall(hdCall, LINECALLSTATE_OFFERING, LINECALLORIGIN_INTERNAL, u"201", u"101");
  HTAPICALL call = fake_.Post(1, nullptr, LINE_NEWCALL, 1);
  ASSERT_NE(call, nullptr);
  fake_.PostRaw(1, call, LINE_CALLSTATE, LINECALLSTATE_OFFERING, LINEOFFERINGMODE_ACTIVE, 0);
  // The view takes the event in on the service's dispatch thread; a query after it sees it.
  json calls;
  for (int i = 0; i < 2000; ++i) {
    const Outcome listed = Qrvn({"calls", "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    calls = json::parse(listed.out);
    if (!calls.empty() && calls[0]["state"] == "OFFERING") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(calls.size(), 1u) << calls;
  EXPECT_EQ(calls[0]["line"], "EXT0101");
  EXPECT_EQ(calls[0]["origin"], "INTERNAL");
  EXPECT_EQ(calls[0]["caller"], "201");

  const Outcome text = Qrvn({"calls", "ext0101"});
  EXPECT_EQ(text.status, 0) << text.err;
  const std::regex row(
      "ID          CONNECTION  LINE     STATE     MODE    ORIGIN    REASON  CALLER  CALLED  "
      "CONNECTED  RELATED  STARTED\n"
      "1000000001  -           EXT0101  OFFERING  ACTIVE  INTERNAL  DIRECT  201     101     -      "
      "  "
      "  -        \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d\n");
  EXPECT_TRUE(std::regex_match(text.out, row)) << text.out;
  // A bare number is an extension; a device ID needs --device.
  EXPECT_EQ(Qrvn({"calls", "101"}).out, text.out);
  EXPECT_EQ(Qrvn({"calls", "--device", "1"}).out, text.out);
  EXPECT_EQ(Qrvn({"calls", "1"}).err, "qrvn calls: no line \"EXT0001\" (qrvn lines lists them)\n");
  EXPECT_EQ(json::parse(Qrvn({"calls", "CO0001", "--json"}).out), json::array()) << "another line";
  const Outcome unknown = Qrvn({"calls", "NOPE"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "qrvn calls: no line \"NOPE\" (qrvn lines lists them)\n");
  EXPECT_EQ(Qrvn({"calls", "a", "b"}).status, 1);
  const Outcome help = Qrvn({"calls", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: qrvn calls [LINE | --device N] [--json] [--socket PATH]"),
            std::string::npos);
}

TEST_F(ServiceCommandsTest, MonitorPrintsTheServicesEventsAsInProcessWithItsNotices) {
  // The same events, once with the monitor's own providers and once through the service.
  auto post = [this] {
    HTAPICALL call = fake_.Post(1, nullptr, LINE_NEWCALL, 0xCA11);
    EXPECT_NE(call, nullptr);
    fake_.PostRaw(1, call, LINE_CALLSTATE, LINECALLSTATE_OFFERING, LINEOFFERINGMODE_ACTIVE,
                  LINEMEDIAMODE_INTERACTIVEVOICE);
    fake_.PostRaw(2, nullptr, LINE_LINEDEVSTATE, LINEDEVSTATE_OUTOFSERVICE, 0, 0);
    fake_.PostRaw(1, call, LINE_CALLSTATE, LINECALLSTATE_DISCONNECTED,
                  LINEDISCONNECTMODE_BUSY | 0x01000000, 0);
    fake_.PostRaw(0, nullptr, LINE_LINEDEVSTATE, LINEDEVSTATE_MSGWAITON, 0, 0);
    return Hex(call);
  };
  std::string alone;
  {
    MonitorRun monitor({"EXT0101", "co0001", "--device", "0"});
    ASSERT_TRUE(monitor.Err().WaitFor("Monitoring 3 lines")) << monitor.Err().Text();
    const std::string call = post();
    ASSERT_TRUE(monitor.Out().WaitFor("MSGWAITON\n")) << monitor.Out().Text();
    EXPECT_EQ(monitor.Stop(), 0);
    alone = monitor.Out().Text();
    EXPECT_NE(alone.find(call), std::string::npos) << "in-process: the host's handles";
  }

  platform::ManualClock clock(1000);
  platform::ScopedClock useClock(clock);
  StartService();
  const int inits = fake_.Inits();
  MonitorRun monitor({"EXT0101", "co0001", "--device", "0"});
  ASSERT_TRUE(monitor.Err().WaitFor("Monitoring 3 lines of the telephony service"))
      << monitor.Err().Text();
  const std::string call = post();
  ASSERT_TRUE(monitor.Out().WaitFor("MSGWAITON\n")) << monitor.Out().Text();
  // Through the service each line is the service's event: the call as it stood at that event,
  // every line by its name, and no handles.
  const std::string through = monitor.Out().Text();
  for (const char* said :
       {"LINE_NEWCALL type=call time=", " line=EXT0101 callId=1000000001 connectionId=null ",
        "LINE_CALLSTATE type=call time=", " state=OFFERING previousState=null mode=ACTIVE origin=",
        " media=INTERACTIVEVOICE\n", " line=CO0001 states=OUTOFSERVICE\n",
        " state=DISCONNECTED previousState=OFFERING mode=BUSY|0x01000000 ",
        "LINE_LINEDEVSTATE type=line time=", " line=SYSTEM states=MSGWAITON\n"}) {
    EXPECT_NE(through.find(said), std::string::npos) << said << " in\n" << through;
  }
  EXPECT_EQ(through.find(call), std::string::npos) << "no handles unless asked";
  EXPECT_EQ(std::count(through.begin(), through.end(), '\n'),
            std::count(alone.begin(), alone.end(), '\n'))
      << "one line per event, as in-process";

  // The provider loses its link: the notices come as lines of their own, then its events again.
  fake_.PostRaw(0, nullptr, LINE_LINEDEVSTATE, LINEDEVSTATE_REINIT, 0, 0);
  ASSERT_TRUE(monitor.Out().WaitFor("provider-down ")) << monitor.Out().Text();
  clock.Advance(1000);
  ASSERT_TRUE(monitor.Out().WaitFor("provider-up ")) << monitor.Out().Text();
  fake_.PostRaw(1, nullptr, LINE_DEVSPECIFIC, 5, 0, 0);
  ASSERT_TRUE(monitor.Out().WaitFor("LINE_DEVSPECIFIC")) << monitor.Out().Text();
  const std::string notices = Without(monitor.Out().Text(), "LINE_");
  const std::string shown =
      std::regex_replace(std::regex_replace(notices, std::regex("file=\\S+"), "file=F"),
                         std::regex("log=\"[^\"]*\""), "log=L");
  EXPECT_EQ(shown,
            "provider-down provider=1 file=F reason=\"LINEDEVSTATE_REINIT on line 0 SYSTEM: the "
            "provider asks to be started again\" log=L reasons=[] retryInMs=1000\n"
            "provider-up provider=1 file=F lineBase=0 lines=3\n");
  EXPECT_EQ(monitor.Stop(), 0) << monitor.Err().Text();
  EXPECT_EQ(fake_.Inits(), inits + 1) << "only the service's restart started the provider";

  // --json: the service's event objects; and a service that goes away ends the monitor.
  MonitorRun asJson({"--json"});
  ASSERT_TRUE(asJson.Err().WaitFor("Monitoring 3 lines")) << asJson.Err().Text();
  fake_.PostRaw(2, nullptr, LINE_DEVSPECIFIC, 7, 8, 9);
  ASSERT_TRUE(asJson.Out().WaitFor("\n")) << asJson.Out().Text();
  const nlohmann::json event = nlohmann::json::parse(asJson.Out().Text());
  EXPECT_EQ(event["message"], "LINE_DEVSPECIFIC");
  EXPECT_EQ(event["line"], "CO0001");
  EXPECT_EQ(event["raw"]["params"], nlohmann::json::array({7, 8, 9})) << "--json asks for it";
  EXPECT_TRUE(service_->Stop());
  EXPECT_EQ(asJson.Join(), 1);
  EXPECT_NE(asJson.Err().Text().find("the telephony service closed the connection"),
            std::string::npos);

  service_.reset();  // one telephony host per process: the service's goes first
  const Outcome unknown = Qrvn({"monitor", "EXT0101", "NOPE", "--socket", "/nonexistent/x"});
  EXPECT_EQ(unknown.status, 1) << "in-process again: no service at that socket";
  EXPECT_NE(unknown.err.find("no line \"NOPE\""), std::string::npos) << unknown.err;
}

TEST_F(ServiceCommandsTest, MonitorRefusesUnknownLinesOfTheService) {
  StartService();
  MonitorRun monitor({"EXT0101", "NOPE"});
  EXPECT_EQ(monitor.Join(), 1);
  EXPECT_NE(monitor.Err().Text().find("qrvn monitor: no line \"NOPE\" (qrvn lines lists them)"),
            std::string::npos)
      << monitor.Err().Text();
}

// The watch draws every line's state and draws it again as the service's events come: a call
// that rings, is answered and held, a line that goes out of service, and the end when the
// service goes away.
TEST_F(ServiceCommandsTest, LinesWatchRedrawsTheStatesAsEventsArrive) {
  const Outcome alone = Qrvn({"lines", "--watch"});
  EXPECT_EQ(alone.status, 1);
  EXPECT_NE(alone.err.find("qrvn lines --watch: no telephony service at"), std::string::npos);

  fake_.SetLine(2, u"CO0001", u"1", LINEDEVSTATUSFLAGS_INSERVICE | LINEDEVSTATUSFLAGS_CONNECTED);
  StartService();
  MonitorRun watch({"--watch"}, true, "lines");
  // One frame: the screen cleared, then the table.
  const std::string idle =
      "\x1b[2J\x1b[HLINE     NUMBER  STATE  PARTY  FORWARD\n"
      "SYSTEM   -       idle   -      no\n"
      "EXT0101  101     idle   -      no\n"
      "CO0001   1       idle   -      no\n";
  ASSERT_TRUE(watch.Out().WaitFor(idle)) << watch.Out().Text() << watch.Err().Text();

  const auto hdCall = reinterpret_cast<HDRVCALL>(uintptr_t{1});
  fake_.SetCall(hdCall, LINECALLSTATE_OFFERING, LINECALLORIGIN_INTERNAL, u"201", u"101");
  HTAPICALL call = fake_.Post(1, nullptr, LINE_NEWCALL, 1);
  ASSERT_NE(call, nullptr);
  struct Step {
    DWORD state;
    const char* row;  // EXT0101's row once the event is drawn
  };
  // Each state is drawn on a new frame (the cursor back home, the old frame cleared).
  for (const Step& step : {Step{LINECALLSTATE_OFFERING, "\nEXT0101  101     ringing  201    no\n"},
                           Step{LINECALLSTATE_CONNECTED, "\nEXT0101  101     talking  201    no\n"},
                           Step{LINECALLSTATE_ONHOLD, "\nEXT0101  101     held   201    no\n"}}) {
    fake_.SetCall(hdCall, step.state, LINECALLORIGIN_INTERNAL, u"201", u"101");
    fake_.PostRaw(1, call, LINE_CALLSTATE, step.state, 0, 0);
    EXPECT_TRUE(watch.Out().WaitFor(step.row)) << step.row << watch.Out().Text();
  }
  EXPECT_EQ(watch.Out().Text().find("\x1b[2J", 1), std::string::npos) << "cleared once";
  EXPECT_NE(watch.Out().Text().find("\x1b[H\x1b[J"), std::string::npos);
  fake_.SetLine(2, u"CO0001", u"1", 0);
  fake_.PostRaw(2, nullptr, LINE_LINEDEVSTATE, LINEDEVSTATE_OUTOFSERVICE, 0, 0);
  EXPECT_TRUE(watch.Out().WaitFor("CO0001   1       out of service  -      no\n"))
      << watch.Out().Text();
  fake_.SetLine(2, u"CO0001", u"1", LINEDEVSTATUSFLAGS_CONNECTED);

  // The service's end ends the watch, with a word why.
  service_->Stop();
  service_.reset();
  EXPECT_EQ(watch.Join(), 1);
  EXPECT_EQ(watch.Err().Text(), "qrvn lines: the telephony service went away\n");
}

}  // namespace
}  // namespace qrvn::cli

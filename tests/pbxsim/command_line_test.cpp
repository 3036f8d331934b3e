// qrvn-pbxsim's command line as people type it: every option in both forms reaches the
// settings, ctl takes its socket and actions, and a mistake is named with the usage before
// anything runs.
#include "pbxsim/command_line.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "qrvn/version.h"

namespace qrvn::pbxsim {
namespace {

// One parse's result plus the text written to each stream, so a test can check which stream an
// answer went to and that the other stayed empty.
struct SimArgsOutcome {
  SimulatorCommandLine parsed;
  std::string out;
  std::string err;
};

// Hands fresh string streams to ParseSimulatorArgs and copies their text only after it returns, so
// the outcome holds everything the parse printed.
SimArgsOutcome ParseSim(const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  SimArgsOutcome outcome{ParseSimulatorArgs(args, out, err), "", ""};
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

TEST(SimulatorCommandLine, OptionsReachTheSettingsInEitherForm) {
  struct Case {
    std::vector<std::string> args;
    std::function<bool(const SimulatorSettings&)> holds;
  };
  // Each case pairs an argument list with a predicate over the settings. A case checks only the
  // fields it sets, except the empty list, which pins the defaults.
  const Case cases[] = {
      {{},
       [](const SimulatorSettings& s) {
         // With no arguments: 9600 baud, a 2000 ms ack timeout, seed 1, accounting "on", no
         // registration, traffic rate 0, and neither quiet nor pace.
         return s.baud == 9600 && s.ackTimeoutMs == 2000 && s.seed == 1 && s.accounting == "on" &&
                s.registerAs.empty() && s.trafficRate == 0 && !s.quiet && !s.pace;
       }},
      {{"--register", "COM1", "--control=/tmp/pbx.sock", "--log", "sim.log"},
       [](const SimulatorSettings& s) {
         return s.registerAs == "COM1" && s.controlPath == "/tmp/pbx.sock" &&
                s.logFile == "sim.log";
       }},
      {{"--device=/dev/ttyUSB0", "--baud", "19200", "--pace"},
       [](const SimulatorSettings& s) {
         return s.device == "/dev/ttyUSB0" && s.baud == 19200 && s.pace;
       }},
      {{"--model", "m.json", "--preset=VN2448", "--refuse-binary", "--scenario", "s.txt",
        "--exit-after-scenario"},
       [](const SimulatorSettings& s) {
         return s.modelFile == "m.json" && s.preset == "VN2448" && s.refuseBinary &&
                s.scenarioFile == "s.txt" && s.exitAfterScenario;
       }},
      {{"--accounting=smdr", "--traffic", "20", "--seed=7", "--traffic-calls", "3"},
       [](const SimulatorSettings& s) {
         return s.accounting == "smdr" && s.trafficRate == 20 && s.seed == 7 && s.trafficCalls == 3;
       }},
      {{"--fragment", "3", "--reply-delay=50", "--ack-timeout", "0", "--no-poll-answer",
        "--no-reset"},
       [](const SimulatorSettings& s) {
         return s.fragment == 3 && s.replyDelayMs == 50 && s.ackTimeoutMs == 0 && s.noPollAnswer &&
                s.noReset;
       }},
      {{"--trace", "--quiet", "--check", "--baud", "4294967295"},
       [](const SimulatorSettings& s) {
         // A baud of 4294967295 (2^32 − 1) is accepted, while the mistakes test below shows
         // 4294967296 refused for --fragment.
         return s.trace && s.quiet && s.checkOnly && s.baud == 4294967295u;
       }},
  };
  for (const Case& c : cases) {
    const SimArgsOutcome r = ParseSim(c.args);
    const std::string line = ::testing::PrintToString(c.args);
    // A parse that should go on to run tests false for status and leaves control off. The argument
    // list is streamed with each failure so the failing case can be identified.
    EXPECT_FALSE(r.parsed.status) << line << r.err;
    EXPECT_FALSE(r.parsed.control) << line;
    EXPECT_TRUE(c.holds(r.parsed.settings)) << line;
    // Success writes nothing to either stream.
    EXPECT_EQ(r.out + r.err, "") << line;
  }
}

TEST(SimulatorCommandLine, CtlTakesTheSocketAndEachActionWhole) {
  // Each action stays one argument, spaces and all: "dial 101 102" is a single action, not three.
  const SimArgsOutcome r = ParseSim({"ctl", "/tmp/pbx.sock", "dial 101 102", "state"});
  EXPECT_FALSE(r.parsed.status) << r.err;
  EXPECT_TRUE(r.parsed.control);
  EXPECT_EQ(r.parsed.controlSocket, "/tmp/pbx.sock");
  EXPECT_EQ(r.parsed.actions, (std::vector<std::string>{"dial 101 102", "state"}));
}

TEST(SimulatorCommandLine, HelpAndVersionAnswerOnStandardOutput) {
  for (const char* help : {"--help", "-h"}) {
    // --quiet comes first to show that it does not silence help, which still goes to standard
    // output.
    const SimArgsOutcome r = ParseSim({"--quiet", help});
    EXPECT_EQ(r.parsed.status, 0);
    EXPECT_NE(r.out.find("Usage: qrvn-pbxsim [OPTIONS]"), std::string::npos) << r.out;
    // One line an option, the actions of the control socket after them.
    EXPECT_NE(r.out.find("\n  --register COMn "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  --exit-after-scenario "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("forward EXT always|busy|noanswer"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  for (const char* version : {"--version", "-V"}) {
    const SimArgsOutcome r = ParseSim({version});
    EXPECT_EQ(r.parsed.status, 0);
    // The version answer is the program name, kVersion and a newline, with status 0.
    EXPECT_EQ(r.out, std::string("qrvn-pbxsim ") + kVersion + "\n");
  }
  // The ctl subcommand answers --help with its own usage, which names PATH and ACTION.
  const SimArgsOutcome ctl = ParseSim({"ctl", "--help"});
  EXPECT_EQ(ctl.parsed.status, 0);
  EXPECT_NE(ctl.out.find("Usage: qrvn-pbxsim ctl [OPTIONS] PATH ACTION..."), std::string::npos)
      << ctl.out;
}

TEST(SimulatorCommandLine, MistakesNameTheArgumentAndShowTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string why;  // the error's first line after "qrvn-pbxsim: "
    std::string usage;
  };
  // A mistake among the main options shows the main usage, and a ctl mistake shows the ctl usage.
  const std::string usage = "Usage: qrvn-pbxsim [OPTIONS] [SUBCOMMAND]\n";
  const std::string ctlUsage = "Usage: qrvn-pbxsim ctl [OPTIONS] PATH ACTION...\n";
  // Bare words, missing values, non-numbers (a minus sign, one past 2^32 − 1, trailing letters),
  // values outside a fixed set, unknown presets and a flag given a non-boolean value are each
  // refused.
  const Case cases[] = {
      {{"--bogus"}, "The following argument was not expected: --bogus", usage},
      {{"--quiet", "COM1"}, "The following argument was not expected: COM1", usage},
      {{"--register"}, "--register: 1 required COMn missing", usage},
      {{"--baud", "fast"}, "--baud: needs a number, got \"fast\"", usage},
      {{"--seed=-1"}, "--seed: needs a number, got \"-1\"", usage},
      {{"--fragment", "4294967296"}, "--fragment: needs a number, got \"4294967296\"", usage},
      {{"--traffic", "5x"}, "--traffic: needs a number, got \"5x\"", usage},
      {{"--accounting", "all"}, "--accounting: all not in {on,off,records,smdr}", usage},
      {{"--preset=VN1"}, "--preset: unknown preset \"VN1\"", usage},
      {{"--pace=maybe"}, "Could not convert: --pace = maybe", usage},
      {{"ctl"}, "PATH is required", ctlUsage},
      {{"ctl", "/tmp/pbx.sock"}, "ACTION is required", ctlUsage},
  };
  for (const Case& c : cases) {
    const SimArgsOutcome r = ParseSim(c.args);
    const std::string line = ::testing::PrintToString(c.args);
    // Every mistake gives status 2 and writes nothing to standard output.
    EXPECT_EQ(r.parsed.status, 2) << line;
    // rfind at position 0 is a prefix test: the error must start with the program name and the
    // reason. Text after the reason is not checked.
    EXPECT_EQ(r.err.rfind("qrvn-pbxsim: " + c.why, 0), 0u) << line << "\n" << r.err;
    // The usage has to follow a newline, so it begins a line of its own somewhere after the
    // reason.
    EXPECT_NE(r.err.find("\n" + c.usage), std::string::npos) << line << "\n" << r.err;
    EXPECT_EQ(r.out, "") << line;
  }
}

}  // namespace
}  // namespace qrvn::pbxsim

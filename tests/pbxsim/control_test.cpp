// The control socket: actions in, one answer line each out, through the library and through
// the qrvn-pbxsim ctl command (its output and exit status).
#include "pbxsim/control.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pbxsim/simulator.h"
#include "platform/clock.h"
#include "tests/pbxsim/sim_test_support.h"
#include "tests/support/temp_root.h"

extern char** environ;

namespace qrvn::pbxsim {
namespace {

using testing_calls::kSafetyMs;

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and error together
};

// Runs qrvn-pbxsim with these arguments until it ends.
CommandResult RunSim(std::vector<std::string> args) {
  CommandResult result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  args.insert(args.begin(), QRVN_PBXSIM_BIN);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  char c = 0;
  pollfd p{fds[0], POLLIN, 0};
  while (pid > 0 && poll(&p, 1, kSafetyMs) > 0 && read(fds[0], &c, 1) == 1) result.output += c;
  close(fds[0]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  }
  return result;
}

// A control server on a socket of its own, answering for an idle default PBX.
class ControlServerTest : public ::testing::Test {
 protected:
  // Starts another server on the same socket with the same PBX.
  std::unique_ptr<ControlServer> Serve(std::string* error) {
    return ControlServer::Start(
        path, [this](const std::string& line) { return calls.Run(line); }, error);
  }

  testing::TempRoot root;
  std::string path = root.File("ctl.sock");
  CallModel calls{DefaultModel(), 0x13200};
};

TEST_F(ControlServerTest, EveryLineGetsOneAnswer) {
  std::string error;
  auto server = Serve(&error);
  ASSERT_TRUE(server) << error;

  std::vector<std::string> answers;
  ASSERT_TRUE(
      SendActions(path, {"dial 101 102", "answer 999", "state 101", "", "  answer 102  ", "state"},
                  answers, &error))
      << error;
  EXPECT_EQ(answers,
            (std::vector<std::string>{"ok", "error: no device \"999\"", "ok 101 ringback with 102",
                                      "error: empty action", "ok",
                                      "ok 101 connected with 102; 102 connected with 101"}));

  // A second listener on the same path is refused while the first one runs.
  auto second = Serve(&error);
  EXPECT_FALSE(second);
  EXPECT_EQ(error, path + ": another program listens there");

  // Gone with the server: the socket file and the service.
  server.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  answers.clear();
  EXPECT_FALSE(SendActions(path, {"state"}, answers, &error));
  EXPECT_TRUE(answers.empty());
  EXPECT_NE(error.find(path), std::string::npos) << error;
}

// A line longer than the socket takes gets one short answer and ends the connection: no piece
// of it runs as an action of its own.
TEST_F(ControlServerTest, AnOverlongLineIsRefusedWhole) {
  std::string error;
  auto server = Serve(&error);
  ASSERT_TRUE(server) << error;
  auto client = platform::LocalStream::Connect(path, &error);
  ASSERT_TRUE(client) << error;
  // Pieces of 4096 bytes would run "dial 101 102" and then "state". The writer may find the
  // connection closed before it is done.
  client->Write(std::string(1 << 20, ' ') + "dial 101 102\nstate\n");
  std::string answer;
  ASSERT_EQ(client->ReadLine(answer, kSafetyMs), platform::LocalStream::ReadResult::Line);
  EXPECT_EQ(answer, "error: line longer than 4096 bytes; closing the connection");
  EXPECT_EQ(client->ReadLine(answer, kSafetyMs), platform::LocalStream::ReadResult::Closed);
  // A line of the largest size is still one action.
  std::vector<std::string> answers;
  ASSERT_TRUE(SendActions(path, {"state" + std::string(4091, ' ')}, answers, &error)) << error;
  EXPECT_EQ(answers, std::vector<std::string>{"ok all idle"});
}

TEST_F(ControlServerTest, CtlCommandPrintsAnswersAndExitsByThem) {
  std::string error;
  auto server = Serve(&error);
  ASSERT_TRUE(server) << error;

  struct Case {
    std::vector<std::string> actions;
    int status;
    std::string output;
  };
  const Case cases[] = {
      {{"dial 101 102"}, 0, "ok\n"},
      {{"answer 101"}, 1, "error: 101 is not ringing (it is ringback with 102)\n"},
      {{"answer 102", "state 102"}, 0, "ok\nok 102 connected with 101\n"},
      {{"hangup 102", "hangup 102", "hangup 101"}, 1, "ok\nerror: 102 is on-hook already\nok\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"ctl", path};
    args.insert(args.end(), c.actions.begin(), c.actions.end());
    CommandResult r = RunSim(args);
    EXPECT_EQ(r.status, c.status) << c.actions.front();
    EXPECT_EQ(r.output, c.output) << c.actions.front();
  }
  server.reset();
  CommandResult gone = RunSim({"ctl", path, "state"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.output.rfind("qrvn-pbxsim: " + path + ": ", 0), 0u) << gone.output;
  EXPECT_EQ(RunSim({"ctl", path}).status, 2);
}

TEST(ControlSocket, SimulatorRunsActionsAndTheTrafficGenerator) {
  testing::TempRoot root;
  // The generator's time is a manual clock: the test moves it until every call has ended.
  platform::ManualClock clock;
  platform::ScopedClock useClock(clock);
  std::string pty, error;
  auto sim = Simulator::OnPseudoTerminal(DefaultModel(), {}, nullptr, &pty, &error);
  ASSERT_TRUE(sim) << error;
  ASSERT_TRUE(sim->Start());
  std::string path = root.File("ctl.sock");
  ASSERT_TRUE(sim->StartControl(path, &error)) << error;

  std::vector<std::string> answers;
  ASSERT_TRUE(SendActions(path, {"traffic", "dial 101 102", "hangup 101"}, answers, &error))
      << error;
  EXPECT_EQ(answers, (std::vector<std::string>{"ok no traffic", "ok", "ok"}));

  TrafficOptions options;
  options.callsPerMinute = 120;
  options.seed = 5;
  options.maxCalls = 20;
  ASSERT_TRUE(sim->StartTraffic(options));
  EXPECT_FALSE(sim->StartTraffic(options));  // one generator at a time
  for (int round = 0; round < 100000 && !sim->TrafficDone(); ++round) {
    clock.Advance(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(sim->TrafficDone());
  answers.clear();
  ASSERT_TRUE(SendActions(path, {"traffic", "state"}, answers, &error)) << error;
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].rfind("ok finished: 20 calls (", 0), 0u) << answers[0];
  EXPECT_EQ(answers[1], "ok all idle");

  // Without an end of its own it runs until told to stop; the calls it started end then.
  options.maxCalls = 0;
  ASSERT_TRUE(sim->StartTraffic(options));
  for (int round = 0; round < 300; ++round) {
    clock.Advance(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  answers.clear();
  ASSERT_TRUE(SendActions(path, {"traffic stop", "state"}, answers, &error)) << error;
  EXPECT_EQ(answers[0].rfind("ok finished: ", 0), 0u) << answers[0];
  EXPECT_EQ(answers[1], "ok all idle");

  // The control socket starts one too, once its words make sense.
  const std::string usage = "error: usage: traffic start CALLS_PER_MINUTE [SEED]";
  answers.clear();
  ASSERT_TRUE(
      SendActions(path,
                  {"traffic start", "traffic start 0", "traffic start fast", "traffic start 60 7 8",
                   "traffic start 60 x", "traffic start 60 7", "traffic start 60", "traffic stop"},
                  answers, &error))
      << error;
  ASSERT_EQ(answers.size(), 8u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(answers[i], usage) << i;
  EXPECT_EQ(answers[5], "ok");
  EXPECT_EQ(answers[6], "error: the traffic generator runs already");
  EXPECT_EQ(answers[7].rfind("ok finished: ", 0), 0u) << answers[7];

  // No more calls than the fastest link carries; the answer says how many and why.
  const std::string tooFast =
      "error: at most 576 calls a minute: the fastest link (19200 baud) carries 1920 bytes a "
      "second, and a call's events take 200 or more";
  answers.clear();
  ASSERT_TRUE(SendActions(path,
                          {"traffic start 999999999", "traffic start 577", "traffic start inf",
                           "traffic start 576.5 3", "traffic start 576 3", "traffic stop"},
                          answers, &error))
      << error;
  ASSERT_EQ(answers.size(), 6u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(answers[i], tooFast) << i;
  EXPECT_EQ(answers[4], "ok");
  EXPECT_EQ(answers[5].rfind("ok finished: ", 0), 0u) << answers[5];
  sim->Stop();
}

// The command line takes no more traffic than the control socket, and repeats only the start
// of a bad value.
TEST(CommandLine, TrafficRateAndBadNumbersAreRefused) {
  const std::string tooFast = "qrvn-pbxsim: --traffic: at most 576 calls a minute";
  for (const char* rate : {"999999999", "577"}) {
    CommandResult r = RunSim({"--traffic", rate});
    EXPECT_EQ(r.status, 2) << rate;
    EXPECT_EQ(r.output.rfind(tooFast, 0), 0u) << r.output;
  }
  CommandResult r = RunSim({"--traffic", std::string(1 << 16, '7') + "x"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.output, "qrvn-pbxsim: --traffic: needs a number, got \"" + std::string(40, '7') +
                          "...\"\nUsage: qrvn-pbxsim [OPTIONS] [SUBCOMMAND]\n");
}

// A mistake anywhere on the command line ends the program before it opens, registers or
// listens on anything.
TEST(CommandLine, AMistakeStartsNoSimulator) {
  testing::TempRoot root;
  const std::string socket = root.File("pbx.sock");
  for (const char* mistake : {"--bogus", "--seed=x"}) {
    CommandResult r = RunSim({"--register", "COM6", "--control", socket, mistake});
    EXPECT_EQ(r.status, 2) << mistake;
    EXPECT_NE(r.output.find(std::string(mistake).substr(0, 6)), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("/dev/"), std::string::npos) << r.output;
    EXPECT_FALSE(std::filesystem::exists(root.File("registry.reg"))) << mistake;
    EXPECT_FALSE(std::filesystem::exists(socket)) << mistake;
  }
}

}  // namespace
}  // namespace qrvn::pbxsim

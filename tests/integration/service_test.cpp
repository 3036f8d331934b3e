// The telephony service end to end: the provider it keeps running talks to the PBX simulator
// over the real link driver on a pseudo-terminal, and clients use the service's socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/cli/cli.h"
#include "host/lib/provider_list.h"
#include "host/service/telephony_service.h"
#include "pbxsim/control.h"
#include "pbxsim/model.h"
#include "pbxsim/simulator.h"
#include "platform/local_socket.h"
#include "platform/pty.h"
#include "platform/registry.h"
#include "tests/integration/service_fixture.h"
#include "tests/integration/simulated_pbx.h"
#include "tests/support/shell_signals.h"
#include "tests/support/temp_root.h"

extern char** environ;

namespace {

using json = nlohmann::json;
using qrvn::platform::RegResult;
using qrvn::testing::Client;
using ServiceEndToEnd = qrvn::testing::ServiceEndToEnd;

TEST_F(ServiceEndToEnd, ClientListsLinesAndCallsAndFollowsACall) {
  StartService();
  Client client(service_->SocketPath());
  WaitUntilUp(client);
  const json lines = client.Call("lines")["result"];
  ASSERT_GT(lines.size(), 3u);
  bool ext101 = false;
  for (const json& line : lines) {
    if (line["name"] == "EXT0101") ext101 = line["inService"] == true;
  }
  EXPECT_TRUE(ext101) << lines;

  Act("dial 101 102");
  const json ringback = client.WaitFor(
      "event", {{"line", "EXT0101"}, {"message", "LINE_CALLSTATE"}, {"state", "RINGBACK"}});
  ASSERT_FALSE(ringback.is_null());
  const json callId = ringback["params"]["callId"];
  const json calls = client.Call("calls", {{"line", "EXT0101"}})["result"];
  ASSERT_EQ(calls.size(), 1u) << calls;
  EXPECT_EQ(calls[0]["callId"], callId);
  EXPECT_EQ(calls[0]["state"], "RINGBACK");
  EXPECT_EQ(calls[0]["caller"], "101") << calls;
  EXPECT_EQ(calls[0]["called"], "102") << calls;
  const json call = client.Call("call", {{"call", callId}})["result"];
  EXPECT_EQ(call["status"]["callState"], "RINGBACK") << call;

  Act("answer 102");
  ASSERT_FALSE(client.WaitFor("event", {{"callId", callId}, {"state", "CONNECTED"}}).is_null());
  EXPECT_EQ(client.Call("call", {{"call", callId}})["result"]["status"]["callState"], "CONNECTED");
  Act("hangup 101");
  ASSERT_FALSE(client.WaitFor("event", {{"callId", callId}, {"state", "IDLE"}}).is_null());
  EXPECT_TRUE(client.Call("calls", {{"line", "EXT0101"}})["result"].empty());
  Act("hangup 102");
}

TEST_F(ServiceEndToEnd, SimulatorStopsAndStartsAndTheProviderComesBack) {
  StartService();
  Client client(service_->SocketPath());
  WaitUntilUp(client);

  sim_->Stop();  // the PBX is switched off
  const json down = client.WaitFor("provider-down");
  ASSERT_FALSE(down.is_null());
  EXPECT_FALSE(down["params"]["reason"].get<std::string>().empty()) << down;
  ASSERT_TRUE(sim_->Start());  // and on again
  std::string error;
  ASSERT_TRUE(sim_->StartControl(control_, &error)) << error;
  ASSERT_FALSE(client.WaitFor("provider-up").is_null());

  // The extension's state follows the PBX's reports after the start-up: wait for it.
  bool inService = false;
  json lines;
  for (int i = 0; i < 2000 && !inService; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lines = client.Call("lines")["result"];
    for (const json& line : lines) {
      if (line["name"] == "EXT0101") inService = line["inService"] == true;
    }
  }
  EXPECT_TRUE(inService) << lines;
  Act("dial 101 102");
  EXPECT_FALSE(client.WaitFor("event", {{"line", "EXT0101"}, {"state", "RINGBACK"}}).is_null());
  Act("hangup 101");
}

TEST_F(ServiceEndToEnd, SigtermDuringACallEndsCleanly) {
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  qrvn::cli::CommandIo io{in, out, err};
  int status = -1;
  const std::vector<std::string> args = {"serve"};
  std::thread serve([&] { status = qrvn::cli::RunCli(args, io); });
  const std::string socket = root_.File("run/qrvn.sock");
  std::unique_ptr<Client> client;
  for (int i = 0; i < 2000 && !client; ++i) {
    if (std::filesystem::exists(socket)) {
      client = std::make_unique<Client>(socket);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_NE(client, nullptr);
  WaitUntilUp(*client);
  Act("dial 101 102");
  Act("answer 102");
  ASSERT_FALSE(client->WaitFor("event", {{"line", "EXT0101"}, {"state", "CONNECTED"}}).is_null());

  std::raise(SIGTERM);
  serve.join();
  EXPECT_EQ(status, 0) << err.str();
  EXPECT_NE(err.str().find("stopped: lines closed, providers shut down, socket removed"),
            std::string::npos)
      << err.str();
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_TRUE(client->Ended());
}

// A PBX that never answers keeps the provider's start busy for a minute: a stop does not wait.
TEST_F(ServiceEndToEnd, StopWhileAProviderStartsEndsAtOnce) {
  std::string error;
  auto silent = qrvn::platform::PseudoTerminal::Create(&error);
  ASSERT_NE(silent, nullptr) << error;
  ASSERT_TRUE(qrvn::pbxsim::RegisterComPort("COM2", silent->SlavePath(), &error)) << error;
  ASSERT_EQ(qrvn::host::RemoveProvider(1), RegResult::Ok);
  RegisterProvider(2, 600000);  // each unanswered message waits ten (scaled) minutes

  const std::string logPath = root_.File("serve.log");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(log, 2);
    execl(QRVN_BINARY, "qrvn", "serve", static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string socket = root_.File("run/qrvn.sock");
  for (int i = 0; i < 2000 && !std::filesystem::exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(socket));
  Client client(socket);
  std::string state;
  for (int i = 0; i < 2000 && state != "starting"; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state = client.Call("providers")["result"][0]["state"];
  }
  ASSERT_EQ(state, "starting");
  kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(std::filesystem::exists(socket)) << "socket removed";
  std::ifstream logFile(logPath);
  const std::string log((std::istreambuf_iterator<char>(logFile)),
                        std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("a provider is still starting; ending without waiting for it"),
            std::string::npos)
      << log;
}

// Whether a process has blocked or caught SIGTERM: from then on a SIGTERM is its to answer.
bool TakesCareOfSigterm(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const uint64_t bit = uint64_t{1} << (SIGTERM - 1);
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigCgt:", 0) == 0) {
      if ((std::stoull(line.substr(7), nullptr, 16) & bit) != 0) return true;
    }
  }
  return false;
}

// Starts `qrvn serve` with its standard error in logPath and the variables of extraEnvironment
// added; the stop signals act as they would from a shell or a service manager, whatever the
// test runner blocks or ignores. The process ID, or -1.
pid_t SpawnServe(const std::string& logPath, const std::vector<std::string>& extraEnvironment) {
  std::vector<std::string> environment = extraEnvironment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  const qrvn::testing::ShellSignals signals;
  char* argv[] = {const_cast<char*>(QRVN_BINARY), const_cast<char*>("serve"), nullptr};
  pid_t child = -1;
  if (posix_spawn(&child, QRVN_BINARY, &actions, signals.Get(), argv, envp.data()) != 0) child = -1;
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

// `qrvn serve` stopped by SIGTERM at any moment of its start-up ends with status 0 and removes
// its socket: while it is still being loaded (held there by a preloaded library, as a busy
// machine holds it), as soon as it has taken charge of the signal, while it takes its lock
// and socket, and while the provider starts against the PBX.
TEST_F(ServiceEndToEnd, SigtermEarlyInTheStartUpEndsCleanly) {
  const std::string socket = root_.File("run/qrvn.sock");
  const std::string logPath = root_.File("serve.log");
  const std::string gate = root_.File("loading");
  for (int delayMs : {-1, 0, 1, 5, 20, 100, 300}) {
    SCOPED_TRACE(delayMs < 0 ? std::string("while loading") : std::to_string(delayMs) + " ms");
    std::vector<std::string> environment;
    if (delayMs < 0) {
      // A sanitizer's runtime would refuse to come after the preloaded library.
      const char* asan = std::getenv("ASAN_OPTIONS");
      environment = {"LD_PRELOAD=" QRVN_SLOW_START_PRELOAD, "QRVN_TEST_SLOW_START=" + gate,
                     "ASAN_OPTIONS=verify_asan_link_order=0" +
                         (asan != nullptr ? ":" + std::string(asan) : std::string())};
    }
    const pid_t child = SpawnServe(logPath, environment);
    ASSERT_GT(child, 0);
    if (delayMs < 0) {
      for (int i = 0; i < 10000 && !std::filesystem::exists(gate); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_TRUE(std::filesystem::exists(gate)) << "the preloaded library did not run";
      kill(child, SIGTERM);
      std::filesystem::remove(gate);
    } else {
      for (int i = 0; i < 100000 && !TakesCareOfSigterm(child); ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      kill(child, SIGTERM);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::ifstream logFile(logPath);
    const std::string log((std::istreambuf_iterator<char>(logFile)),
                          std::istreambuf_iterator<char>());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                : "status " + std::to_string(WEXITSTATUS(status)))
        << "\n"
        << log;
    EXPECT_FALSE(std::filesystem::exists(socket)) << "socket removed";
  }
}

}  // namespace

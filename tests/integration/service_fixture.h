// The telephony service end to end, for the tests that use it: the PBX simulator on COM1, the
// provider installed for it, the service started in-process, and a JSON-RPC client of its
// socket that keeps the notifications it passes while it waits for an answer.
#pragma once

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/lib/provider_list.h"
#include "host/service/telephony_service.h"
#include "pbxsim/control.h"
#include "pbxsim/simulator.h"
#include "platform/local_socket.h"
#include "platform/registry.h"
#include "tests/integration/simulated_pbx.h"
#include "tests/support/temp_root.h"

namespace qrvn::testing {

using json = nlohmann::json;

// Generous bound on a wait that only a failing test reaches (events cross the simulator, the
// link driver and the provider's threads).
inline constexpr uint32_t kGuardMs = 60000;

class Client {
 public:
  explicit Client(const std::string& path) {
    std::string error;
    stream_ = platform::LocalStream::Connect(path, &error);
    EXPECT_NE(stream_, nullptr) << error;
  }
  json Read() {
    std::string line;
    if (!stream_ ||
        stream_->ReadLine(line, kGuardMs, 1 << 20) != platform::LocalStream::ReadResult::Line) {
      return nullptr;
    }
    return json::parse(line);
  }
  json Call(const std::string& method, json params = json::object()) {
    const int id = ++lastId_;
    stream_->Write(
        json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n");
    for (;;) {
      json message = Read();
      if (message.is_null() || message.value("id", json()) == id) return message;
      seen_.push_back(message);
    }
  }
  // Waits for a notification of method whose params contain every field of match; the
  // notifications before it are dropped.
  json WaitFor(const std::string& method, const json& match = json::object()) {
    return Find(method, match, true);
  }
  // The same in any order: only the one found is taken, the others stay for later waits.
  json Take(const std::string& method, const json& match = json::object()) {
    return Find(method, match, false);
  }
  bool Ended() {
    std::string line;
    for (;;) {
      auto r = stream_->ReadLine(line, kGuardMs);
      if (r != platform::LocalStream::ReadResult::Line)
        return r == platform::LocalStream::ReadResult::Closed;
    }
  }

 private:
  json Find(const std::string& method, const json& match, bool dropEarlier) {
    for (size_t i = 0;; ++i) {
      if (i == seen_.size()) {
        json message = Read();
        if (message.is_null()) return nullptr;
        seen_.push_back(message);
      }
      const json& m = seen_[i];
      if (m.value("method", "") != method) continue;
      bool all = true;
      for (const auto& [key, value] : match.items())
        all = all && m["params"].value(key, json()) == value;
      if (all) {
        json found = m;
        seen_.erase(dropEarlier ? seen_.begin() : seen_.begin() + static_cast<long>(i),
                    seen_.begin() + static_cast<long>(i) + 1);
        return found;
      }
    }
  }

  std::unique_ptr<platform::LocalStream> stream_;
  std::vector<json> seen_;
  int lastId_ = 0;
};

class ServiceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    sim_ = qrvn::testing::StartSimulatedPbx(
        root_,
        [this](const std::string& line) {
          std::lock_guard lock(logMutex_);
          simLog_ += line + "\n";
        },
        control_, error, PbxModel());
    ASSERT_NE(sim_, nullptr) << error;
    if (InstallsProvider()) RegisterProvider(1);
  }

  // Whether SetUp installs the provider for the simulator (the tests of installation do not).
  virtual bool InstallsProvider() const { return true; }
  // The PBX the simulator plays.
  virtual qrvn::pbxsim::Model PbxModel() const { return qrvn::pbxsim::DefaultModel(); }

  void TearDown() override {
    if (service_) service_->Stop();
    if (sim_) sim_->Stop();
    if (!HasFailure()) return;
    std::lock_guard logLock(logMutex_);
    std::fprintf(stderr, "simulator log:\n%s\nservice log:\n%s", simLog_.c_str(),
                 serviceLog_.c_str());
  }

  // Installs the provider on COMn; timeoutMs (when not 0) is how long it waits for a reply.
  void RegisterProvider(uint32_t comPort, uint32_t timeoutMs = 0) {
    platform::RegistryKey key;
    std::string error;
    ASSERT_TRUE(InstallProviderOn(comPort, key, error)) << error;
    key.SetDword("KEEPALIVETIME", 2);  // a lost PBX is noticed within two (scaled) seconds
    if (timeoutMs != 0) key.SetDword("TIMEOUT", timeoutMs);
    // The number a message-waiting request names as the one to call back: the reception.
    const uint8_t callBack[8] = {'1', '0', '1', 0, 0, 0, 0, 0};
    key.SetBinary("MSGWAITCALLBACK", callBack);
  }

  // Starts the service; its first start of the provider learns the line count and fails, the
  // next one, a (scaled) second later, brings the lines up.
  void StartService() {
    service_ = std::make_unique<qrvn::service::TelephonyService>(qrvn::service::ServiceOptions{},
                                                                 [this](const std::string& line) {
                                                                   std::lock_guard lock(logMutex_);
                                                                   serviceLog_ += line + "\n";
                                                                 });
    std::string error;
    ASSERT_TRUE(service_->Start(&error)) << error;
  }

  void Act(const std::string& action) {
    std::vector<std::string> answers;
    std::string error;
    ASSERT_TRUE(qrvn::pbxsim::SendActions(control_, {action}, answers, &error)) << error;
    ASSERT_EQ(answers, std::vector<std::string>{"ok"}) << action;
  }

  // Starts `qrvn serve` in a process of its own and waits until its provider is up. The
  // service dies with the test: left behind, it would take the next test's port of the same
  // name.
  pid_t StartServeProcess() {
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      execl(QRVN_BINARY, "qrvn", "serve", static_cast<char*>(nullptr));
      _exit(127);
    }
    const std::string socket = root_.File("run/qrvn.sock");
    for (int i = 0; i < 3000; ++i) {
      if (std::filesystem::exists(socket)) {
        Client client(socket);
        if (client.Call("providers")["result"][0]["state"] == "up") return child;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the service did not bring its provider up";
    return child;
  }

  // Kills a service started by StartServeProcess with SIGKILL and waits for it.
  void KillServeProcess(pid_t serve) {
    kill(serve, SIGKILL);
    int status = 0;
    EXPECT_EQ(waitpid(serve, &status, 0), serve);
    // A killed service leaves its socket file behind; the next one must not be taken for up
    // before it replaced it.
    std::filesystem::remove(root_.File("run/qrvn.sock"));
  }

  // Subscribes client to everything and waits until the provider is up.
  void WaitUntilUp(Client& client) {
    ASSERT_EQ(client.Call("subscribe")["result"]["subscriptions"][0]["lines"], "all");
    if (client.Call("providers")["result"][0]["state"] != "up") {
      ASSERT_FALSE(client.WaitFor("provider-up").is_null());
    }
  }

  qrvn::testing::TempRoot root_;
  std::unique_ptr<qrvn::pbxsim::Simulator> sim_;
  std::string control_;
  std::unique_ptr<qrvn::service::TelephonyService> service_;
  std::mutex logMutex_;
  std::string simLog_;
  std::string serviceLog_;
};

// A service end to end with one subscribed client, for the tests of calls.
class CallEndToEnd : public ServiceEndToEnd {
 protected:
  // Starts the service and a subscribed client, and waits until the lines are up.
  Client& Ready() {
    StartService();
    client_ = std::make_unique<Client>(service_->SocketPath());
    WaitUntilUp(*client_);
    return *client_;
  }
  // The result of a method, failing the test on an error answer.
  json Result(const std::string& method, const json& params) {
    const json answer = client_->Call(method, params);
    EXPECT_TRUE(answer.contains("result")) << method << " " << params << ": " << answer;
    return answer.value("result", json());
  }
  // Waits for the call state of a call (by call ID) or of a line's call (by name), whatever
  // came before it.
  json WaitForState(const json& match, const std::string& state) {
    json wanted = match;
    wanted["message"] = "LINE_CALLSTATE";  // every event of a call carries its state
    wanted["state"] = state;
    const json event = client_->Take("event", wanted);
    EXPECT_FALSE(event.is_null()) << "no " << state << " for " << match
                                  << "; the calls now: " << client_->Call("calls")["result"];
    return event.is_null() ? json() : event["params"];
  }
  // An internal call from 101 to 102, answered at 102 and hung up at both ends.
  void AnsweredCallFrom101To102() {
    Act("dial 101 102");
    WaitForState({{"line", "EXT0102"}}, "OFFERING");
    Act("answer 102");
    WaitForState({{"line", "EXT0101"}}, "CONNECTED");
    Act("hangup 101");
    Act("hangup 102");
  }
  // The service's call on a line, or null.
  json CallOn(const std::string& line) {
    const json calls = Result("calls", {{"line", line}});
    return calls.empty() ? json() : calls[0];
  }
  // What the simulated PBX says of a device ("102 idle, dnd").
  std::string PbxState(const std::string& device) {
    std::vector<std::string> answers;
    std::string error;
    EXPECT_TRUE(qrvn::pbxsim::SendActions(control_, {"state " + device}, answers, &error)) << error;
    return answers.empty() ? std::string() : answers[0];
  }

  std::unique_ptr<Client> client_;
};

}  // namespace qrvn::testing

// The simulator's COM registration lives exactly as long as the simulator: removed when it
// ends (also on a stop signal), refused to a second simulator while the first runs, taken
// over from one that died. Most cases run the real qrvn-pbxsim command.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "pbxsim/simulator.h"
#include "platform/registry.h"
#include "platform/serial.h"
#include "tests/pbxsim/sim_test_support.h"
#include "tests/support/shell_signals.h"
#include "tests/support/temp_root.h"

extern char** environ;

namespace qrvn::pbxsim {
namespace {

using testing_calls::kSafetyMs;

// The registered device of a COM name; empty when there is no value.
std::string Registered(const std::string& comName) {
  platform::RegistryKey key;
  std::string device;
  if (platform::RegistryKey::Open("SOFTWARE\\Qrvn\\Ports", platform::RegAccess::Read, key) !=
          platform::RegResult::Ok ||
      key.QueryString(comName, device) != platform::RegResult::Ok) {
    return "";
  }
  return device;
}

// One qrvn-pbxsim process (--quiet), its standard output and error on one pipe.
class SimProcess {
 public:
  explicit SimProcess(const std::vector<std::string>& options) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    out_ = fds[0];
    std::vector<std::string> args = {QRVN_PBXSIM_BIN, "--quiet"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    const testing::ShellSignals signals;
    if (posix_spawn(&pid_, argv[0], &actions, signals.Get(), argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
  }
  ~SimProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // The next line of its output, without the newline; empty once the output has ended.
  std::string ReadLine() {
    std::string line;
    char c = 0;
    while (Next(c) && c != '\n') line += c;
    return line;
  }

  // Everything it writes until it closes its output.
  std::string ReadAll() {
    std::string text;
    char c = 0;
    while (Next(c)) text += c;
    return text;
  }

  // Waits for its first line, "... on /dev/pts/N (registered as COMn)"; the device path.
  std::string WaitRegistered(const std::string& comName) {
    std::string line = ReadLine();
    EXPECT_NE(line.find("(registered as " + comName + ")"), std::string::npos) << line;
    size_t on = line.find(" on ");
    size_t end = line.find(" (registered");
    if (on == std::string::npos || end == std::string::npos || end < on) return "";
    return line.substr(on + 4, end - on - 4);
  }

  void Signal(int signal) const { kill(pid_, signal); }

  // Waits for the process to end; its exit code, or 128 + the signal that ended it.
  int Wait() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  bool Next(char& c) {
    pollfd p{out_, POLLIN, 0};
    return out_ >= 0 && poll(&p, 1, kSafetyMs) > 0 && read(out_, &c, 1) == 1;
  }

  pid_t pid_ = -1;
  int out_ = -1;
};

TEST(PbxSimRegistration, EndingSimulatorRemovesItsValue) {
  testing::TempRoot root;
  // The normal end: a scenario that is over at once.
  std::string scenario = root.File("short.txt");
  std::ofstream(scenario) << "log done\n";
  SimProcess brief({"--register", "com5", "--scenario", scenario, "--exit-after-scenario"});
  EXPECT_FALSE(brief.WaitRegistered("COM5").empty());
  EXPECT_EQ(brief.Wait(), 0);
  EXPECT_EQ(Registered("COM5"), "");

  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    SimProcess sim({"--register", "COM1"});
    std::string device = sim.WaitRegistered("COM1");
    ASSERT_FALSE(device.empty());
    EXPECT_EQ(Registered("COM1"), device);
    sim.Signal(signal);
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_EQ(Registered("COM1"), "");
  }
}

TEST(PbxSimRegistration, SecondSimulatorIsRefusedWhileTheFirstRuns) {
  testing::TempRoot root;
  SimProcess first({"--register", "COM2"});
  std::string device = first.WaitRegistered("COM2");
  ASSERT_FALSE(device.empty());

  SimProcess second({"--register", "com2"});
  std::string said = second.ReadAll();
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_EQ(said, "qrvn-pbxsim: COM2 is held by a running simulator on " + device + " (" +
                      root.File("run/COM2.lock") + ")\n");
  EXPECT_EQ(Registered("COM2"), device);

  // Another name is free.
  SimProcess other({"--register", "COM3"});
  EXPECT_FALSE(other.WaitRegistered("COM3").empty());

  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(Registered("COM2"), "");
}

TEST(PbxSimRegistration, DeadSimulatorsRegistrationIsTakenOver) {
  testing::TempRoot root;
  SimProcess crashed({"--register", "COM4"});
  std::string stale = crashed.WaitRegistered("COM4");
  ASSERT_FALSE(stale.empty());
  crashed.Signal(SIGKILL);
  EXPECT_EQ(crashed.Wait(), 128 + SIGKILL);
  EXPECT_EQ(Registered("COM4"), stale) << "nothing could clean up after it";

  SimProcess next({"--register", "COM4"});
  std::string device = next.WaitRegistered("COM4");
  ASSERT_FALSE(device.empty());
  EXPECT_EQ(Registered("COM4"), device);
  next.Signal(SIGTERM);
  EXPECT_EQ(next.Wait(), 0);
  EXPECT_EQ(Registered("COM4"), "");
}

// A simulator killed with SIGKILL leaves its registration, and the kernel hands its
// pseudo-terminal's number to the next program that asks for one (a terminal nobody logs in
// on). Whoever opens the COM port then is refused, with the stale registration named, and
// not a byte reaches that terminal; a simulator that takes the name over is opened again.
TEST(PbxSimRegistration, KilledSimulatorsRegistrationReachesNoOtherTerminal) {
  testing::TempRoot root;
  SimProcess crashed({"--register", "COM1"});
  const std::string stale = crashed.WaitRegistered("COM1");
  ASSERT_FALSE(stale.empty());
  crashed.Signal(SIGKILL);
  EXPECT_EQ(crashed.Wait(), 128 + SIGKILL);
  ASSERT_EQ(Registered("COM1"), stale);

  // New terminals until one has the dead simulator's name (the kernel gives the lowest free).
  std::vector<int> masters;
  int unrelated = -1;
  for (int i = 0; i < 64 && unrelated < 0; ++i) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    masters.push_back(master);
    char name[64] = {};
    if (grantpt(master) == 0 && unlockpt(master) == 0 &&
        ptsname_r(master, name, sizeof name) == 0 && stale == name) {
      unrelated = master;
    }
  }
  ASSERT_GE(unrelated, 0) << "the kernel gave " << stale << " to somebody else meanwhile";
  const int terminal = open(stale.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);  // its user
  ASSERT_GE(terminal, 0);

  for (int retry = 0; retry < 3; ++retry) {
    std::string error;
    platform::SerialOpenError why = platform::SerialOpenError::None;
    EXPECT_EQ(platform::SerialPort::OpenCom(1, &error, &why), nullptr);
    EXPECT_EQ(why, platform::SerialOpenError::StaleRegistration);
    EXPECT_EQ(error, stale +
                         ": not opened: COM1 is a stale registration (the program that made "
                         "it has ended: nobody holds " +
                         root.File("run/COM1.lock") +
                         "), and the device may now be somebody else's terminal");
  }
  pollfd p{unrelated, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "a byte reached the unrelated terminal";
  close(terminal);
  for (int master : masters) close(master);

  SimProcess next({"--register", "COM1"});
  const std::string device = next.WaitRegistered("COM1");
  ASSERT_FALSE(device.empty());
  std::string error;
  EXPECT_NE(platform::SerialPort::OpenCom(1, &error), nullptr) << error;
}

TEST(PbxSimRegistration, ClaimKeepsAValueSomebodyElseWroteSince) {
  testing::TempRoot root;
  std::string error;
  auto claim = ComRegistration::Claim("com07", "/dev/pts/70", &error);
  ASSERT_NE(claim, nullptr) << error;
  EXPECT_EQ(claim->ComName(), "COM7");
  EXPECT_EQ(Registered("COM7"), "/dev/pts/70");
  // The lock holds within one process as well.
  EXPECT_EQ(ComRegistration::Claim("COM7", "/dev/pts/71", &error), nullptr);
  EXPECT_NE(error.find("held by a running simulator on /dev/pts/70"), std::string::npos) << error;

  ASSERT_TRUE(RegisterComPort("COM7", "/dev/ttyUSB0", &error)) << error;
  claim.reset();
  EXPECT_EQ(Registered("COM7"), "/dev/ttyUSB0");

  for (const char* bad : {"COM", "COM0", "COM00", "LPT1", "COM1a", "COM-1", "COM99999999999"}) {
    EXPECT_EQ(ComRegistration::Claim(bad, "/dev/pts/70", &error), nullptr) << bad;
    EXPECT_NE(error.find("is not a port name like COM1"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace qrvn::pbxsim

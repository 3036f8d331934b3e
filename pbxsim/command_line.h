// The command line of qrvn-pbxsim: the simulator's settings, or `ctl PATH ACTION...` for a
// running simulator's control socket.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qrvn::pbxsim {

// What a simulator runs with; the defaults are those of a command line without options.
struct SimulatorSettings {
  std::string registerAs;  // --register COMn
  std::string device;      // --device PATH; empty: a new pseudo-terminal
  uint32_t baud = 9600;
  bool pace = false;
  std::string modelFile;  // --model FILE
  std::string preset;     // --preset NAME; empty: the default PBX
  bool refuseBinary = false;
  std::string scenarioFile;
  bool exitAfterScenario = false;
  std::string controlPath;
  std::string accounting = "on";  // on, off, records or smdr
  uint32_t trafficRate = 0;       // calls a minute; 0: no generated calls
  uint32_t seed = 1;
  uint32_t trafficCalls = 0;  // 0: no end
  uint32_t fragment = 0;
  uint32_t replyDelayMs = 0;
  uint32_t ackTimeoutMs = 2000;
  bool noPollAnswer = false;
  bool noReset = false;
  std::string logFile;  // empty: standard error
  bool trace = false;
  bool quiet = false;
  bool checkOnly = false;
};

// A parsed command line: a simulator to run, actions for a control socket, or the end.
struct SimulatorCommandLine {
  std::optional<int> status;  // the exit status when the command line ends the program here
  bool control = false;       // `ctl PATH ACTION...` rather than a simulator
  SimulatorSettings settings;
  std::string controlSocket;         // ctl's PATH
  std::vector<std::string> actions;  // ctl's actions, one per argument
};

// Parses qrvn-pbxsim's arguments (without the program's name); help, the version and
// mistakes are written to out and err.
SimulatorCommandLine ParseSimulatorArgs(std::span<const std::string> args, std::ostream& out,
                                        std::ostream& err);

}  // namespace qrvn::pbxsim

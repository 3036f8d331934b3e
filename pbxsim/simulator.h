// A running simulated PBX: a line, the PBX's answers, the link protocol, the call model and
// what drives it (a scenario, the control socket, the traffic generator), started and stopped
// together. The call model's events go out through the link in the order of its transitions.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "pbxsim/control.h"
#include "pbxsim/line.h"
#include "pbxsim/link.h"
#include "pbxsim/model.h"
#include "pbxsim/pbx.h"
#include "pbxsim/scenario.h"
#include "pbxsim/traffic.h"
#include "platform/serial.h"
#include "platform/thread.h"

namespace qrvn::pbxsim {

class Simulator {
 public:
  // Takes the line; the model and options are fixed for the simulator's life. Accounting
  // records and SMDR lines are on (GetPbx().Calls().SetAccounting changes that).
  Simulator(std::unique_ptr<ByteLine> line, Model model, LinkOptions options, LogSink log);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // A simulator on a new pseudo-terminal; *slavePath gets the device the host opens.
  // nullptr with a reason in *error.
  static std::unique_ptr<Simulator> OnPseudoTerminal(Model model, LinkOptions options, LogSink log,
                                                     std::string* slavePath, std::string* error);

  // Starts answering on the line; false when the link threads cannot be had.
  bool Start();
  // Stops the scenario and the link.
  void Stop();
  // Runs a scenario on a thread of its own; false when one is running already.
  bool StartScenario(Scenario scenario);
  // True when no scenario is running (or it has finished).
  bool ScenarioDone() const { return scenarioDone_; }

  // Carries out one control line: a call model action, or "traffic" (what the generator has
  // done), "traffic start RATE [SEED]" and "traffic stop".
  Outcome Control(const std::string& line);
  // Opens the control socket at path; false with a one-line reason in *error.
  bool StartControl(const std::string& path, std::string* error);
  // Starts the traffic generator on a thread of its own; false when one runs already.
  bool StartTraffic(TrafficOptions options);
  // Stops the traffic generator; the calls it started end at once.
  void StopTraffic();
  // True when no traffic generator runs (or it has placed all its calls).
  bool TrafficDone() const { return trafficDone_; }

  Link& GetLink() { return *link_; }
  Pbx& GetPbx() { return pbx_; }
  ByteLine& GetLine() { return *line_; }

 private:
  // "traffic start RATE [SEED]" from the control socket.
  Outcome StartTrafficFromControl(const std::string& line);
  std::unique_ptr<ByteLine> line_;
  Pbx pbx_;
  LogSink log_;
  std::unique_ptr<Link> link_;
  Scenario scenario_;
  std::atomic<bool> stopScenario_{false};
  std::atomic<bool> scenarioDone_{true};
  platform::Thread scenarioThread_;
  std::unique_ptr<ControlServer> control_;
  std::mutex trafficMutex_;  // guards traffic_ against Control and StopTraffic
  std::unique_ptr<TrafficGenerator> traffic_;
  std::atomic<bool> trafficDone_{true};
  platform::Thread trafficThread_;
  platform::Thread timerThread_;  // runs the call model's timed work
};

// Writes REG_SZ "COMn" = path under HKLM\SOFTWARE\Qrvn\Ports, so that the host's COMn is
// this device; false with a reason in *error.
bool RegisterComPort(const std::string& comName, const std::string& path, std::string* error);

// A running simulator's hold on a COM name: the registration COMn = device, and its claim
// (platform::ComClaim, $QRVN_ROOT/run/COMn.lock) held for as long as the object lives. A
// second simulator cannot claim a name that is held; the claim of a simulator that died goes
// with its process, so its stale registration is taken over (and refused to whoever opens
// COMn meanwhile). The value is removed again when the claim ends, unless somebody has
// written another device there since.
class ComRegistration {
 public:
  // Takes the lock of comName ("com1" or "COM1") and registers path; nullptr with a one-line
  // reason in *error when the name is bad, held by a running simulator, or cannot be written.
  static std::unique_ptr<ComRegistration> Claim(const std::string& comName, const std::string& path,
                                                std::string* error);
  // Removes the registration when it still names this claim's device, then lets the lock go.
  ~ComRegistration();
  ComRegistration(const ComRegistration&) = delete;
  ComRegistration& operator=(const ComRegistration&) = delete;

  // The registry value's name, "COMn".
  const std::string& ComName() const { return comName_; }

 private:
  ComRegistration(std::unique_ptr<platform::ComClaim> claim, std::string comName, std::string path)
      : claim_(std::move(claim)), comName_(std::move(comName)), path_(std::move(path)) {}
  std::unique_ptr<platform::ComClaim> claim_;
  std::string comName_;
  std::string path_;
};

}  // namespace qrvn::pbxsim

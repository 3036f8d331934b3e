// qrvn-pbxsim: a simulated PBX on a pseudo-terminal or serial device.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "pbxsim/command_line.h"
#include "pbxsim/control.h"
#include "pbxsim/simulator.h"
#include "platform/signals.h"
#include "platform/sync.h"

namespace {

// qrvn-pbxsim ctl PATH ACTION...: one answer line per action on standard output.
int ControlClient(const std::string& path, const std::vector<std::string>& actions) {
  std::vector<std::string> answers;
  std::string error;
  bool reached = qrvn::pbxsim::SendActions(path, actions, answers, &error);
  bool allOk = reached;
  for (const std::string& answer : answers) {
    std::printf("%s\n", answer.c_str());
    allOk = allOk && answer.compare(0, 2, "ok") == 0;
  }
  if (!reached) std::fprintf(stderr, "qrvn-pbxsim: %s\n", error.c_str());
  return allOk ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qrvn::pbxsim;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const SimulatorCommandLine parsed = ParseSimulatorArgs(args, std::cout, std::cerr);
  if (parsed.status) return *parsed.status;
  std::cout.flush();
  if (parsed.control) return ControlClient(parsed.controlSocket, parsed.actions);
  const SimulatorSettings& settings = parsed.settings;

  Model model;
  std::string error;
  if (!settings.modelFile.empty()) {
    if (!LoadModel(settings.modelFile, model, &error)) {
      std::fprintf(stderr, "qrvn-pbxsim: %s\n", error.c_str());
      return 1;
    }
  } else if (!settings.preset.empty()) {
    model = DefaultModel(settings.preset);  // a known preset: the command line checked it
  } else {
    model = DefaultModel();
  }
  if (settings.refuseBinary) model.acceptBinary = false;

  Scenario scenario;
  if (!settings.scenarioFile.empty()) {
    Pbx probe(model);
    if (!Scenario::Load(settings.scenarioFile, probe, scenario, &error)) {
      std::fprintf(stderr, "qrvn-pbxsim: %s\n", error.c_str());
      return 1;
    }
  }
  if (settings.checkOnly) {
    std::printf("model %s (CTI %s): %zu extensions, %zu trunks, %zu groups; scenario %zu steps\n",
                model.name.c_str(), model.ctiVersion.c_str(), model.extensions.size(),
                model.trunks.size(), model.groups.size(), scenario.Steps().size());
    return 0;
  }

  // Watched from here on, so that a stop during the set-up still removes the registration.
  qrvn::platform::ManualResetEvent stop;
  qrvn::platform::StopSignalWatch signals([&stop](int) { stop.Set(); });
  if (!signals.Active()) {
    std::fprintf(stderr, "qrvn-pbxsim: cannot watch the stop signals\n");
    return 1;
  }

  std::ofstream logOut;
  if (!settings.logFile.empty()) {
    logOut.open(settings.logFile, std::ios::app);
    if (!logOut) {
      std::fprintf(stderr, "qrvn-pbxsim: cannot write %s\n", settings.logFile.c_str());
      return 1;
    }
  }
  LogSink log;
  if (!settings.quiet) {
    log = [&logOut, toFile = !settings.logFile.empty()](const std::string& line) {
      if (toFile) {
        logOut << line << '\n';
        logOut.flush();
      } else {
        std::fprintf(stderr, "%s\n", line.c_str());
      }
    };
  }

  std::unique_ptr<ByteLine> line;
  std::string where;
  if (!settings.device.empty()) {
    line = OpenSerialLine(settings.device, settings.baud, &error);
    where = settings.device;
  } else {
    auto pty = PtyLine::Create(&error);
    if (pty) where = pty->SlavePath();
    line = std::move(pty);
  }
  if (!line) {
    std::fprintf(stderr, "qrvn-pbxsim: %s\n", error.c_str());
    return 1;
  }
  std::unique_ptr<ComRegistration> registration;
  if (!settings.registerAs.empty()) {
    registration = ComRegistration::Claim(settings.registerAs, where, &error);
    if (!registration) {
      std::fprintf(stderr, "qrvn-pbxsim: %s\n", error.c_str());
      return 1;
    }
  }

  LinkOptions options;
  options.baud = settings.pace ? settings.baud : 0;
  options.fragmentSize = settings.fragment;
  options.replyDelayMs = settings.replyDelayMs;
  options.ackTimeoutMs = settings.ackTimeoutMs;
  options.answerBlockWithReset = !settings.noReset;
  options.traceWire = settings.trace;
  std::string name = model.name, cti = model.ctiVersion;
  Simulator sim(std::move(line), std::move(model), options, log);
  if (settings.noPollAnswer) sim.GetPbx().SetPollSilent(true);
  sim.GetPbx().Calls().SetAccounting(
      settings.accounting == "on" || settings.accounting == "records",
      settings.accounting == "on" || settings.accounting == "smdr");
  if (!sim.Start()) {
    std::fprintf(stderr, "qrvn-pbxsim: cannot start the link threads\n");
    return 1;
  }
  // Open before the line below, which tells a waiting program that actions are taken now.
  if (!settings.controlPath.empty() && !sim.StartControl(settings.controlPath, &error)) {
    std::fprintf(stderr, "qrvn-pbxsim: %s\n", error.c_str());
    registration.reset();
    sim.Stop();
    return 1;
  }
  std::printf("qrvn-pbxsim: %s with CTI %s on %s", name.c_str(), cti.c_str(), where.c_str());
  if (registration) std::printf(" (registered as %s)", registration->ComName().c_str());
  if (!settings.controlPath.empty())
    std::printf(", control socket %s", settings.controlPath.c_str());
  std::printf("\n");
  std::fflush(stdout);

  if (!settings.scenarioFile.empty()) sim.StartScenario(std::move(scenario));
  if (settings.trafficRate > 0) {
    TrafficOptions traffic;
    traffic.callsPerMinute = settings.trafficRate;
    traffic.seed = settings.seed;
    traffic.maxCalls = settings.trafficCalls;
    sim.StartTraffic(traffic);
  }
  if (settings.exitAfterScenario) {
    // The end of a scenario is looked at between waits for a stop signal.
    while (!stop.Wait(100)) {
      if (sim.ScenarioDone()) {
        sim.GetLink().WaitIdle(5000);
        break;
      }
    }
  } else {
    stop.Wait();
  }
  // Generated calls end before the link goes, so that the host sees them end.
  if (settings.trafficRate > 0) {
    sim.StopTraffic();
    sim.GetLink().WaitIdle(3000);
  }
  // The registration goes first, while the pseudo-terminal is still ours: nobody is sent to
  // a device that may be handed out again.
  registration.reset();
  sim.Stop();
  return 0;
}

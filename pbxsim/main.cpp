// qrvn-pbxsim: a simulated PBX on a pseudo-terminal or serial device.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pbxsim/action_words.h"
#include "pbxsim/control.h"
#include "pbxsim/simulator.h"
#include "platform/signals.h"
#include "platform/sync.h"
#include "qrvn/version.h"

namespace {

const char kHelp[] =
    "Usage: qrvn-pbxsim [options]\n"
    "       qrvn-pbxsim ctl PATH ACTION...\n"
    "A simulated QR-VN PBX speaking the CTI serial link protocol on a pseudo-terminal\n"
    "(the default) or a serial device. \"ctl\" sends actions to a running simulator's control\n"
    "socket and prints its answers (exit status 0 when every answer is ok).\n"
    "\n"
    "Line:\n"
    "  --register COMn        register the pseudo-terminal as COMn in the registry\n"
    "                         (HKLM\\SOFTWARE\\Qrvn\\Ports below $QRVN_ROOT) while it runs;\n"
    "                         refused while another simulator holds COMn\n"
    "  --device PATH          use a serial device instead of a pseudo-terminal\n"
    "  --baud N               speed of --device, and of --pace (default 9600)\n"
    "  --pace                 every byte sent takes its wire time at --baud\n"
    "PBX:\n"
    "  --model FILE           the PBX model (JSON); see pbxsim/README.md\n"
    "  --preset NAME          a built-in model: VN1632 (default, CTI 1.320), VN2448 (CTI 1.2),\n"
    "                         VN2448D (CTI 1.3), VN1224, VN9000\n"
    "  --refuse-binary        refuse the binary framing proposal (text framing only)\n"
    "  --scenario FILE        replay events, actions and faults from a scenario file\n"
    "  --exit-after-scenario  stop when the scenario has ended\n"
    "Calls:\n"
    "  --control PATH         take actions on a control socket at PATH, one per line:\n"
    "                         offhook DEV, dial DEV NUMBER, answer DEV, hangup DEV,\n"
    "                         incoming TRUNK|any from NUMBER to EXT, busy DEV, idle DEV,\n"
    "                         dnd EXT on|off, hold DEV, retrieve DEV,\n"
    "                         consult EXT [NUMBER], swap EXT, transfer EXT [PARTY],\n"
    "                         blindtransfer EXT NUMBER, conference EXT, leave DEV,\n"
    "                         forward EXT always|busy|noanswer NUMBER|off,\n"
    "                         msgwait EXT on|off [FROM], refuse CODE [CAUSE] [once],\n"
    "                         delay CODE MS, accept CODE, state [DEV], pickup EXT [DEV],\n"
    "                         outofservice DEV..., inservice DEV..., suspend, resume,\n"
    "                         programmode end, sysstat normal|messagelost,\n"
    "                         name EXT|trunkN TEXT, cos EXT N, groupchange QUEUE N,\n"
    "                         agent login|logout EXT GROUP, callerid trunkN NUMBER [NAME],\n"
    "                         accounting on|off|records|smdr, accounting flood N,\n"
    "                         traffic, traffic start RATE [SEED], traffic stop\n"
    "  --accounting MODE      after every call: on (an accounting record and an SMDR line,\n"
    "                         the default), records, smdr, or off\n"
    "  --traffic N            place random calls, N a minute on average (no more than the\n"
    "                         fastest link carries)\n"
    "  --seed N               seed of the random calls (default 1)\n"
    "  --traffic-calls N      stop placing calls after N (default: no end)\n"
    "Faults and timing:\n"
    "  --fragment N           split replies and events into messages of N bytes\n"
    "  --reply-delay MS       pause before each reply\n"
    "  --ack-timeout MS       wait for the host's acknowledgement (default 2000)\n"
    "  --no-poll-answer       never answer the system status poll\n"
    "  --no-reset             do not answer the host's \"!\" with \"?\"\n"
    "Output:\n"
    "  --log FILE             write the decoded message log to FILE (default: standard error)\n"
    "  --trace                log every byte sequence on the wire as well\n"
    "  --quiet                no message log\n"
    "  --check                check the model (and scenario) files and exit\n"
    "  --help                 this text\n"
    "  --version              the version\n"
    "\n"
    "Without options it runs the default PBX (a VN1632 with CTI 1.320, 16 extensions,\n"
    "8 trunks, door phones, paging and groups) on a new pseudo-terminal and prints its path.\n";

bool NumberArg(const char* text, uint32_t& out) {
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || v > 0xFFFFFFFFul) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// qrvn-pbxsim ctl PATH ACTION...: one answer line per action on standard output.
int ControlClient(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: qrvn-pbxsim ctl PATH ACTION...\n");
    return 2;
  }
  std::vector<std::string> actions(argv + 3, argv + argc);
  std::vector<std::string> answers;
  std::string error;
  bool reached = qrvn::pbxsim::SendActions(argv[2], actions, answers, &error);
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
  if (argc >= 2 && std::string(argv[1]) == "ctl") return ControlClient(argc, argv);
  std::string modelFile, preset, device, registerAs, scenarioFile, logFile, controlPath;
  uint32_t baud = 9600, fragment = 0, replyDelay = 0, ackTimeout = 2000;
  uint32_t trafficRate = 0, seed = 1, trafficCalls = 0;
  bool pace = false, refuseBinary = false, exitAfter = false, noPoll = false, noReset = false;
  bool trace = false, quiet = false, checkOnly = false;
  std::string accounting = "on";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "qrvn-pbxsim: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      out = argv[++i];
    };
    auto number = [&](uint32_t& out) {
      std::string v;
      value(v);
      if (!NumberArg(v.c_str(), out)) {
        std::fprintf(stderr, "qrvn-pbxsim: %s needs a number, got \"%s\"\n", a.c_str(),
                     words::Echo(v).c_str());
        std::exit(2);
      }
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--version" || a == "-V") {
      std::printf("qrvn-pbxsim %s\n", qrvn::kVersion);
      return 0;
    } else if (a == "--model") {
      value(modelFile);
    } else if (a == "--preset") {
      value(preset);
    } else if (a == "--device") {
      value(device);
    } else if (a == "--register") {
      value(registerAs);
    } else if (a == "--scenario") {
      value(scenarioFile);
    } else if (a == "--log") {
      value(logFile);
    } else if (a == "--control") {
      value(controlPath);
    } else if (a == "--accounting") {
      value(accounting);
      if (accounting != "on" && accounting != "off" && accounting != "records" &&
          accounting != "smdr") {
        std::fprintf(stderr, "qrvn-pbxsim: --accounting takes on, off, records or smdr\n");
        return 2;
      }
    } else if (a == "--traffic") {
      number(trafficRate);
      if (std::string tooFast = TrafficRateProblem(trafficRate); !tooFast.empty()) {
        std::fprintf(stderr, "qrvn-pbxsim: --traffic: %s\n", tooFast.c_str());
        return 2;
      }
    } else if (a == "--seed") {
      number(seed);
    } else if (a == "--traffic-calls") {
      number(trafficCalls);
    } else if (a == "--baud") {
      number(baud);
    } else if (a == "--fragment") {
      number(fragment);
    } else if (a == "--reply-delay") {
      number(replyDelay);
    } else if (a == "--ack-timeout") {
      number(ackTimeout);
    } else if (a == "--pace") {
      pace = true;
    } else if (a == "--refuse-binary") {
      refuseBinary = true;
    } else if (a == "--exit-after-scenario") {
      exitAfter = true;
    } else if (a == "--no-poll-answer") {
      noPoll = true;
    } else if (a == "--no-reset") {
      noReset = true;
    } else if (a == "--trace") {
      trace = true;
    } else if (a == "--quiet") {
      quiet = true;
    } else if (a == "--check") {
      checkOnly = true;
    } else {
      std::fprintf(stderr, "qrvn-pbxsim: unknown option \"%s\" (see --help)\n", a.c_str());
      return 2;
    }
  }

  Model model;
  std::string error;
  if (!modelFile.empty()) {
    if (!LoadModel(modelFile, model, &error)) {
      std::fprintf(stderr, "qrvn-pbxsim: %s\n", error.c_str());
      return 1;
    }
  } else if (!preset.empty()) {
    if (ModelCodeOf(preset) == 0) {
      std::fprintf(stderr, "qrvn-pbxsim: unknown preset \"%s\"\n", preset.c_str());
      return 2;
    }
    model = DefaultModel(preset);
  } else {
    model = DefaultModel();
  }
  if (refuseBinary) model.acceptBinary = false;

  Scenario scenario;
  if (!scenarioFile.empty()) {
    Pbx probe(model);
    if (!Scenario::Load(scenarioFile, probe, scenario, &error)) {
      std::fprintf(stderr, "qrvn-pbxsim: %s\n", error.c_str());
      return 1;
    }
  }
  if (checkOnly) {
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
  if (!logFile.empty()) {
    logOut.open(logFile, std::ios::app);
    if (!logOut) {
      std::fprintf(stderr, "qrvn-pbxsim: cannot write %s\n", logFile.c_str());
      return 1;
    }
  }
  LogSink log;
  if (!quiet) {
    log = [&logOut, toFile = !logFile.empty()](const std::string& line) {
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
  if (!device.empty()) {
    line = OpenSerialLine(device, baud, &error);
    where = device;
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
  if (!registerAs.empty()) {
    registration = ComRegistration::Claim(registerAs, where, &error);
    if (!registration) {
      std::fprintf(stderr, "qrvn-pbxsim: %s\n", error.c_str());
      return 1;
    }
  }

  LinkOptions options;
  options.baud = pace ? baud : 0;
  options.fragmentSize = fragment;
  options.replyDelayMs = replyDelay;
  options.ackTimeoutMs = ackTimeout;
  options.answerBlockWithReset = !noReset;
  options.traceWire = trace;
  std::string name = model.name, cti = model.ctiVersion;
  Simulator sim(std::move(line), std::move(model), options, log);
  if (noPoll) sim.GetPbx().SetPollSilent(true);
  sim.GetPbx().Calls().SetAccounting(accounting == "on" || accounting == "records",
                                     accounting == "on" || accounting == "smdr");
  if (!sim.Start()) {
    std::fprintf(stderr, "qrvn-pbxsim: cannot start the link threads\n");
    return 1;
  }
  // Open before the line below, which tells a waiting program that actions are taken now.
  if (!controlPath.empty() && !sim.StartControl(controlPath, &error)) {
    std::fprintf(stderr, "qrvn-pbxsim: %s\n", error.c_str());
    registration.reset();
    sim.Stop();
    return 1;
  }
  std::printf("qrvn-pbxsim: %s with CTI %s on %s", name.c_str(), cti.c_str(), where.c_str());
  if (registration) std::printf(" (registered as %s)", registration->ComName().c_str());
  if (!controlPath.empty()) std::printf(", control socket %s", controlPath.c_str());
  std::printf("\n");
  std::fflush(stdout);

  if (!scenarioFile.empty()) sim.StartScenario(std::move(scenario));
  if (trafficRate > 0) {
    TrafficOptions traffic;
    traffic.callsPerMinute = trafficRate;
    traffic.seed = seed;
    traffic.maxCalls = trafficCalls;
    sim.StartTraffic(traffic);
  }
  if (exitAfter) {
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
  if (trafficRate > 0) {
    sim.StopTraffic();
    sim.GetLink().WaitIdle(3000);
  }
  // The registration goes first, while the pseudo-terminal is still ours: nobody is sent to
  // a device that may be handed out again.
  registration.reset();
  sim.Stop();
  return 0;
}

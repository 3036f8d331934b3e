/*
 * Builds the qrvn-pbxsim command line with the CLI11 library, binding each option straight to a
 * field of SimulatorSettings so that options left out keep the struct's defaults. Numeric options
 * share one validator built on ProgramArgNumber; --traffic adds a rate check, and --preset is
 * checked against ModelCodeOf. The ctl subcommand fills controlSocket and actions instead of the
 * settings. ParseProgramArgs runs the parse and yields an exit status when help, the version or a
 * mistake ends the program, and control records whether ctl was given.
 */
#include "pbxsim/command_line.h"

#include <CLI/CLI.hpp>

#include "pbxsim/action_words.h"
#include "pbxsim/model.h"
#include "pbxsim/traffic.h"
#include "platform/program_args.h"
#include "qrvn/version.h"

namespace qrvn::pbxsim {
namespace {

const char kDescription[] =
    "A simulated QR-VN PBX speaking the CTI serial link protocol on a pseudo-terminal\n"
    "(the default) or a serial device. \"ctl\" sends actions to a running simulator's control\n"
    "socket and prints its answers (exit status 0 when every answer is ok).";

// Printed after the option list by --help.
const char kFooter[] =
    "Actions of --control and ctl, one per line or argument:\n"
    "  offhook DEV, dial DEV NUMBER, answer DEV, hangup DEV,\n"
    "  incoming TRUNK|any from NUMBER to EXT, busy DEV, idle DEV,\n"
    "  dnd EXT on|off, hold DEV, retrieve DEV,\n"
    "  consult EXT [NUMBER], swap EXT, transfer EXT [PARTY],\n"
    "  blindtransfer EXT NUMBER, conference EXT, leave DEV,\n"
    "  forward EXT always|busy|noanswer NUMBER|off,\n"
    "  msgwait EXT on|off [FROM], refuse CODE [CAUSE] [once],\n"
    "  delay CODE MS, accept CODE, state [DEV], pickup EXT [DEV],\n"
    "  outofservice DEV..., inservice DEV..., suspend, resume,\n"
    "  programmode end, sysstat normal|messagelost,\n"
    "  name EXT|trunkN TEXT, cos EXT N, groupchange QUEUE N,\n"
    "  agent login|logout EXT GROUP, callerid trunkN NUMBER [NAME],\n"
    "  accounting on|off|records|smdr, accounting flood N,\n"
    "  traffic, traffic start RATE [SEED], traffic stop\n"
    "\n"
    "Presets: VN1632 (the default, CTI 1.320), VN2448 (CTI 1.2), VN2448D (CTI 1.3), VN1224,\n"
    "VN9000. --register is refused while another simulator holds COMn.\n"
    "\n"
    "Without options it runs the default PBX (a VN1632 with CTI 1.320, 16 extensions,\n"
    "8 trunks, door phones, paging and groups) on a new pseudo-terminal and prints its path.\n"
    "pbxsim/README.md tells more.";

// A decimal number that fits 32 bits; a bad one is repeated only in part.
const CLI::Validator kNumber(
    [](std::string& text) -> std::string {
      // ProgramArgNumber yields an empty optional for text it cannot read as a 32-bit decimal; for
      // a CLI11 validator an empty string means the value passes.
      if (platform::ProgramArgNumber(text)) return "";
      return "needs a number, got \"" + words::Echo(text) + "\"";
    },
    "");

// No more generated calls than the fastest link carries (a number already).
const CLI::Validator kTrafficRate(
    [](std::string& text) -> std::string {
      const std::optional<uint32_t> rate = platform::ProgramArgNumber(text);
      // Text that is no number returns empty here because kNumber, added first by NumberOption,
      // reports it; a parsed rate is judged by TrafficRateProblem, whose empty answer means the
      // rate is accepted.
      return rate ? TrafficRateProblem(*rate) : "";
    },
    "");

const CLI::Validator kPreset(
    [](std::string& name) -> std::string {
      // ModelCodeOf gives 0 for a name that is no preset, so every nonzero code is accepted.
      return ModelCodeOf(name) == 0 ? "unknown preset \"" + words::Echo(name) + "\"" : "";
    },
    "");

// An option taking a number.
CLI::Option* NumberOption(CLI::App& app, const std::string& name, uint32_t& value,
                          const std::string& help, const std::string& typeName = "N") {
  // The type name is the placeholder help shows after the option, "N" unless given, for example
  // "MS" for the timing options.
  return app.add_option(name, value, help)->type_name(typeName)->check(kNumber);
}

}  // namespace

SimulatorCommandLine ParseSimulatorArgs(std::span<const std::string> args, std::ostream& out,
                                        std::ostream& err) {
  SimulatorCommandLine parsed;
  SimulatorSettings& s = parsed.settings;
  CLI::App app(kDescription, "qrvn-pbxsim");
  app.footer(kFooter);
  app.set_version_flag("-V,--version", std::string("qrvn-pbxsim ") + kVersion);
  // Width of the option-name column in help.
  app.get_formatter()->column_width(24);

  // option_defaults applies to every option added after it until the next call, so each group call
  // must come before the options of its section in help.
  app.option_defaults()->group("Line");
  app.add_option("--register", s.registerAs, "register the pseudo-terminal as COMn while it runs")
      ->type_name("COMn");
  app.add_option("--device", s.device, "use a serial device instead of a pseudo-terminal")
      ->type_name("PATH");
  // The 9600 shown in the help text is the SimulatorSettings initializer; the option itself sets
  // no default.
  NumberOption(app, "--baud", s.baud, "speed of --device, and of --pace (default 9600)");
  app.add_flag("--pace", s.pace, "every byte sent takes its wire time at --baud");

  app.option_defaults()->group("PBX");
  app.add_option("--model", s.modelFile, "the PBX model (JSON); see pbxsim/README.md")
      ->type_name("FILE");
  app.add_option("--preset", s.preset, "a built-in model: VN1632, VN2448, VN2448D, VN1224, VN9000")
      ->type_name("NAME")
      ->check(kPreset);
  app.add_flag("--refuse-binary", s.refuseBinary,
               "refuse the binary framing proposal (text framing only)");
  app.add_option("--scenario", s.scenarioFile, "replay events, actions and faults from a file")
      ->type_name("FILE");
  app.add_flag("--exit-after-scenario", s.exitAfterScenario, "stop when the scenario has ended");

  app.option_defaults()->group("Calls");
  app.add_option("--control", s.controlPath, "take actions on a control socket (listed below)")
      ->type_name("PATH");
  // The empty description keeps CLI11 from printing the member list, which the help text already
  // names; without the option the struct's "on" stays.
  app.add_option("--accounting", s.accounting,
                 "after every call: on (record and SMDR line), records, smdr, off")
      ->type_name("MODE")
      ->check(CLI::IsMember({"on", "off", "records", "smdr"}).description(""));
  // Two checks run on --traffic: kNumber from NumberOption first, then kTrafficRate on the number.
  NumberOption(app, "--traffic", s.trafficRate, "place random calls, N a minute on average")
      ->check(kTrafficRate);
  NumberOption(app, "--seed", s.seed, "seed of the random calls (default 1)");
  NumberOption(app, "--traffic-calls", s.trafficCalls, "stop placing calls after N");

  app.option_defaults()->group("Faults and timing");
  NumberOption(app, "--fragment", s.fragment, "split replies and events into N-byte messages");
  NumberOption(app, "--reply-delay", s.replyDelayMs, "pause before each reply", "MS");
  NumberOption(app, "--ack-timeout", s.ackTimeoutMs,
               "wait for the host's acknowledgement (default 2000)", "MS");
  app.add_flag("--no-poll-answer", s.noPollAnswer, "never answer the system status poll");
  app.add_flag("--no-reset", s.noReset, "do not answer the host's \"!\" with \"?\"");

  app.option_defaults()->group("Output");
  app.add_option("--log", s.logFile, "write the decoded message log to FILE, not to stderr")
      ->type_name("FILE");
  app.add_flag("--trace", s.trace, "log every byte sequence on the wire as well");
  app.add_flag("--quiet", s.quiet, "no message log");
  app.add_flag("--check", s.checkOnly, "check the model (and scenario) files and exit");

  // add_subcommand copies the parent's option defaults, so ctl's arguments are listed under this
  // group rather than under Output.
  app.option_defaults()->group("Options");  // for the subcommand
  CLI::App* ctl = app.add_subcommand("ctl", "send actions to a running simulator's control socket");
  // PATH and ACTION are positionals; ACTION binds to a vector and so takes every argument after
  // PATH, each one action.
  ctl->add_option("PATH", parsed.controlSocket, "the simulator's control socket")
      ->required()
      ->type_name("");
  ctl->add_option("ACTION", parsed.actions, "an action, as --control takes it")
      ->required()
      ->type_name("");

  // status stays empty when the arguments describe a simulator or a ctl run to carry out.
  parsed.status = platform::ParseProgramArgs(app, args, out, err);
  // parsed() is true only when ctl appeared among the arguments.
  parsed.control = ctl->parsed();
  return parsed;
}

}  // namespace qrvn::pbxsim

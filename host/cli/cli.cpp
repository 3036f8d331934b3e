// Dispatch of `qrvn` subcommands. A new subcommand adds one row to kCommands.
#include <iostream>
#include <string_view>

#include "host/cli/cli.h"
#include "qrvn/version.h"

namespace qrvn::cli {
namespace {

// One row per subcommand: the word typed after qrvn, the one-line summary Usage prints, and the
// function RunCli hands the remaining arguments to.
struct Command {
  std::string_view name;
  std::string_view summary;
  int (*run)(std::span<const std::string> args, CommandIo& io);
};

// Usage lists the rows in this order, and RunCli takes the first row whose name matches exactly,
// so a second row with the same name would never run.
constexpr Command kCommands[] = {
    {"reg", "query and change the machine registry (qrvn reg /? for details)", RunRegCommand},
    {"provider", "add, remove and list the installed telephony providers", RunProviderCommand},
    {"lines", "list the line devices (from the service, or starting the providers)",
     RunLinesCommand},
    {"show", "show one line's capabilities and status, decoded", RunShowCommand},
    {"monitor", "print the events of lines as they arrive until interrupted", RunMonitorCommand},
    {"calls", "list the current calls of the telephony service", RunCallsCommand},
    {"call", "make, answer, drop, hold, redirect and pick up calls (qrvn call --help)",
     RunCallCommand},
    {"line", "forward a line, do-not-disturb, message waiting (qrvn line --help)", RunLineCommand},
    {"pbx", "the PBX's clock, outputs, settings and status reports", RunPbxCommand},
    {"ext", "an extension's name, class of service, reminder, message waiting", RunExtCommand},
    {"agent", "log an extension into or out of an incoming-call group", RunAgentCommand},
    {"group", "the PBX's incoming-call groups and their members", RunGroupCommand},
    {"accounting", "print the call-accounting records of the queue file", RunAccountingCommand},
    {"serve", "run the telephony service for programs on a local socket", RunServeCommand},
    {"user", "add, change, delete and list the users of the service", RunUserCommand},
};

void Usage(std::ostream& out) {
  out << "Usage: qrvn COMMAND [ARGUMENTS...]\n       qrvn --version\n\nCommands:\n";
  for (const Command& command : kCommands) {
    // The summaries start in one column 12 characters after the name's start: "calls" (5
    // characters) gets 7 blanks; the longest name here, "accounting", gets 2.
    out << "  " << command.name << std::string(12 - command.name.size(), ' ') << command.summary
        << "\n";
  }
  out << "\nThe machine's state lives below $QRVN_ROOT (default /var/lib/qrvn). lines, show and\n"
         "monitor ask the telephony service when it runs and work on their own when it does\n"
         "not; COMMAND --help tells more. A line is named by its extension number (101) or\n"
         "its name (EXT0101, CO0002), by its device ID only with --device N.\n";
}

}  // namespace

int RunCli(std::span<const std::string> args, CommandIo& io) {
  // A bare `qrvn` is a mistake, so the usage goes to err with status 1, while an explicit request
  // for help below prints it to out with status 0.
  if (args.empty()) {
    Usage(io.err);
    return 1;
  }
  const std::string& name = args.front();
  // The help and version words are tested before the table, so no subcommand can take these names.
  if (name == "--help" || name == "-h" || name == "help" || name == "/?") {
    Usage(io.out);
    return 0;
  }
  if (name == "--version" || name == "-V") {
    io.out << "qrvn " << kVersion << "\n";
    return 0;
  }
  for (const Command& command : kCommands) {
    // subspan(1) drops the command's own name: `qrvn calls 101` runs RunCallsCommand with {"101"},
    // and its return value becomes the exit status.
    if (name == command.name) return command.run(args.subspan(1), io);
  }
  io.err << "qrvn: unknown command \"" << name << "\" (qrvn --help lists the commands)\n";
  return 1;
}

}  // namespace qrvn::cli

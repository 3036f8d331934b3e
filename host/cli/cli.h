// The `qrvn` command-line tool: subcommands run on argument lists and streams, so that they
// can be tested without starting processes.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

namespace qrvn::host {
class StopRequest;
}

namespace qrvn::cli {

// Where a command reads its answers and writes its results and errors.
struct CommandIo {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  // Ends a long-running command (monitor) besides SIGINT/SIGTERM; may be null.
  host::StopRequest* stop = nullptr;
};

// Runs `qrvn ARGS...` (args without the program name); returns the exit status.
int RunCli(std::span<const std::string> args, CommandIo& io);

// Runs `qrvn reg ARGS...` (args after "reg"); returns the exit status.
int RunRegCommand(std::span<const std::string> args, CommandIo& io);
// Runs `qrvn provider add|remove|list ...`.
int RunProviderCommand(std::span<const std::string> args, CommandIo& io);
// Runs `qrvn lines [--json]`.
int RunLinesCommand(std::span<const std::string> args, CommandIo& io);
// Runs `qrvn show LINE [--json]`.
int RunShowCommand(std::span<const std::string> args, CommandIo& io);
// Runs `qrvn monitor [LINE...] [--json]` until stopped.
int RunMonitorCommand(std::span<const std::string> args, CommandIo& io);
// Runs `qrvn calls [LINE] [--json]`: the telephony service's current calls.
int RunCallsCommand(std::span<const std::string> args, CommandIo& io);
// Runs `qrvn call ACTION ...`: call control through the telephony service.
int RunCallCommand(std::span<const std::string> args, CommandIo& io);
// Runs `qrvn line ACTION LINE ...`: forwarding, do-not-disturb, message waiting.
int RunLineCommand(std::span<const std::string> args, CommandIo& io);
// Runs `qrvn pbx clock|outputs ...`: the PBX's clock and outputs.
int RunPbxCommand(std::span<const std::string> args, CommandIo& io);
// Runs `qrvn ext EXT name|cos|reminder|msgwait ...`: an extension's PBX settings.
int RunExtCommand(std::span<const std::string> args, CommandIo& io);
// Runs `qrvn agent login|logout EXT --group N`: incoming-call group membership.
int RunAgentCommand(std::span<const std::string> args, CommandIo& io);
// `qrvn group`: the PBX's incoming-call groups and their members.
int RunGroupCommand(std::span<const std::string> args, CommandIo& io);
// Runs `qrvn accounting [--follow] [--json] [--since SEQ] [--provider ID]`, or
// `qrvn accounting get SEQ [--json]` through the service.
int RunAccountingCommand(std::span<const std::string> args, CommandIo& io);
// Runs `qrvn user add|passwd|del|list ...`: the users of the service's network clients.
int RunUserCommand(std::span<const std::string> args, CommandIo& io);
// Runs `qrvn serve [--socket PATH]`, the telephony service, until stopped.
int RunServeCommand(std::span<const std::string> args, CommandIo& io);

}  // namespace qrvn::cli

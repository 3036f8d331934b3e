// How the `qrvn` commands take their command lines: options and positional arguments parsed
// by one parser (--opt value and --opt=value alike), errors that name the argument and show
// the usage of the action at hand only, and the one meaning of a line argument.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/cli/cli.h"

namespace qrvn::cli {

// The options a command takes beyond --json, --socket and --help. A name may carry a short
// form before its long one ("-f,--from"); the parsed options are keyed by the long form.
struct CommandOptions {
  std::vector<std::string_view> values;  // options that take a value
  std::vector<std::string_view> flags;   // options that take none
  bool device = false;                   // --device N names a line by its device ID
};

// A command line of the host commands: --json, --socket PATH, --help and positional arguments.
struct HostArgs {
  bool json = false;
  bool help = false;
  std::string socket;  // --socket PATH; empty: the service's default socket
  std::vector<std::string> positional;
  // The value options with their values, in command-line order.
  std::vector<std::pair<std::string, std::string>> options;
  // The flag options that were given, in command-line order.
  std::vector<std::string> flags;
  std::optional<uint32_t> device;  // --device N
  std::string error;               // why the command line cannot be taken; empty when it can
};

// Parses args (those after the command's name) for a command taking options.
HostArgs ParseHostArgs(std::span<const std::string> args, const CommandOptions& options = {});

// The usage a mistake in `qrvn COMMAND ACTION ...` shows: the usage's "Usage:" lines, or, when
// the usage lists ACTION (as "  ACTION ..." or "  EXT ACTION ..." beneath it), that entry only.
std::string ActionUsage(std::string_view command, std::string_view usage, std::string_view action);

// Reports a command line that cannot be taken: "qrvn COMMAND: WHY", the usage of the action
// (the first positional argument, or the second for `qrvn ext EXT ACTION`) and where the
// whole help is. Returns the exit status for it (1).
int UsageError(std::string_view command, std::string_view usage, const HostArgs& parsed,
               const std::string& why, CommandIo& io);

// A line the service knows, as a command names it: "101" (an extension number) is the line
// EXT0101, a name that begins with a letter (EXT0101, CO0002, SYSTEM) is that line; device IDs
// come only from --device. The service's "line" parameter, or the reason the argument names
// no line.
struct LineArgument {
  std::optional<std::string> name;  // the line's name
  std::optional<uint32_t> device;   // its device ID (--device N)
  std::string error;
};
LineArgument ResolveLineArgument(const std::string& arg);

}  // namespace qrvn::cli

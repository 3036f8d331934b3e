// The one way the qrvn programs take their command lines (CLI11): --opt value and --opt=value,
// --help and --version on standard output with status 0, and a mistake named on standard error
// with the usage of the (sub)command at hand and status 2, before the program does anything.
// Only a forward declaration of the parser here, so that this header stays light.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace CLI {
class App;
}

namespace qrvn::platform {

// The exit status of a command line that cannot be taken.
inline constexpr int kUsageErrorStatus = 2;

// Parses args (those after the program's name) with app, named as the program. The exit
// status when the command line ends the program here (--help, --version, a mistake), nothing
// when the program goes on with what app has filled in.
std::optional<int> ParseProgramArgs(CLI::App& app, std::span<const std::string> args,
                                    std::ostream& out, std::ostream& err);

// A number as a command line gives it: decimal digits only, at most 32 bits; nothing otherwise.
std::optional<uint32_t> ProgramArgNumber(std::string_view text);

}  // namespace qrvn::platform

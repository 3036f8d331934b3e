// The command line of SetUp: run without arguments it starts the wizard; it also answers
// --help and --version, the Windows way (/?, /help, /version) too, and refuses the rest.
#pragma once

#include <iosfwd>
#include <optional>
#include <span>
#include <string>

namespace qrvn::installer {

// Parses SetUp's arguments (without the program's name): the exit status when the command
// line ends the program before the wizard (help, version, a mistake), nothing when the wizard
// is to run. Help and the version go to out, mistakes with the usage to err.
std::optional<int> ParseSetUpArgs(std::span<const std::string> args, std::ostream& out,
                                  std::ostream& err);

}  // namespace qrvn::installer

/*
 * Parses SetUp's command line with CLI11; the app declares only a help flag and a version flag, so
 * any other argument is a mistake, and ParseProgramArgs turns help, version or a mistake into an
 * exit status.
 */
#include "installer/command_line.h"

#include <CLI/CLI.hpp>

#include "platform/program_args.h"
#include "qrvn/version.h"

namespace qrvn::installer {

std::optional<int> ParseSetUpArgs(std::span<const std::string> args, std::ostream& out,
                                  std::ostream& err) {
  CLI::App app(
      "The wizard that installs the CTI monitor program into the Vocarda folder. It needs a\n"
      "graphical display (DISPLAY) and carries its payload in its own file; it takes no\n"
      "arguments.",
      "SetUp");
  // People used to the installers of Windows ask with /? or /help, in any case.
  app.allow_windows_style_options();
  // With this, /HELP, /Version and -H match too.
  app.option_defaults()->ignore_case();
  app.set_help_flag("-h,--help,-?", "this text, then exit");
  app.set_version_flag("-V,--version", std::string("SetUp ") + kVersion, "the version, then exit");
  app.footer("Options are also taken as /?, /h, /help, /V and /version.");
  return platform::ParseProgramArgs(app, args, out, err);
}

}  // namespace qrvn::installer

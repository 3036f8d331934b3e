// Entry point of the `qrvn` tool.
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "host/cli/cli.h"
#include "platform/signals.h"

namespace {

// `qrvn serve` stops cleanly on SIGTERM or Ctrl+C from its first moment: the signals are held
// back from before the libraries' initialisers run until the command watches them, instead
// of ending the process by default while it loads. Other commands end at once, as before.
void HoldStopSignalsOfTheService(int argc, char** argv, char** /*environment*/) {
  if (argc > 1 && std::strcmp(argv[1], "serve") == 0) qrvn::platform::HoldStopSignals();
}

// Run by the dynamic loader before any initialiser, with main's arguments.
using StartHook = void (*)(int, char**, char**);
[[gnu::used, gnu::section(".preinit_array")]] StartHook holdEarly = HoldStopSignalsOfTheService;

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  qrvn::cli::CommandIo io{std::cin, std::cout, std::cerr};
  int status = qrvn::cli::RunCli(args, io);
  std::cout.flush();
  return status;
}

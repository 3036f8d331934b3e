// qrvn-monitor: shows, per COM port in use, what the link driver of the machine under
// $QRVN_ROOT publishes in its monitor area (open, DTR, DSR, receive and send activity) and
// the provider's two counters.
//   qrvn-monitor            print once
//   qrvn-monitor --watch    refresh in place once a second
//   --area NAME             another area name than the driver's (tests)
//   --help                  the usage, on standard output
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "linkdriver/monitor_layout.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/program_args.h"
#include "platform/shared_memory.h"
#include "qrvn/version.h"
#include "tools/monitor/monitor_view.h"

int main(int argc, char** argv) {
  bool watch = false;
  std::string name = qrvn::linkdriver::monitor::AreaNameOf(qrvn::platform::RootFolder());
  CLI::App app("Shows what the link driver of $QRVN_ROOT publishes for each COM port in use.",
               "qrvn-monitor");
  app.set_version_flag("-V,--version", std::string("qrvn-monitor ") + qrvn::kVersion);
  app.add_flag("-w,--watch", watch, "refresh in place once a second, until Ctrl+C");
  app.add_option("--area", name, "read another monitor area than the driver's")->type_name("NAME");
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (auto status = qrvn::platform::ParseProgramArgs(app, args, std::cout, std::cerr)) {
    return *status;
  }
  using qrvn::platform::SharedArea;
  for (bool first = true;; first = false) {
    auto area = SharedArea::Open(name, qrvn::linkdriver::monitor::kAreaSize, false, true);
    std::string text =
        area ? qrvn::tools::RenderMonitor(area->Data(), name) : qrvn::tools::NoAreaMessage(name);
    // In watch mode the screen is redrawn from its top-left corner.
    if (watch) std::fputs(first ? "\x1b[2J\x1b[H" : "\x1b[H\x1b[J", stdout);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    if (!watch) return area ? 0 : 1;
    qrvn::platform::SleepMs(1000);
  }
}

// `qrvn serve`: the telephony service in the foreground, its log on standard error, until
// SIGTERM or SIGINT (or the caller's stop request). It then stops on this thread: clients
// closed, lines closed, providers shut down, socket removed. A second Ctrl+C ends the program
// at once; a provider still starting when the stop comes is not waited for.
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <ostream>
#include <string_view>

#include "host/cli/cli.h"
#include "host/cli/command_line.h"
#include "host/lib/stop_request.h"
#include "host/service/telephony_service.h"

namespace qrvn::cli {
namespace {

constexpr std::string_view kUsage =
    "Usage: qrvn serve [--socket PATH]\n"
    "\n"
    "Runs the telephony service: starts the installed providers (and starts one again when\n"
    "it fails or loses its PBX), opens every line, and serves programs on a local socket with\n"
    "JSON-RPC 2.0, one message per line (docs/api.md). The socket is $QRVN_ROOT/run/qrvn.sock\n"
    "unless --socket names another, with mode 0660. One service runs per $QRVN_ROOT. The log\n"
    "goes to standard error; SIGTERM or Ctrl+C stops the service, a second Ctrl+C at once.\n";

}  // namespace

int RunServeCommand(std::span<const std::string> args, CommandIo& io) {
  const HostArgs parsed = ParseHostArgs(args);
  if (parsed.help) {
    io.out << kUsage;
    return 0;
  }
  if (parsed.error.empty() && (parsed.json || !parsed.positional.empty())) {
    return UsageError("serve", kUsage, {}, "unexpected argument", io);
  }
  if (!parsed.error.empty()) return UsageError("serve", kUsage, {}, parsed.error, io);
  service::ServiceOptions options;
  options.socketPath = parsed.socket;

  // Signals are watched from before the providers start, so that an early stop is clean too.
  host::StopRequest ownStop;
  host::StopRequest& stop = io.stop != nullptr ? *io.stop : ownStop;
  host::StopOnSignals signals(stop);

  std::mutex logMutex;
  auto log = [&](const std::string& text) {
    std::lock_guard guard(logMutex);
    io.err << "qrvn serve: " << text << "\n" << std::flush;
  };
  service::TelephonyService service(options, log);
  std::string error;
  if (!service.Start(&error)) {
    log(error);
    return 1;
  }
  log("running; SIGTERM or Ctrl+C stops");
  stop.Wait();
  log("stopping");
  if (!service.Stop()) {
    // The provider's start holds the service; waiting for it could take a minute.
    log("a provider is still starting; ending without waiting for it");
    io.out.flush();
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(0);
  }
  log("stopped: lines closed, providers shut down, socket removed");
  return 0;
}

}  // namespace qrvn::cli

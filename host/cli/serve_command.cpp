// `qrvn serve`: the telephony service in the foreground, its log on standard error, until
// SIGTERM or SIGINT (or the caller's stop request); on the network too when --listen or the
// registry's network settings say so, SIGHUP then loading the TLS certificate again. It then stops
// on this thread: clients closed, lines closed, providers shut down, socket removed. A second
// Ctrl+C ends the program at once; a provider still starting when the stop comes is not waited for.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "host/cli/cli.h"
#include "host/cli/command_line.h"
#include "host/lib/stop_request.h"
#include "host/service/telephony_service.h"
#include "host/service/user_authority.h"
#include "platform/process.h"

namespace qrvn::cli {
namespace {

constexpr std::string_view kUsage =
    "Usage: qrvn serve [--socket PATH] [--listen ADDR:PORT]... [--tls-cert FILE --tls-key FILE]\n"
    "                  [--insecure]\n"
    "\n"
    "Runs the telephony service: starts the installed providers (and starts one again when\n"
    "it fails or loses its PBX), opens every line, and serves programs on a local socket with\n"
    "JSON-RPC 2.0, one message per line (docs/api.md). The socket is $QRVN_ROOT/run/qrvn.sock\n"
    "unless --socket names another, with mode 0660. One service runs per $QRVN_ROOT. The log\n"
    "goes to standard error; SIGTERM or Ctrl+C stops the service, a second Ctrl+C at once.\n"
    "\n"
    "  --listen ADDR:PORT  serve HTTP and WebSocket (/api/ws) on this address too: 0.0.0.0:8443,\n"
    "                      127.0.0.1:8080, [::1]:8443; may be repeated. Without it, the\n"
    "                      registry's SOFTWARE\\Qrvn\\Service Listen value is taken\n"
    "  --tls-cert FILE     the PEM certificate chain for TLS (with --tls-key); SIGHUP loads\n"
    "  --tls-key FILE      both again for new connections\n"
    "  --insecure          allow an address other than loopback without TLS\n";

}  // namespace

int RunServeCommand(std::span<const std::string> args, CommandIo& io) {
  const HostArgs parsed = ParseHostArgs(
      args, {.values = {"--listen", "--tls-cert", "--tls-key"}, .flags = {"--insecure"}});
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
  for (const auto& [name, value] : parsed.options) {
    if (name == "--listen") options.network.listen.push_back(value);
    if (name == "--tls-cert") options.network.tlsCert = value;
    if (name == "--tls-key") options.network.tlsKey = value;
  }
  options.network.insecure = !parsed.flags.empty();  // --insecure is the only flag
  options.network.reloadOnHangup = true;
  if (std::string why; !service::ReadNetworkSettings(options.network, &why)) {
    io.err << "qrvn serve: " << why << "\n";
    return 1;
  }
  if (std::string why = service::CheckNetworkOptions(options.network); !why.empty()) {
    io.err << "qrvn serve: " << why << "\n";
    return 1;
  }

  // Signals are watched from before the providers start, so that an early stop is clean too.
  host::StopRequest ownStop;
  host::StopRequest& stop = io.stop != nullptr ? *io.stop : ownStop;
  host::StopOnSignals signals(stop);
  // `systemctl reload` sends SIGHUP whether or not there is a certificate to load: it must not
  // end the service. The listener, when there is one, takes SIGHUP over from here.
  std::signal(SIGHUP, SIG_IGN);

  std::mutex logMutex;
  auto log = [&](const std::string& text) {
    std::lock_guard guard(logMutex);
    io.err << "qrvn serve: " << text << "\n" << std::flush;
  };
  // Every client holds a descriptor: the default soft limit (often 1024) would refuse clients
  // long before the connection limits do.
  log("open descriptors allowed: " + std::to_string(platform::RaiseOpenFileLimit()));
  // Network clients log in as the users of `qrvn user`.
  std::unique_ptr<service::UserAuthority> users;
  if (!options.network.listen.empty()) {
    service::AuthorityOptions authority;
    authority.idleMs = uint64_t{options.network.tokenIdleMinutes} * 60 * 1000;
    users = std::make_unique<service::UserAuthority>(authority, log);
    options.authority = users.get();
  }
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

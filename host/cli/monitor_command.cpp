// `qrvn monitor`: prints every event of the chosen lines, decoded, one line per event, until
// SIGINT or SIGTERM (or the caller's stop request). When the telephony service runs, it
// subscribes there; otherwise it opens the lines itself and then closes the lines and shuts
// the providers down on this thread, never inside a signal handler.
#include <mutex>
#include <optional>
#include <ostream>
#include <string_view>

#include "host/cli/answer_fields.h"
#include "host/cli/cli.h"
#include "host/cli/host_session.h"
#include "host/lib/event_decoder.h"
#include "host/lib/stop_request.h"
#include "host/service/json_forms.h"
#include "tapi/tapi_names.h"

namespace qrvn::cli {
namespace {

constexpr std::string_view kUsage =
    "Usage: qrvn monitor [LINE...] [--device N] [--json] [--socket PATH]\n"
    "\n"
    "Prints the events of the given lines (extension numbers as 101, line names as EXT0101,\n"
    "and the line with device ID N of --device; all lines when none is given)\n"
    "as they arrive, one line per event: the message, the line, the call handle and the\n"
    "decoded parameters. The provider's device-specific events show their code by name\n"
    "(code=QR_SETCOS class=3), and an SMDR line posted on the SYSTEM line shows its text\n"
    "(smdr=...). --json prints one JSON object per line instead. When the telephony\n"
    "service runs (qrvn serve; its socket is $QRVN_ROOT/run/qrvn.sock unless --socket names\n"
    "another) the events come from it, each call's with its callId, and so do its notices:\n"
    "provider-down and provider-up when a provider stops and starts again, overflow when\n"
    "events were lost because this monitor read too slowly. Otherwise the providers are\n"
    "started here and the lines opened. Ctrl+C (SIGINT) or SIGTERM stops the monitor (and\n"
    "then closes the lines and shuts the providers down). A provider that did not start is\n"
    "reported on standard error; the exit status is then 1.\n";

// How often a monitor of the service looks whether it was asked to stop.
constexpr uint32_t kStopPollMs = 200;

// One notification of the service as the monitor prints it: events as in-process, notices
// alike with their name as the message.
std::string NoticeLine(const service::Notification& notice, bool json) {
  service::Json object = notice.params.is_object() ? notice.params : service::Json::object();
  if (notice.method != field::kEventNotice) {
    service::Json named = {{field::kEventMessage, notice.method}};
    named.update(object);
    object = std::move(named);
  }
  return json ? service::DumpLine(object) : host::EventLine(service::DecodedFromJson(object));
}

// Subscribes at the service to the lines of args (all when none) and prints what comes until
// stopped.
int MonitorFromService(service::ServiceClient& client, const HostArgs& parsed,
                       const std::vector<LineArgument>& lines, CommandIo& io,
                       host::StopRequest& stop) {
  service::ServiceError error;
  std::optional<service::Json> providers = SettledProviders(client, &error);
  if (!providers) {
    io.err << "qrvn monitor: the telephony service: " << error.message << "\n";
    return 1;
  }
  size_t count = 0;
  // --json shows the provider's message as it came too, as the in-process monitor does.
  const service::Json raw = {{"raw", parsed.json}};
  if (lines.empty()) {
    if (!client.Call("subscribe", raw, &error)) {
      io.err << "qrvn monitor: the telephony service: " << error.message << "\n";
      return 1;
    }
    for (const service::Json& p : *providers) {
      if (p.value(field::kProviderState, std::string()) == field::kProviderUp) {
        count += p.value(field::kProviderLines, size_t{0});
      }
    }
  }
  for (const LineArgument& line : lines) {
    const service::Json param =
        line.device ? service::Json(*line.device) : service::Json(*line.name);
    const std::string arg = line.device ? std::to_string(*line.device) : *line.name;
    const service::Json params = {{"lines", service::Json::array({param})}, {"raw", parsed.json}};
    std::optional<service::Json> subscribed = client.Call("subscribe", params, &error);
    if (!subscribed) {
      if (error.lineerr == "LINEERR_BADDEVICEID") {
        io.err << "qrvn monitor: no line \"" << arg << "\" (qrvn lines lists them)\n";
      } else {
        io.err << "qrvn monitor: the telephony service: " << error.message << "\n";
      }
      return 1;
    }
    // One subscription of lines alone: the lines given so far.
    count = subscribed->at(field::kSubscriptions)
                .at(0)
                .value(field::kSubscriptionLines, service::Json::array())
                .size();
  }
  const bool allUp = ReportServiceProviders(*providers, io.err);
  io.err << "Monitoring " << count << (count == 1 ? " line" : " lines")
         << " of the telephony service; Ctrl+C stops.\n"
         << std::flush;

  while (!stop.IsRequested()) {
    service::Notification notice;
    const auto waited = client.NextNotification(notice, kStopPollMs);
    if (waited == service::ServiceClient::Wait::Closed) {
      io.err << "qrvn monitor: the telephony service closed the connection\n" << std::flush;
      return 1;
    }
    if (waited == service::ServiceClient::Wait::Notification) {
      io.out << NoticeLine(notice, parsed.json) << "\n" << std::flush;
    }
  }
  io.err << "Stopped.\n" << std::flush;
  return allUp ? 0 : 1;
}

}  // namespace

int RunMonitorCommand(std::span<const std::string> args, CommandIo& io) {
  const HostArgs parsed = ParseHostArgs(args, {.device = true});
  if (parsed.help) {
    io.out << kUsage;
    return 0;
  }
  if (!parsed.error.empty()) return UsageError("monitor", kUsage, {}, parsed.error, io);
  std::vector<LineArgument> lines;
  for (const std::string& arg : parsed.positional) {
    lines.push_back(ResolveLineArgument(arg));
    if (!lines.back().error.empty())
      return UsageError("monitor", kUsage, {}, lines.back().error, io);
  }
  if (parsed.device) lines.push_back({.device = parsed.device});

  // Signals are watched from before the providers start, so that an early Ctrl+C still ends
  // in a clean shutdown.
  host::StopRequest ownStop;
  host::StopRequest& stop = io.stop != nullptr ? *io.stop : ownStop;
  host::StopOnSignals signals(stop);
  if (auto client = ConnectService(parsed.socket)) {
    return WithService("monitor", io.err,
                       [&] { return MonitorFromService(*client, parsed, lines, io, stop); });
  }
  NoteStandalone("monitor", io.err);

  std::mutex mutex;                // the output and names
  std::vector<std::string> names;  // by device ID, known once the providers have started
  host::TelephonyHost host([&](const host::HostEvent& event) {
    std::lock_guard guard(mutex);
    const std::string name = event.deviceId < names.size() ? names[event.deviceId] : "";
    const host::DecodedEvent decoded = host::DecodeEvent(
        event, name, [&](uint32_t id) { return id < names.size() ? names[id] : std::string(); });
    io.out << (parsed.json ? service::DumpLine(service::EventJson(event, decoded))
                           : host::EventLine(decoded))
           << "\n"
           << std::flush;
  });
  const std::vector<host::ProviderStatus> statuses = StartProviders(host, io.err);
  {
    std::vector<std::string> known = LineNames(host);
    std::lock_guard guard(mutex);
    names = std::move(known);
  }

  std::vector<uint32_t> wanted;
  for (const LineArgument& line : lines) {
    std::optional<uint32_t> id = ResolveLine(line, names);
    if (!id) {
      io.err << "qrvn monitor: no line \""
             << (line.device ? std::to_string(*line.device) : *line.name)
             << "\" (qrvn lines lists them)\n";
      return 1;
    }
    wanted.push_back(*id);
  }
  if (lines.empty()) {
    for (uint32_t id = 0; id < names.size(); ++id) wanted.push_back(id);
  }
  uint32_t opened = 0;
  for (uint32_t id : wanted) {
    if (host.DriverLine(id) != nullptr) continue;  // named twice
    if (LONG r = host.OpenLine(id); r != 0) {
      io.err << "qrvn monitor: line " << id << " " << names[id] << " cannot be opened: "
             << tapi::TapiValueName(tapi::TapiFamily::LineError, static_cast<DWORD>(r)) << "\n";
    } else {
      ++opened;
    }
  }
  if (opened == 0) {
    io.err << "qrvn monitor: no line is open, nothing to monitor\n";
    return 1;
  }
  io.err << "Monitoring " << opened << (opened == 1 ? " line" : " lines") << "; Ctrl+C stops.\n"
         << std::flush;

  stop.Wait();
  host.Shutdown();
  io.err << "Stopped: lines closed, providers shut down.\n" << std::flush;
  return AnyFailed(statuses) ? 1 : 0;
}

}  // namespace qrvn::cli

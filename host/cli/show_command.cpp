// `qrvn show LINE`: one line's capabilities and status, field by field (host/service/
// line_report.h builds and prints them).
#include <nlohmann/json.hpp>

#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

#include "host/cli/answer_fields.h"
#include "host/cli/cli.h"
#include "host/cli/host_session.h"
#include "host/service/json_forms.h"
#include "host/service/line_report.h"

namespace qrvn::cli {
namespace {

constexpr std::string_view kUsage =
    "Usage: qrvn show LINE [--json] [--socket PATH]\n"
    "       qrvn show --device N [--json] [--socket PATH]\n"
    "\n"
    "Shows one line's capabilities (LINEDEVCAPS, LINEADDRESSCAPS) and status (LINEDEVSTATUS,\n"
    "LINEADDRESSSTATUS, read with the line open), field by field. LINE is an extension\n"
    "number (101) or a line name (EXT0101, CO0001; qrvn lines lists them); --device N names\n"
    "the line with device ID N instead. When the telephony service runs (qrvn serve; its\n"
    "socket is $QRVN_ROOT/run/qrvn.sock unless --socket names another) it is asked; otherwise\n"
    "the installed providers are started here and shut down again. --json prints the fields\n"
    "as one JSON document.\n";

// Each error gets its own prefixed line on the error stream; an empty list prints nothing.
void PrintErrors(const std::vector<std::string>& errors, std::ostream& err) {
  for (const std::string& e : errors) err << "qrvn show: " << e << "\n";
}

// The line as the telephony service reports it; the service renders the text form too, so
// that both ways print the same.
int ShowFromService(service::ServiceClient& client, const HostArgs& parsed,
                    const service::Json& line, const std::string& arg, CommandIo& io) {
  service::ServiceError error;
  // The providers are asked about first, and a failure there ends the command before the line is
  // asked for.
  std::optional<service::Json> providers = SettledProviders(client, &error);
  if (!providers) {
    io.err << "qrvn show: the telephony service: " << error.message << "\n";
    return 1;
  }
  service::Json params = {{"line", line}};
  // Only the text form asks the service to render the report, so the JSON answer is printed as the
  // service sent it.
  if (!parsed.json) params["text"] = true;
  std::optional<service::Json> report = client.Call("line", params, &error);
  // An unknown line gets the same message as in the standalone path, so both ways read alike.
  if (!report && error.lineerr == "LINEERR_BADDEVICEID") {
    io.err << "qrvn show: no line \"" << arg << "\" (qrvn lines lists them)\n";
    return 1;
  }
  if (!report) {
    io.err << "qrvn show: line " << arg << ": " << error.message
           << (error.lineerr.empty() ? "" : " [" + error.lineerr + "]") << "\n";
    return 1;
  }
  std::vector<std::string> errors;
  // A report without an errors field counts as having none; an entry that is not a string is
  // printed as its JSON text.
  for (const service::Json& e : report->value(field::kReportErrors, service::Json::array())) {
    errors.push_back(e.is_string() ? e.get<std::string>() : e.dump());
  }
  PrintErrors(errors, io.err);
  if (parsed.json) {
    io.out << report->dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else {
    io.out << report->value(field::kReportText, std::string());
  }
  // A report that came with errors is still printed in full, but the exit status is then 1.
  return errors.empty() ? 0 : 1;
}

}  // namespace

int RunShowCommand(std::span<const std::string> args, CommandIo& io) {
  HostArgs parsed = ParseHostArgs(args, {.device = true});
  if (parsed.help) {
    io.out << kUsage;
    return 0;
  }
  // With --device no positional argument is allowed; without it exactly one, so "qrvn show" and
  // "qrvn show EXT0101 EXT0102" both fail here.
  if (parsed.error.empty() && parsed.positional.size() != (parsed.device ? 0u : 1u)) {
    parsed.error = "give one line";
  }
  // The line as typed, for messages.
  const std::string arg = parsed.device               ? std::to_string(*parsed.device)
                          : parsed.positional.empty() ? ""
                                                      : parsed.positional[0];
  // This is worked out before the usage check, but only used by the standalone path.
  const LineArgument wanted =
      parsed.device ? LineArgument{.device = parsed.device} : ResolveLineArgument(arg);
  std::optional<service::Json> line;
  // TakeLine runs only on good arguments and may itself set parsed.error, which the next check
  // then reports.
  if (parsed.error.empty()) line = TakeLine(parsed, 0);
  if (!parsed.error.empty()) return UsageError("show", kUsage, {}, parsed.error, io);
  // A running service is preferred; only when none answers on the socket are the providers started
  // in this process.
  if (auto client = ConnectService(parsed.socket)) {
    return WithService("show", io.err,
                       [&] { return ShowFromService(*client, parsed, *line, arg, io); });
  }

  NoteStandalone("show", io.err);
  host::TelephonyHost host;
  StartProviders(host, io.err);
  const std::vector<std::string> names = LineNames(host);
  // The found ID indexes names, which is why names[id] below gives that line's name.
  const std::optional<uint32_t> found = ResolveLine(wanted, names);
  if (!found) {
    io.err << "qrvn show: no line \"" << arg << "\" (qrvn lines lists them)\n";
    return 1;
  }
  const uint32_t id = *found;
  const service::LineReport report = service::BuildLineReport(host, id, names[id]);
  // The report is fully built before the providers are shut down, so printing needs nothing from
  // the host.
  host.Shutdown();

  PrintErrors(report.errors, io.err);
  if (parsed.json) {
    io.out << service::LineReportJson(report).dump(2, ' ', false,
                                                   nlohmann::json::error_handler_t::replace)
           << "\n";
  } else {
    service::PrintLineReport(report, io.out);
  }
  return report.errors.empty() ? 0 : 1;
}

}  // namespace qrvn::cli

// `qrvn show LINE`: one line's capabilities and status, field by field (host/service/
// line_report.h builds and prints them).
#include <nlohmann/json.hpp>

#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

#include "host/cli/cli.h"
#include "host/cli/host_session.h"
#include "host/service/json_forms.h"
#include "host/service/line_report.h"

namespace qrvn::cli {
namespace {

constexpr std::string_view kUsage =
    "Usage: qrvn show LINE [--json] [--socket PATH]\n"
    "\n"
    "Shows one line's capabilities (LINEDEVCAPS, LINEADDRESSCAPS) and status (LINEDEVSTATUS,\n"
    "LINEADDRESSSTATUS, read with the line open), field by field. LINE is a device ID or a\n"
    "line name (qrvn lines lists them). When the telephony service runs (qrvn serve; its\n"
    "socket is $QRVN_ROOT/run/qrvn.sock unless --socket names another) it is asked; otherwise\n"
    "the installed providers are started here and shut down again. --json prints the fields\n"
    "as one JSON document.\n";

void PrintErrors(const std::vector<std::string>& errors, std::ostream& err) {
  for (const std::string& e : errors) err << "qrvn show: " << e << "\n";
}

// The line as the telephony service reports it; the service renders the text form too, so
// that both ways print the same.
int ShowFromService(service::ServiceClient& client, const HostArgs& parsed, CommandIo& io) {
  service::ServiceError error;
  std::optional<service::Json> providers = SettledProviders(client, &error);
  if (!providers) {
    io.err << "qrvn show: the telephony service: " << error.message << "\n";
    return 1;
  }
  const std::string& arg = parsed.positional[0];
  service::Json params = {{"line", LineParam(arg)}};
  if (!parsed.json) params["text"] = true;
  std::optional<service::Json> report = client.Call("line", params, &error);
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
  for (const service::Json& e : report->value("errors", service::Json::array())) {
    errors.push_back(e.is_string() ? e.get<std::string>() : e.dump());
  }
  PrintErrors(errors, io.err);
  if (parsed.json) {
    io.out << report->dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else {
    io.out << report->value("text", std::string());
  }
  return errors.empty() ? 0 : 1;
}

}  // namespace

int RunShowCommand(std::span<const std::string> args, CommandIo& io) {
  const HostArgs parsed = ParseHostArgs(args);
  if (parsed.help) {
    io.out << kUsage;
    return 0;
  }
  if (!parsed.badOption.empty() || parsed.positional.size() != 1) {
    io.err << "qrvn show: give one line\n" << kUsage;
    return 1;
  }
  if (auto client = ConnectService(parsed.socket)) {
    return WithService("show", io.err, [&] { return ShowFromService(*client, parsed, io); });
  }

  host::TelephonyHost host;
  StartProviders(host, io.err);
  const std::vector<std::string> names = LineNames(host);
  const std::optional<uint32_t> found = ResolveLine(parsed.positional[0], names);
  if (!found) {
    io.err << "qrvn show: no line \"" << parsed.positional[0] << "\" (qrvn lines lists them)\n";
    return 1;
  }
  const uint32_t id = *found;
  const service::LineReport report = service::BuildLineReport(host, id, names[id]);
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

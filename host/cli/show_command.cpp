// `qrvn show LINE`: one line's capabilities and status, field by field (host/service/
// line_report.h builds and prints them).
#include <nlohmann/json.hpp>

#include <optional>
#include <ostream>
#include <string_view>

#include "host/cli/cli.h"
#include "host/cli/host_session.h"
#include "host/service/line_report.h"

namespace qrvn::cli {
namespace {

constexpr std::string_view kUsage =
    "Usage: qrvn show LINE [--json]\n"
    "\n"
    "Starts the installed providers and shows one line's capabilities (LINEDEVCAPS,\n"
    "LINEADDRESSCAPS) and status (LINEDEVSTATUS, LINEADDRESSSTATUS, read with the line open),\n"
    "field by field. LINE is a device ID or a line name (qrvn lines lists them).\n";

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

  for (const std::string& e : report.errors) io.err << "qrvn show: " << e << "\n";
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

// `qrvn lines`: starts the installed providers and lists their line devices, one row each.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string_view>

#include "host/cli/cli.h"
#include "host/cli/host_session.h"
#include "host/lib/line_queries.h"
#include "host/service/json_forms.h"
#include "host/service/line_report.h"
#include "tapi/tapi_names.h"

namespace qrvn::cli {
namespace {

constexpr std::string_view kUsage =
    "Usage: qrvn lines [--json] [--socket PATH]\n"
    "\n"
    "Lists the line devices: device ID, line name, permanent line ID, the address of the line's\n"
    "first address, the kind of line (read from its name: EXT0101 is an extension, CO0001 a\n"
    "trunk), whether the line is in service, its forwarding (mode>destination, one entry each),\n"
    "do-not-disturb, message waiting, and the name and class of service the PBX gives it (\"-\"\n"
    "for none); \"?\" marks what the provider did not answer. When the telephony service runs\n"
    "(qrvn serve; its socket is $QRVN_ROOT/run/qrvn.sock unless --socket names another) it is\n"
    "asked; otherwise every installed provider is started here and shut down again. A provider\n"
    "that did not start is reported on standard error and the others are still listed; the exit\n"
    "status is then 1. --json prints the providers and the lines as one JSON document.\n";

// One line as the table shows it: its summary and its state.
struct LineRow {
  host::LineSummary summary;
  service::LineState state;
};

std::string YesNo(const std::optional<bool>& value) {
  if (!value) return "?";
  return *value ? "yes" : "no";
}

std::string Forwarding(const service::LineState& state) {
  if (!state.forwarding) return "?";
  if (!*state.forwarding) return "no";
  if (state.forward.empty()) return "yes";
  std::string text;
  for (const service::LineForward& entry : state.forward) {
    if (!text.empty()) text += ',';
    text += entry.mode + ">" + entry.to;
  }
  return text;
}

void PrintLines(const std::vector<LineRow>& lines, std::ostream& out) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(lines.size());
  for (const auto& [line, state] : lines) {
    rows.push_back({std::to_string(line.deviceId), line.name, tapi::TapiHex(line.permanentLineId),
                    line.address, line.kind, YesNo(line.inService), Forwarding(state),
                    YesNo(state.doNotDisturb), YesNo(state.msgWait),
                    state.pbxName && !state.pbxName->empty() ? *state.pbxName : "-",
                    state.classOfService ? std::to_string(*state.classOfService) : "-"});
  }
  PrintTable({"ID", "NAME", "PERMANENT-ID", "ADDRESS", "KIND", "IN-SERVICE", "FORWARD", "DND",
              "MSG-WAIT", "PBX-NAME", "COS"},
             rows, out);
}

void PrintJson(const service::Json& providers, const service::Json& lines, std::ostream& out) {
  const service::Json doc = {{"providers", providers}, {"lines", lines}};
  // Texts from a provider may be anything: never let a bad byte stop the output.
  out << doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

// The lines as the telephony service sees them: the same rows, its providers as it runs them.
int LinesFromService(service::ServiceClient& client, const HostArgs& parsed, CommandIo& io) {
  service::ServiceError error;
  std::optional<service::Json> providers = SettledProviders(client, &error);
  std::optional<service::Json> rows;
  if (providers) rows = client.Call("lines", service::Json::object(), &error);
  if (!rows || !rows->is_array()) {
    io.err << "qrvn lines: the telephony service: " << error.message << "\n";
    return 1;
  }
  if (providers->empty()) io.err << "qrvn lines: no providers installed (qrvn provider add FILE)\n";
  const bool allUp = ReportServiceProviders(*providers, io.err);
  std::vector<LineRow> lines;
  for (const service::Json& row : *rows) {
    lines.push_back({service::LineSummaryFromJson(row), service::LineStateFromJson(row)});
    const host::LineSummary& line = lines.back().summary;
    if (!line.error.empty()) {
      io.err << "qrvn lines: line " << line.deviceId << ": " << line.error << "\n";
    }
  }
  if (parsed.json) {
    PrintJson(*providers, *rows, io.out);
  } else {
    PrintLines(lines, io.out);
  }
  return allUp ? 0 : 1;
}

}  // namespace

int RunLinesCommand(std::span<const std::string> args, CommandIo& io) {
  HostArgs parsed = ParseHostArgs(args);
  if (parsed.help) {
    io.out << kUsage;
    return 0;
  }
  if (parsed.error.empty() && !parsed.positional.empty()) {
    parsed.error = "unexpected argument \"" + parsed.positional[0] + "\"";
  }
  if (!parsed.error.empty()) return UsageError("lines", kUsage, {}, parsed.error, io);
  if (auto client = ConnectService(parsed.socket)) {
    return WithService("lines", io.err, [&] { return LinesFromService(*client, parsed, io); });
  }

  NoteStandalone("lines", io.err);
  host::TelephonyHost host;
  const std::vector<host::ProviderStatus> statuses = StartProviders(host, io.err);
  if (statuses.empty()) io.err << "qrvn lines: no providers installed (qrvn provider add FILE)\n";
  std::vector<LineRow> lines;
  for (uint32_t id = 0; id < host.LineCount(); ++id) {
    host::LineSummary summary = host::SummarizeLine(host, id);
    service::LineState state = service::ReadLineState(host, id, summary.kind);
    lines.push_back({std::move(summary), std::move(state)});
    if (!lines.back().summary.error.empty()) {
      io.err << "qrvn lines: line " << id << ": " << lines.back().summary.error << "\n";
    }
  }
  host.Shutdown();

  if (parsed.json) {
    service::Json providers = service::Json::array();
    for (const host::ProviderStatus& s : statuses) {
      providers.push_back(service::ProviderStatusJson(s));
    }
    service::Json list = service::Json::array();
    for (const auto& [line, state] : lines) {
      service::Json row = service::LineSummaryJson(line);
      service::AddLineStateJson(state, row);
      list.push_back(std::move(row));
    }
    PrintJson(providers, list, io.out);
  } else {
    PrintLines(lines, io.out);
  }
  return AnyFailed(statuses) ? 1 : 0;
}

}  // namespace qrvn::cli

// `qrvn lines`: starts the installed providers and lists their line devices, one row each.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <sstream>
#include <string_view>
#include <utility>

#include "host/cli/answer_fields.h"
#include "host/cli/cli.h"
#include "host/cli/host_session.h"
#include "host/lib/line_queries.h"
#include "host/lib/stop_request.h"
#include "host/service/json_forms.h"
#include "host/service/line_report.h"
#include "tapi/tapi_names.h"

namespace qrvn::cli {
namespace {

// Printed for --help, and handed to UsageError with every argument error.
constexpr std::string_view kUsage =
    "Usage: qrvn lines [--json] [--socket PATH]\n"
    "       qrvn lines --watch [--socket PATH]\n"
    "\n"
    "Lists the line devices: device ID, line name, permanent line ID, the address of the line's\n"
    "first address, the kind of line (read from its name: EXT0101 is an extension, CO0001 a\n"
    "trunk), whether the line is in service, its forwarding (mode>destination, one entry each),\n"
    "do-not-disturb, message waiting, and the name and class of service the PBX gives it (\"-\"\n"
    "for none); \"?\" marks what the provider did not answer. When the telephony service runs\n"
    "(qrvn serve; its socket is $QRVN_ROOT/run/qrvn.sock unless --socket names another) it is\n"
    "asked; otherwise every installed provider is started here and shut down again. A provider\n"
    "that did not start is reported on standard error and the others are still listed; the exit\n"
    "status is then 1. --json prints the providers and the lines as one JSON document.\n"
    "\n"
    "--watch shows every line's state in a table that is redrawn as the telephony service\n"
    "reports changes: idle, ringing, calling, talking, held, forwarded, DND or out of\n"
    "service, with the other party of its call. It needs the service; Ctrl+C ends it, and so\n"
    "does the service going away.\n";

// How often the watch looks whether it was asked to stop.
constexpr uint32_t kWatchPollMs = 200;
// The terminal's screen cleared, and the cursor back to the top-left corner to redraw.
constexpr std::string_view kClearScreen = "\x1b[2J\x1b[H";
// Used for every draw after the first; WatchLines sends kClearScreen only on its first draw.
constexpr std::string_view kRedraw = "\x1b[H\x1b[J";

// One line as the table shows it: its summary and its state.
struct LineRow {
  // The line's fixed description as read: device ID, names, address, kind, in-service, and the
  // error when it could not be read.
  host::LineSummary summary;
  // Its changeable features; each of them may be unknown, which the table shows as "?" or "-".
  service::LineState state;
};

std::string YesNo(const std::optional<bool>& value) {
  // "?" means the provider did not answer, unlike the "-" of PrintLines, which means the PBX gave
  // nothing.
  if (!value) return "?";
  return *value ? "yes" : "no";
}

std::string Forwarding(const service::LineState& state) {
  // There are four outcomes: "?" when unknown, "no" when off, "yes" when on without entries, or
  // else the mode>destination pairs. For example, entries (m1, 200) and (m2, 300) give
  // "m1>200,m2>300".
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
    // Cells follow the header order below; a missing or empty PBX name and a missing class of
    // service both show as "-".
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

// Reports the lines that could not be read, each error once with the lines it concerns (a
// provider that is down makes every one of its lines fail alike).
void ReportLineErrors(const std::vector<LineRow>& lines, std::ostream& err) {
  // The vector keeps errors in the order first seen, and all lines failing with the same text
  // share one entry.
  std::vector<std::pair<std::string, std::string>> errors;  // error, its lines
  for (const LineRow& row : lines) {
    const host::LineSummary& line = row.summary;
    if (line.error.empty()) continue;
    auto same = std::find_if(errors.begin(), errors.end(),
                             [&](const auto& e) { return e.first == line.error; });
    if (same == errors.end()) {
      errors.emplace_back(line.error, std::to_string(line.deviceId));
    } else {
      same->second += "," + std::to_string(line.deviceId);
    }
  }
  for (const auto& [error, ids] : errors) {
    err << "qrvn lines: " << (ids.find(',') == std::string::npos ? "line " : "lines ") << ids
        << ": " << error << "\n";
  }
}

// What a call's state makes of its line, with a rank: the line shows its most pressing call.
struct CallActivity {
  int rank;
  std::string_view word;
};
CallActivity ActivityOf(const std::string& state) {
  // The ranks order how pressing a call is: talking 5, ringing 4, calling 3, held 2. WatchTable
  // skips calls of rank 0.
  if (state == "CONNECTED" || state == "CONFERENCED") return {5, "talking"};
  if (state == "OFFERING" || state == "ACCEPTED") return {4, "ringing"};
  if (state == "DIALTONE" || state == "DIALING" || state == "PROCEEDING" || state == "RINGBACK" ||
      state == "BUSY" || state == "SPECIALINFO") {
    return {3, "calling"};
  }
  // This is a prefix test, so every state beginning with ONHOLD counts as held.
  if (state.starts_with("ONHOLD")) return {2, "held"};
  return {0, ""};  // idle, disconnected, unknown: no activity
}

// The other party of a call: the connected one, else the one it is not (caller or called).
std::string OtherParty(const service::Json& call, const std::string& ownNumber) {
  // Tries connected, then caller, then called, skipping empty numbers and the line's own. With own
  // number 101, caller 101, called 205 and no connected number, the result is 205.
  for (const char* key : {field::kConnected, field::kCaller, field::kCalled}) {
    const std::string number = call.value(key, std::string());
    if (!number.empty() && number != ownNumber) return number;
  }
  return "";
}

// The watch table: every line with its state, drawn from the service's lines and calls.
std::string WatchTable(const service::Json& rows, const service::Json& calls) {
  std::vector<std::vector<std::string>> table;
  for (const service::Json& row : rows) {
    const host::LineSummary line = service::LineSummaryFromJson(row);
    const service::LineState state = service::LineStateFromJson(row);
    CallActivity busiest{0, ""};
    std::string party;
    size_t count = 0;
    for (const service::Json& call : calls) {
      // A call belongs to the row whose line-name field equals the call's line field, compared as
      // JSON values.
      if (call.value(field::kCallLine, service::Json()) !=
          row.value(field::kLineName, service::Json())) {
        continue;
      }
      const service::Json callState = call.value(field::kCallState, service::Json());
      const CallActivity activity =
          ActivityOf(callState.is_string() ? callState.get<std::string>() : "");
      // Only active calls count toward the number of calls and the party.
      if (activity.rank == 0) continue;
      ++count;
      // The test is strictly greater, so among calls of equal rank the first keeps the party. A
      // held call followed by a talking call gives "talking (2 calls)" with the talking call's
      // party.
      if (activity.rank > busiest.rank) {
        busiest = activity;
        party = OtherParty(call, line.address);
      }
    }
    std::string word;
    // The order of precedence is: out of service, then the busiest call, then DND, then forwarded,
    // else idle. Unknown features count as off, and an unknown in-service counts as in service.
    if (line.inService && !*line.inService) {
      word = "out of service";
    } else if (busiest.rank > 0) {
      word =
          std::string(busiest.word) + (count > 1 ? " (" + std::to_string(count) + " calls)" : "");
    } else if (state.doNotDisturb.value_or(false)) {
      word = "DND";
    } else if (state.forwarding.value_or(false)) {
      word = "forwarded";
    } else {
      word = "idle";
    }
    table.push_back({line.name, line.address.empty() ? "-" : line.address, word,
                     party.empty() ? "-" : party, Forwarding(state)});
  }
  std::ostringstream text;
  PrintTable({"LINE", "NUMBER", "STATE", "PARTY", "FORWARD"}, table, text);
  return text.str();
}

// `qrvn lines --watch`: draws the table, then again each time the service reports something,
// until stopped or until the service goes away.
int WatchLines(service::ServiceClient& client, CommandIo& io) {
  host::StopRequest ownStop;
  // The caller's stop request is used when one is given, and a local one otherwise, so signals end
  // the watch either way.
  host::StopRequest& stop = io.stop != nullptr ? *io.stop : ownStop;
  host::StopOnSignals signals(stop);
  service::ServiceError error;
  // Subscribed before the first reading, so that no change falls between the two.
  if (!SettledProviders(client, &error) ||
      !client.Call("subscribe", service::Json::object(), &error)) {
    io.err << "qrvn lines: the telephony service: " << error.message << "\n";
    return 1;
  }
  bool first = true;
  // Starts true so that the table is drawn at once, before any notification arrives.
  bool changed = true;
  while (!stop.IsRequested()) {
    if (changed) {
      const std::optional<service::Json> rows =
          client.Call("lines", service::Json::object(), &error);
      const std::optional<service::Json> calls =
          rows ? client.Call("calls", service::Json::object(), &error) : std::nullopt;
      if (!rows || !calls) {
        // Code 0: no answer at all, the connection ended (the service stopped).
        io.err << "qrvn lines: "
               << (error.code == 0 ? std::string("the telephony service went away")
                                   : "the telephony service: " + error.message)
               << "\n"
               << std::flush;
        return 1;
      }
      // Every draw rebuilds the whole table from freshly read lines and calls; a notification is
      // only a cue, never applied itself.
      io.out << (first ? kClearScreen : kRedraw) << WatchTable(*rows, *calls)
             << "\nCtrl+C ends the watch.\n"
             << std::flush;
      first = false;
      changed = false;
    }
    service::Notification notice;
    // The kWatchPollMs timeout bounds how late a stop request is noticed.
    const auto waited = client.NextNotification(notice, kWatchPollMs);
    if (waited == service::ServiceClient::Wait::Closed) {
      io.err << "qrvn lines: the telephony service went away\n" << std::flush;
      return 1;
    }
    // Any notification, of a line or of a provider, makes the next round redraw; a timeout does
    // not.
    changed = waited == service::ServiceClient::Wait::Notification;
  }
  return 0;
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
  // Lines are asked for only once the providers have settled. When that fails, rows stays empty
  // and the message printed is the one SettledProviders set.
  if (providers) rows = client.Call("lines", service::Json::object(), &error);
  if (!rows || !rows->is_array()) {
    io.err << "qrvn lines: the telephony service: " << error.message << "\n";
    return 1;
  }
  // An empty provider list is noted, but the command goes on, prints an empty table and, with
  // nothing down, exits 0.
  if (providers->empty()) io.err << "qrvn lines: no providers installed (qrvn provider add FILE)\n";
  const bool allUp = ReportServiceProviders(*providers, io.err);
  std::vector<LineRow> lines;
  for (const service::Json& row : *rows) {
    lines.push_back({service::LineSummaryFromJson(row), service::LineStateFromJson(row)});
  }
  ReportLineErrors(lines, io.err);
  if (parsed.json) {
    PrintJson(*providers, *rows, io.out);
  } else {
    PrintLines(lines, io.out);
  }
  // Only a provider that is not up sets status 1; lines that could not be read are reported but do
  // not change it.
  return allUp ? 0 : 1;
}

}  // namespace

int RunLinesCommand(std::span<const std::string> args, CommandIo& io) {
  // -w/--watch is the only declared flag, so any entry in parsed.flags means watch.
  HostArgs parsed = ParseHostArgs(args, {.flags = {"-w,--watch"}});
  if (parsed.help) {
    io.out << kUsage;
    return 0;
  }
  // Each check runs only while no error is recorded, so the first error found is the one reported.
  if (parsed.error.empty() && !parsed.positional.empty()) {
    parsed.error = "unexpected argument \"" + parsed.positional[0] + "\"";
  }
  const bool watch = !parsed.flags.empty();
  if (parsed.error.empty() && watch && parsed.json) parsed.error = "--watch draws no JSON";
  if (!parsed.error.empty()) return UsageError("lines", kUsage, {}, parsed.error, io);
  auto client = ConnectService(parsed.socket);
  // Watching needs notifications, which only the service sends; the plain listing can fall back to
  // running the providers here.
  if (watch && !client) {
    io.err << "qrvn lines --watch: no telephony service at " << ServiceSocket(parsed.socket)
           << " (start it with qrvn serve)\n";
    return 1;
  }
  if (client) {
    return WithService("lines", io.err, [&] {
      return watch ? WatchLines(*client, io) : LinesFromService(*client, parsed, io);
    });
  }

  NoteStandalone("lines", io.err);
  host::TelephonyHost host;
  const std::vector<host::ProviderStatus> statuses = StartProviders(host, io.err);
  if (statuses.empty()) io.err << "qrvn lines: no providers installed (qrvn provider add FILE)\n";
  std::vector<LineRow> lines;
  for (uint32_t id = 0; id < host.LineCount(); ++id) {
    // Each line is read while the providers still run; host.Shutdown comes only after all lines
    // are read and their errors reported.
    host::LineSummary summary = host::SummarizeLine(host, id);
    service::LineState state = service::ReadLineState(host, id, summary.kind);
    lines.push_back({std::move(summary), std::move(state)});
  }
  ReportLineErrors(lines, io.err);
  host.Shutdown();

  if (parsed.json) {
    service::Json providers = service::Json::array();
    // The JSON document has the same two parts as from the service; each line is one object, its
    // summary with its state fields added.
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
  // As in the service path, line errors leave the status alone; only a provider that failed to
  // start gives 1.
  return AnyFailed(statuses) ? 1 : 0;
}

}  // namespace qrvn::cli

// `qrvn calls`: the current calls as the telephony service sees them, one row each. Only the
// service follows calls from one moment to the next, so without it there is nothing to list.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/cli/answer_fields.h"
#include "host/cli/cli.h"
#include "host/cli/host_session.h"

namespace qrvn::cli {
namespace {

constexpr std::string_view kUsage =
    "Usage: qrvn calls [LINE | --device N] [--json] [--socket PATH]\n"
    "\n"
    "Lists the current calls of the telephony service (qrvn serve), of every line or of LINE\n"
    "(an extension number as 101, or a line name as EXT0101 or CO0002; --device N names the\n"
    "line with device ID N), in the order they appeared: the service's call ID and\n"
    "connection ID, the line's name, the call state and its mode, the origin and reason, the\n"
    "caller, the called and the connected party (number and name), how the call relates to\n"
    "others (RELATED: \"with 7\" for the other end of its connection, \"in conference 4\" for\n"
    "a conferenced call, \"conference of 5,6\" for a conference call) and the local time the\n"
    "service first saw the call. After the table each conference call is shown with its\n"
    "parties, and each call that carries call data (qrvn call data) with that data: as text,\n"
    "or in hex when it is not readable text. --json prints the service's answer as it is.\n"
    "The service's socket is $QRVN_ROOT/run/qrvn.sock unless --socket names another;\n"
    "without a service the command says so and the exit status is 1.\n";

// A field's text: "-" when absent or empty, so that every column has a word.
std::string Field(const service::Json& call, const char* key) {
  const auto found = call.find(key);
  if (found == call.end() || found->is_null()) return "-";
  std::string text = found->is_string() ? found->get<std::string>() : found->dump();
  return text.empty() ? "-" : text;
}

// A party: its number, and its name in parentheses when known.
std::string Party(const service::Json& call, const char* number, const char* name) {
  std::string text = Field(call, number);
  const std::string known = call.value(name, std::string());
  if (!known.empty()) text += " (" + known + ")";
  return text;
}

// Call IDs joined by commas.
std::string IdList(const service::Json& ids) {
  std::string text;
  for (const service::Json& id : ids) text += (text.empty() ? "" : ",") + id.dump();
  return text;
}

// How a call relates to the others: its conference (or its conference's parties) and the
// other ends of its connection.
std::string Related(const service::Json& call) {
  std::vector<std::string> parts;
  const service::Json parties = call.value(field::kParties, service::Json::array());
  if (!parties.empty()) parts.push_back("conference of " + IdList(parties));
  const auto conference = call.find(field::kConference);
  if (conference != call.end() && !conference->is_null()) {
    parts.push_back("in conference " + conference->dump());
  }
  const service::Json related = call.value(field::kRelated, service::Json::array());
  if (!related.empty()) parts.push_back("with " + IdList(related));
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
  return text.empty() ? "-" : text;
}

// Who a conference's party call reaches: its connected party, else the called or the caller.
std::string PartyOfLeg(const service::Json& leg) {
  for (const auto& [number, name] : {std::pair{field::kConnected, field::kConnectedName},
                                     std::pair{field::kCalled, field::kCalledName},
                                     std::pair{field::kCaller, field::kCallerName}}) {
    if (!leg.value(number, std::string()).empty()) return Party(leg, number, name);
  }
  return "-";
}

void PrintCalls(const service::Json& calls, std::ostream& out) {
  std::vector<std::vector<std::string>> rows;
  for (const service::Json& call : calls) {
    rows.push_back({Field(call, field::kCallId), Field(call, field::kConnectionId),
                    Field(call, field::kCallLine), Field(call, field::kCallState),
                    Field(call, field::kCallMode), Field(call, field::kCallOrigin),
                    Field(call, field::kCallReason),
                    Party(call, field::kCaller, field::kCallerName),
                    Party(call, field::kCalled, field::kCalledName),
                    Party(call, field::kConnected, field::kConnectedName), Related(call),
                    Field(call, field::kStarted)});
  }
  PrintTable({"ID", "CONNECTION", "LINE", "STATE", "MODE", "ORIGIN", "REASON", "CALLER", "CALLED",
              "CONNECTED", "RELATED", "STARTED"},
             rows, out);
  // Each conference with its parties, one line each: "Conference 4 on EXT0101 (CONNECTED):
  // 5 to 102 (Bob), 6 to 103".
  for (const service::Json& call : calls) {
    const service::Json parties = call.value(field::kParties, service::Json::array());
    if (parties.empty()) continue;
    out << "Conference " << Field(call, field::kCallId) << " on " << Field(call, field::kCallLine)
        << " (" << Field(call, field::kCallState) << "):";
    const char* separator = " ";
    for (const service::Json& id : parties) {
      out << separator << id.dump() << " to ";
      const auto leg = std::find_if(calls.begin(), calls.end(), [&](const service::Json& c) {
        return c.value(field::kCallId, service::Json()) == id;
      });
      out << (leg != calls.end() ? PartyOfLeg(*leg) : std::string("-"));
      separator = ", ";
    }
    out << "\n";
  }
  // The data an application attached, one line each, under the table so that its columns stay
  // narrow: "Call 4 data: order 42", "Call 5 data (hex): 00ff".
  for (const service::Json& call : calls) {
    const auto data = call.find(field::kCallData);
    if (data == call.end() || !data->is_object()) continue;
    if (data->contains(field::kCallDataText)) {
      out << "Call " << Field(call, field::kCallId)
          << " data: " << data->value(field::kCallDataText, "") << "\n";
    } else {
      out << "Call " << Field(call, field::kCallId)
          << " data (hex): " << data->value(field::kCallDataHex, "") << "\n";
    }
  }
}

// Asks the service for its calls and prints them.
int ListCalls(service::ServiceClient& client, const HostArgs& parsed,
              const std::optional<service::Json>& line, CommandIo& io) {
  service::Json params = service::Json::object();
  if (line) params["line"] = *line;
  service::ServiceError error;
  std::optional<service::Json> calls = client.Call("calls", params, &error);
  if (!calls && error.lineerr == "LINEERR_BADDEVICEID") {
    io.err << "qrvn calls: no line "
           << (line->is_string() ? "\"" + line->get<std::string>() + "\"" : line->dump())
           << " (qrvn lines lists them)\n";
    return 1;
  }
  if (!calls || !calls->is_array()) {
    io.err << "qrvn calls: the telephony service: " << error.message << "\n";
    return 1;
  }
  if (parsed.json) {
    io.out << calls->dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else {
    PrintCalls(*calls, io.out);
  }
  return 0;
}

}  // namespace

int RunCallsCommand(std::span<const std::string> args, CommandIo& io) {
  HostArgs parsed = ParseHostArgs(args, {.device = true});
  if (parsed.help) {
    io.out << kUsage;
    return 0;
  }
  if (parsed.error.empty() && parsed.positional.size() > (parsed.device ? 0u : 1u)) {
    parsed.error = "unexpected argument \"" + parsed.positional.back() + "\"";
  }
  std::optional<service::Json> line;
  if (parsed.error.empty() && (parsed.device || !parsed.positional.empty())) {
    line = TakeLine(parsed, 0);
  }
  if (!parsed.error.empty()) return UsageError("calls", kUsage, {}, parsed.error, io);
  auto client = ConnectService(parsed.socket);
  if (!client) {
    io.err << "qrvn calls: no telephony service at " << ServiceSocket(parsed.socket)
           << " (start it with qrvn serve)\n";
    return 1;
  }
  return WithService("calls", io.err, [&] { return ListCalls(*client, parsed, line, io); });
}

}  // namespace qrvn::cli

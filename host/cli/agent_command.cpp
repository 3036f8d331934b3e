// `qrvn agent login|logout EXT --group QUEUE:N`: an extension joins or leaves an incoming-call
// group through the telephony service.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "host/cli/cli.h"
#include "host/cli/host_session.h"
#include "host/cli/service_action.h"

namespace qrvn::cli {
namespace {

using service::Json;

constexpr std::string_view kAgentUsage =
    "Usage: qrvn agent login|logout EXT --group QUEUE:N [--json] [--socket PATH]\n"
    "       qrvn agent login|logout EXT --group N [--kind K] [--json] [--socket PATH]\n"
    "\n"
    "Logs the extension EXT (101 or EXT0101) into or out of an incoming-call group through\n"
    "the telephony service (qrvn serve). The group is named by its queue (QO, QH, QIO or QIH)\n"
    "and its number there, QH:1 (qrvn group list shows them), or by its number N and kind K,\n"
    "1 to 4 (QO to QIH; default 2, QH); the PBX model decides which numbers each queue has.\n"
    "The group's agent list changes when the PBX reports the log-in (qrvn monitor shows it).\n"
    "\n"
    "--json prints the service's answer as it is. The exit status is 0 when the PBX took the\n"
    "request, 1 otherwise.\n";

// Builds the groupLogIn or groupLogOut request from exactly two positionals, the action and the
// extension; an early error return leaves method and params empty.
ServiceRequest AgentRequest(HostArgs& parsed) {
  const std::vector<std::string>& p = parsed.positional;
  if (p.size() != 2 || (p[0] != "login" && p[0] != "logout")) {
    return {.error = "give login or logout and an extension"};
  }
  ServiceRequest r;
  std::optional<Json> line = ExtensionLine(p[1]);
  if (!line) return {.error = "\"" + p[1] + "\" is not an extension (101 or EXT0101)"};
  r.method = p[0] == "login" ? "groupLogIn" : "groupLogOut";
  r.params["line"] = *line;
  // Both registered options go through this loop: --group QH:1 gives queue "QH" and group 1,
  // --group 3 gives group 3 with no queue, and --kind 2 gives kind 2; a colon in a --kind value is
  // not split, so that value fails the number check.
  for (const auto& [option, value] : parsed.options) {
    // QUEUE:N names the queue and the number at once.
    const size_t colon = option == "--group" ? value.find(':') : std::string::npos;
    if (colon != std::string::npos) r.params["queue"] = value.substr(0, colon);
    const std::optional<uint64_t> number =
        DecimalArgument(colon == std::string::npos ? value : value.substr(colon + 1), 5);
    if (!number)
      return {.error = option + " takes " + (option == "--group" ? "QUEUE:N or N" : "a number")};
    r.params[option == "--group" ? "group" : "kind"] = *number;
  }
  // Only the group is required; kind or queue may already be in params, but the error is still set
  // without a group.
  if (!r.params.contains("group")) r.error = "give the group: --group QUEUE:N";
  return r;
}

}  // namespace

// Passes no answer printer, where call and line pass PrintMadeIds.
int RunAgentCommand(std::span<const std::string> args, CommandIo& io) {
  return RunActionCommand("agent", kAgentUsage, {.values = {"-g,--group", "-k,--kind"}},
                          AgentRequest, args, io, nullptr);
}

}  // namespace qrvn::cli

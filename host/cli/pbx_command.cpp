// `qrvn pbx ...`: the PBX's own settings through the telephony service: its clock and its
// outputs, its settings and its system status reports. Each action is one method of the service's
// API on the SYSTEM line.
#include <nlohmann/json.hpp>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "host/cli/answer_fields.h"
#include "host/cli/cli.h"
#include "host/cli/host_session.h"
#include "host/cli/service_action.h"

namespace qrvn::cli {
namespace {

using service::Json;

// Handed to RunActionCommand together with PbxRequest and PrintPbx; each line of the action list
// names the positional words PbxRequest accepts.
constexpr std::string_view kPbxUsage =
    "Usage: qrvn pbx ACTION ARGUMENTS... [--line LINE] [--json] [--socket PATH]\n"
    "\n"
    "Sets and reads the PBX's own settings through the telephony service (qrvn serve).\n"
    "\n"
    "  clock [get]                print the PBX's date and time (YYYY-MM-DD hh:mm:ss)\n"
    "  clock set DATE TIME        set the PBX's clock: 2026-12-13 17:30[:00]\n"
    "  outputs start|stop         start or stop the PBX's outputs\n"
    "  setting INDEX [VALUE]      print, or set, the PBX setting byte INDEX (1 and up) to\n"
    "                             VALUE (0 to 255)\n"
    "  status-notify on SECONDS   report the PBX's system status, polled every SECONDS\n"
    "                             (10 to 3600)\n"
    "  status-notify off          stop the system status reports\n"
    "\n"
    "--line names the PBX's SYSTEM line when the service has several providers (default\n"
    "SYSTEM, the first). --json prints the service's answer as it is. The exit status is 0\n"
    "when the PBX took the request, 1 otherwise (the TAPI error is shown, followed by the\n"
    "PBX's cause or the provider's reason when there is one).\n";

// Turns the positional words into one service method with its params, or into a ServiceRequest
// whose error text is set and whose method is left empty; p[0] is the action and each branch
// checks the count of the remaining words itself.
ServiceRequest PbxRequest(HostArgs& parsed) {
  const std::vector<std::string>& p = parsed.positional;
  ServiceRequest r;
  if (p.empty()) return {.error = "give an action"};
  // The line option is added before the action is looked at; when AddLineOption fails, r is
  // returned with the error it wrote and no method.
  if (!AddLineOption(parsed, r.params, &r.error)) return r;
  const std::string& action = p[0];
  if (action == "clock") {
    // "clock" alone and "clock get" both read the clock.
    if (p.size() == 1 || (p.size() == 2 && p[1] == "get")) {
      r.method = "readPbxClock";
    } else if (p.size() >= 3 && p.size() <= 4 && p[1] == "set") {
      r.method = "setPbxClock";
      // With four words, DATE and TIME are joined by one space into a single time param; with
      // three, the one word after set is sent as it is.
      r.params["time"] = p.size() == 4 ? p[2] + " " + p[3] : p[2];
    } else {
      r.error = "clock takes get, or set DATE TIME";
    }
  } else if (action == "outputs") {
    // Exactly one word must follow outputs; start maps to on=true and stop to on=false.
    if (p.size() != 2 || (p[1] != "start" && p[1] != "stop")) {
      r.error = "outputs takes start or stop";
    } else {
      r.method = "setPbxOutputs";
      r.params["on"] = p[1] == "start";
    }
  } else if (action == "setting") {
    // DecimalArgument runs only on words that exist, so a missing INDEX or VALUE stays nullopt and
    // the check below rejects it.
    const std::optional<uint64_t> index = p.size() >= 2 ? DecimalArgument(p[1], 5) : std::nullopt;
    const std::optional<uint64_t> value = p.size() == 3 ? DecimalArgument(p[2], 5) : std::nullopt;
    if (p.size() < 2 || p.size() > 3 || !index || (p.size() == 3 && !value)) {
      return {.error = "setting takes INDEX, or INDEX VALUE (numbers)"};
    }
    // Two words read the setting and three write it; value is added to params only for the write.
    r.method = p.size() == 2 ? "readSetting" : "writeSetting";
    r.params["index"] = *index;
    if (value) r.params["value"] = *value;
  } else if (action == "status-notify") {
    // A period is parsed only for the exact form "on SECONDS"; "on" with a word that is not a
    // number falls through to the error below.
    const std::optional<uint64_t> period =
        p.size() == 3 && p[1] == "on" ? DecimalArgument(p[2], 5) : std::nullopt;
    if (period) {
      r.method = "setStatusNotify";
      r.params["on"] = true;
      r.params["period"] = *period;
    } else if (p.size() == 2 && p[1] == "off") {
      r.method = "setStatusNotify";
      r.params["on"] = false;
    } else {
      r.error = "status-notify takes on SECONDS, or off";
    }
  } else {
    r.error = "unknown action \"" + action + "\"";
  }
  return r;
}

// The clock or the setting as read; nothing for the actions that change something.
void PrintPbx(const Json& result, std::ostream& out) {
  // Only the fields present in the answer are printed, so the clock set, outputs and status-notify
  // answers print nothing here.
  if (result.contains(field::kPbxTime)) out << result[field::kPbxTime].get<std::string>() << "\n";
  if (result.contains(field::kSettingValue)) {
    out << result[field::kSettingValue].get<uint32_t>() << "\n";
  }
}

}  // namespace

int RunPbxCommand(std::span<const std::string> args, CommandIo& io) {
  // --line is declared as an option that takes a value; RunActionCommand builds the call through
  // PbxRequest and shows the answer through PrintPbx.
  return RunActionCommand("pbx", kPbxUsage, {.values = {"--line"}}, PbxRequest, args, io, PrintPbx);
}

}  // namespace qrvn::cli

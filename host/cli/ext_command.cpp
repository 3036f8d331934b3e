// `qrvn ext EXT ...`: an extension's PBX settings through the telephony service: its name,
// class of service, timed reminder, message waiting and feature item 14. Each action is one method
// of the service's API on the extension's line.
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

// ActionUsage reads these entries: each starts with two blanks and "EXT ", which it skips, so a
// mistake in `qrvn ext 101 cos x` shows only the "EXT cos [N]" entry.
constexpr std::string_view kExtUsage =
    "Usage: qrvn ext EXT ACTION ARGUMENTS... [--json] [--socket PATH]\n"
    "\n"
    "Sets an extension's PBX settings through the telephony service (qrvn serve). EXT is\n"
    "the extension number (101) or its line name (EXT0101).\n"
    "\n"
    "  EXT name TEXT                     the name the PBX shows (at most 10 plain characters)\n"
    "  EXT cos [N]                       print, or set, the class of service (1 and up)\n"
    "  EXT reminder [HH:MM daily|once]   print, or set, the timed reminder\n"
    "  EXT reminder off                  clear the timed reminder\n"
    "  EXT msgwait on --from NUMBER      light EXT's message lamp for a message from NUMBER\n"
    "  EXT msgwait off [--from NUMBER]   clear NUMBER's message, or every message\n"
    "  EXT msgwait                       print the numbers whose messages wait\n"
    "  EXT feature14 on|off              set or clear the PBX's feature item 14\n"
    "  EXT feature-command               send the PBX's feature command 5 for EXT\n"
    "\n"
    "--json prints the service's answer as it is; --socket PATH names another service socket.\n"
    "The exit status is 0 when the PBX took the request, 1 otherwise.\n";

// The positional arguments are EXT, ACTION, then the action's own words. The result names one
// service method with its params, or carries only an error text for UsageError.
ServiceRequest ExtRequest(HostArgs& parsed) {
  const std::vector<std::string>& p = parsed.positional;
  if (p.size() < 2) return {.error = p.empty() ? "give an extension" : "give an action"};
  ServiceRequest r;
  std::optional<Json> line = ExtensionLine(p[0]);
  if (!line) return {.error = "\"" + p[0] + "\" is not an extension (101 or EXT0101)"};
  r.params["line"] = *line;
  const std::string& action = p[1];
  // --from is the only value option this command declares, so any option given with another action
  // is refused before that action is looked at.
  if (!parsed.options.empty() && action != "msgwait") {
    return {.error = "--from belongs to msgwait"};
  }
  if (action == "name") {
    if (p.size() != 3) return {.error = "name takes TEXT (quote a name with blanks)"};
    r.method = "setExtensionName";
    r.params["name"] = p[2];
  } else if (action == "cos") {
    // Two positional arguments read the class of service, three set it; a fourth argument, or a
    // value DecimalArgument refuses, gives the error.
    if (p.size() == 2) {
      r.method = "readClassOfService";
    } else if (const std::optional<uint64_t> cos =
                   p.size() == 3 ? DecimalArgument(p[2], 2) : std::nullopt) {
      r.method = "setClassOfService";
      r.params["cos"] = *cos;
    } else {
      r.error = "cos takes a class of service (1 and up)";
    }
  } else if (action == "reminder") {
    if (p.size() == 2) {
      r.method = "readReminder";
    } else if (p.size() == 3 && p[2] == "off") {
      r.method = "clearReminder";
    } else if (p.size() == 4 && (p[3] == "daily" || p[3] == "once")) {
      r.method = "setReminder";
      r.params["time"] = p[2];
      r.params["repeat"] = p[3];
    } else {
      r.error = "reminder takes HH:MM daily|once, or off";
    }
  } else if (action == "msgwait" && p.size() == 2 && parsed.options.empty()) {
    r.method = "readMessageWaiting";
  } else if (action == "msgwait") {
    const bool on = p.size() == 3 && p[2] == "on";
    // "on" needs --from, "off" takes it or not; "off" without --from sends no "from" param, which
    // the usage describes as clearing every message.
    if (p.size() != 3 || (!on && p[2] != "off") || (on && parsed.options.empty())) {
      return {.error = "msgwait takes nothing, on --from NUMBER, or off [--from NUMBER]"};
    }
    r.method = "setMessageWaiting";
    r.params["on"] = on;
    // When --from is given more than once, the last one on the command line is sent, since options
    // keep their command-line order.
    if (!parsed.options.empty()) r.params["from"] = parsed.options.back().second;
  } else if (action == "feature14") {
    if (p.size() != 3 || (p[2] != "on" && p[2] != "off"))
      return {.error = "feature14 takes on or off"};
    r.method = "setFeature14";
    r.params["on"] = p[2] == "on";
  } else if (action == "feature-command") {
    if (p.size() != 2) return {.error = "feature-command takes no arguments"};
    r.method = "sendFeatureCommand";
  } else {
    r.error = "unknown action \"" + action + "\"";
  }
  return r;
}

// What a read found; nothing for the actions that change something.
void PrintExt(const Json& result, std::ostream& out) {
  // Each answer field that is present prints its own line; the answers of setting actions carry
  // none of these fields and print nothing.
  if (result.contains(field::kClassOfService)) {
    out << result[field::kClassOfService].get<uint32_t>() << "\n";
  }
  if (result.contains(field::kMessagesFrom)) {
    std::string numbers;
    for (const Json& number : result[field::kMessagesFrom]) {
      numbers += (numbers.empty() ? "" : " ") + number.get<std::string>();
    }
    // An empty list of numbers prints "none" rather than a blank line.
    out << (numbers.empty() ? "none" : numbers) << "\n";
  }
  if (result.contains(field::kReminderSet)) {
    // A set reminder prints as time and repeat, such as "07:30 daily"; otherwise "off".
    out << (result[field::kReminderSet].get<bool>()
                ? result[field::kReminderTime].get<std::string>() + " " +
                      result[field::kReminderRepeat].get<std::string>()
                : std::string("off"))
        << "\n";
  }
}

}  // namespace

// --from, short form -f, is the only option beyond the common ones.
int RunExtCommand(std::span<const std::string> args, CommandIo& io) {
  return RunActionCommand("ext", kExtUsage, {.values = {"-f,--from"}}, ExtRequest, args, io,
                          PrintExt);
}

}  // namespace qrvn::cli

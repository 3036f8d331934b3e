// `qrvn call ...` and `qrvn line ...`: call control and line features through the telephony
// service. Each action is one method of the service's API; a call is named by the ID that
// `qrvn calls` shows, a line by its device ID or name. Only the service follows a call from
// one command to the next, so these commands need it.
#include <nlohmann/json.hpp>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "host/cli/cli.h"
#include "host/cli/host_session.h"

namespace qrvn::cli {
namespace {

using service::Json;

constexpr std::string_view kCallUsage =
    "Usage: qrvn call ACTION ARGUMENTS... [--json] [--socket PATH]\n"
    "\n"
    "Controls calls through the telephony service (qrvn serve). CALL is a call ID as qrvn\n"
    "calls shows it; LINE a device ID or a line name; the outcome of each action then shows\n"
    "in qrvn calls and qrvn monitor.\n"
    "\n"
    "  make LINE NUMBER           call NUMBER from the extension LINE; prints the new call's ID\n"
    "  dial CALL DIGITS           dial (more) digits on a call at dial tone\n"
    "  answer CALL                answer a ringing call\n"
    "  drop CALL                  hang up\n"
    "  hold CALL                  put a call on hold\n"
    "  unhold CALL                take a held call back\n"
    "  redirect CALL NUMBER       send a ringing call on to NUMBER\n"
    "  pickup LINE --from EXT     take at LINE the call ringing at extension EXT; prints its ID\n"
    "  pickup LINE --group TRUNK  take at LINE the held call of the first trunk line whose name\n"
    "                             begins with TRUNK (CO0002); prints its ID\n"
    "  complete CALL [callback|intrude]\n"
    "                             call completion on a busy call; prints the completion ID\n"
    "\n"
    "--json prints the service's answer as it is. The service's socket is\n"
    "$QRVN_ROOT/run/qrvn.sock unless --socket names another. The exit status is 0 when the\n"
    "PBX took the request, 1 when it or the provider refused it (the TAPI error is shown).\n";

constexpr std::string_view kLineUsage =
    "Usage: qrvn line ACTION LINE ARGUMENTS... [--json] [--socket PATH]\n"
    "\n"
    "Sets the features of a line through the telephony service (qrvn serve). LINE is a\n"
    "device ID or a line name (EXT0101).\n"
    "\n"
    "  forward LINE WHEN NUMBER...  forward calls; WHEN is --always, --busy, --noanswer or\n"
    "                               --busyna, each also with -internal or -external\n"
    "                               (--busy-internal 201) where the PBX tells them apart\n"
    "  forward LINE off             cancel all forwarding (do-not-disturb too)\n"
    "  dnd LINE on|off              do-not-disturb (off cancels forwarding too)\n"
    "  msgwait LINE on|off          the message-waiting lamp\n"
    "  uncomplete LINE              cancel the line's call completion\n"
    "\n"
    "--json prints the service's answer as it is; --socket PATH names another service socket.\n"
    "The exit status is 0 when the PBX took the request, 1 otherwise.\n";

// The forwarding options and the modes they stand for.
struct ForwardOption {
  std::string_view option;
  std::string_view mode;
};
constexpr ForwardOption kForwardOptions[] = {
    {"--always", "uncond"},
    {"--always-internal", "uncondInternal"},
    {"--always-external", "uncondExternal"},
    {"--busy", "busy"},
    {"--busy-internal", "busyInternal"},
    {"--busy-external", "busyExternal"},
    {"--noanswer", "noansw"},
    {"--noanswer-internal", "noanswInternal"},
    {"--noanswer-external", "noanswExternal"},
    {"--busyna", "busyna"},
    {"--busyna-internal", "busynaInternal"},
    {"--busyna-external", "busynaExternal"},
};

// One service method and its parameters, or the reason the command line does not make one.
struct Request {
  std::string method;
  Json params = Json::object();
  std::string error;
};

// A call ID argument.
std::optional<uint64_t> CallId(const std::string& text) {
  if (text.empty() || text.size() > 18 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoull(text);
}

// on|off.
std::optional<bool> OnOff(const std::string& text) {
  if (text == "on") return true;
  if (text == "off") return false;
  return std::nullopt;
}

Request CallRequest(const HostArgs& parsed) {
  const std::vector<std::string>& p = parsed.positional;
  Request r;
  if (p.empty()) return {.error = "give an action"};
  const std::string& action = p[0];
  auto needs = [&](size_t count, const char* what) {
    if (p.size() != count + 1) r.error = action + " takes " + what;
    return r.error.empty();
  };
  auto callArgument = [&](size_t index) {
    std::optional<uint64_t> id = CallId(p[index]);
    if (!id) {
      r.error = "\"" + p[index] + "\" is not a call ID (qrvn calls lists them)";
      return false;
    }
    r.params["call"] = *id;
    return true;
  };
  if (action == "make") {
    if (!needs(2, "LINE NUMBER")) return r;
    r.method = "makeCall";
    r.params = {{"line", LineParam(p[1])}, {"to", p[2]}};
  } else if (action == "dial" || action == "redirect") {
    if (!needs(2, action == "dial" ? "CALL DIGITS" : "CALL NUMBER") || !callArgument(1)) return r;
    r.method = action;
    r.params[action == "dial" ? "digits" : "to"] = p[2];
  } else if (action == "answer" || action == "drop" || action == "hold" || action == "unhold") {
    if (!needs(1, "CALL") || !callArgument(1)) return r;
    r.method = action;
  } else if (action == "pickup") {
    if (!needs(1, "LINE and --from EXT or --group TRUNK")) return r;
    r.method = "pickup";
    r.params["line"] = LineParam(p[1]);
    for (const auto& [option, value] : parsed.options) {
      r.params[option == "--from" ? "from" : "group"] = value;
    }
    if (parsed.options.size() != 1) r.error = "pickup takes --from EXT or --group TRUNK";
  } else if (action == "complete") {
    if (p.size() != 2 && p.size() != 3) {
      r.error = "complete takes CALL [callback|intrude]";
      return r;
    }
    if (!callArgument(1)) return r;
    r.method = "completeCall";
    r.params["mode"] = p.size() == 3 ? p[2] : "callback";
  } else {
    r.error = "unknown action \"" + action + "\"";
  }
  if (r.error.empty() && action != "pickup" && !parsed.options.empty()) {
    r.error = parsed.options.front().first + " belongs to pickup";
  }
  return r;
}

Request LineRequest(const HostArgs& parsed) {
  const std::vector<std::string>& p = parsed.positional;
  Request r;
  if (p.size() < 2) return {.error = p.empty() ? "give an action" : "give a line"};
  const std::string& action = p[0];
  r.params["line"] = LineParam(p[1]);
  if (action == "forward") {
    r.method = "forward";
    if (p.size() == 3 && p[2] == "off" && parsed.options.empty()) {
      r.params["forward"] = nullptr;
      return r;
    }
    if (p.size() != 2 || parsed.options.empty()) {
      r.error = "forward takes LINE and --always/--busy/--noanswer/--busyna NUMBER, or LINE off";
      return r;
    }
    Json entries = Json::array();
    for (const auto& [option, number] : parsed.options) {
      for (const ForwardOption& known : kForwardOptions) {
        if (known.option == option) entries.push_back({{"mode", known.mode}, {"to", number}});
      }
    }
    r.params["forward"] = entries;
    return r;
  }
  if (!parsed.options.empty()) {
    r.error = parsed.options.front().first + " belongs to forward";
    return r;
  }
  if (action == "dnd" || action == "msgwait") {
    std::optional<bool> on = p.size() == 3 ? OnOff(p[2]) : std::nullopt;
    if (!on) {
      r.error = action + " takes LINE on|off";
      return r;
    }
    if (action == "msgwait") {
      r.method = "setLineStatus";
      r.params["flags"] = Json::array({"msgwait"});
      r.params["on"] = *on;
    } else {
      // Do-not-disturb is a forwarding entry without a destination.
      r.method = "forward";
      r.params["forward"] = *on ? Json::array({Json{{"mode", "uncond"}}}) : Json(nullptr);
    }
  } else if (action == "uncomplete") {
    if (p.size() != 2) r.error = "uncomplete takes LINE";
    r.method = "uncompleteCall";
  } else {
    r.error = "unknown action \"" + action + "\"";
  }
  return r;
}

// Sends the request to the service and prints its outcome.
int RunRequest(std::string_view command, const HostArgs& parsed, const Request& request,
               CommandIo& io) {
  const std::string who = "qrvn " + std::string(command) + " " + parsed.positional[0];
  auto client = ConnectService(parsed.socket);
  if (!client) {
    io.err << who << ": no telephony service at " << ServiceSocket(parsed.socket)
           << " (start it with qrvn serve)\n";
    return 1;
  }
  return WithService(command, io.err, [&] {
    service::ServiceError error;
    std::optional<Json> result = client->Call(request.method, request.params, &error);
    if (!result) {
      io.err << who << ": " << (error.lineerr.empty() ? "" : error.lineerr + ": ") << error.message
             << "\n";
      return 1;
    }
    if (parsed.json) {
      io.out << result->dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else if (result->contains("call")) {
      io.out << (*result)["call"].dump() << "\n";
    } else if (result->contains("completionId")) {
      io.out << (*result)["completionId"].dump() << "\n";
    }
    return 0;
  });
}

int RunActionCommand(std::string_view command, std::string_view usage,
                     const std::vector<std::string_view>& valueOptions,
                     Request (*build)(const HostArgs&), std::span<const std::string> args,
                     CommandIo& io) {
  const HostArgs parsed = ParseHostArgs(args, valueOptions);
  if (parsed.help) {
    io.out << usage;
    return 0;
  }
  const Request request = build(parsed);
  if (!parsed.badOption.empty() || !request.error.empty()) {
    io.err << "qrvn " << command << ": "
           << (request.error.empty() ? "unknown option " + parsed.badOption : request.error) << "\n"
           << usage;
    return 1;
  }
  return RunRequest(command, parsed, request, io);
}

}  // namespace

int RunCallCommand(std::span<const std::string> args, CommandIo& io) {
  return RunActionCommand("call", kCallUsage, {"--from", "--group"}, CallRequest, args, io);
}

int RunLineCommand(std::span<const std::string> args, CommandIo& io) {
  std::vector<std::string_view> forwardOptions;
  for (const ForwardOption& option : kForwardOptions) forwardOptions.push_back(option.option);
  return RunActionCommand("line", kLineUsage, forwardOptions, LineRequest, args, io);
}

}  // namespace qrvn::cli

// `qrvn call ...` and `qrvn line ...`: call control and line features through the telephony
// service. Each action is one method of the service's API; a call is named by the ID that
// `qrvn calls` shows, a line by its device ID or name. Only the service follows a call from
// one command to the next, so these commands need it.
#include <nlohmann/json.hpp>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/cli/answer_fields.h"
#include "host/cli/cli.h"
#include "host/cli/host_session.h"
#include "host/cli/service_action.h"

namespace qrvn::cli {
namespace {

using service::Json;

constexpr std::string_view kCallUsage =
    "Usage: qrvn call ACTION ARGUMENTS... [--json] [--socket PATH]\n"
    "\n"
    "Controls calls through the telephony service (qrvn serve). CALL is a call ID as qrvn\n"
    "calls shows it; LINE an extension number (101) or a line name (EXT0101, CO0002), or\n"
    "--device N in its place for the line with device ID N; the outcome of each action then\n"
    "shows in qrvn calls and qrvn monitor.\n"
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
    "  swap ACTIVE HELD           put the active call on hold and take the held call back\n"
    "  transfer CALL [--to NUMBER]\n"
    "                             start a consultation transfer: CALL goes on hold and a\n"
    "                             consultation call starts (dialling NUMBER); prints its ID\n"
    "  transfer HELD --complete CONSULT [--conference]\n"
    "                             hand the held call to the consulted party, or with\n"
    "                             --conference join all three; --conference prints the\n"
    "                             conference call's ID\n"
    "  transfer CALL --blind NUMBER\n"
    "                             send a connected call straight on to NUMBER\n"
    "  conference CALL            start a conference: CALL goes on hold and a consultation\n"
    "                             call starts; prints the conference call's ID, then the\n"
    "                             consultation call's\n"
    "  conference CONF --add CONSULT\n"
    "                             bring the consulted party into the conference CONF\n"
    "  conference --remove CALL   take a party's call out of its conference\n"
    "  data CALL TEXT             attach TEXT (at most 128 bytes) to a call as its call data\n"
    "  treatment CALL NAME        play a treatment: a name the call's address lists (bgm01,\n"
    "                             ogm01, confirm1, silence, busy, ...) or its number (0x231)\n"
    "  gather CALL [--max N] [--end DIGITS] [--first-timeout MS] [--inter-timeout MS]\n"
    "                             collect the digits the user keys on a call at dial tone: at\n"
    "                             most N, up to one of the end digits; waits for the end and\n"
    "                             prints the digits and why the gathering ended\n"
    "  gather CALL --cancel       end a running gathering\n"
    "\n"
    "--json prints the service's answer as it is. The service's socket is\n"
    "$QRVN_ROOT/run/qrvn.sock unless --socket names another. The exit status is 0 when the\n"
    "PBX took the request, 1 when it or the provider refused it (the TAPI error is shown,\n"
    "followed by the PBX's cause or the provider's reason when there is one).\n";

constexpr std::string_view kLineUsage =
    "Usage: qrvn line ACTION LINE ARGUMENTS... [--json] [--socket PATH]\n"
    "\n"
    "Sets the features of a line through the telephony service (qrvn serve). LINE is an\n"
    "extension number (101) or a line name (EXT0101), or --device N in its place.\n"
    "\n"
    "  forward LINE WHEN NUMBER...  forward calls; WHEN is --always, --busy, --noanswer or\n"
    "                               --busyna, each also with -internal or -external\n"
    "                               (--busy-internal 201) where the PBX tells them apart\n"
    "  forward LINE off             cancel all forwarding (do-not-disturb too)\n"
    "  dnd LINE on|off              do-not-disturb (off cancels forwarding too)\n"
    "  msgwait LINE on|off          the message-waiting lamp\n"
    "  uncomplete LINE              cancel the line's call completion\n"
    "  identity LINE                the line's device ID, the provider's first device ID and\n"
    "                               its number of lines\n"
    "\n"
    "--json prints the service's answer as it is; --socket PATH names another service socket.\n"
    "The exit status is 0 when the PBX took the request, 1 otherwise.\n";

// The forwarding options and the modes they stand for.
struct ForwardOption {
  std::string_view option;
  std::string_view mode;
};
// Drives both sides of forwarding: RunLineCommand registers each option here as one taking a
// value, and LineRequest maps each given option to its mode, so a row added here is accepted and
// mapped with no other edit.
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

// The options of qrvn call and the action each belongs to.
struct ActionOption {
  std::string_view option;
  std::string_view action;
  bool flag;  // takes no value
};
// Every option here is registered with the parser for all call actions, the flag rows without a
// value, so the belongs check in CallRequest is what ties each option to its action; the helpers
// below rely on seeing only their own action's options.
constexpr ActionOption kCallOptions[] = {
    {"--from", "pickup", false},          {"--group", "pickup", false},
    {"--to", "transfer", false},          {"--complete", "transfer", false},
    {"--blind", "transfer", false},       {"--conference", "transfer", true},
    {"--add", "conference", false},       {"--remove", "conference", false},
    {"--max", "gather", false},           {"--end", "gather", false},
    {"--first-timeout", "gather", false}, {"--inter-timeout", "gather", false},
    {"--cancel", "gather", true},
};

using Request = ServiceRequest;

// A call ID argument.
std::optional<uint64_t> CallId(const std::string& text) {
  // Call IDs and the gather limits both go through this decimal parser with the same second
  // argument.
  return DecimalArgument(text, 18);
}

// on|off.
std::optional<bool> OnOff(const std::string& text) {
  if (text == "on") return true;
  if (text == "off") return false;
  return std::nullopt;
}

// The transfer actions: set up (with --to), complete (--complete, --conference) or blind.
void TransferRequest(const HostArgs& parsed, Request& r) {
  // Reached with "call" already set when there are exactly two positionals; with any other count
  // it only sets the usage error, since CallRequest checks the call ID just when the count fits.
  const char* usage =
      "transfer takes CALL and --to NUMBER, --complete CONSULT [--conference] or --blind NUMBER";
  if (parsed.positional.size() != 2 || parsed.options.size() > 1) {
    r.error = usage;
    return;
  }
  // No option means a setup transfer without a destination: option defaults to --to, but no "to"
  // param is written.
  const std::string option = parsed.options.empty() ? "--to" : parsed.options[0].first;
  // The only flag that passes the belongs check for transfer is --conference, so a flag with --to
  // or --blind is refused.
  if (!parsed.flags.empty() && option != "--complete") {
    r.error = "--conference belongs to transfer --complete";
    return;
  }
  if (option == "--to") {
    r.method = "setupTransfer";
    if (!parsed.options.empty()) r.params["to"] = parsed.options[0].second;
  } else if (option == "--blind") {
    r.method = "blindTransfer";
    r.params["to"] = parsed.options[0].second;
  } else {
    // Only --complete is left here, since belongs lets no other action's option through; its value
    // is the consultation call's ID.
    std::optional<uint64_t> consult = CallId(parsed.options[0].second);
    if (!consult) {
      r.error = "\"" + parsed.options[0].second + "\" is not a call ID (qrvn calls lists them)";
      return;
    }
    r.method = "completeTransfer";
    r.params["consult"] = *consult;
    // transfer 4 --complete 12 gives consult 12 and mode transfer; adding --conference gives mode
    // conference instead.
    r.params["mode"] = parsed.flags.empty() ? "transfer" : "conference";
  }
}

// The conference actions: set up, --add a consulted party, --remove a party.
void ConferenceRequest(const HostArgs& parsed, Request& r) {
  // Handles three shapes and reads all its call IDs itself: conference 5 gives setupConference
  // with call 5, conference 5 --add 9 gives addToConference with conference 5 and consult 9, and
  // conference --remove 7 gives removeFromConference with call 7; only --add and --remove can
  // arrive here.
  const std::vector<std::string>& p = parsed.positional;
  const std::string option = parsed.options.empty() ? "" : parsed.options[0].first;
  const bool remove = option == "--remove";
  // With --remove the call comes from the option, so the action must stand alone; otherwise the
  // action and one call ID are needed.
  if (parsed.options.size() > 1 || p.size() != (remove ? 1u : 2u)) {
    r.error = "conference takes CALL, CONF --add CONSULT, or --remove CALL";
    return;
  }
  // The call IDs of the command line: the positional one, then the option's.
  std::vector<std::string> texts;
  if (!remove) texts.push_back(p[1]);
  if (!option.empty()) texts.push_back(parsed.options[0].second);
  std::vector<uint64_t> ids;
  for (const std::string& text : texts) {
    const std::optional<uint64_t> id = CallId(text);
    if (!id) {
      r.error = "\"" + text + "\" is not a call ID (qrvn calls lists them)";
      return;
    }
    ids.push_back(*id);
  }
  if (remove) {
    r.method = "removeFromConference";
    // params are replaced whole in each branch, so nothing written to r.params before this helper
    // survives.
    r.params = {{"call", ids[0]}};
  } else if (option.empty()) {
    r.method = "setupConference";
    r.params = {{"call", ids[0]}};
  } else {
    r.method = "addToConference";
    r.params = {{"conference", ids[0]}, {"consult", ids[1]}};
  }
}

// The gather actions: collect digits with their limits, or --cancel.
void GatherRequest(const HostArgs& parsed, Request& r) {
  // --cancel is the only flag gather accepts, so any flag means cancelGather; the call param set
  // by CallRequest is kept.
  if (!parsed.flags.empty()) {
    r.method = "cancelGather";
    if (!parsed.options.empty()) r.error = "gather --cancel takes only CALL";
    return;
  }
  r.method = "gatherDigits";
  // The option and the parameter it sets; the numbers are checked by the service.
  constexpr std::pair<std::string_view, const char*> kNumbers[] = {
      {"--max", "max"}, {"--first-timeout", "firstTimeout"}, {"--inter-timeout", "interTimeout"}};
  for (const auto& [option, value] : parsed.options) {
    // The end digits are sent as text, so which characters they may hold is not checked here.
    if (option == "--end") {
      r.params["end"] = value;
      continue;
    }
    // Text that is not a decimal number fails here; --max 4 gives params max 4.
    for (const auto& [known, name] : kNumbers) {
      if (option != known) continue;
      const std::optional<uint64_t> number = CallId(value);
      if (!number) {
        r.error = std::string(option) + " takes a number";
        return;
      }
      r.params[name] = *number;
    }
  }
}

// Turns the positionals, action first, into one service method and its params; each check writes
// r.error and returns, and the transfer, conference and gather helpers add to r after the checks
// here.
Request CallRequest(HostArgs& parsed) {
  const std::vector<std::string>& p = parsed.positional;
  Request r;
  if (p.empty()) return {.error = "give an action"};
  const std::string action = p[0];
  // An option of another action is refused before anything else.
  auto belongs = [&](std::string_view option) {
    // Scans the whole table, so pickup 3 --to 201 gives "--to belongs to transfer" before any
    // argument is read.
    for (const ActionOption& known : kCallOptions) {
      if (known.option == option && known.action != action) {
        r.error = std::string(option) + " belongs to " + std::string(known.action);
      }
    }
    return r.error.empty();
  };
  for (const auto& [option, value] : parsed.options) {
    if (!belongs(option)) return r;
  }
  for (const std::string& flag : parsed.flags) {
    if (!belongs(flag)) return r;
  }
  // count is the arguments after the action: needs(2) holds for dial 5 123, where p has three
  // entries.
  auto needs = [&](size_t count, const char* what) {
    if (p.size() != count + 1) r.error = action + " takes " + what;
    return r.error.empty();
  };
  // Parses p[index] as a call ID and stores it as the call param.
  auto callArgument = [&](size_t index) {
    std::optional<uint64_t> id = CallId(p[index]);
    if (!id) {
      r.error = "\"" + p[index] + "\" is not a call ID (qrvn calls lists them)";
      return false;
    }
    r.params["call"] = *id;
    return true;
  };
  // Only make and pickup name a LINE, so --device is refused for the other actions before any
  // argument is read.
  if (parsed.device && action != "make" && action != "pickup") {
    r.error = "--device belongs to make and pickup";
    return r;
  }
  if (action == "make") {
    // TakeLine reads the line at index 1 and takes it out of the positionals, which p refers to,
    // so needs then counts without it: make 101 201 leaves p as make, 201; a missing line returns
    // without an error set here.
    const std::optional<Json> line = TakeLine(parsed, 1);
    if (!line || !needs(1, "LINE NUMBER")) return r;
    r.method = "makeCall";
    // params are assigned whole, so the line and number are the only params of makeCall.
    r.params = {{"line", *line}, {"to", p[1]}};
  } else if (action == "dial" || action == "redirect") {
    if (!needs(2, action == "dial" ? "CALL DIGITS" : "CALL NUMBER") || !callArgument(1)) return r;
    // dial and redirect use the action as the method name and differ only in the param that
    // carries p[2].
    r.method = action;
    r.params[action == "dial" ? "digits" : "to"] = p[2];
  } else if (action == "answer" || action == "drop" || action == "hold" || action == "unhold") {
    if (!needs(1, "CALL") || !callArgument(1)) return r;
    r.method = action;
  } else if (action == "pickup") {
    const std::optional<Json> line = TakeLine(parsed, 1);
    // After the line is taken only the action remains, hence needs(0).
    if (!line || !needs(0, "LINE and --from EXT or --group TRUNK")) return r;
    r.method = "pickup";
    r.params["line"] = *line;
    for (const auto& [option, value] : parsed.options) {
      // belongs lets only --from and --group through, so any other name here is --group; both
      // values are written before the count check below refuses two options.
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
    // The optional third argument is sent as the mode without a check here; without it the mode is
    // callback.
    r.params["mode"] = p.size() == 3 ? p[2] : "callback";
  } else if (action == "swap") {
    if (!needs(2, "ACTIVE HELD") || !callArgument(1)) return r;
    // The active call goes in call, the held one in held: swap 4 6 gives call 4 and held 6.
    const std::optional<uint64_t> held = CallId(p[2]);
    if (!held) {
      r.error = "\"" + p[2] + "\" is not a call ID (qrvn calls lists them)";
      return r;
    }
    r.method = "swapHold";
    r.params["held"] = *held;
  } else if (action == "transfer") {
    // The call ID is checked only when the count fits, so a wrong count gets the transfer usage
    // message rather than a call ID error.
    if (p.size() == 2 && !callArgument(1)) return r;
    TransferRequest(parsed, r);
  } else if (action == "conference") {
    ConferenceRequest(parsed, r);
  } else if (action == "data" || action == "treatment") {
    if (!needs(2, action == "data" ? "CALL TEXT" : "CALL NAME") || !callArgument(1)) return r;
    // data sends its text in data and treatment its name or number as text in treatment; neither
    // the text's length nor the name is checked here.
    r.method = action == "data" ? "setCallData" : "setCallTreatment";
    r.params[action == "data" ? "data" : "treatment"] = p[2];
  } else if (action == "gather") {
    if (!needs(1, "CALL") || !callArgument(1)) return r;
    GatherRequest(parsed, r);
  } else {
    r.error = "unknown action \"" + action + "\"";
  }
  return r;
}

// The line param is set before the action is looked at, so every line action, forward included,
// sends it.
Request LineRequest(HostArgs& parsed) {
  if (parsed.positional.empty()) return {.error = "give an action"};
  const std::string action = parsed.positional[0];
  const std::optional<Json> line = TakeLine(parsed, 1);
  // Without a line the returned request is empty, with no error set here.
  if (!line) return {};
  // The positional arguments as if the line stood at 1 (it was taken out).
  std::vector<std::string> p = parsed.positional;
  // A blank placeholder keeps the usage's positions: line dnd 101 on leaves dnd, on once the line
  // is taken, and p becomes dnd, blank, on, so p[2] is the word after LINE.
  p.insert(p.begin() + 1, "");
  Request r;
  r.params["line"] = *line;
  if (action == "forward") {
    r.method = "forward";
    // forward LINE off sends a null forward, cancelling all forwarding; it is tested before the
    // option check because off comes with no option.
    if (p.size() == 3 && p[2] == "off" && parsed.options.empty()) {
      r.params["forward"] = nullptr;
      return r;
    }
    if (p.size() != 2 || parsed.options.empty()) {
      r.error = "forward takes LINE and --always/--busy/--noanswer/--busyna NUMBER, or LINE off";
      return r;
    }
    Json entries = Json::array();
    // Entries follow the command line's order: --busy 201 --noanswer 202 gives two entries, busy
    // to 201 and noansw to 202.
    for (const auto& [option, number] : parsed.options) {
      for (const ForwardOption& known : kForwardOptions) {
        if (known.option == option) entries.push_back({{"mode", known.mode}, {"to", number}});
      }
    }
    r.params["forward"] = entries;
    return r;
  }
  // Forward options are the only values line registers, so any other action given one is refused,
  // naming the first.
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
      // on sends one uncond entry without "to"; off sends null, the same request as forward off,
      // which is why dnd off also cancels forwarding.
      r.params["forward"] = *on ? Json::array({Json{{"mode", "uncond"}}}) : Json(nullptr);
    }
  } else if (action == "uncomplete") {
    // The error is set while the method is still assigned; the count covers the action and the
    // blank placeholder only.
    if (p.size() != 2) r.error = "uncomplete takes LINE";
    r.method = "uncompleteCall";
  } else if (action == "identity") {
    if (p.size() != 2) r.error = "identity takes LINE";
    r.method = "lineIdentity";
  } else {
    r.error = "unknown action \"" + action + "\"";
  }
  return r;
}

// The IDs a request made, on one line for scripts (a conference's call, then its
// consultation call); for a gathering its digits and why it ended; a line's identity.
void PrintMadeIds(const Json& result, std::ostream& out) {
  // Chooses the output by which key the answer has: a lineIdentity answer by its base device ID, a
  // gatherDigits answer by its termination, anything else by the made-ID keys; an answer with none
  // of them prints nothing.
  if (result.contains(field::kIdentityBase)) {
    const auto base = result[field::kIdentityBase].get<uint32_t>();
    out << "device " << result[field::kIdentityDevice].get<uint32_t>() << ", provider's lines "
        << base << " on, " << result[field::kIdentityLines].get<uint32_t>() << " of them\n";
    return;
  }
  if (result.contains(field::kGatherTermination)) {
    out << "digits: " << result.value(field::kGatheredDigits, "") << "\n";
    const std::string terminator = result.value(field::kGatherTerminator, "");
    // The terminator is appended in parentheses only when the answer holds a non-empty one.
    out << "ended: " << result.value(field::kGatherTermination, "")
        << (terminator.empty() ? "" : " (" + terminator + ")") << "\n";
    return;
  }
  std::string ids;
  // The fixed key order makes a conference setup print its conference ID before its consultation
  // ID: {"conference":7,"consult":8} prints 7 8; dump writes numbers as digits and strings with
  // quotes.
  for (const char* key :
       {field::kMadeCall, field::kMadeConference, field::kMadeConsult, field::kMadeCompletion}) {
    if (!result.contains(key)) continue;
    ids += (ids.empty() ? "" : " ") + result[key].dump();
  }
  if (!ids.empty()) out << ids << "\n";
}

}  // namespace

// Derives the parser options from kCallOptions, so each table row is accepted: flag rows go to
// flags, the rest to values; device allows --device for the LINE of make and pickup.
int RunCallCommand(std::span<const std::string> args, CommandIo& io) {
  CommandOptions options{.device = true};
  for (const ActionOption& option : kCallOptions) {
    (option.flag ? options.flags : options.values).push_back(option.option);
  }
  return RunActionCommand("call", kCallUsage, options, CallRequest, args, io, PrintMadeIds);
}

// Registers every forwarding option as taking a value and shares PrintMadeIds, whose identity
// branch prints the answer of line identity.
int RunLineCommand(std::span<const std::string> args, CommandIo& io) {
  CommandOptions options{.device = true};
  for (const ForwardOption& option : kForwardOptions) options.values.push_back(option.option);
  return RunActionCommand("line", kLineUsage, options, LineRequest, args, io, PrintMadeIds);
}

}  // namespace qrvn::cli

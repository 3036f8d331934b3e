// `qrvn group ...`: the PBX's incoming-call groups through the telephony service: the groups of
// each queue with their members, one group's members, and the queue a group number belongs to.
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

// ActionUsage splits entries at lines starting with exactly two blanks; the deeper-indented line
// under "find" is a continuation, so it is shown together with the find entry.
constexpr std::string_view kGroupUsage =
    "Usage: qrvn group ACTION ARGUMENTS... [--line LINE] [--json] [--socket PATH]\n"
    "\n"
    "Shows the PBX's incoming-call groups through the telephony service (qrvn serve). A group\n"
    "is named by its queue (QO, QH, QIO or QIH) and its number in that queue.\n"
    "\n"
    "  list [QUEUE...]         every group of the queues (default all four) with its members\n"
    "  members QUEUE N         the members of group N of QUEUE: number and line\n"
    "  count QUEUE N           how many members group N of QUEUE has\n"
    "  find N                  the queue of group N, searched in QH and QO (--line QIO0001:\n"
    "                          in QIO and QIH)\n"
    "\n"
    "--line names the queue line that answers (default the queue's own, QH0001 for QH).\n"
    "--json prints the service's answers as they are. The exit status is 0 when the PBX and\n"
    "the provider answered, 1 otherwise. qrvn agent logs an extension into a group.\n";

// The queues list walks when none are named, in this order, and the only names KnownQueue accepts;
// the match is exact, so "qh" is refused.
constexpr std::string_view kQueues[] = {"QO", "QH", "QIO", "QIH"};

bool KnownQueue(const std::string& name) {
  for (std::string_view queue : kQueues) {
    if (queue == name) return true;
  }
  return false;
}

// A group number argument (1 to 3 digits).
std::optional<uint64_t> GroupNumber(const std::string& text) {
  return DecimalArgument(text, 3);
}

// RunGroupCommand calls this only with at least one positional argument, and never for "list".
ServiceRequest GroupRequest(const HostArgs& parsed) {
  const std::vector<std::string>& p = parsed.positional;
  ServiceRequest r;
  // A bad --line ends the request with only the error AddLineOption wrote into r.error.
  if (!AddLineOption(parsed, r.params, &r.error)) return r;
  const std::string& action = p[0];
  // members and count take the same arguments and differ only in the method sent.
  if (action == "members" || action == "count") {
    if (p.size() != 3 || !KnownQueue(p[1]) || !GroupNumber(p[2])) {
      return {.error = action + " takes a queue (QO, QH, QIO, QIH) and a group number"};
    }
    r.method = action == "members" ? "groupMembers" : "countGroupMembers";
    r.params["queue"] = p[1];
    // The number is parsed a second time; the test above has already shown it parses.
    r.params["group"] = *GroupNumber(p[2]);
  } else if (action == "find") {
    if (p.size() != 2 || !GroupNumber(p[1])) return {.error = "find takes a group number"};
    r.method = "findGroupQueue";
    r.params["group"] = *GroupNumber(p[1]);
  } else {
    r.error = "unknown action \"" + action + "\"";
  }
  return r;
}

// The member numbers of a groupMembers answer, blank-separated ("-" for none).
std::string MemberNumbers(const Json& members) {
  std::string text;
  for (const Json& member : members) {
    // Every member in the answer is expected to carry its number as a string.
    text += (text.empty() ? "" : " ") + member[field::kMemberNumber].get<std::string>();
  }
  return text.empty() ? "-" : text;
}

void PrintGroup(const Json& result, std::ostream& out) {
  // The first of these fields present decides the output: a member table, a count, or a queue
  // name.
  if (result.contains(field::kMembers)) {
    std::vector<std::vector<std::string>> rows;
    for (const Json& member : result[field::kMembers]) {
      rows.push_back({member[field::kMemberNumber].get<std::string>(),
                      member[field::kMemberLine].get<std::string>(),
                      std::to_string(member[field::kMemberDevice].get<uint32_t>())});
    }
    PrintTable({"NUMBER", "LINE", "DEVICE"}, rows, out);
  } else if (result.contains(field::kMemberCount)) {
    out << result[field::kMemberCount].get<uint32_t>() << "\n";
  } else if (result.contains(field::kGroupQueue)) {
    out << result[field::kGroupQueue].get<std::string>() << "\n";
  }
}

// `list`: a queueGroups request per queue, then a groupMembers request per group. A queue
// without its line (a PBX without queues) is left out; any other failure ends the command.
int ListGroups(const HostArgs& parsed, CommandIo& io) {
  // The queues after "list" were already checked by RunGroupCommand; with none named, all four are
  // asked.
  std::vector<std::string> queues(parsed.positional.begin() + 1, parsed.positional.end());
  if (queues.empty()) queues.assign(std::begin(kQueues), std::end(kQueues));
  auto client = ConnectService(parsed.socket);
  if (!client) {
    io.err << "qrvn group list: no telephony service at " << ServiceSocket(parsed.socket)
           << " (start it with qrvn serve)\n";
    return 1;
  }
  return WithService("group", io.err, [&] {
    Json listed = Json::array();
    std::vector<std::vector<std::string>> rows;
    // The service's line error, when it has one, comes before the message, as "LINEERR_...: text".
    auto failed = [&](const service::ServiceError& error) {
      io.err << "qrvn group list: " << (error.lineerr.empty() ? "" : error.lineerr + ": ")
             << error.Text() << "\n";
      return 1;
    };
    for (const std::string& queue : queues) {
      Json params = {{"queue", queue}};
      std::string lineError;
      // params is rebuilt for each queue, so the same --line value is added again for every queue.
      if (!AddLineOption(parsed, params, &lineError)) {
        io.err << "qrvn group: " << lineError << "\n";
        return 1;
      }
      service::ServiceError error;
      std::optional<Json> groups = client->Call("queueGroups", params, &error);
      // A skipped queue leaves no rows in the table and nothing in the JSON array.
      if (!groups && error.lineerr == "LINEERR_BADDEVICEID") continue;
      if (!groups) return failed(error);
      for (const Json& number : (*groups)[field::kGroups]) {
        // params is reused for the member requests, so queue and line go along, and only the group
        // number changes from one request to the next.
        params["group"] = number;
        std::optional<Json> members = client->Call("groupMembers", params, &error);
        if (!members) return failed(error);
        // Only the groupMembers answers are collected, so --json prints an array of those and not
        // the queueGroups answers.
        listed.push_back(*members);
        rows.push_back({queue, std::to_string(number.get<uint32_t>()),
                        MemberNumbers((*members)[field::kMembers])});
      }
    }
    if (parsed.json) {
      io.out << listed.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else {
      PrintTable({"QUEUE", "GROUP", "MEMBERS"}, rows, io.out);
    }
    return 0;
  });
}

}  // namespace

int RunGroupCommand(std::span<const std::string> args, CommandIo& io) {
  const HostArgs parsed = ParseHostArgs(args, {.values = {"--line"}});
  if (parsed.help) {
    io.out << kGroupUsage;
    return 0;
  }
  std::string error = parsed.error;
  // The positional[0] test below runs only while error is empty, which here implies at least one
  // positional argument.
  if (error.empty() && parsed.positional.empty()) error = "give an action";
  const bool list = error.empty() && parsed.positional[0] == "list";
  if (list) {
    for (size_t i = 1; i < parsed.positional.size() && error.empty(); ++i) {
      if (!KnownQueue(parsed.positional[i])) {
        error = "\"" + parsed.positional[i] + "\" is no queue (QO, QH, QIO, QIH)";
      }
    }
  }
  // For list, or after an error, the request stays default-built and is never sent.
  const ServiceRequest request = error.empty() && !list ? GroupRequest(parsed) : ServiceRequest{};
  if (error.empty()) error = request.error;
  if (!error.empty()) return UsageError("group", kGroupUsage, parsed, error, io);
  // list makes many service calls in ListGroups; every other action is one request sent by
  // SendServiceRequest.
  return list ? ListGroups(parsed, io)
              : SendServiceRequest("group", parsed, request, io, PrintGroup);
}

}  // namespace qrvn::cli

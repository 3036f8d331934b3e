/*
 * Carries one command line to the running telephony service and back. RunActionCommand parses the
 * arguments and has the command's build function make the request, then hands it to
 * SendServiceRequest, which connects, calls the method and prints the answer as JSON or through
 * the command's printer. A copy of the parsed arguments taken before build runs is what messages
 * and the call's label use, since build may take the line out of the positional arguments.
 */
#include "host/cli/service_action.h"

#include <algorithm>

namespace qrvn::cli {

int SendServiceRequest(std::string_view command, const HostArgs& parsed,
                       const ServiceRequest& request, CommandIo& io, const AnswerPrinter& print) {
  // positional[0] is the action, so parsed must hold at least one positional argument;
  // RunActionCommand passes the copy taken before build, which still has it.
  const std::string who = "qrvn " + std::string(command) + " " + parsed.positional[0];
  auto client = ConnectService(parsed.socket);
  if (!client) {
    io.err << who << ": no telephony service at " << ServiceSocket(parsed.socket)
           << " (start it with qrvn serve)\n";
    return 1;
  }
  return WithService(command, io.err, [&] {
    service::ServiceError error;
    std::optional<service::Json> result = client->Call(request.method, request.params, &error);
    if (!result) {
      io.err << who << ": " << (error.lineerr.empty() ? "" : error.lineerr + ": ") << error.Text()
             << "\n";
      // A refusal of the provider's own (not a mistake in the request) is explained further
      // by its log; a setting it lacks the provider names in the reason itself.
      if (error.lineerr == "LINEERR_OPERATIONFAILED" ||
          error.lineerr == "LINEERR_RESOURCEUNAVAIL") {
        PrintProviderLogHint(io.err);
      }
      return 1;
    }
    if (parsed.json) {
      // The replace handler writes invalid UTF-8 from the service as U+FFFD instead of throwing
      // while dumping.
      io.out << result->dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else if (print) {
      print(*result, io.out);
    }
    return 0;
  });
}

int RunActionCommand(std::string_view command, std::string_view usage,
                     const CommandOptions& options, ServiceRequest (*build)(HostArgs&),
                     std::span<const std::string> args, CommandIo& io, const AnswerPrinter& print) {
  HostArgs parsed = ParseHostArgs(args, options);
  if (parsed.help) {
    io.out << usage;
    return 0;
  }
  if (!parsed.error.empty()) return UsageError(command, usage, parsed, parsed.error, io);
  const HostArgs given = parsed;  // the action as typed, for the usage of a mistake
  const ServiceRequest request = build(parsed);
  // An error that build leaves in parsed, such as a line it could not take, wins over the
  // request's own reason.
  const std::string& error = parsed.error.empty() ? request.error : parsed.error;
  if (!error.empty()) return UsageError(command, usage, given, error, io);
  return SendServiceRequest(command, given, request, io, print);
}

std::optional<uint64_t> DecimalArgument(const std::string& text, size_t maxDigits) {
  // The cap of 18 digits keeps every accepted value below 10^18, inside uint64_t, so stoull cannot
  // go out of range; leading zeros pass: "0042" with maxDigits 4 gives 42, "12345" gives nullopt.
  if (text.empty() || text.size() > std::min<size_t>(maxDigits, 18) ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoull(text);
}

std::optional<service::Json> ExtensionLine(const std::string& arg) {
  const LineArgument line = ResolveLineArgument(arg);
  // Only a resolved name longer than the bare prefix counts, so "EXT" alone and an argument that
  // resolves to no name give nullopt.
  if (!line.name || line.name->size() <= 3 ||
      (!line.name->starts_with("EXT") && !line.name->starts_with("ext"))) {
    return std::nullopt;
  }
  return service::Json(*line.name);
}

}  // namespace qrvn::cli

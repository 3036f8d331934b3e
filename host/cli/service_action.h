// What the commands that send one request to the telephony service share (qrvn call, line,
// pbx, ext, agent): the request a command line makes, sending it, and printing the answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/cli/cli.h"
#include "host/cli/host_session.h"

namespace qrvn::cli {

// One service method and its parameters, or the reason the command line does not make one.
struct ServiceRequest {
  std::string method;
  service::Json params = service::Json::object();
  std::string error;
};

// Prints a successful answer for people (--json prints it as it is instead).
using AnswerPrinter = std::function<void(const service::Json& result, std::ostream& out)>;

// Sends the request to the service (at parsed.socket) and prints the answer with print, or as
// it is with --json; failures go to io.err as "qrvn COMMAND ACTION: ...". Returns the exit
// status: 0 when the service took the request.
int SendServiceRequest(std::string_view command, const HostArgs& parsed,
                       const ServiceRequest& request, CommandIo& io, const AnswerPrinter& print);

// Parses args with options, builds the request with build (which may take the line out of the
// positional arguments), sends it to the service and prints the answer with print; the usage
// on --help, or the mistake and the usage of its action on bad input (then nothing is sent).
// Returns the exit status: 0 when the service took the request.
int RunActionCommand(std::string_view command, std::string_view usage,
                     const CommandOptions& options, ServiceRequest (*build)(HostArgs&),
                     std::span<const std::string> args, CommandIo& io, const AnswerPrinter& print);

// A decimal argument of 1 to maxDigits digits (at most 18); nullopt for anything else.
std::optional<uint64_t> DecimalArgument(const std::string& text, size_t maxDigits);

// The line of an extension argument: "101" (one to four digits) is the line EXT0101, a line
// name EXT... stays as given; nullopt for anything else.
std::optional<service::Json> ExtensionLine(const std::string& arg);

}  // namespace qrvn::cli

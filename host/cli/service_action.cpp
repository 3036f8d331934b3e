#include "host/cli/service_action.h"

#include <algorithm>
#include <cstdio>

namespace qrvn::cli {

int SendServiceRequest(std::string_view command, const HostArgs& parsed,
                       const ServiceRequest& request, CommandIo& io, const AnswerPrinter& print) {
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
      return 1;
    }
    if (parsed.json) {
      io.out << result->dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else if (print) {
      print(*result, io.out);
    }
    return 0;
  });
}

int RunActionCommand(std::string_view command, std::string_view usage,
                     const std::vector<std::string_view>& valueOptions,
                     const std::vector<std::string_view>& flagOptions,
                     ServiceRequest (*build)(const HostArgs&), std::span<const std::string> args,
                     CommandIo& io, const AnswerPrinter& print) {
  const HostArgs parsed = ParseHostArgs(args, valueOptions, flagOptions);
  if (parsed.help) {
    io.out << usage;
    return 0;
  }
  const ServiceRequest request = build(parsed);
  if (!parsed.badOption.empty() || !request.error.empty()) {
    io.err << "qrvn " << command << ": "
           << (request.error.empty() ? "unknown option " + parsed.badOption : request.error) << "\n"
           << usage;
    return 1;
  }
  return SendServiceRequest(command, parsed, request, io, print);
}

std::optional<uint64_t> DecimalArgument(const std::string& text, size_t maxDigits) {
  if (text.empty() || text.size() > std::min<size_t>(maxDigits, 18) ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoull(text);
}

std::optional<service::Json> ExtensionLine(const std::string& arg) {
  if (const std::optional<uint64_t> number = DecimalArgument(arg, 4)) {
    char name[8];
    std::snprintf(name, sizeof name, "EXT%04u", static_cast<unsigned>(*number));
    return service::Json(name);
  }
  if (arg.size() > 3 && (arg.starts_with("EXT") || arg.starts_with("ext"))) {
    return service::Json(arg);
  }
  return std::nullopt;
}

}  // namespace qrvn::cli

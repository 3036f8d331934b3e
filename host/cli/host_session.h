// What the commands that start the telephony host or talk to the telephony service share:
// starting the providers with their failures reported, reaching the service, finding a line,
// and tables.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/cli/command_line.h"
#include "host/lib/telephony_host.h"
#include "host/service/service_client.h"

namespace qrvn::cli {

// Starts every installed provider; each one that failed is reported on err by its ID, module
// and error, and the others go on. Returns the statuses in list order.
std::vector<host::ProviderStatus> StartProviders(host::TelephonyHost& host, std::ostream& err);
// Says under an error where the provider's event log is and how to turn it on.
void PrintProviderLogHint(std::ostream& err);
// Says that a command starts the providers itself (seconds of a PBX start-up) for want of a
// running service, and that `qrvn serve` answers at once.
void NoteStandalone(std::string_view command, std::ostream& err);
// True when a provider of the list did not start.
bool AnyFailed(const std::vector<host::ProviderStatus>& statuses);

// The name (dwLineName) of every line device, indexed by device ID; "" when unreadable.
std::vector<std::string> LineNames(host::TelephonyHost& host);
// The device ID of a line argument among the lines named in names (indexed by device ID).
std::optional<uint32_t> ResolveLine(const LineArgument& line,
                                    const std::vector<std::string>& names);

// The service's "line" parameter for a line argument; nullopt with *error when it names none.
std::optional<service::Json> LineParam(const std::string& arg, std::string* error);
// The service's "line" parameter of the line a command names: --device N, else the positional
// argument at index, which it takes out of parsed.positional; nullopt with parsed.error set
// when there is none or it names no line.
std::optional<service::Json> TakeLine(HostArgs& parsed, size_t index);
// Puts the line of the --line option, when given, into params["line"]; false with *error when
// it names no line.
bool AddLineOption(const HostArgs& parsed, service::Json& params, std::string* error);

// The service's socket: socket, or $QRVN_ROOT/run/qrvn.sock when empty.
std::string ServiceSocket(const std::string& socket);
// Connects to the telephony service at ServiceSocket(socket); nullptr when it does not answer
// (the commands then work in-process).
std::unique_ptr<service::ServiceClient> ConnectService(const std::string& socket);
// Waits while a provider of the service is still starting (a PBX start-up takes seconds, as
// it does in-process), at most about a minute; the service's providers afterwards, or nullopt
// with the failure in *error.
std::optional<service::Json> SettledProviders(service::ServiceClient& client,
                                              service::ServiceError* error);
// Reports on err each provider of the service that is not up; true when every one is up.
bool ReportServiceProviders(const service::Json& providers, std::ostream& err);

// Runs a command's work against the service: an answer of a form the command does not expect
// (a program that is not the service on the socket) ends it with a message, not an exception.
template <typename Work>
int WithService(std::string_view command, std::ostream& err, Work work) {
  try {
    return work();
  } catch (const nlohmann::json::exception& e) {
    err << "qrvn " << command << ": unexpected answer from the telephony service: " << e.what()
        << "\n";
    return 1;
  }
}

// Prints rows under a header in columns two blanks apart.
void PrintTable(const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows, std::ostream& out);

}  // namespace qrvn::cli

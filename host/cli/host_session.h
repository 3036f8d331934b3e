// What the commands that start the telephony host or talk to the telephony service share:
// starting the providers with their failures reported, reaching the service, arguments,
// finding a line by device ID or name, and tables.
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

#include "host/lib/telephony_host.h"
#include "host/service/service_client.h"

namespace qrvn::cli {

// Starts every installed provider; each one that failed is reported on err by its ID, module
// and error, and the others go on. Returns the statuses in list order.
std::vector<host::ProviderStatus> StartProviders(host::TelephonyHost& host, std::ostream& err);
// True when a provider of the list did not start.
bool AnyFailed(const std::vector<host::ProviderStatus>& statuses);

// The name (dwLineName) of every line device, indexed by device ID; "" when unreadable.
std::vector<std::string> LineNames(host::TelephonyHost& host);
// The device ID that arg names: a decimal device ID or a line name in any case.
std::optional<uint32_t> ResolveLine(const std::string& arg, const std::vector<std::string>& names);

// A line argument as the service's methods take it: a device ID as a number, else a name.
service::Json LineParam(const std::string& arg);

// A command line of the host commands: --json, --socket PATH, --help and positional arguments.
struct HostArgs {
  bool json = false;
  bool help = false;
  std::string socket;  // --socket PATH; empty: the service's default socket
  std::vector<std::string> positional;
  // The options of valueOptions with their values, in command-line order.
  std::vector<std::pair<std::string, std::string>> options;
  // The options of flagOptions that were given (they take no value), in command-line order.
  std::vector<std::string> flags;
  std::string badOption;  // the first unknown option (or one without its value), if any
};
// Splits args into options and positional arguments; the options named in valueOptions
// ("--busy") take the argument after them as their value, those in flagOptions none.
HostArgs ParseHostArgs(std::span<const std::string> args,
                       const std::vector<std::string_view>& valueOptions = {},
                       const std::vector<std::string_view>& flagOptions = {});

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

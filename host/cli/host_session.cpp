/*
 * Reports and helpers shared by the qrvn commands, which either run the providers in-process
 * through a TelephonyHost or ask a running telephony service over its socket. In-process,
 * StartProviders reports each failed start and AnyFailed turns the statuses into an exit status.
 * Over the service, SettledProviders waits out starting providers before ReportServiceProviders
 * judges their states. Line arguments become a device ID among LineNames through ResolveLine, or
 * the service's "line" parameter through LineParam, TakeLine and AddLineOption. PrintTable lays
 * out the rows of either path.
 */
#include "host/cli/host_session.h"

#include <algorithm>
#include <cctype>
#include <ostream>

#include "host/cli/answer_fields.h"
#include "host/lib/line_queries.h"
#include "host/lib/tapi_answer.h"
#include "host/service/telephony_service.h"
#include "platform/files.h"
#include "tapi/tapi_names.h"

namespace qrvn::cli {
namespace {

// How long SettledProviders waits for a provider that is starting: a start waits up to about a
// minute for a PBX that does not answer. Waited in slices so that a change is seen at once.
constexpr uint32_t kWaitSliceMs = 500;
constexpr int kSlicesPerWait = 4;
// Each round waits up to kSlicesPerWait × kWaitSliceMs = 2 s. The first round only subscribes, so
// at most 39 waits (about 78 s) pass before the providers are returned, even if they are still
// starting.
constexpr int kStartingWaits = 40;

}  // namespace

std::vector<host::ProviderStatus> StartProviders(host::TelephonyHost& host, std::ostream& err) {
  std::vector<host::ProviderStatus> statuses = host.Start();
  for (const host::ProviderStatus& status : statuses) {
    // A result of 0 is a started provider; any other value is named through the LineError family.
    if (status.result == 0) {
      // Something that failed on the way need not stop a provider: still say it.
      for (const std::string& reason : status.reasons) {
        err << "qrvn: provider " << status.entry.permanentId << " (" << status.entry.fileName
            << "): " << reason << "\n";
      }
      continue;
    }
    // A status without a module file name is no single provider's failure, so it is reported by
    // its error alone, with no log hint.
    if (status.entry.fileName.empty()) {
      err << "qrvn: " << status.error << "\n";
    } else {
      err << "qrvn: provider " << status.entry.permanentId << " (" << status.entry.fileName
          << ") failed: " << status.error << " ["
          << tapi::TapiValueName(tapi::TapiFamily::LineError, static_cast<DWORD>(status.result))
          << "]\n";
    }
    // What the provider and its link driver said about why, one reason a line under it.
    for (const std::string& reason : status.reasons) err << "  " << reason << "\n";
    if (!status.entry.fileName.empty()) PrintProviderLogHint(err);
  }
  return statuses;
}

void PrintProviderLogHint(std::ostream& err) {
  err << "  the provider's event log is " << platform::SystemFolder()
      << "/QrvntapiDD.log (DD: the day of the month), written while its DEBUG setting is on\n"
         "  (qrvn provider config ID --set DEBUG=1; qrvn provider list shows the IDs)\n";
}

void NoteStandalone(std::string_view command, std::ostream& err) {
  err << "qrvn " << command
      << ": no telephony service runs; starting the providers here, which takes a few seconds\n"
         "  (qrvn serve keeps them running, and then this answers at once)\n"
      << std::flush;
}

bool AnyFailed(const std::vector<host::ProviderStatus>& statuses) {
  return std::any_of(statuses.begin(), statuses.end(),
                     [](const host::ProviderStatus& s) { return s.result != 0; });
}

std::vector<std::string> LineNames(host::TelephonyHost& host) {
  std::vector<std::string> names;
  // The vector's index is the device ID, which ResolveLine relies on.
  for (uint32_t id = 0; id < host.LineCount(); ++id) names.push_back(host::LineName(host, id));
  return names;
}

std::optional<uint32_t> ResolveLine(const LineArgument& line,
                                    const std::vector<std::string>& names) {
  if (line.device) {
    // Accepted only below names.size(): with three lines, 2 resolves and 3 gives nullopt.
    if (*line.device < names.size()) return *line.device;
    return std::nullopt;
  }
  if (!line.name) return std::nullopt;
  auto lower = [](std::string s) {
    // The cast to unsigned char keeps std::tolower defined for bytes above 127. Only ASCII letters
    // fold, so ext0101 matches EXT0101.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (uint32_t id = 0; id < names.size(); ++id) {
    // Unreadable lines, named "", are skipped so that an empty argument cannot match them. Of two
    // lines with one name, the lower device ID wins.
    if (!names[id].empty() && lower(names[id]) == lower(*line.name)) return id;
  }
  return std::nullopt;
}

std::optional<service::Json> LineParam(const std::string& arg, std::string* error) {
  const LineArgument line = ResolveLineArgument(arg);
  // Only the name form becomes the parameter. An argument that yields no name gives nullopt, with
  // line.error copied out.
  if (!line.name) {
    if (error) *error = line.error;
    return std::nullopt;
  }
  return service::Json(*line.name);
}

std::optional<service::Json> TakeLine(HostArgs& parsed, size_t index) {
  // --device wins, and the positional argument is then left in place.
  if (parsed.device) return service::Json(*parsed.device);
  if (index >= parsed.positional.size()) {
    parsed.error = "give a line: an extension number (101), a line name (EXT0101) or --device N";
    return std::nullopt;
  }
  std::optional<service::Json> line = LineParam(parsed.positional[index], &parsed.error);
  // The argument is taken out even on failure, so later positional indexes shift down by one
  // either way.
  parsed.positional.erase(parsed.positional.begin() + static_cast<std::ptrdiff_t>(index));
  return line;
}

bool AddLineOption(const HostArgs& parsed, service::Json& params, std::string* error) {
  // Each --line is converted in turn: a later one overwrites params["line"], and the first that
  // names no line returns false.
  for (const auto& [option, value] : parsed.options) {
    if (option != "--line") continue;
    std::optional<service::Json> line = LineParam(value, error);
    if (!line) return false;
    params["line"] = *line;
  }
  return true;
}

std::string ServiceSocket(const std::string& socket) {
  return socket.empty() ? service::DefaultSocketPath() : socket;
}

std::unique_ptr<service::ServiceClient> ConnectService(const std::string& socket) {
  std::string error;
  return service::ServiceClient::Connect(ServiceSocket(socket), &error);
}

std::optional<service::Json> SettledProviders(service::ServiceClient& client,
                                              service::ServiceError* error) {
  // Subscribed first, so that a start that ends between the two calls is still heard of.
  bool subscribed = false;
  for (int waits = 0;; ++waits) {
    std::optional<service::Json> providers =
        client.Call("providers", service::Json::object(), error);
    if (!providers) return std::nullopt;
    const bool starting = std::any_of(providers->begin(), providers->end(), [](const auto& p) {
      return p.value(field::kProviderState, std::string()) == field::kProviderStarting;
    });
    // On return, any subscription made here is undone and its queued notifications dropped, so the
    // client comes back as the caller gave it.
    if (!starting || waits >= kStartingWaits) {
      if (subscribed) {
        if (!client.Call("unsubscribe", service::Json::object(), error)) return std::nullopt;
        client.ForgetNotifications();  // what came while waiting is not the caller's
      }
      return providers;
    }
    if (!subscribed) {
      if (!client.Call("subscribe", service::Json::object(), error)) return std::nullopt;
      subscribed = true;
      // Reads the providers again at once, since a start may have ended before the subscription
      // took hold.
      continue;
    }
    // Events of the lines come too; only a provider's change ends the wait early.
    service::Notification notice;
    // A timeout or a line event just moves on to the next slice; only a notice whose method has
    // the provider prefix ends the round early.
    for (int slices = 0; slices < kSlicesPerWait; ++slices) {
      const auto waited = client.NextNotification(notice, kWaitSliceMs);
      if (waited == service::ServiceClient::Wait::Closed) {
        if (error) *error = {0, "the telephony service closed the connection", ""};
        return std::nullopt;
      }
      if (waited == service::ServiceClient::Wait::Notification &&
          notice.method.starts_with(field::kProviderNoticePrefix)) {
        break;
      }
    }
  }
}

bool ReportServiceProviders(const service::Json& providers, std::ostream& err) {
  bool allUp = true;
  for (const service::Json& p : providers) {
    const std::string state = p.value(field::kProviderState, std::string());
    if (state == field::kProviderUp) continue;
    allUp = false;
    err << "qrvn: provider " << p.value(field::kProviderId, 0u) << " ("
        << p.value(field::kProviderFile, std::string()) << ") is " << state
        << " in the telephony service";
    if (p.contains(field::kProviderReason))
      err << ": " << p.value(field::kProviderReason, std::string());
    err << "\n";
    if (const auto reasons = p.find(field::kProviderReasons);
        reasons != p.end() && reasons->is_array()) {
      for (const service::Json& reason : *reasons) {
        // Reasons that are not strings print as their JSON text.
        err << "  " << (reason.is_string() ? reason.get<std::string>() : reason.dump()) << "\n";
      }
    }
    PrintProviderLogHint(err);
  }
  return allUp;
}

void PrintTable(const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows, std::ostream& out) {
  std::vector<size_t> widths;
  widths.reserve(header.size());
  // Columns start at their header's width and widen to their longest cell; cells past the header's
  // count are neither measured nor printed.
  for (const std::string& h : header) widths.push_back(h.size());
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      widths[i] = std::max(widths[i], row[i].size());
    }
  }
  auto print = [&](const std::vector<std::string>& row) {
    std::string text;
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      text += row[i];
      // The last cell of a row gets no padding. For example, widths {2,4} and row {"7","x"} give
      // "7", then 2 - 1 + 2 = 3 blanks, then "x".
      if (i + 1 < row.size()) text += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    out << text << "\n";
  };
  print(header);
  for (const auto& row : rows) print(row);
}

}  // namespace qrvn::cli

#include "host/cli/host_session.h"

#include <algorithm>
#include <cctype>
#include <ostream>

#include "host/lib/line_queries.h"
#include "host/lib/tapi_answer.h"
#include "host/service/telephony_service.h"
#include "tapi/tapi_names.h"

namespace qrvn::cli {
namespace {

// How long SettledProviders waits for a provider that is starting: a start waits up to about a
// minute for a PBX that does not answer. Waited in slices so that a change is seen at once.
constexpr uint32_t kWaitSliceMs = 500;
constexpr int kSlicesPerWait = 4;
constexpr int kStartingWaits = 40;

// A decimal device ID (not a line name).
bool IsDeviceId(const std::string& arg) {
  return !arg.empty() && arg.size() <= 9 &&
         std::all_of(arg.begin(), arg.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

std::vector<host::ProviderStatus> StartProviders(host::TelephonyHost& host, std::ostream& err) {
  std::vector<host::ProviderStatus> statuses = host.Start();
  for (const host::ProviderStatus& status : statuses) {
    if (status.result == 0) {
      // Something that failed on the way need not stop a provider: still say it.
      for (const std::string& reason : status.reasons) {
        err << "qrvn: provider " << status.entry.permanentId << " (" << status.entry.fileName
            << "): " << reason << "\n";
      }
      continue;
    }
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
  }
  return statuses;
}

bool AnyFailed(const std::vector<host::ProviderStatus>& statuses) {
  return std::any_of(statuses.begin(), statuses.end(),
                     [](const host::ProviderStatus& s) { return s.result != 0; });
}

std::vector<std::string> LineNames(host::TelephonyHost& host) {
  std::vector<std::string> names;
  for (uint32_t id = 0; id < host.LineCount(); ++id) names.push_back(host::LineName(host, id));
  return names;
}

std::optional<uint32_t> ResolveLine(const std::string& arg, const std::vector<std::string>& names) {
  if (IsDeviceId(arg)) {
    const auto id = static_cast<uint32_t>(std::stoul(arg));
    if (id < names.size()) return id;
    return std::nullopt;
  }
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (uint32_t id = 0; id < names.size(); ++id) {
    if (!names[id].empty() && lower(names[id]) == lower(arg)) return id;
  }
  return std::nullopt;
}

service::Json LineParam(const std::string& arg) {
  if (IsDeviceId(arg)) return std::stoul(arg);
  return arg;
}

HostArgs ParseHostArgs(std::span<const std::string> args,
                       const std::vector<std::string_view>& valueOptions,
                       const std::vector<std::string_view>& flagOptions) {
  HostArgs parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool valued =
        std::find(valueOptions.begin(), valueOptions.end(), arg) != valueOptions.end();
    if (valued && i + 1 < args.size()) {
      parsed.options.emplace_back(arg, args[i + 1]);
      ++i;
    } else if (std::find(flagOptions.begin(), flagOptions.end(), arg) != flagOptions.end()) {
      parsed.flags.push_back(arg);
    } else if (arg == "--socket" && i + 1 < args.size()) {
      parsed.socket = args[++i];
    } else if (arg == "--json") {
      parsed.json = true;
    } else if (arg == "--help" || arg == "-h" || arg == "/?") {
      parsed.help = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      if (parsed.badOption.empty()) parsed.badOption = arg;
    } else {
      parsed.positional.push_back(arg);
    }
  }
  return parsed;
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
      return p.value("state", std::string()) == "starting";
    });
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
      continue;
    }
    // Events of the lines come too; only a provider's change ends the wait early.
    service::Notification notice;
    for (int slices = 0; slices < kSlicesPerWait; ++slices) {
      const auto waited = client.NextNotification(notice, kWaitSliceMs);
      if (waited == service::ServiceClient::Wait::Closed) {
        if (error) *error = {0, "the telephony service closed the connection", ""};
        return std::nullopt;
      }
      if (waited == service::ServiceClient::Wait::Notification &&
          notice.method.starts_with("provider-")) {
        break;
      }
    }
  }
}

bool ReportServiceProviders(const service::Json& providers, std::ostream& err) {
  bool allUp = true;
  for (const service::Json& p : providers) {
    const std::string state = p.value("state", std::string());
    if (state == "up") continue;
    allUp = false;
    err << "qrvn: provider " << p.value("id", 0u) << " (" << p.value("file", std::string())
        << ") is " << state << " in the telephony service";
    if (p.contains("reason")) err << ": " << p.value("reason", std::string());
    err << "\n";
    if (const auto reasons = p.find("reasons"); reasons != p.end() && reasons->is_array()) {
      for (const service::Json& reason : *reasons) {
        err << "  " << (reason.is_string() ? reason.get<std::string>() : reason.dump()) << "\n";
      }
    }
  }
  return allUp;
}

void PrintTable(const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows, std::ostream& out) {
  std::vector<size_t> widths;
  widths.reserve(header.size());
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
      if (i + 1 < row.size()) text += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    out << text << "\n";
  };
  print(header);
  for (const auto& row : rows) print(row);
}

}  // namespace qrvn::cli

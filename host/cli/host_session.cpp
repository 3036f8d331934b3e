#include "host/cli/host_session.h"

#include <algorithm>
#include <cctype>
#include <ostream>

#include "host/lib/line_queries.h"
#include "host/lib/tapi_answer.h"
#include "tapi/tapi_names.h"

namespace qrvn::cli {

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
  if (!arg.empty() && arg.size() <= 9 &&
      std::all_of(arg.begin(), arg.end(), [](unsigned char c) { return std::isdigit(c); })) {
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

HostArgs ParseHostArgs(std::span<const std::string> args) {
  HostArgs parsed;
  for (const std::string& arg : args) {
    if (arg == "--json") {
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

}  // namespace qrvn::cli

// One line's capabilities and status, field by field, with flag words decoded to their names
// and the provider's device-specific areas decoded where their layout is known for the line's
// kind: what `qrvn show` prints and the service's `line` method answers.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "host/lib/telephony_host.h"

namespace qrvn::service {

using Json = nlohmann::ordered_json;

// One shown field: its text for people and its JSON value for programs.
struct ReportItem {
  std::string name;  // two leading blanks: it decodes the device-specific area above it
  std::string text;
  Json json;
};

// A titled group of fields: one TAPI structure.
struct ReportSection {
  std::string title;
  std::string key;  // "devCaps", "devStatus", "addressCaps", "addressStatus"
  std::vector<ReportItem> items;
};

// What the provider answered about one line.
struct LineReport {
  uint32_t deviceId = 0;
  std::string name;
  std::string kind;                                         // LineKindFromName(name)
  std::optional<ReportSection> devCaps;                     // LINEDEVCAPS
  std::optional<ReportSection> devStatus;                   // LINEDEVSTATUS
  std::vector<std::optional<ReportSection>> addressCaps;    // by address ID
  std::vector<std::optional<ReportSection>> addressStatus;  // by address ID
  std::vector<std::string> errors;  // the queries that failed, in order, for people
};

// Asks the provider about line deviceId (named name); the status is read with the line open,
// which is opened for the time of the query when it is not.
LineReport BuildLineReport(host::TelephonyHost& host, uint32_t deviceId, const std::string& name);
// The report as `qrvn show --json` prints it.
Json LineReportJson(const LineReport& report);
// The report for people: a heading and the sections field by field.
void PrintLineReport(const LineReport& report, std::ostream& out);

}  // namespace qrvn::service

// One line's capabilities and status, field by field, with flag words decoded to their names
// and the provider's device-specific areas decoded where their layout is known for the line's
// kind: what `qrvn show` prints and the service's `line` method answers.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <iosfwd>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/lib/telephony_host.h"

namespace qrvn::service {

using Json = nlohmann::ordered_json;

// One shown field: its text for people and its JSON value for programs.
struct ReportItem {
  std::string name;  // as people read it (ReportJsonName names it in JSON); two leading blanks:
                     // it decodes the device-specific area above it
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
// The JSON name of a report field: a TAPI field name without its Hungarian prefix, or a decoded
// item's words, in camel case ("dwPermanentLineID" -> "permanentLineId", "PBX country" ->
// "pbxCountry").
std::string ReportJsonName(std::string_view name);
// The report as `qrvn show --json` prints it, fields named by ReportJsonName.
Json LineReportJson(const LineReport& report);
// The report for people: a heading and the sections field by field.
void PrintLineReport(const LineReport& report, std::ostream& out);

// One forwarding entry of an address: its LINEFORWARDMODE_ name without the prefix ("BUSY") and
// where the calls go.
struct LineForward {
  std::string mode;
  std::string to;
  bool operator==(const LineForward&) const = default;
};

// What `qrvn lines` shows of a line's state beyond its summary; a part the provider did not
// answer stays unknown.
struct LineState {
  std::optional<bool> msgWait;            // LINEDEVSTATUSFLAGS_MSGWAIT
  std::optional<bool> forwarding;         // LINEADDRFEATURE_FORWARDFWD of address 0
  std::optional<bool> doNotDisturb;       // LINEADDRFEATURE_FORWARDDND of address 0
  std::vector<LineForward> forward;       // address 0's forward list (do-not-disturb aside)
  std::optional<std::string> pbxName;     // the extension's name, or the trunk's text
  std::optional<DWORD> classOfService;    // extensions only
  std::vector<std::string> messagesFrom;  // the extensions whose messages wait (extensions only)
  bool operator==(const LineState&) const = default;
  // Whether the provider answered at least one of the two queries.
  bool Known() const { return msgWait.has_value() || forwarding.has_value(); }
};

// Reads the state from a line's LINEDEVSTATUS and address 0's LINEADDRESSSTATUS answers
// (either may be empty when its query failed); kind is the line's kind (LineKindFromName).
LineState LineStateFromAnswers(std::span<const uint8_t> devStatus,
                               std::span<const uint8_t> addressStatus, const std::string& kind);
// Asks the provider for the state of line deviceId (opening the line for the time of the
// queries when it is not open).
LineState ReadLineState(host::TelephonyHost& host, uint32_t deviceId, const std::string& kind);
// Adds the state's fields to a row of `qrvn lines --json`: msgWait, forwarding, doNotDisturb
// (true, false or null), forward ([{"mode", "to"}]), and pbxName and classOfService when known.
void AddLineStateJson(const LineState& state, Json& row);
// The state back from such a row.
LineState LineStateFromJson(const Json& row);
// Whether an event may change what LineState shows of its line, so that the line is read again.
bool ChangesLineState(DWORD message, DWORD_PTR param1);

// The service's view of every line's state, read again when an event of the line says it
// changed, so that `lines` answers without asking the provider each time.
class LineStateView {
 public:
  // The kept state of a line; read from the provider first when none is kept.
  LineState Get(host::TelephonyHost& host, uint32_t deviceId, const std::string& kind);
  // Reads a line's state again.
  void Refresh(host::TelephonyHost& host, uint32_t deviceId, const std::string& kind);
  // Forgets the lines [base, base + count): their provider went down.
  void Forget(uint32_t base, uint32_t count);

 private:
  std::mutex mutex_;  // states_
  std::map<uint32_t, LineState> states_;
};

}  // namespace qrvn::service

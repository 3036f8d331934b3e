/*
 * Turns a host event and its decoded fields into the JSON that the service sends to clients, and
 * into a raw form for clients that want the provider's message as it came. EventNotificationJson
 * starts with the type, message and time. It then adds the line's name and merges in the call
 * object that the caller passes. Last it walks the decoded fields: it drops the raw-only ones, and
 * it types numbers and flag words using the tables in the anonymous namespace. ChangedCallFields
 * turns a LINE_CALLINFO flag word into field names. RawEventJson writes the message, the device,
 * both handles as hex text and the three parameters.
 */
#include "host/service/event_json.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/clock.h"
#include "tapi/qrvn_device_requests.h"

namespace qrvn::service {
namespace {

// Decoded fields that are numbers: they go out as JSON numbers.
constexpr std::array<std::string_view, 10> kNumberFields = {
    "address", "sequence", "kind",      "group",      "class",
    "ogm",     "ringMode", "ringCount", "endToEndId", "request"};

// Decoded fields that are flag words ("INSERVICE|MSGWAIT"): they go out as lists of names.
constexpr std::array<std::string_view, 2> kFlagFields = {"states", "media"};

// Decoded fields that only the raw form carries: handles and the undecoded parameters.
constexpr std::array<std::string_view, 7> kRawFields = {"line",   "name",   "call",  "hdCall",
                                                        "param1", "param2", "param3"};

// A linear scan, which is enough for tables of ten or fewer names.
template <size_t N>
bool OneOf(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

// Splits a flag word at each '|': "INSERVICE|MSGWAIT" gives ["INSERVICE","MSGWAIT"]. An empty text
// gives an empty list. A trailing '|' adds no empty entry, because the loop stops when start
// reaches the end.
Json FlagList(const std::string& names) {
  Json list = Json::array();
  size_t start = 0;
  while (start < names.size()) {
    const size_t bar = names.find('|', start);
    // When no '|' is left, bar is npos, so substr takes the whole rest of the text.
    list.push_back(names.substr(start, bar == std::string::npos ? bar : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return list;
}

// The pointer's value as hex text, e.g. "0x1A2B". The 24 bytes hold "0x", up to 16 hex digits and
// the terminator.
std::string Handle(const void* handle) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(handle)));
  return text;
}

// A LINECALLINFOSTATE_ flag and the call fields it changes.
struct ChangedField {
  DWORD flag;
  std::array<std::string_view, 2> fields;
};
// Kept in the order in which names are emitted. Flags for a party (caller, called, connected and
// so on) change both its number field and its name field. Empty second entries are skipped.
constexpr std::array<ChangedField, 17> kChangedFields = {{
    {LINECALLINFOSTATE_OTHER, {"other", ""}},
    {LINECALLINFOSTATE_DEVSPECIFIC, {"devSpecific", ""}},
    {LINECALLINFOSTATE_BEARERMODE, {"bearerMode", ""}},
    {LINECALLINFOSTATE_MEDIAMODE, {"mediaMode", ""}},
    {LINECALLINFOSTATE_APPSPECIFIC, {"appSpecific", ""}},
    {LINECALLINFOSTATE_RELATEDCALLID, {"connectionId", ""}},
    {LINECALLINFOSTATE_ORIGIN, {"origin", ""}},
    {LINECALLINFOSTATE_REASON, {"reason", ""}},
    {LINECALLINFOSTATE_COMPLETIONID, {"completionId", ""}},
    {LINECALLINFOSTATE_TRUNK, {"trunk", ""}},
    {LINECALLINFOSTATE_CALLERID, {"caller", "callerName"}},
    {LINECALLINFOSTATE_CALLEDID, {"called", "calledName"}},
    {LINECALLINFOSTATE_CONNECTEDID, {"connected", "connectedName"}},
    {LINECALLINFOSTATE_REDIRECTIONID, {"redirection", "redirectionName"}},
    {LINECALLINFOSTATE_REDIRECTINGID, {"redirecting", "redirectingName"}},
    {LINECALLINFOSTATE_TREATMENT, {"callTreatment", ""}},
    {LINECALLINFOSTATE_CALLDATA, {"callData", ""}},
}};

}  // namespace

// Accounting records arrive as LINE_DEVSPECIFIC messages whose param1 is one of the three
// accounting codes. Every other device-specific message is a feature event. Any other message is a
// call event when it carries a call handle, and a line event otherwise. This function itself
// returns only these four types, while IsEventType also accepts "provider".
std::string_view EventTypeOf(const host::HostEvent& event) {
  if (event.message == LINE_DEVSPECIFIC) {
    switch (static_cast<DWORD>(event.param1)) {
      case tapi::QR_SMDR:
      case tapi::QR_AINFOCREATE:
      case tapi::QR_AINFODELETE:
        return "accounting";
      default:
        return "feature";
    }
  }
  if (event.message == LINE_DEVSPECIFICFEATURE) return "feature";
  return event.call != nullptr ? "call" : "line";
}

bool IsEventType(std::string_view name) {
  return name == "call" || name == "line" || name == "feature" || name == "accounting" ||
         name == "provider";
}

// Example: states = LINECALLINFOSTATE_CALLERID | LINECALLINFOSTATE_TRUNK gives
// ["trunk","caller","callerName"], in table order rather than bit order. named collects the bits
// the table knows, so that any remaining bit can be reported below.
Json ChangedCallFields(DWORD states) {
  Json changed = Json::array();
  DWORD named = 0;
  for (const ChangedField& c : kChangedFields) {
    if ((states & c.flag) == 0) continue;
    named |= c.flag;
    for (std::string_view field : c.fields) {
      if (!field.empty()) changed.push_back(field);
    }
  }
  // Flags this system never posts still say that something changed.
  if ((states & ~named) != 0) changed.push_back("other");
  return changed;
}

// Makes two passes over the decoded fields. The first finds the line's name and the originator's
// name, because the line must be placed before the call's keys and "originator" may come before
// "originatorName". Keys then follow in insertion order: type, message, time, line, the call's
// keys, and then the decoded fields. A decoded field with the same name as a call key replaces
// that key's value.
Json EventNotificationJson(const host::HostEvent& event, const host::DecodedEvent& decoded,
                           const Json& call) {
  Json object = {{"type", EventTypeOf(event)},
                 {"message", decoded.message},
                 {"time", platform::IsoLocalTime(event.time)}};
  std::string lineName;
  std::string originatorName;
  for (const auto& [name, value] : decoded.fields) {
    if (name == "name") lineName = value;
    if (name == "originatorName") originatorName = value;
  }
  // An event with a device always gets "line", even if the decoded fields had no "name"; in that
  // case it is an empty text.
  if (event.deviceId != host::HostEvent::kNoDevice) object["line"] = lineName;
  if (call.is_object()) {
    for (const auto& [key, value] : call.items()) object[key] = value;
  }
  for (const auto& [name, value] : decoded.fields) {
    // Handles and undecoded parameters belong to RawEventJson, and originatorName is folded into
    // "originator".
    if (OneOf(kRawFields, name) || name == "originatorName") continue;
    // A call's state and mode come with the call, read at the same moment.
    if (call.is_object() && event.message == LINE_CALLSTATE && (name == "state" || name == "mode"))
      continue;
    // The list is rebuilt from param1 itself rather than from the decoded text.
    if (event.message == LINE_CALLINFO && name == "changed") {
      object["changed"] = ChangedCallFields(static_cast<DWORD>(event.param1));
    } else if (event.message == LINE_MONITORDIGITS && name == "mode") {
      object["digitMode"] = value;  // "mode" is the call's
    } else if (name == "originator") {
      // The line that left a message, by its name like every line.
      object[name] = !originatorName.empty() ? Json(originatorName) : Json(value);
    } else if (OneOf(kNumberFields, name)) {
      // Parsed in base 10. Text that is not a number becomes 0.
      object[name] = std::strtoull(value.c_str(), nullptr, 10);
    } else if (OneOf(kFlagFields, name)) {
      object[name] = FlagList(value);
    } else {
      object[name] = value;
    }
  }
  return object;
}

// Each field of the event is included only when the event has it, except that msg and params are
// always written.
Json RawEventJson(const host::HostEvent& event) {
  Json raw = {{"msg", event.message}};
  if (event.deviceId != host::HostEvent::kNoDevice) raw["deviceId"] = event.deviceId;
  if (event.call != nullptr) raw["htCall"] = Handle(event.call);
  if (event.hdCall != nullptr) raw["hdCall"] = Handle(event.hdCall);
  raw["params"] = {event.param1, event.param2, event.param3};
  return raw;
}

}  // namespace qrvn::service

/*
 * Converts between the host's structures and the shared JSON forms, in pairs that read back what
 * they wrote. EventJson and DecodedFromJson handle events. LineSummaryJson and LineSummaryFromJson
 * handle line rows. ProviderStatusJson describes a provider. LineErrorName and DumpLine serve the
 * others.
 */
#include "host/service/json_forms.h"

#include <algorithm>

#include "tapi/tapi_names.h"

namespace qrvn::service {

Json EventJson(const host::HostEvent& event, const host::DecodedEvent& decoded) {
  Json object = {{"message", decoded.message}, {"msg", event.message}};
  for (const auto& [name, value] : decoded.fields) {
    // The decoded text of "line" is replaced by the numeric device id. Every other decoded field
    // stays a text.
    if (name == "line") {
      object[name] = event.deviceId;
    } else {
      object[name] = value;
    }
  }
  object["params"] = {event.param1, event.param2, event.param3};
  return object;
}

namespace {

// A value as one word of an event line: texts as they are, a list of texts (flag names) joined
// by "|" as the in-process monitor writes them, anything else as JSON.
std::string TextOf(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Example: ["INSERVICE","MSGWAIT"] becomes "INSERVICE|MSGWAIT". An empty array, or one with a
  // non-text entry, is dumped as JSON instead.
  if (value.is_array() && !value.empty() &&
      std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_string(); })) {
    std::string joined;
    for (const Json& v : value) joined += (joined.empty() ? "" : "|") + v.get<std::string>();
    return joined;
  }
  return DumpLine(value);
}

}  // namespace

// Fields keep the object's order, since Json is ordered. A missing "message" gives an empty name.
// A number such as "line": 1 comes back as the text "1" through DumpLine.
host::DecodedEvent DecodedFromJson(const Json& object) {
  host::DecodedEvent decoded;
  decoded.message = object.value("message", std::string());
  for (const auto& [name, value] : object.items()) {
    if (name == "message" || name == "msg" || name == "params") continue;
    decoded.fields.emplace_back(name, TextOf(value));
  }
  return decoded;
}

Json LineSummaryJson(const host::LineSummary& line) {
  Json row = {{"deviceId", line.deviceId},
              {"name", line.name},
              {"permanentLineId", line.permanentLineId},
              {"address", line.address},
              {"kind", line.kind}};
  // An unknown state is written as null. LineSummaryFromJson takes only booleans, so null reads
  // back as unset.
  row["inService"] = line.inService ? Json(*line.inService) : Json(nullptr);
  if (!line.error.empty()) row["error"] = line.error;
  return row;
}

host::LineSummary LineSummaryFromJson(const Json& row) {
  host::LineSummary line;
  // Each missing field falls back to zero or to an empty text.
  line.deviceId = row.value("deviceId", uint32_t{0});
  line.name = row.value("name", std::string());
  line.permanentLineId = row.value("permanentLineId", DWORD{0});
  line.address = row.value("address", std::string());
  line.kind = row.value("kind", std::string());
  if (const auto inService = row.find("inService");
      inService != row.end() && inService->is_boolean()) {
    line.inService = inService->get<bool>();
  }
  line.error = row.value("error", std::string());
  return line;
}

Json ProviderStatusJson(const host::ProviderStatus& status) {
  Json p = {{"id", status.entry.permanentId}, {"file", status.entry.fileName}};
  // A result of 0 means the provider started, so its line range is shown. Otherwise its error is
  // shown.
  if (status.result == 0) {
    p["started"] = true;
    p["lineBase"] = status.lineBase;
    p["lines"] = status.numLines;
  } else {
    p["started"] = false;
    p["result"] = LineErrorName(status.result);
    p["error"] = status.error;
  }
  return p;
}

std::string LineErrorName(LONG result) {
  if (result == 0) return "OK";
  return tapi::TapiValueName(tapi::TapiFamily::LineError, static_cast<DWORD>(result));
}

std::string DumpLine(const Json& json) {
  // Indent -1 gives a single line, and ensure_ascii false keeps UTF-8 as it is.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qrvn::service

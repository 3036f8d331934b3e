// The JSON forms shared by the `qrvn` commands and the telephony service, so that a program
// reads the same fields from `qrvn monitor --json`, `qrvn lines --json` and the service's
// answers and events.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "host/lib/event_decoder.h"
#include "host/lib/line_queries.h"
#include "host/lib/telephony_host.h"

namespace qrvn::service {

using Json = nlohmann::ordered_json;

// An event as `qrvn monitor --json` prints it: "message", "msg", the decoded fields ("line" as
// a number) and "params" (the three raw parameters).
Json EventJson(const host::HostEvent& event, const host::DecodedEvent& decoded);
// An event (or a notice) back from its JSON form, for EventLine: "message" names it, every
// other field but "msg" and the raw "params" follows in order, texts as they are and other
// values as JSON ("line=1", "callId=4").
host::DecodedEvent DecodedFromJson(const Json& object);
// One line as a row of `qrvn lines --json`.
Json LineSummaryJson(const host::LineSummary& line);
// A row of `qrvn lines --json` back as the summary it was made from.
host::LineSummary LineSummaryFromJson(const Json& row);
// One provider as `qrvn lines --json` lists it: id, file, and either started with its lines or
// the failing result and error.
Json ProviderStatusJson(const host::ProviderStatus& status);
// The TAPI name of a LINEERR_ result ("LINEERR_BADDEVICEID"); "OK" for 0.
std::string LineErrorName(LONG result);
// Json as one line of text; bytes that are not UTF-8 (texts from a provider may be anything)
// become U+FFFD instead of stopping the output.
std::string DumpLine(const Json& json);

}  // namespace qrvn::service

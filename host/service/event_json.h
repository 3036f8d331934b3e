// The `event` notifications of the service as clients read them: what happened, when, on which
// line, and for the events of a call the call itself as `calls` lists it at that moment, so that
// a client needs no second request. The provider's raw message and handles only for clients
// that ask for them.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "host/lib/event_decoder.h"
#include "host/lib/telephony_host.h"

namespace qrvn::service {

using Json = nlohmann::ordered_json;

// What an event is about, for subscriptions: "call", "line", "feature", "accounting" or
// "provider".
std::string_view EventTypeOf(const host::HostEvent& event);
// True for a name of an event type.
bool IsEventType(std::string_view name);

// The params of an event's notification: type, message, time, line (its name), then for an
// event of a call the call (call: its `calls` entry at this event, or null), then what the
// message says, decoded with names and numbers.
Json EventNotificationJson(const host::HostEvent& event, const host::DecodedEvent& decoded,
                           const Json& call);
// The provider's message as it came, for clients that asked for it: msg, deviceId, the host's
// and the provider's call handles (hex text) and the three parameters.
Json RawEventJson(const host::HostEvent& event);
// The fields of a call that the LINECALLINFOSTATE_ flags of a LINE_CALLINFO say changed.
Json ChangedCallFields(DWORD states);

}  // namespace qrvn::service

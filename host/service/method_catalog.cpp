/*
 * Holds the catalog of every service method and notification, and turns it into parameter checks,
 * roles, the rpc.discover listing and a JSON Schema. BuildCatalog and BuildNotifications fill two
 * static vectors the first time MethodCatalog or NotificationCatalog is called, and every other
 * function reads only those vectors. FindMethodSpec looks a method up by name, CheckParams checks
 * a request's params against its ParamSpecs, and RequiredRole derives its role from kAdminMethods
 * and its unknown-parameter policy. DescribeMethods and ApiSchema render the same specs twice, so
 * a method or field added to the catalog shows up in the checks, the listing and the schema alike.
 */
#include "host/service/method_catalog.h"

#include <algorithm>
#include <string>

namespace qrvn::service {
namespace {

// The unknown-parameter policy also sets the role: RequiredRole gives an Ignored method the
// monitor role and a Refused one the operator role, unless kAdminMethods names it.
constexpr auto kIgnored = UnknownParams::Ignored;
constexpr auto kRefused = UnknownParams::Refused;

// The methods that act, beyond calls and the features of lines, on the PBX as a whole (its
// clock, outputs, settings, status reports), on how an extension is set up (its name, class of
// service, feature items) or on a provider's configuration: the admin's. Every other method
// that acts is the operator's.
constexpr std::string_view kAdminMethods[] = {
    "setPbxClock",        "setPbxOutputs", "setExtensionName", "setClassOfService",  "setFeature14",
    "sendFeatureCommand", "writeSetting",  "setStatusNotify",  "providerDialogData",
};

// The parameters that many methods share.
constexpr const char* kLineWhat = "a line: its device ID or its name (\"EXT0101\")";
constexpr const char* kCallWhat = "a call ID (a number from calls)";
// The shared "line" parameter takes either a device ID or a name, so HasType accepts an unsigned
// number or a string; each method decides whether it is required, and every use in this catalog
// passes true.
ParamSpec Line(bool required) {
  return {"line", kUnsigned | kText, required, kLineWhat};
}
// Never required, so CheckParams lets it be left out; the description tells clients which line is
// asked then.
ParamSpec PbxLine() {
  return {"line", kUnsigned | kText, false, "the line to ask (the SYSTEM line when left out)"};
}
// Always required and unsigned only; the name is the only thing that varies, so swapHold and
// completeTransfer can take two distinct call IDs ("call" with "held" or "consult").
ParamSpec Call(const char* name = "call") {
  return {name, kUnsigned, true, kCallWhat};
}
// A required boolean always named "on"; only its description changes from method to method.
ParamSpec On(const char* what) {
  return {"on", kBool, true, what};
}

// The method specs in listing order, which is also the order of DescribeMethods and of the $defs
// in ApiSchema. Each entry gives, in order: the name, the summary, the params, the
// unknown-parameter policy, the result as text, the result's JSON types, and the result fields
// that ResultSchema marks required.
std::vector<MethodSpec> BuildCatalog() {
  // Required text: CheckParams checks only that it is a string, not that it is one of the four
  // queue names.
  const ParamSpec queue = {"queue", kText, true,
                           "a group queue: \"QO\", \"QH\", \"QIO\" or \"QIH\""};
  // Only the unsigned type is checked here; the 1 to 128 range lives in the description alone.
  const ParamSpec group = {"group", kUnsigned, true, "a group number (1 to 128)"};
  // Log-in and log-out name a group's queue either way.
  const ParamSpec groupQueue = {"queue", kText, false, "the group's queue (or give kind)"};
  // Neither queue nor kind is required, so CheckParams accepts a request that gives neither or
  // both.
  const ParamSpec groupKind = {"kind", kUnsigned, false,
                               "the group's kind, 1 to 4 (or give queue)"};
  // Optional, so groupMembers and the other queue reads pass CheckParams without a line.
  const ParamSpec queueLine = {"line", kUnsigned | kText, false,
                               "the queue line to ask (the queue's first line when left out)"};
  // A param whose types include kNull accepts an explicit null as well as leaving it out: calls
  // with {"line": null} passes HasType, while lines given a bare string fails, since subscribe's
  // lines allows only a list or null.
  return {
      // The protocol.
      {"version",
       "the API version, qrvn's version, and the providers with their PBX models",
       {},
       kIgnored,
       "{api, qrvn, providers: [{id, file, state, pbxType, pbxModel}]}",
       kObject,
       {"api", "qrvn", "providers"}},
      {"rpc.discover",
       "this list: every method with its parameters and result, and a JSON Schema",
       {},
       kIgnored,
       "{api, methods, notifications, schema}",
       kObject,
       {"api", "methods", "notifications", "schema"}},
      // Lines and calls.
      {"providers",
       "the installed providers and their state",
       {},
       kIgnored,
       "[{id, file, state, started, lineBase, lines, ...}]",
       kList,
       {}},
      {"lines",
       "every line with its state",
       {},
       kIgnored,
       "[{deviceId, name, kind, inService, msgWait, forwarding, doNotDisturb, forward, ...}]",
       kList,
       {}},
      {"line",
       "one line's capabilities and status, decoded",
       {Line(true), {"text", kBool, false, "true for the report for people as well"}},
       kIgnored,
       "{deviceId, name, kind, devCaps, devStatus, addresses, errors, text?}",
       kObject,
       {"deviceId", "name"}},
      {"calls",
       "the current calls, of one line or of all",
       {{"line", kUnsigned | kText | kNull, false, "a line (every line when left out)"}},
       kIgnored,
       "[{callId, connectionId, line, state, previousState, caller, called, connected, ...}]",
       kList,
       {}},
      {"call",
       "one call with its call information and status",
       {Call()},
       kIgnored,
       "the call's calls entry with info and status",
       kObject,
       {"callId"}},
      {"subscribe",
       "adds a subscription to the client's events; its filters combine",
       {{"lines", kList | kNull, false,
         "a list of lines (every line, present and future, when left out)"},
        {"types", kList | kNull, false,
         "event types: \"call\", \"line\", \"feature\", \"accounting\", \"provider\" "
         "(every type when left out)"},
        {"extensions", kList | kNull, false, "extension numbers (every extension when left out)"},
        {"raw", kBool, false, "true for the provider's raw message in each event"}},
       kIgnored,
       "{subscriptions: [{lines, types, extensions}], raw}",
       kObject,
       {"subscriptions", "raw"}},
      {"unsubscribe",
       "removes lines from the client's event subscriptions",
       {{"lines", kList | kNull, false, "a list of lines (everything when left out)"}},
       kIgnored,
       "{subscriptions: [{lines, types, extensions}], raw}",
       kObject,
       {"subscriptions", "raw"}},
      // Call control.
      {"makeCall",
       "calls a number from an extension",
       {Line(true), {"to", kText, true, "the number to call"}},
       kRefused,
       "{call}",
       kObject,
       {"call"}},
      {"dial",
       "dials on a call at dial tone",
       {Call(), {"digits", kText, true, "the digits to dial"}},
       kRefused,
       "{}",
       kObject,
       {}},
      {"answer", "answers a ringing call", {Call()}, kRefused, "{}", kObject, {}},
      {"drop", "hangs a call up", {Call()}, kRefused, "{}", kObject, {}},
      {"hold", "puts a call on hold", {Call()}, kRefused, "{}", kObject, {}},
      {"unhold", "takes a held call back", {Call()}, kRefused, "{}", kObject, {}},
      {"redirect",
       "sends a ringing call on to a number",
       {Call(), {"to", kText, true, "the number to send it to"}},
       kRefused,
       "{}",
       kObject,
       {}},
      {"pickup",
       "takes a call ringing at another extension, or a trunk's held call",
       {Line(true),
        {"from", kText | kNull, false, "the ringing extension's number (or give group)"},
        {"group", kText | kNull, false, "the start of a trunk line's name (or give from)"},
        {"address", kUnsigned, false, "an address ID of the line (0 when left out)"}},
       kRefused,
       "{call}",
       kObject,
       {"call"}},
      {"forward",
       "forwards a line's calls, or cancels forwarding",
       {Line(true),
        {"forward", kList | kNull, false,
         "a list of {mode, to} entries (null or [] cancels every forwarding)"},
        {"address", kUnsigned, false, "an address ID of the line (every address when left out)"}},
       kRefused,
       "{}",
       kObject,
       {}},
      {"completeCall",
       "call completion on a busy call",
       {Call(), {"mode", kText, false, "callback or intrude (callback when left out)"}},
       kRefused,
       "{completionId}",
       kObject,
       {"completionId"}},
      {"uncompleteCall",
       "cancels a line's call completion",
       {Line(true), {"completionId", kUnsigned, false, "the number completeCall answered"}},
       kRefused,
       "{}",
       kObject,
       {}},
      {"setLineStatus",
       "sets or clears line device status flags",
       {Line(true),
        {"flags", kList, true, "a list of connected, msgwait, inservice"},
        {"on", kBool, true, "true to set the flags, false to clear them"}},
       kRefused,
       "{}",
       kObject,
       {}},
      {"swapHold",
       "puts the active call on hold and takes the held one back",
       {Call(), Call("held")},
       kRefused,
       "{}",
       kObject,
       {}},
      {"setupTransfer",
       "starts a consultation call for a transfer",
       {Call(), {"to", kText | kNull, false, "the number to consult (dial tone when left out)"}},
       kRefused,
       "{consult}",
       kObject,
       {"consult"}},
      {"completeTransfer",
       "hands a held call to the consulted party, or joins all three",
       {Call(),
        Call("consult"),
        {"mode", kText, false, "transfer or conference (transfer when left out)"}},
       kRefused,
       "{} or {conference}",
       kObject,
       {}},
      {"blindTransfer",
       "sends a connected call straight on to a number",
       {Call(), {"to", kText, true, "the number to send it to"}},
       kRefused,
       "{}",
       kObject,
       {}},
      {"setupConference",
       "starts a three-party conference from a connected call",
       {Call()},
       kRefused,
       "{conference, consult}",
       kObject,
       {"conference", "consult"}},
      {"addToConference",
       "brings the consulted party into the conference",
       {Call("conference"), Call("consult")},
       kRefused,
       "{}",
       kObject,
       {}},
      {"removeFromConference",
       "takes a party's call out of its conference",
       {Call()},
       kRefused,
       "{}",
       kObject,
       {}},
      // Call data, treatments and digit gathering.
      {"setCallData",
       "attaches up to 128 bytes of data to a call",
       {Call(), {"data", kText | kList, true, "a text, or a list of bytes"}},
       kRefused,
       "{}",
       kObject,
       {}},
      {"setCallTreatment",
       "makes the PBX play a treatment to a call",
       {Call(), {"treatment", kText | kUnsigned, true, "a treatment's name or number"}},
       kRefused,
       "{treatment}",
       kObject,
       {"treatment"}},
      {"gatherDigits",
       "collects the digits the user keys on a call at dial tone",
       {Call(),
        {"max", kUnsigned | kNull, false, "the most digits (1 to 127)"},
        {"end", kText, false, "the digits that end the gathering"},
        {"firstTimeout", kUnsigned | kNull, false, "ms to wait for the first digit"},
        {"interTimeout", kUnsigned | kNull, false, "ms to wait between digits"}},
       kRefused,
       "{digits, terminator, termination, keyed} when the gathering ends",
       kObject,
       {"digits", "terminator", "termination", "keyed"}},
      {"cancelGather", "ends a call's running gathering", {Call()}, kRefused, "{}", kObject, {}},
      // PBX features.
      {"readPbxClock",
       "reads the PBX's clock",
       {PbxLine()},
       kIgnored,
       "{time, year, month, day, hour, minute, second}",
       kObject,
       {"time"}},
      {"setPbxClock",
       "sets the PBX's clock",
       {PbxLine(), {"time", kText, true, "a date and time \"YYYY-MM-DD hh:mm[:ss]\""}},
       kRefused,
       "{}",
       kObject,
       {}},
      {"setPbxOutputs",
       "starts or stops the PBX's outputs",
       {PbxLine(), On("true to start the outputs, false to stop them")},
       kRefused,
       "{}",
       kObject,
       {}},
      {"setExtensionName",
       "the name the PBX shows for an extension",
       {Line(true), {"name", kText, true, "1 to 10 plain characters"}},
       kRefused,
       "{}",
       kObject,
       {}},
      {"setClassOfService",
       "sets an extension's class of service",
       {Line(true), {"cos", kUnsigned, true, "a class of service (1 to 96)"}},
       kRefused,
       "{}",
       kObject,
       {}},
      {"readClassOfService",
       "reads an extension's class of service",
       {Line(true)},
       kIgnored,
       "{cos}",
       kObject,
       {"cos"}},
      {"setReminder",
       "sets an extension's timed reminder",
       {Line(true),
        {"time", kText, true, "a time of day \"hh:mm\""},
        {"repeat", kText, false, "once or daily (once when left out)"}},
       kRefused,
       "{}",
       kObject,
       {}},
      {"clearReminder",
       "clears an extension's timed reminder",
       {Line(true)},
       kRefused,
       "{}",
       kObject,
       {}},
      {"readReminder",
       "reads an extension's timed reminder",
       {Line(true)},
       kIgnored,
       "{set, time?, repeat?}",
       kObject,
       {"set"}},
      {"setMessageWaiting",
       "lights or clears an extension's message lamp",
       {Line(true),
        On("true to light the lamp, false to clear it"),
        {"from", kText, false, "the number of the extension that leaves the message"}},
       kRefused,
       "{}",
       kObject,
       {}},
      {"readMessageWaiting",
       "reads the messages waiting at an extension",
       {Line(true)},
       kIgnored,
       "{from: [numbers]}",
       kObject,
       {"from"}},
      {"setFeature14",
       "sets or clears the PBX's feature item 14 of an extension",
       {Line(true), On("true to set it, false to clear it")},
       kRefused,
       "{}",
       kObject,
       {}},
      {"sendFeatureCommand",
       "sends the PBX's feature command 5 for an extension",
       {Line(true)},
       kRefused,
       "{}",
       kObject,
       {}},
      {"readSetting",
       "reads a PBX setting byte",
       {PbxLine(), {"index", kUnsigned, true, "the setting's index (1 to 255)"}},
       kIgnored,
       "{index, value}",
       kObject,
       {"index", "value"}},
      {"writeSetting",
       "writes a PBX setting byte",
       {PbxLine(),
        {"index", kUnsigned, true, "the setting's index (1 to 255)"},
        {"value", kUnsigned, true, "its value (0 to 255)"}},
       kRefused,
       "{}",
       kObject,
       {}},
      {"setStatusNotify",
       "turns the PBX's system status reports on or off",
       {PbxLine(),
        On("true to turn the reports on, false to turn them off"),
        {"period", kUnsigned, false, "seconds between polls (10 to 3600), with on"}},
       kRefused,
       "{}",
       kObject,
       {}},
      {"lineIdentity",
       "the provider's view of a line",
       {Line(true)},
       kIgnored,
       "{deviceId, deviceIdBase, lines}",
       kObject,
       {"deviceId", "deviceIdBase", "lines"}},
      {"groupLogIn",
       "logs an extension into an incoming-call group",
       {Line(true), group, groupQueue, groupKind},
       kRefused,
       "{}",
       kObject,
       {}},
      {"groupLogOut",
       "logs an extension out of an incoming-call group",
       {Line(true), group, groupQueue, groupKind},
       kRefused,
       "{}",
       kObject,
       {}},
      {"queueGroups",
       "the group numbers of a queue",
       {queueLine, queue},
       kIgnored,
       "{queue, groups}",
       kObject,
       {"queue", "groups"}},
      {"groupMembers",
       "the members of a group",
       {queueLine, queue, group},
       kIgnored,
       "{queue, group, members: [{deviceId, line, number}]}",
       kObject,
       {"queue", "group", "members"}},
      {"countGroupMembers",
       "how many members a group has",
       {queueLine, queue, group},
       kIgnored,
       "{count}",
       kObject,
       {"count"}},
      {"findGroupQueue",
       "the queue of a group number",
       {queueLine, group},
       kIgnored,
       "{group, queue}",
       kObject,
       {"group", "queue"}},
      {"readAccountingRecord",
       "reads a call-accounting record back by its sequence number",
       {PbxLine(), {"sequence", kUnsigned, true, "the record's sequence number"}},
       kIgnored,
       "the record, as qrvn accounting --json prints it, and its connectionId",
       kObject,
       {"sequence", "connectionId"}},
      // Provider configuration.
      {"providerDialogData",
       "hands a configuration block to a running provider",
       {{"provider", kUnsigned, true, "a permanent provider ID"},
        {"objectType", kUnsigned, true, "the dialog object type (3: a provider)"},
        {"block", kList, true, "the block, a list of bytes"}},
       kRefused,
       "{running, result?, block?}",
       kObject,
       {"running"}},
  };
}

// The notifications in a required order: an entry with no eventType is a notification of its own,
// and the entries with an eventType that follow it are the types of the last such entry, which
// DescribeMethods depends on. The last field closes the params: overflow, provider-down and
// provider-up refuse other names, while event stays open because its types add fields.
std::vector<NotificationSpec> BuildNotifications() {
  // Shorthand for a required text field, the most common kind here.
  const auto text = [](const char* name, const char* what) {
    return ParamSpec{name, kText, true, what};
  };
  return {
      {"event",
       nullptr,
       "a line event of a subscribed line; its type adds fields, its message more",
       {{"type", kText, true, "call, line, feature or accounting"},
        text("message", "the TAPI message by name (\"LINE_CALLSTATE\")"),
        text("time", "when the provider posted it, ISO 8601 with the zone"),
        text("line", "the name of its line"),
        {"raw", kObject, false, "the provider's message as it came, when subscribed with raw"}},
       false},
      // An event of a call carries the call object of calls as it stood at the event.
      {"event",
       "call",
       "an event of a call, with the call as it stood then",
       {{"callId", kUnsigned, true, "the call's ID"},
        {"connectionId", kUnsigned | kNull, true, "the ID of its connection, null while none"},
        {"state", kText | kNull, true, "the call's state, null before the first"},
        {"previousState", kText | kNull, true, "the state before it"},
        text("mode", "the mode of that state, \"\" when none"),
        text("origin", "where the call comes from (\"EXTERNAL\")"),
        text("reason", "why it came (\"DIRECT\")"),
        {"trunk", kUnsigned | kNull, true, "the trunk number, or null"},
        text("caller", "the calling number"),
        text("callerName", "the calling name"),
        text("called", "the called number"),
        text("calledName", "the called name"),
        text("connected", "the number the call is connected to"),
        text("connectedName", "the name it is connected to"),
        text("redirecting", "the number that redirected the call"),
        text("redirectingName", "the name that redirected it"),
        text("redirection", "the number it was redirected to"),
        text("redirectionName", "the name it was redirected to"),
        {"callData", kObject | kNull, true, "the call's data: {text} or {hex}, or null"},
        {"related", kList, true, "the IDs of the other calls of its connection"},
        {"conference", kUnsigned | kNull, true, "the conference call it belongs to, or null"},
        {"parties", kList, true, "for a conference call, the IDs of its parties"},
        text("started", "when the service first saw the call")},
       false},
      {"event", "line", "an event of a line that concerns no call", {}, false},
      {"event",
       "feature",
       "a PBX feature the provider reports (LINE_DEVSPECIFIC)",
       {{"code", kText, false, "the device-specific code by name (\"QR_SETMW\")"}},
       false},
      {"event",
       "accounting",
       "an accounting record or SMDR line the provider announces",
       {text("code", "QR_SMDR, QR_AINFOCREATE or QR_AINFODELETE")},
       false},
      {"overflow",
       nullptr,
       "events lost because the client did not read",
       {{"dropped", kUnsigned, true, "how many were lost"}},
       true},
      {"provider-down",
       nullptr,
       "a provider stopped; its lines are out of service",
       {{"provider", kUnsigned, true, "the permanent provider ID"},
        text("file", "the provider module"),
        text("reason", "why it stopped"),
        text("log", "where its logs are, and how to turn them on"),
        {"reasons", kList, true, "what the provider and its link driver said"},
        {"retryInMs", kUnsigned, true, "the pause before the next start"},
        {"result", kText, false, "the LINEERR_ name, when a start failed"}},
       true},
      {"provider-up",
       nullptr,
       "a provider runs again and its lines are open",
       {{"provider", kUnsigned, true, "the permanent provider ID"},
        text("file", "the provider module"),
        {"lineBase", kUnsigned, true, "its first device ID"},
        {"lines", kUnsigned, true, "its number of lines"}},
       true},
  };
}

bool HasType(const Json& value, unsigned types) {
  return ((types & kUnsigned) != 0 && value.is_number_unsigned()) ||
         ((types & kText) != 0 && value.is_string()) ||
         ((types & kBool) != 0 && value.is_boolean()) ||
         ((types & kList) != 0 && value.is_array()) ||
         ((types & kObject) != 0 && value.is_object()) || ((types & kNull) != 0 && value.is_null());
}

// The JSON Schema types of a set of types.
Json SchemaTypes(unsigned types) {
  // The table's order fixes the order of the names in a list of several types.
  static constexpr std::pair<unsigned, const char*> kNames[] = {
      {kUnsigned, "integer"}, {kText, "string"},   {kBool, "boolean"},
      {kList, "array"},       {kObject, "object"}, {kNull, "null"},
  };
  Json names = Json::array();
  for (const auto& [bit, name] : kNames) {
    if ((types & bit) != 0) names.push_back(name);
  }
  // One type gives a bare name and several give a list: kUnsigned gives "integer", kUnsigned |
  // kText gives ["integer", "string"]; a zero set gives an empty list.
  return names.size() == 1 ? names[0] : names;
}

// An object schema of named fields; closed when no other names may come.
Json ObjectSchema(const std::vector<ParamSpec>& fields, bool closed) {
  // Each field becomes a property with its types and its description as written for CheckParams'
  // error messages.
  Json properties = Json::object();
  Json required = Json::array();
  for (const ParamSpec& field : fields) {
    Json property = {{"type", SchemaTypes(field.types)}, {"description", field.what}};
    // Matches HasType, which refuses negative numbers; for a mixed type such as integer or string
    // the minimum only constrains numbers under JSON Schema.
    if ((field.types & kUnsigned) != 0) property["minimum"] = 0;
    properties[field.name] = std::move(property);
    // Only required fields go in "required"; optional ones may be absent but are still typed when
    // present.
    if (field.required) required.push_back(field.name);
  }
  // A closed object gets additionalProperties false, so the schema refuses unknown names just as
  // CheckParams does for Refused methods.
  return Json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(required)},
              {"additionalProperties", !closed}};
}

// The params of a notification: its shared fields, and for an event those of its type.
Json NotificationSchema(const NotificationSpec& shared) {
  // Starts from the notification's shared fields, closed or open as its spec says.
  Json schema = ObjectSchema(shared.fields, shared.closed);
  schema["description"] = shared.summary;
  Json types = Json::array();
  Json byType = Json::array();
  // Scans the whole catalog for typed entries with the same name; the shared entry itself and
  // other notifications are skipped.
  for (const NotificationSpec& spec : NotificationCatalog()) {
    if (spec.eventType == nullptr || std::string_view(spec.name) != shared.name) continue;
    types.push_back(spec.eventType);
    // Kept open, since the shared fields sit in the same params object beside the type's own.
    Json then = ObjectSchema(spec.fields, false);
    then["description"] = spec.summary;
    // A conditional per type: when params.type equals, say, "call", the call fields such as callId
    // and connectionId become required; other types are not affected.
    byType.push_back({{"if", {{"properties", {{"type", {{"const", spec.eventType}}}}}}},
                      {"then", std::move(then)}});
  }
  // Only a notification with typed entries gets the enum and allOf; overflow, provider-down and
  // provider-up keep the plain object schema.
  if (!types.empty()) {
    // The enum lists the types in catalog order (call, line, feature, accounting), so an event
    // type not in the catalog fails validation.
    schema["properties"]["type"]["enum"] = std::move(types);
    schema["allOf"] = std::move(byType);
  }
  return schema;
}

// The fields as rpc.discover lists a method's parameters.
Json FieldList(const std::vector<ParamSpec>& fields) {
  // Unlike ObjectSchema, this keeps each field's required flag beside it and adds no minimum.
  Json list = Json::array();
  for (const ParamSpec& field : fields) {
    list.push_back({{"name", field.name},
                    {"type", SchemaTypes(field.types)},
                    {"required", field.required},
                    {"description", field.what}});
  }
  return list;
}

// Only the listed result fields are required and no properties are declared, so a result may carry
// more: for line, deviceId and name are required while text stays optional.
Json ResultSchema(const MethodSpec& spec) {
  Json schema = {{"type", SchemaTypes(spec.resultTypes)}, {"description", spec.result}};
  // A method with no result fields, such as dial with "{}", gets a schema with only its type and
  // description.
  if (!spec.resultFields.empty()) {
    Json required = Json::array();
    for (const char* field : spec.resultFields) required.push_back(field);
    schema["required"] = std::move(required);
  }
  return schema;
}

}  // namespace

// A function-local static is built once, even with concurrent callers, and lives for the program,
// so the pointers and references handed out stay valid.
const std::vector<MethodSpec>& MethodCatalog() {
  static const std::vector<MethodSpec> catalog = BuildCatalog();
  return catalog;
}

const std::vector<NotificationSpec>& NotificationCatalog() {
  static const std::vector<NotificationSpec> catalog = BuildNotifications();
  return catalog;
}

// A linear search by exact name; an unknown method name gives nullptr, which the caller must
// check.
const MethodSpec* FindMethodSpec(std::string_view name) {
  const std::vector<MethodSpec>& catalog = MethodCatalog();
  const auto found = std::find_if(catalog.begin(), catalog.end(),
                                  [name](const MethodSpec& spec) { return spec.name == name; });
  return found == catalog.end() ? nullptr : &*found;
}

// The admin list wins over the policy: writeSetting is Refused yet gives Admin, readSetting is
// Ignored and gives Monitor, makeCall is Refused and gives Operator.
Role RequiredRole(const MethodSpec& spec) {
  if (std::find(std::begin(kAdminMethods), std::end(kAdminMethods), spec.name) !=
      std::end(kAdminMethods)) {
    return Role::Admin;
  }
  return spec.unknown == kIgnored ? Role::Monitor : Role::Operator;
}

// Two passes that stop at the first failure. The declared params are checked in catalog order for
// presence and type; then, for a Refused method only, every given name must be declared. For
// makeCall, {"line": "EXT0101"} fails with "give to: the number to call", and {"line": 1, "to":
// "5", "x": 0} fails on "x"; readSetting would ignore "x".
std::optional<RpcError> CheckParams(const MethodSpec& spec, const Json& params) {
  for (const ParamSpec& param : spec.params) {
    const auto value = params.find(param.name);
    if (value == params.end()) {
      if (param.required)
        return InvalidParams("give " + std::string(param.name) + ": " + param.what);
      continue;
    }
    if (!HasType(*value, param.types)) {
      // The description stands for the expected form, for example "on is true to light the lamp,
      // false to clear it".
      return InvalidParams(std::string(param.name) + " is " + param.what);
    }
  }
  // Ignored methods skip this pass, so extra names reach them unchecked.
  if (spec.unknown == kRefused) {
    for (const auto& item : params.items()) {
      const std::string& key = item.key();
      const bool known = std::any_of(spec.params.begin(), spec.params.end(),
                                     [&key](const ParamSpec& param) { return key == param.name; });
      if (!known) {
        return InvalidParams("unknown parameter \"" + key + "\": " + spec.name +
                             " refuses names it does not know, since it acts on them");
      }
    }
  }
  // No error: the params fit every declared field.
  return std::nullopt;
}

// The rpc.discover listing: each method with its fields, policy and role, then the notifications
// with their types nested.
Json DescribeMethods() {
  Json methods = Json::array();
  for (const MethodSpec& spec : MethodCatalog()) {
    methods.push_back({{"name", spec.name},
                       {"summary", spec.summary},
                       {"params", FieldList(spec.params)},
                       {"unknownParams", spec.unknown == kIgnored ? "ignored" : "refused"},
                       {"role", RoleName(RequiredRole(spec))},
                       {"result", spec.result}});
  }
  // Each notification with its fields; an event also with the fields of each of its types.
  Json notifications = Json::array();
  // Walks the notifications in catalog order, so a typed entry lands in the listing of the untyped
  // entry before it.
  for (const NotificationSpec& spec : NotificationCatalog()) {
    if (spec.eventType == nullptr) {
      notifications.push_back(
          {{"name", spec.name}, {"summary", spec.summary}, {"params", FieldList(spec.fields)}});
      continue;
    }
    // Relies on BuildNotifications putting an untyped entry first; a typed entry at the start
    // would reach back() on an empty array.
    Json& owner = notifications.back();
    // The types list is created only when the first type arrives, so notifications without types
    // carry no types key.
    if (!owner.contains("types")) owner["types"] = Json::array();
    owner["types"].push_back(
        {{"type", spec.eventType}, {"summary", spec.summary}, {"params", FieldList(spec.fields)}});
  }
  return Json{
      {"api", kApiVersion}, {"methods", std::move(methods)}, {"notifications", notifications}};
}

// One definition per method's params and result, keyed "name.params" and "name.result", plus one
// per notification; a method's params are closed exactly when it refuses unknown names, so the
// schema mirrors CheckParams.
Json ApiSchema() {
  Json defs = Json::object();
  for (const MethodSpec& spec : MethodCatalog()) {
    defs[std::string(spec.name) + ".params"] = ObjectSchema(spec.params, spec.unknown == kRefused);
    defs[std::string(spec.name) + ".result"] = ResultSchema(spec);
  }
  for (const NotificationSpec& spec : NotificationCatalog()) {
    // Typed notification entries get no definition of their own; NotificationSchema folds them
    // into their notification's definition.
    if (spec.eventType == nullptr)
      defs[std::string(spec.name) + ".params"] = NotificationSchema(spec);
  }
  // The schema's identifier and title are built from kApiVersion, so they follow the API version
  // with no other change.
  return Json{{"$schema", "https://json-schema.org/draft/2020-12/schema"},
              {"$id", "urn:qrvn:api:" + std::to_string(kApiVersion)},
              {"title", "qrvn telephony service API, version " + std::to_string(kApiVersion)},
              {"description",
               "The params and result of every method and the params of every notification, one "
               "definition each."},
              {"$defs", std::move(defs)}};
}

}  // namespace qrvn::service

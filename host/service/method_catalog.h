// The API's methods as clients learn them from rpc.discover: each method's parameters (name,
// JSON types, required or not, what it is), whether it ignores parameters it does not know,
// and its result in short. The dispatcher serves only methods described here and checks the
// parameters of every request against the description before the method runs, so that the
// description and the service cannot disagree on names, types and what is required.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "host/service/json_rpc.h"

namespace qrvn::service {

// The version of the API: a client written for it works with every service that answers it.
inline constexpr int kApiVersion = 1;

// The JSON types a parameter or a result may take: a set of these bits.
enum JsonType : unsigned {
  kUnsigned = 1u << 0,  // a whole number, 0 and up
  kText = 1u << 1,
  kBool = 1u << 2,
  kList = 1u << 3,
  kObject = 1u << 4,
  kNull = 1u << 5,  // taken as if the parameter were left out
};

// One named parameter of a method.
struct ParamSpec {
  const char* name;
  unsigned types;
  bool required;
  const char* what;  // a noun phrase: "a call ID (a number from calls)"
};

// What a method does with parameter names it does not know. A method that only reads ignores
// them, so that a newer client's optional parameters reach an older service harmlessly; one
// that acts refuses them, since a misspelt optional parameter would make it do something other
// than asked (completeTransfer without its mode transfers instead of conferencing).
enum class UnknownParams { Ignored, Refused };

// One method of the API.
struct MethodSpec {
  const char* name;
  const char* summary;  // one line
  std::vector<ParamSpec> params;
  UnknownParams unknown;
  const char* result;                     // the result in short
  unsigned resultTypes;                   // kObject or kList
  std::vector<const char*> resultFields;  // the fields every result object has
};

// One notification of the API (an "event" of one type, when eventType names it): the fields of
// its params, as ParamSpecs whose required says that every such notification has the field.
struct NotificationSpec {
  const char* name;
  const char* eventType;  // "call", "line", ... for the fields of one type of event; else null
  const char* summary;    // one line
  std::vector<ParamSpec> fields;
  bool closed;  // no other fields ever come (an event adds the fields of its message)
};

// Every method of the API, in the order rpc.discover lists them.
const std::vector<MethodSpec>& MethodCatalog();
// The description of method name, or null.
const MethodSpec* FindMethodSpec(std::string_view name);
// The least role a client needs for the method: monitor for one that only reads (it ignores
// unknown parameters), operator for one that acts on calls and lines, admin for one that
// changes the PBX's own settings or a provider's configuration.
Role RequiredRole(const MethodSpec& spec);
// Checks params (an object) against spec: the error naming the first parameter that is
// missing, of a type the method does not take, or unknown to a method that refuses those.
std::optional<RpcError> CheckParams(const MethodSpec& spec, const Json& params);
// Every notification of the API, and the fields of each type of event after the fields every
// event has.
const std::vector<NotificationSpec>& NotificationCatalog();
// The methods as rpc.discover lists them, with the API's notifications.
Json DescribeMethods();
// A JSON Schema (2020-12) document of every method's params and result and every
// notification's params, one definition each under $defs ("makeCall.params", "makeCall.result",
// "event.params").
Json ApiSchema();

}  // namespace qrvn::service

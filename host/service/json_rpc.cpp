/*
 * Serves JSON-RPC 2.0 over lines of text. RpcDispatcher::Handle parses a line and sends arrays to
 * HandleBatch. HandleOne checks the request's envelope, the caller's role and the catalogue's
 * parameter rules before it runs the method. A method either answers at once or returns Later
 * after PendingReplies::Run has stored a LateAnswer under its request id; PendingReplies::Complete
 * sends that answer when the provider's completion arrives. BatchAnswers gathers a batch's
 * answers, including late ones, into one array, which is emitted once. RequestClock reports each
 * answered request to the metrics exactly once.
 */
#include "host/service/json_rpc.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "host/service/json_forms.h"
#include "host/service/method_catalog.h"
#include "host/service/service_metrics.h"

namespace qrvn::service {
namespace {

// The data member is added only for provider failures (lineerr nonzero). A pbxCause of 0 or more
// means the PBX gave a cause. Otherwise any failure text is reported as the reason.
Json ErrorObject(const RpcError& error) {
  Json object = {{"code", error.code}, {"message", error.message}};
  if (error.lineerr == 0) return object;
  Json data = {{"lineerr", LineErrorName(error.lineerr)}};
  if (error.failure && error.failure->pbxCause >= 0) {
    data["pbxCause"] = error.failure->pbxCause;
    data["pbxCauseText"] = error.failure->text;
  } else if (error.failure && !error.failure->text.empty()) {
    data["reason"] = error.failure->text;
  }
  object["data"] = std::move(data);
  return object;
}

// A request's id may be a string, a number or null; anything else makes it invalid.
bool ValidId(const Json& id) {
  return id.is_string() || id.is_number() || id.is_null();
}

// Every request is answered but a well-formed notification (one without id), even one that
// fails; so is anything that is not a request at all.
bool OwesAnswer(const Json& request) {
  // Must agree with what HandleOne returns. HandleOne answers a request without an id when the
  // request is not an object or has a bad jsonrpc or method member, and stays silent for other
  // notifications. If the two disagree, a batch either waits forever for an answer or completes
  // before its last one.
  return !request.is_object() || request.contains("id") ||
         request.value("jsonrpc", Json()) != "2.0" || !request.value("method", Json()).is_string();
}

}  // namespace

RpcError TapiError(LONG result, std::string message, std::optional<host::RequestFailure> failure) {
  return {kTapiError, std::move(message), result, std::move(failure)};
}

// Stops at the first key that is not in names and reports it.
bool KnownParams(const Json& object, std::initializer_list<std::string_view> names,
                 RpcError& error) {
  for (const auto& [key, value] : object.items()) {
    if (std::find(names.begin(), names.end(), key) == names.end()) {
      error = InvalidParams("unknown parameter \"" + key + "\"");
      return false;
    }
  }
  return true;
}

RpcError InvalidParams(std::string message) {
  return {kInvalidParams, std::move(message), 0};
}

// The fallback applies only when the parameter is missing or null; a present but bad value is
// still an error. Only unsigned JSON integers pass, so -1 and 3.5 are refused. The comparison is
// done on uint64_t before narrowing, so 4294967297 is refused instead of wrapping to 1.
std::optional<uint32_t> NumberParam(const Json& params, const char* name, uint32_t low,
                                    uint32_t high, RpcError& error,
                                    std::optional<uint32_t> fallback) {
  const auto value = params.find(name);
  if (fallback && (value == params.end() || value->is_null())) return fallback;
  if (value == params.end() || !value->is_number_unsigned() || value->get<uint64_t>() < low ||
      value->get<uint64_t>() > high) {
    error = InvalidParams(std::string(name) + " is a number from " + std::to_string(low) + " to " +
                          std::to_string(high));
    return std::nullopt;
  }
  return static_cast<uint32_t>(value->get<uint64_t>());
}

std::optional<std::string> StringParam(const Json& params, const char* name, RpcError& error) {
  const auto value = params.find(name);
  if (value == params.end() || !value->is_string()) {
    error = InvalidParams(std::string("give ") + name + " (a text)");
    return std::nullopt;
  }
  return value->get<std::string>();
}

std::optional<bool> BoolParam(const Json& params, const char* name, RpcError& error) {
  const auto value = params.find(name);
  if (value == params.end() || !value->is_boolean()) {
    error = InvalidParams(std::string(name) + " is true or false");
    return std::nullopt;
  }
  return value->get<bool>();
}

const Principal& RpcPeer::Who() const {
  // A single default-constructed Principal shared by every peer that does not override Who.
  static const Principal kLocalUser;
  return kLocalUser;
}

std::string ResultLine(const Json& id, const Json& result) {
  return DumpLine(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

std::string ErrorLine(const Json& id, const RpcError& error) {
  return DumpLine(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", ErrorObject(error)}});
}

std::string NotificationLine(std::string_view method, const Json& params) {
  return DumpLine(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
}

void BatchAnswers::Expect() {
  std::lock_guard guard(mutex_);
  ++owed_;
}

std::string BatchAnswers::Take(std::string answer) {
  std::lock_guard guard(mutex_);
  // taken_ counts answers in arrival order, so late answers sit in the array in the order they
  // completed.
  if (taken_++ > 0) answers_ += ',';
  answers_ += answer;
  return CompleteLocked();
}

std::string BatchAnswers::Release() {
  std::lock_guard guard(mutex_);
  released_ = true;
  return CompleteLocked();
}

std::string BatchAnswers::CompleteLocked() {
  // Example: a batch of three requests, one of them a notification, owes 2. The first answer is
  // taken at once and the second returns Later, so Release returns empty. When the late answer
  // calls Take, taken_ reaches 2 and "[a,b]" comes back. Setting owed_ to 0 makes every later call
  // return empty. A batch made only of notifications never emits anything.
  if (!released_ || taken_ < owed_ || owed_ == 0) return {};
  owed_ = 0;  // sent once
  return "[" + std::exchange(answers_, {}) + "]";
}

void RequestClock::Answered(const RpcOutcome& outcome) const {
  if (metrics == nullptr) return;
  const int code = outcome.IsError() ? outcome.ErrorValue().code : 0;
  const LONG lineerr = outcome.IsError() ? outcome.ErrorValue().lineerr : 0;
  metrics->RequestAnswered(method, code, lineerr, std::chrono::steady_clock::now() - started);
}

// The peer is held weakly, so a pending answer does not keep a departed client alive. key_ keeps
// the raw pointer for DropPeer even after the peer is gone. The id is stored as text and parsed
// back in Send.
LateAnswer::LateAnswer(const RpcCall& call)
    : peer_(call.peer),
      key_(call.peer.get()),
      id_(call.id.dump()),
      wanted_(call.wantsAnswer),
      batch_(call.batch),
      clock_(call.clock) {}

void LateAnswer::Send(const RpcOutcome& outcome) const {
  // Counted even when the client has gone: the provider answered all the same.
  clock_.Answered(outcome);
  std::shared_ptr<RpcPeer> peer = peer_.lock();
  // A notification sends nothing. It was never expected by its batch, so it is not taken either.
  if (!peer || !wanted_) return;
  const Json id = Json::parse(id_, nullptr, false);
  std::string answer = outcome.IsError() ? ErrorLine(id, outcome.ErrorValue())
                                         : ResultLine(id, outcome.ResultValue());
  // Take returns empty while the batch still waits for other answers. In that case nothing goes
  // out now, and a later Take sends the whole array.
  if (batch_) answer = batch_->Take(std::move(answer));
  if (!answer.empty()) peer->SendAnswer(std::move(answer));
}

RpcOutcome PendingReplies::Run(RpcCall& call, DRV_REQUESTID id,
                               const std::function<LONG(DRV_REQUESTID)>& request, OnReply onReply) {
  {
    // Owed before the provider is asked: its completion may come before request() returns.
    std::lock_guard guard(mutex_);
    owed_[id] = Owed{LateAnswer(call), std::move(onReply)};
  }
  const LONG r = request(id);
  // Any result that is not negative means the provider accepted the request, and the answer
  // follows in Complete. A refusal removes the entry and is answered at once.
  if (r >= 0) return RpcOutcome::Later();
  {
    std::lock_guard guard(mutex_);
    owed_.erase(id);
  }
  return RpcOutcome::Error(TapiError(r, "the provider refused the request"));
}

// Returns false for an id that is not pending, for example one already completed or dropped with
// its peer. The entry is moved out under the lock, and the answer, including onReply, runs after
// the lock is released.
bool PendingReplies::Complete(DRV_REQUESTID id, LONG result,
                              std::optional<host::RequestFailure> failure) {
  Owed owed;
  {
    std::lock_guard guard(mutex_);
    auto it = owed_.find(id);
    if (it == owed_.end()) return false;
    owed = std::move(it->second);
    owed_.erase(it);
  }
  if (result != 0) {
    owed.answer.Send(
        RpcOutcome::Error(TapiError(result, "the request failed", std::move(failure))));
    return true;
  }
  owed.answer.Send(owed.onReply ? owed.onReply(0) : RpcOutcome::Result(Json::object()));
  return true;
}

void PendingReplies::DropPeer(const RpcPeer* peer) {
  std::lock_guard guard(mutex_);
  // Compared by address only, so this works even after the peer's weak pointer has expired.
  std::erase_if(owed_, [peer](const auto& item) { return item.second.answer.Client() == peer; });
}

size_t PendingReplies::Size() const {
  std::lock_guard guard(mutex_);
  return owed_.size();
}

// A method without a catalogue entry stops the process. Adding the same name twice replaces the
// earlier entry.
void RpcDispatcher::Add(std::string name, Method method) {
  const MethodSpec* spec = FindMethodSpec(name);
  if (spec == nullptr) {
    // A programming error: the method would be served without being described or checked.
    std::fprintf(stderr, "qrvn: method %s has no description in the method catalogue\n",
                 name.c_str());
    std::abort();
  }
  const size_t slot = metrics_ != nullptr ? metrics_->AddMethod(name) : ServiceMetrics::kNoMethod;
  methods_[std::move(name)] = Entry{spec, RequiredRole(*spec), std::move(method), slot};
}

std::vector<std::string> RpcDispatcher::Names() const {
  std::vector<std::string> names;
  for (const auto& [name, entry] : methods_) names.push_back(name);
  return names;
}

std::string RpcDispatcher::Handle(std::string_view line,
                                  const std::shared_ptr<RpcPeer>& peer) const {
  const Json request = Json::parse(line, nullptr, false);
  // A line that does not parse gets one error with a null id, because no id could be read.
  if (request.is_discarded()) return ErrorLine(nullptr, {kParseError, "parse error", 0});
  if (request.is_array()) return HandleBatch(request, peer);
  return HandleOne(request, peer, nullptr);
}

std::string RpcDispatcher::HandleBatch(const Json& requests,
                                       const std::shared_ptr<RpcPeer>& peer) const {
  // An empty batch, or one that is too large, gets a single error object rather than an array.
  if (requests.empty()) {
    return ErrorLine(nullptr, {kInvalidRequest, "a batch holds at least one request", 0});
  }
  if (requests.size() > kMaxBatchRequests) {
    // Refused whole, before any of its requests runs.
    return ErrorLine(nullptr, {kInvalidRequest,
                               "a batch holds at most " + std::to_string(kMaxBatchRequests) +
                                   " requests; this one holds " + std::to_string(requests.size()) +
                                   "; nothing was carried out",
                               0});
  }
  auto batch = std::make_shared<BatchAnswers>();
  for (const Json& request : requests) {
    // Owed before the request runs: a later answer may come before HandleOne returns.
    const bool owes = OwesAnswer(request);
    if (owes) batch->Expect();
    std::string answer = HandleOne(request, peer, owes ? batch : nullptr);
    // The array cannot be complete before the batch is released.
    if (!answer.empty()) batch->Take(std::move(answer));
  }
  return batch->Release();
}

std::string RpcDispatcher::HandleOne(const Json& request, const std::shared_ptr<RpcPeer>& peer,
                                     const std::shared_ptr<BatchAnswers>& batch) const {
  if (!request.is_object()) {
    return ErrorLine(nullptr, {kInvalidRequest, "a request is a JSON object", 0});
  }
  const auto idIt = request.find("id");
  const bool hasId = idIt != request.end();
  const Json id = hasId ? *idIt : Json(nullptr);
  if (hasId && !ValidId(id)) {
    return ErrorLine(nullptr, {kInvalidRequest, "id must be a string, a number or null", 0});
  }
  const auto version = request.find("jsonrpc");
  if (version == request.end() || *version != "2.0") {
    return ErrorLine(id, {kInvalidRequest, "jsonrpc must be \"2.0\"", 0});
  }
  const auto methodIt = request.find("method");
  if (methodIt == request.end() || !methodIt->is_string()) {
    return ErrorLine(id, {kInvalidRequest, "method must be a string", 0});
  }
  const Json empty = Json::object();
  const auto paramsIt = request.find("params");
  // An invalid params member makes a notification get no answer at all.
  if (paramsIt != request.end() && !paramsIt->is_object()) {
    // Parameters are named; an array (positional parameters) names nothing.
    return hasId ? ErrorLine(id, InvalidParams("params must be an object")) : std::string();
  }
  const std::string& name = methodIt->get_ref<const std::string&>();
  const auto method = methods_.find(name);
  if (method == methods_.end()) {
    return hasId ? ErrorLine(id, {kMethodNotFound, "method not found: " + name, 0}) : std::string();
  }
  // The clock starts only once the method is known, so unknown methods are never counted.
  const RequestClock clock{metrics_, method->second.metricsSlot, std::chrono::steady_clock::now()};
  if (const Role role = method->second.role; !HasRole(peer->Who(), role)) {
    // Refused before the parameters are looked at: nothing of the method runs.
    const RpcError forbidden{kForbidden, name + " needs the " + RoleName(role) + " role", 0};
    clock.Answered(RpcOutcome::Error(forbidden));
    return hasId ? ErrorLine(id, forbidden) : std::string();
  }
  RpcCall call{paramsIt != request.end() ? *paramsIt : empty, peer, id, hasId, batch, clock};
  RpcOutcome outcome = RpcOutcome::Error({kInternalError, "internal error", 0});
  // The catalogue's checks run first, so the method only sees parameters that passed them.
  if (std::optional<RpcError> wrong = CheckParams(*method->second.spec, call.params)) {
    outcome = RpcOutcome::Error(std::move(*wrong));
  } else {
    try {
      outcome = method->second.method(call);
    } catch (const nlohmann::json::exception& e) {
      // A parameter of the wrong type surfaced while the method read it.
      outcome = RpcOutcome::Error(InvalidParams(e.what()));
    }
  }
  // Returns nothing now; LateAnswer::Send sends the answer and counts it later.
  if (outcome.IsLater()) return {};  // counted when the answer goes (LateAnswer)
  clock.Answered(outcome);
  // Notifications are counted but never answered.
  if (!hasId) return {};
  return outcome.IsError() ? ErrorLine(id, outcome.ErrorValue())
                           : ResultLine(id, outcome.ResultValue());
}

}  // namespace qrvn::service

// JSON-RPC 2.0 with one message per line: parsing a request line (one request or a batch),
// checking its parameters against the method's description (method_catalog.h), dispatching it
// to the method, and the answer lines. A method answers at once, or later when the provider's
// LINE_REPLY for the request it made arrives (PendingReplies), so that a call-control method is
// one small function: call the TSPI function with a fresh request ID and say how to answer its
// result. The answers of a batch go out together, as one array, when the last one is known.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/lib/request_failure.h"
#include "host/service/principal.h"
#include "tapi/tspi.h"

namespace qrvn::service {

using Json = nlohmann::ordered_json;

// The error codes of JSON-RPC 2.0, and the one for a failed TAPI operation.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kTapiError = -32000;
// A method above the client's role; nothing of it ran.
inline constexpr int kForbidden = -32003;

// The longest message line a client may send (without its line end).
inline constexpr size_t kMaxMessageBytes = 64 * 1024;
// The most requests one batch may hold: a batch is answered when its slowest request is, and
// each request may wait for the PBX.
inline constexpr size_t kMaxBatchRequests = 100;

// An error answer; a TAPI failure carries its LINEERR_ code, shown by name in data.lineerr,
// and why the provider failed when it said so (data.pbxCause and data.pbxCauseText for a
// refusal of the PBX, else data.reason).
struct RpcError {
  int code = kInternalError;
  std::string message;
  LONG lineerr = 0;
  std::optional<host::RequestFailure> failure;
};

// A TAPI failure: code -32000, the message, and data.lineerr the name of result (with why the
// provider failed, when it said so).
RpcError TapiError(LONG result, std::string message,
                   std::optional<host::RequestFailure> failure = std::nullopt);
// Wrong parameters: code -32602.
RpcError InvalidParams(std::string message);
// Refuses names an object inside the parameters does not have (a misspelt name would otherwise
// go unnoticed): false with the error when object has a name outside names. The parameters
// themselves are checked against the method's description before the method runs.
bool KnownParams(const Json& object, std::initializer_list<std::string_view> names,
                 RpcError& error);
// An unsigned number parameter within [low, high]; fallback when it is absent (or null) and a
// fallback is given; nullopt with the error otherwise.
std::optional<uint32_t> NumberParam(const Json& params, const char* name, uint32_t low,
                                    uint32_t high, RpcError& error,
                                    std::optional<uint32_t> fallback = std::nullopt);
// A required text parameter; nullopt with the error when it is missing or no text.
std::optional<std::string> StringParam(const Json& params, const char* name, RpcError& error);
// A required boolean parameter; nullopt with the error when it is missing or no boolean.
std::optional<bool> BoolParam(const Json& params, const char* name, RpcError& error);

// Where a client's answers go. SendAnswer never blocks and never drops the answer.
class RpcPeer {
 public:
  virtual ~RpcPeer() = default;
  // Queues one message line (without its line end) for the client.
  virtual void SendAnswer(std::string line) = 0;
  // Who the client is; a client of the local socket has every right.
  virtual const Principal& Who() const;
};

// What a method says: a result now, an error now, or that the answer comes later.
class RpcOutcome {
 public:
  // The method's result.
  static RpcOutcome Result(Json result) { return RpcOutcome(std::move(result), {}, false); }
  // The method failed.
  static RpcOutcome Error(RpcError error) { return RpcOutcome(nullptr, std::move(error), true); }
  // The answer follows when the provider completes the request (PendingReplies).
  static RpcOutcome Later() {
    RpcOutcome outcome(nullptr, {}, false);
    outcome.later_ = true;
    return outcome;
  }
  bool IsLater() const { return later_; }
  bool IsError() const { return failed_; }
  const Json& ResultValue() const { return result_; }
  const RpcError& ErrorValue() const { return error_; }

 private:
  RpcOutcome(Json result, RpcError error, bool failed)
      : result_(std::move(result)), error_(std::move(error)), failed_(failed) {}
  Json result_;
  RpcError error_;
  bool failed_ = false;
  bool later_ = false;
};

class BatchAnswers;
class ServiceMetrics;

// Where a request's answer is counted, and since when it runs.
struct RequestClock {
  ServiceMetrics* metrics = nullptr;  // null: not counted
  size_t method = 0;                  // the method's slot in metrics
  std::chrono::steady_clock::time_point started{};
  // Counts the answer (a result or an error) with the time since the request came.
  void Answered(const RpcOutcome& outcome) const;
};

// One call of a method.
struct RpcCall {
  const Json& params;                   // an object (empty when the request had none)
  std::shared_ptr<RpcPeer> peer;        // who asked
  Json id;                              // the request's id
  bool wantsAnswer = true;              // false for a notification (a request without id)
  std::shared_ptr<BatchAnswers> batch;  // the batch the request came in, if any
  RequestClock clock;                   // counts the answer, whenever it comes
  // Who asked.
  const Principal& Who() const { return peer->Who(); }
};

// The answer line of a request.
std::string ResultLine(const Json& id, const Json& result);
// The error line of a request (id null when it could not be read).
std::string ErrorLine(const Json& id, const RpcError& error);
// A notification line from the service ("event", "overflow", "provider-down", ...).
std::string NotificationLine(std::string_view method, const Json& params);

// The answers of one batch request: they go to the client as one array once every request that
// owes an answer has one. The dispatcher holds the batch while it runs the requests, so that an
// answer that comes quickly cannot send the array early.
class BatchAnswers {
 public:
  // One more request of the batch owes an answer.
  void Expect();
  // Takes the answer (a JSON object as text) of one request: the whole array as one line when
  // it was the last one owed and the dispatcher has let go, else empty.
  std::string Take(std::string answer);
  // The dispatcher has run every request: the array when every answer is in (empty when none
  // was owed: a batch of notifications is not answered), else empty.
  std::string Release();

 private:
  std::string CompleteLocked();
  std::mutex mutex_;
  std::string answers_;  // the answers so far, separated by commas
  size_t owed_ = 0;
  size_t taken_ = 0;
  bool released_ = false;
};

// Where the answer of a request that completes later goes: the client that asked, by itself
// or as part of its batch. Nothing goes to a notification or to a client that has gone.
class LateAnswer {
 public:
  LateAnswer() = default;
  // The answer owed for call.
  explicit LateAnswer(const RpcCall& call);
  // Sends the outcome (a result or an error; not Later).
  void Send(const RpcOutcome& outcome) const;
  // The client it goes to, to tell its answers apart from other clients'.
  const RpcPeer* Client() const { return key_; }

 private:
  std::weak_ptr<RpcPeer> peer_;
  const RpcPeer* key_ = nullptr;
  std::string id_;  // the request's id as JSON text: a Json member would make moves throwing
  bool wanted_ = false;
  std::shared_ptr<BatchAnswers> batch_;
  RequestClock clock_;
};

// Answers owed for asynchronous provider requests, keyed by request ID. Completion runs on the
// host's dispatch thread and never waits for a client.
class PendingReplies {
 public:
  // Turns the provider's result (0 or a LINEERR_ code) into the answer; must not say Later.
  using OnReply = std::function<RpcOutcome(LONG result)>;

  // Runs request(id) (the provider's TSPI function) for call: a negative result is answered
  // at once as a TAPI error, otherwise the answer follows the LINE_REPLY of id. onReply
  // runs only for result 0; a failed completion is answered as a TAPI error.
  RpcOutcome Run(RpcCall& call, DRV_REQUESTID id, const std::function<LONG(DRV_REQUESTID)>& request,
                 OnReply onReply);
  // Sends the answer owed for request id, with failure (why the provider failed it) in a
  // TAPI error; false when nobody waits for it.
  bool Complete(DRV_REQUESTID id, LONG result,
                std::optional<host::RequestFailure> failure = std::nullopt);
  // Forgets every answer owed to peer: it has gone.
  void DropPeer(const RpcPeer* peer);
  // Answers owed now.
  size_t Size() const;

 private:
  struct Owed {
    LateAnswer answer;
    OnReply onReply;
  };
  mutable std::mutex mutex_;
  std::map<DRV_REQUESTID, Owed> owed_;
};

struct MethodSpec;

// The methods by name, and the handling of one request line.
class RpcDispatcher {
 public:
  using Method = std::function<RpcOutcome(RpcCall& call)>;
  // metrics, when given, counts every request of a method and must outlive the dispatcher.
  explicit RpcDispatcher(ServiceMetrics* metrics = nullptr) : metrics_(metrics) {}
  // Adds or replaces a method. Every method has a description in the method catalogue, which
  // checks its parameters and tells clients of it: a name without one ends the program, so
  // that no method is served that rpc.discover does not list.
  void Add(std::string name, Method method);
  // Handles one line from peer (a request or a batch); the answer line, or empty when none is
  // due now (a notification, or an answer that follows later).
  std::string Handle(std::string_view line, const std::shared_ptr<RpcPeer>& peer) const;
  // The names of the methods served, in name order.
  std::vector<std::string> Names() const;

 private:
  struct Entry {
    const MethodSpec* spec = nullptr;
    Role role = Role::Admin;  // the least a client needs
    Method method;
    size_t metricsSlot = 0;
  };
  // Runs one request of a line or a batch: its answer (a JSON object as text), or empty when
  // none is due now.
  std::string HandleOne(const Json& request, const std::shared_ptr<RpcPeer>& peer,
                        const std::shared_ptr<BatchAnswers>& batch) const;
  std::string HandleBatch(const Json& requests, const std::shared_ptr<RpcPeer>& peer) const;
  std::map<std::string, Entry, std::less<>> methods_;
  ServiceMetrics* metrics_ = nullptr;
};

}  // namespace qrvn::service

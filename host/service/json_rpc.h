// JSON-RPC 2.0 with one message per line: parsing a request line, dispatching it to a method,
// and the answer lines. A method answers at once, or later when the provider's LINE_REPLY for
// the request it made arrives (PendingReplies), so that a call-control method is one small
// function: call the TSPI function with a fresh request ID and say how to answer its result.
#pragma once

#include <nlohmann/json.hpp>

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

#include "host/lib/request_failure.h"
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

// The longest message line a client may send (without its line end).
inline constexpr size_t kMaxMessageBytes = 64 * 1024;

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
// Refuses parameters a method does not know (a misspelt name would otherwise go unnoticed):
// false with the error when params has a name outside names.
bool KnownParams(const Json& params, std::initializer_list<std::string_view> names,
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

// One call of a method.
struct RpcCall {
  const Json& params;             // an object (empty when the request had none)
  std::shared_ptr<RpcPeer> peer;  // who asked
  Json id;                        // the request's id
  bool wantsAnswer = true;        // false for a notification (a request without id)
};

// The answer line of a request.
std::string ResultLine(const Json& id, const Json& result);
// The error line of a request (id null when it could not be read).
std::string ErrorLine(const Json& id, const RpcError& error);
// A notification line from the service ("event", "overflow", "provider-down", ...).
std::string NotificationLine(std::string_view method, const Json& params);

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
    std::weak_ptr<RpcPeer> peer;
    const RpcPeer* key = nullptr;
    Json id;
    bool wantsAnswer = true;
    std::string method;
    OnReply onReply;
  };
  mutable std::mutex mutex_;
  std::map<DRV_REQUESTID, Owed> owed_;
};

// The methods by name, and the handling of one request line.
class RpcDispatcher {
 public:
  using Method = std::function<RpcOutcome(RpcCall& call)>;
  // Adds or replaces a method.
  void Add(std::string name, Method method);
  // Handles one line from peer; the answer line, or empty when none is due now (a
  // notification, or an answer that follows later).
  std::string Handle(std::string_view line, const std::shared_ptr<RpcPeer>& peer) const;

 private:
  std::map<std::string, Method, std::less<>> methods_;
};

}  // namespace qrvn::service

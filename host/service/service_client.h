// A client of the telephony service (`qrvn serve`): one connection on its local socket, methods
// called with their answers awaited, and the notifications that arrive in between kept in
// order. The `qrvn` commands use it when the service runs.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/local_socket.h"

namespace qrvn::service {

using Json = nlohmann::ordered_json;

// What went wrong with a call: the service's error answer (code, message and the LINEERR_ name
// when a TAPI operation failed), or code 0 when the connection failed.
struct ServiceError {
  int code = 0;
  std::string message;
  std::string lineerr;  // "LINEERR_BADDEVICEID", or empty
  // Why the provider failed, when it said so: "PBX cause 29: the PBX cannot route the
  // number", or the provider's reason ("the line is not open"); else empty.
  std::string cause;

  // The message, and the cause after it when there is one.
  std::string Text() const { return cause.empty() ? message : message + " (" + cause + ")"; }
};

// A notification from the service: "event", "overflow", "provider-down", "provider-up".
struct Notification {
  std::string method;
  Json params;
};

class ServiceClient {
 public:
  // Connects to the service at path; nullptr when nobody answers there (*error says why).
  static std::unique_ptr<ServiceClient> Connect(const std::string& path, std::string* error);

  // Calls method with params (an object) and waits for its answer: the result, or nullopt
  // with the error answer (or the connection's failure) in *error.
  std::optional<Json> Call(std::string_view method, const Json& params, ServiceError* error);

  // Drops the notifications kept while calls waited (those that came before the last answer).
  void ForgetNotifications() { kept_.clear(); }

  enum class Wait { Notification, Timeout, Closed };
  // The next notification: one kept while a call waited, else the next one to arrive within
  // timeoutMs real milliseconds.
  Wait NextNotification(Notification& out, uint32_t timeoutMs);

 private:
  explicit ServiceClient(std::unique_ptr<platform::LocalStream> stream)
      : stream_(std::move(stream)) {}
  // Reads and parses one message line; Timeout or Closed (also for a line that is not JSON).
  Wait ReadMessage(Json& message, uint32_t timeoutMs);

  std::unique_ptr<platform::LocalStream> stream_;
  std::deque<Notification> kept_;
  int64_t lastId_ = 0;
};

}  // namespace qrvn::service

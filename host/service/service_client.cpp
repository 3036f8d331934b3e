/*
 * Speaks line-delimited JSON-RPC 2.0 to the service over a local stream. Call writes one request
 * with a fresh id and reads until the matching response, queuing any notifications that arrive
 * meanwhile. NextNotification hands out that queue first, then reads further messages and skips
 * stray responses. ReadMessage is the shared reader: it turns end of stream, read failures and
 * non-object lines into Closed.
 */
#include "host/service/service_client.h"

#include "platform/clock.h"

namespace qrvn::service {
namespace {

// Answers carry whole line reports; no answer of the service comes near this.
constexpr size_t kMaxAnswerBytes = 64 * 1024 * 1024;

// The cause an error's data gives, as ServiceError::cause words it.
std::string CauseOf(const Json& data) {
  const auto cause = data.find("pbxCause");
  if (cause != data.end() && cause->is_number_integer()) {
    // pbxCause 17 with pbxCauseText "busy" gives "PBX cause 17: busy"; a cause that is not an
    // integer falls through to reason.
    std::string text = "PBX cause " + std::to_string(cause->get<int64_t>());
    const auto meaning = data.find("pbxCauseText");
    if (meaning != data.end() && meaning->is_string()) text += ": " + meaning->get<std::string>();
    return text;
  }
  const auto reason = data.find("reason");
  // With neither key present the cause is empty.
  return reason != data.end() && reason->is_string() ? reason->get<std::string>() : std::string();
}

}  // namespace

std::unique_ptr<ServiceClient> ServiceClient::Connect(const std::string& path, std::string* error) {
  std::unique_ptr<platform::LocalStream> stream = platform::LocalStream::Connect(path, error);
  if (!stream) return nullptr;
  return std::unique_ptr<ServiceClient>(new ServiceClient(std::move(stream)));
}

ServiceClient::Wait ServiceClient::ReadMessage(Json& message, uint32_t timeoutMs) {
  std::string line;
  // A line is bounded by kMaxAnswerBytes; any read result other than Line or Timeout is treated as
  // a closed connection.
  switch (stream_->ReadLine(line, timeoutMs, kMaxAnswerBytes)) {
    case platform::LocalStream::ReadResult::Line:
      break;
    case platform::LocalStream::ReadResult::Timeout:
      return Wait::Timeout;
    default:
      return Wait::Closed;
  }
  // Parsing without exceptions yields a discarded value for bad JSON, which is not an object and
  // so counts as Closed.
  message = Json::parse(line, nullptr, false);
  // The service writes only JSON objects: anything else means this is not the service.
  return message.is_object() ? Wait::Notification : Wait::Closed;
}

std::optional<Json> ServiceClient::Call(std::string_view method, const Json& params,
                                        ServiceError* error) {
  auto fail = [&](ServiceError e) -> std::optional<Json> {
    if (error) *error = std::move(e);
    return std::nullopt;
  };
  // Ids count up from 1 for each client, and only one call is outstanding at a time, so the id
  // alone picks out the response.
  const int64_t id = ++lastId_;
  const Json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  if (!stream_->Write(request.dump() + "\n")) {
    return fail({0, "the telephony service closed the connection", ""});
  }
  for (;;) {
    Json message;
    // With kInfinite no timeout occurs, so any result other than a message means the connection
    // ended.
    if (ReadMessage(message, platform::kInfinite) != Wait::Notification) {
      return fail({0, "the telephony service closed the connection", ""});
    }
    if (message.contains("method")) {
      // A notification whose method is not a string is still kept, with an empty name; missing
      // params become an empty object.
      kept_.push_back({message["method"].is_string() ? message["method"].get<std::string>() : "",
                       message.value("params", Json::object())});
      continue;
    }
    if (message.value("id", Json()) != id) continue;  // not ours: nothing else is outstanding
    if (const auto result = message.find("result"); result != message.end()) return *result;
    const Json e = message.value("error", Json::object());
    ServiceError failed;
    // A missing error member or code gives code 0, and lineerr and cause stay empty unless data is
    // an object.
    failed.code = e.value("code", 0);
    failed.message = e.value("message", std::string("error without a message"));
    if (const auto data = e.find("data"); data != e.end() && data->is_object()) {
      failed.lineerr = data->value("lineerr", std::string());
      failed.cause = CauseOf(*data);
    }
    return fail(std::move(failed));
  }
}

ServiceClient::Wait ServiceClient::NextNotification(Notification& out, uint32_t timeoutMs) {
  // Notifications queued during Call come out first, in arrival order, before anything more is
  // read.
  if (!kept_.empty()) {
    out = std::move(kept_.front());
    kept_.pop_front();
    return Wait::Notification;
  }
  for (;;) {
    Json message;
    const Wait waited = ReadMessage(message, timeoutMs);
    if (waited != Wait::Notification) return waited;
    // Stray responses and notifications without a string method are dropped here, unlike in Call,
    // which keeps the latter under an empty name.
    if (!message.contains("method") || !message["method"].is_string()) continue;
    out = {message["method"].get<std::string>(), message.value("params", Json::object())};
    return Wait::Notification;
  }
}

}  // namespace qrvn::service

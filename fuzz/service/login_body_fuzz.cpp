// A login's body of any bytes: parsed without a crash, and a user and password taken from it
// are exactly the strings of the body's object.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/service/http_requests.h"
#include "host/service/json_rpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qrvn::service;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<LoginBody> body = ParseLoginBody(text);
  if (!body) return 0;
  const Json json = Json::parse(text, nullptr, false);
  if (!json.is_object() || json["user"] != body->user || json["password"] != body->password) {
    std::abort();
  }
  return 0;
}

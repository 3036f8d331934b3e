// What the network listener reads out of an HTTP request by itself, on plain types so that it
// can be tested and fuzzed without a connection: the resource path, the session token a
// request carries, and the user and password of a login's body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qrvn::service {

// The name of the cookie that carries a session token (set by a login).
inline constexpr std::string_view kTokenCookie = "qrvn_token";

// The value of one name=value pair in text split by separator ("a=1; b=2", "a=1&b=2"); empty
// when there is none.
std::string_view PairValue(std::string_view text, std::string_view name, char separator);

// The path of a request target, without its query.
std::string_view PathOf(std::string_view target);

// The session token a request carries, from its Authorization header ("Bearer TOKEN"), its
// Cookie header (qrvn_token) or its target's query (?token=, as a browser's WebSocket can set
// no header), in that order. Empty when it carries none.
std::string RequestToken(std::string_view authorization, std::string_view cookie,
                         std::string_view target);

struct LoginBody {
  std::string user;
  std::string password;
};

// The user and password of a login's body, a JSON object {"user", "password"} of two
// strings; nullopt when the body is anything else.
std::optional<LoginBody> ParseLoginBody(std::string_view body);

}  // namespace qrvn::service

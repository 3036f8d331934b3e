/*
 * Reads what the network listener needs from an HTTP request, using only string views. PairValue
 * scans name=value pairs. PathOf cuts off the query. RequestToken tries the Authorization header,
 * then the cookie, then the query. ParseLoginBody accepts only a JSON object whose user and
 * password are strings.
 */
#include "host/service/http_requests.h"

#include "host/service/json_rpc.h"

namespace qrvn::service {

// Only leading spaces are trimmed, which covers the "; " between cookie pairs. The size check
// guarantees that a character follows the name, so "token" cannot match "tokens=x". The first
// matching pair wins. An empty value ("token=") looks the same as a missing pair.
std::string_view PairValue(std::string_view text, std::string_view name, char separator) {
  while (!text.empty()) {
    const size_t end = text.find(separator);
    std::string_view pair = text.substr(0, end);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
        pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

std::string_view PathOf(std::string_view target) {
  return target.substr(0, target.find('?'));
}

std::string RequestToken(std::string_view authorization, std::string_view cookie,
                         std::string_view target) {
  constexpr std::string_view kBearer = "Bearer ";
  // The match is case-sensitive and needs at least one character after "Bearer ". Any other scheme
  // falls through to the cookie.
  if (authorization.size() > kBearer.size() && authorization.substr(0, kBearer.size()) == kBearer) {
    return std::string(authorization.substr(kBearer.size()));
  }
  if (std::string_view token = PairValue(cookie, kTokenCookie, ';'); !token.empty()) {
    return std::string(token);
  }
  const size_t query = target.find('?');
  if (query == std::string_view::npos) return {};
  // Tokens are made of letters, digits, '-' and '_': nothing in them is percent-encoded.
  return std::string(PairValue(target.substr(query + 1), "token", '&'));
}

std::optional<LoginBody> ParseLoginBody(std::string_view body) {
  // Parsed without exceptions. Malformed JSON becomes a discarded value, which is not an object,
  // so the function returns nullopt. Fields other than user and password are ignored.
  const Json json = Json::parse(body, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto user = json.find("user");
  const auto password = json.find("password");
  if (user == json.end() || !user->is_string() || password == json.end() ||
      !password->is_string()) {
    return std::nullopt;
  }
  return LoginBody{user->get<std::string>(), password->get<std::string>()};
}

}  // namespace qrvn::service

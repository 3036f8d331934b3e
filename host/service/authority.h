// What the network listener asks about users: a login by name and password gives a session
// token; a token names the user (its Principal) until it expires, is logged out, or its user
// is deleted or given a new password.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/service/principal.h"

namespace qrvn::service {

// How a login ended.
struct LoginResult {
  enum class Outcome {
    Ok,
    Refused,  // unknown user or wrong password (told apart only in the log)
    Limited,  // too many failed logins from the client's address: refused for a while
  };
  Outcome outcome = Outcome::Refused;
  std::string token;      // with Ok: the session token
  Principal principal;    // with Ok: who logged in
  std::string expires;    // with Ok: when the token expires if unused, ISO 8601 with the zone
  uint32_t retryInS = 0;  // with Limited: seconds until the address may try again
};

// Failed logins so far, by how they ended.
struct FailedLogins {
  uint64_t refused = 0;
  uint64_t limited = 0;
};

class Authority {
 public:
  virtual ~Authority() = default;
  // Checks a user's password; address is the client's (for the log and the limit of failed
  // logins). Takes as long for an unknown user as for a wrong password.
  virtual LoginResult Login(std::string_view user, std::string_view password,
                            std::string_view address) = 0;
  // The principal a token stands for, or nullopt when it is unknown, expired or revoked; a
  // valid token's idle time starts again.
  virtual std::optional<Principal> Authenticate(std::string_view token) = 0;
  // True while the token is valid, without starting its idle time again (for connections that
  // hold a token: one revoked or expired ends them).
  virtual bool IsValid(std::string_view token) = 0;
  // Revokes a token; false when it was not valid.
  virtual bool Logout(std::string_view token) = 0;
  // Failed logins so far, for the metrics (none from an authority that does not count them).
  virtual FailedLogins FailedLoginCounts() const { return {}; }
};

}  // namespace qrvn::service

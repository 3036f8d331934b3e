// The service's Authority: the users of the users file (users_file.h), re-read when `qrvn
// user` has changed it, and session tokens kept in memory only, so that a restart of the
// service logs everyone out.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/service/authority.h"
#include "host/service/passwords.h"
#include "host/service/users_file.h"
#include "platform/files.h"

namespace qrvn::service {

struct AuthorityOptions {
  std::string usersPath;                 // empty: UsersFilePath()
  uint64_t idleMs = 30 * 60 * 1000;      // a token unused this long expires
  uint32_t maxFailures = 5;              // failed logins from one address in a window
  uint64_t failureWindowMs = 60 * 1000;  // the window they are counted in
  uint64_t lockoutMs = 60 * 1000;        // how long the address is refused then
  PasswordCost dummyCost = PasswordCost::Interactive();  // of the hash unknown users meet
};

class UserAuthority final : public Authority {
 public:
  // log receives a line for each failed login and each users file that cannot be read.
  UserAuthority(AuthorityOptions options, std::function<void(const std::string&)> log);

  LoginResult Login(std::string_view user, std::string_view password,
                    std::string_view address) override;
  std::optional<Principal> Authenticate(std::string_view token) override;
  bool IsValid(std::string_view token) override;
  bool Logout(std::string_view token) override;
  FailedLogins FailedLoginCounts() const override;

  // Password checks run so far, those against the stand-in hash of unknown users among them.
  uint64_t PasswordChecks() const;

 private:
  struct Session {
    std::string user;
    std::string stamp;  // the user's stamp when it logged in
    uint64_t lastUsedMs = 0;
  };
  struct Failures {
    uint64_t windowStartMs = 0;
    uint32_t count = 0;
    uint64_t refusedUntilMs = 0;
  };
  // Reads the users file again when it changed since the last read (mutex_ held).
  void RefreshLocked();
  // The user of a live session, or null; forgets a session that expired or whose user was
  // deleted or given a new password (mutex_ held).
  const UserEntry* LiveLocked(std::string_view token, uint64_t now);
  const UserEntry* FindLocked(std::string_view name) const;
  // Counts a failed login from address (mutex_ held).
  void CountFailureLocked(const std::string& address, uint64_t now);
  // The ISO 8601 moment a token used now expires.
  std::string ExpiryText() const;

  const AuthorityOptions options_;
  const std::function<void(const std::string&)> log_;
  const std::string dummyHash_;  // what an unknown user's password is checked against
  mutable std::mutex mutex_;     // everything below
  std::optional<platform::FileIdentity> fileSeen_;
  bool everRead_ = false;
  bool fileBad_ = false;  // the file cannot be read: nobody logs in until it is mended
  std::vector<UserEntry> users_;
  std::map<std::string, Session, std::less<>> sessions_;
  std::map<std::string, Failures, std::less<>> failures_;
  uint64_t passwordChecks_ = 0;
  std::atomic<uint64_t> refusedLogins_{0};
  std::atomic<uint64_t> limitedLogins_{0};
};

}  // namespace qrvn::service

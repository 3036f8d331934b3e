/*
 * Checks network users' logins against the users file and hands out session tokens. Login reads
 * the user's hash under the mutex, verifies the password outside it, then locks again and issues a
 * token only if the user's stamp is unchanged. Authenticate, IsValid and Logout look tokens up
 * through LiveLocked. Login, Authenticate, IsValid and Logout each first run RefreshLocked, which
 * rereads the file when its identity changes, so edits take effect without a restart. Failed
 * logins are counted per address in windows, and enough of them within one window refuse the
 * address for a while.
 */
#include "host/service/user_authority.h"

#include <chrono>

#include "platform/clock.h"

namespace qrvn::service {
namespace {

constexpr size_t kTokenBytes = 32;              // 256 random bits
constexpr size_t kFailureAddressesKept = 4096;  // beyond, finished windows are forgotten

// A user name as the log shows it: one a user could not have is not repeated.
std::string LoggedName(std::string_view name) {
  return ValidUserName(name) ? "\"" + std::string(name) + "\"" : "with an invalid name";
}

Principal PrincipalOf(const UserEntry& user) {
  return Principal{user.name, user.role, user.lines};
}

}  // namespace

// Fills in the default users path before options_ takes the options, so every later read sees a
// path. The dummy hash is made at dummyCost from a random password that is then discarded.
UserAuthority::UserAuthority(AuthorityOptions options, std::function<void(const std::string&)> log)
    : options_([&] {
        if (options.usersPath.empty()) options.usersPath = UsersFilePath();
        return std::move(options);
      }()),
      log_(std::move(log)),
      dummyHash_(HashPassword(RandomHex(16), options_.dummyCost).value_or("")) {}

LoginResult UserAuthority::Login(std::string_view user, std::string_view password,
                                 std::string_view address) {
  LoginResult result;
  std::string hash;
  std::string stamp;
  bool known = false;
  {
    std::lock_guard guard(mutex_);
    const uint64_t now = platform::CurrentClock().NowMs();
    RefreshLocked();
    const auto failures = failures_.find(address);
    if (failures != failures_.end() && failures->second.refusedUntilMs > now) {
      result.outcome = LoginResult::Outcome::Limited;
      limitedLogins_.fetch_add(1, std::memory_order_relaxed);
      // Rounds what is left of the lockout up to whole seconds: 1500 ms left gives (1500 + 999) /
      // 1000 = 2.
      result.retryInS = static_cast<uint32_t>((failures->second.refusedUntilMs - now + 999) / 1000);
      return result;
    }
    const UserEntry* entry = FindLocked(user);
    known = entry != nullptr;
    hash = known ? entry->hash : dummyHash_;
    stamp = known ? entry->stamp : std::string();
    ++passwordChecks_;
  }
  // Outside the lock: a check takes a fraction of a second and others may log in meanwhile.
  // An unknown user's password is checked too, against the stand-in hash, so that a refusal
  // takes as long whichever way it came about.
  const bool matches = VerifyPassword(hash, password) && known;
  std::string refusal;
  {
    std::lock_guard guard(mutex_);
    const uint64_t now = platform::CurrentClock().NowMs();
    RefreshLocked();
    // The file may have been reread while the lock was free, so the entry is looked up again
    // rather than reused.
    const UserEntry* entry = FindLocked(user);
    // A new password or a deletion while the check ran counts as a wrong password.
    if (matches && entry != nullptr && entry->stamp == stamp) {
      // Drops sessions idle for idleMs or more whenever a new one is made, so abandoned tokens do
      // not pile up in the map.
      std::erase_if(sessions_, [&](const auto& item) {
        return now - item.second.lastUsedMs >= options_.idleMs;
      });
      result.outcome = LoginResult::Outcome::Ok;
      result.token = RandomHex(kTokenBytes);
      result.principal = PrincipalOf(*entry);
      result.expires = ExpiryText();
      sessions_[result.token] = Session{entry->name, entry->stamp, now};
      return result;
    }
    // Counted under the same lock as the check below, so the log line tells whether this very
    // failure started a lockout.
    CountFailureLocked(std::string(address), now);
    refusal = "login of user " + LoggedName(user) + " from " + std::string(address) +
              " refused: " + (known ? "wrong password" : "no such user");
    // CountFailureLocked has just inserted this address, so the find cannot miss.
    const auto failures = failures_.find(address);
    if (failures->second.refusedUntilMs > now) {
      refusal += "; the address is refused for " + std::to_string(options_.lockoutMs / 1000) +
                 " s after " + std::to_string(options_.maxFailures) + " failed logins";
    }
  }
  // Logged after the lock is released, so a slow log callback holds up no other login.
  log_(refusal);
  refusedLogins_.fetch_add(1, std::memory_order_relaxed);
  result.outcome = LoginResult::Outcome::Refused;
  return result;
}

FailedLogins UserAuthority::FailedLoginCounts() const {
  return {refusedLogins_.load(std::memory_order_relaxed),
          limitedLogins_.load(std::memory_order_relaxed)};
}

std::optional<Principal> UserAuthority::Authenticate(std::string_view token) {
  std::lock_guard guard(mutex_);
  const uint64_t now = platform::CurrentClock().NowMs();
  RefreshLocked();
  const UserEntry* user = LiveLocked(token, now);
  if (user == nullptr) return std::nullopt;
  // Each use restarts the idle period, so a token lasts as long as it is used within idleMs. The
  // find succeeds because LiveLocked just returned the session's user.
  sessions_.find(token)->second.lastUsedMs = now;
  return PrincipalOf(*user);
}

bool UserAuthority::IsValid(std::string_view token) {
  std::lock_guard guard(mutex_);
  RefreshLocked();
  return LiveLocked(token, platform::CurrentClock().NowMs()) != nullptr;
}

bool UserAuthority::Logout(std::string_view token) {
  std::lock_guard guard(mutex_);
  RefreshLocked();
  // The session is erased even if it had already expired; the result only says whether it was
  // live.
  const bool live = LiveLocked(token, platform::CurrentClock().NowMs()) != nullptr;
  if (const auto session = sessions_.find(token); session != sessions_.end()) {
    sessions_.erase(session);
  }
  return live;
}

uint64_t UserAuthority::PasswordChecks() const {
  std::lock_guard guard(mutex_);
  return passwordChecks_;
}

void UserAuthority::RefreshLocked() {
  // Each change `qrvn user` makes renames a new file into place: a new inode.
  const std::optional<platform::FileIdentity> identity = platform::IdentityOf(options_.usersPath);
  // A missing file has no identity, so it is reported once rather than on every call; everRead_
  // forces the first read whatever the identity.
  if (everRead_ && identity == fileSeen_) return;
  everRead_ = true;
  fileSeen_ = identity;
  std::string error;
  switch (ReadUsersFile(options_.usersPath, &users_, &error)) {
    case UsersRead::Ok:
      fileBad_ = false;
      break;
    case UsersRead::Missing:
      fileBad_ = false;
      log_("no users file " + options_.usersPath + ": nobody can log in (qrvn user add NAME)");
      break;
    case UsersRead::Bad:
      fileBad_ = true;
      log_(error + "; nobody can log in until it is mended");
      break;
  }
}

const UserEntry* UserAuthority::LiveLocked(std::string_view token, uint64_t now) {
  const auto session = sessions_.find(token);
  if (session == sessions_.end()) return nullptr;
  // While the file cannot be read nobody is let in, but the sessions wait for its mending.
  if (fileBad_) return nullptr;
  const UserEntry* user = FindLocked(session->second.user);
  // A session ends when idle too long, when its user is gone or when the user's stamp changed, and
  // it is erased so it can never come back.
  if (now - session->second.lastUsedMs >= options_.idleMs || user == nullptr ||
      user->stamp != session->second.stamp) {
    sessions_.erase(session);
    return nullptr;
  }
  return user;
}

const UserEntry* UserAuthority::FindLocked(std::string_view name) const {
  for (const UserEntry& user : users_) {
    if (user.name == name) return &user;
  }
  return nullptr;
}

void UserAuthority::CountFailureLocked(const std::string& address, uint64_t now) {
  // Only when the map is full are finished windows without a running lockout forgotten; addresses
  // still counting or refused stay, so the map can still grow past the limit.
  if (failures_.size() >= kFailureAddressesKept) {
    std::erase_if(failures_, [&](const auto& item) {
      return now - item.second.windowStartMs >= options_.failureWindowMs &&
             item.second.refusedUntilMs <= now;
    });
  }
  Failures& failures = failures_[address];
  // A first failure, or one after the window has passed, starts a new window at now.
  if (failures.count == 0 || now - failures.windowStartMs >= options_.failureWindowMs) {
    failures = Failures{now, 0, 0};
  }
  // With maxFailures 5, the fifth failure inside one window refuses the address until now +
  // lockoutMs and clears the count, so counting starts afresh after the lockout.
  if (++failures.count >= options_.maxFailures) {
    failures = Failures{now, 0, now + options_.lockoutMs};
  }
}

std::string UserAuthority::ExpiryText() const {
  // Uses wall-clock time, as the text is shown to the client: when the token would expire if left
  // unused.
  return platform::IsoLocalTime(std::chrono::system_clock::now() +
                                std::chrono::milliseconds(options_.idleMs));
}

}  // namespace qrvn::service

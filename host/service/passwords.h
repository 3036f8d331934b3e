// Password hashes and random secrets of the service's users: Argon2id hashes in the crypt-like
// text form ("$argon2id$v=19$m=...") that carries its own salt and cost, and random bytes from
// the system's generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qrvn::service {

// What one hash costs: passes over memory and the memory in bytes.
struct PasswordCost {
  uint64_t ops = 0;
  size_t memBytes = 0;
  // What logins use: a fraction of a second and 64 MiB.
  static PasswordCost Interactive();
  // The least the hash allows: for tests, which hash many passwords.
  static PasswordCost Fastest();
};

// The hash of password at cost; nullopt when the memory cannot be had.
std::optional<std::string> HashPassword(std::string_view password, PasswordCost cost);
// True when password matches hash (a HashPassword result), taking the time its cost takes.
bool VerifyPassword(const std::string& hash, std::string_view password);
// True when text has the form of a hash HashPassword makes.
bool LooksLikePasswordHash(std::string_view text);
// count random bytes as lower-case hex (2 * count characters).
std::string RandomHex(size_t count);

}  // namespace qrvn::service

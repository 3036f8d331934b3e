/*
 * Wraps libsodium for the service's password hashes and random secrets. Every public call except
 * LooksLikePasswordHash first runs InitializeOnce, which starts the library a single time and
 * aborts the process if it cannot. The others hash at a caller's cost, verify against a stored
 * hash string, or draw random bytes and render them as hex.
 */
#include "host/service/passwords.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace qrvn::service {
namespace {

// The library picks its random source once; without it no secret can be drawn safely.
void InitializeOnce() {
  // A function-local static runs sodium_init once, even with concurrent first callers; a negative
  // return means the library failed to start.
  static const bool ready = sodium_init() >= 0;
  if (!ready) {
    std::fprintf(stderr, "qrvn: the password library cannot start\n");
    std::abort();
  }
}

}  // namespace

PasswordCost PasswordCost::Interactive() {
  return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}

PasswordCost PasswordCost::Fastest() {
  return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
}

std::optional<std::string> HashPassword(std::string_view password, PasswordCost cost) {
  InitializeOnce();
  char hash[crypto_pwhash_STRBYTES];
  // The library's default algorithm is Argon2id.
  if (crypto_pwhash_str(hash, password.data(), password.size(), cost.ops, cost.memBytes) != 0) {
    return std::nullopt;
  }
  return std::string(hash);
}

bool VerifyPassword(const std::string& hash, std::string_view password) {
  InitializeOnce();
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

bool LooksLikePasswordHash(std::string_view text) {
  // crypto_pwhash_STRBYTES counts the terminating NUL, so a produced hash is always shorter;
  // whitespace is refused anywhere in the text.
  return text.starts_with(crypto_pwhash_argon2id_STRPREFIX) &&
         text.size() < crypto_pwhash_STRBYTES &&
         text.find_first_of(" \t\r\n") == std::string_view::npos;
}

std::string RandomHex(size_t count) {
  InitializeOnce();
  std::vector<unsigned char> bytes(count);
  randombytes_buf(bytes.data(), bytes.size());
  // sodium_bin2hex also writes a terminating NUL, hence one byte more than the digits; pop_back
  // drops it. For count 3 the buffer is 7 bytes and 6 digits remain.
  std::string hex(2 * count + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  hex.pop_back();
  return hex;
}

}  // namespace qrvn::service

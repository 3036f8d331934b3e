// The service's users: $QRVN_ROOT/users, one user a line, written by `qrvn user` and read by
// the service. A person can read it; only the service's user may (mode 0600). A line:
//
//   NAME ROLE LINES STAMP HASH
//   ann operator EXT0101,EXT0102 9c1f0e2ab4d3c5e7 $argon2id$v=19$m=65536,t=2,p=1$...
//
// LINES is "*" for every line; STAMP changes with every new password, which ends the user's
// sessions. Blank lines and lines starting with # are skipped.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/service/principal.h"
#include "platform/files.h"

namespace qrvn::service {

struct UserEntry {
  std::string name;
  Role role = Role::Monitor;
  std::optional<std::set<std::string>> lines;  // nullopt: every line
  std::string stamp;
  std::string hash;
  bool operator==(const UserEntry&) const = default;
};

// $QRVN_ROOT/users.
std::string UsersFilePath();
// True for a name a user may have: 1 to 32 letters, digits, '.', '_' or '-'.
bool ValidUserName(std::string_view name);
// The lines of a --lines list ("EXT0101,EXT0102", names in upper case), or nullopt with the
// reason in *error.
std::optional<std::set<std::string>> ParseLineList(std::string_view text, std::string* error);
// The file's text of users.
std::string FormatUsers(const std::vector<UserEntry>& users);
// The users of a file's text; nullopt with "line N: why" in *error for the first bad line.
std::optional<std::vector<UserEntry>> ParseUsers(std::string_view text, std::string* error);

enum class UsersRead { Ok, Missing, Bad };
// Reads the users file at path into *users (empty when it is missing); Bad with
// "PATH: line N: why" in *error, leaving *users empty.
UsersRead ReadUsersFile(const std::string& path, std::vector<UserEntry>* users, std::string* error);
// Replaces the users file at path by users (mode 0600, whole or not at all).
bool WriteUsersFile(const std::string& path, const std::vector<UserEntry>& users,
                    std::string* error);

// Held while one program changes the users file, from its read to its rename, so that two
// changes at once cannot lose one: nullptr with the reason in *error when another holds it.
std::unique_ptr<platform::ExclusiveFile> LockUsersFile(const std::string& path, std::string* error);

}  // namespace qrvn::service

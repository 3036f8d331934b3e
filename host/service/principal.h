// Who a client of the service is and what it may do: the user a network client logged in as,
// that user's role and the lines it is kept to. A client of the local socket is the machine's
// own user, with every right (the socket's file mode decides who connects).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qrvn::service {

// What a user may do, each role with the rights of those before it.
enum class Role {
  Monitor,   // reads and subscribes
  Operator,  // also controls calls and line features (forwarding, do-not-disturb, messages)
  Admin,     // also the PBX's settings, clock, names, groups and the provider's configuration
};

struct Principal {
  std::string user;  // empty for a client of the local socket
  Role role = Role::Admin;
  // The names of the lines the user is kept to ("EXT0101"); nullopt: every line.
  std::optional<std::set<std::string>> lines;
};

// The role's name as users, tokens and errors spell it ("monitor", "operator", "admin").
const char* RoleName(Role role);
// The role a name spells, or nullopt.
std::optional<Role> RoleNamed(std::string_view name);
// True when who has at least the rights of role.
inline bool HasRole(const Principal& who, Role role) {
  return who.role >= role;
}
// True when who may see and use the line named lineName (names match without regard to case).
bool MayUseLine(const Principal& who, std::string_view lineName);

}  // namespace qrvn::service

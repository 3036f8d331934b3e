/*
 * Maps roles to and from their spelled names through one shared table. It also decides whether a
 * principal may use a line by comparing line names without regard to case.
 */
#include "host/service/principal.h"

#include <algorithm>
#include <cctype>

namespace qrvn::service {
namespace {

constexpr struct {
  Role role;
  const char* name;
} kRoleNames[] = {
    {Role::Monitor, "monitor"},
    {Role::Operator, "operator"},
    {Role::Admin, "admin"},
};

}  // namespace

const char* RoleName(Role role) {
  for (const auto& entry : kRoleNames) {
    if (entry.role == role) return entry.name;
  }
  // A role missing from the table gets a placeholder name rather than a null pointer, so callers
  // can always print the result.
  return "unknown";
}

std::optional<Role> RoleNamed(std::string_view name) {
  for (const auto& entry : kRoleNames) {
    if (name == entry.name) return entry.role;
  }
  return std::nullopt;
}

bool MayUseLine(const Principal& who, std::string_view lineName) {
  // A principal with no line set is kept to nothing, so every line is allowed; an empty set
  // instead allows no line.
  if (!who.lines) return true;
  return std::any_of(who.lines->begin(), who.lines->end(), [lineName](const std::string& line) {
    // The four-iterator std::equal also compares lengths, so "EXT01" does not match "ext0101"
    // while "EXT0101" does.
    return std::equal(line.begin(), line.end(), lineName.begin(), lineName.end(),
                      [](char a, char b) {
                        return std::tolower(static_cast<unsigned char>(a)) ==
                               std::tolower(static_cast<unsigned char>(b));
                      });
  });
}

}  // namespace qrvn::service

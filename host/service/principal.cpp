#include "host/service/principal.h"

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
  return "unknown";
}

std::optional<Role> RoleNamed(std::string_view name) {
  for (const auto& entry : kRoleNames) {
    if (name == entry.name) return entry.role;
  }
  return std::nullopt;
}

}  // namespace qrvn::service

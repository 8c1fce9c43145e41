// The status menu's reading of the login item's status. Pure.
#pragma once

#include <cstdint>

namespace ostrel::menu {

// The status menu's launch-at-login policy status (0 is enabled), distinct
// from the login item's own status (desktop::LoginItemStatus, 1 is enabled).
enum class LaunchAtLoginPolicyStatus : std::uint8_t {
  enabled = 0,
  requiresApproval = 1,
  notRegistered = 2,
  other = 3,
};

// Login item policy of a login item status: enabled, requires approval, not
// registered; anything else is other.
LaunchAtLoginPolicyStatus launchAtLoginPolicyStatus(int loginItemStatus);

}  // namespace ostrel::menu

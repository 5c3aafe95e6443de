// Locking the agent's data folder so that only the system and administrators can read or change
// it: the configuration in it holds the device's credential.
//
// Windows: the owner becomes the Administrators group and the folder gets a protected access list
// of exactly SYSTEM and Administrators (full control, inherited by everything created inside).
// Linux: the folder is owned by root:root with mode 0700.
//
// Both keep the same fallback: when the owner cannot be changed (not elevated), only the access
// rule is set, and that second attempt's result is what the caller sees.
#pragma once

#include <string>

#include "base/error.h"

namespace vorel {

// Restricts `folder` (which must exist) to administrators; stateless and safe to call from any
// task. Returns the error of the access-only attempt when the first attempt failed.
Error RestrictToAdmins(const std::string& folder);

}  // namespace vorel

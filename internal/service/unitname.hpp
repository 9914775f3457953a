#pragma once
// Unit and drop-in names become file names in a unit directory (and arguments
// of rc-service and rc-update), so they are checked before any file or command
// sees them. The rules are systemd's for unit names, a little stricter: nothing
// that could leave the directory ("/", ".."), nothing a command would read as
// an option (a leading "-").

#include <string_view>

#include "internal/base/error.hpp"

namespace hovrel::service {

// A unit name such as "gitea.service" or "getty@tty1.service". Errors name
// the unit and carry no component prefix:
// `invalid unit name "../../x": must not contain "/" or ".."`.
base::Status ValidateUnitName(std::string_view name);

// A drop-in name as given without ".conf" ("50-operator"): the unit-name
// alphabet, no unit type required.
base::Status ValidateDropInName(std::string_view name);

}  // namespace hovrel::service

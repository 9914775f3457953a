#pragma once
// Gitea's service definitions: the systemd unit and the OpenRC init script.
// Rendering is deterministic, so the bytes can be compared with an installed
// unit to tell whether it is still the one we wrote.

#include <string>

#include "internal/base/error.hpp"

namespace hovrel::gitea {

struct UnitParams {
  std::string User;
  std::string Group;
  std::string Home;
  std::string WorkingDirectory;  // also GITEA_WORK_DIR
  std::string BinaryPath;
  std::string ConfigPath;
  std::string LogDir;  // OpenRC only: where the script's log files go
};

// The name Gitea's service has under both init systems.
inline constexpr char kUnitName[] = "gitea.service";

// The systemd unit "gitea.service". Every field but LogDir must be non-empty
// ("gitea: unit Home is empty"); values holding CR, LF or NUL are refused,
// as they would add directives.
base::Result<std::string> RenderUnit(const UnitParams& p);

// The OpenRC script, which needs LogDir as well. The values are written into
// double-quoted strings of a script run by root, so `"`, `$`, backtick and
// backslash are refused too.
base::Result<std::string> RenderOpenRCUnit(const UnitParams& p);

}  // namespace hovrel::gitea

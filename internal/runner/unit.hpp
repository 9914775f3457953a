#pragma once
// The runner's service definitions: the host systemd unit, the OpenRC init
// script, and the systemd unit that runs the runner as a Docker-in-Docker
// container. Rendering is deterministic, so the bytes can be compared with an
// installed unit.

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace hovrel::runner {

struct UnitParams {
  std::string User;
  std::string Group;
  std::string Home;
  std::string WorkingDirectory;
  std::string BinaryPath;
  std::string DockerHost;  // optional: adds DOCKER_HOST to the environment
  std::string ConfigPath;  // optional: adds "--config <path>" to the command
  std::string LogDir;      // OpenRC only: where the script's log files go
};

// The name the runner's service has under both init systems.
inline constexpr char kUnitName[] = "gitea-runner.service";

struct DindUnitParams {
  std::string Image;          // container image reference
  std::string ContainerName;
  std::string EnvFile;        // the registration env-file on the host
  std::string DataVolume;     // the volume that keeps the runner's state
};

// The systemd unit "gitea-runner.service". User, Group, Home,
// WorkingDirectory and BinaryPath must be non-empty ("runner: unit User is
// empty"); values holding CR, LF or NUL are refused, as they would add
// directives.
base::Result<std::string> RenderUnit(const UnitParams& p);

// The OpenRC script, which needs LogDir as well. The values are written into
// double-quoted strings of a script run by root, so `"`, `$`, backtick and
// backslash are refused too.
base::Result<std::string> RenderOpenRCUnit(const UnitParams& p);

// The systemd unit that runs the runner image as a privileged container.
// Every field is required; CR, LF and NUL are refused.
base::Result<std::string> RenderDindUnit(const DindUnitParams& p);

// The runner's Docker-in-Docker image for a runner version, "v" or not:
// "docker.io/gitea/runner:0.2.11-dind-rootless". Validates nothing.
std::string DindImage(std::string_view version);

}  // namespace hovrel::runner

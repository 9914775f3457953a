#pragma once
// What each executor mode needs of the host, and the step that brings the
// host there. Preparation only adds (packages, services, group memberships,
// lingering); it never removes what an earlier mode needed.

#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/pkgmgr/pkgmgr.hpp"

namespace hovrel::core {

class Core;
class Op;

// The Docker CE repository definition added on the RHEL family.
inline constexpr std::string_view kDockerCERepoURL =
    "https://download.docker.com/linux/centos/docker-ce.repo";
inline constexpr std::string_view kDockerDataPath = "/var/lib/docker";
inline constexpr uint64_t kDockerFreeGBThreshold = 5;

// No stage for "host" or ""; one of "setup-docker", "setup-docker-rootless",
// "setup-podman" otherwise; an error for "dind-rootless" or an unknown key.
base::Status setupExecutor(Op& op, const std::string& executor);

// The DOCKER_HOST the runner unit gets: empty but for the rootless modes,
// which point at the runner account's own socket.
base::Result<std::string> dockerHostForExecutor(const Core& c, const std::string& executor);

// Docker installed by the family's packages, then started and enabled. Logs
// only; the caller frames the stage.
base::Status ensureDockerInstalled(Op& op);
base::Status setupDockerHost(Op& op);
base::Status setupDockerRootlessHost(Op& op);
base::Status setupPodmanHost(Op& op);
base::Status installDockerDebianFamily(Op& op, pkgmgr::Distro distro);
base::Status installDockerRHELFamily(Op& op, pkgmgr::Distro distro);
base::Status installDockerSUSEFamily(Op& op, pkgmgr::Distro distro);
base::Status startAndEnableDocker(Op& op);
base::Result<int> debianMajorVersion(const Core& c);
base::Error errAlpineContainerExecutor(std::string_view label);

// Advisory: findings are log lines or warnings, never failures.
void verifyContainerEgress(Op& op);
void verifyDockerDiskSpace(Op& op);

}  // namespace hovrel::core

/*
 * Prepares the host for the executor mode that the runner's jobs will use. setupExecutor picks the
 * setup function by mode name; that function detects the distribution, installs the packages its
 * family needs and reports progress through the Op, which also supplies the package, service and
 * user managers. Errors on this path end the setup, whereas the egress and disk probes after a
 * Docker setup just log or warn. The rootless modes stop short of a running daemon and tell the
 * operator the last step. dockerHostForExecutor is separate and derives the socket address these
 * modes use.
 */
#include "internal/core/runner/executor.hpp"

#include <fmt/format.h>

#include "internal/base/gotext.hpp"
#include "internal/core/capabilities.hpp"
#include "internal/core/core.hpp"
#include "internal/core/operation.hpp"
#include "internal/core/runner/inspect.hpp"
#include "internal/dockerprobe/prober.hpp"
#include "internal/osuser/manager.hpp"

namespace hovrel::core {
namespace {

constexpr const char* kDockerUnit = "docker.service";
constexpr const char* kDockerGroup = "docker";

// The family selects the install path; the distribution supplies the name for messages and tells
// Debian itself from its derivatives.
struct hostDistro {
  pkgmgr::Distro distro;
  pkgmgr::Family family;
};

// Gives either both values or an error, so callers can switch on the family without a check for a
// half-detected host.
base::Result<hostDistro> detect(pkgmgr::Manager& pm) {
  auto d = pm.Detect();
  if (!d) return base::Failf("core: detecting host distribution: {}", d.error());
  auto f = pm.DetectFamily();
  if (!f) return base::Failf("core: detecting host package-manager family: {}", f.error());
  return hostDistro{*d, *f};
}

std::string name(pkgmgr::Distro d) { return std::string(pkgmgr::String(d)); }

// Lingering keeps the runner account's user manager (and so its rootless
// socket) alive without a login session.
base::Status lingerForRunner(Op& op) {
  op.Log("enabling linger for gitea-runner");
  if (auto s = enableLinger(*op.core(), op.Ctx(), std::string(kRunnerUser)); !s) {
    return base::Failf("core: enabling linger for {}: {}", kRunnerUser, s.error());
  }
  return base::Ok();
}

}  // namespace

// The label is what the user reads as the executor. ensureDockerInstalled passes "docker/dind"
// because it is not told which mode it is working for. The result is a plain Error, so callers
// wrap it in base::Fail to return it as a status.
base::Error errAlpineContainerExecutor(std::string_view label) {
  return base::Errorf(
      "core: --executor={} on Alpine is not implemented — Alpine has no systemd-logind session "
      "manager for rootless/dind executors to rely on, and container executors were out of scope "
      "for this phase. Use --executor=host, or run hovrel on a systemd host for container "
      "executors",
      label);
}

base::Status setupExecutor(Op& op, const std::string& executor) {
  // An empty mode counts as "host": jobs run directly on the machine and there is nothing to
  // prepare. Names are compared exactly, so "Docker" ends up in the unknown-mode error at the
  // bottom.
  if (executor.empty() || executor == "host") return base::Ok();
  if (executor == "docker") return setupDockerHost(op);
  if (executor == "docker-rootless") return setupDockerRootlessHost(op);
  if (executor == "podman") return setupPodmanHost(op);
  // A known mode with its own message, so that it is not reported as unknown: this function does
  // not convert an existing runner, and the text points to a fresh install.
  if (executor == "dind-rootless") {
    return base::Failf(
        "core: --executor={}: switching an existing runner to dind-rootless is not supported yet "
        "(install fresh with `hovrel runner install --executor=dind-rootless`)",
        executor);
  }
  // Quoted, so that a stray space in the given value shows up in the message.
  return base::Failf("core: --executor={}: unknown executor mode", base::Quote(executor));
}

base::Result<std::string> dockerHostForExecutor(const Core& c, const std::string& executor) {
  if (executor != "podman" && executor != "docker-rootless") return std::string();
  auto acct = c.host().lookupUser(std::string(kRunnerUser));
  if (!acct) {
    return base::Failf("core: looking up {} uid for DOCKER_HOST: {}", kRunnerUser, acct.error());
  }
  if (executor == "podman") return fmt::format("unix:///run/user/{}/podman/podman.sock", acct->Uid);
  return fmt::format("unix:///run/user/{}/docker.sock", acct->Uid);
}

base::Status setupDockerHost(Op& op) {
  return op.Stage("setup-docker", [&]() -> base::Status {
    // Comes before the first change to the host, so the warning is in the log even if the setup
    // fails later.
    op.Warn(
        "Docker mode mounts docker.sock into every job container. Anyone who can write workflows "
        "on this Gitea instance effectively has root on this runner host. Confirm only if all "
        "repositories that can target this runner are trusted. Consider --executor=docker-rootless "
        "or --executor=dind-rootless for safer defaults.");
    if (auto s = ensureDockerInstalled(op); !s) return s;
    // The docker group is created by the Docker packages, so the account joins it after the
    // install. Without membership the runner could not open docker.sock.
    if (auto s = op.core()->deps().Users->AddUserToGroup(op.Ctx(), std::string(kRunnerUser), kDockerGroup);
        !s) {
      return base::Failf("core: adding {} to the docker group: {}", kRunnerUser, s.error());
    }
    // Both checks return nothing and therefore cannot fail the stage. They come last because the
    // egress probe needs a running Docker.
    verifyContainerEgress(op);
    verifyDockerDiskSpace(op);
    return base::Ok();
  });
}

base::Status ensureDockerInstalled(Op& op) {
  pkgmgr::Manager* pm = op.core()->deps().PkgMgr.get();
  // Checked here because the family install functions below dereference the manager without a
  // check of their own.
  if (pm == nullptr) {
    return base::Failf("core: the docker/dind executor requires a configured PkgMgr (Deps.PkgMgr is nil)");
  }
  auto host = detect(*pm);
  if (!host) return host.error();
  // The three supported families assign this; the remaining branches return straight away, so the
  // check after the switch sees a real result.
  base::Status installed;
  switch (host->family) {
    case pkgmgr::Family::Debian: installed = installDockerDebianFamily(op, host->distro); break;
    case pkgmgr::Family::RHEL: installed = installDockerRHELFamily(op, host->distro); break;
    case pkgmgr::Family::SUSE: installed = installDockerSUSEFamily(op, host->distro); break;
    case pkgmgr::Family::Alpine: return base::Fail(errAlpineContainerExecutor("docker/dind"));
    default:
      return base::Failf("core: docker/dind executor: unsupported host distribution {}",
                         base::Quote(name(host->distro)));
  }
  // A Docker that was already installed also arrives here as success, so it is still started and
  // enabled if it had been stopped. A package failure returns before the service is touched.
  if (!installed) return installed;
  return startAndEnableDocker(op);
}

// Meant for Debian itself, whose VERSION_ID is a bare number such as 12 or 13. An empty id is not
// an error but gives 0, which the caller's comparison with 13 treats as an older release; text
// that is not a decimal number is an error.
base::Result<int> debianMajorVersion(const Core& c) {
  pkgmgr::Manager* pm = c.deps().PkgMgr.get();
  if (pm == nullptr) return base::Failf("core: no PkgMgr configured");
  auto id = pm->DistroVersionID();
  if (!id) return id.error();
  if (id->empty()) return 0;
  auto major = base::ParseDecimal<int>(*id);
  if (!major) return base::Failf("unexpected VERSION_ID {} for Debian", base::Quote(*id));
  return *major;
}

base::Status installDockerDebianFamily(Op& op, pkgmgr::Distro distro) {
  pkgmgr::Manager& pm = *op.core()->deps().PkgMgr;
  // Either package provides the daemon, so finding one of them ends the function before docker.io
  // could be installed beside docker-ce. A failed query is returned and not taken as "not
  // installed".
  for (const char* pkg : {"docker.io", "docker-ce"}) {
    auto have = pm.IsInstalled(pkg);
    if (!have) return base::Failf("core: checking for existing {} install: {}", pkg, have.error());
    if (*have) {
      op.Log(fmt::format("docker already installed via {} — skipping package install", pkg));
      return base::Ok();
    }
  }
  std::vector<std::string> pkgs = {"docker.io"};
  // Debian 13 split the client out of docker.io; derivatives known only by
  // ID_LIKE keep their own packaging.
  if (distro == pkgmgr::Distro::Debian) {
    auto major = debianMajorVersion(*op.core());
    if (!major) return base::Failf("core: determining Debian version: {}", major.error());
    // Without the client package, 13 and later would get a daemon but no docker command.
    // VERSION_ID 13 installs docker.io and docker-cli, 12 just docker.io.
    if (*major >= 13) pkgs.push_back("docker-cli");
  }
  op.Log(fmt::format("installing {} via {}", base::ListV(pkgs), name(distro)));
  if (auto s = pm.Install(op.Ctx(), pkgs); !s) {
    return base::Failf("core: installing Docker packages {}: {}", base::ListV(pkgs), s.error());
  }
  return base::Ok();
}

base::Status installDockerRHELFamily(Op& op, pkgmgr::Distro distro) {
  pkgmgr::Manager& pm = *op.core()->deps().PkgMgr;
  auto have = pm.IsInstalled("docker-ce");
  if (!have) return base::Failf("core: checking for existing docker-ce install: {}", have.error());
  // Returns before the repo step as well, so a host that already has docker-ce keeps its repo
  // configuration.
  if (*have) {
    op.Log("docker already installed via docker-ce — skipping package install");
    return base::Ok();
  }
  // The next three steps depend on each other: this package brings the config-manager command for
  // adding a repo, and docker-ce can be resolved once that repo is known. A failure stops the
  // chain, but what the earlier steps did stays in place.
  op.Log("installing dnf-plugins-core (provides dnf config-manager)");
  if (auto s = pm.Install(op.Ctx(), {"dnf-plugins-core"}); !s) {
    return base::Failf("core: installing dnf-plugins-core: {}", s.error());
  }
  op.Log(fmt::format("adding the Docker CE repo: {}", kDockerCERepoURL));
  if (auto s = pm.AddYumRepo(op.Ctx(), std::string(kDockerCERepoURL)); !s) {
    return base::Failf("core: adding the Docker CE repo: {}", s.error());
  }
  op.Log(fmt::format("installing docker-ce, docker-ce-cli, containerd.io via {}", name(distro)));
  if (auto s = pm.Install(op.Ctx(), {"docker-ce", "docker-ce-cli", "containerd.io"}); !s) {
    return base::Failf("core: installing docker-ce packages: {}", s.error());
  }
  return base::Ok();
}

// The distribution's own package is used here, so unlike the RHEL family no extra repo has to be
// added first.
base::Status installDockerSUSEFamily(Op& op, pkgmgr::Distro distro) {
  pkgmgr::Manager& pm = *op.core()->deps().PkgMgr;
  auto have = pm.IsInstalled("docker");
  if (!have) return base::Failf("core: checking for existing docker install: {}", have.error());
  if (*have) {
    op.Log("docker already installed — skipping package install");
    return base::Ok();
  }
  op.Log(fmt::format("installing docker via {}", name(distro)));
  if (auto s = pm.Install(op.Ctx(), {"docker"}); !s) {
    return base::Failf("core: installing the docker package: {}", s.error());
  }
  return base::Ok();
}

base::Status startAndEnableDocker(Op& op) {
  service::Manager& units = *op.core()->deps().Units;
  // Started before it is enabled, so a daemon that cannot start is not also set to come up at
  // boot. If enabling fails, the daemon started here keeps running.
  if (auto s = units.Start(op.Ctx(), kDockerUnit); !s) {
    return base::Failf("core: starting docker.service: {}", s.error());
  }
  if (auto s = units.Enable(op.Ctx(), kDockerUnit); !s) {
    return base::Failf("core: enabling docker.service: {}", s.error());
  }
  op.Log("docker.service started and enabled");
  return base::Ok();
}

void verifyContainerEgress(Op& op) {
  dockerprobe::Prober* prober = op.core()->deps().ContainerProber.get();
  // The prober is optional; without one the check is skipped silently, and the disk check below
  // does the same.
  if (prober == nullptr) return;
  op.Log(fmt::format("verifying container egress (docker run --rm alpine wget {} ...)",
                     dockerprobe::kProbeURL));
  if (auto s = prober->Probe(op.Ctx()); !s) {
    // Two warnings on purpose: the first carries the probe's own error, the second the usual
    // causes and their remedies. The early return keeps "container egress OK" from following them.
    op.Warn(fmt::format("container egress probe failed: {}", s.error()));
    op.Warn(
        "docker is up but containers cannot reach the internet. On a cloud VPS this almost always "
        "means one of:\n"
        "  - MTU mismatch (compare `ip link show docker0` to your WAN interface; if WAN < 1500, add "
        "\"mtu\": <WAN MTU> and, under \"default-network-opts\", \"bridge\": "
        "{\"com.docker.network.driver.mtu\": \"<WAN MTU>\"} to /etc/docker/daemon.json, then "
        "`systemctl restart docker`)\n"
        "  - ufw blocking the FORWARD chain (`ufw default allow FORWARD && ufw reload`)\n"
        "  - IPv6 routing missing in containers but DNS returns AAAA records (add \"ipv6\": false "
        "to /etc/docker/daemon.json and restart docker)\n"
        "This is a Warning, not a hard failure — install / reconfigure continues.");
    return;
  }
  op.Log("container egress OK");
}

void verifyDockerDiskSpace(Op& op) {
  dockerprobe::Prober* prober = op.core()->deps().ContainerProber.get();
  if (prober == nullptr) return;
  auto free = prober->DiskFreeGB(std::string(kDockerDataPath));
  // Docker's data path may not exist yet on a fresh install; nothing to judge.
  if (!free) return;
  // The threshold itself still counts as enough; the warnings start below it.
  if (*free >= kDockerFreeGBThreshold) {
    op.Log(fmt::format("disk space OK: {} GB free on {} (threshold {} GB)", *free, kDockerDataPath,
                       kDockerFreeGBThreshold));
    return;
  }
  op.Warn(fmt::format("disk-space probe: {} GB free on {} (threshold {} GB)", *free, kDockerDataPath,
                      kDockerFreeGBThreshold));
  op.Warn(
      "free space on /var/lib/docker is below the recommended threshold; a single CI job can "
      "easily fill the remainder. Common cleanup commands (run each, then check `df -h /`):\n"
      "  docker system prune -af --volumes   # old images, stopped containers, dangling volumes\n"
      "  journalctl --vacuum-time=7d         # journald logs older than 7 days\n"
      "  apt-get clean                       # cached .deb packages\n"
      "This is a Warning, not a hard failure — install / reconfigure continues.");
}

base::Status setupDockerRootlessHost(Op& op) {
  pkgmgr::Manager* pm = op.core()->deps().PkgMgr.get();
  // Checked before the stage opens, so a missing manager fails without a started stage in the
  // events. The lambda relies on it when it dereferences pm.
  if (pm == nullptr) {
    return base::Failf(
        "core: --executor=docker-rootless requires a configured PkgMgr (Deps.PkgMgr is nil)");
  }
  return op.Stage("setup-docker-rootless", [&]() -> base::Status {
    auto host = detect(*pm);
    if (!host) return host.error();
    switch (host->family) {
      // The one family that goes on to the install. The others get a message of their own, to tell
      // "not implemented here" from an unrecognised distribution.
      case pkgmgr::Family::Debian: break;
      case pkgmgr::Family::RHEL:
        return base::Failf(
            "core: --executor=docker-rootless on the RHEL family (Rocky, AlmaLinux) is not "
            "implemented — it requires the Docker CE third-party repo and "
            "docker-ce-rootless-extras; queued as a follow-up if a user asks");
      case pkgmgr::Family::SUSE:
        return base::Failf(
            "core: --executor=docker-rootless on the SUSE family (openSUSE Leap) is not "
            "implemented — it would need the SUSE-specific rootless-extras package and setup; "
            "queued as a follow-up if a user asks");
      case pkgmgr::Family::Alpine: return base::Fail(errAlpineContainerExecutor("docker-rootless"));
      default:
        return base::Failf("core: --executor=docker-rootless: unsupported host distribution {}",
                           base::Quote(name(host->distro)));
    }
    op.Log("installing docker-rootless-extras via " + name(host->distro));
    // Requested on each run without asking first whether the package is there, unlike the Docker
    // and podman paths.
    if (auto s = pm->Install(op.Ctx(), {"docker-rootless-extras"}); !s) {
      return base::Failf("core: installing docker-rootless-extras: {}", s.error());
    }
    if (auto s = lingerForRunner(op); !s) return s;
    // The stage succeeds although no rootless daemon runs yet, since the setup tool has to run as
    // the runner account. Until the operator has done that, this setup has put nothing behind the
    // docker.sock address that dockerHostForExecutor returns.
    op.Log(
        "Tier 2 docker-rootless requires a final manual step: run `runuser -u gitea-runner -- "
        "dockerd-rootless-setuptool.sh install` to start the rootless dockerd as gitea-runner "
        "before `hovrel runner register`.");
    return base::Ok();
  });
}

base::Status setupPodmanHost(Op& op) {
  pkgmgr::Manager* pm = op.core()->deps().PkgMgr.get();
  if (pm == nullptr) {
    return base::Failf("core: --executor=podman requires a configured PkgMgr (Deps.PkgMgr is nil)");
  }
  return op.Stage("setup-podman", [&]() -> base::Status {
    // Issued before the distribution is looked at, so it also appears on hosts that are then
    // refused.
    op.Warn(
        "podman executor is Tier 3 experimental — known to work in practice but officially "
        "untested by act_runner upstream. If your workflows are critical, prefer --executor=docker "
        "(Tier 1) or --executor=docker-rootless (Tier 2).");
    auto host = detect(*pm);
    if (!host) return host.error();
    switch (host->family) {
      // The package is called podman in all three families and comes from the configured
      // repositories, so they share one path.
      case pkgmgr::Family::Debian:
      case pkgmgr::Family::RHEL:
      case pkgmgr::Family::SUSE: break;
      case pkgmgr::Family::Alpine: return base::Fail(errAlpineContainerExecutor("podman"));
      default:
        return base::Failf("core: --executor=podman: unsupported host distribution {}",
                           base::Quote(name(host->distro)));
    }
    auto have = pm->IsInstalled("podman");
    if (!have) return base::Failf("core: checking for existing podman install: {}", have.error());
    // Skips just the package install, not the rest: a podman that was already present still needs
    // linger for its user socket and still needs the manual step below.
    if (*have) {
      op.Log("podman already installed — skipping package install");
    } else {
      op.Log("installing podman via " + name(host->distro));
      if (auto s = pm->Install(op.Ctx(), {"podman"}); !s) {
        return base::Failf("core: installing podman: {}", s.error());
      }
    }
    if (auto s = lingerForRunner(op); !s) return s;
    op.Log(
        "podman Tier 3 requires a final manual step: run `runuser -u gitea-runner -- systemctl "
        "--user enable --now podman.socket` to start the rootless podman socket as gitea-runner "
        "before `hovrel runner register`.");
    return base::Ok();
  });
}

}  // namespace hovrel::core

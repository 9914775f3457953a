/*
 * Sets up the runner as a container under a systemd unit, in two separate operations. Installation
 * makes sure Docker is there, pulls the image, deploys the unit and writes a marker file, but
 * starts nothing. Registration writes the env-file that the unit names, then restarts, enables and
 * checks the unit, so it relies on an earlier installation. The marker is how isDindInstall later
 * recognises this kind of installation. Installation records its progress in a shared rollback
 * state, while registration registers no rollback.
 */
#include "internal/core/runner/dind.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "internal/base/dir.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/regularfile.hpp"
#include "internal/core/core.hpp"
#include "internal/core/operation.hpp"
#include "internal/core/runner/executor.hpp"
#include "internal/core/runner/inspect.hpp"
#include "internal/core/runner/install.hpp"
#include "internal/core/runner/register.hpp"
#include "internal/runner/unit.hpp"

namespace hovrel::core {
namespace {

constexpr service::Scope kSystem = service::Scope::System;

// Used for reading only. The writer goes through the already open directory instead.
std::string markerPath(const RunnerPaths& paths) {
  return (std::filesystem::path(paths.WorkDir) / kExecutorMarker).string();
}

// An existing marker keeps its mode and gets the new content; a new one is
// 0644. Written as a new file renamed over the name: the work directory may
// be the runner account's, and a link or a second hard link it planted there
// must not carry root's write anywhere else.
base::Status writeExecutorMarker(const base::Dir& work) {
  mode_t mode = 0644;
  // Only a regular file passes on its mode: a marker at 0600 stays 0600, while a link in its place
  // gives 0644. The mask drops setuid, setgid and sticky bits.
  if (auto st = work.Stat(kExecutorMarker); st && S_ISREG(st->st_mode)) mode = st->st_mode & 0777;
  return work.WriteFile(kExecutorMarker, kDindMarkerContent, mode);
}

base::Status ensureDockerForDind(Op& op) {
  return op.Stage("setup-docker", [&]() -> base::Status {
    const Core& c = *op.core();
    // The container unit is a systemd unit. Alpine keeps the Docker
    // installation's own refusal; any other OpenRC host is refused here,
    // before a package is touched.
    if (c.deps().InitKind == service::Kind::OpenRC && c.deps().PkgMgr) {
      auto family = c.deps().PkgMgr->DetectFamily();
      // A failed detection is refused like a family other than Alpine. With no package manager
      // set, this check is skipped and ensureDockerInstalled decides.
      if (!family || *family != pkgmgr::Family::Alpine) {
        return base::Failf(
            "core: --executor=dind-rootless needs systemd — its container unit is a systemd unit and "
            "this host runs OpenRC; use --executor=host");
      }
    }
    return ensureDockerInstalled(op);
  });
}

// Docker's own output goes into the error beside the status, trimmed so that its last newline does
// not end the message.
base::Status pullDindImage(Op& op, const std::string& image) {
  return op.Stage("pull image", [&]() -> base::Status {
    auto r = op.core()->host().runDocker(op.Ctx(), {"pull", image});
    if (!r.status) return base::Failf("core: pulling {}: {}: {}", image, r.status.error(), base::TrimSpace(r.out));
    return base::Ok();
  });
}

base::Status installDindUnit(Op& op, const RunnerPaths& paths, const std::string& image,
                             runnerInstallRollback& st, const RunnerInspection& insp, bool rewriteUnit) {
  return op.Stage("service", [&]() -> base::Status {
    // All three conditions must hold to keep the unit. A missing unit, one hovrel wrote, or
    // --rewrite-unit leads to deployment. Keeping it counts as success and leaves unitDeployed
    // unset, so the record does not claim a unit this run never wrote.
    if (insp.UnitPresent && !insp.UnitOurs && !rewriteUnit) {
      op.Log(
          "preserving the existing gitea-runner.service (not written by hovrel) — the unit stays "
          "byte-identical; pass --rewrite-unit to replace it with hovrel's dind template");
      return base::Ok();
    }
    // The env-file path comes from dindEnvFilePath, as it does in registration. Both must agree,
    // or the container would start without the values written there.
    auto unit = runner::RenderDindUnit({.Image = image,
                                        .ContainerName = std::string(kDindContainer),
                                        .EnvFile = dindEnvFilePath(paths),
                                        .DataVolume = std::string(kDindVolume)});
    if (!unit) return base::Failf("core: rendering the dind unit: {}", unit.error());
    service::Manager& units = *op.core()->deps().Units;
    if (auto s = units.DeployUnit(std::string(kRunnerUnit), *unit, kSystem); !s) {
      return base::Failf("core: deploying the dind unit: {}", s.error());
    }
    // Recorded straight after the deployment and before the reload, so that a failed reload still
    // finds the new unit in the rollback state.
    st.unitDeployed = true;
    st.unitName = std::string(kRunnerUnit);
    // systemd keeps using the old definition until it reloads, and the restart at registration
    // depends on the new one.
    if (auto s = units.DaemonReload(op.Ctx(), kSystem); !s) {
      return base::Failf("core: reloading systemd: {}", s.error());
    }
    return base::Ok();
  });
}

// CR or LF would start another variable in the env-file; NUL would cut it.
base::Status checkEnvValue(std::string_view flag, std::string_view value) {
  // The explicit length 3 keeps the NUL in the set; a view built from the plain literal would end
  // before it. An empty value passes.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) return base::Ok();
  // Names the flag but not the value, which keeps a token out of the message.
  return base::Failf("core: dind-rootless register: {} must not contain CR, LF or NUL", flag);
}

}  // namespace

bool isDindInstall(const RunnerPaths& paths) {
  // Small, regular and not through a link the runner account planted.
  auto data = base::ReadRegularFile(markerPath(paths), 256);
  // A marker that is missing, unreadable or over 256 bytes counts as no dind installation, not as
  // an error. Trimming allows for a final newline.
  return data && base::TrimSpace(*data) == "dind-rootless";
}

// Values go in unquoted, one per line, so checkEnvValue must have accepted them first. An empty
// name or label list leaves its variable out altogether instead of setting it to nothing.
std::string dindEnvFileContent(const RunnerRegisterOpts& opts) {
  std::string out = fmt::format("GITEA_INSTANCE_URL={}\nGITEA_RUNNER_REGISTRATION_TOKEN={}\n", opts.Instance,
                                opts.Token);
  if (!opts.Name.empty()) out += fmt::format("GITEA_RUNNER_NAME={}\n", opts.Name);
  if (!opts.Labels.empty()) out += fmt::format("GITEA_RUNNER_LABELS={}\n", opts.Labels);
  return out;
}

base::Result<std::string> runInstallRunnerDind(Op& op, const RunnerInstallOpts& opts,
                                               const RunnerPaths& paths, const RunnerInspection& insp) {
  // Refused before the rollback is registered and before anything on the host is changed.
  if (insp.UnitPresent && insp.Legacy) {
    return base::Failf(
        "core: the live runner unit is the legacy act_runner.service — a dind-rootless install would add "
        "gitea-runner.service beside it; remove or rename act_runner.service first");
  }
  // Shared with the rollback callback, which may run after this function has returned.
  auto st = std::make_shared<runnerInstallRollback>();
  st->unitPreexisted = insp.UnitPresent;
  // Registered ahead of the first changing step. The callback reads the state when it runs, so it
  // sees what installDindUnit records later.
  op.OnRollback([core = op.core(), st](Rollback& rb) { rollbackRunner(*core, rb, *st, nullptr); });

  auto version = resolveRunnerVersion(op, opts.Version);
  if (!version) return version.error();
  if (auto s = ensureDockerForDind(op); !s) return s.error();
  // The image follows from the resolved version, so the version has to be settled before the pull.
  const std::string image = runner::DindImage(*version);
  if (auto s = pullDindImage(op, image); !s) return s.error();
  // Kept open for the marker at the end, so directory and marker belong together.
  auto work = base::Dir::OpenOrCreate(paths.WorkDir, {.Mode = 0750});
  if (!work) return base::Failf("core: creating {}: {}", paths.WorkDir, work.error());
  if (auto s = installDindUnit(op, paths, image, *st, insp, opts.RewriteUnit); !s) return s.error();
  // Comes last: a first installation that fails earlier leaves no marker and is not taken for a
  // dind one.
  if (auto s = writeExecutorMarker(*work); !s) return base::Failf("core: writing executor marker: {}", s.error());
  return fmt::format(
      "Gitea Actions Runner (dind-rootless) {} installed — register it with `hovrel runner register` to "
      "start it",
      *version);
}

base::Result<std::string> runRegisterRunnerDind(Op& op, const RunnerRegisterOpts& opts,
                                                const RunnerPaths& paths) {
  auto pre = op.UntimedStage("preflight", [&]() -> base::Status {
    if (opts.Instance.empty() || opts.Token.empty()) {
      return base::Failf("core: dind-rootless register requires both --instance and --token");
    }
    // The pairs hold references to the option strings, so nothing is copied. Only the first needs
    // its type spelled out; the rest follow from it.
    for (auto [flag, value] : {std::pair<std::string_view, const std::string&>{"--instance", opts.Instance},
                               {"--token", opts.Token},
                               {"--name", opts.Name},
                               {"--labels", opts.Labels}}) {
      if (auto s = checkEnvValue(flag, value); !s) return s;
    }
    return base::Ok();
  });
  if (!pre) return pre.error();

  auto reg = op.UntimedStage("register", [&]() -> base::Status {
    const std::filesystem::path envFile = dindEnvFilePath(paths);
    const std::string dir = envFile.parent_path().string();
    // The directory is created if it is missing, with no access for others.
    auto held = base::Dir::OpenOrCreate(dir, {.Mode = 0750});
    if (!held) return base::Failf("core: creating {}: {}", dir, held.error());
    // Always through a fresh 0600 file renamed over the old one: a looser
    // existing file must not keep its mode or owner with a token in it.
    if (auto s = held->WriteFile(envFile.filename().string(), dindEnvFileContent(opts), 0600); !s) {
      return base::Failf("core: writing the registration env-file: {}", s.error());
    }
    return base::Ok();
  });
  if (!reg) return reg.error();

  const std::string unit(kRunnerUnit);
  auto start = op.UntimedStage("start", [&]() -> base::Status {
    // A restart also starts a stopped unit, and it makes a running container pick up the new
    // env-file, which is why the file is written first.
    if (auto s = op.core()->deps().Units->Restart(op.Ctx(), unit); !s) {
      return base::Failf(
          "core: starting the dind-rootless runner: {} (env-file is in place; inspect `journalctl -u {}` and "
          "`docker logs {}`)",
          s.error(), unit, kDindContainer);
    }
    return base::Ok();
  });
  if (!start) return start.error();
  // Reached only after a successful restart, so a unit that could not start is not enabled by this
  // run.
  enableRunner(op, unit);
  // A restart that succeeds does not show that the container stays up. On failure the env-file
  // remains, and a repeated registration simply replaces it.
  if (auto s = healthCheckRunner(op, unit); !s) {
    return base::Failf("core: {} (the container is configured but did not stabilise — inspect `docker logs {}`)",
                       s.error(), kDindContainer);
  }
  return fmt::format("runner registered with {} and started (dind-rootless)", opts.Instance);
}

}  // namespace hovrel::core

// Runner install on the host: one pipeline for a fresh host and for a host
// that already runs a runner (whose live executable path, work directory and
// unit name it follows). Every failure after the executable or the unit was
// put in place is undone before Failed.

#include "internal/core/runner/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "internal/base/atomicfile.hpp"
#include "internal/base/dir.hpp"
#include "internal/base/gotext.hpp"
#include "internal/core/accountdir.hpp"
#include "internal/core/binarysnapshot.hpp"
#include "internal/core/capabilities.hpp"
#include "internal/core/core.hpp"
#include "internal/core/operation.hpp"
#include "internal/core/runner/dind.hpp"
#include "internal/core/runner/executor.hpp"
#include "internal/core/runner/inspect.hpp"
#include "internal/core/runner/register.hpp"
#include "internal/download/fetcher.hpp"
#include "internal/download/small.hpp"
#include "internal/osuser/manager.hpp"
#include "internal/runner/client.hpp"
#include "internal/runner/unit.hpp"

namespace hovrel::core {
namespace {

constexpr service::Scope kSystem = service::Scope::System;

// The working values of one run, shared with its undo, which runs after the
// body has returned.
struct installRunnerRun {
  RunnerPaths paths;
  runnerInstallRollback st;
  // The account the runner runs as: "gitea-runner", or the live unit's
  // User=. Handing a live work directory to another account would lock the
  // runner out of its own registration at the next start.
  std::string runUser{kRunnerUser};
  // Whether the host had a runner before: its directories are then the
  // account's business, whatever stands there.
  bool existing = false;
  // The verified download, and from the "binary" stage on the executable it
  // became.
  HeldBinary binary;
};

base::Status ensureRunnerUser(Op& op, const RunnerPaths& paths) {
  return op.Stage("system user", [&]() -> base::Status {
    osuser::User u{.Name = std::string(kRunnerUser),
                   .System = true,
                   .Home = paths.WorkDir,
                   .Shell = "/usr/sbin/nologin"};
    if (auto s = op.core()->deps().Users->EnsureUser(op.Ctx(), u); !s) {
      return base::Failf("core: ensuring the {} user: {}", kRunnerUser, s.error());
    }
    return base::Ok();
  });
}

// The directories are made through the held-directory layer; only what
// this stage makes, or what the operator named for a fresh install, is
// given to the account.
base::Status ensureRunnerDirs(Op& op, const installRunnerRun& r) {
  return op.Stage("directories", [&]() -> base::Status {
    const Core& c = *op.core();
    std::vector<std::string> dirs{r.paths.WorkDir};
    // systemd keeps the runner's output in the journal; OpenRC's script
    // writes log files, which the runner account must be able to create.
    if (c.deps().InitKind == service::Kind::OpenRC) dirs.push_back(r.paths.LogDir);
    auto acct = lookupRunnerAccount(c, r.runUser);
    if (!acct) return base::Failf("core: setting owner of {}: {}", r.paths.WorkDir, acct.error());
    for (const std::string& dir : dirs) {
      if (auto s = ensureAccountDir(dir, acct->Uid, acct->Gid, !r.existing); !s) return s;
    }
    return base::Ok();
  });
}

base::Status deployRunnerBinary(Op& op, installRunnerRun& r) {
  return op.Stage("binary", [&]() -> base::Status {
    auto placed = placeHeldBinary(op.Ctx(), r.binary, "core: setting the runner binary mode",
                                  "core: installing the runner binary");
    r.st.binaryDeployed = r.binary.Placed;
    return placed;
  });
}

base::Status installRunnerUnit(Op& op, installRunnerRun& r, const std::string& dockerHost,
                               const RunnerInspection& insp, bool rewriteUnit) {
  return op.Stage("service", [&]() -> base::Status {
    if (insp.UnitPresent && !insp.UnitOurs && !rewriteUnit) {
      op.Log(fmt::format(
          "preserving the existing {} (not written by hovrel) — the unit stays byte-identical; "
          "pass --rewrite-unit to replace it with hovrel's template",
          insp.UnitName));
      return base::Ok();
    }
    const Core& c = *op.core();
    const std::string account(kRunnerUser);
    std::string name(kRunnerUnit);
    runner::UnitParams p{.User = account, .Group = account, .Home = r.paths.WorkDir};
    if (insp.UnitPresent) {
      name = insp.UnitName;
      if (!insp.RunUser.empty()) p.User = insp.RunUser;
      if (!insp.Group.empty()) p.Group = insp.Group;
      if (!insp.Home.empty()) p.Home = insp.Home;
    }
    p.WorkingDirectory = r.paths.WorkDir;
    p.BinaryPath = r.paths.Binary;
    p.DockerHost = dockerHost;
    p.ConfigPath = configPathIfPresent(r.paths);
    p.LogDir = r.paths.LogDir;
    auto unit = renderRunnerUnit(c, p);
    if (!unit) return base::Failf("core: rendering the runner unit: {}", unit.error());
    service::Manager& units = *c.deps().Units;
    if (auto s = units.DeployUnit(name, *unit, kSystem); !s) {
      return base::Failf("core: deploying the runner unit: {}", s.error());
    }
    r.st.unitDeployed = true;
    r.st.unitName = name;
    if (auto s = units.DaemonReload(op.Ctx(), kSystem); !s) {
      return base::Failf("core: reloading systemd: {}", s.error());
    }
    // The container unit is gone: a marker left behind would send the next
    // registration down the container path.
    if (insp.Dind) {
      const auto marker = std::filesystem::path(r.paths.WorkDir) / kExecutorMarker;
      auto entry = base::Dir::OpenParent(marker);
      base::Status s = entry ? entry->Parent.Remove(entry->Name) : base::Status(base::Fail(entry.error()));
      if (!s && !s.error().IsNotFound()) return base::Failf("core: removing {}: {}", marker.string(), s.error());
    }
    return base::Ok();
  });
}

base::Result<std::string> runInstallRunner(Op& op, const RunnerInstallOpts& opts) {
  const Core& c = *op.core();
  auto run = std::make_shared<installRunnerRun>();
  installRunnerRun& r = *run;
  r.paths = opts.Paths.value_or(c.runnerPaths());

  auto insp = inspectForRunnerInstall(op, opts, r.paths);
  if (!insp) return insp.error();
  if (opts.Executor == "dind-rootless") return runInstallRunnerDind(op, opts, r.paths, *insp);
  r.st.unitPreexisted = insp->UnitPresent;
  r.existing = insp->Installed();
  if (insp->UnitPresent && !insp->RunUser.empty()) r.runUser = insp->RunUser;
  op.OnRollback([core = op.core(), run](Rollback& rb) {
    // A verified download that never replaced anything is of no further use.
    discardStagedBinary(run->binary);
    rollbackRunner(*core, rb, run->st, &run->binary);
  });

  auto version = resolveRunnerVersion(op, opts.Version);
  if (!version) return version.error();
  if (auto s = downloadRunnerBinary(op, r.paths, *version, r.binary); !s) return s.error();

  if (auto s = ensureRunnerUser(op, r.paths); !s) return s.error();
  if (auto s = setupExecutor(op, opts.Executor); !s) return s.error();
  if (auto s = ensureRunnerDirs(op, r); !s) return s.error();
  if (auto s = snapshotExistingBinary(op, r.paths.Binary, r.st.snapshotPath); !s) return s.error();
  // The last moment a cancel leaves the executable untouched.
  if (auto s = cancelled(op.Ctx()); !s) return s.error();
  if (auto s = deployRunnerBinary(op, r); !s) return s.error();
  auto dockerHost = dockerHostForExecutor(c, opts.Executor);
  if (!dockerHost) return dockerHost.error();
  if (auto s = installRunnerUnit(op, r, *dockerHost, *insp, opts.RewriteUnit); !s) return s.error();
  return fmt::format(
      "Gitea Actions Runner {} installed — register it with `hovrel runner register` to start it",
      *version);
}

}  // namespace

base::Result<runner::Version> resolveRunnerVersion(Op& op, const runner::Version& requested) {
  return op.Stage("resolve version", [&]() -> base::Result<runner::Version> {
    runner::Version v = requested;
    if (v.empty()) {
      auto latest = op.core()->deps().RunnerReleases->LatestVersion(op.Ctx());
      if (!latest) return base::Failf("core: resolving the latest runner version: {}", latest.error());
      v = *latest;
    }
    op.Log("target gitea-runner " + v);
    return v;
  });
}

base::Status downloadRunnerBinary(Op& op, const RunnerPaths& paths, const runner::Version& version,
                                  HeldBinary& download) {
  return op.Stage("download", [&]() -> base::Status {
    const Core& c = *op.core();
    auto arch = runner::HostArch();
    if (!arch) return base::Failf("core: {}", arch.error());
    auto asset = c.deps().RunnerReleases->Asset(version, *arch);
    if (!asset) return base::Failf("core: building runner asset URLs: {}", asset.error());
    // Runner releases carry no signature: the published checksum is the one
    // check, so without it nothing is downloaded.
    auto sumFile = download::FetchSmall(*c.deps().Fetcher, op.Ctx(), asset->ChecksumURL);
    if (!sumFile) return base::Failf("core: fetching the runner checksum: {}", sumFile.error());
    auto digest = download::ParseSHA256(*sumFile);
    if (!digest) return base::Failf("core: {}", digest.error());

    if (auto st = holdBinaryDir(paths.Binary, download); !st) {
      return base::Failf("core: creating {}: {}", std::filesystem::path(paths.Binary).parent_path().string(),
                         st.error());
    }
    download::FetchOpts fo{
        .SHA256 = *digest,
        .OnProgress = [&op](int64_t done, int64_t total) { op.SendProgress("download", done, total); },
        .OnRetry =
            [&op](int attempt, int maximum, int64_t offset) {
              op.Log(fmt::format("retrying (attempt {}/{}) from byte {}…", attempt, maximum, offset),
                     Level::Warn);
            },
    };
    if (auto s = fetchStagedBinary(*c.deps().Fetcher, op.Ctx(), asset->BinaryURL, std::move(fo), download); !s) {
      return base::Failf("core: downloading gitea-runner: {}", s.error());
    }
    return base::Ok();
  });
}

std::string configPathIfPresent(const RunnerPaths& paths) {
  std::string p = runnerConfigPath(paths);
  if (!base::StatEntry(p)) return "";
  return p;
}

void rollbackRunner(const Core& c, Rollback& rb, const runnerInstallRollback& st, HeldBinary* binary) {
  if (!st.binaryDeployed && !st.unitDeployed) return;
  rb.Warn("runner install failed — rolling back");
  service::Manager& units = *c.deps().Units;
  if (st.unitDeployed && !st.unitPreexisted) {
    const std::string name = st.unitName.empty() ? std::string(kRunnerUnit) : st.unitName;
    auto removed = units.RemoveUnit(name, kSystem);
    rb.Step("removing the runner unit", removed);
    if (removed) rb.Step("reloading systemd", units.DaemonReload(rb.Ctx(), kSystem));
  }
  if (st.binaryDeployed && binary != nullptr) {
    // Through the directory the download went into: the executable may sit
    // where another account can write.
    if (!st.snapshotPath.empty()) {
      rb.Step("restoring the runner binary", restoreBinarySnapshot(st.snapshotPath, *binary->Dir, binary->Target));
    } else if (auto removed = removePlacedBinary(*binary); !removed && !removed.error().IsNotFound()) {
      rb.Step("removing the runner binary", removed);
    }
  }
}

base::Result<EventQueue> Core::InstallRunner(const base::Context& ctx, RunnerInstallOpts opts) const {
  return Start(shared_from_this(), ctx, {.capacity = kQueueCapacity, .lock = LockRule::First},
               [opts = std::move(opts)](Op& op) { return runInstallRunner(op, opts); });
}

}  // namespace hovrel::core

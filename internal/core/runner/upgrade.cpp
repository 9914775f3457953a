#include "internal/core/runner/upgrade.hpp"

#include <memory>

#include <fmt/format.h>

#include "internal/core/binarysnapshot.hpp"
#include "internal/core/core.hpp"
#include "internal/core/operation.hpp"
#include "internal/core/runner/inspect.hpp"
#include "internal/core/runner/install.hpp"
#include "internal/core/runner/register.hpp"

namespace hovrel::core {
namespace {

// The working values of one run, shared with its undo, which runs after the
// body has returned.
struct upgradeRunnerRun {
  runnerUpgradeRecord rec;
  // The verified download, and after the swap the executable it became.
  HeldBinary binary;
};

base::Result<std::string> runUpgradeRunner(Op& op, const RunnerUpgradeOpts& opts) {
  const Core& c = *op.core();
  auto run = std::make_shared<upgradeRunnerRun>();
  runnerUpgradeRecord& rec = run->rec;
  op.OnRollback([core = op.core(), run](Rollback& rb) {
    // A download that never replaced anything is of no further use.
    discardStagedBinary(run->binary);
    rollbackRunnerUpgrade(*core, rb, run->rec, run->binary);
  });

  auto version = resolveRunnerVersion(op, opts.Version);
  if (!version) return version.error();
  auto pre = preflightRunnerUpgrade(op);
  if (!pre) return pre.error();
  const auto& [insp, active] = *pre;
  rec.wasActive = active;

  RunnerPaths paths = c.runnerPaths();
  rec.unit = std::string(kRunnerUnit);
  if (insp.UnitPresent) {
    if (!insp.Binary.empty()) paths.Binary = insp.Binary;
    if (!insp.WorkDir.empty()) paths.WorkDir = insp.WorkDir;
    rec.unit = insp.UnitName;
  }

  if (auto s = downloadRunnerBinary(op, paths, *version, run->binary); !s) return s.error();

  auto saved = snapshotRunnerBinary(op, paths.Binary);
  if (!saved) return saved.error();
  rec.snapshotPath = *saved;

  // The last moment a cancel leaves the running executable untouched.
  if (auto s = cancelled(op.Ctx()); !s) return s.error();
  if (rec.wasActive) {
    // Counted as stopped before the stop is asked for: a stop that fails may
    // still have taken the runner down, and the rollback's start of a unit
    // that still runs changes nothing.
    rec.stopped = true;
    if (auto s = stopRunner(op, rec.unit); !s) return s.error();
  }
  auto swapped = swapRunnerBinary(op, run->binary);
  rec.swapped = run->binary.Placed;
  if (!swapped) return swapped.error();
  if (rec.wasActive) {
    if (auto s = startRunner(op, rec.unit); !s) return s.error();
    if (auto s = healthCheckRunner(op, rec.unit); !s) return s.error();
  }
  return fmt::format("Runner upgraded to {}", *version);
}

}  // namespace

base::Result<std::pair<RunnerInspection, bool>> preflightRunnerUpgrade(Op& op) {
  return op.Stage("preflight", [&]() -> base::Result<std::pair<RunnerInspection, bool>> {
    const Core& c = *op.core();
    auto insp = c.InspectRunnerInstall(op.Ctx());
    if (!insp) return base::Failf("core: inspecting the runner install: {}", insp.error());
    if (insp->Dind) {
      return base::Failf(
          "core: the live unit {} runs a dind-rootless container — `runner upgrade` upgrades a host "
          "binary, which does not apply here; re-run `hovrel runner install --executor=dind-rootless "
          "--to <version>` to redeploy the container with a new image tag",
          insp->UnitName);
    }
    if (!insp->BinaryPresent) {
      return base::Failf("core: no runner installed at {} — run `hovrel runner install` first",
                         insp->Binary);
    }
    const std::string unit = insp->UnitPresent ? insp->UnitName : std::string(kRunnerUnit);
    auto active = c.deps().Units->IsActive(op.Ctx(), unit);
    if (!active) return base::Failf("core: querying runner unit state: {}", active.error());
    if (insp->Legacy) {
      op.Log(std::string(kLegacyUnitNote));
    }
    op.Log(fmt::format("upgrade target installed at {} (unit {}, was-active={})", insp->Binary, unit,
                       *active));
    return std::pair<RunnerInspection, bool>{std::move(*insp), *active};
  });
}

base::Result<std::string> snapshotRunnerBinary(Op& op, const std::string& binary) {
  return op.Stage("snapshot", [&]() -> base::Result<std::string> {
    auto saved = snapshotBinaryFile(*op.core(), binary);
    if (!saved) return saved.error();
    op.Log("snapshot saved to " + *saved);
    return *saved;
  });
}

void rollbackRunnerUpgrade(const Core& c, Rollback& rb, const runnerUpgradeRecord& rec, const HeldBinary& binary) {
  service::Manager& units = *c.deps().Units;
  const std::string unit = rec.unit.empty() ? std::string(kRunnerUnit) : rec.unit;
  if (!rec.swapped) {
    // The old executable never left its place, but a runner stopped for the
    // swap would stay down: it goes back to running what it ran.
    if (rec.stopped) rb.Step("restarting the runner", units.Start(rb.Ctx(), unit));
    return;
  }
  rb.Warn("runner upgrade failed — rolling back to the previous binary");
  if (rec.wasActive) rb.Step("stopping the runner", units.Stop(rb.Ctx(), unit));
  rb.Step("restoring the runner binary", restoreBinarySnapshot(rec.snapshotPath, *binary.Dir, binary.Target));
  if (rec.wasActive) rb.Step("restarting the runner", units.Start(rb.Ctx(), unit));
}

base::Result<EventQueue> Core::UpgradeRunner(const base::Context& ctx, RunnerUpgradeOpts opts) const {
  return Start(shared_from_this(), ctx, {.capacity = kQueueCapacity, .lock = LockRule::First},
               [opts = std::move(opts)](Op& op) { return runUpgradeRunner(op, opts); });
}

}  // namespace hovrel::core

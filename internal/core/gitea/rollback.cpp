#include "internal/core/gitea/rollback.hpp"

#include "internal/base/dir.hpp"
#include "internal/base/regularfile.hpp"
#include "internal/core/binarysnapshot.hpp"
#include "internal/core/capabilities.hpp"
#include "internal/core/core.hpp"
#include "internal/core/operation.hpp"
#include "internal/gitea/unit.hpp"

namespace hovrel::core {
namespace {

constexpr const char* kUnit = gitea::kUnitName;

// A file that is already gone counts as a failed step: the run created it,
// so its absence means something else interfered.
// app.ini's directory is git's: the name is removed relative to the held
// directory, never through a path git could redirect on the way.
base::Status removeFile(const std::string& path) {
  auto e = base::Dir::OpenParent(path);
  if (!e) return base::Fail(e.error());
  return e->Parent.Remove(e->Name);
}

// The app.ini the run created goes only while it holds what the run wrote:
// Gitea, once started, may have written its own settings into it.
void removeWrittenConfig(Rollback& rb, const Paths& paths, const installState& st) {
  auto now = base::ReadRegularFile(paths.Config);
  if (!now || *now != st.configBytes) {
    rb.LeftAlone(paths.Config);
    return;
  }
  rb.Step("removing app.ini", removeFile(paths.Config));
}

void restorePrevUnit(service::Manager& units, Rollback& rb, const installState& st) {
  if (!st.unitDeployed || !st.prevUnit) return;
  auto put = units.DeployUnit(kUnit, *st.prevUnit, service::Scope::System);
  rb.Step("restoring the unit", put);
  if (put) rb.Step("reloading systemd", units.DaemonReload(rb.Ctx(), service::Scope::System));
}

void rollbackUpgrade(const Core& c, Rollback& rb, const Paths& paths, const installState& st, const HeldBinary& binary) {
  std::string heading = "upgrade failed — rolling back to the previous binary";
  if (!st.prevVersion.empty()) heading += " v" + st.prevVersion;
  rb.Warn(std::move(heading));

  service::Manager& units = *c.deps().Units;
  const bool involved = st.wasActive || st.started || st.stoppedForGate;
  if (involved) rb.Step("stopping the service", units.Stop(rb.Ctx(), kUnit));
  restorePrevUnit(units, rb, st);
  rb.Step("restoring the previous binary", restoreBinarySnapshot(st.snapshotPath, *binary.Dir, binary.Target));
  // A service that was stopped before the run but started by it ends up
  // running the previous executable, which is what was installed.
  if (involved) {
    // A new executable that crash-looped may have taken the unit past its
    // start limit, and systemd would refuse this start. A failed reset is
    // not reported on its own: the start then fails with the cause.
    (void)resetFailedUnit(c, rb.Ctx(), kUnit);
    rb.Step("restarting the service", units.Start(rb.Ctx(), kUnit));
  }
  if (st.configWritten) removeWrittenConfig(rb, paths, st);
}

}  // namespace

void rollbackInstall(const Core& c, Rollback& rb, const Paths& paths, const installState& st, HeldBinary& binary) {
  if (!st.binaryDeployed && !st.unitDeployed && !st.configWritten && !st.stoppedForGate) return;
  if (st.binaryDeployed && !st.snapshotPath.empty()) return rollbackUpgrade(c, rb, paths, st, binary);

  rb.Warn("install failed — rolling back");
  service::Manager& units = *c.deps().Units;
  if (st.unitDeployed && !st.unitPreexisted) {
    rb.Step("stopping the service", units.Stop(rb.Ctx(), kUnit));
    auto removed = units.RemoveUnit(kUnit, service::Scope::System);
    rb.Step("removing the unit", removed);
    // Reloading after a failed removal would only load the same unit again.
    if (removed) rb.Step("reloading systemd", units.DaemonReload(rb.Ctx(), service::Scope::System));
  }
  restorePrevUnit(units, rb, st);
  if (st.binaryDeployed) rb.Step("removing the binary", removePlacedBinary(binary));
  if (st.configWritten) removeWrittenConfig(rb, paths, st);
  // Gitea ran from an executable the run did not replace, and only the read
  // of its database stopped it.
  if (st.stoppedForGate && !st.started) rb.Step("restarting the service", units.Start(rb.Ctx(), kUnit));
}

}  // namespace hovrel::core

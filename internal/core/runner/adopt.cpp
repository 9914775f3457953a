/*
 * Adopts an existing runner in up to three stages: inspect the live unit, build a plan of two
 * steps, then either print the plan or apply and verify it. The inspection's result feeds
 * everything after it: the plan takes its paths, mode and unit values, and the last stage compares
 * the registration's uuid with the one it recorded. A step carries its text and, when something
 * must change, a closure, so a dry run and a real run describe the same work. There is no
 * rollback: a failing step ends the run and leaves the earlier one in place.
 */
#include "internal/core/runner/adopt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/base/regularfile.hpp"
#include "internal/core/core.hpp"
#include "internal/core/operation.hpp"
#include "internal/core/runner/inspect.hpp"
#include "internal/runner/registration.hpp"

namespace hovrel::core {
namespace {

// Serves both as the widest mode accepted and as the mode set when ".runner" is wider; a tighter
// 0600 is left alone.
constexpr mode_t kRunnerFileMode = 0640;

// The refusals are made inside the stage, so a host with no unit, or with a container unit, fails
// before a plan exists, in a dry run too.
base::Result<RunnerInspection> inspectForAdopt(Op& op) {
  return op.Stage("inspect", [&]() -> base::Result<RunnerInspection> {
    auto insp = op.core()->InspectRunnerInstall(op.Ctx());
    if (!insp) return insp.error();
    if (!insp->UnitPresent) {
      return base::Failf(
          "core: nothing to adopt — no existing runner unit (gitea-runner.service or the legacy "
          "act_runner.service) found on this host");
    }
    if (insp->Dind) {
      return base::Failf(
          "core: the live unit runs a dind-rootless container — adopting a container-based runner "
          "install is out of scope for `runner adopt`; the registration lives in its env-file and "
          "volume, not in a host .runner");
    }
    op.Log(fmt::format(
        "adopting the runner at unit {} (binary {}, work dir {}) — the registration is never "
        "touched; adopt only normalizes management around it",
        insp->UnitName, insp->Binary, insp->WorkDir));
    // Drop-ins are only reported: the plan has no step that edits or removes one.
    for (const auto& change : insp->UnitDropInChanges) {
      op.Log(fmt::format("note: a drop-in of {} changes {}", insp->UnitName, change));
    }
    if (insp->Legacy) {
      op.Log(
          "this unit carries the legacy pre-rename act_runner naming — adopt brings it under "
          "hovrel's visibility WITHOUT touching the registration (the token is one-time-use and "
          "there is no fresh one to spend). `hovrel runner install`/`runner upgrade` recognize this "
          "unit and act on its own binary path — but neither renames it: a legacy "
          "act_runner.service stays act_runner.service until you explicitly replace its content. "
          "Pass --rewrite-unit (on this command, or on install) to do that while keeping the "
          "current filename; full migration to the gitea-runner naming is not implemented.");
    }
    return insp;
  });
}

base::Result<std::string> runAdoptRunner(Op& op, const RunnerAdoptOpts& opts) {
  auto insp = inspectForAdopt(op);
  if (!insp) return insp.error();
  // Planning changes nothing; the changes sit in the steps' closures. It comes before the Apply
  // branch so that both branches work from one plan.
  std::vector<runnerAdoptStep> plan = planAdoptRunner(*op.core(), op.Ctx(), *insp, opts.RewriteUnit);
  int changes = 0;
  // An empty closure counts as no change, so the total runs from 0 to 2.
  for (const auto& step : plan) changes += step.apply ? 1 : 0;

  if (!opts.Apply) {
    op.UntimedStage("plan (dry-run)", [&] {
      for (const auto& step : plan) op.Log((step.apply ? "would: " : "ok: ") + step.what);
      return changes;
    });
    return fmt::format("dry-run: {} change(s) planned — nothing applied; re-run with --yes to apply",
                       changes);
  }

  auto applied = op.Stage("apply", [&]() -> base::Status {
    // The last moment a cancel leaves everything as it was; past it each
    // step stands on its own.
    if (auto s = cancelled(op.Ctx()); !s) return s;
    for (const auto& step : plan) {
      if (!step.apply) {
        op.Log("ok: " + step.what);
        continue;
      }
      // An earlier step stays applied: each one stands on its own, and the
      // registration is untouched either way.
      if (auto s = step.apply(); !s) return base::Failf("core: runner adopt: {}: {}", step.what, s.error());
      op.Log("done: " + step.what);
    }
    return base::Ok();
  });
  if (!applied) return applied.error();
  // Reached only when both steps succeeded or needed nothing. It is given the inspection made
  // before the changes, since a fresh one would have nothing older to compare with.
  if (auto s = verifyAdoptRunner(op, *insp); !s) return s.error();
  return fmt::format("adopted: {} change(s) applied — registration untouched, no restart needed", changes);
}

}  // namespace

std::vector<runnerAdoptStep> planAdoptRunner(const Core& c, const base::Context& ctx,
                                             const RunnerInspection& insp, bool rewriteUnit) {
  return {planAdoptRunnerFileMode(insp), planAdoptRunnerUnit(c, ctx, insp, rewriteUnit)};
}

runnerAdoptStep planAdoptRunnerFileMode(const RunnerInspection& insp) {
  if (insp.RunnerFilePath.empty()) {
    return {"no .runner file yet — this install is not registered (run `hovrel runner register` once "
            "you have a token, or leave it as-is if that is intentional)",
            nullptr};
  }
  // Keeps the permission bits alone, so set-id and sticky bits neither count as too wide nor show
  // in the text.
  const mode_t mode = insp.RunnerFileMode & 0777;
  // Asks for bits outside 0640 rather than for a larger number: 0644 leaves 0004 and 0660 leaves
  // 0020, so both are tightened, while 0600 and 0640 leave 0.
  if ((mode & ~kRunnerFileMode) != 0) {
    return {fmt::format("tighten .runner mode {:o} → {:o} (it carries the registration token and must "
                        "not be world-readable)",
                        mode, kRunnerFileMode),
            [path = insp.RunnerFilePath] {
              // The runner account owns the work directory and may have put a link at ".runner".
              return base::ChangeRegularFileNoFollow(path, {.Mode = kRunnerFileMode});
            }};
  }
  return {fmt::format(".runner mode {:o} is already {:o} or tighter", mode, kRunnerFileMode), nullptr};
}

runnerAdoptStep planAdoptRunnerUnit(const Core& c, const base::Context& ctx,
                                    const RunnerInspection& insp, bool rewriteUnit) {
  const std::string& name = insp.UnitName;
  // Comes before the rewriteUnit test, so asking for a rewrite of a unit that is already the
  // template deploys nothing.
  if (insp.UnitOurs) return {fmt::format("{} is already hovrel's template — nothing to normalize", name), nullptr};
  if (!rewriteUnit) {
    return {fmt::format("{} was not written by hovrel (hand-written or modified) — preserved as-is; pass "
                        "--rewrite-unit to replace its CONTENT with hovrel's template (same filename, "
                        "live values)",
                        name),
            nullptr};
  }
  if (insp.Binary.empty()) {
    return {fmt::format(
                "{}: --rewrite-unit requested but the live ExecStart has no discoverable binary path — "
                "leaving it untouched",
                name),
            nullptr};
  }
  // Only systemd units are ever found, so the systemd rendering is the one.
  auto unit = renderRunnerUnitFor(insp);
  // Missing values make a step without a change, not an error: the run goes on and the mode step
  // still applies.
  if (!unit) {
    return {fmt::format("{}: --rewrite-unit requested but the live unit is missing values our template "
                        "needs ({}) — leaving it untouched",
                        name, unit.error()),
            nullptr};
  }
  // The rendered text moves into the closure, so the content deployed is the one rendered while
  // planning. The Core is held by bare pointer, so the step must not outlive it.
  return {fmt::format("replace {}'s content with hovrel's template (binary {}, work dir {}) — same "
                      "filename, no renaming, no restart",
                      name, insp.Binary, insp.WorkDir),
          [core = &c, ctx, name, content = std::move(*unit)]() -> base::Status {
            service::Manager& units = *core->deps().Units;
            // systemd reads the new content only after a reload, so the reload follows the
            // deployment and is skipped when that fails.
            if (auto s = units.DeployUnit(name, content, service::Scope::System); !s) return s;
            return units.DaemonReload(ctx, service::Scope::System);
          }};
}

base::Status verifyAdoptRunner(Op& op, const RunnerInspection& insp) {
  return op.Stage("verify", [&]() -> base::Status {
    // An install without ".runner" at inspection has no registration to compare, and the stage
    // succeeds without a log line.
    if (insp.RunnerFilePath.empty()) return base::Ok();
    auto uuid = runner::ReadUUID(insp.WorkDir);
    if (!uuid) return base::Failf("core: runner adopt verify: re-reading .runner: {}", uuid.error());
    // When the inspection recorded no uuid, being able to read one now is enough; otherwise the
    // two must be equal.
    if (!insp.UUID.empty() && *uuid != insp.UUID) {
      return base::Failf(
          "core: runner adopt verify: .runner's registration changed during adopt — this must never "
          "happen; the registration may be corrupted, restore from backup");
    }
    op.Log("verify: .runner's registration is unchanged — no re-registration performed");
    return base::Ok();
  });
}

// The lock rule covers the dry run as well, so a plan is not drawn up while another operation
// holds the lock. The options are copied into the closure and do not depend on this call's frame.
base::Result<EventQueue> Core::AdoptRunner(const base::Context& ctx, RunnerAdoptOpts opts) const {
  return Start(shared_from_this(), ctx, {.capacity = kQueueCapacity, .lock = LockRule::First},
               [opts](Op& op) { return runAdoptRunner(op, opts); });
}

}  // namespace hovrel::core

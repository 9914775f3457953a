// Template apply: the whole change engine driven from an operator's
// template with ${VAR} placeholders.

#include <fmt/ranges.h>

#include "internal/base/regularfile.hpp"
#include "internal/core/config/engine.hpp"
#include "internal/core/core.hpp"

namespace hovrel::core {
namespace {

// Joins with single spaces, so the items a and b give "[a b]" and an empty list gives "[]".
std::string bracketList(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

}  // namespace

// Everything that can refuse the change comes before the first write: template rendering, the
// preview check, parsing and the safe keys. Only then is the file written and Gitea restarted.
base::Result<std::string> runApplyConfig(Op& op, const ApplyConfigOpts& opts) {
  if (opts.TemplatePath.empty()) return base::Failf("core: ApplyConfig: TemplatePath is required");
  auto target = renderTarget(op, opts);
  if (!target) return target.error();
  if (opts.PreviewedAppINI) {
    const std::string& path = op.core()->paths().Config;
    auto now = base::ReadRegularFile(path);
    // A missing app.ini matches only an empty preview; any other read error counts as a change.
    const bool same = now ? *now == *opts.PreviewedAppINI : now.error().IsNotFound() && opts.PreviewedAppINI->empty();
    if (!same) {
      return base::Failf("core: {} changed since the preview — preview the template again before applying it", path);
    }
  }
  auto current = parseCurrentAppINI(op);
  if (!current) return current.error();
  std::vector<config::Change> changes = emitDiff(op, *current, *target);
  // Returns before the safe-key check, so a dry run also counts changes that a real apply would
  // refuse.
  if (opts.DryRun) return fmt::format("dry-run: {} change(s) — no files written", changes.size());
  if (changes.empty()) return std::string("no changes to apply — app.ini already matches the template");
  if (!opts.AllowSecretsRewrite) {
    if (auto blocked = safeKeysBlocked(changes); !blocked.empty()) {
      return base::Failf(
          "core: template would modify {} safe key(s) that hovrel manages separately: {} — remove "
          "them from the template; use `hovrel secrets rotate` to rotate secrets",
          blocked.size(), bracketList(blocked));
    }
  }
  if (auto backup = applyTargetToDisk(op, *target, opts.AllowSecretsRewrite); !backup) return backup.error();
  // Runs only after a successful write, since the restart is what makes Gitea read the new file.
  if (auto s = restartAndPing(op, op.Ctx()); !s) return s.error();
  return fmt::format("applied {} change(s) to {}", changes.size(), op.core()->paths().Config);
}

base::Result<EventQueue> Core::ApplyConfig(const base::Context& ctx, ApplyConfigOpts opts) const {
  // The options are moved into the callback, so it does not depend on the caller's copy.
  // shared_from_this needs a Core that is already owned by a shared_ptr.
  return Start(shared_from_this(), ctx,
               {.capacity = kQueueCapacity, .lock = LockRule::First, .writesGiteaConfig = true},
               [opts = std::move(opts)](Op& op) { return runApplyConfig(op, opts); });
}

}  // namespace hovrel::core

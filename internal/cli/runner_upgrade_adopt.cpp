// `hovrel runner upgrade` and `hovrel runner adopt`: the two runner commands
// that act on whatever install the host already has.

#include <fmt/format.h>

#include "internal/cli/commands.hpp"
#include "internal/cli/confirm.hpp"
#include "internal/cli/runner.hpp"
#include "internal/cli/render.hpp"
#include "internal/core/runner/options.hpp"

namespace hovrel::cli {

namespace {

// The raw string opens on the same line as the text, so the help has no blank first line, and its
// line breaks are printed as they stand here.
constexpr std::string_view kUpgradeLong =
    R"(Upgrade an installed runner to the requested or the latest stable version:
snapshot the current binary, stop the runner if it is active, swap the
binary in, then restart it and run the health check (both skipped when the
unit was inactive). A failed upgrade rolls back to the previous binary and
restarts it if it ran before.

The upgrade follows the live install's own facts: the unit name (including
the legacy act_runner.service of installs from before the upstream rename)
and the binary path (including a foreign install at another path), the same
live inspection that install, register and reconfigure use.

It refuses before touching anything when no runner is installed;
`hovrel runner install --executor=<mode> --yes` is then the command.

It may restart the runner; --yes confirms it.)";

// The closing promise of a dry run rests on runAdopt, which passes --yes on as Apply instead of
// demanding it. Change the two together.
constexpr std::string_view kAdoptLong =
    R"(Adopt an existing runner (set up by hand, by another tool, or from before the
upstream act_runner → gitea-runner rename) without ever re-registering it.

Registration tokens are typically one-time, so unlike
`hovrel runner reconfigure` (which always registers fresh) adopt never
touches .runner beyond reading its uuid (to prove the registration survived
unchanged) and tightening its permissions to 0640 when they are looser. It is
never rewritten, moved or logged: it carries the registration token.

Adopt reads the paths from the systemd unit itself, never from the default
paths, and recognises both the current gitea-runner.service name and the
legacy act_runner.service name. A unit hovrel did not write is preserved byte
for byte unless --rewrite-unit replaces its content with hovrel's template,
rendered from the same live values and keeping its existing file name (a
legacy act_runner.service never gets a new name). Install and upgrade
recognise such a unit afterwards and act on its own binary path, without
renaming it; adopt says so plainly when it detects the legacy name.

dind-rootless installs (a container, not a host binary) are refused.

Without --yes it is a dry run: it prints the plan and changes nothing.)";

// The confirmation comes first, so without --yes UpgradeRunner is never called. The version is
// handed on as typed, with no check of its form here; a malformed one is left to the core.
base::Status runUpgrade(const Invocation& in) {
  if (auto s = RequireYes(in, "is destructive"); !s) return s;
  return RenderEvents(in.out, in.ops.UpgradeRunner(in.ctx, {.Version = in.flags.Text("to")}));
}

// Unlike upgrade and reconfigure there is no RequireYes here, because leaving out --yes is a valid
// request. `hovrel runner adopt` calls AdoptRunner with Apply false, which asks for the plan only,
// and `hovrel runner adopt -y` makes the same call with Apply true. --rewrite-unit is passed on
// independently, so it can be tried in a dry run first.
base::Status runAdopt(const Invocation& in) {
  core::RunnerAdoptOpts opts{.Apply = in.flags.Bool("yes"), .RewriteUnit = in.flags.Bool("rewrite-unit")};
  return RenderEvents(in.out, in.ops.AdoptRunner(in.ctx, opts));
}

}  // namespace

// Neither row marks a flag as required, so the parser accepts both commands bare. What happens
// then is up to the handlers: runUpgrade refuses for want of --yes, while runAdopt goes ahead with
// a dry run. The same --yes flag thus confirms in one row and switches from plan to action in the
// other, which is why the two descriptions differ. Long copies the text into a string of its own,
// as the constants are only views.
std::vector<Command> runnerUpgradeAdoptCommands() {
  return {
      {.Path = {"runner", "upgrade"},
       .Use = "upgrade",
       .Short = "Upgrade an already-installed Gitea Actions Runner",
       .Long = std::string(kUpgradeLong),
       .Positional = kAnyArgs,
       .Flags = {{"to", 0, FlagKind::Text, "specific version to upgrade to, e.g. v1.0.6 (default: latest stable)"},
                 {"yes", 'y', FlagKind::Bool, "do not prompt for confirmation"}},
       .Run = runUpgrade},
      {.Path = {"runner", "adopt"},
       .Use = "adopt",
       .Short = "Bring an existing hand-rolled Gitea Actions Runner under hovrel management",
       .Long = std::string(kAdoptLong),
       .Positional = kAnyArgs,
       .Flags = {{"yes", 'y', FlagKind::Bool,
                  "apply the plan (default: dry-run — print the plan, change nothing)"},
                 {"rewrite-unit", 0, FlagKind::Bool,
                  "replace a unit hovrel did not write with its own template, rendered from the live unit's "
                  "own values — same filename, no renaming (default: such a unit is preserved as-is)"}},
       .Run = runAdopt},
  };
}

}  // namespace hovrel::cli

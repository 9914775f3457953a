#pragma once
// The read-only picture of the live runner install, and the install's
// "inspect" stage built on it. The picture takes no lock and sends nothing,
// so the dashboard may take it while an operation runs elsewhere.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/core/gitea/inspect.hpp"
#include "internal/core/paths.hpp"
#include "internal/core/ports.hpp"
#include "internal/core/runner/options.hpp"
#include "internal/runner/unit.hpp"

namespace hovrel::core {

class Core;
class Op;

inline constexpr std::string_view kRunnerUnit = runner::kUnitName;
inline constexpr std::string_view kLegacyRunnerUnit = "act_runner.service";
inline constexpr std::string_view kRunnerUser = "gitea-runner";

// The runner unit found in the system scope; Content empty when none.
struct runnerUnit {
  std::optional<std::string> Content;
  std::string Name;
  bool Legacy = false;
};

// Reads the canonical unit, then the legacy one; both present is
// errBothRunnerUnits, any read failure but "missing" comes back as it is.
// Logged by the install and the upgrade when they act on the legacy unit.
inline constexpr std::string_view kLegacyUnitNote =
    "this is the legacy pre-rename act_runner.service unit — recognized and acted on at its "
    "own binary path; it is not renamed to gitea-runner.service automatically. Pass "
    "--rewrite-unit (on install or adopt) to replace its content with hovrel's template "
    "while keeping this same filename; full name migration is not implemented.";

base::Result<runnerUnit> readRunnerUnit(const Core& c);

// The runner's executable at binary run with "--version" (5 s at most): as
// root only when no other account can change it (base::OnlyRootCanChange),
// otherwise as account (the unit's), as the runner's own subprocesses run,
// and not at all when that account cannot be looked up.
CmdOutput runRunnerVersion(const Core& c, const base::Context& ctx, const std::string& binary,
                           const std::string& account);

// Each fills insp in place; only the unit step can fail (two units, or an
// executable that is not an absolute path: unitExecutable).
base::Status inspectRunnerUnit(const Core& c, const base::Context& ctx, RunnerInspection& insp);
void inspectRunnerBinary(const Core& c, const base::Context& ctx, RunnerInspection& insp);
// The systemd unit this system would write for the host runner an inspection
// found, to compare with the live one or put in its place.
base::Result<std::string> renderRunnerUnitFor(const RunnerInspection& insp);
void inspectRunnerRegistration(const Core& c, const base::Context& ctx, RunnerInspection& insp);

// Whether a Docker-in-Docker unit is exactly our rendering of its own values.
bool dindUnitOurs(std::string_view live, const unitFacts& facts);

// Stage "inspect" of the runner install: an existing install switches the
// working paths to its live executable and work directory; two units or a
// --data-dir that contradicts the live work directory are refused.
base::Result<RunnerInspection> inspectForRunnerInstall(Op& op, const RunnerInstallOpts& opts,
                                                       RunnerPaths& paths);

}  // namespace hovrel::core

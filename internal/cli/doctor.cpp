// The doctor command: the probe, or with --fix its remediations and a second
// probe. Its verdict becomes the exit status through the final event.

#include <fmt/format.h>

#include "internal/cli/commands.hpp"
#include "internal/cli/confirm.hpp"
#include "internal/cli/render.hpp"
#include "internal/core/doctor/options.hpp"
#include "internal/gitea/settings.hpp"

namespace hovrel::cli {

namespace {

// doctorCommands copies this text into Long without a fmt pass, so a brace written here stays
// literal. The --yes rule and the secrets.ini path it states appear again in runDoctor's refusal
// and in the flag help, and have to change together with them.
constexpr std::string_view kDoctorLong =
    R"(Probe the host prerequisites (systemd, outbound HTTPS, free disk, root
privileges) and, where they are installed, Gitea and the Actions runner, and
report PASS, WARN or FAIL per check.

Run it first on a fresh server, before `hovrel gitea install`, to catch a
missing ca-certificates package, blocked egress, low disk or a forgotten
sudo; run it at any time for a quick health summary. The exit status is 0
when every check passed (warnings included) and 1 when at least one check
failed.

With --fix it attempts the known remediations for failed checks: installing
ca-certificates through the host's package manager when outbound HTTPS is
unreachable, finishing or undoing a SECRET_KEY re-encryption that did not end
(from its record in /var/lib/hovrel: Gitea is stopped, every encrypted row is
moved under the key app.ini names, and Gitea is started again), and running
`hovrel secrets generate` when /etc/gitea/secrets.ini is missing. --fix
requires --yes because it changes the system; after the fixes the full probe
runs again and the second pass decides the exit status.)";

// Hands --data-dir and --dl-host on as typed, without checks, to whichever operation runs. --yes
// without --fix is accepted and has no effect.
base::Status runDoctor(const Invocation& in) {
  core::DoctorOpts opts{.DataDir = in.flags.Text("data-dir"), .DLHost = in.flags.Text("dl-host")};
  if (in.flags.Bool("fix")) {
    // The gate comes before DoctorFix is called, so a refusal leaves the host untouched. The
    // effect text begins with --fix because RequireYes puts it right after the command path,
    // giving "hovrel doctor --fix may install packages ...; pass --yes to proceed".
    if (auto s = RequireYes(in, "--fix may install packages and write /etc/gitea/secrets.ini"); !s) return s;
    return RenderEvents(in.out, in.ops.DoctorFix(in.ctx, std::move(opts)));
  }
  return RenderEvents(in.out, in.ops.Doctor(in.ctx, std::move(opts)));
}

}  // namespace

// kAnyArgs lets extra words through and runDoctor does not look at them, so "hovrel doctor now" is
// a plain probe. The dl-host help is formatted from gitea::kDownloadBaseURL plus a slash, so it
// follows the constant.
std::vector<Command> doctorCommands() {
  return {
      {.Path = {"doctor"},
       .Use = "doctor",
       .Short = "Probe host prerequisites and report blockers",
       .Long = std::string(kDoctorLong),
       .Positional = kAnyArgs,
       .Flags = {{"data-dir", 0, FlagKind::Text,
                  "path to disk-check (default /var/lib) — override when Gitea's data lives on a mounted volume"},
                 {"dl-host", 0, FlagKind::Text,
                  fmt::format("override the HTTPS reachability target (default {}/)", gitea::kDownloadBaseURL)},
                 {"fix", 0, FlagKind::Bool,
                  "attempt known remediations for FAILed checks (apt install ca-certificates, hovrel secrets "
                  "generate), then re-run the probe; requires --yes"},
                 {"yes", 'y', FlagKind::Bool,
                  "confirm that --fix may install packages and write /etc/gitea/secrets.ini"}},
       .Run = runDoctor},
  };
}

}  // namespace hovrel::cli

// The self-update command: update the console from its distribution host, or
// put back the executable the last update replaced.

#include <fmt/format.h>

#include "internal/cli/commands.hpp"
#include "internal/cli/confirm.hpp"
#include "internal/cli/render.hpp"
#include "internal/dlhost/settings.hpp"

namespace hovrel::cli {

namespace {

constexpr std::string_view kSelfUpdateLong =
    R"(Replace the running hovrel binary with the latest (or a given) release from
the hovrel distribution host. The new binary is verified against the
release's SHA-256 checksum and swapped in atomically; the previous binary is
kept under /var/lib/hovrel so that --rollback can restore it. Discovery and
download never touch the Gitea API.

Examples:
  hovrel self-update --dry-run            report whether an update is available
  hovrel self-update --yes                update to the latest release
  hovrel self-update --to v0.6.1 --yes    install that version
  hovrel self-update --rollback --yes     revert the last update)";

// "dl.example.org" of "https://dl.example.org/path".
std::string hostOf(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  // With no slash left, find gives npos and substr returns the whole rest, so a bare host works. A
  // port, if there is one, stays in the result.
  return std::string(url.substr(0, url.find('/')));
}

base::Status runSelfUpdate(const Invocation& in) {
  const bool dryRun = in.flags.Bool("dry-run");
  if (in.flags.Bool("rollback")) {
    // Comes before the confirmation, so the clash is reported with or without --yes.
    // RollbackSelfUpdate receives only the context, so a version or dry-run request would
    // otherwise be dropped silently and the binary really replaced. --dl-host is not refused, just
    // unused.
    if (!in.flags.Text("to").empty() || dryRun) {
      return base::Failf("hovrel self-update --rollback takes no --to or --dry-run");
    }
    if (auto s = RequireYes(in, "--rollback replaces the binary"); !s) return s;
    return RenderEvents(in.out, in.ops.RollbackSelfUpdate(in.ctx));
  }
  // This ending replaces the default " to proceed". --dry-run alone is enough to get past.
  if (auto s = RequireYes(in, "replaces the binary", " (or use --dry-run)"); !s) return s;
  // An empty Version asks for the latest release.
  core::SelfUpdateOpts opts{.Version = in.flags.Text("to"), .DryRun = dryRun, .DLHost = in.flags.Text("dl-host")};
  return RenderEvents(in.out, in.ops.SelfUpdate(in.ctx, std::move(opts)));
}

}  // namespace

// The summary and the --dl-host help are built from the dlhost constants, so they show the
// built-in default even when the environment variable overrides it.
std::vector<Command> selfUpdateCommands() {
  return {
      {.Path = {"self-update"},
       .Use = "self-update",
       .Short = "Update hovrel itself from " + hostOf(dlhost::kDefaultBaseURL),
       .Long = std::string(kSelfUpdateLong),
       .Positional = kAnyArgs,
       .Flags = {{"to", 0, FlagKind::Text, "specific version to install, e.g. v0.6.1 (default: latest stable)"},
                 {"dry-run", 0, FlagKind::Bool, "report whether an update is available without installing it"},
                 {"rollback", 0, FlagKind::Bool, "restore the binary replaced by the most recent self-update"},
                 {"yes", 'y', FlagKind::Bool, "do not prompt for confirmation"},
                 {"dl-host", 0, FlagKind::Text,
                  fmt::format("override the distribution host (default: ${} or {}); mainly for testing / "
                              "mirror-pinning",
                              dlhost::kBaseURLEnv, dlhost::kDefaultBaseURL)}},
       .Run = runSelfUpdate},
  };
}

}  // namespace hovrel::cli

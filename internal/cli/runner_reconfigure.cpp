// `hovrel runner reconfigure`: a fresh registration under another executor
// mode, optionally removing the old one through the admin API.

#include <fmt/format.h>

#include "internal/base/gotext.hpp"
#include "internal/cli/commands.hpp"
#include "internal/cli/confirm.hpp"
#include "internal/cli/gitea.hpp"
#include "internal/cli/render.hpp"
#include "internal/cli/runner.hpp"

namespace hovrel::cli {

namespace {

// runReconfigure and the checks below carry out what this text promises at the command line.
// ReconfigureHelp searches the printed help for fragments of it, one of which spans a line break
// ("started at the end whether\nor not it ran before"), so rewrapping that paragraph fails the
// test even when no word changes.
constexpr std::string_view kReconfigureLong =
    R"(Migrate an installed runner to another executor mode: stop the runner
gracefully if it is active, make sure the new executor's host prerequisites
are in place (installing Docker for --executor=docker, for example),
re-register with the supplied fresh token and new labels, then start the
runner and check that it stays up. The runner is started at the end whether
or not it ran before: after a reconfigure it runs under its new registration.

A fresh token is needed because the runner cannot change its labels without
registering again, and Gitea's registration tokens are typically single-use.
Give exactly one of --token and --token-file, as for `hovrel runner register`.

Reconfigure converges forward only: the previous mode's host state is not
removed (removing Docker after moving from docker to host is done separately
with the distribution's package tool).

For a runner installed by someone else whose binary lives elsewhere (such as
/usr/local/bin/act-runner from before the upstream rename), --binary names it.

The unit is not redeployed, so a custom unit (one with
--config /etc/gitea-runner/config.yaml, for example) stays unchanged: hovrel
ensures the docker host set-up, rewrites .runner with the new labels and
restarts whichever unit is live, the canonical gitea-runner.service or the
legacy act_runner.service.

With --admin-token or --admin-token-file the old registration is deleted from
Gitea through its admin API once the runner runs again; without one it stays
in Site Admin → Runners as an orphan for you to remove.

This is destructive and runs unattended; --yes confirms it.)";

// Joins the modes in table order for the two --executor messages. The separator is written only
// once something is already in the string, so there is none at either end. The tests spell the
// whole list out, so adding or reordering a mode changes the messages they expect.
std::string executorKeys() {
  std::string out;
  for (const char* m : core::kExecutorModes) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

// An exact, case-sensitive match on the content: "docker" is found, "Docker" is not. It says only
// that the mode exists; dind-rootless is found too and is turned away later by the caller.
bool knownExecutor(const std::string& key) {
  for (const char* m : core::kExecutorModes) {
    if (key == m) return true;
  }
  return false;
}

// Confirmation, then option checks, then the core call; a failure in either of the first two
// returns before ReconfigureRunner is reached.
base::Status runReconfigure(const Invocation& in) {
  // Comes before the options are built, so that without --yes no token file is opened and even an
  // invalid executor gets the confirmation message.
  if (auto s = RequireYes(in, "is destructive"); !s) return s;
  // All ten arguments are strings passed by position, so two swapped ones would still compile;
  // keep them in the order of the declaration.
  auto opts = buildRunnerReconfigureOpts(
      in.flags.Text("executor"), in.flags.Text("instance"), in.flags.Text("token"), in.flags.Text("token-file"),
      in.flags.Text("name"), in.flags.Text("labels"), in.flags.Text("data-dir"), in.flags.Text("binary"),
      in.flags.Text("admin-token"), in.flags.Text("admin-token-file"));
  if (!opts) return base::Fail(opts.error());
  return RenderEvents(in.out, in.ops.ReconfigureRunner(in.ctx, std::move(*opts)));
}

}  // namespace

// Both fields start from the defaults, so a flag left out keeps its default value: with only
// --binary /usr/local/bin/act-runner, the work and log directories stay as DefaultRunnerPaths
// gives them. An empty string counts as not given.
base::Result<std::optional<core::RunnerPaths>> buildRunnerReconfigurePaths(const std::string& dataDir,
                                                                           const std::string& binary) {
  if (dataDir.empty() && binary.empty()) return std::nullopt;
  core::RunnerPaths p = core::DefaultRunnerPaths();
  if (!dataDir.empty()) {
    // With both paths relative, as in --data-dir rel --binary bin, this returns first and the
    // message names --data-dir alone.
    if (auto s = validateAbsolutePath("--data-dir", dataDir); !s) return base::Fail(s.error());
    p.WorkDir = dataDir;
  }
  if (!binary.empty()) {
    if (auto s = validateAbsolutePath("--binary", binary); !s) return base::Fail(s.error());
    p.Binary = binary;
  }
  return p;
}

// Stops at the first failed check, so the user sees one message at a time and the order below
// decides which. ReconfigureRefusalsInOrder pins that order; moving a check changes the answer for
// command lines with several mistakes.
base::Result<core::RunnerReconfigureOpts> buildRunnerReconfigureOpts(
    const std::string& executor, const std::string& instance, const std::string& token, const std::string& tokenFile,
    const std::string& name, const std::string& labels, const std::string& dataDir, const std::string& binary,
    const std::string& adminToken, const std::string& adminTokenFile) {
  // The parser already refuses a missing --executor; this catches one given explicitly as an empty
  // string, which the parser lets through.
  if (executor.empty()) return base::Failf("--executor is required; one of: {}", executorKeys());
  if (!knownExecutor(executor)) {
    return base::Failf("invalid --executor {}; one of: {}", base::Quote(executor), executorKeys());
  }
  // The mode is in kExecutorModes and so passes the check above; without this branch it would go
  // on to the core. It precedes the instance and token checks, so that nobody corrects those flags
  // for a move that is refused anyway.
  if (executor == "dind-rootless") {
    return base::Failf(
        "--executor=dind-rootless cannot be reached via reconfigure (it replaces the host binary with a "
        "container); install fresh with `hovrel runner install --executor=dind-rootless`");
  }
  if (instance.empty()) return base::Failf("--instance is required");
  // Resolved before the URL scheme is looked at: an unreadable or blank token file is reported
  // even if --instance is a bare host as well.
  auto tok = resolveToken(token, tokenFile);
  if (!tok) return base::Fail(tok.error());
  if (!instance.starts_with("http://") && !instance.starts_with("https://")) {
    return base::Failf("--instance must start with http:// or https://, got {}", base::Quote(instance));
  }
  auto paths = buildRunnerReconfigurePaths(dataDir, binary);
  if (!paths) return base::Fail(paths.error());
  // On argv the admin token is readable by every local user while the
  // command runs; a file keeps it out of the process list.
  if (!adminToken.empty() && !adminTokenFile.empty()) {
    return base::Failf("--admin-token and --admin-token-file are mutually exclusive");
  }
  // The admin token is optional, so it stays empty when neither flag is given. A value from the
  // flag is kept as typed, while one from the file arrives trimmed.
  std::string admin = adminToken;
  if (!adminTokenFile.empty()) {
    // Reached only after the exclusivity check, so with both flags given the file is never opened
    // and a missing one does not hide the real mistake.
    auto read = readSecretFile("--admin-token-file", adminTokenFile);
    if (!read) return base::Fail(read.error());
    admin = std::move(*read);
  }
  // Dereferencing paths yields the inner optional, which may itself be nullopt: success without
  // any path override. The initializers have to follow the declaration order of the struct.
  return core::RunnerReconfigureOpts{.Executor = executor,
                                     .Instance = instance,
                                     .Token = std::move(*tok),
                                     .Name = name,
                                     .Labels = labels,
                                     .Paths = *paths,
                                     .AdminToken = std::move(admin)};
}

// The trailing true marks a flag the parser requires. ExactlyOneOf covers only the registration
// token pair, because the admin pair may be left out altogether; its exclusivity is checked in
// buildRunnerReconfigureOpts instead.
Command runnerReconfigureCommand() {
  return {
      .Path = {"runner", "reconfigure"},
      .Use = "reconfigure",
      .Short = "Migrate an installed runner to a different executor mode (host ↔ docker)",
      .Long = std::string(kReconfigureLong),
      .Positional = kAnyArgs,
      .Flags = {{"executor", 0, FlagKind::Text, "target executor mode (required): host|docker", true},
                {"instance", 0, FlagKind::Text, "Gitea instance URL, e.g. https://gitea.example.com (required)",
                 true},
                {"token", 0, FlagKind::Text,
                 "FRESH registration token from Gitea — old ones are usually single-use (exactly one of "
                 "--token / --token-file is required)"},
                {"token-file", 0, FlagKind::Text,
                 "path to a file containing just the FRESH registration token (exactly one of --token / "
                 "--token-file is required)"},
                {"name", 0, FlagKind::Text, "runner name shown in the Gitea UI (default: the host's hostname)"},
                {"labels", 0, FlagKind::Text,
                 "comma-separated labels for the new executor mode (host: 'ubuntu-22.04'; docker: "
                 "'ubuntu-22.04:docker://node:18-bullseye')"},
                {"data-dir", 0, FlagKind::Text, "runner work directory (must match the value used at install time)"},
                {"binary", 0, FlagKind::Text,
                 "absolute path to the existing runner binary (default: /usr/local/bin/gitea-runner) — set this "
                 "to adopt an existing third-party install whose binary lives elsewhere, e.g. "
                 "/usr/local/bin/act-runner from before the upstream rename"},
                {"admin-token", 0, FlagKind::Text,
                 "Gitea PAT with admin scope, used to delete the orphaned runner registration left behind after "
                 "re-register. Without this flag the orphan stays in Site Admin → Runners as 'Unavailable / "
                 "Never seen' and the operator removes it by hand. Cleanup is best-effort: missing-runner / "
                 "network / auth errors surface as Warnings, not failures — reconfigure still succeeds."},
                {"admin-token-file", 0, FlagKind::Text,
                 "path to a file containing just the admin PAT (instead of --admin-token; keeps it out of shell "
                 "history and the process list)"},
                {"yes", 'y', FlagKind::Bool, "do not prompt for confirmation"}},
      .ExactlyOneOf = {{"token", "token-file"}},
      .Run = runReconfigure,
  };
}

}  // namespace hovrel::cli

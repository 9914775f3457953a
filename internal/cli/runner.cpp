/*
 * Defines the command rows for the runner and the handlers behind install, register and config
 * generate. A handler reads its flags as text and booleans, has the build functions check them and
 * turn them into option structs, then starts the operation through in.ops and gives its event
 * queue to RenderEvents. Bad input therefore comes back as an error before an operation starts,
 * and an operation's own failure returns through the same status. The reconfigure, upgrade and
 * adopt rows come from other functions and are appended to the table.
 */
#include "internal/cli/runner.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/atomicfile.hpp"
#include "internal/base/gotext.hpp"
#include "internal/cli/commands.hpp"
#include "internal/cli/confirm.hpp"
#include "internal/cli/gitea.hpp"
#include "internal/cli/render.hpp"
#include "internal/core/runner/options.hpp"
#include "internal/gitea/settings.hpp"

namespace hovrel::cli {

namespace {

// Used as a format string in runnerCommands, where {host} is filled in. A literal brace added to
// this text would have to be doubled, or formatting would fail at run time.
constexpr std::string_view kInstallLong =
    R"(Install the Gitea Actions Runner from the official download mirror ({host}).

--executor is required and selects how workflow jobs run:
  host             directly on the host, no isolation
  docker           Docker containers (Tier 1, recommended)
  docker-rootless  Docker without root (Tier 2, safer)
  podman           Podman through its docker-compatible socket (Tier 3,
                   experimental)
  dind-rootless    the runner runs in the gitea/runner:<ver>-dind-rootless
                   container with its own rootless Docker-in-Docker; no host
                   docker.sock is mounted (Tier 2, the safest docker mode)

The runner's state directory, where it writes its .runner registration file
and config.yaml, is /var/lib/gitea-runner unless --data-dir relocates it,
typically onto a mounted volume. The binary (/usr/local/bin/gitea-runner)
stays on the boot disk, so a delayed mount cannot keep systemd from starting
the unit.

docker-rootless on Rocky 9 needs Docker CE's own package repository and is
not offered there. For docker-rootless the install adds
docker-rootless-extras and enables linger for the gitea-runner user; the
last step (running dockerd-rootless-setuptool.sh as that user) is left to
you, as the log lines after the install explain.

The runner is installed stopped and unregistered: `hovrel runner register`
registers it and starts it.

This is destructive and runs unattended; --yes confirms it.)";

// Copied into the command row as it stands, without formatting, so braces here need no doubling.
constexpr std::string_view kConfigGenerateLong =
    R"(Write <work dir>/config.yaml by running the installed runner's own
'generate-config' subcommand: the runner's documented example, with every key
present and commented (including the keys added in runner 2.x such as
runner.post_task_script, action_shallow_clone and
container.network_create_options.enable_ipv4/6).

hovrel keeps no schema of its own for config.yaml and applies no templated
changes to it (unlike `hovrel config apply` for app.ini); you edit the
generated file from then on. `hovrel runner register` and
`hovrel runner reconfigure` already generate it the first time (skipped when
config.yaml exists); this command generates one ahead of registering, or
regenerates it from scratch with --force (a timestamped backup of the current
file stays beside it; nothing is deleted). Without --force an existing
config.yaml is refused.

Changes take effect only at the runner's next start (the runner does not
reload the file): restart gitea-runner.service after editing.)";

// Also copied unformatted. The rule about giving exactly one token flag is enforced twice, by
// ExactlyOneOf in the command row and by resolveToken.
constexpr std::string_view kRegisterLong =
    R"(Register the runner non-interactively with the given Gitea instance, then
start gitea-runner.service for the first time.

This closes the install hand-off: the install deployed the binary and the
unit but left the service stopped, because the runner refuses to run without
a .runner file. register creates it through the runner's own
"register --no-interactive --instance --token|--token-file --name --labels"
subcommand, then starts the unit with a stabilisation health check.

A registration token comes from Site Admin → Runners → "Create new runner"
(instance level), from the Runners page of an organisation's or repository's
settings (scoped), or from 'gitea actions generate-runner-token' on the Gitea
host.

Give exactly one of --token (visible in shell history and briefly in the
process's arguments) and --token-file (a file with just the token; read and
trimmed; runners 2.1.0 and later receive it through their own --token-file,
so it never reaches the argument list; older ones fall back to --token).
--token-file is recommended.

An existing .runner in the work directory is refused unless --force removes
it and re-registers. Failures after registration (start or health check)
leave .runner in place, so an often one-time token need not be issued again.)";

// Joins the modes in the order of core::kExecutorModes, so the error messages follow that table
// when it changes. The help text and the flag description spell the modes out by hand and need
// editing separately.
std::string executorList() {
  std::string out;
  for (const char* m : core::kExecutorModes) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

bool validExecutor(const std::string& key) {
  // Comparing a std::string with a C string compares the characters, not the pointers. The match
  // is exact, so \"Docker\" does not pass for \"docker\".
  return std::ranges::any_of(core::kExecutorModes, [&](const char* m) { return key == m; });
}

base::Status runInstall(const Invocation& in) {
  const std::string& executor = in.flags.Text("executor");
  // A missing mode gets its own message; otherwise it would be reported as an invalid empty value.
  if (executor.empty()) return base::Failf("--executor is required; one of: {}", executorList());
  if (!validExecutor(executor)) {
    return base::Failf("invalid --executor {}; one of: {}", base::Quote(executor), executorList());
  }
  // Placed after the executor checks, so a missing or mistyped mode is reported before
  // confirmation comes into it. The data directory is checked only afterwards.
  if (auto s = RequireYes(in, "is destructive"); !s) return s;
  auto paths = buildRunnerInstallPaths(in.flags.Text("data-dir"));
  if (!paths) return base::Fail(paths.error());
  // An empty Version means that --to gave no value, and it is passed on unchanged. Paths likewise
  // stays empty without --data-dir, which leaves the choice of paths to the operation.
  core::RunnerInstallOpts opts{.Version = in.flags.Text("to"),
                               .Paths = *paths,
                               .Executor = executor,
                               .RewriteUnit = in.flags.Bool("rewrite-unit")};
  // InstallRunner may fail to start; RenderEvents takes that result as it is and returns its
  // error, so no separate check is needed here.
  return RenderEvents(in.out, in.ops.InstallRunner(in.ctx, std::move(opts)));
}

base::Status runRegister(const Invocation& in) {
  // Confirmation comes first here, unlike in runInstall, so the token file is not read until it
  // has succeeded.
  if (auto s = RequireYes(in, "is destructive"); !s) return s;
  auto opts = buildRunnerRegisterOpts(in.flags.Text("instance"), in.flags.Text("token"), in.flags.Text("token-file"),
                                      in.flags.Text("name"), in.flags.Text("labels"), in.flags.Text("data-dir"),
                                      in.flags.Bool("force"));
  if (!opts) return base::Fail(opts.error());
  // The options hold the registration token, so they are moved rather than copied; opts must not
  // be used after this.
  return RenderEvents(in.out, in.ops.RegisterRunner(in.ctx, std::move(*opts)));
}

// Asks for no confirmation; --force is handed on to the operation, which is where an existing
// config.yaml is dealt with.
base::Status runConfigGenerate(const Invocation& in) {
  auto paths = buildRunnerInstallPaths(in.flags.Text("data-dir"));
  if (!paths) return base::Fail(paths.error());
  core::RunnerConfigGenerateOpts opts{.Paths = *paths, .Force = in.flags.Bool("force")};
  return RenderEvents(in.out, in.ops.GenerateRunnerConfig(in.ctx, std::move(opts)));
}

}  // namespace

// Has three outcomes: an error for a path that validateAbsolutePath rejects, an empty optional
// when no directory was given, and otherwise a full set of paths. Callers must check the outer
// result before they look at the optional inside.
base::Result<std::optional<core::RunnerPaths>> buildRunnerInstallPaths(const std::string& dataDir) {
  if (dataDir.empty()) return std::nullopt;
  if (auto s = validateAbsolutePath("--data-dir", dataDir); !s) return base::Fail(s.error());
  core::RunnerPaths p = core::DefaultRunnerPaths();
  // Only the work directory is replaced. With /mnt/runner, for example, every other path keeps its
  // default, which is how the binary stays where the install help says it does.
  p.WorkDir = dataDir;
  return p;
}

// The flag name serves only to label errors, so one reader can serve several flags. The messages
// carry the flag and the path but never the file's contents, which keeps the secret out of the
// output.
base::Result<std::string> readSecretFile(std::string_view flag, const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return base::Failf("{} {}: {}", flag, path, data.error());
  // Editors and echo usually leave a newline at the end, which would otherwise become part of the
  // secret. A file of nothing but whitespace ends up empty and is refused below.
  std::string secret = base::TrimSpace(*data);
  if (secret.empty()) return base::Failf("{} {}: file is empty (after trimming whitespace)", flag, path);
  return secret;
}

base::Result<std::string> readTokenFile(const std::string& path) { return readSecretFile("--token-file", path); }

// Emptiness stands for absence, so an explicitly empty --token together with --token-file falls
// through to the file. A token given directly is returned untrimmed, while one from a file has
// been trimmed.
base::Result<std::string> resolveToken(const std::string& token, const std::string& tokenFile) {
  if (!token.empty() && !tokenFile.empty()) return base::Failf("--token and --token-file are mutually exclusive");
  if (!token.empty()) return token;
  if (!tokenFile.empty()) return readTokenFile(tokenFile);
  return base::Failf("--token or --token-file is required");
}

// Checks run in a fixed order and the first failure is returned: instance present, token resolved,
// URL scheme, then data directory. With several mistakes the user sees one at a time, and a token
// file is read even if the scheme is then refused.
base::Result<core::RunnerRegisterOpts> buildRunnerRegisterOpts(const std::string& instance, const std::string& token,
                                                               const std::string& tokenFile, const std::string& name,
                                                               const std::string& labels, const std::string& dataDir,
                                                               bool force) {
  if (instance.empty()) return base::Failf("--instance is required");
  auto tok = resolveToken(token, tokenFile);
  if (!tok) return base::Fail(tok.error());
  if (!instance.starts_with("http://") && !instance.starts_with("https://")) {
    return base::Failf("--instance must start with http:// or https://, got {}", base::Quote(instance));
  }
  auto paths = buildRunnerInstallPaths(dataDir);
  if (!paths) return base::Fail(paths.error());
  // Name and labels go through unchecked, and empty when their flags were not given; the defaults
  // named in the flag help are not filled in here.
  return core::RunnerRegisterOpts{.Instance = instance,
                                  .Token = std::move(*tok),
                                  .Name = name,
                                  .Labels = labels,
                                  .Force = force,
                                  .Paths = *paths};
}

// Each row carries its full path, so \"generate\" is placed under \"runner config\" by Path and
// not by its position. The \"runner\" and \"runner config\" rows have no Run, as they only group
// the commands below them. A flag name used in a row must match the string its handler looks up.
std::vector<Command> runnerCommands() {
  std::vector<Command> rows = {
      {.Path = {"runner"},
       .Use = "runner",
       .Short = "Install, upgrade, and manage the Gitea Actions Runner"},
      {.Path = {"runner", "install"},
       .Use = "install",
       .Short = fmt::format("Install the Gitea Actions Runner from {}", gitea::kDownloadHost),
       .Long = fmt::format(fmt::runtime(kInstallLong), fmt::arg("host", gitea::kDownloadHost)),
       .Positional = kAnyArgs,
       .Flags = {{"executor", 0, FlagKind::Text,
                  "executor mode (required): host|docker|docker-rootless|podman|dind-rootless"},
                 {"yes", 'y', FlagKind::Bool, "do not prompt for confirmation"},
                 {"to", 0, FlagKind::Text,
                  "specific version to install, e.g. v1.0.6 (default: latest stable)"},
                 {"data-dir", 0, FlagKind::Text,
                  "override the runner's working directory (default: /var/lib/gitea-runner) — set "
                  "to a mounted volume for the runner's .runner and config.yaml"},
                 {"rewrite-unit", 0, FlagKind::Bool,
                  "replace a gitea-runner.service unit file hovrel did not write (default: such a "
                  "unit is preserved on upgrade)"}},
       .Run = runInstall},
      {.Path = {"runner", "register"},
       .Use = "register",
       .Short = "Register the Runner with a Gitea instance and start it",
       .Long = std::string(kRegisterLong),
       .Positional = kAnyArgs,
       .Flags = {{"instance", 0, FlagKind::Text, "Gitea instance URL, e.g. https://gitea.example.com (required)",
                  true},
                 {"token", 0, FlagKind::Text,
                  "registration token from Gitea admin/org/repo settings (exactly one of --token / "
                  "--token-file is required)"},
                 {"token-file", 0, FlagKind::Text,
                  "path to a file containing just the registration token (exactly one of --token / "
                  "--token-file is required; recommended — keeps the token out of shell history and, on "
                  "gitea-runner >= 2.1.0, out of argv too)"},
                 {"name", 0, FlagKind::Text, "runner name shown in the Gitea UI (default: the host's hostname)"},
                 {"labels", 0, FlagKind::Text,
                  "comma-separated labels for this runner, e.g. ubuntu-22.04,host (default: gitea-runner's "
                  "defaults)"},
                 {"data-dir", 0, FlagKind::Text, "runner work directory (must match the value used at install time)"},
                 {"force", 0, FlagKind::Bool, "remove an existing .runner before re-registering"},
                 {"yes", 'y', FlagKind::Bool, "do not prompt for confirmation"}},
       .ExactlyOneOf = {{"token", "token-file"}},
       .Run = runRegister},
      {.Path = {"runner", "config"}, .Use = "config", .Short = "Manage the runner's config.yaml"},
      {.Path = {"runner", "config", "generate"},
       .Use = "generate",
       .Short = "Generate a baseline config.yaml from the installed runner's own defaults",
       .Long = std::string(kConfigGenerateLong),
       .Positional = kAnyArgs,
       .Flags = {{"force", 0, FlagKind::Bool,
                  "overwrite an existing config.yaml (a timestamped backup is kept alongside it)"},
                 {"data-dir", 0, FlagKind::Text,
                  "runner work directory (must match the value used at install time)"}},
       .Run = runConfigGenerate},
  };
  rows.push_back(runnerReconfigureCommand());
  // Taken by non-const reference so that each row can be moved into the table instead of copied.
  for (Command& c : runnerUpgradeAdoptCommands()) rows.push_back(std::move(c));
  return rows;
}

}  // namespace hovrel::cli

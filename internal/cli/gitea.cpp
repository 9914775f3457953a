/*
 * Declares the gitea command group and turns each subcommand's flags into one call on in.ops,
 * whose events RenderEvents writes out and whose verdict it returns. Install, upgrade and
 * enable-https pass RequireYes before anything else, while adopt takes a missing --yes as a dry
 * run. Install and enable-https share servingFlags, servingFlagsOf and buildServingOptsFrom, so a
 * change to a serving flag affects both. The checks made here cover flag combinations and the form
 * of paths; the state of the host is left to the operations.
 */
#include "internal/cli/gitea.hpp"

#include <fmt/format.h>

#include "internal/base/gotext.hpp"
#include "internal/cli/commands.hpp"
#include "internal/cli/confirm.hpp"
#include "internal/cli/render.hpp"
#include "internal/gitea/settings.hpp"

namespace hovrel::cli {

namespace {

// A fmt format string, unlike the other long texts here: giteaCommands fills {host} from
// gitea::kDownloadHost. Because it goes through fmt::runtime, the compiler does not check it. A
// literal brace has to be doubled, or fmt throws while the command rows are being built.
constexpr std::string_view kInstallLong =
    R"(Install Gitea from the official download mirror ({host}).

Verifies the SHA-256 checksum and the GPG signature, creates the git user,
writes a default app.ini, deploys a systemd unit, starts Gitea and runs a
health check. A failed install is rolled back automatically.

Gitea's data (SQLite database, repositories, LFS, attachments, avatars,
indexers, queues, sessions, package uploads) lands under /var/lib/gitea unless
--data-dir relocates the whole tree, typically to a mounted cloud volume. The
binary (/usr/local/bin/gitea) and app.ini (/etc/gitea/app.ini) stay on the
boot disk, so a delayed mount cannot keep systemd from starting the unit.

--serving picks how a fresh install serves:
  behind-proxy   plain HTTP on :3000 (the default), behind nginx, caddy or a
                 tunnel, or directly on an internal network
  https-acme     Gitea terminates TLS itself with built-in Let's Encrypt on
                 :443, :80 answering the challenge and redirecting; needs
                 --domain, --acme-email and the explicit --acme-tos consent to
                 the CA's Terms of Service
  https-manual   Gitea terminates TLS with your certificate; needs --cert-file
                 and --key-file, --https-port defaults to 443

On a host that already runs Gitea, --serving is refused: switch a live
instance with `hovrel gitea enable-https`, which can roll back.

This is destructive and runs unattended; --yes confirms it.)";

// Copied into Long without a fmt pass, so braces need no doubling here. It says that --to and
// --yes are the only flags, which has to stay true of the upgrade row in giteaCommands.
constexpr std::string_view kUpgradeLong =
    R"(Upgrade an installed Gitea to the requested or latest stable version.

A thin wrapper over what `hovrel gitea install --to <version>` does on an
existing install: detect the live install, follow its live paths, swap the
binary, restart, health check, and leave an existing app.ini and a foreign
unit untouched. It adds one thing: when nothing is installed yet it refuses
before touching anything; `hovrel gitea install` stays the command for a
fresh host.

Its only flags are --to and --yes. For --data-dir, --log-dir, --rewrite-unit
or --serving during an in-place upgrade, use `hovrel gitea install --to
<version>`.

This restarts Gitea; --yes confirms it.)";

// The seven flags buildServingOptsFrom reads, as install and enable-https
// both take them; only the help of --serving and --domain differs between
// the two.
std::vector<Flag> servingFlags(std::string servingHelp, std::string domainHelp) {
  // The names have to match the strings servingFlagsOf looks up, since nothing ties the two lists
  // together at compile time. The 443 in the https-port help is text only: no default is set here,
  // and buildServingOptsFrom reads 0 as not given.
  return {
      {"serving", 0, FlagKind::Text, std::move(servingHelp)},
      {"domain", 0, FlagKind::Text, std::move(domainHelp)},
      {"acme-email", 0, FlagKind::Text, "Let's Encrypt account email (https-acme)"},
      {"acme-tos", 0, FlagKind::Bool,
       "explicitly agree to the certificate authority's Terms of Service (https-acme refuses to "
       "run without this consent)"},
      {"https-port", 0, FlagKind::Int, "TLS port for https-manual (default 443)"},
      {"cert-file", 0, FlagKind::Text, "absolute path to the certificate chain (https-manual)"},
      {"key-file", 0, FlagKind::Text, "absolute path to the private key (https-manual)"},
  };
}

// The values are positional, so their order has to follow the members of ServingFlags. Five of the
// seven are texts, and swapping two of them, such as cert-file and key-file, would still compile.
ServingFlags servingFlagsOf(const FlagValues& f) {
  return {f.Text("serving"), f.Text("domain"),    f.Text("acme-email"), f.Bool("acme-tos"),
          f.Int("https-port"), f.Text("cert-file"), f.Text("key-file")};
}

// Confirmation, paths and serving options are settled in this order, and the first failure returns
// before InstallGitea is called. A command line with a relative --data-dir and no --yes therefore
// reports only the missing --yes.
base::Status runInstall(const Invocation& in) {
  if (auto s = RequireYes(in, "is destructive"); !s) return s;
  auto paths = buildGiteaInstallPaths(in.flags.Text("data-dir"), in.flags.Text("log-dir"));
  if (!paths) return base::Fail(paths.error());
  auto serving = buildServingOptsFrom(servingFlagsOf(in.flags));
  if (!serving) return base::Fail(serving.error());
  // Version stays empty when --to is absent, and Paths stays nullopt when neither directory flag
  // is given, so the operation can tell "not chosen" from a chosen value.
  core::InstallOpts opts{.Version = in.flags.Text("to"),
                         .Paths = *paths,
                         .RewriteUnit = in.flags.Bool("rewrite-unit"),
                         .Serving = *serving};
  return RenderEvents(in.out, in.ops.InstallGitea(in.ctx, std::move(opts)));
}

// Does not look for an existing install itself; that refusal is left to UpgradeGitea. An absent
// --to goes on as an empty Version.
base::Status runUpgrade(const Invocation& in) {
  if (auto s = RequireYes(in, "is destructive"); !s) return s;
  return RenderEvents(in.out, in.ops.UpgradeGitea(in.ctx, {.Version = in.flags.Text("to")}));
}

constexpr std::string_view kEnableHTTPSLong =
    R"(Switch a running Gitea from plain HTTP to serving HTTPS itself, without
reinstalling.

Two targets via --serving:
  https-acme     built-in Let's Encrypt on :443, :80 answering the ACME
                 challenge and redirecting; needs --domain, --acme-email and
                 the explicit --acme-tos consent
  https-manual   your certificate via --cert-file/--key-file, --https-port
                 defaults to 443

The switch rewrites the [server] section atomically with a backup, restarts
Gitea and runs its health check; any failure (certificate not issued, DNS not
pointing here yet, port not bindable) rolls back to the working HTTP
configuration.

Binding a port below 1024 as the git user needs CAP_NET_BIND_SERVICE on the
unit: hovrel's own unit grants it; a hand-written unit without it is a hard
stop unless --grant-caps deploys a drop-in owned by hovrel (the unit file
itself is never edited).

This restarts Gitea; --yes confirms it.)";

// Uses the same flag reading and combination checks as runInstall, then narrows the result to the
// two HTTPS profiles. All of this happens before EnableHTTPS is called, so a bad flag cannot cause
// a restart.
base::Status runEnableHTTPS(const Invocation& in) {
  if (auto s = RequireYes(in, "restarts Gitea"); !s) return s;
  auto serving = buildServingOptsFrom(servingFlagsOf(in.flags));
  if (!serving) return base::Fail(serving.error());
  // buildServingOptsFrom turns an empty profile into behind-proxy, so this one comparison catches
  // both an omitted --serving and an explicit --serving behind-proxy.
  if (serving->Profile == "behind-proxy") {
    return base::Failf(
        "pass --serving https-acme or --serving https-manual — enable-https switches TO https");
  }
  core::EnableHTTPSOpts opts{.Serving = *serving, .GrantCaps = in.flags.Bool("grant-caps")};
  return RenderEvents(in.out, in.ops.EnableHTTPS(in.ctx, std::move(opts)));
}

// Starts from the seven shared flags and appends the two that servingFlags leaves out. The
// --domain help differs from install's because a running instance already has a DOMAIN to fall
// back on.
std::vector<Flag> enableHTTPSFlags() {
  std::vector<Flag> flags = servingFlags(
      "target profile: https-acme (built-in Let's Encrypt) or https-manual (your certificate)",
      "host name Gitea serves on (DOMAIN/ROOT_URL); required for https-acme, defaults to the "
      "live config's DOMAIN otherwise");
  flags.push_back({"grant-caps", 0, FlagKind::Bool,
                   "consent to deploying a hovrel-owned drop-in granting CAP_NET_BIND_SERVICE when the unit "
                   "lacks it (your unit file is never edited)"});
  flags.push_back({"yes", 'y', FlagKind::Bool, "do not prompt for confirmation (the switch restarts Gitea)"});
  return flags;
}

constexpr std::string_view kAdoptLong =
    R"(Adopt an existing Gitea installation (set up by hand or by another tool)
without moving any data, normalising the management around it:

  - extracts the four managed secrets from app.ini into
    /etc/gitea/secrets.ini with the same values (no restart, no change of
    behaviour), which turns the doctor's secrets probe green and unlocks
    `hovrel secrets check` and rotate;
  - tightens a world-readable app.ini to 0640;
  - with --emit-template, writes a secrets-free app.ini.tmpl derived from the
    live configuration, to commit to git for the declarative loop
    (`config apply --template`, `secrets rotate --template`).

Paths never move. Without --yes this is a dry run that prints the plan and
changes nothing; the template is pure output and is written even in a dry
run.)";

// There is no RequireYes here on purpose of the dry run: without --yes, Apply is false and the
// operation still runs to print its plan. EmitTemplate is passed whether or not --yes is given,
// which lets a dry run write the template.
base::Status runAdopt(const Invocation& in) {
  core::AdoptOpts opts{.Apply = in.flags.Bool("yes"),
                       .EmitTemplate = in.flags.Text("emit-template"),
                       .NormalizeUnit = in.flags.Bool("unit")};
  return RenderEvents(in.out, in.ops.AdoptGitea(in.ctx, std::move(opts)));
}

// Here --yes selects between planning and applying, while in the other gitea commands its absence
// is a refusal. The help texts say so, and runAdopt reads all three flags by these names.
std::vector<Flag> adoptFlags() {
  return {
      {"yes", 'y', FlagKind::Bool, "apply the plan (default: dry-run — print it and change nothing)"},
      {"emit-template", 0, FlagKind::Text,
       "write a secrets-free app.ini.tmpl derived from the live config to this path (pure output "
       "— written even in a dry-run)"},
      {"unit", 0, FlagKind::Bool,
       "also normalize a hand-written gitea.service to the managed-base + operator-drop-in canon "
       "— effective-property equivalence is proven via systemd, with automatic rollback on any "
       "unexpected difference"},
  };
}

}  // namespace

// An empty value passes because it stands for a flag that was not given. Otherwise only the first
// character counts: "/mnt/data" passes and "data" is refused. The path is neither normalised nor
// looked up on disk.
base::Status validateAbsolutePath(const std::string& flag, const std::string& value) {
  if (value.empty() || value.front() == '/') return base::Ok();
  return base::Failf("{} must be an absolute path, got {}", flag, base::Quote(value));
}

// Has three outcomes: an error for a relative path, nullopt when neither flag is given, and
// otherwise a full set of paths. nullopt is kept apart from the defaults so that the operation can
// see that the operator chose nothing.
base::Result<std::optional<core::Paths>> buildGiteaInstallPaths(const std::string& dataDir,
                                                                 const std::string& logDir) {
  if (dataDir.empty() && logDir.empty()) return std::nullopt;
  if (auto s = validateAbsolutePath("--data-dir", dataDir); !s) return base::Fail(s.error());
  if (auto s = validateAbsolutePath("--log-dir", logDir); !s) return base::Fail(s.error());
  // Begins with the defaults so that a single flag changes a single path: with only --log-dir
  // /mnt/log, LogDir becomes /mnt/log and WorkDir keeps its default.
  core::Paths p = core::DefaultPaths();
  if (!dataDir.empty()) p.WorkDir = dataDir;
  if (!logDir.empty()) p.LogDir = logDir;
  return p;
}

// Copies the flags and then refuses those that do not belong to the chosen profile, so a misplaced
// flag is reported instead of being silently dropped. It looks for flags too many, not for flags
// missing: https-acme without --domain passes through here. A text counts as given when it is not
// empty, and the port when it is not 0.
base::Result<core::ServingOpts> buildServingOptsFrom(const ServingFlags& f) {
  core::ServingOpts o{.Profile = f.Profile,
                      .Domain = f.Domain,
                      .ACMEEmail = f.ACMEEmail,
                      .AcceptTOS = f.AcceptTOS,
                      .HTTPSPort = f.HTTPSPort,
                      .CertFile = f.CertFile,
                      .KeyFile = f.KeyFile};
  if (f.Profile.empty() || f.Profile == "behind-proxy") {
    // Writes the default out by name, so callers compare against one spelling and do not have to
    // handle an empty profile.
    o.Profile = "behind-proxy";
    // Domain is left out of this test because a host name is also meaningful behind a proxy;
    // --domain alone is accepted with no --serving at all.
    if (!f.ACMEEmail.empty() || f.AcceptTOS || f.HTTPSPort != 0 || !f.CertFile.empty() ||
        !f.KeyFile.empty()) {
      return base::Failf(
          "--acme-email/--acme-tos/--https-port/--cert-file/--key-file are only meaningful with "
          "--serving https-acme or https-manual");
    }
    return o;
  }
  if (f.Profile == "https-acme") {
    // For example, --serving https-acme --https-port 8443 is refused here, since this profile has
    // fixed ports. An explicit --https-port 0 looks the same as no flag and passes.
    if (f.HTTPSPort != 0 || !f.CertFile.empty() || !f.KeyFile.empty()) {
      return base::Failf(
          "--https-port/--cert-file/--key-file belong to --serving https-manual; https-acme "
          "serves on the fixed 443/80 pair with an issued certificate");
    }
    return o;
  }
  if (f.Profile == "https-manual") {
    if (!f.ACMEEmail.empty() || f.AcceptTOS) {
      return base::Failf("--acme-email/--acme-tos belong to --serving https-acme");
    }
    // Empty paths pass validateAbsolutePath, so this catches relative paths but not absent ones.
    // An HTTPSPort of 0 also goes on unchanged, without 443 being filled in.
    if (auto s = validateAbsolutePath("--cert-file", f.CertFile); !s) return base::Fail(s.error());
    if (auto s = validateAbsolutePath("--key-file", f.KeyFile); !s) return base::Fail(s.error());
    return o;
  }
  // Profile names are compared exactly, so a different case such as "HTTPS-ACME" ends here too.
  return base::Failf("unknown --serving profile {} (want behind-proxy, https-acme or https-manual)",
                     base::Quote(f.Profile));
}

// Builds the group row, which has no Run of its own, and the four subcommands. Each subcommand
// takes kAnyArgs and no handler reads positional words, so extra words are accepted and ignored.
std::vector<Command> giteaCommands() {
  std::vector<Flag> installFlags = {
      {"to", 0, FlagKind::Text, "specific version to install, e.g. v1.26.1 (default: latest stable)"},
      {"yes", 'y', FlagKind::Bool, "do not prompt for confirmation"},
      {"data-dir", 0, FlagKind::Text,
       "override Gitea's work directory (default: /var/lib/gitea) — set to a mounted volume for "
       "the SQLite DB, repositories, LFS, attachments, avatars, indexers, queues, sessions, and "
       "package uploads"},
      {"log-dir", 0, FlagKind::Text, "override Gitea's log directory (default: /var/log/gitea)"},
      {"rewrite-unit", 0, FlagKind::Bool,
       "replace a gitea.service unit file hovrel did not write (default: such a unit is "
       "preserved on upgrade — binary swap + restart only)"},
  };
  // The vector returned by servingFlags lives until the loop ends, so binding to its elements by
  // non-const reference and moving them out is valid. The flags land after install's own, in the
  // order servingFlags lists them.
  for (Flag& f : servingFlags("serving profile for a fresh install: behind-proxy (default, HTTP :3000), "
                              "https-acme (built-in Let's Encrypt on :443) or https-manual (your certificate)",
                              "host name Gitea serves on (DOMAIN/ROOT_URL); required for https-acme")) {
    installFlags.push_back(std::move(f));
  }

  return {
      {.Path = {"gitea"},
       .Use = "gitea",
       .Short = "Install, upgrade, and manage the Gitea binary and its systemd unit"},
      {.Path = {"gitea", "install"},
       .Use = "install",
       .Short = fmt::format("Install Gitea from {}", gitea::kDownloadHost),
       .Long = fmt::format(fmt::runtime(kInstallLong), fmt::arg("host", gitea::kDownloadHost)),
       .Positional = kAnyArgs,
       .Flags = std::move(installFlags),
       .Run = runInstall},
      {.Path = {"gitea", "upgrade"},
       .Use = "upgrade",
       .Short = "Upgrade an already-installed Gitea",
       .Long = std::string(kUpgradeLong),
       .Positional = kAnyArgs,
       .Flags = {{"to", 0, FlagKind::Text,
                  "specific version to upgrade to, e.g. v1.26.1 (default: latest stable)"},
                 {"yes", 'y', FlagKind::Bool, "do not prompt for confirmation"}},
       .Run = runUpgrade},
      {.Path = {"gitea", "enable-https"},
       .Use = "enable-https",
       .Short = "Switch a live HTTP install to serving HTTPS, with rollback",
       .Long = std::string(kEnableHTTPSLong),
       .Positional = kAnyArgs,
       .Flags = enableHTTPSFlags(),
       .Run = runEnableHTTPS},
      {.Path = {"gitea", "adopt"},
       .Use = "adopt",
       .Short = "Bring an existing hand-rolled Gitea install under hovrel management",
       .Long = std::string(kAdoptLong),
       .Positional = kAnyArgs,
       .Flags = adoptFlags(),
       .Run = runAdopt},
  };
}

}  // namespace hovrel::cli

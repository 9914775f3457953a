// Gitea install and in-place upgrade: one pipeline that checks the host,
// finds out whether Gitea is already there (and then keeps its paths, data,
// account and, unless told otherwise, its unit), brings in a verified
// release, swaps it in, and only declares success once the new Gitea answers
// with the version just installed. Every failure after the first change is
// undone before Failed (rollback.cpp beside this file).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>

#include "internal/base/atomicfile.hpp"
#include "internal/base/dir.hpp"
#include "internal/base/durable.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/regularfile.hpp"
#include "internal/config/defaults.hpp"
#include "internal/core/accountdir.hpp"
#include "internal/core/binarysnapshot.hpp"
#include "internal/core/capabilities.hpp"
#include "internal/core/core.hpp"
#include "internal/core/gitea/download.hpp"
#include "internal/core/gitea/rollback.hpp"
#include "internal/core/gitea/inspect.hpp"
#include "internal/core/gitea/unitview.hpp"
#include "internal/core/operation.hpp"
#include "internal/core/secrets/keeper.hpp"
#include "internal/core/secrets/keygate.hpp"
#include "internal/gitea/settings.hpp"
#include "internal/gitea/unit.hpp"
#include "internal/core/gitea/serving.hpp"
#include "internal/osuser/manager.hpp"
#include "internal/secrets/file.hpp"
#include "internal/state/store.hpp"

namespace hovrel::core {
namespace {

constexpr const char* kUnit = gitea::kUnitName;
constexpr const char* kServiceUser = "git";
constexpr service::Scope kSystem = service::Scope::System;

struct runIDs {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The working values of one run; shared with its undo, which runs after the
// body has returned.
struct installRun {
  Paths paths;  // effective: the options' or the Core's, then the live install's
  installState st;
  bool existing = false;
  // The account Gitea runs as: "git" on a fresh host; on an existing install
  // the one it already runs as, since handing a live data directory to
  // another account breaks Gitea.
  std::string runUser = kServiceUser;
  std::string runGroup = kServiceUser;
  // The verified download, and from the "binary" stage on the executable it
  // became.
  HeldBinary binary;
  // runUser's uid and its primary gid, once the "directories" stage has
  // looked them up.
  runIDs ids;
};

base::Result<unsigned> parseID(const std::string& text, std::string_view what, const std::string& user) {
  auto v = base::ParseDecimal<unsigned>(text);
  if (!v) return base::Failf("parsing the {} of {}: invalid number {}", what, user, text);
  return *v;
}

base::Result<runIDs> lookupRunAccount(const Core& c, const std::string& user) {
  auto acct = c.host().lookupUser(user);
  if (!acct) return base::Failf("looking up the {} user: {}", user, acct.error());
  auto uid = parseID(acct->Uid, "uid", user);
  if (!uid) return uid.error();
  auto gid = parseID(acct->Gid, "gid", user);
  if (!gid) return gid.error();
  return runIDs{.uid = *uid, .gid = *gid};
}

base::Status preflight(const Core& c) {
  // The lookup's own error says no more than the message below.
  if (!c.host().lookPath("git")) {
    return base::Failf(
        "core: `git` is required by Gitea at runtime but not found on PATH — install it first "
        "(e.g. `apt-get install git` on Debian/Ubuntu, `dnf install git` on Rocky/RHEL)");
  }
  return base::Ok();
}

// The account of an existing install: the inspected user, and the unit's
// Group= when the unit runs as that user.
void adoptRunAccount(const Core& c, const base::Context& ctx, const GiteaInspection& insp, installRun& r) {
  r.runUser = insp.RunUser.empty() ? kServiceUser : insp.RunUser;
  r.runGroup = r.runUser;
  if (!insp.UnitPresent) return;
  auto text = readUnit(c, kUnit, kSystem);
  if (!text) return;  // the inspection read it a moment ago; the user is still right
  const unitFacts facts = readUnitView(c, ctx, kUnit, *text).Runs;
  if (facts.User == r.runUser && !facts.Group.empty()) r.runGroup = facts.Group;
}

// The directory a path names, as the "directories" stage makes it: "." and
// ".." taken lexically, no trailing slash.
std::filesystem::path dirPath(const std::string& path) {
  std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  if (p.filename().empty()) p = p.parent_path();
  return p;
}

// How far the "directories" stage gets toward a directory before it has to
// create one: the walk the layer makes, from "/" one component at a time,
// following only a link root alone could have planted. A link Gitea's
// account planted in its own tree thus ends the walk where it stands, as it
// ends the stage's.
struct dirReach {
  bool Exists = false;         // the name is taken: the stage makes nothing there
  std::optional<uid_t> Owner;  // otherwise, of the nearest directory reached
};

dirReach reach(const std::filesystem::path& dir) {
  const std::filesystem::path rel = dir.relative_path();
  if (rel.empty()) return {.Exists = true};
  auto at = base::Dir::Open("/");
  if (!at) return {};
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    const std::string name = it->string();
    // Missing, or not to be looked at: nothing below is known, so the
    // directory reached so far decides.
    if (!at->Stat(name)) break;
    if (std::next(it) == rel.end()) return {.Exists = true};
    auto next = at->OpenDir(name);
    // A link the layer does not follow, or a file: the stage cannot pass it
    // either.
    if (!next) break;
    at = std::move(next);
  }
  auto self = at->StatSelf();
  if (!self) return {};
  return {.Owner = self->st_uid};
}

// app.ini is Gitea's account's to write, so a directory it names that does
// not exist yet is made for that account only inside the account's own tree
// or at the install's own default places. Anywhere else root would hand the
// account a new place among root's ("[log] ROOT_PATH =
// /etc/systemd/system/ssh.service.d", a drop-in whose ExecStartPre= then runs
// as root).
base::Status refuseForeignAppDirs(const Core& c, const GiteaInspection& insp, const std::string& runUser) {
  struct named {
    std::string_view key;
    const std::string& value;
  };
  const std::filesystem::path defaults[] = {dirPath(c.paths().WorkDir), dirPath(c.paths().LogDir)};
  for (const named& p : {named{"WORK_PATH", insp.ConfigWorkPath}, named{"[log] ROOT_PATH", insp.ConfigLogPath}}) {
    if (p.value.empty()) continue;
    const std::filesystem::path dir = dirPath(p.value);
    if (std::ranges::find(defaults, dir) != std::end(defaults)) continue;
    const dirReach end = reach(dir);
    if (end.Exists) continue;
    // An account the host cannot look up owns nothing yet.
    if (auto ids = lookupRunAccount(c, runUser); ids && end.Owner == ids->uid) continue;
    return base::Failf(
        "core: app.ini sets {} = {}, which does not exist and lies outside Gitea's own directories — "
        "create it owned by the account Gitea runs as, or correct app.ini, then re-run",
        p.key, p.value);
  }
  return base::Ok();
}

// One file under two names: the same text, or a link root placed that
// leads to it.
bool sameExecutable(const std::string& a, const std::string& b) {
  if (std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal()) return true;
  auto fa = base::OpenRegularFile(a);
  auto fb = base::OpenRegularFile(b);
  return fa && fb && fa->Stat.st_dev == fb->Stat.st_dev && fa->Stat.st_ino == fb->Stat.st_ino;
}

// A hand-written unit that the run keeps runs whatever its ExecStart names,
// and a drop-in's ExecStart= outlives even a rewritten unit file. Where that
// is not the executable the run replaces, the new release would land where
// nothing runs it and the restart would bring back the old Gitea: the health
// check then times out on the old version or, where the version endpoint asks
// for a sign-in, passes on healthz alone.
base::Status refuseForeignUnitExecutable(const Core& c, const base::Context& ctx, const InstallOpts& opts,
                                         const GiteaInspection& insp, const std::string& binary) {
  if (!insp.UnitPresent) return base::Ok();
  auto text = readUnit(c, kUnit, kSystem);
  if (!text) return base::Failf("core: reading the existing unit: {}", text.error());
  const unitView view = readUnitView(c, ctx, kUnit, *text);
  const bool dropInExec = view.File.Command != view.Runs.Command;
  if ((insp.UnitOurs || opts.RewriteUnit) && !dropInExec) return base::Ok();
  auto runs = unitExecutable(kUnit, view.Runs);
  if (!runs) return runs.error();
  if (sameExecutable(*runs, binary)) return base::Ok();
  if (dropInExec) {
    return base::Failf(
        "core: a drop-in of gitea.service makes it run {}, not {} where hovrel installs Gitea — an upgrade "
        "would leave the unit running that executable; remove the ExecStart= override from gitea.service's "
        "drop-ins (`systemctl cat gitea.service` lists them), run `systemctl daemon-reload`, then re-run",
        *runs, binary);
  }
  return base::Failf(
      "core: gitea.service runs {}, not {} where hovrel installs Gitea, and hovrel did not write that unit — "
      "an upgrade would leave the unit running the old executable; run `hovrel gitea adopt --unit --yes` "
      "first so that hovrel manages the unit (or pass --rewrite-unit to replace it with hovrel's template)",
      *runs, binary);
}

base::Result<GiteaInspection> inspect(Op& op, const InstallOpts& opts, installRun& r) {
  const Core& c = *op.core();
  GiteaInspection insp = c.InspectGiteaInstall(op.Ctx());
  if (auto s = refuseRelativeConfig(insp); !s) return s.error();
  if (auto s = refuseUnreadableConfig(insp); !s) return s.error();
  if (auto s = refuseRootRunUser(c, insp); !s) return s.error();
  if (auto s = refuseForeignRunUser(c, insp); !s) return s.error();
  if (auto s = refuseRelativeAppPaths(insp); !s) return s.error();
  if (!insp.Installed()) return insp;
  r.existing = true;
  adoptRunAccount(c, op.Ctx(), insp, r);
  if (auto s = refuseForeignAppDirs(c, insp, r.runUser); !s) return s.error();
  op.Log(fmt::format(
      "detected an existing Gitea install ({}; config {}, data {}) — switching to in-place upgrade "
      "semantics",
      insp.BinaryVersion.empty() ? "unknown version" : "v" + insp.BinaryVersion, insp.ConfigPath,
      insp.WorkDir));
  for (const auto& reason : insp.PreserveReasons) op.Log("note: " + reason);
  if (opts.Paths) {
    if (opts.Paths->WorkDir != insp.WorkDir) {
      return base::Failf(
          "core: --data-dir {} contradicts the live install's data directory {} — an upgrade "
          "never moves data; re-run without --data-dir (relocating data is a separate operation)",
          opts.Paths->WorkDir, insp.WorkDir);
    }
    if (opts.Paths->LogDir != insp.LogDir) {
      return base::Failf(
          "core: --log-dir {} contradicts the live install's log directory {} — re-run without "
          "--log-dir",
          opts.Paths->LogDir, insp.LogDir);
    }
  }
  if (auto s = refuseForeignUnitExecutable(c, op.Ctx(), opts, insp, r.paths.Binary); !s) return s.error();
  r.paths.Config = insp.ConfigPath;
  r.paths.WorkDir = insp.WorkDir;
  r.paths.LogDir = insp.LogDir;
  return insp;
}

base::Status ensureUser(Op& op, const installRun& r) {
  osuser::User u{.Name = r.runUser, .System = true, .Home = r.paths.WorkDir, .Shell = "/usr/sbin/nologin"};
  if (auto s = op.core()->deps().Users->EnsureUser(op.Ctx(), u); !s) {
    return base::Failf("core: ensuring the {} user: {}", r.runUser, s.error());
  }
  return base::Ok();
}

// The directory at path for Gitea's account (ensureAccountDir). One that
// exists is handed over only when takeExisting says the operator named it: a
// path that came from app.ini, which Gitea's account can write, must not
// give that account a directory it did not have ("[log] ROOT_PATH = /etc").
base::Status ownedDir(const std::string& path, const runIDs& ids, bool takeExisting) {
  return ensureAccountDir(path, ids.uid, ids.gid, takeExisting);
}

base::Status directories(Op& op, installRun& r) {
  const std::string configDir = std::filesystem::path(r.paths.Config).parent_path().string();
  auto ids = lookupRunAccount(*op.core(), r.runUser);
  if (!ids) return base::Failf("core: setting owner of {}: {}", configDir, ids.error());
  r.ids = *ids;
  // A fresh install's paths are the operator's (flags or defaults); an
  // existing install's come from its unit and app.ini.
  for (const std::string& dir : {configDir, r.paths.WorkDir, r.paths.LogDir}) {
    if (auto s = ownedDir(dir, r.ids, !r.existing); !s) return s;
  }
  return base::Ok();
}

base::Status swapBinary(const base::Context& ctx, installRun& r) {
  auto placed = placeHeldBinary(ctx, r.binary, "core: setting the binary mode", "core: installing the binary");
  r.st.binaryDeployed = r.binary.Placed;
  return placed;
}

// Nothing stands at path: the "config" stage writes its default there.
bool noFileAt(const std::string& path) {
  auto st = base::StatEntry(path);
  return !st && st.error().IsNotFound();
}

// The SECRET_KEY a default app.ini names. Over a database that already
// holds values (app.ini went, the data stayed), one without a key would
// have Gitea run with its built-in key while the values are under the one
// secrets.ini holds: that key goes into app.ini when the key gate finds
// every value opens under it, Gitea's built-in one (for values never moved
// off it) when that opens them all instead; otherwise the install refuses.
// Empty for no key: a host whose database is not there yet, or holds no
// value. The last look is taken with Gitea stopped (stop), and the install's
// undo starts it again.
base::Result<std::string> defaultAppINIKey(Op& op, installRun& r, const config::Defaults& d, bool stop) {
  auto plain = config::RenderDefault(d);
  // A default that cannot be rendered fails the "config" stage, in its words.
  if (!plain) return std::string();
  auto doc = config::ParseBytes(*plain);
  if (!doc || namesNoDatabaseYet(*doc)) return std::string();
  if (stop) {
    auto stopped = stopGiteaForGate(op, false);
    if (!stopped) return stopped.error();
    r.st.stoppedForGate = r.st.stoppedForGate || *stopped;
  }
  const std::string builtIn(gitea::kFallbackSecretKey);
  std::vector<std::string> candidates;
  if (auto s = secrets::Read(r.paths.Secrets); s && !s->SecretKey.empty()) candidates.push_back(s->SecretKey);
  if (std::ranges::find(candidates, builtIn) == candidates.end()) candidates.push_back(builtIn);
  std::optional<base::Error> refusal;
  for (const std::string& key : candidates) {
    config::Defaults with = d;
    if (key != builtIn) with.SecretKey = key;
    auto text = config::RenderDefault(with);
    if (!text) return text.error();
    auto f = passKeyGate(
        op, keyGate{.AppINIText = *text,
                    .Resulting = key,
                    .Others = {giteaBuiltInKey()},
                    .Subject = fmt::format("app.ini is missing and a default one would run Gitea with {}",
                                           key == builtIn ? "its built-in SECRET_KEY"
                                                          : "the SECRET_KEY of " + r.paths.Secrets),
                    .Fix = "put back an app.ini that names the SECRET_KEY they are under (`hovrel restore` puts "
                           "back a backup's), then re-run",
                    .Quiet = stop || refusal.has_value()});
    if (f) return f->Values > 0 ? with.SecretKey : std::string();
    if (!refusal) refusal = f.error();
  }
  return base::Fail(*refusal);
}

// Before anything changes: an install that would refuse over the data it
// finds refuses before the download.
base::Status checkDefaultAppINIKey(Op& op, const InstallOpts& opts, installRun& r) {
  if (!noFileAt(r.paths.Config)) return base::Ok();
  config::Defaults d = servingDefaults(r.paths, opts.Serving);
  d.RunUser = r.runUser;
  auto key = defaultAppINIKey(op, r, d, false);
  if (!key) return key.error();
  return base::Ok();
}

base::Status writeConfig(Op& op, const InstallOpts& opts, installRun& r) {
  config::Defaults d = servingDefaults(r.paths, opts.Serving);
  // Gitea refuses to start when RUN_USER is not the account it runs as.
  d.RunUser = r.runUser;
  if (noFileAt(r.paths.Config)) {
    auto key = defaultAppINIKey(op, r, d, true);
    if (!key) return key.error();
    d.SecretKey = *key;
    // The key Gitea is about to run with is kept before the file names it.
    const std::string inForce = key->empty() ? std::string(gitea::kFallbackSecretKey) : *key;
    if (auto s = keepKeysInPlay(*op.core(), {inForce}); !s) return s;
  }
  // Owner and mode go on before the file takes its name in git's directory.
  auto written = config::EnsureDefault(r.paths.Config, d, r.ids.uid, r.ids.gid);
  if (!written) return base::Failf("core: writing app.ini: {}", written.error());
  r.st.configWritten = *written;
  if (!*written) op.Log("app.ini already exists — keeping it");
  if (*written) {
    // Read back before Gitea starts: only these bytes are the run's to remove.
    auto bytes = base::ReadRegularFile(r.paths.Config);
    if (!bytes) return base::Failf("core: writing app.ini: {}", bytes.error());
    r.st.configBytes = std::move(*bytes);
  }
  return base::Ok();
}

// Keeps the text of a hand-written unit that --rewrite-unit is about to
// replace, both in the state store (for the operator) and for the undo.
base::Status keepForeignUnit(Op& op, installRun& r) {
  const Core& c = *op.core();
  auto text = readUnit(c, kUnit, kSystem);
  if (!text) return base::Failf("core: reading the existing unit: {}", text.error());
  // Beside the previous executable when the run saved one: what the run
  // replaced is found in one place.
  const std::filesystem::path saving = std::filesystem::path(r.st.snapshotPath).parent_path();
  auto snap = saving.empty() ? c.store()->Snapshot() : base::Result<state::Snapshot>(state::Snapshot(saving));
  if (!snap) return base::Failf("core: creating snapshot: {}", snap.error());
  auto saved = snap->SaveBytes(kUnit, *text, 0644);
  if (!saved) return base::Failf("core: snapshotting {}: {}", kUnit, saved.error());
  r.st.prevUnit = std::move(*text);
  op.Log("previous gitea.service saved to " + saved->string());
  return base::Ok();
}

base::Status deployService(Op& op, const InstallOpts& opts, const GiteaInspection& insp,
                           installRun& r) {
  if (insp.UnitPresent && !insp.UnitOurs && !opts.RewriteUnit) {
    op.Log(
        "preserving the existing gitea.service (not written by hovrel) — the unit stays "
        "byte-identical; pass --rewrite-unit to replace it with hovrel's template");
    return base::Ok();
  }
  const Core& c = *op.core();
  gitea::UnitParams p{.User = r.runUser,
                      .Group = r.runGroup,
                      .Home = r.paths.WorkDir,
                      .WorkingDirectory = r.paths.WorkDir,
                      .BinaryPath = r.paths.Binary,
                      .ConfigPath = r.paths.Config,
                      .LogDir = r.paths.LogDir};
  auto unit = renderGiteaUnit(c, p);
  if (!unit) return base::Failf("core: rendering the unit: {}", unit.error());
  if (insp.UnitPresent && !insp.UnitOurs) {
    if (auto s = keepForeignUnit(op, r); !s) return s;
  }
  service::Manager& units = *c.deps().Units;
  if (auto s = units.DeployUnit(kUnit, *unit, kSystem); !s) {
    return base::Failf("core: deploying the unit: {}", s.error());
  }
  r.st.unitDeployed = true;
  r.st.unitPreexisted = insp.UnitPresent;
  if (auto s = units.DaemonReload(op.Ctx(), kSystem); !s) {
    return base::Failf("core: reloading systemd: {}", s.error());
  }
  return base::Ok();
}

base::Status start(Op& op, installRun& r) {
  if (auto s = op.core()->deps().Units->Restart(op.Ctx(), kUnit); !s) {
    return base::Failf("core: starting Gitea: {}", s.error());
  }
  r.st.started = true;
  return base::Ok();
}

base::Status healthCheck(Op& op, const installRun& r, const gitea::Version& version) {
  // The Core's prober reads the default app.ini; this install's may be
  // elsewhere, and probing the wrong port would roll back a good upgrade.
  auto prober = HealthProberFor(op.core()->deps().Prober, r.paths.Config);
  if (!prober) return base::Failf("core: health check failed: no health prober is wired");
  if (auto s = prober->Probe(op.Ctx(), version); !s) {
    return base::Failf("core: health check failed: {}", s.error());
  }
  return base::Ok();
}

void enable(Op& op) {
  auto s = op.Stage("enable", [&] { return op.core()->deps().Units->Enable(op.Ctx(), kUnit); });
  if (!s) {
    op.Warn(fmt::format(
        "could not enable {} for boot ({}) — Gitea is running now but will not start "
        "automatically after a reboot; enable it manually with `systemctl enable {}`",
        kUnit, s.error(), kUnit));
  }
}

base::Result<std::string> installPipeline(Op& op, const InstallOpts& opts) {
  const Core& c = *op.core();
  auto run = std::make_shared<installRun>();
  installRun& r = *run;
  r.paths = opts.Paths.value_or(c.paths());
  op.OnRollback([core = op.core(), run](Rollback& rb) {
    // A verified download that never replaced anything is of no further use.
    discardStagedBinary(run->binary);
    rollbackInstall(*core, rb, run->paths, run->st, run->binary);
  });

  if (auto s = op.Stage("preflight", [&] { return preflight(c); }); !s) return s.error();
  auto insp = op.Stage("inspect", [&]() -> base::Result<GiteaInspection> {
    auto i = inspect(op, opts, r);
    if (!i) return i;
    if (auto s = checkDefaultAppINIKey(op, opts, r); !s) return s.error();
    return i;
  });
  if (!insp) return insp.error();
  if (r.existing) {
    r.st.prevVersion = insp->BinaryVersion;
    auto active = c.deps().Units->IsActive(op.Ctx(), kUnit);
    if (!active) {
      op.Warn(fmt::format("could not determine whether gitea.service is active: {}", active.error()));
    } else {
      r.st.wasActive = *active;
    }
  }
  if (auto s = servingPreflight(op, opts, *insp); !s) return s.error();
  auto version = resolveVersion(op, opts);
  if (!version) return version.error();
  if (r.existing && !insp->BinaryVersion.empty()) {
    op.Log(fmt::format("upgrading Gitea v{} → {} in place", insp->BinaryVersion, *version));
  }
  if (auto s = downloadBinary(op, r.paths, *version, r.binary); !s) return s.error();

  if (auto s = op.Stage("system user", [&] { return ensureUser(op, r); }); !s) return s.error();
  if (auto s = op.Stage("directories", [&] { return directories(op, r); }); !s) return s.error();
  if (auto s = snapshotExistingBinary(op, r.paths.Binary, r.st.snapshotPath); !s) return s.error();
  // The last moment a cancel leaves the executable untouched.
  if (auto s = cancelled(op.Ctx()); !s) return s.error();
  if (auto s = op.Stage("binary", [&] { return swapBinary(op.Ctx(), r); }); !s) return s.error();
  if (auto s = op.Stage("config", [&] { return writeConfig(op, opts, r); }); !s) return s.error();
  if (auto s = op.Stage("service", [&] { return deployService(op, opts, *insp, r); }); !s) return s.error();
  if (auto s = op.Stage("start", [&] { return start(op, r); }); !s) return s.error();
  if (auto s = op.Stage("health check", [&] { return healthCheck(op, r, *version); }); !s) return s.error();
  enable(op);
  return fmt::format("Gitea {} installed", *version);
}

}  // namespace

base::Result<EventQueue> Core::InstallGitea(const base::Context& ctx, InstallOpts opts) const {
  return Start(shared_from_this(), ctx,
               {.capacity = kQueueCapacity, .lock = LockRule::First, .writesGiteaConfig = true},
               [opts = std::move(opts)](Op& op) { return installPipeline(op, opts); });
}

base::Result<EventQueue> Core::UpgradeGitea(const base::Context& ctx, InstallOpts opts) const {
  return Start(shared_from_this(), ctx,
               {.capacity = kQueueCapacity, .lock = LockRule::None, .writesGiteaConfig = true},
               [opts = std::move(opts)](Op& op) -> base::Result<std::string> {
                 // Checked before the lock, so that an empty host gets this
                 // answer even while another operation runs.
                 const Core& c = *op.core();
                 if (!c.InspectGiteaInstall(op.Ctx()).Installed()) {
                   return base::Failf(
                       "core: no Gitea installed at {} — nothing to upgrade; run `hovrel gitea "
                       "install` first",
                       c.paths().Binary);
                 }
                 if (auto s = op.AcquireLock(); !s) return s.error();
                 return installPipeline(op, opts);
               });
}

}  // namespace hovrel::core

#include "internal/core/config/engine.hpp"

#include <sys/types.h>

#include <cerrno>

#include "internal/base/atomicfile.hpp"
#include "internal/base/dir.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/regularfile.hpp"
#include "internal/config/apply.hpp"
#include "internal/config/template.hpp"
#include "internal/core/capabilities.hpp"
#include "internal/core/secrets/keeper.hpp"
#include "internal/core/secrets/keygate.hpp"
#include "internal/core/core.hpp"
#include "internal/gitea/unit.hpp"
#include "internal/secrets/mask.hpp"
#include "internal/secrets/secrets.hpp"

namespace hovrel::core {
namespace {

constexpr const char* kGiteaUnit = gitea::kUnitName;
constexpr const char* kServiceUser = "git";

// The account a new app.ini goes to, as the host names it.
base::Result<config::NewFileOwner> serviceAccount(const Core& c) {
  const std::string user = kServiceUser;
  auto acct = c.host().lookupUser(user);
  if (!acct) return base::Failf("looking up the {} user: {}", user, acct.error());
  auto uid = base::ParseDecimal<uid_t>(acct->Uid);
  if (!uid) return base::Failf("parsing the uid of {}: invalid number {}", user, acct->Uid);
  auto gid = base::ParseDecimal<gid_t>(acct->Gid);
  if (!gid) return base::Failf("parsing the gid of {}: invalid number {}", user, acct->Gid);
  return config::NewFileOwner{.Owner = *uid, .Group = *gid};
}

// Whether nothing stands at path; asked without following a link.
bool absent(const std::string& path) {
  auto e = base::Dir::OpenParent(path);
  if (!e) return e.error().IsNotFound();
  auto st = e->Parent.Stat(e->Name);
  return !st && st.error().IsNotFound();
}

// Restore without the restart: the caller decides whether Gitea should pick
// the file up now. The restored file gets the owner and mode the backup
// carries, which are those app.ini had before the change.
// False when nothing was restored that Gitea could be restarted on.
bool restoreOrRemove(Op& op, const std::string& path, const std::string& backup, const std::string& wrote) {
  if (!stillOurs(op, path, wrote)) return false;
  if (backup.empty()) {
    op.Warn("rollback: removing freshly-written " + path);
    auto e = base::Dir::OpenParent(path);
    base::Status removed = e ? e->Parent.Remove(e->Name) : base::Status(base::Fail(e.error()));
    if (!removed && !removed.error().IsNotFound()) {
      op.Warn(fmt::format("rollback: removing app.ini: {}", removed.error()));
    }
    return false;
  }
  op.Warn(fmt::format("rollback: restoring {} → {}", backup, path));
  if (auto s = config::Restore(backup, path); !s) {
    op.Warn(fmt::format("rollback: {}", s.error()));
    return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> readTemplate(const std::string& path) {
  auto text = base::ReadRegularFile(path);
  if (text) return text;
  const base::Error& err = text.error();
  if (err.HasErrno(ELOOP)) {
    if (base::IsSymlinkAt(path)) {
      return base::Failf(
          "core: reading template {}: it is a symbolic link in a directory that another account can write — "
          "hovrel does not follow it; pass the path of the file itself, or keep the template where only root "
          "can write",
          path);
    }
    return base::Failf(
        "core: reading template {}: {} — a directory on its path is a symbolic link that another account "
        "could have planted; pass a path without it",
        path, err);
  }
  if (err.Is(base::kNotRegularFile)) {
    return base::Failf("core: reading template {}: it is not a regular file — pass the path of the template file",
                       path);
  }
  if (err.Is(base::kSeveralLinks)) {
    return base::Failf(
        "core: reading template {}: it has several hard links in a directory that another account can write "
        "— copy it to a directory only root can write and pass the copy",
        path);
  }
  if (err.Is(base::kFileTooLong)) {
    return base::Failf(
        "core: reading template {}: it is larger than {} bytes — an app.ini template is far smaller; check "
        "the template path",
        path, base::kRegularFileLimit);
  }
  return base::Failf("core: reading template {}: {}", path, err);
}

base::Result<config::Document> renderTarget(Op& op, const ApplyConfigOpts& opts) {
  return renderTarget(op, opts, nullptr);
}

base::Result<config::Document> renderTarget(
    Op& op, const ApplyConfigOpts& opts,
    const std::function<base::Status(const config::Document&)>& accept) {
  return op.Stage("render template", [&]() -> base::Result<config::Document> {
    auto text = opts.TemplateText ? base::Result<std::string>(*opts.TemplateText) : readTemplate(opts.TemplatePath);
    if (!text) return text.error();
    op.Log(fmt::format("template {} ({} bytes), {} variable(s)", opts.TemplatePath, text->size(),
                       opts.Vars.size()));
    auto rendered = config::RenderTemplate(*text, opts.Vars);
    if (!rendered) return base::Failf("core: rendering {}: {}", opts.TemplatePath, rendered.error());
    auto doc = config::ParseBytes(*rendered);
    if (!doc) return base::Failf("core: parsing rendered template: {}", doc.error());
    if (accept) {
      if (auto s = accept(*doc); !s) return s.error();
    }
    return std::move(*doc);
  });
}

base::Result<config::Document> parseAppINIAt(Op& op, const std::string& path) {
  return op.Stage("parse current", [&]() -> base::Result<config::Document> {
    std::string text;
    if (auto read = base::ReadRegularFile(path); read) {
      text = std::move(*read);
    } else if (read.error().IsNotFound()) {
      op.Log(path + " does not exist yet — treating as empty");
    } else {
      return base::Failf("core: reading {}: {}", path, read.error());
    }
    auto doc = config::ParseBytes(text);
    if (!doc) return base::Failf("core: parsing {}: {}", path, doc.error());
    return std::move(*doc);
  });
}

std::string Core::ConfigPath() const { return paths().Config; }

base::Result<config::Document> parseCurrentAppINI(Op& op) {
  return parseAppINIAt(op, op.core()->paths().Config);
}

std::vector<config::Change> emitDiff(Op& op, const config::Document& current,
                                     const config::Document& target) {
  return op.Stage("diff", [&] {
    std::vector<config::Change> diff = config::Diff(current, target);
    if (diff.empty()) {
      op.Log("no changes vs current app.ini");
      return diff;
    }
    op.Log(fmt::format("{} change(s):", diff.size()));
    for (const config::Change& ch : diff) {
      config::Change shown = ch;
      shown.OldValue = secrets::Shown(ch.Section, ch.Key, ch.OldValue);
      shown.NewValue = secrets::Shown(ch.Section, ch.Key, ch.NewValue);
      op.Log("  " + shown.String());
    }
    return diff;
  });
}

std::vector<std::string> safeKeysBlocked(const std::vector<config::Change>& changes) {
  std::vector<std::string> out;
  for (const config::Change& ch : changes) {
    if (secrets::IsManagedKey(ch.Section, ch.Key)) out.push_back(fmt::format("[{}] {}", ch.Section, ch.Key));
  }
  return out;
}

namespace {

// Another [database] is another set of rows for Gitea to read, and they may
// be under another key than the one the new app.ini names; another key as
// Gitea reads it (a value it interpolates, one a key it names changes) puts
// the rows under a key Gitea no longer runs with. Either way the key gate
// reads them, Gitea stopped, before the file changes. A SQLite file that is
// not there yet holds none. keyMayChange: the rotation that moves no rows
// (--orphan-encrypted-data-i-understand) changes the key on purpose.
base::Status gateChangeOfRows(Op& op, const std::string& path, const config::Document& target, bool keyMayChange) {
  auto text = base::ReadRegularFile(path);
  // The apply reads the file as "parse current" did; a change of it since
  // is not this step's to judge.
  auto current = config::ParseBytes(text ? *text : std::string());
  const bool sameKey = keyMayChange || !text || (current && secretKeyOf(*current) == secretKeyOf(target));
  if (current && sameDatabase(*current, target) && sameKey) return base::Ok();
  if (namesNoDatabaseYet(target)) return base::Ok();
  auto bytes = target.Bytes();
  if (!bytes) return base::Failf("core: writing {}: {}", path, bytes.error());
  if (auto s = stopGiteaForGate(op); !s) return s.error();
  // No app.ini, no key in force.
  const std::string live = text && current ? secretKeyOf(*current) : std::string();
  auto f = passKeyGate(op, keyGate{.AppINIText = *bytes,
                                   .Resulting = secretKeyOf(target),
                                   .Live = live,
                                   .Subject = current && sameDatabase(*current, target)
                                                  ? "app.ini would have Gitea run with another SECRET_KEY"
                                                  : "app.ini would name another [database]",
                                   .Fix = "keep [database] as it is, or restore a backup whose app.ini names that "
                                          "database together with the SECRET_KEY its values are under"});
  if (!f) return f.error();
  return base::Ok();
}

// gate: whether a change of [database] passes the key gate here; the
// re-encrypting rotation reads and moves its database itself, with Gitea
// already stopped, and undoes in an order of its own.
base::Result<std::string> writeTarget(Op& op, const std::string& path, const config::Document& target,
                                      const WrittenConfig& written, bool gate, bool keyMayChange) {
  return op.Stage("apply", [&]() -> base::Result<std::string> {
    // An install run by another account, or a root:git 0640 app.ini, must
    // keep its owner, and Apply keeps it: only a new file goes to the service
    // user. Either way the owner is set before the file takes its name.
    config::NewFileOwner owner;
    if (absent(path)) {
      auto acct = serviceAccount(*op.core());
      if (!acct) return base::Failf("core: chowning {} after apply: {}", path, acct.error());
      owner = *acct;
    }
    if (gate) {
      if (auto s = gateChangeOfRows(op, path, target, keyMayChange); !s) return s.error();
    }
    // The key the new app.ini would run Gitea with is kept before the file
    // takes its name, as the live one was when the lock was taken.
    if (auto s = keepKeysInPlay(*op.core(), {secretKeyOf(target)}); !s) return s.error();
    // The bytes Apply writes, kept for the undo's check that the file is
    // still this run's.
    auto wrote = target.Bytes();
    if (!wrote) return base::Failf("core: writing {}: {}", path, wrote.error());
    auto applied = config::Apply(path, target, owner);
    if (!applied) return base::Failf("core: writing {}: {}", path, applied.error());
    const std::string backup = applied->string();
    written(backup, *wrote);
    if (!backup.empty()) op.Log("backup written to " + backup);
    return backup;
  });
}

}  // namespace

base::Result<std::string> applyTargetToDiskAt(Op& op, const std::string& path, const config::Document& target,
                                              bool keyMayChange) {
  return writeTarget(
      op, path, target,
      [&op, path](const std::string& backup, const std::string& wrote) {
        op.OnRollback(
            [&op, path, backup, wrote](Rollback& rb) { rollbackConfigAt(op, rb.Ctx(), path, backup, wrote); });
      },
      true, keyMayChange);
}

base::Result<std::string> applyTargetToDisk(Op& op, const config::Document& target, bool keyMayChange) {
  return applyTargetToDiskAt(op, op.core()->paths().Config, target, keyMayChange);
}

base::Result<std::string> applyTargetToDisk(Op& op, const config::Document& target, const WrittenConfig& written) {
  return writeTarget(op, op.core()->paths().Config, target, written, false, true);
}

base::Status restartAndPing(Op& op, const base::Context& ctx) {
  return restartAndPingAt(op, ctx, op.core()->paths().Config);
}

base::Status restartAndPingAt(Op& op, const base::Context& ctx, const std::string& configPath) {
  return op.Stage("restart + health check", [&]() -> base::Status {
    const Core& c = *op.core();
    if (auto s = c.deps().Units->Restart(ctx, kGiteaUnit); !s) {
      return base::Failf("core: restarting {}: {}", kGiteaUnit, s.error());
    }
    op.Log("gitea.service restarted");
    auto prober = HealthProberFor(c.deps().Prober, configPath);
    if (!prober) return base::Ok();
    if (auto s = prober->Ping(ctx); !s) return base::Failf("core: ping after restart: {}", s.error());
    op.Log("Gitea is responding again");
    return base::Ok();
  });
}

bool stillOurs(Op& op, const std::string& path, std::string_view wrote) {
  auto now = base::ReadRegularFile(path);
  if (now && *now == wrote) return true;
  op.LeftAlone(path);
  return false;
}

void rollbackConfigAt(Op& op, const base::Context& ctx, const std::string& path, const std::string& backup,
                      const std::string& wrote) {
  if (!restoreOrRemove(op, path, backup, wrote)) return;
  // Restarts in quick succession (or a config Gitea died on) may have taken
  // the unit past its start limit; systemd would then refuse this restart.
  // A failed reset is not reported on its own: the restart fails with the cause.
  (void)resetFailedUnit(*op.core(), ctx, kGiteaUnit);
  if (auto s = op.core()->deps().Units->Restart(ctx, kGiteaUnit); !s) {
    op.Warn(fmt::format("rollback: restarting gitea.service: {}", s.error()));
  }
}

void putBackConfig(Op& op, const std::string& backup, const std::string& wrote) {
  (void)restoreOrRemove(op, op.core()->paths().Config, backup, wrote);
}

}  // namespace hovrel::core

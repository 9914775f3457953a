#include "internal/core/secrets/reencrypt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <random>
#include <unordered_set>
#include <utility>

#include "internal/base/atomicfile.hpp"
#include "internal/base/dir.hpp"
#include "internal/base/tree.hpp"
#include "internal/core/capabilities.hpp"
#include "internal/core/config/engine.hpp"
#include "internal/core/core.hpp"
#include "internal/core/secrets/guard.hpp"
#include "internal/core/secrets/writeandapply.hpp"
#include "internal/gitea/secretdb/secretdb.hpp"
#include "internal/gitea/unit.hpp"
#include "internal/secrets/file.hpp"
#include "internal/state/store.hpp"

namespace hovrel::core {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGiteaUnit = gitea::kUnitName;
constexpr std::string_view kCopySuffix = ".reencrypt-bak";

// The database file and its copies live in the service account's data
// directory: the account may rename, link or replace any name there at any
// moment. Every step below is relative to that directory, held once; the
// copies are root's files in it, and what stands at a copy's name is put
// back only when it still is one.

base::Status removeIfThere(const base::Dir& dir, const std::string& name) {
  if (auto s = dir.Remove(name); !s && !s.error().IsNotFound()) return s;
  return base::Ok();
}

bool exists(const base::Dir& dir, const std::string& name) { return dir.Stat(name).has_value(); }

// A new file only, created by this process with mode 0600: a link the
// service account planted at the copy's name is never written through, and
// the copy of the secrets-bearing database is readable by root alone.
base::Status copyToNewFile(const base::Dir& dir, const std::string& from, const std::string& to) {
  auto c = base::CopyFile(dir, from, dir, to, {.Mode = 0600, .Fsync = true});
  if (!c) return base::Fail(std::move(c.error().Err));
  return base::Ok();
}

struct fileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0600;
};

// The owner and mode a restored file gets: the database file's, as SQLite
// gives its sidecars; the file being replaced when the database is not a
// regular file; else the directory's owner.
fileOwner ownerFor(const base::Dir& dir, const std::string& name, const std::string& database) {
  for (const std::string* n : {&database, &name}) {
    if (auto st = dir.Stat(*n); st && S_ISREG(st->st_mode)) {
      return {st->st_uid, st->st_gid, static_cast<mode_t>(st->st_mode & 07777)};
    }
  }
  if (auto st = dir.StatSelf()) return {st->st_uid, st->st_gid, 0600};
  return {};
}

// Six characters that make a temporary name hard to plant in advance.
std::string randomPart() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::string out(6, 'x');
  for (char& ch : out) ch = kChars[rd() % (sizeof kChars - 1)];
  return out;
}

// A copy written beside the file it is to replace, not yet renamed over it.
struct stagedCopy {
  std::string tmp;     // names in the held directory
  std::string target;
};

// Gitea opens the file again as soon as it starts: it must see the old
// database whole or not at all, so the copy goes through a temporary file
// and a rename. Only root's own copy is put back: anything else at its name
// was put there by someone else.
base::Result<stagedCopy> stageCopy(const base::Dir& dir, const std::string& from, const std::string& to,
                                   const std::string& database) {
  const fs::path source = dir.PathOf(from);
  auto in = dir.OpenFile(from);
  if (!in) return in.error();
  if (in->Stat.st_uid != ::geteuid()) {
    return base::Failf("open {}: owned by uid {}, not by root — not the copy this run made", source.string(),
                       in->Stat.st_uid);
  }
  const fileOwner o = ownerFor(dir, to, database);
  const base::FileCopyOptions opts{
      .Mode = static_cast<mode_t>(o.mode & 0777), .Owner = o.uid, .Group = o.gid, .Fsync = true};
  for (int attempt = 0;; ++attempt) {
    std::string tmp = "." + to + ".reencrypt-restore-" + randomPart();
    auto c = base::CopyOpenedFile(*in, source, dir, tmp, opts);
    if (c) return stagedCopy{tmp, to};
    const base::CopyFailure& f = c.error();
    if (f.Step != base::CopyStep::Create) return base::Fail(f.Err);
    if (!f.Err.HasErrno(EEXIST) || attempt >= 100) {
      return base::Failf("creating temp file next to {}: {}", dir.PathOf(to).string(), f.Err);
    }
  }
}

// The rows still under the old key, site by site in report order.
std::vector<secretdb::RowRef> rowsUnderOldKey(const secretdb::Report& r, int64_t* neither = nullptr) {
  std::vector<secretdb::RowRef> rows;
  for (const secretdb::SiteReport& s : r.Sites) {
    for (const secretdb::RowRef& row : s.Rows) {
      if (row.Category == secretdb::Category::DecryptsOld) rows.push_back(row);
    }
    if (neither) *neither += s.Neither;
  }
  return rows;
}

// How long reading the rows may wait for the database to show where a
// COMMIT without an answer left them: a session whose client is gone may
// hold its locks until the server notices, and an undo still needs time to
// put files back and start Gitea.
constexpr std::chrono::seconds kCommitOutcomeWait{30};

// The write phase opens the database from the app.ini as it stood when the
// rows were classified, whatever the template did to [database].
const std::string& classifiedIni(const Core& c, const reencryptRollbackState& st) {
  return st.AppINIBackup.empty() ? c.paths().Config : st.AppINIBackup;
}

// One value of the run, the same in every classification.
struct valueID {
  std::string_view Table;
  int64_t PK = 0;
  std::string_view Field;
  friend bool operator==(const valueID&, const valueID&) = default;
};

struct valueIDHash {
  size_t operator()(const valueID& v) const {
    size_t h = std::hash<std::string_view>()(v.Table);
    h = h * 31 + std::hash<int64_t>()(v.PK);
    return h * 31 + std::hash<std::string_view>()(v.Field);
  }
};

base::Error unsettled(std::string why) { return base::Error::FromSentinel(ErrRowsUnsettled, std::move(why)); }

// Whether a transaction that got no definite answer to its COMMIT moved
// the run's values after all: to the new key (forward) or back to the old
// one. One transaction moves all of them or none, so the values, read again
// on a connection of their own once no session writes them any more, tell,
// unless they cannot be read or are not all under one key: the error says
// so, marked ErrRowsUnsettled.
base::Result<bool> committedAfterAll(Op& op, const base::Context& ctx, const reencryptRollbackState& st,
                                     bool forward) {
  const Core& c = *op.core();
  auto [wait, cancel] = base::WithTimeout(ctx, kCommitOutcomeWait);
  auto report = [&, &wait = wait]() -> base::Result<secretdb::Report> {
    auto db = c.deps().SecretDBOpener(wait, classifiedIni(c, st));
    if (!db) return db.error();
    auto r = (*db)->ClassifySettled(wait, st.OldKey, st.NewKey);
    // Nothing was written: what was read, or why not, is the answer.
    (void)(*db)->Close();
    return r;
  }();
  cancel();
  if (!report) {
    return base::Fail(unsettled(
        fmt::format("the outcome of the commit is unknown and reading the rows again failed: {}", report.error())));
  }
  std::unordered_set<valueID, valueIDHash> run;
  run.reserve(st.Rows.size());
  for (const secretdb::RowRef& r : st.Rows) run.insert({r.Table, r.PK, r.Field});
  size_t underNew = 0;
  size_t underOld = 0;
  for (const secretdb::SiteReport& site : report->Sites) {
    for (const secretdb::RowRef& r : site.Rows) {
      if (!run.contains({r.Table, r.PK, r.Field})) continue;
      if (r.Category == secretdb::Category::AlreadyNew) ++underNew;
      if (r.Category == secretdb::Category::DecryptsOld) ++underOld;
    }
  }
  op.Warn(fmt::format(
      "reencrypt: the outcome of the commit was unknown; read again, {} of the {} value(s) open under the new key "
      "and {} under the old one",
      underNew, run.size(), underOld));
  const size_t moved = forward ? underNew : underOld;
  const size_t stayed = forward ? underOld : underNew;
  if (moved == run.size()) return true;
  if (stayed == run.size()) return false;
  return base::Fail(
      unsettled("the outcome of the commit is unknown and the rows read again do not all open under one key"));
}

// Records where a COMMIT of the write phase without a definite answer left
// the rows.
void settleCommit(Op& op, const base::Context& ctx, reencryptRollbackState& st) {
  auto took = committedAfterAll(op, ctx, st, true);
  st.CommitUnsettled.reset();
  // A read the context cut short may get through under another.
  st.ReadAgain = !took && ctx.Done();
  if (took) {
    st.Committed = *took;
  } else {
    st.CommitUnsettled = took.error();
  }
}

// The rows back from the new key to the old one, in one transaction; the
// error says why they could not be.
base::Status reverseThroughDatabase(Op& op, const base::Context& ctx, const reencryptRollbackState& st) {
  op.Warn("reencrypt rollback: reversing database re-encryption (new key -> old key)");
  const Core& c = *op.core();
  auto db = c.deps().SecretDBOpener(ctx, st.AppINIBackup);
  if (!db) {
    op.Warn(fmt::format("reencrypt rollback: opening database to reverse re-encryption failed: {}", db.error()));
    return db.error();
  }
  auto n = (*db)->Reencrypt(ctx, st.Rows, st.NewKey, st.OldKey);
  if (!n) op.Warn(fmt::format("reencrypt rollback: reversing re-encryption failed: {}", n.error()));
  // A close that fails after the commit leaves the rows where the commit put them.
  if (auto s = (*db)->Close(); !s) {
    op.Warn(fmt::format("reencrypt rollback: closing reverse-reencryption connection: {}", s.error()));
  }
  if (n) return base::Ok();
  if (!n.error().Is(secretdb::ErrCommitOutcomeUnknown)) return n.error();
  auto took = committedAfterAll(op, ctx, st, false);
  if (!took) return took.error();
  if (!*took) return n.error();
  return base::Ok();
}

// The committed rows back under the old key: the SQLite copy put back, or,
// where there is no copy or it cannot be put back, the rows re-encrypted
// through the database.
base::Status returnDatabase(Op& op, const base::Context& ctx, const reencryptRollbackState& st) {
  if (st.IsSQLite) {
    // Gitea may be running on the new key (a failed health check): the
    // file is not swapped under it.
    op.Warn("reencrypt rollback: stopping gitea.service before restoring the database file");
    if (auto s = op.core()->deps().Units->Stop(ctx, kGiteaUnit); !s) {
      op.Warn(fmt::format("reencrypt rollback: stopping gitea.service failed: {}", s.error()));
    } else {
      op.Warn("reencrypt rollback: restoring database file from backup");
      auto restored = restoreSQLiteFile(st.DBPath, st.Copies);
      if (restored) return base::Ok();
      op.Warn(fmt::format("reencrypt rollback: restoring database file failed: {}", restored.error()));
    }
  }
  return reverseThroughDatabase(op, ctx, st);
}

// The data is under the new key and nothing can move it back: the files
// the run wrote stay, and Gitea runs on them.
void restartOnNewKey(Op& op, const base::Context& ctx) {
  const Core& c = *op.core();
  // The failed start or health check may have taken the unit past its
  // start limit; the restart fails with the cause should the reset not help.
  (void)resetFailedUnit(c, ctx, kGiteaUnit);
  if (auto s = c.deps().Units->Restart(ctx, kGiteaUnit); !s) {
    op.Warn(fmt::format("rollback: restarting gitea.service: {}", s.error()));
  }
}

void restoreSecretsFile(Op& op, const std::string& backup) {
  const std::string& path = op.core()->paths().Secrets;
  op.Warn(fmt::format("reencrypt rollback: restoring {} -> {}", backup, path));
  restoreSecretsINIWarning(op, backup, "reencrypt rollback");
}

// What the render must yield: a document Gitea resolves to the new key,
// inline or through the key file this run rewrote. A template that drops or
// hard-codes the key would leave every re-encrypted row unreadable while the
// health check still passes.
base::Status resolvesToNewKey(const config::Document& doc, const std::string& newKey,
                              const std::optional<secretKeyURIWrite>& keyFile, const std::string& tmpl) {
  auto o = loadGiteaSecretResolved(doc, "security", "SECRET_KEY_URI", "SECRET_KEY");
  bool ok = o && o->Value == newKey && (!o->FromURI || (keyFile && o->URIPath == keyFile->URIPath));
  if (ok) return base::Ok();
  return base::Failf(
      "core: reencrypt: the rendered app.ini would not run Gitea with the new SECRET_KEY — set [security] "
      "SECRET_KEY = ${{SECRET_KEY}} (or keep SECRET_KEY_URI) in {}",
      tmpl);
}

}  // namespace

base::Result<sqliteCopies> backupSQLiteFile(const std::string& file) {
  sqliteCopies out;
  out.Backup = file + std::string(kCopySuffix);
  auto at = base::Dir::OpenParent(file);
  if (!at) return base::Failf("backing up {}: {}", file, at.error());
  const base::Dir& dir = at->Parent;
  const std::string& name = at->Name;
  const std::string copy = name + std::string(kCopySuffix);
  // A copy of an earlier run, left under a sidecar's name, would otherwise be
  // put back over a sidecar that did not exist at this run's backup.
  if (auto s = removeIfThere(dir, copy); !s) return base::Failf("backing up {}: {}", file, s.error());
  for (const char* suffix : kSQLiteSidecars) {
    const std::string sidecar = name + suffix;
    if (auto s = removeIfThere(dir, sidecar + std::string(kCopySuffix)); !s) {
      return base::Failf("backing up {}: {}", file + suffix, s.error());
    }
  }
  if (auto s = copyToNewFile(dir, name, copy); !s) return base::Failf("backing up {}: {}", file, s.error());
  for (const char* suffix : kSQLiteSidecars) {
    const std::string sidecar = name + suffix;
    if (!exists(dir, sidecar)) continue;
    if (auto s = copyToNewFile(dir, sidecar, sidecar + std::string(kCopySuffix)); !s) {
      return base::Failf("backing up {}: {}", file + suffix, s.error());
    }
    out.Sidecars.emplace_back(suffix);
  }
  return out;
}

base::Status restoreSQLiteFile(const std::string& file, const sqliteCopies& copies) {
  auto at = base::Dir::OpenParent(file);
  if (!at) return base::Failf("restoring {}: {}", file, at.error());
  const base::Dir& dir = at->Parent;
  const std::string& name = at->Name;
  const std::string copyName = fs::path(copies.Backup).filename().string();
  std::vector<stagedCopy> staged;
  auto fail = [&](base::Error e) -> base::Status {
    for (const stagedCopy& c : staged) (void)dir.Remove(c.tmp);
    return base::Fail(std::move(e));
  };
  auto main = stageCopy(dir, copyName, name, name);
  if (!main) return base::Failf("restoring {}: {}", file, main.error());
  staged.push_back(std::move(*main));
  for (const std::string& suffix : copies.Sidecars) {
    const std::string sidecar = name + suffix;
    auto c = stageCopy(dir, sidecar + std::string(kCopySuffix), sidecar, name);
    if (!c) return fail(base::Errorf("restoring {}: {}", file + suffix, c.error()));
    staged.push_back(std::move(*c));
  }
  // Every copy is written; the renames left need no space, so a full disk
  // has either changed nothing or the whole restore is in place.
  for (const stagedCopy& c : staged) {
    if (auto s = dir.Rename(c.tmp, dir, c.target); !s) {
      return fail(base::Errorf("restoring {}: {}", dir.PathOf(c.target).string(), s.error()));
    }
  }
  // The renames are done; a directory that cannot be synced changes nothing Gitea reads.
  (void)dir.Sync();
  for (const char* suffix : kSQLiteSidecars) {
    if (std::ranges::find(copies.Sidecars, std::string(suffix)) != copies.Sidecars.end()) continue;
    // A sidecar written after the backup belongs to the new state: SQLite
    // would replay it over the restored file. Nothing better is left to do
    // when it cannot be removed.
    (void)removeIfThere(dir, name + suffix);
  }
  return base::Ok();
}

void startGiteaBestEffort(Op& op, const base::Context& ctx) {
  op.Warn("reencrypt: restarting gitea.service after an early failure");
  if (auto s = op.core()->deps().Units->Start(ctx, kGiteaUnit); !s) {
    op.Warn(fmt::format("reencrypt: restarting gitea.service failed: {}", s.error()));
  }
}

void reencryptRollbackSecretsOnly(Op& op, const base::Context& ctx, const std::string& secretsBackup,
                                  const std::optional<secretKeyURIWrite>& keyFile) {
  if (keyFile) rollbackSecretKeyURIFile(op, keyFile->URIPath, keyFile->URIBackup);
  restoreSecretsFile(op, secretsBackup);
  startGiteaBestEffort(op, ctx);
}

base::Status reencryptRollback(Op& op, const base::Context& ctx, const reencryptRollbackState& st) {
  // Rows that may be under either key: the old key's files go back, since
  // the data was under it before the run and the copy holds the new one.
  base::Status rows = base::Ok();
  if (st.CommitUnsettled) {
    rows = base::Fail(*st.CommitUnsettled);
  } else if (st.Committed) {
    if (auto s = returnDatabase(op, ctx, st); !s) {
      if (!s.error().Is(ErrRowsUnsettled)) {
        restartOnNewKey(op, ctx);
        return s;
      }
      rows = s;
    }
  }
  if (!st.URIBackup.empty()) rollbackSecretKeyURIFile(op, st.URIPath, st.URIBackup);
  if (!st.SecretsBackup.empty()) restoreSecretsFile(op, st.SecretsBackup);
  rollbackConfig(op, ctx, st.AppINIBackup);
  return rows;
}

std::string reencryptKeyCopyPath(const std::string& stateDir, std::chrono::system_clock::time_point now) {
  return (fs::path(stateDir) / ("reencrypt-new-secret-key-" + utcStamp(now))).string();
}

namespace {

std::optional<secretKeyURIWrite> keyFileOf(const reencryptRollbackState& st) {
  if (st.URIBackup.empty()) return std::nullopt;
  return secretKeyURIWrite{st.URIPath, st.URIBackup};
}

// The copy is only needed while rows may be under a key no file names.
void removeKeyCopy(const reencryptRollbackState& st) {
  // A copy that cannot be removed is a root-only file holding a key that
  // either protects nothing or is the one app.ini names.
  if (!st.KeyCopy.empty()) (void)::unlink(st.KeyCopy.c_str());
}

// The final error replaces the failure that started the undo: that one is
// told first, or the operator would never learn why the rotation did not
// finish.
void failAfterUndo(Rollback& rb, const reencryptRollbackState& st, base::Error err) {
  if (st.Failure) rb.Warn(st.Failure->Message());
  rb.Fail(std::move(err));
}

// The run's one undo, registered once Gitea is down: the record says how
// far the run got and so what goes back.
void undoReencryption(Op& op, Rollback& rb, reencryptRollbackState& st) {
  const base::Context& ctx = rb.Ctx();
  if (st.AppINIWritten) {
    if (st.ReadAgain) settleCommit(op, ctx, st);
    if (auto s = reencryptRollback(op, ctx, st); !s) {
      if (s.error().Is(ErrRowsUnsettled)) {
        // Gitea is back on the old key; rows under the new one open with the copy.
        failAfterUndo(rb, st,
                      base::Errorf("core: reencrypt: the database's rows may be under either SECRET_KEY ({}); Gitea "
                                   "runs on the old key again, and the new one is kept at {}",
                                   s.error(), st.KeyCopy));
      } else {
        failAfterUndo(rb, st,
                      base::Errorf("core: reencrypt: the database could not be returned to the old SECRET_KEY ({}); "
                                   "Gitea keeps the new key, which the data is now under — a copy is at {}",
                                   s.error(), st.KeyCopy));
      }
      return;
    }
  } else if (!st.SecretsBackup.empty()) {
    reencryptRollbackSecretsOnly(op, ctx, st.SecretsBackup, keyFileOf(st));
  } else {
    startGiteaBestEffort(op, ctx);
  }
  removeKeyCopy(st);
}

// A rotation that waited for the lock may find the key rotated meanwhile:
// its rows were classified under a key that is no longer the old one.
base::Status sameKeyAsClassified(const Core& c, const secretKeyOrigin& classified) {
  auto now = currentGiteaSecretKeyOrigin(c);
  if (!now) return base::Failf("core: reencrypt: determining the current SECRET_KEY: {}", now.error());
  if (now->Value != classified.Value || now->FromURI != classified.FromURI ||
      now->URIPath != classified.URIPath) {
    return base::Fail(base::Error("core: reencrypt: SECRET_KEY changed while waiting for the lock — run again"));
  }
  return base::Ok();
}

// One run: what each stage found or wrote, for the stages after it; the
// record is shared with the undo, which runs after the run has returned.
struct reencryptRun {
  Op& op;
  const Core& c;
  const SecretsRotateOpts& opts;
  const secrets::Secrets& fresh;
  std::shared_ptr<reencryptRollbackState> rec = std::make_shared<reencryptRollbackState>();
  reencryptRollbackState& st = *rec;
  secretdb::Engine engine;
  std::optional<secretKeyURIWrite> keyFile;

  base::Status classify() {
    auto opened = c.deps().SecretDBOpener(op.Ctx(), c.paths().Config);
    if (!opened) {
      if (opened.error().Is(secretdb::ErrMSSQLNotSupported)) {
        return base::Failf(
            "core: cannot re-encrypt SECRET_KEY-encrypted data on mssql; --reencrypt is not supported for mssql "
            "(pass --orphan-encrypted-data-i-understand instead to rotate anyway and accept the data loss)");
      }
      return base::Failf("core: reencrypt: opening the Gitea database: {}", opened.error());
    }
    std::unique_ptr<SecretDB> db = std::move(*opened);
    auto report = db->Classify(op.Ctx(), st.OldKey, st.NewKey);
    if (!report) {
      (void)db->Close();  // the classification error is the one to report
      return base::Failf("core: reencrypt: classifying SECRET_KEY-encrypted data: {}", report.error());
    }
    if (auto p = db->DataSourcePath()) {
      st.IsSQLite = true;
      st.DBPath = *p;
    }
    engine = db->Engine();
    if (auto s = db->Close(); !s) {
      return base::Failf("core: reencrypt: closing the classification connection: {}", s.error());
    }
    int64_t neither = 0;
    st.Rows = rowsUnderOldKey(*report, &neither);
    if (neither > 0) {
      op.Log(fmt::format("{} row(s) already decrypt under neither the old nor the new key — left untouched, "
                         "investigate separately",
                         neither),
             Level::Warn);
    }
    op.Log(fmt::format("{} row(s) to re-encrypt", st.Rows.size()));
    return base::Ok();
  }

  base::Status stopGitea() {
    if (auto s = c.deps().Units->Stop(op.Ctx(), kGiteaUnit); !s) {
      return base::Failf("core: reencrypt: stopping {}: {}", kGiteaUnit, s.error());
    }
    op.Log("gitea.service stopped");
    op.OnRollback([&op = op, rec = rec](Rollback& rb) { undoReencryption(op, rb, *rec); });
    return base::Ok();
  }

  base::Status backupDB() {
    if (!st.IsSQLite) {
      op.Warn(fmt::format("no file-level DB backup for {}; the re-encryption runs in a single transaction "
                          "(atomic) and is reversed on later failure; take your own backup if you want "
                          "belt-and-suspenders",
                          engine));
      return base::Ok();
    }
    auto copies = backupSQLiteFile(st.DBPath);
    if (!copies) return base::Failf("core: reencrypt: backing up database file: {}", copies.error());
    st.Copies = std::move(*copies);
    op.Log("database file backed up to " + st.Copies.Backup);
    return base::Ok();
  }

  base::Status writeSecrets() {
    const std::string& path = c.paths().Secrets;
    auto owner = lookupServiceAccount(c);
    if (!owner) return base::Failf("core: reencrypt: chowning {}: {}", path, owner.error());
    auto backup = backupSecretsINI(path);
    if (!backup) return base::Failf("core: reencrypt: backing up {}: {}", path, backup.error());
    if (auto s = secrets::Write(path, fresh, owner->Uid, owner->Gid); !s) {
      return base::Failf("core: reencrypt: writing {}: {}", path, s.error());
    }
    st.SecretsBackup = *backup;
    op.Log("secrets backup at " + st.SecretsBackup);
    return base::Ok();
  }

  // Gitea is not restarted on the new key file: it stays down until the rows are moved.
  base::Status writeKeyFile(const secretKeyOrigin& origin, const WallClock& now) {
    auto kw = writeNewSecretKeyURIFile(c, origin, st.NewKey, now);
    if (!kw) return base::Failf("core: reencrypt: {}", kw.error());
    op.Log(fmt::format("{} written (mode 0600); previous content backed up at {}", kw->URIPath, kw->URIBackup));
    keyFile = *kw;
    st.URIPath = kw->URIPath;
    st.URIBackup = kw->URIBackup;
    return base::Ok();
  }

  // Stages "render template" and "apply": no diff is shown and the refusal
  // of safe keys does not apply, since the secrets are what changes.
  base::Status renderAndApply() {
    const ApplyConfigOpts render{.TemplatePath = opts.TemplatePath,
                                 .Vars = mergeSecretVars(opts.Vars, fresh),
                                 .TemplateText = opts.TemplateText};
    auto target = renderTarget(op, render, [&](const config::Document& doc) {
      return resolvesToNewKey(doc, st.NewKey, keyFile, opts.TemplatePath);
    });
    if (!target) return target.error();
    // The run's undo learns of the new app.ini as soon as it is in place,
    // whatever the stage reports afterwards.
    auto applied = applyTargetToDisk(op, *target, [this](const std::string& backup) {
      st.AppINIBackup = backup;
      st.AppINIWritten = true;
    });
    if (!applied) return applied.error();
    return base::Ok();
  }

  // Once the rows are committed the new key is the only one that opens
  // them until Gitea runs on it: a copy outside the service account's reach
  // outlives whatever the undo cannot put back.
  base::Status keepKeyCopy(const WallClock& now) {
    const std::string path = reencryptKeyCopyPath(c.store()->BaseDir().string(), now());
    st.KeyCopy = path;
    if (auto s = base::WriteFileAtomic(path, st.NewKey + "\n", 0600, {.fsyncDir = true}); !s) {
      return base::Failf("core: reencrypt: writing {}: {}", path, s.error());
    }
    return base::Ok();
  }

  base::Result<int64_t> reencrypt(const WallClock& now) {
    auto opened = c.deps().SecretDBOpener(op.Ctx(), classifiedIni(c, st));
    if (!opened) {
      return base::Failf("core: reencrypt: opening the Gitea database for the write phase: {}", opened.error());
    }
    std::unique_ptr<SecretDB> db = std::move(*opened);
    // Gitea wrote on until "stop gitea": a value it encrypted under the old
    // key after "classify" would be left behind by the first list.
    auto again = db->Classify(op.Ctx(), st.OldKey, st.NewKey);
    if (!again) {
      (void)db->Close();  // the classification error is the one to report
      return base::Failf("core: reencrypt: classifying again after stopping Gitea: {}", again.error());
    }
    st.Rows = rowsUnderOldKey(*again);
    if (auto s = keepKeyCopy(now); !s) {
      (void)db->Close();  // the copy's error is the one to report
      return s.error();
    }
    auto n = db->Reencrypt(op.Ctx(), st.Rows, st.OldKey, st.NewKey);
    if (auto s = db->Close(); !s) op.Warn(fmt::format("reencrypt: closing database connection: {}", s.error()));
    if (!n) {
      if (!n.error().Is(secretdb::ErrCommitOutcomeUnknown)) {
        return base::Failf("core: reencrypt: re-encrypting database rows: {}", n.error());
      }
      settleCommit(op, op.Ctx(), st);
      if (!st.Committed) return base::Failf("core: reencrypt: re-encrypting database rows: {}", n.error());
      n = static_cast<int64_t>(st.Rows.size());
    }
    st.Committed = true;
    op.Log(fmt::format("re-encrypted {} of {} row(s)", *n, st.Rows.size()));
    return *n;
  }

  base::Status startAndPing() {
    if (auto s = c.deps().Units->Start(op.Ctx(), kGiteaUnit); !s) {
      return base::Failf("core: reencrypt: starting {}: {}", kGiteaUnit, s.error());
    }
    op.Log("gitea.service started");
    if (auto prober = HealthProberFor(c.deps().Prober, c.paths().Config)) {
      if (auto s = prober->Ping(op.Ctx()); !s) return base::Failf("core: reencrypt: ping after start: {}", s.error());
      op.Log("Gitea is responding again");
    }
    return base::Ok();
  }
};

}  // namespace

namespace {

base::Result<std::string> reencryptStages(Op& op, reencryptRun& run, const secretKeyOrigin& origin,
                                          const WallClock& now) {
  const Core& c = *op.core();
  if (auto s = op.Stage("classify", [&] { return run.classify(); }); !s) return s.error();
  if (run.st.Rows.empty()) {
    op.Log("no SECRET_KEY-encrypted rows under the current key; rotating normally");
    return writeSecretsAndApply(op, run.opts, run.fresh, now);
  }
  if (auto s = op.AcquireLock(); !s) return s.error();
  if (auto s = sameKeyAsClassified(c, origin); !s) return s.error();
  if (auto s = op.Stage("stop gitea", [&] { return run.stopGitea(); }); !s) return s.error();
  if (auto s = op.Stage("backup db", [&] { return run.backupDB(); }); !s) return s.error();
  if (auto s = op.Stage("write secrets", [&] { return run.writeSecrets(); }); !s) return s.error();
  if (origin.FromURI) {
    if (auto s = op.Stage("write secret key uri", [&] { return run.writeKeyFile(origin, now); }); !s) {
      return s.error();
    }
  }
  if (auto s = run.renderAndApply(); !s) return s.error();
  auto changed = op.Stage("re-encrypt", [&] { return run.reencrypt(now); });
  if (!changed) return changed.error();
  if (auto s = op.Stage("start + health check", [&] { return run.startAndPing(); }); !s) return s.error();
  removeKeyCopy(run.st);

  std::string summary = fmt::format("SECRET_KEY rotated and {} row(s) re-encrypted", *changed);
  if (run.st.IsSQLite) summary += fmt::format(" (database backup kept at {})", run.st.Copies.Backup);
  return summary;
}

}  // namespace

base::Result<std::string> runReencryptDryRun(Op& op, const secrets::Secrets& fresh) {
  int64_t total = 0;
  auto classified = op.Stage("dry-run classify", [&]() -> base::Status {
    const Core& c = *op.core();
    auto oldKey = currentGiteaSecretKey(c);
    if (!oldKey) return base::Failf("core: dry-run: determining the current SECRET_KEY: {}", oldKey.error());
    if (!c.deps().SecretDBOpener) {
      return base::Failf(
          "core: --dry-run needs database access to classify SECRET_KEY-encrypted data, but none is configured");
    }
    auto opened = c.deps().SecretDBOpener(op.Ctx(), c.paths().Config);
    if (!opened) {
      if (opened.error().Is(secretdb::ErrMSSQLNotSupported)) {
        return base::Failf("core: cannot classify SECRET_KEY-encrypted data on mssql; --reencrypt is not supported for mssql");
      }
      return base::Failf("core: dry-run: opening the Gitea database: {}", opened.error());
    }
    std::unique_ptr<SecretDB> db = std::move(*opened);
    auto report = db->Classify(op.Ctx(), *oldKey, fresh.SecretKey);
    // A close error changes nothing about what the classification found.
    (void)db->Close();
    if (!report) return base::Failf("core: dry-run: classifying SECRET_KEY-encrypted data: {}", report.error());
    warnIfOutsideVerifiedEnvelope(op);
    for (const secretdb::SiteReport& s : report->Sites) {
      op.Log(fmt::format("{}: {} empty, {} already under the new key, {} would be re-encrypted, {} decrypt under "
                         "neither key",
                         humanSiteName(s.Site), s.Empty, s.AlreadyNew, s.DecryptsOld, s.Neither));
      for (const secretdb::RowRef& r : s.Rows) {
        if (r.Category != secretdb::Category::DecryptsOld) continue;
        if (r.Field.empty()) {
          op.Log(fmt::format("  would re-encrypt {} id={}", r.Table, r.PK));
        } else {
          op.Log(fmt::format("  would re-encrypt {} id={} field={}", r.Table, r.PK, r.Field));
        }
      }
      total += s.DecryptsOld;
    }
    return base::Ok();
  });
  if (!classified) return classified.error();
  return fmt::format("dry-run: {} row(s) would be re-encrypted, 0 changes made", total);
}

base::Result<std::string> runReencryptRotation(Op& op, const SecretsRotateOpts& opts,
                                               const secrets::Secrets& fresh, const WallClock& now) {
  const Core& c = *op.core();
  if (auto s = checkReencryptVersionGate(op, opts); !s) return s.error();
  auto origin = currentGiteaSecretKeyOrigin(c);
  if (!origin) return base::Failf("core: reencrypt: determining the current SECRET_KEY: {}", origin.error());
  if (!c.deps().SecretDBOpener) {
    return base::Failf(
        "core: --reencrypt needs database access to migrate SECRET_KEY-encrypted data, but none is configured");
  }
  reencryptRun run{.op = op, .c = c, .opts = opts, .fresh = fresh};
  run.st.OldKey = origin->Value;
  run.st.NewKey = fresh.SecretKey;
  auto r = reencryptStages(op, run, *origin, now);
  // The undo runs once this returns, and names this failure.
  if (!r) run.st.Failure = r.error();
  return r;
}

}  // namespace hovrel::core

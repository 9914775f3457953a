#include "internal/core/secrets/reencrypt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <random>
#include <optional>
#include <utility>

#include <fmt/ranges.h>

#include "internal/base/atomicfile.hpp"
#include "internal/base/dir.hpp"
#include "internal/base/tree.hpp"
#include "internal/core/capabilities.hpp"
#include "internal/core/config/engine.hpp"
#include "internal/core/core.hpp"
#include "internal/core/reencryptrecord.hpp"
#include "internal/core/secrets/guard.hpp"
#include "internal/core/secrets/keeper.hpp"
#include "internal/core/secrets/keygate.hpp"
#include "internal/core/secrets/sqliteputback.hpp"
#include "internal/gitea/secretdb/secretdb.hpp"
#include "internal/gitea/unit.hpp"
#include "internal/secrets/file.hpp"
#include "internal/state/store.hpp"

namespace hovrel::core {
namespace {

// Marks an undo's cause when a COMMIT got no definite answer and the rows
// did not show whether it took: they may be under either key.
inline constexpr base::Sentinel ErrRowsUnsettled{"core: reencrypt: the rows may be under either SECRET_KEY"};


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

// A name nobody else will have taken, beside the file it stands for: the
// service account could have planted the obvious ones. Picked before any
// file moves, so that the put-back's record names it first.
base::Result<std::string> asideName(const base::Dir& dir, const std::string& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string aside = "." + name + ".reencrypt-aside-" + randomPart();
    if (!exists(dir, aside)) return aside;
  }
  return base::Failf("renaming {} aside: no free name", dir.PathOf(name).string());
}

// The rows still under the old key, site by site in report order.
std::vector<secretdb::RowRef> rowsUnderOldKey(const secretdb::Report& r) {
  std::vector<secretdb::RowRef> rows;
  for (const secretdb::SiteReport& s : r.Sites) {
    for (const secretdb::RowRef& row : s.Rows) {
      if (row.Category == secretdb::Category::DecryptsOld) rows.push_back(row);
    }
  }
  return rows;
}

// In the gate's census the live key is the second key tried (the new one
// the first): its values are the old key's, whichever other key opens them.
constexpr uint32_t kUnderNew = 1u, kUnderLive = 2u;

// How many values the live key opens, per kind of value in report order.
valueKinds underLivePerKind(const secretdb::Report& r) {
  valueKinds out;
  for (const secretdb::SiteReport& s : r.Sites) {
    int64_t n = 0;
    for (const secretdb::RowRef& row : s.Rows) n += (row.Opens & kUnderLive) != 0 ? 1 : 0;
    if (n > 0) out.emplace_back(s.Site, n);
  }
  return out;
}

// The census as the run reads it from here on: the values it moves (those
// under the live key, when it moves any) are DecryptsOld, those under the
// new key alone AlreadyNew, and every other value, left as it is, Neither.
void markTheRunsRows(secretdb::Report& r, bool moves) {
  for (secretdb::SiteReport& s : r.Sites) {
    for (secretdb::RowRef& row : s.Rows) {
      if (moves && (row.Opens & kUnderLive) != 0) {
        row.Category = secretdb::Category::DecryptsOld;
      } else if ((row.Opens & kUnderNew) != 0 && (row.Opens & kUnderLive) == 0) {
        row.Category = secretdb::Category::AlreadyNew;
      } else {
        row.Category = secretdb::Category::Neither;
      }
    }
  }
}

// How long reading the rows may wait for the database to show where a
// COMMIT without an answer left them: a session whose client is gone may
// hold its locks until the server notices, and an undo still needs time to
// put files back and start Gitea.
constexpr std::chrono::seconds kCommitOutcomeWait{30};

// One value's place, the same in every classification: its table, row and
// JSON member.
uint64_t placeOf(const secretdb::RowRef& r) {
  uint64_t h = std::hash<std::string_view>()(r.Table);
  h = h * 1000003 ^ std::hash<int64_t>()(r.PK);
  return h * 1000003 ^ std::hash<std::string_view>()(r.Field);
}

// The values the run does not move, as they stood just before its commit,
// with Gitea stopped: what the database must still hold, unchanged, for the
// undo to move the run's own rows back without stranding anything else.
struct otherValues {
  std::vector<std::pair<uint64_t, uint64_t>> digests;  // (place, digest), by place
  std::vector<uint64_t> underNewKey;  // the places of those that opened under the new key only, sorted
};

otherValues othersOf(const secretdb::Report& r) {
  otherValues out;
  for (const secretdb::SiteReport& s : r.Sites) {
    for (const secretdb::RowRef& row : s.Rows) {
      if (row.Category == secretdb::Category::DecryptsOld) continue;
      out.digests.emplace_back(placeOf(row), row.Digest);
      if (row.Category == secretdb::Category::AlreadyNew) out.underNewKey.push_back(placeOf(row));
    }
  }
  std::ranges::sort(out.digests);
  std::ranges::sort(out.underNewKey);
  return out;
}

// What identifies the SQLite files on disk: any write to them, by anyone,
// changes one of these.
struct fileStamp {
  std::string name;
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};

  bool operator==(const fileStamp& o) const {
    return name == o.name && present == o.present && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// The database file and the sidecars that carry data ("-shm" is an index
// that a mere reader rewrites).
std::vector<fileStamp> stampSQLiteFiles(const std::string& file) {
  std::vector<fileStamp> out;
  auto at = base::Dir::OpenParent(file);
  if (!at) return out;
  for (const std::string& suffix : {std::string(), std::string("-wal"), std::string("-journal")}) {
    fileStamp f{.name = at->Name + suffix};
    if (auto st = at->Parent.Stat(f.name)) {
      f.present = true;
      f.dev = st->st_dev;
      f.ino = st->st_ino;
      f.size = st->st_size;
      f.mtime = st->st_mtim;
      f.ctime = st->st_ctim;
    }
    out.push_back(std::move(f));
  }
  return out;
}

struct reencryptRollbackState {
  ReencryptRecord Record;     // as last written to the state directory
  std::string SecretsBackup;  // set once the new secrets file is written
  std::string AppINIBackup;  // also where the write phase reads [database] from
  bool AppINIWritten = false;
  std::string AppINIWrote;          // the new app.ini's bytes
  secrets::Secrets SecretsWrote;    // what the new secrets file holds
  std::string URIPath;
  std::string URIBackup;
  std::string KeyCopy;  // the new key's copy in the state directory, once written
  bool Committed = false;
  bool Reversed = false;  // the undo moved the rows back through the database
  // The COMMIT went out, no definite answer came back, and reading the rows
  // again has not shown whether it took: why. The rows may be under either key.
  std::optional<base::Error> CommitUnsettled;
  bool ReadAgain = false;  // the rows could not be read then: worth another try
  std::string DBPath;
  bool IsSQLite = false;
  sqliteCopies Copies;
  std::vector<fileStamp> CommittedFiles;  // the SQLite files right after the commit
  std::vector<secretdb::RowRef> Rows;     // the run's own: every value it moves
  otherValues Others;                     // every other value, as it stood before the commit
  std::string OldKey;
  std::string NewKey;
  std::optional<base::Error> Failure;  // what the run failed with, once it has
};

// The write phase opens the database from the app.ini as it stood when the
// rows were classified, whatever the template did to [database].
const std::string& classifiedIni(const Core& c, const reencryptRollbackState& st) {
  return st.AppINIBackup.empty() ? c.paths().Config : st.AppINIBackup;
}

base::Error unsettled(std::string why) { return base::Error::FromSentinel(ErrRowsUnsettled, std::move(why)); }

// A classification on a connection of its own, closed again; nothing is written.
base::Result<secretdb::Report> readRows(const Core& c, const base::Context& ctx, const reencryptRollbackState& st,
                                        bool settled) {
  auto db = c.deps().SecretDBOpener(ctx, classifiedIni(c, st));
  if (!db) return db.error();
  auto r = settled ? (*db)->ClassifySettled(ctx, st.OldKey, st.NewKey) : (*db)->Classify(ctx, st.OldKey, st.NewKey);
  // Nothing was written: what was read, or why not, is the answer.
  (void)(*db)->Close();
  return r;
}

// Whether a transaction that got no definite answer to its COMMIT moved
// the run's values after all: to the new key (forward) or back to the old
// one. One transaction moves all of them or none, so the values, read again
// on a connection of their own once no session writes them any more, tell:
// any value that opens under one key alone says where they all are. A value
// both keys open says nothing; values that point both ways, or none that
// points at all, leave it open: the error says so, marked ErrRowsUnsettled.
base::Result<bool> committedAfterAll(Op& op, const base::Context& ctx, const reencryptRollbackState& st,
                                     bool forward) {
  const Core& c = *op.core();
  auto [wait, cancel] = base::WithTimeout(ctx, kCommitOutcomeWait);
  auto report = readRows(c, wait, st, true);
  cancel();
  if (!report) {
    return base::Fail(unsettled(
        fmt::format("the outcome of the commit is unknown and reading the rows again failed: {}", report.error())));
  }
  std::vector<uint64_t> run;
  run.reserve(st.Rows.size());
  for (const secretdb::RowRef& r : st.Rows) run.push_back(placeOf(r));
  std::ranges::sort(run);
  size_t underNew = 0, underOld = 0, newOnly = 0, oldOnly = 0;
  for (const secretdb::SiteReport& site : report->Sites) {
    for (const secretdb::RowRef& r : site.Rows) {
      if (!std::ranges::binary_search(run, placeOf(r))) continue;
      if (r.Category == secretdb::Category::AlreadyNew) {
        ++underNew;
        if (r.OpensUnderBoth) {
          ++underOld;
        } else {
          ++newOnly;
        }
      } else if (r.Category == secretdb::Category::DecryptsOld) {
        ++underOld;
        ++oldOnly;
      }
    }
  }
  op.Warn(fmt::format(
      "reencrypt: the outcome of the commit was unknown; read again, {} of the {} value(s) open under the new key "
      "and {} under the old one",
      underNew, st.Rows.size(), underOld));
  const size_t moved = forward ? newOnly : oldOnly;
  const size_t stayed = forward ? oldOnly : newOnly;
  if (moved > 0 && stayed == 0) return true;
  if (stayed > 0 && moved == 0) return false;
  return base::Fail(
      unsettled("the outcome of the commit is unknown and the rows read again do not all open under one key"));
}

// The record as the run stands: where the rows are, how far it got.
// Written where a crash would otherwise leave the rows where the record
// does not say: a failure there ends the step.
base::Status saveRecord(const Core& c, const reencryptRollbackState& st) {
  if (auto s = writeReencryptRecord(c, st.Record); !s) return base::Failf("core: reencrypt: {}", s.error());
  return base::Ok();
}

// Where the rows are changes only at a commit: a failed update of the
// record anywhere else still leaves it true about them, so such a failure
// ends nothing.
void noteStage(const Core& c, reencryptRollbackState& st, std::string_view stage) {
  st.Record.Stage = std::string(stage);
  (void)writeReencryptRecord(c, st.Record);
}

void noteRows(const Core& c, reencryptRollbackState& st, RowsUnder rows) {
  st.Record.Rows = rows;
  (void)writeReencryptRecord(c, st.Record);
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
    noteRows(*op.core(), st, *took ? RowsUnder::NewKey : RowsUnder::OldKey);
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

// The values the database holds now that the run did not write, beyond
// those it held before the commit: Gitea ran on the new key meanwhile (the
// health check can fail for a minute while it serves), and what it stored
// then is under the new key. The run's own rows still there come back in
// rows, for the move back: a row Gitea deleted meanwhile is no longer the
// run's to move.
base::Result<int64_t> foreignValues(const Core& c, const base::Context& ctx, const reencryptRollbackState& st,
                                    std::vector<secretdb::RowRef>& rows) {
  auto report = readRows(c, ctx, st, false);
  if (!report) return report.error();
  std::vector<uint64_t> run;
  run.reserve(st.Rows.size());
  for (const secretdb::RowRef& r : st.Rows) run.push_back(placeOf(r));
  std::ranges::sort(run);
  std::vector<uint64_t> present;
  int64_t foreign = 0;
  for (const secretdb::SiteReport& site : report->Sites) {
    for (const secretdb::RowRef& r : site.Rows) {
      const uint64_t place = placeOf(r);
      if (std::ranges::binary_search(run, place)) {
        present.push_back(place);
        continue;
      }
      auto it = std::ranges::lower_bound(st.Others.digests, std::pair{place, uint64_t{0}});
      if (it == st.Others.digests.end() || it->first != place || it->second != r.Digest) ++foreign;
    }
  }
  std::ranges::sort(present);
  rows.clear();
  for (const secretdb::RowRef& r : st.Rows) {
    if (std::ranges::binary_search(present, placeOf(r))) rows.push_back(r);
  }
  return foreign;
}

// The run's rows back under the old key, Gitea stopped first: the SQLite
// copy put back where nothing has written to the files since the commit,
// otherwise the rows moved back through the database. Ok: they are back.
// An error marked ErrRowsUnsettled: they may be under either key. Any other
// error: they stay under the new key, and it says why.
base::Status returnRows(Op& op, const base::Context& ctx, reencryptRollbackState& st) {
  const Core& c = *op.core();
  // Gitea may be running on the new key (a failed health check): nothing
  // in the database moves under it.
  op.Warn("reencrypt rollback: stopping gitea.service before returning the database to the old key");
  auto stopped = withOwnDeadline([&](const base::Context& sctx) { return c.deps().Units->Stop(sctx, kGiteaUnit); });
  if (!stopped) {
    op.Warn(fmt::format("reencrypt rollback: stopping gitea.service failed: {}", stopped.error()));
    return base::Failf("stopping {}: {}", kGiteaUnit, stopped.error());
  }
  std::vector<secretdb::RowRef> present;
  auto foreign = foreignValues(c, ctx, st, present);
  if (!foreign) return base::Failf("reading the rows again: {}", foreign.error());
  if (*foreign > 0) {
    // Moving back only the run's rows would strand these under a key no
    // file names, and moving them too would take a value that merely opens
    // under the old key for one under it.
    return base::Failf("Gitea stored {} encrypted value(s) under the new key after the commit", *foreign);
  }
  st.Rows = std::move(present);
  if (st.Rows.empty()) {
    // A run that moved nothing (or whose values Gitea has since deleted)
    // has nothing to return: the old key's files go back over the database
    // as it stands.
    noteRows(c, st, RowsUnder::OldKey);
    return base::Ok();
  }
  st.Record.Rows = RowsUnder::Either;
  if (auto s = saveRecord(c, st); !s) return s;
  if (st.IsSQLite && stampSQLiteFiles(st.DBPath) == st.CommittedFiles) {
    op.Warn("reencrypt rollback: restoring database file from backup");
    auto restored = restoreSQLiteFile(st.DBPath, st.Copies, sqlitePutBackPath(c.store()->BaseDir().string()));
    if (restored) {
      noteRows(c, st, RowsUnder::OldKey);
      return base::Ok();
    }
    op.Warn(fmt::format("reencrypt rollback: restoring database file failed: {}", restored.error()));
  }
  if (auto s = reverseThroughDatabase(op, ctx, st); !s) {
    if (!s.error().Is(ErrRowsUnsettled)) noteRows(c, st, RowsUnder::NewKey);
    return s;
  }
  st.Reversed = true;
  noteRows(c, st, RowsUnder::OldKey);
  return base::Ok();
}

// Gitea is down whenever this runs (the run stopped it), so it is started,
// not restarted; the warnings say "restarting" because to the operator the
// service comes back after the run took it down.
void startGiteaBestEffort(Op& op) {
  op.Warn("reencrypt: restarting gitea.service after an early failure");
  auto started = withOwnDeadline(
      [&](const base::Context& ctx) { return op.core()->deps().Units->Start(ctx, kGiteaUnit); });
  if (!started) op.Warn(fmt::format("reencrypt: restarting gitea.service failed: {}", started.error()));
}

// Gitea back on what the files name now, as after any change of app.ini:
// the failed start or health check, or restarts in quick succession, may
// have taken the unit past its start limit, so that is reset first; the
// restart fails with the cause should the reset not help.
void restartGitea(Op& op) {
  const Core& c = *op.core();
  auto restarted = withOwnDeadline([&](const base::Context& ctx) {
    (void)resetFailedUnit(c, ctx, kGiteaUnit);
    return c.deps().Units->Restart(ctx, kGiteaUnit);
  });
  if (!restarted) op.Warn(fmt::format("rollback: restarting gitea.service: {}", restarted.error()));
}

void restoreSecretsFile(Op& op, const std::string& backup, const secrets::Secrets& wrote) {
  const std::string& path = op.core()->paths().Secrets;
  op.Warn(fmt::format("reencrypt rollback: restoring {} -> {}", backup, path));
  restoreSecretsINIWarning(op, backup, wrote, "reencrypt rollback");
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

base::Status restoreSQLiteFile(const std::string& file, const sqliteCopies& copies, const std::string& record) {
  auto at = base::Dir::OpenParent(file);
  if (!at) return base::Failf("restoring {}: {}", file, at.error());
  const base::Dir& dir = at->Parent;
  const std::string& name = at->Name;
  const std::string copyName = fs::path(copies.Backup).filename().string();
  std::vector<stagedCopy> staged;
  std::vector<std::pair<std::string, std::string>> aside;  // (name, where it went)
  std::vector<const stagedCopy*> placed;
  bool recorded = false;
  // Everything back as it stood: what took a name gives it up, what went
  // aside returns. A rename refused on the way back leaves that name as it
  // is, and the record with it, for the doctor's fix; the error that
  // started this says what failed first.
  auto fail = [&](base::Error e) -> base::Status {
    bool whole = true;
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
      whole &= dir.Rename((*it)->target, dir, (*it)->tmp).has_value();
    }
    for (auto it = aside.rbegin(); it != aside.rend(); ++it) {
      whole &= dir.Rename(it->second, dir, it->first).has_value();
    }
    if (!whole) return base::Fail(base::Errorf("{}; {} names what stays set aside", e, record));
    for (const stagedCopy& c : staged) (void)dir.Remove(c.tmp);
    // A record left behind names files that are back: the doctor's fix
    // finds them so and removes it.
    if (recorded) (void)removeSQLitePutBack(record);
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
  // Every copy is written. The files that stand now go aside, sidecars
  // first: a sidecar of the new state left beside the old database would be
  // replayed over it. Every name is recorded before the first file moves.
  sqlitePutBack plan{.Database = dir.PathOf(name).string()};
  for (const stagedCopy& c : staged) plan.Staged.emplace_back(c.tmp, c.target);
  std::vector<std::string> standing;
  for (const char* suffix : kSQLiteSidecars) standing.push_back(name + suffix);
  standing.push_back(name);
  for (const std::string& n : standing) {
    auto st = dir.Stat(n);
    if (!st) {
      if (st.error().IsNotFound()) continue;
      return fail(base::Errorf("restoring {}: {}", dir.PathOf(n).string(), st.error()));
    }
    auto to = asideName(dir, n);
    if (!to) return fail(base::Errorf("restoring {}: {}", dir.PathOf(n).string(), to.error()));
    plan.Aside.emplace_back(n, std::move(*to));
  }
  if (auto s = writeSQLitePutBack(record, plan); !s) return fail(base::Errorf("restoring {}: {}", file, s.error()));
  recorded = true;
  for (const auto& [n, to] : plan.Aside) {
    if (auto s = dir.Rename(n, dir, to); !s) {
      return fail(base::Errorf("restoring {}: {}", dir.PathOf(n).string(), s.error()));
    }
    aside.emplace_back(n, to);
  }
  for (const stagedCopy& c : staged) {
    if (auto s = dir.Rename(c.tmp, dir, c.target); !s) {
      return fail(base::Errorf("restoring {}: {}", dir.PathOf(c.target).string(), s.error()));
    }
    placed.push_back(&c);
  }
  // The restore is in place. The set-aside files carry names SQLite never
  // opens, so one that cannot be removed is only clutter; a directory that
  // cannot be synced changes nothing Gitea reads now. The record goes last:
  // left behind, it names a put-back whose copies are all in place, which
  // the doctor's fix completes by removing it.
  for (const auto& a : aside) (void)dir.Remove(a.second);
  (void)dir.Sync();
  (void)removeSQLitePutBack(record);
  return base::Ok();
}

std::string reencryptKeyCopyPath(const std::string& stateDir, std::chrono::system_clock::time_point now) {
  return (fs::path(stateDir) / ("reencrypt-new-secret-key-" + utcStamp(now))).string();
}

namespace {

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

// How many values open under the new key alone that did not before the
// run: after the rows went back, every one the run moved should open under
// the old key again.
base::Result<int64_t> strayValues(const Core& c, const base::Context& ctx, const reencryptRollbackState& st) {
  auto report = readRows(c, ctx, st, true);
  if (!report) return report.error();
  int64_t stray = 0;
  for (const secretdb::SiteReport& site : report->Sites) {
    for (const secretdb::RowRef& r : site.Rows) {
      if (r.Category != secretdb::Category::AlreadyNew || r.OpensUnderBoth) continue;
      if (!std::ranges::binary_search(st.Others.underNewKey, placeOf(r))) ++stray;
    }
  }
  return stray;
}

// The end of every undo that returned the rows to the old key, or left them
// where no answer showed (rowsSettled false): the files as the undo left
// them are read back, Gitea starts when what it reads names the key the
// rows are under, and the record and the key's copy go only when nothing
// is left to finish. Otherwise the run fails naming what is left. Rows moved
// back through the database are read again first: the file copy, put back
// whole, is the database as it was before the run.
void finishUndo(Op& op, Rollback& rb, reencryptRollbackState& st, bool rowsSettled) {
  const Core& c = *op.core();
  std::vector<std::string> left;
  auto inForce = currentGiteaSecretKeyOrigin(c);
  const bool giteaConsistent = inForce && inForce->Value == st.OldKey;
  if (!inForce) {
    left.push_back(fmt::format("the key app.ini names cannot be read ({})", inForce.error()));
  } else if (!giteaConsistent) {
    left.push_back(fmt::format("{} {}", inForce->FromURI ? inForce->URIPath : c.paths().Config,
                               inForce->Value == st.NewKey ? "still names the new SECRET_KEY"
                                                           : "names neither SECRET_KEY of the run"));
  }
  if (!st.SecretsBackup.empty()) {
    auto held = secrets::Read(c.paths().Secrets);
    if (!held) {
      left.push_back(fmt::format("{} cannot be read ({})", c.paths().Secrets, held.error()));
    } else if (held->SecretKey == st.NewKey) {
      // Anything else is what stood there before the run: a secrets file
      // may hold a key app.ini never named (Gitea's default in force).
      left.push_back(fmt::format("{} still holds the new SECRET_KEY", c.paths().Secrets));
    }
  }
  if (st.Reversed && rowsSettled) {
    auto stray = strayValues(c, rb.Ctx(), st);
    if (!stray) {
      left.push_back(fmt::format("the rows could not be read again to check them ({})", stray.error()));
    } else if (*stray > 0) {
      left.push_back(fmt::format("{} value(s) still open only under the new SECRET_KEY", *stray));
      noteRows(c, st, RowsUnder::Either);
    }
  }
  if (giteaConsistent) {
    if (st.AppINIWritten) {
      restartGitea(op);
    } else {
      startGiteaBestEffort(op);
    }
  }
  if (!rowsSettled) {
    if (left.empty()) {
      // Gitea is back on the old key; rows under the new one open with the copy.
      failAfterUndo(rb, st,
                    base::Errorf("core: reencrypt: the database's rows may be under either SECRET_KEY ({}); Gitea "
                                 "runs on the old key again, and the new one is kept at {} — run `hovrel doctor "
                                 "--fix --yes` to settle them from {}",
                                 *st.CommitUnsettled, st.KeyCopy, reencryptRecordPath(*op.core())));
      return;
    }
    left.insert(left.begin(), fmt::format("the rows may be under either SECRET_KEY ({})", *st.CommitUnsettled));
  }
  if (left.empty()) {
    removeKeyCopy(st);
    // A record left behind only makes the next change refuse until the
    // doctor's fix, which finds nothing to do, clears it.
    if (auto s = removeReencryptRecord(c); !s) op.Warn(fmt::format("reencrypt rollback: {}", s.error()));
    return;
  }
  failAfterUndo(rb, st,
                base::Errorf("core: reencrypt: the rollback is incomplete: {}; Gitea {}; both keys are kept in {} — "
                             "run `hovrel doctor --fix --yes` to finish it",
                             fmt::join(left, "; "), giteaConsistent ? "runs on the old key" : "stays stopped",
                             reencryptRecordPath(c)));
}

// The run's one undo, registered once Gitea is down: the record says how
// far the run got and so what goes back.
void undoReencryption(Op& op, Rollback& rb, reencryptRollbackState& st) {
  const base::Context& ctx = rb.Ctx();
  if (st.AppINIWritten) {
    if (st.ReadAgain) settleCommit(op, ctx, st);
    if (!st.CommitUnsettled && st.Committed) {
      if (auto s = returnRows(op, ctx, st); !s) {
        if (!s.error().Is(ErrRowsUnsettled)) {
          // Every file stays as the run wrote it: consistent, with the copy
          // kept, and Gitea runs on them.
          restartGitea(op);
          if (auto r = removeReencryptRecord(*op.core()); !r) {
            op.Warn(fmt::format("reencrypt rollback: {}", r.error()));
          }
          failAfterUndo(rb, st,
                        base::Errorf("core: reencrypt: the database could not be returned to the old SECRET_KEY "
                                     "({}); Gitea keeps the new key, which the data is now under — a copy is at {}",
                                     s.error(), st.KeyCopy));
          return;
        }
        // The old key's files go back: the data was under it before the
        // run, and the copy and the record hold the new one.
        st.CommitUnsettled = s.error();
      }
    }
  }
  // Rows that may be under either key: the old key's files go back too.
  if (!st.URIBackup.empty()) rollbackSecretKeyURIFile(op, st.URIPath, st.URIBackup, st.NewKey + "\n");
  if (!st.SecretsBackup.empty()) restoreSecretsFile(op, st.SecretsBackup, st.SecretsWrote);
  if (st.AppINIWritten) putBackConfig(op, st.AppINIBackup, st.AppINIWrote);
  finishUndo(op, rb, st, !st.CommitUnsettled);
}

// The lock keeps other hovrel commands out, but not an edit by hand or by
// Gitea's own installer: rows classified under a key app.ini no longer
// names were classified against the wrong old key.
base::Status sameKeyAsClassified(const Core& c, const secretKeyOrigin& classified) {
  auto now = currentGiteaSecretKeyOrigin(c);
  if (!now) return base::Failf("core: reencrypt: determining the current SECRET_KEY: {}", now.error());
  if (now->Value != classified.Value || now->FromURI != classified.FromURI ||
      now->URIPath != classified.URIPath) {
    return base::Failf("core: reencrypt: the SECRET_KEY {} names changed while the rows were classified — run again",
                       c.paths().Config);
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
  // Moves the values under the live key (--reencrypt); a plain rotation
  // moves none.
  bool moves = true;
  std::shared_ptr<reencryptRollbackState> rec = std::make_shared<reencryptRollbackState>();
  reencryptRollbackState& st = *rec;
  secretdb::Engine engine;
  std::optional<secretKeyURIWrite> keyFile;
  // The census with Gitea stopped, before the commit, without its rows,
  // and the keys it tried: what may forget a kept key once the run is over.
  keyCensus stopped;
  std::vector<std::string> keys;

  // The shared gate over the database app.ini names, under the new key with
  // the old one live: values under any other key the host holds refuse,
  // as do (moving values, unless the operator accepted their loss) values
  // no key opens, which a run that reports every value moved must not pass.
  base::Result<keyGateFindings> gate(bool preview) {
    const keyGate g{
        .AppINI = c.paths().Config,
        .Resulting = st.NewKey,
        .Live = st.OldKey,
        .Subject = moves ? "rotating SECRET_KEY --reencrypt moves only the values under the key Gitea runs with"
                         : "rotating SECRET_KEY without --reencrypt moves no value",
        .MovesLive = true,
        .RefuseUnopened = moves && !opts.OrphanAck
                              ? "find the key of the values under no SECRET_KEY this host holds, or pass "
                                "--orphan-encrypted-data-i-understand to rotate past them (they stay unreadable)"
                              : "",
        .Quiet = preview};
    auto f = passKeyGate(op, g);
    if (!f) {
      if (f.error().Is(secretdb::ErrMSSQLNotSupported)) {
        return base::Failf(
            "core: cannot re-encrypt SECRET_KEY-encrypted data on mssql; --reencrypt is not supported for mssql "
            "(pass --orphan-encrypted-data-i-understand instead to rotate anyway and accept the data loss)");
      }
      return f.error();
    }
    if (f->Census.SQLitePath) {
      st.IsSQLite = true;
      st.DBPath = *f->Census.SQLitePath;
    }
    engine = f->Census.Engine;
    return f;
  }

  // Stage "classify", while Gitea still serves: a refusal then stops
  // nothing. The values are read again once Gitea is stopped.
  base::Status classify() {
    auto f = gate(true);
    if (!f) return f.error();
    int64_t n = 0;
    for (const auto& [site, count] : underLivePerKind(f->Census.Report)) n += count;
    op.Log(fmt::format("{} row(s) to re-encrypt", n));
    return base::Ok();
  }

  // Stage "classify again", Gitea stopped: what Gitea wrote until it
  // stopped is read too, and what is read now is what the run moves and
  // what its undo must leave as it found. A plain rotation refuses over
  // values under the old key here as its guard does, unless the operator
  // accepted that they stay there: the old key then stays kept.
  base::Status classifyAgain() {
    auto f = gate(false);
    if (!f) return f.error();
    if (!moves && !opts.OrphanAck) {
      const valueKinds kinds = underLivePerKind(f->Census.Report);
      int64_t n = 0;
      for (const auto& [site, count] : kinds) n += count;
      if (n > 0) return base::Fail(orphanRefusal(n, kindsText(kinds)));
    }
    markTheRunsRows(f->Census.Report, moves);
    st.Rows = rowsUnderOldKey(f->Census.Report);
    st.Others = othersOf(f->Census.Report);
    // What forgets a kept key at the end needs the counts, not the report
    // of millions of rows.
    stopped = std::move(f->Census);
    stopped.Report = secretdb::Report{};
    for (const knownKey& k : f->Keys) keys.push_back(k.Value);
    op.Log(fmt::format("{} row(s) to re-encrypt", st.Rows.size()));
    return base::Ok();
  }

  // The record goes to disk before anything changes: from here on a crash
  // must not leave the old key only in the single-slot .bak files.
  base::Status stopGitea(const WallClock& now) {
    st.Record = ReencryptRecord{.Started = utcStamp(now()),
                                .Stage = "stop gitea",
                                .Rows = RowsUnder::OldKey,
                                .OldKey = st.OldKey,
                                .NewKey = st.NewKey};
    if (auto s = saveRecord(c, st); !s) return s;
    if (auto s = c.deps().Units->Stop(op.Ctx(), kGiteaUnit); !s) {
      // Nothing changed; a record that cannot be removed is cleared by the
      // doctor's fix, which finds nothing to do.
      (void)removeReencryptRecord(c);
      return base::Failf("core: reencrypt: stopping {}: {}", kGiteaUnit, s.error());
    }
    op.Log("gitea.service stopped");
    op.OnRollback([&op = op, rec = rec](Rollback& rb) { undoReencryption(op, rb, *rec); });
    return base::Ok();
  }

  base::Status backupDB() {
    noteStage(c, st, "backup db");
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
    noteStage(c, st, "write secrets");
    const std::string& path = c.paths().Secrets;
    auto owner = lookupServiceAccount(c);
    if (!owner) return base::Failf("core: reencrypt: chowning {}: {}", path, owner.error());
    if (auto s = keepKeysInPlay(c, {st.OldKey, st.NewKey}); !s) return s.error();
    auto backup = backupSecretsINI(path);
    if (!backup) return base::Failf("core: reencrypt: backing up {}: {}", path, backup.error());
    if (auto s = secrets::Write(path, fresh, owner->Uid, owner->Gid); !s) {
      return base::Failf("core: reencrypt: writing {}: {}", path, s.error());
    }
    st.SecretsBackup = *backup;
    st.SecretsWrote = fresh;
    op.Log("secrets backup at " + st.SecretsBackup);
    return base::Ok();
  }

  // Gitea is not restarted on the new key file: it stays down until the rows are moved.
  base::Status writeKeyFile(const secretKeyOrigin& origin, const WallClock& now) {
    noteStage(c, st, "write secret key uri");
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
    noteStage(c, st, "render template");
    const ApplyConfigOpts render{.TemplatePath = opts.TemplatePath,
                                 .Vars = mergeSecretVars(opts.Vars, fresh),
                                 .TemplateText = opts.TemplateText};
    auto target = renderTarget(op, render, [&](const config::Document& doc) {
      return resolvesToNewKey(doc, st.NewKey, keyFile, opts.TemplatePath);
    });
    if (!target) return target.error();
    noteStage(c, st, "apply");
    // The run's undo learns of the new app.ini as soon as it is in place,
    // whatever the stage reports afterwards.
    auto applied = applyTargetToDisk(op, *target, [this](const std::string& backup, const std::string& wrote) {
      st.AppINIBackup = backup;
      st.AppINIWritten = true;
      st.AppINIWrote = wrote;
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
    noteStage(c, st, "re-encrypt");
    if (auto s = keepKeyCopy(now); !s) return s.error();
    // From the COMMIT on, the rows may be under either key until the answer
    // comes: the record must say so before it goes out.
    st.Record.KeyCopy = st.KeyCopy;
    st.Record.Rows = RowsUnder::Either;
    if (auto s = saveRecord(c, st); !s) return s.error();
    if (st.Rows.empty()) {
      // Nothing to move: the switch of the files is the whole change.
      st.Committed = true;
      noteRows(c, st, RowsUnder::NewKey);
      op.Log("re-encrypted 0 of 0 row(s)");
      return 0;
    }
    auto opened = c.deps().SecretDBOpener(op.Ctx(), classifiedIni(c, st));
    if (!opened) {
      noteRows(c, st, RowsUnder::OldKey);
      return base::Failf("core: reencrypt: opening the Gitea database for the write phase: {}", opened.error());
    }
    std::unique_ptr<SecretDB> db = std::move(*opened);
    auto n = db->Reencrypt(op.Ctx(), st.Rows, st.OldKey, st.NewKey);
    if (auto s = db->Close(); !s) op.Warn(fmt::format("reencrypt: closing database connection: {}", s.error()));
    // What the files are once the transaction is over, so that an undo can
    // tell whether anyone wrote to them since.
    if (st.IsSQLite) st.CommittedFiles = stampSQLiteFiles(st.DBPath);
    if (!n) {
      if (!n.error().Is(secretdb::ErrCommitOutcomeUnknown)) {
        noteRows(c, st, RowsUnder::OldKey);
        return base::Failf("core: reencrypt: re-encrypting database rows: {}", n.error());
      }
      settleCommit(op, op.Ctx(), st);
      if (!st.Committed) return base::Failf("core: reencrypt: re-encrypting database rows: {}", n.error());
      n = static_cast<int64_t>(st.Rows.size());
    }
    st.Committed = true;
    noteRows(c, st, RowsUnder::NewKey);
    op.Log(fmt::format("re-encrypted {} of {} row(s)", *n, st.Rows.size()));
    return *n;
  }

  base::Status startAndPing() {
    noteStage(c, st, "start + health check");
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

  // Gitea runs on the new key and answers. Whatever wrote under the old key
  // after the values were read with Gitea stopped (a Gitea that outlived
  // its stop, a value the operator let stay) is read now: how many values
  // open under the old key and not under the new one. The old key stays
  // kept for them whatever this finds.
  std::optional<int64_t> leftUnderOldKey() {
    auto census = takeKeyCensus(c, op.Ctx(), c.paths().Config, {st.NewKey, st.OldKey});
    if (!census) {
      op.Warn(fmt::format("reading Gitea's encrypted values again after the switch: {} — the old SECRET_KEY stays "
                          "kept in {} should any be under it",
                          census.error(), c.store()->KeysDir().string()));
      return std::nullopt;
    }
    int64_t left = 0;
    for (const secretdb::SiteReport& site : census->Report.Sites) {
      for (const secretdb::RowRef& r : site.Rows) left += (r.Opens & (kUnderNew | kUnderLive)) == kUnderLive ? 1 : 0;
    }
    return left;
  }

  // The run is over and Gitea runs on the key app.ini names: the key's
  // copy and the record go, and so does each kept key that no value opened
  // with Gitea stopped, but never the run's two.
  void finish() {
    removeKeyCopy(st);
    if (auto s = removeReencryptRecord(c); !s) {
      op.Warn(fmt::format("reencrypt: {} — run `hovrel doctor --fix --yes` to clear it", s.error()));
    }
    const auto forgotten = forgetUnopenedKeys(op, stopped, keys, {st.OldKey, st.NewKey});
    if (!forgotten.empty()) {
      op.Log(fmt::format("{} kept SECRET_KEY(s) that no encrypted value is under forgotten", forgotten.size()));
    }
  }
};

}  // namespace

namespace {

base::Result<std::string> reencryptStages(Op& op, reencryptRun& run, const secretKeyOrigin& origin,
                                          const WallClock& now) {
  const Core& c = *op.core();
  if (run.moves) {
    if (auto s = op.Stage("classify", [&] { return run.classify(); }); !s) return s.error();
    if (auto s = sameKeyAsClassified(c, origin); !s) return s.error();
  }
  if (auto s = op.Stage("stop gitea", [&] { return run.stopGitea(now); }); !s) return s.error();
  if (auto s = op.Stage("classify again", [&] { return run.classifyAgain(); }); !s) return s.error();
  if (auto s = sameKeyAsClassified(c, origin); !s) return s.error();
  // The copy is there to take back a commit; with nothing to move there is none.
  if (!run.st.Rows.empty()) {
    if (auto s = op.Stage("backup db", [&] { return run.backupDB(); }); !s) return s.error();
  }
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
  const std::optional<int64_t> left = run.leftUnderOldKey();
  run.finish();

  std::string summary = fmt::format("SECRET_KEY rotated and {} row(s) re-encrypted", *changed);
  if (!run.st.Copies.Backup.empty()) summary += fmt::format(" (database backup kept at {})", run.st.Copies.Backup);
  if (left && *left > 0) {
    const std::string kept = c.store()->KeysDir().string();
    op.Warn(fmt::format("{} encrypted value(s) in Gitea's database open under the old SECRET_KEY, not the new one — "
                        "the old key stays kept in {}; `hovrel doctor --fix --yes` moves them to the new key",
                        *left, kept));
    summary += fmt::format("; {} value(s) stay under the old SECRET_KEY, kept in {} until `hovrel doctor --fix "
                           "--yes` moves them",
                           *left, kept);
  }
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

namespace {

base::Result<std::string> runKeySwitch(Op& op, const SecretsRotateOpts& opts, const secrets::Secrets& fresh,
                                       const WallClock& now, bool moves) {
  const Core& c = *op.core();
  auto origin = currentGiteaSecretKeyOrigin(c);
  if (!origin) return base::Failf("core: reencrypt: determining the current SECRET_KEY: {}", origin.error());
  if (c.store() == nullptr) return base::Failf("core: rotating SECRET_KEY needs the state directory, to keep the keys");
  reencryptRun run{.op = op, .c = c, .opts = opts, .fresh = fresh, .moves = moves};
  run.st.OldKey = origin->Value;
  run.st.NewKey = fresh.SecretKey;
  auto r = reencryptStages(op, run, *origin, now);
  // The undo runs once this returns, and names this failure.
  if (!r) run.st.Failure = r.error();
  return r;
}

}  // namespace

base::Result<std::string> runReencryptRotation(Op& op, const SecretsRotateOpts& opts,
                                               const secrets::Secrets& fresh, const WallClock& now) {
  const Core& c = *op.core();
  if (auto s = checkReencryptVersionGate(op, opts); !s) return s.error();
  if (!c.deps().SecretDBOpener) {
    return base::Failf(
        "core: --reencrypt needs database access to migrate SECRET_KEY-encrypted data, but none is configured");
  }
  return runKeySwitch(op, opts, fresh, now, true);
}

base::Result<std::string> runPlainSecretKeyRotation(Op& op, const SecretsRotateOpts& opts,
                                                    const secrets::Secrets& fresh, const WallClock& now) {
  return runKeySwitch(op, opts, fresh, now, false);
}

}  // namespace hovrel::core

#include "internal/core/secrets/reencrypt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <utility>

#include "internal/core/config/engine.hpp"
#include "internal/core/core.hpp"
#include "internal/core/secrets/guard.hpp"
#include "internal/gitea/secretdb/secretdb.hpp"
#include "internal/gitea/unit.hpp"
#include "internal/secrets/file.hpp"

namespace hovrel::core {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGiteaUnit = gitea::kUnitName;
constexpr std::string_view kCopySuffix = ".reencrypt-bak";

struct fd {
  int n = -1;
  explicit fd(int v) : n(v) {}
  fd(fd&& o) noexcept : n(o.release()) {}
  fd& operator=(fd&&) = delete;
  ~fd() {
    if (n >= 0) ::close(n);
  }
  int release() { return std::exchange(n, -1); }
};

base::Error errnoError(std::string_view op, const std::string& path) {
  return base::Error::FromErrno(errno, op, path);
}

base::Status copyFD(int in, const std::string& from, int out, const std::string& to) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(errnoError("read", from));
    if (n == 0) return base::Ok();
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::Fail(errnoError("write", to));
      off += w;
    }
  }
}

// The database file lives in the service account's data directory: that
// account may have put a link or a FIFO where the file was, so the read
// neither follows a link nor waits on a FIFO.
base::Result<fd> openSource(const std::string& path) {
  fd in{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (in.n < 0) return base::Fail(errnoError("open", path));
  struct stat st {};
  if (::fstat(in.n, &st) != 0) return base::Fail(errnoError("stat", path));
  if (!S_ISREG(st.st_mode)) return base::Failf("open {}: not a regular file", path);
  return in;
}

// A new file only, created by this process with mode 0600: a link the
// service account planted at the copy's name is never written through, and
// the copy of the secrets-bearing database is readable by root alone.
base::Status copyToNewFile(const std::string& from, const std::string& to) {
  auto in = openSource(from);
  if (!in) return in.error();
  fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (out.n < 0) return base::Fail(errnoError("open", to));
  auto fail = [&](base::Error e) -> base::Status {
    ::close(out.release());
    ::unlink(to.c_str());
    return base::Fail(std::move(e));
  };
  if (::fchmod(out.n, 0600) != 0) return fail(errnoError("chmod", to));
  if (auto s = copyFD(in->n, from, out.n, to); !s) return fail(s.error());
  if (::fsync(out.n) != 0) return fail(errnoError("fsync", to));
  if (::close(out.release()) != 0) {
    ::unlink(to.c_str());
    return base::Fail(errnoError("close", to));
  }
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
fileOwner ownerFor(const std::string& path, const std::string& database) {
  struct stat st {};
  for (const std::string* p : {&database, &path}) {
    if (::lstat(p->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
    }
  }
  if (::stat(fs::path(path).parent_path().c_str(), &st) == 0) return {st.st_uid, st.st_gid, 0600};
  return {};
}

// Gitea opens the file again as soon as it starts: it must see the old
// database whole or not at all, so the copy goes through a temporary file
// and a rename.
base::Status replaceFrom(const std::string& from, const std::string& to, const std::string& database) {
  auto in = openSource(from);
  if (!in) return in.error();
  const fileOwner o = ownerFor(to, database);
  const fs::path dir = fs::path(to).parent_path();
  std::string tmp = (dir / ("." + fs::path(to).filename().string() + ".reencrypt-restore-XXXXXX")).string();
  fd out{::mkostemp(tmp.data(), O_CLOEXEC)};
  if (out.n < 0) return base::Failf("creating temp file next to {}: {}", to, errnoError("mkostemp", tmp));
  auto fail = [&](base::Error e) -> base::Status {
    if (out.n >= 0) ::close(out.release());
    ::unlink(tmp.c_str());
    return base::Fail(std::move(e));
  };
  if (auto s = copyFD(in->n, from, out.n, tmp); !s) return fail(s.error());
  if (::fchown(out.n, o.uid, o.gid) != 0) return fail(errnoError("chown", tmp));
  if (::fchmod(out.n, o.mode) != 0) return fail(errnoError("chmod", tmp));
  if (::fsync(out.n) != 0) return fail(errnoError("fsync", tmp));
  if (::close(out.release()) != 0) return fail(errnoError("close", tmp));
  if (::rename(tmp.c_str(), to.c_str()) != 0) return fail(errnoError("rename", tmp));
  if (fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)}; d.n >= 0) {
    // The rename is done; a directory that cannot be synced changes nothing Gitea reads.
    (void)::fsync(d.n);
  }
  return base::Ok();
}

base::Status removeIfThere(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(errnoError("remove", path));
  return base::Ok();
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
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

// Runs undo under a fresh context bounded by kUndoTimeout.
template <class F>
void undo(F&& f) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kUndoTimeout);
  f(ctx);
  cancel();
}

void reverseThroughDatabase(Op& op, const base::Context& ctx, const reencryptRollbackState& st) {
  op.Warn("reencrypt rollback: reversing database re-encryption (new key -> old key)");
  const Core& c = *op.core();
  auto db = c.deps().SecretDBOpener(ctx, st.AppINIBackup);
  if (!db) {
    op.Warn(fmt::format("reencrypt rollback: opening database to reverse re-encryption failed: {}", db.error()));
    return;
  }
  if (auto n = (*db)->Reencrypt(ctx, st.Rows, st.NewKey, st.OldKey); !n) {
    op.Warn(fmt::format("reencrypt rollback: reversing re-encryption failed: {}", n.error()));
  }
  if (auto s = (*db)->Close(); !s) {
    op.Warn(fmt::format("reencrypt rollback: closing reverse-reencryption connection: {}", s.error()));
  }
}

void restoreSecretsFile(Op& op, const std::string& backup) {
  const std::string& path = op.core()->paths().Secrets;
  op.Warn(fmt::format("reencrypt rollback: restoring {} -> {}", backup, path));
  if (auto s = restoreSecretsINI(backup, path); !s) {
    op.Warn(fmt::format("reencrypt rollback: restoring secrets failed: {}", s.error()));
    return;
  }
  if (auto s = op.core()->host().chownToService(path); !s) {
    op.Warn(fmt::format("reencrypt rollback: chowning restored {}: {}", path, s.error()));
  }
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
  // A copy of an earlier run, left under a sidecar's name, would otherwise be
  // put back over a sidecar that did not exist at this run's backup.
  if (auto s = removeIfThere(out.Backup); !s) return base::Failf("backing up {}: {}", file, s.error());
  for (const char* suffix : kSQLiteSidecars) {
    const std::string sidecar = file + suffix;
    if (auto s = removeIfThere(sidecar + std::string(kCopySuffix)); !s) {
      return base::Failf("backing up {}: {}", sidecar, s.error());
    }
  }
  if (auto s = copyToNewFile(file, out.Backup); !s) return base::Failf("backing up {}: {}", file, s.error());
  for (const char* suffix : kSQLiteSidecars) {
    const std::string sidecar = file + suffix;
    if (!exists(sidecar)) continue;
    if (auto s = copyToNewFile(sidecar, sidecar + std::string(kCopySuffix)); !s) {
      return base::Failf("backing up {}: {}", sidecar, s.error());
    }
    out.Sidecars.emplace_back(suffix);
  }
  return out;
}

base::Status restoreSQLiteFile(const std::string& file, const sqliteCopies& copies) {
  if (auto s = replaceFrom(copies.Backup, file, file); !s) return base::Failf("restoring {}: {}", file, s.error());
  for (const char* suffix : kSQLiteSidecars) {
    const std::string sidecar = file + suffix;
    if (std::ranges::find(copies.Sidecars, std::string(suffix)) == copies.Sidecars.end()) {
      // A sidecar written after the backup belongs to the new state: SQLite
      // would replay it over the restored file. Nothing better is left to do
      // when it cannot be removed.
      (void)removeIfThere(sidecar);
      continue;
    }
    if (auto s = replaceFrom(sidecar + std::string(kCopySuffix), sidecar, file); !s) {
      return base::Failf("restoring {}: {}", sidecar, s.error());
    }
  }
  return base::Ok();
}

void restartGiteaBestEffort(Op& op, const base::Context& ctx) {
  op.Warn("reencrypt: restarting gitea.service after an early failure");
  if (auto s = op.core()->deps().Units->Start(ctx, kGiteaUnit); !s) {
    op.Warn(fmt::format("reencrypt: restarting gitea.service failed: {}", s.error()));
  }
}

void reencryptRollbackSecretsOnly(Op& op, const base::Context& ctx, const std::string& secretsBackup,
                                  const std::optional<secretKeyURIWrite>& keyFile) {
  if (keyFile) rollbackSecretKeyURIFile(op, keyFile->URIPath, keyFile->URIBackup);
  restoreSecretsFile(op, secretsBackup);
  restartGiteaBestEffort(op, ctx);
}

void reencryptRollback(Op& op, const base::Context& ctx, const reencryptRollbackState& st) {
  if (st.Committed) {
    bool throughDatabase = !st.IsSQLite;
    if (st.IsSQLite) {
      // Gitea may be running on the new key (a failed health check): the
      // file is not swapped under it.
      op.Warn("reencrypt rollback: stopping gitea.service before restoring the database file");
      if (auto s = op.core()->deps().Units->Stop(ctx, kGiteaUnit); !s) {
        op.Warn(fmt::format("reencrypt rollback: stopping gitea.service failed: {}", s.error()));
        throughDatabase = true;
      } else {
        op.Warn("reencrypt rollback: restoring database file from backup");
        if (auto s = restoreSQLiteFile(st.DBPath, st.Copies); !s) {
          op.Warn(fmt::format("reencrypt rollback: restoring database file failed: {}", s.error()));
        }
      }
    }
    if (throughDatabase) reverseThroughDatabase(op, ctx, st);
  }
  if (!st.URIBackup.empty()) rollbackSecretKeyURIFile(op, st.URIPath, st.URIBackup);
  if (!st.SecretsBackup.empty()) restoreSecretsFile(op, st.SecretsBackup);
  rollbackConfig(op, ctx, st.AppINIBackup);
}

namespace {

// One run: what each stage found or wrote, for the stages after it and for
// the undo.
struct reencryptRun {
  Op& op;
  const Core& c;
  const SecretsRotateOpts& opts;
  const secrets::Secrets& fresh;
  reencryptRollbackState st;
  secretdb::Engine engine;
  std::optional<secretKeyURIWrite> keyFile;

  // Every undo from the write phase on: the full one.
  void rollback() {
    undo([&](const base::Context& ctx) { reencryptRollback(op, ctx, st); });
  }
  void rollbackSecrets(const std::string& backup, const std::optional<secretKeyURIWrite>& kf) {
    undo([&](const base::Context& ctx) { reencryptRollbackSecretsOnly(op, ctx, backup, kf); });
  }
  void restartEarly() {
    undo([&](const base::Context& ctx) { restartGiteaBestEffort(op, ctx); });
  }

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
    if (!copies) {
      restartEarly();
      return base::Failf("core: reencrypt: backing up database file: {}", copies.error());
    }
    st.Copies = std::move(*copies);
    op.Log("database file backed up to " + st.Copies.Backup);
    return base::Ok();
  }

  base::Status writeSecrets() {
    const std::string& path = c.paths().Secrets;
    auto backup = backupSecretsINI(path);
    if (!backup) {
      restartEarly();
      return base::Failf("core: reencrypt: backing up {}: {}", path, backup.error());
    }
    if (auto s = secrets::Write(path, fresh); !s) {
      restartEarly();
      return base::Failf("core: reencrypt: writing {}: {}", path, s.error());
    }
    if (auto s = c.host().chownToService(path); !s) {
      rollbackSecrets(*backup, std::nullopt);
      return base::Failf("core: reencrypt: chowning {}: {}", path, s.error());
    }
    st.SecretsBackup = *backup;
    op.Log("secrets backup at " + st.SecretsBackup);
    return base::Ok();
  }

  // Gitea is not restarted on the new key file: it stays down until the rows are moved.
  base::Status writeKeyFile(const secretKeyOrigin& origin, const WallClock& now) {
    auto kw = writeNewSecretKeyURIFile(c, origin, st.NewKey, now);
    if (!kw) {
      rollbackSecrets(st.SecretsBackup, std::nullopt);
      return base::Failf("core: reencrypt: {}", kw.error());
    }
    op.Log(fmt::format("{} written (mode 0600); previous content backed up at {}", kw->URIPath, kw->URIBackup));
    keyFile = *kw;
    st.URIPath = kw->URIPath;
    st.URIBackup = kw->URIBackup;
    return base::Ok();
  }

  // Stages "render template" and "apply": no diff is shown and the refusal
  // of safe keys does not apply, since the secrets are what changes.
  base::Status renderAndApply() {
    const ApplyConfigOpts render{.TemplatePath = opts.TemplatePath, .Vars = mergeSecretVars(opts.Vars, fresh)};
    auto target = renderTarget(op, render, [&](const config::Document& doc) {
      return resolvesToNewKey(doc, st.NewKey, keyFile, opts.TemplatePath);
    });
    if (!target) {
      rollbackSecrets(st.SecretsBackup, keyFile);
      return target.error();
    }
    auto applied = applyTargetToDisk(op, *target);
    if (!applied) {
      rollbackSecrets(st.SecretsBackup, keyFile);
      return applied.error();
    }
    st.AppINIBackup = *applied;
    return base::Ok();
  }

  // The database is opened from the app.ini as it stood when the rows were
  // classified, whatever the template did to [database].
  base::Result<int64_t> reencrypt() {
    const std::string& classifiedIni = st.AppINIBackup.empty() ? c.paths().Config : st.AppINIBackup;
    auto opened = c.deps().SecretDBOpener(op.Ctx(), classifiedIni);
    if (!opened) {
      rollback();
      return base::Failf("core: reencrypt: opening the Gitea database for the write phase: {}", opened.error());
    }
    std::unique_ptr<SecretDB> db = std::move(*opened);
    // Gitea wrote on until "stop gitea": a value it encrypted under the old
    // key after "classify" would be left behind by the first list.
    auto again = db->Classify(op.Ctx(), st.OldKey, st.NewKey);
    if (!again) {
      (void)db->Close();  // the classification error is the one to report
      rollback();
      return base::Failf("core: reencrypt: classifying again after stopping Gitea: {}", again.error());
    }
    st.Rows = rowsUnderOldKey(*again);
    auto n = db->Reencrypt(op.Ctx(), st.Rows, st.OldKey, st.NewKey);
    if (auto s = db->Close(); !s) op.Warn(fmt::format("reencrypt: closing database connection: {}", s.error()));
    if (!n) {
      rollback();
      return base::Failf("core: reencrypt: re-encrypting database rows: {}", n.error());
    }
    st.Committed = true;
    op.Log(fmt::format("re-encrypted {} of {} row(s)", *n, st.Rows.size()));
    return *n;
  }

  base::Status startAndPing() {
    if (auto s = c.deps().Units->Start(op.Ctx(), kGiteaUnit); !s) {
      rollback();
      return base::Failf("core: reencrypt: starting {}: {}", kGiteaUnit, s.error());
    }
    op.Log("gitea.service started");
    if (auto prober = HealthProberFor(c.deps().Prober, c.paths().Config)) {
      if (auto s = prober->Ping(op.Ctx()); !s) {
        rollback();
        return base::Failf("core: reencrypt: ping after start: {}", s.error());
      }
      op.Log("Gitea is responding again");
    }
    return base::Ok();
  }
};

}  // namespace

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

  if (auto s = op.Stage("classify", [&] { return run.classify(); }); !s) return s.error();
  if (run.st.Rows.empty()) {
    op.Log("no SECRET_KEY-encrypted rows under the current key; rotating normally");
    return writeSecretsAndApply(op, opts, fresh, now);
  }
  if (auto s = op.AcquireLock(); !s) return s.error();
  if (auto s = op.Stage("stop gitea", [&] { return run.stopGitea(); }); !s) return s.error();
  if (auto s = op.Stage("backup db", [&] { return run.backupDB(); }); !s) return s.error();
  if (auto s = op.Stage("write secrets", [&] { return run.writeSecrets(); }); !s) return s.error();
  if (origin->FromURI) {
    if (auto s = op.Stage("write secret key uri", [&] { return run.writeKeyFile(*origin, now); }); !s) {
      return s.error();
    }
  }
  if (auto s = run.renderAndApply(); !s) return s.error();
  auto changed = op.Stage("re-encrypt", [&] { return run.reencrypt(); });
  if (!changed) return changed.error();
  if (auto s = op.Stage("start + health check", [&] { return run.startAndPing(); }); !s) return s.error();

  std::string summary = fmt::format("SECRET_KEY rotated and {} row(s) re-encrypted", *changed);
  if (run.st.IsSQLite) summary += fmt::format(" (database backup kept at {})", run.st.Copies.Backup);
  return summary;
}

}  // namespace hovrel::core

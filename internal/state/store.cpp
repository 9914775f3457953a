/*
 * Keeps an operation's lasting state below one base directory: the lock file, snapshots and
 * backups, cached schema files, kept keys and the re-encryption record. The methods meet only on
 * disk, so what one writes another finds by path. Lock is a call of its own which the writers here
 * do not make; a caller that needs exclusion has to hold it across them. Snapshot creates a
 * directory that Backups, FindBackup and Prune recognise once it holds a manifest. Versions,
 * backup ids and keys are checked or hashed before they become path elements.
 */
#include "internal/state/store.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/base/atomicfile.hpp"
#include "internal/base/dir.hpp"
#include "internal/base/regularfile.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/durable.hpp"
#include "internal/base/fd.hpp"
#include "internal/base/sha256.hpp"
#include "internal/base/tree.hpp"
#include "internal/state/files.hpp"

namespace hovrel::state {

using base::Error;
using base::Fail;
using base::Failf;
using base::Ok;
using base::Result;
using base::Status;
using base::Fd;
namespace fs = std::filesystem;

namespace {

constexpr mode_t kDirMode = 0755;

fs::path backupsDir(const fs::path& base) { return base / "backups"; }

// UTC time first, so that sorting ids as text sorts them by age.
std::string newBackupID() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  // The random part separates ids made within one second. Such ids sort by that number as text, so
  // their order among themselves says nothing about age.
  return fmt::format("{}-{}", stamp, ::arc4random());
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isSuffixChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
         c == '+';
}

// A release number: an optional "v", digits and dots, then optionally a suffix
// such as "-rc1" or "+dev.3". No "/" can occur, and ".." is refused, so the
// version always stays one element below "schema-cache".
bool isReleaseVersion(std::string_view v) {
  if (v.find("..") != std::string_view::npos) return false;
  size_t i = 0;
  // Only one "v" is skipped, and a digit must follow: "v" alone and "vv1" are both refused by the
  // next check.
  if (i < v.size() && v[i] == 'v') ++i;
  auto digits = [&] {
    size_t start = i;
    while (i < v.size() && isDigit(v[i])) ++i;
    return i > start;
  };
  if (!digits()) return false;
  // A dot is consumed only when a digit follows. In "v1.22.3-rc1" this loop takes ".22" and ".3"
  // and leaves "-rc1" as the suffix; in "1.22.dev" it stops before ".dev", which then counts as
  // the suffix.
  while (i + 1 < v.size() && v[i] == '.' && isDigit(v[i + 1])) {
    ++i;
    digits();
  }
  if (i == v.size()) return true;
  if (v[i] != '-' && v[i] != '+' && v[i] != '.') return false;
  return std::all_of(v.begin() + static_cast<std::ptrdiff_t>(i), v.end(), isSuffixChar);
}

}  // namespace

namespace {

// Whether process pid has the file (dev, ino) open: what the kernel's lock
// table names by the inode of the file underneath, which on an overlay is
// not the device a stat of the path shows.
bool holdsOpen(const std::string& pid, dev_t dev, ino_t ino) {
  const fs::path fds = fs::path("/proc") / pid / "fd";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fds, ec)) {
    struct stat st {};
    // The entries are links to the open files, so stat is used to follow them; lstat would give
    // the identity of the link in /proc.
    if (::stat(e.path().c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) return true;
  }
  return false;
}

}  // namespace

// Reads the kernel's lock table instead of trying the lock, so asking never gets in the way of a
// command that wants it. An empty list means no holder was found, which includes a lock file that
// does not exist yet; nullopt means the question could not be answered.
std::optional<std::vector<pid_t>> Store::LockHolders() const {
  struct stat st {};
  if (::lstat((baseDir_ / "hovrel.lock").c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<pid_t>{};
    return std::nullopt;
  }
  std::ifstream locks("/proc/locks");
  if (!locks) return std::nullopt;
  // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF": the device in hex
  // major:minor, the inode in decimal.
  const std::string exact = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  // The leading colon makes the whole number match: inode 678 must not be found at the end of
  // "08:01:5678".
  const std::string inode = fmt::format(":{}", st.st_ino);
  std::vector<pid_t> out;
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string id, kind, mode, access, pid, where;
    if (!(fields >> id >> kind)) continue;
    // A waiter's line ("->") is no holder; hovrel never waits in any case.
    if (kind != "FLOCK" || !(fields >> mode >> access >> pid >> where)) continue;
    // The exact text settles most cases cheaply. An equal inode under another device number may be
    // an unrelated file, so it counts only if the listed process really has our lock file open.
    if (where == exact || (where.ends_with(inode) && holdsOpen(pid, st.st_dev, st.st_ino))) {
      out.push_back(static_cast<pid_t>(std::atol(pid.c_str())));
    }
  }
  return out;
}

bool Store::LockHeld() const {
  auto holders = LockHolders();
  // An unknown answer counts as held, so a caller is not told the lock is free when nobody could
  // check.
  return !holders || !holders->empty();
}

Result<state::Lock> Store::Lock() const {
  if (auto s = base::MkdirAll(baseDir_, kDirMode); !s) {
    return Failf("state: creating base dir: {}", s.error());
  }
  fs::path path = baseDir_ / "hovrel.lock";
  // Close-on-exec: a command the operation starts must not inherit, and so
  // outlive us holding, the lock.
  Fd fd{::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)};
  if (!fd) return Failf("state: opening lock file: {}", Error::FromErrno(errno, "open", path.native()));
  int rc;
  do {
    // The lock belongs to the open file description, and each call opens the file anew. A second
    // attempt is therefore refused even within the process that already holds the lock.
    rc = ::flock(fd.Get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Returned as a bare sentinel, without the errno, so callers can recognise a busy lock with
    // Is(kLockBusy) and tell it from a real failure.
    if (errno == EWOULDBLOCK) return Fail(Error::FromSentinel(kLockBusy));
    return Failf("state: locking {}: {}", path.native(), Error::FromErrno(errno));
  }
  // The descriptor passes to the returned Lock, whose Unlock closes it. The file stays on disk
  // after release: were it deleted and recreated, two processes could each lock a different inode
  // under the same name.
  return state::Lock(fd.Release(), std::move(path));
}

Result<state::Snapshot> Store::Snapshot() const {
  const fs::path dir = backupsDir(baseDir_);
  if (auto s = base::MkdirAll(dir, kDirMode); !s) {
    return Failf("state: creating backups dir: {}", s.error());
  }
  for (;;) {
    fs::path snap = dir / newBackupID();
    // mkdir both tests and claims the name in one step. If the id is taken it fails with EEXIST
    // and the loop draws another, so two callers cannot be given the same directory.
    if (::mkdir(snap.c_str(), 0700) == 0) return state::Snapshot(std::move(snap));
    if (errno != EEXIST) {
      return Failf("state: creating snapshot dir: {}", Error::FromErrno(errno, "mkdir", snap.native()));
    }
  }
}

Result<std::vector<Backup>> Store::Backups() const {
  const fs::path dir = backupsDir(baseDir_);
  DIR* d = ::opendir(dir.c_str());  // glibc opens it close-on-exec
  if (d == nullptr) {
    if (errno == ENOENT) return std::vector<Backup>{};
    return Failf("state: listing backups: {}", Error::FromErrno(errno, "open", dir.native()));
  }
  std::vector<fs::path> dirs;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It
  // therefore has to be zero before every call.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") {
      errno = 0;
      continue;
    }
    fs::path p = dir / name;
    struct stat st {};
    // As listed: a link to a directory is not a backup.
    bool isDir = e->d_type == DT_DIR ||
                 (e->d_type == DT_UNKNOWN && ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    // A snapshot without a manifest is still being written or was abandoned. It is left out here,
    // and so Prune does not remove it either.
    if (isDir && ::stat((p / "manifest.json").c_str(), &st) == 0) dirs.push_back(std::move(p));
    // The stat of a missing manifest leaves ENOENT behind, which after the last entry would pass
    // for a failed listing.
    errno = 0;
  }
  // Saved first, because closedir may change errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Failf("state: listing backups: {}", Error::FromErrno(err, "readdirent", dir.native()));
  // Descending text order puts the newest first, since ids start with a fixed-width UTC time:
  // "20240201T..." comes before "20240131T...". Prune depends on this order.
  std::sort(dirs.begin(), dirs.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() > b.native(); });
  std::vector<Backup> out;
  out.reserve(dirs.size());
  for (auto& p : dirs) out.emplace_back(std::move(p));
  return out;
}

Result<Backup> Store::FindBackup(std::string_view id) const {
  // The id is used as a single path element, so separators and the dot names, which could lead out
  // of the backups directory, are refused before the disk is touched.
  if (id.empty() || id == "." || id == ".." || id.find_first_of("/\\") != std::string_view::npos) {
    return Failf("state: invalid backup id {}", base::Quote(id));
  }
  fs::path dir = backupsDir(baseDir_) / std::string(id);
  struct stat st {};
  if (::stat((dir / "manifest.json").c_str(), &st) != 0) {
    return Failf("state: backup {} not found", base::Quote(id));
  }
  return Backup(std::move(dir));
}

PruneResult Store::Prune(int keep) const {
  PruneResult r;
  // Zero or a negative count removes nothing; it does not mean "keep none". It also keeps the cast
  // to size_t below from turning a negative number into a huge one.
  if (keep <= 0) return r;
  auto backups = Backups();
  if (!backups) {
    r.status = Fail(backups.error());
    return r;
  }
  // With keep 3 and five backups, indexes 3 and 4 go, the two oldest. The first failure ends the
  // loop, and the result then carries both the error and the ids already removed.
  for (size_t i = static_cast<size_t>(keep); i < backups->size(); ++i) {
    const Backup& b = (*backups)[i];
    if (auto s = base::RemoveAll(b.Dir()); !s) {
      r.status = Failf("state: pruning {}: {}", b.ID(), s.error());
      return r;
    }
    r.removed.push_back(b.ID());
  }
  return r;
}

Result<fs::path> Store::SchemaCachePath(std::string_view version) const {
  if (!isReleaseVersion(version)) return Failf("state: invalid Gitea version {}", base::Quote(version));
  // Makes "v1.22.0" and "1.22.0" share one cache directory.
  if (version.size() > 1 && version[0] == 'v' && isDigit(version[1])) version.remove_prefix(1);
  return baseDir_ / "schema-cache" / std::string(version) / "app.example.ini";
}

Status Store::WriteSchemaCache(std::string_view version, std::string_view data) const {
  auto path = SchemaCachePath(version);
  if (!path) return Fail(path.error());
  if (auto s = base::MkdirAll(path->parent_path(), kDirMode); !s) {
    return Failf("state: creating schema-cache dir: {}", s.error());
  }
  // The temporary file sits beside its target, because a rename cannot cross file systems.
  const fs::path tmp = path->native() + ".tmp";
  // O_NOFOLLOW: a link planted at the temporary name must not redirect the
  // truncating write.
  Fd out{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644)};
  if (!out) return Failf("state: creating {}: {}", tmp.native(), Error::FromErrno(errno, "open", tmp.native()));
  // Callers build the error before this runs, so closing and unlinking cannot overwrite the errno
  // it reports.
  auto fail = [&](Error e) {
    out.Close();
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (auto s = base::WriteAll(out.Get(), data, tmp); !s) {
    return fail(base::Errorf("state: writing {}: {}", tmp.native(), s.error()));
  }
  // The data must reach the disk before the rename does; otherwise a crash could leave the final
  // name on an empty or partial file.
  if (int err = base::SyncFd(out.Get()); err != 0) {
    return fail(base::Errorf("state: fsync {}: {}", tmp.native(), Error::FromErrno(err, "sync", tmp.native())));
  }
  if (int err = out.Close(); err != 0) {
    return fail(base::Errorf("state: close {}: {}", tmp.native(), Error::FromErrno(err, "close", tmp.native())));
  }
  if (base::Rename(tmp, *path) != 0) {
    const int err = errno;
    return fail(base::Errorf("state: rename {} → {}: {}", tmp.native(), path->native(),
                             Error::FromErrno(err, "rename", tmp.native() + " " + path->native())));
  }
  // Without it a crash can forget the rename, and the cache hold the old
  // file or none although the sync reported success.
  if (auto s = base::SyncParent(*path); !s) return Failf("state: fsync {}: {}", path->parent_path().native(), s.error());
  return Ok();
}

Result<bool> Store::HasSchemaCache(std::string_view version) const {
  auto path = SchemaCachePath(version);
  if (!path) return Fail(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) == 0) return true;
  // Only a missing path means "not cached". Anything else, such as a denied directory, is returned
  // as an error, so it is not mistaken for an absent file.
  if (errno == ENOENT) return false;
  return Fail(Error::FromErrno(errno, "stat", path->native()));
}

fs::path Store::KeysDir() const { return baseDir_ / "keys"; }

namespace {

constexpr mode_t kKeysDirMode = 0700;

bool isKeyFileName(std::string_view name) {
  // A SHA-256 digest has 32 bytes, hence 64 lowercase hex digits. Other files in the directory,
  // such as leftover temporary ones, are passed over by this test.
  return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
         });
}

}  // namespace

Status Store::KeepKey(std::string_view key) const {
  if (key.empty()) return Failf("state: keeping a SECRET_KEY: the key is empty");
  // A key the keeper could not read back would hide every other kept key.
  if (key.size() > kMaxKeptKey) {
    return Failf("state: keeping a SECRET_KEY: the key is {} bytes, more than the {} a kept key may be", key.size(),
                 kMaxKeptKey);
  }
  // Naming the file by the key's digest sends the same key to the same path each time, and lets
  // ForgetKey find it without reading any file.
  auto name = base::Sha256Hex(key);
  if (!name) return Failf("state: keeping a SECRET_KEY: {}", name.error());
  const fs::path dir = KeysDir();
  // Has to be asked before the directories are made, since afterwards the answer would be the same
  // every time.
  const bool fresh = !fs::exists(dir);
  // Made separately with its own mode, so that a missing base directory does not get the narrower
  // mode meant for the keys.
  if (auto s = base::MkdirAll(baseDir_, kDirMode); !s) return Failf("state: creating base dir: {}", s.error());
  if (auto s = base::MkdirAll(dir, kKeysDirMode); !s) return Failf("state: creating {}: {}", dir.native(), s.error());
  if (fresh) {
    // The keeper's own entry must outlive a power cut as its files do.
    auto base = base::Dir::Open(baseDir_);
    if (!base) return Failf("state: creating {}: {}", dir.native(), base.error());
    if (auto s = base->Sync(); !s) return Failf("state: creating {}: {}", dir.native(), s.error());
  }
  const fs::path path = dir / *name;
  // KeptKeys takes off exactly one newline, so a key that itself ends in one survives: "k\n" is
  // stored as "k\n\n" and read back as "k\n".
  const std::string data = std::string(key) + "\n";
  // The limit has one byte more than the longest key, for that newline. A file that is missing,
  // unreadable or different falls through and is written anew.
  if (auto have = base::ReadRegularFile(path, kMaxKeptKey + 1); have && *have == data) return Ok();
  if (auto s = base::WriteFileAtomic(path, data, 0600, {.fsyncFile = true, .fsyncDir = true}); !s) {
    return Failf("state: keeping a SECRET_KEY in {}: {}", path.native(), s.error());
  }
  return Ok();
}

Result<std::vector<std::string>> Store::KeptKeys() const {
  std::vector<std::string> out;
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(KeysDir(), ec)) {
    if (isKeyFileName(e.path().filename().native())) files.push_back(e.path());
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Failf("state: reading {}: {}", KeysDir().native(), ec.message());
  }
  // Sorted by digest, which gives a stable order but tells nothing about when a key was kept.
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    auto text = base::ReadRegularFile(f, kMaxKeptKey + 1);
    // One unreadable file fails the whole call, so the caller never takes a partial list for the
    // full one.
    if (!text) return Failf("state: reading {}: {}", f.native(), text.error());
    std::string key = *text;
    if (key.ends_with('\n')) key.pop_back();
    if (!key.empty()) out.push_back(std::move(key));
  }
  return out;
}

Status Store::ForgetKey(std::string_view key) const {
  auto name = base::Sha256Hex(key);
  if (!name) return Failf("state: forgetting a SECRET_KEY: {}", name.error());
  auto dir = base::Dir::Open(KeysDir());
  if (!dir) {
    // No directory means no kept key, so forgetting succeeds; repeating the call is harmless.
    if (dir.error().IsNotFound()) return Ok();
    return Failf("state: forgetting a SECRET_KEY: {}", dir.error());
  }
  if (auto s = dir->Remove(*name); !s && !s.error().IsNotFound()) {
    return Failf("state: forgetting a SECRET_KEY: {}", s.error());
  }
  // Runs even when the file was already gone: an earlier call may have removed it and then failed
  // to sync, and this one makes that removal last.
  if (auto s = dir->Sync(); !s) return Failf("state: forgetting a SECRET_KEY: {}", s.error());
  return Ok();
}

fs::path Store::ReencryptRecordPath() const { return baseDir_ / "reencrypt-in-progress.json"; }

Status Store::WriteReencryptRecord(std::string_view data) const {
  if (auto s = base::MkdirAll(baseDir_, kDirMode); !s) return Failf("state: creating base dir: {}", s.error());
  const fs::path path = ReencryptRecordPath();
  if (auto s = base::WriteFileAtomic(path, data, 0600, {.fsyncFile = true, .fsyncDir = true}); !s) {
    return Failf("state: writing {}: {}", path.native(), s.error());
  }
  return Ok();
}

Result<std::string> Store::ReencryptRecord() const {
  const fs::path path = ReencryptRecordPath();
  // Reads at most 1 MiB (1 << 20 bytes). A missing record is an error here, not an empty string.
  auto text = base::ReadRegularFile(path, 1 << 20);
  if (!text) return Failf("state: reading {}: {}", path.native(), text.error());
  return text;
}

Status Store::RemoveReencryptRecord() const {
  const fs::path path = ReencryptRecordPath();
  auto dir = base::Dir::Open(baseDir_);
  if (!dir) {
    if (dir.error().IsNotFound()) return Ok();
    return Failf("state: removing {}: {}", path.native(), dir.error());
  }
  // Removed through the open directory handle, so the sync below applies to the very directory
  // that lost the entry.
  if (auto s = dir->Remove(path.filename().native()); !s) {
    if (s.error().IsNotFound()) return Ok();
    return Failf("state: removing {}: {}", path.native(), s.error());
  }
  // Until the directory is synced, a crash could bring the record back.
  if (auto s = dir->Sync(); !s) return Failf("state: removing {}: {}", path.native(), s.error());
  return Ok();
}

}  // namespace hovrel::state

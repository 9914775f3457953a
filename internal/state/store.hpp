#pragma once
// The console's own state directory: the host-wide operation lock, snapshot
// directories and the backups among them, and the cache of Gitea's
// app.example.ini per Gitea version. Every error text begins "state: ".

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <optional>
#include <vector>

#include <sys/types.h>

#include "internal/base/error.hpp"
#include "internal/state/lock.hpp"
#include "internal/state/snapshot.hpp"

namespace hovrel::state {

// Another process (or another acquisition in this one) holds the lock.
inline constexpr base::Sentinel kLockBusy{"state: another hovrel operation is already in progress"};

// Prune's outcome: the ids removed before any failure, and that failure.
struct PruneResult {
  std::vector<std::string> removed;
  base::Status status;
};

class Store {
 public:
  explicit Store(std::filesystem::path baseDir) : baseDir_(std::move(baseDir)) {}
  static Store New(std::filesystem::path baseDir) { return Store(std::move(baseDir)); }

  const std::filesystem::path& BaseDir() const { return baseDir_; }

  // Takes the operation lock without waiting; fails with kLockBusy while any
  // other acquisition, in this process or another, holds it.
  base::Result<state::Lock> Lock() const;
  // Whether some process (this one included) holds the operation lock now,
  // found out without taking it: a probe that took it, even for an instant,
  // would turn another command away. Read from the kernel's lock table; a
  // table that cannot be read counts as held, so that a caller never takes
  // a run under way for one that stopped.
  bool LockHeld() const;
  // The processes holding the operation lock now, by their ids in this
  // process's namespace, found out the same way; nullopt when the kernel's
  // lock table cannot be read.
  std::optional<std::vector<pid_t>> LockHolders() const;

  // A new, empty snapshot directory in "backups", named by its backup id.
  base::Result<state::Snapshot> Snapshot() const;
  // Snapshots holding "manifest.json", newest first.
  base::Result<std::vector<Backup>> Backups() const;
  base::Result<Backup> FindBackup(std::string_view id) const;
  // Removes all but the newest keep backups; keep <= 0 removes nothing.
  PruneResult Prune(int keep) const;

  // Where the app.example.ini of a Gitea version is cached ("v1.22.0" and
  // "1.22.0" share one file). A version that is not a release number is
  // refused, so that it cannot name a path outside the cache.
  base::Result<std::filesystem::path> SchemaCachePath(std::string_view version) const;
  // Replaces the cached file atomically.
  base::Status WriteSchemaCache(std::string_view version, std::string_view data) const;
  base::Result<bool> HasSchemaCache(std::string_view version) const;

  // The key keeper: every SECRET_KEY Gitea has run with on this host or is
  // about to, in "keys/" (root's alone, 0700), one file each (0600) named by
  // the key's SHA-256 and holding the key and a line feed. A key is kept,
  // file and directory synced, before anything changes the key in force, so
  // that a key rows are under never lives only in a file another account
  // can write or in a .bak the next run overwrites.
  std::filesystem::path KeysDir() const;
  // The longest key the keeper holds: as long as the longest key file
  // (SECRET_KEY_URI) hovrel reads, so that every key Gitea can run with is
  // one the keeper can give back.
  static constexpr size_t kMaxKeptKey = 1 << 20;
  // Keeps key (idempotent); an empty key, or one longer than kMaxKeptKey, is refused.
  base::Status KeepKey(std::string_view key) const;
  // The kept keys, in the order of their file names; none when there is no keeper yet.
  base::Result<std::vector<std::string>> KeptKeys() const;
  // Removes key's file, synced; a key not kept is no error.
  base::Status ForgetKey(std::string_view key) const;

  // The record of a SECRET_KEY re-encryption under way, "reencrypt-in-progress.json":
  // it holds both keys, so it is root's alone (0600). The store keeps its
  // bytes and does not read them.
  std::filesystem::path ReencryptRecordPath() const;
  // Replaces the record; the file and its directory are synced before this
  // returns, so that a crash right after leaves this record or the one before.
  base::Status WriteReencryptRecord(std::string_view data) const;
  // The record's bytes; a missing record keeps ENOENT (IsNotFound).
  base::Result<std::string> ReencryptRecord() const;
  // Removes the record, the directory synced; a missing record is no error.
  base::Status RemoveReencryptRecord() const;

 private:
  std::filesystem::path baseDir_;
};

}  // namespace hovrel::state

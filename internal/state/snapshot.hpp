#pragma once
// Snapshot directories under the state directory's "backups": a Snapshot is
// one being written by an operation; a Backup is one that holds a
// "manifest.json" and is therefore listed, found and pruned by the Store.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <sys/stat.h>
#include <sys/types.h>

#include "internal/base/error.hpp"

namespace hovrel::state {

class Snapshot {
 public:
  explicit Snapshot(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& Dir() const { return dir_; }

  // Copies a file under its last path element; returns the copy's path. A
  // symbolic link is followed only where root alone could have planted it
  // (base/dir.hpp); a FIFO or device is refused without blocking.
  base::Result<std::filesystem::path> Save(const std::filesystem::path& file) const;
  // Copies a directory tree under its last path element, links kept as links
  // (a root that is a link too), every level opened relative to the one
  // above it, so that a directory swapped for a link mid-copy fails the copy
  // instead of pulling another tree in; returns the copied tree's path. A
  // failed copy leaves nothing behind. seen, when given, is told of every
  // entry copied, by its path below root, with the status of what was read.
  base::Result<std::filesystem::path> SaveTree(
      const std::filesystem::path& root,
      const std::function<void(const std::filesystem::path& rel, const struct stat& st)>& seen = {}) const;
  // Writes a new file at name (relative; its directories must exist) with
  // exactly mode's permission bits; returns its path.
  base::Result<std::filesystem::path> SaveBytes(std::string_view name, std::string_view data,
                                                mode_t mode) const;
  // Writes "manifest.json", which turns the snapshot into a listed backup.
  base::Status WriteManifest(std::string_view data) const;

 private:
  std::filesystem::path dir_;
};

class Backup {
 public:
  explicit Backup(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& Dir() const { return dir_; }
  // The backup id: the directory's last path element.
  std::string ID() const { return dir_.filename().string(); }
  // The bytes of its "manifest.json".
  base::Result<std::string> Manifest() const;

 private:
  std::filesystem::path dir_;
};

}  // namespace hovrel::state

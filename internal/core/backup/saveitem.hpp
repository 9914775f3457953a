#pragma once
// Pieces of the backup and restore shared between their files and tests.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/core/backup/manifest.hpp"

namespace hovrel::state { class Snapshot; }

namespace hovrel::core {

class Core;
class Op;

// The runner's registration file, config.yaml, registration.env and unit,
// each captured when present into snap; narrates into op.
base::Result<std::vector<backupFile>> captureRunnerBackupItems(Op& op, const state::Snapshot& snap);

// The numeric owner and group of a status record.
std::pair<uint32_t, uint32_t> fileOwner(const struct stat& st);

// The cap on one file read from a place another account can write (app.ini,
// secrets.ini, .runner, config.yaml, registration.env): each is a few KiB.
inline constexpr std::size_t kBackupFileLimit = std::size_t{1} << 20;

// Saves the file at path into snap under its base name and returns the
// status of what was copied; nothing when it does not exist. The file is
// read through the held-directory layer: no link followed that root did not
// plant, nothing but a regular file, no file with several hard links outside
// root's own places. A file of root's own (rootsOwn: Gitea's executable in
// /usr/local/bin) or in a directory of root's alone is streamed; any other
// is read whole, at most kBackupFileLimit bytes.
base::Result<std::optional<struct stat>> saveFileItem(const state::Snapshot& snap, const std::string& path,
                                                      bool rootsOwn);
// The same for a directory tree (SaveTree); the status is the top entry's
// own, a link not followed.
base::Result<std::optional<struct stat>> saveTreeItem(const state::Snapshot& snap, const std::string& path);

// What one restored item gets: its permission bits and numeric owner.
struct itemAttrs {
  uint32_t Mode = 0;
  uint32_t UID = 0;
  uint32_t GID = 0;
};

// Writing one item from a saved copy at src onto its destination. Their
// errors carry no prefix; the operation adds it. A file goes in under a
// temporary name beside the destination, created exclusively with owner and
// mode set on its descriptor, then renamed; a tree is copied below the held
// destination directory level by level. Nothing is reached through a name
// that the service account could have swapped.
base::Status restoreUnit(const Core& c, const base::Context& ctx, const std::filesystem::path& src,
                         const backupFile& item);
base::Status restoreFile(const std::filesystem::path& src, const std::string& dest, itemAttrs a);
base::Status restoreTree(const std::filesystem::path& src, const std::string& dest, itemAttrs a);

}  // namespace hovrel::core

#pragma once
// Saving one host file or directory tree into a snapshot of the state store,
// as the backup does and as the restore does for its safety snapshot.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/core/backup/manifest.hpp"

namespace hovrel::state { class Snapshot; }

namespace hovrel::core {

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
// own, a link not followed. entries, when given, gets every entry below the
// top that was copied, with the owner and mode of the very entry read.
base::Result<std::optional<struct stat>> saveTreeItem(const state::Snapshot& snap, const std::string& path,
                                                      std::vector<treeEntry>* entries = nullptr);

}  // namespace hovrel::core

#pragma once
// Writing app.ini over the live file: the previous content is kept beside it
// as "app.ini.bak" (through "app.ini.bak.tmp" and a rename, so an earlier
// backup survives a failed write), the new one goes through "app.ini.tmp"
// and a rename, so Gitea never reads a half-written file and a failed change
// can be undone.
//
// app.ini lives in a directory that Gitea's account owns, so every step goes
// through the held-directory layer (base/dir.hpp): the live file and the
// backup are read without following a link, without blocking on a FIFO and
// refusing a hard link; each new file gets its owner and mode on its own
// descriptor before it takes its name, so no change of owner ever happens by
// name after a rename.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/config/document.hpp"

namespace hovrel::config {

// The owner and group of an app.ini that Apply creates where none existed;
// not given, it stays root's.
struct NewFileOwner {
  std::optional<uid_t> Owner;
  std::optional<gid_t> Group;
};

// Writes doc to path and returns the backup written, or an empty path when no
// file existed (a rollback then removes app.ini instead of restoring it). The
// new file and the backup keep the old file's permission bits, owner and
// group, as read from the descriptor the content came from; a new file gets
// 0640 and owner. A missing directory is created, root's and 0755.
base::Result<std::filesystem::path> Apply(const std::filesystem::path& path, const Document& doc,
                                          const NewFileOwner& owner = {});

// Puts a backup written by Apply back over target, with the backup's
// permission bits, owner and group; the backup stays.
base::Status Restore(const std::filesystem::path& backupPath, const std::filesystem::path& target);

namespace detail {
// Tests only: replaces renameat(2) within one directory, whose failure cannot
// be provoked as root.
using RenameFunc = int (*)(int dirFd, const char* from, const char* to);
RenameFunc SetRenameForTesting(RenameFunc fn);
}  // namespace detail

}  // namespace hovrel::config

#pragma once
// Writing app.ini over the live file: the previous content is kept beside it
// as "app.ini.bak" (through "app.ini.bak.tmp" and a rename, so an earlier
// backup survives a failed write), the new one goes through "app.ini.tmp"
// and a rename, so Gitea never reads a half-written file and a failed change
// can be undone.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/config/document.hpp"

namespace hovrel::config {

// Writes doc to path and returns the backup written, or an empty path when no
// file existed (a rollback then removes app.ini instead of restoring it). The
// new file keeps the old one's permission bits; a new file gets 0640.
// Ownership is left to the caller.
base::Result<std::filesystem::path> Apply(const std::filesystem::path& path, const Document& doc);

// Puts a backup written by Apply back over target; the backup stays.
base::Status Restore(const std::filesystem::path& backupPath, const std::filesystem::path& target);

namespace detail {
// Writes data to path with exactly `mode`, fsynced. Whatever stood at path is
// unlinked first and the file created with O_EXCL|O_NOFOLLOW: a link planted
// at "app.ini.tmp" or "app.ini.bak" is never followed, and a leftover file of
// a looser mode never lends the secrets its permissions.
base::Status WriteAtomicAndFsync(const std::filesystem::path& path, std::string_view data,
                                 mode_t mode);

// Tests only: replaces rename(2), whose failure cannot be provoked as root.
using RenameFunc = int (*)(const char* from, const char* to);
RenameFunc SetRenameForTesting(RenameFunc fn);
}  // namespace detail

}  // namespace hovrel::config

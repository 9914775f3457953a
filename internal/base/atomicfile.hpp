#pragma once
// Whole-file reads and writes. WriteFileAtomic replaces a file so that readers
// see either the old content or the new one, never a mix, and a crash never
// leaves a half-written target behind.
//
// Errors keep the errno and name the step that failed, the way Go's os
// package does ("open /etc/x.tmp-1f2e: no such file or directory",
// "rename /etc/x.tmp-1f2e /etc/x: is a directory").

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace hovrel::base {

struct AtomicWriteOptions {
  bool fsyncFile = true;  // fsync the temp file before the rename
  bool fsyncDir = false;  // fsync the directory after the rename
  std::optional<uid_t> uid;  // fchown the temp file when set
  std::optional<gid_t> gid;
  // Tests only: a fixed name for the temp file instead of
  // "<name>.tmp-<random>", to check what happens when it is already taken.
  std::optional<std::string> tempName;
};

// Writes data to a fresh temp file beside target, gives it exactly `mode`
// (the umask plays no part), and renames it over target. The temp file is
// created with O_EXCL|O_NOFOLLOW, so nothing planted at its name is followed
// or overwritten; on failure it is removed. A symlink at target itself is
// replaced, not followed.
Status WriteFileAtomic(const std::filesystem::path& target, std::string_view data, mode_t mode,
                       const AtomicWriteOptions& opts = {});

// Creates path only if nothing exists there yet (EEXIST kept otherwise), with
// exactly `mode`. A partly written file is removed again.
Status WriteFileNew(const std::filesystem::path& path, std::string_view data, mode_t mode);

// The whole content of path ("open /x: no such file or directory").
Result<std::string> ReadFile(const std::filesystem::path& path);

}  // namespace hovrel::base

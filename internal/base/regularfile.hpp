#pragma once
// Reading a small file that an operator, or an account other than root, may
// have put something else in place of: a FIFO would block the read forever,
// a device could stream without end. Symbolic links are followed.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "internal/base/error.hpp"

namespace hovrel::base {

inline constexpr std::size_t kRegularFileLimit = 1 << 20;

// The whole content of path. The open never blocks; anything but a regular
// file fails with "open <path>: not a regular file"; a file longer than
// maxBytes with "read <path>: file exceeds <maxBytes> bytes". A missing file
// keeps ENOENT (IsNotFound).
Result<std::string> ReadRegularFile(const std::filesystem::path& path,
                                    std::size_t maxBytes = kRegularFileLimit);

// Sets what is given of owner, group and mode on the regular file at path,
// through a descriptor opened without following a link: an account that can
// write the directory could otherwise swap in a link between check and
// change and hand root's chown or chmod to another file. A link fails with
// ELOOP ("open <path>: too many levels of symbolic links"); anything but a
// regular file with "<chown|chmod> <path>: not a regular file".
struct FileChange {
  std::optional<uid_t> Owner;
  std::optional<gid_t> Group;
  std::optional<mode_t> Mode;
};
Status ChangeRegularFileNoFollow(const std::filesystem::path& path, const FileChange& change);

}  // namespace hovrel::base

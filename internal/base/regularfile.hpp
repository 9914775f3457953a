#pragma once
// One file named by a path in a place another account can write, read or
// changed through the held-directory layer (dir.hpp): the path is resolved
// one component at a time and links are followed only where root alone
// could have planted them.

#include <cstddef>
#include <filesystem>
#include <string>

#include "internal/base/dir.hpp"
#include "internal/base/error.hpp"

namespace hovrel::base {

// The whole content of path. The open never blocks; anything but a regular
// file fails with "open <path>: not a regular file"; a file longer than
// maxBytes with "read <path>: file exceeds <maxBytes> bytes"; a link at the
// name that root did not plant in a directory of its own with ELOOP; a file
// with several hard links outside such a directory with "open <path>: file
// has <n> hard links". A missing file keeps ENOENT (IsNotFound).
Result<std::string> ReadRegularFile(const std::filesystem::path& path,
                                    std::size_t maxBytes = kRegularFileLimit);

// Whether the last name of path is a symbolic link, asked without following
// it; false also when the directories on the way cannot be resolved. For
// telling apart the two links a read refused with ELOOP: the one at the
// name, or one on the way to it.
bool IsSymlinkAt(const std::filesystem::path& path);

// Sets what is given of owner, group and mode on the regular file at path,
// through a descriptor opened without following a link: an account that can
// write the directory could otherwise swap in a link between check and
// change and hand root's chown or chmod to another file. A link fails with
// ELOOP ("open <path>: too many levels of symbolic links"); anything but a
// regular file with "<chown|chmod> <path>: not a regular file"; a file with
// several hard links with "<chown|chmod> <path>: file has <n> hard links".
Status ChangeRegularFileNoFollow(const std::filesystem::path& path, const FileChange& change);

}  // namespace hovrel::base

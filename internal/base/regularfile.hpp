#pragma once
// Reading a small file that an operator, or an account other than root, may
// have put something else in place of: a FIFO would block the read forever,
// a device could stream without end. Symbolic links are followed.

#include <cstddef>
#include <filesystem>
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

}  // namespace hovrel::base

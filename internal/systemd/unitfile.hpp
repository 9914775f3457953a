#pragma once
// The atomic write that puts a unit file or drop-in in place. Names are
// checked by the caller (service::ValidateUnitName) before they get here.

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace hovrel::systemd {

// Puts content at dir/name with mode 0644 through a temporary file
// "."+name+".<random>" in the same directory and a rename, creating dir (0755)
// first. Readers see the old content or the new, never a mix; on failure the
// old target is untouched and no temporary file is left. No fsync: systemd
// reads the file only at the next reload.
base::Status AtomicWriteUnitFile(const std::filesystem::path& dir, const std::string& name,
                                 std::string_view content);

}  // namespace hovrel::systemd

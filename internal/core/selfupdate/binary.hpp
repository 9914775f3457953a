#pragma once
// The file work of the console's own update: finding the new executable's
// digest in the release's checksum list, putting the new executable in place
// of the running one, and putting a saved copy back.

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace hovrel::core {

// The digest listed for name in a checksum list as sha256sum writes it: the
// first line of exactly two fields whose name (without the binary-mode "*",
// compared by its last path element) is name and whose digest is 64
// characters. "no checksum for %s in checksums.txt" when there is none.
base::Result<std::string> checksumFor(std::string_view list, std::string_view name);

// Puts the verified download in place of the executable: mode 0755 and an
// fsync first, so that no crash can leave a truncated or unrunnable
// executable behind, then the rename, then an fsync of the directory.
// swapped says whether the rename happened, which is what decides whether
// there is anything to undo when an error comes back.
base::Status swapBinary(const std::string& downloaded, const std::string& executable, bool& swapped);

// Writes the saved copy beside target as "hovrel-rollback-*" and renames it
// over target; the temporary file never outlives a failure.
base::Status restoreBinary(const std::string& saved, const std::string& target);

}  // namespace hovrel::core

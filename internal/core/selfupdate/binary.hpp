#pragma once
// The file work of the console's own update: finding the new executable's
// digest in the release's checksum list, putting the new executable in place
// of the running one, and putting a saved copy back.

#include <string>
#include <string_view>
#include <utility>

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

// The saved copy's bytes; "reading the snapshot %s: %w" when they cannot be read.
base::Result<std::string> readSnapshot(const std::string& saved);

// An executable written beside its target as "hovrel-rollback-*", synced and
// 0755, that has not taken the target's name yet: it can be run and checked
// while the target is still the binary it was. The file goes again with the
// object unless Install moved it into place.
class StagedBinary {
 public:
  static base::Result<StagedBinary> Write(std::string_view content, const std::string& target);
  StagedBinary(StagedBinary&& other) noexcept;
  StagedBinary& operator=(StagedBinary&&) = delete;
  ~StagedBinary();

  const std::string& Path() const { return path_; }
  // Renames the file over the target ("swapping in the rollback binary: %w").
  base::Status Install();

 private:
  StagedBinary(std::string path, std::string target) : path_(std::move(path)), target_(std::move(target)) {}
  std::string path_;  // empty once installed or moved from
  std::string target_;
};

// Puts the saved copy in place of target through a StagedBinary; the
// temporary file never outlives a failure.
base::Status restoreBinary(const std::string& saved, const std::string& target);

}  // namespace hovrel::core

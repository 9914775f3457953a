#pragma once
// The copy of the running executable that a self-update keeps in the state
// directory, and "<copy>.sha256" beside it: what the rollback checks the copy
// against before it puts the copy back.

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace hovrel::core {

// Records the copy's SHA-256 in "<copy>.sha256" (0644, as sha256sum writes
// it), then syncs the copy and every directory from its own up to stateDir,
// so that the rollback record written afterwards never names a copy a crash
// could have left empty or unnamed.
base::Status keepSavedCopy(const std::filesystem::path& copy, const std::filesystem::path& stateDir);

// Checks content, the copy's bytes as read, against "<copy>.sha256". A copy
// saved by an older hovrel has no such file and passes unchecked. Otherwise
// "core: the saved binary %s does not match its recorded checksum — nothing
// changed", or "core: checking the saved binary %s against its recorded
// checksum: %w" when the check itself cannot be made.
base::Status checkSavedCopy(const std::filesystem::path& copy, std::string_view content);

}  // namespace hovrel::core

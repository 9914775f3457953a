#pragma once
// File-system helpers shared by the store and its snapshots. Every error
// carries the OS text the way Go's os package prints it ("mkdir /x: reason"),
// because the store's messages wrap those texts verbatim.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/tree.hpp"

namespace hovrel::state::detail {

// filepath.Base: the last element, trailing slashes ignored; "." for "".
std::string baseName(std::string_view path);

// A name to place inside a snapshot: relative, at least one element, no ".."
// element. Returns the cleaned name, or nothing when it could leave the
// snapshot directory.
std::optional<std::string> cleanSnapshotName(std::string_view name);

// A failed copy in the store's words ("state: creating <target>: ...").
base::Error copyError(const base::CopyFailure& f);

// Copies one regular file into a new target (created exclusively) with the
// source's permission bits, whatever the umask. Leaves no target on failure.
// The source is opened as base::OpenRegularFile opens it: never blocking,
// and through a link only where root alone could have planted it.
base::Status copyFile(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace hovrel::state::detail

#pragma once
// Saving an executable before an install or upgrade replaces it, and putting
// the saved copy back on rollback; shared by the Gitea and runner families.

#include <string>
#include <string_view>

#include "internal/base/dir.hpp"
#include "internal/base/error.hpp"

namespace hovrel::core {

class Core;
class Op;

// Copies the executable at path into a new snapshot of the state store and
// returns the copy's path. Every call makes a new snapshot.
base::Result<std::string> snapshotBinaryFile(const Core& c, const std::string& path);

// The "snapshot" stage of an install that replaces the executable at binary:
// saves it and sets savedPath; no stage at all when there is none yet.
base::Status snapshotExistingBinary(Op& op, const std::string& binary, std::string& savedPath);

// Puts a saved copy back in place of name, in the directory held since the
// replacing executable was downloaded into it, in one rename, with mode
// 0755: name is either the old file or the complete copy, and no temporary
// file is left behind. Errors carry no prefix; callers turn them into
// "rollback: " warnings.
base::Status restoreBinarySnapshot(const std::string& savedPath, const base::Dir& dir, std::string_view name);

}  // namespace hovrel::core

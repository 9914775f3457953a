#pragma once
// Pieces of the backup and restore shared between their files and tests.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/core/backup/manifest.hpp"

namespace hovrel::state { class Snapshot; }

namespace hovrel::core {

class Core;
class Op;

// The runner's registration file, config.yaml, registration.env and unit,
// each captured when present into snap; narrates into op.
base::Result<std::vector<backupFile>> captureRunnerBackupItems(Op& op, const state::Snapshot& snap);

// The numeric owner and group of a status record.
std::pair<uint32_t, uint32_t> fileOwner(const struct stat& st);

// What one restored item gets: its permission bits and numeric owner.
struct itemAttrs {
  uint32_t Mode = 0;
  uint32_t UID = 0;
  uint32_t GID = 0;
};

// Writing one item from a saved copy at src onto its destination. Their
// errors carry no prefix; the operation adds it.
base::Status restoreUnit(const Core& c, const base::Context& ctx, const std::filesystem::path& src,
                         const backupFile& item);
base::Status restoreFile(const std::filesystem::path& src, const std::string& dest, itemAttrs a);
base::Status restoreTree(const std::filesystem::path& src, const std::string& dest, itemAttrs a);
base::Status copyTree(const std::filesystem::path& src, const std::filesystem::path& dst);
base::Status chownTree(const std::filesystem::path& root, uint32_t uid, uint32_t gid);
// Copies src (never through a link) into a new target with exactly mode's
// permission bits; no target is left after a failure.
base::Status copyFileTo(const std::filesystem::path& src, const std::filesystem::path& target,
                        uint32_t mode);

}  // namespace hovrel::core

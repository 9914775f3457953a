#pragma once
// Writing one saved item of a backup back onto its destination, for the
// restore and its rollback.

#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/core/backup/manifest.hpp"

namespace hovrel::core {

class Core;

// What one restored item gets: its permission bits and numeric owner, and
// for a tree those of each entry below its top.
struct itemAttrs {
  uint32_t Mode = 0;
  uint32_t UID = 0;
  uint32_t GID = 0;
  // Each entry gets the owner and mode recorded for it; one not recorded
  // stays root's.
  std::optional<std::vector<treeEntry>> Entries;
  // Without Entries (a backup made before they were recorded): the entries
  // at the destination before the restore. Only those the item's owner held
  // then go to it again; every other entry stays root's.
  const std::vector<treeEntry>* Before = nullptr;
  // The safety snapshot's copy of the tree Before describes. The account
  // chose those names itself: a file of its own at the name of one of
  // root's goes to it again only where it held the very bytes restored.
  std::filesystem::path BeforeCopy;
};

// Writing one item from a saved copy at src onto its destination. Their
// errors carry no prefix; the operation adds it. A file goes in under a
// temporary name beside the destination, created exclusively with owner and
// mode set on its descriptor, then renamed; a tree is copied below the held
// destination directory level by level. Nothing is reached through a name
// that the service account could have swapped.
//
// A file that fails is left as it was. A unit or a tree may have changed
// before its failure: touched, when given, is set from the first step that
// may change the destination on, so that a rollback knows what to put back.
base::Status restoreUnit(const Core& c, const base::Context& ctx, const std::filesystem::path& src,
                         const backupFile& item, bool* touched = nullptr);
base::Status restoreFile(const std::filesystem::path& src, const std::string& dest, const itemAttrs& a);
// keptRoot, when given, is added the number of entries that a tree without
// Entries left root's where the tree's owner would otherwise have got them.
base::Status restoreTree(const std::filesystem::path& src, const std::string& dest, const itemAttrs& a,
                         bool* touched = nullptr, size_t* keptRoot = nullptr);

}  // namespace hovrel::core

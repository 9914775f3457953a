#pragma once
// The "manifest.json" of a configuration backup: what each saved copy is and
// where it lives on the host. The byte layout is fixed (other tools and older
// builds read it), and a manifest read back is checked item by item before a
// restore trusts any of it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/runner/unit.hpp"

namespace hovrel::core {

inline constexpr int kManifestSchema = 2;
inline constexpr const char* kRunnerUnit = runner::kUnitName;

// One entry below the top of a saved tree, with what it had on the host.
struct treeEntry {
  std::string Path;   // below the tree's top, "/" between elements
  uint32_t Mode = 0;  // permission bits only
  uint32_t UID = 0;
  uint32_t GID = 0;
  bool operator==(const treeEntry&) const = default;
};

struct backupFile {
  std::string Name;  // the saved copy's name inside the backup directory
  std::string Dest;  // the path on the host; for a unit, the unit name
  bool Tree = false;
  uint32_t Mode = 0;  // permission bits only
  uint32_t UID = 0;
  uint32_t GID = 0;
  bool Runner = false;
  bool Unit = false;
  std::string Note;
  // A tree's entries below its top with their owners and modes, written as
  // "entries" for every tree; a backup made before they were recorded has
  // none, and its restore hands its account only what it already owned.
  std::optional<std::vector<treeEntry>> Entries;
};

struct backupManifest {
  int64_t Schema = 0;
  std::string Created;
  std::vector<backupFile> Files;
};

// Two-space indent, keys in field order, optional keys only when set, no
// final newline.
std::string encodeManifest(const backupManifest& m);
// Unknown keys are ignored and missing ones stay zero; a value of the wrong
// type, or a number that does not fit its field, is an error.
base::Result<backupManifest> decodeManifest(std::string_view data);

// Every item of a manifest read from the backup at dir, checked before
// anything is touched: an item that could reach outside its place, or whose
// saved copy is not what its kind needs, fails with "item %d (%q): reason".
base::Status checkManifest(const backupManifest& m, const std::filesystem::path& dir);

// Lexical path cleaning and joining with the rules of Go's path/filepath, so
// that "/mnt//gitea/" and "custom" make "/mnt/gitea/custom".
std::string goClean(std::string_view p);
std::string goJoin(std::string_view a, std::string_view b);
// The last element, trailing slashes ignored ("." for "", "/" for "/").
std::string goBase(std::string_view p);

}  // namespace hovrel::core

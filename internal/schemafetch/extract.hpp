#pragma once
// Gitea's example configuration, read out of a release's source archive.

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace hovrel::schemafetch {

inline constexpr std::string_view kEntryPath = "custom/conf/app.example.ini";
// The example file is about 130 KB; a longer entry is cut here.
inline constexpr std::size_t kMaxEntryBytes = 4 << 20;

// The first entry of the gzip-compressed tar archive at path that is
// kEntryPath or ends in "/" + kEntryPath, whatever the archive's top-level
// directory is called; at most kMaxEntryBytes of it.
base::Result<std::string> ExtractAppExampleINI(const std::string& path);

}  // namespace hovrel::schemafetch

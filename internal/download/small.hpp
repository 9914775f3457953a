#pragma once
// Small companion files of a release (checksum lists, signatures) fetched
// through the downloader for its retries, and the checksum file's format.

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/download/fetcher.hpp"

namespace hovrel::download {

// Nothing a release publishes beside its artefacts is anywhere near this.
inline constexpr std::size_t kMaxSmallFileBytes = 1 << 20;

// The whole of the small file behind url; the temporary file goes again at once.
base::Result<std::string> FetchSmall(Fetcher& fetcher, const base::Context& ctx, const std::string& url);

// The digest of a ".sha256" file: its first field, which must be 64 characters
// ("malformed sha256 checksum file" otherwise).
base::Result<std::string> ParseSHA256(std::string_view file);

}  // namespace hovrel::download

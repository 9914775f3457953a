#pragma once
// Where runner releases are listed and downloaded from.

#include <string_view>

namespace hovrel::runner {

// The release API of the Gitea project's own forge.
inline constexpr std::string_view kAPIBaseURL = "https://gitea.com/api/v1";
// Gitea's release download host, which also carries the runner's artefacts.
inline constexpr std::string_view kDownloadBaseURL = "https://dl.gitea.com";

}  // namespace hovrel::runner

#pragma once
// Helpers of the runner commands that check what the command line itself
// owns: the executor mode and absolute paths.

#include <optional>
#include <string>

#include "internal/base/error.hpp"
#include "internal/core/paths.hpp"

namespace hovrel::cli {

// nullopt for an empty data directory (the core's own paths); else the
// default runner paths with the work directory replaced, once it is absolute.
base::Result<std::optional<core::RunnerPaths>> buildRunnerInstallPaths(const std::string& dataDir);

}  // namespace hovrel::cli

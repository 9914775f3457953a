#pragma once
// Helpers of the runner commands that check what the command line itself
// owns: the executor mode and absolute paths.

#include <optional>
#include <string>

#include "internal/base/error.hpp"
#include "internal/core/paths.hpp"
#include "internal/core/runner/options.hpp"

namespace hovrel::cli {

// nullopt for an empty data directory (the core's own paths); else the
// default runner paths with the work directory replaced, once it is absolute.
base::Result<std::optional<core::RunnerPaths>> buildRunnerInstallPaths(const std::string& dataDir);

// The token itself (not trimmed) or the trimmed content of the token file;
// exactly one of the two must be given.
base::Result<std::string> resolveToken(const std::string& token, const std::string& tokenFile);
base::Result<std::string> readTokenFile(const std::string& path);

base::Result<core::RunnerRegisterOpts> buildRunnerRegisterOpts(const std::string& instance, const std::string& token,
                                                               const std::string& tokenFile, const std::string& name,
                                                               const std::string& labels, const std::string& dataDir,
                                                               bool force);

}  // namespace hovrel::cli

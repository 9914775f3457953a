#pragma once
// Helpers of the runner commands that check what the command line itself
// owns: the executor mode and absolute paths.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"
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
// The trimmed content of a file holding one secret; flag names it in every
// message ("--token-file", "--admin-token-file").
base::Result<std::string> readSecretFile(std::string_view flag, const std::string& path);

base::Result<core::RunnerRegisterOpts> buildRunnerRegisterOpts(const std::string& instance, const std::string& token,
                                                               const std::string& tokenFile, const std::string& name,
                                                               const std::string& labels, const std::string& dataDir,
                                                               bool force);

// The `runner reconfigure` row of the command table.
Command runnerReconfigureCommand();
std::vector<Command> runnerUpgradeAdoptCommands();  // runner upgrade, runner adopt

// nullopt when neither is given; else the default runner paths with the
// work directory and the executable replaced where given, each absolute
// (the data directory checked first).
base::Result<std::optional<core::RunnerPaths>> buildRunnerReconfigurePaths(const std::string& dataDir,
                                                                           const std::string& binary);

// The command line's checks of `runner reconfigure`, in their order; the
// admin token comes from its flag or, read like the token file, its file.
base::Result<core::RunnerReconfigureOpts> buildRunnerReconfigureOpts(
    const std::string& executor, const std::string& instance, const std::string& token, const std::string& tokenFile,
    const std::string& name, const std::string& labels, const std::string& dataDir, const std::string& binary,
    const std::string& adminToken, const std::string& adminTokenFile);

}  // namespace hovrel::cli

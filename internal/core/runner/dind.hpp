#pragma once
// The runner as a rootless Docker-in-Docker container: no host executable,
// no runner account. The install deploys a container unit and marks the
// work directory; the registration writes the env-file the container reads
// at start and registers itself from.

#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/core/paths.hpp"
#include "internal/core/runner/options.hpp"

namespace hovrel::core {

class Op;

inline constexpr std::string_view kDindContainer = "gitea-runner-dind";
inline constexpr std::string_view kDindVolume = "gitea-runner-data";
inline constexpr std::string_view kExecutorMarker = ".hovrel-executor";
inline constexpr std::string_view kDindMarkerContent = "dind-rootless\n";

// The work directory's marker, trimmed, says "dind-rootless"; any read
// failure is false.
bool isDindInstall(const RunnerPaths& paths);

// One "KEY=value" line per variable, values as given.
std::string dindEnvFileContent(const RunnerRegisterOpts& opts);

// The rest of the container install after the "inspect" stage.
base::Result<std::string> runInstallRunnerDind(Op& op, const RunnerInstallOpts& opts,
                                               const RunnerPaths& paths, const RunnerInspection& insp);

// The rest of the container registration after the paths are resolved.
base::Result<std::string> runRegisterRunnerDind(Op& op, const RunnerRegisterOpts& opts,
                                                const RunnerPaths& paths);

}  // namespace hovrel::core

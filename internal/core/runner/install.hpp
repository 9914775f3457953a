#pragma once
// The runner's host install: a verified executable, the "gitea-runner"
// account, the executor's host preparation, the work directory and the
// service definition. It never starts, enables or registers the runner.
// Pieces the upgrade and the container install reuse are declared here.

#include <string>

#include "internal/base/error.hpp"
#include "internal/core/paths.hpp"
#include "internal/core/stagedbinary.hpp"
#include "internal/runner/types.hpp"

namespace hovrel::core {

class Core;
class Op;
class Rollback;
struct RunnerInspection;

// What the running install has changed so far.
struct runnerInstallRollback {
  bool binaryDeployed = false;  // the download was renamed onto the executable path
  bool unitDeployed = false;    // the "service" stage wrote a unit
  std::string unitName;         // that unit's name
  std::string snapshotPath;     // the previous executable's saved copy; empty when none
  bool unitPreexisted = false;  // a runner unit existed before the install
};

// Stage "resolve version": the requested version as given, else the latest
// stable release.
base::Result<runner::Version> resolveRunnerVersion(Op& op, const runner::Version& requested);

// Stage "download": the executable verified against its published SHA-256,
// as a temporary file beside paths.Binary (one file system for the rename),
// made in that directory held by its descriptor and kept open in download.
// On failure nothing is left of it; otherwise the caller places or discards it.
base::Status downloadRunnerBinary(Op& op, const RunnerPaths& paths, const runner::Version& version,
                                  HeldBinary& download);

// "config.yaml" in the work directory when it exists now, else empty.
std::string configPathIfPresent(const RunnerPaths& paths);

// Takes back what the install put in place: a fresh unit and executable are
// removed, a replaced executable comes back from its snapshot, a unit that
// existed before stays as the install left it. Warnings only. binary is the
// executable the install placed (null for the container install, which
// places none); it is acted on only through its held directory, and removed
// only while it is still the file placed.
void rollbackRunner(const Core& c, Rollback& rb, const runnerInstallRollback& st, HeldBinary* binary);

}  // namespace hovrel::core

#pragma once
// The option records and the read-only picture of the runner operations.

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "internal/base/error.hpp"
#include "internal/core/paths.hpp"

namespace hovrel::core {

// The executor modes, in the order every list of them shows.
inline constexpr const char* kExecutorModes[] = {"host", "docker", "docker-rootless", "podman",
                                                 "dind-rootless"};

struct RunnerInstallOpts {
  std::string Version;                       // empty: the latest stable release
  std::optional<core::RunnerPaths> Paths;    // empty: the Core's own
  std::string Executor;                      // an executor mode; empty behaves as "host"
  bool RewriteUnit = false;                  // replace a runner unit this system did not write
};

struct RunnerConfigGenerateOpts {
  std::optional<core::RunnerPaths> Paths;  // empty: the Core's own, taken as they are
  bool Force = false;                      // replace an existing config.yaml after a backup
};

struct RunnerRegisterOpts {
  std::string Instance;                    // the Gitea instance's URL, handed over unchanged
  std::string Token;                       // secret: reaches the runner only, never an event
  std::string Name;                        // empty: the runner's own default (the host name)
  std::string Labels;                      // comma-separated; empty: the runner's defaults
  bool Force = false;                      // re-register over an existing .runner
  std::optional<core::RunnerPaths> Paths;  // empty: follow the live install
};

struct RunnerUpgradeOpts {
  std::string Version;  // "vX.Y.Z" as the release source spells it; empty: the latest stable
};

struct RunnerReconfigureOpts {
  std::string Executor;                    // the target executor mode
  std::string Instance;                    // the Gitea instance's URL; also the admin API's base
  std::string Token;                       // secret: a fresh registration token, never an event
  std::string Name;                        // empty: the runner's own default
  std::string Labels;                      // comma-separated; empty: the runner's defaults
  std::optional<core::RunnerPaths> Paths;  // empty: the Core's own
  std::string AdminToken;                  // secret: when set, the old registration is deleted
};

struct RunnerAdoptOpts {
  bool Apply = false;        // carry out the plan; false is a dry run
  bool RewriteUnit = false;  // replace a unit that is not this system's own template
};

// The live runner install as the host shows it. Nothing here is ever
// guessed: what could not be found out is a line in Notes.
struct RunnerInspection {
  bool BinaryPresent = false;    // exists, not a directory, some execute bit set
  std::string BinaryVersion;     // X.Y.Z from "--version", no "v"
  std::string UnitName;          // "gitea-runner.service" or "act_runner.service"; empty: none
  bool Legacy = false;           // the unit is the pre-rename act_runner.service
  bool UnitPresent = false;
  bool UnitOurs = false;         // exactly what our template renders from its live values
  bool Dind = false;             // the unit runs the runner as a Docker-in-Docker container
  std::string DockerHost;        // the unit's DOCKER_HOST=
  std::optional<bool> Active;    // absent when undetermined
  std::string Binary;            // the unit's executable, else the default; empty for Dind
  std::string Group;
  std::string Home;
  std::string ConfigPath;        // the unit's --config
  bool Registered = false;       // registration file present and not empty
  std::string WorkDir;
  std::string RunUser;
  std::string RunnerFilePath;    // ".runner" when present (host installs)
  mode_t RunnerFileMode = 0;     // its nine permission bits
  std::string UUID;              // from ".runner" (host installs)
  std::vector<std::string> PreserveReasons;
  std::vector<std::string> Notes;
  // The facts of the unit its drop-ins change (unitView::DropInChanges).
  std::vector<std::string> UnitDropInChanges;

  bool Installed() const { return BinaryPresent || UnitPresent; }
};

// Both the canonical and the legacy runner unit exist: no operation can tell
// which one is live.
inline constexpr base::Sentinel errBothRunnerUnits{
    "core: both the canonical and legacy runner units exist on this host"};

}  // namespace hovrel::core

#pragma once
#include <string>

namespace hovrel::core {

// Where Gitea lives on the host.
struct Paths {
  std::string Binary;
  std::string Config;
  std::string Secrets;
  std::string WorkDir;
  std::string LogDir;
};

// Where the runner lives on the host.
struct RunnerPaths {
  std::string Binary;
  std::string WorkDir;
  std::string LogDir;
};

Paths DefaultPaths();
RunnerPaths DefaultRunnerPaths();

// The runner's config.yaml and the Docker-in-Docker registration file.
std::string runnerConfigPath(const RunnerPaths& p);
std::string dindEnvFilePath(const RunnerPaths& p);

}  // namespace hovrel::core

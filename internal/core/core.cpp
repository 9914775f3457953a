#include "internal/core/core.hpp"

#include <filesystem>

#include "internal/gitea/keyprovider.hpp"

namespace hovrel::core {

Paths DefaultPaths() {
  return {"/usr/local/bin/gitea", "/etc/gitea/app.ini", "/etc/gitea/secrets.ini", "/var/lib/gitea",
          "/var/log/gitea"};
}

RunnerPaths DefaultRunnerPaths() {
  return {"/usr/local/bin/gitea-runner", "/var/lib/gitea-runner", "/var/log/gitea-runner"};
}

std::string runnerConfigPath(const RunnerPaths& p) {
  return (std::filesystem::path(p.WorkDir) / "config.yaml").string();
}

std::string dindEnvFilePath(const RunnerPaths& p) {
  return (std::filesystem::path(p.WorkDir) / "registration.env").string();
}

std::shared_ptr<Core> Core::New(Deps deps) { return New(std::move(deps), HostFuncs{}); }

std::shared_ptr<Core> Core::New(Deps deps, HostFuncs host) {
  if (!deps.Keys) deps.Keys = gitea::NewEmbeddedProvider();
  HostFuncs real = RealHostFuncs();
  auto fill = [](auto& mine, auto& dflt) {
    if (!mine) mine = std::move(dflt);
  };
  fill(host.chownToService, real.chownToService);
  fill(host.chownToRunner, real.chownToRunner);
  fill(host.chownTo, real.chownTo);
  fill(host.runDocker, real.runDocker);
  fill(host.runBinary, real.runBinary);
  fill(host.runGenerateConfig, real.runGenerateConfig);
  fill(host.lookPath, real.lookPath);
  fill(host.lookupUser, real.lookupUser);
  fill(host.selfBinaryPath, real.selfBinaryPath);
  fill(host.selfVerify, real.selfVerify);
  fill(host.listenTCP, real.listenTCP);
  fill(host.lookupHost, real.lookupHost);
  fill(host.interfaceAddrs, real.interfaceAddrs);
  return std::shared_ptr<Core>(new Core(std::move(deps), std::move(host)));
}

base::Result<std::vector<gitea::Version>> Core::ListGiteaVersions(const base::Context& ctx) const {
  return deps_.Releases->Versions(ctx);
}

base::Result<std::vector<runner::Version>> Core::ListRunnerVersions(const base::Context& ctx) const {
  return deps_.RunnerReleases->Versions(ctx);
}

base::Status cancelled(const base::Context& ctx) {
  if (auto e = ctx.Err()) return base::Failf("core: operation cancelled: {}", *e);
  return base::Ok();
}

}  // namespace hovrel::core

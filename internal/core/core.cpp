/*
 * Builds the Core and holds its default paths and a few small helpers the operations share. The
 * New overloads end in one private constructor: the plain one takes the real host functions, while
 * the others first replace each unset hook with one that returns an error. The overload with a
 * stage hook builds on the one with host functions. The release lists go straight to their
 * sources, without an event queue.
 */
#include "internal/core/core.hpp"

#include <filesystem>

#include <fmt/format.h>

#include <type_traits>

#include "internal/adapters/hostfuncs.hpp"
#include "internal/gitea/keyprovider.hpp"

namespace hovrel::core {

Paths DefaultPaths() {
  // Filled by position: binary, app.ini, secrets file, work directory, log directory. Reordering
  // the fields of Paths would silently swap these strings.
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

std::shared_ptr<Core> Core::New(Deps deps) {
  if (!deps.Keys) deps.Keys = gitea::NewEmbeddedProvider();
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<Core>(new Core(std::move(deps), adapters::RealHostFuncs()));
}

namespace {

// A hook a test did not give fails loudly when called: a root-run test must
// never chown, look up or execute on the real machine by omission.
template <class R>
R refused(const char* name) {
  base::Error e(fmt::format("host function {} not provided in this test", name));
  // CmdOutput carries its failure in its status field, whereas the other hook results are built
  // from the failure directly.
  if constexpr (std::is_same_v<R, CmdOutput>) {
    return CmdOutput{"", base::Fail(std::move(e))};
  } else {
    return base::Fail(std::move(e));
  }
}

// The result type is deduced from the hook's own signature. The name is captured as a bare
// pointer, so it must outlive the hook, as a string literal does.
template <class R, class... Args>
void refuseUnset(std::function<R(Args...)>& hook, const char* name) {
  if (!hook) hook = [name](Args...) { return refused<R>(name); };
}

}  // namespace

std::shared_ptr<Core> Core::New(Deps deps, HostFuncs host) {
  if (!deps.Keys) deps.Keys = gitea::NewEmbeddedProvider();
  // A hook added to HostFuncs needs its own line here; left empty, calling it would throw
  // std::bad_function_call instead of returning the named error.
  refuseUnset(host.chownToService, "chownToService");
  refuseUnset(host.chownFileToRunner, "chownFileToRunner");
  refuseUnset(host.chownTo, "chownTo");
  refuseUnset(host.runDocker, "runDocker");
  refuseUnset(host.runBinary, "runBinary");
  refuseUnset(host.runGenerateConfig, "runGenerateConfig");
  refuseUnset(host.lookPath, "lookPath");
  refuseUnset(host.lookupUser, "lookupUser");
  refuseUnset(host.lookupGroup, "lookupGroup");
  refuseUnset(host.selfBinaryPath, "selfBinaryPath");
  refuseUnset(host.selfVerify, "selfVerify");
  refuseUnset(host.listenTCP, "listenTCP");
  refuseUnset(host.lookupHost, "lookupHost");
  refuseUnset(host.interfaceAddrs, "interfaceAddrs");
  return std::shared_ptr<Core>(new Core(std::move(deps), std::move(host)));
}

std::shared_ptr<Core> Core::New(Deps deps, HostFuncs host, std::shared_ptr<StageHook> hook) {
  auto c = New(std::move(deps), std::move(host));
  // Set before the Core is handed out, so no operation can start without the hook.
  c->stageHook_ = std::move(hook);
  return c;
}

base::Result<std::vector<gitea::Version>> Core::ListGiteaVersions(const base::Context& ctx) const {
  return deps_.Releases->Versions(ctx);
}

base::Result<std::vector<runner::Version>> Core::ListRunnerVersions(const base::Context& ctx) const {
  return deps_.RunnerReleases->Versions(ctx);
}

std::shared_ptr<HealthProber> HealthProberFor(const std::shared_ptr<HealthProber>& prober,
                                              const std::string& configPath) {
  if (!prober) return nullptr;
  auto other = prober->ForConfig(configPath);
  // A null answer from ForConfig means the given prober already serves that path, so it is kept.
  return other ? other : prober;
}

base::Status cancelled(const base::Context& ctx) {
  // The reason is passed as an error, not as text, so callers can still test for it with Is.
  if (auto e = ctx.Err()) return base::Failf("core: operation cancelled: {}", *e);
  return base::Ok();
}

}  // namespace hovrel::core

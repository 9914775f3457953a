#pragma once
// Core: the operations object both front ends hold. It owns every collaborator
// through a narrow port, the default locations of Gitea and the runner, and
// the host functions through which it changes owners, runs executables and
// asks the host for names and addresses. Read-only after New.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/core/event.hpp"
#include "internal/core/operations.hpp"
#include "internal/core/paths.hpp"
#include "internal/core/ports.hpp"
#include "internal/service/service.hpp"

namespace hovrel::state { class Store; }

namespace hovrel::core {

class StageHook;

// The collaborators of New, in the order the Core holds them.
struct Deps {
  std::shared_ptr<core::ReleaseSource> Releases;
  std::shared_ptr<core::RunnerReleaseSource> RunnerReleases;
  std::shared_ptr<download::Fetcher> Fetcher;
  std::shared_ptr<service::Manager> Units;
  service::Kind InitKind = service::Kind::Unknown;
  std::shared_ptr<osuser::Manager> Users;
  std::shared_ptr<state::Store> Store;
  std::shared_ptr<core::HealthProber> Prober;
  std::shared_ptr<core::RunnerHealthProber> RunnerProber;
  std::shared_ptr<core::RunnerRegistrar> RunnerRegistrar;
  std::shared_ptr<pkgmgr::Manager> PkgMgr;
  std::shared_ptr<dockerprobe::Prober> ContainerProber;
  std::shared_ptr<giteaadmin::Client> RunnerAdmin;
  std::shared_ptr<secrets::Generator> SecretsGenerator;
  std::shared_ptr<schemafetch::Fetcher> SchemaFetcher;
  std::shared_ptr<core::HostProber> HostProber;
  std::shared_ptr<core::SelfUpdateSource> SelfUpdateSource;
  std::shared_ptr<gitea::KeyProvider> Keys;
  core::SecretDBOpener SecretDBOpener;
  core::Paths Paths = DefaultPaths();
  core::RunnerPaths RunnerPaths = DefaultRunnerPaths();
};

class Core final : public Operations, public std::enable_shared_from_this<Core> {
 public:
  // Never fails. A null Keys means the built-in Gitea signing key alone. The
  // host functions are the real ones.
  static std::shared_ptr<Core> New(Deps deps);
  // For tests: the host functions are the caller's. One a test did not give
  // fails when called ("host function chownTo not provided in this test");
  // it never falls back to the real host.
  static std::shared_ptr<Core> New(Deps deps, HostFuncs host);
  // For the stage tests: the same, with every stage of its operations told
  // to hook (operation.hpp).
  static std::shared_ptr<Core> New(Deps deps, HostFuncs host, std::shared_ptr<StageHook> hook);

  const Deps& deps() const { return deps_; }
  const HostFuncs& host() const { return host_; }
  const Paths& paths() const { return deps_.Paths; }
  const RunnerPaths& runnerPaths() const { return deps_.RunnerPaths; }
  state::Store* store() const { return deps_.Store.get(); }
  // Null but in the stage tests.
  StageHook* stageHook() const { return stageHook_.get(); }

  // Operations: one folder per family under internal/core/<family>.
  // Gitea lifecycle (internal/core/gitea).
  base::Result<EventQueue> InstallGitea(const base::Context& ctx, InstallOpts opts) const override;
  base::Result<EventQueue> UpgradeGitea(const base::Context& ctx, InstallOpts opts) const override;
  GiteaInspection InspectGiteaInstall(const base::Context& ctx) const override;
  base::Result<EventQueue> EnableHTTPS(const base::Context& ctx, EnableHTTPSOpts opts) const override;
  base::Result<EventQueue> AdoptGitea(const base::Context& ctx, AdoptOpts opts) const override;

  // Runner lifecycle (internal/core/runner).
  base::Result<EventQueue> InstallRunner(const base::Context& ctx, RunnerInstallOpts opts) const override;
  base::Result<RunnerInspection> InspectRunnerInstall(const base::Context& ctx) const override;
  base::Result<EventQueue> GenerateRunnerConfig(const base::Context& ctx,
                                                RunnerConfigGenerateOpts opts) const override;
  base::Result<EventQueue> RegisterRunner(const base::Context& ctx, RunnerRegisterOpts opts) const override;
  base::Result<EventQueue> UpgradeRunner(const base::Context& ctx, RunnerUpgradeOpts opts) const override;
  base::Result<EventQueue> ReconfigureRunner(const base::Context& ctx, RunnerReconfigureOpts opts) const override;
  base::Result<EventQueue> AdoptRunner(const base::Context& ctx, RunnerAdoptOpts opts) const override;

  // Configuration backup and restore (internal/core/backup).
  base::Result<EventQueue> Backup(const base::Context& ctx, BackupOpts opts) const override;
  base::Result<EventQueue> Restore(const base::Context& ctx, RestoreOpts opts) const override;
  base::Result<std::vector<BackupInfo>> ListBackups() const override;

  // Release lists.
  base::Result<std::vector<gitea::Version>> ListGiteaVersions(const base::Context& ctx) const override;
  base::Result<std::vector<runner::Version>> ListRunnerVersions(const base::Context& ctx) const override;

  // Configuration (internal/core/config).
  base::Result<EventQueue> ApplyConfig(const base::Context& ctx, ApplyConfigOpts opts) const override;
  base::Result<EventQueue> SetConfigKey(const base::Context& ctx, SetConfigKeyOpts opts) const override;
  base::Result<EventQueue> ToggleConfigKey(const base::Context& ctx, ToggleConfigKeyOpts opts) const override;
  base::Result<EventQueue> SyncSchema(const base::Context& ctx, SyncSchemaOpts opts) const override;
  std::string ConfigPath() const override;

  // Secrets (internal/core/secrets).
  base::Result<EventQueue> GenerateSecrets(const base::Context& ctx, SecretsGenerateOpts opts) const override;
  base::Result<EventQueue> CheckSecrets(const base::Context& ctx) const override;
  SecretsInspection InspectSecrets() const override;
  base::Result<EventQueue> RotateSecret(const base::Context& ctx, SecretsRotateOpts opts) const override;

  // Doctor (internal/core/doctor).
  base::Result<EventQueue> Doctor(const base::Context& ctx, DoctorOpts opts) const override;
  base::Result<EventQueue> DoctorFix(const base::Context& ctx, DoctorOpts opts) const override;

  // The console's own update (internal/core/selfupdate).
  base::Result<EventQueue> SelfUpdate(const base::Context& ctx, SelfUpdateOpts opts) const override;
  base::Result<EventQueue> RollbackSelfUpdate(const base::Context& ctx) const override;

 private:
  Core(Deps deps, HostFuncs host) : deps_(std::move(deps)), host_(std::move(host)) {}
  Deps deps_;
  HostFuncs host_;
  std::shared_ptr<StageHook> stageHook_;
};

// The prober for the install whose app.ini is at configPath (null stays null).
std::shared_ptr<HealthProber> HealthProberFor(const std::shared_ptr<HealthProber>& prober,
                                              const std::string& configPath);

// Null while the context runs; otherwise "core: operation cancelled: %w" with
// the context's reason kept inside.
base::Status cancelled(const base::Context& ctx);

}  // namespace hovrel::core

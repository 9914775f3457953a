#pragma once
// Every operation and query the front ends call, declared once. Core
// implements it; the command line and the terminal UI take it; their tests
// take the recording fake in internal/testkit/ops.
//
// An event-stream operation returns at once with its queue (read it to its
// end) or with an error when it could not start at all; a query answers
// synchronously, takes no lock and sends no events.

#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/core/backup/options.hpp"
#include "internal/core/event.hpp"
#include "internal/core/gitea/inspect.hpp"
#include "internal/core/gitea/options.hpp"
#include "internal/core/config/options.hpp"
#include "internal/core/doctor/options.hpp"
#include "internal/core/runner/options.hpp"
#include "internal/core/secrets/options.hpp"
#include "internal/core/selfupdate/options.hpp"
#include "internal/gitea/types.hpp"
#include "internal/runner/types.hpp"

namespace hovrel::core {

class Operations {
 public:
  virtual ~Operations() = default;

  // Gitea lifecycle (internal/core/gitea).
  virtual base::Result<EventQueue> InstallGitea(const base::Context& ctx, InstallOpts opts) const = 0;
  virtual base::Result<EventQueue> UpgradeGitea(const base::Context& ctx, InstallOpts opts) const = 0;
  virtual GiteaInspection InspectGiteaInstall(const base::Context& ctx) const = 0;
  virtual base::Result<EventQueue> EnableHTTPS(const base::Context& ctx, EnableHTTPSOpts opts) const = 0;
  virtual base::Result<EventQueue> AdoptGitea(const base::Context& ctx, AdoptOpts opts) const = 0;

  // Runner lifecycle (internal/core/runner).
  virtual base::Result<EventQueue> InstallRunner(const base::Context& ctx, RunnerInstallOpts opts) const = 0;
  // Fails only when both the canonical and the legacy unit exist (errBothRunnerUnits).
  virtual base::Result<RunnerInspection> InspectRunnerInstall(const base::Context& ctx) const = 0;
  virtual base::Result<EventQueue> GenerateRunnerConfig(const base::Context& ctx,
                                                        RunnerConfigGenerateOpts opts) const = 0;
  virtual base::Result<EventQueue> RegisterRunner(const base::Context& ctx, RunnerRegisterOpts opts) const = 0;
  virtual base::Result<EventQueue> UpgradeRunner(const base::Context& ctx, RunnerUpgradeOpts opts) const = 0;
  virtual base::Result<EventQueue> ReconfigureRunner(const base::Context& ctx,
                                                     RunnerReconfigureOpts opts) const = 0;
  virtual base::Result<EventQueue> AdoptRunner(const base::Context& ctx, RunnerAdoptOpts opts) const = 0;
  // Configuration backup and restore (internal/core/backup).
  virtual base::Result<EventQueue> Backup(const base::Context& ctx, BackupOpts opts) const = 0;
  virtual base::Result<EventQueue> Restore(const base::Context& ctx, RestoreOpts opts) const = 0;
  virtual base::Result<std::vector<BackupInfo>> ListBackups() const = 0;

  // Release lists.
  virtual base::Result<std::vector<gitea::Version>> ListGiteaVersions(const base::Context& ctx) const = 0;
  virtual base::Result<std::vector<runner::Version>> ListRunnerVersions(const base::Context& ctx) const = 0;

  // Configuration (internal/core/config).
  virtual base::Result<EventQueue> ApplyConfig(const base::Context& ctx, ApplyConfigOpts opts) const = 0;
  virtual base::Result<EventQueue> SetConfigKey(const base::Context& ctx, SetConfigKeyOpts opts) const = 0;
  virtual base::Result<EventQueue> ToggleConfigKey(const base::Context& ctx, ToggleConfigKeyOpts opts) const = 0;
  virtual base::Result<EventQueue> SyncSchema(const base::Context& ctx, SyncSchemaOpts opts) const = 0;
  // The app.ini the configuration operations change; `config get` reads it.
  virtual std::string ConfigPath() const = 0;

  // Secrets (internal/core/secrets).
  virtual base::Result<EventQueue> GenerateSecrets(const base::Context& ctx, SecretsGenerateOpts opts) const = 0;
  virtual base::Result<EventQueue> CheckSecrets(const base::Context& ctx) const = 0;
  virtual SecretsInspection InspectSecrets() const = 0;
  virtual base::Result<EventQueue> RotateSecret(const base::Context& ctx, SecretsRotateOpts opts) const = 0;

  // Doctor (internal/core/doctor). Both refuse to start without a host prober.
  virtual base::Result<EventQueue> Doctor(const base::Context& ctx, DoctorOpts opts) const = 0;
  virtual base::Result<EventQueue> DoctorFix(const base::Context& ctx, DoctorOpts opts) const = 0;

  // The console's own update (internal/core/selfupdate).
  virtual base::Result<EventQueue> SelfUpdate(const base::Context& ctx, SelfUpdateOpts opts) const = 0;
  virtual base::Result<EventQueue> RollbackSelfUpdate(const base::Context& ctx) const = 0;
};

}  // namespace hovrel::core

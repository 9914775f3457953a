#pragma once
// The recording fake of core::Operations that both front ends' tests take:
// it keeps every call with its context and option record, and hands back a
// queue already holding the events the test set.

#include <any>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/queue.hpp"
#include "internal/core/operations.hpp"

namespace hovrel::testkit {

// A queue already holding events and closed, as a finished operation leaves it.
inline core::EventQueue QueueOf(const std::vector<core::Event>& events) {
  auto [tx, rx] = base::MakeQueue<core::Event>(events.size() + 1);
  for (const core::Event& e : events) tx.Send(e);
  return rx;
}

class RecordingOperations final : public core::Operations {
 public:
  struct Call {
    std::string op;
    base::Context ctx;
    std::any opts;  // the option record, when the operation takes one

    template <class T>
    const T& Opts() const {
      return std::any_cast<const T&>(opts);
    }
  };

  base::Result<core::EventQueue> InstallGitea(const base::Context& ctx,
                                              core::InstallOpts opts) const override {
    return started("InstallGitea", ctx, std::move(opts));
  }
  base::Result<core::EventQueue> UpgradeGitea(const base::Context& ctx,
                                              core::InstallOpts opts) const override {
    return started("UpgradeGitea", ctx, std::move(opts));
  }
  core::GiteaInspection InspectGiteaInstall(const base::Context& ctx) const override {
    calls.push_back({"InspectGiteaInstall", ctx, {}});
    return inspection;
  }
  // Runner lifecycle.
  base::Result<core::EventQueue> InstallRunner(const base::Context& ctx,
                                               core::RunnerInstallOpts opts) const override {
    return started("InstallRunner", ctx, std::move(opts));
  }
  base::Result<core::RunnerInspection> InspectRunnerInstall(const base::Context& ctx) const override {
    calls.push_back({"InspectRunnerInstall", ctx, {}});
    return runnerInspection;
  }

  base::Result<std::vector<gitea::Version>> ListGiteaVersions(const base::Context& ctx) const override {
    calls.push_back({"ListGiteaVersions", ctx, {}});
    return giteaVersions;
  }
  base::Result<std::vector<runner::Version>> ListRunnerVersions(const base::Context& ctx) const override {
    calls.push_back({"ListRunnerVersions", ctx, {}});
    return runnerVersions;
  }

  // Configuration.
  base::Result<core::EventQueue> ApplyConfig(const base::Context& ctx,
                                             core::ApplyConfigOpts opts) const override {
    return started("ApplyConfig", ctx, std::move(opts));
  }
  base::Result<core::EventQueue> SetConfigKey(const base::Context& ctx,
                                              core::SetConfigKeyOpts opts) const override {
    return started("SetConfigKey", ctx, std::move(opts));
  }
  base::Result<core::EventQueue> ToggleConfigKey(const base::Context& ctx,
                                                 core::ToggleConfigKeyOpts opts) const override {
    return started("ToggleConfigKey", ctx, std::move(opts));
  }
  base::Result<core::EventQueue> SyncSchema(const base::Context& ctx,
                                            core::SyncSchemaOpts opts) const override {
    return started("SyncSchema", ctx, std::move(opts));
  }
  std::string ConfigPath() const override { return configPath; }
  std::string configPath = core::DefaultPaths().Config;
  // Configuration backup and restore.
  base::Result<core::EventQueue> Backup(const base::Context& ctx, core::BackupOpts opts) const override {
    return started("Backup", ctx, std::move(opts));
  }
  base::Result<core::EventQueue> Restore(const base::Context& ctx, core::RestoreOpts opts) const override {
    return started("Restore", ctx, std::move(opts));
  }
  base::Result<std::vector<core::BackupInfo>> ListBackups() const override {
    calls.push_back({"ListBackups", base::Context::Background(), {}});
    return backups;
  }
  base::Result<std::vector<core::BackupInfo>> backups = std::vector<core::BackupInfo>{};

  // What every event-stream operation's queue delivers; startError, when
  // set, is returned instead of a queue.
  std::vector<core::Event> events{core::Done{"ok"}};
  std::optional<base::Error> startError;
  core::GiteaInspection inspection;
  base::Result<core::RunnerInspection> runnerInspection = core::RunnerInspection{};
  base::Result<std::vector<gitea::Version>> giteaVersions = std::vector<gitea::Version>{};
  base::Result<std::vector<runner::Version>> runnerVersions = std::vector<runner::Version>{};

  mutable std::vector<Call> calls;

 private:
  base::Result<core::EventQueue> started(std::string op, const base::Context& ctx, std::any opts) const {
    calls.push_back({std::move(op), ctx, std::move(opts)});
    if (startError) return *startError;
    return QueueOf(events);
  }
};

}  // namespace hovrel::testkit

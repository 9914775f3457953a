#pragma once
// The recording fake of core::Operations that both front ends' tests take:
// it keeps every call with its context and option record, and hands back a
// queue already holding the events the test set, or, for an operation given
// a Script, events sent by a worker of its own that can hold the queue open
// until the operation's context is cancelled. Calls may come from several
// threads (the terminal UI inspects while an operation runs).

#include <any>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
  base::Result<core::EventQueue> EnableHTTPS(const base::Context& ctx,
                                             core::EnableHTTPSOpts opts) const override {
    return started("EnableHTTPS", ctx, std::move(opts));
  }
  base::Result<core::EventQueue> AdoptGitea(const base::Context& ctx, core::AdoptOpts opts) const override {
    return started("AdoptGitea", ctx, std::move(opts));
  }
  core::GiteaInspection InspectGiteaInstall(const base::Context& ctx) const override {
    record("InspectGiteaInstall", ctx, {});
    return inspection;
  }
  // Runner lifecycle.
  base::Result<core::EventQueue> InstallRunner(const base::Context& ctx,
                                               core::RunnerInstallOpts opts) const override {
    return started("InstallRunner", ctx, std::move(opts));
  }
  base::Result<core::RunnerInspection> InspectRunnerInstall(const base::Context& ctx) const override {
    record("InspectRunnerInstall", ctx, {});
    return runnerInspection;
  }
  base::Result<core::EventQueue> GenerateRunnerConfig(const base::Context& ctx,
                                                      core::RunnerConfigGenerateOpts opts) const override {
    return started("GenerateRunnerConfig", ctx, std::move(opts));
  }
  base::Result<core::EventQueue> RegisterRunner(const base::Context& ctx,
                                                core::RunnerRegisterOpts opts) const override {
    return started("RegisterRunner", ctx, std::move(opts));
  }
  base::Result<core::EventQueue> UpgradeRunner(const base::Context& ctx,
                                               core::RunnerUpgradeOpts opts) const override {
    return started("UpgradeRunner", ctx, std::move(opts));
  }
  base::Result<core::EventQueue> ReconfigureRunner(const base::Context& ctx,
                                                   core::RunnerReconfigureOpts opts) const override {
    return started("ReconfigureRunner", ctx, std::move(opts));
  }
  base::Result<core::EventQueue> AdoptRunner(const base::Context& ctx,
                                             core::RunnerAdoptOpts opts) const override {
    return started("AdoptRunner", ctx, std::move(opts));
  }

  base::Result<std::vector<gitea::Version>> ListGiteaVersions(const base::Context& ctx) const override {
    record("ListGiteaVersions", ctx, {});
    return giteaVersions;
  }
  base::Result<std::vector<runner::Version>> ListRunnerVersions(const base::Context& ctx) const override {
    record("ListRunnerVersions", ctx, {});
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
    record("ListBackups", base::Context::Background(), {});
    return backups;
  }
  base::Result<std::vector<core::BackupInfo>> backups = std::vector<core::BackupInfo>{};
  // Secrets.
  base::Result<core::EventQueue> GenerateSecrets(const base::Context& ctx,
                                                 core::SecretsGenerateOpts opts) const override {
    return started("GenerateSecrets", ctx, std::move(opts));
  }
  base::Result<core::EventQueue> CheckSecrets(const base::Context& ctx) const override {
    return started("CheckSecrets", ctx, {});
  }
  core::SecretsInspection InspectSecrets() const override {
    record("InspectSecrets", base::Context::Background(), {});
    return secretsInspection;
  }
  core::SecretsInspection secretsInspection;
  base::Result<core::EventQueue> RotateSecret(const base::Context& ctx,
                                              core::SecretsRotateOpts opts) const override {
    return started("RotateSecret", ctx, std::move(opts));
  }
  // Doctor.
  base::Result<core::EventQueue> Doctor(const base::Context& ctx, core::DoctorOpts opts) const override {
    return started("Doctor", ctx, std::move(opts));
  }
  base::Result<core::EventQueue> DoctorFix(const base::Context& ctx, core::DoctorOpts opts) const override {
    return started("DoctorFix", ctx, std::move(opts));
  }
  // The console's own update.
  base::Result<core::EventQueue> SelfUpdate(const base::Context& ctx,
                                            core::SelfUpdateOpts opts) const override {
    return started("SelfUpdate", ctx, std::move(opts));
  }
  base::Result<core::EventQueue> RollbackSelfUpdate(const base::Context& ctx) const override {
    return started("RollbackSelfUpdate", ctx, {});
  }
  // How one operation answers, by its name.
  struct Script {
    std::optional<base::Error> startError;
    std::vector<core::Event> events{core::Done{"ok"}};
    // After the events the queue stays open until the operation's context
    // ends; then Failed with the context's error closes it, as a cancelled
    // operation ends.
    bool holdUntilCancelled = false;
    // Between events, so a terminal test can watch them arrive.
    std::chrono::milliseconds pace{0};
  };
  std::map<std::string, Script> scripts;

  // Wait until the workers of op's Script have sent n events in all (the
  // final Failed of a held operation among them), or have closed n queues,
  // up to limit; false when they have not. A test then settles the screen
  // once, knowing what has arrived, instead of polling for it.
  bool WaitSent(const std::string& op, size_t n,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    return progress_->Wait(limit, [&] { return progress_->sent[op] >= n; });
  }
  bool WaitClosed(const std::string& op, size_t n = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    return progress_->Wait(limit, [&] { return progress_->closed[op] >= n; });
  }

  // Copies of the calls so far (safe while other threads call).
  std::vector<Call> Calls() const {
    std::lock_guard l(mu_);
    return calls;
  }
  size_t CountOf(const std::string& op) const {
    std::lock_guard l(mu_);
    size_t n = 0;
    for (const Call& c : calls) n += c.op == op;
    return n;
  }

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
  void record(std::string op, const base::Context& ctx, std::any opts) const {
    std::lock_guard l(mu_);
    calls.push_back({std::move(op), ctx, std::move(opts)});
  }

  base::Result<core::EventQueue> started(std::string op, const base::Context& ctx, std::any opts) const {
    record(op, ctx, std::move(opts));
    auto it = scripts.find(op);
    if (it == scripts.end()) {
      if (startError) return *startError;
      return QueueOf(events);
    }
    const Script& sc = it->second;
    if (sc.startError) return *sc.startError;
    auto [tx, rx] = base::MakeQueue<core::Event>(16);
    // Detached, so it owns everything it touches: the fake may be gone first.
    std::thread([tx = std::move(tx), sc, ctx, op, progress = progress_]() mutable {
      play(std::move(tx), sc, ctx, [&] { progress->Count(progress->sent, op); });
      progress->Count(progress->closed, op);
    }).detach();
    return rx;
  }

  // Sends the script's events; tx goes, closing the queue, when this returns.
  template <class OnSent>
  static void play(base::Sender<core::Event> tx, const Script& sc, const base::Context& ctx,
                   OnSent onSent) {
    for (const core::Event& e : sc.events) {
      if (sc.pace.count() > 0) {
        if (auto s = base::SleepFor(ctx, sc.pace); !s) {
          if (tx.Send(core::Failed{s.error()})) onSent();
          return;
        }
      }
      if (!tx.Send(e)) return;
      onSent();
    }
    if (!sc.holdUntilCancelled) return;
    // Sleeps until the context ends; its error is the one to report.
    (void)base::SleepFor(ctx, std::chrono::hours(24 * 365));
    if (tx.Send(core::Failed{ctx.Err().value_or(base::Error("cancelled"))})) onSent();
  }

  // What the scripted workers have done so far, per operation.
  struct ScriptProgress {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, size_t> sent, closed;

    void Count(std::map<std::string, size_t>& counter, const std::string& op) {
      {
        std::lock_guard l(mu);
        ++counter[op];
      }
      cv.notify_all();
    }
    template <class Pred>
    bool Wait(std::chrono::milliseconds limit, Pred pred) {
      std::unique_lock l(mu);
      return cv.wait_for(l, limit, pred);
    }
  };
  std::shared_ptr<ScriptProgress> progress_ = std::make_shared<ScriptProgress>();

  mutable std::mutex mu_;
};

}  // namespace hovrel::testkit

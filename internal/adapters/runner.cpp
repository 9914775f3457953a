/*
 * Waits for a service unit to prove it stays up, and registers a runner by running its own
 * executable. Neither class changes state between calls, and both are reachable only through the
 * factory functions at the end, so callers depend on the port interfaces alone. Failures come back
 * as a status whose text carries the lower layer's message after a prefix.
 */
#include "internal/adapters/runner.hpp"

#include <filesystem>

#include "internal/base/gotext.hpp"
#include "internal/base/process.hpp"

namespace hovrel::adapters {

namespace {

class runnerStableProber final : public ports::RunnerHealthProber {
 public:
  runnerStableProber(std::shared_ptr<service::Manager> units, std::chrono::nanoseconds delay)
      : units_(std::move(units)), delay_(delay) {}

  base::Status Probe(const base::Context& ctx, const std::string& unit) override {
    if (!units_) return base::Failf("core: runner prober has no systemd manager");
    // The wait comes before the query, so a unit that starts and dies within the delay is reported
    // as down. If the wait fails, the manager is not asked at all.
    if (auto s = base::SleepFor(ctx, delay_); !s) {
      return base::Failf("core: runner health check cancelled: {}", s.error());
    }
    auto active = units_->IsActive(ctx, unit);
    if (!active) return base::Failf("core: querying runner unit state: {}", active.error());
    if (!*active) return base::Failf("core: {} is not active after {}", unit, base::GoDuration(delay_));
    return base::Ok();
  }

 private:
  std::shared_ptr<service::Manager> units_;
  std::chrono::nanoseconds delay_;
};

class execRegistrar final : public ports::RunnerRegistrar {
 public:
  base::Status Register(const base::Context& ctx, const ports::RegisterOpts& o) override {
    if (o.BinaryPath.empty()) return base::Failf("register: BinaryPath is empty");
    if (o.WorkDir.empty()) return base::Failf("register: WorkDir is empty");
    if (o.Instance.empty()) return base::Failf("register: Instance is empty");
    if (o.Token.empty() && o.TokenFile.empty()) return base::Failf("register: neither Token nor TokenFile is set");
    // Together with the check above this leaves exactly one token source, which is why the else
    // branch below can pass Token without testing it.
    if (!o.Token.empty() && !o.TokenFile.empty()) return base::Failf("register: both Token and TokenFile are set");

    base::Command cmd{.name = o.BinaryPath,
                      .args = {"register", "--no-interactive", "--instance", o.Instance},
                      .dir = o.WorkDir,
                      .mode = base::OutputMode::DiscardStdout,
                      .credential = o.RunAs};
    if (!o.TokenFile.empty()) {
      cmd.args.insert(cmd.args.end(), {"--token-file", o.TokenFile});
    } else {
      cmd.args.insert(cmd.args.end(), {"--token", o.Token});
    }
    // Empty optional settings drop the flag as well, so the runner never sees a flag with an empty
    // value.
    if (!o.Name.empty()) cmd.args.insert(cmd.args.end(), {"--name", o.Name});
    if (!o.Labels.empty()) cmd.args.insert(cmd.args.end(), {"--labels", o.Labels});

    auto r = base::Run(ctx, cmd);
    if (r.status) return base::Ok();
    // Trimming makes blank standard error count as none, so the message gets no dangling "stderr:"
    // line.
    auto stderrText = base::TrimSpace(r.output.err);
    if (stderrText.empty()) return base::Failf("gitea-runner register: {}", r.status.error());
    return base::Failf("gitea-runner register: {}\nstderr: {}", r.status.error(), stderrText);
  }
};

}  // namespace

std::shared_ptr<ports::RunnerHealthProber> NewRunnerHealthProber(std::shared_ptr<service::Manager> units,
                                                          std::chrono::nanoseconds delay) {
  return std::make_shared<runnerStableProber>(std::move(units), delay);
}

std::shared_ptr<ports::RunnerRegistrar> NewExecRegistrar() { return std::make_shared<execRegistrar>(); }

}  // namespace hovrel::adapters

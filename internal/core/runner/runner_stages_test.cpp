// Every stage of every runner operation failed and cancelled in turn. The
// install and the upgrade end on the old runner or the new one; the
// registration, the reconfigure and the config generation undo nothing by
// design (a registration must not cost a second single-use token), so there
// a failure leaves the host exactly where it struck, never inside a stage.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "internal/core/runner/fixture_test.hpp"
#include "internal/testkit/matrix/matrix.hpp"

namespace hovrel::core {
namespace {

using testkit::matrix::HostState;
using testkit::matrix::Injection;
using testkit::matrix::Matrix;
using testkit::matrix::PointOfNoReturn;
using testkit::matrix::StageRef;

const std::string kToken = "tok-AAAA1111";
const std::string kInstance = "http://127.0.0.1:3000";
// The token inside ".runner", as the fake runner writes it.
const std::string kRunnerSecret = "runner-secret";
const std::string kRegistration = R"({"id":1,"uuid":"uuid-1","token":"runner-secret"})";

// A snapshot directory of the state store and a config.yaml backup are
// named by the time they were made; the registration's token file (whose
// name the fake runner notes) by chance.
const std::vector<testkit::matrix::Volatile> kVolatiles = {
    {"backups/[0-9]{8}T[0-9]{6}Z-[0-9]+", "backups/<id>"},
    {"config\\.yaml\\.[0-9]{8}T[0-9]{6}Z\\.bak", "config.yaml.<stamp>.bak"},
    {"\\.hovrel-register-token-[A-Za-z0-9]{6}", ".hovrel-register-token-<random>"},
};

// A runner host as the matrix wants it: a fresh one per run, the operation
// run on a Core that carries the hook.
class RunnerStages : public testkit::matrix::Fixture, protected RunnerHost {
 public:
  using Operation = std::function<base::Result<EventQueue>(const Core&, const Context&)>;

  std::vector<Event> Run(const Context& ctx, std::shared_ptr<StageHook> hook) override {
    auto q = operation_(*core(std::move(hook)), ctx);
    return Drain(q);
  }
  fs::path Root() const override { return root_.path(); }
  std::shared_ptr<state::Store> Store() const override { return store_; }
  const testkit::FakeServiceManager* Units() const override { return units_.get(); }
  std::vector<std::string> Secrets() const override { return {kToken, kRunnerSecret}; }

 protected:
  explicit RunnerStages(Operation op) : operation_(std::move(op)) {
    // Every host has it; the install only creates it where it is missing.
    fs::create_directories(fs::path(paths_.Binary).parent_path());
  }

  // Docker installed by its package, running and enabled.
  void dockerRunning() {
    pkgs_->installed.insert("docker.io");
    units_->Unit("docker.service").Active = true;
    units_->Unit("docker.service").Enabled = true;
  }
  // Our unit for the default paths, installed; active and enabled when asked.
  void ourUnitInstalled(bool active) {
    FakeUnit& u = units_->Unit("gitea-runner.service");
    u.File = ourUnit();
    u.Active = active;
    u.Enabled = active;
  }
  void registered() { root_.Write(rel(paths_.WorkDir + "/.runner"), kRegistration, 0640); }

 private:
  Operation operation_;
};

// What a run leaves past its point of no return: the state before it, with
// the entry at path (and, for a tree, every entry below it) as the
// successful run has it.
testkit::matrix::LeavesFn keeps(std::string path, bool tree = true) {
  return testkit::matrix::KeepsAsSuccess(
      [path, tree](const std::string& name) { return tree ? testkit::matrix::Under(name, path) : name == path; });
}

// The run's own saved copy of the executable in the state store.
const PointOfNoReturn kKeepsTheSnapshot{
    .After = {"snapshot"}, .Leaves = keeps("var/lib/hovrel/backups"), .Within = true};

Matrix matrixOf(std::string operation, std::function<std::unique_ptr<testkit::matrix::Fixture>()> make) {
  return Matrix{.Operation = std::move(operation), .Make = std::move(make), .Volatiles = kVolatiles};
}

// A failed enable only warns: the runner runs, it will not come back at boot.
void notEnabled(HostState& s) { s.Units["gitea-runner.service"].Enabled = false; }

// --- install -------------------------------------------------------------

class FreshInstall final : public RunnerStages {
 public:
  explicit FreshInstall(std::string executor)
      : RunnerStages([executor](const Core& c, const Context& ctx) {
          return c.InstallRunner(ctx, {.Executor = executor});
        }) {
    if (executor == "docker" || executor == "dind-rootless") dockerRunning();
  }
};

// The runner of an earlier install, running under our unit, registered.
class InPlaceInstall final : public RunnerStages {
 public:
  InPlaceInstall()
      : RunnerStages([](const Core& c, const Context& ctx) { return c.InstallRunner(ctx, {.Executor = "host"}); }) {
    writeBinary("2.0.3");
    makeWorkDir();
    registered();
    ourUnitInstalled(true);
  }
};

// The work directory stays once "directories" made it: the install takes
// back only what replaces the running runner (the executable and the unit);
// the account, packages, directories and snapshot it prepared stay for the
// next attempt.
const PointOfNoReturn kKeepsTheWorkDir{
    .After = {"directories"}, .Leaves = keeps("var/lib/gitea-runner", false), .Within = true};

const Matrix& freshInstall() {
  static const Matrix m = [] {
    Matrix m = matrixOf("runner install (host, fresh)", [] { return std::make_unique<FreshInstall>("host"); });
    m.NoReturn = kKeepsTheWorkDir;
    return m;
  }();
  return m;
}

// Docker already runs: what "setup-docker" adds (packages, the group, a
// started and enabled docker.service) stays by design and is no part of
// this matrix.
const Matrix& dockerInstall() {
  static const Matrix m = [] {
    Matrix m = matrixOf("runner install (docker, fresh)", [] { return std::make_unique<FreshInstall>("docker"); });
    m.NoReturn = kKeepsTheWorkDir;
    return m;
  }();
  return m;
}

const Matrix& inPlaceInstall() {
  static const Matrix m = [] {
    Matrix m = matrixOf("runner install (host, in place)", [] { return std::make_unique<InPlaceInstall>(); });
    m.NoReturn = kKeepsTheSnapshot;
    return m;
  }();
  return m;
}

// The work directory is made between "pull image" and "service"; the
// container install takes back only the unit it wrote.
const Matrix& dindInstall() {
  static const Matrix m = [] {
    Matrix m = matrixOf("runner install (dind-rootless)",
                        [] { return std::make_unique<FreshInstall>("dind-rootless"); });
    m.NoReturn = PointOfNoReturn{.After = {"pull image"}, .Leaves = keeps("var/lib/gitea-runner", false)};
    return m;
  }();
  return m;
}

TEST(RunnerInstallStages, EveryStageOnAFreshHost) { testkit::matrix::ExpectHolds(freshInstall()); }
TEST(RunnerInstallStages, EveryStageWithTheDockerExecutor) { testkit::matrix::ExpectHolds(dockerInstall()); }
TEST(RunnerInstallStages, EveryStageInPlace) { testkit::matrix::ExpectHolds(inPlaceInstall()); }
TEST(RunnerInstallStages, EveryStageOfTheDindInstall) { testkit::matrix::ExpectHolds(dindInstall()); }

// The verified download belongs to the run from the moment it exists, not
// from the moment its stage reports success.
TEST(RunnerInstallStages, FailAtTheEndOfDownloadLeavesNoDownloadBehind) {
  testkit::matrix::ExpectCaseHolds(freshInstall(), {"download"}, Injection::FailAtEnd);
}

// --- upgrade -------------------------------------------------------------

class Upgrade final : public RunnerStages {
 public:
  explicit Upgrade(bool active)
      : RunnerStages([](const Core& c, const Context& ctx) { return c.UpgradeRunner(ctx, {.Version = "v2.1.0"}); }) {
    writeBinary("2.0.3");
    makeWorkDir();
    registered();
    ourUnitInstalled(active);
  }
};

// The saved copy of the old executable stays whatever the outcome: it is
// the operator's way back.
const Matrix& upgrade(bool active) {
  static const Matrix running = [] {
    Matrix m = matrixOf("runner upgrade (active)", [] { return std::make_unique<Upgrade>(true); });
    m.NoReturn = kKeepsTheSnapshot;
    return m;
  }();
  static const Matrix stopped = [] {
    Matrix m = matrixOf("runner upgrade (inactive)", [] { return std::make_unique<Upgrade>(false); });
    m.NoReturn = kKeepsTheSnapshot;
    return m;
  }();
  return active ? running : stopped;
}

TEST(RunnerUpgradeStages, EveryStageOfARunningRunner) { testkit::matrix::ExpectHolds(upgrade(true)); }
TEST(RunnerUpgradeStages, EveryStageOfAStoppedRunner) { testkit::matrix::ExpectHolds(upgrade(false)); }

TEST(RunnerUpgradeStages, FailAtTheEndOfDownloadLeavesNoDownloadBehind) {
  testkit::matrix::ExpectCaseHolds(upgrade(true), {"download"}, Injection::FailAtEnd);
}

// A stop that fails may have taken the runner down all the same (a stop job
// that times out): the rollback must start it again.
TEST(RunnerUpgradeStages, FailAtTheEndOfStopStartsTheRunnerAgain) {
  testkit::matrix::ExpectCaseHolds(upgrade(true), {"stop"}, Injection::FailAtEnd);
}

// --- register ------------------------------------------------------------

class Register final : public RunnerStages {
 public:
  explicit Register(bool force)
      : RunnerStages([force](const Core& c, const Context& ctx) {
          return c.RegisterRunner(ctx, {.Instance = kInstance, .Token = kToken, .Force = force});
        }) {
    writeFakeRunner("2.1.0");
    makeWorkDir();
    ourUnitInstalled(false);
    if (force) registered();
  }
};

// Nothing is undone: once the runner registered, its ".runner" and
// config.yaml stay whatever fails later, so that a single-use token need
// not be issued again; a ".runner" removed by --force stays removed.
const Matrix& registration(bool force) {
  auto make = [](bool f, std::string name) {
    Matrix m = matrixOf(std::move(name), [f] { return std::make_unique<Register>(f); });
    m.UndoesNothingFrom = StageRef{"preflight"};
    m.WarningStages = {{"enable", notEnabled}};
    return m;
  };
  static const Matrix fresh = make(false, "runner register");
  static const Matrix forced = make(true, "runner register --force");
  return force ? forced : fresh;
}

class DindRegister final : public RunnerStages {
 public:
  DindRegister()
      : RunnerStages([](const Core& c, const Context& ctx) {
          return c.RegisterRunner(ctx, {.Instance = kInstance, .Token = kToken});
        }) {
    dockerRunning();
    fs::create_directories(paths_.WorkDir);
    root_.Write(rel(paths_.WorkDir + "/.hovrel-executor"), "dind-rootless\n", 0644);
    units_->Unit("gitea-runner.service").File = *runner::RenderDindUnit(
        {.Image = "docker.io/gitea/runner:2.1.0-dind-rootless",
         .ContainerName = "gitea-runner-dind",
         .EnvFile = paths_.WorkDir + "/registration.env",
         .DataVolume = "gitea-runner-data"});
  }
};

// Nothing is undone: the env-file stays for the container's next start.
const Matrix& dindRegistration() {
  static const Matrix m = [] {
    Matrix m = matrixOf("runner register (dind-rootless)", [] { return std::make_unique<DindRegister>(); });
    m.UndoesNothingFrom = StageRef{"preflight"};
    m.WarningStages = {{"enable", notEnabled}};
    return m;
  }();
  return m;
}

TEST(RunnerRegisterStages, EveryStageOfAFirstRegistration) {
  if (!haveRoot()) GTEST_SKIP() << "needs root";
  testkit::matrix::ExpectHolds(registration(false));
}
TEST(RunnerRegisterStages, EveryStageOfAForcedRegistration) {
  if (!haveRoot()) GTEST_SKIP() << "needs root";
  testkit::matrix::ExpectHolds(registration(true));
}
TEST(RunnerRegisterStages, EveryStageOfTheDindRegistration) { testkit::matrix::ExpectHolds(dindRegistration()); }

// The registration stands although the runner then does not: ".runner",
// config.yaml and the started unit stay.
TEST(RunnerRegisterStages, AFailedHealthCheckKeepsTheRegistration) {
  if (!haveRoot()) GTEST_SKIP() << "needs root";
  testkit::matrix::ExpectCaseHolds(registration(false), {"health check"}, Injection::FailAtStart);
}

// --- config generate ---------------------------------------------------------

class GenerateConfig final : public RunnerStages {
 public:
  explicit GenerateConfig(bool force)
      : RunnerStages([force](const Core& c, const Context& ctx) {
          return c.GenerateRunnerConfig(ctx, {.Force = force});
        }) {
    writeFakeRunner("2.1.0");
    makeWorkDir();
    if (force) root_.Write(rel(paths_.WorkDir + "/config.yaml"), "runner:\n  capacity: 4\n", 0640);
  }
};

// Nothing is undone: a backup made in "preflight" stays (only the
// temporary file of a failed write goes).
const Matrix& generateConfig(bool force) {
  auto make = [](bool f, std::string name) {
    Matrix m = matrixOf(std::move(name), [f] { return std::make_unique<GenerateConfig>(f); });
    m.UndoesNothingFrom = StageRef{"preflight"};
    return m;
  };
  static const Matrix fresh = make(false, "runner config generate");
  static const Matrix forced = make(true, "runner config generate --force");
  return force ? forced : fresh;
}

TEST(RunnerConfigStages, EveryStageOfAFirstGeneration) {
  if (!haveRoot()) GTEST_SKIP() << "needs root";
  testkit::matrix::ExpectHolds(generateConfig(false));
}
TEST(RunnerConfigStages, EveryStageOfAForcedGeneration) {
  if (!haveRoot()) GTEST_SKIP() << "needs root";
  testkit::matrix::ExpectHolds(generateConfig(true));
}

// --- reconfigure ---------------------------------------------------------

// A registered host runner that runs, moved to the docker executor.
class Reconfigure final : public RunnerStages {
 public:
  Reconfigure()
      : RunnerStages([](const Core& c, const Context& ctx) {
          return c.ReconfigureRunner(ctx, {.Executor = "docker", .Instance = kInstance, .Token = kToken});
        }) {
    dockerRunning();
    writeFakeRunner("2.1.0");
    makeWorkDir();
    registered();
    ourUnitInstalled(true);
  }
};

// Nothing is undone, as the reconfigure converges forward only: a failure
// after "stop" leaves the runner stopped, and one after the old ".runner"
// was removed leaves it removed.
const Matrix& reconfigure() {
  static const Matrix m = [] {
    Matrix m = matrixOf("runner reconfigure", [] { return std::make_unique<Reconfigure>(); });
    m.UndoesNothingFrom = StageRef{"preflight"};
    return m;
  }();
  return m;
}

TEST(RunnerReconfigureStages, EveryStage) {
  if (!haveRoot()) GTEST_SKIP() << "needs root";
  testkit::matrix::ExpectHolds(reconfigure());
}

// --- adopt ---------------------------------------------------------------

// A runner set up by hand: our unit edited, ".runner" readable by anyone.
class Adopt final : public RunnerStages {
 public:
  explicit Adopt(bool apply)
      : RunnerStages([apply](const Core& c, const Context& ctx) {
          return c.AdoptRunner(ctx, {.Apply = apply, .RewriteUnit = true});
        }) {
    writeBinary("2.1.0");
    makeWorkDir();
    root_.Write(rel(paths_.WorkDir + "/.runner"), kRegistration, 0644);
    ourUnitInstalled(true);
    std::string& unit = *units_->Unit("gitea-runner.service").File;
    unit.replace(unit.find("Description="), 12, "Description=Hand-made ");
  }
};

const Matrix& adopt(bool apply) {
  static const Matrix dry = [] {
    Matrix m = matrixOf("runner adopt (dry run)", [] { return std::make_unique<Adopt>(false); });
    // A dry run reads and prints; it waits on nothing a cancel could cut short.
    for (const char* s : {"inspect", "plan (dry-run)"}) m.Uncancellable[{s}] = "a dry run reads and prints";
    return m;
  }();
  // Each applied step stands on its own and is not undone when a later one
  // fails; a failed "verify" comes after every step.
  static const Matrix applied = [] {
    Matrix m = matrixOf("runner adopt", [] { return std::make_unique<Adopt>(true); });
    m.NoReturn = PointOfNoReturn{
        .After = {"apply"},
        .Leaves = [](const HostState&, const HostState& success) { return success; },
        .Within = true,
    };
    m.Uncancellable[{"verify"}] = "it only reads \".runner\" back; every change stands by then";
    return m;
  }();
  return apply ? applied : dry;
}

TEST(RunnerAdoptStages, EveryStageOfTheDryRun) { testkit::matrix::ExpectHolds(adopt(false)); }
TEST(RunnerAdoptStages, EveryStageApplied) { testkit::matrix::ExpectHolds(adopt(true)); }

}  // namespace
}  // namespace hovrel::core

// Every stage of the doctor's fixes failed and cancelled in turn, on a host
// that needs both: the CA certificates are missing, so nothing outbound is
// reachable, and so is the secrets file. A fix that fails only warns; the
// re-scan's verdict ends the run and matches the host the fixes left.
//
// The stages the matrix sees are those that change the host: the two fix
// stages (left open, as every doctor stage is) and the stages of the secrets
// operation the second fix runs. The checks only look, and whatever they
// meet is their verdict, never a stop of the run; they are not failed here.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/core/core.hpp"
#include "internal/core/operation.hpp"
#include "internal/secrets/generator.hpp"
#include "internal/state/store.hpp"
#include "internal/testkit/matrix/matrix.hpp"
#include "internal/testkit/ops/corefakes.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::core {
namespace {

namespace fs = std::filesystem;
using base::Context;
using testkit::matrix::HostState;
using testkit::matrix::Matrix;

// Where the package manager records an installed package, below the root.
constexpr std::string_view kInstalled = "var/lib/dpkg/info/ca-certificates.list";

// Installs into the root; a cancel cuts the install short, as it would cut
// apt short.
class RootPackages final : public pkgmgr::Manager {
 public:
  explicit RootPackages(const testkit::TempDir& root) : root_(root) {}
  base::Status Install(const Context& ctx, const std::vector<std::string>& packages) override {
    if (auto s = ctx.Check(); !s) return s;
    for (const std::string& p : packages) root_.Write("var/lib/dpkg/info/" + p + ".list", "/etc/ssl/certs\n", 0644);
    return base::Ok();
  }
  base::Status AddYumRepo(const Context&, const std::string&) override { return unexpected("AddYumRepo"); }
  base::Result<pkgmgr::Distro> Detect() override { return pkgmgr::Distro::Debian; }
  base::Result<pkgmgr::Family> DetectFamily() override { return pkgmgr::Family::Debian; }
  base::Result<std::string> DistroVersionID() override { return std::string("12"); }
  base::Result<bool> IsInstalled(const std::string& p) override {
    return fs::exists(root_.Path("var/lib/dpkg/info/" + p + ".list"));
  }

 private:
  static base::Status unexpected(std::string_view call) {
    ADD_FAILURE() << "the doctor's fixes called " << call;
    return base::Failf("pkgmgr: {}: not expected", call);
  }
  const testkit::TempDir& root_;
};

// Outbound HTTPS works once the CA certificates are installed.
class RootHost final : public HostProber {
 public:
  explicit RootHost(const testkit::TempDir& root) : root_(root) {}
  base::Result<uint64_t> DiskFreeGB(const std::string&) override { return uint64_t{10}; }
  int EffectiveUID() override { return 0; }
  base::Status HTTPSReachable(const Context& ctx, const std::string&) override {
    if (auto s = ctx.Check(); !s) return s;
    if (!fs::exists(root_.Path(kInstalled))) return base::Failf("x509: certificate signed by unknown authority");
    return base::Ok();
  }
  bool SystemdPresent() override { return true; }

 private:
  const testkit::TempDir& root_;
};

class FreshSecrets final : public secrets::Generator {
 public:
  const secrets::Secrets values{"fresh-secret-key-value", "fresh-internal-token-value", "fresh-jwt-value",
                                "fresh-lfs-jwt-value"};
  base::Result<secrets::Secrets> Generate(const Context& ctx) override {
    if (auto s = ctx.Check(); !s) return s.error();
    return values;
  }
};

// Gitea installed and running, its app.ini naming none of the four secrets.
class DoctorFixScene final : public testkit::matrix::Fixture {
 public:
  DoctorFixScene() {
    paths_.Binary = root_.Under("/usr/local/bin/gitea");
    paths_.Config = root_.Under("/etc/gitea/app.ini");
    paths_.Secrets = root_.Under("/etc/gitea/secrets.ini");
    paths_.WorkDir = root_.Under("/var/lib/gitea");
    runnerPaths_.Binary = root_.Under("/usr/local/bin/gitea-runner");
    runnerPaths_.WorkDir = root_.Under("/var/lib/gitea-runner");
    root_.Write("usr/local/bin/gitea", testkit::GiteaScript("1.26.1"), 0755);
    root_.Write("etc/gitea/app.ini", "[server]\nPROTOCOL = http\nHTTP_PORT = 3000\n", 0640);
    fs::create_directories(root_.Path("var/lib/dpkg/info"));
    testkit::FakeUnit& unit = units_->Declare("gitea.service");
    unit.File = "[Service]\nExecStart=" + paths_.Binary + " web\n";
    unit.Active = true;
    unit.Enabled = true;
  }

  std::vector<Event> Run(const Context& ctx, std::shared_ptr<StageHook> hook) override {
    Deps d;
    d.Units = units_;
    d.InitKind = service::Kind::Systemd;
    d.Store = store_;
    d.PkgMgr = std::make_shared<RootPackages>(root_);
    d.SecretsGenerator = gen_;
    d.HostProber = std::make_shared<RootHost>(root_);
    d.Paths = paths_;
    d.RunnerPaths = runnerPaths_;
    HostFuncs h;
    h.lookupUser = [](const std::string& name) -> base::Result<ports::Account> {
      if (name == "git") return ports::Account{"4242", "4243", "/home/git"};
      return base::Failf("user: unknown user {}", name);
    };
    auto q = Core::New(std::move(d), std::move(h), std::move(hook))->DoctorFix(ctx, {});
    return Drain(q);
  }
  fs::path Root() const override { return root_.path(); }
  std::shared_ptr<state::Store> Store() const override { return store_; }
  const testkit::FakeServiceManager* Units() const override { return units_.get(); }
  std::vector<std::string> Secrets() const override {
    return {gen_->values.SecretKey, gen_->values.InternalToken, gen_->values.JWTSecret, gen_->values.LFSJWTSecret};
  }

 private:
  testkit::TempDir root_;
  Paths paths_ = DefaultPaths();
  RunnerPaths runnerPaths_ = DefaultRunnerPaths();
  std::shared_ptr<state::Store> store_ = std::make_shared<state::Store>(root_.Under("/var/lib/hovrel"));
  std::shared_ptr<testkit::FakeSystemd> units_ = std::make_shared<testkit::FakeSystemd>();
  std::shared_ptr<FreshSecrets> gen_ = std::make_shared<FreshSecrets>();
};

// A failed fix never stops the run, and each fix's work outlives the run on
// its own: a failed fix leaves the host without what that fix makes, while
// the other fix's work stands, and the re-scan judges what is there.
const Matrix& doctorFix() {
  auto without = [](std::string path) { return [path](HostState& s) { s.Files.erase(path); }; };
  auto noSecrets = without("etc/gitea/secrets.ini");
  static const Matrix m{
      .Operation = "doctor --fix",
      .Make = [] { return std::make_unique<DoctorFixScene>(); },
      .WarningStages = {{"fix: install ca-certificates", without(std::string(kInstalled))},
                        {"fix: hovrel secrets generate", noSecrets},
                        {"preflight", noSecrets},
                        {"generate", noSecrets},
                        {"write", noSecrets}},
      .EndsInVerdict = true,
  };
  return m;
}

TEST(DoctorFixStages, EveryStageOfBothFixes) { testkit::matrix::ExpectHolds(doctorFix()); }

}  // namespace
}  // namespace hovrel::core

// Every stage of the HTTPS switch failed and cancelled in turn, on a foreign
// unit that needs the capability drop-in: Gitea ends on its old app.ini
// without the grant, or on the new one with it.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "internal/core/core.hpp"
#include "internal/core/gitea/enable_https.hpp"
#include "internal/core/operation.hpp"
#include "internal/state/store.hpp"
#include "internal/testkit/matrix/matrix.hpp"
#include "internal/testkit/ops/corefakes.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::core {
namespace {

namespace fs = std::filesystem;
using testkit::matrix::Injection;
using testkit::matrix::Matrix;

class nopCloser final : public Closer {
 public:
  base::Status Close() override { return base::Ok(); }
};

// Gitea answers once restarted, unless the run was cancelled: then the
// health check ends as the real one does.
class LiveProber final : public HealthProber {
 public:
  base::Status Ping(const base::Context& ctx) override { return ctx.Check(); }
  base::Status Probe(const base::Context& ctx, const gitea::Version&) override { return ctx.Check(); }
  std::shared_ptr<HealthProber> ForConfig(const std::string&) override { return nullptr; }
};

// A running Gitea on plain HTTP under a unit hovrel did not write; the
// operator's certificate and key in place.
class EnableHTTPSFixture final : public testkit::matrix::Fixture {
 public:
  EnableHTTPSFixture() {
    paths_.Binary = root_.Under("/usr/local/bin/gitea");
    paths_.Config = root_.Under("/etc/gitea/app.ini");
    root_.Write("usr/local/bin/gitea", testkit::GiteaScript("1.26.1"), 0755);
    root_.Write("etc/gitea/app.ini",
                "APP_NAME = Gitea\nRUN_USER = git\n\n[server]\nDOMAIN = gitea.test\nHTTP_PORT = 3001\n"
                "ROOT_URL = http://gitea.test:3001/\n",
                0640);
    cert_ = root_.Write("etc/ssl/gitea.pem", "cert", 0644).string();
    key_ = root_.Write("etc/ssl/gitea.key", "key", 0640).string();
    testkit::RunGitea(*units_, gitea_, paths_.Binary, paths_.Config);
    units_->Unit("gitea.service").File =
        fmt::format("[Unit]\nDescription=Gitea\n\n[Service]\nUser=git\nExecStart={} web --config {}\n", paths_.Binary,
                    paths_.Config);
    units_->Unit("gitea.service").Active = true;
  }

  std::vector<Event> Run(const base::Context& ctx, std::shared_ptr<StageHook> hook) override {
    Deps d;
    d.Units = units_;
    d.InitKind = service::Kind::Systemd;
    d.Store = store_;
    d.Prober = std::make_shared<LiveProber>();
    d.Paths = paths_;
    HostFuncs h;
    h.listenTCP = [](const std::string&) -> base::Result<std::unique_ptr<Closer>> {
      return std::unique_ptr<Closer>(new nopCloser);
    };
    h.lookupUser = [](const std::string& name) -> base::Result<Account> {
      return base::Failf("user: unknown user {}", name);
    };
    h.chownTo = [](const std::string&, int, int) { return base::Ok(); };
    h.chownToService = [](const std::string&) { return base::Ok(); };
    auto q = Core::New(std::move(d), std::move(h), std::move(hook))
                 ->EnableHTTPS(ctx, {.Serving = {.Profile = "https-manual", .CertFile = cert_, .KeyFile = key_},
                                     .GrantCaps = true});
    return Drain(q);
  }
  fs::path Root() const override { return root_.path(); }
  std::shared_ptr<state::Store> Store() const override { return store_; }
  const testkit::FakeServiceManager* Units() const override { return units_.get(); }

 private:
  testkit::TempDir root_;
  Paths paths_ = DefaultPaths();
  testkit::FakeGitea gitea_;
  std::string cert_, key_;
  std::shared_ptr<state::Store> store_ = std::make_shared<state::Store>(root_.Under("/var/lib/hovrel"));
  std::shared_ptr<testkit::FakeSystemd> units_ = std::make_shared<testkit::FakeSystemd>();
};

const Matrix& enableHTTPS() {
  static const Matrix m{
      .Operation = "gitea enable-https",
      .Make = [] { return std::make_unique<EnableHTTPSFixture>(); },
      // The change engine keeps the previous app.ini as "app.ini.bak" once
      // it has written the new one, and its rollback leaves that backup in
      // place: a failed switch keeps the backup and nothing else.
      .NoReturn = testkit::matrix::PointOfNoReturn{
          .After = {"apply"},
          .Leaves = testkit::matrix::KeepsAsSuccess(std::vector<std::string>{"etc/gitea/app.ini.bak"}),
          .Within = true,
      },
  };
  return m;
}

TEST(EnableHTTPSStages, EveryStage) { testkit::matrix::ExpectHolds(enableHTTPS()); }

// A failure reported at the end of the write once left the new app.ini (and
// its backup) for the next restart, the grant already taken back.
TEST(EnableHTTPSStages, FailAtTheEndOfApplyPutsTheOldAppIniBack) {
  testkit::matrix::ExpectCaseHolds(enableHTTPS(), {"apply"}, Injection::FailAtEnd);
}

}  // namespace
}  // namespace hovrel::core

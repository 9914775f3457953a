// Every stage of the Gitea install and upgrade failed and cancelled in turn:
// a fresh host ends empty but for the account's directories, an existing
// install runs its previous executable under its previous unit (the saved
// copies kept in the state store), or the new release runs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "internal/adapters/hostfuncs.hpp"
#include "internal/core/core.hpp"
#include "internal/core/operation.hpp"
#include "internal/download/fetcher.hpp"
#include "internal/gitea/client.hpp"
#include "internal/gitea/unit.hpp"
#include "internal/state/store.hpp"
#include "internal/testkit/httpserver.hpp"
#include "internal/testkit/matrix/matrix.hpp"
#include "internal/testkit/ops/corefakes.hpp"
#include "internal/testkit/pgp.hpp"
#include "internal/testkit/root.hpp"
#include "internal/testkit/sha256.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::matrix::HostState;
using testkit::matrix::KeepsAsSuccess;
using testkit::matrix::Under;
using testkit::matrix::Injection;
using testkit::matrix::Matrix;
using testkit::matrix::PointOfNoReturn;

constexpr const char* kRelease = "1.26.1";
constexpr const char* kLive = "1.26.0";
// Gitea's account: a throw-away one as root, who can hand directories
// over; the test's own otherwise.
struct accountIDs {
  uid_t uid;
  gid_t gid;
};
accountIDs gitAccount() {
  static const accountIDs ids = testkit::RunsAsRoot("directories and app.ini handed to Gitea's account")
                                    ? accountIDs{4242, 4243}
                                    : accountIDs{::geteuid(), ::getegid()};
  return ids;
}
constexpr const char* kStore = "var/lib/hovrel";
constexpr const char* kSaved = "var/lib/hovrel/backups";

// The release every run installs, signed with a key made once for all of
// them: a peer that only serves, so the runs can share it.
struct ReleaseHost {
  testkit::PgpKey key = testkit::MakePgpKey();
  testkit::HttpServer srv;
  ReleaseHost() {
    const std::string bytes = testkit::GiteaScript(kRelease);
    const std::string file = fmt::format("gitea-{}-linux-{}", kRelease, *gitea::HostArch());
    const std::string prefix = fmt::format("/gitea/{}/{}", kRelease, file);
    srv.Handle(prefix, {.body = bytes});
    srv.Handle(prefix + ".sha256", {.body = testkit::Sha256Hex(bytes) + "  " + file + "\n"});
    srv.Handle(prefix + ".asc", {.body = testkit::DetachSign(key, bytes)});
  }
};

ReleaseHost& releases() {
  static ReleaseHost host;
  return host;
}

enum class host {
  empty,      // nothing of Gitea yet
  handMade,   // Gitea set up by hand: its own unit, running
  installed,  // installed earlier by this system, running under its unit
};

struct Variant {
  host Host;
  InstallOpts Opts;
  bool Upgrade = false;
};

// A host as the variant says, the directories every Linux host has already
// there; the operator's certificate beside it for an HTTPS install.
class InstallFixture final : public testkit::matrix::Fixture {
 public:
  explicit InstallFixture(Variant v) : v_(std::move(v)) {
    paths_ = {root_.Under("/usr/local/bin/gitea"), root_.Under("/etc/gitea/app.ini"),
              root_.Under("/etc/gitea/secrets.ini"), root_.Under("/var/lib/gitea"),
              root_.Under("/var/log/gitea")};
    for (const char* dir : {"usr/local/bin", "etc/ssl", "var/log", kStore}) fs::create_directories(root_.Path(dir));
    root_.Write("etc/ssl/gitea.pem", "cert", 0644);
    root_.Write("etc/ssl/gitea.key", "key", 0644);
    if (!v_.Opts.Serving.Profile.empty()) {
      v_.Opts.Serving.CertFile = root_.Under("/etc/ssl/gitea.pem");
      v_.Opts.Serving.KeyFile = root_.Under("/etc/ssl/gitea.key");
    }
    testkit::RunGitea(*units_, gitea_, paths_.Binary, paths_.Config);
    if (v_.Host == host::empty) return;

    root_.Write("usr/local/bin/gitea", testkit::GiteaScript(kLive), 0755);
    root_.Write("etc/gitea/app.ini",
                fmt::format("APP_NAME = Gitea\nRUN_USER = git\nWORK_PATH = {}\n\n[server]\nHTTP_PORT = {}\n\n"
                            "[log]\nROOT_PATH = {}\n",
                            paths_.WorkDir, gitea_.Port(), paths_.LogDir),
                0640);
    fs::create_directories(paths_.WorkDir);
    fs::create_directories(paths_.LogDir);
    testkit::FakeUnit& unit = units_->Unit(gitea::kUnitName);
    if (v_.Host == host::installed) {
      unit.File = *gitea::RenderUnit({.User = "git", .Group = "git", .Home = paths_.WorkDir,
                                      .WorkingDirectory = paths_.WorkDir, .BinaryPath = paths_.Binary,
                                      .ConfigPath = paths_.Config});
    } else {
      unit.File = fmt::format(
          "[Unit]\nDescription=Gitea\n\n[Service]\nUser=git\nWorkingDirectory={}\n"
          "ExecStart={} web --config {}\nEnvironment=HOME={}\n\n[Install]\nWantedBy=multi-user.target\n",
          paths_.WorkDir, paths_.Binary, paths_.Config, paths_.WorkDir);
    }
    unit.Enabled = true;
    EXPECT_TRUE(units_->Start(base::Context::Background(), gitea::kUnitName));
  }

  std::vector<Event> Run(const base::Context& ctx, std::shared_ptr<StageHook> hook) override {
    Deps d;
    d.Releases = gitea::NewClient(nullptr, testkit::BaseOf(releases().srv));
    d.Fetcher = download::NewHTTPFetcher(nullptr, {.retryPause = 10ms, .stallTimeout = 5s, .progressInterval = 10ms});
    d.Units = units_;
    d.InitKind = service::Kind::Systemd;
    d.Users = std::make_shared<testkit::FakeUsers>();
    d.Store = store_;
    d.Prober = std::make_shared<testkit::PortMappedProber>(paths_.Config, gitea_);
    d.Keys = std::make_shared<testkit::TestKeys>(releases().key.armoredPublic);
    d.Paths = paths_;
    HostFuncs h;
    h.lookupUser = [](const std::string& name) -> base::Result<Account> {
      if (name == "git") {
        return Account{std::to_string(gitAccount().uid), std::to_string(gitAccount().gid), "/var/lib/gitea"};
      }
      return base::Failf("user: unknown user {}", name);
    };
    h.lookPath = [](const std::string& name) -> base::Result<std::string> { return "/usr/bin/" + name; };
    h.runBinary = adapters::RealHostFuncs().runBinary;  // the stand-in executable answers "--version"
    h.listenTCP = [](const std::string&) -> base::Result<std::unique_ptr<Closer>> {
      return std::unique_ptr<Closer>(new nopCloser);
    };
    auto c = Core::New(std::move(d), std::move(h), std::move(hook));
    auto q = v_.Upgrade ? c->UpgradeGitea(ctx, v_.Opts) : c->InstallGitea(ctx, v_.Opts);
    return Drain(q);
  }
  fs::path Root() const override { return root_.path(); }
  std::shared_ptr<state::Store> Store() const override { return store_; }
  const testkit::FakeServiceManager* Units() const override { return units_.get(); }

 private:
  class nopCloser final : public Closer {
   public:
    base::Status Close() override { return base::Ok(); }
  };

  Variant v_;
  testkit::TempDir root_;
  Paths paths_;
  testkit::FakeGitea gitea_;
  std::shared_ptr<state::Store> store_ = std::make_shared<state::Store>(root_.Path(kStore));
  std::shared_ptr<testkit::FakeSystemd> units_ = std::make_shared<testkit::FakeSystemd>();
};

// The account's directories outlive a failed install, whichever of them the
// stage made before failing.
PointOfNoReturn directoriesStay() {
  return {.After = {"directories"},
          .Leaves = KeepsAsSuccess([](const std::string& p) {
            return p == "etc/gitea" || p == "var/lib/gitea" || p == "var/log/gitea";
          }),
          .Within = true};
}

// The saved copy of the previous executable stays in the state store.
PointOfNoReturn savedExecutableStays() {
  return {.After = {"snapshot"},
          .Leaves = KeepsAsSuccess([](const std::string& p) {
            return Under(p, kSaved) && !p.ends_with("/" + std::string(gitea::kUnitName));
          }),
          .Within = true};
}

// So does the saved copy of a hand-written unit that the run replaced.
PointOfNoReturn savedUnitStays() {
  return {.After = {"service"},
          .Leaves = KeepsAsSuccess([](const std::string& p) { return Under(p, kSaved); }),
          .Within = true};
}

Matrix installMatrix(std::string name, Variant v) {
  const bool enabledBefore = v.Host != host::empty;
  Matrix m{
      .Operation = std::move(name),
      .Make = [v] { return std::make_unique<InstallFixture>(v); },
      .Volatiles = {{"backups/[0-9]{8}T[0-9]{6}Z-[0-9]+", "backups/<id>"},
                    {"HTTP_PORT = [0-9]+", "HTTP_PORT = <port>"}},
      // A Gitea that runs but was not enabled for boot is only warned of.
      .WarningStages = {{"enable",
                         [enabledBefore](HostState& s) { s.Units[gitea::kUnitName].Enabled = enabledBefore; }}},
  };
  if (v.Host == host::empty) {
    m.NoReturn = directoriesStay();
    // A fresh install's default app.ini is created only where none exists,
    // without a sync: nothing is replaced, and a run after a crash writes it
    // again.
    m.NotDurable["etc/gitea/app.ini"] = "a fresh install's default app.ini, created unsynced where none exists";
    return m;
  }
  m.NoReturn = savedExecutableStays();
  if (v.Host == host::handMade && v.Opts.RewriteUnit) m.LaterNoReturns.push_back(savedUnitStays());
  return m;
}

const Matrix& freshHTTPS() {
  static const Matrix m = installMatrix(
      "gitea install --serving https-manual",
      {.Host = host::empty,
       .Opts = {.Version = kRelease, .Serving = {.Profile = "https-manual", .HTTPSPort = 3443}}});
  return m;
}

const Matrix& overHandMadeUnit() {
  static const Matrix m = installMatrix("gitea install --rewrite-unit over a hand-made install",
                                        {.Host = host::handMade, .Opts = {.Version = kRelease, .RewriteUnit = true}});
  return m;
}

const Matrix& upgradeOwn() {
  static const Matrix m =
      installMatrix("gitea upgrade", {.Host = host::installed, .Opts = {.Version = kRelease}, .Upgrade = true});
  return m;
}

TEST(GiteaInstallStages, EveryStageOfAFreshHTTPSInstall) { testkit::matrix::ExpectHolds(freshHTTPS()); }

TEST(GiteaInstallStages, EveryStageOfAnInstallOverAHandMadeUnit) { testkit::matrix::ExpectHolds(overHandMadeUnit()); }

TEST(GiteaInstallStages, EveryStageOfAnUpgrade) { testkit::matrix::ExpectHolds(upgradeOwn()); }

// The verified download once became the run's only when its stage returned:
// a failure at the stage's end left it in the executable's directory.
TEST(GiteaInstallStages, FailAtTheEndOfDownloadRemovesTheVerifiedFile) {
  for (const Matrix* m : {&freshHTTPS(), &upgradeOwn()}) {
    SCOPED_TRACE(m->Operation);
    testkit::matrix::ExpectCaseHolds(*m, {"download"}, Injection::FailAtEnd);
  }
}

}  // namespace
}  // namespace hovrel::core

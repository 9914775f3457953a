// Every stage of the configuration changes (template apply, set, toggle)
// failed and cancelled in turn on a live Gitea: it ends on its old app.ini
// or on the new one, never told of a change that failed and then given it
// at its next restart.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "internal/core/core.hpp"
#include "internal/core/operation.hpp"
#include "internal/core/secrets/rotation_fixture_test.hpp"
#include "internal/state/store.hpp"
#include "internal/testkit/matrix/matrix.hpp"
#include "internal/testkit/ops/corefakes.hpp"
#include "internal/testkit/root.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::core {
namespace {

namespace fs = std::filesystem;
using testkit::matrix::Injection;
using testkit::matrix::Matrix;

constexpr const char* kDBPassword = "db-pass-never-shown";
constexpr uid_t kGitUID = 4242;
constexpr gid_t kGitGID = 4243;

// The one change each operation makes: the domain, or registration flipped.
std::string appIni(int port, std::string_view domain, std::string_view registration) {
  return fmt::format(
      "APP_NAME = Gitea\nRUN_USER = git\n\n[server]\nDOMAIN = {}\nHTTP_PORT = {}\n\n"
      "[database]\nDB_TYPE = sqlite3\nPASSWD = {}\n\n[service]\nDISABLE_REGISTRATION = {}\n",
      domain, port, kDBPassword, registration);
}

using Change = std::function<base::Result<EventQueue>(const Core&, const base::Context&, const std::string& tmpl)>;

// A running Gitea under gitea.service, answering on the port its app.ini
// names; app.ini git's and 0640 as the install leaves it (when the test can
// hand it over), an earlier change's backup beside it.
class ConfigFixture final : public testkit::matrix::Fixture {
 public:
  explicit ConfigFixture(Change change) : change_(std::move(change)) {
    paths_.Binary = root_.Under("/usr/local/bin/gitea");
    paths_.Config = root_.Under("/etc/gitea/app.ini");
    root_.Write("usr/local/bin/gitea", testkit::GiteaScript("1.26.1"), 0755);
    root_.Write("etc/gitea/app.ini", appIni(gitea_.Port(), "gitea.test", "false"), 0640);
    root_.Write("etc/gitea/app.ini.bak", appIni(gitea_.Port(), "earlier.test", "false"), 0640);
    if (testkit::RunsAsRoot("app.ini handed to Gitea's account")) {
      for (const char* f : {"etc/gitea/app.ini", "etc/gitea/app.ini.bak"}) {
        EXPECT_EQ(::chown(root_.Path(f).c_str(), kGitUID, kGitGID), 0);
      }
    }
    tmpl_ = root_.Write("srv/app.ini.tmpl", appIni(gitea_.Port(), "${DOMAIN}", "true"), 0644).string();
    testkit::RunGitea(*units_, gitea_, paths_.Binary, paths_.Config);
    units_->Unit("gitea.service").File =
        fmt::format("[Service]\nUser=git\nExecStart={} web --config {}\n", paths_.Binary, paths_.Config);
    EXPECT_TRUE(units_->Start(base::Context::Background(), "gitea.service"));
  }

  std::vector<Event> Run(const base::Context& ctx, std::shared_ptr<StageHook> hook) override {
    Deps d;
    d.Units = units_;
    d.InitKind = service::Kind::Systemd;
    d.Store = store_;
    d.Prober = std::make_shared<testkit::PortMappedProber>(paths_.Config, gitea_);
    d.Paths = paths_;
    HostFuncs h;
    h.lookupUser = [](const std::string& name) -> base::Result<Account> {
      if (name == "git") return Account{std::to_string(kGitUID), std::to_string(kGitGID), "/var/lib/gitea"};
      return base::Failf("user: unknown user {}", name);
    };
    auto q = change_(*Core::New(std::move(d), std::move(h), std::move(hook)), ctx, tmpl_);
    return Drain(q);
  }
  fs::path Root() const override { return root_.path(); }
  std::shared_ptr<state::Store> Store() const override { return store_; }
  const testkit::FakeServiceManager* Units() const override { return units_.get(); }
  std::vector<std::string> Secrets() const override { return {kDBPassword}; }

 private:
  Change change_;
  testkit::TempDir root_;
  Paths paths_ = DefaultPaths();
  std::string tmpl_;
  testkit::FakeGitea gitea_;
  std::shared_ptr<state::Store> store_ = std::make_shared<state::Store>(root_.Under("/var/lib/hovrel"));
  std::shared_ptr<testkit::FakeSystemd> units_ = std::make_shared<testkit::FakeSystemd>();
};

Matrix configMatrix(std::string name, Change change) {
  return Matrix{
      .Operation = std::move(name),
      .Make = [change] { return std::make_unique<ConfigFixture>(change); },
      // Each fixture's Gitea listens on a port of its own.
      .Volatiles = {{"HTTP_PORT = [0-9]+", "HTTP_PORT = <port>"}},
      // Once the new app.ini is written its predecessor is the backup, and
      // the rollback leaves that backup in place.
      .NoReturn = testkit::matrix::PointOfNoReturn{
          .After = {"apply"},
          .Leaves = testkit::matrix::KeepsAsSuccess(std::vector<std::string>{"etc/gitea/app.ini.bak"}),
          .Within = true,
      },
  };
}

const Matrix& applyTemplate() {
  static const Matrix m =
      configMatrix("config apply", [](const Core& c, const base::Context& ctx, const std::string& tmpl) {
        return c.ApplyConfig(ctx, {.TemplatePath = tmpl, .Vars = {{"DOMAIN", "git.example"}}});
      });
  return m;
}

const Matrix& setKey() {
  static const Matrix m = configMatrix("config set", [](const Core& c, const base::Context& ctx, const std::string&) {
    return c.SetConfigKey(ctx, {.Section = "server", .Key = "DOMAIN", .Value = "git.example"});
  });
  return m;
}

const Matrix& toggleKey() {
  static const Matrix m =
      configMatrix("config toggle", [](const Core& c, const base::Context& ctx, const std::string&) {
        return c.ToggleConfigKey(ctx, {.Section = "service", .Key = "DISABLE_REGISTRATION"});
      });
  return m;
}

// Gitea on SQLite, pointed by `config set` at another database whose values
// are under the same key: the key gate stops Gitea and reads that database
// before the write, and every failure from there on starts Gitea again on
// the app.ini it had.
class DatabaseChangeScene final : public RotationTest, public testkit::matrix::Fixture {
 public:
  DatabaseChangeScene() {
    useSQLite();
    install();
    other_ = root_.Under("/var/lib/gitea/data/other.db").string();
    // Built once: every scene starts from the same bytes, so that rows
    // compare across runs.
    static std::map<std::string, std::string> bytes;
    if (bytes.empty()) {
      seed(dbSection_, kOldKey);
      const std::string section = "[database]\nDB_TYPE = sqlite3\nPATH = " + other_ + "\n";
      createTables(section);
      seed(section, kOldKey);
      for (const char* db : {"gitea.db", "other.db"}) bytes[db] = root_.Read(std::string("var/lib/gitea/data/") + db);
    }
    for (const auto& [db, content] : bytes) root_.Write("var/lib/gitea/data/" + db, content, 0644);
  }
  void TestBody() override {}

  std::vector<Event> Run(const base::Context& ctx, std::shared_ptr<StageHook> hook) override {
    auto q = core(std::move(hook))->SetConfigKey(ctx, {.Section = "database", .Key = "PATH", .Value = other_});
    return Drain(q);
  }
  fs::path Root() const override { return root_.path(); }
  std::shared_ptr<state::Store> Store() const override { return store_; }
  const testkit::FakeServiceManager* Units() const override { return units_.get(); }
  std::vector<fs::path> Databases() const override { return {dbPath_, other_}; }
  std::vector<std::string> Secrets() const override {
    std::vector<std::string> out = {kOldKey};
    for (const EncryptedSite& site : Sites()) out.push_back(site.plain);
    return out;
  }

 private:
  std::string other_;
};

const Matrix& setDatabase() {
  static const Matrix m{
      .Operation = "config set of another [database]",
      .Make = [] { return std::make_unique<DatabaseChangeScene>(); },
      .NoReturn = testkit::matrix::PointOfNoReturn{
          .After = {"apply"},
          .Leaves = testkit::matrix::KeepsAsSuccess(std::vector<std::string>{"etc/gitea/app.ini.bak"}),
          .Within = true,
      },
  };
  return m;
}

TEST(ConfigStages, EveryStageOfASetOfAnotherDatabase) { testkit::matrix::ExpectHolds(setDatabase()); }

TEST(ConfigStages, EveryStageOfATemplateApply) { testkit::matrix::ExpectHolds(applyTemplate()); }

TEST(ConfigStages, EveryStageOfASet) { testkit::matrix::ExpectHolds(setKey()); }

TEST(ConfigStages, EveryStageOfAToggle) { testkit::matrix::ExpectHolds(toggleKey()); }

// The write's undo once stood only behind the restart: a failure reported
// at the end of the write itself left the new app.ini for the next restart.
TEST(ConfigStages, FailAtTheEndOfApplyPutsTheOldAppIniBack) {
  for (const Matrix* m : {&applyTemplate(), &setKey(), &toggleKey()}) {
    SCOPED_TRACE(m->Operation);
    testkit::matrix::ExpectCaseHolds(*m, {"apply"}, Injection::FailAtEnd);
  }
}

}  // namespace
}  // namespace hovrel::core

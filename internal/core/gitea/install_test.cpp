// The install and upgrade pipeline run whole, in-process: every path under a
// temporary root, a loopback release host serving executables with their
// checksums and signatures made with a test key, the real downloader and
// release client, and a fake service manager whose "gitea" answers the
// version and health endpoints once started.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/ranges.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/atomicfile.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/process.hpp"
#include "internal/config/defaults.hpp"
#include "internal/core/core.hpp"
#include "internal/adapters/health.hpp"
#include "internal/adapters/hostfuncs.hpp"
#include "internal/core/gitea/inspect.hpp"
#include "internal/core/operation.hpp"
#include "internal/core/gitea/serving.hpp"
#include "internal/core/secrets/rotation_fixture_test.hpp"
#include "internal/download/fetcher.hpp"
#include "internal/gitea/client.hpp"
#include "internal/gitea/keyprovider.hpp"
#include "internal/gitea/settings.hpp"
#include "internal/gitea/unit.hpp"
#include "internal/osuser/manager.hpp"
#include "internal/state/store.hpp"
#include "internal/testkit/httpserver.hpp"
#include "internal/testkit/pgp.hpp"
#include "internal/testkit/sha256.hpp"
#include "internal/testkit/ops/corefakes.hpp"
#include "internal/testkit/root.hpp"
#include "internal/testkit/tempdir.hpp"
#include "internal/testkit/ops/stagehook.hpp"

namespace hovrel::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using adapters::ConfigHealthProber;
using adapters::HealthTiming;
using adapters::HttpHealthProber;
using adapters::ResolveProbeTarget;
using base::Context;
using namespace testkit;
using service::Scope;

constexpr auto kProbeTimeout = testkit::kFakeProbeTimeout;
constexpr auto kProbeInterval = testkit::kFakeProbeInterval;

const std::vector<std::string> kFreshStages = {
    "preflight", "inspect",    "resolve version", "download", "system user",  "directories",
    "binary",    "config",     "service",         "start",    "health check", "enable"};

class GiteaInstallTest : public ::testing::Test {
 protected:
  GiteaInstallTest() : umask_(022) {
    // Gitea's account runs the executable's "--version" where it is not
    // root's alone (as the temporary root is not), so it must reach it.
    fs::permissions(root_.path(), fs::perms(0755));
    paths_ = {root_.Under("/usr/local/bin/gitea"), root_.Under("/etc/gitea/app.ini"),
              root_.Under("/etc/gitea/secrets.ini"), root_.Under("/var/lib/gitea"),
              root_.Under("/var/log/gitea")};
    store_ = std::make_shared<state::Store>(root_.Under("/var/lib/hovrel"));
    RunGitea(*units_, gitea_, paths_.Binary, paths_.Config);
    publish("1.24.2", GiteaScript("1.24.2"));
    publish("1.24.3", GiteaScript("1.24.3"));
    releases_.Handle("/gitea/", {.body = "<a href=\"1.24.2/\">1.24.2/</a>\n<a href=\"1.24.3/\">1.24.3/</a>\n"});
  }

  // Puts a release on the loopback host; a tampered one serves other bytes
  // than its checksum (or signature) covers.
  void publish(const std::string& version, const std::string& bytes, Tamper tamper = Tamper::None) {
    std::string file = fmt::format("gitea-{}-linux-{}", version, *gitea::HostArch());
    std::string prefix = fmt::format("/gitea/{}/{}", version, file);
    std::string served = tamper == Tamper::None ? bytes : bytes + "echo injected\n";
    std::string summed = tamper == Tamper::Signature ? served : bytes;
    releases_.Handle(prefix, {.body = served});
    releases_.Handle(prefix + ".sha256", {.body = testkit::Sha256Hex(summed) + "  " + file + "\n"});
    releases_.Handle(prefix + ".asc", {.body = testkit::DetachSign(key_, bytes)});
  }

  // A Gitea of version that this system installed earlier, with app.ini on
  // the fake Gitea's real port so that the real config-reading prober finds it.
  struct Live {
    std::string user = "git";
    std::string config;   // default: the Core's
    std::string workDir;  // default: the Core's
    std::string logDir;   // default: the Core's
    std::string unit;     // default: this system's rendering
    bool active = true;
  };
  void seedInstall(const std::string& version, Live live) {
    if (live.config.empty()) live.config = paths_.Config;
    if (live.workDir.empty()) live.workDir = paths_.WorkDir;
    if (live.logDir.empty()) live.logDir = paths_.LogDir;
    root_.Write(fs::relative(paths_.Binary, root_.path()).string(), GiteaScript(version), 0755);
    root_.Write(fs::relative(live.config, root_.path()).string(),
                fmt::format("APP_NAME = Gitea\nRUN_USER = {}\nWORK_PATH = {}\n\n[server]\nHTTP_PORT = "
                            "{}\n\n[log]\nROOT_PATH = {}\n",
                            live.user, live.workDir, gitea_.Port(), live.logDir),
                0640);
    if (live.unit.empty()) {
      live.unit = *gitea::RenderUnit({.User = live.user, .Group = live.user, .Home = live.workDir,
                                      .WorkingDirectory = live.workDir, .BinaryPath = paths_.Binary,
                                      .ConfigPath = live.config});
    }
    units_->Unit("gitea.service").File = live.unit;
    if (live.active) {
      ASSERT_TRUE(units_->Start(Context::Background(), "gitea.service"));
    }
    units_->calls.clear();
  }

  // The production prober, reading the default app.ini, with short timing.
  void useConfigProber() {
    prober_ = std::make_shared<ConfigHealthProber>(paths_.Config, nullptr,
                                                   HealthTiming{kProbeTimeout, kProbeTimeout, kProbeInterval});
  }

  std::shared_ptr<Core> core() {
    Deps d;
    d.Releases = gitea::NewClient(nullptr, BaseOf(releases_));
    d.Fetcher = download::NewHTTPFetcher(nullptr, {.retryPause = 10ms, .stallTimeout = 5s, .progressInterval = 10ms});
    d.Units = units_;
    d.InitKind = service::Kind::Systemd;
    d.Users = users_;
    d.Store = store_;
    d.Prober = prober_ ? prober_ : std::make_shared<PortMappedProber>(paths_.Config, gitea_);
    d.Keys = std::make_shared<TestKeys>(key_.armoredPublic);
    d.Paths = paths_;
    d.SecretDBOpener = [](const Context& ctx, const std::string& ini) -> base::Result<std::unique_ptr<SecretDB>> {
      auto db = secretdb::Open(ctx, ini);
      if (!db) return db.error();
      return std::unique_ptr<SecretDB>(std::move(*db));
    };
    HostFuncs h;
    h.lookupUser = [this](const std::string& name) -> base::Result<Account> {
      lookups_.push_back(name);
      if (onLookup_) onLookup_();
      if (name == "git") return Account{std::to_string(gitAcct_.uid), std::to_string(gitAcct_.gid), "/var/lib/gitea"};
      if (name == "gitea") return Account{std::to_string(giteaAcct_.uid), std::to_string(giteaAcct_.gid), "/srv/gitea"};
      if (name == "root" || name == "toor") return Account{"0", "0", "/root"};
      if (name == "other") return Account{"5005", "5005", "/home/other"};
      return base::Failf("user: unknown user {}", name);
    };
    h.lookPath = [this](const std::string& name) -> base::Result<std::string> {
      if (gitMissing_) return base::Failf("exec: {}: executable file not found in $PATH", base::Quote(name));
      return "/usr/bin/" + name;
    };
    h.runBinary = adapters::RealHostFuncs().runBinary;  // the fake gitea script answers "--version"
    return Core::New(std::move(d), std::move(h), atStage_);
  }
  // Told of every stage, for a test that changes the host while one runs.
  std::shared_ptr<StageHook> atStage_;

  std::vector<Event> install(InstallOpts opts = {}, Context ctx = Context::Background()) {
    auto q = core()->InstallGitea(ctx, std::move(opts));
    return Drain(q);
  }
  std::vector<Event> upgrade(InstallOpts opts = {}) {
    auto q = core()->UpgradeGitea(Context::Background(), std::move(opts));
    return Drain(q);
  }

  std::string binaryBytes() const { return root_.Read(fs::relative(paths_.Binary, root_.path()).string()); }
  std::string rel(const std::string& p) const { return fs::relative(p, root_.path()).string(); }
  std::string renderedUnit(const std::string& user, const std::string& config, const std::string& work) const {
    return *gitea::RenderUnit({.User = user, .Group = user, .Home = work, .WorkingDirectory = work,
                               .BinaryPath = paths_.Binary, .ConfigPath = config});
  }

  testkit::UmaskGuard umask_;
  testkit::TempDir root_;
  Paths paths_;
  std::shared_ptr<state::Store> store_;
  testkit::PgpKey key_ = testkit::MakePgpKey();
  testkit::HttpServer releases_;
  FakeGitea gitea_;
  std::shared_ptr<FakeSystemd> units_ = std::make_shared<FakeSystemd>();
  std::shared_ptr<FakeUsers> users_ = std::make_shared<FakeUsers>();
  std::shared_ptr<HealthProber> prober_;
  // "uid:gid mode" of path, not following a link.
  static std::string ownerAndMode(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    return fmt::format("{}:{} {:o}", st.st_uid, st.st_gid, st.st_mode & 07777);
  }

  // The accounts files are handed to: throw-away ones as root, who can hand
  // files over; the test's own account otherwise. self_ is whoever
  // creates a file without handing it over.
  struct ids {
    uid_t uid;
    gid_t gid;
    std::string str() const { return fmt::format("{}:{}", uid, gid); }
  };
  bool asRoot_ = testkit::RunsAsRoot("directories and app.ini handed to Gitea's account");
  ids gitAcct_ = asRoot_ ? ids{4242, 4243} : ids{::geteuid(), ::getegid()};
  ids giteaAcct_ = asRoot_ ? ids{1001, 1002} : ids{::geteuid(), ::getegid()};
  ids self_{::geteuid(), ::getegid()};

  std::vector<std::string> lookups_;
  std::function<void()> onLookup_;
  bool gitMissing_ = false;
};

TEST_F(GiteaInstallTest, FreshInstallPutsEverythingInPlace) {
  auto ev = install({.Version = "1.24.3"});

  ASSERT_EQ(Outcome(ev), "Gitea 1.24.3 installed");
  EXPECT_EQ(StagesStarted(ev), kFreshStages);
  EXPECT_EQ(StagesDone(ev), kFreshStages);
  EXPECT_EQ(LogLines(ev), std::vector<std::string>{"installing Gitea 1.24.3"});
  EXPECT_TRUE(WarningLines(ev).empty());
  EXPECT_TRUE(std::ranges::any_of(ev, [](const Event& e) {
    auto* p = std::get_if<Progress>(&e);
    return p != nullptr && p->Stage == "download" && p->Current > 0;
  }));

  EXPECT_EQ(binaryBytes(), GiteaScript("1.24.3"));
  EXPECT_EQ(root_.Mode(rel(paths_.Binary)), 0755u);
  EXPECT_EQ(DirEntries(fs::path(paths_.Binary).parent_path()), std::vector<std::string>{"gitea"});

  auto want = config::RenderDefault(servingDefaults(paths_, {}));
  ASSERT_TRUE(want);
  EXPECT_EQ(root_.Read(rel(paths_.Config)), *want);
  EXPECT_EQ(ownerAndMode(paths_.Config), gitAcct_.str() + " 640");
  for (const auto& dir : {"/etc/gitea", "/var/lib/gitea", "/var/log/gitea"}) {
    EXPECT_EQ(ownerAndMode(root_.Under(dir)), gitAcct_.str() + " 750") << dir;
  }
  ASSERT_EQ(users_->ensured.size(), 1u);
  EXPECT_EQ(users_->ensured[0].Name, "git");
  EXPECT_TRUE(users_->ensured[0].System);
  EXPECT_EQ(users_->ensured[0].Home, paths_.WorkDir);
  EXPECT_EQ(users_->ensured[0].Shell, "/usr/sbin/nologin");

  EXPECT_EQ(units_->Unit("gitea.service").File, renderedUnit("git", paths_.Config, paths_.WorkDir));
  EXPECT_EQ(units_->calls, (std::vector<std::string>{"DeployUnit gitea.service", "DaemonReload",
                                                     "Restart gitea.service", "Enable gitea.service"}));
  EXPECT_EQ(gitea_.Version(), "1.24.3");
  EXPECT_TRUE(store_->Lock()) << "the lock is free once the queue has closed";
}

TEST_F(GiteaInstallTest, UpgradeInPlaceKeepsAppIniAndSnapshotsTheOldBinary) {
  seedInstall("1.24.2", {});
  useConfigProber();
  const std::string appIni = root_.Read(rel(paths_.Config));

  auto ev = install();

  ASSERT_EQ(Outcome(ev), "Gitea v1.24.3 installed");
  std::vector<std::string> stages = kFreshStages;
  stages.insert(stages.begin() + 6, "snapshot");
  EXPECT_EQ(StagesStarted(ev), stages);
  EXPECT_EQ(StagesDone(ev), stages);
  auto lines = LogLines(ev);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], fmt::format("detected an existing Gitea install (v1.24.2; config {}, data {}) — "
                                  "switching to in-place upgrade semantics",
                                  paths_.Config, paths_.WorkDir));
  EXPECT_EQ(lines[1], "installing Gitea v1.24.3");
  EXPECT_EQ(lines[2], "upgrading Gitea v1.24.2 → v1.24.3 in place");
  ASSERT_TRUE(lines[3].starts_with("snapshot saved to ")) << lines[3];
  EXPECT_EQ(lines[4], "app.ini already exists — keeping it");
  EXPECT_TRUE(WarningLines(ev).empty());

  std::string saved = lines[3].substr(std::string("snapshot saved to ").size());
  EXPECT_EQ(root_.Read(rel(saved)), GiteaScript("1.24.2"));
  EXPECT_EQ(binaryBytes(), GiteaScript("1.24.3"));
  EXPECT_EQ(root_.Read(rel(paths_.Config)), appIni);
  EXPECT_EQ(units_->calls,
            (std::vector<std::string>{"DeployUnit gitea.service", "DaemonReload", "Restart gitea.service",
                                      "Enable gitea.service"}));
  EXPECT_EQ(gitea_.Version(), "1.24.3");
}

TEST_F(GiteaInstallTest, UpgradeFollowsTheLiveAppIniAndAccount) {
  // app.ini away from the default path, and Gitea running as "gitea": the
  // probe must read that app.ini, and nothing may be handed to "git".
  Live live{.user = "gitea",
            .config = root_.Under("/srv/gitea/app.ini").string(),
            .workDir = root_.Under("/srv/gitea/data").string(),
            .logDir = root_.Under("/srv/gitea/log").string()};
  seedInstall("1.24.2", live);
  // The live install's own directory, holding its app.ini.
  ASSERT_EQ(::chown(root_.Under("/srv/gitea").c_str(), giteaAcct_.uid, giteaAcct_.gid), 0);
  useConfigProber();

  auto ev = upgrade({.Version = "1.24.3"});

  ASSERT_EQ(Outcome(ev), "Gitea 1.24.3 installed") << ::testing::PrintToString(WarningLines(ev));
  EXPECT_EQ(units_->Unit("gitea.service").File, renderedUnit("gitea", live.config, live.workDir));
  // What the upgrade created goes to the account; what was there stays whose it was.
  EXPECT_EQ(ownerAndMode(root_.Under("/srv/gitea")), giteaAcct_.str() + " 755");
  EXPECT_EQ(ownerAndMode(live.workDir), giteaAcct_.str() + " 750");
  EXPECT_EQ(ownerAndMode(live.logDir), giteaAcct_.str() + " 750");
  ASSERT_EQ(users_->ensured.size(), 1u);
  EXPECT_EQ(users_->ensured[0].Name, "gitea");
  EXPECT_EQ(users_->ensured[0].Home, live.workDir);
}

TEST_F(GiteaInstallTest, FreshInstallFailingHealthCheckRemovesWhatItCreated) {
  gitea_.Break();

  auto ev = install({.Version = "1.24.3"});

  std::string result = Outcome(ev);
  EXPECT_TRUE(result.starts_with("failed: core: health check failed: core: health check timed out after "))
      << result;
  EXPECT_EQ(StagesStarted(ev).back(), "health check");
  EXPECT_EQ(StagesDone(ev).back(), "start");
  EXPECT_EQ(WarningLines(ev), std::vector<std::string>{"install failed — rolling back"});
  EXPECT_EQ(units_->calls, (std::vector<std::string>{"DeployUnit gitea.service", "DaemonReload",
                                                     "Restart gitea.service", "Stop gitea.service",
                                                     "RemoveUnit gitea.service", "DaemonReload"}));
  EXPECT_FALSE(units_->Unit("gitea.service").File.has_value());
  EXPECT_FALSE(fs::exists(paths_.Binary));
  EXPECT_FALSE(fs::exists(paths_.Config));
  EXPECT_TRUE(fs::is_directory(paths_.WorkDir)) << "directories stay";
}

// Gitea, once started, may write its own settings into the app.ini the
// install created: the rollback leaves that file, and says so, rather than
// remove what Gitea wrote.
TEST_F(GiteaInstallTest, FreshInstallRollbackLeavesAnAppIniGiteaWroteInto) {
  atStage_ = std::make_shared<testkit::OnceAtStage>("health check", [this] {
    std::ofstream(paths_.Config, std::ios::app) << "\n[oauth2]\nJWT_SECRET = written-by-gitea\n";
  });
  gitea_.Break();

  auto ev = install({.Version = "1.24.3"});

  EXPECT_EQ(Outcome(ev).find("failed: core: health check failed: "), 0u) << Outcome(ev);
  EXPECT_THAT(Outcome(ev), ::testing::EndsWith(" (the undo left " + paths_.Config +
                                               " as found: changed since this run wrote it)"));
  EXPECT_EQ(WarningLines(ev), (std::vector<std::string>{"install failed — rolling back",
                                                        "rollback: left " + paths_.Config +
                                                            " as it is: it no longer holds what this run wrote"}));
  ASSERT_TRUE(fs::exists(paths_.Config));
  EXPECT_THAT(root_.Read(rel(paths_.Config)), ::testing::HasSubstr("JWT_SECRET = written-by-gitea"));
  EXPECT_FALSE(fs::exists(paths_.Binary));
}

TEST_F(GiteaInstallTest, UpgradeFailingHealthCheckPutsThePreviousBinaryBack) {
  seedInstall("1.24.2", {});
  useConfigProber();
  const std::string appIni = root_.Read(rel(paths_.Config));
  gitea_.Break();

  auto ev = install({.Version = "1.24.3"});

  EXPECT_TRUE(Outcome(ev).starts_with("failed: core: health check failed: ")) << Outcome(ev);
  EXPECT_EQ(WarningLines(ev), std::vector<std::string>{"upgrade failed — rolling back to the previous binary v1.24.2"});
  EXPECT_EQ(binaryBytes(), GiteaScript("1.24.2"));
  EXPECT_EQ(root_.Mode(rel(paths_.Binary)), 0755u);
  EXPECT_EQ(root_.Read(rel(paths_.Config)), appIni);
  EXPECT_EQ(units_->calls, (std::vector<std::string>{"DeployUnit gitea.service", "DaemonReload",
                                                     "Restart gitea.service", "Stop gitea.service",
                                                     "ResetFailed gitea.service", "Start gitea.service"}));
  EXPECT_TRUE(units_->Unit("gitea.service").Active);
  EXPECT_EQ(DirEntries(fs::path(paths_.Binary).parent_path()), std::vector<std::string>{"gitea"});
}

// A new executable that crash-loops takes gitea.service past its start
// limit; the rollback clears that before it starts the previous one.
TEST_F(GiteaInstallTest, UpgradeRollbackAfterACrashLoopStartsThePreviousBinary) {
  seedInstall("1.24.2", {});
  useConfigProber();
  units_->Unit("gitea.service").CrashLoop = true;

  auto ev = install({.Version = "1.24.3"});

  EXPECT_TRUE(Outcome(ev).starts_with("failed: core: health check failed: ")) << Outcome(ev);
  EXPECT_EQ(WarningLines(ev), std::vector<std::string>{"upgrade failed — rolling back to the previous binary v1.24.2"});
  // The failed state is cleared before the previous executable starts.
  EXPECT_EQ(units_->calls, (std::vector<std::string>{"DeployUnit gitea.service", "DaemonReload",
                                                     "Restart gitea.service", "Stop gitea.service",
                                                     "ResetFailed gitea.service", "Start gitea.service"}));
  EXPECT_TRUE(units_->Unit("gitea.service").Active);
  EXPECT_EQ(gitea_.Version(), "1.24.2");
}

TEST_F(GiteaInstallTest, RewrittenHandWrittenUnitIsKeptAndPutBackOnRollback) {
  const std::string handWritten =
      "[Unit]\nDescription=Gitea (ours, by hand)\n\n[Service]\nUser=git\nWorkingDirectory=" +
      paths_.WorkDir + "\nExecStart=" + paths_.Binary + " web --config " + paths_.Config + "\n";
  seedInstall("1.24.2", {.unit = handWritten});
  useConfigProber();
  gitea_.Break();

  auto ev = install({.Version = "1.24.3", .RewriteUnit = true});

  EXPECT_TRUE(Outcome(ev).starts_with("failed: core: health check failed: ")) << Outcome(ev);
  auto lines = LogLines(ev);
  auto kept = std::ranges::find_if(lines, [](const std::string& l) {
    return l.starts_with("previous gitea.service saved to ");
  });
  ASSERT_NE(kept, lines.end());
  EXPECT_EQ(root_.Read(rel(kept->substr(std::string("previous gitea.service saved to ").size()))), handWritten);
  EXPECT_EQ(WarningLines(ev), std::vector<std::string>{"upgrade failed — rolling back to the previous binary v1.24.2"});
  EXPECT_EQ(units_->Unit("gitea.service").File, handWritten);
  EXPECT_EQ(units_->calls, (std::vector<std::string>{"DeployUnit gitea.service", "DaemonReload",
                                                     "Restart gitea.service", "Stop gitea.service",
                                                     "DeployUnit gitea.service", "DaemonReload",
                                                     "ResetFailed gitea.service", "Start gitea.service"}));
  EXPECT_EQ(binaryBytes(), GiteaScript("1.24.2"));
}

TEST_F(GiteaInstallTest, HandWrittenUnitStaysByteIdenticalWithoutRewrite) {
  const std::string handWritten =
      "[Service]\nUser=git\nWorkingDirectory=" + paths_.WorkDir + "\nExecStart=" + paths_.Binary +
      " web --config " + paths_.Config + "\n";
  seedInstall("1.24.2", {.unit = handWritten});
  useConfigProber();

  auto ev = install({.Version = "1.24.3"});

  ASSERT_EQ(Outcome(ev), "Gitea 1.24.3 installed");
  EXPECT_TRUE(Contains(LogLines(ev), "note: the gitea.service unit was not written by this hovrel (hand-written "
                                 "or modified) — it will be preserved, not rewritten"));
  EXPECT_TRUE(Contains(LogLines(ev), "preserving the existing gitea.service (not written by hovrel) — the unit "
                                 "stays byte-identical; pass --rewrite-unit to replace it with hovrel's "
                                 "template"));
  EXPECT_EQ(units_->Unit("gitea.service").File, handWritten);
  EXPECT_EQ(units_->calls, (std::vector<std::string>{"Restart gitea.service", "Enable gitea.service"}));
}

// A unit hovrel did not write keeps running what its ExecStart names: when
// that is another executable than the one the run replaces, the run stops
// in "inspect", before anything is downloaded or changed. A unit of
// hovrel's own for that executable (what adopt --unit leaves), the
// executable itself spelt another way, or --rewrite-unit go on.
TEST_F(GiteaInstallTest, AForeignUnitRunningAnotherExecutableIsRefusedBeforeAnyChange) {
  const std::string other = root_.Under("/home/git/gitea").string();
  auto handWritten = [&](const std::string& exec) {
    return "[Service]\nUser=git\nWorkingDirectory=" + paths_.WorkDir + "\nExecStart=" + exec + " web --config " +
           paths_.Config + "\n";
  };
  const std::string adopted = *gitea::RenderUnit({.User = "git", .Group = "git", .Home = paths_.WorkDir,
                                                  .WorkingDirectory = paths_.WorkDir, .BinaryPath = other,
                                                  .ConfigPath = paths_.Config});
  const std::string refusal = fmt::format(
      "failed: core: gitea.service runs {}, not {} where hovrel installs Gitea, and hovrel did not write that "
      "unit — an upgrade would leave the unit running the old executable; run `hovrel gitea adopt --unit --yes` "
      "first so that hovrel manages the unit (or pass --rewrite-unit to replace it with hovrel's template)",
      other, paths_.Binary);
  const std::string dropInRefusal = fmt::format(
      "failed: core: a drop-in of gitea.service makes it run {}, not {} where hovrel installs Gitea — an upgrade "
      "would leave the unit running that executable; remove the ExecStart= override from gitea.service's "
      "drop-ins (`systemctl cat gitea.service` lists them), run `systemctl daemon-reload`, then re-run",
      other, paths_.Binary);
  const std::string upgraded = "Gitea 1.24.3 installed";
  struct Case {
    std::string name;
    std::string unit;  // empty: hovrel's own for the installed executable
    bool rewrite;
    bool viaUpgrade;
    std::string want;
    std::string dropInExec = "";  // what a drop-in's ExecStart= runs instead, as systemd reports it
  };
  const std::vector<Case> cases = {
      {"upgrade", handWritten(other), false, true, refusal},
      {"install on a live host", handWritten(other), false, false, refusal},
      {"hovrel's own unit for that executable", adopted, false, true, upgraded},
      {"the executable spelt another way",
       handWritten((fs::path(paths_.Binary).parent_path() / "." / "gitea").string()), false, true, upgraded},
      {"--rewrite-unit", handWritten(other), true, true, upgraded},
      {"a prefixed ExecStart of that executable", handWritten("-" + paths_.Binary), false, true, upgraded},
      // Which file a bare name is depends on the search path of whoever looks.
      {"a bare name", handWritten("gitea"), false, true,
       "failed: core: gitea.service runs \"gitea\", which is not an absolute path — write the executable's "
       "absolute path in gitea.service's ExecStart=, run `systemctl daemon-reload`, then re-run"},
      // A drop-in outlives a rewritten unit file.
      {"a drop-in on hovrel's own unit", "", false, true, dropInRefusal, other},
      {"a drop-in with --rewrite-unit", "", true, true, dropInRefusal, other},
      {"a drop-in running the same executable", "", false, true, upgraded, paths_.Binary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root_.Write(rel(other), GiteaScript("1.24.2"), 0755);
    units_->Unit("gitea.service").Properties.erase("ExecStart");
    if (!c.dropInExec.empty()) {
      units_->Unit("gitea.service").Properties["ExecStart"] =
          testkit::ExecStartProperty(c.dropInExec, {c.dropInExec, "web", "--config", paths_.Config});
    }
    seedInstall("1.24.2", {.unit = c.unit});
    const size_t downloads = releases_.RequestCount("/gitea/");
    useConfigProber();

    auto ev = c.viaUpgrade ? upgrade({.Version = "1.24.3", .RewriteUnit = c.rewrite})
                           : install({.Version = "1.24.3", .RewriteUnit = c.rewrite});

    EXPECT_EQ(Outcome(ev), c.want);
    if (c.want == upgraded) {
      EXPECT_EQ(binaryBytes(), GiteaScript("1.24.3"));
      continue;
    }
    EXPECT_EQ(StagesStarted(ev), (std::vector<std::string>{"preflight", "inspect"}));
    EXPECT_TRUE(WarningLines(ev).empty());
    EXPECT_EQ(releases_.RequestCount("/gitea/"), downloads);
    if (!c.unit.empty()) {
      EXPECT_EQ(units_->Unit("gitea.service").File, c.unit);
    }
    EXPECT_TRUE(units_->calls.empty()) << fmt::format("{}", fmt::join(units_->calls, ", "));
    EXPECT_EQ(binaryBytes(), GiteaScript("1.24.2"));
    EXPECT_EQ(root_.Read(rel(other)), GiteaScript("1.24.2"));
  }
}

TEST_F(GiteaInstallTest, UpgradeOnAnEmptyHostFailsAloneWithoutTheLock) {
  auto held = store_->Lock();
  ASSERT_TRUE(held);

  auto ev = upgrade();

  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(Outcome(ev), fmt::format("failed: core: no Gitea installed at {} — nothing to upgrade; run "
                                     "`hovrel gitea install` first",
                                     paths_.Binary));
}

TEST_F(GiteaInstallTest, CancelDuringDirectoriesLeavesTheExecutableUntouched) {
  seedInstall("1.24.2", {});
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  // The "directories" stage looks the account up first; the inspection
  // before it did too, to check RUN_USER.
  onLookup_ = [&] {
    if (!users_->ensured.empty()) cancel();
  };

  auto ev = install({.Version = "1.24.3"}, ctx);

  EXPECT_EQ(Outcome(ev), "failed: core: operation cancelled: context canceled");
  EXPECT_EQ(StagesDone(ev).back(), "snapshot");
  EXPECT_FALSE(Contains(StagesStarted(ev), "binary"));
  EXPECT_TRUE(WarningLines(ev).empty());
  EXPECT_EQ(binaryBytes(), GiteaScript("1.24.2"));
  EXPECT_EQ(DirEntries(fs::path(paths_.Binary).parent_path()), std::vector<std::string>{"gitea"})
      << "the verified download is not left behind";
  EXPECT_TRUE(units_->calls.empty());
}

TEST_F(GiteaInstallTest, TamperedReleaseFailsInDownloadAndChangesNothing) {
  struct Case {
    std::string name;
    Tamper tamper;
    std::string wantIn;
  };
  for (const Case& c : {Case{"checksum", Tamper::Checksum, "sha256 mismatch"},
                        Case{"signature", Tamper::Signature, "gpg signature verification failed"}}) {
    SCOPED_TRACE(c.name);
    publish("1.24.3", GiteaScript("1.24.3"), c.tamper);
    lookups_.clear();
    units_->calls.clear();

    auto ev = install({.Version = "1.24.3"});

    std::string result = Outcome(ev);
    EXPECT_TRUE(result.starts_with("failed: core: downloading Gitea: ")) << result;
    EXPECT_NE(result.find(c.wantIn), std::string::npos) << result;
    EXPECT_EQ(StagesStarted(ev).back(), "download");
    EXPECT_TRUE(WarningLines(ev).empty());
    EXPECT_TRUE(DirEntries(fs::path(paths_.Binary).parent_path()).empty());
    EXPECT_FALSE(fs::exists(root_.Under("/etc/gitea")));
    EXPECT_TRUE(lookups_.empty());
    EXPECT_TRUE(users_->ensured.empty());
    EXPECT_TRUE(units_->calls.empty());
  }
}

// The executable's directory is one only root can write: where another
// account can, it could replace what root installs there. Refused before
// the executable is fetched, nothing changed.
TEST_F(GiteaInstallTest, AnExecutableDirectoryAnotherAccountCanWriteIsRefused) {
  if (!asRoot_) GTEST_SKIP() << "needs root";
  struct Case {
    std::string name;
    uid_t owner;
    gid_t group;
    mode_t mode;
  };
  const fs::path dir = fs::path(paths_.Binary).parent_path();
  for (const Case& c : {Case{"root:git 0775", 0, gitAcct_.gid, 0775}, Case{"git's own", gitAcct_.uid, 0, 0755},
                        Case{"writable by all", 0, 0, 0777}}) {
    SCOPED_TRACE(c.name);
    seedInstall("1.24.2", {});
    ASSERT_EQ(::chown(dir.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);

    auto ev = upgrade({.Version = "1.24.3"});

    EXPECT_EQ(Outcome(ev), fmt::format("failed: core: {} can be written by an account other than root — that account "
                                       "could replace the executable root installs there; make the directory root's "
                                       "and writable by root alone, or install elsewhere, then re-run",
                                       dir.string()));
    EXPECT_EQ(StagesStarted(ev).back(), "download");
    EXPECT_TRUE(WarningLines(ev).empty());
    EXPECT_EQ(DirEntries(dir), std::vector<std::string>{"gitea"});
    EXPECT_EQ(binaryBytes(), GiteaScript("1.24.2"));
    EXPECT_EQ(releases_.RequestCount(fmt::format("/gitea/1.24.3/gitea-1.24.3-linux-{}", *gitea::HostArch())), 0u);
    EXPECT_TRUE(units_->calls.empty());
    ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  }
}

// The verified download's name no longer holds it when the swap comes
// (something that could write the directory took it away or put another
// file there): nothing is renamed, what stands at the name is left alone,
// and the previous executable stays.
TEST_F(GiteaInstallTest, ADownloadNoLongerOursIsNeverSwappedIn) {
  const std::string victim = root_.Write("victim", "root's own\n", 0600).string();
  const std::string planted = "#!/bin/sh\necho planted\n";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;  // given the download's path
    std::string left;                            // what then stands at the download's name
  };
  const std::vector<Case> cases = {
      {"replaced by another file",
       [&](const fs::path& p) {
         fs::remove(p);
         std::ofstream(p) << planted;
       },
       planted},
      {"replaced by a link",
       [&](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink(victim, p);
       },
       "<link>"},
      {"given a second name", [](const fs::path& p) { fs::create_hard_link(p, p.parent_path() / "kept"); }, ""},
  };
  const fs::path dir = fs::path(paths_.Binary).parent_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    seedInstall("1.24.2", {});
    fs::path download;
    // The "directories" stage looks the account up: after the download,
    // before the swap.
    onLookup_ = [&] {
      if (!download.empty()) return;
      for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().starts_with("hovrel-download-")) download = e.path();
      }
      if (!download.empty()) c.plant(download);
    };

    auto ev = upgrade({.Version = "1.24.3"});
    onLookup_ = nullptr;

    ASSERT_FALSE(download.empty());
    EXPECT_EQ(Outcome(ev), fmt::format("failed: core: installing the binary: rename {} {}: {} is no longer the file "
                                       "hovrel created",
                                       download.string(), paths_.Binary, download.string()));
    EXPECT_EQ(StagesStarted(ev).back(), "binary");
    EXPECT_TRUE(WarningLines(ev).empty());
    EXPECT_EQ(binaryBytes(), GiteaScript("1.24.2"));
    EXPECT_EQ(root_.Mode(rel(paths_.Binary)), 0755u);
    EXPECT_EQ(root_.Read("victim"), "root's own\n");
    EXPECT_EQ(ownerAndMode(victim), "0:0 600") << "nothing acted through the link";
    if (c.left == "<link>") {
      EXPECT_TRUE(fs::is_symlink(download)) << "what stands at the name is not hovrel's to touch";
    } else if (!c.left.empty()) {
      EXPECT_EQ(root_.Read(rel(download.string())), c.left) << "what stands at the name is not hovrel's to touch";
    }
  }
}

// The checksum and the signature are fetched while the executable already
// transfers; a failed one still ends the download as though it had come
// first: with its own error, nothing of the executable's transfer shown, the
// transfer stopped rather than retried, and not even the directory it was
// made for left behind.
TEST_F(GiteaInstallTest, AFailedChecksumOrSignatureEndsTheDownloadAsIfItCameFirst) {
  const std::string file = fmt::format("gitea-1.24.3-linux-{}", *gitea::HostArch());
  const std::string executable = "/gitea/1.24.3/" + file;
  const std::string url = releases_.Url(executable);
  struct Case {
    std::string name;
    std::string companion;  // ".sha256" or ".asc"
    testkit::Route answer;
    std::string want;
  };
  const std::string notFound =
      "download: {0}{1}: giving up after 1 attempts: {0}{1}: unexpected status 404 Not Found";
  const std::vector<Case> cases = {
      {"checksum missing", ".sha256", {.status = 404, .body = "no"},
       "core: fetching the checksum: " + fmt::format(fmt::runtime(notFound), url, ".sha256")},
      {"checksum malformed", ".sha256", {.body = "not a digest  " + file + "\n"},
       "core: malformed sha256 checksum file"},
      {"signature missing", ".asc", {.status = 404, .body = "no"},
       "core: fetching the signature: " + fmt::format(fmt::runtime(notFound), url, ".asc")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish("1.24.3", GiteaScript("1.24.3"));
    // Sends a little of the executable, then nothing until the host stops.
    releases_.Handle(executable, {.body = GiteaScript("1.24.3") + std::string(4096, '#'), .stallAfter = 1000});
    const size_t requestedBefore = releases_.RequestCount(executable);
    // Answers once the executable's transfer has begun.
    auto afterTheExecutable = [this, executable, requestedBefore,
                               answer = c.answer](const testkit::RecordedRequest&) {
      for (int i = 0; i < 10000 && releases_.RequestCount(executable) == requestedBefore; ++i) {
        std::this_thread::sleep_for(1ms);
      }
      return answer;
    };
    releases_.Handle(executable + c.companion, {.dynamic = afterTheExecutable});

    auto ev = install({.Version = "1.24.3"});

    EXPECT_EQ(Outcome(ev), "failed: " + c.want);
    EXPECT_EQ(StagesStarted(ev).back(), "download");
    EXPECT_FALSE(Contains(StagesDone(ev), "download"));
    EXPECT_FALSE(std::ranges::any_of(ev, [](const Event& e) { return std::holds_alternative<Progress>(e); }));
    EXPECT_EQ(LogLines(ev), std::vector<std::string>{"installing Gitea 1.24.3"});
    EXPECT_TRUE(WarningLines(ev).empty());
    EXPECT_EQ(releases_.RequestCount(executable) - requestedBefore, 1u);
    EXPECT_FALSE(fs::exists(root_.Under("/usr"))) << "the directories made for the executable stay";
    EXPECT_TRUE(units_->calls.empty());
  }
}

// Cancelled while the executable transfers and its signature is still on
// the way: the download ends as a cancelled transfer, showing nothing of it.
TEST_F(GiteaInstallTest, CancelWhileTheSignatureIsOnItsWayEndsTheTransfer) {
  const std::string executable = fmt::format("/gitea/1.24.3/gitea-1.24.3-linux-{}", *gitea::HostArch());
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  releases_.Handle(executable, {.body = GiteaScript("1.24.3") + std::string(4096, '#'), .stallAfter = 1000});
  releases_.Handle(executable + ".asc", {.dynamic = [this, executable, cancel](const testkit::RecordedRequest&) {
                     for (int i = 0; i < 10000 && releases_.RequestCount(executable) == 0; ++i) {
                       std::this_thread::sleep_for(1ms);
                     }
                     cancel();
                     return testkit::Route{.body = "too late"};
                   }});

  auto ev = install({.Version = "1.24.3"}, ctx);

  EXPECT_EQ(Outcome(ev), fmt::format("failed: core: downloading Gitea: download: {}: context canceled",
                                     releases_.Url(executable)));
  EXPECT_EQ(StagesStarted(ev).back(), "download");
  EXPECT_FALSE(std::ranges::any_of(ev, [](const Event& e) { return std::holds_alternative<Progress>(e); }));
  EXPECT_EQ(releases_.RequestCount(executable), 1u);
  EXPECT_FALSE(fs::exists(root_.Under("/usr")));
}

TEST_F(GiteaInstallTest, RefusalsBeforeAnyChange) {
  struct Case {
    std::string name;
    bool seeded;
    InstallOpts opts;
    bool gitMissing;
    std::string want;
  };
  Paths moved = paths_;
  moved.WorkDir = "/srv/elsewhere";
  Paths otherLogs = paths_;
  otherLogs.LogDir = "/srv/logs";
  const std::vector<Case> cases = {
      {"git missing", false, {}, true,
       "core: `git` is required by Gitea at runtime but not found on PATH — install it first (e.g. "
       "`apt-get install git` on Debian/Ubuntu, `dnf install git` on Rocky/RHEL)"},
      {"data dir", true, {.Paths = moved}, false,
       fmt::format("core: --data-dir /srv/elsewhere contradicts the live install's data directory {} — an "
                   "upgrade never moves data; re-run without --data-dir (relocating data is a separate "
                   "operation)",
                   paths_.WorkDir)},
      {"log dir", true, {.Paths = otherLogs}, false,
       fmt::format("core: --log-dir /srv/logs contradicts the live install's log directory {} — re-run "
                   "without --log-dir",
                   paths_.LogDir)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.seeded) seedInstall("1.24.2", {});
    gitMissing_ = c.gitMissing;

    auto ev = install(c.opts);

    EXPECT_EQ(Outcome(ev), "failed: " + c.want);
    EXPECT_TRUE(WarningLines(ev).empty());
    EXPECT_EQ(releases_.RequestCount("/gitea/"), 0u);
  }
}

TEST_F(GiteaInstallTest, ARelativeConfigInTheUnitIsNeverFollowed) {
  seedInstall("1.24.2", {.unit = "[Service]\nUser=git\nExecStart=" + paths_.Binary +
                                 " web --config custom/conf/app.ini\n",
                         .active = false});
  const std::string want =
      "failed: core: gitea.service passes a relative app.ini path \"custom/conf/app.ini\" to "
      "--config — make it absolute in the unit, daemon-reload, then re-run";
  for (bool upgrading : {false, true}) {
    SCOPED_TRACE(upgrading ? "upgrade" : "install");
    auto ev = upgrading ? upgrade({.Version = "1.24.3"}) : install({.Version = "1.24.3"});
    EXPECT_EQ(Outcome(ev), want);
    EXPECT_EQ(StagesStarted(ev).back(), "inspect");
    EXPECT_TRUE(units_->calls.empty());
  }
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every entry under the temporary root with its type, bytes (regular files
// only: a FIFO is never opened), mode and owner; hovrel's own state (the
// lock) left out.
std::map<std::string, std::string> TreeState(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (fs::relative(e.path(), root).string().starts_with("var/lib/hovrel")) continue;
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    std::string v = fmt::format("{:o} {}:{}", st.st_mode, st.st_uid, st.st_gid);
    if (S_ISREG(st.st_mode)) v += " " + testkit::Sha256Hex(readAll(e.path()));
    if (S_ISLNK(st.st_mode)) v += " -> " + fs::read_symlink(e.path()).string();
    out[fs::relative(e.path(), root).string()] = v;
  }
  return out;
}

// app.ini is git's to write: the account and paths it names, and whatever
// stands at its name, are checked before anything is written.
TEST_F(GiteaInstallTest, WhatAppIniNamesIsCheckedBeforeAnyChange) {
  struct Case {
    std::string name;
    std::function<void(const std::string& appIni)> edit;
    std::string want;  // {0}: app.ini
  };
  auto replaceLine = [](std::string key, std::string line) {
    return [key, line](const std::string& appIni) {
      std::string text = readAll(appIni);
      auto at = text.find(key);
      ASSERT_NE(at, std::string::npos);
      text.replace(at, text.find('\n', at) - at, line);
      ASSERT_TRUE(base::WriteFileAtomic(appIni, text, 0640));
    };
  };
  const std::vector<Case> cases = {
      {"RUN_USER root", replaceLine("RUN_USER", "RUN_USER = root"),
       "core: app.ini sets RUN_USER = root, which is root — hovrel never runs Gitea as root; set RUN_USER to "
       "Gitea's own account"},
      {"RUN_USER with uid 0", replaceLine("RUN_USER", "RUN_USER = toor"),
       "core: app.ini sets RUN_USER = toor, which is root — hovrel never runs Gitea as root; set RUN_USER to "
       "Gitea's own account"},
      {"relative WORK_PATH", replaceLine("WORK_PATH", "WORK_PATH = data"),
       "core: app.ini sets WORK_PATH = data, which is not an absolute path — make it absolute in app.ini, "
       "then re-run"},
      {"relative log ROOT_PATH", replaceLine("ROOT_PATH", "ROOT_PATH = ../log"),
       "core: app.ini sets [log] ROOT_PATH = ../log, which is not an absolute path — make it absolute in "
       "app.ini, then re-run"},
      {"FIFO at app.ini",
       [](const std::string& appIni) {
         fs::remove(appIni);
         ASSERT_EQ(::mkfifo(appIni.c_str(), 0640), 0);
       },
       "core: reading {0}: open {0}: not a regular file"},
      {"hard link at app.ini",
       [this](const std::string& appIni) { fs::create_hard_link(appIni, root_.Under("/etc/shadow")); },
       "core: reading {0}: open {0}: file has 2 hard links"},
      {"link at app.ini",
       [this](const std::string& appIni) {
         root_.Write("etc/shadow", "root:secret\n", 0640);
         fs::remove(appIni);
         fs::create_symlink(root_.Under("/etc/shadow"), appIni);
       },
       "core: reading {0}: open {0}: too many levels of symbolic links"},
  };
  fs::create_directories(root_.Under("/var/lib/hovrel"));  // the state store's, made by the first run
  for (const Case& c : cases) {
    for (bool upgrading : {false, true}) {
      SCOPED_TRACE(c.name + (upgrading ? " (upgrade)" : " (install)"));
      fs::remove_all(root_.Under("/etc"));
      seedInstall("1.24.2", {});
      c.edit(paths_.Config);
      units_->calls.clear();
      auto before = TreeState(root_.path());

      auto ev = upgrading ? upgrade({.Version = "1.24.3"}) : install({.Version = "1.24.3"});

      EXPECT_EQ(Outcome(ev), "failed: " + fmt::format(fmt::runtime(c.want), paths_.Config));
      EXPECT_EQ(StagesStarted(ev).back(), "inspect");
      EXPECT_TRUE(WarningLines(ev).empty());
      EXPECT_TRUE(units_->calls.empty());
      EXPECT_TRUE(users_->ensured.empty());
      EXPECT_EQ(TreeState(root_.path()), before);
    }
  }
  EXPECT_EQ(releases_.RequestCount("/gitea/"), 0u);
}

// app.ini is git's to write, so its RUN_USER may put Gitea's service in
// another account's hands (one in the docker group, say) only where app.ini
// is root's or that account's own. Where it names the account the unit
// already runs Gitea as, or the unit names another one, nothing changes.
TEST_F(GiteaInstallTest, AnotherServiceAccountComesOnlyFromAppIniOfRootOrThatAccount) {
  struct Case {
    std::string name;
    std::string unitUser;  // empty: no unit
    std::string runUser;   // app.ini's RUN_USER
    std::string owner;     // app.ini's: "root", "git" or "gitea"
    std::string want;      // the outcome; the account Gitea runs as afterwards, when installed
    std::string account;
    bool needsRoot = false;  // only root gives files to distinct accounts
  };
  auto refusal = [](std::string user, std::string owner, std::string unitUser) {
    return fmt::format(
        "failed: core: app.ini sets RUN_USER = {0}, but app.ini belongs to {1} — hovrel takes a new "
        "service account only from an app.ini owned by root or by that account; set RUN_USER back to "
        "{2}, or give app.ini to {0}, then re-run",
        user, owner, unitUser);
  };
  const std::string installed = "Gitea 1.24.3 installed";
  const std::vector<Case> cases = {
      {"the unit's own account", "git", "git", "git", installed, "git"},
      {"app.ini of the named account", "git", "gitea", "gitea", installed, "gitea"},
      {"app.ini of root's", "git", "gitea", "root", installed, "gitea", true},
      {"another account from git's app.ini", "git", "other", "git", refusal("other", "git", "git"), ""},
      {"gitea from git's app.ini", "git", "gitea", "git", refusal("gitea", "git", "git"), "", true},
      {"an unknown account from git's app.ini", "git", "nobody-here", "git",
       refusal("nobody-here", "git", "git"), ""},
      {"the unit names another account", "gitea", "git", "git", installed, "gitea"},
      {"no unit, app.ini of the named account", "", "gitea", "gitea", installed, "gitea"},
      {"no unit, another account from git's app.ini", "", "other", "git", refusal("other", "git", "git"),
       ""},
  };
  const std::map<std::string, ids> owners = {{"root", {0, 0}}, {"git", gitAcct_}, {"gitea", giteaAcct_}};
  fs::create_directories(root_.Under("/var/lib/hovrel"));  // the state store's, made by the first run
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !asRoot_) continue;
    for (const char* dir : {"/etc", "/var/lib/gitea", "/var/log"}) fs::remove_all(root_.Under(dir));
    seedInstall("1.24.2", {.user = c.unitUser.empty() ? "git" : c.unitUser, .active = !c.unitUser.empty()});
    if (c.unitUser.empty()) units_->Unit("gitea.service").File.reset();
    std::string ini = readAll(paths_.Config);
    const std::string line = "RUN_USER = " + (c.unitUser.empty() ? "git" : c.unitUser);
    ini.replace(ini.find(line), line.size(), "RUN_USER = " + c.runUser);
    ASSERT_TRUE(base::WriteFileAtomic(paths_.Config, ini, 0640));
    const ids owner = owners.at(c.owner);
    ASSERT_EQ(::chown(paths_.Config.c_str(), owner.uid, owner.gid), 0);
    users_->ensured.clear();
    units_->calls.clear();
    const size_t requested = releases_.RequestCount("/gitea/");
    auto before = TreeState(root_.path());

    auto ev = upgrade({.Version = "1.24.3"});

    EXPECT_EQ(Outcome(ev), c.want);
    if (c.account.empty()) {
      EXPECT_EQ(StagesStarted(ev).back(), "inspect");
      EXPECT_TRUE(WarningLines(ev).empty());
      EXPECT_EQ(TreeState(root_.path()), before);
      EXPECT_EQ(releases_.RequestCount("/gitea/"), requested);
      EXPECT_TRUE(users_->ensured.empty());
      EXPECT_TRUE(units_->calls.empty());
      continue;
    }
    EXPECT_EQ(units_->Unit("gitea.service").File, renderedUnit(c.account, paths_.Config, paths_.WorkDir));
    ASSERT_EQ(users_->ensured.size(), 1u);
    EXPECT_EQ(users_->ensured[0].Name, c.account);
    EXPECT_EQ(readAll(paths_.Config), ini) << "app.ini is kept as it is";
  }
}

// A path from the operator (a fresh install's flags or defaults) is handed to
// Gitea's account, a root-owned mount point included; a path that came from
// a live install's app.ini is not: only what the upgrade itself creates goes
// to the account. Missing parents are root's either way.
TEST_F(GiteaInstallTest, FreshInstallHandsTheNamedDirectoriesToGit) {
  Paths p = paths_;
  p.WorkDir = root_.Under("/srv/mount");
  p.LogDir = root_.Under("/srv/new/deep/log");
  fs::create_directories(p.WorkDir);
  ASSERT_EQ(::chmod(p.WorkDir.c_str(), 0711), 0);

  auto ev = install({.Version = "1.24.3", .Paths = p});

  ASSERT_EQ(Outcome(ev), "Gitea 1.24.3 installed") << ::testing::PrintToString(WarningLines(ev));
  EXPECT_EQ(ownerAndMode(p.WorkDir), gitAcct_.str() + " 711");
  EXPECT_EQ(ownerAndMode(root_.Under("/srv/new")), self_.str() + " 755");
  EXPECT_EQ(ownerAndMode(root_.Under("/srv/new/deep")), self_.str() + " 755");
  EXPECT_EQ(ownerAndMode(p.LogDir), gitAcct_.str() + " 750");
}

TEST_F(GiteaInstallTest, UpgradeHandsOverOnlyWhatItCreated) {
  const std::string victim = root_.Under("/srv/x");
  fs::create_directories(victim);
  ASSERT_EQ(::chmod(victim.c_str(), 0755), 0);
  const std::string own = root_.Under("/srv/gitea");
  fs::create_directories(own);
  ASSERT_EQ(::chown(own.c_str(), gitAcct_.uid, gitAcct_.gid), 0);
  seedInstall("1.24.2", {.workDir = root_.Under("/srv/gitea/new/deep/data"), .logDir = victim});
  useConfigProber();

  auto ev = upgrade({.Version = "1.24.3"});

  ASSERT_EQ(Outcome(ev), "Gitea 1.24.3 installed") << ::testing::PrintToString(WarningLines(ev));
  EXPECT_EQ(ownerAndMode(victim), self_.str() + " 755");
  EXPECT_EQ(ownerAndMode(root_.Under("/etc/gitea")), self_.str() + " 755");
  EXPECT_EQ(ownerAndMode(root_.Under("/srv/gitea/new")), self_.str() + " 755");
  EXPECT_EQ(ownerAndMode(root_.Under("/srv/gitea/new/deep/data")), gitAcct_.str() + " 750");
}

// A directory app.ini names that does not exist yet is made for Gitea's
// account only inside that account's own tree or at the install's default
// places; anywhere else the upgrade stops at "inspect" with nothing written,
// since app.ini is the account's to write ("[log] ROOT_PATH =
// /etc/systemd/system/ssh.service.d" would hand it a drop-in directory of
// ssh.service). A directory that exists stays whose it is.
TEST_F(GiteaInstallTest, UpgradeMakesWhatAppIniNamesOnlyInsideGiteasOwnTree) {
  const std::string work = paths_.WorkDir;
  const std::string systemd = root_.Under("/etc/systemd/system");
  struct Case {
    std::string name;
    std::function<void()> arrange;  // after the common layout: Gitea's work directory, /srv/x, systemd's
    std::string workDir;            // WORK_PATH; empty: the default
    std::string logDir;             // [log] ROOT_PATH; empty: the default
    std::string want;               // the outcome
    std::string lastStage;
    std::map<std::string, std::string> after;  // path -> ownerAndMode
    bool rootsOwn = false;  // needs root: only then is root's directory not Gitea's account's
  };
  const std::string git = gitAcct_.str();
  const std::string self = self_.str();
  const std::string installed = "Gitea 1.24.3 installed";
  auto refusal = [](std::string key, std::string value) {
    return fmt::format(
        "failed: core: app.ini sets {} = {}, which does not exist and lies outside Gitea's own "
        "directories — create it owned by the account Gitea runs as, or correct app.ini, then re-run",
        key, value);
  };
  const std::vector<Case> cases = {
      {"missing inside Gitea's work directory", nullptr, "", work + "/log", installed, "enable",
       {{work, git + " 750"}, {work + "/log", git + " 750"}}},
      {"missing deeper inside Gitea's work directory", nullptr, "", work + "/a/b", installed, "enable",
       {{work + "/a", self + " 755"}, {work + "/a/b", git + " 750"}}},
      {"missing default log directory",
       [&] { fs::remove_all(root_.Under("/var/log")); }, "", paths_.LogDir, installed, "enable",
       {{root_.Under("/var/log"), self + " 755"}, {paths_.LogDir, git + " 750"}}},
      {"missing default work directory", [&] { fs::remove_all(work); }, work, "", installed, "enable",
       {{work, git + " 750"}}},
      {"existing directory of root's", nullptr, "", root_.Under("/srv/x"), installed, "enable",
       {{root_.Under("/srv/x"), self + " 755"}, {root_.Under("/srv/x/keep"), self + " 600"}}},
      {"systemd drop-in directory", nullptr, "", systemd + "/ssh.service.d",
       refusal("[log] ROOT_PATH", systemd + "/ssh.service.d"), "inspect",
       {{systemd + "/ssh.service.d", "missing"}}, true},
      {"below a missing directory in root's", nullptr, root_.Under("/srv/new/deep/data"), "",
       refusal("WORK_PATH", root_.Under("/srv/new/deep/data")), "inspect",
       {{root_.Under("/srv/new"), "missing"}}, true},
      {"through a link planted in Gitea's tree",
       [&] { fs::create_directory_symlink(systemd, work + "/logs"); }, "", work + "/logs/ssh.service.d",
       fmt::format("failed: core: creating {0}/logs/ssh.service.d: mkdir {0}/logs: too many levels of "
                   "symbolic links",
                   work),
       "directories", {{systemd + "/ssh.service.d", "missing"}}},
  };
  fs::create_directories(root_.Under("/var/lib/hovrel"));  // the state store's, made by the first run
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.rootsOwn && !asRoot_) continue;
    for (const char* dir : {"/srv", "/etc/systemd", "/var/log", "/var/lib/gitea"}) {
      fs::remove_all(root_.Under(dir));
    }
    fs::create_directories(work);
    ASSERT_EQ(::chmod(work.c_str(), 0750), 0);
    ASSERT_EQ(::chown(work.c_str(), gitAcct_.uid, gitAcct_.gid), 0);
    root_.Write("srv/x/keep", "root data\n", 0600);
    ASSERT_EQ(::chmod(root_.Under("/srv/x").c_str(), 0755), 0);
    fs::create_directories(systemd);
    if (c.arrange) c.arrange();
    seedInstall("1.24.2", {.workDir = c.workDir, .logDir = c.logDir});
    useConfigProber();
    users_->ensured.clear();
    const size_t requested = releases_.RequestCount("/gitea/");
    auto before = TreeState(root_.path());

    auto ev = upgrade({.Version = "1.24.3"});

    EXPECT_EQ(Outcome(ev), c.want);
    EXPECT_EQ(StagesStarted(ev).back(), c.lastStage);
    for (const auto& [path, want] : c.after) EXPECT_EQ(ownerAndMode(path), want) << path;
    EXPECT_EQ(root_.Read("srv/x/keep"), "root data\n");
    EXPECT_TRUE(DirEntries(systemd).empty());
    if (c.lastStage == "inspect") {
      EXPECT_EQ(TreeState(root_.path()), before);
      EXPECT_EQ(releases_.RequestCount("/gitea/"), requested);
      EXPECT_TRUE(users_->ensured.empty());
      EXPECT_TRUE(units_->calls.empty());
      EXPECT_TRUE(WarningLines(ev).empty());
    }
  }
}

// Gitea's encrypted values in a SQLite database, written and read as the
// rotation tests do.
struct giteaRows : RotationTest {
  using RotationTest::connect;
  using RotationTest::exec;
  using RotationTest::insert;
  using RotationTest::readable;
  using RotationTest::seeded;
};

// app.ini went and the data stayed: the default app.ini names the key the
// values are under (secrets.ini's, or none for Gitea's built-in one), or
// the install refuses before anything changes. After every case each value
// opens under the key in force, or the host is as it was.
class AppIniMissingTest : public GiteaInstallTest {
 protected:
  // An installed, running Gitea whose app.ini is gone, over a database of
  // Gitea's tables holding one value per kind under rowsKey (none when
  // empty), secrets.ini holding secretsKey (no file when empty) and the
  // keeper holding kept.
  void arrange(const std::string& secretsKey, const std::string& rowsKey, const std::string& kept = "") {
    seedInstall("1.24.2", {});
    fs::remove(paths_.Config);
    fs::remove_all(store_->KeysDir());
    fs::remove(paths_.Secrets);
    if (!secretsKey.empty()) {
      root_.Write(rel(paths_.Secrets),
                  "[secrets]\nSECRET_KEY = " + secretsKey +
                      "\nINTERNAL_TOKEN = t\nJWT_SECRET = j\nLFS_JWT_SECRET = l\n",
                  0600);
    }
    if (!kept.empty()) ASSERT_TRUE(store_->KeepKey(kept));
    fs::create_directories(fs::path(dbFile_).parent_path());
    fs::remove(dbFile_);
    std::ofstream(dbFile_).close();
    auto c = giteaRows::connect(section_);
    for (const EncryptedSite& site : Sites()) {
      giteaRows::exec(*c, fmt::format("CREATE TABLE {} (id BIGINT PRIMARY KEY, {} TEXT)", site.table, site.column));
    }
    (void)c->Close();
    if (!rowsKey.empty()) seed(rowsKey);
    units_->calls.clear();
  }
  void seed(const std::string& key) {
    auto c = giteaRows::connect(section_);
    for (const EncryptedSite& site : Sites()) giteaRows::insert(*c, site, site.id, key, site.plain);
    (void)c->Close();
  }
  // The default app.ini, naming key (none when empty).
  std::string defaultAppIni(const std::string& key) {
    config::Defaults d = servingDefaults(paths_, {});
    d.SecretKey = key;
    return *config::RenderDefault(d);
  }
  std::string refusal(const std::string& where) {
    return fmt::format(
        "failed: core: app.ini is missing and a default one would run Gitea with the SECRET_KEY of {}, and 5 "
        "value(s) in Gitea's database are under another SECRET_KEY than the one Gitea would run with (1 Actions "
        "secrets, 1 2FA seeds, 1 webhook auth headers, 1 LDAP bind passwords, 1 migration task credentials under the "
        "key held in {}) — nothing was changed; put back an app.ini that names the SECRET_KEY they are under "
        "(`hovrel restore` puts back a backup's), then re-run",
        paths_.Secrets, where);
  }
  // Nothing changed: the executable, no app.ini, the unit, Gitea running.
  void expectAsItWas() {
    EXPECT_EQ(binaryBytes(), GiteaScript("1.24.2"));
    EXPECT_FALSE(fs::exists(paths_.Config));
    EXPECT_EQ(units_->Unit("gitea.service").File,
              renderedUnit("git", paths_.Config, paths_.WorkDir));
    EXPECT_TRUE(units_->Unit("gitea.service").Active);
  }

  const std::string builtIn_{gitea::kFallbackSecretKey};
  const std::string dbFile_ = paths_.WorkDir + "/data/gitea.db";
  const std::string section_ = "[database]\nDB_TYPE = sqlite3\nPATH = " + dbFile_ + "\n";
};

TEST_F(AppIniMissingTest, TheDefaultAppIniNamesTheKeyTheValuesAreUnder) {
  struct Case {
    std::string name;
    std::string secretsKey, rowsKey;
    std::string named;  // the SECRET_KEY the default app.ini names; empty: none
  };
  const Case cases[] = {
      {"secrets.ini's key", "the-secrets-key", "the-secrets-key", "the-secrets-key"},
      {"Gitea's built-in key, secrets.ini holding another", "the-secrets-key", builtIn_, ""},
      {"Gitea's built-in key, no secrets.ini", "", builtIn_, ""},
      {"no value at all", "the-secrets-key", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    arrange(c.secretsKey, c.rowsKey);
    auto ev = install({.Version = "1.24.3"});
    ASSERT_EQ(Outcome(ev), "Gitea 1.24.3 installed") << EventText(ev);
    EXPECT_EQ(root_.Read(rel(paths_.Config)), defaultAppIni(c.named));
    if (!c.rowsKey.empty()) {
      EXPECT_EQ(giteaRows::readable(section_, c.named.empty() ? builtIn_ : c.named), giteaRows::seeded());
    }
  }
}

TEST_F(AppIniMissingTest, ValuesUnderAnotherKeyAreRefusedBeforeAnyChange) {
  arrange("the-secrets-key", "a-kept-key", "a-kept-key");
  const std::string db = root_.Read(rel(dbFile_));
  auto ev = install({.Version = "1.24.3"});
  EXPECT_EQ(Outcome(ev), refusal(store_->KeysDir().string()));
  EXPECT_EQ(StagesStarted(ev), (std::vector<std::string>{"preflight", "inspect"}));
  expectAsItWas();
  EXPECT_TRUE(units_->calls.empty()) << ::testing::PrintToString(units_->calls);
  EXPECT_EQ(root_.Read(rel(dbFile_)), db);
  EXPECT_EQ(giteaRows::readable(section_, "a-kept-key"), giteaRows::seeded());
}

// Gitea, running on after app.ini went, writes values under the key it
// read at its start while the release downloads: the last look, Gitea
// stopped, finds them, and the undo puts the executable back before Gitea
// starts again, also where the run could not tell at first whether Gitea
// ran.
TEST_F(AppIniMissingTest, AValueGiteaWritesAfterTheFirstLookIsCounted) {
  for (bool runningUnknown : {false, true}) {
    SCOPED_TRACE(runningUnknown ? "whether Gitea ran unknown at first" : "Gitea known to run");
    arrange("the-secrets-key", "", "a-kept-key");
    if (runningUnknown) units_->failing.insert("IsActive gitea.service");
    atStage_ = std::make_shared<testkit::OnceAtStage>("download", [this] {
      units_->failing.clear();
      seed("a-kept-key");
    });
    auto ev = install({.Version = "1.24.3"});
    EXPECT_EQ(Outcome(ev), refusal(store_->KeysDir().string()));
    EXPECT_EQ(StagesStarted(ev).back(), "config");
    expectAsItWas();
    EXPECT_EQ(units_->calls, (std::vector<std::string>{"Stop gitea.service", "Stop gitea.service",
                                                       "ResetFailed gitea.service", "Start gitea.service"}));
    EXPECT_EQ(giteaRows::readable(section_, "a-kept-key"), giteaRows::seeded());
  }
}

TEST_F(GiteaInstallTest, EnableFailureIsOnlyAWarning) {
  units_->failing.insert("Enable gitea.service");

  auto ev = install({.Version = "1.24.3"});

  EXPECT_EQ(Outcome(ev), "Gitea 1.24.3 installed");
  EXPECT_EQ(StagesStarted(ev).back(), "enable");
  EXPECT_EQ(StagesDone(ev).back(), "health check");
  EXPECT_EQ(WarningLines(ev), std::vector<std::string>{
                              "could not enable gitea.service for boot (systemd: Enable gitea.service: job "
                              "failed) — Gitea is running now but will not start automatically after a "
                              "reboot; enable it manually with `systemctl enable gitea.service`"});
}

}  // namespace
}  // namespace hovrel::core

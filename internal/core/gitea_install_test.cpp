// The install and upgrade pipeline run whole, in-process: every path under a
// temporary root, a loopback release host serving executables with their
// checksums and signatures made with a test key, the real downloader and
// release client, and a fake service manager whose "gitea" answers the
// version and health endpoints once started.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>

#include "internal/base/gotext.hpp"
#include "internal/base/process.hpp"
#include "internal/config/defaults.hpp"
#include "internal/core/core.hpp"
#include "internal/core/health.hpp"
#include "internal/core/inspect.hpp"
#include "internal/core/operation.hpp"
#include "internal/core/serving.hpp"
#include "internal/core/tables.hpp"
#include "internal/download/fetcher.hpp"
#include "internal/gitea/client.hpp"
#include "internal/gitea/keyprovider.hpp"
#include "internal/gitea/unit.hpp"
#include "internal/osuser/manager.hpp"
#include "internal/state/store.hpp"
#include "internal/testkit/httpserver.hpp"
#include "internal/testkit/pgp.hpp"
#include "internal/testkit/sha256.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Context;
using service::Scope;

// Bounds the wait in tests where Gitea never gets healthy. With the 20 ms interval below, a probe
// has room for at most about 400 / 20 = 20 rounds, and fewer once the requests take time.
constexpr auto kProbeTimeout = 400ms;
constexpr auto kProbeInterval = 20ms;

std::string baseOf(const testkit::HttpServer& srv) {
  std::string u = srv.Url("/");
  return u.substr(0, u.size() - 1);
}

// A stand-in Gitea executable: it only knows its version.
std::string giteaScript(std::string_view version) {
  // The text has to keep matching giteaVersionRe(), because fakeUnits::run() executes the script
  // and reads the version from its output. Each version gives different bytes, so tests can tell
  // which release is installed by comparing the whole file. Any argument other than --version
  // prints nothing and exits with success.
  return fmt::format(
      "#!/bin/sh\n"
      "case \"$1\" in --version) echo \"Gitea version {} built with GNU Make 4.3, go1.24.4 : "
      "bindata, sqlite, sqlite_unlock_notify\";; esac\n",
      version);
}

// The started Gitea: answers on the loopback address while it runs, with the
// version of the executable it was started from.
class fakeGitea {
 public:
  // Both routes are dynamic, so each request is answered from the state at that moment and not
  // from the state at registration. The lock covers requests that arrive while the test is
  // changing that state.
  fakeGitea() {
    auto answer = [this](bool versionEndpoint) {
      return [this, versionEndpoint](const testkit::RecordedRequest&) {
        std::lock_guard g(mu_);
        // A halted and a broken Gitea answer alike. The difference shows in Version(), which still
        // reports the version of a broken one because running_ stays true.
        if (!running_ || broken_) return testkit::Route{.status = 503, .body = "starting"};
        if (!versionEndpoint) return testkit::Route{.body = "{\"status\":\"pass\"}"};
        return testkit::Route{.body = fmt::format("{{\"version\":\"{}\"}}", version_)};
      };
    };
    srv_.Handle("/api/v1/version", {.dynamic = answer(true)});
    srv_.Handle("/api/healthz", {.dynamic = answer(false)});
  }

  int Port() const {
    std::string base = baseOf(srv_);
    return std::stoi(base.substr(base.rfind(':') + 1));
  }
  std::string Base() const { return baseOf(srv_); }
  // Where the health prober reaches it when it listens on appIniPort.
  std::string UrlFor(int appIniPort) const {
    // After Run("1.24.3", 3000), a prober asking for port 3000 gets the server's real address,
    // while one asking for 3001 gets the refusing address below. Base() takes no lock itself, so
    // calling it with mu_ held cannot deadlock.
    std::lock_guard g(mu_);
    // Nothing listens on port 1 of the loopback address: refused at once.
    return running_ && appIniPort == boundPort_ ? Base() : "http://127.0.0.1:1";
  }
  // Leaves broken_ alone, so a Break() made before the start stays in force for every later start,
  // including the one a rollback makes.
  void Run(std::string version, int appIniPort) {
    std::lock_guard g(mu_);
    running_ = true;
    version_ = std::move(version);
    boundPort_ = appIniPort;
  }
  void Halt() {
    std::lock_guard g(mu_);
    running_ = false;
  }
  // Starts but never becomes healthy.
  void Break() {
    // Nothing sets this back to false. A test that needs a healthy Gitea first, such as one that
    // seeds an install, can still start it, because run() does not look at the endpoints.
    std::lock_guard g(mu_);
    broken_ = true;
  }
  // Empty while halted, even though version_ keeps its last value, so a test comparing versions
  // also proves that Gitea is running.
  std::string Version() const {
    std::lock_guard g(mu_);
    return running_ ? version_ : "";
  }

 private:
  testkit::HttpServer srv_;
  // Mutable so that the const readers UrlFor() and Version() can lock it too.
  mutable std::mutex mu_;
  bool running_ = false;
  bool broken_ = false;
  std::string version_;
  int boundPort_ = 0;
};

// systemd as far as the pipeline sees it: units kept in memory, calls logged,
// each call able to fail; starting gitea.service runs what its unit names.
// With crashLoop, what a restart starts dies at once until the unit hits its
// start limit, which refuses every start until the failed state is reset.
class fakeUnits final : public service::Manager,
                        public service::UnitInspector,
                        public service::ResetFailedCapable {
 public:
  // The two defaults stand in for whatever the unit does not say: run() uses them when there is no
  // gitea.service or when its text names no executable or no app.ini.
  fakeUnits(fakeGitea& gitea, std::string defaultBinary, std::string defaultConfig)
      : gitea_(gitea), defaultBinary_(std::move(defaultBinary)), defaultConfig_(std::move(defaultConfig)) {}

  std::vector<std::string> calls;  // what changed the host, in order
  std::map<std::string, std::string> units;
  bool active = false;
  // Holds the names passed to record(), for example "Enable", plus "IsActive", which is checked on
  // its own because it is not logged.
  std::set<std::string> failing;  // call names that fail
  // Acts on Restart() only. Start() still works afterwards, provided the failed state has been
  // reset.
  bool crashLoop = false;
  bool startLimitHit = false;
  std::vector<std::string> resets;  // units whose failed state was reset

  base::Status DaemonReload(const Context&, Scope) override { return record("DaemonReload"); }
  // record() comes first, so a deployment told to fail leaves the stored unit as it was, though
  // the attempt is still in the log. RemoveUnit() and Stop() keep the same order.
  base::Status DeployUnit(const std::string& name, std::string_view content, Scope) override {
    if (auto s = record("DeployUnit"); !s) return s;
    units[name] = std::string(content);
    return base::Ok();
  }
  base::Status Enable(const Context&, const std::string&) override { return record("Enable"); }
  base::Result<bool> IsActive(const Context&, const std::string&) override {
    // A query, asked by the inspection too: not logged with the changes.
    if (failing.contains("IsActive")) return base::Failf("systemd: IsActive gitea.service: no bus");
    return active;
  }
  base::Result<bool> IsEnabled(const Context&, const std::string&) override { return false; }
  base::Status RemoveUnit(const std::string& name, Scope) override {
    if (auto s = record("RemoveUnit"); !s) return s;
    units.erase(name);
    return base::Ok();
  }
  base::Status Restart(const Context&, const std::string&) override {
    if (auto s = record("Restart"); !s) return s;
    // Reports success without running anything, so the failure comes out only in the health check,
    // which waits in vain for the new version. The flag set here then makes Start() refuse until
    // ResetFailedUnit() clears it.
    if (crashLoop) {
      startLimitHit = true;
      return base::Ok();
    }
    return run();
  }
  base::Status Start(const Context&, const std::string&) override {
    if (auto s = record("Start"); !s) return s;
    // The refused attempt has already been logged, so "Start" in calls does not by itself prove
    // that anything ran; tests check active or the Gitea version as well.
    if (startLimitHit) return base::Failf("systemd: start gitea.service: job result \"failed\"");
    return run();
  }
  base::Status ResetFailedUnit(const Context&, const std::string& unit) override {
    // Kept in a list of its own and not in calls, so the call sequences that tests compare are the
    // same with and without a reset.
    resets.push_back(unit);
    startLimitHit = false;
    return base::Ok();
  }
  base::Status Stop(const Context&, const std::string&) override {
    if (auto s = record("Stop"); !s) return s;
    active = false;
    gitea_.Halt();
    return base::Ok();
  }
  base::Result<std::string> ReadUnit(const std::string& name, Scope) override {
    auto it = units.find(name);
    // An absent unit is reported as ENOENT from an open, the shape a missing unit file would give,
    // so it can be told apart from other failures.
    if (it == units.end()) return base::Fail(base::Error::FromErrno(ENOENT, "open", "/etc/systemd/system/" + name));
    return it->second;
  }
  base::Result<service::Properties> ServiceProperties(const Context&, const std::string&) override {
    return service::Properties{};
  }
  base::Result<service::PropertyValue> ServiceProperty(const Context&, const std::string&,
                                                       const std::string&) override {
    return service::PropertyValue{uint64_t{0}};
  }

 private:
  // Logs the call before deciding whether it fails, so failed calls are in the sequence too. With
  // "Enable" in failing, the error reads "systemd: Enable gitea.service: job failed", which the
  // enable test expects word for word inside the warning.
  base::Status record(std::string call) {
    calls.push_back(call);
    if (failing.contains(call)) return base::Failf("systemd: {} gitea.service: job failed", call);
    return base::Ok();
  }

  // What systemd would do: run the unit's executable with the unit's app.ini.
  base::Status run() {
    // Starts from the defaults and lets the unit override each one separately, so a unit that
    // names only its executable still gets the default app.ini.
    std::string binary = defaultBinary_, config = defaultConfig_;
    if (auto it = units.find("gitea.service"); it != units.end()) {
      auto facts = parseUnitFacts(it->second);
      if (!facts.Binary.empty()) binary = facts.Binary;
      if (!facts.ConfigPath.empty()) config = facts.ConfigPath;
    }
    // The file on disk is really executed, so the version served afterwards is that of the
    // installed bytes. A missing file, one without the execute bit or one with other output fails
    // below, before active is set.
    auto out = base::Run(Context::Background(),
                         {.name = binary, .args = {"--version"}, .mode = base::OutputMode::Combined});
    auto version = firstMatch(giteaVersionRe(), out.output.out);
    if (!out.status || !version) return base::Failf("systemd: gitea.service: exited");
    active = true;
    // The port comes from the app.ini that the unit names. A prober that reads a different app.ini
    // with another port will therefore not find this Gitea through UrlFor().
    gitea_.Run(*version, ResolveProbeTarget(config).port);
    return base::Ok();
  }

  fakeGitea& gitea_;
  std::string defaultBinary_, defaultConfig_;
};

// Reaches the fake Gitea wherever app.ini says it listens, through the real
// probe loop; needed where app.ini names a port the test cannot bind (3000).
class portMappedProber final : public HealthProber {
 public:
  // Keeps only a reference to the fake Gitea, which must outlive the prober; the fixture owns
  // both.
  portMappedProber(std::string configPath, const fakeGitea& gitea)
      : configPath_(std::move(configPath)), gitea_(gitea) {}
  base::Status Ping(const Context& ctx) override { return http()->Ping(ctx); }
  base::Status Probe(const Context& ctx, const gitea::Version& want) override {
    return http()->Probe(ctx, want);
  }
  std::shared_ptr<HealthProber> ForConfig(const std::string&) override { return nullptr; }

 private:
  // Built afresh for each call, because the address depends on whether Gitea is running and on the
  // port in app.ini at that time. Within one call the address is fixed, so Gitea has to be started
  // before Probe() is called. The temporary prober lives until the calling expression ends, which
  // covers the whole probe.
  std::unique_ptr<HttpHealthProber> http() const {
    return std::make_unique<HttpHealthProber>(nullptr, gitea_.UrlFor(ResolveProbeTarget(configPath_).port),
                                              kProbeTimeout, kProbeInterval);
  }
  std::string configPath_;
  const fakeGitea& gitea_;
};

// Accepts every request and creates no account. EnsureUser() keeps what it was asked for, so tests
// can check the name, home and shell.
class fakeUsers final : public osuser::Manager {
 public:
  std::vector<osuser::User> ensured;
  base::Status AddUserToGroup(const Context&, const std::string&, const std::string&) override {
    return base::Ok();
  }
  base::Status EnsureUser(const Context&, const osuser::User& u) override {
    ensured.push_back(u);
    return base::Ok();
  }
};

class testKeys final : public gitea::KeyProvider {
 public:
  explicit testKeys(std::string armored) : armored_(std::move(armored)) {}
  // Hands out just the public half of the fixture's key, the one publish() signs with, so the real
  // signature check runs against releases made here.
  std::vector<std::string> VerificationKeys(const Context&) override { return {armored_}; }

 private:
  std::string armored_;
};

// With Checksum, the served bytes match neither the checksum nor the signature. With Signature,
// the checksum is made to fit the served bytes, so the download gets past that check and fails on
// the signature alone.
enum class Tamper { None, Checksum, Signature };

// Keeps the order of the events. Compared with done(), it shows where an operation stopped: a
// stage listed here but not there was entered and did not finish.
std::vector<std::string> started(const std::vector<Event>& ev) {
  std::vector<std::string> out;
  for (const auto& e : ev) {
    if (auto* s = std::get_if<StageStarted>(&e)) out.push_back(s->Name);
  }
  return out;
}
std::vector<std::string> done(const std::vector<Event>& ev) {
  std::vector<std::string> out;
  for (const auto& e : ev) {
    if (auto* s = std::get_if<StageDone>(&e)) out.push_back(s->Name);
  }
  return out;
}
std::vector<std::string> logs(const std::vector<Event>& ev) {
  std::vector<std::string> out;
  for (const auto& e : ev) {
    if (auto* l = std::get_if<LogLine>(&e)) out.push_back(l->Msg);
  }
  return out;
}
std::vector<std::string> warnings(const std::vector<Event>& ev) {
  std::vector<std::string> out;
  for (const auto& e : ev) {
    if (auto* w = std::get_if<Warning>(&e)) out.push_back(w->Msg);
  }
  return out;
}
// The final event's text: the Done summary, or "failed: " and the error.
std::string outcome(const std::vector<Event>& ev) {
  // Looks at the last event only, so a Done or Failed that is followed by anything else comes out
  // as having no final event, and the test comparing the text fails.
  if (ev.empty()) return "<no events>";
  if (auto* d = std::get_if<Done>(&ev.back())) return d->Summary;
  if (auto* f = std::get_if<Failed>(&ev.back())) return "failed: " + f->Err.Message();
  return "<no final event>";
}
bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::ranges::find(v, s) != v.end();
}
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error code keeps a missing directory from throwing; it gives an empty list, the same as an
  // empty directory. The names are sorted afterwards because directory order is unspecified.
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::ranges::sort(out);
  return out;
}

// The exact order of a fresh install. An upgrade has the same stages plus "snapshot", which goes
// in just before "binary", the first stage that replaces the executable.
const std::vector<std::string> kFreshStages = {
    "preflight", "inspect",    "resolve version", "download", "system user",  "directories",
    "binary",    "config",     "service",         "start",    "health check", "enable"};

class GiteaInstallTest : public ::testing::Test {
 protected:
  GiteaInstallTest() : umask_(022) {
    // Filled by position, so the values must follow the order of the fields in Paths. store_ and
    // units_ below depend on these paths and on the root.
    paths_ = {root_.Under("/usr/local/bin/gitea"), root_.Under("/etc/gitea/app.ini"),
              root_.Under("/etc/gitea/secrets.ini"), root_.Under("/var/lib/gitea"),
              root_.Under("/var/log/gitea")};
    store_ = std::make_shared<state::Store>(root_.Under("/var/lib/hovrel"));
    units_ = std::make_shared<fakeUnits>(gitea_, paths_.Binary, paths_.Config);
    publish("1.24.2", giteaScript("1.24.2"));
    publish("1.24.3", giteaScript("1.24.3"));
    // The listing an install reads when no Version is given; with these two entries it resolves to
    // v1.24.3. An entry here needs a matching publish(), or the download would find nothing.
    releases_.Handle("/gitea/", {.body = "<a href=\"1.24.2/\">1.24.2/</a>\n<a href=\"1.24.3/\">1.24.3/</a>\n"});
  }

  // Puts a release on the loopback host; a tampered one serves other bytes
  // than its checksum (or signature) covers.
  void publish(const std::string& version, const std::string& bytes, Tamper tamper = Tamper::None) {
    // The name carries the host's architecture, so the test runs on each architecture HostArch()
    // knows. It is used for the route and again inside the checksum line, and the two have to
    // agree.
    std::string file = fmt::format("gitea-{}-linux-{}", version, *gitea::HostArch());
    std::string prefix = fmt::format("/gitea/{}/{}", version, file);
    std::string served = tamper == Tamper::None ? bytes : bytes + "echo injected\n";
    std::string summed = tamper == Tamper::Signature ? served : bytes;
    releases_.Handle(prefix, {.body = served});
    // The layout sha256sum prints: the hex digest, two spaces, then the file name.
    releases_.Handle(prefix + ".sha256", {.body = testkit::Sha256Hex(summed) + "  " + file + "\n"});
    // The signature is made over the untampered bytes in every case. Publishing a version again
    // puts new answers on the same three paths, which the tampering test relies on to change
    // 1.24.3.
    releases_.Handle(prefix + ".asc", {.body = testkit::DetachSign(key_, bytes)});
  }

  // A Gitea of version that this system installed earlier, with app.ini on
  // the fake Gitea's real port so that the real config-reading prober finds it.
  struct Live {
    // Used as RUN_USER in app.ini and as both user and group in the rendered unit. The "gitea"
    // account is the only one the fixture's lookupUser knows.
    std::string user = "git";
    std::string config;   // default: the Core's
    std::string workDir;  // default: the Core's
    std::string logDir;   // default: the Core's
    std::string unit;     // default: this system's rendering
    bool active = true;
  };
  // The executable and app.ini are written before the start, because starting runs the one and
  // reads the port from the other. It returns void, as the ASSERT inside requires.
  void seedInstall(const std::string& version, Live live) {
    if (live.config.empty()) live.config = paths_.Config;
    if (live.workDir.empty()) live.workDir = paths_.WorkDir;
    if (live.logDir.empty()) live.logDir = paths_.LogDir;
    root_.Write(fs::relative(paths_.Binary, root_.path()).string(), giteaScript(version), 0755);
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
    // Put straight into the map and not through DeployUnit(), so any text can be seeded exactly as
    // given, including a hand-written unit.
    units_->units["gitea.service"] = live.unit;
    if (live.active) {
      ASSERT_TRUE(units_->Start(Context::Background(), "gitea.service"));
    }
    // Drops the "Start" logged by the seeding, so calls holds only what the operation under test
    // does.
    units_->calls.clear();
  }

  // The production prober, reading the default app.ini, with short timing.
  void useConfigProber() {
    // Must be called before install() or upgrade(), since core() picks the prober up then. It
    // suits seeded installs, whose app.ini has the fake Gitea's real port; a fresh install writes
    // the default port, where nothing from this test listens.
    prober_ = std::make_shared<ConfigHealthProber>(paths_.Config, nullptr,
                                                   HealthTiming{kProbeTimeout, kProbeTimeout, kProbeInterval});
  }

  // Makes a new Core for each operation, while the store, units and users are shared with the
  // fixture and carry over. Changes to prober_ and paths_ count if made before this runs.
  std::shared_ptr<Core> core() {
    Deps d;
    d.Releases = gitea::NewClient(nullptr, baseOf(releases_));
    d.Fetcher = download::NewHTTPFetcher(nullptr, {.retryPause = 10ms, .stallTimeout = 5s, .progressInterval = 10ms});
    d.Units = units_;
    d.InitKind = service::Kind::Systemd;
    d.Users = users_;
    d.Store = store_;
    // Fresh installs come this way: their app.ini names a port the fake Gitea is not bound to, so
    // the port has to be mapped.
    d.Prober = prober_ ? prober_ : std::make_shared<portMappedProber>(paths_.Config, gitea_);
    d.Keys = std::make_shared<testKeys>(key_.armoredPublic);
    d.Paths = paths_;
    HostFuncs h;
    // Records the handover instead of making it, since changing a file's owner would need root.
    // onChown_ runs after the entry is added, which lets a test act at a known point inside the
    // directories stage.
    h.chownToService = [this](const std::string& p) {
      chowns_.push_back("git " + p);
      if (onChown_) onChown_();
      return base::Status{};
    };
    h.chownTo = [this](const std::string& p, int uid, int gid) {
      // Entries start with numbers here and with "git " above, so chowns_ shows which of the two
      // ways a path was handed over.
      chowns_.push_back(fmt::format("{}:{} {}", uid, gid, p));
      return base::Status{};
    };
    h.lookupUser = [](const std::string& name) -> base::Result<Account> {
      // The user and group numbers differ, so mixing them up would show: the right entry starts
      // with "1001:1002". Every other name, "git" included, is unknown.
      if (name == "gitea") return Account{"1001", "1002", "/srv/gitea"};
      return base::Failf("user: unknown user {}", name);
    };
    h.lookPath = [this](const std::string& name) -> base::Result<std::string> {
      if (gitMissing_) return base::Failf("exec: {}: executable file not found in $PATH", base::Quote(name));
      return "/usr/bin/" + name;
    };
    return Core::New(std::move(d), std::move(h));
  }

  std::vector<Event> install(InstallOpts opts = {}, Context ctx = Context::Background()) {
    // The Core has no other owner here and its local pointer is gone after this statement; the
    // operation keeps it alive through the shared_from_this() passed to Start. Drain() then
    // collects the events.
    auto q = core()->InstallGitea(ctx, std::move(opts));
    return Drain(q);
  }
  std::vector<Event> upgrade(InstallOpts opts = {}) {
    auto q = core()->UpgradeGitea(Context::Background(), std::move(opts));
    return Drain(q);
  }

  std::string binaryBytes() const { return root_.Read(fs::relative(paths_.Binary, root_.path()).string()); }
  // TempDir's Read, Write and Mode take paths below the root, while Paths holds full ones:
  // "/tmp/x/etc/gitea/app.ini" under "/tmp/x" becomes "etc/gitea/app.ini".
  std::string rel(const std::string& p) const { return fs::relative(p, root_.path()).string(); }
  // Uses the account as its own group and the data directory as home, just as seedInstall() does,
  // so an upgrade that changes nothing else gives the same text.
  std::string renderedUnit(const std::string& user, const std::string& config, const std::string& work) const {
    return *gitea::RenderUnit({.User = user, .Group = user, .Home = work, .WorkingDirectory = work,
                               .BinaryPath = paths_.Binary, .ConfigPath = config});
  }

  // The first member, so the mask is set before the temporary root and everything in it are
  // created. The exact file modes the tests check would otherwise depend on the mask of whoever
  // runs them.
  testkit::UmaskGuard umask_;
  testkit::TempDir root_;
  Paths paths_;
  std::shared_ptr<state::Store> store_;
  // One key for both sides: publish() signs with it and core() gives its public half to the
  // verifier.
  testkit::PgpKey key_ = testkit::MakePgpKey();
  testkit::HttpServer releases_;
  // Declared before units_, which holds a reference to it, so that it is destroyed later.
  fakeGitea gitea_;
  std::shared_ptr<fakeUnits> units_;
  std::shared_ptr<fakeUsers> users_ = std::make_shared<fakeUsers>();
  std::shared_ptr<HealthProber> prober_;
  std::vector<std::string> chowns_;
  std::function<void()> onChown_;
  bool gitMissing_ = false;
};

TEST_F(GiteaInstallTest, FreshInstallPutsEverythingInPlace) {
  auto ev = install({.Version = "1.24.3"});

  ASSERT_EQ(outcome(ev), "Gitea 1.24.3 installed");
  EXPECT_EQ(started(ev), kFreshStages);
  EXPECT_EQ(done(ev), kFreshStages);
  EXPECT_EQ(logs(ev), std::vector<std::string>{"installing Gitea 1.24.3"});
  EXPECT_TRUE(warnings(ev).empty());
  // At least one progress event must carry received bytes; how many there are depends on timing,
  // so the number is not checked.
  EXPECT_TRUE(std::ranges::any_of(ev, [](const Event& e) {
    auto* p = std::get_if<Progress>(&e);
    return p != nullptr && p->Stage == "download" && p->Current > 0;
  }));

  EXPECT_EQ(binaryBytes(), giteaScript("1.24.3"));
  EXPECT_EQ(root_.Mode(rel(paths_.Binary)), 0755u);
  // The executable must be alone in its directory, which proves that no temporary download was
  // left beside it.
  EXPECT_EQ(entries(fs::path(paths_.Binary).parent_path()), std::vector<std::string>{"gitea"});

  // Rendered by the same code the install uses, so this checks that the right paths reach the
  // template, not the wording of app.ini itself.
  auto want = config::RenderDefault(servingDefaults(paths_, {}));
  ASSERT_TRUE(want);
  EXPECT_EQ(root_.Read(rel(paths_.Config)), *want);
  EXPECT_EQ(root_.Mode(rel(paths_.Config)), 0640u);
  for (const auto& dir : {"/etc/gitea", "/var/lib/gitea", "/var/log/gitea"}) {
    EXPECT_EQ(root_.Mode(dir), 0750u) << dir;
  }
  // The three directories come first and app.ini last, once it has been written. The executable is
  // not in the list: the service account is never made its owner.
  EXPECT_EQ(chowns_, (std::vector<std::string>{
                         "git " + root_.Under("/etc/gitea").string(), "git " + paths_.WorkDir,
                         "git " + paths_.LogDir, "git " + paths_.Config}));
  ASSERT_EQ(users_->ensured.size(), 1u);
  EXPECT_EQ(users_->ensured[0].Name, "git");
  EXPECT_TRUE(users_->ensured[0].System);
  EXPECT_EQ(users_->ensured[0].Home, paths_.WorkDir);
  EXPECT_EQ(users_->ensured[0].Shell, "/usr/sbin/nologin");

  EXPECT_EQ(units_->units["gitea.service"], renderedUnit("git", paths_.Config, paths_.WorkDir));
  // The reload has to stand between writing the unit and the restart, or systemd would start from
  // the unit it had loaded before. Enable comes last, after the health check has passed.
  EXPECT_EQ(units_->calls, (std::vector<std::string>{"DeployUnit", "DaemonReload", "Restart", "Enable"}));
  EXPECT_EQ(gitea_.Version(), "1.24.3");
  EXPECT_TRUE(store_->Lock()) << "the lock is free once the queue has closed";
}

TEST_F(GiteaInstallTest, UpgradeInPlaceKeepsAppIniAndSnapshotsTheOldBinary) {
  seedInstall("1.24.2", {});
  useConfigProber();
  const std::string appIni = root_.Read(rel(paths_.Config));

  auto ev = install();

  ASSERT_EQ(outcome(ev), "Gitea v1.24.3 installed");
  std::vector<std::string> stages = kFreshStages;
  // Index 6 of the fresh list is "binary", so the snapshot of the old executable lands between
  // "directories" and "binary", while the old file is still in place.
  stages.insert(stages.begin() + 6, "snapshot");
  EXPECT_EQ(started(ev), stages);
  EXPECT_EQ(done(ev), stages);
  auto lines = logs(ev);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], fmt::format("detected an existing Gitea install (v1.24.2; config {}, data {}) — "
                                  "switching to in-place upgrade semantics",
                                  paths_.Config, paths_.WorkDir));
  EXPECT_EQ(lines[1], "installing Gitea v1.24.3");
  EXPECT_EQ(lines[2], "upgrading Gitea v1.24.2 → v1.24.3 in place");
  ASSERT_TRUE(lines[3].starts_with("snapshot saved to ")) << lines[3];
  EXPECT_EQ(lines[4], "app.ini already exists — keeping it");
  EXPECT_TRUE(warnings(ev).empty());

  std::string saved = lines[3].substr(std::string("snapshot saved to ").size());
  EXPECT_EQ(root_.Read(rel(saved)), giteaScript("1.24.2"));
  EXPECT_EQ(binaryBytes(), giteaScript("1.24.3"));
  EXPECT_EQ(root_.Read(rel(paths_.Config)), appIni);
  // The seeded unit is this system's own rendering, so it is deployed again. A hand-written unit
  // gets no DeployUnit and no DaemonReload unless a rewrite is asked for.
  EXPECT_EQ(units_->calls,
            (std::vector<std::string>{"DeployUnit", "DaemonReload", "Restart", "Enable"}));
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
  // This prober starts out with the default app.ini path, where nothing was seeded. The upgrade
  // can pass its health check only by moving on to the live file under /srv/gitea.
  useConfigProber();

  auto ev = upgrade({.Version = "1.24.3"});

  ASSERT_EQ(outcome(ev), "Gitea 1.24.3 installed") << ::testing::PrintToString(warnings(ev));
  EXPECT_EQ(units_->units["gitea.service"], renderedUnit("gitea", live.config, live.workDir));
  // The numbers are those lookupUser gives for "gitea". Only the directories are handed over; the
  // app.ini that was already there is not touched.
  EXPECT_EQ(chowns_, (std::vector<std::string>{"1001:1002 " + root_.Under("/srv/gitea").string(),
                                               "1001:1002 " + live.workDir, "1001:1002 " + live.logDir}));
  ASSERT_EQ(users_->ensured.size(), 1u);
  EXPECT_EQ(users_->ensured[0].Name, "gitea");
  EXPECT_EQ(users_->ensured[0].Home, live.workDir);
}

TEST_F(GiteaInstallTest, FreshInstallFailingHealthCheckRemovesWhatItCreated) {
  gitea_.Break();

  auto ev = install({.Version = "1.24.3"});

  std::string result = outcome(ev);
  EXPECT_TRUE(result.starts_with("failed: core: health check failed: core: health check timed out after "))
      << result;
  EXPECT_EQ(started(ev).back(), "health check");
  EXPECT_EQ(done(ev).back(), "start");
  EXPECT_EQ(warnings(ev), std::vector<std::string>{"install failed — rolling back"});
  // The rollback undoes the steps in reverse: stop first, then remove the unit, then reload so
  // that systemd forgets it. Enable is missing because the health check failed before that stage.
  EXPECT_EQ(units_->calls, (std::vector<std::string>{"DeployUnit", "DaemonReload", "Restart", "Stop",
                                                     "RemoveUnit", "DaemonReload"}));
  EXPECT_FALSE(units_->units.contains("gitea.service"));
  EXPECT_FALSE(fs::exists(paths_.Binary));
  EXPECT_FALSE(fs::exists(paths_.Config));
  EXPECT_TRUE(fs::is_directory(paths_.WorkDir)) << "directories stay";
}

TEST_F(GiteaInstallTest, UpgradeFailingHealthCheckPutsThePreviousBinaryBack) {
  seedInstall("1.24.2", {});
  useConfigProber();
  const std::string appIni = root_.Read(rel(paths_.Config));
  gitea_.Break();

  auto ev = install({.Version = "1.24.3"});

  EXPECT_TRUE(outcome(ev).starts_with("failed: core: health check failed: ")) << outcome(ev);
  EXPECT_EQ(warnings(ev), std::vector<std::string>{"upgrade failed — rolling back to the previous binary v1.24.2"});
  EXPECT_EQ(binaryBytes(), giteaScript("1.24.2"));
  EXPECT_EQ(root_.Mode(rel(paths_.Binary)), 0755u);
  EXPECT_EQ(root_.Read(rel(paths_.Config)), appIni);
  // The rollback only stops and starts, since the unit already fits the previous executable. The
  // test with the hand-written unit shows the longer sequence, where the unit has to be put back
  // as well.
  EXPECT_EQ(units_->calls, (std::vector<std::string>{"DeployUnit", "DaemonReload", "Restart",
                                                     "Stop", "Start"}));
  // True although the endpoints still answer 503: run() sets it as soon as the restored executable
  // has reported its version.
  EXPECT_TRUE(units_->active);
  EXPECT_EQ(entries(fs::path(paths_.Binary).parent_path()), std::vector<std::string>{"gitea"});
}

// A new executable that crash-loops takes gitea.service past its start
// limit; the rollback clears that before it starts the previous one.
TEST_F(GiteaInstallTest, UpgradeRollbackAfterACrashLoopStartsThePreviousBinary) {
  seedInstall("1.24.2", {});
  useConfigProber();
  // Restart now succeeds on paper and sets the start limit. The rollback's Start would be refused
  // in that state, leaving active false after the Stop, so both final checks depend on the reset
  // coming in between.
  units_->crashLoop = true;

  auto ev = install({.Version = "1.24.3"});

  EXPECT_TRUE(outcome(ev).starts_with("failed: core: health check failed: ")) << outcome(ev);
  EXPECT_EQ(warnings(ev), std::vector<std::string>{"upgrade failed — rolling back to the previous binary v1.24.2"});
  EXPECT_EQ(units_->calls, (std::vector<std::string>{"DeployUnit", "DaemonReload", "Restart",
                                                     "Stop", "Start"}));
  EXPECT_EQ(units_->resets, std::vector<std::string>{"gitea.service"});
  EXPECT_TRUE(units_->active);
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

  EXPECT_TRUE(outcome(ev).starts_with("failed: core: health check failed: ")) << outcome(ev);
  auto lines = logs(ev);
  // Searched for by its prefix because its place among the log lines is not part of what this test
  // fixes. The rest of the line is the path of the saved copy.
  auto kept = std::ranges::find_if(lines, [](const std::string& l) {
    return l.starts_with("previous gitea.service saved to ");
  });
  ASSERT_NE(kept, lines.end());
  EXPECT_EQ(root_.Read(rel(kept->substr(std::string("previous gitea.service saved to ").size()))), handWritten);
  EXPECT_EQ(warnings(ev), std::vector<std::string>{"upgrade failed — rolling back to the previous binary v1.24.2"});
  EXPECT_EQ(units_->units["gitea.service"], handWritten);
  // The first DeployUnit writes the template and the second puts the hand-written text back. Each
  // needs its own reload before Gitea is started again.
  EXPECT_EQ(units_->calls, (std::vector<std::string>{"DeployUnit", "DaemonReload", "Restart", "Stop",
                                                     "DeployUnit", "DaemonReload", "Start"}));
  EXPECT_EQ(binaryBytes(), giteaScript("1.24.2"));
}

TEST_F(GiteaInstallTest, HandWrittenUnitStaysByteIdenticalWithoutRewrite) {
  const std::string handWritten =
      "[Service]\nUser=git\nWorkingDirectory=" + paths_.WorkDir + "\nExecStart=" + paths_.Binary +
      " web --config " + paths_.Config + "\n";
  seedInstall("1.24.2", {.unit = handWritten});
  useConfigProber();

  auto ev = install({.Version = "1.24.3"});

  ASSERT_EQ(outcome(ev), "Gitea 1.24.3 installed");
  EXPECT_TRUE(contains(logs(ev), "note: the gitea.service unit was not written by this hovrel (hand-written "
                                 "or modified) — it will be preserved, not rewritten"));
  EXPECT_TRUE(contains(logs(ev), "preserving the existing gitea.service (not written by hovrel) — the unit "
                                 "stays byte-identical; pass --rewrite-unit to replace it with hovrel's "
                                 "template"));
  EXPECT_EQ(units_->units["gitea.service"], handWritten);
  // A restart alone is enough to run the new executable when the unit text does not change.
  EXPECT_EQ(units_->calls, (std::vector<std::string>{"Restart", "Enable"}));
}

TEST_F(GiteaInstallTest, UpgradeOnAnEmptyHostFailsAloneWithoutTheLock) {
  // Held for the whole test. If the upgrade tried to take the lock before looking for an install,
  // the outcome would be about the lock and not about the missing Gitea.
  auto held = store_->Lock();
  ASSERT_TRUE(held);

  auto ev = upgrade();

  // A single event means the refusal comes before any stage is announced.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(outcome(ev), fmt::format("failed: core: no Gitea installed at {} — nothing to upgrade; run "
                                     "`hovrel gitea install` first",
                                     paths_.Binary));
}

TEST_F(GiteaInstallTest, CancelDuringDirectoriesLeavesTheExecutableUntouched) {
  seedInstall("1.24.2", {});
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  // Cancels at the first directory handed to "git", a fixed point in the run, so the test needs no
  // timing. Later handovers call it again.
  onChown_ = cancel;

  auto ev = install({.Version = "1.24.3"}, ctx);

  EXPECT_EQ(outcome(ev), "failed: core: operation cancelled: context canceled");
  // The stages under way run on through the snapshot, and the cancellation takes effect before
  // "binary", the first stage that would replace the executable.
  EXPECT_EQ(done(ev).back(), "snapshot");
  EXPECT_FALSE(contains(started(ev), "binary"));
  EXPECT_TRUE(warnings(ev).empty());
  EXPECT_EQ(binaryBytes(), giteaScript("1.24.2"));
  EXPECT_EQ(entries(fs::path(paths_.Binary).parent_path()), std::vector<std::string>{"gitea"})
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
    // Replaces the good 1.24.3 published by the fixture. Both cases share one host, so the logs
    // are cleared as well; the checks below then also show that the first case left nothing
    // behind.
    publish("1.24.3", giteaScript("1.24.3"), c.tamper);
    chowns_.clear();
    units_->calls.clear();

    auto ev = install({.Version = "1.24.3"});

    std::string result = outcome(ev);
    EXPECT_TRUE(result.starts_with("failed: core: downloading Gitea: ")) << result;
    EXPECT_NE(result.find(c.wantIn), std::string::npos) << result;
    EXPECT_EQ(started(ev).back(), "download");
    EXPECT_TRUE(warnings(ev).empty());
    // Holds for a directory that is empty and for one that was never created, since entries()
    // gives an empty list for both.
    EXPECT_TRUE(entries(fs::path(paths_.Binary).parent_path()).empty());
    EXPECT_FALSE(fs::exists(root_.Under("/etc/gitea")));
    EXPECT_TRUE(chowns_.empty());
    EXPECT_TRUE(users_->ensured.empty());
    EXPECT_TRUE(units_->calls.empty());
  }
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
  // Only one directory differs from the live install in each set of paths, so the message can come
  // from that difference alone.
  moved.WorkDir = "/srv/elsewhere";
  Paths otherLogs = paths_;
  otherLogs.LogDir = "/srv/logs";
  const std::vector<Case> cases = {
      {"git missing", false, {}, true,
       "core: `git` is required by Gitea at runtime but not found on PATH — install it first (e.g. "
       "`apt-get install git` on Debian/Ubuntu, `dnf install git` on Rocky/RHEL); auto-install will "
       "land in v0.3 via internal/pkgmgr"},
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
    // A seeded install stays for the cases after it, which is why the case that needs an empty
    // host comes first in the list.
    if (c.seeded) seedInstall("1.24.2", {});
    gitMissing_ = c.gitMissing;

    auto ev = install(c.opts);

    EXPECT_EQ(outcome(ev), "failed: " + c.want);
    EXPECT_TRUE(warnings(ev).empty());
    // None of the cases names a version, so going on would have meant reading the release listing.
    // A count of zero proves that each refusal came before that.
    EXPECT_EQ(releases_.RequestCount("/gitea/"), 0u);
  }
}

TEST_F(GiteaInstallTest, EnableFailureIsOnlyAWarning) {
  units_->failing.insert("Enable");

  auto ev = install({.Version = "1.24.3"});

  EXPECT_EQ(outcome(ev), "Gitea 1.24.3 installed");
  EXPECT_EQ(started(ev).back(), "enable");
  // "enable" was started but never done, yet the outcome is still a success: Gitea is already
  // running and healthy by then, so nothing is rolled back.
  EXPECT_EQ(done(ev).back(), "health check");
  EXPECT_EQ(warnings(ev), std::vector<std::string>{
                              "could not enable gitea.service for boot (systemd: Enable gitea.service: job "
                              "failed) — Gitea is running now but will not start automatically after a "
                              "reboot; enable it manually with `systemctl enable gitea.service`"});
}

}  // namespace
}  // namespace hovrel::core

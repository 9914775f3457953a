#pragma once
// The runner family's tests run in-process under a temporary root: a loopback
// host serving the runner's release list, executables and checksums through
// the real release client and downloader, fake service, user and package
// managers, and a fake container prober.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <ostream>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "internal/adapters/hostfuncs.hpp"
#include "internal/adapters/runner.hpp"
#include "internal/core/core.hpp"
#include "internal/core/operation.hpp"
#include "internal/core/runner/inspect.hpp"
#include "internal/download/fetcher.hpp"
#include "internal/giteaadmin/client.hpp"
#include "internal/runner/client.hpp"
#include "internal/runner/unit.hpp"
#include "internal/state/store.hpp"
#include "internal/testkit/files.hpp"
#include "internal/testkit/httpserver.hpp"
#include "internal/testkit/ops/corefakes.hpp"
#include "internal/testkit/ops/events.hpp"
#include "internal/testkit/root.hpp"
#include "internal/testkit/sha256.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::core {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Context;
using namespace testkit;

// The runner account of the tests: a throw-away account the runner's own
// subprocesses really run as.
inline constexpr uid_t kRunnerUid = 65534;
inline constexpr gid_t kRunnerGid = 65534;

inline bool haveRoot() { return testkit::RunsAsRoot("the account the runner's own subprocesses run as"); }

using Facts = testkit::FileFacts;
inline Facts factsOf(const std::string& path) { return testkit::FactsOf(path); }

// The runner unit's stability as a test sets it; every probe is counted. A
// probe whose operation was cancelled fails, as the real one's wait does.
class FakeRunnerProber final : public RunnerHealthProber {
 public:
  std::optional<std::string> err;
  std::vector<std::string> probed;
  base::Status Probe(const Context& ctx, const std::string& unit) override {
    probed.push_back(unit);
    if (auto e = ctx.Err()) return base::Failf("core: runner health check cancelled: {}", *e);
    if (err) return base::Fail(base::Error(*err));
    return base::Ok();
  }
};

// The host the family's tests and its stage matrices share.
class RunnerHost {
 public:
  RunnerHost() : umask_(022) {
    // The runner's account reaches its executable, work directory and the
    // control files of the fake runner through it.
    fs::permissions(root_.path(), static_cast<fs::perms>(0755));
    paths_ = {root_.Under("/usr/local/bin/gitea-runner"), root_.Under("/var/lib/gitea-runner"),
              root_.Under("/var/log/gitea-runner")};
    store_ = std::make_shared<state::Store>(root_.Under("/var/lib/hovrel"));
    publish("2.0.3", RunnerScript("2.0.3"));
    publish("2.1.0", RunnerScript("2.1.0"));
    releases_.Handle("/api/v1/repos/gitea/runner/releases",
                     {.body = R"([{"tag_name":"v2.2.0-rc.1","prerelease":true},)"
                              R"({"tag_name":"v2.1.0"},{"tag_name":"v2.0.3"}])"});
  }

 protected:
  // The executable of version ("2.1.0", no "v") and its checksum file; a
  // checksum body given replaces the real one.
  void publish(const std::string& version, const std::string& bytes, std::string sumBody = "") {
    std::string file = fmt::format("gitea-runner-{}-linux-{}", version, *runner::HostArch());
    std::string path = fmt::format("/gitea-runner/{}/{}", version, file);
    releases_.Handle(path, {.body = bytes});
    if (sumBody.empty()) sumBody = testkit::Sha256Hex(bytes) + "  " + file + "\n";
    releases_.Handle(path + ".sha256", {.body = sumBody});
  }

  // The units a runner host knows: the runner's under its current and its
  // legacy name, neither installed, and Docker's, installed with its package.
  template <class Manager = FakeSystemd>
  static std::shared_ptr<Manager> hostUnits() {
    auto units = std::make_shared<Manager>("gitea-runner.service", "act_runner.service", "docker.service");
    units->Unit("docker.service").File = "[Service]\nExecStart=/usr/bin/dockerd\n";
    return units;
  }
  void useOpenRC() {
    units_ = hostUnits<FakeOpenRC>();
    kind_ = service::Kind::OpenRC;
  }
  FakeSystemd& systemd() { return dynamic_cast<FakeSystemd&>(*units_); }
  // The runner's unit files by name: every installed unit but Docker's.
  std::map<std::string, std::string> runnerUnitFiles() const {
    auto files = units_->UnitFiles();
    files.erase("docker.service");
    return files;
  }

  std::shared_ptr<Core> core(std::shared_ptr<StageHook> hook = nullptr) {
    Deps d;
    d.RunnerReleases = runner::NewClient(nullptr, BaseOf(releases_) + "/api/v1", BaseOf(releases_));
    d.Fetcher = download::NewHTTPFetcher(nullptr, {.retryPause = 10ms, .stallTimeout = 5s, .progressInterval = 10ms});
    if (afterFetch_) d.Fetcher = std::make_shared<hookedFetcher>(d.Fetcher, afterFetch_);
    d.Units = units_;
    d.InitKind = kind_;
    d.Users = users_;
    d.Store = store_;
    if (withPkgMgr_) d.PkgMgr = pkgs_;
    d.ContainerProber = prober_;
    d.RunnerPaths = paths_;
    d.RunnerRegistrar = registrar_;
    d.RunnerProber = runnerProber_;
    d.RunnerAdmin = runnerAdmin_;
    HostFuncs h;
    h.chownFileToRunner = [this](const std::string& p) -> base::Status {
      chowns_.push_back(p);
      return base::Status{};
    };
    h.runGenerateConfig = adapters::RealHostFuncs().runGenerateConfig;
    h.runDocker = [this](const Context& ctx, const std::vector<std::string>& args) -> CmdOutput {
      std::string line;
      for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
      docker_.push_back(line);
      if (auto e = ctx.Err()) return {"", base::Failf("docker: {}", *e)};
      if (dockerFails_) return {"Error response from daemon: manifest unknown\n", base::Failf("exit status 1")};
      return {"pulled\n", base::Status{}};
    };
    h.chownTo = [this](const std::string& p, int uid, int gid) -> base::Status {
      chowns_.push_back(fmt::format("{}:{} {}", uid, gid, p));
      return base::Status{};
    };
    h.lookupUser = [](const std::string& name) -> base::Result<Account> {
      if (name == "gitea-runner") {
        return Account{std::to_string(kRunnerUid), std::to_string(kRunnerGid), "/var/lib/gitea-runner",
                       {std::to_string(kRunnerGid)}};
      }
      if (name == "ci") return Account{"1500", "1501", "/home/ci"};
      if (name == "root") return Account{"0", "0", "/root", {"0"}};
      return base::Failf("user: unknown user {}", name);
    };
    h.runBinary = [this](const Context& ctx, const std::string& exe, const std::vector<std::string>& args,
                         const std::optional<base::Credential>& runAs) {
      runAs_.push_back(runAs ? std::optional<uid_t>(runAs->Uid) : std::nullopt);
      return adapters::RealHostFuncs().runBinary(ctx, exe, args, runAs);  // the fake runner answers "--version"
    };
    return Core::New(std::move(d), std::move(h), std::move(hook));
  }

  std::vector<Event> install(RunnerInstallOpts opts, Context ctx = Context::Background()) {
    auto q = core()->InstallRunner(ctx, std::move(opts));
    return Drain(q);
  }

  // A runner that also registers and generates its config, steered by files
  // in control(): "version-text", "version-fail", "version-sleep" (seconds),
  // "gen-fail", "gen-empty", "gen-plant" (a script "generate-config" runs
  // first), "register-fail". "register" leaves its argv,
  // working directory, ids ("uid:groups") and the token file's mode, owner
  // and bytes there; "generate-config" its uid and working directory.
  std::string control() const { return root_.Under("/control").string(); }
  // An empty control directory the runner's account can write into.
  void resetControl() {
    fs::remove_all(control());
    ensureControl();
  }
  void ensureControl() {
    fs::create_directories(control());
    fs::permissions(control(), static_cast<fs::perms>(0777));
  }
  // A work directory as the install leaves it: the runner account's, 0750.
  void makeWorkDir(const std::string& dir = "") {
    const std::string d = dir.empty() ? paths_.WorkDir : dir;
    fs::create_directories(d);
    if (::chown(d.c_str(), kRunnerUid, kRunnerGid) != 0) throw std::runtime_error("chown " + d);
    fs::permissions(d, static_cast<fs::perms>(0750));
  }
  void writeFakeRunner(const std::string& version, const std::string& binary = "") {
    ensureControl();
    std::string script = fmt::format(R"SH(#!/bin/sh
d='{0}'
case "$1" in
--version)
  [ -f "$d/version-sleep" ] && sleep "$(cat "$d/version-sleep")"
  [ -f "$d/version-fail" ] && exit 1
  if [ -f "$d/version-text" ]; then cat "$d/version-text"; else echo "gitea-runner version v{1}"; fi ;;
generate-config)
  id -u > "$d/gen.uid"
  pwd > "$d/gen.cwd"
  [ -f "$d/gen-plant" ] && sh "$d/gen-plant"
  [ -f "$d/gen-fail" ] && {{ echo "config template broken" >&2; exit 3; }}
  [ -f "$d/gen-empty" ] && exit 0
  printf 'log:\n  level: info\nrunner:\n  capacity: 1\n' ;;
register)
  pwd > "$d/register.cwd"
  echo "$(id -u):$(id -G)" > "$d/register.ids"
  : > "$d/register.argv"
  for a in "$@"; do printf '%s\n' "$a" >> "$d/register.argv"; done
  tok=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --token) tok="$2"; shift ;;
      --token-file) stat -c %a "$2" > "$d/tokenfile.mode"; stat -c %u:%g "$2" > "$d/tokenfile.owner"; cat "$2" > "$d/tokenfile.bytes"; tok="$(cat "$2")"; shift ;;
    esac
    shift
  done
  if [ -f "$d/register-fail" ]; then echo "Error: registration token $tok is not valid" >&2; exit 1; fi
  printf '{{"id":1,"uuid":"uuid-1","token":"runner-secret"}}\n' > .runner ;;
esac
)SH",
                                     control(), version);
    std::string path = binary.empty() ? paths_.Binary : binary;
    root_.Write(rel(path), script, 0755);
  }
  void setControl(const std::string& name, const std::string& content = "") {
    ensureControl();
    root_.Write(rel(control() + "/" + name), content, 0644);
  }
  std::string controlFile(const std::string& name) const { return root_.Read(rel(control() + "/" + name)); }

  std::string rel(const std::string& p) const { return fs::relative(p, root_.path()).string(); }
  void writeBinary(const std::string& version) { root_.Write(rel(paths_.Binary), RunnerScript(version), 0755); }
  // Our unit for the default paths (or the given DOCKER_HOST).
  std::string ourUnit(const std::string& dockerHost = "", const std::string& binary = "") const {
    return *runner::RenderUnit({.User = "gitea-runner",
                                .Group = "gitea-runner",
                                .Home = paths_.WorkDir,
                                .WorkingDirectory = paths_.WorkDir,
                                .BinaryPath = binary.empty() ? paths_.Binary : binary,
                                .DockerHost = dockerHost});
  }

  testkit::UmaskGuard umask_;
  testkit::TempDir root_;
  RunnerPaths paths_;
  std::shared_ptr<state::Store> store_;
  testkit::HttpServer releases_;
  service::Kind kind_ = service::Kind::Systemd;
  std::shared_ptr<FakeServiceManager> units_ = hostUnits();
  std::shared_ptr<FakeUsers> users_ = std::make_shared<FakeUsers>();
  std::shared_ptr<FakePkgMgr> pkgs_ = std::make_shared<FakePkgMgr>();
  bool withPkgMgr_ = true;
  std::shared_ptr<FakeContainerProber> prober_ = std::make_shared<FakeContainerProber>();
  std::vector<std::string> chowns_;
  std::vector<std::string> docker_;
  bool dockerFails_ = false;
  std::shared_ptr<RunnerRegistrar> registrar_ = adapters::NewExecRegistrar();
  std::shared_ptr<FakeRunnerProber> runnerProber_ = std::make_shared<FakeRunnerProber>();
  std::shared_ptr<giteaadmin::Client> runnerAdmin_;  // none unless a test gives one
  // Whom each run of the runner's executable ran as (nullopt: root).
  std::vector<std::optional<uid_t>> runAs_;
  // A hook after each verified download (the executable's, not its checksum
  // file's).
  std::function<void()> afterFetch_;

 private:
  class hookedFetcher final : public download::Fetcher {
   public:
    hookedFetcher(std::shared_ptr<download::Fetcher> inner, std::function<void()> after)
        : inner_(std::move(inner)), after_(std::move(after)) {}
    base::Result<std::string> Fetch(const Context& ctx, const std::string& url,
                                    const download::FetchOpts& opts) override {
      auto r = inner_->Fetch(ctx, url, opts);
      if (r && !opts.SHA256.empty()) after_();
      return r;
    }

   private:
    std::shared_ptr<download::Fetcher> inner_;
    std::function<void()> after_;
  };
};

class RunnerCoreTest : public ::testing::Test, public RunnerHost {};

}  // namespace hovrel::core

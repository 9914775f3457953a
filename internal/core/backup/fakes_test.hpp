#pragma once
// The host the backup and restore tests run on: Gitea and runner files under
// a temporary root, a real state store, the shared fake service manager, and
// a prober whose answer the test scripts.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/adapters/hostfuncs.hpp"
#include "internal/base/atomicfile.hpp"
#include "internal/core/core.hpp"
#include "internal/core/operation.hpp"
#include "internal/state/store.hpp"
#include "internal/testkit/ops/corefakes.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::core {

namespace fs = std::filesystem;
using base::Context;
using service::Scope;

inline std::string readText(const fs::path& p) { return base::ReadFile(p).value_or("<unreadable>"); }

// Healthy exactly when gitea.service runs and app.ini holds no "broken";
// a cancelled caller gets no answer, as from the real poll.
class scriptedProber final : public HealthProber {
 public:
  scriptedProber(const testkit::FakeServiceManager& units, std::string config)
      : units_(units), config_(std::move(config)) {}
  int pings = 0;
  std::function<void()> onPing;  // runs at every ping, before the answer
  base::Status Ping(const Context& ctx) override {
    ++pings;
    if (onPing) onPing();
    if (auto s = ctx.Check(); !s) return base::Failf("core: ping cancelled: {}", s.error());
    std::error_code ec;
    std::string text = fs::exists(config_, ec) ? readText(config_) : "";
    if (!units_.ActiveUnits().contains("gitea.service")) {
      return base::Failf("core: ping timed out after 60s: connection refused");
    }
    if (text.find("broken") != std::string::npos) return base::Failf("core: ping timed out after 60s: 503 Service Unavailable");
    return base::Ok();
  }
  base::Status Probe(const Context& ctx, const gitea::Version&) override { return Ping(ctx); }
  std::shared_ptr<HealthProber> ForConfig(const std::string&) override { return nullptr; }

 private:
  const testkit::FakeServiceManager& units_;
  std::string config_;
};

inline const std::string kRunnerUnitText =
    "[Unit]\nDescription=Gitea Actions runner\n\n[Service]\nExecStart=/usr/local/bin/gitea-runner daemon\n";

struct backupHost {
  testkit::TempDir root;
  Paths paths;
  RunnerPaths runnerPaths;
  std::shared_ptr<testkit::FakeServiceManager> units;
  std::shared_ptr<state::Store> store;
  std::shared_ptr<scriptedProber> prober;

  explicit backupHost(bool inspector = true) {
    paths = {root.Under("/usr/local/bin/gitea").string(), root.Under("/etc/gitea/app.ini").string(),
             root.Under("/etc/gitea/secrets.ini").string(), root.Under("/var/lib/gitea").string(),
             root.Under("/var/log/gitea").string()};
    runnerPaths = {root.Under("/usr/local/bin/gitea-runner").string(),
                   root.Under("/var/lib/gitea-runner").string(),
                   root.Under("/var/log/gitea-runner").string()};
    // The host knows Gitea's unit and the runner's, neither installed yet.
    if (inspector) {
      units = std::make_shared<testkit::FakeSystemd>("gitea.service", "gitea-runner.service");
    } else {
      units = std::make_shared<testkit::FakeOpenRC>("gitea.service", "gitea-runner.service");
    }
    store = std::make_shared<state::Store>(root.Under("/var/lib/hovrel"));
    prober = std::make_shared<scriptedProber>(*units, paths.Config);
  }
  testkit::FakeSystemd& systemd() { return dynamic_cast<testkit::FakeSystemd&>(*units); }

  // hook: the stage tests', none otherwise.
  std::shared_ptr<Core> core(std::shared_ptr<StageHook> hook = nullptr) {
    Deps d;
    d.Units = units;
    d.InitKind = dynamic_cast<testkit::FakeSystemd*>(units.get()) ? service::Kind::Systemd : service::Kind::OpenRC;
    d.Store = store;
    d.Prober = prober;
    d.Paths = paths;
    d.RunnerPaths = runnerPaths;
    HostFuncs h;
    h.runBinary = adapters::RealHostFuncs().runBinary;  // the planted Gitea only prints its version
    return Core::New(std::move(d), std::move(h), std::move(hook));
  }

  // A running Gitea: executable, app.ini, secrets file and a custom
  // directory holding a subdirectory and a link.
  void plantGitea() {
    root.Write("/usr/local/bin/gitea", testkit::GiteaScript("1.24.0"), 0755);
    root.Write("/etc/gitea/app.ini", "[server]\nHTTP_PORT = 3000\n", 0640);
    root.Write("/etc/gitea/secrets.ini", "SECRET_KEY = s3cret\n", 0600);
    root.Write("/var/lib/gitea/custom/templates/home.tmpl", "<h1>home</h1>\n", 0644);
    root.Write("/var/lib/gitea/custom/public/robots.txt", "User-agent: *\n", 0640);
    fs::permissions(root.Under("/var/lib/gitea/custom"), fs::perms(0750));
    fs::create_symlink("templates/home.tmpl", root.Under("/var/lib/gitea/custom/home-link"));
    // What the unit runs is this root's, so that what it was started on can
    // be told apart from what a restore put back.
    units->Unit("gitea.service").File = fmt::format("[Service]\nExecStart={} web --config {}\n", paths.Binary, paths.Config);
    units->Unit("gitea.service").Active = true;
  }
  void plantRunner(bool dind = false) {
    root.Write("/var/lib/gitea-runner/.runner", "{\"uuid\": \"r-1\"}\n", 0600);
    root.Write("/var/lib/gitea-runner/config.yaml", "runner:\n  capacity: 1\n", 0644);
    if (dind) root.Write("/var/lib/gitea-runner/registration.env", "TOKEN=x\n", 0600);
    units->Unit("gitea-runner.service").File = kRunnerUnitText;
    units->Unit("gitea-runner.service").Config = runnerPaths.WorkDir + "/config.yaml";
    units->Unit("gitea-runner.service").Active = true;
  }

  std::vector<Event> backup(BackupOpts opts = {}) {
    auto q = core()->Backup(Context::Background(), std::move(opts));
    return Drain(q);
  }
  std::vector<Event> restore(const std::string& id, const Context& ctx = Context::Background(),
                             std::shared_ptr<StageHook> hook = nullptr) {
    auto q = core(std::move(hook))->Restore(ctx, {.ID = id});
    return Drain(q);
  }
  // The id a successful backup names in its Done.
  std::string takeBackup() {
    auto ev = backup();
    std::string out = testkit::Outcome(ev);
    EXPECT_TRUE(out.starts_with("backup ")) << out;
    return out.substr(7, out.find(' ', 7) - 7);
  }
  fs::path backupDir(const std::string& id) const { return root.Under("/var/lib/hovrel/backups/" + id); }
  std::vector<std::string> backupsOnDisk() const { return testkit::DirEntries(root.Under("/var/lib/hovrel/backups")); }
};

// What a restore may change: every file under the root but the state
// directory, and the units with their states.
inline std::vector<std::string> treeState(const fs::path& dir);
inline std::vector<std::string> hostState(const backupHost& h) {
  std::vector<std::string> out;
  for (std::string& e : treeState(h.root.path())) {
    if (!e.starts_with("var/lib/hovrel")) out.push_back(std::move(e));
  }
  for (const auto& [name, text] : h.units->UnitFiles()) out.push_back("unit " + name + ": " + text);
  for (const auto& name : h.units->ActiveUnits()) out.push_back("active " + name);
  return out;
}

// Every entry under dir: path, type, permission bits, owner, and content or
// link text; two equal listings mean an unchanged tree.
inline void walkState(const fs::path& dir, const fs::path& rel, std::vector<std::string>& out) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir / rel, ec)) {
    const fs::path r = rel / e.path().filename();
    struct stat st {};
    if (::lstat((dir / r).c_str(), &st) != 0) continue;
    std::string what = "dir";
    if (S_ISLNK(st.st_mode)) what = "-> " + fs::read_symlink(dir / r, ec).string();
    else if (S_ISREG(st.st_mode)) what = readText(dir / r);
    out.push_back(fmt::format("{} {:o} {}:{} {}", r.string(), st.st_mode & 07777, st.st_uid, st.st_gid, what));
    if (S_ISDIR(st.st_mode)) walkState(dir, r, out);
  }
}

inline std::vector<std::string> treeState(const fs::path& dir) {
  std::vector<std::string> out;
  walkState(dir, "", out);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace hovrel::core

#pragma once
// Fakes the core's operation tests share: a stand-in Gitea that answers its
// version and health endpoints on the loopback address once gitea.service
// starts it on the shared fake service manager, users, keys, packages, and
// readers of an event list.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapters/health.hpp"
#include "internal/base/process.hpp"
#include "internal/core/event.hpp"
#include "internal/core/gitea/inspect.hpp"
#include "internal/core/ports.hpp"
#include "internal/core/versionpatterns.hpp"
#include "internal/dockerprobe/prober.hpp"
#include "internal/gitea/keyprovider.hpp"
#include "internal/gitea/unit.hpp"
#include "internal/osuser/manager.hpp"
#include "internal/pkgmgr/pkgmgr.hpp"
#include "internal/secrets/generator.hpp"
#include "internal/service/service.hpp"
#include "internal/testkit/httpserver.hpp"
#include "internal/testkit/ops/servicemanager.hpp"

namespace hovrel::testkit {

namespace fs = std::filesystem;
using base::Context;
using core::Done;
using core::Event;
using core::Failed;
using core::LogLine;
using core::StageDone;
using core::StageStarted;
using core::Warning;
using service::Scope;

// How long the port-mapped prober polls, and how often.
inline constexpr auto kFakeProbeTimeout = std::chrono::milliseconds(400);
inline constexpr auto kFakeProbeInterval = std::chrono::milliseconds(20);

inline std::string BaseOf(const testkit::HttpServer& srv) {
  std::string u = srv.Url("/");
  return u.substr(0, u.size() - 1);
}

// A stand-in Gitea executable: it only knows its version.
inline std::string GiteaScript(std::string_view version) {
  return fmt::format(
      "#!/bin/sh\n"
      "case \"$1\" in --version) echo \"Gitea version {} built with GNU Make 4.3, go1.24.4 : "
      "bindata, sqlite, sqlite_unlock_notify\";; esac\n",
      version);
}

// The started Gitea: answers on the loopback address while it runs, with the
// version of the executable it was started from.
class FakeGitea {
 public:
  FakeGitea() {
    auto answer = [this](bool versionEndpoint) {
      return [this, versionEndpoint](const testkit::RecordedRequest&) {
        std::lock_guard g(mu_);
        if (!running_ || broken_) return testkit::Route{.status = 503, .body = "starting"};
        if (!versionEndpoint) return testkit::Route{.body = "{\"status\":\"pass\"}"};
        return testkit::Route{.body = fmt::format("{{\"version\":\"{}\"}}", version_)};
      };
    };
    srv_.Handle("/api/v1/version", {.dynamic = answer(true)});
    srv_.Handle("/api/healthz", {.dynamic = answer(false)});
  }

  int Port() const {
    std::string base = BaseOf(srv_);
    return std::stoi(base.substr(base.rfind(':') + 1));
  }
  std::string Base() const { return BaseOf(srv_); }
  // Where the health prober reaches it when it listens on appIniPort.
  std::string UrlFor(int appIniPort) const {
    std::lock_guard g(mu_);
    // Nothing listens on port 1 of the loopback address: refused at once.
    return running_ && appIniPort == boundPort_ ? Base() : "http://127.0.0.1:1";
  }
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
    std::lock_guard g(mu_);
    broken_ = true;
  }
  std::string Version() const {
    std::lock_guard g(mu_);
    return running_ ? version_ : "";
  }

 private:
  testkit::HttpServer srv_;
  mutable std::mutex mu_;
  bool running_ = false;
  bool broken_ = false;
  std::string version_;
  int boundPort_ = 0;
};

// Makes gitea.service of units run gitea, as systemd runs what the unit
// names: a start runs the unit's executable (default binary when the unit
// names none) and serves on the port of the unit's app.ini (default config);
// a stop halts it. The unit grants no capability.
inline void RunGitea(FakeServiceManager& units, FakeGitea& gitea, std::string defaultBinary,
                     std::string defaultConfig) {
  FakeUnit& unit = units.Declare(gitea::kUnitName);
  unit.Properties["AmbientCapabilities"] = service::PropertyValue{uint64_t{0}};
  unit.OnStart = [&unit, &gitea, defaultBinary = std::move(defaultBinary),
                  defaultConfig = std::move(defaultConfig)]() -> base::Status {
    std::string binary = defaultBinary, config = defaultConfig;
    auto facts = core::parseUnitFacts(unit.File.value_or(""));
    if (!facts.Binary.empty()) binary = facts.Binary;
    if (!facts.ConfigPath.empty()) config = facts.ConfigPath;
    auto out = base::Run(Context::Background(),
                         {.name = binary, .args = {"--version"}, .mode = base::OutputMode::Combined});
    auto version = core::firstMatch(core::giteaVersionRe(), out.output.out);
    if (!out.status || !version) return base::Failf("systemd: {}: exited", gitea::kUnitName);
    gitea.Run(*version, adapters::ResolveProbeTarget(config).port);
    return base::Ok();
  };
  unit.OnStop = [&gitea] { gitea.Halt(); };
}

// Answers each Ping (and Probe) with the next scripted status, success once
// they run out.
class ScriptedProber final : public core::HealthProber {
 public:
  std::deque<base::Status> pings;
  std::function<void()> onPing;
  int calls = 0;

  base::Status Ping(const Context&) override {
    ++calls;
    if (onPing) onPing();
    if (pings.empty()) return base::Ok();
    base::Status s = pings.front();
    pings.pop_front();
    return s;
  }
  base::Status Probe(const Context& ctx, const gitea::Version&) override { return Ping(ctx); }
  std::shared_ptr<core::HealthProber> ForConfig(const std::string&) override { return nullptr; }
};

// Reaches the fake Gitea wherever app.ini says it listens, through the real
// probe loop; needed where app.ini names a port the test cannot bind (3000).
class PortMappedProber final : public core::HealthProber {
 public:
  PortMappedProber(std::string configPath, const FakeGitea& gitea)
      : configPath_(std::move(configPath)), gitea_(gitea) {}
  base::Status Ping(const Context& ctx) override { return http()->Ping(ctx); }
  base::Status Probe(const Context& ctx, const gitea::Version& want) override {
    return http()->Probe(ctx, want);
  }
  std::shared_ptr<core::HealthProber> ForConfig(const std::string&) override { return nullptr; }

 private:
  std::unique_ptr<adapters::HttpHealthProber> http() const {
    return std::make_unique<adapters::HttpHealthProber>(nullptr, gitea_.UrlFor(adapters::ResolveProbeTarget(configPath_).port),
                                              kFakeProbeTimeout, kFakeProbeInterval);
  }
  std::string configPath_;
  const FakeGitea& gitea_;
};

class FakeUsers final : public osuser::Manager {
 public:
  std::vector<osuser::User> ensured;
  std::vector<std::string> grouped;  // "user group", in order
  bool failAddToGroup = false;
  base::Status AddUserToGroup(const Context&, const std::string& user, const std::string& group) override {
    grouped.push_back(user + " " + group);
    if (failAddToGroup) return base::Failf("osuser: usermod -aG {} {}: exit status 6", group, user);
    return base::Ok();
  }
  base::Status EnsureUser(const Context&, const osuser::User& u) override {
    ensured.push_back(u);
    return base::Ok();
  }
};

class TestKeys final : public gitea::KeyProvider {
 public:
  explicit TestKeys(std::string armored) : armored_(std::move(armored)) {}
  std::vector<std::string> VerificationKeys(const Context&) override { return {armored_}; }

 private:
  std::string armored_;
};

enum class Tamper { None, Checksum, Signature };

// --- Runner family ----------------------------------------------------------

// A stand-in runner executable: it only knows its version.
inline std::string RunnerScript(std::string_view version) {
  return fmt::format(
      "#!/bin/sh\ncase \"$1\" in --version) echo \"gitea-runner version v{}\";; esac\n", version);
}

// The host's distribution and packages; Install marks packages installed.
class FakePkgMgr final : public pkgmgr::Manager {
 public:
  pkgmgr::Distro distro = pkgmgr::Distro::Debian;
  pkgmgr::Family family = pkgmgr::Family::Debian;
  std::string versionID = "12";
  std::set<std::string> installed;
  std::vector<std::string> calls;  // "Install a b", "AddYumRepo url", "IsInstalled p"
  std::set<std::string> failing;   // "Detect", "DetectFamily", "DistroVersionID", "IsInstalled", "Install", "AddYumRepo"

  base::Status AddYumRepo(const Context&, const std::string& url) override {
    calls.push_back("AddYumRepo " + url);
    if (failing.contains("AddYumRepo")) return base::Failf("pkgmgr: dnf config-manager: exit status 1");
    return base::Ok();
  }
  base::Result<pkgmgr::Distro> Detect() override {
    if (failing.contains("Detect")) return base::Failf("pkgmgr: reading /etc/os-release: denied");
    return distro;
  }
  base::Result<pkgmgr::Family> DetectFamily() override {
    if (failing.contains("DetectFamily")) return base::Failf("pkgmgr: reading /etc/os-release: denied");
    return family;
  }
  base::Result<std::string> DistroVersionID() override {
    if (failing.contains("DistroVersionID")) return base::Failf("pkgmgr: reading /etc/os-release: denied");
    return versionID;
  }
  base::Status Install(const Context&, const std::vector<std::string>& packages) override {
    std::string entry = "Install";
    for (const auto& p : packages) entry += " " + p;
    calls.push_back(entry);
    if (failing.contains("Install")) return base::Failf("pkgmgr: apt-get install: exit status 100");
    installed.insert(packages.begin(), packages.end());
    return base::Ok();
  }
  base::Result<bool> IsInstalled(const std::string& pkg) override {
    calls.push_back("IsInstalled " + pkg);
    if (failing.contains("IsInstalled")) return base::Failf("pkgmgr: dpkg-query: broken status file");
    return installed.contains(pkg);
  }
};

// Hands out the same four values on every call, or fail when set.
class FixedGenerator final : public secrets::Generator {
 public:
  secrets::Secrets values{"new-secret-key", "new-internal-token", "new-jwt", "new-lfs-jwt"};
  std::optional<base::Error> fail;
  int calls = 0;
  // Runs as Generate starts: between an operation's checks and its writes.
  std::function<void()> onGenerate;
  base::Result<secrets::Secrets> Generate(const Context& ctx) override {
    ++calls;
    if (onGenerate) onGenerate();
    if (fail) return *fail;
    // Gitea's own executable would be cut short.
    if (auto s = ctx.Check(); !s) return s.error();
    return values;
  }
};

class FakeContainerProber final : public dockerprobe::Prober {
 public:
  std::optional<std::string> probeError;  // set: the egress probe fails with it
  base::Result<uint64_t> freeGB = uint64_t{40};
  int probes = 0;

  base::Result<uint64_t> DiskFreeGB(const std::string&) override { return freeGB; }
  base::Status Probe(const Context&) override {
    ++probes;
    if (probeError) return base::Fail(base::Error(*probeError));
    return base::Ok();
  }
};

inline std::vector<std::string> StagesStarted(const std::vector<Event>& ev) {
  std::vector<std::string> out;
  for (const auto& e : ev) {
    if (auto* s = std::get_if<StageStarted>(&e)) out.push_back(s->Name);
  }
  return out;
}
inline std::vector<std::string> StagesDone(const std::vector<Event>& ev) {
  std::vector<std::string> out;
  for (const auto& e : ev) {
    if (auto* s = std::get_if<StageDone>(&e)) out.push_back(s->Name);
  }
  return out;
}
inline std::vector<std::string> LogLines(const std::vector<Event>& ev) {
  std::vector<std::string> out;
  for (const auto& e : ev) {
    if (auto* l = std::get_if<LogLine>(&e)) out.push_back(l->Msg);
  }
  return out;
}
inline std::vector<std::string> WarningLines(const std::vector<Event>& ev) {
  std::vector<std::string> out;
  for (const auto& e : ev) {
    if (auto* w = std::get_if<Warning>(&e)) out.push_back(w->Msg);
  }
  return out;
}
// The final event's text: the Done summary, or "failed: " and the error.
inline std::string Outcome(const std::vector<Event>& ev) {
  if (ev.empty()) return "<no events>";
  if (auto* d = std::get_if<Done>(&ev.back())) return d->Summary;
  if (auto* f = std::get_if<Failed>(&ev.back())) return "failed: " + f->Err.Message();
  return "<no final event>";
}
inline bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::ranges::find(v, s) != v.end();
}
inline std::vector<std::string> DirEntries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::ranges::sort(out);
  return out;
}

}  // namespace hovrel::testkit

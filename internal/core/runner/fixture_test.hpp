#pragma once
// The runner family's tests run in-process under a temporary root: a loopback
// host serving the runner's release list, executables and checksums through
// the real release client and downloader, fake service, user and package
// managers, and a fake container prober.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "internal/adapters/hostfuncs.hpp"
#include "internal/core/core.hpp"
#include "internal/core/operation.hpp"
#include "internal/core/runner/inspect.hpp"
#include "internal/download/fetcher.hpp"
#include "internal/runner/client.hpp"
#include "internal/runner/unit.hpp"
#include "internal/state/store.hpp"
#include "internal/testkit/httpserver.hpp"
#include "internal/testkit/ops/corefakes.hpp"
#include "internal/testkit/sha256.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::core {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Context;
using namespace testkit;

inline constexpr const char* kRunnerUid = "998";

class RunnerCoreTest : public ::testing::Test {
 protected:
  RunnerCoreTest() : umask_(022) {
    paths_ = {root_.Under("/usr/local/bin/gitea-runner"), root_.Under("/var/lib/gitea-runner"),
              root_.Under("/var/log/gitea-runner")};
    store_ = std::make_shared<state::Store>(root_.Under("/var/lib/hovrel"));
    publish("2.0.3", RunnerScript("2.0.3"));
    publish("2.1.0", RunnerScript("2.1.0"));
    releases_.Handle("/api/v1/repos/gitea/runner/releases",
                     {.body = R"([{"tag_name":"v2.2.0-rc.1","prerelease":true},)"
                              R"({"tag_name":"v2.1.0"},{"tag_name":"v2.0.3"}])"});
  }

  // The executable of version ("2.1.0", no "v") and its checksum file; a
  // checksum body given replaces the real one.
  void publish(const std::string& version, const std::string& bytes, std::string sumBody = "") {
    std::string file = fmt::format("gitea-runner-{}-linux-{}", version, *runner::HostArch());
    std::string path = fmt::format("/gitea-runner/{}/{}", version, file);
    releases_.Handle(path, {.body = bytes});
    if (sumBody.empty()) sumBody = testkit::Sha256Hex(bytes) + "  " + file + "\n";
    releases_.Handle(path + ".sha256", {.body = sumBody});
  }

  void useOpenRC() {
    units_ = std::make_shared<FakeOpenRC>();
    kind_ = service::Kind::OpenRC;
  }
  FakeSystemd& systemd() { return dynamic_cast<FakeSystemd&>(*units_); }

  std::shared_ptr<Core> core() {
    Deps d;
    d.RunnerReleases = runner::NewClient(nullptr, BaseOf(releases_) + "/api/v1", BaseOf(releases_));
    d.Fetcher = download::NewHTTPFetcher(nullptr, {.retryPause = 10ms, .stallTimeout = 5s, .progressInterval = 10ms});
    d.Units = units_;
    d.InitKind = kind_;
    d.Users = users_;
    d.Store = store_;
    if (withPkgMgr_) d.PkgMgr = pkgs_;
    d.ContainerProber = prober_;
    d.RunnerPaths = paths_;
    HostFuncs h;
    h.chownToRunner = [this](const std::string& p) -> base::Status {
      chowns_.push_back(p);
      if (onChown_) onChown_();
      return base::Status{};
    };
    h.chownTo = [this](const std::string& p, int uid, int gid) -> base::Status {
      chowns_.push_back(fmt::format("{}:{} {}", uid, gid, p));
      return base::Status{};
    };
    h.lookupUser = [](const std::string& name) -> base::Result<Account> {
      if (name == "gitea-runner") return Account{kRunnerUid, "997", "/var/lib/gitea-runner"};
      if (name == "ci") return Account{"1500", "1501", "/home/ci"};
      return base::Failf("user: unknown user {}", name);
    };
    h.runBinary = adapters::RealHostFuncs().runBinary;  // the fake runner answers "--version"
    return Core::New(std::move(d), std::move(h));
  }

  std::vector<Event> install(RunnerInstallOpts opts, Context ctx = Context::Background()) {
    auto q = core()->InstallRunner(ctx, std::move(opts));
    return Drain(q);
  }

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
  std::shared_ptr<FakeServiceManager> units_ = std::make_shared<FakeSystemd>();
  std::shared_ptr<FakeUsers> users_ = std::make_shared<FakeUsers>();
  std::shared_ptr<FakePkgMgr> pkgs_ = std::make_shared<FakePkgMgr>();
  bool withPkgMgr_ = true;
  std::shared_ptr<FakeContainerProber> prober_ = std::make_shared<FakeContainerProber>();
  std::vector<std::string> chowns_;
  std::function<void()> onChown_;
};

}  // namespace hovrel::core

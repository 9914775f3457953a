#include "internal/core/core.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/services.hpp"
#include "internal/core/tables.hpp"
#include "internal/gitea/embedded.hpp"
#include "internal/gitea/keyprovider.hpp"
#include "internal/state/store.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::core {
namespace {

using base::Context;

class fakeReleases final : public ReleaseSource {
 public:
  base::Result<std::vector<gitea::Version>> answer;
  int calls = 0;
  base::Result<gitea::Asset> Asset(const gitea::Version&, const std::string&) override { return gitea::Asset{}; }
  base::Result<gitea::Version> LatestVersion(const Context&) override { return "v1.27.0"; }
  base::Result<std::vector<gitea::Version>> Versions(const Context&) override {
    ++calls;
    return answer;
  }
};

TEST(Core, NewFillsTheBuiltInKeyAndHostFunctions) {
  auto core = Core::New(Deps{});
  ASSERT_TRUE(core->deps().Keys);
  auto keys = core->deps().Keys->VerificationKeys(Context::Background());
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], gitea::embedded::ReleaseSigningKey());
  EXPECT_TRUE(core->host().chownToService && core->host().runBinary && core->host().interfaceAddrs);

  HostFuncs mine;
  mine.lookPath = [](const std::string&) -> base::Result<std::string> { return "/fake/git"; };
  auto withHost = Core::New(Deps{}, mine);
  EXPECT_EQ(*withHost->host().lookPath("git"), "/fake/git");
  EXPECT_TRUE(withHost->host().runDocker);
}

TEST(Core, DefaultPathsAreTheDocumentedLocations) {
  auto p = DefaultPaths();
  EXPECT_EQ(p.Binary, "/usr/local/bin/gitea");
  EXPECT_EQ(p.Config, "/etc/gitea/app.ini");
  EXPECT_EQ(p.Secrets, "/etc/gitea/secrets.ini");
  EXPECT_EQ(p.WorkDir, "/var/lib/gitea");
  EXPECT_EQ(p.LogDir, "/var/log/gitea");
  auto r = DefaultRunnerPaths();
  EXPECT_EQ(r.Binary, "/usr/local/bin/gitea-runner");
  EXPECT_EQ(r.WorkDir, "/var/lib/gitea-runner");
  EXPECT_EQ(r.LogDir, "/var/log/gitea-runner");
  EXPECT_EQ(runnerConfigPath(r), "/var/lib/gitea-runner/config.yaml");
  EXPECT_EQ(dindEnvFilePath(r), "/var/lib/gitea-runner/registration.env");
  auto core = Core::New(Deps{});
  EXPECT_EQ(core->paths().Config, "/etc/gitea/app.ini");
}

TEST(Core, ListGiteaVersionsPassesTheSourceThroughWithoutTheLock) {
  testkit::TempDir dir;
  auto store = std::make_shared<state::Store>(dir.Path("state"));
  auto held = store->Lock();
  ASSERT_TRUE(held);
  auto releases = std::make_shared<fakeReleases>();
  auto core = Core::New(Deps{.Releases = releases, .Store = store});

  releases->answer = std::vector<gitea::Version>{"v1.27.0", "v1.26.1"};
  EXPECT_THAT(*core->ListGiteaVersions(Context::Background()), ::testing::ElementsAre("v1.27.0", "v1.26.1"));

  releases->answer = base::Failf("gitea: listing releases: boom");
  auto r = core->ListGiteaVersions(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "gitea: listing releases: boom");
}

TEST(Core, CancelledKeepsTheReason) {
  EXPECT_TRUE(cancelled(Context::Background()));
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  cancel();
  auto s = cancelled(ctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "core: operation cancelled: context canceled");
  EXPECT_TRUE(s.error().Is(base::kCancelled));

  auto [timed, stop] = base::WithTimeout(Context::Background(), std::chrono::nanoseconds(0));
  ASSERT_TRUE(base::SleepFor(timed, std::chrono::seconds(5)).error().Is(base::kDeadlineExceeded));
  EXPECT_EQ(cancelled(timed).error().Message(), "core: operation cancelled: context deadline exceeded");
}

TEST(Tables, VersionPatternsAndSiteLabels) {
  struct Case {
    const RE2& re;
    std::string text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {giteaVersionRe(), "Gitea version 1.22.3 built with GNU Make 4.1", "1.22.3"},
      {giteaVersionRe(), "gitea VERSION v1.27.0+dev", "1.27.0"},
      {giteaVersionRe(), "forgejo 9.0", std::nullopt},
      {runnerVersionRe(), "act_runner version v0.2.11", "0.2.11"},
      {runnerVersionRe(), "gitea-runner version 0.3.0", "0.3.0"},
      {runnerVersionRe(), "Runner Version v1.0.0", "1.0.0"},
      {dindNameRe(), "docker run --rm --name  gitea-runner-dind -v x:/data", "gitea-runner-dind"},
      {dindEnvFileRe(), "--env-file /var/lib/gitea-runner/registration.env --name x",
       "/var/lib/gitea-runner/registration.env"},
      {dindDataVolumeRe(), "-v gitea-runner-data:/data img", "gitea-runner-data"},
  };
  for (const auto& c : cases) EXPECT_EQ(firstMatch(c.re, c.text), c.want) << c.text;

  EXPECT_EQ(siteLabel("two_factor.secret"), "2FA seeds");
  EXPECT_EQ(siteLabel("task.payload_content[*Encrypted]"), "migration task credentials");
  EXPECT_EQ(siteLabel("something.else"), "something.else");
}

TEST(HostFuncs, OwnerChangesNameTheAccountAndThePath) {
  auto host = RealHostFuncs();
  auto u = host.lookupUser("root");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->Uid, "0");
  EXPECT_EQ(host.lookupUser("hovrel-no-such-user").error().Message(), "user: unknown user hovrel-no-such-user");

  auto missing = host.chownTo("/nonexistent/hovrel/x", 0, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "chown /nonexistent/hovrel/x: no such file or directory");
  EXPECT_TRUE(missing.error().IsNotFound());
}

TEST(HostFuncs, OwnerChangeToAMissingAccountNamesTheAccount) {
  auto host = RealHostFuncs();
  struct Case {
    std::string account;
    std::function<base::Status(const std::string&)> chown;
  };
  const Case cases[] = {{"git", host.chownToService}, {"gitea-runner", host.chownToRunner}};
  for (const auto& c : cases) {
    if (host.lookupUser(c.account)) continue;  // the account exists on this machine
    auto s = c.chown("/nonexistent/hovrel/x");
    ASSERT_FALSE(s) << c.account;
    EXPECT_EQ(s.error().Message(),
              fmt::format("looking up the {} user: user: unknown user {}", c.account, c.account));
  }
}

TEST(HostFuncs, RunGenerateConfigReturnsStandardOutputAlone) {
  testkit::TempDir dir;
  auto host = RealHostFuncs();
  struct Case {
    std::string name;
    std::string script;
    std::string wantOut;  // on success
    std::string wantErr;  // empty: success
  };
  const Case cases[] = {
      {"success", "echo \"$1\"; echo 'log: fine' >&2", "generate-config\n", ""},
      {"failure with stderr", "echo partial; echo '  bad flag  ' >&2; exit 2", "",
       "gitea-runner generate-config: exit status 2\nstderr: bad flag"},
      {"failure, blank stderr", "echo partial; echo ' ' >&2; exit 3", "",
       "gitea-runner generate-config: exit status 3"},
  };
  for (const auto& c : cases) {
    auto exe = dir.Write("runner-" + std::to_string(&c - cases), "#!/bin/sh\n" + c.script + "\n", 0755);
    auto r = host.runGenerateConfig(Context::Background(), exe.string());
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.status) << c.name << ": " << r.status.error().Message();
      EXPECT_EQ(r.out, c.wantOut) << c.name;
    } else {
      ASSERT_FALSE(r.status) << c.name;
      EXPECT_EQ(r.status.error().Message(), c.wantErr) << c.name;
    }
  }
}

TEST(HostFuncs, RunBinaryCombinesOutputAndKeepsItOnFailure) {
  auto host = RealHostFuncs();
  auto r = host.runBinary(Context::Background(), "/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(), "exit status 3");
  EXPECT_EQ(r.out, "out\nerr\n");
}

TEST(HostFuncs, ListenTCPBindsAndFreesTheAddress) {
  auto host = RealHostFuncs();
  auto l = host.listenTCP("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_TRUE((*l)->Close());
  EXPECT_FALSE(host.listenTCP("127.0.0.1"));
  auto addrs = host.interfaceAddrs();
  ASSERT_TRUE(addrs);
  EXPECT_THAT(*addrs, ::testing::Contains("127.0.0.1/8"));
  auto resolved = host.lookupHost(Context::Background(), "localhost");
  ASSERT_TRUE(resolved) << resolved.error().Message();
}

TEST(HostFuncs, SelfVerifyLooksForTheVersionInTheOutput) {
  testkit::TempDir dir;
  auto exe = dir.Write("hovrel", "#!/bin/sh\necho 'hovrel v1.5.0 (commit abcdef0, built x)'\n", 0755);
  auto host = RealHostFuncs();
  EXPECT_TRUE(host.selfVerify(Context::Background(), exe.string(), "v1.5.0"));
  EXPECT_TRUE(host.selfVerify(Context::Background(), exe.string(), ""));
  auto wrong = host.selfVerify(Context::Background(), exe.string(), "v1.6.0");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(),
            "expected version v1.6.0 in output, got \"hovrel v1.5.0 (commit abcdef0, built x)\"");
  auto broken = host.selfVerify(Context::Background(), dir.Path("missing").string(), "v1.5.0");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(), ::testing::StartsWith("running " + dir.Path("missing").string() + " --version: "));
}

}  // namespace
}  // namespace hovrel::core

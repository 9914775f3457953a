/*
 * Tests how a Core is put together and the small helpers beside it. Most cases build one through
 * New with only the dependencies they need, then look at its accessors or call a hook. Fakes stand
 * in for the release source and the health prober, and the one state store lives in a temporary
 * directory. The cases share no state, so they can run in any order.
 */
#include "internal/core/core.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/adapters/runner.hpp"
#include "internal/gitea/embedded.hpp"
#include "internal/gitea/keyprovider.hpp"
#include "internal/state/store.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::core {
namespace {

using base::Context;

// Returns whatever a test last stored in answer, so one Core can be taken through a success and
// then a failure without being rebuilt.
class fakeReleases final : public ReleaseSource {
 public:
  // A test must assign this before it asks for the list.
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
  // Exactly one key is expected: a null Keys must bring in the built-in signing key and nothing
  // beside it.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], gitea::embedded::ReleaseSigningKey());
  // Samples three hooks for being set; none is called, because these are the real host functions.
  EXPECT_TRUE(core->host().chownToService && core->host().runBinary && core->host().interfaceAddrs);

  // A hook the caller did give must survive New, which replaces only the empty ones.
  HostFuncs mine;
  mine.lookPath = [](const std::string&) -> base::Result<std::string> { return "/fake/git"; };
  auto withHost = Core::New(Deps{}, mine);
  EXPECT_EQ(*withHost->host().lookPath("git"), "/fake/git");
}

// A test that forgets a hook must never reach the real host through it.
TEST(Core, TestHostFunctionsRefuseEveryHookNotGiven) {
  auto c = Core::New(Deps{}, HostFuncs{});
  const HostFuncs& h = c->host();
  const Context ctx = Context::Background();
  struct Case {
    std::string name;
    base::Status got;
  };
  // Reduces a result of whatever type to a bare status, so hooks that return a value fit the same
  // table as those that return only success or failure.
  auto st = [](const auto& r) -> base::Status {
    if (r) return base::Ok();
    return r.error();
  };
  // The hooks are called while this table is being filled. The ones that run commands report
  // through their status field, and the ones that return a value go through st.
  const Case cases[] = {
      {"chownToService", h.chownToService("/x")},
      {"chownTo", h.chownTo("/x", 0, 0)},
      {"runDocker", h.runDocker(ctx, {"ps"}).status},
      {"runBinary", h.runBinary(ctx, "/bin/true", {}, std::nullopt).status},
      {"runGenerateConfig", h.runGenerateConfig(ctx, "/bin/true", std::nullopt, "").status},
      {"lookPath", st(h.lookPath("sh"))},
      {"lookupUser", st(h.lookupUser("root"))},
      {"selfBinaryPath", st(h.selfBinaryPath())},
      {"selfVerify", h.selfVerify(ctx, "/bin/true", "v1")},
      {"listenTCP", st(h.listenTCP("127.0.0.1:0"))},
      {"lookupHost", st(h.lookupHost(ctx, "localhost"))},
      {"interfaceAddrs", st(h.interfaceAddrs())},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    // The name is part of the expected message, so a hook registered under another hook's name in
    // New fails here.
    EXPECT_EQ(c.got.error().Message(), "host function " + c.name + " not provided in this test");
  }
}

TEST(Core, HealthProberForAsksThePortForTheInstallsOwnAppIni) {
  // Acts like a prober bound to one app.ini: asked for its own path it answers null, asked for
  // another it makes a new prober bound to that one.
  class rebinding final : public HealthProber {
   public:
    explicit rebinding(std::string path) : path_(std::move(path)) {}
    base::Status Ping(const Context&) override { return base::Ok(); }
    base::Status Probe(const Context&, const gitea::Version&) override { return base::Ok(); }
    std::shared_ptr<HealthProber> ForConfig(const std::string& p) override {
      return p == path_ ? nullptr : std::make_shared<rebinding>(p);
    }
    std::string path_;
  };
  auto wired = std::make_shared<rebinding>("/etc/gitea/app.ini");
  auto rebound = HealthProberFor(wired, "/srv/gitea/app.ini");
  // A different path must yield a new object, and the cast below then checks that it is bound to
  // the path that was asked for.
  ASSERT_NE(rebound, wired);
  EXPECT_EQ(static_cast<rebinding&>(*rebound).path_, "/srv/gitea/app.ini");
  // Here ForConfig answers null, and the helper must turn that into the original prober rather
  // than pass the null on.
  EXPECT_EQ(HealthProberFor(wired, "/etc/gitea/app.ini"), wired);
  // With no prober at all the result stays null, and ForConfig is not called.
  EXPECT_EQ(HealthProberFor(nullptr, "/srv/gitea/app.ini"), nullptr);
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
  // Both files are derived from the runner's work directory, so they move with it.
  EXPECT_EQ(runnerConfigPath(r), "/var/lib/gitea-runner/config.yaml");
  EXPECT_EQ(dindEnvFilePath(r), "/var/lib/gitea-runner/registration.env");
  auto core = Core::New(Deps{});
  EXPECT_EQ(core->paths().Config, "/etc/gitea/app.ini");
}

TEST(Core, ListGiteaVersionsPassesTheSourceThroughWithoutTheLock) {
  testkit::TempDir dir;
  auto store = std::make_shared<state::Store>(dir.Path("state"));
  // The lock stays held to the end of the test, so a listing that tried to take it would run into
  // it.
  auto held = store->Lock();
  ASSERT_TRUE(held);
  auto releases = std::make_shared<fakeReleases>();
  auto core = Core::New(Deps{.Releases = releases, .Store = store});

  releases->answer = std::vector<gitea::Version>{"v1.27.0", "v1.26.1"};
  EXPECT_THAT(*core->ListGiteaVersions(Context::Background()), ::testing::ElementsAre("v1.27.0", "v1.26.1"));

  // The source's error must come back word for word, with no "core:" prefix added.
  releases->answer = base::Failf("gitea: listing releases: boom");
  auto r = core->ListGiteaVersions(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "gitea: listing releases: boom");
}

TEST(Core, CancelledKeepsTheReason) {
  // A running context gives success, so callers can use the result as a plain go-ahead check.
  EXPECT_TRUE(cancelled(Context::Background()));
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  cancel();
  auto s = cancelled(ctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "core: operation cancelled: context canceled");
  // The text alone would not prove this: the cancel reason must also remain recognisable inside
  // the wrapped error.
  EXPECT_TRUE(s.error().Is(base::kCancelled));

  auto [timed, stop] = base::WithTimeout(Context::Background(), std::chrono::nanoseconds(0));
  // The sleep is cut short by the zero timeout, far below its five seconds. Asserting its error
  // first makes sure the deadline has passed before cancelled is asked.
  ASSERT_TRUE(base::SleepFor(timed, std::chrono::seconds(5)).error().Is(base::kDeadlineExceeded));
  EXPECT_EQ(cancelled(timed).error().Message(), "core: operation cancelled: context deadline exceeded");
}

}  // namespace
}  // namespace hovrel::core

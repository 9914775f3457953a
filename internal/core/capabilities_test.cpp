#include "internal/core/capabilities.hpp"

#include <gtest/gtest.h>

#include "internal/core/core.hpp"
#include "internal/state/store.hpp"
#include "internal/testkit/ops/servicemanager.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::core {
namespace {

using base::Context;
using service::Scope;

std::shared_ptr<Core> coreWith(std::shared_ptr<service::Manager> units,
                               service::Kind kind = service::Kind::Systemd) {
  Deps d;
  d.Units = std::move(units);
  d.InitKind = kind;
  return Core::New(std::move(d));
}

TEST(Capabilities, MissingCapabilityErrors) {
  auto ctx = Context::Background();
  // A back end with the port alone knows no unit: nothing may reach it.
  auto openrc = std::make_shared<testkit::FakeOpenRC>();
  for (auto units : {std::shared_ptr<service::Manager>(openrc), std::shared_ptr<service::Manager>()}) {
    auto c = coreWith(units, service::Kind::OpenRC);
    EXPECT_EQ(readUnit(*c, "gitea.service", Scope::System).error().Message(),
              "core: reading gitea.service: the active service backend does not support unit "
              "introspection");
    EXPECT_EQ(serviceProperty(*c, ctx, "gitea.service", "AmbientCapabilities").error().Message(),
              "core: reading gitea.service property AmbientCapabilities: the active service "
              "backend does not support unit introspection");
    EXPECT_EQ(serviceProperties(*c, ctx, "gitea.service").error().Message(),
              "core: reading gitea.service properties: the active service backend does not "
              "support unit introspection");
    EXPECT_EQ(deployDropIn(*c, "gitea.service", "50-operator", "[Service]\n", Scope::System)
                  .error()
                  .Message(),
              "core: deploying drop-in 50-operator for gitea.service: the active service backend "
              "does not support drop-in overlays");
    EXPECT_EQ(removeDropIn(*c, "gitea.service", "50-operator", Scope::System).error().Message(),
              "core: removing drop-in 50-operator for gitea.service: the active service backend "
              "does not support drop-in overlays");
    EXPECT_EQ(readDropIn(*c, "gitea.service", "50-operator", Scope::System).error().Message(),
              "core: reading drop-in 50-operator for gitea.service: the active service backend "
              "does not support drop-in overlays");
    EXPECT_EQ(enableLinger(*c, ctx, "gitea-runner").error().Message(),
              "core: enabling linger for gitea-runner: the active service backend does not "
              "support session lingering");
    // OpenRC keeps no failed state: nothing to clear, nothing to refuse.
    EXPECT_TRUE(resetFailedUnit(*c, ctx, "gitea.service"));
  }
}

TEST(Capabilities, ResetFailedUnitForwardedWhenPresent) {
  auto ctx = Context::Background();
  auto units = std::make_shared<testkit::FakeSystemd>("gitea.service", "missing.service");
  units->failing.insert("ResetFailed missing.service");
  auto c = coreWith(units);
  EXPECT_TRUE(resetFailedUnit(*c, ctx, "gitea.service"));
  EXPECT_EQ(resetFailedUnit(*c, ctx, "missing.service").error().Message(),
            "systemd: ResetFailed missing.service: job failed");
  EXPECT_EQ(units->calls, (std::vector<std::string>{"ResetFailed gitea.service", "ResetFailed missing.service"}));
}

TEST(Capabilities, ForwardedUnchangedWhenPresent) {
  auto ctx = Context::Background();
  auto units = std::make_shared<testkit::FakeSystemd>("gitea.service", "missing.service");
  testkit::FakeUnit& gitea = units->Unit("gitea.service");
  gitea.File = "[Unit]\n";
  gitea.Properties = {{"User", {std::string("git")}}, {"AmbientCapabilities", {uint64_t{1} << 10}}};
  units->Unit("missing.service").ReadError = base::Error("systemd: reading unit missing.service: gone");
  units->failing.insert("RemoveDropIn gitea.service");
  auto c = coreWith(units);

  EXPECT_EQ(*readUnit(*c, "gitea.service", Scope::User), "[Unit]\n");
  EXPECT_EQ(readUnit(*c, "missing.service", Scope::System).error().Message(),
            "systemd: reading unit missing.service: gone");
  EXPECT_EQ(*serviceProperty(*c, ctx, "gitea.service", "AmbientCapabilities"),
            service::PropertyValue{uint64_t{1} << 10});
  EXPECT_EQ(serviceProperties(*c, ctx, "gitea.service")->at("User"),
            service::PropertyValue{std::string("git")});
  EXPECT_TRUE(deployDropIn(*c, "gitea.service", "50-operator", "[Service]", Scope::System));
  EXPECT_EQ(removeDropIn(*c, "gitea.service", "50-operator", Scope::System).error().Message(),
            "systemd: RemoveDropIn gitea.service: job failed");
  EXPECT_EQ(*readDropIn(*c, "gitea.service", "50-operator", Scope::User), "[Service]");
  EXPECT_TRUE(enableLinger(*c, ctx, "gitea-runner"));
  EXPECT_EQ(units->queries, (std::vector<std::string>{
                                "ReadUnit gitea.service --user",
                                "ReadUnit missing.service",
                                "ServiceProperty gitea.service AmbientCapabilities",
                                "ServiceProperties gitea.service",
                                "ReadDropIn gitea.service 50-operator --user",
                            }));
  EXPECT_EQ(units->calls, (std::vector<std::string>{
                              "DeployDropIn gitea.service 50-operator",
                              "RemoveDropIn gitea.service 50-operator",
                              "EnableLinger gitea-runner",
                          }));
  EXPECT_EQ(units->lingering, std::vector<std::string>{"gitea-runner"});
}

TEST(RenderSwitch, ChoosesByInitKind) {
  const gitea::UnitParams g{"git", "git", "/home/git", "/var/lib/gitea", "/usr/local/bin/gitea",
                            "/etc/gitea/app.ini", "/var/log/gitea"};
  const runner::UnitParams r{"runner", "runner", "/var/lib/gitea-runner", "/var/lib/gitea-runner",
                             "/usr/local/bin/gitea-runner", "", "", "/var/log/gitea-runner"};
  struct Case {
    service::Kind kind;
    bool openrc;
  };
  for (auto [kind, openrc] : {Case{service::Kind::Unknown, false},
                              Case{service::Kind::Systemd, false},
                              Case{service::Kind::OpenRC, true}}) {
    auto c = coreWith(std::make_shared<testkit::FakeOpenRC>(), kind);
    EXPECT_EQ(*renderGiteaUnit(*c, g),
              openrc ? *gitea::RenderOpenRCUnit(g) : *gitea::RenderUnit(g));
    EXPECT_EQ(*renderRunnerUnit(*c, r),
              openrc ? *runner::RenderOpenRCUnit(r) : *runner::RenderUnit(r));
  }
  auto noLogDir = g;
  noLogDir.LogDir.clear();
  auto c = coreWith(nullptr, service::Kind::OpenRC);
  EXPECT_EQ(renderGiteaUnit(*c, noLogDir).error().Message(), "gitea: openrc unit LogDir is empty");
  EXPECT_TRUE(renderGiteaUnit(*coreWith(nullptr, service::Kind::Unknown), noLogDir));
}

class Snapshots : public ::testing::Test {
 protected:
  std::shared_ptr<Core> coreWithStore(const std::filesystem::path& base) {
    Deps d;
    d.Store = std::make_shared<state::Store>(base);
    return Core::New(std::move(d));
  }
  testkit::TempDir dir_;
};

TEST_F(Snapshots, EachSnapshotIsANewCopyWithItsMode) {
  auto c = coreWithStore(dir_.Path("state"));
  auto bin = dir_.Write("usr/local/bin/gitea", "gitea v1.22", 0755);
  auto first = snapshotBinaryFile(*c, bin.string());
  auto second = snapshotBinaryFile(*c, bin.string());
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_NE(*first, *second);
  for (const auto& p : {*first, *second}) {
    EXPECT_TRUE(p.starts_with(dir_.Path("state/backups").string() + "/")) << p;
    EXPECT_TRUE(p.ends_with("/gitea")) << p;
    EXPECT_EQ(dir_.Read(p.substr(dir_.path().string().size())), "gitea v1.22");
    EXPECT_EQ(dir_.Mode(p.substr(dir_.path().string().size())), 0755u);
  }
}

TEST_F(Snapshots, SnapshotFailures) {
  auto c = coreWithStore(dir_.Path("state"));
  auto missing = dir_.Path("nope/gitea").string();
  auto st = snapshotBinaryFile(*c, missing);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("core: snapshotting " + missing + ": state: "))
      << st.error().Message();
  EXPECT_TRUE(st.error().IsNotFound());

  dir_.Write("file-not-dir", "x");
  auto blocked = coreWithStore(dir_.Path("file-not-dir"));
  st = snapshotBinaryFile(*blocked, dir_.Write("bin", "x", 0755).string());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("core: creating snapshot: state: "))
      << st.error().Message();
}

TEST_F(Snapshots, RestoreReplacesTheTargetWithMode0755) {
  auto saved = dir_.Write("backups/x/gitea", "old gitea", 0600);
  auto target = dir_.Write("bin/gitea", "new gitea", 0700);
  ASSERT_TRUE(restoreBinarySnapshot(saved.string(), target.string()));
  EXPECT_EQ(dir_.Read("bin/gitea"), "old gitea");
  EXPECT_EQ(dir_.Mode("bin/gitea"), 0755u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path("bin")), {}), 1);
  // A target that does not exist yet is created.
  ASSERT_TRUE(restoreBinarySnapshot(saved.string(), dir_.Path("bin/other").string()));
  EXPECT_EQ(dir_.Mode("bin/other"), 0755u);
}

TEST_F(Snapshots, RestoreFailuresLeaveTheTargetAlone) {
  auto saved = dir_.Write("backups/x/gitea", "old gitea", 0755);

  auto missingSaved = dir_.Path("backups/x/none").string();
  auto st = restoreBinarySnapshot(missingSaved, dir_.Path("bin/gitea").string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "reading snapshot " + missingSaved + ": open " + missingSaved +
                                      ": no such file or directory");

  // The temporary file cannot be created where the target lives.
  auto noDir = dir_.Path("absent/gitea").string();
  st = restoreBinarySnapshot(saved.string(), noDir);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "creating rollback temp file: open " +
                                      dir_.Path("absent").string() +
                                      "/hovrel-rollback-*: no such file or directory");

  // The rename fails: the target is a directory with content.
  dir_.Write("bin/gitea/keep", "kept");
  st = restoreBinarySnapshot(saved.string(), dir_.Path("bin/gitea").string());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("installing the restored binary: rename "))
      << st.error().Message();
  EXPECT_EQ(dir_.Read("bin/gitea/keep"), "kept");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path("bin")), {}), 1)
      << "no temporary file left behind";
}

}  // namespace
}  // namespace hovrel::core

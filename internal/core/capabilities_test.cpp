/*
 * Checks the capability wrappers and the unit renderers against fake service managers. One group
 * of tests uses a back end without capabilities, or none, and compares the complete error texts;
 * another uses a fake systemd and checks that results, errors and arguments pass through
 * unaltered. The fake's logs of queries and calls show what reached it and in which order. The
 * last test checks which renderer is chosen for each init system.
 */
#include "internal/core/capabilities.hpp"

#include <gtest/gtest.h>

#include "internal/core/core.hpp"
#include "internal/testkit/ops/servicemanager.hpp"

namespace hovrel::core {
namespace {

using base::Context;
using service::Scope;

// Sets only the manager and the init kind; the other dependencies keep their defaults, which is
// enough because the functions tested here read nothing else from Deps.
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
  // Both elements are spelled as shared_ptr<service::Manager> because a braced list in a range for
  // needs one common type. The second is null and must give the same errors as a manager without
  // the capabilities.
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
  // An entry is the verb and the unit, so the reset fails for missing.service alone and still
  // succeeds for gitea.service.
  units->failing.insert("ResetFailed missing.service");
  auto c = coreWith(units);
  EXPECT_TRUE(resetFailedUnit(*c, ctx, "gitea.service"));
  EXPECT_EQ(resetFailedUnit(*c, ctx, "missing.service").error().Message(),
            "systemd: ResetFailed missing.service: job failed");
  // The failed reset is logged as well, so the list holds both calls in the order they were made.
  EXPECT_EQ(units->calls, (std::vector<std::string>{"ResetFailed gitea.service", "ResetFailed missing.service"}));
}

TEST(Capabilities, ForwardedUnchangedWhenPresent) {
  auto ctx = Context::Background();
  auto units = std::make_shared<testkit::FakeSystemd>("gitea.service", "missing.service");
  // A reference into the fake, so the assignments below change what it later answers.
  testkit::FakeUnit& gitea = units->Unit("gitea.service");
  gitea.File = "[Unit]\n";
  // The shift gives 1024, and starting from uint64_t keeps the stored type equal to that of the
  // value expected below.
  gitea.Properties = {{"User", {std::string("git")}}, {"AmbientCapabilities", {uint64_t{1} << 10}}};
  // The expected text further down is exactly this one: a wrapper must not put a "core: " prefix
  // before an error that comes from the back end.
  units->Unit("missing.service").ReadError = base::Error("systemd: reading unit missing.service: gone");
  // The key stops at the unit, while the log entry for the same call also carries the drop-in's
  // name.
  units->failing.insert("RemoveDropIn gitea.service");
  auto c = coreWith(units);

  // Scope::User is used here and Scope::System in the next read, so that the query log can tell
  // whether the scope was forwarded.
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
  // The overlay is still there because the removal above failed. It was deployed with
  // Scope::System and is read with Scope::User: the fake finds it all the same, and the scope
  // shows only in the query log.
  EXPECT_EQ(*readDropIn(*c, "gitea.service", "50-operator", Scope::User), "[Service]");
  EXPECT_TRUE(enableLinger(*c, ctx, "gitea-runner"));
  // Reads are logged here and changes in calls. A read with Scope::User ends in "--user", one with
  // Scope::System has no suffix, and the failed read of missing.service is listed too.
  EXPECT_EQ(units->queries, (std::vector<std::string>{
                                "ReadUnit gitea.service --user",
                                "ReadUnit missing.service",
                                "ServiceProperty gitea.service AmbientCapabilities",
                                "ServiceProperties gitea.service",
                                "ReadDropIn gitea.service 50-operator --user",
                            }));
  // The refused removal appears between the two successful changes, which shows that it reached
  // the back end and was not stopped in the wrapper.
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
  // The manager is the OpenRC fake in all three cases, so a choice made by the manager's type
  // instead of the kind would fail for Unknown and Systemd.
  for (auto [kind, openrc] : {Case{service::Kind::Unknown, false},
                              Case{service::Kind::Systemd, false},
                              Case{service::Kind::OpenRC, true}}) {
    auto c = coreWith(std::make_shared<testkit::FakeOpenRC>(), kind);
    // The expected text comes from the renderers themselves, so this checks which one was chosen
    // and not what it writes.
    EXPECT_EQ(*renderGiteaUnit(*c, g),
              openrc ? *gitea::RenderOpenRCUnit(g) : *gitea::RenderUnit(g));
    EXPECT_EQ(*renderRunnerUnit(*c, r),
              openrc ? *runner::RenderOpenRCUnit(r) : *runner::RenderUnit(r));
  }
  // An empty LogDir tells the renderers apart: the OpenRC one refuses it and the systemd one
  // accepts it. The error must arrive without an added prefix, and both calls run with a null
  // manager.
  auto noLogDir = g;
  noLogDir.LogDir.clear();
  auto c = coreWith(nullptr, service::Kind::OpenRC);
  EXPECT_EQ(renderGiteaUnit(*c, noLogDir).error().Message(), "gitea: openrc unit LogDir is empty");
  EXPECT_TRUE(renderGiteaUnit(*coreWith(nullptr, service::Kind::Unknown), noLogDir));
}

}  // namespace
}  // namespace hovrel::core

#include "internal/testkit/ops/servicemanager.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace hovrel::testkit {
namespace {

using base::Context;
using service::Scope;

// Whatever is asked about a unit the test never declared fails the test and
// the call, and both name the unit.
TEST(FakeServiceManager, AnUndeclaredUnitFailsTheTestAndTheCall) {
  FakeSystemd units("gitea.service");
  const auto ctx = Context::Background();
  struct Case {
    std::string name;
    std::function<base::Status()> call;
  };
  auto status = [](auto r) { return r ? base::Ok() : base::Status(base::Fail(r.error())); };
  const std::vector<Case> cases = {
      {"Start", [&] { return units.Start(ctx, "gitea-runner.service"); }},
      {"Stop", [&] { return units.Stop(ctx, "gitea-runner.service"); }},
      {"Restart", [&] { return units.Restart(ctx, "gitea-runner.service"); }},
      {"Enable", [&] { return units.Enable(ctx, "gitea-runner.service"); }},
      {"DeployUnit", [&] { return units.DeployUnit("gitea-runner.service", "[Service]\n", Scope::System); }},
      {"RemoveUnit", [&] { return units.RemoveUnit("gitea-runner.service", Scope::System); }},
      {"IsActive", [&] { return status(units.IsActive(ctx, "gitea-runner.service")); }},
      {"IsEnabled", [&] { return status(units.IsEnabled(ctx, "gitea-runner.service")); }},
      {"ReadUnit", [&] { return status(units.ReadUnit("gitea-runner.service", Scope::System)); }},
      {"ServiceProperty",
       [&] { return status(units.ServiceProperty(ctx, "gitea-runner.service", "AmbientCapabilities")); }},
      {"DeployDropIn", [&] { return units.DeployDropIn("gitea-runner.service", "x", "", Scope::System); }},
      {"ResetFailedUnit", [&] { return units.ResetFailedUnit(ctx, "gitea-runner.service"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status got;
    EXPECT_NONFATAL_FAILURE(got = c.call(), "the test declared no unit gitea-runner.service");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "fake service manager: unit gitea-runner.service was never declared");
  }
  EXPECT_FALSE(units.Unit("gitea.service").Active);
  EXPECT_NONFATAL_FAILURE(units.Unit("gitea-runner.service"), "never declared");
}

TEST(FakeServiceManager, KeepsEachUnitApart) {
  FakeSystemd units("gitea.service", "gitea-runner.service");
  const auto ctx = Context::Background();
  ASSERT_TRUE(units.DeployUnit("gitea.service", "[Service]\n", Scope::System));
  ASSERT_TRUE(units.DeployUnit("gitea-runner.service", "[Service]\n", Scope::System));
  ASSERT_TRUE(units.Start(ctx, "gitea-runner.service"));
  ASSERT_TRUE(units.Enable(ctx, "gitea.service"));
  ASSERT_TRUE(units.DeployDropIn("gitea.service", "50-operator", "[Service]\nX=1\n", Scope::System));

  EXPECT_EQ(units.ActiveUnits(), std::set<std::string>{"gitea-runner.service"});
  EXPECT_EQ(*units.IsActive(ctx, "gitea.service"), false);
  EXPECT_EQ(*units.IsEnabled(ctx, "gitea.service"), true);
  EXPECT_EQ(*units.IsEnabled(ctx, "gitea-runner.service"), false);
  EXPECT_EQ(*units.ReadDropIn("gitea.service", "50-operator", Scope::System), "[Service]\nX=1\n");
  EXPECT_TRUE(units.ReadDropIn("gitea-runner.service", "50-operator", Scope::System).error().IsNotFound());
  EXPECT_EQ(units.calls, (std::vector<std::string>{"DeployUnit gitea.service", "DeployUnit gitea-runner.service",
                                                   "Start gitea-runner.service", "Enable gitea.service",
                                                   "DeployDropIn gitea.service 50-operator"}));
  EXPECT_EQ(units.queries, (std::vector<std::string>{
                               "IsActive gitea.service", "IsEnabled gitea.service", "IsEnabled gitea-runner.service",
                               "ReadDropIn gitea.service 50-operator", "ReadDropIn gitea-runner.service 50-operator"}));
}

TEST(FakeServiceManager, StartsAsSystemdWould) {
  FakeSystemd units("gitea.service");
  const auto ctx = Context::Background();
  FakeUnit& u = units.Unit("gitea.service");
  int runs = 0;
  u.OnStart = [&] {
    ++runs;
    return base::Ok();
  };

  EXPECT_EQ(units.Start(ctx, "gitea.service").error().Message(), "systemd: Unit gitea.service not found.");
  EXPECT_TRUE(units.ReadUnit("gitea.service", Scope::System).error().IsNotFound());
  u.File = "[Service]\n";
  ASSERT_TRUE(units.Start(ctx, "gitea.service"));
  ASSERT_TRUE(units.Start(ctx, "gitea.service"));
  EXPECT_EQ(runs, 1) << "starting a running unit runs nothing";

  // A crash loop ends at the start limit; only reset-failed lifts it.
  u.CrashLoop = true;
  ASSERT_TRUE(units.Restart(ctx, "gitea.service"));
  EXPECT_FALSE(u.Active);
  u.CrashLoop = false;
  EXPECT_EQ(units.Start(ctx, "gitea.service").error().Message(), "systemd: start gitea.service: job result \"failed\"");
  ASSERT_TRUE(units.ResetFailedUnit(ctx, "gitea.service"));
  ASSERT_TRUE(units.Start(ctx, "gitea.service"));
  EXPECT_EQ(runs, 2);

  auto [cancelled, cancel] = base::WithCancel(ctx);
  cancel();
  EXPECT_EQ(units.Stop(cancelled, "gitea.service").error().Message(), "systemd: Stop gitea.service: context canceled");
  EXPECT_TRUE(u.Active);
}

TEST(FakeServiceManager, FailsByCallOrByCallAndUnit) {
  FakeSystemd units("gitea.service", "gitea-runner.service");
  const auto ctx = Context::Background();
  std::vector<std::string> seen;
  units.onCall = [&](const std::string& call) { seen.push_back(call); };
  units.failing = {"Stop gitea.service", "DaemonReload", "IsActive"};
  EXPECT_EQ(units.Stop(ctx, "gitea.service").error().Message(), "systemd: Stop gitea.service: job failed");
  EXPECT_TRUE(units.Stop(ctx, "gitea-runner.service"));
  EXPECT_EQ(units.DaemonReload(ctx, Scope::User).error().Message(), "systemd: DaemonReload --user: job failed");
  EXPECT_EQ(units.IsActive(ctx, "gitea-runner.service").error().Message(),
            "systemd: IsActive gitea-runner.service: no bus");
  EXPECT_EQ(seen, (std::vector<std::string>{"Stop gitea.service", "Stop gitea-runner.service", "DaemonReload --user"}));
}

TEST(FakeServiceManager, CapabilitiesAreChosenPerTest) {
  FakeSystemd systemd;
  FakeOpenRC openrc;
  FakeServiceManagerWith<fakecap::Inspection> inspecting;
  auto has = [](service::Manager& m) {
    return std::vector<bool>{dynamic_cast<service::UnitInspector*>(&m) != nullptr,
                             dynamic_cast<service::DropInCapable*>(&m) != nullptr,
                             dynamic_cast<service::LingerCapable*>(&m) != nullptr,
                             dynamic_cast<service::ResetFailedCapable*>(&m) != nullptr};
  };
  EXPECT_EQ(has(systemd), (std::vector<bool>{true, true, true, true}));
  EXPECT_EQ(has(openrc), (std::vector<bool>{false, false, false, false}));
  EXPECT_EQ(has(inspecting), (std::vector<bool>{true, false, false, false}));
}

}  // namespace
}  // namespace hovrel::testkit

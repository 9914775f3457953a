#include "internal/testkit/ops/servicemanager.hpp"
#include "internal/testkit/tempdir.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <optional>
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

// What a unit runs is what it was started on: the loaded unit text, its
// executable and config file as they were then; a file put back later or a
// unit deployed without a reload is not what runs.
TEST(FakeServiceManager, KeepsWhatEachUnitWasStartedOn) {
  testkit::TempDir root;
  const std::string exe = root.Write("bin/svc", "v1", 0755).string();
  const std::string conf = root.Write("etc/svc.conf", "c1", 0644).string();
  FakeSystemd units("svc.service");
  const auto ctx = Context::Background();
  auto unit = [&](std::string_view tag) { return fmt::format("[Service]\n# {}\nExecStart={} --config {}\n", tag, exe, conf); };
  units.Unit("svc.service").File = unit("a");
  ASSERT_TRUE(units.Start(ctx, "svc.service"));
  const UnitRuns first = *units.RunsOf("svc.service");
  EXPECT_EQ(first.Executable, (RunFile{exe, "v1"}));
  EXPECT_EQ(first.Config, (RunFile{conf, "c1"}));

  root.Write("etc/svc.conf", "c2", 0644);
  ASSERT_TRUE(units.Start(ctx, "svc.service"));
  EXPECT_EQ(*units.RunsOf("svc.service"), first) << "a start of a running unit restarts nothing";
  ASSERT_TRUE(units.Restart(ctx, "svc.service"));
  EXPECT_EQ(units.RunsOf("svc.service")->Config, (RunFile{conf, "c2"}));

  // Deployed without a reload: not loaded, and a restart runs the old text.
  ASSERT_TRUE(units.DeployUnit("svc.service", unit("b"), Scope::System));
  EXPECT_FALSE(units.Reloaded("svc.service"));
  ASSERT_TRUE(units.Restart(ctx, "svc.service"));
  EXPECT_EQ(units.RunsOf("svc.service")->Unit, unit("a"));
  // Put back before any reload: nothing left to reload.
  ASSERT_TRUE(units.DeployUnit("svc.service", unit("a"), Scope::System));
  EXPECT_TRUE(units.Reloaded("svc.service"));
  ASSERT_TRUE(units.DeployUnit("svc.service", unit("b"), Scope::System));
  ASSERT_TRUE(units.DaemonReload(ctx, Scope::User));
  EXPECT_FALSE(units.Reloaded("svc.service")) << "a user-scope reload loads no system unit";
  ASSERT_TRUE(units.DaemonReload(ctx, Scope::System));
  EXPECT_TRUE(units.Reloaded("svc.service"));
  ASSERT_TRUE(units.Restart(ctx, "svc.service"));
  EXPECT_EQ(units.RunsOf("svc.service")->Unit, unit("b"));

  ASSERT_TRUE(units.Stop(ctx, "svc.service"));
  EXPECT_EQ(units.RunsOf("svc.service"), std::nullopt);
}

// Every call over the bus fails for a cancelled caller, as the D-Bus back
// end's do.
TEST(FakeServiceManager, ACancelledCallerGetsNoAnswer) {
  FakeSystemd units("svc.service");
  units.Unit("svc.service").File = "[Service]\n";
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(units.DaemonReload(ctx, Scope::System).error().Message(), "systemd: DaemonReload: context canceled");
  EXPECT_EQ(units.Enable(ctx, "svc.service").error().Message(), "systemd: Enable svc.service: context canceled");
  EXPECT_EQ(units.IsActive(ctx, "svc.service").error().Message(), "systemd: IsActive svc.service: context canceled");
  EXPECT_EQ(units.ServiceProperties(ctx, "svc.service").error().Message(),
            "systemd: ServiceProperties svc.service: context canceled");
  EXPECT_FALSE(units.Unit("svc.service").Enabled);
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

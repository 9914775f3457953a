/*
 * Checks the dashboard and the menus by their rendered text, with the results of the inspections
 * set on the recording operations beforehand. Most tests let the driver run commands to their end.
 * Where the state in between matters, a test calls Update or Init itself, looks at the screen
 * while the command is still held back, and only then runs it.
 */
#include "internal/tui/menu.hpp"

#include <gtest/gtest.h>

#include "internal/tui/testscreens_test.hpp"

namespace hovrel::tui {
namespace {

struct Menu : Harness, ::testing::Test {
  // Returns the rest of the first line holding the prefix, from the prefix on and without the
  // newline, or an empty string if there is none. The space at the end of "  gitea " matters:
  // without it the prefix would also fit the gitea-runner line.
  std::string line(const std::string& prefix) {
    std::string v = drv.View();
    size_t at = v.find(prefix);
    if (at == std::string::npos) return "";
    return v.substr(at, v.find('\n', at) - at);
  }
};

TEST_F(Menu, ChecksThenShowsAnEmptyHost) {
  ops.inspection.ConfigPath = "/etc/gitea/app.ini";
  // The returned command is dropped, so no inspection runs and the screen stays in its checking
  // state.
  app.Init();  // the inspection has not answered yet
  EXPECT_NE(line("  gitea ").find(" checking…"), std::string::npos);
  EXPECT_NE(line("  app.ini ").find(" checking…"), std::string::npos);
  EXPECT_NE(line("  secrets ").find(" checking…"), std::string::npos);
  drv.Start();
  EXPECT_EQ(line("  gitea "), "  gitea         " + DimStyle().Render("not installed"));
  EXPECT_EQ(line("  app.ini "), "  app.ini        " + DimStyle().Render("/etc/gitea/app.ini (not present)"));
  EXPECT_EQ(line("  gitea-runner"), "  gitea-runner  " + DimStyle().Render("not installed"));
  EXPECT_EQ(line("  secrets "), "  secrets        " + DimStyle().Render("not generated"));
  // Exactly one: the command dropped above never ran, so only the driver's start inspected.
  EXPECT_EQ(ops.CountOf("InspectSecrets"), 1u);
}

TEST_F(Menu, SecretsLineCountsManagedValuesAndRefreshes) {
  ops.secretsInspection.Present = true;
  // Total is left at its default, which the expected 3/4 shows to be 4.
  ops.secretsInspection.Managed = 3;
  drv.Start();
  EXPECT_EQ(line("  secrets "), "  secrets        3/4 managed");
  // Going through Update directly hands back the refresh command without running it, so the
  // checking state can be seen before the new answer arrives.
  Cmd refresh = app.Update(uikit::KeyMsg{.Name = "r"});
  EXPECT_NE(line("  secrets ").find(" checking…"), std::string::npos);
  EXPECT_TRUE(Current<MenuScreen>()->DashboardLoading());
  // Changed while the refresh is still held back, so 4/4 can only come from the second inspection.
  ops.secretsInspection.Managed = 4;
  drv.Run(std::move(refresh));
  EXPECT_EQ(line("  secrets "), "  secrets        4/4 managed");
  EXPECT_EQ(ops.CountOf("InspectSecrets"), 2u);
}

TEST_F(Menu, InstalledGiteaAndRefresh) {
  ops.inspection.BinaryPresent = true;
  ops.inspection.BinaryVersion = "1.24.2";
  ops.inspection.Active = true;
  ops.inspection.ConfigPresent = true;
  ops.inspection.ConfigPath = "/etc/gitea/app.ini";
  drv.Start();
  EXPECT_EQ(line("  gitea "), "  gitea         " + DoneStyle().Render("active") + DimStyle().Render(" · ") + "1.24.2");
  EXPECT_EQ(line("  app.ini "), "  app.ini        /etc/gitea/app.ini " + DimStyle().Render("(present)"));
  EXPECT_EQ(ops.CountOf("InspectGiteaInstall"), 1u);
  Cmd refresh = app.Update(uikit::KeyMsg{.Name = "r"});
  EXPECT_NE(line("  gitea ").find(" checking…"), std::string::npos);
  // The app.ini line returns to checking along with the gitea line, since one inspection feeds
  // both.
  EXPECT_NE(line("  app.ini ").find(" checking…"), std::string::npos);
  drv.Run(std::move(refresh));
  EXPECT_EQ(ops.CountOf("InspectGiteaInstall"), 2u);
  EXPECT_NE(line("  gitea ").find("1.24.2"), std::string::npos);
}

TEST_F(Menu, RunnerLine) {
  struct Case {
    std::string name;
    base::Result<core::RunnerInspection> insp;
    std::string want;
  };
  core::RunnerInspection host;
  host.BinaryPresent = true;
  host.BinaryVersion = "0.2.11";
  host.Active = false;
  // Only the unit is present here and only the executable in the host case, yet both must count as
  // installed.
  core::RunnerInspection dind;
  dind.UnitPresent = true;
  dind.Dind = true;
  dind.Active = true;
  const std::vector<Case> cases = {
      {"host", host, "  gitea-runner  " + WarningStyle().Render("inactive") + DimStyle().Render(" · ") + "0.2.11"},
      {"dind", dind,
       "  gitea-runner  " + DoneStyle().Render("active") + DimStyle().Render(" · ") + "dind-rootless container"},
      {"error", base::Error("core: both units"), "  gitea-runner  " + FailedStyle().Render("error: core: both units")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ops.runnerInspection = c.insp;
    // Each case gets a fresh menu, so no loaded flag or error is carried over from the case
    // before.
    drv.Send(NavigateMsg{ScreenID::Menu});
    drv.Start();
    // The newline after the expected text makes sure that nothing more follows on the line.
    EXPECT_NE(drv.View().find(c.want + "\n"), std::string::npos) << line("  gitea-runner");
  }
  // A lower bound, one inspection for each of the three cases, so the test does not depend on
  // whether navigating and starting both inspect.
  EXPECT_GE(ops.CountOf("InspectRunnerInstall"), 3u);
}

TEST_F(Menu, ServiceLineCases) {
  // The two spaces before "checking" are intended: one belongs to the frame passed in, the other
  // to the text.
  EXPECT_EQ(ServiceLine("⣾ ", "gitea", false, false, std::nullopt, ""), "  gitea         ⣾  checking…");
  EXPECT_EQ(ServiceLine("", "gitea", true, true, std::nullopt, ""),
            "  gitea         " + DimStyle().Render("unknown") + DimStyle().Render(" · ") + "unknown version");
  EXPECT_EQ(ServiceLine("", "gitea", true, true, false, "1.2.3"),
            "  gitea         " + WarningStyle().Render("inactive") + DimStyle().Render(" · ") + "1.2.3");
}

TEST_F(Menu, CursorStopsAtTheEndsAndEnterNavigates) {
  drv.Start();
  auto* m = Current<MenuScreen>();
  drv.Key("up");
  EXPECT_EQ(m->Cursor(), 0);
  // Nine presses on six entries must stop at index 5. One up then gives index 4, the Doctor entry.
  for (int i = 0; i < 9; ++i) drv.Key("down");
  EXPECT_EQ(m->Cursor(), 5);
  drv.Key("up");
  drv.Key("enter");
  EXPECT_EQ(app.Current()->Title(), "hovrel — Doctor");
}

TEST_F(Menu, SpinnerStopsOnceLoadedWithoutBanner) {
  // Built by hand and not through the driver, so that the test can deliver each answer and tick
  // itself, in an order of its choosing.
  MenuScreen m(app.Environment());
  Cmd init = m.Init();
  ASSERT_EQ(init.kind, Cmd::Kind::Batch);
  // The menu nests the inspections in a batch of their own; the count of four shows that the inner
  // batch is flattened into the outer one. The indexes used below depend on this order.
  ASSERT_EQ(init.cmds.size(), 4u);  // three inspections, then the tick
  Msg tick = init.cmds[3].fn();
  EXPECT_TRUE(m.Update(tick).Command);  // still checking: ticks on
  m.Update(init.cmds[0].fn());
  m.Update(init.cmds[1].fn());
  // Two answers of three are in, so the dashboard as a whole still counts as loading.
  EXPECT_TRUE(m.DashboardLoading());  // the secrets have not answered
  m.Update(init.cmds[2].fn());
  EXPECT_FALSE(m.DashboardLoading());
  Cmd next = m.Update(tick).Command;  // a stale tag: dropped
  EXPECT_FALSE(next);
  MenuScreen withBanner(app.Environment());
  withBanner.WithBackgroundOp("Install");
  Cmd i2 = withBanner.Init();
  for (int i = 0; i < 3; ++i) withBanner.Update(i2.cmds[i].fn());
  // All three answers are in and this tick is a fresh one, so the banner alone is what keeps the
  // spinner going.
  EXPECT_TRUE(withBanner.Update(i2.cmds[3].fn()).Command);
}

TEST_F(Menu, SubMenusListTheirEntries) {
  drv.Start();
  struct Case {
    ScreenID id;
    std::string title, prompt, first;
  };
  for (const Case& c : std::vector<Case>{
           {ScreenID::Runner, "hovrel — Runner", "Pick a runner action:", "Install — fresh deploy with executor mode pick"},
           {ScreenID::Config, "hovrel — Config", "Pick a config action:", "Apply — write a templated app.ini in bulk"},
           {ScreenID::Doctor, "hovrel — Doctor", "Pick a doctor action:", "Run — host prereqs + installed Gitea/runner (read-only)"},
           {ScreenID::SelfUpdate, "hovrel — Self-update", "Pick a self-update action:", "Check — is a newer release available? (read-only)"},
       }) {
    drv.Send(NavigateMsg{c.id});
    EXPECT_EQ(app.Current()->Title(), c.title);
    // The first entry is expected as the selected row, so every sub-menu has to open with its
    // cursor at 0.
    EXPECT_TRUE(app.Current()->View().starts_with(c.prompt + "\n\n" + RenderMenuRow(c.first, true) + "\n"));
  }
  // Three downs follow on a list of three entries, one more than there are rows below the first.
  // The extra one must neither wrap to Check nor move past the end.
  drv.Send(NavigateMsg{ScreenID::SelfUpdate});
  drv.Key("down");
  drv.Key("down");
  drv.Key("down");
  drv.Key("enter");  // stops on Rollback
  EXPECT_EQ(app.Current()->Title(), "hovrel — Self-update rollback");
}

}  // namespace
}  // namespace hovrel::tui

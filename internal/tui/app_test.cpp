/*
 * Drives the UI frame with keys and messages and checks the current screen, the hidden operations
 * and the text printed after a quit. Most operations are scripted by hand: a test sends events
 * into tx, closes it to end the operation, and calls Settle before looking at the result. Whether
 * an event is settled before or after the quit decides where it shows up, in the progress screen's
 * log or in printed, so the order of these calls is part of each such test.
 */
#include "internal/tui/app.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "internal/tui/menu.hpp"
#include "internal/tui/testscreens_test.hpp"

namespace hovrel::tui {
namespace {

struct Frame : Harness, ::testing::Test {
  // Puts a form in place of the menu that starts op's launcher on Enter.
  void form(ManualOp& op, const std::string& title = "Scripted op") {
    // SetCurrent just swaps the pointer: unlike navigation, it neither runs Init nor passes on the
    // last window size.
    app.SetCurrent(std::make_unique<FormScreen>(app.Environment(), title, op.Launcher()));
  }
  void startOn(ManualOp& op, const std::string& title = "Scripted op") {
    form(op, title);
    drv.Start();
    drv.Key("enter");
  }
  // Opens another form from the menu and starts its operation.
  void launchAnother(ManualOp& op, const std::string& title) {
    drv.Send(NavigateMsg{ScreenID::Menu});
    app.SetCurrent(std::make_unique<FormScreen>(app.Environment(), title, op.Launcher()));
    drv.Key("enter");
  }
  // Expects a progress screen to be current; on a form, the first esc goes back to the menu with
  // no operation to hide.
  void hide() {
    drv.Key("esc");
    drv.Key("esc");
  }
};

TEST_F(Frame, StartsOnTheMainMenu) {
  drv.Start();
  ASSERT_NE(Current<MenuScreen>(), nullptr);
  std::string v = drv.View();
  EXPECT_TRUE(v.starts_with(TitleStyle().Render("hovrel — Main menu") + "\n\n"));
  EXPECT_NE(v.find("SERVICES\n"), std::string::npos);
  // The frame puts the help last, the screen's own bindings ahead of the global ones.
  EXPECT_TRUE(v.ends_with(DimStyle().Render(
      "↑ move up • ↓ move down • enter select • r refresh status • esc back • ? toggle help • q quit")));
}

TEST_F(Frame, HelpOverlayAlignsDescriptions) {
  drv.Start();
  drv.Key("?");
  EXPECT_TRUE(app.HelpVisible());
  std::string want =
      "─── Help ───\n"
      "  ↑      move up\n"
      "  ↓      move down\n"
      "  enter  select\n"
      "  r      refresh status\n"
      "  esc    back\n"
      "  ?      toggle help\n"
      "  q      quit\n";
  // Keys are padded to the widest, enter with 5 columns, plus two spaces. The arrow counts as one
  // column although it takes three bytes in UTF-8.
  EXPECT_EQ(RenderHelpOverlay(app.Environment().Keys, app.Current()->Bindings()), want);
  // Without screen bindings, just the three global keys remain.
  EXPECT_EQ(RenderShortHelp(app.Environment().Keys, {}), "esc back • ? toggle help • q quit");
}

TEST_F(Frame, EscFromASubMenuGivesAFreshMainMenu) {
  drv.Start();
  for (int i = 0; i < 3; ++i) drv.Key("down");
  drv.Key("enter");
  ASSERT_NE(Current<SubMenuScreen>(), nullptr);
  EXPECT_EQ(app.Current()->Title(), "hovrel — Secrets");
  EXPECT_NE(drv.View().find("Pick a secrets action:\n\n" +
                            RenderMenuRow("Generate — write fresh values to /etc/gitea/secrets.ini", true)),
            std::string::npos);
  // Moves the sub-menu's cursor, to show that the main menu opened next starts at row 0
  // regardless.
  drv.Key("down");
  drv.Key("esc");
  ASSERT_NE(Current<MenuScreen>(), nullptr);
  EXPECT_EQ(Current<MenuScreen>()->Cursor(), 0);
  // Comparing addresses is enough: a rebuilt menu would be allocated while the old one still
  // exists, so it could not get the same address.
  Screen* before = app.Current();
  drv.Key("esc");  // on the main menu: nothing is rebuilt
  EXPECT_EQ(app.Current(), before);
}

TEST_F(Frame, AnUnknownScreenOpensTheMenu) {
  drv.Start();
  EXPECT_EQ(String(ScreenID::SelfUpdateRollback), "Self-update rollback");
  EXPECT_EQ(String(static_cast<ScreenID>(42)), "?");
  // 42 matches no case in BuildScreen, which then falls through to a plain menu.
  drv.Send(NavigateMsg{static_cast<ScreenID>(42)});
  EXPECT_NE(Current<MenuScreen>(), nullptr);
}

TEST_F(Frame, KeysGoToAFocusedField) {
  ManualOp op;
  form(op);
  drv.Start();
  // While the form captures text, the quit and help bindings are skipped and the characters reach
  // the field.
  drv.Type("q?x");
  EXPECT_FALSE(drv.Quit());
  EXPECT_FALSE(app.HelpVisible());
  EXPECT_EQ(Current<FormScreen>()->Value(), "q?x");
  // The help line follows suit: it drops q and ? and offers ctrl+c, which quits even during text
  // entry.
  EXPECT_TRUE(drv.View().ends_with(DimStyle().Render("enter select • esc back • ctrl+c quit")));
  drv.Key("esc");
  EXPECT_NE(Current<MenuScreen>(), nullptr);
  // esc replaced the form with the menu, so a new one is needed to try ctrl+c from a field.
  form(op);
  drv.Key("ctrl+c");
  EXPECT_TRUE(drv.Quit());
}

TEST_F(Frame, NewProgressScreenGetsTheLastWindowSize) {
  ManualOp op;
  form(op);
  drv.Start();
  // The form receives this message. The progress screen does not exist yet and learns the size
  // because the frame keeps it and replays it on the switch.
  drv.Send(uikit::WindowSizeMsg{100, 30});
  drv.Key("enter");
  auto* p = Current<OpProgressScreen>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->ViewportHeight(), 22);
}

TEST_F(Frame, HideShowsBannerUntilTheQueueCloses) {
  ManualOp op;
  startOn(op);
  op.tx.Send(core::StageStarted{"download"});
  drv.Settle();
  hide();
  auto* m = Current<MenuScreen>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->BackgroundOpLabel(), "Scripted op");
  EXPECT_NE(drv.View().find(WarningStyle().Render("Scripted op — operation in progress…")), std::string::npos);
  // Going to a sub-menu and back builds a new main menu, which has to be given the banner again.
  drv.Send(NavigateMsg{ScreenID::Config});
  drv.Key("esc");
  ASSERT_NE(Current<MenuScreen>(), nullptr);
  EXPECT_EQ(Current<MenuScreen>()->BackgroundOpLabel(), "Scripted op");
  op.tx.Send(core::LogLine{core::Level::Info, "more"});
  op.tx.Send(core::Done{"ok"});
  // The close ends the operation for the frame, not Done: the banner goes when a receive comes
  // back with no events.
  op.tx.Close();
  drv.Settle();
  EXPECT_EQ(app.HiddenOps(), 0u);
  EXPECT_EQ(Current<MenuScreen>()->BackgroundOpLabel(), "");
  EXPECT_TRUE(op.rx.Closed());
}

// The receive a progress screen had outstanding when hidden must not reach a
// second progress screen: it would finish that one while its own operation
// runs on unread.
TEST_F(Frame, StrayReceiveAfterHideLeavesTheNextScreenAlone) {
  ManualOp a, b;
  startOn(a, "First");
  hide();
  launchAnother(b, "Second");
  auto* p = Current<OpProgressScreen>();
  ASSERT_NE(p, nullptr);
  // The receive started by the first screen returns with a's id. The current screen runs b, so the
  // frame takes the event itself.
  a.tx.Send(core::Done{"first done"});
  a.tx.Close();
  drv.Settle();
  EXPECT_FALSE(p->Finished());
  EXPECT_TRUE(p->Log().empty());
  EXPECT_EQ(app.HiddenOps(), 0u);
  b.tx.Send(core::Done{"second done"});
  b.tx.Close();
  drv.Settle();
  EXPECT_TRUE(p->Finished());
  EXPECT_EQ(p->Log(), std::vector<std::string>{"second done"});
}

TEST_F(Frame, TwoHiddenOperationsAreBothDrained) {
  ManualOp a, b;
  startOn(a, "First");
  hide();
  launchAnother(b, "Second");
  hide();
  EXPECT_EQ(app.HiddenOps(), 2u);
  // The banner names the operation hidden last; once that one ends, it falls back to the one
  // before.
  EXPECT_EQ(Current<MenuScreen>()->BackgroundOpLabel(), "Second");
  b.tx.Send(core::Done{"b"});
  b.tx.Close();
  drv.Settle();
  EXPECT_EQ(Current<MenuScreen>()->BackgroundOpLabel(), "First");
  // The frame must start another receive after each batch it takes, or the queue would never be
  // read to its close.
  for (int i = 0; i < 50; ++i) a.tx.Send(core::LogLine{core::Level::Info, "x"});
  a.tx.Close();
  drv.Settle();
  EXPECT_TRUE(a.rx.Closed());
  EXPECT_TRUE(b.rx.Closed());
  EXPECT_EQ(app.HiddenOps(), 0u);
  EXPECT_EQ(Current<MenuScreen>()->BackgroundOpLabel(), "");
}

TEST_F(Frame, QuitWhileRunningCancelsAndPrintsTheRest) {
  ManualOp a, b;
  startOn(a, "First");
  a.tx.Send(core::StageStarted{"download"});
  drv.Settle();
  hide();
  launchAnother(b, "Second");
  b.tx.Send(core::StageStarted{"wait"});
  // Settling here lets the screen read the stage before the quit, which keeps "==> wait" out of
  // the printed text.
  drv.Settle();
  drv.Key("q");
  EXPECT_TRUE(drv.Released());
  EXPECT_FALSE(drv.Quit());
  // Both contexts are cancelled at once, before the frame waits for the first operation to finish.
  EXPECT_TRUE(a.ctx.Done());
  EXPECT_TRUE(b.ctx.Done());
  // b ends first, but a is at the front of the drain order. b's message is parked and its lines
  // come out after a has closed.
  b.tx.Send(core::Failed{base::Error("context canceled")});
  b.tx.Close();
  drv.Settle();
  EXPECT_FALSE(drv.Quit());
  a.tx.Send(core::LogLine{core::Level::Info, "rolling back"});
  a.tx.Send(core::Failed{base::Error("context canceled")});
  a.tx.Close();
  drv.Settle();
  EXPECT_TRUE(drv.Quit());
  EXPECT_EQ(printed,
            "cancelling \"First\" and waiting for it to finish…\n"
            "    rolling back\n"
            "FAILED: context canceled\n"
            "cancelling \"Second\" and waiting for it to finish…\n"
            "FAILED: context canceled\n");
}

// After a quit the shell gets no line rewritten in place: the progress a
// download keeps sending while it winds down, read after the quit, shows
// only each stage's last, where the stage ends; narration and the outcome
// come as they are, after the cancelling line. Read by the loop or, after a
// failed loop, by Abandon, the shell gets the same.
TEST_F(Frame, QuitPrintsEachStagesLastProgressOnly) {
  // Byte counts are pct thousand out of 100,000, so 50% is 50,000 bytes, shown as 48.8 KiB of 97.7
  // KiB.
  auto progress = [](std::string stage, int pct) { return core::Progress{std::move(stage), pct * 1000, 100'000}; };
  std::vector<core::Event> after = {core::StageDone{"download", std::chrono::milliseconds(1500)},
                                    core::StageStarted{"unpack"}};
  const std::vector<core::Event> events = [&] {
    std::vector<core::Event> e;
    for (int pct = 31; pct <= 40; ++pct) e.push_back(progress("download", pct));
    // A warning does not flush the held progress line. It is printed at once, ahead of the 50%
    // line, and the 40% held at that moment is simply overwritten.
    e.push_back(core::Warning{"retrying (attempt 2/3) from byte 40000…"});
    for (int pct = 41; pct <= 50; ++pct) e.push_back(progress("download", pct));
    // StageDone flushes the held 50% line before printing its own. The last unpack line, 30%, is
    // flushed by Failed in the same way.
    e.insert(e.end(), after.begin(), after.end());
    for (int pct = 1; pct <= 30; ++pct) e.push_back(progress("unpack", pct));
    e.push_back(core::Failed{base::Error("context canceled")});
    return e;
  }();
  const std::string want =
      "cancelling \"Install\" and waiting for it to finish…\n"
      "    warning: retrying (attempt 2/3) from byte 40000…\n"
      "    download: 50% (48.8 KiB / 97.7 KiB)\n"
      "    done in 1.5s\n"
      "==> unpack\n"
      "    unpack: 30% (29.3 KiB / 97.7 KiB)\n"
      "FAILED: context canceled\n";
  for (const bool loopFailed : {false, true}) {
    SCOPED_TRACE(loopFailed ? "abandoned" : "quit");
    // A harness of its own for each round, so that printed starts out empty.
    Harness h;
    ManualOp a;
    h.app.SetCurrent(std::make_unique<FormScreen>(h.app.Environment(), "Install", a.Launcher()));
    h.drv.Start();
    h.drv.Key("enter");
    a.tx.Send(core::StageStarted{"download"});
    a.tx.Send(progress("download", 30));
    h.drv.Settle();
    if (loopFailed) {
      // The queue is filled and closed beforehand because Abandon reads it on this thread until it
      // closes, and would otherwise block.
      for (const core::Event& e : events) a.tx.Send(e);
      a.tx.Close();
      h.app.Abandon();
    } else {
      // The key comes before the events so that the drain reads them, not the progress screen.
      h.drv.Key("q");
      for (const core::Event& e : events) a.tx.Send(e);
      a.tx.Close();
      h.drv.Settle();
      EXPECT_TRUE(h.drv.Quit());
    }
    EXPECT_EQ(h.printed, want);
  }
}

TEST_F(Frame, QuitDuringLaunchWaitsForIt) {
  ManualOp a;
  form(a);
  drv.Start();
  // Calling Update directly keeps back the launch command. The operation is then tracked but has
  // no queue yet when the quit arrives.
  Cmd launching = app.Update(uikit::KeyMsg{.Name = "enter"});  // not run yet
  drv.Send(uikit::QuitRequestMsg{});
  EXPECT_FALSE(drv.Quit());
  a.tx.Send(core::Failed{base::Error("context canceled")});
  a.tx.Close();
  // The launch result now reaches the draining frame, which starts reading the queue and quits at
  // its close.
  drv.Run(std::move(launching));
  EXPECT_TRUE(drv.Quit());
  EXPECT_EQ(printed, "cancelling \"Scripted op\" and waiting for it to finish…\nFAILED: context canceled\n");
}

TEST_F(Frame, AbandonAfterAFailureDrainsWhatRuns) {
  ManualOp a;
  startOn(a, "First");
  a.tx.Send(core::StageStarted{"x"});
  a.tx.Send(core::Failed{base::Error("context canceled")});
  a.tx.Close();
  // Nothing was settled after the sends, so Abandon is what reads "==> x" and prints it.
  app.Abandon();
  EXPECT_TRUE(a.ctx.Done());
  EXPECT_TRUE(a.rx.Closed());
  EXPECT_EQ(printed, "cancelling \"First\" and waiting for it to finish…\n==> x\nFAILED: context canceled\n");
}

TEST_F(Frame, QuitWithNothingRunningQuitsAtOnce) {
  drv.Start();
  drv.Key("q");
  EXPECT_TRUE(drv.Quit());
  // With no operation tracked, the frame quits directly and skips the early release of the
  // terminal used for draining.
  EXPECT_FALSE(drv.Released());
  EXPECT_EQ(printed, "");
}

TEST_F(Frame, QuitEndsTheContextOfEveryProbe) {
  drv.Start();
  drv.Send(NavigateMsg{ScreenID::Gitea});
  // Leaves the Gitea screen; its probes must stay live until the quit even so.
  drv.Send(NavigateMsg{ScreenID::RunnerInstall});
  drv.Key("enter");  // the executor picked: the version list loads
  const std::vector<std::string> kinds{"InspectGiteaInstall", "InspectRunnerInstall", "ListGiteaVersions",
                                       "ListRunnerVersions"};
  std::vector<testkit::RecordingOperations::Call> probes;
  for (const auto& c : ops.Calls()) {
    if (std::ranges::find(kinds, c.op) != kinds.end()) probes.push_back(c);
  }
  for (const std::string& op : kinds) {
    // Without this check, the loops below would pass on an empty list.
    EXPECT_TRUE(std::ranges::any_of(probes, [&](const auto& c) { return c.op == op; })) << op;
  }
  for (const auto& c : probes) EXPECT_FALSE(c.ctx.Done()) << c.op;
  drv.Key("q");
  EXPECT_TRUE(drv.Quit());
  for (const auto& c : probes) EXPECT_TRUE(c.ctx.Done()) << c.op;
}

TEST_F(Frame, PasteFiresNoBinding) {
  drv.Start();
  // The frame tests its bindings for typed keys alone, so a pasted q cannot quit.
  drv.Send(uikit::KeyMsg{.Paste = true, .Text = "q"});
  EXPECT_FALSE(drv.Quit());
}

TEST_F(Frame, LaunchErrorNamesTheOperation) {
  auto launcher = [](const base::Context&) -> base::Result<core::EventQueue> {
    return base::Error("core: DoctorFix is not available yet");
  };
  app.SetCurrent(std::make_unique<FormScreen>(app.Environment(), "Doctor fix", launcher));
  drv.Start();
  drv.Key("enter");
  // The progress screen still runs this id and shows the error. Had it gone, the frame would have
  // dropped the failed launch without a word.
  EXPECT_NE(drv.View().find("launch error: core: DoctorFix is not available yet"), std::string::npos);
  EXPECT_NE(drv.View().find("hovrel — Doctor fix FAILED"), std::string::npos);
  drv.Key("x");
  EXPECT_NE(Current<MenuScreen>(), nullptr);
}

}  // namespace
}  // namespace hovrel::tui

namespace hovrel::tui {
namespace {

// The recording core's scripted operation, held open until cancelled, on its
// own worker thread as a real operation runs.
TEST_F(Frame, ScriptedOperationHeldUntilQuit) {
  ops.scripts["InstallGitea"] = {.events = {core::StageStarted{"download"}}, .holdUntilCancelled = true};
  const core::Operations& core = ops;
  app.SetCurrent(std::make_unique<FormScreen>(app.Environment(), "Install", [&core](const base::Context& ctx) {
    return core.InstallGitea(ctx, core::InstallOpts{.Version = "1.24.2"});
  }));
  drv.Start();
  drv.Key("enter");
  auto* p = Current<OpProgressScreen>();
  ASSERT_NE(p, nullptr);
  // The event comes from another thread; settling before it was sent could leave the log empty.
  ASSERT_TRUE(ops.WaitSent("InstallGitea", 1));
  drv.Settle();
  EXPECT_EQ(p->Log(), std::vector<std::string>{"==> download"});
  ASSERT_EQ(ops.CountOf("InstallGitea"), 1u);
  EXPECT_EQ(ops.Calls().back().Opts<core::InstallOpts>().Version, "1.24.2");
  // The quit cancels the context, which is what lets the held script finish.
  drv.Key("q");
  ASSERT_TRUE(ops.WaitClosed("InstallGitea"));
  drv.Settle();
  EXPECT_TRUE(drv.Quit());
  // The download stage was read into the log before the quit, so it is not printed again.
  EXPECT_EQ(printed, "cancelling \"Install\" and waiting for it to finish…\nFAILED: context canceled\n");
}

}  // namespace
}  // namespace hovrel::tui

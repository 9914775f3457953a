// Keys that arrive together (one read of the terminal) and a change of
// screen asked for while handling the first of them: the next key goes to
// the screen shown next, never to the one leaving, and no operation's queue
// is left without a reader.

#include <gtest/gtest.h>

#include "internal/testkit/tempdir.hpp"
#include "internal/tui/app.hpp"
#include "internal/tui/config.hpp"
#include "internal/tui/menu.hpp"
#include "internal/tui/testscreens_test.hpp"

namespace hovrel::tui {
namespace {

struct Together : Harness, ::testing::Test {
  testkit::TempDir dir;

  Together() {
    ops.configPath = dir.Path("app.ini").string();
    dir.Write("app.ini.tmpl", "[server]\nDOMAIN = git.example.org\n");
  }

  void finishedPreview() {
    ops.events = {core::Done{"dry-run: 1 change(s) — no files written"}};
    drv.Start();
    drv.Send(NavigateMsg{ScreenID::ConfigApply});
    drv.Type(dir.Path("app.ini.tmpl").string());
    drv.Key("enter");
    ASSERT_NE(Current<OpProgressScreen>(), nullptr);
    ASSERT_TRUE(Current<OpProgressScreen>()->Finished());
    ASSERT_EQ(ops.CountOf("ApplyConfig"), 1u);
  }

  void expectQuitAtOnce() {
    drv.Key("q");
    EXPECT_TRUE(drv.Quit());
    EXPECT_EQ(printed, "");
  }
};

TEST_F(Together, NoThenYesOnAFinishedPreviewCommitsNothing) {
  finishedPreview();
  drv.KeysTogether({"n", "y"});
  EXPECT_EQ(ops.CountOf("ApplyConfig"), 1u) << "the y reached the preview that n had left";
  EXPECT_NE(Current<MenuScreen>(), nullptr);
  EXPECT_EQ(app.HiddenOps(), 0u);
  expectQuitAtOnce();
}

TEST_F(Together, YesThenNoCommitsAndTheNoDismissesNothing) {
  finishedPreview();
  drv.KeysTogether({"y", "n"});
  ASSERT_EQ(ops.CountOf("ApplyConfig"), 2u);
  EXPECT_FALSE(ops.Calls().back().Opts<core::ApplyConfigOpts>().DryRun);
  auto* p = Current<OpProgressScreen>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Title(), "hovrel — Config apply DONE");
  expectQuitAtOnce();
}

TEST_F(Together, EscTwiceOnTheBrowserThenAKeyReachesTheMenu) {
  drv.Start();
  drv.Send(NavigateMsg{ScreenID::ConfigBrowse});
  drv.Key("enter");
  auto* b = Current<ConfigBrowseScreen>();
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(b->Detail().has_value());
  drv.KeysTogether({"esc", "esc", "down"});
  auto* m = Current<MenuScreen>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Cursor(), 1) << "the down went to the browser's list";
  expectQuitAtOnce();
}

// A screen replaced while its operation's launch or receive is still out:
// the frame takes the operation as hidden when that message comes back, so
// its queue is read to its end and the banner tells it runs.
TEST_F(Together, AnOperationWhoseScreenLeftIsTakenAsHidden) {
  struct Case {
    std::string name;
    bool launchOut;  // else the launch is in and a receive is out
  };
  for (const Case& c : std::vector<Case>{{"launch out", true}, {"receive out", false}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    ManualOp op;
    h.app.SetCurrent(std::make_unique<FormScreen>(h.app.Environment(), "Scripted op", op.Launcher()));
    h.drv.Start();
    Cmd launching;
    if (c.launchOut) launching = h.app.Update(KeyPress("enter"));
    else h.drv.Key("enter");
    ASSERT_NE(h.Current<OpProgressScreen>(), nullptr);
    h.drv.Send(NavigateMsg{ScreenID::Menu});
    ASSERT_NE(h.Current<MenuScreen>(), nullptr);
    if (c.launchOut) h.drv.Run(std::move(launching));
    op.tx.Send(core::StageStarted{"download"});
    h.drv.Settle();

    EXPECT_EQ(h.app.HiddenOps(), 1u);
    EXPECT_EQ(h.Current<MenuScreen>()->BackgroundOpLabel(), "Scripted op");
    EXPECT_NE(h.drv.View().find(WarningStyle().Render("Scripted op — operation in progress…")), std::string::npos);

    for (int i = 0; i < 40; ++i) op.tx.Send(core::LogLine{core::Level::Info, "x"});
    op.tx.Send(core::Done{"ok"});
    op.tx.Close();
    h.drv.Settle();
    EXPECT_TRUE(op.rx.Closed());
    EXPECT_EQ(h.app.HiddenOps(), 0u);
    EXPECT_EQ(h.Current<MenuScreen>()->BackgroundOpLabel(), "");
    h.drv.Key("q");
    EXPECT_TRUE(h.drv.Quit());
    EXPECT_EQ(h.printed, "");
  }
}

TEST_F(Together, QuitWhileATakenOperationRunsCancelsAndDrainsIt) {
  ManualOp op;
  app.SetCurrent(std::make_unique<FormScreen>(app.Environment(), "Scripted op", op.Launcher()));
  drv.Start();
  Cmd launching = app.Update(KeyPress("enter"));
  drv.Send(NavigateMsg{ScreenID::Menu});
  drv.Run(std::move(launching));
  ASSERT_EQ(app.HiddenOps(), 1u);
  drv.Key("q");
  EXPECT_TRUE(drv.Released());
  EXPECT_TRUE(op.ctx.Done());
  EXPECT_FALSE(drv.Quit());
  op.tx.Send(core::Failed{base::Error("context canceled")});
  op.tx.Close();
  drv.Settle();
  EXPECT_TRUE(drv.Quit());
  EXPECT_EQ(printed, "cancelling \"Scripted op\" and waiting for it to finish…\nFAILED: context canceled\n");
}

// A launch that failed after its screen left leaves nothing to read or wait for.
TEST_F(Together, AFailedLaunchWhoseScreenLeftIsForgotten) {
  auto launcher = [](const base::Context&) -> base::Result<core::EventQueue> { return base::Error("locked"); };
  app.SetCurrent(std::make_unique<FormScreen>(app.Environment(), "Scripted op", launcher));
  drv.Start();
  Cmd launching = app.Update(KeyPress("enter"));
  drv.Send(NavigateMsg{ScreenID::Menu});
  drv.Run(std::move(launching));
  EXPECT_EQ(app.HiddenOps(), 0u);
  EXPECT_EQ(Current<MenuScreen>()->BackgroundOpLabel(), "");
  expectQuitAtOnce();
}

}  // namespace
}  // namespace hovrel::tui

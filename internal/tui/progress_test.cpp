/*
 * Tests the text helpers by tables and the operation screen by playing the UI loop by hand.
 * ManualOp stands in for an operation: its launcher hands the screen a queue that the test fills
 * and closes itself. The fixture collects the receive commands that Update returns and runs them
 * when asked, so an event is sent before the receive that would otherwise block. The burst test is
 * the exception and uses a real sender thread to check that a full queue is emptied within one
 * frame. An operation ends in these tests by closing the queue and receiving once more.
 */
#include "internal/tui/progress.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/tui/testscreens_test.hpp"

namespace hovrel::tui {
namespace {

using namespace std::chrono_literals;

TEST(FormatBytes, Units) {
  struct Case {
    int64_t n;
    std::string want;
  };
  // Covers both sides of the step at 1024, a negative count, and a size past the last unit, which
  // stays in TiB.
  for (const Case& c : std::vector<Case>{{0, "0 B"},
                                         {1023, "1023 B"},
                                         {-5, "-5 B"},
                                         {1024, "1.0 KiB"},
                                         {1536, "1.5 KiB"},
                                         {1048576, "1.0 MiB"},
                                         {int64_t(1) << 40, "1.0 TiB"},
                                         {int64_t(1) << 50, "1024.0 TiB"}}) {
    EXPECT_EQ(FormatBytes(c.n), c.want) << c.n;
  }
}

TEST(FormatTUIEvent, Lines) {
  struct Case {
    core::Event e;
    std::string want;
  };
  // Rounding is covered by 1234567us, which goes up to 1.235s. A total of 0 selects the plain byte
  // count, and a current above the total gives more than 100%.
  const std::vector<Case> cases = {
      {core::StageStarted{"download"}, "==> download"},
      {core::StageDone{"x", 250ms}, "    done in 250ms"},
      {core::StageDone{"x", 1234567us}, "    done in 1.235s"},
      {core::StageDone{"x", 62500ms}, "    done in 1m2.5s"},
      {core::StageDone{"x", 0ns}, "    done in 0s"},
      {core::Progress{"download", 2 << 20, 4 << 20}, "    download: 50% (2.0 MiB / 4.0 MiB)"},
      {core::Progress{"download", 5000, 4000}, "    download: 125% (4.9 KiB / 3.9 KiB)"},
      {core::Progress{"download", 4096, 0}, "    download: 4096 bytes"},
      {core::LogLine{core::Level::Info, "hello"}, "    hello"},
      {core::LogLine{core::Level::Warn, "careful"}, "    warning: careful"},
      {core::Warning{"w"}, "    warning: w"},
      {core::Done{"all good"}, "all good"},
      {core::Failed{base::Error("boom")}, "FAILED: boom"},
      // Messages quote what git wrote and what Gitea and the runner printed.
      {core::LogLine{core::Level::Info, "a\n\tb\x1b]0;t\x07"}, "    a\n\tb\\x1b]0;t\\a"},
      {core::Warning{"\x1b[2K"}, "    warning: \\x1b[2K"},
      {core::Failed{base::Error("gitea --version: \u009b2J")}, "FAILED: gitea --version: \\u009b2J"},
  };
  // The last cases check that line breaks and tabs survive while escape and other control
  // characters come out as visible text.
  for (const Case& c : cases) EXPECT_EQ(FormatTUIEvent(c.e), c.want);
}

TEST(ColorLogLine, StylesByPrefix) {
  EXPECT_EQ(ColorLogLine("FAILED: x"), FailedStyle().Render("FAILED: x"));
  EXPECT_EQ(ColorLogLine("    warning: x"), WarningStyle().Render("    warning: x"));
  EXPECT_EQ(ColorLogLine("==> x"), StageStyle().Render("==> x"));
  // Launch errors have a prefix that the function does not know, so they stay unstyled.
  EXPECT_EQ(ColorLogLine("launch error: x"), "launch error: x");
  EXPECT_EQ(ColorLogLine("    x"), "    x");
}

// A download reports one event per whole percent, as fast as its bytes
// come: here half of a 7.6 MiB executable arriving at once, then nothing, as
// from a server that stalls, into a queue of an operation's usual 16. The
// loop is played frame by frame (the one receive out, its update, a view):
// each frame shows the last percent sent before it, so the stall shows 50%
// at once, and no send waits across more than one frame.
TEST(ProgressBurst, EachFrameShowsTheLastPercentAndReleasesTheSender) {
  constexpr int64_t kTotal = 7'969'177;
  constexpr int kLast = 50;
  // The first byte count at each percent, as the download reports it.
  auto progress = [](int pct) { return core::Progress{"download", (kTotal * pct + 99) / 100, kTotal}; };
  // progress rounds its byte count up, so that the truncating percentage gives pct again: 1% is
  // 79692 bytes, where 79691 would print 0%. Percent 0 stands for the stage line sent before any
  // progress.
  auto lineAt = [&](int pct) { return pct == 0 ? std::string("==> download") : FormatTUIEvent(progress(pct)); };
  Env env{DefaultKeys(), nullptr, nullptr, base::Context::Background()};
  ManualOp op(16);
  OpProgressScreen s(env, "Gitea install", op.Launcher());
  // Runs the launch task directly and keeps the first receive, which the loop below replaces frame
  // by frame.
  Cmd receive = s.Update(s.Init().cmds[0].fn()).Command;
  ASSERT_EQ(receive.kind, Cmd::Kind::Task);

  std::atomic<int> frames{0}, sent{0}, longestWait{0};  // frames: those begun
  std::atomic<bool> done{false};
  std::thread sender([&] {
    op.tx.Send(core::StageStarted{"download"});
    for (int pct = 1; pct <= kLast; ++pct) {
      // Frames begun between this reading and the return of Send are the frames the send waited
      // across.
      const int before = frames;
      op.tx.Send(progress(pct));
      longestWait = std::max(longestWait.load(), frames - before);
      sent = pct;
    }
    done = true;
  });
  // A sender the last frame let go still counts as waiting until it wakes:
  // it is blocked again once it has sent more and waits.
  auto blockedOrDone = [&](int before) {
    // The deadline turns a sender that hangs into a test failure instead of an endless wait.
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (done || (sent > before && op.tx.Waiting().Senders == 1)) return true;
      std::this_thread::sleep_for(100us);
    }
    return false;
  };
  // Starts at -1 so that sent = 0 already counts as progress. The queue first holds the stage line
  // and 1% to 15%, and the sender waits with 16%; the frames then end at 15, 31, 47 and 50.
  for (int want = -1; !::testing::Test::HasFailure();) {
    if (!blockedOrDone(want)) {
      ADD_FAILURE() << "the sender neither blocked nor finished";
      break;
    }
    // Read before the frame runs: if the sender was done by now, this frame takes the last events.
    const bool last = done;
    want = sent;
    ++frames;
    // The receive takes at most 16 events, so what the released sender adds meanwhile is left for
    // the next frame and want stays exact.
    receive = s.Update(receive.fn()).Command;
    (void)s.View();
    EXPECT_EQ(s.Log().empty() ? "" : s.Log().back(), lineAt(want)) << "after frame " << frames;
    if (last) break;
  }
  op.tx.Close();  // lets a sender still blocked go after a failure
  sender.join();
  // Fifty progress events leave one line, as each replaced the one before it.
  EXPECT_EQ(s.Log(), (std::vector<std::string>{"==> download", lineAt(kLast)}));
  // The running line shows the last entry without its indent of four spaces.
  EXPECT_NE(s.View().find(lineAt(kLast).substr(4)), std::string::npos);
  EXPECT_LE(longestWait, 1) << "a send waited across more frames";
}

struct ScreenFixture : ::testing::Test {
  Env env{DefaultKeys(), nullptr, nullptr, base::Context::Background()};
  ManualOp op;
  std::unique_ptr<OpProgressScreen> s = std::make_unique<OpProgressScreen>(env, "Doctor run", op.Launcher());
  // Receives the screen has asked for and the test has not run yet.
  std::vector<Cmd> tasks;

  // Runs the launch task of Init.
  void launch() {
    Cmd init = s->Init();
    ASSERT_EQ(init.kind, Cmd::Kind::Batch);
    Msg launched = init.cmds[0].fn();
    step(launched);
  }
  Step step(const Msg& m) {
    Step st = s->Update(m);
    // Keeps single tasks only. A spinner tick is never delivered through step, so what collects
    // here are receives.
    if (st.Command.kind == Cmd::Kind::Task) tasks.push_back(st.Command);
    return st;
  }
  // Sends e and delivers it through the outstanding receive.
  void event(core::Event e) {
    // Sent before the receive runs, which therefore finds the event and does not block the test.
    op.tx.Send(std::move(e));
    receive();
  }
  void receive() {
    ASSERT_FALSE(tasks.empty());
    Cmd t = tasks.back();
    // Taken off before it is run, since step adds the follow-up receive to the same list.
    tasks.pop_back();
    step(t.fn());
  }
  void key(const std::string& k) { step(uikit::KeyMsg{.Name = k}); }
};

TEST_F(ScreenFixture, DownloadCollapsesToOneLine) {
  launch();
  event(core::StageStarted{"download"});
  event(core::Progress{"download", 1 << 20, 4 << 20});
  event(core::Progress{"download", 2 << 20, 4 << 20});
  // Ends the run of progress events, so the next one gets its own line although its stage is the
  // same.
  event(core::StageDone{"download", 1500ms});
  event(core::Progress{"download", 4096, 0});
  EXPECT_EQ(s->Log(), (std::vector<std::string>{"==> download", "    download: 50% (2.0 MiB / 4.0 MiB)",
                                                "    done in 1.5s", "    download: 4096 bytes"}));
  // Without a total the line still collapses, because the stage decides and not the format.
  event(core::Progress{"download", 8192, 0});
  EXPECT_EQ(s->Log().back(), "    download: 8192 bytes");
  EXPECT_EQ(s->Log().size(), 4u);
}

TEST_F(ScreenFixture, RunningAndFinishedViews) {
  launch();
  EXPECT_EQ(s->Title(), "hovrel — Doctor run …");
  // No event has come yet, so the running line falls back to its fixed text.
  EXPECT_NE(s->View().find("  running…\n"), std::string::npos);
  event(core::Done{"all fine"});
  op.tx.Close();
  // The receive after Close brings the empty batch that finishes the screen; the Done event alone
  // did not.
  receive();
  EXPECT_TRUE(s->Finished());
  EXPECT_EQ(s->Title(), "hovrel — Doctor run DONE");
  EXPECT_NE(s->View().find(DoneStyle().Render("Doctor run completed successfully.")), std::string::npos);
  EXPECT_NE(s->View().find(DimStyle().Render("Press any key to return to the menu.")), std::string::npos);
  EXPECT_TRUE(s->Bindings().empty());
  Step st = s->Update(uikit::KeyMsg{.Name = "x"});
  EXPECT_EQ(st.To, ScreenID::Menu);
  EXPECT_FALSE(st.Command);
}

TEST_F(ScreenFixture, FailureAndCancel) {
  launch();
  key("c");
  // A second request changes nothing; the context is already cancelled.
  key("c");
  EXPECT_TRUE(op.ctx.Done());
  // The title needs both a failure and the request to read CANCELLED. The request alone would end
  // as DONE.
  event(core::Failed{base::Error("context canceled")});
  op.tx.Close();
  receive();
  EXPECT_EQ(s->Title(), "hovrel — Doctor run CANCELLED");
  EXPECT_NE(s->View().find("Cancelled — the operation stopped before finishing."), std::string::npos);
}

TEST_F(ScreenFixture, CancelBeforeLaunchErrorIsCancelled) {
  auto launcher = [](const base::Context&) -> base::Result<core::EventQueue> { return base::Error("lock held"); };
  s = std::make_unique<OpProgressScreen>(env, "Doctor run", launcher);
  Cmd init = s->Init();
  // Pressed between Init and the launch's answer. The request is remembered, so the launch error
  // that follows counts as a cancellation.
  key("c");
  s->Update(init.cmds[0].fn());
  EXPECT_EQ(s->Log(), std::vector<std::string>{"launch error: lock held"});
  EXPECT_EQ(s->Title(), "hovrel — Doctor run CANCELLED");
}

TEST_F(ScreenFixture, EscHintAndHide) {
  key("esc");  // before the launch answers: ignored
  EXPECT_EQ(s->View().find("operation still running"), std::string::npos);
  launch();
  key("esc");
  EXPECT_NE(s->View().find("operation still running (holds the hovrel lock): c cancel · esc hide"), std::string::npos);
  // An unrelated key withdraws the hint, so the next esc is a first press again and only the one
  // after it hides.
  key("x");
  EXPECT_EQ(s->View().find("operation still running"), std::string::npos);
  key("esc");
  Step st = step(uikit::KeyMsg{.Name = "esc"});
  ASSERT_TRUE(st.Hide);
  EXPECT_EQ(st.Hide->Title, "Doctor run");
  // Hiding hands the queue over and leaves the operation running.
  EXPECT_FALSE(op.ctx.Done());
}

TEST_F(ScreenFixture, ConfirmContinue) {
  bool continued = false;
  s->WithConfirmContinue([&] {
    continued = true;
    return Step{};
  });
  launch();
  event(core::Done{"preview"});
  op.tx.Close();
  receive();
  EXPECT_NE(s->View().find("Press y to commit for real · n / esc to cancel."), std::string::npos);
  // Neither y, n nor esc, so the finished screen stays and the follow-up is not called.
  Step ignored = s->Update(uikit::KeyMsg{.Name = "x"});
  EXPECT_FALSE(ignored.Command);
  EXPECT_FALSE(ignored.To);
  EXPECT_FALSE(continued);
  s->Update(uikit::KeyMsg{.Name = "Y"});
  EXPECT_TRUE(continued);
  // The callback returned an empty step, so the screen is still there and esc takes the way back
  // to the menu.
  EXPECT_EQ(s->Update(uikit::KeyMsg{.Name = "esc"}).To, ScreenID::Menu);
}

TEST_F(ScreenFixture, ViewportSizeAndScroll) {
  key("up");  // no viewport yet: nothing happens
  s->Update(uikit::WindowSizeMsg{100, 10});
  // 10 - 8 would leave 2 rows, so the minimum of 4 applies; 30 - 8 gives the 22 checked next.
  EXPECT_EQ(s->ViewportHeight(), 4);
  s->Update(uikit::WindowSizeMsg{100, 30});
  EXPECT_EQ(s->ViewportHeight(), 22);
  launch();
  for (int i = 0; i < 50; ++i) event(core::LogLine{core::Level::Info, "line " + std::to_string(i)});
  std::string v = s->View();
  EXPECT_NE(v.find(" line 49 "), std::string::npos);
  EXPECT_NE(v.find(" line 28 "), std::string::npos);
  EXPECT_EQ(v.find(" line 27 "), std::string::npos);
  key("pgup");
  EXPECT_EQ(s->View().find(" line 49 "), std::string::npos);
  EXPECT_NE(s->View().find(" line 6 "), std::string::npos);
}

TEST_F(ScreenFixture, SpinnerStopsWhenFinished) {
  Cmd init = s->Init();
  // Init puts the tick second, after the launch. It is taken while the operation runs and
  // delivered after the end.
  Msg tick = init.cmds[1].fn();
  s->Update(init.cmds[0].fn());
  op.tx.Close();
  tasks.clear();
  // Delivers the end of the queue directly instead of running a receive.
  Step st = s->Update(OpEventMsg{s->Id(), {}});
  EXPECT_TRUE(s->Finished());
  EXPECT_FALSE(s->Update(tick).Command);
}

TEST_F(ScreenFixture, IgnoresOtherOperationsMessages) {
  launch();
  // An empty batch would finish the screen if the id were not checked, and the second message
  // would add a line to the log.
  s->Update(OpEventMsg{s->Id() + 1, {}});
  s->Update(OpEventMsg{s->Id() + 1, {core::Done{"other"}}});
  EXPECT_FALSE(s->Finished());
  EXPECT_TRUE(s->Log().empty());
}

}  // namespace
}  // namespace hovrel::tui

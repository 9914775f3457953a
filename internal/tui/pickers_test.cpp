/*
 * Tests both pickers without a terminal or a real load, by feeding them messages and comparing
 * state and rendered text. The fixture gives the version picker a loader that counts its calls and
 * returns a preset answer, and runs returned commands on the spot, so that a load has finished
 * when the helper returns. A test must therefore set the answer before it delivers Init or presses
 * a key that retries. The executor picker needs no such help and is driven directly by key
 * presses.
 */
#include "internal/tui/pickers.hpp"

#include <gtest/gtest.h>

#include "internal/tui/testscreens_test.hpp"

namespace hovrel::tui {
namespace {

struct Picker : ::testing::Test {
  int loads = 0;
  base::Result<std::vector<std::string>> answer = std::vector<std::string>{};
  // The loader reads answer through this at call time, so a test can change the answer up to the
  // moment the load runs.
  VersionPicker p{DefaultKeys(), [this](const base::Context&) -> base::Result<std::vector<std::string>> {
                    ++loads;
                    return answer;
                  }};
  std::optional<VersionPickedMsg> picked;

  void deliver(const Cmd& c) {
    // The command that Update returns for each message is dropped, so a spinner tick cannot set
    // off an endless chain of further ticks.
    for (const Msg& m : RunTasks(c)) p.Update(m, picked);
  }
  // The command of a key press is run as well, which is how "r" completes a whole retry within one
  // call.
  void key(const std::string& name) { deliver(p.Update(KeyPress(name), picked)); }
  void type(const std::string& text) {
    for (char c : text) key(c == ' ' ? "space" : std::string(1, c));
  }
};

TEST_F(Picker, EmptyListOffersOnlyLatestStable) {
  deliver(p.Init());
  ASSERT_EQ(p.GetState(), VersionPicker::State::Ready);
  EXPECT_EQ(p.View(), "Pick a version:\n\n" + RenderMenuRow("(latest stable)", true) +
                          "\n\n↑/↓ to choose; Enter to continue; Esc to back out.\n");
  // There is one row, so down has nowhere to go and Enter still picks row 0.
  key("down");
  key("enter");
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->Value, "");
}

TEST_F(Picker, CursorStopsAtBothEnds) {
  answer = std::vector<std::string>{"v1.24.2", "v1.24.2", "v1.23.0"};
  deliver(p.Init());
  // Duplicates from the loader are kept, and the empty entry is put in front of them.
  EXPECT_EQ(p.Versions(), (std::vector<std::string>{"", "v1.24.2", "v1.24.2", "v1.23.0"}));
  key("up");
  EXPECT_EQ(p.Cursor(), 0);
  // Four rows allow three moves, so the last two of the five presses change nothing. The up that
  // follows lands on index 2, the second "v1.24.2".
  for (int i = 0; i < 5; ++i) key("down");
  EXPECT_EQ(p.Cursor(), 3);
  key("up");
  key("enter");
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->Value, "v1.24.2");
  EXPECT_EQ(p.Bindings().size(), 3u);
}

TEST_F(Picker, KeysIgnoredWhileLoadingAndTicksStopAfter) {
  Cmd init = p.Init();
  EXPECT_TRUE(p.Bindings().empty());
  EXPECT_NE(p.View().find(" Loading available versions…\n"), std::string::npos);
  // No key yields a command while loading, not even "r", which means retry only after a failure.
  for (const char* k : {"down", "enter", "r", "x"}) EXPECT_FALSE(static_cast<bool>(p.Update(KeyPress(k), picked)));
  EXPECT_FALSE(picked);
  ASSERT_EQ(init.kind, Cmd::Kind::Batch);
  // Init puts the tick first and the load second. This tick is kept and sent twice, once before
  // the load and once after it.
  Msg tick = init.cmds[0].fn();
  EXPECT_TRUE(static_cast<bool>(p.Update(tick, picked))) << "a loading picker keeps spinning";
  deliver(init);
  EXPECT_EQ(loads, 1);
  // The next tick arrives after the load: dropped, no new tick.
  Cmd next = p.Update(tick, picked);
  EXPECT_FALSE(static_cast<bool>(next));
}

TEST_F(Picker, ListForAnotherPickerIsDropped) {
  p.Init();
  // Both pickers are still loading, so the id is the one thing that can make p refuse the other's
  // list.
  VersionPicker other(DefaultKeys(), [](const base::Context&) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{"v0.2.11"};
  });
  std::vector<Msg> stray = RunTasks(other.LoadCmd());
  ASSERT_EQ(stray.size(), 1u);
  p.Update(stray[0], picked);
  EXPECT_EQ(p.GetState(), VersionPicker::State::Loading);
}

TEST_F(Picker, FailedLoadOffersRetryAndManualEntry) {
  // The fixture's answer turns into an error, which the load passes on inside its message.
  answer = base::Error("list releases: connection refused");
  deliver(p.Init());
  ASSERT_EQ(p.GetState(), VersionPicker::State::Errored);
  EXPECT_TRUE(p.CapturesText());
  const std::string v = p.View();
  EXPECT_TRUE(v.starts_with("Couldn't load the version list:\n\n  "));
  EXPECT_NE(v.find("list releases: connection refused"), std::string::npos);
  EXPECT_NE(v.find("dl.gitea.com being unreachable."), std::string::npos);
  EXPECT_NE(v.find("\n\nPress r to retry. Type a version manually (empty = latest stable):\n\n  Version: "),
            std::string::npos);
  EXPECT_TRUE(v.ends_with("\n\nEnter to continue; Esc to back out.\n"));
  ASSERT_EQ(p.Bindings().size(), 2u);
  EXPECT_EQ(p.Bindings()[1].Help, "r\tretry");

  key("r");  // empty field: retry
  // The retry ran at once and failed with the same answer, so the picker is back in Errored with
  // two loads counted.
  EXPECT_EQ(loads, 2);
  ASSERT_EQ(p.GetState(), VersionPicker::State::Errored);
  type("v1r");  // "r" after text is typed
  EXPECT_EQ(loads, 2);
  // Three presses remove exactly "v1r" and leave the field empty for the next step.
  for (int i = 0; i < 3; ++i) key("backspace");
  type("   ");
  key("r");  // blanks are characters: typed, not a retry
  EXPECT_EQ(loads, 2);
  // Removes the typed "r". Three blanks remain, which Enter trims to the empty value.
  key("backspace");
  key("enter");
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->Value, "");
}

TEST_F(Picker, ManualVersionIsTrimmedNotValidated) {
  answer = base::Error("offline");
  deliver(p.Init());
  // The blanks at both ends go and the odd characters stay, as the picker does not judge what a
  // version looks like.
  type(" q?1.2 ");
  key("enter");
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->Value, "q?1.2");
}

TEST(ExecutorPicker, RefusesDindUntilAMove) {
  ExecutorPicker e;
  const KeyMap k = DefaultKeys();
  EXPECT_FALSE(e.HandleKey(k, KeyPress("up")).Picked);
  EXPECT_EQ(e.Cursor, 0);
  // Five rows allow four moves; the sixth and fifth press stay within the list at index 4.
  for (int i = 0; i < 6; ++i) e.HandleKey(k, KeyPress("down"));
  EXPECT_EQ(e.Cursor, 4);
  EXPECT_FALSE(e.HandleKey(k, KeyPress("enter")).Picked);
  EXPECT_EQ(e.ValErr, "dind-rootless: not implemented yet — pick another mode");
  EXPECT_TRUE(e.View().ends_with("\nERROR: dind-rootless: not implemented yet — pick another mode\n"));
  EXPECT_NE(e.View().find("> dind-rootless (not implemented)\n      runner-in-container"), std::string::npos);
  e.HandleKey(k, KeyPress("x"));
  EXPECT_FALSE(e.ValErr.empty()) << "only a move clears the refusal";
  // The cursor is already on the last row, yet the attempt to move is enough to clear the message.
  e.HandleKey(k, KeyPress("down"));
  EXPECT_TRUE(e.ValErr.empty());
  EXPECT_EQ(e.Cursor, 4);
  // The rows above the refused one, from the bottom up; each is accepted by Enter right after the
  // move.
  const std::vector<std::string> keys = {"podman", "docker-rootless", "docker", "host"};
  for (const std::string& want : keys) {
    e.HandleKey(k, KeyPress("up"));
    PickResult r = e.HandleKey(k, KeyPress("enter"));
    ASSERT_TRUE(r.Picked);
    EXPECT_EQ(r.Option.Key, want);
  }
}

TEST(ExecutorPicker, View) {
  ExecutorPicker e;
  EXPECT_EQ(e.View(),
            "Pick an executor mode:\n\n"
            "> host\n      jobs run directly on the host — fastest, NO isolation between jobs\n"
            "  docker\n      Gitea-recommended (Tier 1): jobs run in Docker containers, root daemon\n"
            "  docker-rootless\n      Tier 2: Docker without root — safer at a small performance cost\n"
            "  podman\n      Tier 3 (experimental): Podman via docker-compat socket, rootless\n"
            "  dind-rootless (not implemented)\n"
            "      runner-in-container with rootless DIND (not implemented yet)\n");
}

}  // namespace
}  // namespace hovrel::tui

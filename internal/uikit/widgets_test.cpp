/*
 * Drives the widgets through their public methods, without a terminal, and compares exact strings,
 * offsets and escape bytes. Key and paste messages are built by hand, and spinner commands are run
 * by calling their function directly.
 */
#include <gtest/gtest.h>

#include "internal/uikit/renderer.hpp"
#include "internal/uikit/spinner.hpp"
#include "internal/uikit/textinput.hpp"
#include "internal/uikit/viewport.hpp"

namespace hovrel::uikit {
namespace {

// Text is filled for names of up to 4 bytes, so 中, at 3 bytes, counts as typed text. Other short
// names such as "up" get Text too and would be typed into a TextInput.
KeyMsg key(const std::string& n) { return KeyMsg{.Name = n, .Text = n.size() <= 4 && n != "left" && n != "home" && n != "end" ? n : ""}; }

TEST(TextInput, EditsUTF8) {
  TextInput in;
  in.Focus();
  // After three insertions, left puts the cursor before 中, backspace removes é, and x lands
  // between h and 中.
  for (std::string k : {"h", "é", "中", "left", "backspace", "x"}) in.Update(key(k));
  EXPECT_EQ(in.Value(), "hx中");
  in.Update(key("home"));
  in.Update(key("delete"));
  EXPECT_EQ(in.Value(), "x中");
  // The cursor is at 0 after home and delete, so the paste goes in front, without its line feed
  // and tab.
  in.Update(KeyMsg{.Paste = true, .Text = "a\nb\tc"});
  EXPECT_EQ(in.Value(), "abcx中");
}

TEST(TextInput, KeepsToItsLimit) {
  TextInput in;
  in.CharLimit = 3;
  in.Focus();
  // Four characters in 12 bytes: the limit of 3 cuts by characters.
  in.Update(KeyMsg{.Paste = true, .Text = "中文字符"});
  EXPECT_EQ(in.Value(), "中文字");
}

TEST(TextInput, IgnoresKeysUnfocused) {
  TextInput in;
  in.Update(key("a"));
  EXPECT_EQ(in.Value(), "");
}

TEST(TextInput, PasswordNeverDrawsTheValue) {
  TextInput in;
  in.EchoMode = TextInput::Echo::Password;
  in.Focus();
  in.SetValue("s3cr3t-q");
  std::string v = in.View();
  EXPECT_EQ(v.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(v.find('s'), std::string::npos);
  // Eight characters give eight masks in a row, as the cursor sits after them and does not split
  // the run.
  EXPECT_NE(v.find("••••••••"), std::string::npos);
  in.Blur();
  EXPECT_EQ(in.View().find('3'), std::string::npos);
}

TEST(TextInput, ShowsPlaceholderWhenEmpty) {
  TextInput in;
  in.Placeholder = "/etc/x";
  EXPECT_EQ(in.View(), "> \x1b[90m/etc/x\x1b[0m");
}

TEST(Viewport, ScrollsAndDrawsOnlyVisibleLines) {
  std::vector<std::string> lines;
  for (int i = 0; i < 100; ++i) lines.push_back("line " + std::to_string(i));
  size_t drawn = 0;
  Viewport vp(10, 3);
  // Counting the calls proves that View asks for visible lines only.
  vp.SetContent(lines.size(), [&](size_t i) { ++drawn; return lines[i]; });
  EXPECT_EQ(vp.View(), "line 0    \nline 1    \nline 2    ");
  EXPECT_EQ(drawn, 3u);
  vp.GotoBottom();
  EXPECT_EQ(vp.YOffset(), 97u);
  // A page is the height, 3, so the offset goes from 97 to 94, and then one line up to 93.
  vp.Update(key("pgup"));
  EXPECT_EQ(vp.YOffset(), 94u);
  vp.Update(key("up"));
  EXPECT_EQ(vp.YOffset(), 93u);
  vp.Update(key("home"));
  EXPECT_EQ(vp.YOffset(), 0u);
  vp.Update(key("up"));
  EXPECT_EQ(vp.YOffset(), 0u);
  vp.Update(key("end"));
  EXPECT_EQ(vp.YOffset(), 97u);
  vp.Update(key("down"));
  EXPECT_EQ(vp.YOffset(), 97u);
}

TEST(Viewport, CutsWideLines) {
  Viewport vp(4, 1);
  vp.SetContent(1, [](size_t) { return std::string("中文中文"); });
  // Two characters of 2 columns each fill the width of 4, so no padding follows.
  EXPECT_EQ(vp.View(), "中文");
}

TEST(Spinner, DropsStaleTicks) {
  Spinner s;
  std::string f0 = s.Frame();
  Cmd t1 = s.Tick();
  Cmd t2 = s.Tick();  // asked again while the first is on its way
  // Both commands carry tag 0. Accepting the first raises the spinner's tag to 1, which makes the
  // second stale.
  EXPECT_TRUE(s.Advance(t1.fn()));
  EXPECT_NE(s.Frame(), f0);
  EXPECT_FALSE(s.Advance(t2.fn()));
  Spinner other;
  EXPECT_FALSE(other.Advance(s.Tick().fn()));
}

TEST(Renderer, RedrawsOnlyChangedLines) {
  Renderer r;
  r.Resize(20, 5);
  std::string first = r.Frame("title\n\nbody");
  EXPECT_NE(first.find("\x1b[2J"), std::string::npos);
  std::string second = r.Frame("title\n\nbody 2");
  // Only row 3 changed, so the output holds that row alone, and no screen clear.
  EXPECT_EQ(second, "\x1b[3;1H\x1b[2Kbody 2\x1b[0m");
  EXPECT_EQ(r.Frame("title\n\nbody 2"), "");
  // Rows 2 and 3 are gone from the view. Each is erased, even row 2, which was already empty.
  EXPECT_EQ(r.Frame("title"), "\x1b[2;1H\x1b[2K\x1b[3;1H\x1b[2K");
}

TEST(Renderer, KeepsTitleAndLastLinesAndCutsWidth) {
  Renderer r;
  r.Resize(4, 3);
  // The title is kept and cut to 4 columns; the two rows left go to the last lines.
  EXPECT_EQ(r.Fit("title\na\nb\nc\nd"), (std::vector<std::string>{"titl", "c", "d"}));
  EXPECT_EQ(r.Fit("中文中文"), (std::vector<std::string>{"中文"}));
}

}  // namespace
}  // namespace hovrel::uikit

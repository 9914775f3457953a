/*
 * Pins how text is measured, cut and wrapped in terminal columns, then how styled rendering pads
 * and frames it. Expected strings are spelled out with their escape sequences, so a moved reset or
 * reordered SGR parameter fails. The tests share no state and can run in any order.
 */
#include "internal/uikit/width.hpp"

#include <gtest/gtest.h>

#include "internal/uikit/style.hpp"

namespace hovrel::uikit {
namespace {

TEST(Width, CountsColumns) {
  struct Case {
    std::string s;
    int want;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"abc", 3},
      {"中文", 4},
      {"한국어", 6},
      {"e\u0301", 1},  // combining acute
      {"↑↓", 2},
      {"—–", 2},
      {"⣾ ", 2},
      {"╭─╮│╰╯", 6},
      {"•·…", 3},
      {"\x1b[1;35mhi\x1b[0m", 2},
      {"ｆｕｌｌ", 8},
  };
  for (const Case& c : cases) EXPECT_EQ(Width(c.s), c.want) << c.s;
}

// In "a中b" at 2 columns, 中 would end at column 3, so the cut stops one column short. A combining
// mark adds no width and is kept even when the columns are used up.
TEST(Width, CutsOnCharacterBoundaries) {
  struct Case {
    std::string name, s;
    int cols;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ascii", "abcdef", 3, "abc"},
      {"fits", "abc", 5, "abc"},
      {"wide char not split", "a中b", 2, "a"},
      {"wide char fits", "a中b", 3, "a中"},
      {"combining stays with its base", "e\u0301x", 1, "e\u0301"},
      {"arrows", "↑↓←→", 2, "↑↓"},
      {"styled gets a reset", "\x1b[31mabcdef\x1b[0m", 2, "\x1b[31mab\x1b[0m"},
      {"zero", "abc", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Cut(c.s, c.cols), c.want) << c.name;
}

// "the quick" takes 9 columns and " brown" would make 15, so the line breaks there and drops the
// blank.
TEST(Width, WrapsAtBlanks) {
  EXPECT_EQ(Wrap("the quick brown fox", 10), (std::vector<std::string>{"the quick", "brown fox"}));
  EXPECT_EQ(Wrap("abcdefghij", 4), (std::vector<std::string>{"abcd", "efgh", "ij"}));
  EXPECT_EQ(Wrap("中文中文", 5), (std::vector<std::string>{"中文", "中文"}));
  EXPECT_EQ(Wrap("a\nb c", 10), (std::vector<std::string>{"a", "b c"}));
}

// Colour 5 gives 30+5, while 8 and 9 give 90 and 91. Each line is styled separately, leaving the
// newline outside the sequences.
TEST(Style, RendersSGR) {
  EXPECT_EQ(Style().Bold().Render("x"), "\x1b[1mx\x1b[0m");
  EXPECT_EQ(Style().Foreground(8).Render("x"), "\x1b[90mx\x1b[0m");
  EXPECT_EQ(Style().Bold().Foreground(5).Render("x"), "\x1b[1;35mx\x1b[0m");
  EXPECT_EQ(Style().Foreground(9).Render("a\nb"), "\x1b[91ma\x1b[0m\n\x1b[91mb\x1b[0m");
  EXPECT_EQ(Style().Bold().Render(""), "");
}

TEST(Style, FixedWidthWrapsAndPads) {
  EXPECT_EQ(Style().Width(6).Render("aa bb cc"), "aa bb \ncc    ");
}

// Two columns of text plus a blank on each side make the four dashes.
TEST(Style, RoundedBorderWithPadding) {
  std::string got = Style().RoundedBorder(8).Padding(0, 1, 0, 1).Render("ab\n中");
  std::string g = "\x1b[90m", r = "\x1b[0m";
  EXPECT_EQ(got, g + "╭────╮" + r + "\n" +
                 g + "│" + r + " ab " + g + "│" + r + "\n" +
                 g + "│" + r + " 中 " + g + "│" + r + "\n" +
                 g + "╰────╯" + r);
}

}  // namespace
}  // namespace hovrel::uikit

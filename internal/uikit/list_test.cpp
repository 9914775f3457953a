/*
 * Tests the list through its public methods, feeding it key messages and comparing state, visible
 * rows, page and cursor after each one. The step tables run against one list, so every row starts
 * from where the row before it left off and their order matters. The ranking function is tested
 * directly, mostly by comparing two ranks, so that the exact weights may change as long as the
 * order holds.
 */
#include "internal/uikit/list.hpp"

#include <gtest/gtest.h>

#include "internal/uikit/width.hpp"

namespace hovrel::uikit {
namespace {

// Only a one-byte name counts as a typed character and carries Text; "enter" or "esc" leave it
// empty.
KeyMsg press(const std::string& n) { return KeyMsg{.Name = n, .Text = n.size() == 1 ? n : ""}; }

void typeInto(List& l, const std::string& text) {
  // Goes byte by byte, so it suits ASCII text only.
  for (char c : text) l.Update(press(std::string(1, c)));
}

std::vector<std::string> visibleFilters(const List& l) {
  std::vector<std::string> out;
  for (size_t i : l.Visible()) out.push_back(l.Items()[i].FilterValue);
  return out;
}

List listOf(const std::vector<std::string>& filters, int height = 24) {
  List l(80, height);
  l.Title = "Things";
  std::vector<ListItem> items;
  // Title and description get their own prefixes, so a search in the drawn view can tell them
  // apart and from the filter text.
  for (const std::string& f : filters) items.push_back({.Title = "t:" + f, .Description = "d:" + f, .FilterValue = f});
  l.SetItems(std::move(items));
  return l;
}

TEST(FuzzyRank, RanksRunsAndWordStartsAboveScatteredMatches) {
  struct Case {
    std::string pattern, text;
    bool match;
  };
  for (const Case& c : std::vector<Case>{{"dom", "server.DOMAIN localhost", true},
                                         {"DOM", "server.domain", true},
                                         {"sd", "server.DOMAIN", true},
                                         {"ds", "server.DOMAIN", false},
                                         {"x", "server.DOMAIN", false},
                                         {"", "anything", true}}) {
    EXPECT_EQ(FuzzyRank(c.pattern, c.text).has_value(), c.match) << c.pattern << " in " << c.text;
  }
  // Adjacent characters beat word starts: the run scores 20 + 5 * 25 - 7 = 138, while six separate
  // word starts give 6 * 20 = 120.
  EXPECT_GT(*FuzzyRank("domain", "server.DOMAIN"), *FuzzyRank("domain", "d.o.m.a.i.n"));
  EXPECT_GT(*FuzzyRank("port", "server.HTTP_PORT"), *FuzzyRank("port", "xpxoxrxt"));
  // The best start counts, not the first one.
  EXPECT_EQ(*FuzzyRank("dom", "d server.DOM"), *FuzzyRank("dom", "x server.DOM"));
}

TEST(List, FilterStates) {
  List l = listOf({"server.DOMAIN x", "server.HTTP_PORT 3000", "database.DB_TYPE sqlite3"});
  struct Step {
    std::string key;
    List::State state;
    std::vector<std::string> visible;
  };
  const std::vector<std::string> all = {"server.DOMAIN x", "server.HTTP_PORT 3000", "database.DB_TYPE sqlite3"};
  // After "p" the port entry leads with 8 (20 for the word start after "_", less 12), and the type
  // entry follows with 10 - 14 = -4, still a match. After "d" it is 20 for "database" against 20 -
  // 7 = 13 for "DOMAIN". The "j" comes once the filter is applied, so it moves the cursor and
  // leaves the text alone.
  for (const Step& s : std::vector<Step>{
           {"/", List::State::Filtering, all},
           {"p", List::State::Filtering, {"server.HTTP_PORT 3000", "database.DB_TYPE sqlite3"}},
           {"o", List::State::Filtering, {"server.HTTP_PORT 3000"}},
           {"esc", List::State::Unfiltered, all},
           {"/", List::State::Filtering, all},
           {"d", List::State::Filtering, {"database.DB_TYPE sqlite3", "server.DOMAIN x"}},
           {"enter", List::State::FilterApplied, {"database.DB_TYPE sqlite3", "server.DOMAIN x"}},
           {"j", List::State::FilterApplied, {"database.DB_TYPE sqlite3", "server.DOMAIN x"}},
           {"esc", List::State::Unfiltered, all},
           {"/", List::State::Filtering, all},
           {"enter", List::State::Unfiltered, all},
       }) {
    l.Update(press(s.key));
    EXPECT_EQ(l.FilterState(), s.state) << "after " << s.key;
    EXPECT_EQ(visibleFilters(l), s.visible) << "after " << s.key;
  }
  // Keys while typing go into the filter, "q" and "j" included.
  l.Update(press("/"));
  typeInto(l, "qj");
  EXPECT_EQ(l.FilterText(), "qj");
  EXPECT_TRUE(l.Visible().empty());
  EXPECT_EQ(l.Selected(), std::nullopt);
  EXPECT_NE(l.View().find("Filter: qj"), std::string::npos);
}

TEST(List, EqualRanksKeepListOrder) {
  List l = listOf({"b.KEY one", "a.KEY two", "c.KEY three", "key.first"});
  l.Update(press("/"));
  typeInto(l, "key");
  // "key.first" starts with the run and ranks first; the three equal ranks
  // keep the order they were given in.
  EXPECT_EQ(visibleFilters(l), (std::vector<std::string>{"key.first", "b.KEY one", "a.KEY two", "c.KEY three"}));
}

TEST(List, PagesAndSelectionByIndex) {
  std::vector<std::string> f;
  for (int i = 0; i < 20; ++i) f.push_back("k" + std::to_string(i));
  // 24 lines: title, status and pagination leave 18 lines, six items of three.
  List l = listOf(f, 24);
  ASSERT_EQ(l.PerPage(), 6);
  EXPECT_EQ(l.Pages(), 4);
  struct Step {
    std::string key;
    int page, cursor;
  };
  // The 20 items fill pages of 6, 6, 6 and 2, so "end" lands on page 3, row 1, and neither "down"
  // nor "right" can go further from there.
  for (const Step& s : std::vector<Step>{{"up", 0, 0},
                                         {"down", 0, 1},
                                         {"right", 1, 0},
                                         {"down", 1, 1},
                                         {"left", 0, 0},
                                         {"end", 3, 1},
                                         {"down", 3, 1},
                                         {"right", 3, 1},
                                         {"home", 0, 0}}) {
    l.Update(press(s.key));
    EXPECT_EQ(l.Page(), s.page) << s.key;
    EXPECT_EQ(l.Cursor(), s.cursor) << s.key;
  }
  l.Update(press("/"));
  typeInto(l, "k1");
  // Selecting while a filter is being typed must drop that filter; item 13 is then row 13, which
  // is page 2, row 1.
  l.Select(13);
  EXPECT_EQ(l.FilterState(), List::State::Unfiltered);
  EXPECT_EQ(l.Page(), 2);
  EXPECT_EQ(l.Cursor(), 1);
  EXPECT_EQ(l.Selected(), 13u);
  const std::string v = l.View();
  EXPECT_NE(v.find("│ t:k13"), std::string::npos);
  EXPECT_NE(v.find("  t:k12"), std::string::npos);
  // Page 2 holds items 12 to 17, so 11 is the nearest one that must not show.
  EXPECT_EQ(v.find("t:k11"), std::string::npos) << "a row of another page is drawn";
  EXPECT_NE(v.find("3/4"), std::string::npos);
}

TEST(List, ViewKeepsToItsWidth) {
  List l = listOf({std::string(200, 'x')});
  // The list is built 80 wide and then shrunk, so this also checks that the view follows the new
  // size.
  l.SetSize(30, 10);
  for (const std::string& line : SplitLines(l.View())) EXPECT_LE(Width(line), 30) << line;
}

}  // namespace
}  // namespace hovrel::uikit

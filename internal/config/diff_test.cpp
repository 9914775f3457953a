/*
 * Checks Diff on small documents parsed from text, and the wording of single changes built by
 * hand. The expected lists are compared in order, so sorting is tested along with content.
 */
#include "internal/config/diff.hpp"

#include <gtest/gtest.h>

namespace hovrel::config {
namespace {

Document doc(std::string_view text) {
  auto d = ParseBytes(text);
  EXPECT_TRUE(d.has_value());
  // A parse failure is recorded and the test goes on with an empty document, as EXPECT does not
  // return.
  return d ? *d : Document{};
}

TEST(Diff, IdenticalDocumentsGiveNothing) {
  const char* text = "A = 1\n[server]\nDOMAIN = x\n";
  EXPECT_TRUE(Diff(doc(text), doc(text)).empty());
  EXPECT_TRUE(Diff(Document{}, Document{}).empty());
}

TEST(Diff, SortedBySectionThenKeyBytewise) {
  Document before =
      doc("APP_NAME = Gitea\n"
          "[server]\nDOMAIN = a.example\nb_lower = 1\nHTTP_PORT = 3000\n"
          "[database]\nDB_TYPE = sqlite3\nMOVED = here\n");
  Document after =
      doc("APP_NAME = gitea\n"
          "[server]\nHTTP_PORT = 3000\nb_lower = 2\nDOMAIN = a.example\nZ_NEW = \n"
          "[database]\nDB_TYPE = sqlite3\n"
          "[cache]\nMOVED = here\n");
  // "Z_NEW" precedes "b_lower" because upper-case letters have smaller byte values. MOVED changed
  // sections and so counts as one addition and one removal, while the reordered DOMAIN gives
  // nothing. Z_NEW is added although its value is empty.
  std::vector<Change> want{
      {"", "APP_NAME", Op::Changed, "Gitea", "gitea"}, {"cache", "MOVED", Op::Added, "", "here"},
      {"database", "MOVED", Op::Removed, "here", ""},  {"server", "Z_NEW", Op::Added, "", ""},
      {"server", "b_lower", Op::Changed, "1", "2"},
  };
  EXPECT_EQ(Diff(before, after), want);
}

TEST(Diff, ChangeText) {
  struct Case {
    Change change;
    std::string want;
  };
  // The cast to 7 reaches the fallback, which prints no values.
  const Case cases[] = {
      {{"", "APP_NAME", Op::Added, "", "Gitea"}, "[(default)] APP_NAME: \"Gitea\" (added)"},
      {{"server", "DOMAIN", Op::Removed, "a\"b", ""}, "[server] DOMAIN: \"a\\\"b\" → (removed)"},
      {{"server", "X", Op::Changed, "", "line\nbreak"},
       "[server] X: \"\" → \"line\\nbreak\" (changed)"},
      {{"s", "K", static_cast<Op>(7), "a", "b"}, "[s] K: op(7)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.change.String(), c.want);
  EXPECT_EQ(OpString(Op::Added), "added");
  EXPECT_EQ(OpString(Op::Removed), "removed");
  EXPECT_EQ(OpString(Op::Changed), "changed");
}

}  // namespace
}  // namespace hovrel::config

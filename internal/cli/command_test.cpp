/*
 * Runs Tree::Check over the real command table, which must pass, and then over small tables that
 * each break one rule, comparing the exact message. The first test guards the shipped rows, the
 * second guards the checker itself.
 */
#include "internal/cli/command.hpp"

#include <gtest/gtest.h>

#include "internal/cli/commands.hpp"

namespace hovrel::cli {
namespace {

TEST(CommandTree, HoldsItsInvariants) {
  auto s = CommandTree().Check();
  EXPECT_TRUE(s) << s.error().Message();
}

TEST(CommandTree, CheckNamesEachBrokenInvariant) {
  auto run = [](const Invocation&) { return base::Ok(); };
  // Two valid rows that the cases below combine, so that a case differs from a good table only in
  // the rule it breaks.
  const Command root{.Use = "hovrel"};
  const Command gitea{.Path = {"gitea"}, .Use = "gitea"};
  struct Case {
    std::string name;
    std::vector<Command> rows;
    std::string want;
  };
  // Check returns at the first error it meets, so a table with two faults would report only one of
  // them. The wording in want is compared in full and has to change together with Check.
  const Case cases[] = {
      {"no rows", {}, "cli: the first row must be the root (empty path)"},
      {"root not first", {gitea, root}, "cli: the first row must be the root (empty path)"},
      {"twice", {root, gitea, gitea}, "cli: gitea is listed twice"},
      {"use line disagrees", {root, Command{.Path = {"gitea"}, .Use = "forge"}},
       "cli: gitea: its use line names \"forge\""},
      {"orphan", {root, Command{.Path = {"runner", "install"}, .Use = "install", .Run = run}},
       "cli: runner install: no parent row"},
      {"flag twice",
       {root, Command{.Path = {"gitea"}, .Use = "gitea", .Flags = {{.Name = "yes"}, {.Name = "yes"}}}},
       "cli: gitea: flag --yes twice"},
      {"short twice",
       {root, Command{.Path = {"gitea"}, .Use = "gitea",
                      .Flags = {{.Name = "yes", .Short = 'y'}, {.Name = "yank", .Short = 'y'}}}},
       "cli: gitea: short flag -y twice"},
      {"dashed flag", {root, Command{.Path = {"gitea"}, .Use = "gitea", .Flags = {{.Name = "--yes"}}}},
       "cli: gitea: flag \"--yes\" must be named without dashes"},
      {"args", {root, Command{.Path = {"gitea"}, .Use = "gitea", .Positional = {2, 1}}},
       "cli: gitea: at most 1 words but at least 2"},
  };
  for (const auto& c : cases) {
    auto s = Tree(c.rows).Check();
    // Stops here when Check passes, because error() may only be read from a failed status.
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace hovrel::cli

/*
 * Drives RequireYes through a small command tree and cli::Run, so flag parsing, the command path
 * and the wording of the refusal are checked together. Both handlers return the gate's status
 * directly: a passing gate ends the run with success, and a refusal becomes the run's error.
 */
#include "internal/cli/confirm.hpp"

#include <gtest/gtest.h>

#include "internal/cli/fakes_test.hpp"
#include "internal/cli/parse.hpp"

namespace hovrel::cli {
namespace {

// Two commands behind the gate: one without a preview, one with.
Tree gatedTree() {
  // Both commands declare --dry-run, so wipe reaches the gate with the flag set. Its refusal then
  // comes from the missing orDryRun text and not from an unknown flag.
  const std::vector<Flag> flags = {{"yes", 'y', FlagKind::Bool, "confirm"},
                                   {"dry-run", 0, FlagKind::Bool, "preview"}};
  return Tree({
      {.Path = {}, .Use = "hovrel", .Short = "root"},
      {.Path = {"thing"}, .Use = "thing", .Short = "group"},
      {.Path = {"thing", "wipe"},
       .Use = "wipe",
       .Short = "no preview",
       .Flags = flags,
       .Run = [](const Invocation& in) { return RequireYes(in, "is destructive"); }},
      {.Path = {"thing", "rewrite"},
       .Use = "rewrite",
       .Short = "with a preview",
       .Flags = flags,
       .Run = [](const Invocation& in) {
         return RequireYes(in, "rewrites a file", " to proceed, or --dry-run to preview");
       }},
  });
}

TEST(RequireYes, PassesOrRefusesNamingTheCommand) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string wantErr;  // empty: the gate lets the command run
  };
  const std::vector<Case> cases = {
      {"no flag", {"thing", "wipe"}, "hovrel thing wipe is destructive; pass --yes to proceed"},
      {"--yes", {"thing", "wipe", "--yes"}, ""},
      {"-y", {"thing", "wipe", "-y"}, ""},
      {"--dry-run where there is no preview",
       {"thing", "wipe", "--dry-run"},
       "hovrel thing wipe is destructive; pass --yes to proceed"},
      {"a preview, no flag",
       {"thing", "rewrite"},
       "hovrel thing rewrite rewrites a file; pass --yes to proceed, or --dry-run to preview"},
      {"a preview, --dry-run", {"thing", "rewrite", "--dry-run"}, ""},
      {"a preview, --yes", {"thing", "rewrite", "--yes"}, ""},
  };
  const Tree tree = gatedTree();
  // Stops before the cases when the tree itself does not pass its check, so that a bad row is not
  // mistaken for a gate failure.
  ASSERT_TRUE(tree.Check().has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingOperations ops;
    StringOutput out;
    base::Status s = cli::Run(base::Context::Background(), tree, c.args, ops, out);
    // Success maps to the empty string, so one comparison covers both outcomes.
    EXPECT_EQ(s.has_value() ? std::string() : s.error().Message(), c.wantErr);
    EXPECT_EQ(out.text, "");
  }
}

}  // namespace
}  // namespace hovrel::cli

/*
 * Tests the way from argument words to a command, its output and its exit status. Most checks go
 * through run, which parses against a given tree with a new recorder and returns status and output
 * together. The real command tree serves for routing, refusals and help pages, while a small table
 * made up here covers argument counts and flag kinds. Expected pages in the routing test come from
 * HelpPage itself, so their wording is pinned separately at the end.
 */
#include "internal/cli/parse.hpp"

#include <gtest/gtest.h>

#include "internal/cli/commands.hpp"
#include "internal/cli/execute.hpp"
#include "internal/cli/fakes_test.hpp"
#include "internal/cli/help.hpp"
#include "internal/version/version.hpp"

namespace hovrel::cli {
namespace {

struct Outcome {
  base::Status status;
  std::string out;
};

// Works only for command lines that start no core operation, as it fails the test if the recorder
// saw a call.
Outcome run(const Tree& tree, std::vector<std::string> args) {
  RecordingOperations ops;
  StringOutput out;
  base::Status s = cli::Run(base::Context::Background(), tree, args, ops, out);
  EXPECT_TRUE(ops.calls.empty());
  return {s, out.text};
}

// The path leaves out the program name: {} is the root and {"gitea", "install"} a leaf.
std::string helpOf(const Tree& tree, std::vector<std::string> path) {
  int idx = tree.Find(path);
  EXPECT_GE(idx, 0);
  return HelpPage(tree, tree.Rows()[idx]);
}

// Shows which page or line an invocation selects. Words that a group does not know lead to that
// group's page without an error, and --help wins over a --yes given before it.
TEST(RunTest, WhatEachInvocationPrints) {
  const Tree tree = CommandTree();
  const std::string line = version::Line() + "\n";
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, helpOf(tree, {})},
      {{"--help"}, helpOf(tree, {})},
      {{"-v"}, line},
      {{"--version"}, line},
      {{"version"}, line},
      {{"version", "extra", "words"}, line},
      {{"gitea"}, helpOf(tree, {"gitea"})},
      {{"gitea", "bogus"}, helpOf(tree, {"gitea"})},
      {{"gitea", "bogus", "install"}, helpOf(tree, {"gitea"})},
      {{"gitea", "install", "-h"}, helpOf(tree, {"gitea", "install"})},
      {{"gitea", "install", "--yes", "--help"}, helpOf(tree, {"gitea", "install"})},
      {{"help"}, helpOf(tree, {})},
      {{"help", "gitea", "install"}, helpOf(tree, {"gitea", "install"})},
      {{"completion"}, helpOf(tree, {"completion"})},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += " " + a;
    // Rebuilds the command line for the failure message; with no arguments it is just "hovrel".
    SCOPED_TRACE("hovrel" + joined);
    Outcome o = run(tree, c.args);
    ASSERT_TRUE(o.status.has_value()) << o.status.error().Message();
    EXPECT_EQ(o.out, c.want);
  }
}

// The messages name the full path of the command that refused, as in "hovrel completion bash". The
// last row shows that -v belongs to the root and is not inherited by its subcommands.
TEST(RunTest, Refusals) {
  const Tree tree = CommandTree();
  struct Case {
    std::vector<std::string> args;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {{"bogus"}, "unknown command \"bogus\" for \"hovrel\""},
      {{"help", "bogus"}, "unknown help topic \"bogus\""},
      {{"completion", "bash", "extra"}, "unknown command \"extra\" for \"hovrel completion bash\""},
      {{"--bogus"}, "The following argument was not expected: --bogus"},
      {{"gitea", "-v"}, "The following argument was not expected: -v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    Outcome o = run(tree, c.args);
    ASSERT_FALSE(o.status.has_value());
    EXPECT_EQ(o.status.error().Message(), c.wantErr);
    EXPECT_EQ(o.out, "");
  }
}

// One buffer serves both calls, so the final comparison also shows that success wrote nothing to
// it.
TEST(RunTest, ExitStatus) {
  StringOutput err;
  EXPECT_EQ(ExitStatus(base::Ok(), err), 0);
  EXPECT_EQ(err.text, "");
  EXPECT_EQ(ExitStatus(base::Failf("no such thing"), err), 1);
  EXPECT_EQ(err.text, "error: no such thing\n");
}

// A table of its own for the rules that the commands of this build do not
// all use yet: argument counts, required and repeatable flags.
TEST(RunTest, ArgumentRulesAndFlagKinds) {
  // What the last command to run was given. It is replaced as a whole on every run, so nothing
  // carries over between the checks.
  struct Seen {
    std::vector<std::string> args;
    std::vector<std::string> vars;
    std::string token;
    int keep = 0;
  } seen;
  // Holds seen by reference, which works because seen outlives the tree. The same function serves
  // rows without flags, so it also asks for names that the running row does not declare.
  RunFunc record = [&seen](const Invocation& in) {
    seen = {in.args, in.flags.TextList("var"), in.flags.Text("token"), in.flags.Int("keep")};
    return base::Ok();
  };
  // The rows differ in just the rule under test. The fifth value of the token flag marks it as
  // required, and "apply" names no argument rule, which lets it take a stray word.
  const Tree tree({
      {.Path = {}, .Use = "tool", .Short = "t", .Positional = kNoArgs, .Run = record},
      {.Path = {"set"}, .Use = "set <a> <b>", .Short = "s", .Positional = ExactArgs(2), .Run = record},
      {.Path = {"get"}, .Use = "get [k]", .Short = "g", .Positional = MaxArgs(1), .Run = record},
      {.Path = {"apply"},
       .Use = "apply",
       .Short = "a",
       .Flags = {{"var", 0, FlagKind::TextList, "v"}, {"keep", 0, FlagKind::Int, "k"}},
       .Run = record},
      {.Path = {"register"},
       .Use = "register",
       .Short = "r",
       .Positional = kNoArgs,
       .Flags = {{"token", 0, FlagKind::Text, "t", true}},
       .Run = record},
      {.Path = {"register", "list"}, .Use = "list", .Short = "l", .Run = record},
  });
  struct Case {
    std::vector<std::string> args;
    std::string wantErr;
  };
  // "register x" comes with a token because required flags are checked before words; without it
  // the error would be about the flag. Plain "register" is the opposite case, with acceptable
  // words and the flag missing.
  const std::vector<Case> refused = {
      {{"set", "a"}, "accepts 2 arg(s), received 1"},
      {{"set", "a", "b", "c"}, "accepts 2 arg(s), received 3"},
      {{"get", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"register", "x", "--token", "t"}, "unknown command \"x\" for \"tool register\""},
      {{"register"}, "required flag(s) \"token\" not set"},
  };
  for (const Case& c : refused) {
    // The count tells the two "set" rows apart: they appear as "set 2" and "set 4".
    SCOPED_TRACE(c.args.front() + " " + std::to_string(c.args.size()));
    Outcome o = run(tree, c.args);
    ASSERT_FALSE(o.status.has_value());
    EXPECT_EQ(o.status.error().Message(), c.wantErr);
  }

  ASSERT_TRUE(run(tree, {"set", "a.B", "v"}).status.has_value());
  EXPECT_EQ(seen.args, (std::vector<std::string>{"a.B", "v"}));
  ASSERT_TRUE(run(tree, {"get"}).status.has_value());
  // Empty after the previous run left two words, so the optional argument is truly absent.
  EXPECT_TRUE(seen.args.empty());
  // Each --var takes one value, so "x" stays a positional word although it follows one.
  // "--var=B=2" is split at its first equals sign and keeps "B=2".
  ASSERT_TRUE(run(tree, {"apply", "--var", "A=1", "x", "--var=B=2", "--keep", "3"}).status);
  EXPECT_EQ(seen.vars, (std::vector<std::string>{"A=1", "B=2"}));
  EXPECT_EQ(seen.args, (std::vector<std::string>{"x"}));
  EXPECT_EQ(seen.keep, 3);
  ASSERT_TRUE(run(tree, {"register", "--token", "secret"}).status);
  EXPECT_EQ(seen.token, "secret");
  // A subcommand is not held back by its parent's required flag.
  ASSERT_TRUE(run(tree, {"register", "list"}).status);
}

// Compares the whole page. "enable-https" sets the name column to 12, and as a group the command
// has no "[flags]" usage line.
TEST(HelpPageTest, GroupPage) {
  const Tree tree = CommandTree();
  EXPECT_EQ(helpOf(tree, {"gitea"}),
            "Install, upgrade, and manage the Gitea binary and its systemd unit\n"
            "\n"
            "Usage:\n"
            "  hovrel gitea [command]\n"
            "\n"
            "Available Commands:\n"
            "  adopt        Bring an existing hand-rolled Gitea install under hovrel management\n"
            "  enable-https Switch a live HTTP install to serving HTTPS, with rollback\n"
            "  install      Install Gitea from dl.gitea.com\n"
            "  upgrade      Upgrade an already-installed Gitea\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for gitea\n"
            "\n"
            "Use \"hovrel gitea [command] --help\" for more information about a command.\n");
}

TEST(HelpPageTest, RootPageListsEveryChildSortedAndTheRootFlags) {
  const Tree tree = CommandTree();
  std::string page = helpOf(tree, {});
  // Searching backwards from position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(page.rfind("hovrel — a console for Gitea.\n\nInstall, upgrade, and configure", 0), 0u);
  EXPECT_NE(page.find("Run \"hovrel\" with no arguments on a terminal to open the interactive "
                      "TUI,\nor use the subcommands below for scripted/non-interactive use.\n\n"
                      "Usage:\n  hovrel [flags]\n  hovrel [command]\n"),
            std::string::npos);
  // The line break and indent tie each search to the command list, as these words may occur in the
  // text above. "gitea" is followed by seven spaces: six up to the minimum width of 11 and one
  // separator.
  size_t completion = page.find("\n  completion  ");
  size_t gitea = page.find("\n  gitea       ");
  size_t help = page.find("\n  help        Help about any command\n");
  size_t version = page.find("\n  version     Print version, commit, and build date\n");
  ASSERT_NE(completion, std::string::npos);
  EXPECT_LT(completion, gitea);
  EXPECT_LT(gitea, help);
  EXPECT_LT(help, version);
  EXPECT_NE(page.find("  -h, --help      help for hovrel\n  -v, --version   version for hovrel\n"),
            std::string::npos);
}

// "      --to string" is the widest entry with 17 characters, so "  -h, --help" gets five spaces
// of padding before the three that separate the columns.
TEST(HelpPageTest, LeafPageShowsTypedFlagsInOneColumn) {
  std::string page = helpOf(CommandTree(), {"gitea", "upgrade"});
  EXPECT_NE(page.find("Usage:\n  hovrel gitea upgrade [flags]\n\nFlags:\n"
                      "  -h, --help        help for upgrade\n"
                      "      --to string   specific version to upgrade to, e.g. v1.26.1 "
                      "(default: latest stable)\n"
                      "  -y, --yes         do not prompt for confirmation\n"),
            std::string::npos)
      << page;
}

}  // namespace
}  // namespace hovrel::cli

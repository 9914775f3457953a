/*
 * Checks the generated scripts mostly by running them: bash in each run of the tests, zsh and fish
 * where they are installed. A small driver script loads the generated file, sets up the state a
 * shell would have at the cursor, calls the completion and prints what it offers, which is
 * compared with the expected text. Two further tests only search the script text, for descriptions
 * and command names. The expectations follow the real CommandTree, so changing a command, flag or
 * short help can require changes here.
 */
#include "internal/cli/completion.hpp"

#include <gtest/gtest.h>

#include "internal/base/process.hpp"
#include "internal/cli/commands.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::cli {
namespace {

// Completes each line (the words typed so far, the last one being completed)
// in a real bash with the generated script loaded; one output line each.
std::vector<std::string> completeInBash(const std::vector<std::vector<std::string>>& lines) {
  testkit::TempDir dir;
  auto script = CompletionScript(CommandTree(), "bash");
  EXPECT_TRUE(script.has_value());
  dir.Write("hovrel.bash", *script);
  // The function name is read back from what the script registered with complete, so the
  // registration is tested as well. Each try fills COMP_WORDS with the program and the typed
  // words, points COMP_CWORD at the last one and echoes the offers. The echo prints a line even
  // when there are none, which keeps output lines matched to input lines.
  std::string driver =
      "source \"$1\"\n"
      "fn=$(complete -p hovrel | sed -n 's/.* -F \\([^ ]*\\) .*/\\1/p')\n"
      "try() { COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=();\n"
      "  \"$fn\" hovrel \"${COMP_WORDS[-1]}\" \"${COMP_WORDS[-2]}\"; echo \"${COMPREPLY[*]}\"; }\n";
  for (const auto& words : lines) {
    driver += "try";
    // The quotes keep an empty word as a word of its own; it stands for a cursor after a space. A
    // word in the cases must not contain a single quote.
    for (const std::string& w : words) driver += " '" + w + "'";
    driver += "\n";
  }
  // After -c and the driver, "_" becomes $0 and the script's path becomes $1, which the driver
  // sources.
  base::RunResult r = base::Run(
      base::Context::Background(),
      {.name = "bash",
       .args = {"--norc", "--noprofile", "-c", driver, "_", dir.Path("hovrel.bash").string()},
       .mode = base::OutputMode::Combined});
  EXPECT_TRUE(r.status.has_value()) << r.output.out;
  std::vector<std::string> out;
  std::string_view text = r.output.out;
  while (!text.empty()) {
    // Blank lines are kept, as they are the answer "nothing offered". If the last line has no
    // newline, substr takes the rest and the prefix removed is the whole remainder, since removing
    // more than that is undefined.
    size_t nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return out;
}

TEST(CompletionTest, BashCompletesTheTree) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  // The expected order is that of the script: children and flags sorted by name, with a flag's
  // long spelling before its short one, as in "--help -h --to --yes -y".
  const std::vector<Case> cases = {
      {{"hovrel", "gi"}, "gitea"},
      {{"hovrel", ""}, "backup completion config doctor gitea help restore runner secrets self-update version"},
      {{"hovrel", "backup", ""}, "list"},
      {{"hovrel", "--v"}, "--version"},
      {{"hovrel", "gitea", ""}, "adopt enable-https install upgrade"},
      {{"hovrel", "gitea", "install", "--d"}, "--data-dir --domain"},
      {{"hovrel", "gitea", "upgrade", "-"}, "--help -h --to --yes -y"},
      // A value is left to file-name completion, and does not count as a word of the path.
      {{"hovrel", "gitea", "install", "--to", ""}, ""},
      {{"hovrel", "gitea", "install", "--to", "upgrade", "--y"}, "--yes"},
      {{"hovrel", "completion", ""}, "bash fish zsh"},
      {{"hovrel", "config", ""}, "apply get set sync-schema toggle"},
      // runner reconfigure
      {{"hovrel", "runner", "rec"}, "reconfigure"},
      {{"hovrel", "runner", "reconfigure", "--admin"}, "--admin-token --admin-token-file"},
      // self-update
      {{"hovrel", "self-update", "--r"}, "--rollback"},
      // runner upgrade and runner adopt
      {{"hovrel", "runner", "up"}, "upgrade"},
      {{"hovrel", "runner", "ad"}, "adopt"},
      {{"hovrel", "runner", "upgrade", "-"}, "--help -h --to --yes -y"},
      {{"hovrel", "runner", "adopt", "--"}, "--help --rewrite-unit --yes"},
      // secrets
      {{"hovrel", "sec"}, "secrets"},
      {{"hovrel", "secrets", ""}, "check generate rotate"},
      {{"hovrel", "secrets", "rotate", "--re"},
       "--reencrypt --reencrypt-unverified-version-i-understand"},
      {{"hovrel", "secrets", "generate", "-"}, "--force --help -h --yes -y"},
  };
  // All lines go to one bash process, so the script is generated and loaded just once.
  std::vector<std::vector<std::string>> lines;
  for (const Case& c : cases) lines.push_back(c.words);
  std::vector<std::string> got = completeInBash(lines);
  // Must stop on a mismatch, because the loop below indexes both vectors with the same i.
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[i], cases[i].want) << "completing after: " << cases[i].words.size() << " words";
  }
}

// zsh and fish are not on every build host; where they are, their scripts are
// run for real as well.
std::string runShell(const std::string& shell, const std::string& script,
                     const std::string& driver) {
  // The word "skip" tells the caller that the shell is not installed; it then makes no comparison
  // and the test still passes.
  if (!base::LookPath(shell)) return "skip";
  testkit::TempDir dir;
  dir.Write("script", script);
  // zsh takes the first word after the command as $0, fish does not.
  std::vector<std::string> args = {"-c", driver, dir.Path("script").string()};
  // -f keeps zsh from reading the user's startup files, which could change the outcome.
  if (shell == "zsh") args = {"-fc", driver, "_", dir.Path("script").string()};
  base::RunResult r = base::Run(base::Context::Background(),
                                {.name = shell, .args = args, .mode = base::OutputMode::Combined});
  EXPECT_TRUE(r.status.has_value()) << r.output.out;
  return r.output.out;
}

TEST(CompletionTest, ZshAndFish) {
  const Tree tree = CommandTree();
  // Stand-ins for the completion system's builtins print what they are offered.
  std::string zsh = runShell(
      "zsh", *CompletionScript(tree, "zsh"),
      "compdef() { :; }\n"
      "compadd() { [[ $1 == -- ]] && shift; print -r -- \"$*\"; }\n"
      "_describe() { print -r -- \"${(P)4}\"; }\n"
      "_files() { print files; }\n"
      "source \"$1\"\n"
      "try() { words=(\"$@\"); CURRENT=$#; _hovrel; }\n"
      "try hovrel gitea ''\n"
      "try hovrel gitea upgrade --to install -\n"
      "try hovrel gitea install --to ''\n");
  // Three tries give three lines: the children of gitea with their descriptions, the flags of
  // gitea upgrade after the value "install" was skipped, and "files" for the value of --to.
  if (zsh != "skip") {
    EXPECT_EQ(zsh,
              "adopt:Bring an existing hand-rolled Gitea install under hovrel management "
              "enable-https:Switch a live HTTP install to serving HTTPS, with rollback install:Install Gitea "
              "from dl.gitea.com upgrade:Upgrade an already-installed Gitea\n"
              "--help -h --to --yes -y\nfiles\n");
  }
  std::string fish = runShell("fish", *CompletionScript(tree, "fish"),
                              "source $argv[1]\n"
                              "complete -C 'hovrel gi'\n"
                              "complete -C 'hovrel gitea upgrade --to install --y'\n");
  if (fish != "skip") {
    EXPECT_EQ(fish,
              "gitea\tInstall, upgrade, and manage the Gitea binary and its systemd unit\n"
              "--yes\tdo not prompt for confirmation\n");
  }
}

// The shells that show a description beside a command show its short help;
// bash shows names only.
TEST(CompletionTest, DescriptionsAreTheShortHelp) {
  const Tree tree = CommandTree();
  const std::string shortHelp = "Switch a live HTTP install to serving HTTPS, with rollback";
  // The quotes are part of the searched text: zsh gets name and description as one quoted word,
  // fish gets the bare name and a quoted description.
  for (auto [shell, want] : std::vector<std::pair<std::string, std::string>>{
           {"zsh", "'enable-https:" + shortHelp + "'"},
           {"fish", "-a enable-https -d '" + shortHelp + "'"}}) {
    auto s = CompletionScript(tree, shell);
    ASSERT_TRUE(s.has_value()) << shell;
    EXPECT_NE(s->find(want), std::string::npos) << shell;
  }
}

TEST(CompletionTest, ScriptsForEachShell) {
  const Tree tree = CommandTree();
  for (const std::string& shell : CompletionShells()) {
    auto s = CompletionScript(tree, shell);
    ASSERT_TRUE(s.has_value()) << shell;
    // Every command of the tree is in every script.
    for (const Command& c : tree.Rows()) {
      // The root is the program itself and is not offered as a word, so it is left out.
      if (c.Path.empty()) continue;
      EXPECT_NE(s->find(c.Name()), std::string::npos) << shell << c.Name();
    }
  }
  // An unknown shell has to give an error that lists the supported ones in the order of
  // CompletionShells.
  auto bad = CompletionScript(tree, "tcsh");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unsupported shell \"tcsh\" (want bash, fish, zsh)");
}

}  // namespace
}  // namespace hovrel::cli

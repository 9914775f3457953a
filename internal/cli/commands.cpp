/*
 * Defines the root, version, help and completion commands and joins them with the rows of the
 * other families into one Tree. Each row carries its run function, which receives the tree through
 * the Invocation, so help and completion work from the complete table and not just from the rows
 * listed here. CommandTree builds a new table on each call and does not run Check on it.
 */
#include "internal/cli/commands.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "internal/base/gotext.hpp"
#include "internal/cli/completion.hpp"
#include "internal/cli/help.hpp"
#include "internal/tui/app.hpp"
#include "internal/uikit/terminal.hpp"
#include "internal/version/version.hpp"

namespace hovrel::cli {

namespace {

constexpr std::string_view kRootLong =
    "hovrel — a console for Gitea.\n"
    "\n"
    "Install, upgrade, and configure self-hosted Gitea and the Gitea Actions Runner from a\n"
    "single static binary, with declarative configuration and built-in secret\n"
    "management.\n"
    "\n"
    "Run \"hovrel\" with no arguments on a terminal to open the interactive TUI,\n"
    "or use the subcommands below for scripted/non-interactive use.";

// A pipe or a file gets the help; a terminal that can draw gets the UI.
base::Status runRoot(const Invocation& in) {
  // Both conditions must hold: the command's output has to be a terminal, and so does the
  // process's own standard output, as the UI is started without being handed in.out.
  if (in.out.IsTerminal() && uikit::IsInteractive(STDOUT_FILENO)) return tui::RunWith(in.ops, in.ctx);
  return in.out.Write(HelpPage(in.tree, in.cmd));
}

base::Status runVersion(const Invocation& in) {
  return in.out.Write(fmt::format("{}\n", version::Line()));
}

// Looks up the path again after each added word, so the error names the first word that doesn't
// fit: "help gitea nope" finds {"gitea"} and then fails on "nope". With no words the path stays
// empty and the page shown is the root's.
base::Status runHelp(const Invocation& in) {
  std::vector<std::string> path;
  for (const std::string& word : in.args) {
    path.push_back(word);
    if (in.tree.Find(path) < 0) return base::Failf("unknown help topic {}", base::Quote(word));
  }
  // Find can't give -1 here: the loop has found this same path, or it is empty and matches the
  // root row.
  return in.out.Write(HelpPage(in.tree, in.tree.Rows()[in.tree.Find(path)]));
}

Command completionShell(const std::string& shell, std::string_view load) {
  return Command{
      .Path = {"completion", shell},
      .Use = shell,
      .Short = "Generate the autocompletion script for " + shell,
      .Long = fmt::format(
          "Generate the autocompletion script for the {} shell.\n\n"
          "To load completions in your current shell session:\n\n"
          "\t{}\n",
          shell, load),
      .Positional = kNoArgs,
      .Run =
          [shell](const Invocation& in) {
            // shell is captured by value because this function runs long after completionShell has
            // returned and its argument is gone.
            auto script = CompletionScript(in.tree, shell);
            if (!script) return base::Status(base::Fail(script.error()));
            return in.out.Write(*script);
          },
  };
}

}  // namespace

// The row with the empty path has to stay first, since Tree takes row 0 as the root and reads the
// program name from its Use. The completion row has no Run, which makes it a group; its three
// children come from completionShell.
std::vector<Command> rootCommands() {
  return {
      {.Path = {},
       .Use = "hovrel",
       .Short = "A console for Gitea",
       .Long = std::string(kRootLong),
       .Positional = kNoArgs,
       .Run = runRoot},
      {.Path = {"version"},
       .Use = "version",
       .Short = "Print version, commit, and build date",
       .Positional = kAnyArgs,
       .Run = runVersion},
      {.Path = {"help"},
       .Use = "help [command]",
       .Short = "Help about any command",
       .Long = "Help provides help for any command in the application.\n"
               "Simply type hovrel help [path to command] for full details.",
       .Positional = kAnyArgs,
       .Run = runHelp},
      {.Path = {"completion"},
       .Use = "completion",
       .Short = "Generate the autocompletion script for the specified shell",
       .Long = "Generate the autocompletion script for hovrel for the specified shell.\n"
               "See each sub-command's help for details on how to use the generated script."},
      completionShell("bash", "source <(hovrel completion bash)"),
      completionShell("fish", "hovrel completion fish | source"),
      completionShell("zsh", "source <(hovrel completion zsh)"),
  };
}

Tree CommandTree() {
  // The root family starts the vector so that its first row ends up as row 0 of the tree. The
  // order of the other families does not affect listings, because Children sorts by name.
  std::vector<Command> rows = rootCommands();
  // Elements of an initializer list are const, so each family is copied into the loop variable,
  // and the move iterators then empty that copy instead of copying the rows a second time.
  for (std::vector<Command> family :
       {giteaCommands(), configCommands(), secretsCommands(), runnerCommands(), backupCommands(), doctorCommands(),
        selfUpdateCommands()}) {
    rows.insert(rows.end(), std::make_move_iterator(family.begin()),
                std::make_move_iterator(family.end()));
  }
  return Tree(std::move(rows));
}

}  // namespace hovrel::cli

#pragma once
// The command table of this build. Each family of commands contributes its
// rows; CommandTree joins them under the root.

#include <vector>

#include "internal/cli/command.hpp"

namespace hovrel::cli {

Tree CommandTree();

// The rows of each family, in the order they join the tree.
std::vector<Command> rootCommands();   // hovrel, version, help, completion
std::vector<Command> giteaCommands();  // gitea and its subcommands
std::vector<Command> configCommands(); // config and its subcommands
std::vector<Command> secretsCommands();  // secrets and its subcommands
std::vector<Command> runnerCommands();  // runner and its subcommands
std::vector<Command> backupCommands(); // backup, backup list, restore
std::vector<Command> doctorCommands(); // doctor
std::vector<Command> selfUpdateCommands();  // self-update

}  // namespace hovrel::cli

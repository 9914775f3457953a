#pragma once
// Shell completion scripts made from the command tree: every command and
// flag in the tree completes without anything written per command.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"

namespace hovrel::cli {

// The shells a script can be made for, in the order help lists them.
const std::vector<std::string>& CompletionShells();

// The script for shell ("bash", "zsh" or "fish"); any other name is an error.
base::Result<std::string> CompletionScript(const Tree& tree, std::string_view shell);

}  // namespace hovrel::cli

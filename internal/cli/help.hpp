#pragma once
#include <string>

#include "internal/cli/command.hpp"

namespace hovrel::cli {

// The help page of c: its long help (or its short one), usage, the
// subcommands sorted by name, its flags, and a pointer to further help.
std::string HelpPage(const Tree& tree, const Command& c);

}  // namespace hovrel::cli

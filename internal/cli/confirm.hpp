#pragma once
// The command line's one confirmation gate. A command that changes the host
// runs unattended only when the operator passed --yes; a command with a
// preview also runs under --dry-run, which changes nothing. The refusal
// names the command, what it would do and the missing flag:
// "hovrel gitea install is destructive; pass --yes to proceed".

#include <string_view>

#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"

namespace hovrel::cli {

// Passes when --yes is given. Otherwise refuses with the command's path, a
// space, effect ("is destructive"), "; pass --yes" and " to proceed".
//
// A command with a preview gives orDryRun, the refusal's ending in place of
// " to proceed" (" to proceed, or --dry-run to preview"); --dry-run then
// passes as well.
base::Status RequireYes(const Invocation& in, std::string_view effect, std::string_view orDryRun = {});

}  // namespace hovrel::cli

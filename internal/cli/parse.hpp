#pragma once
// From the words after the program name to the command that runs them.

#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"
#include "internal/core/operations.hpp"
#include "internal/cli/output.hpp"

namespace hovrel::cli {

// Parses args against tree and runs the command they select with ctx. Help
// and the version line go to out; a refusal of the parser or a failure of the
// command comes back as the error, and nothing about it is printed here.
base::Status Run(const base::Context& ctx, const Tree& tree, const std::vector<std::string>& args,
                 const core::Operations& ops, Output& out);

}  // namespace hovrel::cli

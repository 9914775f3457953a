#pragma once
// The version in the "--version" output of Gitea and of the runner, shared by
// the families that inspect them; read with firstMatch.

#include <re2/re2.h>

#include "internal/core/pattern.hpp"

namespace hovrel::core {

// X.Y.Z of a Gitea "--version" output.
const RE2& giteaVersionRe();
// X.Y.Z of a runner "--version" output.
const RE2& runnerVersionRe();

}  // namespace hovrel::core

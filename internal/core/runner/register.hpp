#pragma once
// Runner registration and the run-state steps that registration, upgrade,
// reconfigure and the container registration share. Each step frames its
// own stage; a failing step sends no StageDone and returns its error.

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/core/paths.hpp"
#include "internal/core/runner/options.hpp"

namespace hovrel::core {

class Op;

// -1, 0 or 1 over the first three dot-separated decimal parts; a part that is
// missing or not a plain number counts as 0.
int compareSemver(std::string_view a, std::string_view b);

// X.Y.Z of the runner's "--version" (5 s at most); empty when not found.
std::string detectRunnerVersion(Op& op, const std::string& binary);

// A new 0600 file ".hovrel-register-token-*" in dir holding exactly token.
struct tempTokenFile {
  std::string path;
  std::function<void()> remove;
};
base::Result<tempTokenFile> writeTempTokenFile(const std::string& dir, std::string_view token);

// msg with every occurrence of secret replaced by "[redacted]".
std::string redact(std::string msg, std::string_view secret);

// Stage "register": the runner's own registration with opts' instance, token,
// name and labels; the token goes through a private file to a runner that
// takes one.
base::Status execRegister(Op& op, const RunnerPaths& paths, const RunnerRegisterOpts& opts);
// Stage "ownership": ".runner" to the runner account, mode 0640, never
// through a link planted at its name.
base::Status ownRunnerFile(Op& op, const RunnerPaths& paths);

base::Status stopRunner(Op& op, const std::string& unit);
// renamed turns true once the download has replaced binary: from then on the
// old executable is gone, whatever the mode change gives.
base::Status swapRunnerBinary(Op& op, const std::string& downloaded, const std::string& binary,
                              bool& renamed);
base::Status startRunner(Op& op, const std::string& unit);
base::Status healthCheckRunner(Op& op, const std::string& unit);
// A refusal is a warning: the runner runs, it just will not come back at boot.
void enableRunner(Op& op, const std::string& unit);

}  // namespace hovrel::core

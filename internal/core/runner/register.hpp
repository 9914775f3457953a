#pragma once
// Runner registration and the run-state steps that registration, upgrade,
// reconfigure and the container registration share. Each step frames its
// own stage; a failing step sends no StageDone and returns its error.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/dir.hpp"
#include "internal/base/error.hpp"
#include "internal/base/process.hpp"
#include "internal/core/paths.hpp"
#include "internal/core/runas.hpp"
#include "internal/core/runner/options.hpp"
#include "internal/core/stagedbinary.hpp"

namespace hovrel::core {

class Core;
class Op;

// -1, 0 or 1 over the first three dot-separated decimal parts; a part that is
// missing or not a plain number counts as 0.
int compareSemver(std::string_view a, std::string_view b);

// The "preflight" checks of an installed runner, through the held-directory
// layer (the unit may name paths its account can write): "core: no runner
// installed at <binary> — run `hovrel runner install` first", "core: checking
// the runner binary: ...", "core: checking the runner work-dir <dir>: ...".
base::Status checkRunnerBinary(const std::string& binary);
base::Status checkRunnerWorkDir(const std::string& workDir);

// X.Y.Z of the runner's "--version" (runRunnerVersion, with the runner's
// account); empty when not found.
std::string detectRunnerVersion(Op& op, const std::string& binary, const std::string& account);

// The account the runner runs as, which its own subprocesses that work in
// its directory ("register", "generate-config") run as too, so that nothing
// the account plants there is ever acted on by root. A unit that runs the
// runner as root: its subprocesses run as we do.
using runnerAccount = hostAccount;

// The account name the runner's files and subprocesses belong to: the live
// unit's User= when inspected, else "gitea-runner".
std::string runnerAccountName(const RunnerInspection* insp);
// The ids of account name ("looking up the gitea-runner user: ...").
inline base::Result<runnerAccount> lookupRunnerAccount(const Core& c, const std::string& name) {
  return lookupHostAccount(c, name);
}

// A new file ".hovrel-register-token-*" in dir holding exactly token, mode
// 0600 and, for an account other than root, owned by it (the runner reads it
// as that account); the name created. The caller removes it with dir.Remove.
base::Result<std::string> writeTempTokenFile(const base::Dir& dir, std::string_view token,
                                             const runnerAccount& owner);

// msg with every occurrence of secret replaced by "[redacted]".
std::string redact(std::string msg, std::string_view secret);

// Stage "register": the runner's own registration with opts' instance, token,
// name and labels, run as the runner's account (accountName); the token goes
// through a private file to a runner that takes one. The account it ran as
// comes back for the stages that follow.
base::Result<runnerAccount> execRegister(Op& op, const RunnerPaths& paths, const RunnerRegisterOpts& opts,
                                         const std::string& accountName);
// Stage "ownership": ".runner" mode 0640, through a descriptor that follows
// no link and refuses several hard links. The account wrote it already; only
// where the registration ran as root is it given to the runner account.
base::Status ownRunnerFile(Op& op, const RunnerPaths& paths, const runnerAccount& account);

base::Status stopRunner(Op& op, const std::string& unit);
// The verified download, root's and 0755 on its descriptor, renamed onto
// the executable inside its held directory; binary.Placed turns true once the
// rename happened, whatever follows.
base::Status swapRunnerBinary(Op& op, HeldBinary& binary);
base::Status startRunner(Op& op, const std::string& unit);
base::Status healthCheckRunner(Op& op, const std::string& unit);
// A refusal is a warning: the runner runs, it just will not come back at boot.
void enableRunner(Op& op, const std::string& unit);

}  // namespace hovrel::core

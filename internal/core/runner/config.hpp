#pragma once
// The runner's config.yaml: only ever a fresh baseline, exactly what the
// installed runner prints for "generate-config"; never edited afterwards.
// The work directory belongs to the runner account, so nothing at a name in
// it is followed: existence is lstat, new files are O_EXCL|O_NOFOLLOW, the
// generator runs as that account and the file gets its owner before it
// takes its name.

#include <string>

#include "internal/base/atomicfile.hpp"
#include "internal/base/error.hpp"
#include "internal/core/paths.hpp"

namespace hovrel::core {

class Op;
struct hostAccount;
using runnerAccount = hostAccount;

// The failed step of config.yaml's atomic write (temp file beside target,
// mode 0640 before any byte, fsynced, renamed over target), as its message.
base::Error describeConfigWrite(const std::string& target, const base::WriteFailure& failure);

// A copy of path as "<path>.<yyyymmddThhmmssZ>.bak", mode 0640, created
// exclusively: a name already taken fails and the earlier backup is kept.
// path is read as a regular file of at most 1 MiB with one link, never
// through a link.
base::Result<std::string> backupRunnerConfig(const std::string& path);

// Stage "config": writes the baseline only when config.yaml is missing; the
// generator runs as account, whose file it becomes.
base::Status ensureRunnerConfig(Op& op, const RunnerPaths& paths, const runnerAccount& account);

// Whether anything (a link included) is at path; ENOENT is false.
base::Result<bool> existsNoFollow(const std::string& path);

}  // namespace hovrel::core

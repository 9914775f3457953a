#pragma once
// The runner's config.yaml: only ever a fresh baseline, exactly what the
// installed runner prints for "generate-config"; never edited afterwards.
// The work directory belongs to the runner account, so nothing at a name in
// it is followed: existence is lstat, new files are O_EXCL|O_NOFOLLOW.

#include <string>

#include "internal/base/error.hpp"
#include "internal/core/paths.hpp"

namespace hovrel::core {

class Op;

// Temp file beside target (mode 0640 before any byte), fsynced, renamed
// over target. A link at target is replaced, not followed.
base::Status writeRunnerConfigAtomic(const std::string& target, std::string_view bytes);

// A copy of path as "<path>.<yyyymmddThhmmssZ>.bak", mode 0640, created
// exclusively: a name already taken fails and the earlier backup is kept.
base::Result<std::string> backupRunnerConfig(const std::string& path);

// Stage "config": writes the baseline only when config.yaml is missing.
base::Status ensureRunnerConfig(Op& op, const RunnerPaths& paths);

// Whether anything (a link included) is at path; ENOENT is false.
base::Result<bool> existsNoFollow(const std::string& path);

}  // namespace hovrel::core

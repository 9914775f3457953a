#pragma once
// The steps of the runner reconfigure that are its own; the rest (executor
// preparation, registration, ownership, config, run state) is shared.

#include <string>

#include "internal/base/error.hpp"
#include "internal/core/paths.hpp"

namespace hovrel::core {

class Op;

// Stage "preflight": the executable and the work directory exist; whether
// the unit runs now.
base::Result<bool> preflightReconfigure(Op& op, const RunnerPaths& paths, const std::string& unit);

// The old registration's uuid, read only when an admin token will delete it;
// empty (with a log line) when it cannot be read.
std::string captureOldRunnerUUID(Op& op, const RunnerPaths& paths, const std::string& adminToken);

// ".runner" removed; a missing one is no error.
base::Status removeExistingRunnerFile(const RunnerPaths& paths);

// Best effort: the old registration deleted on the instance; failures are
// warnings, never the operation's.
void cleanupOldRunner(Op& op, const std::string& instance, const std::string& adminToken, const std::string& uuid);

}  // namespace hovrel::core

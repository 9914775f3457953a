#pragma once
// Production implementations of the core's own ports for the runner, and the
// self-update rollback record kept in the state directory.

#include <chrono>
#include <memory>
#include <string>

#include "internal/core/ports.hpp"
#include "internal/service/service.hpp"

namespace hovrel::state { class Store; }

namespace hovrel::core {

// Waits delay, then asks the service manager whether the unit is still active.
std::shared_ptr<RunnerHealthProber> NewRunnerHealthProber(
    std::shared_ptr<service::Manager> units,
    std::chrono::nanoseconds delay = std::chrono::seconds(3));

// Registers a runner by running its own executable's "register".
std::shared_ptr<RunnerRegistrar> NewExecRegistrar();

// "last-selfupdate-backup" in the state directory: the path of the executable
// saved before a self-update replaced it.
base::Status recordSelfUpdateBackup(const state::Store& store, const std::string& savedPath);
base::Result<std::string> readSelfUpdateBackup(const state::Store& store);

}  // namespace hovrel::core

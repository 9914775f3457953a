#pragma once
// Production implementations of the runner's ports: the stability check
// after a start, and registration through the runner's own executable.

#include <chrono>
#include <memory>

#include "internal/ports/ports.hpp"
#include "internal/service/service.hpp"

namespace hovrel::adapters {

// Waits delay, then asks the service manager whether the unit is still active.
std::shared_ptr<ports::RunnerHealthProber> NewRunnerHealthProber(
    std::shared_ptr<service::Manager> units,
    std::chrono::nanoseconds delay = std::chrono::seconds(3));

// Registers a runner by running its own executable's "register", in the
// work directory and as the account the options name.
std::shared_ptr<ports::RunnerRegistrar> NewExecRegistrar();

}  // namespace hovrel::adapters

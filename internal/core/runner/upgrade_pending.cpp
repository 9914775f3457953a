// Declared on the operations interface; the operation itself is not built
// yet, so a front end that reaches it gets an error instead of a queue.

#include "internal/core/core.hpp"

namespace hovrel::core {

base::Result<EventQueue> Core::UpgradeRunner(const base::Context&, RunnerUpgradeOpts) const {
  return base::Error("core: UpgradeRunner is not available yet");
}

base::Result<EventQueue> Core::AdoptRunner(const base::Context&, RunnerAdoptOpts) const {
  return base::Error("core: AdoptRunner is not available yet");
}

}  // namespace hovrel::core

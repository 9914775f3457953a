// Declared on the operations interface; the operation itself is not built
// yet, so a front end that reaches it gets an error instead of a queue.

#include "internal/core/core.hpp"

namespace hovrel::core {

base::Result<EventQueue> Core::SelfUpdate(const base::Context&, SelfUpdateOpts) const {
  return base::Error("core: SelfUpdate is not available yet");
}

base::Result<EventQueue> Core::RollbackSelfUpdate(const base::Context&) const {
  return base::Error("core: RollbackSelfUpdate is not available yet");
}

}  // namespace hovrel::core

// Declared on the operations interface; the operation itself is not built
// yet, so a front end that reaches it gets an error instead of a queue.

#include "internal/core/core.hpp"

namespace hovrel::core {

base::Result<EventQueue> Core::AdoptGitea(const base::Context&, AdoptOpts) const {
  return base::Error("core: AdoptGitea is not available yet");
}

}  // namespace hovrel::core

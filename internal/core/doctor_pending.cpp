// Declared on the operations interface; the operation itself is not built
// yet, so a front end that reaches it gets an error instead of a queue.

#include "internal/core/core.hpp"

namespace hovrel::core {

base::Result<EventQueue> Core::Doctor(const base::Context&, DoctorOpts) const {
  return base::Error("core: Doctor is not available yet");
}

base::Result<EventQueue> Core::DoctorFix(const base::Context&, DoctorOpts) const {
  return base::Error("core: DoctorFix is not available yet");
}

}  // namespace hovrel::core

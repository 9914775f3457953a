#pragma once
// The real host functions: owners changed with chown, executables run with no
// shell, names and addresses asked of the host's own resolver.

#include "internal/ports/hostfuncs.hpp"

namespace hovrel::adapters {

ports::HostFuncs RealHostFuncs();

}  // namespace hovrel::adapters

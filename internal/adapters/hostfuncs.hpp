#pragma once
// The real host functions: owners changed with chown, executables run with no
// shell, names and addresses asked of the host's own resolver.

#include "internal/ports/hostfuncs.hpp"

namespace hovrel::adapters {

ports::HostFuncs RealHostFuncs();

// Changes the owner of the regular file at path without following a link
// there: a link, a directory or a device is refused.
base::Status ChownFileNoFollow(const std::string& path, int uid, int gid);

}  // namespace hovrel::adapters

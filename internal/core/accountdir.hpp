#pragma once
// The directories a service account (Gitea's, the runner's) works in, made
// through the held-directory layer (base/dir.hpp).

#include <sys/types.h>

#include <string>

#include "internal/base/error.hpp"

namespace hovrel::core {

// The directory at path for the account uid:gid. Missing parents are made
// root's and 0755: the account can pass through them but not swap what
// they hold. The directory itself, when made here, is the account's with
// 0750, its owner set on its descriptor. One that exists is handed over,
// through its descriptor, only when takeExisting says the operator named
// it for a fresh install; otherwise it keeps its owner: a path that came
// from a file or unit the account can write, or a directory the account
// may have swapped for a link, must not hand it a directory it did not
// have. Errors: "core: creating <path>: ...", "core: setting owner of
// <path>: ...".
base::Status ensureAccountDir(const std::string& path, uid_t uid, gid_t gid, bool takeExisting);

}  // namespace hovrel::core

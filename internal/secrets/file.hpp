#pragma once
// The secrets file ("/etc/gitea/secrets.ini" by default): this system's own
// small format, from which template applies fill app.ini's secret keys.
//
//   ; hovrel-managed secrets — do NOT commit this file
//   ; rotate with `hovrel secrets rotate <TYPE>`
//
//   [secrets]
//   SECRET_KEY = ...
//
// Values are stored verbatim, without quoting or escaping.

#include <sys/types.h>

#include <filesystem>

#include "internal/base/error.hpp"
#include "internal/secrets/secrets.hpp"

namespace hovrel::secrets {

// A missing file gives an error that IsNotFound() recognises.
base::Result<Secrets> Read(const std::filesystem::path& path);

// Replaces the file atomically with mode 0640, creating missing directories
// with mode 0750. On failure the previous file is untouched; on success the
// new one is in place and durable. Values holding a line break are refused:
// the format has no way to store them.
base::Status Write(const std::filesystem::path& path, const Secrets& s);
// Write, with the new file handed to uid:gid before it takes the path's
// place: it never exists with its values under another owner.
base::Status Write(const std::filesystem::path& path, const Secrets& s, uid_t uid, gid_t gid);

}  // namespace hovrel::secrets

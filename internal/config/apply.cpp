#include "internal/config/apply.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/base/atomicfile.hpp"

namespace hovrel::config {

namespace fs = std::filesystem;

namespace {

detail::RenameFunc renameFn = &::rename;

base::Status renameOver(const fs::path& from, const fs::path& to) {
  if (renameFn(from.c_str(), to.c_str()) != 0) {
    int err = errno;
    ::unlink(from.c_str());  // best effort: the rename failure is what matters
    return base::Fail(
        base::Error::FromErrno(err, "rename", fmt::format("{} {}", from.string(), to.string())));
  }
  return base::Ok();
}

fs::path withSuffix(const fs::path& p, std::string_view suffix) {
  return fs::path(p.string() + std::string(suffix));
}

}  // namespace

namespace detail {

base::Status WriteAtomicAndFsync(const fs::path& path, std::string_view data, mode_t mode) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::Error::FromErrno(errno, "remove", path.string()));
  }
  return base::WriteFileNew(path, data, mode & 0777, /*fsync=*/true);
}

RenameFunc SetRenameForTesting(RenameFunc fn) {
  RenameFunc prev = renameFn;
  renameFn = fn != nullptr ? fn : &::rename;
  return prev;
}

}  // namespace detail

base::Result<fs::path> Apply(const fs::path& path, const Document& doc) {
  auto bytes = doc.Bytes();
  if (!bytes) return base::Fail(bytes.error());

  fs::path dir = path.parent_path();
  if (!dir.empty()) {
    if (auto st = base::MkdirAll(dir, 0755); !st) {
      return base::Failf("config: creating {}: {}", dir.string(), st.error());
    }
  }

  mode_t mode = 0640;
  fs::path backup;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 0777;
    auto old = base::ReadFile(path);
    if (!old) return base::Failf("config: reading {} for backup: {}", path.string(), old.error());
    backup = withSuffix(path, ".bak");
    // The previous backup goes only when the new one is complete: a failed
    // write must not leave the host with no backup at all.
    fs::path backupTmp = withSuffix(backup, ".tmp");
    if (auto w = detail::WriteAtomicAndFsync(backupTmp, *old, mode); !w) {
      return base::Failf("config: writing backup {}: {}", backup.string(), w.error());
    }
    if (auto r = renameOver(backupTmp, backup); !r) {
      return base::Failf("config: writing backup {}: {}", backup.string(), r.error());
    }
  } else if (errno != ENOENT) {
    return base::Failf("config: stat {}: {}", path.string(),
                       base::Error::FromErrno(errno, "stat", path.string()));
  }

  fs::path tmp = withSuffix(path, ".tmp");
  if (auto w = detail::WriteAtomicAndFsync(tmp, *bytes, mode); !w) {
    return base::Failf("config: writing {}: {}", tmp.string(), w.error());
  }
  if (auto r = renameOver(tmp, path); !r) {
    return base::Failf("config: renaming {} → {}: {}", tmp.string(), path.string(), r.error());
  }
  return backup;
}

base::Status Restore(const fs::path& backupPath, const fs::path& target) {
  if (backupPath.empty()) return base::Failf("config: Restore called with empty backupPath");
  auto data = base::ReadFile(backupPath);
  if (!data) return base::Failf("config: reading backup {}: {}", backupPath.string(), data.error());
  struct stat st;
  if (::stat(backupPath.c_str(), &st) != 0) {
    return base::Failf("config: stat backup {}: {}", backupPath.string(),
                       base::Error::FromErrno(errno, "stat", backupPath.string()));
  }
  fs::path tmp = withSuffix(target, ".tmp");
  if (auto w = detail::WriteAtomicAndFsync(tmp, *data, st.st_mode & 0777); !w) {
    return base::Failf("config: writing restore-temp {}: {}", tmp.string(), w.error());
  }
  if (auto r = renameOver(tmp, target); !r) {
    return base::Failf("config: renaming restore {} → {}: {}", tmp.string(), target.string(),
                       r.error());
  }
  return base::Ok();
}

}  // namespace hovrel::config

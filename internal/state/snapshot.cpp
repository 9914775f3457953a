#include "internal/state/snapshot.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/dir.hpp"
#include "internal/base/fd.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/tree.hpp"
#include "internal/state/files.hpp"

namespace hovrel::state {

using base::Error;
using base::Fail;
using base::Failf;
using base::Ok;
using base::Result;
using base::Status;
using base::Fd;
namespace fs = std::filesystem;

namespace {

constexpr const char* kManifest = "manifest.json";

// The place of a saved file or tree: the snapshot joined with the source's
// last element. A source such as "/", "." or ".." would name the snapshot
// itself or the directory above it, so it is refused.
Result<fs::path> targetFor(const fs::path& dir, const fs::path& source) {
  std::string name = detail::baseName(source.native());
  auto clean = detail::cleanSnapshotName(name);
  if (!clean) return Failf("state: invalid snapshot name {}", base::Quote(name));
  return dir / *clean;
}

}  // namespace

Result<fs::path> Snapshot::Save(const fs::path& file) const {
  auto target = targetFor(dir_, file);
  if (!target) return target;
  if (auto s = detail::copyFile(file, *target); !s) return Fail(s.error());
  return target;
}

Result<fs::path> Snapshot::SaveTree(const fs::path& root,
                                    const std::function<void(const fs::path&, const struct stat&)>& seen) const {
  // Only the entry itself is examined: a root that is a link is saved as
  // the link it is, and following it to see what it names would resolve
  // names inside a directory another account may own.
  auto statFailed = [&](const Error& e) {
    const int err = e.Errno();
    return Failf("state: stat {}: {}", root.native(),
                 err != 0 ? Error::FromErrno(err, "stat", root.native()) : e);
  };
  auto target = targetFor(dir_, root);
  if (!target) return target;
  auto entry = base::Dir::OpenParent(root);
  if (!entry) return statFailed(entry.error());
  auto st = entry->Parent.Stat(entry->Name);
  if (!st) return statFailed(st.error());
  if (!S_ISDIR(st->st_mode) && !S_ISLNK(st->st_mode)) return Failf("state: {} is not a directory", root.native());
  auto snap = base::Dir::Open(dir_);
  if (!snap) return Failf("state: copying tree {}: {}", root.native(), snap.error());
  const std::string name = target->filename().native();
  // Directories as mkdir -p makes them, and an existing one entered: the
  // store's own rule for a saved tree.
  auto copied = base::CopyTree(entry->Parent, entry->Name, *snap, name,
                               {.ExactDirModes = false, .KeepExistingDirs = true, .Seen = seen});
  if (!copied) {
    // The copy's own failure is the one worth reporting; a leftover that
    // cannot be removed either stays inside the snapshot directory.
    (void)base::RemoveTree(*snap, name);
    return Failf("state: copying tree {}: {}", root.native(), detail::copyError(copied.error()));
  }
  return target;
}

Result<fs::path> Snapshot::SaveBytes(std::string_view name, std::string_view data,
                                     mode_t mode) const {
  auto clean = detail::cleanSnapshotName(name);
  if (!clean) return Failf("state: invalid snapshot name {}", base::Quote(name));
  const fs::path target = dir_ / *clean;
  const mode_t perm = mode & 0777;
  Fd out{::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm)};
  if (!out) {
    return Failf("state: creating {}: {}", target.native(), Error::FromErrno(errno, "open", target.native()));
  }
  if (auto s = base::WriteAll(out.Get(), data, target); !s) {
    out.Close();
    ::unlink(target.c_str());
    return Failf("state: writing {}: {}", target.native(), s.error());
  }
  if (int err = out.Close(); err != 0) {
    ::unlink(target.c_str());
    return Failf("state: closing {}: {}", target.native(), Error::FromErrno(err, "close", target.native()));
  }
  if (::chmod(target.c_str(), perm) != 0) {
    int err = errno;
    ::unlink(target.c_str());
    return Failf("state: setting mode on {}: {}", target.native(),
                 Error::FromErrno(err, "chmod", target.native()));
  }
  return target;
}

Status Snapshot::WriteManifest(std::string_view data) const {
  const fs::path path = dir_ / kManifest;
  Fd out{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (!out) return Failf("state: writing manifest: {}", Error::FromErrno(errno, "open", path.native()));
  if (auto s = base::WriteAll(out.Get(), data, path); !s) {
    return Failf("state: writing manifest: {}", s.error());
  }
  if (int err = out.Close(); err != 0) {
    return Failf("state: writing manifest: {}", Error::FromErrno(err, "close", path.native()));
  }
  return Ok();
}

Result<std::string> Backup::Manifest() const {
  const fs::path path = dir_ / kManifest;
  Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (!in) return Failf("state: reading manifest of {}: {}", ID(), Error::FromErrno(errno, "open", path.native()));
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(in.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("state: reading manifest of {}: {}", ID(), Error::FromErrno(errno, "read", path.native()));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace hovrel::state

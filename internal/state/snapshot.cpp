#include "internal/state/snapshot.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/atomicfile.hpp"
#include "internal/base/gotext.hpp"
#include "internal/state/files.hpp"

namespace hovrel::state {

using base::Error;
using base::Fail;
using base::Failf;
using base::Ok;
using base::Result;
using base::Status;
using detail::Fd;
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

Result<std::vector<std::string>> sortedEntries(const fs::path& dir) {
  // O_NOFOLLOW: a directory swapped for a link after it was examined must not
  // pull another tree into the copy.
  Fd fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (!fd) return Fail(Error::FromErrno(errno, "open", dir.native()));
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return Fail(Error::FromErrno(errno, "fdopendir", dir.native()));
  fd.release();
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(Error::FromErrno(err, "readdirent", dir.native()));
  std::sort(names.begin(), names.end());
  return names;
}

Status copySymlink(const fs::path& src, const fs::path& dst) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "readlink", src.native()));
    }
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  while (::symlink(target.c_str(), dst.c_str()) != 0) {
    if (errno == EINTR) continue;
    return Fail(Error::FromErrno(errno, "symlink", target + " " + dst.native()));
  }
  return Ok();
}

// Copies one entry of a tree, depth first in name order, without following
// links.
Status copyTreeEntry(const fs::path& src, const fs::path& dst) {
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "lstat", src.native()));
  if (S_ISLNK(st.st_mode)) return copySymlink(src, dst);
  if (S_ISREG(st.st_mode)) return detail::copyFile(src, dst);
  if (!S_ISDIR(st.st_mode)) {
    // Sockets, FIFOs and devices hold no configuration worth restoring (a
    // socket in Gitea's custom dir is routine), and opening one could block
    // or fail the whole backup; they are left out.
    return Ok();
  }
  if (auto s = base::MkdirAll(dst, st.st_mode & 0777); !s) return s;
  auto names = sortedEntries(src);
  if (!names) return Fail(names.error());
  for (const auto& name : *names) {
    if (auto s = copyTreeEntry(src / name, dst / name); !s) return s;
  }
  return Ok();
}

}  // namespace

Result<fs::path> Snapshot::Save(const fs::path& file) const {
  auto target = targetFor(dir_, file);
  if (!target) return target;
  if (auto s = detail::copyFile(file, *target); !s) return Fail(s.error());
  return target;
}

Result<fs::path> Snapshot::SaveTree(const fs::path& root) const {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    return Failf("state: stat {}: {}", root.native(), Error::FromErrno(errno, "stat", root.native()));
  }
  if (!S_ISDIR(st.st_mode)) return Failf("state: {} is not a directory", root.native());
  auto target = targetFor(dir_, root);
  if (!target) return target;
  if (auto s = copyTreeEntry(root, *target); !s) {
    // The copy's own failure is the one worth reporting; a leftover that
    // cannot be removed either stays inside the snapshot directory.
    (void)detail::removeAll(*target);
    return Failf("state: copying tree {}: {}", root.native(), s.error());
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
  if (auto s = detail::writeAll(out.get(), data, target); !s) {
    out.close();
    ::unlink(target.c_str());
    return Failf("state: writing {}: {}", target.native(), s.error());
  }
  if (int err = out.close(); err != 0) {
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
  if (auto s = detail::writeAll(out.get(), data, path); !s) {
    return Failf("state: writing manifest: {}", s.error());
  }
  if (int err = out.close(); err != 0) {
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
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("state: reading manifest of {}: {}", ID(), Error::FromErrno(errno, "read", path.native()));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace hovrel::state

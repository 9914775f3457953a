#include "internal/base/atomicfile.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>

namespace hovrel::base {

namespace fs = std::filesystem;

namespace {

// O_EXCL on the temp name already refuses a planted file or symlink; the
// random part only keeps concurrent writers (and squatters) from colliding.
std::string randomSuffix() {
  std::array<unsigned char, 8> b{};
  if (::getrandom(b.data(), b.size(), GRND_NONBLOCK) != static_cast<ssize_t>(b.size())) {
    // Early boot without entropy: still unique enough, and O_EXCL keeps it safe.
    static std::atomic<std::uint64_t> counter{0};
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto v = static_cast<std::uint64_t>(now) ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^
             ++counter;
    for (auto& x : b) {
      x = static_cast<unsigned char>(v);
      v >>= 8;
    }
  }
  std::string out;
  for (unsigned char x : b) out += fmt::format("{:02x}", x);
  return out;
}

Status writeAll(int fd, const fs::path& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write", path.string()));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

using Steps = std::expected<void, WriteFailure>;

std::unexpected<WriteFailure> failAt(WriteStep step, const fs::path& temp, Error err) {
  return std::unexpected(WriteFailure{step, temp, std::move(err)});
}

struct TempFile {
  int fd;
  fs::path path;
};

std::expected<TempFile, WriteFailure> createTemp(const fs::path& dir, const std::string& name,
                                                 const AtomicWriteOptions& opts) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  const std::string prefix = opts.tempPrefix.empty() ? name + ".tmp-" : opts.tempPrefix;
  for (int attempt = 0;; ++attempt) {
    fs::path tmp = dir / (opts.tempName ? *opts.tempName : prefix + randomSuffix());
    int fd = ::open(tmp.c_str(), kFlags, 0600);
    if (fd >= 0) return TempFile{fd, std::move(tmp)};
    if (errno != EEXIST || opts.tempName || attempt >= 100) {
      return failAt(WriteStep::Create, tmp, Error::FromErrno(errno, "open", tmp.string()));
    }
  }
}

Steps fillTemp(const TempFile& t, std::string_view data, mode_t mode,
               const AtomicWriteOptions& opts) {
  // Owner first: a chown clears set-id bits, so the mode goes on afterwards.
  if ((opts.uid || opts.gid) && ::fchown(t.fd, opts.uid.value_or(static_cast<uid_t>(-1)),
                                         opts.gid.value_or(static_cast<gid_t>(-1))) != 0) {
    return failAt(WriteStep::Own, t.path, Error::FromErrno(errno, "chown", t.path.string()));
  }
  if (::fchmod(t.fd, mode & 07777) != 0) {
    return failAt(WriteStep::Mode, t.path, Error::FromErrno(errno, "chmod", t.path.string()));
  }
  if (auto st = writeAll(t.fd, t.path, data); !st) {
    return failAt(WriteStep::Write, t.path, st.error());
  }
  if (opts.fsyncFile && ::fsync(t.fd) != 0) {
    return failAt(WriteStep::Sync, t.path, Error::FromErrno(errno, "sync", t.path.string()));
  }
  return {};
}

// Makes the rename itself durable.
Status syncDir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", dir.string()));
  Status st = Ok();
  if (::fsync(fd) != 0) st = Fail(Error::FromErrno(errno, "sync", dir.string()));
  ::close(fd);
  return st;
}

}  // namespace

std::expected<void, WriteFailure> WriteFileAtomicSteps(const fs::path& target,
                                                       std::string_view data, mode_t mode,
                                                       const AtomicWriteOptions& opts) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  auto tmp = createTemp(dir, target.filename().string(), opts);
  if (!tmp) return std::unexpected(std::move(tmp.error()));

  Steps st = fillTemp(*tmp, data, mode, opts);
  if (::close(tmp->fd) != 0 && st) {
    st = failAt(WriteStep::Close, tmp->path, Error::FromErrno(errno, "close", tmp->path.string()));
  }
  if (st && ::rename(tmp->path.c_str(), target.c_str()) != 0) {
    st = failAt(WriteStep::Rename, tmp->path,
                Error::FromErrno(errno, "rename",
                                 fmt::format("{} {}", tmp->path.string(), target.string())));
  }
  if (!st) {
    // Best effort: the error that brought us here is the one worth reporting.
    ::unlink(tmp->path.c_str());
    return st;
  }
  if (opts.fsyncDir) {
    if (auto synced = syncDir(dir); !synced) {
      return failAt(WriteStep::SyncDir, tmp->path, synced.error());
    }
  }
  return {};
}

Status WriteFileAtomic(const fs::path& target, std::string_view data, mode_t mode,
                       const AtomicWriteOptions& opts) {
  auto st = WriteFileAtomicSteps(target, data, mode, opts);
  if (!st) return Fail(std::move(st.error().err));
  return Ok();
}

Status WriteFileNew(const fs::path& path, std::string_view data, mode_t mode, bool fsync) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path.string()));
  // fchmod, not the creation mode: the umask must not tighten or widen it.
  Status st = Ok();
  if (::fchmod(fd, mode & 07777) != 0) st = Fail(Error::FromErrno(errno, "chmod", path.string()));
  if (st) st = writeAll(fd, path, data);
  if (st && fsync && ::fsync(fd) != 0) st = Fail(Error::FromErrno(errno, "sync", path.string()));
  if (::close(fd) != 0 && st) st = Fail(Error::FromErrno(errno, "close", path.string()));
  // We created it, so a partial file is ours to take back; best effort.
  if (!st) ::unlink(path.c_str());
  return st;
}

Status MkdirAll(const fs::path& given, mode_t mode) {
  // "a/b/" names the same directory as "a/b"; without this the parent of
  // "a/b/" would be "a/b" itself.
  std::string p = given.native();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const fs::path dir(p);
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno(ENOTDIR, "mkdir", dir.string()));
  }
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto made = MkdirAll(parent, mode); !made) return made;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno(err, "mkdir", dir.string()));
  }
  return Ok();
}

Result<std::string> ReadFile(const fs::path& path) { return ReadFile(path, 0); }

Result<std::string> ReadFile(const fs::path& path, std::size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path.string()));
  return ReadAllAndClose(fd, path, maxBytes);
}

Result<std::string> ReadAllAndClose(int fd, const fs::path& path, std::size_t maxBytes) {
  std::string out;
  struct stat st;
  if (maxBytes == 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  std::array<char, 65536> buf;
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      if (maxBytes != 0 && out.size() + static_cast<size_t>(n) > maxBytes) {
        ::close(fd);
        return Failf("read {}: file exceeds {} bytes", path.string(), maxBytes);
      }
      out.append(buf.data(), static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno(err, "read", path.string()));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace hovrel::base

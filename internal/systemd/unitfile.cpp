#include "internal/systemd/unitfile.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace hovrel::systemd {

namespace fs = std::filesystem;

namespace {

// Like Go's os.MkdirAll(dir, 0755): existing directories are fine, anything
// else in the way is ENOTDIR.
base::Status mkdirAll(const fs::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(base::Error::FromErrno(ENOTDIR, "mkdir", dir.string()));
  }
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto s = mkdirAll(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(base::Error::FromErrno(err, "mkdir", dir.string()));
  }
  return base::Ok();
}

std::string randomSuffix() {
  uint32_t v = 0;
  if (::getrandom(&v, sizeof v, GRND_NONBLOCK) != sizeof v) {
    // No entropy yet: O_EXCL still keeps the name safe, the retry unique.
    static std::atomic<uint32_t> counter{0};
    v = static_cast<uint32_t>(::getpid()) * 2654435761u + ++counter;
  }
  return std::to_string(v);
}

}  // namespace

base::Status AtomicWriteUnitFile(const fs::path& dir, const std::string& name,
                                 std::string_view content) {
  if (auto s = mkdirAll(dir); !s)
    return base::Failf("systemd: creating {}: {}", dir.string(), s.error());

  constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = dir / ("." + name + "." + randomSuffix());
    fd = ::open(tmp.c_str(), kFlags, 0600);
    if (fd < 0 && (errno != EEXIST || attempt >= 100)) {
      return base::Failf("systemd: creating temp unit file: {}",
                         base::Error::FromErrno(errno, "open", tmp.string()));
    }
  }

  auto abandon = [&](base::Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(std::move(err));
  };
  for (std::string_view rest = content; !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return abandon(base::Errorf("systemd: writing unit content: {}",
                                  base::Error::FromErrno(errno, "write", tmp.string())));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fchmod(fd, 0644) != 0) {
    return abandon(base::Errorf("systemd: setting unit file mode: {}",
                                base::Error::FromErrno(errno, "chmod", tmp.string())));
  }
  int closed = ::close(fd);
  int closeErr = errno;
  fd = -1;
  if (closed != 0) {
    return abandon(base::Errorf("systemd: closing temp unit file: {}",
                                base::Error::FromErrno(closeErr, "close", tmp.string())));
  }
  fs::path target = dir / name;
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    return abandon(
        base::Errorf("systemd: installing {}: {}", target.string(),
                     base::Error::FromErrno(err, "rename", tmp.string() + " " + target.string())));
  }
  return base::Ok();
}

}  // namespace hovrel::systemd

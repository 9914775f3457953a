#include "internal/state/files.hpp"

#include <cerrno>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hovrel::state::detail {

using base::Error;
using base::Fail;
using base::Failf;
using base::Ok;
using base::Status;
namespace fs = std::filesystem;

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() { close(); }

int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

int Fd::close() {
  if (fd_ < 0) return 0;
  // No retry on EINTR: Linux has released the descriptor already.
  int rc = ::close(release());
  return rc == 0 ? 0 : errno;
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  if (auto i = path.rfind('/'); i != std::string_view::npos) path.remove_prefix(i + 1);
  return std::string(path);
}

std::optional<std::string> cleanSnapshotName(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::string out;
  while (!name.empty()) {
    auto i = name.find('/');
    std::string_view elem = name.substr(0, i);
    name = i == std::string_view::npos ? std::string_view{} : name.substr(i + 1);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += elem;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

Status writeAll(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write", path.native()));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status removeAll(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return Fail(Error::FromErrno(ec.value(), "unlinkat", path.native()));
  return Ok();
}

namespace {

Status copyContent(int in, int out, const fs::path& src, const fs::path& dst) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read", src.native()));
    }
    if (n == 0) return Ok();
    if (auto s = writeAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), dst); !s) {
      return s;
    }
  }
}

}  // namespace

Status copyFile(const fs::path& src, const fs::path& dst) {
  // O_NONBLOCK: a FIFO or device put where a file was expected must not block
  // an operation that holds the host lock; it is refused after fstat below.
  Fd in{::open(src.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (!in) {
    return Failf("state: opening {}: {}", src.native(), Error::FromErrno(errno, "open", src.native()));
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) {
    return Failf("state: stat {}: {}", src.native(), Error::FromErrno(errno, "stat", src.native()));
  }
  if (!S_ISREG(st.st_mode)) {
    return Failf("state: copying {}: {}", src.native(),
                 base::Errorf("state: {} is not a regular file", src.native()));
  }
  const mode_t perm = st.st_mode & 0777;
  Fd out{::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm)};
  if (!out) {
    return Failf("state: creating {}: {}", dst.native(), Error::FromErrno(errno, "open", dst.native()));
  }
  if (auto s = copyContent(in.get(), out.get(), src, dst); !s) {
    out.close();
    ::unlink(dst.c_str());
    return Failf("state: copying {}: {}", src.native(), s.error());
  }
  if (int err = out.close(); err != 0) {
    ::unlink(dst.c_str());
    return Failf("state: closing {}: {}", dst.native(), Error::FromErrno(err, "close", dst.native()));
  }
  if (::chmod(dst.c_str(), perm) != 0) {
    int err = errno;
    ::unlink(dst.c_str());
    return Failf("state: setting mode on {}: {}", dst.native(), Error::FromErrno(err, "chmod", dst.native()));
  }
  return Ok();
}

}  // namespace hovrel::state::detail

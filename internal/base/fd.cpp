/*
 * Hands a descriptor from one owner to the next, closes it, and writes whole buffers through
 * partial writes.
 */
#include "internal/base/fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace hovrel::base {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) Reset(o.Release());
  return *this;
}

int Fd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::Reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int Fd::Close() {
  if (fd_ < 0) return 0;
  // Release sets fd_ to -1 before the close, so the destructor cannot close the same number again,
  // even when this close fails.
  int rc = ::close(Release());
  return rc == 0 ? 0 : errno;
}

Status WriteAll(int fd, std::string_view data, const std::filesystem::path& path) {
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

}  // namespace hovrel::base

#include "internal/base/regularfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace hovrel::base {

Result<std::string> ReadRegularFile(const std::filesystem::path& path, std::size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path.string()));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno(err, "stat", path.string()));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Failf("open {}: not a regular file", path.string());
  }
  std::string out;
  std::array<char, 65536> buf;
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      if (out.size() + static_cast<size_t>(n) > maxBytes) {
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

#include "internal/base/regularfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/atomicfile.hpp"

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
  return ReadAllAndClose(fd, path, maxBytes);
}

}  // namespace hovrel::base

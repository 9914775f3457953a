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

Status ChangeRegularFileNoFollow(const std::filesystem::path& path, const FileChange& change) {
  const std::string name = path.string();
  const bool chown = change.Owner || change.Group;
  int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", name));
  struct stat st {};
  Status out = Ok();
  if (::fstat(fd, &st) != 0) {
    out = Fail(Error::FromErrno(errno, "stat", name));
  } else if (!S_ISREG(st.st_mode)) {
    out = Failf("{} {}: not a regular file", chown ? "chown" : "chmod", name);
  } else if (chown) {
    const uid_t uid = change.Owner ? *change.Owner : static_cast<uid_t>(-1);
    const gid_t gid = change.Group ? *change.Group : static_cast<gid_t>(-1);
    int rc;
    do {
      rc = ::fchown(fd, uid, gid);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) out = Fail(Error::FromErrno(errno, "chown", name));
  }
  if (out && change.Mode && ::fchmod(fd, *change.Mode) != 0) out = Fail(Error::FromErrno(errno, "chmod", name));
  ::close(fd);
  return out;
}

}  // namespace hovrel::base

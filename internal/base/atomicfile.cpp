/*
 * Writes, creates and reads whole files, and makes directory chains. The write functions open the
 * target's parent directory first and leave the actual work to that directory object, addressing
 * the file by its bare name. Reading goes through one loop that takes ownership of a descriptor,
 * whether the file was opened here or by the caller. Failures are returned as values that name the
 * operation and the path.
 */
#include "internal/base/atomicfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "internal/base/dir.hpp"
#include "internal/base/dir_internal.hpp"
#include "internal/base/fd.hpp"

namespace hovrel::base {

namespace fs = std::filesystem;

std::expected<void, WriteFailure> WriteFileAtomicSteps(const fs::path& target,
                                                       std::string_view data, mode_t mode,
                                                       const AtomicWriteOptions& opts) {
  auto e = Dir::OpenParent(target);
  if (!e) {
    // A bare file name has no parent part, so the current directory stands in for it in the
    // reported path.
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    const fs::path temp = dir / detail::TempName(target.filename().string(), opts);
    // A parent that cannot be opened is reported as a failed create of the temporary file. An
    // error without a system code is passed on unchanged.
    const int err = e.error().Errno();
    return std::unexpected(WriteFailure{WriteStep::Create, temp,
                                        err != 0 ? Error::FromErrno(err, "open", temp.native()) : e.error()});
  }
  return e->Parent.WriteFileSteps(e->Name, data, mode, opts);
}

Status WriteFileAtomic(const fs::path& target, std::string_view data, mode_t mode,
                       const AtomicWriteOptions& opts) {
  auto st = WriteFileAtomicSteps(target, data, mode, opts);
  if (!st) return Fail(std::move(st.error().err));
  return Ok();
}

Status WriteFileNew(const fs::path& path, std::string_view data, mode_t mode, bool fsync) {
  auto e = Dir::OpenParent(path);
  if (!e) return e.error();
  return e->Parent.WriteNewFile(e->Name, data, mode, {.Fsync = fsync});
}

Status MkdirAll(const fs::path& given, mode_t mode) {
  // "a/b/" names the same directory as "a/b"; without this the parent of
  // "a/b/" would be "a/b" itself.
  std::string p = given.native();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const fs::path dir(p);
  struct stat st;
  // stat follows symbolic links, so a link to a directory counts as an existing directory.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno(ENOTDIR, "mkdir", dir.string()));
  }
  fs::path parent = dir.parent_path();
  // The recursion ends at an existing directory, at "/", which is its own parent, or at a relative
  // name without a parent. For "a/b/c" with nothing present it makes "a", then "a/b", then
  // "a/b/c".
  if (!parent.empty() && parent != dir) {
    if (auto made = MkdirAll(parent, mode); !made) return made;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Saved at once, because the lstat below may overwrite errno. Another process may have made
    // the directory since the first check, and that counts as success.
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

Result<std::string> ReadAllAndClose(int raw, const fs::path& path, std::size_t maxBytes) {
  Fd fd(raw);
  std::string out;
  struct stat st;
  // The size is only a hint to avoid regrowing the string; the loop still reads to the end. With a
  // limit set nothing is reserved, so a huge file costs no memory up front.
  if (maxBytes == 0 && ::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode)) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  std::array<char, 65536> buf;
  while (true) {
    ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
    if (n > 0) {
      // Checked before appending, so the result never outgrows the limit. With a limit of 10, a
      // file of 10 bytes is returned whole and one of 11 is an error, not a shortened text.
      if (maxBytes != 0 && out.size() + static_cast<size_t>(n) > maxBytes) {
        return Fail(Error::FromSentinel(kFileTooLong,
                                        fmt::format("read {}: file exceeds {} bytes", path.string(), maxBytes)));
      }
      out.append(buf.data(), static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // A read interrupted by a signal does not get here; the loop simply tries again.
      return Fail(Error::FromErrno(errno, "read", path.string()));
    }
  }
  return out;
}

}  // namespace hovrel::base

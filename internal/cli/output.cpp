/*
 * Writes text to a descriptor, continuing after partial writes until nothing is left.
 */
#include "internal/cli/output.hpp"

#include <cerrno>

#include <unistd.h>

namespace hovrel::cli {

base::Status FdOutput::Write(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd_, s.data(), s.size());
    if (n < 0) {
      // A signal came before any byte was written, so the same rest is tried again.
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "write", name_));
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

bool FdOutput::IsTerminal() const { return ::isatty(fd_) == 1; }

}  // namespace hovrel::cli

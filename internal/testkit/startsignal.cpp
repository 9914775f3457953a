#include "internal/testkit/startsignal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace hovrel::testkit {

StartSignal::StartSignal(std::filesystem::path path) : path_(std::move(path)) {
  if (::mkfifo(path_.c_str(), 0600) != 0) {
    throw std::runtime_error(
        fmt::format("testkit: making pipe {}: {}", path_.string(), std::strerror(errno)));
  }
  // Linux reports no hang-up on a pipe no writer has opened yet, so poll
  // sleeps until the first one writes.
  fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    throw std::runtime_error(
        fmt::format("testkit: opening pipe {}: {}", path_.string(), std::strerror(errno)));
  }
}

StartSignal::~StartSignal() { ::close(fd_); }

std::string StartSignal::ShellLine() const {
  return fmt::format("echo started > '{}'\n", path_.string());
}

bool StartSignal::Wait(std::chrono::milliseconds limit) {
  pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
  int n = 0;
  do {
    n = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (n < 0 && errno == EINTR);
  if (n <= 0 || (p.revents & POLLIN) == 0) return false;
  char buf[64];
  while (::read(fd_, buf, sizeof buf) > 0) {
  }
  // A pipe whose writer has gone reports a hang-up for good; a fresh read
  // end lets a later Wait sleep until a later signal.
  const int fresh = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fresh >= 0) {
    ::close(fd_);
    fd_ = fresh;
  }
  return true;
}

}  // namespace hovrel::testkit

#include "internal/testkit/silentlistener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace hovrel::testkit {

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    const int err = errno;
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error(fmt::format("testkit: silent listener: {}", std::strerror(err)));
  }
  port_ = ntohs(a.sin_port);
}

SilentListener::~SilentListener() {
  for (int c : held_) ::close(c);
  ::close(fd_);
}

std::string SilentListener::Url() const { return fmt::format("http://127.0.0.1:{}", port_); }

bool SilentListener::WaitForConnection(std::chrono::milliseconds limit) {
  pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
  int n = 0;
  do {
    n = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return false;
  held_.push_back(c);
  return true;
}

}  // namespace hovrel::testkit

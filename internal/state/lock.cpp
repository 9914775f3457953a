/*
 * Moves and releases a held flock, with fd_ as the only mark of ownership: a negative value means
 * nothing is held. Moves leave -1 behind, so one object at a time owns the descriptor. Assignment
 * and destruction both release through Unlock.
 */
#include "internal/state/lock.hpp"

#include <cerrno>
#include <utility>

#include <sys/file.h>
#include <unistd.h>

namespace hovrel::state {

using base::Error;
using base::Failf;

Lock::Lock(Lock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    (void)Unlock();  // see ~Lock
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Lock::~Lock() { (void)Unlock(); }

base::Status Lock::Unlock() {
  if (fd_ < 0) return base::Ok();
  // Cleared before the system calls, so a later call cannot close a descriptor number that has
  // since been reused.
  const int fd = std::exchange(fd_, -1);
  // Both steps run whatever the first gives, so the descriptor never leaks.
  const int unlockErr = ::flock(fd, LOCK_UN) == 0 ? 0 : errno;
  const int closeErr = ::close(fd) == 0 ? 0 : errno;
  if (unlockErr != 0) return Failf("state: unlocking: {}", Error::FromErrno(unlockErr));
  if (closeErr != 0) {
    return Failf("state: closing lock file: {}", Error::FromErrno(closeErr, "close", path_.native()));
  }
  return base::Ok();
}

}  // namespace hovrel::state

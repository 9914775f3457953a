#pragma once
// One held acquisition of the host-wide operation lock (an flock on the
// state directory's lock file). Only Store::Lock makes one.

#include <filesystem>
#include <utility>

#include "internal/base/error.hpp"

namespace hovrel::state {

class Store;

class Lock {
 public:
  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  // Releases a lock still held. Errors are dropped: a destructor cannot report
  // them, and closing the descriptor releases the flock in any case.
  ~Lock();

  // Releases the lock; a second call does nothing.
  base::Status Unlock();
  bool Held() const { return fd_ >= 0; }

 private:
  friend class Store;
  Lock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace hovrel::state

#pragma once
// A descriptor owned by one object, and the one loop that writes a whole
// buffer to a descriptor.

#include <filesystem>
#include <string_view>

#include "internal/base/error.hpp"

namespace hovrel::base {

// Owns a descriptor and closes it on destruction, ignoring the result: there
// is nobody left to tell, and Linux has released the descriptor either way.
// A caller that must know whether the close failed (a written file whose
// last blocks are flushed at close) calls Close.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }
  // Gives up ownership without closing.
  int Release();
  // Closes the descriptor held (if any) and takes fd instead.
  void Reset(int fd = -1);
  // Closes now; 0, or close(2)'s errno. No retry on EINTR: the descriptor is
  // gone already.
  int Close();

 private:
  int fd_ = -1;
};

// Writes all of data to fd, retrying short writes and interrupted calls;
// path names the file in the error ("write /etc/x: no space left on device").
Status WriteAll(int fd, std::string_view data, const std::filesystem::path& path);

}  // namespace hovrel::base

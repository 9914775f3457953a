#pragma once
// File-system helpers shared by the store and its snapshots. Every error
// carries the OS text the way Go's os package prints it ("mkdir /x: reason"),
// because the store's messages wrap those texts verbatim.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "internal/base/error.hpp"

namespace hovrel::state::detail {

// Owns a descriptor; closes it on destruction, ignoring the result because
// there is nobody left to tell and the descriptor is gone either way.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  // Closes now and reports close(2)'s errno, 0 on success.
  int close();

 private:
  int fd_;
};

// filepath.Base: the last element, trailing slashes ignored; "." for "".
std::string baseName(std::string_view path);

// A name to place inside a snapshot: relative, at least one element, no ".."
// element. Returns the cleaned name, or nothing when it could leave the
// snapshot directory.
std::optional<std::string> cleanSnapshotName(std::string_view name);

// Writes all of data, retrying short writes and interrupted calls.
base::Status writeAll(int fd, std::string_view data, const std::filesystem::path& path);

// os.RemoveAll: a missing path is not an error.
base::Status removeAll(const std::filesystem::path& path);

// Copies one regular file into a new target (created exclusively) with the
// source's permission bits, whatever the umask. Leaves no target on failure.
base::Status copyFile(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace hovrel::state::detail

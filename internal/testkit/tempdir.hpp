#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace hovrel::testkit {

// A fresh directory under $TMPDIR (or /tmp), removed with everything inside
// when the object goes away. Doubles as a temporary root: components take a
// root path so that "/etc/gitea/app.ini" is looked up as
// "<root>/etc/gitea/app.ini". Failures throw std::runtime_error, which gtest
// reports as a failed test; a fixture that half exists is no use to a test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // rel is taken relative to the directory even when it starts with '/'.
  std::filesystem::path Path(std::string_view rel) const;
  // Where the absolute path `absolute` lives under this temporary root.
  std::filesystem::path Under(std::string_view absolute) const;

  // Writes content to rel, creating parent directories, and sets exactly
  // `mode` (umask does not apply). Replaces an existing file.
  std::filesystem::path Write(std::string_view rel, std::string_view content,
                              mode_t mode = 0644) const;
  std::string Read(std::string_view rel) const;
  // True also for a dangling symlink: tests ask about the entry itself.
  bool Exists(std::string_view rel) const;
  // Permission bits (with setuid/setgid/sticky) of rel, following symlinks.
  mode_t Mode(std::string_view rel) const;

 private:
  std::filesystem::path path_;
};

// Sets the process umask for one test and restores it afterwards.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t old_;
};

}  // namespace hovrel::testkit

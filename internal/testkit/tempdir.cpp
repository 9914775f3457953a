/*
 * Makes a uniquely named directory, resolves names inside it and deletes the tree in the
 * destructor. Names go through Path, which strips leading slashes so that an absolute one lands
 * under the root. path_ is the sole state, and an empty one marks a moved-from object with nothing
 * to delete. Write, Read and Mode throw through fail, while cleanup ignores its own errors.
 */
#include "internal/testkit/tempdir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace hovrel::testkit {
namespace fs = std::filesystem;

namespace {

// err is a parameter so that a caller can save errno before close overwrites it.
[[noreturn]] void fail(std::string_view what, const fs::path& p, int err) {
  throw std::runtime_error(fmt::format("testkit: {} {}: {}", what, p.string(), std::strerror(err)));
}

// Joining an absolute path with operator/ would discard the root, so "/etc/x" becomes "etc/x"
// first.
std::string_view stripRoot(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return p;
}

// Tests make directories unreadable or unwritable on purpose; open them up
// again (depth first, without following symlinks) so remove_all can go in.
void makeRemovable(const fs::path& dir) {
  if (::chmod(dir.c_str(), 0700) != 0) return;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // is_directory follows links; without the second test, chmod would reach directories outside
    // the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) makeRemovable(it->path());
  }
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = fmt::format("{}/hovrel-test-XXXXXX", base && *base ? base : "/tmp");
  // mkdtemp writes the chosen name over the X's, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) fail("creating temporary directory", tmpl, errno);
  path_ = buf.data();
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) {
  // A moved-from path has an unspecified value; clearing it keeps the second destructor from
  // deleting the tree.
  other.path_.clear();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  makeRemovable(path_);
  std::error_code ec;
  fs::remove_all(path_, ec);  // a destructor has no one to report to
}

fs::path TempDir::Path(std::string_view rel) const { return path_ / stripRoot(rel); }

fs::path TempDir::Under(std::string_view absolute) const {
  if (absolute.empty() || absolute.front() != '/') {
    throw std::runtime_error(fmt::format("testkit: Under wants an absolute path, got \"{}\"", absolute));
  }
  return Path(absolute);
}

fs::path TempDir::Write(std::string_view rel, std::string_view content, mode_t mode) const {
  fs::path p = Path(rel);
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) fail("creating directories for", p, ec.value());
  // An earlier Write may have left the file read-only.
  ::chmod(p.c_str(), 0600);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("opening", p, errno);
  // write may take just part of the content, so done marks where to resume.
  for (size_t done = 0; done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      fail("writing", p, err);
    }
    done += static_cast<size_t>(n);
  }
  // The umask filters the mode given to open but not this one.
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    fail("setting mode of", p, err);
  }
  ::close(fd);
  return p;
}

std::string TempDir::Read(std::string_view rel) const {
  fs::path p = Path(rel);
  std::ifstream in(p, std::ios::binary);
  if (!in) fail("reading", p, errno ? errno : EIO);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

bool TempDir::Exists(std::string_view rel) const {
  struct stat st;
  return ::lstat(Path(rel).c_str(), &st) == 0;
}

mode_t TempDir::Mode(std::string_view rel) const {
  fs::path p = Path(rel);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) fail("stat", p, errno);
  return st.st_mode & 07777;
}

}  // namespace hovrel::testkit

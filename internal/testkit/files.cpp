/*
 * Creates unusual files for tests of copying code and reports what became of them. MakeSparseFile
 * and SparseFileProblems work from one table of offsets and texts, so writer and checker agree on
 * the contents. FactsOf takes a comparable snapshot of whatever is at a path.
 */
#include "internal/testkit/files.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace hovrel::testkit {

namespace {

// Offsets 0, 5 GiB and 4 bytes before the end, so "tail" finishes exactly at the full length.
// off_t{5} keeps the shift from overflowing an int.
const std::pair<off_t, std::string_view> kSparseData[] = {
    {0, "head"}, {off_t{5} << 30, "middle"}, {kSparseFileLength - 4, "tail"}};

// The data a sparse file of that end holds: the tail only when it ends in data.
std::span<const std::pair<off_t, std::string_view>> sparseData(SparseEnd end) {
  return std::span(kSparseData).first(end == SparseEnd::Data ? 3 : 2);
}

// Shorter than n at the end of the file and empty on a read error, so a comparison with the
// expected text fails in both cases.
std::string readAt(int fd, off_t at, size_t n) {
  std::string out(n, '?');
  ssize_t got = ::pread(fd, out.data(), n, at);
  out.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return out;
}

}  // namespace

// O_EXCL refuses a path that already exists. A failed ASSERT returns from this function only; the
// caller carries on unless it checks.
void MakeSparseFile(const std::filesystem::path& path, SparseEnd end) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  for (const auto& [at, text] : sparseData(end)) {
    EXPECT_EQ(::pwrite(fd, text.data(), text.size(), at), static_cast<ssize_t>(text.size()));
  }
  // For SparseEnd::Hole the last write ends 6 bytes past 5 GiB, and this extends the file to its
  // length without allocating data.
  EXPECT_EQ(::ftruncate(fd, kSparseFileLength), 0);
  // Set explicitly because the umask would limit a mode passed to open.
  EXPECT_EQ(::fchmod(fd, 0640), 0);
  ::close(fd);
}

// Collects the differences in one text instead of stopping at the first, so a failure shows them
// together.
std::string SparseFileProblems(const std::filesystem::path& path, SparseEnd end) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fmt::format("open {}: {}", path.string(), std::strerror(errno));
  std::string out;
  struct stat st {};
  ::fstat(fd, &st);
  if (st.st_size != kSparseFileLength) out += fmt::format("length {}; ", st.st_size);
  if ((st.st_mode & 07777) != 0640) out += fmt::format("mode {:o}; ", st.st_mode & 07777);
  // st_blocks counts units of 512 bytes, whatever the file system's block size.
  if (st.st_blocks * 512 >= (1 << 20)) out += fmt::format("{} bytes on disk: holes written out; ", st.st_blocks * 512);
  for (const auto& [at, text] : sparseData(end)) {
    if (std::string got = readAt(fd, at, text.size()); got != text) out += fmt::format("at {}: {:?}; ", at, got);
  }
  // 3 GiB lies between "head" and "middle". A file that ends before it fails too, as fewer than 8
  // bytes come back.
  if (std::string gap = readAt(fd, off_t{3} << 30, 8); gap != std::string(8, '\0')) out += "no zeros in a hole; ";
  if (end == SparseEnd::Hole) {
    if (std::string last = readAt(fd, kSparseFileLength - 8, 8); last != std::string(8, '\0')) {
      out += fmt::format("the last bytes: {:?}; ", last);
    }
  }
  ::close(fd);
  return out;
}

std::ostream& operator<<(std::ostream& os, const FileFacts& f) {
  return os << fmt::format("{{{:?}, {}:{}, {:o}}}", f.bytes, f.uid, f.gid, f.mode);
}

FileFacts FactsOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return FileFacts{"<missing>", 0, 0, 0};
  FileFacts f{"", st.st_uid, st.st_gid, st.st_mode & 07777};
  // Only regular files are opened: reading a FIFO would block until a writer came.
  if (S_ISREG(st.st_mode)) {
    std::ifstream in(path, std::ios::binary);
    f.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    f.bytes = S_ISDIR(st.st_mode)    ? "<dir>"
              : S_ISLNK(st.st_mode)  ? "<link>"
              : S_ISFIFO(st.st_mode) ? "<fifo>"
                                     : "<other>";
  }
  return f;
}

void MakeSocket(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, so the zeroed address keeps a terminating NUL after the path.
  ASSERT_LT(path.native().size(), sizeof addr.sun_path);
  path.native().copy(addr.sun_path, sizeof addr.sun_path - 1);
  // bind creates the file, and closing the descriptor does not remove it.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(fd);
}

}  // namespace hovrel::testkit

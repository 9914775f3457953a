#include "internal/testkit/files.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace hovrel::testkit {

std::ostream& operator<<(std::ostream& os, const FileFacts& f) {
  return os << fmt::format("{{{:?}, {}:{}, {:o}}}", f.bytes, f.uid, f.gid, f.mode);
}

FileFacts FactsOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return FileFacts{"<missing>", 0, 0, 0};
  FileFacts f{"", st.st_uid, st.st_gid, st.st_mode & 07777};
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
  ASSERT_LT(path.native().size(), sizeof addr.sun_path);
  path.native().copy(addr.sun_path, sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(fd);
}

}  // namespace hovrel::testkit

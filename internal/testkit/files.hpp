#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

namespace hovrel::testkit {

// What must not change about a file root is lured to: its bytes (a tag for
// what is not a regular file, "<missing>" for nothing), owner and mode, read
// without following a link at its name.
struct FileFacts {
  std::string bytes;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  bool operator==(const FileFacts&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const FileFacts& f);
};

FileFacts FactsOf(const std::filesystem::path& path);

// A file 10 GiB long that holds data only at its start, in its middle and
// (unless it ends in a hole) in its last bytes (mode 0640): far longer than
// the small disks the tests put it on, so a copy that writes its holes out
// cannot fit. One that ends in a hole has no data to give its length: a
// copy that only writes data comes out short.
inline constexpr std::int64_t kSparseFileLength = std::int64_t{10} << 30;
enum class SparseEnd { Data, Hole };
void MakeSparseFile(const std::filesystem::path& path, SparseEnd end = SparseEnd::Data);
// "" when path holds what MakeSparseFile wrote with end (length, data, zeros
// between and after, mode) in less than 1 MiB of disk; otherwise what differs.
std::string SparseFileProblems(const std::filesystem::path& path, SparseEnd end = SparseEnd::Data);

// A socket bound at path and left there, as a server that is gone leaves
// it: a special file that no copy may take for a regular one.
void MakeSocket(const std::filesystem::path& path);

}  // namespace hovrel::testkit

#pragma once
#include <sys/types.h>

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

// A socket bound at path and left there, as a server that is gone leaves
// it: a special file that no copy may take for a regular one.
void MakeSocket(const std::filesystem::path& path);

}  // namespace hovrel::testkit

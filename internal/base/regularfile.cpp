/*
 * Each call opens the parent directory of the path and then acts on the last name through that
 * held directory. If the parent cannot be opened, the error is passed on, except in IsSymlinkAt,
 * which answers false.
 */
#include "internal/base/regularfile.hpp"

#include <sys/stat.h>

namespace hovrel::base {

Result<std::string> ReadRegularFile(const std::filesystem::path& path, std::size_t maxBytes) {
  auto e = Dir::OpenParent(path);
  if (!e) return e.error();
  return e->Parent.ReadFile(e->Name, maxBytes);
}

bool IsSymlinkAt(const std::filesystem::path& path) {
  auto e = Dir::OpenParent(path);
  if (!e) return false;
  auto st = e->Parent.Stat(e->Name);
  // A name that cannot be examined, such as a missing one, also gives false.
  return st && S_ISLNK(st->st_mode);
}

Status ChangeRegularFileNoFollow(const std::filesystem::path& path, const FileChange& change) {
  auto e = Dir::OpenParent(path);
  if (!e) return e.error();
  return e->Parent.ChangeFile(e->Name, change);
}

}  // namespace hovrel::base

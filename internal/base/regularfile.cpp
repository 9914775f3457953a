#include "internal/base/regularfile.hpp"

namespace hovrel::base {

Result<std::string> ReadRegularFile(const std::filesystem::path& path, std::size_t maxBytes) {
  auto e = Dir::OpenParent(path);
  if (!e) return e.error();
  return e->Parent.ReadFile(e->Name, maxBytes);
}

Status ChangeRegularFileNoFollow(const std::filesystem::path& path, const FileChange& change) {
  auto e = Dir::OpenParent(path);
  if (!e) return e.error();
  return e->Parent.ChangeFile(e->Name, change);
}

}  // namespace hovrel::base

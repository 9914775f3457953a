/*
 * Makes an account's directory beneath a held parent descriptor, so that creating, opening and
 * changing the owner work on a name inside that parent instead of resolving the whole path again.
 */
#include "internal/core/accountdir.hpp"

#include <cerrno>
#include <filesystem>

#include "internal/base/dir.hpp"

namespace hovrel::core {

base::Status ensureAccountDir(const std::string& path, uid_t uid, gid_t gid, bool takeExisting) {
  std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  // A trailing slash leaves an empty last component: "/srv/git/" becomes "/srv/git", whose name is
  // then "git".
  if (p.filename().empty()) p = p.parent_path();
  auto parent = base::Dir::OpenOrCreate(p.parent_path(), {.Mode = 0755});
  if (!parent) return base::Failf("core: creating {}: {}", path, parent.error());
  const std::string name = p.filename().string();
  auto made = parent->MakeDir(name, {.Mode = 0750, .Owner = uid, .Group = gid});
  if (made) return base::Ok();
  // Only an existing entry goes on to the takeover decision; other failures end here.
  if (made.error().Errno() != EEXIST) return base::Failf("core: creating {}: {}", path, made.error());
  // What stands there on a live install is the account's business, whatever it is.
  if (!takeExisting) return base::Ok();
  auto dir = parent->OpenDir(name);
  if (!dir) return base::Failf("core: creating {}: {}", path, dir.error());
  if (auto s = dir->Change({.Owner = uid, .Group = gid}); !s) {
    return base::Failf("core: setting owner of {}: {}", path, s.error());
  }
  return base::Ok();
}

}  // namespace hovrel::core

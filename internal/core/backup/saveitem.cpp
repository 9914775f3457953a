#include "internal/core/backup/saveitem.hpp"

#include "internal/base/dir.hpp"
#include "internal/core/backup/manifest.hpp"
#include "internal/state/store.hpp"

namespace hovrel::core {

std::pair<uint32_t, uint32_t> fileOwner(const struct stat& st) {
  return {static_cast<uint32_t>(st.st_uid), static_cast<uint32_t>(st.st_gid)};
}

base::Result<std::optional<struct stat>> saveFileItem(const state::Snapshot& snap, const std::string& path,
                                                      bool rootsOwn) {
  auto at = base::Dir::OpenParent(path);
  if (!at) {
    if (at.error().IsNotFound()) return std::nullopt;
    return at.error();
  }
  if (rootsOwn || at->Parent.RootOnly()) {
    // Root's own file, such as Gitea's executable: too big to hold, and
    // nobody else can swap or grow it while it is streamed.
    auto in = at->Parent.OpenFile(at->Name);
    if (!in) {
      if (in.error().IsNotFound()) return std::nullopt;
      return in.error();
    }
    if (auto saved = snap.Save(path); !saved) return saved.error();
    return in->Stat;
  }
  // Another account's file is read whole under the cap, and the record
  // describes the very descriptor that was read: a status taken by name
  // could be another file's, and a file grown sparse to terabytes must not
  // fill the state directory.
  auto f = at->Parent.ReadFileAndStat(at->Name, kBackupFileLimit);
  if (!f) {
    if (f.error().IsNotFound()) return std::nullopt;
    return f.error();
  }
  if (auto saved = snap.SaveBytes(goBase(path), f->Data, f->Stat.st_mode & 0777); !saved) return saved.error();
  return f->Stat;
}

base::Result<std::optional<struct stat>> saveTreeItem(const state::Snapshot& snap, const std::string& path,
                                                      std::vector<treeEntry>* entries) {
  // The top as the copy meets it, a link not followed: a status through a
  // link that Gitea's account planted would describe a directory elsewhere.
  auto at = base::Dir::OpenParent(path);
  if (!at) {
    if (at.error().IsNotFound()) return std::nullopt;
    return at.error();
  }
  auto st = at->Parent.Stat(at->Name);
  if (!st) {
    if (st.error().IsNotFound()) return std::nullopt;
    return st.error();
  }
  std::vector<treeEntry> seen;
  struct stat top = *st;
  auto record = [&](const std::filesystem::path& rel, const struct stat& e) {
    if (rel.empty()) {
      top = e;  // the top as the copy met it
      return;
    }
    auto [uid, gid] = fileOwner(e);
    seen.push_back({.Path = rel.generic_string(), .Mode = static_cast<uint32_t>(e.st_mode & 0777), .UID = uid,
                    .GID = gid});
  };
  if (auto saved = snap.SaveTree(path, record); !saved) return saved.error();
  if (entries != nullptr) *entries = std::move(seen);
  return top;
}

}  // namespace hovrel::core

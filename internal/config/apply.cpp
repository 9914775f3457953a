#include "internal/config/apply.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/base/dir.hpp"
#include "internal/base/durable.hpp"

namespace hovrel::config {

namespace fs = std::filesystem;

namespace {

int renameInDir(int dirFd, const char* from, const char* to) { return base::RenameAt(dirFd, from, dirFd, to); }

detail::RenameFunc renameFn = &renameInDir;

base::Status renameOver(const base::Dir& dir, const std::string& from, const std::string& to) {
  if (renameFn(dir.Descriptor(), from.c_str(), to.c_str()) != 0) {
    int err = errno;
    (void)dir.Remove(from);  // best effort: the rename failure is what matters
    return base::Fail(base::Error::FromErrno(
        err, "rename", fmt::format("{} {}", dir.PathOf(from).string(), dir.PathOf(to).string())));
  }
  return base::Ok();
}

// Writes data to name in dir with exactly mode, owner and group, fsynced.
// Whatever stood at name is unlinked first and the file created with
// O_EXCL|O_NOFOLLOW: a link planted at "app.ini.tmp" or "app.ini.bak.tmp" is
// never followed, and a leftover file of a looser mode never lends the
// secrets its permissions.
base::Status writeFresh(const base::Dir& dir, const std::string& name, std::string_view data, mode_t mode,
                        const NewFileOwner& owner) {
  if (auto rm = dir.Remove(name); !rm && !rm.error().IsNotFound()) return rm;
  return dir.WriteNewFile(name, data, mode & 0777, {.Fsync = true, .Owner = owner.Owner, .Group = owner.Group});
}

NewFileOwner ownerOf(const struct stat& st) { return {.Owner = st.st_uid, .Group = st.st_gid}; }

}  // namespace

namespace detail {

RenameFunc SetRenameForTesting(RenameFunc fn) {
  RenameFunc prev = renameFn;
  renameFn = fn != nullptr ? fn : &renameInDir;
  return prev;
}

}  // namespace detail

base::Result<fs::path> Apply(const fs::path& path, const Document& doc, const NewFileOwner& owner) {
  auto bytes = doc.Bytes();
  if (!bytes) return base::Fail(bytes.error());

  const fs::path dirPath = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  auto dir = base::Dir::OpenOrCreate(dirPath, {.Mode = 0755});
  if (!dir) return base::Failf("config: creating {}: {}", dirPath.string(), dir.error());
  const std::string name = path.filename().string();
  const std::string tmp = name + ".tmp";

  mode_t mode = 0640;
  NewFileOwner newOwner = owner;
  fs::path backup;
  auto old = dir->ReadFileAndStat(name);
  if (old) {
    mode = old->Stat.st_mode & 0777;
    newOwner = ownerOf(old->Stat);
    const std::string bak = name + ".bak";
    backup = dir->PathOf(bak);
    // The previous backup goes only when the new one is complete: a failed
    // write must not leave the host with no backup at all.
    const std::string bakTmp = bak + ".tmp";
    if (auto w = writeFresh(*dir, bakTmp, old->Data, mode, newOwner); !w) {
      return base::Failf("config: writing backup {}: {}", backup.string(), w.error());
    }
    if (auto r = renameOver(*dir, bakTmp, bak); !r) {
      return base::Failf("config: writing backup {}: {}", backup.string(), r.error());
    }
  } else if (!old.error().IsNotFound()) {
    return base::Failf("config: reading {} for backup: {}", path.string(), old.error());
  }

  if (auto w = writeFresh(*dir, tmp, *bytes, mode, newOwner); !w) {
    return base::Failf("config: writing {}: {}", dir->PathOf(tmp).string(), w.error());
  }
  if (auto r = renameOver(*dir, tmp, name); !r) {
    return base::Failf("config: renaming {} → {}: {}", dir->PathOf(tmp).string(), path.string(), r.error());
  }
  // Both renames are on the disk only once the directory is.
  if (auto s = dir->Sync(); !s) return base::Failf("config: syncing {}: {}", dirPath.string(), s.error());
  return backup;
}

base::Status Restore(const fs::path& backupPath, const fs::path& target) {
  if (backupPath.empty()) return base::Failf("config: Restore called with empty backupPath");
  auto src = base::Dir::OpenParent(backupPath);
  if (!src) return base::Failf("config: reading backup {}: {}", backupPath.string(), src.error());
  auto data = src->Parent.ReadFileAndStat(src->Name);
  if (!data) return base::Failf("config: reading backup {}: {}", backupPath.string(), data.error());
  const fs::path tmpPath = target.string() + ".tmp";
  auto dst = base::Dir::OpenParent(target);
  if (!dst) return base::Failf("config: writing restore-temp {}: {}", tmpPath.string(), dst.error());
  const std::string tmp = dst->Name + ".tmp";
  if (auto w = writeFresh(dst->Parent, tmp, data->Data, data->Stat.st_mode & 0777, ownerOf(data->Stat)); !w) {
    return base::Failf("config: writing restore-temp {}: {}", tmpPath.string(), w.error());
  }
  if (auto r = renameOver(dst->Parent, tmp, dst->Name); !r) {
    return base::Failf("config: renaming restore {} → {}: {}", tmpPath.string(), target.string(), r.error());
  }
  if (auto s = dst->Parent.Sync(); !s) {
    return base::Failf("config: syncing {}: {}", dst->Parent.Path().string(), s.error());
  }
  return base::Ok();
}

}  // namespace hovrel::config

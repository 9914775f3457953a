#include "internal/core/backup/restoreitem.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "internal/base/atomicfile.hpp"
#include "internal/base/dir.hpp"
#include "internal/base/regularfile.hpp"
#include "internal/base/tree.hpp"
#include "internal/core/core.hpp"
#include "internal/service/service.hpp"

namespace hovrel::core {
namespace {

namespace fs = std::filesystem;
using base::Error;

constexpr service::Scope kSystem = service::Scope::System;
constexpr std::string_view kTmpSuffix = ".hovrel-restore.tmp";

// A failed copy in the restore's words; own names what the owner was being
// given to.
Error copyError(const base::CopyFailure& f, const fs::path& own) {
  switch (f.Step) {
    case base::CopyStep::Open:
      return base::Errorf("opening {}: {}", f.Source.native(), f.Err);
    case base::CopyStep::Create:
      return base::Errorf("creating {}: {}", f.Target.native(), f.Err);
    case base::CopyStep::Copy:
      return base::Errorf("copying to {}: {}", f.Target.native(), f.Err);
    case base::CopyStep::Own:
      return base::Errorf("chown {}: {}", own.native(), f.Err);
    case base::CopyStep::Mode:
      return base::Errorf("mode {}: {}", f.Target.native(), f.Err);
    case base::CopyStep::Close:
      return base::Errorf("closing {}: {}", f.Target.native(), f.Err);
    default:
      return f.Err;
  }
}

// A destination split into its directory, held (and created with mode 0755
// where missing), and its last name.
struct heldDest {
  base::Dir parent;
  std::string name;
};

base::Result<heldDest> holdDest(const std::string& dest) {
  const fs::path d(dest);
  auto parent = base::Dir::OpenOrCreate(d.parent_path(), {.Mode = 0755});
  if (!parent) return base::Failf("creating {}: {}", d.parent_path().native(), parent.error());
  return heldDest{std::move(*parent), d.filename().string()};
}

}  // namespace

base::Status restoreUnit(const Core& c, const base::Context& ctx, const fs::path& src,
                         const backupFile& item, bool* touched) {
  // The saved copy is a small regular file (checked when the backup was loaded).
  auto text = base::ReadRegularFile(src);
  if (!text) return base::Failf("reading backed-up {}: {}", item.Name, text.error());
  service::Manager& units = *c.deps().Units;
  // The service manager may fail after its unit file took the new text.
  if (touched != nullptr) *touched = true;
  if (auto s = units.DeployUnit(item.Dest, *text, kSystem); !s) {
    return base::Failf("deploying {}: {}", item.Dest, s.error());
  }
  if (auto s = units.DaemonReload(ctx, kSystem); !s) {
    return base::Failf("reloading systemd after restoring {}: {}", item.Dest, s.error());
  }
  return base::Ok();
}

base::Status restoreFile(const fs::path& src, const std::string& dest, const itemAttrs& a) {
  auto to = holdDest(dest);
  if (!to) return to.error();
  auto from = base::Dir::OpenParent(src);
  if (!from) return base::Failf("opening {}: {}", src.native(), from.error());
  const std::string tmp = to->name + std::string(kTmpSuffix);
  // A leftover of an interrupted run, file, link or directory alike, goes
  // first; the copy below is then created exclusively, owner and mode set on
  // its descriptor, so the service account never holds a name before it is
  // the restored file.
  (void)base::RemoveTree(to->parent, tmp);
  // Synced before the rename and the directory after it: a crash must not
  // leave an empty executable or app.ini where the backup's stood.
  if (auto c = base::CopyFile(from->Parent, from->Name, to->parent, tmp,
                              {.Mode = static_cast<mode_t>(a.Mode & 0777), .Owner = a.UID, .Group = a.GID,
                               .Fsync = true});
      !c) {
    return base::Fail(copyError(c.error(), dest));
  }
  if (auto s = to->parent.Rename(tmp, to->parent, to->name); !s) {
    (void)to->parent.Remove(tmp);
    return base::Failf("installing {}: {}", dest, s.error());
  }
  if (auto s = to->parent.Sync(); !s) return base::Failf("installing {}: {}", dest, s.error());
  return base::Ok();
}

namespace {

// Whether rel, below the backup's copy src, is a directory, or a file the
// account held with these very bytes before the restore (its copy in the
// safety snapshot, before). Both copies are root's alone; anything that
// cannot be read and compared counts as not the same.
bool sameAsBefore(const fs::path& src, const fs::path& before, const fs::path& rel) {
  struct stat st {};
  if (::lstat((src / rel).c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return true;
  if (!S_ISREG(st.st_mode) || before.empty()) return false;
  constexpr std::size_t kCap = std::size_t{64} << 20;
  auto restored = base::ReadRegularFile(src / rel, kCap);
  auto held = base::ReadRegularFile(before / rel, kCap);
  return restored && held && *restored == *held;
}

}  // namespace

base::Status restoreTree(const fs::path& src, const std::string& dest, const itemAttrs& a, bool* touched,
                         size_t* keptRoot) {
  auto to = holdDest(dest);
  if (!to) return to.error();
  if (touched != nullptr) *touched = true;
  if (auto s = base::RemoveTree(to->parent, to->name); !s) return base::Failf("clearing {}: {}", dest, s.error());
  auto from = base::Dir::OpenParent(src);
  if (!from) return base::Failf("opening {}: {}", src.native(), from.error());
  // Every level is made below the one held above it, and each directory
  // goes to the service account only once root has filled it: renaming
  // the tree away and planting a link in its place mid-copy sends nothing
  // elsewhere. A root that is a link gets no mode; through it a chmod would
  // reach its target.
  // A tree's top owner is no grant of what lies below it: a root-only key
  // or a file git may only read stays so.
  std::map<std::string, base::EntryAttrs, std::less<>> given;
  std::set<std::string, std::less<>> ownedBefore;
  if (a.Entries) {
    for (const treeEntry& e : *a.Entries) {
      given[e.Path] = {.Owner = e.UID, .Group = e.GID, .Mode = static_cast<mode_t>(e.Mode & 0777)};
    }
  } else if (a.Before != nullptr) {
    for (const treeEntry& e : *a.Before) {
      if (e.UID == a.UID) ownedBefore.insert(e.Path);
    }
  }
  const bool topIsRoots = a.UID == 0 && a.GID == 0;
  size_t kept = 0;
  auto attrsOf = [&](const fs::path& rel) -> base::EntryAttrs {
    if (rel.empty()) return {};
    const std::string p = rel.generic_string();
    if (a.Entries) {
      if (auto it = given.find(p); it != given.end()) return it->second;
    } else if (ownedBefore.contains(p) && sameAsBefore(src, a.BeforeCopy, rel)) {
      return {};
    } else if (!topIsRoots) {
      ++kept;
    }
    return {.Owner = 0, .Group = 0};
  };
  auto c = base::CopyTree(from->Parent, from->Name, to->parent, to->name,
                          {.ExactDirModes = true,
                           .KeepExistingDirs = false,
                           .Owner = a.UID,
                           .Group = a.GID,
                           .RootMode = static_cast<mode_t>(a.Mode & 0777),
                           .AttrsOf = attrsOf});
  if (!c) return base::Fail(copyError(c.error(), c.error().Target));
  if (keptRoot != nullptr) *keptRoot += kept;
  return base::Ok();
}

}  // namespace hovrel::core

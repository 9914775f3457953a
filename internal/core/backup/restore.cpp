// Restore of a configuration backup. The manifest is checked whole before
// anything is touched; the current state of every item goes into a safety
// snapshot; then the services stop, the items are written, Gitea starts and
// must answer. From the first write on, any failure puts the safety snapshot
// back (or removes what did not exist before) and restarts the services.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "internal/base/atomicfile.hpp"
#include "internal/base/fd.hpp"
#include "internal/core/backup/backup.hpp"
#include "internal/core/capabilities.hpp"
#include "internal/core/core.hpp"
#include "internal/core/operation.hpp"
#include "internal/gitea/unit.hpp"
#include "internal/state/store.hpp"

namespace hovrel::core {
namespace {

namespace fs = std::filesystem;
using base::Error;

constexpr const char* kGiteaUnit = gitea::kUnitName;
constexpr service::Scope kSystem = service::Scope::System;
constexpr std::string_view kTmpSuffix = ".hovrel-restore.tmp";

base::Status removeAll(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return base::Fail(Error::FromErrno(ec.value(), "unlinkat", p.native()));
  return base::Ok();
}

// The owner is set on the entry itself: a link planted where a restored file
// is about to go must not hand its target to the service account.
base::Status lchownPath(const fs::path& p, uint32_t uid, uint32_t gid) {
  int rc;
  do {
    rc = ::lchown(p.c_str(), uid, gid);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Fail(Error::FromErrno(errno, "lchown", p.native()));
  return base::Ok();
}

base::Status copyContent(int in, int out, const fs::path& src, const fs::path& dst) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(Error::FromErrno(errno, "read", src.native()));
    }
    if (n == 0) return base::Ok();
    if (auto s = base::WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), dst); !s) return s;
  }
}

// A directory with exactly perm, set through its own descriptor.
base::Status mkdirExact(const fs::path& p, mode_t perm) {
  if (::mkdir(p.c_str(), 0700) != 0) return base::Fail(Error::FromErrno(errno, "mkdir", p.native()));
  base::Fd d{::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (!d || ::fchmod(d.Get(), perm & 0777) != 0) {
    return base::Fail(Error::FromErrno(errno, "chmod", p.native()));
  }
  return base::Ok();
}

base::Result<std::vector<std::string>> sortedNames(const fs::path& dir) {
  base::Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (!d) return base::Fail(Error::FromErrno(errno, "open", dir.native()));
  DIR* dp = ::fdopendir(d.Get());
  if (dp == nullptr) return base::Fail(Error::FromErrno(errno, "fdopendir", dir.native()));
  d.Release();
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(dp)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  const int err = errno;
  ::closedir(dp);
  if (err != 0) return base::Fail(Error::FromErrno(err, "readdirent", dir.native()));
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<std::string> readLink(const fs::path& p) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
    if (n < 0) return base::Fail(Error::FromErrno(errno, "readlink", p.native()));
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

base::Status copyEntry(const fs::path& src, const fs::path& dst, bool root) {
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) return base::Fail(Error::FromErrno(errno, "lstat", src.native()));
  if (root) {
    if (auto s = base::MkdirAll(dst.parent_path(), 0755); !s) return s;
  }
  if (S_ISLNK(st.st_mode)) {
    auto target = readLink(src);
    if (!target) return target.error();
    if (::symlink(target->c_str(), dst.c_str()) != 0) {
      return base::Fail(Error::FromErrno(errno, "symlink", *target + " " + dst.native()));
    }
    return base::Ok();
  }
  if (!S_ISDIR(st.st_mode)) return copyFileTo(src, dst, st.st_mode & 0777);
  if (auto s = mkdirExact(dst, st.st_mode & 0777); !s) return s;
  auto names = sortedNames(src);
  if (!names) return names.error();
  for (const std::string& n : *names) {
    if (auto s = copyEntry(src / n, dst / n, false); !s) return s;
  }
  return base::Ok();
}

// The pre-restore state of the items that existed, for the rollback.
struct safetyState {
  fs::path dir;
  std::map<std::string, itemAttrs> saved;  // by destination
};

base::Status stage0(Op& op, std::string_view name, const std::function<base::Status()>& fn) {
  op.Send(StageStarted{std::string(name)});
  auto s = fn();
  if (s) op.Send(StageDone{std::string(name), std::chrono::nanoseconds{0}});
  return s;
}

struct loadedBackup {
  fs::path dir;
  backupManifest m;
  bool gitea = false;
  bool runner = false;
};

base::Result<loadedBackup> loadBackup(const Core& c, const std::string& id) {
  auto b = c.store()->FindBackup(id);
  if (!b) return base::Failf("core: {}", b.error());
  auto data = b->Manifest();
  if (!data) return base::Failf("core: {}", data.error());
  auto m = decodeManifest(*data);
  if (!m) return base::Failf("core: decoding manifest of {}: {}", id, m.error());
  if (m->Schema > kManifestSchema) {
    return base::Failf(
        "core: backup {} uses manifest schema {} but this hovrel understands {} — upgrade hovrel "
        "to restore it",
        id, m->Schema, kManifestSchema);
  }
  if (auto s = checkManifest(*m, b->Dir()); !s) return base::Failf("core: backup {}: {}", id, s.error());
  loadedBackup out{.dir = b->Dir(), .m = std::move(*m)};
  for (const backupFile& f : out.m.Files) (f.Runner ? out.runner : out.gitea) = true;
  return out;
}

// Only "does not exist" makes an item absent: anything else unread would
// later be deleted by a rollback that took it for new.
base::Status takeSafetySnapshot(const Core& c, const backupManifest& m, safetyState& st) {
  auto snap = c.store()->Snapshot();
  if (!snap) return base::Failf("core: creating safety snapshot: {}", snap.error());
  st.dir = snap->Dir();
  auto fail = [&](const Error& e) {
    (void)removeAll(st.dir);
    st.dir.clear();
    return base::Failf("core: safety snapshot: {}", e);
  };
  for (const backupFile& f : m.Files) {
    if (f.Unit) {
      auto text = readUnit(c, f.Dest, kSystem);
      if (!text) {
        if (text.error().IsNotFound()) continue;
        return fail(text.error());
      }
      if (auto s = snap->SaveBytes(f.Name, *text, f.Mode & 0777); !s) return fail(s.error());
      st.saved[f.Dest] = {};
      continue;
    }
    struct stat sb {};
    if (::stat(f.Dest.c_str(), &sb) != 0) {
      if (errno == ENOENT) continue;
      return fail(Error::FromErrno(errno, "stat", f.Dest));
    }
    auto s = f.Tree ? snap->SaveTree(f.Dest) : snap->Save(f.Dest);
    if (!s) return fail(s.error());
    auto [uid, gid] = fileOwner(sb);
    st.saved[f.Dest] = {.Mode = static_cast<uint32_t>(sb.st_mode & 0777), .UID = uid, .GID = gid};
  }
  return base::Ok();
}

base::Status restoreItem(const Core& c, const base::Context& ctx, const fs::path& src,
                         const backupFile& f, itemAttrs a) {
  if (f.Unit) return restoreUnit(c, ctx, src, f);
  if (f.Tree) return restoreTree(src, f.Dest, a);
  return restoreFile(src, f.Dest, a);
}

base::Status applyBackup(const Core& c, const base::Context& ctx, const loadedBackup& b) {
  for (const backupFile& f : b.m.Files) {
    itemAttrs a{.Mode = f.Mode & 0777, .UID = f.UID, .GID = f.GID};
    if (auto s = restoreItem(c, ctx, b.dir / f.Name, f, a); !s) return s;
  }
  return base::Ok();
}

void rollbackRestore(const Core& c, Rollback& rb, const loadedBackup& b, const safetyState& st) {
  service::Manager& units = *c.deps().Units;
  for (const backupFile& f : b.m.Files) {
    if (auto it = st.saved.find(f.Dest); it != st.saved.end()) {
      // The pre-restore mode and owner, not the backup's: the rollback puts
      // back what was there.
      auto s = restoreItem(c, rb.Ctx(), st.dir / f.Name, f, it->second);
      if (!s) rb.Warn(fmt::format("rollback: restoring {}: {}", f.Dest, s.error()));
    } else if (f.Unit) {
      if (auto s = units.RemoveUnit(f.Dest, kSystem); !s) {
        rb.Warn(fmt::format("rollback: removing unit {}: {}", f.Dest, s.error()));
      } else if (auto r = units.DaemonReload(rb.Ctx(), kSystem); !r) {
        rb.Warn(fmt::format("rollback: reloading systemd after removing {}: {}", f.Dest, r.error()));
      }
    } else if (auto s = removeAll(f.Dest); !s) {
      rb.Warn(fmt::format("rollback: removing {}: {}", f.Dest, s.error()));
    }
  }
  // A restored Gitea that crash-looped may have taken its unit past the
  // start limit, and systemd would refuse the restart. A failed reset is not
  // reported on its own: the restart then fails with the cause.
  auto restart = [&](const char* unit) {
    (void)resetFailedUnit(c, rb.Ctx(), unit);
    if (auto s = units.Restart(rb.Ctx(), unit); !s) {
      rb.Warn(fmt::format("rollback: restarting {}: {}", unit, s.error()));
    }
  };
  if (b.gitea) restart(kGiteaUnit);
  if (b.runner) restart(kRunnerUnit);
}

void stopRunnerBestEffort(Op& op) {
  if (auto s = op.core()->deps().Units->Stop(op.Ctx(), kRunnerUnit); !s) {
    op.Warn(fmt::format("runner: stopping {} failed, continuing: {}", kRunnerUnit, s.error()));
  }
}

void startRunnerBestEffort(Op& op) {
  if (auto s = op.core()->deps().Units->Start(op.Ctx(), kRunnerUnit); !s) {
    op.Warn(fmt::format("runner: starting {} failed, continuing: {}", kRunnerUnit, s.error()));
  }
}

base::Result<std::string> restoreBody(Op& op, const RestoreOpts& opts) {
  const Core& c = *op.core();
  auto b = std::make_shared<loadedBackup>();
  if (auto s = stage0(op, "load backup", [&]() -> base::Status {
        auto l = loadBackup(c, opts.ID);
        if (!l) return l.error();
        *b = std::move(*l);
        return base::Ok();
      });
      !s) {
    return s.error();
  }
  auto st = std::make_shared<safetyState>();
  if (auto s = stage0(op, "safety snapshot", [&] { return takeSafetySnapshot(c, b->m, *st); }); !s) {
    return s.error();
  }
  if (auto s = stage0(op, "stop", [&]() -> base::Status {
        if (b->gitea) {
          if (auto r = c.deps().Units->Stop(op.Ctx(), kGiteaUnit); !r) {
            return base::Failf("core: stopping {}: {}", kGiteaUnit, r.error());
          }
        } else {
          op.Log("no Gitea items in this backup — leaving gitea.service untouched");
        }
        if (b->runner) stopRunnerBestEffort(op);
        return base::Ok();
      });
      !s) {
    return s.error();
  }

  op.SetRollbackHeading("rolling back to pre-restore state");
  op.OnRollback([core = op.core(), b, st](Rollback& rb) { rollbackRestore(*core, rb, *b, *st); });
  if (auto s = stage0(op, "restore files", [&] { return applyBackup(c, op.Ctx(), *b); }); !s) {
    return base::Failf("core: {} (rolled back to pre-restore state)", s.error());
  }
  if (b->gitea) {
    if (auto s = stage0(op, "start", [&] { return c.deps().Units->Start(op.Ctx(), kGiteaUnit); }); !s) {
      return base::Failf("core: starting {}: {} (rolled back to pre-restore state)", kGiteaUnit,
                         s.error());
    }
    if (auto s = stage0(op, "health check", [&]() -> base::Status {
          if (!c.deps().Prober) return base::Ok();
          return c.deps().Prober->Ping(op.Ctx());
        });
        !s) {
      op.Warn("restored Gitea did not become healthy — rolling back");
      return base::Failf("core: post-restore health check failed: {} (rolled back to pre-restore state)",
                         s.error());
    }
  }
  if (b->runner) startRunnerBestEffort(op);
  op.CommitUndo();
  (void)removeAll(st->dir);  // the restore succeeded; a leftover copy has no manifest and harms nothing
  return fmt::format("restored from backup {}", opts.ID);
}

}  // namespace

base::Status copyFileTo(const fs::path& src, const fs::path& target, uint32_t mode) {
  // O_NOFOLLOW: a saved copy swapped for a link must not pull in another
  // file; O_NONBLOCK: a FIFO must not hang an operation that holds the lock.
  base::Fd in{::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (!in) return base::Failf("opening {}: {}", src.native(), Error::FromErrno(errno, "open", src.native()));
  struct stat st {};
  if (::fstat(in.Get(), &st) != 0) {
    return base::Failf("opening {}: {}", src.native(), Error::FromErrno(errno, "stat", src.native()));
  }
  if (!S_ISREG(st.st_mode)) {
    return base::Failf("opening {}: {}", src.native(), Error(fmt::format("{} is not a regular file", src.native())));
  }
  const mode_t perm = mode & 0777;
  base::Fd out{::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm)};
  if (!out) {
    return base::Failf("creating {}: {}", target.native(), Error::FromErrno(errno, "open", target.native()));
  }
  auto fail = [&](base::Error e) {
    ::unlink(target.c_str());
    return base::Fail(std::move(e));
  };
  if (auto s = copyContent(in.Get(), out.Get(), src, target); !s) {
    return fail(base::Errorf("copying to {}: {}", target.native(), s.error()));
  }
  // The mode goes on through the descriptor: by path, a link swapped in
  // after the copy would carry it to another file.
  if (::fchmod(out.Get(), perm) != 0) {
    const int err = errno;
    return fail(base::Errorf("mode {}: {}", target.native(), Error::FromErrno(err, "chmod", target.native())));
  }
  if (int err = out.Close(); err != 0) {
    return fail(base::Errorf("closing {}: {}", target.native(), Error::FromErrno(err, "close", target.native())));
  }
  return base::Ok();
}

base::Status restoreUnit(const Core& c, const base::Context& ctx, const fs::path& src,
                         const backupFile& item) {
  // The saved copy is a small regular file (checked when the backup was loaded).
  auto text = base::ReadFile(src);
  if (!text) return base::Failf("reading backed-up {}: {}", item.Name, text.error());
  service::Manager& units = *c.deps().Units;
  if (auto s = units.DeployUnit(item.Dest, *text, kSystem); !s) {
    return base::Failf("deploying {}: {}", item.Dest, s.error());
  }
  if (auto s = units.DaemonReload(ctx, kSystem); !s) {
    return base::Failf("reloading systemd after restoring {}: {}", item.Dest, s.error());
  }
  return base::Ok();
}

base::Status restoreFile(const fs::path& src, const std::string& dest, itemAttrs a) {
  const fs::path parent = fs::path(dest).parent_path();
  if (auto s = base::MkdirAll(parent, 0755); !s) return base::Failf("creating {}: {}", parent.native(), s.error());
  const fs::path tmp = dest + std::string(kTmpSuffix);
  // A leftover of an interrupted run, file or link alike, goes first; the
  // copy below is then created exclusively and never written through a link.
  (void)removeAll(tmp);
  if (auto s = copyFileTo(src, tmp, a.Mode); !s) return s;
  if (auto s = lchownPath(tmp, a.UID, a.GID); !s) {
    ::unlink(tmp.c_str());
    return base::Failf("chown {}: {}", dest, s.error());
  }
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::Failf("installing {}: {}", dest, Error::FromErrno(err, "rename", tmp.native() + " " + dest));
  }
  return base::Ok();
}

base::Status copyTree(const fs::path& src, const fs::path& dst) { return copyEntry(src, dst, true); }

base::Status chownTree(const fs::path& root, uint32_t uid, uint32_t gid) {
  if (auto s = lchownPath(root, uid, gid); !s) return base::Failf("chown {}: {}", root.native(), s.error());
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    return base::Failf("chown {}: {}", root.native(), Error::FromErrno(errno, "lstat", root.native()));
  }
  if (!S_ISDIR(st.st_mode)) return base::Ok();
  auto names = sortedNames(root);
  if (!names) return base::Failf("chown {}: {}", root.native(), names.error());
  for (const std::string& n : *names) {
    if (auto s = chownTree(root / n, uid, gid); !s) return s;
  }
  return base::Ok();
}

base::Status restoreTree(const fs::path& src, const std::string& dest, itemAttrs a) {
  if (auto s = removeAll(dest); !s) return base::Failf("clearing {}: {}", dest, s.error());
  if (auto s = copyTree(src, dest); !s) return s;
  // Only a restored directory gets the mode: through a restored root link
  // (to "/", say) a chmod would re-mode the host.
  base::Fd d{::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (d && ::fchmod(d.Get(), a.Mode & 0777) != 0) {
    return base::Failf("mode {}: {}", dest, Error::FromErrno(errno, "chmod", dest));
  }
  return chownTree(dest, a.UID, a.GID);
}

base::Result<EventQueue> Core::Restore(const base::Context& ctx, RestoreOpts opts) const {
  return Start(shared_from_this(), ctx, {.capacity = kQueueCapacity, .lock = LockRule::First},
               [opts = std::move(opts)](Op& op) { return restoreBody(op, opts); });
}

}  // namespace hovrel::core

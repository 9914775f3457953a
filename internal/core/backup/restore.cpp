// Restore of a configuration backup. The manifest is checked whole before
// anything is touched; the current state of every item goes into a safety
// snapshot; then the services stop, the items are written, Gitea starts and
// must answer. Any later failure restarts what was stopped, and from the
// first write on first puts the safety snapshot back (or removes what did not
// exist before); the safety snapshot itself is kept for the operator. A
// rollback that could not put everything back says what it left, and Gitea
// starts again only on the executable and app.ini it had. A backup that
// changes the SECRET_KEY or the database Gitea reads (or puts app.ini back
// where there is none) passes the key gate first: the database the restored
// app.ini names must hold no value under another key than the one it names.

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/regularfile.hpp"
#include "internal/base/tree.hpp"
#include "internal/core/backup/restoreitem.hpp"
#include "internal/core/backup/restorekey.hpp"
#include "internal/core/backup/saveitem.hpp"
#include "internal/core/capabilities.hpp"
#include "internal/core/core.hpp"
#include "internal/core/operation.hpp"
#include "internal/core/secrets/keeper.hpp"
#include "internal/gitea/unit.hpp"
#include "internal/state/store.hpp"

namespace hovrel::core {
namespace {

namespace fs = std::filesystem;
using base::Error;

constexpr const char* kGiteaUnit = gitea::kUnitName;
constexpr service::Scope kSystem = service::Scope::System;

// The pre-restore state of the items that existed, for the rollback.
struct safetyState {
  fs::path dir;
  std::map<std::string, itemAttrs> saved;  // by destination
};

// How far a restore got, for its one undo, whose order (the items, then
// Gitea, then its runner) is not the reverse of the steps.
struct restoreRun {
  // The safety copy is whole: from here on a failed restore keeps it, the
  // one copy of the pre-restore state should the rollback fall short.
  bool safetyTaken = false;
  bool giteaStopped = false;
  bool runnerStopTried = false;  // the runner is restarted whatever its stop answered
  bool giteaStartTried = false;  // the restore started Gitea on what it wrote
  // Items the restore wrote or may have changed, in manifest order: the
  // ones after them are as they were.
  size_t reached = 0;
  // What the restore failed with, before the rollback says how far it got.
  std::optional<Error> cause;
  // Entries of a tree from a backup without owners that stayed root's.
  size_t keptRoot = 0;
};

base::Status stage0(Op& op, std::string_view name, const std::function<base::Status()>& fn) {
  return op.UntimedStage(name, fn);
}

struct loadedBackup {
  fs::path dir;
  backupManifest m;
  bool gitea = false;
  bool runner = false;
  // The key or the database Gitea reads changes with the restore.
  std::optional<restoreKeyChange> key;
  // Values the gate found that no known key opens: the safety copy may
  // hold their key, and stays.
  int64_t unopened = 0;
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
  auto fail = [](const Error& e) { return base::Failf("core: safety snapshot: {}", e); };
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
    // Read as the backup reads: the status is that of what was copied, and
    // only root's own executable is streamed without a cap.
    std::vector<treeEntry> entries;
    auto sb = f.Tree ? saveTreeItem(*snap, f.Dest, &entries)
                     : saveFileItem(*snap, f.Dest, f.Dest == c.paths().Binary);
    if (!sb) return fail(sb.error());
    if (!*sb) continue;
    auto [uid, gid] = fileOwner(**sb);
    itemAttrs& a = st.saved[f.Dest];
    a = {.Mode = static_cast<uint32_t>((*sb)->st_mode & 0777), .UID = uid, .GID = gid};
    if (f.Tree) a.Entries = std::move(entries);
  }
  return base::Ok();
}

base::Status restoreItem(const Core& c, const base::Context& ctx, const fs::path& src,
                         const backupFile& f, const itemAttrs& a, bool* touched = nullptr,
                         size_t* keptRoot = nullptr) {
  if (f.Unit) return restoreUnit(c, ctx, src, f, touched);
  if (f.Tree) return restoreTree(src, f.Dest, a, touched, keptRoot);
  return restoreFile(src, f.Dest, a);
}

base::Status applyBackup(const Core& c, const base::Context& ctx, const loadedBackup& b, const safetyState& st,
                         restoreRun& run) {
  for (const backupFile& f : b.m.Files) {
    itemAttrs a{.Mode = f.Mode & 0777, .UID = f.UID, .GID = f.GID, .Entries = f.Entries};
    if (auto it = st.saved.find(f.Dest); f.Tree && !f.Entries && it != st.saved.end() && it->second.Entries) {
      a.Before = &*it->second.Entries;
      a.BeforeCopy = st.dir / f.Name;
    }
    bool touched = false;
    auto s = restoreItem(c, ctx, b.dir / f.Name, f, a, &touched, &run.keptRoot);
    if (s || touched) ++run.reached;
    if (!s) return s;
  }
  return base::Ok();
}

// A file the restore wrote goes back only while it still holds the backup's
// bytes: what Gitea (or someone by hand) wrote there since is not the
// restore's to throw away. Units live where only root writes; a tree is
// put back whole; the executable is root's own and too large to compare.
bool stillRestored(const Core& c, const fs::path& src, const backupFile& f) {
  if (f.Unit || f.Tree || goClean(f.Dest) == goClean(c.paths().Binary)) return true;
  auto wrote = base::ReadRegularFile(src.native());
  auto now = base::ReadRegularFile(f.Dest);
  return wrote && now && *wrote == *now;
}

// Every item the restore reached back as it was before: the saved copy, or
// nothing where nothing was. Returns the destinations it could not put back.
std::vector<std::string> putBackItems(const Core& c, Rollback& rb, const loadedBackup& b, const safetyState& st,
                                      const restoreRun& run) {
  service::Manager& units = *c.deps().Units;
  std::vector<std::string> left;
  for (size_t i = 0; i < run.reached && i < b.m.Files.size(); ++i) {
    const backupFile& f = b.m.Files[i];
    if (!stillRestored(c, b.dir / f.Name, f)) {
      rb.Warn(fmt::format("rollback: left {} as it is: it no longer holds what this run wrote", f.Dest));
      left.push_back(f.Dest);
      continue;
    }
    if (auto it = st.saved.find(f.Dest); it != st.saved.end()) {
      // The pre-restore mode and owner, not the backup's: the rollback puts
      // back what was there.
      auto s = restoreItem(c, rb.Ctx(), st.dir / f.Name, f, it->second);
      if (!s) {
        rb.Warn(fmt::format("rollback: restoring {}: {}", f.Dest, s.error()));
        left.push_back(f.Dest);
      }
    } else if (f.Unit) {
      if (auto s = units.RemoveUnit(f.Dest, kSystem); !s) {
        rb.Warn(fmt::format("rollback: removing unit {}: {}", f.Dest, s.error()));
        left.push_back(f.Dest);
      } else if (auto r = units.DaemonReload(rb.Ctx(), kSystem); !r) {
        rb.Warn(fmt::format("rollback: reloading systemd after removing {}: {}", f.Dest, r.error()));
      }
    } else if (auto s = base::RemoveAll(f.Dest); !s) {
      rb.Warn(fmt::format("rollback: removing {}: {}", f.Dest, s.error()));
      left.push_back(f.Dest);
    }
  }
  return left;
}

// Gitea runs from its executable and app.ini; with either of them not put
// back it would start on a mix of the backup and what was there before.
bool giteaRunsFrom(const Core& c, const std::vector<std::string>& left) {
  const std::string binary = goClean(c.paths().Binary), config = goClean(c.paths().Config);
  return std::ranges::any_of(left, [&](const std::string& d) {
    const std::string p = goClean(d);
    return p == binary || p == config;
  });
}

void rollbackRestore(const Core& c, Rollback& rb, const loadedBackup& b, const safetyState& st,
                     const restoreRun& run) {
  if (!run.safetyTaken) {
    // Nothing on the host was touched yet, and a part-made copy is of no use.
    if (!st.dir.empty()) (void)base::RemoveAll(st.dir);
    return;
  }
  const std::vector<std::string> left = putBackItems(c, rb, b, st, run);
  // A restored Gitea that crash-looped may have taken its unit past the
  // start limit, and systemd would refuse the restart. A failed reset is not
  // reported on its own: the restart then fails with the cause.
  auto restart = [&](const char* unit) {
    (void)resetFailedUnit(c, rb.Ctx(), unit);
    if (auto s = c.deps().Units->Restart(rb.Ctx(), unit); !s) {
      rb.Warn(fmt::format("rollback: restarting {}: {}", unit, s.error()));
    }
  };
  const bool giteaLeftStopped = run.giteaStopped && giteaRunsFrom(c, left);
  if (giteaLeftStopped) {
    // Started on what the restore wrote, it must not go on running on what
    // the rollback left of it.
    if (run.giteaStartTried) {
      if (auto s = c.deps().Units->Stop(rb.Ctx(), kGiteaUnit); !s) {
        rb.Warn(fmt::format("rollback: stopping {}: {}", kGiteaUnit, s.error()));
      }
    }
  } else if (run.giteaStopped) {
    restart(kGiteaUnit);
  }
  if (run.runnerStopTried) restart(kRunnerUnit);
  if (left.empty() || !run.cause) return;
  rb.Fail(base::Errorf("{} (rollback incomplete: {} not put back{} — the pre-restore state is kept in {})",
                       *run.cause, fmt::join(left, ", "),
                       giteaLeftStopped ? fmt::format(", {} left stopped", kGiteaUnit) : "", st.dir.native()));
}

// Said once: the entries of a tree whose backup names no owners below its
// top, and which its account did not hold before, are root's now.
void warnKeptRoot(Op& op, const std::string& id, const loadedBackup& b, size_t n) {
  std::vector<std::string> trees;
  uint32_t uid = 0;
  for (const backupFile& f : b.m.Files) {
    if (f.Tree && !f.Entries) {
      trees.push_back(f.Dest);
      uid = f.UID;
    }
  }
  op.Warn(fmt::format("backup {} records no owners below {}: {} entries that uid {} did not own before the "
                      "restore were left root's",
                      id, fmt::join(trees, ", "), n, uid));
}

void stopRunnerBestEffort(Op& op) {
  if (auto s = op.core()->deps().Units->Stop(op.Ctx(), kRunnerUnit); !s) {
    op.Warn(fmt::format("runner: stopping {} failed, continuing: {}", kRunnerUnit, s.error()));
  }
}

void startRunnerBestEffort(Op& op) {
  // The restore stopped the runner and is done: an interrupt now must not
  // leave it down behind a restore reported as done.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kUndoTimeout);
  auto s = op.core()->deps().Units->Start(ctx, kRunnerUnit);
  cancel();
  if (!s) op.Warn(fmt::format("runner: starting {} failed, continuing: {}", kRunnerUnit, s.error()));
}

base::Result<std::string> restoreBody(Op& op, const RestoreOpts& opts) {
  const Core& c = *op.core();
  auto b = std::make_shared<loadedBackup>();
  if (auto s = stage0(op, "load backup", [&]() -> base::Status {
        auto l = loadBackup(c, opts.ID);
        if (!l) return l.error();
        *b = std::move(*l);
        b->key = restoreKeyChangeOf(c, opts.ID, b->dir, b->m);
        if (!b->key) return base::Ok();
        auto f = passRestoreKeyGate(op, opts.ID, *b->key, false);
        if (!f) return f.error();
        return base::Ok();
      });
      !s) {
    return s.error();
  }
  auto st = std::make_shared<safetyState>();
  auto run = std::make_shared<restoreRun>();
  op.OnRollback([core = op.core(), b, st, run](Rollback& rb) { rollbackRestore(*core, rb, *b, *st, *run); });
  if (auto s = stage0(op, "safety snapshot", [&] { return takeSafetySnapshot(c, b->m, *st); }); !s) {
    return s.error();
  }
  run->safetyTaken = true;
  // The rollback's heading is warned only once a service was stopped:
  // before that it puts nothing back.
  auto stopped = [&](bool& flag) {
    flag = true;
    op.SetRollbackHeading("rolling back to pre-restore state");
  };
  if (auto s = stage0(op, "stop", [&]() -> base::Status {
        if (b->gitea) {
          if (auto r = c.deps().Units->Stop(op.Ctx(), kGiteaUnit); !r) {
            return base::Failf("core: stopping {}: {}", kGiteaUnit, r.error());
          }
          stopped(run->giteaStopped);
          // Gitea may have written values under the live key since the
          // first look; stopped, it writes none until the restore is done.
          if (b->key) {
            auto f = passRestoreKeyGate(op, opts.ID, *b->key, true);
            if (!f) return f.error();
            b->unopened = f->Unopened;
          }
        } else {
          op.Log("no Gitea items in this backup — leaving gitea.service untouched");
        }
        if (b->runner) {
          stopped(run->runnerStopTried);
          stopRunnerBestEffort(op);
        }
        return base::Ok();
      });
      !s) {
    return s.error();
  }

  // The rollback words the end: this text holds only when it put every
  // item back.
  auto rolledBack = [&](Error cause) -> Error {
    run->cause = cause;
    return base::Errorf("{} (rolled back to pre-restore state)", cause);
  };
  if (auto s = stage0(op, "restore files",
                      [&]() -> base::Status {
                        // The backup's key, kept before its app.ini can put it in force.
                        std::vector<std::string> restored;
                        if (b->key && b->key->Restored) restored.push_back(*b->key->Restored);
                        if (auto k = keepKeysInPlay(c, restored); !k) return base::Fail(*k.error().Cause());
                        if (auto a = applyBackup(c, op.Ctx(), *b, *st, *run); !a) return a;
                        if (run->keptRoot > 0) warnKeptRoot(op, opts.ID, *b, run->keptRoot);
                        return base::Ok();
                      });
      !s) {
    return rolledBack(base::Errorf("core: {}", s.error()));
  }
  if (b->gitea) {
    if (auto s = stage0(op, "start",
                        [&] {
                          run->giteaStartTried = true;
                          return c.deps().Units->Start(op.Ctx(), kGiteaUnit);
                        });
        !s) {
      return rolledBack(base::Errorf("core: starting {}: {}", kGiteaUnit, s.error()));
    }
    if (auto s = stage0(op, "health check", [&]() -> base::Status {
          if (!c.deps().Prober) return base::Ok();
          return c.deps().Prober->Ping(op.Ctx());
        });
        !s) {
      op.Warn("restored Gitea did not become healthy — rolling back");
      return rolledBack(base::Errorf("core: post-restore health check failed: {}", s.error()));
    }
  }
  if (b->runner) startRunnerBestEffort(op);
  op.CommitUndo();
  if (b->unopened > 0) {
    op.Warn(fmt::format("the safety snapshot {} stays: it may hold the SECRET_KEY of the {} value(s) no key this "
                        "host holds opens",
                        st->dir.native(), b->unopened));
  } else {
    (void)base::RemoveAll(st->dir);  // the restore succeeded; a leftover copy has no manifest and harms nothing
  }
  return fmt::format("restored from backup {}", opts.ID);
}

}  // namespace

base::Result<EventQueue> Core::Restore(const base::Context& ctx, RestoreOpts opts) const {
  return Start(shared_from_this(), ctx,
               {.capacity = kQueueCapacity, .lock = LockRule::First, .writesGiteaConfig = true},
               [opts = std::move(opts)](Op& op) { return restoreBody(op, opts); });
}

}  // namespace hovrel::core

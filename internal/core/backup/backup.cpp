// Configuration backup: the files that define this host's Gitea install and
// its runner, copied into a new backup directory of the state store and
// described in its manifest, which is written last so that a listing never
// shows a backup that is still being written.

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "internal/base/dir.hpp"
#include "internal/base/tree.hpp"
#include "internal/core/backup/manifest.hpp"
#include "internal/core/backup/saveitem.hpp"
#include "internal/core/capabilities.hpp"
#include "internal/core/core.hpp"
#include "internal/core/operation.hpp"
#include "internal/state/store.hpp"

namespace hovrel::core {
namespace {

constexpr const char* kDindNote =
    "registration.env captured, but alone it is not enough to fully restore a dind-rootless "
    "runner — the Docker volume gitea-runner-data (the container's own registration/job state) "
    "is not part of this backup";

// The time is broken down as UTC, which is what makes the literal Z in the format true. The result
// is 20 characters for a four-digit year and fits the buffer with its terminator.
std::string nowRFC3339() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Keeps the permission bits only: a regular file with st_mode 0100640 is recorded as 0640, without
// the file type or the setuid, setgid and sticky bits. Dest holds the full path, Name just its
// last element.
backupFile recordOf(const std::string& path, const struct stat& st) {
  auto [uid, gid] = fileOwner(st);
  return {.Name = goBase(path), .Dest = path, .Mode = st.st_mode & 0777, .UID = uid, .GID = gid};
}

// A missing required item fails the backup, while a missing optional one is skipped with a
// warning. A tree is a directory saved together with a list of its entries.
struct giteaItem {
  std::string path;
  bool required;
  bool tree;
  bool executable;
};

base::Result<std::vector<backupFile>> captureGiteaItems(Op& op, const Paths& p,
                                                       const state::Snapshot& snap) {
  const Core& c = *op.core();
  // Binary and configuration are required only where Gitea is installed, so a host with nothing
  // but a runner can still be backed up.
  const bool installed = c.InspectGiteaInstall(op.Ctx()).Installed();
  const std::vector<giteaItem> items = {
      {p.Binary, installed, false, true},
      {p.Config, installed, false, false},
      {p.Secrets, false, false, false},
      {goJoin(p.WorkDir, "custom"), false, true, false},
  };
  std::vector<backupFile> out;
  for (const giteaItem& it : items) {
    // Declared inside the loop so that each item starts with an empty list, which can then be
    // moved into its record.
    std::vector<treeEntry> entries;
    auto st = it.tree ? saveTreeItem(snap, it.path, &entries) : saveFileItem(snap, it.path, it.executable);
    if (!st) return base::Failf("core: {}", st.error());
    // The result has two layers: the outer one carries a failure, the inner one is empty when the
    // path does not exist. Only past both checks is there a stat to record.
    if (!*st) {
      if (it.required) return base::Failf("core: {} is required for a backup but is missing", it.path);
      op.Warn(fmt::format("skipping {} (not present)", it.path));
      continue;
    }
    backupFile f = recordOf(it.path, **st);
    f.Tree = it.tree;
    if (it.tree) f.Entries = std::move(entries);
    out.push_back(std::move(f));
    op.Log("captured " + it.path);
  }
  return out;
}

// The runner's registration file, config.yaml, registration.env and unit,
// each captured when present into snap.
base::Result<std::vector<backupFile>> captureRunnerItems(Op& op, const state::Snapshot& snap) {
  const Core& c = *op.core();
  const RunnerPaths& rp = c.runnerPaths();
  struct runnerItem {
    std::string path;
    const char* note;
  };
  const std::vector<runnerItem> items = {
      {goJoin(rp.WorkDir, ".runner"), ""},
      {goClean(runnerConfigPath(rp)), ""},
      {goClean(dindEnvFilePath(rp)), kDindNote},
  };
  std::vector<backupFile> out;
  for (const runnerItem& it : items) {
    auto st = saveFileItem(snap, it.path, false);
    if (!st) return base::Failf("core: {}", st.error());
    if (!*st) {
      op.Warn(fmt::format("skipping {} (not present)", it.path));
      continue;
    }
    // The note is a warning about a file that was captured, so it comes after the missing-file
    // check. It is also kept in the record, where it outlives the operation's output.
    if (*it.note != '\0') op.Warn(it.note);
    backupFile f = recordOf(it.path, **st);
    f.Runner = true;
    f.Note = it.note;
    out.push_back(std::move(f));
    op.Log("captured " + it.path);
  }

  auto text = readUnit(c, kRunnerUnit, service::Scope::System);
  if (!text) {
    if (text.error().IsNotFound()) {
      op.Warn(fmt::format("skipping {} (not installed)", kRunnerUnit));
      // A runner unit that is not installed is no failure; the files collected so far are
      // returned.
      return out;
    }
    // Without unit introspection the wrapper's text already reads
    // "core: reading gitea-runner.service: ..."; wrapping it again would say
    // so twice.
    if (dynamic_cast<service::UnitInspector*>(c.deps().Units.get()) == nullptr) return text.error();
    return base::Failf("core: reading {}: {}", kRunnerUnit, text.error());
  }
  if (auto saved = snap.SaveBytes(kRunnerUnit, *text, 0644); !saved) {
    return base::Failf("core: {}", saved.error());
  }
  // The unit was read as text and not as a file with a stat result, so its mode and owner are
  // fixed values. Dest is the unit's name here, not a path as in the other records.
  out.push_back({.Name = kRunnerUnit, .Dest = kRunnerUnit, .Mode = 0644, .UID = 0, .GID = 0,
                 .Runner = true, .Unit = true});
  op.Log(fmt::format("captured {}", kRunnerUnit));
  return out;
}

// Steps from the Gitea items to the manifest; the operation's undo removes
// the directory when they fail.
base::Result<size_t> captureAll(Op& op, const Paths& p, const state::Snapshot& snap) {
  auto files = captureGiteaItems(op, p, snap);
  if (!files) return files.error();
  auto runner = captureRunnerItems(op, snap);
  if (!runner) return runner.error();
  files->insert(files->end(), runner->begin(), runner->end());
  // Tested only after both groups are in, since either may be empty by itself. It precedes the
  // manifest, so an empty backup is never described.
  if (files->empty()) {
    return base::Failf(
        "core: nothing to back up on this host — no Gitea install and no runner state were found");
  }
  backupManifest m{.Schema = kManifestSchema, .Created = nowRFC3339(), .Files = std::move(*files)};
  if (auto s = snap.WriteManifest(encodeManifest(m)); !s) return base::Failf("core: {}", s.error());
  // Counted from the manifest because the list was moved into it. A tree is one item however many
  // entries it has: all four Gitea items, three runner files and the unit make 8.
  return m.Files.size();
}

// Prunes old backups down to keep; zero or a negative number turns rotation off.
void rotate(Op& op, int keep) {
  if (keep <= 0) return;
  state::PruneResult r = op.core()->store()->Prune(keep);
  // Failing to prune only warns, because the new backup is already complete. Status and removals
  // are reported separately, so backups removed before a failure still show up in the log.
  if (!r.status) op.Warn(fmt::format("rotation: {}", r.status.error()));
  if (!r.removed.empty()) {
    op.Log(fmt::format("rotated: removed {} old backup(s), kept {}", r.removed.size(), keep));
  }
}

}  // namespace

// The work runs as one operation with a single stage. If that stage fails, the return comes before
// CommitUndo and rotation, so the new directory is still registered for removal and no older
// backup has been touched.
base::Result<EventQueue> Core::Backup(const base::Context& ctx, BackupOpts opts) const {
  return Start(shared_from_this(), ctx, {.capacity = kQueueCapacity, .lock = LockRule::First},
               [opts = std::move(opts)](Op& op) -> base::Result<std::string> {
                 const Core& c = *op.core();
                 // The caller's paths replace the configured ones for the Gitea items only; the
                 // runner's paths are read from the core.
                 const Paths p = opts.Paths.value_or(c.paths());
                 // These outlive the stage because the snapshot itself is local to it, and the
                 // closing message needs both values.
                 std::string id;
                 size_t count = 0;
                 auto s = op.Stage("snapshot", [&]() -> base::Status {
                   auto snap = c.store()->Snapshot();
                   if (!snap) return base::Failf("core: creating snapshot: {}", snap.error());
                   // A failed run leaves no backup, partial or whole: the stage
                   // can still fail once the manifest is written.
                   op.OnRollback([dir = snap->Dir()](Rollback&) { (void)base::RemoveAll(dir); });
                   auto n = captureAll(op, p, *snap);
                   if (!n) return n.error();
                   id = snap->Dir().filename().string();
                   count = *n;
                   return base::Ok();
                 });
                 if (!s) return s.error();
                 // Older backups go only once the new one stands.
                 op.CommitUndo();
                 rotate(op, opts.Keep);
                 return fmt::format("backup {} created ({} items)", id, count);
               });
}

// One manifest that cannot be read or decoded fails the whole listing, so a caller never gets a
// list with a backup silently left out. Items is the number of manifest records, the same figure
// the backup reported when it was made.
base::Result<std::vector<BackupInfo>> Core::ListBackups() const {
  auto backups = store()->Backups();
  if (!backups) return base::Failf("core: {}", backups.error());
  std::vector<BackupInfo> out;
  for (const state::Backup& b : *backups) {
    auto data = b.Manifest();
    if (!data) return base::Failf("core: {}", data.error());
    auto m = decodeManifest(*data);
    if (!m) return base::Failf("core: decoding manifest of {}: {}", b.ID(), m.error());
    out.push_back({.ID = b.ID(), .Created = m->Created, .Items = static_cast<int>(m->Files.size())});
  }
  return out;
}

}  // namespace hovrel::core

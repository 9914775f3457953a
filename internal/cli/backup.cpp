// The backup commands: take a backup, list them, restore one.

#include <fmt/format.h>

#include <algorithm>

#include "internal/cli/commands.hpp"
#include "internal/cli/confirm.hpp"
#include "internal/cli/gitea.hpp"
#include "internal/cli/render.hpp"

namespace hovrel::cli {

namespace {

// The capture itself happens behind in.ops.Backup; runBackup passes on only --keep and the paths.
// When what is captured changes, this text has to be changed by hand. It is a raw string, so its
// line breaks are printed as they stand.
constexpr std::string_view kBackupLong =
    R"(Capture a timestamped backup of the install's configuration and binary under
/var/lib/hovrel/backups/<id>/: the gitea binary, app.ini, secrets.ini and the
custom/ tree. The binary and app.ini are required only when a live Gitea
install is detected; secrets.ini and custom/ are captured when present.

An installed runner (host-family executors) adds its state, all optional:
.runner, config.yaml, the gitea-runner.service unit and, for dind-rootless,
registration.env, which alone does not fully restore such a runner (its
Docker volume is not part of the backup). A runner-only host captures only
the runner's state, which is not an error; a host with neither fails instead
of writing an empty backup.

Repositories and the database are not backed up. List backups with
`hovrel backup list` and restore one with `hovrel restore <id>`; --keep N
prunes older backups after a successful capture.)";

// Of what is described here, runRestore itself enforces only --yes; the other steps belong to
// in.ops.Restore.
constexpr std::string_view kRestoreLong =
    R"(Roll the Gitea (and runner, when the backup has it) install back to a backup
taken with `hovrel backup`. The live files are snapshotted first, Gitea is
stopped, the binary, configuration and custom/ are replaced from the backup
(each file's owner and mode re-applied), Gitea is started and given a health
check, and a failed health check rolls back to the pre-restore state and
restarts.

Runner state gets the same treatment around gitea-runner.service, best
effort: a runner unit that is not installed or not active does not fail the
restore; its files are still applied and a warning is shown. A backup from a
runner-only host never touches gitea.service.

A backup whose SECRET_KEY differs from the live one is refused while Gitea's
database holds values encrypted under the live key: restored, they would be
unreadable. `hovrel secrets rotate SECRET_KEY --reencrypt` changes the key.

This is destructive and requires --yes; take the identifier from
`hovrel backup list`.)";

// Shared by backup and restore so that the flag reads the same in both.
constexpr const char* kDataDirHelp = "Gitea data dir if not the default /var/lib/gitea";

// A bad --data-dir ends the command before the operation is called. Unwrapping paths removes only
// the error layer: without the flag the options carry an empty optional, not a set of default
// paths.
base::Status runBackup(const Invocation& in) {
  auto paths = buildGiteaInstallPaths(in.flags.Text("data-dir"), "");
  if (!paths) return base::Fail(paths.error());
  // Keep goes through unchecked, even when negative, so judging its range is left to the
  // operation.
  core::BackupOpts opts{.Keep = in.flags.Int("keep"), .Paths = *paths};
  return RenderEvents(in.out, in.ops.Backup(in.ctx, std::move(opts)));
}

// Counts UTF-8 code points by skipping continuation bytes, those of the form 10xxxxxx. The dash E2
// 80 94 counts as one: E2 & C0 is C0, while 80 and 94 both give 80.
size_t runeCount(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Columns as wide as their widest cell plus two blanks; the last one unpadded.
std::string alignRows(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width;
  for (const auto& r : rows) {
    // Writing i + 1 < size rather than i < size - 1 matters for an empty row, where the unsigned
    // subtraction would wrap around. Such a row comes out as a bare newline.
    for (size_t i = 0; i + 1 < r.size(); ++i) {
      if (width.size() <= i) width.resize(i + 1, 0);
      width[i] = std::max(width[i], runeCount(r[i]));
    }
  }
  std::string out;
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) {
      out += r[i];
      // The padding cannot go below two, since width[i] is at least the count of every cell padded
      // in that column. With a widest ID of 27 characters, the heading "ID" gets 27 + 2 - 2 = 27
      // blanks.
      if (i + 1 < r.size()) out.append(width[i] + 2 - runeCount(r[i]), ' ');
    }
    out += '\n';
  }
  return out;
}

base::Status runBackupList(const Invocation& in) {
  auto list = in.ops.ListBackups();
  if (!list) return base::Fail(list.error());
  if (list->empty()) return in.out.Write("no backups yet — create one with `hovrel backup`\n");
  std::vector<std::vector<std::string>> rows = {{"ID", "CREATED", "ITEMS"}};
  // Rows keep the order ListBackups returns; nothing is sorted here, so the "newest first" of the
  // command's help rests on that order.
  for (const core::BackupInfo& b : *list) rows.push_back({b.ID, b.Created, fmt::format("{}", b.Items)});
  return in.out.Write(alignRows(rows));
}

// The confirmation comes before the paths are looked at, so a call lacking --yes is told about
// that first, even if its --data-dir is wrong too.
base::Status runRestore(const Invocation& in) {
  if (auto s = RequireYes(in, "stops Gitea and replaces its binary and config"); !s) return s;
  auto paths = buildGiteaInstallPaths(in.flags.Text("data-dir"), "");
  if (!paths) return base::Fail(paths.error());
  // ExactArgs(1) in the command table guarantees the one argument; without it at(0) would throw.
  core::RestoreOpts opts{.ID = in.args.at(0), .Paths = *paths};
  return RenderEvents(in.out, in.ops.Restore(in.ctx, std::move(opts)));
}

}  // namespace

// Flag names here must match the strings the run functions look up, such as "keep" and "data-dir".
// Because backup takes no arguments, a mistyped subcommand like "backup lst" is refused instead of
// starting a backup.
std::vector<Command> backupCommands() {
  return {
      {.Path = {"backup"},
       .Use = "backup",
       .Short = "Snapshot the Gitea + runner install (binary, app.ini, secrets.ini, custom/, runner state)",
       .Long = std::string(kBackupLong),
       .Positional = kNoArgs,
       .Flags = {{"keep", 0, FlagKind::Int,
                  "after backing up, keep only the newest N backups (0 = keep all)"},
                 {"data-dir", 0, FlagKind::Text, kDataDirHelp}},
       .Run = runBackup},
      {.Path = {"backup", "list"},
       .Use = "list",
       .Short = "List manual backups, newest first",
       .Positional = kNoArgs,
       .Run = runBackupList},
      {.Path = {"restore"},
       .Use = "restore <backup-id>",
       .Short = "Restore the Gitea install from a backup (stops Gitea)",
       .Long = std::string(kRestoreLong),
       .Positional = ExactArgs(1),
       .Flags = {{"data-dir", 0, FlagKind::Text, kDataDirHelp},
                 {"yes", 'y', FlagKind::Bool, "do not prompt for confirmation"}},
       .Run = runRestore},
  };
}

}  // namespace hovrel::cli

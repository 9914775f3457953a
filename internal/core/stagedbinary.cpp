#include "internal/core/stagedbinary.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/durable.hpp"
#include "internal/core/core.hpp"

namespace hovrel::core {

base::Status holdBinaryDir(const std::string& binary, HeldBinary& staged, std::vector<std::filesystem::path>* created) {
  const std::filesystem::path path(binary);
  auto dir = base::Dir::OpenOrCreate(path.parent_path(), {.Mode = 0755}, created);
  if (!dir) return base::Fail(dir.error());
  staged.Dir.emplace(std::move(*dir));
  staged.Target = path.filename().string();
  return base::Ok();
}

base::Status refuseSharedBinaryDir(const HeldBinary& staged) {
  auto refused = [](const std::filesystem::path& dir) {
    return base::Failf(
        "core: {} can be written by an account other than root — that account could replace the executable "
        "root installs there; make the directory root's and writable by root alone, or install elsewhere, then "
        "re-run",
        dir.string());
  };
  auto st = staged.Dir->StatSelf();
  if (!st) return base::Fail(st.error());
  if (st->st_uid != 0 || (st->st_mode & (S_IWGRP | S_IWOTH)) != 0) return refused(staged.Dir->Path());
  // Above it, a directory another account can write lets that account
  // rename the whole chain away and put its own in place. A sticky one of
  // root's (/tmp) lets no one but root move root's entries.
  for (std::filesystem::path dir = staged.Dir->Path().parent_path(); !dir.empty();
       dir = dir.parent_path()) {
    struct stat up {};
    if (::lstat(dir.c_str(), &up) != 0) return base::Fail(base::Error::FromErrno(errno, "stat", dir.string()));
    // A link's own mode bits mean nothing; the walk that held the directory
    // followed only links root alone could have planted.
    const bool shared =
        !S_ISLNK(up.st_mode) && (up.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (up.st_mode & S_ISVTX) == 0;
    if (up.st_uid != 0 || shared) return refused(dir);
    if (dir == dir.root_path()) break;
  }
  return base::Ok();
}

base::Status fetchStagedBinary(download::Fetcher& fetcher, const base::Context& ctx, const std::string& url,
                               download::FetchOpts fo, HeldBinary& staged) {
  fo.DestDir.clear();
  fo.DestHeld = &*staged.Dir;
  fo.Kept = &staged.File;
  auto tmp = fetcher.Fetch(ctx, url, fo);
  if (!tmp) return base::Fail(tmp.error());
  staged.Name = std::filesystem::path(*tmp).filename().string();
  return base::Ok();
}

base::Status placeHeldBinary(const base::Context& ctx, HeldBinary& staged, std::string_view modeText,
                             std::string_view renameText) {
  // Tested again right before the rename: a cancel that came once the stage
  // began must still leave the executable untouched.
  if (auto s = cancelled(ctx); !s) return s;
  auto placed = placeStagedBinary(staged);
  if (placed) return base::Ok();
  if (placed.error().Step == PlaceStep::Mode) return base::Failf("{}: {}", modeText, placed.error().Err);
  return base::Failf("{}: {}", renameText, placed.error().Err);
}

std::expected<void, PlaceFailure> placeStagedBinary(HeldBinary& staged) {
  auto fail = [](PlaceStep step, base::Error err) { return std::unexpected(PlaceFailure{step, std::move(err)}); };
  const std::filesystem::path temp = staged.Dir->PathOf(staged.Name);
  const int fd = staged.File.Get();
  // Owner first: a chown clears set-id bits, so the mode goes on afterwards.
  if (::fchown(fd, ::geteuid(), ::getegid()) != 0) {
    return fail(PlaceStep::Mode, base::Error::FromErrno(errno, "chown", temp.native()));
  }
  if (::fchmod(fd, 0755) != 0) return fail(PlaceStep::Mode, base::Error::FromErrno(errno, "chmod", temp.native()));
  // A crash right after the rename must not leave an empty executable.
  if (int err = base::SyncFd(fd); err != 0) return fail(PlaceStep::Rename, base::Error::FromErrno(err, "sync", temp.native()));
  if (auto s = staged.Dir->RenameOpened(staged.File, staged.Name, staged.Target, staged.Placed); !s) {
    return fail(PlaceStep::Rename, s.error());
  }
  staged.Name.clear();
  // Nothing may hold an executable open for writing when it is started
  // (ETXTBSY): from here on a read-only descriptor keeps the file known.
  auto pin = staged.Dir->ReopenReadOnly(staged.File, staged.Target);
  if (!pin) return fail(PlaceStep::Rename, pin.error());
  if (int err = staged.File.Close(); err != 0) {
    return fail(PlaceStep::Rename, base::Error::FromErrno(err, "close", temp.native()));
  }
  staged.File = std::move(*pin);
  // The new name must survive a crash as surely as the bytes behind it.
  if (auto s = staged.Dir->Sync(); !s) return fail(PlaceStep::Rename, s.error());
  return {};
}

void discardStagedBinary(HeldBinary& staged) {
  if (staged.Name.empty() || staged.Placed || !staged.File) return;
  // Should the removal fail, what stays is an inert file of root's.
  (void)staged.Dir->RemoveOpened(staged.File, staged.Name);
  staged.Name.clear();
}

base::Status removePlacedBinary(HeldBinary& staged) { return staged.Dir->RemoveOpened(staged.File, staged.Target); }

}  // namespace hovrel::core

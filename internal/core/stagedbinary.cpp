#include "internal/core/stagedbinary.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/durable.hpp"

namespace hovrel::core {

base::Status holdBinaryDir(const std::string& binary, HeldBinary& staged) {
  const std::filesystem::path path(binary);
  auto dir = base::Dir::OpenOrCreate(path.parent_path(), {.Mode = 0755});
  if (!dir) return base::Fail(dir.error());
  staged.Dir.emplace(std::move(*dir));
  staged.Target = path.filename().string();
  return base::Ok();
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

/*
 * Keeps the path of the saved executable in one small file under the state directory.
 * recordSelfUpdateBackup and readSelfUpdateBackup treat it as a path, checked for use on reading;
 * readSelfUpdateRecord and putBackSelfUpdateRecord handle the raw bytes, so a caller can take the
 * record before a change and restore it exactly afterwards.
 */
#include "internal/core/selfupdate/record.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/atomicfile.hpp"
#include "internal/base/dir.hpp"
#include "internal/base/gotext.hpp"
#include "internal/state/store.hpp"

namespace hovrel::core {

namespace {

std::filesystem::path recordPath(const state::Store& store) {
  return store.BaseDir() / "last-selfupdate-backup";
}

// The record is what a later rollback trusts to name the copy of the
// executable an update replaced: once an update reports it written, a power
// cut must not bring back the one before it, file or directory entry alike.
const base::AtomicWriteOptions kDurable{.fsyncFile = true, .fsyncDir = true};

}  // namespace

base::Status recordSelfUpdateBackup(const state::Store& store, const std::string& savedPath) {
  std::error_code ec;
  // A directory that already exists is no error, so this also serves every later update.
  std::filesystem::create_directories(store.BaseDir(), ec);
  if (ec) {
    return base::Failf("core: writing the rollback record: {}",
                       base::Error::FromErrno(ec.value(), "mkdir", store.BaseDir().string()));
  }
  auto s = base::WriteFileAtomic(recordPath(store), savedPath + "\n", 0644, kDurable);
  if (!s) return base::Failf("core: writing the rollback record: {}", s.error());
  return base::Ok();
}

base::Result<std::string> readSelfUpdateBackup(const state::Store& store) {
  auto data = base::ReadFile(recordPath(store));
  if (!data) {
    if (data.error().IsNotFound()) return base::Failf("core: no self-update to roll back (no backup recorded)");
    return base::Failf("core: reading the rollback record: {}", data.error());
  }
  // Drops the newline that the writer appends; a file of blanks alone counts as empty.
  auto path = base::TrimSpace(*data);
  if (path.empty()) return base::Failf("core: the rollback record is empty");
  struct stat st {};
  // A copy deleted since it was recorded is reported here, before the caller gets a path to work
  // with.
  if (::stat(path.c_str(), &st) != 0) {
    return base::Failf("core: the recorded backup {} is unavailable: {}", path,
                       base::Error::FromErrno(errno, "stat", path));
  }
  return path;
}

// An absent record gives nullopt and an empty file gives an empty string. The put-back depends on
// the difference: it removes the file for the first and writes an empty one for the second.
base::Result<std::optional<std::string>> readSelfUpdateRecord(const state::Store& store) {
  auto data = base::ReadFile(recordPath(store));
  if (data) return std::optional<std::string>(std::move(*data));
  if (data.error().IsNotFound()) return std::optional<std::string>();
  return base::Failf("core: reading the rollback record: {}", data.error());
}

base::Status putBackSelfUpdateRecord(const state::Store& store, const std::optional<std::string>& bytes) {
  const std::filesystem::path path = recordPath(store);
  if (bytes) return base::WriteFileAtomic(path, *bytes, 0644, kDurable);
  auto dir = base::Dir::Open(store.BaseDir());
  if (!dir) return dir.error();
  if (auto s = dir->Remove(path.filename().string()); !s) {
    // Already absent is the wanted state, so nothing was changed that would need a sync.
    if (s.error().IsNotFound()) return base::Ok();
    return s;
  }
  // Makes the removal itself durable, so a power cut does not bring the removed record back.
  return dir->Sync();
}

}  // namespace hovrel::core

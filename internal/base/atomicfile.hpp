#pragma once
// Whole-file reads and writes. WriteFileAtomic replaces a file so that readers
// see either the old content or the new one, never a mix, and a crash never
// leaves a half-written target behind.
//
// Errors keep the errno and name the step that failed, the way Go's os
// package does ("open /etc/x.tmp-1f2e: no such file or directory",
// "rename /etc/x.tmp-1f2e /etc/x: is a directory").

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace hovrel::base {

struct AtomicWriteOptions {
  bool fsyncFile = true;  // fsync the temp file before the rename
  bool fsyncDir = false;  // fsync the directory after the rename
  std::optional<uid_t> uid;  // fchown the temp file when set
  std::optional<gid_t> gid;
  // The temp file's name before its random part, e.g. "." + name + "." to
  // keep it out of directory listings; empty means name + ".tmp-".
  std::string tempPrefix;
  // A fixed name for the temp file instead of "<name>.tmp-<random>", for
  // files whose temp name is part of a published layout; an existing file of
  // that name makes the write fail, so callers clear leftovers first.
  std::optional<std::string> tempName;
};

// Writes data to a fresh temp file beside target, gives it exactly `mode`
// (the umask plays no part), and renames it over target. The directory is
// reached as base::Dir::OpenParent reaches it (dir.hpp: no link followed that
// root did not plant) and the temp file created in it with
// O_EXCL|O_NOFOLLOW, so nothing planted at its name is followed or
// overwritten; on failure it is removed. A symlink at target itself is
// replaced, not followed. Dir::WriteFile is the same below a held directory.
Status WriteFileAtomic(const std::filesystem::path& target, std::string_view data, mode_t mode,
                       const AtomicWriteOptions& opts = {});

// The steps of WriteFileAtomic, in the order they run.
enum class WriteStep { Create, Own, Mode, Write, Sync, Close, Rename, SyncDir };

struct WriteFailure {
  WriteStep step;
  std::filesystem::path temp;  // the temp file (removed again)
  Error err;  // as WriteFileAtomic reports it
};

// WriteFileAtomic for callers that word each failed step themselves.
std::expected<void, WriteFailure> WriteFileAtomicSteps(const std::filesystem::path& target,
                                                       std::string_view data, mode_t mode,
                                                       const AtomicWriteOptions& opts = {});

// Creates path only if nothing exists there yet (EEXIST kept otherwise), with
// exactly `mode`, fsynced before it is closed when fsync is set. A partly
// written file is removed again. The directory is reached as for
// WriteFileAtomic; Dir::WriteNewFile also sets an owner.
Status WriteFileNew(const std::filesystem::path& path, std::string_view data, mode_t mode,
                    bool fsync = false);

// Go's os.MkdirAll, for root's own places: creates dir and its missing
// parents with mode (less the umask). Where another account can write, use
// Dir::OpenOrCreate. An existing directory, or one made meanwhile by someone else, is
// fine; anything else in the way is ENOTDIR ("mkdir /etc/x: not a directory").
Status MkdirAll(const std::filesystem::path& dir, mode_t mode);

// The whole content of path ("open /x: no such file or directory"), for
// root's own or operator-chosen files: it blocks on a FIFO and follows
// links. Where another account can write, use ReadRegularFile
// (regularfile.hpp) or Dir::ReadFile.
Result<std::string> ReadFile(const std::filesystem::path& path);
// As ReadFile, but a file longer than maxBytes fails with
// "read <path>: file exceeds <maxBytes> bytes" (kFileTooLong) rather than
// fill memory.
Result<std::string> ReadFile(const std::filesystem::path& path, std::size_t maxBytes);
// The identity of a read stopped at its cap, for callers that word it.
inline constexpr Sentinel kFileTooLong{"file exceeds the size limit"};
// Reads the open fd to its end and closes it, whatever happens; path names
// it in errors; maxBytes 0 means no cap. The reading half of ReadFile.
Result<std::string> ReadAllAndClose(int fd, const std::filesystem::path& path, std::size_t maxBytes);

}  // namespace hovrel::base

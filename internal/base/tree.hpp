#pragma once
// Whole trees and single-file copies between held directories (dir.hpp):
// every level is opened relative to the one above it, no link is ever
// followed, and a directory swapped for a link while the walk runs stops it
// with ELOOP instead of leading it elsewhere.

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "internal/base/dir.hpp"
#include "internal/base/error.hpp"

namespace hovrel::base {

// The steps of a copy, for callers that word each failure themselves.
enum class CopyStep {
  Stat,      // examining a source entry ("lstat <source>: ...")
  List,      // reading a source directory
  Open,      // opening a source file (also: not a regular file, several hard links)
  Create,    // creating the target file ("open <target>: file exists")
  Copy,      // reading the source or writing the target
  Own,       // owner and group of the target
  Mode,      // mode of the target
  Close,     // syncing (when asked) and closing the target
  MakeDir,   // creating or opening a target directory
  ReadLink,  // reading a source link
  MakeLink,  // creating the target link ("symlink <text> <target>: ...")
  Space,     // the target's file system has less free than the source takes
             // ("copy <source> to <target>: needs <n> of disk space, <m> free",
             // ENOSPC kept); nothing was written
};

struct CopyFailure {
  CopyStep Step;
  std::filesystem::path Source;  // the source entry at fault
  std::filesystem::path Target;  // where it was going
  Error Err;  // the OS error, naming the path it is about
};

// What one created entry of a tree gets; a field not set falls back to the
// tree's options.
struct EntryAttrs {
  std::optional<uid_t> Owner;
  std::optional<gid_t> Group;
  std::optional<mode_t> Mode;  // permission bits; a link gets none
};

struct TreeCopyOptions {
  // A directory gets exactly the source's permission bits; otherwise it is
  // created with them less the umask, as mkdir -p does.
  bool ExactDirModes = true;
  // An existing directory at a target is entered and keeps its mode;
  // otherwise it fails the copy (EEXIST).
  bool KeepExistingDirs = false;
  // Every created entry gets this owner and group on its own descriptor (a
  // link through an O_PATH one). A directory gets them only once its content
  // is complete: the account they hand it to never holds a directory that
  // root is still filling.
  std::optional<uid_t> Owner;
  std::optional<gid_t> Group;
  // The mode of the top directory instead of the source's. A top that is a
  // link gets no mode: through it a chmod would reach its target.
  std::optional<mode_t> RootMode;
  // Told of every source entry that was copied, by its path below the top
  // ("" for the top itself), with the status of the very entry read: a file
  // through the descriptor its bytes came from, a link not followed.
  std::function<void(const std::filesystem::path& rel, const struct stat& st)> Seen;
  // Each created entry's own owner, group and mode, by the same path; what
  // it leaves unset comes from the fields above.
  std::function<EntryAttrs(const std::filesystem::path& rel)> AttrsOf;
};

// Copies the entry name of from to toName in to: a directory tree, a file
// or a link, each directory's entries in name order, a directory before its
// content.
//   - A link is made again with the same text (a dangling one too), never
//     followed.
//   - A regular file goes into a new file (O_EXCL|O_NOFOLLOW) with exactly
//     its permission bits; one with several hard links in a directory that
//     is not root's alone is refused.
//   - Devices, FIFOs and sockets are left out: they hold nothing worth
//     keeping, and opening one could block.
// Owners (unless set by opts) and times are not copied. Files keep their
// holes, so a sparse file takes no more room in the copy than it does
// itself, and a copy whose file system has less free than the whole tree
// takes (the sum of its allocated blocks) fails before anything is made
// (CopyStep::Space). After a failure, a target that the copy itself created
// is removed again.
std::expected<void, CopyFailure> CopyTree(const Dir& from, std::string_view name, const Dir& to,
                                          std::string_view toName, const TreeCopyOptions& opts = {});

struct FileCopyOptions {
  // The target's mode; the source's permission bits when not given.
  std::optional<mode_t> Mode;
  std::optional<uid_t> Owner;
  std::optional<gid_t> Group;
  // The content is on disk before the copy is closed: for a copy that is
  // renamed over a file a crash must not leave empty.
  bool Fsync = false;
};

// Copies a regular file, opened as Dir::OpenFile opens it, into a new file
// toName of to (O_EXCL|O_NOFOLLOW; owner, then mode, on its descriptor),
// holes kept; one that does not fit in what is free there fails first
// (CopyStep::Space). No target is left after a failure.
std::expected<void, CopyFailure> CopyFile(const Dir& from, std::string_view name, const Dir& to,
                                          std::string_view toName, const FileCopyOptions& opts = {});
// The same from a file already open; source names it in errors.
std::expected<void, CopyFailure> CopyOpenedFile(const OpenedFile& src, const std::filesystem::path& source,
                                                const Dir& to, std::string_view toName,
                                                const FileCopyOptions& opts = {});

// Removes name below dir with everything beneath it, never following a link
// (a link is removed itself). A missing name is not an error, as with Go's
// os.RemoveAll; a failure names the entry ("unlinkat <path>: ...").
Status RemoveTree(const Dir& dir, std::string_view name);
// RemoveTree of a path named once at the top.
Status RemoveAll(const std::filesystem::path& path);

}  // namespace hovrel::base

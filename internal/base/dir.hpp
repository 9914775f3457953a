#pragma once
// The one way root touches a place that another account can write: Gitea's
// /etc/gitea, /var/lib/gitea and /var/log/gitea (owned by git), the runner's
// work directory (owned by gitea-runner). Such an account may swap any name
// there for a link, a FIFO or a hard link at any moment, and wait for root to
// act through it.
//
// A path string names the place once, at the top (Dir::Open, or one of the
// path-taking wrappers: ReadRegularFile, ChangeRegularFileNoFollow,
// WriteFileAtomic, WriteFileNew, RemoveAll). It is resolved from "/" one
// component at a time, each directory opened with O_NOFOLLOW|O_DIRECTORY and
// held by its descriptor; below that, everything is done relative to a held
// directory (openat, mkdirat, renameat, unlinkat, fchown and fchmod on an
// open descriptor after fstat). Swapping a component for a link between two
// calls therefore cannot send root anywhere else.
//
// Symbolic links. A link met on the way is followed only where root alone
// could have planted it: the link is root's, and every directory walked to
// reach it, "/" included, is root's and writable by neither group nor others
// (an operator's /var/lib/gitea -> /srv/gitea in a root-owned /var/lib).
// Once the walk has entered a directory that fails this test, no link below
// it is followed, not even in a root-owned subdirectory: the other account
// may have moved a directory that root filled (from a backup of its own
// tree, say) into its place. Anywhere else the resolution fails with ELOOP
// ("open /var/lib/gitea/custom/conf/app.ini: too many levels of symbolic
// links"). At the last component:
//   - reads and directory opens follow a link by the same rule;
//   - a change of owner or mode never follows one;
//   - a write replaces it (the rename is onto the name);
//   - a removal removes the link itself.
// openat2(RESOLVE_NO_SYMLINKS) is not used: it cannot follow the operator's
// own links, and a walk of single components is one code path on every
// kernel and reads plainly in a syscall trace.
//
// Hard links. A file with more than one link is refused when its owner or
// mode is to change, and when it is read or copied out of a directory that is
// not root's alone: a hard link to /etc/shadow planted as app.ini must not be
// read into a copy that a restore later hands to git.
//
// Reads open with O_NONBLOCK|O_NOFOLLOW and check fstat before reading, so a
// FIFO or a device at the name fails at once ("open <path>: not a regular
// file") and a long file fails at the cap ("read <path>: file exceeds <N>
// bytes"). A missing file keeps ENOENT, so IsNotFound works.
//
// Names given to Dir's members are relative ("app.ini",
// "custom/conf/app.ini"), never absolute, never holding "..". Errors name
// the full path (the directory's path joined with the name) the way Go's os
// package does ("open /etc/gitea/app.ini: no such file or directory").
//
// Usage:
//   auto etc = base::Dir::Open("/etc/gitea");
//   if (!etc) return etc.error();
//   auto ini = etc->ReadFile("app.ini");
//   etc->WriteFile("app.ini", bytes, 0640, {.fsyncDir = true, .uid = git, .gid = git});
//   etc->ChangeFile("secrets.ini", {.Owner = git, .Group = git, .Mode = 0640});
//   auto work = base::Dir::OpenOrCreate("/var/lib/gitea", {.Mode = 0750, .Owner = git, .Group = git}, &made);
//   base::CopyTree(*work, "custom", snapshotDir, "custom", {});   // tree.hpp

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/atomicfile.hpp"
#include "internal/base/error.hpp"
#include "internal/base/fd.hpp"

namespace hovrel::base {

inline constexpr std::size_t kRegularFileLimit = 1 << 20;

// The identities of the layer's own refusals, for callers that word them
// themselves; the messages are "<op> <path>: not a regular file",
// "<op> <path>: file has <n> hard links" and "<op> <paths>: <path> is no
// longer the file hovrel created".
inline constexpr Sentinel kNotRegularFile{"not a regular file"};
inline constexpr Sentinel kSeveralLinks{"file has several hard links"};
inline constexpr Sentinel kNotOurFile{"no longer the file hovrel created"};

// What to set of owner, group and mode; what is not given stays.
struct FileChange {
  std::optional<uid_t> Owner;
  std::optional<gid_t> Group;
  std::optional<mode_t> Mode;
};

// A directory that is created: exactly Mode (the umask plays no part) and,
// when given, Owner and Group, all set on its descriptor.
struct DirAttrs {
  mode_t Mode = 0755;
  std::optional<uid_t> Owner;
  std::optional<gid_t> Group;
};

// A file created only where nothing exists yet.
struct NewFileOptions {
  bool Fsync = false;
  std::optional<uid_t> Owner;
  std::optional<gid_t> Group;
};

// A regular file open for reading, and what fstat said of it.
struct OpenedFile {
  Fd File;
  struct stat Stat {};
};

struct FileContent {
  std::string Data;
  struct stat Stat {};
};

// A name split from the directory that holds it.
struct DirEntry;

class Dir {
 public:
  // The directory at path (absolute; a relative one starts at the working
  // directory and follows no link at all).
  static Result<Dir> Open(const std::filesystem::path& path);
  // The directory holding path's last component, and that component
  // (unresolved); for acting on one file named by a path.
  static Result<DirEntry> OpenParent(const std::filesystem::path& path);
  // The directory at path, creating what is missing with attrs; the paths of
  // the directories it made are appended to created. Existing directories
  // keep their owner and mode. Something else in the way fails with ENOTDIR
  // ("mkdir /etc/x: not a directory").
  static Result<Dir> OpenOrCreate(const std::filesystem::path& path, const DirAttrs& attrs,
                                  std::vector<std::filesystem::path>* created = nullptr);

  Dir(Dir&&) noexcept = default;
  Dir& operator=(Dir&&) noexcept = default;

  // A directory below this one.
  Result<Dir> OpenDir(std::string_view name) const;
  // A new directory (EEXIST when something is there).
  Result<Dir> MakeDir(std::string_view name, const DirAttrs& attrs) const;
  // As OpenOrCreate, below this directory.
  Result<Dir> MakeDirs(std::string_view name, const DirAttrs& attrs,
                       std::vector<std::filesystem::path>* created = nullptr) const;

  // The entry itself, a link not followed ("lstat <path>: ...").
  Result<struct stat> Stat(std::string_view name) const;
  // This directory.
  Result<struct stat> StatSelf() const;

  // A regular file open for reading (see the header comment for what is
  // refused). For a streamed copy of a file too big to hold.
  Result<OpenedFile> OpenFile(std::string_view name) const;
  Result<std::string> ReadFile(std::string_view name, std::size_t maxBytes = kRegularFileLimit) const;
  // The content and the status of the very descriptor it was read from,
  // for a backup that keeps the owner and mode of what it read.
  Result<FileContent> ReadFileAndStat(std::string_view name,
                                      std::size_t maxBytes = kRegularFileLimit) const;

  // Replaces name with a new file: a temporary created O_EXCL|O_NOFOLLOW
  // beside it, owner and mode set on its descriptor, data written and
  // synced, then renamed onto name (a link there is replaced, not followed).
  Status WriteFile(std::string_view name, std::string_view data, mode_t mode,
                   const AtomicWriteOptions& opts = {}) const;
  // WriteFile for callers that word each failed step themselves.
  std::expected<void, WriteFailure> WriteFileSteps(std::string_view name, std::string_view data,
                                                   mode_t mode,
                                                   const AtomicWriteOptions& opts = {}) const;
  // Creates name only where nothing exists (EEXIST kept), with exactly mode;
  // a partly written file is removed again.
  Status WriteNewFile(std::string_view name, std::string_view data, mode_t mode,
                      const NewFileOptions& opts = {}) const;
  // WriteNewFile for callers that word each failed step themselves; the
  // failure's temp is the file itself (removed again), Rename and SyncDir
  // never happen.
  std::expected<void, WriteFailure> WriteNewFileSteps(std::string_view name, std::string_view data,
                                                      mode_t mode, const NewFileOptions& opts = {}) const;

  // Changes a regular file through a descriptor opened without following a
  // link: a link fails with ELOOP, anything but a regular file with
  // "<chown|chmod> <path>: not a regular file", several links with
  // "<chown|chmod> <path>: file has <n> hard links".
  Status ChangeFile(std::string_view name, const FileChange& change) const;
  // The same for a directory below this one (a link fails with ELOOP).
  Status ChangeDir(std::string_view name, const FileChange& change) const;
  // The same for this directory.
  Status Change(const FileChange& change) const;

  // Removes a name that is not a directory (a link itself, never its
  // target); ENOENT kept ("remove <path>: ...").
  Status Remove(std::string_view name) const;
  // Renames from (in this directory) onto toName in to.
  Status Rename(std::string_view from, const Dir& to, std::string_view toName) const;
  // Renames from onto to, both in this directory, only while from is still
  // file, a descriptor of the file root made (the same inode, one link), and
  // fails unless to is that file afterwards (kNotOurFile): where another
  // account can write, either name may be swapped at any moment, and what it
  // put there must not pass for the file root made. A from that was swapped
  // is left where it is. renamed tells whether the rename happened. file
  // stays open throughout, so its inode cannot pass to a file made meanwhile.
  Status RenameOpened(const Fd& file, std::string_view from, std::string_view to, bool& renamed) const;
  // Removes name only while it is still file; otherwise kNotOurFile, and
  // whatever is there stays.
  Status RemoveOpened(const Fd& file, std::string_view name) const;
  // A read-only descriptor of name, opened while it is still file (one open
  // for writing): it keeps the file known once file is closed, without the
  // write access that makes starting an executable fail (ETXTBSY).
  // kNotOurFile when the name no longer holds file.
  Result<Fd> ReopenReadOnly(const Fd& file, std::string_view name) const;
  // Makes the renames and creations in this directory durable.
  Status Sync() const;

  int Descriptor() const { return fd_.Get(); }
  // The path this directory was opened by; for messages.
  const std::filesystem::path& Path() const { return path_; }
  // Path() joined with name; for messages.
  std::filesystem::path PathOf(std::string_view name) const;
  // Whether only root could have placed this directory and everything on
  // the way to it: root's, and writable by neither group nor others, all the
  // way from "/". Links are followed, and hard links read, only in such a
  // directory.
  bool RootOnly() const { return rootOnly_; }

 private:
  friend struct DirAccess;
  Dir(Fd fd, std::filesystem::path path, bool rootOnly)
      : fd_(std::move(fd)), path_(std::move(path)), rootOnly_(rootOnly) {}

  Fd fd_;
  std::filesystem::path path_;
  bool rootOnly_ = false;
};

struct DirEntry {
  Dir Parent;
  std::string Name;
  // Parent.PathOf(Name).
  std::filesystem::path Path() const { return Parent.PathOf(Name); }
};

// A regular file named by path, open for reading; see Dir::OpenFile.
Result<OpenedFile> OpenRegularFile(const std::filesystem::path& path);

// What path names, its directories resolved as Dir::Open resolves them and a
// link at the last name followed only where a read would follow it (see the
// header comment); a link that is not followed is described itself, as lstat
// does ("stat <path>: ...", ENOENT kept).
Result<struct stat> StatEntry(const std::filesystem::path& path);

// Whether only root can change what runs from path: a regular file of
// root's that neither group nor others can write, in a directory that is
// root's alone all the way from "/" (Dir::RootOnly). A link at the last name
// never counts, even one of root's: what it names is decided elsewhere.
// Anything that cannot be established, a missing file included, is false.
bool OnlyRootCanChange(const std::filesystem::path& path);

}  // namespace hovrel::base

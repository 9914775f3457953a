#include "internal/base/tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/dir_internal.hpp"
#include "internal/base/durable.hpp"

namespace hovrel::base {

namespace fs = std::filesystem;

namespace {

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

std::function<void(const fs::path&)>& treeHook() {
  static std::function<void(const fs::path&)> hook;
  return hook;
}

void runHook(const fs::path& dir) {
  if (treeHook()) treeHook()(dir);
}

Error errnoAt(int err, std::string_view op, const fs::path& shown) {
  return Error::FromErrno(err, op, shown.native());
}

using Copy = std::expected<void, CopyFailure>;

std::unexpected<CopyFailure> failed(CopyStep step, const fs::path& src, const fs::path& dst, Error err) {
  return std::unexpected(CopyFailure{step, src, dst, std::move(err)});
}

// A directory held while a tree is walked.
struct Side {
  int fd;
  bool rootOnly;
  fs::path path;
  fs::path rel = {};  // below the top of the source tree, on the source side
};

// The owner, group and mode that one created entry gets.
EntryAttrs attrsFor(const TreeCopyOptions& o, const fs::path& rel) {
  EntryAttrs a = o.AttrsOf ? o.AttrsOf(rel) : EntryAttrs{};
  if (!a.Owner) a.Owner = o.Owner;
  if (!a.Group) a.Group = o.Group;
  return a;
}

void tell(const TreeCopyOptions& o, const fs::path& rel, const struct stat& st) {
  if (o.Seen) o.Seen(rel, st);
}

// A size as people read it: "512 B", "1.5 MiB", "10.0 GiB".
std::string humanSize(uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(n) / 1024;
  size_t unit = 0;
  for (; v >= 1024 && unit + 1 < std::size(kUnits); ++unit) v /= 1024;
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

// What a file takes on disk, which for a sparse one is far less than its
// length.
uint64_t allocated(const struct stat& st) { return static_cast<uint64_t>(st.st_blocks) * 512; }

// A copy that cannot fit fails before its first byte: half a copy that
// filled the disk would take the room Gitea and the lock file need, and it
// would fail anyway. Only what is free to every account counts; the blocks
// a file system keeps for root are not a copy's to spend.
Copy checkRoom(int toFd, uint64_t need, const fs::path& src, const fs::path& dst) {
  struct statvfs v {};
  if (::fstatvfs(toFd, &v) != 0) {
    return failed(CopyStep::Space, src, dst, errnoAt(errno, "statfs", dst.parent_path()));
  }
  const uint64_t free = static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
  if (need <= free) return {};
  std::string needed = humanSize(need), left = humanSize(free);
  if (needed == left) {
    needed = fmt::format("{} bytes", need);
    left = fmt::format("{} bytes", free);
  }
  return failed(CopyStep::Space, src, dst,
                Error::FromErrno(ENOSPC).Wrap(fmt::format("copy {} to {}: needs {} of disk space, {} free",
                                                          src.native(), dst.native(), needed, left)));
}

// Copies the bytes of in that hold data to the same offsets of out and
// gives out in's length: a hole is skipped, so out gets the same hole
// instead of its zeros written out, and a sparse file of terabytes copies
// in the space its data takes. A file system that cannot tell holes says
// the whole file is data, and the copy is then a plain one.
Copy copyContent(int in, int out, const fs::path& src, const fs::path& dst) {
  struct stat st {};
  if (::fstat(in, &st) != 0) return failed(CopyStep::Copy, src, dst, errnoAt(errno, "stat", src));
  off_t size = st.st_size;
  std::vector<char> buf(64 * 1024);
  off_t pos = 0;
  while (pos < size) {
    off_t data = ::lseek(in, pos, SEEK_DATA);
    off_t hole = size;
    if (data < 0) {
      if (errno == ENXIO) break;  // a hole up to the end
      data = pos;                 // holes unknown here: the rest is data, and a read says what is wrong
    } else if (data >= size) {
      break;
    } else if (hole = ::lseek(in, data, SEEK_HOLE); hole < 0) {
      hole = size;
    }
    hole = std::min(hole, size);
    if (::lseek(out, data, SEEK_SET) < 0) return failed(CopyStep::Copy, src, dst, errnoAt(errno, "lseek", dst));
    for (pos = data; pos < hole;) {
      ssize_t n = ::pread(in, buf.data(), std::min<size_t>(buf.size(), static_cast<size_t>(hole - pos)), pos);
      if (n < 0) {
        if (errno == EINTR) continue;
        return failed(CopyStep::Copy, src, dst, errnoAt(errno, "read", src));
      }
      if (n == 0) {
        // Cut short while it was copied: the copy ends where the file did.
        size = pos;
        break;
      }
      if (auto s = WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), dst); !s) {
        return failed(CopyStep::Copy, src, dst, s.error());
      }
      pos += n;
    }
  }
  // A hole at the end has no data to write; only the length makes it.
  if (::ftruncate(out, size) != 0) return failed(CopyStep::Copy, src, dst, errnoAt(errno, "truncate", dst));
  return {};
}

Copy writeCopy(int in, const fs::path& src, int toFd, const std::string& toName, const fs::path& dst,
               mode_t perm, std::optional<uid_t> owner, std::optional<gid_t> group, bool fsync = false) {
  Fd out(::openat(toFd, toName.c_str(), kCreateFlags, perm));
  if (!out) return failed(CopyStep::Create, src, dst, errnoAt(errno, "open", dst));
  Copy st = copyContent(in, out.Get(), src, dst);
  // Owner first: a chown clears set-id bits, so the mode goes on afterwards.
  if (st && (owner || group) &&
      ::fchown(out.Get(), owner.value_or(static_cast<uid_t>(-1)), group.value_or(static_cast<gid_t>(-1))) != 0) {
    st = failed(CopyStep::Own, src, dst, errnoAt(errno, "chown", dst));
  }
  if (st && ::fchmod(out.Get(), perm) != 0) st = failed(CopyStep::Mode, src, dst, errnoAt(errno, "chmod", dst));
  if (st && fsync) {
    if (int err = SyncFd(out.Get()); err != 0) st = failed(CopyStep::Close, src, dst, errnoAt(err, "sync", dst));
  }
  if (int err = out.Close(); err != 0 && st) st = failed(CopyStep::Close, src, dst, errnoAt(err, "close", dst));
  // We created it, so a partial file is ours to take back; best effort.
  if (!st) ::unlinkat(toFd, toName.c_str(), 0);
  return st;
}

Copy copyLink(const Side& from, const std::string& name, const Side& to, const std::string& toName,
              const EntryAttrs& a, bool* created) {
  const fs::path src = from.path / name;
  const fs::path dst = to.path / toName;
  auto text = detail::ReadLinkAt(from.fd, name, src);
  if (!text) return failed(CopyStep::ReadLink, src, dst, text.error());
  while (::symlinkat(text->c_str(), to.fd, toName.c_str()) != 0) {
    if (errno == EINTR) continue;
    return failed(CopyStep::MakeLink, src, dst, Error::FromErrno(errno, "symlink", *text + " " + dst.native()));
  }
  if (created != nullptr) *created = true;
  if (!a.Owner && !a.Group) return {};
  // The link is changed through a descriptor of its own: by name, whatever
  // took its place meanwhile would be changed instead.
  Fd link(::openat(to.fd, toName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!link || ::fstat(link.Get(), &st) != 0) return failed(CopyStep::Own, src, dst, errnoAt(errno, "lchown", dst));
  if (!S_ISLNK(st.st_mode)) return failed(CopyStep::Own, src, dst, errnoAt(ELOOP, "lchown", dst));
  if (::fchownat(link.Get(), "", a.Owner.value_or(static_cast<uid_t>(-1)), a.Group.value_or(static_cast<gid_t>(-1)),
                 AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    return failed(CopyStep::Own, src, dst, errnoAt(errno, "lchown", dst));
  }
  return {};
}

// Opens the regular file name of from without following a link.
Result<OpenedFile> openSource(const Side& from, const std::string& name, const fs::path& src) {
  return detail::OpenRegularAt(from.fd, name, from.rootOnly, src);
}

// What a copy of the entry name of from will take on disk: the blocks of
// every directory, file and link below it that the copy makes again.
std::expected<uint64_t, CopyFailure> usage(const Side& from, const std::string& name, const fs::path& dst) {
  const fs::path src = from.path / name;
  struct stat st {};
  if (::fstatat(from.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return failed(CopyStep::Stat, src, dst, errnoAt(errno, "lstat", src));
  }
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return allocated(st);
  if (!S_ISDIR(st.st_mode)) return 0;
  Fd sd(detail::OpenDirNoFollow(from.fd, name));
  if (!sd) return failed(CopyStep::Open, src, dst, errnoAt(errno, "open", src));
  auto names = detail::ListNames(sd.Get(), src);
  if (!names) return failed(CopyStep::List, src, dst, names.error());
  uint64_t sum = allocated(st);
  const Side sub{sd.Get(), false, src};
  for (const std::string& n : *names) {
    auto u = usage(sub, n, dst / n);
    if (!u) return u;
    sum += *u;
  }
  return sum;
}

Copy copyEntry(const Side& from, const std::string& name, const Side& to, const std::string& toName,
               const TreeCopyOptions& o, bool top, bool* created);

Copy copyDir(const Side& from, const std::string& name, const Side& to, const std::string& toName,
             const TreeCopyOptions& o, const fs::path& rel, bool top, bool* created) {
  const fs::path src = from.path / name;
  const fs::path dst = to.path / toName;
  Fd sd(detail::OpenDirNoFollow(from.fd, name));
  if (!sd) return failed(CopyStep::Open, src, dst, errnoAt(errno, "open", src));
  struct stat st {};
  if (::fstat(sd.Get(), &st) != 0) return failed(CopyStep::Open, src, dst, errnoAt(errno, "stat", src));
  tell(o, rel, st);
  const EntryAttrs a = attrsFor(o, rel);
  const mode_t perm = (a.Mode ? *a.Mode : top && o.RootMode ? *o.RootMode : st.st_mode) & 0777;
  bool made = true;
  if (::mkdirat(to.fd, toName.c_str(), o.ExactDirModes ? 0700 : perm) != 0) {
    if (errno != EEXIST || !o.KeepExistingDirs) {
      return failed(CopyStep::MakeDir, src, dst, errnoAt(errno, "mkdir", dst));
    }
    made = false;
  }
  if (made && created != nullptr) *created = true;
  Fd dd(detail::OpenDirNoFollow(to.fd, toName));
  if (!dd) return failed(CopyStep::MakeDir, src, dst, errnoAt(errno, "open", dst));
  auto names = detail::ListNames(sd.Get(), src);
  if (!names) return failed(CopyStep::List, src, dst, names.error());
  runHook(src);
  const Side fromSub{sd.Get(), from.rootOnly && detail::RootOnly(st), src, rel};
  const Side toSub{dd.Get(), false, dst};
  for (const std::string& n : *names) {
    if (auto s = copyEntry(fromSub, n, toSub, n, o, false, nullptr); !s) return s;
  }
  if (!made) return {};
  if ((a.Owner || a.Group) && ::fchown(dd.Get(), a.Owner.value_or(static_cast<uid_t>(-1)),
                                       a.Group.value_or(static_cast<gid_t>(-1))) != 0) {
    return failed(CopyStep::Own, src, dst, errnoAt(errno, "chown", dst));
  }
  if ((o.ExactDirModes || (top && o.RootMode) || a.Mode) && ::fchmod(dd.Get(), perm) != 0) {
    return failed(CopyStep::Mode, src, dst, errnoAt(errno, "chmod", dst));
  }
  return {};
}

Copy copyEntry(const Side& from, const std::string& name, const Side& to, const std::string& toName,
               const TreeCopyOptions& o, bool top, bool* created) {
  const fs::path src = from.path / name;
  const fs::path dst = to.path / toName;
  struct stat st {};
  if (::fstatat(from.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return failed(CopyStep::Stat, src, dst, errnoAt(errno, "lstat", src));
  }
  const fs::path rel = top ? fs::path() : from.rel / name;
  if (S_ISLNK(st.st_mode)) {
    tell(o, rel, st);
    return copyLink(from, name, to, toName, attrsFor(o, rel), created);
  }
  if (S_ISDIR(st.st_mode)) return copyDir(from, name, to, toName, o, rel, top, created);
  if (!S_ISREG(st.st_mode)) return {};
  auto in = openSource(from, name, src);
  if (!in) return failed(CopyStep::Open, src, dst, in.error());
  tell(o, rel, in->Stat);
  const EntryAttrs a = attrsFor(o, rel);
  auto s = writeCopy(in->File.Get(), src, to.fd, toName, dst, (a.Mode ? *a.Mode : in->Stat.st_mode) & 0777, a.Owner,
                     a.Group);
  if (s && created != nullptr) *created = true;
  return s;
}

Status removeEntry(int dirfd, const std::string& name, const fs::path& shown) {
  // Entries added while the walk runs send it round again; an account that
  // keeps adding them gets an error, not an endless loop.
  for (int round = 0; round < 8; ++round) {
    if (::unlinkat(dirfd, name.c_str(), 0) == 0) return Ok();
    const int err = errno;
    if (err == ENOENT) return Ok();
    if (err != EISDIR && err != EPERM) return Fail(errnoAt(err, "unlinkat", shown));
    Fd sub(detail::OpenDirNoFollow(dirfd, name));
    if (!sub) {
      if (errno == ENOENT) return Ok();
      // Swapped for a link or a file since the unlink: unlink that instead.
      if ((errno == ELOOP || errno == ENOTDIR) && err == EISDIR) continue;
      return Fail(errnoAt(err == EPERM ? err : errno, "unlinkat", shown));
    }
    auto names = detail::ListNames(sub.Get(), shown);
    if (!names) return names.error();
    runHook(shown);
    for (const std::string& n : *names) {
      if (auto s = removeEntry(sub.Get(), n, shown / n); !s) return s;
    }
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return Ok();
    if (errno != ENOTEMPTY && errno != EEXIST) return Fail(errnoAt(errno, "unlinkat", shown));
  }
  return Fail(errnoAt(ENOTEMPTY, "unlinkat", shown));
}

}  // namespace

namespace detail {

void SetTreeHookForTesting(std::function<void(const fs::path&)> hook) { treeHook() = std::move(hook); }

}  // namespace detail

std::expected<void, CopyFailure> CopyTree(const Dir& from, std::string_view name, const Dir& to,
                                          std::string_view toName, const TreeCopyOptions& opts) {
  const fs::path src = from.PathOf(name);
  const fs::path dst = to.PathOf(toName);
  auto s = detail::ResolveEntry(from, name, "lstat", src);
  if (!s) return failed(CopyStep::Stat, src, dst, s.error());
  auto d = detail::ResolveEntry(to, toName, "open", dst);
  if (!d) return failed(CopyStep::MakeDir, src, dst, d.error());
  const Side fromSide{s->Parent.Descriptor(), s->Parent.RootOnly(), src.parent_path()};
  const Side toSide{d->Parent.Descriptor(), d->Parent.RootOnly(), dst.parent_path()};
  auto need = usage(fromSide, s->Name, dst);
  if (!need) return std::unexpected(need.error());
  if (auto room = checkRoom(toSide.fd, *need, src, dst); !room) return room;
  bool created = false;
  auto r = copyEntry(fromSide, s->Name, toSide, d->Name, opts, true, &created);
  // Best effort: the copy's own failure is the one worth reporting.
  if (!r && created) (void)removeEntry(toSide.fd, d->Name, dst);
  return r;
}

std::expected<void, CopyFailure> CopyOpenedFile(const OpenedFile& src, const fs::path& source, const Dir& to,
                                                std::string_view toName, const FileCopyOptions& opts) {
  const fs::path dst = to.PathOf(toName);
  auto d = detail::ResolveEntry(to, toName, "open", dst);
  if (!d) return failed(CopyStep::Create, source, dst, d.error());
  const mode_t perm = (opts.Mode ? *opts.Mode : src.Stat.st_mode) & 0777;
  if (auto room = checkRoom(d->Parent.Descriptor(), allocated(src.Stat), source, dst); !room) return room;
  return writeCopy(src.File.Get(), source, d->Parent.Descriptor(), d->Name, dst, perm, opts.Owner, opts.Group,
                   opts.Fsync);
}

std::expected<void, CopyFailure> CopyFile(const Dir& from, std::string_view name, const Dir& to,
                                          std::string_view toName, const FileCopyOptions& opts) {
  const fs::path src = from.PathOf(name);
  auto in = from.OpenFile(name);
  if (!in) return failed(CopyStep::Open, src, to.PathOf(toName), in.error());
  return CopyOpenedFile(*in, src, to, toName, opts);
}

Status RemoveTree(const Dir& dir, std::string_view name) {
  const fs::path shown = dir.PathOf(name);
  auto e = detail::ResolveEntry(dir, name, "unlinkat", shown);
  if (!e) {
    if (e.error().IsNotFound()) return Ok();
    return e.error();
  }
  return removeEntry(e->Parent.Descriptor(), e->Name, shown);
}

Status RemoveAll(const fs::path& path) {
  auto e = Dir::OpenParent(path);
  if (!e) {
    const Error& err = e.error();
    if (err.IsNotFound()) return Ok();
    return Fail(err.Errno() != 0 ? errnoAt(err.Errno(), "unlinkat", path) : err);
  }
  return removeEntry(e->Parent.Descriptor(), e->Name, path);
}

}  // namespace hovrel::base

#include "internal/base/dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>

#include "internal/base/dir_internal.hpp"
#include "internal/base/durable.hpp"

namespace hovrel::base {

namespace fs = std::filesystem;

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK: a FIFO opens at once and is then refused after fstat; O_NOCTTY:
// a terminal device never becomes ours.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
// The kernel's own limit on links in one lookup.
constexpr int kMaxLinks = 40;

using Components = std::deque<std::string>;

Error errnoAt(int err, std::string_view op, const fs::path& shown) {
  return Error::FromErrno(err, op, shown.native());
}

// The components of a path, "" and "." left out.
Components split(std::string_view p) {
  Components out;
  while (!p.empty()) {
    auto i = p.find('/');
    std::string_view c = p.substr(0, i);
    p = i == std::string_view::npos ? std::string_view{} : p.substr(i + 1);
    if (!c.empty() && c != ".") out.emplace_back(c);
  }
  return out;
}

// A path the caller names: ".." takes back the component before it, as Go's
// filepath.Clean does, and goes no higher than "/".
Components cleanTop(std::string_view p) {
  const bool absolute = !p.empty() && p.front() == '/';
  Components out;
  for (std::string& c : split(p)) {
    if (c == ".." && !out.empty() && out.back() != "..") {
      out.pop_back();
    } else if (c != ".." || !absolute) {
      out.push_back(std::move(c));
    }
  }
  return out;
}

// A name given to a member: relative, below the directory.
Result<Components> relative(std::string_view name, std::string_view op, const fs::path& shown) {
  Components c = split(name);
  if (name.empty() || name.front() == '/' || c.empty() ||
      std::find(c.begin(), c.end(), "..") != c.end()) {
    return Fail(errnoAt(EINVAL, op, shown));
  }
  return c;
}

// Where a walk stands: a directory descriptor (the caller's, until the walk
// opens one of its own), whether only root could have put it there, and the
// path walked, which names the directories it creates.
struct Cursor {
  Fd owned;
  int fd = -1;
  bool rootOnly = false;
  fs::path at;
};

Cursor borrow(const Dir& d) { return Cursor{Fd(), d.Descriptor(), d.RootOnly(), d.Path()}; }

Cursor own(Fd fd, bool rootOnly, fs::path at) {
  const int raw = fd.Get();
  return Cursor{std::move(fd), raw, rootOnly, std::move(at)};
}

Result<Cursor> openStart(const char* path, bool canTrust, fs::path at, std::string_view op,
                         const fs::path& shown) {
  Fd fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(errnoAt(errno, op, shown));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(errnoAt(errno, op, shown));
  return own(std::move(fd), canTrust && detail::RootOnly(st), std::move(at));
}

Result<Cursor> rootCursor(std::string_view op, const fs::path& shown) {
  return openStart("/", true, "/", op, shown);
}

// A cursor the caller can keep: the borrowed descriptor is duplicated.
Result<Fd> keep(Cursor& c, std::string_view op, const fs::path& shown) {
  if (c.owned) return std::move(c.owned);
  Fd fd(::fcntl(c.fd, F_DUPFD_CLOEXEC, 3));
  if (!fd) return Fail(errnoAt(errno, op, shown));
  return fd;
}

enum class Last {
  Dir,          // the last component is a directory to enter
  Entry,        // the last component is left unresolved
  EntryFollow,  // the same, once a link there that root alone planted is followed
};

struct Walk {
  std::string_view op;
  const fs::path& shown;
  const DirAttrs* create = nullptr;
  std::vector<fs::path>* created = nullptr;
  int links = 0;

  // Creating names the component at fault, as mkdir -p does; opening names
  // the whole path, as the kernel's own lookup does.
  fs::path where(const Cursor& cur, const std::string& c) const {
    return create != nullptr ? cur.at / c : shown;
  }
};

Status followLink(Cursor& cur, const std::string& c, const struct stat& link, Components& rest,
                  Walk& w) {
  if (!cur.rootOnly || link.st_uid != 0 || ++w.links > kMaxLinks) {
    return Fail(errnoAt(ELOOP, w.op, w.where(cur, c)));
  }
  auto target = detail::ReadLinkAt(cur.fd, c, w.where(cur, c));
  if (!target) return target.error();
  if (target->empty()) return Fail(errnoAt(ENOENT, w.op, w.where(cur, c)));
  Components t = split(*target);
  rest.insert(rest.begin(), t.begin(), t.end());
  if (target->front() == '/') {
    auto root = rootCursor(w.op, w.shown);
    if (!root) return root.error();
    cur = std::move(*root);
  }
  return Ok();
}

Status setAttrs(int fd, const DirAttrs& a, const fs::path& shown) {
  // Owner first: a chown clears set-id bits, so the mode goes on afterwards.
  if ((a.Owner || a.Group) && ::fchown(fd, a.Owner.value_or(static_cast<uid_t>(-1)),
                                       a.Group.value_or(static_cast<gid_t>(-1))) != 0) {
    return Fail(errnoAt(errno, "chown", shown));
  }
  if (::fchmod(fd, a.Mode & 07777) != 0) return Fail(errnoAt(errno, "chmod", shown));
  return Ok();
}

// Enters directory c (".." included), creating it when the walk creates.
Status stepDir(Cursor& cur, const std::string& c, Components& rest, Walk& w) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    Fd fd(::openat(cur.fd, c.c_str(), kDirFlags));
    if (fd) {
      struct stat st {};
      if (::fstat(fd.Get(), &st) != 0) return Fail(errnoAt(errno, w.op, w.where(cur, c)));
      fs::path at = c == ".." ? cur.at.parent_path() : cur.at / c;
      cur = own(std::move(fd), cur.rootOnly && detail::RootOnly(st), std::move(at));
      return Ok();
    }
    const int err = errno;
    if (err == ENOTDIR || err == ELOOP) {
      struct stat link {};
      if (::fstatat(cur.fd, c.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
        return followLink(cur, c, link, rest, w);
      }
      return Fail(errnoAt(ENOTDIR, w.op, w.where(cur, c)));
    }
    if (err != ENOENT || w.create == nullptr) return Fail(errnoAt(err, w.op, w.where(cur, c)));
    if (::mkdirat(cur.fd, c.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile: open it as any other
      return Fail(errnoAt(errno, "mkdir", cur.at / c));
    }
    const fs::path made = cur.at / c;
    Fd nd(detail::OpenDirNoFollow(cur.fd, c));
    if (!nd) return Fail(errnoAt(errno, "open", made));
    if (auto s = setAttrs(nd.Get(), *w.create, made); !s) return s;
    struct stat st {};
    if (::fstat(nd.Get(), &st) != 0) return Fail(errnoAt(errno, "stat", made));
    if (w.created != nullptr) w.created->push_back(made);
    cur = own(std::move(nd), cur.rootOnly && detail::RootOnly(st), made);
    return Ok();
  }
  return Fail(errnoAt(ENOENT, w.op, w.where(cur, c)));
}

struct Resolved {
  Cursor cur;
  std::string last;  // empty for Last::Dir
};

Result<Resolved> walk(Cursor cur, Components comps, Last mode, Walk& w) {
  while (!comps.empty()) {
    std::string c = std::move(comps.front());
    comps.pop_front();
    if (comps.empty() && mode != Last::Dir && c != "..") {
      if (mode == Last::EntryFollow) {
        struct stat link {};
        if (cur.rootOnly && ::fstatat(cur.fd, c.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(link.st_mode) && link.st_uid == 0) {
          if (auto s = followLink(cur, c, link, comps, w); !s) return s.error();
          continue;
        }
      }
      return Resolved{std::move(cur), std::move(c)};
    }
    if (auto s = stepDir(cur, c, comps, w); !s) return s.error();
  }
  if (mode != Last::Dir) return Fail(errnoAt(EISDIR, w.op, w.shown));
  return Resolved{std::move(cur), ""};
}

Result<Resolved> walkTop(const fs::path& path, Last mode, Walk& w) {
  const std::string& p = path.native();
  Result<Cursor> start = !p.empty() && p.front() == '/'
                             ? rootCursor(w.op, w.shown)
                             : openStart(".", false, "", w.op, w.shown);
  if (!start) return start.error();
  if (p.empty()) return Fail(errnoAt(ENOENT, w.op, w.shown));
  return walk(std::move(*start), cleanTop(p), mode, w);
}

Result<Resolved> walkBelow(const Dir& d, std::string_view name, Last mode, Walk& w) {
  auto comps = relative(name, w.op, w.shown);
  if (!comps) return comps.error();
  return walk(borrow(d), std::move(*comps), mode, w);
}

Result<Resolved> resolveBelow(const Dir& d, std::string_view name, Last mode, std::string_view op,
                              const fs::path& shown) {
  Walk w{.op = op, .shown = shown};
  return walkBelow(d, name, mode, w);
}

Result<Dir> toDir(Resolved r, fs::path path, std::string_view op) {
  auto fd = keep(r.cur, op, path);
  if (!fd) return fd.error();
  return DirAccess::Make(std::move(*fd), std::move(path), r.cur.rootOnly);
}

Result<OpenedFile> openFileAt(const Cursor& parent, const std::string& name, const fs::path& shown) {
  return detail::OpenRegularAt(parent.fd, name, parent.rootOnly, shown);
}

using Steps = std::expected<void, WriteFailure>;

std::function<void(const fs::path&)>& writeHook() {
  static std::function<void(const fs::path&)> hook;
  return hook;
}

std::unexpected<WriteFailure> failAt(WriteStep step, const fs::path& temp, Error err) {
  return std::unexpected(WriteFailure{step, temp, std::move(err)});
}

Steps fillTemp(int fd, const fs::path& temp, std::string_view data, mode_t mode,
               const AtomicWriteOptions& opts) {
  // Owner first: a chown clears set-id bits, so the mode goes on afterwards.
  if ((opts.uid || opts.gid) && ::fchown(fd, opts.uid.value_or(static_cast<uid_t>(-1)),
                                         opts.gid.value_or(static_cast<gid_t>(-1))) != 0) {
    return failAt(WriteStep::Own, temp, errnoAt(errno, "chown", temp));
  }
  if (::fchmod(fd, mode & 07777) != 0) return failAt(WriteStep::Mode, temp, errnoAt(errno, "chmod", temp));
  if (auto st = WriteAll(fd, data, temp); !st) return failAt(WriteStep::Write, temp, st.error());
  if (opts.fsyncFile) {
    if (int err = SyncFd(fd); err != 0) return failAt(WriteStep::Sync, temp, errnoAt(err, "sync", temp));
  }
  return {};
}

Status changeOpen(int fd, const FileChange& change, bool wantDir, const fs::path& shown) {
  const bool chown = change.Owner || change.Group;
  const std::string_view op = chown ? "chown" : "chmod";
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(errnoAt(errno, "stat", shown));
  if (wantDir && !S_ISDIR(st.st_mode)) return Fail(errnoAt(ENOTDIR, op, shown));
  if (!wantDir && !S_ISREG(st.st_mode)) {
    return Fail(Error::FromSentinel(kNotRegularFile, fmt::format("{} {}: not a regular file", op, shown.native())));
  }
  if (!wantDir && st.st_nlink > 1) {
    return Fail(Error::FromSentinel(
        kSeveralLinks, fmt::format("{} {}: file has {} hard links", op, shown.native(), st.st_nlink)));
  }
  if (chown) {
    int rc;
    do {
      rc = ::fchown(fd, change.Owner.value_or(static_cast<uid_t>(-1)),
                    change.Group.value_or(static_cast<gid_t>(-1)));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Fail(errnoAt(errno, "chown", shown));
  }
  if (change.Mode && ::fchmod(fd, *change.Mode & 07777) != 0) return Fail(errnoAt(errno, "chmod", shown));
  return Ok();
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether name in dir is still the file whose status is mine, with no other
// name a swap could have left behind.
Status isOurs(int dir, const std::string& name, const struct stat& mine, std::string_view op,
              const std::string& paths, const fs::path& shown) {
  struct stat there {};
  if (::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return Fail(Error::FromErrno(errno, op, paths));
  if (!sameFile(mine, there) || there.st_nlink != 1) {
    return Fail(Error::FromSentinel(kNotOurFile, fmt::format("{} {}: {} is {}", op, paths, shown.native(),
                                                             kNotOurFile.text)));
  }
  return Ok();
}

// A read-only descriptor of name in dir while it is still the file open at
// fd; kNotOurFile ("<op> <paths>: <shown> is no longer the file hovrel
// created") otherwise.
Result<Fd> reopenRead(int dir, const std::string& name, int fd, std::string_view op, const std::string& paths,
                      const fs::path& shown) {
  struct stat ours {};
  if (::fstat(fd, &ours) != 0) return Fail(errnoAt(errno, "stat", shown));
  Fd pin(::openat(dir, name.c_str(), kReadFlags));
  struct stat got {};
  if (!pin || ::fstat(pin.Get(), &got) != 0 || !sameFile(ours, got)) {
    return Fail(Error::FromSentinel(kNotOurFile,
                                    fmt::format("{} {}: {} is {}", op, paths, shown.native(), kNotOurFile.text)));
  }
  return pin;
}

fs::path parentShown(const fs::path& path, const Components& comps) {
  if (path.filename() == comps.back()) return path.parent_path();
  fs::path out = !path.empty() && path.native().front() == '/' ? "/" : "";
  for (size_t i = 0; i + 1 < comps.size(); ++i) out /= comps[i];
  return out;
}

}  // namespace

namespace detail {

// O_EXCL on the temp name already refuses a planted file or link; the random
// part only keeps concurrent writers (and squatters) from colliding.
static std::string randomSuffix() {
  std::array<unsigned char, 8> b{};
  if (::getrandom(b.data(), b.size(), GRND_NONBLOCK) != static_cast<ssize_t>(b.size())) {
    // Early boot without entropy: still unique enough, and O_EXCL keeps it safe.
    static std::atomic<std::uint64_t> counter{0};
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto v = static_cast<std::uint64_t>(now) ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^
             ++counter;
    for (auto& x : b) {
      x = static_cast<unsigned char>(v);
      v >>= 8;
    }
  }
  std::string out;
  for (unsigned char x : b) out += fmt::format("{:02x}", x);
  return out;
}

std::string TempName(const std::string& base, const AtomicWriteOptions& opts) {
  if (opts.tempName) return *opts.tempName;
  return (opts.tempPrefix.empty() ? base + ".tmp-" : opts.tempPrefix) + randomSuffix();
}


int OpenDirNoFollow(int dirfd, const std::string& name) {
  int fd = ::openat(dirfd, name.c_str(), kDirFlags);
  if (fd >= 0 || errno != ENOTDIR) return fd;
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    errno = ELOOP;
  } else {
    errno = ENOTDIR;
  }
  return -1;
}

Result<DirEntry> ResolveEntry(const Dir& d, std::string_view name, std::string_view op,
                              const fs::path& shown) {
  auto r = resolveBelow(d, name, Last::Entry, op, shown);
  if (!r) return r.error();
  std::string last = std::move(r->last);
  auto parent = toDir(std::move(*r), shown.parent_path(), op);
  if (!parent) return parent.error();
  return DirEntry{std::move(*parent), std::move(last)};
}

Result<OpenedFile> OpenRegularAt(int dirfd, const std::string& name, bool rootOnly, const fs::path& shown) {
  Fd fd(::openat(dirfd, name.c_str(), kReadFlags));
  if (!fd) return Fail(errnoAt(errno, "open", shown));
  OpenedFile out;
  if (::fstat(fd.Get(), &out.Stat) != 0) return Fail(errnoAt(errno, "stat", shown));
  if (!S_ISREG(out.Stat.st_mode)) {
    return Fail(Error::FromSentinel(kNotRegularFile, fmt::format("open {}: not a regular file", shown.native())));
  }
  if (out.Stat.st_nlink > 1 && !rootOnly) {
    return Fail(Error::FromSentinel(
        kSeveralLinks, fmt::format("open {}: file has {} hard links", shown.native(), out.Stat.st_nlink)));
  }
  out.File = std::move(fd);
  return out;
}

Result<std::string> ReadLinkAt(int dirfd, const std::string& name, const fs::path& shown) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dirfd, name.c_str(), target.data(), target.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoAt(errno, "readlink", shown));
    }
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

Result<std::vector<std::string>> ListNames(int dirfd, const fs::path& shown) {
  // A description of its own: a duplicate would share the read position
  // with the caller's descriptor.
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(errnoAt(errno, "open", shown));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return Fail(errnoAt(err, "fdopendir", shown));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(errnoAt(err, "readdirent", shown));
  std::sort(names.begin(), names.end());
  return names;
}

void SetWriteHookForTesting(std::function<void(const fs::path&)> hook) { writeHook() = std::move(hook); }

Dir TrustForTesting(Dir d) {
  Fd fd(d.Descriptor() >= 0 ? ::fcntl(d.Descriptor(), F_DUPFD_CLOEXEC, 3) : -1);
  return DirAccess::Make(std::move(fd), d.Path(), true);
}

}  // namespace detail

Result<Dir> Dir::Open(const fs::path& path) {
  Walk w{.op = "open", .shown = path};
  auto r = walkTop(path, Last::Dir, w);
  if (!r) return r.error();
  return toDir(std::move(*r), path, "open");
}

Result<DirEntry> Dir::OpenParent(const fs::path& path) {
  Components comps = cleanTop(path.native());
  if (comps.empty() || comps.back() == "..") return Fail(errnoAt(EISDIR, "open", path));
  Walk w{.op = "open", .shown = path};
  auto r = walkTop(path, Last::Entry, w);
  if (!r) return r.error();
  std::string last = std::move(r->last);
  auto parent = toDir(std::move(*r), parentShown(path, comps), "open");
  if (!parent) return parent.error();
  return DirEntry{std::move(*parent), std::move(last)};
}

Result<Dir> Dir::OpenOrCreate(const fs::path& path, const DirAttrs& attrs, std::vector<fs::path>* created) {
  Walk w{.op = "mkdir", .shown = path, .create = &attrs, .created = created};
  auto r = walkTop(path, Last::Dir, w);
  if (!r) return r.error();
  return toDir(std::move(*r), path, "mkdir");
}

fs::path Dir::PathOf(std::string_view name) const {
  // An absolute name is refused by every member; its message still names
  // it below this directory rather than as some other file.
  const fs::path rel = fs::path(name).relative_path();
  if (path_.empty()) return rel;
  return path_ / rel;
}

Result<Dir> Dir::OpenDir(std::string_view name) const {
  const fs::path shown = PathOf(name);
  auto r = resolveBelow(*this, name, Last::Dir, "open", shown);
  if (!r) return r.error();
  return toDir(std::move(*r), shown, "open");
}

Result<Dir> Dir::MakeDir(std::string_view name, const DirAttrs& attrs) const {
  const fs::path shown = PathOf(name);
  auto r = resolveBelow(*this, name, Last::Entry, "mkdir", shown);
  if (!r) return r.error();
  if (::mkdirat(r->cur.fd, r->last.c_str(), 0700) != 0) return Fail(errnoAt(errno, "mkdir", shown));
  Fd fd(detail::OpenDirNoFollow(r->cur.fd, r->last));
  if (!fd) return Fail(errnoAt(errno, "open", shown));
  if (auto s = setAttrs(fd.Get(), attrs, shown); !s) return s.error();
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(errnoAt(errno, "stat", shown));
  return DirAccess::Make(std::move(fd), shown, r->cur.rootOnly && detail::RootOnly(st));
}

Result<Dir> Dir::MakeDirs(std::string_view name, const DirAttrs& attrs,
                          std::vector<fs::path>* created) const {
  const fs::path shown = PathOf(name);
  Walk w{.op = "mkdir", .shown = shown, .create = &attrs, .created = created};
  auto r = walkBelow(*this, name, Last::Dir, w);
  if (!r) return r.error();
  return toDir(std::move(*r), shown, "mkdir");
}

Result<struct stat> Dir::Stat(std::string_view name) const {
  const fs::path shown = PathOf(name);
  auto r = resolveBelow(*this, name, Last::Entry, "lstat", shown);
  if (!r) return r.error();
  struct stat st {};
  if (::fstatat(r->cur.fd, r->last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(errnoAt(errno, "lstat", shown));
  }
  return st;
}

Result<struct stat> Dir::StatSelf() const {
  struct stat st {};
  if (::fstat(fd_.Get(), &st) != 0) return Fail(errnoAt(errno, "stat", path_));
  return st;
}

Result<OpenedFile> Dir::OpenFile(std::string_view name) const {
  const fs::path shown = PathOf(name);
  auto r = resolveBelow(*this, name, Last::EntryFollow, "open", shown);
  if (!r) return r.error();
  return openFileAt(r->cur, r->last, shown);
}

Result<std::string> Dir::ReadFile(std::string_view name, std::size_t maxBytes) const {
  auto f = OpenFile(name);
  if (!f) return f.error();
  return ReadAllAndClose(f->File.Release(), PathOf(name), maxBytes);
}

Result<FileContent> Dir::ReadFileAndStat(std::string_view name, std::size_t maxBytes) const {
  auto f = OpenFile(name);
  if (!f) return f.error();
  auto data = ReadAllAndClose(f->File.Release(), PathOf(name), maxBytes);
  if (!data) return data.error();
  return FileContent{std::move(*data), f->Stat};
}

std::expected<void, WriteFailure> Dir::WriteFileSteps(std::string_view name, std::string_view data,
                                                      mode_t mode, const AtomicWriteOptions& opts) const {
  const fs::path shown = PathOf(name);
  const std::string base = shown.filename().string();
  auto tempName = [&] { return detail::TempName(base, opts); };

  auto r = resolveBelow(*this, name, Last::Entry, "open", shown);
  if (!r) {
    const fs::path temp = shown.parent_path() / tempName();
    const Error& e = r.error();
    return failAt(WriteStep::Create, temp, e.Errno() != 0 ? errnoAt(e.Errno(), "open", temp) : e);
  }
  const int dir = r->cur.fd;
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  std::string tmp;
  Fd fd;
  for (int attempt = 0;; ++attempt) {
    tmp = tempName();
    fd.Reset(::openat(dir, tmp.c_str(), kFlags, 0600));
    if (fd) break;
    if (errno != EEXIST || opts.tempName || attempt >= 100) {
      const fs::path temp = shown.parent_path() / tmp;
      return failAt(WriteStep::Create, temp, errnoAt(errno, "open", temp));
    }
  }
  const fs::path temp = shown.parent_path() / tmp;
  Steps st = fillTemp(fd.Get(), temp, data, mode, opts);
  // Where another account can write, the temporary name may be swapped
  // before the rename: what is renamed must be what was written. A
  // read-only descriptor keeps the file known past the close (a freed inode
  // can be reused) and leaves it startable should it be an executable.
  const std::string both = fmt::format("{} {}", temp.native(), shown.native());
  bool swapped = false;
  Fd pin;
  struct stat mine {};
  if (st) {
    auto reopened = reopenRead(dir, tmp, fd.Get(), "rename", both, temp);
    if (!reopened) {
      swapped = true;
      st = failAt(WriteStep::Rename, temp, reopened.error());
    } else if (::fstat(reopened->Get(), &mine) != 0) {
      st = failAt(WriteStep::Rename, temp, errnoAt(errno, "stat", temp));
    } else {
      pin = std::move(*reopened);
    }
  }
  if (int err = fd.Close(); err != 0 && st) st = failAt(WriteStep::Close, temp, errnoAt(err, "close", temp));
  if (st && writeHook()) writeHook()(temp);
  if (st) {
    if (auto ours = isOurs(dir, tmp, mine, "rename", both, temp); !ours) {
      swapped = true;
      st = failAt(WriteStep::Rename, temp, ours.error());
    }
  }
  if (st && RenameAt(dir, tmp.c_str(), dir, r->last.c_str()) != 0) {
    st = failAt(WriteStep::Rename, temp, Error::FromErrno(errno, "rename", both));
  }
  if (st) {
    if (auto ours = isOurs(dir, r->last, mine, "rename", both, shown); !ours) {
      return failAt(WriteStep::Rename, temp, ours.error());
    }
  }
  if (!st) {
    // Best effort: the error that brought us here is the one worth
    // reporting. A temporary name that no longer holds our file is not ours
    // to remove.
    if (!swapped) ::unlinkat(dir, tmp.c_str(), 0);
    return st;
  }
  if (opts.fsyncDir) {
    if (int err = SyncFd(dir); err != 0) return failAt(WriteStep::SyncDir, temp, errnoAt(err, "sync", shown.parent_path()));
  }
  return {};
}

Status Dir::WriteFile(std::string_view name, std::string_view data, mode_t mode,
                      const AtomicWriteOptions& opts) const {
  auto st = WriteFileSteps(name, data, mode, opts);
  if (!st) return Fail(std::move(st.error().err));
  return Ok();
}

Status Dir::WriteNewFile(std::string_view name, std::string_view data, mode_t mode,
                         const NewFileOptions& opts) const {
  auto st = WriteNewFileSteps(name, data, mode, opts);
  if (!st) return Fail(std::move(st.error().err));
  return Ok();
}

std::expected<void, WriteFailure> Dir::WriteNewFileSteps(std::string_view name, std::string_view data,
                                                         mode_t mode, const NewFileOptions& opts) const {
  const fs::path shown = PathOf(name);
  auto r = resolveBelow(*this, name, Last::Entry, "open", shown);
  if (!r) return failAt(WriteStep::Create, shown, r.error());
  const int dir = r->cur.fd;
  Fd fd(::openat(dir, r->last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return failAt(WriteStep::Create, shown, errnoAt(errno, "open", shown));
  // fchmod, not the creation mode: the umask must not tighten or widen it.
  Steps st = fillTemp(fd.Get(), shown, data, mode,
                      AtomicWriteOptions{.fsyncFile = opts.Fsync, .uid = opts.Owner, .gid = opts.Group});
  if (int err = fd.Close(); err != 0 && st) st = failAt(WriteStep::Close, shown, errnoAt(err, "close", shown));
  // We created it, so a partial file is ours to take back; best effort.
  if (!st) ::unlinkat(dir, r->last.c_str(), 0);
  return st;
}

Status Dir::ChangeFile(std::string_view name, const FileChange& change) const {
  const fs::path shown = PathOf(name);
  auto r = resolveBelow(*this, name, Last::Entry, "open", shown);
  if (!r) return r.error();
  Fd fd(::openat(r->cur.fd, r->last.c_str(), kReadFlags));
  if (!fd) return Fail(errnoAt(errno, "open", shown));
  return changeOpen(fd.Get(), change, false, shown);
}

Status Dir::ChangeDir(std::string_view name, const FileChange& change) const {
  const fs::path shown = PathOf(name);
  auto r = resolveBelow(*this, name, Last::Entry, "open", shown);
  if (!r) return r.error();
  Fd fd(detail::OpenDirNoFollow(r->cur.fd, r->last));
  if (!fd) return Fail(errnoAt(errno, "open", shown));
  return changeOpen(fd.Get(), change, true, shown);
}

Status Dir::Change(const FileChange& change) const { return changeOpen(fd_.Get(), change, true, path_); }

Status Dir::Remove(std::string_view name) const {
  const fs::path shown = PathOf(name);
  auto r = resolveBelow(*this, name, Last::Entry, "remove", shown);
  if (!r) return r.error();
  if (::unlinkat(r->cur.fd, r->last.c_str(), 0) != 0) return Fail(errnoAt(errno, "remove", shown));
  return Ok();
}

Status Dir::Rename(std::string_view from, const Dir& to, std::string_view toName) const {
  const fs::path src = PathOf(from);
  const fs::path dst = to.PathOf(toName);
  const std::string both = fmt::format("{} {}", src.native(), dst.native());
  auto a = resolveBelow(*this, from, Last::Entry, "rename", both);
  if (!a) return a.error();
  auto b = resolveBelow(to, toName, Last::Entry, "rename", both);
  if (!b) return b.error();
  if (RenameAt(a->cur.fd, a->last.c_str(), b->cur.fd, b->last.c_str()) != 0) {
    return Fail(Error::FromErrno(errno, "rename", both));
  }
  return Ok();
}


Status Dir::RenameOpened(const Fd& file, std::string_view from, std::string_view to, bool& renamed) const {
  renamed = false;
  struct stat ours {};
  if (::fstat(file.Get(), &ours) != 0) return Fail(errnoAt(errno, "stat", PathOf(from)));
  const fs::path src = PathOf(from);
  const fs::path dst = PathOf(to);
  const std::string both = fmt::format("{} {}", src.native(), dst.native());
  auto a = resolveBelow(*this, from, Last::Entry, "rename", both);
  if (!a) return a.error();
  auto b = resolveBelow(*this, to, Last::Entry, "rename", both);
  if (!b) return b.error();
  if (auto s = isOurs(a->cur.fd, a->last, ours, "rename", both, src); !s) return s;
  if (RenameAt(a->cur.fd, a->last.c_str(), b->cur.fd, b->last.c_str()) != 0) {
    return Fail(Error::FromErrno(errno, "rename", both));
  }
  renamed = true;
  return isOurs(b->cur.fd, b->last, ours, "rename", both, dst);
}

Status Dir::RemoveOpened(const Fd& file, std::string_view name) const {
  const fs::path shown = PathOf(name);
  struct stat ours {};
  if (::fstat(file.Get(), &ours) != 0) return Fail(errnoAt(errno, "stat", shown));
  auto r = resolveBelow(*this, name, Last::Entry, "remove", shown);
  if (!r) return r.error();
  if (auto s = isOurs(r->cur.fd, r->last, ours, "remove", shown.native(), shown); !s) return s;
  if (::unlinkat(r->cur.fd, r->last.c_str(), 0) != 0) return Fail(errnoAt(errno, "remove", shown));
  return Ok();
}

Result<Fd> Dir::ReopenReadOnly(const Fd& file, std::string_view name) const {
  const fs::path shown = PathOf(name);
  auto r = resolveBelow(*this, name, Last::Entry, "open", shown);
  if (!r) return r.error();
  return reopenRead(r->cur.fd, r->last, file.Get(), "open", shown.native(), shown);
}

Status Dir::Sync() const {
  if (int err = SyncFd(fd_.Get()); err != 0) return Fail(errnoAt(err, "sync", path_));
  return Ok();
}

Result<OpenedFile> OpenRegularFile(const fs::path& path) {
  auto e = Dir::OpenParent(path);
  if (!e) return e.error();
  return e->Parent.OpenFile(e->Name);
}

Result<struct stat> StatEntry(const fs::path& path) {
  Walk w{.op = "stat", .shown = path};
  auto r = walkTop(path, Last::EntryFollow, w);
  if (!r) return r.error();
  struct stat st {};
  if (::fstatat(r->cur.fd, r->last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(errnoAt(errno, "stat", path));
  }
  return st;
}

bool OnlyRootCanChange(const fs::path& path) {
  // The walk takes ".." back by text, the kernel after the link before it:
  // past a link such a path may name another file than the one checked.
  const Components parts = split(path.native());
  if (std::find(parts.begin(), parts.end(), "..") != parts.end()) return false;
  Walk w{.op = "stat", .shown = path};
  auto r = walkTop(path, Last::Entry, w);
  if (!r || !r->cur.rootOnly) return false;
  struct stat st {};
  return ::fstatat(r->cur.fd, r->last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         detail::RootOnly(st);
}

}  // namespace hovrel::base

/*
 * Wraps fsync and renameat and reports successful calls to the newest live DurableCallLog. The
 * path helpers funnel into SyncFd and RenameAt, which make the system call first, then build a
 * DurableCall and pass it to record. The logs form a stack whose head is current, linked through
 * previous_. With no log alive, the wrappers skip the extra stat and readlink work.
 */
#include "internal/base/durable.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/base/fd.hpp"

namespace hovrel::base {
namespace fs = std::filesystem;

namespace {

// Taken before a log's own mu_, as record does when it calls Add; the reverse order could
// deadlock.
std::mutex logsMu;
std::atomic<DurableCallLog*> current{nullptr};

// Where a descriptor points, for messages only.
std::string pathOfFd(int fd) {
  if (fd == AT_FDCWD) {
    std::error_code ec;
    return fs::current_path(ec).string();
  }
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink writes no terminating null, so the string is built from the returned length.
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : link;
}

// Under the lock that a log's destructor takes: a log going away meanwhile
// is never written to.
void record(DurableCall c) {
  std::lock_guard l(logsMu);
  if (DurableCallLog* log = current.load()) log->Add(std::move(c));
}

std::optional<struct stat> statAt(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

}  // namespace

int SyncFd(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno;
  // Only a shortcut: record loads current again under the lock, as the log may end in between.
  if (current.load() != nullptr) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      record({.What = DurableCall::Kind::Sync,
                .Dev = st.st_dev,
                .Ino = st.st_ino,
                .Directory = S_ISDIR(st.st_mode),
                .Path = pathOfFd(fd)});
    }
  }
  return 0;
}

int RenameAt(int fromDir, const char* from, int toDir, const char* to) {
  std::optional<struct stat> renamed;
  // Must come before the rename, after which from no longer names the file.
  if (current.load() != nullptr) renamed = statAt(fromDir, from);
  if (::renameat(fromDir, from, toDir, to) != 0) return -1;
  if (renamed) {
    const std::string_view name(to);
    const std::size_t slash = name.rfind('/');
    // Taken relative to toDir: "app.ini" gives ".", "/app.ini" gives "/", and "etc/app.ini" gives
    // "etc".
    const std::string parent = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(name.substr(0, slash));
    auto dir = statAt(toDir, parent.c_str());
    record({.What = DurableCall::Kind::Rename,
              .Dev = renamed->st_dev,
              .Ino = renamed->st_ino,
              .Directory = S_ISDIR(renamed->st_mode),
              .DirDev = dir ? dir->st_dev : 0,
              .DirIno = dir ? dir->st_ino : 0,
              .Path = name.starts_with('/') ? std::string(name) : pathOfFd(toDir) + "/" + std::string(name)});
  }
  return 0;
}

int Rename(const fs::path& from, const fs::path& to) {
  return RenameAt(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

Status SyncPath(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when path is a FIFO.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Fail(Error::FromErrno(errno, "open", path.native()));
  if (int err = SyncFd(fd.Get()); err != 0) return Fail(Error::FromErrno(err, "fsync", path.native()));
  return Ok();
}

Status SyncParent(const fs::path& path) {
  fs::path dir = path.parent_path();
  // A bare name such as "app.ini" has an empty parent, which open would reject with ENOENT.
  return SyncPath(dir.empty() ? fs::path(".") : dir);
}

DurableCallLog::DurableCallLog() {
  std::lock_guard l(logsMu);
  previous_ = current.exchange(this);
}

DurableCallLog::~DurableCallLog() {
  std::lock_guard l(logsMu);
  // Logs must end in the reverse order of their creation, or current would be set back to the
  // wrong one.
  current.store(previous_);
}

std::vector<DurableCall> DurableCallLog::Calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

void DurableCallLog::Add(DurableCall c) {
  std::function<void(const DurableCall&)> heard;
  {
    std::lock_guard l(mu_);
    calls_.push_back(c);
    heard = onCall_;
  }
  // Runs on a copy after mu_ is released, so the callback can itself use Calls or OnCall on this
  // log.
  if (heard) heard(c);
}

void DurableCallLog::OnCall(std::function<void(const DurableCall&)> fn) {
  std::lock_guard l(mu_);
  onCall_ = std::move(fn);
}

}  // namespace hovrel::base

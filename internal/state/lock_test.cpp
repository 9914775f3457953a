#include "internal/state/lock.hpp"

#include <cerrno>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/state/store.hpp"
#include "internal/testkit/tempdir.hpp"

extern char** environ;

namespace hovrel::state {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBusy = "state: another hovrel operation is already in progress";

// Runs fn in a forked child and returns its exit code.
template <class F>
int inChild(F fn) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LockTest, ExcludesOtherAcquisitionsUntilUnlocked) {
  testkit::TempDir tmp;
  Store store(tmp.path() / "var/lib/hovrel");
  const fs::path lockFile = store.BaseDir() / "hovrel.lock";

  auto held = store.Lock();
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_TRUE(fs::exists(lockFile));

  auto again = store.Lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), kBusy);
  EXPECT_TRUE(again.error().Is(kLockBusy));
  EXPECT_EQ(again.error().Cause(), nullptr);

  // 0: refused with exactly the busy text; 1: got the lock; 2: other error.
  int code = inChild([&] {
    auto l = store.Lock();
    if (l) return 1;
    return l.error().Message() == kBusy && l.error().Is(kLockBusy) ? 0 : 2;
  });
  EXPECT_EQ(code, 0);

  ASSERT_TRUE(held->Unlock());
  EXPECT_TRUE(fs::exists(lockFile));

  // Another process gets it now, and its exit releases it without Unlock.
  EXPECT_EQ(inChild([&] { return store.Lock() ? 0 : 1; }), 0);
  auto after = store.Lock();
  EXPECT_TRUE(after) << after.error().Message();
  EXPECT_TRUE(fs::exists(lockFile));
}

// The probe sees the lock held by this process or another, and never takes
// it: a second command trying the lock meanwhile is not turned away.
TEST(LockTest, LockHeldTellsWithoutTakingIt) {
  testkit::TempDir tmp;
  Store store(tmp.path() / "var/lib/hovrel");
  EXPECT_FALSE(store.LockHeld()) << "no lock file yet";
  {
    auto held = store.Lock();
    ASSERT_TRUE(held) << held.error().Message();
    EXPECT_TRUE(store.LockHeld());
    EXPECT_EQ(inChild([&] { return store.LockHeld() ? 0 : 1; }), 0) << "seen from another process";
  }
  EXPECT_FALSE(store.LockHeld()) << "released";
  // Held in a child that waits: the parent probes, then takes it once the child is gone.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto l = store.Lock();
    char c = l ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(store.LockHeld());
  ASSERT_EQ(::write(done[1], "x", 1), 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_FALSE(store.LockHeld());
  EXPECT_TRUE(store.Lock()) << "the probes left the lock free";
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST(LockTest, UnlockTwiceAndDestructorRelease) {
  testkit::TempDir tmp;
  Store store(tmp.path());
  {
    auto l = store.Lock();
    ASSERT_TRUE(l);
    EXPECT_TRUE(l->Held());
    EXPECT_TRUE(l->Unlock());
    EXPECT_FALSE(l->Held());
    EXPECT_TRUE(l->Unlock());
  }
  {
    auto l = store.Lock();
    ASSERT_TRUE(l);
    state::Lock moved = std::move(*l);
    EXPECT_FALSE(l->Held());
    EXPECT_TRUE(moved.Held());
    // The moved-from handle owns nothing: its destructor must not release.
    l = base::Result<state::Lock>(std::unexpected(base::Error("gone")));
    EXPECT_FALSE(store.Lock());
  }
  // Both handles are gone: the destructor released the lock.
  EXPECT_TRUE(store.Lock());
}

bool holdsFileOpen(pid_t pid, const fs::path& file) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    std::error_code lec;
    if (fs::read_symlink(e.path(), lec) == file) return true;
  }
  return false;
}

TEST(LockTest, CommandsStartedUnderTheLockDoNotInheritIt) {
  testkit::TempDir tmp;
  Store store(tmp.path());
  auto l = store.Lock();
  ASSERT_TRUE(l);

  // posix_spawn returns after the exec, so the child's descriptors are final.
  pid_t pid = 0;
  char arg0[] = "sleep";
  char arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);

  EXPECT_FALSE(holdsFileOpen(pid, fs::canonical(store.BaseDir() / "hovrel.lock")));
  ASSERT_TRUE(l->Unlock());
  auto again = store.Lock();
  EXPECT_TRUE(again) << again.error().Message();

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(LockTest, SetupFailures) {
  testkit::TempDir tmp;
  tmp.Write("file", "x");
  std::filesystem::create_directories(tmp.path() / "dirlock/hovrel.lock");
  const std::string root = tmp.path().native();
  struct Case {
    std::string name;
    fs::path base;
    std::string want;
  };
  const Case cases[] = {
      {"base under a file", tmp.path() / "file/state",
       "state: creating base dir: mkdir " + root + "/file: not a directory"},
      {"lock file is a directory", tmp.path() / "dirlock",
       "state: opening lock file: open " + root + "/dirlock/hovrel.lock: is a directory"},
  };
  for (const auto& c : cases) {
    auto l = Store(c.base).Lock();
    ASSERT_FALSE(l) << c.name;
    EXPECT_EQ(l.error().Message(), c.want) << c.name;
    EXPECT_NE(l.error().Cause(), nullptr) << c.name;
  }
}

}  // namespace
}  // namespace hovrel::state

/*
 * Checks TempDir against the real file system: path mapping, exact modes, removal of a locked tree
 * and the choice of parent directory. The locked-tree case puts the object in an inner scope so
 * that its destructor runs before the final check.
 */
#include "internal/testkit/tempdir.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace hovrel::testkit {
namespace {
namespace fs = std::filesystem;

TEST(TempDir, WritesReadsAndMapsAbsolutePathsUnderTheRoot) {
  TempDir dir;
  EXPECT_EQ(dir.path().filename().string().rfind("hovrel-test-", 0), 0u);

  fs::path ini = dir.Write("/etc/gitea/app.ini", "[server]\n", 0640);
  EXPECT_EQ(ini, dir.Under("/etc/gitea/app.ini"));
  EXPECT_EQ(ini, dir.path() / "etc/gitea/app.ini");
  EXPECT_EQ(dir.Read("etc/gitea/app.ini"), "[server]\n");
  EXPECT_EQ(dir.Mode("etc/gitea/app.ini"), 0640u);
  EXPECT_TRUE(dir.Exists("etc/gitea"));
  EXPECT_FALSE(dir.Exists("etc/missing"));

  // Rewriting a read-only file replaces content and mode; umask does not apply.
  dir.Write("bin/tool", "v1", 0444);
  dir.Write("bin/tool", "v2", 0777);
  EXPECT_EQ(dir.Read("bin/tool"), "v2");
  // Under a umask of 022, a mode passed through open alone would have come out as 0755.
  EXPECT_EQ(dir.Mode("bin/tool"), 0777u);

  EXPECT_THROW(dir.Under("relative/path"), std::runtime_error);
  EXPECT_THROW(dir.Read("nope"), std::runtime_error);
}

TEST(TempDir, RemovesEverythingEvenLockedDirectories) {
  fs::path root;
  {
    TempDir dir;
    root = dir.path();
    dir.Write("a/b/c/file", "x", 0400);
    dir.Write("a/other", "y", 0000);
    fs::create_symlink("/nonexistent", dir.Path("a/dangling"));
    EXPECT_TRUE(dir.Exists("a/dangling"));
    // Locked from the inside out: with a at 0000 first, an ordinary user could no longer reach
    // a/b.
    ASSERT_EQ(::chmod(dir.Path("a/b/c").c_str(), 0000), 0);
    ASSERT_EQ(::chmod(dir.Path("a/b").c_str(), 0500), 0);
    ASSERT_EQ(::chmod(dir.Path("a").c_str(), 0000), 0);

    // moved is destroyed first and deletes the tree; dir then has an empty path and does nothing.
    TempDir moved(std::move(dir));
    EXPECT_EQ(moved.path(), root);
  }
  EXPECT_FALSE(fs::exists(root));
}

TEST(TempDir, HonoursTmpdir) {
  TempDir outer;
  const char* old = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", outer.path().c_str(), 1);
  TempDir inner;
  if (old) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  EXPECT_EQ(inner.path().parent_path(), outer.path());
}

}  // namespace
}  // namespace hovrel::testkit

/*
 * Runs the path-based read, link check and change calls against real files, links and FIFOs in a
 * temporary directory. Refusals are compared by their full message, so the wording and the
 * operation named in it are part of what is tested. After a refused change through a link, the
 * target's mode is read again to show it was left alone.
 */
#include "internal/base/regularfile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/testkit/tempdir.hpp"

namespace hovrel::base {
namespace {

namespace fs = std::filesystem;

TEST(ReadRegularFile, ReadsFilesAndRefusesEverythingElse) {
  testkit::TempDir dir;
  const std::string file = dir.Write("key", "k\n").string();
  const std::string fifo = dir.Path("fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("key", dir.Path("link"));

  EXPECT_EQ(*ReadRegularFile(file), "k\n");
  // Below /tmp anyone could have planted the link: it is not followed.
  auto viaLink = ReadRegularFile(dir.Path("link"));
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().Message(), "open " + dir.Path("link").string() + ": too many levels of symbolic links");
  // A FIFO with no writer returns at once instead of blocking.
  for (const std::string& p : {fifo, dir.path().string(), std::string("/dev/zero")}) {
    auto r = ReadRegularFile(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().Message(), "open " + p + ": not a regular file");
  }
  auto missing = ReadRegularFile(dir.Path("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());

  // The limit is inclusive: exactly kRegularFileLimit bytes are read, and one byte more is
  // refused.
  dir.Write("big", std::string(kRegularFileLimit, 'x'));
  EXPECT_TRUE(ReadRegularFile(dir.Path("big")));
  const std::string over = dir.Write("over", std::string(kRegularFileLimit + 1, 'x')).string();
  auto big = ReadRegularFile(over);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "read " + over + ": file exceeds 1048576 bytes");
  EXPECT_TRUE(big.error().Is(kFileTooLong));

  // Which link a refused read met: the one at the name, or one on the way.
  fs::create_symlink(dir.path(), dir.Path("via"));
  EXPECT_TRUE(IsSymlinkAt(dir.Path("link")));
  // Here the link is on the way and the last name, key, is a regular file, so the answer is false.
  EXPECT_FALSE(IsSymlinkAt(dir.Path("via/key")));
  EXPECT_FALSE(IsSymlinkAt(file));
  EXPECT_FALSE(IsSymlinkAt(dir.Path("none")));
}

TEST(ChangeRegularFileNoFollow, ChangesTheFileAndNeverALinkOrAFifo) {
  testkit::TempDir dir;
  const std::string file = dir.Write("app.ini", "x\n", 0644).string();
  const std::string fifo = dir.Path("fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("app.ini", dir.Path("link"));
  const std::string link = dir.Path("link").string();
  // Reads the mode of the real file, set-id and sticky bits included, so that each step can check
  // what was changed.
  auto modeOf = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st.st_mode & 07777;
  };

  // The process's own group is used so that the change needs no root rights.
  ASSERT_TRUE(ChangeRegularFileNoFollow(file, {.Group = ::getgid(), .Mode = 0640}));
  EXPECT_EQ(modeOf(), 0640u);

  auto viaLink = ChangeRegularFileNoFollow(link, {.Mode = 0666});
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().Message(), "open " + link + ": too many levels of symbolic links");
  // The link points at app.ini, so following it would have left 0666 here.
  EXPECT_EQ(modeOf(), 0640u);

  auto onFifo = ChangeRegularFileNoFollow(fifo, {.Mode = 0600});
  ASSERT_FALSE(onFifo);
  EXPECT_EQ(onFifo.error().Message(), "chmod " + fifo + ": not a regular file");
  // The operation in the message follows the fields given: Mode alone reports chmod, Owner reports
  // chown.
  auto onDir = ChangeRegularFileNoFollow(dir.path(), {.Owner = ::getuid()});
  ASSERT_FALSE(onDir);
  EXPECT_EQ(onDir.error().Message(), "chown " + dir.path().string() + ": not a regular file");
}

}  // namespace
}  // namespace hovrel::base

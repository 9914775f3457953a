/*
 * Runs the swap and the restore against real files in a temporary directory, checking content,
 * mode and directory listing after success, and the error text and surviving files after failure.
 * The listings are what show that no download or rollback file is left behind.
 */
#include "internal/core/selfupdate/binary.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/testkit/ops/corefakes.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST(SwapBinaryTest, TheDownloadIsRunnableBeforeItTakesTheName) {
  testkit::TempDir dir;
  dir.Write("bin/hovrel", "old", 0755);
  dir.Write("bin/hovrel-download-1", "new", 0600);
  bool swapped = false;
  ASSERT_TRUE(swapBinary(dir.Path("bin/hovrel-download-1"), dir.Path("bin/hovrel"), swapped));
  EXPECT_TRUE(swapped);
  EXPECT_EQ(dir.Read("bin/hovrel"), "new");
  EXPECT_EQ(dir.Mode("bin/hovrel"), 0755u);
  EXPECT_THAT(testkit::DirEntries(dir.Path("bin")), ElementsAre("hovrel"));
}

// The first case fails at the chmod; the second passes chmod and sync on the real download and
// fails at the rename, because the directory "nowhere" does not exist.
TEST(SwapBinaryTest, FailuresBeforeTheRenameLeaveNothingToUndo) {
  testkit::TempDir dir;
  dir.Write("bin/hovrel", "old", 0755);
  dir.Write("bin/hovrel-download-1", "new", 0600);
  struct Case {
    std::string name;
    std::string downloaded, executable;
    std::string wantPrefix;
  };
  const std::vector<Case> cases = {
      {"the download is gone", dir.Path("bin/missing"), dir.Path("bin/hovrel"), "setting the binary mode: chmod "},
      {"the target cannot be replaced", dir.Path("bin/hovrel-download-1"), dir.Path("nowhere/hovrel"), "rename "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as true so that the check below proves swapBinary resets it even when its first step
    // fails.
    bool swapped = true;
    auto s = swapBinary(c.downloaded, c.executable, swapped);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().Message(), StartsWith(c.wantPrefix));
    EXPECT_FALSE(swapped);
    EXPECT_EQ(dir.Read("bin/hovrel"), "old");
  }
}

TEST(RestoreBinaryTest, PutsTheCopyBackAndNeverLeavesItsTempFile) {
  testkit::TempDir dir;
  dir.Write("bin/hovrel", "new", 0700);
  // Neither the copy's 0600 nor the target's 0700 is the expected mode, so the 0755 below can only
  // come from staging.
  dir.Write("saved/hovrel", "old", 0600);
  ASSERT_TRUE(restoreBinary(dir.Path("saved/hovrel"), dir.Path("bin/hovrel")));
  EXPECT_EQ(dir.Read("bin/hovrel"), "old");
  EXPECT_EQ(dir.Mode("bin/hovrel"), 0755u);
  EXPECT_THAT(testkit::DirEntries(dir.Path("bin")), ElementsAre("hovrel"));

  auto missing = restoreBinary(dir.Path("saved/gone"), dir.Path("bin/hovrel"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), StartsWith("reading the snapshot " + dir.Path("saved/gone").string() + ": "));
  // The not-found kind of the cause is still recognisable after the message has been wrapped.
  EXPECT_TRUE(missing.error().IsNotFound());

  // A directory in the target's place cannot be renamed over.
  fs::create_directories(dir.Path("bin/busy/x"));
  // Staging succeeds here and only Install fails, so the listing below shows the destructor
  // removing the temporary file.
  auto blocked = restoreBinary(dir.Path("saved/hovrel"), dir.Path("bin/busy"));
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().Message(), StartsWith("swapping in the rollback binary: rename "));
  EXPECT_THAT(testkit::DirEntries(dir.Path("bin")), ElementsAre("busy", "hovrel"));
}

}  // namespace
}  // namespace hovrel::core

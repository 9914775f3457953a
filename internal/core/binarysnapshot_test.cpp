#include "internal/core/binarysnapshot.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/dir.hpp"
#include "internal/core/core.hpp"
#include "internal/state/store.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::core {
namespace {

class Snapshots : public ::testing::Test {
 protected:
  std::shared_ptr<Core> coreWithStore(const std::filesystem::path& base) {
    Deps d;
    d.Store = std::make_shared<state::Store>(base);
    return Core::New(std::move(d));
  }
  // restoreBinarySnapshot into name of the directory rel, held as an
  // install holds the executable's directory.
  base::Status restoreInto(const std::filesystem::path& saved, std::string_view rel, std::string_view name) {
    auto held = base::Dir::Open(dir_.Path(rel));
    if (!held) return base::Fail(held.error());
    return restoreBinarySnapshot(saved.string(), *held, name);
  }
  testkit::TempDir dir_;
};

TEST_F(Snapshots, EachSnapshotIsANewCopyWithItsMode) {
  auto c = coreWithStore(dir_.Path("state"));
  auto bin = dir_.Write("usr/local/bin/gitea", "gitea v1.22", 0755);
  auto first = snapshotBinaryFile(*c, bin.string());
  auto second = snapshotBinaryFile(*c, bin.string());
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_NE(*first, *second);
  for (const auto& p : {*first, *second}) {
    EXPECT_TRUE(p.starts_with(dir_.Path("state/backups").string() + "/")) << p;
    EXPECT_TRUE(p.ends_with("/gitea")) << p;
    EXPECT_EQ(dir_.Read(p.substr(dir_.path().string().size())), "gitea v1.22");
    EXPECT_EQ(dir_.Mode(p.substr(dir_.path().string().size())), 0755u);
  }
}

// An executable that was a link (root's, into git's home, say) goes back as
// that link: a root-owned copy of what it pointed at would pass for a file
// only root can change, and root would run what git wrote.
TEST_F(Snapshots, ALinkGoesBackAsTheLinkItWas) {
  auto c = coreWithStore(dir_.Path("state"));
  auto real = dir_.Write("home/git/gitea", "git's gitea", 0755);
  std::filesystem::create_directories(dir_.Path("usr/local/bin"));
  const auto link = dir_.Path("usr/local/bin/gitea");
  std::filesystem::create_symlink(real, link);
  auto saved = snapshotBinaryFile(*c, link.string());
  ASSERT_TRUE(saved) << saved.error().Message();
  // The upgrade put root's own file in the link's place, then failed.
  std::filesystem::remove(link);
  dir_.Write("usr/local/bin/gitea", "new gitea", 0755);
  ASSERT_TRUE(restoreInto(*saved, "usr/local/bin", "gitea"));
  ASSERT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link), real);
  EXPECT_EQ(dir_.Read("usr/local/bin/gitea"), "git's gitea");
  EXPECT_FALSE(std::filesystem::exists(*saved)) << "what the link named was never copied";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path("usr/local/bin")),
                          std::filesystem::directory_iterator()),
            1)
      << "no temporary name is left";
}

TEST_F(Snapshots, SnapshotFailures) {
  auto c = coreWithStore(dir_.Path("state"));
  auto missing = dir_.Path("nope/gitea").string();
  auto st = snapshotBinaryFile(*c, missing);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("core: snapshotting " + missing + ": state: "))
      << st.error().Message();
  EXPECT_TRUE(st.error().IsNotFound());

  dir_.Write("file-not-dir", "x");
  auto blocked = coreWithStore(dir_.Path("file-not-dir"));
  st = snapshotBinaryFile(*blocked, dir_.Write("bin", "x", 0755).string());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("core: creating snapshot: state: "))
      << st.error().Message();
}

TEST_F(Snapshots, RestoreReplacesTheTargetWithMode0755) {
  auto saved = dir_.Write("backups/x/gitea", "old gitea", 0600);
  dir_.Write("bin/gitea", "new gitea", 0700);
  ASSERT_TRUE(restoreInto(saved, "bin", "gitea"));
  EXPECT_EQ(dir_.Read("bin/gitea"), "old gitea");
  EXPECT_EQ(dir_.Mode("bin/gitea"), 0755u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path("bin")), {}), 1);
  // A target that does not exist yet is created.
  ASSERT_TRUE(restoreInto(saved, "bin", "other"));
  EXPECT_EQ(dir_.Mode("bin/other"), 0755u);
}

TEST_F(Snapshots, RestoreFailuresLeaveTheTargetAlone) {
  auto saved = dir_.Write("backups/x/gitea", "old gitea", 0755);

  auto missingSaved = dir_.Path("backups/x/none").string();
  std::filesystem::create_directories(dir_.Path("bin"));
  auto st = restoreInto(missingSaved, "bin", "gitea");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "reading snapshot " + missingSaved + ": open " + missingSaved +
                                      ": no such file or directory");

  // The temporary file cannot be created where the target lives: the
  // held directory is gone.
  std::filesystem::create_directories(dir_.Path("absent"));
  auto gone = base::Dir::Open(dir_.Path("absent"));
  ASSERT_TRUE(gone);
  std::filesystem::remove(dir_.Path("absent"));
  st = restoreBinarySnapshot(saved.string(), *gone, "gitea");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "creating rollback temp file: open " +
                                      dir_.Path("absent").string() +
                                      "/hovrel-rollback-*: no such file or directory");

  // The rename fails: the target is a directory with content.
  dir_.Write("bin/gitea/keep", "kept");
  st = restoreInto(saved, "bin", "gitea");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("installing the restored binary: rename "))
      << st.error().Message();
  EXPECT_EQ(dir_.Read("bin/gitea/keep"), "kept");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path("bin")), {}), 1)
      << "no temporary file left behind";
}

}  // namespace
}  // namespace hovrel::core

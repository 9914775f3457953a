/*
 * Exercises Snapshot and Backup against real files in a temporary directory, with snapshots
 * obtained from a Store as an operation would get them. The tests compare full error texts, so a
 * change of wording in the copy or store code shows up here. Tests whose expected modes depend on
 * the umask pin it first. After refusals, several tests also look at the disk to see that nothing
 * was left behind or overwritten.
 */
#include "internal/state/snapshot.hpp"

#include <filesystem>
#include <regex>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/state/store.hpp"
#include "internal/testkit/files.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::state {
namespace {

using testkit::UmaskGuard;

namespace fs = std::filesystem;

// Uses lstat, so a link reports its own mode. A failed call returns 010000, one above the largest
// value the mask allows, so it cannot equal an expected mode.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 07777 + 1;
  return st.st_mode & 07777;
}


class SnapshotTest : public ::testing::Test {
 protected:
  Snapshot newSnapshot() {
    auto s = store.Snapshot();
    EXPECT_TRUE(s) << s.error().Message();
    return *s;
  }

  // Declared before store, whose initializer reads tmp.path(); members are built in this order.
  testkit::TempDir tmp;
  Store store{tmp.path() / "state"};
};

TEST_F(SnapshotTest, DirectoryNamedByBackupID) {
  UmaskGuard um(022);
  Snapshot a = newSnapshot();
  Snapshot b = newSnapshot();
  EXPECT_NE(a.Dir(), b.Dir());
  EXPECT_EQ(a.Dir().parent_path(), store.BaseDir() / "backups");
  // The second half is a 32-bit random number in decimal without leading zeros; its largest value,
  // 4294967295, has ten digits, hence one digit plus up to nine.
  const std::regex id(R"(\d{8}T\d{6}Z-(0|[1-9]\d{0,9}))");
  EXPECT_TRUE(std::regex_match(a.Dir().filename().string(), id)) << a.Dir();
  EXPECT_EQ(modeOf(a.Dir()), 0700u);
  EXPECT_EQ(modeOf(store.BaseDir() / "backups"), 0755u);
  EXPECT_TRUE(fs::is_empty(a.Dir()));
}

TEST_F(SnapshotTest, ModesIgnoreTheUmaskForFilesButNotForDirectories) {
  // The strictest usual mask, chosen to tell the two rules apart: a directory asked for with 0755
  // comes out 0700, whereas a file saved as 0644 would come out 0600 if its mode were left to the
  // mask.
  UmaskGuard um(077);
  tmp.Write("src/app.ini", "[server]\n", 0644);
  tmp.Write("tree/conf/app.ini", "x", 0640);
  // Set explicitly, past the umask, so that the 0700 expected of the copied directory can only
  // come from the mask and not from the source.
  fs::permissions(tmp.Path("tree/conf"), fs::perms(0755));
  Snapshot s = newSnapshot();

  auto file = s.Save(tmp.Path("src/app.ini"));
  ASSERT_TRUE(file) << file.error().Message();
  auto tree = s.SaveTree(tmp.Path("tree"));
  ASSERT_TRUE(tree) << tree.error().Message();
  auto secret = s.SaveBytes("secret.env", "TOKEN=1\n", 0600);
  ASSERT_TRUE(secret);
  auto unit = s.SaveBytes("gitea-runner.service", "[Unit]\n", 0644);
  ASSERT_TRUE(unit);

  EXPECT_EQ(modeOf(store.BaseDir() / "backups"), 0700u);
  EXPECT_EQ(modeOf(s.Dir()), 0700u);
  EXPECT_EQ(modeOf(*file), 0644u);
  EXPECT_EQ(modeOf(*secret), 0600u);
  EXPECT_EQ(modeOf(*unit), 0644u);
  EXPECT_EQ(modeOf(*tree / "conf"), 0700u);
  EXPECT_EQ(modeOf(*tree / "conf/app.ini"), 0640u);
}

TEST_F(SnapshotTest, SaveNeverOverwritesNorFollowsAPlantedLink) {
  tmp.Write("a/app.ini", "first");
  tmp.Write("b/app.ini", "second");
  fs::create_symlink(tmp.Path("a/app.ini"), tmp.Path("link.ini"));
  Snapshot s = newSnapshot();

  auto first = s.Save(tmp.Path("a/app.ini"));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, s.Dir() / "app.ini");

  // Both sources end in "app.ini" and so map to the same target. Exclusive creation makes the
  // second save fail and keeps the first one's bytes.
  auto second = s.Save(tmp.Path("b/app.ini"));
  ASSERT_FALSE(second);
  const std::string target = (s.Dir() / "app.ini").native();
  EXPECT_EQ(second.error().Message(), "state: creating " + target + ": open " + target + ": file exists");
  EXPECT_EQ(tmp.Read(fs::relative(*first, tmp.path()).native()), "first");

  // Below /tmp anyone could have planted the link: it is not followed.
  const std::string link = tmp.Path("link.ini").native();
  auto viaLink = s.Save(link);
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().Message(), "state: opening " + link + ": open " + link + ": too many levels of symbolic links");
}

TEST_F(SnapshotTest, SaveRefusesWhatIsNotARegularFile) {
  // With no writer on the FIFO, an ordinary blocking open for reading would hang the test here
  // instead of failing it.
  ASSERT_EQ(::mkfifo(tmp.Path("fifo").c_str(), 0644), 0);
  fs::create_directories(tmp.Path("dir"));
  Snapshot s = newSnapshot();
  const std::string root = tmp.path().native();
  struct Case {
    std::string name;
    fs::path src;
    std::string want;
  };
  // The last two cases fail on the name, before the source is opened: the last element of the one
  // is "..", and "/" has only itself as its last element.
  const Case cases[] = {
      {"fifo (must not block)", tmp.Path("fifo"),
       "state: copying " + root + "/fifo: state: " + root + "/fifo is not a regular file"},
      {"directory", tmp.Path("dir"),
       "state: copying " + root + "/dir: state: " + root + "/dir is not a regular file"},
      {"missing", tmp.Path("missing"),
       "state: opening " + root + "/missing: open " + root + "/missing: no such file or directory"},
      {"parent of the snapshot", s.Dir() / "..", "state: invalid snapshot name \"..\""},
      {"root", "/", "state: invalid snapshot name \"/\""},
  };
  for (const auto& c : cases) {
    auto r = s.Save(c.src);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
  // Checked once after the loop: no refusal may have left an empty or partial target.
  EXPECT_TRUE(fs::is_empty(s.Dir()));
}

TEST_F(SnapshotTest, SaveTreeKeepsLinksAndSkipsSpecialFiles) {
  tmp.Write("custom/conf/app.ini", "ini");
  tmp.Write("custom/public/robots.txt", "robots");
  // Three kinds of link are planted: one that resolves within the tree, one that dangles and one
  // that leads outside it. The checks below read the link text, since following it would not show
  // whether the link itself was kept.
  fs::create_symlink("conf/app.ini", tmp.Path("custom/link"));
  fs::create_symlink("../nowhere", tmp.Path("custom/dangling"));
  fs::create_symlink("/etc", tmp.Path("custom/outside"));
  ASSERT_EQ(::mkfifo(tmp.Path("custom/fifo").c_str(), 0644), 0);
  testkit::MakeSocket(tmp.Path("custom/gitea.sock"));
  Snapshot s = newSnapshot();

  auto tree = s.SaveTree(tmp.Path("custom"));
  ASSERT_TRUE(tree) << tree.error().Message();
  EXPECT_EQ(*tree, s.Dir() / "custom");
  EXPECT_EQ(tmp.Read(fs::relative(*tree / "conf/app.ini", tmp.path()).native()), "ini");
  EXPECT_EQ(tmp.Read(fs::relative(*tree / "public/robots.txt", tmp.path()).native()), "robots");
  EXPECT_EQ(fs::read_symlink(*tree / "link"), "conf/app.ini");
  EXPECT_EQ(fs::read_symlink(*tree / "dangling"), "../nowhere");
  EXPECT_EQ(fs::read_symlink(*tree / "outside"), "/etc");
  // symlink_status does not follow links, so even a dangling link left at this name would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(*tree / "fifo")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(*tree / "gitea.sock")));
}

TEST_F(SnapshotTest, SaveTreeOfALinkedRootSavesTheLink) {
  fs::create_directories(tmp.Path("real"));
  fs::create_symlink("real", tmp.Path("alias"));
  Snapshot s = newSnapshot();
  auto tree = s.SaveTree(tmp.Path("alias"));
  ASSERT_TRUE(tree) << tree.error().Message();
  // The saved link is relative and the snapshot has no "real" beside it, so it dangles there; only
  // its text can be compared.
  EXPECT_EQ(fs::read_symlink(*tree), "real");
}

TEST_F(SnapshotTest, SaveTreeFailures) {
  tmp.Write("plain", "x");
  fs::create_directories(tmp.Path("top"));
  Snapshot s = newSnapshot();
  const std::string root = tmp.path().native();
  struct Case {
    std::string name;
    fs::path src;
    std::string want;
  };
  // The name is checked before the source is examined, so "/" is refused as a name although it is
  // a directory.
  const Case cases[] = {
      {"plain file", tmp.Path("plain"), "state: " + root + "/plain is not a directory"},
      {"missing", tmp.Path("missing"),
       "state: stat " + root + "/missing: stat " + root + "/missing: no such file or directory"},
      {"parent of the snapshot", s.Dir() / "..", "state: invalid snapshot name \"..\""},
      {"root", "/", "state: invalid snapshot name \"/\""},
  };
  for (const auto& c : cases) {
    auto r = s.SaveTree(c.src);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
  EXPECT_TRUE(fs::is_empty(s.Dir()));
}

TEST_F(SnapshotTest, FailedTreeCopyLeavesNoPartialTree) {
  tmp.Write("custom/a.txt", "a");
  tmp.Write("custom/z.txt", "z");
  Snapshot s = newSnapshot();
  // "z.txt" is taken, so the copy fails after "a.txt" was written.
  tmp.Write(fs::relative(s.Dir() / "custom/z.txt", tmp.path()).native(), "taken");

  // The planted "custom" directory is entered rather than refused, which lets the copy get as far
  // as the file that is in its way.
  auto r = s.SaveTree(tmp.Path("custom"));
  ASSERT_FALSE(r);
  const std::string target = (s.Dir() / "custom/z.txt").native();
  EXPECT_EQ(r.error().Message(), "state: copying tree " + tmp.Path("custom").native() +
                                     ": state: creating " + target + ": open " + target +
                                     ": file exists");
  // The cleanup takes the whole "custom" entry, including the file planted beforehand, not just
  // what this copy wrote.
  EXPECT_FALSE(fs::exists(fs::symlink_status(s.Dir() / "custom")));
}

TEST_F(SnapshotTest, SaveBytes) {
  Snapshot s = newSnapshot();
  // SaveBytes creates no directories, so the one it writes into must be there first.
  fs::create_directories(s.Dir() / "units");

  // The "." and empty elements are dropped, which is why the returned path differs from the name
  // given.
  auto unit = s.SaveBytes("./units//gitea-runner.service", "[Unit]\n", 0644);
  ASSERT_TRUE(unit) << unit.error().Message();
  EXPECT_EQ(*unit, s.Dir() / "units/gitea-runner.service");
  EXPECT_EQ(tmp.Read(fs::relative(*unit, tmp.path()).native()), "[Unit]\n");

  const std::string dir = s.Dir().native();
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  // The first two names pass the check and fail when the file is opened. The rest are refused as
  // text: "units/.." is turned away at its "..", and "./" because no element remains after
  // cleaning.
  const Case cases[] = {
      {"existing name", "units/gitea-runner.service",
       "state: creating " + dir + "/units/gitea-runner.service: open " + dir +
           "/units/gitea-runner.service: file exists"},
      {"missing directory", "nodir/x",
       "state: creating " + dir + "/nodir/x: open " + dir + "/nodir/x: no such file or directory"},
      {"parent", "../x", "state: invalid snapshot name \"../x\""},
      {"climbing back out", "units/../../x", "state: invalid snapshot name \"units/../../x\""},
      {"dot-dot element", "units/..", "state: invalid snapshot name \"units/..\""},
      {"absolute", "/etc/passwd", "state: invalid snapshot name \"/etc/passwd\""},
      {"empty", "", "state: invalid snapshot name \"\""},
      {"the snapshot itself", "./", "state: invalid snapshot name \"./\""},
  };
  for (const auto& c : cases) {
    auto r = s.SaveBytes(c.input, "data", 0644);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
  EXPECT_EQ(tmp.Read(fs::relative(*unit, tmp.path()).native()), "[Unit]\n");
  // This is where "../x" would have landed: beside the snapshot, in the backups directory.
  EXPECT_FALSE(fs::exists(s.Dir().parent_path() / "x"));
}

TEST_F(SnapshotTest, ManifestMakesABackup) {
  // WriteManifest leaves its mode to the umask, unlike SaveBytes, so the 0644 expected below holds
  // only with a mask such as this one.
  UmaskGuard um(022);
  Snapshot s = newSnapshot();
  Backup b(s.Dir());
  auto missing = b.Manifest();
  ASSERT_FALSE(missing);
  const std::string path = (s.Dir() / "manifest.json").native();
  EXPECT_EQ(missing.error().Message(),
            "state: reading manifest of " + b.ID() + ": open " + path + ": no such file or directory");

  ASSERT_TRUE(s.WriteManifest(R"({"long":"first version"})"));
  // Shorter than the first manifest on purpose, 7 bytes after 24: without truncation the tail of
  // the old text would follow the new one.
  ASSERT_TRUE(s.WriteManifest(R"({"v":2})"));
  EXPECT_EQ(modeOf(path), 0644u);
  auto m = b.Manifest();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(*m, R"({"v":2})");
  EXPECT_EQ(b.ID(), s.Dir().filename().string());
}

}  // namespace
}  // namespace hovrel::state

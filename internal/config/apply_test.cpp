#include "internal/config/apply.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string_view>

#include "internal/config/schema/embedded.hpp"
#include "internal/testkit/root.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::config {
namespace {

namespace fs = std::filesystem;

// Modes must come out as intended whatever the caller's umask.
class ApplyTest : public ::testing::Test {
 protected:
  // With this mask a file merely opened with mode 0640 would end up as 0600 (0640 & ~077), so the
  // mode checks below fail unless the bits are set regardless of the umask.
  void SetUp() override { oldMask_ = ::umask(077); }
  void TearDown() override {
    ::umask(oldMask_);
    // Null selects the real rename again. Doing it here covers a test that stops at an ASSERT
    // while a failing rename is still installed.
    detail::SetRenameForTesting(nullptr);
  }

  // ASSERT macros cannot be used in a function that returns a value, so a parse failure is
  // recorded with EXPECT and an empty Document lets the test run on.
  static Document doc(std::string_view text) {
    auto d = ParseBytes(text);
    EXPECT_TRUE(d.has_value());
    return d ? *d : Document{};
  }

  testkit::TempDir dir_;

 private:
  mode_t oldMask_ = 0;
};

// Neither etc nor etc/gitea exists beforehand, so this also covers creating more than one
// directory level on the way to the file.
TEST_F(ApplyTest, NewFileGets0640AndNoBackup) {
  fs::path target = dir_.Path("etc/gitea/app.ini");
  auto backup = Apply(target, doc("[server]\nDOMAIN = x\n"));
  ASSERT_TRUE(backup.has_value()) << backup.error().Message();
  EXPECT_TRUE(backup->empty());
  EXPECT_EQ(dir_.Read("etc/gitea/app.ini"), "[server]\nDOMAIN = x\n");
  EXPECT_EQ(dir_.Mode("etc/gitea/app.ini"), 0640u);
  EXPECT_FALSE(dir_.Exists("etc/gitea/app.ini.bak"));
  EXPECT_FALSE(dir_.Exists("etc/gitea/app.ini.tmp"));
}

TEST_F(ApplyTest, ExistingFileKeepsItsModeAndIsBackedUp) {
  struct Case {
    mode_t mode;
    mode_t want;
  };
  // Apply carries over only the bits under 0777, so the set-group-ID bit of the last case is
  // dropped: 02640 & 0777 = 0640.
  for (Case c : {Case{0600, 0600}, Case{0644, 0644}, Case{02640, 0640}}) {
    SCOPED_TRACE(c.mode);
    // Each case gets its own directory; in a shared one, the files of the case before would
    // already be there.
    testkit::TempDir d;
    fs::path target = d.Write("app.ini", "OLD = 1\n", c.mode);
    auto backup = Apply(target, doc("NEW = 2\n"));
    ASSERT_TRUE(backup.has_value()) << backup.error().Message();
    EXPECT_EQ(*backup, d.Path("app.ini.bak"));
    EXPECT_EQ(d.Read("app.ini"), "NEW = 2\n");
    EXPECT_EQ(d.Mode("app.ini"), c.want);
    EXPECT_EQ(d.Read("app.ini.bak"), "OLD = 1\n");
    EXPECT_EQ(d.Mode("app.ini.bak"), c.want);
  }
}

// Truncating an existing file keeps its mode, so 0666 on either result would show that a leftover
// was reused instead of unlinked or renamed over.
TEST_F(ApplyTest, LeftoversAreReplacedNotReused) {
  fs::path target = dir_.Write("app.ini", "OLD = 1\n", 0600);
  dir_.Write("app.ini.bak", "stale backup\n", 0666);
  dir_.Write("app.ini.tmp", "stale temp\n", 0666);
  ASSERT_TRUE(Apply(target, doc("NEW = 2\n")).has_value());
  EXPECT_EQ(dir_.Read("app.ini.bak"), "OLD = 1\n");
  EXPECT_EQ(dir_.Mode("app.ini.bak"), 0600u);
  EXPECT_EQ(dir_.Mode("app.ini"), 0600u);
}

// Another account owns the directory and may plant anything at the names
// Apply reads or writes. What it plants at a name that is written over is
// replaced, not followed; what it plants at the live file fails the change
// at once, naming the file. The planted target keeps its bytes, owner and
// mode either way.
TEST_F(ApplyTest, PlantedFilesAreNeitherFollowedNorChanged) {
  enum class Plant { Link, HardLink, Fifo };
  struct Case {
    std::string name;
    std::string at;
    Plant plant;
    std::string wantErr;  // empty: the change goes through; {0}: app.ini
  };
  // The three plants at app.ini fail when Apply reads the live file. The others succeed for two
  // different reasons: the ".tmp" names are unlinked before a new file is created there, while
  // app.ini.bak is replaced by the rename from app.ini.bak.tmp.
  const std::vector<Case> cases = {
      {"link at app.ini", "app.ini", Plant::Link,
       "config: reading {0} for backup: open {0}: too many levels of symbolic links"},
      {"hard link at app.ini", "app.ini", Plant::HardLink,
       "config: reading {0} for backup: open {0}: file has 2 hard links"},
      {"FIFO at app.ini", "app.ini", Plant::Fifo, "config: reading {0} for backup: open {0}: not a regular file"},
      {"link at app.ini.bak", "app.ini.bak", Plant::Link, ""},
      {"hard link at app.ini.bak", "app.ini.bak", Plant::HardLink, ""},
      {"link at app.ini.bak.tmp", "app.ini.bak.tmp", Plant::Link, ""},
      {"hard link at app.ini.bak.tmp", "app.ini.bak.tmp", Plant::HardLink, ""},
      {"link at app.ini.tmp", "app.ini.tmp", Plant::Link, ""},
      {"hard link at app.ini.tmp", "app.ini.tmp", Plant::HardLink, ""},
      {"FIFO at app.ini.tmp", "app.ini.tmp", Plant::Fifo, ""},
  };
  // As root, the victim and app.ini belong to accounts of their own.
  const bool root = testkit::RunsAsRoot("owners kept apart from the writer's");
  // Distinct numbers show which file an owner was taken from. Without root the process can only
  // use its own ids, so the chown calls below still succeed but the owner checks can no longer
  // tell the files apart.
  const uid_t victimUID = root ? 1234 : ::geteuid(), appUID = root ? 4242 : ::geteuid();
  const gid_t victimGID = root ? 1235 : ::getegid(), appGID = root ? 4243 : ::getegid();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir d;
    // The mode 0604 differs from the 0640 of app.ini, so permission bits taken from the wrong file
    // would show in the checks.
    fs::path victim = d.Write("victim", "victim bytes\n", 0604);
    ASSERT_EQ(::chown(victim.c_str(), victimUID, victimGID), 0);
    fs::path target = d.Path("conf/app.ini");
    // When the plant goes to app.ini itself the name must stay free, because making a link or a
    // FIFO fails on a name that exists.
    if (c.at != "app.ini") {
      d.Write("conf/app.ini", "OLD = 1\n", 0640);
      ASSERT_EQ(::chown(target.c_str(), appUID, appGID), 0);
    }
    // Needed for the cases at app.ini, where nothing has been written under conf yet; for the
    // others the directory is already there and this does nothing.
    fs::create_directories(d.Path("conf"));
    fs::path planted = d.Path("conf/" + c.at);
    switch (c.plant) {
      case Plant::Link: fs::create_symlink(victim, planted); break;
      // The second name raises the victim's link count to 2, the number the expected message
      // quotes.
      case Plant::HardLink: fs::create_hard_link(victim, planted); break;
      case Plant::Fifo: ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0); break;
    }

    auto backup = Apply(target, doc("NEW = 2\n"));

    if (c.wantErr.empty()) {
      ASSERT_TRUE(backup.has_value()) << backup.error().Message();
      EXPECT_EQ(d.Read("conf/app.ini"), "NEW = 2\n");
      EXPECT_EQ(d.Read("conf/app.ini.bak"), "OLD = 1\n");
      for (const char* f : {"conf/app.ini", "conf/app.ini.bak"}) {
        struct stat st {};
        // lstat looks at the name itself, so a symbolic link left in place would fail the
        // regular-file check instead of being hidden by the file it points to.
        ASSERT_EQ(::lstat(d.Path(f).c_str(), &st), 0) << f;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
        // A count of 1 means the name has an inode of its own and is no longer a second name of
        // the victim.
        EXPECT_EQ(st.st_nlink, 1u) << f;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << f;
        EXPECT_EQ(st.st_uid, appUID) << f;
        EXPECT_EQ(st.st_gid, appGID) << f;
      }
    } else {
      ASSERT_FALSE(backup.has_value());
      EXPECT_EQ(backup.error().Message(), fmt::format(fmt::runtime(c.wantErr), target.string()));
      // Apply reads the live file before it writes anything, so a refusal at that point leaves
      // neither a backup nor a temporary file.
      EXPECT_FALSE(d.Exists("conf/app.ini.bak"));
      EXPECT_FALSE(d.Exists("conf/app.ini.tmp"));
    }
    // A hard link shares the victim's inode, so a write, chmod or chown made through the planted
    // name would be visible here.
    struct stat st {};
    ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
    EXPECT_EQ(d.Read("victim"), "victim bytes\n");
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(st.st_uid, victimUID);
    EXPECT_EQ(st.st_gid, victimGID);
  }
}

// The directory that holds app.ini is reached without following a link that
// its owner could have planted on the way.
TEST_F(ApplyTest, ALinkOnTheWayIsNotFollowed) {
  // The link leads to a directory with a readable app.ini, so following it would let Apply
  // succeed; the changed content and the new backup in elsewhere would then give it away.
  dir_.Write("elsewhere/app.ini", "OTHER = 1\n", 0600);
  fs::create_directories(dir_.Path("etc"));
  fs::create_symlink(dir_.Path("elsewhere"), dir_.Path("etc/gitea"));
  fs::path target = dir_.Path("etc/gitea/app.ini");
  auto backup = Apply(target, doc("NEW = 2\n"));
  ASSERT_FALSE(backup.has_value());
  // The "creating" prefix shows that the change stopped while opening the directory, before any
  // file in it was read.
  EXPECT_EQ(backup.error().Message(),
            fmt::format("config: creating {0}: mkdir {0}: too many levels of symbolic links",
                        dir_.Path("etc/gitea").string()));
  EXPECT_EQ(dir_.Read("elsewhere/app.ini"), "OTHER = 1\n");
  EXPECT_FALSE(dir_.Exists("elsewhere/app.ini.bak"));
}

TEST_F(ApplyTest, OwnersAreSetBeforeTheFilesTakeTheirNames) {
  if (!testkit::RunsAsRoot("giving a file away")) GTEST_SKIP() << "giving a file away needs root";
  // A new file gets the owner asked for; an existing one keeps its own, and
  // so does its backup.
  fs::path target = dir_.Path("conf/app.ini");
  ASSERT_TRUE(Apply(target, doc("A = 1\n"), {.Owner = 4242, .Group = 4243}).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4243u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // The file now belongs to ids other than those passed to the second Apply, which shows that the
  // owner argument counts only when no file exists.
  ASSERT_EQ(::chown(target.c_str(), 5000, 5001), 0);
  ASSERT_TRUE(Apply(target, doc("A = 2\n"), {.Owner = 4242, .Group = 4243}).has_value());
  for (const char* f : {"conf/app.ini", "conf/app.ini.bak"}) {
    ASSERT_EQ(::stat(dir_.Path(f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_uid, 5000u) << f;
    EXPECT_EQ(st.st_gid, 5001u) << f;
  }
  // The only backup comes from the second Apply, the first having found nothing to save, so it
  // holds "A = 1" with owner 5000 and group 5001, and Restore must bring back all three.
  ASSERT_TRUE(Restore(dir_.Path("conf/app.ini.bak"), target).has_value());
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 5000u);
  EXPECT_EQ(st.st_gid, 5001u);
  EXPECT_EQ(dir_.Read("conf/app.ini"), "A = 1\n");
}

// A backup swapped for something else before the rollback reads it is not
// restored; the live file stays as it is.
TEST_F(ApplyTest, RestoreRefusesAPlantedBackup) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& bak, const fs::path& victim)> plant;
    std::string want;  // {0}: the backup
  };
  const std::vector<Case> cases = {
      {"link", [](const fs::path& b, const fs::path& v) { fs::create_symlink(v, b); },
       "config: reading backup {0}: open {0}: too many levels of symbolic links"},
      {"hard link", [](const fs::path& b, const fs::path& v) { fs::create_hard_link(v, b); },
       "config: reading backup {0}: open {0}: file has 2 hard links"},
      {"FIFO", [](const fs::path& b, const fs::path&) { ASSERT_EQ(::mkfifo(b.c_str(), 0600), 0); },
       "config: reading backup {0}: open {0}: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir d;
    fs::path victim = d.Write("victim", "victim bytes\n", 0600);
    fs::path target = d.Write("app.ini", "LIVE = 1\n", 0640);
    fs::path bak = d.Path("app.ini.bak");
    c.plant(bak, victim);
    // Restore reads the backup in full before it opens the target's directory, so a refused backup
    // cannot have touched the live file.
    auto st = Restore(bak, target);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), fmt::format(fmt::runtime(c.want), bak.string()));
    EXPECT_EQ(d.Read("app.ini"), "LIVE = 1\n");
    EXPECT_EQ(d.Read("victim"), "victim bytes\n");
    EXPECT_EQ(d.Mode("victim"), 0600u);
  }
}

// errno must be set along with the non-zero return, since renameOver builds its error from it;
// EXDEV is what becomes "invalid cross-device link" in the expected messages.
int failRename(int, const char*, const char*) {
  errno = EXDEV;
  return -1;
}

// Fails only the rename onto the live file (or a restore target), not the
// one that puts a fresh backup in place.
int failRenameButBackup(int dir, const char* from, const char* to) {
  // Apply renames to app.ini.bak first and to app.ini second: the first name has the suffix and
  // gets a real renameat, the second does not and fails.
  if (std::string_view(to).ends_with(".bak")) return ::renameat(dir, from, dir, to);
  return failRename(dir, from, to);
}

// A failed backup write leaves the earlier backup and the live file as they
// were, with the error naming the backup, and no temporary file behind.
TEST_F(ApplyTest, FailedBackupKeepsTheEarlierOne) {
  struct Case {
    std::string name;
    std::function<void(testkit::TempDir&)> breakIt;
    std::string want;  // {0}: app.ini.bak, {1}: app.ini.bak.tmp
  };
  // In the first case a directory stands at the temporary name. Removing it fails with something
  // other than "not found", so writeFresh gives up before creating a file. In the second case the
  // temporary file is written and then fails to take its name.
  const Case cases[] = {
      {"the temporary file cannot be written",
       [](testkit::TempDir& d) { fs::create_directory(d.Path("app.ini.bak.tmp")); },
       "config: writing backup {0}: remove {1}: is a directory"},
      {"the rename into place fails",
       [](testkit::TempDir&) { detail::SetRenameForTesting(&failRename); },
       "config: writing backup {0}: rename {1} {0}: invalid cross-device link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir d;
    fs::path target = d.Write("app.ini", "CURRENT = 2\n", 0640);
    d.Write("app.ini.bak", "EARLIER = 1\n", 0640);
    c.breakIt(d);
    auto backup = Apply(target, doc("NEW = 3\n"));
    // Cleared right after the call, so that a case following this one starts with the real rename.
    detail::SetRenameForTesting(nullptr);
    ASSERT_FALSE(backup.has_value());
    EXPECT_EQ(backup.error().Message(),
              fmt::format(fmt::runtime(c.want), d.Path("app.ini.bak").string(),
                          d.Path("app.ini.bak.tmp").string()));
    EXPECT_EQ(d.Read("app.ini.bak"), "EARLIER = 1\n");
    EXPECT_EQ(d.Read("app.ini"), "CURRENT = 2\n");
    // The new content is written only once the backup is in place, so a failed backup means
    // app.ini.tmp was never created.
    EXPECT_FALSE(d.Exists("app.ini.tmp"));
    // In the first case the directory put there by the test is still standing, which is expected.
    // Only the second case has a temporary file to clean up, and renameOver removes it.
    if (!fs::is_directory(d.Path("app.ini.bak.tmp"))) {
      EXPECT_FALSE(d.Exists("app.ini.bak.tmp"));
    }
  }
}

TEST_F(ApplyTest, RenameFailureLeavesTheLiveFileAndNoTemp) {
  fs::path target = dir_.Write("app.ini", "OLD = 1\n", 0640);
  // The backup's rename goes through, so the failure falls on the second rename, after all content
  // has been written.
  detail::SetRenameForTesting(&failRenameButBackup);
  auto backup = Apply(target, doc("NEW = 2\n"));
  ASSERT_FALSE(backup.has_value());
  std::string tmp = target.string() + ".tmp";
  EXPECT_EQ(backup.error().Message(),
            fmt::format("config: renaming {} → {}: rename {} {}: invalid cross-device link", tmp,
                        target.string(), tmp, target.string()));
  // The error code is still reachable after Apply has wrapped the error in its own message.
  EXPECT_TRUE(backup.error().HasErrno(EXDEV));
  EXPECT_EQ(dir_.Read("app.ini"), "OLD = 1\n");
  EXPECT_FALSE(dir_.Exists("app.ini.tmp"));
  // The backup was already refreshed; the live file is what matters.
  EXPECT_EQ(dir_.Read("app.ini.bak"), "OLD = 1\n");
}

// Set accepts the value; the refusal comes from Bytes, which Apply calls before it opens or
// creates the directory, so nothing on disk has changed by then.
TEST_F(ApplyTest, UnwritableDocumentWritesNothing) {
  Document d;
  ASSERT_TRUE(d.Set("database", "PASSWD", "\"quoted\""));
  fs::path target = dir_.Path("app.ini");
  auto backup = Apply(target, d);
  ASSERT_FALSE(backup.has_value());
  EXPECT_EQ(backup.error().Message(),
            "config: serialising INI: value of [database] PASSWD would not read back unchanged");
  EXPECT_FALSE(dir_.Exists("app.ini"));
}

// The message names two paths: the directory Apply wanted, etc/gitea, and the component where the
// walk stopped, etc.
TEST_F(ApplyTest, ParentThatIsAFileFails) {
  dir_.Write("etc", "not a directory", 0644);
  fs::path target = dir_.Path("etc/gitea/app.ini");
  auto backup = Apply(target, doc("A = 1\n"));
  ASSERT_FALSE(backup.has_value());
  EXPECT_EQ(backup.error().Message(),
            fmt::format("config: creating {}: mkdir {}: not a directory",
                        dir_.Path("etc/gitea").string(), dir_.Path("etc").string()));
}

// Restore writes a copy of the backup and renames that copy over the target, which is why the
// backup survives and can be used again.
TEST_F(ApplyTest, RestorePutsTheBackupBack) {
  fs::path target = dir_.Write("app.ini", "OLD = 1\n", 0600);
  auto backup = Apply(target, doc("NEW = 2\n"));
  ASSERT_TRUE(backup.has_value());
  ASSERT_TRUE(fs::exists(*backup));
  auto st = Restore(*backup, target);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(dir_.Read("app.ini"), "OLD = 1\n");
  EXPECT_EQ(dir_.Mode("app.ini"), 0600u);
  EXPECT_EQ(dir_.Read("app.ini.bak"), "OLD = 1\n") << "the backup stays";
  EXPECT_FALSE(dir_.Exists("app.ini.tmp"));
}

TEST_F(ApplyTest, RestoreFailures) {
  fs::path target = dir_.Write("app.ini", "LIVE = 1\n", 0640);
  // An empty path is what Apply returns when no file existed, so a caller has to handle that
  // result itself and not pass it on.
  auto empty = Restore("", target);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "config: Restore called with empty backupPath");

  fs::path missing = dir_.Path("app.ini.bak");
  auto st = Restore(missing, target);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            fmt::format("config: reading backup {}: open {}: no such file or directory",
                        missing.string(), missing.string()));
  // Callers can still tell a missing backup from other failures, since the wrapped error keeps
  // answering IsNotFound.
  EXPECT_TRUE(st.error().IsNotFound());
  EXPECT_EQ(dir_.Read("app.ini"), "LIVE = 1\n");

  // From here on the file named by missing does exist, so the next Restore reads it and gets as
  // far as the rename.
  dir_.Write("app.ini.bak", "OLD = 1\n", 0600);
  detail::SetRenameForTesting(&failRename);
  auto renamed = Restore(missing, target);
  ASSERT_FALSE(renamed.has_value());
  std::string tmp = target.string() + ".tmp";
  EXPECT_EQ(renamed.error().Message(),
            fmt::format("config: renaming restore {} → {}: rename {} {}: invalid cross-device link",
                        tmp, target.string(), tmp, target.string()));
  EXPECT_EQ(dir_.Read("app.ini"), "LIVE = 1\n");
  EXPECT_FALSE(dir_.Exists("app.ini.tmp"));
}

// Every key Gitea's own example file sets must come back from a file that
// Apply wrote with exactly the value it had.
TEST_F(ApplyTest, ExampleFileRoundTripsThroughApply) {
  std::string_view example = schema::embedded::AppExample_1_27_0();
  // An empty example would make the comparison below meaningless, so it stops the test at once.
  ASSERT_FALSE(example.empty());

  // The example as shipped, and the same text with every commented-out
  // setting and header switched on, which covers far more value shapes.
  std::string enabled;
  // Takes one line at a time with its newline, so unchanged lines are copied exactly. Without a
  // final newline the last line runs to the end of the text, and pos jumps to the size to end the
  // loop.
  for (size_t pos = 0; pos < example.size();) {
    size_t nl = example.find('\n', pos);
    std::string_view line = example.substr(pos, nl == std::string_view::npos ? nl : nl + 1 - pos);
    pos = nl == std::string_view::npos ? example.size() : nl + 1;
    // ";KEY = v" becomes "KEY = v" and ";[name]" becomes "[name]". Lines starting with ";;" or ";
    // " stay comments, as does ";word" without an equals sign.
    bool setting = line.size() > 1 && line[0] == ';' && line[1] != ';' && line[1] != ' ' &&
                   (line[1] == '[' || line.find('=') != std::string_view::npos);
    enabled += setting ? line.substr(1) : line;
  }

  struct Source {
    std::string_view text;
    size_t atLeast;  // keys to compare, so a reader that drops lines fails
  };
  // The lower limits guard against a parser that loses the same lines on both passes: the two
  // results would then agree with each other while holding too few keys.
  for (Source src : {Source{example, 10}, Source{enabled, 700}}) {
    std::string_view text = src.text;
    auto source = ParseBytes(text);
    ASSERT_TRUE(source.has_value()) << source.error().Message();
    testkit::TempDir d;
    fs::path target = d.Path("app.ini");
    auto applied = Apply(target, *source);
    ASSERT_TRUE(applied.has_value()) << applied.error().Message();
    auto back = ParseBytes(d.Read("app.ini"));
    ASSERT_TRUE(back.has_value()) << back.error().Message();

    size_t compared = 0;
    // Sections and keys are compared as whole lists before the values, so an entry added by the
    // round trip is caught as well as one that is lost.
    EXPECT_EQ(back->Sections(), source->Sections());
    for (const std::string& sec : source->Sections()) {
      EXPECT_EQ(back->Keys(sec), source->Keys(sec)) << sec;
      for (const std::string& key : source->Keys(sec)) {
        EXPECT_EQ(back->Value(sec, key), source->Value(sec, key)) << "[" << sec << "] " << key;
        ++compared;
      }
    }
    EXPECT_GE(compared, src.atLeast);
  }
}

}  // namespace
}  // namespace hovrel::config

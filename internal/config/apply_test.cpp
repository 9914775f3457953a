#include "internal/config/apply.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string_view>

#include "internal/config/schema/embedded.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::config {
namespace {

namespace fs = std::filesystem;

// Modes must come out as intended whatever the caller's umask.
class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override { oldMask_ = ::umask(077); }
  void TearDown() override {
    ::umask(oldMask_);
    detail::SetRenameForTesting(nullptr);
  }

  static Document doc(std::string_view text) {
    auto d = ParseBytes(text);
    EXPECT_TRUE(d.has_value());
    return d ? *d : Document{};
  }

  testkit::TempDir dir_;

 private:
  mode_t oldMask_ = 0;
};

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
  for (Case c : {Case{0600, 0600}, Case{0644, 0644}, Case{02640, 0640}}) {
    SCOPED_TRACE(c.mode);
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

TEST_F(ApplyTest, LeftoversAreReplacedNotReused) {
  fs::path target = dir_.Write("app.ini", "OLD = 1\n", 0600);
  dir_.Write("app.ini.bak", "stale backup\n", 0666);
  dir_.Write("app.ini.tmp", "stale temp\n", 0666);
  ASSERT_TRUE(Apply(target, doc("NEW = 2\n")).has_value());
  EXPECT_EQ(dir_.Read("app.ini.bak"), "OLD = 1\n");
  EXPECT_EQ(dir_.Mode("app.ini.bak"), 0600u);
  EXPECT_EQ(dir_.Mode("app.ini"), 0600u);
}

TEST_F(ApplyTest, PlantedLinksAreNotFollowed) {
  fs::path target = dir_.Write("app.ini", "SECRET = s\n", 0600);
  fs::path victim = dir_.Write("victim", "untouched\n", 0644);
  fs::create_symlink(victim, dir_.Path("app.ini.bak"));
  fs::create_symlink(victim, dir_.Path("app.ini.tmp"));
  ASSERT_TRUE(Apply(target, doc("NEW = 2\n")).has_value());
  EXPECT_EQ(dir_.Read("victim"), "untouched\n");
  EXPECT_EQ(dir_.Mode("victim"), 0644u);
  EXPECT_FALSE(fs::is_symlink(dir_.Path("app.ini.bak")));
  EXPECT_EQ(dir_.Read("app.ini.bak"), "SECRET = s\n");
  EXPECT_EQ(dir_.Mode("app.ini.bak"), 0600u);
}

int failRename(const char*, const char*) {
  errno = EXDEV;
  return -1;
}

// Fails only the rename onto the live file (or a restore target), not the
// one that puts a fresh backup in place.
int failRenameButBackup(const char* from, const char* to) {
  if (std::string_view(to).ends_with(".bak")) return ::rename(from, to);
  return failRename(from, to);
}

// A failed backup write leaves the earlier backup and the live file as they
// were, with the error naming the backup, and no temporary file behind.
TEST_F(ApplyTest, FailedBackupKeepsTheEarlierOne) {
  struct Case {
    std::string name;
    std::function<void(testkit::TempDir&)> breakIt;
    std::string want;  // {0}: app.ini.bak, {1}: app.ini.bak.tmp
  };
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
    detail::SetRenameForTesting(nullptr);
    ASSERT_FALSE(backup.has_value());
    EXPECT_EQ(backup.error().Message(),
              fmt::format(fmt::runtime(c.want), d.Path("app.ini.bak").string(),
                          d.Path("app.ini.bak.tmp").string()));
    EXPECT_EQ(d.Read("app.ini.bak"), "EARLIER = 1\n");
    EXPECT_EQ(d.Read("app.ini"), "CURRENT = 2\n");
    EXPECT_FALSE(d.Exists("app.ini.tmp"));
    if (!fs::is_directory(d.Path("app.ini.bak.tmp"))) {
      EXPECT_FALSE(d.Exists("app.ini.bak.tmp"));
    }
  }
}

TEST_F(ApplyTest, RenameFailureLeavesTheLiveFileAndNoTemp) {
  fs::path target = dir_.Write("app.ini", "OLD = 1\n", 0640);
  detail::SetRenameForTesting(&failRenameButBackup);
  auto backup = Apply(target, doc("NEW = 2\n"));
  ASSERT_FALSE(backup.has_value());
  std::string tmp = target.string() + ".tmp";
  EXPECT_EQ(backup.error().Message(),
            fmt::format("config: renaming {} → {}: rename {} {}: invalid cross-device link", tmp,
                        target.string(), tmp, target.string()));
  EXPECT_TRUE(backup.error().HasErrno(EXDEV));
  EXPECT_EQ(dir_.Read("app.ini"), "OLD = 1\n");
  EXPECT_FALSE(dir_.Exists("app.ini.tmp"));
  // The backup was already refreshed; the live file is what matters.
  EXPECT_EQ(dir_.Read("app.ini.bak"), "OLD = 1\n");
}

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

TEST_F(ApplyTest, ParentThatIsAFileFails) {
  dir_.Write("etc", "not a directory", 0644);
  fs::path target = dir_.Path("etc/gitea/app.ini");
  auto backup = Apply(target, doc("A = 1\n"));
  ASSERT_FALSE(backup.has_value());
  EXPECT_EQ(backup.error().Message(),
            fmt::format("config: creating {}: mkdir {}: not a directory",
                        dir_.Path("etc/gitea").string(), dir_.Path("etc").string()));
}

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
  auto empty = Restore("", target);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "config: Restore called with empty backupPath");

  fs::path missing = dir_.Path("app.ini.bak");
  auto st = Restore(missing, target);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            fmt::format("config: reading backup {}: open {}: no such file or directory",
                        missing.string(), missing.string()));
  EXPECT_TRUE(st.error().IsNotFound());
  EXPECT_EQ(dir_.Read("app.ini"), "LIVE = 1\n");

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
  ASSERT_FALSE(example.empty());

  // The example as shipped, and the same text with every commented-out
  // setting and header switched on, which covers far more value shapes.
  std::string enabled;
  for (size_t pos = 0; pos < example.size();) {
    size_t nl = example.find('\n', pos);
    std::string_view line = example.substr(pos, nl == std::string_view::npos ? nl : nl + 1 - pos);
    pos = nl == std::string_view::npos ? example.size() : nl + 1;
    bool setting = line.size() > 1 && line[0] == ';' && line[1] != ';' && line[1] != ' ' &&
                   (line[1] == '[' || line.find('=') != std::string_view::npos);
    enabled += setting ? line.substr(1) : line;
  }

  struct Source {
    std::string_view text;
    size_t atLeast;  // keys to compare, so a reader that drops lines fails
  };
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

/*
 * Exercises the file helpers against a real file system, each test working in a temporary
 * directory of its own. A test writes or plants something, calls one helper, then checks what is
 * left on disk: content, exact mode and, where stray temp files matter, the sorted directory
 * listing. Failures are checked by errno as well as by message, since callers may rely on either.
 * Table-driven tests name the running case through SCOPED_TRACE and set up afresh whatever a case
 * changes.
 */
#include "internal/base/atomicfile.hpp"
#include "internal/base/durable.hpp"
#include "internal/testkit/durable.hpp"
#include "internal/testkit/tempdir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hovrel::base {
namespace {

using testkit::TempDir;
using testkit::UmaskGuard;

namespace fs = std::filesystem;

// Sorted because directory_iterator promises no order. Dot files are listed too, so a leftover
// temp file shows up as an extra name whatever its prefix.
std::vector<std::string> listDir(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// lstat describes a symlink itself, not the file it points to. The mask drops the file type and
// keeps the permission, set-id and sticky bits: a regular file's 0100644 becomes 0644.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A failed read is recorded as a non-fatal failure and gives "", so the calling test carries on to
// its other checks.
std::string contentOf(const fs::path& p) {
  auto r = ReadFile(p);
  EXPECT_TRUE(r) << r.error().Message();
  return r.value_or("");
}

TEST(WriteFile, ModeIsExactUnderRestrictiveUmask) {
  struct Case {
    std::string name;
    std::function<Status(const fs::path&, std::string_view, mode_t)> write;
  };
  const Case cases[] = {
      {"atomic", [](const fs::path& p, std::string_view d,
                    mode_t m) { return WriteFileAtomic(p, d, m); }},
      {"new", [](const fs::path& p, std::string_view d, mode_t m) { return WriteFileNew(p, d, m); }},
      {"new, fsynced",
       [](const fs::path& p, std::string_view d, mode_t m) { return WriteFileNew(p, d, m, true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path target = dir.path() / "app.ini";
    // Under this umask a mode handed only to open() would come out as 0644 & ~077 = 0600, so the
    // 0644 expected below shows that the mode was set explicitly.
    UmaskGuard umask(077);
    ASSERT_TRUE(c.write(target, "[server]\nDOMAIN = x\n", 0644));
    EXPECT_EQ(contentOf(target), "[server]\nDOMAIN = x\n");
    EXPECT_EQ(modeOf(target), 0644u);
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"app.ini"});
  }
}

TEST(WriteFileAtomic, ReplacesExistingTarget) {
  TempDir dir;
  fs::path target = dir.path() / "config";
  // Longer than its replacement, so an overwrite in place without truncation would leave a visible
  // tail. The second write also asks for another mode, which shows that the old file's mode is not
  // inherited.
  ASSERT_TRUE(WriteFileAtomic(target, "old content that is longer", 0600));
  ASSERT_TRUE(WriteFileAtomic(target, "new", 0640));
  EXPECT_EQ(contentOf(target), "new");
  EXPECT_EQ(modeOf(target), 0640u);
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"config"});
}

// What each option syncs, heard through the durable-call seam: the new file
// before its rename, the directory after it; by default both.
TEST(WriteFileAtomic, SyncOptionsAndOwner) {
  struct Case {
    std::optional<bool> fsyncFile, fsyncDir;  // none: the default
    bool wantFileUnsynced, wantDirUnsynced;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, false},
      {false, false, true, true},
      {true, false, false, true},
      {false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "fsyncFile=" << c.fsyncFile.value_or(-1) << " fsyncDir="
                                    << c.fsyncDir.value_or(-1));
    TempDir dir;
    fs::path target = dir.path() / "f";
    // Our own ids, so the chown works whether or not the tests run as root.
    AtomicWriteOptions opts{.uid = ::getuid(), .gid = ::getgid()};
    if (c.fsyncFile) opts.fsyncFile = *c.fsyncFile;
    if (c.fsyncDir) opts.fsyncDir = *c.fsyncDir;
    // Made before the write so that the write's own calls are recorded.
    DurableCallLog log;
    ASSERT_TRUE(WriteFileAtomic(target, "data", 0600, opts));
    EXPECT_EQ(contentOf(target), "data");
    auto gaps = testkit::UndurableReplaces(log.Calls());
    if (!c.wantFileUnsynced && !c.wantDirUnsynced) {
      // The message is evaluated only when the expectation fails, and then gaps holds an entry, so
      // front() has something to return.
      EXPECT_TRUE(gaps.empty()) << testkit::Describe(gaps.front(), target);
      continue;
    }
    // One replace gives one entry however many syncs it lacks: with both options off, the single
    // gap carries both flags.
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(gaps[0].Path, target.string());
    EXPECT_EQ(gaps[0].FileUnsynced, c.wantFileUnsynced);
    EXPECT_EQ(gaps[0].DirUnsynced, c.wantDirUnsynced);
  }
}

TEST(WriteFileAtomic, FailureLeavesNoTempFile) {
  TempDir root;
  fs::path dirTarget = root.path() / "is-a-dir";
  fs::create_directories(dirTarget);
  fs::path missingDir = root.path() / "missing";

  struct Case {
    std::string name;
    fs::path target;
    std::string wantPrefix;
    int wantErrno;
  };
  // The two cases fail at opposite ends of the write. Renaming onto a directory fails once the
  // temp file is complete, so that file must be removed; a missing parent fails before there is a
  // temp file. Messages are compared by prefix because the temp name ends in a random part.
  const Case cases[] = {
      {"target is a directory", dirTarget,
       "rename " + (root.path() / "is-a-dir.tmp-").string(), EISDIR},
      {"directory missing", missingDir / "f", "open " + (missingDir / "f.tmp-").string(), ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = WriteFileAtomic(c.target, "data", 0644);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with(c.wantPrefix)) << st.error().Message();
    EXPECT_TRUE(st.error().HasErrno(c.wantErrno)) << st.error().Message();
    // The parent's listing catches a temp file left beside the target, and also a "missing"
    // directory created on the way. The next check catches one moved into the target directory.
    EXPECT_EQ(listDir(root.path()), std::vector<std::string>{"is-a-dir"});
    EXPECT_TRUE(fs::is_empty(dirTarget));
  }
}

TEST(WriteFileAtomicSteps, NamesTheFailedStepAndItsTempFile) {
  TempDir root;
  fs::create_directories(root.path() / "units" / "gitea.service");
  struct Case {
    std::string name;
    fs::path target;
    WriteStep want;
    std::string wantTempPrefix;
  };
  const Case cases[] = {
      {"rename onto a directory", root.path() / "units" / "gitea.service", WriteStep::Rename,
       (root.path() / "units" / ".gitea.service.").string()},
      {"no directory for the temp file", root.path() / "missing" / "gitea.service", WriteStep::Create,
       (root.path() / "missing" / ".gitea.service.").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The prefix stands in for the default "gitea.service.tmp-", so the temp name begins with a
    // dot and its random part follows directly.
    auto st = WriteFileAtomicSteps(c.target, "x", 0644, {.tempPrefix = ".gitea.service."});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().step, c.want);
    EXPECT_TRUE(st.error().temp.string().starts_with(c.wantTempPrefix)) << st.error().temp;
    // The path in the failure and the one in the message must agree, so a caller wording its own
    // error names the same file.
    EXPECT_TRUE(st.error().err.Message().find(st.error().temp.string()) != std::string::npos)
        << st.error().err.Message();
    EXPECT_FALSE(fs::exists(st.error().temp));
  }
}

TEST(MkdirAll, CreatesMissingParentsAndAcceptsExistingOnes) {
  TempDir root;
  // MkdirAll leaves the umask in force, so it is cleared here to make the requested modes the ones
  // found on disk.
  UmaskGuard umask(0);
  const fs::path deep = root.path() / "a" / "b" / "c";
  ASSERT_TRUE(MkdirAll(deep, 0750));
  EXPECT_EQ(modeOf(root.path() / "a"), 0750u);
  EXPECT_EQ(modeOf(deep), 0750u);
  EXPECT_TRUE(MkdirAll(deep, 0700)) << "an existing directory is fine";
  EXPECT_EQ(modeOf(deep), 0750u) << "and left as it is";
  const fs::path slashed = root.path() / "x" / "y/";
  ASSERT_TRUE(MkdirAll(slashed, 0755)) << "a trailing slash names the same directory";
  EXPECT_EQ(modeOf(root.path() / "x" / "y"), 0755u);

  fs::path file = root.path() / "file";
  ASSERT_TRUE(WriteFileNew(file, "", 0644));
  // With "file" the obstacle is the last component, with "file/sub" it is a parent. Both must name
  // the component that is in the way, so the expected message is the same although the requested
  // paths differ.
  for (const fs::path& p : {file, file / "sub"}) {
    SCOPED_TRACE(p);
    auto st = MkdirAll(p, 0755);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "mkdir " + file.string() + ": not a directory");
    EXPECT_TRUE(st.error().HasErrno(ENOTDIR));
  }
}

TEST(WriteFileAtomic, NeverFollowsSymlinkAtTempName) {
  struct Case {
    std::string name;
    bool victimExists;
  };
  // The dangling link needs its own case: an open with O_CREAT but without O_EXCL would follow it
  // and create the victim, where nothing existed to be overwritten.
  const Case cases[] = {{"existing victim", true}, {"dangling link", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path victim = dir.path() / "victim";
    if (c.victimExists) {
      ASSERT_TRUE(WriteFileNew(victim, "precious", 0600));
    }
    fs::path planted = dir.path() / "target.tmp-fixed";
    fs::create_symlink(victim, planted);

    // A fixed temp name makes it possible to plant the link beforehand; a random one could not be
    // foreseen.
    auto st = WriteFileAtomic(dir.path() / "target", "attacker-chosen?", 0644,
                              {.tempName = "target.tmp-fixed"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "open " + planted.string() + ": file exists");
    EXPECT_TRUE(st.error().HasErrno(EEXIST));
    EXPECT_TRUE(fs::is_symlink(planted));  // not ours to remove
    EXPECT_FALSE(fs::exists(dir.path() / "target"));
    if (c.victimExists) {
      EXPECT_EQ(contentOf(victim), "precious");
      EXPECT_EQ(modeOf(victim), 0600u);
    } else {
      // symlink_status does not follow links, so this holds only if nothing at all, not even
      // another link, was made at the victim's path.
      EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
    }
  }
}

TEST(WriteFileNew, RefusesExistingFile) {
  TempDir dir;
  fs::path p = dir.path() / "lock";
  ASSERT_TRUE(WriteFileNew(p, "first", 0600));
  // Content and mode both differ from the first write, so a refusal that had already truncated the
  // file or changed its mode would show below.
  auto st = WriteFileNew(p, "second", 0644);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open " + p.string() + ": file exists");
  EXPECT_TRUE(st.error().HasErrno(EEXIST));
  EXPECT_EQ(contentOf(p), "first");
  EXPECT_EQ(modeOf(p), 0600u);
}

TEST(ReadFile, ErrorsKeepErrno) {
  TempDir dir;
  fs::path missing = dir.path() / "missing";
  auto r = ReadFile(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open " + missing.string() + ": no such file or directory");
  EXPECT_TRUE(r.error().IsNotFound());

  // A directory can be opened for reading and fails only when read, hence "read" rather than
  // "open" in the message.
  r = ReadFile(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read " + dir.path().string() + ": is a directory");
  EXPECT_TRUE(r.error().HasErrno(EISDIR));
}

TEST(ReadFile, ReadsLargeContent) {
  TempDir dir;
  fs::path p = dir.path() / "big";
  std::string data;
  // Running numbers make each stretch of the data different, so a lost, repeated or swapped block
  // would break the comparison; a single repeated character would show only a wrong length.
  for (int i = 0; data.size() < 300000; ++i) data += std::to_string(i) + ',';
  ASSERT_TRUE(WriteFileAtomic(p, data, 0600));
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 300,000
  // characters.
  EXPECT_TRUE(contentOf(p) == data);
}

TEST(ReadFile, CappedReadRefusesWhatIsLonger) {
  TempDir dir;
  fs::path p = dir.path() / "f";
  ASSERT_TRUE(WriteFileAtomic(p, std::string(100, 'x'), 0600));
  // The cap is inclusive: 100 bytes pass a cap of 100 and fail one of 99, with an error instead of
  // a shortened result.
  EXPECT_EQ(*ReadFile(p, 100), std::string(100, 'x'));
  auto over = ReadFile(p, 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "read " + p.string() + ": file exceeds 99 bytes");
}

}  // namespace
}  // namespace hovrel::base

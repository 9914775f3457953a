/*
 * Exercises the held-directory layer on real files: each test builds a small tree in a temporary
 * directory, puts something hostile or awkward where an operation is about to act, runs it, and
 * compares the tree with facts taken beforehand. Most checks are tables of cases whose varied
 * results are reduced to a Status and then to a short word. Swaps in the middle of a tree walk or
 * a write go through process-wide hooks, which a test sets before the call and clears right after
 * it. Tests that change owners or mount a file system need root. A victim file with its own owner
 * and content shows whether an operation was led astray.
 */
#include "internal/base/dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/dir_internal.hpp"
#include "internal/base/regularfile.hpp"
#include "internal/base/tree.hpp"
#include "internal/testkit/files.hpp"
#include "internal/testkit/root.hpp"
#include "internal/testkit/smalldisk.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::base {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

constexpr uid_t kOther = 4242;  // the account root must never hand a victim to
// Differs from both root and kOther, so a victim handed to either of them shows up as a changed
// owner.
constexpr uid_t kVictimOwner = 7777;

// Handing files to other accounts needs root. CI runs the suite as root, so
// there a missing root is a failure, not a reason to skip.
bool haveRoot() { return testkit::RunsAsRoot("what a change of owner does"); }

using Facts = testkit::FileFacts;
// Content, owner, group and mode in one comparable value; a directory has "<dir>" in place of
// content. The tests also call it on names that hold nothing and compare the results.
Facts factsOf(const fs::path& p) { return testkit::FactsOf(p); }

// Sorted because directory_iterator promises no order, so that callers can compare the whole
// listing and notice a stray temporary file as well as a missing name.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Whether any regular file below dir holds the victim's bytes.
bool holdsVictimBytes(const fs::path& dir) {
  // symlink_status looks at the entry itself. A copied link that points to the victim is no leak
  // and must not count as one, and a copy that was never made counts as holding nothing.
  if (!fs::exists(fs::symlink_status(dir))) return false;
  // A file copy leaves a single file at the name, a tree copy a directory; both are handled so
  // that callers need not know which operation ran.
  if (fs::is_regular_file(fs::symlink_status(dir))) return factsOf(dir).bytes == "precious";
  if (!fs::is_directory(fs::symlink_status(dir))) return false;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // is_regular_file follows a link, so the is_symlink test is what keeps a link to the victim
    // from being taken for its bytes.
    if (e.is_regular_file() && !e.is_symlink() && factsOf(e.path()).bytes == "precious") return true;
  }
  return false;
}

// Reduces a result to the word the tables hold. The layer's own refusals are matched by identity
// and three errnos by their text. Anything else comes back as the full message, which matches no
// table entry and so shows up in the failed comparison.
std::string outcome(const Status& s) {
  if (s) return "ok";
  const Error& e = s.error();
  if (e.Is(kNotRegularFile)) return "not regular";
  if (e.Is(kSeveralLinks)) return "several links";
  for (int err : {ELOOP, EEXIST, ENOTDIR}) {
    if (e.HasErrno(err)) return Error::FromErrno(err).Message();
  }
  return e.Message();
}

// Drops the value and keeps only success or the error, so that operations with different result
// types fit the same table column. A Dir or a descriptor in the result is closed with it.
template <class T>
Status statusOf(const Result<T>& r) {
  if (r) return Ok();
  return Fail(r.error());
}

template <class F>
Status statusOf(const std::expected<void, F>& r) {
  if (r) return Ok();
  return Fail(r.error().Err);
}

// Throws instead of asserting, because the ASSERT macros can only be used in functions that return
// void; GoogleTest reports the exception as a failure of the running test.
Dir mustOpen(const fs::path& p) {
  auto d = Dir::Open(p);
  if (!d) throw std::runtime_error(d.error().Message());
  return std::move(*d);
}

// A planted entry at the name an operation is about to act on, the way an
// account that owns the directory can plant it at any moment.
enum Plant { kLink, kFifo, kHardLink, kSwappedDir, kPlants };
// Indexed by Plant, as is Case::want, so a new plant needs an entry here, one in each row's want
// and a branch in the switch, all in the enum's order. kPlants is the count and no plant itself.
const char* const kPlantNames[] = {"link", "FIFO", "hard link", "swapped intermediate directory"};

// Runs each operation against each of the four plants in a fresh tree. The result must match the
// table, and whatever the result, the victim and its directory must be as they were.
TEST(HeldDirectory, PlantedEntriesAreRefusedOrNotFollowed) {
  if (!haveRoot()) GTEST_SKIP() << "needs root";
  const std::string loop = "too many levels of symbolic links";
  const std::string exists = "file exists";
  const std::string notDir = "not a directory";
  // Holds references because a Dir can be moved but not copied; both directories live in the loop
  // body, longer than the call that uses them.
  struct Env {
    const Dir& place;  // the other account's directory
    const Dir& out;    // root's own
    std::string name;  // "name", or "sub/name" through the swapped directory
    fs::path path;     // the same as one path
  };
  struct Case {
    std::string op;
    std::function<Status(const Env&)> run;
    std::string want[kPlants];
  };
  // Unlike the victim in owner, group and mode (7777, 0640), so a change that reached it through a
  // plant could not go unnoticed.
  const FileChange change{.Owner = kOther, .Group = kOther, .Mode = 0666};
  // The columns follow Plant. Writes and removals act on the name, so they succeed on the first
  // three plants and merely replace or unlink them. Operations that create something new report
  // that the name is taken. Reads and file changes refuse each plant for its own reason. The last
  // column is the same in each row: there the link stands in the middle of the name, where no
  // operation may pass it.
  const Case cases[] = {
      {"read", [](const Env& e) { return statusOf(e.place.ReadFile(e.name)); },
       {loop, "not regular", "several links", loop}},
      {"read by path", [](const Env& e) { return statusOf(ReadRegularFile(e.path)); },
       {loop, "not regular", "several links", loop}},
      {"read and stat", [](const Env& e) { return statusOf(e.place.ReadFileAndStat(e.name)); },
       {loop, "not regular", "several links", loop}},
      {"write", [](const Env& e) { return e.place.WriteFile(e.name, "new", 0666, {.uid = kOther, .gid = kOther}); },
       {"ok", "ok", "ok", loop}},
      {"write by path",
       [](const Env& e) { return WriteFileAtomic(e.path, "new", 0666, {.uid = kOther, .gid = kOther}); },
       {"ok", "ok", "ok", loop}},
      {"write new", [](const Env& e) { return e.place.WriteNewFile(e.name, "new", 0666, {.Owner = kOther}); },
       {exists, exists, exists, loop}},
      {"write new by path", [](const Env& e) { return WriteFileNew(e.path, "new", 0666); },
       {exists, exists, exists, loop}},
      {"change file", [&](const Env& e) { return e.place.ChangeFile(e.name, change); },
       {loop, "not regular", "several links", loop}},
      {"change file by path", [&](const Env& e) { return ChangeRegularFileNoFollow(e.path, change); },
       {loop, "not regular", "several links", loop}},
      {"change directory", [&](const Env& e) { return e.place.ChangeDir(e.name, change); },
       {loop, notDir, notDir, loop}},
      {"open directory", [](const Env& e) { return statusOf(e.place.OpenDir(e.name)); },
       {loop, notDir, notDir, loop}},
      {"make directory",
       [](const Env& e) { return statusOf(e.place.MakeDir(e.name, {.Mode = 0777, .Owner = kOther})); },
       {exists, exists, exists, loop}},
      {"make directories",
       [](const Env& e) { return statusOf(e.place.MakeDirs(e.name + "/deeper", {.Mode = 0777, .Owner = kOther})); },
       {loop, notDir, notDir, loop}},
      {"make directories by path",
       [](const Env& e) { return statusOf(Dir::OpenOrCreate(e.path / "deeper", {.Mode = 0777, .Owner = kOther})); },
       {loop, notDir, notDir, loop}},
      {"stat", [](const Env& e) { return statusOf(e.place.Stat(e.name)); }, {"ok", "ok", "ok", loop}},
      {"copy tree out of it",
       [](const Env& e) { return statusOf(CopyTree(e.place, e.name, e.out, "copy", {.Owner = kOther})); },
       {"ok", "ok", "several links", loop}},
      {"copy tree into it",
       [](const Env& e) {
         // The roles are reversed here: root's own out/tree is the source and the planted name the
         // destination. A tree copy neither merges into nor replaces what it finds, so a plant
         // stops it with EEXIST.
         return statusOf(CopyTree(e.out, "tree", e.place, e.name, {.Owner = kOther, .RootMode = 0777}));
       },
       {exists, exists, exists, loop}},
      {"copy file out of it", [](const Env& e) { return statusOf(CopyFile(e.place, e.name, e.out, "copy")); },
       {loop, "not regular", "several links", loop}},
      {"copy file into it",
       [](const Env& e) {
         // The source is the file written under out/tree in the setup below. Owner 4242 and mode
         // 0666 would show on the victim if the destination were opened through the plant.
         return statusOf(CopyFile(e.out, "tree/file", e.place, e.name, {.Mode = 0666, .Owner = kOther}));
       },
       {exists, exists, exists, loop}},
      {"remove", [](const Env& e) { return e.place.Remove(e.name); }, {"ok", "ok", "ok", loop}},
      {"remove tree", [](const Env& e) { return RemoveTree(e.place, e.name); }, {"ok", "ok", "ok", loop}},
      {"remove tree by path", [](const Env& e) { return RemoveAll(e.path); }, {"ok", "ok", "ok", loop}},
  };
  // The tree is rebuilt for each pair, since a write or a removal uses up its plant.
  for (const Case& c : cases) {
    for (int plant = 0; plant < kPlants; ++plant) {
      SCOPED_TRACE(c.op + ", " + kPlantNames[plant]);
      TempDir t;
      // The file is called "name" like the entry acted on, so that "sub/name", followed through
      // the swapped directory, would hit exactly this victim.
      const fs::path victim = t.Write("victim/name", "precious", 0640);
      ASSERT_EQ(::chown(victim.c_str(), kVictimOwner, kVictimOwner), 0);
      ASSERT_EQ(::chmod(t.Path("victim").c_str(), 0750), 0);
      t.Write("out/tree/file", "root's own");
      // Left in root's hands on purpose: the way to it leads through a directory that others can
      // write, which is enough to make RootOnly false. The links planted below are root's too and
      // must still be refused.
      fs::create_directories(t.Path("place"));
      const fs::path at = t.Path("place/name");
      std::string name = "name";
      switch (plant) {
        case kLink:
          fs::create_symlink(victim, at);
          break;
        case kFifo:
          ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
          break;
        case kHardLink:
          fs::create_hard_link(victim, at);
          break;
        // Nothing is put at place/name in this case. The link stands one level higher, and the
        // operation is given the longer name that leads through it.
        case kSwappedDir:
          fs::create_symlink(t.Path("victim"), t.Path("place/sub"));
          name = "sub/name";
          break;
      }
      // Taken after planting, so that a later difference can only come from the operation under
      // test.
      const Facts before = factsOf(victim);
      const Facts dirBefore = factsOf(t.Path("victim"));
      Dir place = mustOpen(t.Path("place"));
      Dir out = mustOpen(t.Path("out"));
      const Status s = c.run(Env{place, out, name, t.Path("place") / name});
      // The short word decides the comparison; the full message is added so that a failure tells
      // which path and step were involved.
      EXPECT_EQ(outcome(s), c.want[plant]) << (s ? "" : s.error().Message());
      EXPECT_EQ(factsOf(victim), before);
      // The directory is checked as well as the file, because an operation led through place/sub
      // could change its mode, leave a temporary in it or remove the victim's name without
      // altering the file's content.
      EXPECT_EQ(factsOf(t.Path("victim")), dirBefore);
      EXPECT_EQ(namesIn(t.Path("victim")), std::vector<std::string>{"name"});
      EXPECT_FALSE(holdsVictimBytes(t.Path("out/copy")));
      if (plant == kLink) {
        // A write replaces the link and a removal removes it; neither
        // leaves the target's name pointing anywhere new.
        if (fs::exists(fs::symlink_status(at)) && !fs::is_symlink(at)) {
          EXPECT_NE(factsOf(at).bytes, "precious");
        }
      }
    }
  }
}

// The same plants, swapped in while a tree walk runs: after a directory was
// listed, before its entries are handled.
TEST(HeldDirectory, EntriesSwappedDuringATreeWalkAreNotFollowed) {
  // Removal and copying share the cases. Both work from a list of names that the swap has just
  // made stale, so they must look at each entry again when they reach it.
  if (!haveRoot()) GTEST_SKIP() << "needs root";
  struct Case {
    std::string name;
    std::string swapped;  // below "place/tree"
    std::function<void(const fs::path& at, const fs::path& victim)> swap;
    std::string wantCopy;
  };
  const Case cases[] = {
      {"directory for a link", "sub",
       [](const fs::path& at, const fs::path& victim) {
         // The link leads to the directory that holds the victim. A walk that still took "sub" for
         // a directory would copy victim/name, or delete it.
         fs::remove_all(at);
         fs::create_symlink(victim.parent_path(), at);
       },
       "ok"},  // listed as a directory, then met as a link: copied as a link
      {"file for a hard link", "file",
       [](const fs::path& at, const fs::path& victim) {
         // The planted name is now the victim's second link, so its link count is 2 and the copy
         // refuses to read it. Removing it only takes this name away.
         fs::remove(at);
         fs::create_hard_link(victim, at);
       },
       "several links"},
      {"file for a FIFO", "file",
       [](const fs::path& at, const fs::path&) {
         // A plain open for reading would wait here for a writer and hang the test, so finishing
         // at all is part of what is checked.
         fs::remove(at);
         ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
       },
       "ok"},
  };
  for (const Case& c : cases) {
    for (bool remove : {false, true}) {
      SCOPED_TRACE(c.name + (remove ? ", removing" : ", copying"));
      TempDir t;
      const fs::path victim = t.Write("victim/name", "precious", 0640);
      ASSERT_EQ(::chown(victim.c_str(), kVictimOwner, kVictimOwner), 0);
      t.Write("place/tree/file", "git's");
      t.Write("place/tree/sub/inner", "git's too");
      fs::create_directories(t.Path("out"));
      const Facts before = factsOf(victim);
      Dir place = mustOpen(t.Path("place"));
      Dir out = mustOpen(t.Path("out"));
      const fs::path tree = t.Path("place/tree");
      // The hook is called for each directory the walk lists; comparing with the top of the tree
      // limits the swap to the moment after that one was read. It captures locals of this
      // iteration by reference, so it must be cleared before they go out of scope.
      detail::SetTreeHookForTesting([&](const fs::path& dir) {
        if (dir == tree) c.swap(tree / c.swapped, victim);
      });
      Status s = remove ? RemoveTree(place, "tree")
                        : statusOf(CopyTree(place, "tree", out, "copy", {.Owner = kOther, .Group = kOther}));
      detail::SetTreeHookForTesting(nullptr);
      // Removal is expected to succeed in all three cases, because it unlinks whatever stands at
      // the name without opening a file's content.
      EXPECT_EQ(outcome(s), remove ? "ok" : c.wantCopy) << (s ? "" : s.error().Message());
      EXPECT_EQ(factsOf(victim), before);
      EXPECT_EQ(namesIn(t.Path("victim")), std::vector<std::string>{"name"});
      EXPECT_FALSE(holdsVictimBytes(t.Path("out")));
      if (remove) {
        // Checked with symlink_status so that a leftover link whose target is gone would still be
        // noticed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
      } else if (!s) {
        // Only the copy that meets the hard link gets here. The out directory must be empty,
        // without even a partial "copy".
        EXPECT_TRUE(namesIn(t.Path("out")).empty()) << "a failed copy leaves nothing";
      }
    }
  }
}

// Links are followed only where root alone could have planted them. Below
// /tmp nothing qualifies, so the test holds its directory as root's alone,
// which is what a walk from "/" through root-only directories yields.
TEST(HeldDirectory, LinksAreFollowedOnlyWhereRootAlonePlantedThem) {
  if (!haveRoot()) GTEST_SKIP() << "needs root";
  TempDir t;
  t.Write("top/real/file", "reached");
  fs::create_directories(t.Path("top/theirs"));
  ASSERT_EQ(::chmod(t.Path("top").c_str(), 0755), 0);
  // Relative, so it is resolved from the held directory and keeps its standing as root's alone;
  // the absolute link below starts again from "/".
  fs::create_symlink("real", t.Path("top/root-link"));
  fs::create_symlink(t.Path("top/real"), t.Path("top/absolute-link"));
  fs::create_symlink("real/file", t.Path("top/file-link"));
  fs::create_symlink("real", t.Path("top/their-link"));
  // lchown changes the link itself. chown would follow it and hand over top/real, and the link
  // would remain root's.
  ASSERT_EQ(::lchown(t.Path("top/their-link").c_str(), kOther, kOther), 0);
  // This link stays root's while its directory goes to another account on the next line, so the
  // refusal can only come from the directory.
  fs::create_symlink("../real", t.Path("top/theirs/root-link"));
  ASSERT_EQ(::chown(t.Path("top/theirs").c_str(), kOther, kOther), 0);
  // Also gives real/file a second link. The cases that read it through root-link and file-link
  // therefore succeed only as long as the directory reached still counts as root's alone.
  fs::create_hard_link(t.Path("top/real/file"), t.Path("top/real/hard"));
  Dir top = detail::TrustForTesting(mustOpen(t.Path("top")));
  ASSERT_TRUE(top.RootOnly());

  struct Case {
    std::string name;
    std::function<Status()> run;
    std::string want;
  };
  const Case cases[] = {
      {"root's link in root's directory", [&] { return statusOf(top.OpenDir("root-link")); }, "ok"},
      {"and on the way to a file", [&] { return statusOf(top.ReadFile("root-link/file")); }, "ok"},
      {"and as the file read", [&] { return statusOf(top.ReadFile("file-link")); }, "ok"},
      // The target is walked from "/" again, through /tmp, which anyone
      // can write: the directories on the way are no links, but a hard
      // link met beyond /tmp is refused.
      {"an absolute target", [&] { return statusOf(top.OpenDir("absolute-link")); }, "ok"},
      {"a hard link beyond it", [&] { return statusOf(top.ReadFile("absolute-link/hard")); }, "several links"},
      {"a hard link in root's directory", [&] { return statusOf(top.ReadFile("real/hard")); }, "ok"},
      {"another account's link", [&] { return statusOf(top.OpenDir("their-link")); },
       "too many levels of symbolic links"},
      {"root's link below another account's directory", [&] { return statusOf(top.OpenDir("theirs/root-link")); },
       "too many levels of symbolic links"},
      {"a change never follows one", [&] { return top.ChangeFile("file-link", {.Mode = 0600}); },
       "too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = c.run();
    EXPECT_EQ(outcome(s), c.want) << (s ? "" : s.error().Message());
  }
  // "ok" in the table only says that some file was read; the content proves it was the link's
  // target.
  EXPECT_EQ(*top.ReadFile("file-link"), "reached");

  // A directory that group or others can write is no longer root's alone.
  ASSERT_EQ(::chmod(t.Path("top").c_str(), 0775), 0);
  // Opened anew because a Dir keeps the answer it was built with: top would go on reporting true
  // after the chmod. This walk starts at "/" and judges the real directories.
  auto opened = Dir::Open(t.Path("top"));
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->RootOnly());
  auto hard = opened->ReadFile("real/hard");
  ASSERT_FALSE(hard);
  // The two links are real/file and real/hard. The same read succeeded above through top, so the
  // difference lies in the directory and not in the file.
  EXPECT_EQ(hard.error().Message(),
            "open " + t.Path("top/real/hard").string() + ": file has 2 hard links");
  EXPECT_TRUE(hard.error().Is(kSeveralLinks));
}

// The counterpart of the refusals: links that the system itself provides must still work when a
// path is resolved from "/".
TEST(HeldDirectory, OpeningFromTheTopFollowsTheSystemsOwnLinks) {
  if (!haveRoot()) GTEST_SKIP() << "needs root";
  // /proc/self and /proc/self/cwd are root's links in root's directories.
  auto cwd = Dir::Open("/proc/self/cwd");
  ASSERT_TRUE(cwd) << cwd.error().Message();
  struct stat want {};
  ASSERT_EQ(::stat(".", &want), 0);
  auto got = cwd->StatSelf();
  ASSERT_TRUE(got);
  // The inode number identifies a directory only within one file system, so the device is compared
  // too.
  EXPECT_EQ(got->st_ino, want.st_ino);
  EXPECT_EQ(got->st_dev, want.st_dev);
  EXPECT_TRUE(Dir::Open("/")->RootOnly());
}

// Needs no root, since it looks only at wording and errno.
TEST(HeldDirectory, ErrorsNameThePathAndKeepTheErrno) {
  TempDir t;
  t.Write("etc/app.ini", "x");
  Dir etc = mustOpen(t.Path("etc"));
  const std::string root = t.path().string();
  struct Case {
    std::string name;
    std::function<Status()> run;
    std::string want;
    int wantErrno;
  };
  // The message names the whole path asked for, even when an earlier component is the one missing
  // ("none" in none/deeper). Directory creation is the exception and names the component in the
  // way. A climbing or absolute name is refused as invalid although "../etc/app.ini" would lead
  // back to an existing file, and the path shown is the plain joining of both parts, hence
  // "/etc/etc/passwd".
  const Case cases[] = {
      {"missing directory", [&] { return statusOf(Dir::Open(t.Path("etc/none/deeper"))); },
       "open " + root + "/etc/none/deeper: no such file or directory", ENOENT},
      {"missing file", [&] { return statusOf(etc.ReadFile("none")); },
       "open " + root + "/etc/none: no such file or directory", ENOENT},
      {"missing file by path", [&] { return statusOf(ReadRegularFile(t.Path("none/app.ini"))); },
       "open " + root + "/none/app.ini: no such file or directory", ENOENT},
      {"a file on the way", [&] { return statusOf(etc.ReadFile("app.ini/x")); },
       "open " + root + "/etc/app.ini/x: not a directory", ENOTDIR},
      {"a name climbing out", [&] { return statusOf(etc.ReadFile("../etc/app.ini")); },
       "open " + root + "/etc/../etc/app.ini: invalid argument", EINVAL},
      {"an absolute name", [&] { return statusOf(etc.ReadFile("/etc/passwd")); },
       "open " + root + "/etc/etc/passwd: invalid argument", EINVAL},
      {"a file in the way of mkdir -p", [&] { return statusOf(etc.MakeDirs("app.ini/sub", DirAttrs{})); },
       "mkdir " + root + "/etc/app.ini: not a directory", ENOTDIR},
      {"removing what is not there", [&] { return etc.Remove("none"); },
       "remove " + root + "/etc/none: no such file or directory", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = c.run();
    // Must stop the test here, because reading the error of a successful result is undefined.
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.want);
    EXPECT_TRUE(s.error().HasErrno(c.wantErrno));
  }
}

TEST(HeldDirectory, WritesSetOwnerAndModeOnTheDescriptor) {
  if (!haveRoot()) GTEST_SKIP() << "needs root";
  // Under this umask a mode given only at creation would lose its group and other bits: 0640 and
  // 0644 would both become 0600. The exact modes below show that it is set again on the
  // descriptor.
  testkit::UmaskGuard umask(077);
  TempDir t;
  // The old file has mode 0600 and root as owner, so the next check also shows that a replacement
  // takes nothing over from it.
  t.Write("etc/app.ini", "old", 0600);
  Dir etc = mustOpen(t.Path("etc"));
  ASSERT_TRUE(etc.WriteFile("app.ini", "new", 0640, {.fsyncDir = true, .uid = kOther, .gid = kOther}));
  EXPECT_EQ(factsOf(t.Path("etc/app.ini")), (Facts{"new", kOther, kOther, 0640}));
  // No Group is given, so the file keeps the one it was created with, 0 here. The change that
  // follows leaves out the owner in the same way, and it stays 4242.
  ASSERT_TRUE(etc.WriteNewFile("marker", "m", 0644, {.Fsync = true, .Owner = kOther}));
  EXPECT_EQ(factsOf(t.Path("etc/marker")), (Facts{"m", kOther, 0, 0644}));
  ASSERT_TRUE(etc.ChangeFile("marker", {.Group = kOther, .Mode = 0600}));
  EXPECT_EQ(factsOf(t.Path("etc/marker")), (Facts{"m", kOther, kOther, 0600}));
  // The full listing shows that the write left no temporary behind.
  EXPECT_EQ(namesIn(t.Path("etc")), (std::vector<std::string>{"app.ini", "marker"}));

  auto read = etc.ReadFileAndStat("app.ini");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Data, "new");
  EXPECT_EQ(read->Stat.st_uid, kOther);

  ASSERT_TRUE(etc.Rename("marker", etc, "marker.bak"));
  EXPECT_EQ(namesIn(t.Path("etc")), (std::vector<std::string>{"app.ini", "marker.bak"}));
  // The content "new" has 3 bytes, one over the cap. The error says "read" and not "open", as the
  // file itself was acceptable.
  auto big = etc.ReadFile("app.ini", 2);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "read " + t.Path("etc/app.ini").string() + ": file exceeds 2 bytes");
}

// Each failed step of a new file is named, and nothing of it stays.
TEST(HeldDirectory, NewFileStepsNameTheStepThatFailed) {
  TempDir t;
  t.Write("d/taken", "old", 0600);
  Dir d = mustOpen(t.Path("d"));
  auto taken = d.WriteNewFileSteps("taken", "new", 0600);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().step, WriteStep::Create);
  // A new file is written under its own name, so the failure gives that name where WriteFile would
  // give its temporary.
  EXPECT_EQ(taken.error().temp, t.Path("d/taken"));
  EXPECT_EQ(taken.error().err.Message(), "open " + t.Path("d/taken").string() + ": file exists");
  // The cleanup after a failure must not touch a file that was there before the call.
  EXPECT_EQ(t.Read("d/taken"), "old");

  // A missing parent directory also counts as a failure of the Create step; only the errno tells
  // it apart from a taken name.
  auto missing = d.WriteNewFileSteps("nope/x", "new", 0600);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step, WriteStep::Create);
  EXPECT_TRUE(missing.error().err.IsNotFound());

  ASSERT_TRUE(d.WriteNewFileSteps("y", "new", 0640));
  EXPECT_EQ(t.Read("d/y"), "new");
}

TEST(HeldDirectory, MakeDirsCreatesWhatIsMissingAndOwnsOnlyThat) {
  if (!haveRoot()) GTEST_SKIP() << "needs root";
  testkit::UmaskGuard umask(077);
  TempDir t;
  fs::create_directories(t.Path("var/lib"));
  // Set explicitly because the umask above leaves directories made by the standard library at
  // 0700.
  ASSERT_EQ(::chmod(t.Path("var/lib").c_str(), 0755), 0);
  std::vector<fs::path> made;
  auto d = Dir::OpenOrCreate(t.Path("var/lib/gitea/custom"), {.Mode = 0750, .Owner = kOther, .Group = kOther}, &made);
  ASSERT_TRUE(d) << d.error().Message();
  // Outermost first, and only what was missing: var/lib existed and is not listed.
  EXPECT_EQ(made, (std::vector<fs::path>{t.Path("var/lib/gitea"), t.Path("var/lib/gitea/custom")}));
  EXPECT_EQ(factsOf(t.Path("var/lib")), (Facts{"<dir>", 0, 0, 0755}));
  EXPECT_EQ(factsOf(t.Path("var/lib/gitea")), (Facts{"<dir>", kOther, kOther, 0750}));
  EXPECT_EQ(d->Path(), t.Path("var/lib/gitea/custom"));
  ASSERT_TRUE(d->WriteNewFile("x", "", 0600));
  EXPECT_TRUE(fs::exists(t.Path("var/lib/gitea/custom/x")));

  made.clear();
  // The trailing slash names the same directory. It exists, so nothing is reported as made and the
  // 0700 asked for is not applied. The list is cleared beforehand because the call appends to it.
  auto again = Dir::OpenOrCreate(t.Path("var/lib/gitea/custom/"), {.Mode = 0700}, &made);
  ASSERT_TRUE(again);
  EXPECT_TRUE(made.empty());
  EXPECT_EQ(factsOf(t.Path("var/lib/gitea/custom")).mode, 0750u);

  // With the umask of 077, 0711 would come out as 0700 if it were left to mkdir alone.
  auto mkdir = d->MakeDir("conf", {.Mode = 0711});
  ASSERT_TRUE(mkdir);
  EXPECT_EQ(factsOf(t.Path("var/lib/gitea/custom/conf")).mode, 0711u);
  ASSERT_TRUE(d->ChangeDir("conf", {.Owner = kOther, .Mode = 0700}));
  EXPECT_EQ(factsOf(t.Path("var/lib/gitea/custom/conf")), (Facts{"<dir>", kOther, 0, 0700}));
  // Acts through the descriptor obtained when the directory was made, whereas ChangeDir above
  // looked it up by name; both reach the same directory.
  ASSERT_TRUE(mkdir->Change({.Mode = 0750}));
  EXPECT_EQ(factsOf(t.Path("var/lib/gitea/custom/conf")).mode, 0750u);
}

// What another account that can write the directory may have done to the
// name of a file root made there, before root gives it its final name.
struct Swap {
  std::string name;
  std::function<void(const fs::path& at, const fs::path& victim)> plant;
  // Decides which error is expected: ENOENT where the name is empty, kNotOurFile otherwise.
  bool missing;  // the name then holds nothing
  // Tells apart the one case where the inode matches and only the link count is wrong. Rename and
  // removal refuse it, while reopening accepts it.
  bool sameFile;  // the name still holds the file, under a second name too
};
// Shared by the rename and removal test and the write test, so a swap added here is tried against
// both.
const std::vector<Swap>& swaps() {
  static const std::vector<Swap> all = {
      {"removed", [](const fs::path& at, const fs::path&) { fs::remove(at); }, true, false},
      {"replaced by a file",
       [](const fs::path& at, const fs::path&) {
         fs::remove(at);
         std::ofstream(at) << "planted";
       },
       false, false},
      {"replaced by a link",
       [](const fs::path& at, const fs::path& victim) {
         fs::remove(at);
         fs::create_symlink(victim, at);
       },
       false, false},
      {"given a second name", [](const fs::path& at, const fs::path&) { fs::create_hard_link(at, at.string() + "-2"); },
       false, true},
  };
  return all;
}

// Runs as any user, since the swaps need only write access to the directory.
TEST(HeldDirectory, RenameAndRemoveActOnlyWhileTheNameHoldsTheFile) {
  for (const Swap& c : swaps()) {
    SCOPED_TRACE(c.name);
    TempDir t;
    t.Write("victim", "precious", 0600);
    t.Write("d/target", "old", 0755);
    Dir d = mustOpen(t.Path("d"));
    auto open = [&](const std::string& name) {
      // O_EXCL makes sure the descriptor belongs to a file created here. It stays open during the
      // swap, so the planted file cannot be given the same inode number and pass for it.
      return Fd(::openat(d.Descriptor(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    };
    Fd mine = open("tmp");
    ASSERT_TRUE(mine);
    c.plant(t.Path("d/tmp"), t.Path("victim"));
    const Facts left = factsOf(t.Path("d/tmp"));

    // Starts as true so that the check below proves the call itself set it to false.
    bool renamed = true;
    Status s = d.RenameOpened(mine, "tmp", "target", renamed);
    ASSERT_FALSE(s);
    EXPECT_FALSE(renamed);
    const std::string both = t.Path("d/tmp").string() + " " + t.Path("d/target").string();
    // Both paths open the message, as in a failed rename; where something else stands at the name,
    // the temporary's path is repeated to say which of the two is wrong.
    EXPECT_EQ(s.error().Message(), "rename " + both + ": " +
                                       (c.missing ? "no such file or directory"
                                                  : t.Path("d/tmp").string() + " is no longer the file hovrel created"));
    EXPECT_EQ(s.error().Is(kNotOurFile), !c.missing);
    EXPECT_EQ(factsOf(t.Path("d/target")), (Facts{"old", ::geteuid(), ::getegid(), 0755}));
    EXPECT_EQ(factsOf(t.Path("d/tmp")), left) << "what stands at the name is left alone";
    EXPECT_EQ(factsOf(t.Path("victim")).bytes, "precious");

    Status r = d.RemoveOpened(mine, "tmp");
    // A second name does not stop reopening, because that only asks whether the name holds the
    // same file. The removal just above insists on a single link and fails.
    EXPECT_EQ(d.ReopenReadOnly(mine, "tmp").has_value(), c.sameFile);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().IsNotFound(), c.missing);
    EXPECT_EQ(factsOf(t.Path("d/tmp")), left);

    // The file itself, untouched, takes the name and can be taken back.
    // A read-only descriptor taken while the name still holds it does as well.
    Fd fresh = open("fresh");
    auto pin = d.ReopenReadOnly(fresh, "fresh");
    ASSERT_TRUE(pin) << pin.error().Message();
    // Closes the descriptor open for writing. From here on the read-only one alone keeps the inode
    // in use and identifies the file.
    fresh.Reset();
    ASSERT_TRUE(d.RenameOpened(*pin, "fresh", "target", renamed));
    EXPECT_TRUE(renamed);
    // The new file is empty and the old target held "old", so empty content shows that the
    // replacement took place.
    EXPECT_EQ(factsOf(t.Path("d/target")).bytes, "");
    // The file is known by its inode and not by its name, so the descriptor taken under "fresh"
    // still matches under "target".
    ASSERT_TRUE(d.RemoveOpened(*pin, "target"));
    EXPECT_FALSE(fs::exists(t.Path("d/target")));
  }
}

TEST(HeldDirectory, AWriteWhoseTemporaryWasSwappedFails) {
  for (const Swap& c : swaps()) {
    SCOPED_TRACE(c.name);
    TempDir t;
    t.Write("victim", "precious", 0600);
    t.Write("d/app.ini", "old", 0640);
    Dir d = mustOpen(t.Path("d"));
    fs::path temp;
    Facts left;
    // The temporary's name has a random part, so the test learns it here. The hook runs after the
    // file is written and closed and before the rename, the last moment at which a swap could slip
    // in.
    detail::SetWriteHookForTesting([&](const fs::path& p) {
      temp = p;
      c.plant(p, t.Path("victim"));
      left = factsOf(p);
    });
    auto w = d.WriteFileSteps("app.ini", "new", 0644);
    detail::SetWriteHookForTesting(nullptr);

    ASSERT_FALSE(w);
    // The data was written without trouble; the swap is only discovered when the temporary should
    // take its final name.
    EXPECT_EQ(w.error().step, WriteStep::Rename);
    EXPECT_EQ(w.error().err.Is(kNotOurFile), !c.missing);
    // The old app.ini keeps its content and its mode 0640, so a failed write leaves the previous
    // file in use.
    EXPECT_EQ(factsOf(t.Path("d/app.ini")), (Facts{"old", ::geteuid(), ::getegid(), 0640}));
    EXPECT_EQ(factsOf(temp), left) << "what stands at the temporary name is not removed";
    EXPECT_EQ(factsOf(t.Path("victim")), (Facts{"precious", ::geteuid(), ::getegid(), 0600}));
  }
}

TEST(HeldDirectory, OnlyRootCanChangeWhatIsRootsAllTheWayFromTheTop) {
  TempDir t;
  t.Write("bin/tool", "#!/bin/sh\n", 0755);
  fs::create_symlink(t.Path("bin/tool"), t.Path("bin/link"));
  struct Case {
    std::string name;
    fs::path path;
    bool want;
  };
  // The first rows rely on the machine's own layout: /usr/bin/env must be a regular file of root's
  // and /bin/sh a link. The tool in the temporary directory fails because of where it lies, even
  // though its own mode of 0755 is strict enough.
  const Case cases[] = {
      {"root's, in root's directories", "/usr/bin/env", true},
      {"reached through root's own link on the way", "/bin/env", true},
      {"a link at the last name, even root's", "/bin/sh", false},
      {"a directory", "/usr/bin", false},
      {"missing", "/usr/bin/hovrel-no-such-tool", false},
      {"in a directory others can write", t.Path("bin/tool"), false},
      {"a link there", t.Path("bin/link"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OnlyRootCanChange(c.path), c.want);
  }
}

// Root's own directories all the way from "/" leave only the file's own
// bits to decide: a file of root's that its group or others can write is
// as good as theirs. Every directory of a temporary one is somebody's who
// can write /tmp, so the test mounts a tmpfs of root's (0755) over /tmp, in
// a mount namespace of its own thread.
TEST(HeldDirectory, OnlyRootCanChangeNoFileItsGroupOrOthersCanWrite) {
  if (!testkit::RunsAsRoot("files of root's in directories of root's alone")) GTEST_SKIP() << "needs root";
  struct Case {
    std::string name;
    mode_t mode;
    bool want;
  };
  // Each failing mode differs from 0755 by a single write bit, 020 for the group and 002 for
  // others, so each bit is shown to matter by itself.
  const Case cases[] = {
      {"root's alone", 0755, true},
      {"its group can write it", 0775, false},
      {"others can write it", 0757, false},
  };
  // The asserts inside only leave the lambda. The returned text reports trouble with the mount and
  // is checked separately at the end, so that a body that never ran does not pass for success.
  const std::string problem = testkit::OnSmallDisk("/tmp", 1 << 20, [&] {
    ASSERT_EQ(::mkdir("/tmp/bin", 0755), 0) << std::strerror(errno);
    ASSERT_EQ(::chmod("/tmp/bin", 0755), 0) << std::strerror(errno);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path tool = fs::path("/tmp/bin") / fmt::format("tool-{:o}", c.mode);
      { std::ofstream(tool) << "#!/bin/sh\n"; }
      // Set after creation because the stream creates the file with a mode cut by the umask, which
      // would normally remove the very write bits under test.
      ASSERT_EQ(::chmod(tool.c_str(), c.mode), 0) << std::strerror(errno);
      EXPECT_EQ(OnlyRootCanChange(tool), c.want);
    }
  });
  ASSERT_EQ(problem, "");
}

// A ".." after a link of root's is taken back by the kernel from where the
// link led, not from where the link stands: "/tmp/bin/away/../tool" runs
// the account's /tmp/acct/tool when "away" leads into /tmp/acct/sub. The
// check must answer for the file the kernel would run.
TEST(HeldDirectory, OnlyRootCanChangeAnswersForTheFileTheKernelRuns) {
  if (!testkit::RunsAsRoot("files of root's in directories of root's alone")) GTEST_SKIP() << "needs root";
  constexpr uid_t kAccount = 4242;
  const std::string problem = testkit::OnSmallDisk("/tmp", 1 << 20, [&] {
    // The top of the mount must itself be closed to group and others; otherwise nothing below
    // would count as root's alone and the expected false would prove nothing.
    ASSERT_EQ(::chmod("/tmp", 0755), 0) << std::strerror(errno);
    for (const char* d : {"/tmp/bin", "/tmp/acct", "/tmp/acct/sub"}) {
      ASSERT_EQ(::mkdir(d, 0755), 0) << d << ": " << std::strerror(errno);
    }
    { std::ofstream("/tmp/bin/tool") << "#!/bin/sh\necho root's\n"; }
    { std::ofstream("/tmp/acct/tool") << "#!/bin/sh\necho the account's\n"; }
    ASSERT_EQ(::chmod("/tmp/bin/tool", 0755), 0);
    ASSERT_EQ(::chmod("/tmp/acct/tool", 0755), 0);
    for (const char* p : {"/tmp/acct", "/tmp/acct/sub", "/tmp/acct/tool"}) {
      // The tool and both directories above it go to the account, so a walk that really goes where
      // the link leads finds several reasons to say false.
      ASSERT_EQ(::chown(p, kAccount, kAccount), 0) << p << ": " << std::strerror(errno);
    }
    fs::create_symlink("/tmp/acct/sub", "/tmp/bin/away");  // root's link, in root's directory
    // Shortened as text, this becomes /tmp/bin/tool, which is root's and would give true. Resolved
    // step by step, "away" leads to /tmp/acct/sub, ".." goes up to /tmp/acct, and the file is
    // /tmp/acct/tool.
    const fs::path named = "/tmp/bin/away/../tool";
    // Confirms the setup before the real check: if the path led anywhere else, a false below would
    // have another cause.
    ASSERT_EQ(fs::canonical(named), fs::path("/tmp/acct/tool"));  // what execve runs
    EXPECT_FALSE(OnlyRootCanChange(named)) << "the account's /tmp/acct/tool passes as root's own";
  });
  ASSERT_EQ(problem, "");
}

TEST(HeldDirectory, StatEntryFollowsOnlyTheLinksAReadFollows) {
  TempDir t;
  t.Write("bin/tool", "x", 0755);
  fs::create_symlink(t.Path("bin/tool"), t.Path("bin/link"));
  auto sh = StatEntry("/bin/sh");  // root's link in root's directory: followed
  ASSERT_TRUE(sh) << sh.error().Message();
  EXPECT_TRUE(S_ISREG(sh->st_mode));
  // The temporary directory does not qualify for following links, and here that is no error: the
  // caller gets the link's own status where a read would fail with ELOOP.
  auto link = StatEntry(t.Path("bin/link"));  // anyone's: described itself
  ASSERT_TRUE(link) << link.error().Message();
  EXPECT_TRUE(S_ISLNK(link->st_mode));
  auto missing = StatEntry(t.Path("bin/none"));
  ASSERT_FALSE(missing);
  // The message begins with "stat" although the layer may look at the entry without following it,
  // and ENOENT is kept so that callers can test for a missing file.
  EXPECT_EQ(missing.error().Message(), "stat " + t.Path("bin/none").string() + ": no such file or directory");
  EXPECT_TRUE(missing.error().IsNotFound());
}

}  // namespace
}  // namespace hovrel::base

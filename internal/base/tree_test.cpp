/*
 * Runs the tree and file copies and the removals against real directories and checks what is left
 * on disk. Each test builds its input under a TempDir and opens the parent directories with
 * mustOpen. It then makes the call and compares either a describe() map of the result or the
 * failure's step and message. Tests that change owners or use a small disk of their own need root
 * and are skipped without it. The expected modes, owners and sizes are picked so that a value
 * taken from the wrong place gives a different result.
 */
#include "internal/base/tree.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testkit/files.hpp"
#include "internal/testkit/root.hpp"
#include "internal/testkit/smalldisk.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::base {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// Serves as uid and gid alike. It differs from root's 0, so an owner that was never applied shows
// up, and no such account has to exist because chown takes bare numbers.
constexpr uid_t kGit = 4242;

// Only root may give a file to another owner, so a test whose expected owners include kGit skips
// itself when this is false.
bool haveRoot() { return testkit::RunsAsRoot("what a change of owner does"); }

// Throws instead of returning the error, which lets a test pass the result straight into a call. A
// Dir made that way lives until the end of the full statement, so it stays open for the whole
// copy.
Dir mustOpen(const fs::path& p) {
  auto d = Dir::Open(p);
  if (!d) throw std::runtime_error(d.error().Message());
  return std::move(*d);
}

// Every entry below root as "<kind> <mode> <uid> <content or link text>".
std::map<std::string, std::string> describe(const fs::path& root) {
  std::map<std::string, std::string> out;
  // Uses lstat so that a link reports its own mode and owner, not those of what it points to.
  // Whatever is neither a link nor a directory takes the file branch, so a special file would have
  // no kind of its own here.
  auto one = [&](const fs::path& p, const std::string& rel) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    std::string what = S_ISLNK(st.st_mode) ? "link " + fs::read_symlink(p).string()
                       : S_ISDIR(st.st_mode) ? "dir"
                                             : "file " + *ReadFile(p);
    // The mask keeps the nine permission bits and drops the file type: a regular file of mode
    // 0100640 owned by 4242 and holding "ini" becomes "640 4242 file ini".
    out[rel] = fmt::format("{:o} {} {}", st.st_mode & 0777, st.st_uid, what);
  };
  one(root, ".");
  // symlink_status keeps a root that is itself a link from being walked through to its target.
  if (fs::is_directory(fs::symlink_status(root))) {
    // The iterator does not descend into links to directories by default, so a link to /etc adds
    // one entry and not the content of /etc.
    for (const auto& e : fs::recursive_directory_iterator(root)) one(e.path(), e.path().lexically_relative(root).string());
  }
  return out;
}


TEST(CopyTree, CopiesDirectoriesFilesAndLinksAndLeavesSpecialFilesOut) {
  if (!haveRoot()) GTEST_SKIP() << "needs root";
  // With this umask a plain mkdir turns 0755 into 0700, so a copied directory that still has 755
  // proves its mode was set explicitly. It also makes conf, whose mode is not set below, 0700 in
  // the source.
  testkit::UmaskGuard umask(077);
  TempDir t;
  t.Write("saved/custom/conf/app.ini", "ini", 0640);
  t.Write("saved/custom/public/robots.txt", "robots", 0644);
  fs::permissions(t.Path("saved/custom/public"), fs::perms(0755));
  // 0751 differs from the RootMode of 0750 used below, so the top's mode in the result tells which
  // of the two was applied.
  fs::permissions(t.Path("saved/custom"), fs::perms(0751));
  fs::create_symlink("conf/app.ini", t.Path("saved/custom/link"));
  fs::create_symlink("/etc", t.Path("saved/custom/outside"));
  // The FIFO and the socket are missing from the expected map. Since whole maps are compared,
  // copying either of them would fail the test.
  ASSERT_EQ(::mkfifo(t.Path("saved/custom/fifo").c_str(), 0644), 0);
  testkit::MakeSocket(t.Path("saved/custom/gitea.sock"));
  fs::create_directories(t.Path("host"));
  Dir saved = mustOpen(t.Path("saved"));
  Dir host = mustOpen(t.Path("host"));

  auto r = CopyTree(saved, "custom", host, "custom", {.Owner = kGit, .Group = kGit, .RootMode = 0750});
  ASSERT_TRUE(r) << r.error().Err.Message();
  const std::map<std::string, std::string> want = {
      {".", "750 4242 dir"},
      {"conf", "700 4242 dir"},
      {"conf/app.ini", "640 4242 file ini"},
      {"public", "755 4242 dir"},
      {"public/robots.txt", "644 4242 file robots"},
      {"link", "777 4242 link conf/app.ini"},
      {"outside", "777 4242 link /etc"},
  };
  EXPECT_EQ(describe(t.Path("host/custom")), want);

  // As the state store saves a tree: directories less the umask, an
  // existing one entered and kept, owners left to the one copying.
  fs::create_directories(t.Path("snap/custom"));
  // 0711 is neither the source's 0751 nor that less the umask (0700), so finding 711 afterwards
  // means the existing directory's mode was left alone.
  fs::permissions(t.Path("snap/custom"), fs::perms(0711));
  Dir snap = mustOpen(t.Path("snap"));
  auto s = CopyTree(saved, "custom", snap, "custom", {.ExactDirModes = false, .KeepExistingDirs = true});
  ASSERT_TRUE(s) << s.error().Err.Message();
  auto got = describe(t.Path("snap/custom"));
  EXPECT_EQ(got["."], "711 0 dir");
  // 0755 less the umask 077 is 0700. The file on the next line keeps 640 although the same umask
  // would cut it to 600: ExactDirModes concerns directories only.
  EXPECT_EQ(got["public"], "700 0 dir");
  EXPECT_EQ(got["conf/app.ini"], "640 0 file ini");
  EXPECT_EQ(got["outside"], "777 0 link /etc");
}

// A restore gives each entry back what it had: the copy tells which entries
// it read and with what owner, and takes each one's owner and mode from the
// caller, the tree's own fields standing in for what it leaves unset.
TEST(CopyTree, TellsEachEntryAndGivesEachItsOwnOwnerAndMode) {
  if (!haveRoot()) GTEST_SKIP() << "needs root";
  TempDir t;
  t.Write("saved/custom/conf/app.ini", "ini", 0640);
  t.Write("saved/custom/root.key", "key", 0600);
  fs::create_symlink("conf/app.ini", t.Path("saved/custom/link"));
  // The source has 4242:0 here and the attributes below ask for 0:4242, so an owner carried over
  // from the source cannot pass for the one requested.
  ASSERT_EQ(::chown(t.Path("saved/custom/conf/app.ini").c_str(), kGit, 0), 0);
  ASSERT_EQ(::lchown(t.Path("saved/custom/link").c_str(), kGit, kGit), 0);
  fs::create_directories(t.Path("host"));

  std::map<std::string, std::string> seen;
  // Keys are paths below the top, with "" for the top itself. root.key has no entry, so it falls
  // back to the tree's 0:0 and its own mode 0600; link sets an owner only, so its group falls back
  // to 0.
  const std::map<std::string, EntryAttrs> attrs = {
      {"", {.Owner = kGit, .Group = kGit, .Mode = 0750}},
      {"conf", {.Owner = kGit, .Group = 0, .Mode = 0710}},
      {"conf/app.ini", {.Owner = 0, .Group = kGit, .Mode = 0640}},
      {"link", {.Owner = kGit}},
  };
  auto r = CopyTree(mustOpen(t.Path("saved")), "custom", mustOpen(t.Path("host")), "custom",
                    {.Owner = 0,
                     .Group = 0,
                     .Seen = [&](const fs::path& rel, const struct stat& st) {
                       seen[rel.string()] = fmt::format("{:o} {}:{}", st.st_mode & 0777, st.st_uid, st.st_gid);
                     },
                     .AttrsOf = [&](const fs::path& rel) {
                       // An empty EntryAttrs leaves all three fields unset, which hands the entry
                       // over to the tree's options.
                       auto it = attrs.find(rel.string());
                       return it == attrs.end() ? EntryAttrs{} : it->second;
                     }});
  ASSERT_TRUE(r) << r.error().Err.Message();
  // The source directories got their modes from whatever umask the test runs under, so the
  // expected values are read from disk instead of being written out.
  struct stat top {};
  ASSERT_EQ(::stat(t.Path("saved/custom").c_str(), &top), 0);
  struct stat conf {};
  ASSERT_EQ(::stat(t.Path("saved/custom/conf").c_str(), &conf), 0);
  // Seen reports the source as it was read, not what the target gets: app.ini appears as 4242:0
  // here, while its copy is checked as 0:4242 further down.
  EXPECT_EQ(seen, (std::map<std::string, std::string>{
                      {"", fmt::format("{:o} 0:0", top.st_mode & 0777)},
                      {"conf", fmt::format("{:o} 0:0", conf.st_mode & 0777)},
                      {"conf/app.ini", fmt::format("640 {}:0", kGit)},
                      {"link", fmt::format("777 {}:{}", kGit, kGit)},
                      {"root.key", "600 0:0"},
                  }));
  auto owner = [&](const char* rel) {
    struct stat st {};
    ::lstat(t.Path(std::string("host/custom/") + rel).c_str(), &st);
    return fmt::format("{:o} {}:{}", st.st_mode & 0777, st.st_uid, st.st_gid);
  };
  EXPECT_EQ(owner("."), fmt::format("750 {}:{}", kGit, kGit));
  EXPECT_EQ(owner("conf"), fmt::format("710 {}:0", kGit));
  EXPECT_EQ(owner("conf/app.ini"), fmt::format("640 0:{}", kGit));
  EXPECT_EQ(owner("link"), fmt::format("777 {}:0", kGit));  // the group left unset falls back
  EXPECT_EQ(owner("root.key"), "600 0:0");
}

// The link points to "/", which exists on every host. A chmod that followed the new link would
// change the root directory itself, so its mode is compared before and after; under root such a
// chmod would succeed without any error.
TEST(CopyTree, ATopThatIsALinkIsCopiedAsOneAndGetsNoMode) {
  TempDir t;
  fs::create_directories(t.Path("saved"));
  fs::create_symlink("/", t.Path("saved/custom"));
  fs::create_directories(t.Path("host"));
  struct stat before {};
  ASSERT_EQ(::stat("/", &before), 0);
  auto r = CopyTree(mustOpen(t.Path("saved")), "custom", mustOpen(t.Path("host")), "custom", {.RootMode = 0700});
  ASSERT_TRUE(r) << r.error().Err.Message();
  EXPECT_EQ(fs::read_symlink(t.Path("host/custom")), "/");
  struct stat after {};
  ASSERT_EQ(::stat("/", &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
}

TEST(CopyTree, AFailureNamesItsStep) {
  TempDir t;
  t.Write("src/tree/a.txt", "a");
  t.Write("src/tree/z.txt", "z");
  t.Write("src/file", "f");
  t.Write("dst/taken/z.txt", "taken");
  t.Write("dst/file", "there");
  Dir src = mustOpen(t.Path("src"));
  Dir dst = mustOpen(t.Path("dst"));
  const std::string d = t.Path("dst").string();
  // The copy is held as a function so that it runs inside the loop, under its own trace. The cases
  // share dst and run in order, and the check after the loop looks at what all of them together
  // left there.
  struct Case {
    std::string name;
    std::function<std::expected<void, CopyFailure>()> run;
    CopyStep step;
    std::string want;
  };
  const Case cases[] = {
      {"missing source", [&] { return CopyTree(src, "none", dst, "x"); }, CopyStep::Stat,
       "lstat " + t.Path("src/none").string() + ": no such file or directory"},
      {"target exists", [&] { return CopyTree(src, "tree", dst, "taken"); }, CopyStep::MakeDir,
       "mkdir " + d + "/taken: file exists"},
      {"a file inside exists",
       [&] { return CopyTree(src, "tree", dst, "taken", {.KeepExistingDirs = true}); }, CopyStep::Create,
       "open " + d + "/taken/z.txt: file exists"},
      {"one file onto another", [&] { return CopyFile(src, "file", dst, "file"); }, CopyStep::Create,
       "open " + d + "/file: file exists"},
      {"a file that is a directory", [&] { return CopyFile(src, "tree", dst, "new"); }, CopyStep::Open,
       "open " + t.Path("src/tree").string() + ": not a regular file"},
  };
  // In the third case name order puts a.txt before z.txt, so a.txt is already copied into the kept
  // directory when z.txt meets the existing file and stops the copy.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Step, c.step);
    EXPECT_EQ(r.error().Err.Message(), c.want);
  }
  // What existed stays; only the entry copied into the kept directory
  // before the failure is new, for the caller to clear.
  std::vector<std::string> names;
  // The map yields its keys sorted, so the list can be compared in a fixed order. Neither "x" nor
  // "new" may appear in it: those copies failed before leaving a target.
  for (const auto& [rel, what] : describe(t.Path("dst"))) names.push_back(rel);
  EXPECT_EQ(names, (std::vector<std::string>{".", "file", "taken", "taken/a.txt", "taken/z.txt"}));
  EXPECT_EQ(*ReadFile(t.Path("dst/taken/z.txt")), "taken");
}

TEST(CopyFile, ASyncedCopyGetsItsOwnerAndMode) {
  if (!haveRoot()) GTEST_SKIP() << "needs root";
  TempDir t;
  t.Write("src/db", "database", 0644);
  fs::create_directories(t.Path("dst"));
  // The mode 0640 differs from the source's 0644 and the owner from root, so both must come from
  // the options. The target name starts with a dot, as a temporary name to be renamed later would.
  auto r = CopyFile(mustOpen(t.Path("src")), "db", mustOpen(t.Path("dst")), ".db.tmp",
                    {.Mode = 0640, .Owner = kGit, .Group = kGit, .Fsync = true});
  ASSERT_TRUE(r) << r.error().Err.Message();
  EXPECT_EQ(describe(t.Path("dst"))[".db.tmp"], "640 4242 file database");
}

TEST(CopyTree, AFailedCopyRemovesTheTreeItMade) {
  if (!haveRoot()) GTEST_SKIP() << "needs root";
  TempDir t;
  t.Write("src/tree/a.txt", "a");
  t.Write("src/tree/sub/b.txt", "b");
  t.Write("src/tree/z.txt", "z");
  fs::create_directories(t.Path("dst"));
  // A hard link in a directory anyone could write is refused, late in the walk.
  fs::create_hard_link(t.Path("src/tree/z.txt"), t.Path("src/z-again"));
  // Entries go in name order, so a.txt and sub/b.txt are already in the target when z.txt is
  // refused. The empty dst at the end therefore shows that a partly built tree was taken away, not
  // that nothing had been made.
  auto r = CopyTree(mustOpen(t.Path("src")), "tree", mustOpen(t.Path("dst")), "tree", {.Owner = kGit});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Step, CopyStep::Open);
  EXPECT_TRUE(r.error().Err.Is(kSeveralLinks));
  // The failure names the entry deep in the tree, on both sides, rather than the top names given
  // to CopyTree.
  EXPECT_EQ(r.error().Source, t.Path("src/tree/z.txt"));
  EXPECT_EQ(r.error().Target, t.Path("dst/tree/z.txt"));
  EXPECT_TRUE(fs::is_empty(t.Path("dst")));
}

// On a 16 MiB disk, a 10 GiB sparse file is copied whole three ways (in a
// tree, by name, and already open) and every copy takes as little room as
// the file: one with its holes filled would not fit. One that ends in a hole
// keeps its length too, though no data comes at its end.
TEST(CopyTree, SparseFilesKeepTheirHoles) {
  if (!testkit::RunsAsRoot("copies on a small file system of the test's own")) GTEST_SKIP() << "needs root";
  using testkit::SparseEnd;
  const std::pair<std::string, SparseEnd> files[] = {{"big", SparseEnd::Data}, {"ends-in-hole", SparseEnd::Hole}};
  TempDir t;
  fs::create_directories(t.Path("disk"));
  // An ASSERT that fails inside the lambda leaves only the lambda, and problem is still checked
  // afterwards. The held directories are declared inside as well, so none of them is open on the
  // small disk once the lambda returns.
  const std::string problem = testkit::OnSmallDisk(t.Path("disk"), 16 << 20, [&] {
    fs::create_directories(t.Path("disk/saved/custom"));
    fs::create_directories(t.Path("disk/host"));
    for (const auto& [name, end] : files) testkit::MakeSparseFile(t.Path("disk/saved/custom/" + name), end);
    Dir saved = mustOpen(t.Path("disk/saved"));
    Dir custom = mustOpen(t.Path("disk/saved/custom"));
    Dir host = mustOpen(t.Path("disk/host"));

    auto tree = CopyTree(saved, "custom", host, "custom");
    ASSERT_TRUE(tree) << tree.error().Err.Message();
    for (const auto& [name, end] : files) {
      SCOPED_TRACE(name);
      EXPECT_EQ(testkit::SparseFileProblems(t.Path("disk/host/custom/" + name), end), "");

      // This copy lands directly in host, beside host/custom from the tree copy, so the names do
      // not clash.
      auto file = CopyFile(custom, name, host, name, {.Fsync = true});
      ASSERT_TRUE(file) << file.error().Err.Message();
      EXPECT_EQ(testkit::SparseFileProblems(t.Path("disk/host/" + name), end), "");

      auto in = custom.OpenFile(name);
      ASSERT_TRUE(in) << in.error().Message();
      // The suffix is needed because the copy by name already made host/<name> and a new target
      // must not exist. By the end of the loop the disk holds eight sparse files: two sources with
      // three copies each.
      auto opened = CopyOpenedFile(*in, t.Path("disk/saved/custom/" + name), host, name + ".2");
      ASSERT_TRUE(opened) << opened.error().Err.Message();
      EXPECT_EQ(testkit::SparseFileProblems(t.Path("disk/host/" + name + ".2"), end), "");
    }
  });
  ASSERT_EQ(problem, "");
}

// A file or a tree whose allocated blocks exceed what the target's file
// system has free fails before a byte is written, naming the source, the
// target, the room it needs and the room there is.
TEST(CopyTree, ACopyThatDoesNotFitFailsBeforeWriting) {
  if (!testkit::RunsAsRoot("copies on a small file system of the test's own")) GTEST_SKIP() << "needs root";
  TempDir t;
  fs::create_directories(t.Path("disk"));
  // 3 MiB in all: a 2 MiB file leaves 1 MiB; two of 700 KiB and 1 MiB
  // more leave 648 KiB, less than the 1.4 MiB the two take.
  const std::string problem = testkit::OnSmallDisk(t.Path("disk"), 3 << 20, [&] {
    const fs::path d = t.Path("disk");
    // Filled with real bytes and no holes, so the file takes its full 2 MiB in blocks. That leaves
    // 1 MiB of the 3, the "1.0 MiB free" of the message.
    t.Write("disk/src/big", std::string(2 << 20, 'x'));
    Dir src = mustOpen(d / "src");
    fs::create_directories(d / "dst");
    Dir dst = mustOpen(d / "dst");

    auto file = CopyFile(src, "big", dst, "big");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().Step, CopyStep::Space);
    EXPECT_TRUE(file.error().Err.HasErrno(ENOSPC));
    EXPECT_EQ(file.error().Err.Message(), fmt::format("copy {}/src/big to {}/dst/big: needs 2.0 MiB of disk "
                                                      "space, 1.0 MiB free",
                                                      d.string(), d.string()));
    // symlink_status also sees a dangling link, so the check covers any entry of that name.
    EXPECT_FALSE(fs::exists(fs::symlink_status(d / "dst/big")));

    // Gives back the 2 MiB before the second half of the test fills the disk anew.
    ASSERT_EQ(::unlink((d / "src/big").c_str()), 0);
    t.Write("disk/src/tree/a", std::string(700 << 10, 'a'));
    t.Write("disk/src/tree/sub/b", std::string(700 << 10, 'b'));
    t.Write("disk/filler", std::string(1 << 20, 'f'));
    // The need is summed over the whole tree, subdirectory included: 2 x 700 KiB is 1400 KiB, or
    // 1.37 MiB, shown as 1.4. The free space is 3072 - 1400 - 1024 = 648 KiB.
    auto tree = CopyTree(src, "tree", dst, "tree");
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().Step, CopyStep::Space);
    EXPECT_EQ(tree.error().Err.Message(), fmt::format("copy {}/src/tree to {}/dst/tree: needs 1.4 MiB of disk "
                                                      "space, 648.0 KiB free",
                                                      d.string(), d.string()));
    EXPECT_TRUE(fs::is_empty(d / "dst"));
  });
  ASSERT_EQ(problem, "");
}

TEST(RemoveTree, RemovesEverythingBelowAndNothingALinkPointsTo) {
  TempDir t;
  t.Write("victim/keep", "keep");
  t.Write("place/tree/a/b/c", "c");
  t.Write("place/tree/file", "f");
  fs::create_symlink(t.Path("victim"), t.Path("place/tree/a/to-victim"));
  // Opening a FIFO for plain reading blocks until a writer comes, so a removal that opened each
  // entry would hang here.
  ASSERT_EQ(::mkfifo(t.Path("place/tree/fifo").c_str(), 0600), 0);
  // Without write permission on b, unlinking c in it fails for anyone but root. Run by an ordinary
  // user, the test thus also asks that such a directory can be removed.
  fs::permissions(t.Path("place/tree/a/b"), fs::perms(0500));
  Dir place = mustOpen(t.Path("place"));
  ASSERT_TRUE(RemoveTree(place, "tree"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.Path("place/tree"))));
  EXPECT_EQ(*ReadFile(t.Path("victim/keep")), "keep");
  EXPECT_TRUE(RemoveTree(place, "tree")) << "a missing name is not an error";
  // Here the parent "none" is missing too, not just the last name, and that still counts as
  // success.
  EXPECT_TRUE(RemoveAll(t.Path("place/none/deeper")));
  t.Write("place/single", "s");
  ASSERT_TRUE(RemoveAll(t.Path("place/single")));
  EXPECT_FALSE(fs::exists(t.Path("place/single")));
}

}  // namespace
}  // namespace hovrel::base

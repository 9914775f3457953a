/*
 * Runs the state store against a fresh temporary directory for each test and checks it through
 * return values, exact error texts, and the files and modes it leaves. The backup tests mostly
 * plant directories by hand with fixed ids, so that order and pruning do not depend on the clock;
 * the cache, key and record tests go through the store's own writers and then look at the disk.
 * Nothing creates the base directory beforehand, so several tests begin by asking a store that
 * does not exist yet. The umask belongs to the whole process, so tests that change it put it back.
 */
#include "internal/state/store.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/testkit/tempdir.hpp"

namespace hovrel::state {
namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  // A backup directory with a fixed id; with a manifest unless told otherwise.
  fs::path makeBackup(const std::string& id, bool manifest = true) {
    fs::path dir = store.BaseDir() / "backups" / id;
    fs::create_directories(dir);
    // TempDir takes names relative to its root, hence the fs::relative around the store's absolute
    // paths.
    if (manifest) tmp.Write(fs::relative(dir / "manifest.json", tmp.path()).native(), "{}");
    return dir;
  }

  // A failed listing is recorded with EXPECT, not ASSERT: ASSERT returns without a value, which
  // does not compile in a function that returns one. The caller then gets an empty list.
  std::vector<std::string> ids() {
    auto list = store.Backups();
    EXPECT_TRUE(list) << list.error().Message();
    std::vector<std::string> out;
    if (list) {
      for (const auto& b : *list) out.push_back(b.ID());
    }
    return out;
  }

  // Must stay declared before store, whose initialiser reads tmp.path(); members are initialised
  // in declaration order.
  testkit::TempDir tmp;
  Store store = Store::New(tmp.path() / "var/lib/hovrel");
};

TEST_F(StoreTest, BaseDir) { EXPECT_EQ(store.BaseDir(), tmp.path() / "var/lib/hovrel"); }

TEST_F(StoreTest, BackupsListsOnlyDirectoriesWithAManifestNewestFirst) {
  EXPECT_EQ(ids(), std::vector<std::string>{});  // no "backups" directory yet

  // The two ids of 10:15:00 differ after the dash alone. As text "7" sorts above "10", because '7'
  // is greater than '1', so newest first puts -7 ahead of -10.
  makeBackup("20250301T101500Z-10");
  makeBackup("20250302T000000Z-1");
  makeBackup("20250301T101500Z-7");
  // This entry and the two after it carry later dates than the real backups, so one wrongly
  // accepted would show up at the front: a directory without a manifest, a plain file, and a
  // symlink to a directory that does have one.
  makeBackup("20250303T000000Z-5", /*manifest=*/false);
  tmp.Write(fs::relative(store.BaseDir() / "backups/20250304T000000Z-1", tmp.path()).native(), "file");
  fs::create_directory_symlink("20250302T000000Z-1", store.BaseDir() / "backups/20250305T000000Z-1");
  // A new snapshot has no manifest yet, so it must stay out of the list until WriteManifest below.
  auto snap = store.Snapshot();
  ASSERT_TRUE(snap);

  // Same second: the random digits decide, compared as text.
  EXPECT_EQ(ids(), (std::vector<std::string>{"20250302T000000Z-1", "20250301T101500Z-7",
                                             "20250301T101500Z-10"}));

  // The manifest is what turns the snapshot into a backup. Its id comes from the present time, so
  // it goes ahead of the planted ones.
  ASSERT_TRUE(snap->WriteManifest("{}"));
  EXPECT_EQ(ids().front(), snap->Dir().filename().string());
}

TEST_F(StoreTest, BackupsDirectoryUnreadable) {
  // A plain file in the directory's place gives "not a directory", which must be reported, unlike
  // a missing directory, which lists as empty.
  tmp.Write(fs::relative(store.BaseDir() / "backups", tmp.path()).native(), "not a dir");
  const std::string dir = (store.BaseDir() / "backups").native();
  const std::string want = "state: listing backups: open " + dir + ": not a directory";

  auto list = store.Backups();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), want);

  // Prune has to list before it can remove, so it passes on the listing's error unchanged and
  // reports nothing removed.
  PruneResult r = store.Prune(1);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(), want);
  EXPECT_TRUE(r.removed.empty());

  auto snap = store.Snapshot();
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().Message(), "state: creating backups dir: mkdir " + dir + ": not a directory");
}

TEST_F(StoreTest, FindBackup) {
  const fs::path dir = makeBackup("20250301T101500Z-7");
  makeBackup("20250301T101500Z-8", /*manifest=*/false);

  auto found = store.FindBackup("20250301T101500Z-7");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->Dir(), dir);
  EXPECT_EQ(found->ID(), "20250301T101500Z-7");

  struct Case {
    std::string id;
    std::string want;
  };
  // The first five are refused as ids, even the one whose path would lead to an existing backup.
  // "X" is an acceptable id that matches nothing, and -8 exists but lacks its manifest; both count
  // as not found.
  const Case cases[] = {
      {"", R"(state: invalid backup id "")"},
      {".", R"(state: invalid backup id ".")"},
      {"..", R"(state: invalid backup id "..")"},
      {"../backups/20250301T101500Z-7", R"(state: invalid backup id "../backups/20250301T101500Z-7")"},
      {"a\\b", R"(state: invalid backup id "a\\b")"},
      {"X", R"(state: backup "X" not found)"},
      {"20250301T101500Z-8", R"(state: backup "20250301T101500Z-8" not found)"},
  };
  for (const auto& c : cases) {
    auto r = store.FindBackup(c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().Message(), c.want) << c.id;
    // Neither kind of failure wraps an underlying error, so the message is all a caller gets.
    EXPECT_EQ(r.error().Cause(), nullptr) << c.id;
  }
}

TEST_F(StoreTest, Prune) {
  // Newest first, the order in which Prune is expected to report removals: with keep 2, indexes 0
  // and 1 stay and 2, 3 and 4 go.
  const std::vector<std::string> five = {"20250305T000000Z-1", "20250304T000000Z-1",
                                         "20250303T000000Z-1", "20250302T000000Z-1",
                                         "20250301T000000Z-1"};
  struct Case {
    std::string name;
    int keep;
    std::vector<std::string> removed;
  };
  const Case cases[] = {
      {"zero keeps everything", 0, {}},
      {"negative keeps everything", -1, {}},
      {"keep two", 2, {five[2], five[3], five[4]}},
      {"keep all", 5, {}},
      {"keep more than there are", 7, {}},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty store, because the one before may have removed backups.
    fs::remove_all(store.BaseDir());
    for (const auto& id : five) makeBackup(id);
    // Older than all five, yet without a manifest it is no backup: it must neither use up a kept
    // place nor be removed.
    const fs::path unlisted = makeBackup("20250101T000000Z-1", /*manifest=*/false);

    PruneResult r = store.Prune(c.keep);
    // The operands after << are evaluated on failure alone, so error() is not called on a
    // successful status.
    EXPECT_TRUE(r.status) << c.name << ": " << r.status.error().Message();
    EXPECT_EQ(r.removed, c.removed) << c.name;
    for (const auto& id : c.removed) {
      EXPECT_FALSE(fs::exists(store.BaseDir() / "backups" / id)) << c.name << " " << id;
    }
    EXPECT_EQ(ids().size(), five.size() - c.removed.size()) << c.name;
    EXPECT_TRUE(fs::exists(unlisted)) << c.name;
  }
}

// The re-encryption's record holds two keys: root's alone whatever the
// umask, replaced whole, and gone for good once removed.
TEST_F(StoreTest, ReencryptRecord) {
  const fs::path path = store.ReencryptRecordPath();
  EXPECT_EQ(path, store.BaseDir() / "reencrypt-in-progress.json");
  auto none = store.ReencryptRecord();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().IsNotFound()) << none.error().Message();
  EXPECT_TRUE(store.RemoveReencryptRecord()) << "nothing to remove is no error";

  // With a umask of 0 nothing is masked off, so the 0600 checked below has to come from the store.
  // The mask is restored before the ASSERT, which would otherwise leave the test with it still
  // changed.
  const mode_t before = ::umask(0);
  auto written = store.WriteReencryptRecord("first");
  ::umask(before);
  ASSERT_TRUE(written) << written.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(store.WriteReencryptRecord("second"));
  EXPECT_EQ(store.ReencryptRecord().value(), "second");
  // The record is the one entry in the base directory, so a leftover from either write would raise
  // the count to 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(store.BaseDir()), fs::directory_iterator()), 1)
      << "no temporary file is left";

  ASSERT_TRUE(store.RemoveReencryptRecord());
  EXPECT_FALSE(fs::exists(path));

  // A directory in the record's place is refused, not written into.
  fs::create_directories(path);
  auto refused = store.WriteReencryptRecord("third");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("state: writing " + path.native() + ": "))
      << refused.error().Message();
}

// One root-only file per key, named by its digest and never by the key:
// kept again it is the same file, and forgetting one leaves the others.
TEST_F(StoreTest, KeyKeeper) {
  EXPECT_EQ(store.KeysDir(), store.BaseDir() / "keys");
  // A missing keeper is an empty list and a success, whereas a missing record is an error.
  auto none = store.KeptKeys();
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(store.ForgetKey("never-kept")) << "nothing to forget is no error";

  // The first KeepKey also creates the keys directory, so the cleared umask covers both the 0700
  // and the 0600 checked further down.
  const mode_t before = ::umask(0);
  ASSERT_TRUE(store.KeepKey("key-one"));
  ::umask(before);
  ASSERT_TRUE(store.KeepKey("key-two"));
  ASSERT_TRUE(store.KeepKey("key-one"));
  auto kept = store.KeptKeys();
  ASSERT_TRUE(kept) << kept.error().Message();
  std::vector<std::string> got = *kept;
  // KeptKeys follows the file names, which are digests, so its order says nothing about the keys'
  // own order.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"key-one", "key-two"}));

  struct stat st {};
  ASSERT_EQ(::stat(store.KeysDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The file of "key-one" is named by its SHA-256 and holds it with a line feed.
  const fs::path one = store.KeysDir() / "9b346041bc9a49574eb2665b2ad2a0a3f9f9cce4e42f5d1f26deb8a256b5966a";
  EXPECT_EQ(tmp.Read(fs::relative(one, tmp.path()).native()), "key-one\n");
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(store.KeysDir())) {
    ++files;
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << e.path();
    // SHA-256 is 32 bytes, so 64 hexadecimal digits. Those stop at 'f', so the search for "key"
    // below cannot match a digest by chance.
    EXPECT_EQ(e.path().filename().native().size(), 64u) << "named by the digest, never the key";
    EXPECT_EQ(e.path().filename().native().find("key"), std::string::npos);
  }
  EXPECT_EQ(files, 2u) << "no temporary file is left, no second copy";

  EXPECT_FALSE(store.KeepKey("")) << "an empty key is no key";
  ASSERT_TRUE(store.ForgetKey("key-one"));
  EXPECT_EQ(store.KeptKeys().value(), std::vector<std::string>{"key-two"});

  // A key as long as the longest key file is kept and read back beside the
  // others; one longer is refused rather than hiding every kept key.
  const std::string longest(Store::kMaxKeptKey, 'K');
  // The limit counts the key without its line feed: a key of 1,048,576 bytes makes a file of
  // 1,048,577, which must still be read back.
  ASSERT_TRUE(store.KeepKey(longest));
  auto withLong = store.KeptKeys();
  ASSERT_TRUE(withLong) << "one long key must not hide the others: " << withLong.error().Message();
  EXPECT_EQ(withLong->size(), 2u);
  EXPECT_FALSE(store.KeepKey(longest + "K"));
}

TEST_F(StoreTest, SchemaCachePath) {
  const fs::path cache = store.BaseDir() / "schema-cache";
  struct Case {
    std::string version;
    fs::path want;
  };
  // One leading "v" is dropped, and a suffix after "-" or "+" stays in the directory name, so a
  // release candidate does not share a file with its release.
  const Case cases[] = {
      {"1.27.0", cache / "1.27.0/app.example.ini"},
      {"v1.27.0", cache / "1.27.0/app.example.ini"},
      {"1.22.0-rc1", cache / "1.22.0-rc1/app.example.ini"},
      {"v1.23.0+dev-12-gabc", cache / "1.23.0+dev-12-gabc/app.example.ini"},
      {"1", cache / "1/app.example.ini"},
  };
  for (const auto& c : cases) {
    auto p = store.SchemaCachePath(c.version);
    ASSERT_TRUE(p) << c.version << ": " << p.error().Message();
    EXPECT_EQ(*p, c.want) << c.version;
  }
}

TEST_F(StoreTest, SchemaCacheRefusesVersionsThatAreNotReleaseNumbers) {
  struct Case {
    std::string version;
    std::string want;
  };
  // "v" leaves nothing once its prefix is gone, "vv1" shows that a single "v" is dropped, and "1a"
  // has a suffix without a separator. The error quotes the version as it was given, prefix
  // included.
  const Case cases[] = {
      {"1.2/../x", R"(state: invalid Gitea version "1.2/../x")"},
      {"..", R"(state: invalid Gitea version "..")"},
      {"", R"(state: invalid Gitea version "")"},
      {"v", R"(state: invalid Gitea version "v")"},
      {"vx", R"(state: invalid Gitea version "vx")"},
      {"../etc", R"(state: invalid Gitea version "../etc")"},
      {"1.2..3", R"(state: invalid Gitea version "1.2..3")"},
      {"/1.2", R"(state: invalid Gitea version "/1.2")"},
      {"1.2-a/b", R"(state: invalid Gitea version "1.2-a/b")"},
      {"1.2\\x", R"(state: invalid Gitea version "1.2\\x")"},
      {"vv1", R"(state: invalid Gitea version "vv1")"},
      {"1a", R"(state: invalid Gitea version "1a")"},
  };
  for (const auto& c : cases) {
    auto p = store.SchemaCachePath(c.version);
    ASSERT_FALSE(p) << c.version;
    EXPECT_EQ(p.error().Message(), c.want) << c.version;
    auto w = store.WriteSchemaCache(c.version, "x");
    ASSERT_FALSE(w) << c.version;
    EXPECT_EQ(w.error().Message(), c.want) << c.version;
    auto h = store.HasSchemaCache(c.version);
    ASSERT_FALSE(h) << c.version;
    EXPECT_EQ(h.error().Message(), c.want) << c.version;
  }
  // The refused writes must not have created even the base directory, so the version has to be
  // checked before the disk is touched.
  EXPECT_FALSE(fs::exists(store.BaseDir()));
}

TEST_F(StoreTest, SchemaCacheWriteAndHas) {
  // A fixed umask keeps the 0644 and 0755 expected below independent of the environment the tests
  // run in.
  const mode_t oldMask = ::umask(022);
  auto has = store.HasSchemaCache("1.27.0");
  ASSERT_TRUE(has) << has.error().Message();
  EXPECT_FALSE(*has);

  // Both spellings lead to one file, so the second write replaces the first and "old" must be
  // gone.
  ASSERT_TRUE(store.WriteSchemaCache("v1.27.0", "old"));
  ASSERT_TRUE(store.WriteSchemaCache("1.27.0", "[server]\n"));
  const fs::path path = *store.SchemaCachePath("1.27.0");
  EXPECT_EQ(tmp.Read(fs::relative(path, tmp.path()).native()), "[server]\n");
  EXPECT_EQ(tmp.Mode(fs::relative(path, tmp.path()).native()), 0644u);
  EXPECT_EQ(tmp.Mode(fs::relative(path.parent_path(), tmp.path()).native()), 0755u);
  EXPECT_FALSE(fs::exists(path.native() + ".tmp"));
  has = store.HasSchemaCache("v1.27.0");
  ASSERT_TRUE(has);
  EXPECT_TRUE(*has);
  ::umask(oldMask);
}

TEST_F(StoreTest, SchemaCacheFailures) {
  // A directory where the file belongs: the rename fails after the write.
  const fs::path path = *store.SchemaCachePath("1.26.0");
  fs::create_directories(path / "keep");
  const std::string tmpPath = path.native() + ".tmp";
  auto w = store.WriteSchemaCache("1.26.0", "data");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "state: rename " + tmpPath + " → " + path.native() + ": rename " +
                                     tmpPath + " " + path.native() + ": is a directory");
  // The failed rename must take its temporary file with it and leave what stood at the target
  // alone.
  EXPECT_FALSE(fs::exists(tmpPath));
  EXPECT_TRUE(fs::exists(path / "keep"));

  // A file where the version directory belongs: stat fails with something
  // other than "missing", which HasSchemaCache passes on.
  const fs::path blocked = *store.SchemaCachePath("1.25.0");
  tmp.Write(fs::relative(blocked.parent_path(), tmp.path()).native(), "x");
  auto h = store.HasSchemaCache("1.25.0");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Message(), "stat " + blocked.native() + ": not a directory");
  // The same obstacle stops a write earlier than in the first half: creating the version directory
  // fails, before there is a file to rename.
  w = store.WriteSchemaCache("1.25.0", "data");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "state: creating schema-cache dir: mkdir " +
                                     blocked.parent_path().native() + ": not a directory");
}

}  // namespace
}  // namespace hovrel::state

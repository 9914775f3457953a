/*
 * Exercises Write and Read on real files below a temporary directory: the exact bytes and modes
 * written, the owner, what happens to links and other objects already at the path, and which
 * malformed or absent input Read refuses. Error texts are mostly compared in full, since they must
 * name the path, key or line but not a secret's value. The tests that give files to another
 * account are skipped unless run as root.
 */
#include "internal/secrets/file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testkit/root.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::secrets {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Sorted because directory_iterator promises no order. Dot files are listed as well, so a
// temporary file left behind would show up.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::ranges::sort(out);
  return out;
}

// An empty value still gets its line, "JWT_SECRET = " with the trailing space, and "l=f;s#" goes
// out without quotes. The final listing shows that the target is the only file left.
TEST(Write, ExactBytes) {
  testkit::TempDir tmp;
  auto path = tmp.Path("secrets.ini");
  ASSERT_TRUE(Write(path, Secrets{"sk-1", "it.2", "", "l=f;s#"}));
  EXPECT_EQ(tmp.Read("secrets.ini"),
            "; hovrel-managed secrets \xe2\x80\x94 do NOT commit this file\n"
            "; rotate with `hovrel secrets rotate <TYPE>`\n"
            "\n"
            "[secrets]\n"
            "SECRET_KEY = sk-1\n"
            "INTERNAL_TOKEN = it.2\n"
            "JWT_SECRET = \n"
            "LFS_JWT_SECRET = l=f;s#\n");
  EXPECT_EQ(tmp.Mode("secrets.ini"), 0640u);
  EXPECT_THAT(entries(tmp.path()), ::testing::ElementsAre("secrets.ini"));
}

// These values look like syntax but must come back unchanged. Read splits at the first '=', so
// "SECRET_KEY = x=y=z" gives "x=y=z"; section headers and comment signs count only at the start of
// a line, where the key stands here; and trimming touches just the ends, so the inner double space
// stays. Each pass also replaces the file of the one before.
TEST(Write, RoundTrip) {
  testkit::TempDir tmp;
  auto path = tmp.Path("secrets.ini");
  const Secrets cases[] = {
      {"a", "b", "c", "d"},
      {"", "", "", ""},
      {"x=y=z", "semi;colon", "#hash", "ünïcødé \"quoted\" `back`"},
      {"eyJhbGciOiJIUzI1NiJ9.e30.sig", "inner  spaces", "[secrets]", "; not a comment"},
  };
  for (const auto& want : cases) {
    ASSERT_TRUE(Write(path, want));
    auto got = Read(path);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want) << want.SecretKey;
  }
}

// The mode applies to directories that Write makes itself: etc is there beforehand and keeps 0755,
// while gitea and conf are created with 0750.
TEST(Write, CreatesMissingDirectoriesWith0750) {
  testkit::TempDir tmp;
  ::mkdir(tmp.Path("etc").c_str(), 0755);
  ::chmod(tmp.Path("etc").c_str(), 0755);
  ASSERT_TRUE(Write(tmp.Path("etc/gitea/conf/secrets.ini"), Secrets{"a", "b", "c", "d"}));
  EXPECT_EQ(tmp.Mode("etc"), 0755u);
  EXPECT_EQ(tmp.Mode("etc/gitea"), 0750u);
  EXPECT_EQ(tmp.Mode("etc/gitea/conf"), 0750u);
}

TEST(Write, ParentThatIsNoDirectory) {
  testkit::TempDir tmp;
  tmp.Write("etc", "a file", 0644);
  // dir is the directory Write set out to create, culprit the component where that stopped. For
  // "etc/gitea/secrets.ini" the text names etc/gitea as being created and etc as the mkdir that
  // failed.
  struct Case {
    std::string name, path, dir, culprit;
  };
  const Case cases[] = {
      {"the directory itself", "etc/secrets.ini", "etc", "etc"},
      {"an ancestor", "etc/gitea/secrets.ini", "etc/gitea", "etc"},
  };
  for (const auto& tc : cases) {
    auto st = Write(tmp.Path(tc.path), Secrets{"a", "b", "c", "d"});
    ASSERT_FALSE(st) << tc.name;
    EXPECT_EQ(st.error().Message(), "secrets: creating " + tmp.Path(tc.dir).string() + ": mkdir " +
                                        tmp.Path(tc.culprit).string() + ": not a directory")
        << tc.name;
    // The errno must survive the wrapping into the "secrets: creating" text, so that callers can
    // test for it.
    EXPECT_TRUE(st.error().HasErrno(ENOTDIR)) << tc.name;
  }
  EXPECT_EQ(tmp.Read("etc"), "a file");
}

TEST(Write, ReplacesWithIntendedModeNotFollowingLinks) {
  testkit::TempDir tmp;
  // A leftover of a looser mode, and a link planted at the target.
  tmp.Write("old/secrets.ini", "old", 0666);
  // The old 0666 does not carry over, because a new file takes the name instead of the old one
  // being rewritten.
  ASSERT_TRUE(Write(tmp.Path("old/secrets.ini"), Secrets{"a", "b", "c", "d"}));
  EXPECT_EQ(tmp.Mode("old/secrets.ini"), 0640u);

  // The replacement acts on the name, not on what a link there points to: the link gives way to a
  // regular file and victim keeps its content. The file link/keep is there so that the directory
  // exists.
  tmp.Write("victim", "keep me", 0644);
  tmp.Write("link/keep", "", 0644);
  fs::create_symlink(tmp.Path("victim"), tmp.Path("link/secrets.ini"));
  ASSERT_TRUE(Write(tmp.Path("link/secrets.ini"), Secrets{"a", "b", "c", "d"}));
  EXPECT_EQ(tmp.Read("victim"), "keep me");
  EXPECT_FALSE(fs::is_symlink(tmp.Path("link/secrets.ini")));
  EXPECT_EQ(tmp.Mode("link/secrets.ini"), 0640u);
}

// The owner is the file's from its first moment under the target's name.
TEST(Write, OwnedByTheGivenAccount) {
  if (!testkit::RunsAsRoot("giving a file away")) GTEST_SKIP() << "giving a file away needs root";
  testkit::TempDir tmp;
  // The previous file has mode 0600 and root as its owner, so the mode and ids checked below can
  // only come from the new file.
  tmp.Write("secrets.ini", "previous", 0600);
  auto path = tmp.Path("secrets.ini");
  ASSERT_TRUE(Write(path, Secrets{"a", "b", "c", "d"}, 4242, 4343));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Read(path)->InternalToken, "b");
  EXPECT_THAT(entries(tmp.path()), ::testing::ElementsAre("secrets.ini"));
}

// Whatever the service account plants at the file's name or on the way to
// it: the write replaces the name or stops, the read refuses, and the file
// planted against keeps its bytes, owner and mode.
TEST(Write, PlantedNamesReachNoOtherFile) {
  if (!testkit::RunsAsRoot("the owner of the file planted against")) GTEST_SKIP() << "needs root";
  struct Case {
    std::string name;
    std::function<void(testkit::TempDir&)> plant;  // in gitea/, with victim as the file aimed at
    std::string path;                             // what is written and read, below the temporary root
    bool written;                                 // the write replaces the name; else it fails
    std::string readError;                        // what the read says, the path as {}
  };
  const Case cases[] = {
      {"a link at the name",
       [](testkit::TempDir& t) { fs::create_symlink(t.Path("victim"), t.Path("gitea/secrets.ini")); },
       "gitea/secrets.ini", true, "open {}: too many levels of symbolic links"},
      {"a hard link at the name",
       [](testkit::TempDir& t) { fs::create_hard_link(t.Path("victim"), t.Path("gitea/secrets.ini")); },
       "gitea/secrets.ini", true, "open {}: file has 2 hard links"},
      {"a FIFO at the name",
       [](testkit::TempDir& t) { ASSERT_EQ(::mkfifo(t.Path("gitea/secrets.ini").c_str(), 0640), 0); },
       "gitea/secrets.ini", true, "open {}: not a regular file"},
      {"a link on the way",
       [](testkit::TempDir& t) {
         fs::create_directories(t.Path("elsewhere"));
         fs::create_symlink(t.Path("elsewhere"), t.Path("gitea/conf"));
       },
       "gitea/conf/secrets.ini", false, "open {}: too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    tmp.Write("victim", "root's own", 0600);
    fs::create_directories(tmp.Path("gitea"));
    // The directory belongs to the account that is also given to Write below, as it would when
    // that account can plant names in it.
    ASSERT_EQ(::chown(tmp.Path("gitea").c_str(), 4242, 4242), 0);
    c.plant(tmp);
    const fs::path path = tmp.Path(c.path);

    // Read has to come before Write, which in the first three cases replaces the planted object
    // and with it the reason to refuse.
    auto read = Read(path);
    ASSERT_FALSE(read);
    // The expected text is a format string picked at run time, which fmt accepts only through
    // fmt::runtime.
    EXPECT_EQ(read.error().Message(), "secrets: reading " + path.string() + ": " +
                                          fmt::format(fmt::runtime(c.readError), path.string()));

    auto st = Write(path, Secrets{"a", "b", "c", "d"}, 4242, 4242);
    EXPECT_EQ(bool(st), c.written) << (st ? "" : st.error().Message());
    if (c.written) {
      struct stat w {};
      // lstat looks at the name itself; stat would follow a link that was still there and report
      // its target as a regular file.
      ASSERT_EQ(::lstat(path.c_str(), &w), 0);
      EXPECT_TRUE(S_ISREG(w.st_mode));
      // One link proves the name is no longer tied to victim, which the hard link case starts with
      // at two.
      EXPECT_EQ(w.st_nlink, 1u);
      EXPECT_EQ(w.st_uid, 4242u);
      EXPECT_EQ(Read(path)->SecretKey, "a");
    }
    struct stat v {};
    ASSERT_EQ(::stat(tmp.Path("victim").c_str(), &v), 0);
    EXPECT_EQ(tmp.Read("victim"), "root's own");
    EXPECT_EQ(v.st_uid, 0u);
    EXPECT_EQ(v.st_mode & 07777, 0600u);
    // Meant for the link on the way: a write that followed gitea/conf would have put the file
    // here.
    EXPECT_FALSE(fs::exists(tmp.Path("elsewhere/secrets.ini")));
  }
}

// The key is named but the value is not. The check runs before the directory is even opened, so
// the previous file stays as it was.
TEST(Write, RefusesLineBreaksWithoutShowingTheValue) {
  testkit::TempDir tmp;
  tmp.Write("secrets.ini", "previous", 0640);
  for (const std::string bad : {"top\nsecret", "top\rsecret"}) {
    auto st = Write(tmp.Path("secrets.ini"), Secrets{"a", "b", bad, "d"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "secrets: JWT_SECRET holds a line break, which the secrets file cannot store");
  }
  EXPECT_EQ(tmp.Read("secrets.ini"), "previous");
}

TEST(Write, FailedReplaceLeavesNoTemporaryBehind) {
  testkit::TempDir tmp;
  // A regular file cannot be renamed over a directory, so the write fails at its last step, after
  // the content has been prepared.
  tmp.Write("secrets.ini/inside", "", 0644);  // a directory where the file should go
  auto path = tmp.Path("secrets.ini");
  auto st = Write(path, Secrets{"a", "b", "c", "d"});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("secrets: writing " + path.string() + ": "));
  // The rendered file would contain "SECRET_KEY = a"; no part of it may reach the error text.
  EXPECT_THAT(st.error().Message(), Not(HasSubstr("= a")));
  EXPECT_THAT(entries(tmp.path()), ::testing::ElementsAre("secrets.ini"));
}

TEST(Read, Parses) {
  struct Case {
    std::string name, content;
    Secrets want;
  };
  // Fields not set by a line stay empty. The section name must match "[secrets]" exactly, and any
  // other header closes the section again. Key names are case-sensitive too: "secret_key = lower"
  // is dropped as unknown, and of the two SECRET_KEY lines the second wins.
  const Case cases[] = {
      {"crlf", "[secrets]\r\nSECRET_KEY = a\r\nINTERNAL_TOKEN = b\r\nJWT_SECRET = c\r\nLFS_JWT_SECRET = d\r\n",
       {"a", "b", "c", "d"}},
      {"keys outside the section ignored",
       "SECRET_KEY = top\n[other]\nJWT_SECRET = o\n[secrets]\nINTERNAL_TOKEN = in\n[after]\nLFS_JWT_SECRET = x\n",
       {"", "in", "", ""}},
      {"header in other case or spaced opens nothing",
       "[Secrets]\nSECRET_KEY = a\n[ secrets ]\nJWT_SECRET = c\n", {}},
      {"value kept whole, spaces dropped",
       "[secrets]\n  SECRET_KEY   =   a=b;c#d  \n# SECRET_KEY = commented\n; JWT_SECRET = commented\n",
       {"a=b;c#d", "", "", ""}},
      {"unknown key ignored, later line wins",
       "[secrets]\nOTHER = x\nsecret_key = lower\nSECRET_KEY = first\nSECRET_KEY = second\n",
       {"second", "", "", ""}},
      {"no trailing newline", "[secrets]\nLFS_JWT_SECRET = d", {"", "", "", "d"}},
  };
  testkit::TempDir tmp;
  for (const auto& tc : cases) {
    auto path = tmp.Write("secrets.ini", tc.content, 0600);
    auto got = Read(path);
    ASSERT_TRUE(got) << tc.name << ": " << got.error().Message();
    EXPECT_EQ(*got, tc.want) << tc.name;
  }
}

TEST(Read, MalformedLineNamesItsNumberOnly) {
  struct Case {
    std::string content, want;
  };
  // Comments, blank lines and headers count as lines, which makes "hunter2" the fifth. In the
  // second case the trimmed line starts with '=', so the key is empty and the line is refused as
  // well. Neither message repeats the text, which may be a secret.
  const Case cases[] = {
      {"; c\n\n[secrets]\nSECRET_KEY = a\nhunter2\n", "secrets: line 5: expected KEY = VALUE"},
      {"[secrets]\r\n = hunter2\r\n", "secrets: line 2: expected KEY = VALUE"},
  };
  testkit::TempDir tmp;
  for (const auto& tc : cases) {
    auto got = Read(tmp.Write("secrets.ini", tc.content, 0600));
    ASSERT_FALSE(got) << tc.content;
    EXPECT_EQ(got.error().Message(), tc.want);
  }
}

TEST(Read, MissingFileIsNotFound) {
  testkit::TempDir tmp;
  // Not even the parent directories exist; that still counts as not found, and the text has no
  // "reading" in it.
  auto path = tmp.Path("etc/gitea/secrets.ini").string();
  auto got = Read(path);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().IsNotFound());
  EXPECT_EQ(got.error().Message(),
            "secrets: " + path + ": open " + path + ": no such file or directory");
}

TEST(Read, OtherFailure) {
  testkit::TempDir tmp;
  // A directory at the path exists but is no regular file, so the error takes the "reading" form
  // and must not pass for a missing file.
  tmp.Write("secrets.ini/x", "", 0644);
  auto path = tmp.Path("secrets.ini").string();
  auto got = Read(path);
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().IsNotFound());
  EXPECT_THAT(got.error().Message(), StartsWith("secrets: reading " + path + ": "));
}

}  // namespace
}  // namespace hovrel::secrets

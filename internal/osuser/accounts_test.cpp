/*
 * Runs both lookups over small account files written to a temporary directory, with tables that
 * pair a name with the entry expected, or with nullopt. The sample texts mix good entries with
 * ones that must be passed over, and a last test points the lookups at files that do not exist.
 */
#include "internal/osuser/accounts.hpp"

#include <gtest/gtest.h>

#include "internal/testkit/tempdir.hpp"

namespace hovrel::osuser {
namespace {

// The git line ends in "\r\n", so its shell compares equal only if the carriage return is
// stripped. The noshell entry has six fields and must still be found, with an empty shell.
constexpr std::string_view kPasswd =
    "# local accounts\n"
    "root:x:0:0:root:/root:/bin/bash\n"
    "+nisuser::::::\n"
    "broken:x:abc:1::/nowhere:/bin/sh\n"
    "short:x:5\n"
    "git:x:999:998:Gitea:/var/lib/gitea:/usr/sbin/nologin\r\n"
    "noshell:x:1000:1000::/home/noshell\n";

// The git entry comes last and has no line end, so finding it shows that the tail of the file is
// read too.
constexpr std::string_view kGroup =
    "root:x:0:\n"
    "-nisgroup::1:\n"
    "docker:x:997:alice,bob\n"
    "bad:x:notanumber:\n"
    "git:x:998:";  // no final line end

TEST(Accounts, LookupUser) {
  testkit::TempDir tmp;
  AccountFiles files{.passwd = tmp.Write("passwd", kPasswd), .group = tmp.Write("group", kGroup)};
  struct Case {
    std::string name;
    std::optional<Account> want;
  } cases[] = {
      {"git", Account{"git", 999, 998, "/var/lib/gitea", "/usr/sbin/nologin"}},
      {"root", Account{"root", 0, 0, "/root", "/bin/bash"}},
      {"noshell", Account{"noshell", 1000, 1000, "/home/noshell", ""}},
      {"broken", std::nullopt},  // malformed uid
      {"short", std::nullopt},   // too few fields
      {"+nisuser", std::nullopt},
      {"nisuser", std::nullopt},
      {"gitea", std::nullopt},
      {"", std::nullopt},
  };
  // The lookup must succeed even for absent names; only the optional inside is empty. The name
  // "gitea" appears just in the comment field and must not match.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = LookupUser(files, c.name);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->has_value(), c.want.has_value());
    if (!c.want) continue;
    EXPECT_EQ((*got)->Name, c.want->Name);
    EXPECT_EQ((*got)->Uid, c.want->Uid);
    EXPECT_EQ((*got)->Gid, c.want->Gid);
    EXPECT_EQ((*got)->Home, c.want->Home);
    EXPECT_EQ((*got)->Shell, c.want->Shell);
  }
}

TEST(Accounts, LookupGroup) {
  testkit::TempDir tmp;
  AccountFiles files{.passwd = tmp.Write("passwd", kPasswd), .group = tmp.Write("group", kGroup)};
  struct Case {
    std::string name;
    std::optional<uint32_t> gid;
  } cases[] = {
      {"git", 998},
      {"docker", 997},
      {"root", 0},
      {"bad", std::nullopt},
      {"nisgroup", std::nullopt},
      {"alice", std::nullopt},
  };
  // Likewise "alice" is a member of docker, not a group.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = LookupGroup(files, c.name);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->has_value(), c.gid.has_value());
    if (c.gid) {
      EXPECT_EQ((*got)->Gid, *c.gid);
    }
  }
}

// Path gives a name without writing the file, so both reads fail with a not-found error that the
// lookups pass on unchanged.
TEST(Accounts, UnreadableFileIsAnErrorNotAnAbsentEntry) {
  testkit::TempDir tmp;
  AccountFiles files{.passwd = tmp.Path("passwd").string(), .group = tmp.Path("group").string()};
  auto user = LookupUser(files, "git");
  ASSERT_FALSE(user);
  EXPECT_TRUE(user.error().IsNotFound());
  EXPECT_EQ(user.error().Message(), "open " + files.passwd + ": no such file or directory");
  auto group = LookupGroup(files, "git");
  ASSERT_FALSE(group);
  EXPECT_TRUE(group.error().IsNotFound());
}

}  // namespace
}  // namespace hovrel::osuser

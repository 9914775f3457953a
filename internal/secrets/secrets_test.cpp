/*
 * Pins the names, order and app.ini locations of the managed secrets, and the exact matching of
 * both secret names and safe keys. The expected strings are written out rather than taken from the
 * constants, so renaming a constant's text fails here instead of silently changing which app.ini
 * entry is meant.
 */
#include "internal/secrets/secrets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/base/gotext.hpp"

namespace hovrel::secrets {
namespace {

using ::testing::ElementsAre;

TEST(Secrets, AllKeysInCanonicalOrder) {
  EXPECT_THAT(AllKeys(), ElementsAre("SECRET_KEY", "INTERNAL_TOKEN", "JWT_SECRET", "LFS_JWT_SECRET"));
}

// What the command line and the rotation both refuse a secret type with.
TEST(Secrets, ParseSecretKeyTakesTheFourNamesExactly) {
  for (const char* name : {"SECRET_KEY", "INTERNAL_TOKEN", "JWT_SECRET", "LFS_JWT_SECRET"}) {
    auto key = ParseSecretKey(name);
    ASSERT_TRUE(key.has_value()) << name;
    EXPECT_EQ(*key, name);
  }
  // Wrong case, a space on either side, a trailing newline, a mere part of a name and the empty
  // text are all refused. Nothing is trimmed or folded before the comparison.
  for (const char* bad : {"secret_key", " SECRET_KEY", "SECRET_KEY ", "", "JWT", "LFS_JWT_SECRET\n"}) {
    auto key = ParseSecretKey(bad);
    ASSERT_FALSE(key.has_value()) << bad;
    // The refused text is quoted, which keeps a trailing space or newline visible in the message.
    EXPECT_EQ(key.error().Message(),
              fmt::format("unknown secret type {} (want one of SECRET_KEY, INTERNAL_TOKEN, JWT_SECRET, LFS_JWT_SECRET)",
                          base::Quote(bad)));
  }
}

TEST(Secrets, GetAndSet) {
  // Four different values, so a name mapped to the wrong member shows up.
  Secrets s{"a", "b", "c", "d"};
  EXPECT_EQ(s.Get("SECRET_KEY"), "a");
  EXPECT_EQ(s.Get("INTERNAL_TOKEN"), "b");
  EXPECT_EQ(s.Get("JWT_SECRET"), "c");
  EXPECT_EQ(s.Get("LFS_JWT_SECRET"), "d");
  // An unknown name reads as empty, the same as a secret that is not set; Get alone cannot tell
  // them apart.
  EXPECT_EQ(s.Get("secret_key"), "");
  EXPECT_EQ(s.Get("PASSWD"), "");

  EXPECT_EQ(s.Set("JWT_SECRET", "x"), (Secrets{"a", "b", "x", "d"}));
  // An unknown name changes nothing and reports no error.
  EXPECT_EQ(s.Set("jwt_secret", "x"), s);
  EXPECT_EQ(s.Get("JWT_SECRET"), "c");  // Set works on a copy
}

TEST(Secrets, IniLocations) {
  EXPECT_EQ(IniLocation("SECRET_KEY"), (IniKey{"security", "SECRET_KEY"}));
  EXPECT_EQ(IniLocation("INTERNAL_TOKEN"), (IniKey{"security", "INTERNAL_TOKEN"}));
  EXPECT_EQ(IniLocation("JWT_SECRET"), (IniKey{"oauth2", "JWT_SECRET"}));
  EXPECT_EQ(IniLocation("LFS_JWT_SECRET"), (IniKey{"server", "LFS_JWT_SECRET"}));
  // An unknown name keeps its text and gets the empty section.
  EXPECT_EQ(IniLocation("OTHER"), (IniKey{"", "OTHER"}));
}

TEST(SafeKeys, TableAndLookup) {
  EXPECT_THAT(SafeKeys(),
              ElementsAre(IniKey{"security", "SECRET_KEY"}, IniKey{"security", "INTERNAL_TOKEN"},
                          IniKey{"oauth2", "JWT_SECRET"}, IniKey{"server", "LFS_JWT_SECRET"},
                          IniKey{"security", "PASSWORD_HASH_ALGO"}, IniKey{"database", "PASSWD"},
                          IniKey{"mailer", "PASSWD"}));
  struct Case {
    std::string section, key;
    bool want;
  };
  // The false rows each differ from a safe key in one respect, such as the case of the section or
  // key, a longer name or a missing section.
  const Case cases[] = {
      {"database", "PASSWD", true},        {"mailer", "PASSWD", true},
      {"security", "SECRET_KEY", true},    {"database", "passwd", false},
      {"Database", "PASSWD", false},       {"security", "SECRET_KEY_URI", false},
      {"", "SECRET_KEY", false},           {"database", "DB_TYPE", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(IsSafeKey(tc.section, tc.key), tc.want) << tc.section << " " << tc.key;
  }
}

}  // namespace
}  // namespace hovrel::secrets

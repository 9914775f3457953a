/*
 * Checks the masking rules through one table of app.ini entries, passing each to both IsMasked and
 * Shown so that the two cannot drift apart. The table pairs hidden values with near misses that
 * must stay readable.
 */
#include "internal/secrets/mask.hpp"

#include <gtest/gtest.h>

namespace hovrel::secrets {
namespace {

TEST(MaskTest, WhichValuesAreHidden) {
  struct Case {
    std::string section, key, value;
    bool masked;
  };
  const std::vector<Case> cases = {
      {"security", "SECRET_KEY", "abc", true},
      {"security", "PASSWORD_HASH_ALGO", "pbkdf2", true},  // a safe key, whatever its name
      {"database", "PASSWD", "pw", true},
      {"storage", "MINIO_SECRET_ACCESS_KEY", "s3cr3t", true},
      {"metrics", "TOKEN", "t", true},
      {"queue", "CONN_STR", "addrs=127.0.0.1:6379", true},
      {"session", "PROVIDER_CONFIG", "/var/lib/gitea/sessions", true},
      {"mailer", "smtp_password", "x", true},
      {"custom", "api_key", "x", true},
      {"cache", "HOST", "redis://:hunter2@127.0.0.1:6379/0", true},
      {"cache", "HOST", "redis://user:pw@h/0 and more", true},
      {"cache", "HOST", "redis://127.0.0.1:6379/0?pool_size=100", false},
      {"server", "ROOT_URL", "http://git.example.org:3000/a@b", false},
      {"security", "SECRET_KEY_URI", "file:/etc/gitea/key", false},
      {"server", "KEY_FILE", "/etc/ssl/key.pem", false},
      {"security", "MIN_PASSWORD_LENGTH", "8", false},
      {"oauth2", "ACCESS_TOKEN_EXPIRATION_TIME", "3600", false},
      {"server", "DOMAIN", "git.example.org", false},
      {"Security", "SECRET", "x", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsMasked(c.section, c.key, c.value), c.masked) << "[" << c.section << "] " << c.key;
    // An unmasked value must come back unchanged, a masked one as exactly kMask.
    EXPECT_EQ(Shown(c.section, c.key, c.value), c.masked ? std::string(kMask) : c.value)
        << "[" << c.section << "] " << c.key;
  }
}

TEST(MaskTest, EmptyStaysEmpty) { EXPECT_EQ(Shown("security", "SECRET_KEY", ""), ""); }

}  // namespace
}  // namespace hovrel::secrets

// A restore never changes the SECRET_KEY under Gitea's encrypted values: a
// backup from before a re-encrypting rotation is refused, with nothing
// changed, while the database holds values under the live key, and goes in
// when it holds none.

#include <gmock/gmock.h>

#include "internal/core/backup/keyfixture_test.hpp"

namespace hovrel::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kCounted =
    "5 value(s) in Gitea's database are encrypted under the live one (1 Actions secrets, 1 2FA seeds, 1 webhook "
    "auth headers, 1 LDAP bind passwords, 1 migration task credentials) — restoring it would leave them "
    "unreadable; the way to change the key is `hovrel secrets rotate SECRET_KEY --reencrypt`";

class RestoreKeyTest : public RestoreKeyHost {
 protected:
  // What a refused restore must leave as it was.
  struct hostFacts {
    std::map<std::string, std::string> etc;
    std::string db;
    std::vector<std::string> backups;
    bool giteaActive = false;
    bool operator==(const hostFacts&) const = default;
  };
  hostFacts facts() {
    return {etcFiles(), root_.Read("var/lib/gitea/data/gitea.db"),
            testkit::DirEntries(root_.Under("/var/lib/hovrel/backups")), units_->Unit("gitea.service").Active};
  }
};

TEST_F(RestoreKeyTest, AnotherKeyOverValuesUnderTheLiveOneIsRefusedWithNothingChanged) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;  // the whole error
  };
  const std::string keyFile = root_.Under("/etc/gitea/secret_key").string();
  const std::string inCustom = root_.Under("/var/lib/gitea/custom/conf/secret_key").string();
  const Case cases[] = {
      {"the backup's key inline", [&] { writeBackup("before", "SECRET_KEY = " + kBackupKey + "\n"); },
       fmt::format("core: backup before holds another SECRET_KEY, and {}", kCounted)},
      {"the backup names a key file holding another key",
       [&] {
         root_.Write("etc/gitea/secret_key", kBackupKey + "\n", 0600);
         writeBackup("before", uriTo("/etc/gitea/secret_key"));
       },
       fmt::format("core: backup before holds another SECRET_KEY, and {}", kCounted)},
      {"the backup's custom directory replaces the key file app.ini names",
       [&] {
         root_.Write("var/lib/gitea/custom/conf/secret_key", kLiveKey + "\n", 0600);
         writeAppIni(uriTo("/var/lib/gitea/custom/conf/secret_key"));
         writeBackup("before", uriTo("/var/lib/gitea/custom/conf/secret_key"), {{"conf/secret_key", kBackupKey + "\n"}});
       },
       fmt::format("core: backup before holds another SECRET_KEY, and {}", kCounted)},
      {"the backup's key file cannot be read",
       [&] { writeBackup("before", uriTo("/etc/gitea/secret_key")); },
       fmt::format("core: backup before names a SECRET_KEY that cannot be read (resolving SECRET_KEY: reading "
                   "[security] SECRET_KEY_URI ({0}): open {0}: no such file or directory), and {1}",
                   keyFile, kCounted)},
      {"the live key cannot be read",
       [&] {
         writeAppIni(uriTo("/var/lib/gitea/custom/conf/secret_key"));
         writeBackup("before", "SECRET_KEY = " + kBackupKey + "\n");
       },
       fmt::format("core: backup before may change Gitea's SECRET_KEY, and the live one cannot be read: resolving "
                   "SECRET_KEY: reading [security] SECRET_KEY_URI ({0}): open {0}: no such file or directory — fix "
                   "app.ini so that its SECRET_KEY can be read, then re-run",
                   inCustom)},
      {"the database cannot be opened",
       [&] {
         failOpen = 1;
         writeBackup("before", "SECRET_KEY = " + kBackupKey + "\n");
       },
       "core: backup before holds another SECRET_KEY, and Gitea's database could not be checked for values "
       "encrypted under the live one: secretdb: connecting to the sqlite3 database: unable to open — make the "
       "database reachable, then re-run"},
  };
  seed(dbSection_, kLiveKey);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_.Under("/var/lib/hovrel/backups"));
    fs::remove_all(root_.Under("/var/lib/gitea/custom"));
    fs::remove(keyFile);
    writeAppIni("SECRET_KEY = " + kLiveKey + "\n");
    failOpen = 0;
    opens.clear();
    units_->calls.clear();
    c.arrange();
    const hostFacts before = facts();
    auto ev = restore("before");
    EXPECT_EQ(EventLines(ev), (std::vector<std::string>{"==> load backup", "failed " + c.want}));
    EXPECT_TRUE(before == facts());
    EXPECT_TRUE(units_->calls.empty()) << ::testing::PrintToString(units_->calls);
  }
}

// Without values under the live key the restore goes in, and says why.
TEST_F(RestoreKeyTest, AnotherKeyOverNoValueUnderTheLiveOneIsRestored) {
  seed(dbSection_, kBackupKey);  // left under the old key by a rotation that did not re-encrypt
  writeBackup("before", "SECRET_KEY = " + kBackupKey + "\n");
  auto ev = restore("before");
  EXPECT_EQ(Outcome(ev), "restored from backup before");
  EXPECT_THAT(LogLines(ev), ElementsAre("backup before holds another SECRET_KEY; Gitea's database holds no value "
                                        "encrypted under the live one"));
  EXPECT_EQ(keyInForce(), kBackupKey);
  expectRowsUnderKeyInForce();
  // Looked at before anything changed, and again once Gitea had stopped.
  EXPECT_EQ(opens.size(), 2u);
}

// The same key, however it is written down, needs no look at the database.
TEST_F(RestoreKeyTest, TheSameKeyIsRestoredWithoutOpeningTheDatabase) {
  seed(dbSection_, kLiveKey);
  root_.Write("etc/gitea/secret_key", "  " + kLiveKey + "\n", 0600);
  writeBackup("before", uriTo("/etc/gitea/secret_key"));
  auto ev = restore("before");
  EXPECT_EQ(Outcome(ev), "restored from backup before");
  EXPECT_TRUE(opens.empty());
  expectRowsUnderKeyInForce();
}

// Gitea writes a value under the live key after the first look: once it is
// stopped the look is taken again, and the restore stops before any write,
// Gitea back up and the safety copy kept.
TEST_F(RestoreKeyTest, AValueGiteaWritesBeforeItStopsIsCounted) {
  writeBackup("before", "SECRET_KEY = " + kBackupKey + "\n");
  beforeOpen = [this](int n) {
    if (n == 2) seed(dbSection_, kLiveKey);
  };
  const std::string appIni = this->appIni();
  auto ev = restore("before");
  EXPECT_EQ(EventLines(ev),
            (std::vector<std::string>{
                "==> load backup",
                "    backup before holds another SECRET_KEY; Gitea's database holds no value encrypted under the "
                "live one",
                "<== load backup", "==> safety snapshot", "<== safety snapshot", "==> stop",
                "warn rolling back to pre-restore state",
                fmt::format("failed core: backup before holds another SECRET_KEY, and {}", kCounted)}));
  EXPECT_EQ(this->appIni(), appIni);
  EXPECT_TRUE(units_->Unit("gitea.service").Active);
  EXPECT_EQ(testkit::DirEntries(root_.Under("/var/lib/hovrel/backups")).size(), 2u);
  expectRowsUnderKeyInForce();
}

}  // namespace
}  // namespace hovrel::core

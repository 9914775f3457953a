// A restore never leaves Gitea's encrypted values under another SECRET_KEY
// than the one it runs with: a backup that changes the key, names another
// database, or puts app.ini back where there is none, is refused with
// nothing changed while the database the restored app.ini names holds a
// value under another key, and goes in when every value opens under the key
// it names. Either way every key a value is under stays in a file.

#include <gmock/gmock.h>

#include "internal/core/backup/keyfixture_test.hpp"
#include "internal/gitea/settings.hpp"

namespace hovrel::core {
namespace {

using ::testing::ElementsAre;

const std::string kBuiltInKey(gitea::kFallbackSecretKey);

class RestoreKeyTest : public RestoreKeyHost {
 protected:
  // What a refused restore must leave as it was.
  struct hostFacts {
    std::map<std::string, std::string> etc;
    std::map<std::string, std::string> data;
    std::vector<std::string> backups;
    bool giteaActive = false;
    bool operator==(const hostFacts&) const = default;
  };
  hostFacts facts() {
    std::map<std::string, std::string> data;
    for (const auto& e : fs::directory_iterator(root_.Under("/var/lib/gitea/data"))) {
      data[e.path().filename().string()] = root_.Read("var/lib/gitea/data/" + e.path().filename().string());
    }
    return {etcFiles(), data, testkit::DirEntries(root_.Under("/var/lib/hovrel/backups")),
            units_->Unit("gitea.service").Active};
  }
};

TEST_F(RestoreKeyTest, AValueUnderAnotherKeyThanTheRestoredOneIsRefusedWithNothingChanged) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<std::string()> want;  // the whole error
  };
  const std::string keyFile = root_.Under("/etc/gitea/secret_key").string();
  const std::string inCustom = root_.Under("/var/lib/gitea/custom/conf/secret_key").string();
  const std::string noAppIni = "core: there is no app.ini, and backup before puts one back";
  const Case cases[] = {
      {"the backup's key inline", [&] { writeBackup("before", "SECRET_KEY = " + kBackupKey + "\n"); },
       [&] { return "core: backup before holds another SECRET_KEY, and " + underLive(); }},
      {"the backup names a key file holding another key",
       [&] {
         root_.Write("etc/gitea/secret_key", kBackupKey + "\n", 0600);
         writeBackup("before", uriTo("/etc/gitea/secret_key"));
       },
       [&] { return "core: backup before holds another SECRET_KEY, and " + underLive(); }},
      {"the backup's custom directory replaces the key file app.ini names",
       [&] {
         root_.Write("var/lib/gitea/custom/conf/secret_key", kLiveKey + "\n", 0600);
         writeAppIni(uriTo("/var/lib/gitea/custom/conf/secret_key"));
         writeBackup("before", uriTo("/var/lib/gitea/custom/conf/secret_key"), {{"conf/secret_key", kBackupKey + "\n"}});
       },
       [&] { return "core: backup before holds another SECRET_KEY, and " + underLive(); }},
      {"the backup's key file cannot be read",
       [&] { writeBackup("before", uriTo("/etc/gitea/secret_key")); },
       [&] {
         return fmt::format(
             "core: backup before names a SECRET_KEY that cannot be read (resolving SECRET_KEY: reading [security] "
             "SECRET_KEY_URI ({0}): open {0}: no such file or directory) — Gitea would not start on it; put the "
             "key it names in place, then re-run",
             keyFile);
       }},
      {"the live key cannot be read",
       [&] {
         writeAppIni(uriTo("/var/lib/gitea/custom/conf/secret_key"));
         writeBackup("before", "SECRET_KEY = " + kBackupKey + "\n");
       },
       [&] {
         return fmt::format(
             "core: backup before may change Gitea's SECRET_KEY, and the live one cannot be read: resolving "
             "SECRET_KEY: reading [security] SECRET_KEY_URI ({0}): open {0}: no such file or directory — fix "
             "app.ini so that its SECRET_KEY can be read, then re-run",
             inCustom);
       }},
      {"the database cannot be opened",
       [&] {
         failOpen = 1;
         writeBackup("before", "SECRET_KEY = " + kBackupKey + "\n");
       },
       [&] {
         return std::string(
             "core: backup before holds another SECRET_KEY, and Gitea's database could not be read to check which "
             "SECRET_KEY its values are under: secretdb: connecting to the sqlite3 database: unable to open — "
             "make the database reachable, then re-run");
       }},
      // A backup from before the first rotation names no key: Gitea would
      // fall back to its built-in one, and the values' key is in
      // secrets.ini alone once app.ini is gone.
      {"no app.ini, and the backup's app.ini names no key",
       [&] {
         fs::remove(paths_.Config);
         writeBackup("before", "");
       },
       [&] {
         return fmt::format("{} that names no SECRET_KEY (Gitea then runs with its built-in one), and {}", noAppIni,
                            counted("held in " + paths_.Secrets, kNoAppIniFix));
       }},
      {"no app.ini, and the backup's app.ini names another key",
       [&] {
         fs::remove(paths_.Config);
         writeBackup("before", "SECRET_KEY = " + kBackupKey + "\n");
       },
       [&] { return fmt::format("{}, and {}", noAppIni, counted("held in " + paths_.Secrets, kNoAppIniFix)); }},
      // The live key stays, and the database the backup names is read, not
      // the live one: its values are under the backup's key.
      {"the backup names another database under another key",
       [&] {
         backupDB_ = otherDatabase();
         seed(backupDB_, kBackupKey);
         writeBackup("before", "SECRET_KEY = " + kLiveKey + "\n");
       },
       [&] {
         return "core: backup before names another [database], and " +
                counted("held in backup before",
                        "restore a backup whose app.ini names that database together with the SECRET_KEY its "
                        "values are under");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_.Under("/var/lib/hovrel/backups"));
    fs::remove_all(store_->KeysDir());
    fs::remove_all(root_.Under("/var/lib/gitea/custom"));
    fs::remove(keyFile);
    createFreshDatabase();
    seed(dbSection_, kLiveKey);
    backupDB_.clear();
    writeAppIni("SECRET_KEY = " + kLiveKey + "\n");
    failOpen = 0;
    opens.clear();
    units_->calls.clear();
    c.arrange();
    const hostFacts before = facts();
    auto ev = restore("before");
    EXPECT_EQ(EventLines(ev), (std::vector<std::string>{"==> load backup", "failed " + c.want()}));
    EXPECT_TRUE(before == facts());
    EXPECT_TRUE(units_->calls.empty()) << ::testing::PrintToString(units_->calls);
    expectEveryValuesKeyHeld(dbSection_);
    if (!backupDB_.empty()) expectEveryValuesKeyHeld(backupDB_);
  }
}

// Where every value of the database the restored app.ini names opens under
// the key it names, the restore goes in, says why, and leaves no safety
// copy: every key a value is under is kept by then.
TEST_F(RestoreKeyTest, EveryValueUnderTheRestoredKeyIsRestored) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string log;
    std::string key;  // in force afterwards
  };
  const Case cases[] = {
      // Left under the old key by a rotation that did not re-encrypt.
      {"another key over no value under the live one",
       [&] {
         seed(dbSection_, kBackupKey);
         writeBackup("before", "SECRET_KEY = " + kBackupKey + "\n");
       },
       "backup before holds another SECRET_KEY; Gitea's database holds no value encrypted under the live one",
       kBackupKey},
      {"no app.ini, values under Gitea's built-in key, a backup naming none",
       [&] {
         seed(dbSection_, kBuiltInKey);
         fs::remove(paths_.Config);
         writeBackup("before", "");
       },
       "there is no app.ini, and backup before puts one back that names no SECRET_KEY (Gitea then runs with its "
       "built-in one); no value in the database it names is under another SECRET_KEY",
       kBuiltInKey},
      {"no app.ini, values under the backup's key",
       [&] {
         seed(dbSection_, kBackupKey);
         fs::remove(paths_.Config);
         writeBackup("before", "SECRET_KEY = " + kBackupKey + "\n");
       },
       "there is no app.ini, and backup before puts one back; no value in the database it names is under another "
       "SECRET_KEY",
       kBackupKey},
      // The live database's values stay under the live key, which the
      // keeper holds.
      {"another database under the backup's key",
       [&] {
         seed(dbSection_, kLiveKey);
         backupDB_ = otherDatabase();
         seed(backupDB_, kBackupKey);
         writeBackup("before", "SECRET_KEY = " + kBackupKey + "\n");
       },
       "backup before names another [database] and holds another SECRET_KEY; no value in the database it names is "
       "under another SECRET_KEY",
       kBackupKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_.Under("/var/lib/hovrel/backups"));
    fs::remove_all(store_->KeysDir());
    createFreshDatabase();
    backupDB_.clear();
    writeAppIni("SECRET_KEY = " + kLiveKey + "\n");
    startGitea();
    opens.clear();
    c.arrange();
    auto ev = restore("before");
    EXPECT_EQ(Outcome(ev), "restored from backup before") << EventText(ev);
    EXPECT_THAT(LogLines(ev), ElementsAre(c.log));
    EXPECT_TRUE(WarningLines(ev).empty()) << ::testing::PrintToString(WarningLines(ev));
    // Looked at before anything changed, and again once Gitea had stopped.
    EXPECT_EQ(opens.size(), 2u);
    EXPECT_EQ(keyGiteaRunsWith(), c.key);
    EXPECT_EQ(readable(backupDB_.empty() ? dbSection_ : backupDB_, c.key), seeded());
    EXPECT_EQ(testkit::DirEntries(root_.Under("/var/lib/hovrel/backups")), std::vector<std::string>{"before"});
    expectEveryValuesKeyHeld(dbSection_);
    if (!backupDB_.empty()) expectEveryValuesKeyHeld(backupDB_);
  }
}

// Nothing to lose without a database, or with the key and the database as
// they are: no look at any database.
TEST_F(RestoreKeyTest, NoDatabaseToReadIsRestoredWithoutOpeningOne) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"the same key, however it is written down",
       [&] {
         seed(dbSection_, kLiveKey);
         root_.Write("etc/gitea/secret_key", "  " + kLiveKey + "\n", 0600);
         writeBackup("before", uriTo("/etc/gitea/secret_key"));
       }},
      // A host Gitea never ran on: the database is not there yet. The key
      // the restore puts in force is kept all the same.
      {"no app.ini and no database",
       [&] {
         fs::remove(paths_.Config);
         fs::remove(dbPath_);
         writeBackup("before", "SECRET_KEY = " + kBackupKey + "\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store_->KeysDir());
    createFreshDatabase();
    writeAppIni("SECRET_KEY = " + kLiveKey + "\n");
    writeSecrets(old_);
    opens.clear();
    c.arrange();
    auto ev = restore("before");
    EXPECT_EQ(Outcome(ev), "restored from backup before") << EventText(ev);
    EXPECT_TRUE(opens.empty()) << ::testing::PrintToString(opens);
    EXPECT_THAT(*store_->KeptKeys(), ::testing::Contains(keyGiteaRunsWith()));
  }
}

// Gitea writes a value under a key other than the restored one after the
// first look: once it is stopped the look is taken again, and the restore
// stops before any write, Gitea back up and the safety copy kept.
TEST_F(RestoreKeyTest, AValueGiteaWritesBeforeItStopsIsCounted) {
  for (const preRotation& c : preRotationRefusals()) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_.Under("/var/lib/hovrel/backups"));
    fs::remove_all(store_->KeysDir());
    createFreshDatabase();
    writeAppIni("SECRET_KEY = " + kLiveKey + "\n");
    if (c.noAppIni) fs::remove(paths_.Config);
    startGitea();
    writeBackup("before", c.backupSecurity);
    opens.clear();
    beforeOpen = [this](int n) {
      if (n == 2) seed(dbSection_, kLiveKey);
    };
    const std::map<std::string, std::string> etc = etcFiles();
    auto ev = restore("before");
    beforeOpen = nullptr;
    EXPECT_EQ(Outcome(ev), "failed: " + c.want);
    EXPECT_EQ(StagesStarted(ev), (std::vector<std::string>{"load backup", "safety snapshot", "stop"}));
    EXPECT_EQ(etcFiles(), etc);
    EXPECT_TRUE(units_->Unit("gitea.service").Active);
    EXPECT_EQ(testkit::DirEntries(root_.Under("/var/lib/hovrel/backups")).size(), 2u);
    expectEveryValuesKeyHeld(dbSection_);
  }
}

// A value no key this host holds opens may be under a key the safety copy
// alone still holds: a restore that goes in keeps the copy and says where.
TEST_F(RestoreKeyTest, AValueUnderNoKnownKeyKeepsTheSafetyCopy) {
  seed(dbSection_, kBackupKey);
  auto c = connect(dbSection_);
  insert(*c, Sites()[0], 99, "a key no file holds", "lost unless kept");
  (void)c->Close();
  writeBackup("before", "SECRET_KEY = " + kBackupKey + "\n");
  auto ev = restore("before");
  EXPECT_EQ(Outcome(ev), "restored from backup before") << EventText(ev);
  const std::vector<std::string> backups = testkit::DirEntries(root_.Under("/var/lib/hovrel/backups"));
  ASSERT_EQ(backups.size(), 2u);
  const std::string kept = backups[0] == "before" ? backups[1] : backups[0];
  EXPECT_THAT(WarningLines(ev),
              ElementsAre("1 encrypted value(s) in Gitea's database open under no SECRET_KEY this host holds — "
                          "unreadable before this change as after it; investigate separately",
                          fmt::format("the safety snapshot {} stays: it may hold the SECRET_KEY of the 1 value(s) "
                                      "no key this host holds opens",
                                      root_.Under("/var/lib/hovrel/backups/" + kept).string())));
}

}  // namespace
}  // namespace hovrel::core

// A restore's look at Gitea's encrypted values on real PostgreSQL and
// MariaDB servers, which the test kit starts once for this binary: a backup
// from before a rotation is refused over values under the live key, with
// app.ini in place or gone, and a backup naming another database is judged
// by the values of that database.

#include <atomic>

#include "internal/core/backup/keyfixture_test.hpp"

namespace hovrel::core {
namespace {

std::atomic<int> dbCounter{0};

class ServerRestoreKey : public RestoreKeyHost, public ::testing::WithParamInterface<std::string> {
 protected:
  ServerRestoreKey() : RestoreKeyHost(false) {}
  void SetUp() override {
    name_ = fmt::format("hovrel_restore{}_{}", ::getpid(), dbCounter++);
    if (!useServer(GetParam(), name_)) return;
    install();
  }
  std::string name_;
};

TEST_P(ServerRestoreKey, RefusedOverValuesUnderAnotherKey) {
  if (dbSection_.empty()) return;
  seed(dbSection_, kLiveKey);
  for (const preRotation& c : preRotationRefusals()) {
    SCOPED_TRACE(c.name);
    if (c.noAppIni) fs::remove(paths_.Config);
    writeBackup("before", c.backupSecurity);
    const std::map<std::string, std::string> etc = etcFiles();
    units_->calls.clear();
    auto ev = restore("before");
    EXPECT_EQ(EventLines(ev), (std::vector<std::string>{"==> load backup", "failed " + c.want}));
    EXPECT_EQ(etcFiles(), etc);
    EXPECT_TRUE(units_->calls.empty());
    EXPECT_EQ(readable(dbSection_, kLiveKey), seeded());
    expectEveryValuesKeyHeld(dbSection_);
  }
}

TEST_P(ServerRestoreKey, RestoredOverNoValueUnderTheLiveKey) {
  if (dbSection_.empty()) return;
  seed(dbSection_, kBackupKey);
  writeBackup("before", "SECRET_KEY = " + kBackupKey + "\n");
  auto ev = restore("before");
  EXPECT_EQ(Outcome(ev), "restored from backup before") << EventText(ev);
  EXPECT_EQ(keyInForce(), kBackupKey);
  expectRowsUnderKeyInForce();
  expectEveryValuesKeyHeld(dbSection_);
}

// The live database keeps its values under the live key; the backup's
// app.ini names another one, whose values are under the backup's key: that
// is the one read, and the restore goes in.
TEST_P(ServerRestoreKey, AnotherDatabaseIsJudgedByItsOwnValues) {
  if (dbSection_.empty()) return;
  const std::string live = dbSection_;
  if (!useServer(GetParam(), name_ + "_other")) return;
  backupDB_ = std::exchange(dbSection_, live);
  seed(dbSection_, kLiveKey);
  seed(backupDB_, kBackupKey);
  writeBackup("before", "SECRET_KEY = " + kBackupKey + "\n");
  auto ev = restore("before");
  EXPECT_EQ(Outcome(ev), "restored from backup before") << EventText(ev);
  EXPECT_EQ(keyInForce(), kBackupKey);
  EXPECT_EQ(readable(backupDB_, kBackupKey), seeded());
  expectEveryValuesKeyHeld(dbSection_);
  expectEveryValuesKeyHeld(backupDB_);
}

INSTANTIATE_TEST_SUITE_P(Engines, ServerRestoreKey, ::testing::Values("postgres", "mariadb"));

}  // namespace
}  // namespace hovrel::core

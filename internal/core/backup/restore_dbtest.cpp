// A restore's look at Gitea's encrypted values on real PostgreSQL and
// MariaDB servers, which the test kit starts once for this binary: a backup
// from before a rotation is refused over values under the live key, and
// restored over a database that holds none.

#include <atomic>

#include "internal/core/backup/keyfixture_test.hpp"

namespace hovrel::core {
namespace {

std::atomic<int> dbCounter{0};

class ServerRestoreKey : public RestoreKeyHost, public ::testing::WithParamInterface<std::string> {
 protected:
  ServerRestoreKey() : RestoreKeyHost(false) {}
  void SetUp() override {
    if (!useServer(GetParam(), fmt::format("hovrel_restore{}_{}", ::getpid(), dbCounter++))) return;
    install();
    writeBackup("before", "SECRET_KEY = " + kBackupKey + "\n");
  }
};

TEST_P(ServerRestoreKey, RefusedOverValuesUnderTheLiveKey) {
  seed(dbSection_, kLiveKey);
  const std::string appIni = this->appIni();
  auto ev = restore("before");
  EXPECT_EQ(EventLines(ev),
            (std::vector<std::string>{
                "==> load backup",
                "failed core: backup before holds another SECRET_KEY, and 5 value(s) in Gitea's database are "
                "encrypted under the live one (1 Actions secrets, 1 2FA seeds, 1 webhook auth headers, 1 LDAP bind "
                "passwords, 1 migration task credentials) — restoring it would leave them unreadable; the way to "
                "change the key is `hovrel secrets rotate SECRET_KEY --reencrypt`"}));
  EXPECT_EQ(this->appIni(), appIni);
  EXPECT_TRUE(units_->calls.empty());
  expectRowsUnderKeyInForce();
}

TEST_P(ServerRestoreKey, RestoredOverNoValueUnderTheLiveKey) {
  seed(dbSection_, kBackupKey);
  auto ev = restore("before");
  EXPECT_EQ(Outcome(ev), "restored from backup before") << EventText(ev);
  EXPECT_EQ(keyInForce(), kBackupKey);
  expectRowsUnderKeyInForce();
}

INSTANTIATE_TEST_SUITE_P(Engines, ServerRestoreKey, ::testing::Values("postgres", "mariadb"));

}  // namespace
}  // namespace hovrel::core

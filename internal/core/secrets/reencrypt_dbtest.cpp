// The re-encrypting rotation against real PostgreSQL and MariaDB servers,
// which the test kit starts once for this binary: the rows move to the new
// key in one transaction, and a Gitea that does not start on the new key
// gets every value back under the old one through the database itself.

#include <atomic>

#include "internal/core/secrets/rotation_fixture_test.hpp"
#include "internal/testkit/dbservers.hpp"

namespace hovrel::core {
namespace {

const std::string kNewKey = "new-secret-key";
std::atomic<int> dbCounter{0};

class ServerReencrypt : public RotationTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    const std::string name = fmt::format("hovrel_rot{}_{}", ::getpid(), dbCounter++);
    const std::string creds = fmt::format("USER = {}\nPASSWD = `{}`\n", testkit::kDBUser, testkit::kDBPassword);
    std::string admin;
    if (GetParam() == "mariadb") {
      auto s = testkit::SharedMariaDB();
      HOVREL_REQUIRE_DB_SERVER(s);
      admin = fmt::format("[database]\nDB_TYPE = mysql\nHOST = {}\nNAME = gitea\n{}", s.server->Socket, creds);
      dbSection_ = fmt::format("[database]\nDB_TYPE = mysql\nHOST = 127.0.0.1:{}\nNAME = {}\n{}", s.server->Port,
                               name, creds);
    } else {
      auto s = testkit::SharedPostgres();
      HOVREL_REQUIRE_DB_SERVER(s);
      admin = fmt::format("[database]\nDB_TYPE = postgres\nHOST = 127.0.0.1:{}\nNAME = gitea\n{}SSL_MODE = disable\n",
                          s.server->Port, creds);
      dbSection_ = fmt::format("[database]\nDB_TYPE = postgres\nHOST = 127.0.0.1:{}\nNAME = {}\n{}SSL_MODE = disable\n",
                               s.server->Port, name, creds);
    }
    auto c = connect(admin);
    exec(*c, "CREATE DATABASE " + name);
    (void)c->Close();
    createTables(dbSection_);
    seed(dbSection_, kOldKey);
    install();
  }
};

TEST_P(ServerReencrypt, RowsMoveToTheNewKey) {
  auto ev = rotate({.Key = "SECRET_KEY", .Reencrypt = true});
  const std::string engine = GetParam() == "mariadb" ? "mysql" : "postgres";
  EXPECT_EQ(Outcome(ev), "SECRET_KEY rotated and 5 row(s) re-encrypted") << AllText(ev);
  EXPECT_EQ(WarningLines(ev),
            std::vector<std::string>{fmt::format(
                "no file-level DB backup for {}; the re-encryption runs in a single transaction (atomic) and is "
                "reversed on later failure; take your own backup if you want belt-and-suspenders",
                engine)});
  EXPECT_EQ(readable(dbSection_, kNewKey), seeded());
  EXPECT_EQ(secrets::Read(paths_.Secrets)->SecretKey, kNewKey);
  EXPECT_TRUE(units_->Unit("gitea.service").Active);
}

TEST_P(ServerReencrypt, FailedStartAfterTheCommitPutsEveryValueBack) {
  units_->failing = {"Start gitea.service"};
  const std::string iniBefore = appIni(), secretsBefore = secretsFile();
  auto ev = rotate({.Key = "SECRET_KEY", .Reencrypt = true});
  EXPECT_EQ(Outcome(ev), "failed: core: reencrypt: starting gitea.service: systemd: Start gitea.service: job failed")
      << AllText(ev);
  auto warnings = WarningLines(ev);
  ASSERT_GE(warnings.size(), 2u) << AllText(ev);
  EXPECT_EQ(warnings[1], "reencrypt rollback: reversing database re-encryption (new key -> old key)");
  EXPECT_EQ(readable(dbSection_, kOldKey), seeded());
  EXPECT_EQ(appIni(), iniBefore);
  EXPECT_EQ(secretsFile(), secretsBefore);
  EXPECT_TRUE(units_->Unit("gitea.service").Active) << "Gitea runs again on the old key";
}

INSTANTIATE_TEST_SUITE_P(Engines, ServerReencrypt, ::testing::Values("postgres", "mariadb"));

}  // namespace
}  // namespace hovrel::core

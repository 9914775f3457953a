// The re-encrypting rotation against real PostgreSQL and MariaDB servers,
// which the test kit starts once for this binary: the rows move to the new
// key in one transaction, and a Gitea that does not start on the new key
// gets every value back under the old one through the database itself.

#include <atomic>

#include "internal/core/secrets/keygate_fixture_test.hpp"
#include "internal/core/secrets/rotation_fixture_test.hpp"
#include "internal/testkit/dbservers.hpp"

namespace hovrel::core {
namespace {

const std::string kNewKey = "new-secret-key";
std::atomic<int> dbCounter{0};

class ServerReencrypt : public RotationTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    if (!useServer(GetParam(), fmt::format("hovrel_rot{}_{}", ::getpid(), dbCounter++))) return;
    seed(dbSection_, kOldKey);
    install();
  }
};

TEST_P(ServerReencrypt, RowsMoveToTheNewKey) {
  auto ev = rotate({.Key = "SECRET_KEY", .Reencrypt = true});
  const std::string engine = GetParam() == "mariadb" ? "mysql" : "postgres";
  EXPECT_EQ(Outcome(ev), "SECRET_KEY rotated and 5 row(s) re-encrypted") << EventText(ev);
  EXPECT_EQ(WarningLines(ev),
            std::vector<std::string>{fmt::format(
                "no file-level DB backup for {}; the re-encryption runs in a single transaction (atomic) and is "
                "reversed on later failure; take your own backup if you want belt-and-suspenders",
                engine)});
  EXPECT_EQ(readable(dbSection_, kNewKey), seeded());
  EXPECT_EQ(secrets::Read(paths_.Secrets)->SecretKey, kNewKey);
  EXPECT_TRUE(units_->Unit("gitea.service").Active);
}

// After the commit Gitea does not come up on the new key. It is stopped and
// the rows go back to the old key through the database; when the server is
// gone by then, Gitea keeps the new key, and a copy of it stays in the
// state directory.
TEST_P(ServerReencrypt, RollbackAfterTheCommit) {
  const bool mariadb = GetParam() == "mariadb";
  auto stopServer = [&] { ASSERT_EQ(mariadb ? testkit::StopSharedMariaDB() : testkit::StopSharedPostgres(), ""); };
  auto startServer = [&] { ASSERT_EQ(mariadb ? testkit::StartSharedMariaDB() : testkit::StartSharedPostgres(), ""); };
  const std::string stopFirst = "reencrypt rollback: stopping gitea.service before returning the database to the old key";
  const std::string reverse = "reencrypt rollback: reversing database re-encryption (new key -> old key)";
  const std::string cannotRead = "reading the rows again: secretdb: ";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string failed;  // the whole error; for the kept key, what precedes the cause
    bool kept = false;   // the rows stay under the new key
  };
  const Case cases[] = {
      {"gitea does not start", [&] { units_->failing = {"Start gitea.service"}; },
       "core: reencrypt: starting gitea.service: systemd: Start gitea.service: job failed"},
      {"the server stopped, then the health check fails",
       [&] {
         prober_->pings = {base::Failf("core: ping timed out after 1m0s: 503")};
         prober_->onPing = stopServer;
       },
       "core: reencrypt: ping after start: core: ping timed out after 1m0s: 503",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kept) {
      // The case before left everything under the old key.
      ASSERT_EQ(readable(dbSection_, kOldKey), seeded());
    }
    units_->failing.clear();
    prober_->pings.clear();
    prober_->onPing = nullptr;
    if (!units_->Unit("gitea.service").Active) startGitea();
    const std::string iniBefore = appIni(), secretsBefore = secretsFile();
    c.arrange();
    auto ev = rotate({.Key = "SECRET_KEY", .Reencrypt = true});
    if (c.kept) startServer();

    auto warnings = WarningLines(ev);
    ASSERT_GE(warnings.size(), 3u) << EventText(ev);
    EXPECT_EQ(warnings[1], stopFirst);
    const auto copies = keyCopies();
    if (!c.kept) {
      EXPECT_EQ(Outcome(ev), "failed: " + c.failed) << EventText(ev);
      EXPECT_EQ(std::vector<std::string>(warnings.begin() + 2, warnings.end()),
                (std::vector<std::string>{
                    reverse, "reencrypt rollback: restoring " + paths_.Secrets + ".bak -> " + paths_.Secrets,
                    "rollback: restoring " + paths_.Config + ".bak → " + paths_.Config}));
      EXPECT_EQ(readable(dbSection_, kOldKey), seeded());
      EXPECT_EQ(appIni(), iniBefore);
      EXPECT_EQ(secretsFile(), secretsBefore);
      EXPECT_TRUE(copies.empty()) << "every row is under the old key again";
    } else {
      ASSERT_EQ(warnings.size(), 3u) << EventText(ev);
      EXPECT_EQ(warnings[2], c.failed) << "the failure that started the undo is told";
      ASSERT_EQ(copies.size(), 1u);
      const std::string copy = root_.Under("/var/lib/hovrel/" + copies.begin()->first).string();
      const std::string head = "failed: core: reencrypt: the database could not be returned to the old SECRET_KEY (";
      const std::string tail = "); Gitea keeps the new key, which the data is now under — a copy is at " + copy;
      const std::string outcome = Outcome(ev);
      EXPECT_TRUE(outcome.starts_with(head + cannotRead) && outcome.ends_with(tail)) << outcome;
      EXPECT_EQ(copies.begin()->second, kNewKey + "\n");
      EXPECT_EQ(root_.Mode("var/lib/hovrel/" + copies.begin()->first), 0600);
      EXPECT_EQ(keyInForce(), kNewKey);
      EXPECT_EQ(secrets::Read(paths_.Secrets)->SecretKey, kNewKey);
    }
    expectRowsUnderKeyInForce();
    EXPECT_FALSE(recordKept()) << "app.ini names the key every row is under";
    EXPECT_TRUE(units_->Unit("gitea.service").Active) << "Gitea runs again";
  }
}

// Gitea runs on the new key while its health check fails, and writes. A
// value it stores under the new key keeps that key in force, with the
// run's rows; one of the run's values it rewrites goes back with the rest.
TEST_P(ServerReencrypt, UndoKeepsWhatGiteaWroteAfterTheCommit) {
  const std::string stored = "a secret stored while the health check failed";
  const std::string pingFailed = "core: reencrypt: ping after start: core: ping timed out after 1m0s: 503";

  // A value it stores: the new key stays.
  auto ev = rotateWhileGiteaWrites([&](secretdb::Conn& c) { insert(c, Sites()[0], 6, kNewKey, stored); });
  auto copies = keyCopies();
  ASSERT_EQ(copies.size(), 1u) << EventText(ev);
  EXPECT_EQ(Outcome(ev),
            fmt::format("failed: core: reencrypt: the database could not be returned to the old SECRET_KEY (Gitea "
                        "stored 1 encrypted value(s) under the new key after the commit); Gitea keeps the new key, "
                        "which the data is now under — a copy is at {}",
                        root_.Under("/var/lib/hovrel/" + copies.begin()->first).string()));
  EXPECT_EQ(keyInForce(), kNewKey);
  expectEveryValueUnder(kNewKey);
  EXPECT_TRUE(Contains(readable(dbSection_, kNewKey), "secret 6: " + stored));
  EXPECT_FALSE(recordKept());
  EXPECT_TRUE(units_->Unit("gitea.service").Active) << "Gitea runs again";

  // One of the run's values it rewrites: the rows go back, that one with it.
  clearRunsLeftovers();
  gen_->values.SecretKey = "a third key";
  const std::string iniBefore = appIni();
  ev = rotateWhileGiteaWrites([&](secretdb::Conn& c) {
    exec(c, fmt::format("UPDATE secret SET data = {} WHERE id = 1", c.Placeholder(1)),
         {std::string_view(encrypt(Sites()[0], "a third key", "rewritten meanwhile"))});
  });
  EXPECT_EQ(Outcome(ev), "failed: " + pingFailed) << EventText(ev);
  EXPECT_EQ(appIni(), iniBefore);
  EXPECT_TRUE(keyCopies().empty());
  EXPECT_FALSE(recordKept());
  expectEveryValueUnder(kNewKey);
  EXPECT_TRUE(Contains(readable(dbSection_, kNewKey), "secret 1: rewritten meanwhile"));
  EXPECT_TRUE(units_->Unit("gitea.service").Active) << "Gitea runs again";
}

// The doctor reads the values under every key the host holds: app.ini and
// the secrets file name a new key, the rows are under an old one only the
// keeper holds. Its check names them, its fix moves them to the key app.ini
// names and forgets the old one, and Gitea runs again.
TEST_P(ServerReencrypt, TheDoctorMovesValuesUnderAKeptKey) {
  writeAppIni("SECRET_KEY = " + kNewKey + "\n");
  writeSecrets({kNewKey, "old-token", "old-jwt", "old-lfs"});
  ASSERT_TRUE(store_->KeepKey(kOldKey));
  const std::string fail =
      "warn FAIL: every encrypted value opens under the SECRET_KEY app.ini names: 5 of the 5 encrypted value(s) in "
      "Gitea's database do not (1 Actions secrets, 1 2FA seeds, 1 webhook auth headers, 1 LDAP bind passwords, "
      "1 migration task credentials under the key held in " +
      store_->KeysDir().string() +
      ") — Fix: `hovrel doctor --fix --yes` moves the 5 value(s) under a key this host holds to the key app.ini names";
  auto doctor = [&] {
    auto q = core()->Doctor(Context::Background(), {});
    return EventLines(Drain(q));
  };
  EXPECT_TRUE(Contains(doctor(), fail));

  auto q = core()->DoctorFix(Context::Background(), {});
  const auto lines = EventLines(Drain(q));
  EXPECT_TRUE(Contains(lines, "    FIX-OK: every encrypted value is under the SECRET_KEY app.ini names (5 value(s) "
                              "moved from 1 other key(s))"))
      << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_EQ(readable(dbSection_, kNewKey), seeded());
  EXPECT_EQ(*store_->KeptKeys(), std::vector<std::string>{kNewKey});
  EXPECT_TRUE(units_->Unit("gitea.service").Active) << "Gitea runs again";
  EXPECT_FALSE(std::ranges::any_of(doctor(), [](const std::string& l) { return l.starts_with("warn FAIL: "); }));
}

// PostgreSQL, whose sessions a trigger at COMMIT can end: the answer to the
// COMMIT never comes, the rows read again are under the old key, and the
// run is undone as before a commit.
using PostgresReencrypt = ServerReencrypt;

TEST_P(PostgresReencrypt, SessionEndedDuringTheCommit) {
  auto c = connect(dbSection_);
  exec(*c, "CREATE FUNCTION end_session() RETURNS trigger LANGUAGE plpgsql AS "
           "$$ BEGIN PERFORM pg_terminate_backend(pg_backend_pid()); RETURN NULL; END $$");
  exec(*c, "CREATE CONSTRAINT TRIGGER at_commit AFTER UPDATE ON secret DEFERRABLE INITIALLY DEFERRED "
           "FOR EACH ROW EXECUTE FUNCTION end_session()");
  (void)c->Close();
  const std::string iniBefore = appIni(), secretsBefore = secretsFile();

  auto ev = rotate({.Key = "SECRET_KEY", .Reencrypt = true});

  const std::string failed = Outcome(ev);
  EXPECT_TRUE(failed.starts_with(
      "failed: core: reencrypt: re-encrypting database rows: secretdb: committing re-encryption transaction: "))
      << EventText(ev);
  auto warnings = WarningLines(ev);
  ASSERT_EQ(warnings.size(), 4u) << EventText(ev);
  EXPECT_EQ(std::vector<std::string>(warnings.begin() + 1, warnings.end()),
            (std::vector<std::string>{
                "reencrypt: the outcome of the commit was unknown; read again, 0 of the 5 value(s) open under the "
                "new key and 5 under the old one",
                "reencrypt rollback: restoring " + paths_.Secrets + ".bak -> " + paths_.Secrets,
                "rollback: restoring " + paths_.Config + ".bak → " + paths_.Config}));
  EXPECT_EQ(readable(dbSection_, kOldKey), seeded());
  EXPECT_EQ(appIni(), iniBefore);
  EXPECT_EQ(secretsFile(), secretsBefore);
  EXPECT_TRUE(keyCopies().empty()) << "every row is under the old key";
  EXPECT_TRUE(units_->Unit("gitea.service").Active) << "Gitea runs again";
}

// The key gate reads the server's values as it reads SQLite's: a value
// the live key opens is the live key's even when the resulting key opens
// it too, a kept key's is named with the keeper, one no key opens is a
// warning, and the database is left as it was.
class ServerGate : public KeyGateTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    if (!useServer(GetParam(), fmt::format("hovrel_gate{}_{}", ::getpid(), dbCounter++))) return;
    install();
  }
  // Every stored value, as bytes.
  std::vector<std::string> stored() {
    std::vector<std::string> out;
    auto c = connect(dbSection_);
    for (const EncryptedSite& s : Sites()) {
      auto rows = c->Query(Context::Background(), fmt::format("SELECT {} FROM {} ORDER BY id", s.column, s.table), {});
      EXPECT_TRUE(rows);
      while (rows && *(*rows)->Next()) out.emplace_back(**(*rows)->Text(0));
    }
    (void)c->Close();
    return out;
  }
};

TEST_P(ServerGate, ClassifiesEveryValueBeforeAKeyChange) {
  const std::string resulting = "resulting-key", keptKey = "kept-key";
  ASSERT_TRUE(store_->KeepKey(keptKey));
  store({shortUnderBoth(Sites()[0], kOldKey, resulting, {keptKey, "a key nobody holds"}), encrypt(Sites()[1], keptKey, Sites()[1].plain),
         encrypt(Sites()[2], resulting, Sites()[2].plain), encrypt(Sites()[3], "a key nobody holds", Sites()[3].plain),
         encrypt(Sites()[4], kOldKey, Sites()[4].plain)});
  const auto before = stored();
  auto ev = passGate({.AppINI = paths_.Config, .Resulting = resulting, .Live = kOldKey, .Subject = "the key changes"});
  EXPECT_EQ(Outcome(ev),
            "failed: core: the key changes, and 3 value(s) in Gitea's database are under another SECRET_KEY than the "
            "one Gitea would run with (1 Actions secrets, 1 migration task credentials under the key Gitea runs "
            "with now, in " +
                paths_.Config + "; 1 2FA seeds under the key held in " + store_->KeysDir().string() +
                ") — nothing was changed; `hovrel secrets rotate SECRET_KEY --reencrypt` moves values to a new key; "
                "`hovrel doctor --fix --yes` moves values under a kept key to the key app.ini names")
      << EventText(ev);
  EXPECT_EQ(WarningLines(ev), std::vector<std::string>{
                                  "1 encrypted value(s) in Gitea's database open under no SECRET_KEY this host holds "
                                  "— unreadable before this change as after it; investigate separately"});
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(kept(), (std::vector<std::string>{keptKey, kOldKey, resulting}));
}

INSTANTIATE_TEST_SUITE_P(Engines, ServerReencrypt, ::testing::Values("postgres", "mariadb"));
INSTANTIATE_TEST_SUITE_P(Engines, ServerGate, ::testing::Values("postgres", "mariadb"));
INSTANTIATE_TEST_SUITE_P(Engines, PostgresReencrypt, ::testing::Values("postgres"));

}  // namespace
}  // namespace hovrel::core

// A SECRET_KEY rotation and the keys the host holds besides the one Gitea
// runs with: values under another key refuse it before anything changes,
// naming where their key is held; a template that would point Gitea at
// another database refuses it; and a run that read every value with Gitea
// stopped lets go of the kept keys no value is under, and of no other.

#include "internal/core/secrets/rotation_fixture_test.hpp"

namespace hovrel::core {
namespace {

const std::string kNewKey = "new-secret-key";

class RotateKeysTest : public RotationTest {
 protected:
  RotateKeysTest() {
    useSQLite();
    install();
  }
};

TEST_F(RotateKeysTest, ValuesUnderAKeyTheRunDoesNotMoveRefuseItBeforeAnythingChanges) {
  const std::string keys = store_->KeysDir().string();
  const std::string secretsPath = paths_.Secrets;
  const std::string reencrypting =
      "failed: core: rotating SECRET_KEY --reencrypt moves only the values under the key Gitea runs with, and ";
  const std::string plain = "failed: core: rotating SECRET_KEY without --reencrypt moves no value, and ";
  const std::string doctor =
      "`hovrel doctor --fix --yes` moves values under a kept key to the key app.ini names";
  const std::string noKey =
      "find the key of the values under no SECRET_KEY this host holds, or pass --orphan-encrypted-data-i-understand "
      "to rotate past them (they stay unreadable)";
  struct Case {
    std::string name;
    SecretsRotateOpts opts;
    std::function<void()> plant;
    std::string outcome;
    bool stopsGitea = false;  // refused once Gitea is stopped: a plain rotation has no earlier read
    bool rows = true;         // the five values under the old key too (a plain rotation refuses over them)
  };
  const Case cases[] = {
      {"a kept key opens them", {.Key = "SECRET_KEY", .Reencrypt = true},
       [&] {
         ASSERT_TRUE(store_->KeepKey("an-earlier-key"));
         store(Sites()[1], 11, "an-earlier-key", "JBSWY3DPEHPK3PXPJBSWY3DQ");
       },
       reencrypting + "1 value(s) in Gitea's database are under another SECRET_KEY than the one Gitea would run "
                      "with (1 2FA seeds under the key held in " + keys + ") — nothing was changed; " + doctor},
      {"the secrets file's key opens them", {.Key = "SECRET_KEY", .Reencrypt = true},
       [&] {
         writeSecrets(old_.Set("SECRET_KEY", "the-secrets-file-key"));
         store(Sites()[0], 11, "the-secrets-file-key", "an actions secret under the secrets file's key");
         store(Sites()[3], 12, "the-secrets-file-key", "an ldap password under the secrets file's key");
       },
       reencrypting + "2 value(s) in Gitea's database are under another SECRET_KEY than the one Gitea would run "
                      "with (1 Actions secrets, 1 LDAP bind passwords under the key held in " + secretsPath +
           ") — nothing was changed; " + doctor},
      {"no key on this host opens them", {.Key = "SECRET_KEY", .Reencrypt = true},
       [&] { store(Sites()[2], 11, "a-key-nobody-has", "Bearer a token under a lost key"); },
       reencrypting + "1 value(s) in Gitea's database are under another SECRET_KEY than the one Gitea would run "
                      "with (1 webhook auth headers under no SECRET_KEY this host holds) — nothing was changed; " +
           noKey},
      {"both", {.Key = "SECRET_KEY", .OrphanAck = true, .Reencrypt = true},
       [&] {
         ASSERT_TRUE(store_->KeepKey("an-earlier-key"));
         store(Sites()[1], 11, "an-earlier-key", "JBSWY3DPEHPK3PXPJBSWY3DQ");
         store(Sites()[2], 12, "a-key-nobody-has", "Bearer a token under a lost key");
       },
       // The operator's acceptance covers what no key opens, not what one does.
       reencrypting + "1 value(s) in Gitea's database are under another SECRET_KEY than the one Gitea would run "
                      "with (1 2FA seeds under the key held in " + keys + ") — nothing was changed; " + doctor},
      {"a kept key opens them, plain rotation", {.Key = "SECRET_KEY"},
       [&] {
         ASSERT_TRUE(store_->KeepKey("an-earlier-key"));
         store(Sites()[4], 11, "an-earlier-key", "https://user:pw@example.com/another/repo.git");
       },
       plain + "1 value(s) in Gitea's database are under another SECRET_KEY than the one Gitea would run with (1 "
               "migration task credentials under the key held in " + keys + ") — nothing was changed; " + doctor,
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshHost();
    if (c.rows) seed(dbSection_, kOldKey);
    c.plant();
    const keyState before = keyStateNow();
    auto ev = rotate(c.opts);
    EXPECT_EQ(Outcome(ev), c.outcome) << EventText(ev);
    EXPECT_TRUE(keyStateNow() == before);
    EXPECT_FALSE(fs::exists(paths_.Secrets + ".bak")) << "not even a backup is written";
    const std::vector<std::string> stopped = {"Stop gitea.service", "Start gitea.service"};
    EXPECT_EQ(units_->calls, c.stopsGitea ? stopped : std::vector<std::string>{});
    EXPECT_TRUE(units_->Unit("gitea.service").Active);
    EXPECT_FALSE(recordKept());
    // Every key read is kept, whatever the refusal.
    for (const std::string& k : {kOldKey, kNewKey, secrets::Read(paths_.Secrets)->SecretKey}) {
      EXPECT_TRUE(Contains(keptKeys(), k)) << k;
    }
    expectKeysInvariant(ev, before, {kOldKey, kNewKey, "an-earlier-key", "the-secrets-file-key"});
  }
}

// What the operator's acceptance lets through. Values no key on the host
// opens were unreadable before the rotation and stay so after it: the
// re-encryption moves everything else and says how many it leaves, once.
// Values under the old key stay there with a plain rotation: the run is
// done, but names them, and the old key stays kept for the doctor's fix.
TEST_F(RotateKeysTest, TheOperatorsAcceptanceLetsTheRotationPastValuesItDoesNotMove) {
  const std::string keys = store_->KeysDir().string();
  struct Case {
    std::string name;
    SecretsRotateOpts opts;
    std::function<void()> plant;
    std::string outcome;  // its start
    std::vector<std::string> warnings;
    std::string inForceOpens;  // a value the key in force opens at the end
  };
  const Case cases[] = {
      {"--reencrypt over a value no key opens", {.Key = "SECRET_KEY", .OrphanAck = true, .Reencrypt = true},
       [&] {
         seed(dbSection_, kOldKey);
         store(Sites()[2], 11, "a-key-nobody-has", "Bearer a token under a lost key");
       },
       "SECRET_KEY rotated and 5 row(s) re-encrypted (database backup kept at ",
       {"1 encrypted value(s) in Gitea's database open under no SECRET_KEY this host holds — unreadable before this "
        "change as after it; investigate separately"},
       "webhook 3: " + Sites()[2].plain},
      {"plain over values under the old key", {.Key = "SECRET_KEY", .OrphanAck = true},
       [&] { store(Sites()[1], 11, kOldKey, "JBSWY3DPEHPK3PXPJBSWY3DQ"); },
       "SECRET_KEY rotated and 0 row(s) re-encrypted; 1 value(s) stay under the old SECRET_KEY, kept in " + keys +
           " until `hovrel doctor --fix --yes` moves them",
       {"proceeding — 1 row(s) will be orphaned per --orphan-encrypted-data-i-understand (1 2FA seeds)",
        "1 encrypted value(s) in Gitea's database open under the old SECRET_KEY, not the new one — the old key "
        "stays kept in " + keys + "; `hovrel doctor --fix --yes` moves them to the new key"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshHost();
    c.plant();
    const keyState before = keyStateNow();
    auto ev = rotate(c.opts);
    EXPECT_TRUE(Outcome(ev).starts_with(c.outcome)) << EventText(ev);
    EXPECT_EQ(WarningLines(ev), c.warnings);
    EXPECT_EQ(keyInForce(), kNewKey);
    EXPECT_TRUE(Contains(keptKeys(), kOldKey));
    if (!c.inForceOpens.empty()) EXPECT_TRUE(Contains(readable(dbSection_, kNewKey), c.inForceOpens));
    expectKeysInvariant(ev, before, {kOldKey, kNewKey});
  }
}

// A database the rotation cannot read (none configured, or mssql) keeps the
// texts it always had: --reencrypt refuses, and so does the plain rotation
// unless the operator accepted the loss, when it rotates the plain way with
// nothing to read.
TEST_F(RotateKeysTest, ADatabaseNoRotationCanReadKeepsItsTexts) {
  const SecretDBOpener mssql = [](const Context&, const std::string&) -> base::Result<std::unique_ptr<SecretDB>> {
    return base::Error::FromSentinel(secretdb::ErrMSSQLNotSupported);
  };
  struct Case {
    std::string name;
    SecretsRotateOpts opts;
    SecretDBOpener opener;
    std::string outcome;  // its start
  };
  const Case cases[] = {
      {"--reencrypt, no database access", {.Key = "SECRET_KEY", .Reencrypt = true}, nullptr,
       "failed: core: --reencrypt needs database access to migrate SECRET_KEY-encrypted data, but none is "
       "configured"},
      {"--reencrypt on mssql", {.Key = "SECRET_KEY", .Reencrypt = true}, mssql,
       "failed: core: cannot re-encrypt SECRET_KEY-encrypted data on mssql; --reencrypt is not supported for mssql "
       "(pass --orphan-encrypted-data-i-understand instead to rotate anyway and accept the data loss)"},
      {"plain on mssql", {.Key = "SECRET_KEY"}, mssql,
       "failed: core: cannot verify SECRET_KEY-encrypted data on mssql; re-encryption is not supported for mssql "
       "(pass --orphan-encrypted-data-i-understand to rotate anyway and accept the data loss)"},
      {"plain on mssql, the loss accepted", {.Key = "SECRET_KEY", .OrphanAck = true}, mssql, "applied "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshHost();
    opener_ = c.opener;
    const keyState before = keyStateNow();
    auto ev = rotate(c.opts);
    EXPECT_TRUE(Outcome(ev).starts_with(c.outcome)) << EventText(ev);
    if (c.outcome.starts_with("failed")) {
      EXPECT_TRUE(keyStateNow() == before);
      EXPECT_TRUE(units_->calls.empty());
    } else {
      EXPECT_EQ(keyInForce(), kNewKey);
      EXPECT_TRUE(Contains(keptKeys(), kOldKey));
    }
  }
}

// A key change is made for the database app.ini names; a template naming
// another one would bring Gitea up over values no rotation looked at. It
// refuses before anything is generated, naming both databases and never a
// password. A template that only tunes [database] goes through.
TEST_F(RotateKeysTest, ATemplateNamingAnotherDatabaseRefusesTheKeyChange) {
  const std::string other = root_.Under("/var/lib/gitea/data/other.db").string();
  const std::string otherSection = "[database]\nDB_TYPE = sqlite3\nPATH = " + other + "\n";
  const std::string postgres =
      "[database]\nDB_TYPE = postgres\nHOST = 127.0.0.1:5432\nNAME = gitea\nUSER = gitea\nPASSWD = `s3cret pw`\n";
  const std::string refusal = "failed core: the template " + tmplPath_ + " names another database ({}) than " +
                              paths_.Config + " (sqlite3 " + dbPath_ +
                              ") — a SECRET_KEY rotation checks and moves the values of the database Gitea uses "
                              "now, not those of the other; give the template app.ini's [database], or switch "
                              "databases first with `hovrel config apply --template " + tmplPath_ + "`, then rotate";
  struct Case {
    std::string name;
    SecretsRotateOpts opts;
    std::string section;  // the template's [database]
    std::string names;    // how the refusal names it; empty: no refusal
  };
  const Case cases[] = {
      {"another SQLite file, --reencrypt", {.Key = "SECRET_KEY", .Reencrypt = true}, otherSection, "sqlite3 " + other},
      {"another SQLite file", {.Key = "SECRET_KEY"}, otherSection, "sqlite3 " + other},
      {"a PostgreSQL server", {.Key = "SECRET_KEY", .Reencrypt = true}, postgres, "postgres 127.0.0.1:5432/gitea"},
      {"no [database] at all", {.Key = "SECRET_KEY"}, "", "no [database] DB_TYPE"},
      {"the same database, tuned", {.Key = "SECRET_KEY", .Reencrypt = true},
       "[database]\nDB_TYPE = sqlite3\nPATH = " + dbPath_ + "\nLOG_SQL = false\n", ""},
      {"another database, another secret", {.Key = "JWT_SECRET"}, otherSection, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshHost();
    seed(dbSection_, kOldKey);
    createTables(otherSection);
    const std::string live = dbSection_;
    dbSection_ = c.section;
    writeTemplate();
    dbSection_ = live;
    const keyState before = keyStateNow();
    const int generated = gen_->calls;

    auto ev = rotate(c.opts);

    if (c.names.empty()) {
      EXPECT_FALSE(Outcome(ev).starts_with("failed")) << EventText(ev);
      continue;
    }
    EXPECT_EQ(EventLines(ev), (std::vector<std::string>{"==> preflight", fmt::format(fmt::runtime(refusal), c.names)}));
    EXPECT_EQ(EventText(ev).find("s3cret"), std::string::npos);
    EXPECT_EQ(gen_->calls, generated);
    EXPECT_TRUE(keyStateNow() == before);
    EXPECT_TRUE(units_->calls.empty());
    expectKeysInvariant(ev, before, {kOldKey, kNewKey});
  }
}

// A short value opens under a wrong key now and then. Such a value, stored
// under the key it belongs to, and the kept key that opens it too: at the
// end of a run that read every value with Gitea stopped, that kept key
// stays, one that opens nothing goes, and the run's two keys stay. A run
// that fails forgets nothing.
TEST_F(RotateKeysTest, KeptKeysGoOnlyWhenNoValueOpensUnderThem) {
  // A value of "ab" under key that the keys avoid do not open.
  auto shortValue = [](const std::string& key, const std::vector<std::string>& avoid) {
    for (;;) {
      std::string v = secretcrypto::EncryptGitea(key, "ab").value();
      if (std::ranges::none_of(avoid, [&](const std::string& k) { return secretcrypto::DecryptGitea(k, v).has_value(); })) {
        return v;
      }
    }
  };
  // The first "<stem>-N" that opens v (opens) or does not.
  auto keyThat = [](bool opens, const std::string& v, const std::string& stem) {
    for (int i = 0;; ++i) {
      std::string k = fmt::format("{}-{}", stem, i);
      if (secretcrypto::DecryptGitea(k, v).has_value() == opens) return k;
    }
  };
  struct Case {
    std::string name;
    SecretsRotateOpts opts;
    std::string under;  // the key the short value is stored under
    bool healthy = true;
  };
  const Case cases[] = {
      {"--reencrypt, the value moved", {.Key = "SECRET_KEY", .Reencrypt = true}, kOldKey},
      {"plain, the value already under the new key", {.Key = "SECRET_KEY"}, kNewKey},
      {"--reencrypt, the health check failing", {.Key = "SECRET_KEY", .Reencrypt = true}, kOldKey, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshHost();
    const std::string other = c.under == kOldKey ? kNewKey : kOldKey;
    const std::string v = shortValue(c.under, {other});
    const std::string opener = keyThat(true, v, "a-kept-key-that-opens-it");
    const std::string idle = keyThat(false, v, "a-kept-key-that-opens-nothing");
    {
      auto conn = connect(dbSection_);
      exec(*conn, "INSERT INTO secret (id, data) VALUES (9, " + conn->Placeholder(1) + ")", {std::string_view(v)});
      (void)conn->Close();
    }
    ASSERT_TRUE(store_->KeepKey(opener));
    ASSERT_TRUE(store_->KeepKey(idle));
    if (!c.healthy) prober_->pings = {base::Failf("core: ping timed out after 1m0s: 503")};
    const keyState before = keyStateNow();

    auto ev = rotate(c.opts);

    EXPECT_EQ(Outcome(ev).starts_with("failed"), !c.healthy) << EventText(ev);
    std::vector<std::string> want = {kOldKey, kNewKey, opener};
    if (!c.healthy) want.push_back(idle);
    std::ranges::sort(want);
    auto have = keptKeys();
    std::ranges::sort(have);
    EXPECT_EQ(have, want);
    EXPECT_EQ(Contains(LogLines(ev), "1 kept SECRET_KEY(s) that no encrypted value is under forgotten"), c.healthy);
    expectKeysInvariant(ev, before, {kOldKey, kNewKey, opener, idle});
  }
}

}  // namespace
}  // namespace hovrel::core

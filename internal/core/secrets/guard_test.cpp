// The guard, the dry run and the version gate over a real SQLite database
// opened the way production opens it, rows encrypted in both of Gitea's
// schemes.

#include "internal/adapters/hostfuncs.hpp"
#include "internal/core/secrets/fixture_test.hpp"
#include "internal/core/secrets/guard.hpp"
#include "internal/core/secrets/reencrypt.hpp"
#include "internal/gitea/secretcrypto/secretcrypto.hpp"
#include "internal/gitea/secretdb/secretdb.hpp"
#include "internal/gitea/secretdb/sqlite_api.hpp"
#include "internal/gitea/settings.hpp"
#include "internal/testkit/sha256.hpp"

namespace hovrel::core {
namespace {

// The key the constructor puts into app.ini, so rows under it are the ones a rotation would
// orphan.
const std::string kOld = "old-secret-key";

// Long plaintexts: a wrong key then fails to decrypt for certain in practice.
std::string gen(const std::string& key, std::string_view plain) {
  // The scheme for the values these tests put into secret, webhook and login_source.
  return secretcrypto::EncryptGitea(key, plain).value();
}
// The second scheme, used here for two_factor.secret only.
std::string totp(const std::string& key, std::string_view plain) {
  return secretcrypto::EncryptTOTP(key, plain).value();
}

// Sets up what the guard reads on a host: an app.ini, a SQLite file with Gitea's encrypted columns
// and an executable that answers with a version. Tests fill the tables through db_, a connection
// of their own that stays open while the code under test opens another on the same file. Each of
// guard, dryRun and gate runs one function inside a small operation, so its events can be compared
// line by line.
class GuardTest : public SecretsCoreTest {
 protected:
  GuardTest() {
    // The real runner, so the version comes from executing the script that setVersion writes.
    runBinary_ = adapters::RealHostFuncs().runBinary;
    // Inside the verified range, so tests that are not about versions see no envelope warning.
    setVersion("1.26.1");
    dbPath_ = root_.Under("/var/lib/gitea/data/gitea.db").string();
    fs::create_directories(fs::path(dbPath_).parent_path());
    // The library is loaded at run time and has to be there before the first call through
    // SQLite().
    EXPECT_TRUE(secretdb::LoadSQLite());
    EXPECT_EQ(secretdb::SQLite().sqlite3_open_v2(dbPath_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                                 nullptr),
              SQLITE_OK);
    // One table for each labelled site, cut down to the id and the encrypted column. The column
    // order matters: put inserts by position.
    for (const char* t : {"secret (id BIGINT PRIMARY KEY, data TEXT)", "two_factor (id BIGINT PRIMARY KEY, secret TEXT)",
                          "webhook (id BIGINT PRIMARY KEY, header_authorization_encrypted TEXT)",
                          "login_source (id BIGINT PRIMARY KEY, cfg TEXT)",
                          "task (id BIGINT PRIMARY KEY, payload_content TEXT)"}) {
      exec(std::string("CREATE TABLE ") + t);
    }
    // Comes after dbPath_ is set, because writeIni copies that path into the [database] section.
    writeIni("SECRET_KEY = " + kOld + "\n");
    // Goes through the real secretdb::Open with the app.ini path. The result is unwrapped by hand
    // to move the opened database into the interface pointer that the opener must return.
    opener_ = [](const Context& ctx, const std::string& ini) -> base::Result<std::unique_ptr<SecretDB>> {
      auto db = secretdb::Open(ctx, ini);
      if (!db) return db.error();
      return std::unique_ptr<SecretDB>(std::move(*db));
    };
  }
  ~GuardTest() override { secretdb::SQLite().sqlite3_close_v2(db_); }

  // Mode 0755 matters: without the execute bit the version could not be determined.
  void setVersion(const std::string& v) { root_.Write("usr/local/bin/gitea", GiteaScript(v), 0755); }
  // Replaces the whole file but always repeats the [database] part, so a test can change the key
  // without losing the connection settings.
  void writeIni(const std::string& security) {
    root_.Write("etc/gitea/app.ini",
                "[database]\nDB_TYPE = sqlite3\nPATH = " + dbPath_ + "\n\n[security]\n" + security, 0640);
  }
  // A failed ASSERT returns from this helper only; the calling test is marked as failed but runs
  // on.
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(secretdb::SQLite().sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql;
  }
  // The value goes between single quotes unescaped, so it must not contain one. The table must
  // have exactly two columns, id first.
  void put(const std::string& table, int64_t id, const std::string& value) {
    exec(fmt::format("INSERT INTO {} VALUES ({}, '{}')", table, id, value));
  }

  // The check as the body of a lock-free operation that continues when it passes.
  std::vector<Event> guard(SecretsRotateOpts opts) {
    // No host lock is taken, so the guard is tested apart from locking. Its bool is dropped:
    // "continued" stands for both true and false, and only an error looks different.
    auto q = Start(core(), Context::Background(), {.lock = LockRule::None}, [opts, this](Op& op) -> base::Result<std::string> {
      if (auto s = runSecretKeyGuard(op, opts, gen_->values); !s) return s.error();
      return std::string("continued");
    });
    return Drain(q);
  }
  std::vector<Event> dryRun() {
    // Passes the function's own result on, so the last line is the summary or the error it
    // returns.
    auto q = Start(core(), Context::Background(), {.lock = LockRule::None},
                   [this](Op& op) { return runReencryptDryRun(op, gen_->values); });
    return Drain(q);
  }
  std::vector<Event> gate(bool ack) {
    auto q = Start(core(), Context::Background(), {.lock = LockRule::None}, [ack](Op& op) -> base::Result<std::string> {
      // Only the acknowledgement varies; the installed version comes from the script on disk, so
      // set that first.
      if (auto s = checkReencryptVersionGate(op, {.Key = "SECRET_KEY", .ReencryptUnverifiedAck = ack}); !s) return s.error();
      return std::string("continued");
    });
    return Drain(q);
  }

  std::string dbPath_;
  // Owned by the fixture: opened in the constructor and closed in the destructor.
  sqlite3* db_ = nullptr;
};

// Four values under the current key in two tables: refused without the acknowledgement, passed
// with it.
TEST_F(GuardTest, RowsUnderTheOldKey) {
  for (int id : {1, 2, 3}) put("secret", id, gen(kOld, "an actions secret of some length " + std::to_string(id)));
  // In the format string a doubled brace yields a single one, so the column holds a JSON object
  // whose BindPasswordEncrypt field alone is encrypted.
  put("login_source", 9, fmt::format(R"({{"BindPasswordEncrypt":"{}"}})", gen(kOld, "ldap bind password here")));
  auto refused = guard({.Key = "SECRET_KEY"});
  // The count is 3 + 1 = 4 and the list names just the two sites that have such rows. A failed
  // stage has no closing "<==" line.
  EXPECT_EQ(EventLines(refused),
            (std::vector<std::string>{
                "==> secret-key guard",
                "failed core: rotating SECRET_KEY would orphan 4 row(s) of data Gitea cannot migrate itself (3 "
                "Actions secrets, 1 LDAP bind passwords) — Gitea has no key-rotation support "
                "(go-gitea/gitea#16832); re-run with --reencrypt to migrate this data safely, or pass "
                "--orphan-encrypted-data-i-understand to rotate anyway and accept the data loss"}));
  // The same rows are counted again, since the refused run changed none of them.
  EXPECT_EQ(EventLines(guard({.Key = "SECRET_KEY", .OrphanAck = true})),
            (std::vector<std::string>{"==> secret-key guard",
                                      "warn proceeding — 4 row(s) will be orphaned per "
                                      "--orphan-encrypted-data-i-understand (3 Actions secrets, 1 LDAP bind passwords)",
                                      "<== secret-key guard", "done continued"}));
}

TEST_F(GuardTest, RowsUnderNeitherKeyDoNotStopTheRotation) {
  // A key that is neither the current nor the new one, so both rows land in the Neither count and
  // the orphan count stays 0.
  put("secret", 1, gen("a third key", "an actions secret of some length"));
  put("webhook", 2, gen("a third key", "Bearer some webhook token"));
  // Passes without the acknowledgement. The indented "(warn)" line is a log entry at warning
  // level, unlike the unindented "warn" lines that op.Warn produces.
  EXPECT_EQ(EventLines(guard({.Key = "SECRET_KEY"})),
            (std::vector<std::string>{"==> secret-key guard",
                                      "    (warn) 2 row(s) already decrypt under neither the old nor the new key — left "
                                      "untouched either way, investigate separately",
                                      "    no SECRET_KEY-encrypted rows under the current key; safe to rotate",
                                      "<== secret-key guard", "done continued"}));
}

TEST_F(GuardTest, RowsUnderGiteasFallbackKeyWithNoKeyInAppIni) {
  // Drops the SECRET_KEY line that the constructor wrote, leaving the section without a key.
  writeIni("INSTALL_LOCK = true\n");
  const std::string fallback(gitea::kFallbackSecretKey);
  // One row in each scheme, so the fallback key has to be tried with both.
  put("secret", 1, gen(fallback, "an actions secret of some length"));
  put("two_factor", 5, totp(fallback, "JBSWY3DPEHPK3PXPJBSWY3DP"));
  // In WAL mode, fresh rows can sit in a side file. This moves them into the main file, so the
  // hash taken next covers them and no later checkpoint can change it.
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const std::string before = testkit::Sha256Hex(root_.Read("var/lib/gitea/data/gitea.db"));
  auto ev = guard({.Key = "SECRET_KEY"});
  EXPECT_TRUE(Outcome(ev).starts_with("failed: core: rotating SECRET_KEY would orphan 2 row(s) of data Gitea "
                                      "cannot migrate itself (1 Actions secrets, 1 2FA seeds) — "))
      << Outcome(ev);
  // An unchanged hash shows that the guard only read the database, even though it found rows to
  // refuse over.
  EXPECT_EQ(testkit::Sha256Hex(root_.Read("var/lib/gitea/data/gitea.db")), before);
}

// Three ways of not reaching the data, each with its own message: no opener, an unsupported server
// type, and a server that does not answer. The acknowledgement gets past the first two only, and
// the dry run, which has none, fails on all three.
TEST_F(GuardTest, DatabaseAccess) {
  // No opener wired.
  opener_ = nullptr;
  EXPECT_EQ(Outcome(guard({.Key = "SECRET_KEY"})),
            "failed: core: SECRET_KEY rotation guard needs database access to check for data it would orphan, but "
            "none is configured — pass --orphan-encrypted-data-i-understand to skip the check and rotate anyway");
  EXPECT_EQ(WarningLines(guard({.Key = "SECRET_KEY", .OrphanAck = true})),
            std::vector<std::string>{"secret-key guard: no database access configured to verify what would be "
                                     "orphaned — proceeding because --orphan-encrypted-data-i-understand was given"});
  EXPECT_EQ(Outcome(dryRun()), "failed: core: --dry-run needs database access to classify SECRET_KEY-encrypted "
                               "data, but none is configured");

  // mssql, refused before connecting.
  opener_ = [](const Context&, const std::string&) -> base::Result<std::unique_ptr<SecretDB>> {
    // The guard recognises this case by the sentinel and not by the message, so the fake has to
    // return that very one.
    return base::Error::FromSentinel(secretdb::ErrMSSQLNotSupported);
  };
  EXPECT_EQ(Outcome(guard({.Key = "SECRET_KEY"})),
            "failed: core: cannot verify SECRET_KEY-encrypted data on mssql; re-encryption is not supported for "
            "mssql (pass --orphan-encrypted-data-i-understand to rotate anyway and accept the data loss)");
  auto acked = guard({.Key = "SECRET_KEY", .OrphanAck = true});
  // The guard returns false here, which still lets the operation continue.
  EXPECT_EQ(Outcome(acked), "continued");
  EXPECT_EQ(WarningLines(acked),
            std::vector<std::string>{"secret-key guard: cannot verify SECRET_KEY-encrypted data on mssql; "
                                     "re-encryption is not supported for mssql — proceeding because "
                                     "--orphan-encrypted-data-i-understand was given"});
  EXPECT_EQ(Outcome(dryRun()), "failed: core: cannot classify SECRET_KEY-encrypted data on mssql; --reencrypt is "
                               "not supported for mssql");

  // A server nobody answers on: the flag does not help.
  opener_ = [](const Context& ctx, const std::string& ini) -> base::Result<std::unique_ptr<SecretDB>> {
    // Back to the real opener, so the failure below comes from an actual connection attempt.
    auto db = secretdb::Open(ctx, ini);
    if (!db) return db.error();
    return std::unique_ptr<SecretDB>(std::move(*db));
  };
  // Written directly because writeIni would put the SQLite settings back. The key is needed so
  // that the guard gets past finding it and fails at opening the database.
  root_.Write("etc/gitea/app.ini",
              "[database]\nDB_TYPE = postgres\nHOST = 127.0.0.1:1\nNAME = gitea\nUSER = gitea\nSSL_MODE = disable\n"
              "\n[security]\nSECRET_KEY = k\n");
  // Both values give the same failure: accepting data loss does not excuse a connection that
  // failed.
  for (bool ack : {false, true}) {
    auto ev = guard({.Key = "SECRET_KEY", .OrphanAck = ack});
    EXPECT_TRUE(Outcome(ev).starts_with("failed: core: secret-key guard: opening the Gitea database: ")) << Outcome(ev);
  }
  EXPECT_TRUE(Outcome(dryRun()).starts_with("failed: core: dry-run: opening the Gitea database: "));
}

TEST_F(GuardTest, DryRunListsRowsButNoValues) {
  // The plaintexts are kept in variables so the end of the test can search the output for them.
  const std::string seed = "JBSWY3DPEHPK3PXPJBSWY3DP";
  const std::string ldap = "ldap bind password here";
  put("two_factor", 7, totp(kOld, seed));
  put("login_source", 2, fmt::format(R"({{"BindPasswordEncrypt":"{}"}})", gen(kOld, ldap)));
  // Just below the range. The version gate would refuse it, but the dry run only warns and goes
  // on, as it changes nothing.
  setVersion("1.23.5");
  auto ev = dryRun();
  // Every site gets a line, even with no rows. A row to be re-encrypted is named by table and id,
  // plus the field when the value sits inside JSON. The total is one seed and one LDAP password: 1
  // + 1 = 2.
  EXPECT_EQ(EventLines(ev),
            (std::vector<std::string>{
                "==> dry-run classify",
                "warn installed Gitea 1.23.5 is outside the verified envelope (1.24–1.27) — this report's row "
                "counts may be incomplete or wrong",
                "    Actions secrets: 0 empty, 0 already under the new key, 0 would be re-encrypted, 0 decrypt under "
                "neither key",
                "    2FA seeds: 0 empty, 0 already under the new key, 1 would be re-encrypted, 0 decrypt under "
                "neither key",
                "      would re-encrypt two_factor id=7",
                "    webhook auth headers: 0 empty, 0 already under the new key, 0 would be re-encrypted, 0 decrypt "
                "under neither key",
                "    LDAP bind passwords: 0 empty, 0 already under the new key, 1 would be re-encrypted, 0 decrypt "
                "under neither key",
                "      would re-encrypt login_source id=2 field=BindPasswordEncrypt",
                "    migration task credentials: 0 empty, 0 already under the new key, 0 would be re-encrypted, 0 "
                "decrypt under neither key",
                "<== dry-run classify",
                "done dry-run: 2 row(s) would be re-encrypted, 0 changes made",
            }));
  const std::string all = EventText(ev);
  // Searches the whole output for both plaintexts and both keys; printing any of them would put a
  // secret into the log.
  for (const std::string& secret : {seed, ldap, kOld, gen_->values.SecretKey}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
}

// Runs the gate over versions below, at the edges of and inside the range, and over a missing
// executable. Both ways of failing the gate are tried with and without the acknowledgement.
TEST_F(GuardTest, VersionGate) {
  struct Case {
    std::string version;  // empty: no executable
    bool ack;
    std::vector<std::string> want;
  };
  const std::string bin = paths_.Binary;
  // 1.24.0 and 1.27.9 mark the two ends: the comparison goes by minor version, so a high patch
  // number within 1.27 still passes. For each refused version the acknowledgement turns the error
  // into a warning and lets the stage close.
  const Case cases[] = {
      {"1.23.5", false,
       {"==> version gate",
        "failed core: installed Gitea 1.23.5 is outside the SECRET_KEY re-encryption's verified envelope "
        "(1.24–1.27) — its encryption schemes have not been checked against this version and --reencrypt could "
        "silently corrupt data; upgrade hovrel to a release whose envelope covers Gitea 1.23.5, or pass "
        "--reencrypt-unverified-version-i-understand to proceed anyway at your own risk"}},
      {"1.23.5", true,
       {"==> version gate",
        "warn installed Gitea 1.23.5 is outside the verified envelope (1.24–1.27) — proceeding because "
        "--reencrypt-unverified-version-i-understand was given; the SECRET_KEY encryption schemes have not been "
        "checked against this version and re-encryption may silently corrupt data",
        "<== version gate", "done continued"}},
      {"1.24.0", false,
       {"==> version gate", "    installed Gitea 1.24.0 is within the verified envelope (1.24–1.27)",
        "<== version gate", "done continued"}},
      {"1.27.9", false,
       {"==> version gate", "    installed Gitea 1.27.9 is within the verified envelope (1.24–1.27)",
        "<== version gate", "done continued"}},
      {"", false,
       {"==> version gate",
        "failed core: could not determine the installed Gitea version (checked " + bin +
            " --version) — --reencrypt's SECRET_KEY encryption schemes are only verified for Gitea 1.24–1.27 and "
            "an undetermined version cannot be assumed safe; make sure the gitea binary is present and "
            "executable, or pass --reencrypt-unverified-version-i-understand to proceed anyway at your own risk"}},
      {"", true,
       {"==> version gate",
        "warn could not determine the installed Gitea version — proceeding because "
        "--reencrypt-unverified-version-i-understand was given; the SECRET_KEY encryption schemes are only "
        "verified for Gitea 1.24–1.27",
        "<== version gate", "done continued"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + (c.ack ? " ack" : ""));
    // Two cases in a row have no version. Removing a file that is already gone is no error for
    // fs::remove, so the second works like the first.
    if (c.version.empty()) fs::remove(bin);
    else setVersion(c.version);
    EXPECT_EQ(EventLines(gate(c.ack)), c.want);
  }
}

// A plain TEST, as the lookup needs neither database nor host. The labels are spelled out again,
// so renaming a site or a label fails here first, and the last case shows an unlisted site coming
// back unchanged.
TEST(SiteNames, LabelsAndUnknownSites) {
  const std::pair<std::string, std::string> cases[] = {
      {"secret.data", "Actions secrets"},
      {"two_factor.secret", "2FA seeds"},
      {"webhook.header_authorization_encrypted", "webhook auth headers"},
      {"login_source.cfg[BindPasswordEncrypt]", "LDAP bind passwords"},
      {"task.payload_content[*Encrypted]", "migration task credentials"},
      {"something.else", "something.else"},
  };
  for (const auto& [site, want] : cases) EXPECT_EQ(humanSiteName(site), want) << site;
}

}  // namespace
}  // namespace hovrel::core

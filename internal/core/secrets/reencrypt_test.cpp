// The re-encrypting SECRET_KEY rotation on a real SQLite database: the
// successful run, the undo at every point it can fail, and the templates
// that must not get through.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "internal/base/durable.hpp"
#include "internal/core/secrets/reencrypt.hpp"
#include "internal/core/secrets/rotation_fixture_test.hpp"
#include "internal/core/secrets/sqliteputback.hpp"
#include "internal/testkit/ci.hpp"
#include "internal/testkit/ops/stagehook.hpp"
#include "internal/testkit/smalldisk.hpp"

namespace hovrel::core {
namespace {

const std::string kNewKey = "new-secret-key";

class ReencryptTest : public RotationTest {
 protected:
  ReencryptTest() {
    useSQLite();
    seed(dbSection_, kOldKey);
    install();
  }

  // Switches the database to WAL mode and returns a WAL of its current
  // content, as a Gitea killed in the middle of its work leaves one; SQLite
  // has removed both sidecars again by the time this returns.
  std::string walOfCurrentContent() {
    const auto& api = secretdb::SQLite();
    sqlite3* db = nullptr;
    EXPECT_EQ(api.sqlite3_open_v2(dbPath_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    for (const char* sql :
         {"PRAGMA journal_mode=WAL", "PRAGMA wal_autocheckpoint=0", "UPDATE secret SET data = data"}) {
      EXPECT_EQ(api.sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }
    std::string wal = root_.Read("var/lib/gitea/data/gitea.db-wal");
    api.sqlite3_close_v2(db);
    EXPECT_FALSE(fs::exists(dbPath_ + "-wal"));
    EXPECT_FALSE(fs::exists(dbPath_ + "-shm"));
    return wal;
  }

  // The WAL is there, and no "-shm", as the run backs the database up: as
  // Gitea killed in the middle of its work leaves them. (Read with Gitea
  // stopped, the database has its WAL folded in as the reader closes it.)
  void leaveWalAtBackup(const std::string& wal) {
    atStage = std::make_shared<testkit::OnceAtStage>(
        "backup db", [this, wal] { root_.Write("var/lib/gitea/data/gitea.db-wal", wal, 0644); });
  }

  std::string dbSha() { return testkit::Sha256Hex(root_.Read("var/lib/gitea/data/gitea.db")); }
};

TEST_F(ReencryptTest, SQLiteWithAWalFileAndNoShm) {
  const std::string wal = walOfCurrentContent();
  leaveWalAtBackup(wal);
  // An earlier rotation's copy of a "-shm" that does not exist now.
  root_.Write("var/lib/gitea/data/gitea.db-shm.reencrypt-bak", "an earlier run's copy", 0600);
  const std::string s = paths_.Secrets, a = paths_.Config;
  const std::string copy = dbPath_ + ".reencrypt-bak";

  auto ev = rotate({.Key = "SECRET_KEY", .Reencrypt = true});
  EXPECT_EQ(EventLines(ev),
            (std::vector<std::string>{
                "==> preflight", "<== preflight", "==> generate", "    new value for SECRET_KEY generated",
                "<== generate", "==> version gate",
                "    installed Gitea 1.26.1 is within the verified envelope (1.24–1.27)", "<== version gate",
                "==> classify", "    5 row(s) to re-encrypt", "<== classify", "==> stop gitea",
                "    gitea.service stopped", "<== stop gitea", "==> classify again", "    5 row(s) to re-encrypt",
                "<== classify again", "==> backup db",
                "    database file backed up to " + copy, "<== backup db", "==> write secrets",
                "    secrets backup at " + s + ".bak", "<== write secrets", "==> render template",
                fmt::format("    template {} ({} bytes), 4 variable(s)", tmplPath_, fs::file_size(tmplPath_)),
                "<== render template", "==> apply", "    backup written to " + a + ".bak", "<== apply",
                "==> re-encrypt", "    re-encrypted 5 of 5 row(s)", "<== re-encrypt", "==> start + health check",
                "    gitea.service started", "    Gitea is responding again", "<== start + health check",
                "done SECRET_KEY rotated and 5 row(s) re-encrypted (database backup kept at " + copy + ")"}));

  EXPECT_EQ(readable(dbSection_, kNewKey), seeded());
  EXPECT_EQ(secrets::Read(s)->SecretKey, kNewKey);
  EXPECT_EQ(config::ParseBytes(appIni())->Value("security", "SECRET_KEY"), kNewKey);
  for (const std::string& c : {copy, dbPath_ + "-wal.reencrypt-bak"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(c.c_str(), &st), 0) << c;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c;
    EXPECT_EQ(st.st_uid, ::geteuid()) << c;
  }
  EXPECT_EQ(root_.Read("var/lib/gitea/data/gitea.db-wal.reencrypt-bak"), wal);
  EXPECT_FALSE(fs::exists(dbPath_ + "-shm.reencrypt-bak"));
  // The write phase read [database] from the app.ini the rows were classified
  // under; the values were read once more on the new key.
  EXPECT_EQ(opens, (std::vector<std::string>{a, a, a + ".bak", a}));
  EXPECT_EQ(units_->calls, (std::vector<std::string>{"Stop gitea.service", "Start gitea.service"}));
  EXPECT_TRUE(units_->Unit("gitea.service").Active);
  EXPECT_EQ(ownerAndMode("etc/gitea/secrets.ini"), "4242:4243 640");
  EXPECT_EQ(ownerAndMode("etc/gitea/secrets.ini.bak"), "0:0 640");
  EXPECT_TRUE(store_->Lock()) << "the lock is released at the end";
  EXPECT_TRUE(keyCopies().empty()) << "the key's copy goes once Gitea runs on the key";
  const std::string all = EventText(ev);
  for (const std::string& secret : {kOldKey, kNewKey, Sites()[0].plain, Sites()[3].plain}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
}

TEST_F(ReencryptTest, EveryFailureIsUndoneAsFarAsTheRunGot) {
  const std::string wal = walOfCurrentContent();
  const std::string s = paths_.Secrets, a = paths_.Config, db = dbPath_;
  const std::string restartEarly = "reencrypt: restarting gitea.service after an early failure";
  const std::string restoreSecrets = "reencrypt rollback: restoring " + s + ".bak -> " + s;
  const std::string restoreIni = "rollback: restoring " + a + ".bak → " + a;
  const std::string stopFirst = "reencrypt rollback: stopping gitea.service before returning the database to the old key";
  const std::string restoreDB = "reencrypt rollback: restoring database file from backup";
  const std::string unread = "core: rotating SECRET_KEY --reencrypt moves only the values under the key Gitea runs "
                             "with, and Gitea's database could not be read to check which SECRET_KEY its values are "
                             "under: ";
  const std::string reachable = " — make the database reachable, then re-run";
  std::unique_ptr<state::Lock> held;

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string failed;  // the whole error, or its start when it ends in "…"
    std::vector<std::string> warnings;
    bool stopped = true;        // Gitea was stopped by the run
    bool dbBytes = true;        // the database file is byte for byte as before
    bool cancelAtPing = false;  // Ctrl-C while Gitea is checked on the new key
  };
  const Case cases[] = {
      {"version gate", [&] { root_.Write("usr/local/bin/gitea", GiteaScript("1.23.5"), 0755); },
       "core: installed Gitea 1.23.5 is outside the SECRET_KEY re-encryption's verified envelope…", {}, false},
      {"opening the database", [&] { failOpen = 1; },
       unread + "secretdb: connecting to the sqlite3 database: unable to open" + reachable, {}, false},
      {"classify", [&] { failClassify = 1; }, unread + "secretdb: reading secret: disk I/O error" + reachable, {},
       false},
      {"lock held elsewhere", [&] { held = holdLock(); },
       "core: acquiring lock: state: another hovrel operation is already in progress", {}, false},
      {"stop gitea", [&] { units_->failing = {"Stop gitea.service"}; },
       "core: reencrypt: stopping gitea.service: systemd: Stop gitea.service: job failed", {}, false},
      {"classify again", [&] { failClassify = 2; }, unread + "secretdb: reading secret: disk I/O error" + reachable,
       {restartEarly}},
      {"backup db", [&] { fs::create_directories(db + ".reencrypt-bak"); },
       "core: reencrypt: backing up database file: backing up " + db + ": remove " + db + ".reencrypt-bak: …",
       {restartEarly}},
      {"secrets backup", [&] { fs::create_directories(s + ".bak"); }, "core: reencrypt: backing up " + s + ": …",
       {restartEarly}},
      {"secrets write", [&] { gen_->values.SecretKey = "new\nkey"; },
       "core: reencrypt: writing " + s + ": secrets: SECRET_KEY holds a line break, which the secrets file cannot "
       "store",
       {restartEarly}},
      // Gone once Gitea is stopped: the version gate, before it, runs the
      // executable as git.
      {"no git account",
       [&] {
         units_->onCall = [&, atStop = units_->onCall](const std::string& call) {
           if (atStop) atStop(call);
           if (call == "Stop gitea.service") noGitUser_ = true;
         };
       },
       "core: reencrypt: chowning " + s + ": looking up the git user: user: unknown user git", {restartEarly}},
      {"render template",
       [&] { root_.Write("tmpl/app.ini.tmpl", "[security]\nSECRET_KEY = ${SECRET_KEY}\nX = ${UNSET}\n"); },
       "core: rendering " + tmplPath_ + ": config: template var ${UNSET} is unset", {restoreSecrets, restartEarly}},
      {"apply", [&] { fs::create_directories(a + ".bak.tmp"); },
       "core: writing " + a + ": config: writing backup " + a + ".bak: …", {restoreSecrets, restartEarly}},
      {"write-phase open", [&] { failOpen = 3; },
       "core: reencrypt: opening the Gitea database for the write phase: secretdb: connecting to the sqlite3 "
       "database: unable to open",
       {restoreSecrets, restoreIni}},
      {"re-encrypt", [&] { failReencrypt = 3; },
       "core: reencrypt: re-encrypting database rows: secretdb: re-encrypting: database is locked",
       {restoreSecrets, restoreIni}},
      {"start", [&] { units_->failing = {"Start gitea.service"}; },
       "core: reencrypt: starting gitea.service: systemd: Start gitea.service: job failed",
       {stopFirst, restoreDB, restoreSecrets, restoreIni}},
      {"health check", [&] { prober_->pings = {base::Failf("core: ping timed out after 1m0s: 503")}; },
       "core: reencrypt: ping after start: core: ping timed out after 1m0s: 503",
       {stopFirst, restoreDB, restoreSecrets, restoreIni}},
      {"cancelled during the health check",
       [&] { prober_->pings = {base::Failf("core: ping cancelled: context canceled")}; },
       "core: reencrypt: ping after start: core: ping cancelled: context canceled",
       {stopFirst, restoreDB, restoreSecrets, restoreIni}, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a running Gitea on the old key.
    leaveWalAtBackup(wal);
    units_->onCall = nullptr;
    failOpen = failClassify = failReencrypt = 0;
    opens.clear();
    units_->failing.clear();
    prober_->pings.clear();
    prober_->onPing = nullptr;
    noGitUser_ = false;
    gen_->values.SecretKey = kNewKey;
    writeTemplate();
    root_.Write("usr/local/bin/gitea", GiteaScript("1.26.1"), 0755);
    for (const std::string& p : {db + ".reencrypt-bak", s + ".bak", a + ".bak.tmp"}) {
      if (fs::is_directory(p)) fs::remove_all(p);
    }
    if (!units_->Unit("gitea.service").Active) startGitea();
    units_->calls.clear();
    const std::string iniBefore = appIni(), secretsBefore = secretsFile(), shaBefore = dbSha();

    auto [ctx, cancel] = base::WithCancel(Context::Background());
    if (c.cancelAtPing) prober_->onPing = [cancel = cancel] { cancel(); };
    c.arrange();
    auto ev = rotate({.Key = "SECRET_KEY", .Reencrypt = true}, ctx);
    held.reset();

    if (c.failed.ends_with("…")) {
      EXPECT_TRUE(Outcome(ev).starts_with("failed: " + c.failed.substr(0, c.failed.size() - 3))) << EventText(ev);
    } else {
      EXPECT_EQ(Outcome(ev), "failed: " + c.failed) << EventText(ev);
    }
    EXPECT_EQ(WarningLines(ev), c.warnings);
    // A restored database has its "-wal" back and no "-shm" (read before
    // anything opens the database again and folds the WAL in).
    if (c.warnings.size() > 1 && c.warnings[1] == restoreDB) {
      EXPECT_TRUE(fs::exists(db + "-wal") && root_.Read("var/lib/gitea/data/gitea.db-wal") == wal);
      EXPECT_FALSE(fs::exists(db + "-shm"));
    }
    if (c.dbBytes) {
      EXPECT_EQ(dbSha(), shaBefore);
    }
    EXPECT_EQ(appIni(), iniBefore);
    EXPECT_EQ(secretsFile(), secretsBefore);
    EXPECT_EQ(readable(dbSection_, kOldKey), seeded());
    EXPECT_TRUE(keyCopies().empty()) << "every row is under the old key again";
    EXPECT_TRUE(units_->Unit("gitea.service").Active) << "Gitea runs again";
    if (c.stopped) {
      EXPECT_EQ(units_->calls.at(0), "Stop gitea.service");
    } else {
      EXPECT_TRUE(units_->calls.empty() || units_->failing.contains("Stop gitea.service"))
          << fmt::format("{}", fmt::join(units_->calls, " "));
    }
    EXPECT_TRUE(store_->Lock()) << "the lock is released at the end";
  }
}

// Takes every byte left on the file system of path.
void fillDisk(const std::string& path) {
  int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(f, 0) << std::strerror(errno);
  const std::string block(1 << 16, 'x');
  for (size_t size = block.size(); size > 0; size /= 2) {
    while (::write(f, block.data(), size) > 0) {
    }
  }
  EXPECT_EQ(errno, ENOSPC);
  ::close(f);
}

// After the commit Gitea fails its health check and the SQLite copy cannot
// be put back: a full disk, a copy the service account deleted. The rows go
// back through the database where it can take them; where it cannot, Gitea
// keeps the new key, and no value is left under a key that no file holds.
TEST_F(ReencryptTest, RollbackWithoutTheCopy) {
  const fs::path data = root_.Under("/var/lib/gitea/data");
  const std::string db = dbPath_, s = paths_.Secrets, a = paths_.Config, filler = (data / "filler").string();
  const std::string stopFirst = "reencrypt rollback: stopping gitea.service before returning the database to the old key";
  const std::string restoreDB = "reencrypt rollback: restoring database file from backup";
  const std::string restoreFailed = "reencrypt rollback: restoring database file failed: restoring " + db + ": ";
  const std::string reverse = "reencrypt rollback: reversing database re-encryption (new key -> old key)";
  const std::string restoreSecrets = "reencrypt rollback: restoring " + s + ".bak -> " + s;
  const std::string restoreIni = "rollback: restoring " + a + ".bak → " + a;
  const std::string pingFailed = "core: reencrypt: ping after start: core: ping timed out after 1m0s: 503";
  const std::string noSpace = "copy " + db + ".reencrypt-bak to " + (data / ".gitea.db.reencrypt-restore-").string();

  struct Case {
    std::string name;
    std::function<void()> afterCommit;  // while Gitea is checked on the new key
    std::vector<std::string> warnings;  // each the whole text or, ending in "…", its start
    std::string keptBecause;            // the cause in the kept-key failure; empty: the rows went back
  };
  const Case cases[] = {
      {"no room for the restore's copy",
       [&] {
         fillDisk(filler);
         // The undo reads the rows (open 4), then moves them back (open 5).
         beforeOpen = [&](int n) {
           if (n == 5) fs::remove(filler);
         };
       },
       {stopFirst, restoreDB, restoreFailed + noSpace + "…", reverse, restoreSecrets, restoreIni}},
      {"the copy deleted by the service account", [&] { fs::remove(db + ".reencrypt-bak"); },
       {stopFirst, restoreDB,
        restoreFailed + "open " + db + ".reencrypt-bak: no such file or directory", reverse, restoreSecrets,
        restoreIni}},
      {"a full disk throughout the rollback", [&] { fillDisk(filler); },
       {stopFirst, restoreDB, restoreFailed + noSpace + "…", reverse,
        "reencrypt rollback: reversing re-encryption failed: secretdb: …"},
       "secretdb: …"},
      {"the copy deleted and the database not opening",
       [&] {
         fs::remove(db + ".reencrypt-bak");
         failOpen = 5;
       },
       {stopFirst, restoreDB, restoreFailed + "open " + db + ".reencrypt-bak: no such file or directory", reverse,
        "reencrypt rollback: opening database to reverse re-encryption failed: secretdb: connecting to the sqlite3 "
        "database: unable to open"},
       "secretdb: connecting to the sqlite3 database: unable to open"},
  };
  auto matches = [](const std::string& got, const std::string& want) {
    return want.ends_with("…") ? got.starts_with(want.substr(0, want.size() - 3)) : got == want;
  };

  // The operation's worker, which the body starts, sees the 1 MiB disk too.
  const std::string problem = testkit::OnSmallDisk(data, 1 << 20, [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Each case starts from a running Gitea on the old key.
      for (const auto& e : fs::directory_iterator(data)) fs::remove_all(e.path());
      createTables(dbSection_);
      seed(dbSection_, kOldKey);
      writeAppIni("SECRET_KEY = " + kOldKey + "\n");
      writeSecrets(old_);
      failOpen = 0;
      opens.clear();
      beforeOpen = nullptr;
      for (const auto& [name, key] : keyCopies()) fs::remove(root_.Under("/var/lib/hovrel/" + name));
      if (!units_->Unit("gitea.service").Active) startGitea();
      units_->calls.clear();
      const std::string iniBefore = appIni(), secretsBefore = secretsFile();
      prober_->pings = {base::Failf("core: ping timed out after 1m0s: 503")};
      prober_->onPing = c.afterCommit;

      auto ev = rotate({.Key = "SECRET_KEY", .Reencrypt = true});
      fs::remove(filler);

      auto warnings = WarningLines(ev);
      std::vector<std::string> want = c.warnings;
      // Kept in force: the failure that started the undo is told last, the
      // final error being about the key Gitea is left with.
      if (!c.keptBecause.empty()) want.push_back(pingFailed);
      EXPECT_EQ(warnings.size(), want.size()) << EventText(ev);
      for (size_t i = 0; i < std::min(warnings.size(), want.size()); ++i) {
        EXPECT_TRUE(matches(warnings[i], want[i])) << warnings[i] << "\nwant " << want[i];
      }
      auto copies = keyCopies();
      if (c.keptBecause.empty()) {
        EXPECT_EQ(Outcome(ev), "failed: " + pingFailed) << EventText(ev);
        EXPECT_EQ(appIni(), iniBefore);
        EXPECT_EQ(secretsFile(), secretsBefore);
        EXPECT_EQ(keyInForce(), kOldKey);
        EXPECT_TRUE(copies.empty()) << "every row is under the old key again";
      } else {
        ASSERT_EQ(copies.size(), 1u);
        const std::string copy = root_.Under("/var/lib/hovrel/" + copies.begin()->first).string();
        const std::string outcome = Outcome(ev);
        const std::string head = "failed: core: reencrypt: the database could not be returned to the old SECRET_KEY (";
        const std::string tail =
            "); Gitea keeps the new key, which the data is now under — a copy is at " + copy;
        EXPECT_TRUE(outcome.starts_with(head) && outcome.ends_with(tail) &&
                    matches(outcome.substr(head.size(), outcome.size() - head.size() - tail.size()), c.keptBecause))
            << outcome;
        EXPECT_EQ(copies.begin()->second, kNewKey + "\n");
        struct stat st {};
        ASSERT_EQ(::lstat(copy.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(keyInForce(), kNewKey);
        EXPECT_EQ(secrets::Read(s)->SecretKey, kNewKey);
      }
      expectRowsUnderKeyInForce();
      EXPECT_TRUE(units_->Unit("gitea.service").Active) << "Gitea runs again";
      EXPECT_TRUE(store_->Lock()) << "the lock is released at the end";
    }
  });
  if (!problem.empty()) {
    if (testkit::UnderCI()) FAIL() << "needs a tmpfs of its own: " << problem;
    GTEST_SKIP() << "needs a tmpfs of its own: " << problem;
  }
}

// The answer to a COMMIT is lost: the rows, read again, decide whether the
// run goes on or is undone. Rows that cannot be told apart keep the new
// key's copy, with Gitea back on the old key.
TEST_F(ReencryptTest, CommitWithoutAnAnswer) {
  const std::string s = paths_.Secrets, a = paths_.Config, db = dbPath_;
  const std::string lost = "secretdb: committing re-encryption transaction: server closed the connection unexpectedly";
  const std::string runFailed = "core: reencrypt: re-encrypting database rows: " + lost;
  const std::string pingFailed = "core: reencrypt: ping after start: core: ping timed out after 1m0s: 503";
  auto readAgain = [](int underNew, int underOld) {
    return fmt::format("reencrypt: the outcome of the commit was unknown; read again, {} of the 5 value(s) open "
                       "under the new key and {} under the old one",
                       underNew, underOld);
  };
  const std::string restoreSecrets = "reencrypt rollback: restoring " + s + ".bak -> " + s;
  const std::string restoreIni = "rollback: restoring " + a + ".bak → " + a;
  const std::string stopFirst = "reencrypt rollback: stopping gitea.service before returning the database to the old key";
  const std::string restoreDB = "reencrypt rollback: restoring database file from backup";
  const std::string noCopy = "reencrypt rollback: restoring database file failed: restoring " + db + ": open " + db +
                             ".reencrypt-bak: no such file or directory";
  const std::string reverse = "reencrypt rollback: reversing database re-encryption (new key -> old key)";
  const std::string reverseLost = "reencrypt rollback: reversing re-encryption failed: " + lost;
  const std::string unsettled =
      "core: reencrypt: the database's rows may be under either SECRET_KEY (the outcome of the commit is unknown and "
      "reading the rows again failed: secretdb: reading secret: disk I/O error); Gitea runs on the old key again, "
      "and the new one is kept at ";
  const std::string keptNew = "core: reencrypt: the database could not be returned to the old SECRET_KEY (" + lost +
                              "); Gitea keeps the new key, which the data is now under — a copy is at ";
  std::function<void()> cancel;

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string outcome;  // ending in the copy's path when the copy is kept
    std::vector<std::string> warnings;
    std::string inForce;  // the key app.ini names at the end
    std::string rowsKey;  // the key every seeded value opens under at the end
    bool copyKept = false;
    bool recordKept = false;  // the rows may be under either key: the record stays for the doctor's fix
  };
  const Case cases[] = {
      {"the commit took", [&] { answerLost = 3; },
       "SECRET_KEY rotated and 5 row(s) re-encrypted (database backup kept at " + db + ".reencrypt-bak)",
       {readAgain(5, 0)}, kNewKey, kNewKey},
      {"the commit did not take",
       [&] {
         answerLost = 3;
         answerLostAfterCommit = false;
       },
       "failed: " + runFailed, {readAgain(0, 5), restoreSecrets, restoreIni}, kOldKey, kOldKey},
      {"the commit took and the rows cannot be read again",
       [&] {
         answerLost = 3;
         failClassifyFrom = 4;
       },
       "failed: " + unsettled, {restoreSecrets, restoreIni, runFailed}, kOldKey, kNewKey, true, true},
      {"the commit did not take and the rows cannot be read again",
       [&] {
         answerLost = 3;
         answerLostAfterCommit = false;
         failClassifyFrom = 4;
       },
       "failed: " + unsettled, {restoreSecrets, restoreIni, runFailed}, kOldKey, kOldKey, true, true},
      {"cancelled as the answer is lost after the commit",
       [&] {
         answerLost = 3;
         atLostAnswer = cancel;
       },
       "failed: " + runFailed, {readAgain(5, 0), stopFirst, restoreDB, restoreSecrets, restoreIni}, kOldKey, kOldKey},
      {"the undo's move back took",
       [&] {
         answerLost = 5;  // the undo reads the rows (open 4), then moves them back
         prober_->pings = {base::Failf("core: ping timed out after 1m0s: 503")};
         prober_->onPing = [&] { fs::remove(db + ".reencrypt-bak"); };
       },
       "failed: " + pingFailed,
       {stopFirst, restoreDB, noCopy, reverse, reverseLost, readAgain(0, 5), restoreSecrets, restoreIni}, kOldKey,
       kOldKey},
      {"the undo's move back did not take",
       [&] {
         answerLost = 5;  // the undo reads the rows (open 4), then moves them back
         answerLostAfterCommit = false;
         prober_->pings = {base::Failf("core: ping timed out after 1m0s: 503")};
         prober_->onPing = [&] { fs::remove(db + ".reencrypt-bak"); };
       },
       "failed: " + keptNew, {stopFirst, restoreDB, noCopy, reverse, reverseLost, readAgain(5, 0), pingFailed},
       kNewKey, kNewKey, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a running Gitea on the old key.
    const fs::path data = root_.Under("/var/lib/gitea/data");
    for (const auto& e : fs::directory_iterator(data)) fs::remove_all(e.path());
    createTables(dbSection_);
    seed(dbSection_, kOldKey);
    writeAppIni("SECRET_KEY = " + kOldKey + "\n");
    writeSecrets(old_);
    for (const auto& [name, key] : keyCopies()) fs::remove(root_.Under("/var/lib/hovrel/" + name));
    fs::remove(store_->ReencryptRecordPath());
    answerLost = failClassifyFrom = 0;
    answerLostAfterCommit = true;
    atLostAnswer = nullptr;
    prober_->pings.clear();
    prober_->onPing = nullptr;
    opens.clear();
    if (!units_->Unit("gitea.service").Active) startGitea();
    units_->calls.clear();
    const std::string iniBefore = appIni(), secretsBefore = secretsFile();
    auto [ctx, cancelRun] = base::WithCancel(Context::Background());
    cancel = cancelRun;

    c.arrange();
    auto ev = rotate({.Key = "SECRET_KEY", .Reencrypt = true}, ctx);

    const auto copies = keyCopies();
    std::string outcome = c.outcome;
    const std::string record = store_->ReencryptRecordPath().string();
    EXPECT_EQ(fs::exists(record), c.recordKept);
    if (c.copyKept) {
      ASSERT_EQ(copies.size(), 1u) << EventText(ev);
      outcome += root_.Under("/var/lib/hovrel/" + copies.begin()->first).string();
      if (c.recordKept) outcome += " — run `hovrel doctor --fix --yes` to settle them from " + record;
      EXPECT_EQ(copies.begin()->second, kNewKey + "\n");
      EXPECT_EQ(root_.Mode("var/lib/hovrel/" + copies.begin()->first), 0600);
    } else {
      EXPECT_TRUE(copies.empty()) << "every row is under the key in force";
    }
    EXPECT_EQ(Outcome(ev), outcome) << EventText(ev);
    EXPECT_EQ(WarningLines(ev), c.warnings);
    EXPECT_EQ(keyInForce(), c.inForce);
    EXPECT_EQ(secrets::Read(s)->SecretKey, c.inForce);
    if (c.inForce == kOldKey) {
      EXPECT_EQ(appIni(), iniBefore);
      EXPECT_EQ(secretsFile(), secretsBefore);
    }
    EXPECT_EQ(readable(dbSection_, c.rowsKey), seeded());
    EXPECT_TRUE(units_->Unit("gitea.service").Active) << "Gitea runs again";
    EXPECT_TRUE(store_->Lock()) << "the lock is released at the end";
  }
}

// After the commit Gitea runs on the new key while its health check fails,
// and it may write meanwhile. The undo stops it before touching the
// database, and loses nothing it wrote: a value it stored under the new key
// keeps the new key in force, with the run's rows; anything else it wrote
// stays, the rows going back one by one instead of as the file copy.
TEST_F(ReencryptTest, UndoKeepsWhatGiteaWroteAfterTheCommit) {
  const std::string s = paths_.Secrets, a = paths_.Config;
  const std::string stopFirst = "reencrypt rollback: stopping gitea.service before returning the database to the old key";
  const std::string reverse = "reencrypt rollback: reversing database re-encryption (new key -> old key)";
  const std::string restoreSecrets = "reencrypt rollback: restoring " + s + ".bak -> " + s;
  const std::string restoreIni = "rollback: restoring " + a + ".bak → " + a;
  const std::string pingFailed = "core: reencrypt: ping after start: core: ping timed out after 1m0s: 503";
  const std::string stored = "a secret stored while the health check failed";

  struct Case {
    std::string name;
    std::function<void(secretdb::Conn&)> write;  // what Gitea writes on the new key
    std::vector<std::string> warnings;
    std::string keptBecause;                   // empty: the rows went back to the old key
    std::vector<std::string> under;            // values that end so, read under the key in force
  };
  const Case cases[] = {
      {"a new value under the new key",
       [&](secretdb::Conn& c) { insert(c, Sites()[0], 6, kNewKey, stored); },
       {stopFirst, pingFailed}, "Gitea stored 1 encrypted value(s) under the new key after the commit",
       {"secret 6: " + stored}},
      {"one of the run's values rewritten under the new key",
       [&](secretdb::Conn& c) {
         exec(c, fmt::format("UPDATE secret SET data = {} WHERE id = 1", c.Placeholder(1)),
              {std::string_view(encrypt(Sites()[0], kNewKey, stored))});
       },
       {stopFirst, reverse, restoreSecrets, restoreIni}, "", {"secret 1: " + stored}},
      {"a row with nothing encrypted",
       [&](secretdb::Conn& c) { exec(c, "INSERT INTO notice (id, description) VALUES (1, 'written meanwhile')"); },
       {stopFirst, reverse, restoreSecrets, restoreIni}, ""},
      {"gitea.service does not stop",
       [&](secretdb::Conn&) { units_->failing = {"Stop gitea.service"}; },
       {stopFirst, "reencrypt rollback: stopping gitea.service failed: systemd: Stop gitea.service: job failed",
        pingFailed},
       "stopping gitea.service: systemd: Stop gitea.service: job failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a running Gitea on the old key.
    createFreshDatabase();
    seed(dbSection_, kOldKey);
    {
      auto conn = connect(dbSection_);
      exec(*conn, "CREATE TABLE notice (id BIGINT PRIMARY KEY, description TEXT)");
      (void)conn->Close();
    }
    writeAppIni("SECRET_KEY = " + kOldKey + "\n");
    writeSecrets(old_);
    clearRunsLeftovers();
    units_->failing.clear();
    if (!units_->Unit("gitea.service").Active) startGitea();
    units_->calls.clear();
    const std::string iniBefore = appIni(), secretsBefore = secretsFile();

    auto ev = rotateWhileGiteaWrites(c.write);

    EXPECT_EQ(WarningLines(ev), c.warnings) << EventText(ev);
    auto copies = keyCopies();
    if (c.keptBecause.empty()) {
      EXPECT_EQ(Outcome(ev), "failed: " + pingFailed);
      EXPECT_EQ(appIni(), iniBefore);
      EXPECT_EQ(secretsFile(), secretsBefore);
      EXPECT_TRUE(copies.empty()) << "every row is under the old key again";
    } else {
      ASSERT_EQ(copies.size(), 1u) << EventText(ev);
      EXPECT_EQ(Outcome(ev),
                fmt::format("failed: core: reencrypt: the database could not be returned to the old SECRET_KEY ({}); "
                            "Gitea keeps the new key, which the data is now under — a copy is at {}",
                            c.keptBecause, root_.Under("/var/lib/hovrel/" + copies.begin()->first).string()));
      EXPECT_EQ(keyInForce(), kNewKey);
      EXPECT_EQ(secrets::Read(s)->SecretKey, kNewKey);
    }
    EXPECT_FALSE(recordKept()) << "app.ini names the key every row is under";
    expectEveryValueUnder(keyInForce());
    auto values = readable(dbSection_, keyInForce());
    for (const std::string& v : c.under) EXPECT_TRUE(Contains(values, v)) << v;
    {
      auto conn = connect(dbSection_);
      auto rows = conn->Query(Context::Background(), "SELECT count(*) FROM notice", {});
      ASSERT_TRUE(rows);
      ASSERT_TRUE(*(*rows)->Next());
      EXPECT_EQ(*(*rows)->Int64(0), c.name == "a row with nothing encrypted" ? 1 : 0) << "nothing Gitea wrote is lost";
      rows->reset();
      (void)conn->Close();
    }
    EXPECT_TRUE(units_->Unit("gitea.service").Active) << "Gitea runs again";
    EXPECT_TRUE(store_->Lock()) << "the lock is released at the end";
  }
}

// The undo after a failed health check, each of its steps failing in turn.
// A step that leaves a file or a value on the new key is never reported as
// a clean rollback: the error names what is left, the record and the key's
// copy stay for the doctor's fix, and Gitea starts only when what it reads
// names the key the rows are under.
TEST_F(ReencryptTest, EachUndoStepFailingInTurn) {
  const std::string s = paths_.Secrets, a = paths_.Config, db = dbPath_;
  const std::string pingFailed = "core: reencrypt: ping after start: core: ping timed out after 1m0s: 503";
  const std::string record = store_->ReencryptRecordPath().string();
  auto partial = [&](const std::string& left, bool running) {
    return "failed: core: reencrypt: the rollback is incomplete: " + left + "; Gitea " +
           (running ? "runs on the old key" : "stays stopped") + "; both keys are kept in " + record +
           " — run `hovrel doctor --fix --yes` to finish it";
  };
  const std::string kept = "failed: core: reencrypt: the database could not be returned to the old SECRET_KEY (";
  struct Case {
    std::string name;
    std::function<void()> atPing;  // while Gitea is checked on the new key
    std::string outcome;           // whole, or its start when it ends in "…"
    std::string inForce;           // the key app.ini names at the end; empty: it cannot be read
    bool leftover = false;         // the record and the key's copy stay
    bool running = true;
  };
  const Case cases[] = {
      {"reading the rows fails", [&] { failOpen = 4; },
       kept + "reading the rows again: secretdb: connecting to the sqlite3 database: unable to open…", kNewKey},
      {"the copy and then the move back fail",
       [&] {
         fs::remove(db + ".reencrypt-bak");
         failOpen = 5;
       },
       kept + "secretdb: connecting to the sqlite3 database: unable to open…", kNewKey},
      {"checking the moved rows fails",
       [&] {
         fs::remove(db + ".reencrypt-bak");
         failClassifyFrom = 6;
       },
       partial("the rows could not be read again to check them (secretdb: reading secret: disk I/O error)", true),
       kOldKey, true},
      {"the secrets file cannot go back", [&] { fs::remove(s + ".bak"); },
       partial(s + " still holds the new SECRET_KEY", true), kOldKey, true},
      {"app.ini cannot go back",
       [&] {
         // Read for the database, the backup stays; app.ini's place is taken.
         fs::remove(a);
         fs::create_directories(a + "/taken");
       },
       "failed: core: reencrypt: the rollback is incomplete: the key app.ini names cannot be read (reading " + a +
           ": …",
       "", true, false},
      {"gitea.service does not start again", [&] { units_->failing = {"Restart gitea.service"}; },
       "failed: " + pingFailed, kOldKey, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a running Gitea on the old key.
    createFreshDatabase();
    seed(dbSection_, kOldKey);
    fs::remove_all(a);
    writeAppIni("SECRET_KEY = " + kOldKey + "\n");
    writeSecrets(old_);
    clearRunsLeftovers();
    failOpen = failClassifyFrom = 0;
    opens.clear();
    units_->failing.clear();
    if (!units_->Unit("gitea.service").Active) startGitea();
    prober_->pings = {base::Failf("core: ping timed out after 1m0s: 503")};
    prober_->onPing = c.atPing;

    auto ev = rotate({.Key = "SECRET_KEY", .Reencrypt = true});
    prober_->onPing = nullptr;

    const std::string outcome = Outcome(ev);
    if (c.outcome.ends_with("…")) {
      EXPECT_TRUE(outcome.starts_with(c.outcome.substr(0, c.outcome.size() - 3))) << EventText(ev);
    } else {
      EXPECT_EQ(outcome, c.outcome) << EventText(ev);
    }
    if (outcome != "failed: " + pingFailed) {
      EXPECT_EQ(WarningLines(ev).back(), pingFailed) << "the failure that started the undo is told";
    }
    if (!c.inForce.empty()) {
      EXPECT_EQ(keyInForce(), c.inForce);
    }
    EXPECT_EQ(recordKept(), c.leftover);
    EXPECT_EQ(keyCopies().size(), c.leftover || c.inForce == kNewKey ? 1u : 0u);
    EXPECT_EQ(units_->Unit("gitea.service").Active, c.running);
    // Nothing is lost: every value opens under the key in force, or, where
    // the files could not all go back, under the key of the record's rows.
    expectEveryValueUnder(c.leftover ? kOldKey : keyInForce());
  }
}

// Each start, stop and restart of an undo runs on a deadline of its own: by
// the time Gitea is started again, the undo's shared budget may be spent on
// reading the rows again and putting files back, and Gitea would stay down.
TEST_F(ReencryptTest, EachServiceStepOfTheUndoHasItsOwnDeadline) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> jobs;  // the undo's, in order
  };
  const Case cases[] = {
      {"after the commit", [&] { prober_->pings = {base::Failf("core: ping timed out after 1m0s: 503")}; },
       {"Stop gitea.service", "Restart gitea.service"}},
      {"before app.ini is written",
       [&] { root_.Write("tmpl/app.ini.tmpl", "[security]\nSECRET_KEY = ${SECRET_KEY}\nX = ${UNSET}\n"); },
       {"Start gitea.service"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeTemplate();
    if (!units_->Unit("gitea.service").Active) startGitea();
    c.arrange();
    std::vector<std::string> calls;
    std::vector<base::Clock::time_point> deadlines;
    // The forward steps run on the operation's context, which has no deadline.
    units_->onJob = [&](const std::string& call, const Context& ctx) {
      // A reset of the start limit belongs to the restart it comes before.
      if (!ctx.Deadline() || call.starts_with("ResetFailed ")) return;
      calls.push_back(call);
      deadlines.push_back(*ctx.Deadline());
      EXPECT_GT(*ctx.Remaining(), kServiceStepTimeout - std::chrono::seconds(5)) << call;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    auto ev = rotate({.Key = "SECRET_KEY", .Reencrypt = true});
    units_->onJob = nullptr;
    EXPECT_TRUE(Outcome(ev).starts_with("failed: ")) << EventText(ev);
    EXPECT_EQ(calls, c.jobs);
    for (size_t i = 1; i < deadlines.size(); ++i) {
      EXPECT_GE(deadlines[i] - deadlines[i - 1], std::chrono::milliseconds(40)) << "one deadline shared by " << calls[i];
    }
    EXPECT_TRUE(units_->Unit("gitea.service").Active) << "Gitea runs again";
  }
}

TEST_F(ReencryptTest, LockHeldElsewhere) {
  auto held = holdLock();
  const std::string shaBefore = dbSha();
  auto ev = rotate({.Key = "SECRET_KEY", .Reencrypt = true});
  // Refused before it reads anything: a classification made while another
  // command may still write would decide this run's writes.
  EXPECT_EQ(EventLines(ev), (std::vector<std::string>{
                           "failed core: acquiring lock: state: another hovrel operation is already in progress"}));
  EXPECT_EQ(gen_->calls, 0);
  EXPECT_TRUE(opens.empty());
  EXPECT_TRUE(units_->calls.empty());
  EXPECT_EQ(secretsFile(), secretsText(old_));
  EXPECT_EQ(dbSha(), shaBefore);
}

TEST_F(ReencryptTest, KeyChangedDuringTheClassification) {
  // app.ini is written (by hand, or by Gitea) while the rows are classified.
  const std::string rotatedMeanwhile = "SECRET_KEY = a-key-rotated-meanwhile\n";
  beforeOpen = [&](int n) {
    if (n == 1) writeAppIni(rotatedMeanwhile);
  };
  const std::string shaBefore = dbSha();
  auto ev = rotate({.Key = "SECRET_KEY", .Reencrypt = true});
  auto lines = EventLines(ev);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
            (std::vector<std::string>{
                "==> classify", "    5 row(s) to re-encrypt", "<== classify",
                "failed core: reencrypt: the SECRET_KEY " + paths_.Config +
                    " names changed while the rows were classified — run again"}));
  EXPECT_TRUE(units_->calls.empty());
  EXPECT_EQ(secretsFile(), secretsText(old_));
  EXPECT_EQ(config::ParseBytes(appIni())->Value("security", "SECRET_KEY"), "a-key-rotated-meanwhile");
  EXPECT_EQ(dbSha(), shaBefore);
  EXPECT_TRUE(keyCopies().empty());
  EXPECT_TRUE(store_->Lock()) << "the lock is released at the end";
}

TEST_F(ReencryptTest, TemplatesThatWouldNotRunGiteaOnTheNewKey) {
  const std::string keyFile = root_.Under("/etc/gitea/other_key").string();
  root_.Write("etc/gitea/other_key", kNewKey + "\n", 0600);
  const std::string want =
      "failed core: reencrypt: the rendered app.ini would not run Gitea with the new SECRET_KEY — set [security] "
      "SECRET_KEY = ${SECRET_KEY} (or keep SECRET_KEY_URI) in " +
      tmplPath_;
  for (const std::string& security : {std::string("LANDING = home\n"), "SECRET_KEY = " + kOldKey + "\n",
                                      "SECRET_KEY_URI = file://" + keyFile + "\n"}) {
    SCOPED_TRACE(security);
    writeTemplate(security);
    const std::string iniBefore = appIni(), shaBefore = dbSha();
    units_->calls.clear();
    auto ev = rotate({.Key = "SECRET_KEY", .Reencrypt = true});
    auto lines = EventLines(ev);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 5, lines.end()),
              (std::vector<std::string>{
                  "==> render template",
                  fmt::format("    template {} ({} bytes), 4 variable(s)", tmplPath_, fs::file_size(tmplPath_)),
                  "warn reencrypt rollback: restoring " + paths_.Secrets + ".bak -> " + paths_.Secrets,
                  "warn reencrypt: restarting gitea.service after an early failure", want}));
    EXPECT_EQ(appIni(), iniBefore);
    EXPECT_EQ(secretsFile(), secretsText(old_));
    EXPECT_EQ(dbSha(), shaBefore);
    EXPECT_EQ(units_->calls, (std::vector<std::string>{"Stop gitea.service", "Start gitea.service"}));
    EXPECT_TRUE(units_->Unit("gitea.service").Active);
  }
}

TEST_F(ReencryptTest, ValuesGiteaWroteAfterTheClassificationAreMovedToo) {
  // Gitea stores one more Actions secret under the old key while it is being stopped.
  units_->onCall = [this](const std::string& call) {
    if (call != "Stop gitea.service") return;
    auto c = connect(dbSection_);
    insert(*c, Sites()[0], 6, kOldKey, "a secret stored while gitea was stopping");
    (void)c->Close();
  };
  auto ev = rotate({.Key = "SECRET_KEY", .Reencrypt = true});
  EXPECT_TRUE(Contains(LogLines(ev), "5 row(s) to re-encrypt"));
  EXPECT_TRUE(Contains(LogLines(ev), "re-encrypted 6 of 6 row(s)"));
  EXPECT_TRUE(Outcome(ev).starts_with("SECRET_KEY rotated and 6 row(s) re-encrypted")) << EventText(ev);
  auto values = readable(dbSection_, kNewKey);
  EXPECT_TRUE(Contains(values, "secret 6: a secret stored while gitea was stopping"))
      << fmt::format("{}", fmt::join(values, "\n"));
  for (const std::string& v : values) EXPECT_FALSE(v.ends_with(": -")) << v;
}

TEST_F(ReencryptTest, KeyInASecretKeyURIFile) {
  const std::string keyPath = root_.Under("/etc/gitea/secret_key").string();
  root_.Write("etc/gitea/secret_key", kOldKey + "\n", 0600);
  writeAppIni("SECRET_KEY_URI = file://" + keyPath + "\n");
  writeTemplate("SECRET_KEY_URI = file://" + keyPath + "\n");
  auto ev = rotate({.Key = "SECRET_KEY", .Reencrypt = true});
  EXPECT_EQ(StagesStarted(ev),
            (std::vector<std::string>{"preflight", "generate", "version gate", "classify", "stop gitea",
                                      "classify again", "backup db", "write secrets", "write secret key uri",
                                      "render template", "apply", "re-encrypt", "start + health check"}));
  EXPECT_TRUE(Outcome(ev).starts_with("SECRET_KEY rotated and 5 row(s) re-encrypted")) << EventText(ev);
  EXPECT_EQ(root_.Read("etc/gitea/secret_key"), kNewKey + "\n");
  EXPECT_EQ(root_.Mode("etc/gitea/secret_key"), 0600);
  EXPECT_EQ(readable(dbSection_, kNewKey), seeded());
  // Gitea is not restarted on the new key file before the rows are moved.
  EXPECT_EQ(units_->calls, (std::vector<std::string>{"Stop gitea.service", "Start gitea.service"}));

  // A failed start puts the key file back with the rest.
  gen_->values.SecretKey = "a third key";
  units_->failing = {"Start gitea.service"};
  const std::string iniBefore = appIni(), secretsBefore = secretsFile();
  ev = rotate({.Key = "SECRET_KEY", .Reencrypt = true});
  EXPECT_TRUE(Outcome(ev).starts_with("failed: core: reencrypt: starting gitea.service: ")) << EventText(ev);
  EXPECT_EQ(root_.Read("etc/gitea/secret_key"), kNewKey + "\n");
  EXPECT_EQ(appIni(), iniBefore);
  EXPECT_EQ(secretsFile(), secretsBefore);
  EXPECT_EQ(readable(dbSection_, kNewKey), seeded());
}

// Where a put-back records what it sets aside: root's state directory,
// apart from the database's.
std::string putBackRecord() {
  static const testkit::TempDir state;
  return (state.path() / "sqlite-put-back.json").string();
}

TEST(SQLiteCopies, StaleCopiesAreNotTakenForThisRunsOwn) {
  testkit::TempDir dir;
  const std::string db = dir.Write("gitea.db", "database").string();
  dir.Write("gitea.db-wal", "wal");
  dir.Write("gitea.db-shm.reencrypt-bak", "stale");
  // A link the service account planted at the copy's name is replaced, not written through.
  const std::string target = dir.Write("elsewhere", "untouched").string();
  fs::create_symlink(target, db + ".reencrypt-bak");

  auto copies = backupSQLiteFile(db);
  ASSERT_TRUE(copies) << copies.error().Message();
  EXPECT_EQ(copies->Backup, db + ".reencrypt-bak");
  EXPECT_EQ(copies->Sidecars, std::vector<std::string>{"-wal"});
  EXPECT_EQ(dir.Read("elsewhere"), "untouched");
  EXPECT_FALSE(fs::is_symlink(db + ".reencrypt-bak"));
  EXPECT_EQ(dir.Read("gitea.db.reencrypt-bak"), "database");
  EXPECT_EQ(dir.Mode("gitea.db.reencrypt-bak"), 0600);
  EXPECT_FALSE(fs::exists(db + "-shm.reencrypt-bak"));

  // What the rotation changed afterwards; the restored files get the database's mode.
  dir.Write("gitea.db", "changed", 0640);
  dir.Write("gitea.db-wal", "changed wal", 0600);
  dir.Write("gitea.db-shm", "shm");
  // The service account's database: a restore owned by root would lock Gitea out of it.
  ASSERT_EQ(::chown(db.c_str(), 4242, 4243), 0);
  ASSERT_TRUE(restoreSQLiteFile(db, *copies, putBackRecord()));
  EXPECT_EQ(dir.Read("gitea.db"), "database");
  EXPECT_EQ(dir.Read("gitea.db-wal"), "wal");
  for (const std::string& f : {db, db + "-wal"}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << f;
    EXPECT_EQ(st.st_uid, 4242u) << f;
    EXPECT_EQ(st.st_gid, 4243u) << f;
  }
  EXPECT_FALSE(fs::exists(db + "-shm"));
  EXPECT_EQ(DirEntries(dir.path()), (std::vector<std::string>{"elsewhere", "gitea.db", "gitea.db-wal",
                                                              "gitea.db-wal.reencrypt-bak", "gitea.db.reencrypt-bak"}));

  // A restore that cannot copy every file back changes none: the rollback
  // then reverses the rows in the database as it stands.
  dir.Write("gitea.db", "changed again", 0640);
  dir.Write("gitea.db-wal", "changed wal again", 0640);
  fs::remove(db + "-wal.reencrypt-bak");
  auto partial = restoreSQLiteFile(db, *copies, putBackRecord());
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().Message(), "restoring " + db + "-wal: open " + db +
                                           "-wal.reencrypt-bak: no such file or directory");
  EXPECT_EQ(dir.Read("gitea.db"), "changed again");
  EXPECT_EQ(dir.Read("gitea.db-wal"), "changed wal again");
  EXPECT_EQ(DirEntries(dir.path()),
            (std::vector<std::string>{"elsewhere", "gitea.db", "gitea.db-wal", "gitea.db.reencrypt-bak"}));

  // A database that is not a regular file is not read.
  fs::remove(db);
  ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0);
  auto fifo = backupSQLiteFile(db);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Message(), "backing up " + db + ": open " + db + ": not a regular file");
}

// A hot journal, left by a writer killed in its transaction, is part of the
// database: it is copied with it and put back; one the restore did not copy
// goes, since SQLite would roll the restored file back with it.
TEST(SQLiteCopies, AHotJournalTravelsWithTheDatabase) {
  testkit::TempDir dir;
  const std::string db = dir.Write("gitea.db", "database").string();
  dir.Write("gitea.db-journal", "hot journal");
  auto copies = backupSQLiteFile(db);
  ASSERT_TRUE(copies) << copies.error().Message();
  EXPECT_EQ(copies->Sidecars, std::vector<std::string>{"-journal"});
  EXPECT_EQ(dir.Read("gitea.db-journal.reencrypt-bak"), "hot journal");

  dir.Write("gitea.db", "changed");
  fs::remove(db + "-journal");
  ASSERT_TRUE(restoreSQLiteFile(db, *copies, putBackRecord()));
  EXPECT_EQ(dir.Read("gitea.db"), "database");
  EXPECT_EQ(dir.Read("gitea.db-journal"), "hot journal");

  // Without a journal at the backup, one written since goes.
  fs::remove(db + "-journal");
  copies = backupSQLiteFile(db);
  ASSERT_TRUE(copies);
  EXPECT_TRUE(copies->Sidecars.empty());
  EXPECT_FALSE(fs::exists(db + "-journal.reencrypt-bak")) << "an earlier run's copy";
  dir.Write("gitea.db", "changed");
  dir.Write("gitea.db-journal", "the new state's journal");
  ASSERT_TRUE(restoreSQLiteFile(db, *copies, putBackRecord()));
  EXPECT_EQ(dir.Read("gitea.db"), "database");
  EXPECT_EQ(DirEntries(dir.path()), (std::vector<std::string>{"gitea.db", "gitea.db.reencrypt-bak"}));
}

// Every rename of the restore is checked: one refused (here a name one
// character too long for the file system) renames back what had moved, and
// the database stands as it was, sidecars and all.
TEST(SQLiteCopies, ARefusedRenameLeavesTheDatabaseAsItWas) {
  testkit::TempDir dir;
  // ".<name>-journal.reencrypt-aside-XXXXXX" is 256 bytes; every other name is shorter.
  const std::string name(224, 'g');
  const std::string db = dir.Write(name, "database").string();
  dir.Write(name + "-wal", "wal");
  auto copies = backupSQLiteFile(db);
  ASSERT_TRUE(copies) << copies.error().Message();
  dir.Write(name, "changed");
  dir.Write(name + "-wal", "changed wal");
  dir.Write(name + "-journal", "changed journal");

  auto restored = restoreSQLiteFile(db, *copies, putBackRecord());
  ASSERT_FALSE(restored);
  EXPECT_TRUE(restored.error().Message().starts_with("restoring " + db + "-journal: rename ")) << restored.error().Message();
  EXPECT_EQ(dir.Read(name), "changed");
  EXPECT_EQ(dir.Read(name + "-wal"), "changed wal");
  EXPECT_EQ(dir.Read(name + "-journal"), "changed journal");
  EXPECT_EQ(DirEntries(dir.path()), (std::vector<std::string>{name, name + "-journal", name + "-wal",
                                                              name + "-wal.reencrypt-bak", name + ".reencrypt-bak"}));
}

// The files of a directory by name, with their bytes.
std::map<std::string, std::string> filesIn(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// A kill between any two renames of the put-back leaves every name in its
// record, and finishing it leaves the database whole: as it stood before
// the put-back until a copy has taken its name, as after it from then on;
// never the old file beside a sidecar of the new state, or no file at all.
TEST(SQLiteCopies, AKillBetweenItsRenamesLeavesWhatFinishingPutsBackWhole) {
  const std::map<std::string, std::string> atBackup = {{"gitea.db", "old database"}, {"gitea.db-wal", "old wal"}};
  const std::map<std::string, std::string> standing = {{"gitea.db", "new database"},
                                                       {"gitea.db-wal", "new wal"},
                                                       {"gitea.db-shm", "new shm"},
                                                       {"gitea.db-journal", "new journal"}};
  const std::map<std::string, std::string> copies = {{"gitea.db.reencrypt-bak", "old database"},
                                                     {"gitea.db-wal.reencrypt-bak", "old wal"}};
  // The renames in order: 0 the record's own; 1 to 4 the standing files
  // aside, sidecars first; 5 and 6 the copies into place.
  for (int kill = 0; kill <= 6; ++kill) {
    SCOPED_TRACE(fmt::format("killed after rename {}", kill));
    testkit::TempDir data, state, killed;
    const std::string db = (data.path() / "gitea.db").string();
    const std::string record = (state.path() / "sqlite-put-back.json").string();
    for (const auto& [name, text] : atBackup) data.Write(name, text);
    auto backup = backupSQLiteFile(db);
    ASSERT_TRUE(backup) << backup.error().Message();
    for (const auto& [name, text] : standing) data.Write(name, text);

    int renames = -1;
    auto snapshot = [&](const fs::path& from, const std::string& as) {
      fs::copy(from, killed.path() / as, fs::copy_options::recursive);
    };
    {
      base::DurableCallLog log;
      log.OnCall([&](const base::DurableCall& call) {
        if (call.What != base::DurableCall::Kind::Rename) return;
        if (call.Path.ends_with("/sqlite-put-back.json")) renames = 0;
        else if (renames >= 0) ++renames;
        if (renames != kill) return;
        snapshot(data.path(), "data");
        snapshot(state.path(), "state");
      });
      ASSERT_TRUE(restoreSQLiteFile(db, *backup, record));
    }
    EXPECT_EQ(renames, 6);
    EXPECT_FALSE(fs::exists(record)) << "a whole put-back leaves no record";
    // The disk as the kill left it.
    for (const auto& [dir, as] : {std::pair{data.path(), "data"}, std::pair{state.path(), "state"}}) {
      fs::remove_all(dir);
      fs::copy(killed.path() / as, dir, fs::copy_options::recursive);
    }
    ASSERT_TRUE(fs::exists(record));

    auto done = finishSQLitePutBack(record);
    ASSERT_TRUE(done && *done) << (done ? "no record" : done.error().Message());
    EXPECT_EQ(**done, "the interrupted put-back of " + db + " is finished: " +
                          (kill < 5 ? "its files stand as before the put-back" : "its copy is back in place"));
    std::map<std::string, std::string> want = kill < 5 ? standing : atBackup;
    want.insert(copies.begin(), copies.end());
    EXPECT_EQ(filesIn(data.path()), want);
    EXPECT_FALSE(fs::exists(record));
    auto again = finishSQLitePutBack(record);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again) << "nothing is left to finish";
  }
}

}  // namespace
}  // namespace hovrel::core

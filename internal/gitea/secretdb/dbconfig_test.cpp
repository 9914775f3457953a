/*
 * Checks how app.ini's [database] section becomes a connection, from single values up to whole
 * Open calls. The Config tests work on text in memory and pin giteaValue, loadDBConfig,
 * postgresParams and mysqlParams, error messages included. The Open tests write an app.ini to a
 * temporary directory and go through Open, covering refusals, a closed port, a server that accepts
 * and stays silent, and a SQLite file found from another working directory.
 */
#include "internal/gitea/secretdb/dbconfig.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "internal/gitea/secretdb/secretdb.hpp"
#include "internal/testkit/silentlistener.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::secretdb {
namespace {

base::Context bg() { return base::Context::Background(); }

// Only unquoted values lose their remark: backquotes, double quotes and triple quotes each keep
// the ; and # inside them.
TEST(Config, ValuesAsGiteaReadsThem) {
  auto doc = config::ParseBytes(
      "[database]\n"
      "HOST = 127.0.0.1:3306 ; can use socket\n"
      "NAME = gitea# remark\n"
      "USER = `a;b#c`\n"
      "PASSWD = \"pw;#x\"\n"
      "SCHEMA = \"\"\"s;1\"\"\"\n"
      "PATH = ;only a remark\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(giteaValue(*doc, "HOST"), "127.0.0.1:3306");
  EXPECT_EQ(giteaValue(*doc, "NAME"), "gitea");
  EXPECT_EQ(giteaValue(*doc, "USER"), "a;b#c");
  EXPECT_EQ(giteaValue(*doc, "PASSWD"), "pw;#x");
  EXPECT_EQ(giteaValue(*doc, "SCHEMA"), "s;1");
  // A key with nothing but a remark reads the same as a missing one, so loadDBConfig's checks for
  // empty treat both as not set.
  EXPECT_EQ(giteaValue(*doc, "PATH"), "");
  EXPECT_EQ(giteaValue(*doc, "MISSING"), "");
}

// DB_TYPE is compared exactly, with letter case and quoted blanks counting. The sqlite3 case
// without PATH fails too: the default data/gitea.db is relative and needs a WORK_PATH.
TEST(Config, LoadErrors) {
  struct Case {
    const char* ini;
    const char* want;
  } cases[] = {
      {"[database]\n", "secretdb: [database] DB_TYPE is missing from app.ini"},
      {"[database]\nDB_TYPE =\n", "secretdb: [database] DB_TYPE is missing from app.ini"},
      {"[database]\nDB_TYPE = MySQL\n", "secretdb: unsupported [database] DB_TYPE \"MySQL\""},
      {"[database]\nDB_TYPE = Postgres\n", "secretdb: unsupported [database] DB_TYPE \"Postgres\""},
      {"[database]\nDB_TYPE = \" postgres \"\n", "secretdb: unsupported [database] DB_TYPE \" postgres \""},
      {"[database]\nDB_TYPE = postgres\nHOST = db:5432\n",
       "secretdb: [database] HOST and NAME are required for DB_TYPE=postgres"},
      {"[database]\nDB_TYPE = mysql\nNAME = gitea\n",
       "secretdb: [database] HOST and NAME are required for DB_TYPE=mysql"},
      {"[database]\nDB_TYPE = sqlite3\nHOST = x\n",
       "secretdb: [database] PATH names the SQLite file relative to Gitea's work path, and app.ini gives no absolute "
       "WORK_PATH — set [database] PATH to the file's absolute path"},
      {"WORK_PATH = var/lib/gitea\n[database]\nDB_TYPE = sqlite3\nPATH = data/gitea.db\n",
       "secretdb: [database] PATH names the SQLite file relative to Gitea's work path, and app.ini gives no absolute "
       "WORK_PATH — set [database] PATH to the file's absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    auto cfg = loadDBConfig(config::ParseBytes(c.ini).value());
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Message(), c.want);
  }
}

// The file Gitea serves, wherever hovrel runs from: a relative PATH is
// Gitea's work path's, and no PATH is "gitea.db" in its data path.
TEST(Config, SQLitePathIsTheOneGiteaOpens) {
  // With neither PATH nor APP_DATA_PATH the file is data/gitea.db below the work path; an absolute
  // value of either one skips the work path, as the /srv/data and /abs cases show.
  struct Case {
    const char* ini;
    const char* want;
  } cases[] = {
      {"WORK_PATH = /var/lib/gitea\n[database]\nDB_TYPE = sqlite3\nPATH = data/./gitea.db ; Gitea's\n",
       "/var/lib/gitea/data/gitea.db"},
      {"WORK_PATH = /var/lib/gitea\n[database]\nDB_TYPE = sqlite3\n", "/var/lib/gitea/data/gitea.db"},
      {"WORK_PATH = /w\n[server]\nAPP_DATA_PATH = /srv/data\n[database]\nDB_TYPE = sqlite3\n", "/srv/data/gitea.db"},
      {"WORK_PATH = /w\n[server]\nAPP_DATA_PATH = d\n[database]\nDB_TYPE = sqlite3\n", "/w/d/gitea.db"},
      {"[database]\nDB_TYPE = sqlite3\nPATH = /abs/gitea.db\n", "/abs/gitea.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    auto cfg = loadDBConfig(config::ParseBytes(c.ini).value());
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->Path, c.want);
  }
}

// A port that is not a number up to 65535 is dropped while the host is still split, and a bare
// "::1" is kept whole because its colons do not set off a port.
TEST(Config, PostgresHostAndPort) {
  struct Case {
    const char* host;
    const char* wantHost;
    const char* wantPort;  // nullptr: the client's default
  } cases[] = {
      {"db.example:6543", "db.example", "6543"},
      {"db.example", "db.example", nullptr},
      {"db.example:pg", "db.example", nullptr},
      {"db.example:70000", "db.example", nullptr},
      {"[::1]:5433", "::1", "5433"},
      {"::1", "::1", nullptr},
      {"/run/postgresql", "/run/postgresql", nullptr},
      {"/run/postgresql:5434", "/run/postgresql", "5434"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    DBConfig cfg{.Type = "postgres", .Host = c.host, .Name = "gitea"};
    PostgresParams p = postgresParams(cfg);
    EXPECT_EQ(p.Host, c.wantHost);
    EXPECT_EQ(p.Port.has_value(), c.wantPort != nullptr);
    // Both sides are tested first: comparing a string with a null wantPort would be undefined
    // behaviour, and so would reading an empty Port.
    if (c.wantPort != nullptr && p.Port) {
      EXPECT_EQ(*p.Port, c.wantPort);
    }
    EXPECT_EQ(p.SSLMode, "disable");
    EXPECT_EQ(p.Options, "");
  }
  DBConfig cfg{.Type = "postgres", .Host = "h", .Name = "n", .Schema = "public", .SSLMode = "require"};
  EXPECT_EQ(postgresParams(cfg).Options, "");
  EXPECT_EQ(postgresParams(cfg).SSLMode, "require");
  cfg.Schema = "gitea";
  EXPECT_EQ(postgresParams(cfg).Options, "-c search_path=gitea");
  // A blank would start a second server option.
  cfg.Schema = "a -c log_statement=all";
  // Each blank gets one backslash (written twice in the literal), so the whole text stays the
  // value of search_path.
  EXPECT_EQ(postgresParams(cfg).Options, "-c search_path=a\\ -c\\ log_statement=all");
}

// Port 0 in the socket case shows that mysqlParams returned before setting 3306, which a network
// host without a port does get.
TEST(Config, MySQLAddress) {
  struct Case {
    const char* host;
    bool socket;
    const char* wantHost;
    unsigned wantPort;
  } cases[] = {
      {"127.0.0.1:3307", false, "127.0.0.1", 3307},
      {"db.example", false, "db.example", 3306},
      {"[::1]:3308", false, "::1", 3308},
      {"/run/mysqld/mysqld.sock", true, "/run/mysqld/mysqld.sock", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    MySQLParams p = mysqlParams(DBConfig{.Type = "mysql", .Host = c.host, .Name = "gitea"});
    EXPECT_EQ(p.UnixSocket, c.socket);
    EXPECT_EQ(p.Host, c.wantHost);
    EXPECT_EQ(p.Port, c.wantPort);
  }
}

TEST(Open, Failures) {
  testkit::TempDir dir;
  // The directory nowhere is not created, so SQLite has no place to open or create the file.
  std::string missingDB = dir.Path("nowhere/gitea.db").string();
  struct Case {
    const char* name;
    std::string ini;  // empty: no app.ini at all
    std::string want;
  } cases[] = {
      {"no app.ini", "",
       fmt::format("secretdb: opening {0}: open {0}: no such file or directory",
                   dir.Path("app.ini").string())},
      {"missing sqlite file", fmt::format("[database]\nDB_TYPE = sqlite3\nPATH = {}\n", missingDB),
       fmt::format("secretdb: opening sqlite3 {}: unable to open database file", missingDB)},
      {"bad DB_TYPE", "[database]\nDB_TYPE = sqlite\n",
       "secretdb: unsupported [database] DB_TYPE \"sqlite\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so an app.ini left by the case before is removed first; where
    // there is none, remove does nothing.
    std::filesystem::remove(dir.Path("app.ini"));
    if (!c.ini.empty()) dir.Write("app.ini", c.ini);
    auto db = Open(bg(), dir.Path("app.ini").string());
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().Message(), c.want);
  }
  // A failed open must not leave a new, empty database behind.
  EXPECT_FALSE(std::filesystem::exists(missingDB));
}

TEST(Open, MSSQLIsRefusedBeforeAnyConnection) {
  testkit::TempDir dir;
  // No HOST or NAME: the refusal comes before any other check.
  dir.Write("app.ini", "[database]\nDB_TYPE = mssql\n");
  auto db = Open(bg(), dir.Path("app.ini").string());
  ASSERT_FALSE(db);
  // The sentinel is compared by address, so a caller can tell this refusal without matching its
  // text.
  EXPECT_EQ(db.error().SentinelId(), &ErrMSSQLNotSupported);
  EXPECT_EQ(db.error().Message(), "secretdb: mssql re-encryption not supported yet");
  EXPECT_EQ(db.error().Cause(), nullptr);
}

// Nothing listens on tcpmux's port on a test host.
constexpr int kClosedPort = 1;

TEST(Open, UnreachableServerNamesTheEngine) {
  testkit::TempDir dir;
  for (const char* engine : {"mysql", "postgres"}) {
    SCOPED_TRACE(engine);
    dir.Write("app.ini",
              fmt::format("[database]\nDB_TYPE = {}\nHOST = 127.0.0.1:{}\nNAME = gitea\nUSER = gitea\n",
                          engine, kClosedPort));
    auto db = Open(bg(), dir.Path("app.ini").string());
    ASSERT_FALSE(db);
    // Only the start is compared, as the rest depends on how the engine's client words the
    // failure.
    EXPECT_TRUE(
        db.error().Message().starts_with(fmt::format("secretdb: connecting to the {} database: ", engine)))
        << db.error().Message();
  }
}

TEST(Open, CancelEndsAConnectionAttemptToASilentServer) {
  testkit::SilentListener silent;
  testkit::TempDir dir;
  for (const char* engine : {"mysql", "postgres"}) {
    SCOPED_TRACE(engine);
    dir.Write("app.ini",
              fmt::format("[database]\nDB_TYPE = {}\nHOST = 127.0.0.1:{}\nNAME = gitea\nUSER = gitea\n",
                          engine, silent.Port()));
    auto [ctx, cancel] = base::WithCancel(bg());
    bool connected = false;
    // Cancelling only after the listener has seen a connection makes the cancel land in the middle
    // of the attempt, not before it starts.
    std::jthread canceller([&, cancel = cancel] {
      connected = silent.WaitForConnection();
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto db = Open(ctx, dir.Path("app.ini").string());
    auto took = std::chrono::steady_clock::now() - start;
    // connected is a plain bool written by the other thread, so the join has to come before it is
    // read.
    canceller.join();
    ASSERT_TRUE(connected) << "no connection reached the server";
    ASSERT_FALSE(db);
    EXPECT_TRUE(db.error().IsCancelled()) << db.error().Message();
    EXPECT_EQ(db.error().Message(),
              fmt::format("secretdb: connecting to the {} database: context canceled", engine));
    // The silent server would hold the attempt forever: the cancel ended it.
    EXPECT_LT(took, std::chrono::seconds(20));
  }
}

TEST(Open, DataSourcePath) {
  testkit::TempDir dir;
  // SQLite takes an empty file as an empty database, so this is enough for the open to succeed.
  dir.Write("data/gitea.db", "");
  dir.Write("app.ini", "WORK_PATH = " + dir.path().string() + "\n[database]\nDB_TYPE = sqlite3\nPATH = data/./gitea.db\n");
  // Run from elsewhere, the file is still the one below the work path.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path("/");
  auto db = Open(bg(), (dir.path() / "app.ini").string());
  std::optional<std::string> path;
  if (db) path = (*db)->DataSourcePath();
  // The working directory belongs to the whole process. It is put back before the first ASSERT,
  // because a failed ASSERT leaves the test at once and later tests would run in /.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_EQ((*db)->Engine(), "sqlite3");
  // The expected path has its symbolic links resolved, so a temporary directory reached through a
  // link matches only a resolved answer.
  EXPECT_EQ(path, std::filesystem::canonical(dir.path() / "data/gitea.db").string());
  EXPECT_TRUE((*db)->Close());
}

}  // namespace
}  // namespace hovrel::secretdb

// Tests against real database servers. They form a test binary of their
// own, run as one CTest test: the test kit starts each server once per
// process, and a process per test case would start dozens of servers.
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "internal/base/cryptoapi.hpp"
#include "internal/config/document.hpp"
#include "internal/gitea/secretcrypto/internal.hpp"
#include "internal/gitea/secretcrypto/secretcrypto.hpp"
#include "internal/gitea/secretdb/dbconfig.hpp"
#include "internal/gitea/secretdb/json.hpp"
#include "internal/gitea/secretdb/secretdb.hpp"
#include "internal/gitea/secretdb/sql.hpp"
#include "internal/gitea/secretdb/sqlite_api.hpp"
#include "internal/testkit/dbservers.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::secretdb {
namespace {

const std::string kOld = "old-secret-key";
// The trailing space belongs to the key: were it trimmed on its way through DB, the rewritten
// values would not open when the tests decrypt them with kNew themselves.
const std::string kNew = "new key ";
// A wrong key yields random bytes, and those pass as base64 with odds of
// about 4^-n for n base64 characters: every plaintext here is long enough
// for a wrong key to fail for certain in practice.

std::string gen(const std::string& key, std::string_view plain) {
  return secretcrypto::EncryptGitea(key, plain).value();
}
// The two-factor scheme, with which only the two_factor site is read. Generic sites do not open
// this form, nor two_factor the form gen makes; tests store the wrong form on purpose to get
// Neither.
std::string totp(const std::string& key, std::string_view plain) {
  return secretcrypto::EncryptTOTP(key, plain).value();
}

base::Context bg() { return base::Context::Background(); }

// Each table with its value column, in the order of kSites. SetUp creates the tables from this
// list and put, set and get find the column in it, so a site added to kSites needs a pair here or
// its query fails on a missing table.
const char* const kTables[][2] = {
    {"secret", "data"},      {"two_factor", "secret"},    {"webhook", "header_authorization_encrypted"},
    {"login_source", "cfg"}, {"task", "payload_content"},
};

// With the process id it makes a database name that does not repeat on the shared servers, such as
// hovrel_t4711_0 and then hovrel_t4711_1. TearDown drops no database, so a repeated name would
// fail at CREATE DATABASE.
std::atomic<int> dbCounter{0};

// One fresh, empty Gitea-shaped database per test on the engine named by
// the parameter, an app.ini that points at it, and a connection of its own
// for setting up rows.
class Engines : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const std::string& target = GetParam();
    std::string name = fmt::format("hovrel_t{}_{}", ::getpid(), dbCounter++);
    std::string ini;
    if (target == "sqlite") {
      std::string path = dir_.Path("gitea.db").string();
      sqlite3* db = nullptr;
      auto loaded = LoadSQLite();
      ASSERT_TRUE(loaded) << loaded.error().Message();
      ASSERT_EQ(
          SQLite().sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
          SQLITE_OK);
      SQLite().sqlite3_close_v2(db);
      ini = fmt::format("[database]\nDB_TYPE = sqlite3\nPATH = {}\n", path);
    } else if (target.starts_with("mariadb")) {
      auto s = testkit::SharedMariaDB();
      HOVREL_REQUIRE_DB_SERVER(s);
      std::string creds = fmt::format("USER = {}\nPASSWD = `{}`\n", testkit::kDBUser, testkit::kDBPassword);
      // The new database cannot be connected to before it exists, so the statement runs from the
      // server's own gitea database. An ASSERT inside a helper returns only from the helper;
      // ASSERT_NO_FATAL_FAILURE passes that on and ends SetUp too.
      ASSERT_NO_FATAL_FAILURE(createDatabase(
          fmt::format("[database]\nDB_TYPE = mysql\nHOST = {}\nNAME = gitea\n{}", s.server->Socket, creds),
          "CREATE DATABASE " + name));
      // Gitea's example line keeps its remark; Gitea's reader cuts it off.
      std::string host = target == "mariadb-tcp"
                             ? fmt::format("127.0.0.1:{} ; can use socket", s.server->Port)
                             : s.server->Socket;
      ini = fmt::format("[database]\nDB_TYPE = mysql\nHOST = {}\nNAME = {}\n{}", host, name, creds);
    } else {
      auto s = testkit::SharedPostgres();
      HOVREL_REQUIRE_DB_SERVER(s);
      std::string creds = fmt::format("USER = {}\nPASSWD = `{}`\n", testkit::kDBUser, testkit::kDBPassword);
      std::string tcp = fmt::format("127.0.0.1:{}", s.server->Port);
      ASSERT_NO_FATAL_FAILURE(createDatabase(
          fmt::format("[database]\nDB_TYPE = postgres\nHOST = {}\nNAME = gitea\n{}", tcp, creds),
          "CREATE DATABASE " + name));
      // postgres-socket puts the socket's directory where the host stands and keeps the port,
      // which PostgreSQL needs as part of the socket's file name.
      std::string host =
          target == "postgres-socket" ? fmt::format("{}:{}", s.server->SocketDir, s.server->Port) : tcp;
      std::string schema;
      if (target == "postgres-schema") {
        // A schema lives inside one database, so it takes a second connection, to the database
        // just made. It has to exist before conn_ creates the tables, whose names carry no schema
        // and rely on the SCHEMA setting to land where DB looks for them.
        ASSERT_NO_FATAL_FAILURE(createDatabase(
            fmt::format("[database]\nDB_TYPE = postgres\nHOST = {}\nNAME = {}\n{}", tcp, name, creds),
            "CREATE SCHEMA giteaschema"));
        schema = "SCHEMA = giteaschema\n";
      }
      ini = fmt::format("[database]\nDB_TYPE = postgres\nHOST = {}\nNAME = {}\n{}{}SSL_MODE = disable\n",
                        host, name, creds, schema);
    }
    ini_ = ini;
    appIni_ = dir_.Write("app.ini", ini).string();
    conn_ = connect(ini);
    ASSERT_TRUE(conn_);
    for (const auto& t : kTables)
      exec(fmt::format("CREATE TABLE {} (id BIGINT PRIMARY KEY, {} TEXT)", t[0], t[1]));
  }

  void TearDown() override {
    // SetUp may have ended before conn_ was made, and TearDown runs all the same.
    if (conn_) (void)conn_->Close();
  }

  // Repeats Open's steps from parsing to ping, without its SQLite file check. It returns a value,
  // so ASSERT cannot be used: a failed step records a failure, and callers have to test for null.
  std::unique_ptr<Conn> connect(const std::string& ini) {
    auto doc = config::ParseBytes(ini);
    EXPECT_TRUE(doc);
    auto cfg = loadDBConfig(*doc);
    EXPECT_TRUE(cfg) << cfg.error().Message();
    if (!cfg) return nullptr;
    auto c = openSQLDB(*cfg);
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return nullptr;
    auto st = (*c)->Ping(bg());
    EXPECT_TRUE(st) << st.error().Message();
    if (!st) return nullptr;
    return std::move(*c);
  }

  // Runs one setup statement on a short-lived connection, CREATE SCHEMA as well as CREATE
  // DATABASE. No transaction is begun, because PostgreSQL refuses CREATE DATABASE inside one.
  void createDatabase(const std::string& ini, const std::string& sql) {
    auto c = connect(ini);
    ASSERT_TRUE(c);
    auto n = c->Exec(bg(), sql, {});
    ASSERT_TRUE(n) << n.error().Message();
    (void)c->Close();
  }

  // PostgreSQL numbers its parameters ($1, $2) and MariaDB writes ? for each, so statements shared
  // by the engines ask the connection. Numbers start at 1 and follow the order of the bound
  // values.
  std::string ph(int n) { return conn_->Placeholder(n); }

  // The ASSERT ends exec alone: the failure is recorded and the calling test runs on, unless the
  // call is wrapped in ASSERT_NO_FATAL_FAILURE.
  void exec(const std::string& sql, std::vector<Param> params = {}) {
    auto n = conn_->Exec(bg(), sql, params);
    ASSERT_TRUE(n) << sql << ": " << n.error().Message();
  }

  void put(std::string_view table, int64_t id, std::optional<std::string> value) {
    std::string col;
    for (const auto& t : kTables) {
      if (table == t[0]) col = t[1];
    }
    // Leaving the column out of the INSERT stores NULL, which is not the same as the empty string:
    // readSite counts both as Empty, yet they reach that count by different tests.
    if (!value) {
      exec(fmt::format("INSERT INTO {} (id) VALUES ({})", table, ph(1)), {id});
      return;
    }
    exec(fmt::format("INSERT INTO {} (id, {}) VALUES ({}, {})", table, col, ph(1), ph(2)),
         {id, std::string_view(*value)});
  }

  void set(std::string_view table, int64_t id, const std::string& value) {
    std::string col;
    for (const auto& t : kTables) {
      if (table == t[0]) col = t[1];
    }
    exec(fmt::format("UPDATE {} SET {} = {} WHERE id = {}", table, col, ph(1), ph(2)),
         {std::string_view(value), id});
  }

  // Reads one stored value past the DB under test. NULL comes back as nullopt, and so does a
  // failed query, which records a failure as well. The id has to exist; a missing row fails the
  // expectation on Next.
  std::optional<std::string> get(std::string_view table, int64_t id) {
    std::string col;
    for (const auto& t : kTables) {
      if (table == t[0]) col = t[1];
    }
    const Param p[] = {id};
    auto rows = conn_->Query(bg(), fmt::format("SELECT {} FROM {} WHERE id = {}", col, table, ph(1)), p);
    EXPECT_TRUE(rows);
    if (!rows) return std::nullopt;
    auto next = (*rows)->Next();
    EXPECT_TRUE(next && *next);
    auto v = (*rows)->Text(0).value();
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  }

  std::unique_ptr<DB> open() {
    auto db = Open(bg(), appIni_);
    EXPECT_TRUE(db) << db.error().Message();
    return db ? std::move(*db) : nullptr;
  }

  // Ends the victim's session from this test's own connection, and waits
  // until the server has let it go.
  void endSession(Conn& victim) {
    const bool pg = GetParam().starts_with("postgres");
    auto rows = victim.Query(bg(), pg ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()", {});
    ASSERT_TRUE(rows);
    ASSERT_TRUE((*rows)->Next().value());
    int64_t id = (*rows)->Int64(0).value();
    // Reading to the end and dropping the result finishes this statement on the victim, so that
    // what the test does next meets the lost session and not a leftover answer.
    ASSERT_FALSE((*rows)->Next().value());
    rows->reset();
    if (pg) {
      exec("SELECT pg_terminate_backend($1)", {id});
    } else {
      exec(fmt::format("KILL {}", id));
    }
    // The server ends the session in its own time.
    const std::string alive = pg ? "SELECT count(*) FROM pg_stat_activity WHERE pid = $1"
                                 : "SELECT count(*) FROM information_schema.processlist WHERE id = ?";
    // Both kill statements can return before the session is gone. Without the wait, the victim's
    // next statement could still be answered. The list of sessions is asked about every 20 ms for
    // at most 30 s, in a new query each time.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
      const Param p[] = {id};
      auto n = conn_->Query(bg(), alive, p);
      ASSERT_TRUE(n);
      ASSERT_TRUE((*n)->Next().value());
      if ((*n)->Int64(0).value() == 0) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the killed session stays";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The digests tell values apart; tests that name rows by place leave them out.
  static std::vector<RowRef> withoutDigests(std::vector<RowRef> rows) {
    for (RowRef& r : rows) r.Digest = 0;
    return rows;
  }

  // Joins the sites' rows in report order, which Reencrypt then follows: it takes the plain rows
  // as listed and the JSON rows after them, and the first failing row in that order names the
  // error.
  static std::vector<RowRef> allRows(const Report& r) {
    std::vector<RowRef> out;
    for (const SiteReport& s : r.Sites) out.insert(out.end(), s.Rows.begin(), s.Rows.end());
    return out;
  }

  testkit::TempDir dir_;
  std::string ini_;
  std::string appIni_;
  std::unique_ptr<Conn> conn_;
};

// Filled by position: {0, 1, 1, 2} means none empty, one under the new key, one under the old and
// two under neither.
struct Counts {
  int64_t Empty, AlreadyNew, DecryptsOld, Neither;
};

void expectCounts(const Report& r, std::string_view site, Counts want) {
  // BySite gives null for a name it does not know, so this check is fatal; the four counts below
  // are EXPECTs, so that one wrong count does not hide the others.
  const SiteReport* s = r.BySite(site);
  ASSERT_NE(s, nullptr) << site;
  EXPECT_EQ(s->Empty, want.Empty) << site;
  EXPECT_EQ(s->AlreadyNew, want.AlreadyNew) << site;
  EXPECT_EQ(s->DecryptsOld, want.DecryptsOld) << site;
  EXPECT_EQ(s->Neither, want.Neither) << site;
}

TEST_P(Engines, EmptyTablesAndEmptyValues) {
  auto db = open();
  ASSERT_TRUE(db);
  auto empty = db->Classify(bg(), kOld, kNew);
  ASSERT_TRUE(empty) << empty.error().Message();
  ASSERT_EQ(empty->Sites.size(), 5u);
  const std::string_view order[] = {kSiteSecretData, kSiteTwoFactorSecret, kSiteWebhookHeader,
                                    kSiteLoginSourceCfg, kSiteTaskPayload};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(empty->Sites[i].Site, order[i]);
    expectCounts(*empty, order[i], {0, 0, 0, 0});
    EXPECT_TRUE(empty->Sites[i].Rows.empty());
  }
  // Sites go by their full name, "secret.data"; the bare table name finds nothing.
  EXPECT_EQ(empty->BySite("secret"), nullptr);

  put("secret", 1, std::nullopt);
  put("secret", 2, "");
  put("two_factor", 1, std::nullopt);
  put("login_source", 1, "");
  put("login_source", 2, "null");
  put("task", 1, std::nullopt);
  auto r = db->Classify(bg(), kOld, kNew);
  ASSERT_TRUE(r) << r.error().Message();
  expectCounts(*r, kSiteSecretData, {2, 0, 0, 0});
  expectCounts(*r, kSiteTwoFactorSecret, {1, 0, 0, 0});
  // A JSON null is an object without members: it counts nowhere.
  expectCounts(*r, kSiteLoginSourceCfg, {1, 0, 0, 0});
  expectCounts(*r, kSiteTaskPayload, {1, 0, 0, 0});
  EXPECT_TRUE(allRows(*r).empty());
  // With no decrypts-old row in the list, Reencrypt returns 0 before it begins a transaction.
  EXPECT_EQ(db->Reencrypt(bg(), allRows(*r), kOld, kNew).value(), 0);
  EXPECT_TRUE(db->Close());
}

TEST_P(Engines, ClassifiesEachSiteWithItsScheme) {
  put("secret", 1, gen(kNew, "already under the new key"));
  put("secret", 2, gen(kOld, "old value, to be rewrapped"));
  put("secret", 3, gen("third key", "lost under a third key"));
  put("secret", 4, totp(kOld, "two-factor form in secret"));
  put("two_factor", 7, totp(kOld, "JBFHX9CSUMMI2IFV"));
  put("two_factor", 8, gen(kOld, "generic in the two-factor table"));
  put("webhook", 9, gen(kOld, "Bearer webhook-token-0001"));
  const std::string twoFactorForm = totp(kOld, "two-factor form");
  put("webhook", 10, twoFactorForm);

  auto db = open();
  ASSERT_TRUE(db);
  auto r = db->Classify(bg(), kOld, kNew);
  ASSERT_TRUE(r) << r.error().Message();
  // Row 1 is the new key's, row 2 the old key's. Row 3 is under a third key and row 4 in the
  // two-factor scheme, which this site does not try even though its key is the old one, so both
  // are Neither.
  expectCounts(*r, kSiteSecretData, {0, 1, 1, 2});
  expectCounts(*r, kSiteTwoFactorSecret, {0, 0, 1, 1});
  expectCounts(*r, kSiteWebhookHeader, {0, 0, 1, 1});
  std::vector<RowRef> want = {
      {"secret", 1, "", Category::AlreadyNew},      {"secret", 2, "", Category::DecryptsOld},
      {"secret", 3, "", Category::Neither},         {"secret", 4, "", Category::Neither},
      {"two_factor", 7, "", Category::DecryptsOld}, {"two_factor", 8, "", Category::Neither},
      {"webhook", 9, "", Category::DecryptsOld},    {"webhook", 10, "", Category::Neither},
  };
  // Rows come in table order; within a table the server's order.
  std::vector<RowRef> got = withoutDigests(allRows(*r));
  // The queries have no ORDER BY, so both lists are sorted by table and id before they are
  // compared.
  std::sort(got.begin(), got.end(), [](const RowRef& a, const RowRef& b) {
    return std::tie(a.Table, a.PK) < std::tie(b.Table, b.PK);
  });
  std::sort(want.begin(), want.end(), [](const RowRef& a, const RowRef& b) {
    return std::tie(a.Table, a.PK) < std::tie(b.Table, b.PK);
  });
  EXPECT_EQ(got, want);

  // Equal keys: whatever decrypts is already new, and nothing is rewritten.
  auto same = db->Classify(bg(), kOld, kOld);
  ASSERT_TRUE(same);
  // With both keys kOld, only row 2 opens. Row 1, written under kNew, now falls to Neither beside
  // rows 3 and 4, which gives 1 and 3.
  expectCounts(*same, kSiteSecretData, {0, 1, 0, 3});
  expectCounts(*same, kSiteTwoFactorSecret, {0, 1, 0, 1});
  EXPECT_EQ(db->Reencrypt(bg(), allRows(*same), kOld, kOld).value(), 0);

  auto n = db->Reencrypt(bg(), allRows(*r), kOld, kNew);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(secretcrypto::DecryptGitea(kNew, get("secret", 2).value()).value(), "old value, to be rewrapped");
  EXPECT_EQ(secretcrypto::DecryptTOTP(kNew, get("two_factor", 7).value()).value(), "JBFHX9CSUMMI2IFV");
  EXPECT_EQ(secretcrypto::DecryptGitea(kNew, get("webhook", 9).value()).value(), "Bearer webhook-token-0001");
  // Values under neither key are never touched.
  EXPECT_EQ(get("webhook", 10), twoFactorForm);
  auto after = db->Classify(bg(), kOld, kNew);
  ASSERT_TRUE(after);
  expectCounts(*after, kSiteSecretData, {0, 2, 0, 2});
  expectCounts(*after, kSiteTwoFactorSecret, {0, 1, 0, 1});
}

// A one-byte value opens under a wrong key about once in 256 tries. Before
// anything is written, every value that opens under the old key is the old
// key's: all of thousands of them move, and none is taken for one already
// re-encrypted and left behind. Read back after the commit, the new key
// comes first, and a value that both keys open is marked as such.
TEST_P(Engines, ShortValuesBelongToTheOldKeyBeforeAnyWrite) {
  // Enough rows to take the rewrite through several batches: 100 first, then, the values being
  // short, three of 1000 and a last one of 996.
  constexpr int64_t kValues = 4096;
  auto plain = [](int64_t i) { return std::string(1, static_cast<char>('a' + i % 26)); };
  ASSERT_TRUE(conn_->Begin(bg()));
  for (int64_t i = 1; i <= kValues; ++i) put("secret", i, gen(kOld, plain(i)));
  ASSERT_TRUE(conn_->Commit(bg()));
  // Every stored value, read straight from the table.
  auto stored = [&] {
    std::map<int64_t, std::string> out;
    auto rows = conn_->Query(bg(), "SELECT id, data FROM secret", {});
    EXPECT_TRUE(rows);
    while (rows && (*rows)->Next().value()) out[(*rows)->Int64(0).value()] = std::string(*(*rows)->Text(1).value());
    return out;
  };

  auto db = open();
  ASSERT_TRUE(db);
  auto r = db->Classify(bg(), kOld, kNew);
  ASSERT_TRUE(r) << r.error().Message();
  // The old key is tried first and a value it opens is settled there, so one that would also open
  // under kNew is still counted as the old key's.
  expectCounts(*r, kSiteSecretData, {0, 0, kValues, 0});
  auto again = db->Classify(bg(), kOld, kNew);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Sites[0].Rows, r->Sites[0].Rows) << "an unchanged value keeps its digest";

  auto n = db->Reencrypt(bg(), allRows(*r), kOld, kNew);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, kValues);
  const auto moved = stored();
  ASSERT_EQ(moved.size(), static_cast<size_t>(kValues));
  for (const auto& [id, value] : moved) {
    // A value that does not open becomes "-", which is not one of the plaintexts a to z, so the
    // check fails with the id named.
    ASSERT_EQ(secretcrypto::DecryptGitea(kNew, value).value_or("-"), plain(id)) << "id " << id;
  }

  auto back = db->ClassifySettled(bg(), kOld, kNew);
  ASSERT_TRUE(back) << back.error().Message();
  // The order is now the new key first: each moved value opens under kNew and counts as already
  // new, and a chance opening under kOld goes into OpensUnderBoth instead of the category.
  expectCounts(*back, kSiteSecretData, {0, kValues, 0, 0});
  int64_t both = 0;
  for (const RowRef& row : back->Sites[0].Rows) {
    const bool opensUnderOld = secretcrypto::DecryptGitea(kOld, moved.at(row.PK)).has_value();
    EXPECT_EQ(row.OpensUnderBoth, opensUnderOld) << "id " << row.PK;
    both += row.OpensUnderBoth ? 1 : 0;
    const auto before = std::ranges::find(r->Sites[0].Rows, row.PK, &RowRef::PK);
    ASSERT_NE(before, r->Sites[0].Rows.end());
    EXPECT_NE(before->Digest, row.Digest) << "a rewritten value hashes apart, id " << row.PK;
  }
  // About 16 expected; none at all would come about once in ten million runs.
  EXPECT_GT(both, 0);
  EXPECT_TRUE(db->Close());
}

TEST_P(Engines, JSONSites) {
  put("login_source", 1, "not json");
  put("login_source", 2, R"({"Host":"ldap"})");
  put("login_source", 3, R"({"BindPasswordEncrypt":5})");
  put("login_source", 4, fmt::format(R"({{"BindPasswordEncrypt":"{}"}})", gen(kOld, "ldap bind password")));
  put("login_source", 5, "[1,2]");
  put("task", 1,
      fmt::format(
          R"({{"CloneAddrEncrypted":"{}","AuthPasswordEncrypted":"{}","AuthTokenEncrypted":"","Other":1}})",
          gen(kOld, "https://user:pw@example.com/x.git"), gen(kOld, "mirror password 0001")));
  put("task", 2, fmt::format(R"({{"AuthTokenEncrypted":"{}"}})", gen(kNew, "mirror token 000001")));

  auto db = open();
  ASSERT_TRUE(db);
  auto r = db->Classify(bg(), kOld, kNew);
  ASSERT_TRUE(r) << r.error().Message();
  // Row 3's member is a number and counts as empty; row 4 is the old key's. Rows 1 and 5 are not
  // JSON objects and count as Neither whole. Row 2 has no such member and counts nowhere, so five
  // rows give four counts.
  expectCounts(*r, kSiteLoginSourceCfg, {1, 0, 1, 2});
  // Three members of row 1 count: two old and one empty; "Other" is not among the task keys. Row 2
  // adds one already new.
  expectCounts(*r, kSiteTaskPayload, {1, 1, 2, 0});
  std::vector<RowRef> ls = withoutDigests(r->BySite(kSiteLoginSourceCfg)->Rows);
  std::sort(ls.begin(), ls.end(), [](const RowRef& a, const RowRef& b) { return a.PK < b.PK; });
  // A row that fails as a whole carries an empty field name, while a member's row carries its key.
  // Rows 2 and 3 leave no RowRef: an absent or empty member is nothing to move.
  std::vector<RowRef> wantLS = {{"login_source", 1, "", Category::Neither},
                                {"login_source", 4, "BindPasswordEncrypt", Category::DecryptsOld},
                                {"login_source", 5, "", Category::Neither}};
  EXPECT_EQ(ls, wantLS);
  std::vector<RowRef> task = withoutDigests(r->BySite(kSiteTaskPayload)->Rows);
  std::sort(task.begin(), task.end(), [](const RowRef& a, const RowRef& b) { return a.PK < b.PK; });
  std::vector<RowRef> wantTask = {{"task", 1, "CloneAddrEncrypted", Category::DecryptsOld},
                                  {"task", 1, "AuthPasswordEncrypted", Category::DecryptsOld},
                                  {"task", 2, "AuthTokenEncrypted", Category::AlreadyNew}};
  EXPECT_EQ(task, wantTask);

  // One task row with two members: read and written once, counted twice.
  auto n = db->Reencrypt(bg(), r->BySite(kSiteTaskPayload)->Rows, kOld, kNew);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2);
  auto doc = ParseJSON(get("task", 1).value()).value();
  EXPECT_EQ(secretcrypto::DecryptGitea(kNew, doc.Member("CloneAddrEncrypted")->text).value(),
            "https://user:pw@example.com/x.git");
  EXPECT_EQ(secretcrypto::DecryptGitea(kNew, doc.Member("AuthPasswordEncrypted")->text).value(),
            "mirror password 0001");
  EXPECT_EQ(get("login_source", 1), "not json");
}

// A short value under key that other opens as well, by chance: about one
// one-byte value in 256 does, in either scheme. None of notUnder opens it,
// or a test with a third key would fail one run in a few hundred.
std::string opensUnderBoth(bool twoFactor, const std::string& key, const std::string& other,
                           const std::vector<std::string>& notUnder) {
  auto opens = [&](const std::string& k, const std::string& v) {
    return (twoFactor ? secretcrypto::DecryptTOTP(k, v) : secretcrypto::DecryptGitea(k, v)).has_value();
  };
  // Encrypting the same "x" gives a different text each time, so each round is a new try. 65536
  // rounds at about one in 256 give some 256 hits, so running out of rounds is not a matter of bad
  // luck.
  for (int i = 0; i < 1 << 16; ++i) {
    std::string v = twoFactor ? totp(key, "x") : gen(key, "x");
    // One byte is four base64 characters, so by the odds given for kOld and kNew a wrong key
    // passes with 4^-4, or one in 256. The value is kept only if the other key opens it and each
    // key in notUnder fails.
    if (opens(other, v) && std::ranges::none_of(notUnder, [&](const std::string& k) { return opens(k, v); })) {
      return v;
    }
  }
  ADD_FAILURE() << "no short value opened under a second key";
  return "";
}

// Every value is tried under every key, in its site's scheme and inside
// the JSON members: bit i of Opens for keys[i], so that a short value a
// wrong key opens as well carries both bits. The first key's values are
// already new, another key's decrypt-old, the rest neither. A census only
// reads: every stored byte is as it was.
TEST_P(Engines, CensusMarksEveryKeyThatOpensAValue) {
  const std::string a = "census key a", b = "census key b", c = "census key c";
  std::vector<std::string> thirtyTwo;
  // 31 fillers and then a make 32 keys, the most a census takes, with a on the highest bit, 31.
  for (int i = 0; i < 31; ++i) thirtyTwo.push_back(fmt::format("census filler key {:02}", i));
  thirtyTwo.push_back(a);
  auto json = [](std::initializer_list<std::pair<const char*, std::string>> members) {
    std::string out;
    for (const auto& [k, v] : members) out += fmt::format("{}\"{}\":\"{}\"", out.empty() ? "" : ",", k, v);
    return "{" + out + "}";
  };
  auto row = [](std::string_view table, int64_t pk, std::string_view field, Category cat, uint32_t opens) {
    return RowRef{.Table = table, .PK = pk, .Field = field, .Category = cat, .Opens = opens};
  };
  using enum Category;
  struct Put {
    std::string_view table;
    int64_t id;
    std::optional<std::string> value;
  };
  struct Case {
    std::string name;
    std::vector<std::string> keys;
    std::vector<Put> rows;
    std::vector<RowRef> want;  // in table order, then by id; digests left out
    int64_t empty;             // over every site
  };
  const std::string longText = "a value long enough that no wrong key opens it";
  // Bit i stands for keys[i]. With {a, b, c}, c's value has 0b100 and is decrypts-old because bit
  // 0 is clear; with {b, a}, a is the second key and its values have 0b10. Of the short values,
  // those opened by a and b under {c, a, b} have 0b110 and no bit 0, while the webhook's, opened
  // by c and a, has 0b011 and counts as already new although a second key opens it.
  const Case cases[] = {
      {"both schemes",
       {a, b, c},
       {{"secret", 1, gen(a, longText)},
        {"secret", 2, gen(c, longText)},
        {"secret", 3, totp(a, longText)},
        {"secret", 4, gen("a key nobody holds", longText)},
        {"secret", 5, std::nullopt},
        {"secret", 6, ""},
        {"two_factor", 7, totp(b, longText)},
        {"two_factor", 8, gen(b, longText)},
        {"webhook", 9, gen(b, longText)}},
       {row("secret", 1, "", AlreadyNew, 0b001), row("secret", 2, "", DecryptsOld, 0b100),
        row("secret", 3, "", Neither, 0), row("secret", 4, "", Neither, 0),
        row("two_factor", 7, "", DecryptsOld, 0b010), row("two_factor", 8, "", Neither, 0),
        row("webhook", 9, "", DecryptsOld, 0b010)},
       2},
      {"JSON sites",
       {b, a},
       {{"login_source", 1, json({{"BindPasswordEncrypt", gen(a, longText)}})},
        {"login_source", 2, "not json"},
        {"login_source", 3, json({{"BindPasswordEncrypt", ""}})},
        {"task", 4,
         json({{"CloneAddrEncrypted", gen(b, longText)},
               {"Other", gen(a, longText)},
               {"AuthTokenEncrypted", gen(a, longText)}})},
        {"task", 5, json({{"AWSSecretAccessKeyEncrypted", gen("a key nobody holds", longText)}})}},
       {row("login_source", 1, "BindPasswordEncrypt", DecryptsOld, 0b10), row("login_source", 2, "", Neither, 0),
        row("task", 4, "CloneAddrEncrypted", AlreadyNew, 0b01), row("task", 4, "AuthTokenEncrypted", DecryptsOld, 0b10),
        row("task", 5, "AWSSecretAccessKeyEncrypted", Neither, 0)},
       1},
      {"short values that a wrong key opens too",
       {c, a, b},
       {{"secret", 1, opensUnderBoth(false, a, b, {c})},
        {"two_factor", 2, opensUnderBoth(true, b, a, {c})},
        {"webhook", 3, opensUnderBoth(false, c, a, {b})}},
       {row("secret", 1, "", DecryptsOld, 0b110), row("two_factor", 2, "", DecryptsOld, 0b110),
        row("webhook", 3, "", AlreadyNew, 0b011)},
       0},
      {"thirty-two keys",
       thirtyTwo,
       {{"secret", 1, gen(a, longText)}, {"two_factor", 2, totp(thirtyTwo[0], longText)}},
       {row("secret", 1, "", DecryptsOld, uint32_t{1} << 31), row("two_factor", 2, "", AlreadyNew, 1)},
       0},
  };
  // Every stored value of every site, as bytes.
  auto stored = [&] {
    // Keyed by table and id, such as "secret 1", with NULL kept apart from the empty string, so
    // that a changed byte, a lost row or a NULL turned empty shows.
    std::map<std::string, std::optional<std::string>> out;
    for (const auto& t : kTables) {
      auto rows = conn_->Query(bg(), fmt::format("SELECT id, {} FROM {}", t[1], t[0]), {});
      EXPECT_TRUE(rows) << rows.error().Message();
      while (rows && (*rows)->Next().value()) {
        auto v = (*rows)->Text(1).value();
        out[fmt::format("{} {}", t[0], (*rows)->Int64(0).value())] =
            v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
      }
    }
    return out;
  };
  auto db = open();
  ASSERT_TRUE(db);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (const auto& t : kTables) exec(fmt::format("DELETE FROM {}", t[0]));
    for (const Put& p : tc.rows) put(p.table, p.id, p.value);
    const auto before = stored();
    auto r = db->Census(bg(), tc.keys);
    ASSERT_TRUE(r) << r.error().Message();
    std::vector<RowRef> got = withoutDigests(allRows(*r));
    // A stable sort, because the two members of task 4 have equal keys and have to keep the order
    // of kTaskKeys in which they were reported.
    std::stable_sort(got.begin(), got.end(), [](const RowRef& x, const RowRef& y) {
      return std::tie(x.Table, x.PK) < std::tie(y.Table, y.PK);
    });
    EXPECT_EQ(got, tc.want);
    Counts total{};
    for (const SiteReport& s : r->Sites) {
      total.Empty += s.Empty;
      total.AlreadyNew += s.AlreadyNew;
      total.DecryptsOld += s.DecryptsOld;
      total.Neither += s.Neither;
    }
    const auto counted = [&](Category cat) { return std::ranges::count(tc.want, cat, &RowRef::Category); };
    EXPECT_EQ(total.Empty, tc.empty);
    EXPECT_EQ(total.AlreadyNew, counted(AlreadyNew));
    EXPECT_EQ(total.DecryptsOld, counted(DecryptsOld));
    EXPECT_EQ(total.Neither, counted(Neither));
    EXPECT_EQ(stored(), before) << "a census writes nothing";
  }

  // One key at least, and no more than the bits of Opens.
  std::vector<std::string> thirtyThree = thirtyTwo;
  thirtyThree.push_back(b);
  // 0 and 33 are one past either end of the range 1 to 32; Opens is a uint32_t, and a 33rd key
  // would have no bit. The refusal comes before a table is read.
  for (const auto& [keys, want] : {std::pair{std::vector<std::string>{}, "not 0"}, std::pair{thirtyThree, "not 33"}}) {
    auto r = db->Census(bg(), keys);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), std::string("secretdb: a census tries 1 to 32 keys, ") + want);
  }
  EXPECT_TRUE(db->Close());
}

TEST_P(Engines, RewrittenJSONKeepsEveryOtherMemberExactly) {
  std::string old = gen(kOld, "secret-token");
  put("task", 1,
      fmt::format(R"( {{"z":1,"AuthTokenEncrypted":"{}","big":123456789012345678901234567890,)"
                  R"("neg":-12345678901234567890,"f":1.50,"e":1e2,"n":-0,"u":18446744073709551615,)"
                  R"("nested":{{"b":[1,2,{{"y":true,"x":null}}],"a":"q\"\u00e9\n"}},"dup":1,"dup":"last"}} )",
                  old));
  auto db = open();
  ASSERT_TRUE(db);
  auto r = db->Classify(bg(), kOld, kNew);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(db->Reencrypt(bg(), allRows(*r), kOld, kNew).value(), 1);
  std::string got = get("task", 1).value();
  // The new ciphertext cannot be foretold, so it is taken from the result and put into the
  // expected text.
  std::string fresh = ParseJSON(got).value().Member("AuthTokenEncrypted")->text;
  EXPECT_EQ(secretcrypto::DecryptGitea(kNew, fresh).value(), "secret-token");
  // Keys come out sorted in the outer and the nested objects, array elements keep their order,
  // number texts are unchanged, the last "dup" wins, the escaped é is written as itself and the
  // outer blanks are gone.
  EXPECT_EQ(got,
            fmt::format(R"({{"AuthTokenEncrypted":"{}","big":123456789012345678901234567890,"dup":"last",)"
                        R"("e":1e2,"f":1.50,"n":-0,"neg":-12345678901234567890,)"
                        R"("nested":{{"a":"q\"é\n","b":[1,2,{{"x":null,"y":true}}]}},)"
                        R"("u":18446744073709551615,"z":1}})",
                        fresh));
}

TEST_P(Engines, FailureOnTheLastJSONRowLeavesEveryRowUnchanged) {
  put("secret", 1, gen(kOld, "plain secret value a"));
  put("webhook", 2, gen(kOld, "plain secret value b"));
  put("login_source", 3, fmt::format(R"({{"BindPasswordEncrypt":"{}"}})", gen(kOld, "plain secret value c")));
  put("task", 4, fmt::format(R"({{"CloneAddrEncrypted":"{}"}})", gen(kOld, "plain secret value d")));
  put("task", 5, fmt::format(R"({{"CloneAddrEncrypted":"{}"}})", gen(kOld, "plain secret value e")));
  auto db = open();
  ASSERT_TRUE(db);
  auto r = db->Classify(bg(), kOld, kNew);
  ASSERT_TRUE(r);
  // Gitea rewrote the last row meanwhile under a key we do not know.
  std::string changed =
      fmt::format(R"({{"CloneAddrEncrypted":"{}"}})", gen("gitea's own", "plain secret value e"));
  set("task", 5, changed);
  std::vector<std::pair<std::string, int64_t>> ids = {
      {"secret", 1}, {"webhook", 2}, {"login_source", 3}, {"task", 4}};
  std::vector<std::optional<std::string>> before;
  for (const auto& [t, id] : ids) before.push_back(get(t, id));

  // Plain rows go first, then the JSON rows, and each change of table writes the batch before it.
  // So secret, webhook and login_source are already updated inside the transaction when task 5
  // fails to decrypt, and only the rollback puts them back. Task 4 shares the failed batch and was
  // not written.
  auto n = db->Reencrypt(bg(), allRows(*r), kOld, kNew);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Message().starts_with(
      "secretdb: re-encrypting task id=5: decrypting field CloneAddrEncrypted under the old key: "
      "secretcrypto: DecryptGitea: "))
      << n.error().Message();
  for (size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(get(ids[i].first, ids[i].second), before[i]) << ids[i].first;
  EXPECT_EQ(get("task", 5), changed);

  // A row deleted meanwhile fails the same way, naming table and id.
  exec(fmt::format("DELETE FROM secret WHERE id = {}", ph(1)), {int64_t{1}});
  auto gone = db->Reencrypt(bg(), allRows(*r), kOld, kNew);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(),
            "secretdb: re-encrypting secret id=1: reading current value: sql: no rows in result set");
  EXPECT_EQ(get("webhook", 2), before[1]);
}

TEST_P(Engines, MissingTableFailsTheWholeClassification) {
  // webhook is the third site: secret and two_factor have been read by then, and their reports are
  // dropped with the error.
  exec("DROP TABLE webhook");
  auto db = open();
  ASSERT_TRUE(db);
  auto r = db->Classify(bg(), kOld, kNew);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("secretdb: querying webhook: ")) << r.error().Message();
}

TEST_P(Engines, CancelInterruptsALongStatement) {
  // A view replaces secret, the first table Classify reads, so the long statement is met at once.
  // The servers sleep for 60 seconds; SQLite counts through a recursion of five billion steps.
  exec("DROP TABLE secret");
  const std::string& target = GetParam();
  if (target == "sqlite") {
    exec(
        "CREATE VIEW secret AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
        "WHERE x < 5000000000) SELECT max(x) AS id, 'x' AS data FROM c");
  } else if (target.starts_with("mariadb")) {
    exec("CREATE VIEW secret AS SELECT SLEEP(60) AS id, 'x' AS data");
  } else {
    exec("CREATE VIEW secret AS SELECT 1::bigint AS id, 'x'::text AS data FROM pg_sleep(60)");
  }
  auto db = open();
  ASSERT_TRUE(db);
  // The cancel comes once the statement is under way: the server shows it
  // sleeping, or, in-process, SQLite's thread has spent a good share of a
  // second computing it (opening and preparing take microseconds).
  std::function<bool()> running;
  if (target == "sqlite") {
    clockid_t cpu{};
    // The CPU clock asked for is this thread's, the one that will run Classify; the canceller
    // reads it from outside. Time spent waiting does not advance it, so 200 ms more than at the
    // start means SQLite is computing.
    ASSERT_EQ(::pthread_getcpuclockid(::pthread_self(), &cpu), 0);
    auto used = [cpu] {
      timespec ts{};
      ::clock_gettime(cpu, &ts);
      return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    };
    running = [used, from = used()] { return used() - from > std::chrono::milliseconds(200); };
  } else {
    const std::string sleeping =
        target.starts_with("mariadb")
            ? "SELECT count(*) FROM information_schema.processlist WHERE state = 'User sleep'"
            : "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep'";
    // conn_ is used by the canceller's thread alone while Classify runs on db. The value_or
    // fallbacks make a failed poll count as not running yet, so the loop tries again.
    running = [this, sleeping] {
      auto n = conn_->Query(bg(), sleeping, {});
      return n && (*n)->Next().value_or(false) && (*n)->Int64(0).value_or(0) > 0;
    };
  }
  auto [ctx, cancel] = base::WithCancel(bg());
  std::atomic<std::chrono::steady_clock::time_point> cancelledAt{};
  std::jthread canceller([&, cancel = cancel] {
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30); !running();) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the statement never showed as running";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Taken just before the cancel, so the measured time covers the whole of its effect. After a
    // missed start the loop breaks and cancels all the same, since Classify would otherwise run
    // on.
    cancelledAt = std::chrono::steady_clock::now();
    cancel();
  });
  auto r = db->Classify(ctx, kOld, kNew);
  // The return time is taken before the join, so waiting for the canceller is not counted. The
  // join comes before cancelledAt is read, so its value is written by then.
  auto returned = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsCancelled()) << r.error().Message();
  // Far below the statement's own minute: the cancel interrupted it.
  EXPECT_LT(returned - cancelledAt.load(), std::chrono::seconds(20));
  // The connection is still good for the next operation.
  exec("DROP VIEW secret");
  exec("CREATE TABLE secret (id BIGINT PRIMARY KEY, data TEXT)");
  EXPECT_TRUE(db->Classify(bg(), kOld, kNew));
}

TEST_P(Engines, RowsAreReadAgainAndRewrittenInBatches) {
  // More rows than one batch holds, over two plain sites and a JSON site:
  // ids close together (read as a range) and ids far apart (read as a
  // list).
  std::vector<std::pair<std::string, int64_t>> rows;
  auto generic = secretcrypto::Cipher::Gitea(kOld).value();
  auto twoFactor = secretcrypto::Cipher::TOTP(kOld).value();
  // Rows among them under another key, within the ranges read: never
  // written.
  auto third = secretcrypto::Cipher::Gitea("third key").value();
  std::vector<std::pair<int64_t, std::string>> untouched;
  ASSERT_TRUE(conn_->Begin(bg()));
  // The secret ids 2 to 2200 are even, and each eleventh is followed by a third-key row: i = 11
  // gives ids 22 and 23. A batch of 100 such ids in a row spans 198, below the limit of 200, and
  // is read as one range that takes in the odd ids. The ids at multiples of 1000003 are too far
  // apart for that and go into an IN list.
  for (int64_t i = 1; i <= 1100; ++i) {
    std::string plain = fmt::format("secret value number {:06}", i);
    if (i % 11 == 0) {
      untouched.emplace_back(2 * i + 1, third.Encrypt(plain).value());
      put("secret", 2 * i + 1, untouched.back().second);
    }
    put("secret", 2 * i, generic.Encrypt(plain).value());
    rows.emplace_back("secret", 2 * i);
    if (i % 3 == 0) {
      put("two_factor", i * 1000003, twoFactor.Encrypt(plain).value());
      rows.emplace_back("two_factor", i * 1000003);
    }
    if (i % 7 == 0) {
      put("task", i * 1000003, fmt::format(R"({{"AuthTokenEncrypted":"{}"}})", generic.Encrypt(plain).value()));
      rows.emplace_back("task", i * 1000003);
    }
  }
  ASSERT_TRUE(conn_->Commit(bg()));
  auto db = open();
  ASSERT_TRUE(db);
  auto r = db->Classify(bg(), kOld, kNew);
  ASSERT_TRUE(r) << r.error().Message();
  std::vector<RowRef> list = allRows(*r);
  ASSERT_EQ(list.size(), rows.size() + untouched.size());
  auto snapshot = [&] {
    std::vector<std::optional<std::string>> out;
    for (const auto& [t, id] : rows) out.push_back(get(t, id));
    return out;
  };
  const auto before = snapshot();

  // A row listed twice is read again the second time, and by then it is
  // under the new key.
  for (const RowRef& twice : {list[300], r->BySite(kSiteTwoFactorSecret)->Rows[100]}) {
    // Read in id order, 11 old-key rows and one third-key row repeat, so index 300 = 25 * 12
    // begins a group: id 552, an old-key row. Being appended last, the secret row makes the table
    // change and the two_factor row repeats an id of the open batch; either way the earlier batch
    // is written first, and the second read meets the new key's text.
    std::vector<RowRef> withTwice = list;
    withTwice.push_back(twice);
    auto n = db->Reencrypt(bg(), withTwice, kOld, kNew);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().Message().starts_with(
        fmt::format("secretdb: re-encrypting {} id={}: decrypting under the old key: ", twice.Table, twice.PK)))
        << n.error().Message();
    EXPECT_EQ(snapshot(), before);
  }

  // A row gone from the middle of a batch is named, and nothing is written.
  for (const auto& [table, gone] : {std::pair<std::string, int64_t>{"secret", 1050},
                                    std::pair<std::string, int64_t>{"two_factor", 600 * 1000003}}) {
    const std::string kept = get(table, gone).value();
    exec(fmt::format("DELETE FROM {} WHERE id = {}", table, ph(1)), {gone});
    auto missing = db->Reencrypt(bg(), list, kOld, kNew);
    ASSERT_FALSE(missing);
    // A missing id is noticed when the batch's units are gone through, before that batch is
    // written; batches written earlier are rolled back. The id named is the missing one's and not
    // the first of the batch.
    EXPECT_EQ(missing.error().Message(),
              fmt::format("secretdb: re-encrypting {} id={}: reading current value: sql: no rows in result set",
                          table, gone));
    put(table, gone, kept);
    EXPECT_EQ(snapshot(), before);
  }

  auto all = db->Reencrypt(bg(), list, kOld, kNew);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(*all, static_cast<int64_t>(rows.size()));
  auto after = db->Classify(bg(), kOld, kNew);
  ASSERT_TRUE(after);
  expectCounts(*after, kSiteSecretData, {0, 1100, 0, 100});
  for (const auto& [id, value] : untouched) EXPECT_EQ(get("secret", id), value) << id;
  expectCounts(*after, kSiteTwoFactorSecret, {0, 366, 0, 0});
  expectCounts(*after, kSiteTaskPayload, {0, 157, 0, 0});
  EXPECT_EQ(secretcrypto::DecryptTOTP(kNew, get("two_factor", 3 * 1000003).value()).value(),
            "secret value number 000003");
  EXPECT_EQ(secretcrypto::DecryptGitea(kNew, get("secret", 2200).value()).value(), "secret value number 001100");
}

TEST_P(Engines, AMissingDigestFailsTheRunInsteadOfHidingValues) {
  // Both values are made while MD5 is still there; totp needs it.
  put("secret", 1, gen(kOld, "under the generic scheme"));
  put("two_factor", 1, totp(kOld, "JBFHX9CSUMMI2IFV"));
  const std::string before = get("secret", 1).value();
  // MD5 taken away, as an OpenSSL restricted to its FIPS provider does.
  static const base::CryptoApi* real = base::Crypto().value();
  // A copy of the real function table with one entry replaced. The lambda has to be captureless to
  // fit a function pointer, so it reaches the real table through a static.
  base::CryptoApi noMD5 = *real;
  noMD5.EVP_MD_fetch = [](OSSL_LIB_CTX* ctx, const char* name, const char* props) -> EVP_MD* {
    return std::string_view(name) == "MD5" ? nullptr : real->EVP_MD_fetch(ctx, name, props);
  };
  // setCryptoForTest is given the address of a local. Restore is declared later and so destroyed
  // earlier, which takes the address back before noMD5 is gone, also when an ASSERT returns early.
  secretcrypto::setCryptoForTest(&noMD5);
  struct Restore {
    ~Restore() { secretcrypto::setCryptoForTest(nullptr); }
  } restore;
  const std::string missing = "secretcrypto: MD5 is not available in this OpenSSL (FIPS mode?)";

  auto db = open();
  ASSERT_TRUE(db);
  auto r = db->Classify(bg(), kOld, kNew);
  ASSERT_FALSE(r);
  // The cipher is built at the first two_factor value, after secret was read without MD5. Its
  // failure fails the run; counted as Neither, the value would be passed over unseen.
  EXPECT_EQ(r.error().Message(), "secretdb: classifying two_factor: " + missing);
  // Written by hand, because the classification that would give this list has just failed.
  std::vector<RowRef> list = {{"secret", 1, "", Category::DecryptsOld}, {"two_factor", 1, "", Category::DecryptsOld}};
  auto n = db->Reencrypt(bg(), list, kOld, kNew);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "secretdb: re-encrypting two_factor id=1: decrypting under the old key: " + missing);
  EXPECT_EQ(get("secret", 1), before);

  // Without a two-factor value, MD5 is not needed.
  exec("DELETE FROM two_factor");
  auto without = db->Classify(bg(), kOld, kNew);
  ASSERT_TRUE(without) << without.error().Message();
  EXPECT_EQ(db->Reencrypt(bg(), allRows(*without), kOld, kNew).value(), 1);
}

// The server engines, whose sessions can be ended from outside.
using Servers = Engines;

TEST_P(Servers, AFailedRollbackClosesTheConnection) {
  auto victim = connect(ini_);
  ASSERT_TRUE(victim);
  ASSERT_TRUE(victim->Begin(bg()));
  ASSERT_NO_FATAL_FAILURE(endSession(*victim));
  ASSERT_FALSE(victim->Rollback());
  auto after = victim->Exec(bg(), "SELECT 1", {});
  ASSERT_FALSE(after);
  // The connection's own message, not the engine's for a lost server: after the failed rollback
  // the Conn reports itself closed.
  EXPECT_EQ(after.error().Message(), "sql: database is closed");
}

// The session is gone when COMMIT goes out: no answer says whether it took.
TEST_P(Servers, CommitOnALostSessionHasAnUnknownOutcome) {
  auto victim = connect(ini_);
  ASSERT_TRUE(victim);
  ASSERT_TRUE(victim->Begin(bg()));
  const Param p[] = {int64_t{1}};
  ASSERT_TRUE(victim->Exec(bg(), fmt::format("INSERT INTO secret (id) VALUES ({})", ph(1)), p));
  ASSERT_NO_FATAL_FAILURE(endSession(*victim));
  auto st = victim->Commit(bg());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCommitOutcomeUnknown)) << st.error().Message();
  auto rows = conn_->Query(bg(), "SELECT count(*) FROM secret", {});
  ASSERT_TRUE(rows);
  ASSERT_TRUE((*rows)->Next().value());
  EXPECT_EQ((*rows)->Int64(0).value(), 0) << "the transaction ended with its session";
}

// A session another session holds a write lock against: a settled
// classification waits for that writer, as long as its context allows.
TEST_P(Servers, ClassifySettledWaitsForAWriter) {
  const bool pg = GetParam().starts_with("postgres");
  put("secret", 1, gen(kOld, "a value another session is rewriting"));
  auto writer = connect(ini_);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->Begin(bg()));
  const std::string rewritten = gen(kNew, "a value another session is rewriting");
  const Param p[] = {std::string_view(rewritten), int64_t{1}};
  ASSERT_TRUE(writer->Exec(bg(), fmt::format("UPDATE secret SET data = {} WHERE id = {}", ph(1), ph(2)), p));
  auto db = open();
  ASSERT_TRUE(db);

  {
    // A second is enough to show the wait: a read that passed the writer would return its report
    // well before the deadline.
    auto [ctx, cancel] = base::WithTimeout(bg(), std::chrono::seconds(1));
    auto cut = db->ClassifySettled(ctx, kOld, kNew);
    cancel();
    ASSERT_FALSE(cut) << "read past an open writer";
    EXPECT_TRUE(cut.error().Is(base::kDeadlineExceeded)) << cut.error().Message();
  }
  // The plain classification does not wait: it sees the value as it was.
  auto plain = db->Classify(bg(), kOld, kNew);
  // An ordinary read gets the last committed version, the old key's, although the new text is
  // already written and uncommitted.
  ASSERT_TRUE(plain) << plain.error().Message();
  expectCounts(*plain, kSiteSecretData, {0, 0, 1, 0});

  base::Result<Report> settled = base::Fail(base::Error("not run"));
  std::thread reader([&] { settled = db->ClassifySettled(bg(), kOld, kNew); });
  // MariaDB does not always list the waiting transaction among InnoDB's;
  // the reader's statement still running while the writer holds the row
  // is waiting for it.
  const std::string waiting =
      pg ? "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
         : "SELECT count(*) FROM information_schema.processlist WHERE info LIKE 'SELECT id, data FROM secret%'";
  // Waits until the reader is seen blocked; committing sooner would let it read without having
  // waited. The MariaDB pattern follows the text readSite builds for secret; the polling statement
  // starts with SELECT count(*) and so does not find itself.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
    auto n = conn_->Query(bg(), waiting, {});
    ASSERT_TRUE(n) << n.error().Message();
    ASSERT_TRUE((*n)->Next().value());
    if ((*n)->Int64(0).value() > 0) break;
    if (std::chrono::steady_clock::now() > deadline) {
      // Recorded without leaving the test, so that the commit and the join below still happen.
      ADD_FAILURE() << "the settled classification never waited for the writer";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(writer->Commit(bg()));
  reader.join();
  ASSERT_TRUE(settled) << settled.error().Message();
  expectCounts(*settled, kSiteSecretData, {0, 1, 0, 0});
}

TEST_P(Servers, LongValuesGoInStatementsTheServerTakes) {
  // Together far more than MariaDB takes in one packet (16 MiB by default).
  if (GetParam().starts_with("mariadb")) exec("ALTER TABLE secret MODIFY data LONGTEXT");
  auto cipher = secretcrypto::Cipher::Gitea(kOld).value();
  // 70006 bytes, more than the 65535 a MariaDB TEXT column holds, hence the LONGTEXT.
  auto plain = [](int64_t id) { return fmt::format("{:06}", id) + std::string(70000, 'x'); };
  for (int64_t id = 1; id <= 100; ++id) put("secret", id, cipher.Encrypt(plain(id)).value());
  auto db = open();
  ASSERT_TRUE(db);
  auto r = db->Classify(bg(), kOld, kNew);
  ASSERT_TRUE(r) << r.error().Message();
  // The 100 rows exactly fill the first batch, whose size is not yet set by the length of the
  // values, so they are read together and go to UpdateRows in one call. Cutting them into
  // statements the server accepts is left to the connection.
  auto n = db->Reencrypt(bg(), allRows(*r), kOld, kNew);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 100);
  auto fresh = secretcrypto::Cipher::Gitea(kNew).value();
  for (int64_t id : {int64_t{1}, int64_t{50}, int64_t{100}}) {
    EXPECT_EQ(fresh.Decrypt(get("secret", id).value()).value(), plain(id));
  }
}

// PostgreSQL only: its transactions, its cancel, its log of connections.
class Postgres : public Engines {
 protected:
  // PostgreSQL's log is read from the start at each call. The server is shared by the whole
  // process, so only the difference between two counts means something.
  int64_t connectionsReceived() {
    std::ifstream in(testkit::SharedPostgres().server->Log);
    int64_t n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find("connection received: ") != std::string::npos) ++n;
    }
    return n;
  }
};

TEST_P(Postgres, AWholeReencryptionUsesOneConnection) {
  auto cipher = secretcrypto::Cipher::Gitea(kOld).value();
  ASSERT_TRUE(conn_->Begin(bg()));
  for (int64_t id = 1; id <= 10000; ++id) put("secret", id, cipher.Encrypt(fmt::format("value {:05}", id)).value());
  ASSERT_TRUE(conn_->Commit(bg()));

  // Taken after conn_ was opened, so the difference holds only what Open, Classify and Reencrypt
  // connect. The rewrite takes eleven batches, 100 rows, nine times 1000 and 900, and a connection
  // per batch would show.
  int64_t before = connectionsReceived();
  auto db = open();
  ASSERT_TRUE(db);
  auto r = db->Classify(bg(), kOld, kNew);
  ASSERT_TRUE(r) << r.error().Message();
  auto n = db->Reencrypt(bg(), allRows(*r), kOld, kNew);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 10000);
  EXPECT_TRUE(db->Close());
  // No cancel request either: each opens a connection of its own.
  EXPECT_EQ(connectionsReceived() - before, 1);
  // Committed: another session sees every value under the new key.
  auto after = secretcrypto::Cipher::Gitea(kNew).value();
  for (int64_t id : {int64_t{1}, int64_t{5000}, int64_t{10000}}) {
    EXPECT_EQ(after.Decrypt(get("secret", id).value()).value(), fmt::format("value {:05}", id));
  }
}

TEST_P(Postgres, CommitOfAFailedTransactionIsAnError) {
  ASSERT_TRUE(conn_->Begin(bg()));
  put("secret", 1, "written in the failed transaction");
  // The error aborts the transaction. PostgreSQL then answers COMMIT with the tag ROLLBACK and
  // reports no error, so Commit has to look at the tag, or the lost insert would pass for stored.
  ASSERT_FALSE(conn_->Exec(bg(), "SELECT 1 / 0", {}));
  auto st = conn_->Commit(bg());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "the server rolled the transaction back instead of committing it (it answered \"ROLLBACK\")");
  EXPECT_FALSE(st.error().Is(ErrCommitOutcomeUnknown)) << "the server's answer says it did not commit";
  // The session itself goes on: a Rollback after the refused commit is accepted, and the
  // connection answers the query below.
  EXPECT_TRUE(conn_->Rollback());
  const Param p[] = {int64_t{1}};
  auto rows = conn_->Query(bg(), "SELECT count(*) FROM secret WHERE id = $1", p);
  ASSERT_TRUE(rows);
  ASSERT_TRUE((*rows)->Next().value());
  EXPECT_EQ((*rows)->Int64(0).value(), 0);
}

// A COMMIT the server refuses is a plain failure; one whose session ends
// before an answer comes back is marked: it may have committed.
TEST_P(Postgres, CommitTellsARefusalFromALostAnswer) {
  // The deferred constraint lets the duplicate insert through and is checked at COMMIT, which
  // makes COMMIT the statement that fails.
  exec("CREATE TABLE once (v INT UNIQUE DEFERRABLE INITIALLY DEFERRED)");
  // Runs at COMMIT and ends the session that commits.
  exec("CREATE FUNCTION end_session() RETURNS trigger LANGUAGE plpgsql AS "
       "$$ BEGIN PERFORM pg_terminate_backend(pg_backend_pid()); RETURN NULL; END $$");
  exec("CREATE TABLE doomed (v INT)");
  exec("CREATE CONSTRAINT TRIGGER at_commit AFTER INSERT ON doomed DEFERRABLE INITIALLY DEFERRED "
       "FOR EACH ROW EXECUTE FUNCTION end_session()");
  struct Case {
    std::string name;
    std::string table;
    std::string insert;
    std::vector<std::string> errors;  // how the error may start
    bool unknown;
  };
  // libpq reads the server's last word or finds the connection closed first.
  const std::vector<std::string> lost = {"FATAL:  terminating connection due to administrator command",
                                         "server closed the connection unexpectedly"};
  const Case cases[] = {
      {"a deferred constraint fails", "once", "INSERT INTO once VALUES (1), (1)",
       {"ERROR:  duplicate key value violates unique constraint"}, false},
      {"the session ends during the commit", "doomed", "INSERT INTO doomed VALUES (1)", lost, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto victim = connect(ini_);
    ASSERT_TRUE(victim);
    ASSERT_TRUE(victim->Begin(bg()));
    ASSERT_TRUE(victim->Exec(bg(), c.insert, {}));
    auto st = victim->Commit(bg());
    ASSERT_FALSE(st);
    const std::string& got = st.error().Message();
    EXPECT_TRUE(std::ranges::any_of(c.errors, [&](const std::string& e) { return got.starts_with(e); })) << got;
    EXPECT_EQ(st.error().Is(ErrCommitOutcomeUnknown), c.unknown) << st.error().Message();
    auto rows = conn_->Query(bg(), "SELECT count(*) FROM " + c.table, {});
    ASSERT_TRUE(rows);
    ASSERT_TRUE((*rows)->Next().value());
    // In the second case too: deferred triggers run before the commit is recorded, so ending the
    // session there leaves nothing stored. The client still cannot tell this from the lost answer.
    EXPECT_EQ((*rows)->Int64(0).value(), 0) << "nothing committed";
    (void)victim->Close();
  }
}

// Through the whole re-encryption: the rows are left as they were and the
// error says the outcome is unknown, which reading them again settles.
TEST_P(Postgres, ReencryptionWhoseSessionEndsAtCommit) {
  exec("CREATE FUNCTION end_session() RETURNS trigger LANGUAGE plpgsql AS "
       "$$ BEGIN PERFORM pg_terminate_backend(pg_backend_pid()); RETURN NULL; END $$");
  exec("CREATE CONSTRAINT TRIGGER at_commit AFTER UPDATE ON secret DEFERRABLE INITIALLY DEFERRED "
       "FOR EACH ROW EXECUTE FUNCTION end_session()");
  // The trigger fires on UPDATE alone, so this insert does not set it off; the rewrite does, at
  // its commit.
  put("secret", 1, gen(kOld, "a value whose commit is cut off"));
  const std::string old = get("secret", 1).value();
  auto db = open();
  ASSERT_TRUE(db);
  auto r = db->Classify(bg(), kOld, kNew);
  ASSERT_TRUE(r) << r.error().Message();
  auto n = db->Reencrypt(bg(), allRows(*r), kOld, kNew);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrCommitOutcomeUnknown)) << n.error().Message();
  EXPECT_TRUE(n.error().Message().starts_with("secretdb: committing re-encryption transaction: "))
      << n.error().Message();
  EXPECT_EQ(get("secret", 1), old);
  // A new DB is needed: after an unknown outcome Reencrypt closes its connection instead of trying
  // a rollback.
  auto again = open();
  ASSERT_TRUE(again);
  auto settled = again->ClassifySettled(bg(), kOld, kNew);
  ASSERT_TRUE(settled) << settled.error().Message();
  expectCounts(*settled, kSiteSecretData, {0, 0, 1, 0});
}

TEST_P(Postgres, AnErrorAfterARowFailsTheRun) {
  put("secret", 1, gen(kOld, "rewritten first, then rolled back"));
  // The first row read is empty, so nothing is written for it; the error
  // comes after it in the same answer. Reported as success, the commit
  // would silently roll everything back.
  exec("DROP TABLE webhook");
  // Both rows have id 5. In the order inserted, the first yields the empty text and the second,
  // with boom = 0, divides by zero while the answer is being read.
  exec("CREATE TABLE webhook_rows (id BIGINT, v TEXT, boom INT)");
  exec("INSERT INTO webhook_rows VALUES (5, '', 1), (5, 'x', 0)");
  exec(
      "CREATE VIEW webhook AS SELECT id, CASE WHEN boom = 0 THEN (1 / boom)::text ELSE v END AS "
      "header_authorization_encrypted FROM webhook_rows");
  const std::string old = get("secret", 1).value();
  auto db = open();
  ASSERT_TRUE(db);
  // The list is written by hand, since classifying would stop at the same error.
  std::vector<RowRef> list = {{"secret", 1, "", Category::DecryptsOld}, {"webhook", 5, "", Category::DecryptsOld}};
  auto n = db->Reencrypt(bg(), list, kOld, kNew);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(),
            "secretdb: re-encrypting webhook id=5: reading current value: ERROR:  division by zero");
  EXPECT_EQ(get("secret", 1), old);
}

TEST_P(Postgres, AFailedRollbackIsReportedWithTheError) {
  put("secret", 1, gen(kOld, "rewritten first, then lost with the connection"));
  // Reading the webhook row ends the session that reads it.
  exec("DROP TABLE webhook");
  exec("CREATE TABLE webhook_rows (id BIGINT, v TEXT)");
  exec("INSERT INTO webhook_rows VALUES (5, 'x')");
  exec(
      "CREATE VIEW webhook AS SELECT id, v AS header_authorization_encrypted FROM webhook_rows WHERE "
      "pg_terminate_backend(pg_backend_pid())");
  const std::string old = get("secret", 1).value();
  auto db = open();
  ASSERT_TRUE(db);
  std::vector<RowRef> list = {{"secret", 1, "", Category::DecryptsOld}, {"webhook", 5, "", Category::DecryptsOld}};
  auto n = db->Reencrypt(bg(), list, kOld, kNew);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Message().starts_with("secretdb: re-encrypting webhook id=5: reading current value: "))
      << n.error().Message();
  EXPECT_NE(n.error().Message().find("; rolling back the re-encryption transaction: "), std::string::npos)
      << n.error().Message();
  EXPECT_EQ(get("secret", 1), old);
  // The connection is gone; nothing runs on it any more.
  auto again = db->Reencrypt(bg(), list, kOld, kNew);
  ASSERT_FALSE(again);
  // The DB still holds its Conn object, so the refusal comes from Begin on the closed connection
  // and not from the check for a DB that Close has been called on.
  EXPECT_EQ(again.error().Message(), "secretdb: beginning re-encryption transaction: sql: database is closed");
}

TEST(Open, MariaDBWithARemarkAfterHost) {
  auto s = testkit::SharedMariaDB();
  HOVREL_REQUIRE_DB_SERVER(s);
  testkit::TempDir dir;
  dir.Write("app.ini", fmt::format("[database]\nDB_TYPE = mysql\nHOST = 127.0.0.1:{} ; can use socket\n"
                                   "NAME = gitea\nUSER = {}\nPASSWD = `{}`\n",
                                   s.server->Port, testkit::kDBUser, testkit::kDBPassword));
  auto db = Open(bg(), dir.Path("app.ini").string());
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_EQ((*db)->Engine(), "mysql");
  EXPECT_EQ((*db)->DataSourcePath(), std::nullopt);
  EXPECT_TRUE((*db)->Close());

  // A wrong password is the server's refusal, reported as a failed connection.
  dir.Write("app.ini",
            fmt::format("[database]\nDB_TYPE = mysql\nHOST = {}\nNAME = gitea\nUSER = {}\nPASSWD = pw\n",
                        s.server->Socket, testkit::kDBUser));
  // Open reads the file anew at each call, so overwriting app.ini is enough. The refusal shows at
  // the ping, after which Open closes the connection and names the database type.
  auto bad = Open(bg(), dir.Path("app.ini").string());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("secretdb: connecting to the mysql database: "));
}

// googletest takes only letters, digits and underscores in a parameter's name: "mariadb-tcp"
// becomes "mariadb_tcp".
std::string paramName(const ::testing::TestParamInfo<std::string>& info) {
  std::string n = info.param;
  std::replace(n.begin(), n.end(), '-', '_');
  return n;
}

// Servers is the same class as Engines, but the macros go by the name as written, so its tests
// form a suite of their own. SQLite is left out because it has no session that another connection
// could end.
INSTANTIATE_TEST_SUITE_P(All, Servers, ::testing::Values("mariadb-tcp", "postgres-tcp"), paramName);
INSTANTIATE_TEST_SUITE_P(All, Postgres, ::testing::Values("postgres-tcp"), paramName);

// Each Engines test runs six times, against a database made anew each time.
INSTANTIATE_TEST_SUITE_P(All, Engines,
                         ::testing::Values("sqlite", "mariadb-tcp", "mariadb-socket", "postgres-tcp",
                                           "postgres-socket", "postgres-schema"),
                         paramName);

}  // namespace
}  // namespace hovrel::secretdb

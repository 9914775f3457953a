// hovrel_e2e_secretdb: Gitea-shaped encrypted rows in a SQLite database, for
// the SECRET_KEY rotation scenarios.
//
//   hovrel_e2e_secretdb seed DB KEY    creates Gitea's five tables that hold
//                                      SECRET_KEY-encrypted values (where
//                                      missing) and adds one row to each,
//                                      encrypted under KEY
//   hovrel_e2e_secretdb check DB KEY   one line per seeded row: whether it
//                                      decrypts under KEY to what was seeded;
//                                      exit status 0 when every row does
//   hovrel_e2e_secretdb hold DB        takes the database's exclusive lock
//                                      (a transaction begun EXCLUSIVE),
//                                      prints "held" and keeps it until
//                                      standard input ends or it is killed:
//                                      a reader or a writer meanwhile waits
//                                      out its busy time, then fails
//   hovrel_e2e_secretdb hold DB reads  the same with a read lock only (a
//                                      transaction that has read): readers
//                                      and writers go on, a commit waits
//
// The rows cover both of Gitea's schemes: the generic one (hex) for Actions
// secrets, webhook headers, LDAP bind passwords and migration credentials,
// the two-factor one (base64) for TOTP seeds. The plaintexts are fixed, so
// that a check needs nothing but the database and a key.
//
// The rows are written with hovrel's own secretcrypto, the code the rotation
// scenarios exercise; so before a seed writes anything, each value is checked
// against what the openssl command-line tool makes of the same key, IV and
// plaintext, and a mismatch fails the seed.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/gitea/secretcrypto/secretcrypto.hpp"
#include "internal/testkit/opensslcli.hpp"

namespace {

namespace sc = hovrel::secretcrypto;
namespace testkit = hovrel::testkit;

enum class Scheme { Generic, TwoFactor };

struct Site {
  std::string_view name;    // as the rotation reports it
  std::string_view table;
  int64_t id;
  std::string_view column;
  std::string_view member;  // JSON member of the column holding the value; empty: the column itself
  Scheme scheme;
  std::string_view plaintext;
};

constexpr Site kSites[] = {
    {"secret.data", "secret", 1, "data", "", Scheme::Generic, "actions-secret-deploy-token"},
    {"two_factor.secret", "two_factor", 7, "secret", "", Scheme::TwoFactor, "JBSWY3DPEHPK3PXP"},
    {"webhook.header_authorization_encrypted", "webhook", 3, "header_authorization_encrypted", "",
     Scheme::Generic, "Bearer webhook-e2e-token"},
    {"login_source.cfg[BindPasswordEncrypt]", "login_source", 2, "cfg", "BindPasswordEncrypt", Scheme::Generic,
     "ldap-bind-password"},
    {"task.payload_content[*Encrypted]", "task", 5, "payload_content", "AuthTokenEncrypted", Scheme::Generic,
     "migration-auth-token"},
};

// The tables as Gitea's migrations create them, reduced to the columns a
// rotation or an operator looking at the rows would touch.
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS secret (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, owner_id INTEGER NOT NULL,
  repo_id INTEGER DEFAULT 0 NOT NULL, name TEXT NOT NULL, data TEXT, created_unix INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS two_factor (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, uid INTEGER,
  secret TEXT, scratch_salt TEXT, scratch_hash TEXT, last_used_passcode TEXT, created_unix INTEGER,
  updated_unix INTEGER);
CREATE TABLE IF NOT EXISTS webhook (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, repo_id INTEGER,
  owner_id INTEGER, url TEXT, http_method TEXT, content_type INTEGER, secret TEXT, events TEXT,
  is_active INTEGER NOT NULL, type TEXT, header_authorization_encrypted TEXT, created_unix INTEGER,
  updated_unix INTEGER);
CREATE TABLE IF NOT EXISTS login_source (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, type INTEGER,
  name TEXT, is_active INTEGER DEFAULT 0 NOT NULL, is_sync_enabled INTEGER DEFAULT 0 NOT NULL, cfg TEXT,
  created_unix INTEGER, updated_unix INTEGER);
CREATE TABLE IF NOT EXISTS task (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, doer_id INTEGER,
  owner_id INTEGER, repo_id INTEGER, type INTEGER, status INTEGER, start_time INTEGER, end_time INTEGER,
  payload_content TEXT, message TEXT, created INTEGER);
)";

class DB {
 public:
  DB(const std::string& path, int flags) {
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      err_ = "opening " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
    }
  }
  ~DB() { sqlite3_close(db_); }
  const std::string& Err() const { return err_; }

  bool Exec(std::string_view sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      err_ = msg ? msg : sqlite3_errmsg(db_);
      sqlite3_free(msg);
      return false;
    }
    return true;
  }

  // Runs sql with the texts bound in order; each result row's first column
  // goes to row (NULL as an empty text).
  bool Run(std::string_view sql, const std::vector<std::string>& params,
           const std::function<void(std::string)>& row = {}) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
      err_ = sqlite3_errmsg(db_);
      return false;
    }
    for (size_t i = 0; i < params.size(); ++i) {
      sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].data(), static_cast<int>(params[i].size()),
                        SQLITE_TRANSIENT);
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(st, 0);
      if (row) row(text ? reinterpret_cast<const char*>(text) : "");
    }
    if (rc != SQLITE_DONE) err_ = sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    return rc == SQLITE_DONE;
  }

 private:
  sqlite3* db_ = nullptr;
  std::string err_;
};

// The value's stored form must be what the openssl tool makes of the key,
// the value's own IV and the plaintext; otherwise every scenario built on
// these rows would only show hovrel agreeing with itself.
void checkWithOpenssl(const Site& s, const std::string& key, const std::string& stored) {
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "hovrel_e2e_secretdb: checking %s against the openssl tool: %s\n",
                 std::string(s.name).c_str(), why.c_str());
    std::exit(1);
  };
  static const testkit::OpensslTool tool = testkit::FindOpenssl();
  if (tool.Path.empty()) fail(tool.Problem);
  const auto scheme = s.scheme == Scheme::TwoFactor ? testkit::GiteaScheme::TwoFactor : testkit::GiteaScheme::Generic;
  auto iv = testkit::OpensslGiteaIV(tool, scheme, stored);
  if (!iv) fail(iv.error().Message());
  auto want = testkit::OpensslGiteaValue(tool, scheme, key, *iv, s.plaintext);
  if (!want) fail(want.error().Message());
  if (*want != stored) fail("secretcrypto wrote " + stored + ", openssl " + *want);
}

std::string encrypt(const Site& s, const std::string& key) {
  auto enc = s.scheme == Scheme::TwoFactor ? sc::EncryptTOTP(key, s.plaintext) : sc::EncryptGitea(key, s.plaintext);
  if (!enc) {
    std::fprintf(stderr, "hovrel_e2e_secretdb: encrypting %s: %s\n", std::string(s.name).c_str(),
                 enc.error().Message().c_str());
    std::exit(1);
  }
  checkWithOpenssl(s, key, *enc);
  return *enc;
}

// The column's text for a site: the value itself, or a JSON document
// holding it next to members that are not encrypted.
std::string columnText(const Site& s, const std::string& value) {
  if (s.member.empty()) return value;
  nlohmann::json doc;
  if (s.table == "login_source") {
    doc = {{"Name", "e2e-ldap"}, {"Host", "ldap.example.invalid"}, {"Port", 389},
           {"BindDN", "cn=admin,dc=example,dc=invalid"}, {"UserBase", "ou=people,dc=example,dc=invalid"}};
  } else {
    doc = {{"clone_addr", "https://git.example.invalid/mirror.git"}, {"AuthUsername", "mirror"}};
  }
  doc[std::string(s.member)] = value;
  return doc.dump();
}

int seed(DB& db, const std::string& key) {
  if (!db.Exec(kSchema) || !db.Exec("BEGIN")) {
    std::fprintf(stderr, "hovrel_e2e_secretdb: creating the tables: %s\n", db.Err().c_str());
    return 1;
  }
  const std::string now = "1765000000";
  struct Insert {
    std::string_view table;
    std::string_view sql;  // ?1 id, ?2 the column's text
  };
  const Insert inserts[] = {
      {"secret", "INSERT INTO secret (id, owner_id, repo_id, name, data, created_unix) "
                 "VALUES (?1, 0, 1, 'DEPLOY_TOKEN', ?2, ?3)"},
      {"two_factor", "INSERT INTO two_factor (id, uid, secret, scratch_salt, scratch_hash, created_unix, "
                     "updated_unix) VALUES (?1, 1, ?2, 'salt', 'hash', ?3, ?3)"},
      {"webhook", "INSERT INTO webhook (id, repo_id, owner_id, url, http_method, content_type, events, "
                  "is_active, type, header_authorization_encrypted, created_unix, updated_unix) "
                  "VALUES (?1, 1, 0, 'http://hooks.example.invalid/', 'POST', 1, '{}', 1, 'gitea', ?2, ?3, ?3)"},
      {"login_source", "INSERT INTO login_source (id, type, name, is_active, is_sync_enabled, cfg, "
                       "created_unix, updated_unix) VALUES (?1, 2, 'e2e-ldap', 1, 0, ?2, ?3, ?3)"},
      {"task", "INSERT INTO task (id, doer_id, owner_id, repo_id, type, status, payload_content, created) "
               "VALUES (?1, 1, 1, 1, 0, 0, ?2, ?3)"},
  };
  for (const Site& s : kSites) {
    for (const Insert& ins : inserts) {
      if (ins.table != s.table) continue;
      if (!db.Run(ins.sql, {std::to_string(s.id), columnText(s, encrypt(s, key)), now})) {
        std::fprintf(stderr, "hovrel_e2e_secretdb: seeding %s: %s\n", std::string(s.table).c_str(),
                     db.Err().c_str());
        return 1;
      }
    }
  }
  if (!db.Exec("COMMIT")) {
    std::fprintf(stderr, "hovrel_e2e_secretdb: committing: %s\n", db.Err().c_str());
    return 1;
  }
  return 0;
}

int check(DB& db, const std::string& key) {
  int bad = 0;
  for (const Site& s : kSites) {
    std::vector<std::string> texts;
    const std::string sql =
        "SELECT " + std::string(s.column) + " FROM " + std::string(s.table) + " WHERE id = ?1";
    if (!db.Run(sql, {std::to_string(s.id)}, [&](std::string t) { texts.push_back(std::move(t)); })) {
      std::printf("%s: reading: %s\n", std::string(s.name).c_str(), db.Err().c_str());
      ++bad;
      continue;
    }
    std::string verdict;
    if (texts.size() != 1) {
      verdict = "row missing";
    } else {
      std::string value = texts[0];
      if (!s.member.empty()) {
        auto doc = nlohmann::json::parse(value, nullptr, false);
        value = doc.is_object() && doc.contains(s.member) && doc[std::string(s.member)].is_string()
                    ? doc[std::string(s.member)].get<std::string>()
                    : "";
      }
      auto plain = s.scheme == Scheme::TwoFactor ? sc::DecryptTOTP(key, value) : sc::DecryptGitea(key, value);
      if (!plain) {
        verdict = "does not decrypt under the key";
      } else if (*plain != s.plaintext) {
        verdict = "decrypts to another value";
      } else {
        verdict = "ok";
      }
    }
    if (verdict != "ok") ++bad;
    std::printf("%s id=%lld: %s\n", std::string(s.name).c_str(), static_cast<long long>(s.id), verdict.c_str());
  }
  return bad == 0 ? 0 : 1;
}

int hold(DB& db, bool readsOnly) {
  if (!db.Exec("PRAGMA busy_timeout = 10000") || !db.Exec(readsOnly ? "BEGIN" : "BEGIN EXCLUSIVE") ||
      (readsOnly && !db.Exec("SELECT count(*) FROM sqlite_master"))) {
    std::fprintf(stderr, "hovrel_e2e_secretdb: taking the write lock: %s\n", db.Err().c_str());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  return db.Exec("ROLLBACK") ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool readsOnly = argc == 4 && std::string_view(argv[3]) == "reads";
  if ((argc == 3 || readsOnly) && std::string_view(argv[1]) == "hold") {
    DB db(argv[2], SQLITE_OPEN_READWRITE);
    if (!db.Err().empty()) {
      std::fprintf(stderr, "hovrel_e2e_secretdb: %s\n", db.Err().c_str());
      return 1;
    }
    return hold(db, readsOnly);
  }
  if (argc != 4 || (std::string_view(argv[1]) != "seed" && std::string_view(argv[1]) != "check")) {
    std::fprintf(stderr, "usage: hovrel_e2e_secretdb seed|check DB KEY, or hold DB [reads]\n");
    return 2;
  }
  const std::string cmd = argv[1];
  // A check only reads: it must leave the database byte for byte as it was.
  DB db(argv[2], cmd == "seed" ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY);
  if (!db.Err().empty()) {
    std::fprintf(stderr, "hovrel_e2e_secretdb: %s\n", db.Err().c_str());
    return 1;
  }
  return cmd == "seed" ? seed(db, argv[3]) : check(db, argv[3]);
}

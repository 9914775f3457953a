// Driver for bench/secretdb_bench.sh.
//   measure ENGINE ROWS ROUNDS   ENGINE is sqlite, postgres or mariadb. Fills
//                                two identical Gitea-shaped databases with
//                                ROWS "secret" values under the old key;
//                                rewrites one with Classify plus Reencrypt
//                                (in a child process, for its own peak RSS)
//                                and the other with one bare UPDATE in one
//                                transaction through the engine's own shell.
//                                Prints "ENGINE ROWS hovrel_s shell_s ratio
//                                peak_rss_kib", the times and the ratio the
//                                medians over ROUNDS, the RSS the largest.
//   run APP_INI                  the measured child: Classify plus Reencrypt
//                                to the new key; prints "seconds rewritten
//                                peak_rss_kib"
// The PostgreSQL 15 and MariaDB 10.11 servers are the test kit's, started
// in this process and gone with it.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/process.hpp"
#include "internal/gitea/secretcrypto/secretcrypto.hpp"
#include "internal/gitea/secretdb/secretdb.hpp"
#include "internal/testkit/dbservers.hpp"
#include "internal/testkit/tempdir.hpp"

namespace {

using namespace hovrel;
namespace fs = std::filesystem;

const std::string kOld = "old-secret-key";
const std::string kNew = "a-new-secret-key-0123456789";

struct Failure {
  std::string msg;
};

[[noreturn]] void fail(const std::string& msg) { throw Failure{msg}; }

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs a tool; what it wrote to stderr passes through.
std::string tool(const std::string& name, std::vector<std::string> args, std::vector<std::string> env = {},
                 std::optional<std::string> input = std::nullopt) {
  auto r = base::Run(base::Context::Background(), base::Command{.name = name,
                                                                .args = std::move(args),
                                                                .extraEnv = std::move(env),
                                                                .stdinData = std::move(input)});
  std::fputs(r.output.err.c_str(), stderr);
  if (!r.status) fail(fmt::format("{}: {}\n{}", name, r.status.error().Message(), r.output.out));
  return r.output.out;
}

// One row per line: id, owner_id, repo_id, name, data, created_unix.
void writeRows(const fs::path& path, long rows) {
  auto c = secretcrypto::Cipher::Gitea(kOld);
  if (!c) fail(c.error().Message());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (long i = 1; i <= rows; ++i) {
    auto enc = c->Encrypt(fmt::format("deploy-token-{:020}-value", i));
    if (!enc) fail(enc.error().Message());
    out << fmt::format("{}\t{}\t0\tSECRET_{}\t{}\t1700000000\n", i, 1 + i % 1000, i, *enc);
  }
  if (!out.flush()) fail("writing " + path.string());
}

class Engine {
 public:
  virtual ~Engine() = default;
  // A fresh database called name holding the rows of tsv.
  virtual void Create(const std::string& name, const fs::path& tsv) = 0;
  // Rewrites every value of name with a new random one of the same length,
  // in one statement and one transaction.
  virtual void BareUpdate(const std::string& name) = 0;
  virtual std::string AppIni(const std::string& name) = 0;
};

class SQLite : public Engine {
 public:
  explicit SQLite(const testkit::TempDir& dir) : dir_(dir) {}
  void Create(const std::string& name, const fs::path& tsv) override {
    fs::path path = file(name);
    fs::remove(path);
    tool("sqlite3", {path.string()}, {},
         fmt::format("CREATE TABLE secret (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, owner_id INTEGER NOT "
                     "NULL, repo_id INTEGER DEFAULT 0 NOT NULL, name TEXT NOT NULL, data TEXT NULL, "
                     "created_unix INTEGER NOT NULL);\n"
                     "CREATE INDEX IDX_secret_owner_id ON secret (owner_id);\n"
                     "CREATE INDEX IDX_secret_repo_id ON secret (repo_id);\n"
                     "CREATE UNIQUE INDEX UQE_secret_owner_repo_name ON secret (owner_id, repo_id, name);\n"
                     "{}"
                     ".mode tabs\n.import {} secret\n",
                     kOtherTables, tsv.string()));
  }
  void BareUpdate(const std::string& name) override {
    tool("sqlite3",
         {file(name).string(), "BEGIN; UPDATE secret SET data = lower(hex(randomblob(length(data) / 2))); COMMIT;"});
  }
  std::string AppIni(const std::string& name) override {
    return fmt::format("[database]\nDB_TYPE = sqlite3\nPATH = {}\n", file(name).string());
  }

  static constexpr const char* kOtherTables =
      "CREATE TABLE two_factor (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, secret TEXT);\n"
      "CREATE TABLE webhook (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, header_authorization_encrypted "
      "TEXT);\n"
      "CREATE TABLE login_source (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, cfg TEXT);\n"
      "CREATE TABLE task (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, payload_content TEXT);\n";

 private:
  fs::path file(const std::string& name) const { return dir_.Path(name + ".db"); }
  const testkit::TempDir& dir_;
};

class Postgres : public Engine {
 public:
  explicit Postgres(const testkit::PostgresServer& s) : s_(s) {}
  void Create(const std::string& name, const fs::path& tsv) override {
    psql("gitea", fmt::format("DROP DATABASE IF EXISTS {}", name));
    psql("gitea", fmt::format("CREATE DATABASE {}", name));
    psql(name,
         "CREATE TABLE secret (id BIGSERIAL PRIMARY KEY NOT NULL, owner_id BIGINT NOT NULL, repo_id BIGINT "
         "DEFAULT 0 NOT NULL, name VARCHAR(255) NOT NULL, data TEXT NULL, created_unix BIGINT NOT NULL);"
         "CREATE TABLE two_factor (id BIGSERIAL PRIMARY KEY, secret TEXT);"
         "CREATE TABLE webhook (id BIGSERIAL PRIMARY KEY, header_authorization_encrypted TEXT);"
         "CREATE TABLE login_source (id BIGSERIAL PRIMARY KEY, cfg TEXT);"
         "CREATE TABLE task (id BIGSERIAL PRIMARY KEY, payload_content TEXT);");
    // The indexes after the rows: building them at once is many times
    // faster than keeping them up row by row.
    psql(name, fmt::format("\\copy secret (id, owner_id, repo_id, name, data, created_unix) FROM '{}'",
                           tsv.string()));
    psql(name,
         "CREATE INDEX IDX_secret_owner_id ON secret (owner_id);"
         "CREATE INDEX IDX_secret_repo_id ON secret (repo_id);"
         "CREATE UNIQUE INDEX UQE_secret_owner_repo_name ON secret (owner_id, repo_id, name);");
    psql(name, "VACUUM ANALYZE secret");
  }
  void BareUpdate(const std::string& name) override {
    psql(name,
         "BEGIN; UPDATE secret SET data = substr(repeat(md5(random()::text), 8), 1, length(data)); COMMIT;");
  }
  std::string AppIni(const std::string& name) override {
    return fmt::format(
        "[database]\nDB_TYPE = postgres\nHOST = 127.0.0.1:{}\nNAME = {}\nUSER = {}\nPASSWD = `{}`\n"
        "SSL_MODE = disable\n",
        s_.Port, name, testkit::kDBUser, testkit::kDBPassword);
  }

 private:
  void psql(const std::string& db, const std::string& sql) {
    tool("psql",
         {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", s_.SocketDir, "-p", std::to_string(s_.Port), "-U",
          testkit::kDBUser, "-d", db, "-c", sql},
         {fmt::format("PGPASSWORD={}", testkit::kDBPassword), "PGOPTIONS=-c client_min_messages=warning"});
  }
  const testkit::PostgresServer& s_;
};

class MariaDB : public Engine {
 public:
  explicit MariaDB(const testkit::MariaDBServer& s) : s_(s) {}
  void Create(const std::string& name, const fs::path& tsv) override {
    sql("", fmt::format("DROP DATABASE IF EXISTS {0}; CREATE DATABASE {0}", name));
    sql(name,
        "CREATE TABLE secret (id BIGINT PRIMARY KEY AUTO_INCREMENT NOT NULL, owner_id BIGINT NOT NULL, repo_id "
        "BIGINT DEFAULT 0 NOT NULL, name VARCHAR(255) NOT NULL, data LONGTEXT NULL, created_unix BIGINT NOT "
        "NULL) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;"
        "CREATE TABLE two_factor (id BIGINT PRIMARY KEY AUTO_INCREMENT, secret TEXT);"
        "CREATE TABLE webhook (id BIGINT PRIMARY KEY AUTO_INCREMENT, header_authorization_encrypted TEXT);"
        "CREATE TABLE login_source (id BIGINT PRIMARY KEY AUTO_INCREMENT, cfg TEXT);"
        "CREATE TABLE task (id BIGINT PRIMARY KEY AUTO_INCREMENT, payload_content LONGTEXT);");
    // The indexes after the rows, as for PostgreSQL.
    sql(name, fmt::format("LOAD DATA LOCAL INFILE '{}' INTO TABLE secret (id, owner_id, repo_id, name, data, "
                          "created_unix)",
                          tsv.string()));
    sql(name,
        "ALTER TABLE secret ADD INDEX IDX_secret_owner_id (owner_id), ADD INDEX IDX_secret_repo_id (repo_id), "
        "ADD UNIQUE INDEX UQE_secret_owner_repo_name (owner_id, repo_id, name); ANALYZE TABLE secret");
  }
  void BareUpdate(const std::string& name) override {
    sql(name,
        "START TRANSACTION; UPDATE secret SET data = SUBSTRING(REPEAT(MD5(RAND()), 8), 1, LENGTH(data)); "
        "COMMIT;");
  }
  std::string AppIni(const std::string& name) override {
    return fmt::format("[database]\nDB_TYPE = mysql\nHOST = 127.0.0.1:{}\nNAME = {}\nUSER = {}\nPASSWD = `{}`\n",
                       s_.Port, name, testkit::kDBUser, testkit::kDBPassword);
  }

 private:
  void sql(const std::string& db, const std::string& stmts) {
    std::vector<std::string> args = {"--no-defaults", "--local-infile=1", "--socket=" + s_.Socket,
                                     std::string("--user=") + testkit::kDBUser,
                                     std::string("--password=") + testkit::kDBPassword};
    if (!db.empty()) args.push_back("--database=" + db);
    args.push_back("-e");
    args.push_back(stmts);
    tool("mariadb", std::move(args));
  }
  const testkit::MariaDBServer& s_;
};

std::unique_ptr<Engine> engine(const std::string& name, const testkit::TempDir& dir) {
  if (name == "sqlite") return std::make_unique<SQLite>(dir);
  if (name == "postgres") {
    auto s = testkit::SharedPostgres();
    if (s.server == nullptr) fail(s.problem);
    return std::make_unique<Postgres>(*s.server);
  }
  if (name == "mariadb") {
    auto s = testkit::SharedMariaDB();
    if (s.server == nullptr) fail(s.problem);
    return std::make_unique<MariaDB>(*s.server);
  }
  fail("unknown engine " + name);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void measure(const std::string& self, const std::string& engineName, long rows, int rounds) {
  testkit::TempDir dir;
  auto e = engine(engineName, dir);
  fs::path tsv = dir.Path("rows.tsv");
  writeRows(tsv, rows);
  std::vector<double> ours;
  std::vector<double> shell;
  std::vector<double> ratios;
  long rss = 0;
  for (int round = 0; round < rounds; ++round) {
    e->Create("hovrel_ours", tsv);
    e->Create("hovrel_shell", tsv);
    std::string ini = dir.Write("app.ini", e->AppIni("hovrel_ours")).string();
    double o = 0;
    double s = 0;
    // Each round changes which runs first, so that a drift of the machine's
    // load does not always fall on the same side.
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn + round) % 2 == 0) {
        std::string out = tool(self, {"run", ini});
        double secs = 0;
        long long rewritten = 0;
        long childRss = 0;
        if (std::sscanf(out.c_str(), "%lf %lld %ld", &secs, &rewritten, &childRss) != 3) fail("run: " + out);
        if (rewritten != rows) fail(fmt::format("rewrote {} of {} values", rewritten, rows));
        o = secs;
        rss = std::max(rss, childRss);
      } else {
        auto t0 = std::chrono::steady_clock::now();
        e->BareUpdate("hovrel_shell");
        s = seconds(std::chrono::steady_clock::now() - t0);
      }
    }
    ours.push_back(o);
    shell.push_back(s);
    ratios.push_back(o / s);
  }
  std::printf("%s %ld %.3f %.3f %.2f %ld\n", engineName.c_str(), rows, median(ours), median(shell),
              median(ratios), rss);
}

void run(const std::string& ini) {
  auto bg = base::Context::Background();
  auto start = std::chrono::steady_clock::now();
  auto db = secretdb::Open(bg, ini);
  if (!db) fail(db.error().Message());
  auto report = (*db)->Classify(bg, kOld, kNew);
  if (!report) fail(report.error().Message());
  const secretdb::SiteReport* s = report->BySite(secretdb::kSiteSecretData);
  auto n = (*db)->Reencrypt(bg, s->Rows, kOld, kNew);
  if (!n) fail(n.error().Message());
  if (auto st = (*db)->Close(); !st) fail(st.error().Message());
  auto done = std::chrono::steady_clock::now();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%.3f %lld %ld\n", seconds(done - start), static_cast<long long>(*n), ru.ru_maxrss);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "measure" && argc == 5) {
      measure(fs::read_symlink("/proc/self/exe").string(), argv[2], std::atol(argv[3]), std::atoi(argv[4]));
      return 0;
    }
    if (mode == "run" && argc == 3) {
      run(argv[2]);
      return 0;
    }
  } catch (const Failure& f) {
    std::fprintf(stderr, "secretdb_bench: %s\n", f.msg.c_str());
    return 1;
  }
  std::fprintf(stderr, "usage: measure sqlite|postgres|mariadb ROWS ROUNDS | run APP_INI\n");
  return 2;
}

// Driver for bench/secretdb_bench.sh.
//   measure ENGINE SITE ROWS ROUNDS
//       ENGINE is sqlite, postgres or mariadb; SITE secret (Actions
//       secrets, the generic scheme) or two_factor (2FA seeds, the
//       two-factor scheme). Fills two identical Gitea-shaped databases
//       with ROWS values of SITE under the old key. One is rewritten by
//       Classify plus Reencrypt (in a child process, for its own peak RSS),
//       which then takes the census the key gate takes (every value under
//       three keys); the other by one bare UPDATE of the same column in one
//       transaction through the engine's own shell, from values encrypted
//       under the new key beforehand: loaded into a temporary table and
//       joined on the primary key. Prints "ENGINE SITE ROWS hovrel_s
//       shell_s ratio census_s census_ratio peak_rss_kib", the times and
//       ratios the medians over ROUNDS, the RSS the largest.
//   run APP_INI SITE
//       the measured child: Classify plus Reencrypt to the new key, then
//       the census; prints "seconds rewritten census_seconds peak_rss_kib",
//       the RSS the re-encryption's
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
// The gate's census tries every key the host holds on every value: the
// resulting key, the live one and, here, one kept from before.
const std::vector<std::string> kCensusKeys = {kNew, kOld, "a-kept-secret-key"};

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

// The filled site: its table, its encrypted column, and how one row of
// Gitea's shape reads in a tab-separated file.
struct Site {
  std::string table;
  std::string column;
  bool totp;
  std::string columns;  // of a row file, in order
  std::string (*row)(long id, const std::string& value);
};

const Site kSites[] = {
    {"secret", "data", false, "id, owner_id, repo_id, name, data, created_unix",
     [](long i, const std::string& v) { return fmt::format("{}\t{}\t0\tSECRET_{}\t{}\t1700000000\n", i, 1 + i % 1000, i, v); }},
    {"two_factor", "secret", true,
     "id, uid, secret, scratch_salt, scratch_hash, last_used_passcode, created_unix, updated_unix",
     [](long i, const std::string& v) {
       return fmt::format("{0}\t{0}\t{1}\tsalt{0:016}\t{0:064}\t\t1700000000\t1700000000\n", i, v);
     }},
};

const Site& site(const std::string& name) {
  for (const Site& s : kSites) {
    if (s.table == name) return s;
  }
  fail("unknown site " + name);
}

// The rows of site under the old key, and the same values under the new
// key as "id<TAB>value" lines: what the bare UPDATE writes.
void writeRows(const Site& s, long rows, const fs::path& path, const fs::path& fresh) {
  auto cipher = [&](const std::string& key) {
    auto c = s.totp ? secretcrypto::Cipher::TOTP(key) : secretcrypto::Cipher::Gitea(key);
    if (!c) fail(c.error().Message());
    return std::move(*c);
  };
  auto old = cipher(kOld);
  auto neu = cipher(kNew);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::ofstream outFresh(fresh, std::ios::binary | std::ios::trunc);
  for (long i = 1; i <= rows; ++i) {
    const std::string plain = s.totp ? fmt::format("JBSWY3DPEHPK3PXP{:016}", i) : fmt::format("deploy-token-{:020}-value", i);
    auto enc = old.Encrypt(plain);
    auto encNew = neu.Encrypt(plain);
    if (!enc || !encNew) fail("encrypting a value");
    out << s.row(i, *enc);
    outFresh << i << '\t' << *encNew << '\n';
  }
  if (!out.flush() || !outFresh.flush()) fail("writing " + path.string());
}

class Engine {
 public:
  virtual ~Engine() = default;
  // A fresh database called name with Gitea's five tables, site's holding
  // the rows of tsv.
  virtual void Create(const std::string& name, const Site& site, const fs::path& tsv) = 0;
  // Writes each value of fresh into site's column of name, in one UPDATE
  // and one transaction.
  virtual void BareUpdate(const std::string& name, const Site& site, const fs::path& fresh) = 0;
  virtual std::string AppIni(const std::string& name) = 0;
};

// Gitea's five tables; the two a bench fills in Gitea's own shape, their
// indexes made once the rows are in (building them at once is many times
// faster than keeping them up row by row). {int}, {serial} and {text}
// are the engine's words.
constexpr const char* kTables =
    "CREATE TABLE secret (id {serial}, owner_id {int} NOT NULL, repo_id {int} DEFAULT 0 NOT NULL, name "
    "VARCHAR(255) NOT NULL, data {text} NULL, created_unix {int} NOT NULL){suffix};\n"
    "CREATE TABLE two_factor (id {serial}, uid {int} NULL, secret VARCHAR(255) NULL, scratch_salt VARCHAR(255) "
    "NULL, scratch_hash VARCHAR(255) NULL, last_used_passcode VARCHAR(10) NULL, created_unix {int} NULL, "
    "updated_unix {int} NULL){suffix};\n"
    "CREATE TABLE webhook (id {serial}, header_authorization_encrypted {text}){suffix};\n"
    "CREATE TABLE login_source (id {serial}, cfg {text}){suffix};\n"
    "CREATE TABLE task (id {serial}, payload_content {text}){suffix};\n";
constexpr const char* kIndexes =
    "CREATE INDEX IDX_secret_owner_id ON secret (owner_id);\n"
    "CREATE INDEX IDX_secret_repo_id ON secret (repo_id);\n"
    "CREATE UNIQUE INDEX UQE_secret_owner_repo_name ON secret (owner_id, repo_id, name);\n"
    "CREATE UNIQUE INDEX UQE_two_factor_uid ON two_factor (uid);\n"
    "CREATE INDEX IDX_two_factor_created_unix ON two_factor (created_unix);\n"
    "CREATE INDEX IDX_two_factor_updated_unix ON two_factor (updated_unix);\n";

class SQLite : public Engine {
 public:
  explicit SQLite(const testkit::TempDir& dir) : dir_(dir) {}
  void Create(const std::string& name, const Site& s, const fs::path& tsv) override {
    fs::path path = file(name);
    fs::remove(path);
    tool("sqlite3", {"-bail", path.string()}, {},
         fmt::format("{}.mode tabs\n.import {} {}\n{}",
                     fmt::format(kTables, fmt::arg("serial", "INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL"),
                                 fmt::arg("int", "INTEGER"), fmt::arg("text", "TEXT"), fmt::arg("suffix", "")),
                     tsv.string(), s.table, kIndexes));
  }
  void BareUpdate(const std::string& name, const Site& s, const fs::path& fresh) override {
    tool("sqlite3", {"-bail", file(name).string()}, {},
         fmt::format("BEGIN;\nCREATE TEMP TABLE fresh (id INTEGER PRIMARY KEY, v TEXT);\n.mode tabs\n"
                     ".import --schema temp {0} fresh\n"
                     "UPDATE {1} SET {2} = fresh.v FROM fresh WHERE {1}.id = fresh.id;\nCOMMIT;\n",
                     fresh.string(), s.table, s.column));
  }
  std::string AppIni(const std::string& name) override {
    return fmt::format("[database]\nDB_TYPE = sqlite3\nPATH = {}\n", file(name).string());
  }

 private:
  fs::path file(const std::string& name) const { return dir_.Path(name + ".db"); }
  const testkit::TempDir& dir_;
};

class Postgres : public Engine {
 public:
  explicit Postgres(const testkit::PostgresServer& s) : s_(s) {}
  void Create(const std::string& name, const Site& s, const fs::path& tsv) override {
    psql("gitea", fmt::format("DROP DATABASE IF EXISTS {}", name));
    psql("gitea", fmt::format("CREATE DATABASE {}", name));
    psql(name, fmt::format("{}\\copy {} ({}) FROM '{}'\n{}VACUUM ANALYZE {};\n",
                           fmt::format(kTables, fmt::arg("serial", "BIGSERIAL PRIMARY KEY NOT NULL"),
                                       fmt::arg("int", "BIGINT"), fmt::arg("text", "TEXT"), fmt::arg("suffix", "")),
                           s.table, s.columns, tsv.string(), kIndexes, s.table));
  }
  void BareUpdate(const std::string& name, const Site& s, const fs::path& fresh) override {
    psql(name, fmt::format("BEGIN;\nCREATE TEMP TABLE fresh (id BIGINT, v TEXT) ON COMMIT DROP;\n"
                           "\\copy fresh FROM '{0}'\n"
                           "UPDATE {1} SET {2} = fresh.v FROM fresh WHERE {1}.id = fresh.id;\nCOMMIT;\n",
                           fresh.string(), s.table, s.column));
  }
  std::string AppIni(const std::string& name) override {
    return fmt::format(
        "[database]\nDB_TYPE = postgres\nHOST = 127.0.0.1:{}\nNAME = {}\nUSER = {}\nPASSWD = `{}`\n"
        "SSL_MODE = disable\n",
        s_.Port, name, testkit::kDBUser, testkit::kDBPassword);
  }

 private:
  // A script on standard input: SQL and psql's own \copy mixed.
  void psql(const std::string& db, const std::string& script) {
    tool("psql",
         {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", s_.SocketDir, "-p", std::to_string(s_.Port), "-U",
          testkit::kDBUser, "-d", db},
         {fmt::format("PGPASSWORD={}", testkit::kDBPassword), "PGOPTIONS=-c client_min_messages=warning"},
         script + "\n");
  }
  const testkit::PostgresServer& s_;
};

class MariaDB : public Engine {
 public:
  explicit MariaDB(const testkit::MariaDBServer& s) : s_(s) {}
  void Create(const std::string& name, const Site& s, const fs::path& tsv) override {
    sql("", fmt::format("DROP DATABASE IF EXISTS {0}; CREATE DATABASE {0}", name));
    sql(name, fmt::format("{}LOAD DATA LOCAL INFILE '{}' INTO TABLE {} ({});\n{}ANALYZE TABLE {};\n",
                          fmt::format(kTables, fmt::arg("serial", "BIGINT PRIMARY KEY AUTO_INCREMENT NOT NULL"),
                                      fmt::arg("int", "BIGINT"), fmt::arg("text", "LONGTEXT"),
                                      fmt::arg("suffix", " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4")),
                          tsv.string(), s.table, s.columns, kIndexes, s.table));
  }
  void BareUpdate(const std::string& name, const Site& s, const fs::path& fresh) override {
    sql(name, fmt::format("START TRANSACTION; CREATE TEMPORARY TABLE fresh (id BIGINT PRIMARY KEY, v LONGTEXT); "
                          "LOAD DATA LOCAL INFILE '{0}' INTO TABLE fresh; "
                          "UPDATE {1} JOIN fresh ON {1}.id = fresh.id SET {1}.{2} = fresh.v; COMMIT;",
                          fresh.string(), s.table, s.column));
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

// The rows rewritten: the classification's report is gone once this
// returns, as the rotation's is by the time it reads the values again.
int64_t reencrypt(const base::Context& bg, const std::string& ini, const Site& s) {
  auto db = secretdb::Open(bg, ini);
  if (!db) fail(db.error().Message());
  auto report = (*db)->Classify(bg, kOld, kNew);
  if (!report) fail(report.error().Message());
  const secretdb::SiteReport* r = report->BySite(s.table + "." + s.column);
  if (r == nullptr) fail("no site " + s.table);
  auto n = (*db)->Reencrypt(bg, r->Rows, kOld, kNew);
  if (!n) fail(n.error().Message());
  if (auto st = (*db)->Close(); !st) fail(st.error().Message());
  return *n;
}

// How many of site's values open under the first census key.
int64_t census(const base::Context& bg, const std::string& ini, const Site& s) {
  auto db = secretdb::Open(bg, ini);
  if (!db) fail(db.error().Message());
  auto report = (*db)->Census(bg, kCensusKeys);
  if (!report) fail(report.error().Message());
  (void)(*db)->Close();
  const secretdb::SiteReport* r = report->BySite(s.table + "." + s.column);
  if (r == nullptr) fail("no site " + s.table);
  return r->AlreadyNew;
}

void measure(const std::string& self, const std::string& engineName, const Site& s, long rows, int rounds) {
  testkit::TempDir dir;
  auto e = engine(engineName, dir);
  fs::path tsv = dir.Path("rows.tsv");
  fs::path fresh = dir.Path("fresh.tsv");
  writeRows(s, rows, tsv, fresh);
  std::vector<double> ours, shell, ratios, censusTimes, censusRatios;
  long rss = 0;
  for (int round = 0; round < rounds; ++round) {
    e->Create("hovrel_ours", s, tsv);
    e->Create("hovrel_shell", s, tsv);
    std::string ini = dir.Write("app.ini", e->AppIni("hovrel_ours")).string();
    std::string shellIni = dir.Write("shell.ini", e->AppIni("hovrel_shell")).string();
    double o = 0, sh = 0, c = 0;
    // Each round changes which runs first, so that a drift of the machine's
    // load does not always fall on the same side.
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn + round) % 2 == 0) {
        std::string out = tool(self, {"run", ini, s.table});
        long long rewritten = 0;
        long childRss = 0;
        if (std::sscanf(out.c_str(), "%lf %lld %lf %ld", &o, &rewritten, &c, &childRss) != 4) fail("run: " + out);
        if (rewritten != rows) fail(fmt::format("rewrote {} of {} values", rewritten, rows));
        rss = std::max(rss, childRss);
      } else {
        auto t0 = std::chrono::steady_clock::now();
        e->BareUpdate("hovrel_shell", s, fresh);
        sh = seconds(std::chrono::steady_clock::now() - t0);
      }
    }
    // The bare UPDATE wrote every value: each now opens under the new key.
    if (int64_t n = census(base::Context::Background(), shellIni, s); n != rows) {
      fail(fmt::format("after the bare UPDATE, {} of {} values open under the new key", n, rows));
    }
    ours.push_back(o);
    shell.push_back(sh);
    ratios.push_back(o / sh);
    censusTimes.push_back(c);
    censusRatios.push_back(c / sh);
  }
  std::printf("%s %s %ld %.3f %.3f %.2f %.3f %.2f %ld\n", engineName.c_str(), s.table.c_str(), rows, median(ours),
              median(shell), median(ratios), median(censusTimes), median(censusRatios), rss);
}

void run(const std::string& ini, const Site& s) {
  auto bg = base::Context::Background();
  auto start = std::chrono::steady_clock::now();
  const int64_t n = reencrypt(bg, ini, s);
  auto done = std::chrono::steady_clock::now();
  // The re-encryption's peak: the census after it would add what the
  // allocator keeps of the freed report, which a process of its own would
  // not hold.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const int64_t underNew = census(bg, ini, s);
  auto censusDone = std::chrono::steady_clock::now();
  if (underNew != n) fail(fmt::format("the census found {} of {} values under the new key", underNew, n));
  std::printf("%.3f %lld %.3f %ld\n", seconds(done - start), static_cast<long long>(n), seconds(censusDone - done),
              ru.ru_maxrss);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "measure" && argc == 6) {
      measure(fs::read_symlink("/proc/self/exe").string(), argv[2], site(argv[3]), std::atol(argv[4]),
              std::atoi(argv[5]));
      return 0;
    }
    if (mode == "run" && argc == 4) {
      run(argv[2], site(argv[3]));
      return 0;
    }
  } catch (const Failure& f) {
    std::fprintf(stderr, "secretdb_bench: %s\n", f.msg.c_str());
    return 1;
  }
  std::fprintf(stderr,
               "usage: measure sqlite|postgres|mariadb secret|two_factor ROWS ROUNDS | run APP_INI "
               "secret|two_factor\n");
  return 2;
}

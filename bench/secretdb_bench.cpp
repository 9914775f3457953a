// Driver for bench/secretdb_bench.sh.
//   generate PATH ROWS   writes a Gitea-shaped SQLite database with ROWS
//                        "secret" rows encrypted under the old key
//   run PATH             Classify plus Reencrypt to the new key; prints
//                        "seconds rewritten peak_rss_kib"
#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "internal/gitea/secretcrypto/secretcrypto.hpp"
#include "internal/gitea/secretdb/secretdb.hpp"
#include "internal/testkit/tempdir.hpp"

namespace {

using namespace hovrel;

const std::string kOld = "old-secret-key";
const std::string kNew = "a-new-secret-key-0123456789";

int die(const std::string& msg) {
  std::fprintf(stderr, "secretdb_bench: %s\n", msg.c_str());
  return 1;
}

int generate(const std::string& path, long rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return die(sqlite3_errmsg(db));
  const char* schema =
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE secret (id INTEGER PRIMARY KEY, owner_id INTEGER, repo_id INTEGER, name TEXT, data TEXT);"
      "CREATE TABLE two_factor (id INTEGER PRIMARY KEY, secret TEXT);"
      "CREATE TABLE webhook (id INTEGER PRIMARY KEY, header_authorization_encrypted TEXT);"
      "CREATE TABLE login_source (id INTEGER PRIMARY KEY, cfg TEXT);"
      "CREATE TABLE task (id INTEGER PRIMARY KEY, payload_content TEXT);"
      "BEGIN;";
  if (sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) return die(sqlite3_errmsg(db));
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO secret (id, owner_id, repo_id, name, data) VALUES (?, 1, 0, ?, ?)", -1,
                     &ins, nullptr);
  for (long i = 1; i <= rows; ++i) {
    std::string name = fmt::format("SECRET_{}", i);
    auto enc = secretcrypto::EncryptGitea(kOld, fmt::format("deploy-token-{:020}-value", i));
    if (!enc) return die(enc.error().Message());
    sqlite3_bind_int64(ins, 1, i);
    sqlite3_bind_text(ins, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, enc->data(), static_cast<int>(enc->size()), SQLITE_TRANSIENT);
    if (sqlite3_step(ins) != SQLITE_DONE) return die(sqlite3_errmsg(db));
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  if (sqlite3_exec(db, "COMMIT; PRAGMA journal_mode=DELETE;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return die(sqlite3_errmsg(db));
  }
  sqlite3_close(db);
  return 0;
}

int run(const std::string& path) {
  testkit::TempDir dir;
  std::string ini =
      dir.Write("app.ini", fmt::format("[database]\nDB_TYPE = sqlite3\nPATH = {}\n", path)).string();
  auto start = std::chrono::steady_clock::now();
  auto db = secretdb::Open(base::Context::Background(), ini);
  if (!db) return die(db.error().Message());
  auto report = (*db)->Classify(base::Context::Background(), kOld, kNew);
  if (!report) return die(report.error().Message());
  auto classified = std::chrono::steady_clock::now();
  const secretdb::SiteReport* s = report->BySite(secretdb::kSiteSecretData);
  auto n = (*db)->Reencrypt(base::Context::Background(), s->Rows, kOld, kNew);
  if (!n) return die(n.error().Message());
  auto done = std::chrono::steady_clock::now();
  double secs = std::chrono::duration<double>(done - start).count();
  std::fprintf(stderr, "classify %.3f s, reencrypt %.3f s\n",
               std::chrono::duration<double>(classified - start).count(),
               std::chrono::duration<double>(done - classified).count());
  (void)(*db)->Close();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%.3f %lld %ld\n", secs, static_cast<long long>(*n), ru.ru_maxrss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc == 4) return generate(argv[2], std::atol(argv[3]));
  if (mode == "run" && argc == 3) return run(argv[2]);
  return die("usage: generate PATH ROWS | run PATH");
}

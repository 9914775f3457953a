#pragma once
// The rotation tests' host: an installed Gitea (1.26.1) that runs, app.ini
// and the secrets file under a temporary root, and a Gitea-shaped database
// (SQLite here, a database server in the server test) holding one encrypted
// value per site in the scheme Gitea uses there. The database opener is the
// production one behind a wrapper that records which app.ini each open read
// and can make an open, a classification or a re-encryption fail.

#include <nlohmann/json.hpp>

#include <fmt/ranges.h>

#include <fstream>
#include <set>

#include "internal/adapters/hostfuncs.hpp"
#include "internal/base/regularfile.hpp"
#include "internal/config/document.hpp"
#include "internal/core/secrets/fixture_test.hpp"
#include "internal/core/secrets/keysource.hpp"
#include "internal/gitea/secretcrypto/secretcrypto.hpp"
#include "internal/gitea/secretdb/dbconfig.hpp"
#include "internal/gitea/secretdb/secretdb.hpp"
#include "internal/gitea/secretdb/sql.hpp"
#include "internal/gitea/secretdb/sqlite_api.hpp"
#include "internal/gitea/settings.hpp"
#include "internal/secrets/file.hpp"
#include "internal/testkit/dbservers.hpp"
#include "internal/testkit/sha256.hpp"

namespace hovrel::core {

struct EncryptedSite {
  std::string table;
  std::string column;
  int64_t id;
  std::string field;  // the JSON member; empty for a plain column
  bool totp;          // the two-factor scheme
  std::string plain;
};

// Long plaintexts: a wrong key then fails to decrypt for certain in practice.
inline const std::vector<EncryptedSite>& Sites() {
  static const std::vector<EncryptedSite> sites = {
      {"secret", "data", 1, "", false, "an actions secret of some length"},
      {"two_factor", "secret", 2, "", true, "JBSWY3DPEHPK3PXPJBSWY3DP"},
      {"webhook", "header_authorization_encrypted", 3, "", false, "Bearer some webhook token here"},
      {"login_source", "cfg", 4, "BindPasswordEncrypt", false, "ldap bind password here"},
      {"task", "payload_content", 5, "CloneAddrEncrypted", false, "https://user:pw@example.com/some/repo.git"},
  };
  return sites;
}

inline const std::string kOldKey = "old-secret-key";

// Fails the chosen call of the wrapped database, and tells around of each
// re-encryption: false before it starts, true once it has returned.
class HookedDB final : public SecretDB {
 public:
  HookedDB(std::unique_ptr<SecretDB> inner, bool failClassify, bool failReencrypt,
           std::function<void(bool)> around = nullptr)
      : inner_(std::move(inner)),
        failClassify_(failClassify),
        failReencrypt_(failReencrypt),
        around_(std::move(around)) {}
  base::Result<secretdb::Report> Classify(const Context& ctx, const std::string& o, const std::string& n) override {
    if (failClassify_) return base::Failf("secretdb: reading secret: disk I/O error");
    return inner_->Classify(ctx, o, n);
  }
  base::Result<secretdb::Report> ClassifySettled(const Context& ctx, const std::string& o,
                                                 const std::string& n) override {
    if (failClassify_) return base::Failf("secretdb: reading secret: disk I/O error");
    return inner_->ClassifySettled(ctx, o, n);
  }
  base::Result<secretdb::Report> Census(const Context& ctx, const std::vector<std::string>& keys) override {
    if (failClassify_) return base::Failf("secretdb: reading secret: disk I/O error");
    return inner_->Census(ctx, keys);
  }
  base::Status Close() override { return inner_->Close(); }
  std::optional<std::string> DataSourcePath() override { return inner_->DataSourcePath(); }
  secretdb::Engine Engine() override { return inner_->Engine(); }
  base::Result<int64_t> Reencrypt(const Context& ctx, const std::vector<secretdb::RowRef>& rows,
                                  const std::string& o, const std::string& n) override {
    if (failReencrypt_) return base::Failf("secretdb: re-encrypting: database is locked");
    if (around_) around_(false);
    auto r = inner_->Reencrypt(ctx, rows, o, n);
    if (around_) around_(true);
    return r;
  }

 private:
  std::unique_ptr<SecretDB> inner_;
  bool failClassify_, failReencrypt_;
  std::function<void(bool)> around_;
};

// A connection that loses the answer to its COMMIT, as when the network or
// the server goes at that moment: the transaction commits, or the COMMIT
// never arrives and the transaction ends with the connection; either way the
// driver can only say that it does not know.
class AnswerLostConn final : public secretdb::Conn {
 public:
  AnswerLostConn(std::unique_ptr<secretdb::Conn> inner, bool commits, std::function<void()> atLoss)
      : inner_(std::move(inner)), commits_(commits), atLoss_(std::move(atLoss)) {}
  std::string Placeholder(int n) const override { return inner_->Placeholder(n); }
  base::Status Ping(const Context& ctx) override { return inner_->Ping(ctx); }
  base::Result<std::unique_ptr<secretdb::Rows>> Query(const Context& ctx, const std::string& sql,
                                                      std::span<const secretdb::Param> params) override {
    return inner_->Query(ctx, sql, params);
  }
  base::Result<int64_t> Exec(const Context& ctx, const std::string& sql,
                             std::span<const secretdb::Param> params) override {
    return inner_->Exec(ctx, sql, params);
  }
  base::Status UpdateRows(const Context& ctx, std::string_view table, std::string_view idCol, std::string_view col,
                          std::span<const secretdb::IDText> rows) override {
    return inner_->UpdateRows(ctx, table, idCol, col, rows);
  }
  std::string_view LockingRead() const override { return inner_->LockingRead(); }
  base::Status Begin(const Context& ctx) override { return inner_->Begin(ctx); }
  base::Status Commit(const Context& ctx) override {
    if (commits_) {
      if (auto st = inner_->Commit(ctx); !st) return st;
    }
    (void)inner_->Close();  // the connection is gone, and with it an open transaction
    if (atLoss_) atLoss_();
    return base::Fail(secretdb::CommitOutcomeUnknown(base::Error("server closed the connection unexpectedly")));
  }
  base::Status Rollback() override { return inner_->Rollback(); }
  base::Status Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<secretdb::Conn> inner_;
  bool commits_;
  std::function<void()> atLoss_;
};

// A host the doctor finds healthy in everything but Gitea's own files and
// data: systemd, outbound HTTPS, room on the disk, root.
class HealthyHost final : public HostProber {
 public:
  base::Result<uint64_t> DiskFreeGB(const std::string&) override { return uint64_t{10}; }
  int EffectiveUID() override { return 0; }
  base::Status HTTPSReachable(const Context&, const std::string&) override { return base::Ok(); }
  bool SystemdPresent() override { return true; }
};

class RotationTest : public SecretsCoreTest {
 protected:
  RotationTest() {
    hostProber_ = std::make_shared<HealthyHost>();
    runBinary_ = adapters::RealHostFuncs().runBinary;
    root_.Write("usr/local/bin/gitea", GiteaScript("1.26.1"), 0755);
    units_->Unit("gitea.service").File = "[Service]\nExecStart=" + paths_.Binary + " web\n";
    dbPath_ = root_.Under("/var/lib/gitea/data/gitea.db").string();
    tmplPath_ = root_.Under("/tmpl/app.ini.tmpl").string();
    opener_ = [this](const Context& ctx, const std::string& ini) -> base::Result<std::unique_ptr<SecretDB>> {
      const int n = static_cast<int>(opens.size()) + 1;
      opens.push_back(ini);
      if (beforeOpen) beforeOpen(n);
      if (failOpen == n) return base::Failf("secretdb: connecting to the sqlite3 database: unable to open");
      auto db = answerLost == n ? openLosingTheAnswer(ctx, ini) : secretdb::Open(ctx, ini);
      if (!db) return db.error();
      const bool classifyFails = failClassify == n || (failClassifyFrom > 0 && n >= failClassifyFrom);
      return std::unique_ptr<SecretDB>(
          std::make_unique<HookedDB>(std::move(*db), classifyFails, failReencrypt == n, aroundReencrypt));
    };
  }

  // The production database on a connection that loses the answer to its COMMIT.
  base::Result<std::unique_ptr<secretdb::DB>> openLosingTheAnswer(const Context& ctx, const std::string& ini) {
    auto text = base::ReadRegularFile(ini);
    if (!text) return text.error();
    auto doc = config::ParseBytes(*text);
    if (!doc) return doc.error();
    auto cfg = secretdb::loadDBConfig(*doc);
    if (!cfg) return cfg.error();
    auto conn = secretdb::openSQLDB(*cfg);
    if (!conn) return conn.error();
    if (auto st = (*conn)->Ping(ctx); !st) return st.error();
    auto lossy = std::make_unique<AnswerLostConn>(std::move(*conn), answerLostAfterCommit, atLostAnswer);
    return std::make_unique<secretdb::DB>(std::move(lossy), cfg->Type, cfg->Type == "sqlite3" ? cfg->Path : "");
  }

  // A new SQLite file with Gitea's five tables.
  void useSQLite() {
    dbSection_ = "[database]\nDB_TYPE = sqlite3\nPATH = " + dbPath_ + "\n";
    createTables(dbSection_);
  }

  // A new database named name on the test kit's shared server ("postgres"
  // or "mariadb") with Gitea's five tables; false, with the test marked
  // skipped or failed, when there is no server.
  [[nodiscard]] bool useServer(const std::string& engine, const std::string& name) {
    const std::string creds = fmt::format("USER = {}\nPASSWD = `{}`\n", testkit::kDBUser, testkit::kDBPassword);
    std::string admin;
    if (engine == "mariadb") {
      auto s = testkit::SharedMariaDB();
      if (!requireServer(s)) return false;
      admin = fmt::format("[database]\nDB_TYPE = mysql\nHOST = {}\nNAME = gitea\n{}", s.server->Socket, creds);
      dbSection_ = fmt::format("[database]\nDB_TYPE = mysql\nHOST = 127.0.0.1:{}\nNAME = {}\n{}", s.server->Port,
                               name, creds);
    } else {
      auto s = testkit::SharedPostgres();
      if (!requireServer(s)) return false;
      admin = fmt::format("[database]\nDB_TYPE = postgres\nHOST = 127.0.0.1:{}\nNAME = gitea\n{}SSL_MODE = disable\n",
                          s.server->Port, creds);
      dbSection_ = fmt::format("[database]\nDB_TYPE = postgres\nHOST = 127.0.0.1:{}\nNAME = {}\n{}SSL_MODE = disable\n",
                               s.server->Port, name, creds);
    }
    auto c = connect(admin);
    exec(*c, "CREATE DATABASE " + name);
    (void)c->Close();
    createTables(dbSection_);
    return true;
  }
  template <class Server>
  static bool requireServer(const testkit::DBServer<Server>& s) {
    [&] { HOVREL_REQUIRE_DB_SERVER(s); }();
    return s.server != nullptr;
  }

  // An empty SQLite database in place of whatever the data directory held.
  void createFreshDatabase() {
    fs::remove_all(root_.Under("/var/lib/gitea/data"));
    createTables(dbSection_);
  }

  void createTables(const std::string& section) {
    fs::create_directories(root_.Under("/var/lib/gitea/data"));
    // SQLite takes an empty file for an empty database; the opener creates none.
    if (auto doc = config::ParseBytes(section); doc && doc->Value("database", "DB_TYPE") == "sqlite3") {
      std::ofstream(*doc->Value("database", "PATH"), std::ios::app);
    }
    auto c = connect(section);
    for (const EncryptedSite& s : Sites()) {
      exec(*c, fmt::format("CREATE TABLE {} (id BIGINT PRIMARY KEY, {} TEXT)", s.table, s.column));
    }
    (void)c->Close();
  }

  static std::unique_ptr<secretdb::Conn> connect(const std::string& section) {
    auto doc = config::ParseBytes(section);
    EXPECT_TRUE(doc);
    auto cfg = secretdb::loadDBConfig(*doc);
    EXPECT_TRUE(cfg) << cfg.error().Message();
    auto c = secretdb::openSQLDB(*cfg);
    EXPECT_TRUE(c) << c.error().Message();
    EXPECT_TRUE((*c)->Ping(Context::Background()));
    return std::move(*c);
  }

  static void exec(secretdb::Conn& c, const std::string& sql, std::vector<secretdb::Param> params = {}) {
    auto n = c.Exec(Context::Background(), sql, params);
    ASSERT_TRUE(n) << sql << ": " << n.error().Message();
  }

  static std::string encrypt(const EncryptedSite& s, const std::string& key, const std::string& plain) {
    std::string v = s.totp ? secretcrypto::EncryptTOTP(key, plain).value()
                           : secretcrypto::EncryptGitea(key, plain).value();
    return s.field.empty() ? v : nlohmann::json{{s.field, v}}.dump();
  }

  // One value per site, every one under key.
  void seed(const std::string& section, const std::string& key) {
    auto c = connect(section);
    for (const EncryptedSite& s : Sites()) insert(*c, s, s.id, key, s.plain);
    (void)c->Close();
  }
  static void insert(secretdb::Conn& c, const EncryptedSite& s, int64_t id, const std::string& key,
                     const std::string& plain) {
    std::string v = encrypt(s, key, plain);
    exec(c, fmt::format("INSERT INTO {} (id, {}) VALUES ({}, {})", s.table, s.column, c.Placeholder(1),
                        c.Placeholder(2)),
         {id, std::string_view(v)});
  }

  // Calls each(site, id, encrypted value) for every stored value, site by
  // site, in id order.
  static void eachValue(const std::string& section,
                        const std::function<void(const EncryptedSite&, int64_t, const std::string&)>& each) {
    auto c = connect(section);
    for (const EncryptedSite& s : Sites()) {
      auto rows =
          c->Query(Context::Background(), fmt::format("SELECT id, {} FROM {} ORDER BY id", s.column, s.table), {});
      EXPECT_TRUE(rows);
      while (rows && *(*rows)->Next()) {
        int64_t id = *(*rows)->Int64(0);
        std::string v(**(*rows)->Text(1));
        if (!s.field.empty()) v = nlohmann::json::parse(v).at(s.field).get<std::string>();
        each(s, id, v);
      }
    }
    (void)c->Close();
  }

  // "table id: plaintext" of every stored value, read under key; a value
  // that does not decrypt under it reads "table id: -".
  static std::vector<std::string> readable(const std::string& section, const std::string& key) {
    std::vector<std::string> out;
    eachValue(section, [&](const EncryptedSite& s, int64_t id, const std::string& v) {
      auto plain = s.totp ? secretcrypto::DecryptTOTP(key, v) : secretcrypto::DecryptGitea(key, v);
      out.push_back(fmt::format("{} {}: {}", s.table, id, plain ? *plain : "-"));
    });
    return out;
  }

  // What a run that changed nothing leaves as it was: every stored value as
  // it is stored, app.ini and the secrets file.
  struct keyState {
    std::vector<std::string> values;
    std::string appIni, secrets;
    bool operator==(const keyState&) const = default;
  };
  keyState keyStateNow() {
    keyState st{.appIni = root_.Read("etc/gitea/app.ini"), .secrets = root_.Read("etc/gitea/secrets.ini")};
    eachValue(dbSection_, [&](const EncryptedSite& s, int64_t id, const std::string& v) {
      st.values.push_back(fmt::format("{} {}: {}", s.table, id, v));
    });
    return st;
  }

  // The keys' invariant, after any case. Every key a stored value opens
  // under (of keys: every key the case used) is in a file: app.ini or its
  // key file, the secrets file or the keeper. Every such value opens under
  // the key app.ini names, unless the run refused and left the values,
  // app.ini and the secrets file as they were before, or its summary names
  // how many it leaves under the old key. A value none of keys opens is
  // under no key this host could hold, and nobody's to check.
  void expectKeysInvariant(const std::vector<Event>& ev, const keyState& before, const std::vector<std::string>& keys) {
    std::string inForce = keyInForce();
    if (inForce.empty()) inForce = std::string(gitea::kFallbackSecretKey);
    std::set<std::string> inFiles = {inForce};
    if (auto s = secrets::Read(paths_.Secrets)) inFiles.insert(s->SecretKey);
    if (auto kept = store_->KeptKeys()) inFiles.insert(kept->begin(), kept->end());
    std::map<std::string, std::vector<std::string>> openers;  // "table id" → the keys that open it
    for (const std::string& k : keys) {
      for (const std::string& v : readable(dbSection_, k)) {
        if (!v.ends_with(": -")) openers[v.substr(0, v.find(':'))].push_back(k);
      }
    }
    int64_t elsewhere = 0;
    for (const auto& [value, under] : openers) {
      EXPECT_TRUE(std::ranges::any_of(under, [&](const std::string& k) { return inFiles.contains(k); }))
          << value << " opens only under " << fmt::format("{}", fmt::join(under, ", ")) << ", which no file holds; "
          << "the run ended: " << Outcome(ev);
      if (!Contains(under, inForce)) ++elsewhere;
    }
    if (elsewhere == 0) return;
    if (Outcome(ev).starts_with("failed")) {
      EXPECT_TRUE(keyStateNow() == before) << elsewhere << " value(s) open under another key than app.ini's '"
                                           << inForce << "' after a run that changed things and failed: "
                                           << Outcome(ev);
      return;
    }
    EXPECT_NE(Outcome(ev).find(fmt::format("; {} value(s) stay under the old SECRET_KEY", elsewhere)), std::string::npos)
        << elsewhere << " value(s) open under another key than app.ini's '" << inForce
        << "', and the run reported: " << Outcome(ev);
  }
  static std::vector<std::string> seeded() {
    std::vector<std::string> out;
    for (const EncryptedSite& s : Sites()) out.push_back(fmt::format("{} {}: {}", s.table, s.id, s.plain));
    return out;
  }

  void writeAppIni(const std::string& security) {
    root_.Write("etc/gitea/app.ini", dbSection_ + "\n[security]\nINSTALL_LOCK = true\n" + security, 0640);
  }
  // The installed app.ini with the four placeholders.
  void writeTemplate(const std::string& security = "SECRET_KEY = ${SECRET_KEY}\n") {
    root_.Write("tmpl/app.ini.tmpl",
                dbSection_ + "\n[security]\nINSTALL_LOCK = true\n" + security +
                    "INTERNAL_TOKEN = ${INTERNAL_TOKEN}\n\n[oauth2]\nJWT_SECRET = ${JWT_SECRET}\n\n"
                    "[server]\nLFS_JWT_SECRET = ${LFS_JWT_SECRET}\n");
  }
  void writeSecrets(const secrets::Secrets& s) { root_.Write("etc/gitea/secrets.ini", secretsText(s), 0640); }

  // Gitea installed with its key inline in app.ini and running.
  void install() {
    writeAppIni("SECRET_KEY = " + kOldKey + "\n");
    writeTemplate();
    writeSecrets(old_);
    startGitea();
  }
  void startGitea() {
    ASSERT_TRUE(units_->Start(Context::Background(), "gitea.service"));
    units_->calls.clear();
  }
  // Gitea running on the old key over an empty database, nothing left of an
  // earlier run: no key's copy, record, secrets backup or kept key.
  void freshHost() {
    createFreshDatabase();
    writeAppIni("SECRET_KEY = " + kOldKey + "\n");
    writeTemplate();
    writeSecrets(old_);
    clearRunsLeftovers();
    fs::remove(paths_.Secrets + ".bak");
    fs::remove_all(store_->KeysDir());
    units_->failing.clear();
    prober_->pings.clear();
    if (!units_->Unit("gitea.service").Active) startGitea();
    units_->calls.clear();
  }
  // One value stored as Gitea would, on a connection of its own.
  void store(const EncryptedSite& site, int64_t id, const std::string& key, const std::string& plain) {
    auto c = connect(dbSection_);
    insert(*c, site, id, key, plain);
    (void)c->Close();
  }
  std::vector<std::string> keptKeys() { return store_->KeptKeys().value_or(std::vector<std::string>{}); }

  std::vector<Event> rotate(SecretsRotateOpts o, Context ctx = Context::Background()) {
    if (o.TemplatePath.empty()) o.TemplatePath = tmplPath_;
    auto q = core(atStage)->RotateSecret(ctx, std::move(o));
    return Drain(q);
  }

  // Every regular file under /etc/gitea (backups included) by name.
  std::map<std::string, std::string> etcFiles() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_.Under("/etc/gitea"))) {
      if (!e.is_regular_file()) continue;
      out[e.path().filename().string()] = root_.Read(fs::relative(e.path(), root_.path()).string());
    }
    return out;
  }
  // The SECRET_KEY app.ini names, inline or through its key file.
  std::string keyInForce() {
    auto doc = config::ParseBytes(appIni());
    EXPECT_TRUE(doc);
    auto key = loadGiteaSecret(*doc, "security", "SECRET_KEY_URI", "SECRET_KEY");
    EXPECT_TRUE(key) << key.error().Message();
    return key ? *key : "";
  }
  // The copies of a new key the runs left in the state directory: content by file name.
  std::map<std::string, std::string> keyCopies() {
    std::map<std::string, std::string> out;
    if (!fs::exists(root_.Under("/var/lib/hovrel"))) return out;
    for (const auto& e : fs::directory_iterator(root_.Under("/var/lib/hovrel"))) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("reencrypt-new-secret-key-")) out[name] = root_.Read("var/lib/hovrel/" + name);
    }
    return out;
  }
  // Nothing is lost: every seeded value opens under the key Gitea is left with.
  void expectRowsUnderKeyInForce() { EXPECT_EQ(readable(dbSection_, keyInForce()), seeded()); }
  // Every stored value, seeded or not, opens under key.
  void expectEveryValueUnder(const std::string& key) {
    for (const std::string& v : readable(dbSection_, key)) EXPECT_FALSE(v.ends_with(": -")) << v << " under " << key;
  }

  // The record of a re-encryption under way, as the store keeps it.
  bool recordKept() { return fs::exists(store_->ReencryptRecordPath()); }
  void clearRunsLeftovers() {
    for (const auto& [name, key] : keyCopies()) fs::remove(root_.Under("/var/lib/hovrel/" + name));
    fs::remove(store_->ReencryptRecordPath());
  }

  // The rotation, with Gitea failing its health check on the new key and
  // writing to its database meanwhile, on a connection of its own.
  std::vector<Event> rotateWhileGiteaWrites(const std::function<void(secretdb::Conn&)>& write) {
    prober_->pings = {base::Failf("core: ping timed out after 1m0s: 503")};
    prober_->onPing = [this, write] {
      auto c = connect(dbSection_);
      write(*c);
      (void)c->Close();
    };
    auto ev = rotate({.Key = "SECRET_KEY", .Reencrypt = true});
    prober_->onPing = nullptr;
    return ev;
  }

  std::string appIni() { return root_.Read("etc/gitea/app.ini"); }
  std::string secretsFile() { return root_.Read("etc/gitea/secrets.ini"); }

  const secrets::Secrets old_{kOldKey, "old-token", "old-jwt", "old-lfs"};
  std::string dbPath_;
  std::string dbSection_;
  std::string tmplPath_;
  std::vector<std::string> opens;  // the app.ini each open read, in order
  std::function<void(int)> beforeOpen;
  int failOpen = 0, failClassify = 0, failReencrypt = 0;  // which open (from 1) fails there
  int failClassifyFrom = 0;                               // every open from this one on fails there
  int answerLost = 0;                                     // which open loses the answer to its COMMIT
  bool answerLostAfterCommit = true;                      // the COMMIT took before the answer was lost
  std::function<void()> atLostAnswer;                     // called as the answer is lost
  std::function<void(bool)> aroundReencrypt;              // before (false) and after (true) each re-encryption
  std::shared_ptr<StageHook> atStage;                     // what rotate() runs at its stages
};

}  // namespace hovrel::core

#include "internal/gitea/secretdb/secretdb.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>

#include <fmt/format.h>

#include "internal/base/gotext.hpp"
#include "internal/config/document.hpp"
#include "internal/gitea/secretcrypto/secretcrypto.hpp"
#include "internal/gitea/secretdb/dbconfig.hpp"
#include "internal/gitea/secretdb/json.hpp"
#include "internal/gitea/secretdb/sql.hpp"

namespace hovrel::secretdb {

namespace {

using Crypt = base::Result<std::string> (*)(std::string_view key, std::string_view text);

// A key that cannot be derived counts as one that decrypts nothing.
template <base::Result<secretcrypto::Cipher> (*make)(std::string_view)>
bool canDecrypt(std::string_view key, std::string_view text) {
  auto c = make(key);
  return c && c->CanDecrypt(text);
}

struct CryptoPair {
  Crypt decrypt;
  Crypt encrypt;
  // Whether decrypt succeeds, for classifying.
  bool (*decrypts)(std::string_view key, std::string_view text);
};

constexpr CryptoPair kGeneric{secretcrypto::DecryptGitea, secretcrypto::EncryptGitea,
                              canDecrypt<secretcrypto::Cipher::Gitea>};
constexpr CryptoPair kTwoFactor{secretcrypto::DecryptTOTP, secretcrypto::EncryptTOTP,
                                canDecrypt<secretcrypto::Cipher::TOTP>};

constexpr std::string_view kLoginSourceKeys[] = {"BindPasswordEncrypt"};
constexpr std::string_view kTaskKeys[] = {"CloneAddrEncrypted", "AuthPasswordEncrypted", "AuthTokenEncrypted",
                                          "AWSSecretAccessKeyEncrypted"};

// Table and column names are fixed here and only here: no statement text
// ever holds anything read from outside.
struct SiteSpec {
  std::string_view site;
  std::string_view table;
  std::string_view idCol;
  std::string_view valCol;
  const CryptoPair* crypto;                // plain sites
  std::span<const std::string_view> keys;  // JSON sites; members use the generic scheme
};

constexpr SiteSpec kSites[] = {
    {kSiteSecretData, "secret", "id", "data", &kGeneric, {}},
    {kSiteTwoFactorSecret, "two_factor", "id", "secret", &kTwoFactor, {}},
    {kSiteWebhookHeader, "webhook", "id", "header_authorization_encrypted", &kGeneric, {}},
    {kSiteLoginSourceCfg, "login_source", "id", "cfg", nullptr, kLoginSourceKeys},
    {kSiteTaskPayload, "task", "id", "payload_content", nullptr, kTaskKeys},
};

const SiteSpec* writeSpec(std::string_view table) {
  for (const SiteSpec& s : kSites) {
    if (s.table == table) return &s;
  }
  return nullptr;
}

size_t siteIndex(const SiteSpec* s) { return static_cast<size_t>(s - kSites); }

Category classify(const CryptoPair& c, std::string_view value, const std::string& oldKey,
                  const std::string& newKey) {
  if (c.decrypts(newKey, value)) return Category::AlreadyNew;
  if (c.decrypts(oldKey, value)) return Category::DecryptsOld;
  return Category::Neither;
}

void count(SiteReport& r, Category c) {
  switch (c) {
    case Category::AlreadyNew:
      ++r.AlreadyNew;
      break;
    case Category::DecryptsOld:
      ++r.DecryptsOld;
      break;
    case Category::Neither:
      ++r.Neither;
      break;
  }
}

base::Result<SiteReport> classifySite(Conn& db, const base::Context& ctx, const SiteSpec& site,
                                      const std::string& oldKey, const std::string& newKey) {
  SiteReport r;
  r.Site = site.site;
  std::string sql = fmt::format("SELECT {}, {} FROM {}", site.idCol, site.valCol, site.table);
  auto rows = db.Query(ctx, sql, {});
  if (!rows) return base::Failf("secretdb: querying {}: {}", site.table, rows.error());
  while (true) {
    auto next = (*rows)->Next();
    if (!next) return base::Failf("secretdb: iterating {}: {}", site.table, next.error());
    if (!*next) break;
    auto id = (*rows)->Int64(0);
    if (!id) return base::Failf("secretdb: scanning {}: {}", site.table, id.error());
    auto value = (*rows)->Text(1);
    if (!value) return base::Failf("secretdb: scanning {}: {}", site.table, value.error());
    if (!*value || (*value)->empty()) {
      ++r.Empty;
      continue;
    }
    if (site.crypto != nullptr) {
      Category c = classify(*site.crypto, **value, oldKey, newKey);
      count(r, c);
      r.Rows.push_back(RowRef{site.table, *id, {}, c});
      continue;
    }
    auto doc = ParseJSON(**value);
    if (!doc || (doc->kind != JSON::Kind::Object && doc->kind != JSON::Kind::Null)) {
      ++r.Neither;
      r.Rows.push_back(RowRef{site.table, *id, {}, Category::Neither});
      continue;
    }
    for (std::string_view key : site.keys) {
      JSON* member = doc->Member(key);
      if (member == nullptr) continue;
      if (member->kind != JSON::Kind::String || member->text.empty()) {
        ++r.Empty;
        continue;
      }
      Category c = classify(kGeneric, member->text, oldKey, newKey);
      count(r, c);
      r.Rows.push_back(RowRef{site.table, *id, key, c});
    }
  }
  return r;
}

// A site's two statements of the rewrite, written once per run.
struct RewriteSQL {
  std::string select;
  std::string update;
};

RewriteSQL rewriteSQL(const Conn& db, const SiteSpec& s) {
  return {fmt::format("SELECT {} FROM {} WHERE {} = {}", s.valCol, s.table, s.idCol, db.Placeholder(1)),
          fmt::format("UPDATE {} SET {} = {} WHERE {} = {}", s.table, s.valCol, db.Placeholder(1), s.idCol,
                      db.Placeholder(2))};
}

base::Result<std::optional<std::string>> readCurrent(Conn& db, const base::Context& ctx,
                                                     const std::string& sql, int64_t id) {
  const Param params[] = {id};
  auto rows = db.Query(ctx, sql, params);
  if (!rows) return base::Fail(rows.error());
  auto next = (*rows)->Next();
  if (!next) return base::Fail(next.error());
  if (!*next) return base::Fail(base::Error("sql: no rows in result set"));
  auto v = (*rows)->Text(0);
  if (!v) return base::Fail(v.error());
  if (!*v) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**v));
}

base::Status writeValue(Conn& db, const base::Context& ctx, const std::string& sql, int64_t id,
                        std::string_view value) {
  const Param params[] = {value, id};
  auto n = db.Exec(ctx, sql, params);
  if (!n) return base::Fail(n.error());
  return base::Ok();
}

// Decrypts under the old key, encrypts under the new one, and checks that
// the new text reads back to the same plaintext before it is written.
struct Rewrapped {
  std::string text;
  base::Error err;
  enum Stage { Ok, Decrypt, Encrypt, Verify } stage = Ok;
};

Rewrapped rewrap(const CryptoPair& c, std::string_view value, const std::string& oldKey,
                 const std::string& newKey) {
  auto plain = c.decrypt(oldKey, value);
  if (!plain) return {{}, plain.error(), Rewrapped::Decrypt};
  auto enc = c.encrypt(newKey, *plain);
  if (!enc) return {{}, enc.error(), Rewrapped::Encrypt};
  auto back = c.decrypt(newKey, *enc);
  if (!back || *back != *plain) return {{}, {}, Rewrapped::Verify};
  return {std::move(*enc), {}, Rewrapped::Ok};
}

base::Result<int64_t> reencryptSimpleRow(Conn& db, const base::Context& ctx, const SiteSpec& s,
                                         const RewriteSQL& sql, int64_t id, const std::string& oldKey,
                                         const std::string& newKey) {
  auto cur = readCurrent(db, ctx, sql.select, id);
  if (!cur) return base::Failf("reading current value: {}", cur.error());
  if (!*cur || (*cur)->empty()) return 0;
  Rewrapped r = rewrap(*s.crypto, **cur, oldKey, newKey);
  switch (r.stage) {
    case Rewrapped::Decrypt:
      return base::Failf("decrypting under the old key: {}", r.err);
    case Rewrapped::Encrypt:
      return base::Failf("encrypting under the new key: {}", r.err);
    case Rewrapped::Verify:
      return base::Fail(base::Error("round-trip verification failed after encrypting under the new key"));
    case Rewrapped::Ok:
      break;
  }
  if (auto st = writeValue(db, ctx, sql.update, id, r.text); !st) {
    return base::Failf("writing the re-encrypted value: {}", st.error());
  }
  return 1;
}

base::Result<int64_t> reencryptJSONRow(Conn& db, const base::Context& ctx, const RewriteSQL& sql, int64_t id,
                                       const std::vector<std::string_view>& fields, const std::string& oldKey,
                                       const std::string& newKey) {
  auto cur = readCurrent(db, ctx, sql.select, id);
  if (!cur) return base::Failf("reading current JSON: {}", cur.error());
  if (!*cur || (*cur)->empty()) return 0;
  auto doc = ParseJSON(**cur);
  if (!doc) return base::Failf("parsing JSON: {}", doc.error());
  if (doc->kind == JSON::Kind::Null) return 0;
  if (doc->kind != JSON::Kind::Object)
    return base::Failf("parsing JSON: {}", base::Error("not a JSON object"));
  int64_t n = 0;
  for (std::string_view field : fields) {
    JSON* member = doc->Member(field);
    if (member == nullptr || member->kind != JSON::Kind::String || member->text.empty()) continue;
    Rewrapped r = rewrap(kGeneric, member->text, oldKey, newKey);
    switch (r.stage) {
      case Rewrapped::Decrypt:
        return base::Failf("decrypting field {} under the old key: {}", field, r.err);
      case Rewrapped::Encrypt:
        return base::Failf("encrypting field {} under the new key: {}", field, r.err);
      case Rewrapped::Verify:
        return base::Failf("round-trip verification failed for field {}", field);
      case Rewrapped::Ok:
        break;
    }
    member->text = std::move(r.text);
    ++n;
  }
  if (n == 0) return 0;
  if (auto st = writeValue(db, ctx, sql.update, id, SerializeJSON(*doc)); !st) {
    return base::Failf("writing the re-encrypted JSON: {}", st.error());
  }
  return n;
}

struct JSONGroup {
  const SiteSpec* spec;
  int64_t pk;
  std::vector<std::string_view> fields;
};

std::string absoluteClean(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return path;
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

DB::DB(std::unique_ptr<Conn> conn, secretdb::Engine engine, std::string sqlitePath)
    : sqlDB_(std::move(conn)), engine_(std::move(engine)), sqlitePath_(std::move(sqlitePath)) {}

DB::~DB() = default;

base::Result<Report> DB::Classify(const base::Context& ctx, const std::string& oldKey,
                                  const std::string& newKey) {
  std::lock_guard lock(mu_);
  if (!sqlDB_) return base::Fail(base::Error("secretdb: database is closed"));
  Report report;
  for (const SiteSpec& site : kSites) {
    auto r = classifySite(*sqlDB_, ctx, site, oldKey, newKey);
    if (!r) return base::Fail(r.error());
    report.Sites.push_back(std::move(*r));
  }
  return report;
}

base::Result<int64_t> DB::Reencrypt(const base::Context& ctx, const std::vector<RowRef>& rows,
                                    const std::string& oldKey, const std::string& newKey) {
  std::lock_guard lock(mu_);
  // Plain rows are rewritten straight from the caller's list, so a report of
  // millions of rows is not copied; JSON rows are few and grouped by row.
  bool anyPlain = false;
  std::vector<JSONGroup> groups;
  std::map<std::pair<std::string_view, int64_t>, size_t> groupIndex;
  for (const RowRef& r : rows) {
    if (r.Category != Category::DecryptsOld) continue;
    const SiteSpec* s = writeSpec(r.Table);
    if (s == nullptr) continue;
    if (s->crypto != nullptr) {
      anyPlain = true;
      continue;
    }
    auto [it, fresh] = groupIndex.try_emplace({s->table, r.PK}, groups.size());
    if (fresh) groups.push_back({s, r.PK, {}});
    groups[it->second].fields.push_back(r.Field);
  }
  if (!anyPlain && groups.empty()) return 0;
  if (!sqlDB_) return base::Fail(base::Error("secretdb: database is closed"));
  Conn& db = *sqlDB_;
  std::vector<RewriteSQL> sql;
  for (const SiteSpec& s : kSites) sql.push_back(rewriteSQL(db, s));

  if (auto st = db.Begin(ctx); !st) {
    return base::Failf("secretdb: beginning re-encryption transaction: {}", st.error());
  }
  auto fail = [&](base::Error err) -> base::Result<int64_t> {
    // The rollback's own failure is not reported: the error that ended the
    // run is the one to act on, and a transaction that is not committed is
    // dropped by the server when the connection closes anyway.
    (void)db.Rollback();
    return base::Fail(std::move(err));
  };
  int64_t total = 0;
  if (anyPlain) {
    for (const RowRef& r : rows) {
      if (r.Category != Category::DecryptsOld) continue;
      const SiteSpec* s = writeSpec(r.Table);
      if (s == nullptr || s->crypto == nullptr) continue;
      auto n = reencryptSimpleRow(db, ctx, *s, sql[siteIndex(s)], r.PK, oldKey, newKey);
      if (!n) return fail(base::Errorf("secretdb: re-encrypting {} id={}: {}", s->table, r.PK, n.error()));
      total += *n;
    }
  }
  for (const JSONGroup& g : groups) {
    auto n = reencryptJSONRow(db, ctx, sql[siteIndex(g.spec)], g.pk, g.fields, oldKey, newKey);
    if (!n) return fail(base::Errorf("secretdb: re-encrypting {} id={}: {}", g.spec->table, g.pk, n.error()));
    total += *n;
  }
  if (auto st = db.Commit(ctx); !st) {
    return fail(base::Errorf("secretdb: committing re-encryption transaction: {}", st.error()));
  }
  return total;
}

base::Status DB::Close() {
  std::lock_guard lock(mu_);
  if (!sqlDB_) return base::Ok();
  auto st = sqlDB_->Close();
  sqlDB_.reset();
  return st;
}

std::optional<std::string> DB::DataSourcePath() {
  if (engine_ != "sqlite3" || sqlitePath_.empty()) return std::nullopt;
  return absoluteClean(sqlitePath_);
}

base::Result<std::unique_ptr<DB>> Open(const base::Context& ctx, const std::string& appIniPath) {
  std::ifstream in(appIniPath, std::ios::binary);
  if (!in) {
    return base::Failf("secretdb: opening {}: {}", appIniPath,
                       base::Error::FromErrno(errno, "open", appIniPath));
  }
  auto doc = config::Parse(in);
  if (!doc) return base::Failf("secretdb: parsing {}: {}", appIniPath, doc.error());
  in.close();
  auto cfg = loadDBConfig(*doc);
  if (!cfg) return base::Fail(cfg.error());
  if (cfg->Type == "mssql") return base::Fail(base::Error::FromSentinel(ErrMSSQLNotSupported));
  auto conn = openSQLDB(*cfg);
  if (!conn) return base::Fail(conn.error());
  if (auto st = (*conn)->Ping(ctx); !st) {
    (void)(*conn)->Close();
    return base::Failf("secretdb: connecting to the {} database: {}", cfg->Type, st.error());
  }
  return std::make_unique<DB>(std::move(*conn), cfg->Type, cfg->Type == "sqlite3" ? cfg->Path : "");
}

}  // namespace hovrel::secretdb

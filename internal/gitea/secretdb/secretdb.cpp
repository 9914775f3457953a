#include "internal/gitea/secretdb/secretdb.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "internal/base/gotext.hpp"
#include "internal/base/regularfile.hpp"
#include "internal/config/document.hpp"
#include "internal/gitea/secretcrypto/secretcrypto.hpp"
#include "internal/gitea/secretdb/dbconfig.hpp"
#include "internal/gitea/secretdb/json.hpp"
#include "internal/gitea/secretdb/sql.hpp"
#include "internal/gitea/secretdb/sqlitefile.hpp"

namespace hovrel::secretdb {

namespace {

// The two schemes of Gitea's encrypted columns.
enum class Scheme : uint8_t { Generic, TwoFactor };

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
  Scheme scheme;
  std::span<const std::string_view> keys;  // JSON sites; members use the generic scheme

  bool json() const { return !keys.empty(); }
};

constexpr SiteSpec kSites[] = {
    {kSiteSecretData, "secret", "id", "data", Scheme::Generic, {}},
    {kSiteTwoFactorSecret, "two_factor", "id", "secret", Scheme::TwoFactor, {}},
    {kSiteWebhookHeader, "webhook", "id", "header_authorization_encrypted", Scheme::Generic, {}},
    {kSiteLoginSourceCfg, "login_source", "id", "cfg", Scheme::Generic, kLoginSourceKeys},
    {kSiteTaskPayload, "task", "id", "payload_content", Scheme::Generic, kTaskKeys},
};

const SiteSpec* writeSpec(std::string_view table) {
  for (const SiteSpec& s : kSites) {
    if (s.table == table) return &s;
  }
  return nullptr;
}

// The ciphers of one run, one per scheme and key, each made when a value
// first needs it: the AES key schedule is set up once for millions of
// values, and a digest missing from the OpenSSL in use (MD5 under a
// FIPS-only build) fails only a run that meets a value of its scheme.
class Ciphers {
 public:
  Ciphers(const std::string& oldKey, const std::string& newKey) : keys_{&oldKey, &newKey} {}
  base::Result<secretcrypto::Cipher*> Old(Scheme s) { return get(s, 0); }
  base::Result<secretcrypto::Cipher*> New(Scheme s) { return get(s, 1); }
  bool SameKeys() const { return *keys_[0] == *keys_[1]; }

  // Scratch for the plaintexts of a rewrap, reused from value to value.
  std::string plain;
  std::string check;

 private:
  base::Result<secretcrypto::Cipher*> get(Scheme s, size_t which) {
    std::optional<secretcrypto::Cipher>& slot = slots_[static_cast<size_t>(s)][which];
    if (!slot) {
      auto c = s == Scheme::Generic ? secretcrypto::Cipher::Gitea(*keys_[which])
                                    : secretcrypto::Cipher::TOTP(*keys_[which]);
      if (!c) return base::Fail(c.error());
      slot.emplace(std::move(*c));
    }
    return &*slot;
  }

  const std::string* keys_[2];
  std::optional<secretcrypto::Cipher> slots_[2][2];
};

// Which key a value that opens under both counts under.
enum class Order : uint8_t {
  OldFirst,  // before anything is written: the old key's, the new key tried only when the old one fails
  NewFirst,  // reading rows back after a commit: the new key's, both keys tried on every value
};

struct Classified {
  Category category = Category::Neither;
  bool both = false;
};

base::Result<Classified> classify(Ciphers& c, Scheme s, std::string_view value, Order order) {
  if (c.SameKeys()) {
    // One key: what it opens is under the new key, and there is nothing to move.
    auto fresh = c.New(s);
    if (!fresh) return base::Fail(fresh.error());
    return Classified{(*fresh)->CanDecrypt(value) ? Category::AlreadyNew : Category::Neither};
  }
  auto old = c.Old(s);
  if (!old) return base::Fail(old.error());
  if (order == Order::OldFirst && (*old)->CanDecrypt(value)) return Classified{Category::DecryptsOld};
  auto fresh = c.New(s);
  if (!fresh) return base::Fail(fresh.error());
  const bool underNew = (*fresh)->CanDecrypt(value);
  if (order == Order::OldFirst) return Classified{underNew ? Category::AlreadyNew : Category::Neither};
  const bool underOld = (*old)->CanDecrypt(value);
  if (underNew) return Classified{Category::AlreadyNew, underOld};
  return Classified{underOld ? Category::DecryptsOld : Category::Neither};
}

uint64_t digest(std::string_view value) { return std::hash<std::string_view>()(value); }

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

// locking: read past every other transaction writing the rows (Conn's LockingRead).
// judge: one value's RowRef, Table, PK, Field and Digest left to the caller.
using Judge = std::function<base::Result<RowRef>(Scheme, std::string_view)>;

base::Result<SiteReport> readSite(Conn& db, const base::Context& ctx, const SiteSpec& site, bool locking,
                                  const Judge& judge) {
  SiteReport r;
  r.Site = site.site;
  std::string sql = fmt::format("SELECT {}, {} FROM {}{}", site.idCol, site.valCol, site.table,
                                locking ? db.LockingRead() : "");
  auto rows = db.Query(ctx, sql, {});
  if (!rows) return base::Failf("secretdb: querying {}: {}", site.table, rows.error());
  auto add = [&](int64_t id, std::string_view field, Scheme scheme, std::string_view value) -> base::Status {
    auto c = judge(scheme, value);
    if (!c) return base::Failf("secretdb: classifying {}: {}", site.table, c.error());
    count(r, c->Category);
    c->Table = site.table;
    c->PK = id;
    c->Field = field;
    c->Digest = digest(value);
    r.Rows.push_back(*c);
    return base::Ok();
  };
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
    if (!site.json()) {
      if (auto st = add(*id, {}, site.scheme, **value); !st) return base::Fail(st.error());
      continue;
    }
    auto doc = ParseJSON(**value);
    if (!doc || (doc->kind != JSON::Kind::Object && doc->kind != JSON::Kind::Null)) {
      ++r.Neither;
      r.Rows.push_back(RowRef{.Table = site.table, .PK = *id, .Category = Category::Neither, .Digest = digest(**value)});
      continue;
    }
    for (std::string_view key : site.keys) {
      JSON* member = doc->Member(key);
      if (member == nullptr) continue;
      if (member->kind != JSON::Kind::String || member->text.empty()) {
        ++r.Empty;
        continue;
      }
      if (auto st = add(*id, key, Scheme::Generic, member->text); !st) return base::Fail(st.error());
    }
  }
  return r;
}

// Decrypts under the old key, encrypts under the new one, and checks that
// the new text reads back to the same plaintext before it is written.
struct Rewrapped {
  base::Error err;
  enum Stage { Ok, Decrypt, Encrypt, Verify } stage = Ok;
};

// The new text goes into out; the plaintexts pass through the run's
// scratch buffers, which millions of values reuse.
Rewrapped rewrap(Ciphers& c, Scheme s, std::string_view value, std::string& out) {
  auto old = c.Old(s);
  if (!old) return {old.error(), Rewrapped::Decrypt};
  std::string& plain = c.plain;
  if (auto st = (*old)->DecryptInto(value, plain); !st) return {st.error(), Rewrapped::Decrypt};
  auto fresh = c.New(s);
  if (!fresh) return {fresh.error(), Rewrapped::Encrypt};
  if (auto st = (*fresh)->EncryptInto(plain, out); !st) return {st.error(), Rewrapped::Encrypt};
  if (!(*fresh)->DecryptInto(out, c.check) || c.check != plain) return {{}, Rewrapped::Verify};
  return {};
}

base::Status rewrapPlain(Ciphers& c, Scheme s, std::string_view value, std::string& out) {
  Rewrapped r = rewrap(c, s, value, out);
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
  return base::Ok();
}

// The JSON text with the listed members rewrapped, and how many were; 0
// and no text when none was.
struct RewrittenJSON {
  std::string text;
  int64_t fields = 0;
};

base::Result<RewrittenJSON> rewrapJSON(Ciphers& c, std::string_view value,
                                       const std::vector<std::string_view>& fields) {
  auto doc = ParseJSON(value);
  if (!doc) return base::Failf("parsing JSON: {}", doc.error());
  if (doc->kind == JSON::Kind::Null) return RewrittenJSON{};
  if (doc->kind != JSON::Kind::Object) return base::Failf("parsing JSON: {}", base::Error("not a JSON object"));
  RewrittenJSON out;
  for (std::string_view field : fields) {
    JSON* member = doc->Member(field);
    if (member == nullptr || member->kind != JSON::Kind::String || member->text.empty()) continue;
    std::string text;
    Rewrapped r = rewrap(c, Scheme::Generic, member->text, text);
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
    member->text = std::move(text);
    ++out.fields;
  }
  if (out.fields > 0) out.text = SerializeJSON(*doc);
  return out;
}

// Rows read again per statement: many enough that the round trips and the
// per-statement work of the server vanish beside the rows, and few enough
// that a batch stays small in memory however long the values: after the
// first batch the longest value met so far decides how many fit in the
// budget. The engines write them back in statements of their own size
// (Conn's UpdateRows).
constexpr size_t kBatchRows = 1000;
constexpr size_t kFirstBatchRows = 100;
constexpr size_t kBatchBytes = 16 << 20;

// One row of a batch: its id, on a JSON site the members to rewrite, and
// its value as read again.
struct Unit {
  int64_t id = 0;
  const std::vector<std::string_view>* fields = nullptr;
  bool found = false;
  bool null = false;
  std::string value;
  // The rewritten text, when there is one to write.
  std::string text;
};

// Rewrites the "decrypts-old" values a batch at a time, inside the open
// transaction: each batch's values are read again in one statement,
// rewrapped and checked one by one, and written back together (Conn's
// UpdateRows). Every value travels as a bound parameter. The first failure,
// in the order the rows were given, ends the run with that row's error.
class Rewriter {
 public:
  Rewriter(Conn& db, const base::Context& ctx, Ciphers& ciphers) : db_(db), ctx_(ctx), ciphers_(ciphers) {
    units_.resize(kBatchRows);
    at_.reserve(kBatchRows);
  }

  base::Status Add(const SiteSpec& s, int64_t id, const std::vector<std::string_view>* fields) {
    // A row met twice is rewritten twice, as the list asks: the second time
    // it reads what the first wrote.
    if (spec_ != &s || size_ == limit_ || at_.contains(id)) {
      if (auto st = Flush(); !st) return st;
      spec_ = &s;
    }
    at_.emplace(id, size_);
    // The units and their strings are reused from batch to batch.
    Unit& u = units_[size_++];
    u.id = id;
    u.fields = fields;
    u.found = false;
    return base::Ok();
  }

  base::Status Flush() {
    if (size_ == 0) return base::Ok();
    auto st = flush();
    for (const Unit& u : batch()) longest_ = std::max(longest_, u.value.size());
    limit_ = std::clamp(kBatchBytes / std::max<size_t>(longest_, 1), size_t{1}, kBatchRows);
    size_ = 0;
    at_.clear();
    return st;
  }

  int64_t Total() const { return total_; }

 private:
  std::span<Unit> batch() { return {units_.data(), size_}; }

  base::Error rowError(int64_t id, const base::Error& err) const {
    return base::Errorf("secretdb: re-encrypting {} id={}: {}", spec_->table, id, err);
  }

  base::Status flush() {
    const SiteSpec& s = *spec_;
    const char* reading = s.json() ? "reading current JSON" : "reading current value";
    if (auto st = read(); !st) {
      return base::Fail(rowError(units_.front().id, base::Errorf("{}: {}", reading, st.error())));
    }
    rows_.clear();
    int64_t count = 0;
    for (Unit& u : batch()) {
      if (!u.found) {
        return base::Fail(
            rowError(u.id, base::Errorf("{}: {}", reading, base::Error("sql: no rows in result set"))));
      }
      if (u.null || u.value.empty()) continue;
      if (!s.json()) {
        if (auto st = rewrapPlain(ciphers_, s.scheme, u.value, u.text); !st) {
          return base::Fail(rowError(u.id, st.error()));
        }
        rows_.push_back({u.id, u.text});
        ++count;
        continue;
      }
      auto json = rewrapJSON(ciphers_, u.value, *u.fields);
      if (!json) return base::Fail(rowError(u.id, json.error()));
      if (json->fields == 0) continue;
      u.text = std::move(json->text);
      rows_.push_back({u.id, u.text});
      count += json->fields;
    }
    if (!rows_.empty()) {
      if (auto st = db_.UpdateRows(ctx_, s.table, s.idCol, s.valCol, rows_); !st) {
        const char* writing = s.json() ? "writing the re-encrypted JSON" : "writing the re-encrypted value";
        return base::Fail(rowError(rows_.front().ID, base::Errorf("{}: {}", writing, st.error())));
      }
    }
    total_ += count;
    return base::Ok();
  }

  // The batch's current values; of an id the answer holds twice, the first.
  // Ids close together, as a table's rows mostly are, are read as one range
  // of the primary key, which costs the server one descent instead of one
  // per row; the rows of the range that are not in the batch are passed
  // over.
  base::Status read() {
    const SiteSpec& s = *spec_;
    auto [lo, hi] = std::ranges::minmax_element(batch(), {}, &Unit::id);
    std::string sql;
    std::vector<Param> params;
    if (static_cast<uint64_t>(hi->id) - static_cast<uint64_t>(lo->id) < 2 * size_) {
      sql = fmt::format("SELECT {0}, {1} FROM {2} WHERE {0} BETWEEN {3} AND {4}", s.idCol, s.valCol, s.table,
                        db_.Placeholder(1), db_.Placeholder(2));
      params = {lo->id, hi->id};
    } else {
      sql = fmt::format("SELECT {}, {} FROM {} WHERE {} IN (", s.idCol, s.valCol, s.table, s.idCol);
      params.reserve(size_);
      for (const Unit& u : batch()) {
        if (!params.empty()) sql += ", ";
        params.emplace_back(u.id);
        sql += db_.Placeholder(static_cast<int>(params.size()));
      }
      sql += ")";
    }
    auto rows = db_.Query(ctx_, sql, params);
    if (!rows) return base::Fail(rows.error());
    while (true) {
      auto next = (*rows)->Next();
      if (!next) return base::Fail(next.error());
      if (!*next) return base::Ok();
      auto id = (*rows)->Int64(0);
      if (!id) return base::Fail(id.error());
      auto v = (*rows)->Text(1);
      if (!v) return base::Fail(v.error());
      auto it = at_.find(*id);
      if (it == at_.end()) continue;
      Unit& u = units_[it->second];
      if (u.found) continue;
      u.found = true;
      u.null = !*v;
      u.value.assign(*v ? **v : std::string_view());
    }
  }

  Conn& db_;
  const base::Context& ctx_;
  Ciphers& ciphers_;
  const SiteSpec* spec_ = nullptr;
  std::vector<Unit> units_;
  size_t size_ = 0;
  size_t limit_ = kFirstBatchRows;
  size_t longest_ = 0;
  // Where each id of the batch stands in units_.
  std::unordered_map<int64_t, size_t> at_;
  std::vector<IDText> rows_;
  int64_t total_ = 0;
};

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

namespace {

base::Result<Report> readAll(Conn& db, const base::Context& ctx, bool locking, const Judge& judge) {
  Report report;
  for (const SiteSpec& site : kSites) {
    auto r = readSite(db, ctx, site, locking, judge);
    if (!r) return base::Fail(r.error());
    report.Sites.push_back(std::move(*r));
  }
  return report;
}

base::Result<Report> classifyAll(Conn& db, const base::Context& ctx, const std::string& oldKey,
                                 const std::string& newKey, bool locking, Order order) {
  Ciphers ciphers(oldKey, newKey);
  return readAll(db, ctx, locking, [&](Scheme s, std::string_view value) -> base::Result<RowRef> {
    auto c = classify(ciphers, s, value, order);
    if (!c) return base::Fail(c.error());
    return RowRef{.Category = c->category, .OpensUnderBoth = c->both};
  });
}

// One cipher per scheme and key, each made when a value first needs it.
class KeyRing {
 public:
  explicit KeyRing(const std::vector<std::string>& keys) : keys_(keys), slots_(keys.size()) {}

  // Which keys open value: bit i for keys[i].
  base::Result<uint32_t> Opens(Scheme s, std::string_view value) {
    uint32_t bits = 0;
    for (size_t i = 0; i < keys_.size(); ++i) {
      std::optional<secretcrypto::Cipher>& slot = slots_[i][static_cast<size_t>(s)];
      if (!slot) {
        auto c = s == Scheme::Generic ? secretcrypto::Cipher::Gitea(keys_[i]) : secretcrypto::Cipher::TOTP(keys_[i]);
        if (!c) return base::Fail(c.error());
        slot.emplace(std::move(*c));
      }
      if (slot->CanDecrypt(value)) bits |= uint32_t{1} << i;
    }
    return bits;
  }

 private:
  const std::vector<std::string>& keys_;
  std::vector<std::array<std::optional<secretcrypto::Cipher>, 2>> slots_;
};

}  // namespace

base::Result<Report> DB::Classify(const base::Context& ctx, const std::string& oldKey,
                                  const std::string& newKey) {
  std::lock_guard lock(mu_);
  if (!sqlDB_) return base::Fail(base::Error("secretdb: database is closed"));
  return classifyAll(*sqlDB_, ctx, oldKey, newKey, false, Order::OldFirst);
}

base::Result<Report> DB::ClassifySettled(const base::Context& ctx, const std::string& oldKey,
                                         const std::string& newKey) {
  std::lock_guard lock(mu_);
  if (!sqlDB_) return base::Fail(base::Error("secretdb: database is closed"));
  Conn& db = *sqlDB_;
  // A locking read outside a transaction may take no lock at all (MySQL).
  if (auto st = db.Begin(ctx); !st) {
    return base::Failf("secretdb: beginning the classification transaction: {}", st.error());
  }
  auto report = classifyAll(db, ctx, oldKey, newKey, true, Order::NewFirst);
  // Nothing was written; the rollback only lets go of the locks, and a
  // failed one closes the connection, which lets go of them as well.
  (void)db.Rollback();
  return report;
}

base::Result<Report> DB::Census(const base::Context& ctx, const std::vector<std::string>& keys) {
  std::lock_guard lock(mu_);
  if (!sqlDB_) return base::Fail(base::Error("secretdb: database is closed"));
  if (keys.empty() || keys.size() > kMaxCensusKeys) {
    return base::Failf("secretdb: a census tries 1 to {} keys, not {}", kMaxCensusKeys, keys.size());
  }
  KeyRing ring(keys);
  return readAll(*sqlDB_, ctx, false, [&](Scheme s, std::string_view value) -> base::Result<RowRef> {
    auto bits = ring.Opens(s, value);
    if (!bits) return base::Fail(bits.error());
    const Category c = (*bits & 1) != 0 ? Category::AlreadyNew : *bits != 0 ? Category::DecryptsOld : Category::Neither;
    return RowRef{.Category = c, .Opens = *bits};
  });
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
    if (!s->json()) {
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

  if (auto st = db.Begin(ctx); !st) {
    return base::Failf("secretdb: beginning re-encryption transaction: {}", st.error());
  }
  auto fail = [&](base::Error err) -> base::Result<int64_t> {
    // The error that ended the run comes first; a failed rollback is added
    // to it, not dropped: the connection is closed then, which ends the
    // transaction on the server all the same.
    if (auto st = db.Rollback(); !st) {
      return base::Failf("{}; rolling back the re-encryption transaction: {}", err, st.error());
    }
    return base::Fail(std::move(err));
  };
  Ciphers ciphers(oldKey, newKey);
  Rewriter rewriter(db, ctx, ciphers);
  if (anyPlain) {
    for (const RowRef& r : rows) {
      if (r.Category != Category::DecryptsOld) continue;
      const SiteSpec* s = writeSpec(r.Table);
      if (s == nullptr || s->json()) continue;
      if (auto st = rewriter.Add(*s, r.PK, nullptr); !st) return fail(st.error());
    }
  }
  for (const JSONGroup& g : groups) {
    if (auto st = rewriter.Add(*g.spec, g.pk, &g.fields); !st) return fail(st.error());
  }
  if (auto st = rewriter.Flush(); !st) return fail(st.error());
  if (auto st = db.Commit(ctx); !st) {
    base::Error err = base::Errorf("secretdb: committing re-encryption transaction: {}", st.error());
    if (!st.error().Is(ErrCommitOutcomeUnknown)) return fail(std::move(err));
    // A ROLLBACK now could only fail on a lost connection, or end a
    // transaction that did commit; closing the connection ends one still
    // open on the server all the same.
    (void)db.Close();
    return base::Fail(std::move(err));
  }
  return rewriter.Total();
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
  // app.ini is the service account's file: read without blocking on a FIFO
  // or following a link it planted.
  auto text = base::ReadRegularFile(appIniPath);
  if (!text) return base::Failf("secretdb: opening {}: {}", appIniPath, text.error());
  auto doc = config::ParseBytes(*text);
  if (!doc) return base::Failf("secretdb: parsing {}: {}", appIniPath, doc.error());
  auto cfg = loadDBConfig(*doc);
  if (!cfg) return base::Fail(cfg.error());
  if (cfg->Type == "mssql") return base::Fail(base::Error::FromSentinel(ErrMSSQLNotSupported));
  if (cfg->Type == "sqlite3") {
    if (auto st = checkSQLiteFile(cfg->Path); !st) return base::Fail(st.error());
  }
  auto conn = openSQLDB(*cfg);
  if (!conn) return base::Fail(conn.error());
  if (auto st = (*conn)->Ping(ctx); !st) {
    (void)(*conn)->Close();
    return base::Failf("secretdb: connecting to the {} database: {}", cfg->Type, st.error());
  }
  return std::make_unique<DB>(std::move(*conn), cfg->Type, cfg->Type == "sqlite3" ? cfg->Path : "");
}

}  // namespace hovrel::secretdb

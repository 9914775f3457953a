#include <charconv>
#include <functional>
#include <map>
#include <stop_token>

#include <fmt/format.h>

#include "internal/base/gotext.hpp"
#include "internal/gitea/secretdb/sql.hpp"
#include "internal/gitea/secretdb/sqlite_api.hpp"

namespace hovrel::secretdb {

namespace {

// Gitea's own SQLite driver waits this long for a lock that Gitea holds.
constexpr int kBusyTimeoutMs = 5000;

using Interrupt = std::stop_callback<std::function<void()>>;

base::Error sqliteError(sqlite3* db) { return base::Error(SQLite().sqlite3_errmsg(db)); }

class SQLiteRows : public Rows {
 public:
  SQLiteRows(const base::Context& ctx, sqlite3* db, sqlite3_stmt* stmt)
      : ctx_(ctx), db_(db), stmt_(stmt), interrupt_(ctx.Token(), [db] { SQLite().sqlite3_interrupt(db); }) {}
  ~SQLiteRows() override {
    SQLite().sqlite3_reset(stmt_);
    SQLite().sqlite3_clear_bindings(stmt_);
  }

  base::Result<bool> Next() override {
    int rc = SQLite().sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return base::Fail(StatementError(ctx_, sqliteError(db_)));
  }

  base::Result<int64_t> Int64(int col) override {
    int type = SQLite().sqlite3_column_type(stmt_, col);
    if (type == SQLITE_INTEGER) return SQLite().sqlite3_column_int64(stmt_, col);
    if (type == SQLITE_NULL) {
      return base::Failf("column {}: converting NULL to int64 is unsupported", col);
    }
    auto text = columnText(col);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return base::Failf("column {}: converting {} to int64: invalid syntax", col, base::Quote(text));
    }
    return v;
  }

  base::Result<std::optional<std::string_view>> Text(int col) override {
    if (SQLite().sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
    return std::optional<std::string_view>(columnText(col));
  }

 private:
  std::string_view columnText(int col) {
    const auto* p = reinterpret_cast<const char*>(SQLite().sqlite3_column_text(stmt_, col));
    int n = SQLite().sqlite3_column_bytes(stmt_, col);
    return p == nullptr ? std::string_view() : std::string_view(p, static_cast<size_t>(n));
  }

  base::Context ctx_;
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  Interrupt interrupt_;
};

class SQLiteConn : public Conn {
 public:
  explicit SQLiteConn(sqlite3* db) : db_(db) {}
  ~SQLiteConn() override { (void)Close(); }

  std::string Placeholder(int) const override { return "?"; }

  base::Status Ping(const base::Context& ctx) override {
    // Reading the schema version reads the file header, so a file that is
    // no database fails here rather than at the first query.
    auto rows = Query(ctx, "PRAGMA schema_version", {});
    if (!rows) return base::Fail(rows.error());
    auto next = (*rows)->Next();
    if (!next) return base::Fail(next.error());
    return base::Ok();
  }

  base::Result<std::unique_ptr<Rows>> Query(const base::Context& ctx, const std::string& sql,
                                            std::span<const Param> params) override {
    auto stmt = prepare(ctx, sql, params);
    if (!stmt) return base::Fail(stmt.error());
    return std::unique_ptr<Rows>(std::make_unique<SQLiteRows>(ctx, db_, *stmt));
  }

  base::Result<int64_t> Exec(const base::Context& ctx, const std::string& sql,
                             std::span<const Param> params) override {
    auto rows = Query(ctx, sql, params);
    if (!rows) return base::Fail(rows.error());
    while (true) {
      auto next = (*rows)->Next();
      if (!next) return base::Fail(next.error());
      if (!*next) break;
    }
    return SQLite().sqlite3_changes64(db_);
  }

  // SQLite has no round trip to save: one statement per row, prepared
  // once.
  base::Status UpdateRows(const base::Context& ctx, std::string_view table, std::string_view idCol,
                          std::string_view col, std::span<const IDText> rows) override {
    auto stmt = prepare(ctx, fmt::format("UPDATE {} SET {} = ? WHERE {} = ?", table, col, idCol), {});
    if (!stmt) return base::Fail(stmt.error());
    Interrupt interrupt(ctx.Token(), [db = db_] { SQLite().sqlite3_interrupt(db); });
    for (const IDText& r : rows) {
      // The text stays where it is until the step is done: bound without a
      // copy.
      int rc = SQLite().sqlite3_bind_text(*stmt, 1, r.Text.data(), static_cast<int>(r.Text.size()), SQLITE_STATIC);
      if (rc == SQLITE_OK) rc = SQLite().sqlite3_bind_int64(*stmt, 2, r.ID);
      if (rc == SQLITE_OK) rc = SQLite().sqlite3_step(*stmt);
      base::Error err = rc == SQLITE_DONE ? base::Error() : sqliteError(db_);
      SQLite().sqlite3_reset(*stmt);
      if (rc != SQLITE_DONE) {
        SQLite().sqlite3_clear_bindings(*stmt);
        return base::Fail(StatementError(ctx, err));
      }
    }
    SQLite().sqlite3_clear_bindings(*stmt);
    return base::Ok();
  }

  std::string_view LockingRead() const override { return ""; }
  base::Status Begin(const base::Context& ctx) override { return plain(ctx, "BEGIN"); }
  base::Status Commit(const base::Context& ctx) override {
    auto st = plain(ctx, "COMMIT");
    if (st || db_ == nullptr) return st;
    // A transaction still open did not commit (a lock held elsewhere, a
    // deferred constraint). One that SQLite ended itself may have: an I/O
    // error can come after the commit record reached the file or the WAL.
    if (SQLite().sqlite3_get_autocommit(db_) == 0) return st;
    return base::Fail(CommitOutcomeUnknown(st.error()));
  }
  base::Status Rollback() override {
    if (db_ == nullptr) return base::Fail(base::Error("sql: database is closed"));
    // An interrupted statement may already have rolled the transaction back.
    if (SQLite().sqlite3_get_autocommit(db_) != 0) return base::Ok();
    auto st = plain(base::Context::Background(), "ROLLBACK");
    // Closing the file drops the open transaction: its journal rolls it
    // back on the next open.
    if (!st) (void)Close();
    return st;
  }

  base::Status Close() override {
    if (db_ == nullptr) return base::Ok();
    for (auto& [sql, stmt] : stmts_) SQLite().sqlite3_finalize(stmt);
    stmts_.clear();
    int rc = SQLite().sqlite3_close_v2(db_);
    db_ = nullptr;
    if (rc != SQLITE_OK) return base::Fail(base::Error(SQLite().sqlite3_errstr(rc)));
    return base::Ok();
  }

 private:
  base::Status plain(const base::Context& ctx, const std::string& sql) {
    auto n = Exec(ctx, sql, {});
    if (!n) return base::Fail(n.error());
    return base::Ok();
  }

  base::Result<sqlite3_stmt*> prepare(const base::Context& ctx, const std::string& sql,
                                      std::span<const Param> params) {
    if (auto st = ctx.Check(); !st) return base::Fail(st.error());
    if (db_ == nullptr) return base::Fail(base::Error("sql: database is closed"));
    sqlite3_stmt*& stmt = stmts_[sql];
    if (stmt == nullptr) {
      if (SQLite().sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size() + 1), &stmt, nullptr) !=
          SQLITE_OK) {
        stmts_.erase(sql);
        return base::Fail(sqliteError(db_));
      }
    }
    for (size_t i = 0; i < params.size(); ++i) {
      int idx = static_cast<int>(i + 1);
      int rc = std::visit(
          [&](const auto& v) {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, int64_t>) {
              return SQLite().sqlite3_bind_int64(stmt, idx, v);
            } else {
              return SQLite().sqlite3_bind_text(stmt, idx, v.data(), static_cast<int>(v.size()),
                                                SQLITE_TRANSIENT);
            }
          },
          params[i]);
      if (rc != SQLITE_OK) {
        SQLite().sqlite3_clear_bindings(stmt);
        return base::Fail(sqliteError(db_));
      }
    }
    return stmt;
  }

  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*, std::less<>> stmts_;
};

}  // namespace

base::Result<std::unique_ptr<Conn>> OpenSQLite(const SQLiteParams& p) {
  if (auto st = LoadSQLite(); !st) return base::Fail(st.error());
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE: a wrong PATH must not leave a new, empty
  // database behind that later reads as "no such table".
  // NOMUTEX: the owning DB already serialises every use of the connection.
  int rc =
      SQLite().sqlite3_open_v2(p.Path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err(db != nullptr ? SQLite().sqlite3_errmsg(db) : SQLite().sqlite3_errstr(rc));
    SQLite().sqlite3_close_v2(db);
    return base::Fail(err);
  }
  SQLite().sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return std::unique_ptr<Conn>(std::make_unique<SQLiteConn>(db));
}

}  // namespace hovrel::secretdb

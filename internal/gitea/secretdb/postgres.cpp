#include <poll.h>

#include <cerrno>
#include <charconv>
#include <functional>
#include <iterator>
#include <map>
#include <stop_token>
#include <vector>

#include <fmt/format.h>

#include "internal/base/gotext.hpp"
#include "internal/gitea/secretdb/pq_api.hpp"
#include "internal/gitea/secretdb/sql.hpp"

namespace hovrel::secretdb {

namespace {

using Interrupt = std::stop_callback<std::function<void()>>;

constexpr int kConnectSliceMs = 50;

std::string trimmed(const char* msg) {
  std::string s = msg == nullptr ? "" : msg;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// PQcancel asks the server, over a connection of its own, to stop whatever
// this connection runs; it is safe from any thread.
std::function<void()> canceller(PGconn* conn) {
  return [conn] {
    PGcancel* c = PQ().PQgetCancel(conn);
    if (c == nullptr) return;
    char buf[256];
    PQ().PQcancel(c, buf, sizeof buf);
    PQ().PQfreeCancel(c);
  };
}

// An error the server itself sent at the level ERROR, which ends the
// transaction and not the session: a refusal. A FATAL or PANIC ends the
// session, and may come after the commit record was written; a cancel or an
// operator's intervention (class 57) and a connection failure (class 08)
// may too; an error libpq made up itself carries no SQLSTATE.
bool refusedByServer(const PGresult* r) {
  if (r == nullptr || PQ().PQresultStatus(r) != PGRES_FATAL_ERROR) return false;
  const char* state = PQ().PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* severity = PQ().PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (state == nullptr || severity == nullptr) return false;
  const std::string_view cls = std::string_view(state).substr(0, 2);
  return std::string_view(severity) == "ERROR" && cls != "57" && cls != "08";
}

struct Bound {
  std::vector<std::string> texts;
  std::vector<const char*> values;
  std::vector<int> lengths;
};

Bound bind(std::span<const Param> params) {
  Bound b;
  b.texts.reserve(params.size());
  for (const Param& p : params) {
    if (const auto* i = std::get_if<int64_t>(&p)) {
      b.texts.push_back(std::to_string(*i));
    } else {
      b.texts.emplace_back(std::get<std::string_view>(p));
    }
  }
  for (const std::string& t : b.texts) {
    b.values.push_back(t.c_str());
    b.lengths.push_back(static_cast<int>(t.size()));
  }
  return b;
}

// Reads a result to its end, one row at a time in single-row mode or a
// whole result at once otherwise. The connection takes no new statement
// before the last result is read, and an error can arrive after rows that
// came fine: every result is read, and every one checked.
class PostgresRows : public Rows {
 public:
  PostgresRows(const base::Context& ctx, PGconn* conn)
      : ctx_(ctx), conn_(conn), interrupt_(ctx.Token(), canceller(conn)) {}
  ~PostgresRows() override {
    PQ().PQclear(result_);
    // Read on instead of cancelling: a cancel opens a connection of its own
    // to the server. A cancel that was asked for went out already through
    // interrupt_, which lives until the end of this destructor.
    if (!done_) {
      while (PGresult* r = PQ().PQgetResult(conn_)) PQ().PQclear(r);
    }
  }

  base::Result<bool> Next() override {
    if (result_ != nullptr && ++row_ < PQ().PQntuples(result_)) return true;
    PQ().PQclear(result_);
    result_ = nullptr;
    while (!done_) {
      PGresult* r = PQ().PQgetResult(conn_);
      if (r == nullptr) {
        done_ = true;
        if (!ended_) return base::Fail(StatementError(ctx_, base::Error("the server's answer ended early")));
        return false;
      }
      switch (PQ().PQresultStatus(r)) {
        case PGRES_SINGLE_TUPLE:
        case PGRES_TUPLES_OK:
        case PGRES_COMMAND_OK:
          ended_ = PQ().PQresultStatus(r) != PGRES_SINGLE_TUPLE;
          if (PQ().PQntuples(r) > 0) {
            result_ = r;
            row_ = 0;
            return true;
          }
          PQ().PQclear(r);
          break;
        default: {
          base::Error err(trimmed(PQ().PQresultErrorMessage(r)));
          PQ().PQclear(r);
          while (PGresult* rest = PQ().PQgetResult(conn_)) PQ().PQclear(rest);
          done_ = true;
          return base::Fail(StatementError(ctx_, err));
        }
      }
    }
    return false;
  }

  base::Result<int64_t> Int64(int col) override {
    if (PQ().PQgetisnull(result_, row_, col) != 0) {
      return base::Failf("column {}: converting NULL to int64 is unsupported", col);
    }
    std::string_view text = value(col);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return base::Failf("column {}: converting {} to int64: invalid syntax", col, base::Quote(text));
    }
    return v;
  }

  base::Result<std::optional<std::string_view>> Text(int col) override {
    if (PQ().PQgetisnull(result_, row_, col) != 0) return std::nullopt;
    return std::optional<std::string_view>(value(col));
  }

 private:
  std::string_view value(int col) {
    return {PQ().PQgetvalue(result_, row_, col), static_cast<size_t>(PQ().PQgetlength(result_, row_, col))};
  }

  base::Context ctx_;
  PGconn* conn_;
  PGresult* result_ = nullptr;
  int row_ = 0;
  // The final status of the statement came in; after it only the end.
  bool ended_ = false;
  bool done_ = false;
  Interrupt interrupt_;
};

class PostgresConn : public Conn {
 public:
  explicit PostgresConn(PostgresParams p) : params_(std::move(p)) {}
  ~PostgresConn() override { (void)Close(); }

  std::string Placeholder(int n) const override { return "$" + std::to_string(n); }

  base::Status Ping(const base::Context& ctx) override {
    if (auto st = ctx.Check(); !st) return st;
    if (conn_ == nullptr) {
      if (auto st = connect(ctx); !st) return st;
    }
    auto tag = plain(ctx, ";");
    if (!tag) return base::Fail(tag.error());
    return base::Ok();
  }

  base::Result<std::unique_ptr<Rows>> Query(const base::Context& ctx, const std::string& sql,
                                            std::span<const Param> params) override {
    auto name = prepare(ctx, sql);
    if (!name) return base::Fail(name.error());
    Bound b = bind(params);
    if (PQ().PQsendQueryPrepared(conn_, name->c_str(), static_cast<int>(params.size()), b.values.data(),
                                 b.lengths.data(), nullptr, 0) != 1) {
      return base::Fail(StatementError(ctx, base::Error(trimmed(PQ().PQerrorMessage(conn_)))));
    }
    // One row per result keeps a big table out of memory. Should the mode
    // not take, the rows come as one result, which the reader reads as well.
    (void)PQ().PQsetSingleRowMode(conn_);
    return std::unique_ptr<Rows>(std::make_unique<PostgresRows>(ctx, conn_));
  }

  base::Result<int64_t> Exec(const base::Context& ctx, const std::string& sql,
                             std::span<const Param> params) override {
    auto name = prepare(ctx, sql);
    if (!name) return base::Fail(name.error());
    Bound b = bind(params);
    Interrupt interrupt(ctx.Token(), canceller(conn_));
    PGresult* r = PQ().PQexecPrepared(conn_, name->c_str(), static_cast<int>(params.size()), b.values.data(),
                                      b.lengths.data(), nullptr, 0);
    auto done = finish(ctx, r);
    if (!done) return base::Fail(done.error());
    return done->rows;
  }

  // One statement joins the table with the pairs as a VALUES list. The
  // planner may join a long list by reading the whole table: a few hundred
  // pairs at most keep that to tables small enough for it not to matter.
  base::Status UpdateRows(const base::Context& ctx, std::string_view table, std::string_view idCol,
                          std::string_view col, std::span<const IDText> rows) override {
    constexpr size_t kRowsPerStatement = 200;
    while (rows.size() > kRowsPerStatement) {
      if (auto st = UpdateRows(ctx, table, idCol, col, rows.first(kRowsPerStatement)); !st) return st;
      rows = rows.subspan(kRowsPerStatement);
    }
    if (rows.empty()) return base::Ok();
    std::string sql = fmt::format("UPDATE {0} SET {2} = hovrel_rows.v FROM (VALUES ($1::bigint, $2::text)", table,
                                  idCol, col);
    std::vector<Param> params;
    params.reserve(2 * rows.size());
    for (const IDText& r : rows) {
      if (!params.empty()) {
        fmt::format_to(std::back_inserter(sql), ", (${}, ${})", params.size() + 1, params.size() + 2);
      }
      params.emplace_back(r.ID);
      params.emplace_back(r.Text);
    }
    fmt::format_to(std::back_inserter(sql), ") AS hovrel_rows(id, v) WHERE {}.{} = hovrel_rows.id", table, idCol);
    auto n = Exec(ctx, sql, params);
    if (!n) return base::Fail(n.error());
    return base::Ok();
  }

  base::Status Begin(const base::Context& ctx) override {
    auto tag = plain(ctx, "BEGIN");
    if (!tag) return base::Fail(tag.error());
    return base::Ok();
  }

  std::string_view LockingRead() const override { return " FOR SHARE"; }

  base::Status Commit(const base::Context& ctx) override {
    if (auto st = ctx.Check(); !st) return st;
    if (conn_ == nullptr) return base::Fail(base::Error("sql: database is closed"));
    PGresult* r = nullptr;
    {
      Interrupt interrupt(ctx.Token(), canceller(conn_));
      r = PQ().PQexec(conn_, "COMMIT");
    }
    const bool refused = refusedByServer(r) && PQ().PQstatus(conn_) == CONNECTION_OK && !ctx.Err();
    auto done = finish(ctx, r);
    if (!done) return base::Fail(refused ? done.error() : CommitOutcomeUnknown(done.error()));
    const std::string& tag = done->tag;
    // PostgreSQL answers COMMIT of a transaction in which a statement
    // failed with "ROLLBACK" and a success status.
    if (tag != "COMMIT") {
      return base::Failf("the server rolled the transaction back instead of committing it (it answered {})",
                         base::Quote(tag));
    }
    return base::Ok();
  }

  base::Status Rollback() override {
    auto tag = plain(base::Context::Background(), "ROLLBACK");
    if (tag && *tag == "ROLLBACK") return base::Ok();
    base::Error err = tag ? base::Errorf("the server answered {}", base::Quote(*tag)) : tag.error();
    (void)Close();  // what is left of the transaction ends with the connection
    return base::Fail(err);
  }

  base::Status Close() override {
    if (conn_ != nullptr) PQ().PQfinish(conn_);
    conn_ = nullptr;
    // Prepared statements live and die with their connection.
    stmts_.clear();
    return base::Ok();
  }

 private:
  base::Status connect(const base::Context& ctx) {
    std::vector<const char*> keys;
    std::vector<const char*> values;
    auto add = [&](const char* k, const std::string& v) {
      keys.push_back(k);
      values.push_back(v.c_str());
    };
    add("host", params_.Host);
    if (params_.Port) add("port", *params_.Port);
    add("dbname", params_.DBName);
    add("user", params_.User);
    add("password", params_.Password);
    add("sslmode", params_.SSLMode);
    if (!params_.Options.empty()) add("options", params_.Options);
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // expand_dbname 0: no value is ever read as a connection string.
    PGconn* c = PQ().PQconnectStartParams(keys.data(), values.data(), 0);
    if (c == nullptr) return base::Fail(base::Error("out of memory"));
    if (auto st = awaitConnection(ctx, c); !st) {
      PQ().PQfinish(c);
      return st;
    }
    conn_ = c;
    return base::Ok();
  }

  // Drives the connection attempt in slices, so that a server that accepts
  // and never answers cannot hold the caller past its context.
  static base::Status awaitConnection(const base::Context& ctx, PGconn* c) {
    if (PQ().PQstatus(c) == CONNECTION_BAD) return base::Fail(base::Error(trimmed(PQ().PQerrorMessage(c))));
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) return base::Fail(base::Error(trimmed(PQ().PQerrorMessage(c))));
      pollfd p{.fd = PQ().PQsocket(c), .events = short(st == PGRES_POLLING_READING ? POLLIN : POLLOUT)};
      int ready = ::poll(&p, 1, kConnectSliceMs);
      if (auto err = ctx.Err()) return base::Fail(*err);
      if (ready < 0 && errno != EINTR) return base::Fail(base::Error::FromErrno(errno));
      if (ready > 0) st = PQ().PQconnectPoll(c);
    }
    return base::Ok();
  }

  // A statement without parameters; its command tag.
  base::Result<std::string> plain(const base::Context& ctx, const char* sql) {
    if (auto st = ctx.Check(); !st) return base::Fail(st.error());
    if (conn_ == nullptr) return base::Fail(base::Error("sql: database is closed"));
    Interrupt interrupt(ctx.Token(), canceller(conn_));
    auto done = finish(ctx, PQ().PQexec(conn_, sql));
    if (!done) return base::Fail(done.error());
    return std::move(done->tag);
  }

  struct Done {
    int64_t rows = 0;
    std::string tag;
  };

  // The last result of a statement: libpq's synchronous calls read every
  // result and hand back the last, an error among them included.
  base::Result<Done> finish(const base::Context& ctx, PGresult* r) {
    ExecStatusType st = PQ().PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY) {
      base::Error err(trimmed(r != nullptr ? PQ().PQresultErrorMessage(r) : PQ().PQerrorMessage(conn_)));
      PQ().PQclear(r);
      return base::Fail(StatementError(ctx, err));
    }
    Done d;
    std::string_view tuples = PQ().PQcmdTuples(r);
    std::from_chars(tuples.data(), tuples.data() + tuples.size(), d.rows);
    d.tag = PQ().PQcmdStatus(r);
    PQ().PQclear(r);
    return d;
  }

  base::Result<std::string> prepare(const base::Context& ctx, const std::string& sql) {
    if (auto st = ctx.Check(); !st) return base::Fail(st.error());
    if (conn_ == nullptr) return base::Fail(base::Error("sql: database is closed"));
    if (auto it = stmts_.find(sql); it != stmts_.end()) return it->second;
    std::string name = "hovrel_" + std::to_string(stmts_.size() + 1);
    Interrupt interrupt(ctx.Token(), canceller(conn_));
    if (auto done = finish(ctx, PQ().PQprepare(conn_, name.c_str(), sql.c_str(), 0, nullptr)); !done) {
      return base::Fail(done.error());
    }
    stmts_.emplace(sql, name);
    return name;
  }

  PostgresParams params_;
  PGconn* conn_ = nullptr;
  std::map<std::string, std::string, std::less<>> stmts_;
};

}  // namespace

base::Result<std::unique_ptr<Conn>> OpenPostgres(const PostgresParams& p) {
  if (auto st = LoadPQ(); !st) return base::Fail(st.error());
  return std::unique_ptr<Conn>(std::make_unique<PostgresConn>(p));
}

}  // namespace hovrel::secretdb

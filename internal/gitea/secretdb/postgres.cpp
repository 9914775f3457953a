#include <poll.h>

#include <cerrno>
#include <charconv>
#include <functional>
#include <map>
#include <stop_token>
#include <vector>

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

class PostgresRows : public Rows {
 public:
  PostgresRows(const base::Context& ctx, PGconn* conn)
      : ctx_(ctx), conn_(conn), interrupt_(ctx.Token(), canceller(conn)) {}
  ~PostgresRows() override {
    PQ().PQclear(row_);
    if (!done_) {
      // The connection takes no new statement before the rest of the
      // result is read; stop the server producing it first.
      canceller(conn_)();
      while (PGresult* r = PQ().PQgetResult(conn_)) PQ().PQclear(r);
    }
  }

  base::Result<bool> Next() override {
    PQ().PQclear(row_);
    row_ = nullptr;
    if (done_) return false;
    PGresult* r = PQ().PQgetResult(conn_);
    if (r == nullptr) {
      done_ = true;
      return false;
    }
    switch (PQ().PQresultStatus(r)) {
      case PGRES_SINGLE_TUPLE:
        row_ = r;
        return true;
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
        PQ().PQclear(r);
        drain();
        return false;
      default: {
        base::Error err(trimmed(PQ().PQresultErrorMessage(r)));
        PQ().PQclear(r);
        drain();
        return base::Fail(StatementError(ctx_, err));
      }
    }
  }

  base::Result<int64_t> Int64(int col) override {
    if (PQ().PQgetisnull(row_, 0, col) != 0) {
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
    if (PQ().PQgetisnull(row_, 0, col) != 0) return std::nullopt;
    return std::optional<std::string_view>(value(col));
  }

 private:
  std::string_view value(int col) {
    return {PQ().PQgetvalue(row_, 0, col), static_cast<size_t>(PQ().PQgetlength(row_, 0, col))};
  }
  void drain() {
    while (PGresult* r = PQ().PQgetResult(conn_)) PQ().PQclear(r);
    done_ = true;
  }

  base::Context ctx_;
  PGconn* conn_;
  PGresult* row_ = nullptr;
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
    return plain(ctx, ";");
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
    // One row per result keeps a big table out of memory.
    PQ().PQsetSingleRowMode(conn_);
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
    return finish(ctx, r);
  }

  base::Status Begin(const base::Context& ctx) override { return plain(ctx, "BEGIN"); }
  base::Status Commit(const base::Context& ctx) override { return plain(ctx, "COMMIT"); }
  base::Status Rollback() override { return plain(base::Context::Background(), "ROLLBACK"); }

  base::Status Close() override {
    if (conn_ != nullptr) PQ().PQfinish(conn_);
    conn_ = nullptr;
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

  base::Status plain(const base::Context& ctx, const char* sql) {
    if (auto st = ctx.Check(); !st) return st;
    if (conn_ == nullptr) return base::Fail(base::Error("sql: database is closed"));
    Interrupt interrupt(ctx.Token(), canceller(conn_));
    auto n = finish(ctx, PQ().PQexec(conn_, sql));
    if (!n) return base::Fail(n.error());
    return base::Ok();
  }

  base::Result<int64_t> finish(const base::Context& ctx, PGresult* r) {
    ExecStatusType st = PQ().PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY) {
      base::Error err(trimmed(r != nullptr ? PQ().PQresultErrorMessage(r) : PQ().PQerrorMessage(conn_)));
      PQ().PQclear(r);
      return base::Fail(StatementError(ctx, err));
    }
    int64_t n = 0;
    std::string_view tuples = PQ().PQcmdTuples(r);
    std::from_chars(tuples.data(), tuples.data() + tuples.size(), n);
    PQ().PQclear(r);
    return n;
  }

  base::Result<std::string> prepare(const base::Context& ctx, const std::string& sql) {
    if (auto st = ctx.Check(); !st) return base::Fail(st.error());
    if (conn_ == nullptr) return base::Fail(base::Error("sql: database is closed"));
    if (auto it = stmts_.find(sql); it != stmts_.end()) return it->second;
    std::string name = "hovrel_" + std::to_string(stmts_.size() + 1);
    Interrupt interrupt(ctx.Token(), canceller(conn_));
    auto done = finish(ctx, PQ().PQprepare(conn_, name.c_str(), sql.c_str(), 0, nullptr));
    if (!done) return base::Fail(done.error());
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

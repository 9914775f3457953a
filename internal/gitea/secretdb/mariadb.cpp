#include <poll.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <mysqld_error.h>

#include "internal/gitea/secretdb/mariadb_api.hpp"
#include "internal/gitea/secretdb/sql.hpp"

namespace hovrel::secretdb {

namespace {

// The Go driver Gitea uses sends packets up to this size.
constexpr unsigned long kMaxPacket = 64UL << 20;
constexpr int kConnectSliceMs = 50;

void libraryInit() {
  // mysql_init would do this on first use, but not safely from two threads.
  static std::once_flag once;
  std::call_once(once, [] { MariaDB().mysql_server_init(0, nullptr, nullptr); });
}

base::Error connError(MYSQL* m) {
  return base::Errorf("Error {}: {}", MariaDB().mysql_errno(m), MariaDB().mysql_error(m));
}
base::Error stmtError(MYSQL_STMT* s) {
  return base::Errorf("Error {}: {}", MariaDB().mysql_stmt_errno(s), MariaDB().mysql_stmt_error(s));
}

// An error the server sent about the statement itself: a refusal. The
// client library's own errors (2000-2999, 5000-5999) say the answer was
// lost; the server's that end the session or cut the statement short may
// come after the commit.
bool refusedByServer(unsigned code) {
  switch (code) {
    case ER_SERVER_SHUTDOWN:
    case ER_ABORTING_CONNECTION:
    case ER_NEW_ABORTING_CONNECTION:
    case ER_QUERY_INTERRUPTED:
    case ER_CONNECTION_KILLED:
    case ER_STATEMENT_TIMEOUT:
      return false;
    default:
      break;
  }
  if (code >= ER_NET_PACKET_TOO_LARGE && code <= ER_NET_WRITE_INTERRUPTED) return false;
  return (code >= 1000 && code < 2000) || (code >= 3000 && code < 5000);
}

// Drives a non-blocking connection attempt in slices, so that a server that
// accepts and never answers cannot hold the caller past its context.
base::Status awaitConnection(const base::Context& ctx, MYSQL* m, int status, MYSQL*& ret) {
  auto waited = std::chrono::steady_clock::now();
  while (status != 0) {
    short events = 0;
    if (status & MYSQL_WAIT_READ) events |= POLLIN;
    if (status & MYSQL_WAIT_WRITE) events |= POLLOUT;
    if (status & MYSQL_WAIT_EXCEPT) events |= POLLPRI;
    pollfd p{.fd = MariaDB().mysql_get_socket(m), .events = events};
    int ready = ::poll(&p, 1, kConnectSliceMs);
    if (auto err = ctx.Err()) return base::Fail(*err);
    if (ready < 0 && errno != EINTR) return base::Fail(base::Error::FromErrno(errno));
    int happened = 0;
    if (ready > 0) {
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) happened |= MYSQL_WAIT_READ;
      if (p.revents & (POLLOUT | POLLHUP | POLLERR)) happened |= MYSQL_WAIT_WRITE;
      if (p.revents & POLLPRI) happened |= MYSQL_WAIT_EXCEPT;
    } else if (status & MYSQL_WAIT_TIMEOUT) {
      auto limit = std::chrono::milliseconds(MariaDB().mysql_get_timeout_value_ms(m));
      if (std::chrono::steady_clock::now() - waited < limit) continue;
      happened = MYSQL_WAIT_TIMEOUT;
    } else {
      continue;
    }
    status = MariaDB().mysql_real_connect_cont(&ret, m, happened);
    waited = std::chrono::steady_clock::now();
  }
  return base::Ok();
}

// ctx is null for the helper connection that sends KILL QUERY: it runs on a
// thread of its own and is bounded by its time-out alone.
base::Result<MYSQL*> connectWith(const base::Context* ctx, const MySQLParams& p,
                                 std::optional<unsigned> timeoutSecs) {
  libraryInit();
  MYSQL* m = MariaDB().mysql_init(nullptr);
  if (m == nullptr) return base::Fail(base::Error("out of memory"));
  mysql_protocol_type proto = p.UnixSocket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  unsigned int localInfile = 0;
  MariaDB().mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
  MariaDB().mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  MariaDB().mysql_options(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &kMaxPacket);
  // A server must never be able to ask for a local file.
  MariaDB().mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &localInfile);
  if (timeoutSecs) MariaDB().mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &*timeoutSecs);
  const char* host = p.UnixSocket ? "localhost" : p.Host.c_str();
  const char* socket = p.UnixSocket ? p.Host.c_str() : nullptr;
  unsigned port = p.UnixSocket ? 0 : p.Port;
  MYSQL* ret = nullptr;
  if (ctx == nullptr) {
    ret = MariaDB().mysql_real_connect(m, host, p.User.c_str(), p.Password.c_str(), p.DBName.c_str(), port,
                                       socket, 0);
  } else {
    MariaDB().mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
    int status = MariaDB().mysql_real_connect_start(&ret, m, host, p.User.c_str(), p.Password.c_str(),
                                                    p.DBName.c_str(), port, socket, 0);
    if (auto st = awaitConnection(*ctx, m, status, ret); !st) {
      MariaDB().mysql_close(m);
      return base::Fail(st.error());
    }
  }
  if (ret == nullptr) {
    base::Error err = connError(m);
    MariaDB().mysql_close(m);
    return base::Fail(err);
  }
  return m;
}

// KILL QUERY has to come from a second connection, and opening one takes a
// round trip or more: it runs on a thread of its own so that whoever
// cancels is not held up, and the statement's owner waits for it.
class Killer {
 public:
  Killer(const base::Context& ctx, const MySQLParams& params, unsigned long threadId) {
    callback_.emplace(ctx.Token(), [this, &params, threadId] {
      std::lock_guard lock(mu_);
      thread_ = std::jthread([params, threadId] {
        auto m = connectWith(nullptr, params, 5);
        if (!m) return;
        std::string sql = "KILL QUERY " + std::to_string(threadId);
        MariaDB().mysql_real_query(*m, sql.data(), sql.size());
        MariaDB().mysql_close(*m);
      });
    });
  }
  ~Killer() {
    callback_.reset();
    std::lock_guard lock(mu_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::jthread thread_;
  std::optional<std::stop_callback<std::function<void()>>> callback_;
};

struct ParamBinds {
  std::vector<MYSQL_BIND> binds;
  std::vector<long long> ints;
  std::vector<unsigned long> lengths;
};

ParamBinds bindParams(std::span<const Param> params) {
  ParamBinds b;
  b.binds.resize(params.size());
  b.ints.resize(params.size());
  b.lengths.resize(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& bind = b.binds[i];
    std::memset(&bind, 0, sizeof bind);
    if (const auto* v = std::get_if<int64_t>(&params[i])) {
      b.ints[i] = *v;
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = &b.ints[i];
    } else {
      auto s = std::get<std::string_view>(params[i]);
      b.lengths[i] = s.size();
      bind.buffer_type = MYSQL_TYPE_STRING;
      bind.buffer = const_cast<char*>(s.data());
      bind.buffer_length = s.size();
      bind.length = &b.lengths[i];
    }
  }
  return b;
}

// Every column is fetched as text; ids are converted on reading.
class MariaDBRows : public Rows {
 public:
  MariaDBRows(const base::Context& ctx, MYSQL_STMT* stmt, std::unique_ptr<Killer> killer)
      : ctx_(ctx), stmt_(stmt), killer_(std::move(killer)) {
    unsigned n = MariaDB().mysql_stmt_field_count(stmt);
    cols_.resize(n);
    binds_.resize(n);
    for (unsigned i = 0; i < n; ++i) {
      cols_[i].buf.resize(256);
      MYSQL_BIND& b = binds_[i];
      std::memset(&b, 0, sizeof b);
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = cols_[i].buf.data();
      b.buffer_length = cols_[i].buf.size();
      b.length = &cols_[i].length;
      b.is_null = &cols_[i].isNull;
      b.error = &cols_[i].truncated;
    }
    bound_ = n == 0 || MariaDB().mysql_stmt_bind_result(stmt_, binds_.data()) == 0;
  }
  ~MariaDBRows() override {
    // Reads and drops what the server still sends of an unbuffered result;
    // a result read to its end needs no reset, which costs a round trip.
    MariaDB().mysql_stmt_free_result(stmt_);
    if (!done_) MariaDB().mysql_stmt_reset(stmt_);
  }

  base::Result<bool> Next() override {
    if (!bound_) return base::Fail(StatementError(ctx_, stmtError(stmt_)));
    if (done_) return false;
    int rc = MariaDB().mysql_stmt_fetch(stmt_);
    if (rc == MYSQL_NO_DATA) {
      done_ = true;
      return false;
    }
    if (rc == 1) return base::Fail(StatementError(ctx_, stmtError(stmt_)));
    for (size_t i = 0; i < cols_.size(); ++i) {
      Column& c = cols_[i];
      if (c.isNull || c.length <= c.buf.size()) continue;
      // Longer than the buffer: fetch the column again into one that fits,
      // and keep the bigger buffer for the rows after.
      c.buf.resize(c.length);
      MYSQL_BIND& b = binds_[i];
      b.buffer = c.buf.data();
      b.buffer_length = c.buf.size();
      if (MariaDB().mysql_stmt_fetch_column(stmt_, &b, static_cast<unsigned>(i), 0) != 0) {
        return base::Fail(StatementError(ctx_, stmtError(stmt_)));
      }
      if (MariaDB().mysql_stmt_bind_result(stmt_, binds_.data()) != 0) {
        return base::Fail(StatementError(ctx_, stmtError(stmt_)));
      }
    }
    return true;
  }

  base::Result<int64_t> Int64(int col) override {
    auto t = Text(col);
    if (!t) return base::Fail(t.error());
    if (!*t) return base::Failf("column {}: converting NULL to int64 is unsupported", col);
    std::string_view text = **t;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return base::Failf("column {}: converting \"{}\" to int64: invalid syntax", col, text);
    }
    return v;
  }

  base::Result<std::optional<std::string_view>> Text(int col) override {
    const Column& c = cols_.at(static_cast<size_t>(col));
    if (c.isNull) return std::nullopt;
    return std::optional<std::string_view>(std::string_view(c.buf.data(), c.length));
  }

 private:
  struct Column {
    std::vector<char> buf;
    unsigned long length = 0;
    my_bool isNull = 0;
    my_bool truncated = 0;
  };

  base::Context ctx_;
  MYSQL_STMT* stmt_;
  std::unique_ptr<Killer> killer_;
  std::vector<Column> cols_;
  std::vector<MYSQL_BIND> binds_;
  bool bound_ = false;
  bool done_ = false;
};

class MariaDBConn : public Conn {
 public:
  explicit MariaDBConn(MySQLParams p) : params_(std::move(p)) {}
  ~MariaDBConn() override { (void)Close(); }

  std::string Placeholder(int) const override { return "?"; }

  base::Status Ping(const base::Context& ctx) override {
    if (auto st = ctx.Check(); !st) return st;
    if (conn_ == nullptr) {
      auto m = connectWith(&ctx, params_, std::nullopt);
      if (!m) return base::Fail(m.error());
      conn_ = *m;
    }
    Killer killer(ctx, params_, MariaDB().mysql_thread_id(conn_));
    if (MariaDB().mysql_ping(conn_) != 0) return base::Fail(StatementError(ctx, connError(conn_)));
    return base::Ok();
  }

  base::Result<std::unique_ptr<Rows>> Query(const base::Context& ctx, const std::string& sql,
                                            std::span<const Param> params) override {
    auto stmt = execute(ctx, sql, params);
    if (!stmt) return base::Fail(stmt.error());
    return std::unique_ptr<Rows>(std::make_unique<MariaDBRows>(ctx, stmt->first, std::move(stmt->second)));
  }

  base::Result<int64_t> Exec(const base::Context& ctx, const std::string& sql,
                             std::span<const Param> params) override {
    auto stmt = execute(ctx, sql, params);
    if (!stmt) return base::Fail(stmt.error());
    auto n = static_cast<int64_t>(MariaDB().mysql_stmt_affected_rows(stmt->first));
    MariaDB().mysql_stmt_free_result(stmt->first);
    return n;
  }

  // One statement for all rows: the id picks its text by position,
  // ELT(FIELD(id, id1, id2, ...), text1, text2, ...). MySQL has no
  // UPDATE ... FROM, and a join with the pairs as a derived table makes the
  // server build an on-disk temporary table for every batch.
  base::Status UpdateRows(const base::Context& ctx, std::string_view table, std::string_view idCol,
                          std::string_view col, std::span<const IDText> rows) override {
    // FIELD searches its list from the start for every row: past a few
    // hundred rows a statement costs more in searching than it saves in
    // round trips. And a statement must stay well below the server's
    // max_allowed_packet (16 MiB by default); a single row bigger than the
    // budget goes alone, as Gitea itself wrote it.
    constexpr size_t kRowsPerStatement = 200;
    constexpr size_t kBytesPerStatement = 4 << 20;
    while (!rows.empty()) {
      size_t n = 0;
      size_t bytes = 0;
      while (n < rows.size() && n < kRowsPerStatement &&
             (n == 0 || bytes + rows[n].Text.size() <= kBytesPerStatement)) {
        bytes += rows[n++].Text.size();
      }
      if (auto st = updateStatement(ctx, table, idCol, col, rows.first(n)); !st) return st;
      rows = rows.subspan(n);
    }
    return base::Ok();
  }

  std::string_view LockingRead() const override { return " LOCK IN SHARE MODE"; }
  base::Status Begin(const base::Context& ctx) override { return plain(ctx, "START TRANSACTION"); }

  base::Status Commit(const base::Context& ctx) override {
    if (auto st = ctx.Check(); !st) return st;
    if (conn_ == nullptr) return base::Fail(base::Error("sql: database is closed"));
    Killer killer(ctx, params_, MariaDB().mysql_thread_id(conn_));
    if (MariaDB().mysql_real_query(conn_, "COMMIT", 6) == 0) return base::Ok();
    const unsigned code = MariaDB().mysql_errno(conn_);
    base::Error err = StatementError(ctx, connError(conn_));
    if (!refusedByServer(code) || ctx.Err()) return base::Fail(CommitOutcomeUnknown(err));
    return base::Fail(err);
  }
  base::Status Rollback() override {
    auto st = plain(base::Context::Background(), "ROLLBACK");
    // The server rolls back what is left of the transaction when the
    // connection ends.
    if (!st) (void)Close();
    return st;
  }

  base::Status Close() override {
    for (auto& [sql, stmt] : stmts_) MariaDB().mysql_stmt_close(stmt);
    stmts_.clear();
    if (conn_ != nullptr) MariaDB().mysql_close(conn_);
    conn_ = nullptr;
    return base::Ok();
  }

 private:
  base::Status updateStatement(const base::Context& ctx, std::string_view table, std::string_view idCol,
                               std::string_view col, std::span<const IDText> rows) {
    std::string marks;
    for (size_t i = 0; i < rows.size(); ++i) marks += i == 0 ? "?" : ", ?";
    std::string sql = fmt::format("UPDATE {0} SET {1} = ELT(FIELD({2}, {3}), {3}) WHERE {2} IN ({3})", table, col,
                                  idCol, marks);
    std::vector<Param> params;
    params.reserve(3 * rows.size());
    for (const IDText& r : rows) params.emplace_back(r.ID);
    for (const IDText& r : rows) params.emplace_back(r.Text);
    for (const IDText& r : rows) params.emplace_back(r.ID);
    auto n = Exec(ctx, sql, params);
    if (!n) return base::Fail(n.error());
    return base::Ok();
  }

  base::Status plain(const base::Context& ctx, std::string_view sql) {
    if (auto st = ctx.Check(); !st) return st;
    if (conn_ == nullptr) return base::Fail(base::Error("sql: database is closed"));
    Killer killer(ctx, params_, MariaDB().mysql_thread_id(conn_));
    if (MariaDB().mysql_real_query(conn_, sql.data(), sql.size()) != 0) {
      return base::Fail(StatementError(ctx, connError(conn_)));
    }
    return base::Ok();
  }

  // The prepared statement for sql, prepared on first use.
  base::Result<MYSQL_STMT*> statement(const base::Context& ctx, const std::string& sql) {
    if (auto st = ctx.Check(); !st) return base::Fail(st.error());
    if (conn_ == nullptr) return base::Fail(base::Error("sql: database is closed"));
    MYSQL_STMT*& stmt = stmts_[sql];
    if (stmt == nullptr) {
      stmt = MariaDB().mysql_stmt_init(conn_);
      if (stmt == nullptr) {
        stmts_.erase(sql);
        return base::Fail(StatementError(ctx, connError(conn_)));
      }
      if (MariaDB().mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
        base::Error err = stmtError(stmt);
        MariaDB().mysql_stmt_close(stmt);
        stmts_.erase(sql);
        return base::Fail(StatementError(ctx, err));
      }
    }
    return stmt;
  }

  base::Result<std::pair<MYSQL_STMT*, std::unique_ptr<Killer>>> execute(const base::Context& ctx,
                                                                        const std::string& sql,
                                                                        std::span<const Param> params) {
    auto stmt = statement(ctx, sql);
    if (!stmt) return base::Fail(stmt.error());
    auto killer = std::make_unique<Killer>(ctx, params_, MariaDB().mysql_thread_id(conn_));
    ParamBinds b = bindParams(params);
    if ((!params.empty() && MariaDB().mysql_stmt_bind_param(*stmt, b.binds.data()) != 0) ||
        MariaDB().mysql_stmt_execute(*stmt) != 0) {
      base::Error err = stmtError(*stmt);
      MariaDB().mysql_stmt_reset(*stmt);
      return base::Fail(StatementError(ctx, err));
    }
    return std::pair{*stmt, std::move(killer)};
  }

  MySQLParams params_;
  MYSQL* conn_ = nullptr;
  std::map<std::string, MYSQL_STMT*, std::less<>> stmts_;
};

}  // namespace

base::Result<std::unique_ptr<Conn>> OpenMySQL(const MySQLParams& p) {
  if (auto st = LoadMariaDB(); !st) return base::Fail(st.error());
  return std::unique_ptr<Conn>(std::make_unique<MariaDBConn>(p));
}

}  // namespace hovrel::secretdb

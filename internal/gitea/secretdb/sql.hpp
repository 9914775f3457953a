#pragma once
// The small SQL layer under the database component: one open connection per
// engine, statements with bound parameters only, result sets read one row at
// a time so that no value outlives its row. Internal to this folder.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace hovrel::secretdb {

using Param = std::variant<int64_t, std::string_view>;

struct IDText {
  int64_t ID;
  std::string_view Text;
};

class Rows {
 public:
  virtual ~Rows() = default;
  // False after the last row; an error when reading the next row failed.
  virtual base::Result<bool> Next() = 0;
  virtual base::Result<int64_t> Int64(int col) = 0;
  // nullopt for NULL. The text stays valid until the next call of Next.
  virtual base::Result<std::optional<std::string_view>> Text(int col) = 0;
};

// One connection; not for use by two threads at once. Every statement is
// bounded by the context: ending it interrupts the statement on the server.
class Conn {
 public:
  virtual ~Conn() = default;
  // The n-th parameter (from 1) in the engine's own syntax.
  virtual std::string Placeholder(int n) const = 0;
  virtual base::Status Ping(const base::Context& ctx) = 0;
  // The Rows must be gone before the next statement.
  virtual base::Result<std::unique_ptr<Rows>> Query(const base::Context& ctx, const std::string& sql,
                                                    std::span<const Param> params) = 0;
  // The number of rows changed.
  virtual base::Result<int64_t> Exec(const base::Context& ctx, const std::string& sql,
                                     std::span<const Param> params) = 0;
  // What "UPDATE table SET col = <text> WHERE idCol = <id>" does for each
  // pair, in as few statements and round trips as the engine allows, every
  // id and text a bound parameter. The names are fixed identifiers of the
  // caller's, never anything read from outside; no id appears twice.
  virtual base::Status UpdateRows(const base::Context& ctx, std::string_view table, std::string_view idCol,
                                  std::string_view col, std::span<const IDText> rows) = 0;
  // What a SELECT ends with to wait for every other transaction that wrote
  // its rows and then read what that transaction left; empty where no other
  // session can be writing them (SQLite, whose file this process alone had
  // open).
  virtual std::string_view LockingRead() const = 0;
  virtual base::Status Begin(const base::Context& ctx) = 0;
  // An error also when the server ended the transaction without committing.
  // When COMMIT went out and no definite answer came back, the error is
  // marked ErrCommitOutcomeUnknown (CommitOutcomeUnknown): the transaction
  // may have committed. Only an error the server sent on a session that
  // stays usable, or one found before the statement went out, says for
  // certain that it did not.
  virtual base::Status Commit(const base::Context& ctx) = 0;
  // When the rollback fails, the connection is closed, which ends the
  // transaction on the server, and every later statement fails.
  virtual base::Status Rollback() = 0;
  virtual base::Status Close() = 0;
};

// The error of a statement that failed: the context's own when it ended
// meanwhile, so that callers can tell a cancellation from a server fault.
base::Error StatementError(const base::Context& ctx, base::Error engineError);

// engineError, same text, marked ErrCommitOutcomeUnknown.
base::Error CommitOutcomeUnknown(const base::Error& engineError);

struct SQLiteParams {
  std::string Path;
};
base::Result<std::unique_ptr<Conn>> OpenSQLite(const SQLiteParams& p);

struct PostgresParams {
  std::string Host;
  std::optional<std::string> Port;
  std::string DBName;
  std::string User;
  std::string Password;
  std::string SSLMode;
  std::string Options;  // startup options ("-c search_path=...")
};
// The server engines connect on the first Ping, within the context's
// deadline when it has one.
base::Result<std::unique_ptr<Conn>> OpenPostgres(const PostgresParams& p);

struct MySQLParams {
  bool UnixSocket = false;
  std::string Host;   // host name or socket path
  unsigned Port = 0;  // 0: the client's default
  std::string User;
  std::string Password;
  std::string DBName;
};
base::Result<std::unique_ptr<Conn>> OpenMySQL(const MySQLParams& p);

}  // namespace hovrel::secretdb

#pragma once
// Every SQLite function this component calls, as one table.

#include <sqlite3.h>

#include "internal/base/error.hpp"

namespace hovrel::secretdb {

#define HOVREL_SQLITE_FUNCS(X) \
  X(sqlite3_open_v2)           \
  X(sqlite3_close_v2)          \
  X(sqlite3_errmsg)            \
  X(sqlite3_errstr)            \
  X(sqlite3_busy_timeout)      \
  X(sqlite3_prepare_v2)        \
  X(sqlite3_finalize)          \
  X(sqlite3_reset)             \
  X(sqlite3_clear_bindings)    \
  X(sqlite3_bind_int64)        \
  X(sqlite3_bind_text)         \
  X(sqlite3_step)              \
  X(sqlite3_column_type)       \
  X(sqlite3_column_int64)      \
  X(sqlite3_column_text)       \
  X(sqlite3_column_bytes)      \
  X(sqlite3_changes64)         \
  X(sqlite3_exec)              \
  X(sqlite3_interrupt)         \
  X(sqlite3_get_autocommit)

struct SQLiteAPI {
#define HOVREL_DECLARE_FUNC(name) decltype(&::name) name = nullptr;
  HOVREL_SQLITE_FUNCS(HOVREL_DECLARE_FUNC)
#undef HOVREL_DECLARE_FUNC
};

// Opens libsqlite3 the first time a connection needs it (see
// base/dynlib.hpp); later calls return the first outcome. The error names
// the library and what the loader said.
base::Status LoadSQLite();

// The bound functions. Only code reached through a connection opened after
// LoadSQLite() succeeded may call it.
const SQLiteAPI& SQLite();

}  // namespace hovrel::secretdb

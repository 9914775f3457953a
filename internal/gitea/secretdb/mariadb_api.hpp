#pragma once
// Every MariaDB Connector/C function this component calls, as one table.

#include <mysql.h>

#include "internal/base/error.hpp"

namespace hovrel::secretdb {

#define HOVREL_MARIADB_FUNCS(X) \
  X(mysql_server_init)          \
  X(mysql_init)                 \
  X(mysql_options)              \
  X(mysql_real_connect)         \
  X(mysql_real_connect_start)   \
  X(mysql_real_connect_cont)    \
  X(mysql_get_socket)           \
  X(mysql_get_timeout_value_ms) \
  X(mysql_close)                \
  X(mysql_error)                \
  X(mysql_errno)                \
  X(mysql_ping)                 \
  X(mysql_thread_id)            \
  X(mysql_real_query)           \
  X(mysql_stmt_init)            \
  X(mysql_stmt_prepare)         \
  X(mysql_stmt_bind_param)      \
  X(mysql_stmt_execute)         \
  X(mysql_stmt_bind_result)     \
  X(mysql_stmt_fetch)           \
  X(mysql_stmt_fetch_column)    \
  X(mysql_stmt_free_result)     \
  X(mysql_stmt_reset)           \
  X(mysql_stmt_close)           \
  X(mysql_stmt_error)           \
  X(mysql_stmt_errno)           \
  X(mysql_stmt_affected_rows)   \
  X(mysql_stmt_field_count)

struct MariaDBAPI {
#define HOVREL_DECLARE_FUNC(name) decltype(&::name) name = nullptr;
  HOVREL_MARIADB_FUNCS(HOVREL_DECLARE_FUNC)
#undef HOVREL_DECLARE_FUNC
};

// Opens libmariadb the first time a connection needs it (see
// base/dynlib.hpp); later calls return the first outcome. The error names
// the library and what the loader said.
base::Status LoadMariaDB();

// The bound functions. Only code reached through a connection opened after
// LoadMariaDB() succeeded may call it.
const MariaDBAPI& MariaDB();

}  // namespace hovrel::secretdb

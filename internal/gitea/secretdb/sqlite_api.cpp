#include "internal/gitea/secretdb/sqlite_api.hpp"

#include <cstdio>
#include <cstdlib>

#include "internal/base/dynlib.hpp"

namespace hovrel::secretdb {

namespace {

base::Result<SQLiteAPI> bind() {
  static const base::DynLib lib({HOVREL_SQLITE_SONAME});
  SQLiteAPI api;
#define HOVREL_BIND_FUNC(name) \
  if (auto st = lib.Bind(api.name, #name); !st) return base::Fail(st.error());
  HOVREL_SQLITE_FUNCS(HOVREL_BIND_FUNC)
#undef HOVREL_BIND_FUNC
  return api;
}

const base::Result<SQLiteAPI>& table() {
  static const base::Result<SQLiteAPI> api = bind();
  return api;
}

}  // namespace

base::Status LoadSQLite() {
  if (const auto& api = table(); !api) return base::Fail(api.error());
  return base::Ok();
}

const SQLiteAPI& SQLite() {
  const auto& api = table();
  if (!api) {
    // Every path to a call runs through a connection, and opening one loads
    // the library first: getting here is a bug, and calling through a null
    // table would be worse than stopping.
    std::fprintf(stderr, "secretdb: libsqlite3 used without loading it: %s\n", api.error().Message().c_str());
    std::abort();
  }
  return *api;
}

}  // namespace hovrel::secretdb

#include "internal/gitea/secretdb/sqlite_api.hpp"

namespace hovrel::secretdb {

const SQLiteAPI& SQLite() {
#define HOVREL_LINKED_FUNC(name) &::name,
  static const SQLiteAPI api{HOVREL_SQLITE_FUNCS(HOVREL_LINKED_FUNC)};
#undef HOVREL_LINKED_FUNC
  return api;
}

}  // namespace hovrel::secretdb

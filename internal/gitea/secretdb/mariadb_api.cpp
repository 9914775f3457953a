/*
 * Fills and hands out one shared MariaDB function table.
 */
#include "internal/gitea/secretdb/mariadb_api.hpp"

namespace hovrel::secretdb {

const MariaDBAPI& MariaDB() {
#define HOVREL_LINKED_FUNC(name) &::name,
  // The list declaring the members also orders these addresses.
  static const MariaDBAPI api{HOVREL_MARIADB_FUNCS(HOVREL_LINKED_FUNC)};
#undef HOVREL_LINKED_FUNC
  return api;
}

}  // namespace hovrel::secretdb

/*
 * Builds the table of directly linked libpq functions once and hands it out.
 */
#include "internal/gitea/secretdb/pq_api.hpp"

namespace hovrel::secretdb {

const PQAPI& PQ() {
#define HOVREL_LINKED_FUNC(name) &::name,
  static const PQAPI api{HOVREL_PQ_FUNCS(HOVREL_LINKED_FUNC)};
#undef HOVREL_LINKED_FUNC
  return api;
}

}  // namespace hovrel::secretdb

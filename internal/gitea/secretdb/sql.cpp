#include "internal/gitea/secretdb/sql.hpp"

namespace hovrel::secretdb {

base::Error StatementError(const base::Context& ctx, base::Error engineError) {
  if (auto err = ctx.Err()) return *err;
  return engineError;
}

}  // namespace hovrel::secretdb

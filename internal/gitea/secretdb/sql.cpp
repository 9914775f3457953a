/*
 * Shapes the errors that failed statements and commits report.
 */
#include "internal/gitea/secretdb/sql.hpp"

#include "internal/gitea/secretdb/secretdb.hpp"

namespace hovrel::secretdb {

base::Error StatementError(const base::Context& ctx, base::Error engineError) {
  // Comes first because an interrupted statement also fails with an engine error.
  if (auto err = ctx.Err()) return *err;
  return engineError;
}

// SQLite's Commit uses this only once no transaction is open.
base::Error CommitOutcomeUnknown(const base::Error& engineError) {
  return engineError.Wrap(ErrCommitOutcomeUnknown, engineError.Message());
}

}  // namespace hovrel::secretdb

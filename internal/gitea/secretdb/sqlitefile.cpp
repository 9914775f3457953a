#include "internal/gitea/secretdb/sqlitefile.hpp"

#include "internal/base/dir.hpp"

namespace hovrel::secretdb {

base::Status checkSQLiteFile(const std::string& path) {
  auto f = base::OpenRegularFile(path);
  if (f || f.error().IsNotFound()) return base::Ok();
  return base::Failf("secretdb: opening sqlite3 {}: {}", path, f.error());
}

}  // namespace hovrel::secretdb

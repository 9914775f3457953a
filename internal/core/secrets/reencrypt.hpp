#pragma once
// The SECRET_KEY rotation that moves Gitea's encrypted rows to the new key in
// the same run: Gitea stopped, the SQLite file copied, secrets, key file and
// app.ini written, the rows re-encrypted in one transaction, Gitea started;
// every failure after the stop undone as far as the run got.

#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/core/operation.hpp"
#include "internal/core/secrets/keysource.hpp"
#include "internal/core/secrets/options.hpp"
#include "internal/ports/secretdb.hpp"
#include "internal/secrets/secrets.hpp"

namespace hovrel::core {

// The SQLite file's sidecars, in the order they are copied and put back.
inline constexpr const char* kSQLiteSidecars[] = {"-wal", "-shm"};

// What backupSQLiteFile copied in this run: a copy left by an earlier run
// must not be put back over a sidecar that did not exist at this backup.
struct sqliteCopies {
  std::string Backup;             // "<file>.reencrypt-bak"
  std::vector<std::string> Sidecars;  // suffixes whose copy this run made
};

// Copies the database file and each sidecar that exists to "<path>.reencrypt-bak",
// each a new root-only file; stale copies (of every sidecar) are removed first.
base::Result<sqliteCopies> backupSQLiteFile(const std::string& file);

// Puts the copies back, each through a temporary file beside the database
// with the owner and mode of the file it replaces; a sidecar this run did
// not copy is removed.
base::Status restoreSQLiteFile(const std::string& file, const sqliteCopies& copies);

struct reencryptRollbackState {
  std::string SecretsBackup;
  std::string AppINIBackup;  // also where the write phase reads [database] from
  std::string URIPath;
  std::string URIBackup;
  bool Committed = false;
  std::string DBPath;
  bool IsSQLite = false;
  sqliteCopies Copies;
  std::vector<secretdb::RowRef> Rows;
  std::string OldKey;
  std::string NewKey;
};

// Undo steps: each failure is one warning, and they never stop. Each takes
// its own context: after a cancel they must still put files back and start
// Gitea.
void restartGiteaBestEffort(Op& op, const base::Context& ctx);
void reencryptRollbackSecretsOnly(Op& op, const base::Context& ctx, const std::string& secretsBackup,
                                  const std::optional<secretKeyURIWrite>& keyFile);
void reencryptRollback(Op& op, const base::Context& ctx, const reencryptRollbackState& st);

// The whole rotation from the version gate on; returns the Done summary.
base::Result<std::string> runReencryptRotation(Op& op, const SecretsRotateOpts& opts,
                                               const secrets::Secrets& fresh,
                                               const WallClock& now = std::chrono::system_clock::now);

}  // namespace hovrel::core

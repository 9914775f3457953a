#pragma once
// The SECRET_KEY rotation that moves Gitea's encrypted rows to the new key in
// the same run: Gitea stopped, the SQLite file copied, secrets, key file and
// app.ini written, the rows re-encrypted in one transaction, Gitea started;
// every failure after the stop undone as far as the run got. Also its dry
// run, which reads the rows and changes nothing.

#include <chrono>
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

// Puts the copies back, each with the owner and mode of the file it
// replaces; a sidecar this run did not copy is removed. What stands at a
// copy's name must still be root's regular file with one name: the service
// account owns the directory and could have put anything there. Every copy
// is first written to a temporary file beside its target and only then
// renamed over it: a failure (a full disk, a copy gone) before the renames
// leaves the database as it was, for the rollback to reverse through the
// database.
base::Status restoreSQLiteFile(const std::string& file, const sqliteCopies& copies);

struct reencryptRollbackState {
  std::string SecretsBackup;  // set once the new secrets file is written
  std::string AppINIBackup;  // also where the write phase reads [database] from
  bool AppINIWritten = false;
  std::string URIPath;
  std::string URIBackup;
  std::string KeyCopy;  // the new key's copy in the state directory, once written
  bool Committed = false;
  // The COMMIT went out, no definite answer came back, and reading the rows
  // again has not shown whether it took: why. The rows may be under either key.
  std::optional<base::Error> CommitUnsettled;
  bool ReadAgain = false;  // the rows could not be read then: worth another try
  std::string DBPath;
  bool IsSQLite = false;
  sqliteCopies Copies;
  std::vector<secretdb::RowRef> Rows;
  std::string OldKey;
  std::string NewKey;
  std::optional<base::Error> Failure;  // what the run failed with, once it has
};

// "<state dir>/reencrypt-new-secret-key-<UTC yyyymmddThhmmssZ>": the new
// SECRET_KEY, root-only, from before the commit until the run ends with every
// row under the key app.ini names.
std::string reencryptKeyCopyPath(const std::string& stateDir, std::chrono::system_clock::time_point now);

// Marks an undo's cause when a COMMIT got no definite answer and the rows
// did not show whether it took: they may be under either key.
inline constexpr base::Sentinel ErrRowsUnsettled{"core: reencrypt: the rows may be under either SECRET_KEY"};

// Undo steps: each failure is one warning, and they never stop. Each takes
// its own context: after a cancel they must still put files back and start
// Gitea.
// Gitea is down whenever this runs (the run stopped it), so it is started,
// not restarted; the warnings say "restarting" because to the operator the
// service comes back after the run took it down.
void startGiteaBestEffort(Op& op, const base::Context& ctx);
void reencryptRollbackSecretsOnly(Op& op, const base::Context& ctx, const std::string& secretsBackup,
                                  const std::optional<secretKeyURIWrite>& keyFile);
// The full undo. When the committed rows cannot be brought back to the old
// key, the files stay as the run wrote them, so that Gitea keeps the key the
// data is under, Gitea is restarted on it, and the cause is returned. When
// it cannot be told whether the move back took, the files go back, and the
// cause returned is marked ErrRowsUnsettled.
base::Status reencryptRollback(Op& op, const base::Context& ctx, const reencryptRollbackState& st);

// Stage "dry-run classify": what a re-encryption would move, as log lines;
// the Done summary, with nothing changed.
base::Result<std::string> runReencryptDryRun(Op& op, const secrets::Secrets& fresh);

// The whole rotation from the version gate on; returns the Done summary.
base::Result<std::string> runReencryptRotation(Op& op, const SecretsRotateOpts& opts,
                                               const secrets::Secrets& fresh,
                                               const WallClock& now = std::chrono::system_clock::now);

}  // namespace hovrel::core

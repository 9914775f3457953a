#pragma once
// The SECRET_KEY rotation that moves Gitea's encrypted rows to the new key in
// the same run: every value read through the key gate, Gitea stopped and the
// values read again, the SQLite file copied, secrets, key file and app.ini
// written, the rows re-encrypted in one transaction, Gitea started and the
// values read once more; every failure after the stop undone as far as the
// run got. The plain SECRET_KEY rotation is the same run with nothing to
// move. Also the dry run, which reads the rows and changes nothing.

#include <chrono>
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

// The SQLite file's sidecars, in the order they are copied and put back: a
// hot "-journal" (left by a writer killed in a transaction) belongs to the
// database as much as a "-wal" does.
inline constexpr const char* kSQLiteSidecars[] = {"-wal", "-shm", "-journal"};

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
// replaces; a sidecar this run did not copy goes. What stands at a copy's
// name must still be root's regular file with one name: the service account
// owns the directory and could have put anything there. Every copy is first
// written to a temporary file beside its target; then the database file and
// every sidecar there is renamed aside, the copies are renamed into place,
// and only then are the set-aside files removed. A failure before the last
// step (a full disk, a copy gone, a rename refused) renames back what had
// moved, so the database is either restored whole or as it was: never the
// old file with a sidecar of the new state, which SQLite would replay.
// Before the first rename, record (in root's state directory,
// sqliteputback.hpp) names every staged copy and every file set aside, so
// that a kill between two renames leaves nothing under a name no one knows.
base::Status restoreSQLiteFile(const std::string& file, const sqliteCopies& copies, const std::string& record);

// "<state dir>/reencrypt-new-secret-key-<UTC yyyymmddThhmmssZ>": the new
// SECRET_KEY, root-only, from before the commit until the run ends with every
// row under the key app.ini names.
std::string reencryptKeyCopyPath(const std::string& stateDir, std::chrono::system_clock::time_point now);

// Stage "dry-run classify": what a re-encryption would move, as log lines;
// the Done summary, with nothing changed.
base::Result<std::string> runReencryptDryRun(Op& op, const secrets::Secrets& fresh);

// The whole rotation from the version gate on; returns the Done summary.
base::Result<std::string> runReencryptRotation(Op& op, const SecretsRotateOpts& opts,
                                               const secrets::Secrets& fresh,
                                               const WallClock& now = std::chrono::system_clock::now);

// The rotation without --reencrypt, once its guard read the database: the
// same run from "stop gitea" on, moving no value. A value under the old key
// refuses it there as in the guard, unless opts.OrphanAck lets it stay
// under the old key, which stays kept.
base::Result<std::string> runPlainSecretKeyRotation(Op& op, const SecretsRotateOpts& opts,
                                                    const secrets::Secrets& fresh,
                                                    const WallClock& now = std::chrono::system_clock::now);

}  // namespace hovrel::core

#pragma once
// Whether a restore would change the SECRET_KEY Gitea runs with, or the
// database it reads. A backup taken before a re-encrypting rotation holds
// the key from before it; put back over values under the new key, it would
// leave them under a key that, once the restore's safety copy is gone, is
// stored nowhere. Such a restore goes through the key gate
// (secrets/keygate.hpp): the database the restored app.ini names is read
// under every key the host knows, and a value under any key but the one
// Gitea would run with refuses the restore.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/core/backup/manifest.hpp"
#include "internal/core/operation.hpp"
#include "internal/core/secrets/keygate.hpp"

namespace hovrel::core {

class Core;

// What the restore changes of the key and the database Gitea reads.
struct restoreKeyChange {
  // The app.ini in force after the restore: the backup's copy, or the live
  // one when the backup holds none.
  std::string AppINI;
  // There is no app.ini on the host now: no key is in force.
  bool NoAppINI = false;
  // The key Gitea runs with now (when there is an app.ini) and the one it
  // would run with after the restore, each as far as it could be read.
  base::Result<std::string> Live;
  base::Result<std::string> Restored;
  // The restored app.ini names another database than the live one.
  bool OtherDatabase = false;
  // Keys the backup holds besides (its secrets file's), tried and kept too.
  std::vector<knownKey> Others;
  // The restored app.ini names a SQLite file that is not there yet: Gitea
  // has never run on it, and no value can be under another key.
  bool NoDatabaseYet = false;
};

// What the restore of the backup id at dir would change: none when the key
// and the database stay as they are, or when neither the host nor the
// backup has an app.ini.
std::optional<restoreKeyChange> restoreKeyChangeOf(const Core& c, const std::string& id,
                                                   const std::filesystem::path& dir, const backupManifest& m);

// The key gate for the change: the findings when no value is under another
// key than the restored one (said in a log line on the first look);
// otherwise the refusal naming the backup. Gitea must be stopped for the
// answer to hold until the restore is done: again is that second look.
// Every key in play is kept first, also where there is no database to read.
base::Result<keyGateFindings> passRestoreKeyGate(Op& op, const std::string& id, const restoreKeyChange& k,
                                                 bool again);

}  // namespace hovrel::core

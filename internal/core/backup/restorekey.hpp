#pragma once
// Whether a restore would change the SECRET_KEY under Gitea's encrypted
// values. A backup taken before a re-encrypting rotation holds the key from
// before it; put back over values under the new key, it would leave them
// under a key that, once the restore's safety copy is gone, is stored
// nowhere. Only a rotation with re-encryption may change the key under them.

#include <filesystem>
#include <optional>
#include <string>

#include "internal/base/error.hpp"
#include "internal/core/backup/manifest.hpp"
#include "internal/core/operation.hpp"

namespace hovrel::core {

class Core;

// The key Gitea runs with now and the one it would run with after the
// restore, each as far as it could be read.
struct restoreKeyChange {
  base::Result<std::string> Live;
  base::Result<std::string> Restored;
};

// What the restore of the backup at dir would do to the SECRET_KEY the
// Core's app.ini names (inline, or through a key file, which an item of the
// backup may replace too): none when it stays as it is, or when there is no
// app.ini on the host to read, so no key to lose.
std::optional<restoreKeyChange> secretKeyChange(const Core& c, const std::filesystem::path& dir,
                                                const backupManifest& m);

// Ok when Gitea's database holds no value under the live key, so that the
// change loses nothing (said in a log line when narrate is set); otherwise
// the refusal naming the count. Gitea must be stopped for the answer to
// hold until the restore is done.
base::Status checkKeyChangeOverValues(Op& op, const std::string& id, const restoreKeyChange& k, bool narrate);

}  // namespace hovrel::core

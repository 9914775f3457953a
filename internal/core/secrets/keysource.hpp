#pragma once
// Where the running Gitea takes its SECRET_KEY from, the SECRET_KEY_URI key
// file a rotation rewrites, and the write-and-apply step every plain secret
// rotation ends with. The steps run on the rotation's worker and narrate
// through its Op.

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "internal/base/error.hpp"
#include "internal/config/document.hpp"
#include "internal/core/operation.hpp"
#include "internal/core/secrets/options.hpp"
#include "internal/secrets/secrets.hpp"

namespace hovrel::core {

class Core;

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct secretKeyOrigin {
  std::string Value;
  bool FromURI = false;
  std::string URIPath;  // empty unless FromURI
};

struct secretKeyURIWrite {
  std::string URIPath;
  std::string URIBackup;
};

// The secret in force at [section] key / uriKey as Gitea resolves it, without
// the built-in fallback. Errors carry no component prefix.
base::Result<secretKeyOrigin> loadGiteaSecretResolved(const config::Document& doc, std::string_view section,
                                                      std::string_view uriKey, std::string_view key);
base::Result<std::string> loadGiteaSecret(const config::Document& doc, std::string_view section,
                                          std::string_view uriKey, std::string_view key);

// [security] SECRET_KEY of the Core's app.ini, Gitea's fallback when unset.
base::Result<secretKeyOrigin> currentGiteaSecretKeyOrigin(const Core& c);
base::Result<std::string> currentGiteaSecretKey(const Core& c);

// The UTC time as yyyymmddThhmmssZ, as backup names carry it.
std::string utcStamp(std::chrono::system_clock::time_point now);
// "<file>.<UTC yyyymmddThhmmssZ>.bak".
std::string secretKeyBackupName(const std::string& path, std::chrono::system_clock::time_point now);
base::Result<std::string> backupSecretKeyURIFile(const std::string& path,
                                                 std::chrono::system_clock::time_point now);
base::Status writeSecretKeyURIFileAtomic(const std::string& path, std::string_view data);

// Refuses a key file whose replacement root could be steered by the account
// that can edit app.ini: a link, no regular file, more than one name, a
// foreign owner, or a place outside the app.ini directory and the work
// directory.
base::Status checkSecretKeyURIFile(const Core& c, const std::string& path);

base::Result<secretKeyURIWrite> writeNewSecretKeyURIFile(const Core& c, const secretKeyOrigin& origin,
                                                         const std::string& newKey,
                                                         const WallClock& now);

// Undo steps: each failure is one "rotate: " warning, and they never stop.
void rollbackSecretKeyURIFile(Op& op, const std::string& path, const std::string& backup);
void restartGiteaAfterURIRollback(Op& op, const base::Context& ctx);
void rollbackSecretsINIOnly(Op& op, const std::string& backup);

// "<path>.bak"; empty when there is no secrets file.
base::Result<std::string> backupSecretsINI(const std::string& path);
base::Status restoreSecretsINI(const std::string& backup, const std::string& path);

std::map<std::string, std::string> mergeSecretVars(const std::map<std::string, std::string>& vars,
                                                   const secrets::Secrets& s);

// Writes the new secrets (and the key file where SECRET_KEY lives in one),
// then runs the template apply with the secrets as variables, relaying its
// events; its Done summary is returned as this operation's own. What this
// step wrote is registered with the operation's undo, which puts it back
// when the operation fails.
base::Result<std::string> writeSecretsAndApply(Op& op, const SecretsRotateOpts& opts,
                                               const secrets::Secrets& fresh,
                                               const WallClock& now = std::chrono::system_clock::now);

}  // namespace hovrel::core

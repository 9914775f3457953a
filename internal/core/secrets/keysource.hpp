#pragma once
// Where the running Gitea takes its SECRET_KEY from, the SECRET_KEY_URI key
// file a rotation rewrites, the secrets file's backup and restore, and the
// secrets as template variables. The steps run on the rotation's worker and
// narrate through its Op.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/document.hpp"
#include "internal/core/operation.hpp"
#include "internal/core/secrets/options.hpp"
#include "internal/secrets/secrets.hpp"

namespace hovrel::core {

class Core;

using WallClock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr base::Sentinel kKeyFileIsLink{"the key file is a symbolic link"};

struct secretKeyOrigin {
  std::string Value;
  bool FromURI = false;
  std::string URIPath;  // empty unless FromURI
};

struct secretKeyURIWrite {
  std::string URIPath;
  std::string URIBackup;
};

// Reads the file a *_URI key names; by default the host's file through the
// layer (regularfile.hpp).
using secretFileReader = std::function<base::Result<std::string>(const std::string& path)>;

// The secret in force at [section] key / uriKey as Gitea resolves it, without
// the built-in fallback. Errors carry no component prefix; a *_URI file that
// is a link the layer does not follow fails as kKeyFileIsLink, naming it.
base::Result<secretKeyOrigin> loadGiteaSecretResolved(const config::Document& doc, std::string_view section,
                                                      std::string_view uriKey, std::string_view key);
// The same, with the *_URI file read by read: for a key file as it would
// stand once something (a restore) replaced it.
base::Result<secretKeyOrigin> loadGiteaSecretResolved(const config::Document& doc, std::string_view section,
                                                      std::string_view uriKey, std::string_view key,
                                                      const secretFileReader& read);
base::Result<std::string> loadGiteaSecret(const config::Document& doc, std::string_view section,
                                          std::string_view uriKey, std::string_view key);

// [security] SECRET_KEY of the Core's app.ini, Gitea's fallback when unset.
base::Result<secretKeyOrigin> currentGiteaSecretKeyOrigin(const Core& c);
// The same for an app.ini already parsed, its key file read by read.
base::Result<secretKeyOrigin> giteaSecretKeyOrigin(const config::Document& doc, const secretFileReader& read);
base::Result<std::string> currentGiteaSecretKey(const Core& c);
// The file [security] SECRET_KEY_URI names in the Core's app.ini, not read;
// empty when there is none, or when app.ini cannot say (resolving the key
// then names why).
std::string currentSecretKeyURIFile(const Core& c);

// The UTC time as yyyymmddThhmmssZ, as backup names carry it.
std::string utcStamp(std::chrono::system_clock::time_point now);
// "<file>.<UTC yyyymmddThhmmssZ>.bak".
std::string secretKeyBackupName(const std::string& path, std::chrono::system_clock::time_point now);

// Gitea's account, which the secrets file and the key file belong to.
inline constexpr std::string_view kServiceAccount = "git";
struct serviceAccount {
  uid_t Uid = 0;
  gid_t Gid = 0;
};
// Its ids, set on each new file before the file takes its name; errors word
// the lookup as a chown to the account did ("looking up the git user: ...").
base::Result<serviceAccount> lookupServiceAccount(const Core& c);

// Refuses a key file whose replacement root could be steered by the account
// that can edit app.ini: a link on the way or at the name, no regular file,
// more than one name, a foreign owner, or a place outside the app.ini
// directory and the work directory.
base::Status checkSecretKeyURIFile(const Core& c, const std::string& path);

// Checks the key file, backs it up beside itself (root's, 0600) and
// replaces it with the new key, handed to the service account; every step
// relative to the key file's directory, held once.
base::Result<secretKeyURIWrite> writeNewSecretKeyURIFile(const Core& c, const secretKeyOrigin& origin,
                                                         const std::string& newKey,
                                                         const WallClock& now);

// How long one start, restart or stop of an undo may take. Each such step
// gets this time of its own, not what is left of the undo's shared budget:
// reading the rows again and putting files back may have spent that, and
// Gitea would then stay down.
inline constexpr std::chrono::minutes kServiceStepTimeout{2};

// Runs fn(ctx) under a context of its own that ends after kServiceStepTimeout.
template <class F>
auto withOwnDeadline(F&& fn) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kServiceStepTimeout);
  auto r = std::forward<F>(fn)(ctx);
  cancel();
  return r;
}

// Undo steps: each failure is one "rotate: " warning, and they never stop.
// Each puts its backup back only while the file still holds what the run
// wrote (wrote: the key with its line feed, or the secrets written);
// otherwise it leaves the file and names it (Op::LeftAlone).
void rollbackSecretKeyURIFile(Op& op, const std::string& path, const std::string& backup, const std::string& wrote);
// Under a deadline of its own.
void restartGiteaAfterURIRollback(Op& op);
void rollbackSecretsINIOnly(Op& op, const std::string& backup, const secrets::Secrets& wrote);

// "<path>.bak", root's; empty when there is no secrets file.
base::Result<std::string> backupSecretsINI(const std::string& path);
// The backup's content back at path, handed to owner when given.
base::Status restoreSecretsINI(const std::string& backup, const std::string& path,
                               const std::optional<serviceAccount>& owner);
// restoreSecretsINI to the Core's secrets path, handed to the service
// account, while that file still holds wrote; its failures are warnings that
// start with prefix.
void restoreSecretsINIWarning(Op& op, const std::string& backup, const secrets::Secrets& wrote,
                              std::string_view prefix);

std::map<std::string, std::string> mergeSecretVars(const std::map<std::string, std::string>& vars,
                                                   const secrets::Secrets& s);

}  // namespace hovrel::core

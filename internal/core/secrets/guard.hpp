#pragma once
// The checks in front of a SECRET_KEY rotation: the guard against orphaning
// encrypted rows and the gate on the installed Gitea version. They read the
// database and never write; each returns the error that ends the rotation.

#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/core/operation.hpp"
#include "internal/core/secrets/options.hpp"
#include "internal/secrets/secrets.hpp"

namespace hovrel::core {

class Core;

// The words messages use for a classification site; an unknown site is shown as it is.
std::string humanSiteName(std::string_view site);

// X.Y.Z of the Core's Gitea executable; empty when it cannot be determined.
std::string installedGiteaVersion(const Core& c, const base::Context& ctx);

// At most one warning when the installed Gitea lies outside the verified range.
void warnIfOutsideVerifiedEnvelope(Op& op);

// Stage "secret-key guard": a value when the rotation may go on, true when
// the database was read (false: --orphan-encrypted-data-i-understand let the
// rotation past a database it cannot read, no opener or mssql).
base::Result<bool> runSecretKeyGuard(Op& op, const SecretsRotateOpts& opts, const secrets::Secrets& fresh);

// The guard's refusal of a rotation without --reencrypt over n values under
// the key Gitea runs with; kinds lists them ("3 Actions secrets, 1 LDAP
// bind passwords").
base::Error orphanRefusal(int64_t n, std::string_view kinds);

// Stage "version gate": Ok when the re-encryption may go on.
base::Status checkReencryptVersionGate(Op& op, const SecretsRotateOpts& opts);

}  // namespace hovrel::core

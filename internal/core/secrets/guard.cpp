/*
 * Decides whether a SECRET_KEY rotation may go on, from the rows that still decrypt under the
 * current key and from the installed Gitea version. The guard finds the current key, opens the
 * database, has the rows classified against old and new key, then passes, warns or refuses; the
 * gate looks at the version alone. Each runs as one stage of the caller's operation and logs
 * there. The acknowledgement options turn particular refusals into warnings, but a current key
 * that cannot be determined, a failed connection or a failed classification ends the guard
 * whatever was acknowledged.
 */
#include "internal/core/secrets/guard.hpp"

#include <fmt/ranges.h>

#include <map>
#include <memory>

#include "internal/core/core.hpp"
#include "internal/core/gitea/inspect.hpp"
#include "internal/core/secrets/keysource.hpp"
#include "internal/gitea/secretcrypto/secretcrypto.hpp"
#include "internal/gitea/secretdb/secretdb.hpp"

namespace hovrel::core {
namespace {

using secretcrypto::VerifiedGiteaMinorMax;
using secretcrypto::VerifiedGiteaMinorMin;

// Keys must match the site names in the classification report character for character. The map is
// allocated once and never freed, so no destructor runs at exit, and std::less<> lets a
// string_view be looked up without building a string.
const std::map<std::string, std::string, std::less<>>& siteLabels() {
  static const auto* labels = new std::map<std::string, std::string, std::less<>>{
      {"secret.data", "Actions secrets"},
      {"two_factor.secret", "2FA seeds"},
      {"webhook.header_authorization_encrypted", "webhook auth headers"},
      {"login_source.cfg[BindPasswordEncrypt]", "LDAP bind passwords"},
      {"task.payload_content[*Encrypted]", "migration task credentials"},
  };
  return *labels;
}

// An error from the version check counts as outside, so a version that cannot be judged takes the
// cautious path. Callers deal with the empty version first, as it has messages of its own.
bool inEnvelope(const std::string& version) {
  auto in = secretcrypto::InVerifiedEnvelope(version);
  return in && *in;
}

// Closes the database however the check ends; a close error changes nothing
// about what the check found.
struct closeOnReturn {
  // A reference to the owner's pointer, not a second owner; the guarded pointer must outlive this
  // object.
  std::unique_ptr<SecretDB>& db;
  ~closeOnReturn() {
    if (db) (void)db->Close();
  }
};

}  // namespace

std::string humanSiteName(std::string_view site) {
  const auto& labels = siteLabels();
  if (auto it = labels.find(site); it != labels.end()) return it->second;
  return std::string(site);
}

// Takes only the version from the inspection. There is no error to return, so callers must test
// for the empty string.
std::string installedGiteaVersion(const Core& c, const base::Context& ctx) {
  GiteaInspection insp;
  inspectBinary(c, ctx, insp);
  return insp.BinaryVersion;
}

// Never stops the operation: it only qualifies the counts reported. With a range of 1.24–1.27,
// 1.23.5 brings a warning and 1.24.0 brings none.
void warnIfOutsideVerifiedEnvelope(Op& op) {
  std::string v = installedGiteaVersion(*op.core(), op.Ctx());
  if (v.empty()) {
    op.Warn(fmt::format(
        "could not determine the installed Gitea version — this report's row counts may be incomplete or "
        "wrong outside the verified envelope (Gitea {}–{})",
        VerifiedGiteaMinorMin, VerifiedGiteaMinorMax));
    return;
  }
  if (inEnvelope(v)) return;
  op.Warn(fmt::format(
      "installed Gitea {} is outside the verified envelope ({}–{}) — this report's row counts may be "
      "incomplete or wrong",
      v, VerifiedGiteaMinorMin, VerifiedGiteaMinorMax));
}

base::Error orphanRefusal(int64_t n, std::string_view kinds) {
  return base::Errorf(
      "core: rotating SECRET_KEY would orphan {} row(s) of data Gitea cannot migrate itself ({}) — Gitea has "
      "no key-rotation support (go-gitea/gitea#16832); re-run with --reencrypt to migrate this data safely, "
      "or pass --orphan-encrypted-data-i-understand to rotate anyway and accept the data loss",
      n, kinds);
}

base::Result<bool> runSecretKeyGuard(Op& op, const SecretsRotateOpts& opts, const secrets::Secrets& fresh) {
  return op.Stage("secret-key guard", [&]() -> base::Result<bool> {
    const Core& c = *op.core();
    // This is the key in force, which need not stand in app.ini: with none set there, rows under
    // Gitea's fallback key still count as old. Failing here ends the stage even with OrphanAck,
    // which is first consulted below.
    auto oldKey = currentGiteaSecretKey(c);
    if (!oldKey) return base::Failf("core: secret-key guard: determining the current SECRET_KEY: {}", oldKey.error());
    if (!c.deps().SecretDBOpener) {
      if (!opts.OrphanAck) {
        return base::Failf(
            "core: SECRET_KEY rotation guard needs database access to check for data it would orphan, but "
            "none is configured — pass --orphan-encrypted-data-i-understand to skip the check and rotate "
            "anyway");
      }
      op.Warn(
          "secret-key guard: no database access configured to verify what would be orphaned — proceeding "
          "because --orphan-encrypted-data-i-understand was given");
      return false;
    }
    auto opened = c.deps().SecretDBOpener(op.Ctx(), c.paths().Config);
    if (!opened) {
      // Only the mssql sentinel can be acknowledged away. Any other failure to open, such as a
      // server that does not answer, stops the rotation with or without OrphanAck.
      if (!opened.error().Is(secretdb::ErrMSSQLNotSupported)) {
        return base::Failf("core: secret-key guard: opening the Gitea database: {}", opened.error());
      }
      if (!opts.OrphanAck) {
        return base::Failf(
            "core: cannot verify SECRET_KEY-encrypted data on mssql; re-encryption is not supported for mssql "
            "(pass --orphan-encrypted-data-i-understand to rotate anyway and accept the data loss)");
      }
      op.Warn(
          "secret-key guard: cannot verify SECRET_KEY-encrypted data on mssql; re-encryption is not supported "
          "for mssql — proceeding because --orphan-encrypted-data-i-understand was given");
      return false;
    }
    std::unique_ptr<SecretDB> db = std::move(*opened);
    // Declared after db, so it is destroyed first and Close runs while the database object still
    // exists, on every return below.
    closeOnReturn closer{db};
    // Needs both keys: rows already under the new one lose nothing by the rotation and must not
    // count as orphans.
    auto report = db->Classify(op.Ctx(), *oldKey, fresh.SecretKey);
    if (!report) {
      return base::Failf("core: secret-key guard: classifying SECRET_KEY-encrypted data: {}", report.error());
    }
    warnIfOutsideVerifiedEnvelope(op);
    int64_t orphaned = 0, neither = 0;
    std::vector<std::string> items;
    for (const secretdb::SiteReport& s : report->Sites) {
      // Sites without old-key rows stay out of the list. Three rows in secret.data and one in
      // login_source give orphaned = 4 and the items "3 Actions secrets" and "1 LDAP bind
      // passwords".
      if (s.DecryptsOld > 0) {
        orphaned += s.DecryptsOld;
        items.push_back(fmt::format("{} {}", s.DecryptsOld, humanSiteName(s.Site)));
      }
      // Outside the condition above, since a site can hold unreadable rows without holding any
      // under the old key.
      neither += s.Neither;
    }
    // These rows are reported but never block: the rotation does not change whether they can be
    // read.
    if (neither > 0) {
      op.Log(fmt::format("{} row(s) already decrypt under neither the old nor the new key — left untouched "
                         "either way, investigate separately",
                         neither),
             Level::Warn);
    }
    if (orphaned == 0) {
      op.Log("no SECRET_KEY-encrypted rows under the current key; safe to rotate");
      return true;
    }
    const std::string list = fmt::format("{}", fmt::join(items, ", "));
    // Returns true although data will be lost, because the database was read; the acknowledged
    // exits further up return false.
    if (opts.OrphanAck) {
      op.Warn(fmt::format("proceeding — {} row(s) will be orphaned per --orphan-encrypted-data-i-understand ({})",
                          orphaned, list));
      return true;
    }
    return base::Fail(orphanRefusal(orphaned, list));
  });
}

base::Status checkReencryptVersionGate(Op& op, const SecretsRotateOpts& opts) {
  return op.Stage("version gate", [&]() -> base::Status {
    const Core& c = *op.core();
    std::string v = installedGiteaVersion(c, op.Ctx());
    // Tested before the envelope, or an undetermined version would be reported as one lying
    // outside it.
    if (v.empty()) {
      if (!opts.ReencryptUnverifiedAck) {
        return base::Failf(
            "core: could not determine the installed Gitea version (checked {} --version) — --reencrypt's "
            "SECRET_KEY encryption schemes are only verified for Gitea {}–{} and an undetermined version cannot "
            "be assumed safe; make sure the gitea binary is present and executable, or pass "
            "--reencrypt-unverified-version-i-understand to proceed anyway at your own risk",
            c.paths().Binary, VerifiedGiteaMinorMin, VerifiedGiteaMinorMax);
      }
      op.Warn(fmt::format(
          "could not determine the installed Gitea version — proceeding because "
          "--reencrypt-unverified-version-i-understand was given; the SECRET_KEY encryption schemes are only "
          "verified for Gitea {}–{}",
          VerifiedGiteaMinorMin, VerifiedGiteaMinorMax));
      return base::Ok();
    }
    // Inside the range the acknowledgement plays no part, so giving it needlessly changes nothing.
    if (inEnvelope(v)) {
      op.Log(fmt::format("installed Gitea {} is within the verified envelope ({}–{})", v, VerifiedGiteaMinorMin,
                         VerifiedGiteaMinorMax));
      return base::Ok();
    }
    if (!opts.ReencryptUnverifiedAck) {
      return base::Failf(
          "core: installed Gitea {} is outside the SECRET_KEY re-encryption's verified envelope ({}–{}) — its "
          "encryption schemes have not been checked against this version and --reencrypt could silently corrupt "
          "data; upgrade hovrel to a release whose envelope covers Gitea {}, or pass "
          "--reencrypt-unverified-version-i-understand to proceed anyway at your own risk",
          v, VerifiedGiteaMinorMin, VerifiedGiteaMinorMax, v);
    }
    op.Warn(fmt::format(
        "installed Gitea {} is outside the verified envelope ({}–{}) — proceeding because "
        "--reencrypt-unverified-version-i-understand was given; the SECRET_KEY encryption schemes have not been "
        "checked against this version and re-encryption may silently corrupt data",
        v, VerifiedGiteaMinorMin, VerifiedGiteaMinorMax));
    return base::Ok();
  });
}

}  // namespace hovrel::core

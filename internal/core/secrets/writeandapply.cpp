#include "internal/core/secrets/writeandapply.hpp"

#include "internal/core/config/engine.hpp"
#include "internal/core/core.hpp"
#include "internal/core/secrets/keeper.hpp"
#include "internal/secrets/file.hpp"

namespace hovrel::core {
namespace {

// What this step wrote, for putting it back.
struct written {
  std::string secretsBackup;
  secrets::Secrets secrets;
  std::optional<secretKeyURIWrite> keyFile;
  std::string key;  // the key file's new content
};

// The step's one undo, registered once the new secrets file is written.
void undoWrites(Op& op, const written& w) {
  if (w.keyFile) rollbackSecretKeyURIFile(op, w.keyFile->URIPath, w.keyFile->URIBackup, w.key);
  rollbackSecretsINIOnly(op, w.secretsBackup, w.secrets);
  if (w.keyFile) restartGiteaAfterURIRollback(op);
}

}  // namespace

base::Result<std::string> writeSecretsAndApply(Op& op, const SecretsRotateOpts& opts,
                                               const secrets::Secrets& fresh, const WallClock& now) {
  const Core& c = *op.core();
  const std::string& path = c.paths().Secrets;
  // Shared with the undo, which runs after this step has returned.
  auto record = std::make_shared<written>();
  written& w = *record;
  auto wroteSecrets = op.Stage("write secrets", [&]() -> base::Status {
    auto owner = lookupServiceAccount(c);
    if (!owner) return base::Failf("core: chowning {}: {}", path, owner.error());
    if (auto s = keepKeysInPlay(c, {fresh.SecretKey}); !s) return s.error();
    auto backup = backupSecretsINI(path);
    if (!backup) return base::Failf("core: backing up {}: {}", path, backup.error());
    w.secretsBackup = *backup;
    w.secrets = fresh;
    if (auto s = secrets::Write(path, fresh, owner->Uid, owner->Gid); !s) {
      return base::Failf("core: writing {}: {}", path, s.error());
    }
    op.OnRollback([&op, record](Rollback&) { undoWrites(op, *record); });
    op.Log("secrets backup at " + w.secretsBackup);
    return base::Ok();
  });
  if (!wroteSecrets) return wroteSecrets.error();

  if (opts.Key == secrets::kSecretKey) {
    auto origin = currentGiteaSecretKeyOrigin(c);
    if (!origin) {
      return base::Failf("core: rotate: determining the current SECRET_KEY's source: {}", origin.error());
    }
    if (origin->FromURI) {
      auto keyFile = op.Stage("write secret key uri", [&]() -> base::Status {
        auto kw = writeNewSecretKeyURIFile(c, *origin, fresh.SecretKey, now);
        if (!kw) return kw.error();
        // The undo puts the old key back from the moment the new one is in
        // place, not from the moment the stage reports success.
        w.keyFile = *kw;
        w.key = fresh.SecretKey + "\n";
        op.Log(fmt::format("{} written (mode 0600); previous content backed up at {}", kw->URIPath,
                           kw->URIBackup));
        return base::Ok();
      });
      if (!keyFile) return base::Failf("core: rotate: {}", keyFile.error());
      if (auto s = restartAndPing(op, op.Ctx()); !s) {
        return base::Failf("core: rotate: restarting after SECRET_KEY_URI update: {}", s.error());
      }
    }
  }

  ApplyConfigOpts apply{.TemplatePath = opts.TemplatePath,
                        .Vars = mergeSecretVars(opts.Vars, fresh),
                        .DryRun = false,
                        .AllowSecretsRewrite = true,
                        .TemplateText = opts.TemplateText};
  // Under this operation's lock: a second worker taking the lock again
  // would let another command in between the secrets file and app.ini.
  return op.Nested([&apply](Op& inner) { return runApplyConfig(inner, apply); });
}

}  // namespace hovrel::core

// Rotating one of Gitea's four secrets: checks that refuse before anything
// is generated, a fresh value, then the plain rotation, the SECRET_KEY guard
// and the switch with nothing to move, the dry run or the re-encrypting
// rotation. A rotation that writes holds the
// host lock from before it reads the secrets file to its last event: a value
// read before another command wrote its own would be written back over it.
// The dry run writes nothing and takes no lock.

#include "internal/base/dir.hpp"
#include "internal/base/regularfile.hpp"
#include "internal/config/template.hpp"
#include "internal/core/config/engine.hpp"
#include "internal/core/core.hpp"
#include "internal/core/secrets/guard.hpp"
#include "internal/core/secrets/keygate.hpp"
#include "internal/core/secrets/keysource.hpp"
#include "internal/core/secrets/reencrypt.hpp"
#include "internal/core/secrets/writeandapply.hpp"
#include "internal/secrets/file.hpp"
#include "internal/secrets/generator.hpp"

namespace hovrel::core {
namespace {

// Anything but a plain "not there" counts as there.
bool pathExists(const std::string& path) {
  auto at = base::Dir::OpenParent(path);
  if (!at) return !at.error().IsNotFound();
  auto st = at->Parent.Stat(at->Name);
  return st || !st.error().IsNotFound();
}

// The other three keys inject SECRET_KEY into the template too: a secrets
// file whose SECRET_KEY is not the live one would switch Gitea's key and
// orphan every row encrypted under the live key.
base::Status secretKeyAgrees(const Core& c, const SecretsRotateOpts& opts, const secrets::Secrets& current) {
  if (!pathExists(c.paths().Config)) return base::Ok();
  auto live = currentGiteaSecretKey(c);
  if (!live) return base::Failf("core: determining the current SECRET_KEY: {}", live.error());
  if (*live == current.SecretKey) return base::Ok();
  return base::Failf(
      "core: the SECRET_KEY in {} differs from the one Gitea runs with — rotating {} would switch Gitea to it "
      "and orphan the data encrypted under the live key; make them agree first (`hovrel gitea adopt --yes` "
      "copies app.ini's secrets) or rotate SECRET_KEY with --reencrypt",
      c.paths().Secrets, opts.Key);
}

// A SECRET_KEY rotation that writes needs the key's source and, where the
// key lives in a file, a file it may rewrite: found out later, these would
// fail after files were written or Gitea stopped.
base::Status secretKeySourceUsable(const Core& c) {
  // A link there fails the key's read before the file's own checks could
  // name it.
  if (const std::string file = currentSecretKeyURIFile(c); !file.empty() && base::IsSymlinkAt(file)) {
    return base::Failf("core: refusing to rewrite the SECRET_KEY_URI file {}: it is a symbolic link", file);
  }
  auto origin = currentGiteaSecretKeyOrigin(c);
  if (!origin) return base::Failf("core: determining the current SECRET_KEY: {}", origin.error());
  if (origin->FromURI) {
    if (auto s = checkSecretKeyURIFile(c, origin->URIPath); !s) return base::Failf("core: {}", s.error());
  }
  return base::Ok();
}

// A new SECRET_KEY is in force for the database app.ini names once the
// rotation is over: the values it checks and moves are that database's. A
// template naming another would bring Gitea up over values no rotation
// looked at, under a key they are not under. A template that does not
// render is left to the stage that renders it, which names why.
base::Status templateKeepsTheDatabase(const Core& c, const SecretsRotateOpts& opts, const secrets::Secrets& current) {
  if (!pathExists(c.paths().Config)) return base::Ok();
  auto live = base::ReadRegularFile(c.paths().Config);
  if (!live) return base::Failf("core: reading {}: {}", c.paths().Config, live.error());
  auto liveDoc = config::ParseBytes(*live);
  if (!liveDoc) return base::Failf("core: parsing {}: {}", c.paths().Config, liveDoc.error());
  auto rendered = config::RenderTemplate(*opts.TemplateText, mergeSecretVars(opts.Vars, current));
  if (!rendered) return base::Ok();
  auto doc = config::ParseBytes(*rendered);
  if (!doc) return base::Ok();
  if (sameDatabase(*liveDoc, *doc)) return base::Ok();
  const std::string now = config::DatabaseNamed(*liveDoc), then = config::DatabaseNamed(*doc);
  return base::Failf(
      "core: the template {} names another database ({}) than {} ({}) — a SECRET_KEY rotation checks and moves "
      "the values of the database Gitea uses now, not those of the other; give the template app.ini's "
      "[database], or switch databases first with `hovrel config apply --template {}`, then rotate",
      opts.TemplatePath, then, c.paths().Config, now, opts.TemplatePath);
}

base::Result<secrets::Secrets> preflight(const Core& c, SecretsRotateOpts& opts) {
  if (auto key = secrets::ParseSecretKey(opts.Key); !key) return base::Failf("core: {}", key.error());
  const bool secretKey = opts.Key == secrets::kSecretKey;
  if (!secretKey && (opts.Reencrypt || opts.DryRun || opts.ReencryptUnverifiedAck)) {
    return base::Failf(
        "core: --reencrypt/--dry-run/--reencrypt-unverified-version-i-understand only apply to SECRET_KEY");
  }
  const std::string& path = c.paths().Secrets;
  auto current = secrets::Read(path);
  if (!current) {
    if (current.error().IsNotFound()) {
      return base::Failf("core: {} does not exist — run `hovrel secrets generate` first", path);
    }
    return base::Failf("core: reading {}: {}", path, current.error());
  }
  for (const std::string& name : secrets::AllKeys()) {
    if (opts.Vars.contains(name)) {
      return base::Failf(
          "core: --var {} conflicts with secret rotation — remove it (secrets are auto-injected from {})", name,
          path);
    }
  }
  auto text = readTemplate(opts.TemplatePath);
  if (!text) return text.error();
  opts.TemplateText = std::move(*text);
  if (!secretKey) {
    if (auto s = secretKeyAgrees(c, opts, *current); !s) return s.error();
  } else if (!opts.DryRun) {
    if (auto s = secretKeySourceUsable(c); !s) return s.error();
    if (auto s = templateKeepsTheDatabase(c, opts, *current); !s) return s.error();
  }
  return std::move(*current);
}

base::Result<std::string> runRotateSecret(Op& op, SecretsRotateOpts opts) {
  const Core& c = *op.core();
  if (!c.deps().SecretsGenerator) return base::Failf("core: RotateSecret called with no SecretsGenerator configured");
  if (opts.TemplatePath.empty()) return base::Failf("core: RotateSecret: TemplatePath is required");

  auto current = op.Stage("preflight", [&] { return preflight(c, opts); });
  if (!current) return current.error();

  auto fresh = op.Stage("generate", [&]() -> base::Result<secrets::Secrets> {
    auto generated = c.deps().SecretsGenerator->Generate(op.Ctx());
    if (!generated) return base::Failf("core: generating: {}", generated.error());
    op.Log(fmt::format("new value for {} generated", opts.Key));
    return current->Set(opts.Key, generated->Get(opts.Key));
  });
  if (!fresh) return fresh.error();

  if (opts.Key != secrets::kSecretKey) return writeSecretsAndApply(op, opts, *fresh);
  if (opts.DryRun) return runReencryptDryRun(op, *fresh);
  if (opts.Reencrypt) return runReencryptRotation(op, opts, *fresh);
  auto read = runSecretKeyGuard(op, opts, *fresh);
  if (!read) return read.error();
  // A database nothing can read leaves nothing to switch around: the
  // operator accepted the loss of whatever it holds.
  if (!*read) return writeSecretsAndApply(op, opts, *fresh);
  return runPlainSecretKeyRotation(op, opts, *fresh);
}

}  // namespace

base::Result<EventQueue> Core::RotateSecret(const base::Context& ctx, SecretsRotateOpts opts) const {
  return Start(shared_from_this(), ctx,
               {.capacity = kQueueCapacity,
                .lock = opts.DryRun ? LockRule::None : LockRule::First,
                .writesGiteaConfig = !opts.DryRun},
               [opts = std::move(opts)](Op& op) { return runRotateSecret(op, opts); });
}

}  // namespace hovrel::core

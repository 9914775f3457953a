// The secrets file: generating it, checking it, and the dashboard's summary.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/base/dir.hpp"
#include "internal/core/core.hpp"
#include "internal/core/operation.hpp"
#include "internal/core/secrets/generate.hpp"
#include "internal/core/secrets/keeper.hpp"
#include "internal/core/secrets/keysource.hpp"
#include "internal/secrets/check.hpp"
#include "internal/secrets/file.hpp"
#include "internal/secrets/generator.hpp"

namespace hovrel::core {
namespace {

// Only a path that does not exist counts as absent: anything else that stops
// us from looking (a loop of links, a denied directory) could hide a live
// file that the write would then replace without --force.
base::Status preflight(Op& op, const std::string& path, bool force) {
  auto at = base::Dir::OpenParent(path);
  if (!at) {
    if (at.error().IsNotFound()) return base::Ok();
    return base::Failf("core: examining {}: {}", path, at.error());
  }
  // A link at the name is followed, as far as only a look goes: a dangling
  // one is absent, and the write replaces the name, never the target.
  struct stat st {};
  if (::fstatat(at->Parent.Descriptor(), at->Name.c_str(), &st, 0) != 0) {
    int err = errno;
    if (err == ENOENT) return base::Ok();
    return base::Failf("core: examining {}: {}", path, base::Error::FromErrno(err, "stat", path));
  }
  if (!force) {
    return base::Failf(
        "core: {} already exists — pass --force to overwrite (this invalidates every session, 2FA "
        "binding and OAuth grant on the instance)",
        path);
  }
  op.Log(fmt::format("{} exists; --force given — will overwrite", path), Level::Warn);
  return base::Ok();
}

}  // namespace

base::Result<std::string> runGenerateSecrets(Op& op, const SecretsGenerateOpts& opts) {
  const Core& c = *op.core();
  const std::string& path = c.paths().Secrets;
  if (!c.deps().SecretsGenerator) {
    return base::Failf("core: GenerateSecrets called with no SecretsGenerator configured");
  }
  if (auto s = op.Stage("preflight", [&] { return preflight(op, path, opts.Force); }); !s) return s.error();
  auto fresh = op.Stage("generate", [&]() -> base::Result<secrets::Secrets> {
    auto g = c.deps().SecretsGenerator->Generate(op.Ctx());
    if (!g) return base::Failf("core: generating secrets: {}", g.error());
    op.Log("generated 4 secrets via gitea generate secret");
    return std::move(*g);
  });
  if (!fresh) return fresh.error();
  auto written = op.Stage("write", [&]() -> base::Status {
    // Handed to Gitea's account before it takes the name: never a moment
    // root's under it, never a chown by name in Gitea's directory.
    auto owner = lookupServiceAccount(c);
    if (!owner) return base::Failf("core: chowning {}: {}", path, owner.error());
    if (auto s = keepKeysInPlay(c, {fresh->SecretKey}); !s) return s.error();
    if (auto s = secrets::Write(path, *fresh, owner->Uid, owner->Gid); !s) {
      return base::Failf("core: writing {}: {}", path, s.error());
    }
    op.Log(path + " written (mode 0640)");
    return base::Ok();
  });
  if (!written) return written.error();
  return fmt::format("4 secrets written to {}", path);
}

namespace {

base::Result<std::string> checkSecrets(Op& op) {
  const std::string& path = op.core()->paths().Secrets;
  size_t problems = 0;
  auto checked = op.Stage("check", [&]() -> base::Status {
    auto s = secrets::Read(path);
    if (!s) {
      if (s.error().IsNotFound()) {
        return base::Failf("core: {} does not exist — run `hovrel secrets generate` first", path);
      }
      return base::Failf("core: reading {}: {}", path, s.error());
    }
    std::vector<base::Error> found = secrets::Check(*s);
    for (const base::Error& e : found) op.Warn(e.Message());
    problems = found.size();
    if (problems == 0) op.Log(fmt::format("all 4 secrets present and non-stub in {}", path));
    return base::Ok();
  });
  if (!checked) return checked.error();
  if (problems > 0) return fmt::format("{} problem(s) found — see warnings", problems);
  return std::string("secrets OK");
}

}  // namespace

base::Result<EventQueue> Core::GenerateSecrets(const base::Context& ctx, SecretsGenerateOpts opts) const {
  return Start(shared_from_this(), ctx,
               {.capacity = kSmallQueueCapacity, .lock = LockRule::First, .writesGiteaConfig = true},
               [opts](Op& op) { return runGenerateSecrets(op, opts); });
}

base::Result<EventQueue> Core::CheckSecrets(const base::Context& ctx) const {
  return Start(shared_from_this(), ctx, {.capacity = kSmallQueueCapacity, .lock = LockRule::None},
               [](Op& op) { return checkSecrets(op); });
}

SecretsInspection Core::InspectSecrets() const {
  SecretsInspection insp;
  insp.Path = paths().Secrets;
  auto s = secrets::Read(insp.Path);
  if (!s) {
    if (!s.error().IsNotFound()) insp.Notes.push_back("secrets: " + s.error().Message());
    return insp;
  }
  insp.Present = true;
  insp.Managed = insp.Total - static_cast<int>(secrets::Check(*s).size());
  return insp;
}

}  // namespace hovrel::core

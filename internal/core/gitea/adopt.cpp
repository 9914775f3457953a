// Adopting a Gitea this system did not install: the inline secrets copied
// into the secrets file, app.ini no longer world-readable, on request a
// secrets-free template and the unit swapped for the managed one. Paths and
// data never move and Gitea is never restarted.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/atomicfile.hpp"
#include "internal/base/dir.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/regularfile.hpp"
#include "internal/config/document.hpp"
#include "internal/core/capabilities.hpp"
#include "internal/core/core.hpp"
#include "internal/core/gitea/inspect.hpp"
#include "internal/core/gitea/normalize.hpp"
#include "internal/core/gitea/unitview.hpp"
#include "internal/core/operation.hpp"
#include "internal/gitea/unit.hpp"
#include "internal/secrets/check.hpp"
#include "internal/secrets/file.hpp"
#include "internal/secrets/mask.hpp"
#include "internal/secrets/secrets.hpp"

namespace hovrel::core {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUnit = gitea::kUnitName;
constexpr mode_t kConfigMode = 0640;
// The template keeps every other password of app.ini in the clear.
constexpr mode_t kTemplateMode = 0600;

// One planned change; no action means already fine.
struct adoptStep {
  std::string what;
  std::function<base::Status()> apply;
};

struct managedSecretField {
  std::string_view section;
  std::string_view key;
  std::string secrets::Secrets::*field;
};

// In the order of secrets::AllKeys.
constexpr std::array<managedSecretField, 4> kManagedSecretFields = {{
    {"security", secrets::kSecretKey, &secrets::Secrets::SecretKey},
    {"security", secrets::kInternalToken, &secrets::Secrets::InternalToken},
    {"oauth2", secrets::kJWTSecret, &secrets::Secrets::JWTSecret},
    {"server", secrets::kLFSJWTSecret, &secrets::Secrets::LFSJWTSecret},
}};

std::string placeholder(std::string_view key) { return fmt::format("${{{}}}", key); }

std::string bracketed(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i > 0 ? " " : "") + items[i];
  return out + "]";
}

// The account Gitea runs as: the inspected user and, when the unit names
// one for that user, its Group=; otherwise the user's primary group.
struct runAccount {
  std::string user;
  std::string group;
};

struct accountIDs {
  uid_t uid = 0;
  gid_t primary = 0;
  gid_t group = 0;
  std::string groupName;
};

runAccount runAccountOf(const Core& c, const base::Context& ctx, const GiteaInspection& insp) {
  runAccount a{insp.RunUser.empty() ? "git" : insp.RunUser, ""};
  if (!insp.UnitPresent) return a;
  auto text = readUnit(c, kUnit, service::Scope::System);
  if (!text) return a;  // read a moment ago by the inspection; the user is still right
  const unitFacts facts = readUnitView(c, ctx, kUnit, *text).Runs;
  if (facts.User == a.user) a.group = facts.Group;
  return a;
}

base::Result<unsigned> parseID(const std::string& text, std::string_view what,
                               const std::string& name) {
  auto v = base::ParseDecimal<unsigned>(text);
  if (!v) return base::Failf("parsing the {} of {}: invalid number {}", what, name, text);
  return *v;
}

base::Result<accountIDs> resolveAccount(const Core& c, const runAccount& a) {
  auto acct = c.host().lookupUser(a.user);
  if (!acct) return base::Failf("looking up the {} user: {}", a.user, acct.error());
  auto uid = parseID(acct->Uid, "uid", a.user);
  if (!uid) return uid.error();
  auto gid = parseID(acct->Gid, "gid", a.user);
  if (!gid) return gid.error();
  accountIDs ids{.uid = *uid, .primary = *gid, .group = *gid, .groupName = ""};
  if (!a.group.empty()) {
    auto g = c.host().lookupGroup(a.group);
    if (!g) return base::Failf("looking up the {} group: {}", a.group, g.error());
    auto ggid = parseID(*g, "gid", a.group);
    if (!ggid) return ggid.error();
    ids.group = *ggid;
    ids.groupName = a.group;
    return ids;
  }
  // The primary group is known by number only; it is shown by name when the
  // user's own name is that group's.
  auto own = c.host().lookupGroup(a.user);
  ids.groupName = own && *own == acct->Gid ? a.user : acct->Gid;
  return ids;
}

base::Result<GiteaInspection> inspectForAdopt(Op& op) {
  GiteaInspection insp = op.core()->InspectGiteaInstall(op.Ctx());
  if (auto s = refuseRelativeConfig(insp); !s) return s.error();
  if (auto s = refuseUnreadableConfig(insp); !s) return s.error();
  if (auto s = refuseRootRunUser(*op.core(), insp); !s) return s.error();
  if (auto s = refuseForeignRunUser(*op.core(), insp); !s) return s.error();
  if (!insp.Installed() || !insp.ConfigPresent) {
    return base::Failf(
        "core: nothing to adopt — no existing Gitea install (binary/unit/app.ini) found on this "
        "host");
  }
  op.Log(fmt::format(
      "adopting the install at config {} (data {}) — paths never move; adopt only normalizes "
      "management around them",
      insp.ConfigPath, insp.WorkDir));
  // The unit's file is what normalisation renders from; what runs may differ.
  for (const auto& change : insp.UnitDropInChanges) op.Log(fmt::format("note: a drop-in of {} changes {}", kUnit, change));
  return insp;
}

base::Result<adoptStep> planAdoptSecrets(Op& op, const config::Document& doc,
                                         const runAccount& account) {
  const Core& c = *op.core();
  const std::string path = c.paths().Secrets;
  secrets::Secrets extraction;
  std::vector<std::string> found, missing;
  for (const auto& row : kManagedSecretFields) {
    auto v = doc.Value(row.section, row.key);
    if (v && !v->empty()) {
      extraction.*row.field = *v;
      found.emplace_back(row.key);
    } else {
      missing.emplace_back(row.key);
    }
  }

  auto current = secrets::Read(path);
  if (!current && current.error().IsNotFound()) {
    if (found.empty()) {
      op.Warn(
          "no inline secrets found in app.ini and no secrets.ini — run `hovrel secrets generate "
          "--yes` after adopting (new values; Gitea sessions reset)");
      return adoptStep{"secrets: nothing to extract", nullptr};
    }
    if (!missing.empty()) {
      op.Warn(fmt::format(
          "app.ini carries {} of 4 managed secrets (missing: {}) — the missing ones stay empty in "
          "secrets.ini; `hovrel secrets check` will flag them",
          found.size(), bracketed(missing)));
    }
    std::string what =
        fmt::format("extract {} inline secret(s) {} from app.ini into {} (same values — no restart)",
                    found.size(), bracketed(found), path);
    auto apply = [&c, account, path, extraction]() -> base::Status {
      // Owner and mode are set before the file takes its name: the values are
      // never readable by anyone else, not even for a moment.
      auto ids = resolveAccount(c, account);
      if (!ids) return base::Failf("chowning {}: {}", path, ids.error());
      return secrets::Write(path, extraction, ids->uid, ids->group);
    };
    return adoptStep{std::move(what), std::move(apply)};
  }
  if (!current) return base::Failf("core: adopt: reading {}: {}", path, current.error());

  for (const auto& row : kManagedSecretFields) {
    const std::string& inApp = extraction.*row.field;
    if (!inApp.empty() && inApp != (*current).*row.field) {
      return base::Failf(
          "core: adopt: {} already exists but its {} differs from the value in app.ini — two "
          "sources of truth; reconcile manually before adopting",
          path, row.key);
    }
  }
  return adoptStep{fmt::format("{} already carries the app.ini values", path), nullptr};
}

// Through a descriptor opened without following a link, so the change lands
// on the file that was checked.
base::Status tightenConfig(const std::string& path, std::optional<gid_t> group) {
  return base::ChangeRegularFileNoFollow(path, {.Group = group, .Mode = kConfigMode});
}

// app.ini's own status, a link not followed, asked relative to its held
// directory.
base::Result<struct stat> lstatConfig(const std::string& path) {
  auto e = base::Dir::OpenParent(path);
  if (!e) return e.error();
  return e->Parent.Stat(e->Name);
}

adoptStep planAdoptConfigMode(const Core& c, const std::string& path, const runAccount& account) {
  auto lst = lstatConfig(path);
  if (!lst) return {"app.ini mode: " + lst.error().Message(), nullptr};
  const struct stat& st = *lst;
  if (S_ISLNK(st.st_mode)) {
    return {fmt::format("app.ini mode: {} is a symbolic link — tighten its target by hand", path),
            nullptr};
  }
  const mode_t perm = st.st_mode & 07777;
  if ((perm & ~kConfigMode) == 0) {
    return {fmt::format("app.ini mode {:o} is already {:o} or tighter", perm, kConfigMode), nullptr};
  }
  std::string what = fmt::format(
      "tighten app.ini mode {:o} → {:o} (it carries secrets and must not be world-readable)", perm,
      kConfigMode);
  std::optional<gid_t> group;
  if ((perm & 0004) != 0) {
    // Gitea reading app.ini through the bits for others would lose it at its
    // next restart; the file's group then becomes Gitea's.
    auto ids = resolveAccount(c, account);
    if (!ids) return {"app.ini mode: " + ids.error().Message(), nullptr};
    if (st.st_uid != ids->uid && st.st_gid != ids->primary && st.st_gid != ids->group) {
      group = ids->group;
      what += fmt::format(" and set its group to {} so Gitea can still read it", ids->groupName);
    }
  }
  return {std::move(what), [path, group] { return tightenConfig(path, group); }};
}

base::Result<std::vector<adoptStep>> planAdopt(Op& op, const GiteaInspection& insp,
                                               const runAccount& account) {
  const std::string& path = insp.ConfigPath;
  auto data = base::ReadRegularFile(path);
  if (!data) return base::Failf("core: reading {}: {}", path, data.error());
  auto doc = config::ParseBytes(*data);
  if (!doc) return base::Failf("core: parsing {}: {}", path, doc.error());
  auto secretsStep = planAdoptSecrets(op, *doc, account);
  if (!secretsStep) return secretsStep.error();
  std::vector<adoptStep> steps;
  steps.push_back(std::move(*secretsStep));
  steps.push_back(planAdoptConfigMode(*op.core(), path, account));
  return steps;
}

// The file at path as the layer opens it (a link followed only where root
// alone planted it), or the entry itself where it cannot be opened.
base::Result<struct stat> statHeld(const std::string& path) {
  auto e = base::Dir::OpenParent(path);
  if (!e) return e.error();
  if (auto f = e->Parent.OpenFile(e->Name)) return f->Stat;
  return e->Parent.Stat(e->Name);
}

// Whether the operator's target names the file at live. The target is the
// operator's path and is followed as given; live is in git's directory and
// is looked at through the layer.
bool sameFile(const std::string& target, const std::string& live) {
  std::error_code ec;
  auto absA = fs::absolute(target, ec).lexically_normal();
  auto absB = fs::absolute(live, ec).lexically_normal();
  if (absA == absB) return true;
  struct stat sa {};
  auto sb = statHeld(live);
  return ::stat(target.c_str(), &sa) == 0 && sb && sa.st_dev == sb->st_dev && sa.st_ino == sb->st_ino;
}

// Keys outside the four that still hold a secret value.
std::vector<std::string> otherSecrets(const config::Document& doc) {
  std::vector<std::string> out;
  for (const auto& section : doc.Sections()) {
    for (const auto& key : doc.Keys(section)) {
      bool managed = false;
      for (const auto& row : kManagedSecretFields) {
        managed = managed || (row.section == section && row.key == key);
      }
      auto value = doc.Value(section, key).value_or("");
      if (!managed && !value.empty() && secrets::IsMasked(section, key, value)) out.push_back(key);
    }
  }
  return out;
}

base::Status writeAdoptTemplate(Op& op, const GiteaInspection& insp, const std::string& target) {
  // Writing there would put placeholders where Gitea reads its real values.
  if (sameFile(target, insp.ConfigPath)) {
    return base::Failf("core: adopt: refusing to write the template to {}: it is the live app.ini",
                       target);
  }
  if (sameFile(target, op.core()->paths().Secrets)) {
    return base::Failf("core: adopt: refusing to write the template to {}: it is the secrets file",
                       target);
  }
  const std::string& path = insp.ConfigPath;
  auto data = base::ReadRegularFile(path);
  if (!data) return base::Failf("core: adopt: reading {}: {}", path, data.error());
  auto doc = config::ParseBytes(*data);
  if (!doc) return base::Failf("core: adopt: parsing {}: {}", path, doc.error());
  int replaced = 0;
  for (const auto& row : kManagedSecretFields) {
    auto v = doc->Value(row.section, row.key);
    if (!v || v->empty()) continue;
    if (auto st = doc->Set(row.section, row.key, placeholder(row.key)); !st) {
      return base::Failf("core: adopt: templating {}: {}", row.key, st.error());
    }
    ++replaced;
  }
  auto bytes = doc->Bytes();
  if (!bytes) return base::Failf("core: adopt: rendering the template: {}", bytes.error());
  // A link at the target is replaced, never followed.
  if (auto st = base::WriteFileAtomic(target, *bytes, kTemplateMode); !st) {
    return base::Failf("core: adopt: writing {}: {}", target, st.error());
  }
  op.Log(fmt::format(
      "template written to {} ({} secret value(s) replaced by ${{KEY}} placeholders) — commit it "
      "to git; it unlocks `config apply --template` and `secrets rotate --template`",
      target, replaced));
  if (auto others = otherSecrets(*doc); !others.empty()) {
    op.Warn(fmt::format(
        "template {} still carries {} other secret value(s) in the clear ({}) — replace them with "
        "${{VAR}} placeholders before committing it",
        target, others.size(), bracketed(others)));
  }
  return base::Ok();
}

base::Status emitAdoptTemplate(Op& op, const GiteaInspection& insp, const std::string& target) {
  return op.Stage("emit template", [&] { return writeAdoptTemplate(op, insp, target); });
}

base::Status checkAdoptedSecrets(Op& op) {
  auto current = secrets::Read(op.core()->paths().Secrets);
  if (!current && !current.error().IsNotFound()) {
    return base::Failf("core: adopt verify: {}", current.error());
  }
  if (current) {
    auto problems = secrets::Check(*current);
    for (const auto& p : problems) op.Warn("verify: " + p.Message());
    if (problems.empty()) {
      op.Log("verify: secrets.ini carries all four values — doctor's secrets probe is green");
    }
  }
  return base::Ok();
}

base::Status verifyAdopt(Op& op) {
  return op.Stage("verify", [&] { return checkAdoptedSecrets(op); });
}

// Steps already done stay done on a later failure: each leaves the install
// working on its own.
base::Status applySteps(Op& op, const std::vector<adoptStep>& steps) {
  for (const auto& s : steps) {
    if (!s.apply) {
      op.Log("ok: " + s.what);
      continue;
    }
    if (auto st = s.apply(); !st) return base::Failf("core: adopt: {}: {}", s.what, st.error());
    op.Log("done: " + s.what);
  }
  return base::Ok();
}

base::Result<std::string> runAdopt(Op& op, const AdoptOpts& opts) {
  auto insp = op.Stage("inspect", [&] { return inspectForAdopt(op); });
  if (!insp) return insp.error();
  const Core& c = *op.core();
  const runAccount account = runAccountOf(c, op.Ctx(), *insp);

  // The operator's drop-in is checked before anything is written, so a
  // refusal leaves the host as it was, template included.
  if (opts.NormalizeUnit) {
    if (auto st = precheckOperatorDropIn(c, *insp); !st) return st.error();
  }
  auto steps = planAdopt(op, *insp, account);
  if (!steps) return steps.error();
  if (!opts.EmitTemplate.empty()) {
    if (auto st = emitAdoptTemplate(op, *insp, opts.EmitTemplate); !st) return st.error();
  }
  int changes = 0;
  for (const auto& s : *steps) changes += s.apply ? 1 : 0;

  if (!opts.Apply) {
    op.UntimedStage("plan (dry-run)", [&] {
      for (const auto& s : *steps) op.Log((s.apply ? "would: " : "ok: ") + s.what);
      return changes;
    });
    if (opts.NormalizeUnit) {
      if (auto st = normalizeUnit(op, *insp, false); !st) return st.error();
    }
    return fmt::format("dry-run: {} change(s) planned — nothing applied; re-run with --yes to apply",
                       changes);
  }

  if (auto st = op.Stage("apply", [&] { return applySteps(op, *steps); }); !st) return st.error();
  if (opts.NormalizeUnit) {
    if (auto st = normalizeUnit(op, *insp, true); !st) return st.error();
  }
  if (auto st = verifyAdopt(op); !st) return st.error();
  return fmt::format("adopted: {} change(s) applied — data untouched, no restart needed", changes);
}

}  // namespace

base::Result<EventQueue> Core::AdoptGitea(const base::Context& ctx, AdoptOpts opts) const {
  return Start(shared_from_this(), ctx,
               {.capacity = kQueueCapacity, .lock = LockRule::First, .writesGiteaConfig = true},
               [opts = std::move(opts)](Op& op) { return runAdopt(op, opts); });
}

}  // namespace hovrel::core

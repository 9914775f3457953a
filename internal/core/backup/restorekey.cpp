/*
 * Decides whether restoring a backup would change the SECRET_KEY or the database Gitea uses, and
 * holds the restore back unless the change passes. restoreKeyChangeOf resolves the key twice, once
 * over the host's files and once over the files as the restore would leave them, and returns none
 * when nothing differs. passRestoreKeyGate takes that result, refuses when either key is
 * unreadable, and otherwise passes both keys and the extra ones to passKeyGate. Read failures
 * travel inside the change as error results, so they become refusals there rather than being lost.
 */
#include "internal/core/backup/restorekey.hpp"

#include <fmt/format.h>

#include <string_view>

#include "internal/base/regularfile.hpp"
#include "internal/config/document.hpp"
#include "internal/core/core.hpp"
#include "internal/core/secrets/keeper.hpp"
#include "internal/core/secrets/keysource.hpp"
#include "internal/gitea/settings.hpp"
#include "internal/secrets/file.hpp"

namespace hovrel::core {
namespace {

namespace fs = std::filesystem;

// The saved copy that would stand at path after the restore, or none when no
// item of the backup reaches it.
std::optional<fs::path> savedCopyAt(const fs::path& dir, const backupManifest& m, const std::string& path) {
  // Both sides are cleaned, so the comparison is on normalized text. The first matching item wins,
  // and the returned path is not checked for existence: a file missing from a saved tree shows up
  // as a read error in the caller.
  const std::string p = goClean(path);
  for (const backupFile& f : m.Files) {
    if (f.Unit) continue;
    const std::string d = goClean(f.Dest);
    if (!f.Tree) {
      if (p == d) return dir / f.Name;
      continue;
    }
    // The trailing slash keeps siblings apart: with d as /srv/a, the path /srv/a/conf/k gives
    // dir/Name/conf/k, while /srv/ab/k does not match. A root destination already ends in a slash,
    // and adding another would match nothing.
    const std::string prefix = d == "/" ? d : d + "/";
    if (p.starts_with(prefix)) return dir / f.Name / p.substr(prefix.size());
  }
  return std::nullopt;
}

// A read error is passed on unwrapped; only a parse error gains the path.
base::Result<config::Document> parsed(const base::Result<std::string>& appIni, const fs::path& path) {
  if (!appIni) return appIni.error();
  auto doc = config::ParseBytes(*appIni);
  if (!doc) return base::Failf("parsing {}: {}", path.native(), doc.error());
  return doc;
}

// The key the app.ini document names.
base::Result<std::string> keyOf(const base::Result<config::Document>& doc, const secretFileReader& read) {
  if (!doc) return doc.error();
  auto o = giteaSecretKeyOrigin(*doc, read);
  if (!o) return o.error();
  return std::move(o->Value);
}

// What the change is, for every message about it.
std::string subjectOf(const std::string& id, const restoreKeyChange& k) {
  // Restored must hold a value here, and so must Live in the branch for another database;
  // passRestoreKeyGate checks both before calling.
  if (k.NoAppINI) {
    return fmt::format("there is no app.ini, and backup {} puts one back{}", id,
                       *k.Restored == gitea::kFallbackSecretKey
                           ? " that names no SECRET_KEY (Gitea then runs with its built-in one)"
                           : "");
  }
  if (k.OtherDatabase) {
    return fmt::format("backup {} names another [database]{}", id,
                       *k.Live == *k.Restored ? "" : " and holds another SECRET_KEY");
  }
  return fmt::format("backup {} holds another SECRET_KEY", id);
}

}  // namespace

std::optional<restoreKeyChange> restoreKeyChangeOf(const Core& c, const std::string& id, const fs::path& dir,
                                                   const backupManifest& m) {
  const std::string& config = c.paths().Config;
  const base::Result<std::string> live = base::ReadRegularFile(config);
  const bool noAppIni = !live && live.error().IsNotFound();
  // One that cannot be read at all (a link, a FIFO) stops the restore at its
  // safety snapshot, which reads it the same way, before anything changes.
  if (!live && !noAppIni) return std::nullopt;
  const std::optional<fs::path> savedConfig = savedCopyAt(dir, m, config);
  // No app.ini before the restore or after it: Gitea reads no database.
  if (noAppIni && !savedConfig) return std::nullopt;
  // Without a saved app.ini the live text serves both sides, yet the keys can still differ: the
  // backup may replace the key file that app.ini points to.
  const base::Result<std::string> restored = savedConfig ? base::ReadRegularFile(*savedConfig) : live;

  auto fromHost = [](const std::string& path) { return base::ReadRegularFile(path); };
  // A key file is looked up in the backup first, then on the host, because files the backup does
  // not cover stay in place.
  auto afterRestore = [&](const std::string& path) -> base::Result<std::string> {
    if (auto saved = savedCopyAt(dir, m, path)) return base::ReadRegularFile(*saved);
    return base::ReadRegularFile(path);
  };
  const auto liveDoc = parsed(live, config);
  const auto restoredDoc = parsed(restored, savedConfig.value_or(config));
  // With no app.ini, Live is an empty string rather than an error, so the gate's check for an
  // unreadable live key lets it through.
  restoreKeyChange k{.AppINI = savedConfig.value_or(config).native(),
                     .NoAppINI = noAppIni,
                     .Live = noAppIni ? base::Result<std::string>(std::string()) : keyOf(liveDoc, fromHost),
                     .Restored = keyOf(restoredDoc, afterRestore)};
  k.OtherDatabase = !noAppIni && liveDoc && restoredDoc && !sameDatabase(*liveDoc, *restoredDoc);
  // Resolved values are compared, so the same key written inline on one side and in a key file on
  // the other is no change.
  if (!noAppIni && !k.OtherDatabase && k.Live && k.Restored && *k.Live == *k.Restored) return std::nullopt;
  // app.ini stays, and the one it is cannot be read either way: whatever
  // key it names, the restore leaves it where it is.
  if (!k.Live && !k.Restored && !savedConfig && k.Live.error().Message() == k.Restored.error().Message()) {
    return std::nullopt;
  }
  k.NoDatabaseYet = restoredDoc && namesNoDatabaseYet(*restoredDoc);
  if (auto saved = savedCopyAt(dir, m, c.paths().Secrets)) {
    // An unreadable secrets file only means one candidate key fewer; it does not stop the restore.
    if (auto s = secrets::Read(*saved)) k.Others.push_back({s->SecretKey, fmt::format("backup {}", id)});
  }
  if (noAppIni) k.Others.push_back(giteaBuiltInKey());
  return k;
}

base::Result<keyGateFindings> passRestoreKeyGate(Op& op, const std::string& id, const restoreKeyChange& k,
                                                 bool again) {
  if (!k.Live) {
    return base::Errorf(
        "core: backup {} may change Gitea's SECRET_KEY, and the live one cannot be read: {} — fix app.ini so "
        "that its SECRET_KEY can be read, then re-run",
        id, k.Live.error());
  }
  if (!k.Restored) {
    return base::Errorf(
        "core: backup {} names a SECRET_KEY that cannot be read ({}) — Gitea would not start on it; put the "
        "key it names in place, then re-run",
        id, k.Restored.error());
  }
  const std::string subject = subjectOf(id, k);
  if (k.NoDatabaseYet) {
    std::vector<std::string> keys{*k.Restored, *k.Live};
    for (const knownKey& o : k.Others) keys.push_back(o.Value);
    // A failure to keep the keys refuses the restore even though there are no values to check.
    if (auto s = keepKeysInPlay(*op.core(), keys); !s) return s.error();
    if (!again) op.Log(fmt::format("{}; the database it names is not there yet", subject));
    return keyGateFindings{};
  }
  // Stays empty for a plain key change; only the other two cases carry their own advice.
  std::string fix;
  if (k.NoAppINI) {
    fix = "put back an app.ini that names the SECRET_KEY they are under, or restore a backup taken under that "
          "key, then re-run";
  } else if (k.OtherDatabase) {
    fix = "restore a backup whose app.ini names that database together with the SECRET_KEY its values are under";
  }
  auto f = passKeyGate(op, keyGate{.AppINI = k.AppINI,
                                   .Resulting = *k.Restored,
                                   .Live = *k.Live,
                                   .Others = k.Others,
                                   .Subject = subject,
                                   .Fix = fix,
                                   .Quiet = again});
  // The second look returns its findings without repeating the log line; a refusal is returned on
  // either look.
  if (!f || again) return f;
  if (!k.NoAppINI && !k.OtherDatabase) {
    op.Log(fmt::format("{}; Gitea's database holds no value encrypted under the live one", subject));
  } else {
    op.Log(fmt::format("{}; no value in the database it names is under another SECRET_KEY", subject));
  }
  return f;
}

}  // namespace hovrel::core

#include "internal/core/backup/restorekey.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <memory>
#include <string_view>
#include <vector>

#include "internal/base/regularfile.hpp"
#include "internal/config/document.hpp"
#include "internal/core/core.hpp"
#include "internal/core/secrets/guard.hpp"
#include "internal/core/secrets/keysource.hpp"
#include "internal/ports/secretdb.hpp"

namespace hovrel::core {
namespace {

namespace fs = std::filesystem;

// The saved copy that would stand at path after the restore, or none when no
// item of the backup reaches it.
std::optional<fs::path> savedCopyAt(const fs::path& dir, const backupManifest& m, const std::string& path) {
  const std::string p = goClean(path);
  for (const backupFile& f : m.Files) {
    if (f.Unit) continue;
    const std::string d = goClean(f.Dest);
    if (!f.Tree) {
      if (p == d) return dir / f.Name;
      continue;
    }
    const std::string prefix = d == "/" ? d : d + "/";
    if (p.starts_with(prefix)) return dir / f.Name / p.substr(prefix.size());
  }
  return std::nullopt;
}

// The key the app.ini text read from path names.
base::Result<std::string> keyOf(const base::Result<std::string>& appIni, const fs::path& path,
                                const secretFileReader& read) {
  if (!appIni) return appIni.error();
  auto doc = config::ParseBytes(*appIni);
  if (!doc) return base::Failf("parsing {}: {}", path.native(), doc.error());
  auto o = giteaSecretKeyOrigin(*doc, read);
  if (!o) return o.error();
  return std::move(o->Value);
}

// How a message names the key the backup would install.
std::string backupKeyPhrase(const std::string& id, const restoreKeyChange& k) {
  if (k.Restored) return fmt::format("backup {} holds another SECRET_KEY", id);
  return fmt::format("backup {} names a SECRET_KEY that cannot be read ({})", id, k.Restored.error());
}

// Closes the database however the check ends; a close error changes nothing
// about what was counted.
struct closeOnReturn {
  std::unique_ptr<SecretDB>& db;
  ~closeOnReturn() {
    if (db) (void)db->Close();
  }
};

}  // namespace

std::optional<restoreKeyChange> secretKeyChange(const Core& c, const fs::path& dir, const backupManifest& m) {
  const std::string& config = c.paths().Config;
  base::Result<std::string> live = base::ReadRegularFile(config);
  // No app.ini, no key in force that the restore could take away. One that
  // cannot be read at all (a link, a FIFO) stops the restore at its safety
  // snapshot, which reads it the same way, before anything changes.
  if (!live) return std::nullopt;
  const std::optional<fs::path> savedConfig = savedCopyAt(dir, m, config);
  base::Result<std::string> restored = savedConfig ? base::ReadRegularFile(*savedConfig) : live;

  auto fromHost = [](const std::string& path) { return base::ReadRegularFile(path); };
  auto afterRestore = [&](const std::string& path) -> base::Result<std::string> {
    if (auto saved = savedCopyAt(dir, m, path)) return base::ReadRegularFile(*saved);
    return base::ReadRegularFile(path);
  };
  restoreKeyChange k{.Live = keyOf(live, config, fromHost),
                     .Restored = keyOf(restored, savedConfig.value_or(config), afterRestore)};
  if (k.Live && k.Restored && *k.Live == *k.Restored) return std::nullopt;
  // app.ini stays, and the one it is cannot be read either way: whatever
  // key it names, the restore leaves it where it is.
  if (!k.Live && !k.Restored && !savedConfig && k.Live.error().Message() == k.Restored.error().Message()) {
    return std::nullopt;
  }
  return k;
}

base::Status checkKeyChangeOverValues(Op& op, const std::string& id, const restoreKeyChange& k, bool narrate) {
  const Core& c = *op.core();
  if (!k.Live) {
    return base::Failf(
        "core: backup {} may change Gitea's SECRET_KEY, and the live one cannot be read: {} — fix app.ini so "
        "that its SECRET_KEY can be read, then re-run",
        id, k.Live.error());
  }
  auto unchecked = [&](const base::Error& why) {
    return base::Failf(
        "core: {}, and Gitea's database could not be checked for values encrypted under the live one: {} — "
        "make the database reachable, then re-run",
        backupKeyPhrase(id, k), why);
  };
  if (!c.deps().SecretDBOpener) return unchecked(base::Error("no database access is configured"));
  auto opened = c.deps().SecretDBOpener(op.Ctx(), c.paths().Config);
  if (!opened) return unchecked(opened.error());
  std::unique_ptr<SecretDB> db = std::move(*opened);
  closeOnReturn closer{db};
  // A backup key that cannot be read is no second key: every value that
  // opens under the live one counts.
  const std::string& other = k.Restored ? *k.Restored : *k.Live;
  auto report = db->Classify(op.Ctx(), *k.Live, other);
  if (!report) return unchecked(report.error());
  int64_t count = 0;
  std::vector<std::string> items;
  for (const secretdb::SiteReport& s : report->Sites) {
    const int64_t n = s.DecryptsOld + (k.Restored ? 0 : s.AlreadyNew);
    if (n == 0) continue;
    count += n;
    items.push_back(fmt::format("{} {}", n, humanSiteName(s.Site)));
  }
  if (count > 0) {
    return base::Failf(
        "core: {}, and {} value(s) in Gitea's database are encrypted under the live one ({}) — restoring it "
        "would leave them unreadable; the way to change the key is `hovrel secrets rotate SECRET_KEY "
        "--reencrypt`",
        backupKeyPhrase(id, k), count, fmt::join(items, ", "));
  }
  if (narrate) {
    op.Log(fmt::format("{}; Gitea's database holds no value encrypted under the live one", backupKeyPhrase(id, k)));
  }
  return base::Ok();
}

}  // namespace hovrel::core

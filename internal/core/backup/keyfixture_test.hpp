#pragma once
// The host of the restore tests that look at Gitea's encrypted values: the
// rotation tests' installed, running Gitea on SQLite under kLiveKey, and
// backups of its app.ini and secrets file written beside it by hand, from
// before a rotation or not.

#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/backup/manifest.hpp"
#include "internal/core/secrets/rotation_fixture_test.hpp"

namespace hovrel::core {

// The key Gitea runs with, and the one a backup from before a rotation holds.
inline const std::string& kLiveKey = kOldKey;
inline const std::string kBackupKey = "key-before-the-rotation";

// One value of each kind, as a refusal counts them.
inline constexpr const char* kEachKind =
    "1 Actions secrets, 1 2FA seeds, 1 webhook auth headers, 1 LDAP bind passwords, 1 migration task credentials";
// What a refusal tells to do where app.ini is missing.
inline constexpr const char* kNoAppIniFix =
    "put back an app.ini that names the SECRET_KEY they are under, or restore a backup taken under that key, then "
    "re-run";

// A refusal's count of one value of each kind under the key where names,
// and what it tells to do.
inline std::string counted(const std::string& where, const std::string& fix) {
  return fmt::format(
      "5 value(s) in Gitea's database are under another SECRET_KEY than the one Gitea would run with ({} under the "
      "key {}) — nothing was changed; {}",
      kEachKind, where, fix);
}

class RestoreKeyHost : public RotationTest {
 protected:
  // On SQLite, or, without it, on a database of the caller's (useServer),
  // installed by the caller.
  explicit RestoreKeyHost(bool sqlite = true) {
    if (!sqlite) return;
    useSQLite();
    install();
  }

  // The backup id: its app.ini holds security in its [security] section and
  // its secrets file kBackupKey; each custom file goes into a saved custom
  // directory.
  void writeBackup(const std::string& id, const std::string& security,
                   const std::map<std::string, std::string>& custom = {}) {
    const std::string dir = "var/lib/hovrel/backups/" + id + "/";
    backupManifest m{.Schema = kManifestSchema, .Created = "2026-01-02T03:04:05Z"};
    auto item = [&](const std::string& dest, const std::string& content) {
      backupFile f{.Name = goBase(dest), .Dest = dest, .Mode = 0640, .UID = ::geteuid(), .GID = ::getegid()};
      root_.Write(dir + f.Name, content, 0640);
      m.Files.push_back(f);
    };
    const std::string& db = backupDB_.empty() ? dbSection_ : backupDB_;
    item(paths_.Config, db + "\n[security]\nINSTALL_LOCK = true\n" + security);
    item(paths_.Secrets, secretsText(old_.Set(secrets::kSecretKey, kBackupKey)));
    if (!custom.empty()) {
      for (const auto& [rel, content] : custom) root_.Write(dir + "custom/" + rel, content, 0600);
      m.Files.push_back({.Name = "custom", .Dest = paths_.WorkDir + "/custom", .Tree = true, .Mode = 0750,
                         .UID = ::geteuid(), .GID = ::getegid()});
    }
    root_.Write(dir + "manifest.json", encodeManifest(m), 0600);
  }

  std::vector<Event> restore(const std::string& id, const Context& ctx = Context::Background(),
                             std::shared_ptr<StageHook> hook = nullptr) {
    auto q = core(std::move(hook))->Restore(ctx, {.ID = id});
    return Drain(q);
  }

  // "SECRET_KEY_URI = file://..." naming a file below the root.
  std::string uriTo(const std::string& rel) { return "SECRET_KEY_URI = file://" + root_.Under(rel).string() + "\n"; }

  // The refusal's count of values under the key app.ini names now.
  std::string underLive() {
    return counted("Gitea runs with now, in " + paths_.Config,
                   "`hovrel secrets rotate SECRET_KEY --reencrypt` moves values to a new key");
  }

  // A backup from before a rotation over values under the live key, with
  // app.ini in place or gone since (Gitea runs on, on the key it read at
  // its start): the backup's [security] and the whole refusal.
  struct preRotation {
    std::string name;
    bool noAppIni;
    std::string backupSecurity;
    std::string want;
  };
  std::vector<preRotation> preRotationRefusals() {
    return {
        {"another key", false, "SECRET_KEY = " + kBackupKey + "\n",
         "core: backup before holds another SECRET_KEY, and " + underLive()},
        {"no app.ini", true, "",
         "core: there is no app.ini, and backup before puts one back that names no SECRET_KEY (Gitea then runs with "
         "its built-in one), and " +
             counted("held in " + paths_.Secrets, kNoAppIniFix)},
    };
  }

  // A second SQLite database beside Gitea's, with its tables.
  std::string otherDatabase() {
    const std::string section =
        "[database]\nDB_TYPE = sqlite3\nPATH = " + root_.Under("/var/lib/gitea/data/other.db").string() + "\n";
    createTables(section);
    return section;
  }

  // Every key a value of the database section names opens under is held in
  // a file: app.ini's key, the secrets file's, or one the keeper holds.
  void expectEveryValuesKeyHeld(const std::string& section) {
    std::vector<std::string> held;
    if (std::string k = keyGiteaRunsWith(); !k.empty()) held.push_back(k);
    if (auto s = secrets::Read(paths_.Secrets)) held.push_back(s->SecretKey);
    auto kept = store_->KeptKeys();
    ASSERT_TRUE(kept) << kept.error().Message();
    held.insert(held.end(), kept->begin(), kept->end());
    std::vector<std::vector<std::string>> under;
    for (const std::string& k : held) under.push_back(readable(section, k));
    const std::vector<std::string> values = readable(section, "no key at all");
    for (size_t i = 0; i < values.size(); ++i) {
      EXPECT_TRUE(std::ranges::any_of(under, [&](const auto& u) { return !u[i].ends_with(": -"); }))
          << values[i] << " opens under no key held in a file";
    }
  }

  // The key app.ini has Gitea run with, its built-in one when it names
  // none; empty without app.ini or when its key cannot be read.
  std::string keyGiteaRunsWith() {
    auto text = base::ReadRegularFile(paths_.Config);
    if (!text) return "";
    auto doc = config::ParseBytes(*text);
    if (!doc) return "";
    auto o = giteaSecretKeyOrigin(*doc, [](const std::string& p) { return base::ReadRegularFile(p); });
    return o ? o->Value : "";
  }

  // The database the backup's app.ini names; empty: Gitea's own.
  std::string backupDB_;
};

}  // namespace hovrel::core

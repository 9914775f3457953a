#pragma once
// The host of the restore tests that look at Gitea's encrypted values: the
// rotation tests' installed, running Gitea on SQLite under kLiveKey, and
// backups of its app.ini and secrets file written beside it by hand, from
// before a rotation or not.

#include <unistd.h>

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
    item(paths_.Config, dbSection_ + "\n[security]\nINSTALL_LOCK = true\n" + security);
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
};

}  // namespace hovrel::core

// What the service account can plant in its own directories against the
// secrets family: a link, a FIFO or a hard link at a file the run reads or
// replaces, before the run or in the middle of it. Each is refused, naming
// the file, or replaced without being followed; the root-owned file planted
// against keeps its bytes, owner and mode, and no owner is changed by name.

#include <sys/stat.h>

#include "internal/core/secrets/rotation_fixture_test.hpp"

namespace hovrel::core {
namespace {

const std::string kNewKey = "new-secret-key";
const std::string kPing503 = "core: ping timed out after 1m0s: 503";

class PlantedTest;

struct PlantedCase {
  std::string name;
  std::function<void(PlantedTest&)> plant;  // before the run; may set hooks that plant during it
  std::function<std::vector<Event>(PlantedTest&)> run;
  std::string outcome;  // "$S" and the like stand for the paths; a trailing "…" makes it a prefix
  std::string warning;  // one of the run's warnings, when not empty
};

void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

class PlantedTest : public RotationTest, public ::testing::WithParamInterface<PlantedCase> {
 public:
  using RotationTest::beforeOpen;
  using RotationTest::dbPath_;
  using SecretsCoreTest::paths_;
  using SecretsCoreTest::root_;

  PlantedTest() {
    useSQLite();
    seed(dbSection_, kOldKey);
    install();
    root_.Write("root/victim", "root's own", 0600);
    keyPath_ = root_.Under("/etc/gitea/secret_key").string();
  }

  std::string victim() const { return root_.Under("/root/victim").string(); }
  std::string victimState() { return ownerAndMode("root/victim") + " " + root_.Read("root/victim"); }

  void linkToVictim(const std::string& at) {
    fs::remove(at);
    fs::create_symlink(victim(), at);
  }
  void hardLinkToVictim(const std::string& at) {
    fs::remove(at);
    fs::create_hard_link(victim(), at);
  }
  void fifoAt(const std::string& at) {
    fs::remove(at);
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
  }
  // The key in a SECRET_KEY_URI file that git owns, as Gitea's installs have it.
  void keyInAFile() {
    root_.Write("etc/gitea/secret_key", kOldKey + "\n", 0600);
    ASSERT_EQ(::chown(keyPath_.c_str(), 4242, 4243), 0);
    writeAppIni("SECRET_KEY_URI = file://" + keyPath_ + "\n");
    writeTemplate("SECRET_KEY_URI = file://" + keyPath_ + "\n");
  }
  // The backup the run made of the key file (its name carries the time).
  std::string keyBackup() {
    for (const auto& e : fs::directory_iterator(root_.Under("/etc/gitea"))) {
      const std::string n = e.path().filename().string();
      if (n.starts_with("secret_key.") && n.ends_with(".bak")) return e.path().string();
    }
    ADD_FAILURE() << "no backup of the key file";
    return "";
  }
  // Gitea fails its health check after the new secrets are in place; fn
  // plants then, while the run still has its undo ahead of it.
  void atFailedPing(std::function<void()> fn) {
    prober_->pings = {base::Failf("{}", kPing503)};
    prober_->onPing = std::move(fn);
  }

  std::vector<Event> rotateKey(const std::string& key, bool reencrypt = false) {
    return rotate({.Key = key, .Reencrypt = reencrypt});
  }
  std::vector<Event> generate() {
    auto q = core()->GenerateSecrets(Context::Background(), {.Force = true});
    return Drain(q);
  }

  std::string expand(std::string s) const {
    const std::pair<std::string_view, std::string> vars[] = {
        {"$SB", paths_.Secrets + ".bak"}, {"$S", paths_.Secrets}, {"$AB", paths_.Config + ".bak"},
        {"$A", paths_.Config},            {"$D", dbPath_},        {"$K", keyPath_},
    };
    for (const auto& [name, value] : vars) {
      for (size_t at = s.find(name); at != std::string::npos; at = s.find(name, at + value.size())) {
        s.replace(at, name.size(), value);
      }
    }
    return s;
  }

  std::string keyPath_;
};

bool matches(const std::string& got, const std::string& want) {
  return want.ends_with("…") ? got.starts_with(want.substr(0, want.size() - 3)) : got == want;
}

TEST_P(PlantedTest, ReachesNoOtherFile) {
  const PlantedCase& c = GetParam();
  const std::string before = victimState();
  c.plant(*this);
  auto ev = c.run(*this);
  EXPECT_TRUE(matches(Outcome(ev), expand(c.outcome))) << EventText(ev);
  if (!c.warning.empty()) {
    auto warnings = WarningLines(ev);
    EXPECT_TRUE(std::ranges::any_of(warnings, [&](const std::string& w) { return matches(w, expand(c.warning)); }))
        << EventText(ev);
  }
  EXPECT_EQ(victimState(), before);
  for (const std::string& changed : chowns_) {
    EXPECT_FALSE(changed.ends_with(paths_.Secrets) || changed.ends_with(keyPath_) || changed.find(dbPath_) != std::string::npos)
        << changed;
  }
}

const std::string kLoop = ": too many levels of symbolic links";
const std::string kUnread =
    "failed: core: rotating SECRET_KEY --reencrypt moves only the values under the key Gitea runs with, and Gitea's "
    "database could not be read to check which SECRET_KEY its values are under: ";
const std::string kReachable = " — make the database reachable, then re-run";

const PlantedCase kCases[] = {
    // The secrets file.
    {"a link at secrets.ini", [](PlantedTest& t) { t.linkToVictim(t.paths_.Secrets); },
     [](PlantedTest& t) { return t.rotateKey("INTERNAL_TOKEN"); },
     "failed: core: reading $S: secrets: reading $S: open $S" + kLoop},
    {"a FIFO at secrets.ini", [](PlantedTest& t) { t.fifoAt(t.paths_.Secrets); },
     [](PlantedTest& t) { return t.rotateKey("INTERNAL_TOKEN"); },
     "failed: core: reading $S: secrets: reading $S: open $S: not a regular file"},
    {"a hard link at secrets.ini", [](PlantedTest& t) { t.hardLinkToVictim(t.paths_.Secrets); },
     [](PlantedTest& t) { return t.rotateKey("INTERNAL_TOKEN"); },
     "failed: core: reading $S: secrets: reading $S: open $S: file has 2 hard links"},
    {"a link at secrets.ini, generated anew", [](PlantedTest& t) { t.linkToVictim(t.paths_.Secrets); },
     [](PlantedTest& t) { return t.generate(); }, "4 secrets written to $S"},
    {"a hard link at secrets.ini, generated anew", [](PlantedTest& t) { t.hardLinkToVictim(t.paths_.Secrets); },
     [](PlantedTest& t) { return t.generate(); }, "4 secrets written to $S"},
    {"a link at the secrets backup's name", [](PlantedTest& t) { t.linkToVictim(t.paths_.Secrets + ".bak"); },
     [](PlantedTest& t) { return t.rotateKey("INTERNAL_TOKEN"); }, "applied…"},
    {"a hard link at the secrets backup's name",
     [](PlantedTest& t) { t.hardLinkToVictim(t.paths_.Secrets + ".bak"); },
     [](PlantedTest& t) { return t.rotateKey("INTERNAL_TOKEN"); }, "applied…"},
    {"secrets.ini swapped for a link before it is put back",
     [](PlantedTest& t) { t.atFailedPing([&t] { t.linkToVictim(t.paths_.Secrets); }); },
     // The link is not the file this run wrote: the undo leaves it and says so.
     [](PlantedTest& t) { return t.rotateKey("INTERNAL_TOKEN"); },
     "failed: core: ping after restart: " + kPing503 + " (the undo left $S as found: changed since this run wrote it)",
     "rollback: left $S as it is: it no longer holds what this run wrote"},
    {"the secrets backup swapped for a link before it is read back",
     [](PlantedTest& t) { t.atFailedPing([&t] { t.linkToVictim(t.paths_.Secrets + ".bak"); }); },
     [](PlantedTest& t) { return t.rotateKey("INTERNAL_TOKEN"); }, "failed: core: ping after restart: " + kPing503,
     "rotate: restoring secrets failed: open $SB" + kLoop},

    // app.ini, and its backup that the re-encryption reads [database] from.
    {"a link at app.ini", [](PlantedTest& t) { t.linkToVictim(t.paths_.Config); },
     [](PlantedTest& t) { return t.rotateKey("JWT_SECRET"); },
     "failed: core: determining the current SECRET_KEY: reading $A: open $A" + kLoop},
    {"a FIFO at app.ini", [](PlantedTest& t) { t.fifoAt(t.paths_.Config); },
     [](PlantedTest& t) { return t.rotateKey("SECRET_KEY", true); },
     "failed: core: determining the current SECRET_KEY: reading $A: open $A: not a regular file"},
    {"a hard link at app.ini", [](PlantedTest& t) { t.hardLinkToVictim(t.paths_.Config); },
     [](PlantedTest& t) { return t.rotateKey("LFS_JWT_SECRET"); },
     "failed: core: determining the current SECRET_KEY: reading $A: open $A: file has 2 hard links"},
    {"app.ini's backup swapped for a link before the write phase reads it",
     [](PlantedTest& t) {
       t.beforeOpen = [&t](int n) {
         if (n == 3) t.linkToVictim(t.paths_.Config + ".bak");
       };
     },
     [](PlantedTest& t) { return t.rotateKey("SECRET_KEY", true); },
     // The planted link also keeps the old app.ini from going back: the run
     // says so instead of claiming a rollback, and Gitea stays down.
     "failed: core: reencrypt: the rollback is incomplete: $A still names the new SECRET_KEY; Gitea stays stopped…",
     "core: reencrypt: opening the Gitea database for the write phase: secretdb: opening $AB: open $AB" + kLoop},

    // The SQLite database and the copies the re-encryption puts back.
    {"a link at gitea.db", [](PlantedTest& t) { t.linkToVictim(t.dbPath_); },
     [](PlantedTest& t) { return t.rotateKey("SECRET_KEY", true); },
     kUnread + "secretdb: opening sqlite3 $D: open $D" + kLoop + kReachable},
    {"a FIFO at gitea.db", [](PlantedTest& t) { t.fifoAt(t.dbPath_); },
     [](PlantedTest& t) { return t.rotateKey("SECRET_KEY"); },
     "failed: core: secret-key guard: opening the Gitea database: secretdb: opening sqlite3 $D: open $D: not a "
     "regular file"},
    {"a hard link at gitea.db", [](PlantedTest& t) { t.hardLinkToVictim(t.dbPath_); },
     [](PlantedTest& t) { return t.rotateKey("SECRET_KEY", true); },
     kUnread + "secretdb: opening sqlite3 $D: open $D: file has 2 hard links" + kReachable},
    {"a link on the way to gitea.db",
     [](PlantedTest& t) {
       const fs::path data = t.root_.Under("/var/lib/gitea/data");
       fs::rename(data, t.root_.Under("/var/lib/gitea/moved"));
       fs::create_symlink(t.root_.Under("/var/lib/gitea/moved"), data);
     },
     [](PlantedTest& t) { return t.rotateKey("SECRET_KEY", true); },
     kUnread + "secretdb: opening sqlite3 $D: open $D" + kLoop + kReachable},
    {"the database's copy swapped for a link before it is put back",
     [](PlantedTest& t) { t.atFailedPing([&t] { t.linkToVictim(t.dbPath_ + ".reencrypt-bak"); }); },
     [](PlantedTest& t) { return t.rotateKey("SECRET_KEY", true); }, "failed: core: reencrypt: ping after start: " + kPing503,
     "reencrypt rollback: restoring database file failed: restoring $D: open $D.reencrypt-bak" + kLoop},
    {"the database's copy swapped for a hard link before it is put back",
     [](PlantedTest& t) { t.atFailedPing([&t] { t.hardLinkToVictim(t.dbPath_ + ".reencrypt-bak"); }); },
     [](PlantedTest& t) { return t.rotateKey("SECRET_KEY", true); }, "failed: core: reencrypt: ping after start: " + kPing503,
     "reencrypt rollback: restoring database file failed: restoring $D: open $D.reencrypt-bak: file has 2 hard links"},
    {"the database's copy swapped for the service account's own file",
     [](PlantedTest& t) {
       t.atFailedPing([&t] {
         const std::string copy = t.dbPath_ + ".reencrypt-bak";
         fs::remove(copy);
         t.root_.Write(fs::relative(copy, t.root_.path()).string(), "not a database", 0600);
         ASSERT_EQ(::chown(copy.c_str(), 4242, 4243), 0);
       });
     },
     [](PlantedTest& t) { return t.rotateKey("SECRET_KEY", true); }, "failed: core: reencrypt: ping after start: " + kPing503,
     "reencrypt rollback: restoring database file failed: restoring $D: open $D.reencrypt-bak: owned by uid 4242, "
     "not by root — not the copy this run made"},

    // The SECRET_KEY_URI file and its backup.
    {"the key file's backup swapped for a link before it is read back",
     [](PlantedTest& t) {
       t.keyInAFile();
       t.atFailedPing([&t] { t.linkToVictim(t.keyBackup()); });
     },
     [](PlantedTest& t) { return t.rotateKey("SECRET_KEY", true); },
     "failed: core: reencrypt: the rollback is incomplete: $K still names the new SECRET_KEY; Gitea stays stopped…",
     "rotate: reading SECRET_KEY_URI backup failed: open $K.…"},
    {"the key file swapped for a link before it is put back",
     [](PlantedTest& t) {
       t.keyInAFile();
       t.atFailedPing([&t] { t.linkToVictim(t.keyPath_); });
     },
     // The link is not the file this run wrote: the undo leaves it, and with
     // the key app.ini names unreadable Gitea stays stopped, both keys kept.
     [](PlantedTest& t) { return t.rotateKey("SECRET_KEY", true); },
     "failed: core: reencrypt: the rollback is incomplete: the key app.ini names cannot be read…",
     "rollback: left $K as it is: it no longer holds what this run wrote"},
};

INSTANTIATE_TEST_SUITE_P(All, PlantedTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PlantedCase>& i) {
                           std::string n;
                           for (char ch : i.param.name) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return n;
                         });

}  // namespace
}  // namespace hovrel::core

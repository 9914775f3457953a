// A change of the database app.ini names is a change of the rows Gitea
// reads: apply, set and toggle read the new database, Gitea stopped, before
// the write, and refuse with nothing changed (Gitea running again) while a
// value there is under another key than the one the new app.ini names. The
// SECRET_KEY itself is no key they change, however the template spells it.

#include <gmock/gmock.h>

#include "internal/core/config/engine.hpp"
#include "internal/core/secrets/keygate.hpp"
#include "internal/core/secrets/rotation_fixture_test.hpp"

namespace hovrel::core {
namespace {

using ::testing::ElementsAre;

// The key another database's values are under: this host's before a
// rotation, still in the keeper.
const std::string kEarlierKey = "key-of-an-earlier-database";

constexpr const char* kEachKind =
    "1 Actions secrets, 1 2FA seeds, 1 webhook auth headers, 1 LDAP bind passwords, 1 migration task credentials";

class DatabaseGateTest : public RotationTest {
 protected:
  DatabaseGateTest() {
    useSQLite();
    install();
    seed(dbSection_, kOldKey);
    otherPath_ = root_.Under("/var/lib/gitea/data/other.db").string();
    other_ = "[database]\nDB_TYPE = sqlite3\nPATH = " + otherPath_ + "\n";
  }

  // app.ini as it stands, with [database] PATH naming path instead.
  std::string appIniNaming(const std::string& path) {
    std::string text = appIni();
    text.replace(text.find(dbPath_), dbPath_.size(), path);
    return text;
  }

  struct how {
    std::string name;
    std::function<std::vector<Event>(DatabaseGateTest&)> run;
  };
  // The ways an operator points app.ini at the other database.
  static std::vector<how> ways() {
    return {
        {"apply",
         [](DatabaseGateTest& t) {
           const std::string tmpl = t.root_.Write("tmpl/other.tmpl", t.appIniNaming(t.otherPath_)).string();
           auto q = t.core()->ApplyConfig(Context::Background(), {.TemplatePath = tmpl});
           return Drain(q);
         }},
        {"set",
         [](DatabaseGateTest& t) {
           auto q = t.core()->SetConfigKey(Context::Background(),
                                           {.Section = "database", .Key = "PATH", .Value = t.otherPath_});
           return Drain(q);
         }},
    };
  }

  std::string otherPath_;
  std::string other_;
};

TEST_F(DatabaseGateTest, AnotherDatabaseUnderAnotherKeyIsRefusedWithNothingChanged) {
  createTables(other_);
  seed(other_, kEarlierKey);
  ASSERT_TRUE(store_->KeepKey(kEarlierKey));
  for (const how& w : ways()) {
    SCOPED_TRACE(w.name);
    const std::map<std::string, std::string> etc = etcFiles();
    const std::string otherBytes = root_.Read("var/lib/gitea/data/other.db");
    units_->calls.clear();
    auto ev = w.run(*this);
    EXPECT_EQ(Outcome(ev),
              fmt::format("failed: core: app.ini would name another [database], and 5 value(s) in Gitea's database "
                          "are under another SECRET_KEY than the one Gitea would run with ({} under the key held in "
                          "{}) — nothing was changed; keep [database] as it is, or restore a backup whose app.ini "
                          "names that database together with the SECRET_KEY its values are under",
                          kEachKind, store_->KeysDir().string()));
    EXPECT_EQ(etcFiles(), etc);
    EXPECT_EQ(root_.Read("var/lib/gitea/data/other.db"), otherBytes);
    EXPECT_EQ(units_->calls, (std::vector<std::string>{"Stop gitea.service", "Start gitea.service"}));
    EXPECT_TRUE(units_->Unit("gitea.service").Active);
    expectRowsUnderKeyInForce();
    EXPECT_THAT(*store_->KeptKeys(), ::testing::IsSupersetOf({kOldKey, kEarlierKey}));
  }
}

// The other database's values open under the key app.ini names, or it is
// not there yet, or the database stays: the change goes in.
TEST_F(DatabaseGateTest, AChangeThatLeavesNoValueUnderAnotherKeyIsApplied) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    size_t opened;  // databases read before the write
  };
  const Case cases[] = {
      {"another database under the same key",
       [&] {
         createTables(other_);
         seed(other_, kOldKey);
       },
       1},
      {"a database not there yet", [] {}, 0},
  };
  for (const how& w : ways()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(w.name + ": " + c.name);
      writeAppIni("SECRET_KEY = " + kOldKey + "\n");
      fs::remove(otherPath_);
      c.arrange();
      opens.clear();
      auto ev = w.run(*this);
      EXPECT_THAT(Outcome(ev), ::testing::StartsWith(w.name == "set" ? "set [database] PATH" : "applied 1 change"))
          << EventText(ev);
      EXPECT_EQ(opens.size(), c.opened);
      EXPECT_EQ(config::ParseBytes(appIni())->Value("database", "PATH"), otherPath_);
      EXPECT_TRUE(units_->Unit("gitea.service").Active);
      if (c.opened > 0) EXPECT_EQ(readable(other_, keyInForce()), seeded());
    }
  }
  // A change elsewhere reads no database.
  writeAppIni("SECRET_KEY = " + kOldKey + "\n");
  opens.clear();
  auto q = core()->SetConfigKey(Context::Background(), {.Section = "server", .Key = "DOMAIN", .Value = "x.example"});
  EXPECT_THAT(Outcome(Drain(q)), ::testing::StartsWith("set [server] DOMAIN"));
  EXPECT_TRUE(opens.empty());
}

// The key Gitea runs with is the rotation's to change: a template whose
// SECRET_KEY comes from the secrets file, where it differs from app.ini's,
// is refused before anything is written.
TEST_F(DatabaseGateTest, ATemplateRenderingTheSecretsFileKeyIsRefused) {
  writeSecrets(old_.Set(secrets::kSecretKey, "the-secrets-file-key"));
  const std::string tmpl =
      root_.Write("tmpl/key.tmpl", dbSection_ + "\n[security]\nINSTALL_LOCK = true\nSECRET_KEY = ${SECRET_KEY}\n")
          .string();
  const std::map<std::string, std::string> etc = etcFiles();
  units_->calls.clear();
  auto q = core()->ApplyConfig(Context::Background(),
                               {.TemplatePath = tmpl, .Vars = mergeSecretVars({}, *secrets::Read(paths_.Secrets))});
  EXPECT_EQ(Outcome(Drain(q)),
            "failed: core: template would modify 1 safe key(s) that hovrel manages separately: [[security] "
            "SECRET_KEY] — remove them from the template; use `hovrel secrets rotate` to rotate secrets");
  EXPECT_EQ(etcFiles(), etc);
  EXPECT_TRUE(units_->calls.empty());
}

// Which changes of app.ini have Gitea read another database: the keys that
// choose it, and the work and data paths a relative SQLite file hangs on.
TEST(SameDatabaseTest, TheKeysThatChooseTheDatabase) {
  const std::string server = "[database]\nDB_TYPE = postgres\nHOST = db:5432\nNAME = gitea\nUSER = gitea\nPASSWD = a\n";
  struct Case {
    std::string name;
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"the same text", server, server, true},
      {"another password", server, server + "PASSWD = b\n", true},
      {"another host", server, server + "HOST = other:5432\n", false},
      {"another name", server, server + "NAME = other\n", false},
      {"another user", server, server + "USER = other\n", false},
      {"another schema", server, server + "SCHEMA = other\n", false},
      {"another engine", server, server + "DB_TYPE = mysql\n", false},
      {"another file", "[database]\nDB_TYPE = sqlite3\nPATH = /a.db\n", "[database]\nDB_TYPE = sqlite3\nPATH = /b.db\n",
       false},
      {"an absolute file in another work path", "WORK_PATH = /a\n[database]\nDB_TYPE = sqlite3\nPATH = /a.db\n",
       "WORK_PATH = /b\n[database]\nDB_TYPE = sqlite3\nPATH = /a.db\n", true},
      {"a relative file in another work path", "WORK_PATH = /a\n[database]\nDB_TYPE = sqlite3\nPATH = data/g.db\n",
       "WORK_PATH = /b\n[database]\nDB_TYPE = sqlite3\nPATH = data/g.db\n", false},
      {"no file named, in another data path", "[server]\nAPP_DATA_PATH = /a\n[database]\nDB_TYPE = sqlite3\n",
       "[server]\nAPP_DATA_PATH = /b\n[database]\nDB_TYPE = sqlite3\n", false},
  };
  for (const Case& c : cases) {
    auto a = config::ParseBytes(c.a);
    auto b = config::ParseBytes(c.b);
    ASSERT_TRUE(a && b) << c.name;
    EXPECT_EQ(sameDatabase(*a, *b), c.same) << c.name;
  }
}

}  // namespace
}  // namespace hovrel::core

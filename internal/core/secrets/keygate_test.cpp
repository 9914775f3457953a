// The key gate over a real SQLite database: which key each value counts
// under, what a refusal names, the census past one pass of keys, the
// app.ini read from its text, which kept keys may go, and Gitea stopped
// for the read.

#include "internal/core/secrets/keygate_fixture_test.hpp"

namespace hovrel::core {
namespace {

const std::string kResulting = "resulting-key";
const std::string kKept = "kept-key";
const std::string kSecretsFileKey = "secrets-file-key";
const std::string kBackupKey = "backup-key";
const std::string kLost = "a key nobody holds";

class GateTest : public KeyGateTest {
 protected:
  GateTest() {
    useSQLite();
    install();
  }
  std::string dbBytes() { return testkit::Sha256Hex(root_.Read("var/lib/gitea/data/gitea.db")); }
  // The state directory's entries, the lock's and the keeper's included.
  std::vector<std::string> stateEntries() { return DirEntries(store_->BaseDir()); }
};

// The gate reads every value under every key the host holds and refuses
// when one is under another key than the resulting one, naming per key
// where it is held and what kinds of value it holds, and the command that
// moves them. A value no key opens is only a warning. Refused or not, the
// database and Gitea's files are as they were, and every key in play is
// kept.
TEST_F(GateTest, RefusalNamesEachKeysValuesAndTheCommandThatMovesThem) {
  writeSecrets({kSecretsFileKey, "t", "j", "l"});
  const std::string config = paths_.Config, secretsFile = paths_.Secrets, keeper = store_->KeysDir().string();
  const std::string head = "failed: core: the test changes the key, and ";
  const std::string reencrypt = "`hovrel secrets rotate SECRET_KEY --reencrypt` moves values to a new key";
  const std::string doctor = "`hovrel doctor --fix --yes` moves values under a kept key to the key app.ini names";
  const std::string unopened =
      "1 encrypted value(s) in Gitea's database open under no SECRET_KEY this host holds — unreadable before this "
      "change as after it; investigate separately";
  const knownKey backup{kBackupKey, "backup 20261218T000000Z"};
  struct Case {
    std::string name;
    std::array<std::string, 5> under;  // each seeded site's key
    keyGate gate;
    std::string outcome;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"every value under the resulting key",
       {kResulting, kResulting, kResulting, kResulting, kResulting},
       {.Resulting = kResulting, .Live = kOldKey},
       "gate passed",
       {}},
      {"every value under the live key",
       {kOldKey, kOldKey, kOldKey, kOldKey, kOldKey},
       {.Resulting = kResulting, .Live = kOldKey},
       head + "5 value(s) in Gitea's database are under another SECRET_KEY than the one Gitea would run with (1 "
              "Actions secrets, 1 2FA seeds, 1 webhook auth headers, 1 LDAP bind passwords, 1 migration task "
              "credentials under the key Gitea runs with now, in " +
           config + ") — nothing was changed; " + reencrypt,
       {}},
      {"values under a backup's key, the secrets file's and a kept one",
       {kBackupKey, kSecretsFileKey, kKept, kOldKey, kOldKey},
       {.Resulting = kOldKey, .Live = kOldKey, .Others = {backup}},
       head + "3 value(s) in Gitea's database are under another SECRET_KEY than the one Gitea would run with (1 "
              "Actions secrets under the key held in backup 20261218T000000Z; 1 2FA seeds under the key held in " +
           secretsFile + "; 1 webhook auth headers under the key held in " + keeper + ") — nothing was changed; " +
           doctor,
       {}},
      {"values under the live key and a kept one",
       {kOldKey, kKept, kResulting, kResulting, kOldKey},
       {.Resulting = kResulting, .Live = kOldKey},
       head + "3 value(s) in Gitea's database are under another SECRET_KEY than the one Gitea would run with (1 "
              "Actions secrets, 1 migration task credentials under the key Gitea runs with now, in " +
           config + "; 1 2FA seeds under the key held in " + keeper + ") — nothing was changed; " + reencrypt + "; " +
           doctor,
       {}},
      {"a value no key opens",
       {kResulting, kResulting, kLost, kResulting, kResulting},
       {.Resulting = kResulting, .Live = kOldKey},
       "gate passed",
       {unopened}},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    c.gate.AppINI = config;
    c.gate.Subject = "the test changes the key";
    createFreshDatabase();
    store(under(c.under));
    fs::remove_all(store_->KeysDir());
    ASSERT_TRUE(store_->KeepKey(kKept));
    const std::string before = dbBytes();
    const auto files = etcFiles();

    keyGateFindings found;
    auto ev = passGate(c.gate, &found);
    EXPECT_EQ(Outcome(ev), c.outcome) << EventText(ev);
    EXPECT_EQ(WarningLines(ev), c.warnings);
    if (c.outcome == "gate passed") {
      EXPECT_EQ(found.Values, 5);
      EXPECT_EQ(found.Unopened, static_cast<int64_t>(c.warnings.size()));
    }
    EXPECT_EQ(dbBytes(), before);
    EXPECT_EQ(etcFiles(), files);
    std::vector<std::string> inPlay = {c.gate.Resulting, c.gate.Live, kSecretsFileKey, kKept};
    for (const knownKey& k : c.gate.Others) inPlay.push_back(k.Value);
    std::ranges::sort(inPlay);
    inPlay.erase(std::unique(inPlay.begin(), inPlay.end()), inPlay.end());
    EXPECT_EQ(kept(), inPlay);
  }
}

// What the gate cannot read refuses the change: a keeper it cannot list
// would let values under a kept key pass for values no key opens.
TEST_F(GateTest, WhatTheGateCannotReadRefuses) {
  const std::string subject = "failed: core: the test changes the key, and ";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string head;  // of the outcome
    std::string tail;
  };
  const Case cases[] = {
      {"a keeper that cannot be read",
       [&] { fs::create_directories(store_->KeysDir() / std::string(64, 'a')); },
       subject + "the kept SECRET_KEYs could not be read: state: reading " + store_->KeysDir().string(),
       "— nothing was changed; make " + store_->KeysDir().string() + " readable, then re-run"},
      {"a database that cannot be read", [&] { failClassify = 1; },
       subject + "Gitea's database could not be read to check which SECRET_KEY its values are under: secretdb: "
                 "reading secret: disk I/O error — make the database reachable, then re-run",
       ""},
  };
  store(under({kKept, kKept, kKept, kKept, kKept}));
  const std::string before = dbBytes();
  const auto files = etcFiles();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store_->KeysDir());
    ASSERT_TRUE(store_->KeepKey(kKept));
    opens.clear();
    failClassify = 0;
    c.arrange();
    auto ev = passGate({.AppINI = paths_.Config, .Resulting = kResulting, .Live = kOldKey,
                        .Subject = "the test changes the key"});
    const std::string outcome = Outcome(ev);
    EXPECT_TRUE(outcome.starts_with(c.head) && outcome.ends_with(c.tail)) << outcome;
    EXPECT_EQ(dbBytes(), before);
    EXPECT_EQ(etcFiles(), files);
  }
}

// A short value opens under a wrong key now and then. One the live key
// opens is the live key's, even when the resulting key opens it too: it
// may well be under the live key, and the change would leave it unread.
// With no key in force, the resulting key's claim stands.
TEST_F(GateTest, AValueTheLiveKeyOpensIsTheLiveKeys) {
  store({shortUnderBoth(Sites()[0], kOldKey, kResulting)});
  struct Case {
    std::string live;
    std::string outcome;
  };
  const Case cases[] = {
      {kOldKey,
       "failed: core: the test changes the key, and 1 value(s) in Gitea's database are under another SECRET_KEY "
       "than the one Gitea would run with (1 Actions secrets under the key Gitea runs with now, in " +
           paths_.Config +
           ") — nothing was changed; `hovrel secrets rotate SECRET_KEY --reencrypt` moves values to a new key"},
      {"", "gate passed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.live);
    auto ev = passGate({.AppINI = paths_.Config, .Resulting = kResulting, .Live = c.live,
                        .Subject = "the test changes the key"});
    EXPECT_EQ(Outcome(ev), c.outcome) << EventText(ev);
  }
}

// More keys than one census pass tries: the next pass reads the values
// again under the rest, and a value only a key of a later pass opens is
// found and said to be that key's.
TEST_F(GateTest, KeysPastOnePassAreTriedInAnother) {
  std::vector<std::string> keys;
  std::vector<knownKey> others;
  for (int i = 0; i < 40; ++i) {
    keys.push_back(fmt::format("census key {:02}", i));
    others.push_back({keys.back(), fmt::format("key file {:02}", i)});
  }
  store(under({keys[39], keys[5], keys[0], kLost, keys[32]}));

  auto census = takeKeyCensus(*core(), Context::Background(), paths_.Config, keys);
  ASSERT_TRUE(census) << census.error().Message();
  EXPECT_EQ(opens.size(), 2u) << "one read per pass of 32 keys";
  std::vector<std::string> rows;
  for (const secretdb::SiteReport& s : census->Report.Sites) {
    for (const secretdb::RowRef& r : s.Rows) {
      rows.push_back(fmt::format("{} {} {:#x}", r.Table, secretdb::CategoryText(r.Category), r.Opens));
    }
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"secret decrypts-old 0x0", "two_factor decrypts-old 0x20",
                                            "webhook already-new 0x1", "login_source neither 0x0",
                                            "task decrypts-old 0x0"}));
  const secretdb::SiteReport* secret = census->Report.BySite(secretdb::kSiteSecretData);
  EXPECT_EQ(std::pair(secret->DecryptsOld, secret->Neither), std::pair(int64_t{1}, int64_t{0}));
  std::vector<int64_t> opened(40, 0);
  for (int i : {0, 5, 32, 39}) opened[i] = 1;
  EXPECT_EQ(census->Opens, opened);

  // Through the gate, each value is named with the place of the key that opens it.
  auto ev = passGate({.AppINI = paths_.Config, .Resulting = kOldKey, .Live = kOldKey, .Others = others,
                      .Subject = "the test changes the key"});
  EXPECT_EQ(Outcome(ev),
            "failed: core: the test changes the key, and 4 value(s) in Gitea's database are under another "
            "SECRET_KEY than the one Gitea would run with (1 webhook auth headers under the key held in key file "
            "00; 1 2FA seeds under the key held in key file 05; 1 migration task credentials under the key held in "
            "key file 32; 1 Actions secrets under the key held in key file 39) — nothing was changed; `hovrel "
            "doctor --fix --yes` moves values under a kept key to the key app.ini names")
      << EventText(ev);
}

// The app.ini a change would leave is read from its text: written, root's
// alone, to the state directory for the read, and gone after it, whether
// the read worked or not.
TEST_F(GateTest, CensusOfTextLeavesNoFileBehind) {
  const std::string otherDB = root_.Under("/var/lib/gitea/data/other.db").string();
  const std::string other = "[database]\nDB_TYPE = sqlite3\nPATH = " + otherDB + "\n";
  createTables(other);
  {
    auto c = connect(other);
    insert(*c, Sites()[0], 1, "other database's key", Sites()[0].plain);
    (void)c->Close();
  }
  auto lock = store_->Lock();  // as under an operation's lock, which makes the state directory
  ASSERT_TRUE(lock) << lock.error().Message();
  const auto entries = stateEntries();
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: the census is taken
  };
  const Case cases[] = {
      {"a database that opens", other, ""},
      {"a database that does not", "[database]\nDB_TYPE = sqlite3\nPATH = " + root_.Under("/nowhere/gitea.db").string() + "\n",
       "secretdb: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    opens.clear();
    std::string readText;
    mode_t mode = 0;
    beforeOpen = [&](int) {
      readText = base::ReadRegularFile(opens.back()).value_or("<unreadable>");
      mode = root_.Mode(fs::relative(opens.back(), root_.path()).string());
    };
    auto census = takeKeyCensusOfText(*core(), Context::Background(), c.text, {"other database's key"});
    beforeOpen = nullptr;
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(fs::path(opens[0]).parent_path(), store_->BaseDir());
    EXPECT_EQ(readText, c.text);
    EXPECT_EQ(mode, 0600u);
    EXPECT_EQ(stateEntries(), entries);
    if (c.error.empty()) {
      ASSERT_TRUE(census) << census.error().Message();
      EXPECT_EQ(census->Report.BySite(secretdb::kSiteSecretData)->AlreadyNew, 1);
      EXPECT_EQ(census->SQLitePath, otherDB);
    } else {
      ASSERT_FALSE(census);
      EXPECT_TRUE(census.error().Message().starts_with(c.error)) << census.error().Message();
    }
  }
}

// A kept key goes only when the census opened no value with it. app.ini's
// key and those the caller keeps stay whatever the census found, as does
// a key the census did not try; a key that opens a value the live key
// opens as well stays too.
TEST_F(GateTest, OnlyAKeyNoValueOpensIsForgotten) {
  const std::string keep = "key the caller keeps", opened = "key that opens a value", none = "key that opens nothing",
                    untried = "key the census did not try", both = "key that opens a live value too";
  struct Case {
    std::string name;
    KeyGateTest::Stored values;
    std::vector<std::string> keys;  // the census's
    std::vector<std::string> kept;
    std::vector<std::string> keep;
    std::vector<std::string> forgotten;
  };
  const Case cases[] = {
      {"no value under app.ini's key",
       under({opened, "", "", "", ""}),
       {kOldKey, keep, opened, none},
       {kOldKey, keep, opened, none, untried},
       {keep},
       {none}},
      {"a value both the live key and a kept one open",
       {shortUnderBoth(Sites()[0], kOldKey, both, {none})},
       {kOldKey, both, none},
       {kOldKey, both, none},
       {},
       {none}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    createFreshDatabase();
    store(c.values);
    fs::remove_all(store_->KeysDir());
    for (const std::string& k : c.kept) ASSERT_TRUE(store_->KeepKey(k));
    std::vector<std::string> forgotten;
    auto q = Start(core(), Context::Background(), {}, [&](Op& op) -> base::Result<std::string> {
      auto census = takeKeyCensus(*op.core(), op.Ctx(), paths_.Config, c.keys);
      if (!census) return census.error();
      forgotten = forgetUnopenedKeys(op, *census, c.keys, c.keep);
      return std::string("read");
    });
    auto ev = Drain(q);
    ASSERT_EQ(Outcome(ev), "read") << EventText(ev);
    EXPECT_EQ(forgotten, c.forgotten);
    std::vector<std::string> left;
    std::ranges::copy_if(c.kept, std::back_inserter(left), [&](const std::string& k) { return !Contains(c.forgotten, k); });
    std::ranges::sort(left);
    EXPECT_EQ(kept(), left);
  }
}

// Gitea is stopped for the read when it runs, and started again only when
// the operation then fails: a Gitea that was not running stays down. A
// stop job that fails may have killed Gitea all the same.
TEST_F(GateTest, GiteaStoppedForTheGateStartsAgainOnlyOnFailure) {
  struct Case {
    std::string name;
    bool running;
    bool stopFailsAfterKilling;
    bool fails;  // the operation fails after the gate
    std::string outcome;
    std::vector<std::string> calls;
    bool active;
  };
  const std::string later = "failed: core: a later step";
  const Case cases[] = {
      {"running, then the operation fails", true, false, true, later, {"Stop gitea.service", "Start gitea.service"},
       true},
      {"running, and the operation succeeds", true, false, false, "gitea ran: true", {"Stop gitea.service"}, false},
      {"not running, then the operation fails", false, false, true, later, {}, false},
      {"the stop fails after killing it", true, true, false,
       "failed: core: stopping gitea.service to read its database: systemd: Stop gitea.service: job failed",
       {"Stop gitea.service", "Start gitea.service"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    units_->Unit("gitea.service").Active = c.running;
    units_->calls.clear();
    if (c.stopFailsAfterKilling) {
      units_->failing = {"Stop gitea.service"};
      units_->onCall = [this](const std::string& call) {
        if (call == "Stop gitea.service") units_->Unit("gitea.service").Active = false;
      };
    }
    auto q = Start(core(), Context::Background(), {}, [&](Op& op) -> base::Result<std::string> {
      auto ran = stopGiteaForGate(op);
      if (!ran) return ran.error();
      if (c.fails) return base::Errorf("core: a later step");
      return fmt::format("gitea ran: {}", *ran);
    });
    auto ev = Drain(q);
    units_->failing.clear();
    units_->onCall = nullptr;
    EXPECT_EQ(Outcome(ev), c.outcome) << EventText(ev);
    EXPECT_EQ(units_->calls, c.calls);
    EXPECT_EQ(units_->Unit("gitea.service").Active, c.active);
  }
}

}  // namespace
}  // namespace hovrel::core

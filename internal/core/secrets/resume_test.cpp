// A re-encrypting rotation killed at each point from its record to the end
// of its run, the SQLite put-back of its undo included: what is on disk then
// (the files, the SQLite database, the record) with the run gone, as a
// SIGKILL or a power cut leaves it, with the record as the run wrote it or
// cut short. The next change refuses, naming the record; `doctor --fix`
// settles every value under the key app.ini names from what the values are
// under, and Gitea runs again. Then hosts that got there without a run: a
// key changed by hand, a third key, values no key here opens.

#include "internal/base/durable.hpp"
#include "internal/core/reencryptrecord.hpp"
#include "internal/core/secrets/resume.hpp"
#include "internal/core/secrets/rotation_fixture_test.hpp"
#include "internal/core/secrets/sqliteputback.hpp"

namespace hovrel::core {
namespace {

const std::string kNewKey = "new-secret-key";
const std::string kThirdKey = "a-third-secret-key";
const std::string kLostKey = "a-key-no-file-holds";

// Calls take at one end of one stage, and lets the run go on.
class AtStage final : public StageHook {
 public:
  AtStage(std::string stage, StagePoint point, std::function<void()> take)
      : stage_(std::move(stage)), point_(point), take_(std::move(take)) {}
  std::optional<base::Error> At(std::string_view stage, StagePoint point, bool) override {
    if (stage == stage_ && point == point_) take_();
    return std::nullopt;
  }

 private:
  std::string stage_;
  StagePoint point_;
  std::function<void()> take_;
};

class ResumeTest : public RotationTest {
 protected:
  ResumeTest() {
    useSQLite();
    seed(dbSection_, kOldKey);
    install();
  }

  // The root as it stands, and whether Gitea runs: what a kill leaves.
  void keep() {
    kept_ = std::make_unique<TempDir>();
    fs::copy(root_.path(), kept_->path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    giteaWasActive_ = units_->Unit("gitea.service").Active;
  }
  // The host the kill left, the run's own later work gone.
  void backToKept() {
    ASSERT_TRUE(kept_) << "the run never reached the point";
    for (const auto& e : fs::directory_iterator(root_.path())) fs::remove_all(e.path());
    fs::copy(kept_->path(), root_.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    units_->Unit("gitea.service").Active = giteaWasActive_;
    units_->calls.clear();
  }

  std::vector<Event> doctorFix() {
    auto q = core()->DoctorFix(Context::Background(), {});
    return Drain(q);
  }
  // The fix's own verdict line; the fix stage's name before it.
  static std::string fixVerdict(const std::vector<Event>& ev) {
    std::string stage;
    for (const std::string& l : EventLines(ev)) {
      if (l.starts_with("==> fix: ")) stage = l;
      if (l.starts_with("    FIX-") || l.starts_with("warn FIX-")) return stage + "\n" + l;
    }
    return "<no fix>";
  }
  std::vector<std::string> failLines(const std::vector<Event>& ev) {
    std::vector<std::string> out;
    for (const std::string& l : EventLines(ev)) {
      if (l.starts_with("warn FAIL: ")) out.push_back(l);
    }
    return out;
  }

  std::string recordPath() { return store_->ReencryptRecordPath().string(); }
  std::string putBackRecord() { return sqlitePutBackPath(store_->BaseDir().string()); }
  // Records set aside because they could not be read, by name.
  std::vector<std::string> setAside() {
    std::vector<std::string> out;
    for (const std::string& n : DirEntries(store_->BaseDir())) {
      if (n.starts_with("reencrypt-in-progress.json.unreadable-")) out.push_back(n);
    }
    return out;
  }
  void writeRecord(const std::string& oldKey, const std::string& newKey) {
    ASSERT_TRUE(writeReencryptRecord(*core(), {.Started = "20260101T000000Z",
                                               .Stage = "apply",
                                               .Rows = RowsUnder::OldKey,
                                               .OldKey = oldKey,
                                               .NewKey = newKey}));
  }
  void cutRecordShort() {
    const std::string whole = root_.Read("var/lib/hovrel/reencrypt-in-progress.json");
    root_.Write("var/lib/hovrel/reencrypt-in-progress.json", whole.substr(0, whole.size() / 2), 0600);
  }
  // A new database whose values are under keys[i % keys.size()], site by site.
  void reseed(const std::vector<std::string>& keys) {
    createFreshDatabase();
    auto c = connect(dbSection_);
    for (size_t i = 0; i < Sites().size(); ++i) {
      insert(*c, Sites()[i], Sites()[i].id, keys[i % keys.size()], Sites()[i].plain);
    }
    (void)c->Close();
  }

  // A settled host: every value opens under the key app.ini names, which
  // the secrets file holds as well; no record, key copy, put-back record or
  // put-back file is left; Gitea runs; the re-scan finds no blocker.
  void expectSettled(const std::vector<Event>& ev) {
    expectEveryValueUnder(keyInForce());
    EXPECT_EQ(readable(dbSection_, keyInForce()), seeded());
    EXPECT_EQ(secrets::Read(paths_.Secrets)->SecretKey, keyInForce());
    EXPECT_FALSE(recordKept());
    EXPECT_TRUE(keyCopies().empty());
    EXPECT_FALSE(fs::exists(putBackRecord()));
    for (const std::string& n : DirEntries(root_.Under("/var/lib/gitea/data"))) {
      EXPECT_FALSE(n.find(".reencrypt-aside-") != n.npos || n.find(".reencrypt-restore-") != n.npos) << n;
    }
    EXPECT_TRUE(units_->Unit("gitea.service").Active) << "Gitea runs again";
    EXPECT_TRUE(store_->Lock()) << "the lock is released at the end";
    EXPECT_TRUE(Outcome(ev).starts_with("doctor: ")) << EventText(ev);
    EXPECT_TRUE(failLines(doctor()).empty());
  }
  std::vector<Event> doctor() {
    auto q = core()->Doctor(Context::Background(), {});
    return Drain(q);
  }

  std::unique_ptr<TempDir> kept_;
  bool giteaWasActive_ = false;
};

TEST_F(ResumeTest, KilledAtEachPointThenTheDoctorsFix) {
  const std::string refusal = "failed: core: a SECRET_KEY re-encryption did not finish (its record is " +
                              store_->ReencryptRecordPath().string() +
                              ") — run `hovrel doctor --fix --yes` to finish or undo it, then re-run";
  struct Case {
    std::string name;
    std::string stage;  // empty: inside the re-encryption, or the put-back of its undo
    StagePoint point;
    int putBack = -1;  // the put-back's rename after which the kill strikes (0: its record's)
    std::string recordStage;
    RowsUnder recordRows;
    bool toNew;     // app.ini names the new key
    int64_t moved;  // values the fix moves
    bool keyFile = false;  // SECRET_KEY in a SECRET_KEY_URI file
  };
  const Case cases[] = {
      {"Gitea stopped", "stop gitea", StagePoint::End, -1, "stop gitea", RowsUnder::OldKey, false, 0},
      {"the database copied", "backup db", StagePoint::End, -1, "backup db", RowsUnder::OldKey, false, 0},
      {"the secrets file written", "write secrets", StagePoint::End, -1, "write secrets", RowsUnder::OldKey, false, 0},
      {"the key file written", "write secret key uri", StagePoint::End, -1, "write secret key uri", RowsUnder::OldKey,
       true, 5, true},
      {"the template rendered", "render template", StagePoint::End, -1, "render template", RowsUnder::OldKey, false, 0},
      {"app.ini written", "apply", StagePoint::End, -1, "apply", RowsUnder::OldKey, true, 5},
      {"the write phase begun", "re-encrypt", StagePoint::Start, -1, "apply", RowsUnder::OldKey, true, 5},
      {"the transaction under way", "", StagePoint::End, -1, "re-encrypt", RowsUnder::Either, true, 5},
      {"the transaction committed", "", StagePoint::Start, -1, "re-encrypt", RowsUnder::Either, true, 0},
      {"the rows under the new key", "re-encrypt", StagePoint::End, -1, "re-encrypt", RowsUnder::NewKey, true, 0},
      {"Gitea being started", "start + health check", StagePoint::Start, -1, "re-encrypt", RowsUnder::NewKey, true,
       0},
      // The undo after the failed health check puts the SQLite copy back.
      {"the put-back's record written", "", StagePoint::End, 0, "start + health check", RowsUnder::Either, true, 0},
      {"the database set aside", "", StagePoint::End, 1, "start + health check", RowsUnder::Either, true, 0},
      {"the copy in its place", "", StagePoint::End, 2, "start + health check", RowsUnder::Either, true, 5},
  };
  for (const Case& c : cases) {
    for (const bool cutShort : {false, true}) {
      SCOPED_TRACE(c.name + (cutShort ? ", the record cut short" : ""));
      // Each case starts from a running Gitea on the old key.
      createFreshDatabase();
      seed(dbSection_, kOldKey);
      install();
      clearRunsLeftovers();
      for (const std::string& n : setAside()) fs::remove(store_->BaseDir() / n);
      kept_.reset();
      const std::string keyPath = root_.Under("/etc/gitea/secret_key").string();
      if (c.keyFile) {
        root_.Write("etc/gitea/secret_key", kOldKey + "\n", 0600);
        writeAppIni("SECRET_KEY_URI = file://" + keyPath + "\n");
        writeTemplate("SECRET_KEY_URI = file://" + keyPath + "\n");
      }
      // A failed health check makes the run undo everything afterwards: what
      // is kept is only what stood at the point.
      prober_->pings = {base::Failf("core: ping timed out after 1m0s: 503")};
      std::shared_ptr<StageHook> hook;
      aroundReencrypt = nullptr;
      // Heard from the put-back's record on: each rename it makes.
      base::DurableCallLog renames;
      int putBackRenames = -1;
      if (c.putBack >= 0) {
        renames.OnCall([&](const base::DurableCall& call) {
          if (call.What != base::DurableCall::Kind::Rename) return;
          if (call.Path.ends_with("/sqlite-put-back.json")) putBackRenames = 0;
          else if (putBackRenames >= 0 && call.Path.find("/var/lib/gitea/data/") != std::string::npos) ++putBackRenames;
          else return;
          if (putBackRenames == c.putBack && !kept_) keep();
        });
      } else if (c.stage.empty()) {
        const bool after = c.point == StagePoint::Start;
        aroundReencrypt = [this, after](bool done) {
          if (done == after && !kept_) keep();
        };
      } else {
        hook = std::make_shared<AtStage>(c.stage, c.point, [this] { keep(); });
      }
      auto q = core(hook)->RotateSecret(Context::Background(), {.Key = "SECRET_KEY", .TemplatePath = tmplPath_,
                                                                 .Reencrypt = true});
      Drain(q);
      aroundReencrypt = nullptr;
      renames.OnCall(nullptr);
      backToKept();

      auto record = readReencryptRecord(*core());
      ASSERT_TRUE(record && *record) << "the record is on disk";
      EXPECT_EQ((*record)->Stage, c.recordStage);
      EXPECT_EQ((*record)->Rows, c.recordRows);
      EXPECT_EQ((*record)->OldKey, kOldKey);
      EXPECT_EQ((*record)->NewKey, kNewKey);
      EXPECT_EQ(store_->ReencryptRecordPath().string(), root_.Under("/var/lib/hovrel/reencrypt-in-progress.json"));
      EXPECT_EQ(root_.Mode("var/lib/hovrel/reencrypt-in-progress.json"), 0600);
      EXPECT_EQ(fs::exists(putBackRecord()), c.putBack >= 0);
      if (cutShort) cutRecordShort();

      // The next change refuses and changes nothing.
      const std::string secretsBefore = secretsFile(), iniBefore = appIni();
      EXPECT_EQ(Outcome(rotate({.Key = "INTERNAL_TOKEN"})), refusal);
      EXPECT_EQ(secretsFile(), secretsBefore);
      EXPECT_EQ(appIni(), iniBefore);

      // The doctor's fix: every row under the key app.ini names, and the
      // secrets file agreeing.
      auto ev = doctorFix();
      if (c.putBack >= 0) {
        EXPECT_TRUE(Contains(failLines(ev),
                             "warn FAIL: no SQLite database left half put back: " + putBackRecord() +
                                 " names the files of " + dbPath_ +
                                 " that a put-back of its copy had set aside or staged when it stopped — Gitea may "
                                 "find part of its database, or none. Fix: `hovrel doctor --fix --yes` puts them back"))
            << EventText(ev);
      }
      const std::string stage = "==> fix: finish the SECRET_KEY re-encryption\n    FIX-OK: ";
      if (!cutShort) {
        EXPECT_EQ(fixVerdict(ev), stage + fmt::format("SECRET_KEY re-encryption {}: every encrypted row is under the "
                                                      "{} SECRET_KEY app.ini names ({} value(s) moved)",
                                                      c.toNew ? "finished" : "undone", c.toNew ? "new" : "old",
                                                      c.moved))
            << EventText(ev);
        EXPECT_TRUE(setAside().empty());
      } else {
        EXPECT_TRUE(fixVerdict(ev).starts_with(
            stage + fmt::format("every encrypted value is under the SECRET_KEY app.ini names ({} value(s) moved from "
                                "{} other key(s)); the record {}, which cannot be read, is set aside as {}.unreadable-",
                                c.moved, c.moved > 0 ? 1 : 0, recordPath(), recordPath())))
            << EventText(ev);
        EXPECT_EQ(setAside().size(), 1u);
      }
      expectSettled(ev);
      EXPECT_EQ(keyInForce(), c.toNew ? kNewKey : kOldKey);

      // Nothing is left to refuse on.
      EXPECT_EQ(Outcome(rotate({.Key = "INTERNAL_TOKEN"})).rfind("applied", 0), 0u);
    }
  }
}

// No run left word of where the values are: the doctor reads them under
// every key the host holds and names what does not open under the key
// app.ini names; the fix moves what a key here opens to that key.
TEST_F(ResumeTest, TheFixWorksFromWhatTheValuesAreUnder) {
  const std::string kinds =
      "1 Actions secrets, 1 2FA seeds, 1 webhook auth headers, 1 LDAP bind passwords, 1 migration task credentials";
  struct Case {
    std::string name;
    std::function<void()> arrange;  // on Gitea running with every value under the old key
    std::vector<std::string> fails;            // the first pass's FAIL lines, $REC and $KEYS expanded
    std::string verdict;                       // the fix's stage and verdict, up to a trailing '*'
    std::string key;                           // what app.ini names
  };
  const Case cases[] = {
      {"app.ini names the new key, the old one only kept",
       [this] {
         writeAppIni("SECRET_KEY = " + kNewKey + "\n");
         writeSecrets({kNewKey, "old-token", "old-jwt", "old-lfs"});
         ASSERT_TRUE(store_->KeepKey(kOldKey));
       },
       {"warn FAIL: every encrypted value opens under the SECRET_KEY app.ini names: 5 of the 5 encrypted value(s) in "
        "Gitea's database do not (" +
        kinds +
        " under the key held in $KEYS) — Fix: `hovrel doctor --fix --yes` moves the 5 value(s) under a key this host "
        "holds to the key app.ini names"},
       "==> fix: move encrypted values to the SECRET_KEY app.ini names\n    FIX-OK: every encrypted value is under "
       "the SECRET_KEY app.ini names (5 value(s) moved from 1 other key(s))",
       kNewKey},
      {"a third key in app.ini, the record of a run between two others",
       [this] {
         writeRecord(kOldKey, kNewKey);
         writeAppIni("SECRET_KEY = " + kThirdKey + "\n");
       },
       {"warn FAIL: no unfinished SECRET_KEY re-encryption: a SECRET_KEY re-encryption stopped at stage \"apply\" "
        "with the rows under the old key, and $REC holds both keys — app.ini may name a key the rows are not under. "
        "Fix: `hovrel doctor --fix --yes` finishes or undoes it",
        "warn FAIL: every encrypted value opens under the SECRET_KEY app.ini names: 5 of the 5 encrypted value(s) in "
        "Gitea's database do not (" +
            kinds +
            " under the key held in $REC) — Fix: `hovrel doctor --fix --yes` moves the 5 value(s) under a key this "
            "host holds to the key app.ini names"},
       "==> fix: finish the SECRET_KEY re-encryption\n    FIX-OK: every encrypted value is under the SECRET_KEY "
       "app.ini names (5 value(s) moved from 1 other key(s)); the record $REC, of a run neither of whose keys "
       "app.ini names, is removed",
       kThirdKey},
      {"a third key in app.ini, the values under two kept keys",
       [this] {
         reseed({kOldKey, kNewKey});
         ASSERT_TRUE(store_->KeepKey(kNewKey));
         writeAppIni("SECRET_KEY = " + kThirdKey + "\n");
       },
       {"warn FAIL: every encrypted value opens under the SECRET_KEY app.ini names: 5 of the 5 encrypted value(s) in "
        "Gitea's database do not (1 Actions secrets, 1 webhook auth headers, 1 migration task credentials under the "
        "key held in $SEC; 1 2FA seeds, 1 LDAP bind passwords under the key held in $KEYS) — Fix: `hovrel doctor "
        "--fix --yes` moves the 5 value(s) under a key this host holds to the key app.ini names"},
       "==> fix: move encrypted values to the SECRET_KEY app.ini names\n    FIX-OK: every encrypted value is under "
       "the SECRET_KEY app.ini names (5 value(s) moved from 2 other key(s))",
       kThirdKey},
      {"a record cut short, the values under the key app.ini names",
       [this] {
         writeRecord(kOldKey, kNewKey);
         cutRecordShort();
       },
       {"warn FAIL: no unfinished SECRET_KEY re-encryption: state: reading $REC: not a JSON object — a SECRET_KEY "
        "re-encryption did not finish. Fix: `hovrel doctor --fix --yes` finishes or undoes it"},
       "==> fix: finish the SECRET_KEY re-encryption\n    FIX-OK: every encrypted value is under the SECRET_KEY "
       "app.ini names (0 value(s) moved from 0 other key(s)); the record $REC, which cannot be read, is set aside "
       "as $REC.unreadable-*",
       kOldKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    createFreshDatabase();
    seed(dbSection_, kOldKey);
    install();
    clearRunsLeftovers();
    for (const std::string& n : setAside()) fs::remove(store_->BaseDir() / n);
    fs::remove_all(store_->KeysDir());
    c.arrange();
    startGitea();
    auto expand = [&](std::string s) {
      for (const auto& [var, value] : {std::pair<std::string, std::string>{"$REC", recordPath()},
                                       {"$KEYS", store_->KeysDir().string()}, {"$SEC", paths_.Secrets}}) {
        for (size_t at = s.find(var); at != std::string::npos; at = s.find(var, at + value.size())) {
          s.replace(at, var.size(), value);
        }
      }
      return s;
    };
    auto ev = doctorFix();
    std::vector<std::string> fails;
    for (const std::string& f : c.fails) fails.push_back(expand(f));
    EXPECT_EQ(failLines(ev), fails) << EventText(ev);
    const std::string verdict = expand(c.verdict);
    if (verdict.ends_with('*')) {
      EXPECT_TRUE(fixVerdict(ev).starts_with(verdict.substr(0, verdict.size() - 1))) << fixVerdict(ev);
    } else {
      EXPECT_EQ(fixVerdict(ev), verdict) << EventText(ev);
    }
    EXPECT_EQ(keyInForce(), c.key);
    expectSettled(ev);
    // Only keys a value opens under stay kept, and the one app.ini names.
    EXPECT_EQ(*store_->KeptKeys(), std::vector<std::string>{c.key});
  }
}

// Values no key on this host opens: the doctor says it cannot fix them, and
// the fix changes none of Gitea's files or values and leaves Gitea as it
// found it. A record that names none of their keys goes, so that nothing
// refuses on it once the operator has put the key back.
TEST_F(ResumeTest, ValuesNoKeyHereOpensAreNotMoved) {
  struct Case {
    std::string name;
    std::function<void()> arrange;  // on Gitea running with every value under kLostKey
    std::string verdict;  // the fix's stage and verdict, '*' for any text; "<no fix>" where none runs
    bool recordStays = false;  // it names the key the values are under
  };
  const std::string unfixable =
      "warn FAIL: every encrypted value opens under the SECRET_KEY app.ini names: 5 of the 5 encrypted value(s) in "
      "Gitea's database do not (1 Actions secrets, 1 2FA seeds, 1 webhook auth headers, 1 LDAP bind passwords, "
      "1 migration task credentials under no SECRET_KEY this host holds) — the 5 value(s) under no key this host holds are "
      "not fixable here: no SECRET_KEY on this host opens them";
  const Case cases[] = {
      {"no record: nothing the fix could do", [] {}, "<no fix>"},
      {"the record of a run between two other keys",
       [this] { writeRecord(kOldKey, kNewKey); },
       "==> fix: finish the SECRET_KEY re-encryption\nwarn FIX-FAIL: SECRET_KEY re-encryption: core: no encrypted "
       "value in Gitea's database opens under the SECRET_KEY app.ini names, and no SECRET_KEY this host holds opens "
       "the 5 value(s) there — nothing was moved (the record $REC is removed: neither of its keys opens a value, and "
       "both stay kept); put the key they are under in [security] SECRET_KEY of app.ini by hand, then re-run `hovrel "
       "doctor --fix --yes`"},
      {"app.ini names a key file that is gone, and a record",
       [this] {
         writeRecord(kOldKey, kNewKey);
         reseed({kOldKey});
         writeAppIni("SECRET_KEY_URI = file://" + root_.Under("/etc/gitea/secret_key").string() + "\n");
       },
       "==> fix: finish the SECRET_KEY re-encryption\nwarn FIX-FAIL: SECRET_KEY re-encryption: core: determining the "
       "SECRET_KEY app.ini names: resolving SECRET_KEY: * — of the 5 encrypted value(s) in Gitea's database, 5 under "
       "the key held in $REC; put that key where app.ini names it ([security] SECRET_KEY, or the file "
       "SECRET_KEY_URI names), then re-run `hovrel doctor --fix --yes`",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    createFreshDatabase();
    seed(dbSection_, kLostKey);
    install();
    clearRunsLeftovers();
    c.arrange();
    startGitea();
    const std::string db = root_.Read("var/lib/gitea/data/gitea.db");
    const auto etc = etcFiles();
    auto ev = doctorFix();
    EXPECT_EQ(Outcome(ev).ends_with(" — doctor --fix: nothing to fix"), c.verdict == "<no fix>") << EventText(ev);
    std::string verdict = c.verdict;
    for (size_t at = verdict.find("$REC"); at != std::string::npos; at = verdict.find("$REC")) {
      verdict.replace(at, 4, recordPath());
    }
    const std::string got = fixVerdict(ev);
    if (const size_t star = verdict.find('*'); star != std::string::npos) {
      EXPECT_TRUE(got.starts_with(verdict.substr(0, star)) && got.ends_with(verdict.substr(star + 1))) << got;
    } else {
      EXPECT_EQ(got, verdict) << EventText(ev);
    }
    if (c.verdict == "<no fix>") {
      EXPECT_EQ(failLines(ev), std::vector<std::string>{unfixable}) << EventText(ev);
    }
    EXPECT_EQ(root_.Read("var/lib/gitea/data/gitea.db"), db);
    EXPECT_EQ(etcFiles(), etc);
    EXPECT_TRUE(units_->Unit("gitea.service").Active) << "Gitea runs as it was found";
    EXPECT_EQ(recordKept(), c.recordStays);
    EXPECT_TRUE(store_->Lock());
  }
}

// A step of the fix that has nothing to do with where the values are fails
// after they all opened under the key app.ini names: Gitea runs again all
// the same, and the record stays for the step to be tried again.
TEST_F(ResumeTest, GiteaStartsAgainAfterAnUnrelatedFailure) {
  writeRecord(kOldKey, kNewKey);
  writeAppIni("SECRET_KEY = " + kNewKey + "\n");
  noGitUser_ = true;  // the secrets file cannot be handed back to Gitea's account
  auto ev = doctorFix();
  EXPECT_EQ(fixVerdict(ev),
            "==> fix: finish the SECRET_KEY re-encryption\nwarn FIX-FAIL: SECRET_KEY re-encryption: core: chowning " +
                paths_.Secrets + ": looking up the git user: user: unknown user git — the record " + recordPath() +
                " stays")
      << EventText(ev);
  expectEveryValueUnder(kNewKey);
  EXPECT_TRUE(units_->Unit("gitea.service").Active) << EventText(ev);
  EXPECT_TRUE(recordKept());

  noGitUser_ = false;
  ev = doctorFix();
  EXPECT_EQ(fixVerdict(ev), "==> fix: finish the SECRET_KEY re-encryption\n    FIX-OK: SECRET_KEY re-encryption "
                            "finished: every encrypted row is under the new SECRET_KEY app.ini names (0 value(s) "
                            "moved)");
  expectSettled(ev);
}

// A short value opens under a wrong key now and then, so the values alone
// cannot tell where one that opens under both of a run's keys is: the
// record can, and the fix moves such a value with the rest.
TEST_F(ResumeTest, AValueBothKeysOfARecordOpenGoesWhereTheRecordSays) {
  const std::string sealed = secretcrypto::EncryptGitea(kOldKey, "x").value();
  std::string both;
  for (int i = 0; both.empty() && i < 100000; ++i) {
    const std::string key = fmt::format("new-secret-key-{}", i);
    if (secretcrypto::DecryptGitea(key, sealed)) both = key;
  }
  ASSERT_FALSE(both.empty()) << "no key opens the short value by chance";
  auto c = connect(dbSection_);
  exec(*c, fmt::format("INSERT INTO secret (id, data) VALUES (7, {})", c->Placeholder(1)), {std::string_view(sealed)});
  (void)c->Close();
  writeRecord(kOldKey, both);
  writeAppIni("SECRET_KEY = " + both + "\n");

  auto ev = doctorFix();
  EXPECT_EQ(fixVerdict(ev), "==> fix: finish the SECRET_KEY re-encryption\n    FIX-OK: SECRET_KEY re-encryption "
                            "finished: every encrypted row is under the new SECRET_KEY app.ini names (6 value(s) "
                            "moved)")
      << EventText(ev);
  EXPECT_TRUE(Contains(readable(dbSection_, both), "secret 7: x"));
  expectEveryValueUnder(both);
  EXPECT_FALSE(recordKept());
  EXPECT_TRUE(units_->Unit("gitea.service").Active);
}

// The doctor runs beside any command: while another holds the lock, what
// it finds may be a change under way, and it warns instead of failing.
TEST_F(ResumeTest, WhatALockHeldElsewhereMayBeMovingIsAWarning) {
  writeAppIni("SECRET_KEY = " + kNewKey + "\n");
  writeSecrets({kNewKey, "old-token", "old-jwt", "old-lfs"});
  ASSERT_TRUE(store_->KeepKey(kOldKey));
  ASSERT_TRUE(writeSQLitePutBack(putBackRecord(), {.Database = dbPath_}));
  const std::string values = "every encrypted value opens under the SECRET_KEY app.ini names: 5 of the 5 encrypted "
                             "value(s) in Gitea's database do not (";
  const std::string putBack = "no SQLite database left half put back: " + putBackRecord() + " names the files of " +
                              dbPath_ + " that a put-back of its copy had set aside or staged when it stopped";
  const std::string later = "another hovrel command holds the lock — run `hovrel doctor` again once it has ended";
  auto held = holdLock();
  std::vector<std::string> warned;
  for (const std::string& l : EventLines(doctor())) {
    if (l.starts_with("warn ")) warned.push_back(l);
  }
  ASSERT_EQ(warned.size(), 3u) << fmt::format("{}", fmt::join(warned, "\n"));
  EXPECT_EQ(warned[0], "warn " + putBack + "; " + later);
  EXPECT_TRUE(warned[1].starts_with("warn " + values) && warned[1].ends_with("; " + later)) << warned[1];
  held.reset();
  const std::vector<std::string> fails = failLines(doctor());
  ASSERT_EQ(fails.size(), 2u);
  EXPECT_TRUE(fails[0].starts_with("warn FAIL: " + putBack + " — ")) << fails[0];
  EXPECT_TRUE(fails[1].starts_with("warn FAIL: " + values)) << fails[1];
}

// Every operation that could change which key Gitea reads, or which key its
// rows are under, refuses while the record exists, once it holds the lock,
// and changes nothing; what only reads goes on.
TEST_F(ResumeTest, ChangesRefuseWhileARecordExists) {
  ASSERT_TRUE(writeReencryptRecord(*core(), {.Started = "20260101T000000Z",
                                             .Stage = "apply",
                                             .Rows = RowsUnder::OldKey,
                                             .OldKey = kOldKey,
                                             .NewKey = kNewKey}));
  const std::string refusal = "failed: core: a SECRET_KEY re-encryption did not finish (its record is " +
                              store_->ReencryptRecordPath().string() +
                              ") — run `hovrel doctor --fix --yes` to finish or undo it, then re-run";
  const Context bg = Context::Background();
  struct Case {
    std::string name;
    std::function<base::Result<EventQueue>(const Core&)> start;
  };
  const Case cases[] = {
      {"secrets generate", [&](const Core& c) { return c.GenerateSecrets(bg, {.Force = true}); }},
      {"secrets rotate", [&](const Core& c) { return c.RotateSecret(bg, {.Key = "JWT_SECRET", .TemplatePath = tmplPath_}); }},
      {"secrets rotate SECRET_KEY --reencrypt",
       [&](const Core& c) {
         return c.RotateSecret(bg, {.Key = "SECRET_KEY", .TemplatePath = tmplPath_, .Reencrypt = true});
       }},
      {"config apply", [&](const Core& c) { return c.ApplyConfig(bg, {.TemplatePath = tmplPath_}); }},
      {"config set", [&](const Core& c) { return c.SetConfigKey(bg, {.Section = "server", .Key = "DOMAIN", .Value = "x"}); }},
      {"config toggle",
       [&](const Core& c) { return c.ToggleConfigKey(bg, {.Section = "service", .Key = "DISABLE_REGISTRATION"}); }},
      {"restore", [&](const Core& c) { return c.Restore(bg, {.ID = "20260101T000000Z-1"}); }},
      {"gitea adopt", [&](const Core& c) { return c.AdoptGitea(bg, {.Apply = true}); }},
      {"gitea install", [&](const Core& c) { return c.InstallGitea(bg, {}); }},
      {"gitea upgrade", [&](const Core& c) { return c.UpgradeGitea(bg, {}); }},
      {"gitea enable-https", [&](const Core& c) { return c.EnableHTTPS(bg, {}); }},
  };
  const auto before = etcFiles();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = c.start(*core());
    auto ev = Drain(q);
    EXPECT_EQ(Outcome(ev), refusal) << EventText(ev);
    EXPECT_EQ(etcFiles(), before);
    EXPECT_TRUE(units_->calls.empty());
    EXPECT_TRUE(store_->Lock()) << "the lock is released at the end";
  }
  // A dry run and the check write nothing: they go on.
  EXPECT_EQ(Outcome(rotate({.Key = "SECRET_KEY", .DryRun = true})),
            "dry-run: 5 row(s) would be re-encrypted, 0 changes made");
  auto check = core()->CheckSecrets(bg);
  EXPECT_FALSE(Outcome(Drain(check)).starts_with(refusal));
}

}  // namespace
}  // namespace hovrel::core

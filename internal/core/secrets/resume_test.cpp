// A re-encrypting rotation killed at each point from its record to the end
// of its run: what is on disk then (the files, the SQLite database, the
// record) with the run gone, as a SIGKILL or a power cut leaves it. The
// next change refuses, naming the record; the doctor's fix finishes or
// undoes the run, and every row ends under the key app.ini names.

#include "internal/core/reencryptrecord.hpp"
#include "internal/core/secrets/resume.hpp"
#include "internal/core/secrets/rotation_fixture_test.hpp"

namespace hovrel::core {
namespace {

const std::string kNewKey = "new-secret-key";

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

  std::vector<Event> finish() {
    auto q = Start(core(), Context::Background(), {.lock = LockRule::First},
                   [](Op& op) { return finishReencryption(op); });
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
    std::string stage;  // empty: inside the re-encryption, before (End) or after (Start) its transaction
    StagePoint point;
    std::string recordStage;
    RowsUnder recordRows;
    std::string outcome;
    bool keyFile = false;  // SECRET_KEY in a SECRET_KEY_URI file
  };
  const std::string undone = "SECRET_KEY re-encryption undone: every encrypted row is under the old SECRET_KEY "
                             "app.ini names (0 value(s) moved)";
  const std::string finished = "SECRET_KEY re-encryption finished: every encrypted row is under the new SECRET_KEY "
                               "app.ini names (5 value(s) moved)";
  const std::string committed = "SECRET_KEY re-encryption finished: every encrypted row is under the new SECRET_KEY "
                                "app.ini names (0 value(s) moved)";
  const Case cases[] = {
      {"Gitea stopped", "stop gitea", StagePoint::End, "stop gitea", RowsUnder::OldKey, undone},
      {"the database copied", "backup db", StagePoint::End, "backup db", RowsUnder::OldKey, undone},
      {"the secrets file written", "write secrets", StagePoint::End, "write secrets", RowsUnder::OldKey, undone},
      {"the key file written", "write secret key uri", StagePoint::End, "write secret key uri", RowsUnder::OldKey,
       finished, true},
      {"the template rendered", "render template", StagePoint::End, "render template", RowsUnder::OldKey, undone},
      {"app.ini written", "apply", StagePoint::End, "apply", RowsUnder::OldKey, finished},
      {"the write phase begun", "re-encrypt", StagePoint::Start, "apply", RowsUnder::OldKey, finished},
      {"the transaction under way", "", StagePoint::End, "re-encrypt", RowsUnder::Either, finished},
      {"the transaction committed", "", StagePoint::Start, "re-encrypt", RowsUnder::Either, committed},
      {"the rows under the new key", "re-encrypt", StagePoint::End, "re-encrypt", RowsUnder::NewKey, committed},
      {"Gitea being started", "start + health check", StagePoint::Start, "re-encrypt", RowsUnder::NewKey,
       committed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a running Gitea on the old key.
    createFreshDatabase();
    seed(dbSection_, kOldKey);
    install();
    clearRunsLeftovers();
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
    if (c.stage.empty()) {
      const bool after = c.point == StagePoint::Start;
      aroundReencrypt = [this, after](bool done) {
        if (done == after && !kept_) keep();
      };
    } else {
      aroundReencrypt = nullptr;
      hook = std::make_shared<AtStage>(c.stage, c.point, [this] { keep(); });
    }
    auto q = core(hook)->RotateSecret(Context::Background(), {.Key = "SECRET_KEY", .TemplatePath = tmplPath_,
                                                               .Reencrypt = true});
    Drain(q);
    aroundReencrypt = nullptr;
    backToKept();

    auto record = readReencryptRecord(*core());
    ASSERT_TRUE(record && *record) << "the record is on disk";
    EXPECT_EQ((*record)->Stage, c.recordStage);
    EXPECT_EQ((*record)->Rows, c.recordRows);
    EXPECT_EQ((*record)->OldKey, kOldKey);
    EXPECT_EQ((*record)->NewKey, kNewKey);
    EXPECT_EQ(store_->ReencryptRecordPath().string(), root_.Under("/var/lib/hovrel/reencrypt-in-progress.json"));
    EXPECT_EQ(root_.Mode("var/lib/hovrel/reencrypt-in-progress.json"), 0600);

    // The next change refuses and changes nothing.
    const std::string secretsBefore = secretsFile(), iniBefore = appIni();
    EXPECT_EQ(Outcome(rotate({.Key = "INTERNAL_TOKEN"})), refusal);
    EXPECT_EQ(secretsFile(), secretsBefore);
    EXPECT_EQ(appIni(), iniBefore);

    // The doctor's fix: every row under the key app.ini names, and the
    // secrets file agreeing.
    auto ev = finish();
    EXPECT_EQ(Outcome(ev), c.outcome) << EventText(ev);
    expectRowsUnderKeyInForce();
    EXPECT_EQ(keyInForce(), c.outcome == undone ? kOldKey : kNewKey);
    EXPECT_EQ(secrets::Read(paths_.Secrets)->SecretKey, keyInForce());
    EXPECT_FALSE(recordKept());
    EXPECT_TRUE(keyCopies().empty());
    EXPECT_TRUE(units_->Unit("gitea.service").Active) << "Gitea runs again";
    EXPECT_TRUE(store_->Lock()) << "the lock is released at the end";

    // Nothing is left to refuse on.
    EXPECT_EQ(Outcome(rotate({.Key = "INTERNAL_TOKEN"})).rfind("applied", 0), 0u);
  }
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

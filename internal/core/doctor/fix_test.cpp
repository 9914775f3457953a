/*
 * Breaks a healthy fake host in one or more ways, runs the doctor's fix mode on it and checks the
 * event stream it sends, rendered as text lines. A run scans once, picks its fixes from the FAIL
 * warnings of that scan, applies them and scans again; with nothing to fix it ends after the first
 * scan. A scene's setup has to come before doctorFix(), because the fixture builds a new Core from
 * its flags and paths at that call. The last test feeds hand-made events to the rule that picks
 * the fixes, with no host at all.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/core/doctor/fix.hpp"
#include "internal/core/doctor/fixture_test.hpp"
#include "internal/secrets/file.hpp"

namespace hovrel::core {
namespace {

// The table cases take a reference to this type, so one setup function can reach both the
// fixture's open members and the helper below.
class DoctorFixTest : public DoctorFixture {
 public:
  // The shape the fix needs: no secrets file and an app.ini that names none
  // of the four secrets.
  void secretsMissing() {
    // Both steps are needed: with the file gone but the healthy app.ini kept, the fix is skipped,
    // since the secrets then live in app.ini (the case "app.ini holds the secrets").
    fs::remove(paths_.Secrets);
    writeAppINI("[server]\nPROTOCOL = http\nHTTP_PORT = 3000\n");
  }
};

// The test base class leaves TestBody pure virtual, so an empty one is what lets a loop create a
// scene as a plain local variable. The framework does not run SetUp on such an object; the fixture
// does its work in the constructor, so the scene is complete anyway.
class FixScene final : public DoctorFixTest {
  void TestBody() override {}
};

// Ends the summary when no rule matched a line of the first scan. It follows a failed outcome as
// well as a good one: failures without a fix get it too.
constexpr std::string_view kNote = " — doctor --fix: nothing to fix";
// Sent only after at least one fix was tried, even if that fix failed or was skipped, so its
// absence shows that there was no second scan.
constexpr std::string_view kRescan = "==> doctor: re-scan after fixes";

TEST_F(DoctorFixTest, HealthyHostHasNothingToFix) {
  std::vector<Event> ev = doctorFix();
  std::vector<std::string> lines = EventLines(ev);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "==> doctor: initial scan");
  EXPECT_EQ(lines[1], "==> systemd present");
  // The four counts add up to 16 checks here. A re-encryption record adds one more, so scenes with
  // a record add up to 17, as in 12 + 0 + 1 + 4.
  EXPECT_EQ(lines.back(), "done doctor: 12 pass, 0 warn, 0 fail, 4 skip" + std::string(kNote));
  // The first pass is replayed whole, without its own final event.
  auto plain = EventLines(doctor());
  plain.pop_back();
  // Leaves out the "initial scan" stage at the front and the summary at the back; what remains
  // must equal the plain doctor's lines one for one.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end() - 1), plain);
  EXPECT_TRUE(pkg_->calls.empty());
  EXPECT_EQ(gen_->calls, 0);
}

TEST_F(DoctorFixTest, Scenarios) {
  struct Case {
    std::string name;
    std::function<void(DoctorFixTest&)> setup;
    // The whole last line, compared exactly: neither '*' nor $SEC and the like are expanded in it.
    std::string outcome;
    // Patterns that must each match some line, in no particular order. '*' is a wildcard and the $
    // names become paths under the scene's root.
    std::vector<std::string> want;
    // Patterns that no line may match, expanded in the same way.
    std::vector<std::string> absent = {};
    std::vector<std::string> pkgCalls = {};
    // Also sets how often the generator must have run: once if true, otherwise not at all.
    bool secretsWritten = false;
  };
  // One check of the healthy 12 has turned into a failure: 11 + 1 + 4 = 16.
  const std::string fail11 = "failed doctor: 11 pass, 0 warn, 1 fail, 4 skip — 1 blocker(s) found, see above";
  // A missing secrets file costs one pass, and an app.ini without the secrets turns another into a
  // warning: 12 becomes 10 pass, 1 warn, 1 fail.
  const std::string secretsFail = "failed doctor: 10 pass, 1 warn, 1 fail, 4 skip — 1 blocker(s) found, see above";
  const std::vector<Case> cases = {
      {"failures no rule matches", [](DoctorFixTest& t) { t.host_->disk = uint64_t{0}; }, fail11 + std::string(kNote),
       {}, {std::string(kRescan), "==> fix: *"}},
      {"stub secrets are no missing file",
       [](DoctorFixTest& t) { t.writeSecrets("changeme", "a", "b", "c"); }, fail11 + std::string(kNote), {},
       {std::string(kRescan), "==> fix: *"}},
      {"no Gitea executable: a missing secrets file goes unseen",
       [](DoctorFixTest& t) {
         // Without the executable 12 of the 16 checks are skipped, the one on the secrets file
         // among them. No FAIL line is sent, so no rule can match.
         t.secretsMissing();
         fs::remove(t.paths_.Binary);
       },
       "done doctor: 4 pass, 0 warn, 0 fail, 12 skip" + std::string(kNote), {}, {"==> fix: *"}},
      {"reachability and secrets file",
       [](DoctorFixTest& t) {
         t.host_->reachError = "x509: certificate signed by unknown authority";
         t.secretsMissing();
       },
       // The fake reachability does not recover, so the re-scan still fails on it.
       "failed doctor: 10 pass, 1 warn, 1 fail, 4 skip — 1 blocker(s) found, see above",
       {"==> fix: install ca-certificates", "    FIX-OK: ca-certificates installed", "==> fix: hovrel secrets generate",
        "==> preflight", "<== write", "    FIX-OK: 4 secrets written to $SEC", std::string(kRescan),
        "    PASS: secrets.ini real at $SEC (4 secrets present, none stub)"},
       {}, {"Install ca-certificates"}, true},
      {"no package manager",
       [](DoctorFixTest& t) {
         t.host_->reachError = "dial tcp: i/o timeout";
         t.withPkgMgr_ = false;
       },
       fail11,
       {"warn FIX-SKIP: pkgmgr not wired; install ca-certificates manually (`apt install ca-certificates`)",
        std::string(kRescan)}},
      {"package install fails",
       [](DoctorFixTest& t) {
         t.host_->reachError = "dial tcp: i/o timeout";
         // The fake still records the failing call, which is why this case expects it in the
         // package calls. A failed fix is a warning and does not stop the re-scan.
         t.pkg_->failing.insert("Install");
       },
       fail11, {"warn FIX-FAIL: ca-certificates: pkgmgr: apt-get install: exit status 100", std::string(kRescan)},
       {"*FIX-OK*"}, {"Install ca-certificates"}},
      {"app.ini holds the secrets", [](DoctorFixTest& t) { fs::remove(t.paths_.Secrets); }, fail11,
       {"warn FIX-SKIP: app.ini already holds Gitea's secrets; run `hovrel gitea adopt --yes` to copy them into $SEC",
        std::string(kRescan)},
       {"==> preflight"}},
      {"a _URI form counts as set",
       [](DoctorFixTest& t) {
         t.secretsMissing();
         // Has to follow secretsMissing(), which writes an app.ini of its own. A single key of the
         // four, given only as a reference to a file, is enough to block the generation of new
         // values.
         t.writeAppINI("[server]\nLFS_JWT_SECRET_URI = file:///etc/gitea/lfs\n");
       },
       secretsFail, {"warn FIX-SKIP: app.ini already holds Gitea's secrets*"}},
      {"app.ini unreadable",
       [](DoctorFixTest& t) {
         t.secretsMissing();
         // A FIFO stands in for a file that exists but can't be read as one; a plain blocking open
         // for reading would hang on it until a writer came. What app.ini holds stays unknown, so
         // the fix does not risk new values.
         t.fifoAt(t.paths_.Config);
       },
       "failed doctor: 7 pass, 0 warn, 2 fail, 7 skip — 2 blocker(s) found, see above",
       {"warn FIX-SKIP: cannot read $INI (open $INI: not a regular file); fix it, then run `hovrel secrets generate "
        "--yes`",
        std::string(kRescan)}},
      {"no app.ini",
       [](DoctorFixTest& t) {
         t.secretsMissing();
         // Removed last, since secretsMissing() has just written it. Unlike an unreadable app.ini,
         // an absent one can't hold secrets, so generation goes ahead; the missing app.ini still
         // fails the re-scan.
         fs::remove(t.paths_.Config);
       },
       "failed doctor: 8 pass, 0 warn, 1 fail, 7 skip — 1 blocker(s) found, see above",
       {"    FIX-OK: 4 secrets written to $SEC", std::string(kRescan)}, {}, {}, true},
      {"an unfinished re-encryption, and no database access",
       [](DoctorFixTest& t) { t.unfinishedReencryption("a-real-secret-key", "the-new-key"); },
       "failed doctor: 12 pass, 0 warn, 1 fail, 4 skip — 1 blocker(s) found, see above",
       {"==> no unfinished SECRET_KEY re-encryption",
        "warn FAIL: no unfinished SECRET_KEY re-encryption: a SECRET_KEY re-encryption stopped at stage \"apply\" "
        "with the rows under the old key, and $REC holds both keys — app.ini may name a key the rows are not under. "
        "Fix: `hovrel doctor --fix --yes` finishes or undoes it",
        "==> fix: finish the SECRET_KEY re-encryption",
        "warn FIX-FAIL: SECRET_KEY re-encryption: core: settling the SECRET_KEY needs database access, but none is "
        "configured",
        std::string(kRescan)}},
      {"an unreadable re-encryption record",
       [](DoctorFixTest& t) { t.root_.Write("/var/lib/hovrel/reencrypt-in-progress.json", "{", 0600); },
       "failed doctor: 12 pass, 0 warn, 1 fail, 4 skip — 1 blocker(s) found, see above",
       {"warn FAIL: no unfinished SECRET_KEY re-encryption: state: reading $REC: not a JSON object — a SECRET_KEY "
        "re-encryption did not finish. Fix: `hovrel doctor --fix --yes` finishes or undoes it",
        "warn FIX-FAIL: SECRET_KEY re-encryption: core: settling the SECRET_KEY needs database access, but none is "
        "configured"}},
      {"an unfinished re-encryption and a missing secrets file",
       [](DoctorFixTest& t) {
         t.secretsMissing();
         // The record makes the second fix fail too: generating secrets is refused while a
         // re-encryption is unfinished, so the generator is not called and both blockers remain.
         t.unfinishedReencryption("some-key", "another-key");
       },
       "failed doctor: 10 pass, 1 warn, 2 fail, 4 skip — 2 blocker(s) found, see above",
       {"==> fix: finish the SECRET_KEY re-encryption", "==> fix: hovrel secrets generate",
        "warn FIX-FAIL: secrets generate: core: a SECRET_KEY re-encryption did not finish (its record is $REC) — run "
        "`hovrel doctor --fix --yes` to finish or undo it, then re-run"}},
      {"no secrets generator",
       [](DoctorFixTest& t) {
         t.secretsMissing();
         t.withGenerator_ = false;
       },
       secretsFail, {"warn FIX-SKIP: secrets generator not wired; run `hovrel secrets generate --yes` manually"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root and new fakes for each case, so that files, recorded calls and flags do not leak
    // into the next one.
    FixScene t;
    c.setup(t);
    std::vector<Event> ev = t.doctorFix();
    std::vector<std::string> lines = EventLines(ev);
    SCOPED_TRACE(Joined(lines));
    // Stops here on an empty stream, because front() and back() below would be undefined on it.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "==> doctor: initial scan");
    EXPECT_EQ(lines.back(), c.outcome);
    std::vector<std::string> want;
    // Expanded against this scene, as each one has its own temporary root.
    for (const std::string& w : c.want) want.push_back(t.expand(w));
    ExpectLines(lines, want);
    for (const std::string& a : c.absent) {
      EXPECT_FALSE(std::ranges::any_of(lines, [&](const std::string& l) { return Glob(t.expand(a), l); })) << a;
    }
    EXPECT_EQ(t.pkg_->calls, c.pkgCalls);
    EXPECT_EQ(t.gen_->calls, c.secretsWritten ? 1 : 0);
    if (c.secretsWritten) {
      auto s = secrets::Read(t.paths_.Secrets);
      ASSERT_TRUE(s.has_value());
      EXPECT_EQ(s->SecretKey, t.gen_->values.SecretKey);
      struct stat st {};
      ASSERT_EQ(::stat(t.paths_.Secrets.c_str(), &st), 0);
      // The ids that the fixture's user lookup gives for git, read back from the file on disk. The
      // list checked next records changes of owner by path, which this write must not use.
      EXPECT_EQ(fmt::format("{}:{}", st.st_uid, st.st_gid), "4242:4243");
      EXPECT_TRUE(t.chowns_.empty()) << "no owner is changed by name";
    }
    // Only the nested secrets operation closes stages; no fix stage and no
    // check stage is closed.
    for (const std::string& done : StagesDone(ev)) {
      EXPECT_TRUE(done == "preflight" || done == "generate" || done == "write") << done;
    }
    // The first scan has a final event of its own; it must be dropped, since a queue ends with
    // exactly one.
    EXPECT_EQ(std::ranges::count_if(ev, [](const Event& e) { return IsTerminal(e); }), 1);
  }
}

// The fixes write, and the first pass decides them: with the lock held
// elsewhere, or no lock to take, the fix mode ends at once and reads nothing,
// so a run under way is never taken for one that stopped. Its plain doctor
// says that a record it finds may be such a run.
TEST_F(DoctorFixTest, WithoutTheLockNothingIsFixed) {
  struct Case {
    std::string name;
    bool holdLock;
    bool withStore;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"held by another command", true, true,
       "failed core: acquiring lock: state: another hovrel operation is already in progress"},
      {"no state store", false, false, "failed core: acquiring lock: no state store configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixScene t;
    // This and the next steps give three of the fixes something to do, so a run that does nothing
    // can only have been stopped by the lock.
    t.secretsMissing();
    t.host_->reachError = "x509: certificate signed by unknown authority";
    // Written by this process, which holds the lock below: a run under way.
    t.unfinishedReencryption("a-real-secret-key", "the-new-key", ::getpid());
    // Withholds the store from the Core only; the record above was already written through the
    // fixture's own store.
    t.withStore_ = c.withStore;
    // Declared outside the block so that the lock stays held through the runs below, after the
    // store it came from is gone.
    std::unique_ptr<state::Lock> held;
    if (c.holdLock) {
      state::Store other(t.root_.Under("/var/lib/hovrel"));
      auto l = other.Lock();
      ASSERT_TRUE(l.has_value());
      held = std::make_unique<state::Lock>(std::move(*l));
    }
    // Exactly one event: not even the "initial scan" stage is sent before the lock is taken.
    EXPECT_THAT(EventLines(t.doctorFix()), ::testing::ElementsAre(c.want));
    EXPECT_FALSE(fs::exists(t.paths_.Secrets));
    EXPECT_TRUE(t.pkg_->calls.empty());
    EXPECT_EQ(t.gen_->calls, 0);
    if (!c.holdLock) continue;
    std::vector<std::string> lines = EventLines(t.doctor());
    SCOPED_TRACE(Joined(lines));
    // A record counts as a run in progress only if the lock is held and the holder is the process
    // the record names. The steps below break one condition at a time, and each time the warning
    // turns into a FAIL.
    ExpectLines(lines, {fmt::format("warn no unfinished SECRET_KEY re-encryption: a SECRET_KEY re-encryption is in "
                                    "progress (process {}, stage \"apply\") — run `hovrel doctor` again once it has "
                                    "ended",
                                    ::getpid())});
    EXPECT_FALSE(std::ranges::any_of(lines, [](const std::string& l) { return l.find("did not finish") != l.npos || l.find("stopped at stage") != l.npos; }));
    const std::string stopped =
        "warn FAIL: no unfinished SECRET_KEY re-encryption: a SECRET_KEY re-encryption stopped at stage \"apply\"*";
    // The lock held by another than the record's writer says nothing of the
    // run: it stopped, whatever else runs now.
    t.unfinishedReencryption("a-real-secret-key", "the-new-key", ::getpid() + 1);
    ExpectLines(EventLines(t.doctor()), {stopped});
    // Without a pid the record names process 0, which can't be matched with the holder of the
    // lock.
    t.unfinishedReencryption("a-real-secret-key", "the-new-key");
    ExpectLines(EventLines(t.doctor()), {stopped});
    // Once the lock is free, the record is a run that stopped.
    t.unfinishedReencryption("a-real-secret-key", "the-new-key", ::getpid());
    // The record names this process again, so the freed lock is the only thing that differs from
    // the first run.
    held.reset();
    ExpectLines(EventLines(t.doctor()), {stopped});
  }
}

// Both fixes in one run come in check order, then one full second pass.
TEST_F(DoctorFixTest, FixesThenOneFullRescan) {
  host_->reachError = "x509: certificate signed by unknown authority";
  secretsMissing();
  std::vector<std::string> stages = StagesStarted(doctorFix());
  // Position of a stage, or the size of the list if it is absent, so a missing fix can't count as
  // coming before another stage.
  auto at = [&](std::string_view s) { return std::ranges::find(stages, s) - stages.begin(); };
  EXPECT_LT(at("fix: install ca-certificates"), at("fix: hovrel secrets generate"));
  EXPECT_LT(at("fix: hovrel secrets generate"), at("doctor: re-scan after fixes"));
  // Once for each scan; together with the next line, which looks at another check, it shows that
  // the second scan is not limited to what was fixed.
  EXPECT_EQ(std::ranges::count(stages, "systemd present"), 2);
  EXPECT_EQ(std::ranges::count(stages, "gitea.service enabled at boot"), 2);
  EXPECT_EQ(stages.back(), "runner binary at " + runnerPaths_.Binary);
}

TEST(AnalyseFixableTest, Rules) {
  const std::string reach = "FAIL: outbound HTTPS reachable (https://dl.gitea.com/): x509: unknown authority";
  const std::string missing = "FAIL: secrets.ini real at /etc/gitea/secrets.ini: file missing — run it";
  const std::string values = "FAIL: every encrypted value opens under the SECRET_KEY app.ini names: 2 of 2 do not";
  // The values rule needs this text as well as the FAIL. The cases join it with "; " and with a
  // dash, so its place in the line does not matter.
  const std::string fixable = "Fix: `hovrel doctor --fix --yes` moves them";
  using K = DoctorFixKind;
  struct Case {
    std::string name;
    std::vector<Event> events;
    std::vector<K> want;
  };
  // A rule looks only at Warning events that start with "FAIL: ", and a kind is listed once, where
  // it first matched. The WARN case cuts the 6 characters of that prefix with substr(6), which
  // leaves the same text without a fix.
  const std::vector<Case> cases = {
      {"nothing", {StageStarted{"systemd present"}, LogLine{Level::Info, "PASS: x"}, Done{"doctor: ..."}}, {}},
      {"both, in check order", {Warning{reach}, Warning{missing}}, {K::InstallCACertificates, K::GenerateSecrets}},
      {"order of the first matching line", {Warning{missing}, Warning{reach}},
       {K::GenerateSecrets, K::InstallCACertificates}},
      {"two reachability FAILs give one fix", {Warning{reach}, Warning{reach + " again"}}, {K::InstallCACertificates}},
      {"a WARN never fixes", {Warning{reach.substr(6)}, Warning{"note: " + missing}}, {}},
      {"the FAIL prefix is exact", {Warning{"fail: outbound HTTPS reachable"}, LogLine{Level::Info, reach}}, {}},
      {"the secrets rule needs both texts",
       {Warning{"FAIL: secrets.ini real at /x: [security] SECRET_KEY is empty"}, Warning{"FAIL: file missing"}}, {}},
      {"a line with both texts is the reachability fix",
       {Warning{"FAIL: outbound HTTPS reachable; secrets.ini real at /x: file missing"}}, {K::InstallCACertificates}},
      {"the final event does not count", {Failed{base::Error(reach)}}, {}},
      {"an unfinished re-encryption, between the other two",
       {Warning{reach}, Warning{"FAIL: no unfinished SECRET_KEY re-encryption: a run stopped"}, Warning{missing}},
       {K::InstallCACertificates, K::FinishReencryption, K::GenerateSecrets}},
      {"a put-back cut short, and values under a kept key: one fix settles both",
       {Warning{"FAIL: no SQLite database left half put back: x"}, Warning{values + "; " + fixable}},
       {K::FinishReencryption}},
      {"values under a kept key", {Warning{values + " — " + fixable}}, {K::FinishReencryption}},
      {"values no key on the host opens have no fix", {Warning{values + " — not fixable here"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares whole lists, so a wrong order or a repeated kind fails as well as a missing one.
    EXPECT_EQ(analyseFixable(c.events), c.want);
  }
}

}  // namespace
}  // namespace hovrel::core

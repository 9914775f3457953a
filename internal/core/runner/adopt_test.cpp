// Runner adopt run whole under a temporary root: the plan over every kind of
// ".runner" mode and unit, as a dry run and applied.

#include "internal/core/runner/adopt.hpp"

#include "internal/core/runner/fixture_test.hpp"

namespace hovrel::core {
namespace {

const std::string kUnit = "gitea-runner.service";
const std::string kLegacy = "act_runner.service";
// The uuid is what the verify stage compares, and the token is the text leaks() searches for.
const std::string kRegistration = R"({"id":1,"uuid":"uuid-1","token":"runner-secret"})";

// Runs the whole operation against the fixture's temporary root and fake units. The helpers
// prepare ".runner" and the unit's text, and check that the token stays out of the output.
class RunnerAdoptTest : public RunnerCoreTest {
 protected:
  std::vector<Event> adopt(RunnerAdoptOpts opts) {
    auto q = core()->AdoptRunner(Context::Background(), opts);
    return Drain(q);
  }

  // ".runner" in dir with mode; 0 leaves the install unregistered.
  void registration(const std::string& dir, mode_t mode) {
    // The work directory is created even for mode 0, so that case differs from the others only by
    // the missing ".runner".
    fs::create_directories(dir);
    if (mode != 0) root_.Write(rel(dir + "/.runner"), kRegistration, mode);
  }

  // Our unit with its description changed by hand: every value still parses.
  static std::string handEdited(std::string unit) {
    // Replaces the 12 characters of "Description=" with the same key plus "Hand-made ", and the
    // old description follows. The text no longer equals the template, so the unit counts as
    // foreign.
    unit.replace(unit.find("Description="), 12, "Description=Hand-made ");
    return unit;
  }

  // Looks through the outcome as well as the log lines, since an error message could carry the
  // token too.
  static bool leaks(const std::vector<Event>& ev) {
    for (const auto& l : LogLines(ev)) {
      if (l.find("runner-secret") != std::string::npos) return true;
    }
    return Outcome(ev).find("runner-secret") != std::string::npos;
  }
};

// Crosses five units with five ".runner" states, each as a dry run and applied: 50 runs. The two
// steps are planned independently, so the expected text, count and calls can be put together from
// one unit case and one mode case.
TEST_F(RunnerAdoptTest, PlanOverRunnerFileModesAndUnits) {
  // The change flag says whether the mode step has something to do, and so whether its line starts
  // with "ok: " or with the word for a change.
  struct ModeCase {
    mode_t mode;  // 0: no .runner
    std::string text;
    bool change;
  };
  const std::string tighten = "(it carries the registration token and must not be world-readable)";
  // 0640 is the limit itself and must stay. 0644 exceeds it by the world's read bit, 0660 by the
  // group's write bit, so a check for world access alone would miss the last case.
  const std::vector<ModeCase> modes = {
      {0,
       "no .runner file yet — this install is not registered (run `hovrel runner register` once you have a "
       "token, or leave it as-is if that is intentional)",
       false},
      {0600, ".runner mode 600 is already 640 or tighter", false},
      {0640, ".runner mode 640 is already 640 or tighter", false},
      {0644, "tighten .runner mode 644 → 640 " + tighten, true},
      {0660, "tighten .runner mode 660 → 640 " + tighten, true},
  };

  // The legacy runner has its own binary and directory, unlike the fixture's default paths. A
  // rewrite that filled in defaults instead of the live unit's values would therefore fail the
  // comparison.
  const std::string legacyBin = root_.Under("/opt/act_runner/act_runner").string();
  const std::string legacyDir = root_.Under("/srv/act_runner").string();
  const std::string legacyUnit = handEdited(*runner::RenderUnit({.User = "gitea-runner",
                                                                 .Group = "gitea-runner",
                                                                 .Home = legacyDir,
                                                                 .WorkingDirectory = legacyDir,
                                                                 .BinaryPath = legacyBin}));
  std::string noHome = handEdited(ourUnit());
  // Misspells the key at the same length, so the rest of the unit stays as it was but no HOME= is
  // found. Rendering then fails on the empty Home, and the rewrite becomes an "ok: " step.
  noHome.replace(noHome.find("HOME="), 5, "HOMX=");
  struct UnitCase {
    std::string name;
    std::string unitName;
    std::string content;
    bool rewrite;
    std::string text;
    std::string rewritten;  // empty: no action, the unit stays as it is
    std::string binary;
    std::string workDir;
  };
  // Where a rewrite is expected, the result is the template rendered with the live values. For the
  // hand-edited default unit that is ourUnit() again, because only its description differed.
  const std::vector<UnitCase> units = {
      {"ours", kUnit, ourUnit(), false,
       "gitea-runner.service is already hovrel's template — nothing to normalize", "", paths_.Binary,
       paths_.WorkDir},
      {"foreign", kUnit, handEdited(ourUnit()), false,
       "gitea-runner.service was not written by hovrel (hand-written or modified) — preserved as-is; pass "
       "--rewrite-unit to replace its CONTENT with hovrel's template (same filename, live values)",
       "", paths_.Binary, paths_.WorkDir},
      {"foreign with rewrite", kUnit, handEdited(ourUnit()), true,
       fmt::format("replace gitea-runner.service's content with hovrel's template (binary {}, work dir {}) — "
                   "same filename, no renaming, no restart",
                   paths_.Binary, paths_.WorkDir),
       ourUnit(), paths_.Binary, paths_.WorkDir},
      {"rewrite without HOME=", kUnit, noHome, true,
       "gitea-runner.service: --rewrite-unit requested but the live unit is missing values our template "
       "needs (runner: unit Home is empty) — leaving it untouched",
       "", paths_.Binary, paths_.WorkDir},
      {"legacy with rewrite", kLegacy, legacyUnit, true,
       fmt::format("replace act_runner.service's content with hovrel's template (binary {}, work dir {}) — "
                   "same filename, no renaming, no restart",
                   legacyBin, legacyDir),
       *runner::RenderUnit({.User = "gitea-runner",
                            .Group = "gitea-runner",
                            .Home = legacyDir,
                            .WorkingDirectory = legacyDir,
                            .BinaryPath = legacyBin}),
       legacyBin, legacyDir},
  };

  for (const UnitCase& u : units) {
    for (const ModeCase& m : modes) {
      for (bool apply : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, .runner {:o}, {}", u.name, m.mode, apply ? "applied" : "dry run"));
        // An applied run changes the mode and perhaps the unit, so each combination starts from an
        // emptied root and new fake units.
        fs::remove_all(root_.path());
        fs::create_directories(root_.path());
        units_ = hostUnits();
        units_->Unit(u.unitName).File = u.content;
        units_->Unit(u.unitName).Active = true;
        root_.Write(rel(u.binary), RunnerScript("2.1.0"), 0755);
        registration(u.workDir, m.mode);

        auto ev = adopt({.Apply = apply, .RewriteUnit = u.rewrite});

        // Each step adds at most one change: mode 0644 with a rewritten unit gives 2, mode 0600
        // with our own unit gives 0.
        const int count = int(m.change) + int(!u.rewritten.empty());
        // The expected log is built in the order of the run: the adopting line, the legacy note,
        // the mode step, the unit step, the verify line. Comparing the whole list also catches an
        // extra or misplaced line.
        std::vector<std::string> want = {fmt::format(
            "adopting the runner at unit {} (binary {}, work dir {}) — the registration is never touched; "
            "adopt only normalizes management around it",
            u.unitName, u.binary, u.workDir)};
        if (u.unitName == kLegacy) {
          want.push_back(
              "this unit carries the legacy pre-rename act_runner naming — adopt brings it under hovrel's "
              "visibility WITHOUT touching the registration (the token is one-time-use and there is no fresh "
              "one to spend). `hovrel runner install`/`runner upgrade` recognize this unit and act on its own "
              "binary path — but neither renames it: a legacy act_runner.service stays act_runner.service until "
              "you explicitly replace its content. Pass --rewrite-unit (on this command, or on install) to do "
              "that while keeping the current filename; full migration to the gitea-runner naming is not "
              "implemented.");
        }
        // Only a step with a change takes this prefix; one without says "ok: " in a dry run and an
        // applied run alike.
        const std::string did = apply ? "done: " : "would: ";
        want.push_back((m.change ? did : "ok: ") + m.text);
        want.push_back((u.rewritten.empty() ? "ok: " : did) + u.text);
        // Without a ".runner" the verify stage still runs, as the stage list below expects, but it
        // logs nothing.
        if (apply && m.mode != 0) {
          want.push_back("verify: .runner's registration is unchanged — no re-registration performed");
        }
        EXPECT_EQ(LogLines(ev), want);
        EXPECT_TRUE(WarningLines(ev).empty());
        EXPECT_FALSE(leaks(ev));

        // Stays empty for a dry run and for a unit that is kept, so in those runs the service
        // manager must not be asked to do anything.
        std::vector<std::string> calls;
        if (apply) {
          ASSERT_EQ(Outcome(ev),
                    fmt::format("adopted: {} change(s) applied — registration untouched, no restart needed", count));
          EXPECT_EQ(StagesStarted(ev), (std::vector<std::string>{"inspect", "apply", "verify"}));
          EXPECT_EQ(StagesDone(ev), StagesStarted(ev));
          if (!u.rewritten.empty()) calls = {"DeployUnit " + u.unitName, "DaemonReload"};
        } else {
          // A dry run succeeds and reports the same count as the applied run, but it ends after
          // the plan without an apply or verify stage.
          ASSERT_EQ(Outcome(ev),
                    fmt::format("dry-run: {} change(s) planned — nothing applied; re-run with --yes to apply", count));
          EXPECT_EQ(StagesStarted(ev), (std::vector<std::string>{"inspect", "plan (dry-run)"}));
          EXPECT_EQ(StagesDone(ev), StagesStarted(ev));
        }
        EXPECT_EQ(units_->calls, calls) << "never started, stopped or restarted";
        EXPECT_TRUE(units_->Unit(u.unitName).Active);
        EXPECT_EQ(runnerUnitFiles().size(), 1u) << "no unit under another name";
        // The conditional takes the whole "apply and rewritten" test: the new content is expected
        // only then, and the old content in the other runs.
        EXPECT_EQ(units_->Unit(u.unitName).File, apply && !u.rewritten.empty() ? u.rewritten : u.content);
        if (m.mode != 0) {
          // A mode within the limit must come out exactly as it went in: 0600 is not widened to
          // 0640.
          EXPECT_EQ(root_.Mode(rel(u.workDir + "/.runner")), apply && m.change ? 0640u : m.mode);
          EXPECT_EQ(root_.Read(rel(u.workDir + "/.runner")), kRegistration) << "the registration is never rewritten";
        }
      }
    }
  }
}

// Each case fails in the inspection, so the plan is not reached. The unit's rewrite is asked for
// throughout, which would make a run that got further show up in the calls.
TEST_F(RunnerAdoptTest, RefusedBeforeAnyChange) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no unit", [] {},
       "failed: core: nothing to adopt — no existing runner unit (gitea-runner.service or the legacy "
       "act_runner.service) found on this host"},
      {"a Docker-in-Docker unit",
       [&] {
         units_->Unit(kUnit).File = *runner::RenderDindUnit({.Image = runner::DindImage("v2.1.0"),
                                                         .ContainerName = "gitea-runner-dind",
                                                         .EnvFile = paths_.WorkDir + "/registration.env",
                                                         .DataVolume = "gitea-runner-data"});
       },
       "failed: core: the live unit runs a dind-rootless container — adopting a container-based runner install "
       "is out of scope for `runner adopt`; the registration lives in its env-file and volume, not in a host "
       ".runner"},
      {"two units: the inspection's own error",
       [&] {
         // Even two units with the same content are refused, as the inspection goes by both names
         // being present.
         units_->Unit(kUnit).File = ourUnit();
         units_->Unit(kLegacy).File = ourUnit();
       },
       "failed: core: both the canonical and legacy runner units exist on this host (gitea-runner.service and "
       "act_runner.service both exist) — hovrel cannot tell which is the live install; remove or rename one by "
       "hand before continuing"},
  };
  for (const Case& c : cases) {
    for (bool apply : {false, true}) {
      SCOPED_TRACE(c.name + (apply ? ", applied" : ", dry run"));
      units_ = hostUnits();
      c.setup();
      // 0644 is a mode the plan would tighten, so finding it unchanged at the end shows that no
      // step ran.
      registration(paths_.WorkDir, 0644);

      auto ev = adopt({.Apply = apply, .RewriteUnit = true});

      EXPECT_EQ(Outcome(ev), c.want);
      EXPECT_EQ(StagesStarted(ev), std::vector<std::string>{"inspect"});
      // A stage that fails is started but not done, hence the empty list beside the one started
      // stage.
      EXPECT_TRUE(StagesDone(ev).empty());
      EXPECT_TRUE(units_->calls.empty());
      EXPECT_EQ(root_.Mode(rel(paths_.WorkDir + "/.runner")), 0644u);
    }
  }
}

// Default options mean a dry run. The lock is taken before the first stage, so the failure is the
// one event, with no stage started.
TEST_F(RunnerAdoptTest, HeldLockStopsTheDryRunToo) {
  units_->Unit(kUnit).File = ourUnit();
  // Kept in a variable so that the lock is still held while adopt runs.
  auto held = store_->Lock();
  ASSERT_TRUE(held);

  auto ev = adopt({});

  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(Outcome(ev), "failed: core: acquiring lock: state: another hovrel operation is already in progress");
}

// A failing step ends the run; an earlier step stays applied, a later one
// does not run.
TEST_F(RunnerAdoptTest, FailingStepEndsTheApply) {
  const std::string tightenText =
      "tighten .runner mode 644 → 640 (it carries the registration token and must not be world-readable)";
  const std::string replaceText = fmt::format(
      "replace gitea-runner.service's content with hovrel's template (binary {}, work dir {}) — same filename, "
      "no renaming, no restart",
      paths_.Binary, paths_.WorkDir);
  const std::string runnerFile = paths_.WorkDir + "/.runner";
  // The link's target lies outside the work directory, so the cleanup between cases does not touch
  // it.
  const std::string elsewhere = root_.Under("/elsewhere/registration").string();
  // runnerMode is the mode expected after the failure, and calls holds the service manager's calls
  // up to and including the failing one.
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string want;
    std::vector<std::string> logs;  // after the "adopting" line
    mode_t runnerMode;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"the unit deployment fails after the mode was tightened",
       [&] {
         // The mode step comes first in the plan, so 0640 is already set when the deployment
         // fails, and it stays.
         registration(paths_.WorkDir, 0644);
         units_->failing.insert("DeployUnit gitea-runner.service");
       },
       "failed: core: runner adopt: " + replaceText + ": systemd: DeployUnit gitea-runner.service: job failed",
       {"done: " + tightenText},
       0640,
       {"DeployUnit gitea-runner.service"}},
      {"the reload fails after the deployment",
       [&] {
         // With nothing to tighten, the first step only logs "ok: ". The failing reload follows a
         // deployment that went through, so both calls are recorded.
         registration(paths_.WorkDir, 0600);
         units_->failing.insert("DaemonReload");
       },
       "failed: core: runner adopt: " + replaceText + ": systemd: DaemonReload: job failed",
       {"ok: .runner mode 600 is already 640 or tighter"},
       0600,
       {"DeployUnit gitea-runner.service", "DaemonReload"}},
      // The runner account owns the work directory: a link it planted at
      // ".runner" is looked at itself, never followed, and must not hand
      // the mode change to another file.
      {".runner is a link",
       [&] {
         // The link's own mode, 777, exceeds 0640, so a tighten step is planned. Applying it stops
         // at the open, which does not follow links; the target keeps 0644, and the unit step is
         // not reached although a rewrite was asked for.
         fs::create_directories(paths_.WorkDir);
         root_.Write(rel(elsewhere), kRegistration, 0644);
         fs::create_symlink(elsewhere, runnerFile);
       },
       fmt::format("failed: core: runner adopt: tighten .runner mode 777 → 640 (it carries the registration token "
                   "and must not be world-readable): open {}: too many levels of symbolic links",
                   runnerFile),
       {},
       0644,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths_.WorkDir);
    // New fake units also drop the failures and calls set up or recorded by the case before.
    units_ = hostUnits();
    units_->Unit(kUnit).File = handEdited(ourUnit());
    c.setup();

    auto ev = adopt({.Apply = true, .RewriteUnit = true});

    EXPECT_EQ(Outcome(ev), c.want);
    EXPECT_EQ(StagesStarted(ev), (std::vector<std::string>{"inspect", "apply"}));
    // The failed apply is not done, and verify is not started after it.
    EXPECT_EQ(StagesDone(ev), std::vector<std::string>{"inspect"});
    auto logs = LogLines(ev);
    logs.erase(logs.begin());
    EXPECT_EQ(logs, c.logs);
    EXPECT_EQ(units_->calls, c.calls);
    // fs::status follows links, so in the link case this reads the target's mode: 0644 shows that
    // the change did not reach it.
    EXPECT_EQ(fs::status(runnerFile).permissions() & fs::perms::all, fs::perms(c.runnerMode));
  }
}

// Swaps or removes ".runner" between the inspection and the verify stage, which is the only time a
// change can be seen.
TEST_F(RunnerAdoptTest, ChangedRegistrationFailsVerify) {
  units_->Unit(kUnit).File = handEdited(ourUnit());
  registration(paths_.WorkDir, 0640);
  // A unit deployment whose hook re-registered the runner behind adopt's back.
  units_->onCall = [this](const std::string& call) {
    // The inspection has already read uuid-1 when the deployment starts, so the verify stage finds
    // uuid-2 and reports the change.
    if (call == "DeployUnit gitea-runner.service") {
      root_.Write(rel(paths_.WorkDir + "/.runner"), R"({"id":2,"uuid":"uuid-2","token":"t"})", 0640);
    }
  };

  auto ev = adopt({.Apply = true, .RewriteUnit = true});

  EXPECT_EQ(Outcome(ev),
            "failed: core: runner adopt verify: .runner's registration changed during adopt — this must never "
            "happen; the registration may be corrupted, restore from backup");
  EXPECT_EQ(StagesStarted(ev), (std::vector<std::string>{"inspect", "apply", "verify"}));
  // Apply counts as done, since both its steps succeeded; the run fails only in the comparison
  // after it.
  EXPECT_EQ(StagesDone(ev), (std::vector<std::string>{"inspect", "apply"}));

  // A registration that can no longer be read fails the same stage.
  units_ = hostUnits();
  // The fresh units carry no hook from the first half, and the registration is written again with
  // uuid-1.
  units_->Unit(kUnit).File = handEdited(ourUnit());
  registration(paths_.WorkDir, 0640);
  units_->onCall = [this](const std::string& call) {
    // The reload is the last call of the apply stage, so the file is still there for every step
    // and missing only when verify reads it.
    if (call == "DaemonReload") fs::remove(paths_.WorkDir + "/.runner");
  };

  ev = adopt({.Apply = true, .RewriteUnit = true});

  EXPECT_EQ(Outcome(ev), "failed: core: runner adopt verify: re-reading .runner: no such file or directory");
}

}  // namespace
}  // namespace hovrel::core

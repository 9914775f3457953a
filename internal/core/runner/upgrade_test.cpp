// The runner executable's upgrade run whole under a temporary root.

#include "internal/core/runner/upgrade.hpp"

#include "internal/core/runner/fixture_test.hpp"

namespace hovrel::core {
namespace {

const std::string kUnit = "gitea-runner.service";
// Compared as a whole line, so it must match the warning in rollbackRunnerUpgrade to the
// character. That warning is given only once the swap has happened; a run without it ended before
// the new executable was in place.
const std::string kRollingBack = "runner upgrade failed — rolling back to the previous binary";

class RunnerUpgradeTest : public RunnerCoreTest {
 protected:
  // A host runner of version 2.0.3 under our own unit.
  void installed(bool active) {
    writeBinary("2.0.3");
    units_->Unit(kUnit).File = ourUnit();
    // Only ever sets the flag: installed(false) does not mark a running unit as stopped, so a
    // caller that reuses the fixture needs fresh units first.
    if (active) units_->Unit(kUnit).Active = true;
  }

  // Refusals and failures are read from the drained events as a "failed: ..." outcome, so the
  // tests need no separate path for them.
  std::vector<Event> upgrade(RunnerUpgradeOpts opts, Context ctx = Context::Background()) {
    auto q = core()->UpgradeRunner(ctx, std::move(opts));
    return Drain(q);
  }

  std::vector<std::string> binDir() const { return DirEntries(fs::path(paths_.Binary).parent_path()); }

  size_t executableRequests() const {
    size_t n = 0;
    // The bool adds 0 or 1 per request, so requests outside /gitea-runner/ are left out of the
    // count.
    for (const auto& r : releases_.Requests()) n += r.path.starts_with("/gitea-runner/");
    return n;
  }

  // The old executable, as the snapshot stage saved it.
  std::string savedCopy(const std::vector<Event>& ev) const {
    // Must stay equal to the text snapshotRunnerBinary logs, since the path is whatever follows
    // these 18 characters.
    const std::string prefix = "snapshot saved to ";
    for (const auto& l : LogLines(ev)) {
      if (l.starts_with(prefix)) return root_.Read(rel(l.substr(prefix.size())));
    }
    // A marker instead of an empty string, so that a failed comparison says what was absent.
    return "<no snapshot>";
  }

  // The old executable is back in place, runnable, and no download is left.
  void expectOldBinaryInPlace() {
    EXPECT_EQ(root_.Read(rel(paths_.Binary)), RunnerScript("2.0.3"));
    EXPECT_EQ(root_.Mode(rel(paths_.Binary)), 0755u);
    EXPECT_EQ(binDir(), std::vector<std::string>{"gitea-runner"});
  }
};

// The stop, start and health check stages depend on whether the unit was active at preflight; the
// other five run either way. Each case checks that through the stages, the unit calls and the
// prober's list together.
TEST_F(RunnerUpgradeTest, StagesFollowWhetherTheRunnerRan) {
  struct Case {
    std::string name;
    bool active;
    std::string version;
    std::vector<std::string> stages;
    std::vector<std::string> calls;
    // The units the health prober was asked about, which stays empty when the runner was not
    // running.
    std::vector<std::string> probed;
  };
  const std::vector<std::string> base = {"resolve version", "preflight", "download", "snapshot", "swap"};
  const std::vector<Case> cases = {
      {"inactive: neither stopped nor started", false, "v2.1.0", base, {}, {}},
      {"active: stopped, swapped, started and checked",
       true,
       "v2.1.0",
       {"resolve version", "preflight", "download", "snapshot", "stop", "swap", "start", "health check"},
       {"Stop gitea-runner.service", "Start gitea-runner.service"},
       {kUnit}},
      {"no version: the latest stable release", false, "", base, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without new units the third case would inherit the second's Active flag and its recorded
    // calls, and would run the stop and start stages it expects to be skipped.
    units_ = hostUnits();
    // The prober outlives the case, unlike the units, so its list is emptied by hand.
    runnerProber_->probed.clear();
    installed(c.active);
    // The unit starts the new executable the moment the swap is done: no
    // descriptor hovrel still holds may make that fail (ETXTBSY).
    std::vector<std::string> started;
    units_->onCall = [&](const std::string& call) {
      if (call != "Start gitea-runner.service") return;
      auto r = base::Run(Context::Background(), base::Command{.name = paths_.Binary, .args = {"--version"}});
      // A failed launch records its error message in place of the output, so the comparison below
      // shows why the executable could not run.
      started.push_back(r.status ? r.output.out : r.status.error().Message());
    };

    auto ev = upgrade({.Version = c.version});
    // The hook holds references to this pass's locals, so it is detached before they go out of
    // scope.
    units_->onCall = nullptr;
    EXPECT_EQ(started, c.active ? std::vector<std::string>{"gitea-runner version v2.1.0\n"}
                                : std::vector<std::string>{});

    ASSERT_EQ(Outcome(ev), "Runner upgraded to v2.1.0");
    EXPECT_EQ(StagesStarted(ev), c.stages);
    // Equal to the started list: no stage began without also finishing.
    EXPECT_EQ(StagesDone(ev), c.stages);
    auto logs = LogLines(ev);
    // Asserted, not just expected, because the lines below index into the list.
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_EQ(logs[0], "target gitea-runner v2.1.0");
    EXPECT_EQ(logs[1], fmt::format("upgrade target installed at {} (unit gitea-runner.service, was-active={})",
                                   paths_.Binary, c.active));
    EXPECT_TRUE(logs[2].starts_with("snapshot saved to " + store_->BaseDir().string()));
    EXPECT_TRUE(WarningLines(ev).empty());
    EXPECT_EQ(units_->calls, c.calls);
    EXPECT_EQ(runnerProber_->probed, c.probed);
    // The stop and start pair must bring a running unit back up, and a unit that was down must
    // stay down.
    EXPECT_EQ(units_->Unit(kUnit).Active, c.active);

    EXPECT_EQ(root_.Read(rel(paths_.Binary)), RunnerScript("2.1.0"));
    EXPECT_EQ(root_.Mode(rel(paths_.Binary)), 0755u);
    EXPECT_EQ(binDir(), std::vector<std::string>{"gitea-runner"});
    EXPECT_EQ(savedCopy(ev), RunnerScript("2.0.3")) << "the saved copy stays after a success";
    EXPECT_EQ(units_->Unit(kUnit).File, ourUnit()) << "the unit is never rewritten";
    EXPECT_TRUE(store_->Lock()) << "the lock is free once the queue has closed";
  }
}

// The failure comes after the swap, so the rollback takes its full path: stop, restore the
// snapshot, start.
TEST_F(RunnerUpgradeTest, FailedHealthCheckPutsThePreviousBinaryBackAndRestartsIt) {
  installed(true);
  runnerProber_->err = "core: gitea-runner.service is not active after 3s";

  auto ev = upgrade({.Version = "v2.1.0"});

  EXPECT_EQ(Outcome(ev),
            "failed: core: runner health check failed: core: gitea-runner.service is not active after 3s");
  EXPECT_EQ(StagesStarted(ev).back(), "health check");
  EXPECT_FALSE(Contains(StagesDone(ev), "health check"));
  // One warning only: the rollback steps that succeed add none of their own.
  EXPECT_EQ(WarningLines(ev), std::vector<std::string>{kRollingBack});
  // The first pair is the upgrade's own stop and start, the second the rollback's around the
  // restored executable.
  EXPECT_EQ(units_->calls, (std::vector<std::string>{"Stop gitea-runner.service", "Start gitea-runner.service",
                                                     "Stop gitea-runner.service", "Start gitea-runner.service"}));
  EXPECT_TRUE(units_->Unit(kUnit).Active);
  expectOldBinaryInPlace();
}

// Each case fails inside preflight, which comes after the version is resolved and before the
// download, so neither a file nor a unit may change.
TEST_F(RunnerUpgradeTest, RefusalsComeBeforeAnyDownload) {
  const std::string dind = *runner::RenderDindUnit({.Image = runner::DindImage("v2.1.0"),
                                                     .ContainerName = "gitea-runner-dind",
                                                     .EnvFile = paths_.WorkDir + "/registration.env",
                                                     .DataVolume = "gitea-runner-data"});
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing installed", [] {},
       fmt::format("failed: core: no runner installed at {} — run `hovrel runner install` first", paths_.Binary)},
      {"a unit naming a missing executable",
       [&] { units_->Unit(kUnit).File = ourUnit("", root_.Under("/opt/runner/act_runner")); },
       fmt::format("failed: core: no runner installed at {} — run `hovrel runner install` first",
                   root_.Under("/opt/runner/act_runner").string())},
      {"a Docker-in-Docker install",
       [&] { units_->Unit(kUnit).File = dind; },
       "failed: core: the live unit gitea-runner.service runs a dind-rootless container — `runner upgrade` "
       "upgrades a host binary, which does not apply here; re-run `hovrel runner install "
       "--executor=dind-rootless --to <version>` to redeploy the container with a new image tag"},
      {"the unit's state unknown",
       [&] {
         // A complete running install, so that the failing state query is the only thing left to
         // refuse.
         installed(true);
         units_->failing.insert("IsActive gitea-runner.service");
       },
       "failed: core: querying runner unit state: systemd: IsActive gitea-runner.service: no bus"},
      {"two runner units",
       [&] {
         installed(true);
         units_->Unit("act_runner.service").File = ourUnit();
       },
       "failed: core: inspecting the runner install: core: both the canonical and legacy runner units exist "
       "on this host (gitea-runner.service and act_runner.service both exist) — hovrel cannot tell which is "
       "the live install; remove or rename one by hand before continuing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    units_ = hostUnits();
    // An executable left by an earlier case would count as installed here. Removing a directory
    // that does not exist is no error.
    fs::remove_all(fs::path(paths_.Binary).parent_path());
    c.setup();
    // Taken after the setup, so the comparison at the end sees only what the upgrade did.
    auto before = units_->UnitFiles();

    auto ev = upgrade({.Version = "v2.1.0"});

    EXPECT_EQ(Outcome(ev), c.want);
    EXPECT_EQ(StagesStarted(ev), (std::vector<std::string>{"resolve version", "preflight"}));
    EXPECT_EQ(StagesDone(ev), std::vector<std::string>{"resolve version"});
    // The rollback finds neither swapped nor stopped set, so it has nothing to undo or report.
    EXPECT_TRUE(WarningLines(ev).empty());
    EXPECT_EQ(executableRequests(), 0u) << "nothing downloaded";
    // The list holds stops and starts; the IsActive query made by preflight does not appear in it.
    EXPECT_TRUE(units_->calls.empty());
    EXPECT_EQ(units_->UnitFiles(), before);
  }
}

// The inspected unit's name and executable path replace the defaults, so the download, swap, stop
// and start all have to follow the legacy install.
TEST_F(RunnerUpgradeTest, RelocatedLegacyUnitIsUpgradedAtItsOwnPath) {
  const std::string binary = root_.Under("/opt/act_runner/act_runner").string();
  root_.Write(rel(binary), RunnerScript("2.0.3"), 0755);
  const std::string legacy = "act_runner.service";
  units_->Unit(legacy).File = ourUnit("", binary);
  units_->Unit(legacy).Active = true;

  auto ev = upgrade({.Version = "v2.1.0"});

  ASSERT_EQ(Outcome(ev), "Runner upgraded to v2.1.0");
  auto logs = LogLines(ev);
  // The legacy note comes before the target line and moves it from index 1 to index 2.
  ASSERT_GE(logs.size(), 3u);
  EXPECT_TRUE(logs[1].starts_with("this is the legacy pre-rename act_runner.service unit — recognized and acted "
                                  "on at its own binary path;"))
      << logs[1];
  EXPECT_EQ(logs[2], fmt::format("upgrade target installed at {} (unit act_runner.service, was-active=true)", binary));
  EXPECT_EQ(units_->calls, (std::vector<std::string>{"Stop act_runner.service", "Start act_runner.service"}));
  EXPECT_EQ(runnerProber_->probed, std::vector<std::string>{legacy});
  EXPECT_EQ(root_.Read(rel(binary)), RunnerScript("2.1.0"));
  EXPECT_EQ(DirEntries(fs::path(binary).parent_path()), std::vector<std::string>{"act_runner"})
      << "downloaded beside the live executable";
  EXPECT_FALSE(fs::exists(fs::path(paths_.Binary).parent_path()));
  EXPECT_FALSE(units_->Unit(kUnit).File.has_value()) << "never renamed";
  EXPECT_EQ(units_->Unit(legacy).File, ourUnit("", binary));
}

TEST_F(RunnerUpgradeTest, CancelAfterTheSnapshotLeavesTheRunnerRunning) {
  installed(true);
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  // The cancel arrives with the download, yet the snapshot stage still completes; the check right
  // after it ends the run before the stop is asked for.
  afterFetch_ = cancel;

  auto ev = upgrade({.Version = "v2.1.0"}, ctx);

  EXPECT_EQ(Outcome(ev), "failed: core: operation cancelled: context canceled");
  EXPECT_EQ(StagesStarted(ev).back(), "snapshot");
  EXPECT_EQ(StagesDone(ev).back(), "snapshot");
  // Nothing was stopped or swapped, so the rollback only discards the staged download.
  EXPECT_TRUE(WarningLines(ev).empty());
  EXPECT_TRUE(units_->calls.empty());
  EXPECT_TRUE(units_->Unit(kUnit).Active);
  expectOldBinaryInPlace();
}

// The download's name no longer holds the verified file once the runner is
// stopped (another account that can write the directory took it away or
// put something else there): nothing is renamed, what stands at the name is
// left alone, and the runner is started again on the old executable.
TEST_F(RunnerUpgradeTest, ADownloadNoLongerOursIsNeverSwappedIn) {
  const std::string victim = root_.Write("victim", "root's own\n", 0600).string();
  const std::string planted = "#!/bin/sh\necho planted\n";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;  // given the download's path
    bool missing;                                // the name holds nothing at all
    // Left empty for the second-name case, which skips the check at the end.
    std::optional<Facts> left;                   // what then stands at the download's name
    bool startFails = false;
    // Empty when the restart works: with no swap done, the rollback starts the runner without
    // announcing a return to the previous binary.
    std::vector<std::string> warnings;
  };
  auto remove = [](const fs::path& p) { fs::remove(p); };
  const std::vector<Case> cases = {
      {"removed", remove, true, Facts{"<missing>", 0, 0, 0}},
      {"removed, and the start fails too", remove, true, Facts{"<missing>", 0, 0, 0}, true,
       {"rollback: restarting the runner: systemd: Start gitea-runner.service: job failed"}},
      {"replaced by another file",
       [&](const fs::path& p) {
         // Removing first puts a different file at the name; writing into the existing one would
         // keep its identity and change only its content.
         fs::remove(p);
         std::ofstream(p) << planted;
       },
       false, Facts{planted, 0, 0, 0644}},
      {"replaced by a link",
       [&](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink(victim, p);
       },
       false, Facts{"<link>", 0, 0, 0777}},
      {"given a second name", [](const fs::path& p) { fs::create_hard_link(p, p.parent_path() / "kept"); }, false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    units_ = hostUnits();
    // A planted file from the case before would still carry the download prefix, and the search
    // below could pick it up instead of this run's download.
    fs::remove_all(fs::path(paths_.Binary).parent_path());
    installed(true);
    if (c.startFails) units_->failing.insert("Start gitea-runner.service");
    const fs::path dir = fs::path(paths_.Binary).parent_path();
    fs::path download;
    // The stop falls between the verified download and the swap, which makes it the moment to
    // disturb the file.
    units_->onCall = [&](const std::string& call) {
      if (call != "Stop gitea-runner.service") return;
      for (const auto& e : fs::directory_iterator(dir)) {
        // The rest of the name is not known beforehand, so the download is found by its prefix.
        if (e.path().filename().string().starts_with("hovrel-download-")) download = e.path();
      }
      c.plant(download);
    };

    auto ev = upgrade({.Version = "v2.1.0"});

    ASSERT_FALSE(download.empty());
    // An absent name fails with the system's own error, while a file, link or extra hard link
    // there fails the identity check. The hard link case is refused although the content is
    // unchanged.
    const std::string why =
        c.missing ? "no such file or directory" : download.string() + " is no longer the file hovrel created";
    EXPECT_EQ(Outcome(ev), fmt::format("failed: core: swapping the runner binary: rename {} {}: {}",
                                       download.string(), paths_.Binary, why));
    EXPECT_EQ(StagesStarted(ev).back(), "swap");
    EXPECT_EQ(WarningLines(ev), c.warnings);
    // The start comes from the rollback, because stopped is set and swapped is not. It is recorded
    // even in the case where it fails.
    EXPECT_EQ(units_->calls, (std::vector<std::string>{"Stop gitea-runner.service", "Start gitea-runner.service"}));
    EXPECT_EQ(units_->Unit(kUnit).Active, !c.startFails);
    EXPECT_EQ(root_.Read(rel(paths_.Binary)), RunnerScript("2.0.3"));
    EXPECT_EQ(root_.Mode(rel(paths_.Binary)), 0755u);
    EXPECT_EQ(factsOf(victim), (Facts{"root's own\n", 0, 0, 0600})) << "nothing acted through the link";
    if (c.left) {
      EXPECT_EQ(factsOf(download.string()), *c.left) << "what stands at the name is not hovrel's to touch";
    }
  }
}

}  // namespace
}  // namespace hovrel::core

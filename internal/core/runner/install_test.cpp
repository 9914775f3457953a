// The runner's host install run whole under a temporary root.

#include "internal/core/runner/install.hpp"

#include "internal/core/runner/fixture_test.hpp"

namespace hovrel::core {
namespace {

// The order matters beyond the comparison itself: other tests build their expected lists by
// inserting at fixed offsets. Offset 4 falls between "system user" and "directories", and offset 5
// between "directories" and "binary". A stage added or moved here shifts those insertions too.
const std::vector<std::string> kHostStages = {"inspect", "resolve version", "download", "system user",
                                              "directories", "binary", "service"};

// The version goes in as given, leading "v" included, so callers pass "v2.1.0" although the
// fixture's scripts and published releases are named "2.1.0".
std::string summary(const std::string& v) {
  return fmt::format(
      "Gitea Actions Runner {} installed — register it with `hovrel runner register` to start it", v);
}

class RunnerInstallTest : public RunnerCoreTest {
 protected:
  // The download is made as a temporary file beside the executable, so a full listing of that
  // directory shows a leftover download as well as the executable itself.
  std::vector<std::string> binDir() const { return DirEntries(fs::path(paths_.Binary).parent_path()); }
  // "uid:gid mode" of what path names, a link not followed.
  static std::string ownerOf(const fs::path& path) {
    // A failed lstat gives "<missing>", which can match no expected owner string. The mask 07777
    // keeps the setuid, setgid and sticky bits, so a plain 0755 prints as "755" while a setgid
    // directory would print as "2755" and fail the comparison.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "<missing>";
    return fmt::format("{}:{} {:o}", st.st_uid, st.st_gid, st.st_mode & 07777);
  }
  static std::string runnerOwner() { return fmt::format("{}:{} 750", kRunnerUid, kRunnerGid); }
};

// Pins the complete footprint of a first install with the plain host executor: stages, log lines,
// files with owners and modes, the account and the unit calls. Most checks compare whole lists, so
// an extra side effect fails here as surely as a missing one.
TEST_F(RunnerInstallTest, FreshHostExecutorHost) {
  auto ev = install({.Version = "v2.1.0", .Executor = "host"});

  ASSERT_EQ(Outcome(ev), summary("v2.1.0"));
  EXPECT_EQ(StagesStarted(ev), kHostStages);
  EXPECT_EQ(StagesDone(ev), kHostStages);
  EXPECT_EQ(LogLines(ev), std::vector<std::string>{"target gitea-runner v2.1.0"});
  EXPECT_TRUE(WarningLines(ev).empty());

  EXPECT_EQ(root_.Read(rel(paths_.Binary)), RunnerScript("2.1.0"));
  EXPECT_EQ(root_.Mode(rel(paths_.Binary)), 0755u);
  EXPECT_EQ(binDir(), std::vector<std::string>{"gitea-runner"});
  EXPECT_EQ(root_.Mode(rel(paths_.WorkDir)), 0750u);
  EXPECT_TRUE(DirEntries(paths_.WorkDir).empty()) << "no .runner, no config.yaml";
  EXPECT_FALSE(fs::exists(paths_.LogDir)) << "systemd hosts keep the runner's log in the journal";
  EXPECT_EQ(ownerOf(paths_.WorkDir), runnerOwner());
  // The executable and its directory belong to root while the work directory belongs to the runner
  // account: the account can run the program but cannot replace it.
  EXPECT_EQ(ownerOf(fs::path(paths_.Binary).parent_path()), "0:0 755");
  EXPECT_EQ(ownerOf(paths_.Binary), "0:0 755");
  ASSERT_EQ(users_->ensured.size(), 1u);
  EXPECT_EQ(users_->ensured[0].Name, "gitea-runner");
  EXPECT_TRUE(users_->ensured[0].System);
  EXPECT_EQ(users_->ensured[0].Home, paths_.WorkDir);
  EXPECT_EQ(users_->ensured[0].Shell, "/usr/sbin/nologin");

  const std::string unit = units_->Unit("gitea-runner.service").File.value_or("");
  EXPECT_EQ(unit, ourUnit());
  EXPECT_EQ(unit.find("DOCKER_HOST"), std::string::npos);
  EXPECT_EQ(unit.find("--config"), std::string::npos);
  // Exact equality also proves what is absent: the unit is written and systemd reloaded, but
  // nothing is started or enabled, since the runner still has to be registered.
  EXPECT_EQ(units_->calls, (std::vector<std::string>{"DeployUnit gitea-runner.service", "DaemonReload"}));
  EXPECT_TRUE(pkgs_->calls.empty());
  EXPECT_TRUE(store_->Lock()) << "the lock is free once the queue has closed";
}

TEST_F(RunnerInstallTest, EmptyVersionTakesTheLatestStableRelease) {
  auto ev = install({.Executor = "host"});

  ASSERT_EQ(Outcome(ev), summary("v2.1.0"));
  EXPECT_TRUE(Contains(LogLines(ev), "target gitea-runner v2.1.0"));
  EXPECT_EQ(root_.Read(rel(paths_.Binary)), RunnerScript("2.1.0"));
}

// Each executor mode adds one setup stage to the host sequence, and the rootless ones also point
// the unit at a per-user socket. Plain docker leaves DOCKER_HOST out, which the empty third field
// stands for.
TEST_F(RunnerInstallTest, ExecutorModesPrepareTheHostAndPointTheUnit) {
  struct Case {
    std::string executor;
    std::vector<std::string> stages;
    std::string dockerHost;
  };
  std::vector<std::string> docker = kHostStages, rootless = kHostStages, podman = kHostStages;
  // Offset 4 is the slot just after "system user": the setup works for the runner account, for
  // instance by adding it to a group, so the account has to exist first.
  docker.insert(docker.begin() + 4, "setup-docker");
  rootless.insert(rootless.begin() + 4, "setup-docker-rootless");
  podman.insert(podman.begin() + 4, "setup-podman");
  for (const Case& c : {Case{"docker", docker, ""},
                        Case{"docker-rootless", rootless, "unix:///run/user/65534/docker.sock"},
                        Case{"podman", podman, "unix:///run/user/65534/podman/podman.sock"}}) {
    SCOPED_TRACE(c.executor);
    // Each case must begin as a fresh host. A unit or executable left from the previous round
    // would be detected as an existing install and change the expected stages and log lines.
    units_ = hostUnits();
    pkgs_ = std::make_shared<FakePkgMgr>();
    fs::remove_all(fs::path(paths_.Binary).parent_path());

    auto ev = install({.Version = "v2.1.0", .Executor = c.executor});

    ASSERT_EQ(Outcome(ev), summary("v2.1.0"));
    EXPECT_EQ(StagesStarted(ev), c.stages);
    EXPECT_EQ(units_->Unit("gitea-runner.service").File, ourUnit(c.dockerHost));
  }
}

TEST_F(RunnerInstallTest, DockerExecutorInstallsStartsAndJoinsTheGroup) {
  auto ev = install({.Version = "v2.1.0", .Executor = "docker"});

  ASSERT_EQ(Outcome(ev), summary("v2.1.0"));
  auto warnings = WarningLines(ev);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Docker mode mounts docker.sock into every job container."));
  auto logs = LogLines(ev);
  EXPECT_TRUE(Contains(logs, "installing [docker.io] via debian"));
  EXPECT_TRUE(Contains(logs, "docker.service started and enabled"));
  EXPECT_TRUE(Contains(logs, "container egress OK"));
  EXPECT_TRUE(Contains(logs, "disk space OK: 40 GB free on /var/lib/docker (threshold 5 GB)"));
  // Both package names are queried before anything is installed, and docker.io is installed only
  // because neither is present.
  EXPECT_EQ(pkgs_->calls, (std::vector<std::string>{"IsInstalled docker.io", "IsInstalled docker-ce",
                                                    "Install docker.io"}));
  EXPECT_EQ(users_->grouped, std::vector<std::string>{"gitea-runner docker"});
  // Docker is started and enabled before the runner's unit is written. The runner unit itself is
  // only deployed, never started.
  EXPECT_EQ(units_->calls,
            (std::vector<std::string>{"Start docker.service", "Enable docker.service",
                                      "DeployUnit gitea-runner.service", "DaemonReload"}));
}

// The third argument replaces the published checksum file. Its digest has 8 hex digits where a
// SHA-256 has 64, so the download is refused before any stage that touches accounts, directories
// or units.
TEST_F(RunnerInstallTest, MalformedChecksumChangesNothing) {
  publish("2.1.0", RunnerScript("2.1.0"), "deadbeef  gitea-runner\n");

  auto ev = install({.Version = "v2.1.0", .Executor = "host"});

  EXPECT_EQ(Outcome(ev), "failed: core: malformed sha256 checksum file");
  EXPECT_EQ(StagesStarted(ev).back(), "download");
  // No rollback warning is expected, because nothing had been put in place when the stage failed.
  EXPECT_TRUE(WarningLines(ev).empty());
  EXPECT_FALSE(fs::exists(fs::path(paths_.Binary).parent_path()));
  EXPECT_FALSE(fs::exists(paths_.WorkDir));
  EXPECT_TRUE(users_->ensured.empty());
  EXPECT_TRUE(units_->calls.empty());
}

// A requested version passes "resolve version" as given, so a malformed one is caught only when
// the asset URLs are built from it in "download". That is still ahead of the first change to the
// host.
TEST_F(RunnerInstallTest, InvalidVersionFailsInDownload) {
  auto ev = install({.Version = "../x", .Executor = "host"});

  EXPECT_EQ(Outcome(ev), "failed: core: building runner asset URLs: runner: invalid version \"../x\"");
  EXPECT_EQ(StagesStarted(ev).back(), "download");
  EXPECT_TRUE(units_->calls.empty());
  EXPECT_TRUE(users_->ensured.empty());
}

TEST_F(RunnerInstallTest, FreshInstallFailingInServiceTakesEverythingBack) {
  struct Case {
    std::string failing;
    std::vector<std::string> warnings;
    std::vector<std::string> calls;
  };
  // The two failures differ in whether a unit was written. When DeployUnit fails there is none to
  // remove, so rollback makes no unit calls. When DaemonReload fails the unit is already there:
  // rollback removes it and reloads again, and that reload fails too because the fake keeps
  // failing, hence the second warning.
  const std::vector<Case> cases = {
      {"DeployUnit",
       {"runner install failed — rolling back"},
       {"DeployUnit gitea-runner.service"}},
      {"DaemonReload",
       {"runner install failed — rolling back",
        "rollback: reloading systemd: systemd: DaemonReload: job failed"},
       {"DeployUnit gitea-runner.service", "DaemonReload", "RemoveUnit gitea-runner.service",
        "DaemonReload"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    units_ = hostUnits();
    units_->failing.insert(c.failing);

    auto ev = install({.Version = "v2.1.0", .Executor = "host"});

    EXPECT_TRUE(Outcome(ev).starts_with("failed: core: ")) << Outcome(ev);
    EXPECT_EQ(StagesStarted(ev).back(), "service");
    EXPECT_EQ(WarningLines(ev), c.warnings);
    EXPECT_EQ(units_->calls, c.calls);
    EXPECT_FALSE(units_->Unit("gitea-runner.service").File.has_value());
    EXPECT_TRUE(binDir().empty()) << "neither the executable nor a download is left";
    EXPECT_TRUE(fs::is_directory(paths_.WorkDir)) << "the work directory stays";
  }
}

TEST_F(RunnerInstallTest, ExistingOursInstallIsUpgradedInPlace) {
  writeBinary("2.0.3");
  units_->Unit("gitea-runner.service").File = ourUnit();
  root_.Write(rel(paths_.WorkDir + "/config.yaml"), "log:\n  level: info\n", 0640);

  auto ev = install({.Version = "v2.1.0", .Executor = "host"});

  ASSERT_EQ(Outcome(ev), summary("v2.1.0"));
  std::vector<std::string> stages = kHostStages;
  // Offset 5 puts "snapshot" directly before "binary": the old executable has to be saved before
  // the download is renamed over it.
  stages.insert(stages.begin() + 5, "snapshot");
  EXPECT_EQ(StagesStarted(ev), stages);
  auto logs = LogLines(ev);
  ASSERT_GE(logs.size(), 3u);
  EXPECT_EQ(logs[0], fmt::format("detected an existing runner install (v2.0.3; work dir {}) — switching "
                                 "to in-place upgrade semantics",
                                 paths_.WorkDir));
  EXPECT_TRUE(logs[2].starts_with("snapshot saved to ")) << logs[2];
  // The log line carries the snapshot's full path after an 18-character prefix. Cutting the prefix
  // off and reading the file proves that the copy holds the old 2.0.3 script.
  EXPECT_EQ(root_.Read(rel(logs[2].substr(std::string("snapshot saved to ").size()))), RunnerScript("2.0.3"));
  EXPECT_EQ(root_.Read(rel(paths_.Binary)), RunnerScript("2.1.0"));
  // Re-rendered from the live values; config.yaml now exists, so it is named.
  EXPECT_NE(units_->Unit("gitea-runner.service").File.value_or("").find(" daemon --config " + paths_.WorkDir +
                                                                       "/config.yaml"),
            std::string::npos);
}

// With an earlier install present, rollback restores the executable from its snapshot but leaves
// the unit alone. DaemonReload keeps failing, so the single warning also shows that rollback does
// not reload systemd here, unlike after a fresh install.
TEST_F(RunnerInstallTest, ExistingInstallFailingInServiceGetsTheSnapshotBack) {
  writeBinary("2.0.3");
  units_->Unit("gitea-runner.service").File = ourUnit();
  units_->failing.insert("DaemonReload");

  auto ev = install({.Version = "v2.1.0", .Executor = "docker-rootless"});

  EXPECT_EQ(Outcome(ev), "failed: core: reloading systemd: systemd: DaemonReload: job failed");
  EXPECT_EQ(WarningLines(ev), std::vector<std::string>{"runner install failed — rolling back"});
  EXPECT_EQ(root_.Read(rel(paths_.Binary)), RunnerScript("2.0.3"));
  EXPECT_EQ(root_.Mode(rel(paths_.Binary)), 0755u);
  EXPECT_EQ(binDir(), std::vector<std::string>{"gitea-runner"});
  // A unit that existed before stays as the install last wrote it.
  EXPECT_EQ(units_->Unit("gitea-runner.service").File, ourUnit("unix:///run/user/65534/docker.sock"));
  EXPECT_FALSE(Contains(units_->calls, "RemoveUnit gitea-runner.service"));
}

// A unit under the old name is rewritten where it stands. Exactly one unit file may remain, since
// a second one under the canonical name would make every later inspection ambiguous.
TEST_F(RunnerInstallTest, LegacyUnitOfOursKeepsItsName) {
  writeBinary("2.0.3");
  units_->Unit("act_runner.service").File = ourUnit();

  auto ev = install({.Version = "v2.1.0", .Executor = "podman"});

  ASSERT_EQ(Outcome(ev), summary("v2.1.0"));
  EXPECT_TRUE(LogLines(ev)[1].starts_with("this is the legacy pre-rename act_runner.service unit")) << LogLines(ev)[1];
  ASSERT_EQ(runnerUnitFiles().size(), 1u);
  EXPECT_EQ(units_->Unit("act_runner.service").File, ourUnit("unix:///run/user/65534/podman/podman.sock"));
  EXPECT_TRUE(Contains(units_->calls, "DeployUnit act_runner.service"));
}

TEST_F(RunnerInstallTest, ForeignUnitsStayUnlessRewritten) {
  // This unit runs as "ci" and has no Group= line. The rewritten unit must keep that user, name
  // the group "ci" and not fall back to the gitea-runner account.
  const std::string foreign = "[Service]\nUser=ci\nWorkingDirectory=" + paths_.WorkDir +
                              "\nExecStart=" + paths_.Binary + " daemon\n";
  struct Case {
    std::string name;
    std::string unitName;
    bool rewrite;
    std::string wantLog;
    bool written;
  };
  const std::vector<Case> cases = {
      {"canonical kept", "gitea-runner.service", false,
       "preserving the existing gitea-runner.service (not written by hovrel) — the unit stays "
       "byte-identical; pass --rewrite-unit to replace it with hovrel's template",
       false},
      {"legacy rewritten under its own name", "act_runner.service", true,
       "this is the legacy pre-rename act_runner.service unit — recognized and acted on at its own "
       "binary path; it is not renamed to gitea-runner.service automatically. Pass --rewrite-unit "
       "(on install or adopt) to replace its content with hovrel's template while keeping this same "
       "filename; full name migration is not implemented.",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    units_ = hostUnits();
    units_->Unit(c.unitName).File = foreign;

    auto ev = install({.Version = "v2.1.0", .Executor = "host", .RewriteUnit = c.rewrite});

    ASSERT_EQ(Outcome(ev), summary("v2.1.0"));
    auto logs = LogLines(ev);
    EXPECT_TRUE(Contains(logs, c.wantLog)) << ::testing::PrintToString(logs);
    EXPECT_TRUE(Contains(logs, fmt::format("note: the {} unit was not written by this hovrel (hand-written or "
                                           "modified) — it will be preserved, not rewritten",
                                           c.unitName)));
    ASSERT_EQ(runnerUnitFiles().size(), 1u) << "no unit is renamed or added";
    EXPECT_EQ(ownerOf(paths_.WorkDir), "1500:1501 750") << "the work directory is the live account's";
    if (c.written) {
      EXPECT_EQ(units_->Unit(c.unitName).File,
                *runner::RenderUnit({.User = "ci", .Group = "ci", .Home = paths_.WorkDir,
                                     .WorkingDirectory = paths_.WorkDir, .BinaryPath = paths_.Binary}));
    } else {
      EXPECT_EQ(units_->Unit(c.unitName).File, foreign);
      // A preserved unit needs no systemd reload either, so the call list stays empty.
      EXPECT_TRUE(units_->calls.empty());
    }
  }
}

TEST_F(RunnerInstallTest, RefusedInInspectBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    std::function<void()> seed;
    RunnerInstallOpts opts;
    std::string want;
  };
  // Only the work directory differs from the fixture's paths, so the refusal can come from that
  // contradiction alone.
  RunnerPaths moved = paths_;
  moved.WorkDir = "/srv/runner";
  const std::vector<Case> cases = {
      {"two units",
       [&] {
         units_->Unit("gitea-runner.service").File = ourUnit();
         units_->Unit("act_runner.service").File = ourUnit();
       },
       {.Executor = "host"},
       "core: both the canonical and legacy runner units exist on this host (gitea-runner.service and "
       "act_runner.service both exist) — hovrel cannot tell which is the live install; remove or "
       "rename one by hand before continuing"},
      {"contradicting data dir, executable only",
       [&] { writeBinary("2.0.3"); },
       {.Paths = moved, .Executor = "host"},
       fmt::format("core: --data-dir /srv/runner contradicts the live runner install's work directory {} "
                   "— an upgrade never moves data; re-run without --data-dir",
                   paths_.WorkDir)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    units_ = hostUnits();
    c.seed();
    // Taken after seeding, so the later comparison shows that the refused install left the seeded
    // units as they were.
    auto units = units_->UnitFiles();

    auto ev = install(c.opts);

    EXPECT_EQ(Outcome(ev), "failed: " + c.want);
    EXPECT_EQ(StagesStarted(ev), std::vector<std::string>{"inspect"});
    EXPECT_TRUE(StagesDone(ev).empty());
    EXPECT_TRUE(WarningLines(ev).empty());
    EXPECT_EQ(units_->UnitFiles(), units);
    EXPECT_TRUE(units_->calls.empty());
    // No version is requested, so going on to "resolve version" would have queried the release
    // list. Zero requests show that the refusal came first.
    EXPECT_EQ(releases_.RequestCount("/api/v1/repos/gitea/runner/releases"), 0u);
  }
}

TEST_F(RunnerInstallTest, CancelDuringDirectoriesLeavesTheExecutableUntouched) {
  writeBinary("2.0.3");
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  class cancelAt final : public StageHook {
   public:
    explicit cancelAt(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    // The hook returns no error, so the stage is not failed by the hook itself; the failure has to
    // come from the cancelled context. Cancelling at the start of "directories" hits the point
    // where the download is verified but not yet renamed into place.
    std::optional<base::Error> At(std::string_view stage, StagePoint point, bool) override {
      if (stage == "directories" && point == StagePoint::Start) cancel_();
      return std::nullopt;
    }

   private:
    std::function<void()> cancel_;
  };

  auto q = core(std::make_shared<cancelAt>(cancel))->InstallRunner(ctx, {.Version = "v2.1.0", .Executor = "host"});
  auto ev = Drain(q);

  EXPECT_EQ(Outcome(ev), "failed: core: operation cancelled: context canceled");
  EXPECT_FALSE(Contains(StagesStarted(ev), "binary"));
  EXPECT_TRUE(WarningLines(ev).empty());
  EXPECT_EQ(root_.Read(rel(paths_.Binary)), RunnerScript("2.0.3"));
  EXPECT_EQ(binDir(), std::vector<std::string>{"gitea-runner"}) << "the verified download is removed";
}

TEST_F(RunnerInstallTest, HeldLockIsTheOnlyEvent) {
  // The lock has to stay in a named variable so that it is held while the install runs.
  auto held = store_->Lock();
  ASSERT_TRUE(held);

  auto ev = install({.Executor = "host"});

  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(Outcome(ev),
            "failed: core: acquiring lock: state: another hovrel operation is already in progress");
}

// Unlike a systemd host, an OpenRC one gets a log directory owned by the runner account. The
// service is still looked up as "gitea-runner.service", but its content is the OpenRC script.
TEST_F(RunnerInstallTest, OpenRCHostGetsItsLogDirectoryAndScript) {
  useOpenRC();

  auto ev = install({.Version = "v2.1.0", .Executor = "host"});

  ASSERT_EQ(Outcome(ev), summary("v2.1.0"));
  EXPECT_EQ(ownerOf(paths_.LogDir), runnerOwner());
  EXPECT_EQ(ownerOf(paths_.WorkDir), runnerOwner());
  auto want = runner::RenderOpenRCUnit({.User = "gitea-runner", .Group = "gitea-runner",
                                        .Home = paths_.WorkDir, .WorkingDirectory = paths_.WorkDir,
                                        .BinaryPath = paths_.Binary, .LogDir = paths_.LogDir});
  ASSERT_TRUE(want);
  EXPECT_EQ(units_->Unit("gitea-runner.service").File, *want);
}

}  // namespace
}  // namespace hovrel::core

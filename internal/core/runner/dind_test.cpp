/*
 * Drives runner install and registration in dind-rootless mode against the faked host of
 * RunnerCoreTest, then compares the event stream, the files in the work directory and the calls
 * the fakes recorded. Tests of a registration alone start from installed(), which puts the marker
 * and the unit in place by hand, because the marker is what sends a registration down the
 * container path. The planted-file test runs a real install first and registers on top of it. The
 * last two tests need no fixture and call dindEnvFileContent and isDindInstall directly.
 */
#include "internal/core/runner/dind.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "internal/core/runner/executor.hpp"
#include "internal/core/runner/fixture_test.hpp"

namespace hovrel::core {
namespace {

// The tag is the requested version without its leading "v" plus the mode: v2.1.0 gives
// 2.1.0-dind-rootless. Tests that compare against this image therefore have to install v2.1.0.
const std::string kImage = "docker.io/gitea/runner:2.1.0-dind-rootless";

// Uses lstat, so a link at the path reports its own mode and not its target's. The 07777 mask
// keeps the setuid, setgid and sticky bits, so comparing with 0644 also shows that none of them is
// set. If lstat fails, the zeroed struct makes the result 0 next to the failed expectation.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class RunnerDindTest : public RunnerCoreTest {
 protected:
  // File names are spelled out here and not taken from the header's constants, so changing a
  // constant, and with it the name on installed hosts, fails these tests.
  std::string marker() const { return paths_.WorkDir + "/.hovrel-executor"; }
  std::string envFile() const { return paths_.WorkDir + "/registration.env"; }
  // The image tag is part of the rendered text, so this equals the deployed unit just for an
  // install of v2.1.0.
  std::string dindUnit() const {
    return *runner::RenderDindUnit(
        {.Image = kImage, .ContainerName = "gitea-runner-dind", .EnvFile = envFile(), .DataVolume = "gitea-runner-data"});
  }
  // Drains the queue before returning, so the checks that follow see the files and calls of a
  // finished registration.
  std::vector<Event> registerRunner(RunnerRegisterOpts o) {
    auto q = core()->RegisterRunner(Context::Background(), std::move(o));
    return Drain(q);
  }
  // Produces the state a registration depends on without running an install, so the calls the
  // fakes record afterwards belong to the registration alone. The env-file is left out; tests that
  // expect it to be absent rely on that.
  void installed() {
    fs::create_directories(paths_.WorkDir);
    root_.Write(rel(marker()), "dind-rootless\n", 0644);
    systemd().Unit("gitea-runner.service").File = dindUnit();
  }
};

TEST_F(RunnerDindTest, InstallPullsDeploysAndMarks) {
  auto ev = install({.Version = "v2.1.0", .Executor = "dind-rootless"});

  EXPECT_EQ(Outcome(ev),
            "Gitea Actions Runner (dind-rootless) v2.1.0 installed — register it with `hovrel runner register` to "
            "start it");
  const std::vector<std::string> stages = {"inspect", "resolve version", "setup-docker", "pull image", "service"};
  EXPECT_EQ(StagesStarted(ev), stages);
  EXPECT_EQ(StagesDone(ev), stages);
  // The host docker executor warns about the mounted socket under the same "setup-docker" stage
  // name; the container install must not.
  EXPECT_TRUE(WarningLines(ev).empty());
  EXPECT_EQ(docker_, std::vector<std::string>{"pull " + kImage});
  EXPECT_EQ(systemd().Unit("gitea-runner.service").File, dindUnit());
  EXPECT_EQ(root_.Read(rel(marker())), "dind-rootless\n");
  EXPECT_EQ(modeOf(marker()), 0644u);
  EXPECT_EQ(modeOf(paths_.WorkDir), 0750u);
  EXPECT_TRUE(users_->ensured.empty()) << "no runner account for a container";
  EXPECT_FALSE(fs::exists(paths_.Binary));
  EXPECT_FALSE(fs::exists(envFile()));
  // Docker has to run before the image can be pulled. The runner's own unit is deployed but not
  // started, because the env-file the container registers from is first written by the
  // registration.
  EXPECT_TRUE(Contains(systemd().calls, "Start docker.service"));
  EXPECT_FALSE(Contains(systemd().calls, "Start gitea-runner.service"));
  // The container egress probe that belongs to the host docker executor is not part of this
  // install.
  EXPECT_EQ(prober_->probes, 0);
}

// The pull comes before the "service" stage, so its failure leaves neither unit nor marker. The
// absence of warnings matters too: with nothing deployed, no rollback is announced.
TEST_F(RunnerDindTest, AFailedPullDeploysNothing) {
  dockerFails_ = true;
  auto ev = install({.Version = "v0.2.11", .Executor = "dind-rootless"});
  EXPECT_EQ(Outcome(ev), "failed: core: pulling docker.io/gitea/runner:0.2.11-dind-rootless: exit status 1: "
                         "Error response from daemon: manifest unknown");
  EXPECT_TRUE(WarningLines(ev).empty());
  EXPECT_FALSE(systemd().Unit("gitea-runner.service").File.has_value());
  EXPECT_FALSE(fs::exists(marker()));
}

// Here the failure comes once the unit file is written, so the install has something to undo. No
// unit existed before, hence undoing means removing the file, and the marker must be absent as
// well.
TEST_F(RunnerDindTest, AFailedReloadRemovesTheFreshUnit) {
  systemd().failing.insert("DaemonReload");
  auto ev = install({.Version = "v2.1.0", .Executor = "dind-rootless"});
  EXPECT_EQ(Outcome(ev), "failed: core: reloading systemd: systemd: DaemonReload: job failed");
  EXPECT_EQ(WarningLines(ev).front(), "runner install failed — rolling back");
  EXPECT_FALSE(systemd().Unit("gitea-runner.service").File.has_value());
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(RunnerDindTest, InstallRefusals) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"OpenRC Debian",
       [&] { useOpenRC(); },
       "failed: core: --executor=dind-rootless needs systemd — its container unit is a systemd unit and this "
       "host runs OpenRC; use --executor=host"},
      {"OpenRC Alpine",
       [&] {
         // This host runs OpenRC as well, so the case also shows that the Alpine message takes
         // precedence over the general "needs systemd" one.
         useOpenRC();
         pkgs_->family = pkgmgr::Family::Alpine;
         pkgs_->distro = pkgmgr::Distro::Alpine;
       },
       "failed: " + errAlpineContainerExecutor("docker/dind").Message()},
      {"legacy unit",
       [&] {
         systemd().Unit("act_runner.service").File = ourUnit();
       },
       "failed: core: the live runner unit is the legacy act_runner.service — a dind-rootless install would "
       "add gitea-runner.service beside it; remove or rename act_runner.service first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fakes are replaced before arrange() edits them; otherwise the OpenRC and Alpine settings
    // of one case would carry over into the next.
    units_ = hostUnits();
    kind_ = service::Kind::Systemd;
    pkgs_ = std::make_shared<FakePkgMgr>();
    c.arrange();
    auto ev = install({.Version = "v2.1.0", .Executor = "dind-rootless"});
    EXPECT_EQ(Outcome(ev), c.want);
    // A refusal has to come before anything changes: no package installed, no image pulled, no
    // unit written.
    EXPECT_TRUE(pkgs_->installed.empty());
    EXPECT_TRUE(docker_.empty());
    EXPECT_FALSE(units_->Unit("gitea-runner.service").File.has_value());
  }
}

// Keeping someone else's unit is not a failure: the install still ends in Done. The marker is
// written regardless, since without it a later registration would not take the container path.
TEST_F(RunnerDindTest, AForeignUnitIsPreservedAndTheMarkerStillWritten) {
  systemd().Unit("gitea-runner.service").File = "[Service]\nExecStart=/usr/bin/docker run --name mine img\n";
  auto ev = install({.Version = "v2.1.0", .Executor = "dind-rootless"});
  ASSERT_TRUE(std::holds_alternative<Done>(ev.back())) << Outcome(ev);
  EXPECT_TRUE(Contains(LogLines(ev),
                       "preserving the existing gitea-runner.service (not written by hovrel) — the unit stays "
                       "byte-identical; pass --rewrite-unit to replace it with hovrel's dind template"));
  EXPECT_EQ(systemd().Unit("gitea-runner.service").File,
            "[Service]\nExecStart=/usr/bin/docker run --name mine img\n");
  EXPECT_EQ(root_.Read(rel(marker())), "dind-rootless\n");
}

// A marker left behind would keep isDindInstall true, and the next registration would treat the
// host runner as a container.
TEST_F(RunnerDindTest, AHostInstallOverTheContainerDropsTheMarker) {
  installed();
  auto ev = install({.Version = "v2.1.0", .Executor = "host"});
  ASSERT_EQ(Outcome(ev), "Gitea Actions Runner v2.1.0 installed — register it with `hovrel runner register` to start it");
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_FALSE(isDindInstall(paths_));
}

TEST_F(RunnerDindTest, RegistrationWritesTheEnvFileAndStartsTheContainer) {
  installed();
  // A stale, world-readable env-file shows two things at once: the old content is replaced and not
  // appended to, and the mode is tightened to 0600 because the file now holds the token.
  root_.Write(rel(envFile()), "OLD=1\n", 0644);
  auto ev = registerRunner({.Instance = "http://127.0.0.1:3000", .Token = "tok-1", .Labels = "linux"});

  EXPECT_EQ(Outcome(ev), "runner registered with http://127.0.0.1:3000 and started (dind-rootless)");
  const std::vector<std::string> stages = {"preflight", "register", "start", "enable", "health check"};
  EXPECT_EQ(StagesStarted(ev), stages);
  EXPECT_EQ(StagesDone(ev), stages);
  EXPECT_EQ(root_.Read(rel(envFile())),
            "GITEA_INSTANCE_URL=http://127.0.0.1:3000\nGITEA_RUNNER_REGISTRATION_TOKEN=tok-1\n"
            "GITEA_RUNNER_LABELS=linux\n");
  EXPECT_EQ(modeOf(envFile()), 0600u);
  // A restart and not a start, because the container reads the env-file when it starts; one
  // already running would keep its old values.
  EXPECT_TRUE(Contains(systemd().calls, "Restart gitea-runner.service"));
  EXPECT_TRUE(systemd().Unit("gitea-runner.service").Enabled);
  EXPECT_EQ(runnerProber_->probed, std::vector<std::string>{"gitea-runner.service"});
  // No runner account is involved, so nothing changes owner. The container registers itself, which
  // is why the work directory gets no .runner or config.yaml from this operation.
  EXPECT_TRUE(chowns_.empty());
  EXPECT_FALSE(fs::exists(paths_.WorkDir + "/.runner"));
  EXPECT_FALSE(fs::exists(paths_.WorkDir + "/config.yaml"));
}

TEST_F(RunnerDindTest, RegistrationRefusals) {
  installed();
  struct Case {
    std::string name;
    RunnerRegisterOpts opts;
    std::string want;
  };
  // Each value becomes one line of the env-file, so a line break inside it would start another
  // variable: the name "a\nGITEA_X=1" would yield GITEA_RUNNER_NAME=a followed by GITEA_X=1. The
  // NUL case passes its length 3 explicitly, as a plain literal would end at the NUL and arrive as
  // "a".
  const std::vector<Case> cases = {
      {"no token", {.Instance = "http://g"}, "failed: core: dind-rootless register requires both --instance and --token"},
      {"no instance", {.Token = "t"}, "failed: core: dind-rootless register requires both --instance and --token"},
      {"LF in name", {.Instance = "http://g", .Token = "t", .Name = "a\nGITEA_X=1"},
       "failed: core: dind-rootless register: --name must not contain CR, LF or NUL"},
      {"CR in token", {.Instance = "http://g", .Token = "t\r"},
       "failed: core: dind-rootless register: --token must not contain CR, LF or NUL"},
      {"NUL in labels", {.Instance = "http://g", .Token = "t", .Labels = std::string("a\0b", 3)},
       "failed: core: dind-rootless register: --labels must not contain CR, LF or NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ev = registerRunner(c.opts);
    // The two events are the start of "preflight" and the failure, so the refusal comes before the
    // "register" stage.
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(StagesStarted(ev), std::vector<std::string>{"preflight"});
    EXPECT_EQ(Outcome(ev), c.want);
    EXPECT_FALSE(fs::exists(envFile()));
  }
}

// A failed health check is reported without undoing the registration: unit and env-file stay, so
// the container can be inspected and started again.
TEST_F(RunnerDindTest, AFailedHealthCheckLeavesTheUnitEnabledAndTheEnvFile) {
  installed();
  runnerProber_->err = "core: gitea-runner.service is not active after 3s";
  auto ev = registerRunner({.Instance = "http://g", .Token = "t"});
  EXPECT_EQ(Outcome(ev),
            "failed: core: core: runner health check failed: core: gitea-runner.service is not active after 3s "
            "(the container is configured but did not stabilise — inspect `docker logs gitea-runner-dind`)");
  EXPECT_TRUE(systemd().Unit("gitea-runner.service").Enabled);
  EXPECT_TRUE(fs::exists(envFile()));

  // The prober's error is still set, so getting the restart message here shows that a failed start
  // ends the registration before the health check.
  systemd().failing.insert("Restart gitea-runner.service");
  ev = registerRunner({.Instance = "http://g", .Token = "t"});
  EXPECT_EQ(Outcome(ev),
            "failed: core: starting the dind-rootless runner: systemd: Restart gitea-runner.service: job failed "
            "(env-file is in place; inspect `journalctl -u gitea-runner.service` and `docker logs "
            "gitea-runner-dind`)");
}

// The work directory may be the runner account's: a link, a hard link or a
// FIFO it put at the marker's or the env-file's name is replaced, never
// written through, and the token never reaches what it names.
TEST_F(RunnerDindTest, WhatIsPlantedAtItsFilesIsReplacedNotWrittenThrough) {
  const std::string target = root_.Write("etc/shadow", "root:x\n", 0600).string();
  // Taken once, before the first plant, so damage to the target in one round fails the comparison
  // in the later rounds too.
  const Facts before = factsOf(target);
  using Plant = std::function<void(const std::string&)>;
  const std::vector<std::pair<std::string, Plant>> plants = {
      {"link", [&](const std::string& at) { ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0); }},
      {"hard link", [&](const std::string& at) { ASSERT_EQ(::link(target.c_str(), at.c_str()), 0); }},
      {"FIFO", [&](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  for (const auto& [name, plant] : plants) {
    SCOPED_TRACE(name);
    // Clears the files and plants of the previous round; symlink, link and mkfifo fail if the name
    // is already taken.
    fs::remove_all(paths_.WorkDir);
    fs::create_directories(paths_.WorkDir);
    plant(marker());
    EXPECT_FALSE(isDindInstall(paths_));
    auto ev = install({.Version = "v2.1.0", .Executor = "dind-rootless"});
    ASSERT_TRUE(std::holds_alternative<Done>(ev.back())) << Outcome(ev);
    EXPECT_EQ(factsOf(marker()).bytes, "dind-rootless\n");
    EXPECT_EQ(factsOf(marker()).uid, 0u);
    EXPECT_EQ(factsOf(target), before);

    // Planted after the install, because the registration needs the genuine marker that the
    // install has just put in place.
    plant(envFile());
    ev = registerRunner({.Instance = "http://g", .Token = "tok-9"});
    ASSERT_EQ(Outcome(ev), "runner registered with http://g and started (dind-rootless)");
    EXPECT_EQ(factsOf(envFile()),
              (Facts{"GITEA_INSTANCE_URL=http://g\nGITEA_RUNNER_REGISTRATION_TOKEN=tok-9\n", 0, 0, 0600}));
    EXPECT_EQ(factsOf(target), before);
  }
}

// Fixes the order as URL, token, name, labels. An empty name or label list produces no line at
// all, and values are neither trimmed nor quoted: the token " t " comes out as
// "GITEA_RUNNER_REGISTRATION_TOKEN= t ".
TEST(DindEnvFileTest, Lines) {
  struct Case {
    RunnerRegisterOpts opts;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{.Instance = "https://g", .Token = "t"}, "GITEA_INSTANCE_URL=https://g\nGITEA_RUNNER_REGISTRATION_TOKEN=t\n"},
      {{.Instance = "https://g", .Token = "t", .Name = "n", .Labels = "a,b"},
       "GITEA_INSTANCE_URL=https://g\nGITEA_RUNNER_REGISTRATION_TOKEN=t\nGITEA_RUNNER_NAME=n\n"
       "GITEA_RUNNER_LABELS=a,b\n"},
      {{.Instance = "https://g", .Token = " t ", .Name = "my runner"},
       "GITEA_INSTANCE_URL=https://g\nGITEA_RUNNER_REGISTRATION_TOKEN= t \nGITEA_RUNNER_NAME=my runner\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(dindEnvFileContent(c.opts), c.want);
}

TEST(IsDindInstallTest, Marker) {
  testkit::TempDir dir;
  RunnerPaths p{"", dir.path().string(), ""};
  // No marker exists yet, so this covers the missing file.
  EXPECT_FALSE(isDindInstall(p));
  // The whole trimmed content has to match: blank lines and spaces around the word are accepted,
  // while "dind-rootless-x" shows that a matching prefix is not enough.
  for (auto [content, want] : std::vector<std::pair<std::string, bool>>{
           {"dind-rootless\n", true}, {"\n\n  dind-rootless \n\n", true}, {"host\n", false}, {"", false},
           {"dind-rootless-x", false}}) {
    dir.Write(".hovrel-executor", content);
    EXPECT_EQ(isDindInstall(p), want) << content;
  }

  // Only the marker itself counts: not what a link or a second hard link at
  // its name holds, and a FIFO there answers at once.
  auto elsewhere = dir.Write("elsewhere", "dind-rootless\n");
  const fs::path m = dir.Path(".hovrel-executor");
  // The plants return the system call's result so that the ASSERT in the loop ends the test; an
  // ASSERT inside a lambda would leave just the lambda.
  const std::vector<std::pair<std::string, std::function<int()>>> plants = {
      {"link", [&] { return ::symlink(elsewhere.c_str(), m.c_str()); }},
      {"hard link", [&] { return ::link(elsewhere.c_str(), m.c_str()); }},
      {"FIFO", [&] { return ::mkfifo(m.c_str(), 0600); }},
  };
  for (const auto& [name, plant] : plants) {
    // Removes the regular marker of the loop above, and later the previous plant, since none of
    // the three calls replaces an existing name.
    fs::remove(m);
    ASSERT_EQ(plant(), 0) << name;
    EXPECT_FALSE(isDindInstall(p)) << name;
  }
}

}  // namespace
}  // namespace hovrel::core

/*
 * Runs runner registrations end to end against a fake runner executable, a fake service manager
 * and a fake health prober. A test arranges the host through the fixture, calls registerRunner,
 * which hands back the drained events, and then compares the outcome, the stages, the unit calls
 * and the files left in the work directory. What happened inside the runner's own process is read
 * from notes it leaves in the control directory, so settings there must be in place before the
 * run. The last two tests leave the fixture aside and call compareSemver and writeTempTokenFile
 * directly.
 */
#include "internal/core/runner/register.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/gotext.hpp"
#include "internal/core/runner/fixture_test.hpp"

namespace hovrel::core {
namespace {

const std::string kToken = "tok-AAAA1111";
const std::string kInstance = "http://127.0.0.1:3000";

// Splits at newlines without adding an empty entry for a final one: "a\nb\n" gives {"a", "b"},
// while "a\n\nb" keeps the blank line between them. The argument counts checked below depend on
// this; an argument that held a newline would count as two.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last line without a newline runs to the end of the text; start then lands one past the
    // size, which ends the loop.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask drops the
// file type and keeps the permission, setuid, setgid and sticky bits. When lstat fails the test is
// marked failed but goes on, and the zeroed struct gives 0.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class RunnerRegisterTest : public RunnerCoreTest {
 protected:
  // GoogleTest builds a new fixture for each test, so each starts from a 2.1.0 runner, a work
  // directory and our unit file. This runs before SetUp, hence also when the test is then skipped.
  RunnerRegisterTest() {
    writeFakeRunner("2.1.0");
    makeWorkDir();
    systemd().Unit("gitea-runner.service").File = ourUnit();
  }
  void SetUp() override {
    // The runs switch to the runner's account and check who owns the files, which an ordinary user
    // cannot do. A skip in SetUp keeps the test body from running.
    if (!haveRoot()) GTEST_SKIP() << "needs root";
  }
  RunnerRegisterOpts opts() const { return {.Instance = kInstance, .Token = kToken}; }
  // Builds the Core anew on each call, so a test can swap the registrar or the prober between two
  // runs. The queue is drained before the return, so checks on files and unit calls come after the
  // operation's last event.
  std::vector<Event> registerRunner(RunnerRegisterOpts o) {
    auto q = core()->RegisterRunner(Context::Background(), std::move(o));
    return Drain(q);
  }
  std::string runnerFile() const { return paths_.WorkDir + "/.runner"; }
  std::vector<std::string> argv() const { return lines(controlFile("register.argv")); }
  // Matches by prefix because the rest of the name is random. It looks only in the default work
  // directory, so an empty result says nothing about a run that used another one.
  std::vector<std::string> tokenFiles() const {
    std::vector<std::string> out;
    for (const auto& n : DirEntries(paths_.WorkDir)) {
      if (n.starts_with(".hovrel-register-token-")) out.push_back(n);
    }
    return out;
  }
};

TEST_F(RunnerRegisterTest, RegistersStartsAndEnablesANewRunner) {
  auto ev = registerRunner(opts());

  EXPECT_EQ(Outcome(ev), "runner registered with " + kInstance + " and started");
  // The same list is compared with the stages started and the stages done, order included. A stage
  // that starts and then fails shows up only in the first.
  const std::vector<std::string> stages = {"preflight", "register", "ownership", "config",
                                           "start",     "health check", "enable"};
  EXPECT_EQ(StagesStarted(ev), stages);
  EXPECT_EQ(StagesDone(ev), stages);
  EXPECT_TRUE(WarningLines(ev).empty());

  // The token went through a private file, never argv.
  auto args = argv();
  // Must be an ASSERT, since the lines below index up to args[5]. The six are the subcommand,
  // --no-interactive, --instance with its URL, and the token flag with its value.
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ((std::vector<std::string>(args.begin(), args.begin() + 4)),
            (std::vector<std::string>{"register", "--no-interactive", "--instance", kInstance}));
  EXPECT_EQ(args[4], "--token-file");
  EXPECT_TRUE(args[5].starts_with(paths_.WorkDir + "/.hovrel-register-token-")) << args[5];
  // The token file is gone once the run ends, so its mode, owner and bytes can only be checked
  // through what the fake runner noted while it was there. The bytes carry no newline after the
  // token.
  EXPECT_EQ(controlFile("tokenfile.mode"), "600\n");
  EXPECT_EQ(controlFile("tokenfile.bytes"), kToken);
  EXPECT_EQ(controlFile("register.cwd"), paths_.WorkDir + "\n");
  EXPECT_TRUE(tokenFiles().empty());
  EXPECT_EQ(EventText(ev).find(kToken), std::string::npos);

  // The runner's own subprocesses ran as its account, which owns the token
  // file it read and the files it wrote; root changed no owner.
  EXPECT_EQ(controlFile("register.ids"), "65534:65534\n");
  EXPECT_EQ(controlFile("gen.uid"), "65534\n");
  EXPECT_EQ(controlFile("tokenfile.owner"), "65534:65534\n");
  EXPECT_EQ(factsOf(runnerFile()).mode, 0640u);
  EXPECT_EQ(factsOf(runnerFile()).uid, kRunnerUid);
  EXPECT_EQ(factsOf(paths_.WorkDir + "/config.yaml"), (Facts{"log:\n  level: info\nrunner:\n  capacity: 1\n",
                                                            kRunnerUid, kRunnerGid, 0640}));
  // The files were created by the account itself, so there is nothing to hand over. Compare the
  // run as root below, where two paths are recorded.
  EXPECT_TRUE(chowns_.empty());
  EXPECT_TRUE(systemd().Unit("gitea-runner.service").Active);
  EXPECT_TRUE(systemd().Unit("gitea-runner.service").Enabled);
  EXPECT_TRUE(Contains(systemd().calls, "Start gitea-runner.service"));
  EXPECT_FALSE(Contains(systemd().calls, "Restart gitea-runner.service"));
  EXPECT_EQ(runnerProber_->probed, std::vector<std::string>{"gitea-runner.service"});
}

TEST_F(RunnerRegisterTest, TokenTransportFollowsTheRunnersVersion) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool file;
  };
  // The token file is used from 2.1.0 on, under either program name; 2.0.9 gets --token. A version
  // that cannot be learned, whether the output is unknown, the command fails or it takes 7 s
  // against the 5 s limit, is treated like an old one, as --token is the form an old runner
  // understands.
  const std::vector<Case> cases = {
      {"2.1.0", [] {}, true},
      {"2.10.0", [&] { setControl("version-text", "act_runner version v2.10.0\n"); }, true},
      {"2.0.9", [&] { setControl("version-text", "gitea-runner version v2.0.9\n"); }, false},
      {"unrecognised", [&] { setControl("version-text", "something else\n"); }, false},
      {"failing --version", [&] { setControl("version-fail"); }, false},
      {"over 5 s", [&] { setControl("version-sleep", "7"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the settings and notes of the previous one must go. A
    // tokenfile.bytes left by the 2.10.0 case would fail the check that 2.0.9 wrote none.
    resetControl();
    // Without this the second case would be refused in preflight, because .runner exists and Force
    // is not set.
    fs::remove(runnerFile());
    c.arrange();
    auto ev = registerRunner(opts());
    ASSERT_EQ(Outcome(ev), "runner registered with " + kInstance + " and started");
    auto args = argv();
    ASSERT_GE(args.size(), 6u);
    if (c.file) {
      EXPECT_EQ(args[4], "--token-file");
      EXPECT_EQ(controlFile("tokenfile.bytes"), kToken);
      EXPECT_EQ(controlFile("tokenfile.mode"), "600\n");
    } else {
      // Here the token does appear in the arguments, yet the check on the events below still
      // holds.
      EXPECT_EQ((std::vector<std::string>{args[4], args[5]}), (std::vector<std::string>{"--token", kToken}));
      EXPECT_FALSE(fs::exists(control() + "/tokenfile.bytes"));
    }
    EXPECT_TRUE(tokenFiles().empty());
    EXPECT_EQ(EventText(ev).find(kToken), std::string::npos);
  }
}

TEST_F(RunnerRegisterTest, NameAndLabelsOnlyWhenGiven) {
  auto o = opts();
  o.Name = "ci 1";
  o.Labels = "ubuntu-22.04,host";
  auto ev = registerRunner(o);
  ASSERT_TRUE(std::holds_alternative<Done>(ev.back())) << Outcome(ev);
  auto args = argv();
  ASSERT_EQ(args.size(), 10u);
  // Skips the six fixed arguments; the other four are two flags with their values. "ci 1" stays
  // one argument, so no shell splits it at the space.
  EXPECT_EQ((std::vector<std::string>(args.begin() + 6, args.end())),
            (std::vector<std::string>{"--name", "ci 1", "--labels", "ubuntu-22.04,host"}));
}

TEST_F(RunnerRegisterTest, ARefusedTokenIsRedactedAndItsFileRemoved) {
  setControl("register-fail");
  auto ev = registerRunner(opts());
  EXPECT_EQ(Outcome(ev),
            "failed: core: gitea-runner register: exit status 1\n"
            "stderr: Error: registration token [redacted] is not valid");
  EXPECT_EQ(StagesStarted(ev), (std::vector<std::string>{"preflight", "register"}));
  EXPECT_EQ(EventText(ev).find(kToken), std::string::npos);
  // Shows that the runner did receive the file, so its absence below means it was removed after
  // the failure and not that it was never made.
  EXPECT_EQ(controlFile("tokenfile.bytes"), kToken);
  EXPECT_TRUE(tokenFiles().empty());
  EXPECT_FALSE(fs::exists(runnerFile()));
  EXPECT_FALSE(Contains(systemd().calls, "Start gitea-runner.service"));

  // The same over argv.
  setControl("version-text", "gitea-runner version v2.0.9\n");
  // register-fail is still set, and the refused run left no .runner, so this one gets past
  // preflight and meets the same refusal with the token as an argument.
  ev = registerRunner(opts());
  EXPECT_EQ(Outcome(ev),
            "failed: core: gitea-runner register: exit status 1\n"
            "stderr: Error: registration token [redacted] is not valid");
}

TEST_F(RunnerRegisterTest, PreflightRefusals) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool force;
    std::string want;
  };
  // Each case breaks one precondition of an otherwise complete host, and the refusal must come
  // before the runner is asked to register.
  const std::vector<Case> cases = {
      {"no runner", [&] { fs::remove(paths_.Binary); }, false,
       "failed: core: no runner installed at " + paths_.Binary + " — run `hovrel runner install` first"},
      {"no work dir", [&] { fs::remove_all(paths_.WorkDir); }, false,
       "failed: core: checking the runner work-dir " + paths_.WorkDir + ": stat " + paths_.WorkDir +
           ": no such file or directory"},
      {"registered", [&] { root_.Write(rel(runnerFile()), "{\"uuid\":\"old\"}", 0600); }, false,
       "failed: core: " + runnerFile() +
           " already exists — pass --force to re-register (the runner is already known to Gitea)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetControl();
    // Puts back what the case before took away: the first deletes the executable, the second the
    // whole work directory.
    writeFakeRunner("2.1.0");
    makeWorkDir();
    c.arrange();
    auto ev = registerRunner(opts());
    EXPECT_EQ(Outcome(ev), c.want);
    EXPECT_EQ(StagesStarted(ev), std::vector<std::string>{"preflight"});
    EXPECT_FALSE(fs::exists(control() + "/register.argv")) << "the runner was run";
  }
}

TEST_F(RunnerRegisterTest, ForceReplacesAnExistingRegistration) {
  // The old uuid differs from the "uuid-1" that the fake runner writes, so finding the latter at
  // the end proves that the file was replaced and not just kept.
  root_.Write(rel(runnerFile()), "{\"uuid\":\"old\"}", 0600);
  auto o = opts();
  o.Force = true;
  auto ev = registerRunner(o);
  ASSERT_TRUE(std::holds_alternative<Done>(ev.back())) << Outcome(ev);
  EXPECT_TRUE(Contains(LogLines(ev), "removed existing .runner (--force)"));
  EXPECT_NE(root_.Read(rel(runnerFile())).find("uuid-1"), std::string::npos);
}

TEST_F(RunnerRegisterTest, AFailedHealthCheckKeepsTheRegistration) {
  // Both the content and the mode differ from what a generated config gets (0640), so a rewrite or
  // a mere chmod would be noticed.
  root_.Write(rel(paths_.WorkDir + "/config.yaml"), "mine: true\n", 0600);
  runnerProber_->err = "core: gitea-runner.service is not active after 3s";
  auto ev = registerRunner(opts());
  EXPECT_EQ(Outcome(ev),
            "failed: core: runner health check failed: core: gitea-runner.service is not active after 3s "
            "(.runner is in place; service did not stabilise — inspect `journalctl -u gitea-runner.service`)");
  // The stage starts but does not finish, and the failure message tells the operator that .runner
  // was kept.
  EXPECT_FALSE(Contains(StagesDone(ev), "health check"));
  EXPECT_TRUE(Contains(LogLines(ev), paths_.WorkDir + "/config.yaml already exists — leaving it untouched"));
  EXPECT_TRUE(fs::exists(runnerFile()));
  EXPECT_EQ(root_.Read(rel(paths_.WorkDir + "/config.yaml")), "mine: true\n");
  EXPECT_EQ(modeOf(paths_.WorkDir + "/config.yaml"), 0600u);
}

TEST_F(RunnerRegisterTest, AFailedStartCarriesTheAdvice) {
  // A failure is keyed by verb and unit name, in the same form as the entries in calls.
  systemd().failing.insert("Start gitea-runner.service");
  auto ev = registerRunner(opts());
  EXPECT_EQ(Outcome(ev),
            "failed: core: starting runner: systemd: Start gitea-runner.service: job failed "
            "(.runner is in place; fix the cause and try `systemctl start gitea-runner.service`)");
  EXPECT_TRUE(fs::exists(runnerFile()));
}

TEST_F(RunnerRegisterTest, ARefusedEnableIsOnlyAWarning) {
  systemd().failing.insert("Enable gitea-runner.service");
  auto ev = registerRunner(opts());
  EXPECT_EQ(Outcome(ev), "runner registered with " + kInstance + " and started");
  // The stage is not reported done, although the operation as a whole succeeds with one warning.
  EXPECT_FALSE(Contains(StagesDone(ev), "enable"));
  EXPECT_EQ(WarningLines(ev),
            std::vector<std::string>{
                "could not enable gitea-runner.service for boot (systemd: Enable gitea-runner.service: job "
                "failed) — the runner is running now but will not start automatically after a reboot; enable "
                "it manually with `systemctl enable gitea-runner.service`"});
}

TEST_F(RunnerRegisterTest, ALegacyUnitIsDrivenUnderItsOwnName) {
  const std::string legacyBinary = root_.Under("/usr/local/bin/act_runner").string();
  const std::string legacyWork = root_.Under("/srv/act").string();
  makeWorkDir(legacyWork);
  writeFakeRunner("2.1.0", legacyBinary);
  // With the default executable and the default unit both gone, a run that fell back to the
  // default paths would stop in preflight. Success therefore means that the paths were taken from
  // the legacy unit.
  fs::remove(paths_.Binary);
  systemd().Unit("gitea-runner.service").File.reset();
  systemd().Unit("act_runner.service").File = *runner::RenderUnit({.User = "gitea-runner",
                                                               .Group = "gitea-runner",
                                                               .Home = legacyWork,
                                                               .WorkingDirectory = legacyWork,
                                                               .BinaryPath = legacyBinary});
  auto ev = registerRunner(opts());
  ASSERT_EQ(Outcome(ev), "runner registered with " + kInstance + " and started");
  EXPECT_EQ(controlFile("register.cwd"), legacyWork + "\n");
  EXPECT_TRUE(fs::exists(legacyWork + "/.runner"));
  EXPECT_TRUE(Contains(systemd().calls, "Start act_runner.service"));
  EXPECT_TRUE(systemd().Unit("act_runner.service").Enabled);
  EXPECT_EQ(runnerProber_->probed, std::vector<std::string>{"act_runner.service"});

  // Given paths are taken as they are, and the unit is the canonical one.
  fs::remove(legacyWork + "/.runner");
  auto o = opts();
  // The legacy unit is still installed at this point, so this also shows that given paths win over
  // those found in a unit.
  o.Paths = paths_;
  writeFakeRunner("2.1.0");
  systemd().Unit("gitea-runner.service").File = ourUnit();
  ev = registerRunner(o);
  ASSERT_EQ(Outcome(ev), "runner registered with " + kInstance + " and started");
  // The first run drove act_runner.service, so a start of this unit belongs to the second.
  EXPECT_TRUE(Contains(systemd().calls, "Start gitea-runner.service"));
  EXPECT_TRUE(fs::exists(runnerFile()));
}

TEST_F(RunnerRegisterTest, NoRegistrarOrProber) {
  registrar_ = nullptr;
  auto ev = registerRunner(opts());
  EXPECT_EQ(Outcome(ev), "failed: core: no RunnerRegistrar configured");
  registrar_ = adapters::NewExecRegistrar();
  runnerProber_ = nullptr;
  ev = registerRunner(opts());
  // A missing prober is noticed only at the health check, after the registration, so the message
  // carries the same advice as a failed check.
  EXPECT_EQ(Outcome(ev),
            "failed: core: no RunnerHealthProber configured (.runner is in place; service did not stabilise — "
            "inspect `journalctl -u gitea-runner.service`)");
}

// A link the runner account leaves at .runner: its target keeps its mode.
TEST_F(RunnerRegisterTest, ALinkAtDotRunnerIsNotFollowed) {
  // Lies under the test's own root, not in the real /etc. Its 0600 differs from the 0640 that
  // .runner is given, so a chmod through the link would show.
  const std::string target = root_.Write("etc/shadow", "root:x\n", 0600).string();
  // A runner that answers registration with a link in place of the file.
  root_.Write(rel(paths_.Binary),
              "#!/bin/sh\ncase \"$1\" in --version) echo 'gitea-runner version v2.1.0';; register) ln -s '" +
                  target + "' .runner;; esac\n",
              0755);
  chowns_.clear();
  registrar_ = adapters::NewExecRegistrar();
  auto ev = registerRunner(opts());
  // There is no loop of links here: this is the text of ELOOP, which an open with O_NOFOLLOW gives
  // when the last part of the path is a link.
  EXPECT_TRUE(Outcome(ev).starts_with("failed: core: setting mode of " + runnerFile() + ": open " + runnerFile() +
                                      ": too many levels of symbolic links"))
      << Outcome(ev);
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(root_.Read("etc/shadow"), "root:x\n");
}

// A unit that runs the runner as root: its registration runs as root too,
// and .runner and config.yaml are handed to the runner account as before.
TEST_F(RunnerRegisterTest, ARunnerRunAsRootRegistersAsRoot) {
  systemd().Unit("gitea-runner.service").File = *runner::RenderUnit({.User = "root",
                                                                 .Group = "root",
                                                                 .Home = paths_.WorkDir,
                                                                 .WorkingDirectory = paths_.WorkDir,
                                                                 .BinaryPath = paths_.Binary});
  auto ev = registerRunner(opts());
  ASSERT_EQ(Outcome(ev), "runner registered with " + kInstance + " and started");
  EXPECT_TRUE(controlFile("register.ids").starts_with("0:")) << controlFile("register.ids");
  EXPECT_EQ(controlFile("gen.uid"), "0\n");
  EXPECT_EQ(controlFile("tokenfile.owner"), "0:0\n");
  EXPECT_TRUE(tokenFiles().empty());
  EXPECT_EQ(factsOf(runnerFile()).mode, 0640u);
  // The order follows the stages: .runner in "ownership", then config.yaml in "config".
  EXPECT_EQ(chowns_, (std::vector<std::string>{runnerFile(), paths_.WorkDir + "/config.yaml"}));
}

TEST_F(RunnerRegisterTest, AnUnknownAccountRunsNothing) {
  systemd().Unit("gitea-runner.service").File = *runner::RenderUnit({.User = "ghost",
                                                                 .Group = "ghost",
                                                                 .Home = paths_.WorkDir,
                                                                 .WorkingDirectory = paths_.WorkDir,
                                                                 .BinaryPath = paths_.Binary});
  auto ev = registerRunner(opts());
  EXPECT_EQ(Outcome(ev), "failed: core: looking up the ghost user: user: unknown user ghost");
  // The account is looked up in "register", not in "preflight", and before a token file is made or
  // the runner is started.
  EXPECT_EQ(StagesStarted(ev), (std::vector<std::string>{"preflight", "register"}));
  EXPECT_FALSE(fs::exists(control() + "/register.argv")) << "the runner was run";
  EXPECT_TRUE(tokenFiles().empty());
}

// A registration that leaves a runner account's trap behind in the work
// directory, where root acts next.
class PlantingRegistrar final : public RunnerRegistrar {
 public:
  // The function runs in the test's own process, hence as root, and gets the options so that it
  // can reach the token file by its path.
  explicit PlantingRegistrar(std::function<void(const RegisterOpts&)> plant) : plant_(std::move(plant)) {}
  // Reports success whatever was planted, so the operation carries on into the stages that touch
  // .runner and the token file.
  base::Status Register(const Context&, const RegisterOpts& o) override {
    plant_(o);
    return base::Ok();
  }

 private:
  std::function<void(const RegisterOpts&)> plant_;
};

TEST_F(RunnerRegisterTest, WhatTheAccountPlantsIsNeverActedThrough) {
  const std::string target = root_.Write("etc/shadow", "root:x\n", 0600).string();
  // Content, owner, group and mode are taken together, so a write, chown or chmod that reached the
  // target through a plant breaks the comparison after the case.
  const Facts before = factsOf(target);
  // A failed ASSERT leaves only this lambda, not the test; the case then goes on and fails on its
  // outcome. The same goes for the two below.
  auto link = [&](const std::string& at) { ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0); };
  // A hard link shares the inode, so refusing to follow symbolic links does not help here. The
  // link count does: it is 2 while the plant exists and 1 again once it is removed.
  auto hardLink = [&](const std::string& at) { ASSERT_EQ(::link(target.c_str(), at.c_str()), 0); };
  // Opening a FIFO for reading normally blocks until a writer comes, so this case also shows that
  // the run does not hang on one.
  auto fifo = [&](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); };
  struct Case {
    std::string name;
    std::function<void()> beforeRun;             // planted ahead of the operation
    std::function<void(const RegisterOpts&)> plant;  // planted by the registration
    bool force;
    std::string want;  // "" for success
  };
  const std::string rf = runnerFile();
  const std::vector<Case> cases = {
      {"link at .runner", {}, [&](const RegisterOpts&) { link(rf); }, false,
       "failed: core: setting mode of " + rf + ": open " + rf + ": too many levels of symbolic links"},
      {"hard link at .runner", {}, [&](const RegisterOpts&) { hardLink(rf); }, false,
       "failed: core: setting mode of " + rf + ": chmod " + rf + ": file has 2 hard links"},
      {"FIFO at .runner", {}, [&](const RegisterOpts&) { fifo(rf); }, false,
       "failed: core: setting mode of " + rf + ": chmod " + rf + ": not a regular file"},
      {"link at .runner removed by --force", [&] { link(rf); },
       [&](const RegisterOpts&) { root_.Write(rel(rf), "{\"uuid\":\"u\"}", 0600); }, true, ""},
      {"token file swapped for a link", {},
       [&](const RegisterOpts& o) {
         // Removing the token file must then take away the link itself and leave its target alone.
         fs::remove(o.TokenFile);
         link(o.TokenFile);
         // The later stages need a regular .runner, as a real registration would have left, for
         // the run to succeed.
         root_.Write(rel(rf), "{\"uuid\":\"u\"}", 0600);
       },
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the plant of the previous case. fs::remove deletes a link and not what it points to,
    // and does not throw when nothing is there.
    fs::remove(rf);
    // Most cases leave this empty, and calling an empty std::function throws.
    if (c.beforeRun) c.beforeRun();
    registrar_ = std::make_shared<PlantingRegistrar>(c.plant);
    auto o = opts();
    o.Force = c.force;
    auto ev = registerRunner(o);
    if (c.want.empty()) {
      EXPECT_EQ(Outcome(ev), "runner registered with " + kInstance + " and started");
    } else {
      EXPECT_EQ(Outcome(ev), c.want);
    }
    EXPECT_EQ(factsOf(target), before);
    EXPECT_TRUE(tokenFiles().empty());
  }
}

TEST(CompareSemverTest, Table) {
  struct Case {
    std::string a, b;
    int want;
  };
  // Three parts are compared as numbers: "2.10.0" is above "2.9.9" because 10 > 9, though text
  // order says otherwise. A missing part counts as 0, a fourth is ignored, and a part that is not
  // a number counts as 0. So "2.x.1" equals "2.0.1", and "v2.1.0" ranks below "2.1.0" as 0 < 2: a
  // leading v has to be off before the call.
  const std::vector<Case> cases = {
      {"2.1.0", "2.1.0", 0},  {"2.0.9", "2.1.0", -1},   {"2.10.0", "2.9.9", 1}, {"v2.1.0", "2.1.0", -1},
      {"2.1", "2.1.0", 0},    {"2.1.0.5", "2.1.0", 0},  {"3", "2.9.9", 1},      {"2.x.1", "2.0.1", 0},
      {"", "0.0.0", 0},       {"2.1.1", "2.1.0", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compareSemver(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, which catches a rule applied to one side only; a
    // tie stays 0.
    EXPECT_EQ(compareSemver(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(WriteTempTokenFileTest, APrivateFileOfTheAccountWithExactBytes) {
  if (!haveRoot()) GTEST_SKIP() << "needs root";
  testkit::TempDir dir;
  auto held = base::Dir::Open(dir.path());
  ASSERT_TRUE(held) << held.error().Message();
  struct Case {
    std::string name;
    runnerAccount owner;
    uid_t wantUid;
    gid_t wantGid;
  };
  const std::vector<Case> cases = {
      {"the runner's account", {.Name = "gitea-runner", .Uid = kRunnerUid, .Gid = kRunnerGid}, kRunnerUid, kRunnerGid},
      {"root", {.Name = "root"}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The newline inside the text and the lack of one at its end show that the bytes are written
    // as given. The result is a bare name relative to the held directory, so it is joined to the
    // path below.
    auto name = writeTempTokenFile(*held, "abc\ndef", c.owner);
    ASSERT_TRUE(name) << name.error().Message();
    EXPECT_TRUE(name->starts_with(".hovrel-register-token-")) << *name;
    EXPECT_EQ(factsOf(dir.Path(*name).string()), (Facts{"abc\ndef", c.wantUid, c.wantGid, 0600}));
    // The file belongs to the caller, who has to remove it. An empty directory afterwards shows
    // that nothing else was left beside it.
    ASSERT_TRUE(held->Remove(*name));
    EXPECT_TRUE(DirEntries(dir.path().string()).empty());
  }

  fs::create_directory(dir.Path("gone"));
  // The handle is opened first and the directory deleted after, so the handle is valid but no file
  // can be created in it any more. The error still names the path it was opened with.
  auto gone = base::Dir::Open(dir.Path("gone"));
  ASSERT_TRUE(gone);
  fs::remove(dir.Path("gone"));
  auto missing = writeTempTokenFile(*gone, "x", cases[0].owner);
  ASSERT_FALSE(missing);
  // Only the start is compared, as the rest is the reason given for the failed creation.
  EXPECT_TRUE(missing.error().Message().starts_with("creating token file in " + dir.Path("gone").string() + ": "))
      << missing.error().Message();
}

}  // namespace
}  // namespace hovrel::core

/*
 * Runs complete runner reconfigurations against the fixture's host and compares what they emit and
 * what they leave behind with exact expectations. The fixture seeds an installed runner:
 * executable, work directory, old registration, config and unit. reconfigure() then hands the fake
 * admin client over, starts the operation and drains its events into one vector, from which the
 * tests read stages, log lines, warnings and the outcome. The unit table, the recorded calls and
 * the scripted results live in the fixture and outlast a table row, so the loops put back what an
 * earlier row changed before they arrange the next one.
 */
#include "internal/core/runner/reconfigure.hpp"

#include <sys/stat.h>

#include "internal/core/runner/fixture_test.hpp"
#include "internal/runner/registration.hpp"

namespace hovrel::core {
namespace {

const std::string kToken = "tok-RECONF-2222";
const std::string kAdminToken = "adm-PAT-9999";
const std::string kInstance = "http://127.0.0.1:3000";
// Its uuid is the one the clean-up lines must name. Tests also compare the whole text: finding
// these bytes again proves that the old registration was not touched, while a new one reads back
// as "uuid-1".
const std::string kOldRunner = R"({"id":7,"uuid":"old-uuid-7","token":"old-runner-secret"})";
// The comment inside the YAML is there to be lost: a config that was generated anew, or parsed and
// written back, would no longer match these bytes.
const std::string kConfig = "log:\n  level: debug # edited by hand\n";

// The admin API as a test scripts it; every call is kept.
class FakeAdmin final : public giteaadmin::Client {
 public:
  struct Call {
    std::string instance, token, uuid;
  };
  std::vector<Call> calls;
  // Returned by each call until a test replaces it; it is not used up, so a failure set by one
  // table row has to be reset for the next.
  base::Status result = base::Ok();
  base::Status DeleteRunnerByUUID(const Context&, const std::string& instance, const std::string& token,
                                  const std::string& uuid) override {
    // Recorded before the result is returned, so a deletion that fails counts as a call too.
    calls.push_back({instance, token, uuid});
    return result;
  }
};

class RunnerReconfigureTest : public RunnerCoreTest {
 protected:
  // googletest runs the constructor before SetUp and the test body, so a body starts from a
  // complete install and only has to change what its case is about.
  RunnerReconfigureTest() {
    writeFakeRunner("2.1.0");
    makeWorkDir();
    root_.Write(rel(runnerFile()), kOldRunner, 0640);
    root_.Write(rel(paths_.WorkDir + "/config.yaml"), kConfig, 0640);
    systemd().Unit("gitea-runner.service").File = ourUnit();
  }
  // The admin token is set by default, so a clean-up is expected unless a test clears it.
  RunnerReconfigureOpts opts(const std::string& executor = "host") const {
    return {.Executor = executor, .Instance = kInstance, .Token = kToken, .AdminToken = kAdminToken};
  }
  void SetUp() override {
    if (!haveRoot()) GTEST_SKIP() << "needs root";
  }
  // The client goes into the fixture before core() is called. Events keep their order in the
  // result, which lets a test address them by index.
  std::vector<Event> reconfigure(RunnerReconfigureOpts o) {
    runnerAdmin_ = admin_;
    auto q = core()->ReconfigureRunner(Context::Background(), std::move(o));
    return Drain(q);
  }
  std::string runnerFile() const { return paths_.WorkDir + "/.runner"; }
  // The first log line of a run that gets through preflight. It is built from paths_.Binary, so a
  // test with other paths has to spell the line out itself.
  std::string target(bool active, const std::string& unit = "gitea-runner.service") const {
    return fmt::format("reconfigure target: {} (unit {}, was-active={})", paths_.Binary, unit, active);
  }

  std::shared_ptr<FakeAdmin> admin_ = std::make_shared<FakeAdmin>();
};

TEST_F(RunnerReconfigureTest, StagesByExecutorAndRunState) {
  struct Case {
    std::string executor;
    bool active;
    std::vector<std::string> stages;
  };
  // The stages that follow in each row. There is no "enable" among them, unlike in a registration,
  // and the clean-up of the old runner logs without a stage of its own.
  const std::vector<std::string> tail = {"register", "ownership", "config", "start", "health check"};
  // Takes the head by value and appends the tail to that copy: {"preflight", "stop"} becomes
  // preflight, stop, register, ownership, config, start, health check.
  auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // Two independent choices: "stop" appears only for an active unit, and a "setup-" stage only for
  // an executor that needs preparing, after the stop. An empty executor behaves like "host" here
  // and prepares nothing.
  const std::vector<Case> cases = {
      {"", false, with({"preflight"})},
      {"", true, with({"preflight", "stop"})},
      {"host", false, with({"preflight"})},
      {"host", true, with({"preflight", "stop"})},
      {"docker", false, with({"preflight", "setup-docker"})},
      {"docker", true, with({"preflight", "stop", "setup-docker"})},
      {"podman", false, with({"preflight", "setup-podman"})},
      {"podman", true, with({"preflight", "stop", "setup-podman"})},
      // The unit was rendered for docker: its DOCKER_HOST stays as it is.
      {"docker-rootless", true, with({"preflight", "stop", "setup-docker-rootless"})},
  };
  // Taken once, ahead of all rows, so a change made by any one of them would show in that row and
  // not become the new reference.
  const auto unitBytes = systemd().Unit("gitea-runner.service").File;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executor + (c.active ? " active" : " inactive"));
    // The previous row ended with the new registration in place; without the old one back, the
    // clean-up would look for uuid-1 instead of old-uuid-7.
    root_.Write(rel(runnerFile()), kOldRunner, 0640);
    // Otherwise a Stop or Start recorded by an earlier row would satisfy or break the checks of
    // this one.
    systemd().calls.clear();
    systemd().Unit("gitea-runner.service").Active = c.active;
    admin_->calls.clear();
    runnerProber_->probed.clear();

    auto ev = reconfigure(opts(c.executor));

    EXPECT_EQ(Outcome(ev), "runner reconfigured to " + c.executor);
    EXPECT_EQ(StagesStarted(ev), c.stages);
    // A failing stage sends no StageDone, so equal lists mean that each started stage also
    // finished.
    EXPECT_EQ(StagesDone(ev), c.stages);
    auto logs = LogLines(ev);
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.front(), target(c.active));
    // The clean-up's two lines, announcement and result, come last, after the config's line.
    EXPECT_EQ(logs[logs.size() - 2], "cleaning up old runner registration uuid=old-uuid-7 via admin API");
    EXPECT_EQ(logs.back(), "old runner registration deleted");

    // Running at the end under the new registration, without a unit change.
    EXPECT_TRUE(systemd().Unit("gitea-runner.service").Active);
    // Stop depends on the earlier state, Start does not: a runner that was inactive is running
    // afterwards as well.
    EXPECT_EQ(Contains(systemd().calls, "Stop gitea-runner.service"), c.active);
    EXPECT_TRUE(Contains(systemd().calls, "Start gitea-runner.service"));
    // The Enable and Restart prefixes name the runner's own unit, so such calls on other units
    // pass; deploying any unit or reloading the daemon does not.
    for (const auto& call : systemd().calls) {
      EXPECT_FALSE(call.starts_with("DeployUnit") || call.starts_with("Enable gitea-runner") ||
                   call.starts_with("Restart gitea-runner") || call == "DaemonReload")
          << call;
    }
    EXPECT_EQ(systemd().Unit("gitea-runner.service").File, unitBytes);
    EXPECT_EQ(runnerProber_->probed, std::vector<std::string>{"gitea-runner.service"});
    EXPECT_EQ(*runner::ReadUUID(paths_.WorkDir), "uuid-1");
    // lstat looks at .runner itself, where stat would follow a link. The mask 07777 keeps the
    // setuid, setgid and sticky bits in the comparison, so a stray one fails it too.
    struct stat st {};
    ASSERT_EQ(::lstat(runnerFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(root_.Read(rel(paths_.WorkDir + "/config.yaml")), kConfig);

    // Exactly one deletion, and with the uuid read before the registration was replaced, not the
    // new one.
    ASSERT_EQ(admin_->calls.size(), 1u);
    EXPECT_EQ(admin_->calls[0].instance, kInstance);
    EXPECT_EQ(admin_->calls[0].token, kAdminToken);
    EXPECT_EQ(admin_->calls[0].uuid, "old-uuid-7");
    // Both tokens entered through the options, so searching the text of all events covers log
    // lines, warnings and the outcome together.
    EXPECT_EQ(EventText(ev).find(kToken), std::string::npos);
    EXPECT_EQ(EventText(ev).find(kAdminToken), std::string::npos);
  }
}

// The executor is judged only in its preparation, which lies between the stop and the
// registration. Hence a refusal here finds the runner already stopped.
TEST_F(RunnerReconfigureTest, DindRootlessIsRefusedByThePreparationAfterTheStop) {
  systemd().Unit("gitea-runner.service").Active = true;
  auto ev = reconfigure(opts("dind-rootless"));
  EXPECT_EQ(Outcome(ev),
            "failed: core: --executor=dind-rootless: switching an existing runner to dind-rootless is not "
            "supported yet (install fresh with `hovrel runner install --executor=dind-rootless`)");
  // No setup stage in the list: the refusal comes before one is opened.
  EXPECT_EQ(StagesStarted(ev), (std::vector<std::string>{"preflight", "stop"}));
  // Nothing past the refusal: the old registration stays, the runner stays stopped.
  EXPECT_EQ(root_.Read(rel(runnerFile())), kOldRunner);
  // The absent argument record stands for a "register" that was never run.
  EXPECT_FALSE(fs::exists(control() + "/register.argv"));
  EXPECT_FALSE(systemd().Unit("gitea-runner.service").Active);
  EXPECT_TRUE(admin_->calls.empty());
}

// One row for each way the clean-up can go. The outcome is the same success in all of them; only
// the log lines, the warnings and the number of admin calls differ.
TEST_F(RunnerReconfigureTest, CleanUpBranches) {
  struct Case {
    std::string name;
    // Receives the options as well, so a row can change the request, the host or the admin's
    // answer.
    std::function<void(RunnerReconfigureOpts&)> arrange;
    std::vector<std::string> before;  // between the preflight's line and the config's
    std::vector<std::string> after;   // after the config's
    std::vector<std::string> warnings;
    bool deleteCalled;
  };
  const std::string cleaning = "cleaning up old runner registration uuid=old-uuid-7 via admin API";
  const std::vector<Case> cases = {
      {"no admin token", [](RunnerReconfigureOpts& o) { o.AdminToken.clear(); }, {}, {}, {}, false},
      {"unreadable uuid",
       [&](RunnerReconfigureOpts&) { fs::remove(runnerFile()); },
       {"admin-token cleanup: cannot read old .runner uuid (no such file or directory) — will skip cleanup. "
        "Remove the orphan manually in Site Admin if needed."},
       {},
       {},
       false},
      {"deleted", [](RunnerReconfigureOpts&) {}, {}, {cleaning, "old runner registration deleted"}, {}, true},
      {"not found",
       [&](RunnerReconfigureOpts&) { admin_->result = base::Fail(base::Error::FromSentinel(giteaadmin::ErrRunnerNotFound)); },
       {},
       {cleaning},
       {"old runner uuid=old-uuid-7 not found in Gitea — already removed?"},
       true},
      {"other error",
       [&](RunnerReconfigureOpts&) {
         // The error quotes the admin token on purpose: the warning expected below must carry
         // "[redacted]" in its place.
         admin_->result = base::Failf("giteaadmin: GET /api/v1/admin/runners → 401 Unauthorized (does your PAT "
                                      "have admin scope?): token {} is not valid",
                                      kAdminToken);
       },
       {},
       {cleaning},
       {"admin-token cleanup failed (orphan stays in Site Admin): giteaadmin: GET /api/v1/admin/runners → 401 "
        "Unauthorized (does your PAT have admin scope?): token [redacted] is not valid"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The "unreadable uuid" row removes the file and the successful runs replace it, so it is
    // written anew each time.
    root_.Write(rel(runnerFile()), kOldRunner, 0640);
    admin_->calls.clear();
    admin_->result = base::Ok();
    // Each run leaves the unit started; without this, the second row would log was-active=true and
    // stop it first.
    systemd().Unit("gitea-runner.service").Active = false;
    auto o = opts();
    c.arrange(o);
    auto ev = reconfigure(o);
    EXPECT_EQ(Outcome(ev), "runner reconfigured to host");
    // The full list in order: target line, lines before the config, config line, lines after it.
    // For "deleted" that makes four: target, config, cleaning, deleted.
    std::vector<std::string> want = {target(false)};
    want.insert(want.end(), c.before.begin(), c.before.end());
    want.push_back(paths_.WorkDir + "/config.yaml already exists — leaving it untouched");
    want.insert(want.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(LogLines(ev), want);
    EXPECT_EQ(WarningLines(ev), c.warnings);
    EXPECT_EQ(admin_->calls.size(), c.deleteCalled ? 1u : 0u);
    EXPECT_EQ(EventText(ev).find(kAdminToken), std::string::npos);
  }

  // The uuid line comes right after the preflight, before anything changes.
  fs::remove(runnerFile());
  auto ev = reconfigure(opts());
  // Expected order: preflight started, target line, preflight done, the uuid line, next stage
  // started. That is five events, which the indexes below rely on.
  ASSERT_GE(ev.size(), 5u);
  EXPECT_TRUE(std::holds_alternative<StageDone>(ev[2]));
  ASSERT_TRUE(std::holds_alternative<LogLine>(ev[3]));
  EXPECT_TRUE(std::get<LogLine>(ev[3]).Msg.starts_with("admin-token cleanup: cannot read old .runner uuid"));
  EXPECT_TRUE(std::holds_alternative<StageStarted>(ev[4]));
}

// Each row must leave the host as it was. An empty stage list means a refusal before preflight
// opens; {"preflight"} means one inside it.
TEST_F(RunnerReconfigureTest, RefusalsBeforeAnyChange) {
  const std::string relocated = root_.Under("/opt/act/act_runner").string();
  std::string legacy = ourUnit("", relocated);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
    std::vector<std::string> stages;
  };
  const std::vector<Case> cases = {
      {"a container install",
       [&] {
         systemd().Unit("gitea-runner.service").File =
             *runner::RenderDindUnit({.Image = runner::DindImage("v2.1.0"),
                                      .ContainerName = "gitea-runner-dind",
                                      .EnvFile = paths_.WorkDir + "/registration.env",
                                      .DataVolume = "gitea-runner-data"});
       },
       "failed: core: the live unit gitea-runner.service runs a dind-rootless container — reconfiguring "
       "to/from dind-rootless is out of scope; reinstall with the target --executor instead",
       {}},
      {"two units",
       [&] { systemd().Unit("act_runner.service").File = legacy; },
       "failed: core: inspecting the runner install: core: both the canonical and legacy runner units exist "
       "on this host (gitea-runner.service and act_runner.service both exist) — hovrel cannot tell which is "
       "the live install; remove or rename one by hand before continuing",
       {}},
      {"the live unit's relocated executable is not followed",
       [&] {
         // Only the legacy unit is left, and its executable does exist at the relocated path. The
         // refusal must still name the default path: reconfigure does not take paths from the
         // unit, whereas resolveRegisterPaths in register.cpp does.
         systemd().Unit("gitea-runner.service").File.reset();
         systemd().Unit("act_runner.service").File = legacy;
         writeFakeRunner("2.1.0", relocated);
         fs::remove(paths_.Binary);
       },
       "failed: core: no runner installed at " + paths_.Binary + " — run `hovrel runner install` first",
       {"preflight"}},
      {"no work dir", [&] { fs::remove_all(paths_.WorkDir); },
       "failed: core: checking the runner work-dir " + paths_.WorkDir + ": stat " + paths_.WorkDir +
           ": no such file or directory",
       {"preflight"}},
      {"unit state unknown", [&] { systemd().failing.insert("IsActive gitea-runner.service"); },
       "failed: core: querying runner unit state: systemd: IsActive gitea-runner.service: no bus", {"preflight"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New host units drop the legacy unit, the scripted failure and the recorded calls of earlier
    // rows.
    units_ = hostUnits();
    systemd().Unit("gitea-runner.service").File = ourUnit();
    systemd().Unit("gitea-runner.service").Active = true;
    // Rows remove the executable or the whole work directory, so both are restored, the directory
    // before the .runner inside it.
    writeFakeRunner("2.1.0");
    makeWorkDir();
    root_.Write(rel(runnerFile()), kOldRunner, 0640);
    c.arrange();
    // With docker a run that went on would reach "setup-docker", so the empty package calls
    // checked below mean something.
    auto ev = reconfigure(opts("docker"));
    EXPECT_EQ(Outcome(ev), c.want);
    EXPECT_EQ(StagesStarted(ev), c.stages);
    // The unit was active, so a run that went on would have recorded a Stop. The streamed front()
    // is evaluated only when the expectation fails, that is, when the list has an entry.
    EXPECT_TRUE(systemd().calls.empty()) << systemd().calls.front();
    EXPECT_TRUE(pkgs_->calls.empty());
    // One row removes the directory itself, which leaves no file to compare.
    if (fs::exists(paths_.WorkDir)) {
      EXPECT_EQ(root_.Read(rel(runnerFile())), kOldRunner);
    }
    EXPECT_TRUE(admin_->calls.empty());
  }
}

// A live legacy unit is stopped, started and probed under its own name while
// the executable is the one the options name.
TEST_F(RunnerReconfigureTest, LegacyUnitWithGivenPaths) {
  RunnerPaths moved{root_.Under("/opt/act/act_runner").string(), root_.Under("/srv/act").string(),
                    paths_.LogDir};
  writeFakeRunner("2.1.0", moved.Binary);
  makeWorkDir(moved.WorkDir);
  const std::string legacy = ourUnit("", moved.Binary);
  // Replaces the units that the constructor filled: with the canonical unit still there, two units
  // would exist and the run would be refused.
  units_ = hostUnits();
  systemd().Unit("act_runner.service").File = legacy;
  systemd().Unit("act_runner.service").Active = true;
  auto o = opts();
  // The moved work directory has no .runner yet; without an admin token its uuid is not asked for.
  o.AdminToken.clear();
  o.Paths = moved;
  auto ev = reconfigure(o);
  EXPECT_EQ(Outcome(ev), "runner reconfigured to host");
  EXPECT_EQ(LogLines(ev).front(),
            fmt::format("reconfigure target: {} (unit act_runner.service, was-active=true)", moved.Binary));
  EXPECT_TRUE(Contains(systemd().calls, "Stop act_runner.service"));
  EXPECT_TRUE(Contains(systemd().calls, "Start act_runner.service"));
  EXPECT_EQ(runnerProber_->probed, std::vector<std::string>{"act_runner.service"});
  EXPECT_EQ(systemd().Unit("act_runner.service").File, legacy);
  EXPECT_FALSE(systemd().Unit("gitea-runner.service").File.has_value());
  EXPECT_EQ(*runner::ReadUUID(moved.WorkDir), "uuid-1");
  // The default work directory keeps its old registration, which shows that the given paths were
  // used throughout.
  EXPECT_EQ(root_.Read(rel(runnerFile())), kOldRunner);
}

// Failures after the stop leave the host where it is, say where .runner is,
// and never clean up the old registration.
TEST_F(RunnerReconfigureTest, FailuresAfterTheStop) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
    // Whether .runner exists afterwards. A refused registration leaves none, because the old file
    // is removed before "register" runs; the later failures leave the new one.
    bool runnerFile;
  };
  const std::vector<Case> cases = {
      {"registration refused", [&] { setControl("register-fail"); },
       "failed: core: gitea-runner register: exit status 1\nstderr: Error: registration token [redacted] is not "
       "valid",
       false},
      {"start fails", [&] { systemd().failing.insert("Start gitea-runner.service"); },
       "failed: core: starting runner: systemd: Start gitea-runner.service: job failed (.runner is in place; fix "
       "the cause and try `systemctl start gitea-runner.service`)",
       true},
      {"not stable", [&] { runnerProber_->err = "gitea-runner.service is not active after 3s"; },
       "failed: core: runner health check failed: gitea-runner.service is not active after 3s (.runner is in "
       "place; service did not stabilise — inspect `journalctl -u gitea-runner.service`)",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each scripted failure would otherwise persist and hit the next row at an earlier stage than
    // the one it means to test.
    resetControl();
    systemd().failing.clear();
    systemd().Unit("gitea-runner.service").Active = true;
    runnerProber_->err.reset();
    root_.Write(rel(runnerFile()), kOldRunner, 0640);
    admin_->calls.clear();
    c.arrange();
    auto ev = reconfigure(opts());
    EXPECT_EQ(Outcome(ev), c.want);
    EXPECT_EQ(fs::exists(runnerFile()), c.runnerFile);
    if (c.runnerFile) {
      // Existence alone would also hold for the old file written above; the uuid shows that it is
      // the new registration.
      EXPECT_EQ(*runner::ReadUUID(paths_.WorkDir), "uuid-1");
    }
    EXPECT_TRUE(admin_->calls.empty());
    EXPECT_TRUE(WarningLines(ev).empty());
    EXPECT_EQ(EventText(ev).find(kToken), std::string::npos);
  }
}

}  // namespace
}  // namespace hovrel::core

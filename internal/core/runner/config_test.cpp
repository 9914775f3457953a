/*
 * Drives config.yaml generation end to end with a fake runner program and checks both the events
 * and what is on disk afterwards. The tests arrange the work directory, start a run, drain its
 * queue and then compare outcome text, stages and file facts. The fixture's fake root, lock store
 * and list of recorded chowns let them check that a failed run changed nothing and that no link
 * was followed. Errors are compared as whole messages in most cases, so a change of wording in the
 * operation shows up here.
 */
#include "internal/core/runner/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "internal/core/runner/fixture_test.hpp"

namespace hovrel::core {
namespace {

// Compared byte for byte with the written file, so the final newline counts as well.
const std::string kYAML = "log:\n  level: info\nrunner:\n  capacity: 1\n";

// The constructor runs before SetUp, so the fake binary and the work directory are in place when a
// test body starts.
class RunnerConfigTest : public RunnerCoreTest {
 protected:
  RunnerConfigTest() {
    writeFakeRunner("2.1.0");
    makeWorkDir();
  }
  // The tests expect a generator run as uid 65534 and a file owned by the runner account, which
  // takes root to arrange. A skip in SetUp keeps the body from running.
  void SetUp() override {
    if (!haveRoot()) GTEST_SKIP() << "needs root";
  }
  // The events are collected before this returns, so callers look at the disk after the run and
  // not during it.
  std::vector<Event> generate(bool force) {
    auto q = core()->GenerateRunnerConfig(Context::Background(), {.Force = force});
    return Drain(q);
  }
  std::string configPath() const { return paths_.WorkDir + "/config.yaml"; }
  // Gives bare names, so callers put WorkDir in front. The prefix ends in a dot, which leaves
  // config.yaml itself out.
  std::vector<std::string> backups() const {
    std::vector<std::string> out;
    for (const auto& name : DirEntries(paths_.WorkDir)) {
      if (name.starts_with("config.yaml.") && name.ends_with(".bak")) out.push_back(name);
    }
    return out;
  }
};

// lstat reports a link as itself. The mask drops the file type bits: 0100640 becomes 0640.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(RunnerConfigTest, WritesTheRunnersOwnBaseline) {
  auto ev = generate(false);
  EXPECT_EQ(Outcome(ev), "generated baseline " + configPath() + " via `gitea-runner generate-config`");
  EXPECT_EQ(StagesStarted(ev), (std::vector<std::string>{"preflight", "generate"}));
  EXPECT_EQ(StagesDone(ev), (std::vector<std::string>{"preflight", "generate"}));
  // The generator ran as the runner's account, whose file it is from the start.
  EXPECT_EQ(controlFile("gen.uid"), "65534\n");
  EXPECT_EQ(controlFile("gen.cwd"), paths_.WorkDir + "\n") << "in the work directory, as the runner runs";
  EXPECT_EQ(factsOf(configPath()), (Facts{kYAML, kRunnerUid, kRunnerGid, 0640}));
  // The atomic write sets the owner for an account other than root, so the separate chown step
  // must not run.
  EXPECT_TRUE(chowns_.empty());
  // One entry also proves that no temporary file and no backup stayed behind.
  EXPECT_EQ(DirEntries(paths_.WorkDir), (std::vector<std::string>{"config.yaml"}));
}

TEST_F(RunnerConfigTest, ExistingFileNeedsForceAndKeepsABackup) {
  // Mode 0600 differs from the backup's 0640, so the later mode check shows that the backup sets
  // its own mode and does not copy this one.
  root_.Write(rel(configPath()), "hand: edited\n", 0600);
  auto ev = generate(false);
  EXPECT_EQ(Outcome(ev), "failed: core: " + configPath() +
                             " already exists — pass --force to overwrite (a timestamped backup is kept)");
  EXPECT_EQ(StagesStarted(ev), (std::vector<std::string>{"preflight"}));
  // A failed stage is started but never reported done, and "generate" does not start at all.
  EXPECT_TRUE(StagesDone(ev).empty());
  EXPECT_EQ(root_.Read(rel(configPath())), "hand: edited\n");
  EXPECT_TRUE(backups().empty());

  ev = generate(true);
  auto b = backups();
  ASSERT_EQ(b.size(), 1u);
  const std::string backup = paths_.WorkDir + "/" + b[0];
  // "config.yaml." + 16-character stamp + ".bak"
  EXPECT_EQ(b[0].size(), std::string("config.yaml.").size() + 16 + 4) << b[0];
  // "config.yaml." is 12 characters long. Eight date digits put the T at index 20, and the Z
  // closes the 16-character stamp at index 27.
  EXPECT_EQ(b[0][12 + 8], 'T');
  EXPECT_EQ(b[0][12 + 15], 'Z');
  EXPECT_EQ(root_.Read(rel(backup)), "hand: edited\n");
  EXPECT_EQ(modeOf(backup), 0640u);
  EXPECT_TRUE(Contains(LogLines(ev), "backed up existing " + configPath() + " to " + backup));
  EXPECT_EQ(Outcome(ev), "generated baseline " + configPath() +
                             " via `gitea-runner generate-config` (previous file backed up to " + backup + ")");
  EXPECT_EQ(root_.Read(rel(configPath())), kYAML);
}

TEST_F(RunnerConfigTest, ATakenBackupNameFailsAndLosesNothing) {
  root_.Write(rel(configPath()), "current\n", 0640);
  // Every name the run could pick in the next few seconds is taken.
  std::time_t now = std::time(nullptr);
  // Covers now to now + 3 seconds. The format must stay the same as utcStamp's, or the names would
  // not collide.
  for (int i = 0; i < 4; ++i) {
    std::time_t t = now + i;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    root_.Write(rel(configPath() + "." + buf + ".bak"), "older backup\n", 0640);
  }
  auto ev = generate(true);
  std::string out = Outcome(ev);
  EXPECT_TRUE(out.starts_with("failed: core: backing up " + configPath() + ": writing backup ")) << out;
  EXPECT_NE(out.find("file exists"), std::string::npos) << out;
  // The backup is made in preflight, before the generator runs, so its failure leaves the current
  // file as it was.
  EXPECT_EQ(root_.Read(rel(configPath())), "current\n");
  for (const auto& b : backups()) EXPECT_EQ(root_.Read(rel(paths_.WorkDir + "/" + b)), "older backup\n");
}

TEST_F(RunnerConfigTest, PreflightAndGeneratorFailures) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  };
  const std::string cfg = paths_.WorkDir + "/config.yaml";
  const std::vector<Case> cases = {
      {"no runner", [&] { fs::remove(paths_.Binary); },
       "failed: core: no runner installed at " + paths_.Binary + " — run `hovrel runner install` first"},
      {"generator fails", [&] { setControl("gen-fail"); },
       "failed: core: generating baseline config.yaml: gitea-runner generate-config: exit status 3\n"
       "stderr: config template broken"},
      // The generator runs in the work directory, as the runner does.
      {"no work directory", [&] { fs::remove_all(paths_.WorkDir); },
       "failed: core: generating baseline config.yaml: gitea-runner generate-config: chdir " + paths_.WorkDir +
           ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so each starts from a rebuilt state. Otherwise "gen-fail" or
    // the removed binary would carry over into the next case.
    resetControl();
    writeFakeRunner("2.1.0");
    makeWorkDir();
    c.arrange();
    auto ev = generate(false);
    std::string got = Outcome(ev);
    // A star in want splits it: "a*b" accepts any outcome that starts with "a" and ends with "b".
    // Without one the text must be equal.
    if (c.want.find('*') != std::string::npos) {
      auto star = c.want.find('*');
      EXPECT_TRUE(got.starts_with(c.want.substr(0, star))) << got;
      EXPECT_TRUE(got.ends_with(c.want.substr(star + 1))) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_FALSE(fs::exists(cfg));
    // The last case removes the directory itself, so it is listed only if it exists. An empty
    // listing means no temporary file was left.
    if (fs::exists(paths_.WorkDir)) {
      EXPECT_TRUE(DirEntries(paths_.WorkDir).empty());
    }
  }
}

TEST_F(RunnerConfigTest, AnEmptyBaselineIsStillWritten) {
  // Success is judged by the generator's status and not by its output, so zero bytes still make a
  // file with the usual owner and mode.
  setControl("gen-empty");
  auto ev = generate(false);
  ASSERT_TRUE(std::holds_alternative<Done>(ev.back())) << Outcome(ev);
  EXPECT_EQ(factsOf(configPath()), (Facts{"", kRunnerUid, kRunnerGid, 0640}));
}

// The runner account owns the work directory: whatever it plants at
// config.yaml counts as a file there and is never read, written or changed
// through; a backup refuses it.
TEST_F(RunnerConfigTest, WhatTheAccountPlantsAtConfigYamlIsNeverActedThrough) {
  // Lies outside the work directory. Its content, owner and mode are recorded first and compared
  // after each attempt.
  const std::string target = root_.Write("etc/secret", "root only\n", 0600).string();
  const Facts before = factsOf(target);
  const std::string cfg = configPath();
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string wantForced;  // the outcome of the --force run
  };
  // Each entry fails a different check of the backup's read: link, link count, file type, size.
  // The giant is 1LL << 32 bytes, 4 GiB against a limit of 1048576, and being sparse it takes up
  // almost no disk space.
  const std::vector<Case> cases = {
      {"link", [&] { ASSERT_EQ(::symlink(target.c_str(), cfg.c_str()), 0); },
       "failed: core: backing up " + cfg + ": reading " + cfg + " for backup: open " + cfg +
           ": too many levels of symbolic links"},
      {"hard link", [&] { ASSERT_EQ(::link(target.c_str(), cfg.c_str()), 0); },
       "failed: core: backing up " + cfg + ": reading " + cfg + " for backup: open " + cfg + ": file has 2 hard links"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(cfg.c_str(), 0600), 0); },
       "failed: core: backing up " + cfg + ": reading " + cfg + " for backup: open " + cfg + ": not a regular file"},
      {"sparse giant", [&] { ASSERT_EQ(::truncate(root_.Write(rel(cfg), "", 0600).c_str(), 1LL << 32), 0); },
       "failed: core: backing up " + cfg + ": reading " + cfg + " for backup: read " + cfg +
           ": file exceeds 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the planted name and not what it links to. For the hard link this also brings the
    // target back to one link.
    fs::remove(cfg);
    c.plant();
    auto ev = generate(false);
    EXPECT_TRUE(Outcome(ev).find("already exists") != std::string::npos) << Outcome(ev);
    ev = generate(true);
    EXPECT_EQ(Outcome(ev), c.wantForced);
    EXPECT_EQ(factsOf(target), before);
    // The read fails before a backup name is created.
    EXPECT_TRUE(backups().empty());
  }

  // Swapped for a link while the generator runs: the new file takes the
  // name, the link's target is untouched.
  fs::remove(cfg);
  // The link appears after preflight found the name free, so this exercises the gap between check
  // and write.
  setControl("gen-plant", fmt::format("ln -s '{}' '{}'\n", target, cfg));
  auto ev = generate(false);
  ASSERT_EQ(Outcome(ev), "generated baseline " + cfg + " via `gitea-runner generate-config`");
  EXPECT_EQ(factsOf(cfg), (Facts{kYAML, kRunnerUid, kRunnerGid, 0640}));
  EXPECT_EQ(factsOf(target), before);
  EXPECT_TRUE(chowns_.empty());
}

TEST_F(RunnerConfigTest, GivenPathsAreTakenAsTheyAre) {
  RunnerPaths other{paths_.Binary, root_.Under("/mnt/runner").string(), paths_.LogDir};
  fs::create_directories(other.WorkDir);
  auto q = core()->GenerateRunnerConfig(Context::Background(), {.Paths = other});
  auto ev = Drain(q);
  EXPECT_EQ(Outcome(ev), "generated baseline " + other.WorkDir + "/config.yaml via `gitea-runner generate-config`");
  // Paths in the options replace the core's own paths entirely, so the default work directory gets
  // no file.
  EXPECT_FALSE(fs::exists(configPath()));
}

TEST_F(RunnerConfigTest, AHeldLockIsTheOnlyEvent) {
  // Held until the test ends. The operation takes the lock before its first stage, so the failure
  // comes without any stage event.
  auto lock = store_->Lock();
  ASSERT_TRUE(lock);
  auto ev = generate(false);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(Outcome(ev), "failed: core: acquiring lock: state: another hovrel operation is already in progress");
}

}  // namespace
}  // namespace hovrel::core

/*
 * Tests the OpenRC manager with shell scripts that stand in for rc-service and rc-update. Each
 * fake appends its name and arguments to a log before doing anything else, so a test can check
 * both what the manager returned and which commands it ran, in what order. Deployment and removal
 * work on an init directory inside the same temporary tree. PATH, and in one test the umask,
 * belong to the whole process, so the tests rely on running one at a time and on putting both
 * back.
 */
#include "internal/openrc/manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "internal/testkit/startsignal.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::openrc {
namespace {

using base::Context;
using service::Scope;

// Fake rc-service and rc-update scripts first on the PATH, run through the
// production runner, so exit codes and signals are real ones.
class OpenRC : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into oldPath_ because setenv may invalidate the pointer that getenv
    // returned. The old directories stay behind the fakes, whose bodies still need commands such
    // as cat and sleep.
    const char* old = std::getenv("PATH");
    oldPath_ = old != nullptr ? old : "";
    ::setenv("PATH", (dir_.Path("bin").string() + ":" + oldPath_).c_str(), 1);
    std::filesystem::create_directories(dir_.Path("bin"));
  }
  // Also undoes the tests that point PATH at a directory without commands. A PATH that was unset
  // at the start comes back as an empty one.
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }

  // A fake command that logs its arguments, prints body's output and ends as body says.
  void fake(const std::string& name, const std::string& body) {
    // Logging comes before the body, so a call is recorded even when the body kills its own shell.
    // A second call with the same name replaces the script but leaves the log alone, so the log
    // covers the whole test.
    dir_.Write("bin/" + name,
               "#!/bin/sh\necho \"" + name + " $*\" >> '" + log().string() + "'\n" + body + "\n",
               0755);
  }
  std::filesystem::path log() const { return dir_.Path("calls.log"); }
  // No log file means that no fake has run.
  std::string calls() const { return dir_.Exists("calls.log") ? dir_.Read("calls.log") : ""; }
  std::filesystem::path initDir() const { return dir_.Path("etc/init.d"); }

  testkit::TempDir dir_;
  std::string oldPath_;
  // Must be declared after dir_, whose path it uses. The init directory is not created here, so
  // DeployUnit has to make it.
  std::shared_ptr<Manager> m_ = NewManager(dir_.Path("etc/init.d"));
  Context ctx_ = Context::Background();
};

TEST_F(OpenRC, IsActiveMapsStatusExitCodes) {
  struct Case {
    std::string exit;  // how the fake ends
    bool want;
    // Empty when the query must succeed; otherwise the exact message, and want is not looked at.
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"exit 0", true, ""},
      {"exit 1", false, ""},
      {"exit 3", false, ""},
      {"exit 4", false, ""},
      {"exit 8", false, ""},
      {"exit 16", false, ""},
      {"exit 32", false, ""},
      {"exit 2", false,
       "openrc: querying gitea.service: unrecognised rc-service status exit code 2: * status: odd"},
      {"exit 5", false,
       "openrc: querying gitea.service: unrecognised rc-service status exit code 5: * status: odd"},
      {"kill -KILL $$", false,
       "openrc: querying gitea.service: unrecognised rc-service status exit code -1: * status: odd"},
  };
  for (const auto& c : cases) {
    // The text goes to stderr with spaces around it, yet the messages above expect it trimmed:
    // stderr is part of the output that the manager quotes. In the last case $$ is the shell's own
    // process, so it dies by a real signal.
    fake("rc-service", "echo ' * status: odd ' >&2\n" + c.exit);
    auto got = m_->IsActive(ctx_, "gitea.service");
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << c.exit << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.exit;
    } else {
      ASSERT_FALSE(got) << c.exit;
      EXPECT_EQ(got.error().Message(), c.wantErr);
    }
  }
  EXPECT_NE(calls().find("rc-service gitea.service status\n"), std::string::npos);
}

TEST_F(OpenRC, IsActiveCommandThatCannotRun) {
  ::setenv("PATH", dir_.Path("empty").string().c_str(), 1);
  auto got = m_->IsActive(ctx_, "gitea.service");
  ASSERT_FALSE(got);
  // The message ends in a colon and a space because the output part is kept even when nothing was
  // printed.
  EXPECT_EQ(got.error().Message(),
            "openrc: querying gitea.service: exec: \"rc-service\": executable file not found in "
            "$PATH: ");
  // The original error can still be recognised after the manager has wrapped it in its own text.
  EXPECT_TRUE(got.error().Is(base::kExecNotFound));
}

TEST_F(OpenRC, IsActiveCancelledWhileWaiting) {
  testkit::StartSignal started(dir_.Path("started"));
  // exec turns the shell itself into sleep, so the kill hits the sleeping process and leaves no
  // child holding the output open.
  fake("rc-service", started.ShellLine() + "exec sleep 60");
  auto [ctx, cancel] = base::WithCancel(ctx_);
  bool sawStart = false;
  // Cancels only once the script has reported that it is running, so the test covers a command
  // killed midway and not one that never began.
  std::jthread canceller([&, cancel = cancel] {
    sawStart = started.Wait();
    cancel();
  });
  auto got = m_->IsActive(ctx, "gitea.service");
  // sawStart is written by the other thread, so it may be read only after the join.
  canceller.join();
  ASSERT_TRUE(sawStart) << "rc-service never started";
  ASSERT_FALSE(got);
  // The killed command also ends by a signal. Without the look at ctx in IsActive this would be
  // reported as exit code -1, and callers could not tell that it was a cancellation.
  EXPECT_TRUE(got.error().IsCancelled()) << got.error().Message();
  EXPECT_TRUE(got.error().Message().starts_with("openrc: querying gitea.service: "));
}

TEST_F(OpenRC, JobsRunRcServiceWithNameThenVerb) {
  fake("rc-service", "exit 0");
  ASSERT_TRUE(m_->Start(ctx_, "gitea.service"));
  ASSERT_TRUE(m_->Stop(ctx_, "gitea.service"));
  ASSERT_TRUE(m_->Restart(ctx_, "gitea-runner.service"));
  EXPECT_EQ(calls(),
            "rc-service gitea.service start\n"
            "rc-service gitea.service stop\n"
            "rc-service gitea-runner.service restart\n");

  // From here on the command fails, and the message must carry the unit, the verb, the exit status
  // and the trimmed output, in that order.
  fake("rc-service", "echo ' * ERROR: gitea.service failed to start' >&2\nexit 1");
  auto st = m_->Start(ctx_, "gitea.service");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "openrc: rc-service gitea.service start: exit status 1: * ERROR: gitea.service failed "
            "to start");
  // The output part stays even when there is no output.
  fake("rc-service", "kill -TERM $$");
  EXPECT_EQ(m_->Stop(ctx_, "gitea.service").error().Message(),
            "openrc: rc-service gitea.service stop: signal: terminated: ");
}

TEST_F(OpenRC, EnableAddsToTheDefaultRunlevel) {
  // The body has no exit line, so the script ends with echo's status, 0.
  fake("rc-update", "echo ' * service gitea.service added to runlevel default'");
  ASSERT_TRUE(m_->Enable(ctx_, "gitea.service"));
  EXPECT_EQ(calls(), "rc-update add gitea.service default\n");

  // The backquotes sit inside single quotes, so the shell prints them and does not run what they
  // enclose.
  fake("rc-update", "echo ' * rc-update: service `gitea.service` does not exist' >&2\nexit 1");
  EXPECT_EQ(m_->Enable(ctx_, "gitea.service").error().Message(),
            "openrc: rc-update add gitea.service default: exit status 1: * rc-update: service "
            "`gitea.service` does not exist");
}

TEST_F(OpenRC, IsEnabledSearchesRcUpdateShow) {
  struct Case {
    std::string name;
    std::string output;
    bool want;
  };
  // 100 KiB in one line, to show that no line buffer of fixed size cuts the listing short.
  const std::string longLine(100 * 1024, 'x');
  const std::vector<Case> cases = {
      {"listed", "               sshd | default\n      gitea.service | default\n", true},
      {"no spaces, last line without newline", "gitea.service|default", true},
      {"part of a longer name", "  gitea.service-old | default\n   my-gitea.service | default\n",
       false},
      {"line without bar", "gitea.service\n", false},
      {"name after the bar", "  sshd | gitea.service\n", false},
      {"after a very long line", longLine + "\n gitea.service | default\n", true},
      {"long line with bar first", longLine + " | default\ngitea.service | default\n", true},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    // The listing goes through a file and cat, so the shell needs no quoting for it and a missing
    // final newline stays missing.
    dir_.Write("show.out", c.output);
    fake("rc-update", "cat '" + dir_.Path("show.out").string() + "'");
    auto got = m_->IsEnabled(ctx_, "gitea.service");
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  EXPECT_NE(calls().find("rc-update show default\n"), std::string::npos);

  // A listing that fails is an error and must not be read as "not enabled".
  fake("rc-update", "echo 'broken' >&2\nexit 2");
  EXPECT_EQ(m_->IsEnabled(ctx_, "gitea.service").error().Message(),
            "openrc: rc-update show default: exit status 2: broken");
}

TEST_F(OpenRC, DaemonReloadRunsNothing) {
  ::setenv("PATH", dir_.Path("empty").string().c_str(), 1);
  // With no commands to be found on the PATH, a manager that tried to run one would fail here.
  EXPECT_TRUE(m_->DaemonReload(ctx_, Scope::System));
  EXPECT_TRUE(m_->DaemonReload(ctx_, Scope::User));
  // This manager has the default arguments and so points at the real init directory, which is
  // harmless because DaemonReload touches no files.
  EXPECT_TRUE(NewManager()->DaemonReload(ctx_, Scope::System));
  EXPECT_EQ(calls(), "");
}

TEST_F(OpenRC, DeployUnitWritesAnExecutableScriptWhateverTheScope) {
  // This mask would cut a requested 0755 down to 0700, so finding 0755 below shows that the mode
  // is set explicitly. The old mask is restored before the first ASSERT, because a failing ASSERT
  // leaves the function at once.
  mode_t old = ::umask(077);
  auto first = m_->DeployUnit("gitea.service", "#!/sbin/openrc-run\n", Scope::User);
  auto second = m_->DeployUnit("gitea.service", "#!/sbin/openrc-run\n# v2\n", Scope::System);
  ::umask(old);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(second) << second.error().Message();
  // The second deployment replaced the first although the scopes differ: both write the same file.
  EXPECT_EQ(dir_.Read("etc/init.d/gitea.service"), "#!/sbin/openrc-run\n# v2\n");
  EXPECT_EQ(dir_.Mode("etc/init.d/gitea.service"), 0755u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(initDir())) ++entries;
  EXPECT_EQ(entries, 1) << "no temporary file left behind";
}

TEST_F(OpenRC, DeployUnitFailureLeavesNothingBehind) {
  // The init directory's place is taken by a file.
  dir_.Write("etc/init.d", "not a directory");
  auto st = m_->DeployUnit("gitea.service", "x", Scope::System);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "openrc: creating " + initDir().string() + ": mkdir " +
                                      initDir().string() + ": not a directory");

  // The target's place is taken by a directory: the rename fails.
  std::filesystem::remove(initDir());
  // A regular file cannot be renamed over a directory, so the write gets as far as its last step
  // before it fails.
  std::filesystem::create_directories(initDir() / "gitea.service" / "keep");
  st = m_->DeployUnit("gitea.service", "x", Scope::System);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("openrc: installing " +
                                               (initDir() / "gitea.service").string() + ": rename " +
                                               (initDir() / ".gitea.service.").string()))
      << st.error().Message();
  // The rename's own error, naming both the temp file and the target.
  EXPECT_TRUE(st.error().Message().ends_with(" " + (initDir() / "gitea.service").string() +
                                             ": is a directory"))
      << st.error().Message();
  // The errno survives the wrapping, so callers can test for it without parsing the text.
  EXPECT_TRUE(st.error().HasErrno(EISDIR));
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(initDir())) ++entries;
  // The one entry is the directory made above; the temp file was removed after the failed rename.
  EXPECT_EQ(entries, 1);
}

TEST_F(OpenRC, RemoveUnit) {
  EXPECT_TRUE(m_->RemoveUnit("gitea.service", Scope::System)) << "missing counts as removed";
  dir_.Write("etc/init.d/gitea.service", "x", 0755);
  // Deleted under the User scope although no scope was involved in placing it, since removal
  // ignores the scope too.
  EXPECT_TRUE(m_->RemoveUnit("gitea.service", Scope::User));
  EXPECT_FALSE(dir_.Exists("etc/init.d/gitea.service"));

  // A directory in the script's place is not "missing", so here the failure has to be reported.
  std::filesystem::create_directories(initDir() / "gitea.service" / "keep");
  auto st = m_->RemoveUnit("gitea.service", Scope::System);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("openrc: removing gitea.service: remove "))
      << st.error().Message();
}

TEST_F(OpenRC, BadUnitNamesAreRefusedBeforeAnythingHappens) {
  // The fakes would succeed and leave a log line, so a command run in spite of the bad name would
  // show up in calls().
  fake("rc-service", "exit 0");
  fake("rc-update", "exit 0");
  const std::string want =
      R"(openrc: invalid unit name "../../x": must not contain "/" or "..")";
  EXPECT_EQ(m_->DeployUnit("../../x", "x", Scope::System).error().Message(), want);
  EXPECT_EQ(m_->RemoveUnit("../../x", Scope::System).error().Message(), want);
  EXPECT_EQ(m_->Start(ctx_, "../../x").error().Message(), want);
  EXPECT_EQ(m_->Enable(ctx_, "../../x").error().Message(), want);
  EXPECT_EQ(m_->IsActive(ctx_, "../../x").error().Message(), want);
  // Holds neither a slash nor dots, but rc-service would read it as an option and not as a
  // service.
  EXPECT_FALSE(m_->Stop(ctx_, "--help"));
  EXPECT_EQ(calls(), "");
  // Shows that DeployUnit checks the name before it creates the init directory.
  EXPECT_FALSE(std::filesystem::exists(initDir()));
}

}  // namespace
}  // namespace hovrel::openrc

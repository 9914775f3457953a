/*
 * Checks the health prober against a fake service manager and the registrar against small shell
 * scripts that stand in for the runner executable. The scripts write what they were given to a
 * file, which the tests then compare as a whole, so a changed order of flags fails as surely as a
 * missing one. Error texts are compared in full too, which means rewording a message in the
 * adapters breaks these tests. The last test needs root because it changes file ownership and runs
 * a command as another account.
 */
#include "internal/adapters/runner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testkit/ops/servicemanager.hpp"
#include "internal/testkit/root.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::adapters {
namespace {

using base::Context;

TEST(RunnerHealthProber, ReportsTheUnitStateAfterTheDelay) {
  auto units = std::make_shared<testkit::FakeOpenRC>("gitea-runner.service", "act_runner.service", "x.service");
  // Three units cover the three outcomes: this one is active, act_runner.service keeps its default
  // state and counts as inactive, and x.service has its query fail.
  units->Unit("gitea-runner.service").Active = true;
  units->failing.insert("IsActive x.service");
  auto prober = NewRunnerHealthProber(units, std::chrono::milliseconds(1));
  EXPECT_TRUE(prober->Probe(Context::Background(), "gitea-runner.service"));
  EXPECT_EQ(prober->Probe(Context::Background(), "act_runner.service").error().Message(),
            "core: act_runner.service is not active after 1ms");
  EXPECT_EQ(prober->Probe(Context::Background(), "x.service").error().Message(),
            "core: querying runner unit state: systemd: IsActive x.service: no bus");
  // One query per probe, in call order. The failed query is recorded as well, and there is no
  // retry.
  EXPECT_THAT(units->queries, ::testing::ElementsAre("IsActive gitea-runner.service", "IsActive act_runner.service",
                                                     "IsActive x.service"));

  // The missing manager is noticed before the wait, so the default delay of three seconds does not
  // slow this test.
  EXPECT_EQ(NewRunnerHealthProber(nullptr)->Probe(Context::Background(), "x").error().Message(),
            "core: runner prober has no systemd manager");

  auto [ctx, cancel] = base::WithCancel(Context::Background());
  cancel();
  // x.service is still set to fail its query, so a message about cancellation shows that the
  // prober stopped at the wait. IsCancelled must hold even though the prober has put its own
  // prefix on the error.
  auto s = NewRunnerHealthProber(units)->Probe(ctx, "x.service");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "core: runner health check cancelled: context canceled");
  EXPECT_TRUE(s.error().IsCancelled());
}

TEST(ExecRegistrar, RefusesIncompleteOptions) {
  struct Case {
    ports::RegisterOpts opts;
    std::string want;
  };
  // Each case breaks one rule only, so the expected message does not depend on the order of the
  // checks. The paths need not exist, because Register returns before it starts anything.
  const Case cases[] = {
      {{.WorkDir = "/w", .Instance = "i", .Token = "t"}, "register: BinaryPath is empty"},
      {{.BinaryPath = "/b", .Instance = "i", .Token = "t"}, "register: WorkDir is empty"},
      {{.BinaryPath = "/b", .WorkDir = "/w", .Token = "t"}, "register: Instance is empty"},
      {{.BinaryPath = "/b", .WorkDir = "/w", .Instance = "i"}, "register: neither Token nor TokenFile is set"},
      {{.BinaryPath = "/b", .WorkDir = "/w", .Instance = "i", .Token = "t", .TokenFile = "f"},
       "register: both Token and TokenFile are set"},
  };
  auto reg = NewExecRegistrar();
  for (const auto& c : cases) EXPECT_EQ(reg->Register(Context::Background(), c.opts).error().Message(), c.want);
}

TEST(ExecRegistrar, RunsTheRunnerInItsWorkDirWithTheGivenFlags) {
  testkit::TempDir dir;
  // Records its arguments and working directory; fails when asked to.
  auto exe = dir.Write("runner",
                       "#!/bin/sh\n"
                       "pwd > \"$(dirname \"$0\")/args\"\n"
                       "for a in \"$@\"; do echo \"$a\" >> \"$(dirname \"$0\")/args\"; done\n"
                       "echo noise on stdout\n"
                       "case \"$*\" in *bad-token*) echo '  token rejected  ' >&2; exit 1;; esac\n",
                       0755);
  std::filesystem::create_directories(dir.Path("work"));
  auto reg = NewExecRegistrar();
  ports::RegisterOpts o{.BinaryPath = exe.string(), .WorkDir = dir.Path("work").string(),
                 .Instance = "https://git.example", .Token = "tok", .Labels = "ubuntu-latest:host"};
  ASSERT_TRUE(reg->Register(Context::Background(), o));
  // The first line is the working directory, followed by one argument per line. Name is empty in
  // these options, so no --name appears between the token and the labels.
  EXPECT_EQ(dir.Read("args"), dir.Path("work").string() +
                                  "\nregister\n--no-interactive\n--instance\nhttps://git.example\n--token\ntok\n"
                                  "--labels\nubuntu-latest:host\n");

  // The script looks for this word among its arguments, writes a padded message to standard error
  // and exits with 1. The expected text has the padding removed and nothing of the line printed on
  // standard output.
  o.Token = "bad-token";
  EXPECT_EQ(reg->Register(Context::Background(), o).error().Message(),
            "gitea-runner register: exit status 1\nstderr: token rejected");

  // A token file replaces the token; the name follows it, before the labels.
  o = ports::RegisterOpts{.BinaryPath = exe.string(), .WorkDir = dir.Path("work").string(),
                   .Instance = "https://git.example", .TokenFile = "/run/token", .Name = "r1"};
  ASSERT_TRUE(reg->Register(Context::Background(), o));
  // The script truncates its record at the start of each run, so nothing from the earlier runs is
  // left here. Labels is unset, so the list ends with the name.
  EXPECT_EQ(dir.Read("args"), dir.Path("work").string() +
                                  "\nregister\n--no-interactive\n--instance\nhttps://git.example\n"
                                  "--token-file\n/run/token\n--name\nr1\n");

  // Blank standard error adds no "stderr:" part.
  auto silent = dir.Write("silent", "#!/bin/sh\necho only stdout\necho ' ' >&2\nexit 4\n", 0755);
  o.BinaryPath = silent.string();
  EXPECT_EQ(reg->Register(Context::Background(), o).error().Message(), "gitea-runner register: exit status 4");
}


// The registration runs as the account it is given, in the work directory,
// and reads a token file only that account may read.
TEST(ExecRegistrar, RunsAsTheAccountGiven) {
  if (!testkit::RunsAsRoot("the account the registration runs as")) GTEST_SKIP() << "needs root";
  testkit::TempDir dir;
  // The other account needs search permission on this directory to reach both the script and the
  // work directory.
  std::filesystem::permissions(dir.path(), static_cast<std::filesystem::perms>(0755));
  // The arguments are register, --no-interactive, --instance, the address, --token-file and the
  // path, so $6 is the token file. The output name is relative, so the file lands in whatever
  // directory the command was started in.
  auto exe = dir.Write("runner", "#!/bin/sh\n{ id -u; id -G; pwd; cat \"$6\"; } > .runner\n", 0755);
  const auto work = dir.Path("work");
  std::filesystem::create_directories(work);
  ASSERT_EQ(::chown(work.c_str(), 65534, 65534), 0);
  // With mode 0700 and the new owner, an ordinary account other than 65534 could neither enter the
  // directory nor create the output file.
  std::filesystem::permissions(work, static_cast<std::filesystem::perms>(0700));
  auto token = dir.Write("work/token", "tok", 0600);
  ASSERT_EQ(::chown(token.c_str(), 65534, 65534), 0);

  ports::RegisterOpts o{.BinaryPath = exe.string(), .WorkDir = work.string(), .Instance = "https://git.example",
                        .TokenFile = token.string(), .RunAs = base::Credential{.Uid = 65534, .Gid = 65534, .Groups = {65534, 4242}}};
  auto s = NewExecRegistrar()->Register(Context::Background(), o);
  ASSERT_TRUE(s) << s.error().Message();
  // In order: the user id, the group ids with the extra group 4242, the working directory, and the
  // token's text without a newline.
  EXPECT_EQ(dir.Read("work/.runner"), "65534\n65534 4242\n" + work.string() + "\ntok");
  struct stat st {};
  ASSERT_EQ(::stat(dir.Path("work/.runner").c_str(), &st), 0);
  // The owner of the new file confirms the account independently of what the script printed about
  // itself.
  EXPECT_EQ(st.st_uid, 65534u);
}

}  // namespace
}  // namespace hovrel::adapters

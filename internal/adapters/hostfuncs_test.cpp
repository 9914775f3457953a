/*
 * Runs the real host functions against the machine the tests run on, with its accounts, sockets
 * and shell. Small scripts written to a temporary directory take the place of the runner, docker
 * and the program's own executable, each printing just what the test needs to see. Error texts are
 * mostly compared in full, so a change of wording shows up here. The parts that run a command as
 * another account need root and are left out without it.
 */
#include "internal/adapters/hostfuncs.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "internal/testkit/root.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::adapters {
namespace {

using base::Context;

TEST(HostFuncs, OwnerChangesNameTheAccountAndThePath) {
  auto host = RealHostFuncs();
  auto u = host.lookupUser("root");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->Uid, "0");
  // The primary group has to be among the group ids, not only in the account's own gid.
  EXPECT_THAT(u->GroupIds, ::testing::Contains("0"));
  EXPECT_EQ(host.lookupUser("hovrel-no-such-user").error().Message(), "user: unknown user hovrel-no-such-user");
  auto g = host.lookupGroup("root");
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(*g, "0");
  EXPECT_EQ(host.lookupGroup("hovrel-no-such-group").error().Message(),
            "group: unknown group hovrel-no-such-group");

  // The parent directory is missing as well, so chown fails with "not found" before ownership
  // matters, and the check works without root.
  auto missing = host.chownTo("/nonexistent/hovrel/x", 0, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "chown /nonexistent/hovrel/x: no such file or directory");
  EXPECT_TRUE(missing.error().IsNotFound());
}

// The lookup has to come before the path is touched: the path does not exist either, yet the
// message is about the account. "user" appears twice because the lookup's own text is wrapped by
// the caller's.
TEST(HostFuncs, OwnerChangeToAMissingAccountNamesTheAccount) {
  auto host = RealHostFuncs();
  struct Case {
    std::string account;
    std::function<base::Status(const std::string&)> chown;
  };
  const Case cases[] = {{"git", host.chownToService}, {"gitea-runner", host.chownFileToRunner}};
  for (const auto& c : cases) {
    // With a real account the lookup would succeed and the error would be about the path instead.
    if (host.lookupUser(c.account)) continue;  // the account exists on this machine
    auto s = c.chown("/nonexistent/hovrel/x");
    ASSERT_FALSE(s) << c.account;
    EXPECT_EQ(s.error().Message(),
              fmt::format("looking up the {} user: user: unknown user {}", c.account, c.account));
  }
}

TEST(HostFuncs, RunGenerateConfigReturnsStandardOutputAlone) {
  testkit::TempDir dir;
  auto host = RealHostFuncs();
  struct Case {
    std::string name;
    std::string script;
    std::string wantOut;  // on success
    std::string wantErr;  // empty: success
  };
  // The first script prints its first argument, which shows that generate-config was passed, and a
  // log line that must stay out of the output. The others show that standard error is trimmed, and
  // left out when it is blank.
  const Case cases[] = {
      {"success", "echo \"$1\"; echo 'log: fine' >&2", "generate-config\n", ""},
      {"failure with stderr", "echo partial; echo '  bad flag  ' >&2; exit 2", "",
       "gitea-runner generate-config: exit status 2\nstderr: bad flag"},
      {"failure, blank stderr", "echo partial; echo ' ' >&2; exit 3", "",
       "gitea-runner generate-config: exit status 3"},
  };
  for (const auto& c : cases) {
    // The case's position in the array gives each script a file name of its own: runner-0,
    // runner-1, runner-2.
    auto exe = dir.Write("runner-" + std::to_string(&c - cases), "#!/bin/sh\n" + c.script + "\n", 0755);
    auto r = host.runGenerateConfig(Context::Background(), exe.string(), std::nullopt, "");
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.status) << c.name << ": " << r.status.error().Message();
      EXPECT_EQ(r.out, c.wantOut) << c.name;
    } else {
      ASSERT_FALSE(r.status) << c.name;
      EXPECT_EQ(r.status.error().Message(), c.wantErr) << c.name;
    }
  }
}

TEST(HostFuncs, RunGenerateConfigRunsAsTheAccountGivenInTheDirectoryGiven) {
  if (!testkit::RunsAsRoot("the account generate-config runs as")) GTEST_SKIP() << "needs root";
  testkit::TempDir dir;
  // The other account must be able to enter the directory, both to run the script and to have it
  // as working directory.
  std::filesystem::permissions(dir.path(), static_cast<std::filesystem::perms>(0755));
  auto exe = dir.Write("runner", "#!/bin/sh\nid -u; id -g; pwd; echo \"$HOME\"\n", 0755);
  auto r = RealHostFuncs().runGenerateConfig(Context::Background(), exe.string(),
                                             base::Credential{.Uid = 65534, .Gid = 65534, .Home = "/srv/runner"},
                                             dir.path().string());
  ASSERT_TRUE(r.status) << r.status.error().Message();
  // One line for each command in the script: user id, group id, working directory and HOME, the
  // last taken from the credential.
  EXPECT_EQ(r.out, "65534\n65534\n" + dir.path().string() + "\n/srv/runner\n");
}

// A link planted at a file's name: refused, and its target keeps owner and mode.
TEST(HostFuncs, FileOwnerChangeFollowsNoLink) {
  testkit::TempDir dir;
  auto target = dir.Write("target", "secret\n", 0600);
  auto link = dir.Path("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  // Giving a file to its present owner needs no privilege, so the refusal below must come from the
  // link and not from missing rights.
  const int uid = static_cast<int>(::getuid()), gid = static_cast<int>(::getgid());

  auto s = ChownFileNoFollow(link.string(), uid, gid);
  ASSERT_FALSE(s);
  // This is the system's text for ELOOP, which an open that refuses links reports for a link.
  EXPECT_EQ(s.error().Message(), "open " + link.string() + ": too many levels of symbolic links");
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_mode, before.st_mode);

  // The same call on the target itself works, so the link was the only obstacle.
  ASSERT_TRUE(ChownFileNoFollow(target.string(), uid, gid));
  ::mkdir(dir.Path("sub").c_str(), 0755);
  auto d = ChownFileNoFollow(dir.Path("sub").string(), uid, gid);
  ASSERT_FALSE(d);
  // A directory can be opened, so it is turned away by its type, hence "chown" and not "open" at
  // the start.
  EXPECT_EQ(d.error().Message(), "chown " + dir.Path("sub").string() + ": not a regular file");
}

// The real runDocker runs whatever "docker" the PATH names.
TEST(HostFuncs, RunDockerRunsDockerFromThePath) {
  testkit::TempDir dir;
  // Prints its arguments to standard output and "oops" to standard error, then exits with 3 unless
  // the first argument is pull.
  dir.Write("docker", "#!/bin/sh\necho \"docker $*\"\necho oops >&2\n[ \"$1\" = pull ] || exit 3\n", 0755);
  const char* old = ::getenv("PATH");
  // Copied right away, because the pointer from getenv may no longer be valid once setenv changes
  // PATH.
  std::string saved = old ? old : "";
  ::setenv("PATH", (dir.path().string() + ":" + saved).c_str(), 1);
  auto host = RealHostFuncs();
  // Both commands run before PATH is put back, and the assertions come after that, so a failing
  // one cannot leave the changed PATH to later tests.
  auto ok = host.runDocker(Context::Background(), {"pull", "img:1"});
  auto bad = host.runDocker(Context::Background(), {"run", "x"});
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(ok.status) << ok.status.error().Message();
  // The two streams arrive in one text, in the order the script wrote them.
  EXPECT_EQ(ok.out, "docker pull img:1\noops\n");
  ASSERT_FALSE(bad.status);
  EXPECT_EQ(bad.status.error().Message(), "exit status 3");
  EXPECT_EQ(bad.out, "docker run x\noops\n");
}

TEST(HostFuncs, RunBinaryCombinesOutputAndKeepsItOnFailure) {
  auto host = RealHostFuncs();
  auto r = host.runBinary(Context::Background(), "/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, std::nullopt);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(), "exit status 3");
  EXPECT_EQ(r.out, "out\nerr\n");

  // Returns instead of skipping, because the first half has already been checked.
  if (!testkit::RunsAsRoot("the account an executable runs as")) return;
  r = host.runBinary(Context::Background(), "/bin/sh", {"-c", "id -u; pwd"}, base::Credential{.Uid = 65534, .Gid = 65534});
  ASSERT_TRUE(r.status) << r.status.error().Message();
  // No directory and no home were given, and the command is expected to run in the root directory.
  EXPECT_EQ(r.out, "65534\n/\n");
}

TEST(HostFuncs, ListenTCPBindsAndFreesTheAddress) {
  auto host = RealHostFuncs();
  // Port 0 lets the kernel choose a free port, so the test cannot collide with a running service.
  auto l = host.listenTCP("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Message();
  // The destructor closes again later, which must do nothing.
  EXPECT_TRUE((*l)->Close());
  // Refused for its missing port before the resolver is asked.
  EXPECT_FALSE(host.listenTCP("127.0.0.1"));
  auto addrs = host.interfaceAddrs();
  ASSERT_TRUE(addrs);
  EXPECT_THAT(*addrs, ::testing::Contains("127.0.0.1/8"));
  // Only success is checked, since localhost may resolve to IPv4, IPv6 or both depending on the
  // machine.
  auto resolved = host.lookupHost(Context::Background(), "localhost");
  ASSERT_TRUE(resolved) << resolved.error().Message();
}

TEST(HostFuncs, SelfVerifyLooksForTheVersionInTheOutput) {
  testkit::TempDir dir;
  auto exe = dir.Write("hovrel", "#!/bin/sh\necho 'hovrel v1.5.0 (commit abcdef0, built x)'\n", 0755);
  auto host = RealHostFuncs();
  EXPECT_TRUE(host.selfVerify(Context::Background(), exe.string(), "v1.5.0"));
  // With no version to look for, a clean exit is enough.
  EXPECT_TRUE(host.selfVerify(Context::Background(), exe.string(), ""));
  auto wrong = host.selfVerify(Context::Background(), exe.string(), "v1.6.0");
  ASSERT_FALSE(wrong);
  // The line break that echo adds is gone, as the output is trimmed before it is quoted.
  EXPECT_EQ(wrong.error().Message(),
            "expected version v1.6.0 in output, got \"hovrel v1.5.0 (commit abcdef0, built x)\"");
  auto broken = host.selfVerify(Context::Background(), dir.Path("missing").string(), "v1.5.0");
  ASSERT_FALSE(broken);
  // Only the beginning is compared; the reason the executable could not be started follows it.
  EXPECT_THAT(broken.error().Message(), ::testing::StartsWith("running " + dir.Path("missing").string() + " --version: "));
}

}  // namespace
}  // namespace hovrel::adapters

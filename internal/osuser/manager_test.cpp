/*
 * Checks both managers by the exact commands they hand to a runner, mostly without starting a
 * program. A typical case sets up a FakeRunner, builds a manager over temporary passwd and group
 * files, and compares the recorded calls or the error text. The fake never edits those files, so
 * an account it "creates" does not show up in them. The last test runs the real useradd and
 * usermod under a temporary root and reads the outcome back through LookupUser and LookupGroup.
 */
#include "internal/osuser/manager.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

#include "internal/base/process.hpp"
#include "internal/testkit/ci.hpp"
#include "internal/testkit/root.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::osuser {
namespace {

using Argv = std::vector<std::string>;

// Records every command as name + args; a command whose name is in `fail`
// fails with "exit status 9" after printing the mapped output.
struct FakeRunner {
  std::vector<Argv> calls;
  std::map<std::string, std::string> fail;

  // The returned function captures this, so the FakeRunner must stay in place and outlive the
  // manager that holds it.
  base::CommandRunner Runner() {
    return [this](const base::Context&, const std::string& name, const Argv& args) {
      Argv argv{name};
      argv.insert(argv.end(), args.begin(), args.end());
      // Recorded before the failure check, so a command that fails still counts as a call.
      calls.push_back(argv);
      if (auto it = fail.find(name); it != fail.end()) {
        return base::RunResult{.output = {.out = it->second},
                               .status = base::Fail(base::Error("exit status 9"))};
      }
      return base::RunResult{.output = {}, .status = base::Ok()};
    };
  }
};

enum class Tools { Shadow, Busybox };

// The manager gets its own copy of files but writes its calls into the caller's r, which the test
// inspects afterwards.
std::shared_ptr<Manager> make(Tools t, FakeRunner& r, const AccountFiles& files) {
  return t == Tools::Shadow ? NewSystemManager(r.Runner(), files)
                            : NewBusyboxManager(r.Runner(), files);
}

// Shared starting state: git exists as both user and group, gitea-runner only as a group, and svc
// as neither. The tests pick their names by which of these states they need.
class Users : public ::testing::Test {
 protected:
  // Declared before files, because members are initialised in order and files writes into this
  // directory.
  testkit::TempDir tmp;
  AccountFiles files{.passwd = tmp.Write("etc/passwd",
                                         "root:x:0:0:root:/root:/bin/sh\n"
                                         "git:x:100:101:Gitea:/home/git:/bin/bash\n"),
                     .group = tmp.Write("etc/group",
                                        "root:x:0:\ngit:x:101:\ndocker:x:102:\n"
                                        "gitea-runner:x:103:\n")};
  base::Context ctx = base::Context::Background();
  // Same name as the git entry above, but with another home and shell, so a manager that compared
  // or updated them would be noticed.
  const User gitea{
      .Name = "git", .System = true, .Home = "/var/lib/gitea", .Shell = "/usr/sbin/nologin"};
};

// Each row lists the full argv sequence, so order counts as well as content. BusyBox needs
// addgroup first for svc, whose group is missing, but goes straight to adduser for gitea-runner,
// whose group is already in the file. Empty home and shell must leave their options out altogether
// rather than pass empty strings.
TEST_F(Users, EnsureUserCreatesAMissingAccount) {
  struct Case {
    std::string name;
    Tools tools;
    User user;
    std::vector<Argv> want;
  } cases[] = {
      {"shadow full",
       Tools::Shadow,
       {"gitea-runner", true, "/var/lib/gitea-runner", "/usr/sbin/nologin"},
       {{"useradd", "--system", "--home-dir", "/var/lib/gitea-runner", "--shell",
         "/usr/sbin/nologin", "--user-group", "gitea-runner"}}},
      {"shadow bare", Tools::Shadow, {"svc", false, "", ""}, {{"useradd", "--user-group", "svc"}}},
      {"busybox group missing",
       Tools::Busybox,
       {"svc", true, "/var/lib/svc", "/usr/sbin/nologin"},
       {{"addgroup", "-S", "svc"},
        {"adduser", "-D", "-H", "-S", "-h", "/var/lib/svc", "-s", "/usr/sbin/nologin", "-G", "svc",
         "svc"}}},
      {"busybox group exists",
       Tools::Busybox,
       {"gitea-runner", true, "/var/lib/gitea-runner", "/usr/sbin/nologin"},
       {{"adduser", "-D", "-H", "-S", "-h", "/var/lib/gitea-runner", "-s", "/usr/sbin/nologin",
         "-G", "gitea-runner", "gitea-runner"}}},
      // The group is a system group even for an ordinary account.
      {"busybox bare",
       Tools::Busybox,
       {"svc", false, "", ""},
       {{"addgroup", "-S", "svc"}, {"adduser", "-D", "-H", "-G", "svc", "svc"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new runner per case keeps calls from adding up across rows.
    FakeRunner r;
    auto st = make(c.tools, r, files)->EnsureUser(ctx, c.user);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(r.calls, c.want);
  }
}

TEST_F(Users, EnsureUserLeavesAnExistingAccountAlone) {
  for (Tools t : {Tools::Shadow, Tools::Busybox}) {
    FakeRunner r;
    // Home, shell and the system flag all differ from the existing entry.
    ASSERT_TRUE(make(t, r, files)->EnsureUser(ctx, gitea));
    EXPECT_TRUE(r.calls.empty());
  }
}

// Covers refusals before any command as well as failures of the commands themselves, and pins the
// whole message for each. A name that is both empty and paired with an empty group reports the
// user first, which fixes the order of the argument checks.
TEST_F(Users, Failures) {
  // One of the two paths points at a file that was never written, so each lookup can be made to
  // fail while the other still works.
  AccountFiles noPasswd{.passwd = tmp.Path("etc/none").string(), .group = files.group};
  AccountFiles noGroup{.passwd = files.passwd, .group = tmp.Path("etc/none").string()};
  const User svc{.Name = "svc", .System = true};
  struct Case {
    std::string name;
    Tools tools;
    AccountFiles files;
    std::map<std::string, std::string> fail;
    // Takes the manager as an argument because it is built only inside the loop, from that row's
    // tools, files and fail map.
    std::function<base::Status(Manager&)> call;
    std::string want;
    // Number of commands expected to have started. It is 2 when adduser fails under BusyBox, since
    // addgroup for svc has already succeeded, and 0 when an argument check or a file read stops
    // the call.
    size_t calls;
  } cases[] = {
      {"empty name",
       Tools::Shadow,
       files,
       {},
       [&](Manager& m) { return m.EnsureUser(ctx, User{}); },
       "osuser: empty user name",
       0},
      {"empty name busybox",
       Tools::Busybox,
       files,
       {},
       [&](Manager& m) { return m.EnsureUser(ctx, User{}); },
       "osuser: empty user name",
       0},
      {"passwd unreadable",
       Tools::Shadow,
       noPasswd,
       {},
       [&](Manager& m) { return m.EnsureUser(ctx, svc); },
       "osuser: looking up svc: open " + noPasswd.passwd + ": no such file or directory",
       0},
      {"passwd unreadable busybox",
       Tools::Busybox,
       noPasswd,
       {},
       [&](Manager& m) { return m.EnsureUser(ctx, svc); },
       "osuser: looking up svc: open " + noPasswd.passwd + ": no such file or directory",
       0},
      {"group unreadable",
       Tools::Busybox,
       noGroup,
       {},
       [&](Manager& m) { return m.EnsureUser(ctx, svc); },
       "osuser: looking up group svc: open " + noGroup.group + ": no such file or directory",
       0},
      {"useradd",
       Tools::Shadow,
       files,
       {{"useradd", "useradd: cannot lock /etc/passwd\n"}},
       [&](Manager& m) { return m.EnsureUser(ctx, svc); },
       "osuser: useradd svc: exit status 9: useradd: cannot lock /etc/passwd",
       1},
      {"useradd silent",
       Tools::Shadow,
       files,
       {{"useradd", " \n"}},
       [&](Manager& m) { return m.EnsureUser(ctx, svc); },
       "osuser: useradd svc: exit status 9: ",
       1},
      // The group stays: nothing is undone.
      {"addgroup",
       Tools::Busybox,
       files,
       {{"addgroup", "addgroup: permission denied"}},
       [&](Manager& m) { return m.EnsureUser(ctx, svc); },
       "osuser: addgroup svc: exit status 9: addgroup: permission denied",
       1},
      {"adduser",
       Tools::Busybox,
       files,
       {{"adduser", "adduser: oops"}},
       [&](Manager& m) { return m.EnsureUser(ctx, svc); },
       "osuser: adduser svc: exit status 9: adduser: oops",
       2},
      {"option-like name",
       Tools::Shadow,
       files,
       {},
       [&](Manager& m) { return m.EnsureUser(ctx, User{.Name = "--prefix=/tmp"}); },
       "osuser: invalid user name \"--prefix=/tmp\"",
       0},
      {"option-like group",
       Tools::Busybox,
       files,
       {},
       [&](Manager& m) { return m.AddUserToGroup(ctx, "gitea-runner", "-D"); },
       "osuser: invalid group name \"-D\"",
       0},
      {"membership empty both",
       Tools::Shadow,
       files,
       {},
       [&](Manager& m) { return m.AddUserToGroup(ctx, "", ""); },
       "osuser: empty user name",
       0},
      {"membership empty group",
       Tools::Busybox,
       files,
       {},
       [&](Manager& m) { return m.AddUserToGroup(ctx, "gitea-runner", ""); },
       "osuser: empty group name",
       0},
      {"usermod",
       Tools::Shadow,
       files,
       {{"usermod", "usermod: group 'docker' does not exist\n"}},
       [&](Manager& m) { return m.AddUserToGroup(ctx, "gitea-runner", "docker"); },
       "osuser: usermod -aG docker gitea-runner: exit status 9: usermod: group 'docker' does not "
       "exist",
       1},
      {"adduser membership",
       Tools::Busybox,
       files,
       {{"adduser", "adduser: unknown group docker"}},
       [&](Manager& m) { return m.AddUserToGroup(ctx, "gitea-runner", "docker"); },
       "osuser: adduser gitea-runner docker: exit status 9: adduser: unknown group docker",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner r;
    // Set before the manager is used; the runner looks names up in this map at each call.
    r.fail = c.fail;
    auto m = make(c.tools, r, c.files);
    auto st = c.call(*m);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(r.calls.size(), c.calls);
    // Rows with an empty fail map stop before any command, so they have no exit status to look
    // for.
    if (!c.fail.empty()) {
      // The command's error is kept as the cause, not just printed.
      ASSERT_NE(st.error().Cause(), nullptr);
      EXPECT_EQ(st.error().Cause()->Message(), "exit status 9");
    }
  }
}

// Membership is not looked up first: the command goes out with no passwd entry for gitea-runner in
// the fixture. The argument order differs by tool, group before user for usermod and user before
// group for adduser.
TEST_F(Users, AddUserToGroupAsksTheToolEvenForAMember) {
  struct Case {
    Tools tools;
    Argv want;
  } cases[] = {
      {Tools::Shadow, {"usermod", "-aG", "docker", "gitea-runner"}},
      {Tools::Busybox, {"adduser", "gitea-runner", "docker"}},
  };
  for (const auto& c : cases) {
    FakeRunner r;
    ASSERT_TRUE(make(c.tools, r, files)->AddUserToGroup(ctx, "gitea-runner", "docker"));
    EXPECT_EQ(r.calls, std::vector<Argv>{c.want});
  }
}

// useradd and usermod with --prefix work on <root>/etc instead of the host's
// files, so the real tools can run here without touching the host's accounts.
// Why they cannot, or nothing.
std::optional<std::string> cannotRunUseradd() {
  if (!testkit::RunsAsRoot("useradd and usermod under a prefix root")) return "needs root";
  // Only the help text is examined, not the exit status, so output without the option counts as a
  // useradd that cannot be used here.
  auto res = base::Run(
      base::Context::Background(),
      base::Command{.name = "useradd", .args = {"--help"}, .mode = base::OutputMode::Combined});
  if (res.output.out.find("--prefix") == std::string::npos) {
    return "needs a useradd with --prefix (the one of Debian's passwd package)";
  }
  return std::nullopt;
}

// Shows that the arguments the manager builds have the intended effect on real account files,
// which the fake cannot tell. The steps build on each other: the account is created, ensured a
// second time, then added to a group that exists and to one that does not.
TEST(RealTools, UseraddUnderAPrefixRoot) {
  if (auto why = cannotRunUseradd()) {
    // Under CI a missing requirement is a failure, so the test cannot drop out unnoticed;
    // elsewhere it is skipped.
    if (testkit::UnderCI()) FAIL() << *why;
    GTEST_SKIP() << *why;
  }
  testkit::TempDir root;
  root.Write("etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
  root.Write("etc/group", "root:x:0:\ndocker:x:990:\n");
  root.Write("etc/shadow", "root:*:19000:0:99999:7:::\n", 0600);
  root.Write("etc/gshadow", "root:*::\ndocker:!::\n", 0600);
  // USERGROUPS_ENAB off: the same-named group must come from the manager's
  // own request, not from the host's defaults.
  root.Write("etc/login.defs",
             "SYS_UID_MIN 100\nSYS_UID_MAX 999\nSYS_GID_MIN 100\nSYS_GID_MAX 999\n"
             "UID_MIN 1000\nUID_MAX 60000\nGID_MIN 1000\nGID_MAX 60000\nUSERGROUPS_ENAB no\n");
  // The manager must read the same files that the prefixed tools write, or the second EnsureUser
  // below would not see the new account.
  AccountFiles files{.passwd = root.Path("etc/passwd").string(),
                     .group = root.Path("etc/group").string()};
  int runs = 0;
  // Puts --prefix and the root in front of the manager's own arguments, so "useradd --system ..."
  // becomes "useradd --prefix <root> --system ...". It also counts the commands, which shows later
  // whether a call ran anything.
  auto run = [&](const base::Context& ctx, const std::string& name, const Argv& args) {
    ++runs;
    Argv withPrefix{"--prefix", root.path().string()};
    withPrefix.insert(withPrefix.end(), args.begin(), args.end());
    return base::CombinedOutputRun(ctx, name, withPrefix);
  };
  auto m = NewSystemManager(run, files);
  auto ctx = base::Context::Background();
  const User gitea{
      .Name = "git", .System = true, .Home = "/var/lib/gitea", .Shell = "/usr/sbin/nologin"};

  auto st = m->EnsureUser(ctx, gitea);
  ASSERT_TRUE(st) << st.error().Message();
  auto acct = LookupUser(files, "git");
  ASSERT_TRUE(acct && acct->has_value());
  EXPECT_EQ((*acct)->Home, "/var/lib/gitea");
  EXPECT_EQ((*acct)->Shell, "/usr/sbin/nologin");
  // The login.defs above gives system accounts 100 to 999 and ordinary ones 1000 upwards, so an id
  // below 1000 shows that --system took effect.
  EXPECT_LT((*acct)->Uid, 1000u);  // a system account
  auto group = LookupGroup(files, "git");
  ASSERT_TRUE(group && group->has_value());
  // The primary group must be the new one named git. With USERGROUPS_ENAB off, that depends on
  // --user-group being passed.
  EXPECT_EQ((*group)->Gid, (*acct)->Gid);
  EXPECT_FALSE(root.Exists("var/lib/gitea"));  // no home created

  ASSERT_TRUE(m->EnsureUser(ctx, gitea));
  // Still 1: the second EnsureUser found git in the file and ran no command.
  EXPECT_EQ(runs, 1);

  ASSERT_TRUE(m->AddUserToGroup(ctx, "git", "docker"));
  // Docker started with no members, so the whole line is known, and its gid must still be 990.
  EXPECT_NE(root.Read("etc/group").find("docker:x:990:git\n"), std::string::npos);

  st = m->AddUserToGroup(ctx, "git", "nosuchgroup");
  ASSERT_FALSE(st);
  // The number after "exit status" is left open, since it is the real tool's own choice; the text
  // before it comes from the manager and the runner.
  EXPECT_TRUE(st.error().Message().starts_with("osuser: usermod -aG nosuchgroup git: exit status "))
      << st.error().Message();
}

}  // namespace
}  // namespace hovrel::osuser

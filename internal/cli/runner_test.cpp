/*
 * Runs the runner commands from their argument lists through parsing, checks and option building,
 * with recording operations in place of the real core. A refused command line must yield the exact
 * message, and in the refusal tables for register and reconfigure also no recorded call and no
 * output. An accepted one must record the expected operation, whose options are then compared
 * field by field. Many refusal cases break several rules at once, so the message they expect also
 * fixes which check comes first. Token files live in a temporary directory made by the test that
 * needs them.
 */
#include "internal/cli/runner.hpp"

#include <gtest/gtest.h>

#include "internal/cli/commands.hpp"
#include "internal/cli/execute.hpp"
#include "internal/cli/fakes_test.hpp"
#include "internal/cli/parse.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::cli {
namespace {

// Written out by hand rather than built from core::kExecutorModes, so a mode added, dropped or
// moved there shows up as a failure here. The order is the one in which executorKeys joins them.
const std::string kModes = "host, docker, docker-rootless, podman, dind-rootless";

// The default paths with only the work directory replaced, which is what --data-dir alone should
// produce; the binary and log directory keep their defaults.
core::RunnerPaths workDir(std::string dir) {
  core::RunnerPaths p = core::DefaultRunnerPaths();
  p.WorkDir = std::move(dir);
  return p;
}

// One table serves both outcomes: a case with wantErr expects a refusal, one without it expects a
// single InstallRunner call carrying the options in want.
TEST(RunnerCommandsTest, InstallOptionsAndRefusals) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string wantErr;  // empty: InstallRunner is called with want
    core::RunnerInstallOpts want;
  };
  // The first case lacks both --executor and --yes and expects the executor message, so install
  // checks the mode before the confirmation; reconfigure does it the other way round. The case
  // without --yes therefore needs a valid executor to get that far. dind-rootless is accepted
  // here, though reconfigure refuses it. Fields left out of want keep their defaults, so
  // "defaults" also expects no paths at all.
  const std::vector<Case> cases = {
      {"neither executor nor --yes: the executor is reported",
       {"runner", "install"},
       "--executor is required; one of: " + kModes},
      {"explicitly empty executor", {"runner", "install", "--yes", "--executor", ""},
       "--executor is required; one of: " + kModes},
      {"case matters", {"runner", "install", "--executor", "Docker"},
       "invalid --executor \"Docker\"; one of: " + kModes},
      {"a valid executor without --yes", {"runner", "install", "--executor", "docker"},
       "hovrel runner install is destructive; pass --yes to proceed"},
      {"relative data dir", {"runner", "install", "--executor", "host", "-y", "--data-dir", "runner"},
       "--data-dir must be an absolute path, got \"runner\""},
      {"defaults", {"runner", "install", "--executor", "host", "--yes"}, "", {.Executor = "host"}},
      {"everything",
       {"runner", "install", "--executor=podman", "-y", "--to", "v2.1.0", "--data-dir", "/mnt/runner",
        "--rewrite-unit"},
       "",
       {.Version = "v2.1.0", .Paths = workDir("/mnt/runner"), .Executor = "podman", .RewriteUnit = true}},
      {"the container mode goes to the core", {"runner", "install", "--executor", "dind-rootless", "--yes"},
       "", {.Executor = "dind-rootless"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandRun run;
    const auto* call = RunExpectingOneCall(run, c.args, c.wantErr, "InstallRunner");
    // A null pointer leaves no options to compare, as in the refusal cases, so the loop moves on
    // to the next case.
    if (!call) continue;
    const auto& got = call->Opts<core::RunnerInstallOpts>();
    EXPECT_EQ(got.Version, c.want.Version);
    EXPECT_EQ(got.Executor, c.want.Executor);
    EXPECT_EQ(got.RewriteUnit, c.want.RewriteUnit);
    // Presence is asserted before the fields are read: once both sides agree, testing got.Paths
    // alone is enough to dereference the two of them.
    ASSERT_EQ(got.Paths.has_value(), c.want.Paths.has_value());
    if (got.Paths) {
      EXPECT_EQ(got.Paths->Binary, c.want.Paths->Binary);
      EXPECT_EQ(got.Paths->WorkDir, c.want.Paths->WorkDir);
      // --data-dir must not move the logs: with /mnt/runner as the work directory, the expected
      // log directory is still the default one.
      EXPECT_EQ(got.Paths->LogDir, c.want.Paths->LogDir);
    }
    EXPECT_EQ(run.out.text, "ok\n");
  }
}

// The first three refusals come from the parser, which looks at whether flags were given; the rest
// come from the command, which looks at their values.
TEST(RunnerCommandsTest, RegisterRefusalsInOrder) {
  testkit::TempDir dir;
  // Only whitespace, so the file opens and reads without error but is empty once trimmed.
  const std::string blank = dir.Write("blank", "  \n", 0600).string();
  // A path under the temporary directory that is never written, which makes the open itself fail
  // and puts the system's error text in the message.
  const std::string missing = dir.Under("/none").string();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"no instance (the parser's)", {"runner", "register", "--token", "t", "--yes"},
       "required flag(s) \"instance\" not set"},
      {"neither token flag (the parser's)", {"runner", "register", "--instance", "http://g", "--yes"},
       "exactly one of the flags \"token\", \"token-file\" must be set, none was"},
      {"both token flags (the parser's)",
       {"runner", "register", "--instance", "http://g", "--token", "t", "--token-file", blank, "--yes"},
       "exactly one of the flags \"token\", \"token-file\" must be set, 2 were"},
      {"no --yes", {"runner", "register", "--instance", "http://g", "--token", "t"},
       "hovrel runner register is destructive; pass --yes to proceed"},
      {"empty instance", {"runner", "register", "--instance", "", "--token", "t", "-y"}, "--instance is required"},
      {"empty token", {"runner", "register", "--instance", "http://g", "--token", "", "-y"},
       "--token or --token-file is required"},
      {"blank token file", {"runner", "register", "--instance", "http://g", "--token-file", blank, "-y"},
       "--token-file " + blank + ": file is empty (after trimming whitespace)"},
      {"missing token file", {"runner", "register", "--instance", "http://g", "--token-file", missing, "-y"},
       "--token-file " + missing + ": open " + missing + ": no such file or directory"},
      {"bare host", {"runner", "register", "--instance", "gitea.example.com", "--token", "t", "-y"},
       "--instance must start with http:// or https://, got \"gitea.example.com\""},
      {"upper-case scheme", {"runner", "register", "--instance", "HTTPS://g", "--token", "t", "-y"},
       "--instance must start with http:// or https://, got \"HTTPS://g\""},
      {"relative data dir", {"runner", "register", "--instance", "http://g", "--token", "t", "-y", "--data-dir", "x"},
       "--data-dir must be an absolute path, got \"x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runCLI(c.args);
    // Has to be an ASSERT: the next line reads the error, which exists only when the status holds
    // no value.
    ASSERT_FALSE(r.status.has_value());
    EXPECT_EQ(r.status.error().Message(), c.wantErr);
    // The refusal must come before any operation starts, so that a rejected command line leaves
    // the host as it was.
    EXPECT_TRUE(r.calls.empty());
    EXPECT_EQ(r.out, "");
  }
}

// The first run uses the token file and the fewest flags, the second the token flag and every
// optional one, so both token sources and both states of Paths and Force are covered.
TEST(RunnerCommandsTest, RegisterOptions) {
  testkit::TempDir dir;
  // A leading tab and a trailing newline, both of which have to be gone from the token that
  // reaches the core.
  const std::string file = dir.Write("token", "\tfile-token\n", 0600).string();
  auto r = runCLI({"runner", "register", "--instance", "https://g.example", "--token-file", file, "--yes"});
  ASSERT_TRUE(r.status.has_value()) << r.status.error().Message();
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].op, "RegisterRunner");
  // A copy, not a reference: r is assigned again below, which replaces the recorded calls, and got
  // is then reused for the second run.
  auto got = r.calls[0].Opts<core::RunnerRegisterOpts>();
  EXPECT_EQ(got.Instance, "https://g.example");
  EXPECT_EQ(got.Token, "file-token");
  EXPECT_FALSE(got.Paths.has_value());
  EXPECT_FALSE(got.Force);

  r = runCLI({"runner", "register", "--instance", "http://g", "--token", "  spaced  ", "--name", "n", "--labels",
              "a,b", "--data-dir", "/mnt/runner", "--force", "-y"});
  ASSERT_TRUE(r.status.has_value()) << r.status.error().Message();
  got = r.calls[0].Opts<core::RunnerRegisterOpts>();
  // A token given on the command line keeps its spaces, unlike one from a file. Trimming it in
  // resolveToken would fail here.
  EXPECT_EQ(got.Token, "  spaced  ");
  EXPECT_EQ(got.Name, "n");
  EXPECT_EQ(got.Labels, "a,b");
  EXPECT_TRUE(got.Force);
  ASSERT_TRUE(got.Paths.has_value());
  EXPECT_EQ(got.Paths->WorkDir, "/mnt/runner");
  // Only the work directory was overridden, so the binary must still be the default rather than
  // empty.
  EXPECT_EQ(got.Paths->Binary, "/usr/local/bin/gitea-runner");
  EXPECT_EQ(r.out, "ok\n");
}

// None of these runs passes --yes: generating the configuration asks for no confirmation. Without
// --data-dir the paths stay unset, leaving the choice to the core.
TEST(RunnerCommandsTest, ConfigGenerate) {
  auto r = runCLI({"runner", "config", "generate"});
  ASSERT_TRUE(r.status.has_value()) << r.status.error().Message();
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].op, "GenerateRunnerConfig");
  auto got = r.calls[0].Opts<core::RunnerConfigGenerateOpts>();
  EXPECT_FALSE(got.Force);
  EXPECT_FALSE(got.Paths.has_value());

  r = runCLI({"runner", "config", "generate", "--force", "--data-dir", "/mnt/runner"});
  ASSERT_TRUE(r.status.has_value()) << r.status.error().Message();
  got = r.calls[0].Opts<core::RunnerConfigGenerateOpts>();
  EXPECT_TRUE(got.Force);
  ASSERT_TRUE(got.Paths.has_value());
  EXPECT_EQ(got.Paths->WorkDir, "/mnt/runner");
  EXPECT_EQ(got.Paths->Binary, "/usr/local/bin/gitea-runner");
  EXPECT_EQ(got.Paths->LogDir, "/var/log/gitea-runner");

  // The relative path is refused by the command's own check, before GenerateRunnerConfig is
  // called.
  r = runCLI({"runner", "config", "generate", "--data-dir", "rel"});
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().Message(), "--data-dir must be an absolute path, got \"rel\"");
  EXPECT_TRUE(r.calls.empty());
}

// `runner reconfigure`: the parser's refusals, then the command line's, each
// before anything starts, in this order.
TEST(RunnerCommandsTest, ReconfigureRefusalsInOrder) {
  // The blank file reads as empty after trimming, tok holds a usable token, and missing is never
  // created. They serve both the registration token and the admin token cases.
  testkit::TempDir dir;
  const std::string blank = dir.Write("blank", " \t\n", 0600).string();
  const std::string tok = dir.Write("tok", "t\n", 0600).string();
  const std::string missing = dir.Under("/none").string();
  // A command line that is valid as it stands, so in the cases built on it the added flags alone
  // cause the refusal.
  const std::vector<std::string> base = {"runner", "reconfigure", "--executor", "host", "--instance", "http://g",
                                         "--token", "t", "--yes"};
  // Works on a copy of base, so the flags added for one case do not leak into the next.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = base;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string wantErr;
  };
  // Most of the order is proved by cases with a second mistake further on. The dind-rootless case
  // also has an empty instance and token, yet gets the executor message; the empty instance case
  // also has an empty token; the bare host case also has a relative data directory. Without --yes
  // even dind-rootless gets the confirmation message, and without --instance the parser answers
  // before the missing --yes matters. The case with both admin flags points at a missing file,
  // which must not be opened.
  const std::vector<Case> cases = {
      {"neither executor nor instance (the parser's)", {"runner", "reconfigure", "--token", "t", "--yes"},
       "required flag(s) \"executor\", \"instance\" not set"},
      {"no instance (the parser's)", {"runner", "reconfigure", "--executor", "host", "--token", "t"},
       "required flag(s) \"instance\" not set"},
      {"neither token flag (the parser's)",
       {"runner", "reconfigure", "--executor", "host", "--instance", "http://g", "--yes"},
       "exactly one of the flags \"token\", \"token-file\" must be set, none was"},
      {"both token flags (the parser's)", with({"--token-file", tok}),
       "exactly one of the flags \"token\", \"token-file\" must be set, 2 were"},
      {"no --yes, even for a refused executor",
       {"runner", "reconfigure", "--executor", "dind-rootless", "--instance", "x", "--token", "t"},
       "hovrel runner reconfigure is destructive; pass --yes to proceed"},
      {"empty executor", {"runner", "reconfigure", "--executor", "", "--instance", "x", "--token", "t", "-y"},
       "--executor is required; one of: " + kModes},
      {"case matters", {"runner", "reconfigure", "--executor", "Docker", "--instance", "x", "--token", "t", "-y"},
       "invalid --executor \"Docker\"; one of: " + kModes},
      {"dind-rootless",
       {"runner", "reconfigure", "--executor", "dind-rootless", "--instance", "", "--token", "", "-y"},
       "--executor=dind-rootless cannot be reached via reconfigure (it replaces the host binary with a container); "
       "install fresh with `hovrel runner install --executor=dind-rootless`"},
      {"empty instance", {"runner", "reconfigure", "--executor", "docker", "--instance", "", "--token", "", "-y"},
       "--instance is required"},
      {"empty token", {"runner", "reconfigure", "--executor", "docker", "--instance", "x", "--token", "", "-y"},
       "--token or --token-file is required"},
      {"blank token file",
       {"runner", "reconfigure", "--executor", "docker", "--instance", "x", "--token-file", blank, "-y"},
       "--token-file " + blank + ": file is empty (after trimming whitespace)"},
      {"bare host", {"runner", "reconfigure", "--executor", "host", "--instance", "127.0.0.1:3000", "--token", "t",
                     "-y", "--data-dir", "rel"},
       "--instance must start with http:// or https://, got \"127.0.0.1:3000\""},
      {"data dir before binary", with({"--data-dir", "rel", "--binary", "bin"}),
       "--data-dir must be an absolute path, got \"rel\""},
      {"relative binary", with({"--data-dir", "/srv/r", "--binary", "usr/local/bin/act-runner"}),
       "--binary must be an absolute path, got \"usr/local/bin/act-runner\""},
      {"both admin token flags", with({"--admin-token", "a", "--admin-token-file", missing}),
       "--admin-token and --admin-token-file are mutually exclusive"},
      {"missing admin token file", with({"--admin-token-file", missing}),
       "--admin-token-file " + missing + ": open " + missing + ": no such file or directory"},
      {"blank admin token file", with({"--admin-token-file", blank}),
       "--admin-token-file " + blank + ": file is empty (after trimming whitespace)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runCLI(c.args);
    ASSERT_FALSE(r.status.has_value());
    EXPECT_EQ(r.status.error().Message(), c.wantErr);
    // Holds for the parser's refusals and the command's alike: ReconfigureRunner must not have
    // been called.
    EXPECT_TRUE(r.calls.empty());
    EXPECT_EQ(r.out, "");
  }
}

// Counterpart of the refusals: each case must give exactly one ReconfigureRunner call with all
// options as expected, including those left empty.
TEST(RunnerCommandsTest, ReconfigureOptions) {
  testkit::TempDir dir;
  // Whitespace on both sides, so trimming only the end would leave a newline and a space before
  // the token.
  const std::string tokenFile = dir.Write("token", "\n fresh-token \n", 0600).string();
  const std::string adminFile = dir.Write("admin", "admin-pat\n", 0600).string();
  // What --binary alone should give: the default paths with nothing but the executable replaced.
  core::RunnerPaths moved = core::DefaultRunnerPaths();
  moved.Binary = "/usr/local/bin/act-runner";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    core::RunnerReconfigureOpts want;
  };
  // "least" expects the spaces of " t " to survive and Paths to be unset, since neither path flag
  // is given. The second case takes both tokens from files and expects them trimmed; its
  // RunnerPaths is filled by position as binary, work directory, log directory, the last being the
  // default because no flag changes it. The third shows that podman is accepted although the
  // flag's help names only host and docker.
  const std::vector<Case> cases = {
      {"least",
       {"runner", "reconfigure", "--executor", "host", "--instance", "https://g", "--token", " t ", "-y"},
       {.Executor = "host", .Instance = "https://g", .Token = " t "}},
      {"files and every flag",
       {"runner", "reconfigure", "--executor=docker", "--instance", "http://127.0.0.1:3000", "--token-file",
        tokenFile, "--name", "ci", "--labels", "ubuntu-22.04:docker://node:18-bullseye", "--data-dir", "/srv/r",
        "--binary", "/opt/r", "--admin-token-file", adminFile, "--yes"},
       {.Executor = "docker",
        .Instance = "http://127.0.0.1:3000",
        .Token = "fresh-token",
        .Name = "ci",
        .Labels = "ubuntu-22.04:docker://node:18-bullseye",
        .Paths = core::RunnerPaths{"/opt/r", "/srv/r", "/var/log/gitea-runner"},
        .AdminToken = "admin-pat"}},
      {"binary alone, admin token on argv",
       {"runner", "reconfigure", "--executor", "podman", "--instance", "https://g", "--token", "t", "--binary",
        "/usr/local/bin/act-runner", "--admin-token", "pat", "-y"},
       {.Executor = "podman", .Instance = "https://g", .Token = "t", .Paths = moved, .AdminToken = "pat"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runCLI(c.args);
    ASSERT_TRUE(r.status.has_value()) << r.status.error().Message();
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].op, "ReconfigureRunner");
    // A reference into r, valid because r lives until the end of this iteration.
    const auto& got = r.calls[0].Opts<core::RunnerReconfigureOpts>();
    EXPECT_EQ(got.Executor, c.want.Executor);
    EXPECT_EQ(got.Instance, c.want.Instance);
    EXPECT_EQ(got.Token, c.want.Token);
    EXPECT_EQ(got.Name, c.want.Name);
    EXPECT_EQ(got.Labels, c.want.Labels);
    EXPECT_EQ(got.AdminToken, c.want.AdminToken);
    // Tells "no override" from "override equal to the defaults": paths filled in when neither flag
    // was given would fail here.
    ASSERT_EQ(got.Paths.has_value(), c.want.Paths.has_value());
    if (got.Paths) {
      EXPECT_EQ(got.Paths->Binary, c.want.Paths->Binary);
      EXPECT_EQ(got.Paths->WorkDir, c.want.Paths->WorkDir);
      EXPECT_EQ(got.Paths->LogDir, c.want.Paths->LogDir);
    }
    EXPECT_EQ(r.out, "ok\n");
  }
}

// Asks for help with no required flag, no token and no --yes, so --help has to win over all those
// refusals.
TEST(RunnerCommandsTest, ReconfigureHelp) {
  auto r = runCLI({"runner", "reconfigure", "--help"});
  ASSERT_TRUE(r.status.has_value()) << r.status.error().Message();
  EXPECT_TRUE(r.calls.empty());
  // The fragments come from the long text, the flag listing and the flag descriptions. One
  // contains a newline and so depends on where the long text is wrapped in its source.
  for (const std::string want :
       {"Migrate an installed runner to another executor mode", "started at the end whether\nor not it ran before",
        "--admin-token-file string", "keeps it out of shell history and the process list",
        "target executor mode (required): host|docker"}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want;
  }
  // The bare group lists its subcommands with their short texts, so this looks for Short, whose
  // wording ("a different executor mode") differs from the opening of the long text.
  r = runCLI({"runner"});
  EXPECT_NE(r.out.find("reconfigure"), std::string::npos);
  EXPECT_NE(r.out.find("Migrate an installed runner to a different executor mode (host ↔ docker)"),
            std::string::npos);
}

// Checks the command table directly, then runs the bare group against it.
TEST(RunnerCommandsTest, GroupAndHelp) {
  Tree tree = CommandTree();
  ASSERT_TRUE(tree.Check());
  // Find returns an index into Rows. The assertion that it is not negative has to stop the test
  // before the index is used.
  int group = tree.Find({"runner"});
  ASSERT_GE(group, 0);
  EXPECT_EQ(tree.Rows()[group].Short, "Install, upgrade, and manage the Gitea Actions Runner");
  EXPECT_TRUE(tree.Rows()[group].IsGroup());
  int install = tree.Find({"runner", "install"});
  ASSERT_GE(install, 0);
  EXPECT_EQ(tree.Rows()[install].Short, "Install the Gitea Actions Runner from dl.gitea.com");

  // Calls cli::Run with its own recorder and output instead of going through runCLI, so the tree
  // examined above is the very one that runs.
  RecordingOperations ops;
  StringOutput out;
  ASSERT_TRUE(cli::Run(base::Context::Background(), tree, {"runner"}, ops, out));
  EXPECT_NE(out.text.find("install"), std::string::npos);
  // A group on its own only prints its listing; no operation may be started by it.
  EXPECT_TRUE(ops.calls.empty());
}

}  // namespace
}  // namespace hovrel::cli

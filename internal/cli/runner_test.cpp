#include "internal/cli/runner.hpp"

#include <gtest/gtest.h>

#include "internal/cli/commands.hpp"
#include "internal/cli/execute.hpp"
#include "internal/cli/fakes_test.hpp"
#include "internal/cli/parse.hpp"

namespace hovrel::cli {
namespace {

const std::string kModes = "host, docker, docker-rootless, podman, dind-rootless";

core::RunnerPaths workDir(std::string dir) {
  core::RunnerPaths p = core::DefaultRunnerPaths();
  p.WorkDir = std::move(dir);
  return p;
}

TEST(RunnerCommandsTest, InstallOptionsAndRefusals) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string wantErr;  // empty: InstallRunner is called with want
    core::RunnerInstallOpts want;
  };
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
    RecordingOperations ops;
    StringOutput out;
    base::Status s = cli::Run(base::Context::Background(), CommandTree(), c.args, ops, out);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Message(), c.wantErr);
      EXPECT_TRUE(ops.calls.empty());
      EXPECT_EQ(out.text, "");
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    ASSERT_EQ(ops.calls.size(), 1u);
    EXPECT_EQ(ops.calls[0].op, "InstallRunner");
    const auto& got = ops.calls[0].Opts<core::RunnerInstallOpts>();
    EXPECT_EQ(got.Version, c.want.Version);
    EXPECT_EQ(got.Executor, c.want.Executor);
    EXPECT_EQ(got.RewriteUnit, c.want.RewriteUnit);
    ASSERT_EQ(got.Paths.has_value(), c.want.Paths.has_value());
    if (got.Paths) {
      EXPECT_EQ(got.Paths->Binary, c.want.Paths->Binary);
      EXPECT_EQ(got.Paths->WorkDir, c.want.Paths->WorkDir);
      EXPECT_EQ(got.Paths->LogDir, c.want.Paths->LogDir);
    }
    EXPECT_EQ(out.text, "ok\n");
  }
}

TEST(RunnerCommandsTest, GroupAndHelp) {
  Tree tree = CommandTree();
  ASSERT_TRUE(tree.Check());
  int group = tree.Find({"runner"});
  ASSERT_GE(group, 0);
  EXPECT_EQ(tree.Rows()[group].Short, "Install, upgrade, and manage the Gitea Actions Runner");
  EXPECT_TRUE(tree.Rows()[group].IsGroup());
  int install = tree.Find({"runner", "install"});
  ASSERT_GE(install, 0);
  EXPECT_EQ(tree.Rows()[install].Short, "Install the Gitea Actions Runner from dl.gitea.com");

  RecordingOperations ops;
  StringOutput out;
  ASSERT_TRUE(cli::Run(base::Context::Background(), tree, {"runner"}, ops, out));
  EXPECT_NE(out.text.find("install"), std::string::npos);
  EXPECT_TRUE(ops.calls.empty());
}

}  // namespace
}  // namespace hovrel::cli

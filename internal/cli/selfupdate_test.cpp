/*
 * Checks which self-update command lines are refused, which operation the others start and with
 * what options, how a failed operation is reported, and what the help says. Rollback and update
 * are separate operations behind one command, so the table covers both and the clashes between
 * their flags. Each table row gets a fresh run, and the options are compared only for an update.
 */
#include <gtest/gtest.h>

#include "internal/cli/commands.hpp"
#include "internal/cli/execute.hpp"
#include "internal/cli/fakes_test.hpp"
#include "internal/cli/help.hpp"
#include "internal/cli/parse.hpp"

namespace hovrel::cli {
namespace {

TEST(SelfUpdateCommandTest, OptionsAndRefusals) {
  const std::string takesNo = "hovrel self-update --rollback takes no --to or --dry-run";
  const std::string rollbackConfirm = "hovrel self-update --rollback replaces the binary; pass --yes to proceed";
  const std::string confirm = "hovrel self-update replaces the binary; pass --yes (or use --dry-run)";
  // Rows for a rollback leave opts at its defaults, as that operation has no option record to
  // compare.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string wantErr;  // empty: the operation is called
    std::string wantOp;
    core::SelfUpdateOpts opts;
  };
  // The two takesNo rows fix the order of checks: a clash is reported with --yes present and also
  // without it, so it comes before the confirmation. "dry run confirmed is still a dry run" makes
  // sure that --yes never turns DryRun off. The last row sets a version and a host together and
  // expects the address unchanged, trailing slash included.
  const std::vector<Case> cases = {
      {"no flags", {"self-update"}, confirm},
      {"only a version", {"self-update", "--to", "v1.4.0"}, confirm},
      {"rollback with a version, confirmed", {"self-update", "--rollback", "--to", "v1.4.0", "--yes"}, takesNo},
      {"rollback with a dry run, unconfirmed", {"self-update", "--rollback", "--dry-run"}, takesNo},
      {"rollback unconfirmed", {"self-update", "--rollback"}, rollbackConfirm},
      {"rollback ignores the host", {"self-update", "--rollback", "-y", "--dl-host", "https://m.example/h"}, "",
       "RollbackSelfUpdate"},
      {"dry run needs no confirmation", {"self-update", "--dry-run"}, "", "SelfUpdate", {.DryRun = true}},
      {"dry run confirmed is still a dry run", {"self-update", "--dry-run", "--yes"}, "", "SelfUpdate",
       {.DryRun = true}},
      {"latest", {"self-update", "--yes"}, "", "SelfUpdate", {}},
      {"every field", {"self-update", "-y", "--to", "v0.6.1", "--dl-host", "https://mirror.example/hovrel/"}, "",
       "SelfUpdate", {.Version = "v0.6.1", .DryRun = false, .DLHost = "https://mirror.example/hovrel/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandRun run;
    const auto* call = RunExpectingOneCall(run, c.args, c.wantErr, c.wantOp);
    // Null for a refusal row, which has no call to inspect and no "ok" line to expect.
    if (!call) continue;
    if (c.wantOp == "SelfUpdate") {
      const auto& got = call->Opts<core::SelfUpdateOpts>();
      EXPECT_EQ(got.Version, c.opts.Version);
      EXPECT_EQ(got.DryRun, c.opts.DryRun);
      EXPECT_EQ(got.DLHost, c.opts.DLHost);
    }
    EXPECT_EQ(run.out.text, "ok\n");
  }
}

TEST(SelfUpdateCommandTest, AFailedOperationIsTheCommandsError) {
  RecordingOperations ops;
  // A stage followed by a failure; --dry-run below lets the command reach the operation without
  // --yes.
  ops.events = {core::StageStarted{"resolve-version"},
                core::Failed{base::Error("core: resolving the release: dlhost: manifest: unexpected status 404")}};
  StringOutput out;
  base::Status s = cli::Run(base::Context::Background(), CommandTree(), {"self-update", "--dry-run"}, ops, out);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "core: resolving the release: dlhost: manifest: unexpected status 404");
  // Compared in full: the failure text is returned as the error and must not be printed to the
  // output as well.
  EXPECT_EQ(out.text, "==> resolve-version\n");
}

TEST(SelfUpdateCommandTest, HelpNamesTheDistributionHostAndEveryFlag) {
  const Tree tree = CommandTree();
  // Renders the page straight from the tree, without running a command.
  const std::string page = HelpPage(tree, tree.Rows()[tree.Find({"self-update"})]);
  // The --dl-host entry holds the variable's name after a dollar sign and the default address,
  // both filled in by fmt::format. Blanks inside each fragment pin the description column.
  for (const std::string want : {
           "--dl-host string   override the distribution host (default: $HOVREL_DLHOST or "
           "https://dl.hovrel.invalid); mainly for testing / mirror-pinning\n",
           "--dry-run          report whether an update is available without installing it\n",
           "--rollback         restore the binary replaced by the most recent self-update\n",
           "--to string        specific version to install, e.g. v0.6.1 (default: latest stable)\n",
           "-y, --yes              do not prompt for confirmation\n",
       }) {
    EXPECT_NE(page.find(want), std::string::npos) << want << "\nnot in:\n" << page;
  }
  const std::string root = HelpPage(tree, tree.Root());
  // The name is 11 characters in a 12-column field, so a single blank separates it from the
  // summary. Only the host is shown here, with the scheme cut off by hostOf.
  EXPECT_NE(root.find("\n  self-update Update hovrel itself from dl.hovrel.invalid\n"), std::string::npos) << root;
}

}  // namespace
}  // namespace hovrel::cli

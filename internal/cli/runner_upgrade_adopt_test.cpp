/*
 * Runs the runner upgrade and runner adopt command lines against recorded operations and compares
 * the refusal text or the option record that results. The two commands treat a missing --yes
 * differently: upgrade refuses, while adopt goes ahead with Apply false. runCLI takes the words
 * after the program name and hands back the status, the printed text and the calls made. A second
 * test pins help text down to its column spacing, so a reworded flag has to be changed here as
 * well.
 */
#include <gtest/gtest.h>

#include "internal/cli/commands.hpp"
#include "internal/cli/execute.hpp"
#include "internal/cli/fakes_test.hpp"
#include "internal/cli/parse.hpp"

namespace hovrel::cli {
namespace {

TEST(RunnerUpgradeAdoptCommandsTest, RefusalsAndTheOptionsEachCommandBuilds) {
  // A refusal row ends at wantErr and leaves the rest at defaults. An upgrade row fills upgrade
  // only; an adopt row passes {} for upgrade and then fills adopt.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string wantErr;  // empty: the operation is called
    std::string wantOp;
    core::RunnerUpgradeOpts upgrade;
    core::RunnerAdoptOpts adopt;
  };
  const std::string noYes = "hovrel runner upgrade is destructive; pass --yes to proceed";
  const std::vector<Case> cases = {
      {"upgrade without --yes", {"runner", "upgrade"}, noYes},
      {"upgrade with a version but without --yes", {"runner", "upgrade", "--to", "v2.2.0"}, noYes},
      {"an unknown flag is the parser's", {"runner", "upgrade", "--yes", "--force"}, "The following argument was not expected: --force"},
      {"upgrade to the latest", {"runner", "upgrade", "--yes"}, "", "UpgradeRunner", {.Version = ""}},
      {"upgrade to a version", {"runner", "upgrade", "-y", "--to", "v2.2.0"}, "", "UpgradeRunner",
       {.Version = "v2.2.0"}},
      {"adopt without --yes is a dry run", {"runner", "adopt"}, "", "AdoptRunner", {}, {}},
      {"a dry run may plan the rewrite", {"runner", "adopt", "--rewrite-unit"}, "", "AdoptRunner", {},
       {.Apply = false, .RewriteUnit = true}},
      {"adopt applied", {"runner", "adopt", "--yes"}, "", "AdoptRunner", {}, {.Apply = true}},
      {"adopt applied with the rewrite", {"runner", "adopt", "-y", "--rewrite-unit"}, "", "AdoptRunner", {},
       {.Apply = true, .RewriteUnit = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runCLI(c.args);
    if (!c.wantErr.empty()) {
      // Fatal, because error() may be read only when the status holds one.
      ASSERT_FALSE(r.status.has_value());
      EXPECT_EQ(r.status.error().Message(), c.wantErr);
      EXPECT_TRUE(r.calls.empty());
      EXPECT_EQ(r.out, "");
      continue;
    }
    ASSERT_TRUE(r.status.has_value()) << r.status.error().Message();
    // Guards the calls[0] reads below; a second call would be as wrong as none.
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].op, c.wantOp);
    // Opts has to be asked for the record type that belongs to the operation, so the branch
    // follows wantOp.
    if (c.wantOp == "UpgradeRunner") {
      EXPECT_EQ(r.calls[0].Opts<core::RunnerUpgradeOpts>().Version, c.upgrade.Version);
    } else {
      const auto& got = r.calls[0].Opts<core::RunnerAdoptOpts>();
      EXPECT_EQ(got.Apply, c.adopt.Apply);
      EXPECT_EQ(got.RewriteUnit, c.adopt.RewriteUnit);
    }
    EXPECT_EQ(r.out, "ok\n");
  }
}

TEST(RunnerUpgradeAdoptCommandsTest, HelpPages) {
  auto group = runCLI({"runner", "--help"});
  ASSERT_TRUE(group.status.has_value());
  // Command names are padded to 12 columns: upgrade is 7 letters and 5 blanks, adopt 5 letters and
  // 7 blanks.
  EXPECT_NE(group.out.find("  upgrade     Upgrade an already-installed Gitea Actions Runner\n"), std::string::npos)
      << group.out;
  EXPECT_NE(group.out.find("  adopt       Bring an existing hand-rolled Gitea Actions Runner under hovrel "
                           "management\n"),
            std::string::npos)
      << group.out;

  struct Case {
    std::vector<std::string> args;
    std::string opening;
    std::string flags;
  };
  // One row asks with a trailing --help, the other with a leading help word; both must give the
  // command's own page.
  const std::vector<Case> cases = {
      {{"runner", "upgrade", "--help"},
       "Upgrade an installed runner to the requested or the latest stable version:",
       "Usage:\n  hovrel runner upgrade [flags]\n\nFlags:\n"
       "  -h, --help        help for upgrade\n"
       "      --to string   specific version to upgrade to, e.g. v1.0.6 (default: latest stable)\n"
       "  -y, --yes         do not prompt for confirmation\n"},
      {{"help", "runner", "adopt"},
       "Adopt an existing runner (set up by hand, by another tool, or from before the",
       "Usage:\n  hovrel runner adopt [flags]\n\nFlags:\n"
       "  -h, --help           help for adopt\n"
       "      --rewrite-unit   replace a unit hovrel did not write with its own template, rendered from the "
       "live unit's own values — same filename, no renaming (default: such a unit is preserved as-is)\n"
       "  -y, --yes            apply the plan (default: dry-run — print the plan, change nothing)\n"},
  };
  for (const Case& c : cases) {
    // Shows "upgrade" for the first row but "runner" for the second, whose words start with help.
    SCOPED_TRACE(c.args[1]);
    auto r = runCLI(c.args);
    ASSERT_TRUE(r.status.has_value());
    EXPECT_TRUE(r.out.starts_with(c.opening)) << r.out;
    // The flag list must close the page, so text added after it fails here; text between opening
    // and usage is not compared.
    EXPECT_TRUE(r.out.ends_with(c.flags)) << r.out;
    EXPECT_TRUE(r.calls.empty());
  }
}

}  // namespace
}  // namespace hovrel::cli

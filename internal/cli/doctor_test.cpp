/*
 * Runs doctor command lines through the full command tree against recording operations, so no real
 * probe or fix touches the host. The first test checks which operation is called and with which
 * options, or that a refusal calls none. The second feeds in events or a start error and checks
 * the status that comes back. The last one pins the help text.
 */
#include <gtest/gtest.h>

#include "internal/cli/commands.hpp"
#include "internal/cli/execute.hpp"
#include "internal/cli/fakes_test.hpp"
#include "internal/cli/help.hpp"
#include "internal/cli/parse.hpp"

namespace hovrel::cli {
namespace {

// RequireYes joins this from the command path "hovrel doctor", the effect text in runDoctor and
// its default ending, so rewording any of the three breaks the refusal cases.
constexpr std::string_view kFixRefusal =
    "hovrel doctor --fix may install packages and write /etc/gitea/secrets.ini; pass --yes to proceed";

TEST(DoctorCommandTest, OptionsAndRefusals) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string wantErr;  // empty: the operation is called
    // wantOp and opts are left at their defaults in the refusal cases, where there is no call to
    // compare them with.
    std::string wantOp = "";
    core::DoctorOpts opts = {};
  };
  const std::vector<Case> cases = {
      {"plain", {"doctor"}, "", "Doctor"},
      {"flags passed unchanged, not validated",
       {"doctor", "--data-dir", "data", "--dl-host", " http://mirror "}, "", "Doctor",
       {.DataDir = "data", .DLHost = " http://mirror "}},
      {"--yes alone runs the plain doctor", {"doctor", "--yes"}, "", "Doctor"},
      {"extra words are ignored", {"doctor", "now"}, "", "Doctor"},
      {"--fix without --yes", {"doctor", "--fix"}, std::string(kFixRefusal)},
      {"--fix without --yes, whatever the other flags", {"doctor", "--fix", "--data-dir", "rel", "--dl-host", "x"},
       std::string(kFixRefusal)},
      {"--fix --yes", {"doctor", "--fix", "-y", "--data-dir", "/mnt/data", "--dl-host", "https://m.example/"}, "",
       "DoctorFix", {.DataDir = "/mnt/data", .DLHost = "https://m.example/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandRun run;
    const auto* call = RunExpectingOneCall(run, c.args, c.wantErr, c.wantOp);
    // Null means the expected refusal, or a mismatch that RunExpectingOneCall has already
    // reported; either way there are no options to compare.
    if (!call) continue;
    EXPECT_EQ(call->Opts<core::DoctorOpts>().DataDir, c.opts.DataDir);
    EXPECT_EQ(call->Opts<core::DoctorOpts>().DLHost, c.opts.DLHost);
  }
}

// The verdict is the exit status: a failed probe fails the command after its
// report; one that could not start fails it with the operation's error.
TEST(DoctorCommandTest, VerdictBecomesTheResult) {
  {
    RecordingOperations ops;
    // The warning has to reach the output although the run fails, and the error inside the closing
    // Failed event has to come back as the run's status.
    ops.events = {core::StageStarted{"systemd present"}, core::Warning{"FAIL: systemd is not running"},
                  core::Failed{base::Error("doctor: 0 pass, 0 warn, 1 fail, 0 skip — 1 blocker(s) found, see above")}};
    StringOutput out;
    base::Status s = cli::Run(base::Context::Background(), CommandTree(), {"doctor"}, ops, out);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), "doctor: 0 pass, 0 warn, 1 fail, 0 skip — 1 blocker(s) found, see above");
    EXPECT_NE(out.text.find("FAIL: systemd is not running"), std::string::npos);
  }
  {
    RecordingOperations ops;
    ops.startError = base::Error("core: DoctorFix requires a HostProber (wire one via Deps.HostProber)");
    StringOutput out;
    // --yes is needed here: without it the gate would refuse first and the start error would not
    // be reached.
    base::Status s = cli::Run(base::Context::Background(), CommandTree(), {"doctor", "--fix", "--yes"}, ops, out);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), "core: DoctorFix requires a HostProber (wire one via Deps.HostProber)");
  }
}

// The reachability default in the help is the one the probe uses.
TEST(DoctorCommandTest, FlagHelp) {
  Tree tree = CommandTree();
  const Command& doctor = tree.Rows().at(tree.Find({"doctor"}));
  EXPECT_EQ(doctor.Short, "Probe host prerequisites and report blockers");
  std::map<std::string, std::string> help;
  // A missing flag shows up as an empty string from the map's operator[], which fails the
  // comparison below. The expected URL is spelled out there, so a changed download constant is
  // noticed.
  for (const Flag& f : doctor.Flags) help[f.Name] = f.Help;
  EXPECT_EQ(help["dl-host"], "override the HTTPS reachability target (default https://dl.gitea.com/)");
}

}  // namespace
}  // namespace hovrel::cli

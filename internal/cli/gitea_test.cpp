/*
 * Runs the Gitea commands through the real command tree against a recorder in place of the core,
 * then compares what was recorded with what the arguments should give. Each table row is one
 * command line with either the refusal it must produce or the option record it must build. A row
 * that expects a refusal has no recorded call to compare, so its loop moves on to the next row.
 * Parser errors are kept in a test of their own, and the last test follows the context and the
 * events through one whole run.
 */
#include "internal/cli/gitea.hpp"

#include <gtest/gtest.h>

#include "internal/cli/commands.hpp"
#include "internal/cli/execute.hpp"
#include "internal/cli/fakes_test.hpp"
#include "internal/cli/parse.hpp"

namespace hovrel::cli {
namespace {

// The default paths with one or both directories replaced; an empty argument keeps the default. So
// pathsWith("/mnt/gitea", "") differs from DefaultPaths() in WorkDir alone, which is what
// --data-dir by itself must give.
core::Paths pathsWith(std::string workDir, std::string logDir) {
  core::Paths p = core::DefaultPaths();
  if (!workDir.empty()) p.WorkDir = std::move(workDir);
  if (!logDir.empty()) p.LogDir = std::move(logDir);
  return p;
}

// Compares field by field, so a failure names the member that differs. Paths that are absent and
// paths that equal the defaults count as different: absent means that neither directory flag was
// given.
void expectSameOpts(const core::InstallOpts& got, const core::InstallOpts& want) {
  EXPECT_EQ(got.Version, want.Version);
  EXPECT_EQ(got.RewriteUnit, want.RewriteUnit);
  // This must be fatal, because the comparisons below dereference both optionals. It ends only
  // this helper, so the calling loop still goes on with its remaining checks and rows.
  ASSERT_EQ(got.Paths.has_value(), want.Paths.has_value());
  if (want.Paths) {
    EXPECT_EQ(got.Paths->Binary, want.Paths->Binary);
    EXPECT_EQ(got.Paths->Config, want.Paths->Config);
    EXPECT_EQ(got.Paths->Secrets, want.Paths->Secrets);
    EXPECT_EQ(got.Paths->WorkDir, want.Paths->WorkDir);
    EXPECT_EQ(got.Paths->LogDir, want.Paths->LogDir);
  }
  const core::ServingOpts& g = got.Serving;
  const core::ServingOpts& w = want.Serving;
  EXPECT_EQ(g.Profile, w.Profile);
  EXPECT_EQ(g.Domain, w.Domain);
  EXPECT_EQ(g.ACMEEmail, w.ACMEEmail);
  EXPECT_EQ(g.AcceptTOS, w.AcceptTOS);
  EXPECT_EQ(g.HTTPSPort, w.HTTPSPort);
  EXPECT_EQ(g.CertFile, w.CertFile);
  EXPECT_EQ(g.KeyFile, w.KeyFile);
}

// One command line and its outcome. Refusal rows stop after wantErr and leave wantOp and want at
// their defaults.
struct Case {
  std::string name;
  std::vector<std::string> args;
  std::string wantErr;  // empty: the operation is called with want
  std::string wantOp;
  core::InstallOpts want;
};

// What install must build when --serving is absent: the profile is filled in rather than left
// empty. The upgrade row expects an empty profile instead, since upgrade takes no serving flags.
const core::ServingOpts kProxy{.Profile = "behind-proxy"};

// Besides the single rules, the rows pin the order in which they apply. Without --yes, a relative
// data directory and a bogus profile go unmentioned, because the confirmation is checked first.
// With "--data-dir data --log-dir log" the error names only --data-dir; the log directory is
// reported once the data directory passes.
TEST(GiteaCommandsTest, OptionsAndRefusals) {
  // Rows that expect a refusal over a path or a flag combination carry --yes, as they would
  // otherwise end at the confirmation. Missing pieces are not refused at this level: https-manual
  // with a relative certificate and no key is turned down for the path, not for the absent key.
  const std::vector<Case> cases = {
      {"install without --yes",
       {"gitea", "install"},
       "hovrel gitea install is destructive; pass --yes to proceed"},
      {"the confirmation is checked before anything else",
       {"gitea", "install", "--data-dir", "data", "--serving", "bogus"},
       "hovrel gitea install is destructive; pass --yes to proceed"},
      {"install with defaults", {"gitea", "install", "--yes"}, "", "InstallGitea",
       {.Serving = kProxy}},
      {"install with version and unit rewrite, extra words ignored",
       {"gitea", "install", "-y", "--to", "v1.26.1", "--rewrite-unit", "extra"},
       "",
       "InstallGitea",
       {.Version = "v1.26.1", .RewriteUnit = true, .Serving = kProxy}},
      {"install --flag=value", {"gitea", "install", "--yes=true", "--to=v1.25.0"}, "",
       "InstallGitea", {.Version = "v1.25.0", .Serving = kProxy}},
      {"data dir keeps the other default paths",
       {"gitea", "install", "--yes", "--data-dir", "/mnt/gitea"},
       "",
       "InstallGitea",
       {.Paths = pathsWith("/mnt/gitea", ""), .Serving = kProxy}},
      {"log dir alone",
       {"gitea", "install", "--yes", "--log-dir", "/mnt/log"},
       "",
       "InstallGitea",
       {.Paths = pathsWith("", "/mnt/log"), .Serving = kProxy}},
      {"relative data dir",
       {"gitea", "install", "--yes", "--data-dir", "data", "--log-dir", "log"},
       "--data-dir must be an absolute path, got \"data\""},
      {"relative log dir once the data dir passes",
       {"gitea", "install", "--yes", "--data-dir", "/d", "--log-dir", "log"},
       "--log-dir must be an absolute path, got \"log\""},
      {"ACME e-mail without a serving profile",
       {"gitea", "install", "--yes", "--acme-email", "a"},
       "--acme-email/--acme-tos/--https-port/--cert-file/--key-file are only meaningful with "
       "--serving https-acme or https-manual"},
      {"behind-proxy refuses a port",
       {"gitea", "install", "--yes", "--serving", "behind-proxy", "--https-port", "8443"},
       "--acme-email/--acme-tos/--https-port/--cert-file/--key-file are only meaningful with "
       "--serving https-acme or https-manual"},
      {"a domain alone is fine behind a proxy",
       {"gitea", "install", "--yes", "--domain", "git.example.com"},
       "",
       "InstallGitea",
       {.Serving = {.Profile = "behind-proxy", .Domain = "git.example.com"}}},
      {"https-acme refuses manual flags",
       {"gitea", "install", "--yes", "--serving", "https-acme", "--https-port", "8443"},
       "--https-port/--cert-file/--key-file belong to --serving https-manual; https-acme serves "
       "on the fixed 443/80 pair with an issued certificate"},
      {"https-acme with everything it needs",
       {"gitea", "install", "--yes", "--serving", "https-acme", "--domain", "git.example.com",
        "--acme-email", "ops@example.com", "--acme-tos"},
       "",
       "InstallGitea",
       {.Serving = {.Profile = "https-acme",
                    .Domain = "git.example.com",
                    .ACMEEmail = "ops@example.com",
                    .AcceptTOS = true}}},
      {"profile names are case-sensitive",
       {"gitea", "install", "--yes", "--serving", "HTTPS-ACME"},
       "unknown --serving profile \"HTTPS-ACME\" (want behind-proxy, https-acme or https-manual)"},
      {"https-manual refuses ACME consent",
       {"gitea", "install", "--yes", "--serving", "https-manual", "--acme-tos"},
       "--acme-email/--acme-tos belong to --serving https-acme"},
      {"https-manual relative certificate",
       {"gitea", "install", "--yes", "--serving", "https-manual", "--cert-file", "cert.pem"},
       "--cert-file must be an absolute path, got \"cert.pem\""},
      {"https-manual relative key",
       {"gitea", "install", "--yes", "--serving", "https-manual", "--cert-file", "/c.pem",
        "--key-file", "k.pem"},
       "--key-file must be an absolute path, got \"k.pem\""},
      {"https-manual complete",
       {"gitea", "install", "--yes", "--serving", "https-manual", "--domain", "d", "--https-port",
        "8443", "--cert-file", "/etc/ssl/c.pem", "--key-file", "/etc/ssl/k.pem"},
       "",
       "InstallGitea",
       {.Serving = {.Profile = "https-manual",
                    .Domain = "d",
                    .HTTPSPort = 8443,
                    .CertFile = "/etc/ssl/c.pem",
                    .KeyFile = "/etc/ssl/k.pem"}}},
      {"upgrade without --yes",
       {"gitea", "upgrade", "--to", "v1.26.1"},
       "hovrel gitea upgrade is destructive; pass --yes to proceed"},
      {"upgrade sets the version only",
       {"gitea", "upgrade", "--yes", "--to", "v1.26.1"},
       "",
       "UpgradeGitea",
       {.Version = "v1.26.1"}},
  };
  for (const Case& c : cases) {
    // The rows share the assertions below, so the trace is what tells which one failed.
    SCOPED_TRACE(c.name);
    // A new run for each row keeps calls and output of earlier rows out of the comparison.
    CommandRun run;
    const auto* call = RunExpectingOneCall(run, c.args, c.wantErr, c.wantOp);
    // Null means there is no call whose options could be read, as in the refusal rows.
    if (!call) continue;
    // Opts is asked for InstallOpts for upgrade as well, because both operations take the same
    // record.
    expectSameOpts(call->Opts<core::InstallOpts>(), c.want);
    EXPECT_EQ(run.out.text, "ok\n");
  }
}

// The command has one refusal more than install: it needs an https profile, so naming none and
// naming behind-proxy end in the same message. The order is confirmation, then flag combination,
// then profile. That is why --acme-tos without a profile reports the combination and not the
// missing profile.
TEST(GiteaCommandsTest, EnableHTTPSOptionsAndRefusals) {
  // There is no operation name here, unlike in Case, since every row that succeeds must reach
  // EnableHTTPS.
  struct HTTPSCase {
    std::string name;
    std::vector<std::string> args;
    std::string wantErr;
    core::EnableHTTPSOpts want;
  };
  // Shared by the two rows without an https profile, so their texts cannot drift apart.
  const std::string kProfileRefusal =
      "pass --serving https-acme or --serving https-manual — enable-https switches TO https";
  const std::vector<HTTPSCase> cases = {
      {"confirmation first, whatever the other flags",
       {"gitea", "enable-https", "--serving", "bogus", "--cert-file", "c"},
       "hovrel gitea enable-https restarts Gitea; pass --yes to proceed"},
      {"no profile", {"gitea", "enable-https", "--yes"}, kProfileRefusal},
      {"behind-proxy", {"gitea", "enable-https", "--yes", "--serving", "behind-proxy"}, kProfileRefusal},
      {"combination refusal before the profile refusal",
       {"gitea", "enable-https", "--yes", "--acme-tos"},
       "--acme-email/--acme-tos/--https-port/--cert-file/--key-file are only meaningful with "
       "--serving https-acme or https-manual"},
      {"relative key",
       {"gitea", "enable-https", "--yes", "--serving", "https-manual", "--cert-file", "/c",
        "--key-file", "k"},
       "--key-file must be an absolute path, got \"k\""},
      {"https-manual with consent",
       {"gitea", "enable-https", "-y", "--serving", "https-manual", "--cert-file", "/c.pem",
        "--key-file", "/k.pem", "--https-port", "8443", "--grant-caps"},
       "",
       {.Serving = {.Profile = "https-manual", .HTTPSPort = 8443, .CertFile = "/c.pem",
                    .KeyFile = "/k.pem"},
        .GrantCaps = true}},
      {"https-acme",
       {"gitea", "enable-https", "--yes", "--serving", "https-acme", "--domain", "g.example",
        "--acme-email", "o@example", "--acme-tos"},
       "",
       {.Serving = {.Profile = "https-acme", .Domain = "g.example", .ACMEEmail = "o@example",
                    .AcceptTOS = true}}},
  };
  for (const HTTPSCase& c : cases) {
    SCOPED_TRACE(c.name);
    CommandRun run;
    const auto* call = RunExpectingOneCall(run, c.args, c.wantErr, "EnableHTTPS");
    if (!call) continue;
    const auto& got = call->Opts<core::EnableHTTPSOpts>();
    // GrantCaps has no counterpart in InstallOpts, so the shared comparison cannot cover it.
    EXPECT_EQ(got.GrantCaps, c.want.GrantCaps);
    // Wrapping both serving records in otherwise default InstallOpts lets expectSameOpts compare
    // the seven serving fields; Version, RewriteUnit and Paths are then equal on both sides.
    core::InstallOpts g{.Serving = got.Serving}, w{.Serving = c.want.Serving};
    expectSameOpts(g, w);
  }
}

// adopt asks for no confirmation: without --yes the core only plans.
TEST(GiteaCommandsTest, AdoptOptions) {
  struct AdoptCase {
    std::string name;
    std::vector<std::string> args;
    // The default value stands for a dry run: Apply stays false unless -y or --yes is given.
    core::AdoptOpts want;
  };
  const std::vector<AdoptCase> cases = {
      {"dry run", {"gitea", "adopt"}, {}},
      {"relative template passed on as given",
       {"gitea", "adopt", "--emit-template", "app.ini.tmpl"},
       {.EmitTemplate = "app.ini.tmpl"}},
      {"everything",
       {"gitea", "adopt", "-y", "--unit", "--emit-template", "/etc/gitea/app.ini.tmpl"},
       {.Apply = true, .EmitTemplate = "/etc/gitea/app.ini.tmpl", .NormalizeUnit = true}},
  };
  for (const AdoptCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder starts empty for each row, which is what makes a count of exactly one call
    // meaningful below.
    RecordingOperations ops;
    StringOutput out;
    // The call is qualified because inside a TEST body the plain name Run finds the member of
    // testing::Test first.
    base::Status s = cli::Run(base::Context::Background(), CommandTree(), c.args, ops, out);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    // Fatal, because the next lines index the first call.
    ASSERT_EQ(ops.calls.size(), 1u);
    EXPECT_EQ(ops.calls[0].op, "AdoptGitea");
    const auto& got = ops.calls[0].Opts<core::AdoptOpts>();
    EXPECT_EQ(got.Apply, c.want.Apply);
    // The template path is compared as typed; "app.ini.tmpl" must arrive unchanged, although
    // install refuses relative directories.
    EXPECT_EQ(got.EmitTemplate, c.want.EmitTemplate);
    EXPECT_EQ(got.NormalizeUnit, c.want.NormalizeUnit);
  }
}

// These command lines fail in the parser, before any command runs. Only the fact of the refusal is
// checked, not its wording.
TEST(GiteaCommandsTest, ParserRefusals) {
  // The large port is 2^32 + 443, so keeping just its low 32 bits would leave a plausible 443; the
  // parse has to fail instead. The last two rows end in a flag that lacks its value.
  const std::vector<std::vector<std::string>> cases = {
      {"gitea", "install", "--yes", "--https-port", "abc"},
      {"gitea", "install", "--yes", "--https-port", "4294967739"},  // would wrap to 443
      {"gitea", "install", "--yes", "--bogus"},
      {"gitea", "upgrade", "--yes", "--data-dir", "/x"},  // install's flag, not upgrade's
      {"gitea", "install", "--to"},
      {"gitea", "adopt", "--emit-template"},
  };
  for (const auto& args : cases) {
    RecordingOperations ops;
    StringOutput out;
    base::Status s = cli::Run(base::Context::Background(), CommandTree(), args, ops, out);
    // The last word is enough to tell the rows apart in a failure message.
    EXPECT_FALSE(s.has_value()) << args.back();
    EXPECT_TRUE(ops.calls.empty());
    // The error is returned to the caller and not printed, so the output stays empty.
    EXPECT_EQ(out.text, "");
  }
}

// Follows one install from the context passed in to the exit status. Stages and warnings go to the
// command's output as they are rendered, while the failure comes back as the status and reaches
// the error output only through ExitStatus.
TEST(GiteaCommandsTest, TheOperationRunsUnderTheCommandContextAndItsEventsAreRendered) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  RecordingOperations ops;
  // Set before the run, as the recorder's operation hands these events to the command. They end in
  // Failed, which decides the status.
  ops.events = {core::StageStarted{"preflight"}, core::Warning{"install failed — rolling back"},
                core::Failed{base::Error("core: preflight: git not found")}};
  StringOutput out;
  StringOutput err;
  base::Status s = cli::Run(ctx, CommandTree(), {"gitea", "install", "--yes"}, ops, out);
  // The failure text is absent here; otherwise the user would see it twice, once in each output.
  EXPECT_EQ(out.text, "==> preflight\n    warning: install failed — rolling back\n");
  EXPECT_EQ(ExitStatus(s, err), 1);
  EXPECT_EQ(err.text, "error: core: preflight: git not found\n");

  ASSERT_EQ(ops.calls.size(), 1u);
  // Checked before and after cancel(): a context that was already done, or one unrelated to ctx,
  // would fail one of the two checks.
  EXPECT_FALSE(ops.calls[0].ctx.Done());
  cancel();
  EXPECT_TRUE(ops.calls[0].ctx.Done());
}

}  // namespace
}  // namespace hovrel::cli

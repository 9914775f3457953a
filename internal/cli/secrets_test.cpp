/*
 * Drives the secrets command lines from the raw words to either a refusal or one recorded
 * operation call, without touching a real Gitea. Refusal rows often break two rules at once, so
 * the message that comes back shows which check ran first. Accepted rows compare the option record
 * field by field. Further tests feed in a failing event stream and check the command tree and its
 * help pages. The expected messages are spelled out in full, so changing wording in the commands
 * means changing it here.
 */
#include <gtest/gtest.h>

#include "internal/base/gotext.hpp"

#include "internal/cli/commands.hpp"
#include "internal/cli/execute.hpp"
#include "internal/cli/fakes_test.hpp"
#include "internal/cli/help.hpp"
#include "internal/cli/parse.hpp"

namespace hovrel::cli {
namespace {

// Made up of the command path, the phrase runGenerate passes to RequireYes, and the default
// ending.
constexpr std::string_view kGenerateConfirm =
    "hovrel secrets generate writes /etc/gitea/secrets.ini; pass --yes to proceed";
// Ends differently from the generate message because runRotate supplies its own ending, which
// mentions --dry-run.
constexpr std::string_view kRotateConfirm =
    "hovrel secrets rotate restarts Gitea; pass --yes to proceed (or --dry-run, which needs no confirmation)";
// Single braces here, although the source of the message doubles them: formatting turns each pair
// into one.
constexpr std::string_view kTemplateRequired =
    "--template is required (the app.ini.tmpl with ${SECRET_KEY} placeholders)";

// The caller passes the word with its quotes already on, such as "\"JWT_SECRET \"", so the
// expected text shows that the trailing blank was neither trimmed nor lost.
std::string unknownType(std::string_view quoted) {
  return fmt::format(
      "unknown secret type {} (want one of SECRET_KEY, INTERNAL_TOKEN, JWT_SECRET, LFS_JWT_SECRET)", quoted);
}

// Every refusal comes before any operation starts, in the order confirmation,
// secret type, template, --var; the parser's own refusals come first of all.
TEST(SecretsCommandsTest, RefusalsInOrder) {
  // There is no field for an operation, since no row here may reach one.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string wantErr;
  };
  // Order is proved by rows with two faults. "confirmation before the type" lacks --yes and also
  // has a lower-case type, yet must report the confirmation. "type before the template" has an
  // unknown type and an empty template, and --dry-run carries it past the confirmation without
  // --yes. The last row omits --template altogether, which the parser refuses in its own words.
  const std::vector<Case> cases = {
      {"generate unconfirmed", {"secrets", "generate"}, std::string(kGenerateConfirm)},
      {"generate --force unconfirmed", {"secrets", "generate", "--force"}, std::string(kGenerateConfirm)},
      {"rotate unconfirmed", {"secrets", "rotate", "JWT_SECRET", "--template", "/t"},
       std::string(kRotateConfirm)},
      {"confirmation before the type", {"secrets", "rotate", "secret_key", "--template", "/t"},
       std::string(kRotateConfirm)},
      {"confirmation before the template", {"secrets", "rotate", "SECRET_KEY", "--template", ""},
       std::string(kRotateConfirm)},
      {"acknowledgements are no confirmation",
       {"secrets", "rotate", "SECRET_KEY", "--template", "/t", "--reencrypt", "--orphan-encrypted-data-i-understand",
        "--reencrypt-unverified-version-i-understand"},
       std::string(kRotateConfirm)},
      {"type in lower case", {"secrets", "rotate", "secret_key", "--yes", "--template", "/t"},
       unknownType("\"secret_key\"")},
      {"type with a blank", {"secrets", "rotate", "JWT_SECRET ", "-y", "--template", "/t"},
       unknownType("\"JWT_SECRET \"")},
      {"type before the template", {"secrets", "rotate", "TOKEN", "--dry-run", "--template", ""},
       unknownType("\"TOKEN\"")},
      {"empty template", {"secrets", "rotate", "SECRET_KEY", "--yes", "--template", ""},
       std::string(kTemplateRequired)},
      {"template before --var", {"secrets", "rotate", "SECRET_KEY", "--yes", "--template", "", "--var", "bad"},
       std::string(kTemplateRequired)},
      {"var without =", {"secrets", "rotate", "JWT_SECRET", "--yes", "--template", "/t", "--var", "DOMAIN"},
       "--var \"DOMAIN\": expected KEY=VALUE"},
      {"var twice",
       {"secrets", "rotate", "JWT_SECRET", "--yes", "--template", "/t", "--var", "A=1", "--var", "A=2"},
       "--var A supplied twice"},
      {"template flag missing", {"secrets", "rotate", "SECRET_KEY", "--yes"},
       "required flag(s) \"template\" not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = runCLI(c.args);
    // Must be fatal, as the next line reads error(), which is valid only for a failed status.
    ASSERT_FALSE(r.status.has_value());
    EXPECT_EQ(r.status.error().Message(), c.wantErr);
    // A refusal that came after the operation had started would leave a call behind.
    EXPECT_TRUE(r.calls.empty());
    EXPECT_EQ(r.out, "");
  }
  // The positional word is exactly one.
  for (std::vector<std::string> args : {std::vector<std::string>{"secrets", "rotate", "--yes", "--template", "/t"},
                                        {"secrets", "rotate", "SECRET_KEY", "JWT_SECRET", "--yes", "--template", "/t"}}) {
    // The first list has no type word and the second has two. Only the refusal is checked, not its
    // wording, and the list's length, 5 or 7, tells the two apart in a failure message.
    CommandResult r = runCLI(args);
    EXPECT_FALSE(r.status.has_value()) << args.size();
    EXPECT_TRUE(r.calls.empty());
  }
}

// Checks how flags turn into option records. Each block has its own scope and a fresh run, so
// recorded calls do not add up between them.
TEST(SecretsCommandsTest, OptionRecords) {
  {
    CommandResult r = runCLI({"secrets", "generate", "--yes"});
    ASSERT_TRUE(r.status.has_value()) << r.status.error().Message();
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].op, "GenerateSecrets");
    // Without --force the field must be false, so confirming alone never asks for an overwrite.
    EXPECT_FALSE(r.calls[0].Opts<core::SecretsGenerateOpts>().Force);
    EXPECT_EQ(r.out, "ok\n");
  }
  {
    CommandResult r = runCLI({"secrets", "generate", "--force", "-y"});
    ASSERT_TRUE(r.status.has_value()) << r.status.error().Message();
    ASSERT_EQ(r.calls.size(), 1u);
    // Also covers the short form -y, given after another flag.
    EXPECT_TRUE(r.calls[0].Opts<core::SecretsGenerateOpts>().Force);
  }
  {
    // Nothing is written, so nothing is confirmed; extra words are ignored.
    CommandResult r = runCLI({"secrets", "check", "now"});
    ASSERT_TRUE(r.status.has_value()) << r.status.error().Message();
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].op, "CheckSecrets");
    EXPECT_EQ(r.out, "ok\n");
  }

  // No error field is needed: every row must succeed and lead to one RotateSecret call.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    core::SecretsRotateOpts want;
  };
  // Fields left out of a wanted record keep their defaults, so the rows also check that flags not
  // given stay off. The row with every flag shows that a value may contain an equals sign or be
  // empty, and that confirming a dry run does not turn DryRun off.
  const std::vector<Case> cases = {
      {"dry run needs no confirmation",
       {"secrets", "rotate", "SECRET_KEY", "--dry-run", "--template", "/t"},
       {.Key = "SECRET_KEY", .TemplatePath = "/t", .DryRun = true}},
      {"plain rotation", {"secrets", "rotate", "LFS_JWT_SECRET", "--yes", "--template", "rel/app.ini.tmpl"},
       {.Key = "LFS_JWT_SECRET", .TemplatePath = "rel/app.ini.tmpl"}},
      // Which flag fits which secret is the operation's to judge, and so is a
      // --var named after a secret.
      {"every flag, for the operation to judge",
       {"secrets", "rotate", "JWT_SECRET", "-y", "--template", "/t", "--var", "INTERNAL_TOKEN=x", "--var",
        "DOMAIN=git.example.com=1", "--var", "EMPTY=", "--orphan-encrypted-data-i-understand", "--reencrypt",
        "--dry-run", "--reencrypt-unverified-version-i-understand"},
       {.Key = "JWT_SECRET",
        .TemplatePath = "/t",
        .Vars = {{"INTERNAL_TOKEN", "x"}, {"DOMAIN", "git.example.com=1"}, {"EMPTY", ""}},
        .OrphanAck = true,
        .Reencrypt = true,
        .DryRun = true,
        .ReencryptUnverifiedAck = true}},
      {"re-encryption", {"secrets", "rotate", "SECRET_KEY", "--reencrypt", "--yes", "--template", "/t"},
       {.Key = "SECRET_KEY", .TemplatePath = "/t", .Reencrypt = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = runCLI(c.args);
    ASSERT_TRUE(r.status.has_value()) << r.status.error().Message();
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].op, "RotateSecret");
    const auto& got = r.calls[0].Opts<core::SecretsRotateOpts>();
    EXPECT_EQ(got.Key, c.want.Key);
    EXPECT_EQ(got.TemplatePath, c.want.TemplatePath);
    EXPECT_EQ(got.Vars, c.want.Vars);
    EXPECT_EQ(got.OrphanAck, c.want.OrphanAck);
    // The rows that set only Reencrypt or only DryRun matter here: if those two were swapped, the
    // row with every flag would still pass, because both are true there.
    EXPECT_EQ(got.Reencrypt, c.want.Reencrypt);
    EXPECT_EQ(got.DryRun, c.want.DryRun);
    EXPECT_EQ(got.ReencryptUnverifiedAck, c.want.ReencryptUnverifiedAck);
    EXPECT_EQ(r.out, "ok\n");
  }
}

// A rotation's failure is the command's result, after the events before it.
TEST(SecretsCommandsTest, OperationFailureBecomesTheResult) {
  // Calls cli::Run directly, because the event list has to be set on the operations before the
  // run: one stage starts, then a failure ends it.
  RecordingOperations ops;
  ops.events = {core::StageStarted{"preflight"},
                core::Failed{base::Error("core: /etc/gitea/secrets.ini does not exist — run `hovrel secrets "
                                         "generate` first")}};
  StringOutput out;
  base::Status s = cli::Run(base::Context::Background(), CommandTree(),
                            {"secrets", "rotate", "INTERNAL_TOKEN", "--yes", "--template", "/t"}, ops, out);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(),
            "core: /etc/gitea/secrets.ini does not exist — run `hovrel secrets generate` first");
  // The stage line printed before the failure must survive; an error must not swallow earlier
  // progress.
  EXPECT_NE(out.text.find("==> preflight"), std::string::npos) << out.text;
}

// Checks the rows as data first, then the pages rendered from them.
TEST(SecretsCommandsTest, TreeAndHelp) {
  Tree tree = CommandTree();
  ASSERT_TRUE(tree.Check());
  const std::map<std::vector<std::string>, std::string> shorts = {
      {{"secrets"}, "Generate, check and rotate Gitea's managed secrets"},
      {{"secrets", "generate"}, "Generate fresh secrets and write them to /etc/gitea/secrets.ini"},
      {{"secrets", "check"}, "Verify that /etc/gitea/secrets.ini contains real values"},
      {{"secrets", "rotate"}, "Generate a fresh value for one secret and re-apply app.ini"},
  };
  for (const auto& [path, want] : shorts) {
    int i = tree.Find(path);
    // Find gives a negative index for an unknown path, so this must stop the test before Rows() is
    // indexed with it.
    ASSERT_GE(i, 0) << path.back();
    EXPECT_EQ(tree.Rows()[i].Short, want);
  }
  // Indexing without a check is fine for these two paths, since the loop above has already found
  // both.
  EXPECT_TRUE(tree.Rows()[tree.Find({"secrets"})].IsGroup());
  EXPECT_TRUE(tree.Rows()[tree.Find({"secrets", "check"})].Flags.empty());

  CommandResult r = runCLI({"secrets"});
  ASSERT_TRUE(r.status.has_value());
  EXPECT_TRUE(r.calls.empty());
  // The page lists subcommands alphabetically, although secretsCommands() declares generate before
  // check.
  EXPECT_NE(r.out.find("Available Commands:\n"
                       "  check       Verify that /etc/gitea/secrets.ini contains real values\n"
                       "  generate    Generate fresh secrets and write them to /etc/gitea/secrets.ini\n"
                       "  rotate      Generate a fresh value for one secret and re-apply app.ini\n"),
            std::string::npos)
      << r.out;
  // No words at all gives the root page. The leading newline in the wanted text ties the entry to
  // the start of a line.
  r = runCLI({});
  EXPECT_NE(r.out.find("\n  secrets     Generate, check and rotate Gitea's managed secrets\n"), std::string::npos)
      << r.out;

  r = runCLI({"secrets", "rotate", "--help"});
  ASSERT_TRUE(r.status.has_value());
  EXPECT_TRUE(r.calls.empty());
  // These fragments also cover the formatting of the rotate text: ${SECRET_KEY} shows the doubled
  // braces reduced, and 1.24 to 1.27 shows the range filled in. That range comes from the
  // secretcrypto constants, so changing them means changing this line. A Text flag is shown as
  // "string" and a TextList flag as "stringArray".
  for (const std::string want :
       {"Usage:\n  hovrel secrets rotate <TYPE> [flags]\n", "(${SECRET_KEY} and so on)",
        "--reencrypt is verified only for Gitea 1.24 to 1.27",
        "      --template string",
        "path to the app.ini.tmpl with ${SECRET_KEY}/${INTERNAL_TOKEN}/${JWT_SECRET}/${LFS_JWT_SECRET} "
        "placeholders (required)",
        "      --var stringArray", "  -y, --yes ", "confirm the destructive rotation + restart"}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  }
  r = runCLI({"help", "secrets", "generate"});
  ASSERT_TRUE(r.status.has_value());
  // Covers the other spelling, with help as the first word, and the unformatted generate text.
  for (const std::string want : {"'gitea generate secret <TYPE>'", "--force does exactly that",
                                 "overwrite an existing /etc/gitea/secrets.ini (invalidates every session, 2FA "
                                 "binding and OAuth grant)"}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  }
}

}  // namespace
}  // namespace hovrel::cli

/*
 * Tests the config commands at two levels. Whole command lines go through the command tree with a
 * RecordingOperations standing in for the real operations, which shows what would be executed and
 * with which options. The key splitter and the listing functions are also called directly, the
 * latter on a small catalog and an app.ini in a temporary directory. Expected texts are compared
 * in full, so a change to a message or to spacing has to be made here as well.
 */
#include "internal/cli/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/cli/commands.hpp"
#include "internal/cli/execute.hpp"
#include "internal/cli/fakes_test.hpp"
#include "internal/cli/parse.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::cli {
namespace {

struct Call {
  std::string op;  // empty: refused
  std::string err;
};

// Builds the complete command tree for each call, so required flags, short flags and argument
// counts are tested along with the handlers.
base::Status run(const std::vector<std::string>& args, RecordingOperations& ops, StringOutput& out) {
  return cli::Run(base::Context::Background(), CommandTree(), args, ops, out);
}

// Several cases break two rules at once and so fix which refusal wins. The "no confirmation" case
// also has a malformed --var, yet must report the missing --yes; the empty template, version and
// key cases also lack --yes, yet must report the empty argument.
TEST(ConfigCommandsTest, RefusalsComeBeforeAnyOperationInOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"empty template", {"config", "apply", "--template", ""}, "--template is required"},
      {"no confirmation",
       {"config", "apply", "--template", "t.tmpl", "--var", "bad"},
       "hovrel config apply rewrites /etc/gitea/app.ini and restarts gitea; pass --yes to "
       "proceed, or --dry-run to preview"},
      {"var twice", {"config", "apply", "--template", "t", "--var", "A=1", "--var", "A=2", "--yes"},
       "--var A supplied twice"},
      {"var without =", {"config", "apply", "--template", "t", "--var", "A", "--yes"},
       "--var \"A\": expected KEY=VALUE"},
      {"var with = first", {"config", "apply", "--template", "t", "--var", "=x", "--yes"},
       "--var \"=x\": expected KEY=VALUE"},
      {"missing template flag", {"config", "apply", "--yes"}, "required flag(s) \"template\" not set"},
      {"empty version", {"config", "sync-schema", "--version", ""},
       "--version is required (e.g. --version 1.26.2)"},
      {"sync without --yes", {"config", "sync-schema", "--version", "1.26.2"},
       "hovrel config sync-schema downloads ~50 MB; pass --yes to proceed"},
      {"set empty key", {"config", "set", "server.", "x", "--yes"},
       "first argument must be <section.KEY> or <KEY> (got empty key)"},
      {"set key checked before confirmation", {"config", "set", "", "x"},
       "first argument must be <section.KEY> or <KEY> (got empty key)"},
      {"set without confirmation", {"config", "set", "a.b", "c"},
       "hovrel config set rewrites /etc/gitea/app.ini and restarts gitea; pass --yes to proceed, "
       "or --dry-run to preview"},
      {"toggle empty key", {"config", "toggle", "security."},
       "argument must be <section.KEY> or <KEY> (got empty key)"},
      {"toggle without confirmation", {"config", "toggle", "security.INSTALL_LOCK"},
       "hovrel config toggle rewrites /etc/gitea/app.ini and restarts gitea; pass --yes to "
       "proceed, or --dry-run to preview"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each case keeps the check for no calls independent of earlier cases.
    RecordingOperations ops;
    StringOutput out;
    base::Status s = run(c.args, ops, out);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), c.wantErr);
    EXPECT_TRUE(ops.calls.empty());
  }
  // Wrong argument counts: one too few for set and toggle, one too many for get. The first two
  // carry --yes so that a missing confirmation cannot be the cause. The message is left open.
  for (std::vector<std::string> args : {std::vector<std::string>{"config", "set", "a.B", "--yes"},
                                        {"config", "toggle", "--yes"},
                                        {"config", "get", "a.b", "c.d"}}) {
    RecordingOperations ops;
    StringOutput out;
    EXPECT_FALSE(run(args, ops, out).has_value()) << args[1];
    EXPECT_TRUE(ops.calls.empty());
  }
}

// All runs share one recorder, so the index into ops.calls is the position of the run. Inserting a
// run shifts the indexes below it.
TEST(ConfigCommandsTest, OptionRecords) {
  RecordingOperations ops;
  StringOutput out;
  // "A=" covers an empty value, and "B=x=y,z" shows that neither a second "=" nor a comma splits
  // an entry. Giving --yes together with --dry-run must still leave DryRun set.
  ASSERT_TRUE(run({"config", "apply", "--template", "t.tmpl", "--var", "A=", "--var", "B=x=y,z",
                   "--dry-run", "--yes"},
                  ops, out));
  ASSERT_TRUE(run({"config", "apply", "--template", "t.tmpl", "-y"}, ops, out));
  ASSERT_TRUE(run({"config", "sync-schema", "--version", "v1.27.0", "--refresh", "-y"}, ops, out));
  // Passes without --yes because --dry-run is given, and shows that an empty value is a legal
  // argument.
  ASSERT_TRUE(run({"config", "set", "server.DOMAIN", "", "--dry-run"}, ops, out));
  ASSERT_TRUE(run({"config", "set", "RUN_MODE", "prod", "--yes"}, ops, out));
  ASSERT_TRUE(run({"config", "toggle", "a.b.c", "--yes"}, ops, out));
  // An ASSERT, since the lines below index up to calls[5] and must not run on a shorter list.
  ASSERT_EQ(ops.calls.size(), 6u);

  auto a = ops.calls[0].Opts<core::ApplyConfigOpts>();
  EXPECT_EQ(ops.calls[0].op, "ApplyConfig");
  EXPECT_EQ(a.TemplatePath, "t.tmpl");
  EXPECT_EQ(a.Vars, (std::map<std::string, std::string>{{"A", ""}, {"B", "x=y,z"}}));
  EXPECT_TRUE(a.DryRun);
  EXPECT_FALSE(a.AllowSecretsRewrite);
  auto a2 = ops.calls[1].Opts<core::ApplyConfigOpts>();
  EXPECT_FALSE(a2.DryRun);
  EXPECT_TRUE(a2.Vars.empty());

  EXPECT_EQ(ops.calls[2].op, "SyncSchema");
  EXPECT_EQ(ops.calls[2].Opts<core::SyncSchemaOpts>().Version, "v1.27.0");  // unchanged
  EXPECT_TRUE(ops.calls[2].Opts<core::SyncSchemaOpts>().Refresh);

  auto s = ops.calls[3].Opts<core::SetConfigKeyOpts>();
  EXPECT_EQ(ops.calls[3].op, "SetConfigKey");
  EXPECT_EQ(s.Section, "server");
  EXPECT_EQ(s.Key, "DOMAIN");
  EXPECT_EQ(s.Value, "");
  EXPECT_TRUE(s.DryRun);
  auto s2 = ops.calls[4].Opts<core::SetConfigKeyOpts>();
  // A reference without a dot must arrive with an empty section, not with a guessed one.
  EXPECT_EQ(s2.Section, "");
  EXPECT_EQ(s2.Key, "RUN_MODE");
  EXPECT_FALSE(s2.DryRun);

  auto t = ops.calls[5].Opts<core::ToggleConfigKeyOpts>();
  EXPECT_EQ(ops.calls[5].op, "ToggleConfigKey");
  EXPECT_EQ(t.Section, "a");
  // Only the first dot separates, so the rest of the reference stays in the key.
  EXPECT_EQ(t.Key, "b.c");
  EXPECT_FALSE(t.DryRun);
}

// A leading dot and no dot at all must give the same pair, both naming the headerless section.
TEST(ConfigCommandsTest, SplitKeyRef) {
  EXPECT_EQ(splitKeyRef("RUN_USER"), (std::pair<std::string, std::string>{"", "RUN_USER"}));
  EXPECT_EQ(splitKeyRef(".RUN_USER"), (std::pair<std::string, std::string>{"", "RUN_USER"}));
  EXPECT_EQ(splitKeyRef("server.DOMAIN"), (std::pair<std::string, std::string>{"server", "DOMAIN"}));
  EXPECT_EQ(splitKeyRef("a.b.c"), (std::pair<std::string, std::string>{"a", "b.c"}));
}

// The two texts are built to differ in chosen ways: DOMAIN is overridden, HTTP_PORT and HOST are
// absent, RUN_USER and INSTALL_LOCK equal their defaults, and the custom section is unknown to the
// catalog.
class ConfigGetTest : public ::testing::Test {
 protected:
  ConfigGetTest() {
    // Defaults come from commented and plain assignments alike. PASSWD is listed twice on purpose,
    // so that AllKeys can check that it is printed once.
    catalog_ = schema::Catalog::Build(
        "RUN_USER = git\n"
        "[server]\n"
        ";; The domain\n"
        ";DOMAIN = localhost\n"
        ";HTTP_PORT = 3000\n"
        "[database]\n"
        ";PASSWD =\n"
        ";HOST = 127.0.0.1:3306\n"
        ";PASSWD = \n"
        "[security]\n"
        ";SECRET_KEY =\n"
        ";INSTALL_LOCK = false\n",
        "1.27.0");
    // The custom keys are written out of alphabetical order, which lets the listing test see that
    // they are sorted.
    ini_ = root_.Write("app.ini",
                       "RUN_USER = git\n"
                       "[server]\nDOMAIN = git.example.org\n"
                       "[database]\nPASSWD = dbpass\n"
                       "[security]\nSECRET_KEY = sk\nINSTALL_LOCK = false\n"
                       "[custom]\nFOO = bar\nEMPTY =\nAPI_TOKEN = tok\n")
               .string();
  }

  // Folds success and failure into one string, so a table row can expect either the output or
  // "error: " and the message.
  std::string get(const std::string& section, const std::string& key, bool show) {
    auto doc = parseAppIni(ini_);
    EXPECT_TRUE(doc);
    StringOutput out;
    auto s = printSingleKey(out, *doc, catalog_, section, key, show);
    return s ? out.text : "error: " + s.error().Message();
  }
  // Parses the file anew on each call, which lets a test rewrite app.ini first and then list the
  // new content.
  std::string all(bool show) {
    auto doc = parseAppIni(ini_);
    StringOutput out;
    auto s = printAllKeys(out, *doc, catalog_, show);
    return s ? out.text : "error: " + s.error().Message();
  }

  // Keeps the directory for the length of one test. ini_ stores only the path, so it stays valid
  // when a test overwrites the file.
  testkit::TempDir root_;
  std::string ini_;
  schema::Catalog catalog_;
};

TEST_F(ConfigGetTest, SingleKey) {
  struct Case {
    std::string section, key;
    bool show;
    std::string want;
  };
  // API_TOKEN is masked although the catalog does not know it, so masking cannot depend on a
  // schema entry. FOO and EMPTY differ only in having a value, and only FOO gets a default suffix;
  // the line for EMPTY keeps its trailing space.
  const std::vector<Case> cases = {
      {"server", "DOMAIN", false, "git.example.org\n"},
      {"server", "DOMAIN", true, "[server] DOMAIN = git.example.org (default: localhost)\n"},
      {"server", "HTTP_PORT", false,
       "error: [server] HTTP_PORT not set in app.ini (use --show-defaults to show Gitea's default)"},
      {"server", "HTTP_PORT", true, "[server] HTTP_PORT = 3000 (default)\n"},
      {"", "RUN_USER", false, "git\n"},
      {"", "RUN_USER", true, "RUN_USER = git (default)\n"},
      {"security", "INSTALL_LOCK", true, "[security] INSTALL_LOCK = false (default)\n"},
      {"server", "NOPE", false, "error: [server] NOPE not found in app.ini or schema"},
      {"security", "SECRET_KEY", false, "********\n"},
      {"security", "SECRET_KEY", true, "[security] SECRET_KEY = ******** (default: )\n"},
      {"custom", "API_TOKEN", false, "********\n"},
      {"custom", "FOO", true, "[custom] FOO = bar (default: )\n"},
      {"custom", "EMPTY", true, "[custom] EMPTY = \n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get(c.section, c.key, c.show), c.want) << c.section << "." << c.key << " " << c.show;
  }
}

TEST_F(ConfigGetTest, AllKeys) {
  // HTTP_PORT and HOST are missing here because they are unset, RUN_USER and INSTALL_LOCK because
  // they match their defaults. The custom keys appear in both listings.
  EXPECT_EQ(all(false),
            "[server] DOMAIN = git.example.org (default: localhost)\n"
            "[database] PASSWD = ******** (default: )\n"
            "[security] SECRET_KEY = ******** (default: )\n"
            "[custom] API_TOKEN = ******** (default: )\n"
            "[custom] EMPTY = \n"
            "[custom] FOO = bar (default: )\n");
  // Every schema key once, even one the example file lists twice.
  EXPECT_EQ(all(true),
            "RUN_USER = git (default)\n"
            "[server] DOMAIN = git.example.org (default: localhost)\n"
            "[server] HTTP_PORT = 3000 (default)\n"
            "[database] PASSWD = ******** (default: )\n"
            "[database] HOST = 127.0.0.1:3306 (default)\n"
            "[security] SECRET_KEY = ******** (default: )\n"
            "[security] INSTALL_LOCK = false (default)\n"
            "[custom] API_TOKEN = ******** (default: )\n"
            "[custom] EMPTY = \n"
            "[custom] FOO = bar (default: )\n");
}

// app.ini is git's: an APP_NAME that writes the clipboard (OSC 52) or
// rings the bell reaches root's terminal escaped, one key to a line.
TEST_F(ConfigGetTest, ControlCharactersInValuesAreEscaped) {
  // Each hex escape in these literals is followed by a character that is not a hex digit;
  // otherwise the compiler would take it into the escape. The second key has a control sequence in
  // its name, so names are covered as well as values.
  root_.Write("app.ini",
              "APP_NAME = x\x1b]52;c;aGk=\x07y\x1b[2K\r\u009b\n"
              "[custom]\nK\x1b[31m = v\tw\n");
  RecordingOperations ops;
  ops.configPath = ini_;
  StringOutput out;
  ASSERT_TRUE(run({"config", "get", "APP_NAME"}, ops, out));
  // The bare form has to be escaped too. The doubled backslashes stand for single ones in the
  // output, so the bell shows as a backslash and "a".
  EXPECT_EQ(out.text, "x\\x1b]52;c;aGk=\\ay\\x1b[2K\\r\\u009b\n");
  // Only two lines are expected: every catalog key is now absent from app.ini and therefore hidden
  // as a default.
  EXPECT_EQ(all(false), "APP_NAME = x\\x1b]52;c;aGk=\\ay\\x1b[2K\\r\\u009b (default: )\n"
                        "[custom] K\\x1b[31m = v\\tw (default: )\n");
}

TEST_F(ConfigGetTest, CommandReadsTheCoresAppIniAndReportsAMissingFile) {
  RecordingOperations ops;
  ops.configPath = ini_;
  StringOutput out;
  ASSERT_TRUE(run({"config", "get", "custom.FOO"}, ops, out));
  EXPECT_EQ(out.text, "bar\n");
  // Reading the configuration must not count as an operation, even though the path was obtained
  // from ops.
  EXPECT_TRUE(ops.calls.empty());

  const std::string missing = root_.Path("missing.ini").string();
  auto s = run({"config", "get", "--path", missing}, ops, out);
  ASSERT_FALSE(s);
  // The path appears twice because parseAppIni puts its own "open" prefix before a reader error
  // that already names the file.
  EXPECT_EQ(s.error().Message(), "open " + missing + ": open " + missing + ": no such file or directory");

  // A FIFO where app.ini should be fails at once instead of hanging the read.
  const std::string fifo = root_.Path("fifo.ini").string();
  // Nothing ever opens the other end, so an ordinary blocking open for reading would wait forever
  // and stall the test run.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  s = run({"config", "get", "--path", fifo}, ops, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "open " + fifo + ": open " + fifo + ": not a regular file");

  // With output failing from the first write, printAllKeys has to return the error. The parsed
  // document is a temporary that lives until the end of the full expression, long enough for the
  // call.
  StringOutput fails;
  fails.FailFrom(0);
  EXPECT_FALSE(printAllKeys(fails, *parseAppIni(ini_), catalog_, true));
}

}  // namespace
}  // namespace hovrel::cli

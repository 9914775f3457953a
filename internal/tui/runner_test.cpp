/*
 * Plays keys and messages through the harness driver and checks the runner screens by what they
 * draw, the phase they are in and the operation calls they record. Most tests open a screen, walk
 * the executor list by counting key presses, fill the form and press Enter. They therefore depend
 * on the executor order host, docker, docker-rootless, podman, dind-rootless, and on the field
 * order of each form. Options are read either from CollectOpts, which leaves the screen open, or
 * from the last recorded call once the progress screen has replaced the form.
 */
#include "internal/tui/runner.hpp"

#include <gtest/gtest.h>

#include "internal/tui/menu.hpp"
#include "internal/tui/testscreens_test.hpp"

namespace hovrel::tui {
namespace {

// Distinctive enough that finding it in any output means the token itself was shown.
const std::string kSentinel = "S3NTINEL-tok-9f2c";

struct RunnerFrame : Harness, ::testing::Test {
  void open(ScreenID id) {
    drv.Start();
    drv.Send(NavigateMsg{id});
  }
  // Tabs to a field and replaces its text. The form must belong to the current screen, since the
  // keys go to whatever screen the driver shows.
  void fill(const RunnerForm& f, int field, const std::string& text) {
    // Eight presses are more than enough: the largest form has seven fields and the focus wraps,
    // so six tabs reach any of them.
    for (int i = 0; i < 8 && f.Focused() != field; ++i) drv.Key("tab");
    // A failed assertion returns from this helper only, not from the test that called it.
    ASSERT_EQ(f.Focused(), field);
    // Clears what an earlier case left behind; without it the new text would be added to the old.
    drv.Key("ctrl+u");
    drv.Type(text);
  }
};

TEST_F(RunnerFrame, SubMenuReachesTheRegisterScreen) {
  drv.Start();
  drv.Key("down");
  drv.Key("enter");
  auto* m = Current<SubMenuScreen>();
  ASSERT_NE(m, nullptr);
  // Up leaves the cursor at the top entry, so the following down and Enter open the one after it.
  drv.Key("up");
  EXPECT_EQ(m->Cursor(), 0);
  drv.Key("down");
  drv.Key("enter");
  EXPECT_NE(Current<RunnerRegisterScreen>(), nullptr);
}

TEST_F(RunnerFrame, InstallLoadsVersionsOnlyAfterAnExecutor) {
  ops.runnerVersions = std::vector<runner::Version>{"v0.2.11", "v0.2.10"};
  open(ScreenID::RunnerInstall);
  auto* s = Current<RunnerInstallScreen>();
  ASSERT_NE(s, nullptr);
  // A baseline, so that the later comparison sees only ticks added by the install screen.
  const size_t ticks = drv.PendingTicks();
  EXPECT_EQ(ops.CountOf("ListRunnerVersions"), 0u);
  EXPECT_TRUE(drv.View().find("Pick an executor mode:") != std::string::npos);
  EXPECT_NE(drv.View().find("\n↑/↓ to choose; Enter to continue; Esc to back out.\n"), std::string::npos);
  // Four steps from host reach dind-rootless, which is listed but refused: the phase must stay and
  // nothing may be loaded.
  for (int i = 0; i < 4; ++i) drv.Key("down");
  drv.Key("enter");
  EXPECT_EQ(s->CurrentStep(), RunnerInstallScreen::Phase::Executor);
  EXPECT_NE(drv.View().find("ERROR: dind-rootless: not implemented yet — pick another mode"), std::string::npos);
  EXPECT_EQ(ops.CountOf("ListRunnerVersions"), 0u);
  EXPECT_EQ(drv.PendingTicks(), ticks) << "no spinner before an executor is picked";
  // Three steps up from index 4 land on index 1, docker.
  drv.Key("up");
  drv.Key("up");
  drv.Key("up");
  drv.Key("enter");
  EXPECT_EQ(s->Executor(), "docker");
  // Exactly one listing, started by the pick and not by opening the screen.
  EXPECT_EQ(ops.CountOf("ListRunnerVersions"), 1u);
  EXPECT_NE(drv.View().find("Install runner — executor: docker\n\nPick a version:"), std::string::npos);
}

TEST_F(RunnerFrame, InstallFormTable) {
  struct Case {
    std::string data;
    // Empty for a case that must start the operation.
    std::string err;
    // No value means that the options must carry no paths at all.
    std::optional<std::string> workDir;
  };
  for (const Case& c : std::vector<Case>{{"", "", std::nullopt},
                                         {"  /srv/runner ", "", "/srv/runner"},
                                         {"srv/runner", "data dir must be an absolute path", std::nullopt}}) {
    SCOPED_TRACE(c.data);
    // The recorded calls outlast a case, so they are dropped here to let the counts below cover
    // this case alone.
    ops.calls.clear();
    open(ScreenID::RunnerInstall);
    // Three steps from host reach podman.
    for (int i = 0; i < 3; ++i) drv.Key("down");
    drv.Key("enter");  // podman
    drv.Key("enter");  // latest stable
    auto* s = Current<RunnerInstallScreen>();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->CurrentStep(), RunnerInstallScreen::Phase::Form);
    EXPECT_NE(drv.View().find("Install Runner — executor: podman, version: (latest stable)\n\n"), std::string::npos);
    // With a single field, each focus key must leave it focused instead of moving away or typing
    // into it.
    for (const char* k : {"up", "down", "tab", "shift+tab"}) {
      drv.Key(k);
      EXPECT_TRUE(s->DataFocused()) << k;
    }
    drv.Type(c.data);
    drv.Key("enter");
    if (!c.err.empty()) {
      EXPECT_EQ(s->ValErr(), c.err);
      EXPECT_EQ(ops.CountOf("InstallRunner"), 0u);
      EXPECT_NE(drv.View().find(RenderError(c.err)), std::string::npos);
      // A refused path leaves the form open, so there is no progress screen or recorded call to
      // inspect.
      continue;
    }
    ASSERT_EQ(ops.CountOf("InstallRunner"), 1u);
    auto* p = Current<OpProgressScreen>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Title(), "hovrel — Runner install (podman) DONE");
    const core::RunnerInstallOpts o = ops.Calls().back().Opts<core::RunnerInstallOpts>();
    // The latest stable choice travels as an empty version, although the form shows words for it.
    EXPECT_EQ(o.Version, "");
    EXPECT_EQ(o.Executor, "podman");
    EXPECT_FALSE(o.RewriteUnit);
    ASSERT_EQ(o.Paths.has_value(), c.workDir.has_value());
    if (c.workDir) {
      // Only the work directory may differ from the defaults.
      const core::RunnerPaths d = core::DefaultRunnerPaths();
      EXPECT_EQ(o.Paths->WorkDir, *c.workDir);
      EXPECT_EQ(o.Paths->Binary, d.Binary);
      EXPECT_EQ(o.Paths->LogDir, d.LogDir);
    }
    drv.Key("x");
  }
}

// When the listing fails, the picker takes a typed version instead, and that text must reach the
// operation unchanged.
TEST_F(RunnerFrame, InstallAfterAFailedListTakesATypedVersion) {
  ops.runnerVersions = base::Error("runner releases: connection refused");
  open(ScreenID::RunnerInstall);
  drv.Key("enter");
  EXPECT_NE(drv.View().find("Couldn't load the version list:"), std::string::npos);
  drv.Type("v0.2.11");
  // The first Enter accepts the typed version, and the second submits the form with the data field
  // left empty.
  drv.Key("enter");
  drv.Key("enter");
  ASSERT_EQ(ops.CountOf("InstallRunner"), 1u);
  EXPECT_EQ(ops.Calls().back().Opts<core::RunnerInstallOpts>().Version, "v0.2.11");
  // The cursor was never moved, so the first executor is the one used.
  EXPECT_EQ(ops.Calls().back().Opts<core::RunnerInstallOpts>().Executor, "host");
}

TEST_F(RunnerFrame, RegisterTable) {
  struct Case {
    std::string name;
    std::vector<std::string> fields;  // instance, token, name, labels, data
    std::string err;
  };
  // The cases follow the order of the checks, and each later one passes those before it. The blank
  // instance and blank token show that trimming comes first, and the capital scheme that the
  // prefix test is case-sensitive.
  const std::vector<Case> cases = {
      {"empty", {"", "", "", "", ""}, "instance URL is required"},
      {"blank instance", {"   ", "t", "", "", ""}, "instance URL is required"},
      {"no scheme", {"git.x.org", "t", "", "", ""}, "instance must start with http:// or https://"},
      {"other scheme", {"ftp://git.x.org", "t", "", "", ""}, "instance must start with http:// or https://"},
      {"capital scheme", {"HTTPS://git.x.org", "t", "", "", ""}, "instance must start with http:// or https://"},
      {"no token", {"https://git.x.org", " ", "", "", ""}, "registration token is required"},
      {"relative data", {"http://g", "t", "", "", "var/lib"}, "data dir must be an absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(ScreenID::RunnerRegister);
    auto* s = Current<RunnerRegisterScreen>();
    ASSERT_NE(s, nullptr);
    for (int f = 0; f < 5; ++f) fill(s->Form(), f, c.fields[f]);
    drv.Key("enter");
    EXPECT_EQ(s->Form().ValErr, c.err);
    // The same pointer means that the failed submit neither left the screen nor rebuilt it.
    EXPECT_EQ(Current<RunnerRegisterScreen>(), s);
  }

  open(ScreenID::RunnerRegister);
  auto* s = Current<RunnerRegisterScreen>();
  fill(s->Form(), 0, " https://git.x.org ");
  fill(s->Form(), 1, kSentinel);
  // Called without pressing Enter, which would start the operation and replace the screen while
  // more fields are still to be filled.
  base::Result<RunnerRegisterForm> o = s->CollectOpts();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Instance, "https://git.x.org");
  EXPECT_EQ(o->Token, kSentinel);
  EXPECT_EQ(o->Name, "");
  EXPECT_EQ(o->Labels, "");
  // The form has no field for Force, so it must keep its default.
  EXPECT_FALSE(o->Force);
  // An empty data field leaves Paths unset rather than filled with defaults.
  EXPECT_FALSE(o->Paths);
  fill(s->Form(), 2, "r1");
  fill(s->Form(), 3, "ubuntu-22.04:host");
  fill(s->Form(), 4, "/srv/r");
  o = s->CollectOpts();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Name, "r1");
  EXPECT_EQ(o->Labels, "ubuntu-22.04:host");
  ASSERT_TRUE(o->Paths);
  EXPECT_EQ(o->Paths->WorkDir, "/srv/r");
  EXPECT_EQ(o->Paths->Binary, core::DefaultRunnerPaths().Binary);
  EXPECT_EQ(o->Paths->LogDir, core::DefaultRunnerPaths().LogDir);
}

TEST_F(RunnerFrame, RegisterFocusWrapsAndViewIsExact) {
  open(ScreenID::RunnerRegister);
  auto* s = Current<RunnerRegisterScreen>();
  EXPECT_EQ(s->Form().Focused(), 0);
  // Backwards from the first of five fields wraps to index 4, and the tab after it wraps back to
  // 0.
  drv.Key("shift+tab");
  EXPECT_EQ(s->Form().Focused(), 4);
  drv.Key("tab");
  EXPECT_EQ(s->Form().Focused(), 0);
  // Up and down must cancel out across the same wrap.
  drv.Key("up");
  drv.Key("down");
  EXPECT_EQ(s->Form().Focused(), 0);
  // The focused row begins with "> " and the others with two spaces, so the markers are checked
  // together with the labels.
  const std::string v = s->View();
  EXPECT_TRUE(v.starts_with("Register the runner with a Gitea instance.\n"
                            "Get a token from: Site Admin → Runners → Create new runner\n"
                            "(or Org / Repo Settings → Runners).\n\n> Instance URL:   "));
  EXPECT_NE(v.find("\n  Token:          "), std::string::npos);
  EXPECT_NE(v.find("\n  Data dir (opt): "), std::string::npos);
  EXPECT_TRUE(v.ends_with("\n\nSame flow as `hovrel runner register --instance ... --token ... --yes`.\n"
                          "\nTab/Shift-Tab to switch field; Enter to register; Esc to back out.\n"));
}

TEST_F(RunnerFrame, ReconfigureTable) {
  open(ScreenID::RunnerReconfigure);
  auto* s = Current<RunnerReconfigureScreen>();
  ASSERT_NE(s, nullptr);
  // The executor list takes no text; that changes only in the form phase.
  EXPECT_FALSE(s->CapturesText());
  EXPECT_TRUE(drv.View().find("Reconfigure: switch executor mode on an existing runner.\n\nPick an executor mode:") !=
              std::string::npos);
  for (int i = 0; i < 4; ++i) drv.Key("down");
  drv.Key("enter");
  EXPECT_EQ(s->CurrentStep(), RunnerReconfigureScreen::Phase::Executor);
  EXPECT_NE(drv.View().find("ERROR: dind-rootless: not implemented yet"), std::string::npos);
  // Two steps up from dind-rootless, index 4, reach docker-rootless at index 2.
  drv.Key("up");
  drv.Key("up");
  drv.Key("enter");
  ASSERT_EQ(s->CurrentStep(), RunnerReconfigureScreen::Phase::Form);
  EXPECT_EQ(s->Form().Focused(), 0);
  EXPECT_NE(drv.View().find("Reconfigure to executor: docker-rootless\n\n"
                            "A fresh registration token is required; old ones are usually single-use.\n\n"
                            "> Instance URL:    "),
            std::string::npos);
  // This form has seven fields, so going back from the first gives index 6.
  drv.Key("shift+tab");
  EXPECT_EQ(s->Form().Focused(), 6);
  drv.Key("tab");
  EXPECT_EQ(s->Form().Focused(), 0);

  struct Case {
    std::string name;
    std::vector<std::string> fields;  // instance, token, name, labels, data, binary, admin
    std::string err;
  };
  // With both paths relative the data directory is reported; the binary error needs a valid data
  // directory first.
  const std::vector<Case> cases = {
      {"empty", {"", "", "", "", "", "", ""}, "instance URL is required"},
      {"no token", {"http://g", "", "", "", "", "", ""}, "registration token is required"},
      {"both relative", {"http://g", "t", "", "", "d", "b", ""}, "data dir must be an absolute path"},
      {"relative binary", {"http://g", "t", "", "", "/d", "b", ""}, "binary must be an absolute path"},
  };
  // All cases run on one screen, since a failed submit keeps it open; filling every field, even
  // with empty text, wipes the case before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int f = 0; f < 7; ++f) fill(s->Form(), f, c.fields[f]);
    drv.Key("enter");
    EXPECT_EQ(s->Form().ValErr, c.err);
    EXPECT_EQ(Current<RunnerReconfigureScreen>(), s);
  }
  struct OkCase {
    std::vector<std::string> fields;
    std::optional<core::RunnerPaths> paths;
  };
  const core::RunnerPaths d = core::DefaultRunnerPaths();
  // Both expectations start as full defaults, because one overridden path is enough to make the
  // form send a complete record.
  core::RunnerPaths onlyBinary = d, both = d;
  onlyBinary.Binary = "/opt/r";
  both.Binary = "/opt/r";
  both.WorkDir = "/srv/r";
  for (const OkCase& c : std::vector<OkCase>{{{"https://g", "t", "", "", "", "", ""}, std::nullopt},
                                             {{"https://g", "t", "n", "l", "", "/opt/r", "a"}, onlyBinary},
                                             {{"https://g", "t", "n", "l", "/srv/r", "/opt/r", "a"}, both}}) {
    for (int f = 0; f < 7; ++f) fill(s->Form(), f, c.fields[f]);
    // Read directly, without Enter: a successful submit would replace the screen that the
    // remaining cases still use.
    base::Result<RunnerReconfigureForm> o = s->CollectOpts();
    ASSERT_TRUE(o);
    EXPECT_EQ(o->Executor, "docker-rootless");
    EXPECT_EQ(o->Instance, c.fields[0]);
    EXPECT_EQ(o->Token, c.fields[1]);
    EXPECT_EQ(o->Name, c.fields[2]);
    EXPECT_EQ(o->Labels, c.fields[3]);
    EXPECT_EQ(o->AdminToken, c.fields[6]);
    ASSERT_EQ(o->Paths.has_value(), c.paths.has_value());
    if (c.paths) {
      EXPECT_EQ(o->Paths->WorkDir, c.paths->WorkDir);
      EXPECT_EQ(o->Paths->Binary, c.paths->Binary);
      EXPECT_EQ(o->Paths->LogDir, c.paths->LogDir);
    }
  }
}

// A token typed into a secret field reaches the options and nothing shown:
// not the rows, not an error line, not the progress screen, not what a quit
// prints.
TEST_F(RunnerFrame, TokensAreNeverShown) {
  // Looks at both the drawn view and the printed output, and names the stage that leaked when it
  // fails.
  auto check = [&](const std::string& where) {
    EXPECT_EQ(drv.View().find(kSentinel), std::string::npos) << where;
    EXPECT_EQ(printed.find(kSentinel), std::string::npos) << where;
  };
  open(ScreenID::RunnerRegister);
  auto* reg = Current<RunnerRegisterScreen>();
  fill(reg->Form(), 1, kSentinel);
  // The search matches part of a longer run, so this asks for at least sixteen asterisks for the
  // seventeen-character token. It also proves that the text was entered, without which the checks
  // for its absence would mean little.
  EXPECT_NE(drv.View().find("Token:          > " + std::string(kSentinel.size() - 1, '*')), std::string::npos);
  check("register rows");
  // The instance is still empty, so this brings up the error line with the token already typed.
  drv.Key("enter");
  check("register error");
  ASSERT_TRUE(reg->CollectOpts().error().Message() == "instance URL is required");
  fill(reg->Form(), 0, "https://g");
  ASSERT_EQ(reg->CollectOpts()->Token, kSentinel);
  drv.Key("enter");
  ASSERT_NE(Current<OpProgressScreen>(), nullptr);
  ASSERT_EQ(ops.CountOf("RegisterRunner"), 1u);
  // The real token must still reach the operation; hiding it is a matter of display only.
  EXPECT_EQ(ops.Calls().back().Opts<core::RunnerRegisterOpts>().Token, kSentinel);
  check("register progress");
  drv.Key("x");

  drv.Send(NavigateMsg{ScreenID::RunnerReconfigure});
  auto* rec = Current<RunnerReconfigureScreen>();
  // Picks host, the entry under the cursor, to get to the form.
  drv.Key("enter");
  fill(rec->Form(), 1, kSentinel);
  // The admin value contains the first token's text, so one search catches a leak of either.
  fill(rec->Form(), 6, kSentinel + "-admin");
  check("reconfigure rows");
  fill(rec->Form(), 0, "https://g");
  // A relative directory forces an error while both secrets are filled in.
  fill(rec->Form(), 4, "rel");
  drv.Key("enter");
  check("reconfigure error");
  // Emptying the field both clears the way for the submit and explains why no paths are expected
  // in the sent options.
  fill(rec->Form(), 4, "");
  ASSERT_EQ(rec->CollectOpts()->AdminToken, kSentinel + "-admin");
  drv.Key("enter");
  ASSERT_NE(Current<OpProgressScreen>(), nullptr);
  ASSERT_EQ(ops.CountOf("ReconfigureRunner"), 1u);
  const core::RunnerReconfigureOpts sent = ops.Calls().back().Opts<core::RunnerReconfigureOpts>();
  EXPECT_EQ(sent.Executor, "host");
  EXPECT_EQ(sent.Instance, "https://g");
  EXPECT_EQ(sent.Token, kSentinel);
  EXPECT_EQ(sent.AdminToken, kSentinel + "-admin");
  EXPECT_FALSE(sent.Paths.has_value());
  EXPECT_NE(drv.View().find("Runner reconfigure (host)"), std::string::npos);
  check("reconfigure progress");
  // Quitting may print something of its own, so the output is searched once more afterwards.
  drv.Key("ctrl+c");
  check("quit");
}

}  // namespace
}  // namespace hovrel::tui

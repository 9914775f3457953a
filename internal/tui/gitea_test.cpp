/*
 * Drives GiteaConfirmScreen over recording operations instead of a real host, and checks its
 * fields, its rendered text and the options it launches an install with. Most tests use a fixture
 * whose open() runs the screen's start-up commands but holds back the version list and the
 * inspection, so a test decides when either arrives. Keys then go straight to the screen, and a
 * launch shows up as a next screen plus a recorded InstallGitea call. Inspection data has to be
 * set before open(), because the message is built there. The last test runs the flow through the
 * whole frame.
 */
#include "internal/tui/gitea.hpp"

#include <gtest/gtest.h>

#include "internal/tui/testscreens_test.hpp"

namespace hovrel::tui {
namespace {

using Phase = GiteaConfirmScreen::Phase;

// A live install whose paths differ from the defaults, so a field filled from the inspection can't
// be mistaken for a default. UnitOurs is false to bring up the line about the hand-written unit.
// The version has no leading "v"; the view is expected to show it as v1.22.0.
core::GiteaInspection liveInstall() {
  core::GiteaInspection i;
  i.BinaryPresent = true;
  i.UnitPresent = true;
  i.UnitOurs = false;
  i.ConfigPresent = true;
  i.BinaryVersion = "1.22.0";
  i.ConfigPath = "/srv/etc/app.ini";
  i.WorkDir = "/srv/gitea";
  i.LogDir = "/srv/log";
  return i;
}

// The screen without the frame, its commands run by hand so that the
// inspection can arrive in any step.
struct GiteaScreen : ::testing::Test {
  // Declared before env, which stores its address: members are initialised in declaration order.
  testkit::RecordingOperations ops;
  Env env{DefaultKeys(), &ops, nullptr, base::Context::Background()};
  std::unique_ptr<GiteaConfirmScreen> s;
  Msg list, inspected;
  std::unique_ptr<Screen> next;

  // Starts over with a new screen and overwrites both held messages. The checks rely on Init
  // yielding the version list first and the inspection second. A failed ASSERT in a helper like
  // this one returns from the helper alone, and the calling test goes on.
  void open() {
    s = std::make_unique<GiteaConfirmScreen>(env);
    std::vector<Msg> m = RunTasks(s->Init());
    ASSERT_EQ(m.size(), 2u);
    list = m[0];
    inspected = m[1];
  }
  // A step without a next screen has its command dropped. When there is one it is parked in next
  // and s stays in place, so later keys still reach the confirm screen.
  void send(const Msg& m) {
    Step st = s->Update(m);
    if (st.Next) {
      next = std::move(st.Next);
      // Starts the operation: the launch task calls the core.
      RunTasks(st.Command);
    }
  }
  void key(const std::string& k) { send(KeyPress(k)); }
  // Sends one key per byte, so the text must be ASCII. A blank goes out under its key name,
  // "space", which is what lets the checkbox and the text fields treat it differently.
  void type(const std::string& text) {
    for (char c : text) key(c == ' ' ? "space" : std::string(1, c));
  }
  // Fresh host: the list arrives, latest stable is picked, the profile
  // downs rows below the first is chosen.
  void formFor(int downs) {
    // The inspection stays unsent here, so the screen behaves as on a fresh host and a test can
    // still deliver it later.
    open();
    send(list);
    key("enter");
    ASSERT_EQ(s->CurrentStep(), Phase::Serving);
    for (int i = 0; i < downs; ++i) key("down");
    key("enter");
    ASSERT_EQ(s->CurrentStep(), Phase::Form);
  }
  // Reaches the field by tabbing, at most once per input, then replaces its text. A field the
  // current profile hides is not reached, and the focus assertion fails. With an empty text this
  // merely moves the focus, or clears the field if it had content.
  void fill(int field, const std::string& text) {
    for (int i = 0; i < 8 && s->Focused() != field; ++i) key("tab");
    ASSERT_EQ(s->Focused(), field);
    key("ctrl+u");
    type(text);
  }
  // Reads the options from the last recorded call, so it holds only while InstallGitea is the most
  // recent operation.
  std::optional<core::InstallOpts> launched() const {
    if (ops.CountOf("InstallGitea") == 0) return std::nullopt;
    return ops.Calls().back().Opts<core::InstallOpts>();
  }
};

// Where a text has two defects, the row pins which one is reported: 99999x is refused for its
// range, as 99999 is already above 65535 before the x, while +443 fails as a non-number on its
// first character.
TEST(ParsePort, Cases) {
  struct Case {
    std::string in;
    int want;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{{"443", 443, ""},
                                         {"0443", 443, ""},
                                         {"65535", 65535, ""},
                                         {"1", 1, ""},
                                         {"0", 0, "https port must be 1-65535"},
                                         {"000", 0, "https port must be 1-65535"},
                                         {"65536", 0, "https port must be 1-65535"},
                                         {"99999", 0, "https port must be 1-65535"},
                                         {"99999x", 0, "https port must be 1-65535"},
                                         {"+443", 0, "https port must be a number"},
                                         {"4 43", 0, "https port must be a number"},
                                         {"-1", 0, "https port must be a number"}}) {
    base::Result<int> r = ParsePort(c.in);
    if (c.err.empty()) {
      // Fatal on purpose: the next line dereferences the result, which needs a value.
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.err) << c.in;
    }
  }
}

// Runs each row on a new screen: choose the profile, fill the fields in the order given, tick the
// consent if asked, press Enter. An empty err means the row must launch; otherwise it must stay on
// the form with that message.
TEST_F(GiteaScreen, SubmitTable) {
  const core::Paths d = core::DefaultPaths();
  // Starts from the defaults and changes one path, because overriding the data dir alone must
  // still send the default log dir, binary, config and secrets paths.
  auto withData = [&](std::string data) {
    core::Paths p = d;
    p.WorkDir = std::move(data);
    return p;
  };
  auto withLogs = [&](std::string logs) {
    core::Paths p = d;
    p.LogDir = std::move(logs);
    return p;
  };
  struct Case {
    std::string name;
    int profile;  // rows below behind-proxy
    std::vector<std::pair<int, std::string>> fields;
    bool tick = false;
    std::string err;
    // No value means that both path fields were left blank and the launch must carry no paths at
    // all, rather than a copy of the defaults.
    std::optional<core::Paths> paths = std::nullopt;
    core::ServingOpts serving = {};
  };
  // Some rows are wrong in two places to fix the order of the checks: data is judged before logs,
  // and the port before the certificate. Rows that expect an error omit paths and serving, since
  // the loop moves on before comparing them.
  const std::vector<Case> cases = {
      {"nothing typed", 0, {}, false, "", std::nullopt, {.Profile = "behind-proxy"}},
      {"data trimmed", 0, {{0, "  /srv/g  "}}, false, "", withData("/srv/g"), {.Profile = "behind-proxy"}},
      {"logs only", 0, {{1, "/srv/l"}}, false, "", withLogs("/srv/l"), {.Profile = "behind-proxy"}},
      {"relative data first", 0, {{0, "srv"}, {1, "log"}}, false, "data dir must be an absolute path"},
      {"relative logs", 0, {{1, "log"}}, false, "log dir must be an absolute path"},
      {"acme no domain", 1, {{3, "a@b.c"}}, true, "https-acme needs the public domain the certificate is issued for"},
      {"acme no email", 1, {{2, "git.x.org"}}, true, "https-acme needs a Let's Encrypt account email"},
      {"acme unticked",
       1,
       {{2, "git.x.org"}, {3, "a@b.c"}},
       false,
       "agree to the certificate authority's Terms of Service (space toggles the checkbox)"},
      {"acme ok",
       1,
       {{2, " git.x.org "}, {3, "a@b.c"}},
       true,
       "",
       std::nullopt,
       {.Profile = "https-acme", .Domain = "git.x.org", .ACMEEmail = "a@b.c", .AcceptTOS = true}},
      {"manual ok, leading zero",
       2,
       {{5, "0443"}, {6, "/c.pem"}, {7, "/k.pem"}},
       false,
       "",
       std::nullopt,
       {.Profile = "https-manual", .HTTPSPort = 443, .CertFile = "/c.pem", .KeyFile = "/k.pem"}},
      {"manual empty port, domain kept",
       2,
       {{2, "g.x"}, {6, "/c.pem"}, {7, "/k.pem"}},
       false,
       "",
       std::nullopt,
       {.Profile = "https-manual", .Domain = "g.x", .HTTPSPort = 0, .CertFile = "/c.pem", .KeyFile = "/k.pem"}},
      {"manual port 0", 2, {{5, "0"}, {6, "/c"}, {7, "/k"}}, false, "https port must be 1-65535"},
      {"manual port before cert", 2, {{5, "+443"}}, false, "https port must be a number"},
      {"manual no cert", 2, {{7, "/k"}}, false, "https-manual needs an absolute certificate path"},
      {"manual relative key", 2, {{6, "/c"}, {7, "k.pem"}}, false, "https-manual needs an absolute key path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder is shared by the rows; without this an install launched by an earlier row would
    // make launched() succeed in a row that must fail.
    ops.calls.clear();
    formFor(c.profile);
    for (const auto& [f, text] : c.fields) fill(f, text);
    // Field 4 is the consent checkbox. Filling it with nothing just brings the focus there, then
    // one space turns the initial unticked state into ticked.
    if (c.tick) {
      fill(4, "");
      key("space");
    }
    key("enter");
    if (!c.err.empty()) {
      EXPECT_EQ(s->ValErr(), c.err);
      EXPECT_EQ(next, nullptr);
      EXPECT_FALSE(launched());
      EXPECT_NE(s->View().find(RenderError(c.err)), std::string::npos);
      // Compares with the text as typed, blanks included: trimming applies to the launched
      // options, not to the field.
      for (const auto& [f, text] : c.fields) EXPECT_EQ(s->Value(f), text) << "nothing typed is lost";
      continue;
    }
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->Title(), "hovrel — Gitea install …");
    std::optional<core::InstallOpts> o = launched();
    ASSERT_TRUE(o);
    // Picking the top row, latest stable, sends an empty version instead of a resolved number.
    EXPECT_EQ(o->Version, "");
    EXPECT_FALSE(o->RewriteUnit);
    // Both sides must agree on presence before either is dereferenced below.
    ASSERT_EQ(o->Paths.has_value(), c.paths.has_value());
    if (c.paths) {
      EXPECT_EQ(o->Paths->WorkDir, c.paths->WorkDir);
      EXPECT_EQ(o->Paths->LogDir, c.paths->LogDir);
      EXPECT_EQ(o->Paths->Binary, c.paths->Binary);
      EXPECT_EQ(o->Paths->Config, c.paths->Config);
      EXPECT_EQ(o->Paths->Secrets, c.paths->Secrets);
    }
    const core::ServingOpts& g = o->Serving;
    EXPECT_EQ(g.Profile, c.serving.Profile);
    EXPECT_EQ(g.Domain, c.serving.Domain);
    EXPECT_EQ(g.ACMEEmail, c.serving.ACMEEmail);
    EXPECT_EQ(g.AcceptTOS, c.serving.AcceptTOS);
    // An empty port field arrives as 0, although a typed 0 is refused; "0443" arrives as 443.
    EXPECT_EQ(g.HTTPSPort, c.serving.HTTPSPort);
    EXPECT_EQ(g.CertFile, c.serving.CertFile);
    EXPECT_EQ(g.KeyFile, c.serving.KeyFile);
    // Clears the parked screen so that the null check of a following row isn't met by this row's
    // launch.
    next.reset();
  }
}

// Lists the fields each profile shows, in focus order. Fields of the other profiles must be
// skipped, so under https-manual the focus goes from 2 straight to 5.
TEST_F(GiteaScreen, FocusWrapsOverTheProfilesFields) {
  struct Case {
    int profile;
    std::vector<int> order;
  };
  for (const Case& c : std::vector<Case>{{0, {0, 1}}, {1, {0, 1, 2, 3, 4}}, {2, {0, 1, 2, 5, 6, 7}}}) {
    formFor(c.profile);
    // The last round has i equal to the size, so the index returns to 0 and checks the wrap. Odd
    // rounds use Tab and even ones Down: for {0, 1}, Tab leads to 1 and Down back to 0.
    for (size_t i = 1; i <= c.order.size(); ++i) {
      key(i % 2 ? "tab" : "down");
      EXPECT_EQ(s->Focused(), c.order[i % c.order.size()]);
    }
    // From the first field, going back must wrap to the last one; Up then moves one further back,
    // to the last but one.
    key("shift+tab");
    EXPECT_EQ(s->Focused(), c.order.back());
    key("up");
    EXPECT_EQ(s->Focused(), c.order[c.order.size() - 2]);
  }
}

TEST_F(GiteaScreen, SpaceTicksTheCheckboxButTypesInDomain) {
  formFor(1);
  EXPECT_EQ(s->Bindings()[1].Help, "space\ttoggle consent");
  fill(2, "a b");
  EXPECT_EQ(s->Value(2), "a b");
  EXPECT_TRUE(s->CapturesText());
  fill(4, "");
  EXPECT_FALSE(s->CapturesText()) << "the checkbox has no text to capture";
  EXPECT_NE(s->View().find("> [ ] I agree"), std::string::npos);
  key("space");
  EXPECT_TRUE(s->AcceptTOS());
  EXPECT_NE(s->View().find("> [x] I agree to the certificate authority's Terms of Service (space toggles)\n"),
            std::string::npos);
  // Another character on the checkbox must leave the tick alone.
  key("x");
  key("enter");  // submits, does not toggle
  EXPECT_TRUE(s->AcceptTOS());
  // The domain still holds "a b", so the check gets past it and stops at the empty email, which
  // shows that Enter did submit.
  EXPECT_EQ(s->ValErr(), "https-acme needs a Let's Encrypt account email");
  EXPECT_NE(s->View().find("Install Gitea — version: (latest stable)\nServing: https-acme\n\n"),
            std::string::npos);
}

TEST_F(GiteaScreen, FreshInstallViews) {
  open();
  EXPECT_EQ(s->Title(), "hovrel — Gitea install");
  send(inspected);  // nothing installed
  EXPECT_EQ(s->Title(), "hovrel — Gitea install");
  send(list);
  key("enter");
  EXPECT_EQ(s->View(),
            "How should Gitea serve traffic?\n\n"
            "> behind-proxy (default)\n      plain HTTP on :3000 — put nginx/caddy in front, or internal use\n"
            "  https-acme\n      Gitea terminates TLS with built-in Let's Encrypt on :443 (:80 redirects)\n"
            "  https-manual\n      Gitea terminates TLS with your certificate (corporate CA, wildcard)\n"
            "\nA live install is switched later with `hovrel gitea enable-https`\n"
            "(this choice is for fresh installs).\n"
            "\nUp/Down to move; Enter to choose; Esc to back out.\n");
  // The cursor is already on the first row, so Up must leave it there and Enter picks
  // behind-proxy.
  key("up");
  key("enter");
  key("tab");
  // The expected rows are drawn by real inputs set up alike, one blurred and one focused, so the
  // test doesn't depend on how an input renders its cursor or placeholder.
  uikit::TextInput data, logs;
  data.Placeholder = "/var/lib/gitea";
  logs.Placeholder = "/var/log/gitea";
  logs.Focus();
  EXPECT_EQ(s->View(),
            "Install Gitea — version: (latest stable)\n\nOptional path overrides, defaults shown:\n\n"
            "  Data:   " + data.View() + "\n> Logs:   " + logs.View() + "\n"
            "\n  Binary:  /usr/local/bin/gitea\n  Config:  /etc/gitea/app.ini\n"
            "\nSame flow as `hovrel gitea install --yes` — download +\n"
            "checksum + GPG verify, create the `git` user, write\n"
            "app.ini, install the systemd unit, start and health-\n"
            "check. A failed install is rolled back automatically.\n"
            "\nTab/Shift-Tab to switch field; Enter to start; Esc to back out.\n");
}

TEST_F(GiteaScreen, InspectionBeforeThePickGivesTheUpgradeForm) {
  ops.inspection = liveInstall();
  ops.giteaVersions = std::vector<gitea::Version>{"v1.24.2"};
  open();
  send(inspected);
  EXPECT_EQ(s->Title(), "hovrel — Gitea upgrade");
  send(list);
  // Row 0 is latest stable; one step down is the single listed version, v1.24.2.
  key("down");
  key("enter");
  // With an install known before the pick, the serving question is skipped and the form opens
  // directly.
  ASSERT_EQ(s->CurrentStep(), Phase::Form);
  EXPECT_EQ(s->Value(0), "/srv/gitea");
  EXPECT_EQ(s->Value(1), "/srv/log");
  const std::string v = s->View();
  EXPECT_NE(v.find("Detected an existing Gitea install (v1.22.0) —\nthis will be an IN-PLACE UPGRADE."),
            std::string::npos);
  EXPECT_NE(v.find("The hand-written gitea.service unit will be preserved."), std::string::npos);
  EXPECT_NE(v.find("Upgrade Gitea — version: v1.24.2\n\nPaths from the live install:\n\n"), std::string::npos);
  EXPECT_NE(v.find("  Config:  /srv/etc/app.ini\n"), std::string::npos);
  EXPECT_EQ(v.find("Serving:"), std::string::npos);

  // The guard: data first, then logs; restoring the text launches.
  type("x");
  key("enter");
  // The x went to the end of the filled-in path, giving /srv/giteax, which differs from the live
  // one.
  EXPECT_EQ(s->ValErr(),
            "the live install keeps data at /srv/gitea — an upgrade never moves data; restore the field to that path");
  key("backspace");
  key("tab");
  type("2");
  key("enter");
  EXPECT_EQ(s->ValErr(), "the live install logs to /srv/log — restore the field to that path");
  EXPECT_EQ(next, nullptr);
  key("backspace");
  key("enter");
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->Title(), "hovrel — Gitea install …");
  std::optional<core::InstallOpts> o = launched();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Version, "v1.24.2");
  EXPECT_EQ(o->Serving.Profile, "behind-proxy");
  // Untouched live paths are sent explicitly, so the upgrade keeps them instead of falling back to
  // the defaults.
  ASSERT_TRUE(o->Paths);
  EXPECT_EQ(o->Paths->WorkDir, "/srv/gitea");
  EXPECT_EQ(o->Paths->LogDir, "/srv/log");
}

// Blank fields pass the guard that refuses a different path, and the launch then carries no paths.
// It also covers an install with an unreadable version and a unit that is not hand-written.
TEST_F(GiteaScreen, UpgradeWithPathsClearedSendsNoPaths) {
  ops.inspection = liveInstall();
  ops.inspection.BinaryVersion = "";
  ops.inspection.UnitOurs = true;
  open();
  send(inspected);
  send(list);
  key("enter");
  EXPECT_NE(s->View().find("(unknown version) —"), std::string::npos);
  EXPECT_EQ(s->View().find("hand-written"), std::string::npos);
  fill(0, "");
  fill(1, "");
  key("enter");
  std::optional<core::InstallOpts> o = launched();
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->Paths);
}

TEST_F(GiteaScreen, InspectionDuringServingOpensTheForm) {
  ops.inspection = liveInstall();
  open();
  send(list);
  key("enter");
  // Puts the cursor on https-acme, so the profile checked below must come from the inspection and
  // not from the highlighted row.
  key("down");
  ASSERT_EQ(s->CurrentStep(), Phase::Serving);
  send(inspected);
  EXPECT_EQ(s->CurrentStep(), Phase::Form);
  EXPECT_EQ(s->Profile(), "behind-proxy");
  EXPECT_EQ(s->Focused(), 0);
  EXPECT_EQ(s->Title(), "hovrel — Gitea upgrade");
}

// The upgrade form has no certificate field, so a focus left on field 6 would send keys to an
// input nobody sees. It must move to Data, while the hidden field keeps its text.
TEST_F(GiteaScreen, LateInspectionMovesAHiddenFocusToData) {
  ops.inspection = liveInstall();
  formFor(2);
  fill(6, "/c");
  send(inspected);
  EXPECT_EQ(s->CurrentStep(), Phase::Form);
  EXPECT_EQ(s->Profile(), "behind-proxy");
  EXPECT_EQ(s->Focused(), 0);
  // Typing proves that the key reaches Data, at the end of the live path that was filled in.
  type("z");
  EXPECT_EQ(s->Value(0), "/srv/giteaz");
  EXPECT_EQ(s->Value(6), "/c");
  EXPECT_EQ(s->View().find("Cert:"), std::string::npos);

  // A focus the upgrade form still shows stays where it is.
  formFor(0);
  key("tab");
  send(inspected);
  EXPECT_EQ(s->Focused(), 1);
}

// The first screen's inspection reports a live install. Were the second screen to accept it
// despite the different screen id, its title would change to upgrade.
TEST_F(GiteaScreen, AStaleInspectionIsDropped) {
  ops.inspection = liveInstall();
  open();
  Msg stale = inspected;
  open();
  send(stale);
  EXPECT_EQ(s->Title(), "hovrel — Gitea install");
}

// Through the frame: the main menu's entry, the version load and the
// inspection, then the install on its progress screen.
TEST(GiteaFrame, EmptyHostInstallsWithDefaults) {
  Harness h;
  h.drv.Start();
  h.drv.Key("enter");
  auto* s = h.Current<GiteaConfirmScreen>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(h.ops.CountOf("ListGiteaVersions"), 1u);
  // Includes the call made by the main menu, so this screen adds exactly one.
  EXPECT_EQ(h.ops.CountOf("InspectGiteaInstall"), 2u);  // the menu's and this screen's
  EXPECT_EQ(s->Title(), "hovrel — Gitea install");
  EXPECT_NE(h.drv.View().find("Pick a version:"), std::string::npos);
  h.drv.Key("enter");
  h.drv.Key("enter");
  h.drv.Type("q?");  // typed into Data
  EXPECT_FALSE(h.drv.Quit());
  EXPECT_FALSE(h.app.HelpVisible());
  EXPECT_EQ(s->Value(0), "q?");
  // "q?" is no absolute path and would be refused, so it is cleared before the launch.
  h.drv.Key("ctrl+u");
  h.drv.Key("enter");
  ASSERT_EQ(h.ops.CountOf("InstallGitea"), 1u);
  EXPECT_NE(h.drv.View().find("hovrel — Gitea install DONE"), std::string::npos);
  EXPECT_FALSE(h.ops.Calls().back().Opts<core::InstallOpts>().Paths);
}

}  // namespace
}  // namespace hovrel::tui

/*
 * Drives the fixed-text launch screens and the secret rotation form from the main menu with key
 * presses, against operations that record their calls. A test opens a screen, presses keys, then
 * checks the current screen, its text, and the name and options of the recorded call. Menu rows
 * are addressed by position, so reordering menu entries changes which screen a test opens. The
 * host texts are tested on screens built directly, with the environment variable changed around
 * them.
 */
#include "internal/tui/launch.hpp"

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "internal/tui/menu.hpp"
#include "internal/tui/testscreens_test.hpp"

namespace hovrel::tui {
namespace {

// Rows are counted from zero, as the number of down presses from the first entry: openFrom(3, 2)
// lands on Secrets, then on its third entry. This relies on both menus opening with the cursor on
// row 0.
struct Launch : Harness, ::testing::Test {
  // Main menu, a sub-menu entry, then one of its entries.
  void openFrom(int menuRow, int subRow) {
    drv.Start();
    for (int i = 0; i < menuRow; ++i) drv.Key("down");
    drv.Key("enter");
    // A fatal assertion in a helper leaves only the helper, not the test that called it. The tests
    // therefore check the screen they get for null again.
    ASSERT_NE(Current<SubMenuScreen>(), nullptr);
    for (int i = 0; i < subRow; ++i) drv.Key("down");
    drv.Key("enter");
  }
};

TEST_F(Launch, EnterStartsTheScreensOperation) {
  using Check = std::function<void(const testkit::RecordingOperations::Call&)>;
  struct Case {
    int menuRow, subRow;
    std::string title, firstLine, op, progress;
    Check opts;
  };
  const Check none = [](const auto&) {};
  // The argument is generic, so Opts is a dependent name and the call needs the template keyword
  // to parse.
  const Check emptyDoctor = [](const auto& c) {
    EXPECT_EQ(c.template Opts<core::DoctorOpts>().DataDir, "");
    EXPECT_EQ(c.template Opts<core::DoctorOpts>().DLHost, "");
  };
  // Check and apply both start SelfUpdate and differ in DryRun alone, so the flag is what tells
  // the two cases apart. It is captured by value because the returned check outlives this call.
  auto selfUpdate = [](bool dryRun) -> Check {
    return [dryRun](const auto& c) {
      const auto& o = c.template Opts<core::SelfUpdateOpts>();
      EXPECT_EQ(o.Version, "");
      EXPECT_EQ(o.DryRun, dryRun);
      EXPECT_EQ(o.DLHost, "");
    };
  };
  for (const Case& c : std::vector<Case>{
           {3, 0, "hovrel — Secrets generate", "You are about to generate fresh values for the four secrets",
            "GenerateSecrets", "Secrets generate",
            [](const auto& c) { EXPECT_FALSE(c.template Opts<core::SecretsGenerateOpts>().Force); }},
           {3, 1, "hovrel — Secrets check", "Read /etc/gitea/secrets.ini and verify each of the four",
            "CheckSecrets", "Secrets check", none},
           {4, 0, "hovrel — Doctor run", "Run the host-prerequisites probe and report PASS / WARN /", "Doctor",
            "Doctor run", emptyDoctor},
           {4, 1, "hovrel — Doctor fix", "Run the doctor probe, then attempt known remediations for", "DoctorFix",
            "Doctor fix", emptyDoctor},
           {5, 0, "hovrel — Self-update check", "Check whether a newer hovrel release is available on",
            "SelfUpdate", "Self-update check", selfUpdate(true)},
           {5, 1, "hovrel — Self-update apply", "Download the latest hovrel release from ", "SelfUpdate",
            "Self-update apply", selfUpdate(false)},
           {5, 2, "hovrel — Self-update rollback", "Restore the hovrel binary the most recent self-update",
            "RollbackSelfUpdate", "Self-update rollback", none},
       }) {
    SCOPED_TRACE(c.title);
    // Two cases record the same operation name. Without clearing, apply would find the call made
    // by check as well and count 2 instead of 1.
    ops.calls.clear();
    openFrom(c.menuRow, c.subRow);
    auto* s = Current<LaunchScreen>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Title(), c.title);
    // Only the start of the text is compared. For apply the expected part stops just before the
    // host name, which depends on HOVREL_DLHOST.
    EXPECT_TRUE(s->View().starts_with(c.firstLine));
    EXPECT_TRUE(s->View().ends_with("; Esc to back out.\n"));
    for (const char* k : {"x", "tab", "up", "down", "space", "y"}) drv.Key(k);
    // Comparing with the earlier pointer shows that the same screen object is still in place, not
    // merely one of the same type.
    EXPECT_EQ(Current<LaunchScreen>(), s) << "a key other than Enter acted";
    EXPECT_EQ(ops.CountOf(c.op), 0u);
    drv.Key("enter");
    const auto calls = ops.Calls();
    // This has to be fatal: back() on an empty list of calls would be undefined.
    ASSERT_EQ(ops.CountOf(c.op), 1u);
    EXPECT_EQ(calls.back().op, c.op);
    c.opts(calls.back());
    auto* p = Current<OpProgressScreen>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Title(), "hovrel — " + c.progress + " DONE");
    // A key on the finished progress screen leads back to the main menu, which is where the next
    // case starts counting its rows.
    drv.Key("x");
    EXPECT_NE(Current<MenuScreen>(), nullptr);
  }
}

TEST_F(Launch, TextsNameTheirHosts) {
  const Env& env = app.Environment();
  EXPECT_EQ(NewSecretsCheckScreen(env)->View(),
            "Read /etc/gitea/secrets.ini and verify each of the four\n"
            "hovrel-managed secrets is present and is not a well-known\n"
            "placeholder (\"your-secret-key\", \"changeme\", ...).\n"
            "\n"
            "Read-only — no files are written, Gitea is not restarted.\n"
            "Same flow as `hovrel secrets check`.\n"
            "\n"
            "Missing or stub values produce one warning per problem;\n"
            "a clean check ends with a single confirmation line.\n"
            "\n"
            "Press Enter to run; Esc to back out.\n");
  EXPECT_NE(NewDoctorRunScreen(env)->View().find("\n  - host prereqs (systemd, outbound HTTPS to dl.gitea.com,\n"),
            std::string::npos);
  // Self-update names the host it will download from.
  const char* before = std::getenv("HOVREL_DLHOST");
  // The string is copied before the variable changes, since the pointer from getenv may no longer
  // be valid after unsetenv or setenv. Later the pointer is only tested for null, to tell an unset
  // variable from an empty one.
  std::string saved = before ? before : "";
  ::unsetenv("HOVREL_DLHOST");
  EXPECT_NE(NewSelfUpdateCheckScreen(env)->View().find(
                "\ndl.hovrel.invalid. Same flow as `hovrel self-update --dry-run`\n"),
            std::string::npos);
  ::setenv("HOVREL_DLHOST", "https://mirror.example.net:8443/hovrel/", 1);
  EXPECT_NE(NewSelfUpdateApplyScreen(env)->View().find(
                "Download the latest hovrel release from mirror.example.net and\n"),
            std::string::npos);
  EXPECT_NE(NewSelfUpdateCheckScreen(env)->View().find("\nmirror.example.net. Same flow"), std::string::npos);
  // The environment belongs to the whole process, so later tests would see the mirror. The checks
  // above are EXPECT and not ASSERT, so a failed one still reaches this restore.
  if (before) ::setenv("HOVREL_DLHOST", saved.c_str(), 1);
  else ::unsetenv("HOVREL_DLHOST");
}

TEST_F(Launch, AMissingHostProberFailsTheLaunch) {
  // The operation fails to start at all, so no event ever arrives. The progress screen must still
  // open, with FAILED in its title and the launch error as its single log line.
  ops.scripts["Doctor"] = {.startError = base::Error("core: Doctor requires a HostProber (wire one via Deps.HostProber)")};
  openFrom(4, 0);
  drv.Key("enter");
  auto* p = Current<OpProgressScreen>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Title(), "hovrel — Doctor run FAILED");
  EXPECT_EQ(p->Log(), (std::vector<std::string>{
                          "launch error: core: Doctor requires a HostProber (wire one via Deps.HostProber)"}));
}

TEST_F(Launch, RotatePicksASecretThenATemplate) {
  openFrom(3, 2);
  auto* s = Current<SecretsRotateScreen>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Title(), "hovrel — Secrets rotate");
  EXPECT_NE(drv.View().find(RenderMenuRow("SECRET_KEY", true) + "\n  INTERNAL_TOKEN\n  JWT_SECRET\n  LFS_JWT_SECRET\n"),
            std::string::npos);
  struct Step {
    std::string key;
    int cursor;
  };
  // The cursor stops at 0 and 3 instead of wrapping, and x leaves it alone. The walk ends on 1,
  // which is INTERNAL_TOKEN.
  for (const Step& st : std::vector<Step>{{"up", 0}, {"down", 1}, {"down", 2}, {"down", 3}, {"down", 3},
                                          {"x", 3}, {"up", 2}, {"up", 1}}) {
    drv.Key(st.key);
    EXPECT_EQ(s->Cursor(), st.cursor) << st.key;
  }
  drv.Key("enter");
  // Picker and form are two steps of one screen object, so the pointer taken at the start stays
  // good.
  ASSERT_EQ(s->CurrentStep(), 1);
  EXPECT_EQ(s->Picked(), "INTERNAL_TOKEN");
  EXPECT_EQ(s->Title(), "hovrel — Secrets rotate (INTERNAL_TOKEN)");
  EXPECT_NE(drv.View().find("Rotating: INTERNAL_TOKEN\n\n"), std::string::npos);
  EXPECT_NE(drv.View().find("Same flow as `hovrel secrets rotate INTERNAL_TOKEN --template <path> --yes`:\n"),
            std::string::npos);
  struct Case {
    std::string typed, err;
  };
  // Two spaces count as no path, so the input is trimmed before it is checked. A relative path
  // gets its own message.
  for (const Case& c : std::vector<Case>{{"", "template path is required"},
                                         {"  ", "template path is required"},
                                         {"app.ini.tmpl", "template path must be absolute"}}) {
    // Clears what the previous case typed; otherwise the inputs would run together.
    drv.Key("ctrl+u");
    drv.Type(c.typed);
    drv.Key("enter");
    EXPECT_EQ(s->ValErr(), c.err);
    EXPECT_NE(drv.View().find("\n" + RenderError(c.err) + "\n"), std::string::npos);
  }
  EXPECT_EQ(ops.CountOf("RotateSecret"), 0u);
  drv.Key("ctrl+u");
  drv.Type(" /etc/gitea/q?.tmpl ");  // "q" and "?" go into the field
  EXPECT_FALSE(drv.Quit());
  drv.Key("enter");
  ASSERT_EQ(ops.CountOf("RotateSecret"), 1u);
  const auto o = ops.Calls().back().Opts<core::SecretsRotateOpts>();
  EXPECT_EQ(o.Key, "INTERNAL_TOKEN");
  // The spaces typed around the path are gone, while the q and ? inside it are kept.
  EXPECT_EQ(o.TemplatePath, "/etc/gitea/q?.tmpl");
  EXPECT_TRUE(o.Vars.empty());
  EXPECT_FALSE(o.OrphanAck || o.Reencrypt || o.DryRun || o.ReencryptUnverifiedAck);
  ASSERT_NE(Current<OpProgressScreen>(), nullptr);
  EXPECT_EQ(Current<OpProgressScreen>()->Title(), "hovrel — Secrets rotate (INTERNAL_TOKEN) DONE");
}

// Esc on the second step goes straight to the main menu, not back to the picker, and the typed
// path starts nothing.
TEST_F(Launch, EscOnTheRotateFormLeadsToTheMenu) {
  openFrom(3, 2);
  drv.Key("enter");
  drv.Type("/x");
  drv.Key("esc");
  EXPECT_NE(Current<MenuScreen>(), nullptr);
  EXPECT_EQ(ops.CountOf("RotateSecret"), 0u);
}

}  // namespace
}  // namespace hovrel::tui

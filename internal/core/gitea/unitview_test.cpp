// What a unit runs: its file merged with the drop-ins as systemd reports
// them, ExecStart's prefixes taken off, and the executable refused where it
// is not a plain absolute path.

#include "internal/core/gitea/unitview.hpp"

#include <gtest/gtest.h>

#include "internal/core/core.hpp"
#include "internal/testkit/ops/servicemanager.hpp"

namespace hovrel::core {
namespace {

using base::Context;
using service::PropertyValue;

constexpr const char* kUnit = "gitea.service";

// Wraps plain strings as an array property, the shape merged reads Environment from.
PropertyValue strings(std::vector<std::string> items) {
  service::PropertyArray out;
  for (auto& s : items) out.push_back({std::move(s)});
  return {std::move(out)};
}

// InitKind is Systemd for every caller, even when the fake passed in is FakeOpenRC.
std::shared_ptr<Core> coreWith(std::shared_ptr<testkit::FakeServiceManager> units) {
  Deps d;
  d.Units = std::move(units);
  d.InitKind = service::Kind::Systemd;
  d.Paths = {"/usr/local/bin/gitea", "/etc/gitea/app.ini", "/etc/gitea/secrets.ini", "/var/lib/gitea",
             "/var/log/gitea"};
  return Core::New(std::move(d), HostFuncs{});
}

// Has to agree with plain in the first test: both give the same account, directory, environment
// and command, so the row without a drop-in expects no changes. Editing one without the other adds
// change lines to rows that do not expect them.
const std::string kFile =
    "[Service]\nUser=git\nGroup=git\nWorkingDirectory=/var/lib/gitea\n"
    "Environment=USER=git HOME=/var/lib/gitea\n"
    "ExecStart=/usr/local/bin/gitea web --config /etc/gitea/app.ini\n";

// Each row runs readUnitView on the same file text with different reported properties, then checks
// the merged facts through its own check and the change lines word for word.
TEST(UnitView, DropInsAsSystemdMergesThem) {
  struct Case {
    std::string name;
    service::Properties props;  // what systemd reports beyond the file's own values
    std::function<void(const unitFacts&)> check;
    std::vector<std::string> wantChanges;
  };
  // What systemd reports for kFile with no drop-in.
  const service::Properties plain = {
      {"User", {std::string("git")}},
      {"Group", {std::string("git")}},
      {"WorkingDirectory", {std::string("/var/lib/gitea")}},
      {"Environment", strings({"USER=git", "HOME=/var/lib/gitea"})},
      {"ExecStart", testkit::ExecStartProperty("/usr/local/bin/gitea",
                                               {"/usr/local/bin/gitea", "web", "--config", "/etc/gitea/app.ini"})},
  };
  // Copies plain and replaces one key, so the other four properties still match the file and only
  // the replaced fact can appear as a change.
  auto with = [&](std::string key, PropertyValue v) {
    service::Properties p = plain;
    p[key] = std::move(v);
    return p;
  };
  const std::vector<Case> cases = {
      {"no drop-in", plain,
       [](const unitFacts& f) {
         EXPECT_EQ(f.User, "git");
         EXPECT_EQ(f.Binary, "/usr/local/bin/gitea");
         EXPECT_EQ(f.ConfigPath, "/etc/gitea/app.ini");
       },
       {}},
      {"a drop-in sets User", with("User", {std::string("act_runner")}),
       [](const unitFacts& f) { EXPECT_EQ(f.User, "act_runner"); },
       {"User: the unit file says \"git\", systemd runs \"act_runner\""}},
      {"a drop-in resets ExecStart",
       with("ExecStart", testkit::ExecStartProperty("/var/lib/gitea/gitea",
                                                    {"/var/lib/gitea/gitea", "web", "--config=/var/lib/gitea/app.ini"})),
       [](const unitFacts& f) {
         // The file spells the option as two words and this command as --config=, so the row
         // exercises the other branch of setCommand as well as the recomputed Binary.
         EXPECT_EQ(f.Binary, "/var/lib/gitea/gitea");
         EXPECT_EQ(f.ConfigPath, "/var/lib/gitea/app.ini");
         // The executable is passed both as the path and as argv[0], yet must appear once:
         // execCommand puts the path first and skips argv[0].
         EXPECT_EQ(f.Command, (std::vector<std::string>{"/var/lib/gitea/gitea", "web", "--config=/var/lib/gitea/app.ini"}));
       },
       {"ExecStart: the unit file says \"/usr/local/bin/gitea web --config /etc/gitea/app.ini\", systemd runs "
        "\"/var/lib/gitea/gitea web --config=/var/lib/gitea/app.ini\""}},
      {"a drop-in adds Environment",
       with("Environment", strings({"USER=git", "HOME=/home/git", "DOCKER_HOST=unix:///run/user/1500/docker.sock"})),
       [](const unitFacts& f) {
         // Home is derived, so it moves from /var/lib/gitea to /home/git only if the facts are
         // recomputed after the list is replaced. The file sets no DOCKER_HOST, so that value can
         // come only from the properties.
         EXPECT_EQ(f.Home, "/home/git");
         EXPECT_EQ(f.DockerHost, "unix:///run/user/1500/docker.sock");
       },
       {"Environment: the unit file says \"USER=git HOME=/var/lib/gitea\", systemd runs \"USER=git HOME=/home/git "
        "DOCKER_HOST=unix:///run/user/1500/docker.sock\""}},
      {"a directory that may be missing", with("WorkingDirectory", {std::string("!/srv/gitea")}),
       [](const unitFacts& f) { EXPECT_EQ(f.WorkingDirectory, "/srv/gitea"); },
       {"WorkingDirectory: the unit file says \"/var/lib/gitea\", systemd runs \"/srv/gitea\""}},
      // A back end or a unit that reports nothing: the file is all there is.
      {"no properties", {},
       [](const unitFacts& f) {
         // Runs begins as a copy of File, so even Home, which was derived while parsing, survives
         // when nothing is reported.
         EXPECT_EQ(f.User, "git");
         EXPECT_EQ(f.Home, "/var/lib/gitea");
       },
       {}},
  };
  for (const Case& c : cases) {
    // The expectations below are shared by the rows, so the trace is what tells which one failed.
    SCOPED_TRACE(c.name);
    // A new fake for each row keeps one row's properties from reaching the next.
    auto units = std::make_shared<testkit::FakeSystemd>(kUnit);
    units->Unit(kUnit).File = kFile;
    units->Unit(kUnit).Properties = c.props;

    const unitView view = readUnitView(*coreWith(units), Context::Background(), kUnit, kFile);

    // File must keep the file's own values in every row, including those where a property
    // overrides User or ExecStart.
    EXPECT_EQ(view.File.User, "git");
    EXPECT_EQ(view.File.Binary, "/usr/local/bin/gitea");
    c.check(view.Runs);
    // Whole lists are compared, so an extra line, a missing one or a change in wording fails the
    // row.
    EXPECT_EQ(view.DropInChanges, c.wantChanges);
  }
}

// With no merged properties to apply, readUnitView returns before any comparison: Runs stays equal
// to File and no change is listed.
TEST(UnitView, OpenRCReportsNoMergedView) {
  auto units = std::make_shared<testkit::FakeOpenRC>(kUnit);
  const unitView view = readUnitView(*coreWith(units), Context::Background(), kUnit, kFile);
  EXPECT_EQ(view.Runs.User, "git");
  EXPECT_TRUE(view.DropInChanges.empty());
}

// No service manager takes part here: parseUnitFacts reads the text itself, so the prefixes have
// to come off while parsing, and the facts go straight on to unitExecutable.
TEST(UnitView, ExecStartPrefixesAreNotPartOfTheExecutable) {
  struct Case {
    std::string execStart;
    std::vector<std::string> wantCommand;
  };
  // The rows share one executable, which lets the loop check Binary and the resolved path against
  // a constant. They differ in the prefix and, with "@", in the additional word that must not
  // reach wantCommand.
  const std::vector<Case> cases = {
      {"/var/lib/act/bin/act_runner daemon", {"/var/lib/act/bin/act_runner", "daemon"}},
      {"-/var/lib/act/bin/act_runner daemon", {"/var/lib/act/bin/act_runner", "daemon"}},
      {"+/var/lib/act/bin/act_runner daemon", {"/var/lib/act/bin/act_runner", "daemon"}},
      {"!/var/lib/act/bin/act_runner daemon", {"/var/lib/act/bin/act_runner", "daemon"}},
      {"!!/var/lib/act/bin/act_runner daemon", {"/var/lib/act/bin/act_runner", "daemon"}},
      {":/var/lib/act/bin/act_runner daemon", {"/var/lib/act/bin/act_runner", "daemon"}},
      {"-+/var/lib/act/bin/act_runner daemon", {"/var/lib/act/bin/act_runner", "daemon"}},
      // "@": the second word is what the program sees as its name, not an argument.
      {"@/var/lib/act/bin/act_runner act_runner daemon", {"/var/lib/act/bin/act_runner", "daemon"}},
      {"-@/var/lib/act/bin/act_runner act_runner daemon", {"/var/lib/act/bin/act_runner", "daemon"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.execStart);
    auto f = parseUnitFacts("[Service]\nExecStart=" + c.execStart + "\n");
    EXPECT_EQ(f.Command, c.wantCommand);
    EXPECT_EQ(f.Binary, "/var/lib/act/bin/act_runner");
    // ExecStart keeps the line as written, with its prefixes and the "@" name, while Command and
    // Binary are free of them.
    EXPECT_EQ(f.ExecStart, c.execStart);
    auto exe = unitExecutable("gitea-runner.service", f);
    // ASSERT ends the test here on a refusal, before *exe would be read from a result that holds
    // an error.
    ASSERT_TRUE(exe) << exe.error().Message();
    EXPECT_EQ(*exe, "/var/lib/act/bin/act_runner");
  }
}

TEST(UnitView, OnlyAnAbsoluteExecutableIsRun) {
  // Spelled out here instead of shared with the code under test, so a change to the advice there
  // makes these rows fail.
  const std::string redo =
      "write the executable's absolute path in gitea-runner.service's ExecStart=, run `systemctl daemon-reload`, "
      "then re-run";
  struct Case {
    std::string name;
    std::string unit;
    std::string want;  // the executable, or the refusal
    bool ok;
  };
  // The order of the checks shows in the messages. A failed lookup returns before the path is
  // judged, so it quotes the word unexpanded, "${ACT}/bin/act_runner"; the relative-path refusal
  // quotes the expanded "act/bin/act_runner". The bare name is quoted without its "-", which
  // parsing removed, and a unit without ExecStart stops at the empty Binary.
  const std::vector<Case> cases = {
      {"a variable the unit sets", "Environment=ACT=/var/lib/act\nExecStart=${ACT}/bin/act_runner daemon",
       "/var/lib/act/bin/act_runner", true},
      {"a bare variable the unit sets", "Environment=\"BIN=/opt/act_runner\"\nExecStart=$BIN daemon",
       "/opt/act_runner", true},
      {"a variable only an EnvironmentFile could set",
       "EnvironmentFile=/etc/default/act\nExecStart=${ACT}/bin/act_runner daemon",
       "core: gitea-runner.service runs \"${ACT}/bin/act_runner\", whose variable $ACT the unit does not set — " +
           redo,
       false},
      {"a variable that makes a relative path", "Environment=ACT=act\nExecStart=${ACT}/bin/act_runner daemon",
       "core: gitea-runner.service runs \"act/bin/act_runner\", which is not an absolute path — " + redo, false},
      {"a relative path", "ExecStart=bin/act_runner daemon",
       "core: gitea-runner.service runs \"bin/act_runner\", which is not an absolute path — " + redo, false},
      {"a bare name", "ExecStart=-act_runner daemon",
       "core: gitea-runner.service runs \"act_runner\", which is not an absolute path — " + redo, false},
      {"no ExecStart", "User=act_runner",
       "core: gitea-runner.service names no executable in ExecStart= — " + redo, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto exe = unitExecutable("gitea-runner.service", parseUnitFacts("[Service]\n" + c.unit + "\n"));
    if (c.ok) {
      ASSERT_TRUE(exe) << exe.error().Message();
      EXPECT_EQ(*exe, c.want);
    } else {
      // On an unexpected success there is no error to print, so the path that was accepted is
      // shown instead.
      ASSERT_FALSE(exe) << *exe;
      EXPECT_EQ(exe.error().Message(), c.want);
    }
  }
}

}  // namespace
}  // namespace hovrel::core

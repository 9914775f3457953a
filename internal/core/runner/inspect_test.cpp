// The runner inspection: which unit, whose unit, and what the host shows.

#include "internal/core/runner/inspect.hpp"

#include "internal/core/runner/fixture_test.hpp"

namespace hovrel::core {
namespace {

// Written out here, not taken from kRunnerUnit and kLegacyRunnerUnit, so the expected names stay
// fixed if those constants change.
constexpr const char* kCanonical = "gitea-runner.service";
constexpr const char* kLegacy = "act_runner.service";

// Adds nothing to RunnerCoreTest. GoogleTest builds one fixture object per TEST_F, so the rows of
// a table share units_, paths_, root_ and runAs_, and each loop has to reset what its rows touch.
class RunnerInspectTest : public RunnerCoreTest {};

TEST_F(RunnerInspectTest, ReadRunnerUnitTable) {
  // The outcomes a unit read can have: Missing is the one failure that counts as "no unit", while
  // Other stands for any failure that must reach the caller.
  enum Read { Other, Missing, Success };
  struct Case {
    Read canonical, legacy;
    std::string wantErr;  // empty: no error
    std::string wantName;
    bool wantLegacy;
  };
  // Also serves as the marker for the row that must carry errBothRunnerUnits; the loop compares
  // wantErr with it.
  const std::string both =
      "core: both the canonical and legacy runner units exist on this host (gitea-runner.service and "
      "act_runner.service both exist) — hovrel cannot tell which is the live install; remove or rename "
      "one by hand before continuing";
  // A failed legacy read is an error even when the canonical unit was read: without that answer, a
  // second unit cannot be ruled out. Only Missing for both names gives success with nothing found.
  const std::vector<Case> cases = {
      {Other, Missing, "read gitea-runner.service: denied", "", false},
      {Missing, Success, "", kLegacy, true},
      {Missing, Missing, "", "", false},
      {Missing, Other, "read act_runner.service: denied", "", false},
      {Success, Missing, "", kCanonical, false},
      {Success, Other, "read act_runner.service: denied", "", false},
      {Success, Success, both, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("canonical {} legacy {}", int(c.canonical), int(c.legacy)));
    units_ = hostUnits();
    // Missing seeds nothing: neither condition holds, so that name keeps the state hostUnits()
    // gave it.
    for (auto [name, read] : {std::pair{kCanonical, c.canonical}, std::pair{kLegacy, c.legacy}}) {
      if (read == Success) units_->Unit(name).File = std::string("unit of ") + name;
      if (read == Other) units_->Unit(name).ReadError = base::Errorf("read {}: denied", name);
    }

    auto got = readRunnerUnit(*core());

    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.wantErr);
      // Checked in both directions: the two-units row must match the sentinel, and a denied read
      // must not.
      EXPECT_EQ(got.error().Is(errBothRunnerUnits), c.wantErr == both);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Name, c.wantName);
    EXPECT_EQ(got->Legacy, c.wantLegacy);
    // Content is the signal for "found": with both units missing the call still succeeds, with an
    // empty Name and no Content.
    EXPECT_EQ(got->Content.has_value(), !c.wantName.empty());
    if (got->Content) {
      // The seeded text holds the unit's own name, so legacy content returned under the canonical
      // name, or the reverse, would show here.
      EXPECT_EQ(*got->Content, "unit of " + c.wantName);
    }
  }
}

TEST_F(RunnerInspectTest, OursOrForeign) {
  const std::string ours = ourUnit();
  std::string changed = ours;
  // "Restart=" is 8 characters long, so this turns "always" into "Always" and leaves the length
  // alone. It relies on ourUnit() containing that line.
  changed[changed.find("Restart=always") + 8] = 'A';
  std::string noHome = ours;
  // Same length again, but the text no longer sets HOME. If "HOME=" were absent, replace() would
  // throw std::out_of_range instead of quietly testing an unchanged unit.
  noHome.replace(noHome.find("HOME="), 5, "HOMX=");
  const std::string envFile = paths_.WorkDir + "/registration.env";
  const std::string dind = *runner::RenderDindUnit({.Image = runner::DindImage("v2.1.0"),
                                                     .ContainerName = "gitea-runner-dind",
                                                     .EnvFile = envFile,
                                                     .DataVolume = "gitea-runner-data"});
  struct Case {
    std::string name;
    std::string unitName;
    std::string text;
    bool wantOurs;
    bool wantDind;
  };
  // Ownership is decided on the text, not the file name: blank lines around it are tolerated, and
  // the legacy name with our text is still ours. Dind is judged separately, so a container unit
  // with one added comment line stays Dind but is no longer ours.
  const std::vector<Case> cases = {
      {"exact rendering", kCanonical, ours, true, false},
      {"blank lines around it", kCanonical, "\n\n" + ours + "\n\n", true, false},
      {"no HOME=", kCanonical, noHome, false, false},
      {"one changed byte", kCanonical, changed, false, false},
      {"legacy name", kLegacy, ours, true, false},
      {"docker-in-docker", kCanonical, dind, true, true},
      {"docker-in-docker, one changed byte", kCanonical, dind + "# edited\n", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    units_ = hostUnits();
    units_->Unit(c.unitName).File = c.text;

    auto insp = core()->InspectRunnerInstall(Context::Background());

    ASSERT_TRUE(insp);
    EXPECT_TRUE(insp->UnitPresent);
    EXPECT_EQ(insp->UnitName, c.unitName);
    EXPECT_EQ(insp->Legacy, c.unitName == kLegacy);
    EXPECT_EQ(insp->UnitOurs, c.wantOurs);
    EXPECT_EQ(insp->Dind, c.wantDind);
    // A foreign unit must come with at least one reason to preserve it, and our own with none.
    EXPECT_EQ(insp->PreserveReasons.empty(), c.wantOurs);
    // A present value of false means the state was queried and the unit is not running; an empty
    // optional would mean the state is unknown.
    EXPECT_EQ(insp->Active, std::optional<bool>(false));
    // A container unit runs the runner from an image, so there is no host executable to report,
    // but the work directory is still known.
    if (c.wantDind) {
      EXPECT_EQ(insp->Binary, "");
      EXPECT_EQ(insp->WorkDir, paths_.WorkDir);
    } else {
      EXPECT_EQ(insp->Binary, paths_.Binary);
    }
  }
}

TEST_F(RunnerInspectTest, WhatTheHostShows) {
  struct Case {
    std::string name;
    // Runs after the loop has replaced units_ and cleared the directories, so a row describes only
    // what differs from an empty host.
    std::function<void()> seed;
    std::function<void(const RunnerInspection&)> check;
  };
  const std::string envFile = paths_.WorkDir + "/registration.env";
  const std::vector<Case> cases = {
      {"nothing", [] {},
       [&](const RunnerInspection& i) {
         // On an empty host the inspection still fills in the defaults a fresh install would use,
         // and Active stays empty because there is no unit to ask about.
         EXPECT_FALSE(i.Installed());
         EXPECT_TRUE(i.Notes.empty());
         EXPECT_FALSE(i.Active.has_value());
         EXPECT_EQ(i.WorkDir, paths_.WorkDir);
         EXPECT_EQ(i.RunUser, "gitea-runner");
       }},
      {"an act_runner executable alone",
       [&] { root_.Write(rel(paths_.Binary), "#!/bin/sh\necho 'act_runner version v0.2.11'\n", 0755); },
       [&](const RunnerInspection& i) {
         // The executable alone counts as an install, with no unit needed. The older act_runner
         // wording is accepted and the leading "v" dropped, giving "0.2.11".
         EXPECT_TRUE(i.Installed());
         EXPECT_EQ(i.BinaryVersion, "0.2.11");
         EXPECT_TRUE(i.Notes.empty());
       }},
      {"unrecognisable output",
       [&] { root_.Write(rel(paths_.Binary), "#!/bin/sh\necho\necho '  hello there'\necho more\n", 0755); },
       [&](const RunnerInspection& i) {
         // The script prints an empty line, "  hello there" and "more"; the note quotes the first
         // line that is not blank, trimmed. An unreadable version does not make the binary absent.
         EXPECT_TRUE(i.BinaryPresent);
         EXPECT_EQ(i.Notes,
                   std::vector<std::string>{"runner binary version: unrecognised --version output \"hello there\""});
       }},
      {"not executable", [&] { root_.Write(rel(paths_.Binary), "x", 0644); },
       [&](const RunnerInspection& i) {
         // With mode 0644 the file is mentioned in a note but does not count as an install.
         EXPECT_FALSE(i.Installed());
         EXPECT_EQ(i.Notes, std::vector<std::string>{"runner binary: " + paths_.Binary +
                                                     " exists but is not executable"});
       }},
      {"empty .runner", [&] { root_.Write(rel(paths_.WorkDir + "/.runner"), "", 0600); },
       [&](const RunnerInspection& i) {
         // The file's existence is enough to report its path and mode, but an empty one is no
         // registration.
         EXPECT_FALSE(i.Registered);
         EXPECT_EQ(i.RunnerFilePath, paths_.WorkDir + "/.runner");
         EXPECT_EQ(i.RunnerFileMode, 0600u);
         EXPECT_EQ(i.UUID, "");
       }},
      {"registered",
       [&] { root_.Write(rel(paths_.WorkDir + "/.runner"), R"({"id":7,"uuid":"u-1","token":"t"})", 0644); },
       [&](const RunnerInspection& i) {
         EXPECT_TRUE(i.Registered);
         EXPECT_EQ(i.RunnerFileMode, 0644u);
         EXPECT_EQ(i.UUID, "u-1");
       }},
      {"docker-in-docker registered through its env file",
       [&] {
         units_->Unit(kCanonical).File = *runner::RenderDindUnit({.Image = runner::DindImage("v2.1.0"),
                                                              .ContainerName = "gitea-runner-dind",
                                                              .EnvFile = envFile,
                                                              .DataVolume = "gitea-runner-data"});
         units_->Unit(kCanonical).Active = true;
         root_.Write(rel(envFile), "GITEA_RUNNER_REGISTRATION_TOKEN=x\n", 0600);
       },
       [&](const RunnerInspection& i) {
         EXPECT_TRUE(i.Dind);
         EXPECT_FALSE(i.BinaryPresent);
         // Here the env file is what marks the runner as registered; there is no .runner file, so
         // path and UUID stay empty.
         EXPECT_TRUE(i.Registered);
         EXPECT_EQ(i.RunnerFilePath, "");
         EXPECT_EQ(i.UUID, "");
         EXPECT_EQ(i.Active, std::optional<bool>(true));
       }},
      {"state query fails",
       [&] {
         units_->Unit(kCanonical).File = ourUnit();
         units_->failing.insert("IsActive gitea-runner.service");
       },
       [&](const RunnerInspection& i) {
         // A failed query must not read as "stopped": Active stays empty, the cause goes into
         // Notes, and the inspection itself succeeds.
         EXPECT_FALSE(i.Active.has_value());
         EXPECT_EQ(i.Notes, std::vector<std::string>{
                                "runner unit active: systemd: IsActive gitea-runner.service: no bus"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    units_ = hostUnits();
    // Files on disk outlive a row, so the work directory and the executable's directory are
    // removed before seeding; remove_all accepts a path that does not exist.
    fs::remove_all(paths_.WorkDir);
    fs::remove_all(fs::path(paths_.Binary).parent_path());
    c.seed();

    auto insp = core()->InspectRunnerInstall(Context::Background());

    ASSERT_TRUE(insp) << insp.error().Message();
    c.check(*insp);
  }
}

// The "--version" probe runs as root only an executable no other account
// can change; any other runs as the unit's account, or not at all.
TEST_F(RunnerInspectTest, TheVersionProbeRunsAsRootOnlyWhatOnlyRootCanChange) {
  // Changing a directory's owner and running the probe under other accounts both need root.
  if (!haveRoot()) GTEST_SKIP() << "needs root";
  const std::string mine = root_.Under("/srv/act/bin/act_runner").string();
  struct Case {
    std::string name;
    std::string binary;
    std::string user;  // the unit's User=
    // One entry per probe run: a uid means it ran as that account, nullopt that it ran without
    // switching, as root. An empty list means nothing was run.
    std::vector<std::optional<uid_t>> wantRunAs;
    std::string wantVersion;
    std::vector<std::string> wantNotes;
    std::string dropInUser = "";  // what a drop-in's User= makes it, as systemd reports it
  };
  const std::vector<Case> cases = {
      {"in a directory others can write: the unit's account", mine, "gitea-runner", {kRunnerUid}, "2.1.0", {}},
      // `systemctl edit` writes a drop-in; systemd runs the service as its User=.
      {"a drop-in's account over the file's root", mine, "root", {1500}, "2.1.0", {}, "ci"},
      {"a prefixed ExecStart", "-" + mine, "gitea-runner", {kRunnerUid}, "2.1.0", {}},
      {"another unit account", mine, "ci", {1500}, "2.1.0", {}},
      {"an account the host does not know: not run", mine, "ghost", {}, "",
       {"runner binary version: " + mine +
        " can be changed by an account other than root, so it runs only as ghost: looking up the ghost user: "
        "user: unknown user ghost"}},
      // Root's own, in root's own directories all the way from "/".
      {"root's alone: root", "/usr/bin/echo", "gitea-runner", {std::nullopt}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    units_ = hostUnits();
    // Cleared for each row, since the comparison below is against the whole list.
    runAs_.clear();
    fs::remove_all(root_.Under("/srv"));
    // The file belongs to root with mode 0755; what opens it to change is /srv/act above it,
    // handed to uid 1500 below. Whoever owns a parent directory can swap what lies beneath it, so
    // the file's own mode does not settle the question.
    root_.Write(rel(mine), RunnerScript("2.1.0"), 0755);
    // The account's own directory, as a runner set up by hand has it.
    ASSERT_EQ(::chown(root_.Under("/srv/act").c_str(), 1500, 1501), 0);
    units_->Unit(kCanonical).File = fmt::format("[Service]\nUser={}\nWorkingDirectory={}\nExecStart={} daemon\n",
                                                c.user, paths_.WorkDir, c.binary);
    // Set only for the drop-in row: the file says User=root, the reported property says ci, and
    // the expected uid 1500 shows that the property wins.
    if (!c.dropInUser.empty()) units_->Unit(kCanonical).Properties["User"] = service::PropertyValue{c.dropInUser};

    auto insp = core()->InspectRunnerInstall(Context::Background());

    ASSERT_TRUE(insp) << insp.error().Message();
    EXPECT_TRUE(insp->BinaryPresent);
    EXPECT_EQ(runAs_, c.wantRunAs);
    // In the row with ExecStart=-/…, the "-" is a systemd prefix and not part of the path, so
    // Binary must come back without it.
    EXPECT_EQ(insp->Binary, c.binary == "/usr/bin/echo" ? c.binary : mine);
    // The echo row uses the host's real program, whose output varies between systems, so only the
    // account it ran as and its path are compared.
    if (c.binary != "/usr/bin/echo") {
      EXPECT_EQ(insp->BinaryVersion, c.wantVersion);
      EXPECT_EQ(insp->Notes, c.wantNotes);
    }
  }
}

// Where the unit leaves its executable to whoever resolves it, no
// operation takes it: the inspection itself refuses, naming the unit.
TEST_F(RunnerInspectTest, AnExecutableThatIsNoAbsolutePathIsRefused) {
  // Removing the "-" prefix leaves "act_runner", still a bare name, and that stripped form is what
  // the message quotes.
  units_->Unit(kCanonical).File = "[Service]\nUser=gitea-runner\nExecStart=-act_runner daemon\n";

  auto insp = core()->InspectRunnerInstall(Context::Background());

  ASSERT_FALSE(insp);
  EXPECT_EQ(insp.error().Message(),
            "core: gitea-runner.service runs \"act_runner\", which is not an absolute path — write the executable's "
            "absolute path in gitea-runner.service's ExecStart=, run `systemctl daemon-reload`, then re-run");
}

TEST_F(RunnerInspectTest, OpenRCFindsNoUnitButSeesTheExecutable) {
  useOpenRC();
  // Seeded although OpenRC is active, to show that the unit is reported absent because the backend
  // cannot read units, not because the file is missing.
  units_->Unit(kCanonical).File = ourUnit();
  writeBinary("2.0.3");

  auto insp = core()->InspectRunnerInstall(Context::Background());

  ASSERT_TRUE(insp);
  EXPECT_FALSE(insp->UnitPresent);
  EXPECT_TRUE(insp->Installed());
  EXPECT_EQ(insp->BinaryVersion, "2.0.3");
  // A backend without unit introspection gives a note and not an error, so the inspection goes on
  // to find the executable and its version.
  EXPECT_EQ(insp->Notes, std::vector<std::string>{
                             "runner unit: core: reading gitea-runner.service: the active service "
                             "backend does not support unit introspection"});
}

}  // namespace
}  // namespace hovrel::core

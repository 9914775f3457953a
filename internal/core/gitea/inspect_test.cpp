/*
 * Pins what the install inspection reports, note texts and their order included, against a
 * temporary root, a fake service manager and a recorded run of the executable. The inspection
 * tests set up a host first and inspect last, because the Core is built from the host's paths and
 * service manager at that moment. Expected paths are built from the host, since the temporary root
 * is not known before it exists. The service manager's query log is checked as well, to show where
 * the inspection stops asking. The last two tests feed the unit parser and the line cutter
 * directly, with no host.
 */
#include "internal/core/gitea/inspect.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>

#include "internal/adapters/hostfuncs.hpp"
#include "internal/core/core.hpp"
#include "internal/gitea/unit.hpp"
#include "internal/testkit/ops/servicemanager.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::core {
namespace {

using base::Context;
using service::Scope;

// One pretended machine. The hooks handed to the Core capture this object's address, so it has to
// outlive the Core built from it and must not be moved meanwhile.
struct host {
  testkit::TempDir root;
  Paths paths;
  // Held through the base type so that a test can put another backend in its place. As long as the
  // unit's File is not set, the inspection finds no unit.
  std::shared_ptr<testkit::FakeServiceManager> units = std::make_shared<testkit::FakeSystemd>("gitea.service");
  std::string versionOut = "Gitea version 1.24.3 built with GNU Make 4.4.1, go1.24.4 : bindata, sqlite";
  // Returned together with versionOut, so a test can make the run fail while the output still
  // looks good.
  base::Status versionStatus = base::Ok();
  // One string for each recorded run: the executable, a blank, then the arguments joined by
  // blanks.
  std::vector<std::string> runs;
  std::vector<std::optional<uid_t>> runAs;  // of each run: the account's uid, or none for root
  // The accounts the host knows, by name: uid.
  std::map<std::string, std::string> accounts = {{"git", "1600"}};

  // The values go in by position, so their order has to follow the fields of Paths: the executable
  // first, app.ini second, the log directory last.
  host() {
    paths = {root.Under("/usr/local/bin/gitea").string(), root.Under("/etc/gitea/app.ini").string(),
             root.Under("/etc/gitea/secrets.ini").string(), root.Under("/var/lib/gitea").string(),
             root.Under("/var/log/gitea").string()};
    // A 64-bit mask with no bit set: the capability can be read and grants nothing, so a test that
    // adds a unit gets neither the bind reason nor a note about it unless it asks for one. The
    // integer's width matters, as a 32-bit mask is not taken for a grant.
    unit().Properties["AmbientCapabilities"] = service::PropertyValue{uint64_t{0}};
  }
  // Goes through the current units pointer, so after a test swaps the backend this reaches the new
  // one and no longer what was set on the old.
  testkit::FakeUnit& unit() { return units->Unit("gitea.service"); }

  // Paths and backend are copied here, so a later change to them does not reach this Core. The
  // version output, its status and the accounts are read through the captured host when a hook
  // runs.
  std::shared_ptr<Core> core(bool realRun = false) {
    Deps d;
    d.Units = units;
    d.InitKind = service::Kind::Systemd;
    d.Paths = paths;
    HostFuncs h;
    if (!realRun) {
      // The run is logged before the status is returned, so failed runs are counted too. Nothing
      // is executed; the executable on disk matters only for what the inspection sees of it.
      h.runBinary = [this](const Context&, const std::string& exe, const std::vector<std::string>& args,
                           const std::optional<base::Credential>& as) {
        runs.push_back(exe + " " + fmt::format("{}", fmt::join(args, " ")));
        runAs.push_back(as ? std::optional<uid_t>(as->Uid) : std::nullopt);
        return CmdOutput{versionOut, versionStatus};
      };
    } else {
      // The recording hook is not installed on this path, so runs and runAs stay empty and only
      // the inspection's result can be checked.
      h.runBinary = adapters::RealHostFuncs().runBinary;  // runs the test's own script
    }
    // A name missing from the map fails with a fixed text, which reappears at the end of the note
    // when the executable may run only as that account.
    h.lookupUser = [this](const std::string& name) -> base::Result<ports::Account> {
      auto it = accounts.find(name);
      if (it == accounts.end()) return base::Failf("user: unknown user {}", name);
      return ports::Account{it->second, it->second, "/home/" + name, {it->second}};
    };
    return Core::New(std::move(d), std::move(h));
  }
  // Builds a new Core for each call, so whatever the test changed on the host beforehand is taken
  // into account.
  GiteaInspection inspect(bool realRun = false) {
    return core(realRun)->InspectGiteaInstall(Context::Background());
  }
  // Writes to the stock place under the root whatever paths.Binary says. The script has no output
  // of its own; with the recording hook the version comes from versionOut.
  void writeBinary(mode_t mode = 0755) { root.Write("/usr/local/bin/gitea", "#!/bin/sh\n", mode); }
  // The file belongs to the account running the tests, which is why the owner is later compared
  // with the effective uid.
  void writeConfig(std::string_view text, std::string_view at = "/etc/gitea/app.ini") {
    root.Write(at, text, 0640);
  }
  // What this system renders for the stock install under the temporary root.
  std::string ourUnit(const std::string& user = "git") {
    // The ownership check renders a unit from the live unit's own facts and compares the text, so
    // the values given here, the empty LogDir among them, have to lead to that same rendering.
    auto u = gitea::RenderUnit({.User = user, .Group = user, .Home = paths.WorkDir,
                                .WorkingDirectory = paths.WorkDir, .BinaryPath = paths.Binary,
                                .ConfigPath = paths.Config, .LogDir = ""});
    // An ASSERT cannot be used in a function that returns a value, so a failed rendering is
    // recorded here and the test goes on with an empty unit.
    EXPECT_TRUE(u.has_value());
    return u.value_or("");
  }
};

// The reason texts are compared as a whole, so a change of wording in the inspection has to be
// made here too.
const std::string kForeign =
    "the gitea.service unit was not written by this hovrel (hand-written or modified) — it will be "
    "preserved, not rewritten";
const std::string kBindCap =
    "the unit grants CAP_NET_BIND_SERVICE (AmbientCapabilities) — required for binding ports below 1024";

// A missing executable, unit or app.ini is an ordinary answer and leaves no note. The paths then
// fall back to the Core's and the account to "git".
TEST(InspectGiteaInstall, EmptyHost) {
  host h;
  auto got = h.inspect();
  EXPECT_FALSE(got.BinaryPresent);
  EXPECT_EQ(got.BinaryVersion, "");
  EXPECT_FALSE(got.UnitPresent);
  EXPECT_FALSE(got.UnitOurs);
  EXPECT_FALSE(got.UnitBindCap);
  EXPECT_FALSE(got.Active.has_value());
  EXPECT_FALSE(got.ConfigPresent);
  EXPECT_EQ(got.ConfigPath, h.paths.Config);
  EXPECT_EQ(got.WorkDir, h.paths.WorkDir);
  EXPECT_EQ(got.LogDir, h.paths.LogDir);
  EXPECT_EQ(got.RunUser, "git");
  EXPECT_EQ(got.HTTPPort, "");
  EXPECT_TRUE(got.PreserveReasons.empty());
  EXPECT_TRUE(got.Notes.empty());
  EXPECT_FALSE(got.Installed());
  EXPECT_TRUE(h.runs.empty());
  // No unit means nothing further is asked of the service manager.
  EXPECT_EQ(h.units->queries, std::vector<std::string>{"ReadUnit gitea.service"});
}

TEST(InspectGiteaInstall, Binary) {
  struct Case {
    std::string name;
    // Runs on the fresh host before the inspection and may change both its files and the output of
    // the pretended run.
    std::function<void(host&)> setup;
    bool present;
    std::string version;
    std::vector<std::string> notes;  // "%s" stands for the executable path
    // Tells apart an executable that was refused before any run from one that ran and gave nothing
    // usable; both leave the version empty.
    bool ran;
  };
  // Any one execute bit is enough: 0601 has only the last one and counts, 0644 has none and does
  // not. A directory is turned down whatever its bits, with the same note as a file that cannot be
  // executed.
  const std::vector<Case> cases = {
      {"stock output", [](host& h) { h.writeBinary(); }, true, "1.24.3", {}, true},
      {"lower case with v",
       [](host& h) {
         h.writeBinary();
         h.versionOut = "gitea version v1.22.0\n";
       },
       true, "1.22.0", {}, true},
      {"only other-execute bit", [](host& h) { h.writeBinary(0601); }, true, "1.24.3", {}, true},
      {"not executable", [](host& h) { h.writeBinary(0644); }, false, "",
       {"binary: %s exists but is not executable"}, false},
      {"directory", [](host& h) { std::filesystem::create_directories(h.paths.Binary); }, false, "",
       {"binary: %s exists but is not executable"}, false},
      // Only the output as a whole is trimmed, not its first line.
      {"unrecognised output quotes the first line",
       [](host& h) {
         h.writeBinary();
         // Trimming the whole output drops the leading line feed and blanks, and the cut at the
         // next line feed leaves Forgejo "9.0" with its two trailing blanks. The note then puts
         // this in quotes and escapes the inner ones.
         h.versionOut = "\n  Forgejo \"9.0\"  \nsecond line\n";
       },
       true, "", {"binary version: unrecognised --version output \"Forgejo \\\"9.0\\\"  \""}, true},
      {"run failure",
       [](host& h) {
         h.writeBinary();
         // versionOut still holds the stock text here, so the empty version shows that the output
         // of a failed run is not used.
         h.versionStatus = base::Failf("exit status 2");
       },
       true, "", {"binary version: exit status 2"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host h;
    c.setup(h);
    auto got = h.inspect();
    EXPECT_EQ(got.BinaryPresent, c.present);
    EXPECT_EQ(got.BinaryVersion, c.version);
    std::vector<std::string> want;
    // Taken by value, because the placeholder is replaced in the copy while the table stays const.
    for (auto n : c.notes) {
      if (auto at = n.find("%s"); at != std::string::npos) n.replace(at, 2, h.paths.Binary);
      want.push_back(n);
    }
    EXPECT_EQ(got.Notes, want);
    // With neither unit nor app.ini on the host, the executable alone decides whether Gitea counts
    // as installed.
    EXPECT_EQ(got.Installed(), c.present);
    EXPECT_EQ(h.runs, c.ran ? std::vector<std::string>{h.paths.Binary + " --version"}
                            : std::vector<std::string>{});
  }
}

// "--version" runs as root only an executable no other account can change,
// all the way from "/"; any other runs as the account the unit runs Gitea
// as, or not at all.
TEST(InspectGiteaInstall, TheVersionRunsAsRootOnlyWhatOnlyRootCanChange) {
  struct Case {
    std::string name;
    std::string binary;  // empty: the one under the temporary root
    std::string unitUser;  // empty: no unit
    // One entry for each expected run: {1600} is a single run as that uid, {std::nullopt} a single
    // run as root, and {} no run at all.
    std::vector<std::optional<uid_t>> wantRunAs;
    std::string wantNote;  // "%s" stands for the executable path
  };
  const std::vector<Case> cases = {
      {"no unit: git", "", "", {1600}, ""},
      {"the unit's account", "", "gitea", {1700}, ""},
      {"an account the host does not know: not run", "", "ghost", {},
       "binary version: %s can be changed by an account other than root, so it runs only as ghost: looking up the "
       "ghost user: user: unknown user ghost"},
      {"a unit that runs Gitea as root: not run", "", "root", {},
       "binary version: %s can be changed by an account other than root, so it runs only as root: that account is "
       "root — move it where only root can change it"},
      // Root's own, in root's own directories all the way from "/".
      {"root's alone: root", "/usr/bin/true", "gitea", {std::nullopt}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host h;
    h.accounts["gitea"] = "1700";
    // root is made known with uid 0, so the refusal in the root case cannot come from a failed
    // lookup, as it does for ghost.
    h.accounts["root"] = "0";
    h.writeBinary();
    // Has to come before the unit text below, which names this path. /usr/bin/true is looked at
    // for who can change it but is not started, since the hook answers in its place.
    if (!c.binary.empty()) h.paths.Binary = c.binary;
    if (!c.unitUser.empty()) h.unit().File = "[Service]\nUser=" + c.unitUser + "\nExecStart=" + h.paths.Binary + " web\n";
    auto got = h.inspect();
    EXPECT_TRUE(got.BinaryPresent);
    EXPECT_EQ(h.runAs, c.wantRunAs);
    std::vector<std::string> want;
    if (!c.wantNote.empty()) {
      std::string n = c.wantNote;
      n.replace(n.find("%s"), 2, h.paths.Binary);
      want.push_back(n);
    }
    EXPECT_EQ(got.Notes, want);
  }
}

// Only plain absence goes unmentioned; another stat error is reported, because it leaves open
// whether an executable is there.
TEST(InspectGiteaInstall, BinaryStatFailureIsANote) {
  host h;
  // A file where a directory should be: stat fails with ENOTDIR, not ENOENT.
  h.root.Write("/usr/local/bin", "");
  auto got = h.inspect();
  EXPECT_FALSE(got.BinaryPresent);
  EXPECT_EQ(got.Notes, std::vector<std::string>{fmt::format(
                           "binary: stat {}: not a directory", h.paths.Binary)});
}

TEST(InspectGiteaInstall, RunsTheRealExecutable) {
  host h;
  // Not root's alone all the way from "/": it runs as git, who must reach it.
  std::filesystem::permissions(h.root.path(), std::filesystem::perms(0755));
  // The script exits with 3 unless its first argument is --version, so getting 1.24.3 back also
  // proves which argument was passed.
  h.root.Write("/usr/local/bin/gitea",
               "#!/bin/sh\n[ \"$1\" = --version ] || exit 3\n"
               "echo 'Gitea version 1.24.3 built with GNU Make 4.4.1, go1.24.4 : bindata, sqlite'\n",
               0755);
  auto got = h.inspect(/*realRun=*/true);
  EXPECT_TRUE(got.BinaryPresent);
  EXPECT_EQ(got.BinaryVersion, "1.24.3");
  EXPECT_TRUE(got.Notes.empty()) << fmt::format("{}", fmt::join(got.Notes, "; "));
}

TEST(InspectBinary, TouchesNothingElse) {
  host h;
  h.writeBinary();
  GiteaInspection insp;
  // The temporary Core lives until the end of this statement, long enough for the call. The record
  // starts empty, so a field filled beyond the executable's own would show.
  inspectBinary(*h.core(), Context::Background(), insp);
  EXPECT_EQ(insp.BinaryVersion, "1.24.3");
  EXPECT_TRUE(insp.BinaryPresent);
  // The full inspection fills these two with defaults even on an empty host; this narrower step
  // leaves them alone.
  EXPECT_EQ(insp.ConfigPath, "");
  EXPECT_EQ(insp.RunUser, "");
  // The unit is only read, for the account Gitea runs as: the executable is
  // not root's alone here.
  EXPECT_EQ(h.units->queries, std::vector<std::string>{"ReadUnit gitea.service"});
  EXPECT_TRUE(h.units->calls.empty());
}

TEST(InspectGiteaInstall, UnitOwnership) {
  struct Case {
    std::string name;
    // A function and not a string, because the rendered text contains paths under the host's
    // temporary root.
    std::function<std::string(host&)> unit;
    bool ours;
  };
  // A trailing newline too many is forgiven, an added comment is not. Another account still counts
  // as ours, because the comparison renders with the user and group the unit itself names.
  const std::vector<Case> cases = {
      {"rendered", [](host& h) { return h.ourUnit(); }, true},
      {"rendered plus a trailing newline", [](host& h) { return h.ourUnit() + "\n"; }, true},
      {"rendered for another account", [](host& h) { return h.ourUnit("gitea"); }, true},
      {"one comment line added", [](host& h) { return "# mine\n" + h.ourUnit(); }, false},
      {"no HOME", [](host& h) {
         // Cuts from the blank before HOME= up to the next blank: "USER=git HOME=/x A=b" becomes
         // "USER=git A=b". The line stays well formed, so only the lost variable makes the unit
         // foreign.
         auto u = h.ourUnit();
         auto at = u.find(" HOME=");
         return u.erase(at, u.find(' ', at + 1) - at);
       }, false},
      {"hand-written", [](host&) {
         return std::string("[Service]\nUser=git\nExecStart=/opt/gitea web\n");
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host h;
    h.unit().File = c.unit(h);
    auto got = h.inspect();
    EXPECT_TRUE(got.UnitPresent);
    EXPECT_TRUE(got.Installed());
    EXPECT_EQ(got.UnitOurs, c.ours);
    EXPECT_EQ(got.PreserveReasons, c.ours ? std::vector<std::string>{}
                                          : std::vector<std::string>{kForeign});
  }
}

TEST(InspectGiteaInstall, UnitStateAndCapability) {
  struct Case {
    std::string name;
    // Unknown is kept apart from inactive: a query that fails leaves Active absent and adds a
    // note, and does not report false.
    std::optional<bool> active;                // none: the bus cannot tell
    std::optional<service::PropertyValue> caps;  // none: the bus cannot tell
    std::optional<bool> wantActive;
    bool wantCap;
    std::vector<std::string> notes;
  };
  using PV = service::PropertyValue;
  // CAP_NET_BIND_SERVICE is capability number 10, so its mask is 1 << 10 = 0x400. 0x3ff sets bits
  // 0 to 9 and just misses it. The same 0x400 in 32 bits is not accepted and leaves no note
  // either.
  const std::vector<Case> cases = {
      {"active with bit 10", true, PV{uint64_t{0x400}}, true, true, {}},
      {"inactive, full mask", false, PV{~uint64_t{0}}, false, true, {}},
      {"other bits only", true, PV{uint64_t{0x3ff}}, true, false, {}},
      {"mask of another type", true, PV{uint32_t{0x400}}, true, false, {}},
      {"undetermined", std::nullopt, PV{uint64_t{0}}, std::nullopt, false,
       {"unit active: systemd: IsActive gitea.service: no bus"}},
      {"capability read fails", true, std::nullopt, true, false,
       {"unit capabilities: systemd: ServiceProperty gitea.service: no bus"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host h;
    h.unit().File = h.ourUnit();
    if (c.active) h.unit().Active = *c.active;
    else h.units->failing.insert("IsActive gitea.service");
    // The key that makes the query fail is the operation and the unit only, although the log of
    // queries below also carries the property's name.
    if (c.caps) h.unit().Properties["AmbientCapabilities"] = *c.caps;
    else h.units->failing.insert("ServiceProperty gitea.service");
    auto got = h.inspect();
    EXPECT_EQ(got.Active, c.wantActive);
    EXPECT_EQ(got.UnitBindCap, c.wantCap);
    EXPECT_EQ(got.Notes, c.notes);
    EXPECT_EQ(got.PreserveReasons,
              c.wantCap ? std::vector<std::string>{kBindCap} : std::vector<std::string>{});
    // Looking at the unit must not act on the service: reads are logged under queries, and calls
    // stays empty.
    EXPECT_TRUE(h.units->calls.empty());
    // The same four queries are expected in every case, so a failed IsActive does not keep the
    // capability from being read.
    EXPECT_EQ(h.units->queries,
              (std::vector<std::string>{"ReadUnit gitea.service", "ServiceProperties gitea.service",
                                        "IsActive gitea.service",
                                        "ServiceProperty gitea.service AmbientCapabilities"}));
  }
}

TEST(InspectGiteaInstall, UnitReadFailureStopsTheUnitStep) {
  host h;
  // Both an error and a valid text are set; the error wins, and the unit counts as not present
  // although it would have been ours.
  h.unit().ReadError = base::Errorf("systemd: reading unit gitea.service: permission denied");
  h.unit().File = h.ourUnit();
  auto got = h.inspect();
  EXPECT_FALSE(got.UnitPresent);
  EXPECT_FALSE(got.Active.has_value());
  EXPECT_EQ(got.Notes, std::vector<std::string>{
                           "unit: systemd: reading unit gitea.service: permission denied"});
  // After a failed read the active state is not asked for, so it stays absent with no second note.
  EXPECT_EQ(h.units->queries, std::vector<std::string>{"ReadUnit gitea.service"});
}

TEST(InspectGiteaInstall, OpenRCHasNoIntrospection) {
  host h;
  // The swap has to come before the unit is touched below, since what the constructor set belongs
  // to the fake that is dropped here.
  h.units = std::make_shared<testkit::FakeOpenRC>("gitea.service");
  h.unit().Active = true;
  // An init script on disk does not count as the unit. The single note says the backend cannot
  // show units, and an active service does not change that.
  h.root.Write("/etc/init.d/gitea", "#!/sbin/openrc-run\n", 0755);
  auto got = h.inspect();
  EXPECT_FALSE(got.UnitPresent);
  EXPECT_FALSE(got.Active.has_value());
  EXPECT_EQ(got.Notes, std::vector<std::string>{
                           "unit: core: reading gitea.service: the active service backend does "
                           "not support unit introspection"});
  EXPECT_TRUE(h.units->queries.empty());
}

TEST(InspectGiteaInstall, ConfigLocationComesFromTheUnit) {
  struct Case {
    std::string name;
    std::string execStart;  // "%b" is the executable, "%c" the app.ini path
  };
  const std::vector<Case> cases = {
      {"--config=", "ExecStart=%b web --config=%c\n"},
      {"continued over two lines", "ExecStart=%b web \\\n    --config %c\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host h;
    // This is not the Core's default app.ini, and no file exists at that default, so the values
    // below can only be found by following the unit's --config.
    std::string cfg = h.root.Under("/srv/app.ini").string();
    std::string line = c.execStart;
    line.replace(line.find("%b"), 2, h.paths.Binary);
    line.replace(line.find("%c"), 2, cfg);
    h.unit().File = "[Service]\nUser=git\n" + line;
    // WORK_PATH stands before any section header, where RUN_USER is read from as well, while
    // HTTP_PORT has to be under [server].
    h.writeConfig("WORK_PATH = /srv/data\n[server]\nHTTP_PORT = 3000\n", "/srv/app.ini");
    auto got = h.inspect();
    EXPECT_EQ(got.ConfigPath, cfg);
    EXPECT_TRUE(got.ConfigPresent);
    EXPECT_EQ(got.WorkDir, "/srv/data");
    EXPECT_EQ(got.HTTPPort, "3000");
    EXPECT_TRUE(got.Notes.empty());
  }
}

TEST(InspectGiteaInstall, PathsAndRunUserPrecedence) {
  struct Case {
    std::string name;
    std::string unitBody;  // empty: no unit
    std::string appIni;    // empty: no app.ini
    std::string workDir, logDir, runUser;  // "" means the Core's default (runUser "git")
    std::string unitRunUser = "git";       // the account before app.ini
  };
  // A unit's User= holds against app.ini unless it is the stock "git": with User=gitea, RUN_USER =
  // git changes nothing, but with User=git, RUN_USER = gitea takes over and UnitRunUser still says
  // git. For the work directory it is the other way round, and app.ini beats the unit.
  const std::vector<Case> cases = {
      {"unit user kept over app.ini", "User=gitea\n", "RUN_USER = git\n", "", "", "gitea", "gitea"},
      {"stock unit user yields to app.ini", "User=git\n", "RUN_USER = gitea\n", "", "", "gitea"},
      {"app.ini alone", "", "RUN_USER = forge\n", "", "", "forge"},
      {"unit user, no app.ini", "User=forge\n", "", "", "", "forge", "forge"},
      {"empty RUN_USER ignored", "", "RUN_USER =\n", "", "", "git"},
      {"unit working directory", "WorkingDirectory=/srv/w\n", "", "/srv/w", "", "git"},
      {"app.ini WORK_PATH beats the unit", "WorkingDirectory=/srv/w\n", "WORK_PATH = /data\n",
       "/data", "", "git"},
      {"log root", "", "[log]\nROOT_PATH = /logs\n", "", "/logs", "git"},
      {"ROOT_PATH outside [log] is not it", "", "ROOT_PATH = /logs\n", "", "", "git"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host h;
    if (!c.unitBody.empty()) h.unit().File = "[Service]\n" + c.unitBody;
    if (!c.appIni.empty()) h.writeConfig(c.appIni);
    auto got = h.inspect();
    EXPECT_EQ(got.WorkDir, c.workDir.empty() ? h.paths.WorkDir : c.workDir);
    EXPECT_EQ(got.LogDir, c.logDir.empty() ? h.paths.LogDir : c.logDir);
    EXPECT_EQ(got.RunUser, c.runUser);
    EXPECT_EQ(got.UnitRunUser, c.unitRunUser);
    EXPECT_EQ(got.ConfigPresent, !c.appIni.empty());
    // The owner is known only when app.ini was read; without the file it is absent, not 0, which
    // would mean root.
    EXPECT_EQ(got.ConfigOwner, c.appIni.empty() ? std::nullopt : std::optional<uid_t>(::geteuid()));
    EXPECT_TRUE(got.Notes.empty());
  }
}

TEST(InspectGiteaInstall, PrivilegedPortReason) {
  struct Case {
    std::string port;
    bool reason;
  };
  // Ports 1 to 1023 give a reason; 0 and 1024 lie just outside. The whole value has to be a
  // number, so 443x is not read as 443. There is no unit here, so the reason comes from app.ini
  // alone.
  for (const auto& c : std::vector<Case>{
           {"443", true}, {"1", true}, {"1023", true}, {"3000", false}, {"0", false},
           {"1024", false}, {"https", false}, {"443x", false}, {"-80", false}}) {
    SCOPED_TRACE(c.port);
    host h;
    h.writeConfig("[server]\nHTTP_PORT = " + c.port + "\n");
    auto got = h.inspect();
    // The port is reported exactly as written, even where it is no usable number.
    EXPECT_EQ(got.HTTPPort, c.port);
    EXPECT_EQ(got.PreserveReasons,
              c.reason ? std::vector<std::string>{fmt::format(
                             "Gitea listens on privileged port {} — losing the unit's capability "
                             "grant would take the service down",
                             c.port)}
                       : std::vector<std::string>{});
  }
}

TEST(InspectGiteaInstall, AllReasonsInOrder) {
  host h;
  // A unit with nothing but a user cannot equal a full rendering, so it counts as foreign and
  // supplies the first of the three reasons.
  h.unit().File = "[Service]\nUser=git\n";
  h.unit().Properties["AmbientCapabilities"] = service::PropertyValue{uint64_t{0x400}};
  h.writeConfig("[server]\nHTTP_PORT = 443\n");
  auto got = h.inspect();
  EXPECT_EQ(got.PreserveReasons,
            (std::vector<std::string>{kForeign, kBindCap,
                                      "Gitea listens on privileged port 443 — losing the unit's "
                                      "capability grant would take the service down"}));
}

TEST(InspectGiteaInstall, ConfigFailuresAreNotes) {
  {
    SCOPED_TRACE("unparsable");
    host h;
    // RUN_USER stands before the broken header and is still not taken: a file that does not parse
    // gives no values at all, so the account stays git. It does count as present, since it could
    // be read.
    h.writeConfig("RUN_USER = forge\n[server\nHTTP_PORT = 443\n");
    auto got = h.inspect();
    EXPECT_TRUE(got.ConfigPresent);
    EXPECT_EQ(got.RunUser, "git");
    EXPECT_EQ(got.HTTPPort, "");
    ASSERT_EQ(got.Notes.size(), 1u);
    // The parser names itself, so the prefix shows twice.
    EXPECT_TRUE(got.Notes[0].starts_with("config: config: parsing INI: unclosed section"))
        << got.Notes[0];
  }
  {
    SCOPED_TRACE("unreadable");
    host h;
    // A directory at app.ini's path is there but is not a regular file. Unlike a missing app.ini,
    // this leaves a note.
    std::filesystem::create_directories(h.paths.Config);
    auto got = h.inspect();
    EXPECT_FALSE(got.ConfigPresent);
    EXPECT_EQ(got.Notes, std::vector<std::string>{
                             fmt::format("config: open {}: not a regular file", h.paths.Config)});
  }
}

// Executable, unit and app.ini are looked at in this order, and trouble in one step does not keep
// the next from running.
TEST(InspectGiteaInstall, NotesInOrder) {
  host h;
  h.writeBinary();
  h.versionStatus = base::Failf("signal: killed");
  h.unit().File = h.ourUnit();
  h.units->failing.insert("IsActive gitea.service");
  h.writeConfig("[x\n");
  auto got = h.inspect();
  ASSERT_EQ(got.Notes.size(), 3u);
  EXPECT_EQ(got.Notes[0], "binary version: signal: killed");
  EXPECT_EQ(got.Notes[1], "unit active: systemd: IsActive gitea.service: no bus");
  EXPECT_TRUE(got.Notes[2].starts_with("config: ")) << got.Notes[2];
}

TEST(ParseUnitFacts, Table) {
  struct Case {
    std::string name;
    std::string unit;
    // A row names only the fields it expects; those left out are empty strings and are compared as
    // such.
    unitFacts want;
  };
  const std::vector<Case> cases = {
      {"basic",
       "[Service]\nUser=gitea\nGroup=forge\nWorkingDirectory=/var/lib/gitea\n"
       "ExecStart=/usr/local/bin/gitea web --config /etc/gitea/app.ini\n"
       "Environment=USER=gitea HOME=/home/gitea GITEA_WORK_DIR=/var/lib/gitea\n",
       {.ExecStart = "/usr/local/bin/gitea web --config /etc/gitea/app.ini",
        .Binary = "/usr/local/bin/gitea",
        .ConfigPath = "/etc/gitea/app.ini",
        .WorkingDirectory = "/var/lib/gitea",
        .User = "gitea",
        .Group = "forge",
        .Home = "/home/gitea"}},
      {"comments, blanks and spacing",
       "# User=root\n; Group=root\n  [Service]  \n\n  User =  git  \n",
       {.User = "git"}},
      {"continuation joined by one blank",
       "ExecStart=/bin/gitea \\\n  web  \\\n --config=/a.ini\n",
       {.ExecStart = "/bin/gitea web --config=/a.ini", .Binary = "/bin/gitea",
        .ConfigPath = "/a.ini"}},
      {"later config argument wins",
       "ExecStart=/bin/gitea --config=/a.ini web --config /b.ini\n",
       {.ExecStart = "/bin/gitea --config=/a.ini web --config /b.ini", .Binary = "/bin/gitea",
        .ConfigPath = "/b.ini"}},
      {"dangling --config", "ExecStart=/bin/gitea web --config\n",
       {.ExecStart = "/bin/gitea web --config", .Binary = "/bin/gitea"}},
      {"later key overwrites", "User=a\nUser=b\n", {.User = "b"}},
      {"environment entries read as systemd reads them",
       "Environment=DOCKER_HOST=unix:///run/docker.sock\nEnvironment=\"HOME=/q r\" X=1\n",
       {.Home = "/q r", .DockerHost = "unix:///run/docker.sock"}},
      {"quoted and escaped ExecStart words",
       "ExecStart=\"/opt/my gitea/gitea\" web --config '/etc/my gitea/app.ini'\n",
       {.ExecStart = "\"/opt/my gitea/gitea\" web --config '/etc/my gitea/app.ini'",
        .Binary = "/opt/my gitea/gitea", .ConfigPath = "/etc/my gitea/app.ini"}},
      {"backslash escapes", "ExecStart=/bin/gitea --config=/etc/a\\x20b\\ c.ini\n",
       {.ExecStart = "/bin/gitea --config=/etc/a\\x20b\\ c.ini", .Binary = "/bin/gitea",
        .ConfigPath = "/etc/a b c.ini"}},
      {"keys are case sensitive, lines without = ignored", "user=x\nUser\nGroup=g\n",
       {.Group = "g"}},
      {"pending continuation at the end dropped", "User=u\nGroup=g \\", {.User = "u"}},
      {"a comment inside a continuation is part of it", "User=a \\\n#b\n", {.User = "a #b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseUnitFacts(c.unit);
    EXPECT_EQ(got.ExecStart, c.want.ExecStart);
    EXPECT_EQ(got.Binary, c.want.Binary);
    EXPECT_EQ(got.ConfigPath, c.want.ConfigPath);
    EXPECT_EQ(got.WorkingDirectory, c.want.WorkingDirectory);
    EXPECT_EQ(got.User, c.want.User);
    EXPECT_EQ(got.Group, c.want.Group);
    EXPECT_EQ(got.Home, c.want.Home);
    EXPECT_EQ(got.DockerHost, c.want.DockerHost);
  }
}

TEST(FirstLine, Table) {
  EXPECT_EQ(firstLine(""), "");
  // Trimming comes first: cutting this input at its first line feed right away would leave only
  // blanks. The blank after "two" stays, because it is inside the trimmed text and the cut line is
  // not trimmed again.
  EXPECT_EQ(firstLine("  \n\t one two \nthree\n"), "one two ");
  EXPECT_EQ(firstLine("single\n"), "single");
}

}  // namespace
}  // namespace hovrel::core

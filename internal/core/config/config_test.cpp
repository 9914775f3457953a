// The configuration operations run whole, in-process: app.ini under a
// temporary root, a real state store, the shared fake service manager, a
// scripted health prober and recording owner changes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <mutex>

#include "internal/base/dir.hpp"
#include "internal/base/gotext.hpp"
#include "internal/core/config/engine.hpp"
#include "internal/core/core.hpp"
#include "internal/core/operation.hpp"
#include "internal/schemafetch/fetcher.hpp"
#include "internal/state/store.hpp"
#include "internal/testkit/ops/corefakes.hpp"
#include "internal/testkit/ops/events.hpp"
#include "internal/testkit/root.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::core {
namespace {

namespace fs = std::filesystem;
using base::Context;
using namespace testkit;

// Hands out the bytes of app.example.ini and records which versions it was asked for.
class RecordingFetcher final : public schemafetch::Fetcher {
 public:
  // Holds the version strings in the order they arrive at Fetch. An empty list shows that an
  // operation stopped before the fetch or was served from the cache.
  std::vector<std::string> asked;
  // Returned by every Fetch until a test replaces it with other text or an error. The default is
  // 28 bytes, 9 for the section line and 19 for the DOMAIN line, which is the count the sync tests
  // expect in their messages.
  base::Result<std::string> answer = std::string("[server]\nDOMAIN = localhost\n");

  // Records the version before returning the answer, so a fetch that is scripted to fail is
  // counted too.
  base::Result<std::string> Fetch(const Context&, const gitea::Version& v) override {
    asked.push_back(v);
    return answer;
  }
};

// The live app.ini most tests start from, 63 bytes long. It ends in a newline, so tests append a
// section by adding "\n[name]\n..." and the diff shows only what they appended.
const std::string kAppIni = "APP_NAME = Gitea\n\n[server]\nDOMAIN = localhost\nHTTP_PORT = 3000\n";

// Every helper call builds a new Core, while the store, the service manager, the prober, the
// fetcher and the files under root_ last for the whole test. So a second operation in a test meets
// what the first one left behind, and counters such as units_->calls add up until a test clears
// them.
class ConfigOpsTest : public ::testing::Test {
 protected:
  ConfigOpsTest() {
    // Starts from the default paths and moves only the binary and app.ini below the temporary
    // root. The store gets its own directory there too.
    paths_ = DefaultPaths();
    paths_.Binary = root_.Under("/usr/local/bin/gitea");
    paths_.Config = root_.Under("/etc/gitea/app.ini");
    ini_ = paths_.Config;
    root_.Write("usr/local/bin/gitea", GiteaScript("1.26.1"), 0755);
    store_ = std::make_shared<state::Store>(root_.Under("/var/lib/hovrel"));
    RunGitea(*units_, gitea_, paths_.Binary, paths_.Config);
    // The unit's ExecStart names the binary inside the temporary root, the same path the Core is
    // given in paths_.
    units_->Unit("gitea.service").File = "[Service]\nExecStart=" + paths_.Binary + " web\n";
    prober_ = std::make_shared<ScriptedProber>();
    fetcher_ = std::make_shared<RecordingFetcher>();
  }

  // Copies the fixture's current fields into fresh dependencies. A test can therefore change one,
  // such as setting fetcher_ to null, and the next operation sees it.
  std::shared_ptr<Core> core() {
    Deps d;
    d.Units = units_;
    d.InitKind = service::Kind::Systemd;
    d.Store = store_;
    d.Prober = prober_;
    d.SchemaFetcher = fetcher_;
    d.Paths = paths_;
    HostFuncs h;
    // Stands in for the user database. It captures the fixture by pointer and reads noGit_ at the
    // time of the call, and it notes each name asked for even when the lookup then fails.
    h.lookupUser = [this](const std::string& name) -> base::Result<Account> {
      lookups_.push_back(name);
      // Only "git" resolves. The ids are turned into strings because Account carries them as text.
      if (name == "git" && !noGit_) return Account{std::to_string(gitUID_), std::to_string(gitGID_), "/var/lib/gitea"};
      return base::Failf("user: unknown user {}", name);
    };
    return Core::New(std::move(d), std::move(h));
  }

  // Templates go to tmpl/, outside the directory of app.ini, and the full path is returned for
  // TemplatePath. Calls that leave out the name share one file, so a later call replaces the
  // earlier template.
  std::string writeTemplate(std::string_view text, std::string_view name = "app.ini.tmpl") {
    return root_.Write("tmpl/" + std::string(name), text).string();
  }
  // app.ini as the install leaves it: git's, 0640.
  void writeIni(std::string_view text) {
    // Written first and chowned after. Without root the chown names the test's own ids, which the
    // kernel permits, so the same helper works for both kinds of run.
    root_.Write("etc/gitea/app.ini", text, 0640);
    EXPECT_EQ(::chown(ini_.c_str(), gitUID_, gitGID_), 0);
  }
  // Has the same "uid:gid" form as the start of ownerAndMode, so git() + " 640" can be compared
  // with its result directly.
  std::string git() const { return fmt::format("{}:{}", gitUID_, gitGID_); }
  std::string readIni() const { return root_.Read("etc/gitea/app.ini"); }
  // "uid:gid mode" of a file, not following a link.
  std::string ownerAndMode(const std::string& path) const {
    // lstat rather than stat, so a symbolic link reports itself and not its target. A failed call
    // gives "missing", which can't equal an owner and mode, so a comparison with a lost file fails
    // readably.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    // The mask drops the file type bits and keeps permissions, setuid, setgid and sticky: 0100640
    // becomes 0640 and prints as "640".
    return fmt::format("{}:{} {:o}", st.st_uid, st.st_gid, st.st_mode & 07777);
  }

  // Runs on a background context that nobody cancels. The temporary shared_ptr from core() is gone
  // once the statement ends, so the operation must not depend on its caller holding the Core while
  // the events are drained.
  std::vector<Event> apply(ApplyConfigOpts opts) {
    auto q = core()->ApplyConfig(Context::Background(), std::move(opts));
    return Drain(q);
  }
  std::vector<Event> set(SetConfigKeyOpts opts) {
    auto q = core()->SetConfigKey(Context::Background(), std::move(opts));
    return Drain(q);
  }
  std::vector<Event> toggle(ToggleConfigKeyOpts opts) {
    auto q = core()->ToggleConfigKey(Context::Background(), std::move(opts));
    return Drain(q);
  }
  std::vector<Event> sync(SyncSchemaOpts opts) {
    auto q = core()->SyncSchema(Context::Background(), std::move(opts));
    return Drain(q);
  }

  // Declared first and so destroyed last: the directory outlives the store and the fakes that work
  // inside it.
  TempDir root_;
  Paths paths_;
  std::string ini_;
  FakeGitea gitea_;
  std::shared_ptr<state::Store> store_;
  // Created by its initializer because the constructor body already dereferences it.
  std::shared_ptr<FakeSystemd> units_ = std::make_shared<FakeSystemd>();
  std::shared_ptr<ScriptedProber> prober_;
  std::shared_ptr<RecordingFetcher> fetcher_;
  // The account names looked up, in order. Empty means the operation took the owner from the
  // existing app.ini instead of asking for git.
  std::vector<std::string> lookups_;
  // When true, the lookup of git fails as it would on a host without that account.
  bool noGit_ = false;
  // Who stands for git: a throw-away account as root, who can hand files
  // over; the test's own account otherwise.
  bool asRoot_ = testkit::RunsAsRoot("app.ini kept or handed over as git's");
  // Members are initialized in declaration order, so asRoot_ has to stay above both ids, whose
  // initializers read it.
  uid_t gitUID_ = asRoot_ ? 4242 : ::geteuid();
  // Differs from the uid as root, 4243 against 4242, so an owner and group passed in the wrong
  // order would show in ownerAndMode.
  gid_t gitGID_ = asRoot_ ? 4243 : ::getegid();
};

// The complete successful run, checked event by event and then on disk: new content, backup,
// owner, restart and no leftover temporary file.
TEST_F(ConfigOpsTest, ApplyTemplateWritesRestartsAndPings) {
  writeIni(kAppIni);
  // Equal to kAppIni except for the placeholder, so the rendered text differs in exactly one key.
  const std::string text = "APP_NAME = Gitea\n\n[server]\nDOMAIN = ${DOMAIN}\nHTTP_PORT = 3000\n";
  std::string tmpl = writeTemplate(text);
  auto ev = apply({.TemplatePath = tmpl, .Vars = {{"DOMAIN", "git.example.org"}}});
  // The exact event sequence. The byte count is that of the template before the variables are
  // filled in, and each stage must close before the next one opens.
  const std::vector<std::string> want = {
      "==> render template",
      "    template " + tmpl + " (" + std::to_string(text.size()) + " bytes), 1 variable(s)",
      "<== render template",
      "==> parse current",
      "<== parse current",
      "==> diff",
      "    1 change(s):",
      "      [server] DOMAIN: \"localhost\" → \"git.example.org\" (changed)",
      "<== diff",
      "==> apply",
      "    backup written to " + ini_ + ".bak",
      "<== apply",
      "==> restart + health check",
      "    gitea.service restarted",
      "    Gitea is responding again",
      "<== restart + health check",
      "done applied 1 change(s) to " + ini_,
  };
  EXPECT_EQ(EventLines(ev), want);
  // Parsed rather than compared as text: what counts here is the value under its section and key.
  EXPECT_EQ(config::ParseBytes(readIni())->Value("server", "DOMAIN"), "git.example.org");
  // The backup must hold the old bytes unchanged, since a rollback restores from it.
  EXPECT_EQ(root_.Read("etc/gitea/app.ini.bak"), kAppIni);
  // An existing app.ini keeps its owner and mode, and so does its backup.
  EXPECT_EQ(ownerAndMode(ini_), git() + " 640");
  EXPECT_EQ(ownerAndMode(ini_ + ".bak"), git() + " 640");
  // No account lookup at all: owner and mode come from the file being replaced.
  EXPECT_TRUE(lookups_.empty());
  EXPECT_EQ(units_->calls, std::vector<std::string>{"Restart gitea.service"});
  // The temporary name must be gone after a successful write.
  EXPECT_FALSE(root_.Exists("etc/gitea/app.ini.tmp"));
}

// An apply the operator previewed writes only over the app.ini the preview
// diffed against: a change made since (another admin's `config set`, Gitea's
// own write) would otherwise be reverted by a diff nobody saw.
TEST_F(ConfigOpsTest, ApplyRefusesAnAppIniChangedSinceThePreview) {
  const std::string tmpl = writeTemplate("APP_NAME = Gitea\n\n[server]\nDOMAIN = ${DOMAIN}\nHTTP_PORT = 3000\n");
  // One live app.ini against different ideas of what the preview saw.
  struct Case {
    std::string name;
    // No value means there was no preview and nothing is compared. An empty string is different:
    // the preview found no app.ini, so a file that exists now counts as a change.
    std::optional<std::string> previewed;  // app.ini as the preview saw it
    bool applies;
  };
  const std::vector<Case> cases = {
      {"as previewed", std::string(kAppIni), true},
      {"no preview to hold it to", std::nullopt, true},
      {"changed since", std::string(kAppIni) + "LANDING_PAGE = explore\n", false},
      {"previewed with no app.ini", std::string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back the starting file, because the cases that apply rewrite it. Without this the next
    // one would find nothing to change.
    writeIni(kAppIni);
    // Forgets restarts of earlier cases, so that the check for an empty list speaks for this case
    // alone.
    units_->calls.clear();
    auto ev = apply({.TemplatePath = tmpl, .Vars = {{"DOMAIN", "git.example.org"}}, .PreviewedAppINI = c.previewed});
    if (c.applies) {
      EXPECT_EQ(Outcome(ev), "applied 1 change(s) to " + ini_);
      continue;
    }
    EXPECT_EQ(Outcome(ev), "failed: core: " + ini_ +
                               " changed since the preview — preview the template again before applying it");
    // A refusal must come before both the write and the restart.
    EXPECT_EQ(readIni(), kAppIni);
    EXPECT_TRUE(units_->calls.empty());
  }
}

TEST_F(ConfigOpsTest, ApplyRollsBackWhenGiteaDoesNotAnswer) {
  writeIni(kAppIni);
  // Queues one failing answer for the health check. Tests that queue nothing get a ping that
  // succeeds.
  prober_->pings.push_back(base::Failf("core: ping timed out after 1m0s: connection refused"));
  auto ev = apply({.TemplatePath = writeTemplate("[server]\nDOMAIN = git.example.org\n")});
  auto lines = EventLines(ev);
  // Stops here if there are too few events, since the next check reads the line before the last.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "warn rollback: restoring " + ini_ + ".bak → " + ini_);
  // The operation ends with the error that caused the rollback; the rollback itself is reported
  // only as a warning before it.
  EXPECT_EQ(lines.back(),
            "failed core: ping after restart: core: ping timed out after 1m0s: connection refused");
  EXPECT_EQ(readIni(), kAppIni);
  // The restored file must carry git's owner and mode again, or Gitea could not read or write it
  // as before.
  EXPECT_EQ(ownerAndMode(ini_), git() + " 640");
  // Restarted once for the change and once on the restored file, its failed
  // state cleared first; no ping after the rollback.
  EXPECT_EQ(units_->calls, (std::vector<std::string>{"Restart gitea.service", "ResetFailed gitea.service",
                                                     "Restart gitea.service"}));
  // Only the ping after the first restart ran; the restart on the restored file isn't followed by
  // a second one.
  EXPECT_EQ(prober_->calls, 1);
  EXPECT_FALSE(root_.Exists("etc/gitea/app.ini.tmp"));
}

TEST_F(ConfigOpsTest, ApplyRemovesAFreshAppIniWhenTheRestartFails) {
  // Makes this call fail in the fake service manager, so the operation fails before it gets to the
  // ping.
  units_->failing.insert("Restart gitea.service");
  // There is no app.ini here, so the rollback has no backup to restore and must delete the file
  // that the operation created.
  auto ev = apply({.TemplatePath = writeTemplate("[server]\nDOMAIN = a\n")});
  // The template is 20 bytes: 9 for "[server]" and its newline, 11 for "DOMAIN = a" and its
  // newline. The apply stage opens and closes without a backup line, as there was no old file to
  // copy.
  const std::vector<std::string> want = {
      "==> render template",
      "    template " + root_.Path("tmpl/app.ini.tmpl").string() + " (20 bytes), 0 variable(s)",
      "<== render template",
      "==> parse current",
      "    " + ini_ + " does not exist yet — treating as empty",
      "<== parse current",
      "==> diff",
      "    1 change(s):",
      "      [server] DOMAIN: \"a\" (added)",
      "<== diff",
      "==> apply",
      "<== apply",
      "==> restart + health check",
      "warn rollback: removing freshly-written " + ini_,
      "failed core: restarting gitea.service: systemd: Restart gitea.service: job failed",
  };
  EXPECT_EQ(EventLines(ev), want);
  EXPECT_FALSE(root_.Exists("etc/gitea/app.ini"));
  EXPECT_EQ(units_->calls, std::vector<std::string>{"Restart gitea.service"});  // no restart without a file
  EXPECT_EQ(lookups_, std::vector<std::string>{"git"});  // a new app.ini goes to git
}

// A cancelled context must not stop the undo halfway: the old file comes back and the service is
// restarted on it, although the caller has already given up.
TEST_F(ConfigOpsTest, RollbackRestartsEvenWhenTheOperationWasCancelled) {
  writeIni(kAppIni);
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  // The cancellation falls inside the health check, after the new file is in place and the first
  // restart is done, which is the point where a rollback is needed.
  prober_->onPing = cancel;
  prober_->pings.push_back(base::Failf("core: ping cancelled: context canceled"));
  // Calls the Core directly because the apply helper always runs on a background context.
  auto q = core()->ApplyConfig(ctx, {.TemplatePath = writeTemplate("[server]\nDOMAIN = b\n")});
  auto ev = Drain(q);
  EXPECT_EQ(Outcome(ev), "failed: core: ping after restart: core: ping cancelled: context canceled");
  EXPECT_EQ(readIni(), kAppIni);
  EXPECT_EQ(units_->calls, (std::vector<std::string>{"Restart gitea.service", "ResetFailed gitea.service",
                                                     "Restart gitea.service"}));
  EXPECT_TRUE(WarningLines(ev) == std::vector<std::string>{"rollback: restoring " + ini_ + ".bak → " + ini_});
}

// The owner of a new app.ini is known before anything is written: an
// account that cannot be found leaves the host as it was.
TEST_F(ConfigOpsTest, AnUnknownServiceAccountWritesNothing) {
  // The host has no app.ini either, so the operation has no existing owner to copy and must ask
  // for the git account.
  noGit_ = true;
  auto ev = set({.Section = "server", .Key = "DOMAIN", .Value = "d"});
  EXPECT_TRUE(WarningLines(ev).empty());
  // The message speaks of the chown, but the lookup fails earlier, as the missing app.ini and
  // app.ini.tmp below confirm.
  EXPECT_EQ(Outcome(ev), "failed: core: chowning " + ini_ + " after apply: looking up the git user: user: unknown user git");
  EXPECT_FALSE(root_.Exists("etc/gitea/app.ini"));
  EXPECT_FALSE(root_.Exists("etc/gitea/app.ini.tmp"));
  EXPECT_TRUE(units_->calls.empty());
}

// Writes the first app.ini of a host and checks that it ends up as git's with mode 640, after one
// lookup.
TEST_F(ConfigOpsTest, ANewAppIniGoesToGitBeforeItTakesItsName) {
  auto ev = set({.Section = "server", .Key = "DOMAIN", .Value = "d"});
  EXPECT_EQ(Outcome(ev), "set [server] DOMAIN = \"d\" in " + ini_);
  EXPECT_EQ(ownerAndMode(ini_), git() + " 640");
  EXPECT_EQ(lookups_, std::vector<std::string>{"git"});
}

// git owns /etc/gitea and may plant a link, a hard link or a FIFO at any name
// there, before the operation or while Gitea restarts on the new file (the
// window before a rollback). Nothing planted is followed or changed: the
// victim keeps its bytes, owner and mode, and what cannot be read fails at
// once, naming the file.
TEST_F(ConfigOpsTest, PlantedFilesInTheConfigDirectory) {
  // Each kind has its own refusal: a symbolic link by not being followed, a hard link by its link
  // count, a FIFO by not being a regular file.
  enum class Plant { Link, HardLink, Fifo };
  // DuringRestart is played through the prober's ping hook, so the swap happens after the new
  // app.ini is written and before the rollback begins.
  enum class When { Before, DuringRestart };
  struct Case {
    std::string name;
    std::string at;  // below /etc/gitea
    Plant plant;
    When when;
    // Compared as a prefix of the outcome, so a case can leave out the end of a long message.
    std::string wantOutcome;  // {0}: the planted path, {1}: app.ini
    std::vector<std::string> wantWarnings;
    // Only the DOMAIN value, and empty when app.ini is the planted file and its content isn't
    // checked.
    std::string wantIni;  // app.ini's content afterwards
  };
  // Stops before the duration and the cause, which the prefix comparison allows.
  const std::string fails = "failed: core: ping after restart: core: ping timed out";
  const std::string restoring = "rollback: restoring {1}.bak → {1}";
  const std::string leftAlone = "rollback: left {1} as it is: it no longer holds what this run wrote";
  // Three outcomes are covered. A plant at app.ini itself stops the operation as it reads the
  // file. One at .bak or .tmp beforehand does not stop it, and the victim stays untouched. One
  // swapped in during the restart limits the undo: with an unreadable backup the new value stays,
  // while a link at .tmp still lets the old value return.
  const std::vector<Case> cases = {
      {"FIFO at app.ini", "app.ini", Plant::Fifo, When::Before,
       "failed: core: reading {0}: open {0}: not a regular file", {}, ""},
      {"link at app.ini", "app.ini", Plant::Link, When::Before,
       "failed: core: reading {0}: open {0}: too many levels of symbolic links", {}, ""},
      {"hard link at app.ini", "app.ini", Plant::HardLink, When::Before,
       "failed: core: reading {0}: open {0}: file has 2 hard links", {}, ""},
      {"link at app.ini.bak", "app.ini.bak", Plant::Link, When::Before, "set [server] DOMAIN = \"new\" in {1}",
       {}, "new"},
      {"hard link at app.ini.bak", "app.ini.bak", Plant::HardLink, When::Before,
       "set [server] DOMAIN = \"new\" in {1}", {}, "new"},
      {"link at app.ini.tmp", "app.ini.tmp", Plant::Link, When::Before, "set [server] DOMAIN = \"new\" in {1}",
       {}, "new"},
      {"hard link at app.ini.tmp", "app.ini.tmp", Plant::HardLink, When::Before,
       "set [server] DOMAIN = \"new\" in {1}", {}, "new"},
      {"link swapped in for app.ini.bak", "app.ini.bak", Plant::Link, When::DuringRestart, fails,
       {restoring, "rollback: config: reading backup {0}: open {0}: too many levels of symbolic links"}, "new"},
      {"hard link swapped in for app.ini.bak", "app.ini.bak", Plant::HardLink, When::DuringRestart, fails,
       {restoring, "rollback: config: reading backup {0}: open {0}: file has 2 hard links"}, "new"},
      {"FIFO swapped in for app.ini.bak", "app.ini.bak", Plant::Fifo, When::DuringRestart, fails,
       {restoring, "rollback: config: reading backup {0}: open {0}: not a regular file"}, "new"},
      // No longer the file the change wrote: the undo leaves it, victim and all.
      {"link swapped in for app.ini", "app.ini", Plant::Link, When::DuringRestart, fails, {leftAlone}, ""},
      {"hard link swapped in for app.ini", "app.ini", Plant::HardLink, When::DuringRestart, fails, {leftAlone},
       ""},
      {"link at app.ini.tmp before the rollback", "app.ini.tmp", Plant::Link, When::DuringRestart, fails,
       {restoring}, "old"},
  };
  const std::string victim = root_.Under("/etc/shadow").string();
  // As root the victim gets an owner and group unlike both root's default and git's, so any chown
  // through a link would show.
  const std::string victimOwner = asRoot_ ? "0:42" : fmt::format("{}:{}", ::geteuid(), ::getegid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the plants of the previous case before the victim is rewritten. Removing a hard link
    // also brings the victim's link count back to one.
    fs::remove_all(root_.Under("/etc/gitea"));
    root_.Write("etc/shadow", "root:secret\n", 0640);
    if (asRoot_) {
      ASSERT_EQ(::chown(victim.c_str(), 0, 42), 0);
    }
    writeIni("[server]\nDOMAIN = old\n");
    const std::string planted = root_.Under("/etc/gitea/" + c.at).string();
    // Captures this iteration's locals by reference, so it may run only within the iteration. The
    // hook that holds it is cleared below before the next operation starts.
    auto plant = [&] {
      // The name has to be free, because creating a link or FIFO fails on an existing one.
      // Removing a name that doesn't exist is no error.
      fs::remove(planted);
      switch (c.plant) {
        case Plant::Link: fs::create_symlink(victim, planted); break;
        case Plant::HardLink: fs::create_hard_link(victim, planted); break;
        case Plant::Fifo: ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0); break;
      }
    };
    // Drops the hook and any unused answers of the case before, so that a planting meant for one
    // case can't happen in another.
    prober_->onPing = nullptr;
    prober_->pings.clear();
    if (c.when == When::Before) {
      plant();
    } else {
      prober_->onPing = plant;
      // The failing ping is what starts the rollback, which then runs into the file planted by the
      // hook.
      prober_->pings.push_back(base::Failf("core: ping timed out after 1m0s: connection refused"));
    }
    units_->calls.clear();

    auto ev = set({.Section = "server", .Key = "DOMAIN", .Value = "new"});

    // The patterns are chosen at run time, hence fmt::runtime. For app.ini.bak, {0} becomes the
    // path ending in .bak and {1} the path of app.ini.
    EXPECT_TRUE(Outcome(ev).starts_with(fmt::format(fmt::runtime(c.wantOutcome), planted, ini_))) << Outcome(ev);
    std::vector<std::string> wantWarnings;
    for (const auto& w : c.wantWarnings) wantWarnings.push_back(fmt::format(fmt::runtime(w), planted, ini_));
    EXPECT_EQ(WarningLines(ev), wantWarnings);
    // Checked in every case: neither the write, the backup nor the rollback may reach the victim
    // through a link.
    EXPECT_EQ(root_.Read("etc/shadow"), "root:secret\n");
    EXPECT_EQ(ownerAndMode(victim), victimOwner + " 640");
    if (!c.wantIni.empty()) {
      EXPECT_EQ(readIni(), "[server]\nDOMAIN = " + c.wantIni + "\n");
      EXPECT_EQ(ownerAndMode(ini_), git() + " 640");
    }
    // These cases fail while reading, so the service must not have been touched. In the others at
    // least one restart is expected.
    if (c.when == When::Before && c.at == "app.ini") {
      EXPECT_TRUE(units_->calls.empty());
    }
  }
}

// The diff is logged before the refusal, so the operator sees which key is meant, but its value
// appears masked in the log and nowhere in the events.
TEST_F(ConfigOpsTest, ApplyRefusesSafeKeysAfterTheDiffWithoutShowingThem) {
  writeIni(kAppIni);
  std::string tmpl = writeTemplate(kAppIni + "\n[security]\nSECRET_KEY = t0psecr3tvalue\n");
  auto ev = apply({.TemplatePath = tmpl});
  EXPECT_EQ(Outcome(ev),
            "failed: core: template would modify 1 safe key(s) that hovrel manages separately: "
            "[[security] SECRET_KEY] — remove them from the template; use `hovrel secrets rotate` "
            "to rotate secrets");
  EXPECT_TRUE(Contains(LogLines(ev), "  [security] SECRET_KEY: \"********\" (added)"));
  // Searches the text of all events, not just the diff line, so a leak through the error message
  // would be caught as well.
  EXPECT_EQ(EventText(ev).find("t0psecr3tvalue"), std::string::npos);
  EXPECT_EQ(readIni(), kAppIni);
  EXPECT_TRUE(units_->calls.empty());

  // A dry run shows the diff and judges nothing.
  ev = apply({.TemplatePath = tmpl, .DryRun = true});
  EXPECT_EQ(Outcome(ev), "dry-run: 1 change(s) — no files written");
  EXPECT_EQ(EventText(ev).find("t0psecr3tvalue"), std::string::npos);

  // Leaving a safe key out counts as changing it; the rotation may do so.
  writeIni(kAppIni + "\n[security]\nSECRET_KEY = old\n");
  ev = apply({.TemplatePath = writeTemplate(kAppIni, "plain.tmpl")});
  // The first 61 characters end at "hovrel", just before the rest of the message and its list of
  // keys.
  EXPECT_EQ(Outcome(ev).substr(0, 61), "failed: core: template would modify 1 safe key(s) that hovrel");
  // The flag lifts the refusal but not the masking: old and new value both print as asterisks, and
  // the line still says that they differ.
  ev = apply({.TemplatePath = tmpl, .AllowSecretsRewrite = true});
  EXPECT_EQ(Outcome(ev), "applied 1 change(s) to " + ini_);
  EXPECT_TRUE(Contains(LogLines(ev), "  [security] SECRET_KEY: \"********\" → \"********\" (changed)"))
      << testing::PrintToString(EventLines(ev));
}

// A template may not switch the key file SECRET_KEY is read from, nor drop
// it or swap it for an inline key; one that names the same file goes in.
TEST_F(ConfigOpsTest, ApplyRefusesAChangeOfTheKeyFile) {
  const std::string withFile = kAppIni + "\n[security]\nSECRET_KEY_URI = file:///etc/gitea/secret_key\n";
  // The first placeholder takes the number of refused keys, the second their names separated by a
  // space.
  const std::string refused =
      "failed: core: template would modify {} safe key(s) that hovrel manages separately: [{}] — remove them from "
      "the template; use `hovrel secrets rotate` to rotate secrets";
  struct Case {
    std::string name;
    std::string live;
    std::string tmpl;
    std::string want;
  };
  // The last case counts two keys: the inline SECRET_KEY is added and SECRET_KEY_URI is removed,
  // and each is a change to a safe key.
  const std::vector<Case> cases = {
      {"another file", withFile, kAppIni + "\n[security]\nSECRET_KEY_URI = file:///etc/gitea/other_key\n",
       fmt::format(fmt::runtime(refused), 1, "[security] SECRET_KEY_URI")},
      {"a file where there was none", kAppIni, withFile,
       fmt::format(fmt::runtime(refused), 1, "[security] SECRET_KEY_URI")},
      {"the file left out", withFile, kAppIni, fmt::format(fmt::runtime(refused), 1, "[security] SECRET_KEY_URI")},
      {"an inline key in its place", withFile, kAppIni + "\n[security]\nSECRET_KEY = inline\n",
       fmt::format(fmt::runtime(refused), 2, "[security] SECRET_KEY [security] SECRET_KEY_URI")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeIni(c.live);
    auto ev = apply({.TemplatePath = writeTemplate(c.tmpl)});
    EXPECT_EQ(Outcome(ev), c.want);
    EXPECT_EQ(readIni(), c.live);
    EXPECT_TRUE(units_->calls.empty());
  }
  writeIni(withFile);
  std::string moved = withFile;
  // Replaces the 9 characters of "localhost", so only DOMAIN differs and the key file line stays
  // the same. The template must then be accepted.
  moved.replace(moved.find("localhost"), 9, "other.example");
  auto ev = apply({.TemplatePath = writeTemplate(moved)});
  EXPECT_EQ(Outcome(ev), "applied 1 change(s) to " + ini_);
  // The file's name is no secret: the diff shows it.
  writeIni(kAppIni);
  // A dry run, because a real apply that adds the key file would be refused.
  ev = apply({.TemplatePath = writeTemplate(withFile), .DryRun = true});
  EXPECT_TRUE(Contains(LogLines(ev), "  [security] SECRET_KEY_URI: \"file:///etc/gitea/secret_key\" (added)"))
      << testing::PrintToString(LogLines(ev));
}

TEST_F(ConfigOpsTest, ApplyFailsBeforeWritingOnBadInput) {
  writeIni(kAppIni);
  // The section header lacks its closing bracket, so rendering succeeds and parsing the result
  // fails.
  root_.Write("tmpl/bad.ini", "[server\nDOMAIN = x\n");
  // Uses a variable that no case supplies, so the failure comes from rendering.
  root_.Write("tmpl/var.ini", "[server]\nDOMAIN = ${DOMAIN}\n");
  struct Case {
    std::string name;
    ApplyConfigOpts opts;
    std::string want;
  };
  const std::string missing = root_.Path("tmpl/missing.ini").string();
  // Ordered by how far the operation gets: the option check, reading, rendering, parsing. Each
  // expected text is a prefix, because the reasons given by the renderer and the parser follow it.
  const std::vector<Case> cases = {
      {"empty path", {}, "failed: core: ApplyConfig: TemplatePath is required"},
      {"missing template", {.TemplatePath = missing},
       "failed: core: reading template " + missing + ": open " + missing + ": no such file or directory"},
      {"no --var", {.TemplatePath = root_.Path("tmpl/var.ini").string()}, "failed: core: rendering "},
      {"no INI", {.TemplatePath = root_.Path("tmpl/bad.ini").string()},
       "failed: core: parsing rendered template: "},
  };
  for (const Case& c : cases) {
    auto ev = apply(c.opts);
    EXPECT_EQ(Outcome(ev).substr(0, c.want.size()), c.want) << c.name;
    EXPECT_EQ(readIni(), kAppIni) << c.name;
  }
  // A missing path is refused before the first stage opens, so the failure is the only event.
  EXPECT_EQ(EventLines(apply({})), std::vector<std::string>{"failed core: ApplyConfig: TemplatePath is required"});

  // Now the live file is the broken one and the template is fine. The operation must refuse
  // instead of treating the file as empty and overwriting it.
  writeIni("[server\n");
  auto ev = apply({.TemplatePath = writeTemplate(kAppIni)});
  // The 24 characters around the path are "failed: core: parsing " with 22 and ": " with 2; the
  // parser's own reason is cut off.
  EXPECT_EQ(Outcome(ev).substr(0, 24 + ini_.size()), "failed: core: parsing " + ini_ + ": ");
  EXPECT_EQ(readIni(), "[server\n");
  EXPECT_TRUE(units_->calls.empty());
}

// A template kept where Gitea's account can write is read once, without
// blocking on a FIFO, within a cap, and never through a link that account
// could have planted; each refusal names the path and what to do, before
// anything is written.
TEST_F(ConfigOpsTest, ATemplateWhereAnotherAccountWritesIsRefusedWithoutBlocking) {
  writeIni(kAppIni);
  // The real file lies in tmpl/ and is a valid template, so the link cases fail because of the way
  // they reach it and not because of its content.
  const std::string real = writeTemplate(kAppIni + "\n[log]\nLEVEL = Info\n", "real.tmpl");
  const fs::path dir = root_.Under("/etc/gitea");
  // Nobody ever writes to this FIFO. An ordinary blocking open for reading would wait forever and
  // hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo.tmpl").c_str(), 0600), 0);
  fs::create_symlink(real, dir / "link.tmpl");
  // A link in the middle of the path: via/real.tmpl names a regular file, but only by passing
  // through the linked directory.
  fs::create_symlink(root_.Under("/tmpl"), dir / "via");
  fs::create_hard_link(real, dir / "hard.tmpl");
  // One byte over the cap, 1048577 against the 1048576 named in the message.
  root_.Write("etc/gitea/big.tmpl", std::string(base::kRegularFileLimit + 1, '#'));
  struct Case {
    std::string name;
    std::string path;
    std::string want;  // {0}: the path
  };
  const std::vector<Case> cases = {
      {"FIFO", (dir / "fifo.tmpl").string(),
       "core: reading template {0}: it is not a regular file — pass the path of the template file"},
      {"link", (dir / "link.tmpl").string(),
       "core: reading template {0}: it is a symbolic link in a directory that another account can write — hovrel "
       "does not follow it; pass the path of the file itself, or keep the template where only root can write"},
      {"link on the way", (dir / "via/real.tmpl").string(),
       "core: reading template {0}: open {0}: too many levels of symbolic links — a directory on its path is a "
       "symbolic link that another account could have planted; pass a path without it"},
      {"hard link", (dir / "hard.tmpl").string(),
       "core: reading template {0}: it has several hard links in a directory that another account can write — "
       "copy it to a directory only root can write and pass the copy"},
      {"oversized", (dir / "big.tmpl").string(),
       "core: reading template {0}: it is larger than 1048576 bytes — an app.ini template is far smaller; check "
       "the template path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A dry run reads the template in the same way, so it must refuse it just as the real run
    // does.
    for (bool dryRun : {true, false}) {
      auto ev = apply({.TemplatePath = c.path, .DryRun = dryRun});
      // The render stage is opened but never closed: a stage that fails gets no closing line, only
      // the final failure.
      EXPECT_EQ(EventLines(ev), (std::vector<std::string>{
                                    "==> render template", "failed " + fmt::format(fmt::runtime(c.want), c.path)}));
    }
    EXPECT_EQ(readIni(), kAppIni);
    EXPECT_TRUE(units_->calls.empty());
  }

  // The bytes a caller already read and checked are applied; the path only
  // names them.
  auto ev = apply({.TemplatePath = (dir / "fifo.tmpl").string(),
                   .TemplateText = kAppIni + "\n[log]\nLEVEL = Warn\n"});
  // The path still names the FIFO, so success shows that it wasn't opened when TemplateText is
  // given.
  EXPECT_EQ(Outcome(ev), "applied 1 change(s) to " + ini_);
  // 83 bytes are the 63 of kAppIni plus 20 for the blank line, "[log]" and "LEVEL = Warn".
  EXPECT_TRUE(Contains(LogLines(ev), fmt::format("template {} (83 bytes), 0 variable(s)", (dir / "fifo.tmpl").string())))
      << testing::PrintToString(LogLines(ev));
  EXPECT_TRUE(readIni().ends_with("\n[log]\nLEVEL = Warn\n")) << readIni();
}

TEST_F(ConfigOpsTest, ApplyOfTheSameContentChangesNothing) {
  writeIni(kAppIni);
  auto ev = apply({.TemplatePath = writeTemplate(kAppIni)});
  EXPECT_TRUE(Contains(LogLines(ev), "no changes vs current app.ini"));
  EXPECT_EQ(Outcome(ev), "no changes to apply — app.ini already matches the template");
  // The operation ends after the diff, so there is neither a new backup, which would replace an
  // older useful one, nor a restart.
  EXPECT_FALSE(root_.Exists("etc/gitea/app.ini.bak"));
  EXPECT_TRUE(units_->calls.empty());
}

TEST_F(ConfigOpsTest, EveryOperationFailsAtOnceWhileTheLockIsHeld) {
  writeIni(kAppIni);
  // Stays in scope through all four calls, so each of them finds the lock taken.
  auto lock = store_->Lock();
  // Without the lock the operations below would really run and the comparisons would say nothing
  // about locking.
  ASSERT_TRUE(lock);
  const std::string want = "failed core: acquiring lock: state: another hovrel operation is already in progress";
  // The failure is the only event: the lock is asked for before any stage starts. Schema syncs
  // take the same lock as the changes to app.ini.
  EXPECT_EQ(EventLines(apply({.TemplatePath = writeTemplate(kAppIni)})), std::vector<std::string>{want});
  EXPECT_EQ(EventLines(set({.Key = "RUN_USER", .Value = "git"})), std::vector<std::string>{want});
  EXPECT_EQ(EventLines(toggle({.Key = "X"})), std::vector<std::string>{want});
  EXPECT_EQ(EventLines(sync({.Version = "1.26.1"})), std::vector<std::string>{want});
}

// Covers both ways to refuse: by the name of the key alone, and by what app.ini holds for it.
TEST_F(ConfigOpsTest, SetAndToggleRefusals) {
  writeIni(kAppIni + "\n[security]\nINSTALL_LOCK = yes\n");
  struct Case {
    std::string name;
    bool toggle;
    std::string section, key;
    std::string want;
    // False where section and key already decide, so app.ini must not be read. True where the
    // answer depends on the current value.
    bool readsAppIni;
  };
  const std::vector<Case> cases = {
      {"set empty key", false, "server", "", "core: SetConfigKey: Key is required", false},
      {"toggle empty key", true, "server", "", "core: ToggleConfigKey: Key is required", false},
      {"safe key", false, "security", "SECRET_KEY",
       "core: [security] SECRET_KEY is managed by hovrel secrets; try: hovrel secrets rotate <TYPE>", false},
      {"safe key toggled", true, "database", "PASSWD",
       "core: [database] PASSWD is managed by hovrel secrets; try: hovrel secrets rotate <TYPE>", false},
      // Naming another key file switches SECRET_KEY as surely as setting it.
      {"key file", false, "security", "SECRET_KEY_URI",
       "core: [security] SECRET_KEY_URI is managed by hovrel secrets; try: hovrel secrets rotate <TYPE>", false},
      {"key file toggled", true, "security", "SECRET_KEY_URI",
       "core: [security] SECRET_KEY_URI is managed by hovrel secrets; try: hovrel secrets rotate <TYPE>", false},
      {"compound key", false, "database", "DB_TYPE",
       "core: [database] DB_TYPE is a compound key (changing it requires updating accompanying keys "
       "in the same section); use `hovrel config apply` for batched changes",
       false},
      {"absent", true, "service", "DISABLE_REGISTRATION",
       "core: [service] DISABLE_REGISTRATION is not set in app.ini; initialise it first with "
       "`hovrel config set service.DISABLE_REGISTRATION <true|false>`",
       true},
      {"absent in the top section", true, "", "RUN_MODE",
       "core: RUN_MODE is not set in app.ini; initialise it first with `hovrel config set RUN_MODE "
       "<true|false>`",
       true},
      {"not a boolean", true, "security", "INSTALL_LOCK",
       "core: [security] INSTALL_LOCK = \"yes\" is not a boolean (ParseBool: parsing \"yes\": invalid "
       "syntax); use `hovrel config set` for non-bool values",
       true},
  };
  for (const Case& c : cases) {
    auto ev = c.toggle ? toggle({.Section = c.section, .Key = c.key})
                       : set({.Section = c.section, .Key = c.key, .Value = "v"});
    EXPECT_EQ(Outcome(ev), "failed: " + c.want) << c.name;
    // The started stages show whether the refusal came before or after the file was read.
    EXPECT_EQ(Contains(StagesStarted(ev), "parse current"), c.readsAppIni) << c.name;
  }
  auto ev = toggle({.Section = "security", .Key = "INSTALL_LOCK"});
  // std::get throws if the last event is not a Failed, which also ends the test. The reference
  // points into ev, so ev has to stay as it is while err is used.
  const auto& err = std::get<Failed>(ev.back()).Err;
  // The parse error stays attached as the cause, so callers can reach it without taking the
  // message apart.
  ASSERT_NE(err.Cause(), nullptr);
  EXPECT_EQ(err.Cause()->Message(), "parsing \"yes\": invalid syntax");
  EXPECT_TRUE(units_->calls.empty());
  EXPECT_FALSE(root_.Exists("etc/gitea/app.ini.bak"));
}

TEST_F(ConfigOpsTest, SetWritesOneKey) {
  writeIni(kAppIni);
  auto ev = set({.Section = "server", .Key = "DOMAIN", .Value = "git.example.org"});
  // The same stages as an apply, but without rendering, since the new document is the current one
  // with a single key changed.
  const std::vector<std::string> want = {
      "==> parse current",
      "<== parse current",
      "==> diff",
      "    1 change(s):",
      "      [server] DOMAIN: \"localhost\" → \"git.example.org\" (changed)",
      "<== diff",
      "==> apply",
      "    backup written to " + ini_ + ".bak",
      "<== apply",
      "==> restart + health check",
      "    gitea.service restarted",
      "    Gitea is responding again",
      "<== restart + health check",
      "done set [server] DOMAIN = \"git.example.org\" in " + ini_,
  };
  EXPECT_EQ(EventLines(ev), want);

  // Setting the value that is already there ends without a write and without a restart.
  EXPECT_EQ(Outcome(set({.Section = "server", .Key = "DOMAIN", .Value = "git.example.org"})),
            "no change: [server] DOMAIN = \"git.example.org\" already");
  std::string before = readIni();
  EXPECT_EQ(Outcome(set({.Section = "server", .Key = "DOMAIN", .Value = "x", .DryRun = true})),
            "dry-run: 1 change(s) — no files written");
  EXPECT_EQ(readIni(), before);
  // Without a section the key belongs to the top of the file, and the message names it without
  // brackets.
  EXPECT_EQ(Outcome(set({.Key = "RUN_MODE", .Value = "prod"})), "set RUN_MODE = \"prod\" in " + ini_);
  // Four calls after the first comparison point to two restarts in all: the first set and RUN_MODE
  // write, the repeated value and the dry run do not.
  EXPECT_EQ(units_->calls, (std::vector<std::string>{"Restart gitea.service", "Restart gitea.service"}));
}

TEST_F(ConfigOpsTest, SetOnAHostWithoutAppIniRemovesItWhenThePingFails) {
  prober_->pings.push_back(base::Failf("core: ping timed out after 1m0s: refused"));
  auto ev = set({.Section = "server", .Key = "DOMAIN", .Value = "a"});
  // No old file, no backup, so the rollback can only remove what was written.
  EXPECT_FALSE(Contains(LogLines(ev), "backup written to " + ini_ + ".bak"));
  EXPECT_EQ(WarningLines(ev), std::vector<std::string>{"rollback: removing freshly-written " + ini_});
  EXPECT_FALSE(root_.Exists("etc/gitea/app.ini"));
}

TEST_F(ConfigOpsTest, SecretValuesNeverReachTheEvents) {
  writeIni(kAppIni + "\n[metrics]\nTOKEN = yes-t0ken\n");
  // The key is new to the file and its section too; masking must work without any earlier value to
  // compare with.
  auto ev = set({.Section = "storage", .Key = "MINIO_SECRET_ACCESS_KEY", .Value = "s3cr3t"});
  EXPECT_EQ(Outcome(ev), "set [storage] MINIO_SECRET_ACCESS_KEY = \"********\" in " + ini_);
  EXPECT_TRUE(Contains(LogLines(ev), "  [storage] MINIO_SECRET_ACCESS_KEY: \"********\" (added)"));
  EXPECT_NE(readIni().find("s3cr3t"), std::string::npos);  // the real value is written
  auto again = set({.Section = "storage", .Key = "MINIO_SECRET_ACCESS_KEY", .Value = "s3cr3t"});
  // The comparison uses the real values although the message shows only asterisks.
  EXPECT_EQ(Outcome(again), "no change: [storage] MINIO_SECRET_ACCESS_KEY = \"********\" already");
  // The value is not a boolean, and the parse error would normally quote it. The mask has to cover
  // that inner quotation as well as the outer one.
  auto toggled = toggle({.Section = "metrics", .Key = "TOKEN"});
  EXPECT_EQ(Outcome(toggled),
            "failed: core: [metrics] TOKEN = \"********\" is not a boolean (ParseBool: parsing "
            "\"********\": invalid syntax); use `hovrel config set` for non-bool values");
  // Checks every kind of ending for both secrets: a successful write, an unchanged value and a
  // failure.
  for (const auto* run : {&ev, &again, &toggled}) {
    EXPECT_EQ(EventText(*run).find("s3cr3t"), std::string::npos);
    EXPECT_EQ(EventText(*run).find("t0ken"), std::string::npos);
  }
}

// Any accepted spelling is replaced by plain lower case, so "True" turns into "false" and not
// "False".
TEST_F(ConfigOpsTest, ToggleWritesTheCanonicalNegation) {
  writeIni(kAppIni + "\n[security]\nINSTALL_LOCK = True\n");
  auto ev = toggle({.Section = "security", .Key = "INSTALL_LOCK"});
  EXPECT_EQ(Outcome(ev), "set [security] INSTALL_LOCK = \"false\" in " + ini_);
  EXPECT_TRUE(Contains(LogLines(ev), "  [security] INSTALL_LOCK: \"True\" → \"false\" (changed)"));
  // The dry run works out the flip back to "true", but the file must still say "false" afterwards.
  ev = toggle({.Section = "security", .Key = "INSTALL_LOCK", .DryRun = true});
  EXPECT_EQ(Outcome(ev), "dry-run: 1 change(s) — no files written");
  EXPECT_EQ(config::ParseBytes(readIni())->Value("security", "INSTALL_LOCK"), "false");
}

TEST(FlipBoolTest, Spellings) {
  for (std::string t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(flipBool(t).value(), "false") << t;
  for (std::string f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(flipBool(f).value(), "true") << f;
  // Only the listed spellings count. Mixed case such as "tRUE", surrounding blanks, the empty
  // string and other numbers are errors, not guesses.
  for (std::string bad : {"yes", "on", "tRUE", "", " true", "2"}) {
    auto r = flipBool(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "parsing " + base::Quote(bad) + ": invalid syntax");
  }
}

// Two ways to write a key: with the section in brackets for messages, and joined by a dot as the
// command line takes it. An empty section leaves just the key in both.
TEST(KeyRefTest, Forms) {
  EXPECT_EQ(formatRef("server", "OFFLINE_MODE"), "[server] OFFLINE_MODE");
  EXPECT_EQ(formatRef("", "RUN_USER"), "RUN_USER");
  EXPECT_EQ(argRef("server", "OFFLINE_MODE"), "server.OFFLINE_MODE");
  EXPECT_EQ(argRef("", "RUN_USER"), "RUN_USER");
}

// The diff needs the old and the new document side by side, so the change must go into a copy and
// not show through in the original.
TEST(CloneDocumentWithDeltaTest, LeavesTheCurrentDocumentAlone) {
  auto cur = config::ParseBytes(kAppIni);
  ASSERT_TRUE(cur);
  auto next = cloneDocumentWithDelta(*cur, "server", "DOMAIN", "x");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Value("server", "DOMAIN"), "x");
  EXPECT_EQ(cur->Value("server", "DOMAIN"), "localhost");
}

TEST_F(ConfigOpsTest, SyncSchemaFetchesOnceAndCaches) {
  // Given with a leading "v", which must be gone in the messages, the cache path and the version
  // passed to the fetcher. Otherwise the second sync, without it, would miss the cache.
  auto ev = sync({.Version = "v1.26.1"});
  const std::string cached = store_->SchemaCachePath("1.26.1").value().string();
  const std::vector<std::string> want = {
      "==> resolve",
      "    target Gitea 1.26.1 (cache: absent)",
      "<== resolve",
      "==> fetch",
      "    fetched 28 bytes of app.example.ini",
      "<== fetch",
      "==> write",
      "    cache updated at " + cached,
      "<== write",
      "done schema synced for Gitea 1.26.1 (28 bytes)",
  };
  EXPECT_EQ(EventLines(ev), want);
  EXPECT_EQ(fetcher_->asked, std::vector<std::string>{"1.26.1"});

  // A cached schema ends the operation after the resolve stage, without a fetch or a write.
  ev = sync({.Version = "1.26.1"});
  EXPECT_EQ(EventLines(ev), (std::vector<std::string>{
                           "==> resolve",
                           "    target Gitea 1.26.1 (cache: present (will overwrite with --refresh))",
                           "<== resolve",
                           "done cache hit for Gitea 1.26.1; pass --refresh to re-download"}));
  EXPECT_EQ(fetcher_->asked.size(), 1u);

  // "refreshed" is as long as "localhost", so the size is 28 bytes again and only the file's
  // content shows that the cache was replaced.
  fetcher_->answer = std::string("[server]\nDOMAIN = refreshed\n");
  EXPECT_EQ(Outcome(sync({.Version = "1.26.1", .Refresh = true})), "schema synced for Gitea 1.26.1 (28 bytes)");
  // Read takes a path below the temporary root, so the absolute cache path is made relative first.
  EXPECT_EQ(root_.Read(fs::relative(cached, root_.path()).string()), "[server]\nDOMAIN = refreshed\n");

  fetcher_->answer = base::Failf("schemafetch: checksum mismatch");
  ev = sync({.Version = "1.26.1", .Refresh = true});
  auto lines = EventLines(ev);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"==> fetch",
                                      "failed core: fetching schema for 1.26.1: schemafetch: checksum mismatch"}));
  // A failed download must leave the cached schema from before in place.
  EXPECT_EQ(root_.Read(fs::relative(cached, root_.path()).string()), "[server]\nDOMAIN = refreshed\n");
}

TEST_F(ConfigOpsTest, SyncSchemaRefusals) {
  EXPECT_EQ(EventLines(sync({})),
            std::vector<std::string>{"failed core: SyncSchema: Version is required (automatic "
                                     "detection from installed Gitea binary is a later feature)"});
  // A version becomes part of the cache path, so one that would climb out of the directory is
  // refused while the cache is checked, before anything is fetched.
  EXPECT_EQ(Outcome(sync({.Version = "../x"})),
            "failed: core: checking schema cache: state: invalid Gitea version \"../x\"");
  EXPECT_TRUE(fetcher_->asked.empty());
  // Takes effect in the next call, because core() builds its dependencies anew each time.
  fetcher_ = nullptr;
  EXPECT_EQ(EventLines(sync({.Version = "1.26.1"})),
            std::vector<std::string>{"failed core: SyncSchema called with no SchemaFetcher configured"});
}

}  // namespace
}  // namespace hovrel::core

// The HTTPS switch run whole in-process: app.ini and certificates under a
// temporary root, the shared fake service manager with drop-ins, a scripted
// health check.

#include "internal/core/gitea/enable_https.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <regex>

#include "internal/core/core.hpp"
#include "internal/core/gitea/inspect.hpp"
#include "internal/core/operation.hpp"
#include "internal/state/store.hpp"
#include "internal/testkit/ops/corefakes.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::core {
namespace {

using base::Context;
using namespace testkit;

// Stands in for the listener that listenTCP hands back: no socket is opened and closing it
// succeeds, so the check of port 443 passes whatever the test host has bound.
class nopCloser final : public Closer {
 public:
  base::Status Close() override { return base::Ok(); }
};

// Plain HTTP on 3001, with no PROTOCOL key. DOMAIN is set, which lets manual() leave Domain out
// and still get a ROOT_URL. The rollback tests compare app.ini with this text byte for byte,
// unaligned.
const std::string kLiveIni =
    "APP_NAME = Gitea\nRUN_USER = git\n\n[server]\nDOMAIN = gitea.test\nHTTP_PORT = 3001\n"
    "ROOT_URL = http://gitea.test:3001/\n";

// Holds the files, fakes and recorders that the tests share with each Core they start, so what a
// run did can be read back from the fixture once its events are drained. The starting state is a
// live install under a unit whose text hovrel did not render, which makes port 443 depend on the
// capability grant.
class EnableHTTPSTest : public ::testing::Test {
 protected:
  EnableHTTPSTest() {
    paths_ = DefaultPaths();
    paths_.Binary = root_.Under("/usr/local/bin/gitea");
    paths_.Config = root_.Under("/etc/gitea/app.ini");
    // The mode matters: inspectBinary does not count a file without an execute bit as a present
    // binary.
    root_.Write("usr/local/bin/gitea", GiteaScript("1.26.1"), 0755);
    root_.Write("etc/gitea/app.ini", kLiveIni, 0640);
    cert_ = root_.Write("etc/ssl/gitea.pem", "cert", 0644).string();
    key_ = root_.Write("etc/ssl/gitea.key", "key", 0640).string();
    store_ = std::make_shared<state::Store>(root_.Under("/var/lib/hovrel"));
    RunGitea(*units_, gitea_, paths_.Binary, paths_.Config);
    // Unlike what renderUnitFromFacts would give for the same facts, so inspection leaves UnitOurs
    // false. --config names the file under root_, and parseUnitFacts turns that into the path that
    // is inspected.
    units_->Unit("gitea.service").File = fmt::format(
        "[Unit]\nDescription=Gitea\n\n[Service]\nUser=git\nExecStart={} web --config {}\n"
        "Restart=on-failure\n",
        paths_.Binary, paths_.Config);
    units_->Unit("gitea.service").Active = true;
    prober_ = std::make_shared<ScriptedProber>();
  }

  // Builds a new Core on every call, over the same units, store, prober and paths. The listenTCP
  // hook captures this, so the fixture has to outlive the run.
  std::shared_ptr<Core> core() {
    Deps d;
    d.Units = units_;
    d.InitKind = service::Kind::Systemd;
    d.Store = store_;
    d.Prober = prober_;
    d.Paths = paths_;
    HostFuncs h;
    // Records the address instead of binding it. An empty listens_ after a run therefore means
    // that no port was probed.
    h.listenTCP = [this](const std::string& addr) -> base::Result<std::unique_ptr<Closer>> {
      listens_.push_back(addr);
      return std::unique_ptr<Closer>(new nopCloser);
    };
    // No account resolves, which keeps results independent of the host's users. refuseRootRunUser
    // lets an unknown name such as "git" pass and still refuses "root".
    h.lookupUser = [](const std::string& name) -> base::Result<Account> {
      return base::Failf("user: unknown user {}", name);
    };
    // Ownership changes succeed without doing anything, so the tests need neither root nor a real
    // service account.
    h.chownTo = [](const std::string&, int, int) { return base::Ok(); };
    h.chownToService = [](const std::string&) { return base::Ok(); };
    return Core::New(std::move(d), std::move(h));
  }

  // Port 0 becomes 443 in httpsPort, which is below 1024 and brings the capability gate in;
  // manual(8443) stays clear of it. Domain is left unset, so the URL takes its host from the live
  // app.ini.
  ServingOpts manual(int port = 0) {
    return {.Profile = "https-manual", .HTTPSPort = port, .CertFile = cert_, .KeyFile = key_};
  }

  // Runs the switch under a context that is never cancelled and returns its events, outcome
  // included. A test that needs cancellation has to call EnableHTTPS itself.
  std::vector<Event> run(EnableHTTPSOpts opts) {
    auto q = core()->EnableHTTPS(Context::Background(), std::move(opts));
    return Drain(q);
  }

  std::string ini() const { return root_.Read("etc/gitea/app.ini"); }

  // Declared first and so destroyed last: the directory is still there while the store, the fakes
  // and the other members go away.
  TempDir root_;
  Paths paths_;
  FakeGitea gitea_;
  std::string cert_, key_;
  std::shared_ptr<state::Store> store_;
  std::shared_ptr<FakeSystemd> units_ = std::make_shared<FakeSystemd>();
  std::shared_ptr<ScriptedProber> prober_;
  // Addresses in the order they were probed. Nothing clears it, so a test with several runs would
  // see them all.
  std::vector<std::string> listens_;
};

// The serialiser aligns the "=" of a section; the tests compare content.
std::string unaligned(const std::string& ini) {
  // Cuts each run of spaces before "=" down to one: "HTTP_PORT      = 443" becomes "HTTP_PORT =
  // 443". Just the actual text passes through here, so expected strings must be written with a
  // single space.
  static const std::regex pad(" +=");
  return std::regex_replace(ini, pad, " =");
}


// httpsTarget is pure, so this needs no fixture. A key that [server] already has keeps its place
// and gets the new value, while a missing one is appended in the order the profile sets them.
TEST(HTTPSTargetTest, KeysByProfile) {
  struct Case {
    std::string name;
    std::string current;
    ServingOpts s;
    std::string want;  // the whole serialised target, or the error
  };
  // Each expected text is the whole file, so an extra, lost or reordered key fails the case. Port
  // 8443 shows up in both URLs, but 443 is left out because it is the default for https.
  const std::vector<Case> cases = {
      {"manual on 8443 keeps other keys and order",
       "APP_NAME = G\n\n[server]\nDOMAIN = old.example\nSSH_PORT = 22\n",
       {.Profile = "https-manual", .HTTPSPort = 8443, .CertFile = "/c", .KeyFile = "/k"},
       "APP_NAME = G\n\n[server]\nDOMAIN = old.example\nSSH_PORT = 22\nPROTOCOL = https\n"
       "HTTP_PORT = 8443\nCERT_FILE = /c\nKEY_FILE = /k\nROOT_URL = https://old.example:8443/\n"
       "LOCAL_ROOT_URL = https://old.example:8443/\n"},
      {"manual port 0 is 443 and the URL carries no port; --domain wins",
       "[server]\nDOMAIN = old.example\n",
       {.Profile = "https-manual", .Domain = "new.example", .CertFile = "/c", .KeyFile = "/k"},
       "[server]\nDOMAIN = new.example\nPROTOCOL = https\nHTTP_PORT = 443\nCERT_FILE = /c\n"
       "KEY_FILE = /k\nROOT_URL = https://new.example/\nLOCAL_ROOT_URL = https://new.example/\n"},
      {"acme ignores the port; a missing [server] is created",
       "APP_NAME = G\n",
       {.Profile = "https-acme", .Domain = "g.example", .ACMEEmail = "o@example", .HTTPSPort = 8443},
       "APP_NAME = G\n\n[server]\nPROTOCOL = https\nHTTP_PORT = 443\nENABLE_ACME = true\n"
       "ACME_ACCEPTTOS = true\nACME_EMAIL = o@example\nREDIRECT_OTHER_PORT = true\n"
       "PORT_TO_REDIRECT = 80\nDOMAIN = g.example\nROOT_URL = https://g.example/\n"
       "LOCAL_ROOT_URL = https://g.example/\n"},
      {"no domain anywhere",
       "[server]\nHTTP_PORT = 3000\n",
       {.Profile = "https-manual", .CertFile = "/c", .KeyFile = "/k"},
       "core: no domain for ROOT_URL — the live config has no [server] DOMAIN; pass --domain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto current = config::ParseBytes(c.current);
    ASSERT_TRUE(current) << current.error().Message();
    // Serialised before the call and again after it, so that a target sharing data with its source
    // would show up as a change in current.
    auto before = current->Bytes();
    auto target = httpsTarget(*current, c.s);
    // Covers errors expected and unexpected: a message that should not have come is compared with
    // the ini text in want and fails there. A success where an error was due fails on the
    // comparison below.
    if (!target) {
      EXPECT_EQ(target.error().Message(), c.want);
      continue;
    }
    EXPECT_EQ(unaligned(*target->Bytes()), c.want);
    EXPECT_EQ(*current->Bytes(), *before) << "the current document must stay as it was";
  }
}

// The gate on its own, inside a run so that it has an Op to narrate on.
TEST_F(EnableHTTPSTest, CapabilityGate) {
  struct Case {
    std::string name;
    ServingOpts s;
    // These become UnitBindCap, UnitOurs and the grantCaps argument. The cases show that a unit
    // with the capability, or one of hovrel's own, passes without consent.
    bool bindCap, ours, consent;
    std::string wantLog, wantErr;
    bool wantUndo;
  };
  const std::vector<Case> cases = {
      {"unprivileged port: nothing at all", manual(8443), false, false, false, "", "", false},
      {"acme ignores the port and checks 443",
       {.Profile = "https-acme", .HTTPSPort = 8443}, true, false, false,
       "the unit already grants CAP_NET_BIND_SERVICE — binding port 443 is covered", "", false},
      {"our own unit: silent", manual(), false, true, false, "", "", false},
      {"foreign unit without consent", manual(), false, false, false, "",
       std::string("core: port 443 needs CAP_NET_BIND_SERVICE, but gitea.service (not written by "
                   "hovrel) does not grant it — re-run with --grant-caps to let hovrel add a "
                   "drop-in with:\n\n") +
           std::string(kCapsDropInText) +
           "\nor add these directives to your unit yourself and daemon-reload",
       false},
      {"foreign unit with consent", manual(), false, false, true,
       "deploying gitea.service.d/50-hovrel-caps.conf (--grant-caps): CAP_NET_BIND_SERVICE for "
       "port 443 — your unit file itself stays untouched",
       "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fake service manager, so calls and drop-ins left by the case before
    // would be counted against this one.
    units_->calls.clear();
    units_->Unit("gitea.service").DropIns.clear();
    // Filled in by hand: the gate is tested on these flags alone, without an inspection that would
    // derive them from the unit text.
    GiteaInspection insp{.UnitPresent = true, .UnitOurs = c.ours, .UnitBindCap = c.bindCap};
    bool gotUndo = false;
    std::string err;
    // The body writes to gotUndo by reference, so the queue is drained before the variable is
    // read.
    auto q = Start(core(), Context::Background(), {.lock = LockRule::None},
                   [&](Op& op) -> base::Result<std::string> {
                     auto undo = gateBindCapability(op, insp, c.s, c.consent);
                     if (!undo) return undo.error();
                     // A refused gate returns above and leaves gotUndo false. The undo is checked
                     // for a target but not called, since calling it would remove the drop-in that
                     // is compared further down.
                     gotUndo = static_cast<bool>(*undo);
                     return std::string("gated");
                   });
    auto ev = Drain(q);
    if (c.wantErr.empty()) {
      EXPECT_EQ(Outcome(ev), "gated");
    } else {
      EXPECT_EQ(Outcome(ev), "failed: " + c.wantErr);
    }
    // An empty wantLog stands for no log lines at all, not for one empty line.
    EXPECT_EQ(LogLines(ev), c.wantLog.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{c.wantLog});
    EXPECT_EQ(gotUndo, c.wantUndo);
    if (c.wantUndo) {
      // The reload has to follow the deployment, because systemd does not see a new drop-in until
      // it reloads. The gate does not restart Gitea; that comes later in the switch.
      EXPECT_EQ(units_->calls,
                (std::vector<std::string>{"DeployDropIn gitea.service 50-hovrel-caps", "DaemonReload"}));
      EXPECT_EQ(units_->Unit("gitea.service").DropIns["50-hovrel-caps"], kCapsDropInText);
    } else {
      EXPECT_TRUE(units_->calls.empty());
      EXPECT_TRUE(units_->Unit("gitea.service").DropIns.empty());
    }
  }
}

// Every DaemonReload fails here, the one in the undo included. The outcome keeps the first error
// and the second becomes a warning, yet the drop-in is gone. app.ini is unchanged because the gate
// comes before the write.
TEST_F(EnableHTTPSTest, AFailedReloadTakesTheGrantBackBeforeFailing) {
  units_->failing = {"DaemonReload"};
  auto ev = run({.Serving = manual(), .GrantCaps = true});
  EXPECT_EQ(Outcome(ev),
            "failed: core: reloading systemd: systemd: DaemonReload: job failed");
  EXPECT_EQ(WarningLines(ev),
            (std::vector<std::string>{
                "rollback: removing the capability drop-in deployed by this run",
                "rollback: reloading systemd: systemd: DaemonReload: job failed"}));
  EXPECT_TRUE(units_->Unit("gitea.service").DropIns.empty());
  EXPECT_EQ(ini(), kLiveIni);
}

// The full path with consent: the grant is deployed and loaded before the single restart, so Gitea
// comes up on port 443 with the capability already in its unit.
TEST_F(EnableHTTPSTest, SwitchesAForeignUnitWithConsent) {
  auto ev = run({.Serving = manual(), .GrantCaps = true});
  EXPECT_EQ(Outcome(ev), "https enabled (https-manual) — Gitea now serves https://gitea.test/");
  EXPECT_EQ(StagesStarted(ev), (std::vector<std::string>{"inspect", "parse current",
                                                         "serving preflight", "diff", "apply",
                                                         "restart + health check"}));
  EXPECT_EQ(units_->Unit("gitea.service").DropIns["50-hovrel-caps"], kCapsDropInText);
  EXPECT_EQ(units_->calls,
            (std::vector<std::string>{"DeployDropIn gitea.service 50-hovrel-caps", "DaemonReload",
                                      "Restart gitea.service"}));
  // HTTP_PORT and ROOT_URL change in place, while PROTOCOL, the certificate keys and
  // LOCAL_ROOT_URL are appended to [server].
  EXPECT_EQ(unaligned(ini()), "APP_NAME = Gitea\nRUN_USER = git\n\n[server]\nDOMAIN = gitea.test\n"
                   "HTTP_PORT = 443\nROOT_URL = https://gitea.test/\nPROTOCOL = https\n"
                   "CERT_FILE = " + cert_ + "\nKEY_FILE = " + key_ +
                   "\nLOCAL_ROOT_URL = https://gitea.test/\n");
  EXPECT_TRUE(WarningLines(ev).empty());
  EXPECT_EQ(prober_->calls, 1);
  // The new port differs from the live 3001, so it is probed once before the switch.
  EXPECT_EQ(listens_, (std::vector<std::string>{":443"}));
}

// The health check comes after the restart, so by then both the grant and the new app.ini are in
// effect and both have to be taken back.
TEST_F(EnableHTTPSTest, AFailedHealthCheckUndoesTheGrantThenTheConfig) {
  prober_->pings = {base::Status(base::Failf("connection refused"))};
  auto ev = run({.Serving = manual(), .GrantCaps = true});
  EXPECT_EQ(Outcome(ev), "failed: core: ping after restart: connection refused");
  auto warnings = WarningLines(ev);
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings.front(), "rollback: removing the capability drop-in deployed by this run");
  EXPECT_EQ(ini(), kLiveIni);
  EXPECT_TRUE(units_->Unit("gitea.service").DropIns.empty());
  // The drop-in is removed and systemd reloaded before the second restart. In the other order
  // Gitea would come back on its old app.ini with the capability still granted.
  EXPECT_EQ(units_->calls,
            (std::vector<std::string>{"DeployDropIn gitea.service 50-hovrel-caps", "DaemonReload",
                                      "Restart gitea.service", "RemoveDropIn gitea.service 50-hovrel-caps",
                                      "DaemonReload", "ResetFailed gitea.service", "Restart gitea.service"}));
}

// Cancels from inside the ping, when the new app.ini is live and Gitea has been restarted. The
// rollback then starts with ctx already cancelled and must still remove the drop-in, restore the
// backup and restart, so it cannot depend on that context.
TEST_F(EnableHTTPSTest, ACancelledRunStillCleansUp) {
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  prober_->onPing = cancel;
  prober_->pings = {base::Status(base::Failf("context canceled"))};
  auto q = core()->EnableHTTPS(ctx, {.Serving = manual(), .GrantCaps = true});
  auto ev = Drain(q);
  EXPECT_EQ(Outcome(ev), "failed: core: ping after restart: context canceled");
  // The exact list also shows that no rollback step failed, since a failure would add a warning of
  // its own.
  EXPECT_EQ(WarningLines(ev),
            (std::vector<std::string>{"rollback: removing the capability drop-in deployed by this run",
                                      "rollback: restoring " + paths_.Config + ".bak → " +
                                          paths_.Config}));
  EXPECT_EQ(ini(), kLiveIni);
  EXPECT_TRUE(units_->Unit("gitea.service").DropIns.empty());
  EXPECT_EQ(units_->calls.back(), "Restart gitea.service");
}

// Neither app.ini nor the options name a domain. That surfaces when the target is built, after the
// gate has deployed the drop-in, so the grant has to be undone although no configuration was
// written.
TEST_F(EnableHTTPSTest, NoDomainAnywhereUndoesTheGrant) {
  root_.Write("etc/gitea/app.ini", "[server]\nHTTP_PORT = 3001\n", 0640);
  auto ev = run({.Serving = manual(), .GrantCaps = true});
  EXPECT_EQ(Outcome(ev),
            "failed: core: no domain for ROOT_URL — the live config has no [server] DOMAIN; pass "
            "--domain");
  EXPECT_EQ(WarningLines(ev), (std::vector<std::string>{
                                  "rollback: removing the capability drop-in deployed by this run"}));
  EXPECT_TRUE(units_->Unit("gitea.service").DropIns.empty());
  // There is no restart in either direction: the running Gitea never left its old configuration.
  EXPECT_EQ(units_->calls,
            (std::vector<std::string>{"DeployDropIn gitea.service 50-hovrel-caps", "DaemonReload",
                                      "RemoveDropIn gitea.service 50-hovrel-caps", "DaemonReload"}));
}

// Outcomes that must leave app.ini, the unit's drop-ins and the service manager untouched, whether
// the run is refused or finds nothing to do.
TEST_F(EnableHTTPSTest, RefusalsAndNoOps) {
  struct Case {
    std::string name;
    // Runs after the loop has put the healthy install back, so it has to break just the one thing
    // its case is about.
    std::function<void()> setup;
    EnableHTTPSOpts opts;
    // Compared as a prefix, which lets the capability refusal be given without the drop-in text
    // that follows it.
    std::string want;
    // Shows how far the run got. A wrong profile is refused before the first stage, hence the
    // empty lists.
    std::vector<std::string> wantStages;
  };
  const std::vector<Case> cases = {
      {"not an HTTPS profile", [] {}, {.Serving = {.Profile = "behind-proxy"}},
       "failed: core: enable-https switches to https-acme or https-manual, got profile "
       "\"behind-proxy\"",
       {}},
      {"empty profile", [] {}, {}, 
       "failed: core: enable-https switches to https-acme or https-manual, got profile \"\"", {}},
      {"already https in capitals",
       [this] { root_.Write("etc/gitea/app.ini", "[server]\nPROTOCOL = HTTPS\n", 0640); },
       {.Serving = manual()}, "Gitea already serves https — nothing to do",
       {"inspect", "parse current"}},
      {"no unit",
       [this] { units_->Unit("gitea.service").File.reset(); },
       {.Serving = manual()},
       "failed: core: no live Gitea install to switch (config present: true, unit present: false) "
       "— enable-https works on an installed instance; use `gitea install --serving https-manual` "
       "on a fresh host",
       {"inspect"}},
      {"foreign unit without consent writes nothing", [] {}, {.Serving = manual()},
       "failed: core: port 443 needs CAP_NET_BIND_SERVICE", {"inspect", "parse current",
                                                            "serving preflight"}},
      {"relative --config",
       [this] {
         // The quotes belong to the unit's syntax: unitWords strips them, leaving etc/app.ini,
         // which does not start with "/" and so counts as relative.
         units_->Unit("gitea.service").File = "[Service]\nExecStart=" + paths_.Binary +
                                          " web --config \"etc/app.ini\"\n";
       },
       {.Serving = manual()},
       "failed: core: gitea.service passes a relative app.ini path \"etc/app.ini\" to --config — "
       "make it absolute in the unit, daemon-reload, then re-run",
       {"inspect"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the config, the unit and the recorded calls are reset before
    // setup changes them.
    root_.Write("etc/gitea/app.ini", kLiveIni, 0640);
    units_->Unit("gitea.service").File =
        fmt::format("[Service]\nUser=git\nExecStart={} web --config {}\n", paths_.Binary, paths_.Config);
    units_->calls.clear();
    c.setup();
    // Read after setup, because a case may have replaced app.ini; the run must leave that version
    // alone.
    std::string before = ini();
    auto ev = run(c.opts);
    EXPECT_EQ(Outcome(ev).substr(0, c.want.size()), c.want);
    EXPECT_EQ(StagesStarted(ev), c.wantStages);
    EXPECT_EQ(ini(), before);
    EXPECT_TRUE(units_->calls.empty());
    EXPECT_TRUE(units_->Unit("gitea.service").DropIns.empty());
  }
}

// refuseUnreadableConfig passes over a file that is not found but reports any other read error, so
// the operator hears about the unreadable path instead of a missing install.
TEST_F(EnableHTTPSTest, AnUnreadableAppIniIsNotAMissingInstall) {
  // A directory where app.ini belongs: there, but unreadable even for root.
  std::filesystem::remove(paths_.Config);
  std::filesystem::create_directory(paths_.Config);
  auto ev = run({.Serving = manual()});
  // rfind with position 0 tests for a prefix; the system's own error text after the path is left
  // open.
  EXPECT_EQ(Outcome(ev).rfind("failed: core: reading " + paths_.Config + ": ", 0), 0u) << Outcome(ev);
}

// Gitea already holds 8443 for plain HTTP, so probing it would find the port taken by the very
// service being switched. The port is above 1023, which is why the run succeeds without GrantCaps.
TEST_F(EnableHTTPSTest, TheLivePortOfARunningGiteaIsNotProbed) {
  root_.Write("etc/gitea/app.ini",
              "[server]\nDOMAIN = gitea.test\nHTTP_PORT = 8443\n", 0640);
  auto ev = run({.Serving = manual(8443)});
  EXPECT_EQ(Outcome(ev), "https enabled (https-manual) — Gitea now serves https://gitea.test:8443/");
  EXPECT_TRUE(listens_.empty());
}

}  // namespace
}  // namespace hovrel::core

/*
 * Checks the serving profiles against a scripted host, so ports, name lookups, interface addresses
 * and the git account are whatever a test case says. servingDefaults is called directly, while the
 * preflight and warning functions run as the body of a real operation, since they report through
 * its events. run() splits the result into the events sent on the way and the final error, and
 * fakeHost keeps the list of addresses probed, so a case can pin messages, outcome and order of
 * checks together. The manual-TLS tests use real temporary files because ownership and mode bits
 * are what they judge, and the last test also uses real sockets.
 */
#include "internal/core/gitea/serving.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include "internal/adapters/hostfuncs.hpp"
#include "internal/base/gotext.hpp"
#include "internal/core/gitea/inspect.hpp"
#include "internal/core/operation.hpp"
#include "internal/testkit/ops/events.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::core {
namespace {

using base::Context;
using testkit::EventLines;

// A listener that is already closed as far as the probe cares.
class nopCloser final : public Closer {
 public:
  // probePortFree returns the status of this call, so a failure here would make a free port look
  // unbindable.
  base::Status Close() override { return base::Ok(); }
};

// The host as the preflight sees it: which ports are taken, what names
// resolve to, which addresses the interfaces carry, who "git" is.
struct fakeHost {
  // Compared as whole strings with what probePortFree builds, so an entry needs the leading colon:
  // ":80" blocks port 80, "80" blocks nothing.
  std::vector<std::string> busy;  // listen addresses that fail
  // Attempts in call order, refused ones included. An empty list proves that a check failed before
  // any port was tried.
  std::vector<std::string> listens;
  base::Result<std::vector<std::string>> resolved = std::vector<std::string>{"127.0.0.1"};
  base::Result<std::vector<std::string>> ifaces =
      std::vector<std::string>{"127.0.0.1/8", "::1/128", "192.0.2.10/24"};
  // The ids are decimal text, as the readability check parses them before comparing them with the
  // file's owner and group.
  base::Result<Account> git = Account{"4242", "4242", "/home/git"};

  // The functions hold a pointer to this object and read its fields when called. The fakeHost must
  // therefore outlive the operation, and what the functions record lands in the object the test
  // inspects afterwards.
  HostFuncs funcs() {
    HostFuncs h;
    h.listenTCP = [this](const std::string& addr) -> base::Result<std::unique_ptr<Closer>> {
      // Recorded before the busy check, so that a refused port still shows up in the list.
      listens.push_back(addr);
      if (std::find(busy.begin(), busy.end(), addr) != busy.end()) {
        return base::Failf("listen tcp {}: bind: address already in use", addr);
      }
      return std::unique_ptr<Closer>(new nopCloser);
    };
    h.lookupHost = [this](const Context&, const std::string&) { return resolved; };
    h.interfaceAddrs = [this] { return ifaces; };
    h.lookupUser = [this](const std::string& name) -> base::Result<Account> {
      // Looking up any other account fails, which the readability check takes as a reason to stay
      // silent. The cases that expect a warning thus also prove that the name asked for is "git".
      if (name != "git") return base::Failf("user: unknown user {}", name);
      return git;
    };
    return h;
  }
};

// What an operation left behind; err is empty when it did not fail.
struct outcome {
  std::vector<Event> events;  // everything before the final event
  std::optional<std::string> err;
};

// Runs fn as the body of an operation that takes no lock, as the install and
// enable-HTTPS bodies would call it.
outcome run(HostFuncs host, std::function<base::Status(Op&)> fn) {
  // Deps stays empty: the code under test gets its ports, names and accounts from the host
  // functions.
  auto core = Core::New(Deps{}, std::move(host));
  auto q = Start(core, Context::Background(), {.lock = LockRule::None},
                 [fn](Op& op) -> base::Result<std::string> {
                   // A failed status becomes the error of the operation and comes back as its
                   // Failed event; the "ok" value is never looked at.
                   if (auto s = fn(op); !s) return s.error();
                   return std::string("ok");
                 });
  auto events = Drain(q);
  outcome o;
  // The message has to be copied out before pop_back, because f points into the last element of
  // events.
  if (auto* f = std::get_if<Failed>(&events.back())) o.err = f->Err.Message();
  events.pop_back();
  o.events = std::move(events);
  return o;
}

// A request that passes every option check. Tests spoil one thing at a time, so a refusal can be
// traced to that change.
ServingOpts acme() {
  return {.Profile = "https-acme", .Domain = "git.example.org", .ACMEEmail = "ops@example.org",
          .AcceptTOS = true};
}

TEST(ServingDefaults, Profiles) {
  Paths paths{"/x/gitea", "/x/app.ini", "/x/secrets.ini", "/srv/data", "/srv/log"};
  struct Case {
    std::string name;
    ServingOpts opts;
    std::string profile;
    int port;
    std::string domain, email, cert, key;
  };
  // Several cases fill in fields that belong to another profile, to show that they are dropped.
  // Under https-acme, HTTPSPort 8443 and CertFile "/c" still give port 443 and no certificate;
  // under https-manual, the email "x@y" does not come through. The unknown name "https" matches
  // neither HTTPS branch and so keeps port 3000: servingDefaults does not refuse a profile,
  // servingPreflight does.
  const std::vector<Case> cases = {
      {"empty", {}, "", 3000, "localhost", "", "", ""},
      {"behind-proxy keeps the profile empty",
       {.Profile = "behind-proxy", .Domain = "git.example.org", .HTTPSPort = 8443}, "", 3000,
       "git.example.org", "", "", ""},
      {"https-acme is always 443",
       {.Profile = "https-acme", .Domain = "git.example.org", .ACMEEmail = "ops@example.org",
        .HTTPSPort = 8443, .CertFile = "/c"},
       "https-acme", 443, "git.example.org", "ops@example.org", "", ""},
      {"https-manual default port",
       {.Profile = "https-manual", .CertFile = "/c.pem", .KeyFile = "/k.pem"}, "https-manual", 443,
       "localhost", "", "/c.pem", "/k.pem"},
      {"https-manual own port",
       {.Profile = "https-manual", .ACMEEmail = "x@y", .HTTPSPort = 8443, .CertFile = "/c.pem",
        .KeyFile = "/k.pem"},
       "https-manual", 8443, "localhost", "", "/c.pem", "/k.pem"},
      {"unknown profile is plain HTTP", {.Profile = "https", .HTTPSPort = 8443}, "", 3000,
       "localhost", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = servingDefaults(paths, c.opts);
    // servingDefaults does not set the application name, so this value comes from
    // config::Default(), as does "localhost" when no domain is given.
    EXPECT_EQ(d.AppName, "Gitea");
    EXPECT_EQ(d.RunUser, "git");
    EXPECT_EQ(d.WorkPath, "/srv/data");
    EXPECT_EQ(d.LogPath, "/srv/log");
    EXPECT_EQ(d.Serving, c.profile);
    EXPECT_EQ(d.HTTPPort, c.port);
    EXPECT_EQ(d.Domain, c.domain);
    EXPECT_EQ(d.ACMEEmail, c.email);
    EXPECT_EQ(d.CertFile, c.cert);
    EXPECT_EQ(d.KeyFile, c.key);
  }
}

TEST(ServingPreflight, ProfilesAndInstalledHosts) {
  // Held in a string variable, so the cases below need fmt::runtime: a format string checked at
  // compile time must be a constant.
  const std::string freshOnly =
      "core: --serving {} is for fresh installs only — this host already has a Gitea install, and "
      "switching a live instance needs the rollback story of `hovrel gitea enable-https`";
  GiteaInspection fresh;
  GiteaInspection configOnly;
  // An app.ini alone, with nothing else found, is enough to make the host count as installed.
  configOnly.ConfigPresent = true;
  struct Case {
    std::string name;
    std::string profile;
    GiteaInspection insp;
    std::vector<std::string> events;
    std::optional<std::string> err;
  };
  // The event lists fix where each decision falls. The plain HTTP profiles return before the
  // install check, hence no events even on an installed host. The fresh-only refusal comes before
  // the stage opens, so it has none either. An unknown profile on a fresh host fails inside the
  // stage, which leaves the opening "==>" line without its "<==" counterpart.
  const std::vector<Case> cases = {
      {"empty profile", "", configOnly, {}, std::nullopt},
      {"behind-proxy on an installed host", "behind-proxy", configOnly, {}, std::nullopt},
      {"https-acme where only app.ini exists", "https-acme", configOnly, {},
       fmt::format(fmt::runtime(freshOnly), "https-acme")},
      {"unknown profile on an installed host", "bogus", configOnly, {},
       fmt::format(fmt::runtime(freshOnly), "bogus")},
      {"unknown profile on a fresh host", "bo\"gus", fresh, {"==> serving preflight"},
       "core: unknown serving profile \"bo\\\"gus\""},
      {"https-acme on a fresh host", "https-acme", fresh,
       {"==> serving preflight", "    git.example.org resolves to this host (127.0.0.1)",
        "<== serving preflight"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeHost h;
    InstallOpts opts;
    // The other ACME options are valid in all cases, so the outcome depends on the profile name
    // and the inspection alone.
    opts.Serving = acme();
    opts.Serving.Profile = c.profile;
    auto o = run(h.funcs(), [&](Op& op) { return servingPreflight(op, opts, c.insp); });
    EXPECT_EQ(EventLines(o.events), c.events);
    EXPECT_EQ(o.err, c.err);
  }
}

TEST(PreflightACME, Refusals) {
  struct Case {
    std::string name;
    std::function<void(ServingOpts&, fakeHost&)> setup;
    std::string err;
    std::vector<std::string> listens;
  };
  // The cases follow the order of the checks: domain, email, consent, port 80, port 443. With port
  // 80 held the list ends at ":80", since the first failure returns before 443 is tried.
  const std::vector<Case> cases = {
      {"no domain and no email",
       [](ServingOpts& s, fakeHost&) {
         // With both values missing, the message must name the domain, which is tested first.
         s.Domain.clear();
         s.ACMEEmail.clear();
       },
       "core: https-acme needs the public domain the certificate is issued for — pass --domain", {}},
      {"no email", [](ServingOpts& s, fakeHost&) { s.ACMEEmail.clear(); },
       "core: https-acme needs a Let's Encrypt account email — pass --acme-email", {}},
      {"no consent", [](ServingOpts& s, fakeHost&) { s.AcceptTOS = false; },
       "core: https-acme requires agreeing to the certificate authority's Terms of Service — "
       "re-run with --acme-tos to consent explicitly",
       {}},
      {"port 80 held", [](ServingOpts&, fakeHost& h) { h.busy = {":80"}; },
       "core: https-acme needs port 80 for the ACME challenge and serving, but it is not bindable: "
       "listen tcp :80: bind: address already in use — stop whatever holds it (or choose the "
       "behind-proxy profile)",
       {":80"}},
      {"port 443 held, HTTPSPort ignored",
       [](ServingOpts& s, fakeHost& h) {
         // A port of the operator's choosing has no effect on ACME: ":8443" must not appear among
         // the probed addresses.
         s.HTTPSPort = 8443;
         h.busy = {":443"};
       },
       "core: https-acme needs port 443 for the ACME challenge and serving, but it is not "
       "bindable: listen tcp :443: bind: address already in use — stop whatever holds it (or "
       "choose the behind-proxy profile)",
       {":80", ":443"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeHost h;
    auto opts = acme();
    c.setup(opts, h);
    auto o = run(h.funcs(), [&](Op& op) { return preflightACME(op, opts); });
    EXPECT_EQ(o.err, c.err);
    // The domain check, which is what sends events here, runs after the ports, so a refusal leaves
    // no events.
    EXPECT_TRUE(o.events.empty());
    EXPECT_EQ(h.listens, c.listens);
  }
}

TEST(PreflightACME, DomainCheckOnlyWarns) {
  struct Case {
    std::string name;
    std::function<void(fakeHost&)> setup;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"resolves here", [](fakeHost&) {},
       {"    git.example.org resolves to this host (127.0.0.1)"}},
      {"the second address is local",
       [](fakeHost& h) { h.resolved = std::vector<std::string>{"203.0.113.5", "192.0.2.10"}; },
       {"    git.example.org resolves to this host (192.0.2.10)"}},
      {"resolves elsewhere",
       [](fakeHost& h) { h.resolved = std::vector<std::string>{"203.0.113.5", "2001:db8::1"}; },
       {"warn git.example.org resolves to [203.0.113.5 2001:db8::1] — none of these addresses is "
        "on a local interface; if the DNS record does not point here (NAT aside), ACME issuance "
        "will fail"}},
      {"interface entries without a mask are not networks",
       [](fakeHost& h) { h.ifaces = std::vector<std::string>{"127.0.0.1"}; },
       {"warn git.example.org resolves to [127.0.0.1] — none of these addresses is on a local "
        "interface; if the DNS record does not point here (NAT aside), ACME issuance will fail"}},
      {"does not resolve",
       [](fakeHost& h) { h.resolved = base::Fail(base::Errorf("lookup git.example.org: no such host")); },
       {"warn could not resolve git.example.org (lookup git.example.org: no such host) — ACME "
        "issuance will fail until the domain points at this host"}},
      {"interfaces unknown",
       [](fakeHost& h) { h.ifaces = base::Fail(base::Errorf("route ip+net: denied")); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeHost h;
    c.setup(h);
    auto o = run(h.funcs(), [&](Op& op) { return preflightACME(op, acme()); });
    EXPECT_EQ(o.err, std::nullopt);
    EXPECT_EQ(EventLines(o.events), c.events);
    // Both ports are probed whatever the name lookup gives.
    EXPECT_EQ(h.listens, (std::vector<std::string>{":80", ":443"}));
  }
}

class PreflightManualTLS : public ::testing::Test {
 protected:
  // Must be declared before cert and key, whose initialisers write into it; members are
  // initialised in declaration order.
  testkit::TempDir dir;
  std::string cert = dir.Write("tls/cert.pem", "CERT", 0644).string();
  // Mode 0600 shuts out everyone but the owner, so this file draws the warning for a foreign git
  // account, while the 0644 certificate stays quiet.
  std::string key = dir.Write("tls/key.pem", "KEY", 0600).string();

  ServingOpts opts(int port = 0) {
    return {.Profile = "https-manual", .Domain = "git.example.org", .HTTPSPort = port,
            .CertFile = cert, .KeyFile = key};
  }
  // The "git" account as neither owner nor group of the files.
  static Account stranger() { return {"4242", "4242", "/home/git"}; }
  // Builds the expected warning from the file's present status, since the owner is whoever runs
  // the test. Call it while the file has the mode that the code under test saw.
  std::string unreadable(const std::string& path) {
    struct stat st {};
    // EXPECT rather than ASSERT, because a fatal assertion can be used only in functions returning
    // void.
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return fmt::format(
        "warn {} does not look readable by the git user (mode {}, uid {}, gid {}) — Gitea will "
        "fail to load it; fix with chown/chmod",
        path, base::ModeString(st.st_mode & 0777), st.st_uid, st.st_gid);
  }
};

TEST_F(PreflightManualTLS, PortsAndRefusals) {
  std::string missing = dir.Path("tls/none.pem").string();
  struct Case {
    std::string name;
    ServingOpts opts;
    std::vector<std::string> busy;
    std::optional<std::string> err;
    std::vector<std::string> listens;
    std::vector<std::string> events;
  };
  // The files are examined before the port, so a held port still comes with the key's warning,
  // while a missing file leaves the list of probed addresses empty. In the "key missing" case the
  // 0600 key stands in as certificate: its warning shows that the first file was fully handled
  // before the second one failed.
  const std::vector<Case> cases = {
      {"default port", opts(0), {}, std::nullopt, {":443"}, {unreadable(key)}},
      {"own port", opts(8443), {}, std::nullopt, {":8443"}, {unreadable(key)}},
      {"port held", opts(8443), {":8443"},
       "core: https-manual port 8443 is not bindable: listen tcp :8443: bind: address already in use",
       {":8443"}, {unreadable(key)}},
      {"no cert", [&] { auto o = opts(); o.CertFile.clear(); o.KeyFile.clear(); return o; }(), {},
       "core: https-manual needs --cert-file", {}, {}},
      {"no key", [&] { auto o = opts(); o.KeyFile.clear(); return o; }(), {},
       "core: https-manual needs --key-file", {}, {}},
      {"cert missing", [&] { auto o = opts(); o.CertFile = missing; return o; }(), {},
       fmt::format("core: https-manual certificate material: stat {}: no such file or directory "
                   "— Gitea would fail at startup without it",
                   missing),
       {}, {}},
      // The certificate is judged before the key is looked at.
      {"key missing", [&] { auto o = opts(); o.CertFile = key; o.KeyFile = missing; return o; }(),
       {},
       fmt::format("core: https-manual certificate material: stat {}: no such file or directory "
                   "— Gitea would fail at startup without it",
                   missing),
       {}, {unreadable(key)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeHost h;
    h.git = stranger();
    h.busy = c.busy;
    auto o = run(h.funcs(), [&](Op& op) { return preflightManualTLS(op, c.opts); });
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(h.listens, c.listens);
    EXPECT_EQ(EventLines(o.events), c.events);
  }
}

TEST_F(PreflightManualTLS, Readability) {
  struct stat st {};
  // The accounts below are derived from the file's real owner and group, which makes the table
  // hold for any user running the test.
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  std::string uid = std::to_string(st.st_uid), gid = std::to_string(st.st_gid);
  // One more than the real id is sure to differ from it: a file owned by 1000 gives "1001" as the
  // stranger.
  std::string other = std::to_string(st.st_uid + 1), otherGid = std::to_string(st.st_gid + 1);
  struct Case {
    std::string name;
    mode_t mode;
    base::Result<Account> git;
    bool warns;
  };
  // One permission class is varied at a time. Mode 0640 grants group read (0640 & 0040), so it is
  // quiet when git's primary group matches and warns otherwise. Mode 0200 warns even for the
  // owner, since 0200 & 0400 is zero: owning the file is not enough. A missing account gives no
  // warning, as there is nobody to compare with.
  const std::vector<Case> cases = {
      {"owner-only, git is someone else", 0600, Account{other, otherGid, ""}, true},
      {"owner-only, git owns it", 0600, Account{uid, otherGid, ""}, false},
      {"group-readable, git's primary group", 0640, Account{other, gid, ""}, false},
      {"group-readable, another group", 0640, Account{other, otherGid, ""}, true},
      {"owner lacks read", 0200, Account{uid, otherGid, ""}, true},
      {"world-readable", 0604, Account{other, otherGid, ""}, false},
      {"no git account", 0600, base::Fail(base::Errorf("user: unknown user git")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one file, so each sets its mode before the check and before unreadable()
    // reads it back.
    ASSERT_EQ(::chmod(key.c_str(), c.mode), 0);
    fakeHost h;
    h.git = c.git;
    auto o = run(h.funcs(), [&](Op& op) {
      warnUnlessServiceReadable(op, key);
      return base::Ok();
    });
    EXPECT_EQ(EventLines(o.events),
              c.warns ? std::vector<std::string>{unreadable(key)} : std::vector<std::string>{});
  }
  // Here the account is known but the file does not exist, the other doubt that must stay silent.
  fakeHost h;
  h.git = stranger();
  auto o = run(h.funcs(), [&](Op& op) {
    warnUnlessServiceReadable(op, dir.Path("gone").string());
    return base::Ok();
  });
  EXPECT_TRUE(o.events.empty());
}

TEST_F(PreflightManualTLS, RootOwnedKeyWarnsButPasses) {
  // The certificate has to be world-readable for the key to be the sole source of warnings.
  ASSERT_EQ(::chmod(cert.c_str(), 0644), 0);
  fakeHost h;
  // The key keeps the owner that created it; what the check sees is that git is neither that owner
  // nor in the file's primary group.
  h.git = stranger();
  auto o = run(h.funcs(), [&](Op& op) { return preflightManualTLS(op, opts()); });
  EXPECT_EQ(o.err, std::nullopt);
  // Fatal, because the lines below index the first event.
  ASSERT_EQ(o.events.size(), 1u);
  EXPECT_EQ(EventLines(o.events)[0], unreadable(key));
  // Spelled out by hand, since unreadable() formats the mode with the same ModeString as the code
  // under test and would share its mistakes.
  EXPECT_NE(EventLines(o.events)[0].find("(mode -rw-------, uid "), std::string::npos);
}

// The real listener: a port some other process holds on loopback cannot be
// bound on all addresses.
TEST_F(PreflightManualTLS, RealBusyPort) {
  // The address leaves the port at zero, so the kernel picks a free one and getsockname below
  // reads back which. A fixed number could collide with something already running.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int port = ntohs(addr.sin_port);

  auto core = Core::New(Deps{});
  // The socket must still be open during the probe, and it is closed before the assertions so that
  // a failing one does not leak it.
  auto probed = probePortFree(*core, port);
  ::close(fd);
  ASSERT_FALSE(probed.has_value());
  // The errno has to survive in the error itself, not merely in the message text.
  EXPECT_TRUE(probed.error().HasErrno(EADDRINUSE)) << probed.error().Message();

  fakeHost h;
  h.git = stranger();
  HostFuncs funcs = h.funcs();
  // Just the listener is real in this half; the git account stays scripted, so the result does not
  // depend on the machine's users.
  funcs.listenTCP = adapters::RealHostFuncs().listenTCP;
  int fd2 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd2, 0);
  // getsockname left the first port in addr; zero asks the kernel for a new one.
  addr.sin_port = 0;
  ASSERT_EQ(::bind(fd2, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd2, 1), 0);
  // getsockname also writes to len, so it is set again before being reused.
  len = sizeof addr;
  ASSERT_EQ(::getsockname(fd2, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  port = ntohs(addr.sin_port);
  auto o = run(funcs, [&](Op& op) { return preflightManualTLS(op, opts(port)); });
  ::close(fd2);
  ASSERT_TRUE(o.err.has_value());
  // Compared by prefix, because the rest of the message is the real listener's own wording.
  EXPECT_TRUE(o.err->starts_with(fmt::format("core: https-manual port {} is not bindable: listen tcp :{}: ",
                                             port, port)))
      << *o.err;
}

}  // namespace
}  // namespace hovrel::core

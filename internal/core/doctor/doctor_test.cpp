/*
 * Runs the doctor on a scratch root with fake host and service managers, and compares the event
 * lines it sends. One test pins the full transcript of a healthy host. A table then disturbs that
 * host, in most cases in one respect, and checks the closing line, the lines that must appear and
 * those that must not. The last two tests cover a core without a host prober and a run beside a
 * held lock. Expected texts may use names such as $BIN and $INI, which expand replaces with the
 * paths of the scene, so a setup has to finish before doctor() is called.
 */
#include <gtest/gtest.h>

#include "internal/core/doctor/fixture_test.hpp"
#include "internal/gitea/settings.hpp"

namespace hovrel::core {
namespace {

using DoctorTest = DoctorFixture;

// One scene of the table: a fresh root per case.
class Scene final : public DoctorTest {
  // gtest leaves TestBody pure virtual, so a fixture created by hand needs a body, even an empty
  // one. gtest calls neither SetUp nor TearDown on such an object; what a scene needs has to come
  // from its construction or from doctor().
  void TestBody() override {}
};

// Twelve passes are the four host checks, the Gitea binary and the seven checks behind it. The
// four skips are the runner binary and the three checks behind it, which makes sixteen together.
constexpr std::string_view kHealthy = "done doctor: 12 pass, 0 warn, 0 fail, 4 skip";
// One of the twelve passes has become a failure, so the sum stays at sixteen: 11 + 1 + 4. A single
// failure is enough to end in failed instead of done.
constexpr std::string_view kOneFail = "failed doctor: 11 pass, 0 warn, 1 fail, 4 skip — 1 blocker(s) found, see above";
// The same shift from pass to warning, but the run still ends in done, because warnings are no
// blockers.
constexpr std::string_view kOneWarn = "done doctor: 11 pass, 1 warn, 0 fail, 4 skip";

// Compares the whole transcript instead of picking lines, so it also pins the order of the checks,
// the stage title ahead of each verdict, and the silence of the three checks that speak only when
// they find something.
TEST_F(DoctorTest, HealthyHostWithoutRunner) {
  std::vector<Event> ev = doctor();
  EXPECT_EQ(EventLines(ev), expand(std::vector<std::string>{
                           "==> systemd present",
                           "    PASS: /run/systemd/system exists",
                           "==> outbound HTTPS reachable (https://dl.gitea.com/)",
                           "    PASS: https://dl.gitea.com/",
                           "==> disk free at /var/lib",
                           "    PASS: disk free at /var/lib: 10 GiB free",
                           "==> effective UID",
                           "    PASS: running as root",
                           "==> gitea binary at $BIN",
                           "    PASS: gitea binary at $BIN (mode -rwxr-xr-x, 21 bytes)",
                           "==> app.ini parseable at $INI",
                           "    PASS: app.ini parseable at $INI (2 sections)",
                           "==> secrets.ini real at $SEC",
                           "    PASS: secrets.ini real at $SEC (4 secrets present, none stub)",
                           "==> SECRET_KEY not using Gitea's public default",
                           "    PASS: SECRET_KEY is set (non-default)",
                           "==> https/port/capability coherent",
                           "    PASS: https/port/capability coherent (serving plain http — no capability requirement)",
                           "==> server.LOCAL_ROOT_URL set for https",
                           "    PASS: server.LOCAL_ROOT_URL set for https (serving plain http — no LOCAL_ROOT_URL "
                           "requirement)",
                           "==> gitea.service active",
                           "    PASS: gitea.service active",
                           "==> gitea.service enabled at boot",
                           "    PASS: gitea.service enabled at boot",
                           "==> runner binary at $RBIN",
                           "    SKIP: runner binary at $RBIN not found",
                           "    SKIP: runner-side checks (no $RBIN) — run after `hovrel runner install`",
                           std::string(kHealthy),
                       }));
  // With no options given, the prober is asked for the default URL and the default directory, once
  // each and in this order.
  EXPECT_EQ(host_->asked, (std::vector<std::string>{"reach https://dl.gitea.com/", "disk /var/lib"}));
  // Read-only: no service call changed anything, no lock file was made.
  EXPECT_TRUE(systemd_->calls.empty());
  EXPECT_FALSE(fs::exists(root_.Under("/var/lib/hovrel/hovrel.lock")));
}

// Each case starts from the healthy host of the previous test, so its closing line can be worked
// out by moving verdicts away from 12 pass and 4 skip.
TEST_F(DoctorTest, Scenarios) {
  // Copied into a string so that the lambdas below can capture it by value and join it to other
  // text.
  const std::string fallback(gitea::kFallbackSecretKey);
  // Ends inside [server], so a case can append HTTP_PORT or LOCAL_ROOT_URL lines directly. The key
  // is a non-default one to keep the key check passing, and the upper-case HTTPS also shows that
  // the protocol is compared without regard to case.
  const std::string https = "[security]\nSECRET_KEY = a-real-secret-key\n\n[server]\nPROTOCOL = HTTPS\n";
  struct Case {
    std::string name;
    // Applied to the scene before the doctor runs; null leaves the host healthy.
    std::function<void(DoctorTest&)> setup;
    // Compared as exact text with the last line, so it fixes all four counts as well as done or
    // failed.
    std::string outcome;
    // Lines that have to appear; a * stands for any text, which lets a case pin only the part it
    // is about.
    std::vector<std::string> want;
    // Patterns that no line may match, used for checks that must not have run and for text that
    // must not leak.
    std::vector<std::string> absent = {};
    DoctorOpts opts = {};
  };
  const std::vector<Case> cases = {
      {"init prober finds systemd", [](DoctorTest& t) { t.withInit_ = true; }, std::string(kHealthy),
       {"    PASS: systemd detected (/run/systemd/system) — full feature set available"}},
      {"init prober finds OpenRC",
       [](DoctorTest& t) {
         // With the init prober present and systemd set to false, the pass can only come from the
         // init answer. Had the check fallen back to the plain systemd question, this case would
         // fail.
         t.withInit_ = true;
         t.host_->init = service::Kind::OpenRC;
         t.host_->systemd = false;
       },
       std::string(kHealthy),
       {"    PASS: OpenRC detected (/run/openrc) — host-mode Gitea + host-mode runner supported; container "
        "executors (docker/docker-rootless/podman/dind-rootless) are not"}},
      {"init prober fails",
       [](DoctorTest& t) {
         // The detection error carries a text of its own, and the absent pattern makes sure that
         // it does not reach the output.
         t.withInit_ = true;
         t.host_->init = base::Error("init: no /proc/1/comm");
       },
       std::string(kOneFail),
       {"warn FAIL: no supported init system detected (checked /run/systemd/system, /run/openrc) — hovrel "
        "drives systemd or OpenRC to deploy services; running inside neither is unsupported"},
       {"*no /proc/1/comm*"}},
      {"init prober finds neither",
       [](DoctorTest& t) {
         // A successful answer of Unknown has to end in the same failure as a detection error; the
         // two arrive by different conditions.
         t.withInit_ = true;
         t.host_->init = service::Kind::Unknown;
       },
       std::string(kOneFail), {"warn FAIL: no supported init system detected*"}},
      {"no systemd without init prober", [](DoctorTest& t) { t.host_->systemd = false; }, std::string(kOneFail),
       {"warn FAIL: systemd is not running (no /run/systemd/system) — hovrel requires systemd to deploy units; "
        "running inside a non-systemd container is unsupported"}},
      {"unreachable", [](DoctorTest& t) { t.host_->reachError = "x509: certificate signed by unknown authority"; },
       std::string(kOneFail),
       {"warn FAIL: outbound HTTPS reachable (https://dl.gitea.com/): x509: certificate signed by unknown "
        "authority — common causes: missing ca-certificates package, firewall blocking outbound HTTPS, DNS "
        "misconfigured"}},
      {"URL and directory used as given", nullptr, std::string(kHealthy),
       {"==> outbound HTTPS reachable (mirror.local)", "    PASS: mirror.local", "==> disk free at /srv/data",
        "    PASS: disk free at /srv/data: 10 GiB free"},
       {}, DoctorOpts{.DataDir = "/srv/data", .DLHost = "mirror.local"}},
      {"no free space", [](DoctorTest& t) { t.host_->disk = uint64_t{0}; }, std::string(kOneFail),
       {"warn FAIL: disk free at /var/lib: 0 GiB free — hovrel gitea install needs at least ~500 MiB for the "
        "binary download plus room for the app.ini.bak rollback. Below 1 GiB the install is very likely to fail "
        "mid-flight"}},
      {"4 GiB free", [](DoctorTest& t) { t.host_->disk = uint64_t{4}; }, std::string(kOneWarn),
       {"warn disk free at /var/lib: 4 GiB free — install will fit but leaves no headroom for backups / future "
        "upgrades. Recommend ≥ 5 GiB."}},
      {"5 GiB free", [](DoctorTest& t) { t.host_->disk = uint64_t{5}; }, std::string(kHealthy),
       {"    PASS: disk free at /var/lib: 5 GiB free"}},
      {"free space beyond 32 bits", [](DoctorTest& t) { t.host_->disk = uint64_t{1} << 33; },
       std::string(kHealthy), {"    PASS: disk free at /var/lib: 8589934592 GiB free"}},
      {"free space unknown",
       [](DoctorTest& t) { t.host_->disk = base::Error("statfs /var/lib: no such file or directory"); },
       std::string(kOneFail), {"warn FAIL: disk free at /var/lib: statfs /var/lib: no such file or directory"}},
      {"not root", [](DoctorTest& t) { t.host_->uid = 1000; }, std::string(kOneWarn),
       {"warn effective UID = 1000 (not root) — `hovrel gitea install` and most other write paths need sudo or "
        "root. Read-only commands like `hovrel secrets check` or `hovrel config get` are fine."}},
      {"warnings alone end in Done",
       [](DoctorTest& t) {
         // Three unrelated warnings, from the user ID, the free space and the stopped unit, lower
         // the passes from 12 to 9, and the run still ends in done.
         t.host_->uid = 1000;
         t.host_->disk = uint64_t{2};
         t.systemd_->Unit("gitea.service").Active = false;
       },
       "done doctor: 9 pass, 3 warn, 0 fail, 4 skip", {}},
      {"no Gitea executable", [](DoctorTest& t) { fs::remove(t.paths_.Binary); },
       "done doctor: 4 pass, 0 warn, 0 fail, 12 skip",
       {"    SKIP: gitea binary at $BIN not found",
        "    SKIP: Gitea-side checks (no $BIN) — run after `hovrel gitea install`"},
       {"==> app.ini parseable at*", "==> gitea.service active"}},
      {"a directory in place of the Gitea executable",
       [](DoctorTest& t) {
         // The file has to go first, since a directory cannot be created over it. A directory
         // counts as one failure and leaves 7 + 4 = 11 skips, whereas a missing executable counts
         // as a skip itself and makes 12.
         fs::remove(t.paths_.Binary);
         fs::create_directories(t.paths_.Binary);
       },
       "failed doctor: 4 pass, 0 warn, 1 fail, 11 skip — 1 blocker(s) found, see above",
       {"warn FAIL: gitea binary at $BIN: is a directory, not the gitea binary",
        "    SKIP: Gitea-side checks (no $BIN) — run after `hovrel gitea install`"},
       {"==> secrets.ini real at*"}},
      {"no app.ini", [](DoctorTest& t) { fs::remove(t.paths_.Config); },
       "failed doctor: 8 pass, 0 warn, 1 fail, 7 skip — 1 blocker(s) found, see above",
       {"warn FAIL: app.ini parseable at $INI: open $INI: no such file or directory",
        "    SKIP: SECRET_KEY not using Gitea's public default (app.ini unreadable)",
        "    SKIP: https/port/capability coherent (app.ini unreadable)",
        "    SKIP: server.LOCAL_ROOT_URL set for https (app.ini unreadable)"}},
      {"a FIFO at app.ini", [](DoctorTest& t) { t.fifoAt(t.paths_.Config); },
       "failed doctor: 8 pass, 0 warn, 1 fail, 7 skip — 1 blocker(s) found, see above",
       {"warn FAIL: app.ini parseable at $INI: open $INI: not a regular file",
        "    SKIP: SECRET_KEY not using Gitea's public default (app.ini unreadable)"}},
      // Gitea's account owns /etc/gitea: a link it planted is not followed,
      // whether to a good app.ini elsewhere or to an endless device.
      {"app.ini a link to a good copy",
       [](DoctorTest& t) {
         // The link leads to a valid app.ini, so the failure can only come from the link itself
         // and not from what it points at. As for a missing file, the three later readers of
         // app.ini skip: 8 pass, 1 fail, 7 skip.
         fs::copy_file(t.paths_.Config, t.root_.Path("good.ini"));
         fs::remove(t.paths_.Config);
         fs::create_symlink(t.root_.Path("good.ini"), t.paths_.Config);
       },
       "failed doctor: 8 pass, 0 warn, 1 fail, 7 skip — 1 blocker(s) found, see above",
       {"warn FAIL: app.ini parseable at $INI: open $INI: too many levels of symbolic links",
        "    SKIP: SECRET_KEY not using Gitea's public default (app.ini unreadable)"}},
      {"app.ini a link to /dev/zero",
       [](DoctorTest& t) {
         // Reading /dev/zero would never reach an end, so this case finishes only because the link
         // is refused when the file is opened.
         fs::remove(t.paths_.Config);
         fs::create_symlink("/dev/zero", t.paths_.Config);
       },
       "failed doctor: 8 pass, 0 warn, 1 fail, 7 skip — 1 blocker(s) found, see above",
       {"warn FAIL: app.ini parseable at $INI: open $INI: too many levels of symbolic links"}},
      {"a FIFO at the SECRET_KEY_URI file",
       [](DoctorTest& t) {
         // app.ini itself is an ordinary file here and parses, so only the key check fails. With
         // no [server] section the https checks pass as plain http, which leaves exactly one
         // failure.
         t.fifoAt(t.root_.Under("/etc/gitea/secret_key"));
         t.writeAppINI("[security]\nSECRET_KEY_URI = file://" + t.root_.Under("/etc/gitea/secret_key").string() + "\n");
       },
       std::string(kOneFail), {"warn FAIL: SECRET_KEY not using Gitea's public default: *not a regular file*"}},
      {"app.ini unparseable", [](DoctorTest& t) { t.writeAppINI("[server\nPROTOCOL = https\n"); },
       "failed doctor: 8 pass, 0 warn, 1 fail, 7 skip — 1 blocker(s) found, see above",
       {"warn FAIL: app.ini parseable at $INI: config: parsing INI: unclosed section at line 1 — re-run `hovrel "
        "config apply` or restore from /etc/gitea/app.ini.bak",
        "    SKIP: SECRET_KEY not using Gitea's public default (app.ini unparseable)",
        "    SKIP: https/port/capability coherent (app.ini unparseable)",
        "    SKIP: server.LOCAL_ROOT_URL set for https (app.ini unparseable)"}},
      {"a broken app.ini line holding a secret",
       [](DoctorTest& t) {
         // The third line has no delimiter and is therefore the one the parser complains about.
         // The message may give the line number but not the content, and the two absent patterns
         // watch both halves of the token.
         t.writeAppINI("[security]\nINSTALL_LOCK = true\nINTERNAL_TOKEN eyJhbGciOiJIUzI1NiJ9.s3cret\n");
       },
       "failed doctor: 8 pass, 0 warn, 1 fail, 7 skip — 1 blocker(s) found, see above",
       {"warn FAIL: app.ini parseable at $INI: config: parsing INI: key-value delimiter not found at line 3 — "
        "re-run `hovrel config apply` or restore from /etc/gitea/app.ini.bak"},
       {"*s3cret*", "*eyJ*"}},
      {"no secrets file", [](DoctorTest& t) { fs::remove(t.paths_.Secrets); }, std::string(kOneFail),
       {"warn FAIL: secrets.ini real at $SEC: file missing — run `hovrel secrets generate --yes`"}},
      {"a FIFO at the secrets file", [](DoctorTest& t) { t.fifoAt(t.paths_.Secrets); }, std::string(kOneFail),
       {"warn FAIL: secrets.ini real at $SEC: *not a regular file*"}, {"*file missing*"}},
      {"two stub secrets", [](DoctorTest& t) { t.writeSecrets("changeme", "real-token", "", "real-lfs"); },
       "failed doctor: 11 pass, 0 warn, 2 fail, 4 skip — 2 blocker(s) found, see above",
       {"warn FAIL: secrets.ini real at $SEC: [security] SECRET_KEY is a stub placeholder \"changeme\" (rotate it "
        "via `hovrel secrets rotate SECRET_KEY`)",
        "warn FAIL: secrets.ini real at $SEC: [oauth2] JWT_SECRET is empty (run `hovrel secrets generate`)"},
       {"    PASS: secrets.ini real at*"}},
      {"no SECRET_KEY", [](DoctorTest& t) { t.writeAppINI("[server]\nPROTOCOL = http\n"); }, std::string(kOneWarn),
       {"warn SECRET_KEY not using Gitea's public default: SECRET_KEY is empty — Gitea falls back to its public "
        "default key; encrypted data (Actions secrets, 2FA, webhook auth) is effectively unprotected. Fix: "
        "`hovrel secrets rotate SECRET_KEY --reencrypt`"}},
      {"Gitea's fallback key inline",
       [fallback](DoctorTest& t) { t.writeAppINI("[security]\nSECRET_KEY = `" + fallback + "`\n"); },
       std::string(kOneWarn),
       {"warn SECRET_KEY not using Gitea's public default: SECRET_KEY is explicitly set to Gitea's public default "
        "value — same exposure as leaving it empty; encrypted data (Actions secrets, 2FA, webhook auth) is "
        "effectively unprotected. Fix: `hovrel secrets rotate SECRET_KEY --reencrypt`"},
       {"*" + fallback + "*"}},
      {"Gitea's fallback key in the SECRET_KEY_URI file",
       [fallback](DoctorTest& t) {
         // The file ends in a newline, yet the key still has to be recognised as the default, so
         // the newline must not become part of the value. The absent pattern checks that the key
         // itself is not printed.
         auto key = t.root_.Write("/etc/gitea/secret_key", fallback + "\n", 0600);
         t.writeAppINI("[security]\nSECRET_KEY_URI = file://" + key.string() + "\n");
       },
       std::string(kOneWarn), {"warn SECRET_KEY not using Gitea's public default: SECRET_KEY is explicitly set*"},
       {"*" + fallback + "*"}},
      {"a key that only resembles a default",
       [](DoctorTest& t) { t.writeAppINI("[security]\nSECRET_KEY = %$^QAZPLMKO)_+\n"); }, std::string(kHealthy),
       {"    PASS: SECRET_KEY is set (non-default)"}},
      {"SECRET_KEY and SECRET_KEY_URI both set",
       [](DoctorTest& t) { t.writeAppINI("[security]\nSECRET_KEY = abc\nSECRET_KEY_URI = file:///k\n"); },
       std::string(kOneFail),
       {"warn FAIL: SECRET_KEY not using Gitea's public default: resolving SECRET_KEY/SECRET_KEY_URI: [security] "
        "SECRET_KEY_URI and SECRET_KEY are both set* — Gitea itself would refuse to start with this app.ini"}},
      {"https on an unprivileged port",
       [https](DoctorTest& t) { t.writeAppINI(https + "HTTP_PORT = 1024\nLOCAL_ROOT_URL = https://localhost:1024/\n"); },
       std::string(kHealthy),
       {"    PASS: https/port/capability coherent (https on unprivileged port 1024 — no capability needed)",
        "    PASS: server.LOCAL_ROOT_URL set for https (https://localhost:1024/)"}},
      {"https without HTTP_PORT counts as 3000",
       [https](DoctorTest& t) { t.writeAppINI(https + "LOCAL_ROOT_URL = https://l/\n"); }, std::string(kHealthy),
       {"    PASS: https/port/capability coherent (https on unprivileged port 3000 — no capability needed)"}},
      {"a non-numeric HTTP_PORT counts as 3000",
       [https](DoctorTest& t) { t.writeAppINI(https + "HTTP_PORT = 44x\nLOCAL_ROOT_URL = https://l/\n"); },
       std::string(kHealthy), {"*(https on unprivileged port 3000 — no capability needed)"}},
      {"port 1023 without the capability",
       [https](DoctorTest& t) { t.writeAppINI(https + "HTTP_PORT =  1023 \nLOCAL_ROOT_URL = https://l/\n"); },
       std::string(kOneFail),
       {"warn FAIL: https/port/capability coherent: app.ini serves https on privileged port 1023 but gitea.service "
        "does not effectively grant CAP_NET_BIND_SERVICE — Gitea will fail to bind on its next restart. Fix: add "
        "AmbientCapabilities=CAP_NET_BIND_SERVICE and CapabilityBoundingSet=CAP_NET_BIND_SERVICE to the unit (or "
        "a drop-in) and daemon-reload"}},
      {"a negative port needs the capability",
       [https](DoctorTest& t) { t.writeAppINI(https + "HTTP_PORT = -1\nLOCAL_ROOT_URL = https://l/\n"); },
       std::string(kOneFail), {"warn FAIL: *privileged port -1 but gitea.service*"}},
      {"port 443 with the capability granted",
       [https](DoctorTest& t) {
         // Port 443 leads past the unprivileged exit to the capability question, and
         // LOCAL_ROOT_URL is set so that the check after it adds no warning.
         t.writeAppINI(https + "HTTP_PORT = 443\nLOCAL_ROOT_URL = https://l/\n");
         // Two bits are set, 0x400 for the needed capability and 0x1 for another one. The check
         // has to test the single bit; comparing the whole mask with 0x400 would fail this case.
         t.systemd_->Unit("gitea.service").Properties["AmbientCapabilities"] =
             service::PropertyValue{uint64_t{0x400 | 0x1}};
       },
       std::string(kHealthy), {"    PASS: https/port/capability coherent (port 443 + CAP_NET_BIND_SERVICE granted)"}},
      {"a capability value of another type",
       [https](DoctorTest& t) {
         t.writeAppINI(https + "HTTP_PORT = 443\nLOCAL_ROOT_URL = https://l/\n");
         // The right bit in a 32-bit value: the doctor reads only a 64-bit mask, so the property
         // counts as not granting the capability and the case ends in a failure, not in the
         // warning for an unreadable property.
         t.systemd_->Unit("gitea.service").Properties["AmbientCapabilities"] =
             service::PropertyValue{uint32_t{0x400}};
       },
       std::string(kOneFail), {"warn FAIL: *privileged port 443 but gitea.service does not effectively grant*"}},
      {"capabilities unreadable",
       [https](DoctorTest& t) {
         t.writeAppINI(https + "HTTP_PORT = 443\nLOCAL_ROOT_URL = https://l/\n");
         // Removing the property makes the read return an error, which is different from a mask of
         // zero: the first warns, the second would fail.
         t.systemd_->Unit("gitea.service").Properties.erase("AmbientCapabilities");
       },
       std::string(kOneWarn),
       {"warn https/port/capability coherent: https on privileged port 443 but the unit's capabilities could not "
        "be read (systemd: reading gitea.service AmbientCapabilities: no such property) — verify "
        "AmbientCapabilities=CAP_NET_BIND_SERVICE yourself"}},
      {"https on 443 under a service manager without introspection",
       [https](DoctorTest& t) {
         // Switches the scene to the OpenRC fake, which cannot report unit properties. The check
         // has to end in the same warning as an unreadable property, with the reason of that
         // backend in brackets.
         t.openRC_ = true;
         t.writeAppINI(https + "HTTP_PORT = 443\nLOCAL_ROOT_URL = https://l/\n");
       },
       std::string(kOneWarn),
       {"warn https/port/capability coherent: https on privileged port 443 but the unit's capabilities could not "
        "be read (core: reading gitea.service property AmbientCapabilities: the active service backend does not "
        "support unit introspection) — verify AmbientCapabilities=CAP_NET_BIND_SERVICE yourself"}},
      {"ACME alone demands LOCAL_ROOT_URL",
       [](DoctorTest& t) {
         // PROTOCOL stays http, so the port check passes as plain http while ENABLE_ACME alone
         // brings up the LOCAL_ROOT_URL warning. ROOT_URL is given so that the suggested command
         // carries it in place of the placeholder.
         t.writeAppINI("[security]\nSECRET_KEY = k-real\n[server]\nPROTOCOL = http\nENABLE_ACME = TRUE\n"
                       "ROOT_URL = https://git.example.com/\n");
       },
       std::string(kOneWarn),
       {"    PASS: https/port/capability coherent (serving plain http — no capability requirement)",
        "warn server.LOCAL_ROOT_URL set for https: https is served with no explicit LOCAL_ROOT_URL — Gitea defaults "
        "it to https://localhost/, and a domain-bound certificate then fails the internal handshake gitea serv "
        "makes on every ssh push/pull: ssh pushes fail with Internal Server Connection Error on Gitea 1.27+ (1.26 "
        "tolerated the mismatch). Fix: hovrel config set server.LOCAL_ROOT_URL https://git.example.com/ --yes"}},
      {"https with a blank LOCAL_ROOT_URL and no ROOT_URL",
       [https](DoctorTest& t) { t.writeAppINI(https + "HTTP_PORT = 3443\nLOCAL_ROOT_URL =   \n"); },
       std::string(kOneWarn), {"warn server.LOCAL_ROOT_URL set for https: *Fix: hovrel config set server.LOCAL_ROOT_URL <ROOT_URL> --yes"}},
      {"Gitea stopped and not enabled",
       [](DoctorTest& t) {
         // Both states are switched off to show that they are judged separately: two warnings, so
         // 12 passes become 10.
         t.systemd_->Unit("gitea.service").Active = false;
         t.systemd_->Unit("gitea.service").Enabled = false;
       },
       "done doctor: 10 pass, 2 warn, 0 fail, 4 skip",
       {"warn gitea.service active: unit not active — start with `systemctl start gitea.service` or investigate "
        "`journalctl -u gitea.service`",
        "warn gitea.service enabled at boot: unit not enabled — it will not start automatically after a reboot; "
        "enable with `systemctl enable gitea.service`"}},
      {"service manager unreachable",
       [](DoctorTest& t) { t.systemd_->failing.insert("IsActive gitea.service"); },
       std::string(kOneFail), {"warn FAIL: gitea.service active: systemd: IsActive gitea.service: no bus"}},
      {"runner installed and registered", [](DoctorTest& t) { t.installRunner(); },
       "done doctor: 16 pass, 0 warn, 0 fail, 0 skip",
       {"    PASS: runner binary at $RBIN (mode -rwxr-xr-x, 10 bytes)",
        "    PASS: .runner registration at $RWD/.runner (13 bytes)", "    PASS: gitea-runner.service active",
        "    PASS: gitea-runner.service enabled at boot"}},
      {"runner not registered",
       [](DoctorTest& t) {
         // With the runner installed all sixteen checks run and none is skipped. Removing the
         // registration turns one pass into a failure: 15 + 1.
         t.installRunner();
         fs::remove(t.runnerPaths_.WorkDir + "/.runner");
       },
       "failed doctor: 15 pass, 0 warn, 1 fail, 0 skip — 1 blocker(s) found, see above",
       {"warn FAIL: .runner registration at $RWD/.runner: file missing — run `hovrel runner register --instance "
        "<url> --token <token> --yes`"}},
      {"runner registration empty",
       [](DoctorTest& t) {
         t.installRunner();
         // Writing an empty file over the registration keeps it present, so the size is what fails
         // here, with a different hint from the one for a missing file.
         t.root_.Write("/var/lib/gitea-runner/.runner", "", 0600);
       },
       "failed doctor: 15 pass, 0 warn, 1 fail, 0 skip — 1 blocker(s) found, see above",
       {"warn FAIL: .runner registration at $RWD/.runner: file is empty — registration didn't complete; re-run "
        "`hovrel runner register --force --yes`"}},
      {"a FIFO at .runner",
       [](DoctorTest& t) {
         t.installRunner();
         // Opening a FIFO for reading can block until a writer appears, so the case also shows
         // that the check answers without waiting for one.
         t.fifoAt(t.runnerPaths_.WorkDir + "/.runner");
       },
       "failed doctor: 15 pass, 0 warn, 1 fail, 0 skip — 1 blocker(s) found, see above",
       {"warn FAIL: .runner registration at $RWD/.runner: open $RWD/.runner: not a regular file"}},
      {".runner a link to the runner's registration elsewhere",
       [](DoctorTest& t) {
         t.installRunner();
         // The registration is moved away and linked back, so its content is intact and can be
         // reached through the link. The check must still fail, because it does not follow the
         // link.
         fs::rename(t.runnerPaths_.WorkDir + "/.runner", t.root_.Path("registration"));
         fs::create_symlink(t.root_.Path("registration"), t.runnerPaths_.WorkDir + "/.runner");
       },
       "failed doctor: 15 pass, 0 warn, 1 fail, 0 skip — 1 blocker(s) found, see above",
       {"warn FAIL: .runner registration at $RWD/.runner: open $RWD/.runner: too many levels of symbolic links"}},
      {"runner stopped under OpenRC",
       [](DoctorTest& t) {
         t.installRunner();
         t.openRC_ = true;
         // The unit is stopped in the OpenRC fake only. The warning therefore shows that the
         // doctor asks the manager in use and not the systemd fake, where the unit was left alone.
         t.openrc_->Unit("gitea-runner.service").Active = false;
       },
       "done doctor: 15 pass, 1 warn, 0 fail, 0 skip",
       {"warn gitea-runner.service active: unit not active — start with `systemctl start gitea-runner.service` or "
        "investigate `journalctl -u gitea-runner.service`"}},
      {"a directory in place of the runner executable",
       [](DoctorTest& t) { fs::create_directories(t.runnerPaths_.Binary); },
       "failed doctor: 12 pass, 0 warn, 1 fail, 3 skip — 1 blocker(s) found, see above",
       {"warn FAIL: runner binary at $RBIN: is a directory, not the gitea-runner binary",
        "    SKIP: runner-side checks (no $RBIN) — run after `hovrel runner install`"}},
  };
  for (const Case& c : cases) {
    // Names the case in every failure message below, since all cases share the same assertions.
    SCOPED_TRACE(c.name);
    // A new scene in each round, destroyed at its end, so files removed or flags set by one case
    // do not reach the next.
    Scene t;
    if (c.setup) c.setup(t);
    // Runs after the setup, as the doctor has to see the files and the state that the case has
    // prepared.
    std::vector<Event> ev = t.doctor(c.opts);
    std::vector<std::string> lines = EventLines(ev);
    // Adds the full transcript to a failure message, so a wrong count can be traced to its check
    // without another run.
    SCOPED_TRACE(Joined(lines));
    // back() on an empty vector is undefined, so this has to be an ASSERT. It leaves the whole
    // test, and the cases after it do not run.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.outcome);
    ExpectLines(lines, t.expand(c.want));
    // The patterns are expanded first, so they name the real paths of this scene; an unexpanded
    // $INI would match nothing and the check would pass without meaning.
    for (const std::string& a : t.expand(c.absent)) {
      EXPECT_FALSE(std::ranges::any_of(lines, [&](const std::string& l) { return Glob(a, l); })) << a;
    }
    // Stages are never closed; exactly one final event, last.
    EXPECT_TRUE(StagesDone(ev).empty());
    EXPECT_EQ(std::ranges::count_if(ev, [](const Event& e) { return IsTerminal(e); }), 1);
  }
}

// The core is built without complaint from paths alone; the refusal comes only when the doctor or
// its fix mode is called. Each returns its error directly instead of a queue, and each message
// names the entry point that was called.
TEST_F(DoctorTest, RefusesWithoutHostProber) {
  Deps d;
  d.Paths = paths_;
  auto c = Core::New(std::move(d), HostFuncs{});
  auto plain = c->Doctor(Context::Background(), {});
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().Message(), "core: Doctor requires a HostProber (wire one via Deps.HostProber)");
  auto fix = c->DoctorFix(Context::Background(), {});
  ASSERT_FALSE(fix.has_value());
  EXPECT_EQ(fix.error().Message(), "core: DoctorFix requires a HostProber (wire one via Deps.HostProber)");
}

// The probe takes no lock, so it runs while another operation holds it.
TEST_F(DoctorTest, RunsWhileTheLockIsHeld) {
  // A second store on the scene's own directory takes the lock in the place of another operation.
  // The result stays in scope until the end of the test, past the doctor's run.
  state::Store other(root_.Under("/var/lib/hovrel"));
  auto held = other.Lock();
  ASSERT_TRUE(held.has_value());
  // The outcome is the healthy one, without even a warning: the doctor looks at the lock holders
  // only once it has found a record or values under the wrong key, and this host has neither.
  EXPECT_EQ(EventLines(doctor()).back(), kHealthy);
}

}  // namespace
}  // namespace hovrel::core

// The doctor: a read-only probe of the host, the installed Gitea and the
// installed runner. No lock, no writes: it runs beside any other operation,
// and tells a re-encryption another command is running from one that stopped.

#include "internal/core/doctor/doctor.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/dir.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/regularfile.hpp"
#include "internal/config/document.hpp"
#include "internal/core/capabilities.hpp"
#include "internal/core/core.hpp"
#include "internal/core/reencryptrecord.hpp"
#include "internal/core/secrets/keygate.hpp"
#include "internal/core/secrets/keysource.hpp"
#include "internal/core/secrets/resume.hpp"
#include "internal/core/secrets/sqliteputback.hpp"
#include "internal/gitea/settings.hpp"
#include "internal/gitea/unit.hpp"
#include "internal/runner/unit.hpp"
#include "internal/secrets/check.hpp"
#include "internal/secrets/file.hpp"
#include "internal/state/store.hpp"

namespace hovrel::core {

// Adding the slash makes the URL name the root path of the download host, and that same text shows
// up in the stage title and in the PASS line.
std::string defaultReachabilityURL() { return std::string(gitea::kDownloadBaseURL) + "/"; }

namespace {

constexpr std::string_view kGiteaUnit = gitea::kUnitName;
constexpr std::string_view kRunnerUnit = runner::kUnitName;
// The directory measured for free space when the caller names none.
constexpr std::string_view kDefaultDataDir = "/var/lib";
// Linux numbers CAP_NET_BIND_SERVICE 10, so its bit in a capability mask is 1 << 10, or 0x400.
constexpr uint64_t kCapNetBindService = uint64_t{1} << 10;

// Counts verdicts, not lines and not strictly checks: a skipped group adds several at once under
// one line, and secrets.ini adds one Fail for each problem found in it.
struct Tally {
  int Pass = 0;
  int Warn = 0;
  int Fail = 0;
  int Skip = 0;
};

// One pass of the checks; the tally belongs to the pass.
class Probe {
 public:
  // The lock counts as ours when the caller says so or when this operation holds it itself. The
  // first covers a pass whose op is not the one that took the lock. Op, core and host are kept by
  // reference, so they have to outlive the probe.
  Probe(Op& op, HostProber& host, bool lockIsOurs)
      : op_(op), c_(*op.core()), host_(host), lockIsOurs_(lockIsOurs || op.HoldsLock()) {}

  // Runs the checks in a fixed order and goes on after a failure, so one pass reports every
  // blocker. Only the two binary checks steer the flow: their answer decides whether the group
  // behind them runs or is counted as skipped.
  base::Result<std::string> Run(const std::string& url, const std::string& dir) {
    checkSystemd();
    checkHTTPSReachable(url);
    checkDiskFree(dir);
    checkEffectiveUID();
    // This check and the two after it open no stage and count nothing when they have nothing to
    // report, which keeps the total at sixteen on an ordinary host.
    checkReencryptionRecord();
    checkSQLitePutBack();
    checkEncryptedValues();

    const Paths& p = c_.paths();
    if (checkBinary(p.Binary, "gitea binary at ", "gitea binary")) {
      checkGiteaAppINI();
      checkGiteaSecrets();
      checkGiteaSecretKeyStrength();
      checkGiteaHTTPSCoherence();
      checkGiteaLocalRootURL();
      checkServiceActive(kGiteaUnit);
      checkServiceEnabled(kGiteaUnit);
    } else {
      // Seven is the number of checks in the branch above; a check added there has to be added
      // here too. The binary check has already counted its own verdict, so a missing executable
      // makes eight skips in all.
      t_.Skip += 7;
      // Logged directly rather than through skip(), which would count the group once more.
      op_.Log(fmt::format("SKIP: Gitea-side checks (no {}) — run after `hovrel gitea install`", p.Binary));
    }

    const RunnerPaths& rp = c_.runnerPaths();
    if (checkBinary(rp.Binary, "runner binary at ", "gitea-runner binary")) {
      checkRunnerDotFile();
      checkServiceActive(kRunnerUnit);
      checkServiceEnabled(kRunnerUnit);
    } else {
      // Three for the three runner checks above. With the skip from the binary check itself, a
      // host without a runner shows 4 skip.
      t_.Skip += 3;
      op_.Log(fmt::format("SKIP: runner-side checks (no {}) — run after `hovrel runner install`", rp.Binary));
    }

    std::string summary =
        fmt::format("doctor: {} pass, {} warn, {} fail, {} skip", t_.Pass, t_.Warn, t_.Fail, t_.Skip);
    // Only failures turn the pass into an error; a run with warnings alone still returns its
    // summary. The error text starts with the same counts, so they are reported either way.
    if (t_.Fail == 0) return summary;
    return base::Errorf("{} — {} blocker(s) found, see above", summary, t_.Fail);
  }

 private:
  void stage(const std::string& title) { op_.Send(StageStarted{title}); }
  void pass(std::string msg) {
    ++t_.Pass;
    op_.Log("PASS: " + msg);
  }
  void skip(std::string msg) {
    ++t_.Skip;
    op_.Log("SKIP: " + msg);
  }
  // Warnings and failures leave through the same op_.Warn call. The "FAIL: " prefix that fail()
  // adds is what tells them apart, so a warning text should not begin with it.
  void warn(std::string msg) {
    ++t_.Warn;
    op_.Warn(std::move(msg));
  }
  void fail(std::string msg) {
    ++t_.Fail;
    op_.Warn("FAIL: " + msg);
  }

  void checkSystemd() {
    stage("systemd present");
    // A host prober may also implement InitProber. If it does, its answer alone decides and OpenRC
    // passes as well; if it does not, the check falls back to the plain systemd question below,
    // where OpenRC has no way to pass.
    if (auto* init = dynamic_cast<InitProber*>(&host_)) {
      auto kind = init->InitSystem();
      // The detection error is not shown: the fix is the same whatever it says.
      if (kind && *kind == service::Kind::Systemd) {
        pass("systemd detected (/run/systemd/system) — full feature set available");
      } else if (kind && *kind == service::Kind::OpenRC) {
        pass("OpenRC detected (/run/openrc) — host-mode Gitea + host-mode runner supported; container "
             "executors (docker/docker-rootless/podman/dind-rootless) are not");
      } else {
        // Reached both when detection returned an error and when it returned a kind that is
        // neither systemd nor OpenRC.
        fail("no supported init system detected (checked /run/systemd/system, /run/openrc) — hovrel drives "
             "systemd or OpenRC to deploy services; running inside neither is unsupported");
      }
      return;
    }
    if (host_.SystemdPresent()) {
      pass("/run/systemd/system exists");
    } else {
      fail("systemd is not running (no /run/systemd/system) — hovrel requires systemd to deploy units; "
           "running inside a non-systemd container is unsupported");
    }
  }

  void checkHTTPSReachable(const std::string& url) {
    std::string title = "outbound HTTPS reachable (" + url + ")";
    stage(title);
    // The URL goes to the prober exactly as given, so a bare host name such as mirror.local is
    // neither completed nor rejected here.
    if (auto s = host_.HTTPSReachable(op_.Ctx(), url); !s) {
      fail(fmt::format("{}: {} — common causes: missing ca-certificates package, firewall blocking outbound "
                       "HTTPS, DNS misconfigured",
                       title, s.error()));
      return;
    }
    pass(url);
  }

  void checkDiskFree(const std::string& dir) {
    std::string title = "disk free at " + dir;
    stage(title);
    auto gib = host_.DiskFreeGB(dir);
    // The answer comes in whole GiB, which gives four outcomes: an error or 0 fails, 1 to 4 warns,
    // and 5 or more passes. The error has to be tested first, because the later branches
    // dereference the value.
    if (!gib) {
      fail(fmt::format("{}: {}", title, gib.error()));
    } else if (*gib == 0) {
      fail(fmt::format("{}: {} GiB free — hovrel gitea install needs at least ~500 MiB for the binary download "
                       "plus room for the app.ini.bak rollback. Below 1 GiB the install is very likely to "
                       "fail mid-flight",
                       title, *gib));
    } else if (*gib <= 4) {
      warn(fmt::format("{}: {} GiB free — install will fit but leaves no headroom for backups / future "
                       "upgrades. Recommend ≥ 5 GiB.",
                       title, *gib));
    } else {
      pass(fmt::format("{}: {} GiB free", title, *gib));
    }
  }

  void checkEffectiveUID() {
    stage("effective UID");
    int uid = host_.EffectiveUID();
    if (uid == 0) {
      pass("running as root");
      return;
    }
    // Only a warning, since the read-only commands work without root; an unprivileged run can
    // therefore still end without a blocker.
    warn(fmt::format("effective UID = {} (not root) — `hovrel gitea install` and most other write paths need "
                     "sudo or root. Read-only commands like `hovrel secrets check` or `hovrel config get` "
                     "are fine.",
                     uid));
  }

  // Only where a re-encryption's record is: a host without one shows the
  // sixteen checks as ever. The record means app.ini may name a key the
  // rows are not under, whatever the other checks say.
  void checkReencryptionRecord() {
    // The result has three states: an error for a record that cannot be read, an empty value for
    // no record, and the record itself. Only the second ends the check in silence; an unreadable
    // record is reported as an unfinished run.
    auto rec = readReencryptRecord(c_);
    if (rec && !*rec) return;
    std::string title = std::string(kReencryptionCheckTitle);
    stage(title);
    // A run holds the lock from before it writes its record to after it
    // removes it: while the process the record names holds the lock, its
    // rows are moving rather than stranded. Any other holder (a runner
    // install, a stray flock) says nothing about the record.
    if (!lockIsOurs_ && rec && (*rec)->Pid > 0 && c_.store()) {
      auto holders = c_.store()->LockHolders();
      // Holders that cannot be listed count as no match, so doubt ends in FAIL rather than in
      // advice to wait.
      if (holders && std::ranges::find(*holders, static_cast<pid_t>((*rec)->Pid)) != holders->end()) {
        warn(fmt::format("{}: a SECRET_KEY re-encryption is in progress (process {}, stage \"{}\") — run `hovrel "
                         "doctor` again once it has ended",
                         title, (*rec)->Pid, (*rec)->Stage));
        // Returning here keeps the check to a single verdict; falling through would count a
        // failure on top of the warning.
        return;
      }
    }
    // This has to come before any use of the record below, because an error result has no record
    // to dereference.
    if (!rec) {
      fail(fmt::format("{}: {} — a SECRET_KEY re-encryption did not finish. Fix: `hovrel doctor --fix --yes` "
                       "finishes or undoes it",
                       title, rec.error()));
      return;
    }
    // Any state other than the two settled ones reads as "either key", because the record then
    // does not tie the rows to one key.
    const char* rows = (*rec)->Rows == RowsUnder::OldKey   ? "the old key"
                       : (*rec)->Rows == RowsUnder::NewKey ? "the new key"
                                                           : "either key";
    fail(fmt::format("{}: a SECRET_KEY re-encryption stopped at stage \"{}\" with the rows under {}, and {} holds "
                     "both keys — app.ini may name a key the rows are not under. Fix: `hovrel doctor --fix --yes` "
                     "finishes or undoes it",
                     title, (*rec)->Stage, rows, reencryptRecordPath(c_)));
  }

  // Only where a put-back's record is. The put-back runs under the lock of
  // the run it undoes: while another holds it, the files may be moving.
  void checkSQLitePutBack() {
    // The record lives under the store's base directory, so without a store there is no place to
    // look.
    if (!c_.store()) return;
    const std::string path = sqlitePutBackPath(c_.store()->BaseDir().string());
    auto rec = readSQLitePutBack(path);
    // As with the re-encryption record, an error is not the same as absence: it goes on to a
    // verdict that carries the read error.
    if (rec && !*rec) return;
    std::string title = std::string(kPutBackCheckTitle);
    stage(title);
    // Built before the lock is looked at because both verdicts below quote it.
    const std::string what =
        rec ? fmt::format("{} names the files of {} that a put-back of its copy had set aside or staged when it "
                          "stopped",
                          path, (*rec)->Database)
            : fmt::format("{} — a put-back of an SQLite database's copy did not finish", rec.error());
    // Here any other holder softens the verdict, whereas the re-encryption check wants the very
    // process its record names.
    if (anotherHoldsLock()) {
      warn(fmt::format("{}: {}; another hovrel command holds the lock — run `hovrel doctor` again once it has ended",
                       title, what));
      return;
    }
    fail(fmt::format("{}: {} — Gitea may find part of its database, or none. Fix: `hovrel doctor --fix --yes` puts "
                     "them back",
                     title, what));
  }

  // Only where a value does not open under the key app.ini names: a host
  // whose values all do, or whose database cannot be read (the other
  // checks say why), shows the checks as ever.
  void checkEncryptedValues() {
    // The values can only be read through the database opener, and the store supplies the key
    // directory named below. Without either one the check stays silent.
    if (!c_.deps().SecretDBOpener || !c_.store()) return;
    auto key = currentGiteaSecretKey(c_);
    if (!key) return;
    const std::vector<knownKey> keys = keysOnHost(c_, *key);
    std::vector<std::string> values;
    // Filled in the order of keys, so that an owner index from the census can be looked up in keys
    // afterwards. Sorting or filtering one list without the other would name the wrong place.
    for (const knownKey& k : keys) values.push_back(k.Value);
    auto census = takeKeyCensus(c_, op_.Ctx(), c_.paths().Config, values);
    if (!census) return;
    const valueOwners owners = ownersOf(*census);
    // Foreign values open under another key of this host, unopened ones under none it holds. With
    // both counts at zero the check leaves no trace, not even a PASS.
    if (owners.ForeignCount == 0 && owners.UnopenedCount == 0) return;
    std::string title = std::string(kEncryptedValuesCheckTitle);
    stage(title);
    std::vector<std::string> parts, verdicts;
    // One part for each key that still has values under it, listing what kinds of value those are.
    for (const auto& [owner, sites] : owners.Foreign) {
      // An owner index past the end of the list names the key directory instead of reading beyond
      // the vector.
      parts.push_back(fmt::format("{} under the key held in {}", kindsText(sites),
                                  owner < keys.size() ? keys[owner].Where : c_.store()->KeysDir().string()));
    }
    if (owners.UnopenedCount > 0) {
      parts.push_back(fmt::format("{} under no SECRET_KEY this host holds", kindsText(owners.Unopened)));
    }
    // The two verdicts are kept apart because only values under a key the host holds can be moved;
    // a message with unopened values alone offers no fix command.
    if (owners.ForeignCount > 0) {
      verdicts.push_back(fmt::format("Fix: `hovrel doctor --fix --yes` moves the {} value(s) under a key this host "
                                     "holds to the key app.ini names",
                                     owners.ForeignCount));
    }
    if (owners.UnopenedCount > 0) {
      verdicts.push_back(fmt::format("the {} value(s) under no key this host holds are not fixable here: no "
                                     "SECRET_KEY on this host opens them",
                                     owners.UnopenedCount));
    }
    // With 2 foreign and 1 unopened value among 10, the line says 3 of the 10 do not open, then
    // gives the places and the verdicts, each list joined by semicolons.
    std::string msg = fmt::format("{}: {} of the {} encrypted value(s) in Gitea's database do not ({}) — {}", title,
                                  owners.ForeignCount + owners.UnopenedCount, owners.Values, fmt::join(parts, "; "),
                                  fmt::join(verdicts, "; "));
    // Another command may be moving the values right now.
    if (anotherHoldsLock()) {
      warn(msg + "; another hovrel command holds the lock — run `hovrel doctor` again once it has ended");
      return;
    }
    fail(std::move(msg));
  }

  // Answers false when the lock is ours, when there is no store, and when the holders cannot be
  // listed. The callers then report FAIL, so an unknown holder never softens a verdict.
  bool anotherHoldsLock() const {
    if (lockIsOurs_ || !c_.store()) return false;
    auto holders = c_.store()->LockHolders();
    return holders && !holders->empty();
  }

  // Checks 5 and 13: whether the executable is there, and so whether the
  // checks that need it run at all.
  bool checkBinary(const std::string& path, std::string_view titlePrefix, std::string_view what) {
    // Returns true only after a PASS; on every other path one verdict has already been counted, so
    // Run adds just the group behind it. stat follows links, so a link to the executable is judged
    // by its target.
    std::string title = std::string(titlePrefix) + path;
    stage(title);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // errno is copied at once, since the calls that build the message could overwrite it.
      int err = errno;
      // Absence means that part is not installed and counts as a skip. Any other error, such as a
      // denied directory, leaves the question open and fails.
      if (err == ENOENT) {
        skip(title + " not found");
      } else {
        fail(fmt::format("{}: {}", title, base::Error::FromErrno(err, "stat", path)));
      }
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      fail(fmt::format("{}: is a directory, not the {}", title, what));
      return false;
    }
    pass(fmt::format("{} (mode {}, {} bytes)", title, base::ModeString(st.st_mode),
                     static_cast<int64_t>(st.st_size)));
    return true;
  }

  // Every check reads app.ini afresh. The reader refuses anything but a
  // regular file at once: a FIFO put there must not hang the probe.
  base::Result<config::Document> readAppINI(std::string_view title, bool skipOnError) {
    // By the time this returns an error the verdict has been counted, so callers just return. Only
    // the parse check passes skipOnError as false: one broken app.ini then gives one FAIL and
    // three SKIPs instead of four blockers with the same cause.
    const std::string& path = c_.paths().Config;
    auto text = base::ReadRegularFile(path);
    if (!text) {
      if (skipOnError) {
        skip(fmt::format("{} (app.ini unreadable)", title));
      } else {
        fail(fmt::format("{}: {}", title, text.error()));
      }
      return text.error();
    }
    auto doc = config::ParseBytes(*text);
    if (!doc) {
      if (skipOnError) {
        skip(fmt::format("{} (app.ini unparseable)", title));
      } else {
        fail(fmt::format("{}: {} — re-run `hovrel config apply` or restore from /etc/gitea/app.ini.bak", title,
                         doc.error()));
      }
      return doc.error();
    }
    return doc;
  }

  void checkGiteaAppINI() {
    std::string title = "app.ini parseable at " + c_.paths().Config;
    stage(title);
    auto doc = readAppINI(title, false);
    if (!doc) return;
    pass(fmt::format("{} ({} sections)", title, doc->Sections().size()));
  }

  void checkGiteaSecrets() {
    const std::string& path = c_.paths().Secrets;
    std::string title = "secrets.ini real at " + path;
    stage(title);
    auto s = secrets::Read(path);
    if (!s) {
      // A missing file gets its own text because generating the secrets cures it; for other errors
      // the cause is shown as it is.
      if (s.error().IsNotFound()) {
        fail(title + ": file missing — run `hovrel secrets generate --yes`");
      } else {
        fail(fmt::format("{}: {}", title, s.error()));
      }
      return;
    }
    std::vector<base::Error> problems = secrets::Check(*s);
    // One FAIL for each problem, so this single check can add several blockers: two stub values
    // give 11 pass and 2 fail on a host that is otherwise in order.
    for (const base::Error& e : problems) fail(fmt::format("{}: {}", title, e));
    if (problems.empty()) pass(title + " (4 secrets present, none stub)");
  }

  void checkGiteaSecretKeyStrength() {
    std::string title = "SECRET_KEY not using Gitea's public default";
    stage(title);
    auto doc = readAppINI(title, true);
    if (!doc) return;
    // The key itself never reaches a line: only what kind of value it is.
    auto key = loadGiteaSecret(*doc, "security", "SECRET_KEY_URI", "SECRET_KEY");
    // Covers contradictory settings, where both the key and its URI are given, as well as a URI
    // whose file cannot be read.
    if (!key) {
      fail(fmt::format("{}: resolving SECRET_KEY/SECRET_KEY_URI: {} — Gitea itself would refuse to start with "
                       "this app.ini",
                       title, key.error()));
    } else if (key->empty()) {
      // A SECRET_KEY that is absent and one that is present but blank both arrive here as an empty
      // string.
      warn(title + ": SECRET_KEY is empty — Gitea falls back to its public default key; encrypted data "
                   "(Actions secrets, 2FA, webhook auth) is effectively unprotected. Fix: `hovrel secrets "
                   "rotate SECRET_KEY --reencrypt`");
    } else if (*key == gitea::kFallbackSecretKey) {
      // The comparison uses the resolved key, so the public default is noticed whether it stands
      // in app.ini or in the file the URI names.
      warn(title + ": SECRET_KEY is explicitly set to Gitea's public default value — same exposure as "
                   "leaving it empty; encrypted data (Actions secrets, 2FA, webhook auth) is effectively "
                   "unprotected. Fix: `hovrel secrets rotate SECRET_KEY --reencrypt`");
    } else {
      pass("SECRET_KEY is set (non-default)");
    }
  }

  // strconv.Atoi as Gitea's reader of HTTP_PORT would see it; 3000 otherwise.
  static int64_t httpPort(const config::Document& doc) {
    auto raw = doc.Value("server", "HTTP_PORT");
    if (!raw) return 3000;
    std::string text = base::TrimSpace(*raw);
    std::string_view digits = text;
    // Atoi takes one leading sign. The plus is removed here, and a minus right after it is
    // refused, since "+-443" would otherwise be read as -443. So "+443" gives 443 and "+-443"
    // gives 3000.
    if (digits.starts_with('+')) {
      digits.remove_prefix(1);
      if (digits.starts_with('-')) return 3000;
    }
    // Text that is not a number falls back to 3000, as "44x" does. A negative number is kept, so
    // -1 counts as a privileged port later on.
    return base::ParseDecimal<int64_t>(digits).value_or(3000);
  }

  // Each step needs the one before it: the port matters only with https, the capability only below
  // 1024, and the mask only once the property could be read.
  void checkGiteaHTTPSCoherence() {
    std::string title = "https/port/capability coherent";
    stage(title);
    auto doc = readAppINI(title, true);
    if (!doc) return;
    // The comparison ignores case, so HTTPS counts too; an absent PROTOCOL becomes an empty string
    // and is treated as plain http.
    if (!base::EqualFold(doc->Value("server", "PROTOCOL").value_or(""), "https")) {
      pass(title + " (serving plain http — no capability requirement)");
      return;
    }
    int64_t port = httpPort(*doc);
    // Linux by default reserves ports below 1024, so 1024 passes without a capability and 1023
    // goes on to the capability check.
    if (port >= 1024) {
      pass(fmt::format("{} (https on unprivileged port {} — no capability needed)", title, port));
      return;
    }
    auto caps = serviceProperty(c_, op_.Ctx(), std::string(kGiteaUnit), "AmbientCapabilities");
    if (!caps) {
      // Not knowing is no proof that the bind will fail, so this stays a warning and leaves the
      // answer to the operator.
      warn(fmt::format("{}: https on privileged port {} but the unit's capabilities could not be read ({}) — "
                       "verify AmbientCapabilities=CAP_NET_BIND_SERVICE yourself",
                       title, port, caps.error()));
      return;
    }
    // get_if gives null when the property holds another type, so a 32-bit value with the right bit
    // still counts as not granted.
    const auto* bits = std::get_if<uint64_t>(&caps->v);
    // Other capabilities in the mask do not matter: 0x401 & 0x400 leaves 0x400, which is not zero.
    if (bits && (*bits & kCapNetBindService) != 0) {
      pass(fmt::format("{} (port {} + CAP_NET_BIND_SERVICE granted)", title, port));
      return;
    }
    fail(fmt::format("{}: app.ini serves https on privileged port {} but {} does not effectively grant "
                     "CAP_NET_BIND_SERVICE — Gitea will fail to bind on its next restart. Fix: add "
                     "AmbientCapabilities=CAP_NET_BIND_SERVICE and CapabilityBoundingSet=CAP_NET_BIND_SERVICE "
                     "to the unit (or a drop-in) and daemon-reload",
                     title, port, kGiteaUnit));
  }

  void checkGiteaLocalRootURL() {
    std::string title = "server.LOCAL_ROOT_URL set for https";
    stage(title);
    auto doc = readAppINI(title, true);
    if (!doc) return;
    // ENABLE_ACME counts as https here even when PROTOCOL says http, so this check can warn while
    // the port check passes the same file as plain http.
    bool https = base::EqualFold(doc->Value("server", "PROTOCOL").value_or(""), "https") ||
                 base::EqualFold(doc->Value("server", "ENABLE_ACME").value_or(""), "true");
    if (!https) {
      pass(title + " (serving plain http — no LOCAL_ROOT_URL requirement)");
      return;
    }
    auto local = doc->Value("server", "LOCAL_ROOT_URL");
    // A value of blanks alone is treated as unset.
    if (local && !base::TrimSpace(*local).empty()) {
      pass(fmt::format("{} ({})", title, *local));
      return;
    }
    auto root = doc->Value("server", "ROOT_URL");
    // With a ROOT_URL configured the suggested command can be pasted as it stands; otherwise it
    // shows a placeholder to fill in.
    std::string fix = root && !base::TrimSpace(*root).empty()
                          ? "hovrel config set server.LOCAL_ROOT_URL " + *root + " --yes"
                          : "hovrel config set server.LOCAL_ROOT_URL <ROOT_URL> --yes";
    warn(fmt::format("{}: https is served with no explicit LOCAL_ROOT_URL — Gitea defaults it to "
                     "https://localhost/, and a domain-bound certificate then fails the internal handshake "
                     "gitea serv makes on every ssh push/pull: ssh pushes fail with Internal Server Connection "
                     "Error on Gitea 1.27+ (1.26 tolerated the mismatch). Fix: {}",
                     title, fix));
  }

  void checkServiceActive(std::string_view unit) {
    std::string title = fmt::format("{} active", unit);
    stage(title);
    // Without a service manager the check gets an error value to report instead of a null
    // dereference. The explicit Result<bool> gives both arms of the conditional the same type.
    auto active = c_.deps().Units ? c_.deps().Units->IsActive(op_.Ctx(), std::string(unit))
                                  : base::Result<bool>(noServiceManager());
    // A state that cannot be read is a blocker, while a unit that is known to be stopped only
    // warns.
    if (!active) {
      fail(fmt::format("{}: {}", title, active.error()));
    } else if (*active) {
      pass(title);
    } else {
      warn(fmt::format("{}: unit not active — start with `systemctl start {}` or investigate `journalctl -u {}`",
                       title, unit, unit));
    }
  }

  // Reads the boot setting apart from the running state, so a unit that is stopped and not enabled
  // yields two warnings.
  void checkServiceEnabled(std::string_view unit) {
    std::string title = fmt::format("{} enabled at boot", unit);
    stage(title);
    auto enabled = c_.deps().Units ? c_.deps().Units->IsEnabled(op_.Ctx(), std::string(unit))
                                   : base::Result<bool>(noServiceManager());
    if (!enabled) {
      fail(fmt::format("{}: {}", title, enabled.error()));
    } else if (*enabled) {
      pass(title);
    } else {
      warn(fmt::format("{}: unit not enabled — it will not start automatically after a reboot; enable with "
                       "`systemctl enable {}`",
                       title, unit));
    }
  }

  static base::Error noServiceManager() { return base::Error("core: no service manager configured"); }

  void checkRunnerDotFile() {
    std::string path = c_.runnerPaths().WorkDir + "/.runner";
    std::string title = ".runner registration at " + path;
    stage(title);
    // Opened as every file of the runner's account is: a FIFO or a link
    // planted there fails the check at once instead of being followed.
    auto f = base::OpenRegularFile(path);
    if (!f) {
      if (f.error().IsNotFound()) {
        fail(title + ": file missing — run `hovrel runner register --instance <url> --token <token> --yes`");
      } else {
        fail(fmt::format("{}: {}", title, f.error()));
      }
      return;
    }
    // The size comes from the Stat returned with the open file, not from a second lookup of the
    // path, so it describes the very file that was opened.
    const struct stat& st = f->Stat;
    // Only the size is judged: an empty file means the registration did not finish, and any
    // content passes without being parsed.
    if (st.st_size == 0) {
      fail(title + ": file is empty — registration didn't complete; re-run `hovrel runner register --force --yes`");
      return;
    }
    pass(fmt::format("{} ({} bytes)", title, static_cast<int64_t>(st.st_size)));
  }

  Op& op_;
  const Core& c_;
  HostProber& host_;
  // Fixed for the whole pass, so every check judges the lock from the same standpoint.
  const bool lockIsOurs_;
  Tally t_;
};

}  // namespace

// Empty options stand for the defaults. HostProber is dereferenced without a test, so callers have
// to make sure it is set, as Core::Doctor does. Each call builds a new Probe, so the tally starts
// at zero.
base::Result<std::string> runDoctor(Op& op, const DoctorOpts& opts, bool lockIsOurs) {
  std::string url = opts.DLHost.empty() ? defaultReachabilityURL() : opts.DLHost;
  std::string dir = opts.DataDir.empty() ? std::string(kDefaultDataDir) : opts.DataDir;
  return Probe(op, *op.core()->deps().HostProber, lockIsOurs).Run(url, dir);
}

base::Result<EventQueue> Core::Doctor(const base::Context& ctx, DoctorOpts opts) const {
  // Tested before Start so that a missing prober comes back as the error of this call, with no
  // queue handed out.
  if (!deps_.HostProber) return base::Error("core: Doctor requires a HostProber (wire one via Deps.HostProber)");
  // LockRule::None lets the pass start while another operation holds the lock. The options are
  // captured by value because the lambda may run after this call has returned, and
  // shared_from_this requires the Core to be owned by a shared_ptr.
  return Start(shared_from_this(), ctx, {.capacity = kQueueCapacity, .lock = LockRule::None},
               [opts](Op& op) { return runDoctor(op, opts); });
}

}  // namespace hovrel::core

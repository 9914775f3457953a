// The SECRET_KEY source, the key file rewrite and the write-and-apply step.

#include <sys/stat.h>

#include <thread>

#include "internal/config/document.hpp"
#include "internal/core/secrets/fixture_test.hpp"
#include "internal/core/secrets/keysource.hpp"
#include "internal/core/secrets/writeandapply.hpp"
#include "internal/secrets/file.hpp"

namespace hovrel::core {
namespace {

using namespace std::chrono_literals;

// 14 December 2026, 19:30:05 UTC.
const auto kNow = std::chrono::system_clock::from_time_t(1797276605);

// Sets up a stub gitea binary and a unit whose ExecStart names paths_.Binary. The key file is left
// to the tests, since many of them need it in an unusual state.
class KeySourceTest : public SecretsCoreTest {
 protected:
  KeySourceTest() {
    root_.Write("usr/local/bin/gitea", GiteaScript("1.26.1"), 0755);
    units_->Unit("gitea.service").File = "[Service]\nExecStart=" + paths_.Binary + " web\n";
    // The absolute path of the file that root_.Write calls etc/gitea/secret_key; URIs and messages
    // need this form.
    keyPath_ = root_.Under("/etc/gitea/secret_key").string();
  }

  // Runs fn as the body of an operation that takes no lock, as the rotation does.
  std::vector<Event> run(std::function<base::Result<std::string>(Op&)> fn, Context ctx = Context::Background()) {
    // As the rotation runs these steps: under its lock.
    auto q = Start(core(), ctx, {.capacity = kQueueCapacity, .lock = LockRule::First}, std::move(fn));
    return Drain(q);
  }
  std::vector<Event> writeAndApply(SecretsRotateOpts opts, const secrets::Secrets& fresh,
                                   Context ctx = Context::Background()) {
    // The fixed clock makes the key backup's name predictable: it ends in .20261214T193005Z.bak.
    return run([&](Op& op) { return writeSecretsAndApply(op, opts, fresh, [] { return kNow; }); }, ctx);
  }

  // Maps paths below /etc/gitea to file contents, with "-> target" standing for a link, so two
  // snapshots differ when a file changes, appears or turns into a link. Modes, owners, directories
  // and FIFOs are not recorded.
  std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_.Under("/etc/gitea"))) {
      // The link test has to come first, because is_regular_file follows links and would record
      // the target's text instead.
      if (e.is_symlink()) out[e.path().string()] = "-> " + fs::read_symlink(e.path()).string();
      else if (e.is_regular_file()) out[e.path().string()] = root_.Read(fs::relative(e.path(), root_.path()).string());
    }
    return out;
  }

  std::string keyPath_;
  // Constant, so tests derive new secrets with Set, which returns a changed copy, and still have
  // the old values to compare with.
  const secrets::Secrets old_{"old-key", "old-token", "old-jwt", "old-lfs"};
};

// Uses real files and the default reader, so URL parsing, reading and trimming are covered
// together.
TEST_F(KeySourceTest, Resolver) {
  root_.Write("keys/k", "the-key\n");
  root_.Write("keys/crlf", "the-key\r\n");
  root_.Write("keys/blank", " \n\t\n");
  // The question mark belongs to the file's name, which shows that the query is kept when the file
  // is opened.
  root_.Write("keys/k?v=1", "queried\n");
  const std::string dir = root_.Under("/keys").string();
  // A plain open for reading would block on a FIFO without a writer, so this case also shows that
  // the reader does not hang.
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  struct Case {
    // An empty wantErr means the case must succeed, and an empty wantPath that the key did not
    // come from a file.
    std::string name, security, wantValue, wantPath, wantErr;
  } cases[] = {
      {"inline", "SECRET_KEY = inline\n", "inline", "", ""},
      {"neither", "", "", "", ""},
      {"both", "SECRET_KEY = a\nSECRET_KEY_URI = file://" + dir + "/k\n", "", "",
       "[security] SECRET_KEY_URI and SECRET_KEY are both set — Gitea allows only one of the two "
       "(modules/setting/security loadSecret); fix app.ini before rotating SECRET_KEY"},
      {"trailing newline", "SECRET_KEY_URI = file://" + dir + "/k\n", "the-key", dir + "/k", ""},
      {"crlf", "SECRET_KEY_URI = file://" + dir + "/crlf\n", "the-key", dir + "/crlf", ""},
      {"upper-case scheme", "SECRET_KEY_URI = FILE://" + dir + "/k\n", "the-key", dir + "/k", ""},
      {"query", "SECRET_KEY_URI = file://" + dir + "/k?v=1\n", "queried", dir + "/k?v=1", ""},
      {"blanks only", "SECRET_KEY_URI = file://" + dir + "/blank\n", "", "",
       "[security] SECRET_KEY_URI (" + dir +
           "/blank) is empty — Gitea treats an empty *_URI file as a fatal misconfiguration, not \"unset\""},
      {"env", "SECRET_KEY_URI = env:SECRET\n", "", "",
       "[security] SECRET_KEY_URI has unsupported URI scheme \"env\" (only \"file\" is supported, matching Gitea)"},
      {"relative", "SECRET_KEY_URI = file:key\n", "", "",
       "[security] SECRET_KEY_URI (file:key) names a relative path — use an absolute file:/// URL"},
      {"fifo", "SECRET_KEY_URI = file://" + dir + "/fifo\n", "", "",
       "reading [security] SECRET_KEY_URI (" + dir + "/fifo): open " + dir + "/fifo: not a regular file"},
      {"missing", "SECRET_KEY_URI = file://" + dir + "/none\n", "", "",
       "reading [security] SECRET_KEY_URI (" + dir + "/none): open " + dir +
           "/none: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = config::ParseBytes("[security]\n" + c.security);
    ASSERT_TRUE(doc);
    auto o = loadGiteaSecretResolved(*doc, "security", "SECRET_KEY_URI", "SECRET_KEY");
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(o);
      // The message is compared whole, so a change of wording in the resolver has to be repeated
      // in the table.
      EXPECT_EQ(o.error().Message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(o) << o.error().Message();
    EXPECT_EQ(o->Value, c.wantValue);
    EXPECT_EQ(o->FromURI, !c.wantPath.empty());
    EXPECT_EQ(o->URIPath, c.wantPath);
    EXPECT_EQ(*loadGiteaSecret(*doc, "security", "SECRET_KEY_URI", "SECRET_KEY"), c.wantValue);
  }
}

TEST_F(KeySourceTest, CurrentKeyFallsBackToGiteasOwn) {
  root_.Write("etc/gitea/app.ini", "[security]\nINSTALL_LOCK = true\n");
  auto o = currentGiteaSecretKeyOrigin(*core());
  ASSERT_TRUE(o);
  // Spelled out instead of taken from the constant, so that a change to the constant fails here.
  EXPECT_EQ(o->Value, "!#@FDEWREWR&*(");
  EXPECT_FALSE(o->FromURI);
  // No file has to exist for this URI, since the conflict is found before a read is tried.
  root_.Write("etc/gitea/app.ini", "[security]\nSECRET_KEY = x\nSECRET_KEY_URI = file:///k\n");
  auto both = currentGiteaSecretKey(*core());
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().Message().starts_with("resolving SECRET_KEY: [security] SECRET_KEY_URI and SECRET_KEY are both set"));
}

TEST_F(KeySourceTest, KeyFileRewrite) {
  // Starts with 0640, so the 0600 expected later shows that the new file does not take over the
  // old one's mode.
  root_.Write("etc/gitea/secret_key", "old-key\n", 0640);
  // A link the service account planted at the backup's name is replaced, not written through.
  root_.Write("root/victim", "root's own", 0600);
  // The stamp in the name has to be the one kNow gives, or the link would not be in the backup's
  // way.
  fs::create_symlink(root_.Under("/root/victim"), root_.Under("/etc/gitea/secret_key.20261214T193005Z.bak"));
  auto c = core();
  // Of the origin only the path is used here; the old content for the backup is read from the
  // file.
  auto w = writeNewSecretKeyURIFile(*c, {"old-key", true, keyPath_}, "new-key", [] { return kNow; });
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(root_.Read("root/victim"), "root's own");
  EXPECT_EQ(ownerAndMode("root/victim"), "0:0 600");
  EXPECT_EQ(w->URIBackup, keyPath_ + ".20261214T193005Z.bak");
  EXPECT_EQ(root_.Read("etc/gitea/secret_key"), "new-key\n");
  EXPECT_EQ(root_.Mode("etc/gitea/secret_key"), 0600);
  EXPECT_EQ(root_.Read("etc/gitea/secret_key.20261214T193005Z.bak"), "old-key\n");
  EXPECT_EQ(root_.Mode("etc/gitea/secret_key.20261214T193005Z.bak"), 0600);
  // 4242 and 4243 are the ids the git account has in these tests. Giving files to them needs root,
  // so the test has to run as root.
  EXPECT_EQ(ownerAndMode("etc/gitea/secret_key"), "4242:4243 600");
  EXPECT_EQ(ownerAndMode("etc/gitea/secret_key.20261214T193005Z.bak"), "0:0 600");

  // Without Gitea's account the old key stays, and no backup is made.
  fs::remove(root_.Under("/etc/gitea/secret_key.20261214T193005Z.bak"));
  // The rewrite above gave this file to uid 4242. With no account to compare that uid with, the
  // ownership check would refuse the file first, so a fresh one owned by root is needed to get as
  // far as the chowning error.
  fs::remove(keyPath_);
  root_.Write("etc/gitea/secret_key", "old-key\n", 0600);
  noGitUser_ = true;
  auto failed = writeNewSecretKeyURIFile(*core(), {"old-key", true, keyPath_}, "new-key", [] { return kNow; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "chowning " + keyPath_ + ": looking up the git user: user: unknown user git");
  EXPECT_EQ(root_.Read("etc/gitea/secret_key"), "old-key\n");
  EXPECT_FALSE(root_.Exists("etc/gitea/secret_key.20261214T193005Z.bak"));
}

// A case breaks one rule of checkKeyFileAt and passes those tested before it, so the expected
// reason shows which check refused the file.
TEST_F(KeySourceTest, KeyFileRefusals) {
  const std::string outside = root_.Under("/srv/key").string();
  struct Case {
    std::string name;
    std::function<std::string()> make;  // returns the key file path
    std::string why;
  } cases[] = {
      {"symlink",
       [&] {
         root_.Write("etc/gitea/real_key", "old-key\n", 0600);
         // The target is relative, so it resolves to real_key in the link's own directory, a
         // regular file that would pass if the link were followed.
         fs::create_symlink("real_key", keyPath_);
         return keyPath_;
       },
       "it is a symbolic link"},
      {"fifo",
       [&] {
         EXPECT_EQ(::mkfifo(keyPath_.c_str(), 0600), 0);
         return keyPath_;
       },
       "it is not a regular file"},
      {"hard link",
       [&] {
         root_.Write("etc/gitea/secret_key", "old-key\n", 0600);
         // Both names point to one inode, which gives the link count of 2 in the message.
         fs::create_hard_link(keyPath_, root_.Under("/etc/gitea/other"));
         return keyPath_;
       },
       "it has 2 links"},
      {"foreign owner",
       [&] {
         root_.Write("etc/gitea/secret_key", "old-key\n", 0600);
         EXPECT_EQ(::chown(keyPath_.c_str(), 1234, 1234), 0);
         return keyPath_;
       },
       "it is owned by uid 1234, not root or the service user"},
      {"outside",
       [&] {
         // A regular file of root's with a single name, so its place is the one thing left to
         // refuse.
         root_.Write("srv/key", "old-key\n", 0600);
         return outside;
       },
       "it lies outside " + root_.Under("/etc/gitea").string() + " and " + paths_.WorkDir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one tree, so links and changed owners from the case before have to go first.
    fs::remove_all(root_.Under("/etc/gitea"));
    fs::remove_all(root_.Under("/srv"));
    fs::create_directories(root_.Under("/etc/gitea"));
    std::string path = c.make();
    // Taken after make has run, so the case's own files are in it. An equal snapshot later means
    // that neither a backup nor a temporary file was left.
    auto before = snapshot();
    auto w = writeNewSecretKeyURIFile(*core(), {"old-key", true, path}, "new-key", [] { return kNow; });
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), "refusing to rewrite the SECRET_KEY_URI file " + path + ": " + c.why);
    EXPECT_EQ(snapshot(), before);
    // The snapshot covers /etc/gitea alone, so the key under /srv is looked at separately.
    if (c.name == "outside") {
      EXPECT_EQ(root_.Read("srv/key"), "old-key\n");
    }
  }
  // The service user may own it.
  fs::remove_all(root_.Under("/etc/gitea"));
  root_.Write("etc/gitea/secret_key", "old-key\n", 0600);
  // The check looks at the uid and not at the group, so 4242 as the group is no obstacle although
  // the account's own is 4243.
  ASSERT_EQ(::chown(keyPath_.c_str(), 4242, 4242), 0);
  EXPECT_TRUE(checkSecretKeyURIFile(*core(), keyPath_));
}

// app.ini below the work directory, where the service account can swap a
// directory on the way for a link to root's /etc: the key file's place is
// judged by where the directories really are, reached without that link.
TEST_F(KeySourceTest, AKeyFileBesideALinkedConfigDirectoryIsOutside) {
  const std::string etc = root_.Under("/srv/etc").string();
  root_.Write("srv/etc/shadow", "root's own\n", 0600);
  fs::create_directories(root_.Under("/var/lib/gitea/custom"));
  // As plain text, app.ini's directory now leads to /srv/etc, where the key lies. A check that
  // followed the link would count the key as inside.
  fs::create_symlink(etc, root_.Under("/var/lib/gitea/custom/conf"));
  paths_.Config = root_.Under("/var/lib/gitea/custom/conf/app.ini").string();
  paths_.WorkDir = root_.Under("/var/lib/gitea/work").string();
  // Named by its real path, with no link in it, so the refusal has to come from judging the place
  // and not from opening the file.
  const std::string key = etc + "/shadow";
  auto w = writeNewSecretKeyURIFile(*core(), {"root's own", true, key}, "new-key", [] { return kNow; });
  ASSERT_FALSE(w);
  // The message shows the configured directory, link and all, and not the resolved one.
  EXPECT_EQ(w.error().Message(), "refusing to rewrite the SECRET_KEY_URI file " + key + ": it lies outside " +
                                     root_.Under("/var/lib/gitea/custom/conf").string() + " and " + paths_.WorkDir);
  EXPECT_EQ(root_.Read("srv/etc/shadow"), "root's own\n");
  EXPECT_EQ(ownerAndMode("srv/etc/shadow"), "0:0 600");
  // No backup and no temporary file appeared beside the file either.
  EXPECT_EQ(DirEntries(etc), std::vector<std::string>{"shadow"});
}

TEST_F(KeySourceTest, ApplyWithATemplateThatDoesNotUseTheSecret) {
  root_.Write("etc/gitea/app.ini", "[server]\nDOMAIN = localhost\n", 0640);
  root_.Write("etc/gitea/secrets.ini", secretsText(old_), 0640);
  // The same text as app.ini, so rendering it leaves nothing to apply, although a secret has
  // changed.
  std::string tmpl = root_.Write("tmpl/app.ini.tmpl", "[server]\nDOMAIN = localhost\n").string();
  secrets::Secrets fresh = old_.Set("JWT_SECRET", "new-jwt");
  auto ev = writeAndApply({.Key = "JWT_SECRET", .TemplatePath = tmpl}, fresh);
  EXPECT_EQ(StagesStarted(ev), (std::vector<std::string>{"write secrets", "render template", "parse current", "diff"}));
  EXPECT_EQ(Outcome(ev), "no changes to apply — app.ini already matches the template");
  EXPECT_TRUE(Contains(LogLines(ev), "secrets backup at " + paths_.Secrets + ".bak"));
  EXPECT_TRUE(Contains(LogLines(ev), "template " + tmpl + " (28 bytes), 4 variable(s)"));
  // The new secrets stay saved although app.ini did not change: having nothing to apply is a
  // success and rolls nothing back.
  EXPECT_EQ(*secrets::Read(paths_.Secrets), fresh);
  EXPECT_EQ(root_.Read("etc/gitea/secrets.ini.bak"), secretsText(old_));
  EXPECT_EQ(root_.Mode("etc/gitea/secrets.ini.bak"), 0640);
  // Gitea is not restarted, as neither app.ini nor a key file changed.
  EXPECT_TRUE(units_->calls.empty());
}

// Starts from a complete setup with the key in a file. The template names the same key file as
// app.ini and adds JWT_SECRET, so one setting differs between them.
class KeyFileApplyTest : public KeySourceTest {
 protected:
  KeyFileApplyTest() {
    root_.Write("etc/gitea/app.ini", "[security]\nSECRET_KEY_URI = file://" + keyPath_ + "\n", 0640);
    root_.Write("etc/gitea/secret_key", "old-key\n", 0600);
    root_.Write("etc/gitea/secrets.ini", secretsText(old_), 0640);
    tmpl_ = root_.Write("tmpl/app.ini.tmpl",
                        "[security]\nSECRET_KEY_URI = file://" + keyPath_ + "\n\n[oauth2]\nJWT_SECRET = ${JWT_SECRET}\n")
                .string();
  }
  // Changes the SECRET_KEY alone, so the JWT_SECRET the template renders is still the old one.
  secrets::Secrets fresh() const { return old_.Set("SECRET_KEY", "new-key"); }
  std::string tmpl_;
};

TEST_F(KeyFileApplyTest, SecretKeyInAKeyFile) {
  auto ev = writeAndApply({.Key = "SECRET_KEY", .TemplatePath = tmpl_}, fresh());
  // Gitea is restarted and checked once on the new key file, before app.ini is touched, and again
  // after the apply.
  EXPECT_EQ(StagesStarted(ev),
            (std::vector<std::string>{"write secrets", "write secret key uri", "restart + health check",
                                      "render template", "parse current", "diff", "apply", "restart + health check"}));
  // The one change is the JWT_SECRET line, which app.ini lacked; the new key itself went into the
  // key file.
  EXPECT_EQ(Outcome(ev), "applied 1 change(s) to " + paths_.Config);
  EXPECT_TRUE(Contains(LogLines(ev), keyPath_ + " written (mode 0600); previous content backed up at " + keyPath_ +
                                         ".20261214T193005Z.bak"));
  EXPECT_EQ(root_.Read("etc/gitea/secret_key"), "new-key\n");
  EXPECT_EQ(units_->calls, (std::vector<std::string>{"Restart gitea.service", "Restart gitea.service"}));
  EXPECT_EQ(prober_->calls, 2);
  EXPECT_EQ(secrets::Read(paths_.Secrets)->SecretKey, "new-key");
  // The new key must not show up in the text of the events.
  EXPECT_EQ(EventText(ev).find("new-key"), std::string::npos);
}

TEST_F(KeyFileApplyTest, FailuresLeaveEveryFileAsItWas) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string wantFailed;  // prefix
    std::vector<std::string> wantCalls;
  };
  const std::string restart = "Restart gitea.service";
  // Queued pings are answered in order. In the first case the ping on the new key file fails, and
  // the second restart follows the rollback. In the second case that ping succeeds and the one
  // after the apply fails, so the apply undoes its own work first and the key file's rollback then
  // adds a last restart.
  Case cases[] = {
      {"ping after the key file", [&] { prober_->pings = {base::Failf("core: ping timed out after 1m0s: refused")}; },
       "core: rotate: restarting after SECRET_KEY_URI update: core: ping after restart: core: ping timed out",
       {restart, restart}},
      {"ping after the apply",
       [&] { prober_->pings = {base::Ok(), base::Failf("core: ping timed out after 1m0s: refused")}; },
       "core: ping after restart: core: ping timed out",
       // The apply's own rollback clears a failed state before its restart.
       {restart, restart, "ResetFailed gitea.service", restart, restart}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use the same fakes, so recorded calls and leftover answers must not carry over.
    units_->calls.clear();
    prober_->pings.clear();
    c.arrange();
    // In the second case this already holds the first one's backups. They are written again with
    // the same old content under the same names, so the comparison still holds.
    auto before = snapshot();
    auto ev = writeAndApply({.Key = "SECRET_KEY", .TemplatePath = tmpl_}, fresh());
    EXPECT_TRUE(Outcome(ev).starts_with("failed: " + c.wantFailed)) << EventText(ev);
    auto warnings = WarningLines(ev);
    // Guards the index below, which reaches back to the last but one warning.
    ASSERT_GE(warnings.size(), 2u) << EventText(ev);
    // The undo runs in the reverse order of the writes: the key file first, then the secrets file.
    EXPECT_EQ(warnings[warnings.size() - 2], "rotate: restoring " + keyPath_ + ".20261214T193005Z.bak -> " + keyPath_);
    EXPECT_EQ(warnings.back(), "rotate: restoring " + paths_.Secrets + ".bak → " + paths_.Secrets);
    EXPECT_EQ(units_->calls, c.wantCalls);
    // Byte-identical apart from the backups this step leaves behind.
    auto after = snapshot();
    // Walks the earlier snapshot, so added files do not count. A file that has gone missing reads
    // as empty text and fails the comparison.
    for (const auto& [path, text] : before) EXPECT_EQ(after[path], text) << path;
  }
}

TEST_F(KeyFileApplyTest, CancelMidWay) {
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  // Cancelled while Gitea is being checked on the new key file.
  prober_->onPing = [&, cancel = cancel] { cancel(); };
  // The ping fails as it would on a cancelled context, which sends the run into its rollback.
  prober_->pings = {base::Failf("core: ping cancelled: context canceled")};
  auto before = snapshot();
  // The cancelled context is the operation's own, so the steps that depend on it end as well.
  auto ev = writeAndApply({.Key = "SECRET_KEY", .TemplatePath = tmpl_}, fresh(), ctx);
  EXPECT_TRUE(Outcome(ev).starts_with("failed: core: rotate: restarting after SECRET_KEY_URI update: ")) << EventText(ev);
  auto after = snapshot();
  for (const auto& [path, text] : before) EXPECT_EQ(after[path], text) << path;
  // The restart after the rollback ran although the operation was cancelled.
  EXPECT_EQ(units_->calls, (std::vector<std::string>{"Restart gitea.service", "Restart gitea.service"}));
  // This warning would appear if the restart ran under the cancelled context; withOwnDeadline
  // gives it a fresh one.
  EXPECT_FALSE(Contains(WarningLines(ev), "rotate: restarting gitea.service after SECRET_KEY_URI rollback: "
                                          "systemd: Restart gitea.service: context canceled"));
}

TEST_F(KeyFileApplyTest, SymlinkedKeyFileIsRefused) {
  // The fixture put a regular file here, and create_symlink fails when the name is taken.
  fs::remove(keyPath_);
  root_.Write("etc/gitea/real_key", "old-key\n", 0600);
  fs::create_symlink("real_key", keyPath_);
  // The link is recorded as "-> real_key", so putting a regular file in its place would show up as
  // a change.
  auto before = snapshot();
  auto ev = writeAndApply({.Key = "SECRET_KEY", .TemplatePath = tmpl_}, fresh());
  // A link in a directory that git can write is not even read.
  EXPECT_EQ(Outcome(ev), "failed: core: rotate: determining the current SECRET_KEY's source: resolving SECRET_KEY: "
                         "reading [security] SECRET_KEY_URI (" + keyPath_ + "): it is a symbolic link in a directory "
                         "that another account can write, and hovrel reads no key through it — put the key file "
                         "itself at " + keyPath_);
  auto after = snapshot();
  for (const auto& [path, text] : before) EXPECT_EQ(after[path], text) << path;
  // The run fails while it looks for the key's source, before a restart is due. The refusal comes
  // from the resolver here, not from checkKeyFileAt as in KeyFileRefusals.
  EXPECT_TRUE(units_->calls.empty());
}

}  // namespace
}  // namespace hovrel::core

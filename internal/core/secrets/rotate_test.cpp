// Rotating one secret: the refusals before anything is generated, the stage
// sequence of each kind of run, and what the rotation leaves alone.

#include <sys/stat.h>

#include "internal/core/secrets/rotation_fixture_test.hpp"

namespace hovrel::core {
namespace {

// Runs RotateSecret against a fixture host with an SQLite database and compares its events, files,
// rows and service calls with what each case expects. The tests with a table of cases share one
// fixture object, so each turn of their loops first puts the host back with install(), then
// applies the case's own changes, then takes its snapshots, then runs. That order matters: a
// snapshot taken sooner would count the case's own preparation as the rotation's work. The failure
// tests check both the message and what was left in place, and the success tests read the result
// back from the secrets file and app.ini.
class RotateTest : public RotationTest {
 protected:
  RotateTest() {
    useSQLite();
    install();
  }
};

TEST_F(RotateTest, RefusedBeforeAnythingIsGenerated) {
  const std::string s = paths_.Secrets, a = paths_.Config;
  const std::string keyPath = root_.Under("/etc/gitea/secret_key").string();
  // The FIFO and the directory are made once and stay for the whole loop, which does not clear
  // them. A second mkfifo on the same path would fail, so neither belongs in a case's arrange
  // step.
  const std::string fifo = root_.Under("/tmpl/fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(root_.Under("/tmpl/dir"));
  // Two cases share this text, one rotating SECRET_KEY and one rotating another key: the live
  // SECRET_KEY is resolved in preflight whichever secret is being rotated.
  const std::string both =
      "resolving SECRET_KEY: [security] SECRET_KEY_URI and SECRET_KEY are both set — Gitea allows only one of the "
      "two (modules/setting/security loadSecret); fix app.ini before rotating SECRET_KEY";

  // The key file a link to a file beside it, in a directory git could write.
  auto keyFileLink = [&] {
    // The link target is relative, so it resolves beside the link, to a file that does hold the
    // live key. The key can therefore be found, and the refusal can come only from the path being
    // a link.
    root_.Write("etc/gitea/real_key", kOldKey + "\n", 0600);
    fs::create_symlink("real_key", keyPath);
    writeAppIni("SECRET_KEY_URI = file://" + keyPath + "\n");
  };
  struct Case {
    std::string name;
    SecretsRotateOpts opts;
    // Runs inside the loop, after install(), so it can spoil a complete host. An empty function
    // means the installed state is used as it is, and the loop tests for that before the call.
    std::function<void()> arrange;
    std::vector<std::string> want;  // the whole run; a last line ending in "…" is a prefix
  };
  const std::string wrongFlags =
      "failed core: --reencrypt/--dry-run/--reencrypt-unverified-version-i-understand only apply to SECRET_KEY";
  // The first two cases expect no "==> preflight" line, because they are refused before a stage
  // starts. The others fail inside preflight, so its closing "<== preflight" line is missing from
  // what they expect.
  const Case cases[] = {
      {"no generator", {.Key = "JWT_SECRET"}, [&] { withGenerator_ = false; },
       {"failed core: RotateSecret called with no SecretsGenerator configured"}},
      {"no template", {.Key = "JWT_SECRET", .TemplatePath = "-"}, {},
       {"failed core: RotateSecret: TemplatePath is required"}},
      {"lower-case name", {.Key = "jwt_secret"}, {},
       {"==> preflight", "failed core: unknown secret type \"jwt_secret\" (want one of SECRET_KEY, INTERNAL_TOKEN, "
                         "JWT_SECRET, LFS_JWT_SECRET)"}},
      {"re-encrypt another key", {.Key = "JWT_SECRET", .Reencrypt = true}, {}, {"==> preflight", wrongFlags}},
      {"dry-run another key", {.Key = "INTERNAL_TOKEN", .DryRun = true}, {}, {"==> preflight", wrongFlags}},
      {"version ack on another key", {.Key = "LFS_JWT_SECRET", .ReencryptUnverifiedAck = true}, {},
       {"==> preflight", wrongFlags}},
      {"no secrets file", {.Key = "JWT_SECRET"}, [&] { fs::remove(s); },
       {"==> preflight", "failed core: " + s + " does not exist — run `hovrel secrets generate` first"}},
      {"a secret as a variable", {.Key = "JWT_SECRET", .Vars = {{"DOMAIN", "x"}, {"INTERNAL_TOKEN", "t"}}}, {},
       {"==> preflight", "failed core: --var INTERNAL_TOKEN conflicts with secret rotation — remove it (secrets are "
                         "auto-injected from " + s + ")"}},
      {"missing template", {.Key = "JWT_SECRET", .TemplatePath = root_.Under("/tmpl/none").string()}, {},
       {"==> preflight", "failed core: reading template " + root_.Under("/tmpl/none").string() + ": open …"}},
      {"template is a directory", {.Key = "JWT_SECRET", .TemplatePath = root_.Under("/tmpl/dir").string()}, {},
       {"==> preflight", "failed core: reading template " + root_.Under("/tmpl/dir").string() + ": …"}},
      {"template is a FIFO", {.Key = "SECRET_KEY", .TemplatePath = fifo}, {},
       {"==> preflight", "failed core: reading template " + fifo + ": it is not a regular file — pass the path of "
                         "the template file"}},
      {"template is a link", {.Key = "JWT_SECRET", .TemplatePath = root_.Under("/tmpl/link").string()},
       [&] { fs::create_symlink(tmplPath_, root_.Under("/tmpl/link")); },
       {"==> preflight", "failed core: reading template " + root_.Under("/tmpl/link").string() + ": it is a "
                         "symbolic link in a directory that another account can write — hovrel does not follow "
                         "it; pass the path of the file itself, or keep the template where only root can write"}},
      {"secrets file on another SECRET_KEY", {.Key = "JWT_SECRET"},
       [&] { writeSecrets(old_.Set("SECRET_KEY", "another-key")); },
       {"==> preflight",
        "failed core: the SECRET_KEY in " + s + " differs from the one Gitea runs with — rotating JWT_SECRET would "
        "switch Gitea to it and orphan the data encrypted under the live key; make them agree first (`hovrel gitea "
        "adopt --yes` copies app.ini's secrets) or rotate SECRET_KEY with --reencrypt"}},
      {"live key not resolvable, another key", {.Key = "LFS_JWT_SECRET"},
       [&] { writeAppIni("SECRET_KEY = k\nSECRET_KEY_URI = file://" + keyPath + "\n"); },
       {"==> preflight", "failed core: determining the current SECRET_KEY: " + both}},
      {"live key not resolvable, SECRET_KEY", {.Key = "SECRET_KEY", .Reencrypt = true},
       [&] { writeAppIni("SECRET_KEY = k\nSECRET_KEY_URI = file://" + keyPath + "\n"); },
       {"==> preflight", "failed core: determining the current SECRET_KEY: " + both}},
      {"key file is a link", {.Key = "SECRET_KEY", .Reencrypt = true}, keyFileLink,
       {"==> preflight", "failed core: refusing to rewrite the SECRET_KEY_URI file " + keyPath + ": it is a "
                         "symbolic link"}},
      {"key file is a link, plain rotation", {.Key = "SECRET_KEY", .OrphanAck = true}, keyFileLink,
       {"==> preflight", "failed core: refusing to rewrite the SECRET_KEY_URI file " + keyPath + ": it is a "
                         "symbolic link"}},
      {"key file is a FIFO", {.Key = "SECRET_KEY"},
       [&] {
         // A fatal assertion in a lambda returns from the lambda alone. If mkfifo failed, the case
         // would still run and report a second mismatch.
         ASSERT_EQ(::mkfifo(keyPath.c_str(), 0600), 0);
         writeAppIni("SECRET_KEY_URI = file://" + keyPath + "\n");
       },
       {"==> preflight", "failed core: determining the current SECRET_KEY: resolving SECRET_KEY: reading [security] "
                         "SECRET_KEY_URI (" + keyPath + "): open " + keyPath + ": not a regular file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The "no generator" case switches this off, and without the reset the cases after it would
    // end with that same refusal.
    withGenerator_ = true;
    install();
    // What earlier cases may have left is removed by name, since create_symlink throws and mkfifo
    // fails when the path is taken. fs::remove deletes a link and not its target, and returns
    // false without throwing when nothing is there.
    fs::remove(keyPath);
    fs::remove(root_.Under("/etc/gitea/real_key"));
    fs::remove(root_.Under("/tmpl/link"));
    if (c.arrange) c.arrange();
    SecretsRotateOpts opts = c.opts;
    // An empty TemplatePath in the table means the fixture's own template, so that cases about
    // something else need not name it. "-" stands for a path that really is empty.
    if (opts.TemplatePath == "-") opts.TemplatePath.clear();
    else if (opts.TemplatePath.empty()) opts.TemplatePath = tmplPath_;
    const auto before = etcFiles();
    // The generator's counter runs on across cases, so the check below compares it with its value
    // just before this run and not with zero.
    const int generated = gen_->calls;
    auto q = core()->RotateSecret(Context::Background(), opts);
    auto lines = EventLines(Drain(q));
    // Fatal, because the loop below indexes c.want by the position in lines. A different count
    // ends the whole test, and the remaining cases do not run.
    ASSERT_EQ(lines.size(), c.want.size()) << fmt::format("{}", fmt::join(lines, "\n"));
    for (size_t i = 0; i < lines.size(); ++i) {
      if (c.want[i].ends_with("…")) {
        // The ellipsis takes three bytes in UTF-8, hence the 3. A wanted line ending in ": open …"
        // is compared up to and including the space after "open", which leaves the system's own
        // error text free.
        EXPECT_TRUE(lines[i].starts_with(c.want[i].substr(0, c.want[i].size() - 3))) << lines[i];
      } else {
        EXPECT_EQ(lines[i], c.want[i]);
      }
    }
    EXPECT_EQ(gen_->calls, generated);
    EXPECT_EQ(etcFiles(), before);
    EXPECT_TRUE(units_->calls.empty());
  }
}

TEST_F(RotateTest, StageSequences) {
  // The stages of the nested apply operation. Runs that stop Gitea themselves do not show this
  // list: they have no "parse current" or "diff", and end in "start + health check" instead of
  // "restart + health check".
  const std::vector<std::string> applyStages = {"render template", "parse current", "diff", "apply",
                                                "restart + health check"};
  // Takes the list by value and appends to that copy. For JWT_SECRET the three stages of the head
  // and the five of the apply make eight.
  auto then = [&](std::vector<std::string> head) {
    head.insert(head.end(), applyStages.begin(), applyStages.end());
    return head;
  };
  const std::string keyPath = root_.Under("/etc/gitea/secret_key").string();
  struct Case {
    std::string name;
    SecretsRotateOpts opts;
    std::function<void()> arrange;
    std::vector<std::string> stages;
    std::string done;  // its start
  };
  // With a database it can open, a SECRET_KEY rotation stops Gitea and classifies the rows a
  // second time even without Reencrypt. With no opener and OrphanAck set, it goes through the
  // guard and then the nested apply. "backup db" appears only where there are rows to re-encrypt,
  // and "write secret key uri" only where the key stands in a file. With DryRun and Reencrypt both
  // set, the stages are those of a dry run.
  const Case cases[] = {
      {"JWT_SECRET", {.Key = "JWT_SECRET", .OrphanAck = true}, {},
       then({"preflight", "generate", "write secrets"}), "applied "},
      {"SECRET_KEY inline, nothing encrypted", {.Key = "SECRET_KEY"}, {},
       {"preflight", "generate", "secret-key guard", "stop gitea", "classify again", "write secrets",
        "render template", "apply", "re-encrypt", "start + health check"},
       "SECRET_KEY rotated and 0 row(s) re-encrypted"},
      {"SECRET_KEY in a key file", {.Key = "SECRET_KEY"},
       [&] {
         root_.Write("etc/gitea/secret_key", kOldKey + "\n", 0600);
         writeAppIni("SECRET_KEY_URI = file://" + keyPath + "\n");
         writeTemplate("SECRET_KEY_URI = file://" + keyPath + "\n");
       },
       {"preflight", "generate", "secret-key guard", "stop gitea", "classify again", "write secrets",
        "write secret key uri", "render template", "apply", "re-encrypt", "start + health check"},
       "SECRET_KEY rotated and 0 row(s) re-encrypted"},
      {"SECRET_KEY over a database nothing can read", {.Key = "SECRET_KEY", .OrphanAck = true},
       [&] { opener_ = nullptr; }, then({"preflight", "generate", "secret-key guard", "write secrets"}),
       "applied "},
      {"dry run", {.Key = "SECRET_KEY", .DryRun = true}, [&] { seed(dbSection_, kOldKey); },
       {"preflight", "generate", "dry-run classify"}, "dry-run: 5 row(s) would be re-encrypted, 0 changes made"},
      {"dry run wins over re-encryption", {.Key = "SECRET_KEY", .Reencrypt = true, .DryRun = true},
       [&] { seed(dbSection_, kOldKey); }, {"preflight", "generate", "dry-run classify"},
       "dry-run: 5 row(s) would be re-encrypted, 0 changes made"},
      {"re-encryption with rows", {.Key = "SECRET_KEY", .Reencrypt = true}, [&] { seed(dbSection_, kOldKey); },
       {"preflight", "generate", "version gate", "classify", "stop gitea", "classify again", "backup db",
        "write secrets", "render template", "apply", "re-encrypt", "start + health check"},
       "SECRET_KEY rotated and 5 row(s) re-encrypted (database backup kept at "},
      {"re-encryption without rows", {.Key = "SECRET_KEY", .Reencrypt = true}, {},
       {"preflight", "generate", "version gate", "classify", "stop gitea", "classify again", "write secrets",
        "render template", "apply", "re-encrypt", "start + health check"},
       "SECRET_KEY rotated and 0 row(s) re-encrypted"},
  };
  // One case sets opener_ to null, so the working one is kept here and put back at the start of
  // each turn.
  const SecretDBOpener opener = opener_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(keyPath);
    opener_ = opener;
    // The last case expects no rows but follows one that seeded five, so each turn needs its own
    // empty database. Seeding is left to arrange, which runs after this.
    createFreshDatabase();
    install();
    if (c.arrange) c.arrange();
    // Taken after arrange, because seeding changes the database's bytes. The hash covers the whole
    // file, so a dry run that wrote anything into it would show.
    const std::string before = secretsFile(), shaBefore = testkit::Sha256Hex(root_.Read("var/lib/gitea/data/gitea.db"));
    auto ev = rotate(c.opts);
    EXPECT_EQ(StagesStarted(ev), c.stages) << EventText(ev);
    EXPECT_TRUE(Outcome(ev).starts_with(c.done)) << Outcome(ev);
    // A dry run does pass through "generate", so a new value exists by then; these checks show
    // that it reached neither the secrets file nor the rows, and that no service was touched.
    if (c.opts.DryRun) {
      EXPECT_EQ(secretsFile(), before);
      EXPECT_EQ(testkit::Sha256Hex(root_.Read("var/lib/gitea/data/gitea.db")), shaBefore);
      EXPECT_TRUE(units_->calls.empty());
    } else {
      EXPECT_EQ(secrets::Read(paths_.Secrets)->Get(c.opts.Key), gen_->values.Get(c.opts.Key));
    }
  }
}

TEST_F(RotateTest, OtherSecretsStayByteForByte) {
  auto lineOf = [](const std::string& text, const std::string& key) {
    // The newline in front keeps a search for JWT_SECRET from matching inside LFS_JWT_SECRET, and
    // the space behind ends the name. In "\nJWT_SECRET = a\n" the match is at 0 and the next
    // newline at 15, so 14 characters from position 1 are returned. A key on the very first line
    // is not found. Without a closing newline the length becomes huge, and substr stops at the end
    // of the text.
    size_t at = text.find("\n" + key + " ");
    return at == std::string::npos ? std::string() : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
  };
  const std::string before = secretsFile();
  auto ev = rotate({.Key = "LFS_JWT_SECRET"});
  EXPECT_TRUE(Outcome(ev).starts_with("applied ")) << EventText(ev);
  // Equality of the parsed files covers the values alone. The line comparison below also covers
  // spacing and layout.
  EXPECT_EQ(*secrets::Read(paths_.Secrets), old_.Set("LFS_JWT_SECRET", "new-lfs-jwt"));
  for (const std::string key : {"SECRET_KEY", "INTERNAL_TOKEN", "JWT_SECRET"}) {
    // lineOf returns an empty string for a missing key, and two empty strings would compare equal
    // below, so the line must first be shown to exist.
    EXPECT_FALSE(lineOf(before, key).empty()) << key;
    EXPECT_EQ(lineOf(secretsFile(), key), lineOf(before, key));
  }
  EXPECT_TRUE(Contains(LogLines(ev), "new value for LFS_JWT_SECRET generated"));
  // The template received all four values.
  const std::string ini = appIni();
  // Searching from " = " to the newline demands the entire value, so a longer one that merely
  // begins or ends the same way does not count.
  for (const std::string& v : {kOldKey, std::string("old-token"), std::string("old-jwt"), std::string("new-lfs-jwt")}) {
    EXPECT_NE(ini.find(" = " + v + "\n"), std::string::npos) << v << "\n" << ini;
  }
  // The log names the key that was generated, but its new value must not appear anywhere in the
  // events, log lines included.
  EXPECT_EQ(EventText(ev).find("new-lfs-jwt"), std::string::npos);
}

TEST_F(RotateTest, CRLFSecretsFilePutsNoCarriageReturnIntoAppIni) {
  // SECRET_KEY has to match the live key here, or preflight refuses to rotate JWT_SECRET. A
  // carriage return kept as part of the value would make the two differ.
  root_.Write("etc/gitea/secrets.ini",
              "[secrets]\r\nSECRET_KEY = " + kOldKey + "\r\nINTERNAL_TOKEN = old-token\r\nJWT_SECRET = old-jwt\r\n"
              "LFS_JWT_SECRET = old-lfs\r\n",
              0640);
  auto ev = rotate({.Key = "JWT_SECRET"});
  EXPECT_TRUE(Outcome(ev).starts_with("applied ")) << EventText(ev);
  EXPECT_EQ(appIni().find('\r'), std::string::npos) << appIni();
  // INTERNAL_TOKEN is not being rotated, so its value comes from the CRLF file. Finding it
  // directly before the newline also rules out an app.ini that is free of "\r" merely because the
  // value is absent.
  EXPECT_NE(appIni().find("INTERNAL_TOKEN = old-token\n"), std::string::npos) << appIni();
}

TEST_F(RotateTest, NoAppIniMeansNothingToCompare) {
  fs::remove(paths_.Config);
  // With an app.ini present, this mismatch is refused in preflight, as the refusal table shows.
  // With the file gone there is no live key to differ from, and the run goes through.
  writeSecrets(old_.Set("SECRET_KEY", "whatever the file holds"));
  auto ev = rotate({.Key = "INTERNAL_TOKEN"});
  EXPECT_TRUE(Outcome(ev).starts_with("applied ")) << EventText(ev);
}

TEST_F(RotateTest, GeneratorFailure) {
  gen_->fail = base::Errorf("secrets: gitea generate secret JWT_SECRET: exit status 1");
  const auto before = etcFiles();
  auto ev = rotate({.Key = "JWT_SECRET"});
  // The generator's error arrives unchanged behind "generating: ". "generate" is opened but not
  // closed, and no write stage follows it.
  EXPECT_EQ(EventLines(ev), (std::vector<std::string>{
                           "==> preflight", "<== preflight", "==> generate",
                           "failed core: generating: secrets: gitea generate secret JWT_SECRET: exit status 1"}));
  EXPECT_EQ(etcFiles(), before);
}

// A template typo puts a rendered line holding a live secret in front of the
// INI reader; its error names the line and never shows what it holds.
TEST_F(RotateTest, ATemplateTypoNamesTheLineNotTheSecrets) {
  struct Case {
    std::string name;
    SecretsRotateOpts opts;
    bool rows;
  };
  const Case cases[] = {
      {"plain rotation", {.Key = "INTERNAL_TOKEN"}, false},
      {"re-encryption", {.Key = "SECRET_KEY", .Reencrypt = true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    createFreshDatabase();
    install();
    if (c.rows) seed(dbSection_, kOldKey);
    // Everything in front of the faulty line is kept apart so that its newlines can be counted.
    // The line after it lacks the "=" and becomes the one the reader stops at.
    const std::string head = dbSection_ + "\n[security]\nINSTALL_LOCK = true\nSECRET_KEY = ${SECRET_KEY}\n";
    root_.Write("tmpl/app.ini.tmpl", head + "INTERNAL_TOKEN ${INTERNAL_TOKEN}\n\n[oauth2]\nJWT_SECRET = ${JWT_SECRET}\n"
                                     "\n[server]\nLFS_JWT_SECRET = ${LFS_JWT_SECRET}\n");
    const auto line = std::ranges::count(head, '\n') + 1;

    auto ev = rotate(c.opts);
    EXPECT_TRUE(Outcome(ev).starts_with("failed: ")) << EventText(ev);
    EXPECT_NE(Outcome(ev).find(fmt::format("config: parsing INI: key-value delimiter not found at line {}", line)),
              std::string::npos)
        << Outcome(ev);
    // Old and new values are both searched for: the faulty line holds the new token in the plain
    // rotation, and the old one when SECRET_KEY is rotated.
    for (const std::string& v : {gen_->values.SecretKey, gen_->values.InternalToken, gen_->values.JWTSecret,
                                 gen_->values.LFSJWTSecret, old_.SecretKey, old_.InternalToken, old_.JWTSecret,
                                 old_.LFSJWTSecret}) {
      EXPECT_EQ(EventText(ev).find(v), std::string::npos) << v << "\n" << EventText(ev);
    }
    // "write secrets" comes before "render template", so the new value was already in the file
    // when parsing failed. Equality here means that the run put the old file back.
    EXPECT_EQ(*secrets::Read(paths_.Secrets), old_);
    if (c.rows) {
      EXPECT_EQ(readable(dbSection_, kOldKey), seeded());
    }
  }
}

// The template is read once, in "preflight": what stands at its path by the
// time app.ini is written (other content, a FIFO, nothing) plays no part,
// in the plain rotation's nested apply and in the re-encryption alike.
TEST_F(RotateTest, TheTemplateItCheckedIsTheTemplateItApplies) {
  struct Swap {
    std::string name;
    std::function<void()> swap;
  };
  const Swap swaps[] = {
      {"other content",
       [&] { root_.Write("tmpl/app.ini.tmpl", dbSection_ + "\n[server]\nDOMAIN = swapped\nLFS_JWT_SECRET = x\n"); }},
      {"a FIFO",
       [&] {
         fs::remove(tmplPath_);
         ASSERT_EQ(::mkfifo(tmplPath_.c_str(), 0600), 0);
       }},
      {"nothing", [&] { fs::remove(tmplPath_); }},
  };
  struct Run {
    std::string name;
    SecretsRotateOpts opts;
    bool rows;
    std::string done;  // its start
  };
  const Run runs[] = {
      {"JWT_SECRET", {.Key = "JWT_SECRET"}, false, "applied "},
      {"SECRET_KEY re-encrypted", {.Key = "SECRET_KEY", .Reencrypt = true}, true,
       "SECRET_KEY rotated and 5 row(s) re-encrypted"},
  };
  for (const Run& r : runs) {
    for (const Swap& sw : swaps) {
      SCOPED_TRACE(r.name + ", swapped for " + sw.name);
      // A FIFO from the turn before may still stand at this path, and opening one for writing
      // waits for a reader. Removing it first lets a regular file take its place.
      fs::remove(tmplPath_);
      createFreshDatabase();
      install();
      if (r.rows) seed(dbSection_, kOldKey);
      // The generator runs after preflight has ended and before the template is rendered, so a
      // swap made from inside it falls exactly between the check and the use.
      gen_->onGenerate = sw.swap;

      auto ev = rotate(r.opts);

      gen_->onGenerate = nullptr;
      EXPECT_TRUE(Outcome(ev).starts_with(r.done)) << EventText(ev);
      // This can fail only for the "other content" swap. For the FIFO and the missing file the
      // proof is that the run succeeded at all, since a second read would have hung or failed.
      EXPECT_EQ(appIni().find("swapped"), std::string::npos) << appIni();
      EXPECT_EQ(secrets::Read(paths_.Secrets)->Get(r.opts.Key), gen_->values.Get(r.opts.Key));
      auto doc = config::ParseBytes(appIni());
      ASSERT_TRUE(doc);
      // The swapped content has no [oauth2] section, so a value found there must come from the
      // template read in preflight. It is the new secret in the JWT_SECRET run and the old one in
      // the SECRET_KEY run.
      EXPECT_EQ(doc->Value("oauth2", "JWT_SECRET"), secrets::Read(paths_.Secrets)->JWTSecret);
    }
  }
}

// A dry run reads the live key but never through a link another account
// could have planted at the key file, and says so naming the file.
TEST_F(RotateTest, ADryRunNamesAKeyFileLinkItWillNotReadThrough) {
  const std::string keyPath = root_.Under("/etc/gitea/secret_key").string();
  // The link leads to the real live key, and rows are seeded under it, so a dry run that followed
  // the link would succeed and count them. The failure can therefore come only from the link.
  root_.Write("etc/gitea/real_key", kOldKey + "\n", 0600);
  fs::create_symlink("real_key", keyPath);
  writeAppIni("SECRET_KEY_URI = file://" + keyPath + "\n");
  seed(dbSection_, kOldKey);

  auto ev = rotate({.Key = "SECRET_KEY", .DryRun = true});

  EXPECT_EQ(Outcome(ev), "failed: core: dry-run: determining the current SECRET_KEY: resolving SECRET_KEY: reading "
                         "[security] SECRET_KEY_URI (" + keyPath + "): it is a symbolic link in a directory that "
                         "another account can write, and hovrel reads no key through it — put the key file itself "
                         "at " + keyPath);
  // The run must end with the secrets as they were and with no call to the service manager, as for
  // a dry run that succeeds.
  EXPECT_EQ(*secrets::Read(paths_.Secrets), old_);
  EXPECT_TRUE(units_->calls.empty());
}

}  // namespace
}  // namespace hovrel::core

// Adopting a hand-made Gitea: the plan, its application, the template, and
// the refusals that leave the host as it was.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/core/gitea/adopt_fixture_test.hpp"
#include "internal/secrets/file.hpp"

namespace hovrel::core {
namespace {

using namespace adopttest;
using testkit::Contains;
using testkit::Outcome;
using testkit::StagesDone;
using testkit::StagesStarted;
using testkit::WarningLines;

// Uses lstat, so a symbolic link at the path is described itself and not followed to its target.
// The struct starts zeroed, so a path that cannot be read gives mode 0 and owner 0, and a check
// for a mode such as 0640 fails on it.
struct stat statOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

// Empty options leave Apply unset, which makes this a dry run. The host is captured before and
// after, so a plan that had already written the secrets file or changed a mode would show up as a
// difference.
TEST(Adopt, DryRunPlansAndChangesNothing) {
  AdoptHost h;
  auto before = h.Snapshot();
  auto ev = EventLines(h.Adopt({}));
  const std::vector<std::string> want = {
      "==> inspect",
      fmt::format("    adopting the install at config {} (data {}) — paths never move; adopt only "
                  "normalizes management around them",
                  h.Config(), h.WorkDir()),
      "<== inspect",
      "==> plan (dry-run)",
      fmt::format("    would: extract 4 inline secret(s) [SECRET_KEY INTERNAL_TOKEN JWT_SECRET "
                  "LFS_JWT_SECRET] from app.ini into {} (same values — no restart)",
                  h.paths.Secrets),
      "    would: tighten app.ini mode 644 → 640 (it carries secrets and must not be "
      "world-readable) and set its group to git so Gitea can still read it",
      "<== plan (dry-run)",
      "done dry-run: 2 change(s) planned — nothing applied; re-run with --yes to apply",
  };
  // The whole event list is compared in order, so an extra warning, a missing stage end or a stray
  // apply stage fails the test as surely as a wrong plan line.
  EXPECT_EQ(ev, want);
  EXPECT_EQ(h.Snapshot(), before);
}

// The unit file is what adopt normalises; where a drop-in makes systemd run
// something else, the plan says so, naming both.
TEST(Adopt, ThePlanNamesWhatADropInChanges) {
  // systemd adds up ExecStart= lines across a unit and its drop-ins, so the empty assignment first
  // clears the unit's own command and the second one sets the replacement. The same --config is
  // kept, so only the executable differs between the two commands.
  AdoptHost h;
  fs::create_directories(h.unitDir / "gitea.service.d");
  std::ofstream(h.unitDir / "gitea.service.d" / "override.conf")
      << "[Service]\nExecStart=\nExecStart=/home/git/gitea web --config " << h.Config() << "\n";
  h.Publish();

  auto ev = EventLines(h.Adopt({}));

  const std::string note = fmt::format(
      "    note: a drop-in of gitea.service changes ExecStart: the unit file says \"{} web --config {}\", systemd "
      "runs \"/home/git/gitea web --config {}\"",
      h.paths.Binary, h.Config(), h.Config());
  // Exactly one note is wanted: 0 would mean the drop-in went unnoticed, 2 that it was reported
  // twice. The full event list is printed on failure, since a count alone would not show how the
  // wording differs.
  EXPECT_EQ(std::ranges::count(ev, note), 1) << fmt::format("{}", fmt::join(ev, "\n"));
}

TEST(Adopt, ApplyCopiesTheSecretsAndTightensAppIni) {
  AdoptHost h;
  // Kept from before the run to prove below that adopt copies the secrets out of app.ini and
  // leaves its text byte for byte as it was.
  const std::string ini = h.root.Read("etc/gitea/app.ini");
  auto ev = EventLines(h.Adopt({.Apply = true}));
  // An ASSERT and not an EXPECT: after a failed adoption the file checks further down would only
  // add noise about files that were never made.
  ASSERT_EQ(ev.back(), "done adopted: 2 change(s) applied — data untouched, no restart needed");
  EXPECT_EQ(From(ev, "apply"),
            (std::vector<std::string>{
                "==> apply",
                fmt::format("    done: extract 4 inline secret(s) [SECRET_KEY INTERNAL_TOKEN "
                            "JWT_SECRET LFS_JWT_SECRET] from app.ini into {} (same values — no "
                            "restart)",
                            h.paths.Secrets),
                "    done: tighten app.ini mode 644 → 640 (it carries secrets and must not be "
                "world-readable) and set its group to git so Gitea can still read it",
                "<== apply",
                "==> verify",
                "    verify: secrets.ini carries all four values — doctor's secrets probe is green",
                "<== verify",
                "done adopted: 2 change(s) applied — data untouched, no restart needed",
            }));
  // Reads the file back through the project's own parser, so the test holds the four values and
  // not the layout of the text. A parse failure ends the test before the result is dereferenced.
  auto s = secrets::Read(h.paths.Secrets);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(*s, (secrets::Secrets{"secret-key-value", "internal-token-value", "jwt-secret-value",
                                  "lfs-jwt-value"}));
  // The mask 07777 drops the file type bits from st_mode and keeps the permission, setuid, setgid
  // and sticky bits. The secrets file belongs to git in both owner and group, with mode 0640.
  auto sec = statOf(h.paths.Secrets);
  EXPECT_EQ(sec.st_mode & 07777, 0640u);
  EXPECT_EQ(sec.st_uid, kGitUID);
  EXPECT_EQ(sec.st_gid, kGitGID);
  // Unlike the secrets file, app.ini keeps root as its owner: only its group moves to git, and the
  // group read bit of 0640 is then what lets Gitea go on reading it.
  auto cfg = statOf(h.Config());
  EXPECT_EQ(cfg.st_mode & 07777, 0640u);
  EXPECT_EQ(cfg.st_uid, 0u);
  EXPECT_EQ(cfg.st_gid, kGitGID);
  EXPECT_EQ(h.root.Read("etc/gitea/app.ini"), ini);

  // Adopted once, nothing is left to do.
  auto again = EventLines(h.Adopt({.Apply = true}));
  // The second run finds the values already equal and the mode already 640, so both steps answer
  // "ok" where they said "done" before, and the count falls from 2 to 0. The verify stage still
  // runs, even with nothing applied.
  EXPECT_EQ(From(again, "apply"),
            (std::vector<std::string>{
                "==> apply",
                fmt::format("    ok: {} already carries the app.ini values", h.paths.Secrets),
                "    ok: app.ini mode 640 is already 640 or tighter",
                "<== apply",
                "==> verify",
                "    verify: secrets.ini carries all four values — doctor's secrets probe is green",
                "<== verify",
                "done adopted: 0 change(s) applied — data untouched, no restart needed",
            }));
}

// The secrets file goes to the account the unit runs Gitea as: its Group=
// when it names one.
TEST(Adopt, SecretsFileTakesTheUnitsGroup) {
  AdoptHost h;
  std::string unit = h.HandUnit();
  // 9 is the length of "Group=git". The unit must contain that text: without it find gives npos
  // and replace throws, so a changed fixture cannot pass here unnoticed.
  unit.replace(unit.find("Group=git"), 9, "Group=gitea-readers");
  h.WriteUnit(unit);
  auto ev = EventLines(h.Adopt({.Apply = true}));
  ASSERT_EQ(ev.back(), "done adopted: 2 change(s) applied — data untouched, no restart needed");
  EXPECT_TRUE(Contains(ev, "    done: tighten app.ini mode 644 → 640 (it carries secrets and must "
                           "not be world-readable) and set its group to gitea-readers so Gitea "
                           "can still read it"));
  // Both files follow the unit's group: the new secrets file is made with it, and app.ini, which
  // Gitea could read only through its world-readable bit, is handed to it as well.
  EXPECT_EQ(statOf(h.paths.Secrets).st_gid, kOtherGID);
  EXPECT_EQ(statOf(h.Config()).st_gid, kOtherGID);
}

// Each row runs an applied adoption on a fresh host whose app.ini has mode 0644, so tightening it
// is one change in every row that succeeds. A second change appears only when secrets are
// extracted: "only SECRET_KEY inline" gives 2, while "no secret anywhere" and a secrets file that
// already agrees give 1.
TEST(Adopt, SecretsEdgeCases) {
  struct Case {
    std::string name;
    std::string ini;
    std::string secretsFile;  // empty: none
    // Compared in full and in order, with the warnings about the template left out. An empty list
    // therefore demands that no other warning is given.
    std::vector<std::string> wantWarnings;
    // May hold "{secrets}", filled in inside the loop, because the path of the secrets file is
    // known only once that row's host exists.
    std::string wantOutcome;
  };
  // One of the four managed secrets. Against an existing file that has the same SECRET_KEY plus
  // three more values, this is no conflict: only a value present on both sides and different, such
  // as INTERNAL_TOKEN in the third row, stops the adoption.
  const std::string onlyKey = "[security]\nSECRET_KEY = secret-key-value\n";
  const std::vector<Case> cases = {
      {"only SECRET_KEY inline",
       onlyKey,
       "",
       {"app.ini carries 1 of 4 managed secrets (missing: [INTERNAL_TOKEN JWT_SECRET "
        "LFS_JWT_SECRET]) — the missing ones stay empty in secrets.ini; `hovrel secrets check` "
        "will flag them",
        "verify: [security] INTERNAL_TOKEN is empty (run `hovrel secrets generate`)",
        "verify: [oauth2] JWT_SECRET is empty (run `hovrel secrets generate`)",
        "verify: [server] LFS_JWT_SECRET is empty (run `hovrel secrets generate`)"},
       "adopted: 2 change(s) applied — data untouched, no restart needed"},
      {"no secret anywhere",
       "[server]\nHTTP_PORT = 3001\n",
       "",
       {"no inline secrets found in app.ini and no secrets.ini — run `hovrel secrets generate "
        "--yes` after adopting (new values; Gitea sessions reset)"},
       "adopted: 1 change(s) applied — data untouched, no restart needed"},
      {"secrets file with another INTERNAL_TOKEN",
       kAllSecretsIni,
       "[secrets]\nSECRET_KEY = secret-key-value\nINTERNAL_TOKEN = other\n",
       {},
       "failed: core: adopt: {secrets} already exists but its INTERNAL_TOKEN differs from the "
       "value in app.ini — two sources of truth; reconcile manually before adopting"},
      {"secrets file with a value app.ini lacks",
       onlyKey,
       "[secrets]\nSECRET_KEY = secret-key-value\nINTERNAL_TOKEN = t\nJWT_SECRET = j\n"
       "LFS_JWT_SECRET = l\n",
       {},
       "adopted: 1 change(s) applied — data untouched, no restart needed"},
      {"unparsable secrets file",
       kAllSecretsIni,
       "[secrets]\nno equals sign\n",
       {},
       "failed: core: adopt: reading {secrets}: secrets: line 2: expected KEY = VALUE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdoptHost h;
    h.WriteConfig(c.ini, 0644);
    // No file is made for an empty text, because an absent secrets file and an existing empty one
    // are different starting points.
    if (!c.secretsFile.empty()) h.root.Write("etc/gitea/secrets.ini", c.secretsFile, 0640);
    auto before = h.Snapshot();
    // A template is asked for as well, so a row that fails in planning has one more write it must
    // not have made.
    auto ev = h.Adopt({.Apply = true, .EmitTemplate = h.root.Under("/etc/gitea/app.ini.tmpl")});
    std::string want = c.wantOutcome;
    // 9 is the length of "{secrets}". Rows without the placeholder give npos and are left alone;
    // one replacement is enough, as no row names the path twice.
    if (auto at = want.find("{secrets}"); at != std::string::npos) {
      want.replace(at, 9, h.paths.Secrets);
    }
    EXPECT_EQ(Outcome(ev), want);
    std::vector<std::string> warnings;
    for (const auto& w : WarningLines(ev)) {
      // Warnings about the template come from the EmitTemplate request and not from the secrets
      // under test, so they are dropped before the comparison.
      if (!w.starts_with("template ")) warnings.push_back(w);
    }
    EXPECT_EQ(warnings, c.wantWarnings);
    if (want.starts_with("failed: ")) {
      EXPECT_EQ(h.Snapshot(), before) << "a planning failure comes before any write";
    }
  }
}

// The rows fix two decisions. The mode is tightened when it has a bit outside 0640: 0600 has none
// and stays, while 0660 has 020, 0644 has 04 and 0740 has 0100. The group is changed only when
// Gitea could read the file solely as "other", since removing that bit would lock it out.
TEST(Adopt, ConfigModeStep) {
  struct Case {
    std::string name;
    mode_t mode;
    uid_t owner;
    gid_t group;
    // The text of the step without the four-space indent of a log line, which the loop adds when
    // it looks for it.
    std::string wantLine;
    mode_t wantMode;
    gid_t wantGroup;
  };
  // A pattern whose one placeholder is the old mode. It is a run-time string, so the rows pass it
  // through fmt::runtime, as fmt otherwise wants a format string it can check while compiling.
  const std::string tighten =
      "tighten app.ini mode {} → 640 (it carries secrets and must not be world-readable)";
  // Compare the three rows with mode 0644. Owned by Gitea's account, or in its group, the file
  // stays readable at 0640 and the group is left alone; with root as owner and group, git is put
  // in as the group. In the 0740 row "other" could not read before either, so nothing is lost and
  // the group stays 0.
  const std::vector<Case> cases = {
      {"already 600", 0600, 0, 0, "ok: app.ini mode 600 is already 640 or tighter", 0600, 0},
      {"group-writable", 0660, 0, kGitGID, "done: " + fmt::format(fmt::runtime(tighten), "660"), 0640,
       kGitGID},
      {"world-readable, Gitea owns it", 0644, kGitUID, 0,
       "done: " + fmt::format(fmt::runtime(tighten), "644"), 0640, 0},
      {"world-readable, Gitea's group", 0644, 0, kGitGID,
       "done: " + fmt::format(fmt::runtime(tighten), "644"), 0640, kGitGID},
      {"world-readable, read only as other", 0644, 0, 0,
       "done: " + fmt::format(fmt::runtime(tighten), "644") +
           " and set its group to git so Gitea can still read it",
       0640, kGitGID},
      {"owner execute bit", 0740, 0, 0, "done: " + fmt::format(fmt::runtime(tighten), "740"), 0640, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdoptHost h;
    h.WriteConfig(kAllSecretsIni, c.mode);
    // Giving a file to another account needs privilege, so a run without it stops here and does
    // not go on to test the wrong owner. The mode is set again after the owner, so the row's exact
    // bits hold whatever the earlier calls left.
    ASSERT_EQ(::chown(h.Config().c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(h.Config().c_str(), c.mode), 0);
    auto ev = EventLines(h.Adopt({.Apply = true}));
    EXPECT_TRUE(Contains(ev, "    " + c.wantLine)) << fmt::format("{}", fmt::join(ev, "\n"));
    // The owner is compared with the one the row started with: the step may change the mode and
    // the group but never who owns app.ini.
    auto st = statOf(h.Config());
    EXPECT_EQ(st.st_mode & 07777, c.wantMode);
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_gid, c.wantGroup);
  }
}

// A link at app.ini in a directory git can write may have been planted
// there: it is neither read nor changed, and the adoption stops at once.
TEST(Adopt, LinkedAppIniIsNotTouched) {
  // The link's target holds a complete and valid set of secrets, so the refusal can come only from
  // the link itself and not from anything in the content.
  AdoptHost h;
  h.root.Write("srv/real-app.ini", kAllSecretsIni, 0644);
  fs::remove(h.Config());
  fs::create_symlink(h.root.Path("srv/real-app.ini"), h.Config());
  auto ev = EventLines(h.Adopt({.Apply = true}));
  // The text is that of ELOOP, the error for a link met where none may be followed. The argument
  // {0} is used twice, as the path appears in both the outer and the inner message.
  EXPECT_EQ(ev.back(), fmt::format("failed core: reading {0}: open {0}: too many levels of symbolic links",
                                   h.Config()));
  // 0644 is the mode that would have been tightened had the link been followed, so finding it
  // unchanged shows that the target was left alone. The missing secrets file shows that its values
  // were not taken either.
  EXPECT_EQ(h.root.Mode("srv/real-app.ini"), 0644u);
  EXPECT_FALSE(fs::exists(h.paths.Secrets));
}

TEST(Adopt, TemplateReplacesOnlyTheManagedSecrets) {
  AdoptHost h;
  // Each kind of value appears here: three managed secrets with a value, one managed secret that
  // is empty, and a database password that is secret but not managed. Mode 0640 needs no
  // tightening, so the plan below holds 1 change, the extraction.
  h.WriteConfig(
      "[server]\nLFS_JWT_SECRET =\n\n[database]\nDB_TYPE = mysql\nPASSWD = db-password\n\n"
      "[security]\nSECRET_KEY = secret-key-value\nINTERNAL_TOKEN = internal-token-value\n\n"
      "[oauth2]\nJWT_SECRET = jwt-secret-value\n",
      0640);
  const std::string tmpl = h.root.Under("/srv/app.ini.tmpl");
  // An old template that is a link: replaced, its target untouched.
  h.root.Write("srv/elsewhere", "keep me", 0644);
  fs::create_symlink(h.root.Path("srv/elsewhere"), tmpl);

  auto ev = EventLines(h.Adopt({.EmitTemplate = tmpl}));
  EXPECT_EQ(ev.back(), "done dry-run: 1 change(s) planned — nothing applied; re-run with --yes to apply");
  // The template stage comes before the plan and writes even in a dry run. Only the first five
  // events from there on are compared, which pins that order without repeating the plan's wording.
  // The min keeps resize from padding a shorter list with empty strings.
  auto emitted = From(ev, "emit template");
  emitted.resize(std::min<size_t>(emitted.size(), 5));
  EXPECT_EQ(emitted,
            (std::vector<std::string>{
                "==> emit template",
                fmt::format("    template written to {} (3 secret value(s) replaced by ${{KEY}} "
                            "placeholders) — commit it to git; it unlocks `config apply "
                            "--template` and `secrets rotate --template`",
                            tmpl),
                fmt::format("warn template {} still carries 1 other secret value(s) in the clear "
                            "([PASSWD]) — replace them with ${{VAR}} placeholders before "
                            "committing it",
                            tmpl),
                "<== emit template",
                "==> plan (dry-run)",
            }));
  // The link was replaced by a regular file and not written through, which is why "keep me"
  // survives in the file it pointed to. Mode 0600 fits a template that still carries the database
  // password in the clear.
  EXPECT_FALSE(fs::is_symlink(tmpl));
  EXPECT_EQ(h.root.Read("srv/elsewhere"), "keep me");
  EXPECT_EQ(h.root.Mode("srv/app.ini.tmpl"), 0600u);
  const std::string text = h.root.Read("srv/app.ini.tmpl");
  // The leading "= " and the closing line break pin the whole value, so a placeholder with remains
  // of the old secret around it would not match. The password must come through unchanged, as it
  // is only warned about.
  for (const char* want : {"= ${SECRET_KEY}\n", "= ${INTERNAL_TOKEN}\n", "= ${JWT_SECRET}\n",
                           "= db-password\n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " in\n" << text;
  }
  EXPECT_EQ(text.find("${LFS_JWT_SECRET}"), std::string::npos) << "an empty value stays empty";
  EXPECT_EQ(text.find("secret-key-value"), std::string::npos);
  EXPECT_FALSE(fs::exists(h.paths.Secrets)) << "a dry run writes the template only";
}

// The target is compared as a file and not as text: a path with ".." in it and a symbolic link are
// both recognised as the live app.ini. The refusal still names the target as it was passed in.
TEST(Adopt, TemplateNeverOverwritesTheLiveFiles) {
  struct Case {
    std::string name;
    // A function and not a string, because the path lies inside a host that exists only once the
    // loop has made it, and some rows must first create the link or the file.
    std::function<std::string(AdoptHost&)> target;
    std::string what;
  };
  const std::vector<Case> cases = {
      {"app.ini itself", [](AdoptHost& h) { return h.Config(); }, "it is the live app.ini"},
      {"app.ini by another spelling",
       [](AdoptHost& h) { return h.root.Under("/etc/gitea/../gitea/app.ini"); },
       "it is the live app.ini"},
      {"a link to app.ini",
       [](AdoptHost& h) {
         auto link = h.root.Under("/srv/link.ini");
         fs::create_directories(fs::path(link).parent_path());
         fs::create_symlink(h.Config(), link);
         return link;
       },
       "it is the live app.ini"},
      {"the secrets file",
       [](AdoptHost& h) {
         // The values equal those in app.ini on purpose. With different ones the adoption could
         // fail over two sources of truth, and the row would no longer show the refusal of the
         // template's target.
         h.root.Write("etc/gitea/secrets.ini",
                      "[secrets]\nSECRET_KEY = secret-key-value\nINTERNAL_TOKEN = "
                      "internal-token-value\nJWT_SECRET = jwt-secret-value\nLFS_JWT_SECRET = "
                      "lfs-jwt-value\n",
                      0640);
         return h.paths.Secrets;
       },
       "it is the secrets file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdoptHost h;
    std::string target = c.target(h);
    // Taken after the target is set up, so that the link or secrets file made by the row counts as
    // part of the starting state.
    auto before = h.Snapshot();
    auto ev = h.Adopt({.Apply = true, .EmitTemplate = target});
    EXPECT_EQ(Outcome(ev), fmt::format("failed: core: adopt: refusing to write the template to {}: {}",
                                       target, c.what));
    EXPECT_EQ(h.Snapshot(), before);
  }
}

// Gives the complete app.ini with another RUN_USER. 14 is the length of "RUN_USER = git", so
// "gitea" turns that text into "RUN_USER = gitea" and leaves the rest alone. The fixture text must
// contain it, or replace throws.
std::string withRunUser(std::string_view user) {
  std::string ini = kAllSecretsIni;
  ini.replace(ini.find("RUN_USER = git"), 14, fmt::format("RUN_USER = {}", user));
  return ini;
}

// app.ini is Gitea's account's to write: a RUN_USER that would take the
// unit's account's place, and be handed the secrets file, counts only from
// an app.ini of root's or of that very account.
TEST(Adopt, AnotherServiceAccountComesOnlyFromAppIniOfRootOrThatAccount) {
  struct Case {
    std::string name;
    std::string runUser;  // the unit runs Gitea as git
    uid_t owner;          // app.ini's
    std::string want;
    std::optional<uid_t> secretsOwner;  // none: no secrets file made
  };
  // One change and not two: app.ini is written with mode 0640 here, so only the extraction of the
  // secrets is left to do.
  const std::string adopted = "adopted: 1 change(s) applied — data untouched, no restart needed";
  const std::vector<Case> cases = {
      {"the unit's own account", "git", kGitUID, adopted, kGitUID},
      {"app.ini of the named account", "gitea", kGiteaUID, adopted, kGiteaUID},
      {"app.ini of root's", "gitea", 0, adopted, kGiteaUID},
      {"another account from git's app.ini", "gitea", kGitUID,
       "failed: core: app.ini sets RUN_USER = gitea, but app.ini belongs to git — hovrel takes a new "
       "service account only from an app.ini owned by root or by that account; set RUN_USER back to "
       "git, or give app.ini to gitea, then re-run",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdoptHost h;
    h.WriteConfig(withRunUser(c.runUser), 0640);
    // The owner is set after the file is written, as it is what decides the outcome: the same text
    // naming gitea is accepted from root or gitea and refused from git.
    ASSERT_EQ(::chown(h.Config().c_str(), c.owner, 0), 0);
    auto before = h.Snapshot();

    auto ev = h.Adopt({.Apply = true});

    EXPECT_EQ(Outcome(ev), c.want);
    // The refusal comes while inspecting, before a plan exists, so no other stage may have
    // started. The continue also keeps the empty optional from being dereferenced below.
    if (!c.secretsOwner) {
      EXPECT_EQ(StagesStarted(ev), std::vector<std::string>{"inspect"});
      EXPECT_EQ(h.Snapshot(), before);
      continue;
    }
    EXPECT_EQ(statOf(h.paths.Secrets).st_uid, *c.secretsOwner);
  }
}

// Everything here must fail within the inspect stage, although Apply is set. The two root rows
// differ in the name only: "toor" is refused because its uid is 0, so the check cannot rest on the
// name "root".
TEST(Adopt, NothingToAdopt) {
  struct Case {
    std::string name;
    std::function<void(AdoptHost&)> setup;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"executable and unit but no app.ini", [](AdoptHost& h) { fs::remove(h.Config()); },
       "failed: core: nothing to adopt — no existing Gitea install (binary/unit/app.ini) found on "
       "this host"},
      {"app.ini that cannot be read",
       [](AdoptHost& h) {
         // A directory cannot be read as a file even by root, whereas root can generally read a
         // file whose mode forbids it.
         fs::remove(h.Config());
         fs::create_directories(h.Config());
       },
       "failed: core: reading {cfg}: open {cfg}: not a regular file"},
      {"app.ini that is a FIFO",
       [](AdoptHost& h) {
         // Opening a FIFO for reading normally waits for a writer, and there is none here, so a
         // plain blocking open would hang the test where a refusal is wanted. The ASSERT is
         // possible because the lambda returns void; a failure leaves the lambda only.
         fs::remove(h.Config());
         ASSERT_EQ(::mkfifo(h.Config().c_str(), 0640), 0);
       },
       "failed: core: reading {cfg}: open {cfg}: not a regular file"},
      {"app.ini with a second hard link",
       [](AdoptHost& h) { fs::create_hard_link(h.Config(), h.root.Path("elsewhere.ini")); },
       "failed: core: reading {cfg}: open {cfg}: file has 2 hard links"},
      {"RUN_USER root", [](AdoptHost& h) { h.WriteConfig(withRunUser("root"), 0640); },
       "failed: core: app.ini sets RUN_USER = root, which is root — hovrel never runs Gitea as root; "
       "set RUN_USER to Gitea's own account"},
      {"RUN_USER with uid 0", [](AdoptHost& h) { h.WriteConfig(withRunUser("toor"), 0640); },
       "failed: core: app.ini sets RUN_USER = toor, which is root — hovrel never runs Gitea as root; "
       "set RUN_USER to Gitea's own account"},
      {"relative --config",
       [](AdoptHost& h) {
         std::string unit = h.HandUnit();
         // Replaces the first occurrence of the absolute path in the unit by a bare file name, so
         // that --config is handed a relative path.
         unit.replace(unit.find(h.Config()), h.Config().size(), "app.ini");
         h.WriteUnit(unit);
       },
       "failed: core: gitea.service passes a relative app.ini path \"app.ini\" to --config — make "
       "it absolute in the unit, daemon-reload, then re-run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdoptHost h;
    c.setup(h);
    auto ev = h.Adopt({.Apply = true});
    std::string want = c.want;
    // A loop, because the read errors name the path twice. It ends because each pass removes one
    // "{cfg}" and the real path puts none back.
    for (size_t at; (at = want.find("{cfg}")) != std::string::npos;) want.replace(at, 5, h.Config());
    EXPECT_EQ(Outcome(ev), want);
    // Inspect is started and never reported as done: a stage that fails leaves its start as the
    // last stage event, and neither plan nor apply follows.
    EXPECT_EQ(StagesStarted(ev), std::vector<std::string>{"inspect"});
    EXPECT_TRUE(StagesDone(ev).empty()) << "the inspect stage stays open";
    EXPECT_FALSE(fs::exists(h.paths.Secrets));
  }
}

}  // namespace
}  // namespace hovrel::core

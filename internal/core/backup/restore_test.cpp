/*
 * Runs restores against a fake host under a temporary root and compares the reported events, the
 * service manager's calls and the files left behind with what is expected. A typical test plants a
 * host, takes a backup, changes the host, records its state and then restores, so the order of
 * those steps decides which state a check refers to. Failures come from the fake's list of failing
 * calls, a callback on the health check's ping, a stage hook, or a saved app.ini overwritten so
 * that Gitea does not answer. The tests near the end call the file and tree restorers directly on
 * a bare temporary directory. Owners are set and checked under root; without it those parts are
 * left out or the test is skipped.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>

#include <re2/re2.h>

#include "internal/base/dir_internal.hpp"
#include "internal/core/backup/restoreitem.hpp"
#include "internal/core/backup/saveitem.hpp"
#include "internal/core/backup/fakes_test.hpp"
#include "internal/core/backup/manifest.hpp"
#include "internal/testkit/files.hpp"
#include "internal/testkit/ops/events.hpp"
#include "internal/testkit/root.hpp"
#include "internal/testkit/smalldisk.hpp"

namespace hovrel::core {
namespace {

using testkit::Contains;
using testkit::EventLines;
using testkit::LogLines;
using testkit::Outcome;
using testkit::StagesStarted;
using testkit::TimedStages;
using testkit::WarningLines;

// Gates the chown calls and the owner checks that need root. Tests that are about owners alone
// skip themselves on false, while the others still check contents, events and service calls.
bool isRoot() { return testkit::RunsAsRoot("the owners a restore puts back"); }

// A host with Gitea and a runner, backed up; returns the backup's id.
std::string backedUpHost(backupHost& h) {
  // Planting and chowning come before the backup, because the manifest records the owners it finds
  // at that moment. A chown after takeBackup would be a change to the host and not part of what a
  // restore puts back.
  h.plantGitea();
  h.plantRunner();
  if (isRoot()) {
    // The uid and the gid differ from each other and from root's, so a restore that mixed them up
    // or fell back to root would show. EXPECT is used because ASSERT returns without a value,
    // which a function returning a string cannot do.
    EXPECT_EQ(::chown(h.paths.Config.c_str(), 1234, 5678), 0);
    // Gitea's custom directory belongs to its account throughout.
    const fs::path custom = h.root.Under("/var/lib/gitea/custom");
    EXPECT_EQ(::lchown(custom.c_str(), 1234, 5678), 0);
    // The iterator yields what is below custom and not custom itself, hence the separate call
    // before the loop. lchown changes a link's own owner and leaves the link's target alone.
    for (const auto& e : fs::recursive_directory_iterator(custom)) {
      EXPECT_EQ(::lchown(e.path().c_str(), 1234, 5678), 0);
    }
  }
  return h.takeBackup();
}

// What the operator does after the backup: every kind of item changed.
void changeEverything(backupHost& h) {
  // app.ini now differs from the backup in text and mode, and under root in owner as well, so a
  // restore that put back just the bytes would still be caught.
  h.root.Write("/etc/gitea/app.ini", "[server]\nHTTP_PORT = 3999\n", 0600);
  if (isRoot()) {
    ASSERT_EQ(::chown(h.paths.Config.c_str(), 0, 0), 0);
  }
  h.units->Unit("gitea-runner.service").File = "[Service]\nExecStart=/bin/false\n";
  h.root.Write("/var/lib/gitea/custom/added.txt", "new");
  // Written by Gitea, so its account's: a tree is restored under one owner.
  if (isRoot()) {
    ASSERT_EQ(::chown(h.root.Under("/var/lib/gitea/custom/added.txt").c_str(), 1234, 5678), 0);
  }
  // A destination that is gone covers the other direction: the restore has to create this file
  // again, and a rollback has to make it disappear once more.
  fs::remove(h.root.Under("/var/lib/gitea-runner/.runner"));
}

// The full round trip. The state is recorded once the backup exists and before the changes, so
// equality at the end means the host is back at what was backed up.
TEST(Restore, PutsBackEveryItem) {
  backupHost h;
  std::string id = backedUpHost(h);
  auto before = hostState(h);
  changeEverything(h);
  // Guards against an empty pass: if the changes left the recorded state the same, the equality
  // after the restore would prove nothing.
  ASSERT_NE(hostState(h), before);
  h.units->calls.clear();

  auto ev = h.restore(id);
  EXPECT_EQ(EventLines(ev), (std::vector<std::string>{
                                "==> load backup", "<== load backup",
                                "==> safety snapshot", "<== safety snapshot",
                                "==> stop", "<== stop",
                                "==> restore files", "<== restore files",
                                "==> start", "<== start",
                                "==> health check", "<== health check",
                                "done restored from backup " + id}));
  EXPECT_TRUE(TimedStages(ev).empty());  // a restore's stages report no duration
  // The order is part of the contract. Both services are down before the unit is deployed; the
  // reload follows the deploy, because systemd goes on using the unit it has loaded until told to
  // read the files again; and Gitea is up before the runner that talks to it.
  EXPECT_EQ(h.units->calls, (std::vector<std::string>{
                                "Stop gitea.service", "Stop gitea-runner.service",
                                "DeployUnit gitea-runner.service", "DaemonReload",
                                "Start gitea.service", "Start gitea-runner.service"}));
  EXPECT_EQ(hostState(h), before);
  EXPECT_EQ(h.backupsOnDisk(), std::vector<std::string>{id});  // no safety directory left
  if (isRoot()) {
    struct stat st {};
    ASSERT_EQ(::stat(h.paths.Config.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
}

// custom/ as Gitea's account and root share it: git's own files, a key of
// root's alone and a file git may only read.
constexpr uint32_t kGit = 1234, kGitGroup = 5678;
// Expects Gitea's custom directory to be planted already, since lchown fails on a name that is not
// there. A failed ASSERT leaves this helper and not the test that called it.
void plantSharedCustom(backupHost& h) {
  h.root.Write("/var/lib/gitea/custom/conf/root.key", "key", 0600);
  h.root.Write("/var/lib/gitea/custom/conf/readable.ini", "ini", 0640);
  const fs::path custom = h.root.Under("/var/lib/gitea/custom");
  // The empty name joined to custom is the directory itself, so the loop covers the root of the
  // tree too. The two files written above are left out, as they get owners of their own below.
  for (const char* rel : {"", "templates", "templates/home.tmpl", "public", "public/robots.txt", "home-link", "conf"}) {
    ASSERT_EQ(::lchown((custom / rel).c_str(), kGit, kGitGroup), 0);
  }
  ASSERT_EQ(::chown((custom / "conf/root.key").c_str(), 0, 0), 0);
  // With mode 0640, owner root and git's group, git reads this file through the group bits and
  // cannot write it. root.key at 0600 gives the group nothing. A restore that lost either owner or
  // group would change who can read or write these files.
  ASSERT_EQ(::chown((custom / "conf/readable.ini").c_str(), 0, kGitGroup), 0);
}

// The backup id as a build that recorded no owners would have written it.
void stripOwners(backupHost& h, const std::string& id) {
  // The ordered parser keeps the manifest's keys in the order they were written, so the edited
  // document differs in what is erased and not in its layout of fields.
  auto doc = nlohmann::ordered_json::parse(readText(h.backupDir(id) / "manifest.json"));
  // Drops the per-entry list and leaves each item's own uid and gid in place. That is why a
  // restore of such a backup still knows the account for custom itself. Erasing a key an item does
  // not have does nothing.
  for (auto& f : doc["files"]) f.erase("entries");
  h.root.Write("/var/lib/hovrel/backups/" + id + "/manifest.json", doc.dump(2));
}

// A backup of Gitea with a shared custom/, as a build that recorded no
// owners would have taken it.
std::string legacyBackup(backupHost& h) {
  h.plantGitea();
  // Shared owners are set before the backup, so the entries that stripOwners removes are the sole
  // record of them. What a restore does afterwards has to come from the item's own owner and the
  // live tree.
  plantSharedCustom(h);
  const std::string id = h.takeBackup();
  stripOwners(h, id);
  return id;
}

// What git did meanwhile: took every entry and opened it to all.
void gitTakesCustom(backupHost& h) {
  const fs::path custom = h.root.Under("/var/lib/gitea/custom");
  for (const auto& e : fs::recursive_directory_iterator(custom)) {
    ASSERT_EQ(::lchown(e.path().c_str(), kGit, kGitGroup), 0);
    // fs::permissions follows links, so on a link it would change the mode of the target, perhaps
    // outside the tree. The custom directory itself is not visited by the loop and keeps its owner
    // and mode.
    if (!fs::is_symlink(e.path())) fs::permissions(e.path(), fs::perms(0777));
  }
}

TEST(Restore, GivesEveryEntryOfCustomBackTheOwnerAndModeItWasBackedUpWith) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  backupHost h;
  h.plantGitea();
  plantSharedCustom(h);
  const fs::path custom = h.root.Under("/var/lib/gitea/custom");
  const auto before = treeState(custom);
  const std::string id = h.takeBackup();
  // JSON has no octal numbers, so the mode 0600 is written as 384, that is 6 times 64. The fields
  // are the path below custom, the mode, the uid and the gid.
  EXPECT_NE(readText(h.backupDir(id) / "manifest.json").find(R"(["conf/root.key", 384, 0, 0])"), std::string::npos);
  gitTakesCustom(h);
  ASSERT_NE(treeState(custom), before);

  auto ev = h.restore(id);

  ASSERT_EQ(Outcome(ev), "restored from backup " + id);
  EXPECT_EQ(treeState(custom), before);
  // With owners recorded there is nothing to guess, so no warning about entries left to root may
  // appear.
  EXPECT_EQ(WarningLines(ev), std::vector<std::string>{});

  // A rollback puts back the owners the entries had before the restore.
  h.root.Write("/var/lib/hovrel/backups/" + id + "/app.ini", "[server]\nHTTP_PORT = broken\n", 0640);
  // The first restore has just put the recorded owners back. Without taking the tree again, the
  // state before the second restore would equal the backup's, and a rollback that did nothing
  // could not be told from one that worked.
  gitTakesCustom(h);
  const auto taken = treeState(custom);
  auto failed = h.restore(id);
  ASSERT_TRUE(Outcome(failed).starts_with("failed: ")) << Outcome(failed);
  EXPECT_EQ(treeState(custom), taken);
}

// A backup from before owners were recorded: git gets again only what it
// held before the restore; all else is root's, said once.
TEST(Restore, ABackupWithoutOwnersGivesTheAccountOnlyWhatItAlreadyOwned) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  backupHost h;
  const std::string id = legacyBackup(h);
  // Before the restore: public/ and its file are gone, templates/ is git's,
  // and root took conf/ and the link.
  const fs::path custom = h.root.Under("/var/lib/gitea/custom");
  // Sets up three kinds of entry for the rule under test: names that are gone, names git still
  // owns with the same content, and names that passed to root after the backup was taken.
  fs::remove_all(custom / "public");
  ASSERT_EQ(::lchown((custom / "conf").c_str(), 0, 0), 0);
  ASSERT_EQ(::lchown((custom / "home-link").c_str(), 0, 0), 0);

  auto ev = h.restore(id);

  ASSERT_EQ(Outcome(ev), "restored from backup " + id);
  // Uses lstat so that home-link reports its own owner and not that of the file it points to.
  auto owner = [&](const char* rel) {
    struct stat st {};
    ::lstat((custom / rel).c_str(), &st);
    return fmt::format("{}:{}", st.st_uid, st.st_gid);
  };
  const std::string git = fmt::format("{}:{}", kGit, kGitGroup);
  // The top of the tree gets the owner recorded for the item itself, which stripOwners leaves in
  // the manifest, so it is not among the entries counted in the warning.
  EXPECT_EQ(owner("."), git);
  EXPECT_EQ(owner("templates"), git);
  EXPECT_EQ(owner("templates/home.tmpl"), git);
  // These are the six entries of the warning below: public and its file no longer existed, conf
  // and home-link were root's by then, and root.key and readable.ini were root's from the start.
  // None was git's just before the restore, so none is given to git.
  for (const char* rel : {"public", "public/robots.txt", "conf", "conf/root.key", "conf/readable.ini", "home-link"}) {
    EXPECT_EQ(owner(rel), "0:0") << rel;
  }
  EXPECT_EQ(WarningLines(ev),
            std::vector<std::string>{fmt::format(
                "backup {} records no owners below {}: 6 entries that uid {} did not own before the restore were "
                "left root's",
                id, custom.string(), kGit)});
}

// The names in Gitea's custom/ are git's to choose: before a restore of a
// backup that records no owners, git may move root's conf/ away and make a
// conf/root.key of its own. Owning that name before the restore gives git
// nothing: only a file it held with the very bytes restored is git's again.
TEST(Restore, ALegacyRestoreGivesNoFileToANameTheAccountPlanted) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  backupHost h;
  const std::string id = legacyBackup(h);
  const fs::path custom = h.root.Under("/var/lib/gitea/custom");
  // The key's text is read before the rename, because afterwards the same path names the planted
  // file and not root's.
  const std::string secret = readText(custom / "conf/root.key");
  fs::rename(custom / "conf", custom / "conf.roots");
  ASSERT_EQ(::mkdir((custom / "conf").c_str(), 0755), 0);
  h.root.Write("/var/lib/gitea/custom/conf/root.key", "", 0600);
  // Directory and file now belong to git under the very names the backup holds. A restore that
  // judged by path and earlier owner alone would hand the restored key to git here.
  for (const char* rel : {"conf", "conf/root.key"}) {
    ASSERT_EQ(::lchown((custom / rel).c_str(), kGit, kGitGroup), 0) << rel;
  }

  auto ev = h.restore(id);

  ASSERT_EQ(Outcome(ev), "restored from backup " + id);
  struct stat st {};
  ASSERT_EQ(::lstat((custom / "conf/root.key").c_str(), &st), 0);
  EXPECT_EQ(fmt::format("{}:{}", st.st_uid, st.st_gid), "0:0") << "git got root's key";
  EXPECT_EQ(readText(custom / "conf/root.key"), secret);
  // The counterpart of the key: a file git held untouched has the same bytes as the saved copy, so
  // it goes back to git. Without this check, a restore that gave everything to root would pass.
  ASSERT_EQ(::lstat((custom / "templates/home.tmpl").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kGit) << "a file git held with the same bytes is git's again";
}

// The whole host on a 64 MiB disk: a 10 GiB sparse file in custom/ is
// backed up, saved in the restore's safety snapshot and restored, each copy
// in the little room its data takes; one that ends in a hole comes back as
// long as it was.
TEST(Restore, ASparseFileInCustomBacksUpAndRestoresInLittleSpace) {
  if (!testkit::RunsAsRoot("a backup on a small file system of the test's own")) GTEST_SKIP() << "needs root";
  using testkit::SparseEnd;
  // The two endings need different handling. A copy that writes just the data regions finishes at
  // the right length when data comes last, but with a hole at the end nothing is written there and
  // the length has to be set on its own.
  const std::pair<std::string, SparseEnd> files[] = {{"big.bin", SparseEnd::Data},
                                                     {"ends-in-hole.bin", SparseEnd::Hole}};
  backupHost h;
  // 64 << 20 is 67,108,864 bytes. One copy of a 10 GiB file with its holes filled in would run out
  // of space at once, so success shows that the backup, the safety copy and the restored tree
  // stayed sparse. Planting happens inside the callback so that the files land on the small disk.
  const std::string problem = testkit::OnSmallDisk(h.root.path(), 64 << 20, [&] {
    h.plantGitea();
    const fs::path custom = h.root.Under("/var/lib/gitea/custom");
    for (const auto& [name, end] : files) testkit::MakeSparseFile(custom / name, end);
    const std::string id = h.takeBackup();
    ASSERT_FALSE(id.empty());
    for (const auto& [name, end] : files) {
      EXPECT_EQ(testkit::SparseFileProblems(h.backupDir(id) / "custom" / name, end), "") << name;
    }
    // Written after the backup, so that its absence at the end proves the tree was really
    // replaced. The big files alone would look right even if the restore had left custom as it
    // was.
    h.root.Write("/var/lib/gitea/custom/added.txt", "new");

    auto ev = h.restore(id);

    EXPECT_EQ(Outcome(ev), "restored from backup " + id) << testkit::EventText(ev);
    for (const auto& [name, end] : files) EXPECT_EQ(testkit::SparseFileProblems(custom / name, end), "") << name;
    EXPECT_FALSE(fs::exists(h.root.Under("/var/lib/gitea/custom/added.txt")));
  });
  ASSERT_EQ(problem, "");
}

// A rollback aims at the host as it stood just before the restore, not at the backup. The state is
// therefore recorded after the changes, when app.ini holds port 3999, and the broken app.ini the
// restore wrote must be gone again.
TEST(Restore, AFailedHealthCheckPutsThePreRestoreStateBack) {
  backupHost h;
  std::string id = backedUpHost(h);
  // A backup whose app.ini keeps Gitea from answering.
  h.root.Write("/var/lib/hovrel/backups/" + id + "/app.ini", "[server]\nHTTP_PORT = broken\n", 0640);
  changeEverything(h);
  auto before = hostState(h);

  auto ev = h.restore(id);
  auto lines = EventLines(ev);
  // The comparison below steps back four places from the end, which is valid only for a list at
  // least that long. ASSERT stops the test before the iterator would leave the list.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
            (std::vector<std::string>{
                "==> health check", "warn restored Gitea did not become healthy — rolling back",
                "warn rolling back to pre-restore state",
                "failed core: post-restore health check failed: core: ping timed out after 60s: 503 "
                "Service Unavailable (rolled back to pre-restore state)"}));
  EXPECT_EQ(hostState(h), before);  // custom's added file back, .runner gone again, modes and owners
  EXPECT_TRUE(h.units->Unit("gitea.service").Active);
  // A crash-looped unit would refuse the restart until its failed state is cleared.
  auto& calls = h.units->calls;
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()),
            (std::vector<std::string>{"ResetFailed gitea.service", "Restart gitea.service",
                                      "ResetFailed gitea-runner.service", "Restart gitea-runner.service"}));
  // The safety copy stays, unlisted.
  EXPECT_EQ(h.backupsOnDisk().size(), 2u);
  auto list = h.core()->ListBackups();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 1u);
}

// The items in a backup decide which services are touched and which stages run. The runner's half
// also shows that a failure to stop or start the runner is a warning and the restore goes on,
// whereas the same failure for Gitea ends a restore.
TEST(Restore, OnlyTheServicesOfTheBackup) {
  {
    SCOPED_TRACE("runner only");
    backupHost h;
    h.plantRunner();
    std::string id = h.takeBackup();
    h.units->calls.clear();
    h.units->failing = {"Stop gitea-runner.service", "Start gitea-runner.service"};
    auto ev = h.restore(id);
    // With no Gitea item there is nothing to bring up or wait for, so neither the start nor the
    // health check stage is announced. The runner is started again without a stage of its own.
    EXPECT_EQ(StagesStarted(ev),
              (std::vector<std::string>{"load backup", "safety snapshot", "stop", "restore files"}));
    EXPECT_EQ(LogLines(ev),
              std::vector<std::string>{"no Gitea items in this backup — leaving gitea.service untouched"});
    EXPECT_EQ(WarningLines(ev),
              (std::vector<std::string>{
                  "runner: stopping gitea-runner.service failed, continuing: systemd: Stop "
                  "gitea-runner.service: job failed",
                  "runner: starting gitea-runner.service failed, continuing: systemd: Start "
                  "gitea-runner.service: job failed"}));
    EXPECT_EQ(Outcome(ev), "restored from backup " + id);
    // The failed stop does not keep the unit from being deployed and reloaded, and the start is
    // still attempted after it.
    EXPECT_EQ(h.units->calls, (std::vector<std::string>{"Stop gitea-runner.service",
                                                        "DeployUnit gitea-runner.service", "DaemonReload",
                                                        "Start gitea-runner.service"}));
    EXPECT_EQ(h.prober->pings, 0);
  }
  {
    SCOPED_TRACE("Gitea only");
    backupHost h;
    h.plantGitea();
    std::string id = h.takeBackup();
    h.units->calls.clear();
    auto ev = h.restore(id);
    EXPECT_EQ(Outcome(ev), "restored from backup " + id);
    // No reload appears between the two calls, because this backup holds no unit for the service
    // manager to read again.
    EXPECT_EQ(h.units->calls, (std::vector<std::string>{"Stop gitea.service", "Start gitea.service"}));
  }
}

TEST(Restore, FailuresAfterTheFirstWriteRollBack) {
  {
    SCOPED_TRACE("a destination that did not exist is removed; the start failed");
    backupHost h;
    std::string id = backedUpHost(h);
    // Removed after the backup, so the restore creates this file and the rollback has to delete it
    // again. Leaving it in place would be a trace of a restore that did not succeed.
    fs::remove(h.paths.Secrets);
    auto before = hostState(h);
    // The entry blocks one kind of call. The rollback brings Gitea back with a restart, which is a
    // different call and goes through, so the host can be put back in full.
    h.units->failing = {"Start gitea.service"};
    auto ev = h.restore(id);
    EXPECT_EQ(Outcome(ev),
              "failed: core: starting gitea.service: systemd: Start gitea.service: job failed (rolled back "
              "to pre-restore state)");
    EXPECT_EQ(WarningLines(ev), std::vector<std::string>{"rolling back to pre-restore state"});
    EXPECT_EQ(hostState(h), before);
    EXPECT_FALSE(fs::exists(h.paths.Secrets));
  }
  {
    SCOPED_TRACE("a unit that cannot be written, back or forth");
    backupHost h;
    std::string id = backedUpHost(h);
    auto before = hostState(h);
    // Makes the same call fail in the restore and again in the rollback, so the unit counts as not
    // put back.
    h.units->failing = {"DeployUnit gitea-runner.service"};
    auto ev = h.restore(id);
    const std::vector<std::string> disk = h.backupsOnDisk();
    ASSERT_EQ(disk.size(), 2u);
    // The run picks the safety copy's name itself, so it is found by elimination: of the two
    // directories on disk, it is the one that is not the backup.
    const std::string safety = h.backupDir(disk[0] == id ? disk[1] : disk[0]);
    EXPECT_EQ(Outcome(ev),
              "failed: core: deploying gitea-runner.service: systemd: DeployUnit gitea-runner.service: job "
              "failed (rollback incomplete: gitea-runner.service not put back — the pre-restore state is kept in " +
                  safety + ")");
    EXPECT_EQ(WarningLines(ev),
              (std::vector<std::string>{"rolling back to pre-restore state",
                                        "rollback: restoring gitea-runner.service: deploying "
                                        "gitea-runner.service: systemd: DeployUnit gitea-runner.service: "
                                        "job failed"}));
    // Both attempts to write the unit failed before changing it, so the host does match its
    // earlier state. The outcome still reports the rollback as incomplete, since it goes by what
    // the rollback managed to do.
    EXPECT_EQ(hostState(h), before);
  }
  {
    SCOPED_TRACE("a runner unit that was absent is removed, then the restart fails");
    backupHost h;
    std::string id = backedUpHost(h);
    // The unit is absent before the restore, which deploys it. The rollback then removes it and
    // tries to restart a unit that no longer exists, and that failure ends up as a warning.
    h.units->Unit("gitea-runner.service").File.reset();
    h.units->Unit("gitea-runner.service").Active = false;
    h.units->failing = {"Start gitea.service"};
    h.units->calls.clear();
    auto ev = h.restore(id);
    EXPECT_FALSE(h.units->Unit("gitea-runner.service").File.has_value());
    EXPECT_EQ(WarningLines(ev),
              (std::vector<std::string>{"rolling back to pre-restore state",
                                        "rollback: restarting gitea-runner.service: systemd: Unit "
                                        "gitea-runner.service not found."}));
    auto& c = h.units->calls;
    // Looks for the removal and then for the reload right behind it. Without the reload, systemd
    // would keep the removed unit loaded.
    auto removed = std::find(c.begin(), c.end(), "RemoveUnit gitea-runner.service");
    ASSERT_NE(removed, c.end());
    EXPECT_EQ(*(removed + 1), "DaemonReload");
  }
}

// Each put-back failing in turn: the Failed names what the rollback left and
// where the pre-restore state is kept, and Gitea starts again only on the
// executable and app.ini it had.
TEST(Restore, AFailedPutBackIsNamedAndNeverCalledARollback) {
  struct Case {
    std::string item;  // the saved copy that is gone when the rollback needs it
    bool giteaLeftStopped;
  };
  const Case cases[] = {
      {"gitea", true},   {"app.ini", true},     {"secrets.ini", false},
      {"custom", false}, {"config.yaml", false}, {"gitea-runner.service", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    backupHost h;
    std::string id = backedUpHost(h);
    changeEverything(h);
    fs::remove(h.paths.Secrets);
    // changeEverything leaves secrets.ini alone, so it gets a later text of its own here. The
    // checks at the end look for this text to show that the rollback put the file back.
    h.root.Write("/etc/gitea/secrets.ini", "SECRET_KEY = s3cret\nINTERNAL_TOKEN = later\n", 0600);
    const std::string liveConfig = readText(h.paths.Config);
    // A backup whose app.ini keeps Gitea from answering.
    h.root.Write("/var/lib/hovrel/backups/" + id + "/app.ini", "[server]\nHTTP_PORT = broken\n", 0640);
    std::string safety, dest;
    // The ping happens in the health check, after the files are written and before the rollback
    // begins. Removing the saved copy any earlier could make the safety snapshot or the restore
    // itself behave differently.
    h.prober->onPing = [&] {
      for (const std::string& e : h.backupsOnDisk()) {
        if (e != id) safety = h.backupDir(e);
      }
      ASSERT_FALSE(safety.empty());
      auto m = decodeManifest(readText(h.backupDir(id) / "manifest.json"));
      ASSERT_TRUE(m);
      for (const backupFile& f : m->Files) {
        // The outcome names an item by its destination, so that is looked up in the manifest. For
        // a file this is a full path, for the unit its bare name.
        if (f.Name == c.item) dest = f.Dest;
      }
      // remove_all returns how many entries it removed, so a count above zero proves the copy was
      // there under the item's name. A plain success would also be returned for a path that does
      // not exist.
      ASSERT_TRUE(fs::remove_all(fs::path(safety) / c.item) > 0);
    };
    h.units->calls.clear();
    auto ev = h.restore(id);
    ASSERT_FALSE(dest.empty());
    EXPECT_EQ(Outcome(ev), fmt::format("failed: core: post-restore health check failed: core: ping timed out after "
                                       "60s: 503 Service Unavailable (rollback incomplete: {} not put back{} — the "
                                       "pre-restore state is kept in {})",
                                       dest, c.giteaLeftStopped ? ", gitea.service left stopped" : "", safety));
    auto warnings = WarningLines(ev);
    // The first two warnings are the failed health check and the start of the rollback, so the
    // third is the one about this item. An exact count also shows that no other item had trouble.
    ASSERT_EQ(warnings.size(), 3u) << ::testing::PrintToString(warnings);
    EXPECT_THAT(warnings[2], ::testing::StartsWith("rollback: restoring " + dest + ": "));
    EXPECT_TRUE(fs::is_directory(safety));
    EXPECT_EQ(h.units->Unit("gitea.service").Active, !c.giteaLeftStopped);
    // The runner is restarted last even when Gitea is left stopped: one service staying down does
    // not hold back the other.
    EXPECT_EQ(h.units->calls.back(), "Restart gitea-runner.service");
    if (c.giteaLeftStopped) {
      EXPECT_TRUE(Contains(h.units->calls, "Stop gitea.service"));
      EXPECT_FALSE(Contains(h.units->calls, "Restart gitea.service"));
    }
    // Every other item is back.
    if (c.item != "app.ini") {
      EXPECT_EQ(readText(h.paths.Config), liveConfig);
    }
    if (c.item != "secrets.ini") {
      EXPECT_EQ(readText(h.paths.Secrets), "SECRET_KEY = s3cret\nINTERNAL_TOKEN = later\n");
    }
    if (c.item != "custom") {
      EXPECT_TRUE(fs::exists(h.root.Under("/var/lib/gitea/custom/added.txt")));
    }
  }
  {
    SCOPED_TRACE("a unit that was not there cannot be removed again");
    backupHost h;
    std::string id = backedUpHost(h);
    h.units->Unit("gitea-runner.service").File.reset();
    h.units->Unit("gitea-runner.service").Active = false;
    h.root.Write("/var/lib/hovrel/backups/" + id + "/app.ini", "[server]\nHTTP_PORT = broken\n", 0640);
    // The failure is armed during the ping, so it meets the rollback. The restore deployed a unit
    // the host did not have, and undoing that takes a removal, which now fails.
    h.prober->onPing = [&] { h.units->failing.insert("RemoveUnit gitea-runner.service"); };
    auto ev = h.restore(id);
    EXPECT_THAT(Outcome(ev), ::testing::HasSubstr("(rollback incomplete: gitea-runner.service not put back — the "
                                                  "pre-restore state is kept in "));
    EXPECT_TRUE(Contains(WarningLines(ev), "rollback: removing unit gitea-runner.service: systemd: RemoveUnit "
                                           "gitea-runner.service: job failed"))
        << ::testing::PrintToString(WarningLines(ev));
    EXPECT_TRUE(h.units->Unit("gitea.service").Active);
  }
}

// A file written after the restore wrote it (Gitea's own write, or an edit
// by hand, while the health check fails) is not the rollback's to replace:
// it is left, said, and named as not put back; with app.ini left so, Gitea
// stays stopped rather than start on a mix.
TEST(Restore, AFileWrittenSinceTheRestoreIsLeftAndNamed) {
  struct Case {
    std::string item;
    bool giteaLeftStopped;
  };
  for (const Case& c : {Case{"app.ini", true}, Case{"secrets.ini", false}}) {
    SCOPED_TRACE(c.item);
    backupHost h;
    std::string id = backedUpHost(h);
    changeEverything(h);
    h.root.Write("/var/lib/hovrel/backups/" + id + "/app.ini", "[server]\nHTTP_PORT = broken\n", 0640);
    const std::string dest = c.item == "app.ini" ? h.paths.Config : h.paths.Secrets;
    // For app.ini this is the restored text with one more line, so even a small later edit must be
    // noticed. The port stays broken so that the health check goes on failing and the rollback is
    // reached.
    const std::string written = "[server]\nHTTP_PORT = broken\n; written since the restore\n";
    // The root's Write helper takes paths below the temporary root, while dest is the full path,
    // so it is made relative first. The write falls between the restore's own write and the
    // rollback.
    h.prober->onPing = [&] { h.root.Write(fs::relative(dest, h.root.path()).string(), written, 0640); };
    auto ev = h.restore(id);
    EXPECT_THAT(Outcome(ev), ::testing::HasSubstr(fmt::format(
                                 "(rollback incomplete: {} not put back{} — the pre-restore state is kept in ", dest,
                                 c.giteaLeftStopped ? ", gitea.service left stopped" : "")));
    EXPECT_TRUE(Contains(WarningLines(ev), "rollback: left " + dest + " as it is: it no longer holds what this run wrote"))
        << ::testing::PrintToString(WarningLines(ev));
    EXPECT_EQ(readText(dest), written);
    EXPECT_EQ(h.units->Unit("gitea.service").Active, !c.giteaLeftStopped);
  }
}

// Runs an action at the end of one stage, as the host changes under a run.
class atStageEnd final : public StageHook {
 public:
  atStageEnd(std::string stage, std::function<void()> act) : stage_(std::move(stage)), act_(std::move(act)) {}
  // Returning no error lets the stage end normally, so whatever fails afterwards comes from the
  // changed host and not from the hook. The action runs before the next stage can begin.
  std::optional<base::Error> At(std::string_view stage, StagePoint point, bool) override {
    if (stage == stage_ && point == StagePoint::End) act_();
    return std::nullopt;
  }

 private:
  std::string stage_;
  std::function<void()> act_;
};

// The item that failed was left as it was, and the items after it were
// never reached: the rollback puts back only what the restore wrote.
TEST(Restore, TheRollbackPutsBackOnlyWhatTheRestoreReached) {
  backupHost h;
  std::string id = backedUpHost(h);
  // The runner's directory becomes a file once the services are down: its
  // first item can be written neither way, and would fail the rollback too.
  auto hook = std::make_shared<atStageEnd>("stop", [&] {
    // By the end of the stop, the safety snapshot has already read the runner's directory without
    // trouble, so the failure falls in the restore of files. Done before the run, the same change
    // would be met by the snapshot instead.
    fs::remove_all(h.root.Under("/var/lib/gitea-runner"));
    h.root.Write("/var/lib/gitea-runner", "in the way", 0644);
  });
  h.units->calls.clear();
  auto ev = h.restore(id, Context::Background(), hook);
  const std::string dir = h.root.Under("/var/lib/gitea-runner").string();
  EXPECT_EQ(Outcome(ev), fmt::format("failed: core: creating {0}: mkdir {0}: not a directory (rolled back to "
                                     "pre-restore state)",
                                     dir));
  // A single warning means the rollback did not try to put back the item that failed. Such an
  // attempt would hit the same obstacle, add a warning and turn the outcome into an incomplete
  // rollback.
  EXPECT_EQ(WarningLines(ev), std::vector<std::string>{"rolling back to pre-restore state"});
  // The unit comes after the runner's files, so the run broke off before reaching it and the
  // rollback had nothing to undo there.
  EXPECT_FALSE(Contains(h.units->calls, "DeployUnit gitea-runner.service"));
  EXPECT_TRUE(h.units->Unit("gitea.service").Active);
  EXPECT_EQ(readText(h.paths.Config), "[server]\nHTTP_PORT = 3000\n");
}

// Gitea refusing to stop ends the run before the first write, so the outcome carries no rollback
// note and no warnings appear. The safety copy was taken by then and stays on disk.
TEST(Restore, StoppingGiteaFailsBeforeAnyChange) {
  backupHost h;
  std::string id = backedUpHost(h);
  changeEverything(h);
  auto before = hostState(h);
  h.units->failing = {"Stop gitea.service"};
  auto ev = h.restore(id);
  EXPECT_EQ(Outcome(ev), "failed: core: stopping gitea.service: systemd: Stop gitea.service: job failed");
  EXPECT_TRUE(WarningLines(ev).empty());
  h.units->calls.clear();
  EXPECT_EQ(hostState(h), before);
  EXPECT_EQ(h.backupsOnDisk().size(), 2u);  // the safety copy is kept
}

TEST(Restore, ACancelDuringTheHealthCheckStillRestartsGitea) {
  backupHost h;
  std::string id = backedUpHost(h);
  h.root.Write("/var/lib/hovrel/backups/" + id + "/app.ini", "[server]\nHTTP_PORT = broken\n", 0640);
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  // Cancels the run's own context from inside the ping. A rollback that reused this context would
  // have its restarts cancelled too, and Gitea would stay down.
  h.prober->onPing = cancel;
  auto ev = h.restore(id, ctx);
  EXPECT_TRUE(Outcome(ev).starts_with("failed: core: post-restore health check failed")) << Outcome(ev);
  // The rollback's restarts ran under a context of their own.
  EXPECT_EQ(WarningLines(ev), (std::vector<std::string>{"restored Gitea did not become healthy — rolling back",
                                                        "rolling back to pre-restore state"}));
  EXPECT_TRUE(h.units->Unit("gitea.service").Active);
  EXPECT_EQ(readText(h.paths.Config), "[server]\nHTTP_PORT = 3000\n");
}

TEST(Restore, LeftoverTemporaryNamesAndLinks) {
  backupHost h;
  std::string id = backedUpHost(h);
  h.root.Write("/victim", "untouched", 0600);
  if (isRoot()) {
    // An owner that is neither root nor git, so a chown that followed one of the links to this
    // file would show whichever of the two it applied.
    ASSERT_EQ(::chown(h.root.Under("/victim").c_str(), 4321, 4321), 0);
  }
  // A link in custom to a file outside it, captured as a link.
  fs::create_symlink(h.root.Under("/victim"), h.root.Under("/var/lib/gitea/custom/outside"));
  if (isRoot()) {
    // Git's link: the restore gives it back to git, and its target nothing.
    ASSERT_EQ(::lchown(h.root.Under("/var/lib/gitea/custom/outside").c_str(), 1234, 5678), 0);
  }
  // A second backup, so that the link just added to custom is part of it; the first id is dropped.
  // The leftovers below are planted afterwards and so are not in the backup.
  id = h.takeBackup();
  // Leftovers of an interrupted run: a link to the victim and a plain file.
  fs::create_symlink(h.root.Under("/victim"), h.paths.Config + ".hovrel-restore.tmp");
  h.root.Write("/etc/gitea/secrets.ini.hovrel-restore.tmp", "stale");

  auto ev = h.restore(id);
  ASSERT_EQ(Outcome(ev), "restored from backup " + id);
  EXPECT_EQ(readText(h.root.Under("/victim")), "untouched");
  // symlink_status looks at the name itself. A plain exists would follow a link, and one whose
  // target is missing would pass as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(h.paths.Config + ".hovrel-restore.tmp")));
  EXPECT_FALSE(fs::exists(h.paths.Secrets + ".hovrel-restore.tmp"));
  // Had the temporary link been reused and renamed into place, app.ini would now be a link to the
  // victim, so the type of the file is checked as well as the victim's text.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(h.paths.Config)));
  const fs::path link = h.root.Under("/var/lib/gitea/custom/outside");
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), h.root.Under("/victim"));
  struct stat st {};
  ASSERT_EQ(::stat(h.root.Under("/victim").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (isRoot()) {
    EXPECT_EQ(st.st_uid, 4321u);
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
  }
}

// A backup written by hand: the given manifest and saved copies.
void plantBackup(backupHost& h, const std::string& id, const std::string& manifest) {
  // Writes the manifest alone. Saved copies belong in the same directory under their items' names,
  // and the caller plants those it needs.
  h.root.Write("/var/lib/hovrel/backups/" + id + "/manifest.json", manifest);
}

// A backup is checked as a whole while it is loaded, so one bad item means that no item is
// restored and no service is stopped. The cases share one host, each planting a backup under an id
// of its own.
TEST(Restore, ABadBackupChangesNothing) {
  backupHost h;
  std::string good = backedUpHost(h);
  const fs::path gooddir = h.backupDir(good);
  const std::string goodManifest = readText(gooddir / "manifest.json");
  // Returns a planter that copies the good backup in full and then swaps in the given manifest, so
  // the one thing wrong with it is what the text says. The text is captured by value because the
  // planter runs long after this call has returned.
  auto withManifest = [&](const std::string& text) {
    return [&, text](backupHost& hh, const std::string& id) {
      // copy_symlinks keeps links in the saved custom as links. Followed, they would turn into
      // copies of their targets, and the planted backup would differ from the good one.
      fs::copy(gooddir, hh.backupDir(id), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      hh.root.Write("/var/lib/hovrel/backups/" + id + "/manifest.json", text);
    };
  };
  // Changes the first match in the good manifest, so a case differs from a valid one in a single
  // value. One of them is 4294967296, or 2 to the power of 32, one more than a 32-bit uid can
  // hold. The EXPECT reports a manifest whose wording no longer matches.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string m = goodManifest;
    auto at = m.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return withManifest(m.replace(at, from.size(), to));
  };
  struct Case {
    std::string name;
    std::string id;
    std::function<void(backupHost&, const std::string&)> plant;
    std::string wantErr;  // after "core: "
  };
  // The key and the full path together pick out app.ini's destination. The path alone could also
  // match text elsewhere in the manifest.
  const std::string appDest = "\"dest\": \"" + h.paths.Config + "\"";
  const std::vector<Case> cases = {
      {"an id with a slash", "../backups", [](backupHost&, const std::string&) {},
       "state: invalid backup id \"../backups\""},
      {"an unknown id", "20990101T000000Z-1", [](backupHost&, const std::string&) {},
       "state: backup \"20990101T000000Z-1\" not found"},
      {"no JSON", "b-nojson", withManifest("{\"schema\": 2, \"files\": [{\"name"),
       "decoding manifest of b-nojson: unexpected end of JSON input"},
      {"a number beyond 32 bits", "b-uid", replaced("\"uid\": 0", "\"uid\": 4294967296"),
       "decoding manifest of b-uid: json: cannot unmarshal number 4294967296 into Go struct field "
       "backupManifest.files.uid of type uint32"},
      {"schema 3", "b-schema", replaced("\"schema\": 2", "\"schema\": 3"),
       "backup b-schema uses manifest schema 3 but this hovrel understands 2 — upgrade hovrel to restore it"},
      {"a climbing name", "b-name", replaced("\"name\": \"app.ini\"", "\"name\": \"../../../etc/shadow\""),
       "backup b-name: item 2 (\"../../../etc/shadow\"): the name is not one path element"},
      {"destination /", "b-root", replaced(appDest, "\"dest\": \"/\""),
       "backup b-root: item 2 (\"app.ini\"): the destination is /"},
      {"a destination elsewhere", "b-dest", replaced(appDest, "\"dest\": \"/etc/shadow\""),
       "backup b-dest: item 2 (\"app.ini\"): the destination does not end in the name"},
      {"a unit with a path", "b-unit",
       replaced("\"dest\": \"gitea-runner.service\"", "\"dest\": \"/etc/systemd/system/gitea-runner.service\""),
       "backup b-unit: item 7 (\"gitea-runner.service\"): a unit's destination must be its bare unit name"},
      {"a tree that is not custom", "b-tree",
       replaced(appDest + ",", appDest + ",\n      \"tree\": true,"),
       "backup b-tree: item 2 (\"app.ini\"): only the custom directory can be a tree"},
      {"the app.ini copy a link", "b-link",
       [&](backupHost& hh, const std::string& id) {
         // Starts from an intact copy with the good manifest and then damages one saved file, so
         // the error has to come from checking the saved copies and not the manifest.
         withManifest(goodManifest)(hh, id);
         fs::remove(hh.backupDir(id) / "app.ini");
         fs::create_symlink("/etc/shadow", hh.backupDir(id) / "app.ini");
       },
       "backup b-link: item 2 (\"app.ini\"): the saved copy is not a regular file"},
      {"the config.yaml copy deleted", "b-gone",
       [&](backupHost& hh, const std::string& id) {
         withManifest(goodManifest)(hh, id);
         fs::remove(hh.backupDir(id) / "config.yaml");
       },
       "backup b-gone: item 6 (\"config.yaml\"): saved copy: lstat " +
           h.backupDir("b-gone").string() + "/config.yaml: no such file or directory"},
      {"the custom copy a file", "b-custom",
       [&](backupHost& hh, const std::string& id) {
         withManifest(goodManifest)(hh, id);
         fs::remove_all(hh.backupDir(id) / "custom");
         hh.root.Write("/var/lib/hovrel/backups/" + id + "/custom", "x");
       },
       "backup b-custom: item 4 (\"custom\"): the saved copy is not a directory"},
      {"no items", "b-empty", withManifest(R"({"schema": 2, "files": []})"),
       "backup b-empty: the manifest lists no items"},
      {"manifest.json as an item", "b-self",
       replaced("\"name\": \"app.ini\"", "\"name\": \"manifest.json\""),
       "backup b-self: item 2 (\"manifest.json\"): the name is the manifest's own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant(h, c.id);
    // The key keeper excepted: the keys in play are kept once the lock is
    // taken, before the backup is read, and stay kept.
    auto withoutKeeper = [](std::vector<std::string> tree) {
      std::erase_if(tree, [](const std::string& e) { return e.starts_with("var/lib/hovrel/keys"); });
      return tree;
    };
    // Recorded after planting, since the planted backup is itself a change to the tree. Backups
    // from earlier cases remain and count as part of the state.
    auto before = withoutKeeper(treeState(h.root.path()));
    auto units = h.units->UnitFiles();
    h.units->calls.clear();
    auto ev = h.restore(c.id);
    // The load stage starts and has no end line, and no later stage appears. The refusal therefore
    // comes before the safety snapshot, and no safety directory is made.
    EXPECT_EQ(EventLines(ev), (std::vector<std::string>{"==> load backup", "failed core: " + c.wantErr}));
    EXPECT_EQ(withoutKeeper(treeState(h.root.path())), before);
    EXPECT_EQ(h.units->UnitFiles(), units);
    EXPECT_TRUE(h.units->calls.empty());
  }
}

// If the current state of a destination cannot be read, a rollback could not bring it back, so the
// run stops while nothing has been changed. No service is called, and the unfinished safety copy
// is removed.
TEST(Restore, TheSafetySnapshotReadsEveryDestinationOrStops) {
  struct Case {
    std::string name;
    std::function<std::string(backupHost&)> plant;  // returns the destination planted
    std::string want;                                // after "failed: core: safety snapshot: "; $F the destination
  };
  const std::vector<Case> cases = {
      {"a symlink loop at a destination",
       [](backupHost& h) {
         fs::remove(h.paths.Config);
         // The first link points at a name that was just removed, and the second closes the
         // circle: app.ini leads to app.ini.loop and back. Opening either one fails with the
         // system's error for too many links.
         fs::create_symlink(h.paths.Config + ".loop", h.paths.Config);
         fs::create_symlink(h.paths.Config, h.paths.Config + ".loop");
         return h.paths.Config;
       },
       "open $F: too many levels of symbolic links"},
      {"a FIFO at config.yaml (must not block)",
       [](backupHost& h) {
         const std::string p = h.runnerPaths.WorkDir + "/config.yaml";
         fs::remove(p);
         // Opening a FIFO for reading normally waits until a writer appears, so a snapshot that
         // opened it in the plain way would hang here instead of failing.
         EXPECT_EQ(::mkfifo(p.c_str(), 0644), 0);
         return p;
       },
       "open $F: not a regular file"},
      {"config.yaml beyond the cap",
       [](backupHost& h) {
         // One byte over the cap: the limit in the message is 1048576 bytes, or 1 MiB, and this
         // file has 1048577. A file of exactly the limit would not show whether the boundary is
         // checked.
         return h.root.Write("/var/lib/gitea-runner/config.yaml", std::string(kBackupFileLimit + 1, '#')).string();
       },
       "read $F: file exceeds 1048576 bytes"},
      {"a hard link at secrets.ini",
       [](backupHost& h) {
         h.root.Write("/victim", "untouched", 0600);
         fs::remove(h.paths.Secrets);
         // Both names now lead to one file with a link count of 2, which is the number in the
         // message. Writing to such a file in place would also change it under its other name.
         fs::create_hard_link(h.root.Under("/victim"), h.paths.Secrets);
         return h.paths.Secrets;
       },
       "open $F: file has 2 hard links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backupHost h;
    std::string id = backedUpHost(h);
    const std::string dest = c.plant(h);
    auto before = hostState(h);
    h.units->calls.clear();
    auto ev = h.restore(id);
    std::string want = c.want;
    // The placeholder is two characters long and stands for the destination, which is known only
    // once the host with its temporary root exists.
    want.replace(want.find("$F"), 2, dest);
    EXPECT_EQ(Outcome(ev), "failed: core: safety snapshot: " + want);
    EXPECT_EQ(hostState(h), before);
    EXPECT_TRUE(h.units->calls.empty());
    EXPECT_EQ(h.backupsOnDisk(), std::vector<std::string>{id});
  }
  {
    SCOPED_TRACE("a runner unit on a host that cannot read units");
    backupHost h(/*inspector=*/false);
    h.root.Write("/var/lib/hovrel/backups/b1/gitea-runner.service", kRunnerUnitText);
    // Mode 420 is 0644 in decimal: 384 for the owner's bits, 32 for the group's and 4 for the
    // others'. The sole item is a unit, so the snapshot has to ask the service backend for its
    // current text.
    plantBackup(h, "b1",
                R"({"schema": 2, "files": [{"name": "gitea-runner.service", "dest": "gitea-runner.service",)"
                R"( "mode": 420, "runner": true, "unit": true}]})");
    auto ev = h.restore("b1");
    EXPECT_EQ(Outcome(ev),
              "failed: core: safety snapshot: core: reading gitea-runner.service: the active service backend "
              "does not support unit introspection");
    EXPECT_TRUE(h.units->calls.empty());
    EXPECT_EQ(h.backupsOnDisk(), std::vector<std::string>{"b1"});
  }
}

TEST(Restore, OlderSchemasAndModesBeyondPermissionBits) {
  backupHost h;
  h.root.Write("/var/lib/hovrel/backups/b1/secrets.ini", "K = v\n", 0600);
  const std::string dest = h.root.Under("/etc/gitea/secrets.ini").string();
  // The manifest has no schema field and is still accepted. The mode 04755 is printed in decimal
  // as 2541, which is 2048 for the set-uid bit plus 493 for 0755, and just the 0755 may reach the
  // file. The process's own ids are used so that the test also works without root.
  plantBackup(h, "b1",
              fmt::format(R"({{"files": [{{"name": "secrets.ini", "dest": "{}", "mode": {}, "uid": {}, "gid": {}}}]}})",
                          dest, 04755, ::geteuid(), ::getegid()));
  // secrets.ini belongs to Gitea, so this restore also starts gitea.service. No Gitea was planted
  // on this host, so the fake is given a unit file for it.
  h.units->Unit("gitea.service").File = "[Service]\n";
  auto ev = h.restore("b1");
  ASSERT_EQ(Outcome(ev), "restored from backup b1");
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // no set-uid bit from a manifest
  EXPECT_EQ(readText(dest), "K = v\n");
}

TEST(RestoreFile, NeverThroughALink) {
  testkit::TempDir d;
  d.Write("saved/src", "data", 0644);
  d.Write("victim", "keep", 0600);
  fs::create_symlink(d.Path("saved/src"), d.Path("saved/link"));
  ASSERT_EQ(::mkfifo(d.Path("saved/fifo").c_str(), 0644), 0);
  // The owner is the process itself, so the chown to these ids succeeds without root. The mode
  // 0640 differs from the saved file's 0644, which shows that the mode comes from these attributes
  // and not from the source.
  const itemAttrs a{.Mode = 0640, .UID = static_cast<uint32_t>(::geteuid()),
                    .GID = static_cast<uint32_t>(::getegid())};
  const std::string dest = d.Path("host/out").string();
  struct Case {
    std::string name;
    std::string src;
    std::string want;
  };
  const std::string link = d.Path("saved/link").string(), fifo = d.Path("saved/fifo").string();
  const std::vector<Case> cases = {
      {"a saved copy that is a link", "saved/link",
       "opening " + link + ": open " + link + ": too many levels of symbolic links"},
      {"a saved copy that is a FIFO (must not block)", "saved/fifo",
       "opening " + fifo + ": open " + fifo + ": not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = restoreFile(d.Path(c.src), dest, a);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), c.want);
    // A bad source has to be refused before output appears: neither the destination nor the
    // temporary file beside it may be left.
    EXPECT_FALSE(d.Exists("host/out"));
    EXPECT_FALSE(d.Exists("host/out.hovrel-restore.tmp"));
  }
  // A link and a directory of links left at the temporary name go; the
  // file is written beside them, never through them.
  fs::create_symlink(d.Path("victim"), d.Path("host/out.hovrel-restore.tmp"));
  // The destination itself is a link as well. The finished file takes the place of the link, so
  // the victim it points to keeps its text and mode.
  fs::create_symlink(d.Path("victim"), d.Path("host/out"));
  auto s = restoreFile(d.Path("saved/src"), dest, a);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(d.Read("host/out"), "data");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(d.Path("host/out"))));
  EXPECT_EQ(d.Mode("host/out"), 0640u);
  EXPECT_EQ(d.Read("victim"), "keep");
  EXPECT_EQ(d.Mode("victim"), 0600u);
  // The parent directory was made for it, as mkdir -p would.
  EXPECT_EQ(d.Mode("host"), 0755u);
}

// What the service account could do to the restore's destinations: plant
// something before the files are written, or swap a directory for a link
// while the restore walks it. Whatever it does, nothing outside the
// destinations is created, changed or chowned, and what the restore writes
// lands below the directories it holds.
TEST(Restore, PlantedAndSwappedDestinations) {
  struct Case {
    std::string name;
    // Runs as gitea.service stops: after the safety snapshot, before the
    // first write.
    std::function<void(backupHost&)> plant;
    // The directory (relative to the temporary root, $ID the backup's id)
    // whose listing by the restore triggers swap; empty: none.
    std::string at;
    std::function<void(backupHost&)> swap;
    std::string want;  // the outcome; $ROOT the temporary root
    // A file of custom where it ends up (relative to the root), and its
    // content: the backup's home.tmpl after a restore, the file added after
    // the backup after a rollback.
    std::string file;
    std::string content;
  };
  const std::string custom = "/var/lib/gitea/custom";
  // Renames a directory away and leaves a link to the outside directory in
  // its place.
  auto linkOut = [](std::string rel) {
    return [rel](backupHost& h) {
      const fs::path p = h.root.Under(rel);
      // The directory keeps its identity when it is renamed. A restore that holds it open goes on
      // writing into the .away directory, whereas one that looked the path up again would follow
      // the link to the outside.
      fs::rename(p, p.string() + ".away");
      fs::create_symlink(h.root.Under("/outside"), p);
    };
  };
  auto plantAtConfig = [](std::function<void(backupHost&, const std::string&)> f) {
    return [f](backupHost& h) { f(h, h.paths.Config); };
  };
  const std::string ok = "restored from backup $ID";
  // The file followed through most cases, with the text it has in the backup. The file planted
  // outside under the same relative name says something else, so a mix-up of the two would show.
  const std::string home = custom + "/templates/home.tmpl", homeText = "<h1>home</h1>\n";
  const std::vector<Case> cases = {
      {"custom a link to a directory outside", linkOut(custom), "", nullptr, ok, home, homeText},
      {"a directory in custom a link outside", linkOut(custom + "/templates"), "", nullptr, ok, home, homeText},
      {"Gitea's data directory a link outside", linkOut("/var/lib/gitea"), "", nullptr,
       "failed: core: creating $ROOT/var/lib/gitea: mkdir $ROOT/var/lib/gitea: too many levels of symbolic "
       "links (rolled back to pre-restore state)",
       "/var/lib/gitea.away/custom/added.txt", "new"},
      {"app.ini a link to the victim", plantAtConfig([](backupHost& h, const std::string& p) {
         fs::remove(p);
         fs::create_symlink(h.root.Under("/outside/victim"), p);
       }),
       "", nullptr, ok, home, homeText},
      {"app.ini a hard link to the victim", plantAtConfig([](backupHost& h, const std::string& p) {
         fs::remove(p);
         fs::create_hard_link(h.root.Under("/outside/victim"), p);
       }),
       "", nullptr, ok, home, homeText},
      {"a directory of links at app.ini's temporary name",
       plantAtConfig([](backupHost& h, const std::string& p) {
         fs::create_directories(p + ".hovrel-restore.tmp");
         fs::create_symlink(h.root.Under("/outside/victim"), p + ".hovrel-restore.tmp/x");
         fs::create_symlink(h.root.Under("/outside"), p + ".hovrel-restore.tmp/d");
       }),
       "", nullptr, ok, home, homeText},
      {"custom swapped for a link while it is filled", nullptr, "/var/lib/hovrel/backups/$ID/custom",
       linkOut(custom), ok, custom + ".away/templates/home.tmpl", homeText},
      {"a directory of custom swapped for a link while it is filled", nullptr,
       "/var/lib/hovrel/backups/$ID/custom/templates", linkOut(custom + "/templates"), ok,
       custom + "/templates.away/home.tmpl", homeText},
      {"custom swapped for a link while it is cleared", nullptr, custom, linkOut(custom),
       "failed: core: clearing $ROOT" + custom + ": unlinkat $ROOT" + custom +
           ": not a directory (rolled back to pre-restore state)",
       custom + "/added.txt", "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backupHost h;
    std::string id = backedUpHost(h);
    // Fills in values that exist only once the host is built: the backup's id and the temporary
    // root. The dollar sign is escaped because in a pattern it would mean the end of the text.
    auto expand = [&](std::string text) {
      RE2::GlobalReplace(&text, R"(\$ID)", id);
      RE2::GlobalReplace(&text, R"(\$ROOT)", h.root.path().string());
      return text;
    };
    changeEverything(h);
    h.root.Write("/outside/victim", "untouched", 0600);
    h.root.Write("/outside/templates/home.tmpl", "theirs", 0644);
    if (isRoot()) {
      ASSERT_EQ(::chown(h.root.Under("/outside/victim").c_str(), 4321, 4321), 0);
      ASSERT_EQ(::chown(h.root.Under("/outside").c_str(), 4321, 4321), 0);
    }
    // Taken after the owners are set and compared after the run, so a created, changed or chowned
    // entry outside the destinations shows up in it.
    const auto outside = treeState(h.root.Under("/outside"));

    // armed keeps the swap from firing before Gitea stops, for instance while the safety snapshot
    // walks the same custom directory. swapped limits it to one time, since the renamed directory
    // and its link could otherwise be swapped again.
    bool armed = false, swapped = false;
    h.units->onCall = [&](const std::string& call) {
      if (call != "Stop gitea.service") return;
      if (c.plant) c.plant(h);
      armed = true;
    };
    // Cases without a swap get an empty path, which matches no directory the restore lists, so
    // their empty callback is not called.
    const fs::path at = c.at.empty() ? fs::path() : h.root.Under(expand(c.at));
    base::detail::SetTreeHookForTesting([&](const fs::path& dir) {
      if (!armed || swapped || dir != at) return;
      swapped = true;
      c.swap(h);
    });
    auto ev = h.restore(id);
    // The hook captures locals of this loop by reference, so it is taken out before they go out of
    // scope and before the checks below walk directories of their own.
    base::detail::SetTreeHookForTesting(nullptr);

    EXPECT_EQ(Outcome(ev), expand(c.want));
    // Makes sure that the swap took place when the case has one. If the restore did not list that
    // directory, the other checks could pass without having tested anything.
    EXPECT_EQ(swapped, c.swap != nullptr);
    EXPECT_EQ(treeState(h.root.Under("/outside")), outside);
    EXPECT_EQ(readText(h.root.Under(c.file)), c.content);
    if (isRoot()) {
      struct stat st {};
      ASSERT_EQ(::lstat(h.root.Under(c.file).c_str(), &st), 0);
      // The followed file is git's after a restore and after a rollback alike, since
      // changeEverything gives the added file to the same account.
      EXPECT_EQ(st.st_uid, 1234u);
    }
    // The template's text marks the cases in which the restore went through. There app.ini must be
    // a regular file with the backup's port, even where a link or a hard link was planted in its
    // place.
    if (c.content == homeText) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(h.paths.Config)));
      EXPECT_EQ(readText(h.paths.Config), "[server]\nHTTP_PORT = 3000\n");
    }
  }
}

TEST(RestoreTree, ALinkedRootIsRecreatedAndNotReModed) {
  testkit::TempDir d;
  fs::create_directories(d.Path("saved"));
  // The saved tree's own root is a link to the real root directory. Following it while applying
  // mode 0700 or the owner would change the machine that runs the test, so the link must be made
  // again as a link and its target left alone.
  fs::create_symlink("/", d.Path("saved/custom"));
  struct stat before {};
  ASSERT_EQ(::stat("/", &before), 0);
  auto s = restoreTree(d.Path("saved/custom"), d.Path("host/custom").string(),
                       {.Mode = 0700, .UID = static_cast<uint32_t>(::geteuid()),
                        .GID = static_cast<uint32_t>(::getegid())});
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(fs::read_symlink(d.Path("host/custom")), "/");
  struct stat after {};
  ASSERT_EQ(::stat("/", &after), 0);
  // Compares the mode and owner of the real root directory before and after. Under root a wrongly
  // followed link would show here; an unprivileged process would get an error from the call
  // instead, which the check on the result catches.
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
}

}  // namespace
}  // namespace hovrel::core

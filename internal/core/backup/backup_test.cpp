/*
 * Runs configuration backups against a temporary host and checks both what they report and what
 * they leave on disk. Tests plant files and units on a backupHost, drain the events of one backup,
 * and compare the outcome, log and warning lines with exact texts. Success is then checked through
 * the manifest, the copies and ListBackups; failure through an empty backups directory and an
 * unchanged tree outside. Planting has to come before the backup call, since the backup reads the
 * host as it finds it. Checks that need foreign owners or a disk of their own depend on running as
 * root.
 */
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <cerrno>
#include <cstring>

#include "internal/core/backup/fakes_test.hpp"
#include "internal/core/backup/manifest.hpp"
#include "internal/testkit/root.hpp"
#include "internal/testkit/smalldisk.hpp"

namespace hovrel::core {
namespace {

using testkit::LogLines;
using testkit::Outcome;
using testkit::StagesDone;
using testkit::StagesStarted;
using testkit::WarningLines;

bool isRoot() { return testkit::RunsAsRoot("the owner a refused backup leaves on the planted target"); }

// Expected twice, as the only warning of a full backup and as the note of registration.env in the
// manifest, so both must carry the same text to the byte.
const std::string kDindNote =
    "registration.env captured, but alone it is not enough to fully restore a dind-rootless runner — "
    "the Docker volume gitea-runner-data (the container's own registration/job state) is not part of "
    "this backup";

TEST(Backup, TheEightItemHost) {
  backupHost h;
  h.plantGitea();
  h.plantRunner(/*dind=*/true);
  const bool root = testkit::RunsAsRoot("the owners a backup records");
  if (root) {
    // Numeric owners as found, whatever accounts exist.
    ASSERT_EQ(::chown(h.paths.Config.c_str(), 1234, 5678), 0);
    // Only the top of custom changes owner; what lies below keeps the test's own, so the manifest
    // has to record owners entry by entry to match.
    ASSERT_EQ(::chown(h.root.Under("/var/lib/gitea/custom").c_str(), 1234, 5678), 0);
  }
  const std::string uid = std::to_string(::geteuid()), gid = std::to_string(::getegid());

  auto ev = h.backup();
  std::string out = Outcome(ev);
  ASSERT_TRUE(RE2::FullMatch(out, R"(backup (\d{8}T\d{6}Z-\d+) created \(8 items\))")) << out;
  // "backup " is 7 characters long, so the id runs from index 7 to the next space: in "backup
  // 20260101T000000Z-42 created (8 items)" that space is at 26, giving 19 characters.
  std::string id = out.substr(7, out.find(' ', 7) - 7);
  EXPECT_EQ(StagesStarted(ev), std::vector<std::string>{"snapshot"});
  EXPECT_EQ(StagesDone(ev), std::vector<std::string>{"snapshot"});
  // One warning and no more also proves that none of the eight items was skipped.
  EXPECT_EQ(WarningLines(ev), std::vector<std::string>{kDindNote});
  const RunnerPaths& rp = h.runnerPaths;
  // The log fixes the order of capture: Gitea's four items, then the runner's files, then its
  // unit. The unit is named without a path because its text comes from the service manager.
  EXPECT_EQ(LogLines(ev), (std::vector<std::string>{
                              "captured " + h.paths.Binary, "captured " + h.paths.Config,
                              "captured " + h.paths.Secrets, "captured " + h.paths.WorkDir + "/custom",
                              "captured " + rp.WorkDir + "/.runner", "captured " + rp.WorkDir + "/config.yaml",
                              "captured " + rp.WorkDir + "/registration.env",
                              "captured gitea-runner.service"}));

  const fs::path dir = h.backupDir(id);
  std::string manifest = readText(dir / "manifest.json");
  std::string created;
  // The time can't be known beforehand, so only its form is checked here; the value found is then
  // put into the expected manifest and compared with the listing.
  ASSERT_TRUE(RE2::PartialMatch(manifest, R"re("created": "(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")re", &created));
  const std::string cfgOwner = root ? "1234" : uid, cfgGroup = root ? "5678" : gid;
  // Builds one manifest entry as text. The tree flag sits between dest and mode and only for
  // custom, while extra follows gid, so optional keys keep their place. Modes are printed in
  // decimal: 0755 appears as 493.
  auto file = [](std::string name, std::string dest, int mode, std::string u, std::string g,
                 std::string extra = "") {
    return fmt::format(R"(    {{
      "name": "{}",
      "dest": "{}",{}
      "mode": {},
      "uid": {},
      "gid": {}{}
    }})",
                       name, dest, name == "custom" ? "\n      \"tree\": true," : "", mode, u, g, extra);
  };
  const std::string runner = ",\n      \"runner\": true";
  // Every entry below custom's top with its own owner and mode, in walk order.
  std::string entries = ",\n      \"entries\": [";
  // Names are sorted, with a directory before its contents. Only home-link, the first, starts with
  // 'h', which is how the loop leaves out the leading comma once.
  for (const char* rel : {"home-link", "public", "public/robots.txt", "templates", "templates/home.tmpl"}) {
    struct stat e {};
    // lstat reads the link's own mode and owner; stat would give those of templates/home.tmpl. The
    // mode is again decimal, so robots.txt with 0640 is listed as 416.
    ASSERT_EQ(::lstat((h.paths.WorkDir + "/custom/" + rel).c_str(), &e), 0);
    entries += fmt::format("{}\n        [\"{}\", {}, {}, {}]", *rel == 'h' ? "" : ",", rel, e.st_mode & 0777,
                           e.st_uid, e.st_gid);
  }
  entries += "\n      ]";
  // The manifest is compared as a whole, so key order, indentation and item order all count. The
  // unit has its bare name as dest and owner 0:0, even when the test runs as another user.
  std::string want = "{\n  \"schema\": 2,\n  \"created\": \"" + created + "\",\n  \"files\": [\n" +
                     file("gitea", h.paths.Binary, 0755, uid, gid) + ",\n" +
                     file("app.ini", h.paths.Config, 0640, cfgOwner, cfgGroup) + ",\n" +
                     file("secrets.ini", h.paths.Secrets, 0600, uid, gid) + ",\n" +
                     file("custom", h.paths.WorkDir + "/custom", 0750, cfgOwner, cfgGroup, entries) + ",\n" +
                     file(".runner", rp.WorkDir + "/.runner", 0600, uid, gid, runner) + ",\n" +
                     file("config.yaml", rp.WorkDir + "/config.yaml", 0644, uid, gid, runner) + ",\n" +
                     file("registration.env", rp.WorkDir + "/registration.env", 0600, uid, gid,
                          runner + ",\n      \"note\": \"" + kDindNote + "\"") +
                     ",\n" +
                     file("gitea-runner.service", "gitea-runner.service", 0644, "0", "0",
                          runner + ",\n      \"unit\": true") +
                     "\n  ]\n}";
  EXPECT_EQ(manifest, want);

  // The directory is private; the manifest readable; copies keep their bits.
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((dir / "manifest.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  for (auto [name, mode] : std::vector<std::pair<std::string, mode_t>>{
           {"gitea", 0755}, {"app.ini", 0640}, {"secrets.ini", 0600}, {".runner", 0600},
           {"gitea-runner.service", 0644}, {"custom", 0750}}) {
    ASSERT_EQ(::lstat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, mode) << name;
  }
  EXPECT_EQ(readText(dir / "gitea-runner.service"), kRunnerUnitText);
  // The link is copied as a link with its relative text, not replaced by the file it leads to.
  EXPECT_EQ(fs::read_symlink(dir / "custom/home-link"), "templates/home.tmpl");

  auto list = h.core()->ListBackups();
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, id);
  EXPECT_EQ((*list)[0].Created, created);
  EXPECT_EQ((*list)[0].Items, 8);
}

TEST(Backup, AFailedBackupLeavesNoDirectory) {
  struct Case {
    std::string name;
    std::function<void(backupHost&)> plant;
    // False gives the host the OpenRC fake, which can't read units back.
    bool inspector = true;
    // A function, because the paths in the message lie under a temporary root that exists only
    // once the host does.
    std::function<std::string(const backupHost&)> want;
  };
  const std::vector<Case> cases = {
      {"an empty host", [](backupHost&) {}, true,
       [](const backupHost&) {
         return std::string(
             "failed: core: nothing to back up on this host — no Gitea install and no runner state were found");
       }},
      {"only gitea.service: the executable is required",
       [](backupHost& h) { h.units->Unit("gitea.service").File = "[Service]\n"; }, true,
       [](const backupHost& h) {
         // On the empty host a missing executable is merely skipped; the presence of gitea.service
         // is what turns it into a failure.
         return "failed: core: " + h.paths.Binary + " is required for a backup but is missing";
       }},
      {"custom is a regular file",
       [](backupHost& h) {
         h.plantGitea();
         fs::remove_all(h.root.Under("/var/lib/gitea/custom"));
         h.root.Write("/var/lib/gitea/custom", "not a dir");
       },
       true,
       [](const backupHost& h) {
         // custom comes fourth, after the executable, app.ini and secrets.ini, so this case also
         // shows that items captured earlier don't outlive the failure.
         return "failed: core: state: " + h.paths.WorkDir + "/custom is not a directory";
       }},
      {"OpenRC fails at the runner unit, runner or not", [](backupHost& h) { h.plantGitea(); }, false,
       [](const backupHost&) {
         // No runner is planted, yet the backup fails: without an answer about the unit it can't
         // tell an absent runner from one it would be leaving out.
         return std::string(
             "failed: core: reading gitea-runner.service: the active service backend does not support unit "
             "introspection");
       }},
      {"an unreadable runner unit",
       [](backupHost& h) {
         h.plantGitea();
         // systemd() casts by reference and throws std::bad_cast on an OpenRC host, so a case
         // using it must keep inspector true.
         h.systemd().Unit("gitea-runner.service").ReadError =
             base::Error("systemd: reading unit gitea-runner.service: permission denied");
       },
       true,
       [](const backupHost&) {
         return std::string(
             "failed: core: reading gitea-runner.service: systemd: reading unit gitea-runner.service: "
             "permission denied");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backupHost h(c.inspector);
    c.plant(h);
    auto ev = h.backup();
    EXPECT_EQ(Outcome(ev), c.want(h));
    EXPECT_TRUE(StagesDone(ev).empty());
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(h.backupsOnDisk().empty()) << h.backupsOnDisk().front();
    // All eight items are looked for before the backup gives up, so the warnings name each of
    // them.
    if (c.name == "an empty host") {
      const RunnerPaths& rp = h.runnerPaths;
      EXPECT_EQ(WarningLines(ev), (std::vector<std::string>{
                                      "skipping " + h.paths.Binary + " (not present)",
                                      "skipping " + h.paths.Config + " (not present)",
                                      "skipping " + h.paths.Secrets + " (not present)",
                                      "skipping " + h.paths.WorkDir + "/custom (not present)",
                                      "skipping " + rp.WorkDir + "/.runner (not present)",
                                      "skipping " + rp.WorkDir + "/config.yaml (not present)",
                                      "skipping " + rp.WorkDir + "/registration.env (not present)",
                                      "skipping gitea-runner.service (not installed)"}));
    }
  }
}

// A backup reads only what the service accounts' own names hold: a link, a
// FIFO or a hard link at a file it captures, or a file grown too long, fails
// it at once, naming the file; the planted target keeps its bytes, owner and
// mode, and no backup is left.
// On a disk with less free than custom/ takes, the backup fails before the
// copy writes anything, naming what it needed and what was free, and leaves
// no backup behind.
TEST(Backup, ACopyThatDoesNotFitFailsBeforeWriting) {
  if (!testkit::RunsAsRoot("a backup on a small file system of the test's own")) GTEST_SKIP() << "needs root";
  backupHost h;
  // The host's files are planted inside the callback so that they and the backup share the 8 MiB
  // disk.
  const std::string problem = testkit::OnSmallDisk(h.root.path(), 8 << 20, [&] {
    h.plantGitea();
    // 5 MiB fits once on 8 MiB but not twice. After planting, less than 4 MiB is left, and the
    // pattern below accepts 2.0 to 3.9 since the file system takes a share of its own.
    h.root.Write("/var/lib/gitea/custom/public/video.bin", std::string(5 << 20, 'v'), 0644);
    const std::string custom = h.root.Under("/var/lib/gitea/custom").string();

    auto ev = h.backup();

    const std::string out = Outcome(ev);
    EXPECT_TRUE(out.starts_with(fmt::format("failed: core: state: copying tree {0}: copy {0} to {1}/", custom,
                                            h.root.Under("/var/lib/hovrel/backups").string())))
        << out;
    EXPECT_TRUE(RE2::FullMatch(out, R"(.*/custom: needs 5\.0 MiB of disk space, [23]\.[0-9] MiB free)")) << out;
    EXPECT_TRUE(h.backupsOnDisk().empty());
  });
  ASSERT_EQ(problem, "");
}

TEST(Backup, PlantedFilesAreRefused) {
  struct Case {
    std::string name;
    std::function<std::string(backupHost&)> plant;  // returns the file planted
    std::string want;  // the file planted as $F
  };
  // The path is captured by value because the returned function runs long after this call's
  // argument is gone. The old file is removed first, as a link can't be created over an existing
  // name.
  auto linked = [](std::string file) {
    return [file](backupHost& h) {
      const std::string p = h.root.Under(file).string();
      fs::remove(p);
      fs::create_symlink(h.root.Under("/outside/victim"), p);
      return p;
    };
  };
  // A hard link opens as an ordinary regular file; only its link count, 2 here, gives it away.
  auto hardLinked = [](std::string file) {
    return [file](backupHost& h) {
      const std::string p = h.root.Under(file).string();
      fs::remove(p);
      fs::create_hard_link(h.root.Under("/outside/victim"), p);
      return p;
    };
  };
  // A plain open of a FIFO for reading waits for a writer, and none ever comes here, so a backup
  // that did that would hang instead of failing.
  auto fifo = [](std::string file) {
    return [file](backupHost& h) {
      const std::string p = h.root.Under(file).string();
      fs::remove(p);
      EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
      return p;
    };
  };
  // The text of ELOOP, which open returns under O_NOFOLLOW even for a single link.
  const std::string loop = "failed: core: open $F: too many levels of symbolic links";
  const std::string fifoErr = "failed: core: open $F: not a regular file";
  const std::string twoLinks = "failed: core: open $F: file has 2 hard links";
  const std::vector<Case> cases = {
      {"app.ini a link", linked("/etc/gitea/app.ini"), loop},
      {"app.ini a hard link", hardLinked("/etc/gitea/app.ini"), twoLinks},
      {"secrets.ini a link", linked("/etc/gitea/secrets.ini"), loop},
      {"secrets.ini a FIFO", fifo("/etc/gitea/secrets.ini"), fifoErr},
      {"secrets.ini a hard link", hardLinked("/etc/gitea/secrets.ini"), twoLinks},
      {".runner a link", linked("/var/lib/gitea-runner/.runner"), loop},
      {".runner a FIFO", fifo("/var/lib/gitea-runner/.runner"), fifoErr},
      {"config.yaml a link", linked("/var/lib/gitea-runner/config.yaml"), loop},
      {"config.yaml a FIFO", fifo("/var/lib/gitea-runner/config.yaml"), fifoErr},
      {"config.yaml a hard link", hardLinked("/var/lib/gitea-runner/config.yaml"), twoLinks},
      {"a hard link inside custom", hardLinked("/var/lib/gitea/custom/templates/home.tmpl"),
       "failed: core: state: copying tree $C: state: opening $F: open $F: file has 2 hard links"},
      {"config.yaml grown sparse to a terabyte",
       [](backupHost& h) {
         const std::string p = h.root.Under("/var/lib/gitea-runner/config.yaml").string();
         // Lengthening by truncate allocates no blocks, so the terabyte costs no disk space. The
         // cast comes before the shift because 1 << 40 doesn't fit an int. The limit in the
         // message is 1 MiB.
         EXPECT_EQ(::truncate(p.c_str(), off_t{1} << 40), 0) << std::strerror(errno);
         return p;
       },
       "failed: core: read $F: file exceeds 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backupHost h;
    h.plantGitea();
    h.plantRunner();
    // Written before the case plants its file, since a hard link needs an existing target.
    h.root.Write("/outside/victim", "untouched", 0600);
    if (isRoot()) {
      ASSERT_EQ(::chown(h.root.Under("/outside/victim").c_str(), 4321, 4321), 0);
    }
    // The listing holds no link counts, so planting a hard link to the victim leaves it equal; a
    // change of bytes, owner or mode would show.
    const auto outside = treeState(h.root.Under("/outside"));
    const std::string file = c.plant(h);
    auto ev = h.backup();
    std::string want = c.want;
    // $F and $C stand for paths known only now; the dollar is escaped because it otherwise matches
    // the end of the text.
    RE2::GlobalReplace(&want, R"(\$F)", file);
    RE2::GlobalReplace(&want, R"(\$C)", h.paths.WorkDir + "/custom");
    EXPECT_EQ(Outcome(ev), want);
    EXPECT_TRUE(h.backupsOnDisk().empty());
    EXPECT_EQ(treeState(h.root.Under("/outside")), outside);
  }
}

TEST(Backup, OptionalItemsAndDataDir) {
  backupHost h;
  h.plantGitea();
  fs::remove(h.paths.Secrets);
  fs::remove_all(h.root.Under("/var/lib/gitea/custom"));
  h.root.Write("/mnt/gitea/custom/x.txt", "x");
  Paths p = DefaultPaths();
  p.Binary = h.paths.Binary;
  p.Config = h.paths.Config;
  p.Secrets = h.paths.Secrets;
  // The doubled and trailing slashes are deliberate: the log line below expects the path in its
  // plain form, /mnt/gitea/custom.
  p.WorkDir = h.root.Under("/mnt").string() + "//gitea/";
  auto ev = h.backup({.Paths = p});
  // The executable, app.ini and the custom directory under /mnt make three.
  ASSERT_TRUE(Outcome(ev).ends_with("created (3 items)")) << Outcome(ev);
  auto warnings = WarningLines(ev);
  EXPECT_TRUE(testkit::Contains(warnings, "skipping " + h.paths.Secrets + " (not present)"));
  EXPECT_TRUE(testkit::Contains(LogLines(ev), "captured " + h.root.Under("/mnt/gitea/custom").string()));
  EXPECT_EQ(warnings.size(), 5u);  // the secrets file and the four runner items
}

TEST(Backup, Rotation) {
  backupHost h;
  h.plantGitea();
  auto older = [&](const std::string& id) {
    // All of these share one created time, so only their ids tell them apart.
    h.root.Write("/var/lib/hovrel/backups/" + id + "/manifest.json",
                 R"({"schema": 2, "created": "2020-01-01T00:00:00Z", "files": []})");
  };
  older("20200101T000000Z-1");
  // One older backup and the new one make exactly two, so nothing may be rotated yet.
  auto ev = h.backup({.Keep = 2});
  for (const std::string& l : LogLines(ev)) EXPECT_FALSE(l.starts_with("rotated")) << l;
  EXPECT_EQ(h.backupsOnDisk().size(), 2u);

  older("20200102T000000Z-1");
  older("20200103T000000Z-1");
  // A safety copy left by a failed restore has no manifest: neither counted nor removed.
  fs::create_directories(h.root.Under("/var/lib/hovrel/backups/20190101T000000Z-9"));
  // Ids order by time to the second only; the earlier backup is moved back a year.
  fs::rename(h.root.Under("/var/lib/hovrel/backups/" + h.backupsOnDisk().back()),
             h.root.Under("/var/lib/hovrel/backups/20250101T000000Z-1"));
  std::string previous = "20250101T000000Z-1";
  ev = h.backup({.Keep = 2});
  ASSERT_TRUE(Outcome(ev).starts_with("backup ")) << Outcome(ev);
  auto logs = LogLines(ev);
  // Five backups have a manifest by now: three from 2020, the one moved to 2025 and the new one.
  // Keeping two removes the three from 2020; the directory without a manifest stays as a third
  // entry on disk.
  EXPECT_EQ(logs.back(), "rotated: removed 3 old backup(s), kept 2");
  auto left = h.backupsOnDisk();
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0], "20190101T000000Z-9");
  EXPECT_EQ(left[1], previous);

  // Zero turns rotation off instead of removing everything: the three entries left become four.
  ev = h.backup({.Keep = 0});
  EXPECT_EQ(h.backupsOnDisk().size(), 4u);
}

TEST(Backup, TheLockHeldElsewhere) {
  backupHost h;
  h.plantGitea();
  // Kept in a variable so that the lock is still held while the backup runs on the same store.
  auto lock = h.store->Lock();
  ASSERT_TRUE(lock.has_value());
  auto ev = h.backup();
  // The lock is taken before any stage starts, so the failure is the only event.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(Outcome(ev),
            "failed: core: acquiring lock: state: another hovrel operation is already in progress");
}

TEST(ListBackups, NewestFirstAndFailures) {
  backupHost h;
  // No backup has been made and the store's backups directory isn't there yet; that is an empty
  // list, not an error.
  auto list = h.core()->ListBackups();
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());

  h.root.Write("/var/lib/hovrel/backups/20260101T000000Z-1/manifest.json",
               R"({"schema": 2, "created": "2026-01-01T00:00:00Z", "files": [{}, {}]})");
  // Neither the unfamiliar schema nor a created that is no time keeps a backup out of the list;
  // created is passed on as stored, and Items simply counts the entries of files.
  h.root.Write("/var/lib/hovrel/backups/20260102T000000Z-1/manifest.json",
               R"({"schema": 9, "created": "as stored", "files": [{}]})");
  fs::create_directories(h.root.Under("/var/lib/hovrel/backups/20270101T000000Z-1"));  // no manifest
  list = h.core()->ListBackups();
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "20260102T000000Z-1");
  EXPECT_EQ((*list)[0].Created, "as stored");
  EXPECT_EQ((*list)[0].Items, 1);
  EXPECT_EQ((*list)[1].Items, 2);

  // One manifest that can't be decoded fails the whole listing, so a damaged backup is reported by
  // id and not silently dropped.
  h.root.Write("/var/lib/hovrel/backups/20260103T000000Z-1/manifest.json", "{not json");
  list = h.core()->ListBackups();
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(list.error().Message().starts_with("core: decoding manifest of 20260103T000000Z-1: "))
      << list.error().Message();
}

}  // namespace
}  // namespace hovrel::core

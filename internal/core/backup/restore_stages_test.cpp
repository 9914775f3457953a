// Every stage of the restore failed and cancelled in turn: the host ends as
// it was (with the safety copy kept beside the backup once one was taken)
// or with the backup's items in place, its services running as before.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/backup/fakes_test.hpp"
#include "internal/core/backup/keyfixture_test.hpp"
#include "internal/core/backup/manifest.hpp"
#include "internal/core/operation.hpp"
#include "internal/testkit/matrix/matrix.hpp"
#include "internal/testkit/root.hpp"

namespace hovrel::core {
namespace {

using testkit::matrix::EntryState;
using testkit::matrix::HostState;
using testkit::matrix::Injection;
using testkit::matrix::Matrix;

constexpr const char* kSecretKey = "s3cret";
constexpr const char* kRunnerToken = "runner-token-0123";
// The restored backup, named so that it never reads as the safety copy's id.
constexpr const char* kBackupID = "earlier";
constexpr const char* kBackupsRel = "var/lib/hovrel/backups";

bool runsAsRoot() { return testkit::RunsAsRoot("the owners a restore and its rollback put back"); }

enum class variant {
  everything,  // Gitea and its runner: every stage
  runnerOnly,  // no Gitea items: no start, no health check
};

// A host backed up as "earlier" and changed since in every way an item can
// change: a file's bytes, mode and owner, a file and a unit that went, a
// file added to the custom directory, a unit's text.
class RestoreFixture final : public testkit::matrix::Fixture {
 public:
  explicit RestoreFixture(variant v) {
    if (v == variant::everything) h_.plantGitea();
    h_.plantRunner();
    h_.root.Write("/var/lib/gitea-runner/.runner", fmt::format("{{\"uuid\": \"r-1\", \"token\": \"{}\"}}\n", kRunnerToken),
                  0600);
    const bool root = runsAsRoot();
    if (root && v == variant::everything) {
      EXPECT_EQ(::chown(h_.paths.Config.c_str(), 1234, 5678), 0);
      // Gitea's custom directory belongs to its account throughout.
      const fs::path custom = h_.root.Under("/var/lib/gitea/custom");
      EXPECT_EQ(::lchown(custom.c_str(), 1234, 5678), 0);
      for (const auto& e : fs::recursive_directory_iterator(custom)) {
        EXPECT_EQ(::lchown(e.path().c_str(), 1234, 5678), 0);
      }
    }
    const std::string id = h_.takeBackup();
    fs::rename(h_.backupDir(id), h_.backupDir(kBackupID));

    h_.root.Write("/var/lib/gitea-runner/config.yaml", "runner:\n  capacity: 4\n", 0600);
    fs::remove(h_.root.Under("/var/lib/gitea-runner/.runner"));
    if (v == variant::runnerOnly) {
      // The runner was uninstalled since.
      h_.units->Unit("gitea-runner.service").File.reset();
      h_.units->Unit("gitea-runner.service").Active = false;
      return;
    }
    h_.units->Unit("gitea-runner.service").File = "[Service]\nExecStart=/bin/false\n";
    h_.root.Write("/etc/gitea/app.ini", "[server]\nHTTP_PORT = 3999\n", 0600);
    if (root) {
      EXPECT_EQ(::chown(h_.paths.Config.c_str(), 0, 0), 0);
    }
    fs::remove(h_.paths.Secrets);
    h_.root.Write("/var/lib/gitea/custom/added.txt", "new", 0644);
    if (root) {
      EXPECT_EQ(::chown(h_.root.Under("/var/lib/gitea/custom/added.txt").c_str(), 1234, 5678), 0);
    }
  }

  std::vector<Event> Run(const base::Context& ctx, std::shared_ptr<StageHook> hook) override {
    return h_.restore(kBackupID, ctx, std::move(hook));
  }
  fs::path Root() const override { return h_.root.path(); }
  std::shared_ptr<state::Store> Store() const override { return h_.store; }
  const testkit::FakeServiceManager* Units() const override { return h_.units.get(); }
  std::vector<std::string> Secrets() const override { return {kSecretKey, kRunnerToken}; }

 private:
  backupHost h_;
};

// The database as a rotation that did not re-encrypt left it, built once:
// every scene starts from the same bytes, so that rows compare across runs.
std::string& rowsUnderTheBackupKey() {
  static std::string bytes;
  return bytes;
}

// Gitea on SQLite under the live key, its values still under the key of a
// backup from before the rotation: the restore looks at the database before
// it changes anything and again once Gitea is down, and puts the backup's
// key back. Without app.ini (noAppIni) there is no live key, and the
// database the backup's app.ini names is read all the same.
class KeyRestoreScene final : public RestoreKeyHost, public testkit::matrix::Fixture {
 public:
  explicit KeyRestoreScene(bool noAppIni = false) {
    if (rowsUnderTheBackupKey().empty()) {
      seed(dbSection_, kBackupKey);
      rowsUnderTheBackupKey() = root_.Read("var/lib/gitea/data/gitea.db");
    } else {
      root_.Write("var/lib/gitea/data/gitea.db", rowsUnderTheBackupKey(), 0644);
    }
    writeBackup(kBackupID, "SECRET_KEY = " + kBackupKey + "\n");
    if (!noAppIni) return;
    fs::remove(paths_.Config);
    // Started again since: a rollback's restart cannot bring back the
    // app.ini a Gitea read before it went.
    EXPECT_TRUE(units_->Stop(Context::Background(), "gitea.service"));
    startGitea();
  }
  void TestBody() override {}

  std::vector<Event> Run(const base::Context& ctx, std::shared_ptr<StageHook> hook) override {
    return restore(kBackupID, ctx, std::move(hook));
  }
  fs::path Root() const override { return root_.path(); }
  std::shared_ptr<state::Store> Store() const override { return store_; }
  const testkit::FakeServiceManager* Units() const override { return units_.get(); }
  std::vector<fs::path> Databases() const override { return {dbPath_}; }
  std::vector<std::string> Secrets() const override {
    std::vector<std::string> out = {kLiveKey, kBackupKey};
    for (const EncryptedSite& site : Sites()) out.push_back(site.plain);
    return out;
  }
};

// The process's umask, which the store's copy of a directory is made under.
mode_t umaskNow() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  ADD_FAILURE() << "no Umask line in /proc/self/status";
  return 022;
}

// Once the safety snapshot is taken, a failed restore keeps it: the host as
// it was, and beside the backup the safety directory, root's, holding under
// each item's name a copy of what its destination held (a directory as
// mkdir -p makes it) and nothing for a destination that did not exist.
HostState withSafetyCopy(const HostState& before) {
  HostState s = before;
  auto m = decodeManifest(before.Files.at(fmt::format("{}/{}/manifest.json", kBackupsRel, kBackupID)).Content);
  if (!m) {
    ADD_FAILURE() << "the restored backup's manifest: " << m.error().Message();
    return s;
  }
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const mode_t umask = umaskNow();
  const std::string dir = fmt::format("{}/<id>", kBackupsRel);
  s.Files[dir] = EntryState{.Type = 'd', .Mode = 0700, .Uid = uid, .Gid = gid};
  for (const backupFile& f : m->Files) {
    if (f.Unit) {
      auto u = before.Units.find(f.Dest);
      if (u != before.Units.end() && u->second.File) {
        s.Files[dir + "/" + f.Name] = {.Mode = f.Mode & 0777, .Uid = uid, .Gid = gid, .Content = *u->second.File};
      }
      continue;
    }
    const std::string rel = f.Dest.substr(std::string_view("<root>/").size());
    for (const auto& [path, e] : before.Files) {
      if (path != rel && !path.starts_with(rel + "/")) continue;
      EntryState copy = e;
      copy.Uid = uid;
      copy.Gid = gid;
      if (copy.Type == 'd') copy.Mode &= ~umask;
      s.Files[dir + "/" + f.Name + path.substr(rel.size())] = copy;
    }
  }
  return s;
}

Matrix restoreMatrix(std::string name, std::function<std::unique_ptr<testkit::matrix::Fixture>()> make) {
  return Matrix{
      .Operation = std::move(name),
      .Make = std::move(make),
      .Volatiles = {{"backups/[0-9]{8}T[0-9]{6}Z-[0-9]+", "backups/<id>"},
                    {R"("created": "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z")", R"("created": "<time>")"}},
      // "A kept safety directory has no manifest.json, so it is never
      // listed": from the stop on, a failed restore keeps its safety copy
      // for the operator, whatever the rollback managed.
      .NoReturn = testkit::matrix::PointOfNoReturn{
          .After = {"safety snapshot"},
          .Leaves = [](const HostState& before, const HostState&) { return withSafetyCopy(before); },
      },
  };
}

const Matrix& everything() {
  static const Matrix m = restoreMatrix("restore of Gitea and its runner",
                                        [] { return std::make_unique<RestoreFixture>(variant::everything); });
  return m;
}
const Matrix& runnerOnly() {
  static const Matrix m = restoreMatrix("restore of a runner alone",
                                        [] { return std::make_unique<RestoreFixture>(variant::runnerOnly); });
  return m;
}
const Matrix& anotherKey() {
  static const Matrix m = restoreMatrix("restore of a backup with another SECRET_KEY",
                                        [] { return std::make_unique<KeyRestoreScene>(); });
  return m;
}

TEST(RestoreStages, EveryStageOfGiteaAndItsRunner) { testkit::matrix::ExpectHolds(everything()); }

TEST(RestoreStages, EveryStageOfARunnerAlone) { testkit::matrix::ExpectHolds(runnerOnly()); }

const Matrix& noAppIni() {
  static const Matrix m = restoreMatrix("restore of a backup where app.ini is missing",
                                        [] { return std::make_unique<KeyRestoreScene>(true); });
  return m;
}

TEST(RestoreStages, EveryStageOfABackupWithAnotherKey) { testkit::matrix::ExpectHolds(anotherKey()); }

TEST(RestoreStages, EveryStageOfABackupWhereAppIniIsMissing) { testkit::matrix::ExpectHolds(noAppIni()); }

// Nothing on the host was touched yet: the copy goes with the failed stage.
TEST(RestoreStages, FailAtTheEndOfSafetySnapshotKeepsNoCopy) {
  testkit::matrix::ExpectCaseHolds(everything(), {"safety snapshot"}, Injection::FailAtEnd);
}

// The services are down once the stop ends; a failure before the first
// write must bring them back all the same.
TEST(RestoreStages, FailAtTheEndOfStopRestartsTheServices) {
  testkit::matrix::ExpectCaseHolds(everything(), {"stop"}, Injection::FailAtEnd);
}

// An interrupt once Gitea answered: the restore is done, and the runner it
// stopped must not stay down behind it.
TEST(RestoreStages, CancelAtTheEndOfHealthCheckStillStartsTheRunner) {
  testkit::matrix::ExpectCaseHolds(everything(), {"health check"}, Injection::CancelAtEnd);
}

TEST(RestoreStages, CancelAtTheEndOfRestoreFilesStillStartsARunnerAlone) {
  testkit::matrix::ExpectCaseHolds(runnerOnly(), {"restore files"}, Injection::CancelAtEnd);
}

}  // namespace
}  // namespace hovrel::core

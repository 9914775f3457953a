// Every stage of the configuration backup failed and cancelled in turn: the
// state store ends without the new backup (and with every older one), or
// with it and rotated as asked.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/backup/fakes_test.hpp"
#include "internal/core/operation.hpp"
#include "internal/testkit/matrix/matrix.hpp"
#include "internal/testkit/root.hpp"

namespace hovrel::core {
namespace {

using testkit::matrix::Injection;
using testkit::matrix::Matrix;

constexpr const char* kSecretKey = "s3cret";
constexpr const char* kRunnerToken = "runner-token-0123";
constexpr const char* kDindToken = "dind-token-4567";

struct variant {
  bool runner = false;
  int keep = 0;
};

// A host running Gitea (and, as asked, a Docker-in-Docker runner), backed
// up twice before when rotation is asked for; the accounts own their files
// as on a real host.
class BackupFixture final : public testkit::matrix::Fixture {
 public:
  explicit BackupFixture(variant v) : v_(v) {
    h_.plantGitea();
    if (v.runner) {
      h_.plantRunner(/*dind=*/true);
      h_.root.Write("/var/lib/gitea-runner/.runner", fmt::format("{{\"uuid\": \"r-1\", \"token\": \"{}\"}}\n", kRunnerToken),
                    0600);
      h_.root.Write("/var/lib/gitea-runner/registration.env", fmt::format("TOKEN={}\n", kDindToken), 0600);
    }
    if (testkit::RunsAsRoot("the owners a backup records")) {
      EXPECT_EQ(::chown(h_.paths.Config.c_str(), 1234, 5678), 0);
      EXPECT_EQ(::chown(h_.paths.Secrets.c_str(), 1234, 5678), 0);
    }
    // The store's backups directory as an earlier operation (an install's
    // executable snapshot, say) made it: a failed first backup keeps the
    // empty directory, which is the store's own and no backup.
    fs::create_directories(h_.root.Under("/var/lib/hovrel/backups"));
    // Named so that they never read as a new backup's id.
    if (v.keep > 0) {
      for (const char* id : {"20000101T000000Z-a", "20000102T000000Z-b"}) {
      h_.root.Write(fmt::format("/var/lib/hovrel/backups/{}/manifest.json", id),
                      R"({"schema": 2, "created": "2000-01-01T00:00:00Z", "files": []})", 0644);
      }
    }
  }

  std::vector<Event> Run(const base::Context& ctx, std::shared_ptr<StageHook> hook) override {
    auto q = h_.core(std::move(hook))->Backup(ctx, {.Keep = v_.keep});
    return Drain(q);
  }
  fs::path Root() const override { return h_.root.path(); }
  std::shared_ptr<state::Store> Store() const override { return h_.store; }
  const testkit::FakeServiceManager* Units() const override { return h_.units.get(); }
  std::vector<std::string> Secrets() const override { return {kSecretKey, kRunnerToken, kDindToken}; }

 private:
  variant v_;
  backupHost h_;
};

Matrix backupMatrix(std::string name, variant v) {
  return Matrix{
      .Operation = std::move(name),
      .Make = [v] { return std::make_unique<BackupFixture>(v); },
      .Volatiles = {{"backups/[0-9]{8}T[0-9]{6}Z-[0-9]+", "backups/<id>"},
                    {R"("created": "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z")", R"("created": "<time>")"}},
      .Uncancellable = {{{"snapshot"},
                         "a backup copies local files and waits on nothing a cancel could cut short; it ends "
                         "with its manifest or leaves nothing"}},
  };
}

const Matrix& giteaAlone() {
  static const Matrix m = backupMatrix("backup of Gitea alone", {});
  return m;
}
const Matrix& withRunner() {
  static const Matrix m = backupMatrix("backup of Gitea and its runner", {.runner = true});
  return m;
}
const Matrix& rotating() {
  static const Matrix m = backupMatrix("backup keeping two", {.runner = true, .keep = 2});
  return m;
}

TEST(BackupStages, EveryStageOfGiteaAlone) { testkit::matrix::ExpectHolds(giteaAlone()); }

TEST(BackupStages, EveryStageWithARunner) { testkit::matrix::ExpectHolds(withRunner()); }

TEST(BackupStages, EveryStageWithRotation) { testkit::matrix::ExpectHolds(rotating()); }

// The manifest is written inside the stage, so a failure at its end would
// otherwise leave a complete, listed backup of a run that failed.
TEST(BackupStages, FailAtTheEndOfSnapshotLeavesNoBackupAndPrunesNone) {
  testkit::matrix::ExpectCaseHolds(rotating(), {"snapshot"}, Injection::FailAtEnd);
}

}  // namespace
}  // namespace hovrel::core

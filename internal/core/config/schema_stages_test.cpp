// Every stage of the schema sync failed and cancelled in turn: the cache
// holds the version's old file, or none, or the new one; never a half.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/core/core.hpp"
#include "internal/core/operation.hpp"
#include "internal/schemafetch/fetcher.hpp"
#include "internal/state/store.hpp"
#include "internal/testkit/matrix/matrix.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::core {
namespace {

namespace fs = std::filesystem;
using testkit::matrix::Injection;
using testkit::matrix::Matrix;

// Answers as the real fetcher does under a cancelled context: with its error.
class CancellableFetcher final : public schemafetch::Fetcher {
 public:
  base::Result<std::string> Fetch(const base::Context& ctx, const gitea::Version&) override {
    if (auto s = ctx.Check(); !s) return base::Failf("schemafetch: downloading the source archive: {}", s.error());
    return std::string("[server]\nDOMAIN = fetched\n");
  }
};

// A state directory whose cache holds nothing for 1.26.1, or (refresh) an
// earlier copy of it beside another version's.
class SchemaFixture final : public testkit::matrix::Fixture {
 public:
  explicit SchemaFixture(bool refresh) : refresh_(refresh) {
    root_.Write("var/lib/hovrel/schema-cache/1.25.0/app.example.ini", "[server]\nDOMAIN = other\n", 0644);
    if (refresh) root_.Write("var/lib/hovrel/schema-cache/1.26.1/app.example.ini", "[server]\nDOMAIN = earlier\n", 0644);
  }

  std::vector<Event> Run(const base::Context& ctx, std::shared_ptr<StageHook> hook) override {
    Deps d;
    d.Store = store_;
    d.SchemaFetcher = std::make_shared<CancellableFetcher>();
    auto q = Core::New(std::move(d), {}, std::move(hook))->SyncSchema(ctx, {.Version = "v1.26.1", .Refresh = refresh_});
    return Drain(q);
  }
  fs::path Root() const override { return root_.path(); }
  std::shared_ptr<state::Store> Store() const override { return store_; }

 private:
  bool refresh_;
  testkit::TempDir root_;
  std::shared_ptr<state::Store> store_ = std::make_shared<state::Store>(root_.Path("var/lib/hovrel"));
};

Matrix schemaSync(bool refresh) {
  return Matrix{
      .Operation = refresh ? "config sync-schema --refresh" : "config sync-schema",
      .Make = [refresh] { return std::make_unique<SchemaFixture>(refresh); },
      .Uncancellable = {{{"write"},
                         "a cancel ends only the download; the verified file then goes into the cache in one "
                         "atomic replace"}},
  };
}

TEST(SchemaSyncStages, EveryStageOfAFirstSync) { testkit::matrix::ExpectHolds(schemaSync(false)); }

TEST(SchemaSyncStages, EveryStageOfARefresh) { testkit::matrix::ExpectHolds(schemaSync(true)); }

// The write is the last step, but a failure reported at its end must still
// leave the cache as it was: no new entry, and a refreshed entry's old bytes.
TEST(SchemaSyncStages, FailAtTheEndOfWriteLeavesNoNewEntry) {
  testkit::matrix::ExpectCaseHolds(schemaSync(false), {"write"}, Injection::FailAtEnd);
}

TEST(SchemaSyncStages, FailAtTheEndOfWriteKeepsTheRefreshedEntrysOldBytes) {
  testkit::matrix::ExpectCaseHolds(schemaSync(true), {"write"}, Injection::FailAtEnd);
}

}  // namespace
}  // namespace hovrel::core

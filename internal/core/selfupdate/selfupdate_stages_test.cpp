// Every stage of the self-update and of its rollback failed and cancelled in
// turn: the console ends on its old executable or on the new one, with the
// rollback point it had or the one a successful update leaves.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "internal/adapters/hostfuncs.hpp"
#include "internal/base/atomicfile.hpp"
#include "internal/base/durable.hpp"
#include "internal/base/gotext.hpp"
#include "internal/core/core.hpp"
#include "internal/core/operation.hpp"
#include "internal/dlhost/client.hpp"
#include "internal/download/fetcher.hpp"
#include "internal/state/store.hpp"
#include "internal/testkit/httpserver.hpp"
#include "internal/testkit/matrix/matrix.hpp"
#include "internal/testkit/ops/corefakes.hpp"
#include "internal/testkit/ops/events.hpp"
#include "internal/testkit/sha256.hpp"
#include "internal/testkit/tempdir.hpp"
#include "internal/version/version.hpp"

namespace hovrel::core {
namespace {

namespace fs = std::filesystem;
using testkit::matrix::Injection;
using testkit::matrix::Matrix;

constexpr std::string_view kNew = "v9.9.9";

std::string script(std::string_view printed) { return fmt::format("#!/bin/sh\necho '{}'\n", printed); }

// A host that updated once before: the running executable, and the record
// of the copy that update saved (outside the pattern of new backup ids, so
// the two never read alike). The distribution host publishes kNew.
class SelfUpdateFixture : public testkit::matrix::Fixture {
 public:
  SelfUpdateFixture() {
    exe_ = root_.Write("usr/local/bin/hovrel", script(fmt::format("hovrel {} (running)", version::ProgramVersion())),
                       0755)
               .string();
    const std::string earlier = script("hovrel v0.9.0 (the one before)");
    const fs::path copy = root_.Write("var/lib/hovrel/backups/earlier/hovrel", earlier, 0755);
    root_.Write("var/lib/hovrel/backups/earlier/hovrel.sha256", testkit::Sha256Hex(earlier) + "  hovrel\n", 0644);
    root_.Write("var/lib/hovrel/last-selfupdate-backup", copy.string() + "\n", 0644);

    const std::string body = script(fmt::format("hovrel {} (commit abc)", kNew));
    const std::string name = fmt::format("hovrel-{}-linux-{}", kNew, dlhost::CurrentArch());
    srv_.Handle("/hovrel/versions.json",
                testkit::Route{.body = fmt::format(R"({{"latest":"{0}","versions":[{{"version":"{0}"}}]}})", kNew)});
    srv_.Handle(fmt::format("/hovrel/{}/{}", kNew, name), testkit::Route{.body = body});
    srv_.Handle(fmt::format("/hovrel/{}/checksums.txt", kNew),
                testkit::Route{.body = fmt::format("{}  {}\n", testkit::Sha256Hex(body), name)});
  }

  std::vector<Event> Run(const base::Context& ctx, std::shared_ptr<StageHook> hook) override {
    auto q = core(std::move(hook))->SelfUpdate(ctx, {});
    return Drain(q);
  }
  fs::path Root() const override { return root_.path(); }
  std::shared_ptr<state::Store> Store() const override { return store_; }
  const std::string& Executable() const { return exe_; }

 protected:
  std::shared_ptr<Core> core(std::shared_ptr<StageHook> hook) {
    Deps d;
    d.Store = store_;
    auto http = std::make_shared<base::HttpClient>();
    d.Fetcher = download::NewHTTPFetcher(http, {.retryPause = std::chrono::milliseconds(10)});
    d.SelfUpdateSource = dlhost::NewClientWithBaseURL(http, testkit::BaseOf(srv_) + "/hovrel");
    HostFuncs h;
    h.selfBinaryPath = [exe = exe_]() -> base::Result<std::string> { return exe; };
    h.selfVerify = adapters::RealHostFuncs().selfVerify;
    return Core::New(std::move(d), std::move(h), std::move(hook));
  }

  testkit::TempDir root_;
  testkit::HttpServer srv_;
  std::string exe_;
  std::shared_ptr<state::Store> store_ = std::make_shared<state::Store>(root_.Path("var/lib/hovrel"));
};

// The same host after the update to kNew: the record names the copy of the
// executable it replaced.
class RollbackFixture final : public SelfUpdateFixture {
 public:
  RollbackFixture() { root_.Write("usr/local/bin/hovrel", script(fmt::format("hovrel {} (commit abc)", kNew)), 0755); }
  std::vector<Event> Run(const base::Context& ctx, std::shared_ptr<StageHook> hook) override {
    auto q = core(std::move(hook))->RollbackSelfUpdate(ctx);
    return Drain(q);
  }
};

const Matrix& selfUpdate() {
  static const Matrix m{
      .Operation = "self-update",
      .Make = [] { return std::make_unique<SelfUpdateFixture>(); },
      .Volatiles = {{"backups/[0-9]{8}T[0-9]{6}Z-[0-9]+", "backups/<id>"}},
  };
  return m;
}

const Matrix& rollback() {
  static const Matrix m{
      .Operation = "self-update rollback",
      .Make = [] { return std::make_unique<RollbackFixture>(); },
  };
  return m;
}

TEST(SelfUpdateStages, EveryStageOfTheUpdate) { testkit::matrix::ExpectHolds(selfUpdate()); }

TEST(SelfUpdateStages, EveryStageOfTheRollback) { testkit::matrix::ExpectHolds(rollback()); }

// The download belongs to the run from the moment it exists, not from the
// moment its stage reports success.
TEST(SelfUpdateStages, FailAtTheEndOfDownloadLeavesNoDownloadBehind) {
  testkit::matrix::ExpectCaseHolds(selfUpdate(), {"download"}, Injection::FailAtEnd);
}

// An interrupt after the download: the swap goes ahead, the verification
// fails cancelled, and the undo must take back the saved copy and the
// record too, or the earlier update's rollback point is lost.
TEST(SelfUpdateStages, CancelAtTheEndOfDownloadKeepsTheEarlierRollbackPoint) {
  testkit::matrix::ExpectCaseHolds(selfUpdate(), {"download"}, Injection::CancelAtEnd);
}

// The copy of the running executable, its checksum and the record naming it
// are on the disk, each with the directory that holds it, before the new
// executable takes the old one's name: a crash at any instruction leaves a
// way back that `self-update --rollback` finds.
TEST(SelfUpdateStages, TheWayBackIsOnTheDiskBeforeTheSwap) {
  SelfUpdateFixture fx;
  std::vector<base::DurableCall> calls;
  {
    base::DurableCallLog log;
    auto ev = fx.Run(base::Context::Background(), nullptr);
    ASSERT_FALSE(ev.empty());
    ASSERT_TRUE(std::holds_alternative<Done>(ev.back())) << testkit::EventLine(ev.back());
    calls = log.Calls();
  }
  auto idOf = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return std::pair{st.st_dev, st.st_ino};
  };
  auto firstOf = [&](base::DurableCall::Kind kind, std::pair<dev_t, ino_t> id) {
    auto it = std::ranges::find_if(calls, [&](const base::DurableCall& c) {
      return c.What == kind && c.Dev == id.first && c.Ino == id.second;
    });
    return it - calls.begin();
  };
  const auto swap = firstOf(base::DurableCall::Kind::Rename, idOf(fx.Executable()));
  ASSERT_LT(swap, std::ssize(calls)) << "no rename put the new executable in place";
  const fs::path record = fx.Root() / "var/lib/hovrel/last-selfupdate-backup";
  const fs::path copy = base::TrimSpace(*base::ReadFile(record));
  for (const fs::path& p : {copy, fs::path(copy.string() + ".sha256"), record}) {
    SCOPED_TRACE(p.string());
    EXPECT_LT(firstOf(base::DurableCall::Kind::Sync, idOf(p)), swap) << "not synced before the swap";
    EXPECT_LT(firstOf(base::DurableCall::Kind::Sync, idOf(p.parent_path())), swap)
        << "its directory not synced before the swap";
  }
}

TEST(SelfUpdateStages, FailAtTheEndOfVerifyKeepsTheEarlierRollbackPoint) {
  testkit::matrix::ExpectCaseHolds(selfUpdate(), {"verify"}, Injection::FailAtEnd);
}

}  // namespace
}  // namespace hovrel::core

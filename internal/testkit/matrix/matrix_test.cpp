// The kit held to its word on a small operation of its own: sound, it passes
// every case; with one fault planted at a time, the matrix names the case
// and the difference.

#include "internal/testkit/matrix/matrix.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/base/atomicfile.hpp"
#include "internal/base/durable.hpp"
#include "internal/core/core.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::testkit::matrix {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// DemoFixture hands this to the kit through Secrets(), so an event containing it fails the run.
// The sound operation logs "token=****" in its place; the LogsTheSecret plant logs the value
// itself.
constexpr std::string_view kSecret = "s3cr3t-t0ken";

// One fault planted in the demo operation.
enum class Plant {
  None,
  NoUndoOfTheFirstWrite,   // the first "write" stage registers no undo
  NoUndoOfTheRow,          // the "db" stage's row stays on failure
  ModeNotRestored,         // the undo of the first write puts the bytes back, not the mode
  SwallowsStartFailure,    // a failed "start" is reported as Done
  LogsTheSecret,           // "write" narrates the token itself
  KeepsTheLock,            // the fixture holds the host lock after the run
  CommitsAfterFirstWrite,  // the first write survives a later failure (a point of no return)
  NoUndoOfEitherWrite,     // both "write" stages keep what they wrote (two points of no return)
};

// Runs one or more statements separated by semicolons and throws on the first error. The message
// is copied into a string before sqlite3_free, since the throw leaves no later chance to free it.
void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string why = err != nullptr ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error("sqlite: " + why);
  }
}

// Opens a connection for this one call and closes it before returning, so the fixture holds none
// open when the kit captures the database. A path with no file yet gets a new database, which is
// how the fixtures create theirs.
void execAt(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite: open");
  try {
    exec(db, sql);
  } catch (...) {
    // The handle is closed on this path too, then the error goes on to the caller unchanged.
    sqlite3_close(db);
    throw;
  }
  sqlite3_close(db);
}

// demo.conf rewritten, a row added, demo.service stopped, an extra file
// written, demo.service started again, then enabled (a failed enable only
// warns).
class DemoFixture final : public Fixture {
 public:
  // Sets up the state the undos in body() must bring back: demo.conf as "v1\n" with mode 0644, one
  // row with id 1, and an active service. A change here needs the same change in the undo that
  // restores it.
  explicit DemoFixture(Plant plant) : plant_(plant) {
    root_.Write("etc/demo.conf", "v1\n", 0644);
    fs::create_directories(root_.Path("var/lib"));
    execAt(db(), "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO items VALUES (1, 'one');");
    units_->Declare("demo.service").File = "[Service]\nExecStart=" + root_.Path("bin/demo").string() + "\n";
    // The service starts out active, so the "stop" stage really changes something, and its undo
    // has a running service to bring back.
    units_->Unit("demo.service").Active = true;
  }

  std::vector<core::Event> Run(const base::Context& ctx, std::shared_ptr<core::StageHook> hook) override {
    auto c = core::Core::New(core::Deps{.Units = units_, .Store = store_}, {}, std::move(hook));
    auto q = core::Start(c, ctx, {}, [this](core::Op& op) { return body(op); });
    auto events = core::Drain(q);
    // Taken after the last event, so the operation itself runs as usual. The lock sits in a member
    // and so lasts as long as the fixture, which is still alive when the kit tries to take it.
    if (plant_ == Plant::KeepsTheLock) held_ = store_->Lock();
    return events;
  }
  fs::path Root() const override { return root_.path(); }
  std::shared_ptr<state::Store> Store() const override { return store_; }
  const FakeServiceManager* Units() const override { return units_.get(); }
  std::vector<fs::path> Databases() const override { return {db()}; }
  std::vector<std::string> Secrets() const override { return {std::string(kSecret)}; }

 private:
  fs::path db() const { return root_.Path("var/lib/demo.db"); }

  // Goes through six stages, two of them named "write". A stage that changes something registers
  // its own undo, and returning a stage's error makes the operation end in Failed with the
  // registered undos run. The returned string is the text of the Done event.
  base::Result<std::string> body(core::Op& op) {
    const fs::path conf = root_.Path("etc/demo.conf");
    auto w = op.Stage("write", [&]() -> base::Status {
      // The new file differs from the old one in bytes and in mode (0600 against 0644), so an undo
      // that restores one and forgets the other is still caught.
      if (auto s = base::WriteFileAtomic(conf, "v2\n", 0600); !s) return s;
      op.Log(plant_ == Plant::LogsTheSecret ? fmt::format("token={}", kSecret) : "token=****");
      // Leaves before OnRollback, so the write stands when this stage fails at its end or a later
      // one fails.
      if (plant_ == Plant::NoUndoOfTheFirstWrite || plant_ == Plant::NoUndoOfEitherWrite) return base::Ok();
      // conf and the plant are copied into the undo because it can run after body() has returned,
      // when a reference to the local path would dangle.
      op.OnRollback([conf, plant = plant_](core::Rollback& rb) {
        // With ModeNotRestored the bytes come back as "v1\n" but the mode stays 0600, which the
        // matrix reports as "mode want 0644, got 0600".
        rb.Step("restoring demo.conf", base::WriteFileAtomic(conf, "v1\n", plant == Plant::ModeNotRestored ? 0600 : 0644));
      });
      return base::Ok();
    });
    if (!w) return w.error();
    // Drops the undo registered so far, once the stage has ended. A failure at the end of "write"
    // therefore still restores demo.conf, while one from "db" on leaves "v2\n"; undos registered
    // after this line still run.
    if (plant_ == Plant::CommitsAfterFirstWrite) op.CommitUndo();

    auto row = op.Stage("db", [&]() -> base::Status {
      // Takes no context, so a cancel at the start of this stage does not stop the insert. It
      // comes to light in a later call that does take one, and the row must then be undone.
      execAt(db(), "INSERT INTO items VALUES (2, 'two')");
      if (plant_ != Plant::NoUndoOfTheRow) {
        // Deletes by the id the stage inserted, so the row the fixture began with stays.
        op.OnRollback([this](core::Rollback&) { execAt(db(), "DELETE FROM items WHERE id = 2"); });
      }
      return base::Ok();
    });
    if (!row) return row.error();

    auto& units = *op.core()->deps().Units;
    auto stop = op.Stage("stop", [&]() -> base::Status {
      if (auto s = units.Stop(op.Ctx(), "demo.service"); !s) return s;
      // The undo uses the rollback's context, not op.Ctx(): after a cancel the operation's own
      // context is the cancelled one, and a start under it could be refused. units refers to the
      // fixture's service manager, not to a local of body(), so the reference stays valid.
      op.OnRollback([&units](core::Rollback& rb) { rb.Step("starting demo.service", units.Start(rb.Ctx(), "demo.service")); });
      return base::Ok();
    });
    if (!stop) return stop.error();

    const fs::path extra = root_.Path("etc/demo.d/extra.conf");
    auto w2 = op.Stage("write", [&]() -> base::Status {
      fs::create_directories(extra.parent_path());
      // Registered before the file is written, because the directory already exists by now: if the
      // write failed, demo.d would otherwise be left behind. Removing the whole directory is right
      // here since the fixture starts without it.
      if (plant_ != Plant::NoUndoOfEitherWrite) {
        op.OnRollback([extra](core::Rollback&) { fs::remove_all(extra.parent_path()); });
      }
      return base::WriteFileAtomic(extra, "x = 1\n", 0644);
    });
    if (!w2) return w2.error();

    auto start = op.Stage("start", [&] { return units.Start(op.Ctx(), "demo.service"); });
    // With SwallowsStartFailure the run goes on to "enable" and ends in Done although the service
    // is still stopped.
    if (!start && plant_ != Plant::SwallowsStartFailure) return start.error();

    // The error becomes a warning and the run still ends in Done. The "enable" entry under
    // WarningStages in demo() tells the kit to expect this; the two must name the same stage.
    if (auto s = op.Stage("enable", [&] { return units.Enable(op.Ctx(), "demo.service"); }); !s) {
      op.Warn("enabling demo.service failed: " + s.error().Message());
    }
    return std::string("demo done");
  }

  Plant plant_;
  TempDir root_;
  std::shared_ptr<state::Store> store_ = std::make_shared<state::Store>(root_.Path("state"));
  std::shared_ptr<FakeSystemd> units_ = std::make_shared<FakeSystemd>();
  base::Result<state::Lock> held_ = base::Failf("not taken");
};

// Make copies the plant and builds a new fixture per call, so no run sees what another left. The
// WarningStages entry turns a successful run's state into the one left when "enable" did not do
// its work: the same host, with demo.service not enabled.
Matrix demo(Plant plant) {
  return Matrix{
      .Operation = "demo",
      .Make = [plant] { return std::make_unique<DemoFixture>(plant); },
      .WarningStages = {{"enable", [](HostState& s) { s.Units["demo.service"].Enabled = false; }}},
  };
}

// Puts one newline after each failure. Some tests match text that runs from the end of one failure
// into the start of the next, so the separator matters.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

TEST(MatrixTest, ASoundOperationHoldsInEveryCaseOfEveryStageItRan) {
  Report rep = RunMatrix(demo(Plant::None));
  EXPECT_THAT(rep.Failures, IsEmpty()) << joined(rep.Failures);
  std::vector<std::string> stages;
  for (const StageSeen& s : rep.Stages) stages.push_back(Describe(s.Stage));
  // The stages come in the order the run reached them. The second "write" shows its occurrence,
  // while first occurrences are described by name alone.
  EXPECT_THAT(stages, ::testing::ElementsAre("\"write\"", "\"db\"", "\"stop\"", "\"write\" #2", "\"start\"",
                                             "\"enable\""));
  // Six stages with all four injections each make 24 cases. A stage that cannot fail would add
  // only the two cancels, so this also checks that none was taken for one.
  EXPECT_EQ(rep.Cases, 6 * 4);
}

TEST(MatrixTest, EachPlantedFaultIsNamedWithItsCaseAndDifference) {
  struct Case {
    std::string name;
    Plant plant;
    std::vector<std::string> want;  // each in some failure
  };
  // The wanted texts are looked for in all failures joined, so those of one entry may come from
  // different cases. Byte offsets count from 0: "v1\n" and "v2\n" share the "v", hence "differ
  // from byte 1".
  const std::vector<Case> cases = {
      {"a stage without undo", Plant::NoUndoOfTheFirstWrite,
       {"demo: fail at the end of stage \"write\":",
        "the run ends in Failed but the host is not as it was before the run:",
        "etc/demo.conf: bytes differ from byte 1: want «v1\\n», got «v2\\n»"}},
      {"a row left behind", Plant::NoUndoOfTheRow,
       {"demo: fail at the start of stage \"start\":",
        "rows var/lib/demo.db:items: unexpected «id=2 | name=two»"}},
      {"the mode not put back", Plant::ModeNotRestored,
       {"demo: cancel at the start of stage \"start\":", "etc/demo.conf: mode want 0644, got 0600"}},
      {"an injected failure reported as Done", Plant::SwallowsStartFailure,
       {"demo: fail at the start of stage \"start\":",
        "the run ends in Done (done demo done), want Failed"}},
      {"a secret in an event", Plant::LogsTheSecret,
       {"demo, run without injection:", "event 2 shows a secret: \"    token=s3cr3t-t0ken\""}},
      {"the lock kept", Plant::KeepsTheLock,
       {"the lock is still held after the run: state: another hovrel operation is already in progress"}},
      {"a change kept past a point nobody declared", Plant::CommitsAfterFirstWrite,
       {"demo: fail at the start of stage \"db\":", "etc/demo.conf: bytes differ"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Report rep = RunMatrix(demo(c.plant));
    std::string all = joined(rep.Failures);
    for (const std::string& w : c.want) EXPECT_THAT(all, HasSubstr(w));
  }
}

TEST(MatrixTest, ADeclaredPointOfNoReturnAcceptsWhatItSaysAndOnlyThat) {
  Matrix m = demo(Plant::CommitsAfterFirstWrite);
  // Only demo.conf may stay as a successful run leaves it. The row, the stopped service and the
  // extra file come after the point and must still be undone, so the test also shows that
  // CommitUndo leaves later undos alone.
  m.NoReturn = PointOfNoReturn{
      .After = {"write"},
      .Leaves = KeepsAsSuccess(std::vector<std::string>{"etc/demo.conf"}),
  };
  Report rep = RunMatrix(m);
  EXPECT_THAT(rep.Failures, IsEmpty()) << joined(rep.Failures);

  // The same point, claiming the write is undone after all.
  m.NoReturn->Leaves = [](const HostState& before, const HostState&) { return before; };
  // The run still leaves "v2\n" after a failure in "db" or later, but Leaves now asks for the
  // state before the run. The kit must hold the run to the declared function and not merely accept
  // that a point was passed.
  EXPECT_THAT(joined(RunMatrix(m).Failures), HasSubstr("is not as the operation leaves it past its point of no return "
                                                 "(after stage \"write\"):"));
}

TEST(MatrixTest, APointWithinItsStageAcceptsTheStagesOwnWorkFailedAtItsEnd) {
  Matrix m = demo(Plant::NoUndoOfTheFirstWrite);
  m.NoReturn = PointOfNoReturn{
      .After = {"write"},
      .Leaves = KeepsAsSuccess(std::vector<std::string>{"etc/demo.conf"}),
  };
  // The stage never ended well, so a point after "write" is not passed yet and the host is held to
  // its state before the run. The file already reads "v2\n", hence the failure.
  EXPECT_THAT(joined(RunCase(m, {"write"}, Injection::FailAtEnd)),
              HasSubstr("the run ends in Failed but the host is not as it was before the run:"));
  // A failure at the end of "write" now counts as past the point, but one at its start does not:
  // the work has not run then, and demo.conf must still read "v1\n".
  m.NoReturn->Within = true;
  Report rep = RunMatrix(m);
  EXPECT_THAT(rep.Failures, IsEmpty()) << joined(rep.Failures);
}

// An operation that undoes nothing: each stage's work stays when a later
// one fails; the enable only warns.
class KeepsAllFixture final : public Fixture {
 public:
  KeepsAllFixture() { fs::create_directories(root_.Path("etc")); }
  std::vector<core::Event> Run(const base::Context& ctx, std::shared_ptr<core::StageHook> hook) override {
    auto c = core::Core::New(core::Deps{.Units = units_, .Store = store_}, {}, std::move(hook));
    auto q = core::Start(c, ctx, {}, [this](core::Op& op) -> base::Result<std::string> {
      for (const char* name : {"a", "b"}) {
        auto w = op.Stage(name, [&]() -> base::Status {
          // The file write takes no context, so this check is what lets a cancel stop the stage. A
          // cancel at the end of "a" surfaces here in "b", before etc/b is written, and leaves
          // etc/a alone in place.
          if (auto s = op.Ctx().Check(); !s) return s;
          return base::WriteFileAtomic(root_.Path(std::string("etc/") + name), "x\n", 0644);
        });
        // No undo was registered, so a file written by an earlier round stays.
        if (!w) return w.error();
      }
      if (auto s = op.Stage("enable", [&] { return units_->Enable(op.Ctx(), "demo.service"); }); !s) {
        op.Warn("enabling demo.service failed: " + s.error().Message());
      }
      return std::string("done");
    });
    return core::Drain(q);
  }
  fs::path Root() const override { return root_.path(); }
  std::shared_ptr<state::Store> Store() const override { return store_; }
  const FakeServiceManager* Units() const override { return units_.get(); }

 private:
  TempDir root_;
  std::shared_ptr<state::Store> store_ = std::make_shared<state::Store>(root_.Path("state"));
  std::shared_ptr<FakeSystemd> units_ = std::make_shared<FakeSystemd>("demo.service");
};

TEST(MatrixTest, AnOperationThatUndoesNothingStandsWhereTheFailureStruck) {
  Matrix m{
      .Operation = "keeps all",
      .Make = [] { return std::make_unique<KeepsAllFixture>(); },
      .WarningStages = {{"enable", [](HostState& s) { s.Units["demo.service"].Enabled = false; }}},
  };
  // Failing at the start of "b" leaves etc/a behind, which breaks the default rule that a failed
  // run restores the host.
  EXPECT_THAT(joined(RunCase(m, {"b"}, Injection::FailAtStart)),
              HasSubstr("the run ends in Failed but the host is not as it was before the run:"));
  // From "a" on, a failed run is compared with what the run without injection had at that same
  // boundary: etc/a alone at the start of "b", both files at its end.
  m.UndoesNothingFrom = StageRef{"a"};
  Report rep = RunMatrix(m);
  EXPECT_THAT(rep.Failures, IsEmpty()) << joined(rep.Failures);

  // An operation that does undo its work is not where the failure struck.
  Matrix undoes = demo(Plant::None);
  undoes.UndoesNothingFrom = StageRef{"db"};
  // At the start of "stop" the run without injection has "v2\n" in demo.conf and the second row.
  // The failed demo run has undone both, so it does not match the state it is now held to.
  EXPECT_THAT(joined(RunCase(undoes, {"stop"}, Injection::FailAtStart)),
              HasSubstr("the run ends in Failed but the host is not as the run without injection had it at the "
                        "start of stage \"stop\":"));
}

// Each later point keeps more; a run is held to the last one it passed.
TEST(MatrixTest, LaterPointsKeepMore) {
  // Fixes the argument as a vector of paths, so the braced lists below go to that overload of
  // KeepsAsSuccess and not to the one taking a function.
  auto keeping = [](std::vector<std::string> paths) { return KeepsAsSuccess(std::move(paths)); };
  Matrix m = demo(Plant::NoUndoOfEitherWrite);
  m.NoReturn = PointOfNoReturn{.After = {"write"}, .Leaves = keeping({"etc/demo.conf"}), .Within = true};
  // The first point excuses demo.conf alone. Once the second "write" has done its work, demo.d is
  // left too, and nothing declared so far allows that.
  EXPECT_THAT(joined(RunMatrix(m).Failures),
              HasSubstr("past its point of no return (within stage \"write\"):\n      etc/demo.d: unexpected"));
  // The directory is listed beside its file because each entry below the root is compared on its
  // own. A failure in "db" or "stop" is still held to the first point, where demo.d must not
  // exist.
  m.LaterNoReturns.push_back({.After = {"write", 2},
                              .Leaves = keeping({"etc/demo.conf", "etc/demo.d", "etc/demo.d/extra.conf"}),
                              .Within = true});
  Report rep = RunMatrix(m);
  EXPECT_THAT(rep.Failures, IsEmpty()) << joined(rep.Failures);
}

// Two fixes, each writing a file, whose failures only warn; then a verdict
// on the host: Done when both files are there.
enum class VerdictPlant { None, AlwaysDone, FailureNotShown };

// Its final event comes from looking at the host, not from the stages: a failed fix only adds a
// warning, and a missing file then makes the verdict fail. It uses no service manager, so Units()
// keeps its null default.
class VerdictFixture final : public Fixture {
 public:
  explicit VerdictFixture(VerdictPlant plant) : plant_(plant) { fs::create_directories(root_.Path("fixed")); }

  std::vector<core::Event> Run(const base::Context& ctx, std::shared_ptr<core::StageHook> hook) override {
    auto c = core::Core::New(core::Deps{.Store = store_}, {}, std::move(hook));
    auto q = core::Start(c, ctx, {.lock = core::LockRule::First}, [this](core::Op& op) { return body(op); });
    return core::Drain(q);
  }
  fs::path Root() const override { return root_.path(); }
  std::shared_ptr<state::Store> Store() const override { return store_; }

 private:
  base::Result<std::string> body(core::Op& op) {
    for (std::string name : {"a", "b"}) {
      auto s = op.Stage("fix " + name,
                        [&] { return base::WriteFileAtomic(root_.Path("fixed/" + name), "ok\n", 0644); });
      // The warning carries the stage's error text, which is where the kit looks for the injected
      // error. FailureNotShown leaves the warning out and changes nothing else.
      if (!s && plant_ != VerdictPlant::FailureNotShown) op.Warn("FIX-FAIL: " + s.error().Message());
    }
    // The verdict's probe sees a cancel as any probe does.
    const bool healthy = fs::exists(root_.Path("fixed/a")) && fs::exists(root_.Path("fixed/b")) && op.Ctx().Check();
    // A fix failed at its end has written its file, so the verdict is still Done; failed at its
    // start, the file is missing and the run ends in Failed. AlwaysDone claims health in both
    // cases.
    if (healthy || plant_ == VerdictPlant::AlwaysDone) return std::string("healthy");
    return base::Failf("not healthy");
  }

  VerdictPlant plant_;
  TempDir root_;
  std::shared_ptr<state::Store> store_ = std::make_shared<state::Store>(root_.Path("state"));
};

Matrix verdict(VerdictPlant plant) {
  // Builds the change for a fix that did not run: the successful state with that one file taken
  // out. The other fix still runs, so its file stays.
  auto without = [](std::string name) {
    return [name](HostState& s) { s.Files.erase("fixed/" + name); };
  };
  return Matrix{
      .Operation = "verdict",
      .Make = [plant] { return std::make_unique<VerdictFixture>(plant); },
      .WarningStages = {{"fix a", without("a")}, {"fix b", without("b")}},
      .EndsInVerdict = true,
  };
}

TEST(MatrixTest, AVerdictOnTheHostEndsTheRun) {
  Report rep = RunMatrix(verdict(VerdictPlant::None));
  EXPECT_THAT(rep.Failures, IsEmpty()) << joined(rep.Failures);

  // fixed/b was never written, so the host is not as a successful run leaves it and Done is the
  // wrong verdict.
  EXPECT_THAT(joined(RunCase(verdict(VerdictPlant::AlwaysDone), {"fix b"}, Injection::FailAtStart)),
              HasSubstr("the run ends in Done (done healthy), want Failed"));
  // Exactly one failure is expected: the host and the final event are both right here, and only
  // the missing warning gives the plant away.
  EXPECT_THAT(RunCase(verdict(VerdictPlant::FailureNotShown), {"fix a"}, Injection::FailAtStart),
              ::testing::ElementsAre(HasSubstr("no warning carries the injected error")));
}

TEST(MatrixTest, AKnownFaultMustStillBreak) {
  Matrix m = demo(Plant::NoUndoOfTheFirstWrite);
  m.Known.push_back({{"write", 2}, Injection::FailAtStart, "planted"});
  // The first write has no undo, so failing at the start of the second "write" leaves "v2\n". The
  // case does break, as its entry under Known says, and is therefore not reported.
  std::vector<std::string> got = RunCase(m, {"write", 2}, Injection::FailAtStart);
  EXPECT_THAT(got, IsEmpty()) << joined(got);

  Matrix sound = demo(Plant::None);
  sound.Known.push_back({{"db"}, Injection::FailAtEnd, "claimed"});
  // The reverse: the sound demo undoes its row, so the case holds and the entry itself becomes the
  // failure.
  EXPECT_THAT(RunCase(sound, {"db"}, Injection::FailAtEnd),
              ::testing::ElementsAre("demo: fail at the end of stage \"db\": listed as a known fault, but it "
                                     "holds now; take it off the list"));
}

TEST(MatrixTest, AStageTheRunNeverReachesIsReported) {
  // The demo has two stages named "write", so a third occurrence never comes. Without this report,
  // a misspelt or outdated stage in a test would pass having injected nothing.
  EXPECT_THAT(joined(RunCase(demo(Plant::None), {"write", 3}, Injection::CancelAtEnd)),
              HasSubstr("the injection never fired: the run did not reach stage \"write\" #3"));
}

// What no end state shows, each planted once in a small operation: a
// config file and a unit changed, the service restarted on them, then a
// check; the undo puts both back, reloads and restarts.
enum class Unseen {
  None,
  NoLock,            // runs without the host lock
  NoSync,            // renames the config into place unsynced
  IgnoresCancel,     // hands its calls a context nobody cancels
  NoRestartInUndo,   // puts the config back but leaves the service running the new one
  NoReloadInUndo,    // puts the unit back without a daemon-reload
};

class ServiceFixture final : public Fixture {
 public:
  explicit ServiceFixture(Unseen plant) : plant_(plant) {
    root_.Write("etc/svc.conf", "v1\n", 0644);
    root_.Write("bin/svc", "#!/bin/sh\n", 0755);
    units_->Unit("svc.service").File = unitText("v1");
    // Started last, when the config, the binary and the unit text are all in place, so the state
    // before the run is a service running on v1. EXPECT is used because a constructor cannot
    // contain gtest's ASSERT macros.
    EXPECT_TRUE(units_->Start(base::Context::Background(), "svc.service"));
  }
  std::vector<core::Event> Run(const base::Context& ctx, std::shared_ptr<core::StageHook> hook) override {
    auto c = core::Core::New(core::Deps{.Units = units_, .Store = store_}, {}, std::move(hook));
    const core::LockRule lock = plant_ == Unseen::NoLock ? core::LockRule::None : core::LockRule::First;
    auto q = core::Start(c, ctx, {.lock = lock}, [this](core::Op& op) { return body(op); });
    return core::Drain(q);
  }
  fs::path Root() const override { return root_.path(); }
  std::shared_ptr<state::Store> Store() const override { return store_; }
  const FakeServiceManager* Units() const override { return units_.get(); }
  // The name must match the Planted entry in service(), or the assertion fails. It only sets a
  // flag, which the "check" stage reads once the real work is done.
  void PlantFault(const std::string& fault) override {
    ASSERT_EQ(fault, "the check refuses");
    refuses_ = true;
  }

 private:
  // The version stands in a comment line of the unit, so v1 and v2 differ as text while the
  // command stays the same.
  std::string unitText(std::string_view version) const {
    return fmt::format("[Service]\n# {}\nExecStart={} --config {}\n", version, root_.Path("bin/svc").string(),
                       root_.Path("etc/svc.conf").string());
  }
  // Used by the "config" stage and by its undo alike, so the NoSync plant affects both directions.
  base::Status writeConf(std::string_view text) {
    const fs::path conf = root_.Path("etc/svc.conf");
    if (plant_ != Unseen::NoSync) return base::WriteFileAtomic(conf, text, 0644);
    const fs::path tmp = conf.string() + ".tmp";
    // Ends with the same file as WriteFileAtomic, but with no sync of the new file before the
    // rename or of its directory after. Comparing host states could not tell the two apart.
    root_.Write("etc/svc.conf.tmp", text, 0644);
    if (base::Rename(tmp, conf) != 0) return base::Fail(base::Error::FromErrno(errno, "rename", conf.native()));
    return base::Ok();
  }

  base::Result<std::string> body(core::Op& op) {
    // The background context is a member, so this reference stays valid for the whole run. With
    // IgnoresCancel the stages' calls go on after a cancel and the run ends in Done.
    const base::Context& ctx = plant_ == Unseen::IgnoresCancel ? background_ : op.Ctx();
    auto& units = *units_;
    auto conf = op.Stage("config", [&]() -> base::Status {
      if (auto s = writeConf("v2\n"); !s) return s;
      op.OnRollback([this, &units](core::Rollback& rb) {
        rb.Step("restoring svc.conf", writeConf("v1\n"));
        // The restart belongs to the first stage's undo so that it comes last: the "unit" stage
        // registers its undo later and so undoes first. The service then restarts on the old unit
        // and the old config together.
        if (plant_ != Unseen::NoRestartInUndo) rb.Step("restarting", units.Restart(rb.Ctx(), "svc.service"));
      });
      return base::Ok();
    });
    if (!conf) return conf.error();
    auto unit = op.Stage("unit", [&]() -> base::Status {
      if (auto s = units.DeployUnit("svc.service", unitText("v2"), service::Scope::System); !s) return s;
      // Registered between the deploy and the reload: if the reload fails or is cancelled, the v2
      // text is already in place and has to be put back.
      op.OnRollback([this, &units](core::Rollback& rb) {
        rb.Step("restoring the unit", units.DeployUnit("svc.service", unitText("v1"), service::Scope::System));
        if (plant_ != Unseen::NoReloadInUndo) rb.Step("reloading", units.DaemonReload(rb.Ctx(), service::Scope::System));
      });
      return units.DaemonReload(ctx, service::Scope::System);
    });
    if (!unit) return unit.error();
    // Has no undo of its own; the one registered by "config" restarts the service on the restored
    // files.
    if (auto s = op.Stage("restart", [&] { return units.Restart(ctx, "svc.service"); }); !s) return s.error();
    if (auto s = op.Stage("check", [&]() -> base::Status {
          // Strikes after the restart, when the service already runs on v2. Restoring the files
          // alone is then not enough, which is what exposes NoRestartInUndo.
          if (refuses_) return base::Failf("svc: the check refused");
          return ctx.Check();
        });
        !s) {
      return s.error();
    }
    return std::string("svc changed");
  }

  Unseen plant_;
  bool refuses_ = false;
  base::Context background_ = base::Context::Background();
  TempDir root_;
  std::shared_ptr<state::Store> store_ = std::make_shared<state::Store>(root_.Path("state"));
  std::shared_ptr<FakeSystemd> units_ = std::make_shared<FakeSystemd>("svc.service");
};

Matrix service(Unseen plant) {
  return Matrix{.Operation = "svc",
                .Make = [plant] { return std::make_unique<ServiceFixture>(plant); },
                .Planted = {{"the check refuses", {"check"}}}};
}

TEST(MatrixTest, WhatNoEndStateShowsIsHeldToo) {
  Report sound = RunMatrix(service(Unseen::None));
  EXPECT_THAT(sound.Failures, IsEmpty()) << joined(sound.Failures);

  struct Case {
    std::string name;
    Unseen plant;
    std::string want;
    std::function<void(Matrix&)> declare;  // the list that excuses it
  };
  const std::string conf = "etc/svc.conf";
  const std::vector<Case> cases = {
      {"no lock", Unseen::NoLock,
       "svc, run without injection:\n    the host lock is free at the start of stage \"config\", end of stage "
       "\"config\", start of stage \"unit\"",
       nullptr},
      {"no sync", Unseen::NoSync,
       "svc, run without injection:\n    etc/svc.conf: renamed into place without a sync of the new file first, "
       "and without a sync of its directory after",
       [&](Matrix& m) { m.NotDurable[conf] = "planted"; }},
      {"cancel ignored", Unseen::IgnoresCancel,
       "svc: cancel at the start of stage \"config\":\n    the run ends in Done (done svc changed), want Failed: a "
       "cancel must stop the run unless every stage left is Uncancellable",
       [](Matrix& m) {
         // All four stages must be listed. A cancel at the start of "config" has all of them still
         // to run, and a single one not listed would again require the run to end in Failed.
         for (const char* s : {"config", "unit", "restart", "check"}) m.Uncancellable[{s}] = "planted";
       }},
      {"no restart in the undo", Unseen::NoRestartInUndo,
       "svc: planted fault \"the check refuses\" in stage \"check\":\n    the run ends in Failed but the host is not as it was before "
       "the run:\n      unit svc.service: runs what it was started on, want unit text",
       nullptr},
      {"no reload in the undo", Unseen::NoReloadInUndo,
       "\n      unit svc.service: changed since the last daemon-reload\nsvc: cancel at the end of stage \"unit\"",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Matrix m = service(c.plant);
    // The text wanted for the missing reload spans two failures: the difference closes one case
    // and the line after it opens the next, so it also depends on the order of the cases.
    EXPECT_THAT(joined(RunMatrix(m).Failures), HasSubstr(c.want));
    // Entries without a declare function have no list that excuses them, so there is nothing more
    // to check.
    if (!c.declare) continue;
    c.declare(m);
    Report rep = RunMatrix(m);
    EXPECT_THAT(rep.Failures, IsEmpty()) << joined(rep.Failures);
  }
}

TEST(HostStateTest, NormalisedCapturesOfTwoRootsCompare) {
  TempDir a, b;
  // The id appears in a directory name and in a file's content, and the root path in that content
  // and in the link's target. The two captures can only match if all of these are normalised. The
  // ASSERT leaves just this lambda, not the test.
  auto fill = [](const TempDir& d, const std::string& id) {
    d.Write("state/backups/" + id + "/hovrel", "#!/bin/sh\n", 0755);
    d.Write("state/last", d.Path("state/backups/" + id + "/hovrel").string() + "\n", 0644);
    ASSERT_EQ(::symlink(d.Path("state/last").c_str(), d.Path("state/current").c_str()), 0);
  };
  fill(a, "20260101T000000Z-17");
  fill(b, "20260203T101010Z-99");
  const std::vector<Volatile> vol = {{"backups/[0-9]{8}T[0-9]{6}Z-[0-9]+", "backups/<id>"}};
  HostState sa = Capture(a.path(), nullptr, {}, Normaliser(a.path(), vol));
  HostState sb = Capture(b.path(), nullptr, {}, Normaliser(b.path(), vol));
  EXPECT_THAT(Diff(sa, sb), IsEmpty());
  EXPECT_EQ(sa.Files.at("state/last").Content, "<root>/state/backups/<id>/hovrel\n");
  EXPECT_EQ(sa.Files.at("state/current").Content, "<root>/state/last");
  EXPECT_EQ(sa.Files.at("state/current").Type, 'l');

  b.Write("state/last", "elsewhere\n", 0600);
  // Giving a file to another owner takes root rights, and the wanted text expects files owned by
  // 0:0, so this test has to run as root.
  ASSERT_EQ(::chown(b.Path("state/last").c_str(), 1, 2), 0);
  sb = Capture(b.path(), nullptr, {}, Normaliser(b.path(), vol));
  // Diff reads its first argument as the wanted state and its second as the one found. The
  // normalised text starts with "<" and the new one with "e", hence a difference from byte 0.
  EXPECT_THAT(Diff(sa, sb),
              ::testing::ElementsAre("state/last: mode want 0644, got 0600", "state/last: owner want 0:0, got 1:2",
                                     "state/last: bytes differ from byte 0: want «<root>/state/backups/<id>/hovrel\\n», "
                                     "got «elsewhere\\n»"));
}

TEST(HostStateTest, ADatabaseComparesByItsRowsNotItsBytes) {
  TempDir d;
  const fs::path db = d.Path("gitea.db");
  // The rows cover a blob, a NULL and a text holding the root path, which must read as x'00ff',
  // NULL and "<root>" for captures of different roots to compare.
  execAt(db, "CREATE TABLE secret (id INTEGER PRIMARY KEY, data BLOB, note TEXT);"
             "INSERT INTO secret VALUES (1, x'00ff', NULL), (2, x'01', 'at " + d.path().string() + "');");
  Normaliser norm(d.path(), {});
  HostState before = Capture(d.path(), nullptr, {db}, norm);
  EXPECT_THAT(before.Rows.at("gitea.db:secret"),
              ::testing::ElementsAre("id=1 | data=x'00ff' | note=NULL", "id=2 | data=x'01' | note=at <root>"));
  // The bytes are replaced by a fixed text, so a rewritten database file does not show as a
  // changed file; only its rows count.
  EXPECT_EQ(before.Files.at("gitea.db").Content, "<database, compared by its rows>");

  // Rewritten and put back: other bytes, the same rows.
  execAt(db, "UPDATE secret SET data = x'02' WHERE id = 2; UPDATE secret SET data = x'01' WHERE id = 2; VACUUM;");
  EXPECT_THAT(Diff(before, Capture(d.path(), nullptr, {db}, norm)), IsEmpty());

  execAt(db, "DELETE FROM secret WHERE id = 1");
  EXPECT_THAT(Diff(before, Capture(d.path(), nullptr, {db}, norm)),
              ::testing::ElementsAre("rows gitea.db:secret: missing «id=1 | data=x'00ff' | note=NULL»"));
  fs::remove(db);
  // A missing database is recorded under an empty table name with the single row "absent", so it
  // differs from an empty database instead of vanishing from the comparison.
  EXPECT_THAT(Capture(d.path(), nullptr, {db}, norm).Rows, ::testing::ElementsAre(::testing::Pair("gitea.db:", ::testing::ElementsAre("absent"))));
}

// A value encrypted afresh reads as what it means, through the fixture's reader.
TEST(HostStateTest, ACellReadsAsTheFixtureReadsIt) {
  TempDir a, b;
  auto fill = [](const TempDir& d, const std::string& nonce) {
    execAt(d.Path("gitea.db"), "CREATE TABLE secret (id INTEGER PRIMARY KEY, data TEXT);"
                               "INSERT INTO secret VALUES (1, 'enc:" + nonce + ":under key one');");
  };
  fill(a, "1234");
  fill(b, "9876");
  auto read = [](std::string text) {
    // The search starts at index 4, past the colon of "enc:". In "enc:1234:under key one" it finds
    // the colon at 8, and the text from 9 on becomes "<under key one>". Other text passes
    // unchanged.
    return text.starts_with("enc:") ? "<" + text.substr(text.find(':', 4) + 1) + ">" : text;
  };
  HostState sa = Capture(a.path(), nullptr, {a.Path("gitea.db")}, Normaliser(a.path(), {}), read);
  HostState sb = Capture(b.path(), nullptr, {b.Path("gitea.db")}, Normaliser(b.path(), {}), read);
  EXPECT_THAT(Diff(sa, sb), IsEmpty());
  EXPECT_THAT(sa.Rows.at("gitea.db:secret"), ::testing::ElementsAre("id=1 | data=<under key one>"));
  // Without a reader the cell reads as stored, nonce included. The same row then counts as one
  // missing and one unexpected.
  EXPECT_THAT(
      Diff(sa, Capture(b.path(), nullptr, {b.Path("gitea.db")}, Normaliser(b.path(), {}))),
      ::testing::ElementsAre(HasSubstr("rows gitea.db:secret: missing «id=1 | data=<under key one>»"),
                             HasSubstr("rows gitea.db:secret: unexpected «id=1 | data=enc:9876:under key one»")));
}

TEST(HostStateTest, UnitsCompareByFileStatesAndDropIns) {
  FakeSystemd units("a.service");
  units.Unit("a.service").File = "[Service]\n";
  Normaliser norm("/nonexistent-root", {});
  TempDir root;
  // The captured root is an empty directory, so the differences below can come from the unit
  // alone.
  HostState before = Capture(root.path(), &units, {}, norm);
  units.Unit("a.service").Active = true;
  units.Unit("a.service").DropIns["50-caps"] = "[Service]\nX=1\n";
  // Dropping the text leaves the unit known but without a file, which reads as "got none". The
  // differences come as file, active state, then drop-ins, not in the order the test made the
  // changes.
  units.Unit("a.service").File.reset();
  EXPECT_THAT(Diff(before, Capture(root.path(), &units, {}, norm)),
              ::testing::ElementsAre("unit a.service: file want «[Service]\\n», got none",
                                     "unit a.service: active want false, got true",
                                     "unit a.service: unexpected drop-in 50-caps «[Service]\\nX=1\\n»"));
}

}  // namespace
}  // namespace hovrel::testkit::matrix

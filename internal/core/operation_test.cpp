/*
 * Runs small operation bodies through Start on real worker threads and checks the events that come
 * out, mostly as one line of text per event. A store in a fresh temporary directory backs each
 * test, because the default OpSpec takes that store's lock before the body runs. Bodies and undo
 * steps write to locals captured by reference; the tests read those after draining the queue,
 * which closes only once the body and its undo have ended. The fixture's Core has no stage hook,
 * so the hook tests build their own Core around a hook that fails or cancels one chosen end of one
 * stage.
 */
#include "internal/core/operation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/core/core.hpp"
#include "internal/state/store.hpp"
#include "internal/testkit/ops/events.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::core {
namespace {

using base::Context;
using base::Result;
using base::Status;

// Every event as a line, progress included.
std::vector<std::string> showAll(EventQueue& q) {
  // Drain blocks until the worker closes the queue, so a body that never ends hangs the test here
  // and does not fail an expectation.
  std::vector<std::string> out;
  for (auto& e : Drain(q)) out.push_back(testkit::EventLine(e));
  return out;
}

class OperationTest : public ::testing::Test {
 protected:
  // The order of these three members matters: store takes its path from dir and core is built from
  // store. Destruction runs in reverse, so the directory goes last.
  testkit::TempDir dir;
  std::shared_ptr<state::Store> store = std::make_shared<state::Store>(dir.Path("state"));
  std::shared_ptr<Core> core = Core::New(Deps{.Store = store});
};

TEST_F(OperationTest, StagesFrameWorkAndDoneIsLast) {
  auto q = Start(core, Context::Background(), {}, [](Op& op) -> Result<std::string> {
    if (auto s = op.Stage("one", [&] { op.Log("inside"); return Status{}; }); !s) return s.error();
    op.Warn("careful");
    return "all good";
  });
  EXPECT_THAT(showAll(q), ::testing::ElementsAre("==> one", "    inside", "<== one", "warn careful",
                                                 "done all good"));
}

TEST_F(OperationTest, FailedStageGetsNoStageDoneAndUndoComesFirstNewestFirst) {
  std::vector<std::string> undone;
  auto q = Start(core, Context::Background(), {}, [&](Op& op) -> Result<std::string> {
    op.SetRollbackHeading("install failed — rolling back");
    auto s = op.Stage("binary", [&] {
      // Step stays silent on a success, so the entry in undone is the only trace that this undo
      // ran.
      op.OnRollback([&](Rollback& rb) { undone.push_back("binary"); rb.Step("removing the binary", Status{}); });
      return Status{};
    });
    if (!s) return s.error();
    s = op.Stage("service", [&]() -> Status {
      // Registered before the stage fails, and that is enough: the undo list belongs to the
      // operation, not to the stage, so a failing stage keeps what it registered.
      op.OnRollback([&](Rollback& rb) {
        undone.push_back("unit");
        rb.Step("removing the unit", base::Failf("systemd: gone"));
      });
      return base::Failf("core: starting gitea: boom");
    });
    if (!s) return s.error();
    return "unreachable";
  });
  // The undo error shows up as a warning only. The final event still carries the body's error,
  // because no undo step called Rollback::Fail.
  EXPECT_THAT(showAll(q), ::testing::ElementsAre(
                              "==> binary", "<== binary", "==> service",
                              "warn install failed — rolling back",
                              "warn rollback: removing the unit: systemd: gone",
                              "failed core: starting gitea: boom"));
  EXPECT_THAT(undone, ::testing::ElementsAre("unit", "binary"));
}

TEST_F(OperationTest, AnUndoThatCouldNotPutThingsBackNamesTheFailure) {
  auto q = Start(core, Context::Background(), {}, [&](Op& op) -> Result<std::string> {
    op.OnRollback([](Rollback& rb) { rb.Warn("restoring the data"); });
    // Registered second, so it runs first. Fail records the replacement error without stopping the
    // rollback, which is why "restoring the data" still follows.
    op.OnRollback([](Rollback& rb) {
      rb.Warn("restoring the database");
      rb.Fail(base::Error("core: the database could not be restored"));
    });
    return base::Failf("core: health check failed");
  });
  EXPECT_THAT(showAll(q), ::testing::ElementsAre("warn restoring the database", "warn restoring the data",
                                                 "failed core: the database could not be restored"));
}

TEST_F(OperationTest, UndoRunsUnderAFreshContextAfterCancel) {
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  bool undoCtxLive = false;
  auto q = Start(core, ctx, {}, [&, cancel = cancel](Op& op) -> Result<std::string> {
    // The deadline tells the two contexts apart: the rollback's comes from WithTimeout with
    // kUndoTimeout, while the test's own context was given a cancel and no timeout.
    op.OnRollback([&](Rollback& rb) { undoCtxLive = !rb.Ctx().Done() && rb.Ctx().Deadline().has_value(); });
    cancel();
    if (auto s = cancelled(op.Ctx()); !s) return s.error();
    return "unreachable";
  });
  auto events = Drain(q);
  // Stops the test before back() is called, which is undefined on an empty vector.
  ASSERT_FALSE(events.empty());
  auto* failed = std::get_if<Failed>(&events.back());
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->Err.Message(), "core: operation cancelled: context canceled");
  // The wrapping text in the message must not hide the cause: the error still has to count as a
  // cancellation.
  EXPECT_TRUE(failed->Err.IsCancelled());
  EXPECT_TRUE(undoCtxLive);
}

TEST_F(OperationTest, HeldLockGivesOneFailedEventAndNothingRuns) {
  auto held = store->Lock();
  ASSERT_TRUE(held);
  bool ran = false;
  auto q = Start(core, Context::Background(), {}, [&](Op&) -> Result<std::string> {
    ran = true;
    return "x";
  });
  auto events = showAll(q);
  EXPECT_THAT(events, ::testing::ElementsAre(
                          "failed core: acquiring lock: state: another hovrel operation is already in progress"));
  EXPECT_FALSE(ran);
  // The refused run must leave the holder's lock alone. Op sets lock_ only when the lock was
  // obtained, so finish() has nothing to unlock here.
  EXPECT_TRUE(held->Held());
}

TEST_F(OperationTest, LockIsFreeOnceTheQueueCloses) {
  // Even rounds fail and odd ones succeed, so both endings are covered. The repeats give a wrong
  // order of unlock and close many chances to show, since either order could pass a single round.
  for (int i = 0; i < 50; ++i) {
    bool fail = i % 2 == 0;
    auto q = Start(core, Context::Background(), {.capacity = 1}, [&](Op& op) -> Result<std::string> {
      op.Log("working");
      if (fail) return base::Failf("core: nope");
      return "ok";
    });
    Drain(q);
    // Tried once, with no retry, right after the queue closed: this holds only because finish()
    // unlocks before it closes. The lock is scoped to the round, so the next Start can take it
    // again.
    auto l = store->Lock();
    ASSERT_TRUE(l) << "iteration " << i << ": " << l.error().Message();
  }
}

TEST_F(OperationTest, LockFreeOperationsRunWhileTheLockIsHeld) {
  auto held = store->Lock();
  ASSERT_TRUE(held);
  auto q = Start(core, Context::Background(), {.capacity = 8, .lock = LockRule::None},
                 [](Op&) -> Result<std::string> { return "checked"; });
  EXPECT_THAT(showAll(q), ::testing::ElementsAre("done checked"));

  // An operation that takes the lock later reports it through its own error path.
  auto q2 = Start(core, Context::Background(), {.lock = LockRule::None}, [](Op& op) -> Result<std::string> {
    op.Log("classify");
    // The lock is asked for inside the body, so "classify" is already sent when it is refused.
    // Under LockRule::First the Failed event would stand alone.
    if (auto s = op.AcquireLock(); !s) return s.error();
    return "unreachable";
  });
  EXPECT_THAT(showAll(q2),
              ::testing::ElementsAre(
                  "    classify",
                  "failed core: acquiring lock: state: another hovrel operation is already in progress"));
}

TEST_F(OperationTest, SlowConsumerLosesNothingIncludingEventsFromASecondThread) {
  constexpr int kEvents = 200;
  // Capacity 2 against 401 events keeps the queue full much of the time, so Send has to block and
  // wait for the reader, not drop anything.
  auto q = Start(core, Context::Background(), {.capacity = 2}, [](Op& op) -> Result<std::string> {
    std::thread copier([&] {
      for (int i = 1; i <= kEvents; ++i) op.SendProgress("download", i, kEvents);
    });
    // Joining before the first Log fixes the order the checks below index by: all Progress events,
    // then all log lines.
    copier.join();
    for (int i = 0; i < kEvents; ++i) op.Log(fmt::format("line {}", i));
    return "done";
  });
  std::vector<Event> events;
  while (auto e = q.Recv()) {
    // Pauses before storing events 0, 50, 100 and so on up to 400, nine times in all, so the
    // worker runs into a full queue.
    if (events.size() % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    events.push_back(std::move(*e));
  }
  // 200 Progress events, 200 log lines and the final Done make 401.
  ASSERT_EQ(events.size(), 2u * kEvents + 1);
  for (int i = 0; i < kEvents; ++i) {
    EXPECT_EQ(std::get<Progress>(events[i]).Current, i + 1);
    EXPECT_EQ(std::get<LogLine>(events[kEvents + i]).Msg, fmt::format("line {}", i));
  }
  EXPECT_TRUE(std::holds_alternative<Done>(events.back()));
}

TEST_F(OperationTest, NothingFollowsAFinalEventTheBodySent) {
  auto q = Start(core, Context::Background(), {}, [](Op& op) -> Result<std::string> {
    // Sending a final event sets finished_, so the later Log is dropped. The runner then sends no
    // Done for the returned value, and would run no undo either.
    op.Send(Failed{base::Error("core: relayed failure")});
    op.Log("ignored");
    return "ignored too";
  });
  EXPECT_THAT(showAll(q), ::testing::ElementsAre("failed core: relayed failure"));
}

TEST_F(OperationTest, AbandonedQueueDoesNotHangTheWorkerAndTheLockIsReleased) {
  // The worker lets go of the body only after the operation's end (lock
  // released, queue closed); the body's last owner going tells the test so.
  auto released = std::make_shared<std::promise<void>>();
  auto workerDone = released->get_future();
  // A shared_ptr with a custom deleter calls it even for a null pointer, once, when the last owner
  // goes. That makes it a signal with no object behind it.
  std::shared_ptr<void> bodyAlive(nullptr, [released](void*) { released->set_value(); });
  {
    // The pointer is moved into the body so that the test keeps no owner itself; a copy left here
    // would keep the promise from ever being set.
    auto q = Start(core, Context::Background(), {.capacity = 1},
                   [alive = std::move(bodyAlive)](Op& op) -> Result<std::string> {
                     for (int i = 0; i < 100; ++i) op.Log("spam");
                     return "done";
                   });
    (void)q.Recv();
  }
  // The 30 seconds only bound a hang; a normal run is over as soon as the body is released.
  ASSERT_EQ(workerDone.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the worker hangs on the abandoned queue";
  auto l = store->Lock();
  EXPECT_TRUE(l) << l.error().Message();
}


// Fails or cancels one stage end, as the stage tests' hook does, and notes
// every call.
class OneStageHook final : public StageHook {
 public:
  // Fail makes At return an error, which a fallible stage returns as its result. Cancel cancels
  // the operation's context and lets the stage go on.
  enum class Act { Fail, Cancel };
  OneStageHook(std::string stage, StagePoint point, Act act, base::CancelFunc cancel)
      : stage_(std::move(stage)), point_(point), act_(act), cancel_(std::move(cancel)) {}

  std::optional<base::Error> At(std::string_view stage, StagePoint point, bool fallible) override {
    // Noted before the filter below, so calls holds both ends of every stage that got that far,
    // not just the chosen one.
    calls.push_back(fmt::format("{} {}{}", stage, point == StagePoint::Start ? "start" : "end",
                                fallible ? "" : " (cannot fail)"));
    if (stage != stage_ || point != point_) return std::nullopt;
    if (act_ == Act::Cancel) {
      cancel_();
      return std::nullopt;
    }
    return base::Error("injected");
  }
  // Filled on the worker's thread without a lock, so read it only after the queue has been
  // drained.
  std::vector<std::string> calls;

 private:
  std::string stage_;
  StagePoint point_;
  Act act_;
  base::CancelFunc cancel_;
};

TEST(StageHookTest, FailsOrCancelsTheChosenEndOfTheChosenStage) {
  using Act = OneStageHook::Act;
  struct Case {
    std::string name;
    StagePoint point;
    Act act;
    std::vector<std::string> want;
  };
  // The wanted lines leave out stage "one", which is the same in each case. After a cancel, "two"
  // still closes because its work never checks the context; "three" does check it and fails.
  const std::vector<Case> cases = {
      {"fail at start: the work never runs", StagePoint::Start, Act::Fail,
       {"==> two", "failed injected"}},
      {"fail at end: the work ran, no StageDone", StagePoint::End, Act::Fail,
       {"==> two", "    two ran (live)", "failed injected"}},
      {"cancel at start: the work runs cancelled", StagePoint::Start, Act::Cancel,
       {"==> two", "    two ran (cancelled)", "<== two", "==> three", "failed context canceled"}},
      {"cancel at end: the stage ends, the next sees it", StagePoint::End, Act::Cancel,
       {"==> two", "    two ran (live)", "<== two", "==> three", "failed context canceled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    auto hook = std::make_shared<OneStageHook>("two", c.point, c.act, cancel);
    auto core = Core::New(Deps{.Store = std::make_shared<state::Store>(dir.Path("state"))}, {}, hook);
    std::vector<std::string> undone;
    auto q = Start(core, ctx, {}, [&](Op& op) -> Result<std::string> {
      int one = op.Stage("one", [] { return 1; });
      // one is captured by value because the undo runs after the body has returned, when its
      // locals are gone.
      op.OnRollback([&, one](Rollback&) { undone.push_back(fmt::format("one ({})", one)); });
      auto two = op.UntimedStage("two", [&]() -> Result<int> {
        op.Log(fmt::format("two ran ({})", op.Ctx().Done() ? "cancelled" : "live"));
        return 2;
      });
      if (!two) return two.error();
      if (auto s = op.Stage("three", [&] { return op.Ctx().Check(); }); !s) return s.error();
      return "unreachable";
    });
    std::vector<std::string> got;
    for (auto& e : Drain(q)) {
      // Only the two cancel cases reach this check, since a failed "two" sends no StageDone.
      if (auto* d = std::get_if<StageDone>(&e); d && d->Name == "two") {
        EXPECT_EQ(d->Duration.count(), 0);
      }
      std::string line = testkit::EventLine(e);
      if (line != "==> one" && line != "<== one") got.push_back(line);
    }
    EXPECT_EQ(got, c.want);
    // Every case ends in Failed, so the undo registered after "one" runs exactly once each time.
    EXPECT_THAT(undone, ::testing::ElementsAre("one (1)"));
    // A missing stage event fails this case, not the whole binary.
    ASSERT_GE(hook->calls.size(), 3u) << ::testing::PrintToString(hook->calls);
    EXPECT_EQ(hook->calls.front(), "one start (cannot fail)");
    // Index 2 because both ends of "one" come first, whatever is injected into "two".
    EXPECT_EQ(hook->calls[2], "two start");
  }
}

// A stage the protocol leaves open never sends StageDone, and the hook hears
// of both its ends all the same.
TEST(StageHookTest, AnUnclosedStageIsHeardAtBothEnds) {
  struct Case {
    std::string name;
    StagePoint point;
    std::vector<std::string> want;
  };
  // The body turns the injected error into a warning and carries on, so both cases end in Done.
  // Neither stage sends a "<==" line.
  const std::vector<Case> cases = {
      {"fail at start", StagePoint::Start, {"==> open", "warn open: injected", "==> next", "done ok"}},
      {"fail at end", StagePoint::End, {"==> open", "    open ran", "warn open: injected", "==> next", "done ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    auto hook = std::make_shared<OneStageHook>("open", c.point, OneStageHook::Act::Fail, cancel);
    auto core = Core::New(Deps{.Store = std::make_shared<state::Store>(dir.Path("state"))}, {}, hook);
    auto q = Start(core, ctx, {}, [&](Op& op) -> Result<std::string> {
      auto s = op.UnclosedStage("open", [&]() -> base::Status {
        op.Log("open ran");
        return base::Ok();
      });
      if (!s) op.Warn("open: " + s.error().Message());
      // Returns a plain int, so the hook is told that this stage cannot fail.
      op.UnclosedStage("next", [] { return 0; });
      return "ok";
    });
    EXPECT_EQ(showAll(q), c.want);
    // An error at the start returns before the work and before the second hook call, so "open end"
    // is missing there: three calls, against four when the end fails.
    EXPECT_THAT(hook->calls, ::testing::ElementsAreArray(
                                 c.point == StagePoint::Start
                                     ? std::vector<std::string>{"open start", "next start (cannot fail)",
                                                                "next end (cannot fail)"}
                                     : std::vector<std::string>{"open start", "open end", "next start (cannot fail)",
                                                                "next end (cannot fail)"}));
  }
}

TEST_F(OperationTest, ACoreBuiltWithoutAHookRunsStagesUntold) {
  EXPECT_EQ(core->stageHook(), nullptr);
  EXPECT_EQ(Core::New(Deps{.Store = store})->stageHook(), nullptr);
}

}  // namespace
}  // namespace hovrel::core
